// Reading an archive in the command-line tools: a plain archive, the
// resource "IDR_ARCHIVE" of type "RT_RCDATA" of a Windows executable, or the
// same resource in the resource image that qgx-make-patch puts into a patch
// program's ELF section ".qgx.rsrc". Entries are walked depth first and read
// whole through their checks, as the patch program reads them.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/archive/exe_image_file.h"
#include "common/base/archive/orvix_archive.h"
#include "patch/patch_texts.h"
#include "platform/core/error_code.h"
#include "platform/io/executable_section.h"
#include "support/stdio_file.h"
#include "support/tool_failure.h"

inline std::string JoinArchivePath(const std::string& strPrefix, const char* pszName) {
    return strPrefix.empty() ? std::string(pszName) : strPrefix + "/" + pszName;
}

// The name `create -e` takes for an encoding; the number for others.
inline std::string EncodingName(uint32_t nEncoding) {
    switch (nEncoding) {
        case ORVIX_ENCODING_STORED:
            return "stored";
        case ORVIX_ENCODING_CIPHER32:
            return "cipher32";
        case ORVIX_ENCODING_BIT_SHUFFLE:
            return "bit-shuffle";
        case ORVIX_ENCODING_ORDER_N:
            return "order-n";
        case ORVIX_ENCODING_ORDER_N_CIPHER32:
            return "order-n-cipher32";
        case ORVIX_ENCODING_ORDER_N_SHUFFLE:
            return "order-n-shuffle";
        default: {
            char text[16];
            std::snprintf(text, sizeof(text), "0x%08X", nEncoding);
            return text;
        }
    }
}

// Whether entries of the encoding need the password to be read.
inline bool IsEnciphered(uint32_t nEncoding) {
    return (nEncoding & (ORVIX_ENCODING_CIPHER32 | ORVIX_ENCODING_BIT_SHUFFLE)) != 0;
}

// An entry that its code did not make smaller is written without the code
// (WithoutCode), and keeps a check: order-n falls back to cipher32 with no
// password (its CRC-32 is the check), the enciphered codes to their cipher.
// Every entry made under one of those codes carries 12 bytes of extra info:
// room for the CRC-32 and the cipher word, then the encoding asked for, so
// that a reader knows which entries fell back (and that order-n's fallback
// needs no password).
inline constexpr uint32_t kAskedEncodingExtraSize = 12;

inline uint32_t WithoutCode(uint32_t nEncoding) {
    switch (nEncoding) {
        case ORVIX_ENCODING_ORDER_N:
            return ORVIX_ENCODING_CIPHER32;
        case ORVIX_ENCODING_ORDER_N_CIPHER32:
            return ORVIX_ENCODING_CIPHER32;
        case ORVIX_ENCODING_ORDER_N_SHUFFLE:
            return ORVIX_ENCODING_BIT_SHUFFLE;
        default:
            return nEncoding;
    }
}

// The encoding the entry was asked for: its own unless it fell back.
inline uint32_t AskedEncoding(const OrvixArchive::FILE_INFO& info) {
    if (info.m_nExtraInfoLength != kAskedEncodingExtraSize || info.m_pExtraInfo == nullptr) {
        return info.m_nEncoding;
    }
    const uint8_t* p = info.m_pExtraInfo + 8;
    const uint32_t nAsked =
        uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return nAsked != info.m_nEncoding && WithoutCode(nAsked) == info.m_nEncoding ? nAsked
                                                                                 : info.m_nEncoding;
}

inline bool FellBack(const OrvixArchive::FILE_INFO& info) {
    return AskedEncoding(info) != info.m_nEncoding;
}

// The password an entry is read with: none for an entry that was asked for
// an encoding without a cipher, whatever the user gave.
inline const char* EntryPassword(const OrvixArchive::FILE_INFO& info, const char* pszPassword) {
    return IsEnciphered(AskedEncoding(info)) ? pszPassword : nullptr;
}

// Where the archive was found.
enum class ArchiveSource { Plain, WindowsExecutable, PatchProgram };

class ArchiveReader {
public:
    explicit ArchiveReader(const std::string& strPath) : m_strPath(strPath) {
        if (!m_file.OpenRead(strPath)) {
            Fail("cannot open %s: %s", strPath.c_str(), m_file.Reason().c_str());
        }
        char magic[4] = {};
        uint32_t nMagic = m_file.Read(magic, 4);
        if (m_file.HasFailed()) {
            Fail("cannot read %s: %s", strPath.c_str(), m_file.Reason().c_str());
        }
        m_file.Seek(0, VSL_FILE_BEGIN);
        if (nMagic >= 2 && magic[0] == 'M' && magic[1] == 'Z') {
            m_source = ArchiveSource::WindowsExecutable;
            OpenFromResources(m_file, strPath);
            return;
        }
        if (nMagic == 4 && std::memcmp(magic,
                                       "\x7F"
                                       "ELF",
                                       4) == 0) {
            // A patch program: the resource image is its section.
            m_source = ArchiveSource::PatchProgram;
            uint64_t nOffset = 0;
            uint64_t nSize = 0;
            const uint32_t nFound = Platform::FindElfSection(
                [this](uint64_t nAt, void* pBuffer, size_t nCount) {
                    return m_file.ReadAt(nAt, pBuffer, nCount);
                },
                m_file.GetLargeLength(), PatchTexts::kResourceSection, &nOffset, &nSize);
            if (m_file.HasFailed()) {
                Fail("cannot read %s: %s", strPath.c_str(), m_file.Reason().c_str());
            }
            if (nFound != Platform::kErrorSuccess) {
                Fail(
                    "%s is a program without the section %s, not a patch program made by "
                    "qgx-make-patch",
                    strPath.c_str(), PatchTexts::kResourceSection);
            }
            m_file.SetWindow(nOffset, nSize);
            OpenFromResources(m_file, strPath);
            return;
        }
        if (m_archive.Open(&m_file, nullptr) != 0) {
            FailOpen(strPath.c_str());
        }
    }
    ~ArchiveReader() { m_archive.Close(); }

    OrvixArchive& Archive() { return m_archive; }
    ArchiveSource Source() const { return m_source; }

    // Calls visit(path, info, bEnter) for every entry, depth first in listing
    // order; folders before (bEnter true) and after (false) their contents.
    template <class Visitor>
    void Walk(const std::string& strPrefix, Visitor&& visit) {
        OrvixArchive::EFileEntries entries;
        if (m_archive.GetFileEntries(entries) != 0) {
            Fail("cannot list %s", strPrefix.empty() ? "the root folder" : strPrefix.c_str());
        }
        for (uint32_t i = 0; i < entries.GetCount(); ++i) {
            const OrvixArchive::FILE_INFO& info = *entries.GetAt(i)->GetValue();
            std::string strPath = JoinArchivePath(strPrefix, info.m_pszName);
            if ((info.m_nAttributes & ORVIX_ATTRIBUTE_DIRECTORY) != 0) {
                visit(strPath, info, true);
                if (m_archive.DescendDirectory(info.m_pszName, nullptr) != 0) {
                    CheckFile();
                    Fail(
                        "cannot enter the folder %s: the archive is damaged (its listing is cut, "
                        "holds names equal ignoring letter case, or entries that share data)",
                        strPath.c_str());
                }
                Walk(strPath, visit);
                if (m_archive.AscendDirectory() != 0) {
                    Fail("cannot leave the folder %s", strPath.c_str());
                }
                visit(strPath, info, false);
            } else {
                visit(strPath, info, true);
            }
        }
    }

    // Opens a file entry of the current folder, reads it whole in blocks and
    // passes each block on; fails on a short entry or a failed check.
    template <class Sink>
    void ReadEntry(const std::string& strPath, const OrvixArchive::FILE_INFO& info,
                   const char* pszPassword, Sink&& sink) {
        if (!OrvixArchive::IsEncodingAvailable(info.m_nEncoding)) {
            Fail("%s: encoding 0x%08X is not one of the archive's encodings", strPath.c_str(),
                 info.m_nEncoding);
        }
        pszPassword = EntryPassword(info, pszPassword);
        // What an enciphered entry that does not read may mean (an entry that
        // fell back from order-n takes no password).
        const bool bEnciphered = IsEnciphered(AskedEncoding(info));
        const bool bNoPassword = pszPassword == nullptr && bEnciphered;
        const std::string strMeaning =
            bNoPassword ? "the entry is enciphered (" + EncodingName(info.m_nEncoding) +
                              ") and no password was given (--password-file or "
                              "QGX_ARCHIVE_PASSWORD), or it is damaged"
                        : std::string();
        if (m_archive.OpenFile(info.m_pszName, pszPassword, 1) != 0) {
            CheckFile();
            if (bNoPassword) {
                Fail("%s: the entry cannot be opened: %s", strPath.c_str(), strMeaning.c_str());
            }
            Fail(
                "%s: the entry cannot be opened (damaged, without a valid check, or another "
                "password)",
                strPath.c_str());
        }
        std::vector<uint8_t> block(kBlock);
        uint64_t nLeft = info.m_nSize;
        while (nLeft != 0) {
            uint32_t nWanted = nLeft < kBlock ? uint32_t(nLeft) : kBlock;
            uint32_t nRead = m_archive.Read(block.data(), nWanted);
            if (nRead == 0) {
                m_archive.CloseFile();
                CheckFile();
                if (bNoPassword) {
                    Fail("%s: the entry ends %" PRIu64 " bytes early: %s", strPath.c_str(), nLeft,
                         strMeaning.c_str());
                }
                Fail("%s: the entry ends %" PRIu64 " bytes early (damaged, or another password)",
                     strPath.c_str(), nLeft);
            }
            sink(block.data(), nRead);
            nLeft -= nRead;
        }
        if (m_archive.CloseFile() != 0) {
            CheckFile();
            if (bNoPassword) {
                Fail("%s: the entry fails its check: %s", strPath.c_str(), strMeaning.c_str());
            }
            Fail("%s: the entry fails its check (%s)", strPath.c_str(),
                 bEnciphered ? "damaged, or another password" : "damaged");
        }
    }

private:
    static constexpr uint32_t kBlock = 0x10000;

    // A failure of the file below is reported as what it is.
    void CheckFile() {
        if (m_file.HasFailed()) {
            Fail("cannot read %s: %s", m_strPath.c_str(), m_file.Reason().c_str());
        }
    }

    [[noreturn]] void FailOpen(const char* pszWhat) {
        CheckFile();
        Fail(
            "%s is not an archive, or the archive is damaged (its listing is cut, holds names "
            "equal ignoring letter case, or entries that share data)",
            pszWhat);
    }

    void OpenFromResources(VSLFileObject& source, const std::string& strPath) {
        if (const char* pszError = m_image.OpenPEImageFile(&source)) {
            CheckFile();
            Fail("%s is not a readable executable (%s)", strPath.c_str(), pszError);
        }
        // The named type first, as the patch program asks; then the numbered
        // one. The first language first, then Japanese.
        const char* const types[] = {"RT_RCDATA", vslResourceId(10)};
        const uint16_t languages[] = {0, 1041};
        bool bResource = false;
        for (const char* pszType : types) {
            for (uint16_t nLanguage : languages) {
                if (m_image.OpenResource(pszType, "IDR_ARCHIVE", nLanguage) != nullptr) {
                    continue;
                }
                bResource = true;
                if (m_archive.Open(&m_image, nullptr) == 0) {
                    return;
                }
            }
        }
        CheckFile();
        if (!bResource) {
            Fail("%s carries no archive resource IDR_ARCHIVE", strPath.c_str());
        }
        FailOpen(("the resource IDR_ARCHIVE of " + strPath).c_str());
    }

    std::string m_strPath;
    ArchiveSource m_source = ArchiveSource::Plain;
    StdioFile m_file;
    EXEImageFileObject m_image;
    OrvixArchive m_archive;
};
