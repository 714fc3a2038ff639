// The older, self-contained codec contexts of the archive. Each carries its
// own bit buffer, a file (or a chained context) to read or write, and one
// mode chosen when it is prepared:
//
// - the order-N arithmetic code, bit for bit the stream format of
//   MGLOrvixNEncodeContext and MGLOrvixNDecodeContext;
// - the bit-shuffle cipher (ZRIBshfBuffer), whose output is always a whole
//   number of 32-byte blocks;
// - (decoding only) the gamma run code and the adaptive Huffman byte code of
//   MGLGammaDecodeContext and MGLHuffmanDecodeContext (mode 1).
//
// An arithmetic context may write into, or read from, a bit-shuffle context
// instead of a file. The contexts check nothing; checks are the archive's.
// The bit-shuffle cipher only obscures data: it is no protection.
#pragma once

#include <cstdint>

#include "common/base/codec/mgl_bit_stream.h"
#include "common/base/codec/mgl_gamma_decode.h"
#include "common/base/codec/mgl_orvix_n_coder.h"
#include "common/base/codec/zri_bshf_buffer.h"
#include "common/base/vsl_file.h"

class OrvixEncodeContext : public VSLObject {
    VSL_DECLARE_DYNAMIC(OrvixEncodeContext)
public:
    // The byte buffer holds nBufferSize bytes rounded up to a multiple of 4;
    // the archive uses 0x4000.
    QGX_EXPORT explicit OrvixEncodeContext(uint32_t nBufferSize);
    QGX_EXPORT ~OrvixEncodeContext() override;
    OrvixEncodeContext(const OrvixEncodeContext&) = delete;
    OrvixEncodeContext& operator=(const OrvixEncodeContext&) = delete;

    // Where the output goes: a file (not owned), else a context that encodes
    // it further (not owned). Set before preparing.
    void SetTarget(VSLFileObject* pTarget) { m_pTarget = pTarget; }
    void SetNextContext(OrvixEncodeContext* pNext) { m_pNext = pNext; }

    // The order-N arithmetic mode. 0, or 1 when memory is short.
    QGX_EXPORT int PrepareToEncodeOrvixCode();
    // The bit-shuffle mode with a key derived from the password (null or
    // empty: the default password). 0, or 1 when memory is short.
    QGX_EXPORT int PrepareToEncodeBSHFCode(const char* pszPassword);

    // The mode's encode operation: bytes consumed (0 when not prepared).
    uint32_t Encode(const void* pBytes, uint32_t nCount) {
        return m_pfnEncode != nullptr ? (this->*m_pfnEncode)(pBytes, nCount) : 0;
    }
    // The mode's finish operation, called once: 0, or 1 when any output was
    // refused on the way (or nothing was prepared).
    int Finish() { return m_pfnFinish != nullptr ? (this->*m_pfnFinish)() : 1; }

    QGX_EXPORT uint32_t EncodeOrvixCode(const void* pBytes, uint32_t nCount);
    QGX_EXPORT int FinishOrvixCode();
    // Stops at the first block that the target refuses and returns the bytes
    // consumed before it.
    QGX_EXPORT uint32_t EncodeBSHFCode(const void* pBytes, uint32_t nCount);
    // Completes a partial block with zero bytes, then writes what is left.
    QGX_EXPORT int FinishBSHFCode();

    // Passes output on: to the target, else to the next context's encode
    // operation, else nowhere (0).
    QGX_EXPORT virtual uint32_t WriteNextData(const void* pBytes, uint32_t nCount);

    bool HasFailed() const { return m_bFailed != 0; }

    Orvix::MGLEncodeBitStream m_bits;  // the bit writer and byte buffer
    VSLFileObject* m_pTarget;
    OrvixEncodeContext* m_pNext;
    uint32_t (OrvixEncodeContext::*m_pfnEncode)(const void*, uint32_t);
    int (OrvixEncodeContext::*m_pfnFinish)();
    Orvix::MGLOrvixNEncodeContext* m_pOrderN;  // owned: the order-N encoder state
    ZRIBshfBuffer* m_pBshf;                    // owned, made at the first bit-shuffle preparation
    uint32_t m_nBlockFill;                     // bytes in the current 32-byte block
    uint8_t m_bFailed;                         // some output was refused

private:
    // Hands the bit writer's output to WriteNextData and notes refusals.
    class Sink : public SSystem::SOutputStream {
    public:
        explicit Sink(OrvixEncodeContext* pOwner) : m_pOwner(pOwner) {}
        uint32_t Write(const void* pBytes, uint32_t nCount) override;
        OrvixEncodeContext* m_pOwner;
    };
    Sink m_sink;

    void ResetBuffer();
    // Appends an encrypted block to the byte buffer, writing it when full;
    // false when the target refused.
    bool AppendBlock(const uint8_t* pBlock);
};

class OrvixDecodeContext : public VSLObject {
    VSL_DECLARE_DYNAMIC(OrvixDecodeContext)
public:
    static constexpr uint32_t BUFFER_SIZE = 0x10000;
    static constexpr uint32_t END_OF_DATA = 0x7FFFFFFF;

    QGX_EXPORT OrvixDecodeContext();
    QGX_EXPORT ~OrvixDecodeContext() override;
    OrvixDecodeContext(const OrvixDecodeContext&) = delete;
    OrvixDecodeContext& operator=(const OrvixDecodeContext&) = delete;

    // Where the input comes from: a file (not owned), else the output of a
    // context (not owned). Set before preparing.
    void SetSource(VSLFileObject* pSource) { m_pSource = pSource; }
    void SetPreviousContext(OrvixDecodeContext* pPrevious) { m_pPrevious = pPrevious; }

    // The order-N arithmetic mode; reads the first 32 code bits. 0, or 1
    // when memory is short.
    QGX_EXPORT int PrepareToDecodeOrvixCode();
    // The bit-shuffle mode. 0, or 1 when memory is short.
    QGX_EXPORT int PrepareToDecodeBSHFCode(const char* pszPassword);
    // The gamma run mode; reads the kind of the first run.
    QGX_EXPORT int PrepareToDecodeGammaCode();
    // The adaptive Huffman byte mode (a tree per preceding byte). 0, or 1 when
    // memory is short.
    QGX_EXPORT int PrepareToDecodeHuffmanCode();

    // The mode's decode operation: bytes produced, fewer than asked when the
    // data ends or cannot be decoded (0 when not prepared).
    uint32_t Decode(void* pBuffer, uint32_t nCount) {
        return m_pfnDecode != nullptr ? (this->*m_pfnDecode)(pBuffer, nCount) : 0;
    }
    QGX_EXPORT uint32_t DecodeOrvixCode(void* pBuffer, uint32_t nCount);
    QGX_EXPORT uint32_t DecodeBSHFCode(void* pBuffer, uint32_t nCount);

    // Takes input: from the source, else from the previous context's decode
    // operation, else nothing (0).
    QGX_EXPORT virtual uint32_t ReadNextData(void* pBuffer, uint32_t nCount);

    // ---- tuned kernels (Source/common/kernels/vsl_entropy_kernels.cpp)
    // The bit reader's word fetch and single bit: 0 or 1 at the end of the
    // data, as MGLDecodeBitStream gives them.
    QGX_EXPORT int FetchWord();
    QGX_EXPORT int32_t GetBit();
    // The next n bits (1 to 32); 0 when the data ends before all are read.
    QGX_EXPORT uint32_t GetNBits(int32_t n);
    // The next interleaved gamma value; 0xFFFFFFFF at the end of the data
    // (or for a code longer than 32 bits).
    QGX_EXPORT uint32_t GetGammaCode();
    // Gamma runs as bytes (the decode operation of the gamma mode).
    QGX_EXPORT uint32_t DecodeGammaRuns(void* pBuffer, uint32_t nCount);
    // A byte symbol or a run length from an always-adapting tree;
    // END_OF_DATA at the end of the data.
    QGX_EXPORT uint32_t DecodeHuffmanSymbol(OrvixHuffmanTree* pTree);
    QGX_EXPORT uint32_t DecodeHuffmanLength(OrvixHuffmanTree* pTree);
    // Huffman-coded bytes (the decode operation of the Huffman mode).
    QGX_EXPORT uint32_t DecodeHuffmanBytes(void* pBuffer, uint32_t nCount);
    // The index of the next entry of the model, or -1; the model is not
    // changed. Fails at the end of the data instead of padding with zeros.
    QGX_EXPORT int32_t DecodeSymbolIndexFast(OrvixProbabilityModel* pModel);
    // The next entry's symbol (-1 the escape) after IncrementSymbol; -1 also
    // on failure.
    QGX_EXPORT int32_t DecodeSymbolFast(OrvixProbabilityModel* pModel);

    // One entry decoded and increased, its symbol in *pSymbol; false on
    // failure. What the order-N steps call.
    bool DecodeEntry(OrvixProbabilityModel* pModel, int32_t* pSymbol) {
        int32_t nIndex = DecodeSymbolIndexFast(pModel);
        if (nIndex < 0) {
            return false;
        }
        *pSymbol = pModel->m_entries[nIndex].m_nSymbol;
        pModel->IncrementSymbol(uint32_t(nIndex));
        return true;
    }

    Orvix::MGLDecodeBitStream m_bits;  // the bit reader and byte buffer
    VSLFileObject* m_pSource;
    OrvixDecodeContext* m_pPrevious;
    uint32_t (OrvixDecodeContext::*m_pfnDecode)(void*, uint32_t);
    // order-N registers and state
    uint32_t m_nCode;
    uint32_t m_nRange;
    uint32_t m_nPadding;
    Orvix::MGLOrvixNState m_state;
    uint32_t m_nPhraseLength;
    int32_t m_nPhraseSource;
    OrvixProbabilityModel* m_pFirstModel;   // phrase lengths, owned
    OrvixProbabilityModel* m_pSecondModel;  // phrase kinds, owned
    OrvixProbabilityModel* m_pThirdModel;   // repeat lengths, owned
    uint8_t m_bEnd;                         // the end mark was read
    // bit-shuffle state
    ZRIBshfBuffer* m_pBshf;     // owned
    uint32_t m_nBlockPosition;  // next byte of the decoded block; 32: used up
    // gamma and Huffman state
    int32_t m_nRunKind;     // 0 zeros, all bits set non-zero values
    uint32_t m_nRunLength;  // values left in the run; pending zeros of the Huffman mode
    OrvixHuffmanTree* m_pCurrentTree;
    Orvix::MGLHuffmanDecodeContext::TreeBlock* m_pTreeBlock;  // owned, from vsl_stub_malloc

private:
    // Hands ReadNextData's bytes to the bit reader, noting where they end:
    // the reader pads a last partial word with zero bytes.
    class Source : public SSystem::SInputStream {
    public:
        explicit Source(OrvixDecodeContext* pOwner) : m_pOwner(pOwner) {}
        uint32_t Read(void* pBuffer, uint32_t nCount) override {
            uint32_t n = m_pOwner->ReadNextData(pBuffer, nCount);
            m_nDelivered += n;
            if (n == 0) {
                m_bEnded = true;
            }
            return n;
        }
        // Zero bytes the reader added after the last byte of the data.
        uint32_t PaddingBytes() const { return m_bEnded ? (0 - m_nDelivered) & 3 : 0; }
        OrvixDecodeContext* m_pOwner;
        uint32_t m_nDelivered = 0;
        bool m_bEnded = false;
    };
    Source m_source;

    void ResetReader();
    bool PrepareModels();
    // Walks a tree from its root to a leaf: the leaf, or -1 at the end of the data.
    int32_t WalkToLeaf(const OrvixHuffmanTree* pTree);
};
