// What the engine asks the platform about itself: memory, the time zone,
// the platform record, the processor's features and logical processors,
// formatted debug output and the message box.
#pragma once

#include <cstdint>

#include "platform/core/qgx_export.h"

namespace MirelGL {
class MGLAbstractWindow;
}

namespace SSystem {

// The native window that owns a message box asked for with a window (null:
// the program's first window), as the window library answers it; it
// installs the resolver when it is set up. Without one, boxes have no
// owner. Returns the previous resolver.
using MessageBoxOwnerResolver = void* (*)(MirelGL::MGLAbstractWindow* pWindow);
QGX_EXPORT MessageBoxOwnerResolver SetMessageBoxOwnerResolver(MessageBoxOwnerResolver pfnResolver);

// Byte counts of memory.
struct MEMORY_STATUS {
    uint64_t m_nTotalPhysical;
    uint64_t m_nAvailablePhysical;
    uint64_t m_nTotalVirtual;      // the process's address space
    uint64_t m_nAvailableVirtual;  // what the process has not mapped of it
};
static_assert(sizeof(MEMORY_STATUS) == 32);

// Platform family and platform words. The engine tells its platforms apart
// by the family; on the Windows family the platform word chooses between
// the narrow (0x1000001) and the wide text calls, and environment files pick
// their "save_dir" elements by it (1 for 0x1000001, 2 for the others).
//
// This Linux build reports the Windows family, the NT platform, version
// 10.0: its platform layer gives the services of that platform (UTF-16 text
// through the wide calls, a per-user application-data folder), so data
// written for it (environment files with their "save_dir" elements for
// platform 2) is read here as it is there.
enum : uint32_t {
    PLATFORM_FAMILY_WINDOWS = 0x1000000,
    PLATFORM_WINDOWS_ANSI = 0x1000001,
    PLATFORM_WINDOWS_NT = 0x1000002,
    PLATFORM_WINDOWS_NT_SERVER = 0x1000003,
};

struct PLATFORM_INFORMATION {
    uint32_t m_nFamily;
    uint32_t m_nPlatform;
    uint32_t m_nVersion;  // major << 16 | minor
    uint32_t m_nSize;     // 32
    uint32_t m_nReserved[4];
};
static_assert(sizeof(PLATFORM_INFORMATION) == 32);

// Fills the record (see the platform words above).
QGX_EXPORT void GetPlatformInformation(PLATFORM_INFORMATION& info);

// The platform record: filled from the start (it is a constant of this
// build; InitializeSystemInformation writes the same values again).
// g_cpuFeatures and g_cpuLogicalCount are filled by library set-up and read
// 0 until then.
QGX_EXPORT extern PLATFORM_INFORMATION g_infoPlatform;
// The enabled processor features (2 MMX, 8 SSE, 0x10 SSE2, 0x20 SSE3): the
// base library's processor-type word, refreshed whenever that word changes.
QGX_EXPORT extern uint64_t g_cpuFeatures;
// Logical processors the process may run on.
QGX_EXPORT extern uint32_t g_cpuLogicalCount;

// Fills the three globals above (library set-up calls it; again is harmless).
QGX_EXPORT void InitializeSystemInformation();

}  // namespace SSystem

extern "C" {

// Message-box kinds and results.
enum : int32_t {
    VSL_MB_OK = 0,
    VSL_MB_OKCANCEL = 1,
    VSL_MB_YESNO = 2,
    VSL_MB_YESNOCANCEL = 3,
    VSL_MB_RETRYCANCEL = 4,
    VSL_MB_ABORTRETRYIGNORE = 5,
};
enum : int32_t {
    VSL_ID_OK = 0,
    VSL_ID_CANCEL = 1,
    VSL_ID_YES = 2,
    VSL_ID_NO = 3,
    VSL_ID_RETRY = 4,
    VSL_ID_ABORT = 5,
    VSL_ID_IGNORE = 6,
};

QGX_EXPORT void vslGetMemoryStatus(SSystem::MEMORY_STATUS& status);

// The time zone now: its bias (UTC minus local time, daylight saving
// included) in seconds; its name (standard or daylight, whichever is in
// force) copied unit by unit into pName up to nCapacity units, with the
// terminating zero when it fits. On failure an empty name and 0.
QGX_EXPORT int32_t vslGetTimeZone(char16_t* pName, uint32_t nCapacity);

// Features of the processor: 2 MMX, 8 SSE, 0x10 SSE2, 0x20 SSE3 (the
// processor-type word's detection, each bit only with those it needs).
QGX_EXPORT uint64_t vslGetCpuFeatures();
// Logical processors in the process's affinity mask; 0 when unknown.
QGX_EXPORT uint32_t vslGetLogicalProcessorCount();

// The address of the function (or object) of that name that the program's
// own executable exports, or null: the name is converted to the ANSI code
// page and looked up among the main executable's exports only, never among
// the libraries it loaded. A null name gives null.
QGX_EXPORT void* vslGetMainModuleProc(const char16_t* pName);

// printf-style text (at most 4,095 characters) to the debug output.
QGX_EXPORT void vslDebugPrintf(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

// A message box of the given kind through the dialog service; the result is
// one of VSL_ID_*, or the platform's own answer when it is none of them.
// The box is owned by the native window of pWindow, or of the first window
// of the window list when pWindow is null (see SetMessageBoxOwnerResolver).
QGX_EXPORT int32_t vslMessageBox(const char16_t* pText, const char16_t* pCaption, int32_t nKind,
                                 MirelGL::MGLAbstractWindow* pWindow);
QGX_EXPORT int32_t vslShowMessageBox(const char16_t* pText, const char16_t* pCaption, int32_t nKind,
                                     void* hOwner);

}  // extern "C"
