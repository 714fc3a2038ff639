// Character-set conversion speed beside glibc iconv on the same text: a
// Japanese novel's opening (kanji, kana, punctuation, some ASCII) repeated to
// about 1 MB of UTF-8. Throughput counts the input bytes of each conversion.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/text/vsl_charset.h"
#include "common/base/vsl_string.h"

namespace {

// Only the written \n marks are line breaks in the text; the splits between literals vanish when
// they are joined. The closing ASCII line matters for ISO-2022-JP, which must write an escape
// sequence at each change between ASCII and kanji.
const char kText[] =
    "吾輩は猫である。名前はまだ無い。\n"
    "どこで生れたかとんと見当がつかぬ。何でも薄暗いじめじめした所でニャーニャー泣いていた事だけは記"
    "憶している。"
    "吾輩はここで始めて人間というものを見た。しかもあとで聞くとそれは書生という人間中で一番獰悪な種"
    "族であったそうだ。"
    "この書生というのは時々我々を捕えて煮て食うという話である。しかしその当時は何という考もなかった"
    "から別段恐しいとも"
    "思わなかった。ただ彼の掌に載せられてスーと持ち上げられた時何だかフワフワした感じがあったばかり"
    "である。\n"
    "Chapter 1 (1905), page 3: ASCII words and numbers 0123456789 mixed in.\n";

// These values index the name, label and function tables below, Corpus::bytes and the nEncoding
// arrays, so all of them must keep this order. kUTF8 has to stay last before the count, because
// the Corpus constructor loops up to it.
enum Encoding { kShiftJIS, kEUCJP, kISO2022JP, kUTF8, kEncodingCount };
const char* const kIconvNames[] = {"CP932", "EUC-JP", "ISO-2022-JP", "UTF-8"};
const char* const kLabels[] = {"shift_jis", "euc-jp", "iso-2022-jp", "utf-8"};

using Decoder = int (*)(const char*, int, char16_t*, int);
using Encoder = int (*)(const char16_t*, int, char*, int);
// vslUTF8ToUnicode takes its destination first, unlike the other decoders, so this wrapper swaps
// the arguments to fit the Decoder type.
int DecodeUTF8(const char* s, int n, char16_t* d, int cap) {
    return vslUTF8ToUnicode(d, cap, s, n);
}
const Decoder kDecoders[] = {vslShiftJISToUnicode, vslEUCJPToUnicode, vslISO2022JPToUnicode,
                             DecodeUTF8};
const Encoder kEncoders[] = {vslUnicodeToShiftJIS, vslUnicodeToEUCJP, vslUnicodeToISO2022JP,
                             vslUnicodeToUTF8};

// Converts with iconv into a buffer that is always large enough.
size_t IconvRun(iconv_t cd, const char* in, size_t nIn, char* out, size_t nOut) {
    // A call without input or output returns the descriptor to its initial shift state. The
    // benchmarks reuse one descriptor, and stateful ISO-2022-JP must not inherit the previous
    // run's state.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* pIn = const_cast<char*>(in);
    char* pOut = out;
    size_t nOutLeft = nOut;
    iconv(cd, &pIn, &nIn, &pOut, &nOutLeft);
    // A null input with a real output buffer writes the sequence that ends in the initial state,
    // so the returned size includes any closing escape.
    iconv(cd, nullptr, nullptr, &pOut, &nOutLeft);
    return nOut - nOutLeft;
}

struct Corpus {
    std::u16string units;
    std::string bytes[kEncodingCount];

    Corpus() {
        std::string utf8;
        // Whole copies are appended, so no multi-byte character is cut; the result passes 1 MiB by
        // less than one copy.
        while (utf8.size() < (1u << 20)) {
            utf8 += kText;
        }
        bytes[kUTF8] = utf8;
        // Naming the byte order keeps iconv from putting a byte order mark in front of the units.
        iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
        std::vector<char> buf(utf8.size() * 2 + 16);
        const size_t n = IconvRun(cd, utf8.data(), utf8.size(), buf.data(), buf.size());
        iconv_close(cd);
        for (size_t i = 0; i + 1 < n; i += 2) {
            // Joins a low and a high byte: 0x3E, 0x54 give 0x543E. The unsigned casts stop bytes
            // from 0x80 up from being sign-extended into the other half.
            units += static_cast<char16_t>(static_cast<unsigned char>(buf[i]) |
                                           (static_cast<unsigned char>(buf[i + 1]) << 8));
        }
        for (int e = 0; e < kUTF8; ++e) {
            iconv_t to = iconv_open(kIconvNames[e], "UTF-8");
            std::vector<char> out(utf8.size() * 2 + 16);
            bytes[e].assign(out.data(),
                            IconvRun(to, utf8.data(), utf8.size(), out.data(), out.size()));
            iconv_close(to);
        }
    }
};

const Corpus& GetCorpus() {
    // Built by the first benchmark that asks, before its timed loop, and then shared by the rest;
    // registration alone does not build it.
    static const Corpus corpus;
    return corpus;
}

void DecodeOurs(benchmark::State& state, int e) {
    const std::string& in = GetCorpus().bytes[e];
    std::vector<char16_t> out(in.size() + 16);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kDecoders[e](in.data(), static_cast<int>(in.size()), out.data(),
                                              static_cast<int>(out.size())));
        // Makes the compiler treat the output buffer as read, so the stores into it cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void DecodeIconv(benchmark::State& state, int e) {
    const std::string& in = GetCorpus().bytes[e];
    std::vector<char> out(in.size() * 2 + 16);
    iconv_t cd = iconv_open("UTF-16LE", kIconvNames[e]);
    for (auto _ : state) {
        benchmark::DoNotOptimize(IconvRun(cd, in.data(), in.size(), out.data(), out.size()));
        benchmark::ClobberMemory();
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void EncodeOurs(benchmark::State& state, int e) {
    const std::u16string& in = GetCorpus().units;
    // Five bytes per unit covers ISO-2022-JP's worst case, a 3-byte escape before a 2-byte
    // character; UTF-8 needs at most three for one unit.
    std::vector<char> out(in.size() * 5 + 16);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kEncoders[e](in.data(), static_cast<int>(in.size()), out.data(),
                                              static_cast<int>(out.size())));
        benchmark::ClobberMemory();
    }
    // Encoders are rated by their UTF-16 input, two bytes a unit, not by the bytes they produce.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size() * 2));
}

void EncodeIconv(benchmark::State& state, int e) {
    const std::u16string& in = GetCorpus().units;
    std::vector<char> out(in.size() * 5 + 16);
    iconv_t cd = iconv_open(kIconvNames[e], "UTF-16LE");
    const char* p = reinterpret_cast<const char*>(in.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(IconvRun(cd, p, in.size() * 2, out.data(), out.size()));
        benchmark::ClobberMemory();
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size() * 2));
}

// The whole-string calls, which count first and then convert.
void DecodeString(benchmark::State& state, int e) {
    const int nEncoding[] = {VSL_ENCODING_SHIFT_JIS, VSL_ENCODING_EUC_JP, VSL_ENCODING_ISO_2022_JP,
                             VSL_ENCODING_UTF8};
    const std::string& in = GetCorpus().bytes[e];
    // The source is made and the target declared outside the loop, so copying the corpus is not
    // timed.
    const EString source(in.data(), static_cast<int>(in.size()));
    EWideString target;
    for (auto _ : state) {
        vslDecodeString(target, source, nEncoding[e]);
        benchmark::DoNotOptimize(target.GetText());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void EncodeString(benchmark::State& state, int e) {
    const int nEncoding[] = {VSL_ENCODING_SHIFT_JIS, VSL_ENCODING_EUC_JP, VSL_ENCODING_ISO_2022_JP,
                             VSL_ENCODING_UTF8};
    const std::u16string& in = GetCorpus().units;
    const EWideString source(in.data(), static_cast<int>(in.size()));
    EString target;
    for (auto _ : state) {
        vslEncodeString(target, source, nEncoding[e]);
        benchmark::DoNotOptimize(target.GetText());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size() * 2));
}

// The initialiser runs before main, which is how the benchmarks get registered; the value itself
// is not needed.
[[maybe_unused]] const bool kRegistered = [] {
    for (int e = 0; e < kEncodingCount; ++e) {
        const std::string label = kLabels[e];
        // Registers six benchmarks per encoding, 24 in all, with names such as Decode/euc-jp/vsl;
        // e is handed on as the function's second argument.
        benchmark::RegisterBenchmark(("Decode/" + label + "/vsl").c_str(), DecodeOurs, e);
        benchmark::RegisterBenchmark(("Decode/" + label + "/iconv").c_str(), DecodeIconv, e);
        benchmark::RegisterBenchmark(("Decode/" + label + "/vsl_string").c_str(), DecodeString, e);
        benchmark::RegisterBenchmark(("Encode/" + label + "/vsl").c_str(), EncodeOurs, e);
        benchmark::RegisterBenchmark(("Encode/" + label + "/iconv").c_str(), EncodeIconv, e);
        benchmark::RegisterBenchmark(("Encode/" + label + "/vsl_string").c_str(), EncodeString, e);
    }
    return true;
}();

}  // namespace
