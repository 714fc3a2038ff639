// Clipboard text. Until the window service carries the desktop clipboard,
// the text lives in this process: what one part of the game copies, another
// can paste.
#include "common/dizadada/sprite/mglx_clipboard_text.h"

#include <mutex>
#include <optional>
#include <string>

namespace MirelGL::UI::Clipboard {

namespace {
std::mutex g_clipboardTextMutex;
std::optional<std::u16string> g_clipboardText;
}  // namespace

bool GetPlaneText(SSystem::SString& strText) {
    std::lock_guard<std::mutex> lock(g_clipboardTextMutex);
    if (!g_clipboardText)
        return false;
    strText.AssignText(g_clipboardText->c_str(), int(g_clipboardText->size()));
    return true;
}

bool SetPlaneText(const char16_t* pszText) {
    std::lock_guard<std::mutex> lock(g_clipboardTextMutex);
    g_clipboardText = std::u16string(pszText != nullptr ? pszText : u"");
    return true;
}

}  // namespace MirelGL::UI::Clipboard
