// The argument handling that the sound, audio and media natives share:
// volume arrays (n x 4 bytes, mapped in 64 bits, passed as host copies) and
// data buffers used inside one VM-memory scope for the engine call that
// copies them.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/system/s_file_interface.h"
#include "common/vm/vcs_virtual_machine.h"
#include "common/vm_bindings/vcs_native_frame.h"

namespace VCSMirel2 {

// How a volume or data argument turned out.
enum class MediaArg { kNull, kOk, kFailed };

// Reads a volume array (n floats) into a host copy: kNull for a null pointer
// or a count of 0 (the engine then gets null), kFailed when a non-null
// pointer does not hold n x 4 bytes.
inline MediaArg vcsMediaReadVolumes(Context* c, uint64_t nPointer, uint32_t nCount,
                                    std::vector<float>& volumes) {
    volumes.clear();
    if (nPointer == 0 || nCount == 0) {
        return MediaArg::kNull;
    }
    // The VM range first: the count is the program's, and only what its
    // memory holds is worth an array.
    if (vcsCheckPointer(c, nPointer, uint64_t(nCount) * 4) != VM_MAP_OK) {
        return MediaArg::kFailed;
    }
    volumes.resize(nCount);
    if (vcsCopyFromVM(c, nPointer, volumes.data(), uint64_t(nCount) * 4) != VM_MAP_OK) {
        volumes.clear();
        return MediaArg::kFailed;
    }
    return MediaArg::kOk;
}

// Checks a volume array that the engine fills: the same cases, with a
// zeroed host array of n floats for kOk.
inline MediaArg vcsMediaPrepareVolumes(Context* c, uint64_t nPointer, uint32_t nCount,
                                       std::vector<float>& volumes) {
    volumes.clear();
    if (nPointer == 0 || nCount == 0) {
        return MediaArg::kNull;
    }
    if (vcsCheckPointer(c, nPointer, uint64_t(nCount) * 4) != VM_MAP_OK) {
        return MediaArg::kFailed;
    }
    volumes.assign(nCount, 0.0f);
    return MediaArg::kOk;
}

// A data buffer mapped in the caller's scope for nBytes: null for a null
// pointer or 0 bytes; kFailed for a non-null pointer that does not hold
// them (an error only then).
inline MediaArg vcsMediaMapData(const VMMemoryScope& scope, uint64_t nPointer, uint32_t nBytes,
                                void** ppHost) {
    *ppHost = nullptr;
    if (nPointer == 0 || nBytes == 0) {
        return MediaArg::kNull;
    }
    if (scope.Map(nPointer, nBytes, ppHost) != VM_MAP_OK) {
        *ppHost = nullptr;
        return MediaArg::kFailed;
    }
    return MediaArg::kOk;
}

// A 16-byte record copied from VM memory: kNull, kOk or kFailed.
inline MediaArg vcsMediaReadRecord(Context* c, uint64_t nPointer, void* pRecord, uint32_t nBytes) {
    std::memset(pRecord, 0, nBytes);
    if (nPointer == 0) {
        return MediaArg::kNull;
    }
    return vcsCopyFromVM(c, nPointer, pRecord, nBytes) == VM_MAP_OK ? MediaArg::kOk
                                                                    : MediaArg::kFailed;
}

// The calling VM's files as an opener: a player opens its path through the
// VM (and so through the VM's environment); the other path operations are
// not used by players and fail.
class VMPathOpener : public SSystem::SFileOpener {
public:
    explicit VMPathOpener(VirtualMachine* pVM) : m_pVM(pVM) {}
    SSystem::SFileInterface* NewOpen(const char16_t* pwszPath, uint32_t nMode) override {
        return m_pVM != nullptr ? m_pVM->OpenFile(pwszPath, nMode) : nullptr;
    }
    bool IsExistingFile(const char16_t* pwszPath) override {
        std::unique_ptr<SSystem::SFileInterface> p(
            NewOpen(pwszPath, SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ));
        return p != nullptr;
    }
    int QueryFileState(const char16_t*, SSystem::FILE_STATE&) override { return 1; }
    void ListFiles(SSystem::SStringArray&, const char16_t*) override {}
    void ListDirectories(SSystem::SStringArray&, const char16_t*) override {}
    int RemoveFile(const char16_t*) override { return 1; }
    int CreateDirectory(const char16_t*, uint32_t) override { return 1; }
    int RemoveDirectory(const char16_t*) override { return 1; }
    int RenameFile(const char16_t*, const char16_t*) override { return 1; }
    int GetFullPath(SSystem::SString& strFull, const char16_t* pwszPath) override {
        strFull = SSystem::SString(pwszPath != nullptr ? pwszPath : u"");
        return 0;
    }

private:
    VirtualMachine* m_pVM;
};

}  // namespace VCSMirel2
