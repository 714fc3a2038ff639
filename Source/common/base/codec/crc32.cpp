#include "common/base/codec/crc32.h"

#include <array>
#include <atomic>

#include "common/base/codec/crc32_paths.h"
#include "common/base/vsl_byte_order.h"
#include "platform/core/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace MirelCL {

namespace {

// Eight tables of the reflected polynomial: table 0 is the byte step, table k
// the step of a byte followed by k zero bytes, so eight bytes fold at once.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeTables() {
    std::array<std::array<uint32_t, 256>, 8> tables{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        tables[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n) {
        for (int t = 1; t < 8; ++t) {
            uint32_t c = tables[t - 1][n];
            tables[t][n] = (c >> 8) ^ tables[0][c & 0xFF];
        }
    }
    return tables;
}

constexpr auto kTables = MakeTables();

// The same register as the byte-by-byte definition, eight bytes per step
// folded with the shifted tables (unaligned loads; the tail byte by byte).
uint32_t UpdateTables(uint32_t c, const uint8_t* p, size_t n) {
    while (n >= 8) {
        uint32_t lo = vslLoadLE32(p) ^ c;
        uint32_t hi = vslLoadLE32(p + 4);
        c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
            kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
            kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n != 0) {
        c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
        --n;
    }
    return c;
}

using UpdateFunction = uint32_t (*)(uint32_t c, const uint8_t* p, size_t n);

#if defined(__x86_64__)

// Carry-less multiplication folding (the reflected-domain method of Intel's
// "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ"). Several
// independent accumulators take the input a block at a time; each is folded
// forward over the distance of one block by multiplying its two 64-bit
// halves by constants and adding the next bytes. At the end the accumulators
// fold into one 128-bit lane, whose remainder is Barrett-reduced to the
// register; the last bytes under 16 take the tables. The wider paths do the
// same on 256-bit and 512-bit registers, each holding two or four lanes.
#define QGX_CLMUL128_TARGET __attribute__((target("pclmul,sse4.1")))
#define QGX_CLMUL256_TARGET __attribute__((target("vpclmulqdq,pclmul,avx2,sse4.1")))
#define QGX_CLMUL512_TARGET __attribute__((target("vpclmulqdq,pclmul,avx512f,avx2,sse4.1")))

// The constants of a distance of d bits: x^(d+32) and x^(d-32) modulo the
// polynomial, bit-reflected and shifted left by one. The earlier (low) half
// of a lane is multiplied by the first, the later (high) half by the second.
struct FoldConstants {
    uint64_t nLow, nHigh;
};
constexpr FoldConstants kFold128 = {0x1751997d0, 0x0ccaa009e};
constexpr FoldConstants kFold256 = {0x0f1da05aa, 0x15a546366};
constexpr FoldConstants kFold384 = {0x03db1ecdc, 0x174359406};
constexpr FoldConstants kFold512 = {0x154442bd4, 0x1c6e41596};
constexpr FoldConstants kFold1024 = {0x1e88ef372, 0x14a7fe880};
constexpr FoldConstants kFold2048 = {0x11542778a, 0x1322d1430};
// x^64 modulo the polynomial; then the polynomial itself and floor(x^64 / P),
// all bit-reflected, for the final reduction.
constexpr uint64_t kX64 = 0x163cd6124;
constexpr uint64_t kPolynomial = 0x1db710641;
constexpr uint64_t kBarrettMu = 0x1f7011641;

QGX_CLMUL128_TARGET inline __m128i Load128(const uint8_t* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

QGX_CLMUL128_TARGET inline __m128i Constants128(FoldConstants k) {
    return _mm_set_epi64x(int64_t(k.nHigh), int64_t(k.nLow));
}

// x carried over the distance of k, plus the next 128 bits.
QGX_CLMUL128_TARGET inline __m128i Fold128(__m128i x, __m128i k, __m128i next) {
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// Folds the whole 16-byte blocks that remain into x, reduces x to the
// register and runs the tables over the last bytes.
QGX_CLMUL128_TARGET inline uint32_t Finish128(__m128i x, const uint8_t* p, size_t n) {
    const __m128i k128 = Constants128(kFold128);
    while (n >= 16) {
        x = Fold128(x, k128, Load128(p));
        p += 16;
        n -= 16;
    }
    // 128 bits to 96 (the low half carried over 64 bits), to 64, then the
    // Barrett reduction to 32.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    const __m128i x64 = _mm_set_epi64x(0, int64_t(kX64));
    const __m128i poly = _mm_set_epi64x(int64_t(kBarrettMu), int64_t(kPolynomial));
    x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, k128, 0x10));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), x64, 0x00),
                      _mm_srli_si128(x, 4));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
    uint32_t c = uint32_t(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
    return UpdateTables(c, p, n);
}

// Four lanes, 64 bytes per step. (Eight lanes take no less time: the
// multiplications, not their latency, are the limit.)
QGX_CLMUL128_TARGET uint32_t UpdateClmul128(uint32_t c, const uint8_t* p, size_t n) {
    if (n < 64) {
        return UpdateTables(c, p, n);
    }
    const __m128i k512 = Constants128(kFold512);
    const __m128i k128 = Constants128(kFold128);
    __m128i x0 = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(int(c)));
    __m128i x1 = Load128(p + 16);
    __m128i x2 = Load128(p + 32);
    __m128i x3 = Load128(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        x0 = Fold128(x0, k512, Load128(p));
        x1 = Fold128(x1, k512, Load128(p + 16));
        x2 = Fold128(x2, k512, Load128(p + 32));
        x3 = Fold128(x3, k512, Load128(p + 48));
        p += 64;
        n -= 64;
    }
    x0 = Fold128(x0, k128, x1);
    x0 = Fold128(x0, k128, x2);
    x0 = Fold128(x0, k128, x3);
    return Finish128(x0, p, n);
}

QGX_CLMUL256_TARGET inline __m256i Load256(const uint8_t* q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}

QGX_CLMUL256_TARGET inline __m256i Constants256(FoldConstants k) {
    return _mm256_setr_epi64x(int64_t(k.nLow), int64_t(k.nHigh), int64_t(k.nLow), int64_t(k.nHigh));
}

QGX_CLMUL256_TARGET inline __m256i Fold256(__m256i x, __m256i k, __m256i next) {
    __m256i lo = _mm256_clmulepi64_epi128(x, k, 0x00);
    __m256i hi = _mm256_clmulepi64_epi128(x, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(lo, hi), next);
}

// Four 256-bit accumulators (eight lanes), 128 bytes per step.
QGX_CLMUL256_TARGET uint32_t UpdateClmul256(uint32_t c, const uint8_t* p, size_t n) {
    if (n < 256) {
        return UpdateClmul128(c, p, n);
    }
    const __m256i k1024 = Constants256(kFold1024);
    const __m256i k256 = Constants256(kFold256);
    __m256i y0 = _mm256_xor_si256(Load256(p), _mm256_setr_epi32(int(c), 0, 0, 0, 0, 0, 0, 0));
    __m256i y1 = Load256(p + 32);
    __m256i y2 = Load256(p + 64);
    __m256i y3 = Load256(p + 96);
    p += 128;
    n -= 128;
    while (n >= 128) {
        y0 = Fold256(y0, k1024, Load256(p));
        y1 = Fold256(y1, k1024, Load256(p + 32));
        y2 = Fold256(y2, k1024, Load256(p + 64));
        y3 = Fold256(y3, k1024, Load256(p + 96));
        p += 128;
        n -= 128;
    }
    y0 = Fold256(y0, k256, y1);
    y0 = Fold256(y0, k256, y2);
    y0 = Fold256(y0, k256, y3);
    while (n >= 32) {
        y0 = Fold256(y0, k256, Load256(p));
        p += 32;
        n -= 32;
    }
    __m128i x = Fold128(_mm256_castsi256_si128(y0), Constants128(kFold128),
                        _mm256_extracti128_si256(y0, 1));
    return Finish128(x, p, n);
}

QGX_CLMUL512_TARGET inline __m512i Load512(const uint8_t* q) {
    return _mm512_loadu_si512(q);
}

QGX_CLMUL512_TARGET inline __m512i Constants512(FoldConstants k) {
    return _mm512_set_epi64(int64_t(k.nHigh), int64_t(k.nLow), int64_t(k.nHigh), int64_t(k.nLow),
                            int64_t(k.nHigh), int64_t(k.nLow), int64_t(k.nHigh), int64_t(k.nLow));
}

QGX_CLMUL512_TARGET inline __m512i Fold512(__m512i x, __m512i k, __m512i next) {
    __m512i lo = _mm512_clmulepi64_epi128(x, k, 0x00);
    __m512i hi = _mm512_clmulepi64_epi128(x, k, 0x11);
    return _mm512_ternarylogic_epi64(lo, hi, next, 0x96);  // three-way XOR
}

// Four 512-bit accumulators (sixteen lanes), 256 bytes per step.
QGX_CLMUL512_TARGET uint32_t UpdateClmul512(uint32_t c, const uint8_t* p, size_t n) {
    if (n < 512) {
        return UpdateClmul128(c, p, n);
    }
    const __m512i k2048 = Constants512(kFold2048);
    const __m512i k512 = Constants512(kFold512);
    __m512i z0 = _mm512_xor_si512(
        Load512(p), _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, int(c)));
    __m512i z1 = Load512(p + 64);
    __m512i z2 = Load512(p + 128);
    __m512i z3 = Load512(p + 192);
    p += 256;
    n -= 256;
    while (n >= 256) {
        z0 = Fold512(z0, k2048, Load512(p));
        z1 = Fold512(z1, k2048, Load512(p + 64));
        z2 = Fold512(z2, k2048, Load512(p + 128));
        z3 = Fold512(z3, k2048, Load512(p + 192));
        p += 256;
        n -= 256;
    }
    z0 = Fold512(z0, k512, z1);
    z0 = Fold512(z0, k512, z2);
    z0 = Fold512(z0, k512, z3);
    while (n >= 64) {
        z0 = Fold512(z0, k512, Load512(p));
        p += 64;
        n -= 64;
    }
    // The four lanes are 384, 256 and 128 bits before the last one. (The
    // zero-masked extraction keeps GCC from warning about the undefined
    // source of the plain one.)
    __m128i x = _mm512_maskz_extracti32x4_epi32(0xF, z0, 3);
    x = Fold128(_mm512_maskz_extracti32x4_epi32(0xF, z0, 2), Constants128(kFold128), x);
    x = Fold128(_mm512_maskz_extracti32x4_epi32(0xF, z0, 1), Constants128(kFold256), x);
    x = Fold128(_mm512_maskz_extracti32x4_epi32(0xF, z0, 0), Constants128(kFold384), x);
    return Finish128(x, p, n);
}

#endif

struct Features {
    bool bClmul128 = false;
    bool bClmul256 = false;
    bool bClmul512 = false;
};

Features DetectFeatures() {
    Features f;
#if defined(__x86_64__)
    const Platform::CpuIdResult r1 = Platform::CpuId(1);
    const bool bClmul = (r1.ecx & (1u << 1)) != 0;   // PCLMULQDQ
    const bool bSse41 = (r1.ecx & (1u << 19)) != 0;  // SSE4.1
    const bool bAvx = (r1.ecx & (1u << 28)) != 0;
    f.bClmul128 = bClmul && bSse41;
    if (!f.bClmul128 || !bAvx || Platform::CpuId(0).eax < 7) {
        return f;
    }
    const Platform::CpuIdResult r7 = Platform::CpuId(7, 0);
    const uint64_t nSaved = Platform::OsSavedStateComponents();
    const bool bYmmSaved = (nSaved & 0x06) == 0x06;  // SSE and AVX state
    const bool bZmmSaved = (nSaved & 0xE6) == 0xE6;  // and the AVX-512 state
    const bool bVclmul = (r7.ecx & (1u << 10)) != 0;
    const bool bAvx2 = (r7.ebx & (1u << 5)) != 0;
    const bool bAvx512f = (r7.ebx & (1u << 16)) != 0;
    f.bClmul256 = bVclmul && bAvx2 && bYmmSaved;
    f.bClmul512 = f.bClmul256 && bAvx512f && bZmmSaved;
#endif
    return f;
}

const Features& AvailableFeatures() {
    static const Features features = DetectFeatures();
    return features;
}

UpdateFunction FunctionOf(CRC32Path path) {
    switch (path) {
#if defined(__x86_64__)
        case CRC32Path::Clmul128:
            return &UpdateClmul128;
        case CRC32Path::Clmul256:
            return &UpdateClmul256;
        case CRC32Path::Clmul512:
            return &UpdateClmul512;
#endif
        default:
            return &UpdateTables;
    }
}

// The first call picks the path and leaves it in place for every later one.
uint32_t UpdateFirst(uint32_t c, const uint8_t* p, size_t n);
std::atomic<UpdateFunction> g_pUpdate{&UpdateFirst};

uint32_t UpdateFirst(uint32_t c, const uint8_t* p, size_t n) {
    UpdateFunction pUpdate = FunctionOf(CRC32SelectedPath());
    g_pUpdate.store(pUpdate, std::memory_order_relaxed);
    return pUpdate(c, p, n);
}

// Under this many bytes the tables are as fast as any folding.
constexpr uint32_t kFoldMinimum = 64;

}  // namespace

bool CRC32PathAvailable(CRC32Path path) {
    const Features& f = AvailableFeatures();
    switch (path) {
        case CRC32Path::Tables:
            return true;
        case CRC32Path::Clmul128:
            return f.bClmul128;
        case CRC32Path::Clmul256:
            return f.bClmul256;
        case CRC32Path::Clmul512:
            return f.bClmul512;
    }
    return false;
}

CRC32Path CRC32SelectedPath() {
    for (CRC32Path path : {CRC32Path::Clmul512, CRC32Path::Clmul256, CRC32Path::Clmul128}) {
        if (CRC32PathAvailable(path)) {
            return path;
        }
    }
    return CRC32Path::Tables;
}

uint32_t CRC32UpdateBy(CRC32Path path, uint32_t nRegister, const void* pBytes, size_t nCount) {
    if (!CRC32PathAvailable(path)) {
        path = CRC32Path::Tables;
    }
    return FunctionOf(path)(nRegister, static_cast<const uint8_t*>(pBytes), nCount);
}

VSLRuntimeClass CRC32Context::m_RuntimeClass = {"MirelCL::CRC32Context", nullptr, nullptr};

uint32_t CRC32Context::Update(const void* pBytes, uint32_t nCount) {
    const uint8_t* p = static_cast<const uint8_t*>(pBytes);
    m_nRegister = nCount < kFoldMinimum
                      ? UpdateTables(m_nRegister, p, nCount)
                      : g_pUpdate.load(std::memory_order_relaxed)(m_nRegister, p, nCount);
    return nCount;
}

}  // namespace MirelCL

namespace MirelCL {

// ---------------------------------------------------------------- streams

VSL_IMPLEMENT_DYNAMIC(CRC32InputStream, "MirelCL::CRC32InputStream", SSystem::SInputStream,
                      CRC32Context)
VSL_IMPLEMENT_DYNAMIC(CRC32OutputStream, "MirelCL::CRC32OutputStream", SSystem::SOutputStream,
                      CRC32Context)

CRC32InputStream::CRC32InputStream(SSystem::SInputStream* pInner) : m_pInner(pInner) {
    m_nRegister = 0xFFFFFFFF;
}

uint32_t CRC32InputStream::Read(void* pBuffer, uint32_t nBytes) {
    if (nBytes == 0 || m_pInner == nullptr) {
        return 0;
    }
    uint32_t n = m_pInner->Read(pBuffer, nBytes);
    Update(pBuffer, n < nBytes ? n : nBytes);
    return n;
}

CRC32OutputStream::CRC32OutputStream(SSystem::SOutputStream* pInner) : m_pInner(pInner) {
    m_nRegister = 0xFFFFFFFF;
}

uint32_t CRC32OutputStream::Write(const void* pBytes, uint32_t nBytes) {
    if (nBytes == 0 || m_pInner == nullptr) {
        return 0;
    }
    uint32_t n = m_pInner->Write(pBytes, nBytes);
    Update(pBytes, n < nBytes ? n : nBytes);
    return n;
}

}  // namespace MirelCL
