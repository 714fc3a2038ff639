// The file wrappers of VM programs: an open file, a file over a block of the
// VM's own memory, and an HTTP request whose body reads as a file. Casting a
// wrapper to any class it is not (SFileInterface, SHttpFileInterface, the
// trap) gives its held file, so natives cast the wrapper straight to the
// file interfaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/system/s_file_opener.h"
#include "common/system/s_http_file.h"
#include "common/system/s_string.h"
#include "common/vm/vcs_object.h"
#include "common/vm/vcs_virtual_machine.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

// The file a wrapper holds, shared with the natives that use it: an owned
// file is deleted with its last holder, so a native that blocks on the file
// keeps it alive after the VM released the wrapper, and learns of the
// release from the hold.
class QGX_EXPORT FileHold {
public:
    FileHold(SSystem::SFileInterface* pFile, bool bOwned) : m_pFile(pFile), m_bOwned(bOwned) {}
    ~FileHold();
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;

    SSystem::SFileInterface* GetFile() const { return m_pFile; }
    void SetOwned(bool bOwned) { m_bOwned = bOwned; }
    // The VM released the wrapper: natives waiting on the file leave.
    void MarkReleased() { m_bReleased.store(true, std::memory_order_seq_cst); }
    bool IsReleased() const { return m_bReleased.load(std::memory_order_seq_cst); }

private:
    SSystem::SFileInterface* m_pFile;
    bool m_bOwned;
    std::atomic<bool> m_bReleased{false};
};

class QGX_EXPORT FileObject : public Object {
    VSL_DECLARE_DYNAMIC(FileObject)
public:
    FileObject() = default;
    // Holds the file (deleted with the wrapper when owned).
    FileObject(const char16_t* pwszPath, SSystem::SFileInterface* pFile, uint32_t nMode,
               bool bOwned);
    ~FileObject() override;

    // Replaces the held file (the old one is deleted when owned).
    void AttachFile(const char16_t* pwszPath, SSystem::SFileInterface* pFile, uint32_t nMode,
                    bool bOwned);
    SSystem::SFileInterface* GetFile() const { return m_pFile; }
    // The held file for a native's use (null without one); taken while the
    // VM's lock from the handle lookup is held.
    std::shared_ptr<FileHold> GetHold() const { return m_pHold; }
    const SSystem::SString& GetPath() const { return m_strPath; }
    uint32_t GetMode() const { return m_nMode; }

    const char16_t* GetVMClassName() const override { return u"SSystem::File"; }
    // Tells the keepers of this wrapper (KeptObject) before the VM deletes it,
    // and the natives that still use its file (their blocking reads and
    // writes then fail).
    void DetachFromVM(VirtualMachine* pVM, Context* pContext) override;
    // The path (32-bit length and its units); with a path, the open mode
    // (32 bits) and the position (64 bits).
    int SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int SaveFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                      Context* pContext) override;
    // Reads the path back (its length checked against the bytes left before
    // anything is allocated), lets go of the held file and, with a path,
    // opens it again through the VM with the saved mode and seeks to the
    // saved position. A file that does not open leaves no file; the load
    // still succeeds. 1 for a short or malformed record.
    int LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int LoadFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                      Context* pContext) override;

protected:
    // Reads the saved path, mode and position; false for a short record.
    bool ReadSavedPath(SSystem::SFileInterface* pFile, SSystem::SString& strPath, bool& bNull);
    void ReleaseFile();

    SSystem::SString m_strPath;
    SSystem::SFileInterface* m_pFile = nullptr;
    std::shared_ptr<FileHold> m_pHold;  // holds m_pFile (and deletes it when owned)
    uint32_t m_nMode = 0;
    bool m_bOwned = false;
};

// A view of a file wrapper's file for an engine object that reads it during
// and after a native call (an audio decoder made from the file): when the
// file may block for ever (a pipe, a socket, an HTTP body), the view's reads
// and writes run on pooled threads piece by piece, as the file natives'
// do, and once VM code releases the wrapper they end at once, short (the
// stream call still waiting keeps the file until it returns). The view holds
// the file; everything else goes straight to it. Null (the file is to be
// used as it is) for an object that is no file wrapper or a file that
// never blocks. Owned by the caller.
QGX_EXPORT SSystem::SFileInterface* vcsNewReleasableFileView(Object* pWrapper);

class QGX_EXPORT MemoryReferenceFileObject : public FileObject {
    VSL_DECLARE_DYNAMIC(MemoryReferenceFileObject)
public:
    // A memory file over a block of VM memory. Every read and write maps the
    // block's VM pointer and length again (in a VMMemoryScope), so a block
    // that moved or grew is followed and one that was freed reads and writes
    // nothing; writes never extend it.
    class QGX_EXPORT FileTrap : public SSystem::SMemoryReferenceFile {
        VSL_DECLARE_DYNAMIC(FileTrap)
    public:
        explicit FileTrap(VirtualMachine* pVM) : m_pVM(pVM) {}
        ~FileTrap() override;

        // Binds the trap to a VM block (mapped once to check it); the
        // position is kept.
        void AttachVMMemory(uint64_t nPointer, uint32_t nLength);
        uint64_t GetVMPointer() const { return m_nPointer; }
        uint32_t GetVMLength() const { return m_nLength; }

        uint32_t Read(void* pBuffer, uint32_t nBytes) override;
        uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
        // A new trap on the same VM block at position 0.
        SSystem::SFileInterface* Duplicate() override;
        uint64_t GetLength() override { return m_nLength; }
        uint64_t Seek(int64_t nOffset, int32_t nOrigin) override;
        uint64_t GetPosition() override { return m_nPosition; }
        bool IsSeekable() override { return true; }
        int SetEndOfFile() override;

    private:
        // Copies between the VM block at the position and a host buffer.
        uint32_t Transfer(void* pBuffer, uint32_t nBytes, bool bWrite);

        VirtualMachine* m_pVM;
        uint64_t m_nPointer = 0;
        uint32_t m_nLength = 0;
        uint32_t m_nPosition = 0;
    };

    explicit MemoryReferenceFileObject(VirtualMachine* pVM);
    ~MemoryReferenceFileObject() override;

    FileTrap* GetTrap() const { return m_pTrap; }
    const char16_t* GetVMClassName() const override { return u"SSystem::MemoryReferenceFile"; }
    // The file record, then the trap's VM pointer (64) and length (64).
    int SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;

private:
    FileTrap* m_pTrap;
};

class QGX_EXPORT HttpFileObject : public FileObject {
    VSL_DECLARE_DYNAMIC(HttpFileObject)
public:
    HttpFileObject();
    ~HttpFileObject() override;

    const char16_t* GetVMClassName() const override { return u"SSystem::HttpFile"; }
    // After a load the wrapper holds no request: its natives fail their
    // this check until VM code makes a new object.
    int LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
};

// The folder natives' path inside the environment's save folder: with the
// environment's write switch off, a path is confined the way the
// environment confines its own opens (drive part and leading separators
// dropped, a ".." component refused: false); with it on, the path as given.
QGX_EXPORT bool vcsConfineSavePath(SSystem::SEnvironment* pEnvironment, SSystem::SString& strOut,
                                   const char16_t* pwszPath);

}  // namespace VCSMirel2

// The natives and constructors of the file family.
#define VCS_FILE_NATIVE(Name) \
    QGX_EXPORT_C const char16_t* vcs_nakedcall_SSystem_##Name(VCSMirel2::Context* c, uint64_t* a)
VCS_FILE_NATIVE(File_NewOpen);
VCS_FILE_NATIVE(File_IsExistingFile);
VCS_FILE_NATIVE(File_QueryFileState);
VCS_FILE_NATIVE(File_RemoveFile);
VCS_FILE_NATIVE(File_ListFiles);
VCS_FILE_NATIVE(File_ListDirectories);
VCS_FILE_NATIVE(File_CreateDirectory);
VCS_FILE_NATIVE(File_RemoveDirectory);
VCS_FILE_NATIVE(File_RenameFile);
VCS_FILE_NATIVE(File_GetDefaultDirectory);
VCS_FILE_NATIVE(File_Duplicate);
VCS_FILE_NATIVE(File_Read);
VCS_FILE_NATIVE(File_Write);
VCS_FILE_NATIVE(File_IsSeekable);
VCS_FILE_NATIVE(File_GetLength);
VCS_FILE_NATIVE(File_Seek);
VCS_FILE_NATIVE(File_GetPosition);
VCS_FILE_NATIVE(File_SetEndOfFile);
VCS_FILE_NATIVE(File_GetFileTime);
VCS_FILE_NATIVE(File_SetFileTime);
VCS_FILE_NATIVE(MemoryReferenceFile_AttachMemory);
VCS_FILE_NATIVE(HttpFile_SetRequest);
VCS_FILE_NATIVE(HttpFile_SetSendData);
VCS_FILE_NATIVE(HttpFile_AddHeader);
VCS_FILE_NATIVE(HttpFile_Connect);
VCS_FILE_NATIVE(HttpFile_SendRequest);
VCS_FILE_NATIVE(HttpFile_QueryStatusCode);
VCS_FILE_NATIVE(HttpFile_QueryContentLength);
VCS_FILE_NATIVE(HttpFile_QueryContentType);
VCS_FILE_NATIVE(HttpFile_QueryContentTransferEncoding);
VCS_FILE_NATIVE(HttpFile_QueryContentDate);
VCS_FILE_NATIVE(HttpFile_QueryContentLastModified);
#undef VCS_FILE_NATIVE
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_SSystem_File(VCSMirel2::Context* c,
                                                            uint32_t nClassIndex);
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_SSystem_MemoryReferenceFile(VCSMirel2::Context* c,
                                                                           uint32_t nClassIndex);
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_SSystem_HttpFile(VCSMirel2::Context* c,
                                                                uint32_t nClassIndex);
