// qgx-archive: makes, lists, extracts and verifies archives.
//
//   qgx-archive create [-e ENCODING] [-q] [--password-file FILE] ARCHIVE FOLDER
//   qgx-archive list ARCHIVE
//   qgx-archive extract [-q] [--password-file FILE] ARCHIVE FOLDER
//   qgx-archive verify [-q] [--password-file FILE] ARCHIVE
//
// The password of the enciphered encodings is the first line of the
// password file, else the environment variable QGX_ARCHIVE_PASSWORD, else
// none. It is never printed. The ciphers obscure the data; they do not
// protect it.
//
// ARCHIVE may also be a Windows executable that carries the archive as the
// resource "IDR_ARCHIVE" of the type "RT_RCDATA" (or of the numbered type
// 10); list, extract and verify then read it from there.
//
// Every error is reported on stderr and makes the exit status non-zero (1;
// 2 for a wrong command line). A create that fails removes what it wrote.
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/base/archive/exe_image_file.h"
#include "common/base/archive/orvix_archive.h"
#include "common/base/vsl_file.h"
#include "common/kernels/vsl_processor.h"
#include "support/tool_failure.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCopyBlock = 0x10000;

const char* const kUsage =
    "usage: qgx-archive create [-e ENCODING] [-q] [--password-file FILE] ARCHIVE FOLDER\n"
    "       qgx-archive list ARCHIVE\n"
    "       qgx-archive extract [-q] [--password-file FILE] ARCHIVE FOLDER\n"
    "       qgx-archive verify [-q] [--password-file FILE] ARCHIVE\n"
    "\n"
    "  create   writes a new archive holding the folder's files and subfolders\n"
    "  list     prints every entry: size, encoding, time stamp and path\n"
    "  extract  writes the archive's entries into the folder (made when missing)\n"
    "  verify   reads every entry and checks it\n"
    "\n"
    "  -e ENCODING  stored (the default, 0), cipher32 (0x20000000), bit-shuffle\n"
    "               (0x40000000), order-n (0x80000010), order-n-cipher32\n"
    "               (0xA0000010), order-n-shuffle (0xC0000010), or the number\n"
    "  -q           no progress line\n"
    "  --password-file FILE\n"
    "               the password of the enciphered encodings is the file's first\n"
    "               line; without it, the environment variable QGX_ARCHIVE_PASSWORD\n"
    "               (unset: no password). The ciphers obscure the data, they do\n"
    "               not protect it.\n"
    "\n"
    "ARCHIVE may be a Windows executable carrying the archive as its resource\n"
    "IDR_ARCHIVE of type RT_RCDATA.\n";

// The password of the enciphered encodings (never printed).
std::string g_strPassword;
bool g_bHasPassword = false;

const char* Password() {
    return g_bHasPassword ? g_strPassword.c_str() : nullptr;
}

// A progress line on stderr, redrawn at most five times a second once the
// work has taken more than a second.
class Progress {
public:
    Progress(const char* pszVerb, bool bQuiet)
        : m_pszVerb(pszVerb), m_bQuiet(bQuiet), m_start(Clock::now()), m_last(m_start) {}
    ~Progress() { Finish(); }

    void AddFile() {
        ++m_nFiles;
        Show(false);
    }
    void AddBytes(uint64_t n) {
        m_nBytes += n;
        Show(false);
    }
    void Finish() {
        if (m_bShown) {
            Show(true);
            std::fputc('\n', stderr);
            m_bShown = false;
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    void Show(bool bForce) {
        if (m_bQuiet) {
            return;
        }
        Clock::time_point now = Clock::now();
        if (!bForce && (now - m_start < std::chrono::seconds(1) ||
                        now - m_last < std::chrono::milliseconds(200))) {
            return;
        }
        m_last = now;
        m_bShown = true;
        std::fprintf(stderr, "\r%s: %" PRIu64 " files, %.1f MiB", m_pszVerb, m_nFiles,
                     double(m_nBytes) / (1024.0 * 1024.0));
        std::fflush(stderr);
    }

    const char* m_pszVerb;
    bool m_bQuiet;
    bool m_bShown = false;
    Clock::time_point m_start;
    Clock::time_point m_last;
    uint64_t m_nFiles = 0;
    uint64_t m_nBytes = 0;
};

std::string JoinArchivePath(const std::string& strPrefix, const char* pszName) {
    return strPrefix.empty() ? std::string(pszName) : strPrefix + "/" + pszName;
}

// ---------------------------------------------------------------------------
// Reading an archive (plain, or inside an executable)

class ArchiveReader {
public:
    explicit ArchiveReader(const std::string& strPath) {
        if (m_file.Open(strPath.c_str(), VSL_FILE_READ | VSL_FILE_SHARE_READ) != 0) {
            Fail("cannot open %s", strPath.c_str());
        }
        char magic[2] = {};
        bool bExecutable = m_file.Read(magic, 2) == 2 && magic[0] == 'M' && magic[1] == 'Z';
        m_file.Seek(0, VSL_FILE_BEGIN);
        VSLFileObject* pSource = &m_file;
        if (bExecutable) {
            if (const char* pszError = m_image.OpenPEImageFile(&m_file)) {
                Fail("%s is not a readable executable (%s)", strPath.c_str(), pszError);
            }
            // The named type first, as the patch program asks; then the
            // numbered one. The first language first, then Japanese.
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
            if (!bResource) {
                Fail("%s carries no archive resource IDR_ARCHIVE", strPath.c_str());
            }
            Fail("the resource IDR_ARCHIVE of %s is not an archive, or its root listing is damaged",
                 strPath.c_str());
        }
        if (m_archive.Open(pSource, nullptr) != 0) {
            Fail("%s is not an archive, or its root listing is damaged", strPath.c_str());
        }
    }
    ~ArchiveReader() { m_archive.Close(); }

    OrvixArchive& Archive() { return m_archive; }

    // Calls the visitor for every entry, depth first in listing order.
    // Visitor(prefix, name, info, bEnter): directories are visited before
    // (bEnter true) and after (false) their contents.
    template <class Visitor>
    void Walk(const std::string& strPrefix, Visitor&& visit) {
        OrvixArchive::EFileEntries entries;
        if (m_archive.GetFileEntries(entries) != 0) {
            Fail("cannot list %s", strPrefix.empty() ? "the root folder" : strPrefix.c_str());
        }
        for (uint32_t i = 0; i < entries.GetCount(); ++i) {
            const OrvixArchive::EFileEntry* pElement = entries.GetAt(i);
            const OrvixArchive::FILE_INFO& info = *pElement->GetValue();
            std::string strPath = JoinArchivePath(strPrefix, info.m_pszName);
            if ((info.m_nAttributes & ORVIX_ATTRIBUTE_DIRECTORY) != 0) {
                visit(strPath, info, true);
                if (m_archive.DescendDirectory(info.m_pszName, nullptr) != 0) {
                    Fail("cannot enter the folder %s: its listing is damaged", strPath.c_str());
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

    // Opens a file entry of the current folder, reads it whole in blocks
    // and passes each block on; fails on a short entry or a failed check.
    template <class Sink>
    void ReadEntry(const std::string& strPath, const OrvixArchive::FILE_INFO& info, Sink&& sink,
                   Progress& progress) {
        if (!OrvixArchive::IsEncodingAvailable(info.m_nEncoding)) {
            Fail("%s: encoding 0x%08X is not one of the archive's encodings", strPath.c_str(),
                 info.m_nEncoding);
        }
        if (m_archive.OpenFile(info.m_pszName, Password(), 1) != 0) {
            Fail(
                "%s: the entry cannot be opened (damaged, without a valid check, or"
                " another password)",
                strPath.c_str());
        }
        std::vector<uint8_t> block(kCopyBlock);
        uint64_t nLeft = info.m_nSize;
        while (nLeft != 0) {
            uint32_t nWanted = nLeft < kCopyBlock ? uint32_t(nLeft) : kCopyBlock;
            uint32_t nRead = m_archive.Read(block.data(), nWanted);
            if (nRead == 0) {
                m_archive.CloseFile();
                Fail("%s: the entry ends %" PRIu64 " bytes early (damaged, or another password)",
                     strPath.c_str(), nLeft);
            }
            sink(block.data(), nRead);
            nLeft -= nRead;
            progress.AddBytes(nRead);
        }
        if (m_archive.CloseFile() != 0) {
            Fail("%s: the entry fails its check (damaged, or another password)", strPath.c_str());
        }
        progress.AddFile();
    }

private:
    ERawFile m_file;
    EXEImageFileObject m_image;
    OrvixArchive m_archive;
};

int CommandList(const std::string& strArchive) {
    ArchiveReader reader(strArchive);
    reader.Walk("",
                [](const std::string& strPath, const OrvixArchive::FILE_INFO& info, bool bEnter) {
                    if (!bEnter) {
                        return;
                    }
                    const OrvixArchive::TIME_STAMP& t = info.m_timeStamp;
                    bool bDirectory = (info.m_nAttributes & ORVIX_ATTRIBUTE_DIRECTORY) != 0;
                    char size[32];
                    if (bDirectory) {
                        std::snprintf(size, sizeof(size), "%14s", "<dir>");
                    } else {
                        std::snprintf(size, sizeof(size), "%14" PRIu64, info.m_nSize);
                    }
                    std::printf("%s  %08X  %04u-%02u-%02u %02u:%02u:%02u  %s%s\n", size,
                                info.m_nEncoding, t.m_nYear, t.m_nMonth, t.m_nDay, t.m_nHour,
                                t.m_nMinute, t.m_nSecond, strPath.c_str(), bDirectory ? "/" : "");
                });
    return 0;
}

int CommandExtract(const std::string& strArchive, const std::string& strFolder, bool bQuiet) {
    ArchiveReader reader(strArchive);
    std::error_code error;
    fs::create_directories(fs::path(strFolder), error);
    if (!fs::is_directory(fs::path(strFolder))) {
        Fail("cannot make the folder %s", strFolder.c_str());
    }
    Progress progress("extracting", bQuiet);
    reader.Walk("",
                [&](const std::string& strPath, const OrvixArchive::FILE_INFO& info, bool bEnter) {
                    if (!bEnter) {
                        return;
                    }
                    // Entry names never hold separators or "..", so every path stays
                    // inside the folder.
                    fs::path target = fs::path(strFolder) / fs::path(strPath);
                    if ((info.m_nAttributes & ORVIX_ATTRIBUTE_DIRECTORY) != 0) {
                        std::error_code ec;
                        fs::create_directory(target, ec);
                        if (!fs::is_directory(target)) {
                            Fail("cannot make the folder %s", target.string().c_str());
                        }
                        return;
                    }
                    ERawFile out;
                    if (out.Open(target.string().c_str(), VSL_FILE_CREATE | VSL_FILE_WRITE) != 0) {
                        Fail("cannot write %s", target.string().c_str());
                    }
                    reader.ReadEntry(
                        strPath, info,
                        [&](const uint8_t* pBytes, uint32_t n) {
                            if (out.Write(pBytes, n) != n) {
                                Fail("cannot write %s (disk full?)", target.string().c_str());
                            }
                        },
                        progress);
                });
    return 0;
}

int CommandVerify(const std::string& strArchive, bool bQuiet) {
    ArchiveReader reader(strArchive);
    Progress progress("verifying", bQuiet);
    uint64_t nFiles = 0;
    uint64_t nBytes = 0;
    reader.Walk("",
                [&](const std::string& strPath, const OrvixArchive::FILE_INFO& info, bool bEnter) {
                    if (!bEnter || (info.m_nAttributes & ORVIX_ATTRIBUTE_DIRECTORY) != 0) {
                        return;
                    }
                    reader.ReadEntry(
                        strPath, info, [](const uint8_t*, uint32_t) {}, progress);
                    ++nFiles;
                    nBytes += info.m_nSize;
                });
    progress.Finish();
    std::printf("%" PRIu64 " files, %" PRIu64 " bytes: all good\n", nFiles, nBytes);
    return 0;
}

// ---------------------------------------------------------------------------
// Making an archive

OrvixArchive::TIME_STAMP TimeStampOf(const fs::path& path) {
    OrvixArchive::TIME_STAMP stamp{};
    std::error_code error;
    fs::file_time_type fileTime = fs::last_write_time(path, error);
    if (error) {
        return stamp;
    }
    std::time_t nTime = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            std::chrono::file_clock::to_sys(fileTime)));
    const std::tm* pLocal = std::localtime(&nTime);
    if (pLocal == nullptr) {
        return stamp;
    }
    stamp.m_nSecond = uint8_t(pLocal->tm_sec > 59 ? 59 : pLocal->tm_sec);
    stamp.m_nMinute = uint8_t(pLocal->tm_min);
    stamp.m_nHour = uint8_t(pLocal->tm_hour);
    stamp.m_nDayOfWeek = uint8_t(pLocal->tm_wday);
    stamp.m_nDay = uint8_t(pLocal->tm_mday);
    stamp.m_nMonth = uint8_t(pLocal->tm_mon + 1);
    stamp.m_nYear = uint16_t(pLocal->tm_year + 1900);
    return stamp;
}

class ArchiveWriter {
public:
    ArchiveWriter(const std::string& strArchive, uint32_t nEncoding, bool bQuiet)
        : m_strArchive(strArchive), m_nEncoding(nEncoding), m_progress("archiving", bQuiet) {}

    ~ArchiveWriter() {
        if (m_bOpen) {
            // Unfinished: drop what was written.
            m_archive.Close();
            m_file.Close();
            std::error_code error;
            fs::remove(fs::path(m_strArchive), error);
        }
    }

    void Write(const fs::path& folder) {
        OrvixArchive::EFileEntries listing;
        MakeListing(folder, "", listing);
        if (m_file.Open(m_strArchive.c_str(), VSL_FILE_CREATE | VSL_FILE_WRITE) != 0) {
            Fail("cannot write %s", m_strArchive.c_str());
        }
        m_bOpen = true;
        if (m_archive.Open(&m_file, &listing) != 0) {
            Fail("cannot write %s", m_strArchive.c_str());
        }
        WriteLevel(folder, "", listing);
        if (m_archive.Close() != 0) {
            Fail("cannot finish %s (disk full?)", m_strArchive.c_str());
        }
        m_file.Close();
        m_bOpen = false;
        m_progress.Finish();
    }

private:
    void MakeListing(const fs::path& folder, const std::string& strPrefix,
                     OrvixArchive::EFileEntries& listing) {
        std::error_code error;
        fs::directory_iterator it(folder, error);
        if (error) {
            Fail("cannot read the folder %s: %s", folder.string().c_str(), error.message().c_str());
        }
        for (const fs::directory_entry& entry : it) {
            std::string strName = entry.path().filename().string();
            std::string strPath = JoinArchivePath(strPrefix, strName.c_str());
            if (!OrvixArchive::IsValidEntryName(strName.c_str())) {
                Fail("%s: the name cannot be stored (it holds '\\', ':' or a control character)",
                     strPath.c_str());
            }
            fs::file_status status = entry.symlink_status(error);
            auto info = std::make_unique<OrvixArchive::FILE_INFO>();
            if (fs::is_symlink(status)) {
                Fail("%s: symbolic links are not archived", strPath.c_str());
            } else if (fs::is_directory(status)) {
                info->m_nAttributes = ORVIX_ATTRIBUTE_DIRECTORY;
            } else if (fs::is_regular_file(status)) {
                info->m_nAttributes = ORVIX_ATTRIBUTE_ARCHIVE;
                info->m_nEncoding = m_nEncoding;
            } else {
                Fail("%s: neither a file nor a folder", strPath.c_str());
            }
            info->m_timeStamp = TimeStampOf(entry.path());
            OrvixArchive::EFileName name(strName.c_str());
            bool bEqual = false;
            uint32_t nAt = listing.FindPlace(name, &bEqual);
            if (bEqual) {
                Fail("%s and %s differ only in letter case; an archive keeps one name for both",
                     strPath.c_str(),
                     JoinArchivePath(strPrefix, listing.GetAt(nAt)->GetText()).c_str());
            }
            if (!info->SetName(strName.c_str()) || listing.SetTagged(info.release(), name) < 0) {
                Fail("out of memory");
            }
        }
    }

    void WriteLevel(const fs::path& folder, const std::string& strPrefix,
                    const OrvixArchive::EFileEntries& listing) {
        for (uint32_t i = 0; i < listing.GetCount(); ++i) {
            const OrvixArchive::FILE_INFO& info = *listing.GetAt(i)->GetValue();
            fs::path path = folder / fs::path(info.m_pszName);
            std::string strPath = JoinArchivePath(strPrefix, info.m_pszName);
            if ((info.m_nAttributes & ORVIX_ATTRIBUTE_DIRECTORY) != 0) {
                OrvixArchive::EFileEntries sublisting;
                MakeListing(path, strPath, sublisting);
                if (m_archive.DescendDirectory(info.m_pszName, &sublisting) != 0) {
                    Fail("%s: cannot write the folder's listing", strPath.c_str());
                }
                WriteLevel(path, strPath, sublisting);
                if (m_archive.AscendDirectory() != 0) {
                    Fail("%s: cannot finish the folder's listing", strPath.c_str());
                }
            } else {
                WriteFile(path, strPath, info);
            }
        }
    }

    void WriteFile(const fs::path& path, const std::string& strPath,
                   const OrvixArchive::FILE_INFO& info) {
        ERawFile in;
        if (in.Open(path.string().c_str(), VSL_FILE_READ | VSL_FILE_SHARE_READ) != 0) {
            Fail("cannot read %s", path.string().c_str());
        }
        if (m_archive.OpenFile(info.m_pszName, Password(), 1) != 0) {
            Fail("%s: cannot start the entry", strPath.c_str());
        }
        std::vector<uint8_t> block(kCopyBlock);
        for (;;) {
            uint32_t nRead = in.Read(block.data(), kCopyBlock);
            if (nRead == 0) {
                break;
            }
            if (m_archive.Write(block.data(), nRead) != nRead) {
                Fail("%s: cannot write the entry (disk full?)", strPath.c_str());
            }
            m_progress.AddBytes(nRead);
        }
        if (m_archive.CloseFile() != 0) {
            Fail("%s: cannot write the entry (disk full?)", strPath.c_str());
        }
        m_progress.AddFile();
    }

    std::string m_strArchive;
    uint32_t m_nEncoding;
    Progress m_progress;
    ERawFile m_file;
    OrvixArchive m_archive;
    bool m_bOpen = false;
};

int CommandCreate(const std::string& strArchive, const std::string& strFolder, uint32_t nEncoding,
                  bool bQuiet) {
    fs::path folder(strFolder);
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        Fail("%s is not a folder", strFolder.c_str());
    }
    fs::path archiveFull = fs::weakly_canonical(fs::absolute(fs::path(strArchive)), error);
    fs::path folderFull = fs::weakly_canonical(fs::absolute(folder), error);
    std::string strArchiveFull = archiveFull.string();
    std::string strFolderFull = folderFull.string();
    if (strArchiveFull.compare(0, strFolderFull.size(), strFolderFull) == 0 &&
        (strArchiveFull.size() == strFolderFull.size() ||
         strArchiveFull[strFolderFull.size()] == '/')) {
        Fail("the archive %s would be inside the folder it is made from", strArchive.c_str());
    }
    ArchiveWriter writer(strArchive, nEncoding, bQuiet);
    writer.Write(folder);
    return 0;
}

bool ParseEncoding(const char* pszText, uint32_t* pnEncoding) {
    static const struct {
        const char* pszName;
        uint32_t nEncoding;
    } kNames[] = {{"stored", ORVIX_ENCODING_STORED},
                  {"cipher32", ORVIX_ENCODING_CIPHER32},
                  {"bit-shuffle", ORVIX_ENCODING_BIT_SHUFFLE},
                  {"order-n", ORVIX_ENCODING_ORDER_N},
                  {"order-n-cipher32", ORVIX_ENCODING_ORDER_N_CIPHER32},
                  {"order-n-shuffle", ORVIX_ENCODING_ORDER_N_SHUFFLE}};
    for (const auto& name : kNames) {
        if (std::strcmp(pszText, name.pszName) == 0) {
            *pnEncoding = name.nEncoding;
            return true;
        }
    }
    char* pEnd = nullptr;
    unsigned long long n = std::strtoull(pszText, &pEnd, 0);
    if (pEnd == pszText || *pEnd != '\0' || n > 0xFFFFFFFFull) {
        return false;
    }
    *pnEncoding = uint32_t(n);
    return true;
}

int UsageError(const char* pszText) {
    std::fprintf(stderr, "qgx-archive: %s\n\n%s", pszText, kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    vslDetectProcessorType(0);  // the kernels' fast paths
    if (argc < 2) {
        return UsageError("no command given");
    }
    std::string strCommand = argv[1];
    if (strCommand == "-h" || strCommand == "--help" || strCommand == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    bool bQuiet = false;
    uint32_t nEncoding = ORVIX_ENCODING_STORED;
    std::string strPasswordFile;
    std::vector<std::string> operands;
    for (int i = 2; i < argc; ++i) {
        std::string strArgument = argv[i];
        if (strArgument == "-q") {
            bQuiet = true;
        } else if (strArgument == "--password-file" && strCommand != "list") {
            if (i + 1 >= argc) {
                return UsageError("--password-file needs a file");
            }
            strPasswordFile = argv[++i];
        } else if (strArgument == "-e" && strCommand == "create") {
            if (i + 1 >= argc) {
                return UsageError("-e needs an encoding");
            }
            if (!ParseEncoding(argv[++i], &nEncoding)) {
                return UsageError(
                    "unknown encoding (stored, cipher32, bit-shuffle, order-n, order-n-cipher32,"
                    " order-n-shuffle or a number)");
            }
        } else if (strArgument.size() > 1 && strArgument[0] == '-') {
            return UsageError(("unknown option " + strArgument).c_str());
        } else {
            operands.push_back(strArgument);
        }
    }
    try {
        if (!strPasswordFile.empty()) {
            std::FILE* pFile = std::fopen(strPasswordFile.c_str(), "rb");
            if (pFile == nullptr) {
                Fail("cannot read the password file %s", strPasswordFile.c_str());
            }
            int c;
            while ((c = std::fgetc(pFile)) != EOF && c != '\n' && c != '\r') {
                g_strPassword.push_back(char(c));
            }
            std::fclose(pFile);
            g_bHasPassword = true;
        } else if (const char* pszEnv = std::getenv("QGX_ARCHIVE_PASSWORD")) {
            g_strPassword = pszEnv;
            g_bHasPassword = true;
        }
        if (strCommand == "create") {
            if (operands.size() != 2) {
                return UsageError("create takes an archive and a folder");
            }
            if (!OrvixArchive::IsEncodingAvailable(nEncoding)) {
                Fail("encoding 0x%08X is not one of the archive's encodings", nEncoding);
            }
            return CommandCreate(operands[0], operands[1], nEncoding, bQuiet);
        }
        if (strCommand == "list") {
            if (operands.size() != 1) {
                return UsageError("list takes an archive");
            }
            return CommandList(operands[0]);
        }
        if (strCommand == "extract") {
            if (operands.size() != 2) {
                return UsageError("extract takes an archive and a folder");
            }
            return CommandExtract(operands[0], operands[1], bQuiet);
        }
        if (strCommand == "verify") {
            if (operands.size() != 1) {
                return UsageError("verify takes an archive");
            }
            return CommandVerify(operands[0], bQuiet);
        }
        return UsageError(("unknown command " + strCommand).c_str());
    } catch (const Failure& failure) {
        std::fflush(stdout);
        std::fprintf(stderr, "qgx-archive: error: %s\n", failure.m_strMessage.c_str());
        return 1;
    } catch (const std::exception& exception) {
        std::fflush(stdout);
        std::fprintf(stderr, "qgx-archive: error: %s\n", exception.what());
        return 1;
    }
}
