// Bit streams of the codec family: 32-bit words stored big-endian, bits taken
// and produced from the most significant end. The reader pulls bytes from any
// input stream; the writer pushes whole words to any output stream.
#pragma once

#include <cstdint>

#include "common/system/s_file_interface.h"
#include "common/base/vsl_object.h"

namespace Orvix {

class MGLDecodeBitStream : public VSLObject {
    VSL_DECLARE_DYNAMIC(MGLDecodeBitStream)
public:
    // The buffer size is rounded up to a multiple of 4 (at least 4).
    QGX_EXPORT explicit MGLDecodeBitStream(uint32_t nBufferBytes);
    QGX_EXPORT ~MGLDecodeBitStream() override;
    MGLDecodeBitStream(const MGLDecodeBitStream&) = delete;
    MGLDecodeBitStream& operator=(const MGLDecodeBitStream&) = delete;

    // Sets the source and discards any buffered bits.
    QGX_EXPORT void AttachInputStream(SSystem::SInputStream* pSource);
    // Loads the next word when none is left: 0, or 1 at the end of the data.
    QGX_EXPORT int FetchWord();
    // 0 for a 0 bit, -1 (all bits set) for a 1 bit, 1 at the end of the data.
    int32_t GetBit() {
        if (m_nBitsLeft == 0 && FetchWord() != 0) {
            return 1;
        }
        int32_t nBit = -int32_t(m_nCurrentWord >> 31);
        m_nCurrentWord <<= 1;
        --m_nBitsLeft;
        return nBit;
    }
    // The next n bits (1 to 32), first bit most significant. When the data
    // ends in the middle, the bits gathered so far (0 when none).
    QGX_EXPORT uint32_t GetBits(int32_t n);

    // Fields that the decoders built on the reader look at directly.
    int32_t m_nBitsLeft;      // bits of the current word not yet handed out
    uint32_t m_nCurrentWord;  // those bits, left-aligned
    uint32_t m_nBufferSize;   // bytes
    uint32_t m_nBytesLeft;    // buffered bytes not yet loaded into the word
    uint8_t* m_pBuffer;       // owned, from vsl_stub_malloc
    const uint8_t* m_pReadPointer;
    SSystem::SInputStream* m_pSource;  // not owned

private:
    bool Refill();
};

class MGLEncodeBitStream : public VSLObject {
    VSL_DECLARE_DYNAMIC(MGLEncodeBitStream)
public:
    // The buffer size is rounded up to a multiple of 4 (at least 4).
    QGX_EXPORT explicit MGLEncodeBitStream(uint32_t nBufferBytes);
    QGX_EXPORT ~MGLEncodeBitStream() override;
    MGLEncodeBitStream(const MGLEncodeBitStream&) = delete;
    MGLEncodeBitStream& operator=(const MGLEncodeBitStream&) = delete;

    QGX_EXPORT void AttachOutputStream(SSystem::SOutputStream* pTarget);
    // Appends the n most significant bits of the value (n from 0 to 32).
    // 0, or 1 when a buffer write to the target fell short.
    QGX_EXPORT int PutBits(uint32_t nValue, int32_t n);
    // Pads the held bits to a whole word and writes the buffer to the target.
    // 0, or 1 when the target accepted fewer bytes than offered.
    QGX_EXPORT int Flush();

    int32_t m_nBitsHeld;      // 0 to 31
    uint32_t m_nPendingWord;  // the held bits, right-aligned
    uint32_t m_nBufferSize;
    uint32_t m_nBufferFill;             // bytes stored and not yet written
    uint8_t* m_pBuffer;                 // owned, from vsl_stub_malloc
    SSystem::SOutputStream* m_pTarget;  // not owned

private:
    int StoreWord(uint32_t nWord);
    int WriteBuffer();
};

}  // namespace Orvix
