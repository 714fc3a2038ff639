// A read-only plain file whose duplicates share one open handle. Each keeps
// a position of its own and reads at it with positional reads, so a
// duplicate costs no system call, a read never seeks, and duplicates read
// at once from several threads. The environment reads mounted archives
// through it: every file opened in an archive is a duplicate of the
// archive's file.
#pragma once

#include <cstdint>
#include <memory>

#include "common/system/s_file.h"
#include "platform/core/qgx_export.h"

namespace SSystem {

class QGX_EXPORT SSharedReadFile : public SFile {
    VSL_DECLARE_DYNAMIC(SSharedReadFile)
public:
    // Opens the file of that path for reading (others may read too); null
    // when it cannot be opened or the path names a standard stream.
    static SSharedReadFile* OpenShared(const char16_t* pwszPath);

    ~SSharedReadFile() override = default;

    uint32_t Read(void* pBuffer, uint32_t nBytes) override;
    // Nothing is written (0).
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
    SFileInterface* Duplicate() override;
    bool IsSeekable() override;
    uint64_t GetLength() override;
    // Positions are not clipped to the length; reads past the end give 0.
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override;
    uint64_t GetPosition() override;
    // Read-only: 1.
    int SetEndOfFile() override;
    void Close() override;

private:
    struct Shared;
    SSharedReadFile() = default;
    SSharedReadFile(const SSharedReadFile& other);

    std::shared_ptr<Shared> m_pShared;
    uint64_t m_nPosition = 0;
};

}  // namespace SSystem
