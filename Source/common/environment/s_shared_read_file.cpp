/*
 * Reads one open file through several independent objects. OpenShared opens a plain file and moves
 * its handle into a reference-counted record; Duplicate copies the reference and the current
 * position, and reads and length queries go through the record. Close drops only this object's
 * reference, so the handle stays open for the remaining duplicates.
 */
#include "common/environment/s_shared_read_file.h"

#include "platform/io/file.h"

VSL_IMPLEMENT_DYNAMIC(SSystem::SSharedReadFile, "SSystem::SSharedReadFile", SSystem::SFile)

namespace SSystem {

// The handle that the file and its duplicates share; closed with the last.
struct SSharedReadFile::Shared {
    explicit Shared(Platform::FileHandle hFile) : m_hFile(hFile) {}
    ~Shared() { Platform::CloseFile(m_hFile); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    Platform::FileHandle m_hFile;
};

SSharedReadFile* SSharedReadFile::OpenShared(const char16_t* pwszPath) {
    if (pwszPath == nullptr || pwszPath[0] == 0 || SString(pwszPath) == u"<stdin>" ||
        SString(pwszPath) == u"<stdout>") {
        return nullptr;
    }
    auto* pFile = new SSharedReadFile;
    if (pFile == nullptr) {
        return nullptr;
    }
    if (pFile->SFile::Open(pwszPath, SFILE_OPEN_READ | SFILE_OPEN_SHARE_READ) != 0) {
        delete pFile;
        return nullptr;
    }
    // The handle moves from the plain file into the shared record.
    pFile->m_pShared = std::make_shared<Shared>(pFile->m_hFile);
    // Cleared so that the shared record is the only owner and the base class has no handle left to
    // close.
    pFile->m_hFile = nullptr;
    return pFile;
}

SSharedReadFile::SSharedReadFile(const SSharedReadFile& other)
    : SFile(other.m_strPath, nullptr, other.m_nMode),
      m_pShared(other.m_pShared),
      m_nPosition(other.m_nPosition) {}

uint32_t SSharedReadFile::Read(void* pBuffer, uint32_t nBytes) {
    uint32_t nDone = 0;
    if (m_pShared != nullptr) {
        Platform::ReadFileAt(m_pShared->m_hFile, m_nPosition, pBuffer, nBytes, &nDone);
        // The position advances by the bytes that arrived, not by those asked for: 100 bytes
        // wanted at 950 in a file of 1000 give 50 and leave it at 1000.
        m_nPosition += nDone;
    }
    return nDone;
}

uint32_t SSharedReadFile::Write(const void*, uint32_t) {
    return 0;
}

SFileInterface* SSharedReadFile::Duplicate() {
    return m_pShared != nullptr ? new SSharedReadFile(*this) : nullptr;
}

bool SSharedReadFile::IsSeekable() {
    return m_pShared != nullptr;
}

uint64_t SSharedReadFile::GetLength() {
    uint64_t nSize = 0;
    if (m_pShared == nullptr ||
        Platform::GetFileSize(m_pShared->m_hFile, &nSize) != Platform::kErrorSuccess) {
        return 0;
    }
    return nSize;
}

uint64_t SSharedReadFile::Seek(int64_t nOffset, int32_t nOrigin) {
    if (m_pShared == nullptr) {
        return 0;
    }
    // An origin other than current or end counts from the start. For a file of 100 bytes, an
    // offset of -100 from the end gives position 0, while -101 is refused below.
    int64_t nBase = 0;
    if (nOrigin == SFILE_SEEK_CURRENT) {
        nBase = int64_t(m_nPosition);
    } else if (nOrigin == SFILE_SEEK_END) {
        nBase = int64_t(GetLength());
    }
    // A position before the start is refused, as the system refuses it.
    if ((nOffset < 0 && nBase + nOffset < 0) || (nOffset > 0 && nBase > INT64_MAX - nOffset)) {
        return 0;  // as a plain file reports a refused seek; the position stays
    }
    m_nPosition = uint64_t(nBase + nOffset);
    return m_nPosition;
}

uint64_t SSharedReadFile::GetPosition() {
    return m_nPosition;
}

int SSharedReadFile::SetEndOfFile() {
    return 1;
}

void SSharedReadFile::Close() {
    m_pShared.reset();
    m_nPosition = 0;
}

}  // namespace SSystem
