// The delay light and the illumination item on llvmpipe: the three shaders
// are pass-through test shaders (the unlit default program drawing the image
// it is given) registered under the names the items look for, so that each
// effect's pass shows in the target as the channel it draws. The pictures
// are kept as artefacts and compared within per-channel tolerances.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/composer/s3d_composer_effect_shader_interfaces.h"
#include "common/composer/s3d_composer_illumination_items.h"
#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_custom_shader.h"
#include "common/graphics/opengl/s3d_opengl_buffered_renderer.h"
#include "common/graphics/s3d/s3d_picture_support.h"
#include "support/opengl_test_context.h"

namespace {

using namespace MirelGL;

// The unlit program, whatever the item sets.
class PassLightShader : public MGLOpenGLCustomShader, public S3DDelayLightShaderInterface {
public:
    explicit PassLightShader(S3DRenderDevice* p) : MGLOpenGLCustomShader(p) {}
    // The class has two unrelated bases, so the interface part sits at another address than the
    // shader part. The static_cast applies that shift before the pointer becomes a void pointer;
    // returning plain this would hand the caller the wrong subobject. Requests for other classes
    // go on to the shader base.
    void* DynamicCast(const VSLRuntimeClass* p) override {
        if (p == &S3DDelayLightShaderInterface::m_RuntimeClass) {
            return static_cast<S3DDelayLightShaderInterface*>(this);
        }
        return MGLOpenGLCustomShader::DynamicCast(p);
    }
    // The comma expression counts the call and then yields 0, the result the tests treat as
    // success. The arguments are dropped, so what the item sets has no effect on the picture.
    int SetLightEntry(const S3DLightEntry&) override { return ++m_nCalls, 0; }
    int SetReflection(float, float) override { return ++m_nCalls, 0; }
    int SetAirScattering(float, float) override { return ++m_nCalls, 0; }
    int SetProjectionMatrix(const float*) override { return ++m_nCalls, 0; }
    int SetChannels(MGLImageObject* const*, uint32_t, MGLImageObject*) override {
        return ++m_nCalls, 0;
    }
    // One total for the five setters together. It shows how many calls came, not which setter
    // received them.
    int m_nCalls = 0;
};

class PassSamplerShader : public MGLOpenGLCustomShader, public S3DSSGISamplerInterface {
public:
    explicit PassSamplerShader(S3DRenderDevice* p) : MGLOpenGLCustomShader(p) {}
    // Same cast as in the light shader: the sampler interface pointer must be taken from this with
    // its own offset.
    void* DynamicCast(const VSLRuntimeClass* p) override {
        if (p == &S3DSSGISamplerInterface::m_RuntimeClass) {
            return static_cast<S3DSSGISamplerInterface*>(this);
        }
        return MGLOpenGLCustomShader::DynamicCast(p);
    }
    // These setters accept what they are given and keep nothing, so no sampling parameter can
    // change the drawn pixels.
    int SetAOReach(float, float) override { return 0; }
    int SetAOSampleCount(int32_t) override { return 0; }
    int SetGISampleCount(int32_t) override { return 0; }
    int SetGILuminousness(float) override { return 0; }
    int SetProjectionMatrix(const float*) override { return 0; }
    int SetChannels(MGLImageObject* const*, uint32_t, MGLImageObject*) override { return 0; }
    int EnablePanorama(bool) override { return 0; }
    int SetPanoramaMatrix(const float*) override { return 0; }
    int SetPanoramaImages(MGLImageObject* const*, uint32_t, MGLImageObject*) override { return 0; }
};

class PassComposerShader : public MGLOpenGLCustomShader, public S3DSSGIComposerInterface {
public:
    explicit PassComposerShader(S3DRenderDevice* p) : MGLOpenGLCustomShader(p) {}
    void* DynamicCast(const VSLRuntimeClass* p) override {
        if (p == &S3DSSGIComposerInterface::m_RuntimeClass) {
            return static_cast<S3DSSGIComposerInterface*>(this);
        }
        return MGLOpenGLCustomShader::DynamicCast(p);
    }
    int SetScale(float, float) override { return 0; }
    int SetBlendRatios(float, float) override { return 0; }
    int SetShadeColor(uint32_t) override { return 0; }
    int SetChannels(MGLImageObject* const*, uint32_t) override { return 0; }
};

// PicPattern relies on this size: 63 * 3 = 189 and 47 * 4 = 188 still fit a byte. A width above 86
// or a height above 64 would carry into the neighbouring channel.
constexpr int32_t kPicW = 64, kPicH = 48;

// Creates the image anew and writes f(x, y) to its pixels. A failed ASSERT leaves just this
// helper, so the calling test runs on with the failure recorded. The plain function pointer takes
// lambdas without captures.
void PicFill(MGLImage& image, uint32_t (*f)(int32_t, int32_t)) {
    ASSERT_EQ(image.CreateImage(kPicW, kPicH, formatARGB, 32, 0, 1, 0), 0);
    MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, lockWrite, nullptr));
    ASSERT_NE(p, nullptr);
    for (int32_t y = 0; y < kPicH; ++y) {
        // pitchLine is a step in bytes, so the row address is worked out on the byte pointer and
        // turned into a pixel pointer afterwards.
        auto* row = reinterpret_cast<uint32_t*>(p + int64_t(y) * info.pitchLine);
        for (int32_t x = 0; x < kPicW; ++x) {
            row[x] = f(x, y);
        }
    }
    image.UnlockBuffer(lockWrite);
}

// Copies the rows into one tightly packed vector, dropping any padding the pitch adds. If the lock
// gives no memory the loop does not start and the vector comes back empty.
std::vector<uint32_t> PicPixels(MGLImageObject& image) {
    MGLImageBufferInfo info;
    auto* p = static_cast<const uint8_t*>(image.LockBuffer(&info, lockRead, nullptr));
    std::vector<uint32_t> v;
    for (int32_t y = 0; p != nullptr && y < info.height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(p + int64_t(y) * info.pitchLine);
        v.insert(v.end(), row, row + info.width);
    }
    image.UnlockBuffer(lockRead);
    return v;
}

// A smooth picture: two gradients and a soft blue disc.
uint32_t PicPattern(int32_t x, int32_t y) {
    // The disc has its centre at (32, 24) and a radius of 10 with the rim left out: at (42, 24)
    // the squared distance is 100, which is not below 100, so blue is 40. Red is 126 and green 96
    // there, giving 0xFF7E6028.
    const int32_t dx = x - 32, dy = y - 24;
    const int32_t b = dx * dx + dy * dy < 100 ? 200 : 40;
    return 0xFF000000u | uint32_t(x * 3) << 16 | uint32_t(y * 4) << 8 | uint32_t(b);
}

class IlluminationPictureTest : public qgx_test::OpenGLContextTest {
protected:
    // A new shader of the kind, registered under the name (owned here).
    template <class T>
    T* Register(const char16_t* pwszName) {
        // The fixture keeps the object in m_shaders and the caller gets a borrowed pointer, valid
        // until TearDown clears the list.
        auto p = std::make_unique<T>(m_pContext.get());
        MGL_CUSTOM_SHADER_DEFINITION def;
        std::memset(&def, 0, sizeof def);
        // The default fill comes before the two words set by hand; in the other order it could
        // overwrite them.
        MGLOpenGLDefaultShader::FillDefaultFeatureSwitches(def.nWord);
        def.nWord[0] = 1;
        def.nWord[1] = kCustomShaderKindUnlit;
        def.first = SHADER_SOURCE_LINE{nullptr, nullptr, 0};
        def.second = SHADER_SOURCE_LINE{nullptr, nullptr, 0};
        EXPECT_EQ(m_pContext->RegisterCustomShader(pwszName, p.get(), &def), 0);
        T* pShader = p.get();
        m_shaders.push_back(std::move(p));
        return pShader;
    }
    // Programs are released while the context still exists, after being unbound. The shader
    // objects themselves go after the base TearDown, because the context was given their raw
    // pointers. Without a context the tests return before registering, so the loop has nothing to
    // visit.
    void TearDown() override {
        for (auto& p : m_shaders) {
            p->ResetVertexState();
            m_pContext->UseProgram(nullptr);
            p->ReleaseProgram();
        }
        OpenGLContextTest::TearDown();
        m_shaders.clear();
    }
    std::vector<std::unique_ptr<MGLOpenGLCustomShader>> m_shaders;
};

TEST_F(IlluminationPictureTest, DelayLightDrawsThroughItsShader) {
    if (m_pContext == nullptr) {
        return;
    }
    PassLightShader& shader = *Register<PassLightShader>(u"DELAY_LIGHT");
    MGLImage channels[4], target;
    for (int i = 0; i < 4; ++i) {
        // The fourth channel alone carries the pattern; the other three are one flat colour.
        // Finding the pattern in the target therefore shows which channel was drawn.
        PicFill(
            channels[i],
            i == 3 ? PicPattern : [](int32_t, int32_t) -> uint32_t { return 0xFF102030u; });
    }
    PicFill(target, [](int32_t, int32_t) -> uint32_t { return 0xFF000000u; });
    MGLImageObject* list[4] = {&channels[0], &channels[1], &channels[2], &channels[3]};
    S3DOpenGLBufferedRenderer renderer(m_pContext.get());
    S3DScene scene;
    S3DDelayLightSerializer item;
    ASSERT_EQ(renderer.AttachTargetImage(&target, nullptr, nullptr), 0);
    item.CompositeLayer(&scene, &renderer, list, 4, nullptr);
    // The target is detached before its pixels are read back below.
    renderer.DetachTargetImage();
    EXPECT_EQ(shader.m_nCalls, 5);
    std::vector<uint32_t> expected(size_t(kPicW) * kPicH);
    for (int32_t y = 0; y < kPicH; ++y) {
        for (int32_t x = 0; x < kPicW; ++x) {
            expected[size_t(y) * kPicW + x] = PicPattern(x, y);
        }
    }
    const std::vector<uint32_t> got = PicPixels(target);
    S3DTest::KeepPicture("delay_light_llvmpipe.png", got, kPicW, kPicH);
    // Inner pixels must lie within 2 of the pattern in each channel, while up to a quarter of the
    // edge pixels may differ.
    const auto c = S3DTest::ComparePictures(got, expected, kPicW, kPicH, 2);
    EXPECT_EQ(c.nInnerOver, 0u) << "largest difference " << c.nInnerMax;
    EXPECT_LE(c.nEdgeDiffering, c.nEdge / 4);
}

TEST_F(IlluminationPictureTest, IlluminationSamplesAndComposesBack) {
    if (m_pContext == nullptr) {
        return;
    }
    // The name is the key the item looks up, so it has to stay spelled exactly as it is here.
    Register<PassSamplerShader>(u"DEFAULT_SSGI_SAMPPLER");
    Register<PassComposerShader>(u"DEFAULT_SSGI_COMPOSER");
    MGLImage channels[6], target, work;
    for (int i = 0; i < 6; ++i) {
        PicFill(
            channels[i],
            i == 0 ? PicPattern : [](int32_t, int32_t) -> uint32_t { return 0xFF808080u; });
    }
    PicFill(work, [](int32_t, int32_t) -> uint32_t { return 0xFF000000u; });
    MGLImageObject* list[6] = {&channels[0], &channels[1], &channels[2],
                               &channels[3], &channels[4], &channels[5]};
    S3DOpenGLBufferedRenderer renderer(m_pContext.get());
    S3DScene scene;
    // The scene is given the address of a local image. The image is declared before the scene and
    // so is destroyed after it.
    scene.m_workImages.Add(&work);
    std::vector<uint32_t> expected(size_t(kPicW) * kPicH);
    for (int32_t y = 0; y < kPicH; ++y) {
        for (int32_t x = 0; x < kPicW; ++x) {
            expected[size_t(y) * kPicW + x] = PicPattern(x, y);
        }
    }
    // at scale 1 the frame comes back as it went; at scale 2 through a
    // half-size work area (nearest samples both ways: a step of the
    // gradients at most)
    const struct {
        // A shift of two pixels changes red by 6 and green by 8, which the tolerance of 8 at scale
        // 2 still covers. The jump of 160 in blue at the rim of the disc is beyond both
        // tolerances.
        int32_t scale;
        int tolerance;
        const char* name;
    } cases[] = {{1, 2, "ssgi_scale1_llvmpipe.png"}, {2, 8, "ssgi_scale2_llvmpipe.png"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.scale);
        S3DSSGlobalIlluminationSerializer item;
        item.SetInteger(S3DSSGlobalIlluminationSerializer::propSamplingScale, k.scale);
        // Painting the target black again keeps the second case from passing on pixels left by the
        // first.
        PicFill(target, [](int32_t, int32_t) -> uint32_t { return 0xFF000000u; });
        ASSERT_EQ(renderer.AttachTargetImage(&target, nullptr, nullptr), 0);
        item.CompositeLayer(&scene, &renderer, list, 6, nullptr);
        renderer.DetachTargetImage();
        ASSERT_NE(item.m_offscreenContext, nullptr) << "the device made no off-screen context";
        const std::vector<uint32_t> got = PicPixels(target);
        S3DTest::KeepPicture(k.name, got, kPicW, kPicH);
        const auto c = S3DTest::ComparePictures(got, expected, kPicW, kPicH, k.tolerance);
        EXPECT_EQ(c.nInnerOver, 0u) << "largest difference " << c.nInnerMax;
        // The test frees the off-screen context itself while the device context is still alive,
        // and clears the pointer so that the item does not go out of scope holding a dangling one.
        delete item.m_offscreenContext;
        item.m_offscreenContext = nullptr;
    }
}

}  // namespace
