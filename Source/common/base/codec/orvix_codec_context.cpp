/*
 * Runs the encoders and decoders of several codes behind one pair of contexts. A prepare call
 * resets the buffered state, sets up the chosen code and stores its operations in member function
 * pointers, which the coding methods check before they do any work. Both contexts move their bytes
 * through one buffered bit stream, whose far end is either a plain stream or another context, so
 * contexts can be chained. An encoder has to be finished to push out what is still buffered; a
 * decoder may already consume input while it is being prepared.
 */
#include "common/base/codec/orvix_codec_context.h"

#include <cstring>
#include <new>

#include "common/system/s_allocator_hooks.h"

VSL_IMPLEMENT_DYNAMIC(OrvixEncodeContext, "OrvixEncodeContext", VSLObject)
VSL_IMPLEMENT_DYNAMIC(OrvixDecodeContext, "OrvixDecodeContext", VSLObject)

namespace {

constexpr uint32_t kBlock = ZRIBshfBuffer::BLOCK_BYTES;

// Takes the pointer by reference, so a model made here stays in the member, is reused by later
// prepare calls and is deleted by the destructor.
bool PrepareModel(OrvixProbabilityModel*& pModel) {
    if (pModel == nullptr) {
        pModel = new (std::nothrow) OrvixProbabilityModel;
        if (pModel == nullptr) {
            return false;
        }
    }
    pModel->ResetCounts();
    return true;
}

}  // namespace

// ---------------------------------------------------------------- encoder

uint32_t OrvixEncodeContext::Sink::Write(const void* pBytes, uint32_t nCount) {
    uint32_t n = m_pOwner->WriteNextData(pBytes, nCount);
    // The failure is kept in the owner because coding may go on after it; the finish operations
    // look at the flag.
    if (n < nCount) {
        m_pOwner->m_bFailed = 1;
    }
    return n;
}

OrvixEncodeContext::OrvixEncodeContext(uint32_t nBufferSize)
    : m_bits(nBufferSize),
      m_pTarget(nullptr),
      m_pNext(nullptr),
      m_pfnEncode(nullptr),
      m_pfnFinish(nullptr),
      m_pOrderN(nullptr),
      m_pBshf(nullptr),
      m_nBlockFill(0),
      m_bFailed(0),
      m_sink(this) {
    // The bit stream writes through m_sink, which points back to this context, so the context has
    // to stay at the address where it was built.
    m_bits.AttachOutputStream(&m_sink);
}

OrvixEncodeContext::~OrvixEncodeContext() {
    // The order-N coder was given the address of m_bits; it is deleted here, before the members
    // themselves are destroyed.
    delete m_pOrderN;
    delete m_pBshf;
}

// Throws away buffered bits and a part-filled block without writing them, so an earlier stream has
// to be finished before the next prepare call.
void OrvixEncodeContext::ResetBuffer() {
    m_bits.m_nBitsHeld = 0;
    m_bits.m_nPendingWord = 0;
    m_bits.m_nBufferFill = 0;
    m_bFailed = 0;
    m_nBlockFill = 0;
}

int OrvixEncodeContext::PrepareToEncodeOrvixCode() {
    // Cleared first and set again only at the very end, so after a failed prepare no code is
    // selected and the encode and finish operations refuse to run.
    m_pfnEncode = nullptr;
    m_pfnFinish = nullptr;
    ResetBuffer();
    if (m_bits.m_pBuffer == nullptr) {
        return 1;
    }
    if (m_pOrderN == nullptr) {
        m_pOrderN = new Orvix::MGLOrvixNEncodeContext(&m_bits);
        if (m_pOrderN == nullptr) {
            return 1;
        }
    }
    if (m_pOrderN->PrepareToEncode(nullptr) != 0) {
        return 1;
    }
    // The store is reachable only after PrepareToEncode succeeded. The decoder resets the same
    // four models before its first byte; both sides need equal counts from the start, or they
    // would read the code differently.
    m_pOrderN->m_state.m_pStore->m_root.ResetCounts();
    m_pOrderN->m_pFirstModel->ResetCounts();
    m_pOrderN->m_pSecondModel->ResetCounts();
    m_pOrderN->m_pThirdModel->ResetCounts();
    m_pfnEncode = &OrvixEncodeContext::EncodeOrvixCode;
    m_pfnFinish = &OrvixEncodeContext::FinishOrvixCode;
    return 0;
}

int OrvixEncodeContext::PrepareToEncodeBSHFCode(const char* pszPassword) {
    m_pfnEncode = nullptr;
    m_pfnFinish = nullptr;
    ResetBuffer();
    if (m_bits.m_pBuffer == nullptr) {
        return 1;
    }
    if (m_pBshf == nullptr) {
        m_pBshf = new ZRIBshfBuffer;
        if (m_pBshf == nullptr) {
            return 1;
        }
    }
    // Done on every prepare, also when the buffer object is reused, so each stream is keyed with
    // its own password.
    if (!m_pBshf->SetPassword(pszPassword)) {
        return 1;
    }
    m_pfnEncode = &OrvixEncodeContext::EncodeBSHFCode;
    m_pfnFinish = &OrvixEncodeContext::FinishBSHFCode;
    return 0;
}

uint32_t OrvixEncodeContext::EncodeOrvixCode(const void* pBytes, uint32_t nCount) {
    if (m_pOrderN == nullptr || m_pfnEncode != &OrvixEncodeContext::EncodeOrvixCode) {
        return 0;
    }
    // Refused output is noted by the sink; coding goes on, and the finish
    // operation reports it.
    return m_pOrderN->Write(pBytes, nCount);
}

int OrvixEncodeContext::FinishOrvixCode() {
    if (m_pOrderN == nullptr || m_pfnFinish != &OrvixEncodeContext::FinishOrvixCode) {
        return 1;
    }
    // The coder's last code bits have to enter the bit stream before that stream is flushed, or
    // they would stay behind.
    m_pOrderN->FlushCode();
    int nResult = m_bits.Flush();
    return nResult != 0 || m_bFailed != 0 ? 1 : 0;
}

// Copies straight into the byte buffer of m_bits without its bit operations, which works because
// ResetBuffer left no bits held and this code adds none. The buffer size need not be a multiple of
// 32: with 100 bytes, the fourth block puts 4 bytes at the end, the buffer is sent, and the other
// 28 start it anew.
bool OrvixEncodeContext::AppendBlock(const uint8_t* pBlock) {
    uint32_t nDone = 0;
    while (nDone < kBlock) {
        uint32_t nRoom = m_bits.m_nBufferSize - m_bits.m_nBufferFill;
        uint32_t n = kBlock - nDone < nRoom ? kBlock - nDone : nRoom;
        std::memcpy(m_bits.m_pBuffer + m_bits.m_nBufferFill, pBlock + nDone, n);
        m_bits.m_nBufferFill += n;
        nDone += n;
        // Sent as soon as it is full, so there is room again at the start of each round; with
        // none, the loop would copy nothing and never end.
        if (m_bits.m_nBufferFill == m_bits.m_nBufferSize) {
            uint32_t nFill = m_bits.m_nBufferFill;
            if (m_sink.Write(m_bits.m_pBuffer, nFill) < nFill) {
                return false;
            }
            m_bits.m_nBufferFill = 0;
        }
    }
    return true;
}

// Gathers input in the 32-byte input block and keeps a rest there for the next call. With 20 bytes
// waiting and 50 given, it takes 12 and encodes, takes 32 and encodes, and leaves 6.
uint32_t OrvixEncodeContext::EncodeBSHFCode(const void* pBytes, uint32_t nCount) {
    if (m_pBshf == nullptr || m_pfnEncode != &OrvixEncodeContext::EncodeBSHFCode ||
        m_bFailed != 0) {
        return 0;
    }
    const uint8_t* p = static_cast<const uint8_t*>(pBytes);
    uint32_t nDone = 0;
    while (nDone < nCount) {
        uint32_t n = kBlock - m_nBlockFill;
        if (n > nCount - nDone) {
            n = nCount - nDone;
        }
        std::memcpy(m_pBshf->m_inputBlock + m_nBlockFill, p + nDone, n);
        m_nBlockFill += n;
        nDone += n;
        if (m_nBlockFill == kBlock) {
            m_nBlockFill = 0;
            m_pBshf->EncodeBSHFBlock();
            if (!AppendBlock(m_pBshf->m_outputBlock)) {
                m_bFailed = 1;
                // Leaves out the piece that completed the refused block. In the example above, a
                // refusal of the second block returns 12.
                return nDone - n;
            }
        }
    }
    return nDone;
}

int OrvixEncodeContext::FinishBSHFCode() {
    if (m_pBshf == nullptr || m_pfnFinish != &OrvixEncodeContext::FinishBSHFCode) {
        return 1;
    }
    // Zeros complete the last block: 20 waiting bytes get 12 more. The decoder hands these zeros
    // out like data, so the true length has to be known from elsewhere. A refusal here shows up in
    // m_bFailed below.
    if (m_nBlockFill != 0 && m_bFailed == 0) {
        static const uint8_t kZeros[kBlock] = {};
        EncodeBSHFCode(kZeros, kBlock - m_nBlockFill);
    }
    int nResult = m_bits.Flush();
    return nResult != 0 || m_bFailed != 0 ? 1 : 0;
}

// The target wins when both are set; otherwise the output becomes the input of the next context.
// With neither, 0 comes back and the sink records a failure.
uint32_t OrvixEncodeContext::WriteNextData(const void* pBytes, uint32_t nCount) {
    if (m_pTarget != nullptr) {
        return m_pTarget->Write(pBytes, nCount);
    }
    if (m_pNext != nullptr) {
        return m_pNext->Encode(pBytes, nCount);
    }
    return 0;
}

// ---------------------------------------------------------------- decoder

OrvixDecodeContext::OrvixDecodeContext()
    : m_bits(BUFFER_SIZE),
      m_pSource(nullptr),
      m_pPrevious(nullptr),
      m_pfnDecode(nullptr),
      m_nCode(0),
      m_nRange(0xFFFF),
      m_nPadding(0),
      m_nPhraseLength(0),
      m_nPhraseSource(-1),
      m_pFirstModel(nullptr),
      m_pSecondModel(nullptr),
      m_pThirdModel(nullptr),
      m_bEnd(0),
      m_pBshf(nullptr),
      m_nBlockPosition(kBlock),
      m_nRunKind(0),
      m_nRunLength(0),
      m_pCurrentTree(nullptr),
      m_pTreeBlock(nullptr),
      m_source(this) {
    // The destructor frees the state even if no prepare call ever ran, so its pointers have to be
    // cleared here.
    m_state.Clear();
    m_bits.AttachInputStream(&m_source);
}

OrvixDecodeContext::~OrvixDecodeContext() {
    m_state.Free();
    delete m_pFirstModel;
    delete m_pSecondModel;
    delete m_pThirdModel;
    delete m_pBshf;
    if (m_pTreeBlock != nullptr) {
        // Obtained with vsl_stub_malloc, so it goes back through the matching function and not
        // through delete.
        vsl_stub_free(m_pTreeBlock);
    }
}

// Comes first in each prepare call, because some of them read bits from the source right away.
void OrvixDecodeContext::ResetReader() {
    m_pfnDecode = nullptr;
    m_bits.AttachInputStream(&m_source);
    m_source.m_nDelivered = 0;
    m_source.m_bEnded = false;
}

bool OrvixDecodeContext::PrepareModels() {
    if (!m_state.Allocate()) {
        // Releases whatever a failed allocation did obtain, so no half-built state is left for
        // decoding.
        m_state.Free();
        return false;
    }
    return PrepareModel(m_pFirstModel) && PrepareModel(m_pSecondModel) &&
           PrepareModel(m_pThirdModel);
}

int OrvixDecodeContext::PrepareToDecodeOrvixCode() {
    ResetReader();
    if (m_bits.m_pBuffer == nullptr || !PrepareModels()) {
        return 1;
    }
    m_state.Reset();
    m_state.m_pStore->m_root.ResetCounts();
    // Loads the first 32 code bits, so the source has to be connected before this call and has
    // already been read when it returns.
    m_nCode = GetNBits(32);
    m_nRange = 0xFFFF;
    m_nPadding = 0;
    m_nPhraseLength = 0;
    m_nPhraseSource = -1;
    m_bEnd = 0;
    m_pfnDecode = &OrvixDecodeContext::DecodeOrvixCode;
    return 0;
}

int OrvixDecodeContext::PrepareToDecodeBSHFCode(const char* pszPassword) {
    ResetReader();
    if (m_bits.m_pBuffer == nullptr) {
        return 1;
    }
    if (m_pBshf == nullptr) {
        m_pBshf = new ZRIBshfBuffer;
        if (m_pBshf == nullptr) {
            return 1;
        }
    }
    if (!m_pBshf->SetPassword(pszPassword)) {
        return 1;
    }
    // A position at the block's end means that no decoded bytes are left, so the first read
    // fetches a new block.
    m_nBlockPosition = kBlock;
    m_pfnDecode = &OrvixDecodeContext::DecodeBSHFCode;
    return 0;
}

int OrvixDecodeContext::PrepareToDecodeGammaCode() {
    ResetReader();
    // The first bit of the data gives the kind of the first run: 0 stays 0, anything else becomes
    // -1.
    int32_t nBit = GetBit();
    m_nRunKind = nBit == 0 ? 0 : -1;
    m_nRunLength = 0;
    m_pfnDecode = &OrvixDecodeContext::DecodeGammaRuns;
    return 0;
}

int OrvixDecodeContext::PrepareToDecodeHuffmanCode() {
    ResetReader();
    using TreeBlock = Orvix::MGLHuffmanDecodeContext::TreeBlock;
    if (m_pTreeBlock == nullptr) {
        m_pTreeBlock = static_cast<TreeBlock*>(vsl_stub_malloc(sizeof(TreeBlock)));
        if (m_pTreeBlock == nullptr) {
            m_pCurrentTree = nullptr;
            return 1;
        }
    }
    // The memory comes from a plain allocation, so no constructor has run and Initialize has to
    // set up each tree. The pointer table is rebuilt on each prepare as well, so an order left by
    // an earlier stream does not carry over.
    for (int i = 0; i < Orvix::MGLHuffmanDecodeContext::TREE_COUNT; ++i) {
        m_pTreeBlock->m_pTrees[i] = &m_pTreeBlock->m_trees[i];
        m_pTreeBlock->m_trees[i].Initialize();
    }
    m_nRunLength = 0;
    m_pCurrentTree = m_pTreeBlock->m_pTrees[0];
    m_pfnDecode = &OrvixDecodeContext::DecodeHuffmanBytes;
    return 0;
}

uint32_t OrvixDecodeContext::DecodeOrvixCode(void* pBuffer, uint32_t nCount) {
    if (m_pfnDecode != &OrvixDecodeContext::DecodeOrvixCode) {
        return 0;
    }
    // ReadBytes reaches into this class by field name, so m_state, m_nPhraseLength,
    // m_nPhraseSource, m_bEnd and the three models have to keep their names. A phrase longer than
    // the request goes on in the next call: of 10 bytes with 4 wanted, 6 remain.
    return Orvix::MGLOrvixNDecodeContext::ReadBytes(*this, static_cast<uint8_t*>(pBuffer), nCount);
}

uint32_t OrvixDecodeContext::DecodeBSHFCode(void* pBuffer, uint32_t nCount) {
    if (m_pBshf == nullptr || m_pfnDecode != &OrvixDecodeContext::DecodeBSHFCode) {
        return 0;
    }
    uint8_t* pOut = static_cast<uint8_t*>(pBuffer);
    uint32_t nDone = 0;
    while (nDone < nCount) {
        // The direct way needs a used-up block, room for 32 bytes and 32 bytes buffered. With 100
        // wanted and 70 buffered, two blocks go directly; the next joins the 6 left over with 26
        // from a refill, and the last 4 bytes come from one more block.
        if (m_nBlockPosition >= kBlock && nCount - nDone >= kBlock &&
            m_bits.m_nBytesLeft >= kBlock) {
            // Whole blocks go from the byte buffer straight to the caller.
            uint32_t nBlocks = (nCount - nDone) / kBlock;
            if (nBlocks > m_bits.m_nBytesLeft / kBlock) {
                nBlocks = m_bits.m_nBytesLeft / kBlock;
            }
            m_pBshf->DecodeBSHFBlocks(m_bits.m_pReadPointer, pOut + nDone, nBlocks);
            m_bits.m_pReadPointer += nBlocks * kBlock;
            m_bits.m_nBytesLeft -= nBlocks * kBlock;
            nDone += nBlocks * kBlock;
            continue;
        }
        if (m_nBlockPosition >= kBlock) {
            // The next 32 bytes, across refills of the byte buffer (a source
            // may deliver less than asked before its end). A block cut short
            // by the end of the data is not data.
            uint32_t nGot = 0;
            while (nGot < kBlock) {
                // Refilled only when empty, since the new data overwrites the buffer from its
                // start.
                if (m_bits.m_nBytesLeft == 0) {
                    m_bits.m_pReadPointer = m_bits.m_pBuffer;
                    uint32_t n = ReadNextData(m_bits.m_pBuffer, m_bits.m_nBufferSize);
                    if (n == 0) {
                        return nDone;
                    }
                    // Limits the reported count to the buffer size, so the copies below stay
                    // inside the buffer.
                    m_bits.m_nBytesLeft = n < m_bits.m_nBufferSize ? n : m_bits.m_nBufferSize;
                }
                uint32_t n = kBlock - nGot;
                if (n > m_bits.m_nBytesLeft) {
                    n = m_bits.m_nBytesLeft;
                }
                std::memcpy(m_pBshf->m_inputBlock + nGot, m_bits.m_pReadPointer, n);
                m_bits.m_pReadPointer += n;
                m_bits.m_nBytesLeft -= n;
                nGot += n;
            }
            m_pBshf->DecodeBSHFBlock();
            m_nBlockPosition = 0;
        }
        // What the caller has no room for stays in the output block, and m_nBlockPosition tells
        // the next call where to go on.
        uint32_t n = kBlock - m_nBlockPosition;
        if (n > nCount - nDone) {
            n = nCount - nDone;
        }
        std::memcpy(pOut + nDone, m_pBshf->m_outputBlock + m_nBlockPosition, n);
        m_nBlockPosition += n;
        nDone += n;
    }
    return nDone;
}

// The mirror of WriteNextData: the source wins over the previous context, whose decoded bytes
// otherwise serve as input. With neither, the 0 reads as the end of the data.
uint32_t OrvixDecodeContext::ReadNextData(void* pBuffer, uint32_t nCount) {
    if (m_pSource != nullptr) {
        return m_pSource->Read(pBuffer, nCount);
    }
    if (m_pPrevious != nullptr) {
        return m_pPrevious->Decode(pBuffer, nCount);
    }
    return 0;
}
