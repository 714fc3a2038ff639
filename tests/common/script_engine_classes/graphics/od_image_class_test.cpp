// "Image": the examples as scripts run by ondrel_run_engine; in the test
// process, the pixel operations against the pixel functions called directly,
// the locked-buffer pointer's lifetime, a bottom-up lock, saving parameters
// through a recording encoder, tone tables and clones.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/image/mgl_codec_registry.h"
#include "common/image/mgl_image.h"
#include "common/image/mgl_image_buffer.h"
#include "common/image/mgl_image_convert.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/script/od_array_buffer.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/od_typed_pointer.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/script_class_test_support.h"
#include "common/script_engine_classes/engine_class_test_support.h"
#include "common/script_engine_classes/graphics/od_image_class.h"
#include "common/system/s_string.h"

using namespace Ondrel;
using EngineClassTest::EngineMachine;
using MirelGL::MGLImageBuffer;
using MirelGL::MGLImageBufferInfo;
using MirelGL::MGLImageObject;
using MirelGL::MGLRect;
using ScriptClassTest::ScriptCase;

// Each case gives a name, a script, the text it must print and the error text it must end with,
// empty when the script ends normally. Where an error is expected, the raising statement stands
// last, so the output before it is checked too. The 39-byte BufferInfo shows the two answers to a
// structure that is too short: lockBuffer gives null and getImageInfo false, while createBuffer
// raises the null-argument error.
TEST(ODImageScripts, PartExamples) {
    // Numbers behind two cases: Rect(6, 2, 4, 2) on a 10 by 4 image with a 40-byte pitch starts at
    // byte 2 * 40 + 6 * 4 = 104. Its length is one whole pitch plus the last line's four pixels,
    // 40 + 16 = 56, and 104 + 56 = 160 is just the end of the buffer, so p[55] is the last valid
    // index. A length of 2 * 40 would run past it. The time 0x100000001 keeps its low 32 bits,
    // which gives 1.
    const std::vector<ScriptCase> cases = {
        {"constants",
         "print(Image.stereoBoth, Image.formatDepth == Image.formatZ + Image.formatFlagDepth,\n"
         "      Image.formatDepth, Image.bufferOnMemory, Image.formatDefaultRGBA,\n"
         "      Image.formatARGB == Image.formatRGB + Image.formatFlagAlpha, Image.toneGamma);\n",
         "-1 true 73733 0 0 true 4\n", ""},
        {"a BufferInfo view of 39 bytes",
         "Image img = new Image(); img.createImage(4, 4);\n"
         "Image.BufferInfo s = new Image.BufferInfo(new ArrayBuffer(39));\n"
         "print(img.lockBuffer(s), img.getImageInfo(s));\n"
         "img.createBuffer(s);\n",
         "null false\n", "Image.createBuffer の引数が null です"},
        {"a Rect of 10 lines locks 10 lines",
         "Image img = new Image(); img.createImage(10, 100);\n"
         "Image.BufferInfo info = new Image.BufferInfo();\n"
         "Uint8Pointer p = img.lockBuffer(info, Image.lockRead, new Rect(0, 5, 10, 10));\n"
         "print(info.width, info.height, info.pitchLine, p.length());\n"
         "print(img.unlockBuffer(Image.lockRead));\n",
         "10 10 40 400\ntrue\n", ""},
        {"a Rect right of the first column ends with its last pixel, inside the buffer",
         "Image img = new Image(); img.createImage(10, 4);\n"
         "Image.BufferInfo info = new Image.BufferInfo();\n"
         "Uint8Pointer p = img.lockBuffer(info, Image.lockRead, new Rect(6, 2, 4, 2));\n"
         "print(info.width, info.height, info.pitchLine, p.length(), p[55]);\n"
         "print(img.unlockBuffer(Image.lockRead));\n",
         "4 2 40 56 0\ntrue\n", ""},
        {"createBuffer with msecLong 0x100000001 passes 1",
         "Image img = new Image(); Image.BufferInfo bi = new Image.BufferInfo();\n"
         "bi.width = 8; bi.height = 2; bi.depth = 32;\n"
         "print(img.createBuffer(bi, Image.bufferOnMemory, 2, 0x100000001), img.getTotalTime(),\n"
         "      img.getFrameCount(), img.getImageSize().w);\n",
         "true 1 2 8\n", ""},
        {"getSelectedFrame with a side array",
         "Image img = new Image(); img.createImage(2, 2, 0, 32, 0, 3);\n"
         "int[] side = new int[1]; side[0] = 5;\n"
         "print(img.selectFrame(2), img.getSelectedFrame(side), side[0], "
         "img.getSelectedFrame());\n",
         "true 2 0 2\n", ""},
        {"a two-image operation without an image",
         "Image img = new Image(); img.createImage(2, 2);\n"
         "print(img.blendImage(null), img.copyImage(new Image()));\n",
         "false false\n", ""},
        {"the locked pointer holds nothing after unlockBuffer",
         "Image img = new Image(); img.createImage(2, 2);\n"
         "Image.BufferInfo info = new Image.BufferInfo();\n"
         "Uint8Pointer p = img.lockBuffer(info); p[0] = 1; print(p[0]);\n"
         "img.unlockBuffer(); print(p.getBuffer()); print(p[0]);\n",
         "1\nbuffer:{#0000000000000000,0bytes}\n", "指標が範囲外です"},
        {"the locked pointer holds nothing after releaseBuffer",
         "Image img = new Image(); img.createImage(2, 2);\n"
         "Uint8Pointer p = img.lockBuffer(new Image.BufferInfo());\n"
         "img.releaseBuffer(); print(img.getImageSize().w); p[0] = 1;\n",
         "0\n", "指標が範囲外です"},
        {"saving and loading through the codecs",
         "Image img = new Image(); img.createImage(3, 2);\n"
         "print(img.fillImage(0xFF102030), img.saveImage(\"$T/a.png\", \"image/png\"));\n"
         "print(img.saveImage(\"$T/b.img\"), img.saveImage(\"$T/c.img\", \"\"));\n"
         "Image b = new Image(); print(b.loadImage(\"$T/a.png\"), b.getImageSize().w,\n"
         "      b.getImageSize().h);\n"
         "Image c = new Image(); print(c.readImage(new InputStream(\"$T/a.png\")));\n"
         "print(c.getImageSize().w, c.getImageSize().h);\n"
         "Image e = new Image();\n"
         "print(e.readImage(new InputStream(\"$T/a.png\"), \"image/png\"), e.getImageSize().w);\n"
         "OutputStream out = new OutputStream(\"$T/d.png\");\n"
         "print(img.writeImage(out, \"image/png\")); out.close();\n"
         "Image d = new Image(); print(d.loadImage(\"$T/d.png\", \"image/png\"));\n"
         "Image.BufferInfo info = new Image.BufferInfo();\n"
         "Uint32Pointer px = new Uint32Pointer(d.lockBuffer(info, Image.lockRead));\n"
         "print(px[0] == 0xFF102030, info.width);\n"
         "c.readImage(null, \"image/png\");\n",
         "true true\nfalse false\ntrue 3 2\ntrue\n3 2\ntrue 3\ntrue\ntrue\ntrue 3\n",
         "Image.readImage の引数が null です"},
        {"writing and reading through a RandomAccessFile and a SmartBufferFile",
         "Image img = new Image(); img.createImage(4, 3); img.fillImage(0xFF405060);\n"
         "RandomAccessFile f = new RandomAccessFile(\"$T/r.png\", \"rw\");\n"
         "print(img.writeImage(f, \"image/png\"), f.getFilePointer() > 0);\n"
         "f.seek(0); Image b = new Image(); print(b.readImage(f, \"image/png\"));\n"
         "print(b.getImageSize().w, b.getImageSize().h); f.close();\n"
         "SmartBufferFile m = new SmartBufferFile();\n"
         "print(img.writeImage(m, \"image/png\")); m.seek(0);\n"
         "Image c = new Image(); print(c.readImage(m));\n"
         "Image.BufferInfo info = new Image.BufferInfo();\n"
         "Uint32Pointer px = new Uint32Pointer(c.lockBuffer(info, Image.lockRead));\n"
         "print(px[0] == 0xFF405060, info.width);\n",
         "true true\ntrue\n4 3\ntrue\ntrue\ntrue 4\n", ""},
        {"writeImage on something that is no file",
         "Image img = new Image(); img.createImage(3, 2); img.writeImage(null);\n", "",
         "Image.writeImage の引数が null です"},
        {"newReference, sequence and palette tables",
         "Image img = new Image(); img.createImage(6, 4, 0, 32, 0, 3);\n"
         "Image r = img.newReference(new Rect(1, 1, 2, 3), 0);\n"
         "print(r.getImageSize().w, r.getImageSize().h);\n"
         "print(img.newReference().getFrameCount());\n"
         "int[] seq = new int[3]; seq[0] = 2; seq[1] = 0; seq[2] = 1; img.setSequenceTable(seq);\n"
         "int[] back = img.getSequenceTable(); print(back[0], back[1], back[2]);\n"
         "print(img.getPaletteTable());\n"
         "img.setPaletteTable(null);\n",
         "2 3\n3\n2 0 1\n[]\n", "Image.setPaletteTable の引数が null です"},
        {"makeToneFilter with a short table",
         "Uint8Pointer t = new Uint8Pointer(new ArrayBuffer(256));\n"
         "Image.makeToneFilter(t, 0, Image.toneMultiple); print(t[255]);\n"
         "Image.makeToneFilter(new Uint8Pointer(new ArrayBuffer(255)), 0, 7);\n",
         "0\n", "Image.makeToneFilter 引数が null です"},
        {"createCloneBuffer",
         "Image a = new Image(); a.createImage(5, 3); a.fillImage(0xFF00FF00);\n"
         "Image b = new Image(); print(b.createCloneBuffer(a), b.getImageSize().w);\n"
         "print(a.createCloneBuffer(a));\n"
         "b.createCloneBuffer(null);\n",
         "true 5\nfalse\n", "createCloneBuffer に複製元 Image が指定されていません"},
    };
    ScriptClassTest::RunScriptCases(cases);
}

namespace {

// An image of the given size filled with random bytes, owned by a script
// object (one count for the caller).
ODObject* RandomImage(EngineMachine& machine, int32_t nWidth, int32_t nHeight,
                      std::mt19937& random) {
    // The count that Evaluate returns is passed on to the caller, who must release it. pImage is
    // only borrowed from the object and needs no release.
    ODObject* pObject = machine.Evaluate(u"new Image()");
    MGLImageObject* pImage = odGetNative<MGLImageObject>(pObject);
    EXPECT_NE(pImage, nullptr);
    // CreateImage answers 0 for success. 32 is the depth in bits, which is why the fill below
    // counts four bytes per pixel.
    EXPECT_EQ(pImage->CreateImage(nWidth, nHeight, 0, 32, 0, 1, 0), 0);
    MGLImageBufferInfo info;
    MirelGL::mglInitImageBufferInfo(&info);
    auto* p = static_cast<uint8_t*>(pImage->LockBuffer(&info, MirelGL::lockWrite, nullptr));
    // Lines are stepped by pitchLine and not by width * 4, so the fill stays right if lines are
    // padded. Each byte takes the low 8 bits of one generator draw, so with a fixed seed the
    // contents depend on the order in which images are made.
    for (int32_t y = 0; y < info.height; ++y) {
        for (int32_t x = 0; x < info.width * 4; ++x) {
            p[y * info.pitchLine + x] = static_cast<uint8_t>(random());
        }
    }
    // The lock is ended before the object is handed out, so callers can take their own lock on it.
    pImage->UnlockBuffer(MirelGL::lockWrite);
    return pObject;
}

// A copy of the image's pixels with a record over them.
struct PixelCopy {
    // Owns the pixels that record.pImage points to. A copied PixelCopy would have its own bytes
    // but a record still pointing into the first one, so the objects are used where they are
    // built.
    std::vector<uint8_t> bytes;
    MGLImageBuffer record;
    // Locks the image for reading, copies its whole buffer and builds a record of the same layout
    // over the copy. Pixel functions given the record then work on the copy and leave the image
    // alone.
    explicit PixelCopy(MGLImageObject* pImage) {
        MGLImageBufferInfo info;
        MirelGL::mglInitImageBufferInfo(&info);
        auto* p = static_cast<uint8_t*>(pImage->LockBuffer(&info, MirelGL::lockRead, nullptr));
        // The size is pitch times height, so padding at line ends is copied and later compared as
        // well. It needs a positive pitch: a negative one would become a huge size_t. For a 12 by
        // 9 image with a 48-byte pitch it is 432 bytes.
        bytes.assign(p, p + static_cast<size_t>(info.pitchLine) * info.height);
        // The copy is finished by now; p must not be used after the unlock.
        pImage->UnlockBuffer(MirelGL::lockRead);
        MirelGL::mglInitEmptyImageBuffer(&record);
        MirelGL::mglInitImageBufferFromInfo(&record, &info);
        // The layout comes from the image's lock, but the address must be that of the copy. It
        // stays valid as long as bytes is not resized.
        record.pImage = bytes.data();
    }
};

// Calls a script method and reduces its result to 1 for true, 0 for false and -1 for no result
// object. The arguments are not released here, so callers can pass the same objects again. args is
// taken by value because CallMethod is given a non-const pointer to its elements.
int64_t CallInteger(EngineMachine& machine, ODObject* pObject, const char16_t* pwszMethod,
                    std::vector<ODObject*> args) {
    ODObject* pResult = machine.Context()->CallMethod(
        pObject, pwszMethod, args.data(), static_cast<int32_t>(args.size()), 0, nullptr);
    // Starting from -1 keeps a call that returned null apart from one that answered false.
    int64_t n = -1;
    if (pResult != nullptr) {
        if (pResult->IsTrue()) {
            n = 1;
        } else {
            n = 0;
        }
        machine.Context()->ReleaseObject(pResult);
    }
    return n;
}

}  // namespace

// Runs each operation twice on equal pixels, once through the script method on the image and once
// through the pixel function on a copy, then compares the whole buffers. The random contents make
// a wrong offset or a swapped argument show up as differing bytes.
TEST(ODImageClass, PixelOperationsMatchThePixelFunctions) {
    EngineMachine machine;
    ODContext* pContext = machine.Context();
    // The fixed seed gives the same images on every run.
    std::mt19937 random(106);
    ODObject* pRect = machine.Evaluate(u"new Rect(1, 2, 5, 4)");
    // The argument objects are made once and shared by all cases. The lambdas in the table capture
    // them by reference, so they are released only after the last case.
    ODObject* pX = pContext->NewInteger(3, ODInteger::widthS64);
    // One negative coordinate checks that the sign survives the way from a 64-bit script integer
    // to the function's argument.
    ODObject* pY = pContext->NewInteger(-1, ODInteger::widthS64);
    // As a 64-bit integer this colour is positive, though its top bit is set as a 32-bit word. The
    // expected side uses the same value as uint32_t.
    ODObject* pColor = pContext->NewInteger(0x80402010, ODInteger::widthS64);
    ODObject* pAngle = pContext->NewInteger(90, ODInteger::widthS64);
    ODObject* pCoefficient = pContext->NewInteger(200, ODInteger::widthS64);
    // The same rectangle as pRect, in the form the pixel functions take.
    const MGLRect rect{1, 2, 5, 4};
    struct Case {
        const char* pszName;
        // The script method called on the target image.
        const char16_t* pwszMethod;
        bool bSquareSource;  // the rotation needs a square-fitting source
        // Builds the script arguments from the source object; operations that work on the target
        // alone ignore it.
        std::function<std::vector<ODObject*>(ODObject*)> args;
        // Does the same operation on the records: the first is the target and is changed, the
        // second is the source. It returns 0 for success.
        std::function<int(MGLImageBuffer*, const MGLImageBuffer*)> expected;
    };
    // The argument lists and the direct calls must agree in order and value. Some cases leave out
    // trailing arguments to check the defaults: halfBlendImage with just a source must equal a
    // call with 0, 0 and no rectangle. In blendWithAlphaChannel the coefficient 200 comes first,
    // then 3, then the position 3, -1.
    const Case cases[] = {
        {"fillImage", u"fillImage", false,
         [&](ODObject*) {
             return std::vector{pColor, pRect};
         },
         [&](MGLImageBuffer* d, const MGLImageBuffer*) {
             const uint32_t c = 0x80402010;
             return MirelGL::mglFillImageBuffer(d, &c, &rect);
         }},
        {"copyImage", u"copyImage", false,
         [&](ODObject* s) {
             return std::vector{s, pX, pY, pRect};
         },
         [&](MGLImageBuffer* d, const MGLImageBuffer* s) {
             return MirelGL::mglCopyImageBuffer(d, s, 3, -1, &rect);
         }},
        {"blendImage", u"blendImage", false,
         [&](ODObject* s) {
             return std::vector{s, pX, pY, pRect};
         },
         [&](MGLImageBuffer* d, const MGLImageBuffer* s) {
             return MirelGL::mglBlendImageBuffer(d, s, 3, -1, &rect);
         }},
        {"halfBlendImage", u"halfBlendImage", false, [&](ODObject* s) { return std::vector{s}; },
         [&](MGLImageBuffer* d, const MGLImageBuffer* s) {
             return MirelGL::mglHalfBlendImageBuffer(d, s, 0, 0, nullptr);
         }},
        {"convertImage", u"convertImage", false,
         [&](ODObject* s) {
             return std::vector{s, pX};
         },
         [&](MGLImageBuffer* d, const MGLImageBuffer* s) {
             return MirelGL::mglConvertImageBuffer(d, s, 3, 0, nullptr);
         }},
        {"blendWithAlphaChannel", u"blendWithAlphaChannel", false,
         [&](ODObject* s) { return std::vector{s, pCoefficient, pX, pX, pY, pRect}; },
         [&](MGLImageBuffer* d, const MGLImageBuffer* s) {
             return MirelGL::mglBlendWithAlphaChannel(d, s, 200, 3, 3, -1, &rect);
         }},
        {"multiplyImageRGBAlpha", u"multiplyImageRGBAlpha", false,
         [&](ODObject*) { return std::vector<ODObject*>{}; },
         [&](MGLImageBuffer* d, const MGLImageBuffer*) {
             return MirelGL::mglMultiplyImageRGBAlpha(d);
         }},
        {"enlargeHalfImage", u"enlargeHalfImage", false,
         [&](ODObject* s) { return std::vector{s}; },
         [&](MGLImageBuffer* d, const MGLImageBuffer* s) {
             return MirelGL::mglEnlargeHalfImageBuffer(d, s);
         }},
        {"orthogonalRotate", u"orthogonalRotate", true,
         [&](ODObject* s) {
             return std::vector{s, pAngle};
         },
         [&](MGLImageBuffer* d, const MGLImageBuffer* s) {
             return MirelGL::mglOrthogonalRotateImageBuffer(d, s, 90);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Fresh images for each case, so that one operation's result is not the next one's input.
        ODObject* pDst = RandomImage(machine, 12, 9, random);
        // Turning a 9 by 12 source by 90 degrees gives 12 by 9, exactly the target's size. The
        // other cases use a source smaller than the target in both directions.
        ODObject* pSrc = c.bSquareSource ? RandomImage(machine, 9, 12, random)
                                         : RandomImage(machine, 7, 8, random);
        // Both copies must be taken before the script call, since the call changes pDst. The
        // expected copy then holds the same starting pixels as the target.
        PixelCopy expected(odGetNative<MGLImageObject>(pDst));
        const PixelCopy source(odGetNative<MGLImageObject>(pSrc));
        const int nExpected = c.expected(&expected.record, &source.record);
        // The pixel function's 0 corresponds to the script's true, and any other code to false.
        // Comparing with 1 or 0 also fails if the method returns nothing, as that gives -1.
        EXPECT_EQ(CallInteger(machine, pDst, c.pwszMethod, c.args(pSrc)), nExpected == 0 ? 1 : 0);
        EXPECT_EQ(machine.TakeError(), "");
        const PixelCopy actual(odGetNative<MGLImageObject>(pDst));
        // The whole buffer is compared, so a pixel written outside the rectangle fails the case
        // too.
        EXPECT_EQ(actual.bytes, expected.bytes);
        pContext->ReleaseObject(pDst);
        pContext->ReleaseObject(pSrc);
    }
    // A source or target without pixels: false, nothing touched.
    ODObject* pEmpty = machine.Evaluate(u"new Image()");
    // This image has pixels, so it can serve as the target for an empty source and as the source
    // for an empty target.
    ODObject* pDst = RandomImage(machine, 4, 4, random);
    const PixelCopy before(odGetNative<MGLImageObject>(pDst));
    EXPECT_EQ(CallInteger(machine, pDst, u"copyImage", {pEmpty}), 0);
    EXPECT_EQ(CallInteger(machine, pEmpty, u"copyImage", {pDst}), 0);
    EXPECT_EQ(CallInteger(machine, pEmpty, u"fillImage", {pColor}), 0);
    // pDst took part in two of the calls, once on each side, and must still hold its first bytes.
    EXPECT_EQ(PixelCopy(odGetNative<MGLImageObject>(pDst)).bytes, before.bytes);
    for (ODObject* p : {pEmpty, pDst, pRect, pX, pY, pColor, pAngle, pCoefficient}) {
        pContext->ReleaseObject(p);
    }
}

// A script can keep the pointer from lockBuffer longer than the pixels it points to. For each
// ending the test locks an image, runs the ending and checks that the pointer, still held here,
// has lost its data and length.
TEST(ODImageClass, LockedPointerIsTakenBack) {
    EngineMachine machine;
    ODContext* pContext = machine.Context();
    std::mt19937 random(7);
    // Each way the image lets go of its pixels.
    const std::vector<std::pair<const char*, std::function<void(ODObject*)>>> endings = {
        {"unlockBuffer", [&](ODObject* p) { CallInteger(machine, p, u"unlockBuffer", {}); }},
        {"releaseBuffer", [&](ODObject* p) { CallInteger(machine, p, u"releaseBuffer", {}); }},
        {"createImage",
         [&](ODObject* p) {
             // 64 by 64 differs from the 8 by 8 image that is locked, so the call asks for a
             // buffer of another size. The same integer object serves as width and height.
             ODObject* n = pContext->NewInteger(64, ODInteger::widthS64);
             CallInteger(machine, p, u"createImage", {n, n});
             pContext->ReleaseObject(n);
         }},
        {"image released", [&](ODObject* p) { pContext->ReleaseObject(p); }},
    };
    for (const auto& [pszName, end] : endings) {
        SCOPED_TRACE(pszName);
        ODObject* pImage = RandomImage(machine, 8, 8, random);
        // Fetched now because the last ending gives up the script object, after which it can't be
        // asked for its image.
        MGLImageObject* pEngine = odGetNative<MGLImageObject>(pImage);
        ODObject* pInfo = machine.Evaluate(u"new Image.BufferInfo()");
        ODObject* args[] = {pInfo};
        ODObject* pPointer = pContext->CallMethod(pImage, u"lockBuffer", args, 1, 0, nullptr);
        auto* pTyped = vslDynamicCast<ODTypedArrayPointer>(pPointer);
        ASSERT_NE(pTyped, nullptr);
        ASSERT_NE(pTyped->GetData(), nullptr);
        // Eight lines of 8 * 4 = 32 bytes, 256 in all.
        EXPECT_EQ(pTyped->GetUsableLength(), 8u * 32u);
        // One lock gives one registered view; the ending must bring the count back to 0.
        EXPECT_EQ(odCountImageLockViews(pEngine), 1u);
        end(pImage);
        // The pointer object itself is still alive through the count held in pPointer. Its
        // address, its buffer's length and its usable length must all be cleared, so that later
        // script access finds no bytes.
        EXPECT_EQ(pTyped->GetData(), nullptr);
        EXPECT_EQ(pTyped->GetBuffer()->GetLength(), 0u);
        EXPECT_EQ(pTyped->GetUsableLength(), 0u);
        EXPECT_EQ(odCountImageLockViews(pEngine), 0u);
        // The last ending has already released the image's only count held here; a second release
        // would be one too many.
        if (std::string(pszName) != "image released") {
            pContext->ReleaseObject(pImage);
        }
        pContext->ReleaseObject(pPointer);
        pContext->ReleaseObject(pInfo);
    }
}

namespace {

// An image whose buffer is stored bottom up: the lock's address is the top
// line, which is the last in memory, and the pitch is negative.
class BottomUpImage : public MirelGL::MGLImage {
public:
    // Each of the 64 bytes holds its own index, so a byte read through a pointer tells its place
    // in the buffer.
    BottomUpImage() : m_bytes(4 * 16, 0) {
        for (size_t i = 0; i < m_bytes.size(); ++i) {
            m_bytes[i] = static_cast<uint8_t>(i);
        }
    }
    // Ignores the flags and the rectangle and describes the whole 4 by 4 image. A line is 4 * 4 =
    // 16 bytes, and the pitch is -16 because the next line down the picture lies 16 bytes lower in
    // memory.
    void* LockBuffer(MGLImageBufferInfo* pInfo, uint32_t, const MGLRect*) override {
        MirelGL::mglInitImageBufferInfo(pInfo);
        pInfo->depth = 32;
        pInfo->width = 4;
        pInfo->height = 4;
        pInfo->pitchPixel = 4;
        pInfo->pitchLine = -16;
        // The top line is the fourth in memory and starts at byte 3 * 16 = 48.
        return m_bytes.data() + 3 * 16;
    }
    // The pixels stay in m_bytes throughout, so there is nothing to write back.
    int UnlockBuffer(uint32_t) override { return 0; }
    // Public so that the test can compare addresses with it.
    std::vector<uint8_t> m_bytes;
};

}  // namespace

// With a negative pitch, the address from the lock is not the lowest one of the image. The script
// buffer has to begin at the lowest line, with the pointer set at an offset inside it, or a step
// to the next line would leave the buffer.
TEST(ODImageClass, BottomUpLockStartsAtTheTopLine) {
    EngineMachine machine;
    ODContext* pContext = machine.Context();
    auto* pEngine = new BottomUpImage;
    // The script object takes over pEngine, so its bytes may be used only until pImage is released
    // at the end.
    ODObject* pImage = ODImageClass::WrapImage(pContext, pEngine);
    ASSERT_NE(pImage, nullptr);
    ODObject* pInfo = machine.Evaluate(u"new Image.BufferInfo()");
    ODObject* args[] = {pInfo};
    ODObject* pPointer = pContext->CallMethod(pImage, u"lockBuffer", args, 1, 0, nullptr);
    auto* pTyped = vslDynamicCast<ODTypedArrayPointer>(pPointer);
    ASSERT_NE(pTyped, nullptr);
    // The buffer covers every line; the pointer stands on the top line.
    EXPECT_EQ(pTyped->GetBuffer()->GetData(), pEngine->m_bytes.data());
    // Four lines of 16 bytes.
    EXPECT_EQ(pTyped->GetBuffer()->GetLength(), 64u);
    // The lock's address less the buffer's start: 3 * 16 = 48. The byte there has the value 48 as
    // well, which the next check reads.
    EXPECT_EQ(pTyped->GetOffset(), 48u);
    EXPECT_EQ(pTyped->GetData()[0], 48);
    // The line below is abs(pitch) bytes lower, inside the buffer.
    EXPECT_EQ(pTyped->GetBuffer()->GetBytes(48 - 16, 16), pEngine->m_bytes.data() + 32);
    // The script gets the pitch with its sign, so adding it to an offset moves one line down: 48 -
    // 16 = 32.
    EXPECT_EQ(odMemberInteger(pContext, pInfo, u"pitchLine"), -16);
    pContext->ReleaseObject(pPointer);
    pContext->ReleaseObject(pInfo);
    pContext->ReleaseObject(pImage);
}

namespace {

// Records what saving asks of the registry (a type the script leaves out
// reaches it as the registry's default type).
class RecordingEncoder : public MirelGL::MGLImageEncoderInterface {
public:
    // Accepts whatever type it is asked about, so the registry can choose this encoder for each
    // case. A null pointer is noted as the text (null), which keeps it apart from an empty string.
    bool IsEncodableMIMEType(const char16_t* p) override {
        m_asked = p != nullptr ? std::u16string(p) : u"(null)";
        return true;
    }
    // Writes nothing to the file; it keeps the type and the quality and reports success with 0.
    int EncodeImage(SSystem::SFileInterface*, MGLImageObject*, const char16_t* p,
                    int32_t nQuality) override {
        m_encoded = p != nullptr ? std::u16string(p) : u"(null)";
        m_nQuality = nQuality;
        return 0;
    }
    std::u16string m_asked;
    std::u16string m_encoded;
    // No case expects -1, so a save that never reaches EncodeImage fails the quality check.
    int32_t m_nQuality = -1;
};

}  // namespace

// Puts a list holding just the recording encoder in place of the registry's own, runs saveImage
// with different argument lists and looks at what arrived.
TEST(ODImageClass, SaveImageParameters) {
    EngineMachine machine;
    ODContext* pContext = machine.Context();
    qgx_test::TempDirectory folder;
    // The list is a static pointer shared by the whole test process, so the old value is kept to
    // be put back.
    MirelGL::MGLImageEncoderArray* pSaved = MirelGL::MGLImageEncoderManager::m_arrayImageEncoder;
    MirelGL::MGLImageEncoderArray encoders;
    auto* pEncoder = new RecordingEncoder;
    encoders.Add(pEncoder);
    // From here on the static pointer refers to a local object, which must not outlive this test
    // in the registry.
    MirelGL::MGLImageEncoderManager::m_arrayImageEncoder = &encoders;
    const std::string path = folder / "a.img";
    struct Case {
        std::u16string arguments;
        std::u16string asked;
        std::u16string encoded;
        int32_t nQuality;
    };
    // The arguments are script text placed after the path. A missing type and an empty one both
    // arrive as the default type, and a missing quality as 256. 0x100000007 keeps its low 32 bits
    // and arrives as 7.
    const Case cases[] = {
        {u"", u"image/x-zri", u"image/x-zri", 256},
        {u", \"\"", u"image/x-zri", u"image/x-zri", 256},
        {u", \"\", 5", u"image/x-zri", u"image/x-zri", 5},
        {u", \"image/x-test\", 0x100000007", u"image/x-test", u"image/x-test", 7},
    };
    ODObject* pImage = machine.Evaluate(u"new Image()");
    ASSERT_NE(pImage, nullptr);
    odGetNative<MGLImageObject>(pImage)->CreateImage(2, 2, 0, 32, 0, 1, 0);
    for (const Case& c : cases) {
        // Forms a call such as this.saveImage("path", "", 5). The path is widened one char at a
        // time, which is right for ASCII paths only.
        const std::u16string text = u"this.saveImage(\"" +
                                    std::u16string(path.begin(), path.end()) + u"\"" + c.arguments +
                                    u")";
        // pImage is passed as this for the script text, and the result comes back as text.
        EXPECT_EQ(machine.Run(text.c_str(), pImage), "true");
        EXPECT_TRUE(pEncoder->m_asked == c.asked);
        EXPECT_TRUE(pEncoder->m_encoded == c.encoded);
        EXPECT_EQ(pEncoder->m_nQuality, c.nQuality);
    }
    // Must come before encoders goes out of scope, or the registry would keep a pointer to a
    // destroyed list.
    MirelGL::MGLImageEncoderManager::m_arrayImageEncoder = pSaved;
    pContext->ReleaseObject(pImage);
}

// Compares makeToneFilter with the table functions called directly, then passes a table that is
// one byte too short to filterToneTable.
TEST(ODImageClass, ToneTables) {
    EngineMachine machine;
    ODContext* pContext = machine.Context();
    ODClass* pClass = pContext->FindClass(u"Image");
    ASSERT_NE(pClass, nullptr);
    ODObject* pTable = machine.Evaluate(u"new Uint8Pointer(new ArrayBuffer(256))");
    auto* pTyped = vslDynamicCast<ODTypedArrayPointer>(pTable);
    ASSERT_NE(pTyped, nullptr);
    struct Case {
        int32_t nType;
        int32_t nValue;
        // The function that has to give the same 256 bytes as the script call with this type and
        // value.
        int (*pfnMake)(uint8_t*, int32_t);
    };
    // Ties each type number to its table function. Types 0 and 7 both lead to the brightness
    // function, and 0 is tried with a negative value to check the sign.
    for (const Case& c :
         {Case{7, 40, &MirelGL::mglMakeToneBrightness}, Case{4, 150, &MirelGL::mglMakeToneGamma},
          Case{0, -30, &MirelGL::mglMakeToneBrightness},
          Case{1, 300, &MirelGL::mglMakeToneMultiple}, Case{2, 20, &MirelGL::mglMakeToneAdditional},
          Case{3, 90, &MirelGL::mglMakeToneOffsetMultiple}}) {
        SCOPED_TRACE(c.nType);
        uint8_t expected[256];
        // Both tables start at zero, so entries left unwritten by both sides compare equal and
        // nothing remains from the case before.
        std::memset(expected, 0, sizeof(expected));
        std::memset(pTyped->GetData(), 0, 256);
        c.pfnMake(expected, c.nValue);
        const std::string value = std::to_string(c.nValue);
        // The first case becomes Image.makeToneFilter(this, 40, 7), with the table as this and the
        // value before the type. Adding the type to the character 0 works because the types have
        // one digit.
        const std::u16string text = u"Image.makeToneFilter(this, " +
                                    std::u16string(value.begin(), value.end()) + u", " +
                                    char16_t(u'0' + c.nType) + u")";
        EXPECT_EQ(machine.Run(text.c_str(), pTable), "");
        EXPECT_EQ(std::memcmp(pTyped->GetData(), expected, 256), 0);
    }
    // A table shorter than 256 bytes counts as absent: the channel stays.
    std::mt19937 random(3);
    ODObject* pImage = RandomImage(machine, 5, 5, random);
    const PixelCopy before(odGetNative<MGLImageObject>(pImage));
    // 255 bytes is the longest table that is still too short.
    ODObject* pShort = machine.Evaluate(u"new Uint8Pointer(new ArrayBuffer(255))");
    ODFunctionObject* pFilter = pClass->FindMethod(u"filterToneTable");
    ASSERT_NE(pFilter, nullptr);
    ODObject* args[] = {pShort, pShort, pShort, pShort};
    // Calls the native function behind the method directly, with pImage as this and the short
    // table for all four channels. The result object belongs to the test and is released below.
    ODObject* pResult = pFilter->GetPrototype(0)->m_pfnNative(pContext, nullptr, pImage, args, 4);
    ASSERT_NE(pResult, nullptr);
    pContext->ReleaseObject(pResult);
    EXPECT_EQ(PixelCopy(odGetNative<MGLImageObject>(pImage)).bytes, before.bytes);
    for (ODObject* p : {pTable, pShort, pImage}) {
        pContext->ReleaseObject(p);
    }
}

// Calls native functions directly, so that objects of the wrong kind can be put in as this or as
// an argument. A wrong this raises an error and returns null; a wrong argument is treated as
// absent.
TEST(ODImageClass, ThisChecksAndWrapping) {
    EngineMachine machine;
    ODContext* pContext = machine.Context();
    ODObject* pText = pContext->NewString(SSystem::SString(u"x"));
    ODFunctionObject* pSize = pContext->FindClass(u"Image")->FindMethod(u"getImageSize");
    ASSERT_NE(pSize, nullptr);
    // A string holds no image, so the check on this must stop the call before any image is used.
    EXPECT_EQ(pSize->GetPrototype(0)->m_pfnNative(pContext, nullptr, pText, nullptr, 0), nullptr);
    EXPECT_EQ(machine.TakeError(), "this が Image ではありません");
    // The prototype holds no image.
    EXPECT_EQ(pSize->GetPrototype(0)->m_pfnNative(
                  pContext, nullptr, pContext->FindClass(u"Image")->m_pPrototype, nullptr, 0),
              nullptr);
    // TakeError was called after the first failure, so this text comes from the second call. The
    // prototype belongs to the class Image but must be refused in the same way.
    EXPECT_EQ(machine.TakeError(), "this が Image ではありません");
    // A wrapped image is owned by the new object.
    // A two-image operation whose first argument is no image (a Point)
    // answers false and raises nothing.
    ODObject* pTarget = machine.Evaluate(u"new Image()");
    ODObject* pPoint = machine.Evaluate(u"new Point(1, 1)");
    ODFunctionObject* pCopy = pContext->FindClass(u"Image")->FindMethod(u"copyImage");
    ASSERT_NE(pCopy, nullptr);
    ODObject* args[] = {pPoint};
    ODObject* pResult = pCopy->GetPrototype(0)->m_pfnNative(pContext, nullptr, pTarget, args, 1);
    // Here a result object must come back, unlike the null of a failed check on this.
    ASSERT_NE(pResult, nullptr);
    EXPECT_FALSE(pResult->IsTrue());
    EXPECT_EQ(machine.TakeError(), "");
    for (ODObject* p : {pResult, pTarget, pPoint}) {
        pContext->ReleaseObject(p);
    }
    // A rectangle argument that is no 16-byte structure counts as none: the
    // whole image is filled.
    ODObject* pFilled = machine.Evaluate(u"new Image()");
    odGetNative<MGLImageObject>(pFilled)->CreateImage(2, 2, 0, 32, 0, 1, 0);
    ODObject* pShortRect = machine.Evaluate(u"new Point(1, 1)");
    ODObject* pWord = pContext->NewInteger(0xFF0000FF, ODInteger::widthS64);
    ODFunctionObject* pFill = pContext->FindClass(u"Image")->FindMethod(u"fillImage");
    ASSERT_NE(pFill, nullptr);
    ODObject* fillArgs[] = {pWord, pShortRect};
    // The result is not looked at, just released; the pixels below show what the call did.
    pContext->ReleaseObject(
        pFill->GetPrototype(0)->m_pfnNative(pContext, nullptr, pFilled, fillArgs, 2));
    const PixelCopy filled(odGetNative<MGLImageObject>(pFilled));
    // Steps through the buffer one 32-bit pixel at a time. memcpy reads the word without casting
    // the byte pointer to another type.
    for (size_t i = 0; i < filled.bytes.size(); i += 4) {
        uint32_t n;
        std::memcpy(&n, filled.bytes.data() + i, 4);
        // If the Point had been read as a rectangle, some of the four pixels could have kept their
        // old value.
        EXPECT_EQ(n, 0xFF0000FFu);
    }
    for (ODObject* p : {pFilled, pShortRect, pWord}) {
        pContext->ReleaseObject(p);
    }
    // Made outside the script with a width of 3, so the script's answer below shows that it works
    // on this very image and not on a new one.
    auto* pEngine = new MirelGL::MGLImage;
    pEngine->CreateImage(3, 1, 0, 32, 0, 1, 0);
    ODObject* pImage = ODImageClass::WrapImage(pContext, pEngine);
    ASSERT_NE(pImage, nullptr);
    EXPECT_EQ(odGetNative<MGLImageObject>(pImage), pEngine);
    EXPECT_EQ(machine.Run(u"this.getImageSize().w", pImage), "3");
    // Gives up the wrapped image too, so pEngine must not be deleted here or used afterwards.
    pContext->ReleaseObject(pImage);
    pContext->ReleaseObject(pText);
}
