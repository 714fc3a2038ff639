// The older model file, read only: textures, surfaces, polygon geometry and
// portions, against files the test writer lays out from the tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/image/mgl_image_buffer.h"
#include "common/scene/model/files/s3d_model_files.h"
#include "s3d_model_file_test_support.h"
#include "support/older_model_writer.h"

namespace {

using namespace MirelGL;
using namespace model_file_test;
using namespace QgxTest;

// Four vertices of a unit square in the xy plane (counter-clockwise seen
// from +z) and normals along +z.
const std::vector<float> kOlderSquare = {0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1};
// Normals are four floats long like the positions, but w is 0 here where kOlderSquare has 1. Both
// pools hold four entries, so a mesh of four vertices fits only when it starts at entry 0.
const std::vector<float> kOlderUp = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0};

// Four vertices match the two pools exactly. Fields not set here (kind, first_vertex,
// first_normal, material_offset) keep the defaults of OlderMesh, and the tests change one or two
// of them afterwards to reach a special case. Passing {} for the polygons gives a mesh without
// corners rather than the default quad.
OlderMesh OlderSquareMesh(const std::u16string& material,
                          std::vector<std::vector<uint32_t>> polygons = {{0, 1, 2, 3}}) {
    OlderMesh m;
    m.material = material;
    m.vertices = 4;
    m.polygons = std::move(polygons);
    return m;
}

// One name goes with one surface record. The counts have to match: a surface chunk with two names
// and one record is among the files that stop the load in MissingPartsStopTheLoad.
ByteVector OlderOneSurface(const std::u16string& name, const OlderSurface& s = {}) {
    return OlderSurfaceChunk({name}, {s});
}

// Builds raw chunk bodies by hand, for counts and lengths that the table writers would not
// produce, such as a name list that claims more than it holds.
ByteVector U32sForOlder(std::initializer_list<uint32_t> list) {
    ByteVector b;
    for (uint32_t n : list) {
        AppendU32(b, n);
    }
    return b;
}

// Calls the older loader directly, without the choice of loader that LoadFrom goes through. The
// result is 0 on success and 1 when the load stops. The model may already hold textures, and
// surfaces in the file can refer to them by name.
int OlderLoad(S3DModelBuffer& model, const ByteVector& bytes) {
    MemoryFile file(bytes);
    S3DModelMDFLoader loader;
    return loader.LoadModel(&model, &file);
}

// A missing record and a mesh without triangles both come back as an empty vector, so a test that
// cares about the difference has to check GetMeshCount as well.
std::vector<uint32_t> OlderIndices(const S3DModelBuffer& model, uint32_t nMesh) {
    const S3DModelBuffer::MeshRecord* r = model.GetMeshRecord(nMesh);
    return r != nullptr ? std::vector<uint32_t>(r->m_indices.begin(), r->m_indices.end())
                        : std::vector<uint32_t>();
}

// An image of 32-bit pixels with the alpha flag, filled with the values.
MGLImage* OlderPixelTexture(int32_t w, int32_t h, const std::vector<uint32_t>& pixels) {
    MGLImage* p = MakeTexture(w, h);
    MGLImageBufferInfo info{};
    auto* pBytes = static_cast<uint8_t*>(p->LockBuffer(&info, lockWrite, nullptr));
    // EXPECT is used because ASSERT needs a function returning void. The test therefore goes on
    // after a failed lock, and the loop condition below keeps the null pointer from being written
    // through.
    EXPECT_NE(pBytes, nullptr);
    for (int32_t y = 0; y < h && pBytes != nullptr; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // The target address comes from the pitches the lock reported, while the source is
            // packed at w values a row. In a 2 by 2 image the pixel x = 1, y = 1 is pixels[3],
            // written at pitchLine + pitchPixel.
            std::memcpy(pBytes + y * info.pitchLine + x * info.pitchPixel, &pixels[y * w + x], 4);
        }
    }
    p->UnlockBuffer(lockWrite);
    // The caller owns the image: AlphaHints either deletes it or adds it to a texture library.
    return p;
}

// A 32-bit image with alpha that reports no pixels at all.
class OlderEmptyImage : public MGLImage {
public:
    // Alpha format and 32-bit depth are reported as for an ordinary texture, so the classification
    // can't leave early because of the format and has to deal with a pixel count of zero.
    int GetImageInfo(MGLImageBufferInfo* pInfo) override {
        mglInitImageBufferInfo(pInfo);
        pInfo->format = formatARGB;
        pInfo->depth = 32;
        pInfo->width = 0;
        pInfo->height = 0;
        return 0;
    }
    // The lock succeeds with a valid address, which keeps the zero size as the only unusual thing
    // about this image. A null return would test a failed lock instead.
    void* LockBuffer(MGLImageBufferInfo* pInfo, uint32_t, const MGLRect*) override {
        GetImageInfo(pInfo);
        pInfo->pitchPixel = 4;
        return m_pixel;
    }
    int UnlockBuffer(uint32_t) override { return 0; }

private:
    uint32_t m_pixel[1] = {0};
};

// ------------------------------------------------------------ container

TEST(ModelFileOlder, SameFileThroughBothLoaders) {
    FakeImageCodec codec(u"image/x-test");
    OlderSurface textured;
    textured.flags = 0x1000;
    textured.texture = u"skin";
    textured.ambient = 12;
    textured.specular = -3;
    textured.refraction = 1.25f;
    // The chunks follow the references: the surface "body" names the texture "skin", the meshes
    // name the surfaces, and the portions count meshes. The last chunk has a name the loader
    // doesn't know, and the load must still succeed.
    const ByteVector file = OlderModelFile({
        OlderTextureChunk({u"skin"}, {ByteVector{'I', 'M', 'G', 2, 2}}),
        OlderSurfaceChunk({u"body", u"plain"}, {textured, OlderSurface{}}),
        OlderModelChunk(kOlderSquare, kOlderUp,
                        {OlderSquareMesh(u"body", {{0, 1, 2, 3}, {0, 1}, {1, 2, 3}}),
                         OlderSquareMesh(u"plain", {{3, 2, 1}})}),
        OlderPortionChunk({{u"torso", 0, 2}, {u"arm", 1, 1}}),
        ChunkRecord("ignored ", {1, 2, 3}),
    });
    // The first model is filled by the older loader itself and the second through LoadFrom.
    // Running the same checks on both shows that the general path ends with the same result for
    // this file.
    S3DModelBuffer direct;
    ASSERT_EQ(OlderLoad(direct, file), 0);
    S3DModelBuffer through;
    ASSERT_EQ(LoadFrom(through, file), 0);
    for (S3DModelBuffer* p : {&direct, &through}) {
        ASSERT_EQ(p->GetMeshCount(), 2u);
        EXPECT_EQ(p->GetTextureLibrary()->GetOwnCount(), 1u);
        S3DMaterial* pBody = p->GetMaterialLibrary()->FindMaterial(u"body");
        ASSERT_NE(pBody, nullptr);
        // The record must point to the very object held by the material library, not to an equal
        // copy. The texture check below asks the same of the texture library.
        EXPECT_EQ(p->GetMeshRecord(0)->m_material, pBody);
        EXPECT_EQ(pBody->m_face.attribute.nAmbient, 12);
        EXPECT_EQ(pBody->m_face.attribute.nSpecular, -3);
        EXPECT_EQ(pBody->m_face.attribute.rRefraction, 1.25f);
        // This test sets no field to 256, so the check pins what a surface gets when the value is
        // left at its default.
        EXPECT_EQ(pBody->m_face.attribute.nDeepnessPow, 256);
        EXPECT_EQ(pBody->GetTexture(0), p->GetTextureLibrary()->FindTexture(u"skin", true));
        // the decoded image is all transparent: the hint says mostly
        // opaque or transparent
        EXPECT_EQ(pBody->m_face.attribute.nFlags, 0x201000u);
        // the quad's fan, the two-corner polygon adds nothing, the triangle
        EXPECT_EQ(OlderIndices(*p, 0), (std::vector<uint32_t>{0, 1, 2, 0, 2, 3, 1, 2, 3}));
        EXPECT_EQ(p->GetMeshRecord(0)->m_firstVertex, 0);
        ASSERT_EQ(p->GetMeshGroups()->GetLength(), 2u);
        // Groups are looked up in name order, not file order: "torso" is written first, yet "arm"
        // is at index 0 and "torso" with its two meshes at index 1.
        EXPECT_EQ(std::u16string(p->GetMeshGroups()->GetAt(0)->m_strName.GetText()), u"arm");
        EXPECT_EQ(p->GetMeshGroups()->GetAt(1)->m_value->m_meshCount, 2u);
    }
    // the clockwise triangle was turned to agree with its normals
    EXPECT_EQ(OlderIndices(direct, 1), (std::vector<uint32_t>{3, 1, 2}));
}

// Every file in the table breaks in one place and must give 1. The texture count shows that the
// load stops where the data ends and keeps what it had added: with three names and two images, two
// textures remain.
TEST(ModelFileOlder, MissingPartsStopTheLoad) {
    FakeImageCodec codec(u"image/x-test");
    const ByteVector image = {'I', 'M', 'G', 1, 1};
    const ByteVector model = OlderModelChunk(kOlderSquare, kOlderUp, {OlderSquareMesh(u"s")});
    // A valid surface chunk is put before the broken model chunks, so that those cases fail in the
    // model data and not for want of a material.
    const ByteVector surface = OlderOneSurface(u"s");
    struct Case {
        const char* what;
        ByteVector file;
        uint32_t textures;  // added before the stop
    };
    // The short cases have bodies of one or two bytes where a 32-bit count is expected. In "name
    // cut short" the list announces one name with a length of 9 and ends there, with no characters
    // behind it.
    const Case cases[] = {
        {"three names, two images",
         OlderModelFile({OlderTextureChunk({u"a", u"b", u"c"}, {image, image})}), 2},
        {"an image no decoder takes",
         OlderModelFile({OlderTextureChunk({u"a", u"b"}, {image, ByteVector{'x'}})}), 1},
        {"no name list", OlderModelFile({ChunkRecord("texture ", {})}), 0},
        {"short name list",
         OlderModelFile({ChunkRecord("texture ", ChunkRecord("txt_name", {2, 0}))}), 0},
        {"name cut short",
         OlderModelFile({ChunkRecord("texture ", ChunkRecord("txt_name", U32sForOlder({1, 9})))}),
         0},
        {"missing surfattr", OlderModelFile({OlderSurfaceChunk({u"s", u"t"}, {OlderSurface{}})}),
         0},
        {"no vertexes",
         OlderModelFile({surface, ChunkRecord("model   ", ChunkRecord("normals ", {}))}), 0},
        {"no normals",
         OlderModelFile({surface, ChunkRecord("model   ", ChunkRecord("vertexes", {}))}), 0},
        {"no primitives",
         OlderModelFile({surface, ChunkRecord("model   ", Concat({ChunkRecord("vertexes", {}),
                                                                  ChunkRecord("normals ", {})}))}),
         0},
        {"short mesh count",
         OlderModelFile({surface, ChunkRecord("model   ", Concat({ChunkRecord("vertexes", {}),
                                                                  ChunkRecord("normals ", {}),
                                                                  ChunkRecord("primitiv", {1})}))}),
         0},
        {"unknown material",
         OlderModelFile(
             {surface, OlderModelChunk(kOlderSquare, kOlderUp, {OlderSquareMesh(u"zz")})}),
         0},
        {"short portion count", OlderModelFile({ChunkRecord("portion ", {1, 0})}), 0},
    };
    for (const Case& c : cases) {
        // A fresh model for each case makes the texture count start at zero, so textures from an
        // earlier file can't hide a wrong count.
        S3DModelBuffer m;
        EXPECT_EQ(OlderLoad(m, c.file), 1) << c.what;
        EXPECT_EQ(m.GetTextureLibrary()->GetOwnCount(), c.textures) << c.what;
    }
    S3DModelBuffer m;
    // Three bytes are too few for a chunk file header, so this load fails before any chunk can be
    // opened.
    MemoryFile notAChunkFile(ByteVector{1, 2, 3});
    S3DModelMDFLoader loader;
    EXPECT_EQ(loader.LoadModel(&m, &notAChunkFile), 1);
}

// ------------------------------------------------------------ meshes

TEST(ModelFileOlder, MeshKindsAndArrays) {
    // The two skipped meshes name a material that the file doesn't define. An unknown material
    // stops a load with 1, so a result of 0 also shows that the kind is tested before the name is
    // looked up.
    OlderMesh skipped256 = OlderSquareMesh(u"nothing");
    skipped256.kind = 256;
    OlderMesh skipped10 = OlderSquareMesh(u"nothing");
    skipped10.kind = 10;
    OlderMesh noGeometry = OlderSquareMesh(u"s");
    // This mesh has a valid material, so only its kind can keep it out. The three meshes that are
    // loaded have bit 0x10 set (0x12, 0x14, 0x16), which 0x2, 10 and 256 lack. Among those three,
    // 0x2 brings the uvs and 0x4 the colours.
    noGeometry.kind = 0x2;
    OlderMesh withUvs = OlderSquareMesh(u"s");
    withUvs.kind = 0x12;
    withUvs.uvs = {0, 0, 1, 0, 1, 1, 0, 1};
    OlderMesh withColors = OlderSquareMesh(u"s");
    withColors.kind = 0x14;
    // Eight values make four colours, two values for each vertex, as the length check below
    // expects.
    withColors.colors = {1, 2, 3, 4, 5, 6, 7, 8};
    OlderMesh both = OlderSquareMesh(u"s");
    both.kind = 0x16;
    both.uvs = {0, 0, 1, 0, 1, 1, 0, 1};
    both.colors = {1, 2, 3, 4, 5, 6, 7, 8};
    S3DModelBuffer m;
    ASSERT_EQ(OlderLoad(m, OlderModelFile({OlderOneSurface(u"s"),
                                           OlderModelChunk(kOlderSquare, kOlderUp,
                                                           {skipped256, skipped10, noGeometry,
                                                            withUvs, withColors, both})})),
              0);
    // Six meshes are written and three remain, so the record indices below are those of the kept
    // meshes: 0 is withUvs, 1 is withColors and 2 is both.
    ASSERT_EQ(m.GetMeshCount(), 3u);
    EXPECT_EQ(m.GetMeshRecord(0)->m_uvs.GetLength(), 4u);
    // The third uv pair is the fifth and sixth value of the list, 1 and 1. An index other than 0
    // also catches a wrong stride.
    EXPECT_EQ(m.GetMeshRecord(0)->m_uvs[2].u, 1.0f);
    EXPECT_EQ(m.GetMeshRecord(0)->m_colors.GetLength(), 0u);
    EXPECT_EQ(m.GetMeshRecord(1)->m_uvs.GetLength(), 0u);
    EXPECT_EQ(m.GetMeshRecord(1)->m_colors.GetLength(), 4u);
    EXPECT_EQ(m.GetMeshRecord(2)->m_uvs.GetLength(), 4u);
    EXPECT_EQ(m.GetMeshRecord(2)->m_colors.GetLength(), 4u);
    // The pool is stored once and shared: three meshes of four vertices still leave 4 entries, not
    // 12.
    EXPECT_EQ(m.m_vertices.GetLength(), 4u);
}

// Meshes that leave the pools or their body, corners past the mesh and
// material names outside the body.
TEST(ModelFileOlder, MalformedMeshesStayInsideTheirData) {
    struct Case {
        const char* what;
        OlderMesh mesh;
        size_t cut;  // bytes taken off the end of the body (0: none)
        // Expected return of the load, followed by the number of meshes kept. A mesh can be
        // dropped while the load still returns 0, so the two are checked separately.
        int result;
        uint32_t meshes;
        std::vector<uint32_t> indices;
    };
    OlderMesh pastVertices = OlderSquareMesh(u"s");
    // The mesh would need vertices 1 to 4 from a pool that ends at 3. Starting at normal 3 breaks
    // the same rule in the other pool, as 3 + 4 is 7 and the pool holds 4. Both meshes are dropped
    // without failing the load.
    pastVertices.first_vertex = 1;
    OlderMesh pastNormals = OlderSquareMesh(u"s");
    pastNormals.first_normal = 3;
    // With four vertices the highest valid corner is 3. The polygon with corner 4 is dropped as a
    // whole, and the one after it is still read.
    OlderMesh cornerPast = OlderSquareMesh(u"s", {{0, 1, 4}, {0, 1, 2}});
    OlderMesh nameOutside = OlderSquareMesh(u"s");
    nameOutside.material_offset = 100000;
    // The first triangle is complete and the second is what the cut reaches, so exactly {0, 1, 2}
    // has to survive.
    OlderMesh manyCorners = OlderSquareMesh(u"s", {{0, 1, 2}});
    manyCorners.polygons.push_back(std::vector<uint32_t>(3, 0));
    manyCorners.material_offset = 0;  // the name is the first bytes of the body
    OlderMesh cutUvs = OlderSquareMesh(u"s");
    cutUvs.kind = 0x12;
    cutUvs.uvs = {0, 0, 1, 0, 1, 1, 0, 1};
    cutUvs.polygons.clear();
    cutUvs.material_offset = 0;  // the name is the first bytes of the body
    OlderMesh noVertices = OlderSquareMesh(u"s", {});
    noVertices.kind = 0x16;
    noVertices.vertices = 0;
    const Case cases[] = {
        {"no vertices with uv and colour flags", noVertices, 0, 0, 1, {}},
        {"first vertex + v past the pool", pastVertices, 0, 0, 0, {}},
        {"first normal + v past the pool", pastNormals, 0, 0, 0, {}},
        {"a corner at v drops its polygon", cornerPast, 0, 0, 1, {0, 1, 2}},
        {"material name outside the body", nameOutside, 0, 1, 0, {}},
        {"polygon data cut short ends the list", manyCorners, 2 + 8, 0, 1, {0, 1, 2}},
        {"uv array cut short is absent", cutUvs, 2 + 8 + 20, 0, 1, {}},
    };
    for (const Case& c : cases) {
        ByteVector body = OlderMeshBody(c.mesh);
        if (c.cut != 0) {
            body.resize(body.size() - c.cut);
            body.push_back(0);  // the name at offset 0 still ends somewhere
            body.push_back(0);
        }
        // The primitives chunk is built by hand because the size field must hold the length after
        // the cut. The chunk stays well formed that way, and only the data inside the mesh body is
        // too short.
        ByteVector primitives;
        AppendU32(primitives, 1);
        AppendU32(primitives, uint32_t(body.size()));
        primitives.insert(primitives.end(), body.begin(), body.end());
        // With offset 0 the material name is read from the start of the body, where the kind is
        // stored. Kind 0x12 gives the bytes 12 00 00 00, which read as one character 0x12 and a
        // terminator, so the surface gets that one-character name and the lookup succeeds.
        const ByteVector file = OlderModelFile(
            {OlderOneSurface(c.mesh.material_offset == 0 ? std::u16string(1, char16_t(c.mesh.kind))
                                                         : std::u16string(u"s")),
             ChunkRecord("model   ", Concat({ChunkRecord("vertexes", OlderPool(kOlderSquare)),
                                             ChunkRecord("normals ", OlderPool(kOlderUp)),
                                             ChunkRecord("primitiv", primitives)}))});
        S3DModelBuffer m;
        EXPECT_EQ(OlderLoad(m, file), c.result) << c.what;
        EXPECT_EQ(m.GetMeshCount(), c.meshes) << c.what;
        if (c.meshes != 0) {
            EXPECT_EQ(OlderIndices(m, 0), c.indices) << c.what;
            // Holds for all kept cases in the table because none of them has a complete uv array.
            // A new case with intact uvs would need an expected count of its own.
            EXPECT_EQ(m.GetMeshRecord(0)->m_uvs.GetLength(), 0u) << c.what;
        }
    }
}

// ------------------------------------------------------------ surfaces

TEST(ModelFileOlder, AlphaHints) {
    const uint32_t opaque = 0xFF102030, clear = 0, half = 0x80FFFFFF;
    struct Case {
        const char* what;
        int32_t w, h;
        std::vector<uint32_t> pixels;
        uint32_t hint;
    };
    // With 100 pixels the number of half-transparent ones is also their percentage. Four give 96 %
    // and six give 94 %, which puts the limit between the two hints somewhere between these
    // values.
    std::vector<uint32_t> ninetySix(100, opaque);
    for (int i = 0; i < 4; ++i) {
        ninetySix[i] = half;
    }
    std::vector<uint32_t> ninetyFour(100, opaque);
    for (int i = 0; i < 6; ++i) {
        ninetyFour[i] = half;
    }
    // Fully clear pixels count together with opaque ones; only values in between speak for
    // 0x300000. The last case has two such pixels out of four, so only 50 % are clear or opaque.
    const Case cases[] = {
        {"all opaque", 2, 2, {opaque, opaque, opaque, opaque}, 0x100000},
        {"96 % opaque", 10, 10, ninetySix, 0x200000},
        {"94 % opaque", 10, 10, ninetyFour, 0x300000},
        {"fully transparent", 2, 1, {clear, clear}, 0x200000},
        {"half transparent", 2, 2, {half, half, opaque, clear}, 0x300000},
    };
    for (const Case& c : cases) {
        MGLImage* p = OlderPixelTexture(c.w, c.h, c.pixels);
        EXPECT_EQ(s3dClassifyTextureAlpha(p), c.hint) << c.what;
        delete p;
    }
    // an image without pixels is opaque, without a division by zero
    // (image buffers are at least one pixel: a stand-in reports none)
    OlderEmptyImage empty;
    EXPECT_EQ(s3dClassifyTextureAlpha(&empty), 0x100000u);
    // without the alpha flag: opaque; another depth: no hint
    auto* pNoAlpha = new MGLImage();
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    // Only the alpha bit is taken out and the depth stays 32, so the opaque hint has to follow
    // from the format.
    info.format = formatARGB & ~0x4000000u;
    info.depth = 32;
    info.width = info.height = 2;
    pNoAlpha->CreateBuffer(&info, 0, 1, 0);
    EXPECT_EQ(s3dClassifyTextureAlpha(pNoAlpha), 0x100000u);
    delete pNoAlpha;

    // through a surface: a texture-mapped surface without hint bits takes
    // the texture's, one with them keeps its own
    S3DModelBuffer m;
    // The texture is placed in the library before the load, so the file needs no texture chunk.
    // Its four pixels are those of the last table case, and its hint is therefore 0x300000.
    m.GetTextureLibrary()->AddTexture(u"half",
                                      OlderPixelTexture(2, 2, {half, half, opaque, clear}));
    OlderSurface withoutHint;
    withoutHint.flags = 0x1000;
    withoutHint.texture = u"half";
    OlderSurface withHint = withoutHint;
    // The surface's own hint 0x100000 differs from the texture's 0x300000, so an overwrite would
    // show up in the flags.
    withHint.flags = 0x101000;
    OlderSurface missing = withoutHint;
    missing.texture = u"gone";
    ASSERT_EQ(OlderLoad(m, OlderModelFile({OlderSurfaceChunk({u"a", u"b", u"c"},
                                                             {withoutHint, withHint, missing})})),
              0);
    EXPECT_EQ(m.GetMaterialLibrary()->FindMaterial(u"a")->m_face.attribute.nFlags, 0x301000u);
    EXPECT_EQ(m.GetMaterialLibrary()->FindMaterial(u"b")->m_face.attribute.nFlags, 0x101000u);
    // A texture that can't be found doesn't stop the load. The surface gets no hint and a null
    // texture, but the name is kept in strTextureId.
    S3DMaterial* pMissing = m.GetMaterialLibrary()->FindMaterial(u"c");
    EXPECT_EQ(pMissing->m_face.attribute.nFlags, 0x1000u);
    EXPECT_EQ(pMissing->GetTexture(0), nullptr);
    EXPECT_EQ(std::u16string(pMissing->m_face.strTextureId[0].GetText()), u"gone");
}

TEST(ModelFileOlder, LuminousAndEnvironmentSlots) {
    S3DModelBuffer m;
    m.GetTextureLibrary()->AddTexture(u"glow", MakeTexture(1, 1));
    m.GetTextureLibrary()->AddTexture(u"sky", MakeTexture(1, 1));
    struct Case {
        uint32_t flags;
        uint32_t level;
        float apply;
    };
    // the unsigned difference: a level above 256 wraps
    const Case cases[] = {{0x101000, 64, 0.75f},
                          {0x101000, 0, 1.0f},
                          {0x101000, 300, float((4294967296.0 - 44.0) / 256.0)}};
    for (const Case& c : cases) {
        OlderSurface s;
        s.flags = c.flags;
        s.texture = u"sky";
        s.luminous = u"glow";
        // The slot's strength is (256 - level) / 256: level 64 gives 192 / 256 = 0.75 and level 0
        // gives 1. For 300 the difference of -44 becomes 4294967252 before the division.
        s.luminous_level = c.level;
        ASSERT_EQ(OlderLoad(m, OlderModelFile({OlderOneSurface(u"lum", s)})), 0);
        S3DMaterial* p = m.GetMaterialLibrary()->FindMaterial(u"lum");
        // The flags of the cases already include a hint, so the texture adds none, and 0x400000
        // for the luminous slot is the only bit the load may add.
        EXPECT_EQ(p->m_face.attribute.nFlags, c.flags | 0x400000u);
        EXPECT_EQ(p->GetTexture(1), m.GetTextureLibrary()->FindTexture(u"glow", true));
        EXPECT_EQ(p->m_face.nTextureFlags[1] & 0xFF, 3u);
        EXPECT_FLOAT_EQ(p->GetTextureApplication(1), c.apply) << c.level;
        // The next case uses the name "lum" again. Clearing the library makes sure that
        // FindMaterial returns the new material and not the one from the case before.
        m.GetMaterialLibrary()->RemoveAllMaterials();
    }
    OlderSurface environment;
    environment.flags = 0x3000;  // environment mapping wins; no luminous slot
    environment.texture = u"sky";
    environment.luminous = u"glow";
    ASSERT_EQ(OlderLoad(m, OlderModelFile({OlderOneSurface(u"env", environment)})), 0);
    S3DMaterial* p = m.GetMaterialLibrary()->FindMaterial(u"env");
    EXPECT_EQ(p->m_face.nTextureFlags[0] & 0xFF, 4u);
    EXPECT_EQ(p->GetTexture(0), m.GetTextureLibrary()->FindTexture(u"sky", true));
    EXPECT_EQ(p->GetTexture(1), nullptr);
    // Neither the luminous bit 0x400000 nor an alpha hint is added, although the surface arrives
    // without hint bits.
    EXPECT_EQ(p->m_face.attribute.nFlags, 0x3000u);
    // a texture offset outside the body names nothing
    OlderSurface outside;
    outside.flags = 0x1000;
    outside.texture_offset = 5000;
    // A bad texture offset leaves an empty texture name and the load succeeds. A mesh whose
    // material name lies outside its body does stop the load, as the malformed meshes show.
    ASSERT_EQ(OlderLoad(m, OlderModelFile({OlderOneSurface(u"out", outside)})), 0);
    EXPECT_EQ(m.GetMaterialLibrary()->FindMaterial(u"out")->m_face.strTextureId[0].GetLength(), 0u);
}

TEST(ModelFileOlder, PortionsReplaceTheGroups) {
    S3DModelBuffer m;
    // A group from before the load. The count of 2 below proves that the portions replace the
    // groups and are not merged into them.
    m.GetMeshGroups()->SetAt(u"old", new S3DModelBuffer::MeshGroup());
    // The model has no meshes, yet the ranges 3, 4 and 1, 2 are taken as written: portions are not
    // checked against the mesh count.
    ASSERT_EQ(OlderLoad(m, OlderModelFile({OlderPortionChunk({{u"b", 3, 4}, {u"a", 1, 2}})})), 0);
    auto* pGroups = m.GetMeshGroups();
    ASSERT_EQ(pGroups->GetLength(), 2u);
    EXPECT_EQ(std::u16string(pGroups->GetAt(0)->m_strName.GetText()), u"a");
    const S3DModelBuffer::MeshGroup* pB = pGroups->GetAt(1)->m_value;
    EXPECT_EQ(pB->m_firstMesh, 3u);
    EXPECT_EQ(pB->m_meshCount, 4u);
    EXPECT_EQ(pB->m_center[0], 0.0);
    EXPECT_EQ(pB->m_center[2], 0.0);
}

}  // namespace
