// Monitors and display modes as a window needs them: the monitor a
// rectangle lies on and its name, its full and work rectangles, clamping a
// window rectangle onto it, its refresh rate, the search for the display
// mode nearest to a wanted one, and switching to that mode and back.
// Monitors are those of the window service (RandR monitors on X11, named by
// their outputs).
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/graphics/window/mgl_abstract_window.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// A monitor: its position in the service's monitor list plus one; 0 none.
using MGLMonitorHandle = uintptr_t;

// The mode FindDisplayMode keeps.
struct MGLDisplayModeRecord {
    int32_t nWidth = 0, nHeight = 0;
    int32_t nBitsPerPixel = 0;
    int32_t nFrequency = 0;
    uint64_t idMode = 0;  // the backend's mode id
};

class QGX_EXPORT MGLDisplayMode : public VSLObject {
    VSL_DECLARE_DYNAMIC(MGLDisplayMode)
public:
    MGLDisplayMode() = default;
    // Restores a switched display mode.
    ~MGLDisplayMode() override;

    // The name of the monitor nearest to the rectangle (and its handle);
    // null when there is no monitor.
    const char16_t* GetMonitorName(const MGLWindowRect& rect, SSystem::SString& strName,
                                   MGLMonitorHandle* phMonitor);
    int GetMonitorRects(MGLMonitorHandle hMonitor, MGLWindowRect& rectMonitor,
                        MGLWindowRect& rectWork);
    int FindMonitorByName(const char16_t* pwszName, MGLWindowRect& rectMonitor,
                          MGLWindowRect& rectWork, MGLMonitorHandle* phMonitor);
    void ClampToMonitor(MGLWindowPoint& pt, MGLWindowSize& size, bool fKeepSize);
    // There is no DirectDraw here: always null (callers take adapter 0).
    void* GetAdapterOfMonitor(void* pGuid, MGLMonitorHandle hMonitor, uint32_t* pIndex);
    uint32_t GetMonitorFrequency(const char16_t* pwszDevice);
    // Quality level 0 (nothing) to 4 (exact size, depth and rate); the mode
    // found is kept for ChangeDisplayMode.
    int FindDisplayMode(int32_t nWidth, int32_t nHeight, int32_t nBitsPerPixel, int32_t nFrequency,
                        const char16_t* pwszDevice);
    int ChangeDisplayMode(const char16_t* pwszDevice);
    int RestoreDisplayMode();

    const MGLDisplayModeRecord& GetFoundMode() const { return m_mode; }
    bool IsChanged() const { return m_fChanged != 0; }

private:
    MGLDisplayModeRecord m_mode;
    uint8_t m_fChanged = 0;
};

}  // namespace MirelGL
