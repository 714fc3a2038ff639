// The archive's entries: opening one builds the stream chain its encoding
// needs between the caller and the archive's file, reading and writing go
// through it, and closing finishes it and stores or verifies the check word.
//
// Encodings of this build:
//   stored (0)            the "filedata" body is the plain bytes; no check.
//   order-N (0x80000010)  the body is the order-N arithmetic code as a bit
//                         stream, then a 4-byte XOR word: byte k is the XOR
//                         of every plain byte whose index is k modulo 4.
// Read chain of an order-N entry, from the caller down:
//   MGLOrvixNDecodeContext <- MGLDecodeBitStream (64 KiB) <- ELimitedInput
//   (the coded bytes only) <- SVSLFileInterface over the archive's file.
// Write chain:
//   MGLOrvixNEncodeContext -> MGLEncodeBitStream (16 KiB) -> ECheckedOutput
//   (notes a short write) -> SVSLFileInterface over the archive's file.
// The adapters never delete the file; no stream owns the one below it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/base/archive/orvix_archive.h"
#include "common/base/codec/mgl_bit_stream.h"
#include "common/base/codec/mgl_orvix_n_coder.h"
#include "common/base/vsl_file_interface.h"

using Platform::CriticalSectionLock;

namespace {

constexpr const char* kFileDataTag = "filedata";
constexpr uint32_t kXorWordSize = 4;
constexpr uint32_t kReadBufferSize = 0x10000;
constexpr uint32_t kWriteBufferSize = 0x4000;
// Whole-entry decoding reserves at most this much before the data arrives;
// the memory file grows as it is written.
constexpr uint32_t kWholeEntryReserve = 16u << 20;

}  // namespace

// Hands out at most a given number of bytes of its inner stream: the coded
// bytes of an entry, never its check word or what follows the entry.
class OrvixArchive::ELimitedInput : public SSystem::SInputStream {
public:
    ELimitedInput(SSystem::SInputStream* pInner, uint64_t nLimit)
        : m_pInner(pInner), m_nLeft(nLimit) {}

    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
        if (nBytes > m_nLeft) {
            nBytes = uint32_t(m_nLeft);
        }
        if (nBytes == 0) {
            return 0;
        }
        uint32_t nRead = m_pInner->Read(pBuffer, nBytes);
        m_nLeft -= nRead;
        return nRead;
    }

private:
    SSystem::SInputStream* m_pInner;  // not owned
    uint64_t m_nLeft;
};

// Passes bytes to its inner stream and remembers whether it ever accepted
// fewer than offered. Once it has, nothing more is passed on: the entry is
// lost, and saying so is left to the archive.
class OrvixArchive::ECheckedOutput : public SSystem::SOutputStream {
public:
    explicit ECheckedOutput(SSystem::SOutputStream* pInner) : m_pInner(pInner), m_bFailed(false) {}

    uint32_t Write(const void* pBuffer, uint32_t nBytes) override {
        if (!m_bFailed && nBytes != 0 && m_pInner->Write(pBuffer, nBytes) != nBytes) {
            m_bFailed = true;
        }
        return nBytes;
    }

    bool HasFailed() const { return m_bFailed; }

private:
    SSystem::SOutputStream* m_pInner;  // not owned
    bool m_bFailed;
};

bool OrvixArchive::IsEncodingAvailable(uint32_t nEncoding) {
    return nEncoding == ORVIX_ENCODING_STORED || nEncoding == ORVIX_ENCODING_ORDER_N;
}

int OrvixArchive::OnProgress(uint32_t, uint32_t) {
    return 0;
}

void OrvixArchive::ReleaseReadChain() {
    delete m_pOrderNDecoder;
    m_pOrderNDecoder = nullptr;
    delete m_pBitReader;
    m_pBitReader = nullptr;
    delete m_pLimitedInput;
    m_pLimitedInput = nullptr;
    delete m_pReadAdapter;
    m_pReadAdapter = nullptr;
}

void OrvixArchive::ReleaseWriteChain() {
    delete m_pOrderNEncoder;
    m_pOrderNEncoder = nullptr;
    delete m_pBitWriter;
    m_pBitWriter = nullptr;
    delete m_pCheckedOutput;
    m_pCheckedOutput = nullptr;
    delete m_pWriteAdapter;
    m_pWriteAdapter = nullptr;
}

void OrvixArchive::ReleaseWholeEntry() {
    delete m_pWholeEntry;
    m_pWholeEntry = nullptr;
}

void OrvixArchive::AddToXorWord(const uint8_t* pBytes, uint32_t nCount) {
    uint32_t k = m_nXorIndex;
    for (uint32_t i = 0; i < nCount; ++i) {
        m_xorWord[k] ^= pBytes[i];
        k = (k + 1) & 3;
    }
    m_nXorIndex = k;
}

int OrvixArchive::OpenFile(const char* pszName, const char*, int bStreaming) {
    CriticalSectionLock lock(m_csLock);
    if (m_pOpenEntry != nullptr) {
        CloseFile();
    }
    FILE_INFO* pEntry = FindEntry(pszName, false);
    if (pEntry == nullptr || !IsEncodingAvailable(pEntry->m_nEncoding)) {
        return 1;
    }
    m_nTotal = 0;
    std::memset(m_xorWord, 0, sizeof(m_xorWord));
    m_nXorIndex = 0;
    m_bWriteFailed = 0;
    m_nCheckKind = CHECK_NONE;
    return IsWritingLevel() ? OpenForWriting(pEntry) : OpenForReading(pEntry, bStreaming);
}

int OrvixArchive::OpenForWriting(FILE_INFO* pEntry) {
    uint64_t nOffset = VMCFile::GetLargePosition();
    if (DescendRecord(kFileDataTag) != 0) {
        return 1;
    }
    pEntry->m_nOffset = nOffset;
    if (pEntry->m_nEncoding == ORVIX_ENCODING_ORDER_N) {
        m_pWriteAdapter = new SVSLFileInterface(GetFile(), false);
        m_pCheckedOutput =
            m_pWriteAdapter != nullptr ? new ECheckedOutput(m_pWriteAdapter) : nullptr;
        m_pBitWriter = new Orvix::MGLEncodeBitStream(kWriteBufferSize);
        m_pOrderNEncoder =
            m_pBitWriter != nullptr ? new Orvix::MGLOrvixNEncodeContext(m_pBitWriter) : nullptr;
        if (m_pCheckedOutput == nullptr || m_pOrderNEncoder == nullptr ||
            m_pBitWriter->m_pBuffer == nullptr) {
            ReleaseWriteChain();
            AscendRecord();
            return 1;
        }
        m_pBitWriter->AttachOutputStream(m_pCheckedOutput);
        if (m_pOrderNEncoder->PrepareToEncode(nullptr) != 0) {
            ReleaseWriteChain();
            AscendRecord();
            return 1;
        }
        m_nCheckKind = CHECK_XOR_WORD;
    }
    m_bEntryWriting = 1;
    m_pOpenEntry = pEntry;
    return 0;
}

int OrvixArchive::OpenForReading(FILE_INFO* pEntry, int bStreaming) {
    if (pEntry->m_nOffset > uint64_t(INT64_MAX)) {
        return 1;
    }
    VMCFile::SeekLarge(int64_t(pEntry->m_nOffset), VSL_FILE_BEGIN);
    if (DescendRecord(nullptr) != 0) {
        return 1;
    }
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
    // The coded bytes are followed by the XOR word; an entry without room
    // for it cannot be checked.
    if (nBodyLength < kXorWordSize) {
        AscendRecord();
        return 1;
    }
    m_pReadAdapter = new SVSLFileInterface(GetFile(), false);
    m_pLimitedInput = m_pReadAdapter != nullptr
                          ? new ELimitedInput(m_pReadAdapter, nBodyLength - kXorWordSize)
                          : nullptr;
    m_pBitReader = new Orvix::MGLDecodeBitStream(kReadBufferSize);
    m_pOrderNDecoder =
        m_pBitReader != nullptr ? new Orvix::MGLOrvixNDecodeContext(m_pBitReader) : nullptr;
    if (m_pLimitedInput == nullptr || m_pOrderNDecoder == nullptr ||
        m_pBitReader->m_pBuffer == nullptr) {
        ReleaseReadChain();
        AscendRecord();
        return 1;
    }
    m_pBitReader->AttachInputStream(m_pLimitedInput);
    if (m_pOrderNDecoder->PrepareToDecode() != 0) {
        ReleaseReadChain();
        AscendRecord();
        return 1;
    }
    m_nCheckKind = CHECK_XOR_WORD;
    m_pOpenEntry = pEntry;
    // Entries of 4 GiB or more are streamed: a memory file holds less.
    if (bStreaming || pEntry->m_nSize > 0xFFFFFFFFu) {
        return 0;
    }
    int nResult = DecodeWhole(pEntry);
    if (nResult != 0) {
        m_pOpenEntry = nullptr;
        m_nCheckKind = CHECK_NONE;
        ReleaseReadChain();
        ReleaseWholeEntry();
        AscendRecord();
    }
    return nResult;
}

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
        uint32_t n = uint32_t(std::min<uint64_t>(kBlockSize, nSize - nDone));
        uint32_t nRead = m_pOrderNDecoder->Read(block.data(), n);
        AddToXorWord(block.data(), nRead);
        m_nTotal += nRead;
        if (nRead < n || pMemory->Write(block.data(), nRead) != nRead) {
            return 1;
        }
        nDone += nRead;
        int nProgress = OnProgress(nDone, uint32_t(nSize));
        if (nProgress != 0) {
            return nProgress;
        }
    }
    if (VerifyReadEntry() != 0) {
        return 1;
    }
    pMemory->Seek(0, VSL_FILE_BEGIN);
    return 0;
}

int OrvixArchive::VerifyReadEntry() {
    if (m_nCheckKind != CHECK_XOR_WORD) {
        return 0;
    }
    m_nCheckKind = CHECK_NONE;
    ReleaseReadChain();
    // The check covers the whole entry: a part left unread is not verified.
    if (m_pOpenEntry == nullptr || m_nTotal != m_pOpenEntry->m_nSize) {
        return 1;
    }
    uint64_t nBodyLength = VMCFile::GetLargeLength();
    if (nBodyLength < kXorWordSize) {
        return 1;
    }
    uint8_t stored[kXorWordSize];
    VMCFile::SeekLarge(int64_t(nBodyLength - kXorWordSize), VSL_FILE_BEGIN);
    if (VMCFile::Read(stored, kXorWordSize) != kXorWordSize) {
        return 1;
    }
    return std::memcmp(stored, m_xorWord, kXorWordSize) == 0 ? 0 : 1;
}

int OrvixArchive::CloseFile() {
    CriticalSectionLock lock(m_csLock);
    if (m_pOpenEntry == nullptr) {
        ReleaseWholeEntry();
        return 0;
    }
    int nResult = 0;
    if (m_bEntryWriting != 0) {
        if (m_nCheckKind == CHECK_XOR_WORD) {
            if (m_pOrderNEncoder->Flush() != 0 || m_pCheckedOutput->HasFailed()) {
                nResult = 1;
            }
            ReleaseWriteChain();
            if (VMCFile::Write(m_xorWord, kXorWordSize) != kXorWordSize) {
                nResult = 1;
            }
            m_pOpenEntry->m_nSize = m_nTotal;
        } else {
            uint64_t nPosition = VMCFile::GetLargePosition();
            uint64_t nLength = VMCFile::GetLargeLength();
            m_pOpenEntry->m_nSize = std::max(nPosition, nLength);
        }
        if (m_bWriteFailed != 0) {
            nResult = 1;
        }
    } else if (m_pWholeEntry == nullptr) {
        nResult = VerifyReadEntry();
    }
    m_pOpenEntry = nullptr;
    m_bEntryWriting = 0;
    m_nCheckKind = CHECK_NONE;
    ReleaseReadChain();
    ReleaseWriteChain();
    if (AscendRecord() != 0) {
        nResult = 1;
    }
    ReleaseWholeEntry();
    return nResult;
}

// ---------------------------------------------------------------------------
// The open entry as the archive's file contents

uint32_t OrvixArchive::Read(void* pBuffer, uint32_t nBytes) {
    CriticalSectionLock lock(m_csLock);
    if (m_pOpenEntry == nullptr) {
        return VMCFile::Read(pBuffer, nBytes);
    }
    if (m_pWholeEntry != nullptr) {
        return m_pWholeEntry->Read(pBuffer, nBytes);
    }
    if (m_bEntryWriting != 0) {
        return 0;
    }
    if (m_nCheckKind == CHECK_XOR_WORD) {
        uint64_t nLeft = m_pOpenEntry->m_nSize > m_nTotal ? m_pOpenEntry->m_nSize - m_nTotal : 0;
        if (nBytes > nLeft) {
            nBytes = uint32_t(nLeft);
        }
        if (nBytes == 0) {
            return 0;
        }
        uint32_t nRead = m_pOrderNDecoder->Read(pBuffer, nBytes);
        AddToXorWord(static_cast<const uint8_t*>(pBuffer), nRead);
        m_nTotal += nRead;
        return nRead;
    }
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
    if (m_nCheckKind == CHECK_XOR_WORD) {
        uint32_t nDone = m_pOrderNEncoder->Write(pBuffer, nBytes);
        AddToXorWord(static_cast<const uint8_t*>(pBuffer), nDone);
        m_nTotal += nDone;
        if (nDone < nBytes) {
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
        return m_pOpenEntry->m_nSize;
    }
    if (m_pOpenEntry != nullptr && m_nCheckKind == CHECK_XOR_WORD) {
        return m_nTotal;
    }
    uint64_t nLength = VMCFile::GetLargeLength();
    if (IsWriting()) {
        nLength = std::max(nLength, VMCFile::GetLargePosition());
    }
    return nLength;
}

uint32_t OrvixArchive::GetLength() {
    return uint32_t(GetLargeLength());
}

uint64_t OrvixArchive::GetLargePosition() {
    CriticalSectionLock lock(m_csLock);
    if (m_pWholeEntry != nullptr) {
        return m_pWholeEntry->GetPosition();
    }
    if (m_pOpenEntry != nullptr && m_nCheckKind == CHECK_XOR_WORD) {
        return m_nTotal;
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
        int64_t nTarget = nOffset < -nBase ? 0 : nBase + std::min<int64_t>(nOffset, INT32_MAX);
        nTarget = std::min<int64_t>(nTarget, m_pWholeEntry->GetLength());
        return m_pWholeEntry->Seek(int32_t(nTarget), VSL_FILE_BEGIN);
    }
    if (m_pOpenEntry != nullptr && m_nCheckKind == CHECK_XOR_WORD) {
        // A coded entry is a stream: its decoder or encoder cannot follow a
        // move of the file position, so the position stays where it is.
        return m_nTotal;
    }
    return VMCFile::SeekLarge(nOffset, nMethod);
}

uint32_t OrvixArchive::Seek(int32_t nOffset, int32_t nMethod) {
    return uint32_t(SeekLarge(nOffset, nMethod));
}
