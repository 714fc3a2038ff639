// qgx-make-patch: makes a patch program, a copy of the built patch program
// that carries a patch archive.
//
//   qgx-make-patch [--force] [-q] PROGRAM SOURCE OUTPUT
//
// PROGRAM is the built quillmere-patch (or a patch program made before).
// SOURCE is a folder, packed into an archive with qgx-archive (found beside
// this tool, else on the PATH), or an archive made before; every entry of
// the archive is read through its check, as the patch program will read it
// (without a password), and an archive with an entry it cannot read is
// refused. The archive becomes the resource "IDR_ARCHIVE" of type
// "RT_RCDATA" (language 1041) in a resource image, which objcopy adds to a
// copy of PROGRAM as its section ".qgx.rsrc" (replacing one it carries
// already). OUTPUT must not exist (--force replaces it) and its folder must
// (checked first); it is written whole or not at all; PROGRAM is never
// changed. Progress goes to stderr as qgx-archive shows it (one line redrawn
// on a terminal, plain lines elsewhere; -q: none).
//
// Errors go to stderr with exit status 1 (2 for a wrong command line).
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/base/archive/exe_image_file.h"
#include "common/base/archive/orvix_archive.h"
#include "common/base/vsl_file.h"
#include "patch/patch_texts.h"
#include "patch/resource_image.h"
#include "platform/io/child_process.h"
#include "platform/core/error_code.h"
#include "platform/io/executable_section.h"
#include "support/archive_reader.h"
#include "support/progress.h"
#include "support/stdio_file.h"
#include "support/tool_failure.h"

namespace fs = std::filesystem;

namespace {

constexpr int kProgramTimeoutMs = 30 * 60 * 1000;
// How often a running program's progress is looked at.
constexpr int kPollMs = 100;

const char* const kUsage =
    "usage: qgx-make-patch [--force] [-q] PROGRAM SOURCE OUTPUT\n"
    "\n"
    "  PROGRAM  the built patch program (quillmere-patch), or a patch program\n"
    "           made before (its archive is replaced)\n"
    "  SOURCE   a folder holding the patch's files, or an archive made with\n"
    "           qgx-archive create; every entry must be readable by the patch\n"
    "           program, which has no password\n"
    "  OUTPUT   the patch program to write: a copy of PROGRAM carrying SOURCE;\n"
    "           it must not exist yet; its folder must\n"
    "  --force  replace OUTPUT when it exists\n"
    "  -q       no progress\n"
    "  -h, --help  this text\n";

// A folder of the tool's own for its intermediate files, removed at the end.
class WorkFolder {
public:
    WorkFolder() {
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path candidate =
                fs::temp_directory_path() / ("qgx-make-patch-" + std::to_string(random()));
            std::error_code error;
            if (fs::create_directory(candidate, error)) {
                m_path = candidate;
                return;
            }
        }
        Fail("cannot make a temporary folder in %s", fs::temp_directory_path().c_str());
    }
    ~WorkFolder() {
        std::error_code error;
        fs::remove_all(m_path, error);
    }
    fs::path operator/(const char* pszName) const { return m_path / pszName; }

private:
    fs::path m_path;
};

constexpr char kProgressPrefix[] = "qgx-make-patch: ";
bool g_bQuiet = false;

// The bytes of the regular files below the folder.
uint64_t FolderBytes(const fs::path& folder) {
    uint64_t nBytes = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code sizeError;
        if (it->is_regular_file(sizeError) && !it->is_symlink(sizeError)) {
            const uint64_t nSize = it->file_size(sizeError);
            nBytes += sizeError ? 0 : nSize;
        }
    }
    return nBytes;
}

// The bytes the regular files of the folder whose names start with the
// prefix hold so far.
uint64_t WrittenBytes(const fs::path& folder, const std::string& strPrefix) {
    uint64_t nBytes = 0;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code sizeError;
        if (it->path().filename().string().rfind(strPrefix, 0) == 0 &&
            it->is_regular_file(sizeError)) {
            const uint64_t nSize = it->file_size(sizeError);
            nBytes += sizeError ? 0 : nSize;
        }
    }
    return nBytes;
}

// Runs a program to its end; fails with its messages when it does not
// succeed. While it runs, written() tells the progress how far it got.
void Run(const std::vector<std::string>& arguments, Progress* pProgress = nullptr,
         const std::function<uint64_t()>& written = {}) {
    Platform::ChildProcess child;
    if (!child.StartProgram(arguments)) {
        Fail("cannot start %s", arguments[0].c_str());
    }
    int code = -1;
    for (int nWaited = 0; nWaited < kProgramTimeoutMs; nWaited += kPollMs) {
        code = child.Wait(kPollMs);
        if (code != -1 || !child.Running()) {
            break;
        }
        if (pProgress != nullptr && written) {
            pProgress->SetBytes(written());
        }
    }
    if (code != 0) {
        if (code < 0) {
            child.Kill();
        }
        Fail("%s failed (%d): %s%s", arguments[0].c_str(), code, child.Errors().c_str(),
             child.Output().c_str());
    }
}

// The path of a program beside this tool, else found on the PATH.
std::string Companion(const char* pszName) {
    const fs::path self = Platform::ProgramFilePath();
    if (!self.empty()) {
        const fs::path beside = self.parent_path() / pszName;
        std::error_code error;
        if (fs::is_regular_file(beside, error)) {
            return beside.string();
        }
    }
    std::string found = Platform::FindProgram(pszName);
    if (found.empty()) {
        Fail("%s is neither beside this tool nor on the PATH", pszName);
    }
    return found;
}

// What the archive holds.
struct ArchiveSummary {
    uint64_t m_nFiles = 0;
    uint64_t m_nBytes = 0;
};

// Every entry of the archive is read whole through its check, as the patch
// program reads it: without a password. An entry it could not read fails.
ArchiveSummary CheckArchive(const fs::path& archivePath) {
    ArchiveReader reader(archivePath.string());
    ArchiveSummary summary;
    uint64_t nFiles = 0, nBytes = 0;
    reader.Walk("", [&](const std::string&, const OrvixArchive::FILE_INFO& info, bool bEnter) {
        if (bEnter && (info.m_nAttributes & ORVIX_ATTRIBUTE_DIRECTORY) == 0) {
            ++nFiles;
            nBytes += info.m_nSize;
        }
    });
    Progress progress("checking the archive", g_bQuiet, kProgressPrefix);
    progress.SetTotal(nFiles, nBytes);
    reader.Walk(
        "", [&](const std::string& strPath, const OrvixArchive::FILE_INFO& info, bool bEnter) {
            if (!bEnter || (info.m_nAttributes & ORVIX_ATTRIBUTE_DIRECTORY) != 0) {
                return;
            }
            try {
                reader.ReadEntry(strPath, info, nullptr,
                                 [&](const uint8_t*, uint32_t n) { progress.AddBytes(n); });
            } catch (const Failure& failure) {
                if (IsEnciphered(info.m_nEncoding)) {
                    Fail(
                        "the patch program could not read %s: %s; it reads %s entries without a "
                        "password, so make the archive without one",
                        archivePath.c_str(), failure.m_strMessage.c_str(),
                        EncodingName(info.m_nEncoding).c_str());
                }
                Fail("the patch program could not read %s: %s", archivePath.c_str(),
                     failure.m_strMessage.c_str());
            }
            ++summary.m_nFiles;
            summary.m_nBytes += info.m_nSize;
            progress.AddFile();
        });
    progress.Finish();
    return summary;
}

// Whether the file holds the text (read in pieces that overlap by the
// text's length).
bool FileHoldsText(const fs::path& path, const char* pszText) {
    StdioFile file;
    if (!file.OpenRead(path.string())) {
        Fail("cannot read %s: %s", path.c_str(), file.Reason().c_str());
    }
    const size_t nText = std::strlen(pszText);
    std::vector<char> buffer(0x100000 + nText);
    size_t nKept = 0;
    for (;;) {
        uint32_t nRead = file.Read(buffer.data() + nKept, uint32_t(buffer.size() - nKept));
        if (nRead == 0) {
            break;
        }
        size_t nHave = nKept + nRead;
        if (std::string_view(buffer.data(), nHave).find(pszText) != std::string_view::npos) {
            return true;
        }
        nKept = nHave < nText ? nHave : nText - 1;
        std::memmove(buffer.data(), buffer.data() + nHave - nKept, nKept);
    }
    if (file.HasFailed()) {
        Fail("cannot read %s: %s", path.c_str(), file.Reason().c_str());
    }
    return false;
}

// PROGRAM is the patch program: an ELF program that holds the patch
// program's own texts (the game's uninstall key and its messages), and not
// this tool (which knows those texts too).
void CheckPatchProgram(const fs::path& program, uint32_t nSection) {
    std::error_code error;
    const fs::path self = Platform::ProgramFilePath();
    if (nSection == Platform::kErrorBadExeFormat ||
        (!self.empty() && fs::equivalent(program, self, error)) ||
        !FileHoldsText(program, PatchTexts::kUninstallKey) ||
        !FileHoldsText(program, PatchTexts::kNoPatchData)) {
        Fail("%s is not a patch program (give the built quillmere-patch)", program.c_str());
    }
}

void WriteImage(const fs::path& archivePath, const fs::path& imagePath) {
    ERawFile data;
    if (data.Open(archivePath.c_str(), VSL_FILE_READ | VSL_FILE_SHARE_READ) != 0) {
        Fail("cannot open %s", archivePath.c_str());
    }
    const uint64_t nSize = data.GetLargeLength();
    if (nSize > PatchResourceImage::MaximumDataSize()) {
        Fail("%s is too large for a resource image (%llu bytes, at most %llu)", archivePath.c_str(),
             static_cast<unsigned long long>(nSize),
             static_cast<unsigned long long>(PatchResourceImage::MaximumDataSize()));
    }
    ERawFile image;
    if (image.Open(imagePath.c_str(), VSL_FILE_CREATE | VSL_FILE_WRITE) != 0) {
        Fail("cannot write %s", imagePath.c_str());
    }
    if (PatchResourceImage::Write(&image, PatchTexts::kArchiveType, PatchTexts::kArchiveName,
                                  PatchTexts::kResourceLanguage, &data, nSize) != 0) {
        Fail("cannot write the resource image %s", imagePath.c_str());
    }
}

// The written program reads back as the patch program will read it.
void CheckProgram(const fs::path& programPath) {
    ERawFile self;
    if (self.OpenSection(programPath.c_str(), PatchTexts::kResourceSection,
                         VSL_FILE_READ | VSL_FILE_SHARE_READ) != 0) {
        Fail("%s has no section %s", programPath.c_str(), PatchTexts::kResourceSection);
    }
    EXEImageFileObject image;
    if (const char* pszError = image.OpenPEImageFile(&self)) {
        Fail("the resource image in %s: %s", programPath.c_str(), pszError);
    }
    if (const char* pszError =
            image.OpenResource(PatchTexts::kArchiveType, PatchTexts::kArchiveName, 0)) {
        Fail("the resource image in %s: %s", programPath.c_str(), pszError);
    }
    OrvixArchive archive;
    if (archive.Open(&image, nullptr) != 0) {
        Fail("the archive in %s does not open", programPath.c_str());
    }
    archive.Close();
}

void MakePatch(const fs::path& program, const fs::path& source, const fs::path& output,
               bool bForce) {
    std::error_code error;
    if (!fs::is_regular_file(program, error)) {
        Fail("%s is not a file: %s", program.c_str(),
             (error ? error : std::make_error_code(std::errc::invalid_argument)).message().c_str());
    }
    if (fs::exists(output, error) && fs::equivalent(program, output, error)) {
        Fail("OUTPUT must not be PROGRAM: the program is copied, never changed");
    }
    if (!bForce && fs::exists(fs::symlink_status(output, error))) {
        Fail("%s exists already (--force replaces it)", output.c_str());
    }
    // The folder OUTPUT goes into, before any work.
    const fs::path outputFolder =
        output.parent_path().empty() ? fs::path(".") : output.parent_path();
    const fs::file_status folderStatus = fs::status(outputFolder, error);
    if (error || !fs::is_directory(folderStatus)) {
        Fail("cannot write %s: the folder %s: %s", output.c_str(), outputFolder.c_str(),
             (error ? error : std::make_error_code(std::errc::not_a_directory)).message().c_str());
    }
    uint64_t offset = 0, size = 0;
    const uint32_t nFound = Platform::FindExecutableSection(
        program.c_str(), PatchTexts::kResourceSection, &offset, &size);
    CheckPatchProgram(program, nFound);

    WorkFolder work;
    fs::path archive = source;
    if (fs::is_directory(source, error)) {
        archive = work / "patch.orvix";
        Progress packing("packing the folder", g_bQuiet, kProgressPrefix);
        packing.SetTotalBytes(FolderBytes(source));
        Run({Companion("qgx-archive"), "create", "-q", archive.string(), source.string()}, &packing,
            [&] { return WrittenBytes(archive.parent_path(), ".patch.orvix.qgx-part-"); });
        packing.SetBytes(UINT64_MAX);
        packing.Finish();
    } else if (!fs::is_regular_file(source, error)) {
        Fail("%s is neither a folder nor a file%s%s", source.c_str(), error ? ": " : "",
             error ? error.message().c_str() : "");
    }
    const ArchiveSummary summary = CheckArchive(archive);

    Progress writing("writing the patch program", g_bQuiet, kProgressPrefix);
    writing.SetTotalBytes(fs::file_size(archive, error) + fs::file_size(program, error));
    const fs::path image = work / "resources.pe";
    WriteImage(archive, image);

    // The new program is made beside OUTPUT and renamed over it when it is
    // complete and reads back.
    const fs::path partial = output.string() + ".partial";
    const std::string section = PatchTexts::kResourceSection;
    const std::string option =
        nFound == Platform::kErrorSuccess ? "--update-section" : "--add-section";
    Run({Companion("objcopy"), option, section + "=" + image.string(), "--set-section-flags",
         section + "=contents,readonly", program.string(), partial.string()},
        &writing, [&] {
            std::error_code sizeError;
            const uint64_t nSize = fs::file_size(partial, sizeError);
            return sizeError ? 0 : nSize;
        });
    try {
        fs::permissions(partial, fs::status(program).permissions());
        CheckProgram(partial);
    } catch (...) {
        fs::remove(partial, error);
        throw;
    }
    fs::rename(partial, output, error);
    if (error) {
        std::string strReason = error.message();
        fs::remove(partial, error);
        Fail("cannot write %s: %s", output.c_str(), strReason.c_str());
    }
    writing.SetBytes(UINT64_MAX);
    writing.Finish();
    std::printf("qgx-make-patch: made %s: %s carrying %s, %" PRIu64 " files (%" PRIu64 " bytes)\n",
                output.c_str(), program.filename().c_str(), source.c_str(), summary.m_nFiles,
                summary.m_nBytes);
}

int UsageError(const std::string& strText) {
    std::fprintf(stderr, "qgx-make-patch: %s (qgx-make-patch --help shows the usage)\n",
                 strText.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool bForce = false;
    std::vector<std::string> operands;
    for (int i = 1; i < argc; ++i) {
        const std::string strArgument = argv[i];
        if (strArgument == "-h" || strArgument == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string strArgument = argv[i];
        if (strArgument == "--force" || strArgument == "-f") {
            bForce = true;
        } else if (strArgument == "-q") {
            g_bQuiet = true;
        } else if (strArgument.size() > 1 && strArgument[0] == '-') {
            return UsageError("'" + strArgument + "' is not an option");
        } else if (operands.size() == 3) {
            return UsageError("unexpected argument '" + strArgument +
                              "': give PROGRAM, SOURCE and OUTPUT");
        } else {
            operands.push_back(strArgument);
        }
    }
    if (operands.size() < 3) {
        static const char* const kMissing[] = {"PROGRAM, SOURCE and OUTPUT", "SOURCE and OUTPUT",
                                               "OUTPUT"};
        return UsageError(std::string("missing ") + kMissing[operands.size()]);
    }
    try {
        MakePatch(operands[0], operands[1], operands[2], bForce);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "qgx-make-patch: %s\n", failure.m_strMessage.c_str());
        return 1;
    } catch (const std::exception& exception) {
        std::fprintf(stderr, "qgx-make-patch: %s\n", exception.what());
        return 1;
    }
    return 0;
}
