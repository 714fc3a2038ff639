/*
 * Hands out a static table of runtime class pointers that callers must not free; the count is
 * optional and follows the array's size.
 */
#include "common/dizadada/sprite/mglx_sprite_classes.h"

#include "common/dizadada/sprite/mglx_object.h"

namespace MirelGL {

namespace {

const VSLRuntimeClass* const g_apSpriteClasses[] = {
    &MGLObject::m_RuntimeClass,
};

}  // namespace

const VSLRuntimeClass* const* mglLinkSpriteClasses(uint32_t* pnCount) {
    if (pnCount != nullptr) {
        *pnCount = static_cast<uint32_t>(sizeof(g_apSpriteClasses) / sizeof(g_apSpriteClasses[0]));
    }
    return g_apSpriteClasses;
}

}  // namespace MirelGL
