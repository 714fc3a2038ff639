// The archive's entries: opening one builds the stream chain its encoding
// needs between the caller and the archive's file, reading and writing go
// through it, and closing finishes it and stores or verifies the check word.
//
// Encodings and their "filedata" bodies:
//   stored (0)                 the plain bytes; no check.
//   cipher32 (0x20000000)      the bytes enciphered with the 32-bit stream
//                              cipher; CRC-32 and cipher word in the extra info.
//   bit shuffle (0x40000000)   the bytes enciphered with the bit-shuffle
//                              cipher, then the XOR word.
//   order-N (0x80000010)       the order-N arithmetic code as a bit stream,
//                              then a 4-byte XOR word: byte k is the XOR of
//                              every plain byte whose index is k modulo 4.
//   order-N, cipher32 (0xA0000010)  the order-N code enciphered with the
//                              32-bit cipher; CRC-32 in the extra info.
//   order-N, shuffle (0xC0000010)   the order-N code enciphered with the
//                              bit-shuffle cipher, then the XOR word.
// Read chains, from the caller down (ELimitedInput hands out the coded bytes
// only, never the XOR word or what follows the entry):
//   0x20000000  CRC32InputStream <- MGLDecrypt32InputStream <- ELimitedInput
//               <- SVSLFileInterface over the archive's file
//   0x40000000  OrvixDecodeContext (bit shuffle) <- ELimitedInput <- adapter
//   0x80000010  OrvixDecodeContext (order-N) <- ELimitedInput (the code and
//               the XOR word) <- adapter
//   0xA0000010  CRC32InputStream <- MGLOrvixNDecodeContext <- MGLDecodeBitStream
//               (64 KiB) <- MGLDecrypt32InputStream <- ELimitedInput <- adapter
//   0xC0000010  OrvixDecodeContext (order-N) <- OrvixDecodeContext (bit
//               shuffle) <- ELimitedInput <- adapter
// Write chains, from the caller down (ECheckedOutput notes a short write):
//   0x20000000  CRC32OutputStream -> MGLEncrypt32OutputStream -> ECheckedOutput
//               -> SVSLFileInterface over the archive's file
//   0x40000000  OrvixEncodeContext (bit shuffle, 16 KiB) -> ECheckedOutput -> adapter
//   0x80000010  MGLOrvixNEncodeContext -> MGLEncodeBitStream (16 KiB)
//               -> ECheckedOutput -> adapter
//   0xA0000010  CRC32OutputStream -> MGLOrvixNEncodeContext -> MGLEncodeBitStream
//               (16 KiB) -> MGLEncrypt32OutputStream -> ECheckedOutput -> adapter
//   0xC0000010  OrvixEncodeContext (order-N, 16 KiB) -> OrvixEncodeContext
//               (bit shuffle, 16 KiB) -> ECheckedOutput -> adapter
// The adapters never delete the file; no stream owns the one below it. The
// ciphers obscure the data; they are no protection.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/base/archive/orvix_archive.h"
#include "common/base/codec/crc32.h"
#include "common/base/codec/mgl_bit_stream.h"
#include "common/base/codec/mgl_orvix_n_coder.h"
#include "common/base/codec/mgl_simple_crypt32.h"
#include "common/base/codec/orvix_codec_context.h"
#include "common/base/vsl_file_interface.h"
#include "common/base/vsl_string.h"

using Platform::CriticalSectionLock;

namespace {

constexpr const char* kFileDataTag = "filedata";
constexpr uint32_t kXorWordSize = 4;
// The extra info of the encodings with the CRC bit: the CRC-32 of the plain
// bytes, then the cipher word.
constexpr uint32_t kCrcExtraInfoSize = 8;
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

// An older codec context that reads the entry's coded bytes through the
// limited input, or whose output goes through the checked output.
class OrvixArchive::EEntryDecodeContext : public OrvixDecodeContext {
public:
    explicit EEntryDecodeContext(SSystem::SInputStream* pInput) : m_pInput(pInput) {}
    uint32_t ReadNextData(void* pBuffer, uint32_t nCount) override {
        return m_pInput != nullptr ? m_pInput->Read(pBuffer, nCount)
                                   : OrvixDecodeContext::ReadNextData(pBuffer, nCount);
    }
    SSystem::SInputStream* m_pInput;  // not owned; null: the previous context
};

class OrvixArchive::EEntryEncodeContext : public OrvixEncodeContext {
public:
    explicit EEntryEncodeContext(SSystem::SOutputStream* pOutput)
        : OrvixEncodeContext(kWriteBufferSize), m_pOutput(pOutput) {}
    uint32_t WriteNextData(const void* pBytes, uint32_t nCount) override {
        return m_pOutput != nullptr ? m_pOutput->Write(pBytes, nCount)
                                    : OrvixEncodeContext::WriteNextData(pBytes, nCount);
    }
    SSystem::SOutputStream* m_pOutput;  // not owned; null: the next context
};

bool OrvixArchive::IsEncodingAvailable(uint32_t nEncoding) {
    switch (nEncoding) {
        case ORVIX_ENCODING_STORED:
        case ORVIX_ENCODING_CIPHER32:
        case ORVIX_ENCODING_BIT_SHUFFLE:
        case ORVIX_ENCODING_ORDER_N:
        case ORVIX_ENCODING_ORDER_N_CIPHER32:
        case ORVIX_ENCODING_ORDER_N_SHUFFLE:
            return true;
        default:
            return false;
    }
}

int OrvixArchive::OnProgress(uint32_t, uint32_t) {
    return 0;
}

void OrvixArchive::ReleaseReadChain() {
    delete m_pCrcInput;
    m_pCrcInput = nullptr;
    delete m_pArithmeticDecoder;
    m_pArithmeticDecoder = nullptr;
    delete m_pCipherDecoder;
    m_pCipherDecoder = nullptr;
    delete m_pOrderNDecoder;
    m_pOrderNDecoder = nullptr;
    delete m_pBitReader;
    m_pBitReader = nullptr;
    delete m_pDecryptStream;
    m_pDecryptStream = nullptr;
    delete m_pLimitedInput;
    m_pLimitedInput = nullptr;
    delete m_pReadAdapter;
    m_pReadAdapter = nullptr;
}

void OrvixArchive::ReleaseWriteChain() {
    delete m_pCrcOutput;
    m_pCrcOutput = nullptr;
    delete m_pArithmeticEncoder;
    m_pArithmeticEncoder = nullptr;
    delete m_pCipherEncoder;
    m_pCipherEncoder = nullptr;
    delete m_pOrderNEncoder;
    m_pOrderNEncoder = nullptr;
    delete m_pBitWriter;
    m_pBitWriter = nullptr;
    delete m_pEncryptStream;
    m_pEncryptStream = nullptr;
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
    uint32_t i = 0;
    // Bytes up to the next word of the check, then 32 bytes a step in four
    // 64-bit words folded into it at the end, then the rest.
    for (; i < nCount && k != 0; ++i) {
        m_xorWord[k] ^= pBytes[i];
        k = (k + 1) & 3;
    }
    if (nCount - i >= 32) {
        uint64_t a = 0, b = 0, c = 0, d = 0;
        for (; nCount - i >= 32; i += 32) {
            uint64_t w[4];
            std::memcpy(w, pBytes + i, sizeof(w));
            a ^= w[0];
            b ^= w[1];
            c ^= w[2];
            d ^= w[3];
        }
        const uint64_t nAll = a ^ b ^ c ^ d;
        const uint32_t nFolded = uint32_t(nAll) ^ uint32_t(nAll >> 32);
        uint8_t folded[4];
        std::memcpy(folded, &nFolded, sizeof(folded));  // little-endian: byte 0 first
        for (uint32_t j = 0; j < 4; ++j) {
            m_xorWord[j] ^= folded[j];
        }
    }
    for (; i < nCount; ++i) {
        m_xorWord[k] ^= pBytes[i];
        k = (k + 1) & 3;
    }
    m_nXorIndex = k;
}

int OrvixArchive::OpenFile(const char* pszName, const char* pszPassword, int bStreaming) {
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
    return IsWritingLevel() ? OpenForWriting(pEntry, pszPassword)
                            : OpenForReading(pEntry, pszPassword, bStreaming);
}

int OrvixArchive::OpenForWriting(FILE_INFO* pEntry, const char* pszPassword) {
    uint64_t nOffset = VMCFile::GetLargePosition();
    if (DescendRecord(kFileDataTag) != 0) {
        return 1;
    }
    pEntry->m_nOffset = nOffset;
    if (pEntry->m_nEncoding != ORVIX_ENCODING_STORED) {
        if (!BuildWriteChain(pEntry->m_nEncoding, pszPassword, *pEntry)) {
            ReleaseWriteChain();
            AscendRecord();
            return 1;
        }
    }
    m_bEntryWriting = 1;
    m_pOpenEntry = pEntry;
    return 0;
}

bool OrvixArchive::BuildWriteChain(uint32_t nEncoding, const char* pszPassword, FILE_INFO& entry) {
    m_pWriteAdapter = new SVSLFileInterface(GetFile(), false);
    m_pCheckedOutput = m_pWriteAdapter != nullptr ? new ECheckedOutput(m_pWriteAdapter) : nullptr;
    if (m_pCheckedOutput == nullptr) {
        return false;
    }
    switch (nEncoding) {
        case ORVIX_ENCODING_ORDER_N:
        case ORVIX_ENCODING_ORDER_N_CIPHER32: {
            SSystem::SOutputStream* pBelow = m_pCheckedOutput;
            if (nEncoding == ORVIX_ENCODING_ORDER_N_CIPHER32) {
                m_pEncryptStream = new Orvix::MGLEncrypt32OutputStream(m_pCheckedOutput);
                if (m_pEncryptStream == nullptr) {
                    return false;
                }
                pBelow = m_pEncryptStream;
            }
            m_pBitWriter = new Orvix::MGLEncodeBitStream(kWriteBufferSize);
            if (m_pBitWriter == nullptr || m_pBitWriter->m_pBuffer == nullptr) {
                return false;
            }
            m_pBitWriter->AttachOutputStream(pBelow);
            m_pOrderNEncoder = new Orvix::MGLOrvixNEncodeContext(m_pBitWriter);
            if (m_pOrderNEncoder == nullptr || m_pOrderNEncoder->PrepareToEncode(nullptr) != 0) {
                return false;
            }
            if (nEncoding == ORVIX_ENCODING_ORDER_N) {
                m_nCheckKind = CHECK_XOR_WORD;
                return true;
            }
            m_pCrcOutput = new MirelCL::CRC32OutputStream(m_pOrderNEncoder);
            break;
        }
        case ORVIX_ENCODING_CIPHER32:
            m_pEncryptStream = new Orvix::MGLEncrypt32OutputStream(m_pCheckedOutput);
            if (m_pEncryptStream == nullptr) {
                return false;
            }
            m_pCrcOutput = new MirelCL::CRC32OutputStream(m_pEncryptStream);
            break;
        case ORVIX_ENCODING_BIT_SHUFFLE:
        case ORVIX_ENCODING_ORDER_N_SHUFFLE:
            m_pCipherEncoder = new EEntryEncodeContext(m_pCheckedOutput);
            if (m_pCipherEncoder == nullptr ||
                m_pCipherEncoder->PrepareToEncodeBSHFCode(pszPassword) != 0) {
                return false;
            }
            if (nEncoding == ORVIX_ENCODING_ORDER_N_SHUFFLE) {
                m_pArithmeticEncoder = new EEntryEncodeContext(nullptr);
                if (m_pArithmeticEncoder == nullptr) {
                    return false;
                }
                m_pArithmeticEncoder->SetNextContext(m_pCipherEncoder);
                if (m_pArithmeticEncoder->PrepareToEncodeOrvixCode() != 0) {
                    return false;
                }
            }
            m_nCheckKind = CHECK_XOR_WORD;
            return true;
        default:
            return false;
    }
    // The encodings with the CRC bit: 8 bytes of extra info, the second
    // word the cipher word; the first is the CRC-32, stored at the close.
    if (m_pCrcOutput == nullptr) {
        return false;
    }
    uint8_t extra[kCrcExtraInfoSize] = {};
    if (entry.m_nExtraInfoLength >= kCrcExtraInfoSize) {
        std::memcpy(extra, entry.m_pExtraInfo, kCrcExtraInfoSize);
    }
    EWideString wstrPassword(pszPassword);
    m_pEncryptStream->SetPassword(wstrPassword.GetText());
    uint32_t nWord = m_pEncryptStream->MakeRandomMultiplier();
    for (uint32_t i = 0; i < 4; ++i) {
        extra[4 + i] = uint8_t(nWord >> (8 * i));
    }
    if (entry.m_nExtraInfoLength > kCrcExtraInfoSize) {
        std::memcpy(entry.m_pExtraInfo, extra, kCrcExtraInfoSize);
    } else if (!entry.SetExtraInfo(extra, kCrcExtraInfoSize)) {
        return false;
    }
    m_nCheckKind = CHECK_CRC;
    return true;
}

int OrvixArchive::OpenForReading(FILE_INFO* pEntry, const char* pszPassword, int bStreaming) {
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
    uint64_t nCodedLength = nBodyLength;
    if ((pEntry->m_nEncoding & ORVIX_ENCODING_CRC_EXTRA_BIT) != 0) {
        // Without its CRC-32 and cipher word the entry can be neither
        // deciphered nor checked.
        if (pEntry->m_nExtraInfoLength < kCrcExtraInfoSize || pEntry->m_pExtraInfo == nullptr) {
            AscendRecord();
            return 1;
        }
    } else {
        // The coded bytes are followed by the XOR word; an entry without room
        // for it cannot be checked.
        if (nBodyLength < kXorWordSize) {
            AscendRecord();
            return 1;
        }
        nCodedLength -= kXorWordSize;
    }
    if (!BuildReadChain(pEntry->m_nEncoding, nCodedLength, pszPassword, *pEntry)) {
        ReleaseReadChain();
        m_nCheckKind = CHECK_NONE;
        AscendRecord();
        return 1;
    }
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

bool OrvixArchive::BuildReadChain(uint32_t nEncoding, uint64_t nCodedLength,
                                  const char* pszPassword, const FILE_INFO& entry) {
    // The older arithmetic context fetches a word before each symbol, so it
    // may look at the word after its code: the XOR word is its to see.
    uint64_t nLimit = nCodedLength;
    if (nEncoding == ORVIX_ENCODING_ORDER_N) {
        nLimit += kXorWordSize;
    }
    m_pReadAdapter = new SVSLFileInterface(GetFile(), false);
    m_pLimitedInput =
        m_pReadAdapter != nullptr ? new ELimitedInput(m_pReadAdapter, nLimit) : nullptr;
    if (m_pLimitedInput == nullptr) {
        return false;
    }
    switch (nEncoding) {
        case ORVIX_ENCODING_ORDER_N:
            m_pArithmeticDecoder = new EEntryDecodeContext(m_pLimitedInput);
            if (m_pArithmeticDecoder == nullptr ||
                m_pArithmeticDecoder->PrepareToDecodeOrvixCode() != 0) {
                return false;
            }
            m_nCheckKind = CHECK_XOR_WORD;
            return true;
        case ORVIX_ENCODING_ORDER_N_CIPHER32:
            m_pDecryptStream = new Orvix::MGLDecrypt32InputStream(m_pLimitedInput);
            m_pBitReader = new Orvix::MGLDecodeBitStream(kReadBufferSize);
            if (m_pDecryptStream == nullptr || m_pBitReader == nullptr ||
                m_pBitReader->m_pBuffer == nullptr) {
                return false;
            }
            m_pBitReader->AttachInputStream(m_pDecryptStream);
            m_pOrderNDecoder = new Orvix::MGLOrvixNDecodeContext(m_pBitReader);
            if (m_pOrderNDecoder == nullptr) {
                return false;
            }
            m_pCrcInput = new MirelCL::CRC32InputStream(m_pOrderNDecoder);
            break;
        case ORVIX_ENCODING_CIPHER32:
            m_pDecryptStream = new Orvix::MGLDecrypt32InputStream(m_pLimitedInput);
            if (m_pDecryptStream == nullptr) {
                return false;
            }
            m_pCrcInput = new MirelCL::CRC32InputStream(m_pDecryptStream);
            break;
        case ORVIX_ENCODING_BIT_SHUFFLE:
        case ORVIX_ENCODING_ORDER_N_SHUFFLE:
            m_pCipherDecoder = new EEntryDecodeContext(m_pLimitedInput);
            if (m_pCipherDecoder == nullptr ||
                m_pCipherDecoder->PrepareToDecodeBSHFCode(pszPassword) != 0) {
                return false;
            }
            if (nEncoding == ORVIX_ENCODING_ORDER_N_SHUFFLE) {
                m_pArithmeticDecoder = new EEntryDecodeContext(nullptr);
                if (m_pArithmeticDecoder == nullptr) {
                    return false;
                }
                m_pArithmeticDecoder->SetPreviousContext(m_pCipherDecoder);
                if (m_pArithmeticDecoder->PrepareToDecodeOrvixCode() != 0) {
                    return false;
                }
            }
            m_nCheckKind = CHECK_XOR_WORD;
            return true;
        default:
            return false;
    }
    // The encodings with the CRC bit: the cipher keyed by the password and
    // the stored cipher word (the extra info's second word).
    if (m_pCrcInput == nullptr) {
        return false;
    }
    EWideString wstrPassword(pszPassword);
    m_pDecryptStream->SetPassword(wstrPassword.GetText());
    const uint8_t* pExtra = entry.m_pExtraInfo;
    m_pDecryptStream->SetDecryptKey(uint32_t(pExtra[4]) | uint32_t(pExtra[5]) << 8 |
                                    uint32_t(pExtra[6]) << 16 | uint32_t(pExtra[7]) << 24);
    if (nEncoding == ORVIX_ENCODING_ORDER_N_CIPHER32 && m_pOrderNDecoder->PrepareToDecode() != 0) {
        return false;
    }
    m_nCheckKind = CHECK_CRC;
    return true;
}

uint32_t OrvixArchive::ReadChain(void* pBuffer, uint32_t nBytes) {
    if (m_pCrcInput != nullptr) {
        return m_pCrcInput->Read(pBuffer, nBytes);
    }
    if (m_pArithmeticDecoder != nullptr) {
        return m_pArithmeticDecoder->Decode(pBuffer, nBytes);
    }
    if (m_pCipherDecoder != nullptr) {
        return m_pCipherDecoder->Decode(pBuffer, nBytes);
    }
    if (m_pOrderNDecoder != nullptr) {
        return m_pOrderNDecoder->Read(pBuffer, nBytes);
    }
    return 0;
}

uint32_t OrvixArchive::WriteChain(const void* pBuffer, uint32_t nBytes) {
    if (m_pCrcOutput != nullptr) {
        return m_pCrcOutput->Write(pBuffer, nBytes);
    }
    if (m_pArithmeticEncoder != nullptr) {
        return m_pArithmeticEncoder->Encode(pBuffer, nBytes);
    }
    if (m_pCipherEncoder != nullptr) {
        return m_pCipherEncoder->Encode(pBuffer, nBytes);
    }
    if (m_pOrderNEncoder != nullptr) {
        return m_pOrderNEncoder->Write(pBuffer, nBytes);
    }
    return 0;
}

bool OrvixArchive::FinishWriteChain() {
    bool bGood = true;
    if (m_pOrderNEncoder != nullptr) {
        m_pOrderNEncoder->FlushCode();
        bGood = m_pBitWriter->Flush() == 0 && bGood;
    }
    if (m_pEncryptStream != nullptr) {
        bGood = m_pEncryptStream->Flush() == 0 && bGood;
    }
    // The arithmetic context's tail flows into the cipher context: first
    // the one, then the other.
    if (m_pArithmeticEncoder != nullptr) {
        bGood = m_pArithmeticEncoder->Finish() == 0 && bGood;
    }
    if (m_pCipherEncoder != nullptr) {
        bGood = m_pCipherEncoder->Finish() == 0 && bGood;
    }
    return bGood && !m_pCheckedOutput->HasFailed();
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
        uint32_t nRead = ReadChain(block.data(), n);
        if (m_nCheckKind == CHECK_XOR_WORD) {
            AddToXorWord(block.data(), nRead);
        }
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
    if (m_nCheckKind == CHECK_NONE) {
        return 0;
    }
    const uint32_t nKind = m_nCheckKind;
    m_nCheckKind = CHECK_NONE;
    const uint32_t nCrc = m_pCrcInput != nullptr ? m_pCrcInput->GetCRC() : 0;
    ReleaseReadChain();
    // The check covers the whole entry: a part left unread is not verified.
    if (m_pOpenEntry == nullptr || m_nTotal != m_pOpenEntry->m_nSize) {
        return 1;
    }
    if (nKind == CHECK_CRC) {
        const uint8_t* p = m_pOpenEntry->m_pExtraInfo;
        if (p == nullptr || m_pOpenEntry->m_nExtraInfoLength < kCrcExtraInfoSize) {
            return 1;
        }
        uint32_t nStored =
            uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        return nStored == nCrc ? 0 : 1;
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
            if (!FinishWriteChain()) {
                nResult = 1;
            }
            ReleaseWriteChain();
            if (VMCFile::Write(m_xorWord, kXorWordSize) != kXorWordSize) {
                nResult = 1;
            }
            m_pOpenEntry->m_nSize = m_nTotal;
        } else if (m_nCheckKind == CHECK_CRC) {
            if (!FinishWriteChain()) {
                nResult = 1;
            }
            uint32_t nCrc = m_pCrcOutput->GetCRC();
            ReleaseWriteChain();
            uint8_t* p = m_pOpenEntry->m_pExtraInfo;
            if (p != nullptr && m_pOpenEntry->m_nExtraInfoLength >= kCrcExtraInfoSize) {
                for (uint32_t i = 0; i < 4; ++i) {
                    p[i] = uint8_t(nCrc >> (8 * i));
                }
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
        if (pOther != pEntry && pOther->m_nOffset != 0 && pOther->m_nOffset > pEntry->m_nOffset) {
            return 1;
        }
    }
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
    if (m_pWholeEntry != nullptr) {
        return m_pWholeEntry->Read(pBuffer, nBytes);
    }
    if (m_bEntryWriting != 0) {
        return 0;
    }
    if (m_nCheckKind != CHECK_NONE) {
        // Reads stop at the entry's size, whatever the chain would give
        // after it (the padding of a cipher's last block).
        uint64_t nLeft = m_pOpenEntry->m_nSize > m_nTotal ? m_pOpenEntry->m_nSize - m_nTotal : 0;
        if (nBytes > nLeft) {
            nBytes = uint32_t(nLeft);
        }
        if (nBytes == 0) {
            return 0;
        }
        uint32_t nRead = ReadChain(pBuffer, nBytes);
        if (m_nCheckKind == CHECK_XOR_WORD) {
            AddToXorWord(static_cast<const uint8_t*>(pBuffer), nRead);
        }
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
    if (m_nCheckKind != CHECK_NONE) {
        if (nBytes == 0) {
            return 0;
        }
        uint32_t nDone = WriteChain(pBuffer, nBytes);
        if (m_nCheckKind == CHECK_XOR_WORD) {
            AddToXorWord(static_cast<const uint8_t*>(pBuffer), nDone);
        }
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
    if (m_pOpenEntry != nullptr && m_nCheckKind != CHECK_NONE) {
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
    if (m_pOpenEntry != nullptr && m_nCheckKind != CHECK_NONE) {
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
    if (m_pOpenEntry != nullptr && m_nCheckKind != CHECK_NONE) {
        // A coded entry is a stream: its decoder or encoder cannot follow a
        // move of the file position, so the position stays where it is.
        return m_nTotal;
    }
    return VMCFile::SeekLarge(nOffset, nMethod);
}

uint32_t OrvixArchive::Seek(int32_t nOffset, int32_t nMethod) {
    return uint32_t(SeekLarge(nOffset, nMethod));
}
