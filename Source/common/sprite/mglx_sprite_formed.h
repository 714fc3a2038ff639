// The formed sprite: a sprite built from a skin form that keeps its skin
// manager, so that the images of its descendants can later be changed by
// image reference texts, and whose saved form names the manager through
// the object-saving mapper.
#pragma once

#include <cstdint>

#include "common/sprite/mglx_skin_manager.h"
#include "common/sprite/mglx_sprite.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLSpriteFormed : public MGLSprite {
    VSL_DECLARE_DYNAMIC(MGLSpriteFormed)
public:
    MGLSpriteFormed() = default;
    // The sprite's copy with the same skin manager.
    MGLSpriteFormed(const MGLSpriteFormed& other);
    MGLSpriteFormed& operator=(const MGLSpriteFormed&) = delete;
    ~MGLSpriteFormed() override = default;

    MGLObject* Duplicate() override;
    // The sprite body, then the skin manager's name as the current saving
    // mapper gives it (empty without a mapper or a manager).
    int Save(SSystem::SFileInterface* pFile) override;
    // The sprite body, then the name; with a current mapper the object it
    // names becomes the skin manager when it is one.
    int Load(SSystem::SFileInterface* pFile) override;
    // Without a skin manager nothing happens; otherwise the descendant of
    // the path shows the referenced image (nothing when the reference does
    // not resolve or the path leads nowhere). 0.
    int SetItemImage(const char16_t* pwszPath, const SSystem::SString& strReference) override;

    // Points the reference at the manager (null: none), under the global
    // critical section.
    void SetSkinManager(MGLSkinManager* pManager);
    MGLSkinManager* GetSkinManager() const { return m_refSkinManager.Get(); }

protected:
    SSystem::SSmartReference<MGLSkinManager> m_refSkinManager;
};

}  // namespace MirelGL
