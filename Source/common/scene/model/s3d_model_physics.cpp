// The spring-bone step: the simulated handle of each physics bone lags
// behind the motion of the model and of its parents, is pulled back toward
// its rest handle, kept within its stretch and angle limits, turned toward
// contacts with the model's colliders, and turned into the bone's local
// matrix.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/graphics/s3d/mgl_matrix3d.h"
#include "common/scene/collision/s3d_collider.h"
#include "common/scene/collision/s3d_collision.h"
#include "common/scene/model/s3d_model_bone_space.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_model_motion.h"

namespace MirelGL {

namespace {

// Simulates a subtree of bones: StepPhysics steps one bone through StepOwnPhysics, passes the
// frame that results to its children and continues until the subtree is done. Within a bone, the
// movement of the parent, the springs and the damping change a world-space velocity, and that
// velocity moves a handle kept in the parent's frame. Limits and contacts then correct the handle,
// and ApplyPhysicsHandle turns it into m_matrix. Handle, velocity, last parent frame and contact
// count stay in the bone from step to step, so a parent has to step before its children and each
// result depends on the steps before it.
constexpr double kPhysicsPi = 3.14159265358979323846;

bool PhysicsFinite(const S3DVector& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// A zero vector comes back unchanged instead of being divided by zero, so the result can have
// length 0 as well as 1.
S3DVector PhysicsUnit(const S3DVector& v) {
    const double l = v.Length();
    return l > 0.0 ? v * (1.0 / l) : v;
}

S3DMatrix PhysicsInverse(const S3DMatrix& m) {
    S3DMatrix out;
    m.GetInverse(out);
    return out;
}

// Whether the ancestor lies on the bone's parent chain.
bool PhysicsIsAncestor(const S3DModelBoneSpace* pAncestor, const S3DModelBoneSpace* pBone) {
    // The walk starts at the parent, so a bone does not count as its own ancestor.
    for (const S3DModelBoneSpace* p = pBone->GetParentBone(); p != nullptr;
         p = p->GetParentBone()) {
        if (p == pAncestor) {
            return true;
        }
    }
    return false;
}

// The rest handle the effective bones carry along (step 4 of the step).
S3DVector PhysicsTargetHandle(S3DModelBoneSpace* pBone, const S3DMatrix& mp, const S3DMatrix& mi) {
    const S3DVector h0 = pBone->m_handle;
    if ((pBone->m_boneFlags & S3DModelBoneSpace::boneFlagPhysics) == 0 ||
        pBone->m_effectiveBones.GetLength() == 0 || pBone->m_modelBuffer == nullptr) {
        return h0;
    }
    // Each effective bone adds the rest handle as moved by its own transform, times its weight.
    // Entries whose bone name is not found are skipped and leave their share to the unmoved
    // handle.
    S3DVector acc;
    double sum = 0.0;
    for (uint32_t i = 0; i < pBone->m_effectiveBones.GetLength(); ++i) {
        const S3DEffectiveBone* pEntry = pBone->GetEffectiveBone(i);
        if (pEntry == nullptr) {
            continue;
        }
        S3DModelBoneSpace* pEffective =
            pBone->m_modelBuffer->m_bones.Lookup(pEntry->m_boneName.GetText());
        if (pEffective == nullptr) {
            continue;
        }
        const double w = pEntry->m_weight;
        const double aw = std::fabs(w);
        S3DMatrix g;
        if (PhysicsIsAncestor(pEffective, pBone)) {
            // q leads from the frame of this bone's parent to the frame of the ancestor's parent,
            // where the ancestor's local rotation is expressed. Without a parent above the
            // ancestor, mp alone does that.
            S3DMatrix q = mp;
            if (const S3DModelBoneSpace* pParent = pEffective->GetParentBone()) {
                S3DMatrix pe;
                S3DVector pt;
                pParent->GetModelTransform(pe, pt);
                q = PhysicsInverse(pe) * mp;
            }
            S3DQuaternion r;
            r.SetFromMatrix(pEffective->m_matrix);
            // Negating x, y and z gives the inverse rotation, so a negative weight turns the other
            // way.
            if (w < 0.0) {
                r.x = -r.x;
                r.y = -r.y;
                r.z = -r.z;
            }
            // Mixes the identity quaternion (1, 0, 0, 0) with r by the size of the weight. The mix
            // is shorter than unit length in general, hence the division by l before it becomes a
            // matrix.
            S3DQuaternion rw((1.0 - aw) + aw * r.w, aw * r.x, aw * r.y, aw * r.z);
            const double l = std::sqrt(rw.w * rw.w + rw.x * rw.x + rw.y * rw.y + rw.z * rw.z);
            if (l > 0.0) {
                rw = S3DQuaternion(rw.w / l, rw.x / l, rw.y / l, rw.z / l);
            }
            S3DMatrix rm;
            rw.GetMatrix(rm);
            // Goes into the ancestor's parent frame, rotates there and comes back, because h0 is
            // given in the frame of this bone's parent.
            g = PhysicsInverse(q) * rm * q;
        } else {
            S3DMatrix me;
            S3DVector te;
            pEffective->GetModelTransform(me, te);
            g = me * mi;
            if (w < 0.0) {
                g = PhysicsInverse(g);
            }
        }
        acc += (g * h0) * w;
        sum += aw;
    }
    // The part of the weight not used keeps the plain rest handle: weights 0.3 and 0.5 leave 0.2
    // of h0. Sums above 1 leave none of it and are not scaled down.
    return acc + h0 * std::max(0.0, 1.0 - sum);
}

}  // namespace

// Replaces the matrix, not multiplies it: f turns into a frame where the stretch lies on the z
// axis, s scales z and the transpose, which is the inverse of a rotation, turns back. A direction
// too short to define an axis leaves the matrix as it was.
S3DMatrix& S3DMatrix::SetStretchAlong(double rFactor, const S3DVector& direction) {
    if (!(direction.Length() > 1e-8)) {
        return *this;
    }
    S3DMatrix f;
    mglRotateMatrix3DByAngleOn(f.Data(), direction.Data());
    S3DMatrix s;
    s.m[2][2] = rFactor;
    S3DMatrix ft;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            ft.m[r][c] = f.m[c][r];
        }
    }
    *this = ft * s * f;
    return *this;
}

// Rebuilds m_matrix from the turn between rest and simulated handle and from the ratio of their
// lengths; 2.1 over a rest length of 2 gives a stretch of 1.05. Below full weight the old m_matrix
// is an input too, so a second call without a fresh pose blends into the result of the first.
void S3DModelBoneSpace::ApplyPhysicsHandle() {
    S3DMatrix r;
    r.SetRotationBetween(m_handle, m_simHandle);
    S3DMatrix s;
    const double rest = m_handle.Length();
    if (rest > 0.0) {
        s.SetStretchAlong(m_simHandle.Length() / rest, m_simHandle);
    }
    const double g = m_physWeight;
    if (g < 0.99999) {
        S3DDecomposedTransform d;
        d.Decompose(m_matrix);
        S3DQuaternion qr;
        qr.SetFromMatrix(r);
        // Weighted sum of the simulated and the posed rotation; at m_physWeight 0.25 a quarter
        // comes from the handle. It has to be normalized before it can serve as a rotation, and a
        // sum of almost zero length is left undivided.
        S3DQuaternion q(
            g * qr.w + (1.0 - g) * d.m_rotation.w, g * qr.x + (1.0 - g) * d.m_rotation.x,
            g * qr.y + (1.0 - g) * d.m_rotation.y, g * qr.z + (1.0 - g) * d.m_rotation.z);
        const double l = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
        if (l >= 1e-10) {
            q = S3DQuaternion(q.w / l, q.x / l, q.y / l, q.z / l);
        }
        q.GetMatrix(r);
        for (int i = 0; i < 3; ++i) {
            for (int c = 0; c < 3; ++c) {
                s.m[i][c] = g * s.m[i][c] + (i == c ? (1.0 - g) * d.m_scale[i] : 0.0);
            }
        }
    }
    m_matrix = r * s;
}

// Rebuilds the matrices of the subtree from the handles as they stand, without advancing velocity,
// contacts or the saved parent frames.
void S3DModelBoneSpace::ReapplyPhysics() {
    if ((m_boneFlags & boneFlagPhysics) != 0) {
        ApplyPhysicsHandle();
    }
    for (uint32_t i = 0; i < m_spaces.GetLength(); ++i) {
        S3DModelBoneSpace* pChild = m_spaces.GetAt(i) != nullptr
                                        ? FromObject(static_cast<MGLObject*>(m_spaces.GetAt(i)))
                                        : nullptr;
        if (pChild != nullptr) {
            pChild->ReapplyPhysics();
        }
    }
}

void S3DModelBoneSpace::StepPhysics(const S3DModelMotion& motion,
                                    const S3DBonePhysicsMaterial& material, const S3DMatrix& mp,
                                    const S3DVector& op, S3DCollider* pCollider, double dt) {
    // The step divides by dt, so a zero, tiny or negative time simulates nothing and just puts the
    // last handles back into the matrices.
    if (dt <= 1e-7) {
        ReapplyPhysics();
        return;
    }
    // 8. the bones below, depth first, each in the frame its parent's step
    // moved (an explicit stack: bone chains from files can be longer than
    // the call stack allows)
    struct Pending {
        S3DModelBoneSpace* pBone;
        S3DMatrix parentMatrix;
        S3DVector parentOrigin;
    };
    std::vector<Pending> pending;
    auto stepAndQueue = [&](S3DModelBoneSpace& bone, const S3DBonePhysicsMaterial& m,
                            const S3DMatrix& parentMatrix, const S3DVector& parentOrigin) {
        S3DMatrix mn;
        S3DVector on;
        bone.StepOwnPhysics(motion, m, parentMatrix, parentOrigin, pCollider, dt, mn, on);
        // the children go on the stack last first, so that they step in order
        for (uint32_t i = bone.m_spaces.GetLength(); i-- > 0;) {
            S3DModelBoneSpace* pChild =
                bone.m_spaces.GetAt(i) != nullptr
                    ? FromObject(static_cast<MGLObject*>(bone.m_spaces.GetAt(i)))
                    : nullptr;
            if (pChild != nullptr) {
                pending.push_back({pChild, mn, on});
            }
        }
    };
    stepAndQueue(*this, material, mp, op);
    while (!pending.empty()) {
        // Taken by value, since stepAndQueue pushes onto the same vector and could move the
        // element a reference points to.
        const Pending next = pending.back();
        pending.pop_back();
        // Bones below the first use their own material; the one passed to StepPhysics applies to
        // the starting bone alone.
        stepAndQueue(*next.pBone, next.pBone->m_physMaterial, next.parentMatrix, next.parentOrigin);
    }
}

void S3DModelBoneSpace::StepOwnPhysics(const S3DModelMotion& motion,
                                       const S3DBonePhysicsMaterial& material, const S3DMatrix& mp,
                                       const S3DVector& op, S3DCollider* pCollider, double dt,
                                       S3DMatrix& mn, S3DVector& on) {
    // The step length in sixtieths of a second: 1 at dt = 1/60, 2 at 1/30. Factors given per
    // sixtieth are multiplied by k or raised to it.
    const double k = 60.0 * dt;
    // a negative base under pow gives NaN, which would stay for good
    const double attenuation = std::clamp(material.m_attenuation, 0.0, 1.0);
    const double friction = std::max(0.0, material.m_frictionalResistance);
    // 2. the bone frame before the step
    const S3DMatrix mb = mp * m_matrix;
    const S3DVector ob = op + mp * m_position + mb * m_positionOffset;
    // 3. the parent's world frames now and at the last step
    const S3DMatrix wp = motion.matrix * mp;
    const S3DVector wpo = motion.matrix * op + motion.position;
    // Has to be read before the saved parent frame is overwritten below. That happens for held
    // bones and bones without physics as well, so a bone released later does not see an old frame
    // as one big jump.
    const S3DMatrix wq = motion.prevMatrix * m_prevParentMatrix;
    const S3DVector wqo = motion.prevMatrix * m_prevParentOrigin + motion.prevPosition;
    const bool bFrames =
        wp.IsInvertible() && mp.IsInvertible() && PhysicsFinite(wpo) && PhysicsFinite(op);
    const S3DMatrix wi = bFrames ? PhysicsInverse(wp) : S3DMatrix();
    m_prevParentMatrix = mp;
    m_prevParentOrigin = op;
    const S3DMatrix mi = bFrames ? PhysicsInverse(mp) : S3DMatrix();
    const bool bPhysics = (m_boneFlags & boneFlagPhysics) != 0;
    const bool bSimulate = bPhysics && (m_boneFlags & boneFlagHoldHandle) == 0 && bFrames;
    if (bSimulate) {
        // 4. the target rest handle
        const S3DVector n0 = PhysicsTargetHandle(this, mp, mi);
        // 5. springs and inertia
        const S3DVector h = m_simHandle;
        // Velocity of the handle's end as carried by the parent, with the sign reversed so that
        // the bone lags. A move of 0.1 along x in 1/60 s gives -6. Only the change since the last
        // step enters m_velocity, so steady motion adds nothing after its first step.
        const S3DVector u = ((wq * h + wqo) - (wp * h + wpo)) * (1.0 / dt);
        m_velocity += (motion.acceleration * dt + (u - m_parentVelocity)) * material.m_effect;
        m_parentVelocity = u;
        const double l0 = n0.Length();
        const double l = h.Length();
        // A collapsed handle has no direction of its own and borrows that of the target.
        const S3DVector dir = l > 0.0 ? h * (1.0 / l) : (l0 > 0.0 ? n0 * (1.0 / l0) : n0);
        S3DVector vl = wi * m_velocity;
        double d = 0.0;
        // A short handle is pushed out by m_shrinkable, a long one pulled in by m_elasticity. With
        // l0 = 10, l = 9.8, m_shrinkable 0.9 and k = 1, d is 0.18. Beyond a limit the handle is
        // first set onto it and the spring measured from there, so d stays bounded.
        if (l0 > l) {
            const double lmin = material.m_minStretch * l0;
            if (l > lmin) {
                d = (l0 - l) * material.m_shrinkable * k;
            } else {
                m_simHandle = dir * lmin;
                d = (l0 - lmin) * material.m_shrinkable * k;
            }
        } else {
            const double lmax = material.m_maxStretch * l0;
            if (l < lmax) {
                d = (l0 - l) * material.m_elasticity * k;
            } else {
                m_simHandle = dir * lmax;
                d = (l0 - lmax) * material.m_elasticity * k;
            }
        }
        const S3DVector f = dir * d;
        vl += f;
        if (S3DModelBoneSpace* pParent = GetParentBone()) {
            S3DVector r = (mp * f) * (0.5 * material.m_effect);
            if (pParent->m_contactCount != 0) {
                r = r * std::pow(friction, k);
            }
            // The parent has already stepped in this walk, so the reaction shows in its next step.
            // While its contact count runs, friction to the power k scales the reaction.
            pParent->m_velocity = pParent->m_velocity - r;
        }
        const double c = std::min(0.99, std::max(0.0, material.m_hardness));
        // The power of dt makes damping independent of the step rate: over one second the factors
        // multiply to 1 - attenuation, 0.005 at the default. With attenuation 0, hardness 0.1 and
        // k = 1, g is 0.1 and the step closes a tenth of the offset from n0.
        const double g = std::pow(1.0 - attenuation, dt) * c * k;
        vl = vl - (m_simHandle - n0) * (g / dt);
        m_velocity = wp * vl;
        // 6. integration
        m_velocity = motion.mediumVelocity +
                     (m_velocity - motion.mediumVelocity) * std::pow(1.0 - attenuation, dt);
        m_simHandle += wi * (m_velocity * dt);
        const double ln = m_simHandle.Length();
        // The integration can carry the handle past its limits again, so the length is checked a
        // second time.
        const double lmin = material.m_minStretch * l0;
        const double lmax = material.m_maxStretch * l0;
        if (lmin > ln) {
            m_simHandle = (ln > 0.0 ? m_simHandle * (1.0 / ln) : m_simHandle) * lmin;
        }
        if (ln > lmax) {
            m_simHandle = m_simHandle * (lmax / ln);
        }
        // Counted down before the contact test, so a contact that sets it to 4 keeps it nonzero
        // for that step and the next three.
        if (m_contactCount > 0) {
            --m_contactCount;
        }
        if (pCollider != nullptr) {
            const S3DVector tip = ob + mp * m_simHandle;
            S3DCollisionContact contact;
            if ((material.m_exFlags1 & 0x10000) != 0) {
                // Flag bit 16 enables the mask, whose low 16 bits land on group bits 21 to 36. The
                // widening must precede the shift, or the upper bits would be lost in 32.
                contact.m_excludeGroups = uint64_t(material.m_exFlags1 & 0xFFFF) << 21;
            }
            if (pCollider->FindSphereContact(
                    tip.Data(), static_cast<float>(material.m_collisionRadius), &contact)) {
                const S3DVector point(contact.m_point[0], contact.m_point[1], contact.m_point[2]);
                // Turns the handle toward the contact point but keeps its length, so the stretch
                // limits still hold.
                const S3DVector dn = PhysicsUnit(mi * (point - ob));
                const S3DVector hn = dn * m_simHandle.Length();
                const S3DVector delta = hn - m_simHandle;
                m_simHandle = hn;
                const S3DVector nn = PhysicsUnit(
                    S3DVector(contact.m_normal[0], contact.m_normal[1], contact.m_normal[2]));
                const double sv = nn.Dot(m_velocity);
                const double fr = std::pow(friction, k);
                m_velocity = m_velocity + (m_velocity + nn * std::max(0.0, -sv)) * fr;
                m_velocity += mp * (delta * (material.m_effect * fr / dt));
                m_contactNormal = nn;
                m_contactCount = 4;
            }
        }
        const double la = m_simHandle.Length();
        if (material.m_limitedAngle > 0.0 && la > 0.0) {
            const S3DVector nn = PhysicsUnit(n0);
            const S3DVector hn = m_simHandle * (1.0 / la);
            // The limit is the supplement of the allowed angle from the target: 120 allows 60
            // degrees, 150 allows 30. Zero switches it off. Running after the contact, it has the
            // last word on direction.
            const double a = (180.0 - material.m_limitedAngle) * kPhysicsPi / 180.0;
            const double dot = hn.Dot(nn);
            if (std::cos(a) > dot) {
                S3DVector p = hn - nn * dot;
                mglNormalizeVector3D(p.Data());
                // Rebuilds the handle on the edge of the cone, in the plane it already shares with
                // the target. At 60 degrees that is 0.866 sideways and 0.5 along it, times the old
                // length.
                m_simHandle = (p * std::sin(a) + nn * std::cos(a)) * la;
            }
        }
        // These values feed the next step, so a NaN or infinity left here would persist.
        if (!PhysicsFinite(m_simHandle) || !PhysicsFinite(m_velocity) ||
            !PhysicsFinite(m_parentVelocity)) {
            // a bone that broke restarts alone
            m_simHandle = m_handle;
            m_velocity = S3DVector();
            m_parentVelocity = S3DVector();
            m_contactCount = 0;
        }
    }
    // 7. the local matrix from the handle
    if (bPhysics) {
        // Also runs for held bones and unusable frames, which keep their last handle.
        ApplyPhysicsHandle();
    }
    // the frame the children step in
    mn = mp * m_matrix;
    on = op + mp * m_position + mn * m_positionOffset;
}

}  // namespace MirelGL
