// Grid effects: the mesh warp filter, which draws the sprite's image through
// a grid whose points effectors move every frame; the mesh highlight, a lit
// specular surface over a grid of 3D points rendered through a render
// context; and the wave highlight, a flat grid displaced by circular waves.
//
// Saved grids are checked: every point count must equal (columns + 1) x
// (rows + 1) and columns x rows stays within kMGLGridMaxCells; otherwise the
// load gives 1 and leaves an empty grid. Effector lists are bounded by the
// bytes the stream holds; an entry of a foreign class is dropped and leaves
// an empty entry.
#pragma once

#include <cstdint>

#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_drawer.h"
#include "common/image/mgl_geometry.h"
#include "common/image/mgl_image.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_mesh_shaper.h"
#include "common/graphics/s3d/s3d_vertex_buffer.h"
#include "common/system/s_array.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

// The most cells a saved grid may have.
constexpr uint64_t kMGLGridMaxCells = 65536;

class QGX_EXPORT MGLSpriteFilterMeshWarp : public MGLSpriteFilter {
    VSL_DECLARE_DYNAMIC(MGLSpriteFilterMeshWarp)
public:
    // Moves destination points every frame.
    class QGX_EXPORT Effector : public MGLObject {
        VSL_DECLARE_DYNAMIC(Effector)
    public:
        Effector() = default;
        ~Effector() override = default;
        MGLObject* Duplicate() override;
        virtual void ReservedEffector();
        // True when the effector has finished (the base: at once).
        virtual bool TickEffector(MGLSprite* pSprite, MGLSpriteFilterMeshWarp* pFilter,
                                  int64_t nMilliSec);
        virtual void ApplyEffector(MGLSpriteFilterMeshWarp* pFilter, MGLVector2D* pDst,
                                   const MGLVector2D* pSrc, uint32_t nColumns, uint32_t nRows);
    };

    // Saved flags.
    enum : uint32_t {
        warpExplicitSource = 1,
        warpSelfDrawing = 2,
        warpPinBorder = 4,
    };

    MGLSpriteFilterMeshWarp() = default;
    ~MGLSpriteFilterMeshWarp() override;

    MGLObject* Duplicate() override;
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    int Draw(MGLPaintContextInterface* pContext, const MGLPaintParam& param,
             MGLImageObject* pImage) override;
    bool GetBounds(MGLRect* pRect, MGLImageObject* pImage) override;
    bool IsSelfDrawing() override;
    void ApplyFilter(MGLPaintContextInterface* pContext, MGLImageObject* pImage) override;
    void TickFilter(MGLSprite* pSprite, int64_t nMilliSec) override;
    // Source points of a regular grid (without explicit source), copied
    // over the destination points.
    virtual void RebuildGrid();

    // Sets the grid and size; the point arrays get their size. False when
    // the grid passes the cap (the grid is then empty).
    bool SetGrid(int32_t nWidth, int32_t nHeight, uint32_t nColumns, uint32_t nRows);
    void SetFlags(uint32_t nFlags);
    uint32_t GetFlags() const;
    void SetBoundsRect(const MGLRect& rc) { m_bounds = rc; }
    // Takes the effector (owned).
    void AddEffector(Effector* pEffector) { m_effectors.AddElement(pEffector); }
    uint32_t GetEffectorCount() const { return m_effectors.GetLength(); }
    Effector* GetEffector(uint32_t i) const { return m_effectors[i]; }
    uint32_t GetColumns() const { return m_nColumns; }
    uint32_t GetRows() const { return m_nRows; }
    SSystem::SArray<MGLVector2D>& SourcePoints() { return m_source; }
    SSystem::SArray<MGLVector2D>& DestinationPoints() { return m_destination; }

private:
    void ClearEffectors();
    void ClearGrid();

    SSystem::SArray<Effector*> m_effectors;
    SSystem::SArray<MGLVector2D> m_source;
    SSystem::SArray<MGLVector2D> m_destination;
    uint8_t m_bExplicitSource = 0;
    uint8_t m_bSelfDrawing = 1;
    uint8_t m_bPinBorder = 1;
    int32_t m_nWidth = 0;
    int32_t m_nHeight = 0;
    uint32_t m_nColumns = 0;
    uint32_t m_nRows = 0;
    MGLRect m_bounds = {0, 0, 0, 0};
    MGLImage m_imageCopy;
};

// A lit specular surface over a grid of 3D points.
class QGX_EXPORT MGLSpriteMeshHighlight : public MGLSprite {
    VSL_DECLARE_DYNAMIC(MGLSpriteMeshHighlight)
public:
    MGLSpriteMeshHighlight();
    ~MGLSpriteMeshHighlight() override = default;

    MGLObject* Duplicate() override;
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    void PreparePaint(int32_t iView) override;
    void PaintChildren(MGLPaintContextInterface* pContext, int32_t iView) override;

    // Sets the size and grid; the points become a flat regular grid. False
    // over the cap (the grid is then empty).
    bool SetGrid(int32_t nWidth, int32_t nHeight, uint32_t nColumns, uint32_t nRows);
    void SetLightDirection(float x, float y, float z);
    SSystem::SArray<S3DFloatVector4>& GridPoints() { return m_points; }
    S3DMaterial& GetMaterial() { return m_material; }
    S3DVertexBuffer& GetVertexBuffer() { return m_vertexBuffer; }
    int32_t GetWidth() const { return m_nWidth; }
    int32_t GetHeight() const { return m_nHeight; }
    uint32_t GetColumns() const { return m_nColumns; }
    uint32_t GetRows() const { return m_nRows; }
    const float* GetLightDirection() const { return m_light; }

    // The camera of a highlight of the size: the eye and the clip range.
    static void ViewOf(int32_t nWidth, int32_t nHeight, double* pEye, double* pNear, double* pFar);

protected:
    // A duplicate: the sprite's state, the grid, size and light, and the
    // duplicate's material.
    MGLSpriteMeshHighlight(const MGLSpriteMeshHighlight& other);

    // The surface attribute of a new (phong) or duplicated (gouraud)
    // highlight.
    void SetHighlightMaterial(bool bDuplicate);
    void CopyHighlightFrom(const MGLSpriteMeshHighlight& other);
    // Makes sure the grid holds (rows + 1) x (columns + 1) points.
    void SizeGridPoints();

    S3DMeshShaper m_shaper;
    S3DVertexBuffer m_vertexBuffer;
    SSystem::SArray<S3DFloatVector4> m_points;
    int32_t m_nWidth = 0;
    int32_t m_nHeight = 0;
    uint32_t m_nColumns = 0;
    uint32_t m_nRows = 0;
    float m_light[3] = {1.0f, 1.0f, 1.0f};
    S3DMaterial m_material;
};

// A mesh highlight whose flat grid wave effectors displace every frame.
class QGX_EXPORT MGLSpriteWaveHighlight : public MGLSpriteMeshHighlight {
    VSL_DECLARE_DYNAMIC(MGLSpriteWaveHighlight)
public:
    class QGX_EXPORT Effector : public MGLObject {
        VSL_DECLARE_DYNAMIC(Effector)
    public:
        Effector() = default;
        ~Effector() override = default;
        MGLObject* Duplicate() override;
        virtual void ReservedEffector();
        // True when finished (the base: at once).
        virtual bool TickEffector(MGLSpriteWaveHighlight* pHighlight, int64_t nMilliSec);
        // True when the points changed (the base: false).
        virtual bool ApplyEffector(MGLSpriteWaveHighlight* pHighlight, S3DFloatVector4* pPoints,
                                   uint32_t nColumns, uint32_t nRows);
    };

    // A circular wave: z falls by A sin 2 pi (r / L - t / T), L = v T.
    class QGX_EXPORT WaveEffector : public Effector {
        VSL_DECLARE_DYNAMIC(WaveEffector)
    public:
        WaveEffector() = default;
        ~WaveEffector() override = default;
        // A copy of every field (the centre as well).
        MGLObject* Duplicate() override;
        // Centre x, centre y, t, A, T, v.
        int Save(SSystem::SFileInterface* pFile) override;
        int Load(SSystem::SFileInterface* pFile) override;
        bool TickEffector(MGLSpriteWaveHighlight* pHighlight, int64_t nMilliSec) override;
        bool ApplyEffector(MGLSpriteWaveHighlight* pHighlight, S3DFloatVector4* pPoints,
                           uint32_t nColumns, uint32_t nRows) override;

        double m_xCenter = 0.0;
        double m_yCenter = 0.0;
        double m_rTime = 0.0;
        double m_rAmplitude = 50.0;
        double m_rPeriod = 8.0;
        double m_rSpeed = 50.0;
        int32_t m_nRepeat = 0;
        int32_t m_xSpacing = 0;
        int32_t m_ySpacing = 0;
        double m_rFadeRadius = 2000.0;
    };

    MGLSpriteWaveHighlight() = default;
    ~MGLSpriteWaveHighlight() override;

    MGLObject* Duplicate() override;
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    void TickFrame(int64_t nMilliSec) override;

    void AddEffector(Effector* pEffector) { m_effectors.AddElement(pEffector); }
    uint32_t GetEffectorCount() const { return m_effectors.GetLength(); }
    Effector* GetEffector(uint32_t i) const { return m_effectors[i]; }

private:
    MGLSpriteWaveHighlight(const MGLSpriteWaveHighlight& other);
    void ClearEffectors();
    SSystem::SArray<Effector*> m_effectors;
};

// An effector list: a 32-bit count, then an object record (or a 32-bit 0)
// per entry. Reading keeps an entry only when it is of the kind; 1 when the
// count or a record is short or the count passes what the stream can hold.
QGX_EXPORT int mglWriteEffectorList(SSystem::SFileInterface* pFile, MGLObject* const* pEntries,
                                    uint32_t nCount);
QGX_EXPORT int mglReadEffectorList(SSystem::SFileInterface* pFile, const VSLRuntimeClass* pKind,
                                   SSystem::SArray<MGLObject*>& entries);

}  // namespace MirelGL
