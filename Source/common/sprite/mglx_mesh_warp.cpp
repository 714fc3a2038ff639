/*
 * Bends images, and draws lit highlights behind a sprite's children, by moving the points of a
 * regular grid. Each tick asks the owned effectors whether they have finished, deletes those that
 * have, lays the grid out flat again and lets the remaining ones displace it, so displacements
 * never pile up from tick to tick. The warp filter then either redraws an image in place through
 * the mesh or draws the mesh itself, while the highlight sprites turn their points into a 3D mesh
 * under one directional light. Grids and effector lists are also written to and read from record
 * streams, where counts are checked before memory is sized by them.
 */
#include "common/sprite/mglx_mesh_warp.h"

#include <cmath>
#include <cstring>

#include "common/image/mgl_pixel_functions.h"
#include "common/graphics/s3d/mgl_matrix3d.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteFilterMeshWarp, "MirelGL::MGLSpriteFilterMeshWarp",
                      MirelGL::MGLSpriteFilter)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteFilterMeshWarp::Effector,
                      "MirelGL::MGLSpriteFilterMeshWarp::Effector", MirelGL::MGLObject)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteMeshHighlight, "MirelGL::MGLSpriteMeshHighlight",
                      MirelGL::MGLSprite)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteWaveHighlight, "MirelGL::MGLSpriteWaveHighlight",
                      MirelGL::MGLSpriteMeshHighlight)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteWaveHighlight::Effector,
                      "MirelGL::MGLSpriteWaveHighlight::Effector", MirelGL::MGLObject)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteWaveHighlight::WaveEffector,
                      "MirelGL::MGLSpriteWaveHighlight::WaveEffector",
                      MirelGL::MGLSpriteWaveHighlight::Effector)

namespace MirelGL {

namespace {

// These constants exist for the calls in their initialisers, which register each class during
// static initialisation. A new effector or sprite class here needs its own line.
const bool g_bWarpRegistered = MGLRegisterObjectClass<MGLSpriteFilterMeshWarp>();
const bool g_bWarpEffectorRegistered = MGLRegisterObjectClass<MGLSpriteFilterMeshWarp::Effector>();
const bool g_bMeshHighlightRegistered = MGLRegisterObjectClass<MGLSpriteMeshHighlight>();
const bool g_bWaveHighlightRegistered = MGLRegisterObjectClass<MGLSpriteWaveHighlight>();
const bool g_bWaveEffectorBaseRegistered =
    MGLRegisterObjectClass<MGLSpriteWaveHighlight::Effector>();
const bool g_bWaveEffectorRegistered =
    MGLRegisterObjectClass<MGLSpriteWaveHighlight::WaveEffector>();

constexpr double kWarpPi = 3.14159265358979323846;
// The most entries an effector list may hold.
constexpr uint32_t kWarpMaxEffectors = 65536;

// (columns + 1) x (rows + 1) when columns x rows is within the cap.
bool WarpPointCount(uint32_t nColumns, uint32_t nRows, uint32_t* pCount) {
    // The sides are tested apart from the product because a grid with a zero side has the product
    // 0 whatever the other side is. Without that test, 0 x 0xFFFFFFFF would pass and its 2^32
    // points would be cut to 0 below.
    if (uint64_t(nColumns) * nRows > kMGLGridMaxCells || nColumns > kMGLGridMaxCells ||
        nRows > kMGLGridMaxCells) {
        return false;
    }
    // A grid of 4 x 3 cells has 5 x 4 = 20 points. A side of zero is accepted and still gives
    // points: 0 x 5 gives 6. Users that need cells therefore test columns x rows for zero
    // themselves.
    const uint64_t n = (uint64_t(nColumns) + 1) * (uint64_t(nRows) + 1);
    *pCount = static_cast<uint32_t>(n);
    return true;
}

// Stores the bit pattern of the float as one word, so a value comes back exactly, without any
// rounding through text or integers.
bool WarpWriteFloat(SSystem::SFileInterface* pFile, float v) {
    uint32_t n;
    std::memcpy(&n, &v, 4);
    return mglWriteRecordWord(pFile, n);
}

bool WarpReadFloat(SSystem::SFileInterface* pFile, float& v) {
    uint32_t n = 0;
    if (!mglReadRecordWord(pFile, n)) {
        return false;
    }
    std::memcpy(&v, &n, 4);
    return true;
}

// The low word goes first: 1.0, whose bits are 0x3FF0000000000000, is written as 0 and then
// 0x3FF00000. WarpReadDouble joins the words in the same order.
bool WarpWriteDouble(SSystem::SFileInterface* pFile, double v) {
    uint64_t n;
    std::memcpy(&n, &v, 8);
    return mglWriteRecordWord(pFile, uint32_t(n)) && mglWriteRecordWord(pFile, uint32_t(n >> 32));
}

bool WarpReadDouble(SSystem::SFileInterface* pFile, double& v) {
    uint32_t lo = 0;
    uint32_t hi = 0;
    if (!mglReadRecordWord(pFile, lo) || !mglReadRecordWord(pFile, hi)) {
        return false;
    }
    const uint64_t n = uint64_t(lo) | uint64_t(hi) << 32;
    std::memcpy(&v, &n, 8);
    return true;
}

// Bytes left in the stream, or UINT64_MAX when it cannot tell.
uint64_t WarpBytesLeft(SSystem::SFileInterface* pFile) {
    if (!pFile->IsSeekable()) {
        return UINT64_MAX;
    }
    const uint64_t nLength = pFile->GetLength();
    const uint64_t nPosition = pFile->GetPosition();
    // A position beyond the end counts as nothing left; the plain difference would wrap to a huge
    // number and let every size test pass.
    return nLength >= nPosition ? nLength - nPosition : 0;
}

// Reads count points of the given number of floats each into the array;
// false when short.
template <class T>
bool WarpReadPoints(SSystem::SFileInterface* pFile, SSystem::SArray<T>& points, uint32_t nCount) {
    // T is handled as a bare run of floats, so a point type used here must hold nothing but
    // floats.
    constexpr uint32_t kFloats = sizeof(T) / 4;
    // Tested before the array is sized, so that a false count in a seekable stream cannot cause a
    // large allocation. A stream that cannot seek passes this test and fails in the loop instead,
    // which leaves the array partly filled; the callers empty it then.
    if (uint64_t(nCount) * sizeof(T) > WarpBytesLeft(pFile)) {
        return false;
    }
    points.SetCount(nCount);
    for (uint32_t i = 0; i < nCount; ++i) {
        float* p = reinterpret_cast<float*>(&points[i]);
        for (uint32_t k = 0; k < kFloats; ++k) {
            if (!WarpReadFloat(pFile, p[k])) {
                return false;
            }
        }
    }
    return true;
}

// Writes the point count ahead of the floats. The Load methods compare that count with the one
// that follows from columns and rows, and refuse the record when they differ.
template <class T>
bool WarpWritePoints(SSystem::SFileInterface* pFile, const SSystem::SArray<T>& points) {
    constexpr uint32_t kFloats = sizeof(T) / 4;
    if (!mglWriteRecordWord(pFile, points.GetLength())) {
        return false;
    }
    for (const T& point : points) {
        const float* p = reinterpret_cast<const float*>(&point);
        for (uint32_t k = 0; k < kFloats; ++k) {
            if (!WarpWriteFloat(pFile, p[k])) {
                return false;
            }
        }
    }
    return true;
}

// Deletes the entries that are null-marked and closes the gaps.
template <class T>
void WarpCloseGaps(SSystem::SArray<T*>& entries) {
    // Moves pointers only, so whoever nulls an entry must already have deleted its object. The
    // order of the rest is kept: A, null, B becomes A, B with a count of 2.
    uint32_t nKept = 0;
    for (uint32_t i = 0; i < entries.GetLength(); ++i) {
        if (entries[i] != nullptr) {
            entries[nKept++] = entries[i];
        }
    }
    entries.SetCount(nKept);
}

}  // namespace

// --- effector lists ------------------------------------------------------------

int mglWriteEffectorList(SSystem::SFileInterface* pFile, MGLObject* const* pEntries,
                         uint32_t nCount) {
    // The list is the entry count followed by one object record per entry, the layout
    // mglReadEffectorList expects.
    if (!mglWriteRecordWord(pFile, nCount)) {
        return 1;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        if (MGLObject::WriteObject(pEntries[i], pFile) != 0) {
            return 1;
        }
    }
    return 0;
}

// Appends to entries and hands the objects over to the caller. On a failure the objects read so
// far stay in the array, so the caller must take them over even when the result is 1.
int mglReadEffectorList(SSystem::SFileInterface* pFile, const VSLRuntimeClass* pKind,
                        SSystem::SArray<MGLObject*>& entries) {
    uint32_t nCount = 0;
    if (!mglReadRecordWord(pFile, nCount)) {
        return 1;
    }
    // Every entry takes at least four bytes.
    if (nCount > kWarpMaxEffectors || uint64_t(nCount) * 4 > WarpBytesLeft(pFile)) {
        return 1;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        if (WarpBytesLeft(pFile) < 4) {
            return 1;
        }
        // An empty entry is a zero word; a record that gives no object (an
        // unknown class) leaves an empty entry too, unless the stream ran
        // out under it.
        bool bEmpty = false;
        // Looking ahead needs a stream that can go back. In any other stream bEmpty stays false
        // and ReadObject meets the zero word itself.
        if (pFile->IsSeekable()) {
            const uint64_t nAt = pFile->GetPosition();
            uint32_t nWord = 0;
            if (!mglReadRecordWord(pFile, nWord)) {
                return 1;
            }
            bEmpty = nWord == 0;
            // The word just read is the start of the object's record, so the position must be
            // restored before ReadObject runs.
            if (!bEmpty && pFile->Seek(int64_t(nAt), 0) != nAt) {
                return 1;
            }
        }
        MGLObject* p = bEmpty ? nullptr : MGLObject::ReadObject(pFile);
        if (p == nullptr && !bEmpty && WarpBytesLeft(pFile) == 0) {
            return 1;
        }
        // An object of another kind is dropped but keeps its place as an empty entry. The callers'
        // static_cast to their own Effector type relies on this test.
        if (p != nullptr && !p->IsKindOf(pKind)) {
            delete p;
            p = nullptr;
        }
        entries.AddElement(p);
    }
    return 0;
}

// --- mesh warp -------------------------------------------------------------------

MGLObject* MGLSpriteFilterMeshWarp::Effector::Duplicate() {
    return new Effector();
}

void MGLSpriteFilterMeshWarp::Effector::ReservedEffector() {}

// True means finished: TickFilter deletes the effector on its first tick. An effector that is to
// last must override this and return false until it is done.
bool MGLSpriteFilterMeshWarp::Effector::TickEffector(MGLSprite*, MGLSpriteFilterMeshWarp*,
                                                     int64_t) {
    return true;
}

void MGLSpriteFilterMeshWarp::Effector::ApplyEffector(MGLSpriteFilterMeshWarp*, MGLVector2D*,
                                                      const MGLVector2D*, uint32_t, uint32_t) {}

MGLSpriteFilterMeshWarp::~MGLSpriteFilterMeshWarp() {
    ClearEffectors();
}

// The filter owns its effectors. Entries may be null after Duplicate or Load, which delete
// accepts.
void MGLSpriteFilterMeshWarp::ClearEffectors() {
    for (Effector* p : m_effectors) {
        delete p;
    }
    m_effectors.SetCount(0);
}

void MGLSpriteFilterMeshWarp::ClearGrid() {
    m_nColumns = 0;
    m_nRows = 0;
    m_source.SetCount(0);
    m_destination.SetCount(0);
}

// Only sizes the two arrays; the coordinates come from RebuildGrid on the next tick or, with an
// explicit source, from whoever fills m_source. Width and height are stored even when the grid is
// refused, and the grid is then left empty.
bool MGLSpriteFilterMeshWarp::SetGrid(int32_t nWidth, int32_t nHeight, uint32_t nColumns,
                                      uint32_t nRows) {
    uint32_t nPoints = 0;
    m_nWidth = nWidth;
    m_nHeight = nHeight;
    if (!WarpPointCount(nColumns, nRows, &nPoints)) {
        ClearGrid();
        return false;
    }
    m_nColumns = nColumns;
    m_nRows = nRows;
    m_source.SetCount(nPoints);
    m_destination.SetCount(nPoints);
    return true;
}

// Bits other than these three are dropped, so GetFlags, and with it Save, gives back only the
// known ones.
void MGLSpriteFilterMeshWarp::SetFlags(uint32_t nFlags) {
    m_bExplicitSource = (nFlags & warpExplicitSource) != 0 ? 1 : 0;
    m_bSelfDrawing = (nFlags & warpSelfDrawing) != 0 ? 1 : 0;
    m_bPinBorder = (nFlags & warpPinBorder) != 0 ? 1 : 0;
}

uint32_t MGLSpriteFilterMeshWarp::GetFlags() const {
    return (m_bExplicitSource != 0 ? warpExplicitSource : 0) |
           (m_bSelfDrawing != 0 ? warpSelfDrawing : 0) | (m_bPinBorder != 0 ? warpPinBorder : 0);
}

MGLObject* MGLSpriteFilterMeshWarp::Duplicate() {
    auto* p = new MGLSpriteFilterMeshWarp();
    p->SetParameterTransform(m_transform);
    p->m_nValue = m_nValue;
    p->m_nValue2 = m_nValue2;
    // Effectors are copied deeply, because both filters delete their own. An entry that gives no
    // Effector copy becomes null instead of being left out; the next TickFilter closes the gap.
    for (Effector* e : m_effectors) {
        MGLObject* pCopy = e != nullptr ? e->Duplicate() : nullptr;
        Effector* pEffector = vslDynamicCast<Effector>(pCopy);
        if (pEffector == nullptr) {
            delete pCopy;
        }
        p->m_effectors.AddElement(pEffector);
    }
    // The working image m_imageCopy is not copied, since ApplyFilter creates it when it is needed.
    p->m_source = m_source;
    p->m_destination = m_destination;
    p->m_bExplicitSource = m_bExplicitSource;
    p->m_bSelfDrawing = m_bSelfDrawing;
    p->m_bPinBorder = m_bPinBorder;
    p->m_nWidth = m_nWidth;
    p->m_nHeight = m_nHeight;
    p->m_nColumns = m_nColumns;
    p->m_nRows = m_nRows;
    p->m_bounds = m_bounds;
    return p;
}

int MGLSpriteFilterMeshWarp::Save(SSystem::SFileInterface* pFile) {
    if (MGLSpriteFilter::Save(pFile) != 0) {
        return 1;
    }
    // The order of these words is fixed by Load, which picks them out by index: flags, size, grid,
    // bounds. The source points follow only when they are explicit, as RebuildGrid can compute
    // them otherwise.
    const uint32_t words[] = {GetFlags(),
                              uint32_t(m_nWidth),
                              uint32_t(m_nHeight),
                              m_nColumns,
                              m_nRows,
                              uint32_t(m_bounds.x),
                              uint32_t(m_bounds.y),
                              uint32_t(m_bounds.width),
                              uint32_t(m_bounds.height)};
    for (uint32_t n : words) {
        if (!mglWriteRecordWord(pFile, n)) {
            return 1;
        }
    }
    if (m_bExplicitSource != 0 && !WarpWritePoints(pFile, m_source)) {
        return 1;
    }
    if (!WarpWritePoints(pFile, m_destination)) {
        return 1;
    }
    // The cast reads Effector pointers as MGLObject pointers without adjusting them, so MGLObject
    // has to stay at the very start of an Effector.
    return mglWriteEffectorList(pFile, reinterpret_cast<MGLObject* const*>(m_effectors.GetData()),
                                m_effectors.GetLength());
}

int MGLSpriteFilterMeshWarp::Load(SSystem::SFileInterface* pFile) {
    if (MGLSpriteFilter::Load(pFile) != 0) {
        return 1;
    }
    uint32_t w[9] = {};
    for (uint32_t& n : w) {
        if (!mglReadRecordWord(pFile, n)) {
            return 1;
        }
    }
    // The flags must be set before the points are read, because warpExplicitSource decides whether
    // a source array stands in the stream.
    SetFlags(w[0]);
    m_bounds = {int32_t(w[5]), int32_t(w[6]), int32_t(w[7]), int32_t(w[8])};
    ClearEffectors();
    if (!SetGrid(int32_t(w[1]), int32_t(w[2]), w[3], w[4])) {
        return 1;
    }
    const uint32_t nPoints = m_source.GetLength();
    uint32_t nCount = 0;
    if (m_bExplicitSource != 0) {
        // The stored count must match the grid, for example 20 for 4 x 3 cells. On a mismatch or a
        // short read the grid is emptied, so that no half-read mesh is ever drawn.
        if (!mglReadRecordWord(pFile, nCount) || nCount != nPoints ||
            !WarpReadPoints(pFile, m_source, nCount)) {
            ClearGrid();
            return 1;
        }
    }
    if (!mglReadRecordWord(pFile, nCount) || nCount != nPoints ||
        !WarpReadPoints(pFile, m_destination, nCount)) {
        ClearGrid();
        return 1;
    }
    SSystem::SArray<MGLObject*> entries;
    const int nResult = mglReadEffectorList(pFile, &Effector::m_RuntimeClass, entries);
    // Runs even when the list failed, so that the filter owns the objects already read and its
    // destructor frees them. Null entries are taken along and go at the next TickFilter.
    for (MGLObject* p : entries) {
        m_effectors.AddElement(static_cast<Effector*>(p));
    }
    return nResult;
}

bool MGLSpriteFilterMeshWarp::IsSelfDrawing() {
    return m_bSelfDrawing != 0;
}

// Reports the stored rectangle whatever the image is; nothing here derives it from the grid, so it
// must be set to suit the warp.
bool MGLSpriteFilterMeshWarp::GetBounds(MGLRect* pRect, MGLImageObject*) {
    if (pRect != nullptr) {
        *pRect = m_bounds;
    }
    return true;
}

void MGLSpriteFilterMeshWarp::RebuildGrid() {
    // No cells would mean a division by zero below, and a source of another length would be
    // written past its end. SetGrid has capped the sides, so the 32-bit product is exact.
    if (uint64_t(m_nColumns) * m_nRows == 0 ||
        m_source.GetLength() != (m_nColumns + 1) * (m_nRows + 1)) {
        return;
    }
    // Spreads the points evenly, row by row: width 100 with 4 columns gives x = 0, 25, 50, 75 and
    // 100. Explicit source points are left as they were supplied.
    if (m_bExplicitSource == 0) {
        const double dx = double(m_nWidth) / double(m_nColumns);
        const double dy = double(m_nHeight) / double(m_nRows);
        double y = 0.0;
        uint32_t i = 0;
        for (uint32_t r = 0; r <= m_nRows; ++r) {
            double x = 0.0;
            for (uint32_t c = 0; c <= m_nColumns; ++c) {
                m_source[i++] = MGLVector2D{float(x), float(y)};
                x += dx;
            }
            y += dy;
        }
    }
    // Every tick starts from the undistorted grid, so effectors work out their full displacement
    // each time and must not count on the previous one.
    m_destination = m_source;
}

// The order matters: effectors advance and finished ones go, the grid is reset, the rest displace
// it, and the border is pinned last. An effector that finishes in this tick is therefore no longer
// applied in it.
void MGLSpriteFilterMeshWarp::TickFilter(MGLSprite* pSprite, int64_t nMilliSec) {
    for (Effector*& p : m_effectors) {
        if (p != nullptr && p->TickEffector(pSprite, this, nMilliSec)) {
            delete p;
            // The slot is nulled and not removed, since shrinking the array would upset the loop
            // running over it. WarpCloseGaps does that afterwards, so the later loop needs no null
            // test.
            p = nullptr;
        }
    }
    WarpCloseGaps(m_effectors);
    RebuildGrid();
    if (uint64_t(m_nColumns) * m_nRows == 0 || m_destination.GetLength() != m_source.GetLength()) {
        return;
    }
    // Effectors run in list order on the same destination array, so a later one sees what the
    // earlier ones did there, while the source stays the common reference.
    for (Effector* p : m_effectors) {
        p->ApplyEffector(this, m_destination.GetData(), m_source.GetData(), m_nColumns, m_nRows);
    }
    // Puts the outermost points back to their source positions after all effectors, so that none
    // of them can move the edge of the image.
    if (m_bPinBorder != 0) {
        const uint32_t nRow = m_nColumns + 1;
        for (uint32_t r = 0; r <= m_nRows; ++r) {
            for (uint32_t c = 0; c <= m_nColumns; ++c) {
                if (r == 0 || r == m_nRows || c == 0 || c == m_nColumns) {
                    m_destination[r * nRow + c] = m_source[r * nRow + c];
                }
            }
        }
    }
    if (m_effectors.GetLength() != 0 && pSprite != nullptr) {
        if (m_bSelfDrawing != 0) {
            pSprite->InvalidateBounds();
        } else {
            pSprite->Invalidate(nullptr);
        }
    }
}

int MGLSpriteFilterMeshWarp::Draw(MGLPaintContextInterface* pContext, const MGLPaintParam& param,
                                  MGLImageObject* pImage) {
    if (pContext == nullptr || pImage == nullptr) {
        return 0;
    }
    // Without self-drawing, ApplyFilter has already warped the pixels of the image, so it is drawn
    // plainly here. Sending it through the mesh would warp it twice.
    if (m_bSelfDrawing == 0) {
        return pContext->DrawImage(param, pImage, nullptr);
    }
    MGLPaintParam p = param;
    if (m_nValue2 > 0) {
        if (m_nValue2 >= 256 || param.nTransparency >= 256) {
            return 0;
        }
        // Multiplies the two opacities, with 256 as fully transparent: m_nValue2 = 128 and a
        // parameter of 64 give 256 - 128 * 192 / 256 = 160. Either one at 256 leaves nothing to
        // draw, hence the early return.
        p.nTransparency =
            256 - uint32_t((256 - m_nValue2) * (256 - int32_t(param.nTransparency))) / 256;
    }
    if (uint64_t(m_nColumns) * m_nRows == 0 || m_destination.GetLength() != m_source.GetLength()) {
        return pContext->DrawImage(p, pImage, nullptr);
    }
    // A null source tells DrawMesh that no explicit source points exist, so only the destination
    // is passed for an evenly spaced grid.
    return pContext->DrawMesh(m_destination.GetData(),
                              m_bExplicitSource != 0 ? m_source.GetData() : nullptr, m_nColumns,
                              m_nRows, p, pImage, nullptr);
}

// Warps the image in place, the counterpart of the self-drawing path in Draw. The pixels go to
// m_imageCopy first, because the image becomes the cleared target and cannot also serve as the
// source. A failure before the target is attached leaves the image as it was.
void MGLSpriteFilterMeshWarp::ApplyFilter(MGLPaintContextInterface* pContext,
                                          MGLImageObject* pImage) {
    if (m_bSelfDrawing != 0 || pContext == nullptr || pImage == nullptr ||
        uint64_t(m_nColumns) * m_nRows == 0 || m_destination.GetLength() != m_source.GetLength()) {
        return;
    }
    MGLImageBufferInfo info = {};
    if (pImage->GetImageInfo(&info) != 0) {
        return;
    }
    MGLImageBufferInfo current = {};
    // The working copy is kept between calls and made anew only when format, depth or size differ
    // from the image.
    if (m_imageCopy.GetImageBuffer() == nullptr || m_imageCopy.GetImageInfo(&current) != 0 ||
        current.format != info.format || current.depth != info.depth ||
        current.width != info.width || current.height != info.height) {
        MGLImageBufferInfo wanted = {};
        wanted.format = info.format;
        wanted.depth = info.depth;
        wanted.width = info.width;
        wanted.height = info.height;
        if (m_imageCopy.CreateBuffer(&wanted, 0, 1, 0) != 0) {
            return;
        }
    }
    if (m_imageCopy.CopyImage(pImage, 0, 0) != 0) {
        return;
    }
    if (pContext->AttachTargetImage(pImage, nullptr, nullptr) != 0) {
        return;
    }
    pContext->FillClearTarget(0, clearTargetColor);
    MGLPaintParam param = {};
    // The clamp comes before the cast, as a negative value such as -1 would otherwise become a
    // huge unsigned transparency.
    param.nTransparency = uint32_t(std::clamp(m_nValue2, 0, 256));
    pContext->DrawMesh(m_destination.GetData(),
                       m_bExplicitSource != 0 ? m_source.GetData() : nullptr, m_nColumns, m_nRows,
                       param, &m_imageCopy, nullptr);
    // Drawing has to be finished before the target is detached. All paths past a successful
    // AttachTargetImage reach the detach.
    pContext->Finish();
    pContext->DetachTargetImage();
}

// --- mesh highlight ----------------------------------------------------------------

MGLSpriteMeshHighlight::MGLSpriteMeshHighlight() {
    SetHighlightMaterial(false);
}

// Diffusion is 0 and the specular part is full, so the light shows as shine and not as overall
// shading. The parameter picks the shading: the default constructor asks for Phong, the copy
// constructor for Gouraud.
void MGLSpriteMeshHighlight::SetHighlightMaterial(bool bDuplicate) {
    S3DSurfaceAttribute a;
    a.nFlags =
        s3dSurfaceNoZBuffer | (bDuplicate ? s3dSurfaceGouraudShading : s3dSurfacePhongShading);
    a.rgbColorMul = 0xFFFFFF;
    a.rgbColorAdd = 0;
    a.nAmbient = 256;
    a.nDiffusion = 0;
    a.nSpecular = 256;
    a.nSpecularSize = 64;
    a.nTransparency = 0;
    a.nDeepness = 0;
    a.nReflection = 0;
    a.rRefraction = 0.0f;
    m_material.SetSurfaceAttribute(a);
    m_material.MarkBuffersModified();
}

// Leaves out the vertex buffer, which PreparePaint refills from the points, and the material,
// which the copy constructor sets up itself.
void MGLSpriteMeshHighlight::CopyHighlightFrom(const MGLSpriteMeshHighlight& other) {
    m_points = other.m_points;
    m_nWidth = other.m_nWidth;
    m_nHeight = other.m_nHeight;
    m_nColumns = other.m_nColumns;
    m_nRows = other.m_nRows;
    std::memcpy(m_light, other.m_light, sizeof(m_light));
}

// Brings the array in line with the column and row counts, or empties the grid when they exceed
// the cap. Existing points are not rearranged: 1 x 5 and 2 x 3 cells both need 12 points, so the
// old values stay. Callers rewrite the points afterwards.
void MGLSpriteMeshHighlight::SizeGridPoints() {
    uint32_t nPoints = 0;
    if (!WarpPointCount(m_nColumns, m_nRows, &nPoints)) {
        m_nColumns = 0;
        m_nRows = 0;
        m_points.SetCount(0);
        return;
    }
    if (m_points.GetLength() != nPoints) {
        m_points.SetCount(nPoints);
    }
}

bool MGLSpriteMeshHighlight::SetGrid(int32_t nWidth, int32_t nHeight, uint32_t nColumns,
                                     uint32_t nRows) {
    m_nWidth = nWidth;
    m_nHeight = nHeight;
    m_nColumns = nColumns;
    m_nRows = nRows;
    SizeGridPoints();
    // SizeGridPoints reports a refused grid only by zeroing the counts, so a difference from the
    // requested ones means failure.
    if (m_nColumns != nColumns || m_nRows != nRows) {
        return false;
    }
    if (uint64_t(nColumns) * nRows != 0) {
        const float dx = float(nWidth) / float(nColumns);
        const float dy = float(nHeight) / float(nRows);
        for (uint32_t j = 0; j <= nRows; ++j) {
            for (uint32_t k = 0; k <= nColumns; ++k) {
                // Points lie row by row with nColumns + 1 to a row. On a 100 x 60 sprite with 4 x
                // 3 cells, k = 2 and j = 1 is entry 7 at (50, 20). Height z starts at 0, a flat
                // sheet.
                m_points[j * (nColumns + 1) + k] = {dx * float(k), dy * float(j), 0.0f, 0.0f};
            }
        }
    }
    return true;
}

void MGLSpriteMeshHighlight::SetLightDirection(float x, float y, float z) {
    m_light[0] = x;
    m_light[1] = y;
    m_light[2] = z;
}

MGLSpriteMeshHighlight::MGLSpriteMeshHighlight(const MGLSpriteMeshHighlight& other)
    : MGLSprite(other) {
    CopyHighlightFrom(other);
    SetHighlightMaterial(true);
}

MGLObject* MGLSpriteMeshHighlight::Duplicate() {
    return new MGLSpriteMeshHighlight(*this);
}

int MGLSpriteMeshHighlight::Save(SSystem::SFileInterface* pFile) {
    if (MGLSprite::Save(pFile) != 0) {
        return 1;
    }
    if (!mglWriteRecordWord(pFile, uint32_t(m_nWidth)) ||
        !mglWriteRecordWord(pFile, uint32_t(m_nHeight)) || !mglWriteRecordWord(pFile, m_nColumns) ||
        !mglWriteRecordWord(pFile, m_nRows)) {
        return 1;
    }
    for (float v : m_light) {
        if (!WarpWriteFloat(pFile, v)) {
            return 1;
        }
    }
    return WarpWritePoints(pFile, m_points) ? 0 : 1;
}

int MGLSpriteMeshHighlight::Load(SSystem::SFileInterface* pFile) {
    if (MGLSprite::Load(pFile) != 0) {
        return 1;
    }
    uint32_t w[4] = {};
    for (uint32_t& n : w) {
        if (!mglReadRecordWord(pFile, n)) {
            return 1;
        }
    }
    // Read into a local array first, so a stream that ends here leaves the former light direction
    // whole.
    float light[3] = {};
    for (float& v : light) {
        if (!WarpReadFloat(pFile, v)) {
            return 1;
        }
    }
    std::memcpy(m_light, light, sizeof(m_light));
    m_nWidth = int32_t(w[0]);
    m_nHeight = int32_t(w[1]);
    // The grid counts as empty until all its points are in; a failure below thus leaves a sprite
    // that paints no highlight. The stored count must equal the one derived from the sides.
    m_nColumns = 0;
    m_nRows = 0;
    m_points.SetCount(0);
    uint32_t nPoints = 0;
    uint32_t nCount = 0;
    if (!WarpPointCount(w[2], w[3], &nPoints) || !mglReadRecordWord(pFile, nCount) ||
        nCount != nPoints || !WarpReadPoints(pFile, m_points, nCount)) {
        m_points.SetCount(0);
        return 1;
    }
    m_nColumns = w[2];
    m_nRows = w[3];
    return 0;
}

// Rebuilds the mesh from the current points for each paint. The buffer is cleared first, as
// AddGridMesh would otherwise add to the mesh of the previous paint; with no valid grid it stays
// empty.
void MGLSpriteMeshHighlight::PreparePaint(int32_t iView) {
    MGLSprite::PreparePaint(iView);
    m_vertexBuffer.ClearBuffer();
    if (uint64_t(m_nColumns) * m_nRows != 0 &&
        m_points.GetLength() == (m_nColumns + 1) * (m_nRows + 1)) {
        m_shaper.AddGridMesh(&m_vertexBuffer, &m_material, 0, m_nColumns, m_nRows,
                             m_points.GetData());
    }
}

// Puts the eye over the middle of the sprite, at a distance of width plus height on the negative z
// side. For 300 x 100 that is (150, 50, -400), with near 100 and far 800, so the flat sheet at z =
// 0 lies between the clip planes.
void MGLSpriteMeshHighlight::ViewOf(int32_t nWidth, int32_t nHeight, double* pEye, double* pNear,
                                    double* pFar) {
    const double d = double(float(nWidth + nHeight));
    pEye[0] = nWidth / 2.0;
    pEye[1] = nHeight / 2.0;
    pEye[2] = -d;
    *pNear = d / 4.0;
    *pFar = 2.0 * d;
}

// Draws the highlight before the children, so they appear over it. A context without the 3D
// interface, or a grid without cells, skips the highlight but still paints the children.
void MGLSpriteMeshHighlight::PaintChildren(MGLPaintContextInterface* pContext, int32_t iView) {
    S3DRenderContextInterface* pRender = vslDynamicCast<S3DRenderContextInterface>(pContext);
    if (pRender != nullptr && uint64_t(m_nColumns) * m_nRows != 0) {
        S3DRenderBufferInterface* pSink = pRender;
        const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        const double zero[3] = {0, 0, 0};
        // The points are already in sprite coordinates, so the mesh needs no transformation of its
        // own.
        pSink->SetMatrixTransformation(identity, zero, nullptr, 0);
        double eye[3];
        double rNear = 0;
        double rFar = 0;
        ViewOf(m_nWidth, m_nHeight, eye, &rNear, &rFar);
        S3DProjectionScreen screen;
        screen.xCenter = float(m_nWidth / 2.0);
        screen.yCenter = float(m_nHeight / 2.0);
        // The projection distance equals the eye's distance from the plane z = 0, which gives
        // points on that plane a scale of 1 in the usual perspective division.
        screen.rDistance = float(-eye[2]);
        pRender->SetProjectionScreen(screen, 1.0, 1.0);
        pRender->SetZClipRange(rNear, rFar);
        const double target[3] = {eye[0], eye[1], 0.0};
        const double up[3] = {0.0, -1.0, 0.0};
        double matrix[9];
        double position[3];
        mglMakeLookAtMatrix(matrix, position, target, eye, up);
        // The camera position is given in the camera's own axes, so the eye is multiplied by the
        // matrix, replacing what mglMakeLookAtMatrix left in position.
        for (int i = 0; i < 3; ++i) {
            position[i] =
                matrix[3 * i] * eye[0] + matrix[3 * i + 1] * eye[1] + matrix[3 * i + 2] * eye[2];
        }
        pRender->SetCamera(matrix, position);
        S3DLightEntry light;
        light.nKind = s3dLightDirectional;
        light.rgbColor = 0xFFFFFF;
        light.rStrength = 1.0f;
        light.rAttenuation = 1.0f;
        std::memcpy(light.vDirection, m_light, sizeof(m_light));
        pRender->SetLightEntries(&light, 1);
        // The shading flag belongs to the shared context; it is put back after Finish so that the
        // children and later drawing do not inherit the value used here.
        const uint64_t nShading = pSink->GetShadingFlag();
        pSink->SetShadingFlag(4);
        pRender->Begin3DRenderer(0);
        pRender->FillClearTarget(0, 0);
        m_vertexBuffer.RenderBufferTo(pSink, 0, 0, -1, 0, nullptr, nullptr);
        pRender->End3DRenderer(0);
        pRender->Finish();
        pSink->SetShadingFlag(nShading);
    }
    MGLSprite::PaintChildren(pContext, iView);
}

// --- wave highlight ----------------------------------------------------------------

MGLObject* MGLSpriteWaveHighlight::Effector::Duplicate() {
    return new Effector();
}

void MGLSpriteWaveHighlight::Effector::ReservedEffector() {}

// As in the warp filter, true means finished, so the base effector is deleted by the first
// TickFrame.
bool MGLSpriteWaveHighlight::Effector::TickEffector(MGLSpriteWaveHighlight*, int64_t) {
    return true;
}

// False reports that no point was moved, and TickFrame then sees no reason to repaint on its
// account.
bool MGLSpriteWaveHighlight::Effector::ApplyEffector(MGLSpriteWaveHighlight*, S3DFloatVector4*,
                                                     uint32_t, uint32_t) {
    return false;
}

MGLObject* MGLSpriteWaveHighlight::WaveEffector::Duplicate() {
    auto* p = new WaveEffector();
    p->m_rTime = m_rTime;
    p->m_rAmplitude = m_rAmplitude;
    p->m_rPeriod = m_rPeriod;
    p->m_rSpeed = m_rSpeed;
    p->m_nRepeat = m_nRepeat;
    p->m_xSpacing = m_xSpacing;
    p->m_ySpacing = m_ySpacing;
    p->m_rFadeRadius = m_rFadeRadius;
    return p;
}

// Load reads the doubles back by position, so the order here is part of the record format.
int MGLSpriteWaveHighlight::WaveEffector::Save(SSystem::SFileInterface* pFile) {
    for (double v : {m_xCenter, m_yCenter, m_rTime, m_rAmplitude, m_rPeriod, m_rSpeed}) {
        if (!WarpWriteDouble(pFile, v)) {
            return 1;
        }
    }
    return 0;
}

int MGLSpriteWaveHighlight::WaveEffector::Load(SSystem::SFileInterface* pFile) {
    // All six values are read before any field is set, so a short stream leaves the effector
    // unchanged.
    double v[6];
    for (double& d : v) {
        if (!WarpReadDouble(pFile, d)) {
            return 1;
        }
    }
    m_xCenter = v[0];
    m_yCenter = v[1];
    m_rTime = v[2];
    m_rAmplitude = v[3];
    m_rPeriod = v[4];
    m_rSpeed = v[5];
    return 0;
}

bool MGLSpriteWaveHighlight::WaveEffector::TickEffector(MGLSpriteWaveHighlight*,
                                                        int64_t nMilliSec) {
    m_rTime += double(nMilliSec) / 1000.0;
    // Written as a negated comparison so that a NaN period is caught along with zero and negative
    // ones.
    if (!(m_rPeriod > 0.0)) {
        m_rTime = 0.0;  // no period to wrap by
    } else if (m_rTime > m_rPeriod) {
        // Whole periods are removed to keep the time small: 5.5 s with a period of 2 s becomes 1.5
        // s. The sine repeats after one period, so the wave does not jump.
        m_rTime -= std::floor(m_rTime / m_rPeriod) * m_rPeriod;
    }
    // A wave never finishes by itself; it runs until its sprite clears the effector list.
    return false;
}

// Adds circular waves to the heights of the points. The array must hold (nColumns + 1) x (nRows +
// 1) entries. Only z changes, so several wave effectors can be summed on the same grid.
bool MGLSpriteWaveHighlight::WaveEffector::ApplyEffector(MGLSpriteWaveHighlight*,
                                                         S3DFloatVector4* pPoints,
                                                         uint32_t nColumns, uint32_t nRows) {
    // The wavelength is the distance covered in one period: speed 100 and period 2 give 200. The
    // phase is divided by it, so zero and non-finite lengths are turned away below.
    const double rLength = m_rSpeed * m_rPeriod;
    // Every copy counts, however many: the pairs run in 64 bits so that the
    // largest count ends its loops. (A negative count is taken as none.)
    const int64_t n = m_nRepeat < 0 ? 0 : m_nRepeat;
    if (pPoints == nullptr || !(m_rPeriod > 0.0) || rLength == 0.0 || !std::isfinite(rLength) ||
        (n != 0 && m_rFadeRadius == 0.0)) {
        return false;  // such a wave leaves the points alone
    }
    const uint64_t nPoints = (uint64_t(nColumns) + 1) * (uint64_t(nRows) + 1);
    for (uint64_t i = 0; i < nPoints; ++i) {
        S3DFloatVector4& p = pPoints[i];
        // The centre is repeated on a lattice reaching n copies to each side: n = 0 is a single
        // wave, n = 1 makes 9 and n = 2 makes 25. The work for each point grows with the square of
        // 2n + 1.
        for (int64_t j = -n; j <= n; ++j) {
            for (int64_t k = -n; k <= n; ++k) {
                const double dx = p.x - (double(m_xSpacing) * k + m_xCenter);
                const double dy = p.y - (double(m_ySpacing) * j + m_yCenter);
                const double r = std::sqrt(dx * dx + dy * dy);
                double s =
                    m_rAmplitude * std::sin(2.0 * kWarpPi * (r / rLength - m_rTime / m_rPeriod));
                // Repeated waves fade in a straight line to nothing at the fade radius: with a
                // radius of 200, a point 50 away keeps 0.75 of its height. A single wave is not
                // faded and ignores the radius.
                if (n != 0) {
                    s = r < m_rFadeRadius ? s * (1.0 - r / m_rFadeRadius) : 0.0;
                }
                // The height is subtracted because the eye sits on the negative z side, so a
                // positive swing brings the point nearer to it.
                p.z = p.z - float(s);
            }
        }
    }
    return true;
}

MGLSpriteWaveHighlight::~MGLSpriteWaveHighlight() {
    ClearEffectors();
}

void MGLSpriteWaveHighlight::ClearEffectors() {
    for (Effector* p : m_effectors) {
        delete p;
    }
    m_effectors.SetCount(0);
}

// The effector list of the copy starts empty; sharing the pointers would have both sprites delete
// them. Duplicate fills it with copies afterwards, so code that calls this constructor directly
// gets a sprite without effectors.
MGLSpriteWaveHighlight::MGLSpriteWaveHighlight(const MGLSpriteWaveHighlight& other)
    : MGLSpriteMeshHighlight(other) {}

MGLObject* MGLSpriteWaveHighlight::Duplicate() {
    auto* p = new MGLSpriteWaveHighlight(*this);
    for (Effector* e : m_effectors) {
        MGLObject* pCopy = e != nullptr ? e->Duplicate() : nullptr;
        Effector* pEffector = vslDynamicCast<Effector>(pCopy);
        // An entry without a usable copy is left out here, so the new list holds no null entries.
        if (pEffector == nullptr) {
            delete pCopy;
        } else {
            p->m_effectors.AddElement(pEffector);
        }
    }
    return p;
}

int MGLSpriteWaveHighlight::Save(SSystem::SFileInterface* pFile) {
    if (MGLSpriteMeshHighlight::Save(pFile) != 0) {
        return 1;
    }
    return mglWriteEffectorList(pFile, reinterpret_cast<MGLObject* const*>(m_effectors.GetData()),
                                m_effectors.GetLength());
}

int MGLSpriteWaveHighlight::Load(SSystem::SFileInterface* pFile) {
    // Done before the base class loads, so a failure there leaves no effectors from the former
    // state.
    ClearEffectors();
    if (MGLSpriteMeshHighlight::Load(pFile) != 0) {
        return 1;
    }
    SSystem::SArray<MGLObject*> entries;
    const int nResult = mglReadEffectorList(pFile, &Effector::m_RuntimeClass, entries);
    // The objects read are taken over even when the list ended in a failure, so they are freed
    // with the sprite. Empty entries are dropped at once.
    for (MGLObject* p : entries) {
        if (p != nullptr) {
            m_effectors.AddElement(static_cast<Effector*>(p));
        }
    }
    return nResult;
}

// Advances the effectors, removes the finished ones, then rebuilds the surface for this frame.
// Points set or loaded earlier are overwritten here whenever the grid has cells.
void MGLSpriteWaveHighlight::TickFrame(int64_t nMilliSec) {
    MGLSprite::TickFrame(nMilliSec);
    for (Effector*& p : m_effectors) {
        if (p != nullptr && p->TickEffector(this, nMilliSec)) {
            delete p;
            p = nullptr;
        }
    }
    WarpCloseGaps(m_effectors);
    SizeGridPoints();
    if (uint64_t(m_nColumns) * m_nRows == 0) {
        return;
    }
    const float dx = float(m_nWidth) / float(m_nColumns);
    const float dy = float(m_nHeight) / float(m_nRows);
    for (uint32_t j = 0; j <= m_nRows; ++j) {
        for (uint32_t k = 0; k <= m_nColumns; ++k) {
            // Every height goes back to 0 first, because the wave effectors subtract from z and
            // would otherwise add up from frame to frame.
            m_points[j * (m_nColumns + 1) + k] = {dx * float(k), dy * float(j), 0.0f, 0.0f};
        }
    }
    bool bChanged = false;
    for (Effector* p : m_effectors) {
        // The call stands left of the || on purpose: the other way round, the first effector that
        // reports a change would keep all later ones from being applied.
        bChanged = p->ApplyEffector(this, m_points.GetData(), m_nColumns, m_nRows) || bChanged;
    }
    if (bChanged) {
        Invalidate(nullptr);
    }
}

}  // namespace MirelGL
