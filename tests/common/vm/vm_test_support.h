// Shared fixtures of the VM tests: a memory file, a concrete VM over the
// standard VM's object space, and an environment with settable values.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/base/vsl_file.h"
#include "common/base/vsl_file_interface.h"
#include "common/vm/vcs_object_heap.h"
#include "common/vm/vcs_standard_vm.h"

namespace VmTest {

// A file in memory, read and written through the system-layer interface.
class MemoryFile {
public:
    MemoryFile() {
        auto* p = new EMemoryFile();
        p->Create(0);
        m_pFile = new SVSLFileInterface(p, true);
    }
    explicit MemoryFile(const std::vector<uint8_t>& bytes) : MemoryFile() {
        if (!bytes.empty()) {
            m_pFile->Write(bytes.data(), uint32_t(bytes.size()));
        }
        Rewind();
    }
    ~MemoryFile() { delete m_pFile; }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    SSystem::SFileInterface* operator->() const { return m_pFile; }
    SSystem::SFileInterface* Get() const { return m_pFile; }
    void Rewind() { m_pFile->Seek(0, SSystem::SFILE_SEEK_BEGIN); }
    std::vector<uint8_t> Bytes() {
        uint64_t nPosition = m_pFile->GetPosition();
        std::vector<uint8_t> bytes(size_t(m_pFile->GetLength()));
        m_pFile->Seek(0, SSystem::SFILE_SEEK_BEGIN);
        if (!bytes.empty()) {
            m_pFile->Read(bytes.data(), uint32_t(bytes.size()));
        }
        m_pFile->Seek(int64_t(nPosition), SSystem::SFILE_SEEK_BEGIN);
        return bytes;
    }

private:
    SSystem::SFileInterface* m_pFile;
};

// An application environment with settable VM settings and a file
// namespace that answers by name.
class TestEnvironment : public SSystem::SEnvironment {
public:
    uint32_t GetInitStackSize() override { return m_nStack; }
    uint32_t GetHeapSize() override { return m_nHeap; }
    uint32_t GetMaxHeapBlock() override { return m_nMaxBlock; }
    SSystem::SFileInterface* OpenFile(const char16_t*, uint32_t) override { return nullptr; }
    bool IsExistingFile(const char16_t* pwszPath) override {
        return SSystem::SString(pwszPath) == u"exists";
    }
    int QueryFileState(const char16_t*, SSystem::FILE_STATE&) override { return 0; }
    SSystem::SString& GetFullPath(SSystem::SString& strOutput, const char16_t* pwszPath) override {
        strOutput = u"resolved/";
        strOutput.AppendText(pwszPath);
        return strOutput;
    }

    uint32_t m_nStack = 8192;
    uint32_t m_nHeap = 61440;
    uint32_t m_nMaxBlock = 8192;
};

// The standard VM with waits, reports and the environment stubbed.
class TestVM : public VCSMirel2::StandardVM {
public:
    const char16_t* GetVMClassName() const override { return u"TestVM"; }
    void ReportUnhandledException(VCSMirel2::Context*, const char16_t*) override {}
    SSystem::SEnvironment* GetEnvironment() override {
        return m_pEnvironment != nullptr ? m_pEnvironment : StandardVM::GetEnvironment();
    }

    SSystem::SEnvironment* m_pEnvironment = nullptr;
};

inline void PutU32(std::vector<uint8_t>& bytes, uint32_t n) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(uint8_t(n >> (8 * i)));
    }
}

inline uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace VmTest
