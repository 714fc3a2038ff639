/*
 * Exercises the handle-holding synchronisation objects, the critical section, the thread class and
 * the processor count. A thread begun with a function ends with that function's result as its exit
 * code, while one begun with a null function runs a message loop until the quit message arrives.
 * The thread tests share one order: Begin, post messages to the thread's id where a loop runs,
 * wait on the handle, then look at what the thread left behind. That wait matters, because results
 * are mostly passed through plain members and locals that have no lock of their own.
 */
#include "common/base/vsl_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/error_code.h"
#include "platform/thread/thread.h"
#include "platform/thread/thread_local_slot.h"
#include "support/temp_directory.h"

namespace {

// Must be called before Close, as it needs the open handle. Both checks are non-fatal, so a caller
// gets a value even after the 10 second wait runs out; 0xDEAD then stands out from small codes
// such as 0, 3 or 5.
uint32_t WaitForExit(VSLThread& thread) {
    EXPECT_EQ(Platform::WaitForSingleObject(thread.m_hObject, 10000), Platform::kWaitObject0);
    uint32_t nExitCode = 0xDEAD;
    EXPECT_TRUE(Platform::GetExitCodeThread(thread.m_hObject, &nExitCode));
    return nExitCode;
}

// A message-loop thread that records what it dispatches and on which thread
// its hooks ran.
class RecordingThread : public VSLThread {
public:
    // Runs on the new thread, so m_messages may be read by the test only once the thread has
    // ended. The quit message is not recorded: 50 posts followed by a quit leave 50 entries.
    // Forwarding to the base class keeps the normal dispatch in place.
    intptr_t DispatchThreadMessage(const Platform::ThreadMessage& message) override {
        m_messages.push_back(message.message);
        return VSLThread::DispatchThreadMessage(message);
    }
    // Each hook stores the id of whichever thread calls it. Comparing that with GetThreadId shows
    // that the hooks run on the new thread and not in the caller of Begin; a value still 0 means
    // the hook did not run.
    void OnBegin() override { m_nBeginThread = Platform::GetCurrentThreadId(); }
    void OnEnd() override { m_nEndThread = Platform::GetCurrentThreadId(); }

    std::vector<uint32_t> m_messages;
    uint32_t m_nBeginThread = 0;
    uint32_t m_nEndThread = 0;
};

TEST(VSLSyncObjects, ClassesAndHandles) {
    VSLSyncObject sync;
    VSLEventObject event;
    VSLCriticalSection section;
    VSLThread thread;
    EXPECT_STREQ(sync.GetClassName(), "VSLSyncObject");
    EXPECT_STREQ(event.GetClassName(), "VSLEventObject");
    EXPECT_STREQ(section.GetClassName(), "VSLCriticalSection");
    EXPECT_STREQ(thread.GetClassName(), "VSLThread");
    EXPECT_TRUE(event.IsKindOf(&VSLSyncObject::m_RuntimeClass));
    EXPECT_TRUE(thread.IsKindOf(&VSLSyncObject::m_RuntimeClass));
    EXPECT_FALSE(section.IsKindOf(&VSLSyncObject::m_RuntimeClass));
    EXPECT_EQ(sync.m_hObject, nullptr);
    EXPECT_EQ(event.m_hObject, nullptr);
    EXPECT_EQ(thread.m_hObject, nullptr);

    // The owner fills the handle and uses it directly.
    event.m_hObject = Platform::CreateEvent(true, false);
    ASSERT_NE(event.m_hObject, nullptr);
    // A timeout of 0 polls without blocking, so this shows that the event starts unsignalled.
    EXPECT_EQ(Platform::WaitForSingleObject(event.m_hObject, 0), Platform::kWaitTimeout);
    Platform::SetEvent(event.m_hObject);
    // The event is created with manual reset, so this successful wait does not use up the signal.
    // The poll through the duplicate at the end relies on that.
    EXPECT_EQ(Platform::WaitForSingleObject(event.m_hObject, 0), Platform::kWaitObject0);
    // Close releases the handle: a duplicate keeps the event alive to show it.
    Platform::Handle hOther = Platform::DuplicateHandle(event.m_hObject);
    event.Close();
    EXPECT_EQ(event.m_hObject, nullptr);
    event.Close();  // nothing left to close
    EXPECT_EQ(Platform::WaitForSingleObject(hOther, 0), Platform::kWaitObject0);
    // The duplicate is a handle of its own that event.Close() does not touch, so it has to be
    // closed separately.
    Platform::CloseHandle(hOther);
}

TEST(VSLSyncObjects, TheCriticalSectionIsReentrant) {
    VSLCriticalSection section;
    section.Enter();
    EXPECT_TRUE(section.TryEnter());
    // Enter and the successful TryEnter each add one level, 1 + 1 = 2, and each needs its own
    // Leave before another thread can get in.
    EXPECT_EQ(section.RecursionCount(), 2);
    // Starts as true so that the false expected below can only come from the other thread's failed
    // TryEnter.
    std::atomic<bool> entered{true};
    std::thread other([&] { entered = section.TryEnter(); });
    other.join();
    EXPECT_FALSE(entered);
    section.Leave();
    section.Leave();
    // The probe has to come from another thread, since the owner could enter again whether or not
    // the section was free. It leaves on success so that the section is not destroyed while held.
    std::thread again([&] {
        entered = section.TryEnter();
        if (entered) {
            section.Leave();
        }
    });
    again.join();
    EXPECT_TRUE(entered);
}

TEST(VSLThread, AThreadFunctionsResultIsTheExitCode) {
    VSLThread thread;
    ASSERT_EQ(
        thread.Begin(
            0, 0, [](VSLThread*, uintptr_t nArgument) { return static_cast<uint32_t>(nArgument); },
            5),
        0);
    EXPECT_NE(thread.m_hObject, nullptr);
    EXPECT_NE(thread.GetThreadId(), 0u);
    EXPECT_EQ(WaitForExit(thread), 5u);
    // Close comes after the wait and clears the handle, the start event and the thread function
    // together, which returns the object to its state before Begin.
    thread.Close();
    EXPECT_EQ(thread.m_hObject, nullptr);
    EXPECT_EQ(thread.m_evStart.m_hObject, nullptr);
    EXPECT_EQ(thread.m_pfnThread, nullptr);
}

// The thread gets at least the stack it asks for; smaller sizes (and 0)
// give the default stack, as a thread's stack is never below it.
TEST(VSLThread, BeginGivesTheThreadTheStackSizeAskedFor) {
    const size_t nDefault = Platform::DefaultThreadStackSize();
    ASSERT_GT(nDefault, 0u);
    // The extra 123 bytes make the request no multiple of a page, so a size rounded down would
    // fail. With a default of 8 MiB the request is 33554555 bytes; rounded up to 4 KiB pages that
    // is 33558528, or 32772 KiB, which passes the lower bound.
    const uint32_t nLarge = static_cast<uint32_t>(nDefault + (24u << 20) + 123);
    // Bounds in bytes: nAtLeast is inclusive and nBelow exclusive. The 1 MiB between them leaves
    // room for rounding but catches a stack much larger than asked for.
    struct Case {
        uint32_t nAsked;
        size_t nAtLeast;
        size_t nBelow;
    };
    const Case cases[] = {
        {0, nDefault, nDefault + (1u << 20)},
        {4096, nDefault, nDefault + (1u << 20)},
        {nLarge, nLarge, size_t{nLarge} + (1u << 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nAsked);
        VSLThread thread;
        ASSERT_EQ(thread.Begin(
                      c.nAsked, 0,
                      [](VSLThread*, uintptr_t) {
                          // The exit code has 32 bits, so the size travels in KiB. The shift drops
                          // any remainder, which can only lower the value compared with nAtLeast.
                          return static_cast<uint32_t>(Platform::CurrentThreadStackSize() >> 10);
                      },
                      0),
                  0);
        // Held as size_t so that shifting back to bytes is not cut to 32 bits.
        const size_t nKiB = WaitForExit(thread);
        EXPECT_GE(nKiB << 10, c.nAtLeast);
        EXPECT_LT(nKiB << 10, c.nBelow);
        thread.Close();
    }
}

TEST(VSLThread, BeginTwiceWithoutCloseFailsAndLeavesTheFirstAlone) {
    RecordingThread thread;
    // The null function selects the message loop, which keeps this thread running until the quit
    // below. The second Begin therefore meets a live thread.
    ASSERT_EQ(thread.Begin(0, 0, nullptr, 0), 0);
    const Platform::Handle hFirst = thread.m_hObject;
    const uint32_t nFirstId = thread.GetThreadId();
    // Had this function run, the exit code would be 9; the 0 expected later also shows that the
    // refused call started nothing in the first thread's place.
    EXPECT_EQ(thread.Begin(
                  0, 0, [](VSLThread*, uintptr_t) { return 9u; }, 0),
              1);
    EXPECT_EQ(thread.m_hObject, hFirst);
    EXPECT_EQ(thread.GetThreadId(), nFirstId);
    // Still null, so the refused Begin did not store its function over the first one's.
    EXPECT_EQ(thread.m_pfnThread, nullptr);
    // The first thread still runs its loop.
    EXPECT_EQ(Platform::PostThreadMessage(nFirstId, Platform::kMessageUser, 0, 0),
              Platform::kErrorSuccess);
    EXPECT_EQ(Platform::PostThreadMessage(nFirstId, Platform::kMessageQuit, 0, 0),
              Platform::kErrorSuccess);
    EXPECT_EQ(WaitForExit(thread), 0u);
    EXPECT_EQ(thread.m_messages, std::vector<uint32_t>{Platform::kMessageUser});
    thread.Close();
    // Closed, it can be begun again.
    ASSERT_EQ(thread.Begin(
                  0, 0, [](VSLThread*, uintptr_t) { return 3u; }, 0),
              0);
    EXPECT_EQ(WaitForExit(thread), 3u);
}

TEST(VSLThread, TheMessageLoopDispatchesInOrderAndEndsWithQuit) {
    RecordingThread thread;
    ASSERT_EQ(thread.Begin(0, 0, nullptr, 0), 0);
    const uint32_t nId = thread.GetThreadId();
    // Posting works at once: the queue exists when Begin returns.
    for (uint32_t i = 0; i < 50; ++i) {
        // Every message gets its own number, so a lost, repeated or swapped one shows up when the
        // list is compared by index.
        ASSERT_EQ(Platform::PostThreadMessage(nId, Platform::kMessageUser + i, i, 0),
                  Platform::kErrorSuccess);
    }
    ASSERT_EQ(Platform::PostThreadMessage(nId, Platform::kMessageQuit, 0, 0),
              Platform::kErrorSuccess);
    EXPECT_EQ(WaitForExit(thread), 0u);
    ASSERT_EQ(thread.m_messages.size(), 50u);
    for (uint32_t i = 0; i < 50; ++i) {
        EXPECT_EQ(thread.m_messages[i], Platform::kMessageUser + i);
    }
    EXPECT_EQ(thread.m_nBeginThread, nId);
    EXPECT_EQ(thread.m_nEndThread, nId);
    // The thread has ended: posting to it fails.
    EXPECT_EQ(Platform::PostThreadMessage(nId, Platform::kMessageUser, 0, 0),
              Platform::kErrorInvalidThreadId);
}

TEST(VSLThread, QuitRightAfterBeginEndsWithCodeZero) {
    // The quit may be posted before or after the loop first looks at its queue, and the timing
    // varies, so the start is repeated.
    for (int i = 0; i < 20; ++i) {
        VSLThread thread;
        ASSERT_EQ(thread.Begin(0, 0, nullptr, 0), 0);
        ASSERT_EQ(Platform::PostThreadMessage(thread.GetThreadId(), Platform::kMessageQuit, 0, 0),
                  Platform::kErrorSuccess);
        EXPECT_EQ(WaitForExit(thread), 0u);
    }
}

TEST(VSLThread, DispatchGoesToTheWindowLayer) {
    // The handler lambda captures nothing and can reach the sum only through a static. It is
    // atomic because the dispatching thread adds to it.
    static std::atomic<int> s_nDispatched{0};
    Platform::SetMessageHandlers(nullptr, [](const Platform::ThreadMessage& message) {
        // Adding wParam and not just counting gives 4 + 3 = 7, which tells a repeated message from
        // a missing one.
        s_nDispatched += static_cast<int>(message.wParam);
        return intptr_t{0};
    });
    VSLThread thread;
    ASSERT_EQ(thread.Begin(0, 0, nullptr, 0), 0);
    Platform::PostThreadMessage(thread.GetThreadId(), Platform::kMessageUser, 4, 0);
    Platform::PostThreadMessage(thread.GetThreadId(), Platform::kMessageUser, 3, 0);
    Platform::PostThreadMessage(thread.GetThreadId(), Platform::kMessageQuit, 0, 0);
    WaitForExit(thread);
    // Reset only after the wait, so the handler stays in place while messages may still be
    // waiting.
    Platform::SetMessageHandlers(nullptr, nullptr);
    EXPECT_EQ(s_nDispatched.load(), 7);
}

TEST(VSLThread, ASuspendedStartIsRefused) {
    VSLThread thread;
    EXPECT_EQ(thread.Begin(
                  0, VSL_THREAD_CREATE_SUSPENDED, [](VSLThread*, uintptr_t) { return 0u; }, 0),
              1);
    // A null handle shows that the refusal leaves no thread behind to wait for or close.
    EXPECT_EQ(thread.m_hObject, nullptr);
}

TEST(VSLThread, TheThreadFunctionGetsTheObjectAndItsQueue) {
    // Lives on the test's stack and reaches the thread as an integer argument, so the thread must
    // have ended before this scope does.
    struct Seen {
        VSLThread* pThread = nullptr;
        bool bHadQueue = false;
    } seen;
    VSLThread thread;
    ASSERT_EQ(thread.Begin(
                  0, 0,
                  [](VSLThread* pThread, uintptr_t nArgument) {
                      auto* pSeen = reinterpret_cast<Seen*>(nArgument);
                      pSeen->pThread = pThread;
                      // The queue is there even though this thread runs a function and no message
                      // loop.
                      pSeen->bHadQueue = Platform::HasMessageQueue(Platform::GetCurrentThreadId());
                      return 0u;
                  },
                  reinterpret_cast<uintptr_t>(&seen)),
              0);
    WaitForExit(thread);
    EXPECT_EQ(seen.pThread, &thread);
    EXPECT_TRUE(seen.bHadQueue);
}

TEST(VslGetProcessorCount, CountsTheProcessorsTheProcessMayUse) {
    const uint32_t nCount = vslGetProcessorCount();
    EXPECT_GE(nCount, 1u);
    EXPECT_LE(nCount, std::thread::hardware_concurrency());

    // In a process restricted to some processors.
    qgx_test::TempDirectory dir;
    const std::string out = dir / "count.txt";
    // Runs the helper under taskset and reads the count it writes to the file. It gives -1 when
    // the command fails, and also when the file is missing or empty, since the extraction then
    // leaves n untouched.
    auto countWith = [&](const char* cpus) {
        const std::string command = std::string("taskset -c ") + cpus + " \"" +
                                    QGX_PROCESSOR_COUNT_HELPER + "\" \"" + out + "\"";
        if (std::system(command.c_str()) != 0) {
            return -1;
        }
        int n = -1;
        std::ifstream(out) >> n;
        return n;
    };
    if (countWith("0") == -1) {
        GTEST_SKIP() << "taskset cannot restrict this process";
    }
    EXPECT_EQ(countWith("0"), 1);
    // With processors numbered from 0, number 2 needs at least three of them. The list "0,2" names
    // two processors and is not a range, hence the count of 2.
    if (nCount >= 3) {
        EXPECT_EQ(countWith("0,2"), 2);
    }
}

}  // namespace
