/*
 * Measures elapsed milliseconds as the distance from m_nStart to the current reading of Now. With
 * a performance counter the distance is converted by its frequency; without one it is taken as
 * milliseconds directly. Freeze replaces the running value with a stored one until SetElapsedMs
 * starts the watch again.
 */
#include "common/system/s_stopwatch.h"

#include <cmath>

#include "common/system/s_tick_count.h"
#include "platform/core/clock.h"

namespace SSystem {

namespace {

// ticks * 1000 / frequency without the product overflowing 64 bits (a
// counter of 1e9 ticks per second would overflow it after 106 days).
int64_t TicksToMs(int64_t nTicks, uint64_t nFrequency) {
    const auto f = static_cast<int64_t>(nFrequency);
    // Whole seconds and the remainder are converted separately: at 10,000,000 ticks per second,
    // 25,000,000 ticks give 2000 + 500 = 2500 ms.
    return nTicks / f * 1000 + nTicks % f * 1000 / f;
}

// The inverse: ms * frequency / 1000, also without overflow.
int64_t MsToTicks(int64_t nMs, uint64_t nFrequency) {
    const auto f = static_cast<int64_t>(nFrequency);
    return nMs / 1000 * f + nMs % 1000 * f / 1000;
}

}  // namespace

SStopwatch::SStopwatch() : m_rFrozen(0), m_bFrozen(0) {
    m_nFrequency = Platform::GetPerformanceFrequency();
    // Settled once here; the conversions that divide by the frequency run only when this is 1, so
    // never with 0.
    m_bHasCounter = m_nFrequency != 0 ? 1 : 0;
    if (m_bHasCounter != 0) {
        uint64_t nCounter = 0;
        m_nStart = Platform::QueryPerformanceCounter(&nCounter)
                       ? static_cast<int64_t>(nCounter)
                       : static_cast<int64_t>(Platform::GetMillisecondCount());
    } else {
        m_nStart = static_cast<int64_t>(vslGetTickCount64());
    }
}

int64_t SStopwatch::Now() const {
    if (m_bHasCounter == 0) {
        return static_cast<int64_t>(vslGetTickCount64());
    }
    uint64_t nCounter = 0;
    Platform::QueryPerformanceCounter(&nCounter);
    return static_cast<int64_t>(nCounter);
}

int64_t SStopwatch::GetElapsedMs() const {
    if (m_bFrozen != 0) {
        // Rounds to the nearest whole number, by default with halves going to the even one: 2.5
        // gives 2 and 3.5 gives 4.
        return static_cast<int64_t>(std::nearbyint(m_rFrozen));
    }
    const int64_t nTicks = Now() - m_nStart;
    return m_bHasCounter != 0 ? TicksToMs(nTicks, m_nFrequency) : nTicks;
}

double SStopwatch::GetElapsedMsReal() const {
    if (m_bFrozen != 0) {
        return m_rFrozen;
    }
    const int64_t nTicks = Now() - m_nStart;
    return m_bHasCounter != 0
               ? static_cast<double>(nTicks) * 1000.0 / static_cast<double>(m_nFrequency)
               : static_cast<double>(nTicks);
}

void SStopwatch::SetElapsedMs(int64_t nMs) {
    const int64_t nNow = Now();
    if (m_bHasCounter != 0) {
        // Moves the start back so that the wanted time seems to have passed already: with the
        // counter at 50,000,000 and 10,000,000 ticks per second, 2000 ms puts the start at
        // 30,000,000.
        m_nStart = nMs == 0 ? nNow : nNow - MsToTicks(nMs, m_nFrequency);
    } else {
        m_nStart = nNow - nMs;
    }
    m_bFrozen = 0;
}

void SStopwatch::Freeze() {
    if (m_bFrozen == 0) {
        // Taken before the flag is set, because GetElapsedMsReal returns the stored value once it
        // is. A second Freeze changes nothing.
        m_rFrozen = GetElapsedMsReal();
        m_bFrozen = 1;
    }
}

}  // namespace SSystem
