/*
 * Takes a range of code memory through its whole life (reserve, commit, write, make executable,
 * call, decommit, release), then checks how forced commit failures and rejected arguments are
 * reported.
 */
#include "platform/core/code_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(CodeMemory, ReserveCommitWriteExecuteRelease) {
    const size_t nPage = Platform::CodePageSize();
    ASSERT_GE(nPage, 4096u);
    const size_t nSize = 16 * nPage;
    auto* p = static_cast<uint8_t*>(Platform::CodeReserve(nSize));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % nPage, 0u);
    // Only the second of the 16 reserved pages is committed, which shows that a commit works at an
    // offset inside the reservation.
    ASSERT_TRUE(Platform::CodeCommit(p + nPage, nPage));
    EXPECT_EQ(p[nPage], 0);  // zero-filled
    // mov eax, 7; ret
    const uint8_t code[] = {0xB8, 7, 0, 0, 0, 0xC3};
    std::memcpy(p + nPage, code, sizeof(code));
    ASSERT_TRUE(Platform::CodeProtectExecute(p + nPage, nPage));
    EXPECT_EQ(reinterpret_cast<int (*)()>(p + nPage)(), 7);
    Platform::CodeDecommit(p + nPage, nPage);
    Platform::CodeRelease(p, nSize);
}

TEST(CodeMemory, CommitFailuresHook) {
    const size_t nPage = Platform::CodePageSize();
    void* p = Platform::CodeReserve(2 * nPage);
    ASSERT_NE(p, nullptr);
    // A count of 1 is used up by the next commit, so the first call fails and the identical second
    // call succeeds.
    Platform::SetCodeCommitFailures(1);
    EXPECT_FALSE(Platform::CodeCommit(p, nPage));
    EXPECT_TRUE(Platform::CodeCommit(p, nPage));
    Platform::SetCodeCommitFailures(0);
    EXPECT_EQ(Platform::CodeReserve(0), nullptr);
    EXPECT_FALSE(Platform::CodeProtectExecute(nullptr, nPage));
    Platform::CodeRelease(p, 2 * nPage);
}

}  // namespace
