// The File, MemoryReferenceFile and HttpFile natives.
//
// A method native uses the file of its wrapper through the wrapper's hold,
// taken under the VM's lock, so the file outlives the call even when another
// VM thread releases the wrapper meanwhile. Reads and writes of a stream that
// may wait for ever (a pipe, a terminal, a device, a socket, an HTTP body)
// run piece by piece on a pooled thread while the calling thread waits in
// slices: when the wrapper is released, the call fails at once with its
// this-pointer text, and the pooled thread lets go of the file when the
// stream returns.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/environment/s_environment.h"
#include "common/system/s_file.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_http_file.h"
#include "common/system/s_socket.h"
#include "common/system/s_thread.h"
#include "common/vm/vcs_context.h"
#include "common/vm/vcs_virtual_machine.h"
#include "common/vm_bindings/system/vcs_file_object.h"
#include "common/vm_bindings/vcs_native_frame.h"

using VCSMirel2::Context;
using VCSMirel2::FileObject;
using VCSMirel2::MemoryReferenceFileObject;
using VCSMirel2::vcsCheckPointer;
using VCSMirel2::vcsCopyFromVM;
using VCSMirel2::vcsCopyToVM;
using VCSMirel2::vcsReadInputText;
using VCSMirel2::vcsSetResultBool;
using VCSMirel2::vcsSetResultInt;
using VCSMirel2::vcsSetResultU64;
using VCSMirel2::vcsSlotCount;
using VCSMirel2::vcsSlotInt;
using VCSMirel2::VM_MAP_FAILED;
using VCSMirel2::VM_MAP_OK;
using VCSMirel2::VMArrayRecord;

namespace {

// Null when the context has no VM, which the callers treat as having no environment. The context
// itself must not be null.
SSystem::SEnvironment* FileNativeEnvironment(Context* c) {
    return c->vm != nullptr ? c->vm->GetEnvironment() : nullptr;
}

// The environment's save-folder opener, or null.
SSystem::SFileOpener* FileNativeSaveOpener(Context* c) {
    // Null here sends RemoveFile, CreateDirectory and RemoveDirectory to the plain file system
    // calls.
    SSystem::SEnvironment* pEnvironment = FileNativeEnvironment(c);
    return pEnvironment != nullptr ? pEnvironment->GetSaveDirectory() : nullptr;
}

using FileListing = void (*)(SSystem::SStringArray& names, const char16_t* pwszDirectory);

// The common body of ListFiles and ListDirectories, which differ in pfnList and the error texts.
// Slot 0 is the VM list that receives the names, slot 1 the directory. No result number is set:
// the names are the only output.
const char16_t* FileNativeList(Context* c, uint64_t* a, FileListing pfnList,
                               const char16_t* pwszRecordError, const char16_t* pwszPathError) {
    // Checked before the directory is read, so that a bad list pointer is reported without that
    // work.
    if (vcsCheckPointer(c, a[0], sizeof(VMArrayRecord)) == VM_MAP_FAILED) {
        return pwszRecordError;
    }
    SSystem::SString strPath;
    if (vcsReadInputText(c, a[1], strPath) == VM_MAP_FAILED) {
        return pwszPathError;
    }
    SSystem::SString strFull;
    // The VM turns the path into a full one; without a VM it is used as it was given.
    if (c->vm != nullptr) {
        c->vm->GetFullPath(strFull, strPath);
    } else {
        strFull = strPath;
    }
    SSystem::SStringArray names;
    pfnList(names, strFull);
    // This can still fail after the check above, because VM memory may change while the directory
    // is being read.
    if (VCSMirel2::vcsReturnTextList(c, a[0], names) == VM_MAP_FAILED) {
        return pwszRecordError;
    }
    return nullptr;
}

// The file of a handle for one native call: a file wrapper's file through
// its hold (kept alive for the call), any other object cast to the file
// interface as it is.
class FileNativeUse {
public:
    // A handle that leads to no file leaves both members empty, so the natives need just one test
    // of Get() or As().
    FileNativeUse(Context* c, uint64_t nSlot) {
        const uint32_t hObject = VCSMirel2::vcsSlotHandle(nSlot);
        if (hObject == 0 || c == nullptr || c->vm == nullptr) {
            return;
        }
        // Finding the object and taking its hold have to happen under one lock. Otherwise another
        // thread could release the wrapper between the two steps, and GetHold would be called on
        // an object that is gone.
        c->vm->Lock();
        try {
            VCSMirel2::Object* pObject = c->vm->GetObject(hObject);
            if (auto* pWrapper = vslDynamicCast<FileObject>(pObject)) {
                m_pHold = pWrapper->GetHold();
                m_pFile = m_pHold != nullptr ? m_pHold->GetFile() : nullptr;
            } else {
                // An object that is no file wrapper has no hold, so Hold() stays null and Read and
                // Write use their direct path for it.
                m_pFile = vslDynamicCast<SSystem::SFileInterface>(pObject);
            }
        } catch (...) {
            // An exception is turned into the empty state and goes no further, so that Unlock
            // below is reached on this path too.
            m_pHold.reset();
            m_pFile = nullptr;
        }
        c->vm->Unlock();
    }
    FileNativeUse(const FileNativeUse&) = delete;
    FileNativeUse& operator=(const FileNativeUse&) = delete;

    // A wrapper's file lasts at least as long as this object, so a native must not keep the
    // pointer after its use has ended.
    SSystem::SFileInterface* Get() const { return m_pFile; }
    template <class T>
    T* As() const {
        return vslDynamicCast<T>(m_pFile);
    }
    const std::shared_ptr<VCSMirel2::FileHold>& Hold() const { return m_pHold; }

private:
    std::shared_ptr<VCSMirel2::FileHold> m_pHold;
    SSystem::SFileInterface* m_pFile = nullptr;
};

// Streams whose reads and writes may wait for ever: sockets, HTTP bodies and
// files of no length (pipes, FIFOs, terminals and devices report none; an
// empty file only takes the slower path). Memory files never wait.
bool FileNativeMayBlock(SSystem::SFileInterface* pFile) {
    // The class tests come before the length, so that GetLength is not asked of a socket or an
    // HTTP body.
    if (vslDynamicCast<SSystem::SSocket>(pFile) != nullptr ||
        vslDynamicCast<SSystem::SHttpFileInterface>(pFile) != nullptr) {
        return true;
    }
    // Has to come before the length test: an empty memory file also has length 0 and would be sent
    // to a pooled thread for nothing.
    if (vslDynamicCast<SSystem::SMemoryReferenceFile>(pFile) != nullptr) {
        return false;
    }
    return pFile->GetLength() == 0;
}

// One piece of a read or write, done on a pooled thread. The job holds the
// file: after the caller has left, the pooled thread ends the stream call
// and lets go of the file (deleting it when the wrapper is gone).
struct FileTransferJob {
    // FileTransferEntry moves this out when it starts, so the waiting side must not read it once
    // the job has been handed over.
    std::shared_ptr<VCSMirel2::FileHold> pHold;
    bool bWrite = false;
    // Memory of the job itself. A transfer that outlives its caller works on this and touches
    // neither VM memory nor the caller's buffer.
    std::vector<uint8_t> bytes;
    std::mutex mutex;
    std::condition_variable cvDone;
    // Guarded by the mutex and set after nDone, so a waiter that sees true may read nDone and
    // bytes.
    bool bDone = false;
    uint32_t nDone = 0;
};

// Runs one job from start to end, either on a pooled thread or directly on the caller's when no
// thread could be had. It takes over pArgument, so it must run exactly once for each carrier.
void FileTransferEntry(void* pArgument) {
    std::shared_ptr<FileTransferJob> pJob;
    {
        // The argument is a shared_ptr allocated on the heap. The unique_ptr frees that carrier at
        // the end of the block, while the moved pJob keeps the job alive to the end of this
        // function, even when the caller has stopped waiting.
        std::unique_ptr<std::shared_ptr<FileTransferJob>> pCarried(
            static_cast<std::shared_ptr<FileTransferJob>*>(pArgument));
        pJob = std::move(*pCarried);
    }
    // The job's hold moves here and is let go before the caller hears of
    // the end: a caller that goes on to close or reopen the file must not
    // find it still held by this thread.
    std::shared_ptr<VCSMirel2::FileHold> pHold = std::move(pJob->pHold);
    // Both ways to a job have checked beforehand that the hold has a file, which is why there is
    // no test here.
    SSystem::SFileInterface* pFile = pHold->GetFile();
    const auto nBytes = uint32_t(pJob->bytes.size());
    // This call may wait for ever, so it is made without the job's mutex; the caller needs that
    // mutex to look at bDone and at the release.
    const uint32_t n = pJob->bWrite ? pFile->Write(pJob->bytes.data(), nBytes)
                                    : pFile->Read(pJob->bytes.data(), nBytes);
    pHold.reset();
    {
        std::lock_guard<std::mutex> lock(pJob->mutex);
        // The callers copy nDone bytes out of a buffer of nBytes, so a larger count is cut: 5000
        // reported for a piece of 4096 becomes 4096.
        pJob->nDone = std::min(n, nBytes);
        pJob->bDone = true;
    }
    // Sent after the lock is given up, so that the woken caller can take the mutex at once. The
    // local pJob keeps the condition variable alive meanwhile.
    pJob->cvDone.notify_all();
}

// Runs the job and waits for it in slices of 10 ms: false (the job left to
// itself) when the wrapper is released first.
bool FileNativeRunTransfer(const std::shared_ptr<FileTransferJob>& pJob) {
    // The caller holds the file for the call; the job's own hold goes to the
    // pooled thread.
    const VCSMirel2::FileHold* pHold = pJob->pHold.get();
    // Tested before a thread is taken, so that no further piece begins for a wrapper that has been
    // released.
    if (pHold->IsReleased()) {
        return false;
    }
    // The thread entry takes a bare pointer, so the shared_ptr travels in a heap copy that
    // FileTransferEntry deletes. It gives the pooled thread its own share of the job.
    auto* pCarried = new std::shared_ptr<FileTransferJob>(pJob);
    if (SSystem::SThread::BeginStockThread(&FileTransferEntry, pCarried) == nullptr) {
        // No thread to spare: the piece runs on the caller's thread.
        FileTransferEntry(pCarried);
        // The transfer is already complete here. While it ran, the caller was inside the stream
        // call itself, so a release could not cut the wait short.
        return true;
    }
    std::unique_lock<std::mutex> lock(pJob->mutex);
    // bDone is tested before the release, so a piece that has finished counts even when the
    // wrapper went at the same time.
    while (!pJob->bDone) {
        if (pHold->IsReleased()) {
            return false;
        }
        // The end of the transfer wakes this wait, but a release does not signal the variable. The
        // time limit is what gets the loop back to its release test, after about 10 ms.
        pJob->cvDone.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
}

// Read (bWrite false) or Write of nBytes at a VM pointer through pooled
// threads, as vcsReadStreamToVM and vcsWriteStreamFromVM do it on the
// caller's: the bytes moved, and bReleased when the wrapper went first.
uint64_t FileNativeTransferAside(Context* c, const std::shared_ptr<VCSMirel2::FileHold>& pHold,
                                 bool bWrite, uint64_t nPointer, uint64_t nBytes, bool& bReleased) {
    // Set at the start for every way out, so the natives may pass a variable that has no value
    // yet.
    bReleased = false;
    uint64_t nDone = 0;
    while (nDone < nBytes) {
        // Each piece is at most one bounce buffer long: with a buffer of B bytes, a request for 2B
        // + 10 goes as B, B and 10. The result is at most VM_BOUNCE_BUFFER_SIZE, which keeps the
        // cast to 32 bits exact.
        const auto nPiece =
            uint32_t(std::min<uint64_t>(nBytes - nDone, VCSMirel2::VM_BOUNCE_BUFFER_SIZE));
        // Each piece gets a new job, because an abandoned one still belongs to the pooled thread
        // that is working on it.
        auto pJob = std::make_shared<FileTransferJob>();
        pJob->pHold = pHold;
        pJob->bWrite = bWrite;
        pJob->bytes.resize(nPiece);
        if (bWrite && vcsCopyFromVM(c, nPointer + nDone, pJob->bytes.data(), nPiece) != VM_MAP_OK) {
            break;  // the VM freed or shrank the buffer meanwhile
        }
        if (!FileNativeRunTransfer(pJob)) {
            // The abandoned piece is not counted, although the pooled thread may still move its
            // bytes later.
            bReleased = true;
            break;
        }
        const uint32_t n = pJob->nDone;
        // The copy is made here on the calling thread, after the stream has returned, and the
        // destination may be gone by then. In that case only the earlier pieces are counted.
        if (!bWrite && n != 0 &&
            vcsCopyToVM(c, nPointer + nDone, pJob->bytes.data(), n) != VM_MAP_OK) {
            break;
        }
        nDone += n;
        // A short piece ends the request, because another round could wait although there is data
        // to hand over. If 100 bytes are wanted and a pipe gives 30, the caller gets 30 now.
        if (n < nPiece) {
            break;
        }
    }
    return nDone;
}

// Moves nBytes between a host buffer and the held file through pooled
// threads, piece by piece: the bytes moved, short once the wrapper went.
uint32_t FileHostTransferAside(const std::shared_ptr<VCSMirel2::FileHold>& pHold, bool bWrite,
                               void* pBuffer, uint32_t nBytes) {
    // Works like FileNativeTransferAside with plain copies in place of the VM ones, so only a
    // release or a short piece ends it early.
    auto* pBytes = static_cast<uint8_t*>(pBuffer);
    uint32_t nDone = 0;
    while (nDone < nBytes) {
        const auto nPiece = std::min<uint32_t>(nBytes - nDone, VCSMirel2::VM_BOUNCE_BUFFER_SIZE);
        auto pJob = std::make_shared<FileTransferJob>();
        pJob->pHold = pHold;
        pJob->bWrite = bWrite;
        pJob->bytes.resize(nPiece);
        if (bWrite) {
            // The job needs its own copy: after a release this function returns, and the caller
            // may free its buffer while the pooled thread is still writing.
            std::memcpy(pJob->bytes.data(), pBytes + nDone, nPiece);
        }
        // There is no flag for the release as in the VM variant; the caller sees only the smaller
        // count.
        if (!FileNativeRunTransfer(pJob)) {
            break;
        }
        const uint32_t n = pJob->nDone;
        if (!bWrite && n != 0) {
            // Reached only for a finished piece, so an abandoned read does not write to the
            // caller's buffer after this function has returned.
            std::memcpy(pBytes + nDone, pJob->bytes.data(), n);
        }
        nDone += n;
        if (n < nPiece) {
            break;
        }
    }
    return nDone;
}

// The releasable view (vcsNewReleasableFileView).
class ReleasableFileView : public SSystem::SFileInterface {
public:
    // pHold has already been moved from when m_pFile is set, so the file is taken from m_pHold.
    // This relies on m_pHold being declared before m_pFile. The hold must not be null.
    explicit ReleasableFileView(std::shared_ptr<VCSMirel2::FileHold> pHold)
        : m_pHold(std::move(pHold)), m_pFile(m_pHold->GetFile()) {}

    // A read that waits when the wrapper is released returns with the bytes of the finished
    // pieces, and a later one returns 0.
    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
        return FileHostTransferAside(m_pHold, false, pBuffer, nBytes);
    }
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override {
        // The const is dropped only because the transfer function serves both directions; with
        // bWrite true it just reads from the buffer.
        return FileHostTransferAside(m_pHold, true, const_cast<void*>(pBuffer), nBytes);
    }
    // Once the wrapper went, a read may still wait inside the file (holding
    // the file's own lock): the file is not touched again.
    SSystem::SFileInterface* Duplicate() override {
        // The copy comes from the inner file and is not wrapped in a view, so its reads and writes
        // do not go through the pooled threads of this class.
        return Released() ? nullptr : m_pFile->Duplicate();
    }
    // After a release the view answers like an empty file that cannot be seeked: false here, and 0
    // for the length and the positions.
    bool IsSeekable() override { return !Released() && m_pFile->IsSeekable(); }
    uint64_t GetLength() override { return Released() ? 0 : m_pFile->GetLength(); }
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override {
        return Released() ? 0 : m_pFile->Seek(nOffset, nOrigin);
    }
    uint64_t GetPosition() override { return Released() ? 0 : m_pFile->GetPosition(); }
    int SetEndOfFile() override { return Released() ? 1 : m_pFile->SetEndOfFile(); }

private:
    // Asked anew at the start of each call. A release that comes right after the test goes
    // unnoticed by that call, but the hold still keeps the file from being deleted under it.
    bool Released() const { return m_pHold->IsReleased(); }

    // Keeps m_pFile valid for the life of the view and has to stay the first of the two fields, as
    // the constructor reads it.
    std::shared_ptr<VCSMirel2::FileHold> m_pHold;
    SSystem::SFileInterface* m_pFile;
};

// Copies a date-time or state record out after the engine filled it.
template <class Record>
const char16_t* FileNativeCopyOut(Context* c, uint64_t nPointer, const Record& record,
                                  const char16_t* pwszError) {
    // Only VM_MAP_FAILED counts as an error; other outcomes of the copy give null. Some callers
    // just compare the answer with null and return their own text.
    return vcsCopyToVM(c, nPointer, &record, sizeof(record)) == VM_MAP_FAILED ? pwszError : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// File: static natives

const char16_t* vcs_nakedcall_SSystem_File_NewOpen(Context* c, uint64_t* a) {
    SSystem::SString strPath;
    if (vcsReadInputText(c, a[0], strPath) == VM_MAP_FAILED) {
        return u"invalid pointer for pszFilePath at File::NewOpen";
    }
    const uint32_t nMode = uint32_t(a[1]);
    SSystem::SFileInterface* pFile = c->vm != nullptr ? c->vm->OpenFile(strPath, nMode) : nullptr;
    // A file that cannot be opened is no error text: VM code gets a 0 as the result and has to
    // test for it.
    if (pFile == nullptr) {
        vcsSetResultU64(c, 0);
        return nullptr;
    }
    auto* pObject = new FileObject(strPath, pFile, nMode, true);
    if (pObject == nullptr) {
        delete pFile;
        vcsSetResultU64(c, 0);
        return nullptr;
    }
    // No result is set here on the way to success; that part is left to vcsRegisterNewObject.
    VCSMirel2::vcsRegisterNewObject(c, pObject);
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_File_IsExistingFile(Context* c, uint64_t* a) {
    SSystem::SString strPath;
    if (vcsReadInputText(c, a[0], strPath) == VM_MAP_FAILED) {
        return u"invalid pointer for pszFilePath at File::IsExistingFile";
    }
    // The question goes to the VM, which has its own way of finding files; without a VM the answer
    // is false.
    vcsSetResultBool(c, c->vm != nullptr && c->vm->IsExistingFile(strPath));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_File_QueryFileState(Context* c, uint64_t* a) {
    SSystem::SString strPath;
    if (vcsReadInputText(c, a[0], strPath) == VM_MAP_FAILED) {
        return u"invalid pointer for pszFilePath at File::QueryFileState";
    }
    // The target is tested before the query, so that a bad pointer is reported without asking for
    // the file.
    if (vcsCheckPointer(c, a[1], sizeof(SSystem::FILE_STATE)) == VM_MAP_FAILED) {
        return u"invalid pointer for state at File::QueryFileState";
    }
    SSystem::FILE_STATE state{};
    const int n = c->vm != nullptr ? c->vm->QueryFileState(strPath, state) : 1;
    // The record is copied out only after a successful query. With any other result the VM's
    // record keeps its content, and the number alone tells of the failure.
    if (n == 0 && FileNativeCopyOut(c, a[1], state, u"") != nullptr) {
        return u"invalid pointer for state at File::QueryFileState";
    }
    vcsSetResultInt(c, n);
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_File_RemoveFile(Context* c, uint64_t* a) {
    SSystem::SString strPath;
    if (vcsReadInputText(c, a[0], strPath) == VM_MAP_FAILED) {
        return u"invalid pointer for pszFilePath at File::RemoveFile";
    }
    int n;
    // With a save folder the path has to pass vcsConfineSavePath first; a path that it refuses
    // gives 1 and nothing is removed. Without one, the plain call gets the path as VM code wrote
    // it.
    if (SSystem::SFileOpener* pSave = FileNativeSaveOpener(c)) {
        SSystem::SString strInside;
        if (!VCSMirel2::vcsConfineSavePath(FileNativeEnvironment(c), strInside, strPath)) {
            n = 1;
        } else if (auto* pOffset = vslDynamicCast<SSystem::SOffsetFileOpener>(pSave)) {
            // An offset opener can say which inner path the name stands for, and the plain call
            // removes that one. Other openers get the confined name and remove it themselves.
            n = SSystem::SFile::PlainRemoveFile(pOffset->MakeInnerPath(strInside));
        } else {
            n = pSave->RemoveFile(strInside);
        }
    } else {
        n = SSystem::SFile::PlainRemoveFile(strPath);
    }
    vcsSetResultInt(c, n);
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_File_ListFiles(Context* c, uint64_t* a) {
    return FileNativeList(c, a, &SSystem::SFile::PlainListFiles,
                          u"invalid pointer for listFiles at File::ListFiles",
                          u"invalid pointer for pszDirPath at File::ListFiles");
}

const char16_t* vcs_nakedcall_SSystem_File_ListDirectories(Context* c, uint64_t* a) {
    return FileNativeList(c, a, &SSystem::SFile::PlainListDirectories,
                          u"invalid pointer for listDirs at File::ListDirectories",
                          u"invalid pointer for pszDirPath at File::ListDirectories");
}

const char16_t* vcs_nakedcall_SSystem_File_CreateDirectory(Context* c, uint64_t* a) {
    SSystem::SString strPath;
    if (vcsReadInputText(c, a[0], strPath) == VM_MAP_FAILED) {
        return u"invalid pointer for pszPath at File::CreateDirectoryA";
    }
    int n;
    if (SSystem::SFileOpener* pSave = FileNativeSaveOpener(c)) {
        SSystem::SString strInside;
        // The number at slot 1 matters only to the save folder's opener; the plain call below
        // takes just the path. A refused path gives 1, the same as in RemoveFile.
        n = VCSMirel2::vcsConfineSavePath(FileNativeEnvironment(c), strInside, strPath)
                ? pSave->CreateDirectory(strInside, uint32_t(a[1]))
                : 1;
    } else {
        n = SSystem::SFile::PlainCreateDirectory(strPath);
    }
    vcsSetResultInt(c, n);
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_File_RemoveDirectory(Context* c, uint64_t* a) {
    SSystem::SString strPath;
    if (vcsReadInputText(c, a[0], strPath) == VM_MAP_FAILED) {
        return u"invalid pointer for pszPath at File::RemoveDirectoryA";
    }
    int n;
    if (SSystem::SFileOpener* pSave = FileNativeSaveOpener(c)) {
        SSystem::SString strInside;
        // Chooses between opener and plain call as CreateDirectory does, so the two natives reach
        // the same folder for the same path.
        n = VCSMirel2::vcsConfineSavePath(FileNativeEnvironment(c), strInside, strPath)
                ? pSave->RemoveDirectory(strInside)
                : 1;
    } else {
        n = SSystem::SFile::PlainRemoveDirectory(strPath);
    }
    vcsSetResultInt(c, n);
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_File_RenameFile(Context* c, uint64_t* a) {
    SSystem::SString strOld;
    SSystem::SString strNew;
    if (vcsReadInputText(c, a[0], strOld) == VM_MAP_FAILED ||
        vcsReadInputText(c, a[1], strNew) == VM_MAP_FAILED) {
        return u"invalid pointer for pszPath at File::RenameFile";
    }
    // With the write switch off both names stay inside the save folder.
    SSystem::SEnvironment* pEnvironment = FileNativeEnvironment(c);
    SSystem::SString strOldInside;
    SSystem::SString strNewInside;
    // Both names have to pass before anything is renamed. If either one is refused the result is 1
    // and the file keeps its name.
    if (!VCSMirel2::vcsConfineSavePath(pEnvironment, strOldInside, strOld) ||
        !VCSMirel2::vcsConfineSavePath(pEnvironment, strNewInside, strNew)) {
        vcsSetResultInt(c, 1);
        return nullptr;
    }
    // The opener is chosen by the old name alone and then receives both, so a rename stays within
    // that one opener. When none is found the result is 1.
    SSystem::SFileOpener* pOpener = SSystem::vslFindFileOpener(strOldInside, 1);
    vcsSetResultInt(c, pOpener != nullptr ? pOpener->RenameFile(strOldInside, strNewInside) : 1);
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_File_GetDefaultDirectory(Context* c, uint64_t* a) {
    if (vcsCheckPointer(c, a[0], sizeof(VMArrayRecord)) == VM_MAP_FAILED) {
        return u"invalid pointer for strDirPath at File::GetDefaultDirectory";
    }
    SSystem::SString strName;
    if (vcsReadInputText(c, a[1], strName) == VM_MAP_FAILED) {
        return u"invalid pointer for pwszPlacementId at File::GetDefaultDirectory";
    }
    SSystem::SString strSecond;
    if (vcsReadInputText(c, a[2], strSecond) == VM_MAP_FAILED) {
        strSecond.AssignText(u"");  // no error for this one
    }
    SSystem::SString strFolder;
    const int n = SSystem::SFile::GetDefaultDirectory(strFolder, strName, strSecond);
    // The text is returned only for a successful lookup and a destination that is not null. With a
    // null destination VM code still gets the number.
    if (n == 0 && a[0] != 0 &&
        VCSMirel2::vcsReturnText(c, a[0], strFolder.GetText(), strFolder.GetLength()) ==
            VM_MAP_FAILED) {
        return u"invalid pointer for strDirPath at File::GetDefaultDirectory";
    }
    vcsSetResultInt(c, n);
    return nullptr;
}

// ---------------------------------------------------------------------------
// File: methods

const char16_t* vcs_nakedcall_SSystem_File_Duplicate(Context* c, uint64_t* a) {
    FileNativeUse use(c, a[0]);
    SSystem::SFileInterface* pFile = use.Get();
    // Set before anything can fail, so that each early return below leaves a 0 for VM code.
    vcsSetResultU64(c, 0);
    if (pFile == nullptr) {
        return nullptr;  // no error text, as for a file that cannot be duplicated
    }
    SSystem::SFileInterface* pCopy = pFile->Duplicate();
    if (pCopy == nullptr) {
        return nullptr;
    }
    // The copy gets a wrapper of its own and can be released apart from the source. The path and
    // mode of the source wrapper are not passed on.
    auto* pObject = new FileObject(u"", pCopy, 0, true);
    if (pObject == nullptr) {
        delete pCopy;
        return nullptr;
    }
    VCSMirel2::vcsRegisterNewObject(c, pObject);
    return nullptr;
}

// Gives the number of bytes read, which may be less than asked for. A file that may wait goes
// through pooled threads, the others are read on the calling thread.
const char16_t* vcs_nakedcall_SSystem_File_Read(Context* c, uint64_t* a) {
    FileNativeUse use(c, a[0]);
    SSystem::SFileInterface* pFile = use.Get();
    if (pFile == nullptr) {
        return u"invalid this pointer at File::Read";
    }
    // The result is 0 from here on, also when the buffer pointer turns out to be bad.
    vcsSetResultU64(c, 0);
    const uint64_t nBytes = vcsSlotCount(a[2]);
    // Comes before the pointer check, so a read of 0 bytes succeeds whatever the pointer is.
    if (nBytes == 0) {
        return nullptr;
    }
    // Refuses everything but VM_MAP_OK, where many natives here refuse only VM_MAP_FAILED: data is
    // about to be moved, so the whole range has to be there.
    if (vcsCheckPointer(c, a[1], nBytes) != VM_MAP_OK) {
        return u"invalid buffer pointer at File::Read";
    }
    // The pooled path needs a hold, since the hold is what tells of the release and keeps the file
    // for the pooled thread.
    if (use.Hold() != nullptr && FileNativeMayBlock(pFile)) {
        bool bReleased;
        // The count is stored before the error text is returned, so the bytes of finished pieces
        // are still reported when the wrapper was released.
        vcsSetResultU64(c, FileNativeTransferAside(c, use.Hold(), false, a[1], nBytes, bReleased));
        return bReleased ? u"invalid this pointer at File::Read" : nullptr;
    }
    // Through the bounce buffer: the stream may block while VM code frees
    // the destination.
    vcsSetResultU64(c, VCSMirel2::vcsReadStreamToVM(c, pFile, a[1], nBytes));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_File_Write(Context* c, uint64_t* a) {
    FileNativeUse use(c, a[0]);
    SSystem::SFileInterface* pFile = use.Get();
    if (pFile == nullptr) {
        return u"invalid this pointer at File::Write";
    }
    // From here the steps match those of Read: a result of 0 first, then the empty request, then
    // the check of the whole range.
    vcsSetResultU64(c, 0);
    const uint64_t nBytes = vcsSlotCount(a[2]);
    if (nBytes == 0) {
        return nullptr;
    }
    if (vcsCheckPointer(c, a[1], nBytes) != VM_MAP_OK) {
        return u"invalid buffer pointer at File::Write";
    }
    // On this path each piece is copied out of VM memory before it is handed over, so the pooled
    // thread does not depend on the VM's buffer.
    if (use.Hold() != nullptr && FileNativeMayBlock(pFile)) {
        bool bReleased;
        vcsSetResultU64(c, FileNativeTransferAside(c, use.Hold(), true, a[1], nBytes, bReleased));
        return bReleased ? u"invalid this pointer at File::Write" : nullptr;
    }
    vcsSetResultU64(c, VCSMirel2::vcsWriteStreamFromVM(c, pFile, a[1], nBytes));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_File_IsSeekable(Context* c, uint64_t* a) {
    FileNativeUse use(c, a[0]);
    SSystem::SFileInterface* pFile = use.Get();
    if (pFile == nullptr) {
        return u"invalid this pointer at File::IsSeekable";
    }
    vcsSetResultBool(c, pFile->IsSeekable());
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_File_GetLength(Context* c, uint64_t* a) {
    FileNativeUse use(c, a[0]);
    SSystem::SFileInterface* pFile = use.Get();
    if (pFile == nullptr) {
        return u"invalid this pointer at File::GetLength";
    }
    // A 0 does not prove that the file is empty: pipes, terminals and devices report no length
    // either.
    vcsSetResultU64(c, pFile->GetLength());
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_File_Seek(Context* c, uint64_t* a) {
    FileNativeUse use(c, a[0]);
    SSystem::SFileInterface* pFile = use.Get();
    if (pFile == nullptr) {
        return u"invalid this pointer at File::Seek";
    }
    // The offset is signed, so a slot of 0xFFFFFFFFFFFFFFF0 means 16 bytes back. The position that
    // the stream returns becomes the result.
    vcsSetResultU64(c, pFile->Seek(int64_t(a[1]), vcsSlotInt(a[2])));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_File_GetPosition(Context* c, uint64_t* a) {
    FileNativeUse use(c, a[0]);
    SSystem::SFileInterface* pFile = use.Get();
    if (pFile == nullptr) {
        return u"invalid this pointer at File::GetPosition";
    }
    vcsSetResultU64(c, pFile->GetPosition());
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_File_SetEndOfFile(Context* c, uint64_t* a) {
    FileNativeUse use(c, a[0]);
    SSystem::SFileInterface* pFile = use.Get();
    if (pFile == nullptr) {
        return u"invalid this pointer at File::SetEndOfFile";
    }
    vcsSetResultInt(c, pFile->SetEndOfFile());
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_File_GetFileTime(Context* c, uint64_t* a) {
    FileNativeUse use(c, a[0]);
    SSystem::SFileInterface* pFile = use.Get();
    if (pFile == nullptr) {
        return u"invalid this pointer at File::GetFileTime";
    }
    if (vcsCheckPointer(c, a[1], sizeof(SSystem::DATE_TIME)) == VM_MAP_FAILED) {
        return u"invalid pointer for time at File::GetFileTime";
    }
    auto* pPlain = vslDynamicCast<SSystem::SFile>(pFile);
    // Only an SFile can be asked for its time. Another kind of file, or a null pointer for the
    // record, gives 1 and no error text.
    if (pPlain == nullptr || a[1] == 0) {
        vcsSetResultInt(c, 1);
        return nullptr;
    }
    SSystem::DATE_TIME dt{};
    const int n = pPlain->GetFileTime(dt);
    // The time is copied out only after success, so a failed query does not overwrite the VM's
    // record.
    if (n == 0 && FileNativeCopyOut(c, a[1], dt, u"") != nullptr) {
        return u"invalid pointer for time at File::GetFileTime";
    }
    vcsSetResultInt(c, n);
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_File_SetFileTime(Context* c, uint64_t* a) {
    FileNativeUse use(c, a[0]);
    SSystem::SFileInterface* pFile = use.Get();
    if (pFile == nullptr) {
        return u"invalid this pointer at File::SetFileTime";
    }
    SSystem::DATE_TIME dt{};
    if (vcsCopyFromVM(c, a[1], &dt, sizeof(dt)) == VM_MAP_FAILED) {
        return u"invalid pointer for time at File::SetFileTime";
    }
    auto* pPlain = vslDynamicCast<SSystem::SFile>(pFile);
    // A null pointer must not reach SetFileTime, because dt would then hold just the zeros it was
    // made with. It gives 1, as does a file that is no SFile.
    vcsSetResultInt(c, pPlain != nullptr && a[1] != 0 ? pPlain->SetFileTime(dt) : 1);
    return nullptr;
}

// ---------------------------------------------------------------------------
// MemoryReferenceFile

const char16_t* vcs_nakedcall_SSystem_MemoryReferenceFile_AttachMemory(Context* c, uint64_t* a) {
    FileNativeUse use(c, a[0]);
    // The cast goes to the inner file of the wrapper and not to the wrapper itself, so the hold in
    // use covers it. Other kinds of file are refused with the this-pointer text.
    auto* pTrap = use.As<MemoryReferenceFileObject::FileTrap>();
    if (pTrap == nullptr) {
        return u"invalid this pointer at MemoryReferenceFile::AttachMemory";
    }
    // The VM pointer is handed on as it is and is not mapped here; the length is cut to 32 bits.
    // No result is set.
    pTrap->AttachVMMemory(a[1], uint32_t(a[2]));
    return nullptr;
}

// ---------------------------------------------------------------------------
// HttpFile

namespace {

using HttpTextQuery = int (SSystem::SHttpFileInterface::*)(SSystem::SString&);

// The common body of the natives that fetch a text. pfnQuery is a member function pointer called
// on the held HTTP file, and the two texts name the native in its errors.
const char16_t* HttpNativeQueryText(Context* c, uint64_t* a, HttpTextQuery pfnQuery,
                                    const char16_t* pwszThisError,
                                    const char16_t* pwszRecordError) {
    FileNativeUse use(c, a[0]);
    auto* pHttp = use.As<SSystem::SHttpFileInterface>();
    if (pHttp == nullptr) {
        return pwszThisError;
    }
    if (vcsCheckPointer(c, a[1], sizeof(VMArrayRecord)) == VM_MAP_FAILED) {
        return pwszRecordError;
    }
    SSystem::SString strText;
    const int n = (pHttp->*pfnQuery)(strText);
    // The text goes to the VM only when the query succeeded and there is a destination; a null one
    // still gets the result number.
    if (n == 0 && a[1] != 0 &&
        VCSMirel2::vcsReturnText(c, a[1], strText.GetText(), strText.GetLength()) ==
            VM_MAP_FAILED) {
        return pwszRecordError;
    }
    vcsSetResultInt(c, n);
    return nullptr;
}

using HttpDateQuery = int (SSystem::SHttpFileInterface::*)(SSystem::DATE_TIME&);

// The counterpart of HttpNativeQueryText for dates: the destination is a record of fixed size,
// checked before the query and copied as a whole after a successful one.
const char16_t* HttpNativeQueryDate(Context* c, uint64_t* a, HttpDateQuery pfnQuery,
                                    const char16_t* pwszThisError,
                                    const char16_t* pwszRecordError) {
    FileNativeUse use(c, a[0]);
    auto* pHttp = use.As<SSystem::SHttpFileInterface>();
    if (pHttp == nullptr) {
        return pwszThisError;
    }
    if (vcsCheckPointer(c, a[1], sizeof(SSystem::DATE_TIME)) == VM_MAP_FAILED) {
        return pwszRecordError;
    }
    SSystem::DATE_TIME dt{};
    const int n = (pHttp->*pfnQuery)(dt);
    if (n == 0 && FileNativeCopyOut(c, a[1], dt, u"") != nullptr) {
        return pwszRecordError;
    }
    vcsSetResultInt(c, n);
    return nullptr;
}

}  // namespace

const char16_t* vcs_nakedcall_SSystem_HttpFile_SetRequest(Context* c, uint64_t* a) {
    FileNativeUse use(c, a[0]);
    auto* pHttp = use.As<SSystem::SHttpFileInterface>();
    if (pHttp == nullptr) {
        return u"invalid this pointer at HttpFile::SetRequest";
    }
    SSystem::SString strURL;
    SSystem::SString strCommand;
    // Both texts are read before SetRequest is called, so a bad pointer for the second one leaves
    // the request as it was.
    if (vcsReadInputText(c, a[1], strURL) == VM_MAP_FAILED) {
        return u"invalid pointer for pwszURL at HttpFile::SetRequest";
    }
    if (vcsReadInputText(c, a[2], strCommand) == VM_MAP_FAILED) {
        return u"invalid pointer for pwszCmd at HttpFile::SetRequest";
    }
    vcsSetResultInt(c, pHttp->SetRequest(strURL, strCommand));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_HttpFile_SetSendData(Context* c, uint64_t* a) {
    FileNativeUse use(c, a[0]);
    auto* pHttp = use.As<SSystem::SHttpFileInterface>();
    if (pHttp == nullptr) {
        return u"invalid this pointer at HttpFile::SetSendData";
    }
    // A host copy of the data, never past the end of its memory object: a
    // length that reaches further is cut there, and a negative length takes
    // the bytes up to the first zero byte.
    const int32_t nLength = vcsSlotInt(a[2]);
    std::vector<uint8_t> data;
    // Tells mapped data of length 0 from no data at all; the vector is empty in both cases.
    bool bHaveData = false;
    {
        // The scope ends before SetSendData is called, so VM memory stays mapped only for the
        // copy.
        VCSMirel2::VMMemoryScope scope(c);
        void* p = nullptr;
        uint64_t nAvailable = 0;
        // A pointer that cannot be mapped is no error text here: bHaveData stays false, and the
        // HTTP file gets null with the length that VM code gave.
        if (scope.MapAvailable(a[1], 0, &p, &nAvailable) == VM_MAP_OK) {
            const auto* pBytes = static_cast<const uint8_t*>(p);
            uint64_t n;
            if (nLength < 0) {
                n = 0;
                // The limit is tested before the byte is read, so the scan stops at the end of the
                // object when no zero is found. For the bytes a, b, c, 0 it ends with n = 3.
                while (n < nAvailable && pBytes[n] != 0) {
                    ++n;
                }
            } else {
                // A length of 100 with 40 bytes left in the object gives 40; a length of 10 stays
                // 10.
                n = uint64_t(nLength) < nAvailable ? uint64_t(nLength) : nAvailable;
            }
            data.assign(pBytes, pBytes + n);
            bHaveData = true;
        }
    }
    int n;
    if (!bHaveData) {
        n = pHttp->SetSendData(nullptr, nLength);
    } else if (nLength < 0) {
        // The scan left the zero byte out. With -1 the call carries no length, so the end has to
        // be marked in the data again, also when the scan stopped at the end of the object.
        data.push_back(0);
        n = pHttp->SetSendData(data.data(), -1);
    } else {
        // Passes the size of the copy and not the length from the slot, as the copy may have been
        // cut.
        n = pHttp->SetSendData(data.data(), int64_t(data.size()));
    }
    vcsSetResultInt(c, n);
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_HttpFile_AddHeader(Context* c, uint64_t* a) {
    FileNativeUse use(c, a[0]);
    auto* pHttp = use.As<SSystem::SHttpFileInterface>();
    if (pHttp == nullptr) {
        return u"invalid this pointer at HttpFile::AddHeader";
    }
    SSystem::SString strHeader;
    if (vcsReadInputText(c, a[1], strHeader) == VM_MAP_FAILED) {
        return u"invalid pointer for pwszHeader at HttpFile::AddHeader";
    }
    vcsSetResultInt(c, pHttp->AddHeader(strHeader));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_HttpFile_Connect(Context* c, uint64_t* a) {
    FileNativeUse use(c, a[0]);
    auto* pHttp = use.As<SSystem::SHttpFileInterface>();
    if (pHttp == nullptr) {
        return u"invalid this pointer at HttpFile::Connect";
    }
    vcsSetResultInt(c, pHttp->Connect(uint32_t(a[1])));
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_HttpFile_SendRequest(Context* c, uint64_t* a) {
    FileNativeUse use(c, a[0]);
    auto* pHttp = use.As<SSystem::SHttpFileInterface>();
    if (pHttp == nullptr) {
        return u"invalid this pointer at HttpFile::SendRequest";
    }
    // Runs on the calling thread, without the release test in slices that Read and Write have. The
    // hold in use keeps the file alive until it returns.
    vcsSetResultInt(c, pHttp->SendRequest());
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_HttpFile_QueryStatusCode(Context* c, uint64_t* a) {
    FileNativeUse use(c, a[0]);
    auto* pHttp = use.As<SSystem::SHttpFileInterface>();
    if (pHttp == nullptr) {
        return u"invalid this pointer at HttpFile::QueryStatusCode";
    }
    if (vcsCheckPointer(c, a[1], 4) == VM_MAP_FAILED) {
        return u"invalid pointer for codeStatus at HttpFile::QueryStatusCode";
    }
    uint32_t nCode = 0;
    const int n = pHttp->QueryStatusCode(nCode);
    // Exactly four bytes are written, the size checked above, and only when the query succeeded.
    if (n == 0 && vcsCopyToVM(c, a[1], &nCode, 4) == VM_MAP_FAILED) {
        return u"invalid pointer for codeStatus at HttpFile::QueryStatusCode";
    }
    vcsSetResultInt(c, n);
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_HttpFile_QueryContentLength(Context* c, uint64_t* a) {
    FileNativeUse use(c, a[0]);
    auto* pHttp = use.As<SSystem::SHttpFileInterface>();
    if (pHttp == nullptr) {
        return u"invalid this pointer at HttpFile::QueryContentLength";
    }
    if (vcsCheckPointer(c, a[1], 8) == VM_MAP_FAILED) {
        return u"invalid pointer for numLength at HttpFile::QueryContentLength";
    }
    uint64_t nLength = 0;
    const int n = pHttp->QueryContentLength(nLength);
    // As for the status code, but with an eight-byte number, so VM code must supply a 64-bit
    // field.
    if (n == 0 && vcsCopyToVM(c, a[1], &nLength, 8) == VM_MAP_FAILED) {
        return u"invalid pointer for numLength at HttpFile::QueryContentLength";
    }
    vcsSetResultInt(c, n);
    return nullptr;
}

const char16_t* vcs_nakedcall_SSystem_HttpFile_QueryContentType(Context* c, uint64_t* a) {
    return HttpNativeQueryText(c, a, &SSystem::SHttpFileInterface::QueryContentType,
                               u"invalid this pointer at HttpFile::QueryContentType",
                               u"invalid pointer for strType at HttpFile::QueryContentType");
}

const char16_t* vcs_nakedcall_SSystem_HttpFile_QueryContentTransferEncoding(Context* c,
                                                                            uint64_t* a) {
    return HttpNativeQueryText(
        c, a, &SSystem::SHttpFileInterface::QueryContentTransferEncoding,
        u"invalid this pointer at HttpFile::QueryContentTransferEncoding",
        u"invalid pointer for strEncoding at HttpFile::QueryContentTransferEncoding");
}

const char16_t* vcs_nakedcall_SSystem_HttpFile_QueryContentDate(Context* c, uint64_t* a) {
    return HttpNativeQueryDate(c, a, &SSystem::SHttpFileInterface::QueryContentDate,
                               u"invalid this pointer at HttpFile::QueryContentDate",
                               u"invalid pointer for dt at HttpFile::QueryContentDate");
}

const char16_t* vcs_nakedcall_SSystem_HttpFile_QueryContentLastModified(Context* c, uint64_t* a) {
    return HttpNativeQueryDate(c, a, &SSystem::SHttpFileInterface::QueryContentLastModified,
                               u"invalid this pointer at HttpFile::QueryContentLastModified",
                               u"invalid pointer for dt at HttpFile::QueryContentLastModified");
}

// ---------------------------------------------------------------------------
// Constructors

VCSMirel2::Object* vcs_new_object_SSystem_File(Context*, uint32_t) {
    // The wrapper is made without being given a file, unlike those of NewOpen and Duplicate.
    return new FileObject();
}

VCSMirel2::Object* vcs_new_object_SSystem_MemoryReferenceFile(Context* c, uint32_t) {
    // The wrapper is given the VM because AttachMemory hands it VM pointers; without a context it
    // gets null.
    return new MemoryReferenceFileObject(c != nullptr ? c->vm : nullptr);
}

VCSMirel2::Object* vcs_new_object_SSystem_HttpFile(Context*, uint32_t) {
    return new VCSMirel2::HttpFileObject();
}

// Gives a view only for a file wrapper whose file may wait for ever. Null is the normal answer for
// any other object and tells the caller that no view is needed or possible. A view that is
// returned belongs to the caller.
SSystem::SFileInterface* VCSMirel2::vcsNewReleasableFileView(Object* pWrapper) {
    auto* pFileObject = vslDynamicCast<FileObject>(pWrapper);
    // No VM lock is taken here as in FileNativeUse, so the caller has to make sure that the
    // wrapper stays alive until its hold has been fetched.
    std::shared_ptr<FileHold> pHold = pFileObject != nullptr ? pFileObject->GetHold() : nullptr;
    if (pHold == nullptr || pHold->GetFile() == nullptr || !FileNativeMayBlock(pHold->GetFile())) {
        return nullptr;
    }
    // The view takes over this share of the hold, so the file stays alive for the view even after
    // the wrapper has gone.
    return new ReleasableFileView(std::move(pHold));
}
