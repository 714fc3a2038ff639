#include "common/base/codec/mgl_bit_stream.h"

#include <cstring>

#include "common/system/s_allocator_hooks.h"

VSL_IMPLEMENT_DYNAMIC(Orvix::MGLDecodeBitStream, "Orvix::MGLDecodeBitStream", VSLObject)
VSL_IMPLEMENT_DYNAMIC(Orvix::MGLEncodeBitStream, "Orvix::MGLEncodeBitStream", VSLObject)

namespace Orvix {

namespace {

uint32_t RoundBufferSize(uint32_t nBytes) {
    uint64_t n = (uint64_t(nBytes) + 3) & ~uint64_t(3);
    if (n == 0) {
        n = 4;
    }
    if (n > 0xFFFFFFFCu) {
        n = 0xFFFFFFFCu;
    }
    return uint32_t(n);
}

// A buffer of the rounded size, or none (size 0) when it cannot be had: the
// reader then sees no data and the writer reports every write as short.
uint8_t* AllocateBuffer(uint32_t& nSize) {
    uint8_t* p = static_cast<uint8_t*>(vsl_stub_malloc(nSize));
    if (p == nullptr) {
        nSize = 0;
    }
    return p;
}

}  // namespace

// ---------------------------------------------------------------- reader

MGLDecodeBitStream::MGLDecodeBitStream(uint32_t nBufferBytes)
    : m_nBitsLeft(0),
      m_nCurrentWord(0),
      m_nBufferSize(RoundBufferSize(nBufferBytes)),
      m_nBytesLeft(0),
      m_pBuffer(AllocateBuffer(m_nBufferSize)),
      m_pReadPointer(m_pBuffer),
      m_pSource(nullptr) {}

MGLDecodeBitStream::~MGLDecodeBitStream() {
    if (m_pBuffer != nullptr) {
        vsl_stub_free(m_pBuffer);
    }
}

void MGLDecodeBitStream::AttachInputStream(SSystem::SInputStream* pSource) {
    m_pSource = pSource;
    m_nBitsLeft = 0;
    m_nBytesLeft = 0;
}

bool MGLDecodeBitStream::Refill() {
    m_pReadPointer = m_pBuffer;
    if (m_pSource == nullptr || m_pBuffer == nullptr) {
        return false;
    }
    // A source may deliver less than asked before its end; a count that
    // stops inside a word is completed from the source before the rest of the
    // word is padded, so that padding only ever follows the last byte.
    uint32_t nGot = 0;
    do {
        uint32_t nRoom = m_nBufferSize - nGot;
        uint32_t n = m_pSource->Read(m_pBuffer + nGot, nRoom);
        if (n == 0) {
            break;
        }
        nGot += n < nRoom ? n : nRoom;
    } while ((nGot & 3) != 0);
    if (nGot == 0) {
        return false;
    }
    uint32_t nPadded = (nGot + 3) & ~3u;
    std::memset(m_pBuffer + nGot, 0, nPadded - nGot);
    m_nBytesLeft = nPadded;
    return true;
}

int MGLDecodeBitStream::FetchWord() {
    if (m_nBitsLeft != 0) {
        return 0;
    }
    if (m_nBytesLeft == 0 && !Refill()) {
        return 1;
    }
    const uint8_t* p = m_pReadPointer;
    m_nCurrentWord = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    m_pReadPointer = p + 4;
    m_nBytesLeft -= 4;
    m_nBitsLeft = 32;
    return 0;
}

uint32_t MGLDecodeBitStream::GetBits(int32_t n) {
    if (n > 32) {
        n = 32;
    }
    uint32_t nResult = 0;
    while (n > 0) {
        if (m_nBitsLeft == 0 && FetchWord() != 0) {
            return nResult;
        }
        int32_t m = n < m_nBitsLeft ? n : m_nBitsLeft;
        m_nBitsLeft -= m;
        if (m == 32) {
            nResult = m_nCurrentWord;
            m_nCurrentWord = 0;
        } else {
            nResult = (nResult << m) | (m_nCurrentWord >> (32 - m));
            m_nCurrentWord <<= m;
        }
        n -= m;
    }
    return nResult;
}

// ---------------------------------------------------------------- writer

MGLEncodeBitStream::MGLEncodeBitStream(uint32_t nBufferBytes)
    : m_nBitsHeld(0),
      m_nPendingWord(0),
      m_nBufferSize(RoundBufferSize(nBufferBytes)),
      m_nBufferFill(0),
      m_pBuffer(AllocateBuffer(m_nBufferSize)),
      m_pTarget(nullptr) {}

MGLEncodeBitStream::~MGLEncodeBitStream() {
    if (m_pBuffer != nullptr) {
        vsl_stub_free(m_pBuffer);
    }
}

void MGLEncodeBitStream::AttachOutputStream(SSystem::SOutputStream* pTarget) {
    m_pTarget = pTarget;
}

int MGLEncodeBitStream::WriteBuffer() {
    uint32_t nWritten = m_pTarget != nullptr ? m_pTarget->Write(m_pBuffer, m_nBufferFill) : 0;
    if (nWritten < m_nBufferFill) {
        return 1;
    }
    m_nBufferFill = 0;
    return 0;
}

int MGLEncodeBitStream::StoreWord(uint32_t nWord) {
    if (m_pBuffer == nullptr) {
        return 1;
    }
    // A buffer left full by a short write is offered again first; when the
    // target still fails, the word is dropped rather than stored past the end.
    if (m_nBufferFill >= m_nBufferSize && WriteBuffer() != 0) {
        return 1;
    }
    uint8_t* p = m_pBuffer + m_nBufferFill;
    p[0] = uint8_t(nWord >> 24);
    p[1] = uint8_t(nWord >> 16);
    p[2] = uint8_t(nWord >> 8);
    p[3] = uint8_t(nWord);
    m_nBufferFill += 4;
    if (m_nBufferFill == m_nBufferSize) {
        return WriteBuffer();
    }
    return 0;
}

int MGLEncodeBitStream::PutBits(uint32_t nValue, int32_t n) {
    if (n > 32) {
        n = 32;
    }
    while (n > 0) {
        int32_t h = m_nBitsHeld;
        if (h + n < 32) {
            m_nPendingWord = (m_nPendingWord << n) | (nValue >> (32 - n));
            m_nBitsHeld = h + n;
            return 0;
        }
        uint32_t nWord;
        if (h == 0) {
            nWord = nValue;
        } else {
            nWord = (nValue >> h) | (m_nPendingWord << (32 - h));
            nValue <<= 32 - h;
        }
        n -= 32 - h;
        m_nBitsHeld = 0;
        if (StoreWord(nWord) != 0) {
            return 1;
        }
    }
    return 0;
}

int MGLEncodeBitStream::Flush() {
    if (m_pBuffer == nullptr) {
        return 1;
    }
    if (m_nBitsHeld != 0) {
        if (m_nBufferFill >= m_nBufferSize && WriteBuffer() != 0) {
            return 1;  // the held bits stay for a later Flush
        }
        uint32_t nWord = m_nPendingWord << (32 - m_nBitsHeld);
        uint8_t* p = m_pBuffer + m_nBufferFill;
        p[0] = uint8_t(nWord >> 24);
        p[1] = uint8_t(nWord >> 16);
        p[2] = uint8_t(nWord >> 8);
        p[3] = uint8_t(nWord);
        m_nBufferFill += 4;
        m_nBitsHeld = 0;
    }
    return WriteBuffer();
}

}  // namespace Orvix
