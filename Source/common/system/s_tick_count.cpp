/*
 * Adds up wrapped differences of the 32-bit millisecond count; the total holds while calls come
 * less than 2^32 milliseconds apart.
 */
#include "common/system/s_tick_count.h"

#include "common/system/s_synchronism.h"
#include "platform/core/clock.h"

namespace {

uint32_t g_nLastReading = 0;
uint64_t g_nTotal = 0;

}  // namespace

uint64_t vslGetTickCount64() {
    SSystem::SCriticalSectionLock lock(*SSystem::g_csmutexGlobal);
    uint32_t nNow = Platform::GetMillisecondCount();
    g_nTotal += uint32_t(nNow - g_nLastReading);
    g_nLastReading = nNow;
    return g_nTotal;
}
