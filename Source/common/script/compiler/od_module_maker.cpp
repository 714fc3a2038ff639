#include "common/script/compiler/od_module_maker.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/base/archive/vmc_file.h"

VSL_IMPLEMENT_DYNAMIC(Ondrel::ExecutableModuleMaker, "Ondrel::ExecutableModuleMaker",
                      VCSMirel2::ExecutableModule)

namespace Ondrel {

namespace {

// The constant registers of the VM and the frame base.
constexpr uint8_t REG_ZERO = 0xF0;
constexpr uint8_t REG_ONE = 0xF1;
constexpr uint8_t REG_ALL_ONES = 0xF2;
constexpr uint8_t REG_REAL_ONE = 0xF9;
constexpr uint8_t REG_PI = 0xFA;
constexpr uint32_t REG_FRAME = 9;
constexpr uint32_t REG_BASE_ESCAPE = 15;

// The first storage of an image: most functions' code fits.
constexpr uint32_t kFirstImageCapacity = 512;

}  // namespace

// --- the images ---

void ODImageFile::SetLength(uint32_t nLength) {
    m_bytes.SetCount(nLength);
    if (m_nPosition > m_bytes.GetLength()) {
        m_nPosition = m_bytes.GetLength();
    }
}

uint8_t* ODImageFile::Grow(uint32_t nCount) {
    const uint64_t nEnd = uint64_t(m_nPosition) + nCount;
    if (nEnd > 0xFFFFFFFFu) {
        return nullptr;
    }
    uint64_t nCapacity = m_bytes.GetCapacity() < kFirstImageCapacity / 2
                             ? kFirstImageCapacity
                             : uint64_t(m_bytes.GetCapacity()) * 2;
    if (nCapacity < nEnd) {
        nCapacity = nEnd;
    }
    if (nCapacity > 0xFFFFFFFFu) {
        nCapacity = 0xFFFFFFFFu;
    }
    if (!m_bytes.SetCapacity(uint32_t(nCapacity))) {
        return nullptr;
    }
    return m_bytes.GetData() + m_nPosition;
}

uint32_t ODImageFile::Read(void* pBuffer, uint32_t nBytes) {
    const uint32_t nLength = m_bytes.GetLength();
    if (m_nPosition >= nLength) {
        return 0;
    }
    if (nBytes > nLength - m_nPosition) {
        nBytes = nLength - m_nPosition;
    }
    std::memcpy(pBuffer, m_bytes.GetData() + m_nPosition, nBytes);
    m_nPosition += nBytes;
    return nBytes;
}

uint32_t ODImageFile::Write(const void* pBuffer, uint32_t nBytes) {
    const uint32_t nLength = m_bytes.GetLength();
    if (m_nPosition >= nLength) {
        return 0;
    }
    if (nBytes > nLength - m_nPosition) {
        nBytes = nLength - m_nPosition;
    }
    std::memcpy(m_bytes.GetData() + m_nPosition, pBuffer, nBytes);
    m_nPosition += nBytes;
    return nBytes;
}

uint64_t ODImageFile::Seek(int64_t nOffset, int32_t nOrigin) {
    const int64_t nBase = nOrigin == SSystem::SFILE_SEEK_CURRENT ? int64_t(m_nPosition)
                          : nOrigin == SSystem::SFILE_SEEK_END   ? int64_t(m_bytes.GetLength())
                                                                 : 0;
    int64_t nTarget;
    if (__builtin_add_overflow(nBase, nOffset, &nTarget)) {
        nTarget = nOffset < 0 ? 0 : INT64_MAX;
    }
    if (nTarget < 0) {
        nTarget = 0;
    } else if (nTarget > int64_t(m_bytes.GetLength())) {
        nTarget = m_bytes.GetLength();
    }
    m_nPosition = uint32_t(nTarget);
    return m_nPosition;
}

int ODImageFile::SetEndOfFile() {
    m_bytes.SetCount(m_nPosition);
    return 0;
}

// --- the maker ---

// An instruction, written straight into the room at the end of the code
// image (or, when the image cannot grow, into a spare that is dropped) and
// made part of the image by WriteCode.
class ExecutableModuleMaker::Instruction {
public:
    explicit Instruction(ODImageFile& image) : m_pBytes(image.Room(kMaxLength)) {
        if (m_pBytes == nullptr) {
            m_pBytes = m_spare;
            m_bFailed = true;
        }
    }
    Instruction& Byte(uint32_t n) {
        m_pBytes[m_nCount++] = uint8_t(n);
        return *this;
    }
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
    uint32_t Count() const { return m_nCount; }
    bool Failed() const { return m_bFailed; }

private:
    static constexpr uint32_t kMaxLength = 16;
    uint8_t* m_pBytes;
    uint8_t m_spare[kMaxLength];
    uint32_t m_nCount = 0;
    bool m_bFailed = false;
};

ExecutableModuleMaker::ExecutableModuleMaker() = default;

ExecutableModuleMaker::~ExecutableModuleMaker() {
    for (SSystem::SString* p : m_poolNativeName) {
        delete p;
    }
    for (FUNCTION_RECORD* p : m_functions) {
        delete p;
    }
}

void ExecutableModuleMaker::WriteCode(Instruction& i) {
    if (i.Failed()) {
        m_bWriteFailed = true;
        return;
    }
    m_fileCode.Advance(i.Count());
}

void ExecutableModuleMaker::WriteConst(const uint8_t* pBytes, uint32_t nCount) {
    if (!m_fileConst.Put(pBytes, nCount)) {
        m_bWriteFailed = true;
    }
}

void ExecutableModuleMaker::EmitLoad(uint32_t d, uint32_t t, uint32_t b, int32_t s, int32_t x) {
    Instruction i(m_fileCode);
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
    WriteCode(i);
}

void ExecutableModuleMaker::EmitStore(uint32_t r, uint32_t t, uint32_t b, int32_t s) {
    Instruction i(m_fileCode);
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
    WriteCode(i);
}

void ExecutableModuleMaker::EmitLoadImmediate(uint32_t d, uint64_t v) {
    Instruction i(m_fileCode);
    i.Byte(0x9B).Byte(d).U64(v);
    WriteCode(i);
}

void ExecutableModuleMaker::EmitLoadInteger(uint32_t d, int64_t v) {
    Instruction i(m_fileCode);
    if (v == 0 || v == 1 || v == -1) {
        i.Byte(0x90).Byte(d).Byte(v == 0 ? REG_ZERO : v == 1 ? REG_ONE : REG_ALL_ONES);
    } else if (v >= -2147483647LL && v <= 2147483647LL) {
        i.Byte(0x98).Byte(d).Byte(REG_ZERO).U32(uint32_t(int32_t(v)));
    } else {
        i.Byte(0x9B).Byte(d).U64(uint64_t(v));
    }
    WriteCode(i);
}

void ExecutableModuleMaker::EmitLoadReal(uint32_t d, double v) {
    Instruction i(m_fileCode);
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
    WriteCode(i);
}

void ExecutableModuleMaker::EmitLoadString(uint32_t d, const char16_t* pwszText) {
    if (pwszText == nullptr) {
        Instruction i(m_fileCode);
        i.Byte(0x90).Byte(d).Byte(REG_ZERO);
        WriteCode(i);
        return;
    }
    if ((m_fileConst.GetPosition() & 1) != 0) {
        const uint8_t zero = 0;
        WriteConst(&zero, 1);
    }
    const uint32_t nPosition = uint32_t(m_fileConst.GetPosition());
    size_t nUnits = 0;
    while (pwszText[nUnits] != 0) {
        ++nUnits;
    }
    if (nUnits > 0x7FFFFFF0u) {
        m_bWriteFailed = true;
        nUnits = 0;
    }
    // Units little-endian, then a zero unit and two more zero bytes.
    const uint32_t nBytes = uint32_t(nUnits) * 2 + 4;
    if (uint8_t* p = m_fileConst.Room(nBytes)) {
        for (size_t k = 0; k < nUnits; ++k) {
            p[2 * k] = uint8_t(pwszText[k]);
            p[2 * k + 1] = uint8_t(pwszText[k] >> 8);
        }
        std::memset(p + 2 * nUnits, 0, 4);
        m_fileConst.Advance(nBytes);
    } else {
        m_bWriteFailed = true;
    }

    Instruction i(m_fileCode);
    i.Byte(0x9B).Byte(d).U64(uint64_t(CONST_SEGMENT) << 32 | nPosition);
    WriteCode(i);
    m_posStringFixup.AddElement(GetCodePosition() - 8);
    if (m_posStringFixup.GetLength() == 0) {
        m_bWriteFailed = true;
    }
}

void ExecutableModuleMaker::EmitMove(uint32_t d, uint32_t s) {
    if (d == s) {
        return;
    }
    Instruction i(m_fileCode);
    i.Byte(0x90).Byte(d).Byte(s);
    WriteCode(i);
}

void ExecutableModuleMaker::EmitAddImmediate(uint32_t d, uint32_t s, int32_t n) {
    Instruction i(m_fileCode);
    i.Byte(0x98).Byte(d).Byte(s).U32(uint32_t(n));
    WriteCode(i);
}

void ExecutableModuleMaker::EmitMultiplyImmediate(uint32_t d, uint32_t s, int32_t n) {
    Instruction i(m_fileCode);
    i.Byte(0x99).Byte(d).Byte(s).U32(uint32_t(n));
    WriteCode(i);
}

void ExecutableModuleMaker::EmitPush(uint32_t r) {
    EmitOp1(0xDC, r);
    const uint32_t nEnd = uint32_t(m_fileCode.GetPosition());
    m_nPushEnd = !m_bWriteFailed && nEnd == m_fileCode.GetLength() ? nEnd : NO_PUSH;
    m_nPushRegister = r;
}

void ExecutableModuleMaker::EmitPushRange(uint32_t f, uint32_t n) {
    EmitOp2(0xDE, f, n);
}

void ExecutableModuleMaker::EmitPop(uint32_t r) {
    const uint32_t nEnd = m_nPushEnd;
    m_nPushEnd = NO_PUSH;
    if (nEnd != NO_PUSH && nEnd >= 2 && nEnd == m_fileCode.GetPosition() &&
        nEnd == m_fileCode.GetLength() && !m_bWriteFailed) {
        // The value never needs the stack: the push goes, a move (if any)
        // takes its place.
        m_fileCode.SetLength(nEnd - 2);
        m_fileCode.Seek(nEnd - 2, SSystem::SFILE_SEEK_BEGIN);
        EmitMove(r, m_nPushRegister);
        return;
    }
    EmitOp1(0xDD, r);
}

uint32_t ExecutableModuleMaker::EmitAdjustStack(int32_t a) {
    Instruction i(m_fileCode);
    i.Byte(0x9A).U32(uint32_t(a));
    WriteCode(i);
    return GetCodePosition() - 4;
}

uint32_t ExecutableModuleMaker::EmitJump(uint32_t nTarget) {
    const uint32_t nEnd = GetCodePosition() + 5;
    Instruction i(m_fileCode);
    i.Byte(0xD0).U32(nTarget - nEnd);
    WriteCode(i);
    return nEnd;
}

uint32_t ExecutableModuleMaker::EmitJumpIfTrue(uint32_t r, uint32_t nTarget) {
    const uint32_t nEnd = GetCodePosition() + 6;
    Instruction i(m_fileCode);
    i.Byte(0xD3).Byte(r).U32(nTarget - nEnd);
    WriteCode(i);
    return nEnd;
}

uint32_t ExecutableModuleMaker::EmitJumpIfFalse(uint32_t r) {
    const uint32_t nEnd = GetCodePosition() + 6;
    Instruction i(m_fileCode);
    i.Byte(0xD2).Byte(r).U32(0u - nEnd);
    WriteCode(i);
    return nEnd;
}

void ExecutableModuleMaker::PatchJump(uint32_t nEnd, uint32_t nTarget) {
    ++m_nPatches;
    ++m_nObserved;
    m_nPushEnd = NO_PUSH;
    if (nEnd < 4 || nEnd > m_fileCode.GetLength()) {
        // Not the end of a jump this maker wrote.
        m_bWriteFailed = true;
        return;
    }
    // In place: the position stays where it is.
    const uint32_t nRelative = nTarget - nEnd;
    uint8_t* p = m_fileCode.GetBuffer() + (nEnd - 4);
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(nRelative >> (8 * i));
    }
}

void ExecutableModuleMaker::EmitCallNative(const char16_t* pwszName) {
    const uint32_t nNumber = AddNativeName(pwszName);
    Instruction i(m_fileCode);
    i.Byte(0xD6).U32(nNumber);
    WriteCode(i);
    const uint32_t nCount = m_posNativeFixup.GetLength();
    m_posNativeFixup.AddElement(GetCodePosition() - 4);
    if (m_posNativeFixup.GetLength() != nCount + 1) {
        m_bWriteFailed = true;
    }
}

void ExecutableModuleMaker::EmitOp1(uint32_t o, uint32_t a) {
    Instruction i(m_fileCode);
    i.Byte(o).Byte(a);
    WriteCode(i);
}

void ExecutableModuleMaker::EmitOp2(uint32_t o, uint32_t a, uint32_t b) {
    Instruction i(m_fileCode);
    i.Byte(o).Byte(a).Byte(b);
    WriteCode(i);
}

void ExecutableModuleMaker::EmitOp3(uint32_t o, uint32_t a, uint32_t b, uint32_t c) {
    Instruction i(m_fileCode);
    i.Byte(o).Byte(a).Byte(b).Byte(c);
    WriteCode(i);
}

void ExecutableModuleMaker::EmitMathOp(uint32_t k, uint32_t d, uint32_t s) {
    EmitOp3(0xE1, k, d, s);
}

namespace {

// Unit order of two zero-terminated texts.
int CompareUnits(const char16_t* a, const char16_t* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return int(*a) - int(*b);
}

}  // namespace

const char16_t* ExecutableModuleMaker::NativeText(uint32_t nNumber) const {
    return m_nativeText.GetData() + m_nativeStart[nNumber];
}

uint32_t ExecutableModuleMaker::AddNativeName(const char16_t* pwszName) {
    if (pwszName == nullptr) {
        pwszName = u"";
    }
    // The compiler names its natives with the same few texts over and over:
    // a text seen at this address before is checked against that name only.
    static_assert(sizeof(m_seenNative) / sizeof(m_seenNative[0]) == 32, "five bits of hash");
    NATIVE_SEEN& seen =
        m_seenNative[(uint64_t(reinterpret_cast<uintptr_t>(pwszName)) * 0x9E3779B97F4A7C15u) >> 59];
    if (seen.m_pwszText == pwszName && CompareUnits(NativeText(seen.m_nNumber), pwszName) == 0) {
        return seen.m_nNumber;
    }
    const uint32_t nFound = LookUpNativeName(pwszName);
    if (nFound < m_nativeStart.GetLength()) {
        seen.m_pwszText = pwszName;
        seen.m_nNumber = nFound;
    }
    return nFound;
}

uint32_t ExecutableModuleMaker::LookUpNativeName(const char16_t* pwszName) {
    // Bisection over the name-sorted index.
    uint32_t lo = 0;
    uint32_t hi = m_indexNativeName.GetLength();
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        int n = CompareUnits(NativeText(m_indexNativeName[mid]), pwszName);
        if (n == 0) {
            return m_indexNativeName[mid];
        }
        if (n < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // The text, with its zero, at the end of the pool's text.
    const uint32_t nNumber = m_nativeStart.GetLength();
    size_t nUnits = 0;
    while (pwszName[nUnits] != 0) {
        ++nUnits;
    }
    const uint32_t nStart = m_nativeText.GetLength();
    if (nUnits >= 0x7FFFFFFFu - nStart) {
        m_bWriteFailed = true;
        return nNumber;
    }
    if (m_nativeText.GetCapacity() == 0) {
        m_nativeText.Reserve(512);
    }
    m_nativeText.SetCount(nStart + uint32_t(nUnits) + 1);
    if (m_nativeText.GetLength() != nStart + nUnits + 1) {
        m_bWriteFailed = true;
        return nNumber;
    }
    std::memcpy(m_nativeText.GetData() + nStart, pwszName, nUnits * sizeof(char16_t));
    m_nativeStart.AddElement(nStart);
    if (m_nativeStart.GetLength() != nNumber + 1) {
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
    std::memmove(pIndex + lo + 1, pIndex + lo, size_t(nIndexCount - lo) * sizeof(uint32_t));
    pIndex[lo] = nNumber;
    return nNumber;
}

const SSystem::SString* ExecutableModuleMaker::GetNativeName(uint32_t nIndex) const {
    if (nIndex >= m_nativeStart.GetLength()) {
        return nullptr;
    }
    // Made on first request; the pool itself keeps only the texts.
    if (m_poolNativeName.GetLength() <= nIndex) {
        m_poolNativeName.SetCount(m_nativeStart.GetLength());
        if (m_poolNativeName.GetLength() <= nIndex) {
            return nullptr;
        }
    }
    if (m_poolNativeName[nIndex] == nullptr) {
        m_poolNativeName[nIndex] = new SSystem::SString(NativeText(nIndex));
    }
    return m_poolNativeName[nIndex];
}

void ExecutableModuleMaker::AddSourcePosition(uint32_t nCodePosition, ODParenthesis* pGroup,
                                              int32_t iSource, int32_t nPositionRegister) {
    m_nPushEnd = NO_PUSH;
    ++m_nObserved;
    CODE_SOURCE_POSITION entry;
    entry.m_nCodePosition = nCodePosition;
    entry.m_pGroup = pGroup;
    entry.m_iSource = iSource;
    entry.m_nPositionRegister = nPositionRegister;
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
    std::memmove(static_cast<void*>(p + lo + 1), p + lo,
                 size_t(nCount - lo) * sizeof(CODE_SOURCE_POSITION));
    p[lo] = entry;
}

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

const CODE_SOURCE_POSITION* ExecutableModuleMaker::FindSourcePosition(
    uint32_t nCodePosition) const {
    const uint32_t nCount = m_mapSourcePos.GetLength();
    if (nCount == 0) {
        return nullptr;
    }
    const uint32_t lo = CountSourcePositionsNotAfter(nCodePosition);
    return &m_mapSourcePos[lo == 0 ? 0 : lo - 1];
}

void ExecutableModuleMaker::AddCallSite(const CODE_CALL_SITE& site) {
    m_callSites.push_back(site);
}

void ExecutableModuleMaker::AddFrameEntry(const CODE_FRAME_ENTRY& entry) {
    m_frameEntries.push_back(entry);
}

// Read only on the error path of a stack that ran out: a plain search.
const CODE_CALL_SITE* ExecutableModuleMaker::FindCallSite(uint32_t nCodePosition) const {
    const CODE_CALL_SITE* pFound = nullptr;
    for (const CODE_CALL_SITE& site : m_callSites) {
        if (site.m_nStart <= nCodePosition && nCodePosition < site.m_nReturn &&
            (pFound == nullptr || site.m_nStart >= pFound->m_nStart)) {
            pFound = &site;
        }
    }
    return pFound;
}

const CODE_CALL_SITE* ExecutableModuleMaker::FindCallReturn(uint32_t nReturn) const {
    for (const CODE_CALL_SITE& site : m_callSites) {
        if (site.m_nReturn == nReturn) {
            return &site;
        }
    }
    return nullptr;
}

const CODE_FRAME_ENTRY* ExecutableModuleMaker::FindFrameEntry(uint32_t nCodePosition) const {
    const CODE_FRAME_ENTRY* pAny = nullptr;
    for (const CODE_FRAME_ENTRY& entry : m_frameEntries) {
        if (entry.m_nCodePosition == nCodePosition) {
            return &entry;
        }
        if (entry.m_nCodePosition == CODE_FRAME_ENTRY::kAnyPosition) {
            pAny = &entry;
        }
    }
    return pAny;
}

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
    void String(const SSystem::SString& str) { String(str.GetText()); }
    void String(const char16_t* p) {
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
        const uint32_t nAt = m_bytes.GetLength();
        const uint8_t length[8] = {};
        Raw(length, sizeof(length));
        return nAt;
    }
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
bool ExecutableModuleMaker::AreImagesComplete() const {
    if (m_bWriteFailed) {
        return false;
    }
    const uint32_t nCode = m_fileCode.GetBytes().GetLength();
    // Every place the loader completes lies inside the code image.
    for (uint32_t o : m_posStringFixup) {
        if (uint64_t(o) + 8 > nCode) {
            return false;
        }
    }
    for (uint32_t o : m_posNativeFixup) {
        if (uint64_t(o) + 4 > nCode) {
            return false;
        }
    }
    for (const FUNCTION_RECORD* p : m_functions) {
        if (uint64_t(p->m_nOffset) + p->m_nLength > nCode || p->m_nLength > 0x7FFFFFFFu) {
            return false;
        }
    }
    return true;
}

int ExecutableModuleMaker::AssembleModule(SSystem::SArray<uint8_t>& bytes) {
    if (!AreImagesComplete()) {
        return 1;
    }
    const SSystem::SArray<uint8_t>& code = m_fileCode.GetBytes();
    const SSystem::SArray<uint8_t>& constants = m_fileConst.GetBytes();

    FileBytes file;
    uint8_t header[VMCFile::HEADER_SIZE];
    VMCFile::MakeFileHeader(header, 0x01000100, "module");
    file.Raw(header, sizeof(header));

    uint32_t nAt = file.BeginRecord("header");
    const uint8_t reserved[16] = {};
    file.Raw(reserved, sizeof(reserved));
    file.U32(0);  // initial stack size: the environment's
    file.U32(0);  // heap size: the environment's
    file.U32(m_nMainEntry);
    file.U32(m_nStaticInitializerEntry);
    file.U32(NO_ENTRY);
    file.EndRecord(nAt);

    nAt = file.BeginRecord("image");
    file.Raw(code.GetData(), code.GetLength());
    file.EndRecord(nAt);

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
    const uint32_t nChild = file.BeginRecord("nakedfnc");
    file.U32(m_nativeStart.GetLength());
    for (uint32_t n = 0; n < m_nativeStart.GetLength(); ++n) {
        file.String(NativeText(n));
    }
    file.Array(m_posNativeFixup);
    file.EndRecord(nChild);
    file.EndRecord(nAt);

    if (file.Failed()) {
        return 1;
    }
    bytes = file.Bytes();
    return bytes.GetLength() == file.Bytes().GetLength() ? 0 : 1;
}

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

int ExecutableModuleMaker::BuildModule() {
    // A placed module's images are in use by its machine.
    if (GetModuleIndex() >= 0) {
        return 1;
    }
    m_bBuilt = false;
    if (!AreImagesComplete()) {
        return 1;
    }
    // The loaded form WriteModule's file gives when it is read back, made
    // directly from the images and lists.
    Clear();
    MODULE_HEADER& header = EditHeader();
    std::memset(header.m_reserved, 0, sizeof(header.m_reserved));
    header.m_nInitialStackSize = 0;  // the environment's
    header.m_nHeapSize = 0;          // the environment's
    header.m_nMainFunction = m_nMainEntry;
    header.m_nStaticInitializer = m_nStaticInitializerEntry;
    header.m_nThirdEntry = NO_ENTRY;

    auto copyImage = [](VCSMirel2::Buffer* pImage, const SSystem::SArray<uint8_t>& bytes) {
        if (pImage->Allocate(bytes.GetLength(), 0) != 0) {
            return false;
        }
        if (bytes.GetLength() != 0) {
            std::memcpy(pImage->GetData(), bytes.GetData(), bytes.GetLength());
        }
        return true;
    };
    if (!copyImage(GetCodeImage(), m_fileCode.GetBytes())) {
        return 1;
    }
    if (m_fileConst.GetBytes().GetLength() != 0 &&
        !copyImage(GetConstImage(), m_fileConst.GetBytes())) {
        return 1;
    }

    FunctionMap& functions = EditFunctions();
    for (const FUNCTION_RECORD* p : m_functions) {
        auto* pInfo = new FUNCTION_INFO();
        pInfo->m_nFlags = p->m_nFlags;
        pInfo->m_nCodeOffset = p->m_nOffset;
        pInfo->m_nCodeSize = int32_t(p->m_nLength);
        pInfo->m_nExtraLength = 0;
        const char16_t* pwszName = p->m_strName.GetText();
        if (functions.SetAt(SSystem::SString(pwszName != nullptr ? pwszName : u"").GetText(),
                            pInfo) < 0) {
            return 1;
        }
    }

    const auto copyList = [](SSystem::SArray<uint32_t>& list,
                             const SSystem::SArray<uint32_t>& from) {
        if (from.GetLength() == 0) {
            return true;
        }
        list.SetCount(from.GetLength());
        if (list.GetLength() != from.GetLength()) {
            return false;
        }
        std::memcpy(list.GetData(), from.GetData(), size_t(from.GetLength()) * 4);
        return true;
    };
    if (!copyList(EditSelfReferences(0), m_posStringFixup)) {
        return 1;
    }
    VCSMirel2::NameTable& natives = EditNativeNames();
    for (uint32_t n = 0; n < m_nativeStart.GetLength(); ++n) {
        if (natives.Append(NativeText(n)) < 0) {
            return 1;
        }
    }
    if (!copyList(EditNativeReferences(), m_posNativeFixup) || !CheckReferences()) {
        return 1;
    }
    m_bBuilt = true;
    return 0;
}

}  // namespace Ondrel
