// A quick random source seeded from the clocks: a linear congruential step
// stirred with the high-resolution counter on every draw. Not suitable where
// numbers must be unpredictable to an adversary.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "platform/core/qgx_export.h"

namespace MirelCL {

class MCLRandomizer {
public:
    QGX_EXPORT static VSLRuntimeClass m_RuntimeClass;

    uint32_t m_nState = 0;
    uint32_t m_nCounter = 0;

    // Seeds the state from the local time, the millisecond counter and the
    // high-resolution counter.
    QGX_EXPORT void Randomize();
    // The next number; with a range other than 0, reduced to 0 .. range - 1.
    QGX_EXPORT uint32_t QuickInt(uint32_t nRange);

    // The linear congruential step that both take.
    static uint32_t Step(uint32_t nState) { return nState * 251u + 9685387u; }
};

}  // namespace MirelCL
