// Hostile model and pose files: small files that declare gigabytes load or
// fail within a small multiple of their size (each run in a child process
// with a heap and time budget, at the loaders' real limits), and files cut
// short report it instead of loading as a success with content missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/scene/model/files/s3d_model_files.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/pose/s3d_model_pose.h"
#include "s3d_model_file_test_support.h"
#include "support/chunk_bytes.h"
#include "support/older_model_writer.h"
#include "support/resource_budget.h"

namespace {

using namespace MirelGL;
using namespace model_file_test;
using QgxTest::AppendU32;
using QgxTest::ByteVector;
using QgxTest::ChunkRecord;
using QgxTest::Concat;

// ------------------------------------------------------------ binary bytes

ByteVector BudgetStrings(std::initializer_list<std::u16string> list) {
    return QgxTest::Utf16StringList(list);
}

ByteVector BudgetModelHeader() {
    return QgxTest::ChunkFileHeader(kS3DModelFileType);
}

// A material "m" with the default face.
ByteVector BudgetMaterial() {
    // The attribute record is all zeros apart from its size; the tests here need a material to
    // refer to, not particular colours.
    ByteVector attribute(120, 0);
    return ChunkRecord(
        "material", ChunkRecord("surface ", Concat({ChunkRecord("strings ", BudgetStrings({u"m"})),
                                                    ChunkRecord("faceattr", attribute)})));
}

// Builds the 32-byte record that declares a mesh's sizes. The counts are written as given and not
// compared with any array, which is what lets the hostile files promise far more than they hold.
ByteVector BudgetMeshInfo(uint32_t nPrimitives, uint32_t nVertices, uint32_t nType) {
    ByteVector b;
    AppendU32(b, 0);
    AppendU32(b, nPrimitives);
    AppendU32(b, nVertices);
    AppendU32(b, 0);
    AppendU32(b, 0);
    AppendU32(b, nType);
    // Six 32-bit fields make 24 bytes; the remaining 8 are zero padding.
    b.resize(32, 0);
    return b;
}

// Makes 16 bytes per vertex: x is the index, y the index modulo 7, z 1 and w 0. Vertex 9 is (9, 2,
// 1, 0). The same bytes also serve as normals, since only their number and size matter.
ByteVector BudgetVertices(uint32_t n) {
    ByteVector b;
    for (uint32_t i = 0; i < n; ++i) {
        const float v[4] = {float(i), float(i % 7), 1.0f, 0.0f};
        const auto* p = reinterpret_cast<const uint8_t*>(v);
        b.insert(b.end(), p, p + 16);
    }
    return b;
}

ByteVector BudgetU32s(const std::vector<uint32_t>& values) {
    ByteVector b;
    for (uint32_t n : values) {
        AppendU32(b, n);
    }
    return b;
}

// An "itrilist" mesh of material "m".
ByteVector BudgetMesh(const ByteVector& info, std::initializer_list<ByteVector> rest) {
    ByteVector b =
        Concat({ChunkRecord("strings ", BudgetStrings({u"m"})), ChunkRecord("meshinfo", info)});
    // The optional arrays follow the name and the info in the order the caller gives, so a test
    // can leave one out or make it shorter than declared.
    for (const ByteVector& r : rest) {
        b.insert(b.end(), r.begin(), r.end());
    }
    return ChunkRecord("itrilist", b);
}

// A morph "mesh    " chunk: name index, vertex count, related meshes, then
// the arrays given.
ByteVector BudgetMorph(uint32_t nName, uint32_t nVertices, const std::vector<uint32_t>& related,
                       std::initializer_list<ByteVector> arrays) {
    ByteVector info;
    AppendU32(info, nName);
    AppendU32(info, nVertices);
    AppendU32(info, uint32_t(related.size()));
    // Pad before appending the related meshes, so that their list starts at offset 32. Padding
    // afterwards would put the list at offset 12, right behind the three fields.
    info.resize(32, 0);
    const ByteVector rel = BudgetU32s(related);
    info.insert(info.end(), rel.begin(), rel.end());
    ByteVector b = ChunkRecord("meshinfo", info);
    for (const ByteVector& a : arrays) {
        b.insert(b.end(), a.begin(), a.end());
    }
    return ChunkRecord("mesh    ", b);
}

// One whole triangle mesh of n vertices (n >= 3), vertices and normals.
ByteVector BudgetWholeMesh(uint32_t n) {
    // The single triangle uses vertices 0, 1 and 2, hence the need for n of at least 3. The
    // declared counts match the arrays, so these meshes load as whole ones.
    return BudgetMesh(BudgetMeshInfo(1, n, 4), {ChunkRecord("vertex  ", BudgetVertices(n)),
                                                ChunkRecord("normal  ", BudgetVertices(n)),
                                                ChunkRecord("index   ", BudgetU32s({0, 1, 2}))});
}

// ------------------------------------------------------------ hostile files

ByteVector HostileMeshVertices(int nMeshes) {
    // At 16 bytes a vertex, 2^24 vertices would need 256 MiB for each array, while the chunk
    // supplies 48 bytes. Several such meshes check that the cost does not add up from mesh to
    // mesh.
    ByteVector meshes;
    for (int i = 0; i < nMeshes; ++i) {
        // 2^24 vertices declared, three in the chunk
        const ByteVector m = BudgetMesh(
            BudgetMeshInfo(1, 1u << 24, 4),
            {ChunkRecord("vertex  ", BudgetVertices(3)), ChunkRecord("normal  ", BudgetVertices(3)),
             ChunkRecord("index   ", BudgetU32s({0, 1, 2}))});
        meshes.insert(meshes.end(), m.begin(), m.end());
    }
    return Concat({BudgetModelHeader(), BudgetMaterial(), ChunkRecord("mesh    ", meshes)});
}

ByteVector HostileMeshIndices() {
    // 2^26 / 3 triangles over three whole vertices, three indices in the file
    ByteVector meshes;
    // The division gives 22,369,621 triangles, or 67,108,863 indices, just under 2^26. At 4 bytes
    // each that is nearly 256 MiB per mesh, and about 1 GiB for the four.
    for (int i = 0; i < 4; ++i) {
        const ByteVector m = BudgetMesh(BudgetMeshInfo((1u << 26) / 3, 3, 4),
                                        {ChunkRecord("vertex  ", BudgetVertices(3)),
                                         ChunkRecord("index   ", BudgetU32s({0, 1, 2}))});
        meshes.insert(meshes.end(), m.begin(), m.end());
    }
    return Concat({BudgetModelHeader(), BudgetMaterial(), ChunkRecord("mesh    ", meshes)});
}

ByteVector HostileMorphArrays() {
    // eight morphs of 2^24 vertices, each with a short vertex and weight chunk
    ByteVector morphs =
        ChunkRecord("strings ", BudgetStrings({u"a", u"b", u"c", u"d", u"e", u"f", u"g", u"h"}));
    // Morph i takes name i of the list above. Its positions would need 256 MiB and its weights
    // another 64 MiB, so eight come to 2.5 GiB. The mesh they relate to is whole, which lets the
    // test require that it is still there after the failed load.
    for (uint32_t i = 0; i < 8; ++i) {
        const ByteVector m = BudgetMorph(i, 1u << 24, {0},
                                         {ChunkRecord("vertex  ", BudgetVertices(3)),
                                          ChunkRecord("weight  ", BudgetU32s({0, 0, 0}))});
        morphs.insert(morphs.end(), m.begin(), m.end());
    }
    return Concat({BudgetModelHeader(), BudgetMaterial(),
                   ChunkRecord("mesh    ", BudgetWholeMesh(3)), ChunkRecord("morphmsh", morphs)});
}

ByteVector HostileRelatedRepeats() {
    // one morph naming mesh 0 (of 1024 vertices) 65,536 times
    ByteVector morphs = ChunkRecord("strings ", BudgetStrings({u"smile"}));
    // The list of repeats takes 256 KiB of file, but handling 1,024 vertices for each mention
    // would mean 67,108,864 vertex steps. No arrays are given, so the repeats are the whole load.
    const ByteVector m = BudgetMorph(0, 1024, std::vector<uint32_t>(65536, 0), {});
    morphs.insert(morphs.end(), m.begin(), m.end());
    return Concat({BudgetModelHeader(), BudgetMaterial(),
                   ChunkRecord("mesh    ", BudgetWholeMesh(1024)),
                   ChunkRecord("morphmsh", morphs)});
}

ByteVector HostileManyMorphs() {
    // 4096 morphs of distinct names, each on mesh 0 of 4096 vertices
    std::vector<uint8_t> names;
    ByteVector chunks;
    for (uint32_t i = 0; i < 4096; ++i) {
        // The three letters are the base-26 digits of i, lowest first, so no two names are equal:
        // 0 gives "mAAA", 27 gives "mBBA" and 4095 gives "mNBG".
        const std::u16string name = u"m" + std::u16string(1, char16_t(u'A' + i % 26)) +
                                    std::u16string(1, char16_t(u'A' + i / 26 % 26)) +
                                    std::u16string(1, char16_t(u'A' + i / 676));
        const ByteVector s = BudgetStrings({name});
        // The one-name lists are joined end to end into the content of a single "strings " chunk,
        // so name i belongs to morph i. The two loops of data must stay in step.
        names.insert(names.end(), s.begin(), s.end());
        // No morph brings arrays of its own. Data for 4,096 vertices in each of 4,096 morphs would
        // be 2^24 entries, from a file with about a hundred bytes per morph.
        const ByteVector m = BudgetMorph(i, 4096, {0}, {});
        chunks.insert(chunks.end(), m.begin(), m.end());
    }
    return Concat({BudgetModelHeader(), BudgetMaterial(),
                   ChunkRecord("mesh    ", BudgetWholeMesh(4096)),
                   ChunkRecord("morphmsh", Concat({ChunkRecord("strings ", names), chunks}))});
}

// Wraps the body in a complete document with one material "m", which the meshes in the bodies
// name. The text is well formed, so a failing load comes from the declared sizes and not from the
// XML syntax.
std::string XmlModel(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<model><materials><material "
           "id=\"m\"/></materials>" +
           body + "</model>";
}

// There is no vertex element at all; the 2^24 vertices exist only as an attribute.
std::string HostileXmlMesh() {
    return XmlModel(
        "<meshs><indexed_triangle_list material=\"m\" polygons=\"1\" vertics=\"16777216\">"
        "<indexed_list>0 1 2</indexed_list></indexed_triangle_list></meshs>");
}

// The vertices are whole here and the index list is short: 2^24 triangles would take 50,331,648
// indices, 192 MiB at 4 bytes each, against three in the text.
std::string HostileXmlIndices() {
    return XmlModel(
        "<meshs><indexed_triangle_list material=\"m\" polygons=\"16777216\" vertics=\"3\">"
        "<vertex>0 0 0 1 0 0 0 1 0</vertex><indexed_list>0 1 2</indexed_list>"
        "</indexed_triangle_list></meshs>");
}

std::string HostileXmlMorphs() {
    std::string morphs;
    // Each morph has a single number for its positions and a single weight, with 2^24 vertices
    // declared. The mesh behind them is whole and must remain after the load.
    for (int i = 0; i < 8; ++i) {
        morphs += "<mesh id=\"m" + std::to_string(i) +
                  "\" vertics=\"16777216\"><vertex>1</vertex><weight_map>1</weight_map>"
                  "<rel_mesh>0</rel_mesh></mesh>";
    }
    return XmlModel(
        "<meshs><indexed_triangle_list material=\"m\" polygons=\"1\" vertics=\"3\">"
        "<vertex>0 0 0 1 0 0 0 1 0</vertex><indexed_list>0 1 2</indexed_list>"
        "</indexed_triangle_list></meshs><morph_meshs>" +
        morphs + "</morph_meshs>");
}

std::string HostileXmlRelated() {
    std::string vertices;
    for (int i = 0; i < 1024; ++i) {
        vertices += "1 2 3 ";
    }
    // The XML counterpart of the binary repeats: "0 " 65,536 times is 128 KiB of text. The mesh
    // has all its 1,024 vertices, so the load is expected to succeed.
    std::string related;
    for (int i = 0; i < 65536; ++i) {
        related += "0 ";
    }
    return XmlModel(
        "<meshs><indexed_triangle_list material=\"m\" polygons=\"1\" vertics=\"1024\"><vertex>" +
        vertices +
        "</vertex><indexed_list>0 1 2</indexed_list></indexed_triangle_list></meshs>"
        "<morph_meshs><mesh id=\"smile\" vertics=\"1024\"><rel_mesh>" +
        related + "</rel_mesh></mesh></morph_meshs>");
}

ByteVector HostileOlderCopies() {
    // a pool of 65,536 vertices and 4,000 mesh records of 28 bytes, each
    // copying all of it (no polygons: the record ends before them)
    using namespace QgxTest;
    // One MiB of zeros, stored once for vertices and once for normals. Copying the vertices alone
    // into 4,000 meshes would take about 3.9 GiB, from a file of little more than 2 MiB.
    ByteVector pool(65536 * 16, 0);
    ByteVector primitives;
    AppendU32(primitives, 4000);
    for (int i = 0; i < 4000; ++i) {
        // The record length comes first and does not count itself: six 32-bit fields are 24 bytes,
        // and the name fills the other 4.
        AppendU32(primitives, 28);
        for (uint32_t n : {0x10u, 24u, 65536u, 0u, 0u, 0u}) {
            AppendU32(primitives, n);
        }
        const ByteVector name = OlderZeroName(u"s");
        primitives.insert(primitives.end(), name.begin(), name.end());
    }
    OlderSurface surface;
    return OlderModelFile({OlderSurfaceChunk({u"s"}, {surface}),
                           ChunkRecord("model   ", Concat({ChunkRecord("vertexes", pool),
                                                           ChunkRecord("normals ", pool),
                                                           ChunkRecord("primitiv", primitives)}))});
}

int LoadBinary(const ByteVector& bytes, S3DModelBuffer& model) {
    MemoryFile file(bytes);
    S3DStdModelLoader loader;
    return loader.LoadModel(&model, &file);
}

// Passes the text on byte for byte, without a terminating zero, so the length of the file is the
// length of the string.
int LoadXmlText(const std::string& text, S3DModelBuffer& model) {
    MemoryFile file(std::vector<uint8_t>(text.begin(), text.end()));
    S3DStdXMLModelLoader loader;
    return loader.LoadModel(&model, &file);
}

int LoadOlder(const ByteVector& bytes, S3DModelBuffer& model) {
    MemoryFile file(bytes);
    S3DModelMDFLoader loader;
    return loader.LoadModel(&model, &file);
}

// The morph names the model's first mesh holds.
uint32_t FirstMeshMorphs(S3DModelBuffer& model) {
    const S3DModelBuffer::MeshRecord* r = model.GetMeshRecord(0);
    return r != nullptr ? r->m_morphNames.GetLength() : 0;
}

TEST(ModelLoadBudget, HostileDeclaredSizesStayWithinAMultipleOfTheFile) {
    struct Case {
        const char* m_pszName;
        ByteVector m_file;
        std::function<int(const ByteVector&, S3DModelBuffer&)> m_load;
        // The loader's own result: 0 for files that are merely repetitive, 1 for those that
        // declare more than they hold or would grow too far.
        int m_nResult;
        // checked on the model after the load (in the child), or none
        std::function<bool(S3DModelBuffer&)> m_check;
    };
    // Turns text into bytes so that XML and binary cases share one table, and the budget can be
    // taken from the file size in the same way.
    auto xml = [](const std::string& text) { return ByteVector(text.begin(), text.end()); };
    auto loadXml = [](const ByteVector& bytes, S3DModelBuffer& model) {
        return LoadXmlText(std::string(bytes.begin(), bytes.end()), model);
    };
    // The files are built here, before any budgeted run, so making them is not part of the
    // measured load. A null check means that only the result and the budget matter for that case.
    const Case cases[] = {
        {"binary mesh declaring 2^24 vertices", HostileMeshVertices(1), LoadBinary, 1,
         [](S3DModelBuffer& m) { return m.GetMeshCount() == 0; }},
        {"binary, eight such meshes", HostileMeshVertices(8), LoadBinary, 1,
         [](S3DModelBuffer& m) { return m.GetMeshCount() == 0; }},
        {"binary meshes declaring 2^26 indices", HostileMeshIndices(), LoadBinary, 1, nullptr},
        {"binary, eight morphs of 2^24 vertices", HostileMorphArrays(), LoadBinary, 1,
         [](S3DModelBuffer& m) { return m.GetMeshCount() == 1; }},
        {"binary morph naming one mesh 65,536 times", HostileRelatedRepeats(), LoadBinary, 0,
         [](S3DModelBuffer& m) { return FirstMeshMorphs(m) == 1; }},
        {"binary, 4,096 morphs on one mesh of 4,096 vertices", HostileManyMorphs(), LoadBinary, 1,
         [](S3DModelBuffer& m) { return FirstMeshMorphs(m) > 0 && FirstMeshMorphs(m) < 4096; }},
        {"XML mesh declaring 2^24 vertices", xml(HostileXmlMesh()), loadXml, 1,
         [](S3DModelBuffer& m) { return m.GetMeshCount() == 0; }},
        {"XML mesh declaring 2^24 triangles", xml(HostileXmlIndices()), loadXml, 1, nullptr},
        {"XML, eight morphs of 2^24 vertices", xml(HostileXmlMorphs()), loadXml, 1,
         [](S3DModelBuffer& m) { return m.GetMeshCount() == 1; }},
        {"XML morph naming one mesh 65,536 times", xml(HostileXmlRelated()), loadXml, 0,
         [](S3DModelBuffer& m) { return FirstMeshMorphs(m) == 1; }},
        {"older meshes copying the whole pool", HostileOlderCopies(), LoadOlder, 1, nullptr},
    };
    for (const Case& c : cases) {
        // The heap budget is 64 MiB plus 64 times the file size. A 1 KiB file gets 64 MiB and 64
        // KiB, well below the 256 MiB of one declared array; the 2 MiB older file gets about 200
        // MiB. The fixed part leaves room for costs that do not depend on the file.
        const uint64_t nBudget = (uint64_t{64} << 20) + 64 * uint64_t(c.m_file.size());
        const qgx_test::BudgetResult r = qgx_test::RunWithinBudget(nBudget, 20, [&] {
            S3DModelBuffer model;
            const int n = c.m_load(c.m_file, model);
            // The model exists only inside the budgeted call, so its content has to be checked
            // there. The value 100 matches no expected result in the table, so a failed check
            // shows up as a wrong result below.
            if (c.m_check && !c.m_check(model)) {
                return 100;
            }
            return n;
        });
        // Finishing and the result are tested separately: a run can stay within its budget and
        // still return the wrong value. Neither expectation stops the loop, so one failing case
        // does not hide the rest.
        EXPECT_TRUE(r.bFinished) << c.m_pszName << " (" << c.m_file.size()
                                 << " bytes): " << r.Describe();
        EXPECT_EQ(r.nResult, c.m_nResult) << c.m_pszName << ": " << r.Describe();
    }
}

// A model that the budget does not touch: whole meshes and a morph on two
// of them load with result 0 and the same content.
TEST(ModelLoadBudget, WholeFilesLoadAsBefore) {
    ByteVector morphs = ChunkRecord("strings ", BudgetStrings({u"smile"}));
    // Both meshes are named twice, in mixed order. The counts further down must still be one morph
    // name per mesh. Positions and weights are complete for 8 vertices, and normals are given for
    // only 2.
    const ByteVector m = BudgetMorph(0, 8, {0, 1, 1, 0},
                                     {ChunkRecord("vertex  ", BudgetVertices(8)),
                                      ChunkRecord("weight  ", BudgetU32s(std::vector<uint32_t>(8))),
                                      ChunkRecord("normal  ", BudgetVertices(2))});
    morphs.insert(morphs.end(), m.begin(), m.end());
    const ByteVector file =
        Concat({BudgetModelHeader(), BudgetMaterial(),
                ChunkRecord("mesh    ", Concat({BudgetWholeMesh(8), BudgetWholeMesh(8)})),
                ChunkRecord("morphmsh", morphs)});
    S3DModelBuffer model;
    // The later checks use the mesh records without testing them for null, so a failed load or a
    // wrong mesh count has to end the test.
    ASSERT_EQ(LoadBinary(file, model), 0);
    ASSERT_EQ(model.GetMeshCount(), 2u);
    EXPECT_EQ(model.GetMeshRecord(0)->m_morphNames.GetLength(), 1u);
    EXPECT_EQ(model.GetMeshRecord(1)->m_morphNames.GetLength(), 1u);
    const auto* pMorph = model.m_morphMeshes.Lookup(u"smile");
    ASSERT_NE(pMorph, nullptr);
    EXPECT_EQ(pMorph->m_positions.GetLength(), 8u);
    // a short array is still zero-filled to the count, as the format says
    ASSERT_EQ(pMorph->m_normals.GetLength(), 8u);
    // Normal 7 lies beyond the two supplied ones. Had it been in the file, its x would be 7, so 0
    // shows the fill.
    EXPECT_EQ(pMorph->m_normals[7].x, 0.0f);
}

// ------------------------------------------------------------ files cut short

// The ends of the top-level chunks of a chunk file: the prefixes that are
// whole files themselves.
std::vector<size_t> TopLevelEnds(const ByteVector& file) {
    // The file header takes 64 bytes and is the first boundary: a file of just the header has no
    // chunk cut open.
    std::vector<size_t> ends = {64};
    size_t at = 64;
    while (at + 16 <= file.size()) {
        uint64_t n = 0;
        // A chunk starts with 16 bytes, the second 8 of which hold its content length. A chunk at
        // 64 with 100 bytes of content ends at 64 + 16 + 100 = 180, where the next one starts.
        std::memcpy(&n, file.data() + at + 8, 8);
        at += 16 + size_t(n);
        ends.push_back(at);
    }
    // The lengths must lead exactly to the end of the file. If they did not, the boundaries would
    // be wrong and the prefix test would excuse the wrong cuts.
    EXPECT_EQ(at, file.size());
    return ends;
}

ByteVector SavedBinaryModel() {
    S3DModelBuffer model;
    auto* pMaterial = new S3DMaterial();
    model.GetMaterialLibrary()->AddMaterial(u"m", pMaterial);
    const ByteVector vertices = BudgetVertices(4);
    const auto* pVertices = reinterpret_cast<const S3DFloatVector4*>(vertices.data());
    const uint32_t indices[6] = {0, 1, 2, 1, 2, 3};
    // Three meshes of two triangles and four vertices give the file enough content to be cut at
    // many depths. The same array is passed for positions and normals.
    for (int i = 0; i < 3; ++i) {
        model.AddIndexedTriangleList(pMaterial, 0, 2, 4, pVertices, pVertices, nullptr, nullptr,
                                     indices);
    }
    MemoryFile out;
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns one. The caller's load of the whole file catches an unusable save.
    EXPECT_EQ(SaveTo(model, out), 0);
    return out.bytes;
}

ByteVector OlderModel() {
    using namespace QgxTest;
    std::vector<float> pool;
    // Twelve vertices of four floats, shared by the three meshes below. They start at 0, 4 and 8
    // and take four each, so the last one ends exactly at the end of the pool.
    for (int i = 0; i < 12 * 4; ++i) {
        pool.push_back(float(i));
    }
    std::vector<OlderMesh> meshes(3);
    for (uint32_t i = 0; i < 3; ++i) {
        meshes[i].material = u"s";
        meshes[i].vertices = 4;
        meshes[i].first_vertex = 4 * i;
        meshes[i].first_normal = 4 * i;
        meshes[i].polygons = {{0, 1, 2, 3}};
    }
    OlderSurface surface;
    return OlderModelFile({OlderSurfaceChunk({u"s"}, {surface}),
                           OlderModelChunk(pool, pool, meshes),
                           OlderPortionChunk({{u"all", 0, 3}})});
}

ByteVector SavedPose() {
    S3DModelPose pose;
    auto* pJoint = new S3DModelPose::Joint();
    for (int f = 0; f < 3; ++f) {
        // Three keys with differing values: key 2 has the offset (2, 4, 6). Both tracks get the
        // same number of elements.
        pJoint->m_rotationTrack.AddElement(S3DQuaternion(1.0, 0.0, double(f), 0.0));
        pJoint->m_offsetTrack.AddElement(S3DVector(f, 2.0 * f, 3.0 * f));
    }
    pose.AddJoint(u"spine", pJoint);
    // A joint without any keys puts empty tracks into the file next to filled ones.
    pose.AddJoint(u"neck", new S3DModelPose::Joint());
    auto* pMorphing = new S3DModelPose::Morphing();
    pMorphing->m_target.AssignText(u"face");
    // Entries and weights go together by index, so add one of each: "mouth" has the weight 0.5.
    pMorphing->m_entries.Add(new SSystem::SString(u"mouth"));
    pMorphing->m_weights.AddElement(0.5f);
    pose.AddMorphing(u"m", pMorphing);
    MemoryFile out;
    EXPECT_EQ(pose.SavePoseStream(&out), 0);
    return out.bytes;
}

TEST(ModelLoadBudget, EveryPrefixCutInsideAChunkReportsIt) {
    struct Form {
        const char* m_pszName;
        ByteVector m_file;
        std::function<int(const ByteVector&)> m_load;
    };
    const Form forms[] = {
        {"binary model", SavedBinaryModel(),
         [](const ByteVector& b) {
             S3DModelBuffer model;
             return LoadBinary(b, model);
         }},
        {"older model", OlderModel(),
         [](const ByteVector& b) {
             S3DModelBuffer model;
             return LoadOlder(b, model);
         }},
        {"binary pose", SavedPose(),
         [](const ByteVector& b) {
             S3DModelPose pose;
             MemoryFile file(b);
             return pose.LoadPoseStream(&file);
         }},
    };
    for (const Form& form : forms) {
        // The complete file has to load first. Otherwise a non-zero result for a prefix would
        // prove nothing about the cut.
        ASSERT_EQ(form.m_load(form.m_file), 0) << form.m_pszName;
        const std::vector<size_t> ends = TopLevelEnds(form.m_file);
        size_t nReported = 0;
        for (size_t n = 0; n < form.m_file.size(); ++n) {
            // Each prefix is a separate vector, so the loader sees a file that really ends at n
            // and cannot reach the bytes behind it. The loop starts at the empty file and stops
            // one byte short of the whole.
            const ByteVector prefix(form.m_file.begin(), form.m_file.begin() + ptrdiff_t(n));
            const int nResult = form.m_load(prefix);
            // Cuts on a chunk boundary look like complete, shorter files, so no result is demanded
            // of them. Lengths 0 to 63 lie inside the header and must fail.
            const bool bWhole = std::find(ends.begin(), ends.end(), n) != ends.end();
            if (!bWhole) {
                EXPECT_NE(nResult, 0)
                    << form.m_pszName << " cut at " << n << " of " << form.m_file.size();
                nReported += nResult != 0 ? 1 : 0;
            }
        }
        // Guards the test itself: if the boundary list excused too many lengths, few prefixes
        // would be checked and the loop would pass with little tested. More than half of all
        // lengths must have reported an error.
        EXPECT_GT(nReported, form.m_file.size() / 2) << form.m_pszName;
    }
}

}  // namespace
