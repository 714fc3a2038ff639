// The space reference controller ("space_referencer"): makes a named space,
// or a bone of a model item, the frame parent of its owner item or space,
// or of one bone of the owner's model, keeping the subject where it is in
// the world at that moment. At the initial apply the subject snaps onto its
// frame parent, so that its own transform is then taken relative to it.
#pragma once

#include <cstdint>

#include "common/composer/s3d_composer_controller.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"

namespace MirelGL {

class QGX_EXPORT S3DSpaceReferenceController : public S3DSceneComposer::Controller {
    VSL_DECLARE_DYNAMIC(S3DSpaceReferenceController)
public:
    enum : int32_t { propRefSpace = 0, propTargetBone = 1 };

    S3DSpaceReferenceController();
    ~S3DSpaceReferenceController() override;

    // 0: the reference space path, 1: the target bone name; null otherwise.
    const char16_t* GetString(int32_t nIndex) override;
    // 0: a new path moves the subject (with a composition); 1: a new bone
    // hands the old subject back to its owner space first.
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    // 0: the spaces' paths, then "id@bone" of every dynamic model item in
    // bone-table order; 1: the owner's bone names.
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    // The base result; with 0x2 (and a composition) Bind, | 2 when the
    // found space may not become the subject's frame parent.
    int LinkReferences(S3DSceneComposer::Composition* pComposition,
                       S3DSceneComposer::ItemSerializer* pItem, uint32_t nFlags) override;
    // The base apply; in mode 2 the subject's frame offset is reset.
    void ApplySequencers(S3DSceneComposer::ItemSerializer* pItem, double rTime,
                         int32_t nMode) override;

    // Picks the subject when none is held, then re-parents it to the space
    // of the path (its owner space when the path finds none), keeping its
    // world transform. False (nothing moved) when the found space is the
    // subject itself or depends on it; a subject picked by this call is
    // then let go again.
    bool Bind(S3DSceneComposer::Composition* pComposition);

    // The held subject: a space or an item, or null.
    SSystem::SObject* GetSubject() const { return m_subject.GetTarget(); }

private:
    bool PickSubject();
    void ReleaseSubject();

    SSystem::SString m_strRefSpace;
    SSystem::SString m_strTargetBone;
    SSystem::SSyncReference m_subject;
    int32_t m_nRefSpaceRow = 0;
    int32_t m_nTargetBoneRow = 1;
};

}  // namespace MirelGL
