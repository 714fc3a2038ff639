// Drives the text scanner over arbitrary bytes: loading with and without an
// encoding name, every reader (each must move or report the end), numbers,
// and usage patterns compiled from the first line and matched, searched and
// replaced on the rest.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/base/text/vsl_stream_wide_string.h"
#include "common/base/vsl_file.h"
#include "common/base/vsl_ptr_array.h"
#include "common/base/vsl_string.h"

namespace {

// Traps rather than using assert, so the checks also hold in builds with NDEBUG.
void Check(bool bCondition) {
    if (!bCondition) {
        __builtin_trap();
    }
}

// Indexed by the low three bits of the first input byte, so the table must keep eight entries.
// Bytes 0x00 and 0x0F (index 7) both load without a name.
const char* const kNames[] = {nullptr,  "shift_jis", "utf-8", "iso-2022-jp",
                              "euc-jp", "utf-16",    "bogus", nullptr};

// Makes eight passes over the whole text, each from position 0 with its own readers. Every turn
// must move forward or reach the end, so n units need at most n turns; nGuard bounds the loop
// besides.
void ScanEverything(EStreamWideString& s) {
    const uint32_t n = s.GetLength();
    for (int nPass = 0; nPass < 8; ++nPass) {
        s.SetPosition(0);
        uint32_t nGuard = n + 2;
        while (!s.IsAtEnd() && nGuard-- > 0) {
            const uint32_t nBefore = s.GetPosition();
            switch (nPass) {
                case 0: {
                    // -5 lies outside the accepted -1 to 2, so a GetToken that leaves the kind
                    // unwritten fails the check.
                    int nKind = -5;
                    s.GetToken(&nKind);
                    Check(nKind >= -1 && nKind <= 2);
                    break;
                }
                case 1:
                    s.GetWord();
                    if (!s.IsAtEnd()) {
                        s.GetChar();
                    }
                    break;
                case 2:
                    s.SkipLine();
                    break;
                case 3: {
                    // The radix query must only look ahead, since GetInteger64 then reads from the
                    // same place. Where that takes nothing, one unit is skipped to keep the pass
                    // moving.
                    const int nRadix = s.GetNumberRadix();
                    Check(s.GetPosition() == nBefore);
                    Check(nRadix == -1 || nRadix == 0 || nRadix == 2 || nRadix == 8 ||
                          nRadix == 10 || nRadix == 16);
                    s.GetInteger64(0);
                    if (s.GetPosition() == nBefore) {
                        s.GetChar();
                    }
                    break;
                }
                case 4:
                    s.GetReal(0);
                    if (s.GetPosition() == nBefore) {
                        s.GetChar();
                    }
                    break;
                case 5:
                    s.GetToChar(u';', 0);
                    break;
                case 6:
                    s.SkipOneOf(u"+-*/");
                    s.SkipToken();
                    break;
                default:
                    s.ScanToken(nullptr);
                    break;
            }
            Check(s.GetPosition() > nBefore || s.IsAtEnd());
            Check(s.GetPosition() <= n);
        }
        Check(s.IsAtEnd());
    }
}

// Uses one pattern on the text from its start and from its middle (both 0 for under two units).
// Each call gets a new pattern stream, so none inherits a position left by an earlier call.
void RunPatterns(const char16_t* pPattern, uint32_t nPattern, const char16_t* pText,
                 uint32_t nText) {
    const EWideString wstrPattern(pPattern, static_cast<int>(nPattern));
    const EWideString wstrText(pText, static_cast<int>(nText));
    EStreamWideString text(wstrText);

    for (uint32_t nStart : {0u, nText / 2}) {
        text.SetPosition(nStart);
        EStreamWideString pattern(wstrPattern);
        EString message;
        EObjArray<EWideString> captures;
        const intptr_t r = text.MatchUsage(pattern, message, &captures);
        // A failed match must leave the position alone; a successful one may advance it, so it is
        // put back for the searches below.
        if (r != 0) {
            Check(text.GetPosition() == nStart);
        } else {
            Check(text.GetPosition() >= nStart);
            text.SetPosition(nStart);
        }

        for (int nMode : {0, 4, 5}) {
            EStreamWideString find(wstrPattern);
            const int nFound = text.FindUsage(find, nMode);
            // A hit counts from the start of the text, not from nStart: with 10 units and nStart
            // 5, results 5 to 10 pass and 3 traps.
            Check(nFound == -1 ||
                  (nFound >= static_cast<int>(nStart) && nFound <= static_cast<int>(nText)));
            Check(text.GetPosition() == nStart);
        }
        if (nText <= 96) {
            for (int nMode : {0, 4}) {
                EStreamWideString replace(wstrPattern);
                EWideString result;
                text.ReplaceUsage(result, replace, u"<%0%|%1%|%%>", nMode);
                Check(text.GetPosition() == nStart);
            }
        }
        // Runs after a failed match too, with whatever captures MatchUsage left.
        EWideString expanded(wstrText);
        text.ExpandCaptures(expanded, &captures);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 1 || nSize > 4096) {
        return 0;
    }
    const char* pszName = kNames[pData[0] & 7];
    EMemoryFile file;
    file.Create(64);
    if (nSize > 1) {
        file.Write(pData + 1, static_cast<uint32_t>(nSize - 1));
    }
    file.Seek(0, VSL_FILE_BEGIN);
    EStreamWideString s;
    // Loading must succeed for any bytes under every name in the table, "bogus" included.
    Check(s.LoadText(&file, pszName) == 0);
    Check(s.GetPosition() == 0);
    ScanEverything(s);

    file.Seek(0, VSL_FILE_BEGIN);
    EStreamWideString ansi;
    Check(ansi.LoadAnsiText(&file) == 0);
    file.Seek(0, VSL_FILE_BEGIN);
    EStreamWideString wide;
    Check(wide.LoadUnicodeText(&file) == 0);
    ScanEverything(wide);

    // The first line is a pattern, the rest the text it is used on.
    const char16_t* p = s.GetText();
    const uint32_t n = s.GetLength();
    uint32_t nBreak = 0;
    while (nBreak < n && p[nBreak] != u'\n') {
        ++nBreak;
    }
    // For "ab\ncd", n is 5 and nBreak 2, so nRest is 3 and the text is the last two units. Without
    // a line break nRest equals n and the text is empty.
    if (nBreak <= 48 && n - nBreak <= 400) {
        const uint32_t nRest = nBreak < n ? nBreak + 1 : n;
        RunPatterns(p, nBreak, p + nRest, n - nRest);
    }
    return 0;
}
