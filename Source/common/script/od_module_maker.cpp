/*
 * Assembles VM instructions and string constants in two growing byte buffers and turns them, with
 * their side tables, into a chunked module file. Each emitter builds one instruction in memory and
 * appends it through WriteCode; string loads and native calls also record where the loader must
 * complete an operand. The emitters report no errors: a failure sets m_bWriteFailed, and
 * AssembleModule then refuses to produce a module. WriteModule sends the assembled bytes to a
 * file, while BuildModule feeds them to the base class's reader so that this object becomes the
 * loaded module.
 */
#include "common/script/od_module_maker.h"

#include <cmath>
#include <cstring>

#include "common/base/archive/vmc_file.h"

VSL_IMPLEMENT_DYNAMIC(Ondrel::ExecutableModuleMaker, "Ondrel::ExecutableModuleMaker",
                      VCSMirel2::ExecutableModule)

namespace Ondrel {

namespace {

// The constant registers of the VM and the frame base.
constexpr uint8_t REG_ZERO = 0xF0;
// Moving from a constant register takes three bytes, against seven or ten for an immediate, so the
// load emitters try these registers first.
constexpr uint8_t REG_ONE = 0xF1;
constexpr uint8_t REG_ALL_ONES = 0xF2;
constexpr uint8_t REG_REAL_ONE = 0xF9;
constexpr uint8_t REG_PI = 0xFA;
// This base has opcodes of its own, which carry no base field and always a 32-bit displacement.
constexpr uint32_t REG_FRAME = 9;
constexpr uint32_t REG_BASE_ESCAPE = 15;

// Writes the bytes at the buffer's position, growing it as needed; false
// when the buffer would pass 4 GiB or could not grow.
bool WriteAtPosition(SSystem::SByteBuffer& file, const uint8_t* pBytes, uint32_t nCount) {
    const uint64_t nEnd = file.GetPosition() + nCount;
    // Code and constant positions are kept as 32-bit numbers, so an end of 0xFFFFFFFF still passes
    // and 0x100000000 does not.
    if (nEnd > 0xFFFFFFFFu) {
        return false;
    }
    // Only a write past the end grows the buffer; one inside it, as PatchJump makes after seeking
    // back, overwrites and leaves the length alone.
    if (nEnd > file.GetLength()) {
        file.SetLength(uint32_t(nEnd));
        // SetLength's outcome is judged by reading the length back, the same way array growth is
        // checked further down.
        if (file.GetLength() < nEnd) {
            return false;
        }
    }
    return file.Write(pBytes, nCount) == nCount;
}

// An instruction assembled before its single write.
class Instruction {
public:
    // Keeps the low eight bits and checks no bound: an instruction must fit the 16 bytes of
    // m_bytes. The longest built here has ten, an opcode, a register and a 64-bit immediate.
    Instruction& Byte(uint32_t n) {
        m_bytes[m_nCount++] = uint8_t(n);
        return *this;
    }
    // Least significant byte first: 0x12345678 becomes 78 56 34 12. Negative values arrive cast to
    // unsigned, so -2 becomes FE FF FF FF.
    Instruction& U32(uint32_t n) {
        for (int i = 0; i < 4; ++i) {
            Byte(n >> (8 * i));
        }
        return *this;
    }
    Instruction& U64(uint64_t n) {
        for (int i = 0; i < 8; ++i) {
            Byte(uint32_t(n >> (8 * i)));
        }
        return *this;
    }
    const uint8_t* Data() const { return m_bytes; }
    uint32_t Count() const { return m_nCount; }

private:
    uint8_t m_bytes[16] = {};
    uint32_t m_nCount = 0;
};

}  // namespace

ExecutableModuleMaker::ExecutableModuleMaker() = default;

// Both arrays hold raw pointers to objects allocated by AddNativeName and AddFunction, and the
// maker owns them until here.
ExecutableModuleMaker::~ExecutableModuleMaker() {
    for (SSystem::SString* p : m_poolNativeName) {
        delete p;
    }
    for (FUNCTION_RECORD* p : m_functions) {
        delete p;
    }
}

void ExecutableModuleMaker::WriteCode(const uint8_t* pBytes, uint32_t nCount) {
    if (!WriteAtPosition(m_fileCode, pBytes, nCount)) {
        m_bWriteFailed = true;
    }
}

void ExecutableModuleMaker::WriteConst(const uint8_t* pBytes, uint32_t nCount) {
    if (!WriteAtPosition(m_fileConst, pBytes, nCount)) {
        m_bWriteFailed = true;
    }
}

// For a base below 16 the operand byte packs t into the low three bits and the base above them, so
// t must be 0 to 7. With t=2, b=3, s=8 and x=-1 the byte is 2+24=0x1A and the instruction is 81 1A
// d 08 00 00 00. A negative x means no index, and a zero s selects the opcode without the four
// displacement bytes.
void ExecutableModuleMaker::EmitLoad(uint32_t d, uint32_t t, uint32_t b, int32_t s, int32_t x) {
    Instruction i;
    if (b == REG_FRAME) {
        if (x >= 0) {
            i.Byte(0x89).Byte(t).Byte(uint32_t(x)).Byte(d).U32(uint32_t(s));
        } else {
            i.Byte(0x88).Byte(t).Byte(d).U32(uint32_t(s));
        }
    } else if (b < 16) {
        uint32_t m = t + 8 * b;
        if (x >= 0) {
            i.Byte(s != 0 ? 0x83 : 0x82).Byte(m).Byte(uint32_t(x)).Byte(d);
        } else {
            i.Byte(s != 0 ? 0x81 : 0x80).Byte(m).Byte(d);
        }
        if (s != 0) {
            i.U32(uint32_t(s));
        }
    } else {
        // The base goes in the index byte under the escape base r15.
        uint32_t m = t + 8 * REG_BASE_ESCAPE;
        i.Byte(s != 0 ? 0x83 : 0x82).Byte(m).Byte(b).Byte(d);
        if (s != 0) {
            i.U32(uint32_t(s));
        }
    }
    WriteCode(i.Data(), i.Count());
}

// Packs its operand byte as EmitLoad does, with the stored register last before the displacement.
// A base of 16 or more gets a byte of its own: t=3, b=0x20 and s=0 give 3+120=0x7B, so the bytes
// are 86 7B 20 r.
void ExecutableModuleMaker::EmitStore(uint32_t r, uint32_t t, uint32_t b, int32_t s) {
    Instruction i;
    if (b == REG_FRAME) {
        i.Byte(0x8A).Byte(t).Byte(r).U32(uint32_t(s));
    } else if (b < 16) {
        i.Byte(s != 0 ? 0x85 : 0x84).Byte(t + 8 * b).Byte(r);
        if (s != 0) {
            i.U32(uint32_t(s));
        }
    } else {
        i.Byte(s != 0 ? 0x87 : 0x86).Byte(t + 8 * REG_BASE_ESCAPE).Byte(b).Byte(r);
        if (s != 0) {
            i.U32(uint32_t(s));
        }
    }
    WriteCode(i.Data(), i.Count());
}

// Never shortened, whatever v is: the instruction always has ten bytes and the value is the last
// eight of them.
void ExecutableModuleMaker::EmitLoadImmediate(uint32_t d, uint64_t v) {
    Instruction i;
    i.Byte(0x9B).Byte(d).U64(v);
    WriteCode(i.Data(), i.Count());
}

// Picks the shortest form: three bytes for 0, 1 and -1, seven for other values of up to 31 bits
// and a sign, ten for the rest. The middle form adds an immediate to the zero register, so 1000
// becomes 98 d F0 E8 03 00 00; -2147483648 falls outside its range and takes ten bytes.
void ExecutableModuleMaker::EmitLoadInteger(uint32_t d, int64_t v) {
    Instruction i;
    if (v == 0 || v == 1 || v == -1) {
        i.Byte(0x90).Byte(d).Byte(v == 0 ? REG_ZERO : v == 1 ? REG_ONE : REG_ALL_ONES);
    } else if (v >= -2147483647LL && v <= 2147483647LL) {
        i.Byte(0x98).Byte(d).Byte(REG_ZERO).U32(uint32_t(int32_t(v)));
    } else {
        i.Byte(0x9B).Byte(d).U64(uint64_t(v));
    }
    WriteCode(i.Data(), i.Count());
}

// Zero can share the integer zero register because its bits are all clear, but 1.0 needs a
// register other than REG_ONE, its bit pattern not being that of integer 1. Values within 1e-14 of
// pi load the register's pi, so a literal 3.14159265358979 does too. NaN fails all three
// comparisons and is written as its bits.
void ExecutableModuleMaker::EmitLoadReal(uint32_t d, double v) {
    Instruction i;
    if (v == 0.0) {
        i.Byte(0x90).Byte(d).Byte(REG_ZERO);
    } else if (v == 1.0) {
        i.Byte(0x90).Byte(d).Byte(REG_REAL_ONE);
    } else if (std::fabs(v - 3.141592653589793) < 1e-14) {
        i.Byte(0x90).Byte(d).Byte(REG_PI);
    } else {
        uint64_t n;
        std::memcpy(&n, &v, 8);
        i.Byte(0x9B).Byte(d).U64(n);
    }
    WriteCode(i.Data(), i.Count());
}

// Stores the text in the constant buffer and loads a 64-bit value that names its place there. A
// null pointer loads zero, whereas an empty string loads the address of its terminator, so the two
// stay distinguishable at run time. Equal texts are not merged; each call stores its own copy.
void ExecutableModuleMaker::EmitLoadString(uint32_t d, const char16_t* pwszText) {
    if (pwszText == nullptr) {
        Instruction i;
        i.Byte(0x90).Byte(d).Byte(REG_ZERO);
        WriteCode(i.Data(), i.Count());
        return;
    }
    // Texts start at an even offset, as their two-byte units need: at position 7 one pad byte
    // moves the start to 8. The start is therefore read only after the padding.
    if ((m_fileConst.GetPosition() & 1) != 0) {
        const uint8_t zero = 0;
        WriteConst(&zero, 1);
    }
    const uint32_t nPosition = uint32_t(m_fileConst.GetPosition());
    size_t nUnits = 0;
    while (pwszText[nUnits] != 0) {
        ++nUnits;
    }
    // Twice this many bytes still fits 32 bits. A longer text marks the module as failed but
    // continues as an empty one, so the instruction is emitted all the same.
    if (nUnits > 0x7FFFFFF0u) {
        m_bWriteFailed = true;
        nUnits = 0;
    }
    // Units little-endian, then a zero unit and two more zero bytes.
    uint8_t chunk[256];
    uint32_t nFill = 0;
    for (size_t k = 0; k < nUnits; ++k) {
        chunk[nFill++] = uint8_t(pwszText[k]);
        chunk[nFill++] = uint8_t(pwszText[k] >> 8);
        // The fill grows by two and the chunk size is even, so it reaches exactly 256 after 128
        // units and never steps over the end.
        if (nFill == sizeof(chunk)) {
            WriteConst(chunk, nFill);
            nFill = 0;
        }
    }
    WriteConst(chunk, nFill);
    const uint8_t terminator[4] = {0, 0, 0, 0};
    WriteConst(terminator, 4);

    Instruction i;
    // The segment goes in the high half and the offset in the low half, so text at 0x40 has 0x40
    // in its low 32 bits.
    i.Byte(0x9B).Byte(d).U64(uint64_t(CONST_SEGMENT) << 32 | nPosition);
    WriteCode(i.Data(), i.Count());
    // The immediate is the last eight bytes just written: for an instruction at 100 the position
    // is now 110 and the fix-up is 102. This must run before anything else is emitted.
    m_posStringFixup.AddElement(GetCodePosition() - 8);
    if (m_posStringFixup.GetLength() == 0) {
        m_bWriteFailed = true;
    }
}

// Emits nothing when both registers are the same, so a caller must not assume that the code
// position moves.
void ExecutableModuleMaker::EmitMove(uint32_t d, uint32_t s) {
    if (d == s) {
        return;
    }
    Instruction i;
    i.Byte(0x90).Byte(d).Byte(s);
    WriteCode(i.Data(), i.Count());
}

void ExecutableModuleMaker::EmitAddImmediate(uint32_t d, uint32_t s, int32_t n) {
    Instruction i;
    i.Byte(0x98).Byte(d).Byte(s).U32(uint32_t(n));
    WriteCode(i.Data(), i.Count());
}

void ExecutableModuleMaker::EmitMultiplyImmediate(uint32_t d, uint32_t s, int32_t n) {
    Instruction i;
    i.Byte(0x99).Byte(d).Byte(s).U32(uint32_t(n));
    WriteCode(i.Data(), i.Count());
}

void ExecutableModuleMaker::EmitPush(uint32_t r) {
    EmitOp1(0xDC, r);
}

void ExecutableModuleMaker::EmitPushRange(uint32_t f, uint32_t n) {
    EmitOp2(0xDE, f, n);
}

void ExecutableModuleMaker::EmitPop(uint32_t r) {
    EmitOp1(0xDD, r);
}

// Returns the position where the four-byte amount starts, not the end of the instruction as the
// jump emitters do; the result is therefore no argument for PatchJump.
uint32_t ExecutableModuleMaker::EmitAdjustStack(int32_t a) {
    Instruction i;
    i.Byte(0x9A).U32(uint32_t(a));
    WriteCode(i.Data(), i.Count());
    return GetCodePosition() - 4;
}

// The distance counts from the end of the instruction, which is also returned as the handle for
// PatchJump. A jump at 100 to 40 ends at 105 and stores 40-105=-65, which the unsigned subtraction
// yields as 0xFFFFFFBF.
uint32_t ExecutableModuleMaker::EmitJump(uint32_t nTarget) {
    const uint32_t nEnd = GetCodePosition() + 5;
    Instruction i;
    i.Byte(0xD0).U32(nTarget - nEnd);
    WriteCode(i.Data(), i.Count());
    return nEnd;
}

uint32_t ExecutableModuleMaker::EmitJumpIfTrue(uint32_t r, uint32_t nTarget) {
    const uint32_t nEnd = GetCodePosition() + 6;
    Instruction i;
    i.Byte(0xD3).Byte(r).U32(nTarget - nEnd);
    WriteCode(i.Data(), i.Count());
    return nEnd;
}

// The target is not known yet, so the stored distance leads to position 0 until PatchJump replaces
// it; the caller must keep the returned end for that. Emitted at 20, the jump ends at 26 and holds
// -26.
uint32_t ExecutableModuleMaker::EmitJumpIfFalse(uint32_t r) {
    const uint32_t nEnd = GetCodePosition() + 6;
    Instruction i;
    i.Byte(0xD2).Byte(r).U32(0u - nEnd);
    WriteCode(i.Data(), i.Count());
    return nEnd;
}

// Takes the end that a jump emitter returned and rewrites the four bytes before it. For nEnd 26
// and nTarget 80 it stores 54 at positions 22 to 25.
void ExecutableModuleMaker::PatchJump(uint32_t nEnd, uint32_t nTarget) {
    const uint64_t nPosition = m_fileCode.GetPosition();
    if (nEnd < 4 || nEnd > m_fileCode.GetLength()) {
        // Not the end of a jump this maker wrote.
        m_bWriteFailed = true;
        return;
    }
    Instruction i;
    i.U32(nTarget - nEnd);
    m_fileCode.Seek(int64_t(nEnd) - 4, SSystem::SFILE_SEEK_BEGIN);
    WriteCode(i.Data(), i.Count());
    // WriteCode writes at the current position, so without going back the next instruction would
    // overwrite the code after the patched jump.
    m_fileCode.Seek(int64_t(nPosition), SSystem::SFILE_SEEK_BEGIN);
}

// The operand is the name's number in this maker's pool, which means nothing to the VM until the
// loader binds it. Each call site therefore gets its own fix-up, even when the name is already in
// the pool.
void ExecutableModuleMaker::EmitCallNative(const char16_t* pwszName) {
    const uint32_t nNumber = AddNativeName(pwszName);
    Instruction i;
    i.Byte(0xD6).U32(nNumber);
    WriteCode(i.Data(), i.Count());
    const uint32_t nCount = m_posNativeFixup.GetLength();
    m_posNativeFixup.AddElement(GetCodePosition() - 4);
    if (m_posNativeFixup.GetLength() != nCount + 1) {
        m_bWriteFailed = true;
    }
}

void ExecutableModuleMaker::EmitOp1(uint32_t o, uint32_t a) {
    Instruction i;
    i.Byte(o).Byte(a);
    WriteCode(i.Data(), i.Count());
}

void ExecutableModuleMaker::EmitOp2(uint32_t o, uint32_t a, uint32_t b) {
    Instruction i;
    i.Byte(o).Byte(a).Byte(b);
    WriteCode(i.Data(), i.Count());
}

void ExecutableModuleMaker::EmitOp3(uint32_t o, uint32_t a, uint32_t b, uint32_t c) {
    Instruction i;
    i.Byte(o).Byte(a).Byte(b).Byte(c);
    WriteCode(i.Data(), i.Count());
}

void ExecutableModuleMaker::EmitMathOp(uint32_t k, uint32_t d, uint32_t s) {
    EmitOp3(0xE1, k, d, s);
}

uint32_t ExecutableModuleMaker::GetCodePosition() {
    return uint32_t(m_fileCode.GetPosition());
}

// Returns the name's number, adding the name when it is new. The pool keeps names in order of
// arrival, so a number already written into code never changes, and a second array holds the
// numbers sorted by name. After "b" and then "a" the pool is {b, a} and the index {1, 0}; asking
// for "b" again gives 0.
uint32_t ExecutableModuleMaker::AddNativeName(const char16_t* pwszName) {
    if (pwszName == nullptr) {
        pwszName = u"";
    }
    // Bisection over the name-sorted index.
    uint32_t lo = 0;
    uint32_t hi = m_indexNativeName.GetLength();
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        const SSystem::SString* pName = m_poolNativeName[m_indexNativeName[mid]];
        int n = pName->CompareText(pwszName);
        if (n == 0) {
            return m_indexNativeName[mid];
        }
        if (n < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    const uint32_t nNumber = m_poolNativeName.GetLength();
    auto* pCopy = new SSystem::SString(pwszName);
    if (pCopy == nullptr) {
        m_bWriteFailed = true;
        return nNumber;
    }
    m_poolNativeName.Add(pCopy);
    // The pool did not take the copy, so it is freed here. The number is still returned, and the
    // failure flag keeps it out of any module.
    if (m_poolNativeName.GetLength() != nNumber + 1) {
        delete pCopy;
        m_bWriteFailed = true;
        return nNumber;
    }
    const uint32_t nIndexCount = m_indexNativeName.GetLength();
    m_indexNativeName.SetCount(nIndexCount + 1);
    if (m_indexNativeName.GetLength() != nIndexCount + 1) {
        m_bWriteFailed = true;
        return nNumber;
    }
    uint32_t* pIndex = m_indexNativeName.GetData();
    // The loop left lo at the first name that sorts after the new one. The ranges overlap, hence
    // memmove, and the data pointer is fetched only after SetCount, which may have moved the
    // array.
    std::memmove(pIndex + lo + 1, pIndex + lo, size_t(nIndexCount - lo) * sizeof(uint32_t));
    pIndex[lo] = nNumber;
    return nNumber;
}

const SSystem::SString* ExecutableModuleMaker::GetNativeName(uint32_t nIndex) const {
    return m_poolNativeName.GetAt(nIndex);
}

// Keeps the table ordered by code position, which the bisection relies on. Positions that arrive
// in rising order are simply appended; a late one goes after all entries of the same position, so
// equal entries stay in order of arrival.
void ExecutableModuleMaker::AddSourcePosition(uint32_t nCodePosition, ODParenthesis* pGroup,
                                              int32_t iSource) {
    CODE_SOURCE_POSITION entry;
    entry.m_nCodePosition = nCodePosition;
    entry.m_pGroup = pGroup;
    entry.m_iSource = iSource;
    const uint32_t nCount = m_mapSourcePos.GetLength();
    if (nCount == 0 || m_mapSourcePos[nCount - 1].m_nCodePosition <= nCodePosition) {
        m_mapSourcePos.AddElement(entry);
        if (m_mapSourcePos.GetLength() != nCount + 1) {
            m_bWriteFailed = true;
        }
        return;
    }
    // The first entry whose position is greater.
    const uint32_t lo = CountSourcePositionsNotAfter(nCodePosition);
    m_mapSourcePos.SetCount(nCount + 1);
    if (m_mapSourcePos.GetLength() != nCount + 1) {
        m_bWriteFailed = true;
        return;
    }
    CODE_SOURCE_POSITION* p = m_mapSourcePos.GetData();
    // Entries are shifted as raw bytes, so CODE_SOURCE_POSITION must stay a type that can be moved
    // that way.
    std::memmove(static_cast<void*>(p + lo + 1), p + lo,
                 size_t(nCount - lo) * sizeof(CODE_SOURCE_POSITION));
    p[lo] = entry;
}

// The result is both a count and the index of the first later entry: with positions 10, 20, 20, 30
// it is 3 for 20 and 0 for 5.
uint32_t ExecutableModuleMaker::CountSourcePositionsNotAfter(uint32_t nCodePosition) const {
    uint32_t lo = 0;
    uint32_t hi = m_mapSourcePos.GetLength();
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (m_mapSourcePos[mid].m_nCodePosition <= nCodePosition) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Finds the last entry at or before the position: with entries at 10, 20 and 30, position 25 gives
// the one at 20. A position before the first entry gives the first, and an empty table gives null.
// The pointer leads into the table, so a later AddSourcePosition may invalidate it.
const CODE_SOURCE_POSITION* ExecutableModuleMaker::FindSourcePosition(
    uint32_t nCodePosition) const {
    const uint32_t nCount = m_mapSourcePos.GetLength();
    if (nCount == 0) {
        return nullptr;
    }
    const uint32_t lo = CountSourcePositionsNotAfter(nCodePosition);
    return &m_mapSourcePos[lo == 0 ? 0 : lo - 1];
}

// The range is not checked here; AssembleModule compares it with the finished code, so a function
// may be recorded before its code is complete.
void ExecutableModuleMaker::AddFunction(const char16_t* pwszName, uint32_t nOffset,
                                        uint32_t nLength, uint32_t nFlags) {
    auto* pRecord = new FUNCTION_RECORD();
    pRecord->m_nFlags = nFlags;
    pRecord->m_strName.AssignText(pwszName != nullptr ? pwszName : u"");
    pRecord->m_nOffset = nOffset;
    pRecord->m_nLength = nLength;
    const uint32_t nCount = m_functions.GetLength();
    m_functions.Add(pRecord);
    if (m_functions.GetLength() != nCount + 1) {
        delete pRecord;
        m_bWriteFailed = true;
    }
}

// --- the module file ---

namespace {

// The bytes of a module file as they are assembled.
class FileBytes {
public:
    bool Failed() const { return m_bFailed; }
    const SSystem::SArray<uint8_t>& Bytes() const { return m_bytes; }

    // After one failure every further append does nothing, so AssembleModule can write the whole
    // file and test Failed once. The early return for zero bytes also keeps an empty array's data
    // pointer away from memcpy.
    void Raw(const void* p, size_t n) {
        if (n == 0 || m_bFailed) {
            return;
        }
        const uint64_t nOld = m_bytes.GetLength();
        if (nOld + n > 0xFFFFFFF0u) {
            m_bFailed = true;
            return;
        }
        m_bytes.SetCount(uint32_t(nOld + n));
        if (m_bytes.GetLength() != nOld + n) {
            m_bFailed = true;
            return;
        }
        std::memcpy(m_bytes.GetData() + nOld, p, n);
    }
    void U32(uint32_t n) {
        const uint8_t b[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
        Raw(b, 4);
    }
    // Writes a unit count and the units, without a terminator: "ab" becomes 02 00 00 00 61 00 62
    // 00. A null text counts as empty.
    void String(const SSystem::SString& str) {
        const char16_t* p = str.GetText();
        uint32_t nCount = 0;
        while (p != nullptr && p[nCount] != 0) {
            ++nCount;
        }
        U32(nCount);
        for (uint32_t i = 0; i < nCount; ++i) {
            const uint8_t b[2] = {uint8_t(p[i]), uint8_t(p[i] >> 8)};
            Raw(b, 2);
        }
    }
    void Array(const SSystem::SArray<uint32_t>& array) {
        U32(array.GetLength());
        for (uint32_t n : array) {
            U32(n);
        }
    }
    // Opens a record: its tag and a length completed by EndRecord.
    uint32_t BeginRecord(const char* pszTag) {
        uint8_t tag[VMCFile::TAG_SIZE];
        VMCFile::MakeTag(tag, pszTag);
        Raw(tag, sizeof(tag));
        // Taken after the tag, so it is the position of the length field that EndRecord fills in.
        const uint32_t nAt = m_bytes.GetLength();
        const uint8_t length[8] = {};
        Raw(length, sizeof(length));
        return nAt;
    }
    // The length leaves out the tag and its own eight bytes: with nAt 100 and 148 bytes in the
    // file it is 40. Call it once the record's content is complete and before anything that
    // follows the record is appended.
    void EndRecord(uint32_t nAt) {
        if (m_bFailed) {
            return;
        }
        const uint64_t nLength = uint64_t(m_bytes.GetLength()) - nAt - 8;
        for (int i = 0; i < 8; ++i) {
            m_bytes[nAt + uint32_t(i)] = uint8_t(nLength >> (8 * i));
        }
    }

private:
    SSystem::SArray<uint8_t> m_bytes;
    bool m_bFailed = false;
};

}  // namespace

// The module file: a chunk file with
//   "header  "  the module header, both sizes 0 (the VM's environment
//               chooses them) and no entry points;
//   "image   "  the code image;
//   "imgconst"  the constant image (when not empty);
//   "funcinfo"  one record per AddFunction: flags, offset, size, name;
//   "linkex64"  flags 0 and self-reference list A: the string fix-ups,
//               relocated to the module's own constant segment;
//   "impnativ"  with "nakedfnc": the native-name pool in number order and
//               the native fix-ups, bound to the VM's native numbers.
int ExecutableModuleMaker::AssembleModule(SSystem::SArray<uint8_t>& bytes) {
    // A failed write may have left the buffers short, which would put later positions and fix-ups
    // in the wrong place.
    if (m_bWriteFailed) {
        return 1;
    }
    const SSystem::SArray<uint8_t>& code = m_fileCode.GetBytes();
    const SSystem::SArray<uint8_t>& constants = m_fileConst.GetBytes();
    // Every place the loader completes lies inside the code image.
    for (uint32_t o : m_posStringFixup) {
        // The sum is made in 64 bits so that an offset near 4 GiB cannot wrap and pass. Ending
        // exactly at the end of the code is allowed: fix-up 102 is valid in 110 bytes.
        if (uint64_t(o) + 8 > code.GetLength()) {
            return 1;
        }
    }
    for (uint32_t o : m_posNativeFixup) {
        if (uint64_t(o) + 4 > code.GetLength()) {
            return 1;
        }
    }
    for (const FUNCTION_RECORD* p : m_functions) {
        if (uint64_t(p->m_nOffset) + p->m_nLength > code.GetLength() ||
            p->m_nLength > 0x7FFFFFFFu) {
            return 1;
        }
    }

    FileBytes file;
    uint8_t header[VMCFile::HEADER_SIZE];
    VMCFile::MakeFileHeader(header, 0x01000100, "module");
    file.Raw(header, sizeof(header));

    uint32_t nAt = file.BeginRecord("header");
    const uint8_t reserved[16] = {};
    file.Raw(reserved, sizeof(reserved));
    file.U32(0);  // initial stack size: the environment's
    file.U32(0);  // heap size: the environment's
    file.U32(NO_ENTRY);
    file.U32(NO_ENTRY);
    file.U32(NO_ENTRY);
    file.EndRecord(nAt);

    nAt = file.BeginRecord("image");
    file.Raw(code.GetData(), code.GetLength());
    file.EndRecord(nAt);

    // Leaving the record out cannot strand a string fix-up, since even an empty string puts four
    // terminator bytes in the constants.
    if (constants.GetLength() != 0) {
        nAt = file.BeginRecord("imgconst");
        file.Raw(constants.GetData(), constants.GetLength());
        file.EndRecord(nAt);
    }

    if (m_functions.GetLength() != 0) {
        nAt = file.BeginRecord("funcinfo");
        file.U32(m_functions.GetLength());
        for (const FUNCTION_RECORD* p : m_functions) {
            file.U32(p->m_nFlags);
            file.U32(p->m_nOffset);
            file.U32(p->m_nLength);
            file.U32(0);
            file.String(p->m_strName);
        }
        file.EndRecord(nAt);
    }

    const SSystem::SArray<uint32_t> none;
    nAt = file.BeginRecord("linkex64");
    file.U32(0);
    file.Array(m_posStringFixup);
    file.Array(none);
    file.Array(none);
    for (int i = 0; i < 3; ++i) {
        file.U32(0);  // no imports
    }
    file.EndRecord(nAt);

    nAt = file.BeginRecord("impnativ");
    // This record lies inside "impnativ", so its tag, length and content all count towards the
    // outer length.
    const uint32_t nChild = file.BeginRecord("nakedfnc");
    file.U32(m_poolNativeName.GetLength());
    // The place in this list is the number that call instructions carry, so the names must go out
    // in pool order, not in that of the sorted index.
    for (const SSystem::SString* p : m_poolNativeName) {
        file.String(*p);
    }
    file.Array(m_posNativeFixup);
    file.EndRecord(nChild);
    file.EndRecord(nAt);

    if (file.Failed()) {
        return 1;
    }
    bytes = file.Bytes();
    // Compares lengths because the assignment itself reports nothing when the copy could not be
    // made.
    return bytes.GetLength() == file.Bytes().GetLength() ? 0 : 1;
}

// The module is assembled completely in memory first, so a failed assembly leaves the file
// untouched. A short write also returns 1, with part of the module possibly written.
int ExecutableModuleMaker::WriteModule(SSystem::SFileInterface* pFile) {
    SSystem::SArray<uint8_t> bytes;
    if (pFile == nullptr || AssembleModule(bytes) != 0) {
        return 1;
    }
    return pFile->Write(bytes.GetData(), bytes.GetLength()) == bytes.GetLength() ? 0 : 1;
}

int ExecutableModuleMaker::ReadModule(SSystem::SFileInterface* pFile) {
    // Whatever a file holds, it was not built here.
    m_bBuilt = false;
    return ExecutableModule::ReadModule(pFile);
}

// Loads the module from its own assembled bytes, so the base class is filled by the same reader as
// for a module from a file. Returns 0 on success and 1 otherwise.
int ExecutableModuleMaker::BuildModule() {
    // A placed module's images are in use by its machine.
    if (GetModuleIndex() >= 0) {
        return 1;
    }
    // Cleared before the attempt, so a failed rebuild does not leave the mark of an earlier
    // success.
    m_bBuilt = false;
    SSystem::SByteBuffer file;
    if (AssembleModule(file.GetBytes()) != 0) {
        return 1;
    }
    // The bytes were put straight into the buffer's array, so reading is set to begin at the first
    // of them.
    file.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    if (ExecutableModule::ReadModule(&file) != 0) {
        return 1;
    }
    m_bBuilt = true;
    return 0;
}

}  // namespace Ondrel
