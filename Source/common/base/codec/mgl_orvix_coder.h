// Adaptive arithmetic coding over the bit streams: one entry of an
// OrvixProbabilityModel at a time, in a 16-bit interval with carry handling,
// and the order-1 byte coder built on it (one model per preceding byte, zero
// bytes followed by a run length).
#pragma once

#include <cstdint>

#include "common/base/codec/mgl_bit_stream.h"
#include "common/base/codec/mgl_coder_context.h"
#include "common/base/codec/orvix_probability_model.h"

namespace Orvix {

// The order-1 coder's 257 models: one per preceding byte, and one that
// follows a literal 16-bit value.
struct MGLOrvixModelTable {
    enum { MODEL_COUNT = 257 };
    OrvixProbabilityModel* m_pModels[MODEL_COUNT];
    OrvixProbabilityModel m_models[MODEL_COUNT];
};

class MGLOrvixEncodeContext : public MGLAbstractEncodeContext {
    VSL_DECLARE_DYNAMIC(MGLOrvixEncodeContext)
public:
    QGX_EXPORT explicit MGLOrvixEncodeContext(MGLEncodeBitStream* pBitStream);
    QGX_EXPORT ~MGLOrvixEncodeContext() override;
    MGLOrvixEncodeContext(const MGLOrvixEncodeContext&) = delete;
    MGLOrvixEncodeContext& operator=(const MGLOrvixEncodeContext&) = delete;

    // The state that the order-1 decoder's preparation builds: 257 fresh
    // table models with model 0 current, three fresh extra models and an
    // empty interval. 0, or 1 when the models cannot be allocated.
    QGX_EXPORT int PrepareToEncode(void* pReserved = nullptr);
    // Codes the entry at nIndex, whose predecessors' counts sum to
    // nCumulative, and then increases it.
    QGX_EXPORT void EncodeSymbol(OrvixProbabilityModel* pModel, uint32_t nIndex,
                                 uint32_t nCumulative);
    // Codes the entry of a symbol (-1 the escape), which the model must hold.
    QGX_EXPORT void EncodeValue(OrvixProbabilityModel* pModel, int32_t nSymbol);
    // Codes the bytes with the order-1 scheme; returns the count (0 when not prepared).
    QGX_EXPORT uint32_t Write(const void* pBytes, uint32_t nCount) override;
    // Codes signed 16-bit values: values of -128 to 127 as bytes (zeros with
    // runs), others as the escape and the high and low bytes.
    QGX_EXPORT uint32_t WriteWords(const int16_t* pValues, uint32_t nCount);
    // Writes the held and unsettled bits.
    QGX_EXPORT void FlushCode();
    // Starts a new code after FlushCode (an empty interval) and keeps the
    // models: the counterpart of the decoder's RestartCode.
    QGX_EXPORT void RestartCode();
    // FlushCode, then the bit stream's Flush: 0, or 1 on a short write.
    QGX_EXPORT int Flush() override;

    MGLEncodeBitStream* m_pBitStream;       // not owned
    uint32_t m_nLow;                        // 16 bits between symbols; bit 16 a carry
    uint32_t m_nRange;                      // 0x8000 to 0xFFFF between symbols
    uint32_t m_nHigh;                       // the unsettled 16 bits above low; bit 16 a carry
    int32_t m_nPending;                     // -1: nothing held; else a held 0 and this many held 1s
    MGLOrvixModelTable* m_pModelTable;      // owned, from vsl_stub_malloc (order-1 only)
    OrvixProbabilityModel* m_pFirstModel;   // order-1: low bytes; order-N: phrase lengths
    OrvixProbabilityModel* m_pSecondModel;  // order-1: high bytes; order-N: phrase kinds
    OrvixProbabilityModel* m_pThirdModel;   // order-1: zero runs; order-N: repeat lengths
    OrvixProbabilityModel* m_pCurrentModel;  // order-1: the model of the next symbol

protected:
    void ResetInterval();
    // Allocates the three extra models when absent and resets them.
    bool PrepareExtraModels();
    void PutHeldBits(uint32_t nBit, int32_t nCount);
};

class MGLOrvixDecodeContext : public MGLAbstractDecodeContext {
    VSL_DECLARE_DYNAMIC(MGLOrvixDecodeContext)
public:
    QGX_EXPORT explicit MGLOrvixDecodeContext(MGLDecodeBitStream* pBitStream);
    QGX_EXPORT ~MGLOrvixDecodeContext() override;
    MGLOrvixDecodeContext(const MGLOrvixDecodeContext&) = delete;
    MGLOrvixDecodeContext& operator=(const MGLOrvixDecodeContext&) = delete;

    // Allocates the models when absent, resets all 260, makes model 0
    // current and loads the first 32 code bits. 0, or 1 when the models
    // cannot be allocated (every read then produces nothing).
    QGX_EXPORT int PrepareToDecode();
    // Loads 32 new code bits (range 0xFFFF, nothing pending) and keeps the
    // models and the current model: a coder restart for data coded in parts
    // that share their statistics. 0, or 1 when the models were never prepared.
    QGX_EXPORT int RestartCode();
    // The index of the next entry in the model, or -1 when the data cannot be
    // decoded; the model is not changed.
    QGX_EXPORT int32_t DecodeSymbolIndex(OrvixProbabilityModel* pModel);
    // The next entry's symbol (-1 the escape) after increasing it; -1 also on failure.
    QGX_EXPORT int32_t DecodeSymbol(OrvixProbabilityModel* pModel);
    // Decoded bytes; fewer than asked only on failure.
    QGX_EXPORT uint32_t Read(void* pBuffer, uint32_t nCount) override;
    // Decoded signed 16-bit values; fewer than asked only on failure.
    QGX_EXPORT uint32_t ReadWords(int16_t* pBuffer, uint32_t nCount);

    MGLDecodeBitStream* m_pBitStream;  // not owned
    uint32_t m_nCode;  // the code value minus the interval's base, 16 bits between symbols
    uint32_t m_nRange;
    uint32_t m_nZeroRun;  // order-1: zero values still to be produced
    uint32_t m_nPadding;  // zero bits supplied after the end of the data
    MGLOrvixModelTable* m_pModelTable;
    OrvixProbabilityModel* m_pFirstModel;
    OrvixProbabilityModel* m_pSecondModel;
    OrvixProbabilityModel* m_pThirdModel;
    OrvixProbabilityModel* m_pCurrentModel;

protected:
    bool PrepareExtraModels();
    // DecodeSymbolIndex, in a form that the readers of this file inline.
    int32_t DecodeIndex(OrvixProbabilityModel* pModel);
    // Decodes an entry, increases it and gives its symbol in *pSymbol; false on failure.
    bool DecodeEntry(OrvixProbabilityModel* pModel, int32_t* pSymbol);

private:
    template <class T>
    uint32_t ReadOrder1(T* pOut, uint32_t nCount);
    // DecodeEntry on a code and range held by the caller, for the models the
    // order-1 reader keeps (their counts sum to the total): the entry found by
    // comparing code x total with the running sums x range, so without a
    // division by the range, and a count increase that leaves the entry in
    // place written as the whole 16-byte group that the next search loads.
    // Outside the bounds where that equals the plain step (a range below
    // 0x8000, a code not below the range) it is DecodeEntry itself.
    bool DecodeEntryHeld(OrvixProbabilityModel* pModel, int32_t* pSymbol, uint32_t& nCode,
                         uint32_t& nRange);
    // The renormalisation of DecodeIndex from a range below 0x8000: false
    // when the padding limit is reached (code and range as they stand then).
    bool RefillHeld(uint32_t& nCode, uint32_t& nRange);
};

}  // namespace Orvix
