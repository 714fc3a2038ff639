// Inside the X11 module: the CLIPBOARD selection, served by a thread of its
// own with a connection and a hidden window of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace Platform {

class X11ClipboardService {
public:
    // Connects to the display named by DISPLAY and starts the thread; null
    // (with *error) when the display cannot be opened.
    static std::unique_ptr<X11ClipboardService> Open(std::string* error);
    virtual ~X11ClipboardService() = default;

    // The selection's text as UTF-8: ours when this process owns it, else
    // asked of the owner as UTF8_STRING, text/plain;charset=utf-8, then
    // STRING (Latin-1). False when nobody owns it, the owner refuses every
    // form, does not answer within answerTimeoutMs (per step of an
    // incremental transfer), or gives more than limit bytes.
    virtual bool Get(std::string* utf8, size_t limit, int answerTimeoutMs) = 0;
    // Takes the selection with the text; false when the server did not give
    // it to us.
    virtual bool Set(const std::string& utf8) = 0;
};

}  // namespace Platform
