// Game folders, archives, patch programs and the registry for the patch
// program's tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/base/vsl_file.h"
#include "patch/patch_texts.h"
#include "patch/resource_image.h"
#include "platform/io/child_process.h"
#include "platform/core/error_code.h"
#include "platform/registry/registry.h"
#include "support/elf_image.h"

namespace PatchTestSupport {

namespace fs = std::filesystem;

inline void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below the folder, sorted: "name=content" for files, "name/"
// for folders, "name->target" for links; hidden files included.
inline std::vector<std::string> Snapshot(const fs::path& folder) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_symlink()) {
            entries.push_back(name + "->" + fs::read_symlink(entry.path()).string());
        } else if (entry.is_directory()) {
            entries.push_back(name + "/");
        } else {
            entries.push_back(name + "=" + ReadText(entry.path()));
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Names of hidden files the patch leaves behind (there should be none).
inline std::vector<std::string> Leftovers(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(".~qgx", 0) == 0) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// Runs a program; its exit code (the output goes to the failure message).
inline int RunProgram(const std::vector<std::string>& arguments, std::string* output = nullptr) {
    Platform::ChildProcess child;
    if (!child.StartProgram(arguments)) {
        return -1;
    }
    const int code = child.Wait(120000);
    if (code < 0) {
        child.Kill();
    }
    if (output != nullptr) {
        *output = child.Output() + child.Errors();
    }
    return code;
}

// Packs the folder into an archive with the archive tool.
inline void MakeArchive(const fs::path& folder, const fs::path& archive,
                        const char* pszEncoding = "stored") {
    std::string output;
    // --force: some tests pack another folder into the same archive.
    ASSERT_EQ(RunProgram({QGX_ARCHIVE_TOOL, "create", "-q", "--force", "-e", pszEncoding,
                          archive.string(), folder.string()},
                         &output),
              0)
        << output;
}

// The resource image of the archive, as bytes.
inline std::string ResourceImage(const fs::path& archive,
                                 const char* pszName = PatchTexts::kArchiveName) {
    ERawFile data;
    EXPECT_EQ(data.Open(archive.c_str(), VSL_FILE_READ), 0);
    EMemoryFile image;
    EXPECT_EQ(image.Create(4096), 0);
    EXPECT_EQ(
        PatchResourceImage::Write(&image, PatchTexts::kArchiveType, pszName,
                                  PatchTexts::kResourceLanguage, &data, data.GetLargeLength()),
        0);
    return std::string(reinterpret_cast<const char*>(image.GetBuffer()), image.GetLength());
}

// A small ELF file standing for a patch program: its resource section holds
// the bytes given.
inline void MakeProgramFile(const fs::path& path, const std::string& resources) {
    WriteText(path,
              qgx_test::MakeElf({{".text", "code"}, {PatchTexts::kResourceSection, resources}}));
}

// The game's uninstall key with its install location.
inline void RegisterGame(const std::string& location, bool withValue = true) {
    Platform::RegistryKey key = 0;
    ASSERT_EQ(
        Platform::RegistryCreateKey(Platform::kRegistryLocalMachine, PatchTexts::kUninstallKey,
                                    Platform::kRegistryAllAccess, &key, nullptr),
        Platform::kErrorSuccess);
    if (withValue) {
        ASSERT_EQ(
            Platform::RegistrySetValue(key, PatchTexts::kInstallLocation, Platform::kRegistryString,
                                       location.c_str(), uint32_t(location.size() + 1)),
            Platform::kErrorSuccess);
    }
    Platform::RegistryCloseKey(key);
}

// The value's text under the uninstall key, or "<none>".
inline std::string RegistryValue(const char* pszName) {
    Platform::RegistryKey key = 0;
    if (Platform::RegistryOpenKey(Platform::kRegistryLocalMachine, PatchTexts::kUninstallKey,
                                  Platform::kRegistryRead, &key) != Platform::kErrorSuccess) {
        return "<none>";
    }
    char buffer[512] = {};
    uint32_t size = sizeof buffer - 1;
    uint32_t type = 0;
    const uint32_t error = Platform::RegistryQueryValue(key, pszName, &type, buffer, &size);
    Platform::RegistryCloseKey(key);
    return error == Platform::kErrorSuccess ? std::string(buffer) : "<none>";
}

// Replaces the first occurrence of the bytes in the file (the same length).
inline void PatchBytes(const fs::path& path, const std::string& from, const std::string& to) {
    std::string bytes = ReadText(path);
    const size_t at = bytes.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    ASSERT_EQ(from.size(), to.size());
    bytes.replace(at, from.size(), to);
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace PatchTestSupport
