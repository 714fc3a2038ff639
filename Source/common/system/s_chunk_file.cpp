/*
 * Reads and writes a file made of a fixed header followed by nested chunks, each with a tag, a
 * 64-bit body length and a body. The base class confines access to a window of an underlying file
 * and uses that file's own position. The chunk file keeps a stack of open records, and the top one
 * sets the window: descending pushes a record, ascending pops it. When writing, a chunk's length
 * is first stored as 0 and filled in on ascent, so every descent needs its ascent, or a Close that
 * makes up for it.
 */
#include "common/system/s_chunk_file.h"

#include <cstring>

#include "common/base/archive/vmc_file.h"
#include "common/base/vsl_result.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SFileDomainInterface, "SSystem::SFileDomainInterface",
                      SSystem::SFileInterface)
VSL_IMPLEMENT_DYNAMIC(SSystem::SChunkFile, "SSystem::SChunkFile", SSystem::SFileDomainInterface)

namespace SSystem {

namespace {

constexpr uint8_t kSignature[8] = {'Z', 'a', 'v', 'r', 'a', 0x1A, 0x00, 0x00};

// Stores the lowest byte first whatever the host's byte order: 0x11223344 becomes 44 33 22 11. The
// three functions after this one use the same order.
void StoreU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
void StoreU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
uint32_t LoadU32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}
uint64_t LoadU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// window

SFileDomainInterface::SFileDomainInterface(SFileInterface* pFile, bool bOwned, uint32_t nMode,
                                           uint64_t nOffset, uint64_t nLength)
    : m_pFile(pFile),
      m_bOwned(bOwned ? 1 : 0),
      m_nMode(nMode),
      m_nOffset(nOffset),
      m_nLength(nLength) {}

SFileDomainInterface::~SFileDomainInterface() {
    DropFile();
}

// Deletes the file only when it is owned, but clears the pointer either way. A second call, as
// when Close is followed by the base destructor, then does nothing.
void SFileDomainInterface::DropFile() {
    if (m_pFile != nullptr && m_bOwned != 0) {
        delete m_pFile;
    }
    m_pFile = nullptr;
    m_bOwned = 0;
}

namespace {

// The part of nBytes that fits in a window ending at nEnd from position nPos;
// 0 at or past its end.
uint32_t FitToWindow(uint64_t nPos, uint64_t nEnd, uint32_t nBytes) {
    if (nPos >= nEnd) {
        return 0;
    }
    return nBytes > nEnd - nPos ? static_cast<uint32_t>(nEnd - nPos) : nBytes;
}

}  // namespace

uint32_t SFileDomainInterface::Read(void* pBuffer, uint32_t nBytes) {
    if (m_pFile == nullptr) {
        return 0;
    }
    // The position is absolute in the underlying file, so it is compared with the window's
    // absolute end. Moving that file from elsewhere also moves this window's position.
    nBytes = FitToWindow(m_pFile->GetPosition(), m_nOffset + m_nLength, nBytes);
    return nBytes != 0 ? m_pFile->GetInputStream()->Read(pBuffer, nBytes) : 0;
}

uint32_t SFileDomainInterface::Write(const void* pBuffer, uint32_t nBytes) {
    if (m_pFile == nullptr) {
        return 0;
    }
    // In write mode the window grows instead of clipping: at offset 100 with length 0, writing 20
    // bytes moves the file to 120 and makes the length 20. Overwriting inside the window leaves
    // the length alone.
    if (IsWriteMode()) {
        uint32_t nDone = m_pFile->GetOutputStream()->Write(pBuffer, nBytes);
        uint64_t nPos = m_pFile->GetPosition();
        if (nPos > m_nOffset && nPos - m_nOffset > m_nLength) {
            m_nLength = nPos - m_nOffset;
        }
        return nDone;
    }
    nBytes = FitToWindow(m_pFile->GetPosition(), m_nOffset + m_nLength, nBytes);
    return nBytes != 0 ? m_pFile->GetOutputStream()->Write(pBuffer, nBytes) : 0;
}

SFileInterface* SFileDomainInterface::Duplicate() {
    if (m_pFile == nullptr) {
        return new SFileDomainInterface;
    }
    // The new window owns the duplicated file and starts at the window's beginning, not at this
    // one's position. When no duplicate can be made, the caller gets a window made without a file,
    // not null.
    SFileInterface* pCopy = m_pFile->Duplicate();
    if (pCopy == nullptr) {
        return new SFileDomainInterface;
    }
    pCopy->Seek(static_cast<int64_t>(m_nOffset), SFILE_SEEK_BEGIN);
    return new SFileDomainInterface(pCopy, true, m_nMode, m_nOffset, m_nLength);
}

bool SFileDomainInterface::IsSeekable() {
    return m_pFile != nullptr && m_pFile->IsSeekable();
}

uint64_t SFileDomainInterface::GetLength() {
    return m_nLength;
}

uint64_t SFileDomainInterface::Seek(int64_t nOffset, int32_t nOrigin) {
    if (m_pFile == nullptr) {
        return 0;
    }
    // Targets are absolute positions in the underlying file, computed with
    // a sign so that a move before the window's start is seen as such.
    __int128 base = nOrigin == SFILE_SEEK_CURRENT ? static_cast<__int128>(m_pFile->GetPosition())
                    : nOrigin == SFILE_SEEK_END   ? static_cast<__int128>(m_nOffset) + m_nLength
                                                  : static_cast<__int128>(m_nOffset);
    // With offset 100 and length 50, seeking -60 from the end gives 150 - 60 = 90, which lies
    // before the window, so the file goes to 100 and the result is 0.
    __int128 target = base + nOffset;
    uint64_t nTarget;
    if (target <= static_cast<__int128>(m_nOffset)) {
        nTarget = m_nOffset;
    } else if (IsWriteMode()) {
        // The underlying Seek takes a signed 64-bit offset, which sets the upper limit. In write
        // mode, moving past the end lengthens the window even before anything is written there.
        nTarget = target > static_cast<__int128>(INT64_MAX) ? static_cast<uint64_t>(INT64_MAX)
                                                            : static_cast<uint64_t>(target);
        if (nTarget - m_nOffset > m_nLength) {
            m_nLength = nTarget - m_nOffset;
        }
    } else {
        __int128 end = static_cast<__int128>(m_nOffset) + m_nLength;
        nTarget = static_cast<uint64_t>(target > end ? end : target);
    }
    uint64_t nNew = m_pFile->Seek(static_cast<int64_t>(nTarget), SFILE_SEEK_BEGIN);
    return nNew >= m_nOffset ? nNew - m_nOffset : 0;
}

uint64_t SFileDomainInterface::GetPosition() {
    if (m_pFile == nullptr) {
        return 0;
    }
    uint64_t nPos = m_pFile->GetPosition();
    // A file position before the window is reported as 0, since the unsigned difference would
    // wrap.
    return nPos >= m_nOffset ? nPos - m_nOffset : 0;
}

int SFileDomainInterface::SetEndOfFile() {
    if (m_pFile == nullptr || !IsWriteMode()) {
        return 1;
    }
    // The underlying file is cut at its current position, and the window's length is then taken
    // from that position.
    m_pFile->SetEndOfFile();
    uint64_t nPos = m_pFile->GetPosition();
    if (nPos > m_nOffset) {
        m_nLength = nPos - m_nOffset;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// chunk file

void SChunkFile::FILE_HEADER::Initialize(uint32_t nFileType, const char* pszDescription) {
    std::memcpy(m_signature, kSignature, sizeof(m_signature));
    m_nFileType = nFileType;
    m_nReserved = 0;
    // Clearing the field first pads a short description with zeros. One that fills the field is
    // cut to its size and has no terminating zero.
    std::memset(m_description, 0, sizeof(m_description));
    if (pszDescription != nullptr) {
        size_t n = std::strlen(pszDescription);
        std::memcpy(m_description, pszDescription,
                    n < sizeof(m_description) ? n : sizeof(m_description));
    }
}

// Lays out the fields at fixed offsets: signature at 0, type at 8, reserved word at 12 and
// description at 16, 64 bytes in all. Load must mirror any change made here.
void SChunkFile::FILE_HEADER::Store(uint8_t bytes[kHeaderSize]) const {
    std::memcpy(bytes, m_signature, 8);
    StoreU32(bytes + 8, m_nFileType);
    StoreU32(bytes + 12, m_nReserved);
    std::memcpy(bytes + 16, m_description, 48);
}

void SChunkFile::FILE_HEADER::Load(const uint8_t bytes[kHeaderSize]) {
    std::memcpy(m_signature, bytes, 8);
    m_nFileType = LoadU32(bytes + 8);
    m_nReserved = LoadU32(bytes + 12);
    std::memcpy(m_description, bytes + 16, 48);
}

SChunkFile::~SChunkFile() {
    // Chunks still open get their lengths written while the file is there. The result is lost
    // here, so a caller that must know about a failure calls Close itself.
    SChunkFile::Close();
}

bool SChunkFile::MatchChunkId(const uint8_t tag[kTagSize], const char* pszName) {
    uint8_t wanted[kTagSize];
    VMCFile::MakeTag(wanted, pszName != nullptr ? pszName : "");
    return std::memcmp(tag, wanted, kTagSize) == 0;
}

// Must run after each push or pop. m_pCurrent points into the array's storage, which may move when
// the array changes, and the window fields are copies of the top record.
void SChunkFile::SetWindowToTop() {
    uint32_t n = m_records.GetLength();
    m_pCurrent = n != 0 ? &m_records[n - 1] : nullptr;
    m_nOffset = m_pCurrent != nullptr ? m_pCurrent->m_nStart : 0;
    m_nLength = m_pCurrent != nullptr ? m_pCurrent->m_nLength : 0;
}

int SChunkFile::Open(SFileInterface* pFile, bool bOwned, uint32_t nMode,
                     const FILE_HEADER* pHeader) {
    // Any earlier file is closed first, even if this call then fails. The new file is taken over
    // only at the end, so after a failure it stays with the caller, whatever bOwned says.
    Close();
    if (pFile == nullptr) {
        return 1;
    }
    uint8_t bytes[kHeaderSize];
    if ((nMode & modeWrite) != 0) {
        if (pHeader == nullptr) {
            return 1;
        }
        pHeader->Store(bytes);
        if (pFile->GetOutputStream()->Write(bytes, kHeaderSize) != kHeaderSize) {
            return 1;
        }
        m_header = *pHeader;
    } else {
        // Reading ignores pHeader. A short header or a wrong signature fails before m_header is
        // changed, but the bytes read have already moved the file's position.
        if (pFile->GetInputStream()->Read(bytes, kHeaderSize) != kHeaderSize ||
            std::memcmp(bytes, kSignature, sizeof(kSignature)) != 0) {
            return 1;
        }
        m_header.Load(bytes);
    }
    // The bottom record stands for everything after the file header and has no chunk header of its
    // own. In a 1000-byte file with the position at 64, it is 936 bytes long.
    CHUNK_RECORD bottom{};
    bottom.m_nStart = pFile->GetPosition();
    uint64_t nFileLength = pFile->GetLength();
    bottom.m_nLength = nFileLength > bottom.m_nStart ? nFileLength - bottom.m_nStart : 0;
    m_records.SetCount(0);
    m_records.AddElement(bottom);
    m_bCutShort = false;
    m_pFile = pFile;
    m_bOwned = bOwned ? 1 : 0;
    m_nMode = nMode;
    SetWindowToTop();
    return 0;
}

int SChunkFile::Close() {
    int nResult = 0;
    if (m_pFile != nullptr && IsWriteMode()) {
        while (m_records.GetLength() > 1) {
            // A failed ascent leaves its record on the stack, so the loop has to stop or it would
            // never end. The file is let go all the same, and the result is 1.
            if (AscendChunk() != 0) {
                nResult = 1;
                break;
            }
        }
    }
    m_records.SetCount(0);
    m_pCurrent = nullptr;
    DropFile();
    m_nMode = 0;
    m_nOffset = 0;
    m_nLength = 0;
    return nResult;
}

int SChunkFile::DescendChunk(const char* pszTag) {
    if (m_pFile == nullptr || m_pCurrent == nullptr) {
        return 1;
    }
    CHUNK_RECORD record{};
    uint8_t header[kRecordHeaderSize];
    if (IsWriteMode()) {
        if (pszTag == nullptr) {
            return 1;
        }
        VMCFile::MakeTag(record.m_tag, pszTag);
        std::memcpy(header, record.m_tag, kTagSize);
        // The length is not known yet, so 0 holds its place until AscendChunk. The header goes
        // through the window's Write, which makes the enclosing chunk grow by it.
        StoreU64(header + kTagSize, 0);
        if (SFileDomainInterface::Write(header, kRecordHeaderSize) != kRecordHeaderSize) {
            vslTrace("failed to write chunk header '%s'\n", pszTag);
            return 1;
        }
        record.m_nStart = m_pFile->GetPosition();
        record.m_nLength = 0;
    } else {
        for (;;) {
            // The search runs forward from the current position within the enclosing chunk and
            // does not wrap around. Reading nothing is its normal end. A missing tag leaves the
            // position at the point where the search ended, so chunks passed over are not found by
            // a later call.
            const uint32_t nHeader = SFileDomainInterface::Read(header, kRecordHeaderSize);
            if (nHeader != kRecordHeaderSize) {
                // a header the record holding it ends inside
                if (nHeader != 0) {
                    m_bCutShort = true;
                }
                return 1;
            }
            std::memcpy(record.m_tag, header, kTagSize);
            record.m_nLength = LoadU64(header + kTagSize);
            if (pszTag == nullptr || MatchChunkId(record.m_tag, pszTag)) {
                break;
            }
            // Skip the body, never past the end of the current record.
            uint64_t nHere = GetPosition();
            uint64_t nLeft = m_nLength > nHere ? m_nLength - nHere : 0;
            // With 88 bytes left and a stated length of 500, only 88 are skipped, and the next
            // header read finds the end.
            uint64_t nSkip = record.m_nLength < nLeft ? record.m_nLength : nLeft;
            if (record.m_nLength > nLeft) {
                m_bCutShort = true;
            }
            Seek(static_cast<int64_t>(nHere + nSkip), SFILE_SEEK_BEGIN);
        }
        record.m_nStart = m_pFile->GetPosition();
        // A body that runs past its parent's end is cut at that end.
        uint64_t nParentEnd = m_nOffset + m_nLength;
        // If the parent ends at 200 and the body starts at 150, a stated length of 80 is reduced
        // to 50.
        uint64_t nRoom = nParentEnd > record.m_nStart ? nParentEnd - record.m_nStart : 0;
        if (record.m_nLength > nRoom) {
            record.m_nLength = nRoom;
            m_bCutShort = true;
        }
    }
    uint32_t nDepth = m_records.GetLength();
    m_records.AddElement(record);
    if (m_records.GetLength() != nDepth + 1) {
        return 1;  // out of memory
    }
    SetWindowToTop();
    return 0;
}

int SChunkFile::AscendChunk() {
    if (m_pFile == nullptr) {
        return 1;
    }
    uint32_t nDepth = m_records.GetLength();
    // The bottom record is not popped. Ascending from it succeeds and changes nothing.
    if (nDepth <= 1) {
        return 0;
    }
    uint64_t nBodyEnd = m_nOffset + m_nLength;
    if (IsWriteMode()) {
        CHUNK_RECORD& record = m_records[nDepth - 1];
        // Writes and seeks lengthen only the window, so its length is copied into the record
        // before the header is written again.
        record.m_nLength = m_nLength;
        uint8_t header[kRecordHeaderSize];
        std::memcpy(header, record.m_tag, kTagSize);
        StoreU64(header + kTagSize, record.m_nLength);
        // The header lies just before the window, where the window's own Seek cannot go, so the
        // underlying file is used directly.
        m_pFile->Seek(static_cast<int64_t>(m_nOffset - kRecordHeaderSize), SFILE_SEEK_BEGIN);
        if (m_pFile->GetOutputStream()->Write(header, kRecordHeaderSize) != kRecordHeaderSize) {
            m_pFile->Seek(static_cast<int64_t>(nBodyEnd), SFILE_SEEK_BEGIN);
            return 1;
        }
        // Returns to the end of the body, so that the next chunk follows this one and does not
        // overwrite it.
        m_pFile->Seek(static_cast<int64_t>(nBodyEnd), SFILE_SEEK_BEGIN);
        m_records.SetCount(nDepth - 1);
        CHUNK_RECORD& parent = m_records[nDepth - 2];
        // The parent must cover the finished child: a parent starting at 64 with a child ending at
        // 184 is at least 120 long. Each ascent passes the growth up one level.
        uint64_t nCovered = nBodyEnd - parent.m_nStart;
        if (nCovered > parent.m_nLength) {
            parent.m_nLength = nCovered;
        }
    } else {
        // Skips whatever was left unread, so the next DescendChunk starts at the following
        // sibling's header.
        m_pFile->Seek(static_cast<int64_t>(nBodyEnd), SFILE_SEEK_BEGIN);
        m_records.SetCount(nDepth - 1);
    }
    SetWindowToTop();
    return 0;
}

}  // namespace SSystem
