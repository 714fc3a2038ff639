// The running program's own file, and named sections of executable files
// (ELF, 32 or 64 bit, little-endian). Data added to a program after it was
// linked (such as the resource image of the patch program) travels in a
// section of its own, which the file layer can open as a file of its own
// (OpenFileSection in platform/io/file.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Platform {

// The full path of the running program's file; empty when it is unknown.
std::string ProgramFilePath();

// Reads `count` bytes at `offset` of the file being examined; true only when
// all of them were read.
using ReadAtFunction = std::function<bool(uint64_t offset, void* buffer, size_t count)>;

// Reads `count` bytes at `offset` of the file open on `fd` with pread (its
// position does not move); true only when all of them were read.
bool ReadDescriptorAt(int fd, uint64_t offset, void* buffer, size_t count);

// Finds the section called `name` in an ELF file of `fileSize` bytes read
// through `readAt`, and gives where its bytes lie in the file. Results:
// kErrorSuccess; kErrorBadExeFormat when the file is no ELF file this reader
// knows or its section table or names lie outside the file;
// kErrorResourceDataNotFound when no section has that name, or the section
// has no bytes in the file (an uninitialised section) or they run past its
// end. The first section of that name counts.
uint32_t FindElfSection(const ReadAtFunction& readAt, uint64_t fileSize, const char* name,
                        uint64_t* offset, uint64_t* size);

// The same for a file open on the descriptor `fd` (read with pread, so its
// position does not move).
uint32_t FindElfSectionInDescriptor(int fd, uint64_t fileSize, const char* name, uint64_t* offset,
                                    uint64_t* size);

// The same for a file named by a path (a file-layer path: '\' separators and
// case-ignoring lookup as in platform/io/file.h). A file that cannot be read
// gives its error code.
uint32_t FindExecutableSection(const char* path, const char* name, uint64_t* offset,
                               uint64_t* size);

}  // namespace Platform
