#include "platform/core/shared_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/io/executable_section.h"

namespace Platform {

namespace {

// Whether [nOffset, nOffset + nBytes) lies inside a file of nFileSize bytes.
bool LibraryRangeInside(uint64_t nOffset, uint64_t nBytes, uint64_t nFileSize) {
    return nOffset <= nFileSize && nBytes <= nFileSize - nOffset;
}

// The loader maps a library's segments from its file and touches them while
// it relocates: pages past the end of a file that was cut short end the
// process with a bus error. So the file must be a 64-bit little-endian ELF
// shared object whose header tables and every segment's file bytes lie
// inside it. True when it is; else the reason goes to strReason.
bool CheckLibraryFile(const char* pszPath, std::string& strReason) {
    const int fd = open(pszPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        strReason = std::strerror(errno);
        return false;
    }
    struct CloseLater {
        int fd;
        ~CloseLater() { close(fd); }
    } closeLater{fd};
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        strReason = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        strReason = "not a regular file";
        return false;
    }
    const auto nFileSize = static_cast<uint64_t>(info.st_size);
    Elf64_Ehdr header;
    if (nFileSize < sizeof header || !ReadDescriptorAt(fd, 0, &header, sizeof header)) {
        strReason = "too short for a shared library";
        return false;
    }
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_ident[EI_VERSION] != EV_CURRENT || header.e_type != ET_DYN) {
        strReason = "not a 64-bit shared library";
        return false;
    }
    if (header.e_phnum == 0 || header.e_phentsize != sizeof(Elf64_Phdr) ||
        !LibraryRangeInside(header.e_phoff, uint64_t{header.e_phnum} * sizeof(Elf64_Phdr),
                            nFileSize)) {
        strReason = "its program headers lie outside the file";
        return false;
    }
    if (header.e_shoff != 0) {
        // (with more sections than the count holds, the count is 0 and the
        // first entry holds the real count: at least that one is there)
        const uint64_t nSections = header.e_shnum != 0 ? header.e_shnum : 1;
        if (header.e_shentsize != sizeof(Elf64_Shdr) ||
            !LibraryRangeInside(header.e_shoff, nSections * sizeof(Elf64_Shdr), nFileSize)) {
            strReason = "its section headers lie outside the file";
            return false;
        }
    }
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (!ReadDescriptorAt(fd, header.e_phoff, segments.data(),
                          segments.size() * sizeof(Elf64_Phdr))) {
        strReason = "its program headers cannot be read";
        return false;
    }
    for (const Elf64_Phdr& segment : segments) {
        if (segment.p_type != PT_NULL &&
            !LibraryRangeInside(segment.p_offset, segment.p_filesz, nFileSize)) {
            strReason = "the file is cut short: a segment lies past its end";
            return false;
        }
    }
    return true;
}

}  // namespace

void* LoadSharedLibrary(const char* pszPath) {
    if (pszPath == nullptr || pszPath[0] == 0) {
        return nullptr;
    }
    // A path names a file, which is checked; a bare name is searched for
    // along the system's library path.
    std::string strReason;
    if (std::strchr(pszPath, '/') != nullptr && !CheckLibraryFile(pszPath, strReason)) {
        return nullptr;
    }
    return dlopen(pszPath, RTLD_NOW | RTLD_LOCAL);
}

void* LoadSharedLibraryFile(const char* pszPath, std::string* pError) {
    auto fail = [pError](const std::string& strReason) -> void* {
        if (pError != nullptr) {
            *pError = strReason;
        }
        return nullptr;
    };
    if (pszPath == nullptr || pszPath[0] == 0) {
        return fail("empty path");
    }
    struct stat info {};
    if (stat(pszPath, &info) != 0) {
        return fail(std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return fail("not a regular file");
    }
    std::string strReason;
    if (!CheckLibraryFile(pszPath, strReason)) {
        return fail(strReason);
    }
    // dlopen searches the library path for a name without a slash.
    std::string strPath = pszPath;
    if (strPath.find('/') == std::string::npos) {
        strPath = "./" + strPath;
    }
    dlerror();
    void* hLibrary = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (hLibrary == nullptr) {
        const char* pszReason = dlerror();
        return fail(pszReason != nullptr ? pszReason : "the library does not load");
    }
    return hLibrary;
}

void* FindLibraryExport(void* hLibrary, const char* pszName) {
    if (hLibrary == nullptr || pszName == nullptr || pszName[0] == 0) {
        return nullptr;
    }
    return dlsym(hLibrary, pszName);
}

void FreeSharedLibrary(void* hLibrary) {
    if (hLibrary != nullptr) {
        dlclose(hLibrary);
    }
}

}  // namespace Platform
