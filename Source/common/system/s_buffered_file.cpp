/*
 * Puts one fixed buffer between callers and a file, holding either bytes read ahead or bytes not
 * yet written, never both. m_nState says which: in bufferRead the bytes from m_nReadPos up to
 * m_nLength are unread, in bufferWrite the first m_nLength bytes are pending. Changing direction,
 * seeking and duplicating first go through Flush, which brings the file beneath to the position
 * the caller sees. The synchronised variant runs Flush, Read and Write under the library's global
 * mutex.
 */
#include "common/system/s_buffered_file.h"

#include <cstring>

#include "common/system/s_synchronism.h"
#include "common/system/s_text_encoding.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SBufferedFile, "SSystem::SBufferedFile", SSystem::SSmartFile)
VSL_IMPLEMENT_DYNAMIC(SSystem::SSyncBufferedFile, "SSystem::SSyncBufferedFile",
                      SSystem::SBufferedFile)

namespace MirelGL {
SSystem::SSyncBufferedFile cin;
SSystem::SSyncBufferedFile cout;
}  // namespace MirelGL

namespace SSystem {

namespace {

// Holds the library's global mutex while it lives.
class GlobalMutexLock {
public:
    // One mutex serves all synchronised files, so a Read on one excludes a Write on another.
    GlobalMutexLock() { g_mutexGlobal->Wait(-1); }
    ~GlobalMutexLock() { g_mutexGlobal->Release(); }
    GlobalMutexLock(const GlobalMutexLock&) = delete;
    GlobalMutexLock& operator=(const GlobalMutexLock&) = delete;
};

}  // namespace

SBufferedFile::SBufferedFile(SObject* pOpener, SFileInterface* pFile, bool bOwned)
    : SSmartFile(pOpener, pFile, bOwned) {}

// Runs before the base destructor, while m_pFile can still take the pending bytes.
SBufferedFile::~SBufferedFile() {
    FlushOrDrop();
}

void SBufferedFile::ReleaseFile() {
    FlushOrDrop();
    SSmartFile::ReleaseFile();
}

// Returns 0 with the buffer empty, or 1 when the file took only part. If it takes 60 of 100
// pending bytes, the other 40 move to the front and the state stays bufferWrite. When reading, the
// file is moved back over the unread bytes: 100 held with 30 consumed seeks by -70.
int SBufferedFile::Flush() {
    if (m_nState == bufferWrite) {
        uint32_t nWritten = m_nLength;
        if (m_pFile != nullptr && m_nLength != 0) {
            nWritten = m_pFile->GetOutputStream()->Write(m_buffer, m_nLength);
        }
        if (nWritten < m_nLength) {
            // Keep what the file did not take and report it.
            std::memmove(m_buffer, m_buffer + nWritten, m_nLength - nWritten);
            m_nLength -= nWritten;
            return 1;
        }
    } else if (m_nState == bufferRead) {
        uint32_t nAhead = m_nLength - m_nReadPos;
        if (m_pFile != nullptr && nAhead != 0) {
            m_pFile->Seek(-static_cast<int64_t>(nAhead), SFILE_SEEK_CURRENT);
        }
    }
    m_nState = bufferEmpty;
    m_nLength = 0;
    m_nReadPos = 0;
    return 0;
}

// Leaves the buffer empty in every case; bytes the file refused are discarded, so callers may
// change state afterwards.
void SBufferedFile::FlushOrDrop() {
    if (Flush() != 0) {
        m_nState = bufferEmpty;
        m_nLength = 0;
        m_nReadPos = 0;
    }
}

// Overwrites the buffer from its start, so it may only be called with nothing unread or pending.
// On failure the state is unchanged.
bool SBufferedFile::Fill() {
    if (m_pFile == nullptr) {
        return false;
    }
    uint32_t n = m_pFile->GetInputStream()->Read(m_buffer, kBufferSize);
    if (n == 0) {
        return false;
    }
    m_nState = bufferRead;
    m_nLength = n;
    m_nReadPos = 0;
    return true;
}

uint32_t SBufferedFile::Read(void* pBuffer, uint32_t nBytes) {
    auto* pOut = static_cast<uint8_t*>(pBuffer);
    uint32_t nDone = 0;
    while (nDone < nBytes) {
        if (m_nState == bufferWrite) {
            FlushOrDrop();
        }
        if (m_nState == bufferEmpty && !Fill()) {
            break;
        }
        uint32_t nTake = m_nLength - m_nReadPos;
        if (nTake > nBytes - nDone) {
            nTake = nBytes - nDone;
        }
        const uint8_t* pFrom = m_buffer + m_nReadPos;
        // A 0x1A byte ends the read but is itself delivered and counted. With 41 42 1A 43
        // buffered, a request for 10 returns 3, and the next Read starts at 43.
        const void* pEof = std::memchr(pFrom, 0x1A, nTake);
        bool bEof = pEof != nullptr;
        if (bEof) {
            nTake = static_cast<uint32_t>(static_cast<const uint8_t*>(pEof) - pFrom) + 1;
        }
        std::memcpy(pOut + nDone, pFrom, nTake);
        nDone += nTake;
        m_nReadPos += nTake;
        // Emptying at once keeps the rule that bufferRead means at least one unread byte; the loop
        // relies on it to know when to call Fill.
        if (m_nReadPos >= m_nLength) {
            m_nState = bufferEmpty;
            m_nLength = 0;
            m_nReadPos = 0;
        }
        if (bEof) {
            break;
        }
    }
    return nDone;
}

uint32_t SBufferedFile::Write(const void* pBuffer, uint32_t nBytes) {
    const auto* pIn = static_cast<const uint8_t*>(pBuffer);
    uint32_t nDone = 0;
    while (nDone < nBytes) {
        if (m_nState == bufferRead) {
            Flush();
        }
        if (m_nState == bufferEmpty) {
            if (m_pFile == nullptr) {
                break;
            }
            // Nothing is pending here, so a large remainder can bypass the buffer without
            // overtaking earlier bytes.
            if (nBytes - nDone >= kBufferSize) {
                return nDone + m_pFile->GetOutputStream()->Write(pIn + nDone, nBytes - nDone);
            }
            m_nState = bufferWrite;
            m_nLength = 0;
        }
        if (m_nLength == kBufferSize && Flush() != 0) {
            // The file takes no more: the bytes held stay pending and the
            // rest is refused, so the caller sees a short write.
            return nDone;
        }
        // A successful Flush emptied the buffer, so the loop starts over to choose between direct
        // writing and buffering again.
        if (m_nState == bufferEmpty) {
            continue;
        }
        uint32_t nTake = kBufferSize - m_nLength;
        if (nTake > nBytes - nDone) {
            nTake = nBytes - nDone;
        }
        std::memcpy(m_buffer + m_nLength, pIn + nDone, nTake);
        m_nLength += nTake;
        nDone += nTake;
        // Bytes already copied count as written even if this flush fails, since they stay pending
        // for the next one.
        if (m_nLength == kBufferSize && Flush() != 0) {
            return nDone;
        }
    }
    return nDone;
}

// Gathers raw bytes up to and including 0x0A, across as many fills as needed, and decodes them
// once, so a character split between two fills stays whole. Returns 0 only when no byte could be
// read.
int SBufferedFile::ReadLine(SString& strLine) {
    strLine.Resize(0);
    if (m_nState == bufferWrite) {
        FlushOrDrop();
    }
    SArray<uint8_t> bytes;
    bool bAny = false;
    for (;;) {
        if (m_nState != bufferRead && !Fill()) {
            break;
        }
        bAny = true;
        const uint8_t* pFrom = m_buffer + m_nReadPos;
        uint32_t nHave = m_nLength - m_nReadPos;
        const void* pFeed = std::memchr(pFrom, 0x0A, nHave);
        uint32_t nTake = pFeed != nullptr
                             ? static_cast<uint32_t>(static_cast<const uint8_t*>(pFeed) - pFrom) + 1
                             : nHave;
        uint32_t nOld = bytes.GetLength();
        bytes.SetCount(nOld + nTake);
        // SetCount reports failure only by leaving the length as it was. m_nReadPos has not moved
        // yet, so these bytes stay unread.
        if (bytes.GetLength() != nOld + nTake) {
            break;  // out of memory
        }
        std::memcpy(bytes.GetData() + nOld, pFrom, nTake);
        m_nReadPos += nTake;
        if (m_nReadPos >= m_nLength) {
            // No bytes are unread at this point, so Flush does not seek and only resets the state.
            Flush();
        }
        if (pFeed != nullptr) {
            break;
        }
    }
    if (bytes.GetLength() != 0) {
        vslDecodeText(strLine, m_nLineEncoding, bytes.GetData(),
                      static_cast<int>(bytes.GetLength()));
    }
    return bAny ? 1 : 0;
}

uint32_t SBufferedFile::WriteText(const char16_t* pwszText, int64_t nLength) {
    SArray<uint8_t> bytes;
    int nCount = nLength < 0 ? -1 : static_cast<int>(nLength);
    uint32_t nBytes =
        pwszText != nullptr ? vslEncodeText(bytes, m_nLineEncoding, pwszText, nCount) : 0;
    if (nBytes != 0) {
        Write(bytes.GetData(), nBytes);
    }
    // A line feed anywhere in the buffer sends out all of it: after "ab\ncd" the "cd" is written
    // too, not held back.
    if (m_nState == bufferWrite && std::memchr(m_buffer, 0x0A, m_nLength) != nullptr) {
        Flush();
    }
    return nBytes;
}

SFileInterface* SBufferedFile::Duplicate() {
    if (m_pFile == nullptr) {
        return nullptr;
    }
    FlushOrDrop();
    return SSmartFile::Duplicate();
}

// Pending bytes count only where they reach past the file's end. With length 100 and file position
// 90, 30 pending bytes give 120; at position 10 the result stays 100.
uint64_t SBufferedFile::GetLength() {
    if (m_pFile == nullptr) {
        return 0;
    }
    uint64_t nLength = m_pFile->GetLength();
    if (m_nState == bufferWrite) {
        uint64_t nPos = GetPosition();
        if (nPos > nLength) {
            nLength = nPos;
        }
    }
    return nLength;
}

uint64_t SBufferedFile::Seek(int64_t nOffset, int32_t nOrigin) {
    if (m_pFile == nullptr) {
        return 0;
    }
    // Relative seeks need the read-ahead undone first. With the file at 100 and 70 bytes unread,
    // the caller is at 30, so moving by 5 must give 35, not 105.
    FlushOrDrop();
    return m_pFile->Seek(nOffset, nOrigin);
}

// Corrects the file's own position by what the buffer holds: unread bytes are subtracted, pending
// bytes added.
uint64_t SBufferedFile::GetPosition() {
    if (m_pFile == nullptr) {
        return 0;
    }
    uint64_t nPos = m_pFile->GetPosition();
    if (m_nState == bufferRead) {
        return nPos - (m_nLength - m_nReadPos);
    }
    if (m_nState == bufferWrite) {
        return nPos + m_nLength;
    }
    return nPos;
}

int SBufferedFile::SetEndOfFile() {
    if (m_pFile == nullptr) {
        return 1;
    }
    // The file must stand at the caller's position, not beyond the read-ahead, before its end is
    // set.
    FlushOrDrop();
    return m_pFile->SetEndOfFile();
}

// ---------------------------------------------------------------------------

SSyncBufferedFile::~SSyncBufferedFile() {
    // The standard streams go at process exit, when no other thread runs and
    // the mutex's per-thread records may be gone: flush without it.
    if (m_nState != bufferEmpty) {
        FlushOrDrop();
    }
}

int SSyncBufferedFile::Flush() {
    GlobalMutexLock lock;
    return SBufferedFile::Flush();
}

uint32_t SSyncBufferedFile::Read(void* pBuffer, uint32_t nBytes) {
    GlobalMutexLock lock;
    return SBufferedFile::Read(pBuffer, nBytes);
}

uint32_t SSyncBufferedFile::Write(const void* pBuffer, uint32_t nBytes) {
    GlobalMutexLock lock;
    return SBufferedFile::Write(pBuffer, nBytes);
}

}  // namespace SSystem
