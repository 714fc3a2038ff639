// The OpenGL context's default program set from the environment VM's
// OpenGL settings: which programs are built, their switches and limits, and
// the program cache that keeps their binaries.
#include <gtest/gtest.h>

#include <string>

#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_default_shader.h"
#include "common/graphics/opengl/mgl_opengl_default_shader_source.h"
#include "common/graphics/opengl/s3d_shader_binary.h"
#include "common/vm_environment/vcs_environment_vm.h"
#include "support/opengl_test_context.h"

using namespace MirelGL;

namespace {

// Drives an EnvironmentVM and the OpenGL context together: an "opengl" element sets the switches
// and limits, BuildDefaultShaders builds the programs they allow, and the tests then inspect the
// resulting shader objects. The settings reach the context through state the VM writes, not
// through a call argument, so the element has to be read before the build. m_nDefaultShaderOrigin
// tells where a program came from: 1 for the sources, 2 for a cached binary. Programs are released
// before another build in the same test, while the binary library lives on with the VM.
class DefaultShaderSetTest : public qgx_test::OpenGLContextTest {
protected:
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp failed or skipped, so the context may be null
        // here. The programs are released before the base class tears down, while the context can
        // still be called.
        if (m_pContext != nullptr) {
            m_pContext->ReleaseDefaultShaders();
        }
        qgx_test::OpenGLContextTest::TearDown();
        mglSetShaderBinaryLibrary(nullptr);
    }

    // May be called again on the same VM with just the attributes that change; settings the new
    // element does not name keep their values.
    static void Read(VCSMirel2::EnvironmentVM& vm,
                     const std::vector<std::pair<const char16_t*, const char16_t*>>& attributes) {
        SSystem::SXMLDocument element;
        element.SetTag(u"opengl");
        for (const auto& [name, value] : attributes) {
            element.SetAttribute(name, value);
        }
        vm.ReadOpenGLElement(element);
    }

    static int64_t Parameter(S3DShaderBinary* pBinary, const char16_t* pwszName) {
        // The result of GetParameter is dropped, so -1 is what remains if it stores nothing. A
        // missing parameter then differs even from an expected 0, as for "instancing".
        int64_t n = -1;
        pBinary->GetParameter(pwszName, &n);
        return n;
    }
};

}  // namespace

TEST_F(DefaultShaderSetTest, SettingsChooseTheProgramsAndTheirLimits) {
    VCSMirel2::EnvironmentVM vm;
    Read(vm,
         {{u"std_phong_shader", u"disabled"}, {u"limit_bone", u"4"}, {u"limit_shadowmap", u"0"}});
    // Two programs, unlit and Gouraud, because "std_phong_shader" is disabled; the Phong slot then
    // gives a null pointer below.
    EXPECT_EQ(m_pContext->BuildDefaultShaders(), 2u);
    MGLOpenGLDefaultShader* pUnlit = m_pContext->GetDefaultShader(kDefaultProgramUnlit);
    MGLOpenGLDefaultShader* pGouraud = m_pContext->GetDefaultShader(kDefaultProgramGouraud);
    ASSERT_NE(pUnlit, nullptr);
    ASSERT_NE(pGouraud, nullptr);
    EXPECT_EQ(m_pContext->GetDefaultShader(kDefaultProgramPhong), nullptr);
    EXPECT_EQ(pGouraud->GetMaxBone(), 4u);
    EXPECT_EQ(pGouraud->GetShadowMapCount(), 0u);
    EXPECT_EQ(pGouraud->GetMaxLight(), 2u);  // the default "limit_light"
    EXPECT_EQ(m_pContext->m_nDefaultShaderOrigin[kDefaultProgramGouraud], 1u);
    // The names resolved: the unlit program has no shadow map, bones up to
    // four, and the Gouraud program lights.
    EXPECT_EQ(pGouraud->BeginUse(), 0);
    // A location of 0 or more means the linked program uses the name, and a negative one means it
    // does not. With "limit_shadowmap" at 0 the shadow map sampler has to be gone.
    EXPECT_GE(pGouraud->GetUniformLocation(uni_u_vLightColor), 0);
    EXPECT_LT(pGouraud->GetUniformLocation(uni_u_samplerShadowmap), 0);
    // A limit of four bones is met by the attribute Weight0 alone, so Weight4 must have no
    // location.
    EXPECT_GE(pUnlit->GetAttributeLocation(attr_a_vVertexBoneWeight0), 0);
    EXPECT_LT(pUnlit->GetAttributeLocation(attr_a_vVertexBoneWeight4), 0);
}

TEST_F(DefaultShaderSetTest, ProgramsAreBuiltOnceAndThenLoadedFromTheCache) {
    qgx_test::TempDirectory folder;  // outlives the VM, which writes the cache at its end
    VCSMirel2::EnvironmentVM vm;
    // The path is copied char by char into UTF-16, which is right for ASCII paths. The named
    // string p matters: both iterators have to come from one object, and two calls of string()
    // would give two.
    const std::u16string cache = [&] {
        const std::string p = (folder.Path() / "programs.bin").string();
        return std::u16string(p.begin(), p.end());
    }();
    Read(vm, {{u"program_cache", cache.c_str()}, {u"limit_shadowmap", u"2"}});
    S3DShaderBinaryLibrary* pLibrary = mglGetShaderBinaryLibrary();
    ASSERT_NE(pLibrary, nullptr);
    EXPECT_EQ(m_pContext->BuildDefaultShaders(), 3u);
    // Without program binaries nothing can be cached, so the rest of the test has no meaning. The
    // count of three programs above is checked on such drivers too.
    if (!m_pContext->m_bProgramBinaries) {
        GTEST_SKIP() << "the driver offers no program binaries";
    }
    for (uint32_t n = 0; n < 3; ++n) {
        EXPECT_EQ(m_pContext->m_nDefaultShaderOrigin[n], 1u);
    }
    // The cache file did not exist, so the library began empty and these three binaries come from
    // the build just made.
    ASSERT_EQ(pLibrary->GetBinaryCount(), 3u);
    S3DShaderBinary* pPhong = pLibrary->Get(u"std_phong_shader", 1);
    ASSERT_NE(pPhong, nullptr);
    // The parameters record the settings the program was built with: 2 lights and 12 bones are the
    // defaults, while 2 shadow maps come from the element above.
    EXPECT_EQ(Parameter(pPhong, u"max_light"), 2);
    EXPECT_EQ(Parameter(pPhong, u"max_bone"), 12);
    EXPECT_EQ(Parameter(pPhong, u"shadowmapping"), 2);
    EXPECT_EQ(Parameter(pPhong, u"morphing"), 1);
    EXPECT_EQ(Parameter(pPhong, u"instancing"), 0);
    EXPECT_EQ(Parameter(pPhong, u"features"),
              int64_t(kShaderFeatureBase | kShaderFeatureLightLimit));

    // A second build loads every program from its binary.
    m_pContext->ReleaseDefaultShaders();
    EXPECT_EQ(m_pContext->BuildDefaultShaders(), 3u);
    for (uint32_t n = 0; n < 3; ++n) {
        EXPECT_EQ(m_pContext->m_nDefaultShaderOrigin[n], 2u);
    }
    MGLOpenGLDefaultShader* pShader = m_pContext->GetDefaultShader(kDefaultProgramPhong);
    // The limit of two shadow maps has to survive the way through the binary, as no source was
    // compiled this time.
    EXPECT_EQ(pShader->GetShadowMapCount(), 2u);
    EXPECT_EQ(pShader->BeginUse(), 0);
    EXPECT_GE(pShader->GetUniformLocation(uni_u_samplerShadowmap2), 0);

    // Other settings: the cached binaries no longer fit and are replaced.
    m_pContext->ReleaseDefaultShaders();
    // Only normal mapping changes. The element names no "program_cache", yet the library stays in
    // use, and pLibrary is still read below.
    Read(vm, {{u"normal_mapping", u"disabled"}});
    EXPECT_EQ(m_pContext->BuildDefaultShaders(), 3u);
    EXPECT_EQ(m_pContext->m_nDefaultShaderOrigin[kDefaultProgramPhong], 1u);
    // Still three: the new binary takes the place of the old one under the same name instead of
    // being added beside it.
    EXPECT_EQ(pLibrary->GetBinaryCount(), 3u);
    EXPECT_LT(m_pContext->GetDefaultShader(kDefaultProgramPhong)
                  ->GetUniformLocation(uni_u_samplerNormalTexture),
              0);

    // A binary the driver refuses falls back to the sources.
    m_pContext->ReleaseDefaultShaders();
    // The bytes are overwritten in place, so the size, name and parameters still fit the settings
    // and the refusal is left to the driver.
    for (uint8_t& b : pLibrary->Get(u"std_unlit_shader", 1)->m_binary) {
        b = 0x5A;
    }
    EXPECT_EQ(m_pContext->BuildDefaultShaders(), 3u);
    EXPECT_EQ(m_pContext->m_nDefaultShaderOrigin[kDefaultProgramUnlit], 1u);
}

TEST_F(DefaultShaderSetTest, NoProgramsWithoutShaderPrograms) {
    VCSMirel2::EnvironmentVM vm;
    Read(vm, {{u"gl2_0", u"disabled"}});
    EXPECT_EQ(m_pContext->BuildDefaultShaders(), 0u);
    EXPECT_EQ(m_pContext->GetDefaultShader(kDefaultProgramUnlit), nullptr);
    // Index 3 is one past the last program (0 to 2) and must give null rather than read beyond the
    // set.
    EXPECT_EQ(m_pContext->GetDefaultShader(3), nullptr);
}
