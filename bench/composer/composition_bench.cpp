// Compositions beside libraries doing the same work:
//
// - FindItem of random two- and three-level item paths in a composition of
//   about 100,000 ids (100 inner compositions of 500 items and 10 inner
//   compositions of 50 items each); against chains of
//   std::unordered_map<std::u16string, node> resolving the same paths one
//   id at a time.
// - A whole composition's apply (playback, mode 0) and update per frame:
//   10,000 items (lights, cameras and models in turn, each with a keyed
//   position) in 100 spaces; against OpenSceneGraph's update traversal of
//   the same tree (100 transforms of 100 transforms) whose items are moved
//   by osgAnimation UpdateMatrixTransform callbacks driven by a
//   BasicAnimationManager on the same keys.
#include <benchmark/benchmark.h>

#include <memory>
#include <osg/FrameStamp>
#include <osg/Group>
#include <osg/MatrixTransform>
#include <osgAnimation/Animation>
#include <osgAnimation/BasicAnimationManager>
#include <osgAnimation/Channel>
#include <osgAnimation/StackedTranslateElement>
#include <osgAnimation/UpdateMatrixTransform>
#include <osgUtil/UpdateVisitor>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/composer/s3d_composer_composition.h"
#include "common/composer/s3d_composer_scene_items.h"

namespace {

using namespace MirelGL;
using SC = S3DSceneComposer;

// Each group has 500 items and 10 inner compositions of 50, which makes 100 * (500 + 10 * 50) =
// 100,000 leaves. The 100 groups and 1,000 inner compositions bring the total to 101,100 ids.
constexpr int kCompositionBenchGroups = 100;
constexpr int kCompositionBenchItems = 500;
constexpr int kCompositionBenchInner = 10;
constexpr int kCompositionBenchInnerItems = 50;
constexpr int kCompositionBenchPaths = 4096;

// Widens the text one char at a time, which is correct for ASCII prefixes and digits. The prefix
// "group" with 7 gives "group7".
std::u16string CompositionBenchId(const char* pszPrefix, int n) {
    const std::string s = pszPrefix + std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

// The id tree, as compositions and as maps.
struct CompositionBenchMapNode {
    // Points at the same object the composition holds, so both lookups return identical pointers.
    // The node does not own it.
    SC::ItemSerializer* m_pItem = nullptr;
    // Held through a pointer because the node type is still incomplete at this place. Null marks a
    // leaf, which CompositionBenchMapFind relies on to stop a path that goes too deep.
    std::unique_ptr<std::unordered_map<std::u16string, CompositionBenchMapNode>> m_children;
};

struct CompositionBenchTree {
    SC::Composition root;
    std::unordered_map<std::u16string, CompositionBenchMapNode> map;
    std::vector<std::u16string> paths;

    // Fills the compositions and the maps in the same pass, so every id is present in both. Ids
    // repeat between groups, "item0" being in all 100, and only a full path identifies an item.
    CompositionBenchTree() {
        for (int g = 0; g < kCompositionBenchGroups; ++g) {
            auto* pGroup = new SC::Composition();
            // RegisterItem is used here in place of AddItem, so the link to the parent composition
            // is set in a separate call beforehand.
            pGroup->SetParentComposition(&root);
            const std::u16string groupId = CompositionBenchId("group", g);
            root.RegisterItem(groupId.c_str(), pGroup);
            CompositionBenchMapNode& groupNode = map[groupId];
            groupNode.m_pItem = pGroup;
            groupNode.m_children =
                std::make_unique<std::unordered_map<std::u16string, CompositionBenchMapNode>>();
            for (int i = 0; i < kCompositionBenchItems; ++i) {
                // Lights at the second level and cameras at the third. Their kind plays no part in
                // the lookup, which goes by id.
                auto* p = new SC::LightSerializer();
                const std::u16string id = CompositionBenchId("item", i);
                pGroup->RegisterItem(id.c_str(), p);
                (*groupNode.m_children)[id].m_pItem = p;
            }
            for (int k = 0; k < kCompositionBenchInner; ++k) {
                auto* pInner = new SC::Composition();
                pInner->SetParentComposition(pGroup);
                const std::u16string innerId = CompositionBenchId("inner", k);
                pGroup->RegisterItem(innerId.c_str(), pInner);
                CompositionBenchMapNode& innerNode = (*groupNode.m_children)[innerId];
                innerNode.m_pItem = pInner;
                innerNode.m_children =
                    std::make_unique<std::unordered_map<std::u16string, CompositionBenchMapNode>>();
                for (int i = 0; i < kCompositionBenchInnerItems; ++i) {
                    auto* p = new SC::CameraSerializer();
                    const std::u16string id = CompositionBenchId("leaf", i);
                    pInner->RegisterItem(id.c_str(), p);
                    (*innerNode.m_children)[id].m_pItem = p;
                }
            }
        }
        // The fixed seed makes both lookup benchmarks and every run resolve the same list of
        // paths.
        std::mt19937 rng(109);
        for (int n = 0; n < kCompositionBenchPaths; ++n) {
            std::u16string path = CompositionBenchId("group", rng() % kCompositionBenchGroups);
            path += u'\\';
            // About half the paths have two levels, such as "group7\item42", and the rest have
            // three, such as "group7\inner3\leaf10". The numbers are reduced to the ranges
            // registered above, so every path resolves and the miss branches are not measured.
            if (rng() % 2 == 0) {
                path += CompositionBenchId("item", rng() % kCompositionBenchItems);
            } else {
                path += CompositionBenchId("inner", rng() % kCompositionBenchInner);
                path += u'\\';
                path += CompositionBenchId("leaf", rng() % kCompositionBenchInnerItems);
            }
            paths.push_back(path);
        }
    }
};

// Built on first use and kept until the process ends, so neither building nor destroying the
// 100,000 items falls into a timed loop.
CompositionBenchTree& CompositionBenchTreeOnce() {
    static CompositionBenchTree* p = new CompositionBenchTree();
    return *p;
}

// Resolves one path per iteration, so the item count equals the iteration count.
void BM_ComposerFindItem(benchmark::State& state) {
    CompositionBenchTree& tree = CompositionBenchTreeOnce();
    size_t n = 0;
    for (auto _ : state) {
        SC::ItemSerializer* p = tree.root.FindItem(tree.paths[n].c_str());
        benchmark::DoNotOptimize(p);
        // Steps through the 4,096 paths and starts again, so that successive lookups touch
        // different parts of the tree.
        n = (n + 1) % tree.paths.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComposerFindItem);

// The same resolution with hash maps: split at each backslash, look the id
// up, go on in the node's children.
SC::ItemSerializer* CompositionBenchMapFind(
    const std::unordered_map<std::u16string, CompositionBenchMapNode>& map,
    const std::u16string& path) {
    // The map in which the next id is looked up; it moves down one level per pass. For
    // "group7\item42" the first pass finds the backslash at 6 and looks up "group7", and the
    // second starts at 7, finds no further backslash and returns the entry for "item42".
    const std::unordered_map<std::u16string, CompositionBenchMapNode>* pLevel = &map;
    size_t nStart = 0;
    for (;;) {
        const size_t nEnd = path.find(u'\\', nStart);
        // substr makes a new string for every level, because the map is keyed by std::u16string;
        // that copy is part of the measured time.
        auto it = pLevel->find(path.substr(
            nStart, nEnd == std::u16string::npos ? std::u16string::npos : nEnd - nStart));
        if (it == pLevel->end()) {
            return nullptr;
        }
        if (nEnd == std::u16string::npos) {
            return it->second.m_pItem;
        }
        // The path continues although this entry is a leaf, so nothing can match.
        if (!it->second.m_children) {
            return nullptr;
        }
        pLevel = it->second.m_children.get();
        // Skips the backslash itself. A path that ends in one therefore looks up an empty id next.
        nStart = nEnd + 1;
    }
}

void BM_UnorderedMapFindPath(benchmark::State& state) {
    CompositionBenchTree& tree = CompositionBenchTreeOnce();
    size_t n = 0;
    for (auto _ : state) {
        // Takes the same path list in the same order as BM_ComposerFindItem.
        SC::ItemSerializer* p = CompositionBenchMapFind(tree.map, tree.paths[n]);
        benchmark::DoNotOptimize(p);
        n = (n + 1) % tree.paths.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapFindPath);

// ---------------------------------------------------------------- per frame

constexpr int kFrameBenchSpaces = 100;
// With 100 spaces this makes 10,000 items, the figure both frame benchmarks multiply by for their
// rate.
constexpr int kFrameBenchItemsPerSpace = 100;
constexpr int kFrameBenchKeys = 4;
// The last key is at frame 120 and the sampled times end at 119.5, so playback stays within the
// keys and does not depend on how either library treats time beyond them.
constexpr int kFrameBenchFrames = 120;

// The keyed positions of item n: key frames 0, 40, 80, 120.
S3DVector FrameBenchPosition(int n, int k) {
    return {static_cast<double>((n * 7 + k * 13) % 100), static_cast<double>(k * 10),
            static_cast<double>(n % 17)};
}

std::unique_ptr<SC::Composition> FrameBenchComposition() {
    auto pComposition = std::make_unique<SC::Composition>();
    int n = 0;
    for (int s = 0; s < kFrameBenchSpaces; ++s) {
        auto* pSpace = new SC::SpaceSerializer();
        const std::u16string spaceId = CompositionBenchId("space", s);
        pComposition->AddItem(pComposition.get(), pSpace, spaceId.c_str());
        // n is not reset between spaces, so the ids run from item0 to item9999 without a repeat
        // and the same n selects the track in both benchmarks.
        for (int i = 0; i < kFrameBenchItemsPerSpace; ++i, ++n) {
            SC::ItemSerializer* pItem;
            // The kinds alternate within a space, so neighbouring items go through different apply
            // code.
            switch (n % 3) {
                case 0:
                    pItem = new SC::LightSerializer();
                    break;
                case 1:
                    pItem = new SC::CameraSerializer();
                    break;
                default:
                    pItem = new SC::ModelSerializer();
                    break;
            }
            const std::u16string id = CompositionBenchId("item", n);
            // The space is passed as the parent here, whereas the spaces themselves were added
            // with the composition as theirs.
            pComposition->AddItem(pSpace, pItem, id.c_str());
            // the camera's position row is its eye; the others move the item
            SC::Sequencer* p = pItem->GetOrCreateSequencer(SC::CommonSerializer::propPosition);
            for (int k = 0; k < kFrameBenchKeys; ++k) {
                // Just the frame is set; the speeds keep their defaults, unlike the keys in the
                // item benchmark.
                SC::KeyFrame key;
                key.m_nFrame = k * 40;
                p->InsertKey(k, key);
                p->SetVector(k, FrameBenchPosition(n, k));
            }
        }
    }
    // The first apply happens before timing and uses mode 2, while the loop uses mode 0.
    pComposition->ApplyAt(0.0, 2);
    return pComposition;
}

void BM_ComposerCompositionFrame(benchmark::State& state) {
    std::unique_ptr<SC::Composition> p = FrameBenchComposition();
    int frame = 0;
    for (auto _ : state) {
        // Advanced before use, so the first timed frame is 1.5 and the frame after 119.5 is 0.5.
        // The OpenSceneGraph loop steps in the same way.
        frame = (frame + 1) % kFrameBenchFrames;
        p->ApplyAt(frame + 0.5, 0);
        // Runs after ApplyAt, so the update works on the values of the current frame.
        p->Update(nullptr, 16);
    }
    state.SetItemsProcessed(state.iterations() * kFrameBenchSpaces * kFrameBenchItemsPerSpace);
}
BENCHMARK(BM_ComposerCompositionFrame)->Unit(benchmark::kMillisecond);

// Builds the same two-level tree from transforms. The manager samples the channels and the
// callback on each item turns the result into a matrix, so the loop covers both sampling and
// placing.
void BM_OsgUpdateTraversalFrame(benchmark::State& state) {
    osg::ref_ptr<osg::Group> root = new osg::Group();
    osg::ref_ptr<osgAnimation::BasicAnimationManager> manager =
        new osgAnimation::BasicAnimationManager();
    osg::ref_ptr<osgAnimation::Animation> animation = new osgAnimation::Animation();
    int n = 0;
    for (int s = 0; s < kFrameBenchSpaces; ++s) {
        osg::ref_ptr<osg::MatrixTransform> space = new osg::MatrixTransform();
        root->addChild(space.get());
        for (int i = 0; i < kFrameBenchItemsPerSpace; ++i, ++n) {
            osg::ref_ptr<osg::MatrixTransform> item = new osg::MatrixTransform();
            const std::string name = "item" + std::to_string(n);
            // A channel finds its callback by name: this name must equal the channel's target
            // name, and the stacked element's name must equal the channel's own name, "position".
            // A mismatch would leave the item unmoved.
            auto* callback = new osgAnimation::UpdateMatrixTransform(name);
            callback->getStackedTransforms().push_back(
                new osgAnimation::StackedTranslateElement("position"));
            item->setUpdateCallback(callback);
            space->addChild(item.get());
            auto* channel = new osgAnimation::Vec3LinearChannel();
            channel->setName("position");
            channel->setTargetName(name);
            for (int k = 0; k < kFrameBenchKeys; ++k) {
                const S3DVector v = FrameBenchPosition(n, k);
                // Key times are in frames, at 0, 40, 80 and 120, so the simulation time given to
                // the visitor below is in frames as well.
                channel->getOrCreateSampler()->getOrCreateKeyframeContainer()->push_back(
                    osgAnimation::Vec3Keyframe(
                        k * 40.0, osg::Vec3(static_cast<float>(v.x), static_cast<float>(v.y),
                                            static_cast<float>(v.z))));
            }
            animation->addChannel(channel);
        }
    }
    animation->setPlayMode(osgAnimation::Animation::LOOP);
    animation->computeDuration();
    manager->registerAnimation(animation.get());
    // As the root's callback the manager runs before the traversal reaches the items, so their
    // callbacks see values sampled for the current frame.
    root->setUpdateCallback(manager.get());
    manager->playAnimation(animation.get());
    osg::ref_ptr<osgUtil::UpdateVisitor> visitor = new osgUtil::UpdateVisitor();
    osg::ref_ptr<osg::FrameStamp> stamp = new osg::FrameStamp();
    // The manager takes its time from the visitor's frame stamp, so changing the stamp in the loop
    // is what moves the animation on.
    visitor->setFrameStamp(stamp.get());
    int frame = 0;
    unsigned int nFrameNumber = 0;
    // the first traversal links the channels to the callbacks
    stamp->setFrameNumber(++nFrameNumber);
    stamp->setSimulationTime(0.0);
    root->accept(*visitor);
    for (auto _ : state) {
        frame = (frame + 1) % kFrameBenchFrames;
        // Counts up without wrapping, while the simulation time loops, so each traversal is a new
        // frame to OpenSceneGraph.
        stamp->setFrameNumber(++nFrameNumber);
        stamp->setSimulationTime(frame + 0.5);
        // Clears the visitor's state from the previous traversal before it is used again.
        visitor->reset();
        root->accept(*visitor);
    }
    state.SetItemsProcessed(state.iterations() * kFrameBenchSpaces * kFrameBenchItemsPerSpace);
}
BENCHMARK(BM_OsgUpdateTraversalFrame)->Unit(benchmark::kMillisecond);

}  // namespace
