// qgx-archive: makes, lists, extracts and verifies archives.
//
//   qgx-archive create [-e ENCODING] [-q] [--force] [--password-file FILE] ARCHIVE FOLDER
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
// 10), or a patch program made by qgx-make-patch (the same resource in its
// section ".qgx.rsrc"); list, extract and verify then read it from there.
//
// create refuses an ARCHIVE that exists (--force replaces it), writes a
// temporary file beside ARCHIVE and renames it only when the archive is
// complete; extract writes every file under a temporary name and puts the
// files in place only when every entry has been read whole and passed its
// check and no target is a folder, else it removes what it wrote; when a
// rename fails part way, the files put in place are taken back and the files
// they replaced restored. Temporaries that a killed run left
// (".extract.qgx-part-*" in the folder, ".ARCHIVE.qgx-part-*" beside the
// archive) are removed by the next run on that folder, which says so.
//
// An entry that its code does not make smaller is written without it: under
// order-n as cipher32 without a password, which keeps a check (the plain
// stored encoding has none); under order-n-cipher32 and order-n-shuffle as
// their cipher. list marks such entries "fell back".
//
// Every error is reported on stderr with the system's reason where there is
// one, and makes the exit status non-zero (1; 2 for a wrong command line).
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "common/base/archive/orvix_archive.h"
#include "common/base/archive/orvix_incompressible.h"
#include "common/kernels/vsl_processor.h"
#include "platform/io/terminal.h"
#include "support/archive_reader.h"
#include "support/progress.h"
#include "support/stdio_file.h"
#include "support/tool_failure.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCopyBlock = 0x10000;
// The head of every record of the archive file (tag and length).
constexpr uint64_t kRecordHeader = VMCFile::RECORD_HEADER_SIZE;

const char* const kUsage =
    "usage: qgx-archive create [-e ENCODING] [-q] [--force] [--password-file FILE] ARCHIVE\n"
    "                          FOLDER\n"
    "       qgx-archive list ARCHIVE\n"
    "       qgx-archive extract [-q] [--password-file FILE] ARCHIVE FOLDER\n"
    "       qgx-archive verify [-q] [--password-file FILE] ARCHIVE\n"
    "\n"
    "  create   writes a new archive holding the folder's files and subfolders\n"
    "           (to a temporary file beside ARCHIVE, renamed when complete);\n"
    "           ARCHIVE must not exist yet\n"
    "  list     prints every entry: size, encoding, modification time and path\n"
    "  extract  writes the archive's entries into the folder (made when missing),\n"
    "           with their modification times; files are put in place only when\n"
    "           every entry has been read and checked\n"
    "  verify   reads every entry and checks it\n"
    "\n"
    "  -e ENCODING  stored (the default, 0), cipher32 (0x20000000), bit-shuffle\n"
    "               (0x40000000), order-n (0x80000010), order-n-cipher32\n"
    "               (0xA0000010), order-n-shuffle (0xC0000010), or the number;\n"
    "               an entry that order-n does not shrink is kept as cipher32\n"
    "               without a password (for its check), one that order-n-cipher32\n"
    "               or order-n-shuffle does not shrink as their cipher alone\n"
    "               (list marks them \"fell back\")\n"
    "  -q           no progress\n"
    "  -f, --force  create: replace ARCHIVE when it exists\n"
    "  --password-file FILE, --password-file=FILE\n"
    "               the password of the enciphered encodings is the file's first\n"
    "               line; without it, the environment variable QGX_ARCHIVE_PASSWORD\n"
    "               (unset: no password). The ciphers obscure the data, they do\n"
    "               not protect it.\n"
    "  -h, --help   this text\n"
    "\n"
    "ARCHIVE may be a Windows executable carrying the archive as its resource\n"
    "IDR_ARCHIVE of type RT_RCDATA, or a patch program made by qgx-make-patch.\n";

// The password of the enciphered encodings (never printed).
std::string g_strPassword;
bool g_bHasPassword = false;

const char* Password() {
    return g_bHasPassword ? g_strPassword.c_str() : nullptr;
}

// The files and bytes of every file entry.
void CountEntries(ArchiveReader& reader, uint64_t* pnFiles, uint64_t* pnBytes) {
    *pnFiles = 0;
    *pnBytes = 0;
    reader.Walk("", [&](const std::string&, const OrvixArchive::FILE_INFO& info, bool bEnter) {
        if (bEnter && (info.m_nAttributes & ORVIX_ATTRIBUTE_DIRECTORY) == 0) {
            ++*pnFiles;
            *pnBytes += info.m_nSize;
        }
    });
}

// A name for a temporary file in a folder: hidden, and unlike any other.
fs::path TemporaryBeside(const fs::path& folder, const std::string& strStem) {
    static std::mt19937_64 s_random{std::random_device{}()};
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), ".qgx-part-%016llx",
                  static_cast<unsigned long long>(s_random()));
    return folder / ("." + strStem + suffix);
}

// Whether the name is one of this program's temporaries for the stem: "."
// STEM ".qgx-part-" and 16 hexadecimal digits (see TemporaryBeside).
bool IsPartName(const std::string& strName, const std::string& strStem) {
    const std::string strPrefix = "." + strStem + ".qgx-part-";
    return strName.size() == strPrefix.size() + 16 &&
           strName.compare(0, strPrefix.size(), strPrefix) == 0 &&
           strName.find_first_not_of("0123456789abcdef", strPrefix.size()) == std::string::npos;
}

// Removes the temporaries for the stem that a run of this program which was
// killed left in the folder (and in its subfolders with bBelow), and says
// so. Only regular files of exactly those names go. A second run on the
// same folder at the same time would lose its temporaries to this, and fail.
void RemoveStaleParts(const fs::path& folder, const std::string& strStem, bool bBelow) {
    std::error_code error;
    std::vector<fs::path> stale;
    auto look = [&](const fs::directory_entry& entry) {
        std::error_code statusError;
        if (IsPartName(entry.path().filename().string(), strStem) &&
            entry.symlink_status(statusError).type() == fs::file_type::regular) {
            stale.push_back(entry.path());
        }
    };
    if (bBelow) {
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            look(*it);
        }
    } else {
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            look(*it);
        }
    }
    for (const fs::path& path : stale) {
        std::error_code removeError;
        if (fs::remove(path, removeError)) {
            std::fprintf(stderr,
                         "qgx-archive: removed %s, left by an earlier run that was cut short\n",
                         path.string().c_str());
        } else if (removeError) {
            std::fprintf(stderr,
                         "qgx-archive: warning: cannot remove %s, left by an earlier run: %s\n",
                         path.string().c_str(), removeError.message().c_str());
        }
    }
}

// For the tests of a failure while files are put in place:
// QGX_ARCHIVE_FAIL_PLACING_AT=N makes the N-th rename into place fail (as an
// I/O error).
bool PlacingFails(uint64_t nIndex) {
    static const uint64_t s_nFailAt = [] {
        const char* psz = std::getenv("QGX_ARCHIVE_FAIL_PLACING_AT");
        return psz != nullptr ? std::strtoull(psz, nullptr, 10) : 0ull;
    }();
    return s_nFailAt != 0 && nIndex + 1 == s_nFailAt;
}

// The modification time a time stamp stands for (local time); false when it
// holds no valid date.
bool FileTimeOf(const OrvixArchive::TIME_STAMP& t, fs::file_time_type* pTime) {
    if (t.m_nYear < 1970 || t.m_nMonth < 1 || t.m_nMonth > 12 || t.m_nDay < 1 || t.m_nDay > 31 ||
        t.m_nHour > 23 || t.m_nMinute > 59 || t.m_nSecond > 60) {
        return false;
    }
    std::tm local{};
    local.tm_year = t.m_nYear - 1900;
    local.tm_mon = t.m_nMonth - 1;
    local.tm_mday = t.m_nDay;
    local.tm_hour = t.m_nHour;
    local.tm_min = t.m_nMinute;
    local.tm_sec = t.m_nSecond;
    local.tm_isdst = -1;
    std::time_t nTime = std::mktime(&local);
    if (nTime == std::time_t(-1)) {
        return false;
    }
    *pTime = std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(nTime));
    return true;
}

int CommandList(const std::string& strArchive) {
    ArchiveReader reader(strArchive);
    // An entry that its code did not shrink shows the encoding it fell back
    // to, marked.
    std::printf("%14s  %-23s  %-19s  %s\n", "size", "encoding", "modified", "path");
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
                    std::string strEncoding;
                    if (!bDirectory) {
                        strEncoding = EncodingName(info.m_nEncoding);
                        if (FellBack(info)) {
                            strEncoding += " (fell back)";
                        }
                    }
                    std::printf("%s  %-23s  %04u-%02u-%02u %02u:%02u:%02u  %s%s\n", size,
                                strEncoding.c_str(), t.m_nYear, t.m_nMonth, t.m_nDay, t.m_nHour,
                                t.m_nMinute, t.m_nSecond, strPath.c_str(), bDirectory ? "/" : "");
                });
    return 0;
}

// What an extract has made so far, taken away again unless it completes.
class ExtractState {
public:
    struct Pending {
        fs::path m_temporary;
        fs::path m_target;
    };
    ~ExtractState() {
        if (m_bDone) {
            return;
        }
        std::error_code error;
        for (const Pending& p : m_pending) {
            fs::remove(p.m_temporary, error);
        }
        for (auto it = m_madeFolders.rbegin(); it != m_madeFolders.rend(); ++it) {
            fs::remove(*it, error);  // only when empty: nothing of the user's goes
        }
    }
    // Makes the folder when it is missing (and remembers that it did).
    void MakeFolder(const fs::path& folder) {
        std::error_code error;
        if (fs::is_directory(fs::symlink_status(folder, error))) {
            return;
        }
        if (!fs::create_directory(folder, error)) {
            if (!error) {
                error = std::make_error_code(std::errc::file_exists);
            }
            Fail("cannot make the folder %s: %s", folder.string().c_str(), error.message().c_str());
        }
        m_madeFolders.push_back(folder);
    }
    // Renames every temporary to its target. A file it replaces is kept
    // under a temporary name (a second link, else the file itself) until
    // all are in place; when one rename fails, those done are taken back
    // and the replaced files restored before it fails.
    void PutInPlace() {
        struct Placed {
            fs::path m_target;
            fs::path m_backup;  // empty: nothing was there
            bool m_bLinked;     // the backup is a second link; the target still has the file
        };
        std::vector<Placed> placed;
        auto undo = [&]() {
            std::error_code error;
            for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
                if (it->m_backup.empty()) {
                    fs::remove(it->m_target, error);
                } else {
                    fs::rename(it->m_backup, it->m_target, error);
                }
            }
        };
        for (size_t i = 0; i < m_pending.size(); ++i) {
            const Pending& p = m_pending[i];
            std::error_code error;
            Placed done{p.m_target, fs::path(), false};
            if (fs::exists(fs::symlink_status(p.m_target, error))) {
                done.m_backup = TemporaryBeside(p.m_target.parent_path(), "extract");
                fs::create_hard_link(p.m_target, done.m_backup, error);
                done.m_bLinked = !error;
                if (error) {
                    error.clear();
                    fs::rename(p.m_target, done.m_backup, error);
                }
                if (error) {
                    const std::string strReason = error.message();
                    undo();
                    Fail("cannot put %s in place (keeping the file there): %s",
                         p.m_target.string().c_str(), strReason.c_str());
                }
            }
            if (PlacingFails(i)) {
                error = std::make_error_code(std::errc::io_error);
            } else {
                fs::rename(p.m_temporary, p.m_target, error);
            }
            if (error) {
                const std::string strReason = error.message();
                std::error_code ignored;
                if (done.m_bLinked) {
                    fs::remove(done.m_backup, ignored);
                } else if (!done.m_backup.empty()) {
                    fs::rename(done.m_backup, done.m_target, ignored);
                }
                undo();
                Fail("cannot put %s in place: %s", p.m_target.string().c_str(), strReason.c_str());
            }
            placed.push_back(done);
        }
        // All are in place: the replaced files go.
        for (const Placed& done : placed) {
            std::error_code error;
            if (!done.m_backup.empty()) {
                fs::remove(done.m_backup, error);
            }
        }
        m_pending.clear();
    }

    std::vector<Pending> m_pending;
    std::vector<fs::path> m_madeFolders;
    std::vector<std::pair<fs::path, fs::file_time_type>> m_folderTimes;
    bool m_bDone = false;
};

int CommandExtract(const std::string& strArchive, const std::string& strFolder, bool bQuiet) {
    ArchiveReader reader(strArchive);
    uint64_t nFiles = 0, nBytes = 0;
    CountEntries(reader, &nFiles, &nBytes);
    ExtractState state;
    // The folder and the ones above it that are missing.
    fs::path root(strFolder);
    std::vector<fs::path> missing;
    for (fs::path p = fs::absolute(root).lexically_normal(); !p.empty() && p != p.parent_path();
         p = p.parent_path()) {
        std::error_code error;
        if (fs::exists(fs::symlink_status(p, error))) {
            break;
        }
        missing.push_back(p);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        state.MakeFolder(*it);
    }
    if (!fs::is_directory(root)) {
        Fail("cannot extract into %s: %s", strFolder.c_str(),
             std::make_error_code(std::errc::not_a_directory).message().c_str());
    }
    RemoveStaleParts(root, "extract", true);
    Progress progress("extracting", bQuiet);
    progress.SetTotal(nFiles, nBytes);
    reader.Walk(
        "", [&](const std::string& strPath, const OrvixArchive::FILE_INFO& info, bool bEnter) {
            // Entry names never hold separators or "..", so every path stays
            // inside the folder.
            fs::path target = root / fs::path(strPath);
            if ((info.m_nAttributes & ORVIX_ATTRIBUTE_DIRECTORY) != 0) {
                if (bEnter) {
                    state.MakeFolder(target);
                } else if (fs::file_time_type time; FileTimeOf(info.m_timeStamp, &time)) {
                    state.m_folderTimes.emplace_back(target, time);
                }
                return;
            }
            fs::path temporary = TemporaryBeside(target.parent_path(), "extract");
            StdioFile out;
            if (!out.CreateNew(temporary.string())) {
                Fail("cannot write %s: %s", temporary.string().c_str(), out.Reason().c_str());
            }
            state.m_pending.push_back({temporary, target});
            reader.ReadEntry(strPath, info, Password(), [&](const uint8_t* pBytes, uint32_t n) {
                if (out.Write(pBytes, n) != n) {
                    Fail("cannot write %s: %s", temporary.string().c_str(), out.Reason().c_str());
                }
                progress.AddBytes(n);
            });
            if (!out.Close()) {
                Fail("cannot write %s: %s", temporary.string().c_str(), out.Reason().c_str());
            }
            if (fs::file_time_type time; FileTimeOf(info.m_timeStamp, &time)) {
                std::error_code error;
                fs::last_write_time(temporary, time, error);
            }
            progress.AddFile();
        });
    // Every entry is whole and checked: the files take their names. Nothing
    // is renamed while any target cannot take a file.
    for (const ExtractState::Pending& p : state.m_pending) {
        std::error_code error;
        if (fs::is_directory(fs::symlink_status(p.m_target, error))) {
            Fail("cannot put %s in place: %s", p.m_target.string().c_str(),
                 std::make_error_code(std::errc::is_a_directory).message().c_str());
        }
    }
    state.PutInPlace();
    // Folders last, innermost first: putting files in them changed their
    // times.
    for (const auto& [folder, time] : state.m_folderTimes) {
        std::error_code error;
        fs::last_write_time(folder, time, error);
    }
    state.m_bDone = true;
    progress.Finish();
    return 0;
}

int CommandVerify(const std::string& strArchive, bool bQuiet) {
    ArchiveReader reader(strArchive);
    uint64_t nFiles = 0, nBytes = 0;
    CountEntries(reader, &nFiles, &nBytes);
    Progress progress("verifying", bQuiet);
    progress.SetTotal(nFiles, nBytes);
    reader.Walk("",
                [&](const std::string& strPath, const OrvixArchive::FILE_INFO& info, bool bEnter) {
                    if (!bEnter || (info.m_nAttributes & ORVIX_ATTRIBUTE_DIRECTORY) != 0) {
                        return;
                    }
                    reader.ReadEntry(strPath, info, Password(),
                                     [&](const uint8_t*, uint32_t n) { progress.AddBytes(n); });
                    progress.AddFile();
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
        : m_archivePath(strArchive),
          m_nEncoding(nEncoding),
          m_bQuiet(bQuiet),
          m_progress("archiving", bQuiet) {}

    ~ArchiveWriter() {
        if (!m_temporary.empty()) {
            // Unfinished: the temporary goes; an archive of the same name
            // made before is still there.
            m_archive.Close();
            m_file.Close();
            std::error_code error;
            fs::remove(m_temporary, error);
        }
    }

    void Write(const fs::path& folder) {
        OrvixArchive::EFileEntries listing;
        MakeListing(folder, "", listing);
        CountFiles(folder, listing);
        m_progress.SetTotal(m_nFiles, m_nBytes);
        fs::path parent = m_archivePath.parent_path();
        m_temporary = TemporaryBeside(parent.empty() ? fs::path(".") : parent,
                                      m_archivePath.filename().string());
        if (!m_file.CreateNew(m_temporary.string())) {
            std::string strReason = m_file.Reason();
            m_temporary.clear();
            Fail("cannot write %s: %s", m_archivePath.string().c_str(), strReason.c_str());
        }
        if (m_archive.Open(&m_file, &listing) != 0) {
            FailWrite("cannot write");
        }
        WriteLevel(folder, "", listing);
        if (m_archive.Close() != 0 || !m_file.Close()) {
            FailWrite("cannot finish");
        }
        std::error_code error;
        fs::rename(m_temporary, m_archivePath, error);
        if (error) {
            Fail("cannot write %s: %s", m_archivePath.string().c_str(), error.message().c_str());
        }
        m_temporary.clear();
        m_progress.Finish();
        if (m_nUncoded != 0 && !m_bQuiet) {
            // The listing names them by their encoding.
            std::fprintf(
                stderr,
                "qgx-archive: %" PRIu64 " of %" PRIu64
                " files did not shrink under %s and are stored as %s%s\n",
                m_nUncoded, m_nFiles, EncodingName(m_nEncoding).c_str(),
                EncodingName(WithoutCode(m_nEncoding)).c_str(),
                IsEnciphered(m_nEncoding) ? "" : " (to keep a check; read without a password)");
        }
    }

private:
    [[noreturn]] void FailWrite(const char* pszWhat) {
        Fail("%s %s: %s", pszWhat, m_archivePath.string().c_str(),
             m_file.HasFailed() ? m_file.Reason().c_str() : "the archive writer refused it");
    }

    void CountFiles(const fs::path& folder, const OrvixArchive::EFileEntries& listing) {
        for (uint32_t i = 0; i < listing.GetCount(); ++i) {
            const OrvixArchive::FILE_INFO& info = *listing.GetAt(i)->GetValue();
            fs::path path = folder / fs::path(info.m_pszName);
            std::error_code error;
            if ((info.m_nAttributes & ORVIX_ATTRIBUTE_DIRECTORY) != 0) {
                for (const fs::directory_entry& entry :
                     fs::recursive_directory_iterator(path, error)) {
                    if (entry.is_regular_file(error) && !entry.is_symlink(error)) {
                        ++m_nFiles;
                        m_nBytes += entry.file_size(error);
                    }
                }
            } else {
                ++m_nFiles;
                m_nBytes += fs::file_size(path, error);
            }
        }
    }

    void MakeListing(const fs::path& folder, const std::string& strPrefix,
                     OrvixArchive::EFileEntries& listing) {
        std::error_code error;
        fs::directory_iterator it(folder, error);
        if (error) {
            Fail("cannot read the folder %s: %s", folder.string().c_str(), error.message().c_str());
        }
        for (; it != fs::directory_iterator(); it.increment(error)) {
            const fs::directory_entry& entry = *it;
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
                if (WithoutCode(m_nEncoding) != m_nEncoding) {
                    // Room for the check words of the encoding it may fall
                    // back to, and the encoding asked for.
                    uint8_t extra[kAskedEncodingExtraSize] = {};
                    for (uint32_t k = 0; k < 4; ++k) {
                        extra[8 + k] = uint8_t(m_nEncoding >> (8 * k));
                    }
                    if (!info->SetExtraInfo(extra, sizeof(extra))) {
                        Fail("out of memory");
                    }
                    if (StartLooksIncompressible(entry.path())) {
                        // Without the code from the start: the coder would
                        // not shrink it, and would take long to find out.
                        info->m_nEncoding = WithoutCode(m_nEncoding);
                        ++m_nUncoded;
                    }
                }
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
        if (error) {
            Fail("cannot read the folder %s: %s", folder.string().c_str(), error.message().c_str());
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
                    FailWrite(("cannot write the listing of " + strPath + " into").c_str());
                }
                WriteLevel(path, strPath, sublisting);
                if (m_archive.AscendDirectory() != 0) {
                    FailWrite(("cannot finish the listing of " + strPath + " in").c_str());
                }
            } else {
                WriteFile(path, strPath, info);
            }
        }
    }

    // Whether the first bytes of the file look like data that the code
    // cannot make smaller. A file that cannot be read is left to the writer,
    // which says why.
    bool StartLooksIncompressible(const fs::path& path) {
        StdioFile in;
        if (!in.OpenRead(path.string())) {
            return false;
        }
        m_sample.resize(ORVIX_INCOMPRESSIBLE_SAMPLE);
        uint32_t nRead = in.Read(m_sample.data(), uint32_t(m_sample.size()));
        return OrvixLooksIncompressible(m_sample.data(), nRead);
    }

    void WriteFile(const fs::path& path, const std::string& strPath,
                   const OrvixArchive::FILE_INFO& info) {
        const uint64_t nStart = m_archive.GetLargePosition();
        const uint64_t nPlain = WriteFileAs(path, strPath, info, false);
        const uint32_t nPlainEncoding = WithoutCode(m_nEncoding);
        // Coded, the entry's record holds its header and the coded body.
        const uint64_t nEnd = m_archive.GetLargePosition();
        if (info.m_nEncoding != nPlainEncoding && nEnd - nStart >= nPlain + kRecordHeader) {
            // The code did not shrink it: written again without the code.
            if (m_archive.RewriteEntry(info.m_pszName, nPlainEncoding) != 0) {
                FailWrite(("cannot write the entry " + strPath + " again into").c_str());
            }
            WriteFileAs(path, strPath, info, true);
            ++m_nUncoded;
        }
        m_progress.AddFile();
    }

    // Writes the file into its entry; returns the bytes read.
    uint64_t WriteFileAs(const fs::path& path, const std::string& strPath,
                         const OrvixArchive::FILE_INFO& info, bool bAgain) {
        StdioFile in;
        if (!in.OpenRead(path.string())) {
            Fail("cannot read %s: %s", path.string().c_str(), in.Reason().c_str());
        }
        // An entry asked for order-n that falls back to cipher32 is
        // enciphered without a password: anyone reads it, as order-n.
        const char* pszPassword = IsEnciphered(m_nEncoding) ? Password() : nullptr;
        if (m_archive.OpenFile(info.m_pszName, pszPassword, 1) != 0) {
            FailWrite(("cannot start the entry " + strPath + " in").c_str());
        }
        std::vector<uint8_t> block(kCopyBlock);
        uint64_t nTotal = 0;
        for (;;) {
            uint32_t nRead = in.Read(block.data(), kCopyBlock);
            if (nRead == 0) {
                break;
            }
            if (m_archive.Write(block.data(), nRead) != nRead) {
                FailWrite(("cannot write the entry " + strPath + " into").c_str());
            }
            nTotal += nRead;
            if (!bAgain) {
                m_progress.AddBytes(nRead);
            }
        }
        if (in.HasFailed()) {
            Fail("cannot read %s: %s", path.string().c_str(), in.Reason().c_str());
        }
        if (m_archive.CloseFile() != 0) {
            FailWrite(("cannot write the entry " + strPath + " into").c_str());
        }
        return nTotal;
    }

    fs::path m_archivePath;
    fs::path m_temporary;  // while the archive is being written
    uint32_t m_nEncoding;
    bool m_bQuiet;
    Progress m_progress;
    uint64_t m_nFiles = 0;
    uint64_t m_nBytes = 0;
    uint64_t m_nUncoded = 0;        // entries stored without the code
    std::vector<uint8_t> m_sample;  // the start of a file, for the estimate
    StdioFile m_file;
    OrvixArchive m_archive;
};

int CommandCreate(const std::string& strArchive, const std::string& strFolder, uint32_t nEncoding,
                  bool bQuiet, bool bForce) {
    fs::path folder(strFolder);
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        Fail("%s is not a folder: %s", strFolder.c_str(),
             (error ? error : std::make_error_code(std::errc::not_a_directory)).message().c_str());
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
    // What a killed create of this archive left beside it goes first.
    const fs::path archivePath(strArchive);
    const fs::path archiveFolder =
        archivePath.parent_path().empty() ? fs::path(".") : archivePath.parent_path();
    if (fs::is_directory(archiveFolder, error)) {
        RemoveStaleParts(archiveFolder, archivePath.filename().string(), false);
    }
    if (!bForce && fs::exists(fs::symlink_status(archivePath, error))) {
        Fail("%s exists already (--force replaces it)", strArchive.c_str());
    }
    if (IsEnciphered(nEncoding) && (!g_bHasPassword || g_strPassword.empty())) {
        std::fprintf(stderr,
                     "qgx-archive: warning: %s with an empty password: anyone can read the "
                     "entries (give one with --password-file or QGX_ARCHIVE_PASSWORD)\n",
                     EncodingName(nEncoding).c_str());
    }
    ArchiveWriter writer(strArchive, nEncoding, bQuiet);
    writer.Write(folder);
    return 0;
}

bool ParseEncoding(const char* pszText, uint32_t* pnEncoding) {
    for (uint32_t nEncoding : {ORVIX_ENCODING_STORED, ORVIX_ENCODING_CIPHER32,
                               ORVIX_ENCODING_BIT_SHUFFLE, ORVIX_ENCODING_ORDER_N,
                               ORVIX_ENCODING_ORDER_N_CIPHER32, ORVIX_ENCODING_ORDER_N_SHUFFLE}) {
        if (EncodingName(nEncoding) == pszText) {
            *pnEncoding = nEncoding;
            return true;
        }
    }
    char* pEnd = nullptr;
    unsigned long long n = std::strtoull(pszText, &pEnd, 0);
    if (pEnd == pszText || *pEnd != '\0' || n > 0xFFFFFFFFull || pszText[0] == '-') {
        return false;
    }
    *pnEncoding = uint32_t(n);
    return true;
}

// One line naming what is wrong; the usage only with --help.
int UsageError(const std::string& strText) {
    std::fprintf(stderr, "qgx-archive: %s (qgx-archive --help shows the usage)\n", strText.c_str());
    return 2;
}

// The first line of the password file. A file that cannot be read (missing,
// a folder, an I/O error) is an error, never an empty password.
void ReadPasswordFile(const std::string& strPath) {
    std::FILE* pFile = std::fopen(strPath.c_str(), "rb");
    if (pFile == nullptr) {
        Fail("cannot read the password file %s: %s", strPath.c_str(), SystemReason(errno).c_str());
    }
    int c;
    while ((c = std::fgetc(pFile)) != EOF && c != '\n' && c != '\r') {
        g_strPassword.push_back(char(c));
    }
    if (c == EOF && std::ferror(pFile)) {
        int nErrno = errno;
        std::fclose(pFile);
        g_strPassword.clear();
        Fail("cannot read the password file %s: %s", strPath.c_str(), SystemReason(nErrno).c_str());
    }
    std::fclose(pFile);
    g_bHasPassword = true;
}

}  // namespace

int main(int argc, char** argv) {
    vslDetectProcessorType(0);  // the kernels' fast paths
    if (argc < 2) {
        return UsageError("no command given");
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    std::string strCommand = argv[1];
    if (strCommand == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const size_t nOperands = strCommand == "create" || strCommand == "extract" ? 2
                             : strCommand == "list" || strCommand == "verify"  ? 1
                                                                               : 0;
    if (nOperands == 0) {
        return UsageError("unknown command '" + strCommand + "' (create, list, extract or verify)");
    }
    const char* const kOperandNames[] = {"ARCHIVE", "FOLDER"};
    bool bQuiet = false;
    bool bForce = false;
    uint32_t nEncoding = ORVIX_ENCODING_STORED;
    std::string strPasswordFile;
    bool bPasswordFile = false;
    std::vector<std::string> operands;
    for (int i = 2; i < argc; ++i) {
        std::string strArgument = argv[i];
        const bool bTakesPassword = strCommand != "list";
        if (strArgument == "-q" && strCommand != "list") {
            bQuiet = true;
        } else if (bTakesPassword && strArgument == "--password-file") {
            if (i + 1 >= argc) {
                return UsageError("--password-file needs a FILE");
            }
            strPasswordFile = argv[++i];
            bPasswordFile = true;
        } else if (bTakesPassword && strArgument.rfind("--password-file=", 0) == 0) {
            strPasswordFile = strArgument.substr(std::strlen("--password-file="));
            bPasswordFile = true;
            if (strPasswordFile.empty()) {
                return UsageError("--password-file= needs a FILE");
            }
        } else if ((strArgument == "--force" || strArgument == "-f") && strCommand == "create") {
            bForce = true;
        } else if (strArgument == "-e" && strCommand == "create") {
            if (i + 1 >= argc) {
                return UsageError("-e needs an ENCODING");
            }
            if (!ParseEncoding(argv[++i], &nEncoding)) {
                return UsageError(std::string("unknown encoding '") + argv[i] +
                                  "' (stored, cipher32, bit-shuffle, order-n, order-n-cipher32,"
                                  " order-n-shuffle or a number)");
            }
        } else if (strArgument.size() > 1 && strArgument[0] == '-') {
            return UsageError("'" + strArgument + "' is not an option of " + strCommand);
        } else if (operands.size() == nOperands) {
            return UsageError("unexpected argument '" + strArgument + "': " + strCommand +
                              " takes " + (nOperands == 2 ? "ARCHIVE and FOLDER" : "ARCHIVE"));
        } else {
            operands.push_back(strArgument);
        }
    }
    if (operands.size() < nOperands) {
        return UsageError(strCommand + " needs " + kOperandNames[operands.size()] +
                          (nOperands == 2 && operands.empty() ? " and FOLDER" : ""));
    }
    try {
        if (bPasswordFile) {
            ReadPasswordFile(strPasswordFile);
        } else if (const char* pszEnv = std::getenv("QGX_ARCHIVE_PASSWORD")) {
            g_strPassword = pszEnv;
            g_bHasPassword = true;
        }
        if (strCommand == "create") {
            if (!OrvixArchive::IsEncodingAvailable(nEncoding)) {
                Fail("encoding 0x%08X is not one of the archive's encodings", nEncoding);
            }
            return CommandCreate(operands[0], operands[1], nEncoding, bQuiet, bForce);
        }
        if (strCommand == "list") {
            return CommandList(operands[0]);
        }
        if (strCommand == "extract") {
            return CommandExtract(operands[0], operands[1], bQuiet);
        }
        return CommandVerify(operands[0], bQuiet);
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
