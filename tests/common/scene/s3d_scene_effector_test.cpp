// The draw-layer effectors: their classes and defaults, the insertion
// position, the draw sequences against recording contexts on a device of
// the tests' own (shaders that log what they are set to, an off-screen
// context the device makes), the glow's sizes and transparency, and both
// effects on llvmpipe with the real shaders, against pictures computed
// here from the blur weights, the depth blend and the bilinear stretch
// (within 2/255; both pictures of each are kept as artefacts).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_depth_blender_shader.h"
#include "common/graphics/opengl/mgl_opengl_gaussian_blur_shader.h"
#include "common/graphics/opengl/s3d_opengl_buffered_renderer.h"
#include "common/graphics/opengl/s3d_render_device.h"
#include "common/graphics/s3d/s3d_effect_shader_interfaces.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/image/mgl_image_buffer.h"
#include "common/scene/s3d_scene_effector.h"
#include "s3d_scene_test_support.h"
#include "support/artefact_png.h"
#include "support/opengl_test_context.h"

namespace {

using namespace MirelGL;

// Names of the objects a test logs.
struct EffNames {
    // Keys are raw addresses, so an object must be entered under the address of the base through
    // which the log later receives it. With several bases the addresses can differ, and a lookup
    // by the wrong one gives "?".
    std::map<const void*, std::string> names;
    // Never fails: null gives "null" and an address nobody entered gives "?". A test therefore
    // names just the objects whose identity it checks; an unexpected image or shader shows up as
    // "?" in the compared text.
    std::string Of(const void* p) const {
        if (p == nullptr) {
            return "null";
        }
        auto it = names.find(p);
        return it != names.end() ? it->second : "?";
    }
};

// %g keeps six significant digits and drops trailing zeros, so 5.0f logs as "5" and 1.5f as "1.5".
// The expected strings in the sequence tests rely on this form.
std::string EffNumber(double v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", v);
    return text;
}

// Stands in for the blur shader: each setter becomes one line of text and reports success with 0.
// The effector can reach the setters just through the interface, which DynamicCast hands out.
// m_pLog must be set before the first setter runs, as Log does not test it.
class EffBlurShader : public scene_test::NullShader, public S3DGaussianBlurShaderInterface {
public:
    std::vector<std::string>* m_pLog = nullptr;
    void* DynamicCast(const VSLRuntimeClass* p) override {
        if (p == &S3DGaussianBlurShaderInterface::m_RuntimeClass) {
            // The cast moves the pointer to the interface's own subobject. The result travels as
            // void*, so returning plain "this" would hand the caller the address of the first base
            // and its virtual calls would go through the wrong table.
            return static_cast<S3DGaussianBlurShaderInterface*>(this);
        }
        return NullShader::DynamicCast(p);
    }
    int SetRadius(double r) override { return Log("blur radius " + EffNumber(r)); }
    int SetDirection(double x, double y) override {
        return Log("blur direction " + EffNumber(x) + " " + EffNumber(y));
    }
    int SetBrightness(double b) override { return Log("blur brightness " + EffNumber(b)); }
    int Log(const std::string& s) {
        m_pLog->push_back(s);
        return 0;
    }
};

// Works like the blur double, but also needs m_pNames, because the depth image is logged by name.
// Both pointers must be set before the effector configures the shader.
class EffBlenderShader : public scene_test::NullShader, public S3DDepthBlenderShaderInterface {
public:
    std::vector<std::string>* m_pLog = nullptr;
    const EffNames* m_pNames = nullptr;
    void* DynamicCast(const VSLRuntimeClass* p) override {
        // Only the blender interface is answered here; other classes go on to NullShader. That
        // keeps a blur lookup from succeeding on a blender, and the other way round.
        if (p == &S3DDepthBlenderShaderInterface::m_RuntimeClass) {
            return static_cast<S3DDepthBlenderShaderInterface*>(this);
        }
        return NullShader::DynamicCast(p);
    }
    int SetDepthImage(MGLImageObject* p) override {
        return Log("blender depth " + m_pNames->Of(p));
    }
    int SetFocusDistance(double d) override { return Log("blender focus " + EffNumber(d)); }
    int SetDepthRange(double n, double f) override {
        return Log("blender range " + EffNumber(n) + " " + EffNumber(f));
    }
    int SetDepthConversion(double a, double b) override {
        return Log("blender conversion " + EffNumber(a) + " " + EffNumber(b));
    }
    int Log(const std::string& s) {
        m_pLog->push_back(s);
        return 0;
    }
};

// A context that logs its paint calls and custom shaders into a shared log
// under a tag, with the device and capacity a test gives it.
class EffContext : public S3DTest::RecordingContext {
public:
    std::vector<std::string>* m_pLog = nullptr;
    const EffNames* m_pNames = nullptr;
    std::string m_tag;
    SSystem::SObject* m_pDevice = nullptr;
    uint32_t m_nFeatures = 0;
    // Stays null for a context a test builds itself. The device points it at its own counter for
    // the contexts it makes, so the device has to outlive them: the destructor writes through this
    // pointer.
    int* m_pDestroyed = nullptr;

    ~EffContext() override {
        if (m_pDestroyed != nullptr) {
            ++*m_pDestroyed;
        }
    }
    // Hands out whatever the test put in m_pDevice, whatever flags are asked for. A null m_pDevice
    // plays a context without a device, the "software context" cases of the table below.
    SSystem::SObject* GetRenderDevice(uint32_t, uint32_t) override { return m_pDevice; }
    // The structure is reset first, so word 7 is the one value a test controls. The glow tests put
    // 0x200 there to allow the emission image as the source; with 0 that source draws nothing.
    void GetRenderingCapacity(S3DRenderingCapacity* p) override {
        *p = S3DRenderingCapacity();
        p->nWord[7] = m_nFeatures;
    }
    // The second image is left out of the log, so a sequence checks the target and its rectangle
    // alone. Nothing is attached in the recording context either; the 0 simply lets the effector
    // carry on.
    int AttachTargetImage(MGLImageObject* t, MGLImageObject*, const MGLRect* r) override {
        Log("attach " + m_pNames->Of(t) + " " + Rect(r));
        return 0;
    }
    int DetachTargetImage() override {
        Log("detach");
        return 0;
    }
    // The arguments are dropped: the tests check that a clear happens and where it falls in the
    // order, not the colour used.
    int FillClearTarget(uint32_t, uint64_t) override {
        Log("clear");
        return 0;
    }
    // Writes the draw as text: source name, flags in hexadecimal without a prefix, transparency in
    // decimal, the six matrix members m0 to m5, then the clip. A null matrix is logged as a
    // default-constructed one, so the log doesn't tell the two apart.
    int DrawImage(const MGLPaintParam& p, MGLImageObject* s, const MGLRect* clip) override {
        const MGLAffine a = p.pAffine != nullptr ? *p.pAffine : MGLAffine();
        char text[160];
        std::snprintf(text, sizeof(text), "draw %s %x %u [%g %g %g %g %g %g] ",
                      m_pNames->Of(s).c_str(), p.nFlags, p.nTransparency, a.m0, a.m1, a.m2, a.m3,
                      a.m4, a.m5);
        Log(text + Rect(clip));
        return 0;
    }
    // Besides logging, the call goes on to the base class so that the recording context keeps the
    // current shader. The effector's restoring of the earlier shader, logged as "rc shader
    // previous", depends on that state.
    int SetCustomShader(SSystem::SObject* p) override {
        Log("shader " + m_pNames->Of(p));
        return RecordingContext::SetCustomShader(p);
    }
    // The tag in front separates the caller's context ("rc") from off-screen ones ("off") in one
    // shared log, which is what lets a test check the order of steps across both contexts. Shader
    // setters log without a tag.
    void Log(const std::string& s) { m_pLog->push_back(m_tag + " " + s); }
    static std::string Rect(const MGLRect* r) {
        if (r == nullptr) {
            return "-";
        }
        char text[64];
        std::snprintf(text, sizeof(text), "%d %d %d %d", r->x, r->y, r->width, r->height);
        return text;
    }
};

// A device whose off-screen contexts log as "off".
class EffDevice : public S3DRenderDevice {
public:
    std::vector<std::string>* m_pLog = nullptr;
    const EffNames* m_pNames = nullptr;
    int m_nMade = 0;
    int m_nDestroyed = 0;
    bool m_bRefuse = false;

    // Refusal comes before the count, so m_nMade counts contexts really handed out. The caller
    // owns the result: the effector keeps it in m_offscreenContext, and its deletion shows in
    // m_nDestroyed. A device that refuses needs neither m_pLog nor m_pNames.
    S3DRenderContextInterface* CreateRenderContext() override {
        if (m_bRefuse) {
            return nullptr;
        }
        ++m_nMade;
        auto* p = new EffContext;
        p->m_pLog = m_pLog;
        p->m_pNames = m_pNames;
        p->m_tag = "off";
        p->m_pDestroyed = &m_nDestroyed;
        return p;
    }
};

// The caller owns the image; the tests wrap it in a unique_ptr at once. EXPECT is used because a
// googletest ASSERT returns without a value and can't stand in a function that returns one.
MGLImage* EffImage(int32_t w, int32_t h) {
    auto* p = new MGLImage;
    EXPECT_EQ(p->CreateImage(w, h, formatARGB, 32, 0, 1, 0), 0);
    return p;
}

// One log and one name table shared by the device, both shaders and the context. They are declared
// first and so destroyed last. A test should declare its effector after the fixture: the
// effector's off-screen context then goes while the device and its counter still exist.
struct EffFixture {
    std::vector<std::string> log;
    EffNames names;
    EffDevice device;
    EffBlurShader blur;
    EffBlenderShader blender;
    scene_test::NullShader previous;
    EffContext context;

    EffFixture() {
        device.m_pLog = &log;
        device.m_pNames = &names;
        blur.m_pLog = &log;
        blender.m_pLog = &log;
        blender.m_pNames = &names;
        context.m_pLog = &log;
        context.m_pNames = &names;
        context.m_tag = "rc";
        context.m_pDevice = &device;
        // The effector finds its shaders on the device by these names, so the strings must match
        // the ones it looks up. The table test below leaves one out to play a device that lacks
        // it.
        device.AddCustomShader(u"GAUSSIAN_BLUR_1X9", &blur);
        device.AddCustomShader(u"DEPTH_BLENDER", &blender);
        names.names[&blur] = "blur";
        // SetCustomShader logs the SObject address it is given, so the blender is entered under
        // exactly that one. Its interface base has an address of its own, which would not be
        // found.
        names.names[static_cast<SSystem::SObject*>(&blender)] = "blender";
        names.names[&previous] = "previous";
        // The qualified name skips the logging override: the log still starts empty, while the
        // context already holds a shader that the effector has to put back afterwards.
        context.RecordingContext::SetCustomShader(&previous);
    }
    void Name(const void* p, const std::string& n) { names.names[p] = n; }
};

TEST(S3DSceneEffector, ClassesAndDefaults) {
    S3DScene::DepthOfFieldEffector dof;
    S3DScene::EmissiveGlowEffector glow;
    EXPECT_STREQ(dof.GetClassName(), "MirelGL::S3DScene::DepthOfFieldEffector");
    EXPECT_STREQ(glow.GetClassName(), "MirelGL::S3DScene::EmissiveGlowEffector");
    EXPECT_STREQ(S3DScene::Effector::m_RuntimeClass.m_pszClassName, "MirelGL::S3DScene::Effector");
    for (const VSLRuntimeClass* p :
         {&S3DScene::Effector::m_RuntimeClass, &SSystem::SObject::m_RuntimeClass,
          &VSLObject::m_RuntimeClass}) {
        EXPECT_TRUE(dof.IsKindOf(p));
        EXPECT_TRUE(glow.IsKindOf(p));
        // DynamicCast returns void*, so the expected value is the address of the SObject base,
        // spelt out by the cast. Comparing with &glow directly would go wrong if that base did not
        // sit at the start of the object.
        EXPECT_EQ(glow.DynamicCast(p), static_cast<void*>(static_cast<SSystem::SObject*>(&glow)));
    }
    EXPECT_FALSE(dof.IsKindOf(&S3DScene::EmissiveGlowEffector::m_RuntimeClass));
    EXPECT_EQ(dof.m_priority, 0);
    EXPECT_EQ(dof.m_blurGauss, 4.0f);
    EXPECT_EQ(dof.m_focusDistance, 1000.0f);
    EXPECT_EQ(dof.m_nearDepth, 1000.0f);
    EXPECT_EQ(dof.m_farDepth, 2000.0f);
    EXPECT_EQ(dof.GetEffectLayerMask(), 0u);
    EXPECT_EQ(glow.m_glowSource, 1);
    EXPECT_EQ(glow.m_glowGauss, 12.0f);
    EXPECT_EQ(glow.m_samplingScale, 2.0f);
    EXPECT_EQ(glow.m_glowBrightness, 1.0f);
    EXPECT_EQ(glow.m_effectAlpha, 0.25f);
    // The default source 1 asks for bit 1, value 2. Source 0, the composed image, asks for no
    // layer at all: the mask is 0 and not 1 << 0 = 1, as the lines below check.
    EXPECT_EQ(glow.GetEffectLayerMask(), 2u);
    glow.m_glowSource = 0;
    EXPECT_EQ(glow.GetEffectLayerMask(), 0u);
    glow.m_priority = 20;
    S3DScene::DrawLayerEffector* pEffector = &glow;
    // Read through the base pointer, the type the effector lists hold, to show that the priority
    // set on the derived object is what the insertion code will see.
    EXPECT_EQ(pEffector->GetLayeredPriority(), 20);
    // Construction makes no graphics resources. The context and the images come with the first
    // CompositeLayer that needs them, so an unused effector needs no device.
    EXPECT_EQ(dof.m_offscreenContext, nullptr);
    EXPECT_EQ(dof.m_effectImages[0].GetImageSize().width, 0);
}

TEST(S3DSceneEffector, InsertPositionKeepsArrivalOrder) {
    S3DScene::EmissiveGlowEffector a, b;
    S3DScene::DepthOfFieldEffector c;
    c.m_priority = 22;
    a.m_priority = 20;
    b.m_priority = 20;
    SSystem::SPointerArray<S3DScene::DrawLayerEffector> list;
    // The arrival order is 22, 20, 20. c goes to 0 in the empty list; a goes before it, again at
    // 0; b has the same priority as a and goes after it, at 1. The result is a, b, c.
    for (S3DScene::DrawLayerEffector* p :
         std::initializer_list<S3DScene::DrawLayerEffector*>{&c, &a, &b}) {
        // The position is asked for before the list grows, so it refers to real entries and the
        // null placeholder added next is not among them.
        const uint32_t i =
            S3DScene::Effector::FindEffectorInsertPosition(list, p->GetLayeredPriority());
        list.Add(nullptr);
        // The shift runs from the end down to i + 1, so each pointer is copied before its slot is
        // overwritten. Running upwards would spread one entry over the rest.
        for (uint32_t k = list.GetLength() - 1; k > i; --k) {
            list[k] = list[k - 1];
        }
        list[i] = p;
    }
    ASSERT_EQ(list.GetLength(), 3u);
    EXPECT_EQ(list[0], &a);
    EXPECT_EQ(list[1], &b);
    EXPECT_EQ(list[2], &c);
    EXPECT_EQ(S3DScene::Effector::FindEffectorInsertPosition(list, 19), 0u);
    // The priorities are now 20, 20, 22. 21 falls between them at 2, and 22 lands at 3, behind the
    // entry equal to it: an equal priority never overtakes an earlier arrival.
    EXPECT_EQ(S3DScene::Effector::FindEffectorInsertPosition(list, 21), 2u);
    EXPECT_EQ(S3DScene::Effector::FindEffectorInsertPosition(list, 22), 3u);
    SSystem::SPointerArray<S3DScene::DrawLayerEffector> empty;
    EXPECT_EQ(S3DScene::Effector::FindEffectorInsertPosition(empty, 0), 0u);
}

TEST(S3DSceneEffector, DepthOfFieldSequence) {
    EffFixture f;
    std::unique_ptr<MGLImage> source(EffImage(1024, 512)), depth(EffImage(1024, 512));
    f.Name(source.get(), "source");
    f.Name(depth.get(), "depth");
    S3DScene::DepthOfFieldEffector dof;
    f.Name(&dof.m_effectImages[0], "effect0");
    f.Name(&dof.m_effectImages[1], "effect1");
    // Both images begin at 800 x 600 against a source of 1024 x 512, wider but lower. That
    // separates growing from plain resizing: the sizes checked below are max(800, 1024) by
    // max(600, 512), 1024 x 600.
    ASSERT_EQ(dof.m_effectImages[0].CreateImage(800, 600, formatARGB, 32, 0, 1, 0), 0);
    ASSERT_EQ(dof.m_effectImages[1].CreateImage(800, 600, formatARGB, 32, 0, 1, 0), 0);
    dof.m_blurGauss = 5.0f;
    dof.m_focusDistance = 300.0f;
    dof.m_nearDepth = 50.0f;
    dof.m_farDepth = 400.0f;
    S3DScene renderer;
    // Elements 10 and 11 of the projection matrix are the two depth conversion values. Unlike
    // numbers are used so that a swap would show up in "blender conversion 1.5 -2.5".
    renderer.m_projectionMatrix[10] = 1.5f;
    renderer.m_projectionMatrix[11] = -2.5f;
    MGLImageObject* images[1] = {source.get()};
    // The count 99 is far beyond the array of one. Only the first image may be read, and the
    // second call below, with a count of 1, has to give the same log.
    dof.CompositeLayer(&renderer, &f.context, images, 99, depth.get());
    // The first pass blurs across from the source into effect0, the second down from effect0 into
    // effect1, as an image can't be read and written in one pass. The blender is set up only then,
    // for the single draw on the caller's context. Rectangles stay 1024 x 512 although the images
    // are 600 high: the spare rows are not used.
    const std::vector<std::string> want = {
        "blur radius 5",
        "blur direction 1 0",
        "off shader blur",
        "off attach effect0 0 0 1024 512",
        "off clear",
        "off draw source 0 0 [1 0 0 1 0 0] 0 0 1024 512",
        "off detach",
        "blur direction 0 1",
        "off attach effect1 0 0 1024 512",
        "off clear",
        "off draw effect0 0 0 [1 0 0 1 0 0] 0 0 1024 512",
        "off detach",
        "off shader null",
        "blender depth depth",
        "blender focus 300",
        "blender range 50 400",
        "blender conversion 1.5 -2.5",
        "rc shader blender",
        "rc draw effect1 0 0 [1 0 0 1 0 0] 0 0 1024 512",
        "rc shader previous",
    };
    // Whole vectors are compared, so a missing, extra or reordered step fails. The order carries
    // meaning: parameters must be set before the draw that uses them, and each target detached
    // before it is read.
    EXPECT_EQ(f.log, want);
    // Both images grew to the larger of each dimension.
    for (MGLImage& image : dof.m_effectImages) {
        EXPECT_EQ(image.GetImageSize().width, 1024);
        EXPECT_EQ(image.GetImageSize().height, 600);
    }
    EXPECT_EQ(f.device.m_nMade, 1);
    // The effector remembers which device its off-screen context came from. A later frame with the
    // same device can then reuse it; another device means a new context.
    EXPECT_EQ(dof.m_shaderProvider, &f.device);
    // A second frame keeps the context and the images.
    f.log.clear();
    dof.CompositeLayer(&renderer, &f.context, images, 1, depth.get());
    EXPECT_EQ(f.log, want);
    EXPECT_EQ(f.device.m_nMade, 1);
}

TEST(S3DSceneEffector, GlowSequence) {
    EffFixture f;
    std::unique_ptr<MGLImage> composed(EffImage(640, 480)), emission(EffImage(640, 480));
    f.Name(emission.get(), "emission");
    f.Name(composed.get(), "composed");
    S3DScene::EmissiveGlowEffector glow;
    f.Name(&glow.m_effectImages[0], "effect0");
    f.Name(&glow.m_effectImages[1], "effect1");
    glow.m_glowBrightness = 1.5f;
    // The default glow source is the emission image at index 1, which is drawn only if the context
    // reports this bit.
    f.context.m_nFeatures = 0x200;
    MGLImageObject* images[2] = {composed.get(), emission.get()};
    glow.CompositeLayer(nullptr, &f.context, images, 2, nullptr);
    // With scale 2, 640 x 480 shrinks one axis per pass: 320 x 480 in effect0, then 320 x 240 in
    // effect1, and the last draw stretches by 2 both ways. The shift of 0.25 aligns pixel centres:
    // 0.5 * s + 0.25 = x + 0.5 gives s = 2x + 0.5, the centre of source texel 2x. Transparency 192
    // is 256 * (1 - 0.25).
    const std::vector<std::string> want = {
        "blur radius 12",
        "blur brightness 1.5",
        "blur direction 2 0",
        "off shader blur",
        "off attach effect0 0 0 320 480",
        "off clear",
        "off draw emission 10 0 [0.5 0 0 1 0.25 0] 0 0 640 480",
        "off detach",
        "blur direction 0 2",
        "off attach effect1 0 0 320 240",
        "off clear",
        "off draw effect0 10 0 [1 0 0 0.5 0 0.25] 0 0 320 480",
        "off detach",
        "off shader null",
        "rc draw effect1 80000010 192 [2 0 0 2 0 0] 0 0 320 240",
    };
    EXPECT_EQ(f.log, want);
    EXPECT_EQ(glow.m_effectImages[0].GetImageSize().width, 320);
    // effect0 keeps the full height since the first pass reduces the width alone; effect1 has the
    // reduced height as well.
    EXPECT_EQ(glow.m_effectImages[0].GetImageSize().height, 480);
    EXPECT_EQ(glow.m_effectImages[1].GetImageSize().height, 240);
    // Alpha 1 adds at full strength.
    f.log.clear();
    glow.m_effectAlpha = 1.0f;
    // Only the alpha changed, so the sizes and the stretch stay as before and just the
    // transparency goes from 192 to 0.
    glow.CompositeLayer(nullptr, &f.context, images, 2, nullptr);
    ASSERT_FALSE(f.log.empty());
    EXPECT_EQ(f.log.back(), "rc draw effect1 80000010 0 [2 0 0 2 0 0] 0 0 320 240");
}

TEST(S3DSceneEffector, NothingDrawnWhenAPieceIsMissing) {
    std::unique_ptr<MGLImage> composed(EffImage(64, 48)), emission(EffImage(64, 48));
    // The initialisers below are positional, so a new member has to go into every row at the same
    // place. "source" matters to the glow alone, "depth" to the depth of field alone; "nullImage"
    // empties both image slots; "draws" is the expected outcome.
    struct Case {
        const char* name;
        bool glow;
        bool device;
        bool blur, blender;
        bool wrongBlur;
        uint32_t features;
        int32_t source;
        uint32_t count;
        bool nullImage;
        bool depth;
        bool refuse;
        bool draws;
    } cases[] = {
        {"dof: software context", false, false, true, true, false, 0, 1, 2, false, true, false,
         false},
        {"dof: no blur", false, true, false, true, false, 0, 1, 2, false, true, false, false},
        {"dof: no blender", false, true, true, false, false, 0, 1, 2, false, true, false, false},
        {"dof: blur of another kind", false, true, true, true, true, 0, 1, 2, false, true, false,
         false},
        {"dof: no source", false, true, true, true, false, 0, 0, 2, true, true, false, false},
        {"dof: no depth image", false, true, true, true, false, 0, 1, 2, false, false, false,
         false},
        {"dof: no off-screen context", false, true, true, true, false, 0, 1, 2, false, true, true,
         false},
        {"dof: everything", false, true, true, true, false, 0, 1, 2, false, true, false, true},
        {"glow: software context", true, false, true, true, false, 0x200, 1, 2, false, true, false,
         false},
        {"glow: emission without the capacity bit", true, true, true, true, false, 0, 1, 2, false,
         true, false, false},
        {"glow: emission with the bit", true, true, true, true, false, 0x200, 1, 2, false, true,
         false, true},
        {"glow: composed without the bit", true, true, true, true, false, 0, 0, 2, false, true,
         false, true},
        {"glow: source beyond the count", true, true, true, true, false, 0x200, 1, 1, false, true,
         false, false},
        {"glow: negative source", true, true, true, true, false, 0x200, -1, 2, false, true, false,
         false},
        {"glow: null source image", true, true, true, true, false, 0x200, 1, 2, true, true, false,
         false},
        {"glow: no blur", true, true, false, true, false, 0x200, 1, 2, false, true, false, false},
        {"glow: blur of another kind", true, true, true, true, true, 0x200, 1, 2, false, true,
         false, false},
        {"glow: no off-screen context", true, true, true, true, false, 0x200, 1, 2, false, true,
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything is built anew for each row, as effectors keep their context and provider
        // between calls and would carry one case into the next. The effector sits in an inner
        // block, so it goes before the device that made its context.
        std::vector<std::string> log;
        EffNames names;
        EffDevice device;
        device.m_pLog = &log;
        device.m_pNames = &names;
        device.m_bRefuse = c.refuse;
        EffBlurShader blur;
        blur.m_pLog = &log;
        EffBlenderShader blender;
        blender.m_pLog = &log;
        blender.m_pNames = &names;
        scene_test::NullShader other;
        if (c.blur) {
            // A plain NullShader under the blur's name: the lookup by name succeeds but the cast
            // to the blur interface does not, and the effector must then give up. The static_cast
            // gives both arms of the conditional a common type.
            device.AddCustomShader(u"GAUSSIAN_BLUR_1X9",
                                   c.wrongBlur ? static_cast<S3DCustomShader*>(&other) : &blur);
        }
        if (c.blender) {
            device.AddCustomShader(u"DEPTH_BLENDER", &blender);
        }
        EffContext context;
        context.m_pLog = &log;
        context.m_pNames = &names;
        context.m_tag = "rc";
        // No device means no shaders and no off-screen context, so the effector has nothing to
        // work with and must leave the layer as it is.
        context.m_pDevice = c.device ? &device : nullptr;
        context.m_nFeatures = c.features;
        MGLImageObject* images[2] = {c.nullImage ? nullptr : composed.get(),
                                     c.nullImage ? nullptr : emission.get()};
        if (c.glow) {
            S3DScene::EmissiveGlowEffector glow;
            glow.m_glowSource = c.source;
            glow.CompositeLayer(nullptr, &context, images, c.count, nullptr);
        } else {
            S3DScene::DepthOfFieldEffector dof;
            S3DScene renderer;
            // The composed image doubles as the depth image here: only its presence matters, since
            // the contexts log and never sample it.
            dof.CompositeLayer(&renderer, &context, images, c.count,
                               c.depth ? composed.get() : nullptr);
        }
        // rfind with position 0 can match only at the start, which makes it a test for a prefix.
        // "off draw" lines don't count; a draw on the caller's context does.
        const bool bDrew = std::any_of(log.begin(), log.end(), [](const std::string& s) {
            return s.rfind("rc draw", 0) == 0;
        });
        EXPECT_EQ(bDrew, c.draws);
        if (!c.draws) {
            // Nothing set on the context either.
            for (const std::string& s : log) {
                EXPECT_NE(s.rfind("rc ", 0), 0u) << s;
            }
        }
    }
}

TEST(S3DSceneEffector, OffscreenContextRemadeForAnotherProvider) {
    EffFixture f;
    // (the devices outlive the effector, whose off-screen context tells
    // its device when it goes)
    EffDevice second, third;
    std::vector<std::string> log2;
    EffBlurShader blur2;
    std::unique_ptr<MGLImage> emission(EffImage(32, 32));
    S3DScene::EmissiveGlowEffector glow;
    // Source 0 is the composed image and needs no capacity bit, so the fixture's context can keep
    // its features at 0.
    glow.m_glowSource = 0;
    MGLImageObject* images[1] = {emission.get()};
    glow.CompositeLayer(nullptr, &f.context, images, 1, nullptr);
    EXPECT_EQ(f.device.m_nMade, 1);
    // Kept for its address alone. The next call deletes this context, so the pointer must not be
    // followed after that.
    S3DRenderContextInterface* pFirst = glow.m_offscreenContext;
    second.m_pLog = &log2;
    second.m_pNames = &f.names;
    blur2.m_pLog = &log2;
    second.AddCustomShader(u"GAUSSIAN_BLUR_1X9", &blur2);
    // Same context, other device: the effector has to compare the device with the one it
    // remembers. Reusing the old context would pair it with shaders that belong to a different
    // device.
    f.context.m_pDevice = &second;
    glow.CompositeLayer(nullptr, &f.context, images, 1, nullptr);
    EXPECT_EQ(second.m_nMade, 1);
    EXPECT_EQ(f.device.m_nDestroyed, 1);  // the first provider's context went
    EXPECT_NE(glow.m_offscreenContext, pFirst);
    EXPECT_EQ(glow.m_shaderProvider, &second);
    // A provider that makes none: the old context stays, nothing drawn.
    second.m_bRefuse = true;
    // The second device refuses too, so no new context can come from either of them and any draw
    // would have to use the stale one.
    third.m_bRefuse = true;
    third.AddCustomShader(u"GAUSSIAN_BLUR_1X9", &blur2);
    f.context.m_pDevice = &third;
    f.log.clear();
    log2.clear();
    glow.CompositeLayer(nullptr, &f.context, images, 1, nullptr);
    EXPECT_TRUE(f.log.empty());
    // Provider and context change together or not at all. With the third device recorded here, the
    // next frame would take the second device's context for one of the third's.
    EXPECT_EQ(glow.m_shaderProvider, &second);
    EXPECT_EQ(second.m_nDestroyed, 0);
}

// Calls the two static helpers directly with edge values, then checks through a full
// CompositeLayer that a bad scale in the public field takes the same path.
TEST(S3DSceneEffector, GlowSizesAndTransparency) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Size {
        int32_t w, h;
        float scale;
        int32_t bw, bh;
    } sizes[] = {
        {640, 480, 2.0f, 320, 240},
        {641, 481, 2.0f, 321, 241},  // rounded half away from zero
        {640, 480, 4.0f, 160, 120},
        {640, 480, 1.0f, 640, 480},
        // a scale below 1 (0 among them) or not finite counts as 1
        {640, 480, 0.0f, 640, 480},
        {640, 480, 0.5f, 640, 480},
        {640, 480, -2.0f, 640, 480},
        {640, 480, nan, 640, 480},
        {640, 480, std::numeric_limits<float>::infinity(), 640, 480},
        // never below 1
        {1, 1, 4.0f, 1, 1},
        {3, 1, 4.0f, 1, 1},
    };
    // Worked rows: 641 / 2 = 320.5 rounds to 321; 3 / 4 = 0.75 rounds to 1; 1 / 4 = 0.25 would
    // round to 0 and is raised to 1, as an image needs at least one pixel each way.
    for (const Size& s : sizes) {
        int32_t bw = 0, bh = 0;
        S3DScene::EmissiveGlowEffector::GetBlurSize(s.w, s.h, s.scale, &bw, &bh);
        EXPECT_EQ(bw, s.bw) << s.w << " " << s.scale;
        EXPECT_EQ(bh, s.bh) << s.h << " " << s.scale;
    }
    struct Alpha {
        float alpha;
        uint32_t t;
    } alphas[] = {{0.25f, 192}, {1.0f, 0},    {0.0f, 256}, {0.5f, 128},
                  {2.0f, 0},    {-1.0f, 256}, {nan, 256}};
    // The alpha is limited to 0..1 and turned round into (1 - alpha) * 256: 0.25 gives 192, 2.0
    // gives 0, -1.0 gives 256. NaN counts as 0 and gives 256, so a broken value adds nothing.
    for (const Alpha& a : alphas) {
        EXPECT_EQ(S3DScene::EmissiveGlowEffector::GlowTransparency(a.alpha), a.t) << a.alpha;
    }
    // A scale of 0 on the public field draws at the full size instead of
    // dividing by zero.
    EffFixture f;
    std::unique_ptr<MGLImage> emission(EffImage(64, 48));
    f.Name(emission.get(), "emission");
    S3DScene::EmissiveGlowEffector glow;
    f.Name(&glow.m_effectImages[1], "effect1");
    glow.m_glowSource = 0;
    glow.m_samplingScale = 0.0f;
    MGLImageObject* images[1] = {emission.get()};
    glow.CompositeLayer(nullptr, &f.context, images, 1, nullptr);
    ASSERT_FALSE(f.log.empty());
    // The matrix is the identity and the clip the full 64 x 48, which shows that the scale 0 was
    // taken as 1 both for the image size and for the stretch back. 192 comes from the default
    // alpha of 0.25.
    EXPECT_EQ(f.log.back(), "rc draw effect1 80000010 192 [1 0 0 1 0 0] 0 0 64 48");
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// On llvmpipe with the real shaders

void EffFill(MGLImage& image, int32_t w, int32_t h, uint32_t (*f)(int32_t, int32_t)) {
    // A failing ASSERT leaves only this function; the calling test goes on with whatever the image
    // holds. The picture is passed as a plain function pointer, so lambdas given to it can't
    // capture anything.
    ASSERT_EQ(image.CreateImage(w, h, formatARGB, 32, 0, 1, 0), 0);
    MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, lockWrite, nullptr));
    ASSERT_NE(p, nullptr);
    for (int32_t y = 0; y < h; ++y) {
        // Rows are found by the pitch and not by w * 4, as a row may be padded. The cast makes the
        // product 64 bits wide before it is added to the pointer.
        auto* row = reinterpret_cast<uint32_t*>(p + int64_t(y) * info.pitchLine);
        for (int32_t x = 0; x < w; ++x) {
            row[x] = f(x, y);
        }
    }
    image.UnlockBuffer(lockWrite);
}

std::vector<uint32_t> EffPixels(MGLImageObject& image) {
    MGLImageBufferInfo info;
    auto* p = static_cast<const uint8_t*>(image.LockBuffer(&info, lockRead, nullptr));
    std::vector<uint32_t> v;
    // The pointer is tested first, so info is not read if the lock gave nothing. The vector then
    // stays empty, and the callers' ASSERT on its size stops the test before any pixel is indexed.
    for (int32_t y = 0; p != nullptr && y < info.height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(p + int64_t(y) * info.pitchLine);
        // Copies just the visible width of each row, so the result is tightly packed and pixel (x,
        // y) is at y * width + x whatever the pitch.
        v.insert(v.end(), row, row + info.width);
    }
    image.UnlockBuffer(lockRead);
    return v;
}

// The shift picks the channel of an ARGB pixel: 16 red, 8 green, 0 blue. The result is signed so
// that differences of two channels can be negative.
int EffChannel(uint32_t argb, int nShift) {
    return int((argb >> nShift) & 0xFF);
}

constexpr int32_t kEffW = 64, kEffH = 48;

class EffectorOpenGLTest : public qgx_test::OpenGLContextTest {
protected:
    // Registers the real shaders under the names the effectors look up. If the base class gave no
    // context, nothing is made and both pointers stay null, which TearDown allows for.
    void SetUp() override {
        OpenGLContextTest::SetUp();
        if (m_pContext == nullptr) {
            return;
        }
        m_pBlur = std::make_unique<MGLOpenGLGaussianBlurShader>(m_pContext.get());
        m_pBlender = std::make_unique<MGLOpenGLDepthBlenderShader>(m_pContext.get());
        MGL_CUSTOM_SHADER_DEFINITION def;
        mglInitGaussianBlurDefinition(&def);
        ASSERT_EQ(
            m_pContext->RegisterCustomShader(g_wszGaussianBlurShaderName, m_pBlur.get(), &def), 0);
        mglInitDepthBlenderDefinition(&def);
        ASSERT_EQ(
            m_pContext->RegisterCustomShader(g_wszDepthBlenderShaderName, m_pBlender.get(), &def),
            0)
            << std::string(m_pBlender->GetInfoLog().GetLength(), ' ');
    }
    // The programs are released while the context still exists, that is before the base class
    // takes it down. The shader objects themselves go after that, since the context was given
    // plain pointers to them.
    void TearDown() override {
        for (MGLOpenGLCustomShader* p : {static_cast<MGLOpenGLCustomShader*>(m_pBlur.get()),
                                         static_cast<MGLOpenGLCustomShader*>(m_pBlender.get())}) {
            // Null when SetUp returned early. Otherwise the program is taken out of use before it
            // is released, so the context isn't left with a released one as current.
            if (p != nullptr) {
                p->ResetVertexState();
                m_pContext->UseProgram(nullptr);
                p->ReleaseProgram();
            }
        }
        OpenGLContextTest::TearDown();
        m_pBlur.reset();
        m_pBlender.reset();
    }

    std::unique_ptr<MGLOpenGLGaussianBlurShader> m_pBlur;
    std::unique_ptr<MGLOpenGLDepthBlenderShader> m_pBlender;
};

TEST_F(EffectorOpenGLTest, ShadersImplementTheInterfaces) {
    S3DCustomShader* pBlur = m_pContext->FindCustomShader(u"GAUSSIAN_BLUR_1X9");
    S3DCustomShader* pBlender = m_pContext->FindCustomShader(u"DEPTH_BLENDER");
    // The cast starts from the S3DCustomShader pointer the context returns and must arrive at the
    // same address as the compiler's own conversion; that is what proves the shader's DynamicCast
    // right.
    EXPECT_EQ(vslDynamicCast<S3DGaussianBlurShaderInterface>(pBlur),
              static_cast<S3DGaussianBlurShaderInterface*>(m_pBlur.get()));
    EXPECT_EQ(vslDynamicCast<S3DDepthBlenderShaderInterface>(pBlender),
              static_cast<S3DDepthBlenderShaderInterface*>(m_pBlender.get()));
    EXPECT_EQ(vslDynamicCast<S3DDepthBlenderShaderInterface>(pBlur), nullptr);
    EXPECT_NE(m_pBlender->GetProgram(), 0u);
    // Every uniform of the focus-blend main is declared.
    for (const char16_t* pwszName :
         {u"u_samplerDepth", u"u_vDepthTextureScale", u"u_fpFocusDepth", u"u_fpFocusNearRange",
          u"u_fpFocusFarRange", u"u_fpPersM22", u"u_fpPersM23"}) {
        // The conversion to unsigned turns a negative result into a huge number, so one comparison
        // checks both ends of the valid range.
        EXPECT_LT(uint32_t(m_pBlender->FindUniform(pwszName)), m_pBlender->GetUniformCount());
    }
    // The shader multiplies by a reciprocal, 1 / 4 = 0.25. A range of zero or below gives the
    // large finite 1e30 instead of a division by zero.
    EXPECT_EQ(MGLOpenGLDepthBlenderShader::RangeFactor(4.0), 0.25f);
    EXPECT_EQ(MGLOpenGLDepthBlenderShader::RangeFactor(0.0), 1e30f);
    EXPECT_EQ(MGLOpenGLDepthBlenderShader::RangeFactor(-1.0), 1e30f);
}

TEST_F(EffectorOpenGLTest, GlowAddsABlurredCopy) {
    // A white 8 x 8 square on black, glowing onto a black target.
    MGLImage emission, target;
    // The square covers x 28 to 35 and y 20 to 27, so its centre is at 31.5, 23.5. Mirror pixels
    // therefore add up to 63 across (25 and 38) and to 47 down (17 and 30), the pairs compared
    // below.
    EffFill(emission, kEffW, kEffH, [](int32_t x, int32_t y) -> uint32_t {
        return x >= 28 && x < 36 && y >= 20 && y < 28 ? 0xFFFFFFFFu : 0xFF000000u;
    });
    EffFill(target, kEffW, kEffH, [](int32_t, int32_t) -> uint32_t { return 0xFF000000u; });
    S3DOpenGLBufferedRenderer renderer(m_pContext.get());
    S3DScene::EmissiveGlowEffector glow;
    glow.m_glowSource = 0;  // the composed image: no capacity bit needed
    glow.m_glowGauss = 2.0f;
    glow.m_effectAlpha = 1.0f;
    MGLImageObject* images[1] = {&emission};
    // The target must be attached before the composite, which draws onto the current target, and
    // detached before its pixels are read back.
    ASSERT_EQ(renderer.AttachTargetImage(&target, nullptr, nullptr), 0);
    glow.CompositeLayer(nullptr, &renderer, images, 1, nullptr);
    renderer.DetachTargetImage();
    ASSERT_NE(glow.m_offscreenContext, nullptr) << "the device made no off-screen context";
    const std::vector<uint32_t> px = EffPixels(target);
    ASSERT_EQ(px.size(), size_t(kEffW * kEffH));
    auto at = [&](int32_t x, int32_t y) { return px[size_t(y) * kEffW + x]; };
    // Far from the square: black. In it: bright. Around it: a glow that
    // falls off, the same to the left and to the right.
    EXPECT_LE(EffChannel(at(2, 2), 8), 1);
    EXPECT_LE(EffChannel(at(61, 45), 16), 1);
    // The limits leave room. With radius 2 and taps two texels apart, the middle of the square
    // keeps about 0.67 of its light per pass, 0.45 after both, near 115 of 255. The pixel at x =
    // 25 comes to about 45 and the one at x = 20 to about 5.
    EXPECT_GE(EffChannel(at(32, 24), 8), 60);
    const int nNear = EffChannel(at(25, 24), 8);
    const int nFar = EffChannel(at(20, 24), 8);
    EXPECT_GT(nNear, 5);
    EXPECT_GT(nNear, nFar);
    EXPECT_NEAR(EffChannel(at(25, 24), 8), EffChannel(at(38, 24), 8), 6);
    EXPECT_NEAR(EffChannel(at(32, 17), 8), EffChannel(at(32, 30), 8), 6);
    // An effect alpha of 0 adds nothing.
    EffFill(target, kEffW, kEffH, [](int32_t, int32_t) -> uint32_t { return 0xFF000000u; });
    // Alpha 0 becomes transparency 256. The target was filled with black again first, as the glow
    // of the first run would otherwise still be in it.
    glow.m_effectAlpha = 0.0f;
    ASSERT_EQ(renderer.AttachTargetImage(&target, nullptr, nullptr), 0);
    glow.CompositeLayer(nullptr, &renderer, images, 1, nullptr);
    renderer.DetachTargetImage();
    const std::vector<uint32_t> none = EffPixels(target);
    EXPECT_LE(EffChannel(none[size_t(24) * kEffW + 32], 8), 1);
    glow.m_effectImages[0].ReleaseBuffer();
    glow.m_effectImages[1].ReleaseBuffer();
    // The context is deleted here, while the renderer and the OpenGL context are alive, and the
    // pointer cleared so that the effector doesn't delete it a second time.
    delete glow.m_offscreenContext;
    glow.m_offscreenContext = nullptr;
}

TEST_F(EffectorOpenGLTest, DepthOfFieldBlendsByDepth) {
    // A red layer over a blue target; depth at the focus on the left half,
    // far behind it on the right. With m22 = 0 and m23 = -1 a depth value d
    // is at the distance 1 / (1 - 2d): 64 / 255 about 2, 115 / 255 about 10.
    MGLImage source, depth, target;
    EffFill(source, kEffW, kEffH, [](int32_t, int32_t) -> uint32_t { return 0xFFFF0000u; });
    EffFill(depth, kEffW, kEffH, [](int32_t x, int32_t) -> uint32_t {
        return x < kEffW / 2 ? 0xFF404040u : 0xFF737373u;
    });
    EffFill(target, kEffW, kEffH, [](int32_t, int32_t) -> uint32_t { return 0xFF0000FFu; });
    S3DOpenGLBufferedRenderer renderer(m_pContext.get());
    S3DScene scene;
    scene.m_projectionMatrix[10] = 0.0f;
    scene.m_projectionMatrix[11] = -1.0f;
    S3DScene::DepthOfFieldEffector dof;
    dof.m_blurGauss = 2.0f;
    // The same formula as the left half's depth, 0x40 = 64, so its distance equals the focus,
    // about 2.01, up to rounding.
    dof.m_focusDistance = 1.0f / (1.0f - 2.0f * 64.0f / 255.0f);
    // The wide near range makes a small rounding error before the focus count for almost nothing.
    // The far range of 1 does the opposite: the right half lies about 8.2 behind the focus, well
    // past it, and is covered wholly.
    dof.m_nearDepth = 1000.0f;
    dof.m_farDepth = 1.0f;
    MGLImageObject* images[1] = {&source};
    ASSERT_EQ(renderer.AttachTargetImage(&target, nullptr, nullptr), 0);
    dof.CompositeLayer(&scene, &renderer, images, 1, &depth);
    renderer.DetachTargetImage();
    ASSERT_NE(dof.m_offscreenContext, nullptr);
    const std::vector<uint32_t> px = EffPixels(target);
    ASSERT_EQ(px.size(), size_t(kEffW * kEffH));
    auto at = [&](int32_t x, int32_t y) { return px[size_t(y) * kEffW + x]; };
    // In focus: the target; out of focus: the (uniformly red) blurred layer.
    EXPECT_LE(EffChannel(at(8, 24), 16), 2);
    EXPECT_GE(EffChannel(at(8, 24), 0), 253);
    EXPECT_GE(EffChannel(at(56, 24), 16), 250);
    EXPECT_LE(EffChannel(at(56, 24), 0), 5);
    // The renderer had no custom shader before the composite, so none may be left behind; the
    // blender would otherwise affect later draws.
    EXPECT_EQ(renderer.GetCustomShader(), nullptr);
    delete dof.m_offscreenContext;
    dof.m_offscreenContext = nullptr;
}

// One blur pass of the reference: weights exp(-k^2 / 2r^2) normalised over
// the nine taps each side of the centre, k steps along (dx, dy), edge
// pixels repeated, the result rounded to 8 bits (the pass's target image).
std::vector<uint32_t> EffReferencePass(const std::vector<uint32_t>& in, int32_t w, int32_t h,
                                       double r, int32_t dx, int32_t dy) {
    double k[9] = {1.0};
    double sum = 1.0;
    for (int i = 1; i < 9; ++i) {
        // A radius of 0 leaves the centre as the only weight. The sum is then 1 and the pass
        // returns its input unchanged, with no division by zero.
        k[i] = r > 0.0 ? std::exp(-double(i * i) / (2.0 * r * r)) : 0.0;
        sum += 2.0 * k[i];
    }
    std::vector<uint32_t> out(in.size());
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            double acc[4] = {};
            for (int i = -8; i <= 8; ++i) {
                // Clamping repeats the edge pixel for taps outside the picture. In the corner x =
                // 0, taps -8 to 0 all read column 0.
                const int32_t sx = std::clamp(x + i * dx, 0, w - 1);
                const int32_t sy = std::clamp(y + i * dy, 0, h - 1);
                const uint32_t p = in[size_t(sy) * size_t(w) + size_t(sx)];
                for (int c = 0; c < 4; ++c) {
                    // Dividing by the sum makes the weights add up to 1, so an area of one colour
                    // keeps its value. The table holds one side only; abs(i) mirrors it.
                    acc[c] += double((p >> (8 * c)) & 0xFF) * k[std::abs(i)] / sum;
                }
            }
            uint32_t v = 0;
            for (int c = 0; c < 4; ++c) {
                v |= uint32_t(std::clamp(std::lround(acc[c]), 0L, 255L)) << (8 * c);
            }
            out[size_t(y) * size_t(w) + size_t(x)] = v;
        }
    }
    return out;
}

constexpr int32_t kDofW = 40, kDofH = 24;

uint32_t EffDofPicture(int32_t x, int32_t y) {
    uint32_t r = uint32_t(x * 255 / (kDofW - 1)), g = uint32_t(y * 255 / (kDofH - 1));
    // The blue channel changes in diagonal bands four pixels wide, fine detail that a blur in
    // either direction visibly alters. Red and green are ramps reaching 255 at the last column and
    // row, and the white block adds hard edges.
    uint32_t b = ((x + y) & 4) != 0 ? 220 : 30;
    if (x >= 14 && x < 24 && y >= 7 && y < 17) {
        r = g = b = 255;
    }
    return 0xFF000000u | r << 16 | g << 8 | b;
}

uint32_t EffDofTarget(int32_t x, int32_t y) {
    // Red wraps at 256 by the mask. Blue has no mask: 255 - y * 10 stays positive for the 24 rows
    // used, down to 25, but a picture of more than 26 rows would go below zero and spill into the
    // other channels.
    return 0xFF000000u | uint32_t((x * 7 + y * 3) & 0xFF) << 16 | 0x40u << 8 |
           uint32_t(255 - y * 10);
}

// Depth values from 0.2 to 0.45 across: view distances from 1.67 to 10 with
// m22 = 0 and m23 = -1.
uint32_t EffDofDepth(int32_t x, int32_t) {
    // Integer steps from 51 at x = 0 to 115 at x = 39. All three colour channels carry the value,
    // so it does not matter which of them is sampled.
    const uint32_t d = uint32_t(51 + x * (115 - 51) / (kDofW - 1));
    return 0xFF000000u | d << 16 | d << 8 | d;
}

TEST_F(EffectorOpenGLTest, DepthOfFieldMatchesTheReference) {
    MGLImage source, depth, target;
    EffFill(source, kDofW, kDofH, EffDofPicture);
    EffFill(depth, kDofW, kDofH, EffDofDepth);
    EffFill(target, kDofW, kDofH, EffDofTarget);
    S3DOpenGLBufferedRenderer renderer(m_pContext.get());
    S3DScene scene;
    scene.m_projectionMatrix[10] = 0.0f;
    scene.m_projectionMatrix[11] = -1.0f;
    S3DScene::DepthOfFieldEffector dof;
    dof.m_blurGauss = 2.5f;
    // These three settings and the matrix elements above are repeated as plain numbers in the
    // reference loop below (3.0, 2.0, 4.0, -1.0 and 0.0), as is the blur radius 2.5. Change them
    // together.
    dof.m_focusDistance = 3.0f;
    dof.m_nearDepth = 2.0f;
    dof.m_farDepth = 4.0f;
    MGLImageObject* images[1] = {&source};
    ASSERT_EQ(renderer.AttachTargetImage(&target, nullptr, nullptr), 0);
    dof.CompositeLayer(&scene, &renderer, images, 1, &depth);
    renderer.DetachTargetImage();
    ASSERT_NE(dof.m_offscreenContext, nullptr);
    const std::vector<uint32_t> got = EffPixels(target);
    ASSERT_EQ(got.size(), size_t(kDofW * kDofH));
    // The reference: both passes, then the blurred copy laid over the
    // target with the coverage of each pixel's depth.
    std::vector<uint32_t> blurred(size_t(kDofW * kDofH));
    for (int32_t y = 0; y < kDofH; ++y) {
        for (int32_t x = 0; x < kDofW; ++x) {
            blurred[size_t(y) * kDofW + x] = EffDofPicture(x, y);
        }
    }
    // Two passes in the effector's order, across and then down, with rounding to 8 bits after
    // each, since the real first pass also ends in an 8-bit image. A single two-dimensional sum
    // would round differently.
    blurred = EffReferencePass(blurred, kDofW, kDofH, 2.5, 1, 0);
    blurred = EffReferencePass(blurred, kDofW, kDofH, 2.5, 0, 1);
    int nLargest = 0;
    // The least and the greatest coverage met, seeded the wrong way round so that the first pixel
    // replaces both.
    double rCoverageSeen[2] = {1.0, 0.0};
    std::vector<uint32_t> want(got.size());
    for (int32_t y = 0; y < kDofH; ++y) {
        for (int32_t x = 0; x < kDofW; ++x) {
            // Uses the 8-bit depth as stored in the image and not the ideal ramp, so the reference
            // shares its quantisation. At x = 21 the value is 85, d = 1/3 and z = 3, exactly the
            // focus.
            const double d = double((EffDofDepth(x, y) >> 16) & 0xFF) / 255.0;
            const double z = -1.0 / ((2.0 * d - 1.0) - 0.0);
            const double b = z - 3.0;
            // Each side of the focus has its own range. At x = 0, z = 1.67 and b = -1.33, which
            // over 2 gives 0.67; at x = 39, z = 10.2 and b = 7.2, which over 4 gives 1.8, capped
            // at 1.
            const double cover = std::min(std::abs(b > 0.0 ? b / 4.0 : b / 2.0), 1.0);
            rCoverageSeen[0] = std::min(rCoverageSeen[0], cover);
            rCoverageSeen[1] = std::max(rCoverageSeen[1], cover);
            const uint32_t s = blurred[size_t(y) * kDofW + x];
            const uint32_t t = EffDofTarget(x, y);
            uint32_t v = 0xFF000000u;
            for (int c = 0; c < 24; c += 8) {
                const double o = EffChannel(s, c) * cover + EffChannel(t, c) * (1.0 - cover);
                v |= uint32_t(std::lround(o)) << c;
            }
            want[size_t(y) * kDofW + x] = v;
            const uint32_t g = got[size_t(y) * kDofW + x];
            for (int c = 0; c < 24; c += 8) {
                // Only the largest difference over all pixels and colour channels is kept, so a
                // failure gives one number; the two saved pictures show where it lies. Alpha is
                // not compared.
                nLargest = std::max(nLargest, std::abs(EffChannel(g, c) - EffChannel(v, c)));
            }
        }
    }
    qgx_test::SaveArtefactPng("effector_dof_llvmpipe.png", got, kDofW, kDofH);
    qgx_test::SaveArtefactPng("effector_dof_reference.png", want, kDofW, kDofH);
    // The depths span sharp, partly and wholly blurred pixels.
    EXPECT_LT(rCoverageSeen[0], 0.05);
    // Exact equality is fine here: the cap returns the literal 1.0 and does not compute it.
    EXPECT_EQ(rCoverageSeen[1], 1.0);
    EXPECT_LE(nLargest, 2);
    delete dof.m_offscreenContext;
    dof.m_offscreenContext = nullptr;
}

// A pass of the glow's reference: the output pixel x (of the reduced
// size) sits over source texel 2x, whose taps are 2k texels apart (the
// direction 1 / s in source texels), edge texels repeated; rounded to 8
// bits.
std::vector<uint32_t> EffGlowPass(const std::vector<uint32_t>& in, int32_t w, int32_t h, int32_t ow,
                                  int32_t oh, double r, double rBrightness, bool bAcross) {
    double k[9] = {1.0};
    double sum = 1.0;
    for (int i = 1; i < 9; ++i) {
        // The same bell curve as in the depth-of-field reference. The wider spacing of the taps is
        // applied to the positions below, not to the weights.
        k[i] = std::exp(-double(i * i) / (2.0 * r * r));
        sum += 2.0 * k[i];
    }
    std::vector<uint32_t> out(size_t(ow) * size_t(oh));
    for (int32_t y = 0; y < oh; ++y) {
        for (int32_t x = 0; x < ow; ++x) {
            double acc[4] = {};
            for (int i = -8; i <= 8; ++i) {
                // Only the axis being blurred is reduced; the other index passes through
                // unchanged. The input must therefore already have the output's size on that other
                // axis.
                const int32_t sx = bAcross ? std::clamp(2 * x + 2 * i, 0, w - 1) : x;
                const int32_t sy = bAcross ? y : std::clamp(2 * y + 2 * i, 0, h - 1);
                const uint32_t p = in[size_t(sy) * size_t(w) + size_t(sx)];
                for (int c = 0; c < 4; ++c) {
                    // The brightness multiplies inside each pass, so it takes effect twice: 0.5
                    // leaves a quarter of the light. Above 1 a channel can pass 255, which the
                    // clamp below cuts off before the next pass.
                    acc[c] += double((p >> (8 * c)) & 0xFF) * k[std::abs(i)] / sum * rBrightness;
                }
            }
            uint32_t v = 0;
            for (int c = 0; c < 4; ++c) {
                v |= uint32_t(std::clamp(std::lround(acc[c]), 0L, 255L)) << (8 * c);
            }
            out[size_t(y) * size_t(ow) + size_t(x)] = v;
        }
    }
    return out;
}

TEST_F(EffectorOpenGLTest, GlowMatchesTheReference) {
    // Sampling scale 2: blurred at 20 x 12, stretched back (bilinear) and
    // added at full strength onto a dark target.
    MGLImage composed, target;
    EffFill(composed, kDofW, kDofH, EffDofPicture);
    EffFill(target, kDofW, kDofH, [](int32_t x, int32_t y) -> uint32_t {
        return 0xFF000000u | uint32_t(x) << 16 | uint32_t(y) << 8 | 8u;
    });
    S3DOpenGLBufferedRenderer renderer(m_pContext.get());
    S3DScene::EmissiveGlowEffector glow;
    // The composed image is the source, as this test doesn't depend on the capacity bit of the
    // renderer.
    glow.m_glowSource = 0;
    glow.m_glowGauss = 1.5f;
    glow.m_glowBrightness = 0.5f;
    glow.m_effectAlpha = 1.0f;
    MGLImageObject* images[1] = {&composed};
    ASSERT_EQ(renderer.AttachTargetImage(&target, nullptr, nullptr), 0);
    glow.CompositeLayer(nullptr, &renderer, images, 1, nullptr);
    renderer.DetachTargetImage();
    ASSERT_NE(glow.m_offscreenContext, nullptr);
    const std::vector<uint32_t> got = EffPixels(target);
    ASSERT_EQ(got.size(), size_t(kDofW * kDofH));
    std::vector<uint32_t> source(got.size());
    for (int32_t y = 0; y < kDofH; ++y) {
        for (int32_t x = 0; x < kDofW; ++x) {
            source[size_t(y) * kDofW + x] = EffDofPicture(x, y);
        }
    }
    const int32_t bw = kDofW / 2, bh = kDofH / 2;
    // (the brightness scales the weights of both passes)
    const std::vector<uint32_t> e0 = EffGlowPass(source, kDofW, kDofH, bw, kDofH, 1.5, 0.5, true);
    // Reads the 20 x 24 result of the first pass, so the input width is bw while the height is
    // still the full one.
    const std::vector<uint32_t> e1 = EffGlowPass(e0, bw, kDofH, bw, bh, 1.5, 0.5, false);
    int nLargest = 0;
    std::vector<uint32_t> want(got.size());
    for (int32_t y = 0; y < kDofH; ++y) {
        for (int32_t x = 0; x < kDofW; ++x) {
            // Pixel centres again: (x + 0.5) / 2 - 0.5 = x / 2 - 0.25. Column 0 gives -0.25, so x0
            // = -1 and fx = 0.75, hence floor and not a cast, which would round towards zero.
            const double tx = x / 2.0 - 0.25, ty = y / 2.0 - 0.25;
            const int32_t x0 = int32_t(std::floor(tx)), y0 = int32_t(std::floor(ty));
            const double fx = tx - x0, fy = ty - y0;
            auto e = [&](int32_t ex, int32_t ey, int c) {
                // Neighbours outside the reduced image are clamped to its edge: for column 0, x0 =
                // -1 and x0 + 1 = 0 both read column 0, so the border is not darkened.
                return double(EffChannel(
                    e1[size_t(std::clamp(ey, 0, bh - 1)) * bw + size_t(std::clamp(ex, 0, bw - 1))],
                    c));
            };
            // Repeats the formula that filled the target, which has been drawn over by now. The
            // two must stay the same.
            const uint32_t t = 0xFF000000u | uint32_t(x) << 16 | uint32_t(y) << 8 | 8u;
            uint32_t v = 0xFF000000u;
            for (int c = 0; c < 24; c += 8) {
                const double g = (1 - fy) * ((1 - fx) * e(x0, y0, c) + fx * e(x0 + 1, y0, c)) +
                                 fy * ((1 - fx) * e(x0, y0 + 1, c) + fx * e(x0 + 1, y0 + 1, c));
                // The glow is added to the target and capped at 255. Here the cap isn't reached:
                // two passes at 0.5 leave at most 64, and the target's channels stay at 39 or
                // below.
                v |= uint32_t(std::min(255L, std::lround(g) + EffChannel(t, c))) << c;
            }
            want[size_t(y) * kDofW + x] = v;
            const uint32_t gp = got[size_t(y) * kDofW + x];
            for (int c = 0; c < 24; c += 8) {
                nLargest = std::max(nLargest, std::abs(EffChannel(gp, c) - EffChannel(v, c)));
            }
        }
    }
    qgx_test::SaveArtefactPng("effector_glow_llvmpipe.png", got, kDofW, kDofH);
    qgx_test::SaveArtefactPng("effector_glow_reference.png", want, kDofW, kDofH);
    // Two steps of 255 allow for rounding in the passes, the bilinear stretch and the final
    // addition, while a shift of the picture by a texel would go well beyond that at the white
    // block.
    EXPECT_LE(nLargest, 2);
    delete glow.m_offscreenContext;
    glow.m_offscreenContext = nullptr;
}

}  // namespace
