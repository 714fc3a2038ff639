// Drives the string parser over arbitrary text: the bytes choose the
// encoding and the control flags, the rest is decoded and read with every
// kind of reader, then formatted as a format text.
#include <cstddef>
#include <cstdint>

#include "common/system/s_file_interface.h"
#include "common/system/s_string_format.h"
#include "common/system/s_string_parser.h"

using SSystem::SString;
using SSystem::SStringParser;

// Loads the text once, then runs twelve passes over it from index 0, each pass using one way of
// reading until the end or until its guard runs out. The same text is formatted last.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 2 || nSize > 1 << 20) {
        return 0;
    }
    // Maps the first byte to -1 through 4: 0 gives -1, and 11 gives 11 % 6 - 1 = 4.
    int nEncoding = static_cast<int>(pData[0] % 6) - 1;
    uint32_t nFlags = pData[1] & 0x1F;
    SStringParser parser;
    parser.LoadBytes(pData + 2, static_cast<uint32_t>(nSize - 2), nEncoding);

    // Each reader must make progress or report the end.
    SString str;
    for (int nPass = 0; nPass < 12; ++nPass) {
        parser.SeekIndex(0);
        // Limits a pass to text length + 2 calls. The check at the loop's end only notices a
        // cursor that stands still, so this is what stops a pass whose cursor moves back and
        // forth.
        uint32_t nGuard = parser.GetTextLength() + 2;
        while (!parser.IsEnd() && nGuard-- > 0) {
            uint32_t nBefore = parser.GetIndex();
            switch (nPass) {
                case 0:
                    parser.ReadToken(str);
                    break;
                case 1:
                    parser.ReadExpressionTerm(str, nFlags);
                    break;
                case 2:
                    parser.ReadExpression(str, u",;)", nFlags);
                    break;
                case 3:
                    parser.ReadStringTerm(str, nFlags);
                    break;
                case 4: {
                    int nCode = 0;
                    parser.NextIntegerOf(&nCode, nFlags);
                    // Steps over one character when the code comes back as -1, so text that yields
                    // no number does not trip the progress check.
                    if (nCode == -1) {
                        parser.NextChar();
                    }
                    break;
                }
                case 5: {
                    int nCode = 0;
                    parser.NextRealNumberOf(&nCode, nFlags);
                    if (nCode == -1) {
                        parser.NextChar();
                    }
                    break;
                }
                case 6: {
                    SSystem::SStringArray fields;
                    parser.ParseCommaSeparatedValues(fields);
                    break;
                }
                case 7:
                    parser.ReadLine(str);
                    break;
                case 8: {
                    int64_t values[4];
                    double reals[4];
                    // The three readers run one after another from wherever the last one stopped,
                    // each limited to the 4 elements its buffer holds. NextChar then moves the
                    // cursor on even if none of them took anything.
                    parser.ReadIntegerArray(values, 4, nFlags, u",");
                    parser.ReadRealArray(reals, 4, nFlags, u",");
                    parser.ReadHexArray(values, 4, u" ");
                    parser.NextChar();
                    break;
                }
                case 9:
                    parser.ReadEnclosedString(str, u'"', nFlags);
                    parser.NextChar();
                    break;
                case 10:
                    parser.ReadWord(str);
                    break;
                default: {
                    uint32_t nPosition = parser.GetIndex();
                    // Takes the line at the cursor by index; SeekToNextLine is what carries this
                    // pass forward.
                    parser.GetLineOf(str, nPosition);
                    parser.SeekToNextLine();
                    break;
                }
            }
            // Reaching the end is exempt, since a last read may finish there without having moved.
            if (parser.GetIndex() == nBefore && !parser.IsEnd()) {
                __builtin_trap();
            }
        }
    }

    // The text as a format, with a few arguments of each kind.
    SSystem::SStringFormatArgList args;
    args.AddInteger(-42);
    args.AddReal(2.5);
    args.AddString(u"text");
    SString output;
    // The output is not compared with anything, so this step only shows that formatting arbitrary
    // text completes.
    parser.Format(output, args);
    return 0;
}
