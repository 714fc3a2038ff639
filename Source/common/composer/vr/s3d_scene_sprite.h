// A sprite that shows a 3D scene and holds panels: flat sprites placed in
// the scene's world space, each by a 3x3 matrix whose first two columns are
// its u and v axes (one parent unit of the sprite along each) and a
// position. PickSprite finds the panel sprite a ray meets first.
//
// The panel pick is shared with the VR hand controller, whose panels are
// given by origin, u and v in a camera's space: s3dPickPanels.
#pragma once

#include <cstdint>

#include "common/scene/s3d_math.h"
#include "common/scene/s3d_scene.h"
#include "common/sprite/mglx_sprite.h"
#include <vector>

namespace MirelGL {

// A panel: its sprite (not owned), the origin and the two axes.
struct S3DSpritePanel {
    MGLSprite* m_pSprite = nullptr;
    S3DVector m_origin;
    S3DVector m_u;
    S3DVector m_v;
};

// A pick's result: the sprite, the point in its local space and the ray
// distance (along the normalised direction).
struct S3DSpritePick {
    MGLSprite* m_pSprite = nullptr;
    MGLRealPoint m_point = {0.0, 0.0};
    double m_distance = 0.0;
};

// The pick over panels: the ray direction is normalised (a zero direction
// hits nothing); a panel is skipped when it has no sprite, when the ray runs
// parallel to it (|d.n| < 1e-8), when it lies behind the origin or farther
// than a hit already found (a later panel at the same distance replaces the
// earlier one) or than rLimit (below 0: no limit). The hit point in the
// (u, v) basis is turned into the sprite's local space with ParentToLocal
// and hit-tested: with bTakeChild the sprite the hit test names (possibly a
// child, with the child's point) is taken, otherwise the panel's sprite
// when the hit test names any. True when something was hit.
QGX_EXPORT bool s3dPickPanels(const S3DSpritePanel* pPanels, uint32_t nPanels,
                              const S3DVector& direction, const S3DVector& origin, bool bTakeChild,
                              double rLimit, S3DSpritePick& pick);

class QGX_EXPORT S3DSceneSprite : public MGLSprite, public S3DScene::UpdateContext {
    VSL_DECLARE_DYNAMIC(S3DSceneSprite)
public:
    struct Panel {
        MGLSprite* m_pSprite = nullptr;  // not owned
        S3DMatrix m_matrix;              // columns 0 and 1: u and v
        S3DVector m_position;
    };

    S3DSceneSprite();
    ~S3DSceneSprite() override;

    // The sprite a ray (direction, origin, world space) meets first among
    // the panels, with the local point and the distance; null when none is
    // met within 1e99.
    MGLSprite* PickSprite(const S3DVector& direction, const S3DVector& origin, MGLRealPoint* pLocal,
                          double* pDistance);

    // Appends a panel; its index.
    uint32_t AddPanel(MGLSprite* pSprite, const S3DMatrix& matrix, const S3DVector& position);
    void RemoveAllPanels() { m_panels.clear(); }
    uint32_t GetPanelCount() const { return static_cast<uint32_t>(m_panels.size()); }

    // The update context of the shown scene: a timer step repaints.
    void OnTimersAdvanced() override;

    // The scene the sprite shows (not owned), or null.
    S3DScene* m_pScene = nullptr;

private:
    std::vector<Panel> m_panels;
};

}  // namespace MirelGL
