// An in-process script machine with the script class library, for the tests
// that look inside (engine streams in memory, the debug output, references):
// scripts run from a temporary file, and their host function emit(values...)
// collects one line per call.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/od_script_class_library.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"
#include "support/temp_directory.h"

namespace ScriptMachineTest {

inline std::string Narrow(const SSystem::SString& str) {
    SSystem::SArray<uint8_t> bytes;
    const uint8_t* p = str.ToAnsi(bytes);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

inline std::string TextOf(Ondrel::ODObject* pObject) {
    if (pObject == nullptr) {
        return "null";
    }
    SSystem::SString str;
    pObject->ToString(str);
    return Narrow(str);
}

// Bytes shared by a reading and a writing end (the script's in-memory pipe).
struct MemoryPipe {
    std::mutex lock;
    std::vector<uint8_t> bytes;
    size_t nRead = 0;
};

class PipeReader : public SSystem::SInputStream {
public:
    explicit PipeReader(MemoryPipe* pPipe) : m_pPipe(pPipe) {}
    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
        std::lock_guard<std::mutex> guard(m_pPipe->lock);
        const size_t nLeft = m_pPipe->bytes.size() - m_pPipe->nRead;
        const uint32_t n = nBytes < nLeft ? nBytes : static_cast<uint32_t>(nLeft);
        if (n != 0) {
            std::memcpy(pBuffer, m_pPipe->bytes.data() + m_pPipe->nRead, n);
        }
        m_pPipe->nRead += n;
        return n;
    }

private:
    MemoryPipe* m_pPipe;
};

class PipeWriter : public SSystem::SOutputStream {
public:
    explicit PipeWriter(MemoryPipe* pPipe) : m_pPipe(pPipe) {}
    uint32_t Write(const void* pBytes, uint32_t nBytes) override {
        std::lock_guard<std::mutex> guard(m_pPipe->lock);
        const auto* p = static_cast<const uint8_t*>(pBytes);
        m_pPipe->bytes.insert(m_pPipe->bytes.end(), p, p + nBytes);
        return nBytes;
    }

private:
    MemoryPipe* m_pPipe;
};

class ScriptMachine {
public:
    explicit ScriptMachine(uint32_t nFlags = 0x05) {
        Ondrel::odRegisterScriptClassLibrary();
        m_vm.Initialize(nFlags);
        DefineFunction(u"emit", &Emit, this);
    }

    // Defines a global function of any arguments.
    void DefineFunction(const char16_t* pwszName, Ondrel::PFN_OD_NATIVE pfnNative, void* pUser) {
        auto* pPrototype = new Ondrel::ODFunctionPrototype;
        pPrototype->m_flags = Ondrel::ODFunctionPrototype::flagVariadic;
        pPrototype->m_pfnNative = pfnNative;
        pPrototype->m_pUserData = pUser;
        auto* pFunction = new Ondrel::ODFunctionObject(pPrototype, m_vm.FindClass(u"Function"));
        pFunction->m_strName.AssignText(pwszName);
        Define(pwszName, pFunction);
    }

    Ondrel::ODVirtualMachine& VM() { return m_vm; }
    Ondrel::ODContext* Context() { return m_vm.GetMainContext(); }

    // Defines a global of the script (the object's reference is taken over).
    void Define(const char16_t* pwszName, Ondrel::ODObject* pObject) {
        Context()->ReleaseObject(m_vm.DefineMember(Context(), pwszName, pObject));
    }
    // A global "InputStream" or "OutputStream" object over one end of the
    // pipe (the engine stream owned by it).
    void DefinePipeReader(const char16_t* pwszName, MemoryPipe* pPipe) {
        Define(pwszName,
               Ondrel::odNewNativeObject(Context(), u"InputStream", new PipeReader(pPipe), true));
    }
    void DefinePipeWriter(const char16_t* pwszName, MemoryPipe* pPipe) {
        Define(pwszName,
               Ondrel::odNewNativeObject(Context(), u"OutputStream", new PipeWriter(pPipe), true));
    }

    // Runs the text as a script file; the message of an exception it leaves
    // ("" when none), which is cleared.
    std::string Run(const std::string& text) {
        const std::string path = m_folder / ("s" + std::to_string(m_nScripts++) + ".od");
        {
            std::ofstream file(path, std::ios::binary);
            file << text;
        }
        Ondrel::ODContext* pContext = Context();
        m_vm.LoadScript(pContext, SSystem::SString(path.c_str()).GetText());
        std::string message;
        if (pContext->GetException() != nullptr) {
            message = TextOf(pContext->GetException());
            SSystem::SParserErrorLogger logger;
            pContext->ReportException(&logger);
        }
        return message;
    }

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    void ClearLines() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.clear();
    }

private:
    static Ondrel::ODObject* Emit(Ondrel::ODContext*, void* pUser, Ondrel::ODObject*,
                                  Ondrel::ODObject** ppArgs, int32_t nArgCount) {
        auto* pMachine = static_cast<ScriptMachine*>(pUser);
        std::string line;
        for (int32_t i = 0; i < nArgCount; ++i) {
            if (i != 0) {
                line += ' ';
            }
            line += TextOf(ppArgs[i]);
        }
        std::lock_guard<std::mutex> guard(pMachine->m_lock);
        pMachine->m_lines.push_back(line);
        return nullptr;
    }

    qgx_test::TempDirectory m_folder;
    int m_nScripts = 0;
    std::mutex m_lock;
    std::vector<std::string> m_lines;
    Ondrel::ODVirtualMachine m_vm;
};

}  // namespace ScriptMachineTest
