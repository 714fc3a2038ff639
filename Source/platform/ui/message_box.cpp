/*
 * Routes every message box through one process-wide handler, which starts out as the headless one.
 * A call copies the handler and its context as a pair under the mutex, then runs the handler with
 * the mutex released. The owner window travels beside the call in a thread-local, so a handler has
 * to read it on the calling thread.
 */
#include "platform/ui/message_box.h"

#include <mutex>
#include <string>

#include "platform/core/debug_output.h"

namespace Platform {

namespace {

int HeadlessHandler(void*, const char* text, const char* caption, uint32_t type) {
    std::string line = "[";
    line += caption != nullptr ? caption : "";
    line += "] ";
    line += text != nullptr ? text : "";
    line += "\n";
    DebugOutput(line.c_str());
    return HeadlessMessageBoxAnswer(type);
}

std::mutex g_handlerMutex;
MessageBoxHandler g_handler = &HeadlessHandler;
void* g_handlerContext = nullptr;

}  // namespace

int HeadlessMessageBoxAnswer(uint32_t type) {
    // The mask drops the icon bits: 0x24 (question icon, Yes/No) becomes 0x4 and gives kIdNo.
    switch (type & kMbButtonMask) {
        case kMbOkCancel:
        case kMbYesNoCancel:
        case kMbRetryCancel:
            return kIdCancel;
        case kMbAbortRetryIgnore:
            return kIdAbort;
        case kMbYesNo:
            return kIdNo;
        default:
            return kIdOk;
    }
}

int ShowMessageBox(const char* text, const char* caption, uint32_t type) {
    MessageBoxHandler handler;
    void* context;
    {
        std::lock_guard<std::mutex> lock(g_handlerMutex);
        handler = g_handler;
        context = g_handlerContext;
    }
    // Called unlocked, so a handler may show another box or install a handler without deadlock. A
    // replaced handler can still be running, so its context must outlive such calls.
    return handler(context, text, caption, type);
}

namespace {
thread_local void* t_ownerWindow = nullptr;
}  // namespace

int ShowOwnedMessageBox(const char* text, const char* caption, uint32_t type, void* ownerWindow) {
    // Restoring the saved value keeps the outer box's owner when boxes nest.
    void* previous = t_ownerWindow;
    t_ownerWindow = ownerWindow;
    int answer = ShowMessageBox(text, caption, type);
    t_ownerWindow = previous;
    return answer;
}

void* MessageBoxOwnerWindow() {
    return t_ownerWindow;
}

bool IsMessageBoxInteractive() {
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    return g_handler != &HeadlessHandler;
}

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler, void* context,
                                       void** previousContext) {
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    MessageBoxHandler previous = g_handler;
    if (previousContext != nullptr) {
        *previousContext = g_handlerContext;
    }
    g_handler = handler != nullptr ? handler : &HeadlessHandler;
    g_handlerContext = handler != nullptr ? context : nullptr;
    return previous;
}

}  // namespace Platform
