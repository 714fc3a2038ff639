// A program that uses the image namespace and includes both the image
// buffer header and the kernels' image header, as a game maker's program
// may: every format name must mean one thing. The test is that this file
// compiles (an ambiguous name is an error); it is built on its own, outside
// the unity build, so that no other file's includes hide or cause the
// clash.
#include "common/image/mgl_image_buffer.h"
#include "common/kernels/image/vsl_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

using namespace MirelGL;

namespace {

struct FormatName {
    const char* name;
    uint32_t value;
    uint32_t expected;
};

}  // namespace

TEST(MGLImageFormatNames, EveryNameIsOneEntityUnderUsingNamespace) {
    static_assert(std::is_same_v<decltype(formatARGB), decltype(::formatARGB)>);
    static_assert(std::is_same_v<decltype(MirelGL::formatARGB), decltype(::formatARGB)>);
    const FormatName names[] = {
        {"formatTypeMask", formatTypeMask, 0xFFFF},
        {"formatDefaultRGBA", formatDefaultRGBA, 0},
        {"formatRGB", formatRGB, 1},
        {"formatGray", formatGray, 2},
        {"formatBGR", formatBGR, 3},
        {"formatYUV", formatYUV, 4},
        {"formatHSB", formatHSB, 6},
        {"formatFloatColor", formatFloatColor, 0x4003},
        {"formatZ", formatZ, 0x2005},
        {"formatDepth", formatDepth, 0x12005},
        {"formatFlagDepth", formatFlagDepth, 0x10000},
        {"formatFlagPalette", formatFlagPalette, 0x1000000},
        {"formatFlagClipping", formatFlagClipping, 0x2000000},
        {"formatFlagAlpha", formatFlagAlpha, 0x4000000},
        {"formatFlagNoProductOfAlpha", formatFlagNoProductOfAlpha, 0x8000000},
        {"formatFlagSideBySide", formatFlagSideBySide, 0x10000000},
        {"formatARGB", formatARGB, 0x4000001},
        {"formatABGR", formatABGR, 0x4000003},
    };
    for (const FormatName& n : names) {
        EXPECT_EQ(n.value, n.expected) << n.name;
    }
    // The same codes through either header's own spelling.
    EXPECT_EQ(MirelGL::formatGray, ::formatGray);
    EXPECT_EQ(MirelGL::formatABGR | MirelGL::formatFlagSideBySide,
              ::formatABGR | ::formatFlagSideBySide);
}
