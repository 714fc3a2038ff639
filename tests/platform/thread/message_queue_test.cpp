/*
 * Exercises per-thread message queues: posting by thread id, filtered peeks, the quit message, the
 * limit on posted messages and the installed handlers. Cases that need a second thread use a
 * helper whose loop stores what it receives until quit arrives; the others post to the test's own
 * thread and read back on it. Since those cases share the calling thread, what one leaves in its
 * queue would be seen by the next, so they drain or end the queue before returning.
 */
#include "platform/thread/message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/core/error_code.h"
#include "platform/thread/thread_local_slot.h"

namespace {

using namespace Platform;

// A thread that makes its queue, reports its id and runs a message loop,
// keeping the messages it got.
class LoopThread {
public:
    // Returns only once the new thread has published its id. The id is stored after
    // EnsureMessageQueue, so whoever holds a built LoopThread can post at once without being
    // refused. The thread starts in the constructor body, when the members declared after m_thread
    // are already initialised.
    LoopThread() {
        m_thread = std::thread([this] {
            EnsureMessageQueue();
            m_id.store(GetCurrentThreadId());
            ThreadMessage message;
            int result;
            // GetMessage gives 0 for quit, so the quit message itself is not stored; it stays in
            // message, and its wParam becomes the quit code.
            while ((result = GetMessage(&message, nullptr, 0, 0)) > 0) {
                m_messages.push_back(message);
            }
            m_quitCode = static_cast<int>(message.wParam);
        });
        while (m_id.load() == 0) {
            std::this_thread::yield();
        }
    }
    // Ends a loop that the test did not join itself. Destroying a joinable std::thread would
    // terminate the program, and joining without posting quit first would wait forever.
    ~LoopThread() {
        if (m_thread.joinable()) {
            PostThreadMessage(m_id, kMessageQuit, 0, 0);
            m_thread.join();
        }
    }
    uint32_t Id() const { return m_id.load(); }
    // Waits for the loop to end, so a quit message must have been posted before.
    void Join() { m_thread.join(); }
    // The vector has no lock of its own: read it, and the quit code, only after Join.
    const std::vector<ThreadMessage>& Messages() const { return m_messages; }
    int QuitCode() const { return m_quitCode; }

private:
    std::thread m_thread;
    std::atomic<uint32_t> m_id{0};
    std::vector<ThreadMessage> m_messages;
    // Stays -1 until the loop has ended.
    int m_quitCode = -1;
};

TEST(PlatformMessageQueue, MessagesArriveInOrderAndQuitEndsTheLoop) {
    LoopThread loop;
    for (uint32_t i = 0; i < 100; ++i) {
        // Number, wParam and lParam all follow from i, so a swapped, lost or truncated message
        // shows up; for i = 5 they are kMessageUser + 5, 5 and -5.
        ASSERT_EQ(PostThreadMessage(loop.Id(), kMessageUser + i, i, -static_cast<intptr_t>(i)),
                  kErrorSuccess);
    }
    ASSERT_EQ(PostThreadMessage(loop.Id(), kMessageQuit, 7, 0), kErrorSuccess);
    loop.Join();
    ASSERT_EQ(loop.Messages().size(), 100u);
    for (uint32_t i = 0; i < 100; ++i) {
        EXPECT_EQ(loop.Messages()[i].message, kMessageUser + i);
        EXPECT_EQ(loop.Messages()[i].wParam, i);
        EXPECT_EQ(loop.Messages()[i].lParam, -static_cast<intptr_t>(i));
        EXPECT_EQ(loop.Messages()[i].window, nullptr);
    }
    EXPECT_EQ(loop.QuitCode(), 7);
}

TEST(PlatformMessageQueue, PostingToAThreadWithoutQueueOrEndedFails) {
    std::atomic<uint32_t> id{0};
    // This thread never makes a queue, and it has also ended by the time of the post.
    std::thread plain([&] { id.store(GetCurrentThreadId()); });
    plain.join();
    EXPECT_EQ(PostThreadMessage(id, kMessageUser, 0, 0), kErrorInvalidThreadId);

    uint32_t loopId;
    {
        LoopThread loop;
        loopId = loop.Id();
        EXPECT_TRUE(HasMessageQueue(loopId));
        // The destructor posts quit behind this message, so the loop still takes it before ending.
        EXPECT_EQ(PostThreadMessage(loopId, kMessageUser, 0, 0), kErrorSuccess);
    }
    EXPECT_FALSE(HasMessageQueue(loopId));
    EXPECT_EQ(PostThreadMessage(loopId, kMessageUser, 0, 0), kErrorInvalidThreadId);
}

TEST(PlatformMessageQueue, EndingTheQueueRefusesFurtherPosts) {
    EnsureMessageQueue();
    const uint32_t self = GetCurrentThreadId();
    ASSERT_EQ(PostThreadMessage(self, kMessageUser, 1, 0), kErrorSuccess);
    EndMessageQueue();
    EXPECT_FALSE(HasMessageQueue(self));
    EXPECT_EQ(PostThreadMessage(self, kMessageUser, 2, 0), kErrorInvalidThreadId);
    // A new queue starts empty.
    ThreadMessage m;
    // Message 1, posted before the end, is gone. The peek also makes the queue again without a
    // call to EnsureMessageQueue, as the next line shows.
    EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, kPeekRemove));
    EXPECT_TRUE(HasMessageQueue(self));
    EndMessageQueue();
}

TEST(PlatformMessageQueue, PeekFiltersAndQuitComesAfterPostedMessages) {
    EnsureMessageQueue();
    const uint32_t self = GetCurrentThreadId();
    int window = 0;
    // The address of a local int serves as the window; the test only compares it.
    ThreadMessage windowMessage{&window, kMessageUser + 1, 0, 0, 0};
    ASSERT_EQ(PostThreadMessage(self, kMessageUser, 1, 0), kErrorSuccess);
    ASSERT_EQ(PostQueueMessage(self, windowMessage), kErrorSuccess);
    ASSERT_EQ(PostThreadMessage(self, kMessageUser + 2, 3, 0), kErrorSuccess);
    PostQuitMessage(4);

    ThreadMessage m;
    // Left in place, this first message is still there for the GetMessage further down.
    EXPECT_TRUE(PeekMessage(&m, nullptr, 0, 0, kPeekNoRemove));
    EXPECT_EQ(m.message, kMessageUser);
    // The window filter passes over the older message, which has no window.
    EXPECT_TRUE(PeekMessage(&m, &window, 0, 0, kPeekRemove));
    EXPECT_EQ(m.window, &window);
    EXPECT_TRUE(
        PeekMessage(&m, kThreadMessagesOnly, kMessageUser + 2, kMessageUser + 2, kPeekRemove));
    EXPECT_EQ(m.wParam, 3u);
    // Only the first message and the quit request remain, and neither matches this window and
    // range.
    EXPECT_FALSE(PeekMessage(&m, &window, kMessageUser, kMessageUser + 9, kPeekRemove));
    EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(m.message, kMessageUser);
    // The last posted message is gone, so the quit request is delivered now, although
    // PostQuitMessage was called long before. It is delivered once: the peek after it finds
    // nothing.
    EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), 0);
    EXPECT_EQ(m.message, kMessageQuit);
    EXPECT_EQ(m.wParam, 4u);
    EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, kPeekRemove));
    EXPECT_FALSE(WaitMessage(1));
}

TEST(PlatformMessageQueue, AFullQueueRefusesMore) {
    EnsureMessageQueue();
    const uint32_t self = GetCurrentThreadId();
    for (uint32_t i = 0; i < kMaxPostedMessages; ++i) {
        ASSERT_EQ(PostThreadMessage(self, kMessageUser, i, 0), kErrorSuccess);
    }
    EXPECT_EQ(PostThreadMessage(self, kMessageUser, 0, 0), kErrorNotEnoughQuota);
    ThreadMessage m;
    // Emptying the queue makes room again and leaves nothing behind for later cases on this
    // thread.
    while (PeekMessage(&m, nullptr, 0, 0, kPeekRemove)) {
    }
    EXPECT_EQ(PostThreadMessage(self, kMessageUser, 0, 0), kErrorSuccess);
    EXPECT_TRUE(PeekMessage(&m, nullptr, 0, 0, kPeekRemove));
}

TEST(PlatformMessageQueue, DispatchGoesToTheInstalledHandlers) {
    // With no handlers installed, translating reports false and dispatching gives 0.
    ThreadMessage m{nullptr, kMessageUser, 5, 0, 0};
    EXPECT_FALSE(TranslateMessage(m));
    EXPECT_EQ(DispatchMessage(m), 0);
    SetMessageHandlers(
        [](const ThreadMessage& message) { return message.message == kMessageUser; },
        [](const ThreadMessage& message) { return static_cast<intptr_t>(message.wParam) * 2; });
    EXPECT_TRUE(TranslateMessage(m));
    EXPECT_EQ(DispatchMessage(m), 10);
    // The handlers would otherwise stay installed after this case.
    SetMessageHandlers(nullptr, nullptr);
}

}  // namespace
