// "PaintContext": the examples as scripts run by ondrel_run_engine on the
// software paint context; in the test process, what reaches the paint
// interface (a recording context) and the vertex checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/image/mgl_image_object.h"
#include "common/image/paint/mgl_paint_context_interface.h"
#include "common/script/od_context.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/script_class_test_support.h"
#include "common/script_engine_classes/engine_class_test_support.h"
#include "common/script_engine_classes/graphics/od_paint_context_class.h"

using namespace Ondrel;
using EngineClassTest::EngineMachine;
using MirelGL::MGLAffine;
using MirelGL::MGLPaintParam;
using MirelGL::MGLRect;
using MirelGL::MGLVector2D;
using ScriptClassTest::ScriptCase;

// Point counts are checked against the buffer at 8 bytes a point. Three thin lines need 4 points,
// 32 bytes, so 24 bytes are refused; a mesh of 2 x 1 needs (2 + 1) * (1 + 1) = 6 points, 48 bytes,
// so 40 give null. The large counts catch a product taken in 32 bits: 0x20000001 * 8 would wrap to
// 8 and 0x20000000 * 8 to 0, and both would seem to fit into 32 bytes.
TEST(ODPaintContextScripts, PartExamples) {
    // Transparency runs from 0, opaque, to 256: 1000 is held at 256, and 128 added to 128 gives
    // 256 - 128 * 128 / 256 = 192, since the opacities multiply. The added affine is applied
    // first, inside the one already there: a move by 1 followed by adding a doubling of x gives
    // a11 = 2 and a13 = 1, where the other order would give a13 = 2.
    const std::vector<ScriptCase> cases = {
        {"sign-extended constants and the flag word",
         "print(PaintContext.paintFunctionAdd, PaintContext.paintMaskFunction,\n"
         "      PaintContext.paintNoBlendAlpha == PaintContext.paintFunctionMove,\n"
         "      PaintContext.paintApplyColorMul, PaintContext.clearTargetZBuffer);\n"
         "PaintContext pc = new PaintContext();\n"
         "pc.setPaintFlags(PaintContext.paintFunctionMove); print(pc.getPaintFlags());\n",
         "-2147483648 -16777216 true 8519680 2\n-2013265920\n", ""},
        {"a fresh context: currentAffine false and the Affine unchanged",
         "PaintContext pc = new PaintContext(); Affine af = new Affine(); af.a13 = 9;\n"
         "print(pc.currentAffine(af), af.a13, af.a11, pc.currentTransparency());\n"
         "print(pc.popTransformation(), pc.pushTransformation(), pc.currentAffine(af), af.a13);\n",
         "false 9. 1. 0\nfalse true true 0.\n", ""},
        {"the transform stack's transparency rule",
         "PaintContext pc = new PaintContext(); Affine a = new Affine(); a.setPosition(1, 0);\n"
         "Affine b = new Affine(); b.a11 = 2;\n"
         "print(pc.addTransformation(a, 1000), pc.currentTransparency());\n"
         "pc.setTransformation(a, 128); print(pc.addTransformation(b, 128), "
         "pc.currentTransparency());\n"
         "Affine c = new Affine(); pc.currentAffine(c); print(c.a11, c.a13);\n"
         "print(pc.resetTransformation(), pc.currentAffine(c));\n"
         "pc.addTransformation(null, 0);\n",
         "true 256\ntrue 192\n2. 1.\ntrue false\n",
         "PaintContext.addTransformation の引数が null です"},
        {"the attached images live while attached, whatever the script drops and in whatever "
         "order its variables go",
         "Image a = new Image(); a.createImage(8, 8);\n"
         "PaintContext pc = new PaintContext();\n"
         "print(pc.attachTargetImage(a, null));\na = null;\n"
         "print(pc.fillRectangle(1, 1, 2, 2, 0xFFFF0000), pc.getTargetImage().getImageSize().w);\n"
         "Image b = new Image(); b.createImage(4, 4);\n"
         "print(pc.attachTargetImage(b, b));\nb = null;\n"
         "print(pc.fillClearTarget(), pc.getTargetZBuffer().getImageSize().h);\n"
         "Image c = new Image(); c.createImage(2, 2);\npc.attachTargetImage(c, null);\n",
         "true\ntrue 8\ntrue\ntrue 4\n", ""},
        {"with nothing attached there is no target image and no z buffer",
         "PaintContext pc = new PaintContext();\n"
         "print(pc.getTargetImage(), pc.getTargetZBuffer());\n"
         "Image target = new Image(); target.createImage(4, 4);\n"
         "pc.attachTargetImage(target, null);\n"
         "print(pc.getTargetImage().getImageSize().w, pc.getTargetZBuffer());\n"
         "pc.detachTargetImage();\nprint(pc.getTargetImage());\n",
         "null null\n4 null\nnull\n", ""},
        {"painting into an image",
         "Image target = new Image(); target.createImage(8, 8);\n"
         "PaintContext pc = new PaintContext();\n"
         "print(pc.attachTargetImage(target, null), pc.fillClearTarget());\n"
         "Rect view = new Rect(); print(pc.getViewPort(view), view.w, view.h);\n"
         "print(pc.getTargetImage().getImageSize().w, pc.getTargetZBuffer());\n"
         "print(pc.fillRectangle(2, 2, 2, 2, 0xFFFF0000));\n"
         "Image src = new Image(); src.createImage(2, 2); src.fillImage(0xFF00FF00);\n"
         "print(pc.drawImage(new PaintContext.PaintParam(), src), pc.flush(), pc.finish());\n"
         "print(pc.detachTargetImage());\n"
         "Image.BufferInfo info = new Image.BufferInfo();\n"
         "Uint32Pointer px = new Uint32Pointer(target.lockBuffer(info, Image.lockRead));\n"
         "print(px[0] == 0xFF00FF00, px[9] == 0xFF00FF00, px[18] == 0xFF000000, px[63] == "
         "0xFF000000);\n"
         "print(px[2 * 8 + 2] == 0xFFFF0000, px[3 * 8 + 3] == 0xFFFF0000);\n",
         "true true\ntrue 8 8\n8 null\ntrue\ntrue true true\ntrue\ntrue true false true\ntrue "
         "true\n",
         ""},
        {"drawThinLines with 3 lines needs 4 points",
         "Image target = new Image(); target.createImage(8, 8);\n"
         "PaintContext pc = new PaintContext(); pc.attachTargetImage(target, null);\n"
         "Vector2D four = new Vector2D(new ArrayBuffer(32));\n"
         "print(pc.drawThinLines(four, 3, 0xFFFFFFFF));\n"
         "pc.drawThinLines(new Vector2D(new ArrayBuffer(24)), 3, 0xFFFFFFFF);\n",
         "true\n", "PaintContext.drawThinLines の引数が null です"},
        {"drawThinLines with a count whose byte count wraps 32 bits",
         "PaintContext pc = new PaintContext();\n"
         "pc.drawThinLines(new Vector2D(new ArrayBuffer(32)), 0x1FFFFFFF, 0xFFFFFFFF);\n",
         "", "PaintContext.drawThinLines の引数が null です"},
        {"drawBezier with a count whose byte count wraps 32 bits",
         "PaintContext pc = new PaintContext(); Vector2D v = new Vector2D(new ArrayBuffer(32));\n"
         "pc.drawBezier(v, 0x20000001, 0);\n",
         "", "PaintContext.drawBezier の引数が null です"},
        {"fillPolygon with a count whose byte count wraps 32 bits",
         "PaintContext pc = new PaintContext(); Vector2D v = new Vector2D(new ArrayBuffer(32));\n"
         "pc.fillPolygon(v, 0x20000001, 0);\n",
         "", "PaintContext.fillPolygon の引数が null です"},
        {"drawMesh 2 x 1 with too few points",
         "Image target = new Image(); target.createImage(8, 8);\n"
         "Image src = new Image(); src.createImage(4, 4);\n"
         "PaintContext pc = new PaintContext(); pc.attachTargetImage(target, null);\n"
         "Vector2D mesh = new Vector2D(new ArrayBuffer(40));\n"
         "print(pc.drawMesh(mesh, null, 2, 1, new PaintContext.PaintParam(), src));\n"
         "print(pc.drawMesh(mesh, null, -1, 1, new PaintContext.PaintParam(), src));\n"
         "Vector2D six = new Vector2D(new ArrayBuffer(48));\n"
         "six[1].x = 4; six[2].x = 8; six[3].y = 8; six[4].x = 4; six[4].y = 8; six[5].x = 8;\n"
         "six[5].y = 8; print(pc.drawMesh(six, null, 2, 1, new PaintContext.PaintParam(), src));\n"
         "pc.drawMesh(six, null, 2, 1, null, src);\n",
         "null\nnull\ntrue\n", "PaintContext.drawMesh の引数が null です"},
        {"vector shapes, polygons and Bezier curves",
         "Image target = new Image(); target.createImage(16, 16);\n"
         "PaintContext pc = new PaintContext(); pc.attachTargetImage(target, null);\n"
         "print(pc.drawThinLine(0, 0, 15, 15, 0xFFFFFFFF), pc.drawEllipse(8, 8, 4, 3, "
         "0xFFFFFFFF),\n"
         "      pc.fillEllipse(8, 8, 4, 3, 0xFFFFFFFF), pc.drawArc(8, 8, 4, 4, 0, 1, 0xFFFFFFFF),\n"
         "      pc.fillArc(8, 8, 4, 4, 0, 1, 0xFFFFFFFF));\n"
         "Vector2D tri = new Vector2D(new ArrayBuffer(32));\n"
         "tri[1].x = 10; tri[2].y = 10; tri[3].x = 10; tri[3].y = 10;\n"
         "print(pc.fillPolygon(tri, 3, 0xFFFFFFFF), pc.drawBezier(tri, 4, 0xFFFFFFFF));\n"
         "pc.fillPolygon(tri, 5, 0xFFFFFFFF);\n",
         "true true true true true\ntrue true\n", "PaintContext.fillPolygon の引数が null です"},
        {"getViewPort with null after the engine answered",
         "PaintContext pc = new PaintContext();\n"
         "Image target = new Image(); target.createImage(2, 2); pc.attachTargetImage(target, "
         "null);\n"
         "pc.getViewPort(null);\n",
         "", "PaintContext.getViewPort の引数が null です"},
    };
    // In the painting case the target is 8 pixels wide, so px[9] is (1, 1), the last pixel of the
    // green 2 x 2 image, and px[18] is (2, 2), the first of the red rectangle. That is why the
    // comparison of px[18] with the clear colour is expected to be false, while px[63] in the far
    // corner still has it.
    ScriptClassTest::RunScriptCases(cases);
}

namespace {

// A paint context that records what reaches it; it has no draw interface.
class RecordingPaintContext : public MirelGL::MGLPaintContextInterface {
public:
    // No image is ever attached to this context, so the drawing tests below depend only on the
    // arguments that arrive.
    MirelGL::MGLImageObject* GetTargetImage() override { return nullptr; }
    MirelGL::MGLImageObject* GetTargetZBuffer() override { return nullptr; }
    // Non-zero means failure in this interface. Failing here on purpose lets the test see that the
    // script method answers false before it looks at its argument.
    int GetViewPort(MGLRect*) override { return 1; }
    int AttachTargetImage(MirelGL::MGLImageObject*, MirelGL::MGLImageObject*,
                          const MGLRect*) override {
        return 0;
    }
    int DetachTargetImage() override { return 0; }
    int AddTransformation(const MGLAffine&, uint32_t) override { return 0; }
    int SetTransformation(const MGLAffine&, uint32_t) override { return 0; }
    // Fails like GetViewPort and leaves the affine unwritten, for the same check with a null
    // argument.
    int CurrentAffine(MGLAffine*) override { return 1; }
    uint32_t CurrentTransparency() override { return 0; }
    int PushTransformation() override { return 0; }
    int PopTransformation() override { return 0; }
    int ResetTransformation() override { return 0; }
    // The word is kept in its full 64 bits, so a sign extension made on the way from the script
    // stays visible.
    void SetPaintFlags(uint64_t n) override { m_nFlags = n; }
    uint64_t GetPaintFlags() override { return m_nFlags; }
    // Only the colour is recorded; the second argument is ignored.
    int FillClearTarget(uint32_t c, uint64_t) override {
        m_nColor = c;
        return 0;
    }
    int FillRectangle(int32_t, int32_t, int32_t, int32_t, uint32_t, double, uint32_t) override {
        return 0;
    }
    int FillPolygon(const MGLVector2D*, uint32_t, uint32_t, double, uint32_t) override { return 0; }
    int DrawImage(const MGLPaintParam& param, MirelGL::MGLImageObject*,
                  const MGLRect* pClip) override {
        // The clip comes as a pointer that may be null, so its presence and its value are kept
        // apart. The rectangle is copied, because the test reads it after the call has returned.
        Record(param);
        m_bClip = pClip != nullptr;
        if (pClip != nullptr) {
            m_clip = *pClip;
        }
        return 0;
    }
    int DrawMesh(const MGLVector2D*, const MGLVector2D*, uint32_t, uint32_t,
                 const MGLPaintParam& param, MirelGL::MGLImageObject*, const MGLRect*) override {
        // Only the paint parameter is recorded for a mesh; the points, the source image and the
        // clip are dropped.
        Record(param);
        return 0;
    }
    int Flush() override { return 0; }
    int Finish() override { return 0; }

    // Takes over one paint call so that it can be examined after the call. The scalar members come
    // with the plain copy of the struct, but the affine and the vertices are behind pointers and
    // are copied on their own. The pointers inside m_param must afterwards only be compared with
    // null, not followed; m_affine and m_vertices hold what they pointed to.
    void Record(const MGLPaintParam& param) {
        ++m_nCalls;
        m_param = param;
        m_bAffine = param.pAffine != nullptr;
        if (m_bAffine) {
            // Without an affine the value of the previous call stays in m_affine, so m_bAffine has
            // to be checked before it is read.
            m_affine = *param.pAffine;
        }
        // With null vertices both ends of the range are null, which empties the vector. Adding
        // countVertex is done only for a real pointer.
        m_vertices.assign(param.pVertices, param.pVertices != nullptr
                                               ? param.pVertices + param.countVertex
                                               : param.pVertices);
    }

    // Counts DrawImage and DrawMesh together. A refused call shows up as a count that does not
    // grow.
    int m_nCalls = 0;
    MGLPaintParam m_param{};
    bool m_bAffine = false;
    MGLAffine m_affine;
    std::vector<MGLVector2D> m_vertices;
    bool m_bClip = false;
    // Valid only while m_bClip is true; a later call without a clip leaves the old rectangle here.
    MGLRect m_clip{};
    uint64_t m_nFlags = 0;
    uint32_t m_nColor = 0;
};

}  // namespace

TEST(ODPaintContextClass, PaintParamReachesTheEngine) {
    EngineMachine machine;
    ODContext* pContext = machine.Context();
    // The script object made next is given this context. The test keeps the plain pointer for
    // reading the records, does not delete it, and must not use it once pPaint has been released.
    auto* pEngine = new RecordingPaintContext;
    ODObject* pPaint = odNewNativeObject(pContext, u"PaintContext", pEngine, true);
    ASSERT_NE(pPaint, nullptr);
    // A new PaintParam: position (0, 0), no affine, no vertices.
    EXPECT_EQ(machine.Run(u"this.drawImage(new PaintContext.PaintParam(), new Image())", pPaint),
              "true");
    // This count shows that the call got through, so the zeros and nulls checked below come from
    // the new PaintParam and not from the recorder's own initial state.
    EXPECT_EQ(pEngine->m_nCalls, 1);
    EXPECT_EQ(pEngine->m_param.ptPaint.x, 0);
    EXPECT_EQ(pEngine->m_param.ptPaint.y, 0);
    EXPECT_FALSE(pEngine->m_bAffine);
    EXPECT_EQ(pEngine->m_param.pVertices, nullptr);
    EXPECT_EQ(pEngine->m_param.nFlags, 0u);
    EXPECT_FALSE(pEngine->m_bClip);

    // Every member converted; the flag word or-ed in the script.
    ODObject* pParam = machine.Evaluate(u"new PaintContext.PaintParam()");
    ASSERT_NE(pParam, nullptr);
    // An assignment gives its value as the result. 0x80000000 for the add function and 0x00820000
    // for the colour multiplication make 0x80820000, which is -2138963968 as a signed 32-bit
    // number.
    EXPECT_EQ(machine.Run(u"this.nFlags = PaintContext.paintFunctionAdd | "
                          u"PaintContext.paintApplyColorMul",
                          pParam),
              "-2138963968");
    // The value is chosen wider than 32 bits: the low half of 0x100000003 is 3, which is what the
    // engine is expected to get. The next line covers a negative coordinate.
    machine.Run(u"this.ptPaint.x = 0x100000003", pParam);
    machine.Run(u"this.ptPaint.y = -4", pParam);
    machine.Run(u"this.nTransparency = 77", pParam);
    // A script number of double precision; the engine's member must come out as the nearest float,
    // 0.1f.
    machine.Run(u"this.zOrder = 0.1", pParam);
    machine.Run(u"this.rgbColorParam = 0xFF804020", pParam);
    machine.Run(u"this.pAffine = new Affine()", pParam);
    machine.Run(u"this.pAffine.a13 = 5", pParam);
    // 24 bytes are 6 floats, that is 3 vertices of x and y.
    machine.Run(u"this.pVertices = new Float32Pointer(new ArrayBuffer(24))", pParam);
    machine.Run(u"this.pVertices[5] = 2.5", pParam);
    machine.Run(u"this.countVertex = 3", pParam);
    // The results of the assignments above are not looked at one by one, so this check is what
    // catches a failure in them, before the parameter is used.
    ASSERT_EQ(machine.TakeError(), "");
    ODObject* pClip = machine.Evaluate(u"new Rect(1, 2, 3, 4)");
    ODObject* pSource = machine.Evaluate(u"new Image()");
    // The order is that of the script method: parameter, source, clip. The same array serves the
    // three calls, with only pParam's countVertex changed in between.
    ODObject* args[] = {pParam, pSource, pClip};
    // The method is called straight from C++, which lets the test pass the objects it holds. The
    // result is a new reference for the caller, so it is released after each check.
    ODObject* pResult = pContext->CallMethod(pPaint, u"drawImage", args, 3, 0, nullptr);
    ASSERT_NE(pResult, nullptr);
    EXPECT_TRUE(pResult->IsTrue());
    pContext->ReleaseObject(pResult);
    EXPECT_EQ(pEngine->m_nCalls, 2);
    // Only the low 32 bits of the script's negative flag word are expected here, unlike the 64-bit
    // word checked for setPaintFlags further down.
    EXPECT_EQ(pEngine->m_param.nFlags, 0x80820000u);
    EXPECT_EQ(pEngine->m_param.ptPaint.x, 3);
    EXPECT_EQ(pEngine->m_param.ptPaint.y, -4);
    EXPECT_EQ(pEngine->m_param.nTransparency, 77u);
    EXPECT_EQ(pEngine->m_param.zOrder, 0.1f);
    EXPECT_EQ(pEngine->m_param.rgbColorParam, 0xFF804020u);
    ASSERT_TRUE(pEngine->m_bAffine);
    EXPECT_EQ(pEngine->m_affine.m0, 1.0f);
    // The script's a13, set to 5, arrives in m4, so the members are matched by their meaning and
    // not by copying the matrix in row order.
    EXPECT_EQ(pEngine->m_affine.m4, 5.0f);
    EXPECT_EQ(pEngine->m_param.countVertex, 3u);
    ASSERT_EQ(pEngine->m_vertices.size(), 3u);
    // Float 5 of the script's array is the second half of pair 2, because 2 * 2 + 1 = 5.
    EXPECT_EQ(pEngine->m_vertices[2].y, 2.5f);
    ASSERT_TRUE(pEngine->m_bClip);
    // The last number of Rect(1, 2, 3, 4) is its height; reading this member shows that the
    // rectangle came over up to its end.
    EXPECT_EQ(pEngine->m_clip.height, 4);

    // Fewer vertex bytes than 8 x countVertex: nothing painted, false.
    machine.Run(u"this.countVertex = 4", pParam);
    pResult = pContext->CallMethod(pPaint, u"drawImage", args, 3, 0, nullptr);
    ASSERT_NE(pResult, nullptr);
    EXPECT_FALSE(pResult->IsTrue());
    pContext->ReleaseObject(pResult);
    // The wrapped product is 8, which would fit into the 24 bytes, so this count is refused only
    // if the size is computed in more than 32 bits.
    machine.Run(u"this.countVertex = 0x20000001", pParam);  // 8 x count wraps 32 bits
    pResult = pContext->CallMethod(pPaint, u"drawImage", args, 3, 0, nullptr);
    ASSERT_NE(pResult, nullptr);
    EXPECT_FALSE(pResult->IsTrue());
    pContext->ReleaseObject(pResult);
    // Still the count after the first two paintings: the two refused calls answered false without
    // reaching the engine. They raised no exception either, as the next check shows.
    EXPECT_EQ(pEngine->m_nCalls, 2);
    EXPECT_EQ(machine.TakeError(), "");

    // The paint flags pass as 64 bits; the clear colour's default.
    EXPECT_EQ(machine.Run(u"this.setPaintFlags(PaintContext.paintFunctionMove)", pPaint), "");
    // The script constant is the negative number -2013265920, 0x88000000 in 32 bits, and its sign
    // fills the upper half.
    EXPECT_EQ(pEngine->m_nFlags, 0xFFFFFFFF88000000ull);
    EXPECT_EQ(machine.Run(u"this.fillClearTarget()", pPaint), "true");
    // The script passed no colour, so this value was supplied by the method.
    EXPECT_EQ(pEngine->m_nColor, 0xFF000000u);
    // No draw interface: the shape methods give no value and raise nothing.
    EXPECT_EQ(machine.Run(u"this.drawEllipse(1, 1, 1, 1, 0)", pPaint), "");
    EXPECT_EQ(machine.Run(u"this.drawThinLine(1, 1, 1, 1, 0)", pPaint), "");
    // The engine's failure is answered before the argument is looked at.
    EXPECT_EQ(machine.Run(u"this.getViewPort(null)", pPaint), "false");
    EXPECT_EQ(machine.Run(u"this.currentAffine(null)", pPaint), "false");
    // Ends the test's references, with the paint object last; the recorder is not read after this.
    for (ODObject* p : {pParam, pClip, pSource, pPaint}) {
        pContext->ReleaseObject(p);
    }
}

TEST(ODPaintContextClass, ThisCheck) {
    EngineMachine machine;
    ODContext* pContext = machine.Context();
    // The native function is fetched from the class and called by its pointer. A script could not
    // get here, since looking up the method on an Image would not lead to the one of PaintContext.
    ODFunctionObject* pFlush = pContext->FindClass(u"PaintContext")->FindMethod(u"flush");
    ASSERT_NE(pFlush, nullptr);
    ODObject* pImage = machine.Evaluate(u"new Image()");
    // The third argument takes the place of "this" and is an object of another class. The function
    // has to answer null and leave the exception in the context, without treating the image as a
    // paint context.
    EXPECT_EQ(pFlush->GetPrototype(0)->m_pfnNative(pContext, nullptr, pImage, nullptr, 0), nullptr);
    // TakeError gives the bare message, without the "!" that Run puts in front.
    EXPECT_EQ(machine.TakeError(), "this が PaintContext ではありません");
    pContext->ReleaseObject(pImage);
}
