// The order-N arithmetic coder: a tree of context models over the last four
// bytes that grows while coding, plus phrases copied from a 64 KiB history.
// Encoder and decoder keep identical state and take the same steps.
#pragma once

#include <cstdint>

#include "common/base/codec/mgl_orvix_coder.h"

namespace Orvix {

// The context models: the root and a pool of 2048 models addressed by index.
struct MGLOrvixNContextStore {
    enum : uint32_t { POOL_SIZE = 2048 };
    uint32_t m_nPoolCount;  // pool models in use
    OrvixProbabilityModel m_root;
    OrvixProbabilityModel m_pool[POOL_SIZE];
};

// What both sides of the order-N coder keep: the ring of the last four bytes,
// the history with the positions of each byte value's last 256 occurrences,
// and the context tree.
struct MGLOrvixNState {
    enum : uint32_t {
        HISTORY_SIZE = 0x10000,
        POSITION_SLOTS = 256,
        ROW_WORDS = 257,  // next-slot index, then 256 history positions
        MAX_DEPTH = 4,
    };

    uint8_t m_ring[4];                // the last four bytes
    uint32_t m_nRingPosition;         // where the next byte goes (0 to 3)
    MGLOrvixNContextStore* m_pStore;  // owned, from vsl_stub_malloc
    uint8_t* m_pHistory;              // owned, from vsl_stub_malloc
    uint32_t m_nHistoryPosition;      // 16 bits
    uint32_t* m_pPositionTable;       // owned: 256 rows of ROW_WORDS

    void Clear();
    bool Allocate();
    void Free();
    void Reset();

    uint8_t LastByte() const { return m_pHistory[(m_nHistoryPosition - 1) & 0xFFFF]; }
    // The model for the next byte after the given ring and its depth (0 to 4).
    OrvixProbabilityModel* FindNode(const uint8_t ring[4], uint32_t nRingPosition,
                                    uint32_t* pDepth) const;
    void AppendByte(uint8_t x);
    // Hit counting and model creation after a literal b coded at node N of depth d.
    void Grow(OrvixProbabilityModel* pNode, uint32_t nDepth, uint8_t b);
    // The history position of the k-th most recent occurrence of the last byte.
    uint32_t OccurrenceOfLastByte(uint32_t k) const;
};

class MGLOrvixNEncodeContext : public MGLOrvixEncodeContext {
    VSL_DECLARE_DYNAMIC(MGLOrvixNEncodeContext)
public:
    QGX_EXPORT explicit MGLOrvixNEncodeContext(MGLEncodeBitStream* pBitStream);
    QGX_EXPORT ~MGLOrvixNEncodeContext() override;

    // Allocates (when absent) and resets the models, the history and the
    // position table. The argument is not used. 0, or 1 when memory is short.
    QGX_EXPORT int PrepareToEncode(void* pReserved = nullptr);
    // Codes the bytes; returns the count (0 when not prepared).
    QGX_EXPORT uint32_t Write(const void* pBytes, uint32_t nCount) override;

    MGLOrvixNState m_state;
    uint32_t m_nSearchMode;  // bit 0: look for phrases

private:
    void EncodeLiteral(OrvixProbabilityModel* pNode, uint32_t nDepth, uint8_t b);
    // The price of coding the bytes one by one, stopping once it reaches nLimit.
    uint32_t LiteralCost(const uint8_t* p, uint32_t nCount, uint32_t nLimit) const;
};

class MGLOrvixNDecodeContext : public MGLOrvixDecodeContext {
    VSL_DECLARE_DYNAMIC(MGLOrvixNDecodeContext)
public:
    QGX_EXPORT explicit MGLOrvixNDecodeContext(MGLDecodeBitStream* pBitStream);
    QGX_EXPORT ~MGLOrvixNDecodeContext() override;

    // Allocates (when absent) and resets the models, the history and the
    // position table, and loads the first 32 code bits. 0, or 1 when memory
    // is short (every read then produces nothing).
    QGX_EXPORT int PrepareToDecode();
    // Decoded bytes; fewer than asked only on failure or after the end mark.
    QGX_EXPORT uint32_t Read(void* pBuffer, uint32_t nCount) override;

    // The decoding steps over any decoder that keeps the fields below under
    // the same names and decodes one entry of a model with
    // DecodeEntry(model, &symbol) (false on failure). This class and the older
    // archive decode context share them.
    template <class Decoder>
    static uint32_t ReadBytes(Decoder& d, uint8_t* pOut, uint32_t nCount);

    MGLOrvixNState m_state;
    uint32_t m_nPhraseLength;  // bytes of the current phrase still to copy
    int32_t m_nPhraseSource;   // history position of the next byte, -1: repeat the last byte
    uint8_t m_bEnd;            // set by the end mark; every read then gives 0
};

template <class Decoder>
uint32_t MGLOrvixNDecodeContext::ReadBytes(Decoder& d, uint8_t* pOut, uint32_t nCount) {
    if (d.m_bEnd != 0 || nCount == 0 || d.m_state.m_pStore == nullptr ||
        d.m_pFirstModel == nullptr) {
        return 0;
    }
    MGLOrvixNState& state = d.m_state;
    OrvixProbabilityModel& root = state.m_pStore->m_root;
    uint32_t nDone = 0;
    while (nDone < nCount) {
        if (d.m_nPhraseLength != 0) {
            uint32_t nTake = nCount - nDone;
            if (nTake > d.m_nPhraseLength) {
                nTake = d.m_nPhraseLength;
            }
            for (uint32_t j = 0; j < nTake; ++j) {
                uint8_t x;
                if (d.m_nPhraseSource >= 0) {
                    x = state.m_pHistory[d.m_nPhraseSource];
                    d.m_nPhraseSource = (d.m_nPhraseSource + 1) & 0xFFFF;
                } else {
                    x = state.LastByte();
                }
                state.AppendByte(x);
                pOut[nDone++] = x;
            }
            d.m_nPhraseLength -= nTake;
            continue;
        }

        uint32_t nDepth;
        OrvixProbabilityModel* pNode = state.FindNode(state.m_ring, state.m_nRingPosition, &nDepth);
        int32_t nSymbol;
        if (!d.DecodeEntry(pNode, &nSymbol)) {
            return nDone;
        }
        if (nSymbol < 0 && pNode != &root) {
            if (!d.DecodeEntry(&root, &nSymbol)) {
                return nDone;
            }
            if (nSymbol >= 0) {
                // A byte new to the node joins it. A node holds each byte at
                // most once, so a full node means damaged data.
                if (pNode->m_nEntryCount >= OrvixProbabilityModel::ENTRY_LIMIT) {
                    return nDone;
                }
                OrvixProbabilityEntry& fresh = pNode->m_entries[pNode->m_nEntryCount++];
                fresh.m_nCount = 1;
                fresh.m_nSymbol = int16_t(nSymbol);
                ++pNode->m_nTotal;
            }
        }
        if (nSymbol < 0) {
            // A phrase: its kind (the escape marks the end), then its length.
            int32_t nKind;
            if (!d.DecodeEntry(d.m_pSecondModel, &nKind) || nKind < 0) {
                d.m_bEnd = 1;
                return nDone;
            }
            int32_t nLength;
            if (!d.DecodeEntry(nKind == 0 ? d.m_pThirdModel : d.m_pFirstModel, &nLength) ||
                nLength < 0) {
                return nDone;
            }
            d.m_nPhraseLength = uint32_t(nLength);
            d.m_nPhraseSource =
                nKind == 0 ? -1
                           : int32_t((state.OccurrenceOfLastByte(uint32_t(nKind)) + 1) & 0xFFFF);
            continue;
        }
        uint8_t b = uint8_t(nSymbol);
        state.AppendByte(b);
        pOut[nDone++] = b;
        state.Grow(pNode, nDepth, b);
    }
    return nDone;
}

}  // namespace Orvix
