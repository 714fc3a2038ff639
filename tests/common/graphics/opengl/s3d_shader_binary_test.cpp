// The program cache: the file layout, lookups, the writer, and the
// custom-shader registry that consults and feeds it.
#include "common/graphics/opengl/s3d_shader_binary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/system/s_file.h"
#include "common/system/s_file_opener.h"
#include "support/opengl_test_context.h"
#include "support/shader_test_program.h"
#include "support/temp_directory.h"

using namespace MirelGL;

namespace {

// Builds cache files field by field.
class CacheBytes {
public:
    // Low byte first whatever the host's byte order: 0x1234 goes out as 34 12 00 00. Like the
    // other builders it returns the object, so calls chain in file order.
    CacheBytes& Word(uint32_t n) {
        for (int i = 0; i < 4; ++i) {
            m_bytes.push_back(uint8_t(n >> (8 * i)));
        }
        return *this;
    }
    // Two bytes per UTF-16 unit, low byte first, with neither a length nor a terminator. Callers
    // must have written the count already.
    CacheBytes& Units(const std::u16string& text) {
        for (char16_t c : text) {
            m_bytes.push_back(uint8_t(c));
            m_bytes.push_back(uint8_t(c >> 8));
        }
        return *this;
    }
    // The length counts UTF-16 units, not bytes: "vendor" becomes the word 6 followed by 12 bytes.
    CacheBytes& String(const std::u16string& text) {
        return Word(uint32_t(text.size())).Units(text);
    }
    CacheBytes& Bytes(const std::vector<uint8_t>& bytes) {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // A record with a 16-byte format record {key, 0, format, 0}.
    CacheBytes& Record(const std::u16string& name, uint32_t nKey,
                       const std::vector<uint8_t>& binary, const std::u16string& parameters) {
        // All four lengths come before any payload: name units, format bytes, binary bytes,
        // parameter units. The payloads then follow in that same order, so a length changed here
        // without its payload shifts everything after it.
        Word(uint32_t(name.size())).Word(16).Word(uint32_t(binary.size()));
        Word(uint32_t(parameters.size())).Units(name);
        // Four words make up the 16 format bytes announced above. The first is the key that Get
        // and Find are asked for along with the name.
        Word(nKey).Word(0).Word(0x1234).Word(0);
        return Bytes(binary).Units(parameters);
    }
    // Hands out the buffer itself, so a test can cut bytes off the finished file. The reference is
    // valid only while the builder lives.
    std::vector<uint8_t>& Data() { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// Returns what Read returns: 0 for a file taken, 1 for one refused. The file object ends with this
// call, so whatever the tests inspect afterwards has to be held by the library itself.
int ReadLibrary(S3DShaderBinaryLibrary& library, std::vector<uint8_t>& bytes, uint32_t nVersion) {
    SSystem::SMemoryReferenceFile file(bytes.data(), uint32_t(bytes.size()));
    return library.Read(&file, nVersion);
}

// An output stream into a byte vector.
class MemorySink : public SSystem::SOutputStream {
public:
    // Reports the full count every time, so a writer using this sink never meets a short write.
    uint32_t Write(const void* p, uint32_t n) override {
        m_bytes.insert(m_bytes.end(), static_cast<const uint8_t*>(p),
                       static_cast<const uint8_t*>(p) + n);
        return n;
    }
    std::vector<uint8_t> m_bytes;
};

// The length is given because the text holds zeros; without it the string would end after
// "max_light". It counts 9 + 1 units for the name and its zero, then 3 for "8" and two zeros. The
// literal's own terminator is left out.
const std::u16string kMaxLight(
    u"max_light\0"
    u"8\0\0",
    13);

}  // namespace

TEST(ShaderBinaryLibrary, ReadsHeaderAndRecords) {
    CacheBytes file;
    // Version 3, then one header entry: a word of value 1 and three strings, which arrive as
    // str[0] to str[2].
    file.Word(3).Word(1).Word(1).String(u"vendor").String(u"renderer").String(u"4.5");
    file.Record(u"MIXED_GROUND", 1, {1, 2, 3}, kMaxLight);
    file.Record(u"", 0, {9}, u"");
    S3DShaderBinaryLibrary library;
    ASSERT_EQ(ReadLibrary(library, file.Data(), 3), 0);
    ASSERT_EQ(library.m_headers.size(), 1u);
    EXPECT_TRUE(library.m_headers[0].str[1] == u"renderer");
    ASSERT_EQ(library.GetBinaryCount(), 2u);
    // Reading fills the library without marking it changed; only later changes call for a new
    // file.
    EXPECT_FALSE(library.IsModified());

    S3DShaderBinary* pBinary = library.Get(u"MIXED_GROUND", 1);
    ASSERT_NE(pBinary, nullptr);
    EXPECT_EQ(pBinary->m_binary, (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_EQ(pBinary->m_parameters.size(), 1u);  // "max_light", 0, "8", 0, 0
    EXPECT_EQ(pBinary->m_parameters.begin()->first, u"max_light");
    EXPECT_EQ(pBinary->m_parameters.begin()->second, u"8");
    int64_t nValue = 0;
    EXPECT_TRUE(pBinary->GetParameter(u"max_light", &nValue));
    EXPECT_EQ(nValue, 8);
    // The kept text is two units longer than the 13 in the file, so 15.
    EXPECT_EQ(pBinary->m_parameterText.size(), kMaxLight.size() + 2);
    // Find gives an index, or -1 when name and key do not both match. The record was stored under
    // key 1, so asking with key 0 misses it.
    EXPECT_EQ(library.Find(u"MIXED_GROUND", 0), -1);  // another key

    // N = 0: an unnamed binary that only the empty name finds.
    EXPECT_EQ(library.Find(u"", 0), 1);
    EXPECT_EQ(library.Find(u"x", 0), -1);
}

TEST(ShaderBinaryLibrary, RefusesOtherVersionsAndShortHeaders) {
    // nVersion is the version the reader is asked to accept, not the one in the bytes. nHeaders is
    // how many header entries remain in the library after the refusal.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t nVersion;
        size_t nHeaders;
    };
    CacheBytes good;
    good.Word(5).Word(2).Word(1).String(u"a").String(u"b").String(u"c");
    good.Word(2).String(u"d").String(u"e").String(u"f");
    good.Record(u"P", 1, {1}, u"");
    std::vector<uint8_t> truncatedHeader = good.Data();
    // Version and count take 8 bytes. The first entry takes 4 for its word and 3 x (4 + 2) for its
    // one-letter strings, ending at byte 30. The second entry's word ends at 34, so 35 bytes stop
    // one byte into the length of "d".
    truncatedHeader.resize(8 + 4 + 4 + 2 + 4 + 2 + 4 + 2 + 4 + 1);
    // The wrong version is refused before any entry is kept. Two bytes cannot fill the version
    // word, and four bytes match version 5 but leave no count. In the last case the entry read
    // before the cut stays, hence 1.
    const Case cases[] = {
        {"another version", good.Data(), 6, 0},
        {"short version", {5, 0}, 5, 0},
        {"no header count", {5, 0, 0, 0}, 5, 0},
        {"second entry cut", truncatedHeader, 5, 1},
    };
    for (const Case& c : cases) {
        // The cases are const while ReadLibrary takes a mutable vector, so each run works on a
        // copy.
        std::vector<uint8_t> bytes = c.bytes;
        S3DShaderBinaryLibrary library;
        EXPECT_EQ(ReadLibrary(library, bytes, c.nVersion), 1) << c.what;
        EXPECT_EQ(library.GetBinaryCount(), 0u) << c.what;
        EXPECT_EQ(library.m_headers.size(), c.nHeaders) << c.what;
    }
}

// Damage among the records is treated differently from damage in the header: Read still returns 0
// and keeps the records that came before.
TEST(ShaderBinaryLibrary, RecordClaimingMoreThanTheFileEndsTheList) {
    CacheBytes file;
    file.Word(0).Word(0).Record(u"A", 1, {1, 2}, u"");
    // Lengths far beyond the file: N, F, D, P.
    file.Word(0x7FFFFFFF).Word(16).Word(0xFFFFFFF0).Word(0x7FFFFFFF);
    // Only 40 bytes follow the claimed lengths. The name alone would need 0xFFFFFFFE bytes, and
    // adding the 16 format bytes in 32 bits wraps to 14, which would seem to fit. The size check
    // therefore has to be made without wrapping.
    file.Bytes(std::vector<uint8_t>(40, 0xAB));
    S3DShaderBinaryLibrary library;
    ASSERT_EQ(ReadLibrary(library, file.Data(), 0), 0);
    EXPECT_EQ(library.GetBinaryCount(), 1u);
    // A record cut one byte short ends the list too.
    CacheBytes cut;
    cut.Word(0).Word(0).Record(u"A", 1, {1, 2}, u"").Record(u"B", 1, {3, 4}, u"");
    // Record B takes 16 bytes of lengths, 2 of name, 16 of format and 2 of binary, 36 in all. The
    // missing byte is the last of its binary, so 35 remain and B is not taken.
    cut.Data().pop_back();
    S3DShaderBinaryLibrary second;
    ASSERT_EQ(ReadLibrary(second, cut.Data(), 0), 0);
    EXPECT_EQ(second.GetBinaryCount(), 1u);
}

// Name and key together identify a binary. The test also pins down ownership: the library owns
// what Add accepts with 0, and the caller keeps what it refuses.
TEST(ShaderBinaryLibrary, AddReplacesSameNameAndKey) {
    S3DShaderBinaryLibrary library;
    // SetProgram was not called, so there is no format record and no key to file it under. Add
    // refuses it with 1, and the test has to delete it.
    auto* pNoFormat = new S3DShaderBinary;
    EXPECT_EQ(library.Add(pNoFormat), 1);
    delete pNoFormat;
    // The two formats differ only in their first word, the key, so both binaries can be held under
    // the same name.
    const uint32_t format1[4] = {1, 0, 7, 0}, format0[4] = {0, 0, 7, 0};
    const uint8_t bytes[2] = {1, 2};
    auto make = [&](const uint32_t* pFormat) {
        auto* p = new S3DShaderBinary;
        p->m_strName = SSystem::SString(u"P");
        p->SetProgram(pFormat, bytes, 2);
        return p;
    };
    EXPECT_EQ(library.Add(make(format1)), 0);
    EXPECT_EQ(library.Add(make(format0)), 0);
    // Same name and key as the first binary, which the library deletes in its favour. Three
    // accepted calls therefore leave two binaries: P with key 0 and P with key 1.
    S3DShaderBinary* pThird = make(format1);
    EXPECT_EQ(library.Add(pThird), 0);
    EXPECT_EQ(library.GetBinaryCount(), 2u);
    // Comparing pointers shows that the library holds the very object it was given, not a copy.
    EXPECT_EQ(library.Get(u"P", 1), pThird);
    EXPECT_TRUE(library.IsModified());
}

TEST(ShaderBinaryLibrary, WriterOutputReadsBack) {
    S3DShaderBinaryLibrary library;
    // On a library without a header this records the driver as one. The writer saves it, and the
    // reloaded library is matched against it below.
    library.MatchDriver("Mesa", "llvmpipe", "4.5 (Compatibility Profile) Mesa");
    const uint32_t format[4] = {1, 0, 0x8741, 0};
    const uint8_t bytes[5] = {5, 4, 3, 2, 1};
    // The names differ, so none replaces another although all share key 1. The empty name stands
    // between two others, so a reader that mishandles a zero length would also lose the record
    // after it.
    for (const char16_t* pName : {u"A", u"", u"LONGER_NAME"}) {
        auto* p = new S3DShaderBinary;
        p->m_strName = SSystem::SString(pName);
        p->SetProgram(format, bytes, 5);
        p->SetParameter(u"max_light", 8);
        p->SetParameter(u"morphing", -1);
        ASSERT_EQ(library.Add(p), 0);
    }
    MemorySink sink;
    ASSERT_EQ(library.Write(&sink, 77), 0);

    S3DShaderBinaryLibrary again;
    ASSERT_EQ(ReadLibrary(again, sink.m_bytes, 77), 0);
    ASSERT_EQ(again.GetBinaryCount(), 3u);
    ASSERT_EQ(again.m_headers.size(), 1u);
    EXPECT_TRUE(again.m_headers[0].str[0] == u"Mesa");
    EXPECT_TRUE(again.MatchDriver("Mesa", "llvmpipe", "4.5 (Compatibility Profile) Mesa"));
    // Compared index by index, so the order of the binaries must survive the file as well as their
    // contents.
    for (uint32_t i = 0; i < 3; ++i) {
        const S3DShaderBinary* pA = library.GetBinary(i);
        const S3DShaderBinary* pB = again.GetBinary(i);
        EXPECT_TRUE(pA->m_strName == pB->m_strName);
        EXPECT_EQ(pA->m_format, pB->m_format);
        EXPECT_EQ(pA->m_binary, pB->m_binary);
        EXPECT_EQ(pA->m_parameters, pB->m_parameters);
    }
    // Parameter values are kept as text; this checks that the sign survives the way out and back.
    int64_t nValue = 0;
    EXPECT_TRUE(again.GetBinary(0)->GetParameter(u"morphing", &nValue));
    EXPECT_EQ(nValue, -1);
}

TEST(ShaderBinaryLibrary, AnotherDriverDropsTheBinaries) {
    S3DShaderBinaryLibrary library;
    library.MatchDriver("A", "B", "1");
    const uint32_t format[4] = {1, 0, 1, 0};
    auto* p = new S3DShaderBinary;
    // The format words double as the binary's bytes, four of them here. No driver loads them, so
    // their content does not matter.
    p->SetProgram(format, format, 4);
    library.Add(p);
    EXPECT_TRUE(library.MatchDriver("A", "B", "1"));
    EXPECT_EQ(library.GetBinaryCount(), 1u);
    // One differing string out of three is enough. The mismatch deletes the held binaries, so p
    // must not be used after this call.
    EXPECT_FALSE(library.MatchDriver("A", "B", "2"));
    EXPECT_EQ(library.GetBinaryCount(), 0u);
    // The failed match has also taken over the new driver's strings, so the same question now
    // succeeds.
    EXPECT_TRUE(library.MatchDriver("A", "B", "2"));
}

TEST(ShaderBinaryLibrary, WriteFileReplacesThroughATemporaryFile) {
    // Declared first so that it is destroyed last, after the file inside it has been closed.
    qgx_test::TempDirectory folder;
    const std::string path = (folder.Path() / "programs.bin").string();
    const SSystem::SString strPath(path.c_str());
    S3DShaderBinaryLibrary library;
    const uint32_t format[4] = {1, 0, 1, 0};
    auto* p = new S3DShaderBinary;
    p->m_strName = SSystem::SString(u"P");
    p->SetProgram(format, format, 16);
    library.Add(p);
    ASSERT_EQ(library.WriteFile(nullptr, strPath, 2), 0);
    // A successful write clears the modified mark that Add had set.
    EXPECT_FALSE(library.IsModified());
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    ASSERT_EQ(library.WriteFile(nullptr, strPath, 2), 0);  // over an existing file
    SSystem::SFile* pFile = SSystem::SFile::OpenPlainFile(strPath, SSystem::SFILE_OPEN_READ);
    ASSERT_NE(pFile, nullptr);
    S3DShaderBinaryLibrary again;
    EXPECT_EQ(again.Read(pFile, 2), 0);
    delete pFile;
    EXPECT_NE(again.Get(u"P", 1), nullptr);
}

// ---- the registry -------------------------------------------------------------

namespace {

// A context that makes custom shaders from the test sources.
class ShaderMakingContext : public MGLOpenGLContext {
public:
    // Ignores the definition it is given and builds the same test program each time. The count
    // tells a build from sources apart from a load out of the cache.
    int MakeCustomShader(S3DCustomShader* pShader, const void*, uint32_t) override {
        ++m_nMade;
        return pShader->BuildProgram(qgx_test::kTestVertex, 3, nullptr, 0, qgx_test::kTestFragment,
                                     4, nullptr);
    }
    int LoadCustomShader(S3DCustomShader* pShader, S3DShaderBinary* pBinary,
                         uint32_t nOption) override {
        // Counts the attempt, then lets the base class do the real load, so a rejected binary
        // still counts as one.
        ++m_nLoaded;
        return MGLOpenGLContext::LoadCustomShader(pShader, pBinary, nOption);
    }
    int m_nMade = 0, m_nLoaded = 0;
};

// Makes its library the one that contexts consult, for as long as it lives. The tests declare it
// before their contexts, so those are destroyed while the library is still published; the
// destructor then withdraws the pointer before it could dangle.
class PublishedLibrary {
public:
    PublishedLibrary() { mglSetShaderBinaryLibrary(&m_library); }
    ~PublishedLibrary() { mglSetShaderBinaryLibrary(nullptr); }
    S3DShaderBinaryLibrary m_library;
};

}  // namespace

TEST(CustomShaderRegistry, RegistersOnceAndFeedsTheCache) {
    qgx_test::SoftwareGL software;
    PublishedLibrary published;
    ShaderMakingContext context;
    if (context.Create(MGLOpenGLContextParams{}) != 0) {
        GTEST_SKIP() << context.GetError();
    }
    qgx_test::TestShaderProgram first(&context), second(&context);
    // The first word is the key under which the binary is cached. The test further down that
    // passes no definition finds its binary under key 0.
    const uint32_t definition[2] = {1, 0};
    ASSERT_EQ(context.RegisterCustomShader(u"MIXED_GROUND", &first, definition), 0);
    EXPECT_EQ(context.m_nMade, 1);
    EXPECT_EQ(context.FindCustomShader(u"MIXED_GROUND"), &first);
    EXPECT_EQ(context.FindCustomShader(u"OTHER"), nullptr);
    ASSERT_EQ(published.m_library.GetBinaryCount(), 1u);  // binary stored under key 1
    EXPECT_NE(published.m_library.Get(u"MIXED_GROUND", 1), nullptr);
    {
        // A name already taken is refused with 1 before any OpenGL call is made, so the second
        // program is neither loaded nor built.
        qgx_test::GLCallCounter counter;
        EXPECT_EQ(context.RegisterCustomShader(u"MIXED_GROUND", &second, definition), 1);
        EXPECT_EQ(counter.Calls(), 0u);
    }
    EXPECT_EQ(context.m_nMade, 1);

    // Another context finds the binary and builds nothing.
    ShaderMakingContext other;
    // This context has the same driver, so its creation leaves the cached binary in place for the
    // load below.
    ASSERT_EQ(other.Create(MGLOpenGLContextParams{}), 0);
    qgx_test::TestShaderProgram loaded(&other);
    EXPECT_EQ(other.RegisterCustomShader(u"MIXED_GROUND", &loaded, definition), 0);
    EXPECT_EQ(other.m_nLoaded, 1);
    EXPECT_EQ(other.m_nMade, 0);
    EXPECT_NE(loaded.GetProgram(), 0u);
    loaded.ReleaseProgram();
    // The first program belongs to the first context, while the calls above worked in the other
    // one. Its own context must be current again before the program is released.
    ASSERT_TRUE(context.MakeCurrent());
    first.ReleaseProgram();
}

// A cached binary that will not load is no error to the caller: registration still returns 0,
// after one load attempt and one build from sources.
TEST(CustomShaderRegistry, RejectedBinaryFallsBackToTheSources) {
    qgx_test::SoftwareGL software;
    PublishedLibrary published;
    ShaderMakingContext context;
    if (context.Create(MGLOpenGLContextParams{}) != 0) {
        GTEST_SKIP() << context.GetError();
    }
    auto* pBad = new S3DShaderBinary;
    pBad->m_strName = SSystem::SString(u"SHADER");
    // Key 0 is what a registration without a definition looks for, so this binary is found and
    // tried rather than passed over.
    const uint32_t format[4] = {0, 0, 0x1234, 0};
    pBad->SetProgram(format, format, 16);
    // Added after Create, which matches the library to the driver, so that step cannot drop it.
    published.m_library.Add(pBad);
    qgx_test::TestShaderProgram program(&context);
    EXPECT_EQ(context.RegisterCustomShader(u"SHADER", &program, nullptr), 0);
    EXPECT_EQ(context.m_nLoaded, 1);
    EXPECT_EQ(context.m_nMade, 1);
    EXPECT_NE(program.GetProgram(), 0u);
    program.ReleaseProgram();
}

TEST(CustomShaderRegistry, MakeFailurePrintsAndReturnsItsError) {
    S3DRenderDevice device;  // makes nothing: -1
    qgx_test::TestShaderProgram program(&device);
    // The maker's own error code comes back unchanged, and the failed program is not entered under
    // its name.
    EXPECT_EQ(device.RegisterCustomShader(u"X", &program, nullptr), -1);
    EXPECT_EQ(device.FindCustomShader(u"X"), nullptr);
    // Sorted insertion.
    device.AddCustomShader(u"b", &program);
    // The order b, a, c makes one insertion go to the front and one to the end. One program can
    // stand under several names.
    device.AddCustomShader(u"a", &program);
    device.AddCustomShader(u"c", &program);
    EXPECT_EQ(device.FindCustomShader(u"a"), &program);
    EXPECT_EQ(device.FindCustomShader(u"c"), &program);
}

// Another context's registration may replace the cached binary (the library
// deletes the one it held) while this one loads from it: the load reads a
// copy of its own.
TEST(CustomShaderRegistry, CachedBinaryReplacedDuringTheLoad) {
    qgx_test::SoftwareGL software;
    PublishedLibrary published;
    class ReplacingContext : public ShaderMakingContext {
    public:
        int LoadCustomShader(S3DCustomShader* pShader, S3DShaderBinary* pBinary,
                             uint32_t nOption) override {
            S3DShaderBinaryLibrary* pLibrary = mglGetShaderBinaryLibrary();
            // The copy carries the same name and key, so Add deletes the object the library held.
            // If the registry had passed that object on, pBinary would dangle in the next line.
            EXPECT_EQ(pLibrary->Add(new S3DShaderBinary(*pBinary)), 0);
            return ShaderMakingContext::LoadCustomShader(pShader, pBinary, nOption);
        }
    };
    ShaderMakingContext maker;
    if (maker.Create(MGLOpenGLContextParams{}) != 0) {
        GTEST_SKIP() << maker.GetError();
    }
    const uint32_t definition[2] = {1, 0};
    qgx_test::TestShaderProgram first(&maker);
    // Fills the cache, so that the second context takes the load path where the replacement
    // happens.
    ASSERT_EQ(maker.RegisterCustomShader(u"MIXED_GROUND", &first, definition), 0);
    ASSERT_NE(published.m_library.Get(u"MIXED_GROUND", 1), nullptr);

    ReplacingContext other;
    ASSERT_EQ(other.Create(MGLOpenGLContextParams{}), 0);
    qgx_test::TestShaderProgram loaded(&other);
    EXPECT_EQ(other.RegisterCustomShader(u"MIXED_GROUND", &loaded, definition), 0);
    EXPECT_EQ(other.m_nLoaded, 1);
    EXPECT_EQ(other.m_nMade, 0);
    EXPECT_NE(loaded.GetProgram(), 0u);
    // Still one binary: the copy took the old one's place rather than joining it.
    EXPECT_EQ(published.m_library.GetBinaryCount(), 1u);
    loaded.ReleaseProgram();
    ASSERT_TRUE(maker.MakeCurrent());
    first.ReleaseProgram();
}

// A context names its driver (GL vendor, renderer and version) in the
// published library's header: binaries made by another driver are dropped
// before anything can load them, those of this driver are kept, and the
// header the writer saves is the driver's.
TEST(ShaderBinaryLibrary, ContextKeepsOnlyItsOwnDriversBinaries) {
    qgx_test::SoftwareGL software;
    PublishedLibrary published;
    S3DShaderBinaryLibrary& library = published.m_library;
    // Gives the library a foreign header before any context exists, so creating one must find a
    // mismatch.
    library.MatchDriver("Other vendor", "other renderer", "1.0");
    const uint32_t format[4] = {1, 0, 1, 0};
    auto* pForeign = new S3DShaderBinary;
    pForeign->m_strName = SSystem::SString(u"FOREIGN");
    pForeign->SetProgram(format, format, 16);
    ASSERT_EQ(library.Add(pForeign), 0);
    MGLOpenGLContext context;
    if (context.Create(MGLOpenGLContextParams{}) != 0) {
        GTEST_SKIP() << context.GetError();
    }
    // Usable only after Create, since glGetString needs a current context. The strings are copied
    // because OpenGL owns the originals.
    auto text = [](GLenum name) {
        return std::string(reinterpret_cast<const char*>(g_mglgl.glGetString(name)));
    };
    const std::string vendor = text(GL_VENDOR), renderer = text(GL_RENDERER),
                      version = text(GL_VERSION);
    // The foreign binary was deleted during Create, so pForeign must not be used from here on.
    EXPECT_EQ(library.GetBinaryCount(), 0u);
    EXPECT_TRUE(library.IsModified());
    // The driver's header replaces the foreign one instead of being added after it.
    ASSERT_EQ(library.m_headers.size(), 1u);
    EXPECT_EQ(library.m_headers[0].nValue, S3DShaderBinaryLibrary::kDriverHeader);
    EXPECT_TRUE(library.m_headers[0].str[0] == SSystem::SString(vendor.c_str()));
    EXPECT_TRUE(library.m_headers[0].str[1] == SSystem::SString(renderer.c_str()));
    EXPECT_TRUE(library.m_headers[0].str[2] == SSystem::SString(version.c_str()));

    // This driver's binaries stay when the next context is made.
    auto* pOwn = new S3DShaderBinary;
    pOwn->m_strName = SSystem::SString(u"OWN");
    pOwn->SetProgram(format, format, 16);
    ASSERT_EQ(library.Add(pOwn), 0);
    MGLOpenGLContext second;
    ASSERT_EQ(second.Create(MGLOpenGLContextParams{}), 0) << second.GetError();
    // The same pointer shows that the binary was kept, not dropped and made again.
    EXPECT_EQ(library.Get(u"OWN", 1), pOwn);

    // The writer saves the driver's header with the binaries.
    MemorySink sink;
    ASSERT_EQ(library.Write(&sink, 3), 0);
    S3DShaderBinaryLibrary again;
    ASSERT_EQ(ReadLibrary(again, sink.m_bytes, 3), 0);
    EXPECT_TRUE(again.MatchDriver(vendor.c_str(), renderer.c_str(), version.c_str()));
    EXPECT_NE(again.Get(u"OWN", 1), nullptr);
}

// The new file takes the old one's place in one step. When it cannot (the
// old cache is held open without leave to delete it), the old file stays as
// it was, no temporary file is left behind, and the library stays modified.
TEST(ShaderBinaryLibrary, WriteFileThatCannotReplaceKeepsTheOldFile) {
    qgx_test::TempDirectory folder;
    const std::string path = (folder.Path() / "programs.bin").string();
    const SSystem::SString strPath(path.c_str());
    const uint32_t format[4] = {1, 0, 1, 0};
    S3DShaderBinaryLibrary library;
    auto* p = new S3DShaderBinary;
    p->m_strName = SSystem::SString(u"OLD");
    p->SetProgram(format, format, 16);
    library.Add(p);
    ASSERT_EQ(library.WriteFile(nullptr, strPath, 2), 0);
    // The size stands in for the content: the next write holds a second record, so a replaced file
    // would be longer.
    const auto oldSize = std::filesystem::file_size(path);

    auto* pNew = new S3DShaderBinary;
    pNew->m_strName = SSystem::SString(u"NEW_AND_LONGER");
    pNew->SetProgram(format, format, 16);
    library.Add(pNew);
    {
        // Held open across the write, this handle is what prevents the replacement. It has to be
        // deleted before the retry below can succeed.
        SSystem::SFile* pHolder = SSystem::SFile::OpenPlainFile(strPath, SSystem::SFILE_OPEN_READ);
        ASSERT_NE(pHolder, nullptr);
        EXPECT_EQ(library.WriteFile(nullptr, strPath, 2), 1);
        delete pHolder;
    }
    // The mark must outlast the failure, or a later save would take the unsaved binary as already
    // written.
    EXPECT_TRUE(library.IsModified());
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_EQ(std::filesystem::file_size(path), oldSize);
    // With the handle gone the same call succeeds, and the file grows because it now holds both
    // OLD and NEW_AND_LONGER.
    ASSERT_EQ(library.WriteFile(nullptr, strPath, 2), 0);
    EXPECT_GT(std::filesystem::file_size(path), oldSize);
}
