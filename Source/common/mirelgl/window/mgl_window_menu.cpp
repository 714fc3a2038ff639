/*
 * Gives each menu item name a stable command number and turns numbers back into names, with both
 * directions sharing one append-only table under the global lock.
 */
#include "common/mirelgl/window/mgl_window_menu.h"

#include "common/system/s_synchronism.h"

namespace MirelGL {

using SSystem::g_csmutexGlobal;

VSL_IMPLEMENT_DYNAMIC(MGLWindowMenu, "MGLWindowMenu", SSystem::SObject)

SSystem::SObjectArray<SSystem::SString> MGLWindowMenu::m_mapCommandIDs;

uint32_t MGLWindowMenu::CommandIdFromName(const char16_t* pwszName) {
    if (pwszName == nullptr || pwszName[0] == u'\0') {
        return 0;
    }
    // Held over search and append, or two threads could add the same name twice.
    SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
    SSystem::SString name(pwszName);
    uint32_t n = m_mapCommandIDs.GetLength();
    for (uint32_t i = 0; i < n; ++i) {
        const SSystem::SString* p = m_mapCommandIDs.GetAt(i);
        if (p != nullptr && *p == name) {
            return kFirstCommandId + i;
        }
    }
    m_mapCommandIDs.Add(new SSystem::SString(name));
    // n was read before the append, so it is the new index: the third name gets 4096 + 2 = 4098.
    return kFirstCommandId + n;
}

bool MGLWindowMenu::CommandNameFromId(uint32_t nId, SSystem::SString& name) {
    SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
    if (nId < kFirstCommandId || nId - kFirstCommandId >= m_mapCommandIDs.GetLength()) {
        return false;
    }
    const SSystem::SString* p = m_mapCommandIDs.GetAt(nId - kFirstCommandId);
    if (p == nullptr) {
        return false;
    }
    name = *p;
    return true;
}

}  // namespace MirelGL
