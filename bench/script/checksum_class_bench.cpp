// CRC32Context.stream and MD5DigestContext.stream over 256 MiB in 1 MiB
// blocks from a script loop, beside the same blocks given to the base
// library's CRC32Context::Update and MD5Context::Update from C++ (the
// binding's cost: target at least 0.95 of their throughput), and beside
// zlib's crc32 and OpenSSL's MD5 on the same data in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "common/base/codec/crc32.h"
#include "common/base/codec/md5.h"
#include "common/script/od_array_buffer.h"
#include "common/script/od_context.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_script_class_library.h"
#include "common/system/s_string.h"

namespace {

using namespace Ondrel;

// Times CRC32 and MD5 over one shared random buffer, each by three routes: a script loop, direct
// C++ calls and an outside library. The first benchmark to call Host() builds the script machine,
// the buffer and the two script functions, and later ones reuse them. Each benchmark fetches the
// host before its timed loop, so that setup is not measured. An iteration hashes the whole buffer
// from a fresh checksum state, and ChecksumBytes then turns the iteration count into throughput.
constexpr uint64_t kChecksumBlock = 1024 * 1024;
constexpr uint64_t kChecksumBlocks = 256;
constexpr uint64_t kChecksumBytes = kChecksumBlock * kChecksumBlocks;

// A machine whose global "data" is an ArrayBuffer of 256 MiB of random
// bytes, with the two loops as script functions.
class ChecksumBenchHost {
public:
    ChecksumBenchHost() {
        odRegisterScriptClassLibrary();
        m_vm.Initialize(0x05);
        m_pContext = m_vm.GetMainContext();
        ODArrayBuffer* pBuffer = m_pContext->NewArrayBuffer(static_cast<int64_t>(kChecksumBytes));
        if (pBuffer == nullptr) {
            return;
        }
        m_pData = pBuffer->GetBytes(0, kChecksumBytes);
        // The fixed seed gives the same bytes in every run, so results of separate runs stay
        // comparable.
        std::mt19937_64 random(256);
        // Fills eight bytes per step, which needs the total to be a multiple of 8: 268435456 / 8 =
        // 33554432 draws, with the last write ending exactly at the buffer's end.
        for (uint64_t i = 0; i < kChecksumBytes; i += 8) {
            const uint64_t n = random();
            std::memcpy(m_pData + i, &n, 8);
        }
        m_pContext->ReleaseObject(m_vm.DefineMember(m_pContext, u"data", pBuffer));
        // The literals 256 and 1048576 repeat kChecksumBlocks and kChecksumBlock by hand. Change
        // them together, or the script loops hash a different amount than ChecksumBytes reports.
        const char* const pszText =
            "function crcLoop() {\n"
            "  CRC32Context c = new CRC32Context();\n"
            "  Uint8Pointer p = new Uint8Pointer(data);\n"
            "  for (int k = 0; k < 256; k++) { c.stream(p, 1048576); p += 1048576; }\n"
            "  return c.getCRC32();\n"
            "}\n"
            "function md5Loop() {\n"
            "  MD5DigestContext m = new MD5DigestContext();\n"
            "  Uint8Pointer p = new Uint8Pointer(data);\n"
            "  for (int k = 0; k < 256; k++) { m.stream(p, 1048576); p += 1048576; }\n"
            "  m.flush();\n"
            "  return m.getDigestHex();\n"
            "}\n";
        m_vm.RunScript(m_pContext, SSystem::SString(pszText).GetText(), u"checksum_bench.od");
        m_bReady = m_vm.GetErrors().GetLength() == 0 && m_pContext->GetException() == nullptr;
    }
    // Runs a loop; its result's integer (0 for a text), or -1 after an error.
    int64_t Run(const char16_t* pwszCall) {
        ODObject* pResult = m_pContext->EvaluateText(pwszCall, nullptr, nullptr);
        int64_t n = 0;
        if (pResult != nullptr) {
            pResult->GetInteger(n);
        }
        // The integer has already been copied into n, so the result can be released before the
        // error check, on both paths.
        m_pContext->ReleaseObject(pResult);
        if (m_pContext->GetException() != nullptr || pResult == nullptr) {
            // Clearing the exception keeps one failed call from making the next Run report an
            // error too.
            m_pContext->ClearException();
            return -1;
        }
        return n;
    }

    ODVirtualMachine m_vm;
    ODContext* m_pContext = nullptr;
    uint8_t* m_pData = nullptr;
    // Stays false when the constructor returns early or loading the script leaves an error; the
    // script benchmarks test it before calling Run.
    bool m_bReady = false;
};

ChecksumBenchHost& Host() {
    static ChecksumBenchHost s_host;
    return s_host;
}

void ChecksumBytes(benchmark::State& state) {
    // Needs the final iteration count, so it is called after the timed loop: 10 iterations give
    // 2684354560 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChecksumBytes));
}

void BM_Checksum_CRC32_Script(benchmark::State& state) {
    ChecksumBenchHost& host = Host();
    // This untimed call proves the loop works before measuring, since the results inside the timed
    // loop are not checked.
    if (!host.m_bReady || host.Run(u"crcLoop()") < 0) {
        state.SkipWithError("the script loop does not run");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(host.Run(u"crcLoop()"));
    }
    ChecksumBytes(state);
}

void BM_Checksum_CRC32_Direct(benchmark::State& state) {
    const uint8_t* pData = Host().m_pData;
    for (auto _ : state) {
        MirelCL::CRC32Context crc;
        for (uint64_t k = 0; k < kChecksumBlocks; ++k) {
            // The last block, k = 255, starts at 267386880 and ends at 268435456, the buffer's
            // size.
            crc.Update(pData + k * kChecksumBlock, kChecksumBlock);
        }
        benchmark::DoNotOptimize(crc.GetCRC());
    }
    ChecksumBytes(state);
}

void BM_Checksum_CRC32_Zlib(benchmark::State& state) {
    const uint8_t* pData = Host().m_pData;
    for (auto _ : state) {
        // With a null buffer zlib returns its starting value, which each later call takes and
        // extends.
        uLong nCRC = crc32(0L, Z_NULL, 0);
        for (uint64_t k = 0; k < kChecksumBlocks; ++k) {
            nCRC = crc32(nCRC, pData + k * kChecksumBlock, kChecksumBlock);
        }
        benchmark::DoNotOptimize(nCRC);
    }
    ChecksumBytes(state);
}

void BM_Checksum_MD5_Script(benchmark::State& state) {
    ChecksumBenchHost& host = Host();
    if (!host.m_bReady || host.Run(u"md5Loop()") < 0) {
        state.SkipWithError("the script loop does not run");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(host.Run(u"md5Loop()"));
    }
    ChecksumBytes(state);
}

void BM_Checksum_MD5_Direct(benchmark::State& state) {
    const uint8_t* pData = Host().m_pData;
    for (auto _ : state) {
        MirelCL::MD5Context md5;
        md5.Initialize();
        for (uint64_t k = 0; k < kChecksumBlocks; ++k) {
            md5.Update(pData + k * kChecksumBlock, kChecksumBlock);
        }
        // Finish completes the hash, so it must come after the last Update and before GetDigest.
        md5.Finish();
        uint8_t digest[16];
        md5.GetDigest(digest);
        benchmark::DoNotOptimize(digest[0]);
    }
    ChecksumBytes(state);
}

void BM_Checksum_MD5_OpenSSL(benchmark::State& state) {
    const uint8_t* pData = Host().m_pData;
    // One context serves all iterations: EVP_DigestInit_ex resets it each time, which keeps
    // allocation out of the timing.
    EVP_MD_CTX* pContext = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestInit_ex(pContext, EVP_md5(), nullptr);
        for (uint64_t k = 0; k < kChecksumBlocks; ++k) {
            EVP_DigestUpdate(pContext, pData + k * kChecksumBlock, kChecksumBlock);
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int nDigest = 0;
        EVP_DigestFinal_ex(pContext, digest, &nDigest);
        benchmark::DoNotOptimize(digest[0]);
    }
    EVP_MD_CTX_free(pContext);
    ChecksumBytes(state);
}

}  // namespace

BENCHMARK(BM_Checksum_CRC32_Script)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Checksum_CRC32_Direct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Checksum_CRC32_Zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Checksum_MD5_Script)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Checksum_MD5_Direct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Checksum_MD5_OpenSSL)->Unit(benchmark::kMillisecond);
