// qgx-make-patch: makes a patch program, a copy of the built patch program
// that carries a patch archive.
//
//   qgx-make-patch PROGRAM SOURCE OUTPUT
//
// PROGRAM is the built quillmere-patch. SOURCE is a folder, packed into an
// archive with qgx-archive (found beside this tool, else on the PATH), or an
// archive made before. The archive becomes the resource "IDR_ARCHIVE" of
// type "RT_RCDATA" (language 1041) in a resource image, which objcopy adds to
// a copy of PROGRAM as its section ".qgx.rsrc" (replacing one it carries
// already). OUTPUT is written whole or not at all; PROGRAM is never changed.
//
// Errors go to stderr with exit status 1 (2 for a wrong command line).
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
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
#include "support/tool_failure.h"

namespace fs = std::filesystem;

namespace {

constexpr int kProgramTimeoutMs = 30 * 60 * 1000;

const char* const kUsage =
    "usage: qgx-make-patch PROGRAM SOURCE OUTPUT\n"
    "\n"
    "  PROGRAM  the built patch program (quillmere-patch)\n"
    "  SOURCE   a folder holding the patch's files, or an archive made with\n"
    "           qgx-archive create\n"
    "  OUTPUT   the patch program to write: a copy of PROGRAM carrying SOURCE\n";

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

// Runs a program to its end; fails with its messages when it does not
// succeed.
void Run(const std::vector<std::string>& arguments) {
    Platform::ChildProcess child;
    if (!child.StartProgram(arguments)) {
        Fail("cannot start %s", arguments[0].c_str());
    }
    const int code = child.Wait(kProgramTimeoutMs);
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

// The archive is one the archive reader opens.
void CheckArchive(const fs::path& archivePath) {
    ERawFile file;
    if (file.Open(archivePath.c_str(), VSL_FILE_READ | VSL_FILE_SHARE_READ) != 0) {
        Fail("cannot open %s", archivePath.c_str());
    }
    OrvixArchive archive;
    if (archive.Open(&file, nullptr) != 0) {
        Fail("%s is not an archive", archivePath.c_str());
    }
    archive.Close();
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

void MakePatch(const fs::path& program, const fs::path& source, const fs::path& output) {
    std::error_code error;
    if (!fs::is_regular_file(program, error)) {
        Fail("%s is not a file", program.c_str());
    }
    if (fs::exists(output, error) && fs::equivalent(program, output, error)) {
        Fail("OUTPUT must not be PROGRAM: the program is copied, never changed");
    }
    uint64_t offset = 0, size = 0;
    const uint32_t nFound = Platform::FindExecutableSection(
        program.c_str(), PatchTexts::kResourceSection, &offset, &size);
    if (nFound == Platform::kErrorBadExeFormat) {
        Fail("%s is not an ELF program", program.c_str());
    }

    WorkFolder work;
    fs::path archive = source;
    if (fs::is_directory(source, error)) {
        archive = work / "patch.orvix";
        Run({Companion("qgx-archive"), "create", "-q", archive.string(), source.string()});
    } else if (!fs::is_regular_file(source, error)) {
        Fail("%s is neither a folder nor a file", source.c_str());
    }
    CheckArchive(archive);

    const fs::path image = work / "resources.pe";
    WriteImage(archive, image);

    // The new program is made beside OUTPUT and renamed over it when it is
    // complete and reads back.
    const fs::path partial = output.string() + ".partial";
    const std::string section = PatchTexts::kResourceSection;
    const std::string option =
        nFound == Platform::kErrorSuccess ? "--update-section" : "--add-section";
    Run({Companion("objcopy"), option, section + "=" + image.string(), "--set-section-flags",
         section + "=contents,readonly", program.string(), partial.string()});
    try {
        fs::permissions(partial, fs::status(program).permissions());
        CheckProgram(partial);
    } catch (...) {
        fs::remove(partial, error);
        throw;
    }
    fs::rename(partial, output, error);
    if (error) {
        fs::remove(partial, error);
        Fail("cannot write %s", output.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    try {
        MakePatch(argv[1], argv[2], argv[3]);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "qgx-make-patch: %s\n", failure.m_strMessage.c_str());
        return 1;
    } catch (const std::exception& exception) {
        std::fprintf(stderr, "qgx-make-patch: %s\n", exception.what());
        return 1;
    }
    return 0;
}
