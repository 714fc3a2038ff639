// Clipboard text through the window service's clipboard (the headless
// backend's, kept in the process): UTF-16 in and out, the empty text, and
// characters beyond the basic plane.
#include "common/sprite/mglx_clipboard_text.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/ui/window_service.h"
#include "support/scoped_environment.h"

namespace {

// The headless window service for the life of the object.
class HeadlessClipboard {
public:
    HeadlessClipboard() : m_backend("QGX_WINDOW_BACKEND", "headless") {
        Platform::ResetWindowServiceForTesting();
    }
    ~HeadlessClipboard() { Platform::ResetWindowServiceForTesting(); }

private:
    qgx_test::ScopedEnvironmentVariable m_backend;
};

std::u16string Text(const SSystem::SString& s) {
    return std::u16string(s.GetData() != nullptr ? s.GetData() : u"", s.GetLength());
}

}  // namespace

TEST(ClipboardText, NothingToReadUntilSomethingIsSet) {
    HeadlessClipboard clipboard;
    SSystem::SString text(u"unchanged");
    EXPECT_FALSE(MirelGL::UI::Clipboard::GetPlaneText(text));
    EXPECT_EQ(Text(text), u"unchanged");
}

TEST(ClipboardText, TextsComeBackAsTheyWereSet) {
    HeadlessClipboard clipboard;
    const std::u16string texts[] = {
        u"plain",
        u"\u65E5\u672C\u8A9E\r\n\u30C6\u30AD\u30B9\u30C8",
        // U+1F600 and U+20BB7: surrogate pairs
        u"a\U0001F600b\U00020BB7",
        // the empty text: setting succeeds, and reading it succeeds empty
        u"",
    };
    for (const std::u16string& t : texts) {
        ASSERT_TRUE(MirelGL::UI::Clipboard::SetPlaneText(t.c_str()));
        SSystem::SString read(u"stale");
        ASSERT_TRUE(MirelGL::UI::Clipboard::GetPlaneText(read));
        EXPECT_EQ(Text(read), t);
    }
    // the desktop clipboard holds the UTF-8 form of the text
    ASSERT_TRUE(MirelGL::UI::Clipboard::SetPlaneText(u"\U0001F600"));
    std::string utf8;
    ASSERT_TRUE(Platform::GetClipboardText(&utf8));
    EXPECT_EQ(utf8, "\xF0\x9F\x98\x80");
    // null counts as empty
    ASSERT_TRUE(MirelGL::UI::Clipboard::SetPlaneText(nullptr));
    SSystem::SString read(u"stale");
    ASSERT_TRUE(MirelGL::UI::Clipboard::GetPlaneText(read));
    EXPECT_EQ(read.GetLength(), 0u);
}
