/*
 * Forwards system-layer file calls to a wrapped VSLFileObject, which keeps the position and does
 * the work; the adapter itself holds only the pointer and an ownership flag. Without a file
 * object, lengths, positions and byte counts come back as 0, and no new adapter is made.
 */
#include "common/base/vsl_file_interface.h"

VSL_IMPLEMENT_DYNAMIC(SVSLFileInterface, "SVSLFileInterface", SSystem::SFileInterface)

SVSLFileInterface::SVSLFileInterface(VSLFileObject* pFile, bool bMadeHere)
    : m_pFile(pFile), m_bMadeHere(bMadeHere ? 1 : 0) {}

SVSLFileInterface::~SVSLFileInterface() {
    // A borrowed file is left alone here, so its owner must keep it alive as long as the adapter
    // is used.
    if (m_bMadeHere != 0) {
        delete m_pFile;
    }
    m_pFile = nullptr;
}

bool SVSLFileInterface::IsExistingFile(const char16_t*) {
    return false;
}

SSystem::SFileInterface* SVSLFileInterface::Duplicate() {
    VSLFileObject* pCopy = m_pFile != nullptr ? m_pFile->Duplicate() : nullptr;
    if (pCopy == nullptr) {
        return nullptr;
    }
    // Passing true ties the copy to the new adapter, even when this one only borrows its file.
    auto* pAdapter = new SVSLFileInterface(pCopy, true);
    if (pAdapter == nullptr) {
        delete pCopy;
    }
    return pAdapter;
}

bool SVSLFileInterface::IsSeekable() {
    return true;
}

uint64_t SVSLFileInterface::GetLength() {
    return m_pFile != nullptr ? m_pFile->GetLargeLength() : 0;
}

uint64_t SVSLFileInterface::Seek(int64_t nOffset, int32_t nOrigin) {
    // The origin passes through untranslated, so callers must use the VSL_FILE_BEGIN, _CURRENT and
    // _END values 0, 1 and 2.
    return m_pFile != nullptr ? m_pFile->SeekLarge(nOffset, nOrigin) : 0;
}

uint64_t SVSLFileInterface::GetPosition() {
    return m_pFile != nullptr ? m_pFile->GetLargePosition() : 0;
}

int SVSLFileInterface::SetEndOfFile() {
    return m_pFile != nullptr ? m_pFile->SetEndOfFile() : 1;
}

SVSLFileInterface* SVSLFileInterface::OpenRelativeFile(const char16_t* pwszPath, uint32_t nMode) {
    VSLFileObject* pFile =
        m_pFile != nullptr ? m_pFile->OpenRelativeFile(pwszPath, nMode) : nullptr;
    if (pFile == nullptr) {
        return nullptr;
    }
    auto* pAdapter = new SVSLFileInterface(pFile, true);
    if (pAdapter == nullptr) {
        delete pFile;
    }
    return pAdapter;
}

uint32_t SVSLFileInterface::Read(void* pBuffer, uint32_t nBytes) {
    // With no file the 0 looks the same as reading at the end.
    return m_pFile != nullptr ? m_pFile->Read(pBuffer, nBytes) : 0;
}

uint32_t SVSLFileInterface::Write(const void* pBuffer, uint32_t nBytes) {
    return m_pFile != nullptr ? m_pFile->Write(pBuffer, nBytes) : 0;
}
