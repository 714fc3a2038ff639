// The processor's system calls: the table and its lookup, memory and object
// calls, formatted text, mathematics, atomic operations, the system lock and
// the quick lock, exceptions, platform information and the run from VM code
// through the shell.
#include "common/vm/vcs_system_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/system/s_synchronism.h"
#include "common/system/s_system_info.h"
#include "common/vm/vcs_context_shell.h"
#include "common/vm/vcs_object.h"
#include "common/vm/vm_shell_support.h"
#include "platform/core/debug_output.h"
#include "platform/thread/thread.h"
#include "support/captured_debug_output.h"
#include "support/vm_assembler.h"

namespace {

using namespace VCSMirel2Processor;
using VmTest::ShellRig;
using VmTest::VmAssembler;

// Widens byte by byte, which is right only for ASCII names such as those in the system call table.
std::u16string Wide(const char* psz) {
    return std::u16string(psz, psz + std::strlen(psz));
}

// A null result becomes readable text, so a missing error message shows up as a failed comparison;
// building a string from a null pointer would be undefined.
std::u16string SystemCallText(const char16_t* p) {
    return p != nullptr ? std::u16string(p) : std::u16string(u"(null)");
}

// Runs a system call by name on the rig's context with host argument slots.
const char16_t* Call(ShellRig& rig, const char16_t* pwszName, std::vector<uint64_t> args) {
    // An unknown name is reported with EXPECT because ASSERT cannot be used in a function that
    // returns a value. The call then returns "missing", which also fails the caller's check for
    // nullptr.
    SystemCallHandler pfn = vcsFindSystemCall(pwszName);
    EXPECT_NE(pfn, nullptr) << std::string(pwszName,
                                           pwszName + std::char_traits<char16_t>::length(pwszName));
    // The arguments lie at the top of the VM stack, as the shell passes them.
    uint32_t nOffset = rig.StackSize() - uint32_t(8 * args.size());
    if (!args.empty()) {
        std::memcpy(rig.StackHost() + nOffset, args.data(), 8 * args.size());
    }
    // This path does not go through CallFunction, so the stack is attached by hand before the
    // handler runs.
    rig.Shell().AttachStack();
    auto* pArgs = reinterpret_cast<uint64_t*>(rig.StackHost() + nOffset);
    return pfn != nullptr ? pfn(&rig.Shell(), pArgs) : u"missing";
}

// Doubles travel in 64-bit argument slots and in acc as raw bits; memcpy takes the bits without
// converting the value or breaking aliasing rules.
uint64_t Bits(double d) {
    uint64_t n;
    std::memcpy(&n, &d, 8);
    return n;
}

double Double(uint64_t n) {
    double d;
    std::memcpy(&d, &n, 8);
    return d;
}

TEST(VmSystemCall, TableIsSortedAndEveryRowIsFound) {
    // ASSERT stops the test here because the fixed indices below, up to 53, rely on this count.
    ASSERT_EQ(countSysCall, 54u);
    for (uint32_t i = 0; i < countSysCall; ++i) {
        SCOPED_TRACE(entrySysCall[i].name);
        if (i > 0) {
            // Strictly less also rules out duplicate names. strcmp puts upper case before lower
            // case, which is why the SSystem rows fill 0 to 27 and "acos" follows at 28.
            EXPECT_LT(std::strcmp(entrySysCall[i - 1].name, entrySysCall[i].name), 0);
        }
        EXPECT_NE(entrySysCall[i].handler, nullptr);
        EXPECT_EQ(vcsFindSystemCall(Wide(entrySysCall[i].name).c_str()), entrySysCall[i].handler);
    }
    EXPECT_STREQ(entrySysCall[0].name, "SSystem::Assert");
    EXPECT_STREQ(entrySysCall[27].name, "SSystem::UnlockSystem");
    EXPECT_STREQ(entrySysCall[28].name, "acos");
    EXPECT_STREQ(entrySysCall[53].name, "vsprintf_s");
}

TEST(VmSystemCall, LookupTakesTheNameAsSpelled) {
    EXPECT_NE(vcsFindSystemCall(u"SSystem::AtomicAdd"), nullptr);
    // These are, in turn, another separator, another case, the empty name, a table name with a
    // character too many, a mere prefix, and a name that sorts after the last row.
    for (const char16_t* p : {u"SSystem_AtomicAdd", u"ssystem::atomicadd", u"",
                              u"SSystem::AtomicAdd2", u"SSystem::Atomic", u"zzz"}) {
        SCOPED_TRACE(std::string(p, p + std::char_traits<char16_t>::length(p)));
        EXPECT_EQ(vcsFindSystemCall(p), nullptr);
    }
    EXPECT_EQ(vcsFindSystemCall(nullptr), nullptr);
}

TEST(VmSystemCall, MemmoveAndMemset) {
    ShellRig rig;
    uint64_t d = rig.DataPointer();
    std::memcpy(rig.DataHost() + 0x10, "abcdefgh", 8);
    rig.Reg(REG_ACC) = 7;
    // A length of zero still counts as success: acc changes from 7 to the destination.
    EXPECT_EQ(Call(rig, u"memmove", {d + 0x20, d + 0x10, 0}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), d + 0x20);
    // "abcdef" moves two bytes up over itself. A plain forward byte copy would read bytes it had
    // already overwritten and leave "abababab".
    EXPECT_EQ(Call(rig, u"memmove", {d + 0x12, d + 0x10, 6}), nullptr);  // overlapping
    EXPECT_EQ(std::memcmp(rig.DataHost() + 0x10, "ababcdef", 8), 0);
    EXPECT_EQ(rig.Reg(REG_ACC), d + 0x12);
    // No object has this handle. The failure shows as 0 in acc, while the handler still returns
    // nullptr and raises no exception.
    EXPECT_EQ(Call(rig, u"memmove", {0x7F00000100000000ull, d + 0x10, 4}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 0u);
    // A source reaching past its object moves nothing.
    EXPECT_EQ(Call(rig, u"memmove", {d + 0x10, d + 0xFFC, 8}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 0u);
    EXPECT_EQ(std::memcmp(rig.DataHost() + 0x10, "ababcdef", 8), 0);

    // Only the low byte of the value is used: 0x1241 gives 0x41, the letter A.
    EXPECT_EQ(Call(rig, u"memset", {d + 0x10, 0x1241, 3}), nullptr);
    EXPECT_EQ(std::memcmp(rig.DataHost() + 0x10, "AAAbcdef", 8), 0);
    EXPECT_EQ(rig.Reg(REG_ACC), d + 0x10);
    // The data object ends at 0x1000, so two bytes from 0xFFF reach one byte too far.
    EXPECT_EQ(Call(rig, u"memset", {d + 0xFFF, 0, 2}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 0u);
}

// Gives each formatting test a format string at 0x200 and an output area at 0x100. The area is
// filled with 0xEE, so a unit that was not written can be recognised as 0xEEEE.
class FormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Ten units and the terminator make 22 bytes.
        std::memcpy(rig.DataHost() + 0x200, u"value=%04d", 22);
        std::memset(rig.DataHost() + 0x100, 0xEE, 64);
    }
    const char16_t* Buffer() { return reinterpret_cast<const char16_t*>(rig.DataHost() + 0x100); }
    ShellRig rig;
    // Must stay declared after rig, because members are initialised in order of declaration and
    // this one reads rig.
    uint64_t d = rig.DataPointer();
};

TEST_F(FormatTest, SprintfCountCases) {
    // "value=0042" is 10 units.
    EXPECT_EQ(Call(rig, u"sprintf_s", {d + 0x100, 20, d + 0x200, 42}), nullptr);
    // acc holds the number of units without the terminator.
    EXPECT_EQ(rig.Reg(REG_ACC), 10u);
    EXPECT_EQ(std::u16string(Buffer()), u"value=0042");

    // The previous call wrote eleven units here; without the refill the check for a missing
    // terminator would see old text.
    std::memset(rig.DataHost() + 0x100, 0xEE, 64);
    // With room for four units the text is cut to four, and acc reports those four, not the full
    // length of ten.
    EXPECT_EQ(Call(rig, u"sprintf_s", {d + 0x100, 4, d + 0x200, 42}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 4u);
    EXPECT_EQ(std::u16string(Buffer(), 4), u"valu");
    EXPECT_EQ(Buffer()[4], char16_t(0xEEEE));  // no terminator

    // Eleven is the exact fit: ten units and the terminator.
    EXPECT_EQ(Call(rig, u"sprintf_s", {d + 0x100, 11, d + 0x200, 7}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 10u);
    EXPECT_EQ(std::u16string(Buffer()), u"value=0007");

    // A buffer that does not translate gets nothing; acc stays the length.
    EXPECT_EQ(Call(rig, u"sprintf_s", {d + 0xFF8, 20, d + 0x200, 42}), nullptr);
    // Twenty units need 40 bytes, but only 8 remain between 0xFF8 and the end of the object.
    EXPECT_EQ(rig.Reg(REG_ACC), 10u);
    // A format that does not translate gives -1.
    EXPECT_EQ(Call(rig, u"sprintf_s", {d + 0x100, 20, 0x7F00000100000000ull, 42}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), ~uint64_t(0));
}

TEST_F(FormatTest, ValuesPastTheStackTopReadAsZeros) {
    std::memcpy(rig.DataHost() + 0x280, u"%d,%d,%d", 18);
    // The single value 7 occupies the last slot of the stack, so the second and third %d lie past
    // the top.
    EXPECT_EQ(Call(rig, u"sprintf_s", {d + 0x100, 20, d + 0x280, 7}), nullptr);
    EXPECT_EQ(std::u16string(Buffer()), u"7,0,0");
}

TEST_F(FormatTest, VsprintfTakesItsValuesFromTheList) {
    std::memcpy(rig.DataHost() + 0x280, u"%s:%d", 12);
    std::memcpy(rig.DataHost() + 0x2C0, u"ab", 6);
    // The list is a run of 8-byte slots in VM memory. The entry for %s is a VM pointer, which the
    // call has to translate itself.
    uint64_t list[2] = {d + 0x2C0, 5};
    std::memcpy(rig.DataHost() + 0x300, list, 16);
    EXPECT_EQ(Call(rig, u"vsprintf_s", {d + 0x100, 20, d + 0x280, d + 0x300}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 4u);
    EXPECT_EQ(std::u16string(Buffer()), u"ab:5");
    // Only 4 bytes remain from 0xFFC, less than one slot, so the list does not translate and the
    // call gives -1.
    EXPECT_EQ(Call(rig, u"vsprintf_s", {d + 0x100, 20, d + 0x280, d + 0xFFC}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), ~uint64_t(0));
    // A list at the object's end reads zeros beyond it, never past it.
    std::memcpy(rig.DataHost() + 0x280, u"%d%d", 10);
    uint64_t nLast = 9;
    std::memcpy(rig.DataHost() + 0xFF8, &nLast, 8);
    // From 0xFF8 exactly one slot fits: the first %d reads 9 and the second reads 0, hence "90".
    EXPECT_EQ(Call(rig, u"vsprintf_s", {d + 0x100, 20, d + 0x280, d + 0xFF8}), nullptr);
    EXPECT_EQ(std::u16string(Buffer()), u"90");
}

TEST_F(FormatTest, TraceWritesToTheDebugOutput) {
    std::memcpy(rig.DataHost() + 0x280, u"x=%d\n", 12);
    // Must exist before the call so that the trace text is caught.
    QgxTest::CapturedDebugOutput output;
    rig.Reg(REG_ACC) = 3;
    EXPECT_EQ(Call(rig, u"SSystem::Trace", {d + 0x280, 12}), nullptr);
    EXPECT_EQ(output.Text(), "x=12\n");
    // Trace leaves acc alone, unlike the sprintf calls, which return a length there.
    EXPECT_EQ(rig.Reg(REG_ACC), 3u);
}

TEST(VmSystemCall, Mathematics) {
    ShellRig rig;
    // round and floor give a signed integer in acc, while the other calls give the bits of a
    // double. round takes halves to the even neighbour: 2.5 gives 2 and 3.5 gives 4. NaN and 1e300
    // do not fit an integer and give 0x8000000000000000. The same pattern as an argument of fabs
    // is negative zero, which becomes plain zero.
    const struct {
        const char16_t* m_pwszName;
        std::vector<uint64_t> m_args;
        uint64_t m_nResult;
    } cases[] = {
        {u"round", {Bits(-2.5)}, uint64_t(-2)},
        {u"round", {Bits(2.5)}, 2},
        {u"round", {Bits(3.5)}, 4},
        {u"round", {Bits(-0.4)}, 0},
        {u"floor", {Bits(-2.5)}, uint64_t(-3)},
        {u"floor", {Bits(2.9)}, 2},
        {u"floor", {Bits(NAN)}, 0x8000000000000000ull},
        {u"floor", {Bits(1e300)}, 0x8000000000000000ull},
        {u"fabs", {Bits(-1.5)}, Bits(1.5)},
        {u"fabs", {0x8000000000000000ull}, 0},
        {u"sqrt", {Bits(2.0)}, Bits(std::sqrt(2.0))},
        {u"log", {Bits(10.0)}, Bits(std::log(10.0))},
        {u"log10", {Bits(1000.0)}, Bits(3.0)},
        {u"sin", {Bits(0.5)}, Bits(std::sin(0.5))},
        {u"cos", {Bits(0.5)}, Bits(std::cos(0.5))},
        {u"tan", {Bits(0.5)}, Bits(std::tan(0.5))},
        {u"asin", {Bits(0.5)}, Bits(std::asin(0.5))},
        {u"acos", {Bits(0.5)}, Bits(std::acos(0.5))},
        {u"atan", {Bits(0.5)}, Bits(std::atan(0.5))},
        {u"pow", {Bits(2.0), Bits(10.0)}, Bits(1024.0)},
        {u"atan2", {Bits(1.0), Bits(-1.0)}, Bits(std::atan2(1.0, -1.0))},
    };
    for (const auto& c : cases) {
        // Several rows share a name, so the first argument is traced to tell which one failed.
        SCOPED_TRACE(Double(c.m_args[0]));
        EXPECT_EQ(Call(rig, c.m_pwszName, c.m_args), nullptr);
        EXPECT_EQ(rig.Reg(REG_ACC), c.m_nResult);
    }
}

TEST(VmSystemCall, AtomicOperations) {
    ShellRig rig;
    uint64_t p = rig.DataPointer() + 0x40;
    // Reads the cell through host memory, so the stored value is checked separately from the
    // result in acc.
    auto Value = [&] {
        uint64_t n;
        std::memcpy(&n, rig.DataHost() + 0x40, 8);
        return n;
    };
    // The cell starts at zero, so subtracting 1 wraps to all ones. acc receives the new value.
    EXPECT_EQ(Call(rig, u"SSystem::AtomicSub", {p, 1}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), ~uint64_t(0));
    EXPECT_EQ(Value(), ~uint64_t(0));
    // The exchange is the exception among these calls: acc receives the old value, all ones, while
    // the cell becomes 0xF0.
    EXPECT_EQ(Call(rig, u"SSystem::AtomicXchg", {p, 0xF0}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), ~uint64_t(0));
    EXPECT_EQ(Value(), 0xF0u);
    // The rows depend on their order, each working on the result of the one before: 0xF0 + 0x10 =
    // 0x100, then or 0x0F gives 0x10F, and 0xFC gives 0x0C, and xor 0xFF gives 0xF3.
    const struct {
        const char16_t* m_pwszName;
        uint64_t m_nOperand;
        uint64_t m_nResult;
    } cases[] = {
        {u"SSystem::AtomicAdd", 0x10, 0x100},
        {u"SSystem::AtomicOr", 0x0F, 0x10F},
        {u"SSystem::AtomicAnd", 0xFC, 0x0C},
        {u"SSystem::AtomicXor", 0xFF, 0xF3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Call(rig, c.m_pwszName, {p, c.m_nOperand}), nullptr);
        EXPECT_EQ(rig.Reg(REG_ACC), c.m_nResult);
        EXPECT_EQ(Value(), c.m_nResult);
    }
    rig.Reg(REG_ACC) = 5;
    // Eight bytes from 0xFFC cross the end of the object. The call sets acc to 0 in place of the
    // 5.
    EXPECT_EQ(Call(rig, u"SSystem::AtomicAdd", {rig.DataPointer() + 0xFFC, 1}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 0u);
    // None of the calls above, including the one that failed, may leave the world stopped.
    EXPECT_EQ(maskGlobalInterrupt & FLAG_STOP_THE_WORLD, 0u);
}

// The lock's wait hook is a plain function without a context argument, so its record and its
// chosen result are kept in globals.
std::vector<uint32_t> g_waits;
uint32_t g_nWaitResult = 4;
// Stands in for the real wait: it notes the slice length and returns at once, so no test time is
// spent. With a chosen result of 0 the first two slices return 4 and the third returns 0; any
// other result is returned on every slice.
uint32_t RecordWait(uint32_t nMilliseconds) {
    g_waits.push_back(nMilliseconds);
    if (g_nWaitResult == 0) {
        return g_waits.size() >= 3 ? 0 : 4;
    }
    return g_nWaitResult;
}

// Installs RecordWait for one scope and puts the previous hook back at its end. The hook is
// global, and the test after this one needs the real wait.
struct ScopedLockWait {
    explicit ScopedLockWait(uint32_t nResult) {
        // Each scope starts with an empty record, since RecordWait counts the entries to find the
        // third slice.
        g_waits.clear();
        g_nWaitResult = nResult;
        m_pfnPrevious = SetSystemLockWait(&RecordWait);
    }
    ~ScopedLockWait() { SetSystemLockWait(m_pfnPrevious); }
    SystemLockWait m_pfnPrevious;
};

TEST(VmSystemCall, LockSystemWaitsInSlices) {
    ShellRig rig;
    // The call waits only while the thread is running; the last case below shows what happens
    // otherwise.
    rig.Shell().runState = RUN_RUNNING;
    {
        ScopedLockWait wait(4);
        EXPECT_EQ(Call(rig, u"SSystem::LockSystem", {25}), nullptr);
        // 25 milliseconds are cut into 10, 10 and the remaining 5. When the time is used up, acc
        // is 4.
        EXPECT_EQ(g_waits, (std::vector<uint32_t>{10, 10, 5}));
        EXPECT_EQ(rig.Reg(REG_ACC), 4u);
    }
    {
        ScopedLockWait wait(0);  // taken at the third slice
        // All ones means no time limit, and the slices are then 30 milliseconds long.
        EXPECT_EQ(Call(rig, u"SSystem::LockSystem", {~uint64_t(0)}), nullptr);
        EXPECT_EQ(g_waits, (std::vector<uint32_t>{30, 30, 30}));
        EXPECT_EQ(rig.Reg(REG_ACC), 0u);
    }
    {
        ScopedLockWait wait(1);  // a failed wait is retried while time is left
        EXPECT_EQ(Call(rig, u"SSystem::LockSystem", {12}), nullptr);
        EXPECT_EQ(g_waits, (std::vector<uint32_t>{10, 2}));
        // The hook's result of 1 is not passed on: once 10 and 2 milliseconds are spent, acc
        // reports 4 as for any other expiry.
        EXPECT_EQ(rig.Reg(REG_ACC), 4u);
    }
    {
        ScopedLockWait wait(4);
        rig.Shell().runState = RUN_FINISHED;
        EXPECT_EQ(Call(rig, u"SSystem::LockSystem", {25}), nullptr);
        // With the thread already finished the call gives up before the first slice and returns 2.
        EXPECT_TRUE(g_waits.empty());
        EXPECT_EQ(rig.Reg(REG_ACC), 2u);
    }
}

TEST(VmSystemCall, SystemLockAndQuickLock) {
    ShellRig rig;
    rig.Shell().runState = RUN_RUNNING;
    EXPECT_EQ(Call(rig, u"SSystem::LockSystem", {~uint64_t(0)}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 0u);
    EXPECT_EQ(Call(rig, u"SSystem::LockSystem", {100}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 0u);
    // The same thread locked twice, so the mutex counts two holds, each of which has to be given
    // back.
    EXPECT_EQ(SSystem::g_mutexGlobal->GetLockCount(), 2);
    EXPECT_EQ(Call(rig, u"SSystem::UnlockSystem", {}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 0u);
    // One hold is left after the single unlock above; giving it back puts 1 in acc.
    EXPECT_EQ(Call(rig, u"SSystem::UnlockAllSystem", {}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 1u);

    EXPECT_EQ(Call(rig, u"SSystem::QuickLock", {}), nullptr);
    EXPECT_EQ(mutexQuickLock->GetLockCount(), 1);
    EXPECT_EQ(Call(rig, u"SSystem::QuickUnlock", {}), nullptr);
    EXPECT_EQ(mutexQuickLock->GetLockCount(), 0);
    EXPECT_EQ(Call(rig, u"SSystem::QuickUnlock", {}), nullptr);  // not held: nothing
    EXPECT_EQ(mutexQuickLock->GetLockCount(), 0);
}

TEST(VmSystemCall, SleepEndsWhenTheThreadIsToldToStop) {
    ShellRig rig;
    rig.Shell().runState = RUN_RUNNING;
    // The call below blocks this thread, so a second thread has to end the run state while the
    // sleep is under way.
    std::thread stopper([&] {
        Platform::Sleep(20);
        rig.Shell().SetRunState(RUN_FINISHED);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Call(rig, u"SSystem::SleepMilliSec", {600000}), nullptr);
    // Joined before runState is assigned directly below, so that two threads do not write it at
    // once.
    stopper.join();
    // Far less than the ten minutes asked for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
    rig.Shell().runState = RUN_FINISHED;
    EXPECT_EQ(Call(rig, u"SSystem::SleepMilliSec", {3}), nullptr);
}

TEST(VmSystemCall, ThrowException) {
    ShellRig rig;
    ContextShell& s = rig.Shell();
    uint64_t d = rig.DataPointer();
    // With a frame: the handler's address becomes the instruction pointer.
    uint64_t nHandler = (uint64_t(0x01000001) << 32) | 0x40;
    // The exception frame begins with the handler's address: the code handle in the upper half and
    // the offset 0x40 in the lower half. REG_XP points to this entry.
    std::memcpy(rig.DataHost() + 0x80, &nHandler, 8);
    rig.Reg(REG_XP) = d + 0x80;
    s.ipHandle = ShellRig::kCode;
    // An exception that finds a frame is no error for the host, so the result is nullptr. The four
    // arguments go to the exception registers, the last one to REG_EXCEPTION + 3.
    EXPECT_EQ(Call(rig, u"throw_exception", {1, 2, 3, 4}), nullptr);
    EXPECT_EQ(s.ipOffset, 0x40u);
    EXPECT_EQ(s.ipHandle, 0x01000001u);
    EXPECT_NE(s.flags & FLAG_FAR_JUMP, 0u);
    EXPECT_EQ(rig.Reg(REG_EXCEPTION + 3), 4u);

    // Without one: a message exception gives its text, others the fixed one.
    rig.Reg(REG_XP) = 0;
    std::memcpy(rig.DataHost() + 0x100, u"oops", 10);
    // Code 0x80000000 marks a message exception, whose second argument points to the text.
    const char16_t* m = Call(rig, u"throw_exception", {0x80000000, d + 0x100, 0, 0});
    EXPECT_EQ(SystemCallText(m), u"oops");
    // The text is returned from the shell's own buffer, not as a pointer into VM memory.
    EXPECT_EQ(m, s.errorMessage);
    // The code is widened from 32 to 64 bits with its sign, so the upper half is all ones.
    EXPECT_EQ(rig.Reg(REG_EXCEPTION), 0xFFFFFFFF80000000ull);
    EXPECT_EQ(SystemCallText(Call(rig, u"throw_exception", {5, d + 0x100, 0, 0})),
              u"処理されない例外がスローされました");
    // The message code with a null text pointer also falls back to the fixed text.
    EXPECT_EQ(SystemCallText(Call(rig, u"throw_exception", {0x80000000, 0, 0, 0})),
              u"処理されない例外がスローされました");
}

TEST(VmSystemCall, ObjectsAndMemory) {
    ShellRig rig;
    int32_t nClass = rig.VM().AddClassName(u"SSystem::Buffer");
    EXPECT_EQ(Call(rig, u"object_new", {uint64_t(nClass)}), nullptr);
    uint64_t nObject = rig.Reg(REG_ACC);
    // The object table is read between Lock and Unlock, here and after the delete.
    rig.VM().Lock();
    EXPECT_NE(rig.VM().GetObject(uint32_t(nObject >> 32)), nullptr);
    rig.VM().Unlock();
    EXPECT_EQ(Call(rig, u"object_shared_new", {uint64_t(nClass)}), nullptr);
    // The top byte of a pointer is its table number.
    EXPECT_EQ(rig.Reg(REG_ACC) >> 56, 8u);  // the shared heap's table
    EXPECT_EQ(Call(rig, u"object_delete", {nObject}), nullptr);
    rig.VM().Lock();
    EXPECT_EQ(rig.VM().GetObject(uint32_t(nObject >> 32)), nullptr);
    rig.VM().Unlock();
    // The name gets an index, but no class stands behind it, so the failure comes back as an error
    // text and not as a null pointer in acc.
    int32_t nUnknown = rig.VM().AddClassName(u"Nobody");
    EXPECT_EQ(SystemCallText(Call(rig, u"object_new", {uint64_t(nUnknown)})),
              u"object の生成に失敗しました");

    EXPECT_EQ(Call(rig, u"malloc", {24}), nullptr);
    uint64_t nBlock = rig.Reg(REG_ACC);
    ASSERT_NE(nBlock, 0u);
    EXPECT_NE(rig.VM().GetHostPointer(nBlock, 24), nullptr);
    EXPECT_EQ(Call(rig, u"realloc", {nBlock, 64}), nullptr);
    // The block may have moved, so the old pointer must not be used after this.
    nBlock = rig.Reg(REG_ACC);
    EXPECT_NE(rig.VM().GetHostPointer(nBlock, 64), nullptr);
    EXPECT_EQ(Call(rig, u"free", {nBlock}), nullptr);
    // Freeing a null pointer is accepted and does nothing.
    EXPECT_EQ(Call(rig, u"free", {0}), nullptr);
}

// An environment whose application enables the native code compiler.
struct JitEnvironment : SSystem::SEnvironment {
    bool IsEnabledMirel2JITCompiler() override { return true; }
};

TEST(VmSystemCall, PlatformCalls) {
    ShellRig rig;
    uint64_t d = rig.DataPointer();
    // A marker value: the next two calls must leave acc as it is.
    rig.Reg(REG_ACC) = 77;
    EXPECT_EQ(Call(rig, u"SSystem::Assert", {1}), nullptr);
    EXPECT_EQ(Call(rig, u"SSystem::SetMemoryAllocationMode", {1}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 77u);
    EXPECT_EQ(Call(rig, u"SSystem::GetCPUFamily", {}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 0u);
    EXPECT_EQ(Call(rig, u"SSystem::GetCPUFeatures", {}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), vslGetCpuFeatures());
    EXPECT_EQ(Call(rig, u"SSystem::GetLogicalProcessorCount", {}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), vslGetLogicalProcessorCount());
    EXPECT_EQ(Call(rig, u"SSystem::GetPerformanceFrequency", {}), nullptr);
    EXPECT_GT(rig.Reg(REG_ACC), 0u);

    // These three calls fill a structure at the given pointer. Only 8 bytes remain from 0xFF8, too
    // few for any of them, and the error text names the call.
    for (const char* psz : {"SSystem::GetMemoryStatus", "SSystem::CurrentLocalDate",
                            "SSystem::GetPlatformInformation"}) {
        SCOPED_TRACE(psz);
        std::u16string strName = Wide(psz);
        EXPECT_EQ(SystemCallText(Call(rig, strName.c_str(), {d + 0xFF8})),
                  u"invalid pointer (" + strName + u")");
    }
    EXPECT_EQ(Call(rig, u"SSystem::GetMemoryStatus", {d + 0x100}), nullptr);
    SSystem::MEMORY_STATUS status;
    std::memcpy(&status, rig.DataHost() + 0x100, 32);
    EXPECT_GT(status.m_nTotalPhysical, 0u);
    EXPECT_EQ(Call(rig, u"SSystem::CurrentLocalDate", {d + 0x200}), nullptr);
    SSystem::DATE_TIME date;
    std::memcpy(&date, rig.DataHost() + 0x200, 16);
    EXPECT_GE(date.m_nYear, 2020);

    uint32_t words[8];
    // The default environment is shared by the whole process. It is saved here and put back after
    // the second call, before the local environment goes out of scope.
    SSystem::SEnvironmentInterface* pPrevious = SSystem::SEnvironmentInterface::m_pDefault;
    SSystem::SEnvironmentInterface::m_pDefault = nullptr;
    EXPECT_EQ(Call(rig, u"SSystem::GetPlatformInformation", {d + 0x300}), nullptr);
    std::memcpy(words, rig.DataHost() + 0x300, 32);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], SSystem::PLATFORM_WINDOWS_NT);
    // Without an environment word 4 stays 0; with the compiler enabled it depends on the
    // processor.
    EXPECT_EQ(words[4], 0u);
    JitEnvironment environment;
    SSystem::SEnvironmentInterface::m_pDefault = &environment;
    EXPECT_EQ(Call(rig, u"SSystem::GetPlatformInformation", {d + 0x300}), nullptr);
    SSystem::SEnvironmentInterface::m_pDefault = pPrevious;
    std::memcpy(words, rig.DataHost() + 0x300, 32);
    // Feature bit 0x10 decides between the two expected values, so the check holds on machines
    // with and without it.
    EXPECT_EQ(words[4], (vslGetCpuFeatures() & 0x10) != 0 ? 0x73u : 0x11u);

    char16_t name[64] = {};
    int32_t nBias = vslGetTimeZone(name, 64);
    EXPECT_EQ(Call(rig, u"SSystem::DifferenceInLocalTime", {d + 0x400, 64}), nullptr);
    // The bias is a signed 32-bit number that is widened with its sign, so a negative one fills
    // the upper half of acc with ones.
    EXPECT_EQ(rig.Reg(REG_ACC), uint64_t(int64_t(nBias)));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(rig.DataHost() + 0x400)),
              std::u16string(name));

    std::memcpy(rig.DataHost() + 0x500, u"f", 4);
    std::memcpy(rig.DataHost() + 0x510, u"g", 4);
    EXPECT_EQ(Call(rig, u"SSystem::GetModuleExportFunction", {d + 0x500, 0}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 0x1234u);
    // The rig's VM keeps the names it was asked for, which shows that a null second pointer
    // arrives as null and not as an empty string.
    EXPECT_EQ(rig.VM().m_strFunction, u"f|(null)");
    EXPECT_EQ(Call(rig, u"SSystem::GetModuleExportFunction", {d + 0x500, d + 0x510}), nullptr);
    EXPECT_EQ(rig.VM().m_strFunction, u"f|g");
    // A function name that does not translate gives 0 in acc.
    EXPECT_EQ(Call(rig, u"SSystem::GetModuleExportFunction", {0x7F00000100000000ull, 0}), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 0u);
}

TEST(VmSystemCall, RunFromVMCodeThroughTheShell) {
    ShellRig rig;
    // The operand of SysCall in the code below is an index into this list.
    rig.VM().m_natives = {vcsFindSystemCall(u"SSystem::AtomicAdd"),
                          vcsFindSystemCall(u"SSystem::SleepFrame"),
                          vcsFindSystemCall(u"SSystem::GetMemoryStatus")};
    // The cell starts at zero, so the two additions leave 5 and then 10. Both calls read the same
    // pushed pair, which AddSp(16) removes afterwards, as a system call leaves its arguments on
    // the stack.
    uint64_t p = rig.DataPointer() + 0x20;
    // AtomicAdd (p, 5) twice, then a frame sleep of one frame.
    rig.Load(VmAssembler()
                 .MoveImm(1, p)
                 .MoveImm(2, 5)
                 .PushN(1, 2)
                 .SysCall(0)
                 .SysCall(0)
                 .AddSp(16)
                 .MoveImm(3, 1)
                 .Push(3)
                 .SysCall(1)
                 .AddSp(8)
                 .Ret()
                 .Code());
    // The frame sleep makes CallFunction return early without an error, with the thread still
    // unfinished. The 10 in acc comes from the second addition.
    EXPECT_EQ(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0), nullptr);
    EXPECT_EQ(rig.Reg(REG_ACC), 10u);
    EXPECT_EQ(rig.Shell().runState, RUN_SLEEPING);
    // Continues behind the sleep: the code drops the argument and returns.
    EXPECT_EQ(rig.Shell().Run(), nullptr);
    EXPECT_EQ(rig.Shell().runState, RUN_FINISHED);
    // The stack pointer is back at the top, so each push was matched by an AddSp.
    EXPECT_EQ(rig.Sp(), rig.StackSize());

    // A failing system call becomes an exception of the thread.
    rig.Load(VmAssembler().MoveImm(1, 0).Push(1).SysCall(2).Ret().Code());
    // The code passes a null pointer to GetMemoryStatus, and the error text travels out through
    // the shell as the result of CallFunction.
    EXPECT_EQ(SystemCallText(rig.Shell().CallFunction(0, ShellRig::kCode, nullptr, 0)),
              u"invalid pointer (SSystem::GetMemoryStatus)");
}

}  // namespace

namespace {

// The window of "SSystem::MessageBox" comes from d's handle through the
// resolver the window library installs; the box's owner through the
// system layer's resolver.
VSLObject* g_pResolvedObject = nullptr;
// Globals, because the resolvers are plain function pointers and a lambda that captures locals
// cannot be converted to one.
MirelGL::MGLAbstractWindow* g_pOwnerAsked = nullptr;
int g_nOwnerCalls = 0;

TEST(VmSystemCall, MessageBoxPassesTheWindowOfItsHandle) {
    ShellRig rig;
    auto* pObject = new VCSMirel2::BufferObject();
    const uint64_t nObject = rig.VM().AddObject(pObject, 0);
    // An invented address that the test only compares; nothing may read through it. The lambda
    // below repeats the number because it cannot capture this variable.
    auto* const pFakeWindow = reinterpret_cast<MirelGL::MGLAbstractWindow*>(uintptr_t{0x1000});
    g_pResolvedObject = nullptr;
    g_pOwnerAsked = nullptr;
    g_nOwnerCalls = 0;
    auto previousWindow = SetMessageBoxWindowResolver([](VSLObject* p) {
        g_pResolvedObject = p;
        return p != nullptr ? reinterpret_cast<MirelGL::MGLAbstractWindow*>(uintptr_t{0x1000})
                            : nullptr;
    });
    auto previousOwner = SSystem::SetMessageBoxOwnerResolver([](MirelGL::MGLAbstractWindow* p) {
        g_pOwnerAsked = p;
        ++g_nOwnerCalls;
        // A null owner is returned on purpose: the test only records which window the resolver was
        // asked about.
        return static_cast<void*>(nullptr);
    });
    std::memcpy(rig.DataHost() + 0x100, u"text", 10);
    uint64_t d = rig.DataPointer();
    EXPECT_EQ(Call(rig, u"SSystem::MessageBox", {d + 0x100, d + 0x100, 0, nObject}), nullptr);
    // The cast goes through Object first, so the pointer compared is the VSLObject base of that
    // part.
    EXPECT_EQ(g_pResolvedObject, static_cast<VSLObject*>(static_cast<VCSMirel2::Object*>(pObject)));
    EXPECT_EQ(g_pOwnerAsked, pFakeWindow);
    // Without a handle there is no window; the owner resolver then picks.
    EXPECT_EQ(Call(rig, u"SSystem::MessageBox", {d + 0x100, d + 0x100, 0, 0}), nullptr);
    // The first call left the fake window in this variable, so null here proves that the resolver
    // was asked again.
    EXPECT_EQ(g_pOwnerAsked, nullptr);
    EXPECT_EQ(g_nOwnerCalls, 2);
    // Both resolvers are global and are put back so that later tests do not run with these
    // lambdas.
    SetMessageBoxWindowResolver(previousWindow);
    SSystem::SetMessageBoxOwnerResolver(previousOwner);
}

}  // namespace
