// qgx-make-bitmap-font: renders faces of a system font at several sizes
// through the engine's font objects and writes them as a bitmap font file
// (one "fontentr" record per size, then the "fontgrph" glyph body).
//
//   qgx-make-bitmap-font [--face NAME] [--sizes 16,24] [--range FIRST-LAST]...
//                        [--no-smooth] --out FILE
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/image/font/mgl_bitmap_font_writer.h"
#include "common/image/font/mgl_font.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_string.h"
#include "common/system/s_text_encoding.h"

using namespace MirelGL;

// fontconfig keeps what it parsed from its configuration until the process
// ends; sanitizer builds would report it at every exit.
#if defined(__SANITIZE_ADDRESS__)
#define QGX_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QGX_LEAK_CHECKED 1
#endif
#endif
#ifdef QGX_LEAK_CHECKED
// The LeakSanitizer runtime finds this hook by its exact name, so it needs C linkage and default
// visibility even in a build that hides symbols. The returned line drops leak reports whose stack
// passes through libfontconfig.so; other leaks still show.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif

namespace {

void Usage(FILE* f) {
    std::fputs(
        "usage: qgx-make-bitmap-font [--face NAME] [--sizes 16,24] [--range FIRST-LAST]...\n"
        "                            [--no-smooth] --out FILE\n"
        "Renders the face (default \"Default\") at each size (pixel cell heights) for\n"
        "the code ranges (default 0x20-0x7E; numbers in decimal or 0x hexadecimal)\n"
        "and writes a bitmap font file.\n",
        f);
}

}  // namespace

// Exits with 0 on success or after help, 2 for a bad command line and 1 when the file cannot be
// opened or written. The whole command line is checked before the output is opened, so a typing
// mistake never touches an existing file.
int main(int argc, char** argv) {
    std::string face = "Default";
    std::string out;
    std::vector<int32_t> sizes;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    uint32_t nStyles = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // True only when another argument follows. An option that needs a value but comes last
        // fails its own branch and falls through to the "needs a value" message below.
        const bool bValue = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else if (a == "--face" && bValue) {
            face = argv[++i];
        } else if (a == "--out" && bValue) {
            // A repeated --out or --face replaces the earlier value, while repeated --sizes and
            // --range add to their lists.
            out = argv[++i];
        } else if (a == "--no-smooth") {
            nStyles |= styleNoSmooth;
        } else if (a == "--sizes" && bValue) {
            const std::string list = argv[++i];
            size_t at = 0;
            // The test is <= so that an empty last item is still seen: for "16," the second pass
            // starts at 3, the length of the list, gets an empty part and is rejected. An empty
            // list fails the same way.
            while (at <= list.size()) {
                const size_t comma = list.find(',', at);
                const std::string part =
                    list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                char* end = nullptr;
                const long n = std::strtol(part.c_str(), &end, 10);
                // A nonzero *end means trailing text, as in "16px". A number too large for long
                // comes back as LONG_MAX and fails the upper limit, so the cast to int32_t below
                // loses nothing.
                if (part.empty() || *end != 0 || n <= 0 || n > 2048) {
                    std::fprintf(stderr, "qgx-make-bitmap-font: bad size \"%s\"\n", part.c_str());
                    return 2;
                }
                sizes.push_back(static_cast<int32_t>(n));
                if (comma == std::string::npos) {
                    break;
                }
                at = comma + 1;
            }
        } else if (a == "--range" && bValue) {
            const std::string r = argv[++i];
            // With no dash, substr takes the whole text as head and the range is one code: "0x41"
            // gives 0x41 to 0x41.
            const size_t dash = r.find('-');
            char* e1 = nullptr;
            char* e2 = nullptr;
            const std::string head = r.substr(0, dash);
            // Base 0 lets the prefix choose the radix, so "32-126" and "0x20-0x7E" give the same
            // range.
            const unsigned long first = std::strtoul(head.c_str(), &e1, 0);
            const unsigned long last =
                dash == std::string::npos ? first : std::strtoul(r.c_str() + dash + 1, &e2, 0);
            // e2 stays null when there was no second number to parse, hence the test before
            // reading it. Since first may not exceed last, the limit on last bounds both and the
            // casts below are exact.
            if (head.empty() || *e1 != 0 || (e2 != nullptr && *e2 != 0) || first > last ||
                last > 0xFFFF) {
                std::fprintf(stderr, "qgx-make-bitmap-font: bad range \"%s\"\n", r.c_str());
                return 2;
            }
            ranges.emplace_back(static_cast<uint32_t>(first), static_cast<uint32_t>(last));
        } else if (a.size() > 1 && a[0] == '-' && a != "--face" && a != "--out" && a != "--sizes" &&
                   a != "--range") {
            // The known option names are excluded above so that one lacking its value gets the
            // next message instead of being called unknown.
            std::fprintf(stderr, "qgx-make-bitmap-font: '%s' is not an option (see --help)\n",
                         a.c_str());
            return 2;
        } else if (a[0] == '-') {
            std::fprintf(stderr, "qgx-make-bitmap-font: %s needs a value (see --help)\n",
                         a.c_str());
            return 2;
        } else {
            std::fprintf(stderr, "qgx-make-bitmap-font: unexpected argument '%s' (see --help)\n",
                         a.c_str());
            return 2;
        }
    }
    if (out.empty()) {
        std::fprintf(stderr, "qgx-make-bitmap-font: --out FILE is required (see --help)\n");
        return 2;
    }
    if (sizes.empty()) {
        // The defaults are filled in only after parsing, so a given --sizes or --range replaces
        // them rather than adding to them.
        sizes = {16};
    }
    if (ranges.empty()) {
        ranges.emplace_back(0x20, 0x7E);
    }
    // Argument bytes are read as UTF-8 and turned into the engine's string type, which the font
    // and file calls take. The messages keep printing the original bytes in out.
    SSystem::SString faceName;
    SSystem::vslDecodeText(faceName, SSystem::encodingUTF8,
                           reinterpret_cast<const uint8_t*>(face.data()),
                           static_cast<int>(face.size()));

    SSystem::SString path;
    SSystem::vslDecodeText(path, SSystem::encodingUTF8,
                           reinterpret_cast<const uint8_t*>(out.data()),
                           static_cast<int>(out.size()));
    SSystem::SFileInterface* pFile = SSystem::vslOpenFile(path.GetText(), 133);
    if (pFile == nullptr) {
        std::fprintf(stderr, "qgx-make-bitmap-font: cannot write \"%s\"\n", out.c_str());
        return 1;
    }
    // The writer reports success as 0. A missing font and a failed write both end in the one
    // message below, as only zero or nonzero is looked at here.
    const bool ok = mglWriteBitmapFont(pFile, faceName.GetText(), sizes, ranges, nStyles) == 0;
    if (!ok) {
        std::fprintf(stderr, "qgx-make-bitmap-font: no font, or writing \"%s\" failed\n",
                     out.c_str());
        return 1;
    }
    return 0;
}
