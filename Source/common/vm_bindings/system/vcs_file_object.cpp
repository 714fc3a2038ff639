/*
 * Wraps host files as objects of the virtual machine and carries them through saved states.
 * AttachFile and ReleaseFile change the raw pointer and the shared hold together, since the hold
 * decides when an owned file is deleted. A saved record begins with a length-prefixed path, and
 * mode and position follow only if that path is not empty, so every loader has to consume the same
 * fields in the same order. One variant reads and writes a block of VM memory through a stored VM
 * pointer and length, and another holds an HTTP file. The closing function picks the path used for
 * saving.
 */
#include "common/vm_bindings/system/vcs_file_object.h"

#include <cstring>
#include <vector>

#include "common/environment/s_environment.h"
#include "common/system/s_file.h"
#include "common/vm/vcs_context.h"
#include "common/vm_bindings/vcs_native_frame.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::MemoryReferenceFileObject, "VCSMirel2::MemoryReferenceFileObject",
                      VCSMirel2::FileObject)
VSL_IMPLEMENT_DYNAMIC(VCSMirel2::MemoryReferenceFileObject::FileTrap,
                      "VCSMirel2::MemoryReferenceFileObject::FileTrap",
                      SSystem::SMemoryReferenceFile)
VSL_IMPLEMENT_DYNAMIC(VCSMirel2::HttpFileObject, "VCSMirel2::HttpFileObject", VCSMirel2::FileObject)

// FileObject answers its own classes and forwards every other one to the
// held file.
VSLRuntimeClass VCSMirel2::FileObject::m_RuntimeClass = {
    "VCSMirel2::FileObject", &VCSMirel2::Object::m_RuntimeClass, nullptr};

namespace VCSMirel2 {

const VSLRuntimeClass* FileObject::GetRuntimeClass() const {
    return &m_RuntimeClass;
}

const char* FileObject::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

// The object's own classes are tested first, so the held file is asked only about classes the
// wrapper does not answer itself. Without a file, those classes give false.
bool FileObject::IsKindOf(const VSLRuntimeClass* pClass) const {
    if (VSLRuntime::KindList<FileObject, Object>::IsKindOf(this, pClass)) {
        return true;
    }
    return m_pFile != nullptr && m_pFile->IsKindOf(pClass);
}

void* FileObject::DynamicCast(const VSLRuntimeClass* pClass) {
    if (void* p = VSLRuntime::KindList<FileObject, Object>::DynamicCast(this, pClass)) {
        return p;
    }
    // The result can point into the held file instead of this object, so it lasts only as long as
    // that file does.
    return m_pFile != nullptr ? m_pFile->DynamicCast(pClass) : nullptr;
}

// ---------------------------------------------------------------------------
// FileHold

FileHold::~FileHold() {
    // Runs when the last shared reference to the hold goes, which can be later than the object's
    // own ReleaseFile. A file that is not owned is left to whoever supplied it.
    if (m_bOwned && m_pFile != nullptr) {
        delete m_pFile;
    }
}

// ---------------------------------------------------------------------------
// FileObject

FileObject::FileObject(const char16_t* pwszPath, SSystem::SFileInterface* pFile, uint32_t nMode,
                       bool bOwned) {
    AttachFile(pwszPath, pFile, nMode, bOwned);
}

FileObject::~FileObject() {
    ReleaseFile();
}

void FileObject::ReleaseFile() {
    // A native still using the file keeps it until it leaves.
    m_pHold.reset();
    // The pointer is only cleared here, because deletion belongs to the hold. Path and mode stay,
    // so a later SaveState still writes them, with position 0.
    m_pFile = nullptr;
    m_bOwned = false;
}

void FileObject::AttachFile(const char16_t* pwszPath, SSystem::SFileInterface* pFile,
                            uint32_t nMode, bool bOwned) {
    // Attaching the file that is already held only updates path, mode and ownership. Releasing it
    // first could delete the very object that is about to be stored.
    if (pFile != m_pFile) {
        ReleaseFile();
        if (pFile != nullptr) {
            m_pHold = std::make_shared<FileHold>(pFile, bOwned);
        }
    } else if (m_pHold != nullptr) {
        m_pHold->SetOwned(bOwned);
    }
    m_strPath.AssignText(pwszPath != nullptr ? pwszPath : u"");
    m_pFile = pFile;
    m_nMode = nMode;
    m_bOwned = bOwned;
}

void FileObject::DetachFromVM(VirtualMachine* pVM, Context* pContext) {
    // Calls waiting on the file leave first: a keeper's release callback may
    // wait for a call that reads the file (a decoder's).
    if (m_pHold != nullptr) {
        m_pHold->MarkReleased();
    }
    // Keepers are told while the path, file and hold are still in place; the file is not released
    // in this method.
    KeptObject::NotifyKeepers(this);
    Object::DetachFromVM(pVM, pContext);
}

// Writes the path length in UTF-16 units, the text, the mode and the position, and returns 0 on
// success. The path "ab" gives 4 + 4 + 4 + 8 = 20 bytes, while an empty path gives just the 4-byte
// zero length.
int FileObject::SaveState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    const uint32_t nLength = m_strPath.GetLength();
    if (!vcsWriteU32(pFile, nLength)) {
        return 1;
    }
    if (nLength != 0 && pFile->Write(m_strPath.GetText(), nLength * 2) != nLength * 2) {
        return 1;
    }
    if (nLength != 0) {
        const uint64_t nPosition = m_pFile != nullptr ? m_pFile->GetPosition() : 0;
        if (!vcsWriteU32(pFile, m_nMode) || !vcsWriteU64(pFile, nPosition)) {
            return 1;
        }
    }
    return 0;
}

int FileObject::SaveFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                              Context* pContext) {
    return SaveState(pFile, pVM, pContext);
}

bool FileObject::ReadSavedPath(SSystem::SFileInterface* pFile, SSystem::SString& strPath,
                               bool& bNull) {
    uint32_t nLength;
    bNull = false;
    if (!vcsReadU32(pFile, nLength)) {
        return false;
    }
    // This marker for a null path has to be tested before the range check, which would reject it
    // as a length. The caller gets an empty string with bNull set.
    if (nLength == 0xFFFFFFFFu) {
        bNull = true;
        strPath.AssignText(u"");
        return true;
    }
    // A saved state is outside data: the length must fit the bytes left
    // before anything is allocated for it.
    if (uint64_t(nLength) * 2 > vcsRemainingBytes(pFile) || nLength > 0x3FFFFFFF) {
        return false;
    }
    if (nLength == 0) {
        strPath.AssignText(u"");
        return true;
    }
    std::vector<char16_t> units(nLength);
    if (pFile->Read(units.data(), nLength * 2) != nLength * 2) {
        return false;
    }
    strPath.AssignText(units.data(), int(nLength));
    return true;
}

int FileObject::LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context*) {
    SSystem::SString strPath;
    bool bNull;
    if (!ReadSavedPath(pFile, strPath, bNull)) {
        return 1;
    }
    // The old file is dropped only once the path has been read, so a failure before this point
    // leaves the object as it was. A failure after it leaves the new path with mode 0 and no file.
    ReleaseFile();
    m_strPath = strPath;
    m_nMode = 0;
    if (strPath.IsEmpty()) {
        return 0;
    }
    uint32_t nMode;
    uint64_t nPosition;
    if (!vcsReadU32(pFile, nMode) || !vcsReadU64(pFile, nPosition)) {
        return 1;
    }
    m_nMode = nMode;
    // The file exists since it was opened before the save: opening it again
    // must not replace it, so the create bits go.
    const uint32_t nOpenMode =
        nMode & ~uint32_t(SSystem::SFILE_OPEN_CREATE | SSystem::SFILE_OPEN_CREATE_DIRS);
    SSystem::SFileInterface* pOpened = pVM != nullptr ? pVM->OpenFile(strPath, nOpenMode) : nullptr;
    // A file that cannot be opened does not fail the load: the object keeps its path and mode
    // without a file, and the method still returns 0.
    if (pOpened != nullptr) {
        // The saved mode is stored, not the reduced one used for opening, so the next save writes
        // the create bits again.
        AttachFile(strPath, pOpened, nMode, true);
        pOpened->Seek(int64_t(nPosition), SSystem::SFILE_SEEK_BEGIN);
    }
    return 0;
}

int FileObject::LoadFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                              Context* pContext) {
    return LoadState(pFile, pVM, pContext);
}

// ---------------------------------------------------------------------------
// MemoryReferenceFileObject

MemoryReferenceFileObject::FileTrap::~FileTrap() = default;

// Only the VM pointer and length are kept, and the block is not looked up until a transfer. The
// position is left alone, so if it lies at or past a shorter new length, transfers return 0 until
// a Seek.
void MemoryReferenceFileObject::FileTrap::AttachVMMemory(uint64_t nPointer, uint32_t nLength) {
    m_nPointer = nPointer;
    m_nLength = nLength;
}

// Shared path of Read and Write. Returns the bytes moved, which may be fewer than asked, and 0 for
// every refusal; the position advances only after a copy.
uint32_t MemoryReferenceFileObject::FileTrap::Transfer(void* pBuffer, uint32_t nBytes,
                                                       bool bWrite) {
    if (m_pVM == nullptr || nBytes == 0 || pBuffer == nullptr) {
        return 0;
    }
    // The block is mapped again at every transfer, inside a scope over the
    // VM's memory; the host side is the caller's own buffer.
    VMMemoryScope scope(nullptr);
    if (!scope.IsAdmitted()) {
        return 0;
    }
    void* pHost = nullptr;
    BUFFER_INFO info{};
    m_pVM->Lock();
    const int nFound = m_pVM->GetMemoryInfo(info, vcsPointerHandle(m_nPointer));
    m_pVM->Unlock();
    if (nFound == 0 || info.m_pHost == nullptr) {
        return 0;
    }
    // Distance of the pointer from the start of its block. With offset 0x120 and base 0x100, d is
    // 0x20, and a length of 0x40 needs a block of at least 0x60 bytes. An offset below the base
    // wraps and shows up as negative, and the 64-bit sum cannot wrap.
    const uint32_t d = vcsPointerOffset(m_nPointer) - info.m_nBase;
    if (int32_t(d) < 0 || uint64_t(d) + m_nLength > info.m_nSize) {
        return 0;  // the block no longer holds the length
    }
    pHost = static_cast<uint8_t*>(info.m_pHost) + d;
    if (m_nPosition >= m_nLength) {
        return 0;
    }
    // Cuts the request at the end of the range: with length 100 and position 90, a request for 20
    // bytes moves 10 and leaves the position at 100.
    uint32_t n = m_nLength - m_nPosition;
    if (n > nBytes) {
        n = nBytes;
    }
    uint8_t* pAt = static_cast<uint8_t*>(pHost) + m_nPosition;
    if (bWrite) {
        std::memmove(pAt, pBuffer, n);
    } else {
        std::memmove(pBuffer, pAt, n);
    }
    m_nPosition += n;
    return n;
}

uint32_t MemoryReferenceFileObject::FileTrap::Read(void* pBuffer, uint32_t nBytes) {
    return Transfer(pBuffer, nBytes, false);
}

uint32_t MemoryReferenceFileObject::FileTrap::Write(const void* pBuffer, uint32_t nBytes) {
    // The const can be cast away because Transfer only reads from the buffer when bWrite is true.
    return Transfer(const_cast<void*>(pBuffer), nBytes, true);
}

// The new trap refers to the same VM block, so writes through either show in both. The position is
// not carried over.
SSystem::SFileInterface* MemoryReferenceFileObject::FileTrap::Duplicate() {
    auto* p = new FileTrap(m_pVM);
    if (p != nullptr) {
        p->AttachVMMemory(m_nPointer, m_nLength);
    }
    return p;
}

// An origin other than current or end counts from the start. The result is held between 0 and the
// length: with length 100, an end-relative offset of -30 gives 70 and +10 gives 100. A sum that
// overflows or is negative gives 0.
uint64_t MemoryReferenceFileObject::FileTrap::Seek(int64_t nOffset, int32_t nOrigin) {
    int64_t nBase = 0;
    if (nOrigin == SSystem::SFILE_SEEK_CURRENT) {
        nBase = m_nPosition;
    } else if (nOrigin == SSystem::SFILE_SEEK_END) {
        nBase = m_nLength;
    }
    int64_t n;
    if (__builtin_add_overflow(nBase, nOffset, &n) || n < 0) {
        n = 0;
    }
    if (n > int64_t(m_nLength)) {
        n = m_nLength;
    }
    m_nPosition = uint32_t(n);
    return m_nPosition;
}

int MemoryReferenceFileObject::FileTrap::SetEndOfFile() {
    if (m_nPosition > m_nLength) {
        return 1;
    }
    // Shortens only the range this trap exposes; the VM block keeps its size and contents.
    m_nLength = m_nPosition;
    return 0;
}

MemoryReferenceFileObject::MemoryReferenceFileObject(VirtualMachine* pVM)
    : m_pTrap(new FileTrap(pVM)) {
    // The hold owns the trap, while m_pTrap is a second, non-owning pointer to it. That is why the
    // destructor does not delete it.
    AttachFile(u"", m_pTrap, 0, true);
}

MemoryReferenceFileObject::~MemoryReferenceFileObject() = default;

int MemoryReferenceFileObject::SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                                         Context* pContext) {
    if (FileObject::SaveState(pFile, pVM, pContext) != 0) {
        return 1;
    }
    // Pointer and length follow the base record, each as 64 bits, and LoadState reads them back in
    // that order.
    const uint64_t nPointer = m_pTrap != nullptr ? m_pTrap->GetVMPointer() : 0;
    const uint64_t nLength = m_pTrap != nullptr ? m_pTrap->GetVMLength() : 0;
    return vcsWriteU64(pFile, nPointer) && vcsWriteU64(pFile, nLength) ? 0 : 1;
}

int MemoryReferenceFileObject::LoadState(SSystem::SFileInterface* pFile, VirtualMachine*,
                                         Context*) {
    // The trap stays through the file record (only a path would replace it).
    SSystem::SString strPath;
    bool bNull;
    if (!ReadSavedPath(pFile, strPath, bNull)) {
        return 1;
    }
    // Mode and position are read only to move past them, so that the pointer and length are taken
    // from the right place in the stream.
    if (!strPath.IsEmpty()) {
        uint32_t nMode;
        uint64_t nPosition;
        if (!vcsReadU32(pFile, nMode) || !vcsReadU64(pFile, nPosition)) {
            return 1;
        }
    }
    uint64_t nPointer;
    uint64_t nLength;
    if (!vcsReadU64(pFile, nPointer) || !vcsReadU64(pFile, nLength)) {
        return 1;
    }
    if (m_pTrap != nullptr) {
        m_pTrap->AttachVMMemory(nPointer, uint32_t(nLength));
    }
    return 0;
}

// ---------------------------------------------------------------------------
// HttpFileObject

HttpFileObject::HttpFileObject() {
    AttachFile(u"", new SSystem::SHttpFile(), 0, true);
}

HttpFileObject::~HttpFileObject() = default;

int HttpFileObject::LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                              Context* pContext) {
    const int n = FileObject::LoadState(pFile, pVM, pContext);
    // The base load is run to consume the record and restore path and mode. Whatever file it
    // opened for that path is then dropped, so the object ends without a file whether or not the
    // load succeeded.
    ReleaseFile();
    return n;
}

// ---------------------------------------------------------------------------
// Path confinement

bool vcsConfineSavePath(SSystem::SEnvironment* pEnvironment, SSystem::SString& strOut,
                        const char16_t* pwszPath) {
    // With no environment, or one that allows writing to all files, the path passes through
    // unchanged, and null becomes an empty string. Otherwise the path is built by
    // MakeSaveDirectoryPath and its result tells the caller whether strOut can be used.
    if (pEnvironment == nullptr || pEnvironment->CanOpenAllFileForWriting()) {
        strOut.AssignText(pwszPath != nullptr ? pwszPath : u"");
        return true;
    }
    return SSystem::SEnvironment::MakeSaveDirectoryPath(strOut, pwszPath, true);
}

}  // namespace VCSMirel2
