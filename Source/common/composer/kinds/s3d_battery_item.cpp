// The battery.
#include "common/composer/kinds/s3d_battery_item.h"

#include <cmath>

#include "common/base/codec/mcl_randomizer.h"
#include "common/composer/kinds/s3d_particle_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;
using Row = S3DSceneComposer::PropertyRow;
using SC = S3DSceneComposer;

VSL_IMPLEMENT_DYNAMIC(S3DBatteryItemSerializer, "MirelGL::S3DBatteryItemSerializer",
                      S3DSceneComposer::ItemBasicSerializer)

namespace {

const Row kBatteryRows[10] = {
    {u"bullet_item", 9, 0x104, u"弾アイテム", u"発射する弾アイテムを指定します", 0.0, 0.0},
    {u"interval", 7, 0x100, u"発射間隔", u"発射する間隔[frame]を指定します", 0.0, 0.0},
    {u"fire_count", 7, 0x100, u"発射数", u"発射する数を指定します", 0.0, 0.0},
    {u"scatter_type", 9, 0x11c, u"撒布タイプ", u"弾の撒き方を指定します", 0.0, 0.0},
    {u"direction", 2, 0x100, u"方向", u"発射する方向を指定します", 0.0, 0.0},
    {u"sub_direction", 2, 0x100, u"副方向", u"平面上に複数発射する場合の発射角と平面を指定します",
     0.0, 0.0},
    {u"speed", 6, 0x100, u"速度", u"発射する弾の速度を指定します", 0.0, 0.0},
    {u"thickness", 6, 0x140, u"太さ", u"発射する弾の太さの比率を指定します", 0.0, 1.0},
    {u"scatter_angle", 6, 0x100, u"撒布範囲角", u"弾をばら撒く範囲を指定します [deg]", 0.0, 0.0},
    {u"cone_angle", 6, 0x100, u"円錐角", u"弾を円錐状にばら撒く時の角度を指定します [deg]", 0.0,
     0.0},
};

constexpr double kBatteryDegree = 0.017453292519943295;

// The cast goes through MGLObject, so the pointer handed back is the VSLObject that MGLObject
// derives from.
VSLObject* NewBatteryItemSerializer() {
    return static_cast<MGLObject*>(new S3DBatteryItemSerializer());
}

// unit(v) x s; v itself times s when its length is 0.
S3DVector BatteryScaledUnit(const S3DVector& v, double s) {
    // The length test avoids dividing by zero; a zero vector stays zero. For example (3, 0, 4)
    // with s = 10 has length 5 and becomes (6, 0, 8).
    const double len = v.Length();
    return len > 0.0 ? v * (s / len) : v * s;
}

S3DVector BatteryCross(const S3DVector& a, const S3DVector& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

}  // namespace

// The position of a name is the value kept in m_nScatterType, so the order has to follow the
// scatter constants. SetString matches the text exactly, so a respelled name would no longer be
// recognised.
const char16_t* const S3DBatteryItemSerializer::kScatterNames[scatterTypeCount] = {
    u"1way",      u"1way_beam", u"odd_x_way",     u"event_x_way",
    u"2d_random", u"3d_random", u"cone_3d_random"};

// The flag exists only so that its initialiser runs during static initialisation and installs the
// creation function in the runtime class.
const bool g_bBatteryItemKindRegistered = [] {
    S3DBatteryItemSerializer::m_RuntimeClass.m_pfnCreateObject = MGLObject::RegisterNewObjectFunc(
        S3DBatteryItemSerializer::m_RuntimeClass.m_pszClassName, &NewBatteryItemSerializer);
    return true;
}();

// The 10 is the row count of kBatteryRows and has to change together with it; the first entry
// links to the table of the common item properties.
const SC::ItemSerializer::PropertyTable S3DBatteryItemSerializer::kBatteryTable = {
    &SC::ItemCommonSerializer::kItemTable, 10, kBatteryRows};

S3DBatteryItemSerializer::S3DBatteryItemSerializer()
    : ItemBasicSerializer(u"battery", &kBatteryTable) {
    m_flags |= s3dItemUpdate;
    // Seeds the private random state, which SignedDraw uses only while no composition info can be
    // reached.
    MirelCL::MCLRandomizer random;
    random.Randomize();
    m_nOwnRandom = random.m_nState;
}

S3DBatteryItemSerializer::~S3DBatteryItemSerializer() {
    m_targetPath.m_target.SetTarget(nullptr);
}

S3DVector S3DBatteryItemSerializer::GetVector(int32_t nIndex) {
    if (nIndex == propDirection) {
        return m_direction;
    }
    if (nIndex == propSubDirection) {
        return m_subDirection;
    }
    return ItemBasicSerializer::GetVector(nIndex);
}

void S3DBatteryItemSerializer::SetVector(int32_t nIndex, const S3DVector& vector) {
    if (nIndex == propDirection) {
        m_direction = vector;
    } else if (nIndex == propSubDirection) {
        m_subDirection = vector;
    } else {
        ItemBasicSerializer::SetVector(nIndex, vector);
    }
}

// Unlike the vector, integer and string getters, this one does not pass unknown indices to the
// base class: only the transparency goes there and the rest read as 0. A further real property of
// the base needs its own case here and in SetReal.
double S3DBatteryItemSerializer::GetReal(int32_t nIndex) {
    switch (nIndex) {
        case propSpeed:
            return m_rSpeed;
        case propThickness:
            return m_rThickness;
        case propScatterAngle:
            return m_rScatterAngle;
        case propConeAngle:
            return m_rConeAngle;
        case propTransparency:
            return ItemBasicSerializer::GetReal(nIndex);
        default:
            return 0.0;
    }
}

void S3DBatteryItemSerializer::SetReal(int32_t nIndex, double rValue) {
    switch (nIndex) {
        case propSpeed:
            m_rSpeed = rValue;
            return;
        case propThickness:
            m_rThickness = rValue;
            return;
        case propScatterAngle:
            m_rScatterAngle = rValue;
            return;
        case propConeAngle:
            m_rConeAngle = rValue;
            return;
        case propTransparency:
            ItemBasicSerializer::SetReal(nIndex, rValue);
            return;
        default:
            return;
    }
}

int32_t S3DBatteryItemSerializer::GetInteger(int32_t nIndex) {
    if (nIndex == propInterval) {
        return m_nInterval;
    }
    if (nIndex == propFireCount) {
        return m_nFireCount;
    }
    return ItemBasicSerializer::GetInteger(nIndex);
}

void S3DBatteryItemSerializer::SetInteger(int32_t nIndex, int32_t nValue) {
    if (nIndex == propInterval) {
        m_nInterval = nValue;
    } else if (nIndex == propFireCount) {
        m_nFireCount = nValue;
    } else {
        ItemBasicSerializer::SetInteger(nIndex, nValue);
    }
}

const char16_t* S3DBatteryItemSerializer::GetString(int32_t nIndex) {
    if (nIndex == propBulletItem) {
        return m_targetPath.GetPath();
    }
    if (nIndex == propScatterType) {
        // The index needs no range check as long as m_nScatterType is set through SetString, which
        // stores only positions found in kScatterNames.
        return kScatterNames[m_nScatterType];
    }
    return ItemBasicSerializer::GetString(nIndex);
}

void S3DBatteryItemSerializer::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex == propBulletItem) {
        m_targetPath.SetPath(this, pwszText);
        return;
    }
    // A null or unknown name leaves the current scatter type as it was.
    if (nIndex == propScatterType) {
        if (pwszText == nullptr) {
            return;
        }
        for (int32_t i = 0; i < scatterTypeCount; ++i) {
            if (std::u16string_view(kScatterNames[i]) == std::u16string_view(pwszText)) {
                m_nScatterType = i;
                return;
            }
        }
        return;
    }
    ItemBasicSerializer::SetString(nIndex, pwszText);
}

// Returns true for the two properties handled here even when nothing was added, as happens for the
// bullet item without a composition. The list contains only items of the bullet class, the same
// class GetBulletItem demands.
bool S3DBatteryItemSerializer::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    if (nIndex == propBulletItem) {
        SC::Composition* pComposition = GetComposition();
        if (pComposition != nullptr) {
            pComposition->ListItemPaths(choices, &S3DBulletItemSerializer::m_RuntimeClass, nullptr);
        }
        return true;
    }
    if (nIndex == propScatterType) {
        for (const char16_t* p : kScatterNames) {
            choices.Add(new SString(p));
        }
        return true;
    }
    return ItemBasicSerializer::ListChoices(nIndex, choices);
}

// Availability follows the scatter type and relies on the numeric order of the scatter constants.
// The sub direction applies from odd_x_way to 2d_random, the scatter angle from 2d_random upwards
// and the cone angle to the cone type alone. A new scatter type must be placed so that these
// ranges still hold.
bool S3DBatteryItemSerializer::IsPropertyAvailable(int32_t nIndex) {
    switch (nIndex) {
        case propSubDirection:
            return m_nScatterType >= scatterOddXWay && m_nScatterType <= scatter2DRandom;
        case propScatterAngle:
            return m_nScatterType >= scatter2DRandom;
        case propConeAngle:
            return m_nScatterType == scatterCone3DRandom;
        default:
            return nIndex == 0 || nIndex == 1 || (nIndex >= 12 && nIndex <= 14) ||
                   (nIndex >= propBulletItem && nIndex <= propThickness);
    }
}

const char16_t* S3DBatteryItemSerializer::GetPageName(int32_t nPage) {
    switch (nPage) {
        case 0:
            return u"基本設定";
        case 1:
            return u"砲台設定";
        default:
            return nullptr;
    }
}

int S3DBatteryItemSerializer::LinkReferences(SC::Composition* pComposition, uint32_t nFlags) {
    return ItemBasicSerializer::LinkReferences(pComposition, nFlags) +
           m_targetPath.Link(this, nFlags);
}

// The class is checked at each call, so a path that leads to another kind of item gives null; Fire
// and ReaimBeams both test for that.
S3DBulletItemSerializer* S3DBatteryItemSerializer::GetBulletItem() const {
    return vslDynamicCast<S3DBulletItemSerializer>(m_targetPath.GetTarget());
}

// Returns a number from -1 up to but not including 1 by reading the 32-bit state as signed and
// dividing by 2^31; a state of 0x40000000 gives 0.5. The state is advanced in place, and with a
// composition it is the one held in the composition info, so each draw also moves the sequence for
// other users of that state.
double S3DBatteryItemSerializer::SignedDraw() {
    SC::Composition* pComposition = GetComposition();
    SC::CompositionInfo* pInfo =
        pComposition != nullptr ? pComposition->GetCompositionInfo() : nullptr;
    uint32_t& x = pInfo != nullptr ? pInfo->m_nRandomState : m_nOwnRandom;
    x = MirelCL::MCLRandomizer::Step(x);
    return double(static_cast<int32_t>(x)) * (1.0 / 2147483648.0);
}

double S3DBatteryItemSerializer::FramesOfUpdate(uint32_t nElapsedMs) {
    SC::Composition* pComposition = GetComposition();
    SC::CompositionInfo* pInfo =
        pComposition != nullptr ? pComposition->GetCompositionInfo() : nullptr;
    if (pInfo == nullptr || pInfo->m_nRateDenominator == 0) {
        // no rate: one frame per update
        return 1.0;
    }
    const double n = double(pInfo->m_nRateNumerator);
    const double d = double(pInfo->m_nRateDenominator);
    // Converts milliseconds to frames. Whole milliseconds seldom hit a frame exactly, so a result
    // within 1.5 ms of a whole frame is rounded to it. At 30/1 an update of 33 ms gives 0.99, the
    // tolerance is 0.045, and the result becomes 1. Without this the fire timer would drift
    // against the frame count.
    double f = n * (double(nElapsedMs) / 1000.0) / d;
    const double rNearest = std::nearbyint(f);
    if (std::fabs(f - rNearest) < n * 0.0015 / d) {
        f = rNearest;
    }
    return f;
}

// The timer counts down in frames and fires at most once per update. With an interval of 3 and one
// frame per update, a shot leaves the timer at 3 and the next shot comes three updates later.
void S3DBatteryItemSerializer::Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) {
    ItemBasicSerializer::Update(pContext, nElapsedMs);
    if (m_nFireCount != 0) {
        m_rFireTimer -= FramesOfUpdate(nElapsedMs);
        if (m_rFireTimer <= 0.0) {
            // Adding the interval instead of assigning it carries the overshoot on: -0.5 with an
            // interval of 3 becomes 2.5. If the sum is still negative it is set to 0, so shots
            // missed in a long update are dropped and not made up later.
            m_rFireTimer += double(m_nInterval);
            if (m_rFireTimer < 0.0) {
                m_rFireTimer = 0.0;
            }
            Fire(m_nFireCount);
        }
    } else {
        // While the fire count is 0 the timer rests at 0, so the first update after the count is
        // raised fires at once.
        m_rFireTimer = 0.0;
    }
    // Runs after Fire, so a beam added in this same update is also aimed here.
    if (m_nScatterType == scatter1WayBeam) {
        ReaimBeams();
    }
}

// Makes the beams fired earlier follow the battery: each tracked bullet gets the current origin
// and velocity, taken from the relative transform between the bullet item and this battery.
// Tracking is given up altogether when the bullet item is gone or does not report flagDirection.
void S3DBatteryItemSerializer::ReaimBeams() {
    S3DBulletItemSerializer* pBullets = GetBulletItem();
    if (pBullets == nullptr ||
        (pBullets->GetInterfaceFlags() & S3DBulletItemInterface::flagDirection) == 0) {
        m_tracked.clear();
        return;
    }
    S3DMatrix R;
    S3DVector P;
    static_cast<SC::ItemSerializer*>(pBullets)->GetRelativeTransform(R, P, this);
    const S3DVector v = BatteryScaledUnit(R * m_direction, m_rSpeed);
    size_t nKept = 0;
    // The bullets belong to the bullet item, so a tracked pointer may be stale. It is only
    // compared by address with the current bullets and written through after a match. Survivors
    // are moved to the front in their old order and the rest is cut off by the resize.
    for (S3DBulletItemInterface::Bullet* b : m_tracked) {
        bool bAlive = false;
        for (uint32_t i = 0; i < pBullets->GetBulletCount(); ++i) {
            if (pBullets->GetBullet(i) == b) {
                bAlive = true;
                break;
            }
        }
        if (!bAlive) {
            continue;
        }
        b->origin[0] = P.x;
        b->origin[1] = P.y;
        b->origin[2] = P.z;
        b->velocity[0] = v.x;
        b->velocity[1] = v.y;
        b->velocity[2] = v.z;
        m_tracked[nKept++] = b;
    }
    m_tracked.resize(nKept);
}

void S3DBatteryItemSerializer::Fire(int32_t nCountIn) {
    S3DBulletItemSerializer* pBullets = GetBulletItem();
    if (pBullets == nullptr || nCountIn <= 0) {
        return;
    }
    // The sign was tested above, so the conversion to unsigned cannot turn a negative count into a
    // huge one; kMaxFireCount bounds the work of one salvo.
    const uint32_t nCount = uint32_t(nCountIn) > kMaxFireCount ? kMaxFireCount : uint32_t(nCountIn);
    S3DMatrix M;
    S3DVector T;
    GetTransform(M, T);
    // Aims with the battery's own transform. The length is set after the transform, so a scale in
    // M does not change the speed of bullets fired along V.
    const S3DVector V = BatteryScaledUnit(M * m_direction, m_rSpeed);
    const float rThickness = SC::NarrowToFloat(m_rThickness);
    auto fire = [&](const S3DVector& v) {
        return pBullets->AddBullet(T.Data(), v.Data(), rThickness, nullptr);
    };
    switch (m_nScatterType) {
        // The two 1way types fire a single bullet whatever the fire count is; the beam type also
        // remembers it for ReaimBeams.
        case scatter1Way:
            fire(V);
            return;
        case scatter1WayBeam:
            if (S3DBulletItemInterface::Bullet* b = fire(V)) {
                m_tracked.push_back(b);
            }
            return;
        case scatterOddXWay:
        case scatterEvenXWay: {
            S3DMatrix R;
            // The rotation from the main to the sub direction is one angular step of the fan, and
            // the inverse gives the mirrored side. Both are applied before M, in the battery's own
            // space.
            R.SetRotationBetween(m_direction, m_subDirection);
            S3DMatrix Rinv;
            R.GetInverse(Rinv);
            const bool bOdd = m_nScatterType == scatterOddXWay;
            if (bOdd) {
                fire(V);
            }
            S3DMatrix Rk = R;        // R^k
            S3DMatrix RkInv = Rinv;  // R^-k
            // Odd fans fire the centre and then pairs at 1, 2, 3 steps; even fans have no centre
            // and use the odd steps 1, 3, 5, which keeps neighbours two steps apart. With a count
            // of 5 and directions 10 degrees apart, odd gives 0, ±10 and ±20. With a count of 4,
            // even gives ±10 and ±30. A count of the wrong parity is rounded down, so odd with 4
            // fires 3 bullets.
            for (uint32_t k = 1;; ++k) {
                const bool bFire = bOdd ? 2 * k + 1 <= nCount : ((k & 1) == 1 && k + 1 <= nCount);
                if (bOdd ? !bFire : k + 1 > nCount) {
                    break;
                }
                if (bFire) {
                    // A null from AddBullet ends the whole salvo, here and in the random types
                    // below.
                    if (fire(BatteryScaledUnit(M * (Rk * m_direction), m_rSpeed)) == nullptr ||
                        fire(BatteryScaledUnit(M * (RkInv * m_direction), m_rSpeed)) == nullptr) {
                        return;
                    }
                }
                // The powers advance on skipped steps too, since the even fan needs R^3 after R^1.
                Rk = R * Rk;
                RkInv = Rinv * RkInv;
            }
            return;
        }
        case scatter2DRandom: {
            const S3DVector D = BatteryScaledUnit(m_direction, 1.0);
            // The double cross product leaves the part of the sub direction at right angles to the
            // main one, so D and W span the firing plane. For (1, 0, 0) and (1, 1, 0) the inner
            // product is (0, 0, 1) and W is (0, 1, 0).
            const S3DVector W = BatteryScaledUnit(
                BatteryCross(BatteryCross(m_direction, m_subDirection), m_direction), 1.0);
            const S3DVector MD = M * D;
            const S3DVector MW = M * W;
            for (uint32_t i = 0; i < nCount; ++i) {
                // The scatter angle is the limit to either side of the main direction: with 90
                // degrees a draw of 0.5 turns the bullet by 45 degrees towards W, and -0.5 by the
                // same amount away from it.
                const double phi = SignedDraw() * m_rScatterAngle * kBatteryDegree;
                if (fire((MD * std::cos(phi) + MW * std::sin(phi)) * m_rSpeed) == nullptr) {
                    return;
                }
            }
            return;
        }
        case scatter3DRandom:
        case scatterCone3DRandom: {
            const float d[3] = {SC::NarrowToFloat(V.x), SC::NarrowToFloat(V.y),
                                SC::NarrowToFloat(V.z)};
            float F[3][3];
            S3DParticleSerializer::DirectionFrame(d, F);
            // The cone angle shifts the middle of the spread off the axis. With a cone angle of 45
            // and a scatter angle of 30 the bullets lie between 15 and 75 degrees from it; the
            // plain 3D type spreads around the axis itself.
            const double rCone =
                m_nScatterType == scatterCone3DRandom ? m_rConeAngle * kBatteryDegree : 0.0;
            for (uint32_t i = 0; i < nCount; ++i) {
                // Each bullet takes two draws, tilt first and then the turn around the axis.
                // Swapping or dropping one would change the pattern that a given random state
                // produces.
                const double theta = SignedDraw() * m_rScatterAngle * kBatteryDegree + rCone;
                const double phi = SignedDraw() * 2.0 * 3.14159265358979323846;
                // The velocity in the frame F, whose third column serves as the axis; the loop
                // below turns it back using the columns of F. Its length is the speed for any pair
                // of angles.
                const double l[3] = {m_rSpeed * std::sin(theta) * std::cos(phi),
                                     m_rSpeed * std::sin(theta) * std::sin(phi),
                                     m_rSpeed * std::cos(theta)};
                S3DVector v;
                double* pv = v.Data();
                for (int r = 0; r < 3; ++r) {
                    pv[r] =
                        double(F[r][0]) * l[0] + double(F[r][1]) * l[1] + double(F[r][2]) * l[2];
                }
                if (fire(v) == nullptr) {
                    return;
                }
            }
            return;
        }
        default:
            return;
    }
}

}  // namespace MirelGL
