// The program cache reader over arbitrary cache files (any version word):
// every binary it keeps fits in the file, and what the writer makes of the
// library reads back to the same library.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/graphics/opengl/s3d_shader_binary.h"
#include "common/system/s_file_opener.h"

namespace {

// Gathers what the library writes into one growing byte vector, so the result can be read back
// from memory. Write takes all n bytes and returns n, so the writer never sees a short write here.
class MemorySink : public SSystem::SOutputStream {
public:
    uint32_t Write(const void* p, uint32_t n) override {
        bytes.insert(bytes.end(), static_cast<const uint8_t*>(p),
                     static_cast<const uint8_t*>(p) + n);
        return n;
    }
    std::vector<uint8_t> bytes;
};

// Joins the first four bytes with the lowest first: 02 01 00 00 gives 0x0102, which is 258. Input
// shorter than four bytes gives 0 instead of reading past the end.
uint32_t VersionOf(const std::vector<uint8_t>& bytes) {
    return bytes.size() < 4 ? 0
                            : uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 |
                                  uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= MirelGL::kShaderCacheMaxBytes) {
        return 0;
    }
    std::vector<uint8_t> input(data, data + size);
    const uint32_t nVersion = VersionOf(input);
    MirelGL::S3DShaderBinaryLibrary library;
    SSystem::SMemoryReferenceFile file(input.data(), uint32_t(input.size()));
    if (library.Read(&file, nVersion) != 0) {
        return 0;
    }
    size_t nTotal = 0;
    for (uint32_t i = 0; i < library.GetBinaryCount(); ++i) {
        const MirelGL::S3DShaderBinary* p = library.GetBinary(i);
        // A name of 3 characters with 4 format and 100 binary elements adds 16 + 6 + 4 + 100 =
        // 126. Parameters are left out of the sum.
        nTotal += 16 + p->m_strName.GetLength() * 2 + p->m_format.size() + p->m_binary.size();
    }
    // The sum covers all binaries together, so entries that each fit but claim the same bytes
    // twice are caught as well.
    if (nTotal > size) {
        std::abort();
    }
    MemorySink sink;
    if (library.Write(&sink, nVersion) != 0) {
        std::abort();
    }
    MirelGL::S3DShaderBinaryLibrary again;
    SSystem::SMemoryReferenceFile written(sink.bytes.data(), uint32_t(sink.bytes.size()));
    // Counts are compared first because the loop below indexes both libraries by the first one's
    // count. Headers are compared by number only.
    if (again.Read(&written, nVersion) != 0 || again.GetBinaryCount() != library.GetBinaryCount() ||
        again.m_headers.size() != library.m_headers.size()) {
        std::abort();
    }
    for (uint32_t i = 0; i < library.GetBinaryCount(); ++i) {
        const MirelGL::S3DShaderBinary* a = library.GetBinary(i);
        const MirelGL::S3DShaderBinary* b = again.GetBinary(i);
        if (!(a->m_strName == b->m_strName) || a->m_format != b->m_format ||
            a->m_binary != b->m_binary || a->m_parameters != b->m_parameters) {
            std::abort();
        }
    }
    return 0;
}
