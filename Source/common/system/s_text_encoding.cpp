/*
 * Converts text between UTF-16 and byte encodings, guesses the encoding of raw bytes, and codes
 * data as Base64, hexadecimal, escaped text or CSV fields. Most routines size the output for a
 * known bound or by a counting pass, write through a raw pointer, then set the length actually
 * used. A negative length, where one is accepted, means zero-terminated input. Detection picks an
 * encoding number but converts nothing; the caller passes that number to the decoder. Base64 has
 * vector loops that take whole blocks and leave the remainder to plain loops, with the same output
 * on either path.
 */
#include "common/system/s_text_encoding.h"

#include <immintrin.h>

#include <cstring>

#include "common/base/text/vsl_charset.h"
#include "common/kernels/vsl_processor.h"
#include "platform/core/cpu.h"

namespace SSystem {

// The position of a name is the number the lookup returns, so the order matters, and the closing
// null is what ends the search loop.
const char16_t* const g_encodingNames[6] = {u"shift_jis", u"utf-8",  u"iso-2022-jp",
                                            u"euc-jp",    u"utf-16", nullptr};

// Compares without regard to case and returns the index of the first match. Null and an unknown
// name both give -1.
int vslFindEncodingName(const char16_t* pName) {
    if (pName == nullptr) {
        return -1;
    }
    for (int i = 0; g_encodingNames[i] != nullptr; ++i) {
        if (vslCompareTextNoCase(pName, g_encodingNames[i]) == 0) {
            return i;
        }
    }
    return -1;
}

namespace {

// Turns the signed length convention into a count: null gives 0, a negative length measures up to
// the first zero byte. UTF-16 bytes hold zeros inside ordinary text, so they need an explicit
// length.
uint32_t ByteLength(const uint8_t* pBytes, int nLength) {
    if (pBytes == nullptr) {
        return 0;
    }
    if (nLength >= 0) {
        return static_cast<uint32_t>(nLength);
    }
    return static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(pBytes)));
}

// One bit for each encoding that is still possible; detection starts with all four set and clears
// them as bytes contradict them.
enum : unsigned {
    aliveShiftJIS = 1,
    aliveUTF8 = 2,
    aliveISO2022JP = 4,
    aliveEUCJP = 8,
};

int CountAlive(unsigned nAlive) {
    int n = 0;
    // Each round clears the lowest set bit, so the loop runs once per candidate: 1011 goes to
    // 1010, 1000 and 0, which counts 3.
    for (; nAlive != 0; nAlive &= nAlive - 1) {
        ++n;
    }
    return n;
}

// 1 plus the number of consecutive one bits from bit 5 downward.
uint32_t UTF8TrailCount(uint8_t b) {
    // For a UTF-8 lead byte this is the number of bytes that follow it: 0xC3 gives 1, 0xE3 has bit
    // 5 set and gives 2, 0xF0 has bits 5 and 4 set and gives 3.
    uint32_t n = 1;
    for (int bit = 5; bit >= 0 && (b & (1u << bit)) != 0; --bit) {
        ++n;
    }
    return n;
}

}  // namespace

namespace Converters {

// The base library's converters and code tables, called with explicit
// lengths (a zero length converts nothing); a null destination only counts.
uint32_t ShiftJISToUnicode(const uint8_t* p, uint32_t n, char16_t* pDest, uint32_t nCapacity) {
    return n == 0 ? 0
                  : static_cast<uint32_t>(vslShiftJISToUnicode(reinterpret_cast<const char*>(p),
                                                               static_cast<int>(n), pDest,
                                                               static_cast<int>(nCapacity)));
}
uint32_t EUCJPToUnicode(const uint8_t* p, uint32_t n, char16_t* pDest, uint32_t nCapacity) {
    return n == 0 ? 0
                  : static_cast<uint32_t>(vslEUCJPToUnicode(reinterpret_cast<const char*>(p),
                                                            static_cast<int>(n), pDest,
                                                            static_cast<int>(nCapacity)));
}
uint32_t UTF8ToUnicode(const uint8_t* p, uint32_t n, char16_t* pDest, uint32_t nCapacity) {
    // The argument order differs from the other decoders: this base-library call takes the
    // destination and its capacity before the source.
    return n == 0 ? 0
                  : static_cast<uint32_t>(vslUTF8ToUnicode(pDest, static_cast<int>(nCapacity),
                                                           reinterpret_cast<const char*>(p),
                                                           static_cast<int>(n)));
}
uint32_t UnicodeToShiftJIS(const char16_t* p, uint32_t n, uint8_t* pDest, uint32_t nCapacity) {
    return n == 0 ? 0
                  : static_cast<uint32_t>(vslUnicodeToShiftJIS(p, static_cast<int>(n),
                                                               reinterpret_cast<char*>(pDest),
                                                               static_cast<int>(nCapacity)));
}
uint32_t UnicodeToEUCJP(const char16_t* p, uint32_t n, uint8_t* pDest, uint32_t nCapacity) {
    return n == 0 ? 0
                  : static_cast<uint32_t>(vslUnicodeToEUCJP(p, static_cast<int>(n),
                                                            reinterpret_cast<char*>(pDest),
                                                            static_cast<int>(nCapacity)));
}
uint32_t UnicodeToUTF8(const char16_t* p, uint32_t n, uint8_t* pDest, uint32_t nCapacity) {
    return n == 0 ? 0
                  : static_cast<uint32_t>(vslUnicodeToUTF8(p, static_cast<int>(n),
                                                           reinterpret_cast<char*>(pDest),
                                                           static_cast<int>(nCapacity)));
}
int UnicodeToJIS(char16_t wch) {
    return vslUnicodeToJIS(wch);
}
int JISToUnicode(uint16_t nCode) {
    return vslJISToUnicode(nCode);
}

}  // namespace Converters

// Works by elimination. A byte-order mark decides at once; otherwise one pass feeds each byte to
// four small state machines and drops the encodings it cannot belong to. What survives is ranked
// at the end, so the result is a best guess and short input may fit several encodings.
int vslDetectEncoding(const uint8_t* pBytes, int nLength) {
    if (pBytes == nullptr) {
        return encodingUnknown;
    }
    uint32_t n = ByteLength(pBytes, nLength);
    if (n >= 3 && pBytes[0] == 0xEF && pBytes[1] == 0xBB && pBytes[2] == 0xBF) {
        return encodingUTF8;
    }
    // The little-endian mark is the one way to get UTF-16 from here, since that encoding is not
    // among the candidates tracked below.
    if (n >= 2 && pBytes[0] == 0xFF && pBytes[1] == 0xFE) {
        return encodingUTF16;
    }
    unsigned nAlive = aliveShiftJIS | aliveUTF8 | aliveISO2022JP | aliveEUCJP;
    bool bShiftJISLead = false;
    bool bEUCJPLead = false;
    uint32_t nTrail = 0;
    bool bEscape = false;
    // Scanning stops once fewer than two candidates are left, because no later byte could change
    // the choice; a lone survivor is not checked against the rest of the data.
    for (uint32_t i = 0; i < n && CountAlive(nAlive) >= 2; ++i) {
        uint8_t b = pBytes[i];
        if (b < 0x80) {
            if (bShiftJISLead) {
                // The second byte of a Shift-JIS pair may lie in the ASCII range, but not below
                // 0x40, so 0x81 followed by a space rules the encoding out.
                if (b < 0x40) {
                    nAlive &= ~aliveShiftJIS;
                }
                bShiftJISLead = false;
            }
            if (bEUCJPLead) {
                // Both bytes of an EUC-JP pair have the high bit set, so an ASCII byte straight
                // after a lead byte contradicts it.
                nAlive &= ~aliveEUCJP;
                bEUCJPLead = false;
            }
            if (nTrail != 0) {
                // A multi-byte UTF-8 sequence was cut short by an ASCII byte. The remaining count
                // needs no reset, because it is not used once the bit is clear.
                nAlive &= ~aliveUTF8;
            }
            // ESC $ B opens a double-byte run in ISO-2022-JP. The test on i + 2 keeps the
            // look-ahead inside the buffer.
            if ((nAlive & aliveISO2022JP) != 0 && b == 0x1B && i + 2 < n && pBytes[i + 1] == 0x24 &&
                pBytes[i + 2] == 0x42) {
                bEscape = true;
            }
            continue;
        }
        // The candidate stands for pure 7-bit data, so any byte from 0x80 up removes it.
        nAlive &= ~aliveISO2022JP;
        // High bytes are taken in pairs, so each one flips the flag between waiting for a second
        // byte and being done.
        if (b >= 0xA0 || b == 0x8E || b == 0x8F) {
            bEUCJPLead = !bEUCJPLead;
        } else {
            nAlive &= ~aliveEUCJP;
        }
        if (bShiftJISLead) {
            // This byte ends a pair, and 0xFC is the highest second byte Shift-JIS allows.
            if (b > 0xFC) {
                nAlive &= ~aliveShiftJIS;
            }
            bShiftJISLead = false;
        } else {
            if (b >= 0xF0) {
                nAlive &= ~aliveShiftJIS;
            }
            // 0xA0 to 0xDF stand alone as single-byte codes such as half-width katakana; the other
            // high bytes open a pair.
            bShiftJISLead = b <= 0x9F || b >= 0xE0;
        }
        if ((nAlive & aliveUTF8) != 0) {
            // Counts down the bytes still owed to the current sequence. For E3 81 82 the count
            // goes 2, 1, 0, and the next high byte then starts a new sequence.
            if (nTrail != 0) {
                --nTrail;
            } else {
                nTrail = UTF8TrailCount(b);
            }
        }
    }
    // This must be tested first: escape sequences are plain ASCII bytes, so they leave the other
    // three candidates alive as well.
    if ((nAlive & aliveISO2022JP) != 0 && bEscape) {
        return encodingISO2022JP;
    }
    unsigned nOthers = nAlive & (aliveShiftJIS | aliveUTF8 | aliveEUCJP);
    // Nothing spoke against any of the three, as with plain ASCII text, and UTF-8 is the default
    // for that.
    if (nOthers == (aliveShiftJIS | aliveUTF8 | aliveEUCJP)) {
        return encodingUTF8;
    }
    // The order of these tests is the ranking when two remain. Bytes 88 9F fit both Shift-JIS and
    // UTF-8 by the rules above, since 88 has removed EUC-JP, and the result is Shift-JIS.
    if ((nAlive & aliveEUCJP) != 0) {
        return encodingEUCJP;
    }
    if ((nAlive & aliveShiftJIS) != 0) {
        return encodingShiftJIS;
    }
    if ((nAlive & aliveUTF8) != 0) {
        return encodingUTF8;
    }
    return encodingUnknown;
}

// ---------------------------------------------------------------------------
// encoding

namespace {

void AppendByte(SArray<uint8_t>& bytes, uint8_t b) {
    bytes.AddElement(b);
}

// Writes ASCII bytes as they are and wraps each run of double-byte codes in one pair of escapes.
// Every run closes itself, so the output ends in single-byte mode whatever the text ends with.
void EncodeISO2022JP(SArray<uint8_t>& bytes, const char16_t* pText, uint32_t nCount) {
    // The JIS code of a unit: itself below 0x80, else the table's, -1 unmapped.
    auto code = [](char16_t wch) -> int {
        return wch < 0x80 ? wch : Converters::UnicodeToJIS(wch);
    };
    // An estimate and not a bound: a single double-byte character takes 8 bytes with its escapes
    // while this asks for 2. Bytes must therefore be appended, not stored by index.
    bytes.Reserve(nCount + nCount / 2 + 1);
    uint32_t i = 0;
    while (i < nCount) {
        int nCode = code(pText[i]);
        if (nCode < 0) {
            AppendByte(bytes, '?');
            ++i;
            continue;
        }
        // Codes below 0x100 take one byte and need no escape; that includes the table's 8-bit
        // codes, which DecodeISO2022JP looks up again.
        if (nCode < 0x100) {
            AppendByte(bytes, static_cast<uint8_t>(nCode));
            ++i;
            continue;
        }
        // ESC $ B switches the reader to double-byte codes.
        AppendByte(bytes, 0x1B);
        AppendByte(bytes, 0x24);
        AppendByte(bytes, 0x42);
        while (i < nCount && nCode >= 0x100) {
            // The high byte goes first, so code 0x3021 is written as 30 21.
            AppendByte(bytes, static_cast<uint8_t>(nCode >> 8));
            AppendByte(bytes, static_cast<uint8_t>(nCode));
            ++i;
            // The -1 at the end of the text ends the run without reading past it. An unmapped unit
            // ends it too, so its '?' is written after the closing escape and not in double-byte
            // mode.
            nCode = i < nCount ? code(pText[i]) : -1;
        }
        // ESC ( B switches back to ASCII.
        AppendByte(bytes, 0x1B);
        AppendByte(bytes, 0x28);
        AppendByte(bytes, 0x42);
    }
}

}  // namespace

uint32_t vslEncodeText(SArray<uint8_t>& bytes, int nEncoding, const char16_t* pText, int nCount) {
    // Emptied before the null test, so null text leaves an empty array and not the caller's
    // earlier contents.
    bytes.SetCount(0);
    if (pText == nullptr) {
        return 0;
    }
    uint32_t n = nCount < 0 ? vslTextLength(pText) : static_cast<uint32_t>(nCount);
    switch (nEncoding) {
        case encodingShiftJIS: {
            // The first call counts, the array is sized to that, and the second call fills it. The
            // last SetCount trims the array to what was written, should that be less.
            uint32_t nBytes = Converters::UnicodeToShiftJIS(pText, n, nullptr, 0);
            bytes.SetCount(nBytes);
            bytes.SetCount(Converters::UnicodeToShiftJIS(pText, n, bytes.GetData(), nBytes));
            break;
        }
        case encodingEUCJP: {
            uint32_t nBytes = 0;
            for (uint32_t i = 0; i < n; ++i) {
                int nCode = pText[i] < 0x80 ? pText[i] : Converters::UnicodeToJIS(pText[i]);
                // Codes from 0x100 up take two bytes, and so do half-width katakana, which EUC-JP
                // writes with a prefix byte. An unmapped unit is -1 here and counts as one byte
                // for its substitute. The sum is the capacity passed below, so it has to agree
                // with what the converter writes.
                nBytes += (nCode >= 0x100 || (nCode >= 0xA0 && nCode <= 0xDF)) ? 2 : 1;
            }
            bytes.SetCount(nBytes);
            bytes.SetCount(Converters::UnicodeToEUCJP(pText, n, bytes.GetData(), nBytes));
            break;
        }
        case encodingUTF16: {
            // Two bytes for the mark FF FE, then each unit with its low byte first and no
            // terminator: "A" becomes FF FE 41 00.
            bytes.SetCount(2 * n + 2);
            uint8_t* pOut = bytes.GetData();
            pOut[0] = 0xFF;
            pOut[1] = 0xFE;
            for (uint32_t i = 0; i < n; ++i) {
                pOut[2 + 2 * i] = static_cast<uint8_t>(pText[i]);
                pOut[3 + 2 * i] = static_cast<uint8_t>(pText[i] >> 8);
            }
            break;
        }
        case encodingISO2022JP:
            EncodeISO2022JP(bytes, pText, n);
            break;
        // UTF-8 also serves any encoding number not listed above. No byte-order mark is written,
        // unlike in the UTF-16 case.
        default: {
            uint32_t nBytes = Converters::UnicodeToUTF8(pText, n, nullptr, 0);
            bytes.SetCount(nBytes);
            bytes.SetCount(Converters::UnicodeToUTF8(pText, n, bytes.GetData(), nBytes));
            break;
        }
    }
    return bytes.GetLength();
}

// ---------------------------------------------------------------------------
// decoding

namespace {

// Reads with one piece of state, whether the bytes are in double-byte mode, which escapes switch
// and which starts as single. Units are collected in an array first and assigned to the string in
// one go.
void DecodeISO2022JP(SString& str, const uint8_t* p, uint32_t n) {
    SArray<char16_t> units;
    units.Reserve(n + 1);
    auto put = [&units](char16_t wch) { units.AddElement(wch); };
    bool bDouble = false;
    uint32_t i = 0;
    while (i < n) {
        bool bEscape = false;
        // Takes any number of escapes in a row, since a run may close and another open at once.
        // ESC $ B and ESC $ @ enter double-byte mode, ESC ( B and ESC ( J leave it.
        while (i + 2 < n && p[i] == 0x1B) {
            if (p[i + 1] == 0x24 && (p[i + 2] == 0x42 || p[i + 2] == 0x40)) {
                bDouble = true;
            } else if (p[i + 1] == 0x28 && (p[i + 2] == 0x42 || p[i + 2] == 0x4A)) {
                bDouble = false;
            } else {
                // An unknown sequence is not skipped: its ESC byte is read below as ordinary data
                // in the current mode.
                break;
            }
            i += 3;
            bEscape = true;
        }
        // The escapes may have been the last bytes of the input, so the outer condition is tested
        // again before p[i] is read.
        if (bEscape) {
            continue;
        }
        if (!bDouble) {
            // The writer emits half-width katakana (and the other 8-bit codes
            // of the table's single-byte row) as bytes of their own; they read
            // back as their characters. Any other byte keeps its value.
            int wch = p[i] >= 0x80 ? Converters::JISToUnicode(p[i]) : -1;
            put(wch >= 0 ? static_cast<char16_t>(wch) : static_cast<char16_t>(p[i]));
            ++i;
            continue;
        }
        // Half a pair at the end of the data has no code, so it becomes one '?'.
        if (i + 1 >= n) {
            put(u'?');
            ++i;
            continue;
        }
        uint32_t nCode = (static_cast<uint32_t>(p[i]) << 8) | p[i + 1];
        i += 2;
        // A pair whose value is below 0x80 stands for that character itself and skips the table;
        // other codes with no mapping become '?'.
        if (nCode < 0x80) {
            put(static_cast<char16_t>(nCode));
        } else {
            int wch = Converters::JISToUnicode(static_cast<uint16_t>(nCode));
            put(wch < 0 ? u'?' : static_cast<char16_t>(wch));
        }
    }
    // Empty input passes a literal, so AssignText does not depend on what GetData returns for an
    // array without elements.
    str.AssignText(units.GetLength() != 0 ? units.GetData() : u"",
                   static_cast<int>(units.GetLength()));
}

}  // namespace

// Replaces str with the decoded text and returns its length in UTF-16 units. The encoding is taken
// as given; bytes are not examined to confirm it. Null input frees the string's buffer and returns
// 0.
uint32_t vslDecodeText(SString& str, int nEncoding, const uint8_t* pBytes, int nLength) {
    if (pBytes == nullptr) {
        str.FreeBuffer();
        return 0;
    }
    uint32_t n = ByteLength(pBytes, nLength);
    switch (nEncoding) {
        case encodingShiftJIS: {
            // The same count, reserve, convert and trim sequence as in the encoder. The length
            // must be set last, because writing through the raw pointer does not tell the string
            // how much was stored.
            uint32_t nUnits = Converters::ShiftJISToUnicode(pBytes, n, nullptr, 0);
            char16_t* pOut = str.ReserveBuffer(nUnits);
            uint32_t nDone = Converters::ShiftJISToUnicode(pBytes, n, pOut, nUnits);
            str.SetBufferLength(static_cast<int>(nDone));
            break;
        }
        case encodingEUCJP: {
            uint32_t nUnits = Converters::EUCJPToUnicode(pBytes, n, nullptr, 0);
            char16_t* pOut = str.ReserveBuffer(nUnits);
            uint32_t nDone = Converters::EUCJPToUnicode(pBytes, n, pOut, nUnits);
            str.SetBufferLength(static_cast<int>(nDone));
            break;
        }
        case encodingUTF16: {
            // Halving drops an odd last byte, so the loop below can read both bytes of every unit.
            uint32_t nUnits = n / 2;
            uint32_t nFirst = 0;
            // The mark counts as one unit to skip. For FF FE 41 00 there are 2 units, the first is
            // passed over and the string is "A". Units are read low byte first whether or not the
            // mark is there.
            if (nUnits > 0 && pBytes[0] == 0xFF && pBytes[1] == 0xFE) {
                nFirst = 1;
            }
            char16_t* pOut = str.ReserveBuffer(nUnits - nFirst);
            for (uint32_t i = nFirst; i < nUnits; ++i) {
                // The unit is put together from single bytes, so the input needs no 2-byte
                // alignment.
                pOut[i - nFirst] = static_cast<char16_t>(pBytes[2 * i] | (pBytes[2 * i + 1] << 8));
            }
            str.SetBufferLength(static_cast<int>(nUnits - nFirst));
            break;
        }
        case encodingISO2022JP:
            DecodeISO2022JP(str, pBytes, n);
            break;
        default: {
            // The mark is removed before conversion; otherwise it would appear as a character at
            // the start of the text.
            if (n >= 3 && pBytes[0] == 0xEF && pBytes[1] == 0xBB && pBytes[2] == 0xBF) {
                pBytes += 3;
                n -= 3;
            }
            uint32_t nUnits = Converters::UTF8ToUnicode(pBytes, n, nullptr, 0);
            char16_t* pOut = str.ReserveBuffer(nUnits);
            uint32_t nDone = Converters::UTF8ToUnicode(pBytes, n, pOut, nUnits);
            str.SetBufferLength(static_cast<int>(nDone));
            break;
        }
    }
    return str.GetLength();
}

// ---------------------------------------------------------------------------
// Base64

namespace {

constexpr char16_t kBase64Alphabet[] =
    u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Symbol values: 0-63, 64 for '=', 0xFF for anything else (ASCII only).
struct Base64Table {
    uint8_t m_values[128];
    constexpr Base64Table() : m_values() {
        // All entries are marked invalid first, then the 64 symbols overwrite their own. The table
        // covers ASCII alone, so a unit must be tested against 128 before it is used as an index.
        for (int i = 0; i < 128; ++i) {
            m_values[i] = 0xFF;
        }
        for (int i = 0; i < 64; ++i) {
            m_values[kBase64Alphabet[i]] = static_cast<uint8_t>(i);
        }
        // 64 lies just outside the 6-bit range, so one comparison with 64 catches both padding and
        // invalid units, while this path can still tell them apart.
        m_values[static_cast<int>(u'=')] = 64;
    }
};
constexpr Base64Table kBase64Values;

// The vector paths run with the SSE2 bit of the processor-type word and a
// processor with AVX2 (clearing the bit gives the plain loops back).
bool UseBase64Vectors() {
    return (vslEnabledProcessorType & VSL_PROCESSOR_SSE2) != 0 &&
           Platform::GetVectorExtensions().bAvx2;
}

// 24 bytes become 32 symbols per step, written as UTF-16 units: each 128-bit
// lane takes 12 bytes (its load reads 16), splits every 3 bytes into four
// 6-bit values and maps them to the alphabet's characters. Returns the bytes
// taken (a multiple of 12); the caller codes the rest.
__attribute__((target("avx2"))) uint32_t EncodeBase64Avx2(const uint8_t* pBytes, uint32_t nCount,
                                                          char16_t* pOut) {
    // Each 3-byte group b0 b1 b2 is laid out as b1 b0 b2 b1, which puts every 6-bit field inside a
    // single 16-bit word, where the multiplications below can move it.
    const __m256i shuffle = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1,
                                             0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // Offsets from a 6-bit value to its character: entry 0 is for a-z, 1 to 10 for the digits, 11
    // for '+', 12 for '/' and 13 for A-Z.
    const __m256i shifts =
        _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                         'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    uint32_t i = 0;
    // The second lane's load reads 4 bytes past the 24 it uses.
    for (; i + 28 <= nCount; i += 24) {
        __m256i in = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(pBytes + i + 12),
                                         reinterpret_cast<const __m128i*>(pBytes + i));
        in = _mm256_shuffle_epi8(in, shuffle);
        // The multiplications act as shifts that differ per 16-bit word: the high half gives right
        // shifts by 10 and 6, the low half left shifts by 4 and 8. Bytes 4D 61 6E ("Man") become
        // the values 19, 22, 5 and 46.
        const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00));
        const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
        const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0));
        const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
        const __m256i values = _mm256_or_si256(t1, t3);
        // 0-25 take 'A', 26-51 'a', 52-61 '0', 62 '+', 63 '/'.
        __m256i index = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
        // The saturating subtraction leaves 0 for both A-Z and a-z, so values below 26 are moved
        // to entry 13. Value 19 thus takes 'A' and gives 'T', value 46 takes entry 0 and gives
        // 'u'.
        const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
        index = _mm256_or_si256(index, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
        const __m256i text = _mm256_add_epi8(_mm256_shuffle_epi8(shifts, index), values);
        // i is a multiple of 3, so the division is exact and the output position follows from the
        // input position alone.
        char16_t* p = pOut + i / 3 * 4;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                            _mm256_cvtepu8_epi16(_mm256_castsi256_si128(text)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 16),
                            _mm256_cvtepu8_epi16(_mm256_extracti128_si256(text, 1)));
    }
    // Then 12 bytes a step in one lane; a load that would pass the end reads
    // the 16 bytes that end with the step's 12 instead.
    const __m128i shuffleEnd =
        _mm_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14);
    // With 36 bytes the first loop stops at 24; a load from there would need 40, so the load
    // starts at 20 and shuffleEnd picks its bytes 4 to 15. With 40 bytes the plain load just fits,
    // and 4 bytes are left to the caller.
    for (; i + 12 <= nCount; i += 12) {
        __m128i in;
        if (i + 16 <= nCount) {
            in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pBytes + i)),
                                  _mm256_castsi256_si128(shuffle));
        } else if (i >= 4) {
            in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pBytes + i - 4)),
                                  shuffleEnd);
        } else {
            // i is a multiple of 12, so this is reached just for i = 0 with fewer than 16 bytes,
            // where neither load would stay inside the input.
            break;
        }
        const __m128i t0 = _mm_and_si128(in, _mm_set1_epi32(0x0FC0FC00));
        const __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
        const __m128i t2 = _mm_and_si128(in, _mm_set1_epi32(0x003F03F0));
        const __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
        const __m128i values = _mm_or_si128(t1, t3);
        __m128i index = _mm_subs_epu8(values, _mm_set1_epi8(51));
        const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
        index = _mm_or_si128(index, _mm_and_si128(upper, _mm_set1_epi8(13)));
        const __m128i text =
            _mm_add_epi8(_mm_shuffle_epi8(_mm256_castsi256_si128(shifts), index), values);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pOut + i / 3 * 4),
                            _mm256_cvtepu8_epi16(text));
    }
    return i;
}

// 32 units become 24 bytes per step while all 32 are symbols of the alphabet
// (no padding, space or other unit); returns the units taken (a multiple of
// 32), stopping before the first step that holds anything else.
__attribute__((target("avx2"))) uint32_t DecodeBase64Avx2(const char16_t* pText, uint32_t nCount,
                                                          uint8_t* pOut) {
    // The two tables classify a byte by its low and high halves. A byte is a symbol when the two
    // entries it selects have no bit in common.
    const __m256i lutLow =
        _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                         0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                         0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lutHigh =
        _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    // Offsets from a character to its value, chosen by the character's high half: 'A' (0x41) takes
    // -65 and gives 0, 'a' takes -71 and gives 26, '0' takes 4 and gives 52.
    const __m256i lutRoll =
        _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                         -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                          1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    uint32_t i = 0;
    for (; i + 32 <= nCount; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pText + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pText + i + 16));
        // Units above 0xFF become 0xFF, which is no symbol.
        const __m256i in = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
        // There is no shift for single bytes, so the shift works on 32 bits and the mask removes
        // what came in from the neighbouring byte.
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
        const __m256i low = _mm256_and_si256(in, nibble);
        const __m256i lo = _mm256_shuffle_epi8(lutLow, low);
        const __m256i hi = _mm256_shuffle_epi8(lutHigh, high);
        // For 'A' the entries are 0x11 and 0x04, which share nothing; for '=' they are 0x1B and
        // 0x02, which share a bit. One such byte stops the loop before this block is stored, so
        // the plain code sees it from its first unit.
        if (!_mm256_testz_si256(lo, hi)) {
            break;
        }
        // '+' and '/' have the same high half but need different offsets. The comparison yields -1
        // for '/', which moves its index from 2 to 1 and selects 16, so 47 becomes 63.
        const __m256i slash = _mm256_cmpeq_epi8(in, _mm256_set1_epi8('/'));
        const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(slash, high));
        const __m256i values = _mm256_add_epi8(in, roll);
        // Joins four 6-bit values into 24 bits in two steps. For "TWFu", 19 * 64 + 22 = 1238 and 5
        // * 64 + 46 = 366, then 1238 * 4096 + 366 = 0x4D616E, which is "Man".
        const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        // Each 32-bit word holds its three bytes in reverse, so they are turned round and closed
        // up to 12 bytes per lane; the permutation then puts the lanes' 12 bytes side by side.
        const __m256i bytes = _mm256_shuffle_epi8(words, pack);
        const __m256i packed =
            _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
        uint8_t* p = pOut + i / 4 * 3;
        // Stored as 16 and 8 bytes, exactly the 24 produced. A full 32-byte store would write past
        // the room that vslDecodeBase64 sets aside for the last block.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(packed, 1));
    }
    return i;
}

}  // namespace

void vslEncodeBase64(SString& str, const uint8_t* pBytes, uint32_t nCount) {
    // The rounded-up quotient is the number of symbols without padding, and the additions leave
    // space for the '=' signs: 1 byte asks for 6 units and writes 4. The product is 64-bit because
    // 4 * nCount passes 32 bits from 2^30 bytes on.
    uint64_t nRoom = (4ULL * nCount + 2) / 3 + 5;
    char16_t* pOut = str.ReserveBuffer(static_cast<uint32_t>(nRoom - 1));
    uint32_t nOut = 0;
    uint32_t i = 0;
    // The vector loads read 16 bytes at a time, so shorter input goes straight to the plain loop.
    if (nCount >= 16 && UseBase64Vectors()) {
        i = EncodeBase64Avx2(pBytes, nCount, pOut);
        nOut = i / 3 * 4;
    }
    // Takes over where the vector loop stopped, or does all the work. That loop stops at a
    // multiple of 12 bytes, so the groups of three stay aligned.
    for (; i + 3 <= nCount; i += 3) {
        uint32_t v = (static_cast<uint32_t>(pBytes[i]) << 16) |
                     (static_cast<uint32_t>(pBytes[i + 1]) << 8) | pBytes[i + 2];
        pOut[nOut++] = kBase64Alphabet[(v >> 18) & 63];
        pOut[nOut++] = kBase64Alphabet[(v >> 12) & 63];
        pOut[nOut++] = kBase64Alphabet[(v >> 6) & 63];
        pOut[nOut++] = kBase64Alphabet[v & 63];
    }
    // One byte left gives 8 bits, padded with zeros to two symbols: 4D becomes "TQ==".
    if (nCount - i == 1) {
        uint32_t v = static_cast<uint32_t>(pBytes[i]) << 16;
        pOut[nOut++] = kBase64Alphabet[(v >> 18) & 63];
        pOut[nOut++] = kBase64Alphabet[(v >> 12) & 63];
        pOut[nOut++] = u'=';
        pOut[nOut++] = u'=';
    } else if (nCount - i == 2) {
        // Two bytes left give 16 bits and three symbols, the last one filled up with two zero
        // bits: 4D 61 becomes "TWE=".
        uint32_t v =
            (static_cast<uint32_t>(pBytes[i]) << 16) | (static_cast<uint32_t>(pBytes[i + 1]) << 8);
        pOut[nOut++] = kBase64Alphabet[(v >> 18) & 63];
        pOut[nOut++] = kBase64Alphabet[(v >> 12) & 63];
        pOut[nOut++] = kBase64Alphabet[(v >> 6) & 63];
        pOut[nOut++] = u'=';
    }
    str.SetBufferLength(static_cast<int>(nOut));
}

// Returns 0 when the text ended cleanly and 1 when a group was incomplete or held an invalid unit;
// bytes decoded before that point are kept either way. Spacing is accepted between groups of four,
// not inside one.
int vslDecodeBase64(SArray<uint8_t>& bytes, const char16_t* pText, int nCount) {
    uint32_t n = nCount < 0 ? vslTextLength(pText) : static_cast<uint32_t>(nCount);
    // An upper bound, since four units give at most three bytes; spacing and padding make the real
    // count smaller. The fast loops store without checking and rely on it.
    bytes.SetCount(static_cast<uint32_t>((3ULL * n) / 4));
    uint8_t* pOut = bytes.GetData();
    uint32_t nOut = 0;
    int nResult = 0;
    uint32_t i = 0;
    const bool bVectors = UseBase64Vectors();
    // Each round skips spacing, runs the fast loops as far as they go, then handles at most one
    // awkward group by hand. Line breaks between groups therefore just start another round.
    for (;;) {
        // Every unit up to 0x20 counts as spacing, control characters included.
        while (i < n && pText[i] <= 0x20) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        // Whole groups of four plain symbols, the common case: 32 units a
        // step while they are all symbols, then group by group.
        if (bVectors && n - i >= 32) {
            const uint32_t nTaken = DecodeBase64Avx2(pText + i, n - i, pOut + nOut);
            i += nTaken;
            // The taken count is a multiple of 32, so output stays in step: 64 units give 48
            // bytes.
            nOut += nTaken / 4 * 3;
        }
        while (i + 4 <= n && pText[i] < 128 && pText[i + 1] < 128 && pText[i + 2] < 128 &&
               pText[i + 3] < 128) {
            uint32_t a = kBase64Values.m_values[pText[i]];
            uint32_t b = kBase64Values.m_values[pText[i + 1]];
            uint32_t c = kBase64Values.m_values[pText[i + 2]];
            uint32_t d = kBase64Values.m_values[pText[i + 3]];
            // Symbols use the low six bits alone, so the OR reaches 64 as soon as one of the four
            // is padding (64) or invalid (0xFF). One test covers the whole group.
            if ((a | b | c | d) >= 64) {
                break;
            }
            uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
            pOut[nOut] = static_cast<uint8_t>(v >> 16);
            pOut[nOut + 1] = static_cast<uint8_t>(v >> 8);
            pOut[nOut + 2] = static_cast<uint8_t>(v);
            nOut += 3;
            i += 4;
        }
        if (i >= n) {
            break;
        }
        // The fast loop stopped at spacing between groups, which the top of the loop skips.
        if (pText[i] <= 0x20) {
            continue;
        }
        // What gets here is a group with padding, an invalid unit, or fewer than four units before
        // the end. It is gathered unit by unit to find out which.
        uint32_t v = 0;
        int nPadding = 0;
        int k = 0;
        for (; k < 4 && i < n; ++k, ++i) {
            char16_t wch = pText[i];
            uint8_t nValue = wch < 128 ? kBase64Values.m_values[wch] : 0xFF;
            if (nValue == 0xFF) {
                break;
            }
            // Padding counts as six zero bits so the earlier symbols keep their places: "TQ=="
            // gives 0x4D0000 with two paddings, and one byte, 4D, is stored.
            if (nValue == 64) {
                ++nPadding;
                nValue = 0;
            }
            v = (v << 6) | nValue;
        }
        // The gathering stopped early, at an invalid unit or at the end of the text. Nothing of
        // this group is stored.
        if (k < 4) {
            nResult = 1;
            break;
        }
        // Room for a group is always there: every group has four units.
        pOut[nOut++] = static_cast<uint8_t>(v >> 16);
        // Padding marks the end of the data, so units after a padded group are not read and do not
        // change the result.
        if (nPadding >= 2) {
            break;
        }
        pOut[nOut++] = static_cast<uint8_t>(v >> 8);
        if (nPadding == 1) {
            break;
        }
        pOut[nOut++] = static_cast<uint8_t>(v);
    }
    bytes.SetCount(nOut);
    return nResult;
}

// ---------------------------------------------------------------------------
// hexadecimal

int vslEncodeHex(SString& str, const uint8_t* pBytes, uint32_t nCount) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    char16_t* pOut = str.ReserveBuffer(2 * nCount);
    for (uint32_t i = 0; i < nCount; ++i) {
        // The high half comes first, so byte 0xAF is written as "AF", in capitals.
        pOut[2 * i] = kDigits[pBytes[i] >> 4];
        pOut[2 * i + 1] = kDigits[pBytes[i] & 15];
    }
    str.SetBufferLength(static_cast<int>(2 * nCount));
    return 0;
}

namespace {

// Gives 0 for anything that is not a digit, so that vslDecodeHex can go on without an error path.
int HexValueOrZero(char16_t wch) {
    if (wch >= u'0' && wch <= u'9') {
        return wch - u'0';
    }
    if (wch >= u'A' && wch <= u'F') {
        return wch - u'A' + 10;
    }
    if (wch >= u'a' && wch <= u'f') {
        return wch - u'a' + 10;
    }
    return 0;
}

// The strict variant: -1 marks a unit that is no digit, which is how vslUnescapeText finds the end
// of a hexadecimal escape.
int HexValue(char16_t wch) {
    if ((wch >= u'0' && wch <= u'9') || (wch >= u'A' && wch <= u'F') ||
        (wch >= u'a' && wch <= u'f')) {
        return HexValueOrZero(wch);
    }
    return -1;
}

}  // namespace

// Lenient by design of its result, which is 0 for any input: an invalid digit reads as 0 and an
// odd last digit is dropped. "4G1" gives the single byte 0x40.
int vslDecodeHex(SArray<uint8_t>& bytes, const char16_t* pText, int nCount) {
    uint32_t n = nCount < 0 ? vslTextLength(pText) : static_cast<uint32_t>(nCount);
    bytes.SetCount(n / 2);
    for (uint32_t i = 0; i < n / 2; ++i) {
        bytes[i] = static_cast<uint8_t>(HexValueOrZero(pText[2 * i]) * 16 +
                                        HexValueOrZero(pText[2 * i + 1]));
    }
    return 0;
}

// ---------------------------------------------------------------------------
// backslash escapes

int vslEscapeText(SString& str, const char16_t* pText) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    // Indexed by the character code minus 7, so the order follows the codes 7 to 13: a line feed
    // is 10 and takes entry 3, 'n'.
    static const char16_t kLetters[] = u"abtnvfr";
    uint32_t n = vslTextLength(pText);
    // The longest replacement is four units, as in \x1B, so the room covers text made up of
    // control characters alone.
    char16_t* pOut = str.ReserveBuffer(4 * n);
    uint32_t nOut = 0;
    for (uint32_t i = 0; i < n; ++i) {
        char16_t wch = pText[i];
        if (wch >= 0x20) {
            pOut[nOut++] = wch;
        } else if (wch >= 7 && wch <= 13) {
            pOut[nOut++] = u'\\';
            pOut[nOut++] = kLetters[wch - 7];
        } else if (wch == 0) {
            pOut[nOut++] = u'\\';
            pOut[nOut++] = u'0';
        } else {
            // The remaining control characters get exactly two hexadecimal digits, which is enough
            // below 0x20: code 27 becomes \x1B.
            pOut[nOut++] = u'\\';
            pOut[nOut++] = u'x';
            pOut[nOut++] = kDigits[wch >> 4];
            pOut[nOut++] = kDigits[wch & 15];
        }
    }
    str.SetBufferLength(static_cast<int>(nOut));
    return 0;
}

// Returns 0, or 3 when at least one escape was not recognised; decoding carries on after such an
// escape. No escape yields more units than it takes, so a buffer of the input's length is enough.
int vslUnescapeText(SString& str, const char16_t* pText) {
    uint32_t n = vslTextLength(pText);
    char16_t* pOut = str.ReserveBuffer(n);
    uint32_t nOut = 0;
    int nResult = 0;
    uint32_t i = 0;
    while (i < n) {
        char16_t wch = pText[i];
        // A backslash that is the last unit has nothing to escape and is copied as it is.
        if (wch != u'\\' || i + 1 >= n) {
            pOut[nOut++] = wch;
            ++i;
            continue;
        }
        char16_t next = pText[i + 1];
        if (next == u'x' || next == u'X') {
            i += 2;
            uint32_t nValue = 0;
            // Takes every hexadecimal digit that follows, with no limit of two, and the cast below
            // keeps the low 16 bits: \x12345 gives 0x2345.
            while (i < n && HexValue(pText[i]) >= 0) {
                nValue = (nValue << 4) | static_cast<uint32_t>(HexValue(pText[i]));
                ++i;
            }
            pOut[nOut++] = static_cast<char16_t>(nValue);
        } else if (next >= u'0' && next <= u'7') {
            // Skips the backslash alone, because the unit after it is already the first octal
            // digit. \101 gives 1 * 64 + 0 * 8 + 1 = 65, which is 'A'.
            i += 1;
            uint32_t nValue = 0;
            while (i < n && pText[i] >= u'0' && pText[i] <= u'7') {
                nValue = (nValue << 3) | static_cast<uint32_t>(pText[i] - u'0');
                ++i;
            }
            pOut[nOut++] = static_cast<char16_t>(nValue);
        } else {
            // 0 means not recognised. That works because none of the escapes in the switch
            // produces a zero; \0 is handled by the octal branch above.
            char16_t wchOut = 0;
            switch (next) {
                case u'a':
                    wchOut = 7;
                    break;
                case u'b':
                    wchOut = 8;
                    break;
                case u't':
                    wchOut = 9;
                    break;
                case u'n':
                    wchOut = 10;
                    break;
                case u'v':
                    wchOut = 11;
                    break;
                case u'f':
                    wchOut = 12;
                    break;
                case u'r':
                    wchOut = 13;
                    break;
                case u'?':
                case u'\\':
                case u'"':
                case u'\'':
                    wchOut = next;
                    break;
                default:
                    break;
            }
            if (wchOut != 0) {
                pOut[nOut++] = wchOut;
            } else {
                // An unknown escape is kept whole, backslash included, so no text is lost even
                // though the result reports it.
                pOut[nOut++] = wch;
                pOut[nOut++] = next;
                nResult = 3;
            }
            i += 2;
        }
    }
    str.SetBufferLength(static_cast<int>(nOut));
    return nResult;
}

// ---------------------------------------------------------------------------
// CSV

int vslEncodeCSVField(SString& str, const char16_t* pText, bool* pNeedsQuotes) {
    uint32_t n = vslTextLength(pText);
    // The first pass counts the quotes, so the buffer can be reserved at its exact size, and notes
    // whether the field has to be quoted.
    uint32_t nQuotes = 0;
    bool bNeeds = false;
    for (uint32_t i = 0; i < n; ++i) {
        char16_t wch = pText[i];
        if (wch == u'"') {
            ++nQuotes;
            bNeeds = true;
        } else if (wch < 0x20 || wch == u',') {
            // A comma or a control character such as a line break would otherwise be taken for the
            // end of the field.
            bNeeds = true;
        }
    }
    // Each quote is written twice and needs one extra unit: a"b has length 3 and one quote, so 4
    // units hold a""b.
    char16_t* pOut = str.ReserveBuffer(n + nQuotes);
    uint32_t nOut = 0;
    for (uint32_t i = 0; i < n; ++i) {
        pOut[nOut++] = pText[i];
        if (pText[i] == u'"') {
            pOut[nOut++] = u'"';
        }
    }
    str.SetBufferLength(static_cast<int>(nOut));
    // The enclosing quotes are not added to str; the flag tells the caller that they are needed,
    // and null means the caller does not ask.
    if (pNeedsQuotes != nullptr) {
        *pNeedsQuotes = bNeeds;
    }
    return 0;
}

}  // namespace SSystem
