/*
 * Copies, saves and loads a sprite together with a link to its skin manager, and swaps item images
 * through that manager. Copying and loading both set the link through SetSkinManager, so these
 * changes take the global lock. Load must read in the order Save writes: base sprite, then manager
 * reference.
 */
#include "common/sprite/mglx_sprite_formed.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteFormed, "MirelGL::MGLSpriteFormed", MirelGL::MGLSprite)

namespace MirelGL {

const bool g_bSpriteFormedRegistered = MGLRegisterObjectClass<MGLSpriteFormed>();

MGLSpriteFormed::MGLSpriteFormed(const MGLSpriteFormed& other) : MGLSprite(other) {
    SetSkinManager(other.GetSkinManager());
}

MGLObject* MGLSpriteFormed::Duplicate() {
    return new MGLSpriteFormed(*this);
}

int MGLSpriteFormed::Save(SSystem::SFileInterface* pFile) {
    const int nResult = MGLSprite::Save(pFile);
    if (nResult != 0) {
        return nResult;
    }
    // Without a mapper the name is written empty, and the sprite still
    // saves.
    MGLObjectSavingMapper::WriteObjectReference(pFile, GetSkinManager());
    return 0;
}

int MGLSpriteFormed::Load(SSystem::SFileInterface* pFile) {
    const int nResult = MGLSprite::Load(pFile);
    if (nResult != 0) {
        return nResult;
    }
    MGLObject* pObject = MGLObjectSavingMapper::ReadObjectReference(pFile);
    // An object of another type leaves the present manager in place, and the load still returns 0.
    if (MGLSkinManager* pManager = vslDynamicCast<MGLSkinManager>(pObject)) {
        SetSkinManager(pManager);
    }
    return 0;
}

int MGLSpriteFormed::SetItemImage(const char16_t* pwszPath, const SSystem::SString& strReference) {
    MGLSkinManager* pManager = GetSkinManager();
    if (pManager == nullptr) {
        return 0;
    }
    MGLSkinImageRef ref;
    pManager->ParseImageReference(&ref, strReference);
    // Taken only after the reference is parsed, and held across both the lookup and the attach.
    MGLSpriteLockScope lock(this, __LINE__);
    if (MGLSprite* pItem = FindItemByPath(pwszPath)) {
        pItem->AttachAnimation(ref.pImage, ref.pRect);
    }
    return 0;
}

void MGLSpriteFormed::SetSkinManager(MGLSkinManager* pManager) {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    m_refSkinManager.SetObject(pManager);
}

}  // namespace MirelGL
