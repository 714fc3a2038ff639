#include "common/base/codec/orvix_probability_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "common/base/codec/orvix_reference_decode.h"

namespace {

void ExpectSortedAndSummed(const OrvixProbabilityModel& m) {
    uint32_t nSum = 0;
    for (uint32_t i = 0; i < m.m_nEntryCount; ++i) {
        nSum += m.m_entries[i].m_nCount;
        if (i > 0) {
            ASSERT_GE(m.m_entries[i - 1].m_nCount, m.m_entries[i].m_nCount) << i;
        }
    }
    ASSERT_EQ(nSum, m.m_nTotal);
}

}  // namespace

TEST(OrvixProbabilityModel, InitializeGivesTheFreshState) {
    auto m = std::make_unique<OrvixProbabilityModel>();
    std::memset(m.get(), 0xAB, sizeof(*m));
    m->Initialize();
    EXPECT_EQ(m->m_nTotal, 257u);
    EXPECT_EQ(m->m_nEntryCount, 257u);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(m->m_entries[i].m_nCount, 1);
        EXPECT_EQ(m->m_entries[i].m_nSymbol, i);
    }
    EXPECT_EQ(m->m_entries[256].m_nCount, 1);
    EXPECT_EQ(m->m_entries[256].m_nSymbol, -1);
    for (const OrvixChildSlot& slot : m->m_children) {
        EXPECT_EQ(slot.m_nCount, 0);
        EXPECT_EQ(slot.m_nChild, -1);
    }
}

TEST(OrvixProbabilityModel, IncreaseMovesPastSmallerCountsOnly) {
    auto m = std::make_unique<OrvixProbabilityModel>();
    m->Initialize();
    // Equal to its predecessors before the increase: moves to the front.
    EXPECT_EQ(m->IncreaseSymbol(5), 0u);
    EXPECT_EQ(m->m_entries[0].m_nSymbol, 5);
    EXPECT_EQ(m->m_entries[0].m_nCount, 2);
    EXPECT_EQ(m->m_entries[5].m_nSymbol, 4);  // the others shifted up by one
    EXPECT_EQ(m->m_entries[6].m_nSymbol, 6);
    // Stops behind an entry of equal count.
    EXPECT_EQ(m->IncreaseSymbol(256), 1u);
    EXPECT_EQ(m->m_entries[1].m_nSymbol, -1);
    EXPECT_EQ(m->m_entries[0].m_nSymbol, 5);
    // Stops behind a greater count.
    m->IncreaseSymbol(0);                 // symbol 5: 3
    EXPECT_EQ(m->IncreaseSymbol(1), 1u);  // the escape: 3, behind symbol 5's 3
    EXPECT_EQ(m->m_nTotal, 261u);
    ExpectSortedAndSummed(*m);
}

TEST(OrvixProbabilityModel, TotalOf8192HalvesEveryCount) {
    auto m = std::make_unique<OrvixProbabilityModel>();
    m->Initialize();
    // Symbol 1 gets count 2, symbol 2 count 3, symbol 0 the rest.
    uint32_t nCum;
    auto increase = [&](int s) { m->IncreaseSymbol(uint32_t(m->FindSymbol(s, &nCum))); };
    increase(1);
    increase(2);
    increase(2);
    m->m_children[3].m_nCount = 9;
    while (m->m_nTotal < 8191) {
        m->IncreaseSymbol(uint32_t(m->FindSymbol(0, &nCum)));
    }
    uint32_t nBefore = m->m_entries[0].m_nCount;
    m->IncreaseSymbol(uint32_t(m->FindSymbol(0, &nCum)));
    auto countOf = [&](int s) { return m->m_entries[m->FindSymbol(s, &nCum)].m_nCount; };
    EXPECT_EQ(countOf(0), (nBefore + 1 + 1) >> 1);
    EXPECT_EQ(countOf(2), 2);  // 3 -> 2
    EXPECT_EQ(countOf(1), 1);  // 2 -> 1
    EXPECT_EQ(countOf(7), 1);  // 1 stays 1
    EXPECT_EQ(m->m_children[3].m_nCount, 4);
    EXPECT_LT(m->m_nTotal, 8192u);
    ExpectSortedAndSummed(*m);
}

TEST(OrvixProbabilityModel, RandomIncreasesKeepOrderAndTotal) {
    auto m = std::make_unique<OrvixProbabilityModel>();
    m->Initialize();
    std::mt19937 rng(4);
    for (int i = 0; i < 100000; ++i) {
        uint32_t nIndex = rng() % 40 == 0 ? rng() % 257 : rng() % 8;
        m->IncreaseSymbol(nIndex);
        if (i % 997 == 0) {
            ExpectSortedAndSummed(*m);
        }
    }
    ExpectSortedAndSummed(*m);
    EXPECT_LT(m->m_nTotal, 8192u);
}

TEST(OrvixProbabilityModel, CostIsTheDoublingsToReachTheTotal) {
    auto m = std::make_unique<OrvixProbabilityModel>();
    m->Initialize();
    EXPECT_EQ(m->CostOf(0), 9u);  // 1 -> 512 >= 257
    m->m_entries[0].m_nCount = 257;
    EXPECT_EQ(m->CostOf(0), 0u);
    m->m_entries[0].m_nCount = 128;
    EXPECT_EQ(m->CostOf(0), 2u);
}

// The lookup of a target in the counts gives what a walk over the entries
// one by one gives, for every target, in models of every fill (the words
// after the last entry hold large counts that must never be chosen).
TEST(OrvixProbabilityModel, LocateTargetMatchesAWalkOverTheEntries) {
    std::mt19937 rng(7);
    auto pModel = std::make_unique<OrvixProbabilityModel>();
    for (uint32_t nEntries : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 31u, 100u, 252u, 256u, 257u}) {
        pModel->Initialize();
        for (auto& entry : pModel->m_entries) {
            entry.m_nCount = 0xFFFF;
            entry.m_nSymbol = 0x7FFF;
        }
        pModel->m_nReserved2[0] = pModel->m_nReserved2[1] = pModel->m_nReserved2[2] = 0xFFFF;
        pModel->m_nEntryCount = nEntries;
        pModel->m_nTotal = 0;
        for (uint32_t i = 0; i < nEntries; ++i) {
            pModel->m_entries[i].m_nCount = uint16_t(i % 5 == 4 ? 0 : 1 + rng() % 60);
            pModel->m_nTotal += pModel->m_entries[i].m_nCount;
        }
        for (uint32_t t = 0; t <= pModel->m_nTotal + 2; ++t) {
            int32_t nExpected = -1;
            uint32_t nExpectedSum = 0;
            uint32_t nSum = 0;
            for (uint32_t i = 0; i < nEntries; ++i) {
                if (t < nSum + pModel->m_entries[i].m_nCount) {
                    nExpected = int32_t(i);
                    nExpectedSum = nSum;
                    break;
                }
                nSum += pModel->m_entries[i].m_nCount;
            }
            uint32_t nCumulative = 12345, nCount = 12345;
            const int32_t nGot = pModel->LocateTarget(t, &nCumulative, &nCount);
            ASSERT_EQ(nGot, nExpected) << nEntries << " entries, target " << t;
            if (nGot >= 0) {
                EXPECT_EQ(nCumulative, nExpectedSum);
                EXPECT_EQ(nCount, pModel->m_entries[nGot].m_nCount);
            }
        }
    }
}

TEST(OrvixProbabilityModel, IncreaseMatchesTheOneStepWalk) {
    // Models of every shape, sorted by falling count as the coders keep them
    // and in any order too, with counts up to the 16-bit edge (the count of
    // 0xFFFF wraps to 0 and stays): the entry lands where the one-place walk
    // puts it and every other byte of the model agrees.
    std::mt19937 rng(72);
    auto pGot = std::make_unique<OrvixProbabilityModel>();
    auto pWant = std::make_unique<OrvixProbabilityModel>();
    for (int nRound = 0; nRound < 3000; ++nRound) {
        pWant->Initialize();
        const uint32_t nShape = uint32_t(nRound % 4);
        const uint32_t nEntries = nShape == 0 ? 257 : 1 + rng() % 257;
        pWant->m_nEntryCount = nEntries;
        pWant->m_nTotal = 0;
        const uint32_t nCountLimit = nShape == 3 ? 0x10000 : 1 + rng() % 40;
        for (uint32_t i = 0; i < nEntries; ++i) {
            uint32_t c = rng() % nCountLimit;
            if (nShape == 3 && rng() % 4 == 0) {
                c = 0xFFFF;
            }
            pWant->m_entries[i].m_nCount = uint16_t(c);
            pWant->m_entries[i].m_nSymbol = int16_t(i);
        }
        if (nShape != 2) {
            // Falling counts, with long stretches of equal ones.
            std::sort(pWant->m_entries, pWant->m_entries + nEntries,
                      [](const OrvixProbabilityEntry& a, const OrvixProbabilityEntry& b) {
                          return a.m_nCount > b.m_nCount;
                      });
        }
        for (uint32_t i = 0; i < nEntries; ++i) {
            pWant->m_nTotal += pWant->m_entries[i].m_nCount;
        }
        if (rng() % 3 == 0) {
            pWant->m_nTotal = 8191 - rng() % 3;  // the next increase may halve
        }
        std::memcpy(pGot.get(), pWant.get(), sizeof(OrvixProbabilityModel));
        for (int nStep = 0; nStep < 40; ++nStep) {
            const uint32_t nIndex = nStep % 2 == 0 ? rng() % nEntries : nEntries - 1;
            const uint32_t nWant = orvix_reference::IncreaseSymbol(*pWant, nIndex);
            ASSERT_EQ(pGot->IncreaseSymbol(nIndex), nWant) << nRound << " step " << nStep;
            ASSERT_EQ(std::memcmp(pGot.get(), pWant.get(), sizeof(OrvixProbabilityModel)), 0)
                << nRound << " step " << nStep;
        }
    }
}
