// Sequential reading and writing of a 256 MiB file through SFile beside the
// system's read and write with the same block size, and the listing of a
// folder of 10,000 names beside readdir (and readdir with the names sorted,
// as SFile gives them), in the same run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/system/s_file.h"

namespace {

namespace fs = std::filesystem;

// A whole multiple of both block sizes used below (4096 blocks of 64 KiB or 256 of 1 MiB), so the
// write loops end exactly at this size.
constexpr uint64_t kFileSize = 256ull << 20;
constexpr int kNames = 10000;

// A folder of the benchmark's own, removed at exit, with the 256 MiB file
// and the folder of 10,000 names made on first use.
class BenchFolder {
public:
    // In memory (/dev/shm) where the machine has it, so that both sides
    // measure the calls rather than the disk's write-back; else the
    // temporary folder.
    BenchFolder() {
        // The random number in the name keeps two runs at the same time out of each other's
        // folder.
        std::random_device random;
        std::error_code error;
        // With the error code a machine without /dev/shm yields false here and no exception.
        fs::path base =
            fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
        m_path = base / ("qgx-file-bench-" + std::to_string(random()));
        // Makes the benchmark's folder and the one for the names inside it in one call.
        fs::create_directories(m_path / "names");
    }
    ~BenchFolder() {
        std::error_code error;
        // The error code form matters here: an exception leaving a destructor would end the
        // program.
        fs::remove_all(m_path, error);
    }
    const std::string& BigFile() {
        // The empty path marks the file as not made yet. The reference returned stays good as long
        // as the folder object lives.
        if (m_big.empty()) {
            m_big = (m_path / "big.bin").string();
            std::vector<char> block(1 << 20, 'q');
            std::ofstream out(m_big, std::ios::binary);
            // 256 pieces of 1 MiB. The stream closes at the end of this block, so the file is
            // complete before a caller opens it.
            for (uint64_t i = 0; i < kFileSize / block.size(); ++i) {
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        return m_big;
    }
    std::string Names() {
        if (!m_bNames) {
            for (int i = 0; i < kNames; ++i) {
                // The factor and the modulus share no divisor and i stays below the modulus, so
                // the names are all different, yet not made in sorted order: 13 gives 102947 %
                // 100003, "entry-2944". Each temporary stream leaves an empty file and closes at
                // once.
                std::ofstream(m_path / "names" / ("entry-" + std::to_string(i * 7919 % 100003)));
            }
            m_bNames = true;
        }
        return (m_path / "names").string();
    }
    std::string Target() const { return (m_path / "out.bin").string(); }

private:
    fs::path m_path;
    std::string m_big;
    bool m_bNames = false;
};

BenchFolder& Folder() {
    // Made on the first call and destroyed at normal exit, which removes the files. A run that
    // only lists names never writes the big file.
    static BenchFolder folder;
    return folder;
}

SSystem::SString Wide(const std::string& path) {
    return SSystem::SString(path.c_str());
}

void BM_FileRead_SFile(benchmark::State& state) {
    const uint32_t block = static_cast<uint32_t>(state.range(0));
    // Asking for the path here makes the file before the loop, outside the timing.
    SSystem::SString path = Wide(Folder().BigFile());
    std::vector<char> buffer(block);
    for (auto _ : state) {
        // A new object each round, so that opening and closing are timed as they are on the
        // system's side.
        SSystem::SFile file;
        if (file.Open(path.GetData(), 0x12) != 0) {
            state.SkipWithError("open");
            // After SkipWithError the loop has to be left by hand.
            break;
        }
        uint64_t total = 0;
        // A count of 0 ends the reading.
        while (uint32_t n = file.Read(buffer.data(), block)) {
            total += n;
        }
        benchmark::DoNotOptimize(total);
    }
    // Each round goes through the file once, so the rate counts its full size per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_FileRead_Posix(benchmark::State& state) {
    const size_t block = static_cast<size_t>(state.range(0));
    const std::string& path = Folder().BigFile();
    std::vector<char> buffer(block);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("open");
            break;
        }
        uint64_t total = 0;
        ssize_t n;
        // The count is signed here, so both the end of the file (0) and an error (-1) stop the
        // loop.
        while ((n = read(fd, buffer.data(), block)) > 0) {
            total += static_cast<uint64_t>(n);
        }
        close(fd);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_FileWrite_SFile(benchmark::State& state) {
    const uint32_t block = static_cast<uint32_t>(state.range(0));
    SSystem::SString path = Wide(Folder().Target());
    std::vector<char> buffer(block, 'w');
    for (auto _ : state) {
        SSystem::SFile file;
        if (file.Open(path.GetData(), 0x05) != 0) {
            state.SkipWithError("open");
            break;
        }
        for (uint64_t done = 0; done < kFileSize; done += block) {
            file.Write(buffer.data(), block);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
    // Frees the 256 MiB before the next benchmark, which matters where the folder is in memory.
    std::remove(Folder().Target().c_str());
}

void BM_FileWrite_Posix(benchmark::State& state) {
    const size_t block = static_cast<size_t>(state.range(0));
    const std::string path = Folder().Target();
    std::vector<char> buffer(block, 'w');
    for (auto _ : state) {
        // Truncating makes each round fill an empty file again; from the second round on, dropping
        // the old content is part of the time.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            state.SkipWithError("open");
            break;
        }
        for (uint64_t done = 0; done < kFileSize; done += block) {
            if (write(fd, buffer.data(), block) != static_cast<ssize_t>(block)) {
                break;
            }
        }
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
    std::remove(path.c_str());
}

void BM_ListFiles_SFile(benchmark::State& state) {
    SSystem::SString path = Wide(Folder().Names());
    // Kept outside the loop, as the vector is in the readdir versions, so each side reuses one
    // container.
    SSystem::SStringArray names;
    for (auto _ : state) {
        SSystem::SFile::PlainListFiles(names, path.GetData());
        benchmark::DoNotOptimize(names.GetLength());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kNames);
}

// The names of a folder's entries that are not folders, as readdir gives them.
void ReaddirNames(const std::string& path, std::vector<std::string>& names) {
    // Clearing keeps the vector's capacity, so later rounds do not grow it again.
    names.clear();
    DIR* dir = opendir(path.c_str());
    while (dirent* entry = readdir(dir)) {
        // This also drops "." and "..", which leaves just the files made by Names().
        if (entry->d_type != DT_DIR) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
}

void BM_ListFiles_Readdir(benchmark::State& state) {
    const std::string path = Folder().Names();
    std::vector<std::string> names;
    for (auto _ : state) {
        ReaddirNames(path, names);
        benchmark::DoNotOptimize(names.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kNames);
}

// The same listing put in name order, as SFile gives it.
void BM_ListFiles_ReaddirSorted(benchmark::State& state) {
    const std::string path = Folder().Names();
    std::vector<std::string> names;
    for (auto _ : state) {
        ReaddirNames(path, names);
        // Inside the loop, so the sorting is timed. The order is by bytes and not by number:
        // "entry-15838" comes before "entry-7919".
        std::sort(names.begin(), names.end());
        benchmark::DoNotOptimize(names.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kNames);
}

}  // namespace

// The argument is the block size in bytes that the functions read from state.range(0). Both sides
// get the same two sizes, so their results pair up line by line.
BENCHMARK(BM_FileRead_SFile)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileRead_Posix)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileWrite_SFile)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileWrite_Posix)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
// The listings take no argument, as the number of names is fixed; their rate is in names, not
// bytes.
BENCHMARK(BM_ListFiles_SFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListFiles_Readdir)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListFiles_ReaddirSorted)->Unit(benchmark::kMicrosecond);
