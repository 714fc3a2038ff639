// The scene sprite and the pick over panels.
#include "common/composer/vr/s3d_scene_sprite.h"

#include <cmath>

namespace MirelGL {

// Finds which flat sprite a 3D ray meets first, and where, in that sprite's own coordinates.
// PickSprite turns the stored panels, each a matrix and a position, into origin and axis form and
// passes them to s3dPickPanels, which intersects the ray with the panel planes and lets
// ScenePickHitTest decide whether a sprite is really hit. The nearest accepted hit wins. Panel
// sprites are borrowed pointers, so they must outlive their entries in the list.
VSL_IMPLEMENT_DYNAMIC(S3DSceneSprite, "MirelGL::S3DSceneSprite", MGLSprite)

namespace {

// The sprite under a local point of the sprite: a child that the point
// hits (the point becomes the child's), else the sprite itself when it is
// hit, else null.
MGLSprite* ScenePickHitTest(MGLSprite* pSprite, MGLRealPoint& point) {
    // The child test works on a copy, so the unchanged point is still there for IsHit when no
    // child is hit.
    MGLRealPoint q = point;
    if (MGLSprite* pChild = pSprite->HitTestChild(&q)) {
        point = q;
        return pChild;
    }
    return pSprite->IsHit(point.x, point.y) ? pSprite : nullptr;
}

}  // namespace

bool s3dPickPanels(const S3DSpritePanel* pPanels, uint32_t nPanels, const S3DVector& direction,
                   const S3DVector& origin, bool bTakeChild, double rLimit, S3DSpritePick& pick) {
    const double rLength = direction.Length();
    if (!(rLength > 0.0) || !std::isfinite(rLength)) {
        return false;
    }
    const S3DVector d = direction * (1.0 / rLength);
    bool bFound = false;
    double rBest = rLimit;
    for (uint32_t i = 0; i < nPanels; ++i) {
        const S3DSpritePanel& panel = pPanels[i];
        if (panel.m_pSprite == nullptr) {
            continue;
        }
        S3DVector n = panel.m_u.Cross(panel.m_v);
        const double rNormal = n.Length();
        if (!(rNormal > 0.0)) {
            continue;  // u and v do not span a plane
        }
        n = n * (1.0 / rNormal);
        const double dn = d.Dot(n);
        if (!(std::fabs(dn) >= 1e-8)) {
            continue;
        }
        const double t = (panel.m_origin - origin).Dot(n) / dn;
        // The negated test also drops a NaN distance. With a limit of -1 the first hit passes at
        // whatever distance, and from then on its t is the bound.
        if (!(t >= 0.0) || ((bFound || rBest >= 0.0) && t > rBest)) {
            continue;
        }
        // the hit relative to the panel's origin in the (u, v) basis
        const S3DVector r = origin + d * t - panel.m_origin;
        const double uu = panel.m_u.Dot(panel.m_u);
        const double uv = panel.m_u.Dot(panel.m_v);
        const double vv = panel.m_v.Dot(panel.m_v);
        const double ru = r.Dot(panel.m_u);
        const double rv = r.Dot(panel.m_v);
        // This is the squared length of u x v, which the normal test above has shown to be
        // nonzero. For u = (1,0,0), v = (1,1,0) and r = (3,1,0), ru = 3, rv = 4 and det = 1, which
        // gives the point (2, 1), so r = 2u + 1v.
        const double det = uu * vv - uv * uv;
        MGLRealPoint point = {(ru * vv - rv * uv) / det, (rv * uu - ru * uv) / det};
        panel.m_pSprite->ParentToLocal(&point);
        MGLSprite* pHit = ScenePickHitTest(panel.m_pSprite, point);
        // rBest stays as it was, so a near panel whose sprite is not hit does not hide the panels
        // behind it.
        if (pHit == nullptr) {
            continue;
        }
        // By now point may be in a child's space, so it is computed again for the panel's sprite.
        if (!bTakeChild && pHit != panel.m_pSprite) {
            // the panel's own point
            point = {(ru * vv - rv * uv) / det, (rv * uu - ru * uv) / det};
            panel.m_pSprite->ParentToLocal(&point);
            pHit = panel.m_pSprite;
        }
        pick.m_pSprite = pHit;
        pick.m_point = point;
        pick.m_distance = t;
        rBest = t;
        bFound = true;
    }
    return bFound;
}

S3DSceneSprite::S3DSceneSprite() = default;

S3DSceneSprite::~S3DSceneSprite() = default;

uint32_t S3DSceneSprite::AddPanel(MGLSprite* pSprite, const S3DMatrix& matrix,
                                  const S3DVector& position) {
    Panel panel;
    panel.m_pSprite = pSprite;
    panel.m_matrix = matrix;
    panel.m_position = position;
    m_panels.push_back(panel);
    return static_cast<uint32_t>(m_panels.size() - 1);
}

MGLSprite* S3DSceneSprite::PickSprite(const S3DVector& direction, const S3DVector& origin,
                                      MGLRealPoint* pLocal, double* pDistance) {
    std::vector<S3DSpritePanel> panels(m_panels.size());
    for (size_t i = 0; i < m_panels.size(); ++i) {
        const S3DMatrix& m = m_panels[i].m_matrix;
        panels[i].m_pSprite = m_panels[i].m_pSprite;
        panels[i].m_origin = m_panels[i].m_position;
        panels[i].m_u = S3DVector(m.m[0][0], m.m[1][0], m.m[2][0]);
        panels[i].m_v = S3DVector(m.m[0][1], m.m[1][1], m.m[2][1]);
    }
    S3DSpritePick pick;
    if (!s3dPickPanels(panels.data(), static_cast<uint32_t>(panels.size()), direction, origin, true,
                       1e99, pick)) {
        return nullptr;
    }
    if (pLocal != nullptr) {
        *pLocal = pick.m_point;
    }
    if (pDistance != nullptr) {
        *pDistance = pick.m_distance;
    }
    return pick.m_pSprite;
}

void S3DSceneSprite::OnTimersAdvanced() {
    Invalidate(nullptr);
}

}  // namespace MirelGL
