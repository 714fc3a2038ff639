// The particle shooter.
#include "common/composer/kinds/s3d_particle_shooter.h"

#include <cmath>

#include "common/composer/s3d_composer_composition.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;
using Row = S3DSceneComposer::PropertyRow;
using SC = S3DSceneComposer;

// Turns a rate per second and the elapsed time into whole particles and hands them, with vectors
// in world space, to an emitter found through a path. The typed getters and setters serve nine
// properties by index and pass other indices on to the base class. LinkReferences links the stored
// path, GetEmitter casts its target, and Update runs the base step before Shoot does the emission.
// Shoot reads the fields afresh at each call, so a changed property counts from the next step on.
// Without a positive rate and a target of the emitter class, nothing is emitted.
VSL_IMPLEMENT_DYNAMIC(S3DParticleShootSerializer, "MirelGL::S3DParticleShootSerializer",
                      S3DSceneComposer::ItemBasicSerializer)

namespace {

// Row i belongs to property index 18 + i, so "speed" in row 6 is propSpeed, 24. Moving, adding or
// removing a row has to be matched in ShooterProperty and in the count held by kShooterTable.
const Row kShooterRows[9] = {
    {u"particle_item", 9, 0x105, u"パーティクル出力先", nullptr, 0.0, 0.0},
    {u"gen_count", 6, 0x100, u"生成数", u"パーティクル生成数 [個/秒]", 0.0, 0.0},
    {u"use_direction", 8, 0x101, u"放出方向有効", nullptr, 0.0, 0.0},
    {u"direction", 2, 0x100, u"放出方向", nullptr, 0.0, 0.0},
    {u"use_speed", 8, 0x101, u"放出速度有効", nullptr, 0.0, 0.0},
    {u"speed_dir", 2, 0x100, u"放出速度方向", nullptr, 0.0, 0.0},
    {u"speed", 6, 0x100, u"放出速度", nullptr, 0.0, 0.0},
    {u"use_face_dir", 8, 0x101, u"面の向き指定", nullptr, 0.0, 0.0},
    {u"face_dir", 2, 0x100, u"面の向き", nullptr, 0.0, 0.0},
};

// The cast goes up through MGLObject first, so the VSLObject handed out is the one reached by way
// of that base.
VSLObject* NewParticleShootSerializer() {
    return static_cast<MGLObject*>(new S3DParticleShootSerializer());
}

void ShooterToFloats(const S3DVector& v, float* p) {
    p[0] = SC::NarrowToFloat(v.x);
    p[1] = SC::NarrowToFloat(v.y);
    p[2] = SC::NarrowToFloat(v.z);
}

}  // namespace

// The constant exists for its initializer, which registers the factory under the class name before
// anything asks for the class by name.
const bool g_bParticleShooterKindRegistered = [] {
    S3DParticleShootSerializer::m_RuntimeClass.m_pfnCreateObject = MGLObject::RegisterNewObjectFunc(
        S3DParticleShootSerializer::m_RuntimeClass.m_pszClassName, &NewParticleShootSerializer);
    return true;
}();

const SC::ItemSerializer::PropertyTable S3DParticleShootSerializer::kShooterTable = {
    &SC::ItemCommonSerializer::kItemTable, 9, kShooterRows};

S3DParticleShootSerializer::S3DParticleShootSerializer()
    : ItemBasicSerializer(u"particle_shooter", &kShooterTable) {
    // The item does its work in Update, hence the update flag.
    m_flags |= s3dItemUpdate;
    m_drawLayer = s3dLayerPrerender;
}

S3DParticleShootSerializer::~S3DParticleShootSerializer() {
    // Lets go of the emitter explicitly, before the members themselves are destroyed.
    m_targetPath.m_target.SetTarget(nullptr);
}

double S3DParticleShootSerializer::GetReal(int32_t nIndex) {
    if (nIndex == propGenCount) {
        return m_rGenCount;
    }
    if (nIndex == propSpeed) {
        return m_rSpeed;
    }
    return ItemBasicSerializer::GetReal(nIndex);
}

// Both numbers are stored without a range check. Shoot treats a rate of 0 or less as no emission,
// and a negative speed reverses the velocity.
void S3DParticleShootSerializer::SetReal(int32_t nIndex, double rValue) {
    if (nIndex == propGenCount) {
        m_rGenCount = rValue;
    } else if (nIndex == propSpeed) {
        m_rSpeed = rValue;
    } else {
        ItemBasicSerializer::SetReal(nIndex, rValue);
    }
}

bool S3DParticleShootSerializer::GetBoolean(int32_t nIndex) {
    switch (nIndex) {
        case propUseDirection:
            return m_bUseDirection != 0;
        case propUseSpeed:
            return m_bUseSpeed != 0;
        case propUseFaceDir:
            return m_bUseFaceDir != 0;
        default:
            return ItemBasicSerializer::GetBoolean(nIndex);
    }
}

void S3DParticleShootSerializer::SetBoolean(int32_t nIndex, bool bValue) {
    switch (nIndex) {
        case propUseDirection:
            m_bUseDirection = bValue ? 1 : 0;
            return;
        case propUseSpeed:
            m_bUseSpeed = bValue ? 1 : 0;
            return;
        case propUseFaceDir:
            m_bUseFaceDir = bValue ? 1 : 0;
            return;
        default:
            ItemBasicSerializer::SetBoolean(nIndex, bValue);
            return;
    }
}

S3DVector S3DParticleShootSerializer::GetVector(int32_t nIndex) {
    switch (nIndex) {
        case propDirection:
            return m_direction;
        case propSpeedDir:
            return m_speedDirection;
        case propFaceDir:
            return m_faceDirection;
        default:
            return ItemBasicSerializer::GetVector(nIndex);
    }
}

void S3DParticleShootSerializer::SetVector(int32_t nIndex, const S3DVector& vector) {
    switch (nIndex) {
        case propDirection:
            m_direction = vector;
            return;
        case propSpeedDir:
            m_speedDirection = vector;
            return;
        case propFaceDir:
            m_faceDirection = vector;
            return;
        default:
            ItemBasicSerializer::SetVector(nIndex, vector);
            return;
    }
}

const char16_t* S3DParticleShootSerializer::GetString(int32_t nIndex) {
    if (nIndex == propParticleItem) {
        return m_targetPath.GetPath();
    }
    return ItemBasicSerializer::GetString(nIndex);
}

void S3DParticleShootSerializer::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex == propParticleItem) {
        m_targetPath.SetPath(this, pwszText);
        return;
    }
    ItemBasicSerializer::SetString(nIndex, pwszText);
}

bool S3DParticleShootSerializer::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    if (nIndex == propParticleItem) {
        SC::Composition* pComposition = GetComposition();
        // Without a composition the list stays as it came, but the result is still true: the
        // property has choices, there are just none to add. The class filter is the one GetEmitter
        // casts to.
        if (pComposition != nullptr) {
            pComposition->ListItemPaths(choices, &S3DParticleSerializer::m_RuntimeClass, nullptr);
        }
        return true;
    }
    return ItemBasicSerializer::ListChoices(nIndex, choices);
}

bool S3DParticleShootSerializer::IsPropertyAvailable(int32_t nIndex) {
    // The last test has no upper bound, so a property appended after propFaceDir is available
    // without a change here.
    return nIndex == propPosition || (nIndex >= propGlobalSpace && nIndex <= propCameraSpace) ||
           nIndex >= propParticleItem;
}

const char16_t* S3DParticleShootSerializer::GetPageName(int32_t nPage) {
    switch (nPage) {
        case 0:
            return u"基本設定";
        case 1:
            return u"放出設定";
        default:
            return nullptr;
    }
}

int S3DParticleShootSerializer::LinkReferences(SC::Composition* pComposition, uint32_t nFlags) {
    // The two results are added up. C++ leaves open which operand runs first, so neither link may
    // depend on the other.
    return ItemBasicSerializer::LinkReferences(pComposition, nFlags) +
           m_targetPath.Link(this, nFlags);
}

S3DParticleSerializer* S3DParticleShootSerializer::GetEmitter() const {
    // The cast is made at each call and nothing is cached; a target of another class comes out as
    // null.
    return vslDynamicCast<S3DParticleSerializer>(m_targetPath.GetTarget());
}

void S3DParticleShootSerializer::Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) {
    // The base step comes first so that what it changes on the item is already in force when the
    // particles leave. The other way round they would lag one step behind.
    ItemBasicSerializer::Update(pContext, nElapsedMs);
    Shoot(nElapsedMs);
}

uint32_t S3DParticleShootSerializer::Shoot(uint32_t nElapsedMs) {
    S3DParticleSerializer* pEmitter = GetEmitter();
    // Written as a negated comparison so that a NaN rate is refused together with 0 and negative
    // ones.
    if (!(m_rGenCount > 0.0) || pEmitter == nullptr) {
        return 0;
    }
    // Example: 16 ms at 100 per second gives 1.6. One particle is certain, and the rest of 0.6
    // adds a second when the draw is below it: a draw of 0.3 gives 2, a draw of 0.7 gives 1. No
    // remainder has to be carried from step to step.
    const double x = static_cast<double>(nElapsedMs) * m_rGenCount / 1000.0;
    const double rFloor = std::floor(x);
    // The count stays a double until the limit is applied, because converting a double beyond the
    // range of uint32_t is undefined.
    double rCount = rFloor;
    if (x - rFloor > static_cast<double>(pEmitter->FractionDraw())) {
        rCount += 1.0;
    }
    // a rate from a file may ask for any number: the emitter's limit holds
    const uint32_t n = rCount >= double(S3DParticleSerializer::kMaxEmittedPerUpdate)
                           ? S3DParticleSerializer::kMaxEmittedPerUpdate
                           : static_cast<uint32_t>(rCount);
    S3DMatrix R;
    S3DVector P;
    GetWorldTransform(R, P);
    float position[3];
    float direction[3];
    float speed[3];
    float face[3];
    ShooterToFloats(P, position);
    ShooterToFloats(R * m_direction, direction);
    // The direction isn't normalized here, so its length multiplies the speed: a direction of
    // length 2 at speed 3 gives a velocity of 6 before R acts.
    ShooterToFloats(R * m_speedDirection * m_rSpeed, speed);
    ShooterToFloats(R * m_faceDirection, face);
    if (n > 0) {
        // A vector whose switch is off goes in as null instead of as zeros, which keeps "not
        // given" apart from a real zero vector, such as a velocity at speed 0.
        pEmitter->Emit(n, position, m_bUseDirection != 0 ? direction : nullptr,
                       m_bUseSpeed != 0 ? speed : nullptr, m_bUseFaceDir != 0 ? face : nullptr,
                       nullptr);
    }
    return n;
}

}  // namespace MirelGL
