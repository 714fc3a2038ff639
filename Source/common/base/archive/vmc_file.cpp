/*
 * Reads and writes nested records through another file object, keeping a linked chain of entered
 * records from the innermost out to a root that covers everything after the header. Open makes the
 * root, DescendRecord pushes a node and AscendRecord pops it. Positions are translated by the
 * innermost node's body start, so the calls in between see that body as a file of its own. Written
 * lengths are gathered late and patched into headers on ascent, so Close must run while the
 * underlying file still exists. Methods call each other with m_csLock held, which needs a lock the
 * same thread can re-enter.
 */
#include "common/base/archive/vmc_file.h"
#include "common/base/vsl_byte_order.h"

#include <cstring>
#include <new>

VSL_IMPLEMENT_DYNAMIC(VMCFile, "VMCFile", VSLFileObject)

using Platform::CriticalSectionLock;

namespace {

// Compared with memcmp over all eight bytes, since the zeros at the end count as part of the
// signature.
const uint8_t kSignature[8] = {'Z', 'a', 'v', 'r', 'a', 0x1A, 0x00, 0x00};
constexpr uint32_t kDescriptionOffset = 16;
constexpr uint32_t kDescriptionMax = 41;

// Shifting fixes the byte order whatever the host's: 0x02000400 is stored as 00 04 00 02.
void PutLE32(uint8_t* p, uint32_t n) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(n >> (8 * i));
    }
}

void PutLE64(uint8_t* p, uint64_t n) {
    for (int i = 0; i < 8; ++i) {
        p[i] = uint8_t(n >> (8 * i));
    }
}

const char* DefaultDescription(uint32_t nFileType) {
    switch (nFileType) {
        case VMC_FILE_TYPE_ARCHIVE:
            return "Orvix-Archive file";
        case VMC_FILE_TYPE_RASTER_IMAGE:
            return "Zavra Rasterized Image format";
        case VMC_FILE_TYPE_SURFACE_ATTR:
            return "ZGL-3D surface attribute file";
        case VMC_FILE_TYPE_MODEL_OBJECT:
            return "ZGL-3D model object file";
        default:
            return "undefined VMC file";
    }
}

}  // namespace

// The null pointers matter to the first Open, which runs Close before anything is attached.
VMCFile::VMCFile() : m_pFile(nullptr), m_pOwnedFile(nullptr), m_pRecord(nullptr), m_header{} {}

// The result of Close is lost here, so a caller who must know whether the headers were patched
// calls Close first.
VMCFile::~VMCFile() {
    Close();
}

void VMCFile::MakeFileHeader(void* pHeader, uint32_t nFileType, const char* pszDescription) {
    uint8_t* p = static_cast<uint8_t*>(pHeader);
    // Clearing first also supplies the zero word at offset 12 that Open insists on.
    std::memset(p, 0, HEADER_SIZE);
    std::memcpy(p, kSignature, sizeof(kSignature));
    PutLE32(p + 8, nFileType);
    if (pszDescription == nullptr) {
        pszDescription = DefaultDescription(nFileType);
    }
    // The last of 41 characters lands at offset 56, so zeros follow even a description cut to the
    // limit.
    for (uint32_t i = 0; i < kDescriptionMax && pszDescription[i] != '\0'; ++i) {
        p[kDescriptionOffset + i] = uint8_t(pszDescription[i]);
    }
}

void VMCFile::MakeTag(uint8_t tag[TAG_SIZE], const char* pszTag) {
    uint32_t i = 0;
    if (pszTag != nullptr) {
        for (; i < TAG_SIZE && pszTag[i] != '\0'; ++i) {
            tag[i] = uint8_t(pszTag[i]);
        }
    }
    for (; i < TAG_SIZE; ++i) {
        tag[i] = ' ';
    }
}

uint32_t VMCFile::GetRecordDepth() const {
    uint32_t nDepth = 0;
    for (const RecordNode* p = m_pRecord; p != nullptr; p = p->m_pOuter) {
        ++nDepth;
    }
    return nDepth;
}

// Drops the nodes without touching the file, unlike AscendRecord, which patches and seeks.
void VMCFile::FreeRecords() {
    while (m_pRecord != nullptr) {
        RecordNode* pOuter = m_pRecord->m_pOuter;
        delete m_pRecord;
        m_pRecord = pOuter;
    }
}

int VMCFile::Open(VSLFileObject* pFile, const void* pHeader) {
    CriticalSectionLock lock(m_csLock);
    Close();
    if (pFile == nullptr) {
        return 1;
    }
    m_pFile = pFile;
    m_nOpenMode = pFile->GetOpenMode();
    RecordNode* pRoot = new (std::nothrow) RecordNode{};
    if (pRoot == nullptr) {
        return 1;
    }
    // A create-mode file without a header falls to the reading branch, where the create bit is
    // cleared so that IsWriting agrees with the root node.
    if ((m_nOpenMode & VSL_FILE_CREATE) != 0 && pHeader != nullptr) {
        std::memcpy(m_header, pHeader, HEADER_SIZE);
        if (pFile->Write(m_header, HEADER_SIZE) != HEADER_SIZE) {
            delete pRoot;
            return 1;
        }
        pRoot->m_bWriting = 1;
        pRoot->m_nBodyStart = pFile->GetLargePosition();
        pRoot->m_nLength = 0;
    } else {
        m_nOpenMode &= ~uint32_t(VSL_FILE_CREATE);
        if (pFile->Read(m_header, HEADER_SIZE) != HEADER_SIZE ||
            std::memcmp(m_header, kSignature, sizeof(kSignature)) != 0 ||
            vslLoadLE32(m_header + 12) != 0) {
            delete pRoot;
            return 1;
        }
        pRoot->m_bWriting = 0;
        // Taken from the current position rather than assumed to be 64, so a container may begin
        // partway into its file.
        pRoot->m_nBodyStart = pFile->GetLargePosition();
        uint64_t nFileLength = pFile->GetLargeLength();
        pRoot->m_nLength =
            nFileLength > pRoot->m_nBodyStart ? nFileLength - pRoot->m_nBodyStart : 0;
    }
    pRoot->m_pOuter = nullptr;
    // Linked only after the header has succeeded, so a failed Open leaves no record that Close
    // would try to patch.
    m_pRecord = pRoot;
    return 0;
}

int VMCFile::Close() {
    CriticalSectionLock lock(m_csLock);
    int nResult = 0;
    if (m_pFile != nullptr) {
        // AscendRecord unlinks its node even when patching fails, so this loop ends and the outer
        // records still get their turn.
        while (m_pRecord != nullptr) {
            if (VMCFile::AscendRecord() != 0) {
                nResult = 1;
            }
        }
    }
    FreeRecords();
    if (m_pOwnedFile != nullptr) {
        delete m_pOwnedFile;
        m_pOwnedFile = nullptr;
    }
    m_pFile = nullptr;
    return nResult;
}

VSLFileObject* VMCFile::Duplicate() {
    CriticalSectionLock lock(m_csLock);
    if (m_pFile == nullptr) {
        return nullptr;
    }
    VSLFileObject* pFileCopy = m_pFile->Duplicate();
    if (pFileCopy == nullptr) {
        return nullptr;
    }
    VMCFile* pCopy = new VMCFile;
    if (pCopy == nullptr) {
        delete pFileCopy;
        return nullptr;
    }
    pCopy->m_nOpenMode = m_nOpenMode;
    pCopy->m_pFile = pFileCopy;
    // Makes the copy's Close delete the duplicated file, also on the failure path below.
    pCopy->m_pOwnedFile = pFileCopy;
    std::memcpy(pCopy->m_header, m_header, HEADER_SIZE);
    pFileCopy->SeekLarge(int64_t(m_pFile->GetLargePosition()), VSL_FILE_BEGIN);
    // Copy the nodes, keeping their order from the root inwards.
    RecordNode** ppLink = &pCopy->m_pRecord;
    RecordNode* pPrevious = nullptr;
    uint32_t nDepth = GetRecordDepth();
    // The chain runs only outwards, so each level is found by walking from the innermost node: at
    // depth 3, level 0 takes two steps to the root and level 2 takes none.
    for (uint32_t nLevel = 0; nLevel < nDepth; ++nLevel) {
        const RecordNode* pSource = m_pRecord;
        for (uint32_t i = nLevel + 1; i < nDepth; ++i) {
            pSource = pSource->m_pOuter;
        }
        RecordNode* pNode = new (std::nothrow) RecordNode(*pSource);
        if (pNode == nullptr) {
            // The partial chain is freed before the delete because the destructor's Close would
            // otherwise ascend through it and write headers.
            pCopy->m_pRecord = pPrevious;
            pCopy->FreeRecords();  // nothing of the copy is patched
            delete pCopy;
            return nullptr;
        }
        pNode->m_pOuter = pPrevious;
        pPrevious = pNode;
    }
    *ppLink = pPrevious;
    return pCopy;
}

// The length only rises here, so going back to overwrite earlier bytes does not shorten the
// record.
void VMCFile::TrackWrittenLength() {
    if (m_pRecord != nullptr && m_pRecord->m_bWriting != 0) {
        uint64_t p = VMCFile::GetLargePosition();
        if (p > m_pRecord->m_nLength) {
            m_pRecord->m_nLength = p;
        }
    }
}

uint32_t VMCFile::Read(void* pBuffer, uint32_t nBytes) {
    CriticalSectionLock lock(m_csLock);
    if (m_pFile == nullptr || m_pRecord == nullptr) {
        return 0;
    }
    uint64_t p = VMCFile::GetLargePosition();
    if (p >= m_pRecord->m_nLength) {
        return 0;
    }
    // The difference is compared in 64 bits and is narrowed only when smaller than nBytes. With
    // length 100 and position 90, a request for 32 becomes 10.
    if (nBytes > m_pRecord->m_nLength - p) {
        nBytes = uint32_t(m_pRecord->m_nLength - p);
    }
    return m_pFile->Read(pBuffer, nBytes);
}

uint32_t VMCFile::Write(const void* pBuffer, uint32_t nBytes) {
    CriticalSectionLock lock(m_csLock);
    if (m_pFile == nullptr) {
        return 0;
    }
    // Outside create mode a write can replace bytes of the body but not run past its end. In
    // create mode growth is not recorded here; the next SeekLarge or AscendRecord picks it up.
    if (!IsWriting() && m_pRecord != nullptr) {
        uint64_t p = VMCFile::GetLargePosition();
        if (p >= m_pRecord->m_nLength) {
            return 0;
        }
        if (nBytes > m_pRecord->m_nLength - p) {
            nBytes = uint32_t(m_pRecord->m_nLength - p);
        }
    }
    return m_pFile->Write(pBuffer, nBytes);
}

// Keeps the low 32 bits only, as do Seek and GetPosition; bodies of 4 GB or more need the 64-bit
// calls.
uint32_t VMCFile::GetLength() {
    return uint32_t(VMCFile::GetLargeLength());
}

uint32_t VMCFile::Seek(int32_t nOffset, int32_t nMethod) {
    return uint32_t(VMCFile::SeekLarge(nOffset, nMethod));
}

uint32_t VMCFile::GetPosition() {
    return uint32_t(VMCFile::GetLargePosition());
}

int VMCFile::SetEndOfFile() {
    CriticalSectionLock lock(m_csLock);
    if (m_pFile == nullptr) {
        return 1;
    }
    if (m_pRecord != nullptr) {
        // Sets the length to the position in either direction, where TrackWrittenLength can only
        // raise it.
        m_pRecord->m_nLength = VMCFile::GetLargePosition();
    }
    return m_pFile->SetEndOfFile();
}

uint64_t VMCFile::GetLargeLength() {
    CriticalSectionLock lock(m_csLock);
    return m_pRecord != nullptr ? m_pRecord->m_nLength : 0;
}

uint64_t VMCFile::SeekLarge(int64_t nOffset, int32_t nMethod) {
    CriticalSectionLock lock(m_csLock);
    if (m_pFile == nullptr) {
        return 0;
    }
    if (m_pRecord == nullptr) {
        return m_pFile->SeekLarge(nOffset, nMethod);
    }
    // Must come before the move: after writing 100 bytes, a seek to 10 would otherwise lose the
    // extent of 100. It also gives seeks from the end an up-to-date base.
    TrackWrittenLength();
    RecordNode* pNode = m_pRecord;
    // Targets are worked out without overflow: a sum beyond the signed
    // range stops at its end, a negative one at 0.
    int64_t nBase = 0;
    // Any other method value counts from the start of the body. The masks clear the top bit so
    // that the base cannot turn negative as a signed number.
    if (nMethod == VSL_FILE_CURRENT) {
        nBase = int64_t(VMCFile::GetLargePosition() & 0x7FFFFFFFFFFFFFFFull);
    } else if (nMethod == VSL_FILE_END) {
        nBase = int64_t(pNode->m_nLength & 0x7FFFFFFFFFFFFFFFull);
    }
    int64_t nTarget;
    if (__builtin_add_overflow(nBase, nOffset, &nTarget)) {
        nTarget = nOffset < 0 ? 0 : INT64_MAX;
    }
    if (nTarget < 0) {
        nTarget = 0;
    }
    uint64_t nRelative = uint64_t(nTarget);
    // With length 100, a seek to 20 past the end gives 120 and a longer record when writing, but
    // stops at 100 when reading.
    if (pNode->m_bWriting != 0) {
        if (nRelative > pNode->m_nLength) {
            pNode->m_nLength = nRelative;
        }
    } else if (nRelative > pNode->m_nLength) {
        nRelative = pNode->m_nLength;
    }
    uint64_t nAbsolute = pNode->m_nBodyStart + nRelative;
    uint64_t nNew = m_pFile->SeekLarge(int64_t(nAbsolute), VSL_FILE_BEGIN);
    return nNew - pNode->m_nBodyStart;
}

uint64_t VMCFile::GetLargePosition() {
    CriticalSectionLock lock(m_csLock);
    if (m_pFile == nullptr) {
        return 0;
    }
    uint64_t nPosition = m_pFile->GetLargePosition();
    return m_pRecord != nullptr ? nPosition - m_pRecord->m_nBodyStart : nPosition;
}

int VMCFile::DescendRecord(const char* pszTag) {
    CriticalSectionLock lock(m_csLock);
    if (m_pFile == nullptr || m_pRecord == nullptr) {
        return 1;
    }
    uint8_t tag[TAG_SIZE];
    if (pszTag != nullptr) {
        MakeTag(tag, pszTag);
    }
    // Allocated before any file access, so running out of memory leaves the position unmoved.
    RecordNode* pNode = new (std::nothrow) RecordNode{};
    if (pNode == nullptr) {
        return 1;
    }
    uint8_t header[RECORD_HEADER_SIZE];
    if (IsWriting()) {
        if (pszTag != nullptr) {
            std::memcpy(header, tag, TAG_SIZE);
        } else {
            std::memset(header, 0, TAG_SIZE);
        }
        // The zero length is a placeholder until AscendRecord knows the real one.
        PutLE64(header + TAG_SIZE, 0);
        if (m_pFile->Write(header, RECORD_HEADER_SIZE) != RECORD_HEADER_SIZE) {
            delete pNode;
            return 1;
        }
        pNode->m_bWriting = 1;
        pNode->m_nLength = 0;
    } else {
        for (;;) {
            // Read is bounded by the enclosing record, so a short header means the search has run
            // out. The position is not restored; a caller who wants to search again from the start
            // must seek back.
            if (VMCFile::Read(header, RECORD_HEADER_SIZE) != RECORD_HEADER_SIZE) {
                delete pNode;
                return 1;
            }
            if (pszTag == nullptr || std::memcmp(header, tag, TAG_SIZE) == 0) {
                break;
            }
            // Skip the body, never beyond the enclosing record: a length
            // that claims more stops the search at the record's end.
            uint64_t nLength = vslLoadLE64(header + TAG_SIZE);
            uint64_t p = VMCFile::GetLargePosition();
            uint64_t nLeft = p < m_pRecord->m_nLength ? m_pRecord->m_nLength - p : 0;
            if (nLength > nLeft) {
                nLength = nLeft;
            }
            VMCFile::SeekLarge(int64_t(nLength), VSL_FILE_CURRENT);
        }
        uint64_t nLength = vslLoadLE64(header + TAG_SIZE);
        // If the enclosing record has 200 bytes, the body starts at 150 and its header claims 80,
        // the length becomes 50.
        uint64_t p = VMCFile::GetLargePosition();
        uint64_t nLeft = p < m_pRecord->m_nLength ? m_pRecord->m_nLength - p : 0;
        if (nLength > nLeft) {
            // Also the all-ones length: the rest of the enclosing record.
            nLength = nLeft;
        }
        pNode->m_bWriting = 0;
        pNode->m_nLength = nLength;
    }
    std::memcpy(pNode->m_tag, header, TAG_SIZE);
    // Both branches have just passed the header, so the position is the first byte of the body.
    pNode->m_nBodyStart = m_pFile->GetLargePosition();
    pNode->m_pOuter = m_pRecord;
    m_pRecord = pNode;
    return 0;
}

int VMCFile::AscendRecord() {
    CriticalSectionLock lock(m_csLock);
    RecordNode* pNode = m_pRecord;
    if (pNode == nullptr) {
        return 0;
    }
    int nResult = 0;
    if (m_pFile != nullptr) {
        if (pNode->m_bWriting != 0) {
            // Runs before the seek to the header, while the position still shows how far the body
            // was written.
            TrackWrittenLength();
            uint8_t header[RECORD_HEADER_SIZE];
            std::memcpy(header, pNode->m_tag, TAG_SIZE);
            PutLE64(header + TAG_SIZE, pNode->m_nLength);
            // The header sits in the 16 bytes before the body: for a body at 80 it is rewritten at
            // 64. The first test keeps the unsigned subtraction from wrapping.
            if (pNode->m_nBodyStart < RECORD_HEADER_SIZE ||
                m_pFile->SeekLarge(int64_t(pNode->m_nBodyStart - RECORD_HEADER_SIZE),
                                   VSL_FILE_BEGIN) != pNode->m_nBodyStart - RECORD_HEADER_SIZE ||
                m_pFile->Write(header, RECORD_HEADER_SIZE) != RECORD_HEADER_SIZE) {
                nResult = 1;
            }
        }
        // Done before the node is unlinked, because SeekLarge counts from the innermost body. The
        // next sibling's header then follows directly.
        VMCFile::SeekLarge(int64_t(pNode->m_nLength & 0x7FFFFFFFFFFFFFFFull), VSL_FILE_BEGIN);
    }
    m_pRecord = pNode->m_pOuter;
    delete pNode;
    return nResult;
}
