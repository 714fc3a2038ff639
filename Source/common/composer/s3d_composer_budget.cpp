/*
 * Keeps atomic counters of what is in use per kind, so that a producer can claim an amount before
 * making anything and hand it back later. Take and Give change a counter through compare-and-swap
 * loops. A claim that does not fit goes to NoteRefusal, which counts it and passes the new count
 * to ReportRefusal for the debug channel. The relaxed ordering protects the counts alone; it
 * publishes no other data between threads.
 */
#include "common/composer/s3d_composer_budget.h"

#include <cinttypes>

#include "common/system/s_system_info.h"

namespace MirelGL {

namespace {

// Indexed by Kind, so the order must follow the enum.
const char* const kBudgetKindNames[S3DComposerBudget::kindCount] = {
    "built vertices", "bytes of live bullets", "live sub-composition copies", "image pixels"};

}  // namespace

S3DComposerBudget::S3DComposerBudget() {
    const uint64_t kLimits[kindCount] = {kMaxBuiltVertices, kMaxBulletBytes, kMaxInstances,
                                         kMaxImagePixels};
    for (uint32_t k = 0; k < kindCount; ++k) {
        m_used[k].store(0, std::memory_order_relaxed);
        m_limits[k].store(kLimits[k], std::memory_order_relaxed);
        m_refusals[k].store(0, std::memory_order_relaxed);
    }
}

bool S3DComposerBudget::Take(Kind kind, uint64_t n, const char* pszWhat) {
    const uint64_t nLimit = GetLimit(kind);
    uint64_t nUsed = m_used[kind].load(std::memory_order_relaxed);
    do {
        // Testing n first keeps nLimit - n from wrapping, and subtracting avoids the overflow that
        // nUsed + n could have. With a limit of 4096 and n = 1, 4095 in use passes and 4096 is
        // refused.
        if (n > nLimit || nUsed > nLimit - n) {
            NoteRefusal(kind, n, pszWhat);
            return false;
        }
    } while (!m_used[kind].compare_exchange_weak(nUsed, nUsed + n, std::memory_order_relaxed));
    return true;
}

void S3DComposerBudget::Give(Kind kind, uint64_t n) {
    uint64_t nUsed = m_used[kind].load(std::memory_order_relaxed);
    // A failed exchange reloads nUsed, so the clamp is worked out again from the other thread's
    // value.
    while (!m_used[kind].compare_exchange_weak(nUsed, nUsed > n ? nUsed - n : 0,
                                               std::memory_order_relaxed)) {
    }
}

uint64_t S3DComposerBudget::GetTotalRefusals() const {
    uint64_t n = 0;
    for (uint32_t k = 0; k < kindCount; ++k) {
        n += GetRefusals(Kind(k));
    }
    return n;
}

void S3DComposerBudget::NoteRefusal(Kind kind, uint64_t nAsked, const char* pszWhat) {
    const uint64_t nCount = m_refusals[kind].fetch_add(1, std::memory_order_relaxed) + 1;
    ReportRefusal(kind, nAsked, nCount, pszWhat);
}

void S3DComposerBudget::ReportRefusal(Kind kind, uint64_t nAsked, uint64_t nCount,
                                      const char* pszWhat) {
    // the first refusal, then the 2nd, 4th, 8th, ...
    if ((nCount & (nCount - 1)) != 0) {
        return;
    }
    vslDebugPrintf("composition: %s refused: %" PRIu64 " %s would pass the budget (refusal %" PRIu64
                   ")\n",
                   pszWhat != nullptr ? pszWhat : "a producer", nAsked,
                   kBudgetKindNames[kind < kindCount ? kind : 0], nCount);
}

}  // namespace MirelGL
