// Reading 10,000 small files through an environment's file namespace (an
// archive of stored entries mounted with OpenArchive; each file opened by
// its relative path, read whole and closed), beside the C library's fopen,
// fread and fclose of the same files in a plain folder, in the same run.
// The archive is made by qgx-archive from that folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/environment/mgl_archive_file.h"
#include "common/environment/s_environment.h"
#include "platform/io/child_process.h"

namespace {

namespace fs = std::filesystem;

// Times three ways of reading the same generated files from open to close. The data set is built
// on first use, shared by the three benchmarks and deleted when the program exits: random text
// files are written to a folder of their own, then a child process packs that folder. The
// benchmarks walk the same name list in the same order with a 64 KiB buffer, so the timings differ
// in how a file is opened, read and closed. The archive benchmark needs the packing to have
// succeeded, while the two folder benchmarks run without it.
constexpr int kFolders = 100;
// Files are dealt out by i % kFolders, which puts 100 in each folder and sends neighbours in the
// list to different folders: file 123 is "d23/f00123.dat".
constexpr int kFiles = 10000;

struct Data {
    fs::path root, folder, archive;
    std::vector<std::string> names;              // "d07/f00123.dat"
    std::vector<std::u16string> namespaceNames;  // "d07\f00123.dat"
    uint64_t bytes = 0;
    bool ready = false;

    Data() {
        const char* pszDir = std::getenv("QGX_BENCH_DIR");
        // The random suffix gives each run its own root, so the removal at the end does not touch
        // the files of another run.
        root = fs::path(pszDir != nullptr ? pszDir : fs::temp_directory_path().string()) /
               ("qgx-environment-bench-" + std::to_string(std::random_device{}()));
        folder = root / "files";
        archive = root / "files.orvix";
        // The seed is fixed, so the contents and sizes come out the same in each run and results
        // can be compared.
        std::mt19937 random(7);
        std::vector<char> block(4096);
        for (char& c : block) {
            c = char('a' + random() % 26);
        }
        for (int i = 0; i < kFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof(name), "d%02d/f%05d.dat", i % kFolders, i);
            names.push_back(name);
            std::u16string wide;
            for (const char* p = name; *p != 0; ++p) {
                // The file namespace separates folders with a backslash. Widening one char at a
                // time is enough because the names are plain ASCII.
                wide.push_back(*p == '/' ? u'\\' : char16_t(*p));
            }
            namespaceNames.push_back(wide);
            fs::create_directories((folder / name).parent_path());
            // The remainder runs from 0 to 3839, so sizes run from 256 to 4095 bytes and the write
            // below stays inside the 4096-byte block.
            const size_t size = 256 + random() % 3840;  // 256 B to 4 KiB
            // The stream is a temporary that closes at the end of the statement, so the file is
            // complete before the archive tool reads it.
            std::ofstream(folder / name, std::ios::binary)
                .write(block.data(), std::streamsize(size));
            bytes += size;
        }
        Platform::ChildProcess child;
        // Wait is reached only if the program started, and ready needs a zero from it as well.
        ready = child.StartProgram(
                    {QGX_ARCHIVE_TOOL, "create", "-q", archive.string(), folder.string() + "/"}) &&
                child.Wait(10 * 60 * 1000) == 0;
        if (!ready) {
            std::fprintf(stderr, "qgx-archive failed: %s\n", child.Errors().c_str());
        }
    }
    ~Data() {
        // The error_code form of remove_all reports failure without throwing its filesystem error,
        // which would end the program if it left a destructor.
        std::error_code error;
        fs::remove_all(root, error);
    }
};

Data& TheData() {
    // Built at the first call, so a run whose filter picks none of these benchmarks writes no
    // files.
    static Data s_data;
    return s_data;
}

void BM_ReadPlainFolder(benchmark::State& state) {
    Data& data = TheData();
    std::vector<std::string> paths;
    for (const std::string& name : data.names) {
        // Full paths are joined ahead of the loop to keep string work out of the timing.
        paths.push_back((data.folder / name).string());
    }
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        uint64_t total = 0;
        for (const std::string& path : paths) {
            FILE* pFile = std::fopen(path.c_str(), "rb");
            if (pFile == nullptr) {
                state.SkipWithError("fopen failed");
                return;
            }
            size_t n;
            // Each file is smaller than the buffer, so the first read normally takes it whole and
            // a second one returns 0 to end the loop.
            while ((n = std::fread(buffer.data(), 1, buffer.size(), pFile)) != 0) {
                total += n;
            }
            std::fclose(pFile);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
    state.SetBytesProcessed(int64_t(state.iterations() * data.bytes));
}

void BM_ReadMountedArchive(benchmark::State& state) {
    Data& data = TheData();
    if (!data.ready) {
        state.SkipWithError("no archive");
        return;
    }
    SSystem::SEnvironment env;
    SSystem::SString path(data.archive.string().c_str());
    Orvix::MGLArchiveFile* pArchive = env.OpenArchive(path, u"", false, -1);
    if (pArchive == nullptr) {
        state.SkipWithError("OpenArchive failed");
        return;
    }
    // Opening and mounting happen once, ahead of the timed loop.
    env.AddArchive(pArchive, u"files");
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        uint64_t total = 0;
        for (const std::u16string& name : data.namespaceNames) {
            SSystem::SFileInterface* pFile = env.OpenFile(
                name.c_str(), SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ);
            if (pFile == nullptr) {
                state.SkipWithError("OpenFile failed");
                return;
            }
            uint32_t n;
            while ((n = pFile->Read(buffer.data(), uint32_t(buffer.size()))) != 0) {
                total += n;
            }
            // The caller owns the file object, and deleting it here makes the close part of the
            // measured work.
            delete pFile;
        }
        // The sum must match the bytes written at setup, so a truncated entry stops the benchmark
        // instead of looking fast.
        if (total != data.bytes) {
            state.SkipWithError("short read");
            return;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
    state.SetBytesProcessed(int64_t(state.iterations() * data.bytes));
}

// The same files through a folder mounted as a directory domain.
void BM_ReadMountedFolder(benchmark::State& state) {
    Data& data = TheData();
    SSystem::SEnvironment env;
    SSystem::SString path(data.folder.string().c_str());
    env.AddArchive(env.CreateDirectoryOpener(path, false, -1), u"files");
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        uint64_t total = 0;
        for (const std::u16string& name : data.namespaceNames) {
            SSystem::SFileInterface* pFile = env.OpenFile(
                name.c_str(), SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ);
            if (pFile == nullptr) {
                state.SkipWithError("OpenFile failed");
                return;
            }
            uint32_t n;
            while ((n = pFile->Read(buffer.data(), uint32_t(buffer.size()))) != 0) {
                total += n;
            }
            delete pFile;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
    state.SetBytesProcessed(int64_t(state.iterations() * data.bytes));
}

BENCHMARK(BM_ReadPlainFolder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMountedArchive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMountedFolder)->Unit(benchmark::kMillisecond);

}  // namespace
