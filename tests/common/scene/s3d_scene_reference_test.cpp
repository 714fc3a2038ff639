// World, frame and relative transforms of random scene trees, against the
// same chains computed with glm.
#include <gtest/gtest.h>

#include <glm/glm.hpp>
#include <memory>
#include <random>
#include <vector>

#include "common/scene/s3d_scene_item.h"
#include "common/scene/s3d_scene_space.h"
#include "s3d_scene_test_support.h"

using namespace MirelGL;
using namespace scene_test;

namespace {

// glm indexes by column first and S3DMatrix by row first, so the indices are swapped. Copying them
// straight would transpose each matrix, which for a rotation means its inverse direction.
glm::dmat3 ToGlm(const S3DMatrix& m) {
    glm::dmat3 g;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            g[c][r] = m.m[r][c];
        }
    }
    return g;
}

glm::dvec3 ToGlm(const S3DVector& v) {
    return {v.x, v.y, v.z};
}

// Maps x to m * x + p. The defaults are the identity, which the functions below return untouched
// when there is no frame.
struct GlmFrame {
    glm::dmat3 m{1.0};
    glm::dvec3 p{0.0};
};

// The reference chains, read from the fields alone.
GlmFrame ReferenceWorld(S3DScene::Space* pSpace);

// The frame is the parent's world transform followed by the frame matrix and position. Without a
// parent, or with bit 0x10 set, it is the identity. It calls ReferenceWorld and is called by it;
// the recursion ends at a space without a frame parent.
GlmFrame ReferenceFrameOf(S3DScene::Space* pParent, uint32_t nFlags, const S3DMatrix& frameMatrix,
                          const S3DVector& framePosition) {
    GlmFrame f;
    if (pParent == nullptr || (nFlags & 0x10) != 0) {
        return f;
    }
    const GlmFrame parent = ReferenceWorld(pParent);
    f.m = parent.m * ToGlm(frameMatrix);
    // The frame position is given in the parent's axes, so it is turned and scaled by parent.m
    // before the parent's position is added.
    f.p = parent.p + parent.m * ToGlm(framePosition);
    return f;
}

GlmFrame ReferenceWorld(S3DScene::Space* pSpace) {
    GlmFrame w;
    S3DScene::Space* pParent = pSpace->GetFrameParentSpace();
    // Any of the bits 0x10, 0x20 and 0x40 makes the local transform the world transform. Bit 0x10
    // is thus caught here already; the test for it in ReferenceFrameOf matters when the frame is
    // asked for directly.
    if (pParent == nullptr || (pSpace->m_effectiveFlags & 0x70) != 0) {
        w.m = ToGlm(pSpace->m_matrix);
        w.p = ToGlm(pSpace->m_position);
        return w;
    }
    const GlmFrame f = ReferenceFrameOf(pParent, pSpace->m_effectiveFlags, pSpace->m_frameMatrix,
                                        pSpace->m_framePosition);
    w.m = f.m * ToGlm(pSpace->m_matrix);
    w.p = f.p + f.m * ToGlm(pSpace->m_position);
    return w;
}

// Same rule as for a space, but the flags come from m_flags and the local transform from m_info.
// The chain above the item consists of spaces only.
GlmFrame ReferenceWorld(S3DScene::Item* pItem) {
    GlmFrame w;
    S3DScene::Space* pParent = pItem->GetFrameParentSpace();
    if (pParent == nullptr || (pItem->m_flags & 0x70) != 0) {
        w.m = ToGlm(pItem->m_info.m_matrix);
        w.p = ToGlm(pItem->m_info.m_position);
        return w;
    }
    const GlmFrame f =
        ReferenceFrameOf(pParent, pItem->m_flags, pItem->m_frameMatrix, pItem->m_framePosition);
    w.m = f.m * ToGlm(pItem->m_info.m_matrix);
    w.p = f.p + f.m * ToGlm(pItem->m_info.m_position);
    return w;
}

// Space::GetTransformRelativeTo: local blocks up the frame parents until the
// target, else the target's inverse world transform.
GlmFrame ReferenceRelative(S3DScene::Space* pSpace, S3DScene::Space* pTarget) {
    GlmFrame r;
    r.m = ToGlm(pSpace->m_matrix);
    r.p = ToGlm(pSpace->m_position);
    // The walk starts at the parent, so a target equal to pSpace is not met and takes the inverse
    // path below. Frame matrices and flags play no part in the walk itself.
    for (S3DScene::Space* p = pSpace->GetFrameParentSpace(); p != nullptr;
         p = p->GetFrameParentSpace()) {
        if (p == pTarget) {
            return r;
        }
        r.p = ToGlm(p->m_matrix) * r.p + ToGlm(p->m_position);
        r.m = ToGlm(p->m_matrix) * r.m;
    }
    const GlmFrame t = ReferenceWorld(pTarget);
    const glm::dmat3 inverse = glm::inverse(t.m);
    r.m = inverse * r.m;
    // Undoes t.m * x + t.p: the position is subtracted first and the inverse matrix applied after.
    r.p = inverse * (r.p - t.p);
    return r;
}

::testing::AssertionResult FrameNear(const S3DMatrix& m, const S3DVector& p, const GlmFrame& g,
                                     double e) {
    S3DMatrix gm;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            gm.m[r][c] = g.m[c][r];
        }
    }
    // The position tolerance grows with the distance from the origin, as rounding errors do: at
    // length 99 an e of 1e-9 becomes 1e-7.
    const double rScale = 1.0 + glm::length(g.p);
    auto result = MatrixNear(m, gm, e);
    if (!result) {
        return result;
    }
    return VectorNear(p, {g.p.x, g.p.y, g.p.z}, e * rScale);
}

}  // namespace

TEST(S3DSceneReference, RandomTreesAgainstGlm) {
    // A fixed seed repeats the same engine sequence on each run, so a failing tree number can be
    // found again.
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> scale(0.5, 2.0);
    auto randomMatrix = [&] {
        // The z component of the axis lies between 1 and 3, so the axis cannot be zero, and the
        // scale of at least 0.5 keeps the matrices invertible.
        return RotationMatrix({unit(rng), unit(rng), unit(rng) + 2.0}, 3.0 * unit(rng), scale(rng));
    };
    auto randomVector = [&] { return S3DVector(5 * unit(rng), 5 * unit(rng), 5 * unit(rng)); };
    // Maps the range -1 to 1 onto 0 to 1, so chance(0.3) holds in about 30 of 100 draws.
    auto chance = [&](double p) { return (unit(rng) + 1.0) / 2.0 < p; };
    const uint32_t kFlagChoices[] = {0x0, 0x10, 0x20, 0x40, 0x30};

    for (int nTree = 0; nTree < 40; ++nTree) {
        std::vector<std::unique_ptr<S3DScene::Space>> spaces;
        std::vector<int> depth;
        std::vector<std::unique_ptr<S3DScene::Item>> items;
        spaces.push_back(std::make_unique<S3DScene::Space>());
        depth.push_back(0);
        const int nSpaces = 2 + static_cast<int>(rng() % 24);
        for (int i = 1; i < nSpaces; ++i) {
            int nOwner;
            // Draws again until the owner is less than 8 deep, which limits the depth to 8. The
            // root at depth 0 qualifies, so an owner can be found.
            do {
                nOwner = static_cast<int>(rng() % spaces.size());
            } while (depth[nOwner] >= 8);
            spaces.push_back(std::make_unique<S3DScene::Space>());
            depth.push_back(depth[nOwner] + 1);
            spaces[nOwner]->AddSpace(spaces.back().get());
        }
        for (size_t i = 0; i < spaces.size(); ++i) {
            S3DScene::Space& s = *spaces[i];
            s.m_matrix = randomMatrix();
            s.m_position = randomVector();
            // a frame parent among the spaces made before (no loops)
            if (i > 0 && chance(0.3)) {
                s.SetFrameParent(spaces[rng() % i].get());
            }
            if (chance(0.5)) {
                s.m_frameMatrix = randomMatrix();
                s.m_framePosition = randomVector();
            }
            if (chance(0.2)) {
                // Written directly, because the scene's pre-pass that computes the effective flags
                // is not run here.
                s.m_effectiveFlags = 1 | kFlagChoices[rng() % 5];
            }
        }
        const int nItems = 1 + static_cast<int>(rng() % 16);
        for (int i = 0; i < nItems; ++i) {
            auto pItem = std::make_unique<S3DScene::Item>();
            spaces[rng() % spaces.size()]->AddItem(pItem.get());
            pItem->m_info.m_matrix = randomMatrix();
            pItem->m_info.m_position = randomVector();
            if (chance(0.3)) {
                // Any space will do, including later ones: no space hangs below an item, so no
                // loop can arise.
                pItem->SetFrameParent(spaces[rng() % spaces.size()].get());
            }
            if (chance(0.5)) {
                pItem->m_frameMatrix = randomMatrix();
                pItem->m_framePosition = randomVector();
            }
            if (chance(0.3)) {
                pItem->m_flags = 1 | kFlagChoices[rng() % 5];
            }
            // Moving the unique_ptr does not move the item, so the pointer its space got from
            // AddItem stays valid.
            items.push_back(std::move(pItem));
        }

        for (auto& pSpace : spaces) {
            S3DMatrix m;
            S3DVector p;
            pSpace->GetWorldTransform(m, p);
            EXPECT_TRUE(FrameNear(m, p, ReferenceWorld(pSpace.get()), 1e-9)) << nTree;
            pSpace->GetFrameTransform(m, p);
            EXPECT_TRUE(
                FrameNear(m, p,
                          ReferenceFrameOf(pSpace->GetFrameParentSpace(), pSpace->m_effectiveFlags,
                                           pSpace->m_frameMatrix, pSpace->m_framePosition),
                          1e-9))
                << nTree;
            // Any space can be the target: an ancestor, an unrelated one or pSpace itself, so both
            // ways out of ReferenceRelative can be reached.
            S3DScene::Space* pTarget = spaces[rng() % spaces.size()].get();
            pSpace->GetTransformRelativeTo(m, p, pTarget);
            EXPECT_TRUE(FrameNear(m, p, ReferenceRelative(pSpace.get(), pTarget), 1e-9)) << nTree;
        }
        for (auto& pItem : items) {
            S3DMatrix m;
            S3DVector p;
            pItem->GetWorldTransform(m, p);
            const GlmFrame world = ReferenceWorld(pItem.get());
            EXPECT_TRUE(FrameNear(m, p, world, 1e-9)) << nTree;
            pItem->GetFrameTransform(m, p);
            EXPECT_TRUE(FrameNear(m, p,
                                  ReferenceFrameOf(pItem->GetFrameParentSpace(), pItem->m_flags,
                                                   pItem->m_frameMatrix, pItem->m_framePosition),
                                  1e-9))
                << nTree;
            // in a space: the world transform seen from the space's frame
            S3DScene::Space* pSpace = spaces[rng() % spaces.size()].get();
            pItem->GetTransformInSpace(m, p, pSpace);
            const GlmFrame s = ReferenceWorld(pSpace);
            const glm::dmat3 inverse = glm::inverse(s.m);
            GlmFrame relative;
            // Solves s.m * (relative.m * x + relative.p) + s.p = world.m * x + world.p for the
            // relative frame.
            relative.m = inverse * world.m;
            relative.p = inverse * (world.p - s.p);
            EXPECT_TRUE(FrameNear(m, p, relative, 1e-9)) << nTree;
        }
        // Takes the links apart while all the items and spaces still exist, before the vectors
        // destroy them one by one.
        for (auto& pSpace : spaces) {
            pSpace->RemoveAllItems();
            pSpace->RemoveAllSpaces();
        }
    }
}
