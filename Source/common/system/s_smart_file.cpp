/*
 * Forwards each call to one of two targets: path operations to the opener, file operations to the
 * wrapped file. Either target may be absent, and then a fixed neutral answer is returned instead.
 * The opener is looked up again through its reference on each path call, since it can disappear
 * between calls. The file is a plain pointer whose ownership flag decides whether letting it go
 * deletes it, so pointer and flag change together.
 */
#include "common/system/s_smart_file.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SSmartFile, "SSystem::SSmartFile", SSystem::SFileInterface)

namespace SSystem {

// With bOwned true the wrapper deletes pFile later; with false the caller must keep it alive for
// as long as it is wrapped.
SSmartFile::SSmartFile(SObject* pOpener, SFileInterface* pFile, bool bOwned)
    : m_refOpener(pOpener), m_pFile(pFile), m_bOwned(bOwned ? 1 : 0) {}

SSmartFile::~SSmartFile() {
    // Does the work of ReleaseFile directly: a virtual call made from a destructor would not reach
    // a derived class's override.
    if (m_bOwned != 0) {
        delete m_pFile;
    }
    m_pFile = nullptr;
    m_bOwned = 0;
}

void SSmartFile::SetOpener(SObject* pOpener) {
    m_refOpener.SetTarget(pOpener);
}

void SSmartFile::AttachFile(SFileInterface* pFile, bool bOwned) {
    // Runs before the new pointer is stored, so pFile must not be the owned file already wrapped:
    // it would be deleted here and then kept. The call is virtual, so a derived ReleaseFile takes
    // part in attaching.
    ReleaseFile();
    m_pFile = pFile;
    m_bOwned = bOwned ? 1 : 0;
}

void SSmartFile::ReleaseFile() {
    if (m_bOwned != 0) {
        delete m_pFile;
    }
    m_pFile = nullptr;
    m_bOwned = 0;
}

SFileOpener* SSmartFile::GetOpener() const {
    // Gives null both when the target is gone and when it is an object of a type that is no
    // SFileOpener. Callers fetch the result once per operation and test it before use.
    return vslDynamicCast<SFileOpener>(m_refOpener.GetTarget());
}

// --- path operations ---

SFileInterface* SSmartFile::NewOpen(const char16_t* pwszPath, uint32_t nMode) {
    if (SFileOpener* pOpener = GetOpener()) {
        return pOpener->NewOpen(pwszPath, nMode);
    }
    // The qualified call selects the base class version; an unqualified one would come back to
    // this method.
    return SFileInterface::NewOpen(pwszPath, nMode);
}

bool SSmartFile::IsExistingFile(const char16_t* pwszPath) {
    SFileOpener* pOpener = GetOpener();
    return pOpener != nullptr && pOpener->IsExistingFile(pwszPath);
}

int SSmartFile::QueryFileState(const char16_t* pwszPath, FILE_STATE& state) {
    SFileOpener* pOpener = GetOpener();
    // 1 is the answer without an opener here and in the other path operations that return int.
    return pOpener != nullptr ? pOpener->QueryFileState(pwszPath, state) : 1;
}

void SSmartFile::ListFiles(SStringArray& names, const char16_t* pwszDirectory) {
    if (SFileOpener* pOpener = GetOpener()) {
        pOpener->ListFiles(names, pwszDirectory);
        return;
    }
    // Without an opener the caller's array is emptied, so names from an earlier listing cannot
    // pass for a result.
    names.RemoveAll();
}

void SSmartFile::ListDirectories(SStringArray& names, const char16_t* pwszDirectory) {
    if (SFileOpener* pOpener = GetOpener()) {
        pOpener->ListDirectories(names, pwszDirectory);
        return;
    }
    names.RemoveAll();
}

int SSmartFile::RemoveFile(const char16_t* pwszPath) {
    SFileOpener* pOpener = GetOpener();
    return pOpener != nullptr ? pOpener->RemoveFile(pwszPath) : 1;
}

int SSmartFile::CreateDirectory(const char16_t* pwszPath, uint32_t nFlags) {
    SFileOpener* pOpener = GetOpener();
    return pOpener != nullptr ? pOpener->CreateDirectory(pwszPath, nFlags) : 1;
}

int SSmartFile::RemoveDirectory(const char16_t* pwszPath) {
    SFileOpener* pOpener = GetOpener();
    return pOpener != nullptr ? pOpener->RemoveDirectory(pwszPath) : 1;
}

int SSmartFile::RenameFile(const char16_t* pwszExisting, const char16_t* pwszNew) {
    SFileOpener* pOpener = GetOpener();
    return pOpener != nullptr ? pOpener->RenameFile(pwszExisting, pwszNew) : 1;
}

int SSmartFile::GetFullPath(SString& strFull, const char16_t* pwszPath) {
    SFileOpener* pOpener = GetOpener();
    return pOpener != nullptr ? pOpener->GetFullPath(strFull, pwszPath) : 1;
}

// --- file operations ---

uint32_t SSmartFile::Read(void* pBuffer, uint32_t nBytes) {
    // Reads through the stream object the file supplies, not through the file's own Read; Write
    // does the same with the output stream.
    return m_pFile != nullptr ? m_pFile->GetInputStream()->Read(pBuffer, nBytes) : 0;
}

uint32_t SSmartFile::Write(const void* pBuffer, uint32_t nBytes) {
    return m_pFile != nullptr ? m_pFile->GetOutputStream()->Write(pBuffer, nBytes) : 0;
}

// The copy is owned by the new wrapper even when this one only borrows its file. If the wrapped
// file's Duplicate gives null, the result is still a smart file, but one without a file, so a
// non-null result does not prove that a copy exists.
SFileInterface* SSmartFile::Duplicate() {
    if (m_pFile == nullptr) {
        return nullptr;
    }
    SFileInterface* pCopy = m_pFile->Duplicate();
    // Creates a plain SSmartFile; a derived class that wants its own type duplicated has to
    // override this method.
    auto* pSmart = new SSmartFile(GetOpener(), pCopy, true);
    if (pSmart == nullptr) {
        delete pCopy;
    }
    return pSmart;
}

bool SSmartFile::IsSeekable() {
    return m_pFile != nullptr && m_pFile->IsSeekable();
}

uint64_t SSmartFile::GetLength() {
    return m_pFile != nullptr ? m_pFile->GetLength() : 0;
}

uint64_t SSmartFile::Seek(int64_t nOffset, int32_t nOrigin) {
    // Without a file the answer is 0, which is also a valid position; GetFile tells the two cases
    // apart.
    return m_pFile != nullptr ? m_pFile->Seek(nOffset, nOrigin) : 0;
}

uint64_t SSmartFile::GetPosition() {
    return m_pFile != nullptr ? m_pFile->GetPosition() : 0;
}

int SSmartFile::SetEndOfFile() {
    return m_pFile != nullptr ? m_pFile->SetEndOfFile() : 1;
}

}  // namespace SSystem
