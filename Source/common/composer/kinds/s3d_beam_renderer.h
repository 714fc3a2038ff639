// The beam renderer ("beam_renderer"): a bullet listener that lays a beam
// along the track of every bullet of the bullet item it is attached to, in
// the bullet item's "prerender" pass, into a mesh buffer item in "dynamic"
// mode (which draws it; the renderer draws nothing itself).
//
// A beam is a flat band facing the camera, coloured across its width by a
// table of colour levels, or a tube of circular section with optional
// hemispherical caps. Thickness and opacity follow a four-point profile
// along the track (top, head, tail and end index); with a thunder count the
// beam becomes that many zigzag strands jittered by the controller's own
// random state, so they flicker from frame to frame.
//
// The level rows (four per colour level) follow the 28 fixed rows and are
// rebuilt whenever the level count changes.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/base/codec/mcl_randomizer.h"
#include "common/composer/kinds/s3d_bullet_item.h"
#include "common/composer/kinds/s3d_multi_instance_serializer.h"
#include "common/composer/s3d_composer_controller.h"
#include "common/graphics/s3d/s3d_color_transform.h"
#include "common/graphics/s3d/s3d_geometry.h"
#include "common/graphics/s3d/s3d_mesh_shaper.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"

namespace MirelGL {

class S3DMeshBufferItemSerializer;
class S3DVertexBufferInterface;

class QGX_EXPORT S3DBulletRenderController : public S3DSceneComposer::Controller,
                                             public S3DBulletItemInterface::BulletListener {
    VSL_DECLARE_DYNAMIC(S3DBulletRenderController)
public:
    enum BeamProperty : int32_t {
        propRenderTarget = 0,
        propShapeType,
        propUScale,
        propVScale,
        propVSpeed,
        propZBias,
        propTopCap,
        propTailCap,
        propHDivision,
        propCapDivision,
        propTopAlpha,
        propTailAlpha,
        propTopThickness,
        propHeadThickness,
        propHeadIndex,
        propTailThickness,
        propTailIndex,
        propEndThickness,
        propEndIndex,
        propThunderCount,
        propThunderJointAmp,
        propThunderJoint,
        propThunderWaveAmp,
        propThunderWaveLen,
        propBaseColorAlpha,
        propBaseColorMul,
        propBaseColorAdd,
        propColorDivision,
        propFixedCount,  // 28: the first level row
    };
    // Offsets of a level's four rows from 28 + 4 k.
    enum LevelRow : int32_t { levelPosition = 0, levelAlpha, levelMul, levelAdd };
    enum Shape : int32_t { shapeBand = 0, shapeTube = 1 };

    // The most colour levels and thunder strands.
    static constexpr int32_t kMaxColorDivision = 256;
    static constexpr int32_t kMaxThunderCount = 256;
    // The most points one beam can have: a thunder strand of the longest
    // track, 16 joints a segment.
    static constexpr uint64_t kMaxBeamPoints =
        16 * uint64_t(S3DBulletItemInterface::kMaxTrackCountLimit) + 1;
    // A tube of h divisions and c cap rings has at most
    // h x (kMaxBeamPoints + 2 c) vertices; the setters keep it below this.
    static constexpr uint64_t kMaxTubeVertices = kS3DMeshShaperMaxElements;

    S3DBulletRenderController();
    ~S3DBulletRenderController() override;

    S3DVector GetVector(int32_t nIndex) override;
    void SetVector(int32_t nIndex, const S3DVector& vector) override;
    double GetReal(int32_t nIndex) override;
    void SetReal(int32_t nIndex, double rValue) override;
    int32_t GetInteger(int32_t nIndex) override;
    void SetInteger(int32_t nIndex, int32_t nValue) override;
    bool GetBoolean(int32_t nIndex) override;
    void SetBoolean(int32_t nIndex, bool bValue) override;
    const char16_t* GetString(int32_t nIndex) override;
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    bool IsPropertyAvailable(int32_t nIndex) override;
    const char16_t* GetPageName(int32_t nPage) override;
    int LinkReferences(S3DSceneComposer::Composition* pComposition,
                       S3DSceneComposer::ItemSerializer* pItem, uint32_t nFlags) override;

    // Cuts the rows back to the fixed ones and appends four rows for each
    // of n levels; surviving levels keep their values, new ones are black,
    // transparent, at position 0. A count below 0 or above
    // kMaxColorDivision is refused (false, nothing changes).
    bool SetColorDivision(int32_t nCount);
    int32_t GetColorDivision() const { return int32_t(m_levelColors.size()); }

    // The referenced item (of any kind) and its path.
    SSystem::SObject* GetRenderTarget() const { return m_targetPath.GetTarget(); }
    S3DItemTargetPath& GetTargetPath() { return m_targetPath; }

    // Thickness and opacity at the (fractional) track index x for the fade
    // opacity a (256 = opaque). Two equal breakpoints make a step: the span
    // between them takes the later one's values.
    void GetProfile(int32_t a, double x, float& rThickness, int32_t& nOpacity) const;

    // The random state that jitters thunder strands.
    uint32_t GetRandomState() const { return m_random.m_nState; }
    void SetRandomState(uint32_t nState) { m_random.m_nState = nState; }

    // The records handed to the shaper by the last beam (the tube record
    // starts with the shared initial values).
    const S3DRibbonStyle& GetBandRecord() const { return m_band; }
    const S3DTubeStyle& GetTubeRecord() const { return m_tube; }

    void OnBulletAdded(S3DBulletItemInterface*, S3DBulletItemInterface::Bullet*) override {}
    void OnBulletHit(S3DBulletItemInterface*, S3DSceneComposer::ItemSerializer*, uint32_t, uint32_t,
                     const float*, const float*, S3DBulletItemInterface::Bullet*,
                     uint32_t) override {}
    void OnStep(S3DBulletItemInterface*, float, S3DBulletItemInterface::Bullet**,
                uint32_t) override {}
    void OnRenderCollision(S3DScene*, S3DRenderBufferInterface*, S3DBulletItemInterface*,
                           S3DBulletItemInterface::Bullet**, uint32_t) override {}
    // Beams for the bullets into the target's vertex buffer; nothing
    // without a mesh buffer target in "dynamic" mode. Each beam takes its
    // vertices from the target's budget
    // (S3DMeshBufferItemSerializer::ReserveBuiltVertices); once one is
    // refused, the draw makes no more.
    void OnDraw(S3DScene* pContext, S3DBulletItemInterface* pInterface,
                S3DBulletItemInterface::Bullet** ppBullets, uint32_t nCount) override;

    // One bullet's beam (or strands) into the buffer, with the target
    // transform, view axis and records of the current draw.
    void DrawBeam(S3DVertexBufferInterface* pBuffer, S3DBulletItemInterface* pInterface,
                  const S3DBulletItemInterface::Bullet* pBullet);

private:
    void AppendLevelRows(int32_t nLevel);
    void BuildThunderStrand(S3DVertexBufferInterface* pBuffer,
                            const S3DBulletItemInterface::Bullet* pBullet, int32_t a);
    void BuildGeometry(S3DVertexBufferInterface* pBuffer, float rAge, uint32_t nCount);
    void SetRecords();
    S3DFloatVector4 ToTarget(const double* p) const;
    double SignedDraw();
    // Whether a tube of h divisions and c cap rings stays under the cap.
    static bool TubeFits(int32_t nDivisions, int32_t nCapRings);

    S3DItemTargetPath m_targetPath;
    int32_t m_nShape = shapeBand;
    double m_rUScale = 1.0;
    double m_rVScale = 1.0;
    double m_rVSpeed = 0.0;
    double m_rZBias = 0.0;
    double m_rTopAlpha = 1.0;
    double m_rTailAlpha = 0.0;
    double m_rTopThickness = 0.0;
    double m_rHeadThickness = 1.0;
    double m_rTailThickness = 0.8;
    double m_rEndThickness = 0.0;
    int32_t m_nTopIndex = 0;
    int32_t m_nHeadIndex = 1;
    int32_t m_nTailIndex = 4;
    int32_t m_nEndIndex = 10;
    int32_t m_nThunderCount = 0;
    double m_rThunderJointAmp = 0.5;
    double m_rThunderJoint = 0.5;
    double m_rThunderWaveAmp = 1.0;
    double m_rThunderWaveLen = 5.0;
    bool m_bTopCap = true;
    bool m_bTailCap = true;
    int32_t m_nHDivision = 16;
    int32_t m_nCapDivision = 4;
    uint32_t m_baseMul = 0xFFFFFFFFu;
    uint32_t m_baseAdd = 0x808080u;
    std::vector<S3DColorTransform> m_levelColors;
    std::vector<float> m_levelPositions;
    MirelCL::MCLRandomizer m_random;
    S3DRibbonStyle m_band;
    S3DTubeStyle m_tube;
    // world to target, and the camera's view axis, taken each draw
    S3DMatrix m_targetMatrix;
    S3DVector m_targetPosition;
    float m_viewAxis[3] = {0.0f, 0.0f, 1.0f};
    // The mesh buffer item of the current draw (its vertex budget) and
    // whether it has refused a beam.
    S3DMeshBufferItemSerializer* m_pDrawTarget = nullptr;
    bool m_bDrawRefused = false;
    std::vector<S3DFloatVector4> m_positions;
    std::vector<float> m_thickness;
    std::vector<int32_t> m_opacity;
    // generated keys and labels of the level rows, made once per row
    std::deque<std::u16string> m_rowKeys;
    std::deque<std::u16string> m_rowLabels;
    // sequencers of level rows that were cut away (freed with the
    // controller: a sequencer being applied may be the one that cuts)
    std::vector<S3DSceneComposer::Sequencer*> m_retiredSequencers;
};

}  // namespace MirelGL
