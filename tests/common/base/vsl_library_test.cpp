#include "common/base/vsl_library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <barrier>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/vsl_heap_internal.h"
#include "common/base/vsl_result.h"
#include "common/kernels/vsl_math_routines.h"
#include "common/kernels/vsl_processor.h"
#include "common/kernels/vsl_transform.h"
#include "common/system/s_allocator_hooks.h"
#include "common/system/s_heap_memory.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_thread.h"
#include "platform/core/address_sanitizer.h"
#include "platform/core/debug_output.h"

namespace {

// Closing the library destroys the global heap, which every other test of
// this program shares; so each test runs in a fresh process of its own.
void RunIsolatedLibrary(void (*body)()) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::_Exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

struct LibraryDebugCapture {
    LibraryDebugCapture() {
        previous = Platform::SetDebugOutputSink(&Sink, this, &previousContext);
    }
    ~LibraryDebugCapture() { Platform::SetDebugOutputSink(previous, previousContext); }
    static void Sink(void* context, const char* text) {
        static_cast<LibraryDebugCapture*>(context)->text += text;
    }
    std::string text;
    Platform::DebugOutputSink previous;
    void* previousContext = nullptr;
};

bool GlobalHeapExists() {
    return !VSLHeapInternal::Segments(nullptr).empty();
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace

TEST(QgxLibrary, VersionAndTasksBeforeSetUp) {
    RunIsolatedLibrary([] {
        EXPECT_EQ(qgxGetLibraryVersion(), 200864u);
        EXPECT_EQ(qgxInitializeTask(), -1);
        EXPECT_EQ(qgxCloseTask(), -1);
        EXPECT_EQ(qgxInitializeLibrary(), 0);  // the timer request's answer
        EXPECT_EQ(qgxGetLibraryVersion(), 0x310A0u);
        qgxCloseLibrary();
        EXPECT_EQ(qgxGetLibraryVersion(), 0x310A0u);
        EXPECT_EQ(qgxInitializeTask(), -1);
    });
}

TEST(QgxLibrary, SetUpInstallsTheDefaultFileOpener) {
    RunIsolatedLibrary([] {
        SSystem::SetDefaultFileOpen(nullptr);
        qgxInitializeLibrary();
        EXPECT_EQ(SSystem::GetDefaultFileOpen(), &SSystem::vslOpenFile);
        qgxCloseLibrary();
        // An opener the program installed first is kept.
        SSystem::PFN_SFILE_DEFAULT_OPEN own = [](const char16_t*, uint32_t) {
            return static_cast<SSystem::SFileInterface*>(nullptr);
        };
        SSystem::SetDefaultFileOpen(own);
        qgxInitializeLibrary();
        EXPECT_EQ(SSystem::GetDefaultFileOpen(), own);
        qgxCloseLibrary();
    });
}

// The default URL table outlives a close of the library (whose heaps are
// freed) and comes back empty: nothing in it points into freed memory.
TEST(QgxLibrary, CloseEmptiesTheDefaultURLTable) {
    RunIsolatedLibrary([] {
        qgxInitializeLibrary();
        SSystem::SVirtualURLOpener* pTable = SSystem::g_defURLOpener;
        pTable->AddURLOpener(u"first:", 0, nullptr);
        pTable->AddURLOpener(u"second:", 0, nullptr);
        EXPECT_EQ(pTable->GetEntryCount(), 2u);
        qgxCloseLibrary();
        EXPECT_EQ(SSystem::g_defURLOpener.Get(), pTable);
        EXPECT_EQ(pTable->GetEntryCount(), 0u);
        qgxInitializeLibrary();
        EXPECT_EQ(pTable->FindPrefix(u"first:x", nullptr), nullptr);
        pTable->AddURLOpener(u"third:", 0, nullptr);
        ASSERT_NE(pTable->FindPrefix(u"third:x", nullptr), nullptr);
        EXPECT_EQ(pTable->RemoveURLOpener(u"third:"), 0);
        qgxCloseLibrary();
    });
}

TEST(QgxLibrary, SetUpDetectsTheProcessorAndFillsTheTables) {
    RunIsolatedLibrary([] {
        EXPECT_EQ(vslOddAngleTable(1), nullptr);
        qgxInitializeLibrary();
        EXPECT_NE(vslEnabledProcessorType & VSL_PROCESSOR_SSE2, 0u);
        EXPECT_NE(VSLMathRoutineTable.MinimumPoint, nullptr);
        EXPECT_NE(vslOddAngleTable(1), nullptr);
        EXPECT_TRUE(GlobalHeapExists());
        HVSLHEAP image = qgxGetImageGlobalHeap();
        ASSERT_NE(image, nullptr);
        auto segs = VSLHeapInternal::Segments(image);
        EXPECT_EQ(segs[0].nSize, 65536u);
        EXPECT_EQ(segs[0].nGrowSize, 65536u);
        // The image heap zero-fills what it hands out.
        auto* p = static_cast<unsigned char*>(vslHeapAllocate(image, 64, 0));
        for (int i = 0; i < 64; ++i)
            p[i] = 0xFF;
        vslHeapFree(image, p, 0);
        auto* q = static_cast<unsigned char*>(vslHeapAllocate(image, 64, 0));
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ(q[i], 0);
        vslHeapFree(image, q, 0);
        qgxCloseLibrary();
    });
}

// Set-up puts the system layer's heap into the allocator hooks; blocks that
// the hooks gave before stay usable.
TEST(QgxLibrary, SetUpInstallsTheSystemHeapIntoTheHooks) {
    if (Platform::kAddressSanitizer && Platform::EngineHeapVisibleToSanitizer()) {
        GTEST_SKIP() << "the hooks stay on the visible heap (run with QGX_ENGINE_HEAP=real)";
    }
    RunIsolatedLibrary([] {
        EXPECT_EQ(SSystem::GetProcessHeapMemory(), nullptr);
        void* pBefore = vsl_stub_malloc(24);
        ASSERT_NE(pBefore, nullptr);
        std::memset(pBefore, 0x5A, 24);
        qgxInitializeLibrary();
        SSystem::SHeapMemory* pHeap = SSystem::GetProcessHeapMemory();
        ASSERT_NE(pHeap, nullptr);
        void* p = vsl_stub_malloc(100);
        ASSERT_NE(p, nullptr);
        EXPECT_NE(pHeap->FindArena(p), nullptr);
        EXPECT_EQ(pHeap->FindArena(pBefore), nullptr);
        pBefore = vsl_stub_relloc(pBefore, 4000);
        ASSERT_NE(pBefore, nullptr);
        EXPECT_EQ(static_cast<unsigned char*>(pBefore)[23], 0x5A);
        vsl_stub_free(pBefore);
        vsl_stub_free(p);
        // A second set-up and the closing leave the hooks on the heap.
        auto* pfnMalloc = vsl_stub_malloc;
        qgxInitializeLibrary();
        qgxCloseLibrary();
        qgxCloseLibrary();
        EXPECT_EQ(vsl_stub_malloc, pfnMalloc);
        EXPECT_EQ(SSystem::GetProcessHeapMemory(), pHeap);
    });
}

TEST(QgxLibrary, NestedSetUpLastsUntilTheLastCloseWhichFreesTheHeaps) {
    RunIsolatedLibrary([] {
        EXPECT_EQ(qgxInitializeLibrary(), 0);
        EXPECT_EQ(qgxInitializeLibrary(), 2);
        HVSLHEAP image = qgxGetImageGlobalHeap();
        qgxCloseLibrary();
        // Still set up: heaps, tasks and the image heap are as they were.
        EXPECT_TRUE(GlobalHeapExists());
        EXPECT_EQ(qgxGetImageGlobalHeap(), image);
        EXPECT_EQ(qgxInitializeTask(), 2);  // set-up made this thread a task
        EXPECT_EQ(qgxCloseTask(), 1);
        void* leftGlobal = vslHeapAllocate(nullptr, 24, 0);
        void* leftImage = vslHeapAllocate(image, 40, 0);
        ASSERT_NE(leftGlobal, nullptr);
        ASSERT_NE(leftImage, nullptr);
        {
            LibraryDebugCapture capture;
            qgxCloseLibrary();
            // Both heaps list the blocks still in use, and one line counts them.
            EXPECT_EQ(Count(capture.text, "VSL の解放されていないメモリブロックがあります\n"), 2u);
            EXPECT_NE(capture.text.find("(24 bytes)"), std::string::npos);
            EXPECT_NE(capture.text.find("(40 bytes)"), std::string::npos);
            EXPECT_NE(capture.text.find("qgxCloseLibrary: 2 block(s) listed above still in use"),
                      std::string::npos)
                << capture.text;
        }
        // The heaps that hold them are kept: freeing them later is sound.
        EXPECT_TRUE(GlobalHeapExists());
        EXPECT_EQ(qgxGetImageGlobalHeap(), image);
        vslHeapFree(nullptr, leftGlobal, 0);
        vslHeapFree(image, leftImage, 0);
        EXPECT_TRUE(VSLHeapInternal::LiveBlocks(nullptr).empty());
        EXPECT_TRUE(VSLHeapInternal::LiveBlocks(image).empty());
        // With nothing left, the next close frees both.
        EXPECT_EQ(qgxInitializeLibrary(), 0);
        {
            LibraryDebugCapture capture;
            qgxCloseLibrary();
            EXPECT_EQ(capture.text, "");
        }
        EXPECT_FALSE(GlobalHeapExists());
        EXPECT_EQ(qgxInitializeTask(), -1);
        EXPECT_EQ(qgxCloseTask(), -1);
        // A fresh, empty image heap when asked for again.
        HVSLHEAP fresh = qgxGetImageGlobalHeap();
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(VSLHeapInternal::Segments(fresh)[0].nFreeBytes, 65536u - 88);
        // And a whole new set-up after the close.
        EXPECT_EQ(qgxInitializeLibrary(), 0);
        EXPECT_TRUE(GlobalHeapExists());
        EXPECT_EQ(qgxInitializeTask(), 2);
        qgxCloseTask();
        qgxCloseLibrary();
        EXPECT_FALSE(GlobalHeapExists());
    });
}

TEST(QgxLibrary, AnImageHeapMadeBeforeSetUpIsKeptNotLeaked) {
    RunIsolatedLibrary([] {
        HVSLHEAP early = qgxGetImageGlobalHeap();
        ASSERT_NE(early, nullptr);
        EXPECT_EQ(qgxGetImageGlobalHeap(), early);
        qgxInitializeLibrary();
        EXPECT_EQ(qgxGetImageGlobalHeap(), early);
        qgxCloseLibrary();
        EXPECT_FALSE(GlobalHeapExists());
    });
}

TEST(QgxLibrary, ThreadsNestTheirTasksAndTheLastCloseFreesEverything) {
    RunIsolatedLibrary([] {
        qgxInitializeLibrary();
        const auto filter = reinterpret_cast<intptr_t>(&vslReportUnhandledException);
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                // Nested set-up from this thread only counts.
                if (qgxInitializeLibrary() < 2)
                    ++wrong;
                if (qgxCloseTask() != 0)
                    ++wrong;  // not a task yet
                // The first task call answers the filter installed before: ours.
                if (qgxInitializeTask() != filter)
                    ++wrong;
                if (qgxInitializeTask() != 2)
                    ++wrong;
                if (qgxInitializeTask() != 3)
                    ++wrong;
                if (qgxCloseTask() != 2)
                    ++wrong;
                if (qgxCloseTask() != 1)
                    ++wrong;
                if (qgxCloseTask() != 1)
                    ++wrong;  // the record is freed
                if (qgxCloseTask() != 0)
                    ++wrong;
                qgxCloseLibrary();
            });
        }
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(wrong, 0);
        EXPECT_TRUE(GlobalHeapExists());
        qgxCloseLibrary();
        EXPECT_FALSE(GlobalHeapExists());
    });
}

TEST(QgxLibrary, SetUpAndClosingFromManyThreadsAtOnce) {
    RunIsolatedLibrary([] {
        constexpr int kThreads = 8;
        std::barrier start(kThreads);
        std::barrier done(kThreads);
        std::atomic<int> wrong{0};
        std::vector<intptr_t> answers(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                answers[t] = qgxInitializeLibrary();
                // Every thread finds the thread-local slot, whoever made it.
                if (qgxInitializeTask() == -1)
                    ++wrong;
                void* p = vslHeapAllocate(nullptr, 100, 0);
                if (p == nullptr)
                    ++wrong;
                vslHeapFree(nullptr, p, 0);
                qgxCloseTask();
                done.arrive_and_wait();
                qgxCloseLibrary();
            });
        }
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(wrong, 0);
        std::multiset<intptr_t> got(answers.begin(), answers.end());
        EXPECT_EQ(got, (std::multiset<intptr_t>{0, 2, 3, 4, 5, 6, 7, 8}));
        EXPECT_FALSE(GlobalHeapExists());
        EXPECT_EQ(qgxInitializeTask(), -1);
    });
}

// What static initialisers put in the global heap before set-up (the class
// factory's table) lives as long as the process: a close neither reports it
// nor frees it under it; blocks made since set-up are reported.
TEST(QgxLibrary, BlocksMadeBeforeSetUpAreNeitherReportedNorFreed) {
    RunIsolatedLibrary([] {
        auto* pEarly = static_cast<uint64_t*>(vslHeapAllocate(nullptr, 48, 0));
        ASSERT_NE(pEarly, nullptr);
        *pEarly = 0x1122334455667788u;
        qgxInitializeLibrary();
        void* pMade = vslHeapAllocate(nullptr, 72, 0);
        vslHeapFree(nullptr, pMade, 0);
        {
            LibraryDebugCapture capture;
            qgxCloseLibrary();
            EXPECT_EQ(capture.text, "");
        }
        EXPECT_TRUE(GlobalHeapExists());
        EXPECT_EQ(*pEarly, 0x1122334455667788u);
        // The next session's own block is reported, the early one is not.
        qgxInitializeLibrary();
        void* pLeft = vslHeapAllocate(nullptr, 72, 0);
        {
            LibraryDebugCapture capture;
            qgxCloseLibrary();
            EXPECT_NE(capture.text.find("(72 bytes)"), std::string::npos) << capture.text;
            EXPECT_EQ(capture.text.find("(48 bytes)"), std::string::npos) << capture.text;
            EXPECT_NE(capture.text.find("qgxCloseLibrary: 1 block(s) listed above still in use"),
                      std::string::npos)
                << capture.text;
        }
        vslHeapFree(nullptr, pLeft, 0);
        vslHeapFree(nullptr, pEarly, 0);
    });
}

// Idle stock threads are the library's: the close ends them and frees their
// records, so a program that only used them closes without a report.
TEST(QgxLibrary, CloseEndsTheIdleStockThreads) {
    RunIsolatedLibrary([] {
        qgxInitializeLibrary();
        static std::atomic<int> s_nRan{0};
        for (int i = 0; i < 3; ++i) {
            SSystem::SThread::BeginStockThread([](void*) { ++s_nRan; }, nullptr);
        }
        // A stock thread leaves the running count before it is back on the
        // idle list: wait for both.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((s_nRan < 3 || SSystem::SThread::m_countRunningStockThread != 0 ||
                SSystem::SThread::m_countStockedThread == 0) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_GT(SSystem::SThread::m_countStockedThread, 0);
        {
            LibraryDebugCapture capture;
            qgxCloseLibrary();
            EXPECT_EQ(capture.text, "");
        }
        EXPECT_EQ(SSystem::SThread::m_countStockedThread, 0);
        EXPECT_EQ(SSystem::SThread::m_pStockThread, nullptr);
        EXPECT_FALSE(GlobalHeapExists());
    });
}

// A close that comes as soon as the stock threads' functions have ended,
// while the threads may still be on their way back to the idle list, waits
// for them: none is left on the list, nothing is reported.
TEST(QgxLibrary, CloseRightAfterTheFunctionsEndWaitsForTheirThreads) {
    RunIsolatedLibrary([] {
        static std::atomic<int> s_nRan{0};
        for (int round = 1; round <= 40; ++round) {
            qgxInitializeLibrary();
            for (int i = 0; i < 3; ++i) {
                SSystem::SThread::BeginStockThread([](void*) { ++s_nRan; }, nullptr);
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (s_nRan < 3 * round && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            ASSERT_EQ(s_nRan, 3 * round);
            {
                LibraryDebugCapture capture;
                qgxCloseLibrary();
                EXPECT_EQ(capture.text, "") << "round " << round;
            }
            EXPECT_EQ(SSystem::SThread::m_countStockedThread, 0) << "round " << round;
            EXPECT_EQ(SSystem::SThread::m_pStockThread, nullptr) << "round " << round;
            EXPECT_FALSE(GlobalHeapExists()) << "round " << round;
        }
    });
}
