// The coding of one archive entry's "filedata" body: the stream chain its
// encoding needs between the entry's plain bytes and the coded body, and the
// check word that goes with it (the XOR word after the coded bytes, or the
// CRC-32 in the entry's extra info). Every class that reads or writes the
// archive's entries codes them through this one.
//
// Encodings and their "filedata" bodies:
//   stored (0)                 the plain bytes; no check (no chain here).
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
#pragma once

#include <cstdint>

class OrvixDecodeContext;
class OrvixEncodeContext;
namespace SSystem {
class SInputStream;
class SOutputStream;
class SFileInterface;
}  // namespace SSystem
namespace Orvix {
class MGLDecodeBitStream;
class MGLEncodeBitStream;
class MGLOrvixNDecodeContext;
class MGLOrvixNEncodeContext;
class MGLDecrypt32InputStream;
class MGLEncrypt32OutputStream;
}  // namespace Orvix
namespace MirelCL {
class CRC32InputStream;
class CRC32OutputStream;
}  // namespace MirelCL

class OrvixEntryCoder {
public:
    // How the entry is checked: by the XOR word after its coded bytes, or by
    // the CRC-32 of its plain bytes in its extra info.
    enum CheckKind : uint32_t { CHECK_NONE, CHECK_XOR_WORD, CHECK_CRC };
    static constexpr uint32_t kXorWordSize = 4;
    // The extra info of the encodings with the CRC bit: the CRC-32 of the
    // plain bytes, then the cipher word.
    static constexpr uint32_t kCrcExtraInfoSize = 8;

    OrvixEntryCoder();
    OrvixEntryCoder(const OrvixEntryCoder&) = delete;
    OrvixEntryCoder& operator=(const OrvixEntryCoder&) = delete;
    ~OrvixEntryCoder();

    // Whether the encoding is one of the six (stored included).
    static bool IsEncodingAvailable(uint32_t nEncoding);
    // Whether entries of the encoding keep the CRC-32 and the cipher word in
    // 8 bytes of extra info (else a coded entry ends with the XOR word).
    static bool HasCrcExtraInfo(uint32_t nEncoding);

    // Reading a coded entry (not stored). pFile holds the "filedata" body at
    // [nBodyStart, nBodyStart + nBodyLength) and is positioned at its start;
    // it is not owned and must stay while the chain does. The extra info,
    // the plain size and the password (UTF-8, null: none) are the entry's.
    // 0, or 1 (unknown encoding, CRC encoding without its 8 bytes of extra
    // info, body too short for its XOR word, out of memory): nothing built.
    int BeginRead(SSystem::SFileInterface* pFile, uint64_t nBodyStart, uint64_t nBodyLength,
                  uint32_t nEncoding, const uint8_t* pExtra, uint32_t nExtraLength, uint64_t nSize,
                  const char* pszPassword);
    // Plain bytes, never beyond the entry's size.
    uint32_t Read(void* pBuffer, uint32_t nBytes);
    // Ends reading and releases the chain: 0 when every plain byte passed
    // and the check word matches, else 1 (the check covers the whole entry:
    // an entry not read to its end fails). Moves pFile's position.
    int EndRead();

    // Writing a coded entry: the coded bytes go to pSink (not owned). For
    // the CRC encodings *pnCipherWord receives the word to store as the
    // extra info's second word. 0, or 1 (nothing built).
    int BeginWrite(SSystem::SOutputStream* pSink, uint32_t nEncoding, const char* pszPassword,
                   uint32_t* pnCipherWord);
    // Returns the count of plain bytes accepted; fewer marks the entry lost.
    uint32_t Write(const void* pBuffer, uint32_t nBytes);
    // Finishes the chain top down, writes the XOR word to the sink when the
    // encoding has one, and releases the chain. *pnCrc receives the CRC-32
    // of the plain bytes for the CRC encodings. 0, or 1 when anything was
    // refused on the way (the entry is lost).
    int EndWrite(uint32_t* pnCrc);

    // Drops any chain without finishing or checking it.
    void Release();

    bool IsReading() const { return m_bReading != 0; }
    bool IsWriting() const { return m_bWriting != 0; }
    bool IsActive() const { return m_bReading != 0 || m_bWriting != 0; }
    uint32_t GetCheckKind() const { return m_nCheckKind; }
    // Plain bytes that have passed.
    uint64_t GetTotal() const { return m_nTotal; }

private:
    class ELimitedInput;
    class ECheckedOutput;
    class EEntryDecodeContext;
    class EEntryEncodeContext;

    bool BuildReadChain(uint32_t nEncoding, uint64_t nCodedLength, const char* pszPassword,
                        const uint8_t* pExtra);
    bool BuildWriteChain(uint32_t nEncoding, const char* pszPassword, uint32_t* pnCipherWord);
    uint32_t ReadChain(void* pBuffer, uint32_t nBytes);
    uint32_t WriteChain(const void* pBuffer, uint32_t nBytes);
    bool FinishWriteChain();
    void AddToXorWord(const uint8_t* pBytes, uint32_t nCount);
    void ReleaseReadChain();
    void ReleaseWriteChain();

    SSystem::SFileInterface* m_pFile;  // not owned
    uint64_t m_nBodyStart;
    uint64_t m_nBodyLength;
    uint64_t m_nSize;
    uint32_t m_nExpectedCrc;
    uint32_t m_bReading;
    uint32_t m_bWriting;
    uint32_t m_nCheckKind;
    uint64_t m_nTotal;
    uint8_t m_xorWord[kXorWordSize];
    uint32_t m_nXorIndex;
    uint32_t m_bWriteFailed;

    ELimitedInput* m_pLimitedInput;
    Orvix::MGLDecodeBitStream* m_pBitReader;
    Orvix::MGLOrvixNDecodeContext* m_pOrderNDecoder;
    Orvix::MGLDecrypt32InputStream* m_pDecryptStream;
    MirelCL::CRC32InputStream* m_pCrcInput;
    EEntryDecodeContext* m_pArithmeticDecoder;
    EEntryDecodeContext* m_pCipherDecoder;
    SSystem::SOutputStream* m_pSink;  // not owned
    ECheckedOutput* m_pCheckedOutput;
    Orvix::MGLEncodeBitStream* m_pBitWriter;
    Orvix::MGLOrvixNEncodeContext* m_pOrderNEncoder;
    Orvix::MGLEncrypt32OutputStream* m_pEncryptStream;
    MirelCL::CRC32OutputStream* m_pCrcOutput;
    EEntryEncodeContext* m_pArithmeticEncoder;
    EEntryEncodeContext* m_pCipherEncoder;
};
