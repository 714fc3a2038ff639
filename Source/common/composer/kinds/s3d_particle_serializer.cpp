// The particle emitter and its render-target interface.
#include "common/composer/kinds/s3d_particle_serializer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/composer/s3d_composer_composition.h"
#include "common/scene/collision/s3d_collider.h"
#include "common/scene/collision/s3d_collision.h"
#include "common/scene/s3d_scene.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;
using Row = S3DSceneComposer::PropertyRow;
using SC = S3DSceneComposer;

// The render target interface gets a runtime class of its own, which lets vslDynamicCast and the
// item list find any item that implements it, whatever its kind.
VSL_IMPLEMENT_DYNAMIC(S3DParticleSerializer, "MirelGL::S3DParticleSerializer",
                      S3DSceneComposer::ItemBasicSerializer)
VSL_IMPLEMENT_DYNAMIC(S3DParticleSerializer::RenderTarget,
                      "MirelGL::S3DParticleSerializer::RenderTarget", SSystem::SObject)

namespace {

constexpr const char16_t* kParticleAngleHelp =
    u"放出方向に対して、最小角～（最小角＋範囲角）[deg] の範囲に生成します";

// A row's place decides its property index, so inserting or moving one shifts the indices after
// it. The array size and the count in kParticleTable have to change together with the rows.
const Row kParticleRows[29] = {
    {u"render_target", 9, 0x004, u"描画アイテム", nullptr, 0.0, 0.0},
    {u"use_duration", 8, 0x101, u"寿命有効", nullptr, 0.0, 0.0},
    {u"life_duration", 6, 0x100, u"寿命", nullptr, 0.0, 0.0},
    {u"fadeout_duration", 6, 0x100, u"フェードアウト長", nullptr, 0.0, 0.0},
    {u"particle_zoom", 6, 0x100, u"粒子サイズ（拡大率）", nullptr, 0.0, 0.0},
    {u"particle_zoom_indefinition", 6, 0x100, u"粒子サイズ（揺らぎ率）", nullptr, 0.0, 0.0},
    {u"particle_scale_end", 6, 0x100, u"消滅時拡大率（生成時比）", nullptr, 0.0, 0.0},
    {u"animation_speed", 6, 0x100, u"画像アニメ速度", nullptr, 0.0, 0.0},
    {u"rotation_type", 9, 0x10D, u"粒子回転指定", nullptr, 0.0, 0.0},
    {u"rotation_speed", 6, 0x100, u"粒子回転速度", nullptr, 0.0, 0.0},
    {u"use_face_dir", 8, 0x101, u"粒子表示向き使用", nullptr, 0.0, 0.0},
    {u"face_dir", 2, 0x100, u"粒子表示向き", nullptr, 0.0, 0.0},
    {u"emission_direction", 2, 0x200, u"放出向き", nullptr, 0.0, 0.0},
    {u"emission_base_speed", 1, 0x200, u"放出加算速度", nullptr, 0.0, 0.0},
    {u"emission_min_angle", 6, 0x200, u"放出最小角", kParticleAngleHelp, 0.0, 0.0},
    {u"emission_angle", 6, 0x200, u"放出範囲角", kParticleAngleHelp, 0.0, 0.0},
    {u"emission_count", 6, 0x200, u"秒間放出数", nullptr, 0.0, 0.0},
    {u"emission_speed", 6, 0x200, u"放出速度", nullptr, 0.0, 0.0},
    {u"emission_indefinition", 6, 0x200, u"放出速度（揺らぎ率）", nullptr, 0.0, 0.0},
    {u"emission_scale", 6, 0x200, u"放出領域サイズ", nullptr, 0.0, 0.0},
    {u"emission_shape", 9, 0x20C, u"放出領域形状", nullptr, 0.0, 0.0},
    {u"acceleration_direction", 2, 0x300, u"空間加速度向き", nullptr, 0.0, 0.0},
    {u"acceleration_velocity", 6, 0x300, u"空間加速度強さ", nullptr, 0.0, 0.0},
    {u"stream_direction", 2, 0x300, u"空間流速向き", nullptr, 0.0, 0.0},
    {u"stream_velocity", 6, 0x300, u"空間流速強さ", nullptr, 0.0, 0.0},
    {u"attenuation", 6, 0x300, u"秒間減速率", nullptr, 0.0, 0.0},
    {u"with_collision", 8, 0x300, u"当たり判定有効", nullptr, 0.0, 0.0},
    {u"with_extinction", 8, 0x300, u"衝突時消滅", nullptr, 0.0, 0.0},
    {u"reaction", 6, 0x300, u"衝突反発係数", nullptr, 0.0, 0.0},
};

constexpr float kParticlePi = 3.14159265f;
// Pi / 180. The angle and rotation settings are kept in degrees and converted when particles are
// emitted.
constexpr float kParticleDegree = 0.017453292f;

VSLObject* NewParticleSerializer() {
    // The pointer goes through the MGLObject base on its way to VSLObject*, which fixes the base
    // subobject that the creator returns.
    return static_cast<MGLObject*>(new S3DParticleSerializer());
}

bool ParticleSameText(const SString& str, const char16_t* pwszText) {
    // Null text compares as the empty string.
    return str.CompareText(pwszText != nullptr ? pwszText : u"") == 0;
}

// r = m v for a 3x3 of floats acting on column vectors.
inline void ParticleApply(const float m[3][3], const float* v, float* r) {
    for (int i = 0; i < 3; ++i) {
        r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
    }
}

// The float 3x3 of a double one.
inline void ParticleNarrow(const S3DMatrix& m, float r[3][3]) {
    // Transforms arrive in double, while the particles are kept in float.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r[i][j] = static_cast<float>(m.m[i][j]);
        }
    }
}

// A frame index from a rounded animation position, within 0..last.
inline uint32_t ParticleFrameIndex(float rPosition, int32_t nLast) {
    const float r = std::nearbyint(rPosition);
    // Written as a negated test so that NaN also gives frame 0. Both limits are tested before the
    // cast, since converting a negative or too large float to an unsigned integer is undefined.
    // With a last frame of 9, 8.6 gives 9 and 12 gives 9.
    if (!(r > 0.0f)) {
        return 0;
    }
    if (r >= static_cast<float>(nLast)) {
        return static_cast<uint32_t>(nLast);
    }
    return static_cast<uint32_t>(r);
}

}  // namespace

// Runs while the module's globals are initialised and ties the class name to its creator. It
// stands below the runtime class definitions because initialisers within one source file run in
// order.
const bool g_bParticleKindRegistered = [] {
    S3DParticleSerializer::m_RuntimeClass.m_pfnCreateObject = MGLObject::RegisterNewObjectFunc(
        S3DParticleSerializer::m_RuntimeClass.m_pszClassName, &NewParticleSerializer);
    return true;
}();

S3DParticleSerializer::RenderTarget::~RenderTarget() = default;

const SC::ItemSerializer::PropertyTable S3DParticleSerializer::kParticleTable = {
    &SC::ItemCommonSerializer::kItemTable, 29, kParticleRows};
// The index carries the meaning: 0 no rotation, 1 the 2D switch, 2 the 3D switch. GetString
// returns these texts and SetString compares with them, so renaming one changes which stored
// values are understood.
const char16_t* const S3DParticleSerializer::kRotationNames[3] = {u"no_rotation", u"rotation_2d",
                                                                  u"rotation_3d"};
// SetString stores the index found here directly as the emission shape, so the order has to agree
// with the shape values; index 1 is the disc.
const char16_t* const S3DParticleSerializer::kShapeNames[2] = {u"sphere", u"disc"};

S3DParticleSerializer::S3DParticleSerializer()
    : ItemBasicSerializer(u"particle_emitter", &kParticleTable) {
    m_flags |= s3dItemUpdate;
    // HandOff runs in the pass of the prerender layer, see OnLayerPass.
    m_drawLayer = s3dLayerPrerender;
    m_random.m_nState = 1;
    m_random.Randomize();
}

S3DParticleSerializer::~S3DParticleSerializer() {
    m_target.SetTarget(nullptr);
}

// ---------------------------------------------------------------- rows

S3DVector S3DParticleSerializer::GetVector(int32_t nIndex) {
    const auto fromFloats = [](const float* p) {
        return S3DVector(static_cast<double>(p[0]), static_cast<double>(p[1]),
                         static_cast<double>(p[2]));
    };
    switch (nIndex) {
        case propFaceDir:
            return fromFloats(m_faceDirection);
        case propEmissionDirection:
            return fromFloats(m_emissionDirection);
        case propEmissionBaseSpeed:
            return fromFloats(m_emissionBaseSpeed);
        // The acceleration and stream directions are kept in double exactly as entered; the
        // simulation reads the float products made from them instead.
        case propAccelerationDirection:
            return m_accelerationDirection;
        case propStreamDirection:
            return m_streamDirection;
        default:
            return ItemBasicSerializer::GetVector(nIndex);
    }
}

void S3DParticleSerializer::SetVector(int32_t nIndex, const S3DVector& vector) {
    const auto toFloats = [&vector](float* p) {
        p[0] = SC::NarrowToFloat(vector.x);
        p[1] = SC::NarrowToFloat(vector.y);
        p[2] = SC::NarrowToFloat(vector.z);
    };
    switch (nIndex) {
        case propFaceDir:
            toFloats(m_faceDirection);
            return;
        case propEmissionDirection:
            toFloats(m_emissionDirection);
            return;
        case propEmissionBaseSpeed:
            toFloats(m_emissionBaseSpeed);
            return;
        case propAccelerationDirection:
            m_accelerationDirection = vector;
            // The cached product has to be rebuilt after each change, or Simulate would go on with
            // the old acceleration.
            UpdateAcceleration();
            return;
        case propStreamDirection:
            m_streamDirection = vector;
            UpdateStream();
            return;
        default:
            ItemBasicSerializer::SetVector(nIndex, vector);
            return;
    }
}

double S3DParticleSerializer::GetReal(int32_t nIndex) {
    // These settings are stored as float, so a value such as 0.1 reads back slightly rounded. The
    // two strengths further down are stored in double and come back unchanged.
    const auto f = [](float r) { return static_cast<double>(r); };
    switch (nIndex) {
        case propLifeDuration:
            return f(m_rLifeDuration);
        case propFadeoutDuration:
            return f(m_rFadeoutDuration);
        case propParticleZoom:
            return f(m_rParticleZoom);
        case propParticleZoomFluctuation:
            return f(m_rParticleZoomFluctuation);
        case propParticleScaleEnd:
            return f(m_rScaleEnd);
        case propAnimationSpeed:
            return f(m_rAnimationSpeed);
        case propRotationSpeed:
            return f(m_rRotationSpeed);
        case propEmissionMinAngle:
            return f(m_rEmissionMinAngle);
        case propEmissionAngle:
            return f(m_rEmissionAngle);
        case propEmissionCount:
            return f(m_rEmissionCount);
        case propEmissionSpeed:
            return f(m_rEmissionSpeed);
        case propEmissionFluctuation:
            return f(m_rEmissionFluctuation);
        case propEmissionScale:
            return f(m_rEmissionScale);
        case propAttenuation:
            return f(m_rAttenuation);
        case propReaction:
            return f(m_rReaction);
        case propAccelerationVelocity:
            return m_rAccelerationStrength;
        case propStreamVelocity:
            return m_rStreamStrength;
        default:
            return ItemBasicSerializer::GetReal(nIndex);
    }
}

void S3DParticleSerializer::SetReal(int32_t nIndex, double rValue) {
    // The cases for float settings only choose the field, and the narrowing happens once at the
    // end. The two strengths return early because they stay in double and need their cached
    // vectors rebuilt.
    float* pTarget = nullptr;
    switch (nIndex) {
        case propLifeDuration:
            pTarget = &m_rLifeDuration;
            break;
        case propFadeoutDuration:
            pTarget = &m_rFadeoutDuration;
            break;
        case propParticleZoom:
            pTarget = &m_rParticleZoom;
            break;
        case propParticleZoomFluctuation:
            pTarget = &m_rParticleZoomFluctuation;
            break;
        case propParticleScaleEnd:
            pTarget = &m_rScaleEnd;
            break;
        case propAnimationSpeed:
            pTarget = &m_rAnimationSpeed;
            break;
        case propRotationSpeed:
            pTarget = &m_rRotationSpeed;
            break;
        case propEmissionMinAngle:
            pTarget = &m_rEmissionMinAngle;
            break;
        case propEmissionAngle:
            pTarget = &m_rEmissionAngle;
            break;
        case propEmissionCount:
            pTarget = &m_rEmissionCount;
            break;
        case propEmissionSpeed:
            pTarget = &m_rEmissionSpeed;
            break;
        case propEmissionFluctuation:
            pTarget = &m_rEmissionFluctuation;
            break;
        case propEmissionScale:
            pTarget = &m_rEmissionScale;
            break;
        case propAttenuation:
            pTarget = &m_rAttenuation;
            break;
        case propReaction:
            pTarget = &m_rReaction;
            break;
        case propAccelerationVelocity:
            m_rAccelerationStrength = rValue;
            UpdateAcceleration();
            return;
        case propStreamVelocity:
            m_rStreamStrength = rValue;
            UpdateStream();
            return;
        default:
            ItemBasicSerializer::SetReal(nIndex, rValue);
            return;
    }
    *pTarget = SC::NarrowToFloat(rValue);
}

bool S3DParticleSerializer::GetBoolean(int32_t nIndex) {
    switch (nIndex) {
        case propUseDuration:
            return (m_nParticleSwitches & particleUseDuration) != 0;
        case propUseFaceDir:
            return (m_nParticleSwitches & particleUseFaceDir) != 0;
        case propWithCollision:
            return (m_nCollisionSwitches & collisionOn) != 0;
        case propWithExtinction:
            return (m_nCollisionSwitches & collisionExtinction) != 0;
        default:
            return ItemBasicSerializer::GetBoolean(nIndex);
    }
}

void S3DParticleSerializer::SetBoolean(int32_t nIndex, bool bValue) {
    // Each case picks a switch word and a bit, and the last line sets or clears that bit alone,
    // leaving the other switches of the word as they are.
    uint32_t* pWord = nullptr;
    uint32_t nBit = 0;
    switch (nIndex) {
        case propUseDuration:
            pWord = &m_nParticleSwitches;
            nBit = particleUseDuration;
            break;
        case propUseFaceDir:
            pWord = &m_nParticleSwitches;
            nBit = particleUseFaceDir;
            break;
        case propWithCollision:
            pWord = &m_nCollisionSwitches;
            nBit = collisionOn;
            break;
        case propWithExtinction:
            pWord = &m_nCollisionSwitches;
            nBit = collisionExtinction;
            break;
        default:
            ItemBasicSerializer::SetBoolean(nIndex, bValue);
            return;
    }
    *pWord = bValue ? (*pWord | nBit) : (*pWord & ~nBit);
}

const char16_t* S3DParticleSerializer::GetString(int32_t nIndex) {
    switch (nIndex) {
        case propRenderTarget:
            return m_strTarget.GetText();
        case propRotationType:
            // The 3D switch is tested first, so it wins over the 2D one, in the same order of
            // precedence that Emit and HandOff use.
            if ((m_nParticleSwitches & particleRotation3D) != 0) {
                return kRotationNames[2];
            }
            return (m_nParticleSwitches & particleRotation2D) != 0 ? kRotationNames[1]
                                                                   : kRotationNames[0];
        case propEmissionShape:
            return kShapeNames[m_nEmissionShape == shapeDisc ? 1 : 0];
        default:
            return ItemBasicSerializer::GetString(nIndex);
    }
}

void S3DParticleSerializer::SetString(int32_t nIndex, const char16_t* pwszText) {
    const char16_t* pwsz = pwszText != nullptr ? pwszText : u"";
    switch (nIndex) {
        case propRenderTarget:
            // Assigning the same name again does not search the composition a second time. For a
            // new name the text has to be stored first, because ResolveRenderTarget reads it from
            // the member.
            if (!ParticleSameText(m_strTarget, pwsz)) {
                m_strTarget.AssignText(pwsz);
                ResolveRenderTarget();
            }
            return;
        case propRotationType: {
            // Both bits are cleared before the comparison, so at most one is set afterwards, and
            // an unknown text ends as no rotation.
            m_nParticleSwitches &= ~(particleRotation2D | particleRotation3D);
            const SString text(pwsz);
            if (text.CompareText(kRotationNames[2]) == 0) {
                m_nParticleSwitches |= particleRotation3D;
            } else if (text.CompareText(kRotationNames[1]) == 0) {
                m_nParticleSwitches |= particleRotation2D;
            }
            return;
        }
        case propEmissionShape: {
            const SString text(pwsz);
            // An unknown text leaves the current shape in place, unlike the rotation type above,
            // which falls back to none.
            for (uint32_t i = 0; i < 2; ++i) {
                if (text.CompareText(kShapeNames[i]) == 0) {
                    m_nEmissionShape = i;
                    return;
                }
            }
            return;
        }
        default:
            ItemBasicSerializer::SetString(nIndex, pwszText);
            return;
    }
}

bool S3DParticleSerializer::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    switch (nIndex) {
        case propRenderTarget: {
            // Offers only items that implement the render target interface. Without a composition
            // the list gets no entries, but the answer is still true.
            SC::Composition* pComposition = GetComposition();
            if (pComposition != nullptr) {
                pComposition->ListItemPaths(choices, &RenderTarget::m_RuntimeClass, nullptr);
            }
            return true;
        }
        case propRotationType:
            for (const char16_t* p : kRotationNames) {
                choices.Add(new SString(p));
            }
            return true;
        case propEmissionShape:
            for (const char16_t* p : kShapeNames) {
                choices.Add(new SString(p));
            }
            return true;
        default:
            return ItemBasicSerializer::ListChoices(nIndex, choices);
    }
}

bool S3DParticleSerializer::IsPropertyAvailable(int32_t nIndex) {
    // Of the inherited rows only these six are offered; each index from the emitter's first own
    // row upwards is available.
    switch (nIndex) {
        case propPosition:
        case propTransparency:
        case propVisible:
        case propGlobalSpace:
        case propCameraShift:
        case propCameraSpace:
            return true;
        default:
            return nIndex >= propRenderTarget;
    }
}

const char16_t* S3DParticleSerializer::GetPageName(int32_t nPage) {
    switch (nPage) {
        case 0:
            return u"基本設定";
        case 1:
            return u"粒子設定";
        case 2:
            return u"放出設定";
        case 3:
            return u"物理設定";
        default:
            return nullptr;
    }
}

int S3DParticleSerializer::LinkReferences(SC::Composition* pComposition, uint32_t nFlags) {
    int nResult = ItemBasicSerializer::LinkReferences(pComposition, nFlags);
    // The target is looked up only when flag 0x2 is given. An empty name is a valid setting and
    // not an error, while a name that cannot be resolved adds 2 to the base class's result.
    if ((nFlags & 0x2) != 0 && !m_strTarget.IsEmpty() && !ResolveRenderTarget()) {
        nResult += 2;
    }
    return nResult;
}

S3DParticleSerializer::RenderTarget* S3DParticleSerializer::GetRenderTarget() const {
    // Null when no target is set; Simulate and HandOff both test for that.
    return vslDynamicCast<RenderTarget>(m_target.GetTarget());
}

bool S3DParticleSerializer::ResolveRenderTarget() {
    RenderTarget* pTarget = nullptr;
    SC::Composition* pComposition = GetComposition();
    if (pComposition != nullptr && !m_strTarget.IsEmpty()) {
        // The found item is taken to its SObject base first and from there cast to the interface,
        // which gives null for an item of a kind that cannot take particles.
        pTarget = vslDynamicCast<RenderTarget>(
            static_cast<SSystem::SObject*>(pComposition->FindItem(m_strTarget.GetText())));
    }
    // Set on failure too, so that a name which no longer resolves drops the previous target
    // instead of feeding it further.
    m_target.SetTarget(pTarget);
    return pTarget != nullptr;
}

void S3DParticleSerializer::UpdateAcceleration() {
    // The direction is not normalised, so its length counts as well: y = -2 with a strength of 5
    // gives -10.
    m_acceleration[0] = SC::NarrowToFloat(m_accelerationDirection.x * m_rAccelerationStrength);
    m_acceleration[1] = SC::NarrowToFloat(m_accelerationDirection.y * m_rAccelerationStrength);
    m_acceleration[2] = SC::NarrowToFloat(m_accelerationDirection.z * m_rAccelerationStrength);
}

void S3DParticleSerializer::UpdateStream() {
    m_stream[0] = SC::NarrowToFloat(m_streamDirection.x * m_rStreamStrength);
    m_stream[1] = SC::NarrowToFloat(m_streamDirection.y * m_rStreamStrength);
    m_stream[2] = SC::NarrowToFloat(m_streamDirection.z * m_rStreamStrength);
}

// ---------------------------------------------------------------- random numbers

float S3DParticleSerializer::SignedDraw() {
    // Advances the shared state and reads its 32 bits as a signed number over 2^31: 0x40000000
    // gives 0.5 and 0xC0000000 gives -0.5. The range is -1 to 1, and the upper end can be reached
    // because the narrowing to float rounds.
    m_random.m_nState = MirelCL::MCLRandomizer::Step(m_random.m_nState);
    return static_cast<float>(static_cast<double>(static_cast<int32_t>(m_random.m_nState)) /
                              2147483648.0);
}

float S3DParticleSerializer::FractionDraw() {
    // Only the upper 24 bits are used, as many as a float holds exactly, so the result is at least
    // 0 and stays below 1. A state of 0x80000000 gives 8388608 / 16777216 = 0.5.
    m_random.m_nState = MirelCL::MCLRandomizer::Step(m_random.m_nState);
    return static_cast<float>(m_random.m_nState >> 8) / 16777216.0f;
}

// ---------------------------------------------------------------- emission

void S3DParticleSerializer::DirectionFrame(const float* d, float q[3][3]) {
    // Builds a rotation whose z column is d / L: first a turn about y towards the heading in the
    // xz plane, then a tilt towards d's height. g is the length of d in that plane and L its full
    // length, so d may have any length.
    const float g = std::sqrt(d[0] * d[0] + d[2] * d[2]);
    const float L = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // columns as rows first (c[k] is column k)
    float c[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // A direction straight up or down has no heading, so the turn is skipped and the division by a
    // vanishing g avoided. For d = (0, 1, 0) the tilt alone then gives the z column (0, 1, 0) and
    // the y column (0, 0, -1).
    if (g > 1e-10f) {
        c[0][0] = d[2] / g;
        c[0][1] = 0.0f;
        c[0][2] = -d[0] / g;
        c[2][0] = d[0] / g;
        c[2][1] = 0.0f;
        c[2][2] = d[2] / g;
    }
    if (L > 1e-10f) {
        // the tilt in the turned frame's (y, z) plane: y' = y cos - z sin,
        // z' = y sin + z cos with sin = Dy / L, cos = g / L
        const float s = d[1] / L;
        const float co = g / L;
        // Both new columns need both old ones, so they are collected here before either is stored.
        float y[3];
        float z[3];
        for (int i = 0; i < 3; ++i) {
            y[i] = c[1][i] * co - c[2][i] * s;
            z[i] = c[1][i] * s + c[2][i] * co;
        }
        for (int i = 0; i < 3; ++i) {
            c[1][i] = y[i];
            c[2][i] = z[i];
        }
    }
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            // Transposes the column list into q[row][column], the layout that ParticleApply and
            // the matrix builders expect.
            q[r][k] = c[k][r];
        }
    }
}

void S3DParticleSerializer::EmitByRate(double rExpected) {
    // Also turns away NaN, which would pass a test written as rExpected <= 0.
    if (!(rExpected > 0.0)) {
        return;
    }
    S3DMatrix m;
    S3DVector p;
    GetWorldTransform(m, p);
    float R[3][3];
    ParticleNarrow(m, R);
    const double rFloor = std::floor(rExpected);
    double rCount = rFloor;
    // The fraction becomes the chance of one more particle, which keeps the average rate right for
    // short steps. An expected 2.3 gives 2 particles, and a third in about 30 percent of the
    // updates; 0.6 gives one in about 60 percent.
    if (rExpected - rFloor > static_cast<double>(FractionDraw())) {
        rCount += 1.0;
    }
    if (!(rCount >= 1.0)) {
        return;
    }
    // The limit is compared in double before the cast, so a huge rate cannot overflow the integer.
    const uint32_t n = rCount >= static_cast<double>(kMaxEmittedPerUpdate)
                           ? kMaxEmittedPerUpdate
                           : static_cast<uint32_t>(rCount);
    float position[3] = {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
    float direction[3];
    float base[3];
    float face[3];
    // The three vectors are turned by the item's world matrix without its translation, and the
    // start point is its world position. Emitted particles therefore do not follow the emitter
    // when it moves later.
    ParticleApply(R, m_emissionDirection, direction);
    ParticleApply(R, m_emissionBaseSpeed, base);
    ParticleApply(R, m_faceDirection, face);
    Emit(n, position, direction, base, face, nullptr);
}

int S3DParticleSerializer::Emit(uint32_t nCount, const float* pPosition, const float* pDirection,
                                const float* pBaseSpeed, const float* pFaceDirection,
                                const S3DInstanceColorPair* pColors) {
    // Appends up to nCount particles and returns how many were really added. Only the position is
    // required; the other pointers may be null and have fallbacks. When given, pColors needs one
    // entry per emitted particle.
    const uint32_t nOld = m_particles.GetLength();
    // Two budgets apply: one for all emissions since the last Simulate and one for the particles
    // alive. The inner min keeps the unsigned subtractions from wrapping when a count is already
    // at or above its limit.
    const uint32_t nByUpdate =
        kMaxEmittedPerUpdate - std::min(m_nEmittedThisUpdate, kMaxEmittedPerUpdate);
    const uint32_t nByLive = kMaxLiveParticles - std::min(nOld, kMaxLiveParticles);
    const uint32_t n = std::min({nCount, nByUpdate, nByLive});
    if (n == 0 || pPosition == nullptr) {
        return 0;
    }
    m_particles.SetCount(nOld + n);
    // Growing the array failed. The budget is charged only after this test, so a failed attempt
    // does not use it up.
    if (m_particles.GetLength() != nOld + n) {
        return 0;
    }
    m_nEmittedThisUpdate += n;

    float Q[3][3];
    // The stored direction, and the stored base speed below, are used as they are when the caller
    // passes null; the world transform that EmitByRate applies is not applied here.
    DirectionFrame(pDirection != nullptr ? pDirection : m_emissionDirection, Q);
    const float a0 = m_rEmissionMinAngle * kParticleDegree;
    const float a1 = m_rEmissionAngle * kParticleDegree;
    const float* B = pBaseSpeed != nullptr ? pBaseSpeed : m_emissionBaseSpeed;
    const float P[3] = {pPosition[0], pPosition[1], pPosition[2]};
    const bool b3D = (m_nParticleSwitches & particleRotation3D) != 0;
    const bool b2D = (m_nParticleSwitches & particleRotation2D) != 0;
    const float rSpin = m_rRotationSpeed * kParticleDegree;

    for (uint32_t i = 0; i < n; ++i) {
        S3DParticleRecord& r = m_particles[nOld + i];
        float o[3];
        float u[3];
        // On the disc the start point and the direction of flight are drawn independently. The
        // disc lies in the frame's xy plane, across the emission direction. The radius is drawn
        // evenly, so points lie denser towards the centre.
        if (m_nEmissionShape == shapeDisc) {
            const float rr = SignedDraw();
            const float phi = kParticlePi * SignedDraw();
            o[0] = rr * std::cos(phi);
            o[1] = rr * std::sin(phi);
            o[2] = 0.0f;
            // The angle from the emission axis is the minimum angle plus a signed share of the
            // range, and phi2 turns it anywhere around that axis.
            const float theta = a0 + a1 * SignedDraw();
            const float phi2 = kParticlePi * SignedDraw();
            u[0] = std::cos(phi2) * std::sin(theta);
            u[1] = std::sin(phi2) * std::sin(theta);
            u[2] = std::cos(theta);
        } else {
            // For the sphere one draw serves both purposes: the start point lies on the sphere in
            // the direction of flight, so particles leave it radially. The number and order of
            // draws differ from the disc, so the same random state gives other particles.
            const float theta = a0 + a1 * SignedDraw();
            const float phi = kParticlePi * SignedDraw();
            u[0] = std::cos(phi) * std::sin(theta);
            u[1] = std::sin(phi) * std::sin(theta);
            u[2] = std::cos(theta);
            o[0] = u[0];
            o[1] = u[1];
            o[2] = u[2];
        }
        // The fluctuation only slows particles down: a speed of 10 with 0.2 gives values between 8
        // and 10. The size below is varied in the same way.
        const float v = (1.0f - FractionDraw() * m_rEmissionFluctuation) * m_rEmissionSpeed;
        const float so[3] = {m_rEmissionScale * o[0], m_rEmissionScale * o[1],
                             m_rEmissionScale * o[2]};
        const float vu[3] = {v * u[0], v * u[1], v * u[2]};
        float t[3];
        // Q takes the local z axis to the emission direction. The start position and the base
        // speed are added after that turn, since they are not relative to the emission axis.
        ParticleApply(Q, so, t);
        float w[3];
        ParticleApply(Q, vu, w);
        for (int k = 0; k < 3; ++k) {
            r.position[k] = t[k] + P[k];
            r.velocity[k] = w[k] + B[k];
        }
        if (pFaceDirection != nullptr) {
            r.faceDirection[0] = pFaceDirection[0];
            r.faceDirection[1] = pFaceDirection[1];
            r.faceDirection[2] = pFaceDirection[2];
        } else {
            // Without a given direction the particle faces along +z.
            r.faceDirection[0] = 0.0f;
            r.faceDirection[1] = 0.0f;
            r.faceDirection[2] = 1.0f;
        }
        r.colors = pColors != nullptr ? pColors[i] : S3DInstanceColorPair{0xFFFFFFFFu, 0};
        r.rSize = (1.0f - FractionDraw() * m_rParticleZoomFluctuation) * m_rParticleZoom;
        // age, animation time, history and rotation are zero from SetCount
        r.nSerial = m_nSerial;
        // Serial numbers run on across updates and skip 0 when the counter wraps. The matrix
        // hand-off passes them to the target in the index records.
        if (++m_nSerial == 0) {
            m_nSerial = 1;
        }
        // With 3D rotation each of the three axes gets a random start angle and a spin in either
        // direction. With 2D only index 2, the turn about the facing axis, is used and the others
        // stay at zero.
        if (b3D) {
            for (float& a : r.angle) {
                a = kParticlePi * SignedDraw();
            }
            for (float& s : r.angularSpeed) {
                s = SignedDraw() * rSpin;
            }
        } else if (b2D) {
            r.angle[2] = kParticlePi * SignedDraw();
            r.angularSpeed[2] = SignedDraw() * rSpin;
        }
    }
    return static_cast<int>(n);
}

// ---------------------------------------------------------------- simulation

void S3DParticleSerializer::Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) {
    // The update context is asked whether it is also a collider; if not, the pointer is null and
    // the particles move without collision.
    Simulate(dynamic_cast<S3DCollider*>(pContext), nElapsedMs);
    ItemBasicSerializer::Update(pContext, nElapsedMs);
}

void S3DParticleSerializer::Simulate(S3DCollider* pCollider, uint32_t nElapsedMs) {
    // Opens a new emission budget for this update; the EmitByRate call at the end draws on it.
    m_nEmittedThisUpdate = 0;
    const float dt = static_cast<float>(nElapsedMs) / 1000.0f;
    const float A[3] = {m_acceleration[0] * dt, m_acceleration[1] * dt, m_acceleration[2] * dt};
    // The attenuation is a loss per second, and the power makes it independent of the step length.
    // With 0.5, two steps of half a second each multiply by about 0.707, which together is 0.5.
    const float k = std::pow(1.0f - m_rAttenuation, dt);
    const float* S = m_stream;

    // The lifetime comes from the target's animation or from the duration setting. With neither it
    // stays 0, and every particle is removed at its first update after emission.
    float rLife = 0.0f;
    float rRate = 1.0f;
    RenderTarget* pTarget = GetRenderTarget();
    double rLength = 0.0;
    if (pTarget != nullptr && pTarget->GetAnimationLength(rLength)) {
        // One pass of the animation at the set speed: 2 seconds at speed 0.5 give a life of 4
        // seconds.
        rLife = static_cast<float>(rLength) / m_rAnimationSpeed;
        rRate = m_rAnimationSpeed;
    }
    // The explicit duration replaces the animation's length, but the animation rate chosen above
    // is kept.
    if ((m_nParticleSwitches & particleUseDuration) != 0) {
        rLife = m_rLifeDuration;
    }
    const bool bCollide = (m_nCollisionSwitches & collisionOn) != 0 && pCollider != nullptr;
    const bool bExtinguish = (m_nCollisionSwitches & collisionExtinction) != 0;

    // Survivors are moved down over removed records within the same array, which keeps their
    // order. The pointer must not be used after EmitByRate, which can grow the array.
    S3DParticleRecord* pAll = m_particles.GetData();
    const uint32_t nCount = m_particles.GetLength();
    uint32_t nKept = 0;
    for (uint32_t i = 0; i < nCount; ++i) {
        S3DParticleRecord& r = pAll[i];
        r.rAge += dt;
        r.rAnimationTime += rRate * dt;
        // Expired particles are skipped before they move and are not counted in nKept, so their
        // slot is reused.
        if (r.rAge >= rLife) {
            continue;
        }
        // Shifts the three newest positions back by one; the ranges overlap, hence memmove. Entry
        // 0 then takes the position before this step, which the collision test below uses as its
        // start.
        std::memmove(r.history[1], r.history[0], 3 * sizeof(r.history[0]));
        r.history[0][0] = r.position[0];
        r.history[0][1] = r.position[1];
        r.history[0][2] = r.position[2];
        r.nHistory = std::min<uint32_t>(r.nHistory + 1, 4);
        for (int c = 0; c < 3; ++c) {
            // Adds the acceleration, then damps only the difference from the stream, so particles
            // settle into the flow instead of stopping. A speed of 10 in a stream of 2 with k =
            // 0.5 and no acceleration becomes 6. The position then uses the new velocity.
            r.velocity[c] = ((r.velocity[c] + A[c]) - S[c]) * k + S[c];
            r.position[c] += r.velocity[c] * dt;
            r.angularSpeed[c] *= k;
            r.angle[c] += r.angularSpeed[c];
        }
        if (bCollide) {
            const double start[3] = {r.history[0][0], r.history[0][1], r.history[0][2]};
            const double end[3] = {r.position[0], r.position[1], r.position[2]};
            const double dx = end[0] - start[0];
            const double dy = end[1] - start[1];
            const double dz = end[2] - start[2];
            S3DCollisionContact contact;
            contact.m_distance = static_cast<float>(std::sqrt(dx * dx + dy * dy + dz * dz));
            // a step that is not finite (settings beyond their ranges) is
            // not tested
            if (std::isfinite(contact.m_distance) &&
                pCollider->FindSweptSphereContact(start, end, kCollisionRadius, &contact)) {
                // Leaving the loop body here drops the particle, since it is never copied to the
                // kept part.
                if (bExtinguish) {
                    continue;
                }
                float n[3] = {contact.m_normal[0], contact.m_normal[1], contact.m_normal[2]};
                const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                // Normalised because the reflection below assumes a unit normal; a zero normal is
                // left alone and then changes no velocity.
                if (len > 0.0f) {
                    n[0] /= len;
                    n[1] /= len;
                    n[2] /= len;
                }
                // Reaction 0 removes the part of the velocity along the normal, and 1 mirrors it.
                // With velocity (3, -4, 0), normal (0, 1, 0) and reaction 0.5, d is -6 and the
                // result is (3, 2, 0).
                const float d =
                    (n[0] * r.velocity[0] + n[1] * r.velocity[1] + n[2] * r.velocity[2]) *
                    (m_rReaction + 1.0f);
                for (int c = 0; c < 3; ++c) {
                    r.velocity[c] -= d * n[c];
                    // The particle continues from the contact point; the rest of this step's
                    // movement is given up.
                    r.position[c] = contact.m_point[c];
                }
            }
        }
        if (nKept != i) {
            pAll[nKept] = r;
        }
        ++nKept;
    }
    // Cuts off the expired tail before emitting, so the freed places count for the live limit. New
    // particles are added after the loop and are first aged and moved in the next update.
    m_particles.SetCount(nKept);
    EmitByRate(static_cast<double>(m_rEmissionCount) * static_cast<double>(dt));
}

// ---------------------------------------------------------------- hand-off

void S3DParticleSerializer::OnLayerPass(S3DScene* pRenderer, int32_t nLayer) {
    DispatchLayerPass(pRenderer, nLayer);
    if (nLayer == s3dLayerPrerender) {
        HandOff(pRenderer);
    }
}

uint32_t S3DParticleSerializer::HandOffOpacity(const S3DParticleRecord& p, uint32_t nFactor) const {
    // The + 1 makes full opacity exact: 256 * 255 >> 8 is 255, whereas 255 * 255 >> 8 would give
    // 254. An opacity of 0 stays 0.
    uint32_t a = (((p.colors.nMultiply >> 24) + 1) * nFactor) >> 8;
    // Fading needs the duration switch, as only then does m_rLifeDuration say when the particle
    // ends. With a life of 4, a fade-out of 1 and an age of 3.5, the factor is 0.5 and 255 becomes
    // 128.
    if ((m_nParticleSwitches & particleUseDuration) != 0 && m_rFadeoutDuration > 0.0f) {
        const float rFade = std::min(1.0f, (m_rLifeDuration - p.rAge) / m_rFadeoutDuration);
        const float r = std::nearbyint(static_cast<float>(a) * rFade);
        // Clamped before the cast, so a particle older than the duration gives 0 and not a wrapped
        // value.
        a = r > 0.0f ? (r < 255.0f ? static_cast<uint32_t>(r) : 255u) : 0u;
    }
    return a;
}

void S3DParticleSerializer::HandOff(S3DScene* pRenderer) {
    RenderTarget* pTarget = GetRenderTarget();
    // Without a target nothing is handed over, though the simulation goes on.
    if (pTarget == nullptr) {
        return;
    }
    const bool bMatrices = pTarget->WantsMatrices();
    S3DMatrix W;
    S3DVector w;
    pTarget->GetWorldToLocal(W, w);

    const bool b3D = (m_nParticleSwitches & particleRotation3D) != 0;
    const bool b2D = (m_nParticleSwitches & particleRotation2D) != 0;
    const bool bFace = (m_nParticleSwitches & particleUseFaceDir) != 0;
    const bool bOriented = b3D || b2D || bFace;
    // The viewing direction for particles that turn in 2D without a facing of their own. It stays
    // at -z when there is no renderer or camera, or when eye and target coincide.
    float V[3] = {0.0f, 0.0f, -1.0f};
    if ((b2D || bFace) && !b3D) {
        S3DVector d(0.0, 0.0, -1.0);
        if (pRenderer != nullptr && pRenderer->m_currentCamera != nullptr) {
            const S3DVector e = pRenderer->m_targetWorld - pRenderer->m_eyeWorld;
            const double len = std::sqrt(e.x * e.x + e.y * e.y + e.z * e.z);
            if (len > 0.0) {
                d = S3DVector(e.x / len, e.y / len, e.z / len);
            }
        }
        // The camera direction is a world vector, so it is turned into the target's local space by
        // the matrix alone, without the translation. Its length may change, which does not matter
        // to DirectionFrame.
        const S3DVector v = W * d;
        V[0] = static_cast<float>(v.x);
        V[1] = static_cast<float>(v.y);
        V[2] = static_cast<float>(v.z);
    }

    double rLength = 0.0;
    const bool bAnimated = pTarget->GetAnimationLength(rLength);
    int32_t nFrames = pTarget->GetFrameCount();
    // At least one frame, so that the last index nFrames - 1 cannot become negative.
    if (nFrames <= 0) {
        nFrames = 1;
    }
    // Frames per unit of animation time: 11 frames over 2 seconds give 5, so a particle at 1.2
    // seconds shows frame 6. Without an animation the factor is 0 and each particle shows frame 0.
    const float c = bAnimated && rLength > 0.0
                        ? static_cast<float>(static_cast<double>(nFrames - 1) / rLength)
                        : 0.0f;
    // The life used for the size change follows the same choice as in Simulate, so that the end
    // scale is reached when the particle expires.
    float rLifeForSize = m_rLifeDuration;
    if (bAnimated && (m_nParticleSwitches & particleUseDuration) == 0 && m_rAnimationSpeed > 0.0f) {
        rLifeForSize = static_cast<float>(rLength) / m_rAnimationSpeed;
    }
    // A life of 0 gives the factor 0, which switches the size change off instead of dividing by
    // zero.
    const float e = rLifeForSize != 0.0f ? 1.0f / rLifeForSize : 0.0f;

    const uint32_t T = m_info.m_transparency;
    if (T > 255) {
        return;
    }
    // Turns transparency into an opacity factor: 0 gives 255, 128 gives 32640 >> 8 = 127, and 255
    // gives 0.
    const uint32_t f = T == 0 ? 255u : (65280u - 255u * T) >> 8;

    const uint32_t n = m_particles.GetLength();
    m_handFrames.SetCount(n);
    m_handColors.SetCount(n);
    if (bMatrices) {
        m_handIndices.SetCount(n);
        m_handMatrices.SetCount(n);
        uint32_t nPositions = 0;
        for (uint32_t i = 0; i < n; ++i) {
            // One slot for the current position plus one for each past one. This sum must match
            // what the fill loop writes, which advances nPosition without checking it.
            nPositions += 1 + m_particles[i].nHistory;
        }
        m_handPositions.SetCount(nPositions);
        // All sizes are checked before anything is written; if one array could not grow, the
        // particles are not handed over in this pass.
        if (m_handPositions.GetLength() != nPositions || m_handMatrices.GetLength() != n ||
            m_handIndices.GetLength() != n) {
            return;
        }
    } else {
        m_handPositions.SetCount(n);
        m_handSizes.SetCount(n);
        if (bOriented) {
            m_handOrientations.SetCount(n);
        }
        if (m_handPositions.GetLength() != n || m_handSizes.GetLength() != n ||
            (bOriented && m_handOrientations.GetLength() != n)) {
            return;
        }
    }
    if (m_handFrames.GetLength() != n || m_handColors.GetLength() != n) {
        return;
    }

    uint32_t nPosition = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const S3DParticleRecord& p = m_particles[i];
        m_handFrames[i] = ParticleFrameIndex(p.rAnimationTime * c, nFrames - 1);
        // Replaces the top byte with the computed opacity and keeps the three colour bytes.
        m_handColors[i].nMultiply =
            (p.colors.nMultiply & 0x00FFFFFFu) | (HandOffOpacity(p, f) << 24);
        m_handColors[i].nAdd = p.colors.nAdd;
        // Runs linearly from 1 at birth to the end scale at the end of life. With an end scale of
        // 3, a particle halfway through its life has (0.5 * 2 + 1) = 2 times its own size.
        const float rSize = (p.rAge * e * (m_rScaleEnd - 1.0f) + 1.0f) * p.rSize;
        S3DParticleVector4 o = {0.0f, 0.0f, 0.0f, 1.0f};
        if (b3D) {
            const float sx = std::sin(p.angle[0]);
            const float cx = std::cos(p.angle[0]);
            const float sy = std::sin(p.angle[1]);
            const float cy = std::cos(p.angle[1]);
            // The -z axis after the turns about x and y, already of unit length: angles of 0 give
            // (0, 0, -1), and a quarter turn about x gives (0, -1, 0). The third angle stays
            // separate as the spin about this direction.
            o = {-sy * cx, -sx, -cy * cx, p.angle[2]};
        } else if (b2D) {
            if (bFace) {
                o = {p.faceDirection[0], p.faceDirection[1], p.faceDirection[2], p.angle[2]};
            } else {
                o = {V[0], V[1], V[2], p.angle[2]};
            }
        } else if (bFace) {
            o = {p.faceDirection[0], p.faceDirection[1], p.faceDirection[2], 1.0f};
        }
        if (bMatrices) {
            // The record names the particle's run of positions by start and length. The current
            // position goes first and the past ones follow from newest to oldest, so a target that
            // needs one position reads only the first.
            m_handIndices[i] = {nPosition, 1 + p.nHistory, p.nSerial};
            m_handPositions[nPosition++] = {p.position[0], p.position[1], p.position[2], 1.0f};
            for (uint32_t h = 0; h < p.nHistory; ++h) {
                m_handPositions[nPosition++] = {p.history[h][0], p.history[h][1], p.history[h][2],
                                                1.0f};
            }
            float Q[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
            const float dir[3] = {o.x, o.y, o.z};
            if (o.x != 0.0f || o.y != 0.0f || o.z != 0.0f) {
                DirectionFrame(dir, Q);
            }
            const float cw = std::cos(o.w);
            const float sw = std::sin(o.w);
            S3DParticleMatrix& m = m_handMatrices[i];
            // The spin mixes columns 0 and 1 only, so column 2 keeps pointing along the direction.
            // The size is multiplied in here because the matrix call has no size argument.
            for (int r = 0; r < 3; ++r) {
                // Q x Rz(w) x size: columns x' = cos x + sin y, y' = -sin x + cos y
                m.m[r][0] = (Q[r][0] * cw + Q[r][1] * sw) * rSize;
                m.m[r][1] = (-Q[r][0] * sw + Q[r][1] * cw) * rSize;
                m.m[r][2] = Q[r][2] * rSize;
                // The fourth column repeats the current position, the same one that stands first
                // in the particle's run.
                m.m[r][3] = p.position[r];
            }
        } else {
            m_handPositions[i] = {p.position[0], p.position[1], p.position[2], 1.0f};
            m_handSizes[i] = rSize;
            if (bOriented) {
                m_handOrientations[i] = o;
            }
        }
    }
    // The arrays are members that the next hand-off overwrites. The target is called even when
    // there are no particles, with a count of 0.
    if (bMatrices) {
        pTarget->AddParticleMatrices(n, m_handPositions.GetData(), m_handIndices.GetData(),
                                     m_handFrames.GetData(), m_handColors.GetData(),
                                     m_handMatrices.GetData());
    } else {
        // A null orientation array tells the target that the particles are not turned at all.
        pTarget->AddParticles(n, m_handPositions.GetData(), m_handFrames.GetData(),
                              m_handColors.GetData(), m_handSizes.GetData(),
                              bOriented ? m_handOrientations.GetData() : nullptr);
    }
}

}  // namespace MirelGL
