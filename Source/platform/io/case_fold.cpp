/*
 * Turns UTF-8 names into sequences of folded code points so that they can be compared ignoring
 * case. FoldName decodes one sequence at a time and folds it through a table of runs, and
 * NamesEqualIgnoringCase compares two such results. The table must stay sorted by first code
 * point, because FoldCase finds the run by binary search.
 */
#include "platform/io/case_fold.h"

#include <algorithm>
#include <iterator>

namespace Platform {

namespace {

// One entry covers every step-th code point from first to last; delta is added to reach the folded
// form. A run from 0x100 with step 2 would cover 0x102 but not 0x103.
struct FoldRun {
    char32_t first;
    char32_t last;
    int step;
    int delta;
};

constexpr FoldRun kFoldRuns[] = {
#include "platform/io/case_fold_table.inc"
};

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the
// bytes there do not form a valid, shortest-form sequence.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t* out) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        *out = b0;
        return 1;
    }
    size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, surrogates and values beyond Unicode: C0 80 decodes to 0, which is
    // below its min of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    *out = cp;
    return len;
}

}  // namespace

char32_t FoldCase(char32_t codePoint) {
    if (codePoint < 0x80) {
        return (codePoint >= 'A' && codePoint <= 'Z') ? codePoint + 32 : codePoint;
    }
    // The last run that starts at or before the code point.
    auto it = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), codePoint,
                               [](char32_t c, const FoldRun& run) { return c < run.first; });
    if (it == std::begin(kFoldRuns)) {
        return codePoint;
    }
    const FoldRun& run = *std::prev(it);
    if (codePoint > run.last || (codePoint - run.first) % run.step != 0) {
        return codePoint;
    }
    return static_cast<char32_t>(static_cast<int32_t>(codePoint) + run.delta);
}

std::u32string FoldName(std::string_view name) {
    std::u32string folded;
    folded.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        char32_t cp;
        size_t len = DecodeUtf8(name, i, &cp);
        if (len == 0) {
            // Only one byte is skipped, so decoding resumes at the very next one. A stray 0xFF
            // becomes 0x1100FF.
            folded.push_back(0x110000 + static_cast<unsigned char>(name[i]));
            ++i;
        } else {
            folded.push_back(FoldCase(cp));
            i += len;
        }
    }
    return folded;
}

bool NamesEqualIgnoringCase(std::string_view a, std::string_view b) {
    return a == b || FoldName(a) == FoldName(b);
}

}  // namespace Platform
