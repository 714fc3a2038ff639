/*
 * Calls the render context natives by name and checks the contexts that the VM wrappers hold. The
 * tests create contexts by type, send lights, parallax, matrices and images through the natives,
 * and read the results from r0 or directly from the wrapped context. ShadowProbe stands in as that
 * context where a test must see which image calls arrive. The makers for the context kinds are
 * process-wide, so a test that replaces one puts it back before it ends.
 */
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "common/graphics/s3d/mgl_standard_render_context.h"
#include "common/graphics/s3d/s3d_render_context.h"
#include "common/graphics/s3d/s3d_software_buffered_renderer.h"
#include "common/vm_bindings/graphics/vcs_render_context_object.h"
#include "graphics_bindings_test_support.h"

namespace {

using namespace VCSMirel2;

// A standard context that counts its shadow-map entries by key and shows
// its environment maps.
class ShadowProbe : public MirelGL::MGLStandardRenderContext {
public:
    // Counts calls per key and then passes them on, so the base context behaves as usual. Two
    // images set under key 4 count as 2, and one null image drops both, since the whole entry is
    // erased.
    int SetShadowMap(uint32_t nKey, MirelGL::MGLImageObject* pImage, const uint32_t* pParameter,
                     MirelGL::MGLImageObject* pSecond) override {
        if (pImage == nullptr) {
            m_shadows.erase(nKey);
        } else {
            ++m_shadows[nKey];
        }
        return MGLStandardRenderContext::SetShadowMap(nKey, pImage, pParameter, pSecond);
    }
    // Index 1 takes the image when the second-map flag is set, index 0 otherwise. A null image is
    // stored like any other, which is how a removal becomes visible.
    void SetEnvironmentMappingImage(MirelGL::MGLImageObject* pImage, uint32_t nFlags) override {
        m_pEnvironment[(nFlags & MirelGL::kS3DSecondEnvironmentMap) != 0 ? 1 : 0] = pImage;
        MGLStandardRenderContext::SetEnvironmentMappingImage(pImage, nFlags);
    }
    size_t ShadowCount() const {
        size_t n = 0;
        for (const auto& entry : m_shadows) {
            n += size_t(entry.second);
        }
        return n;
    }
    std::map<uint32_t, int> m_shadows;
    MirelGL::MGLImageObject* m_pEnvironment[2] = {};
};
using GraphicsBindingsTest::GraphicsRig;
using MirelGL::S3DRenderContextInterface;

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns one. After a failure the caller gets whatever r0 holds.
uint64_t NewContext(GraphicsRig& rig, uint32_t nType) {
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::NewContext", {nType}), u"<null>");
    return rig.R0();
}

// NewContext by type: 0 and 1 a standard software context, 2 the buffered
// software renderer, 7 (any kind above 3) a standard context too; kind 3
// once the OpenGL back end has installed its maker (a stand-in here).
TEST(VmRenderContextNatives, NewContextByType) {
    GraphicsRig rig;
    auto innerClass = [&](uint64_t n) -> std::string {
        auto* p = rig.ObjectOf<RenderContextOwnerObject>(n);
        if (p == nullptr || p->GetContext() == nullptr) {
            return "none";
        }
        return p->GetContext()->GetClassName();
    };
    const std::string strStandard = innerClass(NewContext(rig, 0));
    // Without this check the comparisons below could pass with "none" on both sides, when no
    // context was made at all.
    EXPECT_NE(strStandard, "none");
    EXPECT_EQ(innerClass(NewContext(rig, 1)), strStandard);
    EXPECT_EQ(innerClass(NewContext(rig, 7)), strStandard);
    auto* pBuffered = rig.ObjectOf<RenderContextOwnerObject>(NewContext(rig, 2));
    ASSERT_NE(pBuffered, nullptr);
    // The cast is asked of the wrapper yet finds the renderer it holds, while GetClassName still
    // names the wrapper. Code that tells classes apart by name and by cast therefore sees
    // different answers here.
    EXPECT_NE(vslDynamicCast<MirelGL::S3DSoftwareBufferedRenderer>(pBuffered), nullptr);
    EXPECT_STREQ(pBuffered->GetClassName(), "VCSMirel2::RenderContextOwnerObject");

    // Kind 3: whatever the installed maker makes.
    static int s_nMade = 0;
    auto pfnPrevious = MirelGL::s3dSetRenderContextMaker(
        MirelGL::s3dRenderContextBufferedOpenGL, []() -> S3DRenderContextInterface* {
            ++s_nMade;
            return new MirelGL::MGLStandardRenderContext();
        });
    const int nBefore = s_nMade;
    // The installed maker returns a standard context, so the class name alone would not prove that
    // it ran; the counter going up by one does.
    EXPECT_EQ(innerClass(NewContext(rig, 3)), strStandard);
    EXPECT_EQ(s_nMade, nBefore + 1);
    MirelGL::s3dSetRenderContextMaker(MirelGL::s3dRenderContextBufferedOpenGL, pfnPrevious);

    // A wrapper whose context could not be made fails every `this` check.
    MirelGL::s3dSetRenderContextMaker(MirelGL::s3dRenderContextBufferedSoftware, nullptr);
    const uint64_t nEmpty = NewContext(rig, 2);
    // The wrapper gets a handle even though it holds no context, so a non-zero handle from
    // NewContext does not mean that the context can be used.
    EXPECT_NE(nEmpty, 0u);
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::GetParallax", {nEmpty}),
              u"invalid this pointer at RenderContext::GetParallax");
    MirelGL::s3dSetRenderContextMaker(MirelGL::s3dRenderContextBufferedSoftware,
                                      &MirelGL::s3dMakeSoftwareBufferedRenderer);
}

// Lights: (null, 0) clears, (unmapped, 0) raises nothing, a count whose
// entries do not fit fails; parallax comes back as a double; view 2 sets the
// perspective matrix of both views.
TEST(VmRenderContextNatives, LightsParallaxAndPerspective) {
    GraphicsRig rig;
    const uint64_t nRc = rig.Add(vcs_new_object_MirelGL_RenderContext(rig.Ctx(), 0));
    const uint64_t nLights = rig.Alloc(64 * 2);
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::SetLightEntries", {nRc, nLights, 2}), u"<null>");
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::SetLightEntries", {nRc, 0, 0}), u"<null>");
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::SetLightEntries", {nRc, nLights + 0x100000, 0}),
              u"<null>");
    // An entry takes 64 bytes and two were allocated, 128 in all. Three need 192 and fail.
    // 0xFFFFFFFF would be -1 as a signed count, and it must be refused in the same way instead of
    // passing as zero or fewer.
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::SetLightEntries", {nRc, nLights, 3}),
              u"invalid pointer for RenderContext::SetLightEntries");
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::SetLightEntries", {nRc, nLights, 0xFFFFFFFFull}),
              u"invalid pointer for RenderContext::SetLightEntries");

    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::SetParallax",
                       {nRc, GraphicsRig::Real(2.5), GraphicsRig::Real(1.0), GraphicsRig::Real(0)}),
              u"<null>");
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::GetParallax", {nRc}), u"<null>");
    EXPECT_EQ(GraphicsRig::RealOf(rig.R0()), 2.5);

    const uint64_t nMatrix = rig.Alloc(64);
    float m[16];
    // Sixteen different values, 1 to 16, so that a transposed or shifted matrix cannot pass the
    // byte comparison.
    for (int i = 0; i < 16; ++i) {
        m[i] = float(i + 1);
    }
    std::memcpy(rig.Host(nMatrix, 64), m, 64);
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::SetPerspectiveMatrix", {nRc, 2, nMatrix, 1}),
              u"<null>");
    auto* pRc = rig.ObjectOf<RenderContextObject>(nRc)->GetContext();
    for (int32_t nView : {0, 1}) {
        // GetPerspectiveMatrix takes no view, so the view has to be selected before each read;
        // otherwise both rounds would read the same one.
        pRc->SelectParallaxView(nView);
        float out[16] = {};
        pRc->GetPerspectiveMatrix(out);
        EXPECT_EQ(std::memcmp(out, m, 64), 0) << nView;
    }
    // Records the engine needs: null is an invalid pointer.
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::SetPerspectiveMatrix", {nRc, 0, 0, 1}),
              u"invalid pointer for RenderContext::SetPerspectiveMatrix");
    const char16_t* nullRecords[] = {
        u"SetProjectionScreen", u"GetPerspectiveMatrix",   u"SetCamera",
        u"GetCamera",           u"SetRayTracingParameter", u"SetEnvironmentMappingMatrix",
        u"GetRenderingCapacity"};
    // The error text ends in the method's own name, so one loop can build both the native's name
    // and the expected text from it.
    for (const char16_t* pwszMethod : nullRecords) {
        const std::u16string strName = std::u16string(u"MirelGL::RenderContext::") + pwszMethod;
        EXPECT_EQ(rig.Call(strName.c_str(), {nRc, 0, 0}),
                  u"invalid pointer for RenderContext::" + std::u16string(pwszMethod));
    }
}

// A null shadow image removes the key's entries; a VM image released while
// the context uses it as a shadow or environment map leaves the context
// first.
TEST(VmRenderContextNatives, ShadowAndEnvironmentImagesAreKept) {
    GraphicsRig rig;
    // The wrapper is built by hand around the probe because NewContext would make a context of its
    // own. The raw pointer is kept for looking at what the probe recorded.
    auto* pRc = new ShadowProbe();
    const uint64_t nRc = rig.Add(new RenderContextOwnerObject(u"MirelGL::RenderContext", pRc));
    const uint64_t nImage = rig.Add(GraphicsBindingsTest::NewVMImage());
    const uint64_t nAttribute = rig.Alloc(120);
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::SetShadowMap", {nRc, 4, nImage, nAttribute, 0}),
              u"<null>");
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::SetShadowMap", {nRc, 4, nImage, 0, 0}),
              u"invalid pointer for RenderContext::SetShadowMap");
    // Still 1, so the call without parameters was refused before it reached the context. The next
    // call leaves them out as well and succeeds, because a null image needs none.
    EXPECT_EQ(pRc->ShadowCount(), 1u);
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::SetShadowMap", {nRc, 4, 0, 0, 0}), u"<null>");
    EXPECT_EQ(pRc->ShadowCount(), 0u);

    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::SetShadowMap", {nRc, 5, nImage, nAttribute, 0}),
              u"<null>");
    EXPECT_EQ(rig.Call(u"MirelGL::RenderContext::SetEnvironmentMappingImage", {nRc, nImage, 0}),
              u"<null>");
    EXPECT_EQ(pRc->ShadowCount(), 1u);
    EXPECT_NE(pRc->m_pEnvironment[0], nullptr);
    // The probe's records change only inside its overrides. An empty count and a null environment
    // image afterwards show that the release called both setters on the context.
    rig.Vm().ReleaseObject(nImage, nullptr);
    EXPECT_EQ(pRc->ShadowCount(), 0u);
    EXPECT_EQ(pRc->m_pEnvironment[0], nullptr);
}

// A restored wrapper comes back through its constructor with a fresh
// context of its kind, its interface pointer kept.
TEST(VmRenderContextNatives, RestoredWrapperHoldsAFreshContext) {
    GraphicsRig rig;
    for (auto pfn :
         {&vcs_new_object_MirelGL_RenderContext, &vcs_new_object_MirelGL_HybridRenderContext}) {
        auto* pSaved = static_cast<RenderContextObject*>(pfn(rig.Ctx(), 0));
        pSaved->AttachVolatileInterface(0x1234);
        // A marker that must not survive: the loaded wrapper is expected to have some other
        // parallax, which shows that the context's state is not part of what is saved.
        pSaved->GetContext()->SetParallax(9, 9, 9);
        VmTest::MemoryFile file;
        ASSERT_EQ(pSaved->SaveState(file.Get(), &rig.Vm(), nullptr), 0);
        // Saving leaves the file position after the written data, so loading has to start again
        // from the front.
        file.Rewind();
        auto* pLoaded = static_cast<RenderContextObject*>(pfn(rig.Ctx(), 0));
        ASSERT_EQ(pLoaded->LoadState(file.Get(), &rig.Vm(), nullptr), 0);
        EXPECT_EQ(pLoaded->GetVolatileInterface(), 0x1234u);
        EXPECT_STREQ(pLoaded->GetContext()->GetClassName(), pSaved->GetContext()->GetClassName());
        EXPECT_NE(pLoaded->GetContext(), pSaved->GetContext());
        EXPECT_NE(pLoaded->GetContext()->GetParallax(), 9.0);
        EXPECT_EQ(std::u16string(pLoaded->GetVMClassName()), pSaved->GetVMClassName());
        // These wrappers were never added to the VM, so the test deletes them itself.
        delete pSaved;
        delete pLoaded;
    }
}

}  // namespace
