/*
 * Calls the paint context natives by name on a test VM and checks what each one answers: a text,
 * "<null>" when no error is reported, and a result left in R0. Contexts and images are passed as
 * VM handles, plain data as VM addresses whose bytes are written through host pointers. Results
 * are compared with the paint buffer behind the context object, or with a separate engine buffer
 * given the same calls. The later tests release images or contexts that are still in use, some of
 * them while other threads paint, and one saves and reloads a context.
 */
#include "common/vm_bindings/image/vcs_paint_context_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/image/mgl_multi_image.h"
#include "common/vm/vcs_system_call.h"
#include "common/vm/vm_test_support.h"
#include "common/vm/vm_thread_stub.h"
#include "common/vm_bindings/image/image_bindings_test_support.h"

using namespace VCSMirel2;
using ImageBindingsTest::ImageRig;
using ImageBindingsTest::InfoOf;
using MirelGL::MGLImageBufferInfo;

namespace {

// The handle arrives in R0, which later calls overwrite, so it is handed back by value. EXPECT is
// used because gtest's ASSERT macros need a function that returns void; the callers' own ObjectOf
// checks stop a test where the object is missing.
uint64_t PaintTestNewContext(ImageRig& rig) {
    EXPECT_EQ(rig.Call(u"MirelGL::PaintContext::NewContext"), u"<null>");
    EXPECT_NE(rig.R0(), 0u);
    return rig.R0();
}

// Copies the image out under a read lock, so the bytes stay valid after the unlock. A lock that
// yields no pointer gives an empty vector.
std::vector<uint8_t> PaintTestPixels(MirelGL::MGLImageObject* pImage) {
    MGLImageBufferInfo info{};
    auto* p = static_cast<uint8_t*>(pImage->LockBuffer(&info, MirelGL::lockRead, nullptr));
    std::vector<uint8_t> bytes;
    if (p != nullptr) {
        // Whole lines are taken, padding included, so two images compare equal only if their
        // pitches match as well. A pitch of 64 with 12 lines gives 768 bytes.
        bytes.assign(p, p + size_t(info.pitchLine) * size_t(info.height));
    }
    pImage->UnlockBuffer(MirelGL::lockRead);
    return bytes;
}

}  // namespace

TEST(VcsPaintContext, TargetImagesComeBackAsHandlesOnlyForVMImages) {
    ImageRig rig;
    const uint64_t hContext = PaintTestNewContext(rig);
    auto* pContext = rig.ObjectOf<PaintContextOwnerObject>(hContext);
    ASSERT_NE(pContext, nullptr);
    EXPECT_EQ(std::u16string(pContext->GetVMClassName()), u"MirelGL::PaintContext");
    // Casts it is not itself go to the paint buffer.
    EXPECT_EQ(vslDynamicCast<MirelGL::MGLPaintContextInterface>(pContext),
              static_cast<MirelGL::MGLPaintContextInterface*>(pContext->GetPaintBuffer()));

    // Attached straight to the paint buffer, so no VM object stands for it and the native has no
    // handle to give. The later attach through the native replaces it, so the context no longer
    // refers to it when it is destroyed, which happens before the rig goes.
    MirelGL::MGLMultiImage engine;
    ASSERT_EQ(engine.CreateImage(8, 8, MirelGL::formatARGB, 32, 0, 1, 0), 0);
    ASSERT_EQ(pContext->GetPaintBuffer()->AttachTargetImage(&engine, nullptr, nullptr), 0);
    // A value other than 0 beforehand, so that the 0 checked below must have been written by the
    // native.
    rig.R0() = 5;
    EXPECT_EQ(rig.Call(u"MirelGL::PaintContext::GetTargetImage", {hContext}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);

    const uint64_t hImage = rig.NewImageWithBuffer(InfoOf(MirelGL::formatARGB, 32, 8, 8));
    // A z buffer of 0 attaches the target alone.
    EXPECT_EQ(rig.Call(u"MirelGL::PaintContext::AttachTargetImage", {hContext, hImage, 0, 0}),
              u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    EXPECT_EQ(rig.Call(u"MirelGL::PaintContext::GetTargetImage", {hContext}), u"<null>");
    EXPECT_EQ(rig.R0(), hImage);
    EXPECT_EQ(rig.Call(u"MirelGL::PaintContext::GetTargetZBuffer", {hContext}), u"<null>");
    EXPECT_EQ(rig.R0(), 0u);
    // The handle is valid but names an image: the this check looks at the kind of object, not only
    // at whether there is one.
    EXPECT_EQ(rig.Call(u"MirelGL::PaintContext::GetTargetImage", {hImage}),
              u"invalid this pointer at PaintContext::GetTargetImage");
}

TEST(VcsPaintContext, ReleasingAnAttachedImageDetachesItFirst) {
    ImageRig rig;
    const uint64_t hContext = PaintTestNewContext(rig);
    auto* pContext = rig.ObjectOf<PaintContextOwnerObject>(hContext);
    const uint64_t hImage = rig.NewImageWithBuffer(InfoOf(MirelGL::formatARGB, 32, 8, 8));
    ASSERT_EQ(rig.Call(u"MirelGL::PaintContext::AttachTargetImage", {hContext, hImage, 0, 0}),
              u"<null>");
    // Without this check the null after the release would prove nothing, as the attach might never
    // have taken hold.
    ASSERT_EQ(pContext->GetPaintBuffer()->GetTargetImage(), rig.Image(hImage));
    rig.Vm().ReleaseObject(hImage, rig.Ctx());
    // The handle is gone by now, so the paint buffer is asked directly for its target.
    EXPECT_EQ(pContext->GetPaintBuffer()->GetTargetImage(), nullptr);
    // Painting afterwards touches nothing that went away.
    EXPECT_EQ(rig.Call(u"MirelGL::PaintContext::FillClearTarget", {hContext, 0xFF00FF00, 0}),
              u"<null>");
}

TEST(VcsPaintContext, PolygonPointsFailOnlyWithACount) {
    ImageRig rig;
    const uint64_t hContext = PaintTestNewContext(rig);
    const uint64_t hImage = rig.NewImageWithBuffer(InfoOf(MirelGL::formatARGB, 32, 8, 8));
    rig.Call(u"MirelGL::PaintContext::AttachTargetImage", {hContext, hImage, 0, 0});
    // An address that does not map on this VM. With a count of 0 it must pass as null, with a
    // count above 0 it must be reported.
    const uint64_t pBad = 0x5A00FFFF00000000ull;
    // Room for exactly three points of two 4-byte floats. A count of 4 needs 32 bytes, 8 more than
    // the block has, so it has to fail although the address itself is good.
    const uint64_t pPoints = rig.ExactBlock(24);
    const float points[6] = {0, 0, 8, 0, 0, 8};
    std::memcpy(rig.Host(pPoints, 24), points, 24);
    struct Case {
        uint64_t pPoints, nCount;
        const char16_t* pwszText;
        uint64_t nResult;
    };
    // The size to check is the count times 8 bytes. For 0xFFFFFFFF that is 0x7FFFFFFF8, which no
    // longer fits 32 bits, so the check must be made on the wide product. A result of 3 comes from
    // the engine, while 77 means that the native stopped before setting R0.
    const Case cases[] = {
        {0, 0, u"<null>", 3},     // null and 0 reach the engine
        {pBad, 0, u"<null>", 3},  // unmapped with count 0: null
        {pBad, 3, u"invalid pointer for PaintContext::FillPolygon", 77},
        {pPoints, 4, u"invalid pointer for PaintContext::FillPolygon", 77},
        {pPoints, 0xFFFFFFFF, u"invalid pointer for PaintContext::FillPolygon", 77},
        {pPoints, 3, u"<null>", 0},
    };
    for (const Case& c : cases) {
        rig.R0() = 77;
        EXPECT_EQ(rig.Call(u"MirelGL::PaintContext::FillPolygon",
                           {hContext, c.pPoints, c.nCount, 0xFFFFFFFF, 0, 0}),
                  c.pwszText);
        EXPECT_EQ(rig.R0(), c.nResult);
    }
}

TEST(VcsPaintContext, MeshCountsNeverWrapIntoSmallSizes) {
    ImageRig rig;
    const uint64_t hContext = PaintTestNewContext(rig);
    const uint64_t hImage = rig.NewImageWithBuffer(InfoOf(MirelGL::formatARGB, 32, 8, 8));
    const uint64_t hSource = rig.NewImageWithBuffer(InfoOf(MirelGL::formatARGB, 32, 4, 4));
    rig.Call(u"MirelGL::PaintContext::AttachTargetImage", {hContext, hImage, 0, 0});
    // 64 bytes hold eight points, far fewer than any of the counts below ask for.
    const uint64_t pMesh = rig.Alloc(64);
    const uint64_t pParam = rig.Alloc(sizeof(VMPaintParam));
    // (columns + 1) x (rows + 1) wraps to 0 in 64 bits for these.
    const uint64_t counts[][2] = {{0xFFFFFFFF, 0xFFFFFFFF}, {0xFFFFFFFF, 0}, {3, 0x7FFFFFFF}};
    // The first pair gives 2^32 x 2^32 = 2^64, which is 0 in 64 bits. The other two give 2^32 and
    // 4 x 2^31 = 2^33, which turn to 0 when cut to 32 bits. A size of 0 would make the small block
    // look large enough.
    for (const auto& n : counts) {
        EXPECT_EQ(rig.Call(u"MirelGL::PaintContext::DrawMesh",
                           {hContext, pMesh, pMesh, n[0], n[1], pParam, hSource, 0}),
                  u"<null>");
        EXPECT_EQ(rig.R0(), 0u);  // no positions: nothing drawn
    }
    // One column and one row need 2 x 2 points, 32 bytes, which the block has. The error can
    // therefore only come from the unmapped paint parameters.
    EXPECT_EQ(rig.Call(u"MirelGL::PaintContext::DrawMesh",
                       {hContext, pMesh, pMesh, 1, 1, 0x5A00FFFF00000000ull, hSource, 0}),
              u"invalid pointer for PaintContext::DrawMesh");
}

// Every paint operation through its native paints exactly what the same
// engine call paints on an engine image.
TEST(VcsPaintContext, NativesPaintTheSamePixelsAsTheEngine) {
    ImageRig rig;
    const uint64_t hContext = PaintTestNewContext(rig);
    const MGLImageBufferInfo info = InfoOf(MirelGL::formatARGB, 32, 16, 12);
    const uint64_t hTarget = rig.NewImageWithBuffer(info);
    const uint64_t hSource = rig.NewImageWithBuffer(InfoOf(MirelGL::formatARGB, 32, 6, 5));
    // The engine's side of the comparison: same sizes and format as the two VM images, but painted
    // without any native.
    MirelGL::MGLMultiImage target, source;
    ASSERT_EQ(target.CreateImage(16, 12, MirelGL::formatARGB, 32, 0, 1, 0), 0);
    ASSERT_EQ(source.CreateImage(6, 5, MirelGL::formatARGB, 32, 0, 1, 0), 0);
    // The same source pixels in both.
    {
        MGLImageBufferInfo a{}, b{};
        auto* p = static_cast<uint8_t*>(rig.Image(hSource)->LockBuffer(&a, 3, nullptr));
        auto* q = static_cast<uint8_t*>(source.LockBuffer(&b, 3, nullptr));
        // One index runs over both buffers, so they must have the same pitch. The pattern starts
        // 11, 48, 85, 122 and, since 37 is odd, repeats only after 256 bytes, so shifted or
        // swapped pixels show up.
        for (int i = 0; i < a.pitchLine * 5; ++i) {
            p[i] = q[i] = uint8_t(i * 37 + 11);
        }
        rig.Image(hSource)->UnlockBuffer(3);
        source.UnlockBuffer(3);
    }
    MirelGL::MGLPaintBuffer engine;
    ASSERT_EQ(engine.AttachTargetImage(&target, nullptr, nullptr), 0);
    ASSERT_EQ(rig.Call(u"MirelGL::PaintContext::AttachTargetImage", {hContext, hTarget, 0, 0}),
              u"<null>");
    ASSERT_EQ(rig.R0(), 0u);

    const MirelGL::MGLAffine affine(0.8f, 0.3f, -0.2f, 1.1f, 2.0f, 1.0f);
    const uint64_t pAffine = rig.Alloc(24);
    // Structures reach the natives as raw bytes in VM memory; these 24 are the six 4-byte floats
    // of the affine.
    std::memcpy(rig.Host(pAffine, 24), &affine, 24);
    const uint64_t pPoints = rig.Alloc(32);
    const float points[8] = {1.5f, 1, 14, 2.5f, 12, 11, 2, 9};
    std::memcpy(rig.Host(pPoints, 32), points, 32);
    VMPaintParam vm{};
    vm.m_nFlags = MirelGL::paintSmoothStretch | MirelGL::paintPolygonShaped;
    vm.m_xPaint = 3;
    vm.m_yPaint = 2;
    vm.m_nTransparency = 40;
    vm.m_pAffine = pAffine;
    vm.m_pVertices = 0x5A00FFFF00000000ull;  // does not map: no vertices
    vm.m_nVertices = 3;
    const uint64_t pParam = rig.Alloc(sizeof(vm));
    std::memcpy(rig.Host(pParam, sizeof(vm)), &vm, sizeof(vm));
    // Repeats vm field by field for the engine, with host pointers in place of VM addresses. The
    // vertices stay unset, because the unmapped address in vm must count as no vertices even
    // though its count is 3.
    MirelGL::MGLPaintParam param{};
    param.nFlags = vm.m_nFlags;
    param.ptPaint = {3, 2};
    param.nTransparency = 40;
    param.pAffine = &affine;
    // One cell has 2 x 2 corners of 8 bytes each: (0,0), (10,1), (1,9) and (12,11).
    const uint64_t pMesh = rig.Alloc(2 * 2 * 8);
    const float mesh[8] = {0, 0, 10, 1, 1, 9, 12, 11};
    std::memcpy(rig.Host(pMesh, 32), mesh, 32);
    // Has no affine, although the DrawMesh native gets the same pParam as DrawImage. Equal pixels
    // thus require that the affine in the parameters has no effect on a mesh.
    MirelGL::MGLPaintParam meshParam{};
    meshParam.nFlags = vm.m_nFlags;
    meshParam.ptPaint = {3, 2};
    meshParam.nTransparency = 40;

    // Ties a native call to its engine counterpart. pfnEngine is a plain function pointer, so its
    // lambdas cannot capture; the two steps that need the source image leave it null and are told
    // apart in the loop by the address in pData.
    struct Step {
        const char16_t* pwszName;
        std::vector<uint64_t> args;
        int (*pfnEngine)(MirelGL::MGLPaintBuffer&, const void*);
        const void* pData;
    };
    // Arguments travel as 64-bit integers, so a double is passed by its bit pattern: 0.5 goes in
    // as 0x3FE0000000000000.
    const double z = 0.5;
    // The order matters: the clear comes first and brings both targets to the same state in each
    // pass, then every step paints over the result of the ones before.
    const Step steps[] = {
        {u"MirelGL::PaintContext::FillClearTarget",
         {hContext, 0xFF203040, 0},
         [](MirelGL::MGLPaintBuffer& e, const void*) { return e.FillClearTarget(0xFF203040, 0); },
         nullptr},
        {u"MirelGL::PaintContext::FillRectangle",
         {hContext, 2, 3, 7, 5, 0x80402010, std::bit_cast<uint64_t>(z), 0},
         [](MirelGL::MGLPaintBuffer& e, const void*) {
             return e.FillRectangle(2, 3, 7, 5, 0x80402010, 0.5, 0);
         },
         nullptr},
        {u"MirelGL::PaintContext::FillPolygon",
         {hContext, pPoints, 4, 0xC0A08060, 0, 0},
         [](MirelGL::MGLPaintBuffer& e, const void* p) {
             return e.FillPolygon(static_cast<const MirelGL::MGLVector2D*>(p), 4, 0xC0A08060, 0, 0);
         },
         points},
        {u"MirelGL::PaintContext::DrawImage", {hContext, pParam, hSource, 0}, nullptr, &param},
        {u"MirelGL::PaintContext::DrawMesh",
         {hContext, pMesh, 0, 1, 1, pParam, hSource, 0},
         nullptr,
         &meshParam},
    };
    // Every step twice: as it is, then under a transformation added through
    // the native and the engine alike.
    for (int nPass = 0; nPass < 2; ++nPass) {
        if (nPass == 1) {
            ASSERT_EQ(
                rig.Call(u"MirelGL::PaintContext::AddTransformation", {hContext, pAffine, 30}),
                u"<null>");
            // R0 is 64 bits wide while the engine returns an int, so the low half is compared as a
            // signed number.
            EXPECT_EQ(int32_t(rig.R0()), engine.AddTransformation(affine, 30));
        }
        for (const Step& step : steps) {
            ASSERT_EQ(rig.Call(step.pwszName, step.args), u"<null>") << &step - steps;
            int nEngine;
            // These addresses mark the steps without a pfnEngine; they must be tested before the
            // call through it, which would otherwise go through a null pointer.
            if (step.pData == &param) {
                nEngine = engine.DrawImage(param, &source, nullptr);
            } else if (step.pData == &meshParam) {
                nEngine = engine.DrawMesh(reinterpret_cast<const MirelGL::MGLVector2D*>(mesh),
                                          nullptr, 1, 1, meshParam, &source, nullptr);
            } else {
                nEngine = step.pfnEngine(engine, step.pData);
            }
            EXPECT_EQ(int32_t(rig.R0()), nEngine) << &step - steps;
            // Compared after each step, so the first index reported names the operation that
            // differs; in this table 0 is the clear and 4 is the mesh.
            EXPECT_EQ(PaintTestPixels(rig.Image(hTarget)), PaintTestPixels(&target))
                << nPass << " " << &step - steps;
        }
    }
    engine.DetachTargetImage();
}

// The transform stack through the natives answers as the engine's does.
TEST(VcsPaintContext, TransformStackThroughTheNatives) {
    ImageRig rig;
    const uint64_t hContext = PaintTestNewContext(rig);
    const uint64_t pAffine = rig.Alloc(24);
    const uint64_t pBad = 0x5A00FFFF00000000ull;
    // A nResult of 77 stands for a native that leaves R0 alone, either because it failed or
    // because it returns nothing.
    struct Step {
        const char16_t* pwszName;
        std::vector<uint64_t> args;
        const char16_t* pwszText;
        uint64_t nResult;
    };
    const MirelGL::MGLAffine affine(2, 0, 0, 3, 5, 7);
    std::memcpy(rig.Host(pAffine, 24), &affine, 24);
    // One context goes through all the steps, so each result depends on those before. Popping
    // answers 1 when nothing was pushed, at the start and again at the end, since the single push
    // has already been popped. A transparency of 300 is held at 256, and the paint flags keep all
    // 64 bits.
    const Step steps[] = {
        {u"MirelGL::PaintContext::PopTransformation", {hContext}, u"<null>", 1},
        {u"MirelGL::PaintContext::CurrentAffine", {hContext, pAffine}, u"<null>", 1},
        {u"MirelGL::PaintContext::CurrentTransparency", {hContext}, u"<null>", 0},
        {u"MirelGL::PaintContext::AddTransformation", {hContext, pAffine, 300}, u"<null>", 0},
        {u"MirelGL::PaintContext::CurrentTransparency", {hContext}, u"<null>", 256},
        {u"MirelGL::PaintContext::PushTransformation", {hContext}, u"<null>", 0},
        {u"MirelGL::PaintContext::PopTransformation", {hContext}, u"<null>", 0},
        {u"MirelGL::PaintContext::SetTransformation",
         {hContext, pBad, 0},
         u"invalid pointer for PaintContext::SetTransformation",
         77},
        {u"MirelGL::PaintContext::CurrentAffine",
         {hContext, pBad},
         u"invalid pointer for PaintContext::CurrentAffine",
         77},
        {u"MirelGL::PaintContext::SetPaintFlags", {hContext, 0x1234567800000010ull}, u"<null>", 77},
        {u"MirelGL::PaintContext::GetPaintFlags", {hContext}, u"<null>", 0x1234567800000010ull},
        {u"MirelGL::PaintContext::ResetTransformation", {hContext}, u"<null>", 0},
        {u"MirelGL::PaintContext::PopTransformation", {hContext}, u"<null>", 1},
        {u"MirelGL::PaintContext::Flush",
         {pAffine},
         u"invalid this pointer at PaintContext::Flush",
         77},
    };
    for (const Step& step : steps) {
        // Set again before every step, so a result left over from the previous native cannot pass
        // for a new one.
        rig.R0() = 77;
        EXPECT_EQ(rig.Call(step.pwszName, step.args), step.pwszText) << &step - steps;
        EXPECT_EQ(rig.R0(), step.nResult) << &step - steps;
    }
}

// A paint context made by NewContext and saved with the VM comes back with a
// new, empty paint buffer; its interface's virtual function 0 rebuilds it.
TEST(VcsPaintContext, LoadedContextHasAnEmptyBufferAndCallsItsInterface) {
    VmTest::ThreadedTestVM vm;
    vm.Initialize();
    // A hand-made VM object: its first 8 bytes point to a function table 16 bytes further on, and
    // entry 0 of that table is a code pointer with offset 0x70.
    const uint64_t nObject = vm.AllocateMemory(64, 0);
    auto* pBytes = static_cast<uint8_t*>(vm.GetHostPointer(nObject, 64));
    const uint64_t nTable = nObject + 16;
    const uint64_t nEntry = vcsMakePointer(0x01000000, 0x70);
    std::memcpy(pBytes, &nTable, 8);
    std::memcpy(pBytes + 16, &nEntry, 8);
    // The lock is given back at once; the pointer is kept only to read which calls the stub thread
    // recorded.
    auto* pHost = static_cast<VmTest::StubThread*>(vm.LockHostThread());
    vm.UnlockHostThread(pHost);

    MirelGL::MGLMultiImage image;
    ASSERT_EQ(image.CreateImage(4, 4, MirelGL::formatARGB, 32, 0, 1, 0), 0);
    PaintContextOwnerObject saved;
    saved.AttachVolatileInterface(nObject);
    // A target is attached before saving, so that finding none after the load shows it was not
    // carried over.
    ASSERT_EQ(saved.GetPaintBuffer()->AttachTargetImage(&image, nullptr, nullptr), 0);
    VmTest::MemoryFile file;
    ASSERT_EQ(saved.SaveState(file.Get(), &vm, nullptr), 0);
    file.Rewind();
    auto* pLoaded =
        static_cast<PaintContextOwnerObject*>(vcs_new_object_MirelGL_PaintContext(nullptr, 0));
    ASSERT_EQ(pLoaded->LoadState(file.Get(), &vm, nullptr), 0);
    EXPECT_EQ(pLoaded->GetPaintBuffer()->GetTargetImage(), nullptr);
    // Drops earlier records, so that the single call counted below is the one made by
    // ResumeAfterLoad.
    pHost->m_calls.clear();
    EXPECT_EQ(pLoaded->ResumeAfterLoad(&vm, nullptr), 0);
    ASSERT_EQ(pHost->m_calls.size(), 1u);
    // The offset stored in entry 0 of the table, which shows that the call was looked up through
    // the loaded interface address.
    EXPECT_EQ(pHost->m_calls[0].second, 0x70u);
    // The factory's object belongs to this test and has to go while the VM is still up.
    delete pLoaded;
    saved.GetPaintBuffer()->DetachTargetImage();
    vm.Shutdown();
}

namespace {

// A VM thread's context on the rig's VM.
struct PaintTestThreadContext {
    explicit PaintTestThreadContext(ImageRig& rig) {
        c.vm = &rig.Vm();
        std::atomic_ref<uint32_t>(c.runState).store(VCSMirel2Processor::RUN_RUNNING);
    }
    Context c;
};

}  // namespace

// A target and a z buffer attached through the native, then the image's VM
// object released: every paint native afterwards runs on a detached context
// and touches nothing that went away.
TEST(VcsPaintContext, EveryNativeIsSafeAfterTheTargetOrDepthImageIsReleased) {
    // Each case gets a fresh rig. Both end with neither image attached: losing only the z buffer
    // detaches the target too.
    for (const bool bReleaseDepth : {false, true}) {
        ImageRig rig;
        const uint64_t hContext = PaintTestNewContext(rig);
        const uint64_t hTarget = rig.NewImageWithBuffer(InfoOf(MirelGL::formatARGB, 32, 16, 16));
        const uint64_t hDepth = rig.NewImageWithBuffer(InfoOf(MirelGL::formatARGB, 32, 16, 16));
        const uint64_t hSource = rig.NewImageWithBuffer(InfoOf(MirelGL::formatARGB, 32, 4, 4));
        ASSERT_EQ(
            rig.Call(u"MirelGL::PaintContext::AttachTargetImage", {hContext, hTarget, hDepth, 0}),
            u"<null>");
        ASSERT_EQ(rig.R0(), 0u);
        rig.Vm().ReleaseObject(bReleaseDepth ? hDepth : hTarget, rig.Ctx());
        auto* pContext = rig.ObjectOf<PaintContextOwnerObject>(hContext);
        ASSERT_NE(pContext, nullptr);
        EXPECT_EQ(pContext->GetPaintBuffer()->GetTargetImage(), nullptr);
        EXPECT_EQ(pContext->GetPaintBuffer()->GetTargetZBuffer(), nullptr);
        const uint64_t pParam = rig.Alloc(sizeof(VMPaintParam));
        const uint64_t pMesh = rig.Alloc(32);
        const uint64_t pPoints = rig.Alloc(24);
        const float points[6] = {0, 0, 8, 0, 0, 8};
        std::memcpy(rig.Host(pPoints, 24), points, 24);
        struct Step {
            const char16_t* pwszName;
            std::vector<uint64_t> args;
        };
        const Step steps[] = {
            {u"MirelGL::PaintContext::FillClearTarget", {hContext, 0xFF00FF00, 0}},
            {u"MirelGL::PaintContext::FillRectangle", {hContext, 0, 0, 16, 16, 0xFF102030, 0, 0}},
            {u"MirelGL::PaintContext::FillPolygon", {hContext, pPoints, 3, 0xFFFFFFFF, 0, 0}},
            {u"MirelGL::PaintContext::DrawImage", {hContext, pParam, hSource, 0}},
            {u"MirelGL::PaintContext::DrawMesh", {hContext, pMesh, 0, 1, 1, pParam, hSource, 0}},
            {u"MirelGL::PaintContext::Flush", {hContext}},
            {u"MirelGL::PaintContext::Finish", {hContext}},
            {u"MirelGL::PaintContext::GetTargetImage", {hContext}},
            {u"MirelGL::PaintContext::GetTargetZBuffer", {hContext}},
            {u"MirelGL::PaintContext::DetachTargetImage", {hContext}},
        };
        for (const Step& step : steps) {
            // Only the text is checked, as the steps return different kinds of results; what
            // matters is that none of them reports an error, not even a second detach.
            EXPECT_EQ(rig.Call(step.pwszName, step.args), u"<null>") << &step - steps;
        }
        EXPECT_EQ(rig.Call(u"MirelGL::PaintContext::GetTargetImage", {hContext}), u"<null>");
        EXPECT_EQ(rig.R0(), 0u);
        // The image that is left can be attached again and painted.
        const uint64_t hLeft = bReleaseDepth ? hTarget : hDepth;
        ASSERT_EQ(rig.Call(u"MirelGL::PaintContext::AttachTargetImage", {hContext, hLeft, 0, 0}),
                  u"<null>");
        EXPECT_EQ(rig.R0(), 0u);
        EXPECT_EQ(rig.Call(u"MirelGL::PaintContext::FillClearTarget", {hContext, 0xFF00FF00, 0}),
                  u"<null>");
        EXPECT_EQ(rig.R0(), 0u);
    }
}

// One VM thread paints through a context onto its target, drawing a source
// image, while another releases the target and the source: each release
// waits for the paint call in progress, and the calls after it find a
// detached target and no source.
TEST(VcsPaintContext, ImagesReleasedWhileAnotherThreadPaintsWaitForThePaint) {
    ImageRig rig;
    const uint64_t hContext = PaintTestNewContext(rig);
    const uint64_t hTarget = rig.NewImageWithBuffer(InfoOf(MirelGL::formatARGB, 32, 256, 256));
    const uint64_t hSource = rig.NewImageWithBuffer(InfoOf(MirelGL::formatARGB, 32, 128, 128));
    ASSERT_EQ(rig.Call(u"MirelGL::PaintContext::AttachTargetImage", {hContext, hTarget, 0, 0}),
              u"<null>");
    ASSERT_EQ(rig.R0(), 0u);
    const MirelGL::MGLAffine affine(1.7f, 0.4f, -0.3f, 1.9f, 3.0f, 2.0f);
    const uint64_t pAffine = rig.Alloc(24);
    std::memcpy(rig.Host(pAffine, 24), &affine, 24);
    VMPaintParam vm{};
    vm.m_nFlags = MirelGL::paintSmoothStretch;
    vm.m_pAffine = pAffine;
    const uint64_t pParam = rig.Alloc(sizeof(vm));
    std::memcpy(rig.Host(pParam, sizeof(vm)), &vm, sizeof(vm));
    std::atomic<int> nPaints{0};
    std::atomic<bool> bStop{false};
    std::atomic<int> nErrors{0};
    // Until the join, only checks that do not return may be added: leaving the test early would
    // destroy a joinable thread, which ends the program.
    std::thread painter([&] {
        PaintTestThreadContext t(rig);
        while (!bStop) {
            // After the release hSource is a stale handle, yet "<null>" is still expected: a
            // source that is gone counts as no source, unlike a context that is gone, which is an
            // error.
            if (rig.CallOn(&t.c, u"MirelGL::PaintContext::DrawImage",
                           {hContext, pParam, hSource, 0}) != u"<null>" ||
                rig.CallOn(&t.c, u"MirelGL::PaintContext::FillRectangle",
                           {hContext, 0, 0, 256, 256, 0x80402010, 0, 0}) != u"<null>") {
                ++nErrors;
            }
            ++nPaints;
        }
    });
    // Makes sure that the painter is running and has painted with both images before the first one
    // is released.
    while (nPaints < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    rig.Vm().ReleaseObject(hSource, rig.Ctx());
    const int nAfterSource = nPaints;
    // The first new count may belong to a round begun before the release, so three of them
    // guarantee two rounds that started after it. The source goes first, so the painter meets both
    // images, then the target alone, then neither.
    while (nPaints < nAfterSource + 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    rig.Vm().ReleaseObject(hTarget, rig.Ctx());
    const int nAfterTarget = nPaints;
    while (nPaints < nAfterTarget + 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bStop = true;
    painter.join();
    EXPECT_EQ(nErrors, 0);
    EXPECT_EQ(rig.ObjectOf<PaintContextOwnerObject>(hContext)->GetPaintBuffer()->GetTargetImage(),
              nullptr);
}

// A paint context released while other VM threads attach images to it and
// paint through it: the release waits for their calls, later calls find no
// context, and the images it kept are free to go afterwards.
TEST(VcsPaintContext, ContextReleasedWhileOtherThreadsUseIt) {
    ImageRig rig;
    const uint64_t hTarget = rig.NewImageWithBuffer(InfoOf(MirelGL::formatARGB, 32, 128, 128));
    const uint64_t hOther = rig.NewImageWithBuffer(InfoOf(MirelGL::formatARGB, 32, 64, 64));
    // A few rounds: the release lands in a call of the other threads.
    for (int nRound = 0; nRound < 8; ++nRound) {
        const uint64_t hContext = PaintTestNewContext(rig);
        std::atomic<int> nCalls{0};
        std::atomic<int> nBadTexts{0};
        // The loop has no stop flag: a worker ends at its first text other than "<null>", so it is
        // the release of the context that lets the joins below return.
        auto worker = [&](bool bAttach) {
            PaintTestThreadContext t(rig);
            for (int i = 0;; ++i) {
                const std::u16string text =
                    bAttach ? rig.CallOn(&t.c, u"MirelGL::PaintContext::AttachTargetImage",
                                         {hContext, i % 2 == 0 ? hTarget : hOther, 0, 0})
                            : rig.CallOn(&t.c, u"MirelGL::PaintContext::FillRectangle",
                                         {hContext, 0, 0, 128, 128, 0xFF336699, 0, 0});
                // Counted before the text is looked at, so failing calls are included; the wait
                // below needs 40 calls from the two threads together.
                ++nCalls;
                if (text == u"<null>") {
                    continue;
                }
                // The one accepted ending is the this error of the worker's own native. Another
                // text also ends the worker but is counted as bad.
                if (text != (bAttach ? u"invalid this pointer at PaintContext::AttachTargetImage"
                                     : u"invalid this pointer at PaintContext::FillRectangle")) {
                    ++nBadTexts;
                }
                return;
            }
        };
        std::thread attacher(worker, true);
        std::thread painter(worker, false);
        while (nCalls < 40) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        rig.Vm().ReleaseObject(hContext, rig.Ctx());
        // Both workers are joined before the next round makes its context, so no old handle is in
        // use by then.
        attacher.join();
        painter.join();
        EXPECT_EQ(nBadTexts, 0) << nRound;
    }
    // Nothing of the images stays locked by the released contexts, and they
    // are free to go.
    for (const uint64_t hImage : {hTarget, hOther}) {
        MGLImageBufferInfo info{};
        // Asks for read and write access, and must get a pointer, before the image itself is
        // released.
        EXPECT_NE(rig.Image(hImage)->LockBuffer(&info, MirelGL::lockReadWrite, nullptr), nullptr);
        rig.Image(hImage)->UnlockBuffer(MirelGL::lockReadWrite);
        rig.Vm().ReleaseObject(hImage, rig.Ctx());
    }
}
