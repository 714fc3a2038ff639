// "ImageComposition": PSD files made by the test from layer descriptions,
// read by scripts run through ondrel_run_engine; the layer lists, the layer
// methods, the visible bounds, and layers outliving their composition.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/image/mgl_image_object.h"
#include "common/script/od_context.h"
#include "common/script/od_typed_pointer.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/script_class_test_support.h"
#include "common/script_engine_classes/engine_class_test_support.h"
#include "common/script_engine_classes/graphics/od_image_class.h"
#include "psd_test_writer.h"
#include "support/temp_directory.h"

using namespace Ondrel;
using EngineClassTest::EngineMachine;
using ScriptClassTest::ScriptCase;

namespace {

// A layer of w x h at (left, top) whose alpha channel is `alpha`, with the
// pixel at (px, py) of alpha `pixelAlpha` when px is not negative.
PsdTest::Layer CompositionLayer(const char* pszName, int32_t left, int32_t top, int32_t w,
                                int32_t h, uint8_t alpha, int32_t px = -1, int32_t py = -1,
                                uint8_t pixelAlpha = 0) {
    // The rectangle's right and bottom edges are exclusive: layer B at (1, 1) with size 2 x 2 gets
    // right 3 and bottom 3. Channel -1 holds the alpha, and the colour channels 0 to 2 hold the
    // constant 50, so only alpha separates one layer's pixels from another's.
    PsdTest::Layer l;
    l.name = pszName;
    l.left = left;
    l.top = top;
    l.right = left + w;
    l.bottom = top + h;
    for (int16_t id : {-1, 0, 1, 2}) {
        PsdTest::Channel c;
        c.id = id;
        c.cols = w;
        // The plane is stored row by row, w * h bytes for each channel, and its size has to agree
        // with the rectangle set above.
        c.pixels.assign(static_cast<size_t>(w * h), id == -1 ? alpha : 50);
        // Only px decides whether there is a special pixel, so a caller that passes px must pass a
        // valid py too. The dot at (5, 7) in a layer 10 wide lands at index 7 * 10 + 5 = 75.
        if (id == -1 && px >= 0) {
            c.pixels[static_cast<size_t>(py * w + px)] = pixelAlpha;
        }
        l.channels.push_back(c);
    }
    return l;
}

// A group start (section 1 or 2 with "lsct" of 12 bytes) or group end
// marker (4 bytes).
PsdTest::Layer CompositionMarker(const char* pszName, int32_t lsctLength) {
    // The rectangle is left as the Layer type initialises it, since a marker covers no pixels. The
    // length alone tells the two kinds apart here: 12 for the group's start, 4 for its end.
    PsdTest::Layer l;
    l.name = pszName;
    l.lsctLength = lsctLength;
    for (int16_t id : {-1, 0, 1, 2}) {
        // A marker carries the same four channel ids as a painted layer, but every other channel
        // member is empty, zero or false.
        l.channels.push_back(PsdTest::Channel{id, {}, 0, false, {}});
    }
    return l;
}

// Builds a square file of nSize x nSize and returns its path for use in a script. The layers go in
// from bottom to top. The stream is closed by its destructor when the function returns, so the
// bytes are on disk before a script opens the path.
std::string WritePsd(const qgx_test::TempDirectory& folder, const char* pszName,
                     std::vector<PsdTest::Layer> layers, uint32_t nSize) {
    PsdTest::File f;
    f.width = nSize;
    f.height = nSize;
    f.layers = std::move(layers);
    // The merged picture is three black planes. nSize is widened before the multiplication so that
    // the product is computed as size_t and not in 32 bits.
    f.merged.assign(3, std::vector<uint8_t>(static_cast<size_t>(nSize) * nSize, 0));
    const std::string path = folder / pszName;
    std::ofstream file(path, std::ios::binary);
    const std::vector<uint8_t> bytes = PsdTest::Write(f);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Puts the real file paths into a script: $G becomes the group file and $B the bounds file. The
// scripts are fixed text, while the paths depend on the temporary folder.
std::string WithPaths(std::string text, const std::string& group, const std::string& bounds) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"$G", group}, {"$B", bounds}}) {
        for (size_t i = text.find(key); i != std::string::npos; i = text.find(key, i)) {
            text.replace(i, 2, value);
            // Continue behind the inserted path. Searching again from the same place would never
            // end if a path itself held the key.
            i += value.size();
        }
    }
    return text;
}

}  // namespace

TEST(ODImageCompositionScripts, PartExamples) {
    qgx_test::TempDirectory folder;
    // Bottom to top: the group's end, A, B, the group's start G.
    const std::string group =
        WritePsd(folder, "group.psd",
                 {CompositionMarker("end", 4), CompositionLayer("A", 0, 0, 2, 2, 255),
                  CompositionLayer("B", 1, 1, 2, 2, 255), CompositionMarker("G", 12)},
                 8);
    // A fully transparent layer and one with one opaque pixel at (5, 7) of a
    // layer placed at (100, 200).
    const std::string bounds = WritePsd(folder, "bounds.psd",
                                        {CompositionLayer("clear", 0, 0, 10, 10, 0),
                                         CompositionLayer("dot", 100, 200, 10, 10, 0, 5, 7, 255)},
                                        256);
    // Each entry gives a name, the script, the expected output and the expected exception, empty
    // for none. Records are numbered from the top, the reverse of the order written, so index 0 is
    // G and index 3 the end marker. The dot's bounds are the layer's place plus the pixel's: 100 +
    // 5 and 200 + 7, one pixel wide and high. With 255 as the argument even the opaque pixel no
    // longer counts, so the answer is null. "$B.missing" expands to a path that was not written,
    // hence false rather than an exception.
    std::vector<ScriptCase> cases = {
        {"a group of two layers: four records, one tree entry with two children",
         "ImageComposition c = new ImageComposition();\n"
         "print(c.loadPsdFile(\"$G\"), c.getLayerCount(), c.getLayerTreeCount());\n"
         "ImageComposition.Layer g = c.getLayerTreeAt(0);\n"
         "print(g.getName(), g.getType() == ImageComposition.layerGroup, g.getChildrenCount());\n"
         "print(g.getChildAt(0).getName(), g.getChildAt(1).getName(), g.getChildAt(2));\n"
         "print(c.getLayerAt(0).getName(), c.getLayerAt(1).getName(), c.getLayerAt(2).getName(),\n"
         "      c.getLayerAt(3).getType() == ImageComposition.layerEndOfGroup);\n"
         "print(c.getLayerAt(-1), c.getLayerAt(4), c.getLayerTreeAt(1));\n"
         "print(g.getParent(), g.getChildAt(0).getParent().getName());\n"
         "print(c.getCanvasSize().w, c.getCanvasSize().h);\n",
         "true 4 1\nG true 2\nB A null\nG B A true\nnull null null\nnull G\n8 8\n", ""},
        {"layer attributes and the image methods on a layer",
         "ImageComposition c = new ImageComposition(); c.loadPsdFile(\"$G\");\n"
         "ImageComposition.Layer b = c.getLayerAt(1);\n"
         "print(b.getBlendMode() == ImageComposition.blendNormal, ImageComposition.blendNormal);\n"
         "print(b.isVisible(), b.getTransparency(), b.getPosition().x, b.getPosition().y);\n"
         "print(b.getImageSize().w, b.getImageSize().h, b.getFrameCount());\n"
         "Image copy = new Image(); print(copy.createCloneBuffer(b), copy.getImageSize().w);\n",
         "true 1852797549\ntrue 0 1 1\n2 2 1\ntrue 2\n", ""},
        {"layerSizeOf of a transparent layer and of one opaque pixel",
         "ImageComposition c = new ImageComposition(); c.loadPsdFile(\"$B\");\n"
         "ImageComposition.Layer dot = c.getLayerAt(0);\n"
         "ImageComposition.Layer clear = c.getLayerAt(1);\n"
         "print(dot.getName(), clear.getName(), clear.layerSizeOf());\n"
         "Rect r = dot.layerSizeOf(); print(r.x, r.y, r.w, r.h);\n"
         "print(dot.layerSizeOf(255), dot.layerSizeOf(-1) == null);\n",
         "dot clear null\n105 207 1 1\nnull true\n", ""},
        {"a layer after its composition is released",
         "ImageComposition c = new ImageComposition(); c.loadPsdFile(\"$G\");\n"
         "ImageComposition.Layer a = c.getLayerAt(2); print(a.getName());\n"
         "c = null; a.getName();\n",
         "A\n", "this が ImageComposition.Layer ではありません"},
        {"readPsdFile from a stream, a random-access file, and from nothing",
         "ImageComposition c = new ImageComposition();\n"
         "print(c.readPsdFile(new InputStream(\"$B\")), c.getLayerCount());\n"
         "ImageComposition r = new ImageComposition();\n"
         "print(r.readPsdFile(new RandomAccessFile(\"$B\", \"r\")), r.getLayerCount());\n"
         "print(c.loadPsdFile(\"$B.missing\"));\n"
         "c.readPsdFile(null);\n",
         "true 2\ntrue 2\nfalse\n", "ImageComposition.readPsdFile の引数が null です"},
        {"a new layer",
         "ImageComposition.Layer l = new ImageComposition.Layer();\n"
         "print(l.getName(), l.getType(), l.getBlendMode() == ImageComposition.blendNormal,\n"
         "      l.isVisible(), l.getChildrenCount(), l.getImageSize().w, l.getParent());\n"
         "print(l.createImage(3, 2), l.getImageSize().w, l.layerSizeOf());\n"
         "l.fillImage(0xFF010101, new Rect(1, 1, 1, 1)); Rect r = l.layerSizeOf();\n"
         "print(r.x, r.y, r.w, r.h);\n",
         " 0 true true 0 0 null\ntrue 3 null\n1 1 1 1\n", ""},
        {"constants",
         "print(ImageComposition.blendPass, ImageComposition.blendHue, "
         "ImageComposition.blendHardLight,\n"
         "      ImageComposition.blendDifference, ImageComposition.layerEndOfGroup);\n",
         "1885434739 1752524064 1749838196 1684629094 3\n", ""},
    };
    // Taken by reference because the script text is changed in place; a copy would leave the keys
    // in the scripts that run.
    for (ScriptCase& c : cases) {
        c.script = WithPaths(c.script, group, bounds);
    }
    ScriptClassTest::RunScriptCases(cases);
}

// A layer's locked pointer lets go when the composition that owns the layer
// goes.
TEST(ODImageCompositionClass, LayerLockGoesWithTheComposition) {
    qgx_test::TempDirectory folder;
    const std::string path =
        WritePsd(folder, "one.psd", {CompositionLayer("A", 0, 0, 4, 4, 255)}, 4);
    // The composition is held here from C++, so that the moment of its release is chosen by the
    // test and not by a script variable.
    EngineMachine machine;
    ODContext* pContext = machine.Context();
    ODObject* pComposition = machine.Evaluate(u"new ImageComposition()");
    ASSERT_NE(pComposition, nullptr);
    // Each byte of the path becomes one UTF-16 unit, which gives the same path as long as it is
    // plain ASCII.
    const std::u16string load =
        u"this.loadPsdFile(\"" + std::u16string(path.begin(), path.end()) + u"\")";
    // The object passed as the second argument is what the script sees as "this".
    ASSERT_EQ(machine.Run(load.c_str(), pComposition), "true");
    ODObject* pLayer = machine.Evaluate(u"this.getLayerAt(0)", pComposition);
    ASSERT_NE(pLayer, nullptr);
    ODObject* pPointer = machine.Evaluate(u"this.lockBuffer(new Image.BufferInfo())", pLayer);
    // pTyped is only another view of pPointer, not a second reference; pPointer alone is released
    // at the end.
    auto* pTyped = vslDynamicCast<ODTypedArrayPointer>(pPointer);
    ASSERT_NE(pTyped, nullptr);
    // The address has to be there before the release, or the null check after it would prove
    // nothing.
    EXPECT_NE(pTyped->GetData(), nullptr);
    // The layer and the pointer are still referenced by the test at this point. What goes away is
    // the composition with the native layer it owns, and both script objects must notice that.
    pContext->ReleaseObject(pComposition);
    EXPECT_EQ(pTyped->GetData(), nullptr);
    EXPECT_EQ(odGetNative<MirelGL::MGLImageObject>(pLayer), nullptr);
    // Run gives an exception back as its text behind a "!". The script object of the layer still
    // exists, but it has lost its native image, so the method's check of "this" fails.
    EXPECT_EQ(machine.Run(u"this.getName()", pLayer),
              "!this が ImageComposition.Layer ではありません");
    // Both objects are released after the composition, so their own cleanup also runs without the
    // native layer.
    pContext->ReleaseObject(pPointer);
    pContext->ReleaseObject(pLayer);
}
