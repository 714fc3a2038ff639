// A millisecond stopwatch over the monotonic high-resolution counter, which
// players freeze while they pause.
#pragma once

#include <cstdint>

#include "platform/core/qgx_export.h"

namespace SSystem {

class QGX_EXPORT SStopwatch {
public:
    // Starts at once.
    SStopwatch();

    // Milliseconds since the start: the frozen reading rounded to the
    // nearest integer (ties to even) once frozen.
    int64_t GetElapsedMs() const;
    // The same as a real number.
    double GetElapsedMsReal() const;
    // Restarts so that the stopwatch reads nMs now, and unfreezes it.
    void SetElapsedMs(int64_t nMs);
    // Keeps the present reading from now on (does nothing when frozen).
    void Freeze();

private:
    // The counter now, in its ticks (milliseconds without a counter).
    int64_t Now() const;

    int64_t m_nStart;
    uint64_t m_nFrequency;  // counter ticks per second; 0 without a counter
    double m_rFrozen;
    uint8_t m_bHasCounter;
    uint8_t m_bFrozen;
};

}  // namespace SSystem
