/*
 * Keeps file contents in memory, either in one contiguous array or in fixed-size pages reached
 * through shared references. Both kinds act as files with a 32-bit position, and bulk loading
 * starts at offset 0 whatever that position is. Growth is checked by asking for the length
 * afterwards, so a failed allocation ends in a short count or an empty buffer. Duplicating the
 * paged buffer shares its existing pages: a later write into such a page shows in both buffers,
 * while length, position and pages added afterwards belong to one of them.
 */
#include "common/system/s_byte_buffer.h"

#include <cstring>

#include "common/system/s_queue_buffer.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SByteBuffer, "SSystem::SByteBuffer", SSystem::SFileInterface)
VSL_IMPLEMENT_DYNAMIC(SSystem::SSmartBuffer, "SSystem::SSmartBuffer", SSystem::SFileInterface)

namespace SSystem {

namespace {

// How far a short file may fall behind the count it was read with and still
// be padded with zeros to that count.
constexpr uint64_t kMaxPadding = 16u << 20;
// The first step of a read whose bytes are not known to be present.
constexpr uint32_t kFirstStep = 64u << 10;
// Limits how much memory a file's stated length can claim before any of its bytes have arrived.
constexpr uint32_t kMaxFirstStep = 64u << 20;

// Adds without signed overflow and saturates instead: base 10 with offset INT64_MAX gives
// INT64_MAX. The callers then clip the result to their own range.
int64_t SeekTarget(int64_t nBase, int64_t nOffset) {
    int64_t nTarget;
    if (__builtin_add_overflow(nBase, nOffset, &nTarget)) {
        return nOffset < 0 ? 0 : INT64_MAX;
    }
    return nTarget;
}

}  // namespace

// ---------------------------------------------------------------------------
// SByteBuffer

SByteBuffer::SByteBuffer(const SByteBuffer& other)
    : SFileInterface(), m_bytes(other.m_bytes), m_nPosition(other.m_nPosition) {}

void SByteBuffer::SetLength(uint32_t nLength) {
    m_bytes.SetCount(nLength);
    // Compares with the length the array really reached, which may be below nLength when it could
    // not grow.
    if (m_nPosition > m_bytes.GetLength()) {
        m_nPosition = m_bytes.GetLength();
    }
}

uint32_t SByteBuffer::Read(void* pBuffer, uint32_t nBytes) {
    uint32_t nLength = m_bytes.GetLength();
    // The owner can shrink the array through GetBytes without moving the position, so the position
    // may lie past the end here. Without this test the subtraction below would wrap to a huge
    // count.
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

uint32_t SByteBuffer::Write(const void* pBuffer, uint32_t nBytes) {
    uint32_t nLength = m_bytes.GetLength();
    if (m_nPosition >= nLength) {
        return 0;
    }
    // Bytes past the end are dropped and the count says so: with length 10 and position 8, writing
    // 5 bytes copies 2 and returns 2.
    if (nBytes > nLength - m_nPosition) {
        nBytes = nLength - m_nPosition;
    }
    std::memcpy(m_bytes.GetData() + m_nPosition, pBuffer, nBytes);
    m_nPosition += nBytes;
    return nBytes;
}

SFileInterface* SByteBuffer::Duplicate() {
    return new SByteBuffer(*this);
}

bool SByteBuffer::IsSeekable() {
    return true;
}

uint64_t SByteBuffer::GetLength() {
    return m_bytes.GetLength();
}

uint64_t SByteBuffer::Seek(int64_t nOffset, int32_t nOrigin) {
    int64_t nBase = nOrigin == SFILE_SEEK_CURRENT ? static_cast<int64_t>(m_nPosition)
                    : nOrigin == SFILE_SEEK_END   ? static_cast<int64_t>(m_bytes.GetLength())
                                                  : 0;
    // An origin that is neither current nor end counts from the start. The clip that follows keeps
    // the position within the length, unlike the paged buffer, which may be placed past its end.
    int64_t nTarget = SeekTarget(nBase, nOffset);
    if (nTarget < 0) {
        nTarget = 0;
    } else if (nTarget > static_cast<int64_t>(m_bytes.GetLength())) {
        nTarget = m_bytes.GetLength();
    }
    m_nPosition = static_cast<uint32_t>(nTarget);
    return m_nPosition;
}

uint64_t SByteBuffer::GetPosition() {
    return m_nPosition;
}

int SByteBuffer::SetEndOfFile() {
    m_bytes.SetCount(m_nPosition);
    return 0;
}

uint32_t SByteBuffer::ReadFromFile(SFileInterface* pFile, int64_t nCount) {
    if (pFile == nullptr) {
        return 0;
    }
    if (nCount < 0) {
        uint64_t nFileLength = pFile->GetLength();
        // A length of 0 may only mean that the file cannot tell its size, so the stream is drained
        // into a queue first and the array is sized once the count is known.
        if (nFileLength < 1) {
            SQueueBuffer queue;
            queue.FillFromStream(pFile->GetInputStream(), -1);
            uint32_t nRead = static_cast<uint32_t>(queue.GetLength());
            m_bytes.SetCount(0);
            m_bytes.SetCount(nRead);
            if (m_bytes.GetLength() != nRead) {
                m_bytes.SetCount(0);
                return 0;
            }
            queue.Read(m_bytes.GetData(), nRead);
            if (m_nPosition > nRead) {
                m_nPosition = nRead;
            }
            return nRead;
        }
        nCount = static_cast<int64_t>(nFileLength);
    }
    const uint32_t nWant = nCount > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(nCount);
    // The buffer grows with the bytes that arrive, in steps that double; a
    // file that says how many bytes it holds sets the first step (up to
    // 64 MiB), so a whole file is read in few steps.
    uint64_t nPresent = 0;
    // Only a seekable file is asked how much remains. For others nPresent stays 0 and the read
    // begins with the smallest step.
    if (pFile->IsSeekable()) {
        uint64_t nLength = pFile->GetLength();
        uint64_t nPos = pFile->GetPosition();
        nPresent = nLength > nPos ? nLength - nPos : 0;
    }
    const uint32_t nOldLength = m_bytes.GetLength();
    // The first step is the remaining size held between 64 KiB and 64 MiB: 10 KiB left gives 64
    // KiB, 1 MiB gives 1 MiB, and 1 GiB gives 64 MiB.
    uint32_t nStep = nPresent > kMaxFirstStep ? kMaxFirstStep
                     : nPresent > kFirstStep  ? static_cast<uint32_t>(nPresent)
                                              : kFirstStep;
    uint32_t nDone = 0;
    while (nDone < nWant) {
        // Wanting 200 KiB with a 64 KiB first step reads pieces of 64, 128 and 8 KiB. The step
        // stops doubling once it reaches 1 GiB, which keeps it within 32 bits.
        uint32_t nPiece = nWant - nDone;
        if (nPiece > nStep) {
            nPiece = nStep;
            nStep = nStep < 0x40000000u ? nStep * 2 : nStep;
        }
        uint32_t nNeed = nDone + nPiece;
        // Grows only when needed, so a buffer that is already longer is not cut while the read is
        // still going on.
        if (m_bytes.GetLength() < nNeed) {
            m_bytes.SetCount(nNeed);
            if (m_bytes.GetLength() < nNeed) {
                break;
            }
        }
        uint32_t nGot = pFile->GetInputStream()->Read(m_bytes.GetData() + nDone, nPiece);
        // A count above what was asked for cannot be real and is taken as a failed read. Adding it
        // would push nDone past the memory that was reserved.
        if (nGot > nPiece) {
            nGot = 0;
        }
        nDone += nGot;
        if (nGot < nPiece) {
            break;
        }
    }
    // A small shortfall still gives the full requested length, and a buffer that was longer than
    // nWant is cut to it. A count of 0 therefore empties the buffer.
    if (nDone == nWant || nWant - nDone <= kMaxPadding) {
        m_bytes.SetCount(nWant);
    } else {
        // Too little arrived to pad. The unused part of the last step is cut off, but the buffer
        // does not become shorter than it was before the call: from an empty buffer, 10 MiB
        // received out of 100 leaves 10 MiB.
        m_bytes.SetCount(nDone > nOldLength ? nDone : nOldLength);
    }
    if (m_nPosition > m_bytes.GetLength()) {
        m_nPosition = m_bytes.GetLength();
    }
    return nDone;
}

uint32_t SByteBuffer::ReadTextFromStream(SInputStream* pStream) {
    SQueueBuffer queue;
    queue.FillTextFromStream(pStream);
    uint32_t nRead = static_cast<uint32_t>(queue.GetLength());
    m_bytes.SetCount(0);
    m_bytes.SetCount(nRead);
    // If the array could not take all the text, the buffer is left empty and 0 is returned, not a
    // partial text. The position is then clipped to 0 as well.
    if (m_bytes.GetLength() != nRead) {
        m_bytes.SetCount(0);
        nRead = 0;
    } else {
        queue.Read(m_bytes.GetData(), nRead);
    }
    if (m_nPosition > nRead) {
        m_nPosition = nRead;
    }
    return nRead;
}

// ---------------------------------------------------------------------------
// SSmartBuffer

SSmartBuffer::SSmartBuffer(const SSmartBuffer& other) : SFileInterface() {
    SharePages(other);
}

void SSmartBuffer::SharePages(const SSmartBuffer& other) {
    // Sharing with itself must stop here, because RemoveAll below would let go of the very pages
    // that are to be shared.
    if (&other == this) {
        return;
    }
    RemoveAll();
    uint32_t nPages = other.m_pages.GetLength();
    m_pages.SetLength(nPages);
    if (m_pages.GetLength() != nPages) {
        m_pages.RemoveAll();
        return;
    }
    for (uint32_t i = 0; i < nPages; ++i) {
        // Each buffer gets its own reference object for the same target, so either one can drop
        // its pages without touching the other's array. Missing pages stay missing.
        const SSyncReference* pRef = other.m_pages.GetAt(i);
        if (pRef != nullptr && pRef->GetTarget() != nullptr) {
            m_pages[i] = new SSyncReference(pRef->GetTarget());
        }
    }
    m_nPosition = other.m_nPosition;
    m_nLength = other.m_nLength;
}

void SSmartBuffer::RemoveAll() {
    m_pages.RemoveAll();
    m_nPosition = 0;
    m_nLength = 0;
}

uint8_t* SSmartBuffer::PageBytes(uint32_t nIndex) const {
    const SSyncReference* pRef = m_pages.GetAt(nIndex);
    if (pRef == nullptr) {
        return nullptr;
    }
    SByteBuffer* pPage = vslDynamicCast<SByteBuffer>(pRef->GetTarget());
    return pPage != nullptr ? pPage->GetBuffer() : nullptr;
}

SByteBuffer* SSmartBuffer::GetPage(uint32_t nIndex) {
    // Asking for a page beyond the array lengthens it up to that index. Entries skipped over hold
    // no page, and reading them gives zeros.
    if (nIndex >= m_pages.GetLength()) {
        m_pages.SetLength(nIndex + 1);
        if (m_pages.GetLength() <= nIndex) {
            return nullptr;
        }
    }
    SSyncReference* pRef = m_pages.GetAt(nIndex);
    if (pRef != nullptr) {
        if (SByteBuffer* pPage = vslDynamicCast<SByteBuffer>(pRef->GetTarget())) {
            return pPage;
        }
    }
    SByteBuffer* pPage = new SByteBuffer;
    if (pPage == nullptr) {
        return nullptr;
    }
    pPage->SetLength(kPageSize);
    // Callers copy up to a whole page into the buffer without checking its size, so a page that
    // did not reach full length must not be handed out.
    if (pPage->GetLength() != kPageSize) {
        delete pPage;
        return nullptr;
    }
    SSmartObject* pHolder = new SSmartObject(static_cast<SFileOpener*>(pPage));
    if (pHolder == nullptr) {
        delete pPage;
        return nullptr;
    }
    // A reference that exists but leads to no byte buffer is kept and given the new page. Only an
    // empty entry gets a new reference.
    if (pRef == nullptr) {
        pRef = new SSyncReference;
        if (pRef == nullptr) {
            delete pHolder;
            return nullptr;
        }
        m_pages[nIndex] = pRef;
    }
    pRef->SetTarget(pHolder);
    return pPage;
}

uint32_t SSmartBuffer::Read(void* pBuffer, uint32_t nBytes) {
    if (m_nPosition >= m_nLength) {
        return 0;
    }
    if (nBytes > m_nLength - m_nPosition) {
        nBytes = m_nLength - m_nPosition;
    }
    auto* pDest = static_cast<uint8_t*>(pBuffer);
    uint32_t nDone = 0;
    while (nDone < nBytes) {
        uint32_t nOffset = m_nPosition + nDone;
        // Splits the request at page borders: 10 bytes from position 16380 take 4 from the end of
        // page 0 and 6 from the start of page 1.
        uint32_t nIn = nOffset % kPageSize;
        uint32_t nPiece = kPageSize - nIn;
        if (nPiece > nBytes - nDone) {
            nPiece = nBytes - nDone;
        }
        const uint8_t* pPage = PageBytes(nOffset / kPageSize);
        if (pPage != nullptr) {
            std::memcpy(pDest + nDone, pPage + nIn, nPiece);
        } else {
            std::memset(pDest + nDone, 0, nPiece);
        }
        nDone += nPiece;
    }
    m_nPosition += nDone;
    return nDone;
}

uint32_t SSmartBuffer::Write(const void* pBuffer, uint32_t nBytes) {
    // Cuts the request so that position plus count stays within 32 bits. Otherwise nOffset would
    // wrap and the write would land in the first pages.
    if (nBytes > 0xFFFFFFFFu - m_nPosition) {
        nBytes = 0xFFFFFFFFu - m_nPosition;
    }
    const auto* pSource = static_cast<const uint8_t*>(pBuffer);
    uint32_t nDone = 0;
    while (nDone < nBytes) {
        uint32_t nOffset = m_nPosition + nDone;
        uint32_t nIn = nOffset % kPageSize;
        uint32_t nPiece = kPageSize - nIn;
        if (nPiece > nBytes - nDone) {
            nPiece = nBytes - nDone;
        }
        SByteBuffer* pPage = GetPage(nOffset / kPageSize);
        if (pPage == nullptr) {
            break;
        }
        std::memcpy(pPage->GetBuffer() + nIn, pSource + nDone, nPiece);
        nDone += nPiece;
    }
    m_nPosition += nDone;
    // The length follows the position, so writing after a seek past the end also takes the gap
    // into the length.
    if (m_nLength < m_nPosition) {
        m_nLength = m_nPosition;
    }
    return nDone;
}

SFileInterface* SSmartBuffer::Duplicate() {
    return new SSmartBuffer(*this);
}

bool SSmartBuffer::IsSeekable() {
    return true;
}

uint64_t SSmartBuffer::GetLength() {
    return m_nLength;
}

uint64_t SSmartBuffer::Seek(int64_t nOffset, int32_t nOrigin) {
    int64_t nBase = nOrigin == SFILE_SEEK_CURRENT ? static_cast<int64_t>(m_nPosition)
                    : nOrigin == SFILE_SEEK_END   ? static_cast<int64_t>(m_nLength)
                                                  : 0;
    int64_t nTarget = SeekTarget(nBase, nOffset);
    if (nTarget < 0) {
        // The limit is the 32-bit range and not the length. A position past the end makes Read
        // return 0 until a write extends the buffer.
        nTarget = 0;
    } else if (nTarget > 0xFFFFFFFFll) {
        nTarget = 0xFFFFFFFFll;
    }
    m_nPosition = static_cast<uint32_t>(nTarget);
    return m_nPosition;
}

uint64_t SSmartBuffer::GetPosition() {
    return m_nPosition;
}

int SSmartBuffer::SetEndOfFile() {
    m_nLength = m_nPosition;
    return 0;
}

uint32_t SSmartBuffer::FillFromStream(SInputStream* pStream, int64_t nCount) {
    if (pStream == nullptr) {
        return 0;
    }
    const uint64_t nWant = nCount < 0 ? 0xFFFFFFFFull
                           : static_cast<uint64_t>(nCount) > 0xFFFFFFFFull
                               ? 0xFFFFFFFFull
                               : static_cast<uint64_t>(nCount);
    uint32_t nDone = 0;
    while (nDone < nWant) {
        uint32_t nIn = nDone % kPageSize;
        uint32_t nPiece = kPageSize - nIn;
        if (nPiece > nWant - nDone) {
            nPiece = static_cast<uint32_t>(nWant - nDone);
        }
        // The page is made before the stream is read. Draining a stream of exactly 16384 bytes
        // into an empty buffer therefore leaves two pages and a length of 16384.
        SByteBuffer* pPage = GetPage(nDone / kPageSize);
        if (pPage == nullptr) {
            break;
        }
        uint32_t nGot = pStream->Read(pPage->GetBuffer() + nIn, nPiece);
        if (nGot > nPiece) {
            nGot = 0;
        }
        nDone += nGot;
        // Only an empty read ends the loop, so a stream may deliver in small portions. After 1000
        // bytes the next read asks for the remaining 15384 of the same page.
        if (nGot == 0) {
            break;
        }
    }
    m_nLength = nDone;
    return nDone;
}

uint32_t SSmartBuffer::WriteToStream(SOutputStream* pStream, int64_t nCount) {
    if (pStream == nullptr) {
        return 0;
    }
    uint32_t nWant = m_nLength;
    if (nCount >= 0 && static_cast<uint64_t>(nCount) < nWant) {
        nWant = static_cast<uint32_t>(nCount);
    }
    uint32_t nDone = 0;
    while (nDone < nWant) {
        uint32_t nIn = nDone % kPageSize;
        uint32_t nPiece = kPageSize - nIn;
        if (nPiece > nWant - nDone) {
            nPiece = nWant - nDone;
        }
        const uint8_t* pPage = PageBytes(nDone / kPageSize);
        // Read fills a missing page with zeros, but here it ends the output, so the returned count
        // can be below the length.
        if (pPage == nullptr) {
            break;
        }
        uint32_t nPut = pStream->Write(pPage + nIn, nPiece);
        if (nPut > nPiece) {
            nPut = 0;
        }
        nDone += nPut;
        if (nPut < nPiece) {
            break;
        }
    }
    return nDone;
}

}  // namespace SSystem
