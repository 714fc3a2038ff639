#include "common/kernels/vsl_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "common/kernels/vsl_math_routines.h"
#include "common/kernels/vsl_processor_internal.h"
#include "platform/core/cpu.h"

namespace {

constexpr uint32_t kAllBits = 0xFFFFFFFFu;
constexpr uint32_t kMmxEdx = 1u << 23, kSseEdx = 1u << 25, kSse2Edx = 1u << 26, kSse3Ecx = 1u;

// Restores the processor-type word, the routine table and the fill and move
// thresholds after each test.
class ProcessorWordGuard {
public:
    ProcessorWordGuard()
        : m_nWord(vslEnabledProcessorType), m_thresholds(vslGetMemoryThresholds()) {}
    ~ProcessorWordGuard() {
        vslEnabledProcessorType = m_nWord;
        vslSelectMathRoutines();
        vslSetMemoryThresholds(m_thresholds);
    }

private:
    uint32_t m_nWord;
    VSLMemoryThresholds m_thresholds;
};

TEST(ProcessorDetection, BitsFollowTheFeatureWordsAndProofs) {
    struct Case {
        uint32_t nEdx, nEcx;
        bool bMmx, bSse;
        uint32_t nExpected;
    } cases[] = {
        {0, 0, true, true, 0},
        {kMmxEdx, 0, true, true, VSL_PROCESSOR_MMX},
        {kMmxEdx, 0, false, true, 0},  // MMX reported but the proof failed
        {kMmxEdx | kSseEdx, 0, true, true, VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE},
        // SSE reported but not proved: nothing after it either.
        {kMmxEdx | kSseEdx | kSse2Edx, kSse3Ecx, true, false, VSL_PROCESSOR_MMX},
        {kSseEdx | kSse2Edx, 0, false, true, VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2},
        // SSE3 without SSE2 stays clear.
        {kMmxEdx | kSseEdx, kSse3Ecx, true, true, VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE},
        // SSE2 and SSE3 without SSE stay clear.
        {kMmxEdx | kSse2Edx, kSse3Ecx, true, true, VSL_PROCESSOR_MMX},
        {kMmxEdx | kSseEdx | kSse2Edx, kSse3Ecx, true, true, 0x3A},
        // No bit beyond the four.
        {0xFFFFFFFFu, 0xFFFFFFFFu, true, true, 0x3A},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vslProcessorBitsFromFeatures(c.nEdx, c.nEcx, c.bMmx, c.bSse), c.nExpected)
            << std::hex << c.nEdx << " " << c.nEcx << " " << c.bMmx << c.bSse;
    }
}

TEST(ProcessorDetection, FindsWhatThisProcessorReports) {
    ProcessorWordGuard guard;
    const Platform::CpuIdResult f = Platform::CpuId(1);
    uint32_t nExpected = VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2;
    if ((f.ecx & kSse3Ecx) != 0) {
        nExpected |= VSL_PROCESSOR_SSE3;
    }
    vslDetectProcessorType(0);
    // Every x86-64 processor has MMX, SSE and SSE2, and the proofs run.
    EXPECT_EQ(vslEnabledProcessorType, nExpected);
    EXPECT_EQ(qgxGetEnabledProcessorType(), nExpected);
    EXPECT_EQ(vslProbeProcessorType(), nExpected);
}

// The proofs run MMX instructions, whose registers are the x87 stack: they
// must leave it empty, or every extended-precision operation after a probe
// (the cosine tables, the x87 math set) gives NaN.
TEST(ProcessorDetection, ProbingLeavesTheX87StackEmpty) {
    for (int i = 0; i < 3; ++i) {
        (void)vslProbeProcessorType();
        uint16_t nTags = 0;
        unsigned char environment[28];
        __asm__ volatile("fnstenv %0\n\tfldenv %0" : "+m"(environment));
        std::memcpy(&nTags, environment + 8, sizeof(nTags));
        EXPECT_EQ(nTags, 0xFFFF) << "x87 tag word after probe " << i;
        volatile long double dAngle = 0.5L;
        const long double dCosine = std::cos(dAngle);
        EXPECT_FALSE(std::isnan(dCosine));
        EXPECT_NEAR(static_cast<double>(dCosine), 0.8775825618903728, 1e-15);
    }
}

// A mask is stored as it stands, except for the extension bits the
// processor lacks: those are cleared, so no variant runs on a missing
// extension. Bits that name no extension are kept.
TEST(ProcessorWord, EnableKeepsTheCallersBitsButNoMissingExtension) {
    ProcessorWordGuard guard;
    const uint32_t nDetected = vslProbeProcessorType();
    const uint32_t nExtensions =
        VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2 | VSL_PROCESSOR_SSE3;
    const uint32_t nMissing = nExtensions & ~nDetected;
    qgxEnableProcessorType(kAllBits);
    EXPECT_EQ(qgxGetEnabledProcessorType(), kAllBits & ~nMissing);
    qgxEnableProcessorType(0x149);  // SSE with bits that name no extension
    EXPECT_EQ(qgxGetEnabledProcessorType(), 0x149u);
    qgxEnableProcessorType(VSL_PROCESSOR_SSE | 0x40 | 0x01);
    EXPECT_EQ(qgxGetEnabledProcessorType(), VSL_PROCESSOR_SSE | 0x40u | 0x01u);
    vslDetectProcessorType(VSL_PROCESSOR_MMX | 0x100);
    EXPECT_EQ(vslEnabledProcessorType, VSL_PROCESSOR_MMX | 0x100u);
    // The extension bits of a mask are still narrowed to the processor's.
    vslDetectProcessorType(nExtensions | 0x200);
    EXPECT_EQ(vslEnabledProcessorType, nDetected | 0x200u);
}

TEST(ProcessorWord, DisableClearsOnlyTheGivenBits) {
    ProcessorWordGuard guard;
    qgxEnableProcessorType(0);
    const uint32_t nDetected = qgxGetEnabledProcessorType();
    ASSERT_NE(nDetected & VSL_PROCESSOR_SSE, 0u);
    qgxDisableProcessorType(VSL_PROCESSOR_SSE);
    EXPECT_EQ(qgxGetEnabledProcessorType(), nDetected & ~uint32_t{VSL_PROCESSOR_SSE});
    EXPECT_NE(qgxGetEnabledProcessorType() & VSL_PROCESSOR_SSE2, 0u);
    qgxDisableProcessorType(kAllBits);
    EXPECT_EQ(qgxGetEnabledProcessorType(), 0u);
}

TEST(ProcessorWord, EnableWithZeroDetectsAgain) {
    ProcessorWordGuard guard;
    qgxDisableProcessorType(kAllBits);
    qgxEnableProcessorType(0);
    EXPECT_EQ(qgxGetEnabledProcessorType(), vslProbeProcessorType());
}

// What the word and the routine table held when this program's own static
// initialisers ran: before main, and so before any library set-up.
const uint32_t g_nWordAtLoad = vslEnabledProcessorType;
const VSLMathRoutines g_routinesAtLoad = VSLMathRoutineTable;

TEST(ProcessorWord, ChosenWhenTheLibraryIsLoadedWithoutSetUp) {
    EXPECT_EQ(g_nWordAtLoad, vslProbeProcessorType());
    EXPECT_NE(g_nWordAtLoad & VSL_PROCESSOR_SSE2, 0u);
    EXPECT_EQ(g_routinesAtLoad.AddVector, vslMathRoutinesSSE().AddVector);
    EXPECT_EQ(g_routinesAtLoad.TransformPoints, vslMathRoutinesSSE().TransformPoints);
    EXPECT_EQ(g_routinesAtLoad.MaximumPoint, vslMathRoutinesSSE().MaximumPoint);
}

TEST(ProcessorWord, ChangesRefillTheRoutineTable) {
    ProcessorWordGuard guard;
    qgxEnableProcessorType(0);
    EXPECT_EQ(VSLMathRoutineTable.AddVector, vslMathRoutinesSSE().AddVector);
    EXPECT_EQ(VSLMathRoutineTable.TransformPoints, vslMathRoutinesSSE().TransformPoints);
    qgxDisableProcessorType(VSL_PROCESSOR_SSE);
    EXPECT_EQ(VSLMathRoutineTable.AddVector, vslMathRoutinesX87().AddVector);
    EXPECT_EQ(VSLMathRoutineTable.TransformPoints, vslMathRoutinesX87().TransformPoints);
    qgxEnableProcessorType(VSL_PROCESSOR_SSE);
    EXPECT_EQ(VSLMathRoutineTable.MinimumPoint, vslMathRoutinesSSE().MinimumPoint);
}

TEST(TaskFPU, SetsRoundToNearestAndMasksExceptionsKeepingTheRest) {
    ProcessorWordGuard guard;
    const uint32_t nSaved = Platform::ReadMxcsr();
    constexpr uint32_t kFlushToZero = 0x8000, kRoundUp = 0x4000, kRoundDown = 0x2000;
    constexpr uint32_t kMasks = 0x1F80, kDivideMask = 0x0200;
    for (uint32_t nWord : {0u, uint32_t{VSL_PROCESSOR_SSE}}) {
        vslEnabledProcessorType = nWord;
        Platform::WriteMxcsr((kMasks & ~kDivideMask) | kRoundUp | kRoundDown | kFlushToZero);
        vslInitializeTaskFPU();
        const uint32_t nMxcsr = Platform::ReadMxcsr();
        EXPECT_EQ(nMxcsr & (kRoundUp | kRoundDown), 0u);
        EXPECT_EQ(nMxcsr & kMasks, kMasks);
        EXPECT_EQ(nMxcsr & kFlushToZero, kFlushToZero);
        // Ties go to even.
        volatile float f = 2.5f;
        EXPECT_EQ(__builtin_lrintf(f), 2);
    }
    Platform::WriteMxcsr(nSaved);
}

// ---------------------------------------------------------------------------
// Fill and move against memset and memmove.

struct MemoryConfig {
    const char* szName;
    bool bSse;
    size_t nStringThreshold;  // 0: no string instructions
    size_t nStreamThreshold;
    size_t nStringMoveLimit = 0;  // 0: none
    size_t nVectorBytes = 16;     // lowered to what the processor has
};

void PrintTo(const MemoryConfig& c, std::ostream* os) {
    *os << c.szName;
}

const MemoryConfig kConfigs[] = {
    {"Plain", false, 0, SIZE_MAX},
    {"SseDefault", true, 1, 0},  // thresholds left as detected (marked by 1 and 0)
    {"SseBlocks", true, 0, SIZE_MAX},
    {"SseStrings", true, 128, SIZE_MAX},
    {"SseStringsBelow4K", true, 128, SIZE_MAX, 4096},
    {"SseStreaming", true, 0, 128},
    {"Avx2Blocks", true, 0, SIZE_MAX, 0, 32},
    {"Avx512Blocks", true, 0, SIZE_MAX, 0, 64},
    {"Avx512Strings", true, 128, SIZE_MAX, 0, 64},
};

class FillMoveTest : public testing::TestWithParam<MemoryConfig> {
protected:
    void SetUp() override {
        const MemoryConfig& c = GetParam();
        if (c.bSse) {
            qgxEnableProcessorType(0);
            ASSERT_NE(vslEnabledProcessorType & VSL_PROCESSOR_SSE, 0u);
        } else {
            qgxDisableProcessorType(kAllBits);
        }
        if (c.nStringThreshold == 1 && c.nStreamThreshold == 0) {
            vslSetMemoryThresholds(vslDefaultMemoryThresholds());
        } else {
            vslSetMemoryThresholds(
                {c.nStringThreshold, c.nStreamThreshold, c.nStringMoveLimit, c.nVectorBytes});
        }
    }

    ProcessorWordGuard m_guard;
};

std::vector<size_t> SizesToCheck() {
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 300; ++n) {
        sizes.push_back(n);
    }
    for (size_t n : {511, 512, 513, 2047, 2048, 2049, 4095, 4096, 4097, 65536 + 7}) {
        sizes.push_back(n);
    }
    return sizes;
}

constexpr size_t kLargeSizes[] = {(1u << 20) - 1, 1u << 20, (1u << 20) + 3};
constexpr size_t kGuard = 64;

void FillPattern(std::vector<uint8_t>& buffer, uint32_t nSeed) {
    // Through a plain pointer: the test sources build without optimisation,
    // and the buffers of the large moves hold more than a million bytes.
    uint8_t* p = buffer.data();
    const size_t nSize = buffer.size();
    for (size_t i = 0; i < nSize; ++i) {
        nSeed = nSeed * 1103515245u + 12345u;
        p[i] = static_cast<uint8_t>(nSeed >> 16);
    }
}

void CheckFill(size_t nSize, size_t nOffset, int nValue) {
    std::vector<uint8_t> actual(nSize + 2 * kGuard + 16);
    FillPattern(actual, static_cast<uint32_t>(nSize * 31 + nOffset));
    std::vector<uint8_t> expected = actual;
    // Offsets are taken from a 16-byte boundary of the buffer.
    const size_t nBase = kGuard + ((16 - reinterpret_cast<uintptr_t>(actual.data()) % 16) % 16);
    const size_t nBaseExpected = nBase;
    vslFillMemory(actual.data() + nBase + nOffset, nValue, nSize);
    std::memset(expected.data() + nBaseExpected + nOffset, nValue, nSize);
    ASSERT_TRUE(actual == expected) << "fill of " << nSize << " bytes at offset " << nOffset;
}

// Moves nSize bytes from offset nSrc to offset nDst inside one buffer, so
// that overlaps in both directions are covered.
void CheckMove(size_t nSize, size_t nDst, size_t nSrc) {
    const size_t nSpan = std::max(nDst, nSrc) + nSize;
    std::vector<uint8_t> actual(nSpan + 2 * kGuard + 16);
    FillPattern(actual, static_cast<uint32_t>(nSize * 7 + nDst * 3 + nSrc));
    std::vector<uint8_t> expected = actual;
    const size_t nBase = kGuard + ((16 - reinterpret_cast<uintptr_t>(actual.data()) % 16) % 16);
    vslMoveMemory(actual.data() + nBase + nDst, actual.data() + nBase + nSrc, nSize);
    std::memmove(expected.data() + nBase + nDst, expected.data() + nBase + nSrc, nSize);
    ASSERT_TRUE(actual == expected)
        << "move of " << nSize << " bytes from " << nSrc << " to " << nDst;
}

TEST_P(FillMoveTest, FillMatchesMemset) {
    for (size_t nSize : SizesToCheck()) {
        for (size_t nOffset : {0, 1, 2, 3, 4, 5, 7, 8, 12, 15}) {
            CheckFill(nSize, nOffset, static_cast<int>(0x100 + nSize));  // only the low byte counts
            if (HasFatalFailure()) {
                return;
            }
        }
    }
    for (size_t nSize : kLargeSizes) {
        for (size_t nOffset : {0, 1, 15}) {
            CheckFill(nSize, nOffset, 0xC3);
        }
    }
}

TEST_P(FillMoveTest, FillOfAThousandBytesAtAnOddAddress) {
    CheckFill(1000, 1, 0x5A);
    CheckFill(1000, 13, 0);
}

TEST_P(FillMoveTest, MoveBetweenSeparateRangesMatchesMemmove) {
    for (size_t nSize : SizesToCheck()) {
        for (size_t nDst : {0, 1, 3, 8, 15}) {
            for (size_t nSrc : {0, 1, 4, 15}) {
                // Apart by more than the size, in both orders.
                CheckMove(nSize, nDst, nSize + 16 + nSrc);
                CheckMove(nSize, nSize + 16 + nDst, nSrc);
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
    }
    for (size_t nSize : kLargeSizes) {
        CheckMove(nSize, 0, nSize + 16);
        CheckMove(nSize, 1, nSize + 32);
        CheckMove(nSize, nSize + 16 + 5, 3);
    }
}

TEST_P(FillMoveTest, OverlappingMoveMatchesMemmoveInBothDirections) {
    const size_t kShifts[] = {1,  2,  3,  4,  7,  8,  9,   15,  16,  17,
                              31, 32, 33, 63, 64, 65, 100, 128, 200, 257};
    for (size_t nSize : SizesToCheck()) {
        for (size_t nShift : kShifts) {
            for (size_t nAlign : {0, 1, 5}) {
                CheckMove(nSize, nAlign, nAlign + nShift);  // destination below
                CheckMove(nSize, nAlign + nShift, nAlign);  // destination above
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
    }
    for (size_t nSize : kLargeSizes) {
        for (size_t nShift : {1, 16, 64, 4096, 300000}) {
            CheckMove(nSize, 3, 3 + nShift);
            CheckMove(nSize, 3 + nShift, 3);
        }
    }
}

TEST_P(FillMoveTest, ThreeHundredBytesShiftedByOne) {
    for (size_t nBase : {0, 1}) {
        CheckMove(300, nBase + 1, nBase);
        CheckMove(300, nBase, nBase + 1);
    }
}

TEST_P(FillMoveTest, ZeroCountsAndEqualAddressesTouchNothing) {
    std::vector<uint8_t> buffer(64);
    FillPattern(buffer, 99);
    const std::vector<uint8_t> before = buffer;
    vslFillMemory(buffer.data() + 3, 0xFF, 0);
    vslMoveMemory(buffer.data() + 3, buffer.data() + 9, 0);
    vslMoveMemory(buffer.data() + 4, buffer.data() + 4, 40);
    EXPECT_TRUE(buffer == before);
    // Null pointers with nothing to do are harmless.
    vslFillMemory(nullptr, 0, 0);
    vslMoveMemory(nullptr, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Sets, FillMoveTest, testing::ValuesIn(kConfigs),
                         [](const testing::TestParamInfo<MemoryConfig>& info) {
                             return std::string(info.param.szName);
                         });

TEST(MemoryThresholds, StreamingStartsPastMostOfTheLargestCache) {
    const VSLMemoryThresholds t = vslDefaultMemoryThresholds();
    EXPECT_GE(t.nStreamThreshold, size_t{256} * 1024);
    EXPECT_GT(t.nStreamThreshold, t.nStringThreshold);
}

}  // namespace
