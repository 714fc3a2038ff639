// The mesh buffer item's mesh list: a byte image of two meshes built here
// word by word (one with every chunk and an attachment, one with positions
// only) against the writer, reading it back, the header checks and the
// in-record checks that drop a damaged record, the Base64 text, and the
// mesh-controller base.
#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"

#include <gtest/gtest.h>

#include "common/composer/kinds/s3d_particle_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/graphics/s3d/s3d_material.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/scene/model/s3d_model_library.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace MirelGL;
using MB = S3DMeshBufferItemSerializer;

// A little-endian byte image built field by field.
struct MbImage {
    // The bytes written so far. Offsets and padding count from the start of this vector, so each
    // record is built in an MbImage of its own and joined to the block afterwards.
    std::vector<uint8_t> b;
    // Shifting the value, rather than copying its memory, fixes the byte order on any host: 512
    // becomes 00 02 00 00.
    void U32(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            b.push_back(uint8_t(v >> (8 * i)));
        }
    }
    // Copies the float's bit pattern into an integer so that U32 gives it the same byte order; a
    // plain conversion would turn 0.5 into 0.
    void F32(float r) {
        uint32_t v;
        std::memcpy(&v, &r, 4);
        U32(v);
    }
    // Writes UTF-16 code units low byte first, then a two-byte zero terminator. "tag" takes 3 * 2
    // + 2 = 8 bytes, the figure the offsets in MbExpectedImage rely on.
    void Name(const std::u16string& s) {
        for (char16_t u : s) {
            b.push_back(uint8_t(u));
            b.push_back(uint8_t(u >> 8));
        }
        b.push_back(0);
        b.push_back(0);
    }
    // Adds nothing when the size is already a multiple of 16, so a record that ends on a boundary
    // gains no extra block.
    void Pad16() {
        while (b.size() % 16 != 0) {
            b.push_back(0);
        }
    }
    // Overwrites four bytes that must already exist: the vector is not grown and the offset is not
    // checked. The damage cases use it to change one word of a good image.
    void Put32At(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            b[at + i] = uint8_t(v >> (8 * i));
        }
    }
};

// Mesh A: a triangle with normals, texture coordinates, colours, indices and
// an attachment "tag" of 5 bytes. Mesh B: two vertices, positions only, no
// indices.
MB::MeshEntry* MbMeshA() {
    auto* e = new MB::MeshEntry();
    e->m_strName.AssignText(u"A");
    e->m_nPrimitiveType = 4;
    // The stored count and the vertex count are separate words of the record. They are equal here;
    // the damage cases pull them apart.
    e->m_nStoredVertices = e->m_nVertices = 3;
    e->m_nIndices = 3;
    for (int v = 0; v < 3; ++v) {
        e->m_positions.AddElement(S3DFloatVector4{float(v), float(v + 1), float(v + 2), 1.0f});
        e->m_normals.AddElement(S3DFloatVector4{0.0f, -1.0f, 0.0f, 0.0f});
        // Texture coordinates are a flat list of floats, two per vertex, so three vertices give
        // six elements.
        e->m_texCoords.AddElement(0.5f * v);
        e->m_texCoords.AddElement(0.25f * v);
        S3DColorTransform c;
        c.m_rgbMul = 0xFF000000u + v;
        c.m_rgbAdd = 0x10u * v;
        e->m_colors.AddElement(c);
        // The indices run 2, 1, 0, so a reader that filled in 0, 1, 2 by itself would be noticed.
        e->m_indices.AddElement(2 - v);
    }
    const uint8_t tag[5] = {1, 2, 3, 4, 5};
    e->SetAttachment(u"tag", tag, 5);
    return e;
}

MB::MeshEntry* MbMeshB() {
    auto* e = new MB::MeshEntry();
    e->m_strName.AssignText(u"Bq");
    e->m_nPrimitiveType = 4;
    e->m_nStoredVertices = e->m_nVertices = 2;
    e->m_positions.AddElement(S3DFloatVector4{7, 8, 9, 1});
    e->m_positions.AddElement(S3DFloatVector4{-1, -2, -3, 1});
    return e;
}

// The expected image, from the format's tables.
std::vector<uint8_t> MbExpectedImage() {
    // Record A: 7 words + 5 descriptors (80) = 108, name "A" 4 -> 112,
    // "tag" 8 -> 120, padded to 128. Chunks 48 + 48 + 24 + 24 + 5 = 149,
    // indices at 128 + 149 = 277, 12 bytes -> 289, record 304.
    MbImage a;
    // The seven words are the primitive type, the name offset, the stored vertex count, the vertex
    // count, the index count, the index offset and the descriptor count. Offsets count from the
    // start of the record.
    a.U32(4);
    a.U32(108);
    a.U32(3);
    a.U32(3);
    a.U32(3);
    a.U32(277);
    a.U32(5);
    // A descriptor is a kind, a name offset, a data offset and a size in bytes. Kinds 0 to 3 are
    // positions, normals, texture coordinates and colours and carry name offset 0; kind 4 is an
    // attachment, whose name "tag" lies at 112.
    const uint32_t desc[5][4] = {
        {0, 0, 128, 48}, {1, 0, 176, 48}, {2, 0, 224, 24}, {3, 0, 248, 24}, {4, 112, 272, 5}};
    for (const auto& d : desc) {
        for (uint32_t w : d) {
            a.U32(w);
        }
    }
    a.Name(u"A");
    a.Name(u"tag");
    a.Pad16();
    EXPECT_EQ(a.b.size(), 128u);
    for (int v = 0; v < 3; ++v) {
        a.F32(float(v));
        a.F32(float(v + 1));
        a.F32(float(v + 2));
        a.F32(1.0f);
    }
    for (int v = 0; v < 3; ++v) {
        a.F32(0.0f);
        a.F32(-1.0f);
        a.F32(0.0f);
        a.F32(0.0f);
    }
    for (int v = 0; v < 3; ++v) {
        a.F32(0.5f * v);
        a.F32(0.25f * v);
    }
    for (int v = 0; v < 3; ++v) {
        a.U32(0xFF000000u + v);
        a.U32(0x10u * v);
    }
    // The five attachment bytes are followed directly by the indices. No padding goes between
    // them, which is why the index offset is the odd number 277.
    for (uint8_t t = 1; t <= 5; ++t) {
        a.b.push_back(t);
    }
    for (int v = 0; v < 3; ++v) {
        a.U32(2 - v);
    }
    a.Pad16();
    EXPECT_EQ(a.b.size(), 304u);
    // Record B: 7 words + 1 descriptor = 44, "Bq" 6 -> 50, padded 64;
    // positions 32 -> 96, no indices.
    MbImage bRec;
    bRec.U32(4);
    bRec.U32(44);
    bRec.U32(2);
    bRec.U32(2);
    bRec.U32(0);
    // With no indices the index offset still has a value, the end of the positions: 64 + 32 = 96,
    // which is also the record's size.
    bRec.U32(96);
    bRec.U32(1);
    bRec.U32(0);
    bRec.U32(0);
    bRec.U32(64);
    bRec.U32(32);
    bRec.Name(u"Bq");
    bRec.Pad16();
    for (float r : {7.0f, 8.0f, 9.0f, 1.0f, -1.0f, -2.0f, -3.0f, 1.0f}) {
        bRec.F32(r);
    }
    bRec.Pad16();
    EXPECT_EQ(bRec.b.size(), 96u);
    // Block: header, count, directory (4 + 16 -> 32), records.
    MbImage img;
    // The third header word is the payload size, everything after the 16-byte header: directory 32
    // + record A 304 + record B 96 = 432, so the whole block is 448 bytes.
    img.U32(512);
    img.U32(0);
    img.U32(32 + 304 + 96);
    img.U32(0);
    img.U32(2);
    // A directory pair is a record's offset and size, with the offset counted from the end of the
    // header. Record A at 32 therefore starts at byte 48 of the block, and record B at 32 + 304 =
    // 336 starts at byte 352.
    img.U32(32);
    img.U32(304);
    img.U32(336);
    img.U32(96);
    // The header is itself 16 bytes, so padding the whole image also aligns the payload: 16 + 4 +
    // 16 = 36 grows to 48, which leaves the directory its 32 bytes.
    img.Pad16();
    img.b.insert(img.b.end(), a.b.begin(), a.b.end());
    img.b.insert(img.b.end(), bRec.b.begin(), bRec.b.end());
    return img.b;
}

// WriteBinary is given no length, so the buffer must first be sized by ComputeBinarySize. The two
// have to agree, or the write would run past the vector or leave zero bytes at its end.
std::vector<uint8_t> MbWrite(MB::MeshData& data) {
    std::vector<uint8_t> out(data.ComputeBinarySize());
    data.WriteBinary(out.data());
    return out;
}

TEST(MeshBufferMeshData, WriterMatchesByteImageAndReadsBack) {
    MB::MeshData data;
    data.AddEntry(MbMeshA());
    data.AddEntry(MbMeshB());
    const std::vector<uint8_t> expected = MbExpectedImage();
    EXPECT_EQ(MbWrite(data), expected);

    MB::MeshData back;
    back.ReadBinary(expected.data(), uint32_t(expected.size()));
    ASSERT_EQ(back.GetCount(), 2u);
    const MB::MeshEntry& a = *back.GetEntry(0);
    EXPECT_EQ(std::u16string(a.m_strName.GetText()), u"A");
    EXPECT_EQ(a.m_nVertices, 3u);
    EXPECT_EQ(a.m_nIndices, 3u);
    ASSERT_EQ(a.m_normals.GetLength(), 3u);
    EXPECT_EQ(a.m_normals[1].y, -1.0f);
    ASSERT_EQ(a.m_texCoords.GetLength(), 6u);
    // Element 4 is the first coordinate of vertex 2, 0.5 * 2 = 1.
    EXPECT_EQ(a.m_texCoords[4], 1.0f);
    ASSERT_EQ(a.m_colors.GetLength(), 3u);
    EXPECT_EQ(a.m_colors[2].m_rgbMul, 0xFF000002u);
    ASSERT_EQ(a.m_indices.GetLength(), 3u);
    EXPECT_EQ(a.m_indices[0], 2u);
    ASSERT_EQ(a.m_attachments.size(), 1u);
    EXPECT_EQ(a.m_attachments.at(u"tag"), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    const MB::MeshEntry& b = *back.GetEntry(1);
    EXPECT_EQ(b.m_positions.GetLength(), 2u);
    EXPECT_EQ(b.m_positions[1].z, -3.0f);
    EXPECT_EQ(b.m_normals.GetLength(), 0u);
    // Written again from what was read, the image is the same.
    EXPECT_EQ(MbWrite(back), expected);
}

TEST(MeshBufferMeshData, NormalCountOtherThanVertexCountOmitsTheChunk) {
    MB::MeshData data;
    // Mesh B has two vertices; a single normal cannot cover them, so the writer has to leave the
    // normals out rather than write a short chunk.
    MB::MeshEntry* e = MbMeshB();
    e->m_normals.AddElement(S3DFloatVector4{0, 1, 0, 0});
    data.AddEntry(e);
    const std::vector<uint8_t> out = MbWrite(data);
    MB::MeshData back;
    back.ReadBinary(out.data(), uint32_t(out.size()));
    ASSERT_EQ(back.GetCount(), 1u);
    EXPECT_EQ(back.GetEntry(0)->m_normals.GetLength(), 0u);
    // With one mesh the directory is 4 + 8 = 12 bytes, padded to 16, so the record starts at 16 +
    // 16 = 32. The descriptor count is the word at 24 in the record, and its low byte is read
    // here.
    EXPECT_EQ(out[32 + 24], 1u);  // one descriptor
}

TEST(MeshBufferMeshData, AttachmentNamesReplaceAndSort) {
    MB::MeshEntry e;
    const uint8_t x[1] = {9};
    const uint8_t y[2] = {7, 8};
    e.SetAttachment(u"zeta", x, 1);
    e.SetAttachment(u"alpha", x, 1);
    // Setting a name a second time replaces the bytes, even with another length: "zeta" goes from
    // one byte to two and the number of attachments stays 2.
    e.SetAttachment(u"zeta", y, 2);
    ASSERT_EQ(e.m_attachments.size(), 2u);
    EXPECT_EQ(e.m_attachments.begin()->first, u"alpha");
    EXPECT_EQ(e.m_attachments.at(u"zeta").size(), 2u);
}

// Damage to the block header empties the list; damage inside one record
// drops that record only.
TEST(MeshBufferMeshData, DamagedImages) {
    struct Case {
        const char* name;
        size_t nAt;  // 0: truncate to nValue bytes
        uint32_t nValue;
        // The number of meshes left after reading. 1 means that the other record survived the
        // damage, 2 that the change does no harm, 0 that the block as a whole was refused.
        uint32_t nExpected;
    };
    // Byte positions in the whole block: 16 for the header plus 32 for the directory gives 48, and
    // record B follows at 352. Within a record, 28 is the first descriptor and each further one is
    // 16 bytes on.
    const size_t A = 16 + 32;  // record A
    const size_t B = A + 304;  // record B
    // Several values sit close to a limit. A count of 0x20000000 pairs of 8 bytes is 2^32, which
    // wraps to 0 in 32 bits. A name at 303 leaves one byte of the 304-byte record, too little for
    // a terminator. Indices at 296 would end at 308. An attachment of 32 bytes at 272 ends at 304,
    // inside the record but across the indices at 277. Naming record A twice gives the second pair
    // 96 bytes, less than A's name offset of 108.
    const Case cases[] = {
        {"format word 256", 0, 256, 0},
        {"format word 0", 0, 0, 0},
        {"payload size past the end", 8, 100000, 0},
        {"truncated below 28", ~size_t(0), 20, 0},
        {"mesh count 0", 16, 0, 0},
        {"directory past the payload", 16, 0x20000000u, 0},
        {"pair A past the payload", 24, 1000, 1},
        {"A name offset past the record", A + 4, 400, 1},
        {"A name without a terminator", A + 4, 303, 1},
        {"A descriptor data past the record", A + 28 + 16 + 8, 300, 1},
        {"A normals chunk of the wrong size", A + 28 + 16 + 12, 32, 1},
        {"A index data past the record", A + 20, 296, 1},
        {"A vertex count above 2^24", A + 12, (1u << 24) + 1, 1},
        {"A index count above 2^24", A + 16, (1u << 24) + 1, 1},
        {"A stored vertex count above 2^24", A + 8, 0xFFFFFFFBu, 1},
        {"A descriptor count past the record", A + 24, 1000, 1},
        {"A attachment kind unknown is ignored", A + 28 + 64, 9, 2},
        // The counts a record declares must be held by the record.
        {"A stored vertex count above its vertex count", A + 8, 4, 1},
        {"B vertices without a positions chunk", B + 28, 9, 1},
        {"A attachment reaching over the indices", A + 28 + 64 + 12, 32, 1},
        {"directory naming record A twice", 16 + 4 + 8, 32, 1},
    };
    const std::vector<uint8_t> good = MbExpectedImage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MbImage img;
        img.b = good;
        // An offset with every bit set selects truncation to nValue bytes. Offset 0 is an ordinary
        // position, so the first two cases overwrite the format word.
        if (c.nAt == ~size_t(0)) {
            img.b.resize(c.nValue);
        } else {
            img.Put32At(c.nAt, c.nValue);
        }
        MB::MeshData data;
        // The list starts with one mesh, so an expected 0 shows that a refused block clears what
        // was there, and the other counts show that reading replaces the list instead of adding to
        // it.
        data.AddEntry(MbMeshB());
        data.ReadBinary(img.b.data(), uint32_t(img.b.size()));
        EXPECT_EQ(data.GetCount(), c.nExpected);
    }
}

// A 144-byte value from fuzzing: one record that declares 6,303,744
// vertices and a stored count of 11,714,562 but holds no positions chunk
// (its only descriptor has an unknown kind). Read as it was, the writer wrote
// back 187 MB of zero positions. The record is dropped, so the value writes
// back as an empty list.
const uint8_t kMbUnbackedVertexCounts[] = {
    0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x70, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
    0x04, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x02, 0xc0, 0xb2, 0x00, 0x00, 0x30, 0x60, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2d,
    0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x42, 0x00, 0x71, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x60, 0x00,
};

TEST(MeshBufferMeshData, RecordDeclaringVerticesItDoesNotHoldIsDropped) {
    MB item;
    // SetValue reports the full length as taken even though the record inside is dropped, so its
    // return value does not tell whether any mesh was read.
    EXPECT_EQ(item.SetValue(MB::propMeshData, kMbUnbackedVertexCounts,
                            uint32_t(sizeof(kMbUnbackedVertexCounts))),
              uint32_t(sizeof(kMbUnbackedVertexCounts)));
    EXPECT_EQ(item.GetMeshData().GetCount(), 0u);
    // An empty list needs no more than the 16-byte header and a mesh count padded to 16, hence 32.
    // A larger size would mean that something of the dropped record was kept.
    EXPECT_LE(item.GetValue(nullptr, 0, MB::propMeshData), 32u);
}

TEST(MeshBufferMeshData, TextIsProducedOnlyWhenStaleAndReadBack) {
    MB::MeshData data;
    data.AddEntry(MbMeshA());
    const std::u16string text = data.GetText();
    // Producing the text clears the stale mark, so the encoded text can be kept until the list
    // changes.
    EXPECT_FALSE(data.m_bTextStale);
    MB::MeshData back;
    back.SetText(text.c_str());
    EXPECT_EQ(std::u16string(back.m_strText.GetText()), text);
    ASSERT_EQ(back.GetCount(), 1u);
    EXPECT_EQ(back.GetEntry(0)->m_attachments.size(), 1u);
    // Text that is not Base64 of a block leaves the list empty.
    back.SetText(u"@@not base64@@");
    // The list held one mesh before this call, so bad text discards the earlier contents as well.
    // The null text below ends the same way.
    EXPECT_EQ(back.GetCount(), 0u);
    back.SetText(nullptr);
    EXPECT_EQ(back.GetCount(), 0u);
}

class MbTestController : public MB::MeshController {
public:
    MbTestController() : MeshController(u"test_mesh") {}
    // Counts builds, so that the test below can tell whether the base class's UpdateMesh calls
    // BuildMesh. This class does not override UpdateMesh.
    void BuildMesh(S3DScene*, SSystem::SObject*, S3DVertexBufferInterface*) override { ++m_nBuilt; }
    int m_nBuilt = 0;
};

TEST(MeshBufferMeshController, IsKnownByTheCheckedCast) {
    MbTestController c;
    S3DSceneComposer::Controller* p = &c;
    // The cast starts from a base pointer and goes by the runtime class record, so MeshController
    // must have its own record linked to that of Controller; the next two checks look at that link
    // and at the registered name.
    EXPECT_EQ(vslDynamicCast<MB::MeshController>(p), &c);
    EXPECT_TRUE(c.IsKindOf(&S3DSceneComposer::Controller::m_RuntimeClass));
    EXPECT_STREQ(MB::MeshController::m_RuntimeClass.m_pszClassName,
                 "MirelGL::S3DMeshBufferItemSerializer::MeshController");
    c.UpdateMesh(nullptr, nullptr, nullptr);
    // The inherited UpdateMesh accepts null arguments and does nothing, in particular no rebuild.
    // A controller that wants updates has to override it.
    EXPECT_EQ(c.m_nBuilt, 0);
}

// ---------------------------------------------------------------- the item

// Keeps the instance counts of every AddVertexBuffer.
class MbRecorder : public S3DTest::RecordingContext {
public:
    int AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nFlags, S3DVertexBufferInterface* pBuffer,
                        uint32_t nFirst, int32_t nMeshes, uint32_t nInstances,
                        const float* pMatrices, const S3DColorTransform* pColors) override {
        // One element per call, so the vector tells "not drawn" (empty) from "drawn once without
        // instances" (a single 0).
        m_instances.push_back(nInstances);
        if (nInstances != 0 && pMatrices != nullptr) {
            // Element 3 of the first matrix is its x translation, as the rows {1, 0, 0, 3} in the
            // drawing test show. Calls without instances add nothing here, so the two vectors may
            // differ in length.
            m_firstX.push_back(pMatrices[3]);
        }
        return RecordingContext::AddVertexBuffer(pMaterial, nFlags, pBuffer, nFirst, nMeshes,
                                                 nInstances, pMatrices, pColors);
    }
    std::vector<uint32_t> m_instances;
    std::vector<float> m_firstX;
};

// Writes one triangle whose x is the controller's setting.
class MbTriangleController : public MB::MeshController {
public:
    MbTriangleController() : MeshController(u"test_triangle") {}
    void BuildMesh(S3DScene*, SSystem::SObject*, S3DVertexBufferInterface* pBuffer) override {
        S3DPrimitiveArraySet a;
        // Counted before the allocation, so a build that fails to get its buffer still counts as a
        // call.
        ++m_nBuilt;
        // A result other than 0 is a failure: the pointers in the array set must not be used then,
        // and nothing is committed.
        if (pBuffer->AllocatePrimitiveBuffer(&a, 4, 3, 3) != 0) {
            return;
        }
        for (uint32_t v = 0; v < 3; ++v) {
            // The first vertex's x equals m_rX, so reading it back tells which setting the mesh
            // was last built with.
            a.pPositions[v] = S3DFloatVector4{m_rX + float(v), 0.0f, 0.0f, 1.0f};
            a.pIndices[v] = v;
        }
        pBuffer->CommitPrimitiveBuffer(nullptr, 0, 4, &a, 3, 3);
    }
    void UpdateMesh(S3DScene*, SSystem::SObject*, S3DVertexBufferInterface*) override {
        // Leaves the buffer alone, so the geometry of an updated mesh still comes from the last
        // BuildMesh.
        ++m_nUpdated;
    }
    float m_rX = 0.0f;
    int m_nBuilt = 0;
    int m_nUpdated = 0;
};

// Returns the x of the first vertex of mesh 0, or -1 if there is no mesh, the query fails or it
// yields no positions. The tests set m_rX to 0 or 5, so -1 cannot be mistaken for a built mesh.
float MbFirstX(MB& item) {
    S3DMeshInfo info;
    S3DFloatVector4 p = {-1.0f, 0.0f, 0.0f, 0.0f};
    info.pPositions = &p;
    if (item.GetVertexBuffer().GetMeshCount() == 0 ||
        item.GetVertexBuffer().GetMeshInfoAt(&info, 0, 1) != 0 || info.pPositions == nullptr) {
        return -1.0f;
    }
    return p.x;
}

// One frame as the item sees it: the pre-render step, then the "prerender" layer pass, in which
// the mesh is built or updated. Building relies on both calls in this order.
void MbFrame(MB& item) {
    item.Prepare(nullptr);
    item.OnLayerPass(nullptr, s3dLayerPrerender);
}

TEST(MeshBufferItem, NewDynamicItemIsEmptyEveryFrame) {
    MB item;
    EXPECT_STREQ(item.GetClassName(), "MirelGL::S3DMeshBufferItemSerializer");
    EXPECT_EQ(std::u16string(item.GetString(MB::propDynamicMesh)), u"dynamic");
    EXPECT_EQ(item.GetVertexBuffer().GetUserObject(), 3u);
    EXPECT_NE(item.m_flags & s3dItemPrepare, 0u);
    for (int f = 0; f < 3; ++f) {
        MbFrame(item);
        EXPECT_EQ(item.GetVertexBuffer().GetMeshCount(), 0u);
    }
    MbRecorder rc;
    item.OnRender(nullptr, &rc, 0, 0);
    // Empty, not {0}: with neither a material nor a mesh the item makes no draw call at all.
    EXPECT_TRUE(rc.m_instances.empty());
}

TEST(MeshBufferItem, StaticModeKeepsTheMeshUntilARebuildEvent) {
    struct Case {
        const char* name;
        void (*trigger)(MB&);
        bool bChanges;
    };
    // Each trigger runs on a fresh static item whose controller setting has already moved from 0
    // to 5. "Static" with a capital is not a mode name and must not cause a rebuild, while
    // assigning mesh data does so even when the text is empty. ApplySequencers rebuilds with 2 as
    // its second argument and not with 0.
    const Case cases[] = {
        {"nothing", [](MB&) {}, false},
        {"mode changed", [](MB& m) { m.SetString(MB::propDynamicMesh, u"updatable"); }, true},
        {"unknown mode text", [](MB& m) { m.SetString(MB::propDynamicMesh, u"Static"); }, false},
        {"mesh data", [](MB& m) { m.SetString(MB::propMeshData, u""); }, true},
        {"initial apply", [](MB& m) { m.ApplySequencers(0.0, 2); }, true},
        {"other apply", [](MB& m) { m.ApplySequencers(0.0, 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MB item;
        auto* pController = new MbTriangleController();
        item.AddController(pController);
        item.SetString(MB::propDynamicMesh, u"static");
        MbFrame(item);
        ASSERT_EQ(item.GetVertexBuffer().GetMeshCount(), 1u);
        EXPECT_EQ(MbFirstX(item), 0.0f);
        // The setting alone does not mark the item for rebuilding, so the next frame must still
        // show 0. Without this check a build in every frame would pass the cases that expect a
        // change.
        pController->m_rX = 5.0f;
        MbFrame(item);
        EXPECT_EQ(MbFirstX(item), 0.0f);
        c.trigger(item);
        MbFrame(item);
        EXPECT_EQ(MbFirstX(item), c.bChanges ? 5.0f : 0.0f);
    }
}

TEST(MeshBufferItem, UpdatableModeUpdatesAndDynamicModeBuildsEveryPass) {
    MB item;
    auto* pController = new MbTriangleController();
    item.AddController(pController);
    MbFrame(item);
    MbFrame(item);
    EXPECT_EQ(pController->m_nBuilt, 2);
    // Two builds leave one mesh, so the buffer is emptied before each dynamic build; otherwise the
    // triangles would pile up frame by frame.
    EXPECT_EQ(item.GetVertexBuffer().GetMeshCount(), 1u);
    item.SetString(MB::propDynamicMesh, u"updatable");
    MbFrame(item);
    MbFrame(item);
    // Changing the mode forces one more build, 2 + 1 = 3, and the second frame adds none. Updates
    // reach 2 over the same two frames, so the frame that builds is also updated.
    EXPECT_EQ(pController->m_nBuilt, 3);
    EXPECT_EQ(pController->m_nUpdated, 2);
}

TEST(MeshBufferItem, StaticMeshesReachTheBufferWhenWhole) {
    MB item;
    item.GetMeshData().AddEntry(MbMeshA());
    MB::MeshEntry* pBroken = MbMeshB();
    pBroken->m_nVertices = 3;  // positions do not match: left out
    item.GetMeshData().AddEntry(pBroken);
    MB::MeshEntry* pB = MbMeshB();
    pB->m_normals.AddElement(S3DFloatVector4{0, 1, 0, 0});  // 1 of 2 normals: not filled
    item.GetMeshData().AddEntry(pB);
    item.RefillBuffer();
    // Three entries go in and two come out. The broken one is skipped without a gap, so mesh 1 in
    // the buffer is the third entry.
    ASSERT_EQ(item.GetVertexBuffer().GetMeshCount(), 2u);
    S3DMeshInfo info;
    S3DFloatVector4 p[2] = {};
    // Filled with 9 beforehand, so that an untouched array cannot look like the entry's normal,
    // whose y is 1.
    S3DFloatVector4 nrm[2] = {{9, 9, 9, 9}, {9, 9, 9, 9}};
    info.pPositions = p;
    info.pNormals = nrm;
    ASSERT_EQ(item.GetVertexBuffer().GetMeshInfoAt(&info, 1, 2), 0);
    EXPECT_EQ(info.nVertices, 2u);
    EXPECT_EQ(p[0].x, 7.0f);
    // The normals were not filled from the entry's single normal.
    EXPECT_NE(info.pNormals != nullptr ? nrm[0].y : 0.0f, 1.0f);
    // Refilling marks the collision copy as out of date, because it was taken from the former
    // geometry, and clears the rebuild request.
    EXPECT_TRUE(item.IsCollisionDirty());
    EXPECT_FALSE(item.NeedsRebuild());
}

class MbMaterialFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_pMaterial = new S3DMaterial();
        S3DSurfaceAttribute a;
        // The surface flag that the drawing test later passes to OnRender as a mask to suppress
        // the item.
        a.nFlags = 0x4;
        m_pMaterial->SetSurfaceAttribute(a);
        m_library.AddMaterial(u"red", m_pMaterial);
        ASSERT_NE(m_composition.GetCompositionInfo(), nullptr);
        m_composition.GetCompositionInfo()->m_pMaterialLibrary = &m_library;
    }
    // Declared before the composition so that it is destroyed after it: the composition's info
    // holds a plain pointer to this library, which stays valid for as long as the composition
    // lives.
    S3DMaterialLibrary m_library;
    S3DMaterial* m_pMaterial = nullptr;
    S3DSceneComposer::Composition m_composition;
};

TEST_F(MbMaterialFixture, DrawsOnceOrPerInstanceListWithTheMaterial) {
    auto* pItem = new MB();
    ASSERT_TRUE(m_composition.AddItem(&m_composition, pItem, u"mesh"));
    // The name is looked up in the composition's material library, so the item has to be added to
    // the composition before this line.
    pItem->SetString(MB::propMaterial, u"red");
    ASSERT_EQ(pItem->GetMaterial(), m_pMaterial);
    SSystem::SObjectArray<SSystem::SString> names;
    pItem->ListChoices(MB::propMaterial, names);
    ASSERT_EQ(names.GetLength(), 1u);

    MbRecorder rc;
    pItem->OnRender(nullptr, &rc, 0, 0);
    // A single call with 0 instances is the plain draw. The item has no mesh at this point and the
    // call is made all the same.
    EXPECT_EQ(rc.m_instances, (std::vector<uint32_t>{0}));
    // The material's flags meet the mask: nothing.
    rc.m_instances.clear();
    pItem->OnRender(nullptr, &rc, 0x4, 0);
    EXPECT_TRUE(rc.m_instances.empty());
    // Instancing without instances: nothing.
    pItem->SetBoolean(MB::propEnableInstancing, true);
    pItem->OnRender(nullptr, &rc, 0, 0);
    EXPECT_TRUE(rc.m_instances.empty());
    // Added instances: one call for them, gone after the next pre-render step.
    S3DInstanceMatrix m[2] = {{{1, 0, 0, 3, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
                              {{1, 0, 0, 4, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}};
    S3DInstanceColorPair c[2] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};
    pItem->GetInstancingData().AddInstances(m, c, 2, nullptr);
    pItem->OnRender(nullptr, &rc, 0, 0);
    EXPECT_EQ(rc.m_instances, (std::vector<uint32_t>{2}));
    // Both matrices go out in one call and in the order they were added: the first one has x
    // translation 3, the second 4.
    EXPECT_EQ(rc.m_firstX, (std::vector<float>{3.0f}));
    pItem->Prepare(nullptr);
    rc.m_instances.clear();
    pItem->OnRender(nullptr, &rc, 0, 0);
    EXPECT_TRUE(rc.m_instances.empty());
    // An unknown name leaves the item without a material.
    pItem->SetString(MB::propMaterial, u"blue");
    EXPECT_EQ(pItem->GetMaterial(), nullptr);
}

// An emitter naming the item hands it one instance per particle in every
// "prerender" pass; they are drawn only while instancing is on and are gone
// after the next pre-render step.
TEST_F(MbMaterialFixture, ParticlesBecomeInstancesOnlyWhileInstancing) {
    auto* pItem = new MB();
    auto* pEmitter = new S3DParticleSerializer();
    ASSERT_TRUE(m_composition.AddItem(&m_composition, pItem, u"mesh"));
    ASSERT_TRUE(m_composition.AddItem(&m_composition, pEmitter, u"emitter"));
    m_composition.LinkAllItems();
    pItem->SetString(MB::propMaterial, u"red");
    pEmitter->SetString(S3DParticleSerializer::propRenderTarget, u"mesh");
    // The item has several base classes, so its RenderTarget part may lie at another address than
    // the item; the cast makes the two pointers comparable.
    ASSERT_EQ(pEmitter->GetRenderTarget(),
              static_cast<S3DParticleSerializer::RenderTarget*>(pItem));
    pEmitter->SetReal(S3DParticleSerializer::propEmissionCount, 600.0);
    // A fixed random state makes the emitted particles the same in every run.
    pEmitter->SetRandomState(5);
    // The order matters: Prepare drops the instances added in the previous frame, so it has to
    // come before the emitter's pass. After it, there would be nothing left to draw.
    const auto frame = [&] {
        m_composition.Update(nullptr, 16);
        pItem->Prepare(nullptr);
        pItem->OnLayerPass(nullptr, s3dLayerPrerender);
        pEmitter->OnLayerPass(nullptr, s3dLayerPrerender);
    };
    MbRecorder rc;
    for (const bool bInstancing : {false, true}) {
        SCOPED_TRACE(bInstancing);
        pItem->SetBoolean(MB::propEnableInstancing, bInstancing);
        frame();
        // Read anew for each mode, since the composition runs on and the number of particles need
        // not be the same in both rounds.
        const uint32_t nParticles = pEmitter->GetParticleCount();
        ASSERT_GT(nParticles, 0u);
        // The emitter adds its instances whether instancing is on or off; the switch is applied
        // later, in OnRender.
        EXPECT_EQ(pItem->GetInstancingData().GetAddedCount(), nParticles);
        EXPECT_EQ(
            pItem->GetInstancingData().m_addedOwners[0],
            static_cast<SSystem::SObject*>(static_cast<S3DSceneComposer::ItemSerializer*>(pItem)));
        // the first instance stands at the first particle
        EXPECT_EQ(pItem->GetInstancingData().m_addedMatrices[0].m[3],
                  pEmitter->GetParticle(0).position[0]);
        rc.m_instances.clear();
        pItem->OnRender(nullptr, &rc, 0, 0);
        // With instancing off the added instances are ignored and the item is drawn once, which
        // shows as 0; with it on, one call carries every particle.
        EXPECT_EQ(rc.m_instances,
                  bInstancing ? std::vector<uint32_t>{nParticles} : std::vector<uint32_t>{0});
        pItem->Prepare(nullptr);
        EXPECT_EQ(pItem->GetInstancingData().GetAddedCount(), 0u);
    }
    // Through the factory the item is a render target.
    VSLObject* pMade = MGLObject::CreateObject(u"MirelGL::S3DMeshBufferItemSerializer");
    auto* pTarget = vslDynamicCast<S3DParticleSerializer::RenderTarget>(pMade);
    ASSERT_NE(pTarget, nullptr);
    EXPECT_TRUE(pTarget->WantsMatrices());
    EXPECT_EQ(pTarget->GetFrameCount(), 1);
    double rLength = 5.0;
    EXPECT_FALSE(pTarget->GetAnimationLength(rLength));
    // The length is set to 0 even though the call returns false, so the caller's earlier value of
    // 5 does not survive.
    EXPECT_EQ(rLength, 0.0);
    // The object is deleted as the concrete item type, reached through the checked cast, and not
    // through the factory's base pointer.
    delete vslDynamicCast<MB>(pMade);
}

TEST(MeshBufferItem, ColliderClassesChangeGroupsWithoutRefreshingTheCopy) {
    MB item;
    item.GetMeshData().AddEntry(MbMeshA());
    item.RefillBuffer();
    item.SetBoolean(MB::propEnableCollider, true);
    EXPECT_NE(item.m_flags & s3dItemCollision, 0u);
    S3DCollision target;
    // 0x1FFFFF is the low 21 bits. The item's collider classes go into the bits above them, and
    // these must come through unchanged.
    target.m_groups = 0x1FFFFF;
    item.OnCollision(nullptr, &target);
    // OnCollision brings the copy up to date, which clears the mark left by RefillBuffer.
    EXPECT_FALSE(item.IsCollisionDirty());
    EXPECT_EQ(target.m_groups, 0x1FFFFFu | (uint64_t(1) << 21));
    item.SetInteger(MB::propColliderClasses, 0x12);
    item.OnCollision(nullptr, &target);
    EXPECT_FALSE(item.IsCollisionDirty());
    // The classes replace the former ones and are not merged with them: 0x12 has bit 0 clear, so
    // bit 21, set by the first call, must be gone.
    EXPECT_EQ(target.m_groups, 0x1FFFFFu | (uint64_t(0x12) << 21));
    item.SetBoolean(MB::propEnableCollider, false);
    EXPECT_EQ(item.m_flags & s3dItemCollision, 0u);
}

TEST(MeshBufferItem, MeshDataValueProtocol) {
    MB item;
    item.GetMeshData().AddEntry(MbMeshA());
    item.GetMeshData().AddEntry(MbMeshB());
    // A null buffer asks for the size, 448 bytes for these two meshes. With a buffer, one byte too
    // few returns 0 and the exact size returns the number of bytes written.
    const uint32_t n = item.GetValue(nullptr, 0, MB::propMeshData);
    std::vector<uint8_t> bytes(n);
    EXPECT_EQ(item.GetValue(bytes.data(), n - 1, MB::propMeshData), 0u);
    EXPECT_EQ(item.GetValue(bytes.data(), n, MB::propMeshData), n);
    EXPECT_EQ(bytes, MbExpectedImage());
    MB other;
    EXPECT_EQ(other.SetValue(MB::propMeshData, bytes.data(), n), n);
    EXPECT_EQ(other.GetMeshData().GetCount(), 2u);
    EXPECT_TRUE(other.NeedsRebuild());
    // 512 is 0x0200, so its second byte, 0x02, holds the whole value. Clearing it makes the block
    // invalid and empties a list that held two meshes.
    bytes[1] = 0;  // format word 512 becomes 0
    other.SetValue(MB::propMeshData, bytes.data(), n);
    EXPECT_EQ(other.GetMeshData().GetCount(), 0u);
    // Text round trip through the property.
    other.SetString(MB::propMeshData, item.GetString(MB::propMeshData));
    EXPECT_EQ(other.GetMeshData().GetCount(), 2u);
}

TEST(MeshBufferItem, RowsPagesAndAvailability) {
    MB item;
    EXPECT_EQ(std::u16string(item.GetPageName(1)), u"メッシュ");
    EXPECT_EQ(item.GetPageName(3), nullptr);
    // A row of the common item set that this item hides, while its own culling offset below stays
    // available.
    EXPECT_FALSE(
        item.IsPropertyAvailable(S3DSceneComposer::ItemCommonSerializer::propUseCollision));
    EXPECT_TRUE(item.IsPropertyAvailable(MB::propCullingOffset));
    EXPECT_EQ(std::u16string(item.GetString(MB::propSortingMethod)), u"no_sorting");
    EXPECT_EQ(item.GetReal(MB::propCullingFarZ), 10000.0);
    SSystem::SObjectArray<SSystem::SString> choices;
    item.ListChoices(MB::propDynamicMesh, choices);
    ASSERT_EQ(choices.GetLength(), 3u);
    EXPECT_EQ(choices[2]->CompareText(u"dynamic"), 0);
}

// The instancing rows reach the item's store and offset; the rows around
// them stay the item's own.
TEST(MeshBufferItem, InstancingRowsReachTheStore) {
    MB item;
    item.SetReal(MB::propCullingNearZ, 0.1);
    item.SetReal(MB::propCullingFarZ, 300.0);
    item.SetReal(MB::propCullingOffset, 0.1);
    EXPECT_EQ(item.GetInstancingData().m_nearZ, 0.1f);
    // The near distance is kept as a float, so 0.1 reads back as the nearest float widened to
    // double, not as 0.1. 300 is exact in both types, and the culling offset is kept in double
    // precision and returns 0.1 unchanged.
    EXPECT_EQ(item.GetReal(MB::propCullingNearZ), double(0.1f));
    EXPECT_EQ(item.GetReal(MB::propCullingFarZ), 300.0);
    EXPECT_EQ(item.GetReal(MB::propCullingOffset), 0.1);
    item.SetVector(MB::propInstanceZoom, S3DVector(1.0, 2.0, 1.0));
    EXPECT_EQ(item.GetVector(MB::propInstanceZoom).y, 2.0);
    // The y zoom lands on the diagonal of the store's base matrix, element [1][1].
    EXPECT_EQ(item.GetInstancingData().m_base[1][1], 2.0f);
    S3DMatrix turn;
    turn.SetAxisRotation(0.0, 1.0, S3DVector(0.0, 0.0, 1.0));
    item.SetMatrix(MB::propInstanceRotate, turn);
    // The rotation must read back as it was set although a zoom came before it. The tolerance
    // allows for rounding on the way through the store.
    EXPECT_NEAR(item.GetMatrix(MB::propInstanceRotate).m[0][1], turn.m[0][1], 1e-12);
    item.SetInteger(MB::propColliderClasses, 6);
    EXPECT_EQ(item.GetInteger(MB::propColliderClasses), 6);
    EXPECT_EQ(std::u16string(item.GetString(MB::propCullingMethod)), u"no_culling");
}

}  // namespace
