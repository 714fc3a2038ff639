#include "common/media/movie/mgl_image_decoder.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "common/kernels/codec/vsl_codec_movie.h"
#include "common/kernels/codec/vsl_codec_picture.h"
#include "common/system/s_thread.h"

VSL_IMPLEMENT_DYNAMIC(Orvix::MGLImageDecoder, "Orvix::MGLImageDecoder", VSLObject)

namespace Orvix {

namespace {

// The position (row by row) of the k-th coefficient in zigzag order.
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

constexpr uint32_t kFormatSideBySide = 0x10000000;
// The threads a lapped frame is finished on at most.
constexpr size_t kLappedThreads = 4;
// The parts of LappedStepRow.
constexpr uint32_t kLappedDequantize = 1, kLappedStep = 2, kLappedTransform = 4;
constexpr uint32_t kFormatAlpha = 0x04000000;

// The next n bits (1 to 32); false when the data ends first.
bool Take(MGLDecodeBitStream* pBits, int n, uint32_t* pValue) {
    uint32_t v = 0;
    while (n > 0) {
        if (pBits->m_nBitsLeft == 0 && pBits->FetchWord() != 0) {
            return false;
        }
        int m = n < pBits->m_nBitsLeft ? n : pBits->m_nBitsLeft;
        uint32_t nPart = pBits->GetBits(m);
        v = m == 32 ? nPart : (v << m) | nPart;
        n -= m;
    }
    *pValue = v;
    return true;
}

// ---- store routines: finished pixels B, G, R, A into the destination

void StoreGrey(uint8_t* d, intptr_t ds, const uint8_t* s, intptr_t ss, uint32_t w, uint32_t n) {
    for (uint32_t y = 0; y < n; ++y, d += ds, s += ss) {
        for (uint32_t x = 0; x < w; ++x) {
            d[x] = s[4 * x];
        }
    }
}

template <bool kSwap>
void Store24(uint8_t* d, intptr_t ds, const uint8_t* s, intptr_t ss, uint32_t w, uint32_t n) {
    for (uint32_t y = 0; y < n; ++y, d += ds, s += ss) {
        for (uint32_t x = 0; x < w; ++x) {
            d[3 * x] = s[4 * x + (kSwap ? 2 : 0)];
            d[3 * x + 1] = s[4 * x + 1];
            d[3 * x + 2] = s[4 * x + (kSwap ? 0 : 2)];
        }
    }
}

template <bool kSwap, bool kOpaque>
void Store32(uint8_t* d, intptr_t ds, const uint8_t* s, intptr_t ss, uint32_t w, uint32_t n) {
    for (uint32_t y = 0; y < n; ++y, d += ds, s += ss) {
        if (!kSwap && !kOpaque) {
            std::memcpy(d, s, size_t(w) * 4);
            continue;
        }
        uint32_t x = 0;
        // Four pixels a step: bytes 0 and 2 exchanged, the fourth set.
        const __m128i alpha = _mm_set1_epi32(int32_t(0xFF000000u));
        const __m128i keep = _mm_set1_epi32(int32_t(kOpaque ? 0x0000FF00u : 0xFF00FF00u));
        const __m128i low = _mm_set1_epi32(0xFF);
        for (; x + 4 <= w; x += 4) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x));
            if (kSwap) {
                v = _mm_or_si128(_mm_and_si128(v, keep),
                                 _mm_or_si128(_mm_slli_epi32(_mm_and_si128(v, low), 16),
                                              _mm_and_si128(_mm_srli_epi32(v, 16), low)));
            }
            if (kOpaque) {
                v = _mm_or_si128(v, alpha);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x), v);
        }
        for (; x < w; ++x) {
            d[4 * x] = s[4 * x + (kSwap ? 2 : 0)];
            d[4 * x + 1] = s[4 * x + 1];
            d[4 * x + 2] = s[4 * x + (kSwap ? 0 : 2)];
            d[4 * x + 3] = kOpaque ? 255 : s[4 * x + 3];
        }
    }
}

int64_t Abs64(int64_t v) {
    return v < 0 ? -v : v;
}

// ---- lossless store routines: planes of a rebuilt block into the destination

void LosslessStore8(uint8_t* d, intptr_t ds, const uint8_t* b, uint32_t e, uint32_t w, uint32_t n) {
    for (uint32_t y = 0; y < n; ++y, d += ds) {
        std::memcpy(d, b + size_t(y) * e, w);
    }
}

void LosslessStore16(uint8_t* d, intptr_t ds, const uint8_t* b, uint32_t e, uint32_t w,
                     uint32_t n) {
    const size_t p = size_t(e) * e;
    for (uint32_t y = 0; y < n; ++y, d += ds) {
        const uint8_t* l = b + size_t(y) * e;
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t v = (l[x] & 0x1Fu) + ((uint32_t(l[p + x]) << 5) & 0x3E0u) +
                               ((uint32_t(l[2 * p + x]) << 10) & 0x7C00u);
            d[2 * x] = uint8_t(v);
            d[2 * x + 1] = uint8_t(v >> 8);
        }
    }
}

// Three colour bytes (P2, P1, P0 swapped; P0, P1, P2 plain) and a fourth
// byte: kFourth 0 none (3-byte pixels), 1 left as it is, 2 P3, 3 255.
template <bool kSwap, int kFourth, bool kAdd>
void LosslessStoreColour(uint8_t* d, intptr_t ds, const uint8_t* b, uint32_t e, uint32_t w,
                         uint32_t n) {
    constexpr uint32_t kStep = kFourth == 0 ? 3 : 4;
    const size_t p = size_t(e) * e;
    for (uint32_t y = 0; y < n; ++y, d += ds) {
        const uint8_t* l = b + size_t(y) * e;
        uint32_t x = 0;
        if constexpr (kFourth != 0) {
            // Sixteen pixels a step: the planes' bytes interleaved into
            // 32-bit pixels, the fourth byte zero unless it comes from P3.
            const __m128i alpha = _mm_set1_epi32(int32_t(0xFF000000u));
            for (; x + 16 <= w; x += 16) {
                const auto load = [&](size_t o) {
                    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(l + o + x));
                };
                const __m128i c0 = load(kSwap ? 2 * p : 0), c1 = load(p),
                              c2 = load(kSwap ? 0 : 2 * p);
                const __m128i c3 = kFourth == 2 ? load(3 * p) : _mm_setzero_si128();
                const __m128i lo01 = _mm_unpacklo_epi8(c0, c1), hi01 = _mm_unpackhi_epi8(c0, c1);
                const __m128i lo23 = _mm_unpacklo_epi8(c2, c3), hi23 = _mm_unpackhi_epi8(c2, c3);
                __m128i px[4] = {_mm_unpacklo_epi16(lo01, lo23), _mm_unpackhi_epi16(lo01, lo23),
                                 _mm_unpacklo_epi16(hi01, hi23), _mm_unpackhi_epi16(hi01, hi23)};
                for (int k = 0; k < 4; ++k) {
                    __m128i* q = reinterpret_cast<__m128i*>(d + size_t(4) * (x + 4 * k));
                    if (kAdd) {
                        px[k] = _mm_add_epi8(px[k], _mm_loadu_si128(q));
                    } else if (kFourth == 1) {
                        px[k] = _mm_or_si128(px[k], _mm_and_si128(_mm_loadu_si128(q), alpha));
                    }
                    if (kFourth == 3) {
                        px[k] = _mm_or_si128(px[k], alpha);
                    }
                    _mm_storeu_si128(q, px[k]);
                }
            }
        }
        for (; x < w; ++x) {
            uint8_t* q = d + size_t(kStep) * x;
            const uint8_t c0 = l[(kSwap ? 2 * p : 0) + x], c1 = l[p + x],
                          c2 = l[(kSwap ? 0 : 2 * p) + x];
            if (kAdd) {
                q[0] = uint8_t(q[0] + c0);
                q[1] = uint8_t(q[1] + c1);
                q[2] = uint8_t(q[2] + c2);
            } else {
                q[0] = c0;
                q[1] = c1;
                q[2] = c2;
            }
            if (kFourth == 2) {
                q[3] = kAdd ? uint8_t(q[3] + l[3 * p + x]) : l[3 * p + x];
            } else if (kFourth == 3) {
                q[3] = 255;
            }
        }
    }
}

// The planes of a frame of a known architecture and format type (grey and
// palette frames have one, colour frames three or four); false when either is
// not one the decoder knows.
template <typename T>
bool PlanesOfFrame(const MGL_IMAGE_INFO& info, T& nPlanes) {
    if (info.m_nArchitecture != -16 && info.m_nArchitecture != -4 && info.m_nArchitecture != -1) {
        return false;
    }
    switch (info.m_nFormatType & 0xFFFF) {
        case 1:
        case 3:
            nPlanes = info.m_nBitsPerPixel > 8 ? ((info.m_nFormatType & kFormatAlpha) ? 4 : 3) : 1;
            return true;
        case 2:
            nPlanes = 1;
            return true;
        default:
            return false;
    }
}

// Waits until bReady(v) holds for the value of v: with the processor's
// pause at first, then yielding, then asleep until v changes (its writers
// wake the sleepers), so that threads waiting on a busy machine leave the
// processors to the threads they wait for. Short waits (the lapped steps'
// wave, where a sleep would hold up every row below) yield longer.
template <class Ready>
void MglDecoderWait(const std::atomic<uint32_t>& v, Ready bReady, uint32_t nYields = 16) {
    for (uint32_t nSpins = 0;; ++nSpins) {
        const uint32_t nSeen = v.load(std::memory_order_acquire);
        if (bReady(nSeen)) {
            return;
        }
        if (nSpins < 64) {
            _mm_pause();
        } else if (nSpins < 64 + nYields) {
            std::this_thread::yield();
        } else {
            v.wait(nSeen, std::memory_order_acquire);
        }
    }
}

// The first of the non-zero entries from nAt to nCount (places in bits 8
// and up, rising) whose place is nLimit or more: steps of 1, 2, 4, ... past
// the entries below, then halving back.
uint32_t MglEntriesBelow(const uint32_t* pEntries, uint32_t nAt, uint32_t nCount, uint32_t nLimit) {
    uint32_t nStep = 1;
    while (nAt < nCount && (pEntries[nAt] >> 8) < nLimit) {
        const uint32_t nNext = nAt + nStep;
        if (nNext < nCount && (pEntries[nNext] >> 8) < nLimit) {
            nAt = nNext + 1;
            nStep *= 2;
        } else {
            // The answer lies within (nAt, min(nNext, nCount)].
            uint32_t lo = nAt + 1, hi = std::min(nNext, nCount);
            while (lo < hi) {
                const uint32_t mid = lo + (hi - lo) / 2;
                if ((pEntries[mid] >> 8) < nLimit) {
                    lo = mid + 1;
                } else {
                    hi = mid;
                }
            }
            return lo;
        }
    }
    return nAt;
}

// Whether the first nBlocks blocks of a context (64 values each) are all
// zeros.
bool MglBlocksZero(const VSLBlockContext& ctx, uint32_t nBlocks) {
    uint64_t nAny = 0;
    for (uint32_t b = 0; b < nBlocks; ++b) {
        const int16_t* p = ctx.pBlocks[b];
        for (uint32_t k = 0; k < 64; k += 4) {
            uint64_t v;
            std::memcpy(&v, p + k, sizeof(v));
            nAny |= v;
        }
    }
    return nAny == 0;
}

}  // namespace

struct MGLImageDecoder::Worker {
    // The non-zero coefficients of one macro-block row, each its place in
    // the row (bits 8 and up) and its value (low 8 bits), in order: read
    // into nonZero on one thread, into the decoder's row slots on several;
    // pEntries and nEntries give the row being finished.
    std::vector<uint32_t> nonZero;
    uint32_t nNonZero = 0;
    const uint32_t* pEntries = nullptr;
    uint32_t nEntries = 0;
    // Whether the thread has been handed the rows' loop of this frame.
    bool bJoined = false;
    std::vector<int16_t> blocks;       // 16 blocks of 64
    std::vector<uint8_t> macroblocks;  // 1,024 bytes per macro block of a row
    std::vector<uint8_t> pixels;       // 16 lines of 32-bit pixels
    // One macro block's prediction (16 lines of 64 bytes), taken, added to
    // and stored while it is in the first-level cache.
    alignas(32) uint8_t predicted[16 * 64];
    // The lapped step's horizontal store (transposed, as vslLappedStepBlocks
    // takes it), carried across this worker's row.
    std::vector<int16_t> horizontalStore = std::vector<int16_t>(4 * 2 * 64);
    // Rows stepped on several threads: the columns the row above has
    // stepped, which this row waits for column by column, and this row's own.
    const std::atomic<uint32_t>* pStepAbove = nullptr;
    std::atomic<uint32_t>* pStepDone = nullptr;
    uint32_t nRow = 0;
};

// Rows on several threads. The coefficients of the rows are read in order
// by one thread at a time, outside the hand-out lock: a thread that finds no
// row waiting takes the reading role and reads the next rows into free row
// slots until none is free, then lets the role go; the threads take the rows
// read, in order, and finish each from its slot, which is free again once
// the row's coefficients are used. Each thread is handed this loop as one
// piece of work, so that workers arriving late do nothing and every piece
// taken is finished. Nothing a thread waits for lies below the row it holds
// (the rows above are held by threads at work, and reading waits for
// nothing), so the rows always get finished. A read that fails ends the
// frame at that row: the rows read before it are finished, as on one
// thread.
class MGLImageDecoder::DecodeLossyLineProc : public SSystem::SParallelProcedure {
public:
    DecodeLossyLineProc(MGLImageDecoder* pDecoder, uint32_t nRows)
        : m_pDecoder(pDecoder),
          m_nRows(nRows),
          m_nSlots(uint32_t(pDecoder->m_rowEntries.size())),
          m_slotFree(new std::atomic<uint32_t>[m_nSlots]) {
        for (uint32_t i = 0; i < m_nSlots; ++i) {
            m_slotFree[i].store(i, std::memory_order_relaxed);
        }
        m_nEnd.store(nRows, std::memory_order_relaxed);
    }
    bool NextTask(void* pParam) override {
        Worker& w = *static_cast<Worker*>(pParam);
        if (w.bJoined ||
            m_nTaken.load(std::memory_order_relaxed) >= m_nEnd.load(std::memory_order_relaxed)) {
            return false;
        }
        w.bJoined = true;
        return true;
    }
    void DoTask(void* pParam) override {
        Worker& w = *static_cast<Worker*>(pParam);
        for (;;) {
            // Something to do: a row read and not taken yet, the rows' end,
            // or the reading role free with a slot to read into. Every change
            // of these counts an event, so a thread that found nothing sleeps
            // only until the next one.
            enum { kNone, kRow, kEnd, kRead } nFound = kNone;
            uint32_t r = 0;
            MglDecoderWait(m_nEvents, [&](uint32_t) {
                r = m_nTaken.load(std::memory_order_relaxed);
                if (r < m_nRead.load(std::memory_order_acquire)) {
                    nFound = kRow;
                } else if (r >= m_nEnd.load(std::memory_order_acquire)) {
                    nFound = kEnd;
                } else if (!m_bReading.load(std::memory_order_relaxed) && SlotToRead()) {
                    nFound = kRead;
                }
                return nFound != kNone;
            });
            if (nFound == kEnd) {
                return;
            }
            if (nFound == kRow) {
                if (m_nTaken.compare_exchange_strong(r, r + 1, std::memory_order_acq_rel)) {
                    const uint32_t nSlot = r % m_nSlots;
                    w.pEntries = m_pDecoder->m_rowEntries[nSlot].get();
                    w.nEntries = m_pDecoder->m_rowEntryCounts[nSlot];
                    FinishRow(w, r);
                }
            } else if (!m_bReading.exchange(true, std::memory_order_acquire)) {
                ReadRows();
                m_bReading.store(false, std::memory_order_release);
                Signal(true);
            }
        }
    }

protected:
    // Finishes row r from w.pEntries; gives back its slot once they are used.
    virtual void FinishRow(Worker& w, uint32_t r) {
        m_pDecoder->DecodeRow(w, r);
        GiveBackSlot(r);
    }
    void GiveBackSlot(uint32_t r) {
        m_slotFree[r % m_nSlots].store(r + m_nSlots, std::memory_order_release);
        Signal(true);
    }
    // Counts an event and wakes one sleeping thread (a row to take) or all
    // of them.
    void Signal(bool bAll) {
        m_nEvents.fetch_add(1, std::memory_order_release);
        if (bAll) {
            m_nEvents.notify_all();
        } else {
            m_nEvents.notify_one();
        }
    }

    MGLImageDecoder* m_pDecoder;
    uint32_t m_nRows;

private:
    // Whether the next row to read has its slot free (or the rows' end is
    // reached, which the reader sees).
    bool SlotToRead() const {
        const uint32_t k = m_nRead.load(std::memory_order_relaxed);
        return k >= m_nEnd.load(std::memory_order_relaxed) ||
               m_slotFree[k % m_nSlots].load(std::memory_order_acquire) == k;
    }
    // With the reading role: the next rows into their slots while the slots
    // are free.
    void ReadRows() {
        MGLImageDecoder& d = *m_pDecoder;
        const uint32_t n = 64 * d.m_nBlocks * d.m_nColumns;
        for (;;) {
            const uint32_t k = m_nRead.load(std::memory_order_relaxed);
            if (k >= m_nEnd.load(std::memory_order_relaxed)) {
                return;
            }
            const uint32_t nSlot = k % m_nSlots;
            if (m_slotFree[nSlot].load(std::memory_order_acquire) != k) {
                return;
            }
            if (d.m_huffman.ReadNonZero(n, d.m_rowEntries[nSlot].get(),
                                        &d.m_rowEntryCounts[nSlot]) != n) {
                d.m_bFailed = true;
                m_nEnd.store(k, std::memory_order_release);
                return;
            }
            m_nRead.store(k + 1, std::memory_order_release);
            Signal(false);
        }
    }

    const uint32_t m_nSlots;
    // Per slot: the row that may be read into it next.
    std::unique_ptr<std::atomic<uint32_t>[]> m_slotFree;
    // Rows read, rows taken, and where the rows end (before a row whose
    // read failed); each on a cache line of its own.
    alignas(64) std::atomic<uint32_t> m_nRead{0};
    alignas(64) std::atomic<uint32_t> m_nTaken{0};
    alignas(64) std::atomic<uint32_t> m_nEnd{0};
    alignas(64) std::atomic<bool> m_bReading{false};
    alignas(64) std::atomic<uint32_t> m_nEvents{0};
};

// Lapped frames on several threads: a thread that takes a row dequantises
// its coefficients into a free row buffer and steps the row macro block by
// macro block, each once the row above has stepped the macro block over it
// (the steps carry their stores across the row and down the frame, so the
// rows go down as a wave), and transforms it; the second of the two rows a
// band is made from to be transformed has its thread output the band. A row
// buffer is taken again once both bands that read it are out.
class MGLImageDecoder::DecodeLappedLineProc : public MGLImageDecoder::DecodeLossyLineProc {
public:
    DecodeLappedLineProc(MGLImageDecoder* pDecoder, uint32_t nRows, uint32_t nBands)
        : DecodeLossyLineProc(pDecoder, nRows),
          m_nBands(nBands),
          m_arrived(new std::atomic<uint32_t>[nBands]),
          m_done(new std::atomic<uint32_t>[nBands]),
          m_stepped(new std::atomic<uint32_t>[nRows]) {
        for (uint32_t i = 0; i < nBands; ++i) {
            m_arrived[i].store(0, std::memory_order_relaxed);
            m_done[i].store(0, std::memory_order_relaxed);
        }
        for (uint32_t i = 0; i < nRows; ++i) {
            m_stepped[i].store(0, std::memory_order_relaxed);
        }
    }

protected:
    void FinishRow(Worker& w, uint32_t r) override {
        MGLImageDecoder& d = *m_pDecoder;
        const uint32_t nSlots = uint32_t(d.m_lappedRows.size());
        if (r >= nSlots) {
            // The row that held this buffer is read by the bands just above
            // and below it (a band number below 0 wraps past the last band).
            const uint32_t nOld = r - nSlots;
            for (uint32_t J : {nOld - 1, nOld}) {
                if (J < m_nBands) {
                    WaitFor(J);
                }
            }
        }
        int16_t* pRow = d.m_lappedRows[r % nSlots].data();
        // Dequantisation needs no store; the lapped steps go row after row.
        d.LappedStepRow(w, r, pRow, kLappedDequantize);
        GiveBackSlot(r);
        // The steps go down the frame as a wave: a macro block is stepped
        // once the one above it is.
        w.pStepAbove = r > 0 ? &m_stepped[r - 1] : nullptr;
        w.pStepDone = &m_stepped[r];
        d.LappedStepRow(w, r, pRow, kLappedStep);
        w.pStepAbove = nullptr;
        w.pStepDone = nullptr;
        d.TransformLappedRow(pRow);
        // Row r is the lower row of band r - 1 and the upper one of band r.
        for (uint32_t J : {r - 1, r}) {
            if (J < m_nBands && m_arrived[J].fetch_add(1, std::memory_order_acq_rel) == 1) {
                d.LappedBand(w, J, d.m_lappedRows[J % nSlots].data(),
                             d.m_lappedRows[(J + 1) % nSlots].data());
                m_done[J].store(1, std::memory_order_release);
                m_done[J].notify_all();
            }
        }
    }

private:
    void WaitFor(uint32_t J) {
        MglDecoderWait(m_done[J], [](uint32_t v) { return v != 0; });
    }

    uint32_t m_nBands;
    std::unique_ptr<std::atomic<uint32_t>[]> m_arrived;
    std::unique_ptr<std::atomic<uint32_t>[]> m_done;
    // Per row: the macro blocks whose lapped steps are done.
    std::unique_ptr<std::atomic<uint32_t>[]> m_stepped;
};

MGLImageDecoder::MGLImageDecoder() : m_huffman(nullptr), m_gamma(nullptr), m_orvix(nullptr) {}

MGLImageDecoder::~MGLImageDecoder() {
    MGLImageDecoder::Uninitialize();
}

void MGLImageDecoder::Uninitialize() {
    m_workers.clear();
    std::vector<int8_t>().swap(m_scales);
    std::vector<uint8_t>().swap(m_modes);
    std::vector<int8_t>().swap(m_vectors);
    std::vector<Source>().swap(m_sources);
    std::vector<int16_t>().swap(m_verticalStore);
    std::vector<std::vector<int16_t>>().swap(m_lappedRows);
    std::vector<std::unique_ptr<uint32_t[]>>().swap(m_rowEntries);
    std::vector<uint32_t>().swap(m_rowEntryCounts);
    std::vector<uint8_t>().swap(m_snapshot);
    std::vector<uint8_t>().swap(m_leftColumn);
    std::vector<uint8_t>().swap(m_upperLine);
    std::vector<uint8_t>().swap(m_block);
    std::vector<uint8_t>().swap(m_read);
    std::vector<uint8_t>().swap(m_operations);
    for (auto& t : m_scanTables) {
        std::vector<uint32_t>().swap(t);
    }
    m_pModel.reset();
    m_nEdge = m_nBlockColumns = m_nBlockRows = m_nBlockBytes = 0;
    m_bReady = false;
}

bool MGLImageDecoder::Geometry(uint32_t nTransformation) {
    m_nTransform = nTransformation;
    const uint32_t nExtra = nTransformation == MGL_IMAGE_LAPPED ? 1 : 0;
    m_nColumns = (m_nWidth + 15) / 16 + nExtra;
    m_nRows = (m_nHeight + 15) / 16 + nExtra;
    return true;
}

int MGLImageDecoder::Initialize(const MGL_IMAGE_INFO& info) {
    Uninitialize();
    m_info = info;
    if (info.m_nTransformation == MGL_IMAGE_LOSSLESS) {
        const int nResult = InitializeLossless(info);
        if (nResult != 0) {
            Uninitialize();
        }
        return nResult;
    }
    if (info.m_nTransformation != MGL_IMAGE_DCT && info.m_nTransformation != MGL_IMAGE_LAPPED) {
        return 1;
    }
    if (!PlanesOfFrame(info, m_nPlanes)) {
        return 1;
    }
    if (info.m_nBlockSize != 3) {
        return 1;
    }
    const int64_t nHeight = Abs64(info.m_nHeight);
    if (info.m_nWidth == 0 || info.m_nWidth > kMaxSide || nHeight == 0 || nHeight > kMaxSide) {
        return 1;
    }
    m_nWidth = info.m_nWidth;
    m_nHeight = uint32_t(nHeight);
    if (info.m_nSampling == VSL_SAMPLING_FULL_COLOR) {
        m_nBlocks = 4 * m_nPlanes;
    } else if (info.m_nSampling == VSL_SAMPLING_HALF_COLOR) {
        m_nBlocks = m_nPlanes == 1 ? 4 : m_nPlanes == 3 ? 6 : 10;
    } else {
        return 1;
    }
    std::memcpy(m_zigzag, kZigzag, sizeof(m_zigzag));
    // Sized for the lapped geometry, which either transformation fits in.
    const size_t nColumns = (m_nWidth + 15) / 16 + 1, nRows = (m_nHeight + 15) / 16 + 1;
    m_scales.assign(2 * nColumns * nRows, 0);
    m_verticalStore.assign(nColumns * 4 * 2 * 64, 0);
    uint32_t nWorkers = 1;
    const uint32_t nProcessors = SSystem::SParallelProcedure::GetLogicalProcessorCount();
    const uint32_t nDctRows = (m_nHeight + 15) / 16;
    if (nDctRows >= 3 && nProcessors >= 2) {
        nWorkers = std::min(nDctRows, nProcessors);
    }
    if (info.m_nTransformation == MGL_IMAGE_LAPPED) {
        // Two rows on one thread; with more, a row for each thread to
        // transform (at most kLappedThreads run) and the two its band needs.
        m_lappedRows.resize(nWorkers >= 2 ? std::min<size_t>(nWorkers, kLappedThreads) + 2 : 2);
        for (auto& row : m_lappedRows) {
            row.assign(nColumns * 16 * 64, 0);
        }
    }
    const size_t nEntries = 64 * size_t(m_nBlocks) * nColumns;
    if (nWorkers >= 2) {
        // Rows for each thread to finish and more read ahead, so that the
        // reading seldom waits for a slot. Each slot has room for every
        // coefficient but is written only as far as the row's non-zero ones
        // go: it is left uninitialised, and memory is given to it as used.
        m_rowEntries.resize(2 * nWorkers + 2);
        for (auto& slot : m_rowEntries) {
            slot = std::make_unique_for_overwrite<uint32_t[]>(nEntries);
        }
        m_rowEntryCounts.assign(2 * nWorkers + 2, 0);
    }
    for (uint32_t i = 0; i < nWorkers; ++i) {
        auto w = std::make_unique<Worker>();
        if (nWorkers == 1) {
            w->nonZero.assign(nEntries, 0);
        }
        w->blocks.assign(16 * 64, 0);
        w->macroblocks.assign(nColumns * 1024, 0);
        w->pixels.assign(16 * nColumns * 64, 0);
        m_workers.push_back(std::move(w));
    }
    m_bReady = true;
    return 0;
}

int MGLImageDecoder::OnDecodeProgress(const MGL_DECODE_PROGRESS&) {
    return 0;
}

int MGLImageDecoder::InitializeLossless(const MGL_IMAGE_INFO& info) {
    if (!PlanesOfFrame(info, m_nPlanes)) {
        return 1;
    }
    if (info.m_nBlockSize == 0 || info.m_nBlockSize > kMaxBlockExponent) {
        return 1;
    }
    // The first version's frames are read with the gamma context alone: the
    // Huffman tree and the probability model are never made for it.
    if (info.m_nVersion == kLosslessVersion1) {
        if (info.m_nArchitecture != -1) {
            return 1;
        }
    } else if (info.m_nVersion != kLosslessVersion2) {
        return 1;
    }
    const int64_t nHeight = Abs64(info.m_nHeight);
    if (info.m_nWidth == 0 || info.m_nWidth > kMaxSide || nHeight == 0 || nHeight > kMaxSide) {
        return 1;
    }
    m_nWidth = info.m_nWidth;
    m_nHeight = uint32_t(nHeight);
    const uint32_t E = 1u << info.m_nBlockSize;
    const uint64_t nPlaneSize = uint64_t(E) * E;
    const uint64_t nBlockBytes = uint64_t(m_nPlanes) * nPlaneSize;
    m_nEdge = E;
    m_nBlockBytes = uint32_t(nBlockBytes);
    m_nBlockColumns = uint32_t((uint64_t(m_nWidth) + E - 1) / E);
    m_nBlockRows = uint32_t((uint64_t(m_nHeight) + E - 1) / E);
    m_leftColumn.assign(size_t(m_nPlanes) * E, 0);
    m_upperLine.assign(size_t(m_nBlockColumns) * m_nPlanes * E, 0);
    m_block.assign(size_t(4 * nPlaneSize), 0);
    m_read.assign(size_t(nBlockBytes), 0);
    // Scan order k places read byte i at block position table[i].
    for (auto& t : m_scanTables) {
        t.resize(size_t(nBlockBytes));
    }
    const uint32_t P = uint32_t(nPlaneSize);
    uint32_t i = 0;
    for (uint32_t k = 0; k < m_nBlockBytes; ++k) {
        m_scanTables[0][k] = k;
    }
    for (uint32_t p = 0; p < m_nPlanes; ++p) {
        for (uint32_t x = 0; x < E; ++x) {
            for (uint32_t y = 0; y < E; ++y) {
                m_scanTables[1][i++] = p * P + y * E + x;
            }
        }
    }
    i = 0;
    for (uint32_t y = 0; y < E; ++y) {
        for (uint32_t x = 0; x < E; ++x) {
            for (uint32_t p = 0; p < m_nPlanes; ++p) {
                m_scanTables[2][i++] = p * P + y * E + x;
            }
        }
    }
    i = 0;
    for (uint32_t x = 0; x < E; ++x) {
        for (uint32_t y = 0; y < E; ++y) {
            for (uint32_t p = 0; p < m_nPlanes; ++p) {
                m_scanTables[3][i++] = p * P + y * E + x;
            }
        }
    }
    if (info.m_nVersion == kLosslessVersion2) {
        if (info.m_nArchitecture == -4) {
            m_tree.Initialize();
        } else if (info.m_nArchitecture == -16) {
            m_pModel = std::make_unique<OrvixProbabilityModel>();
            m_pModel->Initialize();
        }
    }
    m_bReady = true;
    return 0;
}

PFN_MGL_LOSSLESS_STORE MGLImageDecoder::SelectLosslessStore(uint32_t nFormat, uint32_t nDepth,
                                                            uint32_t nFlags) {
    const bool bAdd = (nFlags & MGL_DECODE_DIFFERENCE) != 0;
    switch (nDepth) {
        case 8:
            return LosslessStore8;
        case 16:
            return LosslessStore16;
        case 32:
            if (nFormat == 0x04000003) {
                return bAdd ? LosslessStoreColour<true, 2, true>
                            : LosslessStoreColour<true, 2, false>;
            }
            if (nFormat == 0x04000001) {
                return bAdd ? LosslessStoreColour<false, 2, true>
                            : LosslessStoreColour<false, 2, false>;
            }
            if (!bAdd) {
                return (nFormat & 0xFFFF) == 3 ? LosslessStoreColour<true, 3, false>
                                               : LosslessStoreColour<false, 3, false>;
            }
            return nFormat == 3 ? LosslessStoreColour<true, 1, true>
                                : LosslessStoreColour<false, 1, true>;
        case 24:
            if (nFormat == 3) {
                return bAdd ? LosslessStoreColour<true, 0, true>
                            : LosslessStoreColour<true, 0, false>;
            }
            return bAdd ? LosslessStoreColour<false, 0, true>
                        : LosslessStoreColour<false, 0, false>;
        default:
            return nullptr;
    }
}

PFN_MGL_FRAME_STORE MGLImageDecoder::SelectLossyStore(uint32_t nFormat, uint32_t nDepth, uint32_t) {
    const bool bSwap = (nFormat & 0xFFFF) == 3;
    const bool bAlpha = (nFormat & kFormatAlpha) != 0;
    switch (nDepth) {
        case 8:
            return StoreGrey;
        case 24:
            return bSwap ? Store24<true> : Store24<false>;
        case 32:
            if (bSwap) {
                return bAlpha ? Store32<true, false> : Store32<true, true>;
            }
            return bAlpha ? Store32<false, false> : Store32<false, true>;
        default:
            return nullptr;
    }
}

void MGLImageDecoder::SetReferenceFrames(const MGLImageBufferInfo* pEarlier,
                                         const uint8_t* pEarlierPixels,
                                         const MGLImageBufferInfo* pLater,
                                         const uint8_t* pLaterPixels) {
    const MGLImageBufferInfo* infos[2] = {pEarlier, pLater};
    const uint8_t* pixels[2] = {pEarlierPixels, pLaterPixels};
    for (int i = 0; i < 2; ++i) {
        m_references[i] = Reference{};
        if (infos[i] != nullptr) {
            m_references[i].bPresent = true;
            m_references[i].info = *infos[i];
            m_references[i].pPixels = pixels[i];
        }
    }
}

bool MGLImageDecoder::PrepareReference(Reference& r) const {
    if (!r.bPresent || r.pPixels == nullptr || r.info.depth != 32 || r.info.width <= 0 ||
        r.info.height <= 0 || Abs64(r.info.pitchLine) < int64_t(r.info.width) * 4) {
        return false;
    }
    const bool bWalkUp = (m_info.m_nHeight < 0) != ((m_nOutputFlags & MGL_DECODE_TOP_DOWN) != 0);
    if (bWalkUp) {
        r.pStart = r.pPixels + intptr_t(r.info.height - 1) * r.info.pitchLine;
        r.nStride = -intptr_t(r.info.pitchLine);
    } else {
        r.pStart = r.pPixels;
        r.nStride = r.info.pitchLine;
    }
    r.bSwap = (r.info.format & 0xFFFF) == 3;
    return true;
}

void MGLImageDecoder::ComputeSources() {
    const uint32_t nc = m_nDestColumns, nr = m_nDestRows;
    uint8_t* v = reinterpret_cast<uint8_t*>(m_vectors.data());
    for (uint32_t r = 1; r < nr; ++r) {
        for (uint32_t i = 0; i < nc * 4; ++i) {
            v[(size_t(r) * nc) * 4 + i] =
                uint8_t(v[(size_t(r) * nc) * 4 + i] + v[(size_t(r - 1) * nc) * 4 + i]);
        }
    }
    for (uint32_t r = 0; r < nr; ++r) {
        for (uint32_t c = 1; c < nc; ++c) {
            for (uint32_t k = 0; k < 4; ++k) {
                const size_t i = (size_t(r) * nc + c) * 4 + k;
                v[i] = uint8_t(v[i] + v[i - 4]);
            }
        }
    }
    const int64_t nAreaWidth =
        int64_t(nc) * 16 < m_pDest->width * ((m_pDest->format & kFormatSideBySide) ? 2 : 1)
            ? int64_t(nc) * 16
            : int64_t(m_pDest->width) * ((m_pDest->format & kFormatSideBySide) ? 2 : 1);
    const int64_t nAreaHeight = m_pDest->height;
    for (uint32_t r = 0; r < nr; ++r) {
        for (uint32_t c = 0; c < nc; ++c) {
            const size_t i = size_t(r) * nc + c;
            const uint8_t m = m_modes[i];
            Source& s = m_sources[i];
            const int32_t x = int32_t(c * 16), y = int32_t(r * 16);
            const bool bUse[2] = {(m == 1 || m == 2) && m_earlier.bPresent,
                                  (m == 255 || m == 2) && m_later.bPresent};
            for (int k = 0; k < 2; ++k) {
                s.bUse[k] = bUse[k];
                const int32_t dx = int8_t(v[i * 4 + 2 * k]), dy = int8_t(v[i * 4 + 2 * k + 1]);
                int32_t sx = x + (dx >> 1), sy = y + (dy >> 1);
                if (sx < 0 || sy < 0 || sx + 16 > nAreaWidth || sy + 16 > nAreaHeight) {
                    sx = x;
                    sy = y;
                }
                s.x[k] = sx;
                s.y[k] = sy;
                s.nHalf[k] = uint8_t((dx & 1) + 2 * (dy & 1));
            }
        }
    }
}

void MGLImageDecoder::PredictBlock(const Source& s, uint8_t* pOut, intptr_t nStride, bool bOpaque) {
    if (!s.bUse[0] && !s.bUse[1]) {
        for (int row = 0; row < 16; ++row) {
            uint8_t* p = pOut + row * nStride;
            std::memset(p, 0, 64);
            if (bOpaque) {
                for (int x = 3; x < 64; x += 4) {
                    p[x] = 255;
                }
            }
        }
        return;
    }
    for (int k = 0; k < 2; ++k) {
        if (!s.bUse[k]) {
            continue;
        }
        const bool bAverage = k == 1 && s.bUse[0];
        const Reference& ref = k == 0 ? m_earlier : m_later;
        const int32_t x = s.x[k], y = s.y[k];
        const uint32_t nHalf = s.nHalf[k];
        const int32_t nNeedW = 16 + int32_t(nHalf & 1), nNeedH = 16 + int32_t((nHalf >> 1) & 1);
        const uint8_t* pSource;
        intptr_t nLine;
        alignas(16) uint8_t patch[17 * 68];
        if (!ref.bSwap && x >= 0 && y >= 0 && x + nNeedW <= ref.info.width &&
            y + nNeedH <= ref.info.height) {
            pSource = ref.pStart + intptr_t(y) * ref.nStride + intptr_t(x) * 4;
            nLine = ref.nStride;
        } else {
            // Reads clamped to the reference: its edge pixels repeat.
            for (int32_t yy = 0; yy < 17; ++yy) {
                const int32_t sy = std::clamp(y + yy, 0, ref.info.height - 1);
                const uint8_t* pRow = ref.pStart + intptr_t(sy) * ref.nStride;
                for (int32_t xx = 0; xx < 17; ++xx) {
                    const int32_t sx = std::clamp(x + xx, 0, ref.info.width - 1);
                    const uint8_t* p = pRow + intptr_t(sx) * 4;
                    uint8_t* q = patch + yy * 68 + xx * 4;
                    q[0] = p[ref.bSwap ? 2 : 0];
                    q[1] = p[1];
                    q[2] = p[ref.bSwap ? 0 : 2];
                    q[3] = p[3];
                }
            }
            pSource = patch;
            nLine = 68;
        }
        // The four-way code takes the vertical-first average (kernels 12, 13).
        uint32_t nKernel = nHalf == 3 ? (bAverage ? 13 : 12) : nHalf + (bAverage ? 8 : 0);
        // The last reference taken sets the fourth bytes.
        if (bOpaque && (k == 1 || !s.bUse[1])) {
            nKernel |= VSL_MOTION_BLOCK_OPAQUE;
        }
        vslMotionBlock(pSource, nLine, pOut, nStride, 16, nKernel);
    }
}

void MGLImageDecoder::PrefetchBlock(const Source& s, uint8_t* pOut, intptr_t nStride) const {
    // The reference lines a prediction reads (17 of 68 bytes at most) and
    // the destination lines it writes, asked for ahead of their use.
    for (int k = 0; k < 2; ++k) {
        const Reference& ref = k == 0 ? m_earlier : m_later;
        const int32_t x = s.x[k], y = s.y[k];
        if (!s.bUse[k] || x < 0 || y < 0 || x + 17 > ref.info.width || y + 17 > ref.info.height) {
            continue;
        }
        const uint8_t* p = ref.pStart + intptr_t(y) * ref.nStride + intptr_t(x) * 4;
        for (int row = 0; row < 17; ++row, p += ref.nStride) {
            _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(p + 67), _MM_HINT_T0);
        }
    }
    for (int row = 0; row < 16; ++row, pOut += nStride) {
        _mm_prefetch(reinterpret_cast<const char*>(pOut), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(pOut + 63), _MM_HINT_T0);
    }
}

void MGLImageDecoder::PredictBand(uint32_t nRow, uint8_t* pPixels, intptr_t nStride) {
    const uint32_t nColumns = (m_nWidth + 15) / 16;
    for (uint32_t c = 0; c < nColumns; ++c) {
        PredictBlock(m_sources[size_t(nRow) * m_nDestColumns + c], pPixels + size_t(c) * 64,
                     nStride, false);
    }
}

void MGLImageDecoder::FinishBand(Worker& w, uint32_t nRow, const uint8_t* pMacroblocks) {
    const uint32_t nColumns = (m_nWidth + 15) / 16;
    const uint32_t nLines = std::min<uint32_t>(16, m_nHeight - nRow * 16);
    const intptr_t nStride = intptr_t(nColumns) * 64;
    VSLBlockContext ctx{};
    ctx.nPlanes = m_nPlanes;
    ctx.pMacroblocks = const_cast<uint8_t*>(pMacroblocks);
    ctx.nMacroblocksPerRow = nColumns;
    ctx.nMacroblockRows = 1;
    ctx.pPicture = w.pixels.data();
    ctx.nPictureStride = int32_t(nStride);
    ctx.nPictureWidth = int32_t(m_nWidth);
    ctx.nPictureHeight = int32_t(nLines);
    ctx.nPictureBytesPerPixel = 4;
    vslConvertYUVToRGB(&ctx, VSL_CODEC_INTEGER_TRANSFORM);
    m_pfnStore(m_pOutput + intptr_t(nRow) * 16 * m_nOutputStride, m_nOutputStride, w.pixels.data(),
               nStride, m_nWidth, nLines);
}

// The kernels' context for the blocks of one macro block.
static void SetUpContext(VSLBlockContext& ctx, const MGL_IMAGE_INFO& info, uint32_t nPlanes,
                         uint32_t nBlocks, const uint8_t quant[2][64], const uint8_t* zigzag,
                         bool bDCPrediction) {
    ctx.nBlocksPerMacroblock = nBlocks;
    ctx.nSampling = info.m_nSampling;
    ctx.nDCPrediction = bDCPrediction ? 1 : 0;
    ctx.nFlags = VSL_CODEC_FOLDED_SCALE;
    ctx.nPlanes = nPlanes;
    std::memcpy(ctx.quantTables, quant, sizeof(ctx.quantTables));
    std::memcpy(ctx.zigzag, zigzag, sizeof(ctx.zigzag));
}

MGLImageDecoder::BandOutput MGLImageDecoder::BeginBand(Worker& w, uint32_t nRow,
                                                       uint32_t nMacroblocks) {
    BandOutput band;
    band.nRow = nRow;
    band.bDifference = (m_nOutputFlags & MGL_DECODE_DIFFERENCE) != 0;
    band.nPack =
        VSL_CODEC_REPEAT_COLOR | (band.bDifference ? uint32_t(VSL_CODEC_SIGNED_SAMPLES) : 0u);
    band.bFused = FusedKeyFrame();
    band.pBand = m_pOutput + intptr_t(nRow) * 16 * m_nOutputStride;
    band.nLines = std::min<uint32_t>(16, m_nHeight - nRow * 16);
    band.nBandStride = intptr_t(nMacroblocks) * 64;
    band.bPerBlock = band.bDifference && m_bPredictPerBlock;
    if (band.bDifference && !band.bPerBlock) {
        PredictBand(nRow, w.pixels.data(), band.nBandStride);
    }
    return band;
}

void MGLImageDecoder::PutMacroblock(VSLBlockContext& ctx, Worker& w, const BandOutput& band,
                                    uint32_t nColumn, bool bNoDifference) {
    const uint32_t nWidth = std::min<uint32_t>(16, m_nWidth - nColumn * 16);
    // Adding a difference of zeros leaves the prediction's pixels as they
    // are, except for a four-plane picture, whose alpha the addition moves.
    const bool bAdd = !bNoDifference || ctx.nPlanes == 4;
    if (band.bPerBlock && m_bDirectStore && nWidth == 16 && band.nLines == 16) {
        // The next macro block's reference and destination lines are on
        // their way while this one is finished.
        if ((nColumn + 2) * 16 <= m_nWidth) {
            PrefetchBlock(m_sources[size_t(band.nRow) * m_nDestColumns + nColumn + 1],
                          band.pBand + size_t(nColumn + 1) * 64, m_nOutputStride);
        }
        // An opaque 32-bit destination in the macro blocks' order takes the
        // prediction with the fourth bytes set, which is what the store
        // would give, and the difference added in place.
        uint8_t* p = band.pBand + size_t(nColumn) * 64;
        PredictBlock(m_sources[size_t(band.nRow) * m_nDestColumns + nColumn], p, m_nOutputStride,
                     true);
        if (bAdd) {
            vslAddMacroblockToRGB(&ctx, p, m_nOutputStride, 16, 16);
        }
    } else if (band.bPerBlock) {
        uint8_t* p = w.predicted;
        PredictBlock(m_sources[size_t(band.nRow) * m_nDestColumns + nColumn], p, 64, false);
        if (bAdd) {
            vslAddMacroblockToRGB(&ctx, p, 64, nWidth, band.nLines);
        }
        m_pfnStore(band.pBand + size_t(nColumn) * 16 * m_nOutputPixelBytes, m_nOutputStride, p, 64,
                   nWidth, band.nLines);
    } else if (band.bDifference) {
        if (bAdd) {
            vslAddMacroblockToRGB(&ctx, w.pixels.data() + size_t(nColumn) * 64, band.nBandStride,
                                  nWidth, band.nLines);
        }
    } else if (band.bFused) {
        vslConvertMacroblockToRGB(&ctx, band.pBand + size_t(nColumn) * 64, m_nOutputStride, nWidth,
                                  band.nLines);
    } else {
        vslInterleaveMacroblock(&ctx, nColumn, 0, band.nPack);
    }
}

void MGLImageDecoder::EndBand(Worker& w, const BandOutput& band) {
    if (band.bPerBlock) {
        return;
    }
    if (band.bDifference) {
        m_pfnStore(band.pBand, m_nOutputStride, w.pixels.data(), band.nBandStride, m_nWidth,
                   band.nLines);
    } else if (!band.bFused) {
        FinishBand(w, band.nRow, w.macroblocks.data());
    }
}

intptr_t MGLImageDecoder::DecodeRow(Worker& w, uint32_t nRow) {
    const uint32_t nColumns = m_nColumns;
    VSLBlockContext ctx{};
    SetUpContext(ctx, m_info, m_nPlanes, m_nBlocks, m_quant, m_zigzag, true);
    for (uint32_t b = 0; b < 16; ++b) {
        ctx.pBlocks[b] = w.blocks.data() + b * 64;
    }
    ctx.pMacroblocks = w.macroblocks.data();
    ctx.nMacroblocksPerRow = nColumns;
    ctx.nMacroblockRows = 1;
    const BandOutput band = BeginBand(w, nRow, nColumns);
    const uint32_t* pNonZero = w.pEntries;
    uint32_t nAt = 0;
    for (uint32_t c = 0; c < nColumns; ++c) {
        // The macro block's non-zero coefficients follow those before it.
        const uint32_t nBase = c * 64 * m_nBlocks, nFirst = nAt;
        nAt = MglEntriesBelow(pNonZero, nAt, w.nEntries, nBase + 64 * m_nBlocks);
        const size_t i = 2 * (size_t(nRow) * nColumns + c);
        vslDequantizeTransformSparse(&ctx, pNonZero + nFirst, nAt - nFirst, nBase, m_scales[i],
                                     m_scales[i + 1], VSL_CODEC_INTEGER_TRANSFORM);
        PutMacroblock(ctx, w, band, c, nAt == nFirst);
    }
    EndBand(w, band);
    return 0;
}

void MGLImageDecoder::LappedStepRow(Worker& w, uint32_t nRow, int16_t* pRow, uint32_t nParts) {
    const uint32_t nColumns = m_nColumns;
    const bool bFull = m_info.m_nSampling == VSL_SAMPLING_FULL_COLOR;
    if (nParts & kLappedStep) {
        std::fill(w.horizontalStore.begin(), w.horizontalStore.end(), int16_t(0));
    }
    VSLBlockContext ctx{};
    SetUpContext(ctx, m_info, m_nPlanes, m_nBlocks, m_quant, m_zigzag, false);
    // The steps of a macro block in three waves: the top left block of each
    // plane of 2 by 2 blocks, then its top right and bottom left (each pairs
    // with the first for one store only), then its bottom right; a plane of
    // one block goes where it evens a wave out. The blocks of a wave share no
    // store, and neither do the last wave of a macro block and the first of
    // the next, which are stepped together: the kernel steps two blocks at a
    // time.
    struct Step {
        uint32_t nBlock, nLeft, nUpper;  // block, horizontal and vertical store entries
    };
    Step waves[3][16];
    uint32_t nWave[3] = {};
    uint32_t b = 0;
    for (uint32_t p = 0; p < m_nPlanes; ++p) {
        if (bFull || p == 0 || p == 3) {
            for (uint32_t i2 = 0; i2 < 2; ++i2) {
                for (uint32_t k = 0; k < 2; ++k, ++b) {
                    const uint32_t nIn = i2 + k;
                    waves[nIn][nWave[nIn]++] = {b, p * 2 + i2, p * 2 + k};
                }
            }
        } else {
            const uint32_t nIn = (nWave[0] & 1) ? 0 : (nWave[2] & 1) ? 2 : 0;
            waves[nIn][nWave[nIn]++] = {b++, p * 2, p * 2};
        }
    }
    VSLLappedBlock steps[32];
    uint32_t nSteps = 0;
    // Wave v of macro block c into the list.
    const auto add = [&](uint32_t v, uint32_t c) {
        int16_t* pMacroblock = pRow + size_t(c) * 16 * 64;
        int16_t* pUpper = m_verticalStore.data() + size_t(c) * 4 * 2 * 64;
        for (uint32_t n = 0; n < nWave[v]; ++n) {
            const Step& st = waves[v][n];
            steps[nSteps++] = {pMacroblock + st.nBlock * 64,
                               w.horizontalStore.data() + st.nLeft * 64, pUpper + st.nUpper * 64};
        }
    };
    // Each block is paired with the one above (vertical store entry of its
    // block column) once the row above has stepped that macro block.
    const auto waitAbove = [&](uint32_t c) {
        if (w.pStepAbove != nullptr) {
            MglDecoderWait(
                *w.pStepAbove, [c](uint32_t v) { return v > c; }, 4096);
        }
    };
    const auto flush = [&]() {
        vslLappedStepBlocks(steps, nSteps);
        nSteps = 0;
    };
    const uint32_t* pNonZero = w.pEntries;
    uint32_t nAt = 0;
    // The macro block's non-zero coefficients follow those before it.
    const auto dequantize = [&](uint32_t c) {
        int16_t* pMacroblock = pRow + size_t(c) * 16 * 64;
        for (uint32_t k = 0; k < 16; ++k) {
            ctx.pBlocks[k] = pMacroblock + k * 64;
        }
        const uint32_t nBase = c * 64 * m_nBlocks, nFirst = nAt;
        nAt = MglEntriesBelow(pNonZero, nAt, w.nEntries, nBase + 64 * m_nBlocks);
        const size_t i = 2 * (size_t(nRow) * nColumns + c);
        vslDequantizeMacroblockSparse(&ctx, pNonZero + nFirst, nAt - nFirst, nBase, m_scales[i],
                                      m_scales[i + 1]);
    };
    if (nParts & kLappedDequantize) {
        dequantize(0);
    }
    if (nParts & kLappedStep) {
        waitAbove(0);
        add(0, 0);
    }
    for (uint32_t c = 0; c < nColumns; ++c) {
        const bool bNext = c + 1 < nColumns;
        if (nParts & kLappedStep) {
            add(1, c);
            flush();
        }
        if ((nParts & kLappedDequantize) && bNext) {
            dequantize(c + 1);
        }
        if (nParts & kLappedStep) {
            add(2, c);
            if (bNext) {
                waitAbove(c + 1);
                add(0, c + 1);
            }
            flush();
            if (w.pStepDone != nullptr) {
                w.pStepDone->store(c + 1, std::memory_order_release);
                w.pStepDone->notify_all();
            }
        }
        if (nParts & kLappedTransform) {
            int16_t* pMacroblock = pRow + size_t(c) * 16 * 64;
            for (uint32_t k = 0; k < m_nBlocks; ++k) {
                vslInverseDCT8x8(pMacroblock + k * 64, VSL_CODEC_INTEGER_TRANSFORM);
            }
        }
    }
}

void MGLImageDecoder::TransformLappedRow(int16_t* pRow) {
    for (uint32_t c = 0; c < m_nColumns; ++c) {
        for (uint32_t k = 0; k < m_nBlocks; ++k) {
            vslInverseDCT8x8(pRow + (size_t(c) * 16 + k) * 64, VSL_CODEC_INTEGER_TRANSFORM);
        }
    }
}

void MGLImageDecoder::LappedBand(Worker& w, uint32_t J, const int16_t* pPrevious,
                                 const int16_t* pCurrent) {
    // The band from the blocks delayed by one block position (full
    // resolution) or one macro block (half resolution).
    const bool bFull = m_info.m_nSampling == VSL_SAMPLING_FULL_COLOR;
    const uint32_t nOut = (m_nWidth + 15) / 16;
    VSLBlockContext ctx{};
    SetUpContext(ctx, m_info, m_nPlanes, m_nBlocks, m_quant, m_zigzag, false);
    ctx.pMacroblocks = w.macroblocks.data();
    ctx.nMacroblocksPerRow = nOut;
    ctx.nMacroblockRows = 1;
    const BandOutput band = BeginBand(w, J, nOut);
    // Where block b of output macro block 0 lies; macro block I lies I
    // stored macro blocks further on.
    int16_t* pFirst[16];
    for (uint32_t b = 0; b < m_nBlocks; ++b) {
        if (bFull) {
            const uint32_t p = b / 4, a = (b % 4) / 2, bb = b % 2;
            const uint32_t X = bb + 1, Y = 2 * J + a + 1;
            const int16_t* pRow = (Y / 2 == J) ? pPrevious : pCurrent;
            const uint32_t nIndex = 4 * p + (Y % 2) * 2 + X % 2;
            pFirst[b] = const_cast<int16_t*>(pRow) + (size_t(X / 2) * 16 + nIndex) * 64;
        } else {
            pFirst[b] = const_cast<int16_t*>(pCurrent) + (size_t(1) * 16 + b) * 64;
        }
    }
    // A difference frame's lapped blocks that came out all zeros add
    // nothing to their prediction.
    const bool bAdds = band.bPerBlock || band.bDifference;
    for (uint32_t I = 0; I < nOut; ++I) {
        for (uint32_t b = 0; b < m_nBlocks; ++b) {
            ctx.pBlocks[b] = pFirst[b] + size_t(I) * 16 * 64;
        }
        PutMacroblock(ctx, w, band, I, bAdds && MglBlocksZero(ctx, m_nBlocks));
    }
    EndBand(w, band);
}

void MGLImageDecoder::RunRows(SSystem::SParallelProcedure& proc, uint32_t nThreads) {
    std::vector<void*> params;
    params.reserve(std::min<size_t>(nThreads, m_workers.size()));
    for (auto& w : m_workers) {
        w->bJoined = false;
        if (params.size() < nThreads) {
            params.push_back(w.get());
        }
    }
    proc.Execute(params.data(), uint32_t(params.size()));
}

// The output may be the decoded image itself (a bidirectional frame's slot):
// an output pixel reads only itself and the pixels to its right and below,
// and a run of 16 reads its 17 columns of both lines before it writes, so
// every pixel is read before it is overwritten.
void MGLImageDecoder::WriteFilteredCopy() {
    const MGLImageBufferInfo& d = *m_pDest;
    const MGLImageBufferInfo* f = m_pFilterInfo;
    if (f == nullptr || m_pFilterPixels == nullptr || d.depth != 32 || f->depth != 32 ||
        f->width < int32_t(m_nWidth) || f->height < int32_t(m_nHeight) ||
        Abs64(f->pitchLine) < int64_t(m_nWidth) * 4) {
        m_pFilterInfo = nullptr;
        m_pFilterPixels = nullptr;
        return;
    }
    const bool bSwap = (d.format & 0xFFFF) != (f->format & 0xFFFF);
    const uint32_t W = m_nWidth, H = m_nHeight;
    alignas(16) uint8_t patch[2 * 68];
    uint8_t row[64];
    for (uint32_t y = 0; y < H; ++y) {
        const uint8_t* s = m_pDestPixels + intptr_t(y) * d.pitchLine;
        uint8_t* o = m_pFilterPixels + intptr_t(y) * f->pitchLine;
        if (y + 1 == H || W == 1) {
            std::memmove(o, s, size_t(W) * 4);
        } else {
            for (uint32_t x0 = 0; x0 + 1 < W; x0 += 16) {
                const uint32_t n = std::min<uint32_t>(16, W - 1 - x0);
                if (x0 + 17 <= W) {
                    vslMotionVerticalFirstKernels[0](s + size_t(x0) * 4, d.pitchLine, row);
                } else {
                    for (int line = 0; line < 2; ++line) {
                        for (uint32_t xx = 0; xx < 17; ++xx) {
                            const uint32_t sx = std::min(x0 + xx, W - 1);
                            std::memcpy(patch + line * 68 + xx * 4,
                                        s + intptr_t(line) * d.pitchLine + intptr_t(sx) * 4, 4);
                        }
                    }
                    vslMotionVerticalFirstKernels[0](patch, 68, row);
                }
                std::memcpy(o + size_t(x0) * 4, row, size_t(n) * 4);
            }
            std::memmove(o + size_t(W - 1) * 4, s + size_t(W - 1) * 4, 4);
        }
        if (bSwap) {
            for (uint32_t x = 0; x < W; ++x) {
                std::swap(o[4 * x], o[4 * x + 2]);
            }
        }
    }
}

bool MGLImageDecoder::CopyLosslessReference(const MGLImageBufferInfo& dest, uint8_t* pOutput,
                                            intptr_t nOutputStride, uint32_t nLines,
                                            uint32_t nWidth) {
    const Reference& r = m_references[0];
    const MGLImageBufferInfo& ri = r.info;
    const int64_t nRefWidth = int64_t(ri.width) * ((ri.format & kFormatSideBySide) ? 2 : 1);
    const uint32_t nBytesPerPixel = dest.depth / 8;
    if (r.pPixels == nullptr || ri.depth != dest.depth || nRefWidth < int64_t(nWidth) ||
        ri.height < int32_t(nLines) || Abs64(ri.pitchLine) < int64_t(nWidth) * nBytesPerPixel) {
        return false;
    }
    // The reference is walked as the destination is.
    const uint8_t* pStart = r.pPixels;
    intptr_t nStride = ri.pitchLine;
    if ((m_info.m_nHeight < 0) != ((m_nOutputFlags & MGL_DECODE_TOP_DOWN) != 0)) {
        pStart = r.pPixels + intptr_t(ri.height - 1) * ri.pitchLine;
        nStride = -intptr_t(ri.pitchLine);
    }
    for (uint32_t y = 0; y < nLines; ++y) {
        std::memmove(pOutput + intptr_t(y) * nOutputStride, pStart + intptr_t(y) * nStride,
                     size_t(nWidth) * nBytesPerPixel);
    }
    return true;
}

int MGLImageDecoder::DecodeLossless(const MGLImageBufferInfo* pDest, uint8_t* pPixels,
                                    MGLDecodeBitStream* pBits, uint32_t nFlags) {
    // Lossless frames never write the filtered copy.
    m_pFilterInfo = nullptr;
    m_pFilterPixels = nullptr;
    const bool bReduced = (nFlags & MGL_DECODE_REDUCED) != 0;
    const uint32_t E = m_nEdge;
    const uint32_t nFrameWidth = bReduced ? m_nBlockColumns : m_nWidth;
    const uint32_t nFrameHeight = bReduced ? m_nBlockRows : m_nHeight;
    const int64_t nUsedWidth =
        int64_t(pDest->width) * ((pDest->format & kFormatSideBySide) ? 2 : 1);
    const uint32_t nBytesPerPixel = pDest->depth / 8;
    if (pDest->depth == 0 || nUsedWidth < int64_t(nFrameWidth) ||
        nUsedWidth > 2 * int64_t(kMaxSide) || pDest->height < int32_t(nFrameHeight) ||
        pDest->height > int32_t(2 * kMaxSide) ||
        Abs64(pDest->pitchLine) < int64_t(nFrameWidth) * nBytesPerPixel) {
        return 1;
    }
    m_nOutputFlags = nFlags;
    if ((m_info.m_nHeight < 0) != ((nFlags & MGL_DECODE_TOP_DOWN) != 0)) {
        m_pOutput = pPixels + intptr_t(pDest->height - 1) * pDest->pitchLine;
        m_nOutputStride = -intptr_t(pDest->pitchLine);
    } else {
        m_pOutput = pPixels;
        m_nOutputStride = pDest->pitchLine;
    }
    // Header: the first and last bytes agree, the second is 0, the third
    // holds the table bit alone.
    uint32_t header[4];
    for (uint32_t& v : header) {
        if (!Take(pBits, 8, &v)) {
            return 1;
        }
    }
    const bool bHeader =
        header[1] == 0 && (header[2] & ~1u) == 0 &&
        ((header[0] == 1 && header[3] == 0) || (header[0] == 8 && header[3] == 8) ||
         (header[0] == 16 && header[3] == 8 && header[2] == 0));
    if (!bHeader) {
        return 1;
    }
    // A difference frame adds to the earlier reference, copied in first.
    if ((nFlags & MGL_DECODE_DIFFERENCE) && m_references[0].bPresent) {
        if (!CopyLosslessReference(*pDest, m_pOutput, m_nOutputStride, nFrameHeight, nFrameWidth)) {
            return 1;
        }
        m_references[0] = Reference{};
    }
    const PFN_MGL_LOSSLESS_STORE pfnStore =
        SelectLosslessStore(pDest->format, pDest->depth, nFlags);
    if (pfnStore == nullptr) {
        return 1;
    }
    const int32_t nArchitecture = m_info.m_nArchitecture;
    if (nArchitecture == -4) {
        m_tree.Initialize();
    } else if (nArchitecture == -16) {
        m_pModel->Initialize();
    }
    // The operation table, coded ahead.
    const bool bTable = (header[2] & 1) != 0 && m_nPlanes >= 3;
    const uint64_t nBlocks = uint64_t(m_nBlockColumns) * m_nBlockRows;
    if (bTable) {
        // Operations of the arithmetic-coded architecture are never coded
        // ahead: no model reads them there.
        if (nArchitecture == -16) {
            return 1;
        }
        m_operations.resize(size_t(nBlocks));
        if (nArchitecture == -1) {
            for (uint8_t& op : m_operations) {
                uint32_t v;
                if (!Take(pBits, 4, &v)) {
                    return 1;
                }
                op = uint8_t(v | 0xC0);
            }
        } else {
            m_huffman.m_pBitStream = pBits;
            for (uint8_t& op : m_operations) {
                const uint32_t v = m_huffman.DecodeSymbol(&m_tree);
                if (v == MGLHuffmanDecodeContext::END_OF_DATA) {
                    return 1;
                }
                op = uint8_t(v);
            }
        }
    }
    if (pBits->GetBit() != 0) {
        return 1;
    }
    SSystem::SInputStream* pData;
    if (nArchitecture == -1) {
        m_gamma.m_pBitStream = pBits;
        if (bTable) {
            m_gamma.PrepareToDecode();
        }
        pData = &m_gamma;
    } else if (nArchitecture == -4) {
        m_huffman.m_pBitStream = pBits;
        if (m_huffman.PrepareToDecode(1) != 0) {
            return 1;
        }
        pData = &m_huffman;
    } else {
        m_orvix.m_pBitStream = pBits;
        if (m_orvix.PrepareToDecode() != 0) {
            return 1;
        }
        pData = &m_orvix;
    }
    // Blocks, row by row.
    const uint32_t nFixed =
        m_nPlanes >= 3 ? 0u : ((m_info.m_nFormatType & 0xFFFF) == 2 ? 0xC0u : 0u);
    const uint32_t nStep = bReduced ? 1 : E;
    VSLBlockContext ctx{};
    ctx.nBlockWidth = E;
    ctx.nPlaneSize = E * E;
    ctx.nPlanes = m_nPlanes;
    for (int k = 0; k < 4; ++k) {
        ctx.pScanOrders[k] = m_scanTables[k].data();
    }
    ctx.pBlock = m_block.data();
    ctx.pCarryColumn = m_leftColumn.data();
    std::fill(m_upperLine.begin(), m_upperLine.end(), uint8_t(0));
    size_t nNext = 0;
    for (uint32_t row = 0; row < m_nBlockRows; ++row) {
        std::fill(m_leftColumn.begin(), m_leftColumn.end(), uint8_t(0));
        uint8_t* pOut = m_pOutput + intptr_t(row) * nStep * m_nOutputStride;
        const uint32_t nLines = bReduced ? 1 : std::min(E, m_nHeight - row * E);
        for (uint32_t col = 0; col < m_nBlockColumns; ++col, ++nNext) {
            const uint32_t nWidth = bReduced ? 1 : std::min(E, m_nWidth - col * E);
            uint32_t op;
            if (m_nPlanes < 3) {
                op = nFixed;
            } else if (bTable) {
                op = m_operations[nNext];
            } else if (nArchitecture == -1) {
                if (!Take(pBits, 4, &op)) {
                    return 1;
                }
                op |= 0xC0;
            } else if (nArchitecture == -4) {
                op = m_huffman.DecodeSymbol(&m_tree);
                if (op == MGLHuffmanDecodeContext::END_OF_DATA) {
                    return 1;
                }
            } else {
                const int32_t v = m_orvix.DecodeSymbol(m_pModel.get());
                if (v < 0) {
                    return 1;
                }
                op = uint32_t(v);
            }
            if (nArchitecture == -1 && !bTable) {
                m_gamma.PrepareToDecode();
            }
            // Scan order 0 is the block's own order: read in place.
            const bool bInPlace = op == 0 || (op & VSL_RESTORE_SCAN_ORDER_MASK) == 0;
            uint8_t* pRead = bInPlace ? m_block.data() : m_read.data();
            if (pData->Read(pRead, m_nBlockBytes) != m_nBlockBytes) {
                return 1;
            }
            if (op != 0) {
                ctx.pSamples = m_read.data();
                ctx.nSampleCount = bInPlace ? 0 : m_nBlockBytes;
                const uint32_t nRestore = (op & 0x7F) | VSL_RESTORE_DIFFERENTIAL_COLUMNS;
                vslRestoreBlock(&ctx, nRestore, m_nPlanes * E,
                                m_upperLine.data() + size_t(col) * m_nPlanes * E);
            }
            pfnStore(pOut, m_nOutputStride, m_block.data(), E, nWidth, nLines);
            const MGL_DECODE_PROGRESS progress{int32_t(col * nStep), int32_t(row * nStep),
                                               int32_t(nWidth), int32_t(nLines)};
            if (int nStop = OnDecodeProgress(progress)) {
                return nStop;
            }
            pOut += intptr_t(nStep) * nBytesPerPixel;
        }
    }
    return 0;
}

int MGLImageDecoder::DecodeFrame(const MGLImageBufferInfo* pDest, uint8_t* pPixels,
                                 MGLDecodeBitStream* pBits, uint32_t nFlags) {
    if (!m_bReady || pDest == nullptr || pPixels == nullptr || pBits == nullptr) {
        return 1;
    }
    if (m_info.m_nTransformation == MGL_IMAGE_LOSSLESS) {
        return DecodeLossless(pDest, pPixels, pBits, nFlags);
    }
    // The destination must hold the frame before anything is written.
    const int64_t nUsedWidth =
        int64_t(pDest->width) * ((pDest->format & kFormatSideBySide) ? 2 : 1);
    const uint32_t nBytesPerPixel = pDest->depth / 8;
    m_pfnStore = SelectLossyStore(pDest->format, pDest->depth, nFlags);
    if (m_pfnStore == nullptr || nUsedWidth < int64_t(m_nWidth) ||
        nUsedWidth > 2 * int64_t(kMaxSide) || pDest->height < int32_t(m_nHeight) ||
        pDest->height > int32_t(2 * kMaxSide) ||
        Abs64(pDest->pitchLine) < int64_t(m_nWidth) * nBytesPerPixel) {
        return 1;
    }
    m_pDest = pDest;
    m_pDestPixels = pPixels;
    m_nOutputPixelBytes = nBytesPerPixel;
    m_nOutputFlags = nFlags;
    // Pixels of 32 bits in the macro blocks' own order, opaque: what the
    // conversion writes (alpha 255 without an alpha plane) is what the store
    // would copy.
    m_bDirectStore = m_pfnStore == Store32<false, true> && m_nPlanes != 4;
    if ((m_info.m_nHeight < 0) != ((nFlags & MGL_DECODE_TOP_DOWN) != 0)) {
        m_pOutput = pPixels + intptr_t(pDest->height - 1) * pDest->pitchLine;
        m_nOutputStride = -intptr_t(pDest->pitchLine);
    } else {
        m_pOutput = pPixels;
        m_nOutputStride = pDest->pitchLine;
    }
    // Frame header.
    uint32_t header[4];
    for (uint32_t& v : header) {
        if (!Take(pBits, 8, &v)) {
            return 1;
        }
    }
    if (header[0] != 0x28 || pBits->GetBit() != 0) {
        return 1;
    }
    Geometry(header[2] == 1 ? MGL_IMAGE_DCT : m_info.m_nTransformation);
    struct Restore {
        MGLImageDecoder* p;
        ~Restore() { p->Geometry(p->m_info.m_nTransformation); }
    } restore{this};
    // Quantiser tables through the tree, scales, modes and vectors.
    m_huffman.m_pBitStream = pBits;
    if (m_huffman.PrepareToDecode(0) != 0) {
        return 1;
    }
    m_tree.Initialize();
    for (int t = 0; t < 2; ++t) {
        for (int k = 0; k < 64; ++k) {
            const uint32_t v = m_huffman.DecodeSymbol(&m_tree);
            if (v == MGLHuffmanDecodeContext::END_OF_DATA) {
                return 1;
            }
            m_quant[t][k] = uint8_t(v);
        }
    }
    m_gamma.m_pBitStream = pBits;
    m_gamma.PrepareToDecode();
    const uint32_t nScaleBytes = 2 * m_nColumns * m_nRows;
    if (m_gamma.Read(m_scales.data(), nScaleBytes) != nScaleBytes) {
        return 1;
    }
    m_nDestColumns = uint32_t((nUsedWidth + 15) / 16);
    m_nDestRows = uint32_t((int64_t(pDest->height) + 15) / 16);
    const size_t nDest = size_t(m_nDestColumns) * m_nDestRows;
    const bool bModes = (header[1] & 1) != 0;
    const bool bDifference = (nFlags & MGL_DECODE_DIFFERENCE) != 0;
    if (bModes || bDifference) {
        m_modes.assign(nDest, 1);
        m_vectors.assign(nDest * 4, 0);
        m_sources.resize(nDest);
    }
    if (bModes) {
        m_gamma.PrepareToDecode();
        if (m_gamma.Read(m_modes.data(), uint32_t(nDest)) != nDest) {
            return 1;
        }
        m_gamma.PrepareToDecode();
        if (m_gamma.Read(m_vectors.data(), uint32_t(nDest * 4)) != nDest * 4) {
            return 1;
        }
    }
    if (bDifference) {
        m_earlier = m_references[0];
        m_later = m_references[1];
        m_earlier.bPresent = PrepareReference(m_earlier);
        m_later.bPresent = PrepareReference(m_later);
        if (!m_earlier.bPresent && !m_references[0].bPresent && pDest->depth == 32) {
            // The destination's current content, taken before any band is
            // written.
            m_snapshot.resize(size_t(m_nWidth) * 4 * m_nHeight);
            for (uint32_t y = 0; y < m_nHeight; ++y) {
                std::memcpy(m_snapshot.data() + size_t(y) * m_nWidth * 4,
                            m_pOutput + intptr_t(y) * m_nOutputStride, size_t(m_nWidth) * 4);
            }
            m_earlier = Reference{};
            m_earlier.bPresent = true;
            m_earlier.info = *pDest;
            m_earlier.info.width = int32_t(m_nWidth);
            m_earlier.info.height = int32_t(m_nHeight);
            m_earlier.pStart = m_snapshot.data();
            m_earlier.nStride = intptr_t(m_nWidth) * 4;
            m_earlier.bSwap = (pDest->format & 0xFFFF) == 3;
        }
        ComputeSources();
        // Whole bands are predicted before any of their pixels are stored
        // where a reference shares memory with the destination, which keeps
        // the order in which such a reference's pixels are read and written.
        const auto range = [](const uint8_t* p, intptr_t nPitch, int64_t nLines) {
            const uintptr_t a = reinterpret_cast<uintptr_t>(p);
            const uintptr_t b = a + uintptr_t(intptr_t(std::max<int64_t>(nLines - 1, 0)) * nPitch);
            return std::pair<uintptr_t, uintptr_t>(std::min(a, b),
                                                   std::max(a, b) + uintptr_t(Abs64(nPitch)));
        };
        const auto out = range(pPixels, pDest->pitchLine, pDest->height);
        m_bPredictPerBlock = true;
        for (const Reference* r : {&m_earlier, &m_later}) {
            if (r->bPresent) {
                const auto in = range(r->pStart, r->nStride, r->info.height);
                if (in.first < out.second && out.first < in.second) {
                    m_bPredictPerBlock = false;
                }
            }
        }
    }
    // Rows.
    m_bFailed = false;
    const uint32_t nCoefficients = 64 * m_nBlocks * m_nColumns;
    Worker& w0 = *m_workers[0];
    if (m_nTransform == MGL_IMAGE_LAPPED && m_workers.size() >= 2) {
        std::fill(m_verticalStore.begin(), m_verticalStore.end(), int16_t(0));
        DecodeLappedLineProc proc(this, m_nRows, (m_nHeight + 15) / 16);
        RunRows(proc, kLappedThreads);
        if (m_bFailed) {
            return 1;
        }
        // The bands finish in any order on this path; their progress is told
        // afterwards, band after band, as the one-thread path tells it.
        for (uint32_t J = 0; J < (m_nHeight + 15) / 16; ++J) {
            const MGL_DECODE_PROGRESS band{0, int32_t(16 * J), int32_t(m_nWidth),
                                           int32_t(std::min<uint32_t>(16, m_nHeight - 16 * J))};
            if (int nStop = OnDecodeProgress(band)) {
                return nStop;
            }
        }
    } else if (m_nTransform == MGL_IMAGE_LAPPED) {
        std::fill(m_verticalStore.begin(), m_verticalStore.end(), int16_t(0));
        for (uint32_t r = 0; r < m_nRows; ++r) {
            if (m_huffman.ReadNonZero(nCoefficients, w0.nonZero.data(), &w0.nNonZero) !=
                nCoefficients) {
                return 1;
            }
            w0.pEntries = w0.nonZero.data();
            w0.nEntries = w0.nNonZero;
            int16_t* pCurrent = m_lappedRows[r & 1].data();
            LappedStepRow(w0, r, pCurrent, kLappedDequantize | kLappedStep | kLappedTransform);
            // The band one macro-block row up.
            const uint32_t J = r - 1;
            if (r == 0 || J >= (m_nHeight + 15) / 16) {
                continue;
            }
            LappedBand(w0, J, m_lappedRows[J & 1].data(), pCurrent);
            const MGL_DECODE_PROGRESS band{0, int32_t(16 * J), int32_t(m_nWidth),
                                           int32_t(std::min<uint32_t>(16, m_nHeight - 16 * J))};
            if (int nStop = OnDecodeProgress(band)) {
                return nStop;
            }
        }
    } else if (m_workers.size() >= 2) {
        DecodeLossyLineProc proc(this, m_nRows);
        RunRows(proc, uint32_t(m_workers.size()));
        if (m_bFailed) {
            return 1;
        }
    } else {
        for (uint32_t r = 0; r < m_nRows; ++r) {
            if (m_huffman.ReadNonZero(nCoefficients, w0.nonZero.data(), &w0.nNonZero) !=
                nCoefficients) {
                return 1;
            }
            w0.pEntries = w0.nonZero.data();
            w0.nEntries = w0.nNonZero;
            DecodeRow(w0, r);
            const MGL_DECODE_PROGRESS band{0, int32_t(16 * r), int32_t(m_nWidth),
                                           int32_t(std::min<uint32_t>(16, m_nHeight - 16 * r))};
            if (int nStop = OnDecodeProgress(band)) {
                return nStop;
            }
        }
    }
    // The filtered copy.
    if (!(nFlags & MGL_DECODE_NO_FILTER) &&
        ((header[1] & 4) || (nFlags & MGL_DECODE_FORCE_FILTER))) {
        WriteFilteredCopy();
    } else {
        m_pFilterInfo = nullptr;
        m_pFilterPixels = nullptr;
    }
    return 0;
}

}  // namespace Orvix
