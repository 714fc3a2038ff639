// The bullet particle controller.
#include "common/composer/kinds/s3d_bullet_particle_controller.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "common/base/codec/mcl_randomizer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;
using SC = S3DSceneComposer;
using BPC = S3DBulletParticleController;

// Turns bullet events into particles on a target particle item. The property accessors hold the
// settings and the path to that item; the interface's callbacks then do the work. A bullet being
// added or hitting something emits at once, while a step emits for the live bullets at a rate per
// second, and the timing setting picks which callback acts. These routes meet in EmitFor, which
// picks points on the bullet's track and hands particles to the emitter one by one. They share the
// emitter's random state and a hand-off count that OnStep resets, so steps must keep coming for
// emission to go on.
VSL_IMPLEMENT_DYNAMIC(S3DBulletParticleController, "MirelGL::S3DBulletParticleController",
                      S3DSceneComposer::Controller, S3DBulletItemInterface::BulletListener)

namespace {

// The class has two bases, so the cast fixes which one the returned pointer goes through:
// Controller, not the listener.
VSLObject* NewBulletParticleController() {
    return static_cast<SC::Controller*>(new S3DBulletParticleController());
}

// The next state of the emitter's generator, stored.
uint32_t BulletParticleDraw(S3DParticleSerializer* pEmitter) {
    // The state lives in the emitter, so each draw here shifts the sequence that its later users
    // see.
    const uint32_t r = MirelCL::MCLRandomizer::Step(pEmitter->GetRandomState());
    pEmitter->SetRandomState(r);
    return r;
}

// Row-by-row product of R and v. The output must not be the input array, because v is still read
// after out[0] is written.
void BulletParticleApply(const float R[3][3], const float* v, float* out) {
    for (int i = 0; i < 3; ++i) {
        out[i] = R[i][0] * v[0] + R[i][1] * v[1] + R[i][2] * v[2];
    }
}

void BulletParticleFloats(const S3DVector& v, float* out) {
    out[0] = static_cast<float>(v.x);
    out[1] = static_cast<float>(v.y);
    out[2] = static_cast<float>(v.z);
}

// The first exact match among the names, else 0.
int32_t BulletParticleChoice(const char16_t* const* pNames, int32_t nCount,
                             const char16_t* pwszText) {
    // A null pointer is read as empty text, since a string_view must not be built from null.
    const std::u16string_view text(pwszText != nullptr ? pwszText : u"");
    for (int32_t i = 0; i < nCount; ++i) {
        if (text == pNames[i]) {
            return i;
        }
    }
    // Unknown text falls back to the first entry, so the stored result is a valid index for
    // GetString: "fire" for the timing, "default" for a direction mode.
    return 0;
}

}  // namespace

// The initializer runs during static initialization and stores the creator in the runtime class,
// so objects can be made from the class name. The bool only gives the lambda something to
// initialize.
const bool g_bBulletParticleControllerRegistered = [] {
    S3DBulletParticleController::m_RuntimeClass.m_pfnCreateObject =
        MGLObject::RegisterNewObjectFunc(S3DBulletParticleController::m_RuntimeClass.m_pszClassName,
                                         &NewBulletParticleController);
    return true;
}();

// The position in a table is the stored setting, which is compared with the timing and direction
// enumerators. Reordering a table without its enum would change what a name selects.
const char16_t* const BPC::kTimingNames[timingCount] = {u"fire", u"hit", u"flight", u"pre_move"};
const char16_t* const BPC::kDirectionModeNames[dirModeCount] = {
    u"default", u"front", u"back", u"hit_normal", u"hit_reflect", u"option"};

BPC::S3DBulletParticleController() : Controller(u"bullet_particle") {
    AppendProperty(u"particle_target", SC::typeCommand, 0x4, u"対象パーティクル",
                   u"パーティクル生成アイテム", 0.0, 1.0);
    AppendProperty(u"gen_count", SC::typeInteger, 0x0, u"生成数",
                   u"パーティクル生成数[個]\nfight の場合には[個/秒]", 0.0, 1.0);
    AppendProperty(u"timing", SC::typeCommand, 0x4, u"生成タイミング",
                   u"パーティクルを生成するタイミング", 0.0, 1.0);
    AppendProperty(u"flight_tracks", SC::typeInteger, 0x0, u"有効軌跡",
                   u"飛翔中にパーティクルを生成する場合、発生する軌跡の有効節数", 0.0, 1.0);
    AppendProperty(u"dir_type", SC::typeCommand, 0x4, u"生成向き", u"パーティクルを生成する方向",
                   0.0, 1.0);
    AppendProperty(u"direction", SC::typeDirection, 0x0, u"生成ベクトル",
                   u"パーティクルを生成する方向ベクトル", 0.0, 1.0);
    AppendProperty(u"speed_dir_type", SC::typeCommand, 0x4, u"放出速度向き",
                   u"パーティクルを放出する方向", 0.0, 1.0);
    AppendProperty(u"gen_speed", SC::typeReal, 0x0, u"放出速度", u"パーティクルを放出する速度", 0.0,
                   1.0);
    AppendProperty(u"face_dir_type", SC::typeCommand, 0x4, u"パーティクル面向き",
                   u"生成するパーティクルの面の向き", 0.0, 1.0);
    AppendProperty(u"use_color", SC::typeBoolean, 0x10, u"色を指定する",
                   u"パーティクルの色を指定する", 0.0, 1.0);
    AppendProperty(u"color_mul", SC::typeColor, 0x0, u"生成色（乗算）", u"パーティクルの色（乗算）",
                   0.0, 1.0);
    AppendProperty(u"color_add", SC::typeColor, 0x0, u"生成色（加算）", u"パーティクルの色（加算）",
                   0.0, 1.0);
    AppendProperty(u"color_alpha", SC::typeReal, 0x0, u"生成不透明度", u"パーティクルの不透明度",
                   0.0, 1.0);
}

BPC::~S3DBulletParticleController() {
    m_targetPath.m_target.SetTarget(nullptr);
}

// ---------------------------------------------------------------- rows

S3DVector BPC::GetVector(int32_t nIndex) {
    // Unpacks red from bits 16 to 23, green from 8 to 15 and blue from 0 to 7, on a 0 to 255
    // scale: 0xFF8000 gives (255, 128, 0).
    const auto rgb = [](uint32_t c) {
        return S3DVector(static_cast<double>((c >> 16) & 0xFF),
                         static_cast<double>((c >> 8) & 0xFF), static_cast<double>(c & 0xFF));
    };
    switch (nIndex) {
        case propDirection:
            return {m_option[0], m_option[1], m_option[2]};
        case propColorMul:
            return rgb(m_colors.nMultiply);
        case propColorAdd:
            return rgb(m_colors.nAdd);
        default:
            return S3DVector();
    }
}

double BPC::GetReal(int32_t nIndex) {
    switch (nIndex) {
        case propGenSpeed:
            return m_rGenSpeed;
        case propColorAlpha:
            // Opacity has no field of its own; it is the top byte of the multiply colour. A byte
            // of 128 reads back as about 0.502.
            return static_cast<double>(m_colors.nMultiply >> 24) / 255.0;
        default:
            return 0.0;
    }
}

int32_t BPC::GetInteger(int32_t nIndex) {
    switch (nIndex) {
        case propGenCount:
            return m_nGenCount;
        case propFlightTracks:
            return m_nFlightTracks;
        default:
            return 0;
    }
}

bool BPC::GetBoolean(int32_t nIndex) {
    return nIndex == propUseColor && m_bUseColor;
}

const char16_t* BPC::GetString(int32_t nIndex) {
    switch (nIndex) {
        case propParticleTarget:
            return m_targetPath.GetPath() != nullptr ? m_targetPath.GetPath() : u"";
        case propTiming:
            return kTimingNames[m_nTiming];
        case propDirType:
            return kDirectionModeNames[m_nDirMode];
        case propSpeedDirType:
            return kDirectionModeNames[m_nSpeedDirMode];
        case propFaceDirType:
            return kDirectionModeNames[m_nFaceDirMode];
        default:
            return nullptr;
    }
}

void BPC::SetVector(int32_t nIndex, const S3DVector& v) {
    switch (nIndex) {
        case propDirection:
            m_option[0] = SC::NarrowToFloat(v.x);
            m_option[1] = SC::NarrowToFloat(v.y);
            m_option[2] = SC::NarrowToFloat(v.z);
            return;
        case propColorMul:
            // Keeps the top byte, because it holds the opacity set through propColorAlpha.
            m_colors.nMultiply = (m_colors.nMultiply & 0xFF000000u) | PackRGB(v);
            return;
        case propColorAdd:
            m_colors.nAdd = PackRGB(v);
            return;
        default:
            return;
    }
}

void BPC::SetReal(int32_t nIndex, double rValue) {
    switch (nIndex) {
        case propGenSpeed:
            m_rGenSpeed = rValue;
            return;
        case propColorAlpha: {
            const float x = SC::NarrowToFloat(rValue);
            // NaN would pass through the clamp, and converting it to an integer is undefined, so
            // the old opacity stays.
            if (std::isnan(x)) {
                return;
            }
            // Rounds to a byte and limits it: 0.5 becomes 127.5, then 128 in the default rounding
            // mode; 1.2 becomes 306, then 255.
            const float a = std::clamp(std::nearbyint(x * 255.0f), 0.0f, 255.0f);
            m_colors.nMultiply =
                (m_colors.nMultiply & 0x00FFFFFFu) | (static_cast<uint32_t>(a) << 24);
            return;
        }
        default:
            return;
    }
}

void BPC::SetInteger(int32_t nIndex, int32_t nValue) {
    switch (nIndex) {
        case propGenCount:
            // Stored without a range check. Zero and negative counts emit nothing, because EmitFor
            // and OnStep both let only positive counts through.
            m_nGenCount = nValue;
            return;
        case propFlightTracks:
            m_nFlightTracks = nValue;
            return;
        default:
            return;
    }
}

void BPC::SetBoolean(int32_t nIndex, bool bValue) {
    if (nIndex == propUseColor) {
        m_bUseColor = bValue;
    }
}

void BPC::SetString(int32_t nIndex, const char16_t* pwszText) {
    switch (nIndex) {
        case propParticleTarget:
            m_targetPath.SetPath(m_pOwner, pwszText);
            return;
        case propTiming:
            m_nTiming = BulletParticleChoice(kTimingNames, timingCount, pwszText);
            return;
        case propDirType:
            m_nDirMode = BulletParticleChoice(kDirectionModeNames, dirModeCount, pwszText);
            return;
        case propSpeedDirType:
            m_nSpeedDirMode = BulletParticleChoice(kDirectionModeNames, dirModeCount, pwszText);
            return;
        case propFaceDirType:
            m_nFaceDirMode = BulletParticleChoice(kDirectionModeNames, dirModeCount, pwszText);
            return;
        default:
            return;
    }
}

bool BPC::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    const char16_t* const* pNames = nullptr;
    int32_t nCount = 0;
    switch (nIndex) {
        case propParticleTarget: {
            SC::Composition* pComposition =
                m_pOwner != nullptr ? m_pOwner->GetComposition() : nullptr;
            // Without an owner or composition the list stays as it was, yet the answer is still
            // true: the property is a choice, only with nothing to offer.
            if (pComposition != nullptr) {
                pComposition->ListItemPaths(choices, &S3DParticleSerializer::m_RuntimeClass,
                                            nullptr);
            }
            return true;
        }
        case propTiming:
            pNames = kTimingNames;
            nCount = timingCount;
            break;
        case propDirType:
        case propSpeedDirType:
        case propFaceDirType:
            pNames = kDirectionModeNames;
            nCount = dirModeCount;
            break;
        default:
            return false;
    }
    for (int32_t i = 0; i < nCount; ++i) {
        choices.Add(new SString(pNames[i]));
    }
    return true;
}

bool BPC::IsPropertyAvailable(int32_t nIndex) {
    // A range test, so it depends on the ids of the colour properties staying next to each other,
    // from propColorMul to propColorAlpha.
    if (nIndex >= propColorMul && nIndex <= propColorAlpha) {
        return m_bUseColor;
    }
    return true;
}

const char16_t* BPC::GetPageName(int32_t) {
    return u"パーティクル生成";
}

int BPC::LinkReferences(SC::Composition* pComposition, SC::ItemSerializer* pItem, uint32_t nFlags) {
    // Adds the result for the particle target path to the base class's own, so the caller gets one
    // sum for both.
    return Controller::LinkReferences(pComposition, pItem, nFlags) +
           m_targetPath.Link(m_pOwner, nFlags);
}

S3DParticleSerializer* BPC::GetEmitter() const {
    // The cast gives null when the target is not a particle item, so callers must test the result
    // before emitting.
    return vslDynamicCast<S3DParticleSerializer>(m_targetPath.GetTarget());
}

// ---------------------------------------------------------------- emission

void BPC::OnBulletAdded(S3DBulletItemInterface*, Bullet* pBullet) {
    // No hit point is passed, so EmitFor places the particles on the bullet's track.
    if (m_nTiming == timingFire) {
        EmitFor(0.0f, m_nGenCount, pBullet, nullptr, nullptr);
    }
}

void BPC::OnBulletHit(S3DBulletItemInterface*, SC::ItemSerializer*, uint32_t, uint32_t,
                      const float* pPosition, const float* pNormal, Bullet* pBullet, uint32_t) {
    if (m_nTiming == timingHit) {
        EmitFor(0.0f, m_nGenCount, pBullet, pPosition, pNormal);
    }
}

void BPC::OnStep(S3DBulletItemInterface*, float rDt, Bullet** ppBullets, uint32_t nCount) {
    // Reset before the timing test on purpose: fire and hit emissions spend the same budget, and
    // with a later reset they would use it up once and then stop for good.
    m_nHandedThisUpdate = 0;
    if (m_nTiming != timingFlight && m_nTiming != timingPreMove) {
        return;
    }
    S3DParticleSerializer* pEmitter = GetEmitter();
    if (pEmitter == nullptr) {
        return;
    }
    // Here the count is a rate: particles per second times the step time gives the particles per
    // bullet for this step.
    const float x = static_cast<float>(m_nGenCount) * rDt;
    // Drawn once per step, even if nothing is emitted, and the rounding it decides is shared by
    // all bullets of the step.
    const uint32_t r = BulletParticleDraw(pEmitter);
    int64_t k = 0;
    // Tested before the conversion, so a huge product never reaches the integer cast. A NaN fails
    // both comparisons and leaves k at 0.
    if (x >= static_cast<float>(kMaxHandedPerUpdate)) {
        k = kMaxHandedPerUpdate;
    } else if (x >= 0.0f) {
        const float f = std::floor(x);
        k = static_cast<int64_t>(f);
        // Rounds up at random in proportion to the fraction, so slow rates still emit on average.
        // With 50 per second and a step of 0.03, x is 1.5: k is 1, and becomes 2 in about half of
        // the steps.
        if ((x - f) * 100.0f > static_cast<float>((r >> 8) % 100)) {
            ++k;
        }
    }
    if (k == 0 || ppBullets == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        if (ppBullets[i] != nullptr) {
            // Each bullet asks for the full k. Once the budget is spent, the bullets later in the
            // list get nothing this step.
            EmitFor(rDt, k, ppBullets[i], nullptr, nullptr);
        }
    }
}

// Picks one vector by mode. pBase is the emitter's own rotated vector, used for the default mode
// and for the hit modes when there is no normal. Motion is copied at its full length, not
// normalized, so front and back carry its magnitude. The option vector is taken as set, without
// the emitter's rotation.
void BPC::ResolveDirection(int32_t nMode, const float* pBase, const float* pMotion,
                           const float* pNormal, float* pOut) const {
    switch (nMode) {
        case dirFront:
            std::copy(pMotion, pMotion + 3, pOut);
            return;
        case dirBack:
            for (int i = 0; i < 3; ++i) {
                pOut[i] = -pMotion[i];
            }
            return;
        case dirHitNormal:
            std::copy(pNormal != nullptr ? pNormal : pBase,
                      (pNormal != nullptr ? pNormal : pBase) + 3, pOut);
            return;
        case dirHitReflect: {
            if (pNormal == nullptr) {
                std::copy(pBase, pBase + 3, pOut);
                return;
            }
            const float L = std::sqrt(pNormal[0] * pNormal[0] + pNormal[1] * pNormal[1] +
                                      pNormal[2] * pNormal[2]);
            float n[3] = {pNormal[0], pNormal[1], pNormal[2]};
            // A zero normal is left alone instead of divided by zero; d is then 0 and the motion
            // comes out unchanged.
            if (L != 0.0f) {
                for (float& c : n) {
                    c /= L;
                }
            }
            // Mirrors the motion about the surface. Motion (3, -4, 0) and normal (0, 2, 0) give n
            // = (0, 1, 0) and d = -4, so the result is (3, 4, 0).
            const float d = pMotion[0] * n[0] + pMotion[1] * n[1] + pMotion[2] * n[2];
            for (int i = 0; i < 3; ++i) {
                pOut[i] = pMotion[i] - 2.0f * d * n[i];
            }
            return;
        }
        case dirOption:
            std::copy(m_option, m_option + 3, pOut);
            return;
        default:
            std::copy(pBase, pBase + 3, pOut);
            return;
    }
}

void BPC::EmitFor(float rDt, int64_t k, Bullet* b, const float* pHit, const float* pNormal) {
    S3DParticleSerializer* pEmitter = GetEmitter();
    if (k <= 0 || pEmitter == nullptr || b == nullptr) {
        return;
    }
    // the hand-off budget of this update (the emitter's own limit)
    const uint32_t nLeft = kMaxHandedPerUpdate - std::min(m_nHandedThisUpdate, kMaxHandedPerUpdate);
    // Grants what is left of the budget at most: with 10 left, a request for 25 emits 10. The
    // inner limit on the line before keeps the unsigned subtraction from wrapping.
    const auto n = static_cast<uint32_t>(std::min<int64_t>(k, nLeft));
    if (n == 0) {
        return;
    }
    m_nHandedThisUpdate += n;

    S3DMatrix m;
    S3DVector p;
    // Only the matrix is used afterwards, since the vectors below are directions and speeds, which
    // must turn with the emitter but not move with it.
    pEmitter->GetWorldTransform(m, p);
    float R[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            R[i][j] = static_cast<float>(m.m[i][j]);
        }
    }
    float v[3] = {static_cast<float>(b->velocity[0]), static_cast<float>(b->velocity[1]),
                  static_cast<float>(b->velocity[2])};
    float emission[3], baseSpeed[3], face[3];
    BulletParticleFloats(pEmitter->GetVector(S3DParticleSerializer::propEmissionDirection),
                         emission);
    BulletParticleFloats(pEmitter->GetVector(S3DParticleSerializer::propEmissionBaseSpeed),
                         baseSpeed);
    BulletParticleFloats(pEmitter->GetVector(S3DParticleSerializer::propFaceDir), face);
    float RE[3], RB[3], RF[3];
    BulletParticleApply(R, emission, RE);
    BulletParticleApply(R, baseSpeed, RB);
    BulletParticleApply(R, face, RF);
    float D[3], B[3], F[3];
    // Direction and face hold for the whole batch. The speed vector B is only a starting value,
    // which the loop may replace for each particle.
    ResolveDirection(m_nDirMode, RE, v, pNormal, D);
    ResolveDirection(m_nSpeedDirMode, RB, v, pNormal, B);
    ResolveDirection(m_nFaceDirMode, RF, v, pNormal, F);

    // a negative track setting counts as 0: the head alone
    const uint32_t nTracks = static_cast<uint32_t>(std::max(m_nFlightTracks, 0));
    // The number of track points to choose from, with the head as point 0. A bullet with 5 track
    // entries and a setting of 3 gives w = 4, so c runs from 0 to 3.
    const uint32_t w = std::min(b->nTrackCount, nTracks) + 1;
    const S3DInstanceColorPair* pColors = m_bUseColor ? &m_colors : nullptr;
    const auto track = [b](uint32_t c, int i) { return static_cast<float>(b->track[c][i]); };

    for (uint32_t q = 0; q < n; ++q) {
        const uint32_t r = BulletParticleDraw(pEmitter);
        const uint32_t c = (r >> 8) % w;
        float position[3];
        // With a hit point the whole batch starts there and B keeps the value resolved from the
        // bullet's velocity and the hit normal.
        if (pHit != nullptr) {
            std::copy(pHit, pHit + 3, position);
        } else {
            // A second step taken from r but not stored yet. Only the branches that use t save g;
            // the last branch leaves the emitter's state at r.
            const uint32_t g = MirelCL::MCLRandomizer::Step(r);
            const float t = static_cast<float>((g >> 8) % 1000) / 1000.0f;
            float s[3];
            if (m_nTiming == timingPreMove) {
                for (int i = 0; i < 3; ++i) {
                    // Runs forward from point c to the one before it in the track. The head has no
                    // such point, so its path is extended by velocity times the step time: head at
                    // 10, velocity 20 and step 0.05 give s = 1, and t = 0.25 puts the particle at
                    // 10.25.
                    s[i] = c > 0 ? track(c - 1, i) - track(c, i) : rDt * v[i];
                }
                pEmitter->SetRandomState(g);
                for (int i = 0; i < 3; ++i) {
                    position[i] = track(c, i) + t * s[i];
                }
                ResolveDirection(m_nSpeedDirMode, RB, s, pNormal, B);
            } else if (c + 1 < w) {
                for (int i = 0; i < 3; ++i) {
                    // Runs the other way round: s leads from the following track point up to point
                    // c, and the particle is set back along it. With points 10 and 6, s is 4, and
                    // t = 0.25 gives 9. The branch condition keeps c + 1 inside the chosen part of
                    // the track.
                    s[i] = track(c, i) - track(c + 1, i);
                }
                pEmitter->SetRandomState(g);
                for (int i = 0; i < 3; ++i) {
                    position[i] = track(c, i) - t * s[i];
                }
                // A segment of almost no length has no usable direction, so B keeps the value it
                // already had.
                if (w >= 2 && s[0] * s[0] + s[1] * s[1] + s[2] * s[2] > 1e-7f) {
                    ResolveDirection(m_nSpeedDirMode, RB, s, pNormal, B);
                }
            } else {
                // The last chosen point has no further segment, so the particle sits exactly on
                // it. B is resolved from the velocity again because an earlier particle may have
                // left a segment's direction in it.
                for (int i = 0; i < 3; ++i) {
                    position[i] = track(c, i);
                }
                ResolveDirection(m_nSpeedDirMode, RB, v, pNormal, B);
            }
        }
        // Emitted singly, because position and speed can differ from one particle to the next. A
        // null colour pointer means that no colour is specified.
        pEmitter->Emit(1, position, D, B, F, pColors);
    }
}

}  // namespace MirelGL
