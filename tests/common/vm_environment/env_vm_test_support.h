// Shared helpers of the environment VM's tests, tool test and benchmark: the
// test application's main module (built with the tests' assembler and
// module writer), an archive writer, and small file helpers.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/environment/mgl_archive_file.h"
#include "common/system/s_file.h"
#include "common/system/s_string.h"
#include "common/vm/module_writer.h"
#include "common/vm/vcs_context.h"
#include "support/vm_assembler.h"

namespace EnvVmTest {

using Bytes = std::vector<uint8_t>;

// What the test module holds.
struct ModuleShape {
    bool bMain = true;            // a main entry (else none)
    bool bInit = true;            // a static-initialiser entry (else none)
    uint64_t nInitResult = 0;     // what the initialiser leaves in r0
    bool bInitFaults = false;     // the initialiser divides by zero
    bool bInitKeepsR0 = false;    // the initialiser returns without setting r0
    bool bAttachFaults = false;   // a module initialiser that divides by zero
    bool bOutput = true;          // main reports its count through EnvTest::Output
    uint32_t nPadding = 0;        // bytes of never-run code after the functions
    bool bMainBreaks = false;     // main begins with an interrupt request (FD)
    bool bBreakFunction = false;  // the function Break is there
};

// The module's functions:
//   main(pText): counts the UTF-16 units of the text, reports the count
//     through the native EnvTest::Output (when asked), returns it;
//   init(): leaves nInitResult in r0 (or divides by zero);
//   Add(pBlock, n): adds n to the 64-bit value at pBlock, returns the sum;
//   Answer(x): returns the native EnvTestPlugin::Answer(x);
//   IsRunning(): returns the native SSystem::Thread::IsRunning(0);
//   Fault(x): x / 0;
//   Break() (when asked): an interrupt request (FD), then returns 77.
inline Bytes BuildModule(const ModuleShape& shape = {}) {
    using VCSMirel2Processor::MEMORY_64;
    using VCSMirel2Processor::MEMORY_UINT16;
    using VCSMirel2Processor::REG_ACC;
    using VCSMirel2Processor::REG_SP;
    VmTest::VmAssembler a;
    VmTest::ModuleWriter writer;
    std::vector<uint32_t> nativeRefs;
    const std::vector<std::u16string> natives = {u"EnvTest::Output", u"EnvTestPlugin::Answer",
                                                 u"SSystem::Thread::IsRunning"};
    auto sysCall = [&](uint32_t nNative) {
        nativeRefs.push_back(a.Position() + 1);
        a.SysCall(nNative);
    };
    struct Function {
        std::u16string name;
        uint32_t nStart;
    };
    std::vector<Function> functions;
    auto begin = [&](const std::u16string& name) { functions.push_back({name, a.Position()}); };

    begin(u"main");
    const uint32_t nMain = a.Position();
    VmTest::VmAssembler::Label loop = a.NewLabel();
    VmTest::VmAssembler::Label done = a.NewLabel();
    if (shape.bMainBreaks) {
        a.Halt();
    }
    a.Load(MEMORY_64, REG_SP, 1, 8).MoveImm(2, 0);
    a.Bind(loop);
    // r4 = (r3 != 0): a conditional jump tests bit 0.
    a.Load(MEMORY_UINT16, 1, 3).Move(4, 3).Binary(0xC0, 4, VCSMirel2Processor::REG_ZERO);
    a.JumpIfClear(4, done);
    a.AddImm(1, 1, 2).AddImm(2, 2, 1).Jump(loop);
    a.Bind(done);
    if (shape.bOutput) {
        a.Push(2);
        sysCall(0);
        a.AddSp(8);
    }
    a.Move(REG_ACC, 2).Ret();

    begin(u"init");
    const uint32_t nInit = a.Position();
    if (shape.bInitKeepsR0) {
        a.Ret();
    } else if (shape.bInitFaults) {
        a.MoveImm(1, 1).MoveImm(2, 0).Binary(0xA3, 1, 2).Move(REG_ACC, 1).Ret();
    } else {
        a.MoveImm(REG_ACC, shape.nInitResult).Ret();
    }

    begin(u"Add");
    a.Load(MEMORY_64, REG_SP, 1, 8).Load(MEMORY_64, 1, 2).Load(MEMORY_64, REG_SP, 3, 16);
    a.Binary(0xA0, 2, 3).Store(MEMORY_64, 1, 2).Move(REG_ACC, 2).Ret();

    begin(u"Answer");
    a.Load(MEMORY_64, REG_SP, 1, 8).Push(1);
    sysCall(1);
    a.AddSp(8).Ret();

    begin(u"IsRunning");
    a.MoveImm(1, 0).Push(1);
    sysCall(2);
    a.AddSp(8).Ret();

    begin(u"Fault");
    const uint32_t nFault = a.Position();
    a.Load(MEMORY_64, REG_SP, 1, 8).MoveImm(2, 0).Binary(0xA3, 1, 2).Move(REG_ACC, 1).Ret();

    if (shape.bBreakFunction) {
        begin(u"Break");
        a.Halt().MoveImm(REG_ACC, 77).Ret();
    }
    const uint32_t nEnd = a.Position();
    for (uint32_t i = 0; i < shape.nPadding; ++i) {
        a.Nop();
    }

    writer.Header(0x4000, 0x10000, shape.bMain ? nMain : 0xFFFFFFFFu,
                  shape.bInit ? nInit : 0xFFFFFFFFu);
    writer.Add("image", a.Code());
    for (size_t i = 0; i < functions.size(); ++i) {
        const uint32_t nNext = i + 1 < functions.size() ? functions[i + 1].nStart : nEnd;
        writer.Function(functions[i].name, 0x20, functions[i].nStart,
                        int32_t(nNext - functions[i].nStart));
    }
    if (shape.bAttachFaults) {
        Bytes init;
        VmTest::ModuleWriter::Array(init, {nFault});
        VmTest::ModuleWriter::Array(init, {});
        writer.Add("initnfnc", init);
    }
    writer.Natives(natives, nativeRefs);
    return writer.Build();
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// An archive of plain (unencoded) files at its root; true when written.
inline bool WriteArchive(const std::string& path,
                         const std::vector<std::pair<std::string, Bytes>>& files) {
    using Orvix::MGLArchiveFile;
    SSystem::SFile* pFile = SSystem::SFile::OpenPlainFile(
        SSystem::SString(path.c_str()),
        SSystem::SFILE_OPEN_CREATE | SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_WRITE);
    if (pFile == nullptr) {
        return false;
    }
    MGLArchiveFile::Directory root;
    for (const auto& [name, data] : files) {
        MGLArchiveFile::FILE_INFO info{};
        info.SetAttributes(0);
        info.SetEncoding(MGLArchiveFile::encodeRaw);
        info.SetExtraLength(0);
        root.AddEntry(name.c_str(), info, nullptr);
    }
    MGLArchiveFile archive;
    if (archive.Open(pFile, true, 0x85, &root) != 0) {
        return false;
    }
    for (const auto& [name, data] : files) {
        if (archive.DescendFile(SSystem::SString(name.c_str()), nullptr, 1) != 0 ||
            archive.Write(data.data(), uint32_t(data.size())) != data.size() ||
            archive.AscendFile() != 0) {
            return false;
        }
    }
    return archive.Close() == 0;
}

}  // namespace EnvVmTest
