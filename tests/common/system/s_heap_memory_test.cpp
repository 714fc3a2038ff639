#include "common/system/s_heap_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <random>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/base/vsl_heap.h"
#include "common/system/s_allocator_hooks.h"
#include "platform/core/address_sanitizer.h"
#include "platform/core/cpu.h"
#include "platform/core/debug_output.h"
#include "platform/core/page_memory.h"

namespace s_heap_memory_test {

using namespace SSystem;

class DebugCapture {
public:
    DebugCapture() { m_pfnOld = Platform::SetDebugOutputSink(&Sink, this, &m_pOldContext); }
    ~DebugCapture() { Platform::SetDebugOutputSink(m_pfnOld, m_pOldContext); }
    std::string Text() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

private:
    static void Sink(void* p, const char* text) {
        auto* self = static_cast<DebugCapture*>(p);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_text += text;
    }
    std::mutex m_mutex;
    std::string m_text;
    Platform::DebugOutputSink m_pfnOld;
    void* m_pOldContext = nullptr;
};

uintptr_t Addr(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

TEST(SHeapMemoryTest, SizesAndThresholds) {
    SHeapMemory heap;
    EXPECT_STREQ(heap.GetClassName(), "SSystem::SHeapMemory");
    EXPECT_EQ(heap.GetSmallArenaSize(), 65536u);
    EXPECT_EQ(heap.GetLargeRequestLimit(), 65456u);

    void* p0 = heap.Allocate(0);
    ASSERT_NE(p0, nullptr);
    EXPECT_EQ(heap.GetBlockSize(p0), 16u);
    EXPECT_EQ(Addr(p0) % 16, 0u);

    // The largest small request still comes from a small arena.
    void* pSmall = heap.Allocate(65456);
    ASSERT_NE(pSmall, nullptr);
    EXPECT_EQ(SHeapMemory::GetArenaKind(heap.FindArena(pSmall)), SHeapMemory::ARENA_SMALL);
    // One byte more: an arena of its own, 65,472 + 64 bytes of region.
    void* pLarge = heap.Allocate(65457);
    ASSERT_NE(pLarge, nullptr);
    SHeapMemory::Arena* pArena = heap.FindArena(pLarge);
    ASSERT_NE(pArena, nullptr);
    EXPECT_EQ(SHeapMemory::GetArenaKind(pArena), SHeapMemory::ARENA_LARGE);
    EXPECT_EQ(SHeapMemory::GetArenaRegionSize(pArena), 65536u);
    EXPECT_EQ(Addr(pLarge) - Addr(SHeapMemory::GetArenaRegion(pArena)), 64u);
    EXPECT_EQ(heap.GetBlockSize(pLarge), 65472u);
    EXPECT_EQ(heap.GetArenaCount(SHeapMemory::ARENA_LARGE), 1u);
    EXPECT_TRUE(heap.Verify());
    heap.Free(pLarge);
    // An empty large arena is always given back.
    EXPECT_EQ(heap.GetArenaCount(SHeapMemory::ARENA_LARGE), 0u);
    EXPECT_EQ(heap.FindArena(pLarge), nullptr);
    heap.Free(pSmall);
    heap.Free(p0);
    EXPECT_TRUE(heap.Verify());
}

TEST(SHeapMemoryTest, BlocksAreCarvedFromTheHighEnd) {
    SHeapMemory heap;
    void* a = heap.Allocate(100);
    void* b = heap.Allocate(100);
    EXPECT_GT(Addr(a), Addr(b));
    EXPECT_EQ(Addr(a) - Addr(b), 112u + 16u);
    EXPECT_EQ(heap.FindArena(a), heap.FindArena(b));
    EXPECT_EQ(heap.GetBlockSize(a), 112u);
}

TEST(SHeapMemoryTest, SmallRemainderIsHandedOutWhole) {
    // A fresh small arena holds one free block of 65,472 bytes.
    struct Case {
        size_t nRequest;
        size_t nPayload;
    };
    const Case cases[] = {
        {65472 - 32, 65472},  // remainder 32: whole block
        {65472 - 16, 65472},
        {65472 - 48, 65424},  // remainder 48: split
        {65456, 65472},       // the largest small request
    };
    for (const auto& c : cases) {
        SHeapMemory heap;
        void* p = heap.Allocate(c.nRequest);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(heap.GetBlockSize(p), c.nPayload) << c.nRequest;
        EXPECT_TRUE(heap.Verify());
    }
}

TEST(SHeapMemoryTest, ReallocateInPlace) {
    SHeapMemory heap;
    void* a = heap.Allocate(100);
    void* b = heap.Allocate(100);  // just below a
    std::memset(b, 0x5A, 100);
    EXPECT_EQ(heap.Reallocate(b, 112), b);  // not above the payload
    EXPECT_EQ(heap.Reallocate(b, 10), b);   // never shrinks
    heap.Free(a);
    // Grows into the free block after it.
    EXPECT_EQ(heap.Reallocate(b, 200), b);
    EXPECT_GE(heap.GetBlockSize(b), 200u);
    EXPECT_EQ(static_cast<uint8_t*>(b)[99], 0x5A);
    EXPECT_TRUE(heap.Verify());
    // Growing past what follows moves the block and keeps its contents.
    void* c = heap.Allocate(32);
    std::memset(c, 0x33, 32);
    void* c2 = heap.Reallocate(c, 5000);
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(c2)[31], 0x33);
    EXPECT_TRUE(heap.Verify());
    // Small to large and back to a new small one.
    void* d = heap.Reallocate(b, 100000);
    EXPECT_EQ(SHeapMemory::GetArenaKind(heap.FindArena(d)), SHeapMemory::ARENA_LARGE);
    EXPECT_EQ(static_cast<uint8_t*>(d)[0], 0x5A);
    heap.Free(d);
    heap.Free(c2);
    EXPECT_TRUE(heap.Verify());
}

TEST(SHeapMemoryTest, FreeMergesWithBothNeighbours) {
    SHeapMemory heap;
    void* x = heap.Allocate(64);
    void* a = heap.Allocate(64);
    void* b = heap.Allocate(64);
    void* c = heap.Allocate(64);
    void* y = heap.Allocate(64);
    heap.Free(a);
    heap.Free(c);
    heap.Free(b);
    EXPECT_TRUE(heap.Verify());
    // One free block over all three: 3 payloads and the 2 absorbed headers.
    void* merged = heap.Allocate(3 * 64 + 32);
    EXPECT_EQ(merged, c);
    EXPECT_EQ(heap.GetBlockSize(merged), 3u * 64 + 32);
    heap.Free(merged);
    heap.Free(x);
    heap.Free(y);
    EXPECT_TRUE(heap.Verify());
}

TEST(SHeapMemoryTest, SpareArenaKeptAndSecondEmptyArenaReleased) {
    SHeapMemory heap;
    void* p1 = heap.Allocate(65456);  // fills a first arena
    void* p2 = heap.Allocate(65456);  // needs a second one
    EXPECT_NE(heap.FindArena(p1), heap.FindArena(p2));
    EXPECT_EQ(heap.GetArenaCount(SHeapMemory::ARENA_SMALL), 2u);
    EXPECT_FALSE(heap.HasSpareArena());
    heap.Free(p1);
    EXPECT_TRUE(heap.HasSpareArena());
    EXPECT_EQ(heap.GetArenaCount(SHeapMemory::ARENA_SMALL), 1u);
    heap.Free(p2);  // a spare exists: this one goes back to the system
    EXPECT_EQ(heap.GetArenaCount(SHeapMemory::ARENA_SMALL), 0u);
    EXPECT_EQ(heap.FindArena(p2), nullptr);
    EXPECT_TRUE(heap.HasSpareArena());
    // The spare is used before new pages are asked for.
    void* p3 = heap.Allocate(10);
    EXPECT_FALSE(heap.HasSpareArena());
    EXPECT_EQ(heap.GetArenaCount(SHeapMemory::ARENA_SMALL), 1u);
    heap.Free(p3);
    EXPECT_TRUE(heap.Verify());
}

TEST(SHeapMemoryTest, NotAllocatedBlocksAreIgnored) {
    SHeapMemory heap;
    void* keep = heap.Allocate(50);
    void* p = heap.Allocate(50);
    heap.Free(p);
    heap.Free(p);  // freed twice: ignored
    EXPECT_TRUE(heap.Verify());
    // Resizing a freed block gives a fresh block, nothing copied.
    void* q = heap.Reallocate(p, 40);
    ASSERT_NE(q, nullptr);
    EXPECT_GE(heap.GetBlockSize(q), 40u);
    heap.Free(q);
    heap.Free(keep);
    EXPECT_TRUE(heap.Verify());
}

TEST(SHeapMemoryTest, ForeignPointersGoBackToTheirAllocator) {
    SHeapMemory heap;
    {
        // Without a foreign allocator: a diagnostic, nothing touched.
        DebugCapture capture;
        void* pMalloc = std::malloc(24);
        heap.Free(pMalloc);
        EXPECT_EQ(heap.Reallocate(pMalloc, 48), nullptr);
        EXPECT_NE(capture.Text().find("is not a block of this heap"), std::string::npos);
        std::free(pMalloc);
    }
    heap.SetForeignAllocator(&std::realloc, &std::free);
    char* p = static_cast<char*>(std::malloc(16));
    std::strcpy(p, "foreign");
    EXPECT_EQ(heap.FindArena(p), nullptr);
    p = static_cast<char*>(heap.Reallocate(p, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "foreign");
    EXPECT_EQ(heap.FindArena(p), nullptr);
    heap.Free(p);  // std::free; LeakSanitizer would see a leak otherwise
}

TEST(SHeapMemoryTest, OutOfMemoryFailsWithADiagnosticLine) {
    SHeapMemory heap;
    DebugCapture capture;
    Platform::SetPageAllocateFailures(1000);
    void* pLarge = heap.Allocate(1 << 20);
    void* pSmall = heap.Allocate(64);
    Platform::SetPageAllocateFailures(0);
    EXPECT_EQ(pLarge, nullptr);
    EXPECT_EQ(pSmall, nullptr);
    EXPECT_NE(capture.Text().find("SHeapMemory: the system gave no memory for 1048576 bytes"),
              std::string::npos);
    // Absurd sizes fail the same way.
    EXPECT_EQ(heap.Allocate(SIZE_MAX - 8), nullptr);
    void* p = heap.Allocate(64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(heap.Reallocate(p, SIZE_MAX / 2), nullptr);  // the old block stays
    EXPECT_EQ(heap.GetBlockSize(p), 64u);
    heap.Free(p);
}

// Mixed sizes from eight threads on one heap, with contents checked.
TEST(SHeapMemoryTest, EightThreadsMixedSizes) {
    SHeapMemory heap;
    std::vector<std::thread> threads;
    std::atomic<int> nBad{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&heap, &nBad, t] {
            std::mt19937 rng(1234 + t);
            struct Slot {
                uint8_t* p = nullptr;
                size_t n = 0;
                uint8_t tag = 0;
            };
            std::vector<Slot> slots(200);
            for (int i = 0; i < 2500; ++i) {
                Slot& s = slots[rng() % slots.size()];
                if (s.p != nullptr && (s.p[0] != s.tag || s.p[s.n - 1] != s.tag)) {
                    nBad.fetch_add(1);
                }
                uint32_t r = rng() % 100;
                size_t n = r < 70   ? 1 + rng() % 128
                           : r < 95 ? 1 + rng() % 4096
                                    : 1 + rng() % 100000;
                if (s.p != nullptr && r % 3 == 0) {
                    s.p = static_cast<uint8_t*>(heap.Reallocate(s.p, n));
                    if (s.p != nullptr && (s.p[0] != s.tag || s.p[std::min(n, s.n) - 1] != s.tag)) {
                        nBad.fetch_add(1);
                    }
                } else {
                    heap.Free(s.p);
                    s.p = static_cast<uint8_t*>(heap.Allocate(n));
                }
                s.n = n;
                s.tag = static_cast<uint8_t>(rng());
                std::memset(s.p, s.tag, n);
            }
            for (auto& s : slots) {
                heap.Free(s.p);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(nBad.load(), 0);
    EXPECT_TRUE(heap.Verify());
    EXPECT_EQ(heap.GetArenaCount(SHeapMemory::ARENA_LARGE), 0u);
    EXPECT_EQ(heap.GetArenaCount(SHeapMemory::ARENA_SMALL), 0u);
}

TEST(SHeapMemoryTest, BatchesAreCutFromOneBlockAndFreedTogether) {
    SHeapMemory heap;
    for (size_t n : {size_t(1), size_t(24), size_t(1000), size_t(4000), size_t(30000)}) {
        void* ap[32];
        uint32_t nGot = heap.AllocateBatch(n, ap, 32);
        ASSERT_GE(nGot, 1u);
        for (uint32_t i = 0; i < nGot; ++i) {
            ASSERT_NE(ap[i], nullptr);
            EXPECT_GE(heap.GetBlockSize(ap[i]), n);
            EXPECT_EQ(Addr(ap[i]) % 16, 0u);
            std::memset(ap[i], static_cast<int>(i), n);
        }
        EXPECT_TRUE(heap.Verify()) << n;
        for (uint32_t i = 0; i < nGot; ++i) {
            EXPECT_EQ(static_cast<uint8_t*>(ap[i])[n - 1], static_cast<uint8_t>(i));
        }
        // Every other one first, then the rest: merging puts it all back.
        std::vector<void*> odd, even;
        for (uint32_t i = 0; i < nGot; ++i) {
            (i % 2 ? odd : even).push_back(ap[i]);
        }
        heap.FreeBatch(odd.data(), static_cast<uint32_t>(odd.size()));
        EXPECT_TRUE(heap.Verify());
        heap.FreeBatch(even.data(), static_cast<uint32_t>(even.size()));
        EXPECT_TRUE(heap.Verify());
    }
    EXPECT_EQ(heap.GetArenaCount(SHeapMemory::ARENA_SMALL), 0u);
}

// The process-wide heap behind the hooks, with its thread caches. In a
// build whose sanitizer sees the base heap's blocks the hooks stay there;
// these tests then run in the test program's entry with QGX_ENGINE_HEAP=real.
class SHeapMemoryHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Platform::kAddressSanitizer && Platform::EngineHeapVisibleToSanitizer()) {
            GTEST_SKIP() << "the hooks stay on the visible heap";
        }
    }
};

TEST_F(SHeapMemoryHooksTest, InstalledHooksServeAndKeepOlderBlocks) {
    // A block of the library's global heap, which the hooks lead to before
    // the heap is installed.
    void* pBefore = vslHeapAllocate(nullptr, 40, 0);
    ASSERT_NE(pBefore, nullptr);
    std::memset(pBefore, 7, 40);
    InitializeHeapMemory();
    InitializeHeapMemory();
    SHeapMemory* pHeap = GetProcessHeapMemory();
    ASSERT_NE(pHeap, nullptr);
    EXPECT_EQ(pHeap->FindArena(pBefore), nullptr);
    // An older block is resized and freed by the allocator that made it.
    pBefore = vsl_stub_relloc(pBefore, 80);
    ASSERT_NE(pBefore, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(pBefore)[39], 7);
    vsl_stub_free(pBefore);

    void* p = vsl_stub_malloc(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Addr(p) % 16, 0u);
    EXPECT_NE(pHeap->FindArena(p), nullptr);
    std::memset(p, 1, 16);
    void* q = vsl_stub_relloc(p, 1000);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(q)[15], 1);
    vsl_stub_free(q);
    vsl_stub_free(q);  // twice: ignored
    vsl_stub_free(nullptr);
    void* r = vsl_stub_relloc(nullptr, 70000);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(SHeapMemory::GetArenaKind(pHeap->FindArena(r)), SHeapMemory::ARENA_LARGE);
    vsl_stub_free(r);
    EXPECT_TRUE(pHeap->Verify());
}

namespace host {
// Hooks that a host program would export, and a look-up that finds them.
int g_nCalls = 0;
void* Malloc(size_t n) {
    ++g_nCalls;
    return std::malloc(n);
}
void* Realloc(void* p, size_t n) {
    ++g_nCalls;
    return std::realloc(p, n);
}
void Free(void* p) {
    ++g_nCalls;
    std::free(p);
}
void* (*vsl_stub_malloc)(size_t) = &Malloc;
void* (*vsl_stub_relloc)(void*, size_t) = &Realloc;
void (*vsl_stub_free)(void*) = &Free;
const char* g_pszHidden = nullptr;  // a name the host does not export
void* Find(const char* pszName) {
    if (g_pszHidden != nullptr && std::strcmp(pszName, g_pszHidden) == 0) {
        return nullptr;
    }
    if (std::strcmp(pszName, "vsl_stub_malloc") == 0) {
        return &vsl_stub_malloc;
    }
    if (std::strcmp(pszName, "vsl_stub_relloc") == 0) {
        return &vsl_stub_relloc;
    }
    if (std::strcmp(pszName, "vsl_stub_free") == 0) {
        return &vsl_stub_free;
    }
    return nullptr;
}
}  // namespace host

// Puts the hooks back as they were when it goes.
struct HookGuard {
    void* (*pfnMalloc)(size_t) = vsl_stub_malloc;
    void* (*pfnRealloc)(void*, size_t) = vsl_stub_relloc;
    void (*pfnFree)(void*) = vsl_stub_free;
    ~HookGuard() {
        vsl_stub_malloc = pfnMalloc;
        vsl_stub_relloc = pfnRealloc;
        vsl_stub_free = pfnFree;
    }
};

TEST_F(SHeapMemoryHooksTest, TheHostProgramsExportedHooksAreTaken) {
    InitializeHeapMemory();
    HookGuard guard;
    host::g_pszHidden = "vsl_stub_relloc";
    AdoptProgramAllocatorHooks(&host::Find);
    EXPECT_EQ(vsl_stub_malloc, &host::Malloc);
    EXPECT_EQ(vsl_stub_relloc, guard.pfnRealloc);  // not exported: kept
    EXPECT_EQ(vsl_stub_free, &host::Free);
    host::g_pszHidden = nullptr;
    AdoptProgramAllocatorHooks(&host::Find);
    EXPECT_EQ(vsl_stub_relloc, &host::Realloc);
    host::g_nCalls = 0;
    void* p = vsl_stub_relloc(vsl_stub_malloc(10), 20);
    vsl_stub_free(p);
    EXPECT_EQ(host::g_nCalls, 3);
}

// This test program exports nothing: the look-up among its own exports
// finds no hook and leaves the heap's in place.
TEST_F(SHeapMemoryHooksTest, AProgramWithoutExportedHooksKeepsTheHeap) {
    InitializeHeapMemory();
    HookGuard guard;
    AdoptProgramAllocatorHooks();
    EXPECT_EQ(vsl_stub_malloc, guard.pfnMalloc);
    EXPECT_EQ(vsl_stub_relloc, guard.pfnRealloc);
    EXPECT_EQ(vsl_stub_free, guard.pfnFree);
    void* p = vsl_stub_malloc(8);
    EXPECT_NE(GetProcessHeapMemory()->FindArena(p), nullptr);
    vsl_stub_free(p);
}

TEST_F(SHeapMemoryHooksTest, EverySizeGetsEnoughRoom) {
    InitializeHeapMemory();
    std::vector<void*> blocks;
    for (size_t n = 0; n < 70000; n += n < 2100 ? 1 : 97) {
        void* p = vsl_stub_malloc(n);
        ASSERT_NE(p, nullptr);
        SHeapMemory* pPart = GetProcessHeapMemory(
            SHeapMemory::GetArenaHeapNumber(GetProcessHeapMemory()->FindArena(p)));
        ASSERT_NE(pPart, nullptr);
        ASSERT_GE(pPart->GetBlockSize(p), std::max<size_t>(n, 16)) << n;
        if (n != 0) {
            static_cast<uint8_t*>(p)[n - 1] = 1;
        }
        blocks.push_back(p);
    }
    for (void* p : blocks) {
        vsl_stub_free(p);
    }
    for (uint32_t i = 0; i < GetProcessHeapMemoryPartCount(); ++i) {
        EXPECT_TRUE(GetProcessHeapMemory(i)->Verify());
    }
}

TEST_F(SHeapMemoryHooksTest, EndingThreadsGiveTheirCachedBlocksBack) {
    InitializeHeapMemory();
    for (int round = 0; round < 4; ++round) {
        std::thread([] {
            std::vector<void*> blocks;
            for (int i = 0; i < 500; ++i) {
                blocks.push_back(vsl_stub_malloc(16 + (i % 40) * 16));
            }
            for (void* p : blocks) {
                vsl_stub_free(p);  // parked in this thread's cache
            }
        }).join();
    }
    for (uint32_t i = 0; i < GetProcessHeapMemoryPartCount(); ++i) {
        EXPECT_TRUE(GetProcessHeapMemory(i)->Verify());
    }
}

// A thread that makes and frees many blocks of one class again and again lets
// that bin grow to its largest: blocks still go out once each, keep their
// contents, and go back when the thread ends. Sizes at the class edges.
TEST_F(SHeapMemoryHooksTest, GrownBinsHandEachBlockOutOnceAndGoBackAtThreadEnd) {
    InitializeHeapMemory();
    for (size_t n :
         {size_t(16), size_t(1024), size_t(1025), size_t(1280), size_t(4096), size_t(65536 - 80)}) {
        std::thread([n] {
            const size_t nCount = std::min<size_t>(1500, (16u << 20) / n);
            std::vector<void*> blocks(nCount);
            for (int round = 0; round < 6; ++round) {
                for (size_t i = 0; i < nCount; ++i) {
                    blocks[i] = vsl_stub_malloc(n);
                    ASSERT_NE(blocks[i], nullptr);
                    std::memset(blocks[i], static_cast<int>(i & 0xFF), n);
                }
                std::vector<void*> sorted(blocks);
                std::sort(sorted.begin(), sorted.end());
                EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << n;
                for (size_t i = 0; i < nCount; ++i) {
                    const auto* p = static_cast<const unsigned char*>(blocks[i]);
                    EXPECT_EQ(p[0], i & 0xFF);
                    EXPECT_EQ(p[n - 1], i & 0xFF);
                    vsl_stub_free(blocks[i]);
                }
            }
        }).join();
        for (uint32_t i = 0; i < GetProcessHeapMemoryPartCount(); ++i) {
            EXPECT_TRUE(GetProcessHeapMemory(i)->Verify()) << n;
        }
    }
}

// A block freed through the hooks reaches its bin some frees later; a second
// free of it, or a resize after its free, must not let it out twice, however
// many other frees come in between.
TEST_F(SHeapMemoryHooksTest, ABlockFreedTwiceIsHandedOutOnce) {
    InitializeHeapMemory();
    for (int nBetween : {0, 1, 3, 7, 8, 9, 30}) {
        for (bool bResize : {false, true}) {
            std::thread([nBetween, bResize] {
                void* p = vsl_stub_malloc(48);
                vsl_stub_free(p);
                void* pFresh = nullptr;
                if (bResize) {
                    pFresh = vsl_stub_relloc(p, 40);  // not live: a fresh block
                    EXPECT_NE(pFresh, p);
                } else {
                    vsl_stub_free(p);  // twice: ignored
                }
                std::vector<void*> others;
                for (int i = 0; i < nBetween; ++i) {
                    others.push_back(vsl_stub_malloc(300 + 16 * i));
                }
                for (void* q : others) {
                    vsl_stub_free(q);
                }
                void* a = vsl_stub_malloc(48);
                void* b = vsl_stub_malloc(48);
                void* c = vsl_stub_malloc(48);
                EXPECT_TRUE(a != b && b != c && a != c && a != pFresh && b != pFresh && c != pFresh)
                    << nBetween << " " << bResize;
                for (void* q : {a, b, c, pFresh}) {
                    vsl_stub_free(q);
                }
            }).join();
        }
    }
    for (uint32_t i = 0; i < GetProcessHeapMemoryPartCount(); ++i) {
        EXPECT_TRUE(GetProcessHeapMemory(i)->Verify());
    }
}

// Small blocks wait a little before they reach their bins; a large block's
// arena goes back as soon as the block is freed.
TEST_F(SHeapMemoryHooksTest, ALargeBlockGoesBackAtOnce) {
    InitializeHeapMemory();
    SHeapMemory* pHeap = GetProcessHeapMemory();
    void* p = vsl_stub_malloc(300000);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(pHeap->FindArena(p), nullptr);
    EXPECT_EQ(SHeapMemory::GetArenaKind(pHeap->FindArena(p)), SHeapMemory::ARENA_LARGE);
    vsl_stub_free(p);
    EXPECT_EQ(pHeap->FindArena(p), nullptr);
}

// A thread that keeps asking for blocks of one large class moves them in
// growing batches; what it holds stays intact, and what it parked goes back
// when it ends.
TEST_F(SHeapMemoryHooksTest, BinsOfLargeClassesGrowAndKeepTheirBlocks) {
    InitializeHeapMemory();
    std::atomic<int> nBad{0};
    std::thread([&] {
        std::vector<uint8_t*> held;
        for (int round = 0; round < 40; ++round) {
            size_t n = 20000 + (round % 3) * 4096;
            for (int i = 0; i < 12; ++i) {
                auto* p = static_cast<uint8_t*>(vsl_stub_malloc(n));
                std::memset(p, round, n);
                held.push_back(p);
            }
            // Keep one block of each round, free the rest.
            for (size_t i = held.size() - 11; i < held.size(); ++i) {
                vsl_stub_free(held[i]);
            }
            held.resize(held.size() - 11);
        }
        for (size_t r = 0; r < held.size(); ++r) {
            size_t n = 20000 + (r % 3) * 4096;
            if (held[r][0] != static_cast<uint8_t>(r) ||
                held[r][n - 1] != static_cast<uint8_t>(r)) {
                nBad.fetch_add(1);
            }
            vsl_stub_free(held[r]);
        }
    }).join();
    EXPECT_EQ(nBad.load(), 0);
    for (uint32_t i = 0; i < GetProcessHeapMemoryPartCount(); ++i) {
        EXPECT_TRUE(GetProcessHeapMemory(i)->Verify());
    }
}

// Threads that run at the same time allocate from parts of their own, even
// when there are more of them than processors: a part is shared only when
// there are more threads than parts.
// Which part a new thread takes depends on the threads already alive (the
// least used part), and other tests of this program leave threads behind
// (idle stock threads, for one): the test runs in a fresh process of its own.
void ConcurrentThreadsGetPartsOfTheirOwn() {
    InitializeHeapMemory();
    uint32_t nParts = GetProcessHeapMemoryPartCount();
    EXPECT_EQ(nParts,
              static_cast<uint32_t>(std::clamp(2 * Platform::LogicalProcessorCount(), 1, 16)))
        << "two parts per processor";
    // As many threads as processors (the other half of the parts is room
    // for threads that other parts of the program keep alive).
    uint32_t nThreads = std::min<uint32_t>(nParts / 2, 8);
    std::vector<uint32_t> parts(nThreads);
    std::atomic<uint32_t> nArrived{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < nThreads; ++t) {
        threads.emplace_back([&, t] {
            void* p = vsl_stub_malloc(64);
            parts[t] = SHeapMemory::GetArenaHeapNumber(GetProcessHeapMemory()->FindArena(p));
            // Stay alive until every thread has its part.
            nArrived.fetch_add(1);
            while (nArrived.load() < nThreads) {
                std::this_thread::yield();
            }
            vsl_stub_free(p);
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ(std::unique(parts.begin(), parts.end()), parts.end());
}

TEST_F(SHeapMemoryHooksTest, ConcurrentThreadsGetPartsOfTheirOwn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ConcurrentThreadsGetPartsOfTheirOwn();
            std::exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(SHeapMemoryHooksTest, EightThreadsThroughTheHooks) {
    InitializeHeapMemory();
    std::atomic<int> nBad{0};
    std::vector<std::thread> threads;
    // Blocks are freed by other threads than the ones that made them.
    std::vector<std::vector<uint8_t*>> handOver(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(99 + t);
            std::vector<std::pair<uint8_t*, size_t>> live(256, {nullptr, 0});
            for (int i = 0; i < 6000; ++i) {
                auto& [p, n] = live[rng() % live.size()];
                if (p != nullptr && p[n - 1] != static_cast<uint8_t>(n)) {
                    nBad.fetch_add(1);
                }
                size_t m = rng() % 10 == 0 ? 1 + rng() % 20000 : 1 + rng() % 512;
                if (p != nullptr && rng() % 4 == 0) {
                    p = static_cast<uint8_t*>(vsl_stub_relloc(p, m));
                } else {
                    vsl_stub_free(p);
                    p = static_cast<uint8_t*>(vsl_stub_malloc(m));
                }
                n = m;
                std::memset(p, static_cast<uint8_t>(n), n);
            }
            for (auto& [p, n] : live) {
                handOver[t].push_back(p);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    threads.clear();
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (uint8_t* p : handOver[(t + 1) % 8]) {
                vsl_stub_free(p);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(nBad.load(), 0);
    EXPECT_GE(GetProcessHeapMemoryPartCount(), 1u);
    for (uint32_t i = 0; i < GetProcessHeapMemoryPartCount(); ++i) {
        EXPECT_TRUE(GetProcessHeapMemory(i)->Verify());
    }
}

// ------------------------------------------------ freed large blocks

size_t RegionOf(SHeapMemory& heap, const void* p) {
    SHeapMemory::Arena* a = heap.FindArena(p);
    return a != nullptr ? SHeapMemory::GetArenaRegionSize(a) : 0;
}

bool IsArenaStart(SHeapMemory& heap, const void* p) {
    SHeapMemory::Arena* a = heap.FindArena(p);
    return a != nullptr && Addr(SHeapMemory::GetArenaRegion(a)) % 65536 == 0 &&
           Addr(p) - Addr(SHeapMemory::GetArenaRegion(a)) == 64 && Addr(p) % 16 == 0;
}

// A freed large block's arena waits mapped in and serves the next large
// block that it holds with at most a quarter to spare, whole.
TEST(SHeapMemoryLargeCacheTest, AFreedArenaServesTheNextBlockOfItsSize) {
    struct Case {
        size_t nRequest;
        bool bReused;
    };
    const Case cases[] = {
        {(1 << 20) - 200000, true},  // the arena is less than a quarter larger
        {1 << 20, true},
        {(1 << 20) - 300000, false},  // more than a quarter to spare
        {(1 << 20) + 4096, false},    // does not fit
        {600000, false},
    };
    for (const Case& c : cases) {
        SHeapMemory heap;
        ASSERT_EQ(heap.GetLargeCacheLimit(), SHeapMemory::kDefaultLargeCacheBytes);
        void* p = heap.Allocate(1 << 20);
        ASSERT_NE(p, nullptr);
        const size_t nRegion = RegionOf(heap, p);
        EXPECT_EQ(nRegion, (size_t(1) << 20) + 4096);
        std::memset(p, 0x77, 1 << 20);
        heap.Free(p);
        EXPECT_EQ(heap.FindArena(p), nullptr);  // not a block any more
        EXPECT_EQ(heap.GetArenaCount(SHeapMemory::ARENA_LARGE), 0u);
        EXPECT_EQ(heap.GetLargeCacheCount(), 1u);
        EXPECT_EQ(heap.GetLargeCacheBytes(), nRegion);
        EXPECT_TRUE(heap.Verify());

        void* q = heap.Allocate(c.nRequest);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q == p, c.bReused) << c.nRequest;
        EXPECT_TRUE(IsArenaStart(heap, q)) << c.nRequest;
        EXPECT_GE(heap.GetBlockSize(q), c.nRequest);
        EXPECT_EQ(heap.GetLargeCacheCount(), c.bReused ? 0u : 1u) << c.nRequest;
        if (c.bReused) {
            EXPECT_EQ(heap.GetBlockSize(q), nRegion - 64);  // the whole arena
        }
        std::memset(q, 0x11, heap.GetBlockSize(q));
        EXPECT_TRUE(heap.Verify());
        heap.Free(q);
        EXPECT_EQ(heap.GetLargeCacheCount(), c.bReused ? 1u : 2u) << c.nRequest;
    }
}

// The smallest arena that holds the block is taken, the last freed among
// arenas of one size.
TEST(SHeapMemoryLargeCacheTest, TheSmallestFittingArenaIsTaken) {
    SHeapMemory heap;
    void* a = heap.Allocate(1200000);
    void* b = heap.Allocate(1100000);
    void* c = heap.Allocate(1000000);
    void* d = heap.Allocate(1000000);
    heap.Free(b);
    heap.Free(a);
    heap.Free(c);
    heap.Free(d);
    EXPECT_EQ(heap.GetLargeCacheCount(), 4u);
    EXPECT_EQ(heap.Allocate(1000000), d);
    EXPECT_EQ(heap.Allocate(1000000), c);
    EXPECT_EQ(heap.Allocate(1000000), b);  // 1.1 MB: the smallest left
    EXPECT_EQ(heap.Allocate(1150000), a);
    EXPECT_EQ(heap.GetLargeCacheCount(), 0u);
    for (void* p : {a, b, c, d}) {
        heap.Free(p);
    }
    EXPECT_TRUE(heap.Verify());
}

// The cache never holds more than its limit: the arenas freed longest ago
// go first, an arena above the limit goes back at once, and lowering the
// limit gives back what no longer fits.
TEST(SHeapMemoryLargeCacheTest, TheLimitIsKept) {
    SHeapMemory heap;
    const size_t nRegion = (size_t(1) << 20) + 4096;
    EXPECT_EQ(heap.SetLargeCacheLimit(3 * nRegion), SHeapMemory::kDefaultLargeCacheBytes);
    std::vector<void*> blocks;
    for (int i = 0; i < 5; ++i) {
        blocks.push_back(heap.Allocate(1 << 20));
    }
    for (void* p : blocks) {
        heap.Free(p);
        EXPECT_LE(heap.GetLargeCacheBytes(), 3 * nRegion);
    }
    EXPECT_EQ(heap.GetLargeCacheCount(), 3u);
    // the last three freed are kept, the last freed handed out first
    EXPECT_EQ(heap.Allocate(1 << 20), blocks[4]);
    EXPECT_EQ(heap.Allocate(1 << 20), blocks[3]);
    EXPECT_EQ(heap.Allocate(1 << 20), blocks[2]);
    heap.Free(blocks[2]);
    heap.Free(blocks[3]);
    heap.Free(blocks[4]);
    // a block larger than the limit is not kept
    void* pHuge = heap.Allocate(4 << 20);
    heap.Free(pHuge);
    EXPECT_EQ(heap.GetLargeCacheCount(), 3u);
    EXPECT_EQ(heap.GetLargeCacheBytes(), 3 * nRegion);
    heap.SetLargeCacheLimit(nRegion);
    EXPECT_EQ(heap.GetLargeCacheCount(), 1u);
    heap.ReleaseLargeCache();
    EXPECT_EQ(heap.GetLargeCacheCount(), 0u);
    EXPECT_EQ(heap.GetLargeCacheBytes(), 0u);
    EXPECT_EQ(heap.GetLargeCacheLimit(), nRegion);  // the limit stays
    // 0 turns the cache off
    heap.SetLargeCacheLimit(0);
    heap.Free(heap.Allocate(1 << 20));
    EXPECT_EQ(heap.GetLargeCacheCount(), 0u);
    EXPECT_TRUE(heap.Verify());
}

// However many large blocks are freed, the cache keeps at most its number
// of places.
TEST(SHeapMemoryLargeCacheTest, TheNumberOfArenasIsBounded) {
    SHeapMemory heap;
    heap.SetLargeCacheLimit(size_t(1) << 30);
    std::vector<void*> blocks;
    for (uint32_t i = 0; i < SHeapMemory::kLargeCacheSlots + 40; ++i) {
        blocks.push_back(heap.Allocate(70000));
        ASSERT_NE(blocks.back(), nullptr);
    }
    for (void* p : blocks) {
        heap.Free(p);
    }
    EXPECT_EQ(heap.GetLargeCacheCount(), SHeapMemory::kLargeCacheSlots);
    EXPECT_EQ(heap.GetLargeCacheBytes(), size_t(SHeapMemory::kLargeCacheSlots) * 73728);
    // the forty freed first were given back
    EXPECT_EQ(heap.Allocate(70000), blocks.back());
    heap.Free(blocks.back());
}

// A large block grows where it lies or moves with its pages: its contents
// stay, the arena starts on a region, the map finds it, and the block is
// usable to its end.
TEST(SHeapMemoryLargeCacheTest, LargeBlocksGrowWithTheirContents) {
    SHeapMemory heap;
    size_t n = 100000;
    auto* p = static_cast<uint8_t*>(heap.Allocate(n));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < n; ++i) {
        p[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    // a neighbour right after it now and then, so that both ways are taken
    std::vector<void*> neighbours;
    while (n < (size_t(24) << 20)) {
        const size_t nNext = n + n / 2 + 4096;
        auto* q = static_cast<uint8_t*>(heap.Reallocate(p, nNext));
        ASSERT_NE(q, nullptr);
        EXPECT_TRUE(IsArenaStart(heap, q));
        EXPECT_GE(heap.GetBlockSize(q), nNext);
        if (q != p) {
            EXPECT_EQ(heap.FindArena(p), nullptr);
        }
        bool bSame = true;
        for (size_t i = 0; i < n; ++i) {
            bSame = bSame && q[i] == static_cast<uint8_t>(i * 7 + 1);
        }
        EXPECT_TRUE(bSame) << n;
        for (size_t i = n; i < nNext; ++i) {
            q[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        p = q;
        n = nNext;
        EXPECT_EQ(heap.GetArenaCount(SHeapMemory::ARENA_LARGE), 1u + neighbours.size());
        EXPECT_TRUE(heap.Verify());
        if (neighbours.size() < 3) {
            neighbours.push_back(heap.Allocate(200000));
        }
    }
    heap.Free(p);
    for (void* q : neighbours) {
        heap.Free(q);
    }
    EXPECT_EQ(heap.GetArenaCount(SHeapMemory::ARENA_LARGE), 0u);
    EXPECT_TRUE(heap.Verify());
}

// A large block grows into a freed arena that holds it when there is one
// (its pages are in already); the old arena waits in its place.
TEST(SHeapMemoryLargeCacheTest, AGrowingBlockTakesAFreedArenaThatHoldsIt) {
    SHeapMemory heap;
    void* pFreed = heap.Allocate(3 << 20);
    heap.Free(pFreed);
    auto* p = static_cast<uint8_t*>(heap.Allocate(1 << 20));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < (1 << 20); ++i) {
        p[i] = static_cast<uint8_t>(i * 5);
    }
    auto* q = static_cast<uint8_t*>(heap.Reallocate(p, (3 << 20) - 100000));
    EXPECT_EQ(q, pFreed);
    bool bSame = true;
    for (size_t i = 0; i < (1 << 20); ++i) {
        bSame = bSame && q[i] == static_cast<uint8_t>(i * 5);
    }
    EXPECT_TRUE(bSame);
    EXPECT_EQ(heap.GetLargeCacheCount(), 1u);  // the old arena
    EXPECT_EQ(heap.Allocate(1 << 20), p);
    EXPECT_TRUE(heap.Verify());
    heap.Free(p);
    heap.Free(q);
}

// A large block that cannot grow because the system gives no memory stays
// as it was.
TEST(SHeapMemoryLargeCacheTest, AFailedGrowthKeepsTheBlock) {
    SHeapMemory heap;
    heap.SetLargeCacheLimit(0);
    auto* p = static_cast<uint8_t*>(heap.Allocate(300000));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x42, 300000);
    DebugCapture capture;
    Platform::SetPageAllocateFailures(1000);
    void* q = heap.Reallocate(p, 5 << 20);
    Platform::SetPageAllocateFailures(0);
    if (q == nullptr) {
        // growing in place needs no new pages from PageAllocate: only a
        // refusal leaves the block where it was
        EXPECT_EQ(heap.GetBlockSize(p), RegionOf(heap, p) - 64);
        EXPECT_EQ(p[299999], 0x42);
    } else {
        EXPECT_EQ(static_cast<uint8_t*>(q)[299999], 0x42);
        p = static_cast<uint8_t*>(q);
    }
    EXPECT_TRUE(heap.Verify());
    heap.Free(p);
}

// Several threads make, grow and free large blocks of one heap: every
// block keeps its contents, and the cache its bounds.
TEST(SHeapMemoryLargeCacheTest, EightThreadsShareTheCache) {
    SHeapMemory heap;
    heap.SetLargeCacheLimit(size_t(24) << 20);
    std::atomic<int> nBad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(7 + t);
            std::vector<std::pair<uint8_t*, size_t>> live(6, {nullptr, 0});
            for (int i = 0; i < 400; ++i) {
                auto& [p, n] = live[rng() % live.size()];
                if (p != nullptr &&
                    (p[0] != static_cast<uint8_t>(n) || p[n - 1] != static_cast<uint8_t>(n >> 8))) {
                    nBad.fetch_add(1);
                }
                const size_t m = 65536 + rng() % (3 << 20);
                if (p != nullptr && rng() % 3 == 0) {
                    auto* q = static_cast<uint8_t*>(heap.Reallocate(p, std::max(m, n)));
                    if (q == nullptr || q[0] != static_cast<uint8_t>(n) ||
                        q[n - 1] != static_cast<uint8_t>(n >> 8)) {
                        nBad.fetch_add(1);
                    }
                    p = q;
                    n = std::max(m, n);
                } else {
                    heap.Free(p);
                    p = static_cast<uint8_t*>(heap.Allocate(m));
                    n = m;
                }
                if (p == nullptr) {
                    nBad.fetch_add(1);
                    n = 0;
                    continue;
                }
                p[0] = static_cast<uint8_t>(n);
                p[n - 1] = static_cast<uint8_t>(n >> 8);
                if (heap.GetLargeCacheBytes() > (size_t(24) << 20)) {
                    nBad.fetch_add(1);
                }
            }
            for (auto& [p, n] : live) {
                heap.Free(p);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(nBad.load(), 0);
    EXPECT_LE(heap.GetLargeCacheBytes(), size_t(24) << 20);
    EXPECT_LE(heap.GetLargeCacheCount(), SHeapMemory::kLargeCacheSlots);
    EXPECT_EQ(heap.GetArenaCount(SHeapMemory::ARENA_LARGE), 0u);
    EXPECT_TRUE(heap.Verify());
}

// The parts of the process-wide heap share one cache: a large block freed
// on one thread serves a block of another thread, whatever its part.
TEST_F(SHeapMemoryHooksTest, PartsShareTheCacheOfLargeBlocks) {
    InitializeHeapMemory();
    SHeapMemory* pHeap = GetProcessHeapMemory();
    const size_t nSize = 5000000;  // no other test asks for this size
    void* p = nullptr;
    std::thread([&] {
        p = vsl_stub_malloc(nSize);
        std::memset(p, 0x3C, nSize);
        vsl_stub_free(p);
    }).join();
    for (uint32_t i = 0; i < GetProcessHeapMemoryPartCount(); ++i) {
        EXPECT_EQ(GetProcessHeapMemory(i)->GetLargeCacheCount(), pHeap->GetLargeCacheCount());
    }
    void* q = nullptr;
    std::thread([&] { q = vsl_stub_malloc(nSize); }).join();
    EXPECT_EQ(q, p);
    ASSERT_NE(pHeap->FindArena(q), nullptr);
    EXPECT_EQ(SHeapMemory::GetArenaKind(pHeap->FindArena(q)), SHeapMemory::ARENA_LARGE);
    // grown through the hooks: contents kept
    static_cast<uint8_t*>(q)[nSize - 1] = 0x5D;
    auto* r = static_cast<uint8_t*>(vsl_stub_relloc(q, 3 * nSize));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[nSize - 2], 0x3C);
    EXPECT_EQ(r[nSize - 1], 0x5D);
    r[3 * nSize - 1] = 1;
    vsl_stub_free(r);
    for (uint32_t i = 0; i < GetProcessHeapMemoryPartCount(); ++i) {
        EXPECT_TRUE(GetProcessHeapMemory(i)->Verify());
    }
}

}  // namespace s_heap_memory_test
