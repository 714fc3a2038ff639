// Clipboard text for the edit box and the script natives: the system
// clipboard's text as one string, read and written whole.
#pragma once

#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace MirelGL::UI::Clipboard {

// True when the clipboard can be read and holds text.
QGX_EXPORT bool HasPlaneText();
// Copies the clipboard's text into `strText`. False, with `strText`
// unchanged, when the clipboard cannot be opened or holds no text.
QGX_EXPORT bool GetPlaneText(SSystem::SString& strText);
// Puts `pszText` (null-terminated; null counts as empty) on the clipboard
// in place of what it held. False when the clipboard cannot be opened.
QGX_EXPORT bool SetPlaneText(const char16_t* pszText);

}  // namespace MirelGL::UI::Clipboard
