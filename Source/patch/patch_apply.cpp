// The copy of the patch archive into the game's folders.
#include <cstdint>
#include <string>

#include "common/base/text/vsl_install_log.h"
#include "patch/patch_dlg.h"
#include "patch/patch_texts.h"
#include "platform/core/error_code.h"
#include "platform/io/file.h"

namespace {

constexpr uint32_t kCopyBlock = 65536;

// Writes through to a file and remembers whether any write came up short
// (the description writer does not look at what its writes return).
class ECheckedWriter : public VSLFileObject {
public:
    explicit ECheckedWriter(VSLFileObject* pTarget) : m_pTarget(pTarget) {}
    bool Failed() const { return m_bFailed; }

    VSLFileObject* Duplicate() override { return nullptr; }
    uint32_t Read(void*, uint32_t) override { return 0; }
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override {
        const uint32_t nWritten = m_pTarget->Write(pBuffer, nBytes);
        if (nWritten != nBytes) {
            m_bFailed = true;
        }
        return nWritten;
    }
    uint32_t GetLength() override { return m_pTarget->GetLength(); }
    uint32_t Seek(int32_t nOffset, int32_t nMethod) override {
        return m_pTarget->Seek(nOffset, nMethod);
    }
    uint32_t GetPosition() override { return m_pTarget->GetPosition(); }

private:
    VSLFileObject* m_pTarget;
    bool m_bFailed = false;
};

// The open entry is stored (plain bytes) and its record, inside the
// resource window, holds all of its bytes.
bool IsStoredInRecord(OrvixArchive& archive, const EXEImageFileObject& image, uint64_t nSize) {
    const OrvixArchive::FILE_INFO* pEntry = archive.GetOpenEntry();
    if (pEntry == nullptr || pEntry->m_nEncoding != ORVIX_ENCODING_STORED) {
        return false;
    }
    const uint64_t nBody = archive.GetRecordBodyStart();
    return nSize <= archive.VMCFile::GetLargeLength() && nBody <= image.GetWindowSize() &&
           nSize <= image.GetWindowSize() - nBody;
}

}  // namespace

int CPatchDlg::ApplyDirectory(EString strFolder) {
    // The cause of a failure for the report: step, file and reason.
    auto Cause = [this](const char* pszStep, const EString& strFile, const char* pszWhy = nullptr) {
        m_strFailure = std::string(pszStep) + ": " + strFile.GetText();
        if (pszWhy != nullptr) {
            m_strFailure += std::string(": ") + pszWhy;
        }
        return 1;
    };
    // The folder's own install log, held without sharing for the whole walk
    // of the folder.
    EInstallLog log;
    ERawFile fileLog;
    const EString strLogPath = strFolder.JoinPath(PatchTexts::kInstallLogName);
    bool bLogOpen = false;
    const int nLogOpen =
        m_stage.OpenExisting(strLogPath.GetText(), VSL_FILE_READ | VSL_FILE_WRITE, &fileLog);
    if (nLogOpen == 2) {
        return 1;  // a pipe, device or folder where the log belongs
    }
    if (nLogOpen == 0) {
        // A log that cannot be read whole is left as it is.
        bLogOpen = log.Load(&fileLog) == 0;
    }

    // The log's directory element for this folder (its path without the
    // trailing separator).
    EWideString wstrFolder = EWideString::ConstructFromAnsi(strFolder.GetText());
    if (!wstrFolder.IsEmpty()) {
        const char16_t chLast = wstrFolder.GetText()[wstrFolder.GetLength() - 1];
        if (chLast == u'\\' || chLast == u'/') {
            wstrFolder.SetLength(static_cast<int>(wstrFolder.GetLength() - 1));
        }
    }
    EDescription* pDirectory = bLogOpen ? log.FindSetupDirectory(wstrFolder.GetText()) : nullptr;

    OrvixArchive::EDirectory entries;
    m_archive.GetFileEntries(entries);
    for (uint32_t i = 0; i < entries.GetCount(); ++i) {
        const OrvixArchive::EFileEntry* pElement = entries.GetAt(i);
        if (pElement == nullptr || pElement->GetValue() == nullptr) {
            continue;
        }
        const OrvixArchive::FILE_INFO& info = *pElement->GetValue();
        const char* pszName = pElement->GetText();
        // A name is one component of a path: nothing the archive says may
        // lead out of the folder.
        if (!OrvixArchive::IsValidEntryName(pszName)) {
            m_strFailure = std::string(
                               "reading the patch data: an entry name that is no single "
                               "component in ") +
                           strFolder.GetText();
            return 1;
        }

        if ((info.m_nAttributes & ORVIX_ATTRIBUTE_DIRECTORY) != 0) {
            if (m_archive.DescendDirectory(pszName, nullptr) != 0) {
                return Cause("reading the patch data: folder", strFolder.Concatenate(pszName),
                             "its listing in the archive is damaged");
            }
            const EString strSub = strFolder.Concatenate(pszName);
            int nResult = 1;
            if (m_stage.CanEnter(strSub.GetText())) {
                nResult = ApplyDirectory(strSub.Concatenate("/"));
            }
            m_archive.AscendDirectory();
            if (nResult != 0) {
                return nResult;
            }
            continue;
        }

        if (m_archive.OpenFile(pszName, nullptr, 1) != 0) {
            return Cause("reading the patch data: entry", strFolder.Concatenate(pszName),
                         "the entry cannot be opened (damaged, or enciphered with a password)");
        }
        const EString strTarget = strFolder.Concatenate(pszName);
        if (!m_stage.CanReplace(strTarget.GetText())) {
            return 1;
        }
        ERawFile fileTarget;
        if (m_stage.CreateTemporary(strTarget.GetText(), &fileTarget) != 0) {
            return 1;
        }
        const uint64_t nSize = info.m_nSize;
        if (IsStoredInRecord(m_archive, m_exeImage, nSize)) {
            // Stored bytes go from the program file to the target inside the
            // system, without passing through this process.
            const uint64_t nStart =
                uint64_t(m_exeImage.GetWindowStart()) + m_archive.GetRecordBodyStart();
            if (m_fileSelf.CopyRangeTo(&fileTarget, nStart, nSize) != nSize) {
                return Cause("writing", strTarget, "the copy came up short (disk full?)");
            }
        } else {
            if (m_pCopyBlock == nullptr) {
                m_pCopyBlock = m_copyBuffer.GetWriteBuffer(kCopyBlock);
                if (m_pCopyBlock == nullptr) {
                    return Cause("writing", strTarget, "out of memory");
                }
            }
            for (uint64_t nPosition = 0; nPosition < nSize;) {
                const uint32_t nChunk =
                    nSize - nPosition >= kCopyBlock ? kCopyBlock : uint32_t(nSize - nPosition);
                const uint32_t nRead = m_archive.Read(m_pCopyBlock, nChunk);
                const uint32_t nWritten = fileTarget.Write(m_pCopyBlock, nRead);
                if (nWritten < nChunk) {
                    // a short read or a short write
                    return Cause(
                        nRead < nChunk ? "reading the patch data: entry" : "writing", strTarget,
                        nRead < nChunk ? "the entry ends early" : "short write (disk full?)");
                }
                nPosition += nWritten;
            }
        }
        // An entry whose data fails its check is not put in place.
        if (m_archive.CloseFile() != 0) {
            return Cause("checking the patch data: entry", strTarget, "its check failed");
        }
        fileTarget.Close();
        m_stage.Stage();
        if (pDirectory != nullptr &&
            EInstallLog::AddFile(pDirectory, EWideString::ConstructFromAnsi(pszName).GetText()) !=
                0) {
            return Cause("updating the install log", strLogPath, "out of memory");
        }
    }

    // The rewritten log goes in with the files: written beside the old one
    // now, put in its place when the whole patch is.
    if (bLogOpen) {
        ERawFile fileNew;
        if (m_stage.CreateTemporary(strLogPath.GetText(), &fileNew) != 0) {
            return 1;
        }
        ECheckedWriter writer(&fileNew);
        log.Save(&writer);
        if (writer.Failed()) {
            return Cause("writing the install log", strLogPath, "short write (disk full?)");
        }
        fileNew.Close();
        m_stage.Stage();
    }
    return 0;
}
