// What the compiler tests share: expected instruction bytes and their hex
// text, a machine with a fresh compiler writing into a module of its own,
// and a machine that compiles its functions to VM code and runs them on a
// Mirel2 VM environment.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/script/compiler/od_compiler.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/compiler/od_module_maker.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_string.h"
#include "common/vm/vcs_script_host_vm.h"
#include "common/vm/vcs_module.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/script/scope_test_support.h"
#include "common/script/script_parse_support.h"
#include "common/script/script_test_support.h"

namespace ScriptTest {

using Bytes = std::vector<uint8_t>;

// The bytes as upper-case hex pairs separated by spaces.
inline std::string Hex(const Bytes& bytes) {
    static const char* kDigits = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        if (!s.empty()) {
            s += ' ';
        }
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

// Builds expected code.
class Code {
public:
    Code& op(std::initializer_list<int> bytes) {
        for (int b : bytes) {
            m_bytes.push_back(uint8_t(b));
        }
        return *this;
    }
    Code& i32(int32_t v) {
        for (int i = 0; i < 4; ++i) {
            m_bytes.push_back(uint8_t(uint32_t(v) >> (8 * i)));
        }
        return *this;
    }
    Code& u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            m_bytes.push_back(uint8_t(v >> (8 * i)));
        }
        return *this;
    }
    // The shapes the compiler writes again and again.
    Code& load(int d, int t, int32_t s) { return op({0x88, t, d}).i32(s); }
    Code& store(int r, int t, int32_t s) { return op({0x8A, t, r}).i32(s); }
    Code& call(int32_t n) { return op({0xD6}).i32(n); }
    Code& adjust(int32_t a) { return op({0x9A}).i32(a); }
    Code& jump(int32_t rel) { return op({0xD0}).i32(rel); }
    // The tail of the return sequence after the releases.
    Code& ret() { return op({0xDD, 0x00, 0x90, 0x08, 0x09, 0xDF, 0x09, 0x02, 0xD8}); }
    // The return sequence when nothing is released: the value stays in r0.
    Code& retUnsaved() { return op({0x90, 0x08, 0x09, 0xDF, 0x09, 0x02, 0xD8}); }
    // InitializeVariable of an object variable in cache register c.
    Code& initObject(int c, int32_t f) {
        op({0x90, c, 0xF0});
        store(0xF0, 0, f + 24).store(0x0E, 0, f + 8).store(0xF1, 0, f + 16);
        return op({0x98, 0x0E, 0x09}).i32(f + 8);
    }

    const Bytes& bytes() const { return m_bytes; }
    std::string hex() const { return Hex(m_bytes); }

private:
    Bytes m_bytes;
};

// A machine with a compiler of its own that writes into a fresh module;
// the compiler's messages are collected.
class CompilerMachineTest : public ScopedMachineTest {
protected:
    void SetUp() override {
        ScopedMachineTest::SetUp();
        NewCompiler();
    }
    void TearDown() override {
        m_pCompiler.reset();
        m_pMaker.reset();
        ScopedMachineTest::TearDown();
    }
    void NewCompiler() {
        m_pCompiler.reset();
        m_pMaker = std::make_unique<Ondrel::ExecutableModuleMaker>();
        m_pCompiler = std::make_unique<Ondrel::ODCompiler>(m_pContext, m_pMaker.get());
        m_pCompiler->SetTracer(&m_sink);
        m_sink.m_messages.clear();
        m_pContext->ClearException();
    }

    Ondrel::ODCompiler& C() { return *m_pCompiler; }
    // The code written from a position on.
    Bytes CodeFrom(uint32_t nStart) {
        auto& file = m_pMaker->GetCodeFile();
        const uint8_t* p = file.GetBuffer();
        const auto n = uint32_t(file.GetLength());
        return nStart < n ? Bytes(p + nStart, p + n) : Bytes();
    }
    uint32_t Position() { return m_pMaker->GetCodePosition(); }
    // The compiler's first message ("" for none).
    std::string FirstMessage() const {
        return m_sink.m_messages.empty() ? std::string() : m_sink.m_messages[0];
    }

    CollectingSink m_sink;
    std::unique_ptr<Ondrel::ExecutableModuleMaker> m_pMaker;
    std::unique_ptr<Ondrel::ODCompiler> m_pCompiler;
};

// A machine whose functions can be compiled to VM code and run on a Mirel2
// VM environment, made on first use (Restart drops it with the machine).
// The tests run twice: the parameter says whether the compiled modules are
// compiled further to native code (true) or run on the VM's interpreter.
class CompiledMachineTest : public ScopedMachineTest, public ::testing::WithParamInterface<bool> {
protected:
    void TearDown() override {
        ScopedMachineTest::TearDown();
        if (m_pEnvironment != nullptr) {
            m_pEnvironment->Shutdown();
            delete m_pEnvironment;
            m_pEnvironment = nullptr;
        }
    }
    bool Native() const { return GetParam(); }
    // Compiles the functions defined from now on (or stops compiling).
    void CompileFunctions(bool bCompile) {
        if (bCompile) {
            if (m_pEnvironment == nullptr) {
                m_pEnvironment = new VCSMirel2::ScriptHostVM();
            }
            m_pVM->SetMirelVM(m_pEnvironment);
            m_pVM->SetCompileNative(Native());
        }
        m_pVM->SetCompileFunctions(bCompile);
    }
    // The module holding a compiled prototype's code.
    VCSMirel2::ExecutableModule* ModuleOf(const Ondrel::ODFunctionPrototype* p) {
        if (!IsCompiled(p) || m_pVM->m_pVM == nullptr) {
            return nullptr;
        }
        return m_pVM->m_pVM->GetModule(uint32_t(p->m_vmCode >> 32) & 0xFFFFFF);
    }
    // True when the prototype's VM code leads into native code: its module
    // has native code and its first instruction is an entry (FF).
    bool IsNative(const Ondrel::ODFunctionPrototype* p) {
        VCSMirel2::ExecutableModule* pModule = ModuleOf(p);
        if (pModule == nullptr || pModule->GetNativeRegion() == nullptr ||
            pModule->GetCodeImage() == nullptr) {
            return false;
        }
        const uint8_t* pCode = pModule->GetCodeImage()->GetData();
        return pCode != nullptr && pCode[uint32_t(p->m_vmCode)] == 0xFF;
    }
    Ondrel::ODFunctionPrototype* Prototype(const char16_t* pwszName) {
        auto* pFunction = vslDynamicCast<Ondrel::ODFunctionObject>(Defined(pwszName));
        return pFunction != nullptr ? pFunction->GetPrototype(0) : nullptr;
    }
    static bool IsCompiled(const Ondrel::ODFunctionPrototype* p) {
        return p != nullptr && p->m_vmCode != Ondrel::ODFunctionPrototype::kNoVMCode;
    }
    // The line of the pending error.
    int32_t ErrorLine() {
        SSystem::SString strFile;
        SSystem::SString strLine;
        int32_t iPosition = 0;
        int32_t nLine = 0;
        m_pContext->GetErrorSource(strFile, strLine, iPosition, nLine);
        return nLine;
    }
    // The column of the pending error (its position in the line).
    int32_t ErrorColumn() {
        SSystem::SString strFile;
        SSystem::SString strLine;
        int32_t iPosition = 0;
        int32_t nLine = 0;
        m_pContext->GetErrorSource(strFile, strLine, iPosition, nLine);
        return iPosition;
    }
    std::string Pending() { return PendingMessage(*m_pContext); }

    VCSMirel2::ScriptHostVM* m_pEnvironment = nullptr;
};

// The parameter's name in test names.
inline std::string NativeOrVM(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Native" : "VM";
}

// Runs a CompiledMachineTest fixture's TEST_P cases with native code on and
// off.
#define QGX_COMPILED_ON_VM_AND_NATIVE(Fixture) \
    INSTANTIATE_TEST_SUITE_P(Jit, Fixture, ::testing::Bool(), ScriptTest::NativeOrVM)

}  // namespace ScriptTest
