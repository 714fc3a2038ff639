/*
 * Checks that a slot holds a separate value for each thread, starting as null, and that current
 * thread ids are nonzero and distinct; helper threads are joined before their results are read.
 */
#include "platform/thread/thread_local_slot.h"

#include <gtest/gtest.h>

#include <thread>

TEST(ThreadLocalSlot, EachThreadSeesItsOwnValue) {
    Platform::TlsIndex index = Platform::TlsAlloc();
    ASSERT_NE(index, Platform::kTlsOutOfIndexes);
    int mine = 1, theirs = 2;
    EXPECT_EQ(Platform::TlsGetValue(index), nullptr);
    EXPECT_TRUE(Platform::TlsSetValue(index, &mine));
    std::thread([&] {
        EXPECT_EQ(Platform::TlsGetValue(index), nullptr);
        Platform::TlsSetValue(index, &theirs);
        // The helper's value must not replace the one the first thread stored, which is read again
        // after the join.
        EXPECT_EQ(Platform::TlsGetValue(index), &theirs);
    }).join();
    EXPECT_EQ(Platform::TlsGetValue(index), &mine);
    EXPECT_TRUE(Platform::TlsFree(index));
    // A slot can be freed once; the second call reports failure.
    EXPECT_FALSE(Platform::TlsFree(index));
}

TEST(ThreadLocalSlot, ThreadIdsDifferBetweenThreads) {
    uint32_t here = Platform::GetCurrentThreadId();
    uint32_t there = 0;
    std::thread([&] { there = Platform::GetCurrentThreadId(); }).join();
    EXPECT_NE(here, 0u);
    EXPECT_NE(there, 0u);
    EXPECT_NE(here, there);
}
