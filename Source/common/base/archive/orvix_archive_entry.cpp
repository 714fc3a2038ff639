// The archive's entries: opening one sets up the entry's coding (the
// shared OrvixEntryCoder, which holds the chain of each encoding and its
// check word), reading and writing go through it, and closing finishes it
// and stores or verifies the check word.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/base/archive/orvix_archive.h"
#include "common/base/vsl_file_interface.h"
#include "common/base/vsl_string.h"

using Platform::CriticalSectionLock;

namespace {

constexpr const char* kEntryFileDataTag = "filedata";
// Whole-entry decoding reserves at most this much before the data arrives;
// the memory file grows as it is written.
constexpr uint32_t kWholeEntryReserve = 16u << 20;

}  // namespace

// The coder decides, so OpenFile and RewriteEntry accept just the encodings it can handle and
// refuse an entry before any record is touched.
bool OrvixArchive::IsEncodingAvailable(uint32_t nEncoding) {
    return OrvixEntryCoder::IsEncodingAvailable(nEncoding);
}

// The default lets DecodeWhole run to the end; a derived class overrides it to show progress or to
// stop the decoding.
int OrvixArchive::OnProgress(uint32_t, uint32_t) {
    return 0;
}

// The coder goes first because its chain works on m_pEntryFile; deleting the file before that
// would leave the chain with a dangling pointer. Calling this with nothing set up is harmless to
// the pointer, as deleting null does nothing.
void OrvixArchive::ReleaseEntryCoding() {
    m_coder.Release();
    delete m_pEntryFile;
    m_pEntryFile = nullptr;
}

void OrvixArchive::ReleaseWholeEntry() {
    delete m_pWholeEntry;
    m_pWholeEntry = nullptr;
}

int OrvixArchive::OpenFile(const char* pszName, const char* pszPassword, int bStreaming) {
    CriticalSectionLock lock(m_csLock);
    // One entry is open at a time. The result of this implied close is not passed on, so a caller
    // who needs the check of the previous entry calls CloseFile itself. CloseFile takes m_csLock
    // again, so the lock must be re-entrant.
    if (m_pOpenEntry != nullptr) {
        CloseFile();
    }
    FILE_INFO* pEntry = FindEntry(pszName, false);
    if (pEntry == nullptr || !IsEncodingAvailable(pEntry->m_nEncoding)) {
        return 1;
    }
    // Write failures are collected per entry: Write sets the flag and CloseFile reports it.
    m_bWriteFailed = 0;
    return IsWritingLevel() ? OpenForWriting(pEntry, pszPassword)
                            : OpenForReading(pEntry, pszPassword, bStreaming);
}

int OrvixArchive::OpenForWriting(FILE_INFO* pEntry, const char* pszPassword) {
    // Taken before the record is entered, since the listing keeps the offset of the record's
    // header, not of its body; OpenForReading seeks to it and then descends.
    uint64_t nOffset = VMCFile::GetLargePosition();
    if (DescendRecord(kEntryFileDataTag) != 0) {
        return 1;
    }
    pEntry->m_nOffset = nOffset;
    if (pEntry->m_nEncoding != ORVIX_ENCODING_STORED) {
        m_pEntryFile = new SVSLFileInterface(GetFile(), false);
        uint32_t nCipherWord = 0;
        bool bGood =
            m_pEntryFile != nullptr &&
            m_coder.BeginWrite(m_pEntryFile, pEntry->m_nEncoding, pszPassword, &nCipherWord) == 0;
        if (bGood && OrvixEntryCoder::HasCrcExtraInfo(pEntry->m_nEncoding)) {
            // 8 bytes of extra info: the CRC-32, stored at the close, and
            // the cipher word.
            uint8_t extra[OrvixEntryCoder::kCrcExtraInfoSize] = {};
            for (uint32_t i = 0; i < 4; ++i) {
                // Low byte first, behind the four CRC bytes: a cipher word of 0x11223344 gives 44
                // 33 22 11 in bytes 4 to 7.
                extra[4 + i] = uint8_t(nCipherWord >> (8 * i));
            }
            // A longer block is overwritten in place so that the bytes after the first 8 and its
            // length survive; a block of 8 bytes or fewer is replaced by one of exactly 8.
            if (pEntry->m_nExtraInfoLength > OrvixEntryCoder::kCrcExtraInfoSize) {
                std::memcpy(pEntry->m_pExtraInfo, extra, sizeof(extra));
            } else {
                bGood = pEntry->SetExtraInfo(extra, sizeof(extra));
            }
        }
        // m_pOpenEntry is not set yet, so undoing the coding and leaving the record again is
        // enough to be back at the folder level with no entry open.
        if (!bGood) {
            ReleaseEntryCoding();
            AscendRecord();
            return 1;
        }
    }
    m_bEntryWriting = 1;
    m_pOpenEntry = pEntry;
    return 0;
}

int OrvixArchive::OpenForReading(FILE_INFO* pEntry, const char* pszPassword, int bStreaming) {
    // The offset comes from the listing and SeekLarge takes a signed value; anything above
    // INT64_MAX would turn negative in the cast.
    if (pEntry->m_nOffset > uint64_t(INT64_MAX)) {
        return 1;
    }
    VMCFile::SeekLarge(int64_t(pEntry->m_nOffset), VSL_FILE_BEGIN);
    if (DescendRecord(nullptr) != 0) {
        return 1;
    }
    // Bytes of the body as stored, which for a coded entry is not its plain size; the coder gets
    // both lengths.
    const uint64_t nBodyLength = VMCFile::GetLargeLength();
    m_bEntryWriting = 0;
    if (pEntry->m_nEncoding == ORVIX_ENCODING_STORED) {
        // A stored body is the entry's bytes exactly; anything else is a
        // damaged archive that would read short (or long).
        if (nBodyLength != pEntry->m_nSize) {
            AscendRecord();
            return 1;
        }
        m_pOpenEntry = pEntry;
        return 0;
    }
    m_pEntryFile = new SVSLFileInterface(GetFile(), false);
    if (m_pEntryFile == nullptr ||
        m_coder.BeginRead(m_pEntryFile, GetRecordBodyStart(), nBodyLength, pEntry->m_nEncoding,
                          pEntry->m_pExtraInfo, pEntry->m_nExtraInfoLength, pEntry->m_nSize,
                          pszPassword) != 0) {
        ReleaseEntryCoding();
        AscendRecord();
        return 1;
    }
    // Set before the whole-entry decoding, so a failure or an abort there has to clear it again
    // along with the coding, the memory file and the entered record.
    m_pOpenEntry = pEntry;
    // Entries of 4 GiB or more are streamed: a memory file holds less.
    if (bStreaming || pEntry->m_nSize > 0xFFFFFFFFu) {
        return 0;
    }
    int nResult = DecodeWhole(pEntry);
    if (nResult != 0) {
        m_pOpenEntry = nullptr;
        ReleaseEntryCoding();
        ReleaseWholeEntry();
        AscendRecord();
    }
    return nResult;
}

// Decodes the entry into m_pWholeEntry block by block, then verifies it and drops the coder, so
// later reads and seeks go to memory. On failure it leaves the cleanup to OpenForReading. An empty
// entry skips the loop and OnProgress but is still checked.
int OrvixArchive::DecodeWhole(FILE_INFO* pEntry) {
    const uint64_t nSize = pEntry->m_nSize;
    if (nSize > 0xFFFFFFFFu) {
        return 1;  // a memory file holds less than 4 GiB
    }
    EMemoryFile* pMemory = new EMemoryFile;
    if (pMemory == nullptr) {
        return 1;
    }
    m_pWholeEntry = pMemory;
    pMemory->Create(uint32_t(std::min<uint64_t>(nSize, kWholeEntryReserve)));
    std::vector<uint8_t> block(kBlockSize);
    uint32_t nDone = 0;
    while (nDone < nSize) {
        // The last block is cut to what remains: 40000 bytes decode as 16384, 16384 and 7232, with
        // OnProgress seeing 16384, 32768 and 40000. As nSize fits 32 bits, nDone cannot wrap.
        uint32_t n = uint32_t(std::min<uint64_t>(kBlockSize, nSize - nDone));
        uint32_t nRead = m_coder.Read(block.data(), n);
        // Fewer bytes than asked for means the coded data ended early or is damaged, as n never
        // goes past the entry's plain size.
        if (nRead < n || pMemory->Write(block.data(), nRead) != nRead) {
            return 1;
        }
        nDone += nRead;
        int nProgress = OnProgress(nDone, uint32_t(nSize));
        if (nProgress != 0) {
            return nProgress;
        }
    }
    int nChecked = m_coder.EndRead();
    ReleaseEntryCoding();
    if (nChecked != 0) {
        return 1;
    }
    // Writing left the position at the end; the caller's first Read must start at byte 0.
    pMemory->Seek(0, VSL_FILE_BEGIN);
    return 0;
}

int OrvixArchive::CloseFile() {
    CriticalSectionLock lock(m_csLock);
    if (m_pOpenEntry == nullptr) {
        ReleaseWholeEntry();
        return 0;
    }
    int nResult = 0;
    if (m_bEntryWriting != 0) {
        if (m_coder.IsWriting()) {
            // Check kind and plain byte count are taken while the coder is still writing, before
            // EndWrite finishes the stream.
            const bool bCrc = m_coder.GetCheckKind() == OrvixEntryCoder::CHECK_CRC;
            const uint64_t nTotal = m_coder.GetTotal();
            uint32_t nCrc = 0;
            if (m_coder.EndWrite(&nCrc) != 0) {
                nResult = 1;
            }
            uint8_t* p = m_pOpenEntry->m_pExtraInfo;
            if (bCrc && p != nullptr &&
                m_pOpenEntry->m_nExtraInfoLength >= OrvixEntryCoder::kCrcExtraInfoSize) {
                for (uint32_t i = 0; i < 4; ++i) {
                    // Fills the first four bytes that OpenForWriting left at zero, low byte first:
                    // 0xAABBCCDD becomes DD CC BB AA. The cipher word behind them stays.
                    p[i] = uint8_t(nCrc >> (8 * i));
                }
            }
            m_pOpenEntry->m_nSize = nTotal;
        } else {
            uint64_t nPosition = VMCFile::GetLargePosition();
            uint64_t nLength = VMCFile::GetLargeLength();
            // The greater of the two, so a seek back before the close does not shorten the entry:
            // position 40 with length 100 gives 100.
            m_pOpenEntry->m_nSize = std::max(nPosition, nLength);
        }
        if (m_bWriteFailed != 0) {
            nResult = 1;
        }
    } else if (m_pWholeEntry == nullptr && m_coder.IsReading()) {
        // Only a streamed entry is checked here; DecodeWhole has already checked one held in
        // memory, and a stored entry has no check word.
        nResult = m_coder.EndRead();
    }
    m_pOpenEntry = nullptr;
    m_bEntryWriting = 0;
    ReleaseEntryCoding();
    // Balances the DescendRecord made when the entry was opened, also after a failed check, so the
    // folder level is current again whatever the result.
    if (AscendRecord() != 0) {
        nResult = 1;
    }
    ReleaseWholeEntry();
    return nResult;
}

int OrvixArchive::RewriteEntry(const char* pszName, uint32_t nEncoding) {
    CriticalSectionLock lock(m_csLock);
    if (m_pOpenEntry != nullptr || !IsWritingLevel() || !IsEncodingAvailable(nEncoding)) {
        return 1;
    }
    FILE_INFO* pEntry = FindEntry(pszName, false);
    // Only a record that ends the folder so far: nothing written after it is
    // cut away with it.
    if (pEntry == nullptr || pEntry->m_nOffset == 0 || pEntry->m_nOffset > uint64_t(INT64_MAX)) {
        return 1;
    }
    for (uint32_t i = 0; i < m_pDirectory->GetCount(); ++i) {
        const FILE_INFO* pOther = m_pDirectory->GetAt(i)->GetValue();
        // An offset of 0 counts as not written yet. With offsets 100, 300 and 0, the entry at 300
        // can be taken back, while the one at 100 is refused because the cut would remove the
        // record at 300.
        if (pOther != pEntry && pOther->m_nOffset != 0 && pOther->m_nOffset > pEntry->m_nOffset) {
            return 1;
        }
    }
    // The cut happens at the current position, so the seek must have landed exactly on the
    // record's start; a cut elsewhere would destroy other data.
    if (VMCFile::SeekLarge(int64_t(pEntry->m_nOffset), VSL_FILE_BEGIN) != pEntry->m_nOffset ||
        VMCFile::SetEndOfFile() != 0) {
        return 1;
    }
    pEntry->m_nEncoding = nEncoding;
    pEntry->m_nSize = 0;
    return 0;
}

// ---------------------------------------------------------------------------
// The open entry as the archive's file contents

uint32_t OrvixArchive::Read(void* pBuffer, uint32_t nBytes) {
    CriticalSectionLock lock(m_csLock);
    if (m_pOpenEntry == nullptr) {
        return VMCFile::Read(pBuffer, nBytes);
    }
    // Asked before the coder, which DecodeWhole has released by now; without this order the read
    // would fall through to the coded bytes in the container.
    if (m_pWholeEntry != nullptr) {
        return m_pWholeEntry->Read(pBuffer, nBytes);
    }
    if (m_bEntryWriting != 0) {
        return 0;
    }
    if (m_coder.IsReading()) {
        return m_coder.Read(pBuffer, nBytes);
    }
    // A stored entry needs no decoding, and OpenForReading has made sure that its body is as long
    // as its listed size.
    return VMCFile::Read(pBuffer, nBytes);
}

uint32_t OrvixArchive::Write(const void* pBuffer, uint32_t nBytes) {
    CriticalSectionLock lock(m_csLock);
    if (m_pOpenEntry == nullptr) {
        return VMCFile::Write(pBuffer, nBytes);
    }
    if (m_pWholeEntry != nullptr || m_bEntryWriting == 0) {
        return 0;  // an entry opened for reading is not written
    }
    if (m_coder.IsWriting()) {
        uint32_t nDone = m_coder.Write(pBuffer, nBytes);
        if (nDone < nBytes) {
            // The flag stays set until the next OpenFile, so CloseFile returns 1 even if the
            // caller ignored the short count and later writes succeeded.
            m_bWriteFailed = 1;
        }
        return nDone;
    }
    uint32_t nDone = VMCFile::Write(pBuffer, nBytes);
    if (nDone < nBytes) {
        m_bWriteFailed = 1;
    }
    return nDone;
}

uint64_t OrvixArchive::GetLargeLength() {
    CriticalSectionLock lock(m_csLock);
    if (m_pWholeEntry != nullptr) {
        return m_pWholeEntry->GetLength();
    }
    if (m_pOpenEntry != nullptr && m_bEntryWriting == 0) {
        // The plain size from the listing; the container's length would be that of the coded body.
        return m_pOpenEntry->m_nSize;
    }
    if (m_pOpenEntry != nullptr && IsCodedEntryOpen()) {
        // While a coded entry is written, its length is the count of plain bytes taken so far,
        // which is also its position.
        return m_coder.GetTotal();
    }
    uint64_t nLength = VMCFile::GetLargeLength();
    if (IsWriting()) {
        // When writing, the position may be ahead of the recorded length: length 100 and position
        // 120 give 120.
        nLength = std::max(nLength, VMCFile::GetLargePosition());
    }
    return nLength;
}

uint32_t OrvixArchive::GetLength() {
    // Keeps the low 32 bits, as GetPosition and Seek do: a length of 0x100000005 comes back as 5,
    // so entries of 4 GiB or more need the large variants.
    return uint32_t(GetLargeLength());
}

uint64_t OrvixArchive::GetLargePosition() {
    CriticalSectionLock lock(m_csLock);
    if (m_pWholeEntry != nullptr) {
        return m_pWholeEntry->GetPosition();
    }
    if (m_pOpenEntry != nullptr && IsCodedEntryOpen()) {
        return m_coder.GetTotal();
    }
    return VMCFile::GetLargePosition();
}

uint32_t OrvixArchive::GetPosition() {
    return uint32_t(GetLargePosition());
}

uint64_t OrvixArchive::SeekLarge(int64_t nOffset, int32_t nMethod) {
    CriticalSectionLock lock(m_csLock);
    if (m_pWholeEntry != nullptr) {
        // The memory file's positions are 32-bit: clamp rather than wrap.
        int64_t nBase = nMethod == VSL_FILE_CURRENT ? int64_t(m_pWholeEntry->GetPosition())
                        : nMethod == VSL_FILE_END   ? int64_t(m_pWholeEntry->GetLength())
                                                    : 0;
        // Limiting the offset to INT32_MAX keeps the sum from overflowing. At position 40 of 100
        // bytes, moving by -50 gives 0, and moving by 500 gives 540, which the next line cuts to
        // 100.
        int64_t nTarget = nOffset < -nBase ? 0 : nBase + std::min<int64_t>(nOffset, INT32_MAX);
        nTarget = std::min<int64_t>(nTarget, m_pWholeEntry->GetLength());
        return m_pWholeEntry->Seek(int32_t(nTarget), VSL_FILE_BEGIN);
    }
    if (m_pOpenEntry != nullptr && IsCodedEntryOpen()) {
        // A coded entry is a stream: its decoder or encoder cannot follow a
        // move of the file position, so the position stays where it is.
        return m_coder.GetTotal();
    }
    return VMCFile::SeekLarge(nOffset, nMethod);
}

uint32_t OrvixArchive::Seek(int32_t nOffset, int32_t nMethod) {
    return uint32_t(SeekLarge(nOffset, nMethod));
}
