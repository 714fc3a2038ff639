// The sub-composition item: time mapping (loop, clamp, posted jumps), the
// "frame" and "timer" methods, the main instance through hiding and
// definition changes, keyed values, the pool of spares, the placement of
// added instances against glm, nested and self-referring definitions.
#include "common/composer/kinds/s3d_sub_composition_serializer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <glm/glm.hpp>
#include <memory>
#include <vector>

#include "common/composer/kinds/s3d_instancing.h"
#include "common/composer/kinds/s3d_multi_instance_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/sprite/mglx_object.h"

namespace {

using namespace MirelGL;
using SC = S3DSceneComposer;
using SUB = S3DSubCompositionSerializer;

// A composition that records each time it is applied and can post a jump
// when a given frame is applied.
class RecordingComposition : public SC::Composition {
public:
    // Logs the call and does not pass it to the base, so the log shows exactly which frames were
    // asked for and in which mode. A jump is posted while this apply is still running, so it is up
    // to the caller to look for it once the call returns.
    void ApplyComposition(double rTime, int32_t nMode) override {
        m_applied.push_back({rTime, nMode});
        // The exact comparison of doubles works because the tests use whole frame numbers that
        // reach this point unchanged. The count goes down before the jump is posted, so m_nJumps
        // is the number of jumps still to come.
        if (m_rJumpAt == rTime && m_nJumps > 0) {
            --m_nJumps;
            PostJump(m_rJumpTo);
        }
    }
    struct Applied {
        double rTime;
        int32_t nMode;
    };
    std::vector<Applied> m_applied;
    // No jump is posted until a test sets both the frame and the count, since a count of 0 turns
    // it off whatever the frame is.
    double m_rJumpAt = -1.0;
    double m_rJumpTo = 0.0;
    int m_nJumps = 0;
};

// A root composition with a definition "d" of the given length and a
// sub-composition item "sub" (not yet pointed at it).
struct SubFixture {
    // The definition goes into the root's record before the item is added and linked, so a later
    // SetString of "d" can find it. Nothing is deleted here: the raw pointers are handed to the
    // root and to the definition, and the members below just keep them at hand for the tests.
    explicit SubFixture(int64_t nLength = 100, uint32_t nRate = 60) {
        pDefinition = new SC::Composition();
        pDefinition->GetCompositionInfo()->m_nLengthFrames = nLength;
        pDefinition->GetCompositionInfo()->m_nRateNumerator = nRate;
        auto* pInner = new S3DMultiInstanceSerializer();
        pDefinition->AddItem(pDefinition, pInner, u"x");
        root.GetCompositionInfo()->AddComposition(u"d", pDefinition);
        pItem = new SUB();
        EXPECT_TRUE(root.AddItem(&root, pItem, u"sub"));
        root.LinkAllItems();
    }
    SC::Composition root;
    SC::Composition* pDefinition = nullptr;
    SUB* pItem = nullptr;
};

// Feeds SetInstanceTime one time per case and checks three results: the frame applied, the mode it
// is applied in, and the play time the item keeps. A move back in mode 0 has to arrive as mode 1:
// from frame 90 to 10 the instance gets (10, 1), while from 10 to 20 it gets (20, 0).
TEST(S3DSubComposition, InstanceTimeLoopsClampsAndTurnsBackwardMovesIntoJumps) {
    struct Case {
        bool bLoop;
        int64_t nLength;
        double rCurrent;  // the instance's frame before
        double rTime;
        int32_t nMode;
        double rShown;  // frame applied (NaN: nothing applied)
        int32_t nModeApplied;
        double rPlayTime;  // the item's play time after
    };
    const double kNone = std::nan("");
    // With loop on, the time wraps and the wrapped value becomes the play time: 250 gives 50, -30
    // gives 70 and 100 gives 0. Without loop just the shown frame is clamped: 150 shows 100 while
    // the play time stays 150. An instance already at 100 is not applied again. Mode 2 passes
    // through as it is, and NaN or 1e300 falls to frame 0.
    const Case cases[] = {
        {true, 100, 0.0, 250.0, 0, 50.0, 0, 50.0},
        {true, 100, 0.0, -30.0, 0, 70.0, 0, 70.0},
        {true, 100, 90.0, 10.0, 0, 10.0, 1, 10.0},
        {true, 100, 10.0, 20.0, 0, 20.0, 0, 20.0},
        {true, 100, 0.0, 100.0, 2, 0.0, 2, 0.0},
        {false, 100, 0.0, 150.0, 0, 100.0, 0, 150.0},
        {false, 100, 100.0, 150.0, 0, kNone, 0, 150.0},
        {false, 100, 50.0, -5.0, 0, 0.0, 1, -5.0},
        // a length of 0 with loop on shows frame 0
        {true, 0, 5.0, 42.0, 0, 0.0, 1, 42.0},
        {true, 100, 5.0, std::nan(""), 0, 0.0, 1, 0.0},
        {true, 100, 0.0, 1e300, 0, 0.0, 0, 0.0},
    };
    for (const Case& c : cases) {
        SubFixture f(c.nLength);
        // Hiding the item before it gets its definition keeps it from making a main instance, so
        // the recording composition below is the sole instance in play. With the order reversed a
        // main instance would be made first.
        f.pItem->SetBoolean(SUB::propCompVisible, false);
        f.pItem->SetComposition(f.pDefinition, u"d");
        f.pItem->SetBoolean(SUB::propTimemapLoop, c.bLoop);
        // The play time starts at the case's own time. This is what lets the clamped cases show
        // that it is left alone (-5 stays -5) and the looped ones that it is replaced.
        f.pItem->SetReal(SUB::propTimemapFrame, c.rTime);
        RecordingComposition instance;
        // Brings the instance to its starting frame. That may itself log an apply, so the log is
        // cleared before the call under test, and the count of 1 below belongs to SetInstanceTime
        // alone.
        instance.SetTime(c.rCurrent, 2);
        instance.m_applied.clear();
        f.pItem->SetInstanceTime(&instance, c.rTime, c.nMode);
        SCOPED_TRACE(testing::Message()
                     << c.bLoop << " L=" << c.nLength << " " << c.rCurrent << " -> " << c.rTime);
        // NaN stands for "nothing applied" in the table. It is unequal even to itself, so it has
        // to be found with isnan and not by comparing with kNone.
        if (std::isnan(c.rShown)) {
            EXPECT_TRUE(instance.m_applied.empty());
        } else {
            ASSERT_EQ(instance.m_applied.size(), 1u);
            EXPECT_EQ(instance.m_applied[0].rTime, c.rShown);
            EXPECT_EQ(instance.m_applied[0].nMode, c.nModeApplied);
            EXPECT_EQ(instance.GetCurrentFrame(), c.rShown);
        }
        // A NaN play time could not be compared with EXPECT_EQ, so a NaN time is checked just with
        // loop on, where the play time is expected to become 0.
        if (!std::isnan(c.rTime) || c.bLoop) {
            EXPECT_EQ(f.pItem->GetPlayTime(), c.rPlayTime);
        }
    }
}

// Applying frame 30 posts a jump to 5. The same SetInstanceTime call has to apply frame 5 in mode
// 1 before it returns, which makes two applies in the log and leaves 5 as both current frame and
// play time.
TEST(S3DSubComposition, PostedJumpIsHonouredAtOnceAndBecomesThePlayTime) {
    // Both settings are tried because they treat the play time differently: clamping normally
    // leaves it alone, yet a jump has to overwrite it in either case.
    for (bool bLoop : {true, false}) {
        SubFixture f(100);
        f.pItem->SetBoolean(SUB::propCompVisible, false);
        f.pItem->SetComposition(f.pDefinition, u"d");
        f.pItem->SetBoolean(SUB::propTimemapLoop, bLoop);
        RecordingComposition instance;
        instance.m_rJumpAt = 30.0;
        instance.m_rJumpTo = 5.0;
        instance.m_nJumps = 1;
        f.pItem->SetInstanceTime(&instance, 30.0, 0);
        ASSERT_EQ(instance.m_applied.size(), 2u) << bLoop;
        EXPECT_EQ(instance.m_applied[1].rTime, 5.0);
        EXPECT_EQ(instance.m_applied[1].nMode, 1);
        // The request must be used up by the call, or the next frame would jump to 5 again.
        EXPECT_FALSE(instance.IsJumpRequested());
        EXPECT_EQ(f.pItem->GetPlayTime(), 5.0);
        EXPECT_EQ(instance.GetCurrentFrame(), 5.0);
    }
    // a composition that jumps on every apply does not hang the item
    SubFixture f(100);
    f.pItem->SetBoolean(SUB::propCompVisible, false);
    f.pItem->SetComposition(f.pDefinition, u"d");
    RecordingComposition instance;
    instance.m_rJumpAt = 30.0;
    // The jump leads to the frame that posts it, so each apply asks for another one. The count of
    // a million is there so that the limit on chained jumps ends the chain and not the counter:
    // one first apply plus kMaxChainedJumps repeats.
    instance.m_rJumpTo = 30.0;
    instance.m_nJumps = 1000000;
    f.pItem->SetInstanceTime(&instance, 30.0, 0);
    EXPECT_EQ(instance.m_applied.size(), 1u + SC::Composition::kMaxChainedJumps);
}

// In mode 0 the play time moves by as much as the parent did. In mode 1 it is set anew to the
// parent time minus the offset. The length of 1000 keeps all the frames used here clear of the
// wrap.
TEST(S3DSubComposition, FrameMethodFollowsTheParentAndRestartsOnASeek) {
    SubFixture f(1000);
    f.pItem->SetString(SUB::propRefComposition, u"d");
    SC::Composition* pMain = f.pItem->GetMainInstance();
    ASSERT_NE(pMain, nullptr);
    EXPECT_EQ(pMain->GetDefinition(), f.pDefinition);
    // The casts name the path to SObject through ItemSerializer. A class with several bases can
    // hold more than one such base, and their addresses may differ.
    EXPECT_EQ(pMain->GetHost(),
              static_cast<SSystem::SObject*>(static_cast<SC::ItemSerializer*>(f.pItem)));
    // The offset has no effect on the moves in mode 0 that follow: parent time 10 gives frame 10,
    // not 5.
    f.pItem->SetReal(SUB::propTimemapOffset, 5.0);
    f.pItem->ApplySequencers(10.0, 0);
    EXPECT_EQ(f.pItem->GetPlayTime(), 10.0);
    EXPECT_EQ(pMain->GetCurrentFrame(), 10.0);
    f.pItem->ApplySequencers(14.0, 0);
    EXPECT_EQ(pMain->GetCurrentFrame(), 14.0);
    // A seek drops the play time gathered so far: 40 - 5 = 35, where adding the parent's move of
    // 26 to frame 14 would give 40.
    f.pItem->ApplySequencers(40.0, 1);
    EXPECT_EQ(f.pItem->GetPlayTime(), 35.0);
    EXPECT_EQ(pMain->GetCurrentFrame(), 35.0);
    // After the seek the parent's moves are added again: 41 - 40 = 1, so 35 becomes 36.
    f.pItem->ApplySequencers(41.0, 0);
    EXPECT_EQ(pMain->GetCurrentFrame(), 36.0);
    // "timemap" applies the stored play time; the parent time is recorded
    f.pItem->SetString(SUB::propTimemapMethod, u"timemap");
    f.pItem->SetReal(SUB::propTimemapFrame, 7.0);
    f.pItem->ApplySequencers(90.0, 0);
    EXPECT_EQ(pMain->GetCurrentFrame(), 7.0);
    // An unknown method name is ignored and the method set before stays in force.
    f.pItem->SetString(SUB::propTimemapMethod, u"bogus");
    EXPECT_EQ(f.pItem->GetMethod(), SUB::methodTimemap);
}

// Update's milliseconds drive this method: 1000 ms at 30 frames a second add 30 frames, 500 ms add
// 15 more, and 0 ms add none.
TEST(S3DSubComposition, TimerMethodUsesRealTimeAndTheDefinitionsRate) {
    // The rate of 30 differs from the fixture's usual 60, so using any rate but the definition's
    // own would give a wrong frame count.
    SubFixture f(1000, 30);
    f.pItem->SetString(SUB::propRefComposition, u"d");
    f.pItem->SetString(SUB::propTimemapMethod, u"timer");
    ASSERT_NE(f.pItem->GetMainInstance(), nullptr);
    f.pItem->ApplySequencers(500.0, 1);  // nothing for the timer method
    EXPECT_EQ(f.pItem->GetPlayTime(), 0.0);
    f.pItem->Update(nullptr, 1000);
    EXPECT_DOUBLE_EQ(f.pItem->GetPlayTime(), 30.0);
    f.pItem->Update(nullptr, 500);
    EXPECT_DOUBLE_EQ(f.pItem->GetPlayTime(), 45.0);
    EXPECT_DOUBLE_EQ(f.pItem->GetMainInstance()->GetCurrentFrame(), 45.0);
    f.pItem->Update(nullptr, 0);
    EXPECT_DOUBLE_EQ(f.pItem->GetPlayTime(), 45.0);
}

// Hiding the item moves its main instance to the spares and does not delete it. Showing it again
// must bring back the same object, which the equal pointer and the creation count of 1 prove
// together.
TEST(S3DSubComposition, HideAndShowKeepTheMainInstanceAndKeyedValues) {
    SubFixture f;
    f.pItem->PassKeyedValue(3, 77, u"k");  // before any instance
    f.pItem->SetString(SUB::propRefComposition, u"d");
    SC::Composition* pMain = f.pItem->GetMainInstance();
    ASSERT_NE(pMain, nullptr);
    EXPECT_EQ(f.pItem->GetKeyedValueCount(), 1u);
    // Records are kept by the name "k", so this replaces (3, 77) instead of adding a second
    // record. The release further down therefore gives 4, the number of the later call.
    f.pItem->PassKeyedValue(4, 78, u"k");  // overwrites the record
    EXPECT_EQ(f.pItem->GetKeyedValueCount(), 1u);
    f.pItem->SetBoolean(SUB::propCompVisible, false);
    EXPECT_EQ(f.pItem->GetMainInstance(), nullptr);
    EXPECT_EQ(f.pItem->GetSpareCount(), 1u);
    f.pItem->SetBoolean(SUB::propCompVisible, true);
    EXPECT_EQ(f.pItem->GetMainInstance(), pMain);
    EXPECT_EQ(f.pItem->GetCreatedCount(), 1u);
    f.pItem->PassKeyedRelease(4, u"k");
    EXPECT_EQ(f.pItem->GetKeyedValueCount(), 0u);
    // an unknown name leaves no definition and no instance
    f.pItem->SetString(SUB::propRefComposition, u"nothing");
    EXPECT_EQ(f.pItem->GetDefinition(), nullptr);
    EXPECT_EQ(f.pItem->GetMainInstance(), nullptr);
    double rLength = 0.0;
    // Without a definition there is no length to report: the call answers false and the frame
    // count is 0.
    EXPECT_FALSE(f.pItem->GetAnimationLength(rLength));
    EXPECT_EQ(f.pItem->GetFrameCount(), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(f.pItem->GetString(SUB::propRefComposition)),
                 reinterpret_cast<const char*>(u"nothing"));
}

// The creation count follows the pool: the main instance and ten particles make 11 copies. Going
// down to 4 particles parks 6 copies, and going back to 10 uses the 4 still shown and those 6, so
// the count stays at 11.
TEST(S3DSubComposition, SparesAreReusedWithoutNewCopies) {
    SubFixture f;
    f.pItem->SetString(SUB::propRefComposition, u"d");
    ASSERT_EQ(f.pItem->GetCreatedCount(), 1u);
    std::vector<S3DParticleVector4> positions(10, S3DParticleVector4{1.0f, 2.0f, 3.0f, 0.0f});
    f.pItem->AddParticles(10, positions.data(), nullptr, nullptr, nullptr, nullptr);
    // AddParticles just collects the placements. Prepare turns them into instances and empties the
    // list, so the particles have to be added again for each frame. The main instance is not part
    // of GetInstanceCount.
    f.pItem->Prepare(nullptr);
    EXPECT_EQ(f.pItem->GetInstanceCount(), 10u);
    EXPECT_EQ(f.pItem->GetCreatedCount(), 11u);
    EXPECT_EQ(f.pItem->GetAddedCount(), 0u);
    f.pItem->AddParticles(4, positions.data(), nullptr, nullptr, nullptr, nullptr);
    f.pItem->Prepare(nullptr);
    EXPECT_EQ(f.pItem->GetInstanceCount(), 4u);
    EXPECT_EQ(f.pItem->GetSpareCount(), 6u);
    f.pItem->AddParticles(10, positions.data(), nullptr, nullptr, nullptr, nullptr);
    f.pItem->Prepare(nullptr);
    EXPECT_EQ(f.pItem->GetInstanceCount(), 10u);
    EXPECT_EQ(f.pItem->GetSpareCount(), 0u);
    EXPECT_EQ(f.pItem->GetCreatedCount(), 11u);
}

// Works out the same placements with glm and compares them. The instancing record is local to the
// item and must follow its turn and position, while the particle is given in world space and must
// not be moved by them.
TEST(S3DSubComposition, AddedInstancesFollowTheItemAgainstGlm) {
    SubFixture f;
    f.pItem->SetString(SUB::propRefComposition, u"d");
    S3DMatrix turn;
    turn.SetAxisRotation(0.6, 0.0, S3DVector(0.0, 1.0, 0.0));
    f.pItem->SetMatrix(SC::CommonSerializer::propRotation, turn);
    f.pItem->SetVector(SC::CommonSerializer::propPosition, S3DVector(3.0, -1.0, 2.0));
    S3DMatrix M;
    S3DVector p;
    f.pItem->GetWorldTransform(M, p);
    glm::dmat4 G(1.0);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // glm indexes by column first and S3DMatrix by row first, so the indices are swapped.
            // Copying them straight would give the transposed matrix, which for a rotation is its
            // inverse.
            G[c][r] = M.m[r][c];
        }
    }
    G[3] = glm::dvec4(p.x, p.y, p.z, 1.0);

    // an instancing record in the item's local space
    S3DInstanceMatrix local = {{0, -1, 0, 4, 1, 0, 0, 5, 0, 0, 1, 6, 0, 0, 0, 1}};
    // The top byte of the first colour is the opacity: 0x80 has to come out as a transparency of
    // 255 - 128 = 127. Both colours also reach the instance unchanged.
    const S3DInstanceColorPair color = {0x80FF0000u, 0x10u};
    f.pItem->AddInstances(&local, &color, 1, nullptr);
    // a particle at a world position
    const S3DParticleVector4 world = {7.0f, 8.0f, 9.0f, 0.0f};
    f.pItem->AddParticles(1, &world, nullptr, nullptr, nullptr, nullptr);
    f.pItem->Prepare(nullptr);
    ASSERT_EQ(f.pItem->GetInstanceCount(), 2u);

    glm::dmat4 L(1.0);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            // The record is 16 floats row by row, so the position (4, 5, 6) sits at indices 3, 7
            // and 11.
            L[c][r] = local.m[r * 4 + c];
        }
    }
    // The record's own matrix acts first and the item's placement second. The other order would
    // turn and shift the item's position by the record.
    const glm::dmat4 W = G * L;
    SC::Composition* p0 = f.pItem->GetInstance(0);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(p0->m_matrix.m[r][c], W[c][r], 1e-6);
        }
    }
    EXPECT_NEAR(p0->m_position.x, W[3][0], 1e-5);
    EXPECT_NEAR(p0->m_position.y, W[3][1], 1e-5);
    EXPECT_NEAR(p0->m_position.z, W[3][2], 1e-5);
    EXPECT_EQ(p0->m_transparency, 255u - 0x80u);
    EXPECT_EQ(p0->m_colorMul, 0x80FF0000u);
    EXPECT_EQ(p0->m_colorAdd, 0x10u);
    // the particle lands on its world position, unturned
    SC::Composition* p1 = f.pItem->GetInstance(1);
    EXPECT_NEAR(p1->m_position.x, 7.0, 1e-5);
    EXPECT_NEAR(p1->m_position.y, 8.0, 1e-5);
    EXPECT_NEAR(p1->m_position.z, 9.0, 1e-5);
    EXPECT_NEAR(p1->m_matrix.m[0][0], 1.0, 1e-6);
    EXPECT_NEAR(p1->m_matrix.m[0][2], 0.0, 1e-6);
    // the main instance stands at the item
    EXPECT_NEAR(f.pItem->GetMainInstance()->m_position.x, 3.0, 1e-12);
}

// The item has no placement of its own here, so the stored matrix depends on nothing but the
// particle's size and direction.
TEST(S3DSubComposition, ParticleDirectionsTurnTheLocalZAxis) {
    SubFixture f;
    f.pItem->SetString(SUB::propRefComposition, u"d");
    const S3DParticleVector4 at = {0.0f, 0.0f, 0.0f, 0.0f};
    const S3DParticleVector4 dir = {1.0f, 0.0f, 0.0f, 0.0f};
    const float size = 2.0f;
    f.pItem->AddParticles(1, &at, nullptr, nullptr, &size, &dir);
    ASSERT_EQ(f.pItem->GetAddedCount(), 1u);
    // Read without calling Prepare, which would empty the list. In this row-by-row layout the
    // third column, the image of the local z axis, is at indices 2, 6 and 10.
    const float* m = f.pItem->GetAddedMatrices()[0].m;
    // third column = 2 x (1, 0, 0)
    EXPECT_NEAR(m[2], 2.0f, 1e-6);
    EXPECT_NEAR(m[6], 0.0f, 1e-6);
    EXPECT_NEAR(m[10], 0.0f, 1e-6);
    EXPECT_EQ(m[15], 1.0f);
}

// An item without a composition is enough, since availability depends on the method and on
// visibility. Of the four properties 22 belongs to "frame" alone and 23 to "timemap" alone, and
// hiding the item takes all four away.
TEST(S3DSubComposition, AvailabilityFollowsTheMethod) {
    SUB item;
    struct Case {
        const char16_t* pwszMethod;
        bool bVisible;
        bool b20, b21, b22, b23;
    };
    const Case cases[] = {
        {u"frame", true, true, true, true, false},
        {u"timer", true, true, true, false, false},
        {u"timemap", true, true, false, false, true},
        {u"frame", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        item.SetString(SUB::propTimemapMethod, c.pwszMethod);
        item.SetBoolean(SUB::propCompVisible, c.bVisible);
        EXPECT_EQ(item.IsPropertyAvailable(20), c.b20);
        EXPECT_EQ(item.IsPropertyAvailable(21), c.b21);
        EXPECT_EQ(item.IsPropertyAvailable(22), c.b22);
        EXPECT_EQ(item.IsPropertyAvailable(23), c.b23);
    }
    // The last case left the item hidden, so 18 is shown to stay available where 20 to 23 do not.
    EXPECT_FALSE(item.IsPropertyAvailable(6));
    EXPECT_FALSE(item.IsPropertyAvailable(17));
    EXPECT_TRUE(item.IsPropertyAvailable(18));
    EXPECT_TRUE(item.IsKindOf(&S3DParticleSerializer::RenderTarget::m_RuntimeClass));
    EXPECT_TRUE(item.IsKindOf(&S3DInstancingItemInterface::m_RuntimeClass));
    std::unique_ptr<VSLObject> pMade(
        MGLObject::CreateObject(u"MirelGL::S3DSubCompositionSerializer"));
    EXPECT_NE(vslDynamicCast<SUB>(pMade.get()), nullptr);
}

// The backslash leads from the item "sub" into the composition it shows. The "x" found must belong
// to the main instance and not to the definition, which holds an "x" of its own.
TEST(S3DSubComposition, FindItemGoesThroughTheMainInstance) {
    SubFixture f;
    f.pItem->SetString(SUB::propRefComposition, u"d");
    ASSERT_NE(f.pItem->GetMainInstance(), nullptr);
    SC::ItemSerializer* pFound = f.root.FindItem(u"sub\\x");
    ASSERT_NE(pFound, nullptr);
    EXPECT_EQ(pFound->GetComposition(), f.pItem->GetMainInstance());
}

// A definition already present in the chain above an item must not be copied again, or the copying
// would have no end. For "b" the chain is b, then c, and the "inner" item in c asks for b again
// and gets nothing. For "a" the first "inner" is refused already.
TEST(S3DSubComposition, SelfReferringAndMutualDefinitionsStop) {
    SC::Composition root;
    SC::CompositionInfo* pInfo = root.GetCompositionInfo();
    // "a" shows itself; "b" and "c" show each other
    const char16_t* const names[3] = {u"a", u"b", u"c"};
    const char16_t* const refs[3] = {u"a", u"c", u"b"};
    for (int i = 0; i < 3; ++i) {
        auto* pDefinition = new SC::Composition();
        pDefinition->GetCompositionInfo()->m_nLengthFrames = 10;
        auto* pInner = new SUB();
        pDefinition->AddItem(pDefinition, pInner, u"inner");
        // The name is set before the definitions are in the root's record, so it is the copies
        // made under the root that have to resolve it.
        pInner->SetString(SUB::propRefComposition, refs[i]);
        pInfo->AddComposition(names[i], pDefinition);
    }
    for (int i = 0; i < 3; ++i) {
        auto* pItem = new SUB();
        ASSERT_TRUE(root.AddItem(&root, pItem, names[i]));
        pItem->SetString(SUB::propRefComposition, names[i]);
        SC::Composition* pMain = pItem->GetMainInstance();
        ASSERT_NE(pMain, nullptr) << i;
        auto* pInner = vslDynamicCast<SUB>(pMain->FindItem(u"inner"));
        ASSERT_NE(pInner, nullptr) << i;
        if (i == 0) {
            EXPECT_EQ(pInner->GetMainInstance(), nullptr);
        } else {
            // one level down, then the chain refuses
            SC::Composition* pNested = pInner->GetMainInstance();
            ASSERT_NE(pNested, nullptr) << i;
            auto* pDeeper = vslDynamicCast<SUB>(pNested->FindItem(u"inner"));
            ASSERT_NE(pDeeper, nullptr);
            EXPECT_EQ(pDeeper->GetMainInstance(), nullptr);
        }
    }
    // Linking walks the same circular references once more; the check is that it returns.
    root.LinkAllItems();
}

// The values are passed before the item has a definition, so they can reach "inner" just by being
// replayed into each copy when it is made. A release must then reach the copies that already exist
// as well as the item's own record.
TEST(S3DSubComposition, KeyedValuesReachCopiesMadeLaterAndLeaveOnRelease) {
    SC::Composition root;
    auto* pDefinition = new SC::Composition();
    auto* pListener = new SUB();  // remembers what reaches it
    pDefinition->AddItem(pDefinition, pListener, u"inner");
    root.GetCompositionInfo()->AddComposition(u"d", pDefinition);
    auto* pItem = new SUB();
    ASSERT_TRUE(root.AddItem(&root, pItem, u"sub"));
    pItem->PassKeyedValue(1, 10, u"a");
    pItem->PassKeyedValue(2, 20, u"b");
    pItem->SetString(SUB::propRefComposition, u"d");
    ASSERT_NE(pItem->GetMainInstance(), nullptr);
    // Looks up the listener inside the copy. pListener itself belongs to the definition and is a
    // different object.
    auto* pInner = vslDynamicCast<SUB>(pItem->GetMainInstance()->FindItem(u"inner"));
    ASSERT_NE(pInner, nullptr);
    EXPECT_EQ(pInner->GetKeyedValueCount(), 2u);
    // an extra copy made later gets them too
    const S3DParticleVector4 at = {0.0f, 0.0f, 0.0f, 0.0f};
    pItem->AddParticles(1, &at, nullptr, nullptr, nullptr, nullptr);
    pItem->Prepare(nullptr);
    ASSERT_EQ(pItem->GetInstanceCount(), 1u);
    auto* pExtra = vslDynamicCast<SUB>(pItem->GetInstance(0)->FindItem(u"inner"));
    ASSERT_NE(pExtra, nullptr);
    EXPECT_EQ(pExtra->GetKeyedValueCount(), 2u);
    pItem->PassKeyedRelease(1, u"a");
    EXPECT_EQ(pInner->GetKeyedValueCount(), 1u);
    EXPECT_EQ(pExtra->GetKeyedValueCount(), 1u);
    EXPECT_EQ(pItem->GetKeyedValueCount(), 1u);
}

TEST(S3DSubComposition, EntryControllersAddInThePrerenderPassOnly) {
    SubFixture f;
    f.pItem->SetString(SUB::propRefComposition, u"d");
    auto* pEntry = new S3DInstanceEntryController();
    pEntry->SetVector(S3DInstanceEntryController::propPosition, S3DVector(1.0, 2.0, 3.0));
    f.pItem->AddController(pEntry);
    // A fraction of .7 tells cutting off (12) from rounding (13).
    f.pItem->SetReal(SUB::propTimemapFrame, 12.7);
    // A pass next to the prerender one must add nothing, or the entry would be added once for each
    // layer drawn.
    f.pItem->OnLayerPass(nullptr, s3dLayerPrerender + 1);
    EXPECT_EQ(f.pItem->GetAddedCount(), 0u);
    f.pItem->OnLayerPass(nullptr, s3dLayerPrerender);
    ASSERT_EQ(f.pItem->GetAddedCount(), 1u);
    // The position is in the last column, at indices 3, 7 and 11; x = 1 and z = 3 are checked.
    EXPECT_EQ(f.pItem->GetAddedMatrices()[0].m[3], 1.0f);
    EXPECT_EQ(f.pItem->GetAddedMatrices()[0].m[11], 3.0f);
    EXPECT_EQ(f.pItem->GetAddedFrames()[0], 12u);  // the play time truncated
    // matrices and pairs must be given
    f.pItem->AddInstances(nullptr, nullptr, 5, nullptr);
    // The call asked for 5 instances without matrices or colours, so the list keeps just the
    // controller's entry.
    EXPECT_EQ(f.pItem->GetAddedCount(), 1u);
}

// A name that finds nothing is kept, so a definition added later is picked up when the root is
// linked. The length then follows from the definition: 90 frames at 30 a second are 3 seconds.
TEST(S3DSubComposition, LinkingLooksTheNameUpAgain) {
    SC::Composition root;
    auto* pItem = new SUB();
    ASSERT_TRUE(root.AddItem(&root, pItem, u"sub"));
    pItem->SetString(SUB::propRefComposition, u"late");
    EXPECT_EQ(pItem->GetDefinition(), nullptr);
    auto* pDefinition = new SC::Composition();
    pDefinition->GetCompositionInfo()->m_nLengthFrames = 90;
    pDefinition->GetCompositionInfo()->m_nRateNumerator = 30;
    root.GetCompositionInfo()->AddComposition(u"late", pDefinition);
    root.LinkAllItems();
    EXPECT_EQ(pItem->GetDefinition(), pDefinition);
    ASSERT_NE(pItem->GetMainInstance(), nullptr);
    double rSeconds = 0.0;
    EXPECT_TRUE(pItem->GetAnimationLength(rSeconds));
    EXPECT_DOUBLE_EQ(rSeconds, 3.0);
    EXPECT_EQ(pItem->GetFrameCount(), 90);
    SSystem::SObjectArray<SSystem::SString> names;
    EXPECT_TRUE(pItem->ListChoices(SUB::propRefComposition, names));
    ASSERT_EQ(names.GetLength(), 1u);
}

}  // namespace
