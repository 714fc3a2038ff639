/*
 * Calls the VM natives of materials and vertex buffers by name and compares what they return with
 * the state of the C++ objects behind the handles. A test puts objects and records into VM memory
 * through GraphicsRig, passes 64-bit argument words, and reads back an error text, where "<null>"
 * means no error, and the result in r0. MeshFixture gives the vertex buffer tests a shared
 * triangle whose arrays end exactly where their memory ends. The last test adds threads: one sits
 * inside a setter while another releases an object that the setter is using.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "common/graphics/s3d/s3d_render_buffer.h"
#include "common/vm_bindings/graphics/vcs_material_object.h"
#include "common/vm_bindings/graphics/vcs_render_context_object.h"
#include "graphics_bindings_test_support.h"

namespace {

using namespace VCSMirel2;
using GraphicsBindingsTest::GraphicsRig;
using GraphicsBindingsTest::NewVMImage;

// A renderer cache that shows whether the material marked it.
class MarkProbe : public MirelGL::S3DMaterialBuffer {
public:
    MarkProbe() : S3DMaterialBuffer(77) {}
    // Does nothing, so the override never touches m_bModified, and the test can read the flag as
    // the material left it.
    void RefreshBuffer(MirelGL::S3DMaterial*) override {}
};

// SetTexture: index 5 changes nothing; a handle that is no image clears the
// image but stores kind and parameters; every setter but SetSubTextureZ
// marks the renderers' caches; a released image leaves its slot.
TEST(VmMaterialNatives, TexturesAndTheChangeList) {
    GraphicsRig rig;
    const uint64_t nMaterial = rig.Add(vcs_new_object_MirelGL_Material(rig.Ctx(), 0));
    auto* pMaterial = rig.ObjectOf<MaterialObject>(nMaterial);
    auto* pProbe = new MarkProbe();
    // The probe is attached before any setter runs, so that the calls below have a cache to mark.
    pMaterial->AttachMaterialBuffer(pProbe);
    const uint64_t nImage = rig.Add(NewVMImage());
    auto* pImage = rig.ObjectOf<MirelGL::MGLImageObject>(nImage);

    // The flag is cleared before the call under test, so a later true can only come from what ran
    // in between.
    pProbe->m_bModified = false;
    // The words after the material are image, index, kind, application and parameter; the last two
    // are doubles packed by Real. An index out of range is ignored without an error text, so the
    // unmarked probe is what shows that nothing was changed.
    EXPECT_EQ(rig.Call(u"MirelGL::Material::SetTexture",
                       {nMaterial, nImage, 5, 3, GraphicsRig::Real(0.5), GraphicsRig::Real(2)}),
              u"<null>");
    EXPECT_FALSE(pProbe->m_bModified);
    EXPECT_EQ(rig.Call(u"MirelGL::Material::SetTexture",
                       {nMaterial, nImage, 1, 3, GraphicsRig::Real(0.5), GraphicsRig::Real(2)}),
              u"<null>");
    EXPECT_TRUE(pProbe->m_bModified);
    EXPECT_EQ(pMaterial->GetTexture(1), pImage);
    EXPECT_EQ(rig.Call(u"MirelGL::Material::GetTexture", {nMaterial, 1}), u"<null>");
    // The native gives back the VM handle, not the engine pointer that GetTexture of the object
    // returns, so the image has to be mapped back to the handle it was added under.
    EXPECT_EQ(rig.R0(), nImage);
    EXPECT_EQ(rig.Call(u"MirelGL::Material::GetTexture", {nMaterial, 5}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);

    // A handle that is no image (the material itself).
    EXPECT_EQ(rig.Call(u"MirelGL::Material::SetTexture",
                       {nMaterial, nMaterial, 1, 4, GraphicsRig::Real(0.25), GraphicsRig::Real(3)}),
              u"<null>");
    EXPECT_EQ(pMaterial->GetTexture(1), nullptr);
    // The lookup for 4 gives -1 while the slot has no image, although the same call did store its
    // application and parameter. 0.25 and 3 are exact in float, which is why plain equality works
    // after the conversion from double.
    EXPECT_EQ(pMaterial->FindTextureSlot(4), -1);
    EXPECT_EQ(pMaterial->GetTextureApplication(1), 0.25f);
    EXPECT_EQ(pMaterial->GetTextureParameter(1), 3.0f);

    // An engine image that is no VM object reads as 0.
    MirelGL::MGLImage engineImage;
    pMaterial->SetBackTexture(2, &engineImage, 0, 1.0f, 0.0f, nullptr);
    EXPECT_EQ(rig.Call(u"MirelGL::Material::GetBackTexture", {nMaterial, 2}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    // engineImage is declared after the rig and is therefore destroyed before it. Emptying slot 2
    // here keeps the material from being left with a pointer to a dead local.
    pMaterial->SetBackTexture(2, nullptr, 0, 1.0f, 0.0f, nullptr);

    pProbe->m_bModified = false;
    // The 7 is passed as a plain integer word, not through Real, and arrives as 7.0f.
    EXPECT_EQ(rig.Call(u"MirelGL::Material::SetSubTextureZ", {nMaterial, 7}), u"<null>");
    EXPECT_FALSE(pProbe->m_bModified);
    EXPECT_EQ(pMaterial->GetSubTextureZ(), 7.0f);
    const uint64_t nAttribute = rig.Alloc(120);
    EXPECT_EQ(rig.Call(u"MirelGL::Material::GetSurfaceAttribute", {nMaterial, nAttribute}),
              u"<null>");
    EXPECT_EQ(rig.Get<uint32_t>(nAttribute + 8), 0xFFFFFFu);
    rig.Put<uint32_t>(nAttribute + 28, 200);
    EXPECT_EQ(rig.Call(u"MirelGL::Material::SetBackSurfaceAttribute", {nMaterial, nAttribute}),
              u"<null>");
    EXPECT_TRUE(pProbe->m_bModified);
    EXPECT_EQ(rig.Call(u"MirelGL::Material::SetSurfaceAttribute", {nMaterial, 0}),
              u"invalid pointer for Material::SetSurfaceAttribute");
    // The record takes 120 bytes. Starting 8 bytes in leaves 112 of the allocation, so it no
    // longer maps as a whole and the native must refuse it, just as the null pointer was refused.
    EXPECT_EQ(rig.Call(u"MirelGL::Material::GetSurfaceAttribute", {nMaterial, nAttribute + 8}),
              u"invalid pointer for Material::GetSurfaceAttribute");
    // The image handle is valid but names an object of another class, so the check on `this` has
    // to look at the type and not just at whether the handle exists.
    EXPECT_EQ(rig.Call(u"MirelGL::Material::SetTexture", {nImage, 0, 0, 0, 0, 0}),
              u"invalid this pointer at Material::SetTexture");

    // The image goes while the material still uses it.
    EXPECT_EQ(rig.Call(u"MirelGL::Material::SetBackTexture",
                       {nMaterial, nImage, 0, 3, GraphicsRig::Real(1), GraphicsRig::Real(0)}),
              u"<null>");
    // Cleared once more because SetBackTexture above marks the cache too. The true read after the
    // release then shows that the release itself emptied the slot through a path that marks.
    pProbe->m_bModified = false;
    rig.Vm().ReleaseObject(nImage, nullptr);
    EXPECT_EQ(pMaterial->GetBackTexture(0), nullptr);
    EXPECT_TRUE(pProbe->m_bModified);
}

// A buffer with one indexed triangle mesh of three vertices.
struct MeshFixture {
    // Both arrays are placed at the end of their own memory object, so reading a single element
    // too many leaves the mapped range. A vertex is four floats in 16 bytes; the points are
    // (0,0,0), (4,0,0) and (0,2,0), which later tests use to work out the sphere.
    explicit MeshFixture(GraphicsRig& rig) : r(rig) {
        nMaterial = rig.Add(vcs_new_object_MirelGL_Material(rig.Ctx(), 0));
        nBuffer = rig.Add(vcs_new_object_MirelGL_VertexBuffer(rig.Ctx(), 0));
        nVertices = rig.AtEnd(16 * 3);
        const float v[12] = {0, 0, 0, 1, 4, 0, 0, 1, 0, 2, 0, 1};
        std::memcpy(rig.Host(nVertices, 48), v, 48);
        nIndices = rig.AtEnd(12);
        const uint32_t idx[3] = {0, 1, 2};
        std::memcpy(rig.Host(nIndices, 12), idx, 12);
    }
    // Returns the error text only. The native's own result stays in r0, so a caller that depends
    // on the mesh must check R0 as well.
    std::u16string Add() {
        return r.Call(u"MirelGL::VertexBuffer::AddIndexedTriangleList",
                      {nBuffer, nMaterial, 0, 1, 3, nVertices, 0, 0, 0, nIndices});
    }
    // Held by reference, so the rig must be declared before the fixture and outlive it.
    GraphicsRig& r;
    uint64_t nMaterial, nBuffer, nVertices, nIndices;
};

// Arrays are mapped for their whole extent; a required material or a record
// pointer that does not map fails with the family's texts.
TEST(VmVertexBufferNatives, GeometryArgumentsAreCheckedForTheirExtent) {
    GraphicsRig rig;
    MeshFixture f(rig);
    // Three vertices fill 48 bytes and one index triple fills 12. Four vertices need 64, two
    // triangles need 24 index bytes, and an index pointer moved by 4 leaves 8. With 0x80000001
    // triangles the size times 12 is 0x60000000C, whose low 32 bits are 12: computed in 32 bits it
    // would seem to fit, so the extent has to be worked out in 64 bits.
    struct Case {
        uint64_t nTriangles, nVertices, nIndexPointer;
        const char16_t* pwszError;
    } cases[] = {
        {1, 3, f.nIndices, u"<null>"},
        {1, 4, f.nIndices, u"invalid pointer for VertexBuffer::AddIndexedTriangleList"},
        {2, 3, f.nIndices, u"invalid pointer for VertexBuffer::AddIndexedTriangleList"},
        {1, 3, f.nIndices + 4, u"invalid pointer for VertexBuffer::AddIndexedTriangleList"},
        {0x80000001ull, 3, f.nIndices, u"invalid pointer for VertexBuffer::AddIndexedTriangleList"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rig.Call(u"MirelGL::VertexBuffer::AddIndexedTriangleList",
                           {f.nBuffer, f.nMaterial, 0, c.nTriangles, c.nVertices, f.nVertices, 0, 0,
                            0, c.nIndexPointer}),
                  c.pwszError)
            << c.nTriangles << " " << c.nVertices;
    }
    // The buffer's own handle stands where the material belongs. It is a live object of the wrong
    // class, which gives the object pointer text instead of the one for unmapped arrays.
    EXPECT_EQ(rig.Call(u"MirelGL::VertexBuffer::AddIndexedTriangleList",
                       {f.nBuffer, f.nBuffer, 0, 1, 3, f.nVertices, 0, 0, 0, f.nIndices}),
              u"invalid object pointer at VertexBuffer::AddIndexedTriangleList");
    // A strip of n triangles reads n + 2 vertices and no indices.
    EXPECT_EQ(rig.Call(u"MirelGL::VertexBuffer::AddTriangleStrip",
                       {f.nBuffer, f.nMaterial, 0, 1, f.nVertices, 0, 0, 0}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    // One triangle read 3 vertices, exactly the 48 bytes there are. Two triangles need 4 vertices
    // or 64 bytes, so this call must fail.
    EXPECT_EQ(rig.Call(u"MirelGL::VertexBuffer::AddTriangleStrip",
                       {f.nBuffer, f.nMaterial, 0, 2, f.nVertices, 0, 0, 0}),
              u"invalid pointer for VertexBuffer::AddTriangleStrip");
    EXPECT_EQ(rig.Call(u"MirelGL::VertexBuffer::SetMatrixTransformation", {f.nBuffer, 0, 0, 0, 0}),
              u"invalid pointer for VertexBuffer::SetMatrixTransformation");
    EXPECT_EQ(rig.Call(u"MirelGL::VertexBuffer::GetCircumscribedSphere", {f.nBuffer, 0}),
              u"invalid pointer for VertexBuffer::GetCircumscribedSphere");
}

// GetMatrixTransformation with null colour and transparency, and on an
// empty stack; the circumscribed sphere's radius as a double.
TEST(VmVertexBufferNatives, TransformationAndSphere) {
    GraphicsRig rig;
    MeshFixture f(rig);
    const uint64_t nMatrix = rig.Alloc(72);
    const uint64_t nOffset = rig.Alloc(24);
    const uint64_t nColor = rig.Alloc(8);
    // A marker value: the first call passes null for the colour, so the word must still be 0x1234
    // afterwards, and it changes only when the second call names it.
    rig.Put<uint64_t>(nColor, 0x1234);
    EXPECT_EQ(rig.Call(u"MirelGL::VertexBuffer::GetMatrixTransformation",
                       {f.nBuffer, nMatrix, nOffset, 0, 0}),
              u"<null>");
    double m[9];
    std::memcpy(m, rig.Host(nMatrix, 72), 72);
    // Nothing has been set on the buffer yet, so the nine doubles are an identity matrix: 1 at 0
    // and 4 on the diagonal, 0 beside it.
    EXPECT_EQ(m[0], 1.0);
    EXPECT_EQ(m[4], 1.0);
    EXPECT_EQ(m[1], 0.0);
    EXPECT_EQ(rig.Get<uint64_t>(nColor), 0x1234u);
    EXPECT_EQ(rig.Call(u"MirelGL::VertexBuffer::GetMatrixTransformation",
                       {f.nBuffer, nMatrix, nOffset, nColor, 0}),
              u"<null>");
    EXPECT_EQ(rig.Get<uint32_t>(nColor), 0xFFFFFFu);

    ASSERT_EQ(f.Add(), u"<null>");
    ASSERT_EQ(rig.R0(), 0u);
    const uint64_t nCenter = rig.Alloc(12);
    EXPECT_EQ(rig.Call(u"MirelGL::VertexBuffer::GetCircumscribedSphere", {f.nBuffer, nCenter}),
              u"<null>");
    // The triangle spans 4 by 2, so its diagonal is the square root of 20 and the radius is half
    // of that, about 2.236. The centre lies at x = 2. The radius travels in r0 as the bits of a
    // double, while the centre is stored as floats.
    EXPECT_DOUBLE_EQ(GraphicsRig::RealOf(rig.R0()), std::sqrt(16.0 + 4.0) / 2);
    EXPECT_EQ(rig.Get<float>(nCenter), 2.0f);
}

// GetMeshInfoAt: the record filled for a mesh; past the last mesh it stays
// as it was; an array that does not hold what the engine writes comes back
// as 0.
TEST(VmVertexBufferNatives, MeshInformation) {
    GraphicsRig rig;
    MeshFixture f(rig);
    ASSERT_EQ(f.Add(), u"<null>");
    const uint64_t nRecord = rig.AtEnd(144);
    const uint64_t nOut = rig.AtEnd(16 * 3);
    const uint64_t nShort = rig.AtEnd(8);
    // The fill makes untouched bytes recognisable. The words set to zero below must not keep it,
    // as they would then hold non-null values that point nowhere.
    std::memset(rig.Host(nRecord, 144), 0xAB, 144);
    rig.Put<uint64_t>(nRecord + 48, nOut);
    rig.Put<uint64_t>(nRecord + 80, nShort);
    for (int i = 0; i < 4; ++i) {
        rig.Put<uint64_t>(nRecord + 88 + 8 * i, 0);
    }
    rig.Put<uint64_t>(nRecord + 56, 0);
    rig.Put<uint64_t>(nRecord + 64, 0);
    rig.Put<uint64_t>(nRecord + 72, 0);
    std::vector<uint8_t> before(144);
    std::memcpy(before.data(), rig.Host(nRecord, 144), 144);
    // The buffer has just mesh 0, so index 1 is past the end. That is reported by a non-zero r0
    // and not by an error text, and the whole 144-byte record is compared with its snapshot to
    // show that no field was written.
    EXPECT_EQ(rig.Call(u"MirelGL::VertexBuffer::GetMeshInfoAt", {f.nBuffer, nRecord, 1, 16}),
              u"<null>");
    EXPECT_NE(rig.R0(), 0u);
    EXPECT_EQ(std::memcmp(before.data(), rig.Host(nRecord, 144), 144), 0);

    EXPECT_EQ(rig.Call(u"MirelGL::VertexBuffer::GetMeshInfoAt", {f.nBuffer, nRecord, 0, 16}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.Get<uint64_t>(nRecord), 0u);
    EXPECT_EQ(rig.Get<uint64_t>(nRecord + 8), 4u);
    EXPECT_EQ(rig.Get<uint32_t>(nRecord + 16), 1u);
    EXPECT_EQ(rig.Get<uint32_t>(nRecord + 20), 3u);
    // The fill is still here after a successful call, so the native leaves this word alone instead
    // of clearing the whole record first.
    EXPECT_EQ(rig.Get<uint32_t>(nRecord + 24), 0xABABABABu);
    // The vertex array is large enough, so its pointer is kept and the 48 bytes are copied into
    // it. An array that is too short loses its pointer without making the call fail.
    EXPECT_EQ(rig.Get<uint64_t>(nRecord + 48), nOut);
    EXPECT_EQ(std::memcmp(rig.Host(nOut, 48), rig.Host(f.nVertices, 48), 48), 0);
    // The index array holds 8 bytes of the 12 the mesh has: left out.
    EXPECT_EQ(rig.Get<uint64_t>(nRecord + 80), 0u);
    EXPECT_EQ(rig.Get<float>(nRecord + 136), 4.0f);
    // From offset 8 just 136 of the 144 record bytes remain, so the record itself does not map and
    // the call fails before any mesh is looked up.
    EXPECT_EQ(rig.Call(u"MirelGL::VertexBuffer::GetMeshInfoAt", {f.nBuffer, nRecord + 8, 0, 16}),
              u"invalid pointer for VertexBuffer::GetMeshInfoAt");
}

// NewBuffer: type 3 over the OpenGL back end's buffer (a stand-in factory
// here), every other type over a device-neutral buffer; RenderBufferTo draws
// into a render context object.
TEST(VmVertexBufferNatives, NewBufferByTypeAndRenderBufferTo) {
    GraphicsRig rig;
    // Static, because a lambda that is to become a plain function pointer cannot capture a local.
    // The count may therefore carry over between runs, and the loop compares differences instead
    // of totals.
    static int s_nMade = 0;
    auto pfnPrevious = MirelGL::S3DVertexBuffer::SetOpenGLBufferFactory(
        []() -> MirelGL::S3DVertexBufferInterface* {
            ++s_nMade;
            return new MirelGL::S3DRenderBuffer();
        });
    for (uint64_t nType : {0, 1, 2, 3, 4}) {
        const int nBefore = s_nMade;
        EXPECT_EQ(rig.Call(u"MirelGL::VertexBuffer::NewBuffer", {nType}), u"<null>");
        auto* p = rig.ObjectOf<VertexBufferObject>(rig.R0());
        ASSERT_NE(p, nullptr) << nType;
        EXPECT_EQ(s_nMade - nBefore, nType == 3 ? 1 : 0) << nType;
        // The factory above also makes an S3DRenderBuffer, so this cast succeeds for all five
        // types; it is the change in s_nMade that tells type 3 from the others.
        EXPECT_NE(vslDynamicCast<MirelGL::S3DRenderBuffer>(p->GetInnerBuffer()), nullptr);
    }
    // With no factory installed, type 3 yields handle 0 without an error text. The earlier factory
    // is put back afterwards because the setting is shared by the whole process.
    MirelGL::S3DVertexBuffer::SetOpenGLBufferFactory(nullptr);
    EXPECT_EQ(rig.Call(u"MirelGL::VertexBuffer::NewBuffer", {3}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    MirelGL::S3DVertexBuffer::SetOpenGLBufferFactory(pfnPrevious);

    MeshFixture f(rig);
    ASSERT_EQ(f.Add(), u"<null>");
    const uint64_t nRc = rig.Add(vcs_new_object_MirelGL_RenderContext(rig.Ctx(), 0));
    EXPECT_EQ(
        rig.Call(u"MirelGL::VertexBuffer::RenderBufferTo", {f.nBuffer, nRc, 0, 0, 1, 0, 0, 0}),
        u"<null>");
    EXPECT_EQ(rig.Call(u"MirelGL::VertexBuffer::RenderBufferTo",
                       {f.nBuffer, f.nBuffer, 0, 0, 1, 0, 0, 0}),
              u"invalid object pointer at VertexBuffer::RenderBufferTo");
    EXPECT_EQ(rig.Call(u"MirelGL::VertexBuffer::RenderBufferTo",
                       {f.nBuffer, nRc, 0, 0, 1, 2, f.nVertices, 0}),
              u"invalid pointer for VertexBuffer::RenderBufferTo");
    // The morphing query writes its words only on success.
    const uint64_t nWords = rig.Alloc(8);
    // The pattern covers both 4-byte words, at nWords and nWords + 4, so one 64-bit comparison
    // shows that the failing query wrote neither.
    rig.Put<uint64_t>(nWords, 0x5555555555555555ull);
    EXPECT_EQ(rig.Call(u"MirelGL::VertexBuffer::GetMorphingApplication",
                       {f.nBuffer, 0, nWords, nWords + 4, 9}),
              u"<null>");
    EXPECT_NE(rig.R0(), 0u);
    EXPECT_EQ(rig.Get<uint64_t>(nWords), 0x5555555555555555ull);
}

// A material that tells of its end.
class CountedMaterial : public MaterialObject {
public:
    explicit CountedMaterial(std::atomic<bool>* pGone) : m_pGone(pGone) {}
    // The flag is atomic because the releasing thread can run this destructor while the test
    // thread reads the flag.
    ~CountedMaterial() override { *m_pGone = true; }

private:
    std::atomic<bool>* m_pGone;
};

// SetTexture waiting inside the engine (for the keepers' lock, taken here)
// on one VM thread while another releases the material or the image: the
// call holds both, the release waits for it, and the object is gone after;
// a released image leaves its slot.
TEST(VmMaterialNatives, ReleaseWaitsForATextureCallUsingTheObjects) {
    struct Case {
        const char16_t* native;
        bool bReleaseMaterial;  // else the image
    };
    const Case cases[] = {
        {u"MirelGL::Material::SetTexture", true},
        {u"MirelGL::Material::SetTexture", false},
        {u"MirelGL::Material::SetBackTexture", true},
        {u"MirelGL::Material::SetBackTexture", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << (&k - cases));
        // The material's end outlives the rig.
        std::atomic<bool> bMaterialGone{false};
        GraphicsRig rig;
        const uint64_t nMaterial = rig.Add(new CountedMaterial(&bMaterialGone));
        const uint64_t nImage = rig.Add(NewVMImage());
        auto* pMaterial = rig.ObjectOf<MaterialObject>(nMaterial);
        // After the joins this pointer may name a destroyed object. From then on it is passed to
        // CountOtherHolds alone, and lookups go through the handle.
        Object* pReleased =
            k.bReleaseMaterial ? static_cast<Object*>(pMaterial) : rig.ObjectOf<Object>(nImage);
        const uint64_t nReleased = k.bReleaseMaterial ? nMaterial : nImage;
        std::u16string strError;
        std::thread caller;
        std::thread releaser;
        std::atomic<bool> bReleased{false};
        {
            // Taking the lock first makes the setter stop inside the engine with its objects held.
            // The scope must close before the joins, otherwise the caller would wait for the lock
            // and this thread for the caller.
            SSystem::SCriticalSectionLock keepers(SSystem::g_csmutexGlobal);
            caller = std::thread([&] {
                Context other;
                other.vm = &rig.Vm();
                std::atomic_ref<uint32_t>(other.runState).store(VCSMirel2Processor::RUN_RUNNING);
                strError = rig.CallOn(
                    &other, k.native,
                    {nMaterial, nImage, 2, 3, GraphicsRig::Real(0.5), GraphicsRig::Real(2)});
            });
            // Gives the caller time to reach the lock. If the release ran first, the handle would
            // already be dead and the setter would have nothing to hold. The second pause gives
            // the release a chance to finish too early, which the checks would then catch.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            releaser = std::thread([&] {
                rig.Vm().ReleaseObject(nReleased, nullptr);
                bReleased = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(bReleased);
            EXPECT_FALSE(bMaterialGone);
            EXPECT_EQ(HeldObject::CountOtherHolds(pReleased), 1u);
        }
        caller.join();
        releaser.join();
        EXPECT_EQ(strError, u"<null>");
        EXPECT_EQ(HeldObject::CountOtherHolds(pReleased), 0u);
        EXPECT_EQ(rig.ObjectOf<Object>(nReleased), nullptr);
        EXPECT_EQ(bMaterialGone.load(), k.bReleaseMaterial);
        // pMaterial may be used only where the image was released; in the other cases it is
        // already destroyed. Both the front and the back slot are read, so the same check serves
        // either setter.
        if (!k.bReleaseMaterial) {
            EXPECT_EQ(pMaterial->GetTexture(2), nullptr);
            EXPECT_EQ(pMaterial->GetBackTexture(2), nullptr);
        }
    }
}

}  // namespace
