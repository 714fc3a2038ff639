// The window menu: a menu bar or popup menu built from a tree of named
// items. Each item name maps to a command number through one process-wide
// table, so that a chosen item comes back to its window as a command number
// and reaches the command interface by name.
#pragma once

#include <cstdint>

#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLWindowMenu : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLWindowMenu)
public:
    // The first command number; a name's number is this plus its index.
    enum : uint32_t { kFirstCommandId = 4096 };

    MGLWindowMenu() = default;
    ~MGLWindowMenu() override = default;

    // The command table (under SSystem::g_csmutexGlobal): 0 for a null or
    // empty name, else the name's number (a new name is appended).
    static uint32_t CommandIdFromName(const char16_t* pwszName);
    // The name of a number; false (and nothing written) outside the table.
    static bool CommandNameFromId(uint32_t nId, SSystem::SString& name);

    // Command names in the order they were first registered; only grows.
    static SSystem::SObjectArray<SSystem::SString> m_mapCommandIDs;
};

}  // namespace MirelGL
