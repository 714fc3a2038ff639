// The polyhedron mesh controller ("polyhedron"): builds one flat polygon
// (triangle, square, pentagon, hexagon, five-pointed star) or one solid
// (tetrahedron, hexahedron, octahedron, dodecahedron, icosahedron) into a
// mesh buffer item's vertex buffer, face by face.
//
// Each face is one indexed triangle list: concentric rings of its corners
// shrinking towards the centre, fanned into the centre vertex, lifted onto
// a dome of height "swelling" along the face normal. A bevel shrinks every
// face by "bevel_size"; "flat" and "curved" fill the gap with a rim list
// written before the face, "cut_off" leaves it open. Texture coordinates
// come from a planar projection of each face, or from the cross-shaped cube
// layout, placed inside the atlas rectangle of the "uv_atlas" image. The
// shape is turned and scaled by the controller's rotation and zoom and
// moved by its position. Geometry is computed in single precision.
//
// "uv_position" is kept, read, written and saved, but takes no part in the
// texture coordinates.
#pragma once

#include <cstdint>

#include "common/composer/kinds/s3d_mesh_atlas.h"
#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"
#include "common/graphics/s3d/s3d_geometry.h"
#include "common/scene/s3d_math.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"

namespace MirelGL {

class QGX_EXPORT S3DPolyhedronMeshController : public S3DMeshBufferItemSerializer::MeshController {
    VSL_DECLARE_DYNAMIC(S3DPolyhedronMeshController)
public:
    enum PolyhedronProperty : int32_t {
        propShapeType = 0,
        propUVProjection,
        propBackFace,
        propPosition,
        propRotation,
        propZoom,
        propUVAtlas,
        propUVPosition,
        propUVScale,
        propBevelType,
        propBevelSize,
        propSwelling,
        propSwellDiv,
    };
    enum Shape : int32_t {
        shapeTriangle = 0,
        shapeSquare,
        shapePentagon,
        shapeHexagon,
        shapeStar,
        shapeTetrahedron,
        shapeHexahedron,
        shapeOctahedron,
        shapeDodecahedron,
        shapeIcosahedron,
    };
    enum UVProjection : int32_t { uvOrthogonal = 0, uvCube = 1 };
    enum BevelType : int32_t { bevelNo = 0, bevelFlat, bevelCurved, bevelCutOff };

    static const char16_t* const kShapeNames[10];
    static const char16_t* const kUVProjectionNames[2];
    static const char16_t* const kBevelNames[4];
    // A face whose rings would hold more vertices than this writes nothing
    // (nor its rim); so does a face that the mesh buffer item's vertex
    // budget (S3DMeshBufferItemSerializer::ReserveBuiltVertices) refuses.
    static constexpr uint64_t kMaxFaceVertices = uint64_t(1) << 24;

    S3DPolyhedronMeshController();
    ~S3DPolyhedronMeshController() override;

    // 4: the rotation, as it is (no orthonormalisation).
    S3DMatrix GetMatrix(int32_t nIndex) override;
    // 3: the position, 5: the zoom.
    S3DVector GetVector(int32_t nIndex) override;
    // 10: the bevel size, 11: the swelling (stored as given).
    double GetReal(int32_t nIndex) override;
    // 12: the swell divisions (stored as given; below 1 acts as 1).
    int32_t GetInteger(int32_t nIndex) override;
    bool GetBoolean(int32_t nIndex) override;
    // 0, 1, 9: the choice's name; 6: the atlas name.
    const char16_t* GetString(int32_t nIndex) override;
    // 7, 8: 16 for a size of 0; the two doubles for a size of 16; else 0.
    uint32_t GetValue(void* pBuffer, uint32_t nSize, int32_t nIndex) override;
    void SetMatrix(int32_t nIndex, const S3DMatrix& matrix) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;
    void SetReal(int32_t nIndex, double rValue) override;
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    // 0, 1, 9: the first choice of exactly that name (an unknown text
    // changes nothing); 6: a new atlas name, then the atlas is refreshed.
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    // 7, 8: exactly 16 bytes (returns 16), else 0.
    uint32_t SetValue(int32_t nIndex, const void* pBuffer, uint32_t nSize) override;
    // 0, 1, 9: the choice names; 6: the image resources of the owner's
    // composition.
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    const char16_t* GetPageName(int32_t nPage) override;
    // The base's; with flag 0x01 the atlas is refreshed too.
    int LinkReferences(S3DSceneComposer::Composition* pComposition,
                       S3DSceneComposer::ItemSerializer* pItem, uint32_t nFlags) override;

    // Writes every face of the shape (a rim list first for a bevelled
    // face with "flat" or "curved").
    void BuildMesh(S3DScene* pContext, SSystem::SObject* pItem,
                   S3DVertexBufferInterface* pBuffer) override;

    // The atlas rectangle of the atlas name (S3DMeshAtlas::Refresh).
    void RefreshAtlas();
    const S3DMeshAtlas& GetAtlas() const { return m_atlas; }

private:
    void EmitShape(S3DVertexBufferInterface* pBuffer);
    // V and D hold n points (V is changed by a bevel).
    void EmitFace(S3DVertexBufferInterface* pBuffer, S3DFloatVector* pV, const S3DFloatVector* pD,
                  const S3DFloatVector& normal, uint32_t n);
    void EmitBevel(S3DVertexBufferInterface* pBuffer, S3DFloatVector* pV, const S3DFloatVector* pD,
                   const S3DFloatVector& centre, const S3DFloatVector& normal, uint32_t n);
    // The face's projection rows and offsets (scratch), from the face's
    // corners and normal, placed inside the atlas rectangle.
    void SetFaceProjection(const S3DFloatVector* pV, const S3DFloatVector& normal, uint32_t n);
    void TexCoord(float* pOut, const S3DFloatVector& q) const;
    // Positions through the placement and the position; normals through
    // the placement only.
    void PlaceVertices(S3DFloatVector4* pPositions, S3DFloatVector4* pNormals, uint32_t n) const;

    int32_t m_nShape = shapeHexahedron;
    int32_t m_nUVProjection = uvOrthogonal;
    int32_t m_nBevelType = bevelNo;
    bool m_bBackFace = false;
    S3DVector m_position = {0.0, 0.0, 0.0};
    S3DVector m_zoom = {1.0, 1.0, 1.0};
    S3DMatrix m_rotation;
    SSystem::SString m_strAtlas;
    S3DMeshAtlas m_atlas;
    S3DVector2 m_uvPosition = {0.0, 0.0};
    S3DVector2 m_uvScale = {1.0, 1.0};
    double m_rBevelSize = 0.1;
    double m_rSwelling = 0.0;
    int32_t m_nSwellDiv = 1;
    // The item being built for (during BuildMesh), whose vertex budget
    // every face takes from.
    SSystem::SObject* m_pBuildItem = nullptr;
    // Scratch of BuildMesh.
    S3DFloatMatrix m_placement = {};
    float m_placementOffset[3] = {};
    S3DFloatMatrix m_uvMatrix = {};
    float m_uvOffset[3] = {};
};

}  // namespace MirelGL
