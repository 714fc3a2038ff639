/*
 * Gives one file interface two backings: a platform file handle and a growing block of memory. The
 * base class forwards its 64-bit calls to the 32-bit ones, while the handle-based class does the
 * work in the 64-bit calls and narrows the results for the 32-bit ones. Both backings guard their
 * state with a lock per object, and their methods call one another while holding it, so that lock
 * must allow the same thread to enter again. Open mode bits are kept with the object and later
 * decide how it is duplicated and, for memory, whether it may grow and owns its buffer.
 */
#include "common/base/vsl_file.h"

#include <cstring>
#include <string>

#include "common/base/vsl_heap.h"
#include "platform/core/error_code.h"

VSL_IMPLEMENT_DYNAMIC(VSLFileObject, "VSLFileObject", VSLObject)
VSL_IMPLEMENT_DYNAMIC(ERawFile, "ERawFile", VSLFileObject)
VSL_IMPLEMENT_DYNAMIC(EMemoryFile, "EMemoryFile", VSLFileObject)

using Platform::CriticalSectionLock;

// ---------------------------------------------------------------------------
// VSLFileObject

VSLFileObject::VSLFileObject() : m_nOpenMode(0), m_pOpener(nullptr) {}

VSLFileObject::~VSLFileObject() = default;

// Zero means success here, so a file type that does not override this reports that it cannot be
// cut.
int VSLFileObject::SetEndOfFile() {
    return 1;
}

uint64_t VSLFileObject::GetLargeLength() {
    return GetLength();
}

// Only the low 32 bits of the offset reach Seek. -5 arrives as -5, but 3000000000 would arrive as
// a negative number, so the offset must fit a signed 32-bit value unless a class overrides this.
uint64_t VSLFileObject::SeekLarge(int64_t nOffset, int32_t nMethod) {
    return Seek(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(nOffset))),
                nMethod);
}

uint64_t VSLFileObject::GetLargePosition() {
    return GetPosition();
}

// The request is passed to the opener, if one is set; without one there is no folder to be
// relative to and the result is null.
VSLFileObject* VSLFileObject::OpenRelativeFile(const char16_t* pwszPath, uint32_t nMode) {
    return m_pOpener != nullptr ? m_pOpener->OpenRelativeFile(pwszPath, nMode) : nullptr;
}

// ---------------------------------------------------------------------------
// ERawFile

namespace {

// Translates only the two access bits. Sharing and creation bits are dropped here and handled
// separately by ShareOf and Open.
uint32_t AccessOf(uint32_t nMode) {
    return ((nMode & VSL_FILE_READ) ? Platform::kFileAccessRead : 0u) |
           ((nMode & VSL_FILE_WRITE) ? Platform::kFileAccessWrite : 0u);
}

uint32_t ShareOf(uint32_t nMode) {
    return ((nMode & VSL_FILE_SHARE_READ) ? Platform::kFileShareRead : 0u) |
           ((nMode & VSL_FILE_SHARE_WRITE) ? Platform::kFileShareWrite : 0u);
}

}  // namespace

ERawFile::ERawFile() : m_hFile(nullptr), m_nFileNamePos(0) {}

ERawFile::~ERawFile() {
    Close();
}

// Clearing the handle makes a second call harmless, which matters because the opening methods and
// the destructor call this without checking the state first.
void ERawFile::Close() {
    CriticalSectionLock lock(m_csLock);
    if (m_hFile != nullptr) {
        Platform::CloseFile(m_hFile);
        m_hFile = nullptr;
    }
}

// Returns 0 on success and 1 on failure. The previous file is closed before anything is checked,
// so a failed call leaves the object closed with mode 0, not on its old file.
int ERawFile::Open(const char* pszPath, uint32_t nMode) {
    CriticalSectionLock lock(m_csLock);
    Close();
    // Duplicate takes a non-empty section name as the sign of a section, so a name left from an
    // earlier OpenSection must not survive.
    m_strSection.Empty();
    if (pszPath == nullptr || pszPath[0] == '\0') {
        m_nOpenMode = 0;
        return 1;
    }
    // A drive that does not exist fails before the file system is touched.
    if (pszPath[1] == ':') {
        const char root[4] = {pszPath[0], ':', '\\', '\0'};
        const uint32_t type = Platform::GetDriveType(root);
        if (type == Platform::kDriveUnknown || type == Platform::kDriveNoRootDir) {
            m_nOpenMode = 0;
            return 1;
        }
    }
    const Platform::FileCreation creation = (nMode & VSL_FILE_CREATE)
                                                ? Platform::FileCreation::CreateAlways
                                                : Platform::FileCreation::OpenExisting;
    Platform::FileHandle hFile = nullptr;
    if (Platform::OpenFile(pszPath, AccessOf(nMode), ShareOf(nMode), creation, &hFile) !=
        Platform::kErrorSuccess) {
        m_nOpenMode = 0;
        return 1;
    }
    m_hFile = hFile;
    m_nOpenMode = nMode;
    // Runs only once the file is open. If the full path cannot be found, the path is kept as given
    // with name position 0, and the open still succeeds. Duplicate and OpenRelativeFile work from
    // this stored path.
    std::string strFull;
    size_t nNamePos = 0;
    if (Platform::GetFullPathName(pszPath, &strFull, &nNamePos) != Platform::kErrorSuccess) {
        strFull = pszPath;
        nNamePos = 0;
    }
    m_strFullPath = EString(strFull.c_str(), static_cast<int>(strFull.size()));
    m_nFileNamePos = static_cast<uint32_t>(nNamePos);
    return 0;
}

// Takes over the handle: a later Close or the destructor closes it, so the caller must not. A null
// handle leaves mode 0, and a null path is stored as empty, which makes Duplicate copy the handle
// instead of opening the file again.
void ERawFile::Attach(Platform::FileHandle hFile, const char* pszPath, uint32_t nMode) {
    CriticalSectionLock lock(m_csLock);
    Close();
    m_strSection.Empty();
    m_hFile = hFile;
    m_nOpenMode = hFile != nullptr ? nMode : 0;
    std::string strFull;
    size_t nNamePos = 0;
    if (pszPath == nullptr ||
        Platform::GetFullPathName(pszPath, &strFull, &nNamePos) != Platform::kErrorSuccess) {
        strFull = pszPath != nullptr ? pszPath : "";
        nNamePos = 0;
    }
    m_strFullPath = EString(strFull.c_str(), static_cast<int>(strFull.size()));
    m_nFileNamePos = static_cast<uint32_t>(nNamePos);
}

// Sections are read-only: the mode must contain VSL_FILE_READ and may add only sharing bits, so a
// request to write or create fails before the file is opened.
int ERawFile::OpenSection(const char* pszPath, const char* pszSection, uint32_t nMode) {
    CriticalSectionLock lock(m_csLock);
    Close();
    m_strSection.Empty();
    if (pszPath == nullptr || pszPath[0] == '\0' || pszSection == nullptr ||
        (nMode & ~uint32_t(VSL_FILE_READ | VSL_FILE_SHARE_READ | VSL_FILE_SHARE_WRITE)) != 0 ||
        !(nMode & VSL_FILE_READ)) {
        m_nOpenMode = 0;
        return 1;
    }
    Platform::FileHandle hFile = nullptr;
    if (Platform::OpenFileSection(pszPath, pszSection, ShareOf(nMode), &hFile) !=
        Platform::kErrorSuccess) {
        m_nOpenMode = 0;
        return 1;
    }
    m_hFile = hFile;
    m_nOpenMode = nMode;
    // Kept so that Duplicate can open the same section again rather than the whole file.
    m_strSection = EString(pszSection);
    std::string strFull;
    size_t nNamePos = 0;
    if (Platform::GetFullPathName(pszPath, &strFull, &nNamePos) != Platform::kErrorSuccess) {
        strFull = pszPath;
        nNamePos = 0;
    }
    m_strFullPath = EString(strFull.c_str(), static_cast<int>(strFull.size()));
    m_nFileNamePos = static_cast<uint32_t>(nNamePos);
    return 0;
}

// The platform's status is not passed on, so the returned count is the only sign of trouble: less
// than nCount means that not everything was copied. A null target or the object itself copies
// nothing.
uint64_t ERawFile::CopyRangeTo(ERawFile* pTarget, uint64_t nOffset, uint64_t nCount) {
    if (pTarget == nullptr || pTarget == this) {
        return 0;
    }
    CriticalSectionLock lock(m_csLock);
    CriticalSectionLock targetLock(pTarget->m_csLock);
    uint64_t nCopied = 0;
    Platform::CopyFileData(m_hFile, nOffset, pTarget->m_hFile, nCount, &nCopied);
    return nCopied;
}

uint32_t ERawFile::Read(void* pBuffer, uint32_t nBytes) {
    // The count starts at 0 and the status is dropped, so callers notice a failure or the end of
    // the file only by a count below nBytes.
    CriticalSectionLock lock(m_csLock);
    uint32_t nDone = 0;
    Platform::ReadFile(m_hFile, pBuffer, nBytes, &nDone);
    return nDone;
}

uint32_t ERawFile::Write(const void* pBuffer, uint32_t nBytes) {
    CriticalSectionLock lock(m_csLock);
    uint32_t nDone = 0;
    Platform::WriteFile(m_hFile, pBuffer, nBytes, &nDone);
    return nDone;
}

uint64_t ERawFile::GetLargeLength() {
    CriticalSectionLock lock(m_csLock);
    uint64_t nSize = 0;
    if (Platform::GetFileSize(m_hFile, &nSize) != Platform::kErrorSuccess) {
        return 0;
    }
    return nSize;
}

// Keeps the low 32 bits only: a file of 4 GiB and 5 bytes reports 5. Files that may be that large
// need GetLargeLength.
uint32_t ERawFile::GetLength() {
    return static_cast<uint32_t>(GetLargeLength());
}

// Returns the new position, or 0 on failure, which looks the same as a seek to the start.
uint64_t ERawFile::SeekLarge(int64_t nOffset, int32_t nMethod) {
    CriticalSectionLock lock(m_csLock);
    uint64_t nPosition = 0;
    if (Platform::SeekFile(m_hFile, nOffset, static_cast<uint32_t>(nMethod), &nPosition) !=
        Platform::kErrorSuccess) {
        return 0;
    }
    return nPosition;
}

uint32_t ERawFile::Seek(int32_t nOffset, int32_t nMethod) {
    return static_cast<uint32_t>(SeekLarge(nOffset, nMethod));
}

// A move by 0 from the current position changes nothing and returns where the file stands.
uint64_t ERawFile::GetLargePosition() {
    return SeekLarge(0, VSL_FILE_CURRENT);
}

uint32_t ERawFile::GetPosition() {
    return static_cast<uint32_t>(GetLargePosition());
}

int ERawFile::SetEndOfFile() {
    // Taken like every other operation, so that a concurrent Close cannot
    // pull the handle away during the call.
    CriticalSectionLock lock(m_csLock);
    return Platform::SetEndOfFile(m_hFile) == Platform::kErrorSuccess ? 0 : 1;
}

// The caller owns the returned object. Three ways are tried in order: the same section, the same
// path, and the handle itself, which also serves when opening again fails. Callers therefore
// cannot count on an independent position.
VSLFileObject* ERawFile::Duplicate() {
    CriticalSectionLock lock(m_csLock);
    Platform::FileHandle hCopy = nullptr;
    // A file opened for reading is opened again by its path: the copy has a
    // position of its own.
    if (m_strSection.GetLength() != 0) {
        // A section is opened again as the same section.
        if (Platform::OpenFileSection(m_strFullPath.GetText(), m_strSection.GetText(),
                                      ShareOf(m_nOpenMode), &hCopy) != Platform::kErrorSuccess) {
            hCopy = nullptr;
        }
    } else if ((m_nOpenMode & VSL_FILE_READ) && m_strFullPath.GetLength() != 0) {
        // OpenExisting is used even if the file was first opened with VSL_FILE_CREATE; creating it
        // again would empty the file that is being duplicated.
        if (Platform::OpenFile(m_strFullPath.GetText(),
                               AccessOf(m_nOpenMode & (VSL_FILE_READ | VSL_FILE_WRITE)),
                               ShareOf(m_nOpenMode), Platform::FileCreation::OpenExisting,
                               &hCopy) != Platform::kErrorSuccess) {
            hCopy = nullptr;
        }
    }
    // Otherwise the handle itself is duplicated and shares the position.
    if (hCopy == nullptr &&
        Platform::DuplicateFileHandle(m_hFile, &hCopy) != Platform::kErrorSuccess) {
        return nullptr;
    }
    auto* pCopy = new ERawFile;
    if (pCopy == nullptr) {
        Platform::CloseFile(hCopy);
        return nullptr;
    }
    pCopy->m_hFile = hCopy;
    pCopy->m_strFullPath = m_strFullPath;
    pCopy->m_strSection = m_strSection;
    pCopy->m_nFileNamePos = m_nFileNamePos;
    pCopy->m_nOpenMode = m_nOpenMode;
    return pCopy;
}

VSLFileObject* ERawFile::OpenRelativeFile(const char16_t* pwszPath, uint32_t nMode) {
    EString strFolder;
    {
        CriticalSectionLock lock(m_csLock);
        strFolder = m_strFullPath.GetDirectoryPart();
    }
    // The relative path is wide while Open takes narrow text, so the parts are joined as wide text
    // and converted back.
    const EWideString strJoined = EWideString(strFolder.GetText()).JoinPath(pwszPath);
    const EString strPath(strJoined.GetText(), static_cast<int>(strJoined.GetLength()));
    auto* pFile = new ERawFile;
    if (pFile == nullptr) {
        return nullptr;
    }
    if (pFile->Open(strPath.GetText(), nMode) != 0) {
        delete pFile;
        return nullptr;
    }
    return pFile;
}

// ---------------------------------------------------------------------------
// EMemoryFile

namespace {

constexpr uint64_t kMaxMemoryFileBytes = 0xFFFFFFFFu;

}  // namespace

EMemoryFile::EMemoryFile() : m_pBuffer(nullptr), m_nLength(0), m_nPosition(0), m_nCapacity(0) {}

// Write mode marks a buffer as owned. Without that bit the memory belongs to someone else and is
// only let go of, not freed.
EMemoryFile::~EMemoryFile() {
    CriticalSectionLock lock(m_csLock);
    if ((m_nOpenMode & VSL_FILE_WRITE) && m_pBuffer != nullptr) {
        vslHeapFree(nullptr, m_pBuffer, 0);
    }
    m_pBuffer = nullptr;
}

// Drops the old contents and starts an empty file that can be read and written. The result is 0
// even if the allocation fails: capacity is then 0 and the first Write tries to get memory through
// Reserve.
int EMemoryFile::Create(uint32_t nCapacity) {
    CriticalSectionLock lock(m_csLock);
    if ((m_nOpenMode & VSL_FILE_WRITE) && m_pBuffer != nullptr) {
        vslHeapFree(nullptr, m_pBuffer, 0);
    }
    m_pBuffer = nullptr;
    m_nOpenMode = 0;
    m_nLength = 0;
    m_nPosition = 0;
    m_pBuffer = static_cast<uint8_t*>(vslHeapAllocate(nullptr, nCapacity, 0));
    m_nCapacity = m_pBuffer != nullptr ? nCapacity : 0;
    m_nOpenMode = VSL_FILE_CREATE | VSL_FILE_READ | VSL_FILE_WRITE;
    return 0;
}

// Ensures room for nLength bytes in total; nCount is the size of the current write and only adds
// headroom. With capacity 4096, writing 100 bytes at 4096 asks for 4196, and 100 + 4196 + 2048 +
// 4095 = 10439 rounds down to 8192.
bool EMemoryFile::Reserve(uint64_t nLength, uint64_t nCount) {
    if (nLength <= m_nCapacity) {
        return true;
    }
    if (!(m_nOpenMode & VSL_FILE_WRITE) || nLength > kMaxMemoryFileBytes) {
        return false;
    }
    uint64_t nCapacity = (nCount + nLength + m_nCapacity / 2 + 4095) & ~uint64_t(4095);
    // Near the 32-bit limit the headroom is given up and exactly the needed length is requested,
    // so the capacity still fits its field.
    if (nCapacity > kMaxMemoryFileBytes) {
        nCapacity = nLength;
    }
    auto* pBuffer = static_cast<uint8_t*>(
        vslHeapReallocate(nullptr, m_pBuffer, nCapacity, VSL_HEAP_NULL_ON_FAILURE));
    // The members change only after success, so a failed growth leaves the old buffer and capacity
    // in use.
    if (pBuffer == nullptr) {
        return false;
    }
    m_pBuffer = pBuffer;
    m_nCapacity = static_cast<uint32_t>(nCapacity);
    return true;
}

uint32_t EMemoryFile::Read(void* pBuffer, uint32_t nBytes) {
    CriticalSectionLock lock(m_csLock);
    // A position beyond the end is possible, because Seek does not grow a file without write mode.
    // Checking it first keeps the unsigned subtraction below from wrapping.
    if (m_nPosition >= m_nLength || m_pBuffer == nullptr) {
        return 0;
    }
    const uint32_t nCount = nBytes < m_nLength - m_nPosition ? nBytes : m_nLength - m_nPosition;
    std::memcpy(pBuffer, m_pBuffer + m_nPosition, nCount);
    m_nPosition += nCount;
    return nCount;
}

// Writes everything or nothing: the result is nBytes, or 0 if the file is not writable or cannot
// grow. The end is computed in 64 bits so that a sum beyond 4 GiB is refused by Reserve instead of
// wrapping.
uint32_t EMemoryFile::Write(const void* pBuffer, uint32_t nBytes) {
    CriticalSectionLock lock(m_csLock);
    if (nBytes == 0) {
        return 0;
    }
    const uint64_t nEnd = uint64_t(m_nPosition) + nBytes;
    if (!(m_nOpenMode & VSL_FILE_WRITE) || !Reserve(nEnd, nBytes)) {
        return 0;
    }
    if (nEnd > m_nLength) {
        m_nLength = static_cast<uint32_t>(nEnd);
    }
    std::memcpy(m_pBuffer + m_nPosition, pBuffer, nBytes);
    m_nPosition = static_cast<uint32_t>(nEnd);
    return nBytes;
}

uint32_t EMemoryFile::GetLength() {
    CriticalSectionLock lock(m_csLock);
    return m_nLength;
}

uint32_t EMemoryFile::Seek(int32_t nOffset, int32_t nMethod) {
    CriticalSectionLock lock(m_csLock);
    // Computed in 64 bits, so neither a negative result nor one beyond 4 GiB wraps before it is
    // clamped. From position 40, a move by -50 gives -10 and ends at 0. An unknown method leaves
    // the position alone.
    int64_t nTarget;
    switch (nMethod) {
        case VSL_FILE_BEGIN:
            nTarget = nOffset;
            break;
        case VSL_FILE_CURRENT:
            nTarget = int64_t(m_nPosition) + nOffset;
            break;
        case VSL_FILE_END:
            nTarget = int64_t(m_nLength) + nOffset;
            break;
        default:
            return m_nPosition;
    }
    if (nTarget < 0) {
        nTarget = 0;
    }
    if (nTarget > int64_t(kMaxMemoryFileBytes)) {
        nTarget = int64_t(kMaxMemoryFileBytes);
    }
    if (nTarget > int64_t(m_nLength) && (m_nOpenMode & VSL_FILE_WRITE)) {
        // The file grows to the position; the bytes in between read as zeros.
        if (Reserve(uint64_t(nTarget), 0)) {
            std::memset(m_pBuffer + m_nLength, 0, size_t(nTarget - m_nLength));
            m_nLength = static_cast<uint32_t>(nTarget);
        } else {
            // If the file cannot grow, the position stops at the present end.
            nTarget = m_nLength;
        }
    }
    m_nPosition = static_cast<uint32_t>(nTarget);
    return m_nPosition;
}

uint32_t EMemoryFile::GetPosition() {
    CriticalSectionLock lock(m_csLock);
    return m_nPosition;
}

int EMemoryFile::SetEndOfFile() {
    CriticalSectionLock lock(m_csLock);
    // Without a buffer that reaches the position there is nothing to cut at.
    if (m_nPosition > m_nCapacity) {
        return 1;
    }
    m_nLength = m_nPosition;
    return 0;
}

// Copies the contents into a new object that the caller owns. The copy can be written even if this
// file cannot, and it starts at position 0 instead of the current one.
VSLFileObject* EMemoryFile::Duplicate() {
    CriticalSectionLock lock(m_csLock);
    auto* pCopy = new EMemoryFile;
    if (pCopy == nullptr) {
        return nullptr;
    }
    pCopy->Create(m_nLength);
    // Create sized the buffer for the whole contents, so this write normally needs no growth. A
    // short count means that memory ran out, and the incomplete copy is deleted.
    if (m_nLength != 0 && m_pBuffer != nullptr && pCopy->Write(m_pBuffer, m_nLength) != m_nLength) {
        delete pCopy;
        return nullptr;
    }
    pCopy->Seek(0, VSL_FILE_BEGIN);
    return pCopy;
}
