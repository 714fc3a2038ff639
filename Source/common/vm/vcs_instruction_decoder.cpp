/*
 * Turns one byte-code instruction into an INSTRUCTION_INFO: its kind, its length, the registers it
 * reads and writes and, on request, its text. A table built at compile time holds one decode
 * routine per opcode byte, and each routine runs the same course: Begin resets the fields, Set
 * fills them from the operand bytes, the text is built if INSTRUCTION_TEXT was set in m_nFlags,
 * and End clears that flag. The mnemonics come from constant tables shared by the routines. The
 * routines read operand bytes without knowing where the code ends, so a caller near the end of a
 * block needs DecodeInstructionBounded.
 */
#include "common/vm/vcs_instruction_decoder.h"

#include <charconv>
#include <cstring>
#include <utility>

namespace VCSMirel2Processor {

namespace {

// ---------------------------------------------------------------------------
// Tables of texts

struct CodeText {
    // The index in the finished table, so a list may leave out codes and its order does not
    // matter.
    uint8_t nCode;
    const char* pszText;
};

// Spreads a short list over a table indexed by code. Codes missing from the list stay null, and
// the decode routines test for that; if a code is listed twice, the later entry wins.
template <size_t N>
constexpr MnemonicTable MakeTable(const CodeText (&list)[N]) {
    MnemonicTable table{};
    for (const CodeText& entry : list) {
        table[entry.nCode] = entry.pszText;
    }
    return table;
}

constexpr CodeText kOpcodeTexts[] = {
    {0x80, "load"},    {0x81, "load"},      {0x82, "load"},      {0x83, "load"},
    {0x84, "store"},   {0x85, "store"},     {0x86, "store"},     {0x87, "store"},
    {0x88, "load"},    {0x89, "load"},      {0x8A, "store"},     {0x8B, "store"},
    {0x90, "move"},    {0x92, "cvt.f2i"},   {0x93, "cvt.i2f"},   {0x94, "srl"},
    {0x95, "sra"},     {0x96, "sll"},       {0x97, "maskmove"},  {0x98, "add"},
    {0x99, "mul"},     {0x9A, "add.sp"},    {0x9B, "move"},      {0x9C, "neg"},
    {0x9D, "not"},     {0x9E, "fneg"},      {0xA0, "add"},       {0xA1, "sub"},
    {0xA2, "mul"},     {0xA3, "div"},       {0xA4, "mod"},       {0xA5, "and"},
    {0xA6, "or"},      {0xA7, "xor"},       {0xA8, "srl"},       {0xA9, "sra"},
    {0xAA, "sll"},     {0xAB, "mov.sx.dq"}, {0xAC, "mov.sx.wq"}, {0xAD, "mov.sx.bq"},
    {0xB0, "fadd"},    {0xB1, "fsub"},      {0xB2, "fmul"},      {0xB3, "fdiv"},
    {0xB8, "mul.dq"},  {0xB9, "imul.dq"},   {0xBA, "div.qd"},    {0xBB, "idiv.qd"},
    {0xBC, "mod.qd"},  {0xBD, "imod.qd"},   {0xC0, "cmp.ne"},    {0xC1, "cmp.eq"},
    {0xC2, "cmp.lt"},  {0xC3, "cmp.le"},    {0xC4, "cmp.gt"},    {0xC5, "cmp.ge"},
    {0xC6, "cmp.c"},   {0xC7, "cmp.cz"},    {0xC8, "fcmp.ne"},   {0xC9, "fcmp.eq"},
    {0xCA, "fcmp.lt"}, {0xCB, "fcmp.le"},   {0xCC, "fcmp.gt"},   {0xCD, "fcmp.ge"},
    {0xD0, "jump"},    {0xD1, "jump"},      {0xD2, "cnjump"},    {0xD3, "cjump"},
    {0xD4, "call"},    {0xD5, "call"},      {0xD6, "syscall"},   {0xD7, "syscall"},
    {0xD8, "ret"},     {0xDC, "push"},      {0xDD, "pop"},       {0xDE, "push"},
    {0xDF, "pop"},     {0xE0, ""},          {0xE1, ""},          {0xE2, ""},
    {0xE3, ""},        {0xE4, ""},          {0xE5, ""},          {0xFE, "nop"},
};

// Indexed by the byte after prefix E0.
constexpr CodeText kHintTexts[] = {
    {0x00, "mfence"},       {0x04, "prefetch.tlb0"}, {0x05, "prefetch.tlb1"},
    {0x08, "unfetch.tlb0"}, {0x09, "unfetch.tlb1"},
};

constexpr CodeText kE1Texts[] = {
    {0x00, "fabs"},  {0x01, "flog"},  {0x02, "fpow"},   {0x03, "fsqrt"},
    {0x04, "fsin"},  {0x05, "fcos"},  {0x06, "ftan"},   {0x07, "fasin"},
    {0x08, "facos"}, {0x09, "fatan"}, {0x0A, "fround"}, {0x0B, "ffloor"},
};

constexpr CodeText kE2Texts[] = {
    {0x00, "padd.ub"},     {0x01, "padd.sb"},    {0x02, "padd.b"},      {0x03, "padd.uw"},
    {0x04, "padd.sw"},     {0x05, "padd.w"},     {0x06, "padd.d"},      {0x10, "psub.ub"},
    {0x11, "psub.sb"},     {0x12, "psub.b"},     {0x13, "psub.uw"},     {0x14, "psub.sw"},
    {0x15, "psub.w"},      {0x16, "psub.d"},     {0x20, "psrl.w"},      {0x21, "psrl.d"},
    {0x28, "psra.w"},      {0x29, "psra.d"},     {0x30, "psll.w"},      {0x31, "psll.d"},
    {0x40, "pcmp.ne.sb"},  {0x41, "pcmp.ne.sw"}, {0x42, "pcmp.ne.sd"},  {0x48, "pcmp.eq.sb"},
    {0x49, "pcmp.eq.sw"},  {0x4A, "pcmp.eq.sd"}, {0x50, "pcmp.lt.sb"},  {0x51, "pcmp.lt.sw"},
    {0x52, "pcmp.lt.sd"},  {0x58, "pcmp.le.sb"}, {0x59, "pcmp.le.sw"},  {0x5A, "pcmp.le.sd"},
    {0x60, "pcmp.gt.sb"},  {0x61, "pcmp.gt.sw"}, {0x62, "pcmp.gt.sd"},  {0x68, "pcmp.ge.sb"},
    {0x69, "pcmp.ge.sw"},  {0x6A, "pcmp.ge.sd"}, {0x80, "pmul.lw"},     {0x81, "pmul.hsw"},
    {0x82, "pmul.husw"},   {0x83, "pmadd.wd"},   {0x90, "punpack.lbw"}, {0x91, "punpack.lwd"},
    {0x92, "punpack.ldq"}, {0xA0, "pcvt.swb"},   {0xA1, "pcvt.uswb"},   {0xA2, "pcvt.sdw"},
};

constexpr CodeText kE3Texts[] = {
    {0x00, "psrl.w"}, {0x01, "psrl.d"}, {0x08, "psra.w"},  {0x09, "psra.d"},
    {0x10, "psll.w"}, {0x11, "psll.d"}, {0x20, "pshuf.w"},
};

// Codes 10-19 repeat the operations of 00-09 in the same order, with the prefix v in place of f.
constexpr CodeText kE4Texts[] = {
    {0x00, "fadd.32"},    {0x01, "fsub.32"},    {0x02, "fmul.32"},    {0x03, "fdiv.32"},
    {0x04, "fsqrt.32"},   {0x05, "frcp.32"},    {0x06, "frsqrt.32"},  {0x07, "fabs.32"},
    {0x08, "fmax.32"},    {0x09, "fmin.32"},    {0x10, "vadd.32"},    {0x11, "vsub.32"},
    {0x12, "vmul.32"},    {0x13, "vdiv.32"},    {0x14, "vsqrt.32"},   {0x15, "vrcp.32"},
    {0x16, "vrsqrt.32"},  {0x17, "vabs.32"},    {0x18, "vmax.32"},    {0x19, "vmin.32"},
    {0x20, "vcmp.ne.32"}, {0x21, "vcmp.eq.32"}, {0x22, "vcmp.lt.32"}, {0x23, "vcmp.le.32"},
    {0x24, "vcmp.gt.32"}, {0x25, "vcmp.ge.32"}, {0x28, "vmove"},      {0x29, "vand"},
    {0x2A, "vor"},        {0x2B, "vxor"},       {0x30, "dcvt.f2i"},   {0x31, "dcvt.i2f"},
    {0x32, "dcvt.d2f"},   {0x33, "dcvt.f2d"},   {0x34, "vcvt.f2w"},   {0x35, "vcvt.w2f"},
    {0x36, "vcvt.f2i"},   {0x37, "vcvt.i2f"},
};

// Sub-code 0 is also tested in DecodePrefixed, where it makes the last operand print as a register
// and not as a number.
constexpr CodeText kE5Texts[] = {
    {0x00, "vmaskmove"},
    {0x01, "vshuf.32"},
};

// ---------------------------------------------------------------------------
// Text building

// Appends pieces to a fixed buffer, cutting at its capacity less one and
// keeping it terminated.
class TextBuffer {
public:
    // Continues behind the text already in the buffer, so a second TextBuffer on the same array
    // appends: Begin writes "load", and DecodeMemory extends it to "load.int32". The buffer must
    // already be terminated, which Begin ensures by zeroing it. Taking the array by reference
    // gives the capacity.
    template <size_t N>
    explicit TextBuffer(char (&buffer)[N]) : m_pBuffer(buffer), m_nCapacity(N) {
        m_nLength = std::strlen(buffer);
    }
    // Text that does not fit is dropped without a sign. With a capacity of 8 at most 7 characters
    // are stored, which leaves the last place for the terminator.
    void Append(const char* psz) {
        while (*psz != '\0' && m_nLength + 1 < m_nCapacity) {
            m_pBuffer[m_nLength++] = *psz++;
        }
        m_pBuffer[m_nLength] = '\0';
    }
    void AppendInt(int32_t n) {
        // The longest value, -2147483648, takes 11 characters. std::to_chars writes no terminator,
        // so one byte is held back for it.
        char sz[32];
        auto result = std::to_chars(sz, sz + sizeof(sz) - 1, n);
        *result.ptr = '\0';
        Append(sz);
    }
    // A displacement: "+" before a value of 0 or more.
    void AppendDisp(int32_t n) {
        // A negative value brings its own sign, so the text reads "[bp+16]" or "[bp-8]" with no
        // further separator.
        if (n >= 0) {
            Append("+");
        }
        AppendInt(n);
    }
    void AppendRegister(uint32_t n) {
        // 16 bytes is the size GetRegisterName relies on.
        char sz[16];
        Append(GetRegisterName(n, sz));
    }
    void AppendHex64(uint64_t n) {
        static const char kDigits[] = "0123456789ABCDEF";
        char sz[64] = "0x";
        for (int i = 0; i < 16; ++i) {
            // Takes the highest four bits first: i = 0 shifts by 60, i = 15 by 0. The width is
            // fixed at 16 digits, so 31 becomes 0x000000000000001F.
            sz[2 + i] = kDigits[(n >> (60 - 4 * i)) & 15];
        }
        sz[18] = '\0';
        Append(sz);
    }

private:
    // Borrowed from the caller; the TextBuffer must not outlive the array.
    char* m_pBuffer;
    size_t m_nCapacity;
    // Characters before the terminator; stays below m_nCapacity, which keeps the terminator write
    // in Append inside the buffer.
    size_t m_nLength;
};

// Reads little-endian byte by byte, because operands start at odd offsets and the result must not
// depend on the host's alignment or byte order. The casts come before the shifts so that a high
// byte of 0x80 or more does not shift into the sign of an int. FE FF FF FF gives -2.
int32_t ReadInt32(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                   uint32_t(p[3]) << 24);
}

// The inner casts to uint32_t prevent sign extension: a low half of FF FF FF FF would otherwise
// set the whole upper half as well.
uint64_t ReadUInt64(const uint8_t* p) {
    return uint64_t(uint32_t(ReadInt32(p))) | uint64_t(uint32_t(ReadInt32(p + 4))) << 32;
}

// The reset every routine starts with; true when text is requested (the
// buffers then hold the opcode's mnemonic and nothing else).
inline bool Begin(INSTRUCTION_INFO& info, uint8_t nOpcode) {
    // These values replace whatever the last decode left behind, as the structure may be reused;
    // -1 means that no register is reported.
    info.m_nKind = INSTRUCTION_OTHER;
    info.m_nLength = 1;
    info.m_nSource1 = -1;
    info.m_nSource2 = -1;
    info.m_nSource3 = -1;
    info.m_nDestination = -1;
    // Without a text request the two text buffers are not touched and may still hold the text of
    // an earlier instruction.
    if ((info.m_nFlags & INSTRUCTION_TEXT) == 0) {
        return false;
    }
    info.m_nReserved = 0;
    std::memset(info.m_szMnemonic, 0, sizeof(info.m_szMnemonic));
    std::memset(info.m_szOperands, 0, sizeof(info.m_szOperands));
    if (const char* psz = mnemonicTable[nOpcode]) {
        TextBuffer(info.m_szMnemonic).Append(psz);
    }
    return true;
}

// Ends the request for text, so a caller that wants text must set the flag again before each
// decode. The other flag bits stay as they are.
inline void End(INSTRUCTION_INFO& info) {
    info.m_nFlags &= ~uint32_t(INSTRUCTION_TEXT);
}

// Writes the whole operand description at once. Registers are given by number, with -1 for an
// unused place; immediates and displacements are not passed on and appear only in the text.
inline void Set(INSTRUCTION_INFO& info, uint32_t nKind, uint32_t nLength, int32_t nSource1,
                int32_t nSource2, int32_t nSource3, int32_t nDestination) {
    info.m_nKind = nKind;
    info.m_nLength = nLength;
    info.m_nSource1 = nSource1;
    info.m_nSource2 = nSource2;
    info.m_nSource3 = nSource3;
    info.m_nDestination = nDestination;
}

// ---------------------------------------------------------------------------
// Decode routines, one form each

// 80-8B: loads and stores through a base register or the frame.
template <uint8_t OP>
void DecodeMemory(INSTRUCTION_INFO& info, const uint8_t* p) {
    // The opcode bits carry the form. In 80-87 bit 0 adds a displacement and bit 1 an index; in
    // 88-8B bit 0 adds the index and the displacement is always there.
    constexpr bool kFrame = OP >= 0x88;
    constexpr bool kStore = kFrame ? (OP == 0x8A || OP == 0x8B) : (OP >= 0x84);
    constexpr bool kIndex = kFrame ? (OP & 1) != 0 : (OP & 2) != 0;
    constexpr bool kDisp = kFrame || (OP & 1) != 0;
    constexpr uint32_t kRegPos = kIndex ? 3 : 2;
    // Opcode, mode byte, index byte if any, register, then four displacement bytes if any. So 80
    // is 3 bytes long, 88 is 7 and 83 is 8.
    constexpr uint32_t kLength = kRegPos + 1 + (kDisp ? 4 : 0);

    const bool bText = Begin(info, OP);
    // Bits 0-2 hold the memory type. Without the frame, bits 3-6 hold the base register, which
    // limits it to r0-r15, and bit 7 is part of the scale; the indexed frame forms keep the scale
    // in bits 5-7.
    const uint8_t m = p[1];
    const int32_t nBase = kFrame ? 9 : (m >> 3) & 15;
    const uint8_t x = kIndex ? p[2] : 0;
    // Outside the frame forms the top bit of the index byte belongs to the scale, so only
    // registers 0-127 can be an index; the frame forms use the full byte.
    const int32_t nIndex = kIndex ? (kFrame ? x : x & 0x7F) : -1;
    const int32_t nReg = p[kRegPos];
    if constexpr (kStore) {
        if constexpr (kIndex) {
            Set(info, INSTRUCTION_STORE, kLength, nBase, nIndex, nReg, -1);
        } else {
            // A store writes no register, so the stored one counts as a source. It is the third
            // source when there is an index, but the second here.
            Set(info, INSTRUCTION_STORE, kLength, nBase, nReg, -1, -1);
        }
    } else {
        Set(info, INSTRUCTION_LOAD, kLength, nBase, nIndex, -1, nReg);
    }
    if (bText) {
        TextBuffer mnemonic(info.m_szMnemonic);
        mnemonic.Append(".");
        mnemonic.Append(memoryTypeNames[m & 7]);
        TextBuffer text(info.m_szOperands);
        if constexpr (!kStore) {
            text.AppendRegister(nReg);
            text.Append(",");
        }
        text.Append("[");
        text.AppendRegister(nBase);
        if constexpr (kIndex) {
            // Outside the frame the shift is split over two bytes: m = 0x80 and x = 0x83 give 1 *
            // 2 + 1 = 3, a scale of 8 with index register 3. In a frame form m = 0x41 gives shift
            // 2, a scale of 4.
            const uint32_t nShift = kFrame ? m >> 5 : (m >> 7) * 2 + (x >> 7);
            text.Append("+");
            text.AppendRegister(nIndex);
            text.Append("*");
            // Printed as a signed byte: shift 3 gives 8, while shift 7, which only the frame forms
            // can hold, gives -128.
            text.AppendInt(int8_t(uint8_t(1u << nShift)));
        }
        if constexpr (kDisp) {
            text.AppendDisp(ReadInt32(p + kRegPos + 1));
        }
        text.Append("]");
        if constexpr (kStore) {
            text.Append(",");
            text.AppendRegister(nReg);
        }
    }
    End(info);
}

// "d,s" forms: 90 (move), 92/93/AB-AD (conversions), and the two-operand
// operations, which also read d.
template <uint8_t OP, uint32_t KIND>
void DecodeDestSource(INSTRUCTION_INFO& info, const uint8_t* p) {
    const bool bText = Begin(info, OP);
    const int32_t d = p[1];
    const int32_t s = p[2];
    // An operation such as A1 02 03 reads registers 2 and 3 and writes 2, so d is listed on both
    // sides. Moves and conversions list d only as the destination, since its old value is not an
    // input.
    if constexpr (KIND == INSTRUCTION_TWO_OPERAND) {
        Set(info, KIND, 3, d, s, -1, d);
    } else {
        Set(info, KIND, 3, s, -1, -1, d);
    }
    if (bText) {
        TextBuffer text(info.m_szOperands);
        text.AppendRegister(d);
        text.Append(",");
        text.AppendRegister(s);
    }
    End(info);
}

// 94-96: d,s,n with n a signed byte; 98-99: d,s,imm32.
template <uint8_t OP>
void DecodeImmediate(INSTRUCTION_INFO& info, const uint8_t* p) {
    constexpr bool kImm32 = OP == 0x98 || OP == 0x99;
    const bool bText = Begin(info, OP);
    const int32_t d = p[1];
    const int32_t s = p[2];
    // Opcode, d and s take 3 bytes, followed by four immediate bytes or one.
    Set(info, INSTRUCTION_IMMEDIATE, kImm32 ? 7 : 4, s, -1, -1, d);
    if (bText) {
        TextBuffer text(info.m_szOperands);
        text.AppendRegister(d);
        text.Append(",");
        text.AppendRegister(s);
        text.Append(",");
        // Both widths are sign-extended, so a single byte of FF prints as -1.
        text.AppendInt(kImm32 ? ReadInt32(p + 3) : int8_t(p[3]));
    }
    End(info);
}

// 97: maskmove d,s,k.
void DecodeMaskMove(INSTRUCTION_INFO& info, const uint8_t* p) {
    const bool bText = Begin(info, 0x97);
    // The bytes are in the order d, s, k; s and k are the sources.
    Set(info, INSTRUCTION_THREE_REGISTER, 4, p[2], p[3], -1, p[1]);
    if (bText) {
        TextBuffer text(info.m_szOperands);
        text.AppendRegister(p[1]);
        text.Append(",");
        text.AppendRegister(p[2]);
        text.Append(",");
        text.AppendRegister(p[3]);
    }
    End(info);
}

// 9A add.sp, D0/D4/D6: one imm32 printed in decimal.
template <uint8_t OP, uint32_t KIND>
void DecodeImm32(INSTRUCTION_INFO& info, const uint8_t* p) {
    const bool bText = Begin(info, OP);
    // No register is reported, not even for 9A, whose text is add.sp; code that follows register
    // use must handle that opcode itself.
    Set(info, KIND, 5, -1, -1, -1, -1);
    if (bText) {
        TextBuffer(info.m_szOperands).AppendInt(ReadInt32(p + 1));
    }
    End(info);
}

// 9B: move d,imm64.
void DecodeMoveImm64(INSTRUCTION_INFO& info, const uint8_t* p) {
    const bool bText = Begin(info, 0x9B);
    // At 10 bytes this is the longest instruction; the buffer in DecodeInstructionBounded has to
    // hold it.
    Set(info, INSTRUCTION_MOVE_IMM64, 10, -1, -1, -1, p[1]);
    if (bText) {
        TextBuffer text(info.m_szOperands);
        text.AppendRegister(p[1]);
        text.Append(",");
        text.AppendHex64(ReadUInt64(p + 2));
    }
    End(info);
}

// 9C-9E: unary operations in place.
template <uint8_t OP>
void DecodeUnary(INSTRUCTION_INFO& info, const uint8_t* p) {
    const bool bText = Begin(info, OP);
    // The one register is both read and written.
    Set(info, INSTRUCTION_UNARY, 2, p[1], -1, -1, p[1]);
    if (bText) {
        TextBuffer(info.m_szOperands).AppendRegister(p[1]);
    }
    End(info);
}

// D1/D5/D7: one register operand.
template <uint8_t OP>
void DecodeControlRegister(INSTRUCTION_INFO& info, const uint8_t* p) {
    const bool bText = Begin(info, OP);
    Set(info, INSTRUCTION_CONTROL, 2, p[1], -1, -1, -1);
    if (bText) {
        TextBuffer(info.m_szOperands).AppendRegister(p[1]);
    }
    End(info);
}

// D2/D3: r,rel32.
template <uint8_t OP>
void DecodeConditionalJump(INSTRUCTION_INFO& info, const uint8_t* p) {
    const bool bText = Begin(info, OP);
    Set(info, INSTRUCTION_CONTROL, 6, p[1], -1, -1, -1);
    if (bText) {
        TextBuffer text(info.m_szOperands);
        text.AppendRegister(p[1]);
        text.Append(",");
        // Prints the displacement itself, not the target, because the routine does not know the
        // address of the instruction.
        text.AppendDisp(ReadInt32(p + 2));
    }
    End(info);
}

// D8 ret, FE nop.
template <uint8_t OP, uint32_t KIND>
void DecodeBare(INSTRUCTION_INFO& info, const uint8_t*) {
    // The result can be ignored: with no operands, the mnemonic written by Begin is the whole
    // text.
    Begin(info, OP);
    Set(info, KIND, 1, -1, -1, -1, -1);
    End(info);
}

// DC-DF: push and pop of one register or of n registers.
template <uint8_t OP>
void DecodeStack(INSTRUCTION_INFO& info, const uint8_t* p) {
    // Bit 0 tells pop from push; DE and DF carry a count byte after the register and are one byte
    // longer.
    constexpr bool kPop = (OP & 1) != 0;
    constexpr bool kMany = OP >= 0xDE;
    const bool bText = Begin(info, OP);
    const int32_t r = p[1];
    if constexpr (!kPop) {
        Set(info, INSTRUCTION_OTHER, kMany ? 3 : 2, r, -1, -1, -1);
    } else {
        // For the forms with a count, only r goes into the register fields; the count itself is
        // given just in the text.
        Set(info, INSTRUCTION_OTHER, kMany ? 3 : 2, kMany ? -1 : r, -1, -1, r);
    }
    // Merged in with OR so that the text flag, still needed until End, is not lost.
    info.m_nFlags |= kPop ? INSTRUCTION_POP : INSTRUCTION_PUSH;
    if (bText) {
        TextBuffer text(info.m_szOperands);
        text.AppendRegister(r);
        if constexpr (kMany) {
            text.Append(",");
            text.AppendInt(p[2]);
        }
    }
    End(info);
}

// E0-E5: prefixed instructions; the mnemonic comes from the sub-table.
template <uint8_t OP>
void DecodePrefixed(INSTRUCTION_INFO& info, const uint8_t* p) {
    const bool bText = Begin(info, OP);
    const uint8_t nCode = p[1];
    // Only E4 and E5 report their registers. For E0-E3 the fields stay -1 although the text names
    // registers, so -1 does not mean here that none is used.
    switch (OP) {
        case 0xE0:
            Set(info, INSTRUCTION_OTHER, 3, -1, -1, -1, -1);
            break;
        case 0xE1:
        case 0xE2:
            Set(info, INSTRUCTION_OTHER, 4, -1, -1, -1, -1);
            break;
        case 0xE4:
            // An operand that is a register pair is reported by its first number only;
            // GetExtensionPairs tells which operands are pairs.
            Set(info, INSTRUCTION_OTHER, 4, p[3], -1, -1, p[2]);
            break;
        case 0xE3:
            Set(info, INSTRUCTION_OTHER, 5, -1, -1, -1, -1);
            break;
        default:  // E5
            Set(info, INSTRUCTION_OTHER, 5, p[3], p[4], -1, p[2]);
            break;
    }
    if (bText) {
        const char* psz = mnemonicPrefixTable[OP - 0xE0][nCode];
        TextBuffer(info.m_szMnemonic).Append(psz != nullptr ? psz : "???");
        TextBuffer text(info.m_szOperands);
        if constexpr (OP == 0xE0) {
            text.AppendRegister(p[2]);
        } else {
            text.AppendRegister(p[2]);
            text.Append(",");
            text.AppendRegister(p[3]);
            if constexpr (OP == 0xE3) {
                text.Append(",");
                // The immediate prints as a signed byte, so 0xE4 appears as -28.
                text.AppendInt(int8_t(p[4]));
            } else if constexpr (OP == 0xE5) {
                text.Append(",");
                if (nCode == 0) {
                    text.AppendRegister(p[4]);
                } else {
                    text.AppendInt(int8_t(p[4]));
                }
            }
        }
    }
    End(info);
}

// 00-7F, FD, FF and every undefined opcode.
void DecodeInvalid(INSTRUCTION_INFO& info, const uint8_t* p) {
    // One routine serves all undefined opcodes, so the opcode comes from the code and not from a
    // template argument. The length of 1 lets a listing go on at the next byte.
    const bool bText = Begin(info, p[0]);
    Set(info, INSTRUCTION_INVALID, 1, -1, -1, -1, -1);
    if (bText) {
        TextBuffer(info.m_szMnemonic).Append("???");
    }
    End(info);
}

// Chooses the routine for an opcode at compile time. With if constexpr only the chosen branch is
// instantiated, so DecodeMemory, for example, is never built for an opcode outside 80-8B. An
// opcode that matches no range falls through to DecodeInvalid, which leaves no null entry in the
// table.
template <uint8_t OP>
constexpr DecodeRoutine RoutineFor() {
    if constexpr (OP >= 0x80 && OP <= 0x8B) {
        return &DecodeMemory<OP>;
    } else if constexpr (OP == 0x90) {
        return &DecodeDestSource<OP, INSTRUCTION_MOVE>;
    } else if constexpr (OP == 0x92 || OP == 0x93 || (OP >= 0xAB && OP <= 0xAD)) {
        return &DecodeDestSource<OP, INSTRUCTION_CONVERT>;
    } else if constexpr ((OP >= 0x94 && OP <= 0x96) || OP == 0x98 || OP == 0x99) {
        return &DecodeImmediate<OP>;
    } else if constexpr (OP == 0x97) {
        return &DecodeMaskMove;
    } else if constexpr (OP == 0x9A) {
        return &DecodeImm32<OP, INSTRUCTION_OTHER>;
    } else if constexpr (OP == 0x9B) {
        return &DecodeMoveImm64;
    } else if constexpr (OP >= 0x9C && OP <= 0x9E) {
        return &DecodeUnary<OP>;
    } else if constexpr ((OP >= 0xA0 && OP <= 0xAA) || (OP >= 0xB0 && OP <= 0xB3) ||
                         (OP >= 0xB8 && OP <= 0xBD) || (OP >= 0xC0 && OP <= 0xCD)) {
        return &DecodeDestSource<OP, INSTRUCTION_TWO_OPERAND>;
    } else if constexpr (OP == 0xD0 || OP == 0xD4 || OP == 0xD6) {
        return &DecodeImm32<OP, INSTRUCTION_CONTROL>;
    } else if constexpr (OP == 0xD1 || OP == 0xD5 || OP == 0xD7) {
        return &DecodeControlRegister<OP>;
    } else if constexpr (OP == 0xD2 || OP == 0xD3) {
        return &DecodeConditionalJump<OP>;
    } else if constexpr (OP == 0xD8) {
        return &DecodeBare<OP, INSTRUCTION_CONTROL>;
    } else if constexpr (OP >= 0xDC && OP <= 0xDF) {
        return &DecodeStack<OP>;
    } else if constexpr (OP >= 0xE0 && OP <= 0xE5) {
        return &DecodePrefixed<OP>;
    } else if constexpr (OP == 0xFE) {
        return &DecodeBare<OP, INSTRUCTION_OTHER>;
    } else {
        return &DecodeInvalid;
    }
}

// Expands to the routines for 0 to 255 in rising order, so the position in the array equals the
// opcode.
template <size_t... I>
constexpr std::array<DecodeRoutine, 256> MakeDecodeTable(std::index_sequence<I...>) {
    return {RoutineFor<uint8_t(I)>()...};
}

}  // namespace

// constinit makes the compiler reject any initialisation at run time, so the table can already be
// used while other static objects are being constructed.
constinit const std::array<DecodeRoutine, 256> decodeTable =
    MakeDecodeTable(std::make_index_sequence<256>());

constinit const MnemonicTable mnemonicTable = MakeTable(kOpcodeTexts);

// In the order of the prefixes E0 to E5, since DecodePrefixed indexes it with OP - 0xE0.
constinit const std::array<MnemonicTable, 6> mnemonicPrefixTable = {
    MakeTable(kHintTexts), MakeTable(kE1Texts), MakeTable(kE2Texts),
    MakeTable(kE3Texts),   MakeTable(kE4Texts), MakeTable(kE5Texts),
};

// Indexed by the low three bits of the mode byte in DecodeMemory; the order is part of the
// encoding.
constinit const std::array<const char*, 8> memoryTypeNames = {
    "64", "int32", "int16", "int8", "float", "uint32", "uint16", "uint8",
};

// Decodes from a zero-filled copy, so the routines can read a full instruction even if fewer bytes
// are left. The result is false when the instruction is longer than nSize: a 9B with 4 bytes left
// has length 10 and fails. The info is filled in that case too, with zeros for the absent bytes,
// so test the result before using it. A size of 0 also gives false, as no length is below 1.
bool DecodeInstructionBounded(INSTRUCTION_INFO& info, const uint8_t* pCode, size_t nSize) {
    uint8_t bytes[16] = {};
    std::memcpy(bytes, pCode, nSize < sizeof(bytes) ? nSize : sizeof(bytes));
    DecodeInstruction(info, bytes);
    return info.m_nLength <= nSize;
}

// Writes the name to pBuffer, which must have room for 16 bytes, and returns the same pointer so
// that the call can stand inside an expression. Numbers without a name of their own become "r" and
// the decimal number: 8 gives "sp", 7 gives "r7", 246 gives "r246".
const char* GetRegisterName(uint32_t n, char* pBuffer) {
    const char* psz = nullptr;
    switch (n) {
        case 0:
            psz = "acc";
            break;
        case 8:
            psz = "sp";
            break;
        case 9:
            psz = "bp";
            break;
        case 10:
            psz = "tp";
            break;
        case 13:
            psz = "xp";
            break;
        case 14:
            psz = "yp";
            break;
        case 15:
            psz = "zp";
            break;
        case 240:
            psz = "#zero";
            break;
        case 241:
            psz = "#one";
            break;
        case 242:
            psz = "#fill";
            break;
        case 243:
            psz = "#ffffffff";
            break;
        case 244:
            psz = "#ffff";
            break;
        case 245:
            psz = "#ff";
            break;
        case 249:
            psz = "#1.0";
            break;
        case 250:
            psz = "#pi";
            break;
        default:
            break;
    }
    if (psz != nullptr) {
        std::strcpy(pBuffer, psz);
    } else {
        pBuffer[0] = 'r';
        // Even the largest 32-bit number has only 10 digits, so the conversion cannot run out of
        // room; the last of the 16 bytes is kept for the terminator.
        auto result = std::to_chars(pBuffer + 1, pBuffer + 15, n);
        *result.ptr = '\0';
    }
    return pBuffer;
}

}  // namespace VCSMirel2Processor
