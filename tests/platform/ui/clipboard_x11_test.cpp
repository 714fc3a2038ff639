// The window service's clipboard: in the process on the headless backend,
// the CLIPBOARD selection on X11, checked against xclip (another program on
// the same virtual display) both ways.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/io/child_process.h"
#include "platform/ui/window_service.h"
#include "support/window_display.h"

namespace {

using namespace Platform;

// Texts every backend must carry unchanged.
struct ClipboardCase {
    const char* name;
    std::string utf8;
};
std::vector<ClipboardCase> ClipboardCases() {
    return {
        {"empty", ""},
        {"ascii", "plain text"},
        // Japanese with line breaks of both kinds
        {"japanese lines",
         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\n\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88"
         "\r\n\xE4\xB8\x89\xE8\xA1\x8C"},
        // characters beyond the basic plane (U+1F600, U+20BB7)
        {"non-BMP", "a\xF0\x9F\x98\x80z\xF0\xA0\xAE\xB7"},
    };
}

TEST(PlatformClipboardHeadless, HoldsNoTextUntilSetThenGivesItBack) {
    qgx_test::HeadlessWindows headless;
    std::string text = "unchanged";
    EXPECT_FALSE(GetClipboardText(&text));
    EXPECT_EQ(text, "unchanged");
    for (const ClipboardCase& c : ClipboardCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SetClipboardText(c.utf8));
        text = "stale";
        ASSERT_TRUE(GetClipboardText(&text));
        EXPECT_EQ(text, c.utf8);
    }
}

TEST(PlatformClipboardHeadless, TextEndsAtItsFirstZeroByte) {
    qgx_test::HeadlessWindows headless;
    ASSERT_TRUE(SetClipboardText(std::string("before\0after", 12)));
    std::string text;
    ASSERT_TRUE(GetClipboardText(&text));
    EXPECT_EQ(text, "before");
}

// ---- on a virtual X server ---------------------------------------------------

class PlatformClipboardX11 : public testing::Test {
protected:
    void SetUp() override {
        if (FindProgram("xclip").empty()) {
            GTEST_SKIP() << "xclip is not installed";
        }
        std::string why;
        if (!m_display.Start(&why)) {
            GTEST_SKIP() << why;
        }
    }
    void TearDown() override {
        // xclip keeps serving until it is ended; end it before the server
        for (auto& owner : m_owners) {
            if (owner->Running()) {
                owner->Kill();
            }
        }
    }

    // What xclip reads from the clipboard in a target's form.
    std::string ReadWithXclip(const char* target) {
        ChildProcess reader;
        EXPECT_TRUE(
            reader.StartProgram({"xclip", "-o", "-selection", "clipboard", "-target", target},
                                {"DISPLAY=" + m_display.Name()}));
        EXPECT_EQ(reader.Wait(qgx_test::WindowDisplay::kTimeoutMs), 0) << reader.Errors();
        return reader.Output();
    }

    // Starts xclip owning the clipboard with the text (it stays in the
    // foreground, serving, until the test ends it).
    ChildProcess* OwnWithXclip(const std::string& utf8) {
        m_owners.push_back(std::make_unique<ChildProcess>());
        ChildProcess* owner = m_owners.back().get();
        EXPECT_TRUE(owner->StartProgram({"xclip", "-i", "-selection", "clipboard", "-quiet"},
                                        {"DISPLAY=" + m_display.Name()}));
        EXPECT_TRUE(owner->WriteInput(utf8));
        owner->CloseInput();
        return owner;
    }

    // Reads until the text is the expected one or the time is up.
    static bool ReadsEventually(const std::string& expected, std::string* last) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < until) {
            if (GetClipboardText(last) && *last == expected) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    qgx_test::WindowDisplay m_display;
    std::vector<std::unique_ptr<ChildProcess>> m_owners;
};

TEST_F(PlatformClipboardX11, TextSetHereIsReadByXclip) {
    for (const ClipboardCase& c : ClipboardCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SetClipboardText(c.utf8));
        EXPECT_EQ(ReadWithXclip("UTF8_STRING"), c.utf8);
        EXPECT_EQ(ReadWithXclip("text/plain;charset=utf-8"), c.utf8);
        std::string own;
        ASSERT_TRUE(GetClipboardText(&own));
        EXPECT_EQ(own, c.utf8);
    }
}

TEST_F(PlatformClipboardX11, OffersItsTargetsAndLatin1AsString) {
    // "café ☕": é is in Latin-1, the cup is not
    ASSERT_TRUE(SetClipboardText("caf\xC3\xA9 \xE2\x98\x95"));
    std::string targets = ReadWithXclip("TARGETS");
    for (const char* target :
         {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8", "STRING"}) {
        EXPECT_NE(targets.find(std::string(target) + "\n"), std::string::npos)
            << target << " in " << targets;
    }
    EXPECT_EQ(ReadWithXclip("STRING"), "caf\xE9 ?");
}

TEST_F(PlatformClipboardX11, TextSetByXclipIsReadHere) {
    std::string before = "ours, to be taken";
    ASSERT_TRUE(SetClipboardText(before));
    for (const ClipboardCase& c : ClipboardCases()) {
        SCOPED_TRACE(c.name);
        std::string text = "stale";
        ChildProcess* owner = OwnWithXclip(c.utf8);
        EXPECT_TRUE(ReadsEventually(c.utf8, &text)) << text << " / " << owner->Errors();
        owner->Kill();
        ASSERT_TRUE(SetClipboardText(before));
    }
}

TEST_F(PlatformClipboardX11, LargeTextsGoIncrementallyBothWays) {
    // 3 MiB: above both sides' single-step sizes
    std::string large;
    for (int i = 0; large.size() < (size_t{3} << 20); ++i) {
        large += "line " + std::to_string(i) + " \xE6\x97\xA5\xE6\x9C\xAC\n";
    }
    ASSERT_TRUE(SetClipboardText(large));
    std::string read = ReadWithXclip("UTF8_STRING");
    EXPECT_EQ(read.size(), large.size());
    EXPECT_TRUE(read == large);

    std::string other = large + "from xclip";
    OwnWithXclip(other);
    std::string text;
    EXPECT_TRUE(ReadsEventually(other, &text)) << text.size();

    // more than the 16 MiB a reader takes: refused, and nothing changes
    std::string huge(kClipboardTextLimit + 1, 'h');
    OwnWithXclip(huge);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    text = other;
    // (until xclip owns it, the reads give the earlier text)
    while (std::chrono::steady_clock::now() < until && GetClipboardText(&text) && text == other) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(text, other);
    EXPECT_FALSE(GetClipboardText(&text));
}

// Both ends this library's: the helper process sets and this one reads,
// then this one sets and the helper reads.
TEST_F(PlatformClipboardX11, TwoProcessesOfThisLibraryTradeTexts) {
    auto hex = [](const std::string& text) {
        std::string out;
        char digits[3];
        for (unsigned char c : text) {
            std::snprintf(digits, sizeof digits, "%02x", c);
            out += digits;
        }
        return out;
    };
    const std::vector<std::string> environment = {"DISPLAY=" + m_display.Name(),
                                                  "QGX_WINDOW_BACKEND=x11"};
    std::vector<ClipboardCase> cases = ClipboardCases();
    // 1 MiB: both ends step through INCR
    cases.push_back({"large", std::string(size_t{1} << 20, 'x') + "\xE6\x97\xA5"});
    for (const ClipboardCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess owner;
        ASSERT_TRUE(owner.StartProgram({QGX_CLIPBOARD_HELPER, "set"}, environment));
        ASSERT_TRUE(owner.WriteInput(hex(c.utf8) + "\n"));
        ASSERT_TRUE(owner.WaitForOutput("set\n", qgx_test::WindowDisplay::kTimeoutMs))
            << owner.Errors();
        std::string text = "stale";
        EXPECT_TRUE(GetClipboardText(&text));
        EXPECT_TRUE(text == c.utf8) << text.size();
        owner.CloseInput();
        EXPECT_EQ(owner.Wait(qgx_test::WindowDisplay::kTimeoutMs), 0);

        const std::string mine = c.utf8 + " (back)";
        ASSERT_TRUE(SetClipboardText(mine));
        ChildProcess reader;
        ASSERT_TRUE(reader.StartProgram({QGX_CLIPBOARD_HELPER, "get"}, environment));
        EXPECT_EQ(reader.Wait(qgx_test::WindowDisplay::kTimeoutMs), 0) << reader.Errors();
        EXPECT_TRUE(reader.Output() == hex(mine) + "\n") << reader.Output().size();
    }
}

TEST_F(PlatformClipboardX11, AnOwnerThatDoesNotAnswerFailsTheRead) {
    ChildProcess* owner = OwnWithXclip("frozen");
    std::string text;
    ASSERT_TRUE(ReadsEventually("frozen", &text));
    ChildProcess stop;
    ASSERT_TRUE(stop.StartProgram({"kill", "-STOP", std::to_string(owner->ProcessId())}));
    ASSERT_EQ(stop.Wait(qgx_test::WindowDisplay::kTimeoutMs), 0);
    text = "unchanged";
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(GetClipboardText(&text));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(text, "unchanged");
    // one answer's wait (1 s), not a hang
    EXPECT_LT(took, std::chrono::seconds(10));
    ChildProcess resume;
    ASSERT_TRUE(resume.StartProgram({"kill", "-CONT", std::to_string(owner->ProcessId())}));
    resume.Wait(qgx_test::WindowDisplay::kTimeoutMs);
    // a later owner is read as usual
    ASSERT_TRUE(SetClipboardText("after"));
    ASSERT_TRUE(GetClipboardText(&text));
    EXPECT_EQ(text, "after");
}

}  // namespace
