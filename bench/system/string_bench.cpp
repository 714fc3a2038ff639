// Base64 beside OpenSSL's EVP_EncodeBlock and EVP_DecodeBlock, and the
// formatter beside glibc's snprintf, in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/system/s_string.h"
#include "common/system/s_text_encoding.h"

namespace {

// The generator is seeded with 42 on each call, so a given n yields the same bytes every time and
// both sides of a Base64 pair work on identical input. Each byte is the low 8 bits of one 32-bit
// draw.
std::vector<uint8_t> RandomBytes(size_t n) {
    std::vector<uint8_t> bytes(n);
    std::mt19937 rng(42);
    for (uint8_t& b : bytes) {
        b = static_cast<uint8_t>(rng());
    }
    return bytes;
}

// The input is made once before the timed loop, and text is declared there too, so neither making
// the input nor constructing and destroying the string is measured.
void BM_Base64Encode_Ours(benchmark::State& state) {
    std::vector<uint8_t> input = RandomBytes(static_cast<size_t>(state.range(0)));
    SSystem::SString text;
    for (auto _ : state) {
        SSystem::vslEncodeBase64(text, input.data(), static_cast<uint32_t>(input.size()));
        benchmark::DoNotOptimize(text.GetBuffer());
    }
    // Counts the raw bytes, not the Base64 characters; the decoders do the same, so all four rates
    // share one unit.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Base64Encode_OpenSSL(benchmark::State& state) {
    std::vector<uint8_t> input = RandomBytes(static_cast<size_t>(state.range(0)));
    // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, then a terminating
    // zero. The 8 spare bytes cover the rounding up: 65536 bytes need 87384 + 1, and this gives
    // 87381 + 8 = 87389.
    std::vector<unsigned char> text(input.size() * 4 / 3 + 8);
    for (auto _ : state) {
        int n = EVP_EncodeBlock(text.data(), input.data(), static_cast<int>(input.size()));
        benchmark::DoNotOptimize(n);
        // Makes the compiler treat the contents of text as observed, so the writes to it have to
        // take place.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Base64Decode_Ours(benchmark::State& state) {
    std::vector<uint8_t> input = RandomBytes(static_cast<size_t>(state.range(0)));
    SSystem::SString text;
    // Encoded before the loop, so only the decoding is timed.
    SSystem::vslEncodeBase64(text, input.data(), static_cast<uint32_t>(input.size()));
    SSystem::SArray<uint8_t> bytes;
    for (auto _ : state) {
        int r =
            SSystem::vslDecodeBase64(bytes, text.GetBuffer(), static_cast<int>(text.GetLength()));
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(bytes.GetData());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Base64Decode_OpenSSL(benchmark::State& state) {
    std::vector<uint8_t> input = RandomBytes(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> text(input.size() * 4 / 3 + 8);
    int nText = EVP_EncodeBlock(text.data(), input.data(), static_cast<int>(input.size()));
    // EVP_DecodeBlock writes 3 bytes for each 4 characters and counts padding as zero bytes, so it
    // can write more than was encoded: for 65536 bytes of input, 87384 characters decode to 65538.
    std::vector<unsigned char> bytes(input.size() + 8);
    for (auto _ : state) {
        int n = EVP_DecodeBlock(bytes.data(), text.data(), nText);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// 48 is a multiple of 3 and encodes to 64 characters without padding; 65536 leaves one byte over,
// so its text ends in two padding characters.
BENCHMARK(BM_Base64Encode_Ours)->Arg(48)->Arg(64 << 10);
BENCHMARK(BM_Base64Encode_OpenSSL)->Arg(48)->Arg(64 << 10);
BENCHMARK(BM_Base64Decode_Ours)->Arg(48)->Arg(64 << 10);
BENCHMARK(BM_Base64Decode_OpenSSL)->Arg(48)->Arg(64 << 10);

// One formatting call of a few directives per iteration.
void BM_FormatMixed_Ours(benchmark::State& state) {
    SSystem::SString out;
    int i = 0;
    for (auto _ : state) {
        out.Format(u"item %d of %5d: %s = %.3f (%X)", i, 1000, u"name", i * 0.25, i);
        benchmark::DoNotOptimize(out.GetBuffer());
        ++i;
    }
}

void BM_FormatMixed_Snprintf(benchmark::State& state) {
    char out[128];
    int i = 0;
    for (auto _ : state) {
        // With i = 10 this gives "item 10 of  1000: name = 2.500 (A)"; the width of 5 puts one
        // extra space before 1000.
        int n = std::snprintf(out, sizeof out, "item %d of %5d: %s = %.3f (%X)", i, 1000, "name",
                              i * 0.25, i);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
        ++i;
    }
}

void BM_FormatInteger_Ours(benchmark::State& state) {
    SSystem::SString out;
    int i = 0;
    for (auto _ : state) {
        out.Format(u"%d", i * 7919);
        benchmark::DoNotOptimize(out.GetBuffer());
        ++i;
    }
}

void BM_FormatInteger_Snprintf(benchmark::State& state) {
    char out[32];
    int i = 0;
    for (auto _ : state) {
        int n = std::snprintf(out, sizeof out, "%d", i * 7919);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
        ++i;
    }
}

void BM_FormatReal_Ours(benchmark::State& state) {
    SSystem::SString out;
    double r = 0.0;
    for (auto _ : state) {
        out.Format(u"%.3f", r);
        benchmark::DoNotOptimize(out.GetBuffer());
        // 1.125 is nine eighths, so the sums are exact in binary and have at most three decimals:
        // 1.125, 2.250, 3.375. BM_FormatReal_Snprintf steps the same way, so both format the same
        // sequence.
        r += 1.125;
    }
}

void BM_FormatReal_Snprintf(benchmark::State& state) {
    char out[64];
    double r = 0.0;
    for (auto _ : state) {
        int n = std::snprintf(out, sizeof out, "%.3f", r);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
        r += 1.125;
    }
}

BENCHMARK(BM_FormatMixed_Ours);
BENCHMARK(BM_FormatMixed_Snprintf);
BENCHMARK(BM_FormatInteger_Ours);
BENCHMARK(BM_FormatInteger_Snprintf);
BENCHMARK(BM_FormatReal_Ours);
BENCHMARK(BM_FormatReal_Snprintf);

}  // namespace
