// The binary string format of the streams: a 32-bit little-endian unit
// count (0xFFFFFFFF: a null string) followed by that many UTF-16 units.
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"
#include "common/system/s_text_encoding.h"

namespace SSystem {

namespace {

constexpr uint32_t kNullString = 0xFFFFFFFFu;

uint32_t ReadLittleEndian32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

int SInputStream::ReadString(SString& str) {
    uint8_t abCount[4];
    if (Read(abCount, 4) < 4) {
        return 1;
    }
    uint32_t nCount = ReadLittleEndian32(abCount);
    if (nCount == kNullString) {
        str.FreeBuffer();
        return 0;
    }
    // A count whose bytes (with the terminator) do not fit in 32 bits is
    // not a string: refuse it before any buffer is sized.
    if (nCount >= 0x7FFFFFFFu) {
        return 1;
    }
    // The buffer grows with the data that actually arrives, so a count that
    // promises more than the stream holds cannot make a huge allocation.
    constexpr uint32_t kFirstUnits = 32768;
    uint32_t nDone = 0;
    uint32_t nRoom = nCount < kFirstUnits ? nCount : kFirstUnits;
    char16_t* pBuffer = str.ReserveBuffer(nRoom);
    while (pBuffer != nullptr && nDone < nCount) {
        if (nDone == nRoom) {
            nRoom = nCount - nRoom < nRoom ? nCount : nRoom * 2;
            pBuffer = str.ReserveBuffer(nRoom);
            if (pBuffer == nullptr) {
                break;
            }
        }
        uint32_t nBytes = (nRoom - nDone) * 2;
        uint32_t nRead = Read(pBuffer + nDone, nBytes);
        nDone += nRead / 2;
        if (nRead < nBytes) {
            pBuffer = nullptr;  // cut short
        }
    }
    if (pBuffer == nullptr) {
        if (str.GetBuffer() != nullptr) {
            str.SetBufferLength(0);
        }
        return 1;
    }
    // The units arrive little-endian, which is also this processor's order.
    str.SetBufferLength(static_cast<int>(nCount));
    return 0;
}

int SOutputStream::WriteString(const SString& str) {
    uint32_t nLength = str.GetLength();
    uint8_t abCount[4] = {static_cast<uint8_t>(nLength), static_cast<uint8_t>(nLength >> 8),
                          static_cast<uint8_t>(nLength >> 16), static_cast<uint8_t>(nLength >> 24)};
    if (Write(abCount, 4) < 4) {
        return 1;
    }
    if (nLength == 0) {
        return 0;
    }
    uint32_t nBytes = nLength * 2;
    return Write(str.GetBuffer(), nBytes) < nBytes ? 1 : 0;
}

uint32_t SOutputStream::WriteText(const char16_t* pwszText, int64_t nLength, int32_t nEncoding) {
    SArray<uint8_t> bytes;
    int nCount = nLength < 0 ? -1 : nLength > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(nLength);
    uint32_t nBytes = vslEncodeText(bytes, nEncoding, pwszText, nCount);
    return nBytes != 0 ? Write(bytes.GetData(), nBytes) : 0;
}

}  // namespace SSystem
