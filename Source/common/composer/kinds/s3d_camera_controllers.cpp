// The wiggle, offset and passive-relation controllers of dynamic cameras.
#include "common/composer/kinds/s3d_camera_controllers.h"

#include <cmath>

#include "common/composer/kinds/s3d_camera_rotation.h"

#include "common/sprite/mglx_object.h"
#include "common/system/s_synchronism.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;

// Changes a dynamic camera in three ways: shaking its view, shifting it by a stored offset, and
// making a relative space follow it. For the shake, Update moves time forward, ages the transient
// wiggles and drops expired ones, while ApplyToCamera sums what is left with the steady
// oscillation and turns the camera's current view and up vectors. ApplyToCamera also changes
// state, because it draws random numbers and steps some phases, so the number of calls matters as
// well as the elapsed time. The offset and relation controllers do their work only in
// ApplyToCamera, from values set beforehand.
VSL_IMPLEMENT_DYNAMIC(S3DCameraWiggleController, "MirelGL::S3DCameraWiggleController",
                      S3DDynamicCamera::CameraController)
VSL_IMPLEMENT_DYNAMIC(S3DCameraOffsetController, "MirelGL::S3DCameraOffsetController",
                      S3DDynamicCamera::CameraController)
VSL_IMPLEMENT_DYNAMIC(S3DCameraRelationController, "MirelGL::S3DCameraRelationController",
                      S3DDynamicCamera::CameraController)

const bool g_bCameraWiggleControllerRegistered =
    MGLRegisterObjectClass<S3DCameraWiggleController>();
// These constants exist for the call in their initialiser, which registers the class during static
// initialisation.
const bool g_bCameraOffsetControllerRegistered =
    MGLRegisterObjectClass<S3DCameraOffsetController>();
const bool g_bCameraRelationControllerRegistered =
    MGLRegisterObjectClass<S3DCameraRelationController>();

namespace {

constexpr double kWigglePi = 3.14159265358979323846;

// A generator step read as a signed fraction of 2^31.
float WiggleRandomFraction(MirelCL::MCLRandomizer& random) {
    // The new state's bits are read as signed, so the result lies between -1 and 1: 0x40000000
    // gives 0.5 and 0x80000000 gives -1.
    random.m_nState = MirelCL::MCLRandomizer::Step(random.m_nState);
    return static_cast<float>(static_cast<double>(static_cast<int32_t>(random.m_nState)) *
                              (1.0 / 2147483648.0));
}

}  // namespace

// ================================================================ wiggle

S3DCameraWiggleController::S3DCameraWiggleController() : CameraController(u"camera_wiggle") {
    m_random.Randomize();
    // The rows are appended in the order of the constants 0 to 3 that GetReal and SetReal switch
    // on; keep both orders the same.
    AppendProperty(u"amplitude_x", S3DSceneComposer::typeReal, 0x40, u"水平振幅",
                   u"水平方向の振幅[deg]", 0.0, 10.0);
    AppendProperty(u"frequency_x", S3DSceneComposer::typeReal, 0x40, u"水平振動数",
                   u"水平方向の振動周波数[Hz]", 0.0, 100.0);
    AppendProperty(u"amplitude_y", S3DSceneComposer::typeReal, 0x40, u"垂直振幅",
                   u"垂直方向の振幅[deg]", 0.0, 10.0);
    AppendProperty(u"frequency_y", S3DSceneComposer::typeReal, 0x40, u"垂直振動数",
                   u"垂直方向の振動周波数[Hz]", 0.0, 100.0);
}

S3DCameraWiggleController::~S3DCameraWiggleController() {
    // The entries are deleted here and their slots emptied, so the array holds no stale pointer
    // when its own destructor runs.
    for (uint32_t i = 0; i < m_entries.GetLength(); ++i) {
        delete m_entries[i];
        m_entries[i] = nullptr;
    }
    m_entries.SetCount(0);
}

double S3DCameraWiggleController::GetReal(int32_t nIndex) {
    switch (nIndex) {
        case propAmplitudeX:
            return m_amplitude.x;
        case propFrequencyX:
            return m_frequency.x;
        case propAmplitudeY:
            return m_amplitude.y;
        case propFrequencyY:
            return m_frequency.y;
        default:
            return 0.0;
    }
}

void S3DCameraWiggleController::SetReal(int32_t nIndex, double rValue) {
    switch (nIndex) {
        case propAmplitudeX:
            m_amplitude.x = rValue;
            return;
        case propFrequencyX:
            // Update accumulates the phase step by step, so a new frequency changes only later
            // steps and the oscillation does not jump.
            m_frequency.x = rValue;
            return;
        case propAmplitudeY:
            m_amplitude.y = rValue;
            return;
        case propFrequencyY:
            m_frequency.y = rValue;
            return;
        default:
            return;
    }
}

int S3DCameraWiggleController::AddWiggle(uint8_t nFlags, float rAmplitudeX, float rAmplitudeY,
                                         float rFrequencyX, float rFrequencyY, double rDuration) {
    // the fade divides by the duration: a zero, negative or endless one
    // would give the camera an infinite or NaN angle
    if (!(rDuration > 0.0) || !std::isfinite(rDuration)) {
        return 1;
    }
    // The array owns the entry from here on: Update deletes it when it expires, or the destructor
    // does if it is still running.
    auto* p = new WiggleEntry;
    p->m_nFlags = nFlags;
    p->m_rAmplitudeX = rAmplitudeX;
    p->m_rAmplitudeY = rAmplitudeY;
    p->m_rFrequencyX = rFrequencyX;
    p->m_rFrequencyY = rFrequencyY;
    p->m_rDuration = rDuration;
    m_entries.Add(p);
    return 0;
}

void S3DCameraWiggleController::Update(S3DScene::UpdateContext* pContext,
                                       S3DSceneComposer::ItemSerializer*, uint32_t nElapsedMs) {
    const double dt = static_cast<double>(nElapsedMs) * 0.001;
    const uint32_t n = m_entries.GetLength();
    uint32_t nKept = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // Survivors are packed towards the front in the same pass. nKept never exceeds i, so no
        // unread slot is overwritten. Emptying the slot first keeps a moved or deleted pointer
        // from staying behind: if the second of three entries expires, slots 0 and 1 hold the
        // first and third, and the count becomes 2.
        WiggleEntry* p = m_entries[i];
        m_entries[i] = nullptr;
        if (p == nullptr) {
            continue;
        }
        // Time is added before the test, so an entry of 0.05 s updated every 16 ms survives three
        // updates (0.048 s) and is deleted in the fourth (0.064 s).
        p->m_rElapsed += dt;
        if (p->m_rDuration > p->m_rElapsed) {
            // Frame-step entries get their phase in ApplyToCamera instead; advancing them here too
            // would mix elapsed time into a per-frame step.
            if ((p->m_nFlags & wiggleFrameStep) == 0) {
                p->m_rPhaseX += static_cast<float>(static_cast<double>(p->m_rFrequencyX) * dt *
                                                   2.0 * kWigglePi);
                p->m_rPhaseY += static_cast<float>(static_cast<double>(p->m_rFrequencyY) * dt *
                                                   2.0 * kWigglePi);
            }
            m_entries[nKept++] = p;
        } else {
            delete p;
        }
    }
    m_entries.SetCount(nKept);
    // The steady phases advance even without entries. At 10 Hz a 16 ms update adds about 1.005
    // radians.
    m_phase.x += dt * 2.0 * kWigglePi * m_frequency.x;
    m_phase.y += dt * 2.0 * kWigglePi * m_frequency.y;
    // n is the count before removal, so the update that drops the last wiggle still notifies the
    // context and the camera can be drawn without it.
    if (n != 0 && pContext != nullptr) {
        pContext->OnTimersAdvanced();
    }
}

void S3DCameraWiggleController::ApplyToCamera(S3DScene*, S3DDynamicCamera* pCamera) {
    if (pCamera == nullptr) {
        return;
    }
    float sx = 0.0f;
    float sy = 0.0f;
    for (uint32_t i = 0; i < m_entries.GetLength(); ++i) {
        WiggleEntry* p = m_entries[i];
        if (p == nullptr) {
            continue;
        }
        if ((p->m_nFlags & wiggleFrameStep) != 0) {
            // With frequency 1 the phase moves half a turn per call, so the cosine flips sign each
            // time.
            p->m_rPhaseX += static_cast<float>(static_cast<double>(p->m_rFrequencyX) * kWigglePi);
            p->m_rPhaseY += static_cast<float>(static_cast<double>(p->m_rFrequencyY) * kWigglePi);
        }
        // Update keeps only entries whose elapsed time is below their duration, so k stays above
        // 0. At 0.5 s of a 2 s wiggle k is 0.75, and an amplitude of 4 degrees counts as 3.
        const double k = 1.0 - p->m_rElapsed / p->m_rDuration;
        const float ax = static_cast<float>(static_cast<double>(p->m_rAmplitudeX) * k);
        const float ay = static_cast<float>(static_cast<double>(p->m_rAmplitudeY) * k);
        // A random term ignores phase and frequency and takes a new value at each call. Horizontal
        // is drawn before vertical from one shared generator, so repeating a seeded sequence needs
        // the same entries in the same order.
        if ((p->m_nFlags & wiggleRandomHorizontal) != 0) {
            sx += WiggleRandomFraction(m_random) * ax;
        } else {
            sx += std::cos(p->m_rPhaseX) * ax;
        }
        if ((p->m_nFlags & wiggleRandomVertical) != 0) {
            sy += WiggleRandomFraction(m_random) * ay;
        } else {
            sy += std::cos(p->m_rPhaseY) * ay;
        }
    }
    const double h = std::cos(m_phase.x) * m_amplitude.x + static_cast<double>(sx);
    const double v = std::cos(m_phase.y) * m_amplitude.y + static_cast<double>(sy);
    // Both angles are still in degrees here. Below this threshold the camera is left untouched,
    // though the phases and random state above have already moved on.
    if (std::fabs(h) <= 0.001 && std::fabs(v) <= 0.001) {
        return;
    }
    // The position stays fixed as the pivot. View and up vectors are turned by the same matrix, so
    // the up vector follows the shaken view.
    const S3DVector p = pCamera->GetCurrentPosition();
    const S3DVector d = pCamera->GetCurrentTarget() - p;
    const S3DVector u = pCamera->GetCurrentTop();
    const S3DVector a = d.Cross(u);
    const double rv = v * kWigglePi / 180.0;
    const double rh = h * kWigglePi / 180.0;
    S3DMatrix vertical;
    CameraAxisRotation(vertical, std::sin(rv), std::cos(rv), a);
    S3DMatrix horizontal;
    CameraAxisRotation(horizontal, std::sin(rh), std::cos(rh), u);
    const S3DMatrix r = vertical * horizontal;
    pCamera->SetCurrent(p, p + r * d, r * u);
}

// ================================================================ offset

S3DCameraOffsetController::S3DCameraOffsetController() : CameraController(u"camera_offset") {}

S3DCameraOffsetController::~S3DCameraOffsetController() = default;

// The same stored offset is applied to the camera's current state at each call; nothing
// accumulates in the controller.
void S3DCameraOffsetController::ApplyToCamera(S3DScene*, S3DDynamicCamera* pCamera) {
    if (pCamera == nullptr) {
        return;
    }
    pCamera->ApplyCameraOffset(m_rotation, m_translation, false,
                               (m_nOptions & optionLevelTranslation) != 0);
}

// ================================================================ passive relation

S3DCameraRelationController::S3DCameraRelationController()
    : CameraController(u"camera_passive_relation") {
    // The row's index is whatever AppendProperty returns, so the accessors compare with this
    // member and not with a constant.
    m_indexSpace = AppendProperty(u"rel_camera_space", S3DSceneComposer::typeString, 0x04,
                                  u"連動空間", nullptr, 0.0, 1.0);
}

S3DCameraRelationController::~S3DCameraRelationController() {
    // Changes to m_space are made under this global lock, here as in SetSpace and SetString.
    SSystem::SCriticalSectionLock lock(*SSystem::g_csmutexGlobal);
    m_space.Detach();
}

S3DCameraRelativeSpace* S3DCameraRelationController::GetSpace() const {
    // The cast gives null for a target of another kind, so callers must test the result.
    return vslDynamicCast<S3DCameraRelativeSpace>(m_space.GetTarget());
}

void S3DCameraRelationController::SetSpace(S3DCameraRelativeSpace* pSpace) {
    {
        SSystem::SCriticalSectionLock lock(*SSystem::g_csmutexGlobal);
        m_space.SetTarget(vslDynamicCast<SSystem::SObject>(pSpace));
    }
    // The space was not found through a path, so keeping the old text would make GetString name a
    // different space.
    m_strSpacePath.Resize(0);
}

const char16_t* S3DCameraRelationController::GetString(int32_t nIndex) {
    if (nIndex == m_indexSpace) {
        return m_strSpacePath.GetText();
    }
    return CameraController::GetString(nIndex);
}

void S3DCameraRelationController::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex != m_indexSpace) {
        CameraController::SetString(nIndex, pwszText);
        return;
    }
    const SString strPath(pwszText);
    S3DCameraRelativeSpace* pSpace = nullptr;
    S3DSceneComposer::ItemSerializer* pOwner = GetOwner();
    if (S3DSceneComposer::Composition* pComposition =
            pOwner != nullptr ? pOwner->GetComposition() : nullptr) {
        pSpace = vslDynamicCast<S3DCameraRelativeSpace>(pComposition->FindItem(strPath.GetText()));
    }
    {
        SSystem::SCriticalSectionLock lock(*SSystem::g_csmutexGlobal);
        // A failed lookup also replaces the earlier target, with null, while the text is still
        // stored below. GetString then returns the path as entered, and ApplyToCamera does nothing
        // until a space is set.
        m_space.SetTarget(vslDynamicCast<SSystem::SObject>(pSpace));
    }
    m_strSpacePath.Assign(strPath);
}

bool S3DCameraRelationController::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    if (nIndex != m_indexSpace) {
        return false;
    }
    S3DSceneComposer::ItemSerializer* pOwner = GetOwner();
    if (S3DSceneComposer::Composition* pComposition =
            pOwner != nullptr ? pOwner->GetComposition() : nullptr) {
        pComposition->ListItemPaths(choices, &S3DCameraRelativeSpace::m_RuntimeClass, nullptr);
    }
    // The row counts as having choices even when no composition can be reached; the list is then
    // left as it was passed in.
    return true;
}

void S3DCameraRelationController::ApplyToCamera(S3DScene*, S3DDynamicCamera*) {
    // The camera argument is not used: the space is asked to update itself, and without a space
    // the call has no effect.
    if (S3DCameraRelativeSpace* pSpace = GetSpace()) {
        pSpace->UpdateFromCamera();
    }
}

}  // namespace MirelGL
