// The multi-instance item: hidden feeders, two feeders in pass order with
// their owners, a path set twice, the transform into the target's space
// beside glm, the rows and the link pass.
#include "common/composer/kinds/s3d_multi_instance_serializer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <glm/glm.hpp>

#include "common/composer/s3d_composer_composition.h"
#include "common/scene/s3d_scene.h"
#include "s3d_particle_test_support.h"

namespace {

using namespace MirelGL;
using namespace particle_test;
using MI = S3DMultiInstanceSerializer;

// SetAxisRotation takes the sine before the cosine, so the degrees are turned to radians and both
// are worked out here; swapping the two would give the complementary angle.
S3DMatrix MiRotation(double rDegrees, const S3DVector& axis) {
    S3DMatrix m;
    const double a = rDegrees * M_PI / 180.0;
    m.SetAxisRotation(std::sin(a), std::cos(a), axis);
    return m;
}

// glm indexes a matrix as [column][row] while S3DMatrix is [row][column], so the indices change
// places. The position fills column 3, and the bottom row keeps the 0, 0, 0, 1 of the identity,
// which glm::inverse needs for a proper affine inverse.
glm::dmat4 MiGlm(const S3DMatrix& m, const S3DVector& p) {
    glm::dmat4 g(1.0);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            g[c][r] = m.m[r][c];
        }
    }
    g[3][0] = p.x;
    g[3][1] = p.y;
    g[3][2] = p.z;
    return g;
}

// A composition with the target "t" and feeders "a" and "b", each with one
// instance entry controller.
struct MiRig {
    SC::Composition composition;
    InstanceRecordingTarget* pTarget = new InstanceRecordingTarget();
    MI* pA = new MI();
    MI* pB = new MI();
    S3DInstanceEntryController* pEntryA = new S3DInstanceEntryController();
    S3DInstanceEntryController* pEntryB = new S3DInstanceEntryController();

    // The items join the composition before either target path is set, because SetString looks the
    // path up at once and "t" must already be there to be found.
    MiRig() {
        EXPECT_TRUE(composition.AddItem(&composition, pTarget, u"t"));
        EXPECT_TRUE(composition.AddItem(&composition, pA, u"a"));
        EXPECT_TRUE(composition.AddItem(&composition, pB, u"b"));
        pA->AddController(pEntryA);
        pB->AddController(pEntryB);
        pA->SetString(MI::propInstancingTarget, u"t");
        pB->SetString(MI::propInstancingTarget, u"t");
    }
    // One frame of a feeder: Prepare collects the entry controllers' instances, then the
    // pre-render layer pass hands them to the target as one batch.
    void Pass(MI* p) {
        p->Prepare(nullptr);
        p->OnLayerPass(nullptr, s3dLayerPrerender);
    }
};

TEST(S3DMultiInstanceSerializer, NewItem) {
    MI item;
    EXPECT_EQ(item.GetPropertyCount(), 20);
    EXPECT_NE(item.m_flags & s3dItemPrepare, 0u);
    EXPECT_NE(item.m_drawLayerMask & (1u << s3dLayerPrerender), 0u);
    // One entry for each row index, so a row added to or removed from the item moves the entries
    // after it and changes the count checked above.
    const bool available[20] = {true,  true,  true, false, false, false, true,  false, false, false,
                                false, false, true, true,  true,  false, false, false, true,  true};
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(item.IsPropertyAvailable(i), available[i]) << i;
    }
    EXPECT_EQ(std::u16string(item.GetPageName(1)), u"複数描画");
    EXPECT_EQ(item.GetPageName(2), nullptr);
}

TEST(S3DMultiInstanceSerializer, HiddenItemAddsNothing) {
    MiRig rig;
    rig.pA->SetBoolean(SC::CommonSerializer::propVisible, false);
    rig.Pass(rig.pA);
    EXPECT_TRUE(rig.pTarget->m_batches.empty());
    // Showing the item again is enough to make it feed; its target path is not set a second time.
    rig.pA->SetBoolean(SC::CommonSerializer::propVisible, true);
    rig.Pass(rig.pA);
    EXPECT_EQ(rig.pTarget->m_batches.size(), 1u);
    // other layers add nothing
    rig.pA->OnLayerPass(nullptr, s3dLayerPrerender + 1);
    EXPECT_EQ(rig.pTarget->m_batches.size(), 1u);
}

TEST(S3DMultiInstanceSerializer, FeedersInPassOrderWithOwners) {
    MiRig rig;
    // B passes first although A was added to the composition first, so the batches are shown to
    // follow the order of the passes and not that of the items.
    rig.Pass(rig.pB);
    rig.Pass(rig.pA);
    ASSERT_EQ(rig.pTarget->m_batches.size(), 2u);
    // The cast goes by way of ItemSerializer so that the address compared is that item's SObject
    // base.
    EXPECT_EQ(rig.pTarget->m_batches[0].pOwner,
              static_cast<SSystem::SObject*>(static_cast<SC::ItemSerializer*>(rig.pB)));
    EXPECT_EQ(rig.pTarget->m_batches[1].pOwner,
              static_cast<SSystem::SObject*>(static_cast<SC::ItemSerializer*>(rig.pA)));
    EXPECT_EQ(rig.pTarget->m_batches[0].matrices.size(), 1u);
    // the added list is emptied by the pre-render step: one instance again
    rig.Pass(rig.pA);
    // The target keeps the batches of every pass, so this third pass is at index 2, after B's and
    // A's first ones.
    EXPECT_EQ(rig.pTarget->m_batches[2].matrices.size(), 1u);
}

TEST(S3DMultiInstanceSerializer, SamePathIsNotLookedUpAgain) {
    MiRig rig;
    // The rig has already set "t" once, so this base count includes that lookup and only later
    // ones show as a difference.
    const uint32_t n = rig.pA->GetTargetPath().GetLookupCount();
    rig.pA->SetString(MI::propInstancingTarget, u"t");
    EXPECT_EQ(rig.pA->GetTargetPath().GetLookupCount(), n);
    // A changed path is looked up right away, which raises the count by one even though no item is
    // found and the target becomes null.
    rig.pA->SetString(MI::propInstancingTarget, u"nothing");
    EXPECT_EQ(rig.pA->GetTargetPath().GetLookupCount(), n + 1);
    EXPECT_EQ(rig.pA->GetTargetPath().GetTarget(), nullptr);
    // Bit 2 in the result reports a path that still has no item behind it; an empty path, below,
    // has nothing to find and leaves the bit clear.
    EXPECT_EQ(rig.pA->LinkReferences(&rig.composition, 0x2) & 2, 2);
    rig.pA->SetString(MI::propInstancingTarget, u"");
    EXPECT_EQ(rig.pA->LinkReferences(&rig.composition, 0x2) & 2, 0);
    // a target that is not an instancing item stops the pass
    rig.pA->SetString(MI::propInstancingTarget, u"b");
    rig.Pass(rig.pA);
    EXPECT_TRUE(rig.pTarget->m_batches.empty());
    SSystem::SObjectArray<SSystem::SString> choices;
    // Only "t" is offered, although the feeders "a" and "b" are in the same composition.
    EXPECT_TRUE(rig.pA->ListChoices(MI::propInstancingTarget, choices));
    ASSERT_EQ(choices.GetLength(), 1u);
    EXPECT_EQ(std::u16string(choices.GetAt(0)->GetText()), u"t");
}

// The rule checked is inverse(target) x feeder x entry. With the feeder at the origin and the
// entry at (0, 0, 3), the target at (1, -2, 0.5) leaves an offset of (-1, 2, 2.5), which the
// target's inverse rotation then turns.
TEST(S3DMultiInstanceSerializer, InstancesFollowTheItemBesideGlm) {
    MiRig rig;
    rig.pTarget->SetVector(SC::CommonSerializer::propPosition, S3DVector(1.0, -2.0, 0.5));
    rig.pTarget->SetMatrix(SC::CommonSerializer::propRotation,
                           MiRotation(30.0, S3DVector(0.0, 1.0, 0.0)));
    rig.pEntryA->SetVector(S3DInstanceEntryController::propPosition, S3DVector(0.0, 0.0, 3.0));
    // The zoom differs between axes, so a product taken in the wrong order or a transposed matrix
    // gives other numbers.
    rig.pEntryA->SetVector(S3DInstanceEntryController::propZoom, S3DVector(2.0, 1.0, 1.0));
    struct Place {
        S3DVector position;
        double degrees;
    };
    for (const Place& place : {Place{{0.0, 0.0, 0.0}, 0.0}, Place{{0.0, 2.0, 0.0}, 90.0},
                               Place{{5.0, -1.0, 4.0}, -45.0}}) {
        const S3DMatrix rot = MiRotation(place.degrees, S3DVector(0.0, 0.0, 1.0));
        rig.pA->SetVector(SC::CommonSerializer::propPosition, place.position);
        rig.pA->SetMatrix(SC::CommonSerializer::propRotation, rot);
        // The target keeps batches across passes, so they are cleared to make index 0 this place's
        // result.
        rig.pTarget->m_batches.clear();
        rig.Pass(rig.pA);
        ASSERT_EQ(rig.pTarget->m_batches.size(), 1u);
        const S3DInstanceMatrix& got = rig.pTarget->m_batches[0].matrices[0];
        S3DMatrix tm, am;
        S3DVector tp, ap;
        rig.pTarget->GetTransform(tm, tp);
        rig.pA->GetTransform(am, ap);
        glm::dmat4 local(1.0);
        const S3DInstanceMatrix& own = rig.pEntryA->GetInstanceMatrix();
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                // Instance matrices are flat and row-major, with the translation at 3, 7 and 11;
                // glm wants the column first.
                local[c][r] = own.m[r * 4 + c];
            }
        }
        const glm::dmat4 expected = glm::inverse(MiGlm(tm, tp)) * MiGlm(am, ap) * local;
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                EXPECT_NEAR(got.m[r * 4 + c], expected[c][r], 1e-5) << r << c;
            }
        }
    }
}

}  // namespace
