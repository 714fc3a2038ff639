// The environment VM's OpenGL settings through a real EnvironmentVM: the
// switches and limits, and the program cache it reads and publishes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_api.h"
#include "common/graphics/opengl/s3d_shader_binary.h"
#include "common/vm_environment/vcs_environment_vm.h"
#include "support/temp_directory.h"

using namespace VCSMirel2;
using MirelGL::g_mglglSettings;
using MirelGL::mglGetShaderBinaryLibrary;

namespace {

// Feeds "opengl" elements to a real EnvironmentVM and checks what arrives in the global
// g_mglglSettings and in the published shader binary library. Element builds the input, WriteCache
// puts a cache file of a chosen size on disk, and ReadOpenGLElement applies the element, creating
// and publishing a library when "program_cache" names a file. Much of what is tested happens when
// the VM is destroyed, where the library is written and unpublished, so several tests put the VM
// in an inner block and check after it. Both globals outlive a test, so the fixture restores the
// settings and clears the library pointer.
class OpenGLSettingsTest : public testing::Test {
protected:
    void SetUp() override { m_saved = g_mglglSettings; }
    void TearDown() override {
        g_mglglSettings = m_saved;
        MirelGL::mglSetShaderBinaryLibrary(nullptr);
    }

    // A cache file of exactly nSize bytes: version 4, no header entries, one
    // record whose binary fills the rest.
    std::string WriteCache(const char* pszName, size_t nSize) {
        std::vector<uint8_t> bytes = {4, 0, 0, 0, 0, 0, 0, 0};
        // The fixed part takes 42 bytes: 8 for the header, 16 for the four words of the record, 2
        // for the name and 16 for the four words after it. A size of 100 leaves 58 for the binary.
        // nSize must be at least 42, or the unsigned subtraction wraps around.
        const size_t nBinary = nSize - 8 - 16 - 2 - 16;
        // Appends a 32-bit value with its lowest byte first, whatever the byte order of the host:
        // 0x8741 becomes 41 87 00 00.
        auto word = [&](uint32_t n) {
            for (int i = 0; i < 4; ++i) {
                bytes.push_back(uint8_t(n >> (8 * i)));
            }
        };
        word(1);
        word(16);
        word(uint32_t(nBinary));
        word(0);
        bytes.push_back('P');
        bytes.push_back(0);
        word(1);
        word(0);
        word(0x8741);
        word(0);
        // Fills up to exactly nSize, which makes the padding the nBinary bytes announced in the
        // record.
        bytes.resize(nSize, 0x33);
        const std::string path = (m_folder.Path() / pszName).string();
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the path is returned.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }

    // Values are std::u16string rather than pointers, so that paths made at run time can be passed
    // beside literals.
    static SSystem::SXMLDocument Element(
        const std::vector<std::pair<const char16_t*, std::u16string>>& attributes) {
        SSystem::SXMLDocument element;
        element.SetTag(u"opengl");
        for (const auto& [name, value] : attributes) {
            element.SetAttribute(name, value.c_str());
        }
        return element;
    }

    MirelGL::MGLOpenGLSettings m_saved;
    // As a member the folder outlives the VMs local to a test body, so a VM can still write its
    // cache there when it ends.
    qgx_test::TempDirectory m_folder;
};

// Widens char by char without decoding, so it is right for ASCII text only.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

}  // namespace

TEST_F(OpenGLSettingsTest, DefaultsAndSomeAttributes) {
    const MirelGL::MGLOpenGLSettings defaults;
    EXPECT_TRUE(defaults.bStdGouraudShader && defaults.bStdPhongShader && defaults.bEnvMapping &&
                defaults.bSpecularMapping && defaults.bNormalMapping);
    EXPECT_EQ(defaults.nLimitBone, 12);
    EXPECT_EQ(defaults.nLimitLight, 2);
    EXPECT_EQ(defaults.nLimitShadowMap, 1);

    // Starts from known defaults, since the global may hold anything an earlier user of it left
    // there.
    g_mglglSettings = defaults;
    EnvironmentVM vm;
    SSystem::SXMLDocument element = Element({{u"std_phong_shader", u"disabled"},
                                             {u"normal_mapping", u"disabled"},
                                             {u"limit_light", u"4"},
                                             {u"gl2_0", u"disabled"}});
    vm.ReadOpenGLElement(element);
    EXPECT_FALSE(g_mglglSettings.bStdPhongShader);
    EXPECT_FALSE(g_mglglSettings.bNormalMapping);
    EXPECT_FALSE(g_mglglSettings.bGL20);
    EXPECT_EQ(g_mglglSettings.nLimitLight, 4);
    // The others keep their values.
    EXPECT_TRUE(g_mglglSettings.bStdGouraudShader);
    EXPECT_TRUE(g_mglglSettings.bHeightMapping);
    EXPECT_EQ(g_mglglSettings.nLimitBone, 12);
    EXPECT_EQ(g_mglglSettings.nLimitShadowMap, 1);
    // No "program_cache": no library.
    EXPECT_EQ(vm.GetShaderBinaryLibrary(), nullptr);
    EXPECT_EQ(mglGetShaderBinaryLibrary(), nullptr);

    // An absent value keeps the current one, not the default.
    SSystem::SXMLDocument second =
        Element({{u"limit_bone", u"30"}, {u"std_phong_shader", u"enabled"}});
    vm.ReadOpenGLElement(second);
    EXPECT_EQ(g_mglglSettings.nLimitBone, 30);
    EXPECT_EQ(g_mglglSettings.nLimitLight, 4);
    EXPECT_TRUE(g_mglglSettings.bStdPhongShader);
    EXPECT_FALSE(g_mglglSettings.bNormalMapping);
}

TEST_F(OpenGLSettingsTest, ProgramCacheUnderFourMebibytesIsReadAndPublished) {
    struct Case {
        const char* name;
        size_t nSize;
        uint32_t nBinaries;
    };
    // The size limit is exclusive: a file of kShaderCacheMaxBytes is not read, and one byte less
    // gives its single record. In the last case the size 0 means that no file is written; a
    // missing file still gives a library, but an empty one.
    const Case cases[] = {
        {"exact.bin", MirelGL::kShaderCacheMaxBytes, 0},
        {"below.bin", MirelGL::kShaderCacheMaxBytes - 1, 1},
        {"missing.bin", 0, 0},
    };
    for (const Case& c : cases) {
        const std::string path =
            c.nSize != 0 ? WriteCache(c.name, c.nSize) : (m_folder.Path() / c.name).string();
        // Declared inside the loop so that it ends with the pass and unpublishes its library
        // before the next VM publishes another.
        EnvironmentVM vm;
        SSystem::SXMLDocument element =
            Element({{u"program_cache", Wide(path)}, {u"program_ver", u"4"}});
        vm.ReadOpenGLElement(element);
        ASSERT_NE(vm.GetShaderBinaryLibrary(), nullptr) << c.name;
        EXPECT_EQ(mglGetShaderBinaryLibrary(), vm.GetShaderBinaryLibrary()) << c.name;
        EXPECT_EQ(vm.GetShaderBinaryLibrary()->GetBinaryCount(), c.nBinaries) << c.name;
    }
    // Each VM unpublished its library at its end.
    EXPECT_EQ(mglGetShaderBinaryLibrary(), nullptr);
}

TEST_F(OpenGLSettingsTest, OtherVersionGivesNoBinaries) {
    // Well under the size limit and complete, so the version alone, 4 in the file against 5 in the
    // element, keeps the record out.
    const std::string path = WriteCache("v.bin", 1000);
    EnvironmentVM vm;
    SSystem::SXMLDocument element =
        Element({{u"program_cache", Wide(path)}, {u"program_ver", u"5"}});
    vm.ReadOpenGLElement(element);
    EXPECT_EQ(vm.GetShaderBinaryLibrary()->GetBinaryCount(), 0u);
}

TEST_F(OpenGLSettingsTest, EndClearsThePublishedPointerOnlyWhenItIsTheVMs) {
    const std::string path = WriteCache("c.bin", 100);
    // Declared outside both blocks, as its address stays published after the first VM has ended.
    MirelGL::S3DShaderBinaryLibrary other;
    {
        EnvironmentVM vm;
        SSystem::SXMLDocument element = Element({{u"program_cache", Wide(path)}});
        vm.ReadOpenGLElement(element);
        // Replaces the VM's pointer behind its back. The VM's end must compare before clearing, or
        // it would wipe out a library that is not its own.
        MirelGL::mglSetShaderBinaryLibrary(&other);
    }
    EXPECT_EQ(mglGetShaderBinaryLibrary(), &other);
    {
        EnvironmentVM vm;
        SSystem::SXMLDocument element = Element({{u"program_cache", Wide(path)}});
        vm.ReadOpenGLElement(element);
        // Reading the element publishes the VM's own library over the other one. The end of the VM
        // then leaves null and does not bring the earlier pointer back.
        EXPECT_NE(mglGetShaderBinaryLibrary(), &other);
    }
    EXPECT_EQ(mglGetShaderBinaryLibrary(), nullptr);
}

TEST_F(OpenGLSettingsTest, ModifiedLibraryIsWrittenAtTheEnd) {
    const std::string path = (m_folder.Path() / "new.bin").string();
    {
        EnvironmentVM vm;
        SSystem::SXMLDocument element =
            Element({{u"program_cache", Wide(path)}, {u"program_ver", u"9"}});
        vm.ReadOpenGLElement(element);
        // Handed to the library by Add, where 0 means success; the test does not delete it.
        auto* pBinary = new MirelGL::S3DShaderBinary;
        pBinary->m_strName = SSystem::SString(u"MIXED_GROUND");
        const uint32_t format[4] = {1, 0, 0x8741, 0};
        // The same array serves for both pointers, as the content does not matter here; 16 is its
        // size in bytes, four words of four.
        pBinary->SetProgram(format, format, 16);
        pBinary->SetParameter(u"max_light", 8);
        ASSERT_EQ(vm.GetShaderBinaryLibrary()->Add(pBinary), 0);
    }
    // Nothing in the block above writes the file directly, so it can only come from the VM's end.
    ASSERT_TRUE(std::filesystem::exists(path));
    // A fresh VM has to get the binary from disk. It asks for version 9 again, since a file of
    // another version would give an empty library.
    EnvironmentVM vm;
    SSystem::SXMLDocument element =
        Element({{u"program_cache", Wide(path)}, {u"program_ver", u"9"}});
    vm.ReadOpenGLElement(element);
    MirelGL::S3DShaderBinary* pBinary = vm.GetShaderBinaryLibrary()->Get(u"MIXED_GROUND", 1);
    ASSERT_NE(pBinary, nullptr);
    int64_t nValue = 0;
    EXPECT_TRUE(pBinary->GetParameter(u"max_light", &nValue));
    EXPECT_EQ(nValue, 8);
}

// The switches' texts "enabled" and "disabled" (exactly these); limits that
// are no plain decimal, negative or past 32 bits keep the current value; an
// empty "program_cache" makes no library.
TEST_F(OpenGLSettingsTest, EnabledDisabledAndBadNumbers) {
    g_mglglSettings = MirelGL::MGLOpenGLSettings();
    EnvironmentVM vm;
    // Mixes valid and invalid values in one element, so that a rejected attribute must not stop
    // the others from being applied. "Disabled" with a capital is not recognised and leaves bGL20
    // on; 4294967308 lies beyond 2^32, and "-3" and "0x10" are no plain decimals.
    SSystem::SXMLDocument element = Element({{u"any_thread", u"disabled"},
                                             {u"std_phong_shader", u"disabled"},
                                             {u"specular_mapping", u"disabled"},
                                             {u"gl2_0", u"Disabled"},
                                             {u"normal_mapping", u"off-ish"},
                                             {u"limit_bone", u"4294967308"},
                                             {u"limit_light", u"-3"},
                                             {u"limit_shadowmap", u"0x10"},
                                             {u"program_cache", u""}});
    vm.ReadOpenGLElement(element);
    EXPECT_FALSE(g_mglglSettings.bAnyThread);
    EXPECT_FALSE(g_mglglSettings.bStdPhongShader);
    EXPECT_FALSE(g_mglglSettings.bSpecularMapping);
    EXPECT_TRUE(g_mglglSettings.bGL20);
    EXPECT_TRUE(g_mglglSettings.bNormalMapping);
    EXPECT_EQ(g_mglglSettings.nLimitBone, 12);
    EXPECT_EQ(g_mglglSettings.nLimitLight, 2);
    EXPECT_EQ(g_mglglSettings.nLimitShadowMap, 1);
    EXPECT_EQ(vm.GetShaderBinaryLibrary(), nullptr);
    EXPECT_EQ(mglGetShaderBinaryLibrary(), nullptr);

    // Tests the upper end of a limit: 2147483647, which is 2^31 - 1, is taken, while 2147483648 is
    // one too many and leaves the light limit at 2. Specular mapping is not named and stays off
    // from the first element.
    SSystem::SXMLDocument again = Element({{u"any_thread", u"enabled"},
                                           {u"std_phong_shader", u"enabled"},
                                           {u"limit_bone", u"2147483647"},
                                           {u"limit_light", u"2147483648"}});
    vm.ReadOpenGLElement(again);
    EXPECT_TRUE(g_mglglSettings.bAnyThread);
    EXPECT_TRUE(g_mglglSettings.bStdPhongShader);
    EXPECT_FALSE(g_mglglSettings.bSpecularMapping);
    EXPECT_EQ(g_mglglSettings.nLimitBone, 2147483647);
    EXPECT_EQ(g_mglglSettings.nLimitLight, 2);
}

// Only "enabled" and "disabled" set a switch: other words for on and off,
// numbers, other cases and padded texts keep it as it was, whichever way it
// stood.
TEST_F(OpenGLSettingsTest, OtherSwitchTextsKeepTheSetting) {
    // None of these equals "enabled" or "disabled" exactly; the last three differ from them only
    // by a capital or a space.
    const char16_t* const texts[] = {u"true",  u"yes", u"on",      u"1",        u"-1",
                                     u"false", u"no",  u"off",     u"0",        u"TRUE",
                                     u"Off",   u"",    u"Enabled", u" enabled", u"disabled "};
    for (const char16_t* pszText : texts) {
        // Both starting values are needed: a text wrongly taken as "on" shows only over false, and
        // one taken as "off" only over true.
        for (bool bBefore : {false, true}) {
            // Names the text and the starting value in a failure message, as the expectations
            // alone would not tell which of the 30 passes failed. Narrowing char16_t to char loses
            // nothing for these ASCII texts.
            SCOPED_TRACE(
                std::string(pszText, pszText + std::char_traits<char16_t>::length(pszText)) +
                (bBefore ? " over true" : " over false"));
            g_mglglSettings = MirelGL::MGLOpenGLSettings();
            g_mglglSettings.bAnyThread = bBefore;
            g_mglglSettings.bGL20 = bBefore;
            g_mglglSettings.bHeightMapping = bBefore;
            EnvironmentVM vm;
            SSystem::SXMLDocument element = Element(
                {{u"any_thread", pszText}, {u"gl2_0", pszText}, {u"height_mapping", pszText}});
            vm.ReadOpenGLElement(element);
            EXPECT_EQ(g_mglglSettings.bAnyThread, bBefore);
            EXPECT_EQ(g_mglglSettings.bGL20, bBefore);
            EXPECT_EQ(g_mglglSettings.bHeightMapping, bBefore);
        }
    }
}

// At the VM's end the program cache goes first: the plug-ins, released
// after it, no longer find the VM's library published.
TEST_F(OpenGLSettingsTest, ProgramCacheEndsBeforeThePluginsAreReleased) {
    // A plug-in whose destructor notes whether a library is still published at the moment the VM
    // releases it.
    class Watcher : public EnvironmentVM::PluginInterface {
    public:
        explicit Watcher(bool* pPublished) : m_pPublished(pPublished) {}
        ~Watcher() override { *m_pPublished = mglGetShaderBinaryLibrary() != nullptr; }
        bool* m_pPublished;
    };
    // Starts as true so that the test also fails if the plug-in is never destroyed. It lives
    // outside the block because the destructor writes to it during the VM's end.
    bool bPublished = true;
    {
        EnvironmentVM vm;
        SSystem::SXMLDocument element =
            Element({{u"program_cache", Wide(WriteCache("p.bin", 100))}});
        vm.ReadOpenGLElement(element);
        // Makes sure the library was published to begin with; otherwise a false at the end would
        // prove nothing about the order.
        ASSERT_EQ(mglGetShaderBinaryLibrary(), vm.GetShaderBinaryLibrary());
        // The VM destroys the plug-in at its end; the test keeps no pointer to it.
        vm.AddPlugin(new Watcher(&bPublished));
    }
    EXPECT_FALSE(bPublished);
}
