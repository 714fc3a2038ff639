// The light and camera items.
#include "common/scene/s3d_scene_light.h"

#include <cmath>
#include <cstring>

#include "common/graphics/opengl/mgl_opengl_view_state.h"
#include "common/graphics/s3d/mgl_matrix3d.h"

namespace MirelGL {

// Sets up, packs and restores the parameters of light and camera items, and turns a camera's
// placement into a view matrix. Both classes write the base item's body first and then their own
// fields in a fixed order, and Load reads in that same order, so each Save and Load pair must
// change together. The small put and get helpers convert between fields and little-endian bytes in
// a caller's buffer. The camera also owns a table of transform pairs sorted by key, where lookup
// and insertion share one binary search.
VSL_IMPLEMENT_DYNAMIC(S3DScene::Light, "MirelGL::S3DScene::Light", S3DScene::Item)
VSL_IMPLEMENT_DYNAMIC(S3DScene::Camera, "MirelGL::S3DScene::Camera", S3DScene::Item)

namespace {

constexpr double kLightPi = 3.141592653589793;

// Stores the lowest byte first whatever the host's byte order: 0x11223344 becomes 44 33 22 11. The
// caller provides four bytes at p, which need no alignment.
void LightPutWord(uint8_t* p, uint32_t n) {
    for (int k = 0; k < 4; ++k) {
        p[k] = static_cast<uint8_t>(n >> (8 * k));
    }
}
uint32_t LightGetWord(const uint8_t* p) {
    // Each byte is widened to unsigned before the shift; a plain int would push a high bit of p[3]
    // into the sign.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
// Copies the bit pattern rather than converting the value, so 1.0f gives 0x3F800000 and
// LightWordFloat restores exactly the same float.
uint32_t LightFloatWord(float r) {
    uint32_t n;
    std::memcpy(&n, &r, 4);
    return n;
}
float LightWordFloat(uint32_t n) {
    float r;
    std::memcpy(&r, &n, 4);
    return r;
}
void LightPutDouble(uint8_t* p, double v) {
    uint64_t n;
    std::memcpy(&n, &v, 8);
    for (int k = 0; k < 8; ++k) {
        p[k] = static_cast<uint8_t>(n >> (8 * k));
    }
}
double LightGetDouble(const uint8_t* p) {
    uint64_t n = 0;
    for (int k = 0; k < 8; ++k) {
        // The cast to 64 bits has to come before the shift, which reaches 56 and would exceed the
        // width of an int.
        n |= static_cast<uint64_t>(p[k]) << (8 * k);
    }
    double v;
    std::memcpy(&v, &n, 8);
    return v;
}

// A transform record of a camera: identity matrix, zero position, zero
// words.
S3DScene::SpaceInfo CameraBlankRecord() {
    S3DScene::SpaceInfo info;
    // Only this word is cleared by hand; the rest of the blank state comes from SpaceInfo's own
    // defaults.
    info.m_colorMul = 0;
    return info;
}

// The 112 bytes of a transform record: nine doubles row by row, three of
// the position, then the four words.
void CameraPutRecord(uint8_t* p, const S3DScene::SpaceInfo& info) {
    // Offsets within the record: the matrix takes bytes 0 to 71, the position 72 to 95 and the
    // words 96 to 111. CameraGetRecord uses the same offsets, so a change to one must be made in
    // both.
    for (int i = 0; i < 9; ++i) {
        LightPutDouble(p + 8 * i, info.m_matrix.Data()[i]);
    }
    for (int i = 0; i < 3; ++i) {
        LightPutDouble(p + 72 + 8 * i, info.m_position.Data()[i]);
    }
    LightPutWord(p + 96, info.m_shadingOverride);
    LightPutWord(p + 100, info.m_transparency);
    LightPutWord(p + 104, info.m_colorMul);
    LightPutWord(p + 108, info.m_colorAdd);
}
void CameraGetRecord(const uint8_t* p, S3DScene::SpaceInfo& info) {
    for (int i = 0; i < 9; ++i) {
        info.m_matrix.Data()[i] = LightGetDouble(p + 8 * i);
    }
    for (int i = 0; i < 3; ++i) {
        info.m_position.Data()[i] = LightGetDouble(p + 72 + 8 * i);
    }
    info.m_shadingOverride = LightGetWord(p + 96);
    info.m_transparency = LightGetWord(p + 100);
    info.m_colorMul = LightGetWord(p + 104);
    info.m_colorAdd = LightGetWord(p + 108);
}

void CameraPutVector(uint8_t* p, const S3DVector& v) {
    LightPutDouble(p, v.x);
    LightPutDouble(p + 8, v.y);
    LightPutDouble(p + 16, v.z);
}
S3DVector CameraGetVector(const uint8_t* p) {
    return {LightGetDouble(p), LightGetDouble(p + 8), LightGetDouble(p + 16)};
}

}  // namespace

// Turns a cone angle and the width of its soft edge, both in degrees, into the cosine at the rim
// and the rise in cosine from the rim to the inner cone. For 60 and 15 the rim is cos 60 = 0.5,
// the inner angle is 45 with cosine 0.7071, and the fade width is 0.2071.
void s3dSetLightSpotCosines(S3DLightEntry& entry, double rAngleDegrees, double rGradationDegrees) {
    const double rCutOff = std::cos(rAngleDegrees * kLightPi / 180.0);
    double rInner = rAngleDegrees - rGradationDegrees;
    // A gradation wider than the cone stops at the axis: 30 and 45 give an inner angle of 0 and a
    // width of 1 - 0.866 = 0.134. Written as a negated test, it also turns a NaN difference into
    // 0.
    if (!(rInner > 0.0)) {
        rInner = 0.0;
    }
    entry.rConeCosine = static_cast<float>(rCutOff);
    // The subtraction is done in double and narrowed afterwards, so a thin edge loses less to
    // rounding than a difference of two floats would.
    entry.rConeFadeWidth = static_cast<float>(std::cos(rInner * kLightPi / 180.0) - rCutOff);
}

// ------------------------------------------------------------ light

S3DScene::Light::Light() {
    m_drawLayer = s3dLayerLight;
    // The default parameters cover only the leading words of the entry; the memset below zeroes
    // what follows them. The entry must therefore be at least as large as this array, or the
    // unsigned size difference would wrap.
    float words[kLightParameterWords];
    mglInitLightParameter(words);
    std::memcpy(&m_lightEntry, words, sizeof(words));
    std::memset(reinterpret_cast<uint8_t*>(&m_lightEntry) + sizeof(words), 0,
                sizeof(m_lightEntry) - sizeof(words));
    for (S3DSurfaceAttribute& a : m_shadowAttributes) {
        // The 80 is a byte count and so is tied to the layout of S3DSurfaceAttribute.
        std::memset(static_cast<void*>(&a), 0, 80);
    }
}

S3DScene::Light::~Light() = default;

// The kind is the first four bytes of the light entry, moved as raw bits because the constructor
// fills that same memory from an array of floats.
uint32_t S3DScene::Light::GetKindWord() const {
    uint32_t n;
    std::memcpy(&n, &m_lightEntry, 4);
    return n;
}

void S3DScene::Light::SetKindWord(uint32_t nWord) {
    std::memcpy(&m_lightEntry, &nWord, 4);
}

// Bit 31 of the kind word carries the shadow switch and the other 31 bits are kept: 0x00000002
// becomes 0x80000002 when switched on, and returns to 0x00000002 when switched off.
void S3DScene::Light::SetShadowCasting(bool bCasts) {
    const uint32_t n = GetKindWord();
    SetKindWord(bCasts ? (n | 0x80000000u) : (n & ~0x80000000u));
}

// Packs the shadow settings into 16 words, 64 bytes in all. The position in this array fixes the
// offset in the block, so entry 11, the cascade count, sits at byte 44, where SetShadowBlock reads
// it.
void S3DScene::Light::GetShadowBlock(uint8_t* p) const {
    const uint32_t words[16] = {m_shadowFlags,
                                static_cast<uint32_t>(m_shadowWidth),
                                static_cast<uint32_t>(m_shadowHeight),
                                LightFloatWord(m_shadowPixelDensity),
                                LightFloatWord(m_shadowReserved),
                                LightFloatWord(m_shadowDistance),
                                LightFloatWord(m_shadowCameraStdDistance),
                                LightFloatWord(m_shadowNear),
                                LightFloatWord(m_shadowFar),
                                LightFloatWord(m_shadowErrorPrecision),
                                LightFloatWord(m_shadowErrorSubPrecision),
                                static_cast<uint32_t>(m_cascadeCount),
                                LightFloatWord(m_cascadeRatio),
                                LightFloatWord(m_cascadeLength),
                                LightFloatWord(m_cascadeDepth),
                                LightFloatWord(m_cascadeDistance)};
    for (int i = 0; i < 16; ++i) {
        LightPutWord(p + 4 * i, words[i]);
    }
}

void S3DScene::Light::SetShadowBlock(const uint8_t* p) {
    m_shadowFlags = LightGetWord(p);
    m_shadowWidth = static_cast<int32_t>(LightGetWord(p + 4));
    m_shadowHeight = static_cast<int32_t>(LightGetWord(p + 8));
    m_shadowPixelDensity = LightWordFloat(LightGetWord(p + 12));
    m_shadowReserved = LightWordFloat(LightGetWord(p + 16));
    m_shadowDistance = LightWordFloat(LightGetWord(p + 20));
    m_shadowCameraStdDistance = LightWordFloat(LightGetWord(p + 24));
    m_shadowNear = LightWordFloat(LightGetWord(p + 28));
    m_shadowFar = LightWordFloat(LightGetWord(p + 32));
    m_shadowErrorPrecision = LightWordFloat(LightGetWord(p + 36));
    m_shadowErrorSubPrecision = LightWordFloat(LightGetWord(p + 40));
    m_cascadeCount = static_cast<int32_t>(LightGetWord(p + 44));
    m_cascadeRatio = LightWordFloat(LightGetWord(p + 48));
    m_cascadeLength = LightWordFloat(LightGetWord(p + 52));
    m_cascadeDepth = LightWordFloat(LightGetWord(p + 56));
    m_cascadeDistance = LightWordFloat(LightGetWord(p + 60));
}

// Returns 0 when both the entry and the shadow block were written in full, otherwise 1. A failure
// in the second piece leaves the first already in the file.
int S3DScene::Light::Save(SSystem::SFileInterface* pFile) {
    Item::Save(pFile);
    // the entry lies in memory as it is written (little-endian words)
    if (pFile->Write(&m_lightEntry, sizeof(m_lightEntry)) != sizeof(m_lightEntry)) {
        return 1;
    }
    uint8_t block[kShadowBlockBytes];
    GetShadowBlock(block);
    return pFile->Write(block, kShadowBlockBytes) == kShadowBlockBytes ? 0 : 1;
}

int S3DScene::Light::Load(SSystem::SFileInterface* pFile) {
    Item::Load(pFile);
    // Reading into a local buffer first keeps the current entry intact when the read is short. If
    // only the shadow block falls short, the light ends up with the new entry and its old shadow
    // settings.
    uint8_t entry[sizeof(S3DLightEntry)];
    if (pFile->Read(entry, sizeof(entry)) != sizeof(entry)) {
        return 1;
    }
    std::memcpy(&m_lightEntry, entry, sizeof(entry));
    uint8_t block[kShadowBlockBytes];
    if (pFile->Read(block, kShadowBlockBytes) != kShadowBlockBytes) {
        return 1;
    }
    SetShadowBlock(block);
    return 0;
}

// ------------------------------------------------------------ camera

S3DScene::Camera::Camera() {
    m_drawLayer = s3dLayerCamera;
    m_spaceInfo[0] = CameraBlankRecord();
    m_spaceInfo[1] = CameraBlankRecord();
}

S3DScene::Camera::~Camera() {
    // The table holds raw pointers to arrays made in StoreControllerTransform, so each is released
    // with the array form of delete, and before the table that leads to them.
    for (ControllerTransform& e : m_controllerTransforms) {
        delete[] e.pPair;
    }
    m_controllerTransforms.FreeStorage();
}

// The camera position is the item's own local position, so moving one moves the other and the base
// item's body already saves it. The target and top are separate fields, saved by the camera
// itself.
S3DVector& S3DScene::Camera::GetCameraPosition() {
    return m_info.m_position;
}
void S3DScene::Camera::SetCameraPosition(const S3DVector& position) {
    m_info.m_position = position;
}
S3DVector& S3DScene::Camera::GetCameraTarget() {
    return m_target;
}
void S3DScene::Camera::SetCameraTarget(const S3DVector& target) {
    m_target = target;
}
S3DVector& S3DScene::Camera::GetCameraTop() {
    return m_top;
}
void S3DScene::Camera::SetCameraTop(const S3DVector& top) {
    m_top = top;
}

// Only the cosine is stored, so the angle read back lies between 0 and 180: setting -30 returns
// 30, and setting 270 returns 90.
double S3DScene::Camera::GetEarAngle() const {
    return std::acos(m_earAngleCos) * 180.0 / kLightPi;
}

void S3DScene::Camera::SetEarAngle(double rDegrees) {
    m_earAngleCos = std::cos(rDegrees * kLightPi / 180.0);
}

// Finds the first index whose key is not below nKey, or the table length when every key is
// smaller. With keys 10, 20, 30 a search for 25 tests 20, moves lo to 2, tests 30, and returns 2,
// which is also where 25 would be inserted.
uint32_t S3DScene::Camera::LowerBound(uintptr_t nKey) const {
    uint32_t lo = 0;
    uint32_t hi = m_controllerTransforms.GetLength();
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (m_controllerTransforms[mid].nKey < nKey) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The key is compared as an address and never dereferenced. The result points to the first of two
// records still owned by the camera, or is null when the key is not in the table.
S3DScene::SpaceInfo* S3DScene::Camera::FindControllerTransform(const void* pKey) const {
    const auto nKey = reinterpret_cast<uintptr_t>(pKey);
    const uint32_t i = LowerBound(nKey);
    if (i < m_controllerTransforms.GetLength() && m_controllerTransforms[i].nKey == nKey) {
        return m_controllerTransforms[i].pPair;
    }
    return nullptr;
}

// Finds or creates the pair for a key. A null pPair leaves an existing pair as it was and a new
// one blank; otherwise pPair must point to two records, which are copied. Pairs are allocated
// apart from the table, so pointers handed out earlier survive later insertions.
S3DScene::SpaceInfo* S3DScene::Camera::StoreControllerTransform(const void* pKey,
                                                                const SpaceInfo* pPair) {
    const auto nKey = reinterpret_cast<uintptr_t>(pKey);
    const uint32_t i = LowerBound(nKey);
    SpaceInfo* pStored = nullptr;
    if (i < m_controllerTransforms.GetLength() && m_controllerTransforms[i].nKey == nKey) {
        pStored = m_controllerTransforms[i].pPair;
    } else {
        pStored = new SpaceInfo[2]{CameraBlankRecord(), CameraBlankRecord()};
        const uint32_t n = m_controllerTransforms.GetLength();
        m_controllerTransforms.SetCount(n + 1);
        // The length is checked to learn whether the table grew; if it did not, the new pair has
        // no owner yet and is released here.
        if (m_controllerTransforms.GetLength() != n + 1) {
            delete[] pStored;
            return nullptr;
        }
        // Runs from the end downwards so that no entry is overwritten before it has been copied.
        // With n = 3 and i = 1, slot 2 moves to 3, then slot 1 moves to 2, leaving slot 1 free and
        // the keys in order.
        for (uint32_t k = n; k > i; --k) {
            m_controllerTransforms[k] = m_controllerTransforms[k - 1];
        }
        m_controllerTransforms[i] = {nKey, pStored};
    }
    if (pPair != nullptr) {
        pStored[0] = pPair[0];
        pStored[1] = pPair[1];
    }
    return pStored;
}

// Builds the view from the camera's stored fields, which are local to its frame. Eye and target
// are points, so they are turned by the frame matrix and then shifted by the frame position.
void S3DScene::Camera::ComputeViewMatrix(S3DMatrix& matrix, S3DVector& translation,
                                         Camera* pCamera) {
    S3DMatrix fm;
    S3DVector fp;
    pCamera->GetFrameTransform(fm, fp);
    const S3DVector eye = fm * pCamera->m_info.m_position + fp;
    const S3DVector target = fm * pCamera->m_target + fp;
    // The up vector is a direction, so it is turned but not shifted; adding fp would tilt it
    // according to where the frame stands.
    const S3DVector up = fm * pCamera->m_top;
    mglMakeLookAtMatrix(matrix.Data(), translation.Data(), target.Data(), eye.Data(), up.Data());
}

void S3DScene::Camera::ComputeCurrentViewMatrix(S3DMatrix& matrix, S3DVector& translation,
                                                Camera* pCamera) {
    S3DMatrix fm;
    S3DVector fp;
    pCamera->GetFrameTransform(fm, fp);
    // Same calculation as ComputeViewMatrix, but position, target and top come through the
    // camera's getters, so what those return decides the view.
    const S3DVector eye = fm * pCamera->GetCameraPosition() + fp;
    const S3DVector target = fm * pCamera->GetCameraTarget() + fp;
    const S3DVector up = fm * pCamera->GetCameraTop();
    mglMakeLookAtMatrix(matrix.Data(), translation.Data(), target.Data(), eye.Data(), up.Data());
}

int S3DScene::Camera::Save(SSystem::SFileInterface* pFile) {
    Item::Save(pFile);
    // One buffer serves every piece and is sized for the largest, the two 112-byte records. The
    // camera's own part comes to 348 bytes, and the first short write ends the save with 1.
    uint8_t ab[224];
    CameraPutVector(ab, m_target);
    if (pFile->Write(ab, 24) != 24) {
        return 1;
    }
    CameraPutVector(ab, m_top);
    if (pFile->Write(ab, 24) != 24) {
        return 1;
    }
    LightPutWord(ab, m_cameraFlags);
    if (pFile->Write(ab, 4) != 4) {
        return 1;
    }
    LightPutDouble(ab, m_fieldOfView);
    if (pFile->Write(ab, 8) != 8) {
        return 1;
    }
    CameraPutRecord(ab, m_spaceInfo[0]);
    CameraPutRecord(ab + 112, m_spaceInfo[1]);
    if (pFile->Write(ab, 224) != 224) {
        return 1;
    }
    CameraPutVector(ab, m_leftEar);
    if (pFile->Write(ab, 24) != 24) {
        return 1;
    }
    CameraPutVector(ab, m_rightEar);
    if (pFile->Write(ab, 24) != 24) {
        return 1;
    }
    // The ear angle is saved as its cosine, not in degrees, and Load puts it back without
    // conversion.
    LightPutDouble(ab, m_earAngleCos);
    if (pFile->Write(ab, 8) != 8) {
        return 1;
    }
    LightPutDouble(ab, m_backVolume);
    return pFile->Write(ab, 8) == 8 ? 0 : 1;
}

// Each field is assigned only after its own read has succeeded, so a file that ends early returns
// 1 with the earlier fields new and the later ones unchanged. The controller transform table is
// neither saved nor touched here.
int S3DScene::Camera::Load(SSystem::SFileInterface* pFile) {
    Item::Load(pFile);
    uint8_t ab[224];
    if (pFile->Read(ab, 24) != 24) {
        return 1;
    }
    m_target = CameraGetVector(ab);
    if (pFile->Read(ab, 24) != 24) {
        return 1;
    }
    m_top = CameraGetVector(ab);
    if (pFile->Read(ab, 4) != 4) {
        return 1;
    }
    m_cameraFlags = LightGetWord(ab);
    if (pFile->Read(ab, 8) != 8) {
        return 1;
    }
    m_fieldOfView = LightGetDouble(ab);
    if (pFile->Read(ab, 224) != 224) {
        return 1;
    }
    CameraGetRecord(ab, m_spaceInfo[0]);
    CameraGetRecord(ab + 112, m_spaceInfo[1]);
    if (pFile->Read(ab, 24) != 24) {
        return 1;
    }
    m_leftEar = CameraGetVector(ab);
    if (pFile->Read(ab, 24) != 24) {
        return 1;
    }
    m_rightEar = CameraGetVector(ab);
    if (pFile->Read(ab, 8) != 8) {
        return 1;
    }
    m_earAngleCos = LightGetDouble(ab);
    if (pFile->Read(ab, 8) != 8) {
        return 1;
    }
    m_backVolume = LightGetDouble(ab);
    return 0;
}

}  // namespace MirelGL
