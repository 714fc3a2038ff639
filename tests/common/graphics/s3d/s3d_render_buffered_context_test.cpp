// The buffered render context: frame slots, recording of 2D painting and
// geometry, gradients, replay into a direct context.
#include "common/graphics/s3d/s3d_render_buffered_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/image/paint/mgl_paint_buffer.h"
#include "common/graphics/s3d/mgl_image_no_shade_material.h"
#include "common/graphics/s3d/s3d_software_renderer.h"
#include "s3d_picture_support.h"
#include "s3d_recording_context.h"

namespace {

using namespace MirelGL;
using S3DTest::PictureImage;
using S3DTest::RecordingContext;

// Counts the context's own Flush calls.
class CountingBufferedContext : public S3DRenderBufferedContext {
public:
    // Painting calls made inside the base class reach this override through virtual dispatch, so
    // m_nFlushes shows when FillPolygon flushes by itself. The call is passed on, so recording
    // still behaves as in the plain context.
    int Flush() override {
        ++m_nFlushes;
        return S3DRenderBufferedContext::Flush();
    }
    int m_nFlushes = 0;
};

// The lines of the log that start with one of the given words.
std::vector<std::string> Filtered(const std::vector<std::string>& log,
                                  std::initializer_list<const char*> words) {
    // Lines keep their log order, so the result can be compared with an expected sequence while
    // unrelated log entries are ignored.
    std::vector<std::string> out;
    for (const std::string& line : log) {
        for (const char* w : words) {
            // rfind with start position 0 can match only at the beginning, which makes this a
            // prefix test. The break stops a line from being listed twice when two words fit it.
            if (line.rfind(w, 0) == 0) {
                out.push_back(line);
                break;
            }
        }
    }
    return out;
}

// Reads the first 64 or fewer indices of a mesh through GetMeshInfoAt, which gets a buffer of 64
// entries to fill. The longest list read by these tests has 12 indices, so a test with a bigger
// mesh needs a larger buffer. The 0xFFFFFFFF filling makes an index that was not written show up
// as a mismatch.
std::vector<uint32_t> MeshIndices(S3DRenderBuffer* pBuffer, uint32_t nMesh) {
    S3DMeshInfo info;
    std::vector<uint32_t> indices(64, 0xFFFFFFFFu);
    info.pIndices = indices.data();
    EXPECT_EQ(pBuffer->GetMeshInfoAt(&info, nMesh, 0), 0);
    // A null pIndices after the call means there are no indices to report and gives an empty
    // vector.
    indices.resize(info.pIndices != nullptr ? info.nIndices : 0);
    return indices;
}

const MGLVector2D kTriangle[3] = {{10, 10}, {40, 10}, {10, 40}};

TEST(S3DRenderBufferedContext, FillPolygonRecordsOneFanTriangleAndFlushesUnlessDelayable) {
    CountingBufferedContext context;
    S3DRenderBuffer* pBuffer = context.GetRecordingBuffer();
    ASSERT_NE(pBuffer, nullptr);
    EXPECT_EQ(context.FillPolygon(kTriangle, 3, 0xFF102030, 0.0, 0), 0);
    ASSERT_EQ(pBuffer->GetMeshCount(), 1u);
    EXPECT_EQ(MeshIndices(pBuffer, 0), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(pBuffer->GetMesh(0)->nKind, int32_t(S3D_PRIMITIVE_TRIANGLE_LIST));
    // The pointers are compared, so Get2DMaterial must hand out the same object for the same flags
    // and not a new one per call.
    EXPECT_EQ(pBuffer->GetMesh(0)->pMaterial, context.Get2DMaterial(0));
    // The fill with flags 0 has caused exactly one flush by now. The delayable fill below must
    // leave the counter at 1.
    EXPECT_EQ(context.m_nFlushes, 1);
    // Delayable: recorded, no flush.
    EXPECT_EQ(context.FillPolygon(kTriangle, 3, 0xFF102030, 0.0, paintDelayable), 0);
    EXPECT_EQ(pBuffer->GetMeshCount(), 2u);
    EXPECT_EQ(context.m_nFlushes, 1);
    // A pentagon is a fan of three triangles from its first point.
    const MGLVector2D pentagon[5] = {{0, 0}, {10, 0}, {12, 8}, {5, 12}, {-2, 8}};
    EXPECT_EQ(context.FillPolygon(pentagon, 5, 0xFF102030, 0.0, 0), 0);
    // This is mesh 2 because the two triangles recorded before stay in the buffer; the flush does
    // not remove them. Five points give 5 - 2 = 3 triangles, hence 9 indices.
    EXPECT_EQ(MeshIndices(pBuffer, 2), (std::vector<uint32_t>{0, 1, 2, 0, 2, 3, 0, 3, 4}));
    // The transformation stacks are balanced again.
    EXPECT_EQ(context.GetTransformationDepth(), 0u);
}

TEST(S3DRenderBufferedContext, MaterialsFollowTheDepthFlags) {
    S3DRenderBufferedContext context;
    struct Row {
        uint32_t nFlags;
        uint64_t nSurface;
    };
    // Without a depth flag the material ignores the depth buffer. When both depth flags are given,
    // the one that forbids writing wins, as the last row shows.
    const Row rows[] = {{0, s3dSurfaceNoZBuffer},
                        {paintWithZOrder, 0},
                        {paintWithZOrderNoWrite, s3dSurfaceNoWriteZBuffer},
                        {paintWithZOrder | paintWithZOrderNoWrite, s3dSurfaceNoWriteZBuffer}};
    for (const Row& row : rows) {
        const S3DSurfaceAttribute& a = context.Get2DMaterial(row.nFlags)->m_face.attribute;
        // Shadow and reflection are switched off in each row, whatever the depth flags say; only
        // nSurface varies.
        EXPECT_EQ(a.nFlags, s3dSurfaceNoShadowObject | s3dSurfaceNoReflectObject | row.nSurface)
            << row.nFlags;
        // Multiplying by white and adding zero leaves colours unchanged, so the material adds no
        // tint to the colours recorded with the vertices.
        EXPECT_EQ(a.rgbColorMul, 0xFFFFFFu);
        EXPECT_EQ(a.rgbColorAdd, 0u);
    }
}

TEST(S3DRenderBufferedContext, ClearDiscardsTheSlotAndLeavesAPendingClear) {
    S3DRenderBufferedContext context;
    EXPECT_TRUE(context.IsQueueIdle());
    // One recorded mesh is enough to make the queue busy, even though this fill has already been
    // flushed.
    context.FillPolygon(kTriangle, 3, 0xFF102030, 0.0, 0);
    EXPECT_FALSE(context.IsQueueIdle());
    EXPECT_EQ(context.FillClearTarget(0xFF0000FF, clearTargetColor), 0);
    // The clear is not recorded as a mesh. It empties the buffer of the slot and leaves its colour
    // and flags in the slot itself, to be carried out on replay.
    EXPECT_EQ(context.GetRecordingBuffer()->GetMeshCount(), 0u);
    const S3DRenderBufferedContext::FrameSlot& slot = context.GetSlot(0);
    EXPECT_TRUE(slot.bClearPending);
    EXPECT_EQ(slot.argbClear, 0xFF0000FFu);
    EXPECT_EQ(slot.nClearFlags, uint64_t{clearTargetColor});
    // The buffer holds no mesh here, yet the queue is not idle: a pending clear alone counts as
    // work.
    EXPECT_FALSE(context.IsQueueIdle());
    // ClearFrames drops the pending clear as well as recorded meshes, which FillClearTarget does
    // not do for its own clear.
    context.ClearFrames();
    EXPECT_TRUE(context.IsQueueIdle());
    EXPECT_FALSE(context.GetSlot(0).bClearPending);
}

TEST(S3DRenderBufferedContext, RefusedPaintsRecordNothing) {
    S3DRenderBufferedContext context;
    PictureImage image(8, 8);
    MGLImage empty;
    const MGLVector2D two[2] = {{0, 0}, {4, 4}};
    // Nine points are just what a mesh of 2 x 2 cells needs, (2 + 1) * (2 + 1), so the rows with
    // that size are refused for their other arguments and not for a short array.
    const MGLVector2D grid[9] = {};
    MGLPaintParam shaped{};
    shaped.nFlags = paintPolygonShaped;
    shaped.pVertices = two;
    shaped.countVertex = 2;
    MGLPaintParam plain{};
    struct Row {
        const char* pszName;
        int nExpected;
        int nResult;
    };
    // The paint calls run while this table is being built, from the first row to the last. Bad
    // images and polygons must return 1, bad meshes 3. For the largest sizes, 70000 * 70000 is
    // 4900000000, which 32 bits would cut to 605032704, and 0xFFFFFFFF columns plus one would give
    // 0 points a row.
    const Row rows[] = {
        {"shaped image with 2 vertices", 1, context.DrawImage(shaped, &image, nullptr)},
        {"image without image", 1, context.DrawImage(plain, nullptr, nullptr)},
        {"image without image object", 1, context.DrawImage(plain, &empty, nullptr)},
        {"polygon of 2 points", 1, context.FillPolygon(two, 2, 0xFF000000, 0, 0)},
        {"polygon without points", 1, context.FillPolygon(nullptr, 3, 0xFF000000, 0, 0)},
        {"points without points", 1, context.DrawPoints(nullptr, 3, 0xFF000000, 0, 0)},
        {"mesh of 0 columns", 3, context.DrawMesh(grid, nullptr, 0, 2, plain, &image, nullptr)},
        {"mesh of negative rows", 3,
         context.DrawMesh(grid, nullptr, 2, 0x80000000u, plain, &image, nullptr)},
        // 70000 x 70000 cells would wrap 32 bits and read far beyond the
        // points given.
        {"mesh beyond the cap", 3,
         context.DrawMesh(grid, nullptr, 70000, 70000, plain, &image, nullptr)},
        {"mesh whose point count wraps", 3,
         context.DrawMesh(grid, nullptr, 0xFFFFFFFFu, 1, plain, &image, nullptr)},
        {"mesh without points", 3,
         context.DrawMesh(nullptr, nullptr, 2, 2, plain, &image, nullptr)},
        {"mesh without image", 3, context.DrawMesh(grid, nullptr, 2, 2, plain, nullptr, nullptr)},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.nResult, row.nExpected) << row.pszName;
    }
    // A refusal must come before anything is stored or pushed: no partial mesh may remain, and the
    // transformation stack must be back at depth 0.
    EXPECT_EQ(context.GetRecordingBuffer()->GetMeshCount(), 0u);
    EXPECT_EQ(context.GetTransformationDepth(), 0u);
}

TEST(S3DRenderBufferedContext, ImagesAndMeshesUseTheImagesUnshadedMaterial) {
    S3DRenderBufferedContext context;
    PictureImage image(16, 8);
    MGLPaintParam param{};
    param.ptPaint = {5, 6};
    ASSERT_EQ(context.DrawImage(param, &image, nullptr), 0);
    S3DRenderBuffer* pBuffer = context.GetRecordingBuffer();
    ASSERT_EQ(pBuffer->GetMeshCount(), 1u);
    S3DMaterial* pSmooth = pBuffer->GetMesh(0)->pMaterial;
    MGLRect placement{};
    // Asking again with the same image object and flags must return the very material that was
    // recorded, so the lookup has to reuse materials. Flags 0 mean smoothing and no depth buffer.
    EXPECT_EQ(pSmooth, MGLImageNoShadeMaterialInterface::GetNoShadeMaterial(
                           image.GetImageObject(), &placement,
                           uint32_t(s3dSurfaceTextureSmoothing | s3dSurfaceNoZBuffer), 0));
    EXPECT_EQ(MeshIndices(pBuffer, 0), (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
    // Texture coordinates are the corners in image pixels; a source
    // rectangle moves them.
    const MGLRect clip = {4, 2, 8, 4};
    // The source rectangle is x, y, width, height: 4 + 8 = 12 and 2 + 4 = 6 give the far edges.
    // The corners go top left, bottom left, bottom right, top right.
    ASSERT_EQ(context.DrawImage(param, &image, &clip), 0);
    const S3DRenderMesh* p = pBuffer->GetMesh(1);
    ASSERT_NE(p->pTexCoords, nullptr);
    const float want[8] = {4, 2, 4, 6, 12, 6, 12, 2};
    for (int i = 0; i < 8; ++i) {
        EXPECT_FLOAT_EQ(p->pTexCoords[i], want[i]) << i;
    }
    // Additive paints take the additive material, unsmoothed ones the plain.
    param.nFlags = MirelGL::paintFunctionAdd | paintWithZOrder;
    // With paintWithZOrder the expected surface flags lose s3dSurfaceNoZBuffer. The additive blend
    // flag lies in the upper half of a 64-bit value, so it is shifted down by 32 and passed as a
    // separate argument.
    ASSERT_EQ(context.DrawImage(param, &image, nullptr), 0);
    EXPECT_EQ(pBuffer->GetMesh(2)->pMaterial,
              MGLImageNoShadeMaterialInterface::GetNoShadeMaterial(
                  image.GetImageObject(), &placement, uint32_t(s3dSurfaceTextureSmoothing),
                  uint32_t(s3dSurfaceBlendAdd >> 32)));
    // A 2 x 1 mesh: 6 points, two triangles a cell.
    const MGLVector2D grid[6] = {{0, 0}, {10, 0}, {20, 0}, {0, 10}, {10, 10}, {20, 10}};
    param.nFlags = 0;
    // Points are numbered row by row, three to a row. The first cell has corners 0, 3, 4, 1 and is
    // split along the diagonal from 0 to 4; the second repeats this one column further on.
    ASSERT_EQ(context.DrawMesh(grid, nullptr, 2, 1, param, &image, nullptr), 0);
    EXPECT_EQ(MeshIndices(pBuffer, 3), (std::vector<uint32_t>{0, 3, 4, 0, 4, 1, 1, 4, 5, 1, 5, 2}));
    const S3DRenderMesh* q = pBuffer->GetMesh(3);
    EXPECT_FLOAT_EQ(q->pTexCoords[2 * 2], 16.0f);     // column 2: the full width
    EXPECT_FLOAT_EQ(q->pTexCoords[2 * 4 + 1], 8.0f);  // row 1: the full height
    EXPECT_EQ(context.GetTransformationDepth(), 0u);
}

TEST(S3DRenderBufferedContext, GradientColours) {
    S3DRenderBufferedContext context;
    // Expected transform for a colour: the backdrop is multiplied by 255 - alpha in each channel
    // and the colour is added as it stands. For 0x80402010 the factor is 255 - 128 = 0x7F, giving
    // 0x7F7F7F and 0x402010.
    auto pair = [](uint32_t argb) {
        const uint32_t m = 255 - (argb >> 24);
        return std::make_pair(m * 0x010101u, argb & 0xFFFFFF);
    };
    auto at = [&](float x, float y, uint32_t argb = 0xFF000000, uint32_t nFlags = 0) {
        const S3DColorTransform c = context.FillColorAt(x, y, argb, nFlags);
        return std::make_pair(c.m_rgbMul, c.m_rgbAdd);
    };
    // Solid: the colour itself; with an apply field the add colour is scaled
    // by 256 - alpha first.
    EXPECT_EQ(at(0, 0, 0x80402010), pair(0x80402010));
    // Here 256 - 128 = 128, so each channel of the add colour is halved: 0x40, 0x20, 0x10 become
    // 0x20, 0x10, 0x08. The multiply colour stays as for a solid fill.
    EXPECT_EQ(at(0, 0, 0x80402010, MirelGL::paintApplyColorAdd),
              std::make_pair(0x7F7F7Fu, 0x201008u));

    const uint32_t two[2] = {0xFF000000, 0xFFFF8040};
    ASSERT_EQ(context.SetLinearGradient(0, 0, 10, 0, two, 2), 0);
    struct Row {
        float x;
        uint32_t argb;
    };
    // Fractions are cut, not rounded: halfway, 255 / 2 = 127.5 gives 0x7F, and at x = 2.5, 255 / 4
    // = 63.75 gives 0x3F. Outside the range from 0 to 10 the end colours hold and the gradient
    // does not repeat.
    const Row rows[] = {{5, 0xFF7F4020},   // halfway
                        {0, 0xFF000000},   // the start
                        {20, 0xFFFF8040},  // beyond the end: the last colour
                        {-5, 0xFF000000},  // before the start: the first colour alone
                        {2.5f, 0xFF3F2010}};
    for (const Row& row : rows) {
        // The gradient runs along x only, so the y of 3 must have no influence.
        EXPECT_EQ(at(row.x, 3), pair(row.argb)) << row.x;
    }
    // A huge position is clamped before it becomes an integer.
    EXPECT_EQ(at(3e30f, 0), pair(0xFFFF8040));
    // Converting a float this large to an integer is undefined in C++, so both signs are tried;
    // each must end at its own end colour.
    EXPECT_EQ(at(-3e30f, 0), pair(0xFF000000));

    // Angular with one colour draws that colour; with none, fills are solid.
    const uint32_t one[1] = {0xC0102030};
    // The alpha of the single colour has to survive too: 0xC0 leaves a multiply factor of 255 -
    // 192 = 0x3F.
    ASSERT_EQ(context.SetConicGradient(5, 5, 0.5f, one, 1), 0);
    EXPECT_EQ(context.GetGradientMode(), uint32_t(S3DRenderBufferedContext::gradientAngular));
    for (const float x : {0.0f, 9.0f, 5.0f}) {
        EXPECT_EQ(at(x, 1), pair(0xC0102030)) << x;
    }
    // A count of 0 is accepted with result 0 and works as a way to switch the gradient off, after
    // which the colour passed with the fill counts again.
    ASSERT_EQ(context.SetConicGradient(5, 5, 0.5f, one, 0), 0);
    EXPECT_EQ(context.GetGradientMode(), uint32_t(S3DRenderBufferedContext::gradientNone));
    EXPECT_EQ(at(0, 0, 0xFF123456), pair(0xFF123456));
    ASSERT_EQ(context.SetLinearGradient(0, 0, 1, 1, two, 0), 0);
    EXPECT_EQ(at(0, 0, 0xFF123456), pair(0xFF123456));
    // Three angular colours: a quarter turn after the start (upwards on
    // screen) is a quarter of the way through the first pair.
    const uint32_t three[3] = {0xFF000000, 0xFFFFFFFF, 0xFF000000};
    ASSERT_EQ(context.SetConicGradient(0, 0, 0.0f, three, 3), 0);
    EXPECT_EQ(at(10, 0), pair(0xFF000000));
    // A quarter of 255 is 63.75, cut to 0x3F in each channel.
    EXPECT_EQ(at(0, -10), pair(0xFF3F3F3F));
    // The fill records these colours per vertex.
    ASSERT_EQ(context.SetLinearGradient(0, 0, 10, 0, two, 2), 0);
    const MGLVector2D quad[4] = {{0, 0}, {5, 0}, {5, 5}, {0, 5}};
    // The white passed here does not show, because the gradient supplies the colours. Vertex 1
    // lies at x = 5 and gets the halfway colour 0x7F4020; vertex 0 gets opaque black, so both its
    // multiply and add colours are 0.
    ASSERT_EQ(context.FillPolygon(quad, 4, 0xFFFFFFFF, 0, 0), 0);
    const S3DRenderMesh* p = context.GetRecordingBuffer()->GetMesh(0);
    ASSERT_NE(p->pColors, nullptr);
    EXPECT_EQ(p->pColors[1].m_rgbAdd, 0x7F4020u);
    EXPECT_EQ(p->pColors[0].m_rgbAdd, 0u);
    EXPECT_EQ(p->pColors[0].m_rgbMul, 0u);
}

TEST(S3DRenderBufferedContext, ParallaxViewsSelectTheirSlots) {
    S3DRenderBufferedContext context;
    S3DRenderBuffer* pMono = context.GetRecordingBuffer();
    EXPECT_EQ(context.GetCurrentSlotIndex(), 0u);
    // Views run from -1 to 1 and use slot view + 1, so -1, meaning no eye, is slot 0. Values
    // outside that range return 1 and leave the selection as it was.
    EXPECT_EQ(context.SelectParallaxView(2), 1);
    EXPECT_EQ(context.GetCurrentSlotIndex(), 0u);
    EXPECT_EQ(context.GetRecordingBuffer(), pMono);
    EXPECT_EQ(context.SelectParallaxView(-2), 1);
    EXPECT_EQ(context.GetRecordingBuffer(), pMono);
    EXPECT_EQ(context.GetSlot(1).pBuffer, nullptr);  // made when first selected
    ASSERT_EQ(context.SelectParallaxView(0), 0);
    EXPECT_EQ(context.GetCurrentSlotIndex(), 1u);
    S3DRenderBuffer* pEye = context.GetRecordingBuffer();
    EXPECT_NE(pEye, pMono);
    EXPECT_EQ(context.GetSlot(1).pBuffer, pEye);
    // GetFrameBuffer takes a view number while GetSlot takes a slot index: view 0 and slot 1 name
    // the same buffer. An unknown view gives null.
    EXPECT_EQ(context.GetFrameBuffer(0), pEye);
    EXPECT_EQ(context.GetFrameBuffer(5), nullptr);
    context.FillPolygon(kTriangle, 3, 0xFF102030, 0.0, 0);
    EXPECT_EQ(pEye->GetMeshCount(), 1u);
    // Recording goes only to the selected slot; the buffer of view -1 stays empty although it was
    // made first.
    EXPECT_EQ(pMono->GetMeshCount(), 0u);
    ASSERT_EQ(context.SelectParallaxView(-1), 0);
    EXPECT_EQ(context.GetRecordingBuffer(), pMono);
    // ResetFrames gives a fresh set of slots for the current view.
    context.ResetFrames();
    EXPECT_EQ(context.GetSlot(1).pBuffer, nullptr);
    EXPECT_TRUE(context.IsQueueIdle());
    // The buffer is asked for again because pMono and pEye were taken before the reset. Slot 0 has
    // a buffer at once, being the current view, while slot 1 waits until it is selected.
    EXPECT_EQ(context.GetRecordingBuffer(), context.GetSlot(0).pBuffer);
}

TEST(S3DRenderBufferedContext, CapacityAndBufferSize) {
    S3DRenderBufferedContext context;
    S3DRenderingCapacity capacity;
    // A leftover value is planted so that the check for 0 below proves that GetRenderingCapacity
    // overwrites this word and does not just fill in the first ones.
    capacity.nWord[7] = 99;
    context.GetRenderingCapacity(&capacity);
    EXPECT_EQ(capacity.nFlags, 3u);
    EXPECT_EQ(capacity.nWord[0], 1u);
    EXPECT_EQ(capacity.nWord[7], 0u);
    EXPECT_EQ(context.SetRenderingBufferSize(100), 0);
    EXPECT_EQ(context.Finish(), 0);
}

// Three triangles at three depths in one group come back sorted far to
// near when the group is flushed; a triangle of the next group stays after
// them.
TEST(S3DRenderBufferedContext, GroupsAreSortedOnFlush) {
    S3DRenderBufferedContext context;
    S3DMaterial material;
    auto add = [&](float z, uint32_t nVertices) {
        // The number of vertices serves as a name tag: it is the last figure in the log line,
        // while the indices use only the first three points. It must be at least 3, as points 1
        // and 2 are written below.
        std::vector<S3DFloatVector4> pos(nVertices, S3DFloatVector4{0, 0, z, 0});
        pos[1].x = 10;
        pos[2].y = 10;
        const uint32_t idx[3] = {0, 1, 2};
        return context.AddIndexedTriangleList(&material, 0, 1, nVertices, pos.data(), nullptr,
                                              nullptr, nullptr, idx);
    };
    ASSERT_EQ(add(100, 3), 0);
    ASSERT_EQ(add(300, 4), 0);
    ASSERT_EQ(add(200, 5), 0);
    EXPECT_EQ(context.Flush(), 0);
    // At z = 900 this triangle is the farthest, yet it must come last: sorting stays within a
    // group, and the Flush before it closed that group. Within the first group, depths 300, 200,
    // 100 give the tags 4, 5, 3.
    ASSERT_EQ(add(900, 6), 0);
    context.Flush();
    RecordingContext target;
    ASSERT_EQ(context.RenderFramesTo(&target), 0);
    EXPECT_EQ(Filtered(target.m_log, {"AddIndexed"}),
              (std::vector<std::string>{
                  "AddIndexedPrimitiveList 4 3 4", "AddIndexedPrimitiveList 4 3 5",
                  "AddIndexedPrimitiveList 4 3 3", "AddIndexedPrimitiveList 4 3 6"}));
}

// Records one triangle as a group of its own in the selected view. As above, nVertices tells the
// triangles apart in the log and must be at least 3.
void RecordTriangle(S3DRenderBufferedContext& context, uint32_t nVertices) {
    std::vector<S3DFloatVector4> pos(nVertices, S3DFloatVector4{0, 0, 100, 0});
    pos[1].x = 10;
    pos[2].y = 10;
    const uint32_t idx[3] = {0, 1, 2};
    S3DMaterial* pMaterial = S3DMaterial::m_defaultMaterials()[0];
    context.AddIndexedTriangleList(pMaterial, 0, 1, nVertices, pos.data(), nullptr, nullptr,
                                   nullptr, idx);
    context.Flush();
}

TEST(S3DRenderBufferedContext, MonoFrameIsDrawnOnceWithoutAView) {
    S3DRenderBufferedContext context;
    context.FillClearTarget(0xFF112233, 0);
    RecordTriangle(context, 3);
    RecordingContext target;
    // The target starts on another view so that the switch to -1 is a real change. Clear then
    // empties the log, keeping this set-up call out of the comparison.
    target.SelectParallaxView(1);
    target.Clear();
    ASSERT_EQ(context.RenderFramesTo(&target), 0);
    EXPECT_EQ(Filtered(target.m_log,
                       {"SelectParallaxView", "FillClearTarget", "AddIndexed", "SetCamera"}),
              (std::vector<std::string>{"SelectParallaxView -1", "FillClearTarget ff112233 0",
                                        "AddIndexedPrimitiveList 4 3 3"}));
    // The replay leaves the target on view -1 and does not go back to the view it had before.
    EXPECT_EQ(target.CurrentParallaxView(), -1);
    // An idle context replays nothing but the view.
    context.ClearFrames();
    target.Clear();
    ASSERT_EQ(context.RenderFramesTo(&target), 0);
    EXPECT_EQ(Filtered(target.m_log, {"FillClearTarget", "AddIndexed"}).size(), 0u);
    EXPECT_EQ(context.RenderFramesTo(nullptr), 3);
}

TEST(S3DRenderBufferedContext, StereoFrameGivesEachEyeTheMonoBufferThenItsOwn) {
    S3DRenderBufferedContext context;
    const double camera[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double position[3] = {1, 2, 3};
    context.SetCamera(camera, position);
    // An offset of 10 moves the left eye from x = 1 to 11 and the right eye to -9; the camera axes
    // stay as they are.
    context.SetParallax(10.0, 0.0, 0.0);  // no convergence: eyes only shifted
    RecordTriangle(context, 3);           // no view
    ASSERT_EQ(context.SelectParallaxView(0), 0);
    context.FillClearTarget(0xFF000010, 1);
    RecordTriangle(context, 4);  // left eye
    ASSERT_EQ(context.SelectParallaxView(1), 0);
    RecordTriangle(context, 5);  // right eye
    context.SelectParallaxView(-1);

    RecordingContext target;
    const double targetCamera[9] = {0, 1, 0, 1, 0, 0, 0, 0, 1};
    const double targetPosition[3] = {7, 8, 9};
    // This camera differs from the recorded one in axes and position, so the last log line can
    // prove that the target gets its own camera back after the replay.
    target.SetCamera(targetCamera, targetPosition);
    target.Clear();
    // For each eye, the buffer of view -1 is drawn with the shifted camera, then the eye's own
    // buffer with the unshifted one. Only the left eye was given a clear, so the right eye has
    // none in the log.
    ASSERT_EQ(context.RenderFramesTo(&target), 0);
    const std::string own = "SetCamera 1 0 0 0 1 0 0 0 1 / 1 2 3";
    EXPECT_EQ(Filtered(target.m_log,
                       {"SelectParallaxView", "FillClearTarget", "AddIndexed", "SetCamera"}),
              (std::vector<std::string>{
                  "SelectParallaxView 0", "FillClearTarget ff000010 1",
                  "SetCamera 1 0 0 0 1 0 0 0 1 / 11 2 3", "AddIndexedPrimitiveList 4 3 3", own,
                  "AddIndexedPrimitiveList 4 3 4", "SelectParallaxView 1",
                  "SetCamera 1 0 0 0 1 0 0 0 1 / -9 2 3", "AddIndexedPrimitiveList 4 3 3", own,
                  "AddIndexedPrimitiveList 4 3 5", "SelectParallaxView -1",
                  "SetCamera 0 1 0 1 0 0 0 0 1 / 7 8 9"}));
    // A clear of the no-view slot goes to both eyes, instead of an eye's own.
    context.ClearFrames();
    context.FillClearTarget(0xFF000020, 0);
    context.SelectParallaxView(1);
    context.FillClearTarget(0xFF000030, 0);
    // Only the right eye has content of its own now, yet both eyes are replayed, and its colour
    // 0xFF000030 gives way to 0xFF000020.
    RecordTriangle(context, 5);
    target.Clear();
    ASSERT_EQ(context.RenderFramesTo(&target), 0);
    EXPECT_EQ(
        Filtered(target.m_log, {"FillClearTarget"}),
        (std::vector<std::string>{"FillClearTarget ff000020 0", "FillClearTarget ff000020 0"}));
}

// ---- pictures: 2D painting recorded here and replayed into the software
// renderer, against the 2D paint engine painting it directly ----

constexpr int32_t kPaintWidth = 160;
// The scene below stays within x 8 to 150 and y 8 to 116. A shape added outside 160 x 120 would be
// cut off and not compared.
constexpr int32_t kPaintHeight = 120;

void FillChecker(PictureImage& image) {
    MGLImageBufferInfo info{};
    auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, lockWrite, nullptr));
    for (int32_t y = 0; y < info.height; ++y) {
        for (int32_t x = 0; x < info.width; ++x) {
            // Blocks of 2 x 2 pixels alternate: (0, 0) gives 0 and the blue, (2, 0) gives 1 and
            // the yellow, (2, 2) gives 2 and the blue again.
            const uint32_t v = ((x / 2 + y / 2) & 1) != 0 ? 0xFFE0C040u : 0xFF2060A0u;
            // The row offset uses pitchLine, as a row may be longer than 4 * width bytes, and is
            // computed in 64 bits. Four bytes are written per pixel, so the image must have 32-bit
            // pixels.
            std::memcpy(p + int64_t(y) * info.pitchLine + 4 * x, &v, 4);
        }
    }
    image.UnlockBuffer(lockWrite);
}

// The 2D scene: opaque and translucent fills, a linear gradient, a rotated
// rectangle, a magnified image and a warped mesh of it.
template <class Context>
void PaintScene(Context& context, PictureImage& source) {
    // The clear has to come first, because in the buffered context it throws away what the slot
    // has recorded so far.
    context.FillClearTarget(0xFF203040, 0);
    context.FillRectangle(8, 8, 40, 30, 0xFFC02020, 0, 0);
    const MGLVector2D polygon[5] = {{30, 20}, {70, 14}, {84, 40}, {60, 60}, {24, 48}};
    // The polygon overlaps the red rectangle, so its alpha of 0x80 is tested over two different
    // backdrops.
    context.FillPolygon(polygon, 5, 0x80404000, 0, 0);
    const uint32_t colors[2] = {0xFF0000FF, 0xFFFFFF00};
    // The gradient spans x from 90 to 150, exactly the width of the rectangle that follows.
    context.SetLinearGradient(90, 0, 150, 0, colors, 2);
    context.FillRectangle(90, 8, 60, 24, 0xFFFFFFFF, 0, 0);
    // Without this the rotated rectangle would be filled from the gradient and not with its own
    // green.
    context.SetSolidFill();
    context.PushTransformation();
    // Since 0.8 * 0.8 + 0.6 * 0.6 = 1, this rotates without scaling, by about 37 degrees, and
    // moves the origin to (120, 40). The pop below keeps it away from the image and the mesh.
    context.SetTransformation(MGLAffine(0.8f, 0.6f, -0.6f, 0.8f, 120, 40), 0);
    context.FillRectangle(0, 0, 24, 12, 0xFF30C060, 0, 0);
    context.PopTransformation();
    MGLPaintParam param{};
    param.nFlags = MirelGL::paintUnsmoothStretch;
    param.ptPaint = {10, 70};
    const MGLAffine twice(2, 0, 0, 2, 0, 0);
    // param keeps a pointer to the matrix, so twice must live until DrawImage has returned. The 16
    // x 16 source covers 32 x 32 pixels.
    param.pAffine = &twice;
    context.DrawImage(param, &source, nullptr);
    const MGLVector2D grid[9] = {{70, 70},  {95, 66},  {120, 70}, {66, 90},  {95, 92},
                                 {124, 90}, {70, 112}, {95, 116}, {120, 112}};
    MGLPaintParam mesh{};
    mesh.nFlags = MirelGL::paintUnsmoothStretch;
    context.DrawMesh(grid, nullptr, 2, 2, mesh, &source, nullptr);
}

std::vector<uint32_t> PaintDirectly() {
    PictureImage target(kPaintWidth, kPaintHeight), source(16, 16);
    FillChecker(source);
    MGLPaintBuffer context;
    EXPECT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
    PaintScene(context, source);
    // Painting has to be finished before the target is detached and its pixels are read.
    context.Flush();
    context.DetachTargetImage();
    return target.Pixels();
}

std::vector<uint32_t> PaintRecordedAndReplayed() {
    PictureImage target(kPaintWidth, kPaintHeight), source(16, 16);
    FillChecker(source);
    S3DRenderBufferedContext context;
    // Recording needs no target; the renderer is created only afterwards, and target stays
    // untouched until RenderFramesTo. The source image is kept alive over both steps.
    PaintScene(context, source);
    S3DSoftwareRenderer renderer;
    EXPECT_EQ(renderer.AttachTargetImage(&target, nullptr, nullptr), 0);
    EXPECT_EQ(context.RenderFramesTo(&renderer), 0);
    renderer.Finish();
    renderer.DetachTargetImage();
    context.ClearFrames();
    return target.Pixels();
}

TEST(S3DRenderBufferedContext, PaintingReplayedMatchesThePaintEngine) {
    const std::vector<uint32_t> direct = PaintDirectly();
    const std::vector<uint32_t> replayed = PaintRecordedAndReplayed();
    // Both pictures are stored before the comparison, so they can be looked at when it fails. An
    // empty result means the picture could not be kept.
    EXPECT_FALSE(
        S3DTest::KeepPicture("s3d_buffered_paint_direct.png", direct, kPaintWidth, kPaintHeight)
            .empty());
    EXPECT_FALSE(
        S3DTest::KeepPicture("s3d_buffered_paint_replayed.png", replayed, kPaintWidth, kPaintHeight)
            .empty());
    const S3DTest::PictureComparison c =
        S3DTest::ComparePictures(direct, replayed, kPaintWidth, kPaintHeight, 3);
    // Most of the picture is away from edges and agrees within 3/255 (the
    // gradient: interpolated vertex colours against the paint engine's
    // colour ramp).
    EXPECT_GT(c.nInner, size_t(kPaintWidth * kPaintHeight) / 2);
    EXPECT_EQ(c.nInnerOver, 0u) << "largest inner difference " << c.nInnerMax;
    // The rasterisers' edge rules differ; most edge pixels still agree.
    EXPECT_LT(c.nEdgeDiffering, c.nEdge / 2)
        << c.nEdgeDiffering << " of " << c.nEdge << " edge pixels differ";
    // Printed on success as well, so a slow drift towards the limits can be seen before a check
    // fails.
    std::printf("buffered paint: %zu of %zu edge pixels differ, largest inner difference %d\n",
                c.nEdgeDiffering, c.nEdge, c.nInnerMax);
}

}  // namespace
