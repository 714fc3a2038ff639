// The scene tree's transforms and walks beside OpenSceneGraph on the same
// trees of osg::MatrixTransform nodes, and beside plain glm loops (a lower
// bound: the arithmetic alone, without a tree).
//
// - World transform at depth 8: an item under eight nested spaces
//   (S3DScene::Item::GetWorldTransform), against osg::computeLocalToWorld
//   over the node path of nine transforms, against nine glm compositions.
// - One frame of a 10,000-item tree (100 spaces of 100 items on random draw
//   layers): S3DScene::Space::Render for each drawn layer into a render
//   context that keeps the transformation stack and draws nothing, against a
//   NodeVisitor that accumulates every node's world matrix, against a glm
//   loop composing each item's world matrix.
#include <benchmark/benchmark.h>

#include <glm/glm.hpp>
#include <memory>
#include <osg/Group>
#include <osg/MatrixTransform>
#include <osg/NodeVisitor>
#include <random>
#include <vector>

#include "common/graphics/s3d/s3d_render_parameter_context.h"
#include "common/scene/s3d_scene_item.h"
#include "common/scene/s3d_scene_space.h"

namespace {

using namespace MirelGL;

// Times two jobs on nested placements: finding one item's world transform through a chain of
// parents, and walking a two-level tree of 10,000 items. Random placements come from fixed seeds
// and are converted to each library's matrix layout before timing starts. The chain benchmarks
// draw the same placements from the same seed in the same order, parents before the item. For the
// tree, a helper object builds and later unlinks the scene; the render runs walk it layer by
// layer, and the glm run copies its recorded placements into flat arrays.
constexpr int kDepth = 8;
constexpr int kSpaces = 100;
constexpr int kItemsPerSpace = 100;

// A placement: a rotation about a random axis, scaled, and a position.
struct BenchPlacement {
    S3DMatrix m;
    S3DVector p;
};

// Builds a placement from a fixed sequence of random draws, so equal seeds give equal placements.
// Adding, removing or reordering a draw changes all placements that follow.
BenchPlacement RandomPlacement(std::mt19937& rng) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    // The shift by 2 keeps az at 1 or above, so the axis length is at least 1 and the divisions by
    // l below cannot meet zero.
    const double ax = unit(rng), ay = unit(rng), az = unit(rng) + 2.0;
    const double l = std::sqrt(ax * ax + ay * ay + az * az);
    const double angle = 3.0 * unit(rng);
    const double s = std::sin(angle / 2);
    // A unit quaternion for the turn: cosine of the half angle first, then the normalised axis
    // times its sine. The angle lies between -3 and 3 radians.
    S3DQuaternion q(std::cos(angle / 2), ax / l * s, ay / l * s, az / l * s);
    BenchPlacement b;
    q.GetMatrix(b.m);
    // Maps a draw from [-1, 1) to a scale from 0.75 up to 1.25: -1 gives 0.75 and 0 gives 1. The
    // scale stays around 1, so eight nested levels neither blow up nor vanish.
    const double scale = 0.75 + 0.5 * (unit(rng) + 1.0) / 2.0;
    for (auto& row : b.m.m) {
        for (double& v : row) {
            v *= scale;
        }
    }
    b.p = {10 * unit(rng), 10 * unit(rng), 10 * unit(rng)};
    return b;
}

osg::Matrixd ToOsg(const BenchPlacement& b) {
    // osg multiplies row vectors: the transpose of our column form, the
    // translation in the last row
    osg::Matrixd m;
    // The arguments fill osg's matrix row by row, so each of our columns becomes a row: m[0][1]
    // lands in row 1, column 0.
    m.set(b.m.m[0][0], b.m.m[1][0], b.m.m[2][0], 0.0, b.m.m[0][1], b.m.m[1][1], b.m.m[2][1], 0.0,
          b.m.m[0][2], b.m.m[1][2], b.m.m[2][2], 0.0, b.p.x, b.p.y, b.p.z, 1.0);
    return m;
}

glm::dmat3 ToGlmMatrix(const S3DMatrix& m) {
    glm::dmat3 g;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // glm picks the column with the first index and our matrix the row, hence the swapped
            // indices.
            g[c][r] = m.m[r][c];
        }
    }
    return g;
}

// ------------------------------------------------------------ depth 8

void BM_SceneItemWorldTransformDepth8(benchmark::State& state) {
    // The same seed as in the two other depth benchmarks, so all three compose equal numbers.
    std::mt19937 rng(1);
    std::vector<std::unique_ptr<S3DScene::Space>> spaces;
    for (int i = 0; i < kDepth; ++i) {
        spaces.push_back(std::make_unique<S3DScene::Space>());
        const BenchPlacement b = RandomPlacement(rng);
        spaces.back()->m_matrix = b.m;
        spaces.back()->m_position = b.p;
        // Each space is hung under the one before it: spaces[0] is the outermost and the last one
        // holds the item.
        if (i > 0) {
            spaces[i - 1]->AddSpace(spaces.back().get());
        }
    }
    S3DScene::Item item;
    spaces.back()->AddItem(&item);
    const BenchPlacement b = RandomPlacement(rng);
    item.m_info.m_matrix = b.m;
    item.m_info.m_position = b.p;
    S3DMatrix m;
    S3DVector p;
    for (auto _ : state) {
        item.GetWorldTransform(m, p);
        benchmark::DoNotOptimize(m);
        benchmark::DoNotOptimize(p);
    }
    // Spaces and item belong to the local variables, not to the tree, so the links are taken apart
    // before the owners destroy them.
    spaces.back()->RemoveAllItems();
    for (auto& s : spaces) {
        s->RemoveAllSpaces();
    }
}
BENCHMARK(BM_SceneItemWorldTransformDepth8);

void BM_OsgComputeLocalToWorldDepth8(benchmark::State& state) {
    std::mt19937 rng(1);
    osg::ref_ptr<osg::MatrixTransform> root;
    osg::MatrixTransform* pParent = nullptr;
    for (int i = 0; i <= kDepth; ++i) {  // eight spaces and the item
        osg::ref_ptr<osg::MatrixTransform> node =
            new osg::MatrixTransform(ToOsg(RandomPlacement(rng)));
        // Only the top node needs a reference held here; each later node is kept alive by its
        // parent.
        if (pParent == nullptr) {
            root = node;
        } else {
            pParent->addChild(node);
        }
        pParent = node.get();
    }
    // Each node has a single parent, so there is exactly one path, from the root down to the
    // item's node. It is looked up before the loop, so the timing covers only the matrix products.
    const osg::NodePath path = pParent->getParentalNodePaths()[0];
    for (auto _ : state) {
        osg::Matrixd m = osg::computeLocalToWorld(path);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_OsgComputeLocalToWorldDepth8);

void BM_GlmWorldTransformDepth8(benchmark::State& state) {
    std::mt19937 rng(1);
    std::vector<glm::dmat3> matrices;
    std::vector<glm::dvec3> positions;
    for (int i = 0; i <= kDepth; ++i) {
        const BenchPlacement b = RandomPlacement(rng);
        matrices.push_back(ToGlmMatrix(b.m));
        positions.push_back({b.p.x, b.p.y, b.p.z});
    }
    for (auto _ : state) {
        // Makes the input look used and possibly changed in each iteration, so that the compiler
        // does not work out the result once and move it out of the loop.
        benchmark::DoNotOptimize(matrices.data());
        glm::dmat3 m = matrices[0];
        glm::dvec3 p = positions[0];
        for (int i = 1; i <= kDepth; ++i) {
            // The position goes first because it needs the matrix of the parents alone; after the
            // next line m already contains this level's own rotation and scale.
            p = p + m * positions[i];
            m = m * matrices[i];
        }
        benchmark::DoNotOptimize(m);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_GlmWorldTransformDepth8);

// ------------------------------------------------------------ 10,000 items

// A render context that keeps its transformation stack and state (the
// parameter context's) and draws nothing.
class BenchStackContext : public S3DRenderParameterContext {
public:
    int FillClearTarget(uint32_t, uint64_t) override { return 0; }
    int FillRectangle(int32_t, int32_t, int32_t, int32_t, uint32_t, double, uint32_t) override {
        return 0;
    }
    int FillPolygon(const MGLVector2D*, uint32_t, uint32_t, double, uint32_t) override { return 0; }
    int DrawImage(const MGLPaintParam&, MGLImageObject*, const MGLRect*) override { return 0; }
    int Flush() override { return 0; }
    int Finish() override { return 0; }
    int AddIndexedTriangleList(S3DMaterial*, uint32_t, uint32_t, uint32_t, const S3DFloatVector4*,
                               const S3DFloatVector4*, const float*, const S3DColorTransform*,
                               const uint32_t*) override {
        return 0;
    }
    int AddTriangleStrip(S3DMaterial*, uint32_t, uint32_t, const S3DFloatVector4*,
                         const S3DFloatVector4*, const float*, const S3DColorTransform*) override {
        return 0;
    }
    int AddIndexedPrimitiveList(S3DMaterial*, uint32_t, uint32_t, uint32_t, uint32_t,
                                const S3DFloatVector4*, const S3DFloatVector4*, const float*,
                                const S3DColorTransform*, const uint32_t*) override {
        return 0;
    }
    int AddVertexBuffer(S3DMaterial*, uint32_t, S3DVertexBufferInterface*, uint32_t, int32_t,
                        uint32_t, const float*, const S3DColorTransform*) override {
        return 0;
    }
};

// A render context that keeps nothing and draws nothing: every call of the
// walks returns at once.
class BenchNullContext : public BenchStackContext {
public:
    // Replacing the stack calls too leaves the cost of the tree walk itself. The difference
    // between this context's run and the stack context's run is the price of keeping the
    // transformations.
    int PushTransformation() override { return 0; }
    int PopTransformation() override { return 0; }
    int AddMatrixTransformation(const double*, const double*, const S3DColorTransform*,
                                uint32_t) override {
        return 0;
    }
    int SetMatrixTransformation(const double*, const double*, const S3DColorTransform*,
                                uint32_t) override {
        return 0;
    }
    void SetShadingFlag(uint64_t) override {}
    // The getters answer with fixed values whatever was set before, so a caller that saves and
    // restores state gets 0 and null back.
    uint64_t GetShadingFlag() override { return 0; }
    int SetCustomShader(SSystem::SObject*) override { return 0; }
    SSystem::SObject* GetCustomShader() override { return nullptr; }
    int SetShaderParameter(const char16_t*, uint32_t, const void*, uint32_t) override { return 0; }
};

// The drawn layers: 6 to 19 but the layered-space pass.
bool BenchDrawnLayer(int32_t n) {
    // Fourteen layers less one leave thirteen, which is the number of walks in a full frame.
    return n >= s3dLayerBackscape && n <= s3dLayerEffect2 && n != s3dLayerLayeredSpace;
}

// Owns a scene of 100 spaces with 100 items each, together with the placements they were given.
// Both placement lists follow creation order, so item i of space s is entry s * 100 + i. The
// spaces and items are owned by the vectors while the scene links to them by plain pointer, and
// the destructor undoes those links.
struct BenchTree {
    S3DScene scene;
    std::vector<std::unique_ptr<S3DScene::Space>> spaces;
    std::vector<std::unique_ptr<S3DScene::Item>> items;
    std::vector<BenchPlacement> spacePlacements;
    std::vector<BenchPlacement> itemPlacements;

    BenchTree() {
        std::mt19937 rng(2);
        S3DScene::Space* pRoot = scene.GetRootSpace();
        // No pre-pass runs in these benchmarks, so the flags it would set are written by hand,
        // here for the root and below for each space.
        pRoot->m_effectiveFlags = 1;
        for (int s = 0; s < kSpaces; ++s) {
            auto pSpace = std::make_unique<S3DScene::Space>();
            const BenchPlacement b = RandomPlacement(rng);
            spacePlacements.push_back(b);
            pSpace->m_matrix = b.m;
            pSpace->m_position = b.p;
            pRoot->AddSpace(pSpace.get());
            uint32_t nMask = 0;
            for (int i = 0; i < kItemsPerSpace; ++i) {
                auto pItem = std::make_unique<S3DScene::Item>();
                const BenchPlacement c = RandomPlacement(rng);
                itemPlacements.push_back(c);
                pItem->m_info.m_matrix = c.m;
                pItem->m_info.m_position = c.p;
                int32_t nLayer;
                // Draws again until a drawn layer comes up, so each item lies on a layer that a
                // full frame visits. The number of random draws per item therefore varies.
                do {
                    nLayer = static_cast<int32_t>(rng() % s3dDrawLayerCount);
                } while (!BenchDrawnLayer(nLayer));
                pItem->m_drawLayer = nLayer;
                // The mask collects the layers of the space's items; a bit left unset means that
                // the space holds no item on that layer.
                nMask |= s3dDrawLayerBit(nLayer);
                pSpace->AddItem(pItem.get());
                // Moving the owner leaves the item at its address, so the pointer given to the
                // space stays good even when the vector grows.
                items.push_back(std::move(pItem));
            }
            // as the pre-pass leaves them
            pSpace->m_effectiveFlags = 1;
            pSpace->m_effectiveLayerMask = nMask;
            spaces.push_back(std::move(pSpace));
        }
    }
    ~BenchTree() {
        // Members are destroyed in reverse order: items, then spaces, and the scene last.
        // Unlinking first, items from spaces and then spaces from the root, means that no
        // container still points to an object that is already gone.
        for (auto& s : spaces) {
            s->RemoveAllItems();
        }
        scene.GetRootSpace()->RemoveAllSpaces();
    }
};

// One frame: every drawn layer in turn (items are drawn on their layer).
template <class Context>
void BM_SceneSpaceRender10000(benchmark::State& state) {
    BenchTree tree;
    Context context;
    S3DScene::Space* pRoot = tree.scene.GetRootSpace();
    for (auto _ : state) {
        // A frame is thirteen walks over the same tree, one per drawn layer, and not one walk that
        // draws everything.
        for (int32_t nLayer = 0; nLayer < s3dDrawLayerCount; ++nLayer) {
            if (BenchDrawnLayer(nLayer)) {
                pRoot->Render(&tree.scene, &context, 0, nLayer, 0, 0);
            }
        }
        benchmark::ClobberMemory();
    }
    // Counts the tree's 10,000 items once per frame, although the tree is walked several times.
    state.SetItemsProcessed(state.iterations() * kSpaces * kItemsPerSpace);
}
// The template is measured with both contexts; the explicit names give the two runs short,
// distinct labels.
BENCHMARK(BM_SceneSpaceRender10000<BenchNullContext>)->Name("BM_SceneSpaceRender10000/null");
BENCHMARK(BM_SceneSpaceRender10000<BenchStackContext>)->Name("BM_SceneSpaceRender10000/stack");

// One layer of the frame (the static_item1 pass, about a thirteenth of the
// items), into the null context.
void BM_SceneSpaceRenderOneLayer10000(benchmark::State& state) {
    BenchTree tree;
    BenchNullContext context;
    S3DScene::Space* pRoot = tree.scene.GetRootSpace();
    for (auto _ : state) {
        pRoot->Render(&tree.scene, &context, 0, s3dLayerStaticItem1, 0, 0);
        benchmark::ClobberMemory();
    }
    // The rate counts all 10,000 items of the tree, not the roughly 770 that lie on this layer, so
    // it tells how fast the tree is passed over.
    state.SetItemsProcessed(state.iterations() * kSpaces * kItemsPerSpace);
}
BENCHMARK(BM_SceneSpaceRenderOneLayer10000);

// Accumulates the world matrix of every transform it visits.
class BenchAccumulateVisitor : public osg::NodeVisitor {
public:
    // Room for 16 levels is set aside so that the stack does not allocate during the walk; the
    // tree used here needs two.
    BenchAccumulateVisitor() : osg::NodeVisitor(TRAVERSE_ALL_CHILDREN) { m_stack.reserve(16); }
    void apply(osg::Transform& transform) override {
        // Starts from the parent's world matrix, or from the identity for a transform with no
        // transform above it. It is a copy, so the parent's entry stays intact for its other
        // children.
        osg::Matrixd m = m_stack.empty() ? osg::Matrixd() : m_stack.back();
        transform.computeLocalToWorldMatrix(m, this);
        // Pushed before the children are visited, so that they find it on top, and popped
        // afterwards, so that siblings start from their common parent again.
        m_stack.push_back(m);
        // With row vectors the translation is in the last row, so this adds the world x position;
        // the sum gives the walk a result that must be computed.
        m_rSum += m(3, 0);
        traverse(transform);
        m_stack.pop_back();
    }
    std::vector<osg::Matrixd> m_stack;
    double m_rSum = 0.0;
};

void BM_OsgAccumulateWorld10000(benchmark::State& state) {
    std::mt19937 rng(2);
    // The root is a plain group without a matrix, so the visitor's stack is still empty when it
    // reaches each space.
    osg::ref_ptr<osg::Group> root = new osg::Group();
    for (int s = 0; s < kSpaces; ++s) {
        osg::ref_ptr<osg::MatrixTransform> space =
            new osg::MatrixTransform(ToOsg(RandomPlacement(rng)));
        for (int i = 0; i < kItemsPerSpace; ++i) {
            space->addChild(new osg::MatrixTransform(ToOsg(RandomPlacement(rng))));
            rng();  // (the layer draw of the scene's tree)
        }
        root->addChild(space);
    }
    BenchAccumulateVisitor visitor;
    for (auto _ : state) {
        // Reset for each frame, so the sum covers one walk and does not grow with the number of
        // iterations.
        visitor.m_rSum = 0.0;
        root->accept(visitor);
        benchmark::DoNotOptimize(visitor.m_rSum);
    }
    state.SetItemsProcessed(state.iterations() * kSpaces * kItemsPerSpace);
}
BENCHMARK(BM_OsgAccumulateWorld10000);

void BM_GlmWorld10000(benchmark::State& state) {
    // The tree serves only as the source of the placements; they are copied into arrays before the
    // loop, and the timed part touches no scene objects.
    BenchTree tree;
    std::vector<glm::dmat3> sm, im;
    std::vector<glm::dvec3> sp, ip;
    for (const BenchPlacement& b : tree.spacePlacements) {
        sm.push_back(ToGlmMatrix(b.m));
        sp.push_back({b.p.x, b.p.y, b.p.z});
    }
    for (const BenchPlacement& b : tree.itemPlacements) {
        im.push_back(ToGlmMatrix(b.m));
        ip.push_back({b.p.x, b.p.y, b.p.z});
    }
    for (auto _ : state) {
        double rSum = 0.0;
        for (int s = 0; s < kSpaces; ++s) {
            for (int i = 0; i < kItemsPerSpace; ++i) {
                // Finds the item in the flat list: item 7 of space 3 is entry 307.
                const int k = s * kItemsPerSpace + i;
                const glm::dmat3 m = sm[s] * im[k];
                // The item's position is turned and scaled by its space before the space's own
                // position is added. There is only one level above the item, so a single
                // composition gives its world transform.
                const glm::dvec3 p = sp[s] + sm[s] * ip[k];
                rSum += m[0][0] + p.x;
            }
        }
        benchmark::DoNotOptimize(rSum);
    }
    state.SetItemsProcessed(state.iterations() * kSpaces * kItemsPerSpace);
}
BENCHMARK(BM_GlmWorld10000);

}  // namespace
