// Checksums beside zlib's crc32 and OpenSSL's MD5; the entropy coders' speed
// beside zlib's deflate and inflate on the same data.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/base/codec/crc32.h"
#include "common/base/codec/md5.h"
#include "common/base/codec/mgl_gamma_decode.h"
#include "common/base/codec/mgl_orvix_n_coder.h"

namespace {

using Bytes = std::vector<uint8_t>;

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
        uint32_t r = rng() % 20;
        s += r == 0 ? ".\n" : r == 1 ? ", " : " ";
    }
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

class Source : public SSystem::SInputStream {
public:
    explicit Source(const Bytes& b) : m_p(b.data()), m_n(b.size()) {}
    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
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
BENCHMARK(BM_Crc32_Ours)->Arg(4096)->Arg(1 << 20);

void BM_Crc32_Zlib(benchmark::State& state) {
    Bytes data = RandomData(size_t(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32(0L, data.data(), uInt(data.size())));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32_Zlib)->Arg(4096)->Arg(1 << 20);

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

constexpr size_t kCoderBytes = 1 << 20;

template <class Encoder>
Bytes EncodeWith(const Bytes& data) {
    Sink sink;
    Orvix::MGLEncodeBitStream bits(0x4000);
    bits.AttachOutputStream(&sink);
    auto enc = std::make_unique<Encoder>(&bits);
    enc->PrepareToEncode(nullptr);
    enc->Write(data.data(), uint32_t(data.size()));
    enc->Flush();
    return sink.m_data;
}

template <class Encoder>
void BM_Encode(benchmark::State& state) {
    Bytes data = TextData(kCoderBytes);
    size_t nCoded = 0;
    for (auto _ : state) {
        nCoded = EncodeWith<Encoder>(data).size();
    }
    state.counters["ratio"] = double(nCoded) / double(data.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

template <class Encoder, class Decoder>
void BM_Decode(benchmark::State& state) {
    Bytes data = TextData(kCoderBytes);
    Bytes coded = EncodeWith<Encoder>(data);
    Bytes out(data.size());
    for (auto _ : state) {
        Source source(coded);
        Orvix::MGLDecodeBitStream bits(0x10000);
        bits.AttachInputStream(&source);
        auto dec = std::make_unique<Decoder>(&bits);
        dec->PrepareToDecode();
        if (dec->Read(out.data(), uint32_t(out.size())) != out.size() || out != data) {
            state.SkipWithError("decoding failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Order1_Encode(benchmark::State& state) {
    BM_Encode<Orvix::MGLOrvixEncodeContext>(state);
}
void BM_Order1_Decode(benchmark::State& state) {
    BM_Decode<Orvix::MGLOrvixEncodeContext, Orvix::MGLOrvixDecodeContext>(state);
}
void BM_OrderN_Encode(benchmark::State& state) {
    BM_Encode<Orvix::MGLOrvixNEncodeContext>(state);
}
void BM_OrderN_Decode(benchmark::State& state) {
    BM_Decode<Orvix::MGLOrvixNEncodeContext, Orvix::MGLOrvixNDecodeContext>(state);
}
BENCHMARK(BM_Order1_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Order1_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderN_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderN_Decode)->Unit(benchmark::kMillisecond);

// Huffman decoding of text coded by an encoder that mirrors the decoder's
// trees (mode 1: one tree per preceding byte).
Bytes HuffmanEncode(const Bytes& data) {
    Sink sink;
    Orvix::MGLEncodeBitStream bits(0x4000);
    bits.AttachOutputStream(&sink);
    std::vector<OrvixHuffmanTree> trees(257);
    for (auto& t : trees) {
        t.Initialize();
    }
    auto putPath = [&](const OrvixHuffmanTree& t, int32_t nNode) {
        uint32_t nPath = 0;
        int32_t nBits = 0;
        while (nNode != OrvixHuffmanTree::ROOT) {
            int32_t p = t.m_nodes[nNode].m_nParent;
            nPath |= uint32_t(nNode - t.m_nodes[p].m_nLink) << nBits;
            ++nBits;
            nNode = p;
        }
        if (nBits != 0) {
            bits.PutBits(nPath << (32 - nBits), nBits);
        }
    };
    auto adapt = [&](OrvixHuffmanTree& t, int32_t nLeaf) {
        ++t.m_nodes[nLeaf].m_nWeight;
        t.UpdateNode(nLeaf);
        if (t.m_nodes[512].m_nWeight > 0x3FFF) {
            t.Normalize();
        }
    };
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
        if (!t.IsEmpty()) {
            int32_t nLeaf = -1;
            for (int32_t i = t.m_nNextFree; i < 512 && nLeaf < 0; ++i) {
                if (t.m_nodes[i].m_nLink == int32_t(v | 0x80000000u)) {
                    nLeaf = i;
                }
            }
            if (nLeaf >= 0) {
                putPath(t, nLeaf);
                adapt(t, nLeaf);
                return;
            }
            putPath(t, t.m_nEscapeNode);
            adapt(t, t.m_nEscapeNode);
        }
        if (bLength) {
            putGamma(v);
        } else {
            bits.PutBits(v << 24, 8);
        }
        t.AddSymbol(v);
    };
    OrvixHuffmanTree* pCurrent = &trees[0];
    for (size_t i = 0; i < data.size();) {
        uint8_t b = data[i++];
        code(*pCurrent, b, false);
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
        dec->PrepareToDecode(1);
        if (dec->Read(out.data(), uint32_t(out.size())) != out.size() || out != data) {
            state.SkipWithError("decoding failed");
            break;
        }
    }
    state.counters["ratio"] = double(coded.size()) / double(data.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Huffman_Decode)->Unit(benchmark::kMillisecond);

// zlib on the same text, for scale.
void BM_Zlib_Deflate(benchmark::State& state) {
    Bytes data = TextData(kCoderBytes);
    Bytes coded(compressBound(uLong(data.size())));
    uLongf nCoded = 0;
    for (auto _ : state) {
        nCoded = uLongf(coded.size());
        compress2(coded.data(), &nCoded, data.data(), uLong(data.size()), 6);
    }
    state.counters["ratio"] = double(nCoded) / double(data.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Zlib_Deflate)->Unit(benchmark::kMillisecond);

void BM_Zlib_Inflate(benchmark::State& state) {
    Bytes data = TextData(kCoderBytes);
    Bytes coded(compressBound(uLong(data.size())));
    uLongf nCoded = uLongf(coded.size());
    compress2(coded.data(), &nCoded, data.data(), uLong(data.size()), 6);
    Bytes out(data.size());
    for (auto _ : state) {
        uLongf nOut = uLongf(out.size());
        uncompress(out.data(), &nOut, coded.data(), nCoded);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Zlib_Inflate)->Unit(benchmark::kMillisecond);

}  // namespace
