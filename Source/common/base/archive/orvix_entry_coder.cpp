// Read chains, from the caller down (ELimitedInput hands out the coded bytes
// only, never the XOR word or what follows the entry):
//   0x20000000  CRC32InputStream <- MGLDecrypt32InputStream <- ELimitedInput
//               <- the file
//   0x40000000  OrvixDecodeContext (bit shuffle) <- ELimitedInput <- file
//   0x80000010  OrvixDecodeContext (order-N) <- ELimitedInput (the code and
//               the XOR word) <- file
//   0xA0000010  CRC32InputStream <- MGLOrvixNDecodeContext <- MGLDecodeBitStream
//               (64 KiB) <- MGLDecrypt32InputStream <- ELimitedInput <- file
//   0xC0000010  OrvixDecodeContext (order-N) <- OrvixDecodeContext (bit
//               shuffle) <- ELimitedInput <- file
// Write chains, from the caller down (ECheckedOutput notes a short write):
//   0x20000000  CRC32OutputStream -> MGLEncrypt32OutputStream -> ECheckedOutput
//               -> the sink
//   0x40000000  OrvixEncodeContext (bit shuffle, 16 KiB) -> ECheckedOutput -> sink
//   0x80000010  MGLOrvixNEncodeContext -> MGLEncodeBitStream (16 KiB)
//               -> ECheckedOutput -> sink
//   0xA0000010  CRC32OutputStream -> MGLOrvixNEncodeContext -> MGLEncodeBitStream
//               (16 KiB) -> MGLEncrypt32OutputStream -> ECheckedOutput -> sink
//   0xC0000010  OrvixEncodeContext (order-N, 16 KiB) -> OrvixEncodeContext
//               (bit shuffle, 16 KiB) -> ECheckedOutput -> sink
// No stream owns the one below it. The ciphers obscure the data; they are no
// protection.
#include "common/base/archive/orvix_entry_coder.h"

#include <cstring>

#include "common/base/archive/orvix_archive.h"
#include "common/base/codec/crc32.h"
#include "common/base/codec/mgl_bit_stream.h"
#include "common/base/codec/mgl_orvix_n_coder.h"
#include "common/base/codec/mgl_simple_crypt32.h"
#include "common/base/codec/orvix_codec_context.h"
#include "common/base/vsl_string.h"
#include "common/system/s_file_interface.h"
#include "common/base/vsl_byte_order.h"

namespace {

constexpr uint32_t kReadBufferSize = 0x10000;
constexpr uint32_t kWriteBufferSize = 0x4000;

}  // namespace

// Hands out at most a given number of bytes of its inner stream: the coded
// bytes of an entry, never its check word or what follows the entry.
class OrvixEntryCoder::ELimitedInput : public SSystem::SInputStream {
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
// lost, and saying so is left to the owner.
class OrvixEntryCoder::ECheckedOutput : public SSystem::SOutputStream {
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
class OrvixEntryCoder::EEntryDecodeContext : public OrvixDecodeContext {
public:
    explicit EEntryDecodeContext(SSystem::SInputStream* pInput) : m_pInput(pInput) {}
    uint32_t ReadNextData(void* pBuffer, uint32_t nCount) override {
        return m_pInput != nullptr ? m_pInput->Read(pBuffer, nCount)
                                   : OrvixDecodeContext::ReadNextData(pBuffer, nCount);
    }
    SSystem::SInputStream* m_pInput;  // not owned; null: the previous context
};

class OrvixEntryCoder::EEntryEncodeContext : public OrvixEncodeContext {
public:
    explicit EEntryEncodeContext(SSystem::SOutputStream* pOutput)
        : OrvixEncodeContext(kWriteBufferSize), m_pOutput(pOutput) {}
    uint32_t WriteNextData(const void* pBytes, uint32_t nCount) override {
        return m_pOutput != nullptr ? m_pOutput->Write(pBytes, nCount)
                                    : OrvixEncodeContext::WriteNextData(pBytes, nCount);
    }
    SSystem::SOutputStream* m_pOutput;  // not owned; null: the next context
};

OrvixEntryCoder::OrvixEntryCoder()
    : m_pFile(nullptr),
      m_nBodyStart(0),
      m_nBodyLength(0),
      m_nSize(0),
      m_nExpectedCrc(0),
      m_bReading(0),
      m_bWriting(0),
      m_nCheckKind(CHECK_NONE),
      m_nTotal(0),
      m_xorWord{},
      m_nXorIndex(0),
      m_bWriteFailed(0),
      m_pLimitedInput(nullptr),
      m_pBitReader(nullptr),
      m_pOrderNDecoder(nullptr),
      m_pDecryptStream(nullptr),
      m_pCrcInput(nullptr),
      m_pArithmeticDecoder(nullptr),
      m_pCipherDecoder(nullptr),
      m_pSink(nullptr),
      m_pCheckedOutput(nullptr),
      m_pBitWriter(nullptr),
      m_pOrderNEncoder(nullptr),
      m_pEncryptStream(nullptr),
      m_pCrcOutput(nullptr),
      m_pArithmeticEncoder(nullptr),
      m_pCipherEncoder(nullptr) {}

OrvixEntryCoder::~OrvixEntryCoder() {
    Release();
}

bool OrvixEntryCoder::IsEncodingAvailable(uint32_t nEncoding) {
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

bool OrvixEntryCoder::HasCrcExtraInfo(uint32_t nEncoding) {
    return (nEncoding & ORVIX_ENCODING_CRC_EXTRA_BIT) != 0;
}

void OrvixEntryCoder::Release() {
    ReleaseReadChain();
    ReleaseWriteChain();
    m_bReading = 0;
    m_bWriting = 0;
    m_nCheckKind = CHECK_NONE;
    m_pFile = nullptr;
    m_pSink = nullptr;
}

void OrvixEntryCoder::ReleaseReadChain() {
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
}

void OrvixEntryCoder::ReleaseWriteChain() {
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
}

void OrvixEntryCoder::AddToXorWord(const uint8_t* pBytes, uint32_t nCount) {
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

// ---------------------------------------------------------------------------
// Reading

int OrvixEntryCoder::BeginRead(SSystem::SFileInterface* pFile, uint64_t nBodyStart,
                               uint64_t nBodyLength, uint32_t nEncoding, const uint8_t* pExtra,
                               uint32_t nExtraLength, uint64_t nSize, const char* pszPassword) {
    Release();
    if (pFile == nullptr || nEncoding == ORVIX_ENCODING_STORED || !IsEncodingAvailable(nEncoding)) {
        return 1;
    }
    uint64_t nCodedLength = nBodyLength;
    if (HasCrcExtraInfo(nEncoding)) {
        // Without its CRC-32 and cipher word the entry can be neither
        // deciphered nor checked.
        if (nExtraLength < kCrcExtraInfoSize || pExtra == nullptr) {
            return 1;
        }
        m_nExpectedCrc = vslLoadLE32(pExtra);
    } else {
        // The coded bytes are followed by the XOR word; an entry without room
        // for it cannot be checked.
        if (nBodyLength < kXorWordSize) {
            return 1;
        }
        nCodedLength -= kXorWordSize;
    }
    m_pFile = pFile;
    m_nBodyStart = nBodyStart;
    m_nBodyLength = nBodyLength;
    m_nSize = nSize;
    m_nTotal = 0;
    std::memset(m_xorWord, 0, sizeof(m_xorWord));
    m_nXorIndex = 0;
    if (!BuildReadChain(nEncoding, nCodedLength, pszPassword, pExtra)) {
        Release();
        return 1;
    }
    m_bReading = 1;
    return 0;
}

bool OrvixEntryCoder::BuildReadChain(uint32_t nEncoding, uint64_t nCodedLength,
                                     const char* pszPassword, const uint8_t* pExtra) {
    // The older arithmetic context fetches a word before each symbol, so it
    // may look at the word after its code: the XOR word is its to see.
    uint64_t nLimit = nCodedLength;
    if (nEncoding == ORVIX_ENCODING_ORDER_N) {
        nLimit += kXorWordSize;
    }
    m_pLimitedInput = new ELimitedInput(m_pFile->GetInputStream(), nLimit);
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
    m_pDecryptStream->SetDecryptKey(vslLoadLE32(pExtra + 4));
    if (nEncoding == ORVIX_ENCODING_ORDER_N_CIPHER32 && m_pOrderNDecoder->PrepareToDecode() != 0) {
        return false;
    }
    m_nCheckKind = CHECK_CRC;
    return true;
}

uint32_t OrvixEntryCoder::ReadChain(void* pBuffer, uint32_t nBytes) {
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

uint32_t OrvixEntryCoder::Read(void* pBuffer, uint32_t nBytes) {
    if (m_bReading == 0) {
        return 0;
    }
    // Reads stop at the entry's size, whatever the chain would give after
    // it (the padding of a cipher's last block).
    uint64_t nLeft = m_nSize > m_nTotal ? m_nSize - m_nTotal : 0;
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

int OrvixEntryCoder::EndRead() {
    if (m_bReading == 0) {
        return 1;
    }
    const uint32_t nKind = m_nCheckKind;
    const uint32_t nCrc = m_pCrcInput != nullptr ? m_pCrcInput->GetCRC() : 0;
    SSystem::SFileInterface* pFile = m_pFile;
    const bool bWhole = m_nTotal == m_nSize;
    Release();
    // The check covers the whole entry: a part left unread is not verified.
    if (!bWhole) {
        return 1;
    }
    if (nKind == CHECK_CRC) {
        return nCrc == m_nExpectedCrc ? 0 : 1;
    }
    uint8_t stored[kXorWordSize];
    pFile->Seek(int64_t(m_nBodyStart + m_nBodyLength - kXorWordSize), SSystem::SFILE_SEEK_BEGIN);
    if (pFile->GetInputStream()->Read(stored, kXorWordSize) != kXorWordSize) {
        return 1;
    }
    return std::memcmp(stored, m_xorWord, kXorWordSize) == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Writing

int OrvixEntryCoder::BeginWrite(SSystem::SOutputStream* pSink, uint32_t nEncoding,
                                const char* pszPassword, uint32_t* pnCipherWord) {
    Release();
    if (pSink == nullptr || nEncoding == ORVIX_ENCODING_STORED || !IsEncodingAvailable(nEncoding)) {
        return 1;
    }
    m_pSink = pSink;
    m_nTotal = 0;
    std::memset(m_xorWord, 0, sizeof(m_xorWord));
    m_nXorIndex = 0;
    m_bWriteFailed = 0;
    uint32_t nCipherWord = 0;
    if (!BuildWriteChain(nEncoding, pszPassword, &nCipherWord)) {
        Release();
        return 1;
    }
    if (pnCipherWord != nullptr) {
        *pnCipherWord = nCipherWord;
    }
    m_bWriting = 1;
    return 0;
}

bool OrvixEntryCoder::BuildWriteChain(uint32_t nEncoding, const char* pszPassword,
                                      uint32_t* pnCipherWord) {
    m_pCheckedOutput = new ECheckedOutput(m_pSink);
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
    // The encodings with the CRC bit: a fresh cipher word for the extra
    // info's second word; the first, the CRC-32, is known at the end.
    if (m_pCrcOutput == nullptr) {
        return false;
    }
    EWideString wstrPassword(pszPassword);
    m_pEncryptStream->SetPassword(wstrPassword.GetText());
    *pnCipherWord = m_pEncryptStream->MakeRandomMultiplier();
    m_nCheckKind = CHECK_CRC;
    return true;
}

uint32_t OrvixEntryCoder::WriteChain(const void* pBuffer, uint32_t nBytes) {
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

uint32_t OrvixEntryCoder::Write(const void* pBuffer, uint32_t nBytes) {
    if (m_bWriting == 0 || nBytes == 0) {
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

bool OrvixEntryCoder::FinishWriteChain() {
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

int OrvixEntryCoder::EndWrite(uint32_t* pnCrc) {
    if (m_bWriting == 0) {
        return 1;
    }
    int nResult = FinishWriteChain() && m_bWriteFailed == 0 ? 0 : 1;
    if (pnCrc != nullptr) {
        *pnCrc = m_pCrcOutput != nullptr ? m_pCrcOutput->GetCRC() : 0;
    }
    const uint32_t nKind = m_nCheckKind;
    SSystem::SOutputStream* pSink = m_pSink;
    Release();
    if (nKind == CHECK_XOR_WORD && pSink->Write(m_xorWord, kXorWordSize) != kXorWordSize) {
        nResult = 1;
    }
    return nResult;
}
