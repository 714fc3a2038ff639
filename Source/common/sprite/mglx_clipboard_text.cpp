// Clipboard text through the window service's desktop clipboard. The
// clipboard holds one text in UTF-8 (the X11 CLIPBOARD selection, or the
// process's own clipboard on the headless backend): the UTF-16 and the narrow
// (UTF-8) forms of a text are the same text there, so setting fills both and
// reading gives the one.
#include "common/sprite/mglx_clipboard_text.h"

#include <string>

#include "common/system/s_array.h"
#include "platform/ui/window_service.h"

namespace MirelGL::UI::Clipboard {

bool HasPlaneText() {
    return Platform::HasClipboardText();
}

bool GetPlaneText(SSystem::SString& strText) {
    std::string utf8;
    if (!Platform::GetClipboardText(&utf8)) {
        return false;
    }
    strText.AssignAnsi(utf8.data(), static_cast<int>(utf8.size()));
    return true;
}

bool SetPlaneText(const char16_t* pszText) {
    SSystem::SString strText(pszText != nullptr ? pszText : u"");
    SSystem::SArray<uint8_t> bytes;
    const uint8_t* pBytes = strText.ToAnsi(bytes);
    std::string utf8 = pBytes != nullptr ? std::string(reinterpret_cast<const char*>(pBytes)) : "";
    return Platform::SetClipboardText(utf8);
}

}  // namespace MirelGL::UI::Clipboard
