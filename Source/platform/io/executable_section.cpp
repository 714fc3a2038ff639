/*
 * Finds a named section of an ELF file and reports where its bytes lie, without loading the file.
 * FindExecutableSection resolves and opens a path and hands the descriptor to
 * FindElfSectionInDescriptor, which wraps ReadDescriptorAt as the reader that FindElfSection
 * parses through. The parser goes from the file header to the section table to the section holding
 * the names, and checks places taken from the file against the file's size before it reads there.
 * No state is kept between calls.
 */
#include "platform/io/executable_section.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/core/error_code.h"
#include "platform/io/file.h"

namespace Platform {

namespace {

// Works from the highest byte down, so the result does not depend on the machine's byte order: the
// bytes 34 12 (hex) give 0x12 first and then 0x1234. More than 8 bytes would not fit the result.
uint64_t Little(const unsigned char* p, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = bytes; i-- > 0;) {
        value = (value << 8) | p[i];
    }
    return value;
}

// Where the fields of the file header and of a section header lie, for
// each of the two classes.
struct ElfLayout {
    // Must not exceed the 64 bytes of the header buffer in FindElfSection, which is filled to this
    // length.
    size_t headerSize;
    size_t shoff, shentsize, shnum, shstrndx;  // file header
    size_t wordSize;                           // size of addresses and offsets
    size_t sectionSize;                        // smallest section header
    size_t nameAt, typeAt, offsetAt, sizeAt, linkAt;
};

constexpr ElfLayout kElf32 = {52, 32, 46, 48, 50, 4, 40, 0, 4, 16, 20, 24};
constexpr ElfLayout kElf64 = {64, 40, 58, 60, 62, 8, 64, 0, 4, 24, 32, 40};

constexpr uint32_t kSectionNoBits = 8;  // a section that takes no room in the file
constexpr uint32_t kExtendedIndex = 0xFFFF;

struct Section {
    uint32_t name = 0;
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
};

// Subtracts instead of adding, because offset + size could wrap round for values read from a file.
// In a file of 100 bytes, offset 90 with size 20 is refused, as 20 is more than the 10 bytes left.
bool InFile(uint64_t offset, uint64_t size, uint64_t fileSize) {
    return offset <= fileSize && size <= fileSize - offset;
}

}  // namespace

std::string ProgramFilePath() {
    std::string buffer(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink adds no terminating zero and cuts a long path without an error, so a completely
    // filled buffer is taken as a cut path.
    if (n <= 0 || size_t(n) >= buffer.size()) {
        return {};
    }
    buffer.resize(size_t(n));
    return buffer;
}

uint32_t FindElfSection(const ReadAtFunction& readAt, uint64_t fileSize, const char* name,
                        uint64_t* offset, uint64_t* size) {
    if (!readAt || name == nullptr || offset == nullptr || size == nullptr) {
        return kErrorInvalidParameter;
    }
    unsigned char header[64] = {};
    // The first 16 bytes tell the class, and the class decides how long the whole header is, so
    // the header is read in two steps.
    if (fileSize < 16 || !readAt(0, header, 16)) {
        return kErrorBadExeFormat;
    }
    if (std::memcmp(header,
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        header[5] != 1 /* little-endian */) {
        return kErrorBadExeFormat;
    }
    const ElfLayout* layout = header[4] == 1 ? &kElf32 : header[4] == 2 ? &kElf64 : nullptr;
    if (layout == nullptr || fileSize < layout->headerSize ||
        !readAt(0, header, layout->headerSize)) {
        return kErrorBadExeFormat;
    }
    const uint64_t tableOffset = Little(header + layout->shoff, layout->wordSize);
    const uint64_t entrySize = Little(header + layout->shentsize, 2);
    uint64_t count = Little(header + layout->shnum, 2);
    uint64_t namesIndex = Little(header + layout->shstrndx, 2);
    // Entries longer than the known header are accepted and stepped over by their own size. The
    // lower limit also keeps the division by entrySize below from dividing by zero.
    if (tableOffset == 0 || entrySize < layout->sectionSize) {
        return kErrorBadExeFormat;
    }

    std::vector<unsigned char> entry(layout->sectionSize);
    auto readSection = [&](uint64_t index, Section* section) {
        // The product cannot wrap: index is either 0 or below count, and count is checked to fit
        // the file before a higher index is used.
        const uint64_t at = tableOffset + index * entrySize;
        if (!InFile(at, entry.size(), fileSize) || !readAt(at, entry.data(), entry.size())) {
            return false;
        }
        section->name = uint32_t(Little(&entry[layout->nameAt], 4));
        section->type = uint32_t(Little(&entry[layout->typeAt], 4));
        section->offset = Little(&entry[layout->offsetAt], layout->wordSize);
        section->size = Little(&entry[layout->sizeAt], layout->wordSize);
        section->link = uint32_t(Little(&entry[layout->linkAt], 4));
        return true;
    };

    // Tables too long for the header's fields keep their count and the index
    // of the names' section in the first section header.
    if (count == 0 || namesIndex == kExtendedIndex) {
        Section first;
        if (!readSection(0, &first)) {
            return kErrorBadExeFormat;
        }
        if (count == 0) {
            count = first.size;
        }
        if (namesIndex == kExtendedIndex) {
            namesIndex = first.link;
        }
    }
    // Dividing the room left avoids a product that could overflow. With 10000 bytes, a table at
    // 9000 and entries of 64, at most 1000 / 64 = 15 sections are accepted.
    if (count == 0 || namesIndex >= count || tableOffset > fileSize ||
        count > (fileSize - tableOffset) / entrySize) {
        return kErrorBadExeFormat;
    }
    Section names;
    if (!readSection(namesIndex, &names) || names.type == kSectionNoBits ||
        !InFile(names.offset, names.size, fileSize)) {
        return kErrorBadExeFormat;
    }

    const size_t wanted = std::strlen(name);
    std::vector<char> candidate(wanted + 1);
    // Section 0 is the null section, whatever its name field says.
    for (uint64_t index = 1; index < count; ++index) {
        Section section;
        if (!readSection(index, &section)) {
            return kErrorBadExeFormat;
        }
        // The name and its terminating zero must lie inside the names' section.
        if (section.name >= names.size || wanted + 1 > names.size - section.name) {
            // A name out of range skips that section and does not fail the search. In a names'
            // section of 10 bytes, a name at 7 has 3 bytes left, too few for three letters and the
            // zero.
            continue;
        }
        if (!readAt(names.offset + section.name, candidate.data(), wanted + 1)) {
            return kErrorBadExeFormat;
        }
        // The zero must follow directly, or a longer name that begins with the wanted one would
        // match too.
        if (std::memcmp(candidate.data(), name, wanted) != 0 || candidate[wanted] != '\0') {
            continue;
        }
        if (section.type == kSectionNoBits || !InFile(section.offset, section.size, fileSize)) {
            return kErrorResourceDataNotFound;
        }
        *offset = section.offset;
        *size = section.size;
        return kErrorSuccess;
    }
    return kErrorResourceDataNotFound;
}

bool ReadDescriptorAt(int fd, uint64_t offset, void* buffer, size_t count) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd, bytes + done, count - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 is the end of the file: the full count can no longer be reached, so a
        // partial read counts as failure.
        if (n <= 0) {
            return false;
        }
        done += size_t(n);
    }
    return true;
}

uint32_t FindElfSectionInDescriptor(int fd, uint64_t fileSize, const char* name, uint64_t* offset,
                                    uint64_t* size) {
    auto readAt = [fd](uint64_t at, void* buffer, size_t count) {
        return ReadDescriptorAt(fd, at, buffer, count);
    };
    return FindElfSection(readAt, fileSize, name, offset, size);
}

uint32_t FindExecutableSection(const char* path, const char* name, uint64_t* offset,
                               uint64_t* size) {
    if (path == nullptr) {
        return kErrorInvalidParameter;
    }
    std::string native;
    if (uint32_t error = ResolvePath(path, &native); error != kErrorSuccess) {
        return error;
    }
    int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return ErrorFromErrno(errno);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // The error is taken before close, which may change errno.
        uint32_t error = ErrorFromErrno(errno);
        ::close(fd);
        return error;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? kErrorAccessDenied : kErrorBadExeFormat;
    }
    uint32_t result = FindElfSectionInDescriptor(fd, uint64_t(st.st_size), name, offset, size);
    ::close(fd);
    return result;
}

}  // namespace Platform
