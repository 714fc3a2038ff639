// Reading a 100 MiB archive entry of each encoding, streamed in 64 KiB blocks
// from an archive held in memory and checked at the close; beside zlib's
// inflate and OpenSSL's AES-128-CTR deciphering of the same bytes, and a
// plain copy, in the same run. The same entries read from and written to an
// archive file (through the system's file calls, the file in the page
// cache), beside the C library's fread and fwrite of a file of the same
// size.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/base/archive/orvix_archive.h"
#include "common/base/vsl_file.h"
#include "common/kernels/vsl_processor.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 104'857'600 bytes, exactly 1600 blocks of kBlock. The loops over the text rely on this: they
// pass a full block each time and would run past the end if the size were not a multiple.
constexpr size_t kEntryBytes = size_t(100) << 20;
constexpr uint32_t kBlock = 0x10000;
constexpr const char* kPassword = "bench password";

// Text-like data: words of a small vocabulary with punctuation and lines.
const Bytes& Text() {
    // Built once, on first use, and shared by the benchmarks. The fixed seed makes the generator
    // give the same sequence in each run, so sizes and ratios can be compared between runs.
    static const Bytes s_text = [] {
        static const char* const kWords[] = {
            "the",     "engine", "reads", "an",   "archive", "entry",   "and",    "decodes",
            "its",     "bytes",  "while", "a",    "stream",  "of",      "words",  "is",
            "written", "to",     "file",  "with", "model",   "context", "phrase", "history",
            "table",   "value",  "count", "for",  "each",    "in"};
        std::mt19937 rng(2);
        std::string s;
        // The last word may overshoot the size by a few bytes (at most a 7-letter word and 2
        // characters are added to a string still short of it). The 16 spare bytes spare a
        // reallocation, and the resize below cuts the excess.
        s.reserve(kEntryBytes + 16);
        while (s.size() < kEntryBytes) {
            // 30 is the number of words in kWords and must change with it.
            s += kWords[rng() % 30];
            uint32_t r = rng() % 20;
            // Of the 20 values, one ends a sentence and a line, one gives a comma, and the other
            // 18 a plain space.
            s += r == 0 ? ".\n" : r == 1 ? ", " : " ";
        }
        s.resize(kEntryBytes);
        return Bytes(s.begin(), s.end());
    }();
    return s_text;
}

// An archive in memory with one entry "data" of the encoding (the last one
// made is kept, so that each encoding is written once per run).
EMemoryFile* ArchiveOf(uint32_t nEncoding) {
    static uint32_t s_nEncoding = 0xFFFFFFFF;
    static std::unique_ptr<EMemoryFile> s_pFile;
    // The benchmark library may call a benchmark function several times while it settles the
    // iteration count; this keeps those calls from encoding 100 MiB again.
    if (s_pFile != nullptr && s_nEncoding == nEncoding) {
        return s_pFile.get();
    }
    // Frees the previous archive before the next is built, so two are not held at once. It also
    // ends the life of the pointer returned for the previous encoding. After a failure the slot
    // stays empty, and the next call tries again.
    s_pFile.reset();
    auto pFile = std::make_unique<EMemoryFile>();
    pFile->Create(0);
    OrvixArchive::EFileEntries listing;
    auto* pInfo = new OrvixArchive::FILE_INFO;
    pInfo->m_nAttributes = ORVIX_ATTRIBUTE_ARCHIVE;
    pInfo->m_nEncoding = nEncoding;
    pInfo->SetName("data");
    listing.SetTagged(pInfo, OrvixArchive::EFileName("data"));
    OrvixArchive archive;
    // Writing passes a listing that names the entry and its encoding; the reading benchmarks pass
    // nullptr instead and open the entry by the same name and password.
    if (archive.Open(pFile.get(), &listing) != 0 || archive.OpenFile("data", kPassword, 1) != 0) {
        return nullptr;
    }
    const Bytes& text = Text();
    for (size_t i = 0; i < text.size(); i += kBlock) {
        archive.Write(text.data() + i, kBlock);
    }
    if (archive.CloseFile() != 0 || archive.Close() != 0) {
        return nullptr;
    }
    // The slot is filled only once both closes have succeeded. Moving the pointer leaves the file
    // object itself where it is.
    s_nEncoding = nEncoding;
    s_pFile = std::move(pFile);
    return s_pFile.get();
}

void BM_ReadEntry(benchmark::State& state, uint32_t nEncoding) {
    // Fetched before the timed loop, so that generating and encoding the text is not measured.
    EMemoryFile* pFile = ArchiveOf(nEncoding);
    if (pFile == nullptr) {
        state.SkipWithError("the archive could not be written");
        return;
    }
    Bytes block(kBlock);
    for (auto _ : state) {
        // The file object is shared by the iterations, and the previous one has moved its
        // position.
        pFile->Seek(0, VSL_FILE_BEGIN);
        // A fresh archive object each time, so opening it and the entry is part of the measured
        // time.
        OrvixArchive archive;
        if (archive.Open(pFile, nullptr) != 0 || archive.OpenFile("data", kPassword, 1) != 0) {
            state.SkipWithError("the entry does not open");
            return;
        }
        size_t nTotal = 0;
        // A read of 0 bytes ends the loop, whether at the end or on an error; the total compared
        // below tells the two apart.
        for (uint32_t n; (n = archive.Read(block.data(), kBlock)) != 0;) {
            nTotal += n;
        }
        if (nTotal != kEntryBytes || archive.CloseFile() != 0) {
            state.SkipWithError("the entry reads short or fails its check");
            return;
        }
    }
    // The whole archive's length over the plain size, its own structures included: 52'428'800
    // bytes stored would show as 0.5.
    state.counters["stored/plain"] = double(pFile->GetLength()) / double(kEntryBytes);
    // Counts plain bytes, not stored ones, so the rates of the encodings can be compared with each
    // other and with the references.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntryBytes));
}
// The six registrations run the same function; the second argument becomes the suffix of the
// benchmark's name, the third is the encoding passed to it.
BENCHMARK_CAPTURE(BM_ReadEntry, stored, ORVIX_ENCODING_STORED)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadEntry, cipher32, ORVIX_ENCODING_CIPHER32)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadEntry, bit_shuffle, ORVIX_ENCODING_BIT_SHUFFLE)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadEntry, order_n, ORVIX_ENCODING_ORDER_N)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadEntry, order_n_cipher32, ORVIX_ENCODING_ORDER_N_CIPHER32)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadEntry, order_n_shuffle, ORVIX_ENCODING_ORDER_N_SHUFFLE)
    ->Unit(benchmark::kMillisecond);

// References on the same 100 MiB, in the same 64 KiB blocks.
void BM_ReadEntryReference_Copy(benchmark::State& state) {
    const Bytes& text = Text();
    Bytes block(kBlock);
    for (auto _ : state) {
        for (size_t i = 0; i < text.size(); i += kBlock) {
            std::memcpy(block.data(), text.data() + i, kBlock);
            // Makes the compiler treat the block as used; without it the copies, whose result is
            // never read, could be removed.
            benchmark::DoNotOptimize(block.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntryBytes));
}
BENCHMARK(BM_ReadEntryReference_Copy)->Unit(benchmark::kMillisecond);

void BM_ReadEntryReference_ZlibInflate(benchmark::State& state) {
    const Bytes& text = Text();
    // compressBound gives the worst-case size for this input, so the one-call compression has room
    // enough. compress2 then replaces nCoded with the size actually produced.
    Bytes coded(compressBound(uLong(text.size())));
    uLongf nCoded = uLongf(coded.size());
    compress2(coded.data(), &nCoded, text.data(), uLong(text.size()), 6);
    Bytes block(kBlock);
    for (auto _ : state) {
        // The zeroed structure selects zlib's default allocator and gives inflateInit an empty
        // input; the coded bytes are attached afterwards.
        z_stream z{};
        inflateInit(&z);
        z.next_in = coded.data();
        z.avail_in = uInt(nCoded);
        size_t nTotal = 0;
        int nResult = Z_OK;
        // The whole input is supplied at once and only the output is cut into blocks. The loop
        // ends at Z_STREAM_END as well as on an error, so the total decides whether the pass
        // succeeded.
        while (nResult == Z_OK) {
            z.next_out = block.data();
            z.avail_out = kBlock;
            nResult = inflate(&z, Z_NO_FLUSH);
            // What is left of the output space is subtracted: a full block leaves 0 and adds
            // 65'536.
            nTotal += kBlock - z.avail_out;
        }
        // Comes before the check, so the stream's memory is released on the failing path too.
        inflateEnd(&z);
        if (nTotal != kEntryBytes) {
            state.SkipWithError("inflate failed");
            return;
        }
    }
    state.counters["stored/plain"] = double(nCoded) / double(kEntryBytes);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntryBytes));
}
BENCHMARK(BM_ReadEntryReference_ZlibInflate)->Unit(benchmark::kMillisecond);

void BM_ReadEntryReference_OpenSslAes128Ctr(benchmark::State& state) {
    const Bytes& text = Text();
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const unsigned char iv[16] = {};
    // Counter mode writes as many bytes as it is given; the extra 32 are spare room beyond that.
    Bytes block(kBlock + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        // Restarts the counter for each pass, while the updates below carry it on from block to
        // block. The text serves directly as input, since counter mode does the same XOR work
        // whatever the bytes are.
        EVP_DecryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv);
        for (size_t i = 0; i < text.size(); i += kBlock) {
            int n = 0;
            EVP_DecryptUpdate(ctx, block.data(), &n, text.data() + i, int(kBlock));
            benchmark::DoNotOptimize(block.data());
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntryBytes));
}
BENCHMARK(BM_ReadEntryReference_OpenSslAes128Ctr)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// From and to a file

// A file of its own in the temporary folder, removed at exit.
class BenchFile {
public:
    // The random number keeps runs at the same time from sharing a path.
    explicit BenchFile(const char* pszName)
        : m_path(std::filesystem::temp_directory_path() /
                 ("qgx-bench-" + std::to_string(std::random_device{}()) + "-" + pszName)) {}
    ~BenchFile() {
        std::error_code error;
        // The overload with an error code does not throw for a failed removal, which matters in a
        // destructor.
        std::filesystem::remove(m_path, error);
    }
    std::string Path() const { return m_path.string(); }

private:
    std::filesystem::path m_path;
};

// The archive of ArchiveOf, written to a file (one per encoding and run).
const std::string* ArchiveFileOf(uint32_t nEncoding) {
    static uint32_t s_nEncoding = 0xFFFFFFFF;
    static std::unique_ptr<BenchFile> s_pFile;
    static std::string s_strPath;
    if (s_pFile != nullptr && s_nEncoding == nEncoding) {
        return &s_strPath;
    }
    // Encodes the archive in memory first, or takes the one kept there, so the file holds the same
    // bytes that BM_ReadEntry reads.
    EMemoryFile* pMemory = ArchiveOf(nEncoding);
    if (pMemory == nullptr) {
        return nullptr;
    }
    // Replacing the object removes the previous encoding's file from the disk; the last one is
    // removed when the statics are destroyed at exit.
    s_pFile = std::make_unique<BenchFile>("read.orvix");
    s_strPath = s_pFile->Path();
    std::FILE* pOut = std::fopen(s_strPath.c_str(), "wb");
    if (pOut == nullptr) {
        return nullptr;
    }
    bool bWritten =
        std::fwrite(pMemory->GetBuffer(), 1, pMemory->GetLength(), pOut) == pMemory->GetLength();
    // fclose writes out what is still buffered, so its result counts as well. It stands first in
    // the expression so that the file is closed even after a short write.
    bWritten = std::fclose(pOut) == 0 && bWritten;
    s_nEncoding = nEncoding;
    return bWritten ? &s_strPath : nullptr;
}

void BM_ReadEntryFromFile(benchmark::State& state, uint32_t nEncoding) {
    const std::string* pPath = ArchiveFileOf(nEncoding);
    if (pPath == nullptr) {
        state.SkipWithError("the archive file could not be written");
        return;
    }
    Bytes block(kBlock);
    for (auto _ : state) {
        // Declared before the archive that uses it, so it is destroyed after it. Both live for one
        // iteration, which puts opening and tearing down the file into the measured time.
        ERawFile file;
        OrvixArchive archive;
        // The steps depend on each other, and the chain stops at the first that fails.
        if (file.Open(pPath->c_str(), VSL_FILE_READ | VSL_FILE_SHARE_READ) != 0 ||
            archive.Open(&file, nullptr) != 0 || archive.OpenFile("data", kPassword, 1) != 0) {
            state.SkipWithError("the entry does not open");
            return;
        }
        size_t nTotal = 0;
        for (uint32_t n; (n = archive.Read(block.data(), kBlock)) != 0;) {
            nTotal += n;
        }
        if (nTotal != kEntryBytes || archive.CloseFile() != 0) {
            state.SkipWithError("the entry reads short or fails its check");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntryBytes));
}
BENCHMARK_CAPTURE(BM_ReadEntryFromFile, stored, ORVIX_ENCODING_STORED)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadEntryFromFile, cipher32, ORVIX_ENCODING_CIPHER32)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadEntryFromFile, bit_shuffle, ORVIX_ENCODING_BIT_SHUFFLE)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadEntryFromFile, order_n_cipher32, ORVIX_ENCODING_ORDER_N_CIPHER32)
    ->Unit(benchmark::kMillisecond);

void BM_WriteEntryToFile(benchmark::State& state, uint32_t nEncoding) {
    const Bytes& text = Text();
    // One path for all iterations, removed when the function returns.
    BenchFile target("write.orvix");
    for (auto _ : state) {
        ERawFile file;
        if (file.Open(target.Path().c_str(), VSL_FILE_CREATE | VSL_FILE_WRITE) != 0) {
            state.SkipWithError("the archive file cannot be made");
            return;
        }
        // The listing is made anew for each archive, and like the file it is declared before the
        // archive so that it outlives it.
        OrvixArchive::EFileEntries listing;
        auto* pInfo = new OrvixArchive::FILE_INFO;
        pInfo->m_nAttributes = ORVIX_ATTRIBUTE_ARCHIVE;
        pInfo->m_nEncoding = nEncoding;
        pInfo->SetName("data");
        listing.SetTagged(pInfo, OrvixArchive::EFileName("data"));
        OrvixArchive archive;
        if (archive.Open(&file, &listing) != 0 || archive.OpenFile("data", kPassword, 1) != 0) {
            state.SkipWithError("the entry cannot be written");
            return;
        }
        for (size_t i = 0; i < text.size(); i += kBlock) {
            archive.Write(text.data() + i, kBlock);
        }
        // The entry is closed before the archive, and both closes are timed, so work left to them
        // is counted with the writing.
        if (archive.CloseFile() != 0 || archive.Close() != 0) {
            state.SkipWithError("the entry could not be written whole");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntryBytes));
}
BENCHMARK_CAPTURE(BM_WriteEntryToFile, stored, ORVIX_ENCODING_STORED)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteEntryToFile, cipher32, ORVIX_ENCODING_CIPHER32)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteEntryToFile, bit_shuffle, ORVIX_ENCODING_BIT_SHUFFLE)
    ->Unit(benchmark::kMillisecond);

// References: the C library reading and writing a file of the same size in
// the same blocks.
void BM_ReadEntryReference_Fread(benchmark::State& state) {
    // The stored encoding is chosen so that the file is about as large as the plain entry; a
    // compressed one would give fread less to do.
    const std::string* pPath = ArchiveFileOf(ORVIX_ENCODING_STORED);
    if (pPath == nullptr) {
        state.SkipWithError("the archive file could not be written");
        return;
    }
    Bytes block(kBlock);
    for (auto _ : state) {
        std::FILE* pIn = std::fopen(pPath->c_str(), "rb");
        size_t nTotal = 0;
        for (size_t n; pIn != nullptr && (n = std::fread(block.data(), 1, kBlock, pIn)) != 0;) {
            nTotal += n;
        }
        if (pIn != nullptr) {
            std::fclose(pIn);
        }
        // Keeps the total in use, so the reading loop cannot be treated as having no result.
        benchmark::DoNotOptimize(nTotal);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntryBytes));
}
BENCHMARK(BM_ReadEntryReference_Fread)->Unit(benchmark::kMillisecond);

void BM_WriteEntryReference_Fwrite(benchmark::State& state) {
    const Bytes& text = Text();
    BenchFile target("write.bin");
    for (auto _ : state) {
        // Mode "wb" empties the file left by the previous iteration, so each pass writes it from
        // the start.
        std::FILE* pOut = std::fopen(target.Path().c_str(), "wb");
        if (pOut == nullptr) {
            state.SkipWithError("the file cannot be made");
            return;
        }
        for (size_t i = 0; i < text.size(); i += kBlock) {
            std::fwrite(text.data() + i, 1, kBlock, pOut);
        }
        // Closing inside the loop counts the flush of the C library's last buffered bytes.
        std::fclose(pOut);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntryBytes));
}
BENCHMARK(BM_WriteEntryReference_Fwrite)->Unit(benchmark::kMillisecond);

}  // namespace
