// qgx-run-environment: an application started from its environment file,
// run as a child process: main's result as the exit status, the start-up
// failures with their texts, the command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/vm_environment/env_vm_test_support.h"
#include "platform/io/child_process.h"
#include "support/temp_directory.h"

#include <filesystem>

namespace {

// What a finished run of the tool leaves behind: its exit status, then the text of its standard
// output and of its standard error, kept apart so that a test can demand silence on one of them.
struct Result {
    int nStatus;
    std::string output;
    std::string errors;
};

// Runs the tool to its end and collects what it wrote. A failed start is recorded with
// EXPECT_TRUE, since gtest's ASSERT macros cannot be used in a function that returns a value; the
// caller then goes on with whatever the child object holds. The environment given here selects the
// scripted dialog backend, so a run with an error report does not wait for someone to answer a
// dialog.
Result RunTool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {QGX_RUN_ENVIRONMENT};
    command.insert(command.end(), arguments.begin(), arguments.end());
    Platform::ChildProcess child;
    EXPECT_TRUE(child.StartProgram(command, {"QGX_DIALOG_BACKEND=scripted"}));
    const int nStatus = child.Wait(60000);
    return {nStatus, child.Output(), child.Errors()};
}

}  // namespace

// Builds the modules and environment documents first, runs the table of command lines over them,
// and then repeats the good application with damaged plug-in libraries. Everything is written into
// the temporary folder, the save folder included.
TEST(QgxRunEnvironment, RunsTheApplicationAndFailsWithItsTexts) {
    qgx_test::TempDirectory temp;
    // With bOutput false, main has no call to EnvTest::Output, a native which the in-process
    // fixture registers with its own VM. What remains visible of main is its return value, which
    // becomes the exit status.
    EnvVmTest::ModuleShape quiet;
    quiet.bOutput = false;
    const std::string archive = temp / "app.orvix";
    ASSERT_TRUE(EnvVmTest::WriteArchive(archive, {{"main.mx", EnvVmTest::BuildModule(quiet)}}));
    const std::string save = "<save_dir path='" + (temp / "save") + "'/>";
    // Writes a document and returns its path, ready to be used as an argument. A name used twice
    // replaces the earlier document, which the loop over the cut libraries relies on for cut.xml.
    auto environment = [&](const std::string& name, const std::string& body) {
        const std::string path = temp / name;
        EnvVmTest::WriteText(path, body);
        return path;
    };
    // The src is a bare name: main.mx exists nowhere as a plain file in the temporary folder, so
    // it has to be found through the archive.
    const std::string app =
        environment("app.xml", "<script src='main.mx'>" + save + "<archive id='app' path='" +
                                   archive + "'/><vm jit_compiler='true'/></script>");
    // The same application with the JIT compiler off. It must give the same count, so a difference
    // between the two rows points at one way of execution and not at the module.
    const std::string interpreted = environment(
        "interpreted.xml", "<script src='main.mx'>" + save + "<archive id='app' path='" + archive +
                               "'/><vm jit_compiler='false'/></script>");
    // The initialiser leaves 5 in r0. A result other than zero counts as a failure, so main does
    // not get to run; the 5 appears in the message while the exit status is 1.
    EnvVmTest::ModuleShape five = quiet;
    five.nInitResult = 5;
    EnvVmTest::WriteFile(temp / "five.mx", EnvVmTest::BuildModule(five));
    const std::string failing =
        environment("five.xml", "<script src='" + (temp / "five.mx") + "'>" + save + "</script>");
    // This document has no src as well as a plug-in that does not exist. The run therefore ends
    // with status 1 for want of a main module, and the plug-in's own message is a matter of -v.
    const std::string plugin = environment(
        "plugin.xml", "<script>" + save + "<module file='" + (temp / "none.so") + "'/></script>");
    // The text stops inside the vm tag, so reading the document fails before a module is looked
    // for.
    const std::string broken = environment("broken.xml", "<script src='main.mx'><vm");
    const std::string nosrc = environment("nosrc.xml", "<script>" + save + "</script>");

    struct Case {
        const char* pszName;
        std::vector<std::string> arguments;
        int nStatus;
        std::string errors;  // expected in the standard error; empty: none
    };
    // Status 5 is main's count of UTF-16 units: "hello" has 5, and "ab" with "cd" gives 2 + 1 + 2
    // = 5, the extra unit being the separator put between joined arguments. Without an argument
    // the count is 0. Failures while opening or starting the application end with 1, a command
    // line that cannot be used with 2.
    const Case cases[] = {
        {"main's result", {app, "hello"}, 5, ""},
        {"arguments joined", {app, "ab", "cd"}, 5, ""},
        {"no argument", {app}, 0, ""},
        {"interpreted", {interpreted, "hello"}, 5, ""},
        {"missing environment", {temp / "missing.xml"}, 1, "cannot open the environment file"},
        {"broken environment", {broken}, 1, "仮想マシン環境の読み込みに失敗しました"},
        {"no main module", {nosrc}, 1, "モジュールの読み込みに失敗しました"},
        {"initialiser fails", {failing}, 1, "the static initialiser failed (result 5)"},
        {"debug output with -v",
         {"-v", plugin},
         1,
         "failed to load plug-in '" + (temp / "none.so")},
        {"a picture from an application without a window",
         {"--capture", temp / "none.png", app, "hello"},
         1,
         "none.png: the application showed no picture"},
        {"a click with two numbers", {"--click", "1,2", app}, 2, "--click needs X,Y,MS"},
        {"a click with a sign", {"--click", "1,-2,3", app}, 2, "--click needs X,Y,MS"},
        {"--capture without a file", {"--capture"}, 2, "--capture needs a PNG file"},
        {"a close time with a sign", {"--close", "-5", app}, 2, "--close needs MS"},
        {"a close time too long", {"--close", "3600001", app}, 2, "--close needs MS"},
        {"a close time with text", {"--close", "20s", app}, 2, "--close needs MS"},
        {"--close without a time", {"--close"}, 2, "--close needs MS"},
        {"a close time, no window", {"--close", "0", app, "hello"}, 5, ""},
        {"no ENVIRONMENT", {}, 2, "no ENVIRONMENT given"},
        {"unknown option", {"-x", app}, 2, "unknown option '-x'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const Result result = RunTool(c.arguments);
        EXPECT_EQ(result.nStatus, c.nStatus) << result.errors;
        // An empty expectation is strict: the standard error must hold nothing at all. Otherwise
        // the expected text may stand anywhere in it, because other messages can surround it.
        if (c.errors.empty()) {
            EXPECT_EQ(result.errors, "");
        } else {
            EXPECT_NE(result.errors.find(c.errors), std::string::npos) << result.errors;
        }
    }
    // A plug-in library cut short is skipped, and the application runs.
    std::ifstream in(QGX_ENV_TEST_PLUGIN_A, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function.
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Also catches a library that could not be read, which would give an empty string. Above 60000
    // bytes, each length in the loop is a real cut, shorter than the whole file.
    ASSERT_GT(whole.size(), 60000u);
    // The cuts range from the first 1000 bytes to a file that lacks just its last byte, so loading
    // is tried with different parts of the library missing.
    for (size_t n : {size_t{1000}, size_t{20000}, size_t{60000}, whole.size() - 1}) {
        SCOPED_TRACE(n);
        // The length is part of the name, so every cut is a new file and the message looked for
        // below can belong to this one only.
        const std::string library = temp / ("cut-" + std::to_string(n) + ".so");
        EnvVmTest::WriteText(library, whole.substr(0, n));
        const std::string cut =
            environment("cut.xml", "<script src='main.mx'>" + save + "<archive id='app' path='" +
                                       archive + "'/><module file='" + library + "'/></script>");
        const Result result = RunTool({"-v", cut, "hello"});
        // Main's count of "hello" again: the failed plug-in is reported but must not change the
        // result.
        EXPECT_EQ(result.nStatus, 5) << result.errors;
        EXPECT_NE(result.errors.find("failed to load plug-in '" + library + "'"), std::string::npos)
            << result.errors;
    }
    // Without -v the plug-in's failure stays quiet.
    const Result quietRun = RunTool({plugin});
    // The whole standard error cannot be required to be empty here, since this document still
    // fails for its missing main module. Only the plug-in's message must be absent.
    EXPECT_EQ(quietRun.errors.find("plug-in"), std::string::npos) << quietRun.errors;
    // The usage text is expected on the standard output, unlike the complaints about a wrong
    // command line above.
    EXPECT_NE(RunTool({"--help"}).output.find("usage: qgx-run-environment"), std::string::npos);
}

// Every binding library's natives, the script runner's native and nothing
// else are found: a module whose main calls one native runs it (whatever the
// native then says about its zero arguments) instead of failing to bind it.
TEST(QgxRunEnvironment, FindsTheNativesOfEveryBindingLibrary) {
    using VCSMirel2Processor::REG_ACC;
    qgx_test::TempDirectory temp;
    // The last row is the control: it must produce the binding failure's text. Without it, a
    // change of that text would let the other rows pass without testing anything.
    const struct {
        const char16_t* pwszNative;
        bool bBound;
    } cases[] = {
        {u"SSystem::Environment::IsEnabledMirel2JITCompiler", true},  // system
        {u"MirelGL::PaintContext::NewContext", true},                 // image
        {u"MirelGL::Material::GetTexture", true},                     // graphics
        {u"MirelGL::AudioDecoder::GetTotalLength", true},             // media
        {u"MirelGL::UI::Clipboard::HasPlaneText", true},              // application
        {u"Ondrel::RunScript", true},                                 // the script runner
        {u"MirelGL::NoSuchClass::NoSuchNative", false},
    };
    for (const auto& c : cases) {
        // Narrows the name unit by unit for the trace. This is lossless because the names in the
        // table are plain ASCII.
        const std::string name(c.pwszNative,
                               c.pwszNative + std::char_traits<char16_t>::length(c.pwszNative));
        SCOPED_TRACE(name);
        // main: eight zero slots, the native, r0 = 0.
        VmTest::VmAssembler a;
        // The native reads its arguments from the stack. Eight slots of zero give it defined
        // values to read, whatever its own parameter list is.
        for (int i = 0; i < 8; ++i) {
            a.Push(VCSMirel2Processor::REG_ZERO);
        }
        // The reference to patch is the operand, one byte after the start of the call instruction,
        // as in BuildModule. It must be taken before SysCall is emitted, because that moves the
        // position on.
        const uint32_t nCall = a.Position() + 1;
        // AddSp(64) drops the eight pushed slots of 8 bytes each. Ret needs the stack pointer back
        // where main found it.
        a.SysCall(0).AddSp(64).MoveImm(REG_ACC, 0).Ret();
        VmTest::ModuleWriter writer;
        // Main starts at offset 0 of the image; 0xFFFFFFFF stands for no static initialiser, as in
        // BuildModule.
        writer.Header(0x4000, 0x10000, 0, 0xFFFFFFFFu);
        writer.Add("image", a.Code());
        writer.Function(u"main", 0, 0, int32_t(a.Position()));
        writer.Natives({c.pwszNative}, {nCall});
        EnvVmTest::WriteFile(temp / "one.mx", writer.Build());
        const std::string app = temp / "one.xml";
        EnvVmTest::WriteText(app, "<script src='" + (temp / "one.mx") + "'><save_dir path='" +
                                      (temp / "save") + "'/></script>");
        const Result result = RunTool({"-v", app});
        // The exit status is left unchecked, since a native may well reject its zero arguments.
        // The test compares two truths: the text is absent exactly when the row says the native is
        // bound.
        EXPECT_EQ(result.errors.find("system call empty vector") == std::string::npos, c.bBound)
            << result.errors;
    }
}

// A main module made by qgx-make-script-module starts its script through
// Ondrel::RunScript: the script finds its files through the environment's
// mounts and sees main's argument text as "arguments"; a script that fails
// to load or throws makes main return 1 with the reason on the standard
// error.
TEST(QgxRunEnvironment, ScriptApplications) {
    qgx_test::TempDirectory temp;
    const struct {
        const char* pszName;
        const char* pszScript;  // null: no script file
        std::vector<std::string> arguments;
        int nStatus;
        std::string output, errors;
    } cases[] = {
        {"arguments",
         "print(arguments.length(), arguments[0], arguments[1]);\n",
         {"a", "bc"},
         0,
         "2 a bc\n",
         ""},
        {"no arguments", "print(arguments.length());\n", {}, 0, "0\n", ""},
        {"an uncaught exception",
         "print(\"before\");\nthrow new Exception(\"boom\");\n",
         {},
         1,
         "before\n",
         "game.od:2:27: uncaught exception: boom\n    throw new Exception(\"boom\");"},
        {"a load error", "print(;\n", {}, 1, "", "game.od:2:1: error: "},
        {"no script", nullptr, {}, 1, "", "error: 'game.od' を開けませんでした"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Each case has its own folder, so the case without a script cannot find a game.od left by
        // an earlier one. The folder names contain spaces, which the paths in the document must
        // survive.
        const std::string folder = temp / c.pszName;
        std::filesystem::create_directories(folder);
        if (c.pszScript != nullptr) {
            EnvVmTest::WriteText(folder + "/game.od", c.pszScript);
        }
        Platform::ChildProcess maker;
        ASSERT_TRUE(maker.StartProgram({QGX_MAKE_SCRIPT_MODULE, folder + "/game.mx", "game.od"}));
        // The module maker must succeed even where the script is broken or absent: it is given the
        // script's name, and the script's faults have to surface when the application runs.
        ASSERT_EQ(maker.Wait(60000), 0) << maker.Errors();
        const std::string app = folder + "/game.xml";
        // The file element mounts the folder, and through it both the bare game.mx in src and the
        // script's game.od are found.
        EnvVmTest::WriteText(app, "<script src='game.mx'><save_dir path='" + folder +
                                      "/save'/><file id='game' path='" + folder + "'/></script>");
        std::vector<std::string> arguments = {app};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const Result result = RunTool(arguments);
        EXPECT_EQ(result.nStatus, c.nStatus) << result.errors;
        // Compared whole, so "before" must arrive although the script ends with an exception after
        // printing it.
        EXPECT_EQ(result.output, c.output);
        if (c.errors.empty()) {
            EXPECT_EQ(result.errors, "");
        } else {
            EXPECT_NE(result.errors.find(c.errors), std::string::npos) << result.errors;
        }
    }
}

// A script's failed load says where and why on the debug channel: with -v
// on the standard error, once for a load repeated at one place; without -v
// nothing. The load still gives false and the exit status is main's.
TEST(QgxRunEnvironment, ScriptLoadFailuresWithTheDebugChannel) {
    qgx_test::TempDirectory temp;
    const std::string folder = temp.Path().string();
    EnvVmTest::WriteText(folder + "/game.od",
                         "Image img = new Image();\n"
                         "for (int i = 0; i < 3; i++) {\n"
                         "  print(img.loadImage(\"coin.png\"));\n"
                         "}\n");
    Platform::ChildProcess maker;
    ASSERT_TRUE(maker.StartProgram({QGX_MAKE_SCRIPT_MODULE, folder + "/game.mx", "game.od"}));
    ASSERT_EQ(maker.Wait(60000), 0) << maker.Errors();
    const std::string app = folder + "/game.xml";
    EnvVmTest::WriteText(app, "<script src='game.mx'><save_dir path='" + folder +
                                  "/save'/><file id='game' path='" + folder + "'/></script>");
    // The closing line break is part of the text searched for, so a report with anything added
    // after the reason does not match.
    const std::string report =
        "game.od:3: Image.loadImage: cannot load \"coin.png\": the file cannot be opened\n";
    for (const bool bVerbose : {false, true}) {
        SCOPED_TRACE(bVerbose ? "with -v" : "without -v");
        const Result result = bVerbose ? RunTool({"-v", app}) : RunTool({app});
        EXPECT_EQ(result.nStatus, 0) << result.errors;
        // Three lines of false with and without -v: reporting a failure once must not stop the
        // later loads from being tried and answered.
        EXPECT_EQ(result.output, "false\nfalse\nfalse\n");
        const size_t nFirst = result.errors.find(report);
        if (bVerbose) {
            ASSERT_NE(nFirst, std::string::npos) << result.errors;
            // Searching again from one past the first match finds any second copy. Three failures
            // at one place must leave a single report.
            EXPECT_EQ(result.errors.find(report, nFirst + 1), std::string::npos) << result.errors;
        } else {
            EXPECT_EQ(result.errors, "");
        }
    }
}

// The README's example application: its module is the tests' module (main
// counts its argument's units, and reports nothing). QGX_UPDATE_EXAMPLE=1
// writes it again.
TEST(QgxRunEnvironment, ExampleApplication) {
    const std::string folder = std::string(QGX_SOURCE_DIR) + "/tools/run_environment/example";
    EnvVmTest::ModuleShape quiet;
    quiet.bOutput = false;
    const EnvVmTest::Bytes module = EnvVmTest::BuildModule(quiet);
    // Any value of the variable causes the rewrite, "0" included, because only its presence is
    // tested. The comparison below then reads back the file just written.
    if (std::getenv("QGX_UPDATE_EXAMPLE") != nullptr) {
        EnvVmTest::WriteFile(folder + "/count.mx", module);
    }
    std::ifstream in(folder + "/count.mx", std::ios::binary);
    const EnvVmTest::Bytes stored((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    // A byte for byte comparison, so any change in BuildModule or the writers beneath it that
    // alters this module fails here until the example is written again. A missing file reads as
    // empty and fails too.
    EXPECT_EQ(stored, module);
    // Run as the README runs it, from a folder that holds tools/.
    qgx_test::TempDirectory temp;
    std::filesystem::create_directory_symlink(std::string(QGX_SOURCE_DIR) + "/tools",
                                              temp.Path() / "tools");
    // The current folder belongs to the whole test process, and the child inherits it to resolve
    // the relative path. It is put back before the results are checked, so a failed check cannot
    // leave later tests in a temporary folder.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(temp.Path());
    const Result result = RunTool({"tools/run_environment/example/count.xml", "hello"});
    std::filesystem::current_path(previous);
    EXPECT_EQ(result.nStatus, 5) << result.errors;
    EXPECT_EQ(result.errors, "");
}

// The runner registers the engine's audio decoders beside the image codecs:
// a script's AudioPlayer opens WAV and Ogg files with the decoding player
// (their own rate, not the media graph's milliseconds), and create takes a
// RandomAccessFile.
TEST(QgxRunEnvironment, ScriptSoundPlayersFindTheAudioDecoders) {
    if (Platform::FindProgram("sox").empty()) {
        GTEST_SKIP() << "sox is not installed (scripts/packages.txt lists it)";
    }
    qgx_test::TempDirectory temp;
    const std::string folder = temp / "sounds";
    std::filesystem::create_directories(folder);
    // The names begin with a slash because they are appended directly to the folder's path.
    for (const char* name : {"/t.wav", "/t.ogg"}) {
        Platform::ChildProcess sox;
        // Half a second at 22050 Hz gives 22050 x 0.5 = 11025 sample frames, the length the script
        // must print. A length in milliseconds would be 500, and one that counted both channels
        // separately 22050.
        ASSERT_TRUE(sox.StartProgram({"sox", "-n", "-r", "22050", "-c", "2", "-b", "16",
                                      folder + name, "synth", "0.5", "sine", "440"}));
        ASSERT_EQ(sox.Wait(60000), 0) << sox.Errors();
    }
    EnvVmTest::WriteText(folder + "/game.od",
                         "AudioPlayer a = new AudioPlayer();\n"
                         "print(a.open(\"" +
                             folder +
                             "/t.wav\"), a.getSampleFrequency(), a.getTotalLength());\n"
                             "AudioPlayer b = new AudioPlayer();\n"
                             "print(b.open(\"" +
                             folder +
                             "/t.ogg\"), b.getSampleFrequency(), b.getTotalLength());\n"
                             "AudioPlayer c = new AudioPlayer();\n"
                             "print(c.create(new RandomAccessFile(\"" +
                             folder +
                             "/t.ogg\", \"r\")),\n"
                             "      c.getSampleFrequency());\n"
                             "a.close(); b.close(); c.close();\n");
    Platform::ChildProcess maker;
    ASSERT_TRUE(maker.StartProgram({QGX_MAKE_SCRIPT_MODULE, folder + "/game.mx", "game.od"}));
    ASSERT_EQ(maker.Wait(60000), 0) << maker.Errors();
    const std::string app = folder + "/game.xml";
    EnvVmTest::WriteText(app, "<script src='game.mx'><save_dir path='" + folder +
                                  "/save'/><file id='game' path='" + folder + "'/></script>");
    // Started directly instead of through RunTool, because this run also needs the null audio
    // backend and the headless window backend in its environment.
    Platform::ChildProcess child;
    ASSERT_TRUE(child.StartProgram(
        {QGX_RUN_ENVIRONMENT, app},
        {"QGX_DIALOG_BACKEND=scripted", "QGX_AUDIO_BACKEND=null", "QGX_WINDOW_BACKEND=headless"}));
    EXPECT_EQ(child.Wait(60000), 0) << child.Errors();
    // One line per player: opened or created, the file's own rate and, for the two opened by path,
    // the length in frames.
    EXPECT_EQ(child.Output(), "true 22050 11025\ntrue 22050 11025\ntrue 22050\n") << child.Errors();
}
