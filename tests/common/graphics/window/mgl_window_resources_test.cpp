/*
 * Builds cursor and icon resources byte by byte, packs them into the resource section of a small
 * ELF file, and checks what the loaders and a window make of them. The helpers at the top write
 * the bitmap, PNG and group formats. FixtureResources gathers good and damaged examples, and
 * ResourceProgram installs them as the process's resource image, restoring the former one when it
 * goes. The tests then climb in layers: name parsing, cursors and icons by name, the same reads
 * from a memory file, a headless window, and a real X display. Each fixture colour and hot spot
 * differs enough to show which image was taken.
 */
#include "common/graphics/window/mgl_window_resources.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/base/vsl_file.h"
#include "common/environment/s_environment.h"
#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/graphics/window/mgl_generic_window.h"
#include "platform/gfx/image_codec.h"
#include "platform/ui/window_service.h"
#include "support/elf_image.h"
#include "support/pe_resource_image.h"
#include "support/temp_directory.h"
#include "support/window_display.h"

namespace {

using namespace MirelGL;
using qgx_test::ResourceIdKey;
using qgx_test::ResourceTextKey;

// Writes the low byte first and drops everything above bit 15, so callers may pass wider values.
void ResourcePut16(std::string& b, uint32_t v) {
    b.push_back(char(v & 0xFF));
    b.push_back(char((v >> 8) & 0xFF));
}

void ResourcePut32(std::string& b, uint32_t v) {
    // The low half goes first: 0x80445566 is stored as 66 55 44 80.
    ResourcePut16(b, v & 0xFFFF);
    ResourcePut16(b, v >> 16);
}

// A 32-bit bitmap of side × side pixels of one colour, with its mask.
std::string SquareDib(int32_t side, uint32_t argb) {
    std::string b;
    ResourcePut32(b, 40);
    ResourcePut32(b, uint32_t(side));
    // The height field counts the colour rows and the mask rows together, so it is twice the side:
    // 32 for a 16-pixel image.
    ResourcePut32(b, uint32_t(2 * side));
    ResourcePut16(b, 1);
    ResourcePut16(b, 32);
    // Six zero fields fill the header up to the 40 bytes it declares: 16 are written above and 24
    // here.
    for (int i = 0; i < 6; ++i) {
        ResourcePut32(b, 0);
    }
    for (int32_t i = 0; i < side * side; ++i) {
        ResourcePut32(b, argb);
    }
    // The mask has one bit per pixel, with each row padded to 4 bytes. A side of 16 gives 4 bytes
    // a row and 64 in all; a side of 48 gives 8 bytes a row and 384. Zero bits mask nothing out.
    b.append(size_t(((side + 31) / 32) * 4 * side), '\0');
    return b;
}

// A cursor image resource: hot spot, then the bitmap.
std::string CursorImage(int32_t side, uint32_t argb, uint16_t xHot, uint16_t yHot) {
    // The two hot spot words come before the bitmap header, so the header starts at byte 4.
    // Nothing here keeps the hot spot inside the image, which lets the fixture store one that lies
    // outside.
    std::string b;
    ResourcePut16(b, xHot);
    ResourcePut16(b, yHot);
    return b + SquareDib(side, argb);
}

// A group resource of the kind (1 icon, 2 cursor): (side, bits, id) entries.
std::string Group(uint16_t kind, const std::vector<std::vector<uint16_t>>& entries,
                  int16_t countShift = 0) {
    std::string b;
    ResourcePut16(b, 0);
    ResourcePut16(b, kind);
    // countShift changes only the stated count, not the entries that follow. With one entry and a
    // shift of 1 the group claims two entries but ends after the first.
    ResourcePut16(b, uint32_t(int(entries.size()) + countShift));
    for (const auto& e : entries) {
        // The two kinds lay out the first 4 bytes of an entry differently. A cursor has a 16-bit
        // width and a 16-bit doubled height, so a side of 257 can be stated; an icon has one byte
        // for each side and then two zero bytes. Either way an entry is 14 bytes long.
        if (kind == 2) {
            ResourcePut16(b, e[0]);
            ResourcePut16(b, uint32_t(2 * e[0]));
        } else {
            b.push_back(char(e[0] & 0xFF));
            b.push_back(char(e[0] & 0xFF));
            ResourcePut16(b, 0);
        }
        ResourcePut16(b, 1);
        ResourcePut16(b, e[1]);
        // The image's byte size is left at zero, and the tests still expect the good groups to
        // load.
        ResourcePut32(b, 0);
        // The last word is the identifier of the image resource, which is how a group finds its
        // pictures.
        ResourcePut16(b, e[2]);
    }
    return b;
}

// Appends each block to the string, so the output stays whole if the encoder delivers it in
// several calls.
class PngStringTarget final : public Platform::ImageCodecTarget {
public:
    bool Write(const void* p, size_t n) override {
        bytes.append(static_cast<const char*>(p), n);
        return true;
    }
    std::string bytes;
};

std::string SquarePng(int32_t side, uint32_t argb) {
    std::vector<uint32_t> pixels(size_t(side) * side, argb);
    PngStringTarget target;
    Platform::ImageCodecPixels source{reinterpret_cast<const uint8_t*>(pixels.data()),
                                      int64_t(side) * 4, side, side, true};
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(Platform::EncodePngImage(source, target));
    return target.bytes;
}

// The numeric Windows resource types. A group's type is its image's type plus 11: 1 + 11 = 12 for
// cursors, 3 + 11 = 14 for icons.
constexpr uint16_t kTypeCursor = 1;
constexpr uint16_t kTypeIcon = 3;
constexpr uint16_t kTypeGroupCursor = 12;
constexpr uint16_t kTypeGroupIcon = 14;

// The resources of the fixture program.
std::vector<qgx_test::PeResource> FixtureResources() {
    // The third number of each group entry must match the identifier of an image row of the
    // matching type. Image 1 is a good cursor shared by HANDPOINT, IDC_WAIT, LONGCOUNT and
    // ICONKIND, so when the last two are refused the group alone is the cause.
    return {
        // "HANDPOINT": 16, 32 and 48 pixels; the 32-pixel one is taken.
        {ResourceIdKey(kTypeGroupCursor), ResourceTextKey("HANDPOINT"), 1041,
         Group(2, {{16, 32, 1}, {48, 32, 3}, {32, 32, 2}})},
        {ResourceIdKey(kTypeCursor), ResourceIdKey(1), 1041, CursorImage(16, 0xFF0000FF, 1, 1)},
        {ResourceIdKey(kTypeCursor), ResourceIdKey(2), 1041, CursorImage(32, 0xFF00FF00, 5, 7)},
        {ResourceIdKey(kTypeCursor), ResourceIdKey(3), 1041, CursorImage(48, 0xFFFF0000, 9, 9)},
        // A cursor under an identifier whose hot spot lies past the image.
        {ResourceIdKey(kTypeGroupCursor), ResourceIdKey(7), 1041, Group(2, {{16, 32, 4}})},
        {ResourceIdKey(kTypeCursor), ResourceIdKey(4), 1041, CursorImage(16, 0x80FFFFFF, 40, 3)},
        // A resource of the table's name replaces the theme's cursor.
        {ResourceIdKey(kTypeGroupCursor), ResourceTextKey("IDC_WAIT"), 1041,
         Group(2, {{16, 32, 1}})},
        // Damaged cursors: a count past the group, the wrong kind, a missing
        // image, an image of 257 pixels.
        {ResourceIdKey(kTypeGroupCursor), ResourceTextKey("LONGCOUNT"), 1041,
         Group(2, {{16, 32, 1}}, 1)},
        {ResourceIdKey(kTypeGroupCursor), ResourceTextKey("ICONKIND"), 1041,
         Group(1, {{16, 32, 1}})},
        {ResourceIdKey(kTypeGroupCursor), ResourceTextKey("MISSING"), 1041,
         Group(2, {{16, 32, 99}})},
        {ResourceIdKey(kTypeGroupCursor), ResourceTextKey("HUGE"), 1041, Group(2, {{257, 32, 5}})},
        {ResourceIdKey(kTypeCursor), ResourceIdKey(5), 1041, CursorImage(257, 0xFF000000, 0, 0)},
        // The application icon: a bitmap and a PNG image.
        {ResourceIdKey(kTypeGroupIcon), ResourceTextKey("APPICON"), 1041,
         Group(1, {{16, 32, 11}, {32, 32, 12}})},
        {ResourceIdKey(kTypeIcon), ResourceIdKey(11), 1041, SquareDib(16, 0xFF112233)},
        {ResourceIdKey(kTypeIcon), ResourceIdKey(12), 1041, SquarePng(32, 0x80445566)},
        // An icon under an identifier whose only image cannot be read.
        {ResourceIdKey(kTypeGroupIcon), ResourceIdKey(101), 1041, Group(1, {{16, 32, 13}})},
        {ResourceIdKey(kTypeIcon), ResourceIdKey(13), 1041, "not an image"},
    };
}

// A program file whose section carries the fixture's resource image, used
// as the program's image for the life of the object.
class ResourceProgram {
public:
    ResourceProgram() {
        RegisterStandardImageCodecs();
        m_path = (m_dir.Path() / "game").string();
        std::ofstream out(m_path, std::ios::binary);
        out << qgx_test::MakeElf(
            {{".text", "code"},
             {kProgramResourceSection, qgx_test::MakePeResourceImage(FixtureResources())}});
        // Closing flushes the buffered bytes, so the file is complete before its path is handed
        // over as the resource image.
        out.close();
        // The former path is kept so that the destructor can put it back and later tests see the
        // image they would have had.
        m_previous = mglSetResourceImageFile(m_path);
    }
    // The body runs before the members are destroyed, so the former image is back in place while
    // m_dir still exists. The cursor images are dropped by name because they are registered
    // outside this object and would otherwise remain for later tests.
    ~ResourceProgram() {
        mglSetResourceImageFile(m_previous);
        for (const char* name : {"HANDPOINT", "IDC_WAIT", "#7"}) {
            Platform::UnregisterNativeCursorImage(name);
        }
        UnregisterStandardImageCodecs();
    }
    const std::string& Path() const { return m_path; }

private:
    // Declared first, so it is destroyed last, after everything that refers to the directory's
    // path.
    qgx_test::TempDirectory m_dir;
    std::string m_path;
    std::string m_previous;
};

// A name is either text, which comes back in capitals with identifier 0, or # and a decimal number
// from 1 to 65535, which comes back with empty text. Zero, 65536, a bare #, trailing letters and
// an empty name are refused.
TEST(MGLWindowResources, ResourceNames) {
    struct Case {
        const char* name;
        bool accepted;
        const char* text;
        uint16_t id;
    } cases[] = {
        {"HandPoint", true, "HANDPOINT", 0},
        {"#7", true, "", 7},
        {"#65535", true, "", 65535},
        {"#0", false, "", 0},
        {"#65536", false, "", 0},
        {"#", false, "", 0},
        {"#1x", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string text;
        // Starts at 1 so that the HandPoint case passes only if the parser itself writes 0.
        uint16_t id = 1;
        EXPECT_EQ(mglResourceName(c.name, &text, &id), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(text, c.text) << c.name;
            EXPECT_EQ(id, c.id) << c.name;
        }
    }
}

TEST(MGLWindowResources, CursorsComeFromTheProgramsResourceImage) {
    ResourceProgram program;
    struct Case {
        const char* name;
        bool found;
        int32_t side, xHot, yHot;
        uint32_t pixel;
    } cases[] = {
        {"HANDPOINT", true, 32, 5, 7, 0xFF00FF00},
        {"handpoint", true, 32, 5, 7, 0xFF00FF00},  // names are stored in capitals
        {"#7", true, 16, 15, 3, 0x80FFFFFF},        // the hot spot held inside
        {"IDC_WAIT", true, 16, 1, 1, 0xFF0000FF},
        {"IDC_IBEAM", false, 0, 0, 0, 0},
        {"LONGCOUNT", false, 0, 0, 0, 0},
        {"ICONKIND", false, 0, 0, 0, 0},
        {"MISSING", false, 0, 0, 0, 0},
        {"HUGE", false, 0, 0, 0, 0},
        {"APPICON", false, 0, 0, 0, 0},  // an icon is no cursor
    };
    // HANDPOINT lists its sides as 16, 48, 32, so the wanted image is neither first nor last, and
    // the green pixel proves the choice. For #7 the stored hot spot is (40, 3) in a 16-pixel
    // image: x is held to 15 and y stays 3.
    for (const Case& c : cases) {
        Platform::WindowCursorImage cursor;
        ASSERT_EQ(mglLoadResourceCursor(c.name, &cursor), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(cursor.width, c.side) << c.name;
            EXPECT_EQ(cursor.height, c.side) << c.name;
            EXPECT_EQ(cursor.xHot, c.xHot) << c.name;
            EXPECT_EQ(cursor.yHot, c.yHot) << c.name;
            // Stops the test on a wrong size, since the next line reads the first element.
            ASSERT_EQ(cursor.argb.size(), size_t(c.side) * c.side) << c.name;
            EXPECT_EQ(cursor.argb[0], c.pixel) << c.name;
        }
    }
    // Without the image (a file without the section) there are none.
    std::string previous = mglSetResourceImageFile(program.Path() + ".none");
    Platform::WindowCursorImage cursor;
    EXPECT_FALSE(mglLoadResourceCursor("HANDPOINT", &cursor));
    // previous is the fixture program's path, set by the constructor. The load that follows shows
    // that the failed lookup does not stick once the image is back.
    mglSetResourceImageFile(previous);
    EXPECT_TRUE(mglLoadResourceCursor("HANDPOINT", &cursor));
}

TEST(MGLWindowResources, IconsComeFromTheProgramsResourceImage) {
    ResourceProgram program;
    std::vector<Platform::WindowIconImage> images;
    // An icon yields every readable image of its group, in group order, where a cursor yields a
    // single one.
    ASSERT_TRUE(mglLoadResourceIcon("APPICON", &images));
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].width, 16);
    EXPECT_EQ(images[0].argb[0], 0xFF112233u);
    EXPECT_EQ(images[1].width, 32);
    EXPECT_EQ(images[1].argb[0], 0x80445566u);           // the PNG image, straight alpha
    EXPECT_FALSE(mglLoadResourceIcon("#101", &images));  // no image readable
    EXPECT_FALSE(mglLoadResourceIcon("HANDPOINT", &images));
    EXPECT_EQ(images.size(), 2u);  // a failure leaves the list alone
}

// Here the resource image is read straight from memory, without the ELF file around it and without
// the process-wide path.
TEST(MGLWindowResources, AnyFileObjectCanHoldTheImage) {
    RegisterStandardImageCodecs();
    const std::string bytes = qgx_test::MakePeResourceImage(FixtureResources());
    EMemoryFile file;
    file.Create(uint32_t(bytes.size()));
    ASSERT_EQ(file.Write(bytes.data(), uint32_t(bytes.size())), bytes.size());
    Platform::WindowCursorImage cursor;
    ASSERT_TRUE(mglReadResourceCursor(&file, "HandPoint", &cursor));
    EXPECT_EQ(cursor.width, 32);
    EXPECT_EQ(cursor.yHot, 7);
    std::vector<Platform::WindowIconImage> images;
    ASSERT_TRUE(mglReadResourceIcon(&file, "APPICON", &images));
    EXPECT_EQ(images.size(), 2u);
    EXPECT_FALSE(mglReadResourceCursor(&file, "MISSING", &cursor));
    // Nothing is written to this file, so there is no resource directory to find; the reader must
    // return false. A null file is refused the same way.
    EMemoryFile empty;
    empty.Create(16);
    EXPECT_FALSE(mglReadResourceCursor(&empty, "HANDPOINT", &cursor));
    EXPECT_FALSE(mglReadResourceIcon(nullptr, "APPICON", &images));
    UnregisterStandardImageCodecs();
}

// The environment of the icon keys.
class ResourceIconEnvironment : public SSystem::SEnvironment {
public:
    // Read at each call, so a test can change them between two windows.
    std::u16string id, src;
    bool GetEnvironmentString(SSystem::SString& strValue, const char16_t* pwszPath) override {
        const std::u16string key(pwszPath);
        const std::u16string* value = key == u"script\\icon\\id"     ? &id
                                      : key == u"nivolen\\icon\\src" ? &src
                                                                     : nullptr;
        // An empty field counts as a key that is not set, so a test switches a source off by
        // leaving it empty.
        if (value == nullptr || value->empty()) {
            return false;
        }
        strValue = SSystem::SString(value->c_str());
        return true;
    }
};

std::u16string ResourceWindowPath(const std::string& path) {
    std::u16string out;
    for (char c : path) {
        // Each byte becomes one UTF-16 unit, so the path must be plain ASCII.
        out += char16_t(c == '/' ? '\\' : c);
    }
    return out;
}

TEST(MGLWindowResources, TheWindowTakesCursorsAndIconsFromTheImage) {
    qgx_test::HeadlessWindows headless;
    ResourceProgram program;
    qgx_test::TempDirectory dir;
    // The icon file of the second window: one 1 × 1 bitmap.
    std::string icoPath = (dir.Path() / "game.ico").string();
    {
        std::string dib = SquareDib(1, 0xFF010203);
        std::string ico;
        ResourcePut16(ico, 0);
        ResourcePut16(ico, 1);
        ResourcePut16(ico, 1);
        // The length is given because the literal holds zero bytes; without it the string would
        // end after the two side bytes.
        ico += std::string("\x01\x01\x00\x00", 4);
        ResourcePut16(ico, 1);
        ResourcePut16(ico, 32);
        ResourcePut32(ico, uint32_t(dib.size()));
        // The picture's offset: 6 bytes of header and one 16-byte entry.
        ResourcePut32(ico, 22);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a window reads it.
        std::ofstream(icoPath, std::ios::binary) << ico + dib;
    }
    ResourceIconEnvironment environment;
    environment.id = u"AppIcon";
    environment.src = ResourceWindowPath(icoPath);
    MGLGenericWindow window;
    // Must be set before CreateDisplay, as the icon is already in place when that returns. The
    // count shows its source: two images from APPICON, one from the file.
    window.m_pEnvironment = &environment;
    ASSERT_EQ(window.CreateDisplay(u"resources", 0, 100, 100, 0, 0), 0);
    auto hWnd = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    EXPECT_EQ(Platform::GetNativeWindowIconCount(hWnd), 2u);  // the resource before the file

    struct Step {
        const char16_t* name;
        const char* shown;
        int32_t xHot;  // of the registered image; -1: none
    } steps[] = {
        {u"HandPoint", "HandPoint", 5},
        {u"IDC_IBEAM", "IDC_IBEAM", -1},
        {u"IDC_WAIT", "IDC_WAIT", 1},
        {u"NO_SUCH", "IDC_ARROW", -1},
        {u"#7", "#7", 15},
    };
    // A name found in the image is shown under the spelling that was asked for and has a
    // registered picture. IDC_IBEAM is not in the image and keeps its name without one, while an
    // unknown name falls back to IDC_ARROW, still with a result of 0.
    for (const Step& step : steps) {
        EXPECT_EQ(window.SetCursor(step.name), 0);
        EXPECT_EQ(Platform::GetNativeWindowCursor(hWnd), step.shown);
        Platform::WindowCursorImage image;
        EXPECT_EQ(Platform::FindNativeCursorImage(step.shown, &image), step.xHot >= 0)
            << step.shown;
        if (step.xHot >= 0) {
            EXPECT_EQ(image.xHot, step.xHot) << step.shown;
        }
    }
    EXPECT_EQ(window.CloseDisplay(), 0);

    // An id the image lacks: the icon file.
    environment.id = u"#101";
    MGLGenericWindow second;
    second.m_pEnvironment = &environment;
    // The group #101 exists, but its only picture cannot be decoded, so the window falls back to
    // the file and its single icon.
    ASSERT_EQ(second.CreateDisplay(u"file icon", 0, 100, 100, 0, 0), 0);
    EXPECT_EQ(Platform::GetNativeWindowIconCount(
                  static_cast<Platform::WindowHandle>(second.GetWindowHandle())),
              1u);
    EXPECT_EQ(second.CloseDisplay(), 0);
    // This spelling was registered by the first step and is not among the names ResourceProgram
    // removes.
    Platform::UnregisterNativeCursorImage("HandPoint");
}

TEST(MGLWindowResources, ResourceIconAndCursorOnAVirtualDisplay) {
    qgx_test::WindowDisplay display;
    std::string why;
    if (!display.Start(&why)) {
        GTEST_SKIP() << why;
    }
    ResourceProgram program;
    ResourceIconEnvironment environment;
    // src stays empty, so the icons can come only from the resource image.
    environment.id = u"APPICON";
    MGLGenericWindow window;
    window.m_pEnvironment = &environment;
    ASSERT_EQ(window.CreateDisplay(u"resources", 0, 160, 120, 0, 0), 0);
    auto hWnd = static_cast<Platform::WindowHandle>(window.GetWindowHandle());
    window.ShowCursor(true);
    EXPECT_EQ(window.SetCursor(u"HANDPOINT"), 0);
    // The record changes only when the server took the cursor made from the
    // image.
    EXPECT_EQ(Platform::GetNativeWindowCursor(hWnd), "HANDPOINT");
    // Room enough for 0x, 16 hexadecimal digits and the closing zero.
    char id[32];
    std::snprintf(id, sizeof id, "0x%llx",
                  static_cast<unsigned long long>(Platform::GetNativeWindowSystemId(hWnd)));
    // Asks the X server through a separate program, so the check covers what was published on the
    // window and not just the library's own record. Both sizes of the group must appear.
    std::string props = display.Run({"xprop", "-id", id, "_NET_WM_ICON"});
    EXPECT_NE(props.find("Icon (16 x 16)"), std::string::npos) << props;
    EXPECT_NE(props.find("Icon (32 x 32)"), std::string::npos) << props;
    EXPECT_EQ(window.CloseDisplay(), 0);
}

}  // namespace
