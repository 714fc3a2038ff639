// The bullet interface and the bullet item.
#include "common/composer/kinds/s3d_bullet_item.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/composer/s3d_composer_composition.h"
#include "common/scene/collision/s3d_collider.h"
#include "common/scene/collision/s3d_collision.h"
#include "common/sprite/mglx_object.h"
#include "common/system/s_synchronism.h"

namespace MirelGL {

using SC = S3DSceneComposer;
using Row = S3DSceneComposer::PropertyRow;
using Bullet = S3DBulletItemInterface::Bullet;

// Keeps a list of bullets, moves and ages them step by step, tests them for hits and reports
// events to listeners. S3DBulletItemInterface does the work, and S3DBulletItemSerializer ties it
// to a scene item, its properties and its controllers. Within Update, listeners hear OnStep first,
// then the bullets are moved, tested and aged in turn; those removed on the way leave null slots
// that are closed up at the end. track[0] is the newest point or a beam's far end, with older
// points at higher indices. Records share one size, set by m_nMaxTrackCount, so changing that
// count empties the list.
VSLRuntimeClass S3DBulletItemInterface::m_RuntimeClass = {"MirelGL::S3DBulletItemInterface",
                                                          nullptr, nullptr};
VSL_IMPLEMENT_DYNAMIC(S3DBulletItemInterface::BulletListener,
                      "MirelGL::S3DBulletItemInterface::BulletListener", SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(S3DBulletItemSerializer, "MirelGL::S3DBulletItemSerializer",
                      S3DSceneComposer::ItemBasicSerializer, S3DBulletItemInterface)

namespace {

#define BULLET_CLASS_TEXT                                                                                                      \
    u"当たり判定の対象を判別するためのビット集合を指定する。\nシステム既定値として 0x01 " \
    u"が形状、0x02 が移動障壁として定義済み。\n0x04 は当たり判定（敵）、0x08 "                      \
    u"は（敵）攻撃当たり判定、0x10 はイベント発生判定として推奨。\n0x10～0x80 "                    \
    u"は未定義の予約領域で、0x0100 以上がユーザー領域である。"

const Row kBulletRows[14] = {
    {u"enable_collider", 8, 0x101, u"当たり判定", u"当たり判定を行います。", 0.0, 0.0},
    {u"collider_classes", 7, 0x121, u"衝突フラグ", BULLET_CLASS_TEXT, 0.0, 0.0},
    {u"enable_collision", 8, 0x101, u"被当たり判定", u"被当たり判定を設定します", 0.0, 0.0},
    {u"collision_classes", 7, 0x121, u"被衝突フラグ", BULLET_CLASS_TEXT, 0.0, 0.0},
    {u"collider_track_count", 7, 0x101, u"当たり判定軌跡長", u"当たり判定に使用する軌跡頂点数", 0.0,
     0.0},
    {u"collider_radius", 6, 0x101, u"当たり判定半径", u"当たり判定の半径を指定します", 0.0, 0.0},
    {u"enable_pierce", 8, 0x101, u"貫通弾", u"貫通弾として処理します", 0.0, 0.0},
    {u"enable_direction", 8, 0x101, u"指向ビーム",
     u"指向ビームとして処理します\n発射元の方向は発射後に変更できます", 0.0, 0.0},
    {u"enable_laser", 8, 0x101, u"レーザー",
     u"レーザーとして処理します\n速度が無限大の指向ビームです", 0.0, 0.0},
    {u"max_track_count", 7, 0x101, u"軌跡最大数", u"軌跡描画のための記録する頂点数", 0.0, 0.0},
    {u"bullet_life", 6, 0x101, u"寿命", u"最大継続時間 [秒]", 0.0, 0.0},
    {u"beam_max_length", 6, 0x101, u"レーザー最大長", u"レーザーの最大到達距離", 0.0, 0.0},
    {u"bullet_fadeout", 6, 0x101, u"フェードアウト時間", u"フェードアウト時間 [秒]", 0.0, 0.0},
    {u"hit_interval", 6, 0x101, u"衝突インターバル", u"貫通弾の当たり判定インターバル [秒]", 0.0,
     0.0},
};

#undef BULLET_CLASS_TEXT

VSLObject* NewBulletItemSerializer() {
    return static_cast<MGLObject*>(new S3DBulletItemSerializer());
}

size_t BulletRecordSize(uint32_t nMaxTrack) {
    // The track needs one point more than the track count, since track[nTrackCount] is a valid
    // point: with a maximum of 4 it holds 5 points, or 120 bytes after the fields before it.
    return offsetof(Bullet, track) + sizeof(double[3]) * (size_t(nMaxTrack) + 1);
}

// world(p) = M p + T
void BulletToWorld(const double* M, const double* T, const double* p, double* out) {
    for (int r = 0; r < 3; ++r) {
        out[r] = M[r * 3] * p[0] + M[r * 3 + 1] * p[1] + M[r * 3 + 2] * p[2] + T[r];
    }
}

// Inverse by cofactors; the identity for a singular matrix.
void BulletInvert(const double* m, double* out) {
    const double c00 = m[4] * m[8] - m[5] * m[7];
    const double c01 = m[5] * m[6] - m[3] * m[8];
    const double c02 = m[3] * m[7] - m[4] * m[6];
    const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
    if (det == 0.0 || !std::isfinite(det)) {
        static const double kId[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        std::memcpy(out, kId, sizeof(kId));
        return;
    }
    const double d = 1.0 / det;
    out[0] = c00 * d;
    out[1] = (m[2] * m[7] - m[1] * m[8]) * d;
    out[2] = (m[1] * m[5] - m[2] * m[4]) * d;
    out[3] = c01 * d;
    out[4] = (m[0] * m[8] - m[2] * m[6]) * d;
    out[5] = (m[2] * m[3] - m[0] * m[5]) * d;
    out[6] = c02 * d;
    out[7] = (m[1] * m[6] - m[0] * m[7]) * d;
    out[8] = (m[0] * m[4] - m[1] * m[3]) * d;
}

// A zero vector comes back unchanged instead of being divided by zero; (0, 3, 4) becomes (0, 0.6,
// 0.8).
void BulletDirection(const double* v, double* u) {
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int k = 0; k < 3; ++k) {
        u[k] = len > 0.0 ? v[k] / len : v[k];
    }
}

const double kBulletIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
const double kBulletZero[3] = {0, 0, 0};

}  // namespace

const bool g_bBulletItemKindRegistered = [] {
    S3DBulletItemSerializer::m_RuntimeClass.m_pfnCreateObject = MGLObject::RegisterNewObjectFunc(
        S3DBulletItemSerializer::m_RuntimeClass.m_pszClassName, &NewBulletItemSerializer);
    return true;
}();

// ------------------------------------------------------------------ interface

void S3DBulletItemInterface::SharedObject::Release() {
    // fetch_sub returns the count before the decrement, hence the - 1. The acquire-release order
    // makes the other owners' writes visible to the thread that deletes.
    if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) - 1 <= 0) {
        delete this;
    }
}

S3DBulletItemInterface::S3DBulletItemInterface() = default;

S3DBulletItemInterface::~S3DBulletItemInterface() {
    S3DBulletItemInterface::ClearBullets();
    std::free(m_ppBullets);
    std::free(m_ppListeners);
}

// The wanted classes go to bits 21 to 41, the place where RenderCollision puts the bullets' own
// classes, and bits 42 to 63 are set. Class 0x01 gives 0xFFFFFC0000200000; class bits above the
// lowest 21 are dropped.
uint64_t S3DBulletItemInterface::ClassMask(uint32_t nClasses) {
    return (uint64_t(nClasses & 0x1FFFFF) << 21) | (~uint64_t(0) << 42);
}

bool S3DBulletItemInterface::ReserveBullets(uint32_t nMore) {
    if (uint64_t(m_nBullets) + nMore <= m_nCapacity) {
        return true;
    }
    // The sum is made in 64 bits so that it cannot wrap. The limit refuses the whole request, not
    // a part of it.
    const uint64_t nNeeded = uint64_t(m_nBullets) + nMore;
    if (nNeeded > m_nLiveLimit) {
        return false;
    }
    // Grown by half again (at least to the next 64), so that bullets added
    // one at a time are not copied over and over.
    uint64_t nWanted = std::max(((nNeeded + 63) / 64) * 64, uint64_t(m_nCapacity) * 3 / 2);
    // Growing from 256 for one more bullet compares 320 with 384 and takes 384, unless the live
    // limit is lower. nNeeded has passed the limit above, so the cut still leaves enough room.
    nWanted = std::min<uint64_t>(nWanted, m_nLiveLimit);
    auto** p = static_cast<Bullet**>(std::realloc(m_ppBullets, nWanted * sizeof(Bullet*)));
    if (p == nullptr) {
        return false;
    }
    m_ppBullets = p;
    m_nCapacity = static_cast<uint32_t>(nWanted);
    return true;
}

void S3DBulletItemInterface::AddBullets(const double (*pPositions)[3],
                                        const double (*pVelocities)[3], const float* pThickness,
                                        SharedObject* const* ppShared, uint32_t nCount) {
    // Room for the whole batch is reserved first, so a batch over the live limit adds nothing. If
    // a single record is refused later, the loop ends and the bullets added before it stay.
    if (nCount == 0 || !ReserveBullets(nCount)) {
        return;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        if (AddBullet(pPositions[i], pVelocities[i], pThickness != nullptr ? pThickness[i] : 1.0f,
                      ppShared != nullptr ? ppShared[i] : nullptr) == nullptr) {
            return;
        }
    }
}

Bullet* S3DBulletItemInterface::AddBullet(const double* pPosition, const double* pVelocity,
                                          float rThickness, SharedObject* pShared) {
    if (!ReserveBullets(1)) {
        return nullptr;
    }
    Bullet* b = NewBullet();
    if (b == nullptr) {
        return nullptr;
    }
    for (int k = 0; k < 3; ++k) {
        b->origin[k] = pPosition[k];
        // track[0] starts at the origin while nTrackCount is 0, so there is one valid point from
        // the beginning.
        b->track[0][k] = pPosition[k];
        b->velocity[k] = pVelocity[k];
    }
    b->rThickness = rThickness;
    b->rLength = 0.0f;
    b->pShared = pShared;
    if (pShared != nullptr) {
        pShared->AddRef();
    }
    m_ppBullets[m_nBullets++] = b;
    for (uint32_t i = 0; i < m_nListeners; ++i) {
        if (m_ppListeners[i] != nullptr) {
            m_ppListeners[i]->OnBulletAdded(this, b);
        }
    }
    return b;
}

S3DComposerBudgetRef S3DBulletItemInterface::FindBulletBudget() {
    return nullptr;
}

Bullet* S3DBulletItemInterface::NewBullet() {
    const uint64_t nBytes = BulletRecordSize(m_nMaxTrackCount);
    // Looked up again for each new bullet until a budget is found, then kept.
    if (m_pBulletBudget == nullptr) {
        m_pBulletBudget = FindBulletBudget();
    }
    // Written as a subtraction so that no sum can overflow; the first test keeps limit - nBytes
    // from wrapping. With a limit of 1000, 700 live bytes and a record of 400, 700 > 600 refuses.
    if (nBytes > m_nLiveByteLimit || m_nLiveBytes > m_nLiveByteLimit - nBytes) {
        ++m_nBulletRefusals;
        if (m_pBulletBudget != nullptr) {
            m_pBulletBudget->NoteRefusal(S3DComposerBudget::kindBulletBytes, nBytes, "a bullet");
        } else {
            S3DComposerBudget::ReportRefusal(S3DComposerBudget::kindBulletBytes, nBytes,
                                             m_nBulletRefusals, "a bullet");
        }
        return nullptr;
    }
    if (m_pBulletBudget != nullptr &&
        !m_pBulletBudget->Take(S3DComposerBudget::kindBulletBytes, nBytes, "a bullet")) {
        ++m_nBulletRefusals;
        return nullptr;
    }
    // Zeroed memory is the starting state: no flags, age 0, no track points and no owned objects.
    auto* b = static_cast<Bullet*>(std::calloc(1, nBytes));
    if (b == nullptr) {
        if (m_pBulletBudget != nullptr) {
            m_pBulletBudget->Give(S3DComposerBudget::kindBulletBytes, nBytes);
        }
        return nullptr;
    }
    m_nLiveBytes += nBytes;
    if (m_nNextId == 0) {
        m_nNextId = 1;
    }
    b->nId = m_nNextId++;
    return b;
}

void S3DBulletItemInterface::DeleteBullet(Bullet* b) {
    if (b == nullptr) {
        return;
    }
    const uint32_t n = b->nOwned < 8 ? b->nOwned : 8;
    for (uint32_t i = 0; i < n; ++i) {
        delete b->owned[i];
    }
    if (b->pShared != nullptr) {
        b->pShared->Release();
    }
    std::free(b);
    // every record of the interface is of the current track count (a new
    // count clears them first)
    const uint64_t nBytes = std::min<uint64_t>(BulletRecordSize(m_nMaxTrackCount), m_nLiveBytes);
    m_nLiveBytes -= nBytes;
    if (m_pBulletBudget != nullptr) {
        m_pBulletBudget->Give(S3DComposerBudget::kindBulletBytes, nBytes);
    }
}

void S3DBulletItemInterface::ClearBullets() {
    for (uint32_t i = 0; i < m_nBullets; ++i) {
        DeleteBullet(m_ppBullets[i]);
    }
    m_nBullets = 0;
}

void S3DBulletItemInterface::SetMaxTrackCount(uint32_t nCount) {
    // 0, the present value and values over the limit are ignored. An accepted change deletes every
    // bullet in flight through ClearBullets.
    if (nCount == 0 || nCount == m_nMaxTrackCount || nCount > kMaxTrackCountLimit) {
        return;
    }
    // the records go before the count changes: their size follows it
    const bool bLocked = SSystem::g_mutexGlobal->Wait(-1) == 0;
    ClearBullets();
    m_nMaxTrackCount = nCount;
    if (bLocked) {
        SSystem::g_mutexGlobal->Release();
    }
}

// Adds without looking for duplicates: a listener added twice is called twice, so a caller that
// may repeat itself can ask HasListener first. If the array cannot grow, the listener is left out
// without a report.
void S3DBulletItemInterface::AddListener(BulletListener* pListener) {
    if (m_nListeners == m_nListenerCapacity) {
        const uint32_t nNew = m_nListenerCapacity + 8;
        auto** p = static_cast<BulletListener**>(
            std::realloc(m_ppListeners, nNew * sizeof(BulletListener*)));
        if (p == nullptr) {
            return;
        }
        m_ppListeners = p;
        m_nListenerCapacity = nNew;
    }
    m_ppListeners[m_nListeners++] = pListener;
}

// Removes the first match only and closes the gap, which keeps the call order of the rest. An
// unknown listener changes nothing.
void S3DBulletItemInterface::RemoveListener(BulletListener* pListener) {
    for (uint32_t i = 0; i < m_nListeners; ++i) {
        if (m_ppListeners[i] == pListener) {
            std::memmove(m_ppListeners + i, m_ppListeners + i + 1,
                         (m_nListeners - i - 1) * sizeof(BulletListener*));
            --m_nListeners;
            return;
        }
    }
}

bool S3DBulletItemInterface::HasListener(const BulletListener* pListener) const {
    for (uint32_t i = 0; i < m_nListeners; ++i) {
        if (m_ppListeners[i] == pListener) {
            return true;
        }
    }
    return false;
}

void S3DBulletItemInterface::PushTrackPoint(Bullet* b, const float* pPoint) {
    // The count grows by one up to the maximum; after that the oldest point falls off the end.
    // With a count of 2 and a maximum of 4 it becomes 3, and track[2], track[1] and track[0] move
    // to 3, 2 and 1.
    b->nTrackCount = b->nTrackCount + 1 < m_nMaxTrackCount ? b->nTrackCount + 1 : m_nMaxTrackCount;
    // Runs from the back to the front, so that no point is overwritten before it is copied.
    for (uint32_t k = b->nTrackCount; k >= 1; --k) {
        std::memcpy(b->track[k], b->track[k - 1], sizeof(double[3]));
    }
    // Tells Update that the bullet already has its position for this step, so that it is not moved
    // a second time. Update clears the flag when the step ends.
    b->nFlags |= bulletMoved;
    for (int k = 0; k < 3; ++k) {
        b->origin[k] = pPoint[k];
        b->track[0][k] = b->origin[k];
    }
}

void S3DBulletItemInterface::NotifyHit(const S3DCollisionContact& contact, const float* pPosition,
                                       const float* pNormal, Bullet* b, uint32_t nTrackIndex) {
    SC::ItemSerializer* pItem = nullptr;
    uint64_t nClasses = 0;
    if (contact.m_shape != nullptr) {
        nClasses = contact.m_shape->groups;
        // the scene tags the shapes an item adds with the item
        auto* pOwner = reinterpret_cast<S3DScene::Item*>(contact.m_shape->owner);
        // pItem stays null for a shape without an owner or with one that is not a composer item;
        // the listeners are called all the same.
        if (pOwner != nullptr) {
            pItem = vslDynamicCast<SC::ItemSerializer>(pOwner);
        }
    }
    for (uint32_t i = 0; i < m_nListeners; ++i) {
        if (m_ppListeners[i] != nullptr) {
            m_ppListeners[i]->OnBulletHit(this, pItem, uint32_t(nClasses), uint32_t(nClasses >> 32),
                                          pPosition, pNormal, b, nTrackIndex);
        }
    }
}

// The slot is only emptied here, because closing the gap at once would shift the bullets that
// Update has yet to visit.
void S3DBulletItemInterface::DeleteInStep(uint32_t i) {
    DeleteBullet(m_ppBullets[i]);
    m_ppBullets[i] = nullptr;
    m_bDeletedInStep = true;
}

// Steps 5.1 to 5.8 of one bullet; true when it was hit.
bool S3DBulletItemInterface::HitBullet(S3DCollider* pCollider, const double* M, const double* T,
                                       Bullet* b) {
    const uint64_t nMask = ClassMask(m_nColliderClasses);
    const float r = m_rColliderRadius;
    S3DCollisionContact hit;
    bool bHit = false;
    uint32_t nIndex = 0;
    // The latest stretch of the path, for a beam its whole length, is swept first, so that a fast
    // bullet cannot jump over a thin shape between two steps. A bullet that has no track yet skips
    // this.
    if (b->nTrackCount >= 1) {
        double S[3];
        double E[3];
        BulletToWorld(M, T, b->track[1], S);
        BulletToWorld(M, T, b->track[0], E);
        for (int nAttempt = 0; nAttempt < 4; ++nAttempt) {
            const double d[3] = {E[0] - S[0], E[1] - S[1], E[2] - S[2]};
            const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            S3DCollisionContact c;
            c.m_includeGroups = nMask;
            c.m_distance = float(len);
            if (!pCollider->FindSweptSphereContact(S, E, r, &c)) {
                break;
            }
            // A negative product means that the motion runs against the contact normal, which
            // counts as a hit. Otherwise the bullet is leaving the surface, and the sweep is tried
            // again from further on, up to four sweeps in all.
            const float dot = float(d[0]) * c.m_normal[0] + float(d[1]) * c.m_normal[1] +
                              float(d[2]) * c.m_normal[2];
            if (dot < 0.0f) {
                // a success that names no shape counts as no hit
                if (c.m_shape != nullptr) {
                    hit = c;
                    bHit = true;
                }
                break;
            }
            if (!(len > 0.0)) {
                break;
            }
            // The start moves by an eighth of the remaining length or half the radius, whichever
            // is less: a length of 4 and a radius of 0.5 give min(0.5, 0.25) = 0.25. The end
            // stays, so len shrinks with each try.
            const double step = std::min(len / 8.0, double(r) / 2.0);
            for (int k = 0; k < 3; ++k) {
                S[k] += d[k] / len * step;
            }
        }
    }
    const uint32_t t =
        b->nTrackCount < m_nColliderTrackCount ? b->nTrackCount : m_nColliderTrackCount;
    // Without a swept hit, spheres are tested at up to m_nColliderTrackCount points, newest first.
    // The first contact ends the search, even one without a shape, and nIndex keeps its point for
    // the listeners.
    if (!bHit) {
        for (uint32_t a = 0; a < t; ++a) {
            S3DCollisionContact c;
            c.m_includeGroups = nMask;
            double P[3];
            BulletToWorld(M, T, b->track[a], P);
            if (pCollider->FindSphereContact(P, r, &c)) {
                if (c.m_shape != nullptr) {
                    hit = c;
                    bHit = true;
                    nIndex = a;
                }
                break;
            }
        }
    }
    if (!bHit) {
        return false;
    }
    // A piercing bullet flies on but is not tested again until the hit interval has run, timed by
    // rPhaseTime. Other bullets stop, and Update then shortens their trail.
    if ((m_nFlags & flagPierce) != 0) {
        b->nFlags |= bulletHitInterval;
        b->rPhaseTime = 0.0f;
    } else {
        b->nFlags |= bulletStopped;
    }
    double L[9];
    // Contacts come in world space, while listeners and the track use the bullets' own space, so
    // they are turned back with the inverse of M. The normal takes no translation.
    BulletInvert(M, L);
    auto toLocal = [&](const S3DCollisionContact& c, float* pos, float* nrm) {
        const double q[3] = {c.m_point[0] - T[0], c.m_point[1] - T[1], c.m_point[2] - T[2]};
        for (int k = 0; k < 3; ++k) {
            pos[k] = float(L[k * 3] * q[0] + L[k * 3 + 1] * q[1] + L[k * 3 + 2] * q[2]);
            nrm[k] = float(L[k * 3] * c.m_normal[0] + L[k * 3 + 1] * c.m_normal[1] +
                           L[k * 3 + 2] * c.m_normal[2]);
        }
    };
    float pos[3];
    float nrm[3];
    toLocal(hit, pos, nrm);
    NotifyHit(hit, pos, nrm, b, nIndex);
    // A beam is cut at the hit by projecting the contact onto its direction: from the origin along
    // (0, 0, 1), a contact at (1, 0, 5) gives length 5 and track[0] = (0, 0, 5). The listeners
    // were told before the cut, and the multi-hit tests below use the shortened track.
    if ((m_nFlags & (flagDirection | flagLaser)) != 0) {
        double u[3];
        BulletDirection(b->velocity, u);
        const float len = float(u[0] * (pos[0] - b->origin[0]) + u[1] * (pos[1] - b->origin[1]) +
                                u[2] * (pos[2] - b->origin[2]));
        b->rLength = len;
        for (int k = 0; k < 3; ++k) {
            b->track[0][k] = b->origin[k] + u[k] * len;
        }
    }
    // Further shapes are found by repeating the sphere test with those already reported left out.
    // The list is kept across the track points, so a shape is reported once. Its 16 entries
    // include the first hit, which leaves at most 15 more for this bullet in a step.
    if ((m_nFlags & flagMultiHit) != 0 && hit.m_shape != nullptr) {
        const S3DCollision::Shape* excluded[16];
        uint32_t nExcluded = 0;
        excluded[nExcluded++] = hit.m_shape;
        for (uint32_t a = nIndex; a < t; ++a) {
            double P[3];
            BulletToWorld(M, T, b->track[a], P);
            while (nExcluded < 16) {
                S3DCollisionContact c;
                c.m_includeGroups = nMask;
                c.m_ignoreShapes = excluded;
                c.m_ignoreShapeCount = nExcluded;
                if (!pCollider->FindSphereContact(P, r, &c) || c.m_shape == nullptr) {
                    break;
                }
                toLocal(c, pos, nrm);
                NotifyHit(c, pos, nrm, b, a);
                excluded[nExcluded++] = c.m_shape;
            }
        }
    }
    return true;
}

void S3DBulletItemInterface::Update(S3DCollider* pCollider, const double* M, const double* T,
                                    float rDt) {
    if (M == nullptr) {
        M = kBulletIdentity;
    }
    if (T == nullptr) {
        T = kBulletZero;
    }
    for (uint32_t i = 0; i < m_nListeners; ++i) {
        if (m_ppListeners[i] != nullptr) {
            m_ppListeners[i]->OnStep(this, rDt, m_ppBullets, m_nBullets);
        }
    }
    m_bDeletedInStep = false;
    // m_nBullets and m_ppBullets are read anew on each pass, as a listener called from HitBullet
    // may add bullets; those are then stepped in this same loop.
    for (uint32_t i = 0; i < m_nBullets; ++i) {
        Bullet* b = m_ppBullets[i];
        if (b == nullptr) {
            continue;
        }
        if ((b->nFlags & bulletDelete) != 0) {
            DeleteInStep(i);
            continue;
        }
        bool bMove = true;
        // Set when the bullet already got its position, as from a PushTrackPoint call in OnStep.
        // It also keeps a stopped bullet's trail from shrinking in this step.
        if ((b->nFlags & bulletMoved) != 0) {
            bMove = false;
        } else if ((b->nFlags & bulletStopped) != 0) {
            // A stopped bullet loses its oldest point step by step, so the trail runs into its
            // head. From a count of 6 it goes to 5, 4 and 3 and is deleted on the fourth step. A
            // beam, with a count of 1, is deleted at once.
            if (b->nTrackCount <= 3) {
                DeleteInStep(i);
                continue;
            }
            --b->nTrackCount;
            bMove = false;
        }
        if (bMove) {
            // A laser is laid out anew in each step from its origin at full length, so a changed
            // origin or velocity turns it at once. Only the direction of the velocity counts here.
            if ((m_nFlags & flagLaser) != 0) {
                if (m_nMaxTrackCount >= 1) {
                    double u[3];
                    BulletDirection(b->velocity, u);
                    b->nTrackCount = 1;
                    b->rLength = float(m_rBeamMaxLength);
                    for (int k = 0; k < 3; ++k) {
                        b->track[1][k] = b->origin[k];
                        b->track[0][k] = b->origin[k] + u[k] * m_rBeamMaxLength;
                    }
                }
            } else if ((m_nFlags & flagDirection) != 0) {
                if (m_nMaxTrackCount >= 1) {
                    const double* v = b->velocity;
                    const float s = float(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
                    // Guards the division: a beam without speed keeps the track it had. Otherwise
                    // it starts at the origin and points along the present velocity, so turning
                    // the velocity swings the whole beam.
                    if (s > 0.0f) {
                        b->nTrackCount = 1;
                        b->rLength += s;
                        for (int k = 0; k < 3; ++k) {
                            b->track[1][k] = b->origin[k];
                            b->track[0][k] = b->origin[k] + (v[k] / s) * b->rLength;
                        }
                    }
                }
            } else {
                // The velocity is in units per second, as rDt is in seconds: 10 along z and a step
                // of 0.016 move the bullet by 0.16.
                const float p[3] = {float(b->origin[0] + b->velocity[0] * rDt),
                                    float(b->origin[1] + b->velocity[1] * rDt),
                                    float(b->origin[2] + b->velocity[2] * rDt)};
                PushTrackPoint(b, p);
            }
        }
        // Fading, stopped and recently hit bullets are not tested, nor is any bullet when no
        // collider was given; they still age.
        if ((m_nFlags & flagCollider) != 0 && pCollider != nullptr &&
            (b->nFlags & (bulletNoCollision | bulletFading | bulletHitInterval | bulletStopped)) ==
                0) {
            HitBullet(pCollider, M, T, b);
            // listeners may have added bullets or grown the list
            b = m_ppBullets[i];
        }
        // Time is added after the hit test, so an rPhaseTime set to 0 by a hit already counts this
        // step. At 0.016 a step, an interval of 0.1 ends on the seventh step (0.112), and the step
        // after it tests again.
        b->rAge += rDt;
        b->rPhaseTime += rDt;
        b->nFlags &= ~uint32_t(bulletMoved);
        if ((b->nFlags & bulletHitInterval) != 0 && b->rPhaseTime >= m_rHitInterval) {
            b->nFlags &= ~uint32_t(bulletHitInterval);
        }
        // rPhaseTime serves both the hit interval and the fade, so starting the fade ends the
        // interval and sets the time back to 0. Fading alone does not stop the bullet's movement.
        if ((b->nFlags & bulletFading) == 0 && b->rAge >= m_rBulletLife) {
            b->nFlags |= bulletFading;
            b->nFlags &= ~uint32_t(bulletHitInterval);
            b->rPhaseTime = 0.0f;
        }
        // With a fade-out time of 0 the bullet is deleted in the very step in which its life ends.
        if ((b->nFlags & bulletFading) != 0 && b->rPhaseTime >= m_rFadeout) {
            DeleteInStep(i);
        }
    }
    if (m_bDeletedInStep) {
        uint32_t n = 0;
        for (uint32_t i = 0; i < m_nBullets; ++i) {
            if (m_ppBullets[i] != nullptr) {
                m_ppBullets[n++] = m_ppBullets[i];
            }
        }
        m_nBullets = n;
        m_bDeletedInStep = false;
    }
}

void S3DBulletItemInterface::RenderCollision(S3DScene* pContext,
                                             S3DRenderBufferInterface* pBuffer) {
    auto* pCollision = dynamic_cast<S3DCollision*>(pBuffer);
    if ((m_nFlags & flagCollision) == 0 || m_nColliderTrackCount == 0 || pCollision == nullptr) {
        return;
    }
    // The lower 21 bits are kept, and the bullet classes go from bit 21 up, where ClassMask places
    // the wanted ones. Class 0x0100 becomes 0x20000000.
    pCollision->m_groups =
        (pCollision->m_groups & 0x1FFFFF) | (uint64_t(m_nCollisionClasses) << 21);
    for (uint32_t i = 0; i < m_nListeners; ++i) {
        if (m_ppListeners[i] != nullptr) {
            m_ppListeners[i]->OnRenderCollision(pContext, pBuffer, this, m_ppBullets, m_nBullets);
        }
    }
    S3DFloatVector4* pVertices = nullptr;
    uint32_t nVertexCapacity = 0;
    // The margin is changed from bullet to bullet, so the buffer's own value is put back at the
    // end.
    const float rSavedMargin = pCollision->m_margin;
    for (uint32_t i = 0; i < m_nBullets; ++i) {
        Bullet* b = m_ppBullets[i];
        if (b == nullptr) {
            continue;
        }
        if ((b->nFlags & bulletSkipCollisionOnce) != 0) {
            b->nFlags &= ~uint32_t(bulletSkipCollisionOnce);
            continue;
        }
        const uint32_t m =
            m_nColliderTrackCount < b->nTrackCount ? m_nColliderTrackCount : b->nTrackCount;
        // With fewer than two points the bullet is a sphere that has its own radius, so the margin
        // is 0. Otherwise the track points go in without a size and the margin carries the radius.
        // A collider track count of 3 and an nTrackCount of 5 give track[0] to track[2].
        if (m < 2) {
            pCollision->m_margin = 0.0f;
            const float c[3] = {float(b->origin[0]), float(b->origin[1]), float(b->origin[2])};
            pCollision->AddSphere(c, m_rColliderRadius);
            continue;
        }
        if (m > nVertexCapacity) {
            auto* p = static_cast<S3DFloatVector4*>(
                std::realloc(pVertices, size_t(m) * sizeof(S3DFloatVector4)));
            if (p == nullptr) {
                continue;
            }
            pVertices = p;
            nVertexCapacity = m;
        }
        for (uint32_t k = 0; k < m; ++k) {
            pVertices[k] = S3DFloatVector4{float(b->track[k][0]), float(b->track[k][1]),
                                           float(b->track[k][2]), 1.0f};
        }
        pCollision->m_margin = m_rColliderRadius;
        pCollision->AddIndexedPrimitiveList(nullptr, 0, 3, 0, m, pVertices, nullptr, nullptr,
                                            nullptr, nullptr);
    }
    pCollision->m_margin = rSavedMargin;
    std::free(pVertices);
}

void S3DBulletItemInterface::Draw(S3DScene* pContext) {
    for (uint32_t i = 0; i < m_nListeners; ++i) {
        if (m_ppListeners[i] != nullptr) {
            m_ppListeners[i]->OnDraw(pContext, this, m_ppBullets, m_nBullets);
        }
    }
}

// ------------------------------------------------------------------ item

const SC::ItemSerializer::PropertyTable S3DBulletItemSerializer::kBulletTable = {
    &SC::ItemCommonSerializer::kItemTable, 14, kBulletRows};

S3DBulletItemSerializer::S3DBulletItemSerializer() : ItemBasicSerializer(u"bullet", &kBulletTable) {
    // Without the update flag the scene would not call Update and the bullets would stand still.
    // The draw layer matches the pass in which OnLayerPass draws them.
    m_flags |= s3dItemUpdate;
    m_drawLayer = s3dLayerPrerender;
}

S3DBulletItemSerializer::~S3DBulletItemSerializer() = default;

S3DComposerBudgetRef S3DBulletItemSerializer::FindBulletBudget() {
    SC::Composition* pComposition = GetComposition();
    // Null while the item is in no composition; NewBullet then asks again for the next bullet.
    SC::CompositionInfo* pInfo =
        pComposition != nullptr ? pComposition->GetCompositionInfo() : nullptr;
    return pInfo != nullptr ? pInfo->GetBudgetRef() : nullptr;
}

double S3DBulletItemSerializer::GetReal(int32_t nIndex) {
    switch (nIndex) {
        case propColliderRadius:
            return m_rColliderRadius;
        case propBulletLife:
            return m_rBulletLife;
        case propBeamMaxLength:
            return m_rBeamMaxLength;
        case propBulletFadeout:
            return m_rFadeout;
        case propHitInterval:
            return m_rHitInterval;
        case propTransparency:
            return ItemBasicSerializer::GetReal(nIndex);
        default:
            return 0.0;
    }
}

void S3DBulletItemSerializer::SetReal(int32_t nIndex, double rValue) {
    switch (nIndex) {
        case propColliderRadius:
            m_rColliderRadius = float(rValue);
            return;
        case propBulletLife:
            m_rBulletLife = rValue;
            return;
        case propBeamMaxLength:
            m_rBeamMaxLength = rValue;
            return;
        case propBulletFadeout:
            m_rFadeout = rValue;
            return;
        case propHitInterval:
            m_rHitInterval = rValue;
            return;
        case propTransparency:
            ItemBasicSerializer::SetReal(nIndex, rValue);
            return;
        default:
            return;
    }
}

int32_t S3DBulletItemSerializer::GetInteger(int32_t nIndex) {
    switch (nIndex) {
        case propColliderClasses:
            return int32_t(m_nColliderClasses);
        case propCollisionClasses:
            return int32_t(m_nCollisionClasses);
        case propColliderTrackCount:
            return int32_t(m_nColliderTrackCount);
        case propMaxTrackCount:
            return int32_t(m_nMaxTrackCount);
        default:
            return 0;
    }
}

void S3DBulletItemSerializer::SetInteger(int32_t nIndex, int32_t nValue) {
    switch (nIndex) {
        case propColliderClasses:
            m_nColliderClasses = uint32_t(nValue);
            return;
        case propCollisionClasses:
            m_nCollisionClasses = uint32_t(nValue);
            return;
        case propColliderTrackCount:
            m_nColliderTrackCount = uint32_t(nValue);
            return;
        case propMaxTrackCount:
            // Goes through the setter because a new count has to delete the bullets first. A
            // negative value arrives there as at least 2147483648 after the cast.
            SetMaxTrackCount(uint32_t(nValue));
            return;
        default:
            return;
    }
}

namespace {
// Maps a row to its flag bit for both GetBoolean and SetBoolean. 0 means that the row is not a
// bullet flag and is left to the base.
uint32_t BulletFlagOfRow(int32_t nIndex) {
    switch (nIndex) {
        case S3DBulletItemSerializer::propEnableCollider:
            return S3DBulletItemInterface::flagCollider;
        case S3DBulletItemSerializer::propEnableCollision:
            return S3DBulletItemInterface::flagCollision;
        case S3DBulletItemSerializer::propEnablePierce:
            return S3DBulletItemInterface::flagPierce;
        case S3DBulletItemSerializer::propEnableDirection:
            return S3DBulletItemInterface::flagDirection;
        case S3DBulletItemSerializer::propEnableLaser:
            return S3DBulletItemInterface::flagLaser;
        default:
            return 0;
    }
}
}  // namespace

bool S3DBulletItemSerializer::GetBoolean(int32_t nIndex) {
    const uint32_t nBit = BulletFlagOfRow(nIndex);
    if (nBit != 0) {
        return (m_nFlags & nBit) != 0;
    }
    return ItemBasicSerializer::GetBoolean(nIndex);
}

void S3DBulletItemSerializer::SetBoolean(int32_t nIndex, bool bValue) {
    const uint32_t nBit = BulletFlagOfRow(nIndex);
    if (nBit == 0) {
        ItemBasicSerializer::SetBoolean(nIndex, bValue);
        return;
    }
    m_nFlags = bValue ? (m_nFlags | nBit) : (m_nFlags & ~nBit);
    // m_nFlags belongs to the bullets and m_flags to the scene item. This switch is kept in both,
    // so that RenderCollision and the item agree on whether the bullets take part.
    if (nIndex == propEnableCollision) {
        m_flags = bValue ? (m_flags | s3dItemCollision) : (m_flags & ~uint32_t(s3dItemCollision));
    }
}

// Hides rows by number, so the ranges have to follow if the rows are ever renumbered.
bool S3DBulletItemSerializer::IsPropertyAvailable(int32_t nIndex) {
    return !((nIndex >= 2 && nIndex <= 5) || (nIndex >= 7 && nIndex <= 11) ||
             (nIndex >= 15 && nIndex <= 17));
}

const char16_t* S3DBulletItemSerializer::GetPageName(int32_t nPage) {
    switch (nPage) {
        case 0:
            return u"基本設定";
        case 1:
            return u"弾設定";
        default:
            return nullptr;
    }
}

void S3DBulletItemSerializer::Update(S3DScene::UpdateContext* pContext, uint32_t nElapsedMs) {
    // The context doubles as the collider when its class allows; otherwise the cast gives null and
    // the bullets move without hit tests. Identity and zero mean that the bullets live in world
    // space. 16 ms becomes 0.016 s.
    S3DBulletItemInterface::Update(dynamic_cast<S3DCollider*>(pContext), kBulletIdentity,
                                   kBulletZero, float(nElapsedMs) / 1000.0f);
    ItemBasicSerializer::Update(pContext, nElapsedMs);
}

void S3DBulletItemSerializer::OnLayerPass(S3DScene* pScene, int32_t nLayer) {
    if (nLayer == s3dLayerPrerender) {
        S3DBulletItemInterface::Draw(pScene);
    }
    DispatchLayerPass(pScene, nLayer);
}

void S3DBulletItemSerializer::OnCollision(S3DScene* pScene, S3DRenderBufferInterface* pCollision) {
    S3DBulletItemInterface::RenderCollision(pScene, pCollision);
    DispatchCollision(pScene, pCollision);
}

int32_t S3DBulletItemSerializer::InsertController(int32_t nIndex, SC::Controller* pController) {
    const int32_t nResult = ItemBasicSerializer::InsertController(nIndex, pController);
    if (nResult >= 0) {
        auto* p = vslDynamicCast<BulletListener>(pController);
        // The base call may already have led to NotifyControllerAttached. Without this check the
        // listener could then be in the list twice and draw its bullets twice.
        if (p != nullptr && !HasListener(p)) {
            AddListener(p);
        }
    }
    return nResult;
}

SC::Controller* S3DBulletItemSerializer::DetachController(int32_t nIndex) {
    SC::Controller* pController = ItemBasicSerializer::DetachController(nIndex);
    if (auto* p = vslDynamicCast<BulletListener>(pController)) {
        RemoveListener(p);
    }
    return pController;
}

void S3DBulletItemSerializer::NotifyControllerAttached(SC::Controller* pController) {
    if (auto* p = vslDynamicCast<BulletListener>(pController)) {
        AddListener(p);
    }
    ItemBasicSerializer::NotifyControllerAttached(pController);
}

void S3DBulletItemSerializer::NotifyControllerDetached(SC::Controller* pController) {
    if (auto* p = vslDynamicCast<BulletListener>(pController)) {
        // Taken off the list before the base is told, so that no bullet event reaches the
        // controller afterwards.
        RemoveListener(p);
    }
    ItemBasicSerializer::NotifyControllerDetached(pController);
}

}  // namespace MirelGL
