// Runs VM code twice, once interpreted and once with its functions compiled
// to native code, and compares everything the code can change: registers,
// flags, the resume IP and segment, the stack and data objects. Used by the
// differential tests and the jit_vm_code fuzz target.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "common/jit/jit_compiler.h"
#include "common/jit/jit_x86_generic.h"
#include "common/jit/jit_x86_sse2.h"
#include "support/vm_runner.h"

namespace JitTest {

using Bytes = std::vector<uint8_t>;
using Function = std::pair<uint32_t, uint32_t>;  // offset, length

// Code compiled the way the driver does it, but for a code image in host
// memory: one region, a main and a cold buffer, patches applied after
// finalizing.
class CompiledCode {
public:
    // bSse2: the SSE2 generator (the driver's default on x86-64), else the
    // generic one.
    explicit CompiledCode(bool bSse2 = true)
        : m_bSse2(bSse2),
          m_pRegion(new VCSMirel2JIT::CodeRegion(size_t(16) << 20)),
          m_main(m_pRegion),
          m_cold(m_pRegion) {
        m_pRegion->Release();
    }

    // Compiles the functions of code; false when a buffer failed or the
    // pages could not be finalized.
    bool Compile(const Bytes& code, const std::vector<Function>& functions,
                 bool bSkipChecks = false) {
        m_patched = code;
        m_original = code;
        m_entries.assign(code.size(), 0);
        VCSMirel2JIT::X86GenericAssembler generic[2];
        VCSMirel2JIT::X86SSE2Assembler sse2[2];
        VCSMirel2JIT::X86GenericAssembler& main = m_bSse2 ? sse2[0] : generic[0];
        VCSMirel2JIT::X86GenericAssembler& cold = m_bSse2 ? sse2[1] : generic[1];
        main.SetCodeBuffers(&m_main, &m_cold);
        cold.SetCodeBuffers(&m_cold, nullptr);
        main.skipBoundaryChecks = bSkipChecks;
        cold.skipBoundaryChecks = bSkipChecks;
        VCSMirel2JIT::NativeCompiler compiler;
        compiler.SetAssemblers(&main, &cold);
        std::vector<VCSMirel2JIT::EntryPatch> patches;
        m_nCompiled = 0;
        for (auto [nOffset, nLength] : functions) {
            if (uint64_t(nOffset) + nLength > code.size()) {
                continue;
            }
            compiler.SetFunction(code.data() + nOffset, nullptr, nOffset, nLength);
            if (!compiler.Prescan()) {
                continue;
            }
            compiler.Generate();
            ++m_nCompiled;
            patches.insert(patches.end(), compiler.GetPatches().begin(),
                           compiler.GetPatches().end());
        }
        compiler.ClearLabels();
        if (m_main.HasFailed() || m_cold.HasFailed() || !m_main.Finalize() || !m_cold.Finalize()) {
            return false;
        }
        for (const VCSMirel2JIT::EntryPatch& p : patches) {
            auto n = uint32_t(p.m_pStub - m_pRegion->GetBase());
            std::memcpy(&m_entries[p.m_nOffset], &n, 4);
            m_patched[p.m_nOffset] = 0xFF;
        }
        m_nPatches = uint32_t(patches.size());
        return true;
    }

    // Makes the compiled code the runner's current code image.
    void Attach(VmTest::VmRunner& v) const {
        v.Load(m_patched);
        v.EnableNative(m_pRegion->GetBase());
        for (uint32_t i = 0; i + 4 <= m_entries.size(); ++i) {
            if (m_patched[i] == 0xFF) {
                uint32_t n;
                std::memcpy(&n, &m_entries[i], 4);
                v.SetNativeEntry(i, n);
            }
        }
        v.Context().nativeOrigin = m_original.data();
    }
    // Whether the byte at an offset was patched.
    bool IsPatched(uint32_t nOffset) const {
        return nOffset < m_patched.size() && m_patched[nOffset] != m_original[nOffset];
    }

    const Bytes& Patched() const { return m_patched; }
    uint32_t PatchCount() const { return m_nPatches; }
    uint32_t CompiledCount() const { return m_nCompiled; }

private:
    bool m_bSse2;
    VCSMirel2JIT::CodeRegion* m_pRegion;
    VCSMirel2JIT::X86CodeBuffer m_main;
    VCSMirel2JIT::X86CodeBuffer m_cold;
    Bytes m_patched;
    Bytes m_original;
    Bytes m_entries;
    uint32_t m_nPatches = 0;
    uint32_t m_nCompiled = 0;
};

// What one run left behind.
struct RunState {
    uint32_t nFlags = 0;
    uint32_t nIp = 0;
    uint32_t nHandle = 0;
    uint64_t regs[256] = {};
    Bytes stack;
    Bytes data;
};

inline RunState Capture(VmTest::VmRunner& v, uint32_t nFlags, uint32_t nDataSize) {
    RunState s;
    s.nFlags = nFlags;
    s.nIp = v.Context().ipOffset;
    s.nHandle = v.Context().ipHandle;
    std::memcpy(s.regs, v.Context().regs, sizeof(s.regs));
    s.stack.assign(v.StackHost(), v.StackHost() + v.StackSize());
    s.data.assign(v.DataHost(), v.DataHost() + nDataSize);
    return s;
}

// The objects' memory starts out undefined: both runs start from zeros.
inline void Clear(VmTest::VmRunner& v, uint32_t nDataSize) {
    std::memset(v.StackHost(), 0, v.StackSize());
    std::memset(v.DataHost(), 0, nDataSize);
}

// Runs code from offset 0 until a flag stops the loop (at most nRounds
// times, clearing the far-jump and stack-growth requests in between, as a
// host would), interpreted and compiled; the two states.
struct DifferentialResult {
    RunState interpreted;
    RunState compiled;  // the SSE2 generator's code
    RunState generic;   // the generic generator's code
    bool bCompiled = false;
};

inline DifferentialResult RunBoth(const Bytes& code, const std::vector<Function>& functions,
                                  const std::function<void(VmTest::VmRunner&)>& setup,
                                  uint32_t nStackSize = 0x10000, uint32_t nDataSize = 0x1000,
                                  bool bSkipChecks = false) {
    DifferentialResult r;
    {
        VmTest::VmRunner v(nStackSize, nDataSize);
        v.Load(code);
        Clear(v, nDataSize);
        if (setup) {
            setup(v);
        }
        uint32_t n = v.Run();
        r.interpreted = Capture(v, n, nDataSize);
    }
    for (int nPath = 0; nPath < 2; ++nPath) {
        CompiledCode compiled(nPath == 0);
        bool bCompiled = compiled.Compile(code, functions, bSkipChecks);
        r.bCompiled = nPath == 0 ? bCompiled : r.bCompiled && bCompiled;
        VmTest::VmRunner v(nStackSize, nDataSize);
        if (bCompiled) {
            compiled.Attach(v);
        } else {
            v.Load(code);
        }
        Clear(v, nDataSize);
        if (setup) {
            setup(v);
        }
        uint32_t n = v.Run();
        (nPath == 0 ? r.compiled : r.generic) = Capture(v, n, nDataSize);
    }
    return r;
}

// The first difference, or an empty text.
inline std::string Difference(const RunState& a, const RunState& b) {
    char buf[160];
    if (a.nFlags != b.nFlags) {
        snprintf(buf, sizeof(buf), "flags %x / %x", a.nFlags, b.nFlags);
        return buf;
    }
    if (a.nIp != b.nIp || a.nHandle != b.nHandle) {
        snprintf(buf, sizeof(buf), "ip %x:%x / %x:%x", a.nHandle, a.nIp, b.nHandle, b.nIp);
        return buf;
    }
    for (int i = 0; i < 256; ++i) {
        if (a.regs[i] != b.regs[i]) {
            snprintf(buf, sizeof(buf), "r%d %llx / %llx", i, (unsigned long long)a.regs[i],
                     (unsigned long long)b.regs[i]);
            return buf;
        }
    }
    if (a.stack != b.stack) {
        return "stack";
    }
    if (a.data != b.data) {
        return "data";
    }
    return {};
}

}  // namespace JitTest
