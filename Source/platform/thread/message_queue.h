// Thread message queues: every thread may own one queue, made by its first
// call to a message function. Messages are posted to a queue by thread id
// and taken out by the owning thread, in the order they were posted. A
// queue ends with its thread; posting to it then fails.
//
// Windows, when they come, post their messages to the queue of the thread
// that owns them (the window field) and install the handlers that translate
// and dispatch them.
#pragma once

#include <cstdint>

namespace Platform {

struct ThreadMessage {
    void* window = nullptr;  // null for a message to the thread itself
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    uint32_t time = 0;  // milliseconds of a monotonic clock when posted
};

enum : uint32_t {
    kMessageNull = 0x0000,
    kMessageQuit = 0x0012,
    kMessageUser = 0x0400,
};

// Window filter that selects only the messages posted to the thread itself.
inline void* const kThreadMessagesOnly = reinterpret_cast<void*>(static_cast<intptr_t>(-1));

// Most messages a queue holds; posting beyond fails with kErrorNotEnoughQuota.
constexpr uint32_t kMaxPostedMessages = 10000;

enum : uint32_t {
    kPeekNoRemove = 0,
    kPeekRemove = 1,
};

// Makes the calling thread's queue if it has none.
void EnsureMessageQueue();
// Ends the calling thread's queue now, dropping what it holds; posting to
// the thread fails from then on (until it makes a queue again). A thread
// calls it when it is done with messages, before its end is signalled;
// otherwise the queue ends when the thread's own storage is released.
void EndMessageQueue();
// True while the thread has a queue.
bool HasMessageQueue(uint32_t threadId);

// Posts to the queue of a thread: kErrorInvalidThreadId when the thread has
// no queue (it never made one, or it ended).
uint32_t PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam);
uint32_t PostQueueMessage(uint32_t threadId, const ThreadMessage& message);
// Asks the calling thread's message loop to end: a quit message with the
// exit code as wParam comes out once no posted message is left.
void PostQuitMessage(int exitCode);

// Looks at the calling thread's queue without waiting. The filter takes
// messages of one window (null: any; kThreadMessagesOnly: the thread's own)
// whose number lies in [first, last] (both 0: any number). The quit request
// of PostQuitMessage passes every filter but a window's.
bool PeekMessage(ThreadMessage* message, void* window, uint32_t first, uint32_t last,
                 uint32_t flags);
// Waits for a message that passes the filter and removes it: 1 for a
// message, 0 for the quit message, -1 for a bad argument.
int GetMessage(ThreadMessage* message, void* window, uint32_t first, uint32_t last);
// Waits until the calling thread's queue holds a message or the time (in
// milliseconds; 0xFFFFFFFF waits for ever) has passed; true for a message.
bool WaitMessage(uint32_t timeoutMilliseconds);

// A descriptor of the calling thread's queue (made if needed) that polls
// readable once a message is posted to it or WakeMessageQueue is called for
// it, until the owner drains it. A thread that waits for its queue together
// with other descriptors (a display connection, timers) polls it, drains it,
// and then looks at everything it waits for.
int MessageQueueWakeDescriptor();
void DrainMessageQueueWakeDescriptor();
// Makes a thread's wake descriptor readable (and wakes its GetMessage and
// WaitMessage) without posting; false when the thread has no queue.
bool WakeMessageQueue(uint32_t threadId);
// True when the calling thread's queue holds a message or a quit request.
bool HasQueuedMessages();

// Called (on the ending thread) for each message still queued when a queue
// ends; the window layer fails the calls that those messages carried, so
// that nobody waits for a message that will never be taken. Null: none.
using DroppedMessageHandler = void (*)(const ThreadMessage& message);
void SetDroppedMessageHandler(DroppedMessageHandler handler);

using MessageTranslator = bool (*)(const ThreadMessage& message);
using MessageDispatcher = intptr_t (*)(const ThreadMessage& message);
// Installs the handlers that the window layer provides (null: none).
void SetMessageHandlers(MessageTranslator translator, MessageDispatcher dispatcher);
// Without handlers, translation does nothing (false) and dispatching
// returns 0.
bool TranslateMessage(const ThreadMessage& message);
intptr_t DispatchMessage(const ThreadMessage& message);

}  // namespace Platform
