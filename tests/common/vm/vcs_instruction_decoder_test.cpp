/*
 * Checks the instruction decoder against literal byte sequences and their expected text, length,
 * class, register fields and flags. A small helper pads the bytes, asks for text and returns the
 * filled record, and most tests compare that record with a table. Further tests walk all 256
 * opcodes, decode with a limited byte count, and compare lengths with the interpreter's own table,
 * so the two cannot drift apart unnoticed.
 */
#include "common/vm/vcs_instruction_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/vm/vcs_context.h"

using namespace VCSMirel2Processor;

namespace {

// Decodes with text from a copy padded with zeros to 16 bytes. The longest instruction has 10
// bytes, so the decoder stays inside the buffer even when a row gives fewer bytes than the
// instruction needs.
INSTRUCTION_INFO DecodeText(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> padded(bytes);
    padded.resize(16, 0);
    INSTRUCTION_INFO info;
    // Filled with 5A instead of 0, so a field the decoder forgets to set does not pass for a valid
    // 0. The flags are assigned afterwards because the decoder reads the text request from them.
    std::memset(&info, 0x5A, sizeof(info));
    info.m_nFlags = INSTRUCTION_TEXT;
    DecodeInstruction(info, padded.data());
    return info;
}

// One expected decode. A register field of -1 means that the instruction has no such operand; 0
// cannot serve for that, since it is the accumulator.
struct TextCase {
    std::vector<uint8_t> bytes;
    const char* mnemonic;
    const char* operands;
    uint32_t length;
    uint32_t kind;
    int32_t source1, source2, source3, destination;
    uint32_t flags;
};

}  // namespace

TEST(VmInstructionDecoder, FrameLoadPrintsTypeAndDisplacement) {
    // After the opcode come the type byte (1 is int32), the register (0 is acc) and a
    // little-endian displacement: F0 FF FF FF is 0xFFFFFFF0, or -16. That makes 1 + 1 + 1 + 4 = 7
    // bytes. The base is not encoded but still reported as source 9, which is bp.
    INSTRUCTION_INFO info = DecodeText({0x88, 0x01, 0x00, 0xF0, 0xFF, 0xFF, 0xFF});
    EXPECT_STREQ(info.m_szMnemonic, "load.int32");
    EXPECT_STREQ(info.m_szOperands, "acc,[bp-16]");
    EXPECT_EQ(info.m_nLength, 7u);
    EXPECT_EQ(info.m_nKind, uint32_t(INSTRUCTION_LOAD));
    EXPECT_EQ(info.m_nSource1, 9);
    EXPECT_EQ(info.m_nSource2, -1);
    EXPECT_EQ(info.m_nDestination, 0);
    EXPECT_EQ(info.m_nFlags, 0u);  // the text request is cleared
    EXPECT_EQ(info.m_nReserved, 0u);
}

TEST(VmInstructionDecoder, ShiftCountPrintsAsSignedByte) {
    // The count byte is printed as signed, so 200 appears as 200 - 256 = -56.
    INSTRUCTION_INFO info = DecodeText({0x94, 0x01, 0x02, 200});
    EXPECT_STREQ(info.m_szMnemonic, "srl");
    EXPECT_STREQ(info.m_szOperands, "r1,r2,-56");
    EXPECT_EQ(info.m_nKind, uint32_t(INSTRUCTION_IMMEDIATE));
    EXPECT_EQ(info.m_nLength, 4u);
}

TEST(VmInstructionDecoder, WithoutTextTheBuffersStayUntouched) {
    const uint8_t code[10] = {0x9B, 0x07, 1, 2, 3, 4, 5, 6, 7, 8};
    INSTRUCTION_INFO info;
    std::memset(&info, 0x5A, sizeof(info));
    // Set after the fill, with the text request left out. The decoder must then fill in the
    // numeric fields but leave the reserved word and both text buffers as they were, which the 5A
    // pattern proves.
    info.m_nFlags = 0x80000001;  // caller bits other than the text request are kept
    DecodeInstruction(info, code);
    EXPECT_EQ(info.m_nLength, 10u);
    EXPECT_EQ(info.m_nKind, uint32_t(INSTRUCTION_MOVE_IMM64));
    EXPECT_EQ(info.m_nDestination, 7);
    EXPECT_EQ(info.m_nSource1, -1);
    EXPECT_EQ(info.m_nFlags, 0x80000001u);
    EXPECT_EQ(info.m_nReserved, 0x5A5A5A5Au);
    for (char c : info.m_szMnemonic) {
        ASSERT_EQ(c, 0x5A);
    }
    for (char c : info.m_szOperands) {
        ASSERT_EQ(c, 0x5A);
    }
}

// Every opcode: length, class and mnemonic, from the opcode map.
TEST(VmInstructionDecoder, EveryOpcodeDecodes) {
    // A run of consecutive opcodes that share length and class. The loop below spreads the runs
    // over a table of 256 entries, so opcodes in no run keep the defaults of Expected.
    struct Range {
        uint8_t first, last;
        uint32_t length, kind;
        std::vector<const char*> mnemonics;  // one for the range, or one per opcode
    };
    // The class is written as a number here; the named checks in other tests tie some of them
    // down, for example 0 to INSTRUCTION_LOAD and 9 to INSTRUCTION_CONTROL. Names such as load are
    // only the start of the printed text, which goes on with the memory type. E0 to E5 have an
    // empty name because theirs comes from the prefix sub-tables.
    const std::vector<Range> ranges = {
        {0x80, 0x80, 3, 0, {"load"}},
        {0x81, 0x81, 7, 0, {"load"}},
        {0x82, 0x82, 4, 0, {"load"}},
        {0x83, 0x83, 8, 0, {"load"}},
        {0x84, 0x84, 3, 1, {"store"}},
        {0x85, 0x85, 7, 1, {"store"}},
        {0x86, 0x86, 4, 1, {"store"}},
        {0x87, 0x87, 8, 1, {"store"}},
        {0x88, 0x88, 7, 0, {"load"}},
        {0x89, 0x89, 8, 0, {"load"}},
        {0x8A, 0x8A, 7, 1, {"store"}},
        {0x8B, 0x8B, 8, 1, {"store"}},
        {0x90, 0x90, 3, 3, {"move"}},
        {0x92, 0x93, 3, 4, {"cvt.f2i", "cvt.i2f"}},
        {0x94, 0x96, 4, 5, {"srl", "sra", "sll"}},
        {0x97, 0x97, 4, 6, {"maskmove"}},
        {0x98, 0x99, 7, 5, {"add", "mul"}},
        {0x9A, 0x9A, 5, 10, {"add.sp"}},
        {0x9B, 0x9B, 10, 2, {"move"}},
        {0x9C, 0x9E, 2, 8, {"neg", "not", "fneg"}},
        {0xA0,
         0xAA,
         3,
         7,
         {"add", "sub", "mul", "div", "mod", "and", "or", "xor", "srl", "sra", "sll"}},
        {0xAB, 0xAD, 3, 4, {"mov.sx.dq", "mov.sx.wq", "mov.sx.bq"}},
        {0xB0, 0xB3, 3, 7, {"fadd", "fsub", "fmul", "fdiv"}},
        {0xB8, 0xBD, 3, 7, {"mul.dq", "imul.dq", "div.qd", "idiv.qd", "mod.qd", "imod.qd"}},
        {0xC0,
         0xC7,
         3,
         7,
         {"cmp.ne", "cmp.eq", "cmp.lt", "cmp.le", "cmp.gt", "cmp.ge", "cmp.c", "cmp.cz"}},
        {0xC8, 0xCD, 3, 7, {"fcmp.ne", "fcmp.eq", "fcmp.lt", "fcmp.le", "fcmp.gt", "fcmp.ge"}},
        {0xD0, 0xD0, 5, 9, {"jump"}},
        {0xD1, 0xD1, 2, 9, {"jump"}},
        {0xD2, 0xD3, 6, 9, {"cnjump", "cjump"}},
        {0xD4, 0xD4, 5, 9, {"call"}},
        {0xD5, 0xD5, 2, 9, {"call"}},
        {0xD6, 0xD6, 5, 9, {"syscall"}},
        {0xD7, 0xD7, 2, 9, {"syscall"}},
        {0xD8, 0xD8, 1, 9, {"ret"}},
        {0xDC, 0xDD, 2, 10, {"push", "pop"}},
        {0xDE, 0xDF, 3, 10, {"push", "pop"}},
        {0xE0, 0xE0, 3, 10, {""}},
        {0xE1, 0xE2, 4, 10, {""}},
        {0xE3, 0xE3, 5, 10, {""}},
        {0xE4, 0xE4, 4, 10, {""}},
        {0xE5, 0xE5, 5, 10, {""}},
        {0xFE, 0xFE, 1, 10, {"nop"}},
    };
    // The defaults describe an undefined opcode: one byte long, class 11 (invalid) and no
    // mnemonic.
    struct Expected {
        uint32_t length = 1, kind = 11;
        const char* mnemonic = nullptr;
    };
    Expected expected[256];
    for (const Range& range : ranges) {
        for (int op = range.first; op <= range.last; ++op) {
            // A single name serves the whole run, otherwise the opcode's distance from the start
            // picks it: A5 is 5 past A0 and gets the sixth name, and. The call to at() throws if a
            // list is shorter than its run.
            size_t i = range.mnemonics.size() == 1 ? 0 : size_t(op - range.first);
            expected[op] = {range.length, range.kind, range.mnemonics.at(i)};
        }
    }
    for (int op = 0; op < 256; ++op) {
        SCOPED_TRACE(op);
        if (expected[op].mnemonic == nullptr) {
            EXPECT_EQ(mnemonicTable[op], nullptr);
        } else {
            ASSERT_NE(mnemonicTable[op], nullptr);
            EXPECT_STREQ(mnemonicTable[op], expected[op].mnemonic);
        }
        // Operand bytes that make the prefixed forms name a defined operation.
        uint8_t code[16] = {uint8_t(op), 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
        // Decodes once without and once with text, since length and class must not depend on the
        // request. The record is zeroed for each pass, and the request bit must be gone afterwards
        // in both.
        for (uint32_t flags : {0u, uint32_t(INSTRUCTION_TEXT)}) {
            INSTRUCTION_INFO info{};
            info.m_nFlags = flags;
            DecodeInstruction(info, code);
            EXPECT_EQ(info.m_nLength, expected[op].length);
            EXPECT_EQ(info.m_nKind, expected[op].kind);
            EXPECT_EQ(info.m_nFlags & INSTRUCTION_TEXT, 0u);
            if (flags != 0) {
                std::string mnemonic = info.m_szMnemonic;
                if (expected[op].kind == INSTRUCTION_INVALID) {
                    EXPECT_EQ(mnemonic, "???");
                } else if (op >= 0xE0 && op <= 0xE5) {
                    EXPECT_STREQ(info.m_szMnemonic, mnemonicPrefixTable[op - 0xE0][0]);
                } else {
                    // Compares only the start of the text, because the decoder may append a type:
                    // the table says load and the output is load.64.
                    EXPECT_EQ(mnemonic.substr(0, std::strlen(expected[op].mnemonic)),
                              expected[op].mnemonic);
                }
                // Strictly less, so that the terminating zero still fits in the buffer.
                EXPECT_LT(std::strlen(info.m_szOperands), sizeof(info.m_szOperands));
            }
        }
    }
}

// Rows for frame access pack the byte after the opcode differently from those with a base
// register. In E1 the low three bits are type 1 and the top three are a shift of 7, giving 1 << 7
// = 128, which prints as the signed byte -128. Jump and call offsets print as plain signed
// numbers, while the conditional jumps add a plus sign.
TEST(VmInstructionDecoder, TextFormsAndRegisterFields) {
    const uint32_t kPush = INSTRUCTION_PUSH, kPop = INSTRUCTION_POP;
    // How 82 C7 85 01 becomes load.uint8 r1,[sp+r5*8]: the low three bits of C7 are type 7, uint8,
    // and the next four are 8, sp. The top bits of C7 and 85 together form the shift 3, hence *8,
    // and the low seven bits of 85 are the index r5. In 86 98 04 06 only the first top bit is set,
    // so the shift is 2 and the scale 4. This is why the index stops at r127 in these forms.
    const std::vector<TextCase> cases = {
        // loads and stores through a base register
        {{0x80, 0x18, 0x05}, "load.64", "r5,[r3]", 3, 0, 3, -1, -1, 5, 0},
        {{0x81, 0x7A, 0x00, 8, 0, 0, 0}, "load.int16", "acc,[zp+8]", 7, 0, 15, -1, -1, 0, 0},
        {{0x82, 0xC7, 0x85, 0x01}, "load.uint8", "r1,[sp+r5*8]", 4, 0, 8, 5, -1, 1, 0},
        {{0x83, 0x4C, 0x02, 0xF9, 0, 0, 0, 0},
         "load.float",
         "#1.0,[bp+r2*1+0]",
         8,
         0,
         9,
         2,
         -1,
         249,
         0},
        {{0x84, 0x09, 0x00}, "store.int32", "[r1],acc", 3, 1, 1, 0, -1, -1, 0},
        {{0x85, 0x15, 0x07, 0xFC, 0xFF, 0xFF, 0xFF},
         "store.uint32",
         "[r2-4],r7",
         7,
         1,
         2,
         7,
         -1,
         -1,
         0},
        {{0x86, 0x98, 0x04, 0x06}, "store.64", "[r3+r4*4],r6", 4, 1, 3, 4, 6, -1, 0},
        {{0x87, 0x03, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF, 0x7F},
         "store.int8",
         "[acc+r127*2+2147483647],#zero",
         8,
         1,
         0,
         127,
         240,
         -1,
         0},
        // frame loads and stores: bp is the base; a frame scale shift of 7 prints -128
        {{0x89, 0xE1, 200, 0x03, 8, 0, 0, 0},
         "load.int32",
         "r3,[bp+r200*-128+8]",
         8,
         0,
         9,
         200,
         -1,
         3,
         0},
        {{0x8A, 0x00, 0x02, 16, 0, 0, 0}, "store.64", "[bp+16],r2", 7, 1, 9, 2, -1, -1, 0},
        {{0x8B, 0x46, 10, 11, 0xF8, 0xFF, 0xFF, 0xFF},
         "store.uint16",
         "[bp+tp*4-8],r11",
         8,
         1,
         9,
         10,
         11,
         -1,
         0},
        // moves, conversions, immediates
        {{0x90, 0x00, 0x01}, "move", "acc,r1", 3, 3, 1, -1, -1, 0, 0},
        {{0x92, 0x0D, 0xFA}, "cvt.f2i", "xp,#pi", 3, 4, 250, -1, -1, 13, 0},
        {{0xAD, 0x0E, 0xF5}, "mov.sx.bq", "yp,#ff", 3, 4, 245, -1, -1, 14, 0},
        {{0x96, 0x01, 0x02, 0x05}, "sll", "r1,r2,5", 4, 5, 2, -1, -1, 1, 0},
        {{0x97, 0x01, 0x02, 0x03}, "maskmove", "r1,r2,r3", 4, 6, 2, 3, -1, 1, 0},
        {{0x98, 0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}, "add", "r1,r2,-1", 7, 5, 2, -1, -1, 1, 0},
        {{0x99, 0xF2, 0xF3, 0x00, 0x00, 0x00, 0x80},
         "mul",
         "#fill,#ffffffff,-2147483648",
         7,
         5,
         243,
         -1,
         -1,
         242,
         0},
        {{0x9A, 16, 0, 0, 0}, "add.sp", "16", 5, 10, -1, -1, -1, -1, 0},
        {{0x9B, 0x04, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01},
         "move",
         "r4,0x0123456789ABCDEF",
         10,
         2,
         -1,
         -1,
         -1,
         4,
         0},
        {{0x9C, 0x05}, "neg", "r5", 2, 8, 5, -1, -1, 5, 0},
        {{0x9E, 0xF4}, "fneg", "#ffff", 2, 8, 244, -1, -1, 244, 0},
        // two-operand operations read their destination first
        {{0xA0, 0x01, 0x02}, "add", "r1,r2", 3, 7, 1, 2, -1, 1, 0},
        {{0xC7, 0xF1, 0xFF}, "cmp.cz", "#one,r255", 3, 7, 241, 255, -1, 241, 0},
        // control transfers
        {{0xD0, 0xFB, 0xFF, 0xFF, 0xFF}, "jump", "-5", 5, 9, -1, -1, -1, -1, 0},
        {{0xD1, 0x07}, "jump", "r7", 2, 9, 7, -1, -1, -1, 0},
        {{0xD2, 0x03, 10, 0, 0, 0}, "cnjump", "r3,+10", 6, 9, 3, -1, -1, -1, 0},
        {{0xD3, 0x03, 0xF6, 0xFF, 0xFF, 0xFF}, "cjump", "r3,-10", 6, 9, 3, -1, -1, -1, 0},
        {{0xD4, 0x00, 0x01, 0x00, 0x00}, "call", "256", 5, 9, -1, -1, -1, -1, 0},
        {{0xD7, 0x00}, "syscall", "acc", 2, 9, 0, -1, -1, -1, 0},
        {{0xD8}, "ret", "", 1, 9, -1, -1, -1, -1, 0},
        // push and pop
        {{0xDC, 0x00}, "push", "acc", 2, 10, 0, -1, -1, -1, kPush},
        {{0xDD, 0x01}, "pop", "r1", 2, 10, 1, -1, -1, 1, kPop},
        {{0xDE, 0x10, 200}, "push", "r16,200", 3, 10, 16, -1, -1, -1, kPush},
        {{0xDF, 0x10, 3}, "pop", "r16,3", 3, 10, -1, -1, -1, 16, kPop},
        // prefixed instructions
        {{0xE0, 0x04, 0x09}, "prefetch.tlb0", "bp", 3, 10, -1, -1, -1, -1, 0},
        {{0xE0, 0x09, 0x0A}, "unfetch.tlb1", "tp", 3, 10, -1, -1, -1, -1, 0},
        {{0xE0, 0x01, 0x09}, "???", "bp", 3, 10, -1, -1, -1, -1, 0},
        {{0xE1, 0x09, 0x01, 0x02}, "fatan", "r1,r2", 4, 10, -1, -1, -1, -1, 0},
        {{0xE2, 0x81, 0x01, 0x02}, "pmul.hsw", "r1,r2", 4, 10, -1, -1, -1, -1, 0},
        {{0xE2, 0x07, 0x01, 0x02}, "???", "r1,r2", 4, 10, -1, -1, -1, -1, 0},
        {{0xE3, 0x20, 0x01, 0x02, 0x1B}, "pshuf.w", "r1,r2,27", 5, 10, -1, -1, -1, -1, 0},
        {{0xE3, 0x00, 0x01, 0x02, 0xFF}, "psrl.w", "r1,r2,-1", 5, 10, -1, -1, -1, -1, 0},
        {{0xE4, 0x10, 0x02, 0x04}, "vadd.32", "r2,r4", 4, 10, 4, -1, -1, 2, 0},
        {{0xE4, 0x37, 0x02, 0x04}, "vcvt.i2f", "r2,r4", 4, 10, 4, -1, -1, 2, 0},
        {{0xE5, 0x00, 0x02, 0x04, 0x07}, "vmaskmove", "r2,r4,r7", 5, 10, 4, 7, -1, 2, 0},
        {{0xE5, 0x01, 0x02, 0x04, 0x1B}, "vshuf.32", "r2,r4,27", 5, 10, 4, 27, -1, 2, 0},
        {{0xE5, 0x02, 0x02, 0x04, 0xF0}, "???", "r2,r4,-16", 5, 10, 4, 240, -1, 2, 0},
        {{0xFE}, "nop", "", 1, 10, -1, -1, -1, -1, 0},
        // invalid: object-mode bytes, the interrupt request, the native entry, gaps
        {{0x00}, "???", "", 1, 11, -1, -1, -1, -1, 0},
        {{0x7F}, "???", "", 1, 11, -1, -1, -1, -1, 0},
        {{0x91}, "???", "", 1, 11, -1, -1, -1, -1, 0},
        {{0xFD}, "???", "", 1, 11, -1, -1, -1, -1, 0},
        {{0xFF}, "???", "", 1, 11, -1, -1, -1, -1, 0},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.mnemonic + std::string(" ") + c.operands);
        INSTRUCTION_INFO info = DecodeText(c.bytes);
        EXPECT_STREQ(info.m_szMnemonic, c.mnemonic);
        EXPECT_STREQ(info.m_szOperands, c.operands);
        EXPECT_EQ(info.m_nLength, c.length);
        EXPECT_EQ(info.m_nKind, c.kind);
        EXPECT_EQ(info.m_nSource1, c.source1);
        EXPECT_EQ(info.m_nSource2, c.source2);
        EXPECT_EQ(info.m_nSource3, c.source3);
        EXPECT_EQ(info.m_nDestination, c.destination);
        // The text request is cleared; only the stack bits are set.
        EXPECT_EQ(info.m_nFlags, c.flags);
        // Checks the row itself: its bytes must be exactly one instruction. The zero padding in
        // DecodeText would otherwise hide a missing byte.
        EXPECT_EQ(info.m_nLength, c.bytes.size());
    }
}

TEST(VmInstructionDecoder, RegisterNames) {
    // The named registers are scattered, so the list includes plain neighbours such as 11 and 246,
    // where a range test that is one too wide would show up.
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "acc"},     {1, "r1"},     {8, "sp"},      {9, "bp"},          {10, "tp"},
        {11, "r11"},    {13, "xp"},    {14, "yp"},     {15, "zp"},         {144, "r144"},
        {240, "#zero"}, {241, "#one"}, {242, "#fill"}, {243, "#ffffffff"}, {244, "#ffff"},
        {245, "#ff"},   {246, "r246"}, {249, "#1.0"},  {250, "#pi"},       {255, "r255"},
    };
    for (const auto& [n, name] : cases) {
        char sz[16];
        EXPECT_STREQ(GetRegisterName(n, sz), name);
    }
}

TEST(VmInstructionDecoder, PrefixSubTablesAndTypeNames) {
    EXPECT_STREQ(mnemonicPrefixTable[0][0x00], "mfence");
    EXPECT_STREQ(mnemonicPrefixTable[0][0x05], "prefetch.tlb1");
    EXPECT_STREQ(mnemonicPrefixTable[0][0x08], "unfetch.tlb0");
    EXPECT_EQ(mnemonicPrefixTable[0][0x01], nullptr);
    EXPECT_STREQ(mnemonicPrefixTable[1][0x0B], "ffloor");
    EXPECT_EQ(mnemonicPrefixTable[1][0x0C], nullptr);
    EXPECT_STREQ(mnemonicPrefixTable[2][0x6A], "pcmp.ge.sd");
    EXPECT_STREQ(mnemonicPrefixTable[2][0xA2], "pcvt.sdw");
    EXPECT_STREQ(mnemonicPrefixTable[3][0x11], "psll.d");
    EXPECT_STREQ(mnemonicPrefixTable[4][0x2B], "vxor");
    EXPECT_STREQ(mnemonicPrefixTable[4][0x34], "vcvt.f2w");
    EXPECT_EQ(mnemonicPrefixTable[4][0x38], nullptr);
    EXPECT_STREQ(mnemonicPrefixTable[5][0x01], "vshuf.32");
    EXPECT_EQ(mnemonicPrefixTable[5][0x02], nullptr);
    const char* names[] = {"64", "int32", "int16", "int8", "float", "uint32", "uint16", "uint8"};
    // The position in the list is the type code in the low three bits of the byte after the
    // opcode. The remaining bits stay 0, so each load uses acc as its base and only the type
    // changes.
    for (int t = 0; t < 8; ++t) {
        EXPECT_STREQ(memoryTypeNames[t], names[t]);
        // the load text carries the type
        INSTRUCTION_INFO info = DecodeText({0x80, uint8_t(t), 0x01});
        EXPECT_EQ(std::string(info.m_szMnemonic), std::string("load.") + names[t]);
    }
}

TEST(VmInstructionDecoder, BoundedDecodeReportsCutInstructions) {
    // A 10-byte move followed by a one-byte ret. With 9 bytes the call returns false but still
    // reports the full length of 10 and the destination, so a caller can tell how much was needed.
    // The ret at offset 10 fits exactly into a limit of 1, and with a limit of 0 the class is
    // invalid.
    const uint8_t code[] = {0x9B, 0x01, 2, 3, 4, 5, 6, 7, 8, 9, 0xD8};
    INSTRUCTION_INFO info{};
    EXPECT_TRUE(DecodeInstructionBounded(info, code, sizeof(code)));
    EXPECT_EQ(info.m_nLength, 10u);
    EXPECT_FALSE(DecodeInstructionBounded(info, code, 9));
    EXPECT_EQ(info.m_nLength, 10u);
    EXPECT_EQ(info.m_nDestination, 1);
    EXPECT_TRUE(DecodeInstructionBounded(info, code + 10, 1));
    EXPECT_EQ(info.m_nKind, uint32_t(INSTRUCTION_CONTROL));
    EXPECT_FALSE(DecodeInstructionBounded(info, code, 0));
    EXPECT_EQ(info.m_nKind, uint32_t(INSTRUCTION_INVALID));
    // A cut frame load reads its missing displacement bytes as 0.
    const uint8_t cut[] = {0x88, 0x01, 0x00};
    // The request has to be set again here because the decoder clears it on each call.
    info.m_nFlags = INSTRUCTION_TEXT;
    EXPECT_FALSE(DecodeInstructionBounded(info, cut, sizeof(cut)));
    EXPECT_STREQ(info.m_szOperands, "acc,[bp+0]");
}

// The decoder and the interpreter agree on every instruction's length.
TEST(VmInstructionDecoder, LengthsMatchTheInterpreter) {
    for (int op = 0; op < 256; ++op) {
        // The bytes after the opcode are 0. Both sides must give one length per opcode, because
        // the interpreter's table is indexed by that byte alone and a mismatch would make a
        // listing and a run step to different offsets.
        const uint8_t code[16] = {uint8_t(op)};
        INSTRUCTION_INFO info{};
        DecodeInstruction(info, code);
        EXPECT_EQ(info.m_nLength, Context::s_instructionLength[op]) << op;
    }
}
