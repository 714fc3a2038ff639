// The debug channel's reports: a failed load of an image, sound, movie,
// composition or model names the script's place, the path and the reason;
// an exception that a callback caller discards names the place it was
// raised; each place once. The calls still fail as before, and a host that
// silences the channel prints nothing new.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/script_classes/script_class_test_support.h"
#include "common/script_engine_classes/od_debug_report.h"
#include "common/script_engine_classes/sprite/sprite_script_machine.h"
#include "platform/core/debug_output.h"
#include "platform/io/child_process.h"
#include "support/temp_directory.h"

using SpriteScriptTest::SpriteScriptMachine;

namespace {

// Collects what goes to the debug channel while it lives.
class DebugCapture {
public:
    DebugCapture() {
        Ondrel::odForgetDebugReports();
        m_previous = Platform::SetDebugOutputSink(&Sink, this, &m_pPreviousContext);
    }
    ~DebugCapture() { Platform::SetDebugOutputSink(m_previous, m_pPreviousContext); }

    // The reports of this library (the other texts of the channel left out).
    std::vector<std::string> Reports() {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<std::string> reports;
        for (const std::string& text : m_texts) {
            if (text.find("cannot load") != std::string::npos ||
                text.find("ignored: ") != std::string::npos) {
                reports.push_back(text);
            }
        }
        return reports;
    }

private:
    static void Sink(void* pContext, const char* pszText) {
        auto* pThis = static_cast<DebugCapture*>(pContext);
        std::lock_guard<std::mutex> lock(pThis->m_lock);
        pThis->m_texts.emplace_back(pszText);
    }

    std::mutex m_lock;
    std::vector<std::string> m_texts;
    Platform::DebugOutputSink m_previous = nullptr;
    void* m_pPreviousContext = nullptr;
};

// The text after the script's folder: "s0.od:3: ..." of "/tmp/x/s0.od:3: ...".
std::string WithoutFolder(const std::string& text) {
    const size_t n = text.find("s0.od:");
    return n == std::string::npos ? text : text.substr(n);
}

std::vector<std::string> WithoutFolders(const std::vector<std::string>& texts) {
    std::vector<std::string> result;
    for (const std::string& text : texts) {
        result.push_back(WithoutFolder(text));
    }
    return result;
}

struct CallbackCase {
    const char* pszName;
    std::string script;
    std::vector<std::string> reports;
    std::vector<std::string> lines;  // what the script emitted
};

}  // namespace

// A timer that throws, or calls a method that does not exist, reports once
// over many ticks and goes on running; two timers failing at one place
// report once; a callback that cannot be called reports by its name.
TEST(ODDebugReport, DiscardedCallbackExceptions) {
    const std::vector<CallbackCase> cases = {
        {"a throw at every tick",
         "class Thrower extends SpriteTimer {\n"
         "  int n = 0;\n"
         "  boolean onTimer(Sprite s, int ms) { n++; throw new Exception(\"boom \" + n); }\n"
         "}\n"
         "Sprite s = new Sprite(); Thrower t = new Thrower(); addTimer(s, t);\n"
         "for (int i = 0; i < 40; i++) { tick(s, 16); }\n"
         "emit(timerCount(s), t.n);\n",
         {"s0.od:3: exception in Thrower.onTimer, ignored: boom 1\n"},
         {"1 40"}},
        {"an unknown method called at every tick",
         "class Caller extends SpriteTimer {\n"
         "  int n = 0;\n"
         "  boolean onTimer(Sprite s, int ms) {\n"
         "    n++;\n"
         "    s.noSuchMethod(1);\n"
         "    return false;\n"
         "  }\n"
         "}\n"
         "Sprite s = new Sprite(); Caller t = new Caller(); addTimer(s, t);\n"
         "for (int i = 0; i < 25; i++) { tick(s, 16); }\n"
         "emit(timerCount(s), t.n);\n",
         {"s0.od:5: exception in Caller.onTimer, ignored: noSuchMethod メンバが見つかりません\n"},
         {"1 25"}},
        {"two timers of one class failing at one place",
         "class Bad extends SpriteTimer {\n"
         "  boolean onTimer(Sprite s, int ms) { throw \"bad\"; }\n"
         "}\n"
         "Sprite a = new Sprite(); Sprite b = new Sprite();\n"
         "Bad x = new Bad(); Bad y = new Bad(); addTimer(a, x); addTimer(b, y);\n"
         "for (int i = 0; i < 5; i++) { tick(a, 16); tick(b, 16); }\n"
         "emit(timerCount(a), timerCount(b));\n",
         {"s0.od:2: exception in Bad.onTimer, ignored: bad\n"},
         {"1 1"}},
        {"two places in one callback report each",
         "class Two extends SpriteTimer {\n"
         "  int n = 0;\n"
         "  boolean onTimer(Sprite s, int ms) {\n"
         "    n++;\n"
         "    if (n % 2 == 1) { throw \"odd\"; }\n"
         "    throw \"even\";\n"
         "  }\n"
         "}\n"
         "Sprite s = new Sprite(); Two t = new Two(); addTimer(s, t);\n"
         "for (int i = 0; i < 6; i++) { tick(s, 16); }\n"
         "emit(t.n);\n",
         {"s0.od:5: exception in Two.onTimer, ignored: odd\n",
          "s0.od:6: exception in Two.onTimer, ignored: even\n"},
         {"6"}},
        // The base's abstract onTimer is the overload the arguments fit.
        {"a callback whose parameters do not fit",
         "class Wrong extends SpriteTimer {\n"
         "  boolean onTimer(String a, String b, String c) { emit(\"entered\"); return true; }\n"
         "}\n"
         "Sprite s = new Sprite(); Wrong t = new Wrong(); addTimer(s, t);\n"
         "for (int i = 0; i < 3; i++) { tick(s, 16); }\n"
         "emit(timerCount(s));\n",
         {"exception in Wrong.onTimer, ignored: 純粋仮想関数を呼び出しています\n"},
         {"1"}},
        {"a timer that succeeds reports nothing",
         "class Fine extends SpriteTimer {\n"
         "  int n = 0;\n"
         "  boolean onTimer(Sprite s, int ms) { n++; return n == 3; }\n"
         "}\n"
         "Sprite s = new Sprite(); Fine t = new Fine(); addTimer(s, t);\n"
         "for (int i = 0; i < 5; i++) { tick(s, 16); }\n"
         "emit(timerCount(s), t.n);\n",
         {},
         {"0 3"}},
    };
    for (const CallbackCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        DebugCapture capture;
        SpriteScriptMachine machine;
        EXPECT_EQ(machine.Run(c.script), "");
        EXPECT_EQ(machine.Lines(), c.lines);
        EXPECT_EQ(WithoutFolders(capture.Reports()), c.reports);
    }
}

// Each loader that fails says where, what and why, once per place and
// path, and still gives false; a load that works says nothing.
TEST(ODDebugReport, FailedLoads) {
    qgx_test::TempDirectory folder;
    const std::string text = folder / "notes.txt";
    {
        std::ofstream file(text, std::ios::binary);
        file << "not a picture, a sound, a movie or a model\n";
    }
    const std::string missing = folder / "missing.png";
    struct LoadCase {
        const char* pszName;
        std::string call;    // "$P" stands for the path
        std::string report;  // after "s0.od:2: "
    };
    const std::vector<LoadCase> cases = {
        {"Image.loadImage", "new Image().loadImage(\"$P\")", "Image.loadImage"},
        {"Sprite.loadImage", "new Sprite().loadImage(\"$P\")", "Sprite.loadImage"},
        {"MovieSprite.openMovieFile", "new MovieSprite().openMovieFile(\"$P\")",
         "MovieSprite.openMovieFile"},
        {"AudioPlayer.open", "new AudioPlayer().open(\"$P\")", "AudioPlayer.open"},
        {"ModelBuffer.loadModel", "new ModelBuffer().loadModel(\"$P\")", "ModelBuffer.loadModel"},
        {"ImageComposition.loadPsdFile", "new ImageComposition().loadPsdFile(\"$P\")",
         "ImageComposition.loadPsdFile"},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        for (const std::string& path : {missing, text}) {
            std::string call = c.call;
            call.replace(call.find("$P"), 2, path);
            DebugCapture capture;
            SpriteScriptMachine machine;
            // The same place three times: one report.
            EXPECT_EQ(machine.Run("for (int i = 0; i < 3; i++) {\n"
                                  "  emit(" +
                                  call +
                                  ");\n"
                                  "}\n"),
                      "");
            EXPECT_EQ(machine.Lines(), std::vector<std::string>(3, "false"));
            const std::vector<std::string> reports = WithoutFolders(capture.Reports());
            ASSERT_EQ(reports.size(), 1u);
            const std::string head = "s0.od:2: " + c.report + ": cannot load \"" + path + "\": ";
            EXPECT_EQ(reports[0].substr(0, head.size()), head);
            if (path == missing) {
                EXPECT_EQ(reports[0].substr(head.size()), "the file cannot be opened\n");
            } else {
                // A reason of the loader's own, not the missing file's.
                EXPECT_EQ(reports[0].find("cannot be opened"), std::string::npos) << reports[0];
                EXPECT_EQ(reports[0].back(), '\n');
            }
        }
    }
}

// A load from a stream that holds no picture or model names the method.
TEST(ODDebugReport, FailedStreamLoads) {
    qgx_test::TempDirectory folder;
    const std::string text = folder / "notes.txt";
    {
        std::ofstream file(text, std::ios::binary);
        file << "plain text\n";
    }
    DebugCapture capture;
    SpriteScriptMachine machine;
    EXPECT_EQ(machine.Run("emit(new Image().readImage(new InputStream(\"" + text +
                          "\")));\n"
                          "emit(new ModelBuffer().readModel(new InputStream(\"" +
                          text + "\")));\n"),
              "");
    EXPECT_EQ(machine.Lines(), (std::vector<std::string>{"false", "false"}));
    EXPECT_EQ(WithoutFolders(capture.Reports()),
              (std::vector<std::string>{
                  "s0.od:1: Image.readImage: cannot load from the stream: no image decoder reads "
                  "it\n",
                  "s0.od:2: ModelBuffer.readModel: cannot load from the stream: no model reader "
                  "reads it\n"}));
}

// Through the runner: with -v the report is on the standard error, without
// it nothing is; the output and the exit status are the same.
TEST(ODDebugReport, OnlyWithTheDebugChannelShown) {
    qgx_test::TempDirectory folder;
    const std::string script = folder / "game.od";
    const std::string missing = folder / "coin.png";
    {
        std::ofstream file(script, std::ios::binary);
        file << "Image img = new Image();\n"
                "print(img.loadImage(\"" +
                    missing + "\"));\n";
    }
    for (const bool bVerbose : {false, true}) {
        SCOPED_TRACE(bVerbose ? "with -v" : "without -v");
        Platform::ChildProcess child;
        std::vector<std::string> arguments = {QGX_ONDREL_RUN};
        if (bVerbose) {
            arguments.push_back("-v");
        }
        arguments.push_back(script);
        ASSERT_TRUE(child.StartProgram(arguments, {}));
        child.CloseInput();
        EXPECT_EQ(child.Wait(60000), 0);
        EXPECT_EQ(child.Output(), "false\n");
        const std::string expected = script + ":2: Image.loadImage: cannot load \"" + missing +
                                     "\": the file cannot be opened\n";
        if (bVerbose) {
            EXPECT_NE(child.Errors().find(expected), std::string::npos) << child.Errors();
        } else {
            EXPECT_EQ(child.Errors(), "");
        }
    }
}

// The places remembered are bounded: past kMaxDistinctReports nothing more
// is said, so a script failing at ever new places costs no growing memory;
// forgetting them starts afresh.
TEST(ODDebugReport, DistinctPlacesAreBounded) {
    DebugCapture capture;
    std::vector<std::string> names;
    for (size_t i = 0; i < Ondrel::kMaxDistinctReports + 10; ++i) {
        names.push_back("Loader" + std::to_string(i) + ".load");
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (const std::string& name : names) {
            Ondrel::odReportStreamLoadFailure(nullptr, name.c_str(), "unreadable");
        }
    }
    const std::vector<std::string> reports = capture.Reports();
    ASSERT_EQ(reports.size(), Ondrel::kMaxDistinctReports);
    EXPECT_EQ(reports.front(), "Loader0.load: cannot load from the stream: unreadable\n");
    Ondrel::odForgetDebugReports();
    Ondrel::odReportStreamLoadFailure(nullptr, names.back().c_str(), "unreadable");
    EXPECT_EQ(capture.Reports().size(), Ondrel::kMaxDistinctReports + 1);
}
