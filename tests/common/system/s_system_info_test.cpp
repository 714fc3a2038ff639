/*
 * Checks the system queries (memory, time zone, platform record, processor features, module
 * look-up) and the debug print and message box calls against the platform layer's own answers or
 * fixed values. Values that depend on the machine are compared with what the platform layer
 * reports at run time; the rest are pinned as constants. Debug output and message boxes are caught
 * by scoped objects that install a handler with a context pointer and hand the former one back
 * when they end. The probe function sits outside the unnamed namespace because the look-up test
 * must find it among the program's exports.
 */
#include "common/system/s_system_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/kernels/vsl_processor.h"
#include "common/kernels/vsl_processor_internal.h"
#include "platform/core/clock.h"
#include "platform/core/cpu.h"
#include "platform/core/debug_output.h"
#include "platform/core/memory_status.h"
#include "platform/ui/message_box.h"
#include "platform/core/qgx_export.h"
#include "support/scoped_environment.h"

// Exported by this test program, as a host program exports the natives
// that the virtual machine binds by name.
QGX_EXPORT_C int qgx_main_module_probe(int n) {
    // The factor shows that the address found by name leads to this very function: the look-up
    // test calls it with 5 and expects 15.
    return n * 3;
}

namespace {

// TZ for the life of the object; the zone rules are read again afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) : m_tz("TZ", zone) {}
    ~ScopedTimeZone() {
        Platform::TimeZoneState state;
        Platform::GetTimeZone(&state);
    }

private:
    qgx_test::ScopedEnvironmentVariable m_tz;
};

// The totals stay put between the two calls, so they are compared for equality. The available
// amounts may change at any moment, so they are only held to the range above 0 and up to the
// total.
TEST(SystemInfoTest, MemoryStatusFillsTheFourCounts) {
    SSystem::MEMORY_STATUS status{};
    vslGetMemoryStatus(status);
    Platform::MemoryStatus platform{};
    Platform::GetMemoryStatus(&platform);
    EXPECT_EQ(status.m_nTotalPhysical, platform.totalPhysical);
    EXPECT_EQ(status.m_nTotalVirtual, platform.totalVirtual);
    EXPECT_GT(status.m_nAvailablePhysical, 0u);
    EXPECT_LE(status.m_nAvailablePhysical, status.m_nTotalPhysical);
    EXPECT_GT(status.m_nAvailableVirtual, 0u);
    EXPECT_LE(status.m_nAvailableVirtual, status.m_nTotalVirtual);
}

TEST(SystemInfoTest, TimeZoneOfTokyo) {
    ScopedTimeZone zone("Asia/Tokyo");
    char16_t name[16];
    // Each unit becomes 0xFFFF, so units the call leaves alone stay recognisable and a missing
    // terminator would spoil the string comparison below.
    std::memset(name, 0xFF, sizeof(name));
    // The result is what must be added to local time to reach UTC, in seconds, so zones ahead of
    // UTC are negative: Tokyo is 540 minutes ahead, and -540 * 60 = -32400.
    EXPECT_EQ(vslGetTimeZone(name, 16), -540 * 60);
    EXPECT_EQ(std::u16string(name), u"JST");

    // Capacity 0 copies nothing; a short buffer is filled without a terminator.
    std::memset(name, 0xFF, sizeof(name));
    EXPECT_EQ(vslGetTimeZone(name, 0), -32400);
    EXPECT_EQ(name[0], 0xFFFF);
    EXPECT_EQ(vslGetTimeZone(name, 2), -32400);
    EXPECT_EQ(name[0], u'J');
    EXPECT_EQ(name[1], u'S');
    EXPECT_EQ(name[2], 0xFFFF);
    // Three units hold "JST" exactly, with no room for a zero after it, so callers need a capacity
    // of at least 4 to get a terminated name.
    EXPECT_EQ(vslGetTimeZone(name, 3), -32400);
    EXPECT_EQ(name[2], u'T');
    EXPECT_EQ(name[3], 0xFFFF);
    // A null buffer is accepted even with a capacity above 0; the offset is still returned.
    EXPECT_EQ(vslGetTimeZone(nullptr, 8), -32400);
}

TEST(SystemInfoTest, TimeZoneOfNewYorkIsStandardOrDaylight) {
    ScopedTimeZone zone("America/New_York");
    char16_t name[16] = {};
    const int32_t nBias = vslGetTimeZone(name, 16);
    Platform::TimeZoneState state;
    // The season at run time decides which offset and name are right, so the platform's daylight
    // flag selects the branch.
    ASSERT_TRUE(Platform::GetTimeZone(&state));
    // Standard time: 5 hours behind UTC; daylight saving time: 4.
    if (state.daylight) {
        EXPECT_EQ(nBias, 4 * 3600);
        EXPECT_EQ(std::u16string(name), u"EDT");
    } else {
        EXPECT_EQ(nBias, 5 * 3600);
        EXPECT_EQ(std::u16string(name), u"EST");
    }
}

TEST(SystemInfoTest, PlatformRecordIsTheWindowsNtFamily) {
    SSystem::PLATFORM_INFORMATION info;
    // A field that the call forgot would read as 0xABABABAB, so the zeros expected in the reserved
    // words prove that they are written too.
    std::memset(&info, 0xAB, sizeof(info));
    SSystem::GetPlatformInformation(info);
    EXPECT_EQ(info.m_nFamily, 0x1000000u);
    EXPECT_EQ(info.m_nPlatform, 0x1000002u);
    EXPECT_EQ(info.m_nVersion, 0x000A0000u);
    EXPECT_EQ(info.m_nSize, 32u);
    for (uint32_t nWord : info.m_nReserved) {
        EXPECT_EQ(nWord, 0u);
    }
}

// The exported record holds the same from the start, before any set-up (in
// a fresh process): a font used before set-up draws "€" and "—", not "?".
TEST(SystemInfoTest, PlatformRecordIsFilledBeforeSetUp) {
    // The threadsafe style starts the test program anew for the child process, so set-up done by
    // earlier tests cannot have filled the exported record already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child compares all bytes of the two records and reports through its exit code.
    // std::_Exit ends it at once, without running exit handlers or static destructors.
    EXPECT_EXIT(
        {
            SSystem::PLATFORM_INFORMATION info;
            SSystem::GetPlatformInformation(info);
            const bool bSame = std::memcmp(&info, &SSystem::g_infoPlatform, sizeof(info)) == 0;
            std::_Exit(bSame ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(SystemInfoTest, CpuFeaturesFollowCpuidAndTheProcessorTypeWord) {
    const Platform::CpuIdResult leaf1 = Platform::CpuId(1);
    uint64_t nExpected = 0;
    // Bits 23, 25 and 26 of EDX report MMX, SSE and SSE2, and bit 0 of ECX reports SSE3. The tests
    // are nested: SSE2 counts only with SSE, and SSE3 only with SSE2, so a processor with SSE but
    // no SSE2 gets 0x08 whatever its SSE3 bit says.
    nExpected |= (leaf1.edx >> 23 & 1) != 0 ? 0x02 : 0;
    if ((leaf1.edx >> 25 & 1) != 0) {
        nExpected |= 0x08;
        if ((leaf1.edx >> 26 & 1) != 0) {
            nExpected |= 0x10;
            nExpected |= (leaf1.ecx & 1) != 0 ? 0x20 : 0;
        }
    }
    EXPECT_EQ(vslGetCpuFeatures(), nExpected);

    // The exported word follows the enabled processor type.
    const uint32_t nSaved = qgxGetEnabledProcessorType();
    qgxDisableProcessorType(VSL_PROCESSOR_SSE3 | VSL_PROCESSOR_SSE2);
    EXPECT_EQ(SSystem::g_cpuFeatures, uint64_t{qgxGetEnabledProcessorType()});
    EXPECT_EQ(SSystem::g_cpuFeatures & 0x30, 0u);
    // If no type was enabled at the start, the probed one is used, so that the enabling call has
    // bits to work with.
    qgxEnableProcessorType(nSaved != 0 ? nSaved : vslProbeProcessorType());
    EXPECT_EQ(SSystem::g_cpuFeatures, uint64_t{qgxGetEnabledProcessorType()});
    // The enabling call may have left bits set that were clear at the start; a plain assignment
    // brings back the saved word exactly, zero included.
    vslEnabledProcessorType = nSaved;
}

TEST(SystemInfoTest, LogicalProcessorsAndSetUp) {
    EXPECT_EQ(vslGetLogicalProcessorCount(),
              static_cast<uint32_t>(Platform::LogicalProcessorCount()));
    EXPECT_GE(vslGetLogicalProcessorCount(), 1u);
    SSystem::InitializeSystemInformation();
    EXPECT_EQ(SSystem::g_infoPlatform.m_nPlatform, 0x1000002u);
    EXPECT_EQ(SSystem::g_cpuLogicalCount, vslGetLogicalProcessorCount());
    EXPECT_EQ(SSystem::g_cpuFeatures, uint64_t{vslEnabledProcessorType});
}

// Collects what goes to the debug output while it lives.
class DebugCapture {
public:
    // The former sink and its context belong together and are restored as a pair. Captures that
    // overlap must end in reverse order, since each one puts back the sink it found.
    DebugCapture() { m_previous = Platform::SetDebugOutputSink(&Sink, this, &m_previousContext); }
    ~DebugCapture() { Platform::SetDebugOutputSink(m_previous, m_previousContext); }
    std::string m_text;

private:
    static void Sink(void* pContext, const char* pText) {
        static_cast<DebugCapture*>(pContext)->m_text += pText;
    }
    Platform::DebugOutputSink m_previous;
    void* m_previousContext = nullptr;
};

TEST(SystemInfoTest, DebugPrintfFormatsAndCutsAt4095Characters) {
    DebugCapture capture;
    // "%05.1f" pads with zeros to a width of five: 3.25 lies exactly halfway, rounds to the even
    // digit as 3.2 and becomes "003.2".
    vslDebugPrintf("%s %d %05.1f|%x\n", "open", 42, 3.25, 255u);
    EXPECT_EQ(capture.m_text, "open 42 003.2|ff\n");
    // The sink appends, so the first line has to go before the next output is compared.
    capture.m_text.clear();
    const std::string longText(5000, 'x');
    vslDebugPrintf("%s", longText.c_str());
    EXPECT_EQ(capture.m_text, std::string(4095, 'x'));
}

// Answers message boxes as told and records what was asked.
class MessageBoxScript {
public:
    MessageBoxScript() {
        m_previous = Platform::SetMessageBoxHandler(&Handler, this, &m_previousContext);
    }
    ~MessageBoxScript() { Platform::SetMessageBoxHandler(m_previous, m_previousContext); }
    int m_nAnswer = Platform::kIdOk;
    // The start value is none of the expected types, so it gives away a handler that was not
    // called.
    uint32_t m_nType = 0xFFFFFFFF;
    std::string m_text, m_caption;

private:
    // Returns the scripted answer at once instead of waiting for a user, so the test runs
    // unattended.
    static int Handler(void* pContext, const char* pText, const char* pCaption, uint32_t nType) {
        auto* p = static_cast<MessageBoxScript*>(pContext);
        p->m_text = pText;
        p->m_caption = pCaption;
        p->m_nType = nType;
        return p->m_nAnswer;
    }
    Platform::MessageBoxHandler m_previous;
    void* m_previousContext = nullptr;
};

TEST(SystemInfoTest, MessageBoxKindsAndAnswers) {
    const uint32_t kStyles[] = {0x40, 0x21, 0x24, 0x23, 0x25, 0x22};
    MessageBoxScript script;
    for (int32_t nKind = 0; nKind <= 7; ++nKind) {
        script.m_nAnswer = Platform::kIdOk;
        EXPECT_EQ(vslMessageBox(u"本文", u"題", nKind, nullptr), VSL_ID_OK);
        // The table is indexed by kind and ends at 5; kinds 6 and 7 must fall back to type 0
        // instead of reading past such a table.
        EXPECT_EQ(script.m_nType, nKind <= 5 ? kStyles[nKind] : 0u) << nKind;
        EXPECT_EQ(script.m_text, "本文");
        EXPECT_EQ(script.m_caption, "題");
    }
    // Pairs of platform answer and expected result. The last two rows are answers without a
    // mapping, which come through unchanged: 11 stays 11.
    const struct {
        int nPlatform;
        int32_t nResult;
    } answers[] = {
        {Platform::kIdOk, 0},
        {Platform::kIdCancel, 1},
        {Platform::kIdYes, 2},
        {Platform::kIdNo, 3},
        {Platform::kIdRetry, 4},
        {Platform::kIdAbort, 5},
        {Platform::kIdIgnore, 6},
        {0, 0},
        {11, 11},
    };
    for (const auto& a : answers) {
        script.m_nAnswer = a.nPlatform;
        EXPECT_EQ(vslShowMessageBox(u"?", nullptr, VSL_MB_ABORTRETRYIGNORE, nullptr), a.nResult)
            << a.nPlatform;
        // A null caption reaches the handler as an empty string, which it can assign to a
        // std::string.
        EXPECT_EQ(script.m_caption, "");
    }
}

}  // namespace

TEST(SystemInfoTest, MainModuleProcFindsOnlyTheProgramsExports) {
    void* p = vslGetMainModuleProc(u"qgx_main_module_probe");
    // This must stop the test on failure, because the next line calls through the pointer.
    ASSERT_EQ(p, reinterpret_cast<void*>(&qgx_main_module_probe));
    EXPECT_EQ(reinterpret_cast<int (*)(int)>(p)(5), 15);
    struct Case {
        const char16_t* pName;
    };
    const Case cases[] = {
        {u"getpid"},  // the C library's, not the program's
        {u"qgx_main_module_probe_missing"},
        {u"QGX_MAIN_MODULE_PROBE"},  // names compare exactly
        {u""},
        {nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vslGetMainModuleProc(c.pName), nullptr);
    }
}
