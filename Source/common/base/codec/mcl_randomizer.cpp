/*
 * Seeds and draws quick pseudo-random numbers. Randomize folds clock readings into m_nState;
 * QuickInt stirs that state with the high-resolution counter, or now and then with the tick count
 * where the counter fails, then steps it.
 */
#include "common/base/codec/mcl_randomizer.h"

#include "common/system/s_tick_count.h"
#include "platform/core/clock.h"

namespace MirelCL {

VSLRuntimeClass MCLRandomizer::m_RuntimeClass = {"MirelCL::MCLRandomizer", nullptr, nullptr};

void MCLRandomizer::Randomize() {
    Platform::LocalTime t{};
    Platform::GetLocalTime(t);
    uint64_t nTicks = vslGetTickCount64();
    uint32_t nLow = uint32_t(nTicks);
    uint32_t nHigh = uint32_t(nTicks >> 32);
    uint32_t s = (uint32_t(t.second) + t.millisecond) * 256u + t.minute + t.hour;
    s = s * 256u + (nHigh ^ nLow) + t.day + t.month + t.year;
    uint64_t nCounter = 0;
    if (Platform::QueryPerformanceCounter(&nCounter)) {
        s ^= uint32_t(nCounter >> 32) ^ uint32_t(nCounter);
    }
    m_nState = Step(s) ^ nLow;
    m_nCounter = 0;
}

uint32_t MCLRandomizer::QuickInt(uint32_t nRange) {
    uint64_t nCounter = 0;
    if (Platform::QueryPerformanceCounter(&nCounter)) {
        m_nState ^= uint32_t(nCounter);
    } else {
        uint32_t nLow = uint32_t(vslGetTickCount64());
        if (++m_nCounter >= (nLow & 0xFF)) {
            m_nState += nLow;
            m_nCounter = 0;
        }
    }
    m_nState = Step(m_nState);
    if (nRange == 0) {
        return m_nState;
    }
    // The low bits of this power-of-two congruential step repeat quickly, so smaller ranges
    // discard 8 of them. The 24 bits left stop at 0xFFFFFF, hence the full state for larger
    // ranges.
    if (nRange >= 0x1000000) {
        return m_nState % nRange;
    }
    return (m_nState >> 8) % nRange;
}

}  // namespace MirelCL
