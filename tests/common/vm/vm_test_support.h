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
    // Only the interface is kept in m_pFile; the EMemoryFile is reached through it from here on.
    MemoryFile() {
        auto* p = new EMemoryFile();
        p->Create(0);
        m_pFile = new SVSLFileInterface(p, true);
    }
    // Delegates first, so m_pFile exists before the bytes are written through it.
    explicit MemoryFile(const std::vector<uint8_t>& bytes) : MemoryFile() {
        if (!bytes.empty()) {
            m_pFile->Write(bytes.data(), uint32_t(bytes.size()));
        }
        // Writing leaves the position at the end; without this the first read would start behind
        // the data.
        Rewind();
    }
    ~MemoryFile() { delete m_pFile; }
    // The destructor deletes m_pFile, so a copy would delete the same interface twice.
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    SSystem::SFileInterface* operator->() const { return m_pFile; }
    SSystem::SFileInterface* Get() const { return m_pFile; }
    void Rewind() { m_pFile->Seek(0, SSystem::SFILE_SEEK_BEGIN); }
    // Returns the whole content whatever the current position, then puts the position back, so a
    // test can look at the bytes in the middle of reading or writing. After an 8-byte save the
    // position is 8: all 8 bytes come back and the position is 8 again.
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

// The sizes are plain fields read at each call, so a test sets them before the VM asks. No file
// can be opened, and only the path "exists" is reported as existing.
class TestEnvironment : public VCSMirel2::VMEnvironment {
public:
    uint32_t GetInitialStackSize() override { return m_nStack; }
    uint32_t GetHeapSize() override { return m_nHeap; }
    uint32_t GetMaxHeapBlock() override { return m_nMaxBlock; }
    SSystem::SFileInterface* OpenFile(const char16_t*, uint32_t) override { return nullptr; }
    bool IsExistingFile(const char16_t* pwszPath) override {
        return SSystem::SString(pwszPath) == u"exists";
    }
    int QueryFileState(const char16_t*, SSystem::FILE_STATE&) override { return 0; }
    // Replaces what strOutput held: "a.mx" gives "resolved/a.mx".
    void ResolvePath(SSystem::SString& strOutput, const char16_t* pwszPath) override {
        strOutput = u"resolved/";
        strOutput.AppendText(pwszPath);
    }

    uint32_t m_nStack = 8192;
    uint32_t m_nHeap = 61440;
    uint32_t m_nMaxBlock = 8192;
};

// The standard VM's object space with the remaining operations stubbed and
// the built-in object constructors registered.
class TestVM : public VCSMirel2::StandardVM {
public:
    TestVM() {
        RegisterObjectConstructor(u"SSystem::Buffer", &vcs_new_object_SSystem_Buffer);
        RegisterObjectConstructor(u"SSystem::DualBuffer", &vcs_new_object_SSystem_DualBuffer);
        RegisterObjectConstructor(u"SSystem::Reference", &vcs_new_object_SSystem_Reference);
        RegisterObjectConstructor(u"SSystem::HeapBuffer", &vcs_new_object_SSystem_HeapBuffer);
    }
    const char16_t* GetVMClassName() const override { return u"TestVM"; }
    // A non-null result is the error text, so each system call fails.
    const char16_t* SystemCall(VCSMirel2::Context*, uint32_t, uint64_t*) override {
        return u"no system calls";
    }
    int WaitWhileRunning(VCSMirel2::Context*, SSystem::SSynchronismInterface*, uint32_t) override {
        return 0;
    }
    void ReportUnhandledException(VCSMirel2::Context*, const char16_t*) override {}
    uint64_t GetFunctionAddress(const char16_t*, const char16_t*) override { return 0; }
    VCSMirel2::VMEnvironment* GetEnvironment() override { return m_pEnvironment; }

    // Not owned: the test sets it and keeps the environment alive while the VM uses it. Until then
    // GetEnvironment gives null.
    VCSMirel2::VMEnvironment* m_pEnvironment = nullptr;
};

// Appends the low byte first, whatever the host's byte order: 0x10000000 becomes 00 00 00 10.
inline void PutU32(std::vector<uint8_t>& bytes, uint32_t n) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(uint8_t(n >> (8 * i)));
    }
}

// Reverses PutU32; p must have four readable bytes. Each byte is widened before its shift, since a
// top byte of 0x80 or more shifted by 24 would not fit a signed int.
inline uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace VmTest
