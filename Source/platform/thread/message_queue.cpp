/*
 * Gives each thread a queue of posted messages that other threads reach by thread id. The owner's
 * queue is created on its first use and entered in a shared table; a poster looks it up there,
 * appends under the queue's own mutex, then signals both a condition variable and an event
 * descriptor. The owner takes messages through one filtered search, whether it polls or blocks.
 * The table's mutex and a queue's mutex are not held together: lookups copy the shared pointer and
 * release the table first. Translation and dispatch go to replaceable process-wide handlers.
 */
#include "platform/thread/message_queue.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/core/error_code.h"
#include "platform/thread/thread_local_slot.h"

namespace Platform {

namespace {

struct MessageQueue {
    // Nonblocking, so that the loop that drains the descriptor ends once the counter is zero
    // instead of hanging. If eventfd fails, wakeFd is -1 and the queue still works through the
    // condition variable.
    MessageQueue() : wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~MessageQueue() {
        if (wakeFd >= 0) {
            close(wakeFd);
        }
    }
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // Readable while something was posted or a wake-up was asked for since
    // the owner last drained it; so one poll covers the queue and the
    // owner's other descriptors.
    // A descriptor that is already readable needs no second write: posts
    // in a burst cost one system call until the owner drains it.
    void Wake() {
        if (wakeFd >= 0 && !wakePending.exchange(true)) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
        }
    }

    // Guards messages, quitPending and quitCode; posted is waited on with it.
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<ThreadMessage> messages;
    bool quitPending = false;
    int quitCode = 0;
    int wakeFd = -1;
    std::atomic<bool> wakePending{false};
};

std::mutex g_queuesMutex;

// Hold g_queuesMutex while using the table. It is allocated once and never destroyed, so a thread
// that ends during process exit can still remove its entry.
std::unordered_map<uint32_t, std::shared_ptr<MessageQueue>>& Queues() {
    static auto* queues = new std::unordered_map<uint32_t, std::shared_ptr<MessageQueue>>;
    return *queues;
}

std::atomic<MessageTranslator> g_translator{nullptr};
std::atomic<DroppedMessageHandler> g_droppedHandler{nullptr};
std::atomic<MessageDispatcher> g_dispatcher{nullptr};

// Wraps to 0 after 2^32 ms, about 49.7 days, so compare two times by unsigned subtraction. For
// example, 5 s and 250,000,000 ns give 5250.
uint32_t MonotonicMilliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 +
                                 now.tv_nsec / 1'000'000);
}

// The calling thread's queue; unregistered when the thread ends.
class QueueOwner {
public:
    // Only the first call, or the first after End, takes the table's mutex. The id is kept so that
    // End looks up the same entry that was registered here.
    MessageQueue& Get() {
        if (!m_queue) {
            m_queue = std::make_shared<MessageQueue>();
            m_threadId = GetCurrentThreadId();
            std::lock_guard<std::mutex> lock(g_queuesMutex);
            Queues()[m_threadId] = m_queue;
        }
        return *m_queue;
    }
    void End() {
        if (m_queue) {
            {
                std::lock_guard<std::mutex> lock(g_queuesMutex);
                auto it = Queues().find(m_threadId);
                // The entry is erased only if it still holds this queue, so a different queue
                // registered under the same id stays.
                if (it != Queues().end() && it->second == m_queue) {
                    Queues().erase(it);
                }
            }
            // Nobody can post any more: hand what is left to the handler, so
            // that a poster waiting for one of these messages learns that it
            // will never be taken.
            std::deque<ThreadMessage> left;
            {
                std::lock_guard<std::mutex> lock(m_queue->mutex);
                // Swapped out so that the handler runs without the queue's mutex held and may
                // itself call posting functions.
                left.swap(m_queue->messages);
            }
            DroppedMessageHandler handler = g_droppedHandler.load();
            if (handler != nullptr) {
                for (const ThreadMessage& message : left) {
                    handler(message);
                }
            }
            // Makes a second End do nothing. A pending quit request goes with the queue and is not
            // passed to the handler.
            m_queue.reset();
        }
    }
    ~QueueOwner() { End(); }

private:
    std::shared_ptr<MessageQueue> m_queue;
    uint32_t m_threadId = 0;
};

QueueOwner& Owner() {
    thread_local QueueOwner owner;
    return owner;
}

MessageQueue& OwnQueue() {
    return Owner().Get();
}

// A null window accepts messages of every window, while kThreadMessagesOnly accepts just those
// without one. The range is inclusive, and 0 to 0 means no limit: with 5 to 9, message 9 passes
// and 10 does not.
bool Passes(const ThreadMessage& message, void* window, uint32_t first, uint32_t last) {
    if (window == kThreadMessagesOnly) {
        if (message.window != nullptr) {
            return false;
        }
    } else if (window != nullptr && message.window != window) {
        return false;
    }
    return (first == 0 && last == 0) || (message.message >= first && message.message <= last);
}

// Takes (or copies) the first message that passes the filter. Called with
// the queue's mutex held.
bool Take(MessageQueue& queue, ThreadMessage* message, void* window, uint32_t first, uint32_t last,
          bool remove) {
    // Searches in posting order, so a narrow filter can take a message from behind older ones,
    // which keep their places.
    for (auto it = queue.messages.begin(); it != queue.messages.end(); ++it) {
        if (Passes(*it, window, first, last)) {
            *message = *it;
            if (remove) {
                queue.messages.erase(it);
            }
            return true;
        }
    }
    // The quit request passes any number range, but belongs to no window.
    if (queue.quitPending && (window == nullptr || window == kThreadMessagesOnly)) {
        *message = ThreadMessage{nullptr, kMessageQuit, static_cast<uintptr_t>(queue.quitCode), 0,
                                 MonotonicMilliseconds()};
        // A peek that does not remove leaves the request pending, so the next call reports it
        // again.
        if (remove) {
            queue.quitPending = false;
        }
        return true;
    }
    return false;
}

}  // namespace

void EnsureMessageQueue() {
    OwnQueue();
}

void EndMessageQueue() {
    Owner().End();
}

bool HasMessageQueue(uint32_t threadId) {
    std::lock_guard<std::mutex> lock(g_queuesMutex);
    return Queues().count(threadId) != 0;
}

uint32_t PostQueueMessage(uint32_t threadId, const ThreadMessage& message) {
    std::shared_ptr<MessageQueue> queue;
    {
        std::lock_guard<std::mutex> lock(g_queuesMutex);
        auto it = Queues().find(threadId);
        if (it == Queues().end()) {
            return kErrorInvalidThreadId;
        }
        // This copy keeps the queue alive if its owner ends before the post is done.
        queue = it->second;
    }
    std::lock_guard<std::mutex> lock(queue->mutex);
    if (queue->messages.size() >= kMaxPostedMessages) {
        return kErrorNotEnoughQuota;
    }
    queue->messages.push_back(message);
    // Replaces whatever time the caller filled in.
    queue->messages.back().time = MonotonicMilliseconds();
    queue->posted.notify_all();
    queue->Wake();
    return kErrorSuccess;
}

uint32_t PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // The null window lets the message pass a kThreadMessagesOnly filter; the zero time is set on
    // posting.
    return PostQueueMessage(threadId, ThreadMessage{nullptr, message, wParam, lParam, 0});
}

// Sets a flag rather than queuing a message, so it cannot fail on a full queue, and matching
// posted messages are delivered first. Calling again before the quit is taken just replaces the
// exit code.
void PostQuitMessage(int exitCode) {
    MessageQueue& queue = OwnQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.quitPending = true;
    queue.quitCode = exitCode;
    queue.posted.notify_all();
    queue.Wake();
}

bool PeekMessage(ThreadMessage* message, void* window, uint32_t first, uint32_t last,
                 uint32_t flags) {
    // Fetched before the null check, so even a call with a null message creates the thread's
    // queue.
    MessageQueue& queue = OwnQueue();
    if (message == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(queue.mutex);
    return Take(queue, message, window, first, last, (flags & kPeekRemove) != 0);
}

int GetMessage(ThreadMessage* message, void* window, uint32_t first, uint32_t last) {
    MessageQueue& queue = OwnQueue();
    if (message == nullptr) {
        return -1;
    }
    std::unique_lock<std::mutex> lock(queue.mutex);
    // The condition itself removes the message, under the mutex, so the wait ends exactly when one
    // has been taken. Messages that fail the filter stay queued and the thread sleeps on.
    queue.posted.wait(lock, [&] { return Take(queue, message, window, first, last, true); });
    return message->message == kMessageQuit ? 0 : 1;
}

bool WaitMessage(uint32_t timeoutMilliseconds) {
    MessageQueue& queue = OwnQueue();
    std::unique_lock<std::mutex> lock(queue.mutex);
    auto ready = [&] { return !queue.messages.empty() || queue.quitPending; };
    // The largest value means no time limit; 0 just tests the current state.
    if (timeoutMilliseconds == 0xFFFFFFFFu) {
        queue.posted.wait(lock, ready);
        return true;
    }
    return queue.posted.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), ready);
}

// The queue keeps ownership and closes the descriptor when destroyed, so callers must not close
// it. It is -1 when none could be created.
int MessageQueueWakeDescriptor() {
    return OwnQueue().wakeFd;
}

void DrainMessageQueueWakeDescriptor() {
    MessageQueue& queue = OwnQueue();
    queue.wakePending.store(false);
    uint64_t count = 0;
    while (queue.wakeFd >= 0 && read(queue.wakeFd, &count, sizeof count) > 0) {
    }
}

// Queues nothing, so HasQueuedMessages gives the same answer afterwards. Returns false if the
// thread has no queue.
bool WakeMessageQueue(uint32_t threadId) {
    std::shared_ptr<MessageQueue> queue;
    {
        std::lock_guard<std::mutex> lock(g_queuesMutex);
        auto it = Queues().find(threadId);
        if (it == Queues().end()) {
            return false;
        }
        queue = it->second;
    }
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->posted.notify_all();
    queue->Wake();
    return true;
}

bool HasQueuedMessages() {
    MessageQueue& queue = OwnQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    return !queue.messages.empty() || queue.quitPending;
}

void SetDroppedMessageHandler(DroppedMessageHandler handler) {
    g_droppedHandler.store(handler);
}

// A null pointer switches its half off: TranslateMessage then returns false, and DispatchMessage
// returns 0.
void SetMessageHandlers(MessageTranslator translator, MessageDispatcher dispatcher) {
    g_translator.store(translator);
    g_dispatcher.store(dispatcher);
}

bool TranslateMessage(const ThreadMessage& message) {
    // Loaded once, so the pointer tested is the one called even if another thread replaces it
    // meanwhile.
    MessageTranslator translator = g_translator.load();
    return translator != nullptr && translator(message);
}

intptr_t DispatchMessage(const ThreadMessage& message) {
    MessageDispatcher dispatcher = g_dispatcher.load();
    return dispatcher != nullptr ? dispatcher(message) : 0;
}

}  // namespace Platform
