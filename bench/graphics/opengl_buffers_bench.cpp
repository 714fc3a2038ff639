// The OpenGL texture and vertex buffers on Mesa's llvmpipe, each beside the
// driver's own calls made directly (libOpenGL) with the same bytes, in the
// same run and on the same context:
// - a 1024 x 1024 32-bit image committed after a change of the whole image,
//   of a band of 128 rows and of a 96 x 96 rectangle, beside
//   glTexSubImage2D of the same rows or rectangle;
// - a mesh of 100,000 vertices whose positions change (the base buffer's
//   copy and bounds included), prepared for drawing, and the preparation
//   alone, beside glBufferSubData of the same positions.
// Every iteration ends with glFinish on both sides.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "common/image/mgl_image_buffer.h"
#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_texture_buffer.h"
#include "common/graphics/opengl/mgl_opengl_vertex_buffer.h"
#include "common/graphics/s3d/s3d_material.h"

namespace {

using namespace MirelGL;

// Times sending changed pixels and changed vertex positions to the driver, through the buffer
// classes and through bare calls. Each benchmark sets up its texture or buffer first, then repeats
// one change, its upload and a wait for the driver. In the class versions the change is announced
// or copied in first, and the commit or prepare that follows sends it. Both sides take their
// rectangles from BenchChange and their positions from BenchPositions, so the byte counts agree.
constexpr int32_t kBenchSide = 1024;
constexpr uint32_t kBenchVertices = 100000;

MGLOpenGLContext& BuffersContext() {
    static MGLOpenGLContext* context = [] {
        // Both variables must be in place before Create, because Mesa picks its driver from them
        // while loading.
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("GALLIUM_DRIVER", "llvmpipe", 1);
        auto* c = new MGLOpenGLContext;
        if (c->Create(MGLOpenGLContextParams{}) != 0) {
            std::abort();
        }
        return c;
    }();
    if (!context->IsCurrent()) {
        context->MakeCurrent();
    }
    return *context;
}

// The change of each case: x, y, width, height.
MGLRect BenchChange(int64_t nCase) {
    // Bytes per change are 1024 * 1024 * 4 = 4,194,304 for case 0, 1024 * 128 * 4 = 524,288 for
    // case 1 and 96 * 96 * 4 = 36,864 for the rest.
    switch (nCase) {
        case 0:
            return MGLRect{0, 0, kBenchSide, kBenchSide};
        case 1:
            // Centred, since (1024 - 128) / 2 = 448, and as wide as the image, so its rows follow
            // each other without gaps.
            return MGLRect{0, 448, kBenchSide, 128};
        default:
            // Narrower than the image, so each row of the rectangle starts a whole image line
            // after the one before.
            return MGLRect{300, 500, 96, 96};
    }
}

// Owns one image record from construction to destruction. It must not be copied, as each copy
// would release the same record.
struct BenchImage {
    BenchImage() {
        MGLImageBufferInfo info;
        // The structure is initialised first because only the format, depth, width and height are
        // set here.
        mglInitImageBufferInfo(&info);
        info.format = formatARGB;
        info.depth = 32;
        info.width = kBenchSide;
        info.height = kBenchSide;
        pRecord = mglCreateImageBuffer(&info, 0);
        // The pixels are filled as one run of 1024 * 1024 words, which relies on the lines lying
        // 4096 bytes apart in ascending order with no padding.
        auto* p = reinterpret_cast<uint32_t*>(pRecord->pImage);
        for (int64_t i = 0; i < int64_t(kBenchSide) * kBenchSide; ++i) {
            // The product is formed in 64 bits and cut to its low 32: pixel 1 gives 2654435761 and
            // pixel 2 gives 1013904226. The multiplier is odd, so no two pixels get the same
            // value.
            p[i] = uint32_t(i * 2654435761u);
        }
    }
    ~BenchImage() { mglReleaseImageBuffer(pRecord); }
    MGLImageBuffer* pRecord;
};

void BM_TextureBufferCommit(benchmark::State& state) {
    BuffersContext();
    BenchImage image;
    MGLOpenGLTextureBuffer texture;
    // The first commit stays outside the loop, which then measures updates of a texture that has
    // already been committed.
    texture.CommitBuffer(image.pRecord);
    const MGLRect change = BenchChange(state.range(0));
    for (auto _ : state) {
        // Only the notice is given. The pixels are not rewritten, so no time goes into changing
        // the image.
        texture.NotifyModified(image.pRecord, &change);
        texture.CommitBuffer(image.pRecord);
        // Without this wait the loop could time the queueing of the upload and not the upload
        // itself.
        glFinish();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * change.width * change.height * 4);
}
BENCHMARK(BM_TextureBufferCommit)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_GLTexSubImage2D(benchmark::State& state) {
    BuffersContext();
    BenchImage image;
    GLuint nTexture = 0;
    glGenTextures(1, &nTexture);
    glBindTexture(GL_TEXTURE_2D, nTexture);
    // A null pointer reserves the storage without sending pixels.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kBenchSide, kBenchSide, 0, GL_BGRA, GL_UNSIGNED_BYTE,
                 nullptr);
    const MGLRect change = BenchChange(state.range(0));
    // Tells the driver that source rows are 1024 pixels apart. Without it the 96-pixel rectangle
    // would be read as if its rows were packed together.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, kBenchSide);
    // Address of the rectangle's first pixel. With 4096-byte lines, case 2 starts at 500 * 4096 +
    // 300 * 4 = 2,049,200 bytes.
    const uint8_t* pFirst =
        image.pRecord->pImage + int64_t(change.y) * image.pRecord->pitchLine + change.x * 4;
    for (auto _ : state) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, change.x, change.y, change.width, change.height, GL_BGRA,
                        GL_UNSIGNED_BYTE, pFirst);
        glFinish();
    }
    // Unpack state belongs to the context the benchmarks share, so it is put back for later
    // uploads.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    glDeleteTextures(1, &nTexture);
    state.SetBytesProcessed(int64_t(state.iterations()) * change.width * change.height * 4);
}
BENCHMARK(BM_GLTexSubImage2D)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

std::vector<S3DFloatVector4> BenchPositions(float rShift) {
    std::vector<S3DFloatVector4> v(kBenchVertices);
    for (uint32_t i = 0; i < kBenchVertices; ++i) {
        // Lays the vertices out in rows of 317: vertex 1000 is column 49 of row 3. The shift moves
        // x alone.
        v[i] = {float(i % 317) + rShift, float(i / 317), 0.25f, 1.0f};
    }
    return v;
}

void BM_VertexBufferUpdate(benchmark::State& state) {
    MGLOpenGLContext& context = BuffersContext();
    // Two sets half a unit apart, used in turn, so each update brings positions that differ from
    // those in the buffer.
    const auto a = BenchPositions(0.0f), b = BenchPositions(0.5f);
    const std::vector<float> uv(2 * kBenchVertices, 0.5f);
    // Triangle i takes vertices i, i + 1 and i + 2, which gives 3 * 99,998 = 299,994 indices.
    std::vector<uint32_t> indices(3 * (kBenchVertices - 2));
    for (uint32_t i = 0; i < kBenchVertices - 2; ++i) {
        indices[3 * i] = i;
        indices[3 * i + 1] = i + 1;
        indices[3 * i + 2] = i + 2;
    }
    S3DMaterial material;
    MGLOpenGLVertexBuffer buffer;
    // The position array is passed twice, because the values in the second stream play no part in
    // the timing.
    buffer.AddIndexedPrimitiveList(&material, 0, 4, uint32_t(indices.size()), kBenchVertices,
                                   a.data(), a.data(), uv.data(), nullptr, indices.data());
    buffer.PrepareResource(&context);
    bool bFlip = false;
    for (auto _ : state) {
        bFlip = !bFlip;
        // Only positions are passed, with the same index and vertex counts as when the list was
        // added.
        buffer.UpdateIndexedPrimitiveList(0, 0, uint32_t(indices.size()), kBenchVertices,
                                          bFlip ? b.data() : a.data(), nullptr, nullptr, nullptr,
                                          nullptr);
        buffer.PrepareResource(&context);
        glFinish();
    }
    // A position is four floats, so an iteration counts 100,000 * 16 = 1,600,000 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * kBenchVertices * 16);
}
BENCHMARK(BM_VertexBufferUpdate)->Unit(benchmark::kMicrosecond);

// The upload alone: the positions marked changed, then prepared.
void BM_VertexBufferPrepare(benchmark::State& state) {
    MGLOpenGLContext& context = BuffersContext();
    const auto a = BenchPositions(0.0f);
    const std::vector<float> uv(2 * kBenchVertices, 0.5f);
    // One triangle is enough, since the indices do not change and all 100,000 vertices are still
    // in the buffer.
    const uint32_t indices[3] = {0, 1, 2};
    S3DMaterial material;
    MGLOpenGLVertexBuffer buffer;
    buffer.AddIndexedPrimitiveList(&material, 0, 4, 3, kBenchVertices, a.data(), a.data(),
                                   uv.data(), nullptr, indices);
    buffer.PrepareResource(&context);
    for (auto _ : state) {
        // Marks the positions without supplying new ones, which leaves out the copy and the bounds
        // that the update benchmark includes.
        buffer.MarkDirty(0, 1, vertexDirtyPositions);
        buffer.PrepareResource(&context);
        glFinish();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBenchVertices * 16);
}
BENCHMARK(BM_VertexBufferPrepare)->Unit(benchmark::kMicrosecond);

void BM_GLBufferSubData(benchmark::State& state) {
    BuffersContext();
    const auto a = BenchPositions(0.0f), b = BenchPositions(0.5f);
    GLuint nBuffer = 0;
    glGenBuffers(1, &nBuffer);
    glBindBuffer(GL_ARRAY_BUFFER, nBuffer);
    // Reserves 48 bytes a vertex, 4,800,000 in all. The loop rewrites the first 1,600,000 as one
    // unbroken run of positions.
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(kBenchVertices) * 48, nullptr, GL_STREAM_DRAW);
    bool bFlip = false;
    for (auto _ : state) {
        bFlip = !bFlip;
        glBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(kBenchVertices) * 16,
                        bFlip ? b.data() : a.data());
        glFinish();
    }
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glDeleteBuffers(1, &nBuffer);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBenchVertices * 16);
}
BENCHMARK(BM_GLBufferSubData)->Unit(benchmark::kMicrosecond);

}  // namespace
