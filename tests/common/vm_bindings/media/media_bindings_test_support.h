// The rig of the media binding tests: a standard VM with the media bindings
// registered, the null sound sink on the manual clock, and a module whose
// functions VM listener objects use as their virtual functions.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/media/audio/audio_test_support.h"
#include "common/vm/module_writer.h"
#include "common/vm/vcs_module.h"
#include "common/vm/vm_test_support.h"
#include "common/vm_bindings/media/vcs_media_bindings.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "common/vm_bindings/vm_bindings_test_support.h"
#include "support/vm_assembler.h"

namespace MediaBindingsTest {

// The listener module:
//   Stream(this, player): SoundPlayer::Write (player, this + 64, 1024 bytes)
//   Count0(this, player), Count1(this, player): adds 1 to the 64-bit counter
//     at this + 32 (function 0) or this + 40 (function 1) and appends 0 or 1
//     to the byte log at this + 48 (index at this + 56)
inline std::vector<uint8_t> ListenerModule() {
    using VCSMirel2Processor::MEMORY_64;
    using VCSMirel2Processor::MEMORY_UINT8;
    using VCSMirel2Processor::REG_SP;
    VmTest::VmAssembler a;
    std::vector<uint32_t> nativeRefs;
    const uint32_t nStream = a.Position();
    a.Load(MEMORY_64, REG_SP, 1, 16).Load(MEMORY_64, REG_SP, 2, 8).AddImm(2, 2, 64);
    a.MoveImm(3, 1024).PushN(1, 3);
    nativeRefs.push_back(a.Position() + 1);
    a.SysCall(0);
    a.AddSp(24).Ret();
    auto counter = [&](int32_t nField, uint8_t nMark) {
        a.Load(MEMORY_64, REG_SP, 1, 8);
        a.Load(MEMORY_64, 1, 2, nField).AddImm(2, 2, 1).Store(MEMORY_64, 1, 2, nField);
        // log[index++] = mark (the log lives at this + 48 + index, 8 entries)
        a.Load(MEMORY_64, 1, 3, 56).Move(4, 1).Binary(0xA0, 4, 3);
        a.MoveImm(5, nMark).Store(MEMORY_UINT8, 4, 5, 64 + 1024);
        a.AddImm(3, 3, 1).Store(MEMORY_64, 1, 3, 56);
        a.MoveImm(0, 0).Ret();
    };
    const uint32_t nCount0 = a.Position();
    counter(32, 0);
    const uint32_t nCount1 = a.Position();
    counter(40, 1);
    const uint32_t nEnd = a.Position();
    VmTest::ModuleWriter writer;
    writer.Header(0x4000, 0x10000, 0xFFFFFFFFu, 0xFFFFFFFFu);
    writer.Add("image", a.Code());
    writer.Function(u"Count0", 0, nCount0, int32_t(nCount1 - nCount0));
    writer.Function(u"Count1", 0, nCount1, int32_t(nEnd - nCount1));
    writer.Function(u"Stream", 0, nStream, int32_t(nCount0 - nStream));
    writer.Natives({u"MirelGL::SoundPlayer::Write"}, nativeRefs);
    return writer.Build();
}

class MediaRig : public VmBindingsTest::BindingRig<VmTest::TestVM> {
public:
    MediaRig() {
        EXPECT_TRUE(vcsRegisterMediaBindings());
        VmTest::MemoryFile file(ListenerModule());
        EXPECT_EQ(m_module.ReadModule(file.Get()), 0);
        Vm().Initialize();
        EXPECT_EQ(Vm().AttachModule(&m_module, -1), nullptr);
    }
    ~MediaRig() {
        Vm().ResetObjectSpace(nullptr);
        Vm().Shutdown();
    }

    // A listener object: virtual function 0 (and 1) run the named module
    // functions; 1024 bytes of data at +64, a byte log after them.
    uint64_t Listener(const char16_t* pwszFirst, const char16_t* pwszSecond = nullptr) {
        const uint64_t p = Alloc(64 + 1024 + 64);
        auto* pBytes = static_cast<uint8_t*>(Host(p, 64));
        const uint64_t nTable = p + 16;
        const uint64_t entries[2] = {
            Vm().GetFunctionAddress(pwszFirst, nullptr),
            pwszSecond != nullptr ? Vm().GetFunctionAddress(pwszSecond, nullptr) : 0};
        std::memcpy(pBytes, &nTable, 8);
        std::memcpy(pBytes + 16, entries, 16);
        return p;
    }
    // The listener runs on the player's thread: its memory is read with the
    // world stopped.
    uint64_t Counter(uint64_t nListener, int nFunction) {
        VCSMirel2::WorldLock world;
        uint64_t n = 0;
        std::memcpy(&n, Host(nListener + 32 + 8 * nFunction, 8), 8);
        return n;
    }
    std::vector<uint8_t> Log(uint64_t nListener) {
        VCSMirel2::WorldLock world;
        uint64_t n = 0;
        std::memcpy(&n, Host(nListener + 56, 8), 8);
        const auto* p = static_cast<const uint8_t*>(Host(nListener + 64 + 1024, 64));
        return std::vector<uint8_t>(p, p + std::min<uint64_t>(n, 64));
    }
    // nBytes at the very end of a memory object of their own.
    uint64_t AtEnd(uint32_t nBytes) { return Alloc(4096) + 4096 - nBytes; }
    uint64_t Format(uint32_t nRate, uint32_t nChannels, uint32_t nBits) {
        const uint64_t p = Alloc(16);
        const uint32_t f[4] = {0, nRate, nChannels, nBits};
        std::memcpy(Host(p, 16), f, 16);
        return p;
    }

private:
    VCSMirel2::ExecutableModule m_module;
};

}  // namespace MediaBindingsTest
