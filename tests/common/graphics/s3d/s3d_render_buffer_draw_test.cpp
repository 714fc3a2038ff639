/*
 * Checks what a render buffer sends when it is played back: meshes are recorded into an
 * S3DRenderBuffer, drawn into a logging sink, and the sink's lines are compared with an expected
 * sequence. State, transformations and shader parameters have to be set before a mesh is added,
 * because a mesh is drawn with what was current at that moment. The cases cover plain playback,
 * playback per instance, merged references to other buffers, and runs of meshes handed over as
 * vertex buffers. Later cases run one set of buffer shapes through both the expanded and the whole
 * form of instanced drawing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/graphics/s3d/s3d_render_buffer.h"

using namespace MirelGL;

namespace {

// The recording context with the stack, shader and state calls logged too.
class DrawSink : public S3DTest::RecordingContext {
public:
    // The array pointers of the latest AddIndexedPrimitiveList call, kept without copying. They
    // can be compared or read only while the buffer that was drawn still owns the arrays.
    const S3DFloatVector4* m_pLastPositions = nullptr;
    const float* m_pLastTexCoords = nullptr;
    const S3DColorTransform* m_pLastColors = nullptr;
    // The result each AddIndexedPrimitiveList call gives back; anything but 0 plays a failing back
    // end, though the call is still logged.
    int m_nFailAdd = 0;

    int PushTransformation() override {
        // Logged whatever m_bLogState says. When that is on, the recording context adds its own
        // "PushTransformation" line after this one.
        m_log.push_back("Push");
        return RecordingContext::PushTransformation();
    }
    int PopTransformation() override {
        m_log.push_back("Pop");
        return RecordingContext::PopTransformation();
    }
    int AddMatrixTransformation(const double* m, const double* o, const S3DColorTransform* c,
                                uint32_t t) override {
        // Keeps only the first matrix element and the x offset, enough to tell scale and shift
        // apart in these cases. With m_bLogState on, the full values follow in a second line.
        m_log.push_back(S3DTest::Format("AddMatrixTransformation %g %g / %s %u", m[0], o[0],
                                        c != nullptr ? "color" : "none", t));
        return RecordingContext::AddMatrixTransformation(m, o, c, t);
    }
    int SetCustomShader(SSystem::SObject* p) override {
        // Tells only whether there is an object, so expected logs need no addresses.
        m_log.push_back(p != nullptr ? "SetCustomShader object" : "SetCustomShader null");
        return RecordingContext::SetCustomShader(p);
    }
    int ClearShaderParameters() override {
        // Stops here instead of going on to the recording context, as SetShaderParameter does too:
        // for this sink the shader parameters exist only as log lines.
        m_log.push_back("ClearShaderParameters");
        return 0;
    }
    int SetShaderParameter(const char16_t*, uint32_t nType, const void*, uint32_t n) override {
        m_log.push_back(S3DTest::Format("SetShaderParameter %u %u", nType, n));
        return 0;
    }
    int AddIndexedPrimitiveList(S3DMaterial* m, uint32_t f, uint32_t nKind, uint32_t nIndices,
                                uint32_t nVertices, const S3DFloatVector4* p,
                                const S3DFloatVector4* n, const float* t,
                                const S3DColorTransform* c, const uint32_t* i) override {
        m_pLastPositions = p;
        m_pLastTexCoords = t;
        m_pLastColors = c;
        // The base writes the log line, but its result of 0 is dropped in favour of m_nFailAdd.
        RecordingContext::AddIndexedPrimitiveList(m, f, nKind, nIndices, nVertices, p, n, t, c, i);
        return m_nFailAdd;
    }
    // The log without the matrix details.
    std::vector<std::string> Short() const {
        std::vector<std::string> out;
        for (const std::string& s : m_log) {
            // Cuts at the first space. A line without one, such as "Pop", makes find return npos,
            // and substr then takes the whole line.
            out.push_back(s.substr(0, s.find(' ')));
        }
        return out;
    }
};

// Corners of a unit square in the xy plane; point 1 has x = 1, which the bone case relies on.
const S3DFloatVector4 kQuad[4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 1, 0, 0}};
const double kDrawTestIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Adds one mesh of kind 0 with four vertices and no indices, hence the "0 0 4" in the logs. A
// failed ASSERT_EQ leaves only this helper, so the calling test goes on with a failure recorded.
void AddPoints(S3DRenderBuffer& b, S3DMaterial* m = nullptr) {
    ASSERT_EQ(b.AddIndexedPrimitiveList(m, 0, 0, 0, 4, kQuad, nullptr, nullptr, nullptr, nullptr),
              0);
}

}  // namespace

TEST(S3DRenderBufferDraw, StateIsSentOnlyWhenItChanges) {
    S3DRenderBuffer b;
    const double offset[3] = {1, 2, 3};
    // Both meshes added next carry this transformation, and it is sent for each of them even
    // though it is the same.
    b.SetMatrixTransformation(kDrawTestIdentity, offset, nullptr, 0);
    AddPoints(b);
    AddPoints(b);  // the same state record
    // Starts a new state record for the third mesh, while the transformation set above stays in
    // force.
    b.SetShadingFlag(0x4);
    AddPoints(b);
    DrawSink sink;
    // Mask 0 leaves no mesh out, the range from 0 to -1 means all meshes, and 0 instances asks for
    // one plain draw.
    EXPECT_EQ(b.RenderBufferTo(&sink, 0, 0, -1, 0, nullptr, nullptr), 0);
    // The state is sent ahead of mesh 0 and again ahead of mesh 2, whose shading flag differs;
    // mesh 1 gets only its transformation. One Push and Pop pair encloses all three.
    const std::vector<std::string> expected = {
        "Push",
        "ClearShaderParameters",  // the default state: no block to send
        "SetMatrixTransformation",
        "AddIndexedPrimitiveList",
        "SetMatrixTransformation",
        "AddIndexedPrimitiveList",
        "SetOptionalFeature",
        "ClearShaderParameters",
        "SetMatrixTransformation",
        "AddIndexedPrimitiveList",
        "Pop",
    };
    EXPECT_EQ(sink.Short(), expected);
    // A null sink is refused with result 3.
    EXPECT_EQ(b.RenderBufferTo(nullptr, 0, 0, -1, 0, nullptr, nullptr), 3);
    DrawSink none;
    // Starting at 3 in a buffer of three meshes gives an empty range: this succeeds, and not even
    // the Push and Pop are sent.
    EXPECT_EQ(b.RenderBufferTo(&none, 0, 3, -1, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(none.m_log.empty());
}

TEST(S3DRenderBufferDraw, MasksDisabledMeshesAndFailures) {
    S3DRenderBuffer b;
    S3DSurfaceAttribute a;
    // The flag sits on the material, and RenderBufferTo compares it with the mask it is given.
    // Mesh 0 is thus left out only by a draw that passes this flag.
    a.nFlags = s3dSurfaceNoShadowObject;
    S3DMaterial shadowless(a);
    AddPoints(b, &shadowless);
    AddPoints(b);
    b.SetShadingFlag(0x4);
    AddPoints(b);
    // The range is half open, so 2 to 3 disables mesh 2 alone.
    b.EnableToRenderMesh(2, 3, false);
    DrawSink sink;
    EXPECT_EQ(b.RenderBufferTo(&sink, s3dSurfaceNoShadowObject, 0, -1, 0, nullptr, nullptr), 0);
    // The masked mesh's state is still sent; the disabled one sends nothing.
    const std::vector<std::string> expected = {
        "Push", "ClearShaderParameters", "ClearShaderParameters", "AddIndexedPrimitiveList", "Pop"};
    EXPECT_EQ(sink.Short(), expected);
    // A failing sink call does not stop the drawing; its result comes back.
    DrawSink failing;
    // With mask 0 both enabled meshes are drawn and both report 5.
    failing.m_nFailAdd = 5;
    EXPECT_EQ(b.RenderBufferTo(&failing, 0, 0, -1, 0, nullptr, nullptr), 5);
    // The closing Pop has to come even after failures, or the sink's transformation stack would
    // stay one level too deep.
    EXPECT_EQ(failing.Short().back(), "Pop");
}

TEST(S3DRenderBufferDraw, InstancesPushEachTransformation) {
    S3DRenderBuffer b;
    AddPoints(b);
    // Each matrix is four rows of four, with the offset in elements 3, 7 and 11 and a common
    // divisor in element 15. The third one divides to scale 2 / 2 = 1 and offset 4 / 2 = 2.
    const float matrices[48] = {1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,  // offset 5
                                1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0,  // w 0: skipped
                                2, 0, 0, 4, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2};
    // The alpha byte becomes a transparency of 255 minus alpha: 0x80 gives 255 - 128 = 127, and
    // 0xFF gives 0.
    const S3DColorTransform colors[3] = {{0x80FFFFFF, 0}, {0xFFFFFFFF, 0}, {0xFFFFFFFF, 0}};
    DrawSink sink;
    EXPECT_EQ(b.RenderBufferTo(&sink, 0, 0, -1, 3, matrices, colors), 0);
    // Two pushes an instance: the outer one holds the instance's transformation, the inner one is
    // the buffer's own bracket. The state is sent anew for the second drawn instance, and the
    // skipped one leaves no line at all.
    const std::vector<std::string> expected = {"Push",
                                               "AddMatrixTransformation 1 5 / color 127",
                                               "Push",
                                               "ClearShaderParameters",
                                               "AddIndexedPrimitiveList 0 0 4",
                                               "Pop",
                                               "Pop",
                                               "Push",
                                               "AddMatrixTransformation 1 2 / color 0",
                                               "Push",
                                               "ClearShaderParameters",
                                               "AddIndexedPrimitiveList 0 0 4",
                                               "Pop",
                                               "Pop"};
    EXPECT_EQ(sink.m_log, expected);
}

// An instance matrix whose scale m[15] is 0 or not finite would divide the
// matrix into infinities or NaNs: such an instance is skipped, the others are
// drawn.
TEST(S3DRenderBufferDraw, InstancesWithoutAFiniteScaleAreSkipped) {
    const float kInf = std::numeric_limits<float>::infinity();
    // Both signs of zero and of infinity are listed, as each has to be caught. 0.5 is there to
    // show that a scale other than 1 is divided out and not rejected.
    const struct {
        float rScale;
        bool bDrawn;
    } cases[] = {{1.0f, true},
                 {0.5f, true},
                 {0.0f, false},
                 {-0.0f, false},
                 {kInf, false},
                 {-kInf, false},
                 {std::numeric_limits<float>::quiet_NaN(), false}};
    for (const auto& c : cases) {
        S3DRenderBuffer b;
        AddPoints(b);
        float m[16] = {1, 0, 0, 3, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
        // Overwrites the 0 in the last element, so the cases differ in nothing but the scale.
        m[15] = c.rScale;
        DrawSink sink;
        EXPECT_EQ(b.RenderBufferTo(&sink, 0, 0, -1, 1, m, nullptr), 0) << c.rScale;
        if (c.bDrawn) {
            // The seven lines are two pushes, the transformation, the state, the list and two
            // pops. It is an ASSERT because the next check indexes the log.
            ASSERT_EQ(sink.m_log.size(), 7u) << c.rScale;
            // For a scale of 0.5 this is 1 / 0.5 = 2 and 3 / 0.5 = 6; without colours the line
            // ends in "none 0".
            EXPECT_EQ(sink.m_log[1], S3DTest::Format("AddMatrixTransformation %g %g / none 0",
                                                     1.0 / c.rScale, 3.0 / c.rScale));
        } else {
            // Skipping happens before the Push, so the stack is not touched either.
            EXPECT_TRUE(sink.m_log.empty()) << c.rScale;
        }
    }
}

TEST(S3DRenderBufferDraw, LikeReferencesBecomeOneInstancedReference) {
    S3DRenderBuffer inner;
    AddPoints(inner);
    S3DRenderBuffer b;
    const double offsets[3][3] = {{10, 0, 0}, {20, 0, 0}, {30, 0, 0}};
    for (const auto& o : offsets) {
        // Each reference differs from the others only in its x offset of 10, 20 or 30.
        b.SetMatrixTransformation(kDrawTestIdentity, o, nullptr, 0);
        ASSERT_EQ(b.AddVertexBuffer(nullptr, 0, &inner, 0, -1, 0, nullptr, nullptr), 0);
    }
    // A different transformation does not make a new state record, so the first and last
    // references still share one.
    ASSERT_EQ(b.GetMesh(0)->pState, b.GetMesh(2)->pState);
    DrawSink sink;
    EXPECT_EQ(b.RenderBufferTo(&sink, 0, 0, -1, 0, nullptr, nullptr), 0);
    // The three references arrive as one call with three instances, placed under the first one's
    // transformation with offset 10. That is why 20 and 30 appear nowhere in the log.
    const std::vector<std::string> expected = {
        "Push",
        "ClearShaderParameters",
        "SetMatrixTransformation 1 0 0 0 1 0 0 0 1 / 10 0 0 / ffffff 000000 0",
        "SetMatrixTransformation 1 0 0 0 1 0 0 0 1 / 10 0 0 / ffffff 000000 0",
        "AddVertexBuffer 0 1 3",
        "Pop"};
    EXPECT_EQ(sink.m_log, expected);
    // The instance matrices are relative to the first reference, 16 floats apart: 10 - 10 = 0, 20
    // - 10 = 10 and 30 - 10 = 20.
    const float* m = b.GetInstanceMatrixArray();
    EXPECT_EQ(m[3], 0.0f);
    EXPECT_EQ(m[16 + 3], 10.0f);
    EXPECT_EQ(m[32 + 3], 20.0f);

    // A disabled reference inside the run is passed over.
    b.EnableToRenderMesh(1, 2, false);
    DrawSink second;
    b.RenderBufferTo(&second, 0, 0, -1, 0, nullptr, nullptr);
    EXPECT_EQ(second.m_log[4], "AddVertexBuffer 0 1 2");
    // A single reference goes with its own instances.
    DrawSink single;
    b.RenderBufferTo(&single, 0, 2, 3, 0, nullptr, nullptr);
    EXPECT_EQ(single.m_log[3], "AddVertexBuffer 0 1 0");
}

TEST(S3DRenderBufferDraw, InstanceAlphaAndColours) {
    S3DRenderBuffer b;
    // Covers the smallest step, the middle, a value above the range and fully opaque. The expected
    // alphas fit 256 minus the stored transparency, held at 255: 1 gives 255, 128 gives 128, 256
    // gives 0 and 0 gives 255.
    const uint32_t transparencies[] = {1, 128, 300, 0};
    for (uint32_t t : transparencies) {
        b.SetMatrixTransformation(kDrawTestIdentity, nullptr, nullptr, t);
        AddPoints(b);
    }
    b.ResetTransformation();
    AddPoints(b);  // no snapshot
    const double origin[3] = {0, 0, 0};
    // The end of 99 is cut to the five meshes present, and the result is the number of matrices
    // built.
    ASSERT_EQ(b.BuildInstanceMatrices(0, 99, origin), 5u);
    const S3DColorTransform* c = b.GetInstanceColorArray();
    EXPECT_EQ(c[0].m_rgbMul >> 24, 255u);
    EXPECT_EQ(c[1].m_rgbMul >> 24, 128u);
    EXPECT_EQ(c[2].m_rgbMul >> 24, 0u);  // stored as 256
    EXPECT_EQ(c[3].m_rgbMul >> 24, 255u);
    // A mesh without a snapshot gets plain white at full alpha.
    EXPECT_EQ(c[4].m_rgbMul, 0xFFFFFFFFu);

    // A reference's own instances multiply into its base.
    S3DRenderBuffer refs;
    const S3DColorTransform half = {0x00808080, 0};
    const double offset[3] = {1, 0, 0};
    refs.SetMatrixTransformation(kDrawTestIdentity, offset, &half, 128);
    // Scales by 2 and shifts x by 3, to be combined with the reference's own shift of 1.
    const float inst[16] = {2, 0, 0, 3, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
    const S3DColorTransform ic = {0xFF40FF20, 0x000010};
    ASSERT_EQ(refs.AddVertexBuffer(nullptr, 0, &b, 0, -1, 1, inst, &ic), 0);
    ASSERT_EQ(refs.BuildInstanceMatrices(0, 1, origin), 1u);
    const float* m = refs.GetInstanceMatrixArray();
    EXPECT_EQ(m[0], 2.0f);
    // The instance is applied first and the base after it, so the shifts add up; the other way
    // round the base's shift would be scaled too, giving 2 * 1 + 3 = 5.
    EXPECT_EQ(m[3], 4.0f);  // base offset 1 + 3
    const S3DColorTransform e = refs.GetInstanceColorArray()[0];
    // Each channel is multiplied by the base's value plus one and shifted right by 8. Alpha is 255
    // * 129 >> 8 = 128, red 64 * 129 >> 8 = 32, green 128 and blue 32 * 129 >> 8 = 16, together
    // 0x80208010.
    EXPECT_EQ(e.m_rgbMul, ((0xFFu * 129) >> 8) << 24 | ((0x40u * 0x81) >> 8) << 16 |
                              ((0xFFu * 0x81) >> 8) << 8 | ((0x20u * 0x81) >> 8));
    // The instance's added colour passes through the base's colour transform as well.
    EXPECT_EQ(e.m_rgbAdd, half.Apply(0x000010));
}

TEST(S3DRenderBufferDraw, DeformedMeshesHandOverTheirArrays) {
    S3DRenderBuffer b;
    const float uv[8] = {0, 0, 1, 0, 0, 1, 1, 1};
    const S3DColorTransform colors[4] = {};
    ASSERT_EQ(b.AddIndexedPrimitiveList(nullptr, 0, 0, 0, 4, kQuad, nullptr, uv, colors, nullptr),
              0);
    // One bone with weight 1 at all four vertices, so each vertex follows that bone completely.
    const std::vector<float> ones(4, 1.0f);
    const float* wa[1] = {ones.data()};
    ASSERT_EQ(b.SetBoneWeightMap(0, 1, wa), 0);
    const S3DFloatMatrix shift = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
    // The bone's matrix is the identity, so its whole effect is a shift of 7 along x.
    const float offset[3] = {7, 0, 0};
    ASSERT_EQ(b.SetBoneMatrix(0, 1, &shift, offset), 0);
    DrawSink sink;
    b.RenderBufferTo(&sink, 0, 0, -1, 0, nullptr, nullptr);
    ASSERT_NE(sink.m_pLastPositions, nullptr);
    // Point 1 moves from x = 1 to 1 + 7 = 8, so the sink was given deformed positions.
    EXPECT_EQ(sink.m_pLastPositions[1].x, 8.0f);
    // Bones leave texture coordinates and colours alone, so the mesh's own arrays are passed on,
    // which the equal pointers prove.
    EXPECT_EQ(sink.m_pLastTexCoords, b.GetMesh(0)->pTexCoords);
    EXPECT_EQ(sink.m_pLastColors, b.GetMesh(0)->pColors);
}

TEST(S3DRenderBufferDraw, AMeshWithoutSnapshotDrawsUnderTheTargetsTransformation) {
    S3DRenderBuffer b;
    const double offset[3] = {5, 0, 0};
    b.SetMatrixTransformation(kDrawTestIdentity, offset, nullptr, 0);
    AddPoints(b);
    // Takes the transformation away for meshes added later; mesh 0 keeps the one it was added
    // with.
    b.ResetTransformation();
    AddPoints(b);
    DrawSink sink;
    b.RenderBufferTo(&sink, 0, 0, -1, 0, nullptr, nullptr);
    // The first bracket is closed before mesh 1, since otherwise mesh 1 would be drawn under the
    // offset of 5. No SetMatrixTransformation follows the second Push, so whatever the sink had
    // before the draw applies.
    const std::vector<std::string> expected = {"Push",
                                               "ClearShaderParameters",
                                               "SetMatrixTransformation",
                                               "AddIndexedPrimitiveList",
                                               "Pop",
                                               "Push",
                                               "ClearShaderParameters",  // state sent again
                                               "AddIndexedPrimitiveList",
                                               "Pop"};
    EXPECT_EQ(sink.Short(), expected);
}

TEST(S3DRenderBufferDraw, MeshRunsForDeviceBuffers) {
    S3DRenderBuffer b;
    S3DMaterial m1, m2;
    // Neighbours with the same material form one run, so the three meshes give the ranges 0 to 2
    // and 2 to 3.
    AddPoints(b, &m1);
    AddPoints(b, &m1);
    AddPoints(b, &m2);
    S3DRenderBuffer variant;
    DrawSink sink;
    EXPECT_EQ(b.RenderMeshRunsTo(&sink, &variant, 0, 0, -1, 0, nullptr, nullptr), 0);
    // Runs carry no state lines here: each is a single AddVertexBuffer call with its first mesh,
    // its end and 0 instances.
    const std::vector<std::string> expected = {"Push", "AddVertexBuffer 0 2 0",
                                               "AddVertexBuffer 2 3 0", "Pop"};
    EXPECT_EQ(sink.m_log, expected);
    EXPECT_EQ(b.RenderMeshRunsTo(nullptr, nullptr, 0, 0, -1, 0, nullptr, nullptr), 3);
}

// Runs of a device buffer go back to this buffer, or to the variant source
// when a mesh of the run is deformed (morph targets or bones).
TEST(S3DRenderBufferDraw, DeformedMeshRunsComeFromTheVariantSource) {
    class RunSink : public DrawSink {
    public:
        // The buffer behind each run, in call order. The log does not name it, so it is kept
        // separately.
        std::vector<S3DVertexBufferInterface*> m_buffers;
        int AddVertexBuffer(S3DMaterial* m, uint32_t f, S3DVertexBufferInterface* p, uint32_t a,
                            int32_t e, uint32_t n, const float* pm,
                            const S3DColorTransform* pc) override {
            m_buffers.push_back(p);
            return DrawSink::AddVertexBuffer(m, f, p, a, e, n, pm, pc);
        }
    };
    S3DRenderBuffer b;
    S3DMaterial m1, m2, m3;
    AddPoints(b, &m1);
    AddPoints(b, &m2);
    AddPoints(b, &m2);  // skinned: the run of meshes 1 and 2 is deformed
    AddPoints(b, &m3);
    // Mesh 3 counts as deformed from the capacity alone; no morph target data is set.
    ASSERT_EQ(b.AllocateMorphing(3, 1), 0);  // a morph capacity deforms it too
    const std::vector<float> ones(4, 1.0f);
    const float* wa[1] = {ones.data()};
    ASSERT_EQ(b.SetBoneWeightMap(2, 1, wa), 0);
    S3DRenderBuffer variant;
    RunSink sink;
    EXPECT_EQ(b.RenderMeshRunsTo(&sink, &variant, 0, 0, -1, 0, nullptr, nullptr), 0);
    // The ranges are the same as they would be without any deformation; only the source of a run
    // changes.
    const std::vector<std::string> expected = {
        "Push", "AddVertexBuffer 0 1 0", "AddVertexBuffer 1 3 0", "AddVertexBuffer 3 4 0", "Pop"};
    EXPECT_EQ(sink.m_log, expected);
    // Run 1 to 3 comes from the variant as a whole although only mesh 2 is skinned, because a run
    // cannot be split between two sources.
    const std::vector<S3DVertexBufferInterface*> buffers = {&b, &variant, &variant};
    EXPECT_EQ(sink.m_buffers, buffers);
    // Without a variant source the buffer itself is handed over.
    RunSink plain;
    b.RenderMeshRunsTo(&plain, nullptr, 0, 0, -1, 0, nullptr, nullptr);
    const std::vector<S3DVertexBufferInterface*> own = {&b, &b, &b};
    EXPECT_EQ(plain.m_buffers, own);
}

TEST(S3DRenderBufferDraw, InstanceBuildsNeverInterleave) {
    S3DRenderBuffer a, b;
    for (int i = 0; i < 50; ++i) {
        AddPoints(a);
        AddPoints(b);
    }
    // Atomic because both threads may set it. They only note a failure here, and the check itself
    // is made on the main thread after both have ended.
    std::atomic<bool> bBad{false};
    auto work = [&](S3DRenderBuffer* p) {
        for (int k = 0; k < 200; ++k) {
            // Each thread builds from its own buffer, so this is about builds of different buffers
            // running side by side. A null origin is accepted, and each build must report all 50
            // meshes.
            if (p->BuildInstanceMatrices(0, 50, nullptr) != 50) {
                bBad = true;
            }
        }
    };
    std::thread t1(work, &a), t2(work, &b);
    t1.join();
    t2.join();
    EXPECT_FALSE(bBad);
}

namespace {

// Keeps the image pointers of the texture parameters it is handed.
class TextureParameterSink : public DrawSink {
public:
    std::vector<void*> m_images;
    int SetShaderParameter(const char16_t* pName, uint32_t nType, const void* pValues,
                           uint32_t n) override {
        // Type 8 is the one the test passes image pointers under, so the values are read as an
        // array of n pointers; other types are only logged.
        if (nType == 8 && pValues != nullptr) {
            const auto* pImages = static_cast<void* const*>(pValues);
            // Replaces what an earlier call left, so the sink holds the pointers of the latest
            // such parameter only.
            m_images.assign(pImages, pImages + n);
        }
        return DrawSink::SetShaderParameter(pName, nType, pValues, n);
    }
};

}  // namespace

TEST(S3DRenderBufferDraw, TextureParametersKeepWholeImagePointers) {
    S3DRenderBuffer b;
    S3DRenderBuffer other;
    // Only the addresses matter: they are compared and never followed, so two distinct objects are
    // enough.
    void* apImages[2] = {&b, &other};
    ASSERT_EQ(b.SetShaderParameter(u"u_textures", 8, apImages, 2), 0);
    AddPoints(b);
    TextureParameterSink sink;
    EXPECT_EQ(b.RenderBufferTo(&sink, 0, 0, -1, 0, nullptr, nullptr), 0);
    // Checks both pointers in full width and in order; on a 64-bit platform a parameter store that
    // kept 32-bit words for each value would fail here.
    EXPECT_EQ(sink.m_images, (std::vector<void*>{&b, &other}));
}

namespace {

// The buffers of the instanced-draw cases: plain lists (one under the
// default state or one the sink lacks; meshes added one after another, each
// with a state record of its own, with a masked or a disabled one among
// them, or with two states), and the ones drawn mesh by mesh (shader
// parameters, which come with a snapshot; a snapshot).
enum class InstancedShape {
    kOne,
    kParameters,
    kOwnState,
    kMaskedAndDisabled,
    kDisabled,
    kTwoStates,
    kSnapshot
};

// Expects an empty buffer, since the tests refer to meshes by index from 0. pShadowless is used by
// one shape only and must outlive the buffer's use.
void BuildInstancedShape(S3DRenderBuffer& b, InstancedShape shape, S3DMaterial* pShadowless) {
    const float rValue = 0.5f;
    switch (shape) {
        case InstancedShape::kOne:
            AddPoints(b);
            break;
        case InstancedShape::kParameters:
            // Set before the meshes so that both of them carry it. Two meshes times two drawn
            // instances give the four lists expected later.
            ASSERT_EQ(b.SetShaderParameter(u"u_value", 0, &rValue, 1), 0);
            AddPoints(b);
            AddPoints(b);
            break;
        case InstancedShape::kOwnState:
            b.SetShadingFlag(0x4);
            AddPoints(b);
            break;
        case InstancedShape::kMaskedAndDisabled:
            // the masked mesh's material gives it a state record of its own
            AddPoints(b, pShadowless);
            AddPoints(b);
            AddPoints(b);
            // Mesh 0 is masked by its material, mesh 1 is disabled here, and mesh 2 is the only
            // one drawn.
            b.EnableToRenderMesh(1, 2, false);
            break;
        case InstancedShape::kDisabled:
            AddPoints(b);
            AddPoints(b);
            AddPoints(b);
            // Disables the middle mesh, so the remaining entries, 0 and 2, are not neighbours.
            b.EnableToRenderMesh(1, 2, false);
            break;
        case InstancedShape::kTwoStates:
            AddPoints(b);
            // Set between the two meshes, so that each gets a state record of its own.
            b.SetShadingFlag(0x4);
            AddPoints(b);
            break;
        case InstancedShape::kSnapshot: {
            const double offset[3] = {1, 2, 3};
            // The snapshot alone makes this shape come mesh by mesh, even with a single mesh and
            // the default state.
            b.SetMatrixTransformation(kDrawTestIdentity, offset, nullptr, 0);
            AddPoints(b);
            break;
        }
    }
}

// Three instances: x offset 5; a divisor of 0, which is skipped; and a divisor of 2, which leaves
// scale 1 and offset (4 / 2, 6 / 2, 0) = (2, 3, 0).
const float kInstancedMatrices[48] = {1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                                      1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0,
                                      2, 0, 0, 4, 0, 2, 0, 6, 0, 0, 2, 0, 0, 0, 0, 2};
// The second colour belongs to the skipped instance. If skipping did not advance the colours too,
// the third instance would wrongly get it.
const S3DColorTransform kInstancedColors[3] = {
    {0x80FFFFFF, 0x10}, {0xFFFFFFFF, 0}, {0xFF808080, 0x20}};

}  // namespace

// An instanced draw gives every sink the calls of drawing the buffer once
// per instance under the instance's transformation (a sink that keeps the
// default expansion of the instanced lists included), whatever the shape.
TEST(S3DRenderBufferDraw, InstancedDrawIsTheDrawOncePerInstance) {
    S3DSurfaceAttribute a;
    a.nFlags = s3dSurfaceNoShadowObject;
    S3DMaterial shadowless(a);
    for (const InstancedShape shape :
         {InstancedShape::kOne, InstancedShape::kParameters, InstancedShape::kOwnState,
          InstancedShape::kMaskedAndDisabled, InstancedShape::kDisabled, InstancedShape::kTwoStates,
          InstancedShape::kSnapshot}) {
        for (const bool bColors : {true, false}) {
            S3DRenderBuffer b;
            BuildInstancedShape(b, shape, &shadowless);
            const S3DColorTransform* pColors = bColors ? kInstancedColors : nullptr;
            DrawSink drawn;
            // Adds the full matrices, offsets and colours to the log, so the comparison covers
            // more than the short lines show.
            drawn.m_bLogState = true;
            const int nDrawn = b.RenderBufferTo(&drawn, s3dSurfaceNoShadowObject, 0, -1, 3,
                                                kInstancedMatrices, pColors);
            DrawSink expected;
            expected.m_bLogState = true;
            // Builds the reference log by hand, one plain draw an instance, with the same mask and
            // mesh range as the instanced draw.
            for (uint32_t k = 0; k < 3; ++k) {
                const float* m = kInstancedMatrices + 16 * k;
                const double w = m[15];
                if (w == 0.0) {
                    continue;
                }
                // Takes the upper left 3 x 3 part row by row and the offset from the fourth
                // column, dividing in double as w is a double.
                const double matrix[9] = {m[0] / w, m[1] / w, m[2] / w, m[4] / w, m[5] / w,
                                          m[6] / w, m[8] / w, m[9] / w, m[10] / w};
                const double offset[3] = {m[3] / w, m[7] / w, m[11] / w};
                const S3DColorTransform* pColor = bColors ? &kInstancedColors[k] : nullptr;
                expected.PushTransformation();
                // The first instance's alpha of 0x80 gives a transparency of 255 - 128 = 127.
                // Without colours pColor is null, and the conditional keeps it from being read.
                expected.AddMatrixTransformation(matrix, offset, pColor,
                                                 bColors ? 255 - (pColor->m_rgbMul >> 24) : 0);
                b.RenderBufferTo(&expected, s3dSurfaceNoShadowObject, 0, -1, 0, nullptr, nullptr);
                expected.PopTransformation();
            }
            EXPECT_EQ(drawn.m_log, expected.m_log) << int(shape) << bColors;
            EXPECT_EQ(nDrawn, 0);
            // Guards against a match of two empty logs, which would prove nothing.
            EXPECT_FALSE(expected.m_log.empty());
        }
    }
}

// A sink that takes instanced lists whole gets the plain shapes in one call:
// every enabled mesh in order with its state record (a masked one not
// drawn, a disabled one left out) and the instance arrays as given; the
// other shapes still come mesh by mesh.
TEST(S3DRenderBufferDraw, PlainInstancedListsArriveWhole) {
    S3DSurfaceAttribute a;
    a.nFlags = s3dSurfaceNoShadowObject;
    S3DMaterial shadowless(a);
    // An empty mesh list marks a shape that must not arrive whole. Its last number is then meshes
    // times two, as one of the three instances has divisor 0: 2 * 2 = 4 for the parameters and 1 *
    // 2 = 2 for the snapshot.
    const struct {
        InstancedShape shape;
        std::vector<uint32_t> meshes;  // the entries' meshes; empty: mesh by mesh
        long nListsExpanded;           // then the lists of the two drawn instances
    } cases[] = {
        {InstancedShape::kOne, {0}, 0},         {InstancedShape::kParameters, {}, 4},
        {InstancedShape::kOwnState, {0}, 0},    {InstancedShape::kMaskedAndDisabled, {0, 2}, 0},
        {InstancedShape::kDisabled, {0, 2}, 0}, {InstancedShape::kTwoStates, {0, 1}, 0},
        {InstancedShape::kSnapshot, {}, 2}};
    for (const auto& c : cases) {
        S3DRenderBuffer b;
        BuildInstancedShape(b, c.shape, &shadowless);
        DrawSink sink;
        sink.m_bTakeInstancedLists = true;
        EXPECT_EQ(b.RenderBufferTo(&sink, s3dSurfaceNoShadowObject, 0, -1, 3, kInstancedMatrices,
                                   kInstancedColors),
                  0);
        // Even a sink that takes lists whole must see single calls here, so nothing may have been
        // kept in m_instancedDraws.
        if (c.meshes.empty()) {
            EXPECT_TRUE(sink.m_instancedDraws.empty()) << int(c.shape);
            EXPECT_EQ(std::count(sink.m_log.begin(), sink.m_log.end(),
                                 std::string("AddIndexedPrimitiveList 0 0 4")),
                      c.nListsExpanded)
                << int(c.shape);
            continue;
        }
        // The log must hold this one line and nothing else, with no Push or state around it. All
        // three instances are counted, so skipping the one with divisor 0 is left to the sink. An
        // ASSERT, because the code below reads the first draw.
        ASSERT_EQ(sink.m_log, std::vector<std::string>{S3DTest::Format(
                                  "AddInstancedPrimitiveLists %zu 3", c.meshes.size())})
            << int(c.shape);
        const auto& d = sink.m_instancedDraws[0];
        for (size_t j = 0; j < c.meshes.size(); ++j) {
            // Entry j stands for mesh c.meshes[j]; with {0, 2} entry 1 is mesh 2, as the disabled
            // mesh has no entry.
            const S3DRenderMesh* p = b.GetMesh(c.meshes[j]);
            const S3DPrimitiveListEntry& e = d.lists[j];
            EXPECT_EQ(e.pState, p->pState) << int(c.shape) << j;
            // Only the masked mesh uses this material, so comparing the pointers tells which entry
            // must be marked as not drawn.
            EXPECT_EQ(e.bDrawn, p->pMaterial != &shadowless) << int(c.shape) << j;
            if (e.bDrawn) {
                EXPECT_EQ(e.nVertices, 4u);
                // Equal pointers show that the entry refers to the mesh's own positions and not to
                // a copy.
                EXPECT_EQ(e.pPositions, p->pPositions);
            }
        }
        EXPECT_EQ(d.matrices, std::vector<float>(kInstancedMatrices, kInstancedMatrices + 48));
        ASSERT_EQ(d.colors.size(), 3u);
        // The third colour is still in third place, so the skipped instance was not squeezed out
        // of the array.
        EXPECT_EQ(d.colors[2].m_rgbAdd, 0x20u);
    }
}

// The default expansion with state records of its own: a record's block is
// sent when the sink's state differs, then its parameters, once for the
// entries that share it (a masked one included), for every instance.
TEST(S3DRenderBufferDraw, InstancedListsDefaultSendsTheStateAndParameters) {
    const float rValue = 0.5f;
    const S3DShaderParameterEntry parameters[2] = {{u"a", 0, &rValue, 1}, {u"b", 0, &rValue, 1}};
    S3DRenderStateRecord state{};
    // Different from the sink's initial flag, which is what makes the record's state block be
    // sent.
    state.state.nShadingFlag = 0x4;
    state.pParameters = parameters;
    state.nParameters = 2;
    // two lists under the record, a masked one under it, one under none
    S3DPrimitiveListEntry lists[4];
    // All four entries start out alike; the two lines after the loop then make the third masked
    // and take the record from the fourth.
    for (S3DPrimitiveListEntry& e : lists) {
        e.nVertices = 4;
        e.pPositions = kQuad;
        e.pState = &state;
    }
    lists[2].bDrawn = false;
    lists[3].pState = nullptr;
    DrawSink sink;
    // Called on the sink directly, with no render buffer involved, so only the inherited expansion
    // is tested.
    EXPECT_EQ(sink.AddInstancedPrimitiveLists(lists, 4, 3, kInstancedMatrices, nullptr), 0);
    std::vector<std::string> expected;
    // Two rounds, not three, because the second instance matrix has divisor 0.
    for (int k = 0; k < 2; ++k) {
        // The record's block and its two parameters are sent once, followed by the lists of
        // entries 0 and 1; entry 2 is masked and adds nothing. Entry 3 has no record and is
        // preceded by SetCustomShader alone.
        const std::vector<std::string> one = {"Push",
                                              "AddMatrixTransformation",
                                              "Push",
                                              "SetOptionalFeature",
                                              "ClearShaderParameters",
                                              "SetShaderParameter",
                                              "SetShaderParameter",
                                              "AddIndexedPrimitiveList",
                                              "AddIndexedPrimitiveList",
                                              "SetCustomShader",
                                              "AddIndexedPrimitiveList",
                                              "Pop",
                                              "Pop"};
        expected.insert(expected.end(), one.begin(), one.end());
    }
    EXPECT_EQ(sink.Short(), expected);
    // no instance matrices: a bad parameter, nothing drawn
    DrawSink none;
    // The missing matrices are noticed before anything is sent, so the log stays empty, without
    // even a Push.
    EXPECT_EQ(none.AddInstancedPrimitiveLists(lists, 4, 3, nullptr, nullptr), 3);
    EXPECT_TRUE(none.m_log.empty());
}
