// The standard mesh controller ("simple_mesh_builder"): a mesh controller
// that builds one parametric surface (a plane, a cylinder, a sphere, a torus
// or a paraboloid) into a mesh buffer item's vertex buffer as one grid of
// (horizontal divisions + 1) x (vertical divisions + 1) vertices. Angular
// ranges cut out part of the surface; texture coordinates run linearly over
// the grid inside an atlas rectangle; every vertex carries the multiplier
// colour with an opacity blended from five values (centre, top, bottom,
// left, right) and the addition colour. The atlas rectangle is refreshed
// when the atlas name is set, not when the controller is linked.
#pragma once

#include <cstdint>

#include "common/composer/kinds/s3d_mesh_atlas.h"
#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"
#include "common/scene/s3d_math.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"

namespace MirelGL {

class QGX_EXPORT S3DStandardMeshController : public S3DMeshBufferItemSerializer::MeshController {
    VSL_DECLARE_DYNAMIC(S3DStandardMeshController)
public:
    enum StandardMeshProperty : int32_t {
        propShapeType = 0,
        propBackFace,
        propPosition,
        propRotation,
        propZoom,
        propRadius,
        propHorzDiv,
        propVertDiv,
        propStartLatitude,
        propRangeLatitude,
        propStartLongitude,
        propRangeLongitude,
        propUVAtlas,
        propUVScale,
        propUVOffset,
        propColorMul,
        propColorAdd,
        propAlphaCenter,
        propAlphaTop,
        propAlphaBottom,
        propAlphaLeft,
        propAlphaRight,
    };
    enum Shape : int32_t {
        shapePlane = 0,
        shapeCylinder,
        shapeSphere,
        shapeTorus,
        shapeParabola,
    };
    // "plane", "cylinder", "sphere", "torus", "parabola".
    static const char16_t* const kShapeNames[5];
    // Grids of more vertices than this write nothing, nor do grids that
    // the mesh buffer item's vertex budget
    // (S3DMeshBufferItemSerializer::ReserveBuiltVertices) refuses.
    static constexpr uint64_t kMaxVertices = uint64_t(1) << 24;

    S3DStandardMeshController();
    ~S3DStandardMeshController() override;

    S3DMatrix GetMatrix(int32_t nIndex) override;
    S3DVector GetVector(int32_t nIndex) override;
    double GetReal(int32_t nIndex) override;
    int32_t GetInteger(int32_t nIndex) override;
    bool GetBoolean(int32_t nIndex) override;
    const char16_t* GetString(int32_t nIndex) override;
    // 13, 14: the UV scale or offset, 16 bytes.
    uint32_t GetValue(void* pBuffer, uint32_t nSize, int32_t nIndex) override;
    void SetMatrix(int32_t nIndex, const S3DMatrix& matrix) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;
    void SetReal(int32_t nIndex, double rValue) override;
    // 6, 7: a division count below 1 is stored as 1.
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    // 0: the first shape of that exact name; 12: a new atlas name refreshes
    // the atlas rectangle.
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    uint32_t SetValue(int32_t nIndex, const void* pBuffer, uint32_t nSize) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    const char16_t* GetPageName(int32_t nPage) override;

    // Writes the grid as one indexed triangle list.
    void BuildMesh(S3DScene* pContext, SSystem::SObject* pItem,
                   S3DVertexBufferInterface* pBuffer) override;

    // The opacity byte of the blend K = X + Y - c at row i of V and column
    // j of H (K rounded, ties to even, and clamped to 0 .. 255).
    uint32_t GetOpacityByte(uint32_t i, uint32_t V, uint32_t j, uint32_t H) const;
    const S3DMeshAtlas& GetAtlas() const { return m_atlas; }

private:
    int32_t m_nShape = shapeSphere;
    bool m_bBackFace = false;
    S3DVector m_position;
    S3DMatrix m_rotation;
    S3DVector m_zoom{1.0, 1.0, 1.0};
    double m_rRadius = 1.0;
    int32_t m_nHorzDiv = 16;
    int32_t m_nVertDiv = 16;
    double m_rStartLatitude = 0.0;
    double m_rRangeLatitude = 360.0;
    double m_rStartLongitude = 0.0;
    double m_rRangeLongitude = 180.0;
    SSystem::SString m_strAtlas;
    S3DMeshAtlas m_atlas;
    S3DVector2 m_uvOffset{0.0, 0.0};
    S3DVector2 m_uvScale{1.0, 1.0};
    uint32_t m_rgbMul = 0x00FFFFFFu;
    uint32_t m_rgbAdd = 0;
    // centre, top, bottom, left, right
    double m_alpha[5] = {1.0, 1.0, 1.0, 1.0, 1.0};
};

}  // namespace MirelGL
