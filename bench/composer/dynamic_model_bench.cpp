// A dynamic model item's per-frame pose application on a 60-bone model
// (six chains of ten bones): its own pose (a rotation track on every bone,
// weight 1), a pose track blending a second pose at 0.5, and an IK track
// pulling the tip of the first chain with two joints. Beside it,
// osgAnimation's skeleton update on the same skeleton (osgAnimation::
// Skeleton, a Bone with an UpdateBone callback per bone, one sampled
// quaternion channel per bone in each of two animations played at weights
// 1 and 0.5) followed by the same two-bone IK written with Eigen.
#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <cmath>
#include <osg/FrameStamp>
#include <osg/Group>
#include <osgAnimation/Animation>
#include <osgAnimation/BasicAnimationManager>
#include <osgAnimation/Bone>
#include <osgAnimation/Channel>
#include <osgAnimation/Skeleton>
#include <osgAnimation/StackedQuaternionElement>
#include <osgAnimation/StackedTranslateElement>
#include <osgAnimation/UpdateBone>
#include <osgUtil/UpdateVisitor>
#include <string>
#include <vector>

#include "common/composer/kinds/s3d_dynamic_model_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/scene/model/s3d_model_bone_space.h"
#include "common/scene/model/s3d_model_library.h"
#include "common/scene/pose/s3d_model_pose.h"

namespace {

using namespace MirelGL;
using SC = S3DSceneComposer;

// Both counts must stay at ten or below, because PoseBenchBoneName has one digit for each index;
// an index of 10 would give ':' instead of a digit. Their product, 60, is also what both
// benchmarks report as items per iteration.
constexpr int kPoseBenchChains = 6;
constexpr int kPoseBenchBones = 10;
// The OSG channels spread these 30 keys at k / 29, so the first key sits at 0.0 and the last at
// exactly 1.0 second.
constexpr int kPoseBenchKeys = 30;
// The loops divide the frame by a literal 240.0, so t stays in [0, 1) only while this is 240; 480
// here would take t almost to 2.
constexpr int kPoseBenchFrames = 240;

// Bone names tie the data together: pose joints, the model's bone map, the IK track's bone and the
// OSG channel targets all use them. Chain 2, bone 7 gives "c2b7".
std::u16string PoseBenchBoneName(int c, int b) {
    std::u16string s = u"c0b0";
    s[1] = static_cast<char16_t>(u'0' + c);
    s[3] = static_cast<char16_t>(u'0' + b);
    return s;
}

// The angle of key k of a bone in the pose (about the bone's own axis).
double PoseBenchAngle(int nPose, int c, int b, int k) {
    // The chain, bone and pose indices shift the phase, so neighbouring bones hold different
    // angles within 0.3 radians either way. For pose 0, chain 0, bone 0, key 5 this is 0.3 *
    // sin(1.0), about 0.252.
    return 0.3 * std::sin(0.2 * k + 0.7 * c + 0.3 * b + 1.3 * nPose);
}

// Pose 0 turns about z and the other about x. Both axes have unit length, which the quaternion
// built from them in PoseBenchPose needs to come out normalised.
S3DVector PoseBenchAxis(int nPose) {
    return nPose == 0 ? S3DVector(0, 0, 1) : S3DVector(1, 0, 0);
}

// Builds one joint for each bone name the model uses, with its keys added in order of k. The new
// pose is handed to the model's pose library by PoseBenchModel.
S3DModelPose* PoseBenchPose(int nPose) {
    auto* pPose = new S3DModelPose();
    pPose->m_metaInfo.m_duration = 1000;
    const S3DVector a = PoseBenchAxis(nPose);
    for (int c = 0; c < kPoseBenchChains; ++c) {
        for (int b = 0; b < kPoseBenchBones; ++b) {
            auto* pJoint = new S3DModelPose::Joint();
            for (int k = 0; k < kPoseBenchKeys; ++k) {
                // A quaternion holds the cosine and sine of half the angle: an angle of 0.3 gives
                // h = 0.15, a scalar part of about 0.989 and an axis part of about 0.149. The
                // scalar goes first here, while osg::Quat in PoseBenchOsgAnimation takes the full
                // angle and the axis.
                const double h = PoseBenchAngle(nPose, c, b, k) / 2;
                pJoint->m_rotationTrack.AddElement(S3DQuaternion(
                    std::cos(h), a.x * std::sin(h), a.y * std::sin(h), a.z * std::sin(h)));
            }
            pPose->AddJoint(PoseBenchBoneName(c, b).c_str(), pJoint);
        }
    }
    return pPose;
}

// Each bone is entered twice, as a child space that gives the hierarchy and in m_bones under its
// name. The names must match the joint names of the two poses.
S3DModelBuffer* PoseBenchModel() {
    auto* pModel = new S3DModelBuffer();
    for (int c = 0; c < kPoseBenchChains; ++c) {
        // Starting again from the root space for each chain makes the chains siblings; within a
        // chain, pParent moves down one bone at a time.
        S3DModelBoneSpace* pParent = &pModel->m_rootSpace;
        for (int b = 0; b < kPoseBenchBones; ++b) {
            auto* pBone = new S3DModelBoneSpace();
            pBone->m_modelBuffer = pModel;
            // Positions are relative to the parent: the first bone spreads the chains along x, and
            // the rest climb by 0.5 in y. At rest, bone 9 of chain 2 therefore sits at (2, 4.5,
            // 0).
            pBone->m_position = b == 0 ? S3DVector(c, 0, 0) : S3DVector(0, 0.5, 0);
            pBone->m_handle = {0, 0.5, 0};
            pParent->AddSpace(pBone);
            pModel->m_bones.SetAt(PoseBenchBoneName(c, b).c_str(), pBone);
            pParent = pBone;
        }
    }
    pModel->m_poseLibrary.AddPose(u"walk", PoseBenchPose(0));
    pModel->m_poseLibrary.AddPose(u"wave", PoseBenchPose(1));
    return pModel;
}

// Sets up the item, its pose track and its IK track once, then each iteration gives all three
// their values for the new time and calls ApplyAnimators on the shown model. Setup stays outside
// the timed loop.
void BM_DynamicModelPoseApplication(benchmark::State& state) {
    SC::Composition composition;
    S3DModelBuffer* pResource = PoseBenchModel();
    // The name "body" is what the item's model property refers to below, so the two strings must
    // agree.
    composition.GetCompositionInfo()->m_resources.AddResource(
        u"body", static_cast<S3DRenderBufferInterface*>(pResource));
    auto* pItem = new S3DDynamicModelSerializer();
    composition.AddItem(&composition, pItem, u"dm");
    pItem->SetString(S3DDynamicModelSerializer::propModel, u"body");
    auto* pTrack = new S3DDynamicModelSerializer::PoseTrack();
    pItem->AddController(pTrack);
    pTrack->SetString(0, u"wave");
    // The same weight as the second playAnimation call on the OSG side, so both sides blend the
    // second pose equally.
    pTrack->SetReal(1, 0.5);
    auto* pIK = new S3DDynamicModelSerializer::IKBoneTrack();
    pItem->AddController(pIK);
    // Names "c0b9", the last bone of the first chain, which is also the tip the OSG benchmark
    // reads.
    pIK->SetString(0, PoseBenchBoneName(0, kPoseBenchBones - 1).c_str());
    pIK->SetInteger(5, 1);
    S3DModelBuffer* pModel = pItem->GetShownModel();
    // The poses are looked up once on the resource, so the timed loop passes pointers and does no
    // search by name of its own.
    S3DModelPose* pWalk = pResource->m_poseLibrary.FindPose(u"walk", true);
    S3DModelPose* pWave = pResource->m_poseLibrary.FindPose(u"wave", true);
    int frame = 0;
    for (auto _ : state) {
        // The first timed frame is 1, and frame 239 is followed by 0.
        frame = (frame + 1) % kPoseBenchFrames;
        const double t = frame / 240.0;
        SC::PoseValue pose;
        pose.m_pPose = pWalk;
        pose.m_rTime = t;
        pItem->SetPose(S3DDynamicModelSerializer::propPose, pose);
        SC::PoseValue wave;
        wave.m_pPose = pWave;
        wave.m_rTime = t;
        pTrack->SetPose(0, wave);
        // The target swings 0.3 either way in x at a fixed height of 4.0, below the tip's rest
        // height of 4.5. Moving it gives the IK new input from frame to frame, and the OSG
        // benchmark uses the same formula.
        pIK->SetVector(1, {0.3 * std::sin(t * 6.0), 4.0, 0.5});
        pItem->ApplyAnimators(pModel);
        benchmark::DoNotOptimize(pModel->m_bonesChanged);
    }
    state.SetItemsProcessed(state.iterations() * kPoseBenchChains * kPoseBenchBones);
}
BENCHMARK(BM_DynamicModelPoseApplication)->Unit(benchmark::kMicrosecond);

// Two-bone IK with the law of cosines: the root and middle rotations that
// bring the tip to the target, as quaternions.
void PoseBenchEigenIK(const Eigen::Vector3d& root, const Eigen::Vector3d& mid,
                      const Eigen::Vector3d& tip, const Eigen::Vector3d& target,
                      Eigen::Quaterniond& qRoot, Eigen::Quaterniond& qMid) {
    const double a = (mid - root).norm();
    const double b = (tip - mid).norm();
    // Keeps the target distance within what the two segments can form as a triangle. With both at
    // 0.5 the range is 1e-9 to just under 1, so a target out of reach gives an almost straight
    // limb and the division by c below never meets zero.
    const double c = std::clamp((target - root).norm(), std::fabs(a - b) + 1e-9, a + b - 1e-9);
    const Eigen::Vector3d ab = mid - root;
    const Eigen::Vector3d cb = mid - tip;
    const Eigen::Vector3d at = tip - root;
    // Rounding can push the dot product of two unit vectors slightly past 1, where acos returns
    // NaN; the clamp prevents that.
    const double ac_ab0 = std::acos(std::clamp(at.normalized().dot(ab.normalized()), -1.0, 1.0));
    const double ba_bc0 = std::acos(std::clamp((-ab).normalized().dot(cb.normalized()), -1.0, 1.0));
    // The wanted angle at the root from the three side lengths. With a = b = c = 0.5 it is
    // acos(-0.25 / -0.5) = acos(0.5), or 60 degrees.
    const double ac_ab1 = std::acos(std::clamp((b * b - a * a - c * c) / (-2 * a * c), -1.0, 1.0));
    const double ba_bc1 = std::acos(std::clamp((c * c - a * a - b * b) / (-2 * a * b), -1.0, 1.0));
    Eigen::Vector3d axis0 = at.cross(ab);
    // When the three joints lie on one line, as in a chain at rest, the cross product vanishes and
    // gives no bend axis, so z is used instead.
    if (axis0.norm() < 1e-12) {
        axis0 = Eigen::Vector3d::UnitZ();
    }
    axis0.normalize();
    const Eigen::Vector3d axis1 = at.cross(target - root).normalized();
    const double ac_at =
        std::acos(std::clamp(at.normalized().dot((target - root).normalized()), -1.0, 1.0));
    qRoot = Eigen::Quaterniond(Eigen::AngleAxisd(ac_ab1 - ac_ab0, axis0)) *
            Eigen::Quaterniond(Eigen::AngleAxisd(ac_at, axis1));
    qMid = Eigen::Quaterniond(Eigen::AngleAxisd(ba_bc1 - ba_bc0, axis0));
}

// Gives every bone one rotation channel with the same angles and axis as PoseBenchPose.
// osgAnimation links a channel by two names: its target name must equal that of the bone's
// UpdateBone callback, and its own name that of a stacked element there.
osgAnimation::Animation* PoseBenchOsgAnimation(int nPose) {
    auto* pAnimation = new osgAnimation::Animation();
    const S3DVector a = PoseBenchAxis(nPose);
    for (int c = 0; c < kPoseBenchChains; ++c) {
        for (int b = 0; b < kPoseBenchBones; ++b) {
            auto* pChannel = new osgAnimation::QuatSphericalLinearChannel();
            pChannel->setName("quaternion");
            const std::u16string w = PoseBenchBoneName(c, b);
            // Narrowing each char16_t to a char loses nothing, because the bone names are plain
            // ASCII.
            pChannel->setTargetName(std::string(w.begin(), w.end()));
            for (int k = 0; k < kPoseBenchKeys; ++k) {
                pChannel->getOrCreateSampler()->getOrCreateKeyframeContainer()->push_back(
                    osgAnimation::QuatKeyframe(
                        k / double(kPoseBenchKeys - 1),
                        osg::Quat(PoseBenchAngle(nPose, c, b, k), osg::Vec3(a.x, a.y, a.z))));
            }
            pAnimation->addChannel(pChannel);
        }
    }
    pAnimation->setPlayMode(osgAnimation::Animation::LOOP);
    // The duration is derived from the channels' key times, so this has to follow the loop that
    // adds them; here it comes to 1.0 second.
    pAnimation->computeDuration();
    return pAnimation;
}

// Builds root, skeleton and bones with the animation manager as the root's callback. Each
// iteration stamps a new time, runs one update traversal, reads three bone positions and solves
// the IK. The order matters, since the bone matrices are current only after the traversal.
void BM_OsgSkeletonUpdateWithEigenIK(benchmark::State& state) {
    osg::ref_ptr<osg::Group> root = new osg::Group();
    osg::ref_ptr<osgAnimation::Skeleton> skeleton = new osgAnimation::Skeleton();
    skeleton->setDefaultUpdateCallback();
    root->addChild(skeleton.get());
    std::vector<osgAnimation::Bone*> chain0;
    for (int c = 0; c < kPoseBenchChains; ++c) {
        osg::Group* pParent = skeleton.get();
        for (int b = 0; b < kPoseBenchBones; ++b) {
            const std::u16string w = PoseBenchBoneName(c, b);
            const std::string name(w.begin(), w.end());
            auto* pBone = new osgAnimation::Bone(name);
            auto* pUpdate = new osgAnimation::UpdateBone(name);
            // The translation is pushed before the rotation, so the bone is placed at its offset
            // from the parent and then turns about its own origin. Swapping the two would swing
            // the offset as well.
            pUpdate->getStackedTransforms().push_back(new osgAnimation::StackedTranslateElement(
                "translate", b == 0 ? osg::Vec3(c, 0, 0) : osg::Vec3(0, 0.5f, 0)));
            pUpdate->getStackedTransforms().push_back(
                new osgAnimation::StackedQuaternionElement("quaternion", osg::Quat()));
            pBone->setUpdateCallback(pUpdate);
            pParent->addChild(pBone);
            pParent = pBone;
            // Only the first chain is kept, as the IK reads no other. The plain pointers stay
            // valid because the skeleton holds references to its bones.
            if (c == 0) {
                chain0.push_back(pBone);
            }
        }
    }
    osg::ref_ptr<osgAnimation::BasicAnimationManager> manager =
        new osgAnimation::BasicAnimationManager();
    osg::ref_ptr<osgAnimation::Animation> walk = PoseBenchOsgAnimation(0);
    osg::ref_ptr<osgAnimation::Animation> wave = PoseBenchOsgAnimation(1);
    manager->registerAnimation(walk.get());
    manager->registerAnimation(wave.get());
    // On the root, the manager runs before the traversal reaches the bones, so their callbacks see
    // values sampled for the same frame.
    root->setUpdateCallback(manager.get());
    // Both animations share priority 1, so they are blended with each other by weight.
    manager->playAnimation(walk.get(), 1, 1.0);
    manager->playAnimation(wave.get(), 1, 0.5);
    osg::ref_ptr<osgUtil::UpdateVisitor> visitor = new osgUtil::UpdateVisitor();
    osg::ref_ptr<osg::FrameStamp> stamp = new osg::FrameStamp();
    visitor->setFrameStamp(stamp.get());
    unsigned int nFrameNumber = 0;
    stamp->setFrameNumber(++nFrameNumber);
    stamp->setSimulationTime(0.0);
    // One traversal before timing lets the manager link the channels to the bone callbacks, so
    // that one-off cost stays out of the measurement.
    root->accept(*visitor);
    int frame = 0;
    Eigen::Quaterniond qRoot;
    Eigen::Quaterniond qMid;
    for (auto _ : state) {
        frame = (frame + 1) % kPoseBenchFrames;
        const double t = frame / 240.0;
        // The frame number keeps rising even when t wraps back to 0, so each traversal counts as a
        // new frame.
        stamp->setFrameNumber(++nFrameNumber);
        stamp->setSimulationTime(t);
        visitor->reset();
        root->accept(*visitor);
        auto at = [&](int i) {
            const osg::Vec3 p = chain0[i]->getMatrixInSkeletonSpace().getTrans();
            return Eigen::Vector3d(p.x(), p.y(), p.z());
        };
        // Passes bones 7, 8 and 9 of the first chain as root, middle and tip.
        PoseBenchEigenIK(at(kPoseBenchBones - 3), at(kPoseBenchBones - 2), at(kPoseBenchBones - 1),
                         Eigen::Vector3d(0.3 * std::sin(t * 6.0), 4.0, 0.5), qRoot, qMid);
        // The rotations are used nowhere else, so without these two calls the compiler could drop
        // the IK work.
        benchmark::DoNotOptimize(qRoot.coeffs().data());
        benchmark::DoNotOptimize(qMid.coeffs().data());
    }
    state.SetItemsProcessed(state.iterations() * kPoseBenchChains * kPoseBenchBones);
}
BENCHMARK(BM_OsgSkeletonUpdateWithEigenIK)->Unit(benchmark::kMicrosecond);

}  // namespace
