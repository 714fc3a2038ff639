#include "common/base/archive/orvix_incompressible.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/base/codec/codec_test_support.h"
#include "common/base/codec/mgl_orvix_n_coder.h"

using namespace codec_test;

namespace {

// The order-N code of the bytes, in bytes.
size_t OrderNSize(const Bytes& data) {
    MemoryOutput out;
    Orvix::MGLEncodeBitStream bits(0x4000);
    bits.AttachOutputStream(&out);
    auto enc = std::make_unique<Orvix::MGLOrvixNEncodeContext>(&bits);
    EXPECT_EQ(enc->PrepareToEncode(nullptr), 0);
    EXPECT_EQ(enc->Write(data.data(), uint32_t(data.size())), data.size());
    EXPECT_EQ(enc->Flush(), 0);
    return out.m_data.size();
}

Bytes Repeated(const Bytes& block, size_t nTimes) {
    Bytes b;
    for (size_t i = 0; i < nTimes; ++i) {
        b.insert(b.end(), block.begin(), block.end());
    }
    return b;
}

// The first n bytes of a file (fewer when it is shorter).
Bytes FilePrefix(const std::string& strPath, size_t n) {
    std::ifstream in(strPath, std::ios::binary);
    Bytes b(n);
    in.read(reinterpret_cast<char*>(b.data()), std::streamsize(n));
    b.resize(size_t(in.gcount()));
    return b;
}

Bytes Prefix(Bytes b, size_t n) {
    b.resize(std::min(b.size(), n));
    return b;
}

Bytes SmallSteps(size_t n, uint32_t nSeed) {
    std::mt19937 rng(nSeed);
    Bytes b(n);
    uint8_t x = 0;
    for (auto& v : b) {
        x = uint8_t(x + 1 + rng() % 15);
        v = x;
    }
    return b;
}

Bytes Counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = uint8_t(i);
    }
    return b;
}

// A file of the system that gzip compressed, when there is one of 8 KiB or
// more.
Bytes SomeGzipFile() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             "/usr/share/doc", std::filesystem::directory_options::skip_permission_denied, ec)) {
        if (entry.path().extension() == ".gz" && entry.is_regular_file(ec) &&
            entry.file_size(ec) >= 8192) {
            return FilePrefix(entry.path().string(), ORVIX_INCOMPRESSIBLE_SAMPLE);
        }
    }
    return {};
}

}  // namespace

// The estimate agrees with the coder: what it calls incompressible does not
// shrink under the order-N code, and what it does not does shrink.
TEST(OrvixIncompressible, AgreesWithTheOrderNCode) {
    const struct {
        const char* pszName;
        Bytes data;
        bool bIncompressible;
    } cases[] = {
        {"random 16 KiB", RandomBytes(0x4000, 1), true},
        {"random 4 KiB", RandomBytes(0x1000, 2), true},
        {"text", Prefix(RealText(), 0x1000), false},
        {"repetitive", RepetitiveBytes(0x1000, 3), false},
        {"executable", FilePrefix("/proc/self/exe", 0x1000), false},
        // Uniform bytes, but each byte follows from the one before.
        {"counting", Counting(0x1000), false},
        // A step of at most 15 from the byte before: no string repeats, the
        // bytes are uniform, but the byte before tells much about the next.
        {"small steps", SmallSteps(0x1000, 5), false},
        // Uniform bytes after any context, but a random 512-byte block
        // repeated.
        {"repeated random block", Repeated(RandomBytes(0x200, 4), 8), false},
    };
    for (const auto& c : cases) {
        ASSERT_GE(c.data.size(), ORVIX_INCOMPRESSIBLE_MIN_SAMPLE) << c.pszName;
        EXPECT_EQ(OrvixLooksIncompressible(c.data.data(), c.data.size()), c.bIncompressible)
            << c.pszName;
        const size_t nCoded = OrderNSize(c.data);
        if (c.bIncompressible) {
            EXPECT_GE(nCoded, c.data.size()) << c.pszName;
        } else {
            EXPECT_LT(nCoded, c.data.size()) << c.pszName;
        }
    }
}

// Only the start is looked at; too short a sample is never called
// incompressible (the coder is tried on it instead).
TEST(OrvixIncompressible, LooksAtTheStartOnly) {
    Bytes data = RandomBytes(ORVIX_INCOMPRESSIBLE_SAMPLE, 5);
    Bytes text = RealText();
    Bytes randomThenText = data;
    randomThenText.insert(randomThenText.end(), text.begin(), text.end());
    EXPECT_TRUE(OrvixLooksIncompressible(randomThenText.data(), randomThenText.size()));
    Bytes textThenRandom = text;
    textThenRandom.insert(textThenRandom.end(), data.begin(), data.end());
    EXPECT_FALSE(OrvixLooksIncompressible(textThenRandom.data(), textThenRandom.size()));

    EXPECT_FALSE(OrvixLooksIncompressible(data.data(), ORVIX_INCOMPRESSIBLE_MIN_SAMPLE - 1));
    EXPECT_TRUE(OrvixLooksIncompressible(data.data(), ORVIX_INCOMPRESSIBLE_MIN_SAMPLE));
    EXPECT_FALSE(OrvixLooksIncompressible(data.data(), 0));
    EXPECT_FALSE(OrvixLooksIncompressible(nullptr, 0x10000));
}

// Data that gzip has compressed: nothing left for the order-N code.
TEST(OrvixIncompressible, GzipOutputIsIncompressible) {
    Bytes gz = SomeGzipFile();
    if (gz.empty()) {
        GTEST_SKIP() << "no gzip file of 8 KiB or more under /usr/share/doc";
    }
    EXPECT_TRUE(OrvixLooksIncompressible(gz.data(), gz.size()));
}
