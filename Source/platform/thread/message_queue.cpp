#include "platform/thread/message_queue.h"

#include <time.h>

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
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<ThreadMessage> messages;
    bool quitPending = false;
    int quitCode = 0;
};

std::mutex g_queuesMutex;

std::unordered_map<uint32_t, std::shared_ptr<MessageQueue>>& Queues() {
    static auto* queues = new std::unordered_map<uint32_t, std::shared_ptr<MessageQueue>>;
    return *queues;
}

std::atomic<MessageTranslator> g_translator{nullptr};
std::atomic<MessageDispatcher> g_dispatcher{nullptr};

uint32_t MonotonicMilliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 +
                                 now.tv_nsec / 1'000'000);
}

// The calling thread's queue; unregistered when the thread ends.
class QueueOwner {
public:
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
                if (it != Queues().end() && it->second == m_queue) {
                    Queues().erase(it);
                }
            }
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
        queue = it->second;
    }
    std::lock_guard<std::mutex> lock(queue->mutex);
    if (queue->messages.size() >= kMaxPostedMessages) {
        return kErrorNotEnoughQuota;
    }
    queue->messages.push_back(message);
    queue->messages.back().time = MonotonicMilliseconds();
    queue->posted.notify_all();
    return kErrorSuccess;
}

uint32_t PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return PostQueueMessage(threadId, ThreadMessage{nullptr, message, wParam, lParam, 0});
}

void PostQuitMessage(int exitCode) {
    MessageQueue& queue = OwnQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.quitPending = true;
    queue.quitCode = exitCode;
    queue.posted.notify_all();
}

bool PeekMessage(ThreadMessage* message, void* window, uint32_t first, uint32_t last,
                 uint32_t flags) {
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
    queue.posted.wait(lock, [&] { return Take(queue, message, window, first, last, true); });
    return message->message == kMessageQuit ? 0 : 1;
}

bool WaitMessage(uint32_t timeoutMilliseconds) {
    MessageQueue& queue = OwnQueue();
    std::unique_lock<std::mutex> lock(queue.mutex);
    auto ready = [&] { return !queue.messages.empty() || queue.quitPending; };
    if (timeoutMilliseconds == 0xFFFFFFFFu) {
        queue.posted.wait(lock, ready);
        return true;
    }
    return queue.posted.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), ready);
}

void SetMessageHandlers(MessageTranslator translator, MessageDispatcher dispatcher) {
    g_translator.store(translator);
    g_dispatcher.store(dispatcher);
}

bool TranslateMessage(const ThreadMessage& message) {
    MessageTranslator translator = g_translator.load();
    return translator != nullptr && translator(message);
}

intptr_t DispatchMessage(const ThreadMessage& message) {
    MessageDispatcher dispatcher = g_dispatcher.load();
    return dispatcher != nullptr ? dispatcher(message) : 0;
}

}  // namespace Platform
