/*
 * Looks up monitors by rectangle, handle or name, and searches, switches and restores display
 * modes. Monitor data comes afresh from the platform service on each call; a handle is a position
 * in the list returned at that moment, so it holds only while that list keeps its order. The
 * object itself remembers the mode last found and whether a switch is in force. FindDisplayMode
 * fills the record, ChangeDisplayMode sends it to the service, and RestoreDisplayMode undoes the
 * switch, so a search must succeed before a change.
 */
#include "common/graphics/window/mgl_display_mode.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/graphics/window/mgl_window_text.h"
#include "platform/ui/window_service.h"

namespace MirelGL {

namespace {

Platform::WindowRect ToRect(const MGLWindowRect& r) {
    return Platform::WindowRect{r.x, r.y, r.w, r.h};
}
MGLWindowRect FromRect(const Platform::WindowRect& r) {
    return MGLWindowRect{r.x, r.y, r.width, r.height};
}

// The monitor of a device name; the primary one for a null or empty name.
std::string MonitorOf(const char16_t* pwszDevice) {
    if (pwszDevice != nullptr && pwszDevice[0] != 0) {
        return WindowTextToUtf8(pwszDevice);
    }
    for (const Platform::MonitorInfo& m : Platform::GetMonitors()) {
        if (m.primary) {
            return m.name;
        }
    }
    // With no monitor marked primary, the empty name goes on to the service as it is.
    return "";
}

}  // namespace

VSL_IMPLEMENT_DYNAMIC(MGLDisplayMode, "MGLDisplayMode", VSLObject)

MGLDisplayMode::~MGLDisplayMode() {
    RestoreDisplayMode();
}

const char16_t* MGLDisplayMode::GetMonitorName(const MGLWindowRect& rect, SSystem::SString& strName,
                                               MGLMonitorHandle* phMonitor) {
    // Cleared first, so a caller that ignores a null result does not read an older name.
    strName = SSystem::SString();
    Platform::MonitorInfo monitor;
    if (!Platform::MonitorFromRect(ToRect(rect), &monitor)) {
        return nullptr;
    }
    std::vector<Platform::MonitorInfo> monitors = Platform::GetMonitors();
    for (size_t i = 0; i < monitors.size(); ++i) {
        // The handle is a list position, so the monitor is found again by name: the third entry
        // gives handle 3.
        if (monitors[i].name == monitor.name) {
            if (phMonitor != nullptr) {
                *phMonitor = i + 1;
            }
        }
    }
    strName = SSystem::SString(monitor.name.c_str());
    return strName.GetText();
}

int MGLDisplayMode::GetMonitorRects(MGLMonitorHandle hMonitor, MGLWindowRect& rectMonitor,
                                    MGLWindowRect& rectWork) {
    std::vector<Platform::MonitorInfo> monitors = Platform::GetMonitors();
    // Zero and handles beyond the current list are refused, and both rectangles stay untouched.
    if (hMonitor == 0 || hMonitor > monitors.size()) {
        return 1;
    }
    rectMonitor = FromRect(monitors[hMonitor - 1].rect);
    rectWork = FromRect(monitors[hMonitor - 1].work);
    return 0;
}

int MGLDisplayMode::FindMonitorByName(const char16_t* pwszName, MGLWindowRect& rectMonitor,
                                      MGLWindowRect& rectWork, MGLMonitorHandle* phMonitor) {
    if (pwszName == nullptr) {
        return 1;
    }
    std::string name = WindowTextToUtf8(pwszName);
    std::vector<Platform::MonitorInfo> monitors = Platform::GetMonitors();
    for (size_t i = 0; i < monitors.size(); ++i) {
        if (monitors[i].name == name) {
            rectMonitor = FromRect(monitors[i].rect);
            rectWork = FromRect(monitors[i].work);
            if (phMonitor != nullptr) {
                *phMonitor = i + 1;
            }
            return 0;
        }
    }
    return 1;
}

void MGLDisplayMode::ClampToMonitor(MGLWindowPoint& pt, MGLWindowSize& size, bool fKeepSize) {
    // The primary screen, taken from 0, 0, serves when no monitor is found for the rectangle.
    Platform::WindowRect screen = Platform::GetPrimaryScreenRect();
    int32_t left = 0, top = 0, right = screen.width, bottom = screen.height;
    SSystem::SString name;
    MGLMonitorHandle hMonitor = 0;
    MGLWindowRect rectMonitor, rectWork;
    if (GetMonitorName(MGLWindowRect{pt.x, pt.y, size.w, size.h}, name, &hMonitor) != nullptr &&
        GetMonitorRects(hMonitor, rectMonitor, rectWork) == 0) {
        left = rectMonitor.x;
        top = rectMonitor.y;
        right = rectMonitor.x + rectMonitor.w;
        bottom = rectMonitor.y + rectMonitor.h;
    }
    // The left and top edges win over the right and bottom ones. On a monitor from 0 to 1920, a
    // width of 800 at 1500 moves to 1120; a width of 2400 gives -480, which is raised to 0.
    pt.x = std::max(std::min(pt.x, right - size.w), left);
    pt.y = std::max(std::min(pt.y, bottom - size.h), top);
    if (!fKeepSize) {
        // After the move only a window larger than the monitor still sticks out, such as the 2400
        // wide one, cut here to 1920.
        if (pt.x + size.w > right) {
            size.w = right - pt.x;
        }
        if (pt.y + size.h > bottom) {
            size.h = bottom - pt.y;
        }
    }
}

void* MGLDisplayMode::GetAdapterOfMonitor(void*, MGLMonitorHandle, uint32_t* pIndex) {
    if (pIndex != nullptr) {
        *pIndex = 0;
    }
    return nullptr;
}

uint32_t MGLDisplayMode::GetMonitorFrequency(const char16_t* pwszDevice) {
    Platform::DisplayModeInfo mode;
    if (!Platform::GetCurrentDisplayMode(MonitorOf(pwszDevice), &mode)) {
        // Zero stands for an unknown rate.
        return 0;
    }
    return static_cast<uint32_t>(mode.refresh);
}

int MGLDisplayMode::FindDisplayMode(int32_t w, int32_t h, int32_t b, int32_t f,
                                    const char16_t* pwszDevice) {
    std::string monitor = MonitorOf(pwszDevice);
    // Zero depth or rate asks for what the monitor runs now; an unreadable depth becomes 32.
    if (b == 0) {
        Platform::DisplayModeInfo current;
        b = Platform::GetCurrentDisplayMode(monitor, &current) ? current.bitsPerPixel : 32;
    }
    if (f == 0) {
        f = static_cast<int32_t>(GetMonitorFrequency(pwszDevice));
    }
    // The level only rises. For 1024x768, 32 bits, 60 Hz: 1280x1024 gives 1, 1024x768 at 16 bits
    // gives 2, at 32 bits and 75 Hz gives 3, and at 60 Hz gives 4, which ends the search.
    int level = 0;
    Platform::DisplayModeInfo kept;
    for (const Platform::DisplayModeInfo& mode : Platform::GetDisplayModes(monitor)) {
        if (mode.width < w || mode.height < h) {
            continue;
        }
        if (level == 0) {
            kept = mode;
            level = 1;
        } else if (level == 1) {
            // Among larger modes the smaller sum of width and height wins: 1280x720 (2000) beats
            // 1280x1024 (2304). At equal size the wanted depth wins.
            if (mode.width + mode.height < kept.width + kept.height ||
                (mode.width == kept.width && mode.height == kept.height &&
                 mode.bitsPerPixel == b)) {
                kept = mode;
            }
        }
        if (mode.width == w && mode.height == h) {
            if (level < 2) {
                kept = mode;
                level = 2;
            }
            // A deeper mode counts too: 32 bits satisfy a wish for 24.
            if (mode.bitsPerPixel >= b) {
                if (level < 3) {
                    kept = mode;
                    level = 3;
                }
                if (mode.refresh == f) {
                    kept = mode;
                    level = 4;
                    break;
                }
            }
        }
    }
    // When nothing fits, the record keeps its former contents, so the level must be checked before
    // ChangeDisplayMode.
    if (level != 0) {
        m_mode =
            MGLDisplayModeRecord{kept.width, kept.height, kept.bitsPerPixel, kept.refresh, kept.id};
    }
    return level;
}

int MGLDisplayMode::ChangeDisplayMode(const char16_t* pwszDevice) {
    Platform::DisplayModeInfo mode{m_mode.nWidth, m_mode.nHeight, m_mode.nBitsPerPixel,
                                   m_mode.nFrequency, m_mode.idMode};
    if (!Platform::ChangeDisplayMode(MonitorOf(pwszDevice), mode)) {
        return 1;
    }
    // Set only after the service has accepted the mode, so a refused switch leaves nothing to
    // restore.
    m_fChanged = 1;
    return 0;
}

int MGLDisplayMode::RestoreDisplayMode() {
    if (m_fChanged != 0) {
        // On failure the flag stays set, and a later call, at the latest from the destructor,
        // tries again.
        if (!Platform::RestoreDisplayModes()) {
            return 1;
        }
        m_fChanged = 0;
    }
    return 0;
}

}  // namespace MirelGL
