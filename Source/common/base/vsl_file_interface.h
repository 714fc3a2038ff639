// Presents a base-library file object as a system-layer file, so that the
// stream classes (coders, ciphers, checksums) can read and write it.
#pragma once

#include <cstdint>

#include "common/base/vsl_file.h"
#include "common/system/s_file_interface.h"

class SVSLFileInterface : public SSystem::SFileInterface {
    VSL_DECLARE_DYNAMIC(SVSLFileInterface)

public:
    // bMadeHere: the adapter owns the file object and deletes it with itself
    // (set for the adapters that Duplicate and OpenRelativeFile make).
    SVSLFileInterface(VSLFileObject* pFile, bool bMadeHere);
    ~SVSLFileInterface() override;

    VSLFileObject* GetFile() const { return m_pFile; }
    bool IsMadeHere() const { return m_bMadeHere != 0; }

    bool IsExistingFile(const char16_t* pwszPath) override;  // false
    SFileInterface* Duplicate() override;
    bool IsSeekable() override;  // true
    uint64_t GetLength() override;
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override;
    uint64_t GetPosition() override;
    int SetEndOfFile() override;
    // The file's OpenRelativeFile behind a new adapter, or null.
    virtual SVSLFileInterface* OpenRelativeFile(const char16_t* pwszPath, uint32_t nMode);

    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;

private:
    VSLFileObject* m_pFile;
    uint8_t m_bMadeHere;
};
