// Instancing: one model drawn many times in a frame, each copy with its own
// transform and pair of colours.
//
// S3DInstancingEntryInterface is an object (a controller) that contributes
// instances to its item; S3DInstancingItemInterface is an item that takes
// instances from other items. S3DInstancingData is the instance store the
// instancing item kinds embed: the persistent list saved with the item
// (Base64 text of a little-endian binary form), the list added for the
// current frame, the instance base transform, and the culling and depth
// sorting that produce the list actually drawn. S3DViewVolume is the view
// the frustum test reads. S3DInstanceEntryController ("instance_entry")
// adds one animatable instance to its item every frame.
#pragma once

#include <cstdint>

#include "common/composer/s3d_composer_controller.h"
#include "common/scene/s3d_math.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"

namespace MirelGL {

class S3DRenderContextInterface;

// 16 floats row by row: rows 0 to 2 are [r00 r01 r02 tx] ... [r20 r21 r22
// tz] (the 3x3 part acts on column vectors), row 3 is carried along.
struct S3DInstanceMatrix {
    float m[16];
};
static_assert(sizeof(S3DInstanceMatrix) == 64, "an instance matrix is 16 floats");

// The multiplier 0xAARRGGBB (AA the opacity, 255 opaque) and the addition
// 0x00RRGGBB.
struct S3DInstanceColorPair {
    uint32_t nMultiply;
    uint32_t nAdd;
};
static_assert(sizeof(S3DInstanceColorPair) == 8, "a colour pair is two words");

// One record of the saved form: the matrix (own 3x3 part, position, row 3)
// and the colour pair.
struct S3DInstanceRecord {
    float matrix[16];
    uint32_t nMultiply;
    uint32_t nAdd;
};
static_assert(sizeof(S3DInstanceRecord) == 72, "an instance record is 72 bytes");

// A 3x3 float matrix kept as three rows of four (the fourth float 0).
struct S3DInstanceOwnPart {
    float m[3][4];
};

// A sort key: the camera-space depth and the index in the visible list.
struct S3DInstanceDepthKey {
    float rDepth;
    uint32_t nIndex;
};

// The view the frustum test reads. Clearing zeroes every field.
struct QGX_EXPORT S3DViewVolume {
    int32_t nLeft = 0;
    int32_t nTop = 0;
    int32_t nWidth = 0;
    int32_t nHeight = 0;
    float rCenterX = 0.0f;
    float rCenterY = 0.0f;
    float rPerspective = 0.0f;  // 0: parallel projection
    double rScreenScale = 0.0;
    double rHorizontalFactor = 0.0;
    float planes[4][3] = {};

    void Clear() { *this = S3DViewVolume(); }
    // The four side planes (top, bottom, left, right) through the eye, from
    // the viewport, the centre and the scale; each normal unit length when
    // it is not zero.
    void BuildPlanes();
};

class QGX_EXPORT S3DInstancingEntryInterface : public VSLObject {
    VSL_DECLARE_DYNAMIC(S3DInstancingEntryInterface)
public:
    S3DInstancingEntryInterface() = default;
    ~S3DInstancingEntryInterface() override;
    // Pointers to the instance matrices and colour pairs; their count.
    virtual uint32_t GetInstances(const S3DInstanceMatrix*& pMatrices,
                                  const S3DInstanceColorPair*& pColors) = 0;
};

class QGX_EXPORT S3DInstancingItemInterface : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(S3DInstancingItemInterface)
public:
    S3DInstancingItemInterface() = default;
    ~S3DInstancingItemInterface() override;
    // Instances in the implementing item's local space, for this frame.
    // Callers ignore the result.
    virtual int AddInstances(const S3DInstanceMatrix* pMatrices,
                             const S3DInstanceColorPair* pColors, uint32_t nCount,
                             SSystem::SObject* pOwner) = 0;
};

class QGX_EXPORT S3DInstancingData {
public:
    enum SortingMethod : int32_t { sortNone = 0, sortTransparent = 1, sortAll = 2 };
    enum CullingMethod : int32_t { cullNone = 0, cullByZ = 1, cullByFrustum = 2 };

    // The method names, in index order.
    static const char16_t* const kSortingNames[3];
    static const char16_t* const kCullingNames[3];
    // The format word of the binary form.
    static constexpr uint32_t kFormatWord = 256;
    // The header and the count before the records.
    static constexpr uint32_t kHeaderBytes = 20;
    // More instances than this are never read.
    static constexpr uint32_t kMaxInstances = uint32_t(1) << 24;

    S3DInstancingData();
    S3DInstancingData(const S3DInstancingData&) = delete;
    S3DInstancingData& operator=(const S3DInstancingData&) = delete;
    ~S3DInstancingData();

    // The base matrix from the rotation and zoom, then every persistent
    // matrix's 3x3 part as own x base. 0.
    int UpdateBaseMatrix();
    // 0 when the zoom is the stored one; else stored and UpdateBaseMatrix.
    int SetInstanceZoom(const S3DVector& zoom);
    // The rotation as a quaternion (from the 3x3 value); 0 when unchanged,
    // else stored and UpdateBaseMatrix.
    int SetInstanceRotation(const S3DMatrix& rotation);
    // The index of the first name equal to the text; other texts leave the
    // method unchanged.
    void SetSortingMethod(const char16_t* pwszName);
    void SetCullingMethod(const char16_t* pwszName);

    // The count and the records (count x 72 + 4 bytes) into the buffer,
    // little-endian; the bytes written.
    uint32_t WriteBinary(uint8_t* pBuffer) const;
    // The header for the body's count, the body (count x 72 + 4 bytes) and
    // their Base64 text into the text field.
    void StoreBinaryAsText(const uint8_t* pBody);
    // The persistent list from the text field: empty unless the text is
    // Base64 of at least 92 bytes that begin with the format word and hold
    // every record of their count (at most kMaxInstances).
    void ParseText();
    // The persistent list from a body (count, then the records).
    void ReadBinary(const uint8_t* pBody);
    // Appends to the added list, each 3x3 part times the base; nothing for
    // a count of 0. The added list holds at most m_nAddedLimit instances in
    // a frame: those past it are dropped.
    void AddInstances(const S3DInstanceMatrix* pMatrices, const S3DInstanceColorPair* pColors,
                      uint32_t nCount, SSystem::SObject* pOwner);
    // The instances of every controller of the item that is an entry, in
    // controller order, with the item as owner.
    void CollectEntryInstances(S3DSceneComposer::ItemSerializer* pItem);
    // Empties the added list.
    void ClearAddedInstances();

    // The visible list for the context's view and the current
    // transformation of its render buffer.
    void BuildVisibleList(float rMargin, S3DRenderContextInterface* pContext);
    // The same from a view already read: the volume (planes built here when
    // the method is by_frustum), V = C X and t = C x - c.
    void BuildVisibleList(float rMargin, S3DViewVolume& volume, const S3DMatrix& viewMatrix,
                          const S3DVector& viewOffset);
    // Whether the camera-space point p with the margin lies outside.
    bool IsOutside(float rMargin, const S3DViewVolume& volume, const float* p) const;
    // Greatest depth first; on equal depths, as a selection sort that
    // takes the earliest greatest key and swaps it forward leaves them.
    static void SortByDepthDescending(S3DInstanceDepthKey* pKeys, uint32_t nCount);
    // The keys of opaque instances (opacity 254 or more) before the others,
    // by two cursors moving towards each other; the index of the first
    // semi-transparent key.
    static uint32_t PartitionOpaqueFirst(S3DInstanceDepthKey* pKeys, uint32_t nCount,
                                         const S3DInstanceColorPair* pColors);

    // --- the owning item's "instancing" property ---
    // The size (null buffer), the value (a buffer of exactly that size), 0
    // otherwise or when the list does not fit the 32-bit size word.
    uint32_t GetValue(void* pBuffer, uint32_t nSize) const;
    // Refused (0, nothing changed) unless the value begins with the format
    // word and holds every record of its count (at most kMaxInstances);
    // else stored as text, read, and count x 72 + 20 returned.
    uint32_t SetValue(const void* pBuffer, uint32_t nSize);
    // The text, and setting it (parsed).
    const char16_t* GetText() const { return m_strText.GetText(); }
    void SetText(const char16_t* pwszText);
    // The rotation without zoom, as read by "instance_rotate".
    S3DMatrix GetRotationMatrix() const;

    // --- the owning item's instancing rows ---
    // The items that draw instances number these rows alike, from their
    // "instancing" row on; the calls below take the row counted from it,
    // answer true when it is theirs (false leaves the row to the item) and
    // keep the item's culling offset in rOffset.
    enum InstancingRow : int32_t {
        rowInstancing = 0,
        rowInstanceRotate,
        rowInstanceZoom,
        rowSortingMethod,
        rowCullingMethod,
        rowCullingNearZ,
        rowCullingFarZ,
        rowCullingOffset,
    };
    bool GetRowMatrix(int32_t nRow, S3DMatrix& matrix) const;
    bool SetRowMatrix(int32_t nRow, const S3DMatrix& matrix);
    bool GetRowVector(int32_t nRow, S3DVector& vector) const;
    bool SetRowVector(int32_t nRow, const S3DVector& vector);
    bool GetRowReal(int32_t nRow, double rOffset, double& rValue) const;
    // The near and far planes narrowed to float.
    bool SetRowReal(int32_t nRow, double rValue, double& rOffset);

    uint32_t GetCount() const { return m_matrices.GetLength(); }
    uint32_t GetAddedCount() const { return m_addedMatrices.GetLength(); }
    // The instances of the visible lists built last (the lists themselves
    // keep the length they reached).
    uint32_t GetVisibleCount() const { return m_nVisible; }

    SSystem::SString m_strText;
    S3DQuaternion m_rotation{1.0, 0.0, 0.0, 0.0};
    S3DVector m_zoom{1.0, 1.0, 1.0};
    float m_base[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    SSystem::SArray<S3DInstanceOwnPart> m_own;
    SSystem::SArray<S3DInstanceMatrix> m_matrices;
    SSystem::SArray<S3DInstanceColorPair> m_colors;
    SSystem::SArray<S3DInstanceMatrix> m_addedMatrices;
    SSystem::SArray<S3DInstanceColorPair> m_addedColors;
    SSystem::SArray<SSystem::SObject*> m_addedOwners;
    int32_t m_sortingMethod = sortNone;
    int32_t m_cullingMethod = cullNone;
    float m_nearZ = 0.0f;
    float m_farZ = 10000.0f;
    SSystem::SArray<S3DInstanceMatrix> m_visibleMatrices;
    SSystem::SArray<S3DInstanceColorPair> m_visibleColors;
    SSystem::SArray<S3DInstanceMatrix> m_scratchMatrices;
    SSystem::SArray<S3DInstanceColorPair> m_scratchColors;
    SSystem::SArray<S3DInstanceDepthKey> m_depthKeys;
    uint32_t m_nVisible = 0;
    // The most instances the feeders may add in one frame.
    uint32_t m_nAddedLimit = kMaxInstances;

private:
    // The sort's scratch words (kept between frames).
    SSystem::SArray<uint32_t> m_sortWork;
    static void SortByDepthDescendingWith(S3DInstanceDepthKey* pKeys, uint32_t nCount,
                                          SSystem::SArray<uint32_t>& work);
};

class QGX_EXPORT S3DInstanceEntryController : public S3DSceneComposer::Controller,
                                              public S3DInstancingEntryInterface {
    VSL_DECLARE_DYNAMIC(S3DInstanceEntryController)
public:
    enum : int32_t {
        propPosition = 0,
        propRotation,
        propZoom,
        propTransparency,
        propColorMul,
        propColorAdd,
    };

    S3DInstanceEntryController();
    ~S3DInstanceEntryController() override;

    // Its one instance.
    uint32_t GetInstances(const S3DInstanceMatrix*& pMatrices,
                          const S3DInstanceColorPair*& pColors) override;

    S3DMatrix GetMatrix(int32_t nIndex) override;
    S3DVector GetVector(int32_t nIndex) override;
    // 3: 1 - opacity / 255.
    double GetReal(int32_t nIndex) override;
    void SetMatrix(int32_t nIndex, const S3DMatrix& matrix) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;
    // 3: opacity 255 - 255 x (clamped to 0..1), rounded to even; NaN
    // changes nothing.
    void SetReal(int32_t nIndex, double rValue) override;

    const S3DInstanceMatrix& GetInstanceMatrix() const { return m_matrix; }
    const S3DInstanceColorPair& GetColorPair() const { return m_colors; }

private:
    void RebuildMatrix();

    float m_position[3] = {0.0f, 0.0f, 0.0f};
    float m_rotation[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    float m_zoom[3] = {1.0f, 1.0f, 1.0f};
    S3DInstanceMatrix m_matrix = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    S3DInstanceColorPair m_colors = {0xFFFFFFFFu, 0};
};

}  // namespace MirelGL
