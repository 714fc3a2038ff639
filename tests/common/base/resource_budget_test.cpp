// The child-process budget that the hostile-file tables run under.
#include "support/resource_budget.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

TEST(ResourceBudget, WorkWithinTheBudgetGivesItsResult) {
    // The lambda's return value travels back as nResult; 7 can't be mistaken for a
    // zero-initialised result.
    const qgx_test::BudgetResult r = qgx_test::RunWithinBudget(64 << 20, 20, [] {
        std::vector<char> bytes(1 << 20, 1);
        return bytes[5] == 1 ? 7 : 1;
    });
    EXPECT_TRUE(r.bFinished) << r.Describe();
    EXPECT_EQ(r.nResult, 7);
}

TEST(ResourceBudget, AnAllocationPastTheBudgetEndsTheChild) {
    const qgx_test::BudgetResult r = qgx_test::RunWithinBudget(16 << 20, 20, [] {
        // At 32 times the 16 MiB budget, the request is too large whatever the child already uses.
        void* p = std::malloc(size_t(512) << 20);
        std::memset(p, 1, 16);
        std::free(p);
        return 0;
    });
    EXPECT_TRUE(r.bOverMemory) << r.Describe();
    EXPECT_FALSE(r.bFinished);
}

TEST(ResourceBudget, WorkPastTheTimeIsStopped) {
    const qgx_test::BudgetResult r = qgx_test::RunWithinBudget(16 << 20, 1, [] {
        for (;;) {
            // The child sleeps here and uses almost no processor time, so the limit has to count
            // elapsed time.
            pause();
        }
        return 0;
    });
    EXPECT_TRUE(r.bOverTime) << r.Describe();
}

}  // namespace
