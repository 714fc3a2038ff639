// The delay light and the screen-space illumination items: rows, cone
// values, availability, and the passes' call sequences against recording
// shaders on a device of the tests' own and recording render contexts.
#include "common/composer/s3d_composer_illumination_items.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/composer/s3d_composer_effect_shader_interfaces.h"
#include "common/graphics/opengl/s3d_render_device.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/scene/s3d_null_shader.h"
#include "common/scene/s3d_scene_space.h"
#include "s3d_composer_test_support.h"

namespace {

using namespace MirelGL;
using composer_test::Narrow;
using SC = S3DSceneComposer;

constexpr double kTestPi = 3.14159265358979323846;

// Turns object addresses into short names so that the expected logs can be written as fixed text.
// A null pointer reads "null" and an unregistered one "?", so an unexpected object shows up in a
// comparison.
struct IllumNames {
    std::map<const void*, std::string> names;
    std::string Of(const void* p) const {
        if (p == nullptr) {
            return "null";
        }
        auto it = names.find(p);
        return it != names.end() ? it->second : "?";
    }
};

// With %g whole numbers lose their decimals and a float such as 0.1f prints as "0.1", which keeps
// the rounding of float to double out of the log.
std::string Num(double v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", v);
    return text;
}

// Joins the names with commas. An empty list gives an empty string, so a log entry for no targets
// ends in a blank, as in "rc targets ".
std::string ImageList(const IllumNames& n, MGLImageObject* const* pp, uint32_t count) {
    std::string s;
    for (uint32_t i = 0; i < count; ++i) {
        s += (i != 0 ? "," : "") + n.Of(pp[i]);
    }
    return s;
}

// The shaders log what they are set to.
class LightShader : public scene_test::NullShader, public S3DDelayLightShaderInterface {
public:
    std::vector<std::string>* m_pLog = nullptr;
    const IllumNames* m_pNames = nullptr;
    S3DLightEntry m_entry;
    // The class has two bases, so a query for the interface must return the address of that part.
    // The base's own DynamicCast is asked for everything else.
    void* DynamicCast(const VSLRuntimeClass* p) override {
        if (p == &S3DDelayLightShaderInterface::m_RuntimeClass) {
            return static_cast<S3DDelayLightShaderInterface*>(this);
        }
        return NullShader::DynamicCast(p);
    }
    // The entry is copied whole because it has too many fields for a log line. The test inspects
    // the copy after the pass has ended.
    int SetLightEntry(const S3DLightEntry& e) override {
        m_entry = e;
        return Log("light entry");
    }
    int SetReflection(float d, float s) override {
        return Log("reflection " + Num(d) + " " + Num(s));
    }
    int SetAirScattering(float a, float u) override { return Log("air " + Num(a) + " " + Num(u)); }
    // The first element alone identifies the matrix. The light test sets it to 7 in the scene for
    // this purpose.
    int SetProjectionMatrix(const float* m) override { return Log("projection " + Num(m[0])); }
    int SetChannels(MGLImageObject* const* pp, uint32_t n, MGLImageObject* d) override {
        return Log("channels " + ImageList(*m_pNames, pp, n) + " depth " + m_pNames->Of(d));
    }
    // Returns 0 so that the setters can log and report success in one statement.
    int Log(const std::string& s) {
        m_pLog->push_back("light " + s);
        return 0;
    }
};

// Plays the first of the two illumination shaders, which is set on the off-screen context. All its
// settings go into the shared log under the prefix "sampler".
class SamplerShader : public scene_test::NullShader, public S3DSSGISamplerInterface {
public:
    std::vector<std::string>* m_pLog = nullptr;
    const IllumNames* m_pNames = nullptr;
    // Follows the same pattern as the light shader: the interface part for its own class, the base
    // for the rest.
    void* DynamicCast(const VSLRuntimeClass* p) override {
        if (p == &S3DSSGISamplerInterface::m_RuntimeClass) {
            return static_cast<S3DSSGISamplerInterface*>(this);
        }
        return NullShader::DynamicCast(p);
    }
    int SetAOReach(float r, float s) override { return Log("reach " + Num(r) + " " + Num(s)); }
    int SetAOSampleCount(int32_t n) override { return Log("ao " + Num(n)); }
    int SetGISampleCount(int32_t n) override { return Log("gi " + Num(n)); }
    int SetGILuminousness(float l) override { return Log("luminousness " + Num(l)); }
    int SetProjectionMatrix(const float* m) override { return Log("projection " + Num(m[0])); }
    int SetChannels(MGLImageObject* const* pp, uint32_t n, MGLImageObject* d) override {
        return Log("channels " + ImageList(*m_pNames, pp, n) + " depth " + m_pNames->Of(d));
    }
    int EnablePanorama(bool b) override {
        return Log(std::string("panorama ") + (b ? "on" : "off"));
    }
    int SetPanoramaMatrix(const float*) override { return Log("panorama matrix"); }
    int SetPanoramaImages(MGLImageObject* const* pp, uint32_t n, MGLImageObject* d) override {
        return Log("panorama images " + ImageList(*m_pNames, pp, n) + " " + m_pNames->Of(d));
    }
    int Log(const std::string& s) {
        m_pLog->push_back("sampler " + s);
        return 0;
    }
};

// Plays the second illumination shader, which puts the off-screen result onto the targets of the
// given context.
class ComposerShader : public scene_test::NullShader, public S3DSSGIComposerInterface {
public:
    std::vector<std::string>* m_pLog = nullptr;
    const IllumNames* m_pNames = nullptr;
    void* DynamicCast(const VSLRuntimeClass* p) override {
        if (p == &S3DSSGIComposerInterface::m_RuntimeClass) {
            return static_cast<S3DSSGIComposerInterface*>(this);
        }
        return NullShader::DynamicCast(p);
    }
    int SetScale(float x, float y) override { return Log("scale " + Num(x) + " " + Num(y)); }
    int SetBlendRatios(float a, float g) override { return Log("ratios " + Num(a) + " " + Num(g)); }
    // The colour is logged as a plain decimal number, so blue 9 alone reads "shade 9".
    int SetShadeColor(uint32_t c) override { return Log("shade " + Num(c)); }
    int SetChannels(MGLImageObject* const* pp, uint32_t n) override {
        return Log("channels " + ImageList(*m_pNames, pp, n));
    }
    int Log(const std::string& s) {
        m_pLog->push_back("composer " + s);
        return 0;
    }
};

// One class serves as the context handed to the items and as the one the device creates. The tag
// in front of each entry, "rc" or "off", tells them apart in the shared log.
class IllumContext : public S3DTest::RecordingContext {
public:
    std::vector<std::string>* m_pLog = nullptr;
    const IllumNames* m_pNames = nullptr;
    std::string m_tag;
    SSystem::SObject* m_pDevice = nullptr;
    std::vector<MGLImageObject*> m_targets;

    // Returns what the test has set. A null here stands for a context without a device.
    SSystem::SObject* GetRenderDevice(uint32_t, uint32_t) override { return m_pDevice; }
    int SetTargetImageArray(MGLImageObject* const* pp, uint32_t n) override {
        // The list is copied so that GetTargetImageArray can return it later. The passes need that
        // to put the former targets back.
        m_targets.assign(pp, pp + n);
        Log("targets " + ImageList(*m_pNames, pp, n));
        return 0;
    }
    // The returned pointer leads into m_targets, and the next SetTargetImageArray overwrites that
    // storage. A caller that wants to restore the targets has to copy them first.
    MGLImageObject* const* GetTargetImageArray(uint32_t* pCount) override {
        *pCount = static_cast<uint32_t>(m_targets.size());
        return m_targets.data();
    }
    int AttachTargetImage(MGLImageObject* t, MGLImageObject*, const MGLRect*) override {
        Log("attach " + m_pNames->Of(t));
        return 0;
    }
    int DetachTargetImage() override {
        Log("detach");
        return 0;
    }
    int FillClearTarget(uint32_t, uint64_t) override {
        Log("clear");
        return 0;
    }
    int DrawImage(const MGLPaintParam& p, MGLImageObject* s, const MGLRect* clip) override {
        // A missing transform counts as the identity, so the log shows [1 1]. The two logged
        // elements are the scale factors of x and y.
        const MGLAffine a = p.pAffine != nullptr ? *p.pAffine : MGLAffine();
        std::string text = "draw " + m_pNames->Of(s) + " [" + Num(a.m0) + " " + Num(a.m3) + "]";
        // The clip rectangle is added only if one is given, so its absence is part of the
        // comparison too.
        if (clip != nullptr) {
            text += " " + Num(clip->x) + " " + Num(clip->y) + " " + Num(clip->width) + " " +
                    Num(clip->height);
        }
        Log(text);
        return 0;
    }
    int Flush() override {
        Log("flush");
        return 0;
    }
    int SetCustomShader(SSystem::SObject* p) override {
        Log("shader " + m_pNames->Of(p));
        // The call is logged and also passed to the base, which keeps the shader so that
        // GetCustomShader can report it.
        return RecordingContext::SetCustomShader(p);
    }
    void Log(const std::string& s) { m_pLog->push_back(m_tag + " " + s); }
};

// A device whose contexts write into the same log as everything else. The counter shows whether an
// item keeps its context or asks for a new one.
class IllumDevice : public S3DRenderDevice {
public:
    std::vector<std::string>* m_pLog = nullptr;
    const IllumNames* m_pNames = nullptr;
    int m_nMade = 0;
    S3DRenderContextInterface* CreateRenderContext() override {
        ++m_nMade;
        auto* p = new IllumContext;
        p->m_pLog = m_pLog;
        p->m_pNames = m_pNames;
        p->m_tag = "off";
        return p;
    }
};

MGLImage* IllumImage(int32_t w, int32_t h) {
    auto* p = new MGLImage;
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. The callers
    // take ownership of the image.
    EXPECT_EQ(p->CreateImage(w, h, 0x4000001, 32, 0, 1, 0), 0);
    return p;
}

// Everything a pass touches, wired to one log. The log and the names are declared first and thus
// destroyed last, after the shaders, device and contexts that point to them.
struct IllumFixture {
    std::vector<std::string> log;
    IllumNames names;
    IllumDevice device;
    LightShader light;
    SamplerShader sampler;
    ComposerShader composer;
    scene_test::NullShader previous;
    IllumContext context;
    std::unique_ptr<MGLImage> channels[6];
    std::unique_ptr<MGLImage> depth;
    std::unique_ptr<MGLImage> extra;
    MGLImageObject* channelList[6] = {};
    S3DScene scene;

    IllumFixture() {
        device.m_pLog = &log;
        device.m_pNames = &names;
        for (auto* p : {&light.m_pLog, &sampler.m_pLog, &composer.m_pLog}) {
            *p = &log;
        }
        light.m_pNames = sampler.m_pNames = composer.m_pNames = &names;
        context.m_pLog = &log;
        context.m_pNames = &names;
        context.m_tag = "rc";
        context.m_pDevice = &device;
        // The passes find their shaders on the device by these names, so the strings have to match
        // exactly, spelling included.
        device.AddCustomShader(u"DELAY_LIGHT", &light);
        device.AddCustomShader(u"DEFAULT_SSGI_SAMPPLER", &sampler);
        device.AddCustomShader(u"DEFAULT_SSGI_COMPOSER", &composer);
        // The contexts look shaders up as SObject pointers. With several bases the address of that
        // part may differ from that of the object, so the names are registered under the same
        // cast.
        names.names[static_cast<SSystem::SObject*>(&light)] = "light";
        names.names[static_cast<SSystem::SObject*>(&sampler)] = "sampler";
        names.names[static_cast<SSystem::SObject*>(&composer)] = "composer";
        names.names[&previous] = "previous";
        for (int i = 0; i < 6; ++i) {
            channels[i].reset(IllumImage(8, 8));
            channelList[i] = channels[i].get();
            names.names[channelList[i]] = "ch" + std::to_string(i);
        }
        depth.reset(IllumImage(8, 8));
        names.names[depth.get()] = "depth";
        extra.reset(IllumImage(8, 8));
        names.names[extra.get()] = "extra";
        // Calls the base version directly, because the override would write an entry and the tests
        // expect an empty log at the start.
        context.RecordingContext::SetCustomShader(&previous);
        // A starting target that no pass uses for its own output, so a restored list can be
        // recognised as "extra".
        context.m_targets = {extra.get()};
    }
};

// ================================================================ delay light

TEST(ComposerDelayLight, FewerThanFourChannelsDrawNothing) {
    IllumFixture f;
    S3DDelayLightSerializer item;
    // Three channels are one short of the minimum. The item must return before it touches targets
    // or shader, which the checks below confirm.
    item.CompositeLayer(&f.scene, &f.context, f.channelList, 3, f.depth.get());
    EXPECT_TRUE(f.log.empty());
    EXPECT_EQ(f.context.GetCustomShader(), &f.previous);
    ASSERT_EQ(f.context.m_targets.size(), 1u);
    EXPECT_EQ(f.context.m_targets[0], f.extra.get());

    // a software context (no device) draws nothing either
    f.context.m_pDevice = nullptr;
    // Six channels would be enough, so the missing device is the sole reason for the empty log
    // here.
    item.CompositeLayer(&f.scene, &f.context, f.channelList, 6, f.depth.get());
    EXPECT_TRUE(f.log.empty());
}

TEST(ComposerDelayLight, PassSequence) {
    IllumFixture f;
    S3DDelayLightSerializer item;
    item.SetBoolean(S3DDelayLightSerializer::propWriteEmission, true);
    item.SetReal(S3DDelayLightSerializer::propLightBrightness, 2.0);
    item.SetVector(S3DDelayLightSerializer::propLightDirection, S3DVector(0.0, 1.0, 0.0));
    item.m_info.m_position = S3DVector(10.0, 20.0, 30.0);
    // The light is passed relative to the view: (10, 20, 30) - (1, 2, 3) = (9, 18, 27), with y
    // then negated to -18. The direction has its y negated as well, but is not moved.
    f.scene.m_viewTranslation = S3DVector(1.0, 2.0, 3.0);
    // The brightness of 2.0 times this factor gives the strength 1.0 that the shader receives.
    f.scene.m_brightnessFactor = 0.5;
    f.scene.m_projectionMatrix[0] = 7.0f;
    item.CompositeLayer(&f.scene, &f.context, f.channelList, 5, f.depth.get());
    // The targets are switched first, then the shader is configured and set. The flush comes after
    // the draw and before the former targets and shader return, so the drawing is finished while
    // the pass's own state is still in force.
    const std::vector<std::string> expected = {
        "rc targets ch1",   "light light entry",  "light reflection 1 1",
        "light air 0.1 10", "light projection 7", "light channels ch0,ch1,ch2,ch3,ch4 depth depth",
        "rc shader light",  "rc draw ch3 [1 1]",  "rc flush",
        "rc targets extra", "rc shader previous"};
    // With emission on, the second channel becomes the one extra target. All five channels go to
    // the shader, and ch3 is the image that is drawn.
    EXPECT_EQ(f.log, expected);
    const S3DLightEntry& e = f.light.m_entry;
    EXPECT_EQ(e.vPosition[0], 9.0f);
    EXPECT_EQ(e.vPosition[1], -18.0f) << "y negated";
    EXPECT_EQ(e.vPosition[2], 27.0f);
    EXPECT_EQ(e.vDirection[1], -1.0f);
    EXPECT_EQ(e.rStrength, 1.0f) << "scaled by the brightness factor";
    EXPECT_EQ(item.GetLightEntry().rStrength, 2.0f) << "the item's own light is unchanged";

    // without emission, or with one channel too few for it, no extra target
    f.log.clear();
    item.SetBoolean(S3DDelayLightSerializer::propWriteEmission, false);
    item.CompositeLayer(&f.scene, &f.context, f.channelList, 6, f.depth.get());
    // With emission off the target list is set to empty instead of being left as it was, and the
    // former state is restored as before.
    EXPECT_EQ(f.log.front(), "rc targets ");
    EXPECT_EQ(f.log.back(), "rc shader previous");
    // 44 is 4 + 8 + 32, so bits 2, 3 and 5 are set while emission is off.
    EXPECT_EQ(item.GetEffectLayerMask(), 44u);
}

TEST(ComposerDelayLight, ConeValuesAndAvailability) {
    S3DDelayLightSerializer item;
    // A reference into the item, so the values below follow each setter without being fetched
    // again.
    const auto& e = item.GetLightEntry();
    EXPECT_EQ(e.rConeCosine, 0.0f);
    item.SetReal(S3DDelayLightSerializer::propLightGradation, 10.0);
    EXPECT_EQ(e.rConeCosine, 0.0f) << "the gradation alone computes only the spread";
    // The inner edge is the angle minus the gradation. With the initial angle of 30 and a
    // gradation of 10, the width is cos 20 - cos 30.
    EXPECT_FLOAT_EQ(e.rConeFadeWidth,
                    float(std::cos(20.0 * kTestPi / 180) - std::cos(30.0 * kTestPi / 180)));
    item.SetReal(S3DDelayLightSerializer::propLightAngle, 40.0);
    // Setting the angle computes both values. The gradation of 10 is kept, so the width becomes
    // cos 30 - cos 40.
    EXPECT_FLOAT_EQ(e.rConeCosine, float(std::cos(40.0 * kTestPi / 180)));
    EXPECT_FLOAT_EQ(e.rConeFadeWidth,
                    float(std::cos(30.0 * kTestPi / 180) - std::cos(40.0 * kTestPi / 180)));
    item.SetReal(S3DDelayLightSerializer::propLightGradation, 60.0);
    // A gradation of 60 is larger than the angle of 40. The inner edge stops at 0 degrees, whose
    // cosine is the 1.0 used here.
    EXPECT_FLOAT_EQ(e.rConeFadeWidth, float(1.0 - std::cos(40.0 * kTestPi / 180)));

    EXPECT_EQ(Narrow(item.GetString(S3DDelayLightSerializer::propLightType)), "point");
    item.SetString(S3DDelayLightSerializer::propLightType, u"spot");
    EXPECT_EQ(item.GetInteger(S3DDelayLightSerializer::propLightType), 6);
    // An unknown name leaves the type at 6.
    item.SetString(S3DDelayLightSerializer::propLightType, u"laser");
    EXPECT_EQ(item.GetInteger(S3DDelayLightSerializer::propLightType), 6);
    // The integer setter accepts a value that has no name. The text is then null, and callers must
    // expect that.
    item.SetInteger(S3DDelayLightSerializer::propLightType, 8);
    EXPECT_EQ(item.GetString(S3DDelayLightSerializer::propLightType), nullptr);

    // The columns stand for rows 27 to 30, and row 31 follows the angle column. Type 6 has all of
    // them, type 2 lacks attenuation and angle, type 4 lacks direction and angle, and type 8 has
    // none. Row 26 is available for all four.
    const struct {
        int32_t type;
        bool brightness, direction, attenuation, angle;
    } cases[] = {{2, true, true, false, false},
                 {4, true, false, true, false},
                 {6, true, true, true, true},
                 {8, false, false, false, false}};
    for (const auto& c : cases) {
        item.SetInteger(S3DDelayLightSerializer::propLightType, c.type);
        EXPECT_EQ(item.IsPropertyAvailable(27), c.brightness) << c.type;
        EXPECT_EQ(item.IsPropertyAvailable(28), c.direction) << c.type;
        EXPECT_EQ(item.IsPropertyAvailable(29), c.attenuation) << c.type;
        EXPECT_EQ(item.IsPropertyAvailable(30), c.angle) << c.type;
        EXPECT_EQ(item.IsPropertyAvailable(31), c.angle) << c.type;
        EXPECT_TRUE(item.IsPropertyAvailable(26));
    }
    for (int32_t i : {0, 6, 14, 18, 19, 25}) {
        EXPECT_TRUE(item.IsPropertyAvailable(i)) << i;
    }
    // These basic rows are unavailable for the light. The list above has those that remain.
    for (int32_t i : {1, 3, 5, 7, 13, 15, 17}) {
        EXPECT_FALSE(item.IsPropertyAvailable(i)) << i;
    }
    item.SetVector(S3DDelayLightSerializer::propLightColor, S3DVector(255.0, 128.0, 1.0));
    // The components are packed as red, green and blue bytes: 255, 128 and 1 become 0xFF, 0x80 and
    // 0x01. Reading the row unpacks them again.
    EXPECT_EQ(e.rgbColor, 0xFF8001u);
    EXPECT_EQ(item.GetVector(S3DDelayLightSerializer::propLightColor).Data()[1], 128.0);
    // The light starts with priority 10 and class "above", where the glow and depth-of-field items
    // start with "below".
    EXPECT_EQ(item.GetInteger(S3DCommonEffectorItemSerializer::propEffectorPriority), 10);
    EXPECT_EQ(Narrow(item.GetString(S3DCommonEffectorItemSerializer::propEffectorClass)), "above");
    EXPECT_EQ(item.DynamicCast(&S3DScene::Effector::m_RuntimeClass),
              static_cast<void*>(static_cast<S3DScene::Effector*>(&item)));
}

// ================================================================ illumination

TEST(ComposerIllumination, RatiosAtTheThresholdDoNothing) {
    S3DScene scene;
    S3DSSGlobalIlluminationSerializer item;
    EXPECT_EQ(item.m_drawLayerMask & s3dDrawLayerBit(s3dLayerPrerenderFrame),
              s3dDrawLayerBit(s3dLayerPrerenderFrame));
    // The panorama is switched on, so its absence in the cases below is due to the ratios and not
    // to this row.
    item.SetBoolean(S3DSSGlobalIlluminationSerializer::propMakePanorama, true);
    item.SetInteger(S3DSSGlobalIlluminationSerializer::propPanoramaSize, 8);
    // The two results use different limits. A ratio above 0 is enough for the mask 63, while
    // registration needs one above 0.004. The first case shows that the ratios are compared
    // singly: their sum of 0.008 would pass.
    const struct {
        double ao, gi;
        bool registered;
        uint32_t mask;
    } cases[] = {{0.004, 0.004, false, 63},
                 {0.0, 0.0, false, 0},
                 {-1.0, 0.0, false, 0},
                 {0.0, 0.0041, true, 63},
                 {0.5, 0.0, true, 63}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ao);
        // The scene is shared by all cases, so an effector registered in the previous round has to
        // be removed first.
        scene.m_aboveEffectors.SetCount(0);
        item.SetReal(S3DSSGlobalIlluminationSerializer::propAOBlendRatio, c.ao);
        item.SetReal(S3DSSGlobalIlluminationSerializer::propGIBlendRatio, c.gi);
        EXPECT_EQ(item.GetEffectLayerMask(), c.mask);
        if (!c.registered) {
            // The frame pass is where a panorama would be made. A width of 0 shows that its image
            // was not even created.
            item.OnLayerPass(&scene, s3dLayerPrerenderFrame);
            EXPECT_EQ(item.GetPanoramaColor(0).GetImageWidth(), 0) << "no panorama";
        }
        item.OnLayerPass(&scene, s3dLayerPrerender);
        EXPECT_EQ(scene.m_aboveEffectors.GetLength(), c.registered ? 1u : 0u);
    }
}

TEST(ComposerIllumination, PassSequenceAndScale) {
    IllumFixture f;
    // The work image is far larger than the 8 by 8 channels, so the sizes in the log can be traced
    // to it.
    std::unique_ptr<MGLImage> work(IllumImage(1280, 720));
    f.names.names[work.get()] = "work";
    S3DSSGlobalIlluminationSerializer item;
    // Above the limit on purpose: the log shows 200 samples for the 500 set here.
    item.SetInteger(S3DSSGlobalIlluminationSerializer::propAOSamplingCount, 500);
    item.SetInteger(S3DSSGlobalIlluminationSerializer::propSamplingScale, 2);
    // A ratio of 0 also brings the sample count down to 0, which appears as "sampler gi 0".
    item.SetReal(S3DSSGlobalIlluminationSerializer::propGIBlendRatio, 0.0);
    item.SetVector(S3DSSGlobalIlluminationSerializer::propAOShadeColor, S3DVector(0, 0, 9));

    // no work image: nothing
    item.CompositeLayer(&f.scene, &f.context, f.channelList, 6, f.depth.get());
    EXPECT_TRUE(f.log.empty());
    f.scene.m_workImages.Add(work.get());
    // fewer than six channels: nothing
    item.CompositeLayer(&f.scene, &f.context, f.channelList, 5, f.depth.get());
    EXPECT_TRUE(f.log.empty());

    item.CompositeLayer(&f.scene, &f.context, f.channelList, 6, f.depth.get());
    // Two stages. The sampler first draws into the work image through the device's own context at
    // half size. The composer then draws that image enlarged by 2 with the given context, clipped
    // to 1280 / 2 by 720 / 2 = 640 by 360. The off-screen stage ends with flush, detach and a null
    // shader before its result is read.
    const std::vector<std::string> expected = {
        "rc targets ",
        "sampler reach 200 1",
        "sampler ao 200",
        "sampler gi 0",
        "sampler luminousness 0.1",
        "sampler projection 1",
        "sampler channels ch0,ch1,ch2,ch3,ch4,ch5 depth depth",
        "sampler panorama off",
        "off shader sampler",
        "off attach work",
        "off clear",
        "off draw ch0 [0.5 0.5]",
        "off flush",
        "off detach",
        "off shader null",
        "composer scale 2 2",
        "composer ratios 0.5 0",
        "composer shade 9",
        "composer channels ch0,ch1,ch2,ch3,ch4,ch5",
        "rc shader composer",
        "rc draw work [2 2] 0 0 640 360",
        "rc flush",
        "rc targets extra",
        "rc shader previous"};
    EXPECT_EQ(f.log, expected);
    EXPECT_EQ(f.device.m_nMade, 1);

    // the off-screen context is kept while the provider stays
    f.log.clear();
    // With a scale of 1 the same steps run at full size. The order of the log is unchanged, so the
    // entries can be picked by their index in the list above.
    item.SetInteger(S3DSSGlobalIlluminationSerializer::propSamplingScale, 1);
    item.SetReal(S3DSSGlobalIlluminationSerializer::propGIBlendRatio, 0.25);
    item.SetInteger(S3DSSGlobalIlluminationSerializer::propGISamplingCount, 300);
    item.CompositeLayer(&f.scene, &f.context, f.channelList, 6, f.depth.get());
    EXPECT_EQ(f.device.m_nMade, 1);
    // The ratio is now above 0, so the sample count applies and is cut from 300 to the same limit
    // of 200.
    EXPECT_EQ(f.log[3], "sampler gi 200");
    EXPECT_EQ(f.log[11], "off draw ch0 [1 1]");
    EXPECT_EQ(f.log[15], "composer scale 1 1");
    EXPECT_EQ(f.log[20], "rc draw work [1 1] 0 0 1280 720");
}

TEST(ComposerIllumination, RowsMaskAndPanorama) {
    S3DSSGlobalIlluminationSerializer item;
    EXPECT_EQ(item.GetPropertyCount(), 43);
    EXPECT_EQ(Narrow(item.GetPropertyKey(42)), "panorama_ref_layered2");
    // Bits 6 to 17 are set at first. Switching off row 42 clears bit 17 and leaves its neighbour,
    // row 41, alone.
    EXPECT_EQ(item.GetPanoramaMask(), 0x3FFC0u);
    item.SetBoolean(42, false);
    EXPECT_EQ(item.GetPanoramaMask(), 0x1FFC0u);
    EXPECT_FALSE(item.GetBoolean(42));
    EXPECT_TRUE(item.GetBoolean(41));
    SSystem::SObjectArray<SSystem::SString> choices;
    EXPECT_TRUE(item.ListChoices(24, choices));
    ASSERT_EQ(choices.GetLength(), 2u);
    EXPECT_EQ(Narrow(choices[1]->GetText()), "2");
    item.SetInteger(S3DSSGlobalIlluminationSerializer::propPanoramaSize, 0);
    // A size of 0 is refused and the initial 256 stays.
    EXPECT_EQ(item.GetInteger(S3DSSGlobalIlluminationSerializer::propPanoramaSize), 256);

    // the panorama through the standard context, around a camera
    S3DScene scene;
    S3DScene::Camera camera;
    // The camera looks along the z axis at a target 10 units away, which gives simple numbers for
    // the turned view below.
    camera.SetCameraPosition(S3DVector(1.0, 2.0, 3.0));
    camera.SetCameraTarget(S3DVector(1.0, 2.0, 13.0));
    scene.SetCamera(&camera);
    item.SetInteger(S3DSSGlobalIlluminationSerializer::propPanoramaSize, 16);
    ASSERT_TRUE(item.RenderPanorama(&scene));
    // Three views of 16 lie side by side, so the colour and depth images are 48 wide and 16 high.
    EXPECT_EQ(item.GetPanoramaColor(0).GetImageWidth(), 48);
    EXPECT_EQ(item.GetPanoramaColor(1).GetImageHeight(), 16);
    EXPECT_EQ(item.GetPanoramaDepth().GetImageWidth(), 48);
    EXPECT_EQ(scene.m_currentCamera, &camera) << "the scene's camera is kept";
    // the last view is turned by -120 degrees about the up axis
    S3DScene::Camera& view = item.GetPanoramaCamera();
    EXPECT_NEAR(view.m_info.m_position.x, 1.0, 1e-9);
    const S3DVector& t = view.GetCameraTarget();
    EXPECT_NEAR((t - S3DVector(1.0, 2.0, 3.0)).Length(), 10.0, 1e-9);
    EXPECT_NEAR(t.y, 2.0, 1e-9) << "the turn is about the vertical axis";
    // The turn keeps the eye, the height and the distance of 10. The z offset of the target
    // becomes 10 * cos 120 degrees = -5.
    EXPECT_NEAR(t.z - 3.0, 10.0 * std::cos(2.0 * kTestPi / 3.0), 1e-9);
    EXPECT_NE(item.GetPanoramaMatrix()[0], 1.0f) << "the views' perspective matrix";

    // a size the image layer refuses renders nothing
    S3DSSGlobalIlluminationSerializer big;
    big.SetInteger(S3DSSGlobalIlluminationSerializer::propPanoramaSize, 20000);
    EXPECT_FALSE(big.RenderPanorama(&scene));
    EXPECT_EQ(big.GetPanoramaColor(0).GetImageWidth(), 0);
}

}  // namespace
