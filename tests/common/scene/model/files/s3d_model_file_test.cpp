// The binary model file: loader and saver classes, the container, the
// string table, textures, materials, meshes, mesh groups, morph meshes and
// the XML sections, against files written byte by byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "s3d_model_file_test_support.h"
#include "common/system/s_chunk_file.h"
#include "support/chunk_bytes.h"
#include "support/temp_directory.h"

namespace {

using namespace MirelGL;
using namespace model_file_test;
using QgxTest::AppendU32;
using QgxTest::ByteVector;
using QgxTest::ChunkRecord;
using QgxTest::Concat;

// ------------------------------------------------------------ byte helpers

void AppendF32(ByteVector& b, float r) {
    // The bits of the float are copied, not its value converted, so 1.0f is stored as 0x3F800000.
    // Passing them on to AppendU32 gives floats and integers the same byte order in the
    // hand-written files.
    uint32_t n;
    std::memcpy(&n, &r, 4);
    AppendU32(b, n);
}

// Shortens the calls below. The texts are UTF-16, and the position of a text in the list is the
// index that "meshinfo", the texture tables and the morph infos refer to.
ByteVector Utf16Strings(std::initializer_list<std::u16string> list) {
    return QgxTest::Utf16StringList(list);
}

// The description goes in at byte 16 without its terminator: 29 characters, so bytes 16 to 44 of
// the header. The default type is the one the binary loader takes as its own; tests pass another
// to reach the older loader or to try an unknown type.
ByteVector ModelHeader(uint32_t nType = 0x03001201) {
    ByteVector b = QgxTest::ChunkFileHeader(nType);
    const char* psz = "ZavraQGX4 standard model file";
    std::memcpy(b.data() + 16, psz, std::strlen(psz));
    return b;
}

// nName is an index into the "strings " chunk of the same mesh, not a name. nPrims and nVerts are
// claims written as given and need not match the chunks that follow, which is how the tests
// describe short or oversized meshes.
ByteVector MeshInfo(uint32_t nName, uint32_t nPrims, uint32_t nVerts, uint32_t nFlags,
                    float rDensity, uint32_t nType) {
    ByteVector b;
    AppendU32(b, nName);
    AppendU32(b, nPrims);
    AppendU32(b, nVerts);
    AppendU32(b, nFlags);
    AppendF32(b, rDensity);
    AppendU32(b, nType);
    // The six fields take 24 bytes; the body is filled with zeros to its fixed 32.
    b.resize(32, 0);
    return b;
}

// Vertex i is (base + i, i % 2, 0, 1), 16 bytes each. The same bytes serve as positions and as
// normals, and a different base tells them apart after loading: Vertices(3, 5.0f) has x values 5,
// 6 and 7.
ByteVector Vertices(uint32_t n, float base = 0.0f) {
    ByteVector b;
    for (uint32_t i = 0; i < n; ++i) {
        AppendF32(b, base + float(i));
        AppendF32(b, float(i % 2));
        AppendF32(b, 0.0f);
        AppendF32(b, 1.0f);
    }
    return b;
}

ByteVector U32s(std::initializer_list<uint32_t> list) {
    ByteVector b;
    for (uint32_t n : list) {
        AppendU32(b, n);
    }
    return b;
}

// The default surface attribute laid out field by field from the table.
ByteVector DefaultSurface(int32_t nAmbient = 0) {
    // The whole block comes to 120 bytes: 8 zero bytes, 4 unsigned values, 7 signed ones and 17
    // mixed fields of 4 bytes. Field order and widths have to stay as they are, since the
    // reference test compares the saved file with these bytes.
    ByteVector b(8, 0);
    for (uint32_t n : {0xFFFFFFu, 0u, 0u, 0u}) {
        AppendU32(b, n);
    }
    // These are signed values, so a negative ambient is written in two's complement by the cast.
    // The ambient comes first because it is the one field callers vary to recognise a surface
    // after loading.
    for (int32_t n : {nAmbient, 0, 0, 0, 0, 0, 256}) {
        AppendU32(b, uint32_t(n));
    }
    AppendU32(b, 0);
    AppendF32(b, 0.0f);
    AppendU32(b, 0);
    AppendU32(b, 0);
    AppendF32(b, 0.0f);
    AppendF32(b, 0.5f);
    AppendF32(b, 0.5f);
    AppendU32(b, 0xFFFFFF);
    AppendU32(b, 0);
    AppendF32(b, 1.0f);
    AppendF32(b, 0.0f);
    AppendF32(b, 0.0f);
    AppendU32(b, 0xFFFFFF);
    AppendU32(b, 0);
    AppendF32(b, 0.0f);
    AppendF32(b, 0.1f);
    AppendU32(b, 0xFFFFFF);
    return b;
}

// A texture table whose entries are {name index, kind, apply, param}.
struct TableEntry {
    // An index into the strings of the surface, where 0 is the material's own name, so the first
    // texture name is 1. The value -1 means that the slot has no texture.
    int32_t name;
    uint32_t kind;
    float apply;
    float param;
};
// The table has a fixed size whatever nCount says: 16 bytes of head and 15 slots of 32 bytes, 496
// in all. nCount is independent of the number of entries, so a test can claim more or fewer slots
// than it fills.
ByteVector TextureTable(uint32_t nCount, std::vector<TableEntry> entries) {
    ByteVector b;
    AppendU32(b, nCount);
    b.resize(16, 0);
    for (uint32_t j = 0; j < 15; ++j) {
        // A slot among the first five without a given entry gets name -1, so it reads as empty
        // rather than as string 0.
        const TableEntry e = j < entries.size() ? entries[j] : TableEntry{-1, 0, 0.0f, 0.0f};
        ByteVector entry;
        AppendU32(entry, uint32_t(e.name));
        AppendU32(entry, e.kind);
        AppendF32(entry, e.apply);
        AppendF32(entry, e.param);
        entry.resize(32, 0);
        // Slots 5 to 14 are cleared even when an entry was given for them. A list of nine entries
        // therefore puts its first five into the bytes, and the name field of the rest is 0, not
        // -1.
        if (j >= 5) {
            entry.assign(32, 0);
        }
        b.insert(b.end(), entry.begin(), entry.end());
    }
    return b;
}

// The smallest complete surface: its one string is the material name and its texture table is
// empty. Meshes find the material by this name.
ByteVector Surface(const std::u16string& name, int32_t nAmbient = 0) {
    return ChunkRecord("surface ", Concat({ChunkRecord("strings ", Utf16Strings({name})),
                                           ChunkRecord("faceattr", DefaultSurface(nAmbient)),
                                           ChunkRecord("face_txt", TextureTable(0, {}))}));
}

// The XML body the saver writes for a document holding one empty element.
ByteVector XmlBody(const char16_t* pwszTag) {
    // The expected bytes come from the library's own XML writer, not from a literal. A change in
    // how that writer lays out a document therefore moves both sides of the reference comparison
    // together.
    SSystem::SXMLDocument document;
    auto* p = new SSystem::SXMLDocument();
    p->SetNodeType(SSystem::SXMLDocument::nodeElement);
    p->SetTag(pwszTag);
    document.AppendChild(p);
    MemoryFile file;
    document.WriteNode(file.GetOutputStream(), -1, 1);
    return file.bytes;
}

// The body of the chunk at the path of ids (each padded to 8), searched
// from the first top-level chunk; nIndex picks among equal ids at the last
// level. Null when absent.
bool FindChunk(const ByteVector& file, std::vector<std::string> path, ByteVector* pBody,
               uint32_t nIndex = 0) {
    // The search starts behind the 64-byte file header. From there begin and end bound the body
    // being searched, and each level of the path narrows them to the body of the chunk it found.
    size_t begin = 64;
    size_t end = file.size();
    for (size_t level = 0; level < path.size(); ++level) {
        std::string id = path[level];
        id.resize(8, ' ');
        bool bFound = false;
        uint32_t nSeen = 0;
        size_t p = begin;
        // A record is an 8-byte id, an 8-byte body length and the body, with the next record
        // directly behind it. The loop stops when fewer than the 16 bytes of a record head are
        // left.
        while (p + 16 <= end) {
            uint64_t n = 0;
            std::memcpy(&n, file.data() + p + 8, 8);
            const size_t bodyEnd = p + 16 + n;
            // The count advances on the last level alone, because the test to its left
            // short-circuits it elsewhere. Outer levels take the first match and do not go back:
            // {"mesh", "itrilist"} with nIndex 1 is the second "itrilist" within the first "mesh",
            // even if a later "mesh" exists.
            if (std::memcmp(file.data() + p, id.data(), 8) == 0 &&
                (level + 1 < path.size() || nSeen++ == nIndex)) {
                begin = p + 16;
                end = bodyEnd;
                bFound = true;
                break;
            }
            p = bodyEnd;
        }
        if (!bFound) {
            return false;
        }
    }
    // A null pBody asks just whether the chunk exists. On failure the function has returned above,
    // so the caller's vector keeps its old content.
    if (pBody != nullptr) {
        pBody->assign(file.begin() + long(begin), file.begin() + long(end));
    }
    return true;
}

// ------------------------------------------------------------ the classes

TEST(ModelFileClasses, ExtensionsAndMimeTypesIgnoreAsciiCase) {
    S3DStdModelLoader std;
    S3DStdXMLModelLoader xml;
    S3DModelMDFLoader mdf;
    S3DStdModelSaver saver;
    S3DStdXMLModelSaver xmlSaver;
    // One text is put to both questions, and the two flags are the expected answers. This also
    // shows that an extension does not pass as a MIME type, that a leading dot is not stripped,
    // and that null is answered with false.
    struct Case {
        S3DModelLoaderInterface* loader;
        const char16_t* text;
        bool extension;
        bool mime;
    } cases[] = {
        {&std, u"MDFX", true, false},
        {&std, u"mdfx", true, false},
        {&std, u".mdfx", false, false},
        {&std, u"mdf", false, false},
        {&std, u"Application/X-MDFX", false, true},
        {&std, nullptr, false, false},
        {&xml, u"XmlMdf", true, false},
        {&xml, u"application/x-xmlmdf", false, true},
        {&mdf, u"mdf", true, false},
        {&mdf, u"APPLICATION/x-mdf", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.loader->IsSupportedExtension(c.text), c.extension);
        EXPECT_EQ(c.loader->IsSupportedMIMEType(c.text), c.mime);
    }
    EXPECT_TRUE(saver.IsSupportedMIMEType(u"aPPlication/X-Mdfx"));
    EXPECT_FALSE(saver.IsSupportedMIMEType(u"application/x-xmlmdf"));
    EXPECT_TRUE(xmlSaver.IsSupportedMIMEType(u"application/X-XMLMDF"));
    EXPECT_STREQ(std.GetClassName(), "MirelGL::S3DStdModelLoader");
    EXPECT_STREQ(mdf.GetClassName(), "MirelGL::S3DModelMDFLoader");
    EXPECT_STREQ(saver.GetClassName(), "MirelGL::S3DStdModelSaver");
    // The runtime class check accepts the loader's own interface and the root class but not the
    // saver interface, so the two families stay apart although they share the root.
    EXPECT_TRUE(std.IsKindOf(&S3DModelLoaderInterface::m_RuntimeClass));
    EXPECT_TRUE(std.IsKindOf(&VSLObject::m_RuntimeClass));
    EXPECT_FALSE(std.IsKindOf(&S3DModelSaverInterface::m_RuntimeClass));
    // A cast to an unrelated class gives null.
    EXPECT_EQ(saver.DynamicCast(&S3DModelLoaderInterface::m_RuntimeClass), nullptr);
    // The image type a new saver starts with. CompareText returns 0 for equal texts, here and in
    // the tests below.
    EXPECT_EQ(saver.m_imageMimeType.CompareText(u"image/x-zri"), 0);
}

TEST(ModelFileClasses, RegisteredFunctionsChooseByMimeType) {
    // Registration has to come first: ReadModel and WriteModel below get a MIME type and no loader
    // or saver object, so the choice depends on what has been registered.
    s3dRegisterModelFiles();
    // "application/x-mdf" goes to the binary loader, which hands an older
    // file to the older loader's walk (a header alone loads empty); a
    // binary file loads.
    S3DModelBuffer model;
    MemoryFile older(ModelHeader(0x03001200));
    EXPECT_EQ(model.ReadModel(&older, u"application/x-mdf"), 0);
    MemoryFile binary(ModelHeader());
    EXPECT_EQ(model.ReadModel(&binary, u"application/x-mdf"), 0);
    // the saver without an image type stores textures under "image/png"
    // (no encoder exists for the engine's own type)
    FakeImageCodec png(u"image/png");
    // The texture is what makes the image type matter; without one the saved file would hold no
    // "image" chunk to look at.
    model.GetTextureLibrary()->AddTexture(u"t", MakeTexture(2, 3));
    MemoryFile out;
    ASSERT_EQ(model.WriteModel(&out, u"application/x-mdfx", nullptr), 0);
    ByteVector strings;
    ASSERT_TRUE(FindChunk(out.bytes, {"texture", "image", "strings"}, &strings));
    // The strings of an image are its name, then the type it was encoded with, so the second one
    // shows which encoder was chosen.
    EXPECT_EQ(strings, Utf16Strings({u"t", u"image/png"}));
}

// ------------------------------------------------------------ strings

TEST(ModelFileStrings, ZeroUnitsEndStringsAndTheTailIsKept) {
    struct Case {
        // In the first body the 16-bit units are a, 0, 0, b: the first zero ends "a", the second
        // ends an empty string, and "b" has no zero behind it but still counts. An empty body
        // gives no strings, while a single zero unit gives one empty string.
        ByteVector body;
        std::vector<std::u16string> expected;
    } cases[] = {
        {{'a', 0, 0, 0, 0, 0, 'b', 0}, {u"a", u"", u"b"}},
        {{'a', 0, 0, 0, 'b'}, {u"a"}},  // odd last byte ignored
        {{}, {}},
        {{0, 0}, {u""}},
    };
    for (const Case& c : cases) {
        MemoryFile file(Concat({ModelHeader(), ChunkRecord("strings ", c.body)}));
        SSystem::SChunkFile chunks;
        ASSERT_EQ(chunks.Open(&file, false, 0, nullptr), 0);
        ASSERT_EQ(chunks.DescendChunk("strings "), 0);
        S3DStringList list;
        s3dReadChunkStrings(list, &chunks);
        ASSERT_EQ(list.GetLength(), c.expected.size());
        for (uint32_t i = 0; i < list.GetLength(); ++i) {
            EXPECT_EQ(std::u16string(list.GetAt(i)->GetText()), c.expected[i]);
        }
        // The first case alone has "b", at index 2 because the empty string before it keeps its
        // place. In the others it is absent and the search gives -1. Dropping empty strings would
        // shift the indices stored elsewhere in a file.
        EXPECT_EQ(s3dFindString(list, u"b"), c.expected.size() == 3 ? 2 : -1);
    }
}

// ------------------------------------------------------------ container

TEST(ModelFileContainer, HeaderOnlyFileLoadsEmpty) {
    S3DModelBuffer model;
    EXPECT_EQ(LoadFrom(model, ModelHeader()), 0);
    EXPECT_EQ(model.GetMeshCount(), 0u);
    // a wrong signature or a short header fails
    ByteVector bad = ModelHeader();
    // One changed byte at the very start is enough to spoil the signature. The next check uses 10
    // bytes, fewer than the 64 of a header.
    bad[0] = 'X';
    EXPECT_EQ(LoadFrom(model, bad), 1);
    EXPECT_EQ(LoadFrom(model, ByteVector(10, 0)), 1);
}

TEST(ModelFileContainer, FileTypesUnknownChunksAndOrder) {
    // One triangle without an "index   " chunk, which is enough for the mesh to be kept.
    const ByteVector mesh = ChunkRecord(
        "mesh    ",
        ChunkRecord("itrilist", Concat({ChunkRecord("strings ", Utf16Strings({u"m"})),
                                        ChunkRecord("meshinfo", MeshInfo(0, 1, 3, 0, 0, 4)),
                                        ChunkRecord("vertex  ", Vertices(3))})));
    const ByteVector material = ChunkRecord("material", Surface(u"m"));
    // A chunk with an id the loader does not know, with a body of 40 bytes that are no valid
    // records. It has to be skipped by its length for the sections behind it to load.
    const ByteVector extra = ChunkRecord("unknown ", ByteVector(40, 0xEE));
    struct Case {
        ByteVector file;
        int result;
        uint32_t meshes;
    } cases[] = {
        {Concat({ModelHeader(0x03001200), material, mesh}), 0, 0},  // older loader: other ids
        {Concat({ModelHeader(0x12345678), material, mesh}), 0, 1},  // any other type
        {Concat({ModelHeader(), extra, material, extra, mesh}), 0, 1},
        {Concat({ModelHeader(), mesh, material}), 0, 0},        // meshes before materials dropped
        {Concat({ModelHeader(), material, mesh, mesh}), 0, 2},  // repeats
    };
    // The result and the mesh count are checked separately because a dropped mesh is not an error:
    // a mesh placed before its material loads with result 0 and no mesh. A new model per case
    // keeps materials from an earlier file out of the library.
    for (const Case& c : cases) {
        S3DModelBuffer model;
        EXPECT_EQ(LoadFrom(model, c.file), c.result);
        EXPECT_EQ(model.GetMeshCount(), c.meshes);
    }
}

// ------------------------------------------------------------ the reference file

// A model of one material (ambient 77) and one indexed triangle, as the
// tables lay it out.
ByteVector ReferenceFile() {
    // One triangle, three vertices, flags 3, type 4. The density 4.0 is also what a record holds
    // when the loader sets none, so the saver has the same number to write back.
    ByteVector info = MeshInfo(0, 1, 3, 3, 4.0f, 4);
    // The sections are in the order the saver writes them, and the empty ones are written out as
    // well, since the test compares the whole file and not just the sections with content.
    return Concat({
        ModelHeader(),
        ChunkRecord("texture ", {}),
        ChunkRecord(
            "material",
            ChunkRecord("surface ", Concat({ChunkRecord("strings ", Utf16Strings({u"mat"})),
                                            ChunkRecord("faceattr", DefaultSurface(77)),
                                            ChunkRecord("face_txt", TextureTable(0, {}))}))),
        ChunkRecord("mesh    ",
                    ChunkRecord("itrilist", Concat({ChunkRecord("strings ", Utf16Strings({u"mat"})),
                                                    ChunkRecord("meshinfo", info),
                                                    ChunkRecord("vertex  ", Vertices(3)),
                                                    ChunkRecord("normal  ", Vertices(3, 5.0f)),
                                                    ChunkRecord("index   ", U32s({0, 2, 1}))}))),
        ChunkRecord("mesh_grp", ChunkRecord("strings ", {})),
        ChunkRecord("morphmsh", ChunkRecord("strings ", {})),
        ChunkRecord("bones   ", Concat({ChunkRecord("strings ", {}), ChunkRecord("physpalt", {})})),
        ChunkRecord("markinfo", XmlBody(u"markers")),
        ChunkRecord("clothinf", XmlBody(u"cloth_entries")),
        ChunkRecord("poses   ", ChunkRecord("strings ", {})),
        ChunkRecord("scene   ", U32s({0})),
    });
}

TEST(ModelFileReference, HandWrittenFileLoadsAndSavesToTheSameBytes) {
    const ByteVector reference = ReferenceFile();
    S3DModelBuffer model;
    ASSERT_EQ(LoadFrom(model, reference), 0);
    S3DMaterial* pMaterial = model.GetMaterialLibrary()->FindMaterial(u"mat");
    ASSERT_NE(pMaterial, nullptr);
    EXPECT_EQ(pMaterial->m_face.attribute.nAmbient, 77);
    EXPECT_EQ(pMaterial->m_face.attribute.rgbColorMul, 0xFFFFFFu);
    EXPECT_FLOAT_EQ(pMaterial->m_face.attribute.rRimLightDeepness, 0.1f);
    ASSERT_EQ(model.GetMeshCount(), 1u);
    const S3DModelBuffer::MeshRecord* r = model.GetMeshRecord(0);
    EXPECT_EQ(r->m_material, pMaterial);
    EXPECT_EQ(r->m_primitiveType, 4u);
    EXPECT_EQ(r->m_vertexCount, 3u);
    ASSERT_EQ(r->m_indices.GetLength(), 3u);
    // The indices 0, 2, 1 are not in rising order, so this value would be 1 if the stored indices
    // were ignored and the vertices numbered in sequence.
    EXPECT_EQ(r->m_indices[1], 2u);
    // Normals were written with base 5 and positions with base 0, so an x of 5 shows that the
    // first normal came from the "normal  " chunk.
    EXPECT_FLOAT_EQ(model.GetNormal(uint32_t(r->m_firstNormal))->x, 5.0f);
    EXPECT_EQ(r->m_densityParam, -1);

    MemoryFile out;
    ASSERT_EQ(SaveTo(model, out), 0);
    // Comparing all bytes also covers what the checks above do not see: zero padding, unused
    // texture slots, chunk lengths and the order of the sections.
    EXPECT_EQ(out.bytes, reference);
}

// ------------------------------------------------------------ meshes

ByteVector OneMaterialFile(const ByteVector& meshBody, const ByteVector& tail = {}) {
    // The material goes before the meshes because a mesh read before its material is dropped. The
    // meshes in meshBody should name "m" to be kept; tail is appended as raw records after the
    // mesh section.
    return Concat({ModelHeader(), ChunkRecord("material", Surface(u"m")),
                   ChunkRecord("mesh    ", meshBody), tail});
}

// Builds one mesh record of the given kind. The material name is the single string, so a name
// index of 0 in info finds it and any other index names nothing. Further chunks follow in the
// order given.
ByteVector MeshChunk(const char* id, const std::u16string& material, const ByteVector& info,
                     std::initializer_list<ByteVector> rest) {
    ByteVector b =
        Concat({ChunkRecord("strings ", Utf16Strings({material})), ChunkRecord("meshinfo", info)});
    for (const ByteVector& r : rest) {
        b.insert(b.end(), r.begin(), r.end());
    }
    return ChunkRecord(id, b);
}

TEST(ModelFileMeshes, UnknownMaterialSkipsOnlyThatMesh) {
    // Of the four meshes just the second can be kept. The others fail on an unknown material name,
    // a name index past the single string, and a missing vertex chunk, and none of these makes the
    // load report an error.
    const ByteVector file = OneMaterialFile(Concat({
        MeshChunk("itrilist", u"nothing", MeshInfo(0, 1, 3, 0, 0, 4),
                  {ChunkRecord("vertex  ", Vertices(3))}),
        MeshChunk("itrilist", u"m", MeshInfo(0, 1, 3, 0, 0, 4),
                  {ChunkRecord("vertex  ", Vertices(3))}),
        MeshChunk("itrilist", u"m", MeshInfo(5, 1, 3, 0, 0, 4),  // index names nothing
                  {ChunkRecord("vertex  ", Vertices(3))}),
        MeshChunk("itrilist", u"m", MeshInfo(0, 1, 3, 0, 0, 4), {}),  // no vertices
    }));
    S3DModelBuffer model;
    EXPECT_EQ(LoadFrom(model, file), 0);
    EXPECT_EQ(model.GetMeshCount(), 1u);
}

TEST(ModelFileMeshes, IndexListsSubListsAndDensity) {
    const ByteVector file = OneMaterialFile(Concat({
        // 5 triangles, indices short: zero-filled; index2 of 7 u32: 2 triangles
        MeshChunk("itrilist", u"m", MeshInfo(0, 5, 4, 3, 0.25f, 4),
                  {ChunkRecord("vertex  ", Vertices(4)), ChunkRecord("index   ", U32s({1, 2, 3})),
                   ChunkRecord("index2  ", U32s({0, 1, 2, 2, 1, 3, 9}))}),
        // 6 lines (type 2)
        MeshChunk("primitiv", u"m", MeshInfo(0, 6, 4, 0, 0.5f, 2),
                  {ChunkRecord("vertex  ", Vertices(4)),
                   ChunkRecord("index   ", U32s({0, 1, 1, 2, 2, 3, 3, 0, 0, 2, 1, 3}))}),
        // a strip with flags 3 gets no density call
        MeshChunk("tristrip", u"m", MeshInfo(0, 10, 12, 3, 0.25f, 5),
                  {ChunkRecord("vertex  ", Vertices(12))}),
    }));
    S3DModelBuffer model;
    ASSERT_EQ(LoadFrom(model, file), 0);
    ASSERT_EQ(model.GetMeshCount(), 3u);
    const auto* pList = model.GetMeshRecord(0);
    // Five triangles need 15 indices. The file gave 3, so index 2 is the last one read and index
    // 14 is a filled zero.
    ASSERT_EQ(pList->m_indices.GetLength(), 15u);
    EXPECT_EQ(pList->m_indices[2], 3u);
    EXPECT_EQ(pList->m_indices[14], 0u);
    // The digit in the chunk id is one more than the array position: "index2  " fills entry 1, and
    // entry 0 stays empty because there was no "index1  ". Seven values make 7 / 3 = 2 whole
    // triangles, and the leftover 9 is ignored, though it would be out of range for 4 vertices.
    EXPECT_EQ(pList->m_subTriangleCounts[1], 2u);
    EXPECT_EQ(pList->m_subTriangleCounts[0], 0u);
    EXPECT_FLOAT_EQ(pList->m_density, 0.25f);
    EXPECT_EQ(pList->m_densityParam, -1);
    EXPECT_EQ(model.GetMeshRecord(1)->m_primitiveType, 2u);
    EXPECT_EQ(model.GetMeshRecord(1)->m_primitiveCount, 6u);
    EXPECT_FLOAT_EQ(model.GetMeshRecord(1)->m_density, 4.0f);  // flags 0: no call
    const auto* pStrip = model.GetMeshRecord(2);
    EXPECT_EQ(pStrip->m_primitiveType, 5u);
    EXPECT_EQ(pStrip->m_vertexCount, 12u);
    EXPECT_FLOAT_EQ(pStrip->m_density, 4.0f);

    MemoryFile out;
    ASSERT_EQ(SaveTo(model, out), 0);
    ByteVector body;
    ASSERT_TRUE(FindChunk(out.bytes, {"mesh", "itrilist", "index"}, &body));
    // The sizes follow from the loaded counts, not from the bytes read: 15 indices of 4 bytes are
    // 60, 2 sub-triangles are 2 * 3 * 4 = 24, and 6 lines are 6 * 2 * 4 = 48.
    EXPECT_EQ(body.size(), 60u);
    ASSERT_TRUE(FindChunk(out.bytes, {"mesh", "itrilist", "index2"}, &body));
    EXPECT_EQ(body.size(), 24u);
    ASSERT_TRUE(FindChunk(out.bytes, {"mesh", "primitiv", "index"}, &body));
    EXPECT_EQ(body.size(), 48u);
    ASSERT_TRUE(FindChunk(out.bytes, {"mesh", "tristrip", "meshinfo"}, &body));
    // The strip is saved with density 4.0 and not the 0.25 of the input, because the loader did
    // not take that value over. Its 10 triangles match 12 vertices, two more than the triangles.
    EXPECT_EQ(body, MeshInfo(0, 10, 12, 3, 4.0f, 5));
    EXPECT_FALSE(FindChunk(out.bytes, {"mesh", "tristrip", "index"}, nullptr));

    // Loading the saved file shows that the zero-filled and shortened lists were written in a form
    // the loader accepts with the same counts.
    S3DModelBuffer again;
    ASSERT_EQ(LoadFrom(again, out.bytes), 0);
    ASSERT_EQ(again.GetMeshCount(), 3u);
    EXPECT_EQ(again.GetMeshRecord(2)->m_primitiveCount, 10u);
    EXPECT_EQ(again.GetMeshRecord(0)->m_subTriangleCounts[1], 2u);
}

// A mesh whose index names a vertex it does not have is refused by the
// render buffer; the model keeps no record of it, so the records that follow
// keep their mesh numbers and the saved file holds only the kept meshes.
TEST(ModelFileMeshes, MeshTheRenderBufferRefusesLeavesNoRecord) {
    // Refused and good meshes alternate, so a record left behind by a refused mesh would shift the
    // good mesh after it. The bases 10 and 20 mark the vertices of the two good ones.
    const ByteVector file = OneMaterialFile(Concat({
        // index 7 of a 3-vertex mesh, with a sub-list and a density
        MeshChunk("itrilist", u"m", MeshInfo(0, 1, 3, 3, 0.25f, 4),
                  {ChunkRecord("vertex  ", Vertices(3)), ChunkRecord("index   ", U32s({0, 7, 1})),
                   ChunkRecord("index1  ", U32s({0, 1, 2}))}),
        MeshChunk(
            "itrilist", u"m", MeshInfo(0, 2, 4, 3, 0.5f, 4),
            {ChunkRecord("vertex  ", Vertices(4, 10.0f)), ChunkRecord("normal  ", Vertices(4)),
             ChunkRecord("index   ", U32s({0, 1, 2, 2, 1, 3})),
             ChunkRecord("index2  ", U32s({0, 1, 2}))}),
        // a line list naming vertex 2 of 2
        MeshChunk("primitiv", u"m", MeshInfo(0, 1, 2, 0, 0, 2),
                  {ChunkRecord("vertex  ", Vertices(2)), ChunkRecord("index   ", U32s({0, 2}))}),
        MeshChunk(
            "tristrip", u"m", MeshInfo(0, 2, 4, 3, 0.25f, 5),
            {ChunkRecord("vertex  ", Vertices(4, 20.0f)), ChunkRecord("normal  ", Vertices(4))}),
    }));
    S3DModelBuffer model;
    ASSERT_EQ(LoadFrom(model, file), 0);
    // Both counts have to be 2. If they differed, a mesh number would no longer mean the same mesh
    // in both places.
    ASSERT_EQ(model.GetMeshCount(), 2u);
    ASSERT_EQ(model.m_meshes.GetLength(), 2u);
    const auto* pList = model.GetMeshRecord(0);
    EXPECT_EQ(pList->m_vertexCount, 4u);
    // An x of 10 identifies the second mesh of the file, now at number 0. The density 0.5 and the
    // empty first sub-list below show that nothing of the refused mesh, which had 0.25 and an
    // "index1  ", was left on this record.
    EXPECT_EQ(model.m_vertices[uint32_t(pList->m_firstVertex)].x, 10.0f);
    EXPECT_FLOAT_EQ(pList->m_density, 0.5f);
    EXPECT_EQ(pList->m_subTriangleCounts[0], 0u);
    EXPECT_EQ(pList->m_subTriangleCounts[1], 1u);
    EXPECT_EQ(model.GetMeshRecord(1)->m_primitiveType, 5u);
    // Two kept meshes of 4 vertices each.
    EXPECT_EQ(model.m_vertices.GetLength(), 8u);  // the refused meshes' vertices are gone

    MemoryFile out;
    ASSERT_EQ(SaveTo(model, out), 0);
    ASSERT_TRUE(FindChunk(out.bytes, {"mesh", "tristrip"}, nullptr));
    // Index 1 asks for a second "itrilist"; the file had two, and one was refused.
    EXPECT_FALSE(FindChunk(out.bytes, {"mesh", "itrilist"}, nullptr, 1));
    EXPECT_FALSE(FindChunk(out.bytes, {"mesh", "primitiv"}, nullptr));
    S3DModelBuffer again;
    ASSERT_EQ(LoadFrom(again, out.bytes), 0);
    EXPECT_EQ(again.GetMeshCount(), 2u);
    EXPECT_EQ(again.m_meshes.GetLength(), 2u);
    MemoryFile second;
    ASSERT_EQ(SaveTo(again, second), 0);
    // After one load and save the refused meshes are gone, so a further round has nothing left to
    // drop and must give identical bytes.
    EXPECT_TRUE(second.bytes == out.bytes) << "the second save differs from the first";
}

TEST(ModelFileMeshes, CountsAboveTheCapSkipTheMeshWithoutAskingForMemory) {
    // The counts are claims in "meshinfo" while the vertex chunks hold 3 vertices, so a mesh must
    // be turned down by its counts before storage is sized from them. The third mesh claims
    // 22369622 triangles, which is 67108866 indices and past 2^26. For the strip, 0xFFFFFFFF + 2
    // would wrap to 1 in 32 bits and look small.
    const ByteVector file = OneMaterialFile(Concat({
        MeshChunk("itrilist", u"m", MeshInfo(0, 1, 0xFFFFFFFF, 0, 0, 4),
                  {ChunkRecord("vertex  ", Vertices(3))}),
        // just above the caps: 2^24 + 1 vertices, 2^26 + 3 indices
        MeshChunk("itrilist", u"m", MeshInfo(0, 1, (1u << 24) + 1, 0, 0, 4),
                  {ChunkRecord("vertex  ", Vertices(3))}),
        MeshChunk("itrilist", u"m", MeshInfo(0, (1u << 26) / 3 + 1, 3, 0, 0, 4),
                  {ChunkRecord("vertex  ", Vertices(3))}),
        MeshChunk("primitiv", u"m", MeshInfo(0, 0xFFFFFFFF, 3, 0, 0, 4),
                  {ChunkRecord("vertex  ", Vertices(3))}),
        MeshChunk("tristrip", u"m", MeshInfo(0, 0xFFFFFFFF, 3, 0, 0, 5),
                  {ChunkRecord("vertex  ", Vertices(3))}),
        MeshChunk("primitiv", u"m", MeshInfo(0, 1, 3, 0, 0, 9),  // no such type
                  {ChunkRecord("vertex  ", Vertices(3))}),
        MeshChunk("itrilist", u"m", MeshInfo(0, 1, 3, 0, 0, 4),
                  {ChunkRecord("vertex  ", Vertices(3)),
                   ChunkRecord("index3  ", U32s({0, 1, 2}), 0xFFFFFFFFFFull)}),
    }));
    S3DModelBuffer model;
    // the last sub-list's chunk declares a body past the end of the file:
    // the load keeps the mesh and reports the file cut short
    EXPECT_EQ(LoadFrom(model, file), 1);
    // Six of the seven meshes are skipped. The kept one has to stand last, because the false
    // length of its sub-list chunk runs over anything placed behind it.
    EXPECT_EQ(model.GetMeshCount(), 1u);
}

TEST(ModelFileMeshes, MeshGroups) {
    // The second number is the mesh count, checked as 2 below; 24 zero bytes fill the body to 32.
    const ByteVector group = ChunkRecord("group   ", Concat({U32s({1, 2}), ByteVector(24, 0)}));
    struct Case {
        ByteVector section;
        int result;
        std::vector<std::u16string> names;
    } cases[] = {
        {Concat({group}), 1, {}},
        {Concat({ChunkRecord("strings ", Utf16Strings({u"b", u"a"})), group, group, group}),
         0,
         {u"a", u"b"}},
    };
    // Without strings a group has no name and the load fails. With two names and three groups the
    // third group is left out without an error. The names were stored as b, a and come back as a,
    // b, so the position in the container is not the position in the file.
    for (const Case& c : cases) {
        S3DModelBuffer model;
        EXPECT_EQ(LoadFrom(model, Concat({ModelHeader(), ChunkRecord("mesh_grp", c.section)})),
                  c.result);
        auto* pGroups = model.GetMeshGroups();
        ASSERT_EQ(pGroups->GetLength(), c.names.size());
        for (uint32_t i = 0; i < pGroups->GetLength(); ++i) {
            EXPECT_EQ(std::u16string(pGroups->GetAt(i)->m_strName.GetText()), c.names[i]);
            EXPECT_EQ(pGroups->GetAt(i)->m_value->m_meshCount, 2u);
        }
    }
}

// A fixed part of 32 bytes, of which three numbers use 12, then one number for each related mesh.
// Three related meshes give 32 + 12 = 44 bytes. nName is an index into the strings of the morph
// section.
ByteVector MorphInfo(uint32_t nName, uint32_t nVertices, std::vector<uint32_t> related) {
    ByteVector b;
    AppendU32(b, nName);
    AppendU32(b, nVertices);
    AppendU32(b, uint32_t(related.size()));
    b.resize(32, 0);
    for (uint32_t n : related) {
        AppendU32(b, n);
    }
    return b;
}

TEST(ModelFileMorphs, RelatedMeshesFailuresAndTheQuietEnd) {
    ByteVector meshes;
    // Five meshes have the numbers 0 to 4, so the 7 in the morph's list of related meshes points
    // at none.
    for (int i = 0; i < 5; ++i) {
        const ByteVector m = MeshChunk("itrilist", u"m", MeshInfo(0, 1, 3, 0, 0, 4),
                                       {ChunkRecord("vertex  ", Vertices(3))});
        meshes.insert(meshes.end(), m.begin(), m.end());
    }
    // The scene section stands last and serves as a probe: its element "a" is found just when the
    // loader got past the morph section.
    const ByteVector scene = ChunkRecord("scene   ", Concat({U32s({0}), {'<', 'a', '/', '>'}}));
    const ByteVector strings = ChunkRecord("strings ", Utf16Strings({u"smile"}));
    // The morph claims 3 vertices but stores 2 positions, and it has weights and no normals. Its
    // mesh list 0, 7, 2 mixes valid numbers with one that is out of range.
    const ByteVector good = ChunkRecord(
        "mesh    ",
        Concat({ChunkRecord("meshinfo", MorphInfo(0, 3, {0, 7, 2})),
                ChunkRecord("vertex  ", Vertices(2)), ChunkRecord("weight  ", ByteVector(12, 0))}));
    // Three of the failing cases have strings but a bad info: 31 bytes where 32 are needed, name
    // index 4 with one string present, and a vertex count far too large. In the last case the good
    // morph follows the one without info and is still not loaded, since the section has ended.
    struct Case {
        ByteVector section;
        int result;
        bool bSmile;
        bool bScene;
    } cases[] = {
        {Concat({strings, good}), 0, true, true},
        {good, 1, false, false},  // no strings
        {Concat({strings, ChunkRecord("mesh    ", ChunkRecord("meshinfo", ByteVector(31, 0)))}), 1,
         false, false},
        {Concat({strings, ChunkRecord("mesh    ", ChunkRecord("meshinfo", MorphInfo(4, 3, {})))}),
         1, false, false},
        {Concat({strings,
                 ChunkRecord("mesh    ", ChunkRecord("meshinfo", MorphInfo(0, 0xFFFFFFFF, {})))}),
         1, false, false},
        // without "meshinfo" the section ends quietly; later sections load
        {Concat({strings, ChunkRecord("mesh    ", ChunkRecord("vertex  ", Vertices(3))), good}), 0,
         false, true},
    };
    for (const Case& c : cases) {
        S3DModelBuffer model;
        const ByteVector file =
            Concat({ModelHeader(), ChunkRecord("material", Surface(u"m")),
                    ChunkRecord("mesh    ", meshes), ChunkRecord("morphmsh", c.section), scene});
        EXPECT_EQ(LoadFrom(model, file), c.result);
        // The meshes were read before the morph section, so they stay in the model even when the
        // load reports failure.
        ASSERT_EQ(model.GetMeshCount(), 5u);
        // A mesh knows its morphs by name, and a negative result means it has none of that name.
        // Meshes 0 and 2 were listed; mesh 1 was not and must stay without it in every case.
        EXPECT_EQ(model.GetMeshRecord(0)->FindMorphName(u"smile") >= 0, c.bSmile);
        EXPECT_EQ(model.GetMeshRecord(2)->FindMorphName(u"smile") >= 0, c.bSmile);
        EXPECT_LT(model.GetMeshRecord(1)->FindMorphName(u"smile"), 0);
        EXPECT_EQ(model.m_scene.GetChildElement(u"a") != nullptr, c.bScene);
        if (c.bSmile) {
            const auto* pMorph = model.m_morphMeshes.Lookup(u"smile");
            ASSERT_NE(pMorph, nullptr);
            EXPECT_EQ(pMorph->m_positions.GetLength(), 3u);  // zero-filled to the count
            EXPECT_EQ(pMorph->m_weights.GetLength(), 3u);
            EXPECT_EQ(pMorph->m_normals.GetLength(), 0u);

            MemoryFile out;
            ASSERT_EQ(SaveTo(model, out), 0);
            ByteVector body;
            ASSERT_TRUE(FindChunk(out.bytes, {"morphmsh", "mesh", "meshinfo"}, &body));
            // The saved list is 0, 2: the number without a mesh was dropped on loading and does
            // not come back. The count in the info falls from 3 to 2 with it.
            EXPECT_EQ(body, MorphInfo(0, 3, {0, 2}));
            // An optional chunk is written when the morph has data for it, so weights appear and
            // normals do not.
            EXPECT_TRUE(FindChunk(out.bytes, {"morphmsh", "mesh", "weight"}, nullptr));
            EXPECT_FALSE(FindChunk(out.bytes, {"morphmsh", "mesh", "normal"}, nullptr));
        }
    }
}

// ------------------------------------------------------------ materials and textures

TEST(ModelFileMaterials, TextureTableCountIsCappedAndEmptyEntriesLeaveSlots) {
    FakeImageCodec png(u"image/png");
    // The image data is in the small format of the fake codec: the letters IMG, then width and
    // height, here 4 and 2.
    const ByteVector image = ChunkRecord(
        "image   ", Concat({ChunkRecord("strings ", Utf16Strings({u"tex", u"image/png"})),
                            ChunkRecord("img_data", {'I', 'M', 'G', 4, 2})}));
    // Every entry names string 1, "tex", except entry 2, which is empty. The parameter equals the
    // slot number, so a texture that slipped into another slot would show.
    std::vector<TableEntry> entries;
    for (int j = 0; j < 9; ++j) {
        entries.push_back({j == 2 ? -1 : 1, uint32_t(j), 0.5f, float(j)});
    }
    // The face attribute is too short to be used and its table claims 9 textures. The back table
    // claims 1 but has names in further slots as well, so the count must decide how many are read.
    const ByteVector surface = ChunkRecord(
        "surface ", Concat({ChunkRecord("strings ", Utf16Strings({u"m", u"tex"})),
                            ChunkRecord("faceattr", ByteVector(8, 0)),  // short: defaults stay
                            ChunkRecord("face_txt", TextureTable(9, entries)),
                            ChunkRecord("backattr", DefaultSurface(5)),
                            ChunkRecord("back_txt", TextureTable(1, entries))}));
    S3DModelBuffer model;
    ASSERT_EQ(LoadFrom(model, Concat({ModelHeader(), ChunkRecord("texture ", image),
                                      ChunkRecord("material", surface)})),
              0);
    // The log of the codec shows that the image went through its decoder and was not put into the
    // library in some other way.
    ASSERT_FALSE(png.m_log.empty());
    EXPECT_EQ(png.m_log.front(), "decode");
    S3DMaterial* p = model.GetMaterialLibrary()->FindMaterial(u"m");
    ASSERT_NE(p, nullptr);
    // This is the default value, kept because the 8-byte attribute was not taken.
    EXPECT_EQ(p->m_face.attribute.nDeepnessPow, 256);
    for (uint32_t j = 0; j < 5; ++j) {
        // The empty slot 2 stays empty and slots 3 and 4 keep their numbers; the textures behind a
        // gap do not move up.
        EXPECT_EQ(p->GetTexture(j) != nullptr, j != 2) << j;
    }
    EXPECT_FLOAT_EQ(p->GetTextureParameter(4), 4.0f);
    EXPECT_EQ(p->m_face.strTextureId[0].CompareText(u"tex"), 0);
    // Nothing but the presence of the back chunks asks for the back surface in this file, so
    // reading them must also switch it on.
    EXPECT_TRUE(p->IsEnabledBackSurfaceAttribute());
    EXPECT_EQ(p->m_back.attribute.nAmbient, 5);
    EXPECT_NE(p->GetBackTexture(0), nullptr);
    // Slot 1 of the back table does name "tex", but it lies past the count of 1.
    EXPECT_EQ(p->GetBackTexture(1), nullptr);
}

TEST(ModelFileMaterials, SharedTextureIsNamedOnceInEachMaterial) {
    FakeImageCodec png(u"image/png");
    S3DModelBuffer model;
    // The library holds a single texture, which both materials use in slots 0 and 3 with different
    // settings.
    model.GetTextureLibrary()->AddTexture(u"shared", MakeTexture(2, 2));
    MGLImageObject* pTexture = model.GetTextureLibrary()->FindTexture(u"shared", true);
    for (const char16_t* pwsz : {u"one", u"two"}) {
        auto* p = new S3DMaterial();
        p->SetTexture(0, pTexture, 1, 1.0f, 0.0f, u"shared");
        p->SetTexture(3, pTexture, 2, 0.5f, 0.25f, u"shared");
        model.GetMaterialLibrary()->AddMaterial(pwsz, p);
    }
    MemoryFile out;
    ASSERT_EQ(SaveTo(model, out, u"image/png"), 0);
    ByteVector body;
    for (uint32_t i = 0; i < 2; ++i) {
        // The number i picks the surface, since each material has its own record and its own
        // strings.
        ASSERT_TRUE(FindChunk(out.bytes, {"material", "surface"}, &body, i));
        ByteVector strings;
        // FindChunk starts behind a file header, so a header is put in front of the surface body
        // to search within it.
        ASSERT_TRUE(FindChunk(Concat({ModelHeader(), body}), {"strings"}, &strings));
        EXPECT_EQ(strings, Utf16Strings({i == 0 ? u"one" : u"two", u"shared"}));
        ByteVector table;
        ASSERT_TRUE(FindChunk(Concat({ModelHeader(), body}), {"face_txt"}, &table));
        // The count is the highest used slot plus one, here 3 + 1 = 4, and the gaps are written as
        // -1. Both used slots refer to string 1, so the name is stored once however often the
        // material uses the texture.
        EXPECT_EQ(table, TextureTable(4, {{1, 1, 1.0f, 0.0f},
                                          {-1, 0, 0.0f, 0.0f},
                                          {-1, 0, 0.0f, 0.0f},
                                          {1, 2, 0.5f, 0.25f}}));
    }
    ASSERT_TRUE(FindChunk(out.bytes, {"texture", "image", "strings"}, &body));
    EXPECT_EQ(body, Utf16Strings({u"shared", u"image/png"}));
}

TEST(ModelFileTextures, DecoderByTypeThenEveryDecoderThenTheTrace) {
    FakeImageCodec png(u"image/png");
    // Builds one image record from the texture name, the declared type and the encoded bytes.
    // Varying the last two separately lets a file declare a type that no decoder is registered
    // for.
    const auto image = [](const std::u16string& name, const std::u16string& mime,
                          const ByteVector& data) {
        return ChunkRecord("image   ", Concat({ChunkRecord("strings ", Utf16Strings({name, mime})),
                                               ChunkRecord("img_data", data)}));
    };
    const ByteVector file =
        Concat({ModelHeader(),
                ChunkRecord("texture ", Concat({image(u"a", u"image/png", {'I', 'M', 'G', 1, 1}),
                                                image(u"b", u"image/other", {'I', 'M', 'G', 2, 1}),
                                                image(u"c", u"image/png", {'x', 'x'})}))});
    S3DModelBuffer model;
    // The load succeeds although "c" cannot be decoded. "a" is found by its type, "b" has an
    // unregistered type but its bytes are accepted by the fake decoder, and "c" has bytes that
    // decoder does not take, so it is missing from the library.
    ASSERT_EQ(LoadFrom(model, file), 0);
    EXPECT_NE(model.GetTextureLibrary()->FindTexture(u"a", true), nullptr);
    EXPECT_NE(model.GetTextureLibrary()->FindTexture(u"b", true), nullptr);
    EXPECT_EQ(model.GetTextureLibrary()->FindTexture(u"c", true), nullptr);
}

TEST(ModelFileTextures, RegisteredZriEncoderIsUsedAsIs) {
    // SaveTo gets no image type below, so the saver's own default applies. With an encoder
    // registered for it the file keeps this type, whereas without one the saver turns to
    // "image/png".
    FakeImageCodec zri(u"image/x-zri");
    S3DModelBuffer model;
    model.GetTextureLibrary()->AddTexture(u"t", MakeTexture(3, 1));
    MemoryFile out;
    ASSERT_EQ(SaveTo(model, out), 0);
    ByteVector body;
    ASSERT_TRUE(FindChunk(out.bytes, {"texture", "image", "strings"}, &body));
    EXPECT_EQ(body, Utf16Strings({u"t", u"image/x-zri"}));
    ASSERT_TRUE(FindChunk(out.bytes, {"texture", "image", "img_data"}, &body));
    // The data is the codec's output unchanged: its three letters, then width 3 and height 1.
    EXPECT_EQ(body, ByteVector({'I', 'M', 'G', 3, 1}));
}

// ------------------------------------------------------------ saving

TEST(ModelFileSaving, ShortWriteAnywhereFails) {
    S3DModelBuffer model;
    ASSERT_EQ(LoadFrom(model, ReferenceFile()), 0);
    const size_t nFull = ReferenceFile().size();
    // Each limit is the number of bytes the file accepts. 10 breaks off inside the header, 64
    // right behind it, 200 within the material section, and the last one loses a single byte of
    // the final section. A saver that skipped the result of one write could still report success
    // for some of these.
    for (uint64_t limit : {uint64_t{10}, uint64_t{64}, uint64_t{200}, uint64_t{nFull - 1}}) {
        MemoryFile out;
        out.limit = limit;
        EXPECT_EQ(SaveTo(model, out), 1) << limit;
    }
}

TEST(ModelFileSaving, FullRoundTrip) {
    FakeImageCodec png(u"image/png");
    S3DModelBuffer model;
    model.GetTextureLibrary()->AddTexture(u"skin", MakeTexture(4, 4));
    MGLImageObject* pTexture = model.GetTextureLibrary()->FindTexture(u"skin", true);
    auto* pMaterial = new S3DMaterial();
    S3DSurfaceAttribute attribute;
    // One value other than the default, so that equality after loading cannot come from a fresh
    // attribute.
    attribute.nSpecular = 99;
    pMaterial->SetSurfaceAttribute(attribute);
    pMaterial->SetTexture(1, pTexture, 3, 0.75f, 2.0f, u"skin");
    pMaterial->EnableBackSurfaceAttribute(true);
    pMaterial->SetBackTexture(0, pTexture, 1, 1.0f, 0.0f, u"skin");
    model.GetMaterialLibrary()->AddMaterial(u"body", pMaterial);
    // No mesh uses this material; it has to be written because the library is saved as a whole,
    // not by what the meshes need.
    model.GetMaterialLibrary()->AddMaterial(u"unused", new S3DMaterial());
    const ByteVector verts = Vertices(4);
    const uint32_t indices[6] = {0, 1, 2, 2, 1, 3};
    const float uvs[8] = {0, 0, 1, 0, 0, 1, 1, 1};
    // The bytes from Vertices have the layout of S3DFloatVector4, four floats per vertex, so they
    // are passed directly and serve as positions and normals. The two triangles share 4 vertices
    // and need 6 indices.
    model.AddIndexedTriangleList(
        pMaterial, 0, 2, 4, reinterpret_cast<const S3DFloatVector4*>(verts.data()),
        reinterpret_cast<const S3DFloatVector4*>(verts.data()), uvs, nullptr, indices);
    S3DMaterial foreign;  // not in the library: not written
    model.AddIndexedTriangleList(&foreign, 0, 1, 3,
                                 reinterpret_cast<const S3DFloatVector4*>(verts.data()), nullptr,
                                 nullptr, nullptr, indices);
    // The name in the mesh record is what ties the mesh to the morph. The morph object added below
    // has no list of meshes; the saver works that list out from the records.
    model.GetMeshRecord(0)->m_morphNames.Add(new SSystem::SString(u"blink"));
    auto* pMorph = new S3DModelBuffer::MorphMesh();
    pMorph->m_vertexCount = 4;
    pMorph->m_positions.SetCount(4);
    // The last vertex is marked, so a position list that was cut short would be noticed after
    // loading.
    pMorph->m_positions[3].x = 7.0f;
    model.AddMorphMesh(u"blink", pMorph);
    auto* pGroup = new S3DModelBuffer::MeshGroup();
    pGroup->m_meshCount = 1;
    pGroup->m_center[2] = 2.5;
    model.GetMeshGroups()->SetAt(u"head", pGroup);
    auto* pMarker = new S3DModelMarker();
    pMarker->m_kind = S3DModelMarker::kindEffector;
    pMarker->m_radius = 3.5f;
    model.GetMarkers()->SetAt(u"tip", pMarker);
    auto* pCloth = new S3DModelClothEntry();
    pCloth->m_meshUnit = 8.0f;
    pCloth->m_bonePhysMaterial.AssignText(u"soft");
    model.GetClothEntries()->SetAt(u"cape", pCloth);
    model.m_scene.GetOrCreateElement(u"camera")->SetAttribute(u"fov", u"45");

    MemoryFile out;
    ASSERT_EQ(SaveTo(model, out, u"image/png"), 0);
    S3DModelBuffer again;
    // The fake codec must still be registered here, since loading decodes the texture that saving
    // encoded.
    ASSERT_EQ(LoadFrom(again, out.bytes), 0);

    MGLImageObject* pLoaded = again.GetTextureLibrary()->FindTexture(u"skin", true);
    ASSERT_NE(pLoaded, nullptr);
    MGLImageBufferInfo info;
    pLoaded->GetImageInfo(&info);
    EXPECT_EQ(info.width, 4);
    S3DMaterial* p = again.GetMaterialLibrary()->FindMaterial(u"body");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->m_face.attribute, attribute);
    // The pointers are compared: front and back surfaces must refer to the one object in the
    // library and not to copies of it.
    EXPECT_EQ(p->GetTexture(1), pLoaded);
    EXPECT_FLOAT_EQ(p->GetTextureApplication(1), 0.75f);
    EXPECT_FLOAT_EQ(p->GetTextureParameter(1), 2.0f);
    // The texture kind is in the low byte of the flags, so the mask leaves the other bits out of
    // the comparison.
    EXPECT_EQ(p->m_face.nTextureFlags[1] & 0xFF, 3u);
    EXPECT_EQ(p->GetBackTexture(0), pLoaded);
    EXPECT_NE(again.GetMaterialLibrary()->FindMaterial(u"unused"), nullptr);
    // Two meshes were added, and the one with the foreign material is missing. The kept mesh was
    // number 0 before and stays 0, so the morph still belongs to it.
    ASSERT_EQ(again.GetMeshCount(), 1u);
    const auto* r = again.GetMeshRecord(0);
    EXPECT_EQ(r->m_material, p);
    ASSERT_EQ(r->m_uvs.GetLength(), 4u);
    EXPECT_FLOAT_EQ(r->m_uvs[3].v, 1.0f);
    ASSERT_EQ(r->m_indices.GetLength(), 6u);
    EXPECT_EQ(r->m_indices[5], 3u);
    EXPECT_GE(r->FindMorphName(u"blink"), 0);
    const auto* pBlink = again.m_morphMeshes.Lookup(u"blink");
    ASSERT_NE(pBlink, nullptr);
    EXPECT_FLOAT_EQ(pBlink->m_positions[3].x, 7.0f);
    const auto* pHead = again.GetMeshGroups()->Lookup(u"head");
    ASSERT_NE(pHead, nullptr);
    EXPECT_EQ(pHead->m_meshCount, 1u);
    EXPECT_DOUBLE_EQ(pHead->m_center[2], 2.5);
    const auto* pTip = again.GetMarkers()->Lookup(u"tip");
    ASSERT_NE(pTip, nullptr);
    EXPECT_EQ(pTip->m_kind, S3DModelMarker::kindEffector);
    EXPECT_FLOAT_EQ(pTip->m_radius, 3.5f);
    const auto* pCape = again.GetClothEntries()->Lookup(u"cape");
    ASSERT_NE(pCape, nullptr);
    EXPECT_FLOAT_EQ(pCape->m_meshUnit, 8.0f);
    EXPECT_EQ(pCape->m_bonePhysMaterial.CompareText(u"soft"), 0);
    const SSystem::SXMLDocument* pCamera = again.m_scene.GetChildElement(u"camera");
    ASSERT_NE(pCamera, nullptr);
    EXPECT_EQ(pCamera->GetAttribute(u"fov").CompareText(u"45"), 0);

    // saving the loaded model gives the same file
    MemoryFile second;
    // Equal bytes here also cover the fields that were not compared one by one above.
    ASSERT_EQ(SaveTo(again, second, u"image/png"), 0);
    EXPECT_EQ(second.bytes, out.bytes);
}

TEST(ModelFileSaving, XmlBodiesAreWellFormedForXmllint) {
    // A missing tool makes the shell command return a nonzero status, and the test is then skipped
    // rather than failed.
    if (std::system("xmllint --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "xmllint is not installed";
    }
    S3DModelBuffer model;
    auto* pMarker = new S3DModelMarker();
    // The text holds <, & and quotation marks, which would break the markup if they were written
    // into it without escaping.
    pMarker->m_refBone.AssignText(u"a<b&\"c\"");
    model.GetMarkers()->SetAt(u"m1", pMarker);
    model.GetClothEntries()->SetAt(u"c1", new S3DModelClothEntry());
    MemoryFile out;
    ASSERT_EQ(SaveTo(model, out), 0);
    qgx_test::TempDirectory dir;
    for (const char* id : {"markinfo", "clothinf"}) {
        ByteVector body;
        ASSERT_TRUE(FindChunk(out.bytes, {id}, &body));
        const std::string path = dir / (std::string(id) + ".xml");
        // The stream is a temporary, so it is closed at the end of this statement and the file is
        // complete on disk before xmllint opens it. Binary mode keeps the bytes as they were
        // saved.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(body.data()), std::streamsize(body.size()));
        // With --noout the tool just parses the file, and its exit status is 0 when the XML is
        // well formed.
        EXPECT_EQ(std::system(("xmllint --noout " + path).c_str()), 0) << id;
    }
}

}  // namespace
