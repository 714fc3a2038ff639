#include "common/base/archive/orvix_incompressible.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr double kMinBitsPerByte = 7.9;
constexpr uint32_t kHashBits = 14;

// The sum of c log2 c over the counts of a histogram, from which its
// entropies are formed; the number of symbols seen in *pSeen.
double CountLogSum(const uint32_t* pCounts, uint32_t nSymbols, uint32_t* pSeen) {
    double dSum = 0;
    uint32_t nSeen = 0;
    for (uint32_t i = 0; i < nSymbols; ++i) {
        if (pCounts[i] != 0) {
            dSum += double(pCounts[i]) * std::log2(double(pCounts[i]));
            ++nSeen;
        }
    }
    *pSeen = nSeen;
    return dSum;
}

uint64_t Load8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

}  // namespace

bool OrvixLooksIncompressible(const void* pBytes, size_t nBytes) {
    if (pBytes == nullptr || nBytes < ORVIX_INCOMPRESSIBLE_MIN_SAMPLE) {
        return false;
    }
    if (nBytes > ORVIX_INCOMPRESSIBLE_SAMPLE) {
        nBytes = ORVIX_INCOMPRESSIBLE_SAMPLE;
    }
    const uint8_t* p = static_cast<const uint8_t*>(pBytes);
    const uint32_t nCount = uint32_t(nBytes);

    // Bytes alone, and bytes after the high bits of the byte before: as many
    // of them (one to four) as leave about eight bytes per pair of context and
    // byte value in the sample, so that the test below can trust its law.
    uint32_t nContextBits = 1;
    while (nContextBits < 4 && (nCount >> (12 + nContextBits)) != 0) {
        ++nContextBits;
    }
    const uint32_t nContextCount = 1u << nContextBits;
    std::vector<uint32_t> counts(256 + 16 * 256, 0);
    uint32_t* pOrder0 = counts.data();
    uint32_t* pOrder1 = pOrder0 + 256;
    ++pOrder0[p[0]];
    for (uint32_t i = 1; i < nCount; ++i) {
        ++pOrder0[p[i]];
        ++pOrder1[(p[i - 1] >> (8 - nContextBits)) * 256 + p[i]];
    }
    // Order 0: the entropy with the Miller-Madow correction for the byte
    // values that a short sample has not yet shown.
    const double dTotal = double(nCount);
    uint32_t nSeen = 0;
    const double dOrder0Sum = CountLogSum(pOrder0, 256, &nSeen);
    const double dOrder0 =
        std::log2(dTotal) - dOrder0Sum / dTotal + double(nSeen - 1) / (2 * dTotal * std::log(2.0));
    if (dOrder0 < kMinBitsPerByte) {
        return false;
    }
    // Order 1: what the high bits of the byte before tell about a byte, as
    // the G-test of independence measures it. For independent bytes, 2 N ln 2
    // times the information follows a chi-squared law with (contexts - 1) x
    // 255 degrees of freedom; more than five of its deviations above its mean
    // is taken for a dependence that the coder's contexts would find.
    double dJointSum = 0;
    uint32_t nContexts[16] = {};
    for (uint32_t c = 0; c < nContextCount; ++c) {
        uint32_t nUnused = 0;
        dJointSum += CountLogSum(pOrder1 + c * 256, 256, &nUnused);
        for (uint32_t b = 0; b < 256; ++b) {
            nContexts[c] += pOrder1[c * 256 + b];
        }
    }
    uint32_t nUnused = 0;
    const double dContextSum = CountLogSum(nContexts, nContextCount, &nUnused);
    std::vector<uint32_t> nFollowers(256, 0);
    for (uint32_t c = 0; c < nContextCount; ++c) {
        for (uint32_t b = 0; b < 256; ++b) {
            nFollowers[b] += pOrder1[c * 256 + b];
        }
    }
    const double dPairs = double(nCount - 1);
    const double dFollowerSum = CountLogSum(nFollowers.data(), 256, &nUnused);
    // Mutual information in bits: H(next) + H(context) - H(both), times N.
    const double dInformation = dJointSum - dContextSum - dFollowerSum + dPairs * std::log2(dPairs);
    const double dFreedom = double(nContextCount - 1) * 255.0;
    const double dG = 2 * std::log(2.0) * dInformation;
    if (dG > dFreedom + 5 * std::sqrt(2 * dFreedom)) {
        return false;
    }

    // Repeated strings: each 8-byte string against the last one of its hash.
    std::vector<uint32_t> last(size_t{1} << kHashBits, UINT32_MAX);
    uint32_t nRepeats = 0;
    const uint32_t nLimit = nCount / 64;
    for (uint32_t i = 0; i + 8 <= nCount; ++i) {
        const uint64_t v = Load8(p + i);
        const uint32_t h = uint32_t((v * 0x9E3779B97F4A7C15ull) >> (64 - kHashBits));
        const uint32_t nAt = last[h];
        last[h] = i;
        if (nAt != UINT32_MAX && Load8(p + nAt) == v && ++nRepeats > nLimit) {
            return false;
        }
    }
    return true;
}
