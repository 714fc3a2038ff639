// The wrapper that file decorators are built from: file operations go to a
// wrapped file (owned or borrowed), path operations to an opener held
// through a synchronised reference, so that the opener may go away first.
#pragma once

#include <cstdint>

#include "common/system/s_file_interface.h"
#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

class QGX_EXPORT SSmartFile : public SFileInterface {
    VSL_DECLARE_DYNAMIC(SSmartFile)
public:
    // The opener (an SObject that converts to SFileOpener, or null), the
    // file to wrap (or null) and whether the wrapper owns it.
    explicit SSmartFile(SObject* pOpener = nullptr, SFileInterface* pFile = nullptr,
                        bool bOwned = false);
    SSmartFile(const SSmartFile&) = delete;
    SSmartFile& operator=(const SSmartFile&) = delete;
    // Deletes the file when owned, then detaches the opener reference.
    ~SSmartFile() override;

    // Points the opener reference at the object (null: none).
    virtual void SetOpener(SObject* pOpener);
    // Lets the current file go (ReleaseFile), then wraps the new one.
    virtual void AttachFile(SFileInterface* pFile, bool bOwned);
    // Deletes the file when owned; clears the file and the flag.
    virtual void ReleaseFile();

    SFileInterface* GetFile() const { return m_pFile; }
    bool IsOwned() const { return m_bOwned != 0; }
    // The opener reference's target as an opener, or null.
    SFileOpener* GetOpener() const;

    // Path operations: the opener's; without one, the empty answers (opening
    // goes to the default opener).
    SFileInterface* NewOpen(const char16_t* pwszPath, uint32_t nMode) override;
    bool IsExistingFile(const char16_t* pwszPath) override;
    int QueryFileState(const char16_t* pwszPath, FILE_STATE& state) override;
    void ListFiles(SStringArray& names, const char16_t* pwszDirectory) override;
    void ListDirectories(SStringArray& names, const char16_t* pwszDirectory) override;
    int RemoveFile(const char16_t* pwszPath) override;
    int CreateDirectory(const char16_t* pwszPath, uint32_t nFlags) override;
    int RemoveDirectory(const char16_t* pwszPath) override;
    int RenameFile(const char16_t* pwszExisting, const char16_t* pwszNew) override;
    int GetFullPath(SString& strFull, const char16_t* pwszPath) override;

    // File operations: the wrapped file's; without one, 0 (SetEndOfFile: 1,
    // Duplicate: null).
    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
    // A new smart file over the file's duplicate (owned), with the same opener.
    SFileInterface* Duplicate() override;
    bool IsSeekable() override;
    uint64_t GetLength() override;
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override;
    uint64_t GetPosition() override;
    int SetEndOfFile() override;

protected:
    SSyncReference m_refOpener;
    SFileInterface* m_pFile;
    uint32_t m_bOwned;
};

}  // namespace SSystem
