/*
 * Tests waiting on events, mutexes and threads through one handle type, along with thread
 * creation, exit codes, stack sizes and priority. Most cases put an object into a known state,
 * wait with a zero or bounded timeout and compare the result, so a lost wake-up fails the case
 * instead of hanging it. Where another thread takes part, a flag, an event or a join fixes the
 * order before the state is checked. Handles are closed either by a scope guard or by hand at the
 * end of a case.
 */
#include "platform/thread/waitable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/thread/thread.h"
#include "platform/thread/thread_local_slot.h"

namespace {

using namespace Platform;
using Clock = std::chrono::steady_clock;

int64_t MillisecondsSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Closes a handle at the end of a scope.
struct Owned {
    Handle h;
    explicit Owned(Handle x) : h(x) {}
    ~Owned() {
        // Closing null is reported as a failure, so an object that could not be created is
        // skipped.
        if (h != nullptr) {
            CloseHandle(h);
        }
    }
    // Lets an Owned be passed straight to the wait functions or put into a Handle array; ownership
    // stays with the Owned.
    operator Handle() const { return h; }
};

TEST(Waitable, ManualResetEventStaysSignalled) {
    Owned e(CreateEvent(true, false));
    ASSERT_NE(e.h, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), kWaitTimeout);
    EXPECT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), kWaitObject0);
    // The second wait succeeds as well, because a wait does not reset a manual event.
    EXPECT_EQ(WaitForSingleObject(e, 0), kWaitObject0);
    EXPECT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), kWaitTimeout);
    Owned initiallySet(CreateEvent(true, true));
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), kWaitObject0);
}

TEST(Waitable, AutoResetEventLetsOneWaiterThrough) {
    Owned e(CreateEvent(false, true));
    EXPECT_EQ(WaitForSingleObject(e, 0), kWaitObject0);
    EXPECT_EQ(WaitForSingleObject(e, 0), kWaitTimeout);
    // Two waiters, two sets: each set releases exactly one.
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            if (WaitForSingleObject(e, 10000) == kWaitObject0) {
                passed.fetch_add(1);
            }
        });
    }
    SetEvent(e);
    // The first waiter must be through before the next SetEvent. An automatic event holds at most
    // one signal, so two sets in a row could release a single waiter and leave the other to time
    // out.
    while (passed.load() < 1) {
        Sleep(1);
    }
    SetEvent(e);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(passed.load(), 2);
    EXPECT_EQ(WaitForSingleObject(e, 0), kWaitTimeout);
}

TEST(Waitable, TimeoutTakesAboutTheTimeAsked) {
    Owned e(CreateEvent(true, false));
    auto t0 = Clock::now();
    EXPECT_EQ(WaitForSingleObject(e, 60), kWaitTimeout);
    int64_t ms = MillisecondsSince(t0);
    // The elapsed time is cut to whole milliseconds, so a wait of 59.9 ms reads as 59.
    EXPECT_GE(ms, 59);
    EXPECT_LT(ms, 5000);
}

TEST(Waitable, WaitEndsWhenSignalledFromAnotherThread) {
    Owned e(CreateEvent(true, false));
    std::thread t([&] {
        Sleep(20);
        SetEvent(e);
    });
    auto t0 = Clock::now();
    EXPECT_EQ(WaitForSingleObject(e, kInfinite), kWaitObject0);
    EXPECT_LT(MillisecondsSince(t0), 5000);
    t.join();
}

TEST(Waitable, MutexIsRecursiveAndOnlyTheOwnerReleases) {
    Owned m(CreateMutex(false));
    EXPECT_EQ(GetMutexOwner(m), 0u);
    EXPECT_EQ(WaitForSingleObject(m, 0), kWaitObject0);
    EXPECT_EQ(WaitForSingleObject(m, 0), kWaitObject0);
    EXPECT_EQ(GetMutexOwner(m), GetCurrentThreadId());
    uint32_t otherResult = 0, otherError = 0;
    bool otherRelease = true;
    // Both calls need a thread that does not own the mutex. The error is fetched on that same
    // thread, right after the release that failed.
    std::thread([&] {
        otherResult = WaitForSingleObject(m, 20);
        otherRelease = ReleaseMutex(m);
        otherError = GetLastWaitError();
    }).join();
    EXPECT_EQ(otherResult, kWaitTimeout);
    EXPECT_FALSE(otherRelease);
    EXPECT_EQ(otherError, kErrorNotOwner);
    // Two waits succeeded, so the first release only lowers the count and the owner stays; the
    // second frees the mutex, and a third is refused.
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(GetMutexOwner(m), GetCurrentThreadId());
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(GetMutexOwner(m), 0u);
    EXPECT_FALSE(ReleaseMutex(m));
    Owned owned(CreateMutex(true));
    EXPECT_EQ(GetMutexOwner(owned), GetCurrentThreadId());
    EXPECT_TRUE(ReleaseMutex(owned));
}

TEST(Waitable, MutexLeftByAnEndedThreadIsAbandoned) {
    // Ownership must be given up at thread end both for a std::thread and for one made by
    // CreateThread.
    for (bool bPlatformThread : {false, true}) {
        Owned m(CreateMutex(false));
        // Takes the mutex and returns without releasing it, which is what leaves it abandoned.
        auto body = [](void* p) -> uint32_t {
            return WaitForSingleObject(static_cast<Handle>(p), 0) == kWaitObject0 ? 0 : 1;
        };
        if (bPlatformThread) {
            Owned t(CreateThread(body, m.h));
            ASSERT_EQ(WaitForSingleObject(t, 10000), kWaitObject0);
        } else {
            std::thread([&] { body(m.h); }).join();
        }
        // An abandoned mutex is still acquired by the wait that reports it, so it has to be
        // released as usual.
        EXPECT_EQ(WaitForSingleObject(m, 10000), kWaitAbandoned0);
        EXPECT_EQ(GetMutexOwner(m), GetCurrentThreadId());
        EXPECT_TRUE(ReleaseMutex(m));
        // Reported once: the next acquisition is ordinary.
        EXPECT_EQ(WaitForSingleObject(m, 0), kWaitObject0);
        EXPECT_TRUE(ReleaseMutex(m));
    }
}

TEST(Waitable, WaitForAnyGivesTheLowestSignalledIndex) {
    Owned a(CreateEvent(true, false)), b(CreateEvent(true, true)), c(CreateEvent(true, true));
    Handle hs[] = {a, b, c};
    // Both b and c are set, and the lower index, 1, is reported. Once a is set too, the answer
    // becomes 0.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, false, 0), kWaitObject0 + 1);
    SetEvent(a);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, false, 0), kWaitObject0);
}

TEST(Waitable, WaitForAllAcquiresNothingUntilEverythingIsReady) {
    Owned autoEvent(CreateEvent(false, true));
    Owned m(CreateMutex(false));
    std::atomic<bool> held{false}, release{false};
    std::thread owner([&] {
        WaitForSingleObject(m, kInfinite);
        held = true;
        while (!release) {
            Sleep(1);
        }
        ReleaseMutex(m);
    });
    // Without this the first wait for all could run before the owner has the mutex, and would then
    // succeed.
    while (!held) {
        Sleep(1);
    }
    Handle hs[] = {autoEvent, m};
    EXPECT_EQ(WaitForMultipleObjects(2, hs, true, 30), kWaitTimeout);
    // The automatic event was not consumed by the failed wait.
    release = true;
    // The owner may need a moment to see the flag and release, hence the long timeout.
    EXPECT_EQ(WaitForMultipleObjects(2, hs, true, 10000), kWaitObject0);
    owner.join();
    EXPECT_EQ(GetMutexOwner(m), GetCurrentThreadId());
    // This time the wait succeeded, so it took the mutex and used up the automatic event together.
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), kWaitTimeout);
    ReleaseMutex(m);
}

TEST(Waitable, BadArgumentsFail) {
    Owned e(CreateEvent(true, true));
    // The same object twice is refused when waiting for all, but accepted when waiting for any.
    Handle twice[] = {e, e};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, true, 0), kWaitFailed);
    EXPECT_EQ(GetLastWaitError(), kErrorInvalidParameter);
    EXPECT_EQ(WaitForMultipleObjects(2, twice, false, 0), kWaitObject0);
    EXPECT_EQ(WaitForMultipleObjects(0, twice, false, 0), kWaitFailed);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), kWaitFailed);
    EXPECT_EQ(GetLastWaitError(), kErrorInvalidHandle);
    EXPECT_FALSE(SetEvent(nullptr));
    Owned m(CreateMutex(false));
    // A valid handle of the wrong kind is refused too.
    EXPECT_FALSE(SetEvent(m));
    EXPECT_FALSE(CloseHandle(nullptr));
}

TEST(Waitable, DuplicatedHandleKeepsTheObject) {
    Handle e = CreateEvent(true, false);
    Handle d = DuplicateHandle(e);
    // The duplicate has the same value as the original, so the two are told apart only by the
    // number of closes: each needs one, and the event lives on after the first.
    ASSERT_EQ(d, e);
    CloseHandle(e);
    SetEvent(d);
    EXPECT_EQ(WaitForSingleObject(d, 0), kWaitObject0);
    CloseHandle(d);
}

TEST(Thread, RunsAndSignalsItsEndWithTheExitCode) {
    // Shared with the new thread, which blocks on hGo. That holds it alive while the test checks
    // the still-active exit code and the unsignalled handle. It lives on the test's stack, so the
    // thread must end before the case returns.
    struct Arg {
        Handle hGo;
        uint32_t nId = 0;
    } arg{CreateEvent(true, false)};
    uint32_t nId = 0;
    Handle t = CreateThread(
        [](void* p) -> uint32_t {
            auto* a = static_cast<Arg*>(p);
            a->nId = GetCurrentThreadId();
            WaitForSingleObject(a->hGo, kInfinite);
            return 42;
        },
        &arg, &nId);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(nId, 0u);
    EXPECT_EQ(GetThreadIdOf(t), nId);
    uint32_t code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, kStillActive);
    EXPECT_EQ(WaitForSingleObject(t, 0), kWaitTimeout);
    SetEvent(arg.hGo);
    EXPECT_EQ(WaitForSingleObject(t, 10000), kWaitObject0);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    // Read only after the wait on the thread, when its write to arg is finished.
    EXPECT_EQ(arg.nId, nId);
    // An event has no exit code, so asking for one fails.
    EXPECT_FALSE(GetExitCodeThread(arg.hGo, &code));
    CloseHandle(t);
    CloseHandle(arg.hGo);
}

// A thread's stack is at least the size asked for (whole pages), and never
// below the default stack.
TEST(Thread, GetsAtLeastTheStackItAsksFor) {
    const size_t nDefault = DefaultThreadStackSize();
    ASSERT_GT(nDefault, 0u);
    const size_t nPage = 4096;
    // Covers no request, sizes below the default, one byte above it and 32 MiB above it.
    const size_t sizes[] = {0, 1, nDefault / 2, nDefault + 1, nDefault + (32u << 20)};
    for (size_t nAsked : sizes) {
        SCOPED_TRACE(nAsked);
        size_t nGot = 0;
        Handle t = CreateThread(
            [](void* p) -> uint32_t {
                *static_cast<size_t*>(p) = CurrentThreadStackSize();
                return 0;
            },
            &nGot, nullptr, nAsked);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(WaitForSingleObject(t, 10000), kWaitObject0);
        CloseHandle(t);
        // Rounds the request up to whole pages, then applies the default as the floor: 1 becomes
        // 4096 and gives way to a larger default, while 4097 would become 8192.
        const size_t nWant = std::max(nDefault, (nAsked + nPage - 1) / nPage * nPage);
        EXPECT_GE(nGot, nWant);
        // Allows up to 1 MiB more than wanted, so that a much larger stack than requested is
        // noticed.
        EXPECT_LT(nGot, nWant + (1u << 20));
    }
    // A size that cannot be given fails the creation.
    EXPECT_EQ(CreateThread([](void*) -> uint32_t { return 0; }, nullptr, nullptr, ~size_t{0}),
              nullptr);
    EXPECT_GT(CurrentThreadStackSize(), 0u);
}

// Stack left below a frame: shrinks as calls nest, and never exceeds the
// thread's stack.
[[gnu::noinline]] size_t StackLeftBelow(int nDepth) {
    // The volatile array keeps a real frame of over 4 KiB at each level.
    volatile char pad[4096];
    pad[0] = static_cast<char>(nDepth);
    size_t nLeft = nDepth == 0 ? CurrentThreadStackLeft() : StackLeftBelow(nDepth - 1);
    // The comparison is false, so it adds 0; reading pad after the recursive call keeps the frame
    // in use and prevents a tail call.
    return nLeft + static_cast<size_t>(pad[0] != static_cast<char>(nDepth));
}

TEST(Thread, CurrentThreadStackLeft) {
    size_t nHere = CurrentThreadStackLeft();
    // SIZE_MAX would pass the other lower bounds, so it is ruled out first.
    ASSERT_NE(nHere, SIZE_MAX);
    EXPECT_GT(nHere, 0u);
    EXPECT_LE(nHere, CurrentThreadStackSize());
    // Depth 8 nests nine frames, from 8 down to 0, before the reading is taken.
    size_t nDeeper = StackLeftBelow(8);
    EXPECT_LT(nDeeper, nHere);
    // Asks for only 512 bytes of difference, far less than the frames really use.
    EXPECT_GE(nHere - nDeeper, 8u * 64u);
    // On another thread: its own stack.
    size_t nOther = 0;
    Handle t = CreateThread(
        [](void* p) -> uint32_t {
            *static_cast<size_t*>(p) = CurrentThreadStackLeft();
            return 0;
        },
        &nOther);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 10000), kWaitObject0);
    CloseHandle(t);
    // The thread has used little of its default stack when it takes the reading, so more than half
    // must be left.
    EXPECT_GT(nOther, DefaultThreadStackSize() / 2);
    EXPECT_LE(nOther, DefaultThreadStackSize());
}

// The stack's low end, read the short way on the main thread (the test
// programs run their cases there), is the address the thread attributes
// give; so it is on another thread, and each reading inside the stack.
TEST(Thread, StackLowAsTheThreadAttributesGiveIt) {
    const uintptr_t nLow = CurrentThreadStackLow();
    EXPECT_EQ(nLow, CurrentThreadStackLowFromAttributes());
    ASSERT_GT(nLow, 1u);
    // The address of a local stands for the current stack position.
    const auto nHere = reinterpret_cast<uintptr_t>(&nLow);
    EXPECT_LT(nLow, nHere);
    // What is left below this frame, within the frames between.
    const size_t nLeft = CurrentThreadStackLeft();
    // The reading is taken in another frame than nHere, so the two may differ by up to 4096 bytes
    // in either direction.
    EXPECT_LE(nLeft, nHere - nLow + 4096);
    EXPECT_GE(nLeft + 4096, nHere - nLow);
    EXPECT_LE(nHere - nLow, CurrentThreadStackSize());
    uintptr_t lows[2] = {0, 0};
    Handle t = CreateThread(
        [](void* p) -> uint32_t {
            auto* pLows = static_cast<uintptr_t*>(p);
            pLows[0] = CurrentThreadStackLow();
            pLows[1] = CurrentThreadStackLowFromAttributes();
            return 0;
        },
        lows);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 10000), kWaitObject0);
    CloseHandle(t);
    EXPECT_GT(lows[0], 1u);
    EXPECT_EQ(lows[0], lows[1]);
    // Both threads are alive when the readings are taken, so their stacks cannot share a low end.
    EXPECT_NE(lows[0], nLow);
}

TEST(Thread, WaitForAllThreads) {
    std::atomic<int> sum{0};
    Handle threads[8];
    for (auto& h : threads) {
        h = CreateThread(
            [](void* p) -> uint32_t {
                static_cast<std::atomic<int>*>(p)->fetch_add(1);
                return 0;
            },
            &sum);
        ASSERT_NE(h, nullptr);
    }
    // Threads may finish in any order; the wait returns when all eight handles are signalled, so
    // the sum is final when it is read.
    EXPECT_EQ(WaitForMultipleObjects(8, threads, true, 10000), kWaitObject0);
    EXPECT_EQ(sum.load(), 8);
    for (Handle h : threads) {
        CloseHandle(h);
    }
}

TEST(Waitable, MutexSerialisesManyThreads) {
    Owned m(CreateMutex(false));
    // A plain int guarded by the mutex alone; overlapping increments could fall short of 6 * 300 =
    // 1800.
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                // A failed ASSERT here leaves only this thread's lambda, not the test.
                ASSERT_EQ(WaitForSingleObject(m, kInfinite), kWaitObject0);
                ++counter;
                ReleaseMutex(m);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 1800);
}

}  // namespace

// Two threads hand a turn back and forth through two automatic events while
// a third keeps timing out on an event nobody sets: every wake-up reaches
// its waiter, and a wake that lands after a wait has ended never satisfies
// the next wait of that thread.
TEST(Waitable, PingPongAndTimedWaitsDoNotLoseOrLeakWakeUps) {
    constexpr int kRounds = 2000;
    Platform::Handle hPing = Platform::CreateEvent(false, false);
    Platform::Handle hPong = Platform::CreateEvent(false, false);
    Platform::Handle hNever = Platform::CreateEvent(true, false);
    ASSERT_NE(hPing, nullptr);
    ASSERT_NE(hPong, nullptr);
    ASSERT_NE(hNever, nullptr);
    std::atomic<bool> bStop{false};
    std::atomic<int> nBadTimedWaits{0};
    // Its 1 ms waits keep ending while the other two threads signal each other. Since hNever is
    // never set, any result but a timeout is counted as a wake-up that went to the wrong wait.
    std::thread timed([&] {
        while (!bStop.load()) {
            if (Platform::WaitForSingleObject(hNever, 1) != Platform::kWaitTimeout) {
                nBadTimedWaits.fetch_add(1);
            }
        }
    });
    std::thread pong([&] {
        for (int i = 0; i < kRounds; ++i) {
            // The bounded wait lets this thread end if a signal is lost, so the join below cannot
            // hang.
            if (Platform::WaitForSingleObject(hPing, 5000) != Platform::kWaitObject0) {
                return;
            }
            Platform::SetEvent(hPong);
        }
    });
    int nDone = 0;
    for (; nDone < kRounds; ++nDone) {
        Platform::SetEvent(hPing);
        // Each round waits for the answer before setting hPing again, so no signal is merged with
        // an earlier one. Leaving early keeps nDone below kRounds, which fails the check.
        if (Platform::WaitForSingleObject(hPong, 5000) != Platform::kWaitObject0) {
            break;
        }
    }
    pong.join();
    bStop.store(true);
    timed.join();
    EXPECT_EQ(nDone, kRounds);
    EXPECT_EQ(nBadTimedWaits.load(), 0);
    // Every set was matched by one wait, so both events must end up unsignalled.
    EXPECT_EQ(Platform::WaitForSingleObject(hPing, 0), Platform::kWaitTimeout);
    EXPECT_EQ(Platform::WaitForSingleObject(hPong, 0), Platform::kWaitTimeout);
    Platform::CloseHandle(hPing);
    Platform::CloseHandle(hPong);
    Platform::CloseHandle(hNever);
}

TEST(Thread, LowestPriorityIsTheCallingThreadsAlone) {
    // Lowered on a thread of its own: the thread reports success and a
    // thread started afterwards can still lower itself (the lowest priority
    // is not a state of the process).
    for (int i = 0; i < 2; ++i) {
        // 0 means the thread never stored a result, 1 that lowering succeeded and 2 that it
        // failed.
        uint32_t nLowered = 0;
        Platform::Handle t = Platform::CreateThread(
            [](void* p) -> uint32_t {
                *static_cast<uint32_t*>(p) = Platform::SetCurrentThreadLowestPriority() ? 1 : 2;
                return 0;
            },
            &nLowered);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(Platform::WaitForSingleObject(t, 10000), Platform::kWaitObject0);
        Platform::CloseHandle(t);
        EXPECT_EQ(nLowered, 1u);
    }
}
