// The controllers of a dynamic camera, applied in its pre-render step in
// the order they are attached:
// - S3DCameraWiggleController ("camera_wiggle") shakes the view direction:
//   a steady oscillation set by four properties, plus transient, fading
//   wiggles added by the program (AddWiggle);
// - S3DCameraOffsetController ("camera_offset") moves and turns the camera
//   by an offset given in the camera's own axes (SetOffset, SetOptions);
// - S3DCameraRelationController ("camera_passive_relation") makes a
//   camera-relative space follow the camera again at its place in the list.
#pragma once

#include <cstdint>

#include "common/base/codec/mcl_randomizer.h"
#include "common/composer/kinds/s3d_dynamic_camera.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"

namespace MirelGL {

class QGX_EXPORT S3DCameraWiggleController : public S3DDynamicCamera::CameraController {
    VSL_DECLARE_DYNAMIC(S3DCameraWiggleController)
public:
    enum : int32_t {
        propAmplitudeX = 0,
        propFrequencyX = 1,
        propAmplitudeY = 2,
        propFrequencyY = 3,
    };
    enum WiggleFlag : uint8_t {
        wiggleFrameStep = 0x01,       // phases advance by frequency x pi per drawn frame
        wiggleRandomVertical = 0x02,  // the vertical term is random
        wiggleRandomHorizontal = 0x04,
    };
    // One transient wiggle; its amplitude falls linearly to 0 over its
    // duration.
    struct WiggleEntry {
        uint8_t m_nFlags = 0;
        float m_rAmplitudeX = 0.0f;  // degrees at the start
        float m_rAmplitudeY = 0.0f;
        float m_rFrequencyX = 0.0f;  // hertz, or half turns per frame
        float m_rFrequencyY = 0.0f;
        double m_rDuration = 0.0;  // seconds
        float m_rPhaseX = 0.0f;    // radians
        float m_rPhaseY = 0.0f;
        double m_rElapsed = 0.0;  // seconds since the start
    };

    // Amplitudes 0, frequencies 10 Hz, phases 0; the generator seeded from
    // the clocks.
    S3DCameraWiggleController();
    ~S3DCameraWiggleController() override;

    // 0 to 3: amplitude x, frequency x, amplitude y, frequency y (stored as
    // given); other indices read 0 and write nothing.
    double GetReal(int32_t nIndex) override;
    void SetReal(int32_t nIndex, double rValue) override;
    // Advances the entries (dropping expired ones) and the steady phases;
    // asks the update context for a redraw while there were entries.
    void Update(S3DScene::UpdateContext* pContext, S3DSceneComposer::ItemSerializer* pItem,
                uint32_t nElapsedMs) override;
    // Turns the view by the wiggle's horizontal angle about the up vector
    // and its vertical angle about the camera's side axis.
    void ApplyToCamera(S3DScene* pRenderPass, S3DDynamicCamera* pCamera) override;

    // Appends a transient wiggle (elapsed time and phases 0). 0; 1 and
    // nothing added when the duration is not a finite positive number.
    int AddWiggle(uint8_t nFlags, float rAmplitudeX, float rAmplitudeY, float rFrequencyX,
                  float rFrequencyY, double rDuration);
    uint32_t GetWiggleCount() const { return m_entries.GetLength(); }
    const WiggleEntry* GetWiggle(uint32_t i) const { return m_entries.GetAt(i); }

    const S3DVector2& GetPhase() const { return m_phase; }
    void SetPhase(const S3DVector2& phase) { m_phase = phase; }
    // The generator's state word (tests seed it to repeat a sequence).
    uint32_t GetRandomState() const { return m_random.m_nState; }
    void SetRandomState(uint32_t nState) { m_random.m_nState = nState; }

private:
    SSystem::SPointerArray<WiggleEntry> m_entries;  // owned
    MirelCL::MCLRandomizer m_random;
    S3DVector2 m_amplitude = S3DVector2(0.0, 0.0);
    S3DVector2 m_frequency = S3DVector2(10.0, 10.0);
    S3DVector2 m_phase = S3DVector2(0.0, 0.0);
};

class QGX_EXPORT S3DCameraOffsetController : public S3DDynamicCamera::CameraController {
    VSL_DECLARE_DYNAMIC(S3DCameraOffsetController)
public:
    enum : uint32_t { optionLevelTranslation = 0x1 };

    S3DCameraOffsetController();
    ~S3DCameraOffsetController() override;

    // ApplyCameraOffset with the offset, level translation by option 0x1.
    void ApplyToCamera(S3DScene* pRenderPass, S3DDynamicCamera* pCamera) override;

    void SetOffset(const S3DMatrix& rotation, const S3DVector& translation) {
        m_rotation = rotation;
        m_translation = translation;
    }
    void SetOptions(uint32_t nOptions) { m_nOptions = nOptions; }
    uint32_t GetOptions() const { return m_nOptions; }
    const S3DMatrix& GetOffsetRotation() const { return m_rotation; }
    const S3DVector& GetOffsetTranslation() const { return m_translation; }

private:
    uint32_t m_nOptions = 0;
    S3DMatrix m_rotation;
    S3DVector m_translation;
};

class QGX_EXPORT S3DCameraRelationController : public S3DDynamicCamera::CameraController {
    VSL_DECLARE_DYNAMIC(S3DCameraRelationController)
public:
    S3DCameraRelationController();
    ~S3DCameraRelationController() override;

    // The row: the space path.
    const char16_t* GetString(int32_t nIndex) override;
    // The row: the text is stored and looked up in the owner's composition
    // (null without owner, composition, item, or for another kind).
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    // The row: the paths of the composition's camera-relative spaces; true.
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    // The space's UpdateFromCamera, when there is one.
    void ApplyToCamera(S3DScene* pRenderPass, S3DDynamicCamera* pCamera) override;

    S3DCameraRelativeSpace* GetSpace() const;
    // Points the controller at a space directly (null allowed) and clears
    // the stored path (the VR item set space ties itself to its camera so).
    void SetSpace(S3DCameraRelativeSpace* pSpace);

private:
    SSystem::SSyncReference m_space;
    SSystem::SString m_strSpacePath;
    int32_t m_indexSpace;
};

}  // namespace MirelGL
