// vslFillMemory and vslMoveMemory: a plain variant that works in aligned
// 32-bit word pairs, and an SSE variant that aligns the destination and works
// in 16-byte blocks. Large buffers are written with streaming stores so that
// they do not evict the caches; medium ones use the processor's fast string
// instructions where it has them.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "common/kernels/vsl_processor.h"
#include "common/kernels/vsl_processor_internal.h"
#include "platform/core/cpu.h"

namespace {

// ---------------------------------------------------------------------------
// Thresholds

struct Tuning {
    bool bFastStrings;
    VSLMemoryThresholds thresholds;
};

// Size in bytes of the largest cache that the processor describes through
// the deterministic cache parameters (function 4 on Intel, 0x8000001D on
// AMD), or 0 when it describes none.
size_t LargestCacheSize() {
    uint32_t nFunction = 0;
    const uint32_t nMaxStandard = Platform::CpuId(0).eax;
    const uint32_t nMaxExtended = Platform::CpuId(0x80000000u).eax;
    if (nMaxExtended >= 0x8000001Du && Platform::CpuId(0x8000001Du, 0).eax != 0) {
        nFunction = 0x8000001Du;
    } else if (nMaxStandard >= 4) {
        nFunction = 4;
    } else {
        return 0;
    }
    size_t nLargest = 0;
    for (uint32_t nLevel = 0; nLevel < 16; ++nLevel) {
        const Platform::CpuIdResult r = Platform::CpuId(nFunction, nLevel);
        const uint32_t nType = r.eax & 0x1F;
        if (nType == 0) {
            break;
        }
        if (nType == 2) {  // instruction cache
            continue;
        }
        const size_t nWays = ((r.ebx >> 22) & 0x3FF) + 1;
        const size_t nPartitions = ((r.ebx >> 12) & 0x3FF) + 1;
        const size_t nLine = (r.ebx & 0xFFF) + 1;
        const size_t nSets = static_cast<size_t>(r.ecx) + 1;
        nLargest = std::max(nLargest, nWays * nPartitions * nLine * nSets);
    }
    return nLargest;
}

// The level-3 size that AMD processors report through function 0x80000006
// (in 512 KiB units) when they describe no cache parameters, shared out among
// the logical processors of the package as function 0x80000008 counts them.
size_t SharedCacheShareAmd() {
    if (Platform::CpuId(0x80000000u).eax < 0x80000008u) {
        return 0;
    }
    const size_t nL3 = static_cast<size_t>(Platform::CpuId(0x80000006u).edx >> 18) * 512 * 1024;
    const size_t nThreads = (Platform::CpuId(0x80000008u).ecx & 0xFF) + 1;
    return nL3 / nThreads;
}

// Size in bytes of the level-2 cache of one core as function 0x80000006
// reports it (in KiB), or 0.
size_t SecondLevelCacheSize() {
    if (Platform::CpuId(0x80000000u).eax < 0x80000006u) {
        return 0;
    }
    return static_cast<size_t>(Platform::CpuId(0x80000006u).ecx >> 16) * 1024;
}

bool IsAmd() {
    const Platform::CpuIdResult r = Platform::CpuId(0);
    return r.ebx == 0x68747541u && r.edx == 0x69746E65u && r.ecx == 0x444D4163u;  // AuthenticAMD
}

Tuning ComputeTuning() {
    Tuning t{};
    // The string move of AMD processors loses to a loop of 16-byte blocks once
    // the data no longer fits the core's own cache.
    if (IsAmd()) {
        t.thresholds.nStringMoveLimit = SecondLevelCacheSize();
    }
    if (Platform::CpuId(0).eax >= 7) {
        t.bFastStrings = (Platform::CpuId(7, 0).ebx & (1u << 9)) != 0;  // enhanced rep movsb/stosb
    }
    const Platform::VectorExtensions& vectors = Platform::GetVectorExtensions();
    t.thresholds.nVectorBytes = vectors.bAvx512f ? 64 : vectors.bAvx2 ? 32 : 16;
    t.thresholds.nStringThreshold = 2048;
    // Buffers that would fill most of the largest cache go past it.
    size_t nCache = LargestCacheSize();
    if (nCache == 0) {
        nCache = SharedCacheShareAmd();
    }
    t.thresholds.nStreamThreshold = nCache != 0 ? nCache / 4 * 3 : size_t{8} << 20;
    t.thresholds.nStreamThreshold = std::max<size_t>(t.thresholds.nStreamThreshold, 256 * 1024);
    return t;
}

// Chosen before main runs (a plain global, so that the moves do not test a
// guard on every call). A move made while other globals are still being set
// up finds it zero: no string moves, streaming stores and 16-byte registers,
// all of which copy correctly.
Tuning g_tuning = ComputeTuning();

inline Tuning& CurrentTuning() {
    return g_tuning;
}

// ---------------------------------------------------------------------------
// Plain variant: bytes up to a 4-byte boundary of the destination, then pairs
// of 32-bit words, then the remaining bytes.

inline void Store32(uint8_t* p, uint32_t n) {
    __builtin_memcpy(p, &n, 4);
}
inline uint32_t Load32(const uint8_t* p) {
    uint32_t n;
    __builtin_memcpy(&n, p, 4);
    return n;
}

void FillPlain(uint8_t* pDst, uint8_t nValue, size_t nBytes) {
    const uint32_t nPattern = nValue * 0x01010101u;
    while (nBytes != 0 && (reinterpret_cast<uintptr_t>(pDst) & 3) != 0) {
        *pDst++ = nValue;
        --nBytes;
    }
    while (nBytes >= 8) {
        Store32(pDst, nPattern);
        Store32(pDst + 4, nPattern);
        pDst += 8;
        nBytes -= 8;
    }
    while (nBytes != 0) {
        *pDst++ = nValue;
        --nBytes;
    }
}

void MovePlainForward(uint8_t* pDst, const uint8_t* pSrc, size_t nBytes) {
    while (nBytes != 0 && (reinterpret_cast<uintptr_t>(pDst) & 3) != 0) {
        *pDst++ = *pSrc++;
        --nBytes;
    }
    while (nBytes >= 8) {
        const uint32_t a = Load32(pSrc);
        const uint32_t b = Load32(pSrc + 4);
        Store32(pDst, a);
        Store32(pDst + 4, b);
        pDst += 8;
        pSrc += 8;
        nBytes -= 8;
    }
    while (nBytes != 0) {
        *pDst++ = *pSrc++;
        --nBytes;
    }
}

// The same from the ends of both ranges downwards.
void MovePlainBackward(uint8_t* pDst, const uint8_t* pSrc, size_t nBytes) {
    uint8_t* pD = pDst + nBytes;
    const uint8_t* pS = pSrc + nBytes;
    while (nBytes != 0 && (reinterpret_cast<uintptr_t>(pD) & 3) != 0) {
        *--pD = *--pS;
        --nBytes;
    }
    while (nBytes >= 8) {
        const uint32_t a = Load32(pS - 4);
        const uint32_t b = Load32(pS - 8);
        Store32(pD - 4, a);
        Store32(pD - 8, b);
        pD -= 8;
        pS -= 8;
        nBytes -= 8;
    }
    while (nBytes != 0) {
        *--pD = *--pS;
        --nBytes;
    }
}

// ---------------------------------------------------------------------------
// SSE variant

inline __m128i LoadU(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m128i LoadA(const uint8_t* p) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}
inline void StoreU(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
inline void StoreA(uint8_t* p, __m128i v) {
    _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
}
inline void StoreNT(uint8_t* p, __m128i v) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
}

inline void RepStosb(uint8_t* pDst, uint8_t nValue, size_t nBytes) {
    __asm__ volatile("rep stosb" : "+D"(pDst), "+c"(nBytes) : "a"(nValue) : "memory");
}

inline void RepMovsb(uint8_t* pDst, const uint8_t* pSrc, size_t nBytes) {
    __asm__ volatile("rep movsb" : "+D"(pDst), "+S"(pSrc), "+c"(nBytes) : : "memory");
}

// Bytes from the destination to its next 16-byte boundary, 1 to 16: the first
// block is stored unaligned and covers them.
inline size_t HeadSkip(const uint8_t* p) {
    return 16 - (reinterpret_cast<uintptr_t>(p) & 15);
}

void FillSse(uint8_t* pDst, uint8_t nValue, size_t nBytes) {
    if (nBytes < 16) {
        FillPlain(pDst, nValue, nBytes);
        return;
    }
    const __m128i v = _mm_set1_epi8(static_cast<char>(nValue));
    uint8_t* const pEnd = pDst + nBytes;
    if (nBytes < 128) {
        // Overlapping unaligned blocks from both ends.
        StoreU(pDst, v);
        StoreU(pEnd - 16, v);
        if (nBytes > 32) {
            StoreU(pDst + 16, v);
            StoreU(pEnd - 32, v);
        }
        if (nBytes > 64) {
            StoreU(pDst + 32, v);
            StoreU(pDst + 48, v);
            StoreU(pEnd - 64, v);
            StoreU(pEnd - 48, v);
        }
        return;
    }
    const Tuning& tuning = CurrentTuning();
    if (nBytes < tuning.thresholds.nStreamThreshold && tuning.bFastStrings &&
        tuning.thresholds.nStringThreshold != 0 && nBytes >= tuning.thresholds.nStringThreshold) {
        RepStosb(pDst, nValue, nBytes);
        return;
    }
    StoreU(pDst, v);
    uint8_t* p = pDst + HeadSkip(pDst);
    if (nBytes >= tuning.thresholds.nStreamThreshold) {
        while (pEnd - p >= 64) {
            StoreNT(p, v);
            StoreNT(p + 16, v);
            StoreNT(p + 32, v);
            StoreNT(p + 48, v);
            p += 64;
        }
        while (pEnd - p >= 16) {
            StoreNT(p, v);
            p += 16;
        }
        _mm_sfence();
    } else {
        while (pEnd - p >= 64) {
            StoreA(p, v);
            StoreA(p + 16, v);
            StoreA(p + 32, v);
            StoreA(p + 48, v);
            p += 64;
        }
        while (pEnd - p >= 16) {
            StoreA(p, v);
            p += 16;
        }
    }
    StoreU(pEnd - 16, v);
}

// 16 to 128 bytes: every block is loaded before any is stored, so any overlap
// is safe.
void MoveSseSmall(uint8_t* pDst, const uint8_t* pSrc, size_t nBytes) {
    uint8_t* const pDEnd = pDst + nBytes;
    const uint8_t* const pSEnd = pSrc + nBytes;
    if (nBytes <= 32) {
        const __m128i a = LoadU(pSrc);
        const __m128i b = LoadU(pSEnd - 16);
        StoreU(pDst, a);
        StoreU(pDEnd - 16, b);
    } else if (nBytes <= 64) {
        const __m128i a = LoadU(pSrc);
        const __m128i b = LoadU(pSrc + 16);
        const __m128i c = LoadU(pSEnd - 32);
        const __m128i d = LoadU(pSEnd - 16);
        StoreU(pDst, a);
        StoreU(pDst + 16, b);
        StoreU(pDEnd - 32, c);
        StoreU(pDEnd - 16, d);
    } else {
        const __m128i a = LoadU(pSrc);
        const __m128i b = LoadU(pSrc + 16);
        const __m128i c = LoadU(pSrc + 32);
        const __m128i d = LoadU(pSrc + 48);
        const __m128i e = LoadU(pSEnd - 64);
        const __m128i f = LoadU(pSEnd - 48);
        const __m128i g = LoadU(pSEnd - 32);
        const __m128i h = LoadU(pSEnd - 16);
        StoreU(pDst, a);
        StoreU(pDst + 16, b);
        StoreU(pDst + 32, c);
        StoreU(pDst + 48, d);
        StoreU(pDEnd - 64, e);
        StoreU(pDEnd - 48, f);
        StoreU(pDEnd - 32, g);
        StoreU(pDEnd - 16, h);
    }
}

// Forwards, for a destination below the source (or apart from it). The first
// and last 16 source bytes are read before anything is stored and written
// last; between them every block is loaded before it is stored, and a block is
// never stored above the source bytes still to be read.
void MoveSseForward(uint8_t* pDst, const uint8_t* pSrc, size_t nBytes) {
    const __m128i head = LoadU(pSrc);
    const __m128i tail = LoadU(pSrc + nBytes - 16);
    uint8_t* const pEnd = pDst + nBytes;
    const size_t nSkip = HeadSkip(pDst);
    uint8_t* p = pDst + nSkip;
    const uint8_t* q = pSrc + nSkip;
    while (pEnd - p >= 64) {
        const __m128i a = LoadU(q);
        const __m128i b = LoadU(q + 16);
        const __m128i c = LoadU(q + 32);
        const __m128i d = LoadU(q + 48);
        StoreA(p, a);
        StoreA(p + 16, b);
        StoreA(p + 32, c);
        StoreA(p + 48, d);
        p += 64;
        q += 64;
    }
    while (pEnd - p >= 16) {
        StoreA(p, LoadU(q));
        p += 16;
        q += 16;
    }
    StoreU(pEnd - 16, tail);
    StoreU(pDst, head);
}

// Backwards, for a destination above the source: the mirror image, aligned at
// the destination's end.
void MoveSseBackward(uint8_t* pDst, const uint8_t* pSrc, size_t nBytes) {
    const __m128i head = LoadU(pSrc);
    const __m128i tail = LoadU(pSrc + nBytes - 16);
    uint8_t* const pDEnd = pDst + nBytes;
    size_t nSkip = reinterpret_cast<uintptr_t>(pDEnd) & 15;
    if (nSkip == 0) {
        nSkip = 16;
    }
    uint8_t* p = pDEnd - nSkip;
    const uint8_t* q = pSrc + nBytes - nSkip;
    while (p - pDst >= 64) {
        const __m128i a = LoadU(q - 16);
        const __m128i b = LoadU(q - 32);
        const __m128i c = LoadU(q - 48);
        const __m128i d = LoadU(q - 64);
        StoreA(p - 16, a);
        StoreA(p - 32, b);
        StoreA(p - 48, c);
        StoreA(p - 64, d);
        p -= 64;
        q -= 64;
    }
    while (p - pDst >= 16) {
        StoreA(p - 16, LoadU(q - 16));
        p -= 16;
        q -= 16;
    }
    StoreU(pDst, head);
    StoreU(pDEnd - 16, tail);
}

// The same two moves on wider registers (32 bytes with AVX2, 64 with
// AVX-512): the destination aligned to the register width, four registers
// loaded before the four are stored, then single registers; the first and
// last register of the source are read before anything is stored and written
// last. They serve overlapping ranges, where the string move cannot.
#define QGX_WIDE_MOVES(kWidth, Target, Vector, LoadU, StoreA, StoreU, Forward, Backward)  \
    __attribute__((target(Target))) void Forward(uint8_t* pDst, const uint8_t* pSrc,      \
                                                 size_t nBytes) {                         \
        const Vector head = LoadU(pSrc);                                                  \
        const Vector tail = LoadU(pSrc + nBytes - kWidth);                                \
        uint8_t* const pEnd = pDst + nBytes;                                              \
        const size_t nSkip = kWidth - (reinterpret_cast<uintptr_t>(pDst) & (kWidth - 1)); \
        uint8_t* p = pDst + nSkip;                                                        \
        const uint8_t* q = pSrc + nSkip;                                                  \
        while (pEnd - p >= 4 * kWidth) {                                                  \
            const Vector a = LoadU(q);                                                    \
            const Vector b = LoadU(q + kWidth);                                           \
            const Vector c = LoadU(q + 2 * kWidth);                                       \
            const Vector d = LoadU(q + 3 * kWidth);                                       \
            StoreA(p, a);                                                                 \
            StoreA(p + kWidth, b);                                                        \
            StoreA(p + 2 * kWidth, c);                                                    \
            StoreA(p + 3 * kWidth, d);                                                    \
            p += 4 * kWidth;                                                              \
            q += 4 * kWidth;                                                              \
        }                                                                                 \
        while (pEnd - p >= kWidth) {                                                      \
            StoreA(p, LoadU(q));                                                          \
            p += kWidth;                                                                  \
            q += kWidth;                                                                  \
        }                                                                                 \
        StoreU(pEnd - kWidth, tail);                                                      \
        StoreU(pDst, head);                                                               \
    }                                                                                     \
    __attribute__((target(Target))) void Backward(uint8_t* pDst, const uint8_t* pSrc,     \
                                                  size_t nBytes) {                        \
        const Vector head = LoadU(pSrc);                                                  \
        const Vector tail = LoadU(pSrc + nBytes - kWidth);                                \
        uint8_t* const pDEnd = pDst + nBytes;                                             \
        size_t nSkip = reinterpret_cast<uintptr_t>(pDEnd) & (kWidth - 1);                 \
        if (nSkip == 0) {                                                                 \
            nSkip = kWidth;                                                               \
        }                                                                                 \
        uint8_t* p = pDEnd - nSkip;                                                       \
        const uint8_t* q = pSrc + nBytes - nSkip;                                         \
        while (p - pDst >= 4 * kWidth) {                                                  \
            const Vector a = LoadU(q - kWidth);                                           \
            const Vector b = LoadU(q - 2 * kWidth);                                       \
            const Vector c = LoadU(q - 3 * kWidth);                                       \
            const Vector d = LoadU(q - 4 * kWidth);                                       \
            StoreA(p - kWidth, a);                                                        \
            StoreA(p - 2 * kWidth, b);                                                    \
            StoreA(p - 3 * kWidth, c);                                                    \
            StoreA(p - 4 * kWidth, d);                                                    \
            p -= 4 * kWidth;                                                              \
            q -= 4 * kWidth;                                                              \
        }                                                                                 \
        while (p - pDst >= kWidth) {                                                      \
            StoreA(p - kWidth, LoadU(q - kWidth));                                        \
            p -= kWidth;                                                                  \
            q -= kWidth;                                                                  \
        }                                                                                 \
        StoreU(pDst, head);                                                               \
        StoreU(pDEnd - kWidth, tail);                                                     \
    }

#define QGX_LOAD256(p) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
#define QGX_STORE256A(p, v) _mm256_store_si256(reinterpret_cast<__m256i*>(p), v)
#define QGX_STORE256U(p, v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v)
#define QGX_LOAD512(p) _mm512_loadu_si512(p)
#define QGX_STORE512A(p, v) _mm512_store_si512(p, v)
#define QGX_STORE512U(p, v) _mm512_storeu_si512(p, v)

QGX_WIDE_MOVES(32, "avx2", __m256i, QGX_LOAD256, QGX_STORE256A, QGX_STORE256U, MoveAvx2Forward,
               MoveAvx2Backward)
QGX_WIDE_MOVES(64, "avx512f", __m512i, QGX_LOAD512, QGX_STORE512A, QGX_STORE512U, MoveAvx512Forward,
               MoveAvx512Backward)

// 129 to 512 bytes on 64-byte registers: every block is loaded before any is
// stored, so any overlap is safe.
__attribute__((target("avx512f"))) void MoveAvx512Small(uint8_t* pDst, const uint8_t* pSrc,
                                                        size_t nBytes) {
    uint8_t* const pDEnd = pDst + nBytes;
    const uint8_t* const pSEnd = pSrc + nBytes;
    if (nBytes <= 256) {
        const __m512i a = QGX_LOAD512(pSrc);
        const __m512i b = QGX_LOAD512(pSrc + 64);
        const __m512i c = QGX_LOAD512(pSEnd - 128);
        const __m512i d = QGX_LOAD512(pSEnd - 64);
        QGX_STORE512U(pDst, a);
        QGX_STORE512U(pDst + 64, b);
        QGX_STORE512U(pDEnd - 128, c);
        QGX_STORE512U(pDEnd - 64, d);
        return;
    }
    const __m512i a = QGX_LOAD512(pSrc);
    const __m512i b = QGX_LOAD512(pSrc + 64);
    const __m512i c = QGX_LOAD512(pSrc + 128);
    const __m512i d = QGX_LOAD512(pSrc + 192);
    const __m512i e = QGX_LOAD512(pSEnd - 256);
    const __m512i f = QGX_LOAD512(pSEnd - 192);
    const __m512i g = QGX_LOAD512(pSEnd - 128);
    const __m512i h = QGX_LOAD512(pSEnd - 64);
    QGX_STORE512U(pDst, a);
    QGX_STORE512U(pDst + 64, b);
    QGX_STORE512U(pDst + 128, c);
    QGX_STORE512U(pDst + 192, d);
    QGX_STORE512U(pDEnd - 256, e);
    QGX_STORE512U(pDEnd - 192, f);
    QGX_STORE512U(pDEnd - 128, g);
    QGX_STORE512U(pDEnd - 64, h);
}

#undef QGX_WIDE_MOVES
#undef QGX_LOAD256
#undef QGX_STORE256A
#undef QGX_STORE256U
#undef QGX_LOAD512
#undef QGX_STORE512A
#undef QGX_STORE512U

// Ranges that do not overlap, past the caches: 32-byte blocks with aligned
// loads and a prefetch 512 bytes ahead when the source is aligned too, 16-byte
// blocks with unaligned loads otherwise; streaming stores, then a fence.
void MoveSseStream(uint8_t* pDst, const uint8_t* pSrc, size_t nBytes) {
    const __m128i head = LoadU(pSrc);
    const __m128i tail = LoadU(pSrc + nBytes - 16);
    uint8_t* const pEnd = pDst + nBytes;
    const size_t nSkip = HeadSkip(pDst);
    uint8_t* p = pDst + nSkip;
    const uint8_t* q = pSrc + nSkip;
    if ((reinterpret_cast<uintptr_t>(q) & 15) == 0) {
        while (pEnd - p >= 512 + 32) {
            _mm_prefetch(reinterpret_cast<const char*>(q + 512), _MM_HINT_NTA);
            const __m128i a = LoadA(q);
            const __m128i b = LoadA(q + 16);
            StoreNT(p, a);
            StoreNT(p + 16, b);
            p += 32;
            q += 32;
        }
        while (pEnd - p >= 32) {
            const __m128i a = LoadA(q);
            const __m128i b = LoadA(q + 16);
            StoreNT(p, a);
            StoreNT(p + 16, b);
            p += 32;
            q += 32;
        }
    }
    while (pEnd - p >= 16) {
        StoreNT(p, LoadU(q));
        p += 16;
        q += 16;
    }
    _mm_sfence();
    StoreU(pEnd - 16, tail);
    StoreU(pDst, head);
}

void MoveSse(uint8_t* pDst, const uint8_t* pSrc, size_t nBytes) {
    if (nBytes < 16) {
        if (pSrc > pDst) {
            MovePlainForward(pDst, pSrc, nBytes);
        } else {
            MovePlainBackward(pDst, pSrc, nBytes);
        }
        return;
    }
    if (nBytes <= 128) {
        MoveSseSmall(pDst, pSrc, nBytes);
        return;
    }
    const Tuning& tuning = CurrentTuning();
    if (tuning.thresholds.nVectorBytes == 64 && nBytes <= 512) {
        MoveAvx512Small(pDst, pSrc, nBytes);
        return;
    }
    const uintptr_t d = reinterpret_cast<uintptr_t>(pDst);
    const uintptr_t s = reinterpret_cast<uintptr_t>(pSrc);
    const bool bApart = d - s >= nBytes && s - d >= nBytes;
    if (bApart && nBytes >= tuning.thresholds.nStreamThreshold) {
        MoveSseStream(pDst, pSrc, nBytes);
        return;
    }
    const size_t nString = tuning.thresholds.nStringThreshold;
    const size_t nLimit = tuning.thresholds.nStringMoveLimit;
    // A destination just above its source (scrolling a buffer up) is copied
    // by registers whatever the processor's strings: only the distance and
    // the string threshold are read before the copy starts.
    const bool bNearAbove = !bApart && d > s && d - s < nString;
    if (!bNearAbove && tuning.bFastStrings && nString != 0 && nBytes >= nString &&
        (nLimit == 0 || nBytes <= nLimit)) {
        // The string move copies forwards, byte by byte in effect, so it also
        // serves a destination below the source once the two are a cache line
        // apart. A destination above the source is copied in pieces no longer
        // than the distance, from the end down, each piece apart from its
        // source.
        if (bApart || (s > d && s - d >= 64)) {
            RepMovsb(pDst, pSrc, nBytes);
            return;
        }
        if (d > s && d - s >= nString) {
            const size_t nPiece = d - s;
            size_t nLeft = nBytes;
            while (nLeft != 0) {
                const size_t n = std::min(nPiece, nLeft);
                nLeft -= n;
                RepMovsb(pDst + nLeft, pSrc + nLeft, n);
            }
            return;
        }
    }
    // Wider registers once the range holds a few of them.
    if (tuning.thresholds.nVectorBytes == 64 && nBytes >= 256) {
        if (s > d) {
            MoveAvx512Forward(pDst, pSrc, nBytes);
        } else {
            MoveAvx512Backward(pDst, pSrc, nBytes);
        }
        return;
    }
    if (tuning.thresholds.nVectorBytes >= 32) {
        if (s > d) {
            MoveAvx2Forward(pDst, pSrc, nBytes);
        } else {
            MoveAvx2Backward(pDst, pSrc, nBytes);
        }
        return;
    }
    if (s > d) {
        MoveSseForward(pDst, pSrc, nBytes);
    } else {
        MoveSseBackward(pDst, pSrc, nBytes);
    }
}

}  // namespace

VSLMemoryThresholds vslGetMemoryThresholds() {
    return CurrentTuning().thresholds;
}

void vslSetMemoryThresholds(const VSLMemoryThresholds& thresholds) {
    const size_t nWidest = ComputeTuning().thresholds.nVectorBytes;
    CurrentTuning().thresholds = thresholds;
    size_t& nVector = CurrentTuning().thresholds.nVectorBytes;
    nVector = nVector >= 64 ? 64 : nVector >= 32 ? 32 : 16;
    if (nVector > nWidest) {
        nVector = nWidest;
    }
}

VSLMemoryThresholds vslDefaultMemoryThresholds() {
    return ComputeTuning().thresholds;
}

void vslFillMemory(void* pDst, int nValue, size_t nBytes) {
    if (nBytes == 0) {
        return;
    }
    uint8_t* const p = static_cast<uint8_t*>(pDst);
    const uint8_t nByte = static_cast<uint8_t>(nValue);
    if ((vslEnabledProcessorType & VSL_PROCESSOR_SSE) != 0) {
        FillSse(p, nByte, nBytes);
    } else {
        FillPlain(p, nByte, nBytes);
    }
}

void vslMoveMemory(void* pDst, const void* pSrc, size_t nBytes) {
    uint8_t* const pD = static_cast<uint8_t*>(pDst);
    const uint8_t* const pS = static_cast<const uint8_t*>(pSrc);
    if (pD == pS || nBytes == 0) {
        return;
    }
    const bool bSse = (vslEnabledProcessorType & VSL_PROCESSOR_SSE) != 0;
    // Short moves (the most frequent) first, on a path of few branches and
    // two reads of settings: every load at the start of a move can be held up
    // by the previous move's stores still in flight when their addresses look
    // alike, so the fewer, the steadier.
    if (bSse && nBytes - 129 <= 512 - 129 && CurrentTuning().thresholds.nVectorBytes == 64) {
        MoveAvx512Small(pD, pS, nBytes);
        return;
    }
    if (bSse) {
        MoveSse(pD, pS, nBytes);
    } else if (pS > pD) {
        MovePlainForward(pD, pS, nBytes);
    } else {
        MovePlainBackward(pD, pS, nBytes);
    }
}
