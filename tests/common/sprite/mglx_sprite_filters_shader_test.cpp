// The shading filter's OpenGL path on llvmpipe: the blur passes through the
// registered Gaussian blur shader against a double-precision separable
// Gaussian of the same radii and steps (edges clamped, each pass stored as
// 8-bit), through the direct and the buffered renderer and through a sprite
// whose buffer paints with OpenGL; the overlay colour on the blurred image;
// values of 0 and below. Pictures are kept as test artefacts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_filters.h"
#include "common/image/mgl_image.h"
#include "common/graphics/opengl/mgl_opengl_gaussian_blur_shader.h"
#include "common/graphics/opengl/s3d_opengl_buffered_renderer.h"
#include "common/graphics/opengl/s3d_opengl_direct_renderer.h"
#include "support/artefact_png.h"
#include "support/opengl_test_context.h"

using namespace MirelGL;

namespace {

constexpr int32_t kShaderW = 40, kShaderH = 24;

// Premultiplied colour bands, a soft alpha column and a white square.
uint32_t ShaderPicture(int32_t x, int32_t y) {
    const uint32_t a = x < 6 ? 96 : 255;
    uint32_t r = uint32_t(x * 255 / (kShaderW - 1)), g = uint32_t(y * 255 / (kShaderH - 1));
    uint32_t b = ((x + y) & 4) != 0 ? 220 : 30;
    if (x >= 14 && x < 24 && y >= 7 && y < 17) {
        r = g = b = 255;
    }
    return a << 24 | (r * a / 255) << 16 | (g * a / 255) << 8 | (b * a / 255);
}

void ShaderFill(MGLImage& image, int32_t w, int32_t h, uint32_t (*f)(int32_t, int32_t)) {
    ASSERT_EQ(image.CreateImage(w, h, formatARGB, 32, 0, 1, 0), 0);
    MGLImageBufferInfo info;
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, lockWrite, nullptr));
    ASSERT_NE(p, nullptr);
    for (int32_t y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(p + int64_t(y) * info.pitchLine);
        for (int32_t x = 0; x < w; ++x) {
            row[x] = f(x, y);
        }
    }
    image.UnlockBuffer(lockWrite);
}

std::vector<uint32_t> ShaderPixels(MGLImageObject& image) {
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

// One pass of the reference: weights exp(-k^2 / 2r^2) normalised over the
// nine taps each side of the centre, k steps along (dx, dy), the result
// rounded to 8 bits.
std::vector<uint32_t> ShaderReferencePass(const std::vector<uint32_t>& in, int32_t w, int32_t h,
                                          double r, int32_t dx, int32_t dy) {
    double k[9] = {1.0};
    double sum = 1.0;
    for (int i = 1; i < 9; ++i) {
        k[i] = r > 0.0 ? std::exp(-double(i * i) / (2.0 * r * r)) : 0.0;
        sum += 2.0 * k[i];
    }
    std::vector<uint32_t> out(in.size());
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            double acc[4] = {};
            for (int i = -8; i <= 8; ++i) {
                const int32_t sx = std::clamp(x + i * dx, 0, w - 1);
                const int32_t sy = std::clamp(y + i * dy, 0, h - 1);
                const uint32_t p = in[size_t(sy) * size_t(w) + size_t(sx)];
                for (int c = 0; c < 4; ++c) {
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

// The passes the filter's plan asks for.
std::vector<uint32_t> ShaderReferenceBlur(std::vector<uint32_t> px, int32_t w, int32_t h,
                                          int32_t nValue, int32_t nScale) {
    const auto plan = MGLSpriteFilterShadingOff::ShaderPlanOf(nValue, nScale);
    if (plan.rStrength <= 0.0) {
        return px;
    }
    px = ShaderReferencePass(px, w, h, plan.rFirstRadius, 1, 0);
    px = ShaderReferencePass(px, w, h, plan.rFirstRadius, 0, 1);
    if (plan.bSecondPair) {
        px = ShaderReferencePass(px, w, h, plan.rSecondRadius, plan.nSecondStep, 0);
        px = ShaderReferencePass(px, w, h, plan.rSecondRadius, 0, plan.nSecondStep);
    }
    return px;
}

// The premultiplied colour over each pixel.
std::vector<uint32_t> ShaderReferenceOverlay(std::vector<uint32_t> px, uint32_t argb) {
    const uint32_t a = argb >> 24;
    for (uint32_t& p : px) {
        uint32_t v = 0;
        for (int c = 0; c < 4; ++c) {
            const uint32_t s = (argb >> (8 * c)) & 0xFF, d = (p >> (8 * c)) & 0xFF;
            v |= std::min(255u, s + (d * (255 - a) + 127) / 255) << (8 * c);
        }
        p = v;
    }
    return px;
}

// The largest channel difference.
int ShaderLargestDifference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    if (a.size() != b.size()) {
        return 256;
    }
    int n = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        for (int c = 0; c < 32; c += 8) {
            n = std::max(n, std::abs(int((a[i] >> c) & 0xFF) - int((b[i] >> c) & 0xFF)));
        }
    }
    return n;
}

class ShadingShaderTest : public qgx_test::OpenGLContextTest {
protected:
    void SetUp() override {
        OpenGLContextTest::SetUp();
        if (m_pContext == nullptr) {
            return;
        }
        m_pShader = std::make_unique<MGLOpenGLGaussianBlurShader>(m_pContext.get());
        MGL_CUSTOM_SHADER_DEFINITION def;
        mglInitGaussianBlurDefinition(&def);
        ASSERT_EQ(
            m_pContext->RegisterCustomShader(g_wszGaussianBlurShaderName, m_pShader.get(), &def),
            0);
    }
    void TearDown() override {
        if (m_pShader != nullptr) {
            m_pShader->ResetVertexState();
            m_pContext->UseProgram(nullptr);
            m_pShader->ReleaseProgram();
        }
        OpenGLContextTest::TearDown();
        m_pShader.reset();
    }

    // The filter run on the picture through a renderer; the pixels after.
    std::vector<uint32_t> Filtered(S3DRenderContextInterface* pRenderer, int32_t nValue,
                                   int32_t nValue2, uint32_t argbOverlay, int* pResult) {
        MGLImage image;
        ShaderFill(image, kShaderW, kShaderH, ShaderPicture);
        MGLSpriteFilterShadingOff filter;
        filter.SetOverlayColor(argbOverlay);
        filter.SetFilterParameters(nValue, nValue2);
        *pResult = filter.ApplyShaderBlur(pRenderer, &image);
        return ShaderPixels(image);
    }

    std::unique_ptr<MGLOpenGLGaussianBlurShader> m_pShader;
};

std::vector<uint32_t> ShaderSource() {
    std::vector<uint32_t> v;
    for (int32_t y = 0; y < kShaderH; ++y) {
        for (int32_t x = 0; x < kShaderW; ++x) {
            v.push_back(ShaderPicture(x, y));
        }
    }
    return v;
}

}  // namespace

TEST(GaussianBlurShaderWeights, NormalisedGaussianOfTheRadius) {
    float w[9];
    MGLOpenGLGaussianBlurShader::MakeWeights(0.0, 1.0, w);
    EXPECT_EQ(w[0], 1.0f);
    for (int k = 1; k < 9; ++k) {
        EXPECT_EQ(w[k], 0.0f);
    }
    for (double r : {0.5, 1.0625, 2.5, 8.0}) {
        MGLOpenGLGaussianBlurShader::MakeWeights(r, 1.0, w);
        double sum = w[0];
        for (int k = 1; k < 9; ++k) {
            sum += 2.0 * w[k];
            EXPECT_NEAR(w[k] / w[0], std::exp(-k * k / (2 * r * r)), 1e-6) << r;
        }
        EXPECT_NEAR(sum, 1.0, 1e-6) << r;
    }
    MGLOpenGLGaussianBlurShader::MakeWeights(2.0, 0.5, w);
    double sum = w[0];
    for (int k = 1; k < 9; ++k) {
        sum += 2.0 * w[k];
    }
    EXPECT_NEAR(sum, 0.5, 1e-6);
}

TEST_F(ShadingShaderTest, PassesMatchADoublePrecisionGaussian) {
    // d = 2.5 (one pair), 8 (one pair at radius 8), 20 (a second pair at
    // radius 2.5 and step 3); the direct and the buffered renderer.
    const std::vector<uint32_t> source = ShaderSource();
    for (int32_t nValue : {5, 16, 40}) {
        const std::vector<uint32_t> want =
            ShaderReferenceBlur(source, kShaderW, kShaderH, nValue, 32);
        EXPECT_GT(ShaderLargestDifference(want, source), 20) << nValue;
        for (bool bBuffered : {false, true}) {
            std::unique_ptr<S3DRenderContextInterface> pRenderer;
            if (bBuffered) {
                pRenderer = std::make_unique<S3DOpenGLBufferedRenderer>(m_pContext.get());
            } else {
                pRenderer = std::make_unique<S3DOpenGLDirectlyRenderer>();
            }
            int nResult = -2;
            const std::vector<uint32_t> got = Filtered(pRenderer.get(), nValue, 0, 0, &nResult);
            EXPECT_EQ(nResult, 0);
            const std::string name = "filter_shading_shader_" + std::to_string(nValue) +
                                     (bBuffered ? "_buffered.png" : "_direct.png");
            qgx_test::SaveArtefactPng(name, got, kShaderW, kShaderH);
            EXPECT_LE(ShaderLargestDifference(got, want), 2) << name;
            // The renderer's own program is back.
            EXPECT_EQ(pRenderer->GetCustomShader(), nullptr);
        }
    }
}

TEST_F(ShadingShaderTest, OverlayLandsOnTheBlurredImage) {
    // The colour (scaled by the second value, 128 of 256) is filled over the
    // blurred image with the target attached again after the last pass.
    S3DOpenGLDirectlyRenderer renderer;
    const std::vector<uint32_t> source = ShaderSource();
    struct Case {
        int32_t nValue, nValue2;
        uint32_t argb, scaled;
    } cases[] = {{16, 128, 0x80402000u, 0x40201000u},
                 {40, 300, 0x60300030u, 0x60300030u},
                 {40, -5, 0xFF00FF00u, 0xFF00FF00u}};
    for (const Case& c : cases) {
        int nResult = -2;
        const std::vector<uint32_t> got =
            Filtered(&renderer, c.nValue, c.nValue2, c.argb, &nResult);
        EXPECT_EQ(nResult, 0);
        const std::vector<uint32_t> want = ShaderReferenceOverlay(
            ShaderReferenceBlur(source, kShaderW, kShaderH, c.nValue, 32), c.scaled);
        const std::string name = "filter_shading_shader_" + std::to_string(c.nValue) + "_overlay_" +
                                 std::to_string(c.nValue2 < 0 ? 0 : c.nValue2) + ".png";
        qgx_test::SaveArtefactPng(name, got, kShaderW, kShaderH);
        EXPECT_LE(ShaderLargestDifference(got, want), 3) << name;
    }
}

TEST_F(ShadingShaderTest, ValuesOfZeroAndBelowBlurNothing) {
    // Also no overlay: the filter changes nothing, and the software path
    // does not run either.
    S3DOpenGLDirectlyRenderer renderer;
    const std::vector<uint32_t> source = ShaderSource();
    for (int32_t nValue : {0, -1, -100000, INT32_MIN}) {
        int nResult = -2;
        EXPECT_EQ(Filtered(&renderer, nValue, 0, 0xFF0000FFu, &nResult), source) << nValue;
        EXPECT_EQ(nResult, 0) << nValue;
        MGLImage image;
        ShaderFill(image, kShaderW, kShaderH, ShaderPicture);
        MGLSpriteFilterShadingOff filter;
        filter.SetFilterParameters(nValue, 0);
        filter.ApplyFilter(&renderer, &image);
        EXPECT_EQ(ShaderPixels(image), source) << nValue;
    }
}

TEST_F(ShadingShaderTest, WithoutTheShaderTheSoftwarePathRuns) {
    // A renderer whose OpenGL context has no blur shader registered: -1,
    // the image as it was (ApplyFilter then blurs in software).
    MGLOpenGLContext other;
    S3DOpenGLBufferedRenderer renderer(&other);
    int nResult = -2;
    const std::vector<uint32_t> source = ShaderSource();
    EXPECT_EQ(Filtered(&renderer, 40, 0, 0, &nResult), source);
    EXPECT_EQ(nResult, -1);
}

TEST_F(ShadingShaderTest, ThroughASpriteBufferPaintingWithOpenGL) {
    // The sprite's buffer renders with the buffered OpenGL renderer (kind 3);
    // its filter pass runs the shader path on the painted picture.
    MGLImage picture;
    ShaderFill(picture, kShaderW, kShaderH, ShaderPicture);
    auto paint = [&](MGLSpriteFilter* pFilter) {
        MGLSprite sprite;
        EXPECT_EQ(sprite.CreateBuffer(kShaderW, kShaderH, formatARGB, 32, 0, false, false, 3), 0);
        auto* pChild = new MGLSprite();
        pChild->SetImage(&picture);
        sprite.AttachChild(pChild);
        MGLSprite::Parameter param = sprite.GetParameter();
        param.paramFilter = 40;
        param.paramFilter2 = 64;
        sprite.SetParameter(param);
        if (pFilter != nullptr) {
            sprite.AddFilter(pFilter);
        }
        sprite.Invalidate(nullptr);
        sprite.PreparePaint(0);
        std::vector<uint32_t> px = ShaderPixels(*sprite.GetImage());
        sprite.EndPaint(0);
        sprite.ReleaseBuffer();
        return px;
    };
    const std::vector<uint32_t> painted = paint(nullptr);
    ASSERT_EQ(painted.size(), size_t(kShaderW) * kShaderH);
    auto* pFilter = new MGLSpriteFilterShadingOff();
    pFilter->SetOverlayColor(0x80800000u);
    const std::vector<uint32_t> got = paint(pFilter);
    qgx_test::SaveArtefactPng("filter_shading_shader_sprite.png", got, kShaderW, kShaderH);
    const std::vector<uint32_t> want = ShaderReferenceOverlay(
        ShaderReferenceBlur(painted, kShaderW, kShaderH, 40, 32), 0x20200000u);
    EXPECT_LE(ShaderLargestDifference(got, want), 3);
}
