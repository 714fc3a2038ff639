// What render contexts and vertex buffers keep of other VM objects: target
// and depth images, materials and source buffers that VM code releases while
// they are in use, and references between vertex buffers that would close a
// cycle.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/graphics/s3d/s3d_render_buffer.h"
#include "common/graphics/s3d/s3d_render_buffered_context.h"
#include "common/graphics/s3d/s3d_render_context.h"
#include "common/image/mgl_image.h"
#include "common/vm_bindings/graphics/vcs_material_object.h"
#include "common/vm_bindings/graphics/vcs_render_context_object.h"
#include "graphics_bindings_test_support.h"

namespace {

using namespace VCSMirel2;
using GraphicsBindingsTest::GraphicsRig;
using GraphicsBindingsTest::NewVMImage;

constexpr int32_t kKeepSide = 32;

// A rig with one triangle in VM memory that faces a camera at the origin,
// and the natives that make, fill and draw buffers and contexts.
class KeepRig : public GraphicsRig {
public:
    KeepRig() {
        const float v[12] = {-8, -8, 40, 1, 8, -8, 40, 1, 0, 8, 40, 1};
        m_nVertices = Alloc(48);
        std::memcpy(Host(m_nVertices, 48), v, 48);
        const float n[12] = {0, 0, -1, 0, 0, 0, -1, 0, 0, 0, -1, 0};
        m_nNormals = Alloc(48);
        std::memcpy(Host(m_nNormals, 48), n, 48);
        const uint32_t idx[3] = {0, 1, 2};
        m_nIndices = Alloc(12);
        std::memcpy(Host(m_nIndices, 12), idx, 12);
        MirelGL::MGLImageBufferInfo info{};
        MirelGL::mglInitImageBufferInfo(&info);
        info.format = MirelGL::formatARGB;
        info.depth = 32;
        info.width = kKeepSide;
        info.height = kKeepSide;
        m_target.CreateBuffer(&info, 0, 1, 0);
        info.format = MirelGL::formatZ;
        m_depth.CreateBuffer(&info, 0, 1, 0);
    }
    // The contexts go before the images they draw into.
    ~KeepRig() { Vm().ResetObjectSpace(nullptr); }
    uint64_t Material() { return Add(vcs_new_object_MirelGL_Material(Ctx(), 0)); }
    // A context made as a VM object of its class (the standard or the
    // hybrid one), drawing into the engine image as Context's do.
    uint64_t ObjectContext(Object* pObject) {
        const uint64_t nRc = Add(pObject);
        auto* pRc = ObjectOf<RenderContextObject>(nRc);
        EXPECT_NE(pRc, nullptr);
        if (pRc != nullptr && pRc->GetContext() != nullptr) {
            EXPECT_EQ(pRc->GetContext()->AttachTargetImage(&m_target, &m_depth, nullptr), 0);
            const MirelGL::S3DProjectionScreen screen{kKeepSide / 2.0f, kKeepSide / 2.0f, 40.0f};
            pRc->GetContext()->SetProjectionScreen(screen, 1.0, 1.0);
            pRc->GetContext()->SetZClipRange(1.0, 1000.0);
        }
        return nRc;
    }
    uint64_t Buffer() { return Add(vcs_new_object_MirelGL_VertexBuffer(Ctx(), 0)); }
    // A context of the kind of NewContext, drawing into an engine image.
    uint64_t Context(uint32_t nKind) {
        EXPECT_EQ(Call(u"MirelGL::RenderContext::NewContext", {nKind}), u"<null>");
        const uint64_t nRc = R0();
        auto* pRc = ObjectOf<RenderContextObject>(nRc);
        EXPECT_NE(pRc, nullptr);
        if (pRc != nullptr && pRc->GetContext() != nullptr) {
            EXPECT_EQ(pRc->GetContext()->AttachTargetImage(&m_target, &m_depth, nullptr), 0);
            pRc->GetContext()->FillClearTarget(0xFF102030u, 3);
            const MirelGL::S3DProjectionScreen screen{kKeepSide / 2.0f, kKeepSide / 2.0f, 40.0f};
            pRc->GetContext()->SetProjectionScreen(screen, 1.0, 1.0);
            pRc->GetContext()->SetZClipRange(1.0, 1000.0);
        }
        return nRc;
    }
    std::u16string Triangle(const char16_t* pwszFamily, uint64_t nSink, uint64_t nMaterial) {
        const std::u16string strName = std::u16string(pwszFamily) + u"::AddIndexedTriangleList";
        return Call(strName.c_str(),
                    {nSink, nMaterial, 0, 1, 3, m_nVertices, m_nNormals, 0, 0, m_nIndices});
    }
    // A reference to meshes 0 to nEnd of the source (negative: to its last
    // mesh now).
    std::u16string Reference(uint64_t nSink, uint64_t nMaterial, uint64_t nSource,
                             int32_t nEnd = -1) {
        return Call(u"MirelGL::VertexBuffer::AddVertexBuffer",
                    {nSink, nMaterial, 0, nSource, 0, uint64_t(int64_t(nEnd))});
    }
    // A frame: Begin3DRenderer, the buffer (0: none) drawn into the
    // context, End3DRenderer and Finish.
    void Frame(uint64_t nRc, uint64_t nBuffer) {
        EXPECT_EQ(Call(u"MirelGL::RenderContext::Begin3DRenderer", {nRc, 0}), u"<null>");
        if (nBuffer != 0) {
            EXPECT_EQ(Call(u"MirelGL::VertexBuffer::RenderBufferTo",
                           {nBuffer, nRc, 0, 0, ~0ull, 0, 0, 0}),
                      u"<null>");
        }
        EXPECT_EQ(Call(u"MirelGL::RenderContext::End3DRenderer", {nRc, 0}), u"<null>");
        Finish(nRc);
    }
    void Finish(uint64_t nRc) {
        if (auto* pRc = ObjectOf<RenderContextObject>(nRc); pRc && pRc->GetContext()) {
            pRc->GetContext()->Finish();
        }
    }
    MirelGL::S3DRenderBuffer* Inner(uint64_t nBuffer) {
        auto* p = ObjectOf<VertexBufferObject>(nBuffer);
        return p != nullptr ? vslDynamicCast<MirelGL::S3DRenderBuffer>(p->GetInnerBuffer())
                            : nullptr;
    }
    uint64_t m_nVertices = 0;
    uint64_t m_nNormals = 0;
    uint64_t m_nIndices = 0;
    MirelGL::MGLImage m_target;
    MirelGL::MGLImage m_depth;
};

const char16_t* const kBuffer = u"MirelGL::VertexBuffer";
const char16_t* const kContext = u"MirelGL::RenderContext";

// A VM image attached as a render context's target or depth image and then
// released leaves the context first: the context draws, clears and
// presents afterwards without touching it, for every kind of software
// context. An image replaced by another is let go of: releasing it leaves
// the new target attached.
TEST(VmGraphicsKeepAlive, ReleasedTargetOrDepthImageLeavesTheContext) {
    struct Case {
        uint32_t nKind;
        bool bReleaseDepth;
    } cases[] = {{0, false}, {0, true}, {2, false}, {2, true}, {7, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.nKind << " depth " << c.bReleaseDepth);
        KeepRig rig;
        EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::NewContext", {c.nKind}), u"<null>");
        const uint64_t nRc = rig.R0();
        auto* pRc = rig.ObjectOf<RenderContextObject>(nRc)->GetContext();
        ASSERT_NE(pRc, nullptr);
        const uint64_t nImage = rig.Add(NewVMImage(kKeepSide, kKeepSide));
        const uint64_t nDepth = rig.Add(NewVMImage(kKeepSide, kKeepSide));
        const uint64_t nMaterial = rig.Material();
        ASSERT_EQ(rig.Call(u"MirelGL::PaintContext::AttachTargetImage", {nRc, nImage, nDepth, 0}),
                  u"<null>");
        ASSERT_EQ(rig.R0(), 0u);
        EXPECT_EQ(pRc->GetTargetImage(), rig.ObjectOf<MirelGL::MGLImageObject>(nImage));

        rig.Vm().ReleaseObject(c.bReleaseDepth ? nDepth : nImage, nullptr);
        EXPECT_EQ(pRc->GetTargetImage(), nullptr);
        // Drawing, clearing and presenting reach no released image.
        EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::Begin3DRenderer", {nRc, 0}), u"<null>");
        EXPECT_EQ(rig.Triangle(kContext, nRc, nMaterial), u"<null>");
        EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::End3DRenderer", {nRc, 0}), u"<null>");
        EXPECT_EQ(rig.Call(u"MirelGL::PaintContext::FillClearTarget", {nRc, 0xFF00FF00u, 3}),
                  u"<null>");
        EXPECT_EQ(rig.Call(u"MirelGL::PaintContext::Flush", {nRc}), u"<null>");
        EXPECT_EQ(rig.Call(u"MirelGL::PaintContext::Finish", {nRc}), u"<null>");
        EXPECT_EQ(rig.Call(u"MirelGL::PaintContext::DetachTargetImage", {nRc}), u"<null>");
        // The other image is no longer kept by the context: it goes alone.
        rig.Vm().ReleaseObject(c.bReleaseDepth ? nImage : nDepth, nullptr);
        rig.Vm().ReleaseObject(nRc, nullptr);
    }
}

TEST(VmGraphicsKeepAlive, ReplacedTargetImageIsLetGo) {
    KeepRig rig;
    const uint64_t nRc = rig.Add(vcs_new_object_MirelGL_RenderContext(rig.Ctx(), 0));
    auto* pRc = rig.ObjectOf<RenderContextObject>(nRc)->GetContext();
    const uint64_t nFirst = rig.Add(NewVMImage(kKeepSide, kKeepSide));
    const uint64_t nSecond = rig.Add(NewVMImage(kKeepSide, kKeepSide));
    ASSERT_EQ(rig.Call(u"MirelGL::PaintContext::AttachTargetImage", {nRc, nFirst, 0, 0}),
              u"<null>");
    ASSERT_EQ(rig.Call(u"MirelGL::PaintContext::AttachTargetImage", {nRc, nSecond, 0, 0}),
              u"<null>");
    rig.Vm().ReleaseObject(nFirst, nullptr);
    EXPECT_EQ(pRc->GetTargetImage(), rig.ObjectOf<MirelGL::MGLImageObject>(nSecond));
    EXPECT_EQ(rig.Call(u"MirelGL::PaintContext::FillClearTarget", {nRc, 0xFF0000FFu, 3}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    // The context goes first; the image it kept goes later on its own.
    rig.Vm().ReleaseObject(nRc, nullptr);
    rig.Vm().ReleaseObject(nSecond, nullptr);
}

// A material or a source buffer that a vertex buffer's meshes use, released
// first: the buffer forgets it (a mesh's material falls back to the
// buffer's default, a reference to a released buffer is no longer drawn)
// and draws its other meshes, into every kind of software context.
TEST(VmGraphicsKeepAlive, BufferForgetsAReleasedMaterialOrSource) {
    enum Released { kMeshMaterial, kReferenceMaterial, kSource };
    for (uint32_t nKind : {0u, 2u}) {
        for (Released released : {kMeshMaterial, kReferenceMaterial, kSource}) {
            SCOPED_TRACE(testing::Message() << "kind " << nKind << " released " << released);
            KeepRig rig;
            const uint64_t nRc = rig.Context(nKind);
            const uint64_t nMeshMaterial = rig.Material();
            const uint64_t nReferenceMaterial = rig.Material();
            const uint64_t nSourceMaterial = rig.Material();
            const uint64_t nSource = rig.Buffer();
            const uint64_t nBuffer = rig.Buffer();
            ASSERT_EQ(rig.Triangle(kBuffer, nSource, nSourceMaterial), u"<null>");
            ASSERT_EQ(rig.Triangle(kBuffer, nBuffer, nMeshMaterial), u"<null>");
            ASSERT_EQ(rig.Reference(nBuffer, nReferenceMaterial, nSource), u"<null>");
            ASSERT_EQ(rig.R0(), 0u);
            MirelGL::S3DRenderBuffer* pInner = rig.Inner(nBuffer);
            ASSERT_EQ(pInner->GetMeshCount(), 2u);
            const auto nGone = reinterpret_cast<uintptr_t>(
                released == kMeshMaterial
                    ? static_cast<void*>(rig.ObjectOf<MirelGL::S3DMaterial>(nMeshMaterial))
                : released == kReferenceMaterial
                    ? static_cast<void*>(rig.ObjectOf<MirelGL::S3DMaterial>(nReferenceMaterial))
                    : static_cast<void*>(rig.Inner(nSource)));

            rig.Vm().ReleaseObject(released == kMeshMaterial        ? nMeshMaterial
                                   : released == kReferenceMaterial ? nReferenceMaterial
                                                                    : nSource,
                                   nullptr);
            ASSERT_EQ(pInner->GetMeshCount(), 2u);
            for (uint32_t i = 0; i < 2; ++i) {
                EXPECT_NE(reinterpret_cast<uintptr_t>(pInner->GetMesh(i)->pMaterial), nGone) << i;
                EXPECT_NE(reinterpret_cast<uintptr_t>(pInner->GetMesh(i)->pReference), nGone) << i;
            }
            EXPECT_TRUE(pInner->IsEnabledToRenderMesh(0));
            EXPECT_EQ(pInner->IsEnabledToRenderMesh(1), released != kSource);
            rig.Frame(nRc, nBuffer);
            // Enabling the forgotten reference again draws nothing from it.
            EXPECT_EQ(
                rig.Call(u"MirelGL::VertexBuffer::EnableToRenderMesh", {nBuffer, 0, ~0ull, 1}),
                u"<null>");
            rig.Frame(nRc, nBuffer);
            rig.Vm().ReleaseObject(nBuffer, nullptr);
            rig.Vm().ReleaseObject(nRc, nullptr);
        }
    }
}

// What a context recorded or has still to draw, of a material or a buffer
// released before the frame ends, is drawn before the object goes: through
// its own geometry natives, through a buffer drawn into it, and through a
// buffer whose source buffer uses the material.
TEST(VmGraphicsKeepAlive, ContextFinishesWhatUsesAReleasedObject) {
    enum Path { kOwnTriangle, kOwnReference, kDrawnBuffer, kDrawnMaterial, kNestedMaterial };
    for (uint32_t nKind : {0u, 2u}) {
        for (Path path :
             {kOwnTriangle, kOwnReference, kDrawnBuffer, kDrawnMaterial, kNestedMaterial}) {
            SCOPED_TRACE(testing::Message() << "kind " << nKind << " path " << path);
            KeepRig rig;
            const uint64_t nRc = rig.Context(nKind);
            const uint64_t nMaterial = rig.Material();
            const uint64_t nOther = rig.Material();
            const uint64_t nSource = rig.Buffer();
            const uint64_t nBuffer = rig.Buffer();
            uint64_t nReleased = nMaterial;
            ASSERT_EQ(rig.Call(u"MirelGL::RenderContext::Begin3DRenderer", {nRc, 0}), u"<null>");
            switch (path) {
                case kOwnTriangle:
                    ASSERT_EQ(rig.Triangle(kContext, nRc, nMaterial), u"<null>");
                    break;
                case kOwnReference:
                    ASSERT_EQ(rig.Triangle(kBuffer, nSource, nOther), u"<null>");
                    ASSERT_EQ(rig.Call(u"MirelGL::RenderContext::AddVertexBuffer",
                                       {nRc, nMaterial, 0, nSource, 0, ~0ull, 0, 0, 0}),
                              u"<null>");
                    nReleased = nSource;
                    break;
                case kDrawnBuffer:
                case kDrawnMaterial:
                    ASSERT_EQ(rig.Triangle(kBuffer, nBuffer, nMaterial), u"<null>");
                    ASSERT_EQ(rig.Call(u"MirelGL::VertexBuffer::RenderBufferTo",
                                       {nBuffer, nRc, 0, 0, ~0ull, 0, 0, 0}),
                              u"<null>");
                    nReleased = path == kDrawnBuffer ? nBuffer : nMaterial;
                    break;
                case kNestedMaterial:
                    ASSERT_EQ(rig.Triangle(kBuffer, nSource, nMaterial), u"<null>");
                    ASSERT_EQ(rig.Reference(nBuffer, nOther, nSource), u"<null>");
                    ASSERT_EQ(rig.Call(u"MirelGL::VertexBuffer::RenderBufferTo",
                                       {nBuffer, nRc, 0, 0, ~0ull, 0, 0, 0}),
                              u"<null>");
                    break;
            }
            // A buffered context has recorded the frame so far; it is drawn
            // (and let go) before the object goes.
            auto* pBuffered = vslDynamicCast<MirelGL::S3DRenderBufferedContext>(
                rig.ObjectOf<RenderContextObject>(nRc)->GetContext());
            EXPECT_EQ(pBuffered != nullptr, nKind == 2);
            if (pBuffered != nullptr) {
                EXPECT_FALSE(pBuffered->IsQueueIdle());
            }
            rig.Vm().ReleaseObject(nReleased, nullptr);
            if (pBuffered != nullptr) {
                EXPECT_TRUE(pBuffered->IsQueueIdle());
            }
            EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::End3DRenderer", {nRc, 0}), u"<null>");
            rig.Finish(nRc);
            rig.Frame(nRc, path == kDrawnBuffer ? 0 : nBuffer);
            rig.Vm().ReleaseObject(nRc, nullptr);
        }
    }
}

// A reference that would close a cycle of vertex buffers is refused with
// the bad-parameter result and adds nothing: a buffer to itself, two
// buffers to each other, and the last link of a longer ring; drawing the
// buffers afterwards ends.
TEST(VmGraphicsKeepAlive, ReferencesThatCloseACycleAreRefused) {
    KeepRig rig;
    const uint64_t nRc = rig.Context(0);
    const uint64_t nMaterial = rig.Material();
    uint64_t n[4];
    for (uint64_t& nBuffer : n) {
        nBuffer = rig.Buffer();
        ASSERT_EQ(rig.Triangle(kBuffer, nBuffer, nMaterial), u"<null>");
    }
    struct Link {
        int nSink, nSource;
        bool bAccepted;
    } links[] = {
        {0, 0, false},  // itself
        {0, 1, true},   // A -> B
        {1, 0, false},  // B -> A closes A -> B -> A
        {1, 2, true},   // B -> C
        {2, 3, true},   // C -> D
        {3, 0, false},  // D -> A closes the ring of four
        {3, 1, false},  // D -> B closes B -> C -> D -> B
        {2, 0, false},  // C -> A closes A -> B -> C -> A
        {0, 3, true},   // A -> D: a second path to D, no cycle
        {0, 2, true},   // A -> C again: the same edge twice, no cycle
    };
    for (const Link& link : links) {
        SCOPED_TRACE(testing::Message() << link.nSink << " -> " << link.nSource);
        const uint32_t nBefore = rig.Inner(n[link.nSink])->GetMeshCount();
        ASSERT_EQ(rig.Reference(n[link.nSink], nMaterial, n[link.nSource]), u"<null>");
        if (link.bAccepted) {
            EXPECT_EQ(rig.R0(), 0u);
            EXPECT_EQ(rig.Inner(n[link.nSink])->GetMeshCount(), nBefore + 1);
        } else {
            EXPECT_EQ(rig.R0(), uint64_t(MirelGL::s3dResultBadParameter));
            EXPECT_EQ(rig.Inner(n[link.nSink])->GetMeshCount(), nBefore);
        }
    }
    // Every buffer draws, through all it refers to, and the drawing ends.
    for (uint64_t nBuffer : n) {
        rig.Frame(nRc, nBuffer);
    }
    // Releasing the middle of the chain leaves the rest drawable.
    rig.Vm().ReleaseObject(n[1], nullptr);
    rig.Frame(nRc, n[0]);
    EXPECT_EQ(rig.Reference(n[3], nMaterial, n[0]), u"<null>");
    EXPECT_EQ(rig.R0(), uint64_t(MirelGL::s3dResultBadParameter));
}

// Chains of references are bounded: a reference that would start a chain
// longer than a drawing follows is refused like a cycle, and a chain built
// from its top down (each new buffer added under the last one, which no
// refusal can see) is drawn only to that depth, so drawing it ends instead
// of exhausting the stack.
TEST(VmGraphicsKeepAlive, LongChainsOfReferencesAreBounded) {
    KeepRig rig;
    const uint64_t nRc = rig.Context(0);
    const uint64_t nMaterial = rig.Material();
    constexpr uint32_t kMax = MirelGL::S3DRenderBuffer::kMaxReferenceDepth;

    // From the bottom up: each buffer refers to the one made before it.
    std::vector<uint64_t> up{rig.Buffer()};
    ASSERT_EQ(rig.Triangle(kBuffer, up[0], nMaterial), u"<null>");
    for (uint32_t i = 1; i <= kMax + 1; ++i) {
        up.push_back(rig.Buffer());
        ASSERT_EQ(rig.Reference(up[i], nMaterial, up[i - 1]), u"<null>");
        SCOPED_TRACE(i);
        if (i <= kMax) {
            EXPECT_EQ(rig.R0(), 0u);
            EXPECT_EQ(rig.Inner(up[i])->GetMeshCount(), 1u);
        } else {
            EXPECT_EQ(rig.R0(), uint64_t(MirelGL::s3dResultBadParameter));
            EXPECT_EQ(rig.Inner(up[i])->GetMeshCount(), 0u);
        }
    }
    // The longest chain accepted is drawn to its end.
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::Begin3DRenderer", {nRc, 0}), u"<null>");
    EXPECT_EQ(
        rig.Call(u"MirelGL::VertexBuffer::RenderBufferTo", {up[kMax], nRc, 0, 0, ~0ull, 0, 0, 0}),
        u"<null>");
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::End3DRenderer", {nRc, 0}), u"<null>");
    rig.Finish(nRc);

    // From the top down: 2,000 buffers, each added under the one before
    // while it is still empty (the reference names its first mesh, which
    // is the reference to the next buffer, added after). Deep enough to be
    // cut short; without the cut, a long enough chain of this kind exhausts
    // the stack.
    constexpr uint32_t kChain = 2000;
    std::vector<uint64_t> down{rig.Buffer()};
    down.reserve(kChain);
    for (uint32_t i = 1; i < kChain; ++i) {
        down.push_back(rig.Buffer());
        ASSERT_EQ(rig.Reference(down[i - 1], nMaterial, down[i], 1), u"<null>");
        ASSERT_EQ(rig.R0(), 0u) << i;
    }
    ASSERT_EQ(rig.Triangle(kBuffer, down.back(), nMaterial), u"<null>");
    // Drawn into each kind of context, it ends; a buffer near the bottom is
    // still drawn whole.
    const uint64_t contexts[] = {
        nRc, rig.ObjectContext(vcs_new_object_MirelGL_RenderContext(rig.Ctx(), 0)),
        rig.ObjectContext(vcs_new_object_MirelGL_HybridRenderContext(rig.Ctx(), 0))};
    for (const uint64_t nContext : contexts) {
        // The top is drawn to the limit and answers as a refusal; a buffer
        // the limit's depth from the bottom is drawn without one.
        for (const auto& [nBuffer, bRefused] :
             {std::pair{down[0], true}, std::pair{down[kChain - kMax], false}}) {
            EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::Begin3DRenderer", {nContext, 0}),
                      u"<null>");
            EXPECT_EQ(rig.Call(u"MirelGL::VertexBuffer::RenderBufferTo",
                               {nBuffer, nContext, 0, 0, ~0ull, 0, 0, 0}),
                      u"<null>");
            EXPECT_EQ(rig.R0() == uint64_t(MirelGL::s3dResultBadParameter), bRefused) << rig.R0();
            EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::End3DRenderer", {nContext, 0}), u"<null>");
            rig.Finish(nContext);
        }
    }
    // A reference to the top of the chain now is refused.
    const uint64_t nAbove = rig.Buffer();
    EXPECT_EQ(rig.Reference(nAbove, nMaterial, down[0]), u"<null>");
    EXPECT_EQ(rig.R0(), uint64_t(MirelGL::s3dResultBadParameter));
}

// A vertex buffer whose GetRenderBuffer, once armed, stops the first caller
// until the test lets it go on.
class GatedVertexBuffer : public VertexBufferObject {
public:
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool bArmed = false;
        bool bEntered = false;
        bool bOpen = false;
    };
    GatedVertexBuffer(Gate* pGate, std::atomic<bool>* pGone) : m_pGate(pGate), m_pGone(pGone) {}
    ~GatedVertexBuffer() override { *m_pGone = true; }
    MirelGL::S3DVertexBufferInterface* GetRenderBuffer() override {
        {
            std::unique_lock<std::mutex> lock(m_pGate->mutex);
            if (m_pGate->bArmed && !m_pGate->bEntered) {
                m_pGate->bEntered = true;
                m_pGate->cv.notify_all();
                m_pGate->cv.wait(lock, [&] { return m_pGate->bOpen; });
            }
        }
        ++m_nCalls;
        return VertexBufferObject::GetRenderBuffer();
    }

private:
    Gate* m_pGate;
    std::atomic<bool>* m_pGone;
    int m_nCalls = 0;
};

// AddVertexBuffer on one VM thread while another releases the buffer or the
// render context it is called on, its source or its material: the release
// waits until the call has made its reference (or drawn the source), then
// the buffer forgets what went (and still draws).
TEST(VmGraphicsKeepAlive, ObjectsOfAnAddVertexBufferReleasedMeanwhileWaitForIt) {
    enum class Released { kSink, kSource, kMaterial, kContext };
    for (const Released released :
         {Released::kSink, Released::kSource, Released::kMaterial, Released::kContext}) {
        SCOPED_TRACE(int(released));
        GatedVertexBuffer::Gate gate;
        std::atomic<bool> bSourceGone{false};
        KeepRig rig;
        const uint64_t nRc = rig.Context(0);
        const uint64_t nMaterial = rig.Material();
        const uint64_t nSink = rig.Buffer();
        const uint64_t nSource = rig.Add(new GatedVertexBuffer(&gate, &bSourceGone));
        ASSERT_EQ(rig.Triangle(kBuffer, nSource, nMaterial), u"<null>");
        {
            std::lock_guard<std::mutex> lock(gate.mutex);
            gate.bArmed = true;
        }
        VCSMirel2::Context other;
        other.vm = &rig.Vm();
        std::atomic_ref<uint32_t>(other.runState).store(VCSMirel2Processor::RUN_RUNNING);
        std::u16string strAnswer;
        std::thread caller([&] {
            strAnswer = released == Released::kContext
                            ? rig.CallOn(&other, u"MirelGL::RenderContext::AddVertexBuffer",
                                         {nRc, nMaterial, 0, nSource, 0, ~0ull, 0, 0, 0})
                            : rig.CallOn(&other, u"MirelGL::VertexBuffer::AddVertexBuffer",
                                         {nSink, nMaterial, 0, nSource, 0, ~0ull});
        });
        {
            std::unique_lock<std::mutex> lock(gate.mutex);
            gate.cv.wait(lock, [&] { return gate.bEntered; });
        }
        const uint64_t nReleased = released == Released::kSink       ? nSink
                                   : released == Released::kSource   ? nSource
                                   : released == Released::kMaterial ? nMaterial
                                                                     : nRc;
        std::atomic<bool> bReleased{false};
        std::thread releaser([&] {
            rig.Vm().ReleaseObject(nReleased, nullptr);
            bReleased = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(bReleased);
        EXPECT_FALSE(bSourceGone);
        {
            std::lock_guard<std::mutex> lock(gate.mutex);
            gate.bOpen = true;
            gate.cv.notify_all();
        }
        caller.join();
        releaser.join();
        EXPECT_EQ(strAnswer, u"<null>");
        if (released != Released::kContext) {
            EXPECT_EQ(other.regs[VCSMirel2Processor::REG_ACC], 0u);
        }
        EXPECT_EQ(bSourceGone.load(), released == Released::kSource);
        if (released == Released::kSource || released == Released::kMaterial) {
            // The reference was made; what went is no longer used.
            EXPECT_EQ(rig.Inner(nSink)->GetMeshCount(), 1u);
            rig.Frame(nRc, nSink);
        }
    }
}

}  // namespace
