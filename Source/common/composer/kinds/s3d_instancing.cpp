// The instancing interfaces, the instance store and the instance entry
// controller.
#include "common/composer/kinds/s3d_instancing.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/composer/s3d_composer_item_serializer.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/image/mgl_geometry.h"
#include "common/sprite/mglx_object.h"
#include "common/system/s_text_encoding.h"

namespace MirelGL {

using SSystem::SArray;

// Stores model instances, applies a common rotation and zoom to them, and produces the culled and
// depth-sorted list for a frame. Saved instances come from a base64 text or a binary value and
// persist; others are added through AddInstances, often collected from an item's controllers, and
// stay until ClearAddedInstances. BuildVisibleList merges both sets, saved ones first. The saved
// set also keeps each 3x3 part without the common base, so it can be recomputed when the base
// changes; added instances take the base in force when they arrive, so rotation and zoom must be
// set before adding.
VSL_IMPLEMENT_DYNAMIC(S3DInstancingEntryInterface, "MirelGL::S3DInstancingEntryInterface",
                      VSLObject)
VSL_IMPLEMENT_DYNAMIC(S3DInstancingItemInterface, "MirelGL::S3DInstancingItemInterface",
                      SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(S3DInstanceEntryController, "MirelGL::S3DInstanceEntryController",
                      S3DSceneComposer::Controller, S3DInstancingEntryInterface)

namespace {

// Built from single bytes, so the stored format is little endian on any host and the pointer needs
// no alignment.
uint32_t InstancingGetLE32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void InstancingPutLE32(uint8_t* p, uint32_t n) {
    p[0] = static_cast<uint8_t>(n);
    p[1] = static_cast<uint8_t>(n >> 8);
    p[2] = static_cast<uint8_t>(n >> 16);
    p[3] = static_cast<uint8_t>(n >> 24);
}

// Reinterprets the bits instead of converting the number, so a float written by InstancingPutFloat
// is restored exactly.
float InstancingGetFloat(const uint8_t* p) {
    return std::bit_cast<float>(InstancingGetLE32(p));
}

void InstancingPutFloat(uint8_t* p, float r) {
    InstancingPutLE32(p, std::bit_cast<uint32_t>(r));
}

// out = own x base on the 3x3 parts; the matrix's translation and row 3
// are left as they are.
void InstancingSetOwnTimesBase(S3DInstanceMatrix& out, const float (*own)[4],
                               const float (*base)[4]) {
    // The result is written while own is still being read, so own must not be storage inside out;
    // callers pass a separate 3x4 copy. Matrices are row-major with the translation at elements 3,
    // 7 and 11, which this loop does not touch.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            out.m[i * 4 + j] =
                own[i][0] * base[0][j] + own[i][1] * base[1][j] + own[i][2] * base[2][j];
        }
    }
}

// Alpha is the top byte, and 254 still counts as opaque. A transparency of 0.003 is stored as
// alpha 254 and stays opaque, while 0.01 is stored as 252 and is sorted with the transparent
// instances.
bool InstancingIsOpaque(const S3DInstanceColorPair& c) {
    return (c.nMultiply >> 24) >= 254;
}

// The selection sort itself: at each place the earliest greatest key of the
// rest is swapped forward.
void InstancingSelectionSort(S3DInstanceDepthKey* pKeys, uint32_t n) {
    // Written as a + 1 < n because n - 1 would wrap around for an empty list.
    for (uint32_t a = 0; a + 1 < n; ++a) {
        uint32_t best = a;
        for (uint32_t i = a + 1; i < n; ++i) {
            // The strict comparison keeps the earliest of equal depths. SortByDepthDescendingWith
            // reproduces exactly this order, so changing it here would make short and long lists
            // order ties differently.
            if (pKeys[i].rDepth > pKeys[best].rDepth) {
                best = i;
            }
        }
        if (best != a) {
            const S3DInstanceDepthKey t = pKeys[a];
            pKeys[a] = pKeys[best];
            pKeys[best] = t;
        }
    }
}

}  // namespace

// ================================================================ interfaces

S3DInstancingEntryInterface::~S3DInstancingEntryInterface() = default;
S3DInstancingItemInterface::~S3DInstancingItemInterface() = default;

// ================================================================ view volume

void S3DViewVolume::BuildPlanes() {
    // Pixels per unit of x/z. Each row below is a plane through the eye whose product with a view
    // point is positive outside. With k 800, top 0 and centre 300, the top plane is (0, -800,
    // -300); the point y -400, z 1000 gives 320000 - 300000 = 20000, and it does project to pixel
    // row -20.
    const float k = static_cast<float>(rScreenScale * static_cast<double>(rPerspective));
    const float top = static_cast<float>(nTop);
    // Added in 64 bits so that a large offset plus a large size cannot overflow a 32-bit integer.
    const float bottom = static_cast<float>(static_cast<int64_t>(nTop) + nHeight);
    const float left = static_cast<float>(nLeft);
    const float right = static_cast<float>(static_cast<int64_t>(nLeft) + nWidth);
    // The horizontal scale is k divided by this factor; multiplying the side offsets by it gives
    // the same planes without a division.
    const float h = static_cast<float>(rHorizontalFactor);
    const float p[4][3] = {
        {0.0f, -k, top - rCenterY},
        {0.0f, k, -(bottom - rCenterY)},
        {-k, 0.0f, (left - rCenterX) * h},
        {k, 0.0f, -(right - rCenterX) * h},
    };
    for (int i = 0; i < 4; ++i) {
        // Unit normals make the plane product a distance in view units, which can be compared
        // directly with the culling margin. A zero normal is left as it is to avoid dividing by
        // zero.
        const float l = std::sqrt(p[i][0] * p[i][0] + p[i][1] * p[i][1] + p[i][2] * p[i][2]);
        for (int j = 0; j < 3; ++j) {
            planes[i][j] = l > 0.0f ? p[i][j] / l : p[i][j];
        }
    }
}

// ================================================================ store

const char16_t* const S3DInstancingData::kSortingNames[3] = {u"no_sorting", u"only_transparenct",
                                                             u"all_items"};
// The position of a name is the value SetCullingMethod stores, so the order has to agree with the
// culling constants.
const char16_t* const S3DInstancingData::kCullingNames[3] = {u"no_culling", u"by_z", u"by_frustum"};

S3DInstancingData::S3DInstancingData() = default;
S3DInstancingData::~S3DInstancingData() = default;

// Computes base = rotation x zoom and applies it afresh to the saved instances. It starts from the
// untouched parts in m_own, so repeated changes do not accumulate. Instances already added for the
// frame keep the base they were given.
int S3DInstancingData::UpdateBaseMatrix() {
    S3DMatrix r;
    const double w = m_rotation.w;
    const double x = m_rotation.x;
    const double y = m_rotation.y;
    const double z = m_rotation.z;
    // The rotation part of a unit quaternion. For w = z = 0.7071, a quarter turn about z, element
    // [0][1] becomes -1 and [1][0] becomes 1; with a zoom of (2, 3, 1) the base then holds -3 and
    // 2 there.
    r.m[0][0] = w * w + x * x - y * y - z * z;
    r.m[0][1] = 2.0 * (x * y - w * z);
    r.m[0][2] = 2.0 * (x * z + w * y);
    r.m[1][0] = 2.0 * (x * y + w * z);
    r.m[1][1] = w * w - x * x + y * y - z * z;
    r.m[1][2] = 2.0 * (y * z - w * x);
    r.m[2][0] = 2.0 * (x * z - w * y);
    r.m[2][1] = 2.0 * (y * z + w * x);
    r.m[2][2] = w * w - x * x - y * y + z * z;
    const double zoom[3] = {m_zoom.x, m_zoom.y, m_zoom.z};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Zoom scales the columns, so with column vectors an instance is scaled along its own
            // axes first and rotated afterwards.
            m_base[i][j] = S3DSceneComposer::NarrowToFloat(r.m[i][j] * zoom[j]);
        }
        m_base[i][3] = 0.0f;
    }
    // Only the 3x3 parts are rewritten; translations stay put, so the base turns and scales each
    // instance about its own origin and does not move it.
    const uint32_t n = std::min(m_own.GetLength(), m_matrices.GetLength());
    for (uint32_t i = 0; i < n; ++i) {
        InstancingSetOwnTimesBase(m_matrices[i], m_own[i].m, m_base);
    }
    return 0;
}

int S3DInstancingData::SetInstanceZoom(const S3DVector& zoom) {
    // An unchanged zoom skips the pass over all saved instances, which makes it cheap to set the
    // same value every frame.
    if (zoom.x == m_zoom.x && zoom.y == m_zoom.y && zoom.z == m_zoom.z) {
        return 0;
    }
    m_zoom = zoom;
    return UpdateBaseMatrix();
}

int S3DInstancingData::SetInstanceRotation(const S3DMatrix& rotation) {
    S3DQuaternion q;
    q.SetFromMatrix(rotation);
    // Compared as quaternions. The same rotation with all four signs flipped counts as a change,
    // which costs a rebuild but gives the same base.
    if (q.w == m_rotation.w && q.x == m_rotation.x && q.y == m_rotation.y && q.z == m_rotation.z) {
        return 0;
    }
    m_rotation = q;
    return UpdateBaseMatrix();
}

// Derived from the stored quaternion, so the result can differ by rounding from the matrix that
// was set.
S3DMatrix S3DInstancingData::GetRotationMatrix() const {
    S3DMatrix m;
    m_rotation.GetMatrix(m);
    return m;
}

bool S3DInstancingData::GetRowMatrix(int32_t nRow, S3DMatrix& matrix) const {
    // False means the row is not a matrix row of this store; the output is then left untouched.
    // The other row accessors follow the same convention.
    if (nRow != rowInstanceRotate) {
        return false;
    }
    matrix = GetRotationMatrix();
    return true;
}

bool S3DInstancingData::SetRowMatrix(int32_t nRow, const S3DMatrix& matrix) {
    if (nRow != rowInstanceRotate) {
        return false;
    }
    SetInstanceRotation(matrix);
    return true;
}

bool S3DInstancingData::GetRowVector(int32_t nRow, S3DVector& vector) const {
    if (nRow != rowInstanceZoom) {
        return false;
    }
    vector = m_zoom;
    return true;
}

bool S3DInstancingData::SetRowVector(int32_t nRow, const S3DVector& vector) {
    if (nRow != rowInstanceZoom) {
        return false;
    }
    SetInstanceZoom(vector);
    return true;
}

bool S3DInstancingData::GetRowReal(int32_t nRow, double rOffset, double& rValue) const {
    switch (nRow) {
        case rowCullingNearZ:
            rValue = m_nearZ;
            return true;
        case rowCullingFarZ:
            rValue = m_farZ;
            return true;
        case rowCullingOffset:
            // The offset is not kept in this store. The caller owns it and passes it in, and
            // reading simply hands it back.
            rValue = rOffset;
            return true;
        default:
            return false;
    }
}

bool S3DInstancingData::SetRowReal(int32_t nRow, double rValue, double& rOffset) {
    switch (nRow) {
        case rowCullingNearZ:
            m_nearZ = S3DSceneComposer::NarrowToFloat(rValue);
            return true;
        case rowCullingFarZ:
            m_farZ = S3DSceneComposer::NarrowToFloat(rValue);
            return true;
        case rowCullingOffset:
            // Written to the caller's variable, the counterpart of the echo in GetRowReal.
            rOffset = rValue;
            return true;
        default:
            return false;
    }
}

namespace {

// An exact, case-sensitive search that returns the index or -1 for null and unknown names. The
// fixed bound matches the length of both name tables and must grow with them.
int32_t InstancingFindName(const char16_t* const* ppNames, const char16_t* pwszName) {
    if (pwszName == nullptr) {
        return -1;
    }
    for (int32_t i = 0; i < 3; ++i) {
        const char16_t* a = ppNames[i];
        const char16_t* b = pwszName;
        while (*a != 0 && *a == *b) {
            ++a;
            ++b;
        }
        // Both strings must end together, so a name that merely begins with a table entry, such as
        // "by_z2", does not match "by_z".
        if (*a == 0 && *b == 0) {
            return i;
        }
    }
    return -1;
}

}  // namespace

void S3DInstancingData::SetSortingMethod(const char16_t* pwszName) {
    const int32_t i = InstancingFindName(kSortingNames, pwszName);
    // An unknown name leaves the current method in place instead of falling back to a default.
    if (i >= 0) {
        m_sortingMethod = i;
    }
}

void S3DInstancingData::SetCullingMethod(const char16_t* pwszName) {
    const int32_t i = InstancingFindName(kCullingNames, pwszName);
    if (i >= 0) {
        m_cullingMethod = i;
    }
}

// Writes the count and then one fixed-size record per instance: sixteen floats, with the two
// colours at offsets 64 and 68. The caller must supply room for the size returned; nothing is
// checked here.
uint32_t S3DInstancingData::WriteBinary(uint8_t* pBuffer) const {
    const uint32_t n = m_matrices.GetLength();
    InstancingPutLE32(pBuffer, n);
    uint8_t* p = pBuffer + 4;
    for (uint32_t i = 0; i < n; ++i) {
        const S3DInstanceMatrix& m = m_matrices[i];
        for (int k = 0; k < 16; ++k) {
            float r = m.m[k];
            const int row = k / 4;
            const int col = k % 4;
            if (row < 3 && col < 3) {
                // the saved 3x3 part is the instance's own (no base)
                r = i < m_own.GetLength() ? m_own[i].m[row][col] : m.m[k];
            }
            InstancingPutFloat(p + k * 4, r);
        }
        InstancingPutLE32(p + 64, m_colors[i].nMultiply);
        InstancingPutLE32(p + 68, m_colors[i].nAdd);
        p += sizeof(S3DInstanceRecord);
    }
    return n * static_cast<uint32_t>(sizeof(S3DInstanceRecord)) + 4;
}

// Wraps a counted body in the 16-byte header that ParseText expects and stores it as base64. If
// the count is too large or memory runs out, the previous text remains.
void S3DInstancingData::StoreBinaryAsText(const uint8_t* pBody) {
    const uint32_t n = InstancingGetLE32(pBody);
    const uint64_t nBody = uint64_t(n) * sizeof(S3DInstanceRecord) + 4;
    const uint64_t nTotal = nBody + 16;
    // Rejected before anything is allocated. The sizes above are 64-bit, so computing them first
    // cannot wrap for any 32-bit count.
    if (n > kMaxInstances) {
        return;
    }
    SArray<uint8_t> bytes;
    bytes.SetCount(static_cast<uint32_t>(nTotal));
    // A failed SetCount shows only in the length, so the length is checked before the data is
    // written.
    if (bytes.GetLength() != nTotal) {
        return;
    }
    uint8_t* p = bytes.GetData();
    InstancingPutLE32(p, kFormatWord);
    InstancingPutLE32(p + 4, 0);
    InstancingPutLE32(p + 8, static_cast<uint32_t>(nBody));
    InstancingPutLE32(p + 12, 0);
    std::memcpy(p + 16, pBody, static_cast<size_t>(nBody));
    vslEncodeBase64(m_strText, p, static_cast<uint32_t>(nTotal));
}

void S3DInstancingData::ParseText() {
    // Emptied first, so a text rejected at any of the checks below leaves no saved instances
    // instead of the previous ones. Instances added for the frame are not affected.
    m_own.SetCount(0);
    m_matrices.SetCount(0);
    m_colors.SetCount(0);
    SArray<uint8_t> bytes;
    if (vslDecodeBase64(bytes, m_strText.GetText() != nullptr ? m_strText.GetText() : u"") != 0) {
        return;
    }
    const uint32_t nLength = bytes.GetLength();
    // Requires room for at least one record. A text holding a count of zero may stop here, with
    // the same empty result it would get from reading on.
    if (nLength < kHeaderBytes + sizeof(S3DInstanceRecord)) {
        return;
    }
    const uint8_t* p = bytes.GetData();
    if (InstancingGetLE32(p) != kFormatWord) {
        return;
    }
    const uint32_t n = InstancingGetLE32(p + 16);
    // The product is formed in 64 bits so that a huge count cannot wrap to a small size and pass
    // the length test.
    if (n > kMaxInstances || nLength < uint64_t(n) * sizeof(S3DInstanceRecord) + kHeaderBytes) {
        return;
    }
    ReadBinary(p + 16);
}

// Trusts the count, so callers must first have compared it with the size of their data, as
// ParseText and SetValue do.
void S3DInstancingData::ReadBinary(const uint8_t* pBody) {
    const uint32_t n = InstancingGetLE32(pBody);
    m_own.SetCount(n);
    m_matrices.SetCount(n);
    m_colors.SetCount(n);
    // The three arrays are indexed together; if one cannot reach the length, all are emptied so
    // that they never disagree.
    if (m_own.GetLength() != n || m_matrices.GetLength() != n || m_colors.GetLength() != n) {
        m_own.SetCount(0);
        m_matrices.SetCount(0);
        m_colors.SetCount(0);
        return;
    }
    const uint8_t* p = pBody + 4;
    for (uint32_t i = 0; i < n; ++i) {
        S3DInstanceMatrix& m = m_matrices[i];
        for (int k = 0; k < 16; ++k) {
            m.m[k] = InstancingGetFloat(p + k * 4);
        }
        S3DInstanceOwnPart& own = m_own[i];
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                // Taken before the multiplication below overwrites the 3x3 part. This copy is what
                // UpdateBaseMatrix and WriteBinary later work from.
                own.m[r][c] = m.m[r * 4 + c];
            }
            own.m[r][3] = 0.0f;
        }
        InstancingSetOwnTimesBase(m, own.m, m_base);
        m_colors[i].nMultiply = InstancingGetLE32(p + 64);
        m_colors[i].nAdd = InstancingGetLE32(p + 68);
        p += sizeof(S3DInstanceRecord);
    }
}

// Meant to be called twice: with a null buffer it returns the size needed, and then it fills a
// buffer of exactly that size. Zero reports a size mismatch or a total too large for 32 bits.
uint32_t S3DInstancingData::GetValue(void* pBuffer, uint32_t nSize) const {
    const uint64_t nBody = uint64_t(m_matrices.GetLength()) * sizeof(S3DInstanceRecord) + 4;
    const uint64_t nTotal = nBody + 16;
    if (nTotal > UINT32_MAX) {
        return 0;
    }
    if (pBuffer == nullptr) {
        return static_cast<uint32_t>(nTotal);
    }
    if (nSize != nTotal) {
        return 0;
    }
    auto* p = static_cast<uint8_t*>(pBuffer);
    InstancingPutLE32(p, kFormatWord);
    InstancingPutLE32(p + 4, 0);
    InstancingPutLE32(p + 8, static_cast<uint32_t>(nBody));
    InstancingPutLE32(p + 12, 0);
    WriteBinary(p + 16);
    return static_cast<uint32_t>(nTotal);
}

// Returns the number of bytes used, or 0 with the store unchanged. Bytes after the last record are
// accepted and ignored, unlike in GetValue, where the size must match exactly.
uint32_t S3DInstancingData::SetValue(const void* pBuffer, uint32_t nSize) {
    if (pBuffer == nullptr || nSize < kHeaderBytes) {
        return 0;
    }
    const auto* p = static_cast<const uint8_t*>(pBuffer);
    if (InstancingGetLE32(p) != kFormatWord) {
        return 0;
    }
    const uint32_t n = InstancingGetLE32(p + 16);
    const uint64_t nTotal = uint64_t(n) * sizeof(S3DInstanceRecord) + kHeaderBytes;
    if (n > kMaxInstances || nSize < nTotal) {
        return 0;
    }
    // Refreshes the text along with the arrays, so the two forms describe the same instances.
    StoreBinaryAsText(p + 16);
    ReadBinary(p + 16);
    return static_cast<uint32_t>(nTotal);
}

void S3DInstancingData::SetText(const char16_t* pwszText) {
    // The text is kept as given even when it cannot be decoded; only the instances end up empty
    // then.
    m_strText.AssignText(pwszText != nullptr ? pwszText : u"");
    ParseText();
}

void S3DInstancingData::AddInstances(const S3DInstanceMatrix* pMatrices,
                                     const S3DInstanceColorPair* pColors, uint32_t nCount,
                                     SSystem::SObject* pOwner) {
    // An entry that provided nothing arrives here with null pointers and is ignored.
    if (nCount == 0 || pMatrices == nullptr || pColors == nullptr) {
        return;
    }
    const uint32_t n0 = m_addedMatrices.GetLength();
    // Past the limit the instances of this frame are dropped.
    if (n0 >= m_nAddedLimit) {
        return;
    }
    // Takes only what still fits: with a limit of 100, 90 held and 30 offered, the first 10 are
    // added. The test above ensures that the subtraction cannot wrap.
    nCount = std::min(nCount, m_nAddedLimit - n0);
    const uint32_t n = n0 + nCount;
    m_addedMatrices.SetCount(n);
    m_addedColors.SetCount(n);
    m_addedOwners.SetCount(n);
    if (m_addedMatrices.GetLength() != n || m_addedColors.GetLength() != n ||
        m_addedOwners.GetLength() != n) {
        // Goes back to the previous length in all three arrays, so a failed addition loses only
        // its own instances.
        m_addedMatrices.SetCount(n0);
        m_addedColors.SetCount(n0);
        m_addedOwners.SetCount(n0);
        return;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        S3DInstanceMatrix& m = m_addedMatrices[n0 + i];
        // Copies the whole matrix for its translation and last row; the 3x3 part is replaced by
        // the product with the base below. The instance's own part is not stored, so a later base
        // change cannot be applied to it.
        m = pMatrices[i];
        float own[3][4];
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                own[r][c] = pMatrices[i].m[r * 4 + c];
            }
            own[r][3] = 0.0f;
        }
        InstancingSetOwnTimesBase(m, own, m_base);
        m_addedColors[n0 + i] = pColors[i];
        // Repeated for each instance so that the owner can be looked up with the same index as the
        // matrix.
        m_addedOwners[n0 + i] = pOwner;
    }
}

void S3DInstancingData::ClearAddedInstances() {
    // The saved instances stay. Without this call between frames, added instances pile up until
    // the limit and later ones are dropped.
    m_addedMatrices.SetCount(0);
    m_addedColors.SetCount(0);
    m_addedOwners.SetCount(0);
}

void S3DInstancingData::CollectEntryInstances(S3DSceneComposer::ItemSerializer* pItem) {
    if (pItem == nullptr) {
        return;
    }
    // Entries are added in controller order, which is also their drawing order when sorting is
    // off. Controllers that do not provide instances are skipped.
    const int32_t n = pItem->GetControllerCount();
    for (int32_t i = 0; i < n; ++i) {
        auto* pEntry = vslDynamicCast<S3DInstancingEntryInterface>(pItem->GetController(i));
        if (pEntry == nullptr) {
            continue;
        }
        // Preset to null so that an entry which leaves them unset is turned away by AddInstances.
        const S3DInstanceMatrix* pMatrices = nullptr;
        const S3DInstanceColorPair* pColors = nullptr;
        const uint32_t nCount = pEntry->GetInstances(pMatrices, pColors);
        AddInstances(pMatrices, pColors, nCount, pItem);
    }
}

bool S3DInstancingData::IsOutside(float m, const S3DViewVolume& v, const float* p) const {
    // Only the far limit is tested here. BuildVisibleList has already dropped points before the
    // near limit when it calls this.
    if (p[2] > m_farZ + m) {
        return true;
    }
    if (m_cullingMethod != cullByFrustum) {
        return false;
    }
    // The planes are valid only after BuildPlanes. Being beyond any one of them by more than the
    // margin is enough to be outside.
    if (v.rPerspective != 0.0f) {
        for (int i = 0; i < 4; ++i) {
            const float* n = v.planes[i];
            if (n[0] * p[0] + n[1] * p[1] + n[2] * p[2] > m) {
                return true;
            }
        }
        return false;
    }
    // Parallel projection: the point and the margin are both converted to pixels. With scale 2,
    // factor 1 and margin 5 the allowance is 10 pixels, so a point at X = -8 is kept for a
    // viewport starting at 0.
    const double s = v.rScreenScale;
    const double h = v.rHorizontalFactor;
    const double X = p[0] * s / h + v.rCenterX;
    const double Y = p[1] * s + v.rCenterY;
    const double mx = m * s / h;
    const double my = m * s;
    const double left = v.nLeft;
    const double top = v.nTop;
    return left > X + mx || X - mx > left + v.nWidth || top > Y + my || Y - my > top + v.nHeight;
}

void S3DInstancingData::BuildVisibleList(float rMargin, S3DRenderContextInterface* pContext) {
    S3DViewVolume volume;
    S3DMatrix V;
    S3DVector t{0.0, 0.0, 0.0};
    if (pContext != nullptr) {
        MGLRect rect{0, 0, 0, 0};
        pContext->GetViewPort(&rect);
        volume.nLeft = rect.x;
        volume.nTop = rect.y;
        volume.nWidth = rect.width;
        volume.nHeight = rect.height;
        S3DProjectionScreen screen;
        double rZoom = 1.0;
        double rDivisor = 1.0;
        pContext->GetProjectionScreen(&screen, &rZoom, &rDivisor);
        volume.rCenterX = screen.xCenter;
        volume.rCenterY = screen.yCenter;
        // A distance of zero marks a parallel projection, which makes the culling use the pixel
        // box instead of the four planes.
        volume.rPerspective = screen.rDistance;
        volume.rScreenScale = rZoom;
        volume.rHorizontalFactor = rDivisor;
        S3DMatrix C;
        S3DVector c{0.0, 0.0, 0.0};
        pContext->GetCamera(&C.m[0][0], &c.x);
        S3DMatrix X;
        S3DVector x{0.0, 0.0, 0.0};
        S3DColorTransform color;
        uint32_t nTransparency = 0;
        pContext->GetMatrixTransformation(&X.m[0][0], &x.x, &color, &nTransparency);
        // A point p goes to X p + x in the world and then to C (X p + x) - c in the view. Folding
        // both steps into V and t leaves one transformation per instance.
        V = C * X;
        t = C * x - c;
    }
    BuildVisibleList(rMargin, volume, V, t);
}

namespace {

// Raises the array's length to n when it is shorter (the new elements are
// zeroed once); false when it cannot hold n.
template <class T>
bool InstancingHold(SArray<T>& a, uint32_t n) {
    if (a.GetLength() < n) {
        a.SetCount(n);
    }
    return a.GetLength() >= n;
}

}  // namespace

void S3DInstancingData::BuildVisibleList(float m, S3DViewVolume& volume, const S3DMatrix& V,
                                         const S3DVector& t) {
    // The shorter length is used so that a matrix without a colour is never read past the end of
    // the other array.
    const uint32_t nPersistent = std::min(m_matrices.GetLength(), m_colors.GetLength());
    const uint32_t nAdded = std::min(m_addedMatrices.GetLength(), m_addedColors.GetLength());
    const uint64_t nAll = uint64_t(nPersistent) + nAdded;
    // Reset before the allocations, so a failure shows nothing instead of the previous frame's
    // list.
    m_nVisible = 0;
    // the lists keep the length they reached; the visible count says how
    // much of them is this frame's
    if (nAll > UINT32_MAX || !InstancingHold(m_visibleMatrices, static_cast<uint32_t>(nAll)) ||
        !InstancingHold(m_visibleColors, static_cast<uint32_t>(nAll)) ||
        !InstancingHold(m_depthKeys, static_cast<uint32_t>(nAll))) {
        return;
    }
    if (m_cullingMethod == cullByFrustum) {
        volume.BuildPlanes();
    }
    // The margin widens the range at both ends: limits of 10 and 1000 with a margin of 50 accept
    // depths from -40 to 1050. It has to cover the size of the model, because only each instance's
    // origin is tested.
    const float rNear = m_nearZ - m;
    const float rFar = m_farZ + m;
    // the frustum's four planes against the margin, as IsOutside tests them
    const bool bPlanes = m_cullingMethod == cullByFrustum && volume.rPerspective != 0.0f;
    const bool bBox = m_cullingMethod == cullByFrustum && volume.rPerspective == 0.0f;
    float n[4][3];
    std::memcpy(n, volume.planes, sizeof(n));
    S3DInstanceMatrix* pOutM = m_visibleMatrices.GetData();
    S3DInstanceColorPair* pOutC = m_visibleColors.GetData();
    S3DInstanceDepthKey* pKeys = m_depthKeys.GetData();
    uint32_t nVisible = 0;
    auto take = [&](const S3DInstanceMatrix* pM, const S3DInstanceColorPair* pC, uint32_t nCount) {
        for (uint32_t i = 0; i < nCount; ++i) {
            const float* a = pM[i].m;
            const double x = a[3];
            const double y = a[7];
            const double z = a[11];
            const float p[3] = {
                static_cast<float>(V.m[0][0] * x + V.m[0][1] * y + V.m[0][2] * z + t.x),
                static_cast<float>(V.m[1][0] * x + V.m[1][1] * y + V.m[1][2] * z + t.y),
                static_cast<float>(V.m[2][0] * x + V.m[2][1] * y + V.m[2][2] * z + t.z)};
            const float d = p[2];
            // This range is tested whatever the culling method. A NaN depth fails both comparisons
            // and is therefore kept, which is why the sort below has to cope with NaN.
            if (d < rNear || d > rFar) {
                continue;
            }
            if (bPlanes) {
                bool bOut = false;
                for (int k = 0; k < 4; ++k) {
                    bOut |= n[k][0] * p[0] + n[k][1] * p[1] + n[k][2] * p[2] > m;
                }
                if (bOut) {
                    continue;
                }
            } else if (bBox && IsOutside(m, volume, p)) {
                continue;
            }
            pOutM[nVisible] = pM[i];
            pOutC[nVisible] = pC[i];
            // The index is the place in the visible list, not in the source array; the reordering
            // at the end relies on that.
            pKeys[nVisible] = {d, nVisible};
            ++nVisible;
        }
    };
    // Saved instances come before added ones, and this is the final order when sorting is off.
    take(m_matrices.GetData(), m_colors.GetData(), nPersistent);
    take(m_addedMatrices.GetData(), m_addedColors.GetData(), nAdded);
    m_nVisible = nVisible;
    if (m_sortingMethod == sortNone || nVisible < 2) {
        return;
    }
    if (m_sortingMethod == sortAll) {
        // Greatest depth first, so nearer instances are drawn over farther ones.
        SortByDepthDescendingWith(pKeys, nVisible, m_sortWork);
    } else {
        // Opaque instances move to the front and are not sorted by depth, as the depth buffer can
        // settle those; only the transparent tail is ordered from far to near for blending.
        const uint32_t nFirst = PartitionOpaqueFirst(pKeys, nVisible, pOutC);
        SortByDepthDescendingWith(pKeys + nFirst, nVisible - nFirst, m_sortWork);
    }
    if (!InstancingHold(m_scratchMatrices, nVisible) ||
        !InstancingHold(m_scratchColors, nVisible)) {
        return;  // left in input order
    }
    // The gather below needs the unsorted data intact. With key indices 2, 0, 1, place 0 receives
    // entry 2, and place 1 then needs the old entry 0, which an in-place copy would already have
    // overwritten.
    std::memcpy(static_cast<void*>(m_scratchMatrices.GetData()), pOutM,
                size_t(nVisible) * sizeof(S3DInstanceMatrix));
    std::memcpy(static_cast<void*>(m_scratchColors.GetData()), pOutC,
                size_t(nVisible) * sizeof(S3DInstanceColorPair));
    const S3DInstanceMatrix* pScratchM = m_scratchMatrices.GetData();
    const S3DInstanceColorPair* pScratchC = m_scratchColors.GetData();
    for (uint32_t i = 0; i < nVisible; ++i) {
        pOutM[i] = pScratchM[pKeys[i].nIndex];
        pOutC[i] = pScratchC[pKeys[i].nIndex];
    }
}

uint32_t S3DInstancingData::PartitionOpaqueFirst(S3DInstanceDepthKey* pKeys, uint32_t n,
                                                 const S3DInstanceColorPair* pColors) {
    // Closes in from both ends and returns the number of opaque keys. For opaque, transparent,
    // opaque, transparent, the two middle keys are swapped and the result is 2. The order within
    // each part is not preserved.
    uint32_t i = 0;
    uint32_t j = n;
    for (;;) {
        while (i < j && InstancingIsOpaque(pColors[pKeys[i].nIndex])) {
            ++i;
        }
        while (i < j && !InstancingIsOpaque(pColors[pKeys[j - 1].nIndex])) {
            --j;
        }
        if (i >= j) {
            return i;
        }
        const S3DInstanceDepthKey t = pKeys[i];
        pKeys[i] = pKeys[j - 1];
        pKeys[j - 1] = t;
        ++i;
        --j;
    }
}

void S3DInstancingData::SortByDepthDescending(S3DInstanceDepthKey* pKeys, uint32_t nCount) {
    // A work array for this call alone; BuildVisibleList passes a member instead, so its memory is
    // reused from frame to frame.
    SArray<uint32_t> work;
    SortByDepthDescendingWith(pKeys, nCount, work);
}

// The selection sort's order without its n^2 comparisons. Keys of equal
// depth leave the loop one after the other, in the order of the places they
// hold when the first of them is taken: a key that the loop swaps backward
// (from the front place to the place of the key taken) is always shallower
// than the one taken, so within the group that is being taken nobody moves.
// So the keys are sorted by depth (std::sort), and the places are followed
// group by group: each group in the order of its keys' current places, each
// key taken moving the key at the front place to where it was. Depths that
// are NaN compare as the plain loop compares them only in that loop, so such
// lists (and short ones) take the loop itself.
void S3DInstancingData::SortByDepthDescendingWith(S3DInstanceDepthKey* pKeys, uint32_t n,
                                                  SArray<uint32_t>& work) {
    if (n < 2) {
        return;
    }
    // The upper bound keeps 6 * n within 32 bits: at 2^28 keys it is about 1.6 billion.
    bool bPlain = n <= 32 || n > (uint32_t(1) << 28);
    for (uint32_t i = 0; !bPlain && i < n; ++i) {
        // NaN breaks the strict ordering that std::sort requires, so one such depth sends the
        // whole list to the plain loop.
        bPlain = std::isnan(pKeys[i].rDepth);
    }
    if (!bPlain && work.GetLength() < 6 * n) {
        work.SetCount(6 * n);
    }
    // Also covers a work array that could not grow: the plain loop needs no extra memory and gives
    // the same order, only more slowly.
    if (bPlain || work.GetLength() < 6 * n) {
        InstancingSelectionSort(pKeys, n);
        return;
    }
    static_assert(sizeof(S3DInstanceDepthKey) == 2 * sizeof(uint32_t));
    // One block of 6n words is split into the original keys (2n), the sort records (2n), the place
    // of each key (n) and the key at each place (n).
    uint32_t* w = work.GetData();
    auto* pOriginal = reinterpret_cast<S3DInstanceDepthKey*>(w);
    auto* pOrder = reinterpret_cast<S3DInstanceDepthKey*>(w + 2 * size_t(n));
    uint32_t* pSlotOf = w + 4 * size_t(n);
    uint32_t* pKeyAt = w + 5 * size_t(n);
    std::memcpy(static_cast<void*>(pOriginal), pKeys, size_t(n) * sizeof(S3DInstanceDepthKey));
    for (uint32_t i = 0; i < n; ++i) {
        // Here nIndex is the key's place in the input, not the caller's index, which stays in
        // pOriginal until the final copy.
        pOrder[i] = {pKeys[i].rDepth, i};
    }
    std::sort(pOrder, pOrder + n, [](const S3DInstanceDepthKey& a, const S3DInstanceDepthKey& b) {
        return a.rDepth > b.rDepth;
    });
    bool bTies = false;
    for (uint32_t i = 1; i < n && !bTies; ++i) {
        // Without equal depths only one descending order exists, so following the swaps can be
        // skipped.
        bTies = pOrder[i].rDepth == pOrder[i - 1].rDepth;
    }
    if (bTies) {
        for (uint32_t i = 0; i < n; ++i) {
            // The two arrays are inverses of each other, and each simulated swap has to update
            // both.
            pSlotOf[i] = i;
            pKeyAt[i] = i;
        }
        uint32_t a = 0;
        for (uint32_t g = 0; g < n;) {
            uint32_t h = g + 1;
            while (h < n && pOrder[h].rDepth == pOrder[g].rDepth) {
                ++h;
            }
            if (h - g > 1) {
                // Miniature example with depths A 1, B 1, C 2: taking C swaps A from place 0 to
                // place 2, so B at place 1 now comes before A. Sorting the tied group by current
                // place gives C, B, A, as the selection sort does.
                std::sort(pOrder + g, pOrder + h,
                          [pSlotOf](const S3DInstanceDepthKey& x, const S3DInstanceDepthKey& y) {
                              return pSlotOf[x.nIndex] < pSlotOf[y.nIndex];
                          });
            }
            for (uint32_t j = g; j < h; ++j, ++a) {
                const uint32_t e = pOrder[j].nIndex;
                const uint32_t s = pSlotOf[e];
                if (s != a) {
                    // The key f at the front place moves to the place e is leaving, just as in the
                    // selection sort's swap. It matters for later groups, whose ties are decided
                    // by these places.
                    const uint32_t f = pKeyAt[a];
                    pKeyAt[s] = f;
                    pSlotOf[f] = s;
                    pKeyAt[a] = e;
                    pSlotOf[e] = a;
                }
            }
            g = h;
        }
    }
    for (uint32_t a = 0; a < n; ++a) {
        // Copies whole original keys, so the caller's own nIndex values travel with their depths.
        pKeys[a] = pOriginal[pOrder[a].nIndex];
    }
}

// ================================================================ entry controller

namespace {

VSLObject* NewInstanceEntryController() {
    // The class has two bases, so the cast selects the Controller side as the one through which
    // the object is handed out.
    return static_cast<S3DSceneComposer::Controller*>(new S3DInstanceEntryController());
}

}  // namespace

const bool g_bInstanceEntryControllerRegistered = [] {
    S3DInstanceEntryController::m_RuntimeClass.m_pfnCreateObject = MGLObject::RegisterNewObjectFunc(
        S3DInstanceEntryController::m_RuntimeClass.m_pszClassName, &NewInstanceEntryController);
    return true;
}();

S3DInstanceEntryController::S3DInstanceEntryController() : Controller(u"instance_entry") {
    AppendProperty(u"position", S3DSceneComposer::typePosition, 0x02, u"位置", nullptr, 0.0, 1.0);
    AppendProperty(u"rotation", S3DSceneComposer::typeRotation, 0, u"回転", nullptr, 0.0, 1.0);
    AppendProperty(u"zoom", S3DSceneComposer::typeScale, 0, u"拡大", nullptr, 0.0, 1.0);
    AppendProperty(u"transparency", S3DSceneComposer::typeReal, 0x40, u"透明度", nullptr, 0.0, 1.0);
    AppendProperty(u"color_mul", S3DSceneComposer::typeColor, 0, u"乗算色", nullptr, 0.0, 1.0);
    AppendProperty(u"color_add", S3DSceneComposer::typeColor, 0, u"加算色", nullptr, 0.0, 1.0);
}

S3DInstanceEntryController::~S3DInstanceEntryController() = default;

uint32_t S3DInstanceEntryController::GetInstances(const S3DInstanceMatrix*& pMatrices,
                                                  const S3DInstanceColorPair*& pColors) {
    // The pointers lead to the controller's own members, so they stay valid only while it lives
    // and show later changes. AddInstances copies the values at once.
    pMatrices = &m_matrix;
    pColors = &m_colors;
    return 1;
}

// Must follow every change of position, rotation or zoom, because GetInstances hands out the
// finished matrix without checking it. Zoom scales the columns, as in the store's base matrix.
void S3DInstanceEntryController::RebuildMatrix() {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            m_matrix.m[r * 4 + c] = m_rotation[r][c] * m_zoom[c];
        }
        m_matrix.m[r * 4 + 3] = m_position[r];
    }
    m_matrix.m[12] = 0.0f;
    m_matrix.m[13] = 0.0f;
    m_matrix.m[14] = 0.0f;
    m_matrix.m[15] = 1.0f;
}

S3DMatrix S3DInstanceEntryController::GetMatrix(int32_t nIndex) {
    if (nIndex == propRotation) {
        S3DMatrix m;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                // Returns the rotation as stored, without the zoom that is multiplied into
                // m_matrix.
                m.m[r][c] = m_rotation[r][c];
            }
        }
        return m;
    }
    return Controller::GetMatrix(nIndex);
}

S3DVector S3DInstanceEntryController::GetVector(int32_t nIndex) {
    // Unpacks the colour into components from 0 to 255 and ignores the top byte: 0x80FF4020 gives
    // (255, 64, 32).
    auto rgb = [](uint32_t c) {
        return S3DVector(static_cast<double>((c >> 16) & 0xFF),
                         static_cast<double>((c >> 8) & 0xFF), static_cast<double>(c & 0xFF));
    };
    switch (nIndex) {
        case propPosition:
            return {m_position[0], m_position[1], m_position[2]};
        case propZoom:
            return {m_zoom[0], m_zoom[1], m_zoom[2]};
        case propColorMul:
            return rgb(m_colors.nMultiply);
        case propColorAdd:
            return rgb(m_colors.nAdd);
        default:
            return Controller::GetVector(nIndex);
    }
}

double S3DInstanceEntryController::GetReal(int32_t nIndex) {
    if (nIndex == propTransparency) {
        // Alpha has 256 steps, so a value read back is rounded: setting 0.5 stores alpha 128,
        // which reads as about 0.498.
        return 1.0 - static_cast<double>(m_colors.nMultiply >> 24) / 255.0;
    }
    return Controller::GetReal(nIndex);
}

void S3DInstanceEntryController::SetMatrix(int32_t nIndex, const S3DMatrix& matrix) {
    if (nIndex == propRotation) {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                // The elements are stored without being normalized, so any scale in the given
                // matrix carries through to the instance.
                m_rotation[r][c] = S3DSceneComposer::NarrowToFloat(matrix.m[r][c]);
            }
        }
        RebuildMatrix();
        return;
    }
    Controller::SetMatrix(nIndex, matrix);
}

void S3DInstanceEntryController::SetVector(int32_t nIndex, const S3DVector& v) {
    switch (nIndex) {
        case propPosition:
        case propZoom: {
            float* p = nIndex == propPosition ? m_position : m_zoom;
            p[0] = S3DSceneComposer::NarrowToFloat(v.x);
            p[1] = S3DSceneComposer::NarrowToFloat(v.y);
            p[2] = S3DSceneComposer::NarrowToFloat(v.z);
            RebuildMatrix();
            return;
        }
        case propColorMul:
            // The top byte belongs to the transparency property and has to survive a colour
            // change.
            m_colors.nMultiply = (m_colors.nMultiply & 0xFF000000u) | PackRGB(v);
            return;
        case propColorAdd:
            m_colors.nAdd = PackRGB(v);
            return;
        default:
            Controller::SetVector(nIndex, v);
            return;
    }
}

void S3DInstanceEntryController::SetReal(int32_t nIndex, double rValue) {
    if (nIndex == propTransparency) {
        // NaN would pass through the clamp below unchanged, and converting it to an integer is
        // undefined, so the old value is kept.
        if (std::isnan(rValue)) {
            return;
        }
        const double x = rValue < 0.0 ? 0.0 : (rValue > 1.0 ? 1.0 : rValue);
        // Transparency 0 gives alpha 255 and 1 gives 0. The clamp above keeps the result within
        // one byte, so the shift loses nothing.
        const uint32_t a = static_cast<uint32_t>(std::nearbyint(255.0 - 255.0 * x));
        m_colors.nMultiply = (m_colors.nMultiply & 0x00FFFFFFu) | (a << 24);
        return;
    }
    Controller::SetReal(nIndex, rValue);
}

}  // namespace MirelGL
