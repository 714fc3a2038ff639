/*
 * Drives a vertex buffer facade and reads the effect back both from it and from the buffer that
 * GetRenderBuffer() returns, so a call that stopped at the facade would show. Other tests check
 * ownership: the facade deletes its attached objects and takes over a buffer given to its
 * constructor. The type 3 factory is shared state, so the test that swaps it has to put it back.
 */
#include "common/graphics/s3d/s3d_vertex_buffer.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/graphics/s3d/s3d_render_buffer.h"

using namespace MirelGL;

namespace {

// Counts its own deletion through m_p, so the counter has to outlive the object.
class VertexCountedObject : public SSystem::SObject {
public:
    explicit VertexCountedObject(int* p) : m_p(p) {}
    ~VertexCountedObject() override { ++*m_p; }
    int* m_p;
};

const S3DFloatVector4 kVertexQuad[4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 1, 0, 0}};

}  // namespace

TEST(S3DVertexBuffer, ForwardsToItsInnerBuffer) {
    S3DVertexBuffer facade;
    auto* pInner = vslDynamicCast<S3DRenderBuffer>(facade.GetRenderBuffer());
    ASSERT_NE(pInner, nullptr);
    EXPECT_EQ(pInner->GetRenderBuffer(), pInner);
    // The 2 is a triangle count: a strip of n triangles reads n + 2 vertices, here all four of the
    // quad.
    EXPECT_EQ(facade.AddTriangleStrip(nullptr, 0, 2, kVertexQuad, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(pInner->GetMeshCount(), 1u);
    EXPECT_EQ(facade.GetMeshCount(), 1u);
    EXPECT_EQ(facade.GetTotalPrimitiveCount(), 2u);
    EXPECT_EQ(facade.GetTotalVertexCount(), 4u);
    EXPECT_EQ(facade.PopTransformation(), 1);
    facade.SetShadingFlag(0x4);
    EXPECT_EQ(pInner->GetShadingMode(), 2u);
    // The second pointer reaches the inner buffer's variant operations.
    S3DVertexVariantBuffer* pVariant = vslDynamicCast<S3DVertexVariantBuffer>(&facade);
    ASSERT_NE(pVariant, nullptr);
    // The runtime cast has to give the same base subobject address as static_cast; an unadjusted
    // pointer would send calls through pVariant astray.
    EXPECT_EQ(static_cast<void*>(pVariant),
              static_cast<void*>(static_cast<S3DVertexVariantBuffer*>(&facade)));
    EXPECT_EQ(pVariant->EnableToRenderMesh(0, -1, false), 0);
    EXPECT_FALSE(pInner->IsEnabledToRenderMesh(0));
    EXPECT_TRUE(facade.IsKindOf(&S3DRenderBufferInterface::m_RuntimeClass));
    EXPECT_EQ(vslDynamicCast<S3DRenderBuffer>(&facade), nullptr);
    float lo[3], hi[3];
    EXPECT_TRUE(facade.GetBoundingBox(lo, hi));
    EXPECT_EQ(hi[1], 1.0f);
}

TEST(S3DVertexBuffer, SinksNeverSeeTheFacade) {
    S3DVertexBuffer source;
    source.AddTriangleStrip(nullptr, 0, 2, kVertexQuad, nullptr, nullptr, nullptr);
    S3DVertexBuffer sink;
    ASSERT_EQ(sink.AddVertexBuffer(nullptr, 0, &source, 0, -1, 0, nullptr, nullptr), 0);
    auto* pSinkInner = vslDynamicCast<S3DRenderBuffer>(sink.GetRenderBuffer());
    ASSERT_NE(pSinkInner, nullptr);
    // The sink's mesh refers to the source's inner buffer, not to the facade. Since source is
    // declared first, it is destroyed after sink.
    EXPECT_EQ(pSinkInner->GetMesh(0)->pReference, source.GetRenderBuffer());
    EXPECT_EQ(sink.AddVertexBuffer(nullptr, 0, nullptr, 0, -1, 0, nullptr, nullptr), 3);
}

TEST(S3DVertexBuffer, ClearDeletesItsOwnAttachedObjects) {
    int nDeleted = 0;
    {
        S3DVertexBuffer facade;
        facade.AttachObject(new VertexCountedObject(&nDeleted));
        facade.AttachObject(new VertexCountedObject(&nDeleted));
        facade.AddTriangleStrip(nullptr, 0, 2, kVertexQuad, nullptr, nullptr, nullptr);
        facade.ClearBuffer();
        EXPECT_EQ(nDeleted, 2);
        EXPECT_EQ(facade.GetMeshCount(), 0u);
        facade.AttachObject(new VertexCountedObject(&nDeleted));
    }
    EXPECT_EQ(nDeleted, 3);  // the destructor deletes the rest
}

TEST(S3DVertexBuffer, NewBufferTypes) {
    std::unique_ptr<S3DVertexBufferInterface> plain(S3DVertexBuffer::NewBuffer(2));
    EXPECT_NE(vslDynamicCast<S3DRenderBuffer>(plain.get()), nullptr);
    // Type 3 is the OpenGL back end's, made by its registered factory (the
    // first OpenGL context registers it).
    const auto pfnRegistered = S3DVertexBuffer::SetOpenGLBufferFactory(nullptr);
    EXPECT_EQ(S3DVertexBuffer::NewBuffer(3), nullptr);
    // Static, so the lambda can reach it without a capture and stay convertible to a plain
    // function pointer.
    static int s_nMade = 0;
    auto factory = []() -> S3DVertexBufferInterface* {
        ++s_nMade;
        return new S3DRenderBuffer;
    };
    const auto pfnPrevious = S3DVertexBuffer::SetOpenGLBufferFactory(factory);
    std::unique_ptr<S3DVertexBufferInterface> gl(S3DVertexBuffer::NewBuffer(3));
    S3DVertexBuffer::SetOpenGLBufferFactory(pfnPrevious);
    EXPECT_EQ(pfnPrevious, nullptr);
    S3DVertexBuffer::SetOpenGLBufferFactory(pfnRegistered);
    EXPECT_NE(gl, nullptr);
    EXPECT_EQ(s_nMade, 1);
    // The facade owns what it is given; null gives a buffer of its own.
    S3DVertexBuffer owner(plain.release());
    EXPECT_NE(owner.GetRenderBuffer(), nullptr);
    S3DVertexBuffer fallback(nullptr);
    EXPECT_NE(vslDynamicCast<S3DRenderBuffer>(fallback.GetRenderBuffer()), nullptr);
}
