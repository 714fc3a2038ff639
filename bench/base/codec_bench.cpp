// Checksums beside zlib's crc32 and OpenSSL's MD5; the entropy coders' speed
// and ratio beside zlib, xz and zstd on the same data.
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/base/codec/crc32.h"
#include "common/base/codec/crc32_paths.h"
#include "common/base/codec/md5.h"
#include "common/base/codec/mgl_gamma_decode.h"
#include "common/base/codec/mgl_orvix_n_coder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The fixed seed gives the same bytes on every run, so results can be compared between runs.
Bytes RandomData(size_t n) {
    std::mt19937 rng(1);
    Bytes b(n);
    for (auto& x : b) {
        x = uint8_t(rng());
    }
    return b;
}

// Text-like data: words of a small vocabulary with punctuation and lines.
Bytes TextData(size_t n) {
    static const char* const kWords[] = {
        "the",     "engine", "reads", "an",   "archive", "entry",   "and",    "decodes",
        "its",     "bytes",  "while", "a",    "stream",  "of",      "words",  "is",
        "written", "to",     "file",  "with", "model",   "context", "phrase", "history",
        "table",   "value",  "count", "for",  "each",    "in"};
    std::mt19937 rng(2);
    std::string s;
    while (s.size() < n) {
        s += kWords[rng() % 30];
        // Of 20 equally likely values, 0 ends a sentence and line, 1 adds a comma and the other 18
        // a plain space.
        uint32_t r = rng() % 20;
        s += r == 0 ? ".\n" : r == 1 ? ", " : " ";
    }
    // The loop may overshoot by part of a word or separator; cutting here gives exactly n bytes.
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

// Feeds a byte vector to a decoder once, front to back. It keeps only a pointer, so the vector
// must outlive it and must not be resized meanwhile.
class Source : public SSystem::SInputStream {
public:
    explicit Source(const Bytes& b) : m_p(b.data()), m_n(b.size()) {}
    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
        // The last read may be short, and once the data is used up each read returns 0.
        size_t n = nBytes < m_n ? nBytes : m_n;
        std::memcpy(pBuffer, m_p, n);
        m_p += n;
        m_n -= n;
        return uint32_t(n);
    }

private:
    const uint8_t* m_p;
    size_t m_n;
};

class Sink : public SSystem::SOutputStream {
public:
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override {
        const uint8_t* p = static_cast<const uint8_t*>(pBuffer);
        m_data.insert(m_data.end(), p, p + nBytes);
        return nBytes;
    }
    // Public so that EncodeOrvix can swap a buffer in before coding and take the result out
    // afterwards.
    Bytes m_data;
};

// ------------------------------------------------------------------ checksums

void BM_Crc32_Ours(benchmark::State& state) {
    Bytes data = RandomData(size_t(state.range(0)));
    for (auto _ : state) {
        MirelCL::CRC32Context ctx;
        ctx.Update(data.data(), uint32_t(data.size()));
        benchmark::DoNotOptimize(ctx.GetCRC());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32_Ours)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

// Each way of running the register that this processor offers (0: tables,
// 1 to 3: folding on 128-, 256- and 512-bit registers).
void BM_Crc32_Path(benchmark::State& state) {
    auto path = MirelCL::CRC32Path(state.range(0));
    // Asked before the path is run, since a processor may lack the instructions it needs.
    // Returning before the loop leaves this row marked as skipped.
    if (!MirelCL::CRC32PathAvailable(path)) {
        state.SkipWithError("not offered by this processor");
        return;
    }
    Bytes data = RandomData(size_t(state.range(1)));
    for (auto _ : state) {
        // The start value of all ones is passed in directly, so no CRC32Context is part of this
        // measurement.
        benchmark::DoNotOptimize(
            MirelCL::CRC32UpdateBy(path, 0xFFFFFFFF, data.data(), data.size()));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1));
}
BENCHMARK(BM_Crc32_Path)->ArgsProduct({{0, 1, 2, 3}, {4096, 1 << 20}});

void BM_Crc32_Zlib(benchmark::State& state) {
    Bytes data = RandomData(size_t(state.range(0)));
    for (auto _ : state) {
        // zlib takes 0 as the start of a new checksum because it inverts the register itself on
        // entry and exit.
        benchmark::DoNotOptimize(crc32(0L, data.data(), uInt(data.size())));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32_Zlib)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

void BM_Md5_Ours(benchmark::State& state) {
    Bytes data = RandomData(size_t(state.range(0)));
    for (auto _ : state) {
        MirelCL::MD5Context ctx;
        ctx.Initialize();
        ctx.Update(data.data(), uint32_t(data.size()));
        ctx.Finish();
        uint8_t digest[16];
        ctx.GetDigest(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5_Ours)->Arg(4096)->Arg(1 << 20);

void BM_Md5_OpenSsl(benchmark::State& state) {
    Bytes data = RandomData(size_t(state.range(0)));
    // One context serves all iterations, as EVP_DigestInit_ex restarts it each time; its
    // allocation is therefore not timed.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const EVP_MD* md5 = EVP_md5();
    for (auto _ : state) {
        unsigned char digest[16];
        unsigned int n = 0;
        EVP_DigestInit_ex(ctx, md5, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, digest, &n);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5_OpenSsl)->Arg(4096)->Arg(1 << 20);

// ------------------------------------------------------------------ coders
//
// Every coder encodes and decodes the same inputs: the generated words above,
// real text, a real executable and random bytes, up to 1 MiB each. Rows
// report MB/s of the uncoded bytes and "ratio", the input size over the coded
// size (above 1: smaller). zlib (level 6), xz (preset 6) and zstd (levels 3
// and 19) are the references.

constexpr size_t kCoderBytes = 1 << 20;

Bytes ReadFilePrefix(const std::filesystem::path& path, size_t nMax) {
    std::ifstream in(path, std::ios::binary);
    Bytes b(nMax);
    in.read(reinterpret_cast<char*>(b.data()), std::streamsize(nMax));
    // A file shorter than nMax makes the read fail, and gcount then tells how much arrived: a
    // 5,000-byte file gives 5,000 bytes. A file that cannot be opened gives an empty vector.
    b.resize(in ? nMax : size_t(in.gcount()));
    return b;
}

std::vector<std::filesystem::path> SortedFiles(const std::filesystem::path& folder,
                                               const char* pszInside) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // With the error code, a missing folder yields an empty range instead of an exception, so the
    // caller gets an empty list.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::filesystem::path file = pszInside ? entry.path() / pszInside : entry.path();
        // is_regular_file follows links, so links need their own test; without it the same text
        // could enter the input twice under two names.
        if (std::filesystem::is_regular_file(file, ec) && !std::filesystem::is_symlink(file, ec)) {
            files.push_back(file);
        }
    }
    // Directory order is unspecified; sorting makes the input the same from run to run on one
    // machine.
    std::sort(files.begin(), files.end());
    return files;
}

struct CoderInput {
    Bytes bytes;
    std::string label;
};

// The licence texts and the packages' copyright files, in name order.
CoderInput RealText() {
    Bytes b;
    std::vector<std::filesystem::path> files = SortedFiles("/usr/share/common-licenses", nullptr);
    std::vector<std::filesystem::path> more = SortedFiles("/usr/share/doc", "copyright");
    files.insert(files.end(), more.begin(), more.end());
    for (const auto& file : files) {
        if (b.size() >= kCoderBytes) {
            break;
        }
        // Asks only for what is still missing, so the total never passes kCoderBytes.
        Bytes part = ReadFilePrefix(file, kCoderBytes - b.size());
        b.insert(b.end(), part.begin(), part.end());
    }
    // Less than 256 KiB of real text is judged too little, and the generated words take its place
    // under a label that says so.
    if (b.size() < kCoderBytes / 4) {
        return {TextData(kCoderBytes), "text (generated, no licence files here)"};
    }
    return {b, "text: " + std::to_string(b.size()) + " bytes of licence and copyright files"};
}

// The start of an installed executable (code, symbols, data).
CoderInput RealBinary() {
    // The first candidate that is large enough and starts with the ELF mark wins; /proc/self/exe,
    // this benchmark's own program, comes last.
    for (const char* pszPath :
         {"/usr/bin/cmake", "/usr/bin/gdb", "/usr/bin/ctest", "/usr/bin/perl", "/proc/self/exe"}) {
        Bytes b = ReadFilePrefix(pszPath, kCoderBytes);
        // The size test comes first so that four bytes exist to compare. The literal is split
        // because the E of ELF is a hex digit and would otherwise be read as part of the \x7F
        // escape.
        if (b.size() >= kCoderBytes / 4 && std::memcmp(b.data(),
                                                       "\x7F"
                                                       "ELF",
                                                       4) == 0) {
            return {b, "binary: first " + std::to_string(b.size()) + " bytes of " + pszPath};
        }
    }
    // Records of small numbers and short names, as a stand-in.
    std::mt19937 rng(3);
    Bytes b;
    while (b.size() < kCoderBytes) {
        // Each record is 16 bytes: the running offset, a value below 256, one below 65,536 and one
        // from 0x401000 to 0x401FFF. 65,536 records fill the 1 MiB exactly.
        uint32_t v[4] = {uint32_t(b.size()), uint32_t(rng() % 256), uint32_t(rng() % 65536),
                         uint32_t(0x401000u + rng() % 4096)};
        const uint8_t* q = reinterpret_cast<const uint8_t*>(v);
        b.insert(b.end(), q, q + sizeof(v));
    }
    b.resize(kCoderBytes);
    return {b, "binary (generated records)"};
}

const CoderInput& GetCoderInput(int64_t nIndex) {
    // All four inputs are built together on the first call, ahead of the caller's timed loop.
    // Their order fixes the meaning of benchmark arguments 0 to 3, and the index is not checked.
    static const std::array<CoderInput, 4> inputs = {
        CoderInput{TextData(kCoderBytes), "words (generated)"},
        RealText(),
        RealBinary(),
        CoderInput{RandomData(kCoderBytes), "random"},
    };
    return inputs[size_t(nIndex)];
}

// One coder: Encode fills coded (sized to the coded bytes); Decode fills out,
// which has the size of the original, and returns the bytes it produced.
struct Coder {
    const char* pszName;
    std::function<void(const Bytes& data, Bytes& coded)> Encode;
    std::function<size_t(const Bytes& coded, Bytes& out)> Decode;
};

template <class Encoder>
void EncodeOrvix(const Bytes& data, Bytes& coded) {
    Sink sink;
    // The sink borrows the caller's vector, and clear keeps its capacity, so repeated calls need
    // not grow the output from nothing. The last swap hands it back.
    sink.m_data.swap(coded);
    sink.m_data.clear();
    Orvix::MGLEncodeBitStream bits(0x4000);
    bits.AttachOutputStream(&sink);
    auto enc = std::make_unique<Encoder>(&bits);
    enc->PrepareToEncode(nullptr);
    enc->Write(data.data(), uint32_t(data.size()));
    // Must come before the swap below, which takes the sink's contents as the finished stream.
    enc->Flush();
    coded.swap(sink.m_data);
}

template <class Decoder>
size_t DecodeOrvix(const Bytes& coded, Bytes& out) {
    Source source(coded);
    Orvix::MGLDecodeBitStream bits(0x10000);
    bits.AttachInputStream(&source);
    auto dec = std::make_unique<Decoder>(&bits);
    dec->PrepareToDecode();
    // The coded bytes carry no length added here, so the caller must size out to the original;
    // that size is how much the decoder is asked for.
    return dec->Read(out.data(), uint32_t(out.size()));
}

void EncodeZlib(const Bytes& data, Bytes& coded) {
    coded.resize(compressBound(uLong(data.size())));
    // Goes in as the buffer's capacity and comes back as the coded size. Since compressBound gives
    // the worst case, the buffer cannot be too small.
    uLongf nCoded = uLongf(coded.size());
    if (compress2(coded.data(), &nCoded, data.data(), uLong(data.size()), 6) != Z_OK) {
        nCoded = 0;
    }
    coded.resize(nCoded);
}

size_t DecodeZlib(const Bytes& coded, Bytes& out) {
    uLongf nOut = uLongf(out.size());
    return uncompress(out.data(), &nOut, coded.data(), uLong(coded.size())) == Z_OK ? nOut : 0;
}

void EncodeXz(const Bytes& data, Bytes& coded) {
    coded.resize(lzma_stream_buffer_bound(data.size()));
    size_t nCoded = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(),
                                coded.data(), &nCoded, coded.size()) != LZMA_OK) {
        nCoded = 0;
    }
    coded.resize(nCoded);
}

size_t DecodeXz(const Bytes& coded, Bytes& out) {
    // The largest value means no memory limit. nIn and nOut are positions that liblzma moves
    // forward, so both must start at 0.
    uint64_t nMemoryLimit = UINT64_MAX;
    size_t nIn = 0;
    size_t nOut = 0;
    lzma_ret r = lzma_stream_buffer_decode(&nMemoryLimit, 0, nullptr, coded.data(), &nIn,
                                           coded.size(), out.data(), &nOut, out.size());
    return r == LZMA_OK ? nOut : 0;
}

template <int Level>
void EncodeZstd(const Bytes& data, Bytes& coded) {
    // Each Level gets its own context, created on first use and kept to the end of the program, so
    // its set-up is not paid on each iteration. Two threads must not use it at once.
    static ZSTD_CCtx* const pContext = ZSTD_createCCtx();
    coded.resize(ZSTD_compressBound(data.size()));
    size_t n =
        ZSTD_compressCCtx(pContext, coded.data(), coded.size(), data.data(), data.size(), Level);
    coded.resize(ZSTD_isError(n) ? 0 : n);
}

size_t DecodeZstd(const Bytes& coded, Bytes& out) {
    static ZSTD_DCtx* const pContext = ZSTD_createDCtx();
    size_t n = ZSTD_decompressDCtx(pContext, out.data(), out.size(), coded.data(), coded.size());
    return ZSTD_isError(n) ? 0 : n;
}

// Must stay above kCodersRegistered: both are set up at start-up in the order written, and
// registration reads this table and keeps pointers to its elements.
const Coder kCoders[] = {
    {"Order1", EncodeOrvix<Orvix::MGLOrvixEncodeContext>,
     DecodeOrvix<Orvix::MGLOrvixDecodeContext>},
    {"OrderN", EncodeOrvix<Orvix::MGLOrvixNEncodeContext>,
     DecodeOrvix<Orvix::MGLOrvixNDecodeContext>},
    {"Zlib6", EncodeZlib, DecodeZlib},
    {"Xz6", EncodeXz, DecodeXz},
    {"Zstd3", EncodeZstd<3>, DecodeZstd},
    {"Zstd19", EncodeZstd<19>, DecodeZstd},
};

void SetCoderCounters(benchmark::State& state, const CoderInput& input, const Bytes& coded) {
    state.SetLabel(input.label);
    // 1,048,576 bytes coded into 262,144 give 4.0. An empty result, meaning a failed encoder, is
    // shown as 0 instead of dividing by zero.
    state.counters["ratio"] =
        coded.empty() ? 0.0 : double(input.bytes.size()) / double(coded.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.bytes.size()));
}

void BM_CoderEncode(benchmark::State& state, const Coder* pCoder) {
    const CoderInput& input = GetCoderInput(state.range(0));
    // Lives outside the loop so that its memory can be reused from one iteration to the next.
    Bytes coded;
    for (auto _ : state) {
        pCoder->Encode(input.bytes, coded);
        benchmark::DoNotOptimize(coded.data());
    }
    if (coded.empty()) {
        state.SkipWithError("encoding failed");
    }
    SetCoderCounters(state, input, coded);
}

void BM_CoderDecode(benchmark::State& state, const Coder* pCoder) {
    const CoderInput& input = GetCoderInput(state.range(0));
    Bytes coded;
    pCoder->Encode(input.bytes, coded);
    Bytes out(input.bytes.size());
    // The round trip is compared once, before timing, so the loop below measures decoding alone.
    if (pCoder->Decode(coded, out) != out.size() || out != input.bytes) {
        state.SkipWithError("decoding failed");
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(pCoder->Decode(coded, out));
    }
    SetCoderCounters(state, input, coded);
}

// BM_<coder>_Encode/<input> and BM_<coder>_Decode/<input>; inputs 0 to 3 are
// the generated words, the text, the executable and the random bytes.
const bool kCodersRegistered = [] {
    for (const Coder& coder : kCoders) {
        for (const char* pszStep : {"Encode", "Decode"}) {
            std::string name = std::string("BM_") + coder.pszName + "_" + pszStep;
            // The first letter of the step is enough to choose, as the only steps are Encode and
            // Decode.
            auto* pFunction = pszStep[0] == 'E' ? BM_CoderEncode : BM_CoderDecode;
            // The loop variable is a reference, so this address points into kCoders and stays
            // valid when the benchmark runs later.
            benchmark::RegisterBenchmark(name.c_str(), pFunction, &coder)
                ->DenseRange(0, 3)
                ->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

// Huffman decoding of text coded by an encoder that mirrors the decoder's
// trees (mode 1: one tree per preceding byte).
Bytes HuffmanEncode(const Bytes& data) {
    Sink sink;
    Orvix::MGLEncodeBitStream bits(0x4000);
    bits.AttachOutputStream(&sink);
    // Trees 0 to 255 are chosen by the preceding byte; tree 256 codes the lengths of zero runs.
    std::vector<OrvixHuffmanTree> trees(257);
    for (auto& t : trees) {
        t.Initialize();
    }
    // Sends a node's code by climbing to the root. A node's distance from its parent's m_nLink is
    // its branch bit, and the deepest branch lands in bit 0. For branches 0 then 1 from the root,
    // nPath is 01 in binary with nBits 2, and the shift by 30 gives 0x40000000, so the root's
    // branch is sent first.
    auto putPath = [&](const OrvixHuffmanTree& t, int32_t nNode) {
        uint32_t nPath = 0;
        int32_t nBits = 0;
        while (nNode != OrvixHuffmanTree::ROOT) {
            int32_t p = t.m_nodes[nNode].m_nParent;
            nPath |= uint32_t(nNode - t.m_nodes[p].m_nLink) << nBits;
            ++nBits;
            nNode = p;
        }
        // A node that is the root has no path, and a shift by 32 would be undefined.
        if (nBits != 0) {
            bits.PutBits(nPath << (32 - nBits), nBits);
        }
    };
    // Counts one more use of a leaf and lets the tree rearrange itself; once node 512's weight
    // reaches 16,384 it is normalized. The decoder must do the same after the same symbols, or the
    // codes stop matching.
    auto adapt = [&](OrvixHuffmanTree& t, int32_t nLeaf) {
        ++t.m_nodes[nLeaf].m_nWeight;
        t.UpdateNode(nLeaf);
        if (t.m_nodes[512].m_nWeight > 0x3FFF) {
            t.Normalize();
        }
    };
    // Writes v, which must be at least 1, without its leading one bit: a flag bit before each
    // further bit says that one follows, and a 0 ends the number. 1 is sent as 0, and 5 (101 in
    // binary) as 1 0 1 1 0.
    auto putGamma = [&](uint32_t v) {
        int k = 31;
        while (((v >> k) & 1) == 0) {
            --k;
        }
        bits.PutBits(k == 0 ? 0 : 0x80000000u, 1);
        for (int i = k - 1; i >= 0; --i) {
            bits.PutBits(((v >> i) & 1) << 31, 1);
            bits.PutBits(i == 0 ? 0 : 0x80000000u, 1);
        }
    };
    auto code = [&](OrvixHuffmanTree& t, uint32_t v, bool bLength) {
        // A tree without symbols has no escape code to send, so its first symbol goes out raw at
        // once.
        if (!t.IsEmpty()) {
            int32_t nLeaf = -1;
            for (int32_t i = t.m_nNextFree; i < 512 && nLeaf < 0; ++i) {
                // A leaf stores its symbol with the top bit set, which tells it from a link to
                // child nodes.
                if (t.m_nodes[i].m_nLink == int32_t(v | 0x80000000u)) {
                    nLeaf = i;
                }
            }
            if (nLeaf >= 0) {
                putPath(t, nLeaf);
                adapt(t, nLeaf);
                return;
            }
            // The escape code announces a symbol this tree has not seen; its leaf gains weight
            // like any other.
            putPath(t, t.m_nEscapeNode);
            adapt(t, t.m_nEscapeNode);
        }
        if (bLength) {
            putGamma(v);
        } else {
            // PutBits takes its bits from the top of the word, hence the shift by 24 for a byte.
            bits.PutBits(v << 24, 8);
        }
        // Added only after the raw value is sent, so the next occurrence in this tree gets a short
        // code.
        t.AddSymbol(v);
    };
    // Coding starts as if a zero byte had come before the data.
    OrvixHuffmanTree* pCurrent = &trees[0];
    for (size_t i = 0; i < data.size();) {
        uint8_t b = data[i++];
        code(*pCurrent, b, false);
        // A zero byte is followed by the length of its run, itself included. For 0 0 0 7 the coder
        // sends 0, then 3 through tree 256, then 7 through tree 0.
        if (b == 0) {
            uint32_t nRun = 1;
            while (i < data.size() && data[i] == 0) {
                ++nRun;
                ++i;
            }
            code(trees[256], nRun, true);
        }
        pCurrent = &trees[b];
    }
    // Pushes the last bits out to the sink, whose data is returned next.
    bits.Flush();
    return sink.m_data;
}

void BM_Huffman_Decode(benchmark::State& state) {
    Bytes data = TextData(kCoderBytes);
    Bytes coded = HuffmanEncode(data);
    Bytes out(data.size());
    for (auto _ : state) {
        Source source(coded);
        Orvix::MGLDecodeBitStream bits(0x10000);
        bits.AttachInputStream(&source);
        auto dec = std::make_unique<Orvix::MGLHuffmanDecodeContext>(&bits);
        // Mode 1 has to match the choice of trees in HuffmanEncode.
        dec->PrepareToDecode(1);
        // Every iteration is checked against the original, so the reported time includes that
        // comparison.
        if (dec->Read(out.data(), uint32_t(out.size())) != out.size() || out != data) {
            state.SkipWithError("decoding failed");
            break;
        }
    }
    state.counters["ratio"] = double(data.size()) / double(coded.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Huffman_Decode)->Unit(benchmark::kMillisecond);

}  // namespace
