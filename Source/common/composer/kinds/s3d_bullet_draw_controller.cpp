// The bullet draw controller.
#include "common/composer/kinds/s3d_bullet_draw_controller.h"

#include <cmath>
#include <new>

#include "common/composer/s3d_composer_composition.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;
using SC = S3DSceneComposer;
using RT = S3DParticleSerializer::RenderTarget;

// Turns the live bullets of a bullet item into particle instances and hands them, in one call per
// draw, to the item named by render_target. The path is stored as text and resolved through the
// owner's composition, at once when the property is set and again in LinkReferences, so the
// reference may be null while the path is not. OnDraw reads the bullet records without changing
// them, fills member arrays that are kept between draws to reuse their memory, and then calls
// AddParticles or AddParticleMatrices, as the target prefers.
VSL_IMPLEMENT_DYNAMIC(S3DBulletDrawController, "MirelGL::S3DBulletDrawController",
                      S3DSceneComposer::Controller, S3DBulletItemInterface::BulletListener)

namespace {
VSLObject* NewBulletDrawController() {
    return static_cast<SC::Controller*>(new S3DBulletDrawController());
}
}  // namespace

// Runs while statics are initialised, so the class can be created by its registered name without a
// call from other code.
const bool g_bBulletDrawControllerRegistered = [] {
    S3DBulletDrawController::m_RuntimeClass.m_pfnCreateObject = MGLObject::RegisterNewObjectFunc(
        S3DBulletDrawController::m_RuntimeClass.m_pszClassName, &NewBulletDrawController);
    return true;
}();

S3DBulletDrawController::S3DBulletDrawController() : Controller(u"bullet_drawer") {
    AppendProperty(u"render_target", SC::typeCommand, 0x4, u"描画ターゲット",
                   u"描画ターゲットアイテムを指定します", 0.0, 1.0);
    AppendProperty(u"render_position", SC::typeReal, 0x0, u"描画位置",
                   u"軌道上の描画位置を指定します", 0.0, 1.0);
}

S3DBulletDrawController::~S3DBulletDrawController() {
    m_target.SetTarget(nullptr);
}

double S3DBulletDrawController::GetReal(int32_t nIndex) {
    return nIndex == propRenderPosition ? m_rRenderPosition : 0.0;
}

void S3DBulletDrawController::SetReal(int32_t nIndex, double rValue) {
    if (nIndex == propRenderPosition) {
        m_rRenderPosition = rValue;
    }
}

const char16_t* S3DBulletDrawController::GetString(int32_t nIndex) {
    return nIndex == propRenderTarget ? m_strPath.GetText() : nullptr;
}

// Null for a controller without an owner or composition, for an empty path, and for an item that
// is not a render target.
RT* S3DBulletDrawController::FindTarget(const char16_t* pwszPath) {
    SC::Composition* pComposition = m_pOwner != nullptr ? m_pOwner->GetComposition() : nullptr;
    if (pComposition == nullptr || pwszPath == nullptr || pwszPath[0] == 0) {
        return nullptr;
    }
    return vslDynamicCast<RT>(pComposition->FindItem(pwszPath));
}

void S3DBulletDrawController::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex != propRenderTarget) {
        return;
    }
    const char16_t* pwszPath = pwszText != nullptr ? pwszText : u"";
    // Setting the same path again does not repeat a failed lookup; LinkReferences does that. A new
    // path is stored even when its item is not found yet.
    if (m_strPath.CompareText(pwszPath) == 0) {
        return;
    }
    SetRenderTarget(FindTarget(pwszPath), pwszPath);
}

bool S3DBulletDrawController::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    if (nIndex != propRenderTarget) {
        return false;
    }
    SC::Composition* pComposition = m_pOwner != nullptr ? m_pOwner->GetComposition() : nullptr;
    if (pComposition != nullptr) {
        pComposition->ListItemPaths(choices, &RT::m_RuntimeClass, nullptr);
    }
    return true;
}

int S3DBulletDrawController::LinkReferences(SC::Composition* pComposition,
                                            SC::ItemSerializer* pItem, uint32_t nFlags) {
    int nResult = Controller::LinkReferences(pComposition, pItem, nFlags);
    if ((nFlags & 0x2) != 0 && !m_strPath.IsEmpty()) {
        RT* pTarget = FindTarget(m_strPath.GetText());
        const SString path(m_strPath.GetText());
        SetRenderTarget(pTarget, path.GetText());
        // The path stays stored, so a later call can try again.
        if (pTarget == nullptr) {
            nResult += 2;
        }
    }
    return nResult;
}

void S3DBulletDrawController::SetRenderTarget(RT* pTarget, const char16_t* pwszPath) {
    // the synchronised reference links and unlinks under the global
    // critical section
    m_target.SetTarget(pTarget);
    if (pwszPath != nullptr && m_strPath.CompareText(pwszPath) != 0) {
        m_strPath = SString(pwszPath);
    }
}

RT* S3DBulletDrawController::GetRenderTarget() const {
    return vslDynamicCast<RT>(m_target.GetTarget());
}

void S3DBulletDrawController::OnDraw(S3DScene*, S3DBulletItemInterface* pInterface,
                                     S3DBulletItemInterface::Bullet** ppBullets, uint32_t n) {
    RT* pTarget = GetRenderTarget();
    if (pTarget == nullptr || pInterface == nullptr || n == 0) {
        return;
    }
    const bool bMatrices = pTarget->WantsMatrices();
    const uint32_t nMaxTrack = pInterface->GetMaxTrackCount();
    try {
        // With matrices a bullet can give its whole trail, at most nMaxTrack + 1 points, so the
        // array is sized for the worst case: 100 bullets with 8 track points take 900 entries.
        // Without them each bullet gives one point.
        m_positions.resize(bMatrices ? size_t(n) * (size_t(nMaxTrack) + 1) : size_t(n));
        m_frames.resize(n);
        m_colors.resize(n);
        if (bMatrices) {
            m_indices.resize(n);
        }
    } catch (const std::bad_alloc&) {
        return;
    }
    S3DMatrix W;
    S3DVector w;
    pTarget->GetWorldToLocal(W, w);
    double rLength = 0.0;
    uint32_t nFrames = 1;
    if (pTarget->GetAnimationLength(rLength)) {
        const int nCount = pTarget->GetFrameCount();
        nFrames = nCount > 0 ? uint32_t(nCount) : 1u;
    }
    const double r = m_rRenderPosition;
    const double rFadeout = pInterface->m_rFadeout;
    auto put = [&](uint32_t e, const double* p) {
        const S3DVector q = W * S3DVector(p[0], p[1], p[2]) + w;
        m_positions[e].x = SC::NarrowToFloat(q.x);
        m_positions[e].y = SC::NarrowToFloat(q.y);
        m_positions[e].z = SC::NarrowToFloat(q.z);
    };
    // k counts bullets and e counts points. Skipped bullets advance neither, so the arrays stay
    // dense.
    uint32_t k = 0;
    uint32_t e = 0;
    for (uint32_t b = 0; b < n; ++b) {
        S3DBulletItemInterface::Bullet* pBullet = ppBullets[b];
        if (pBullet == nullptr || (pBullet->nFlags & S3DBulletItemInterface::bulletStopped) != 0) {
            continue;
        }
        const uint32_t nTrack = pBullet->nTrackCount;
        // A position past 32 bits is past every track point (the last is
        // drawn); NaN counts as the origin.
        const uint32_t i = r >= 4294967296.0 ? UINT32_MAX : r >= 1e-5 ? uint32_t(r) : 0u;
        // The position counts track points back from the head: 1.25 on a trail with nTrackCount 4
        // lies a quarter of the way from track[1] to track[2], and 9 gives the last point,
        // track[4].
        if (!(r >= 1e-5)) {
            put(e, pBullet->origin);
        } else if (i < nTrack) {
            const double f = r - double(i);
            double p[3];
            for (int c = 0; c < 3; ++c) {
                p[c] = pBullet->track[i][c] * (1.0 - f) + pBullet->track[i + 1][c] * f;
            }
            put(e, p);
        } else {
            put(e, pBullet->track[nTrack]);
        }
        uint32_t nFrame = 0;
        // The age picks the frame and wraps round: with 8 frames in 2 seconds, age 0.5 gives frame
        // 2, while age 1.9 gives 7.6, rounded to 8 and wrapped to 0.
        if (nFrames >= 2 && rLength > 0.0) {
            const double x = std::nearbyint(double(pBullet->rAge) / rLength * double(nFrames));
            nFrame = x >= 0.0 && x < 4294967296.0 ? uint32_t(x) % nFrames : 0u;
        }
        S3DInstanceColorPair color{0xFFFFFFFFu, 0u};
        if ((pBullet->nFlags & S3DBulletItemInterface::bulletFading) != 0) {
            uint32_t a = 0;
            // Fading changes only the top byte of the multiply colour: 0.25 s into a 1 s fade-out
            // gives 0.75 * 255 = 191, so 0xBFFFFFFF. A fade-out time of 0 fails this test and
            // leaves alpha 0, without a division.
            if (double(pBullet->rPhaseTime) < rFadeout) {
                a = uint32_t((1.0 - double(pBullet->rPhaseTime) / rFadeout) * 255.0);
            }
            color.nMultiply = (color.nMultiply & 0x00FFFFFFu) | (a << 24);
        }
        if (bMatrices) {
            // The matrix form gets the drawn point followed by the older track points down to the
            // last, c in all. For i = 1 and nTrack = 4 that is the point between track[1] and
            // track[2], then track[2], track[3] and track[4].
            const uint32_t c = i < nTrack ? nTrack - i + 1 : 1;
            m_indices[k] = S3DParticleIndexRecord{e, c, 0};
            for (uint32_t j = 1; j < c; ++j) {
                put(e + j, pBullet->track[i + j]);
            }
            e += c;
        } else {
            e += 1;
        }
        m_frames[k] = nFrame;
        m_colors[k] = color;
        ++k;
    }
    if (k == 0) {
        return;
    }
    if (bMatrices) {
        pTarget->AddParticleMatrices(k, m_positions.data(), m_indices.data(), m_frames.data(),
                                     m_colors.data(), nullptr);
    } else {
        pTarget->AddParticles(k, m_positions.data(), m_frames.data(), m_colors.data(), nullptr,
                              nullptr);
    }
}

}  // namespace MirelGL
