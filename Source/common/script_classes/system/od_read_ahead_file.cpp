// The read-ahead file under a RandomAccessFile opened by path.
#include "common/script_classes/system/od_read_ahead_file.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <new>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/system/s_file.h"
#include "platform/io/file.h"

// Puts a block of bytes read in advance in front of another file, so that small reads and line
// scans are served from memory. While bytes are held, the wrapped file stands at the end of the
// block and the caller's position is the block's start plus the bytes taken. Reads, line steps and
// short seeks move that second position; operations that need the real one drop the block first,
// which seeks the file back. A change in the platform's file change count also makes the block
// stale. One flag guards this state, and the helpers ending in Held expect it to be taken already.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODReadAheadFile, "Ondrel::ODReadAheadFile", SSystem::SSmartFile)

namespace Ondrel {

using SSystem::SFileInterface;

namespace {

// Holds an object's operation flag for one operation.
class ReadAheadLock {
public:
    // Spins until the flag was clear, yielding the thread between tries. The flag isn't recursive:
    // a method holding it must call FillHeld or PeekHeld, since FillAhead or PeekAhead would wait
    // forever on its own caller. Acquire here pairs with the release in the destructor, so the
    // next holder sees the block state the last one left.
    explicit ReadAheadLock(std::atomic_flag& flag) : m_flag(flag) {
        while (m_flag.test_and_set(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    ~ReadAheadLock() { m_flag.clear(std::memory_order_release); }
    // A copy would clear the flag a second time, perhaps while another thread holds it.
    ReadAheadLock(const ReadAheadLock&) = delete;
    ReadAheadLock& operator=(const ReadAheadLock&) = delete;

private:
    std::atomic_flag& m_flag;
};

// The first '\n' or '\r' in [p, pEnd), or pEnd: sixteen bytes a step (the
// lowest byte equal to either sets the lowest bit of the mask), then eight
// (a byte of the word equal to either gives a zero byte in the word xored
// with it; the lowest flagged byte is exact), the rest one by one.
const uint8_t* ReadAheadFindLineEnd(const uint8_t* p, const uint8_t* pEnd) {
#if defined(__SSE2__)
    const __m128i newLines = _mm_set1_epi8('\n');
    const __m128i returns = _mm_set1_epi8('\r');
    while (pEnd - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int nFound = _mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, newLines), _mm_cmpeq_epi8(bytes, returns)));
        if (nFound != 0) {
            // Bit k of the mask stands for byte k, so a match at p[5] with none before it gives 5
            // trailing zeros and returns p + 5.
            return p + std::countr_zero(static_cast<uint32_t>(nFound));
        }
        p += 16;
    }
#endif
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    while (pEnd - p >= 8) {
        uint64_t nWord = 0;
        // memcpy allows p to have any alignment.
        std::memcpy(&nWord, p, sizeof(nWord));
        const uint64_t nLF = nWord ^ (kOnes * '\n');
        const uint64_t nCR = nWord ^ (kOnes * '\r');
        // The subtraction can borrow out of a zero byte and flag the byte above it wrongly, but
        // never one below the first true match. The lowest flag of each half is therefore exact,
        // and so is the lowest of both together.
        const uint64_t nFound = ((nLF - kOnes) & ~nLF & kHighs) | ((nCR - kOnes) & ~nCR & kHighs);
        if (nFound != 0) {
            if constexpr (std::endian::native == std::endian::little) {
                // A flag is the top bit of its byte: a match in the third byte sets bit 23, and 23
                // >> 3 = 2.
                return p + (std::countr_zero(nFound) >> 3);
            } else {
                break;  // the bytewise loop below finds it
            }
        }
        p += 8;
    }
    while (p != pEnd && *p != '\n' && *p != '\r') {
        ++p;
    }
    return p;
}

}  // namespace

ODReadAheadFile::ODReadAheadFile(SFileInterface* pFile) : SSmartFile(nullptr, pFile, true) {}

// Leaves the wrapped file at the position the caller had reached, not at the end of the block. The
// lock ends with this body, before the flag member is destroyed.
ODReadAheadFile::~ODReadAheadFile() {
    ReadAheadLock lock(m_lock);
    DropAhead();
}

// The block goes first because dropping it may seek m_pFile, which must still be there.
void ODReadAheadFile::ReleaseFile() {
    ReadAheadLock lock(m_lock);
    DropAhead();
    SSmartFile::ReleaseFile();
}

// The path operations from here to GetFullPath go to the wrapped file, so its own way of resolving
// paths applies; without one, the qualified call runs SFileInterface's version. None of them
// touches the block.
SFileInterface* ODReadAheadFile::NewOpen(const char16_t* pwszPath, uint32_t nMode) {
    return m_pFile != nullptr ? m_pFile->NewOpen(pwszPath, nMode)
                              : SFileInterface::NewOpen(pwszPath, nMode);
}

bool ODReadAheadFile::IsExistingFile(const char16_t* pwszPath) {
    return m_pFile != nullptr ? m_pFile->IsExistingFile(pwszPath)
                              : SFileInterface::IsExistingFile(pwszPath);
}

int ODReadAheadFile::QueryFileState(const char16_t* pwszPath, SSystem::FILE_STATE& state) {
    return m_pFile != nullptr ? m_pFile->QueryFileState(pwszPath, state)
                              : SFileInterface::QueryFileState(pwszPath, state);
}

void ODReadAheadFile::ListFiles(SSystem::SStringArray& names, const char16_t* pwszDirectory) {
    if (m_pFile != nullptr) {
        m_pFile->ListFiles(names, pwszDirectory);
    } else {
        SFileInterface::ListFiles(names, pwszDirectory);
    }
}

void ODReadAheadFile::ListDirectories(SSystem::SStringArray& names, const char16_t* pwszDirectory) {
    if (m_pFile != nullptr) {
        m_pFile->ListDirectories(names, pwszDirectory);
    } else {
        SFileInterface::ListDirectories(names, pwszDirectory);
    }
}

int ODReadAheadFile::RemoveFile(const char16_t* pwszPath) {
    return m_pFile != nullptr ? m_pFile->RemoveFile(pwszPath)
                              : SFileInterface::RemoveFile(pwszPath);
}

int ODReadAheadFile::CreateDirectory(const char16_t* pwszPath, uint32_t nFlags) {
    return m_pFile != nullptr ? m_pFile->CreateDirectory(pwszPath, nFlags)
                              : SFileInterface::CreateDirectory(pwszPath, nFlags);
}

int ODReadAheadFile::RemoveDirectory(const char16_t* pwszPath) {
    return m_pFile != nullptr ? m_pFile->RemoveDirectory(pwszPath)
                              : SFileInterface::RemoveDirectory(pwszPath);
}

int ODReadAheadFile::RenameFile(const char16_t* pwszExisting, const char16_t* pwszNew) {
    return m_pFile != nullptr ? m_pFile->RenameFile(pwszExisting, pwszNew)
                              : SFileInterface::RenameFile(pwszExisting, pwszNew);
}

int ODReadAheadFile::GetFullPath(SSystem::SString& strFull, const char16_t* pwszPath) {
    return m_pFile != nullptr ? m_pFile->GetFullPath(strFull, pwszPath)
                              : SFileInterface::GetFullPath(strFull, pwszPath);
}

// More than a test: when the change count has moved, it drops the block, which may seek the
// wrapped file to the caller's position. True can still mean that all the bytes are taken, so
// callers compare m_nAheadPos with m_nAheadLength as well.
bool ODReadAheadFile::HoldsAhead() {
    if (!m_bAhead) {
        return false;
    }
    if (Platform::GetFileChangeCount() == m_nChangeCount) {
        return true;
    }
    DropAhead();
    return false;
}

// Makes the wrapped file's position the caller's again. With a start of 1000, 500 bytes held and
// 120 taken, the file stands at 1500 and is sent back to 1120. When all 500 are taken it already
// stands in the right place and no seek is made.
void ODReadAheadFile::DropAhead() {
    if (!m_bAhead) {
        return;
    }
    m_bAhead = false;
    if (m_nAheadPos < m_nAheadLength && m_pFile != nullptr) {
        m_pFile->Seek(static_cast<int64_t>(m_nAheadStart + m_nAheadPos), SSystem::SFILE_SEEK_BEGIN);
    }
}

bool ODReadAheadFile::FillAhead() {
    ReadAheadLock lock(m_lock);
    return FillHeld();
}

// Returns true when at least one untaken byte is held, reading a new block if needed. On false
// nothing is held and the wrapped file is at the caller's position, so the caller can go on to
// read it directly.
bool ODReadAheadFile::FillHeld() {
    if (HoldsAhead()) {
        if (m_nAheadPos < m_nAheadLength) {
            return true;
        }
        m_bAhead = false;  // all taken: the file's position is the next byte's
    }
    if (m_pFile == nullptr || m_bNoAhead) {
        return false;
    }
    // A pipe or a device reports no bytes beyond its position: it is read
    // straight through, as is the end of a file.
    const uint64_t nPosition = m_pFile->GetPosition();
    if (nPosition >= m_pFile->GetLength()) {
        return false;
    }
    if (m_pAhead == nullptr) {
        // Allocated at the first fill and kept for later ones. Without memory the file still
        // works, just unbuffered.
        m_pAhead.reset(new (std::nothrow) uint8_t[kAheadSize]);
        if (m_pAhead == nullptr) {
            return false;
        }
    }
    // Taken before the read: a change that lands while it runs drops the
    // bytes at the next use.
    const uint64_t nChangeCount = Platform::GetFileChangeCount();
    const uint32_t nRead = m_pFile->Read(m_pAhead.get(), kAheadSize);
    if (nRead == 0) {
        return false;
    }
    // The block is described only after a read that gave bytes, so a failed one leaves m_bAhead
    // false. A short read is fine: nRead, not kAheadSize, bounds the block.
    m_nAheadStart = nPosition;
    m_nAheadLength = nRead;
    m_nAheadPos = 0;
    m_nChangeCount = nChangeCount;
    m_bAhead = true;
    return true;
}

// Takes nothing and never fills: the caller advances m_nAheadPos by what it uses. The pointer
// leads into the buffer that the next fill overwrites.
const uint8_t* ODReadAheadFile::PeekHeld(uint32_t& nBytes) {
    if (HoldsAhead() && m_nAheadPos < m_nAheadLength) {
        nBytes = m_nAheadLength - m_nAheadPos;
        return m_pAhead.get() + m_nAheadPos;
    }
    nBytes = 0;
    return nullptr;
}

const uint8_t* ODReadAheadFile::PeekAhead(uint32_t& nBytes) {
    ReadAheadLock lock(m_lock);
    return PeekHeld(nBytes);
}

// Hands out the bytes up to the line end, without copying, and moves past them and the line end.
// For "ab\r\ncd" it gives 2 bytes, advances by 4 and returns lineEnded. The bytes stay valid until
// the next fill, so a caller joining pieces of a line must copy them first.
ODReadAheadFile::LineStep ODReadAheadFile::TakeLineBytes(const uint8_t*& pBytes, uint32_t& nBytes) {
    ReadAheadLock lock(m_lock);
    // Bytes still held past the position (the usual case, tested here
    // without a call), else FillHeld's true means they are now.
    const bool bHeld = m_bAhead && m_nAheadPos < m_nAheadLength &&
                       Platform::GetFileChangeCount() == m_nChangeCount;
    if (!bHeld && !FillHeld()) {
        pBytes = nullptr;
        nBytes = 0;
        return lineNone;
    }
    const uint8_t* pHeld = m_pAhead.get() + m_nAheadPos;
    const uint32_t nHeld = m_nAheadLength - m_nAheadPos;
    pBytes = pHeld;
    const uint8_t* pEnd = pHeld + nHeld;
    const uint8_t* pStop = ReadAheadFindLineEnd(pHeld, pEnd);
    nBytes = static_cast<uint32_t>(pStop - pHeld);
    // No line end in the block: the line goes on in the next one.
    if (pStop == pEnd) {
        m_nAheadPos += nHeld;
        return lineOpen;
    }
    // Whether a '\n' belongs to this '\r' can't be told until more is read, so lineReturn reports
    // the '\r' as taken and leaves that check to the caller. Testing this first also keeps
    // pStop[1] below within the block.
    if (*pStop == '\r' && pStop + 1 == pEnd) {
        m_nAheadPos += nHeld;
        return lineReturn;
    }
    m_nAheadPos += nBytes + (*pStop == '\r' && pStop[1] == '\n' ? 2 : 1);
    return lineEnded;
}

// Mixes held bytes and fresh ones. With 4 held and 10 wanted, it copies 4, fills a new block and
// copies 6 from it.
uint32_t ODReadAheadFile::Read(void* pBuffer, uint32_t nBytes) {
    ReadAheadLock lock(m_lock);
    if (m_pFile == nullptr) {
        return 0;
    }
    auto* pOut = static_cast<uint8_t*>(pBuffer);
    uint32_t nDone = 0;
    while (nDone < nBytes) {
        uint32_t nHeld = 0;
        const uint8_t* pHeld = PeekHeld(nHeld);
        if (nHeld != 0) {
            const uint32_t nTake = nHeld < nBytes - nDone ? nHeld : nBytes - nDone;
            std::memcpy(pOut + nDone, pHeld, nTake);
            m_nAheadPos += nTake;
            nDone += nTake;
            continue;
        }
        const uint32_t nRest = nBytes - nDone;
        // A remainder of at least a whole block goes straight into the caller's buffer, which
        // saves a copy. The same path serves a fill that fails, and its count may be short, so the
        // loop ends there.
        if (nRest >= kAheadSize || !FillHeld()) {
            DropAhead();
            nDone += m_pFile->Read(pOut + nDone, nRest);
            break;
        }
    }
    return nDone;
}

uint32_t ODReadAheadFile::Write(const void* pBuffer, uint32_t nBytes) {
    ReadAheadLock lock(m_lock);
    // Without this the bytes would land after the block instead of at the caller's position.
    DropAhead();
    return m_pFile != nullptr ? m_pFile->Write(pBuffer, nBytes) : 0;
}

SFileInterface* ODReadAheadFile::Duplicate() {
    ReadAheadLock lock(m_lock);
    DropAhead();
    // Stops further fills for good, as nothing here clears it. From now on the wrapped file's own
    // position is the caller's after each operation.
    m_bNoAhead = true;
    return m_pFile != nullptr ? m_pFile->Duplicate() : nullptr;
}

uint64_t ODReadAheadFile::GetLength() {
    return m_pFile != nullptr ? m_pFile->GetLength() : 0;
}

uint64_t ODReadAheadFile::Seek(int64_t nOffset, int32_t nOrigin) {
    ReadAheadLock lock(m_lock);
    if (m_pFile == nullptr) {
        return 0;
    }
    // A move that stays within the bytes held (the file reads any origin
    // but these two as from the start).
    if (nOrigin != SSystem::SFILE_SEEK_END && HoldsAhead()) {
        // Offsets are compared relative to the origin. With a start of 100, 50 bytes held and 20
        // taken, a move from the current position has base 120 and range -20 to 30; an offset of
        // -5 sets m_nAheadPos to 15 and returns 115.
        const int64_t nBase = nOrigin == SSystem::SFILE_SEEK_CURRENT
                                  ? static_cast<int64_t>(m_nAheadStart + m_nAheadPos)
                                  : 0;
        const int64_t nLow = static_cast<int64_t>(m_nAheadStart) - nBase;
        const int64_t nHigh = static_cast<int64_t>(m_nAheadStart + m_nAheadLength) - nBase;
        // The upper bound is included: it means all bytes taken, and the wrapped file already
        // stands there.
        if (nOffset >= nLow && nOffset <= nHigh) {
            m_nAheadPos = static_cast<uint32_t>(nOffset - nLow);
            return m_nAheadStart + m_nAheadPos;
        }
    }
    // Must come before the seek, since an offset from the current position counts from the wrapped
    // file's own.
    DropAhead();
    return m_pFile->Seek(nOffset, nOrigin);
}

uint64_t ODReadAheadFile::GetPosition() {
    ReadAheadLock lock(m_lock);
    if (HoldsAhead()) {
        return m_nAheadStart + m_nAheadPos;
    }
    return m_pFile != nullptr ? m_pFile->GetPosition() : 0;
}

int ODReadAheadFile::SetEndOfFile() {
    ReadAheadLock lock(m_lock);
    // The end is set at the wrapped file's position, which must first be the caller's.
    DropAhead();
    return m_pFile != nullptr ? m_pFile->SetEndOfFile() : 1;
}

// Wraps only files that are an SFile or derive from it; null and other kinds come back unchanged.
// The caller goes on with the returned pointer in either case.
SFileInterface* odReadAheadPlainFile(SFileInterface* pFile) {
    if (pFile == nullptr || vslDynamicCast<SSystem::SFile>(pFile) == nullptr) {
        return pFile;
    }
    // The library's heap gives null when it has no room: the file as it is.
    auto* pAhead = new ODReadAheadFile(pFile);
    return pAhead != nullptr ? static_cast<SFileInterface*>(pAhead) : pFile;
}

}  // namespace Ondrel
