// Files: open with creation dispositions and share modes, read, write,
// 64-bit seek, truncation, duplicated handles, full paths, and the few path
// operations the engine needs.
//
// Paths are UTF-8 and accept '\' as well as '/'. When a path does not name
// an existing entry exactly, each component that does not exist is looked up
// again ignoring case (simple Unicode case folding); an exact name always
// wins. A path that begins with a drive letter ("Q:...") names an unknown
// drive and fails.
//
// Share modes are enforced between the handles of this process: an open that
// asks for access another handle does not share, or that does not share the
// access another handle holds, fails with kErrorSharingViolation. Other
// processes are not bound by them.
//
// Every function returns an ErrorCode (kErrorSuccess, 0, on success).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

struct FileHandleData;
using FileHandle = FileHandleData*;  // null is never a valid handle

enum FileAccess : uint32_t {
    kFileAccessRead = 0x1,
    kFileAccessWrite = 0x2,
};

enum FileShare : uint32_t {
    kFileShareRead = 0x1,
    kFileShareWrite = 0x2,
    kFileShareDelete = 0x4,
};

enum class FileCreation : uint32_t {
    CreateNew = 1,         // fails with kErrorFileExists when the file exists
    CreateAlways = 2,      // creates, or truncates an existing file
    OpenExisting = 3,      // fails with kErrorFileNotFound when missing
    OpenAlways = 4,        // opens, or creates a missing file
    TruncateExisting = 5,  // opens an existing file and truncates it (needs write access)
};

enum FileSeekOrigin : uint32_t {
    kFileBegin = 0,
    kFileCurrent = 1,
    kFileEnd = 2,
};

uint32_t OpenFile(const char* path, uint32_t access, uint32_t share, FileCreation creation,
                  FileHandle* handle);
// Creates a new file under exactly the name given (separators converted, no
// case-ignoring lookup of any part) and opens it for writing, unshared; fails
// with kErrorFileExists when anything has that name. For names a program
// makes up itself, such as temporaries beside a file: no folder listing is
// read, however many such files a folder receives.
uint32_t CreateNewFileExact(const char* path, uint32_t access, FileHandle* handle);
uint32_t CloseFile(FileHandle handle);

// Transfers the whole count unless the end of the file or an error comes
// first; *transferred receives what was moved in either case.
uint32_t ReadFile(FileHandle handle, void* buffer, uint32_t count, uint32_t* transferred);
// As ReadFile, from an offset (counted from a section's first byte for a
// section), without using or moving the handle's position: several threads
// may read one handle at once.
uint32_t ReadFileAt(FileHandle handle, uint64_t offset, void* buffer, uint32_t count,
                    uint32_t* transferred);
uint32_t WriteFile(FileHandle handle, const void* buffer, uint32_t count, uint32_t* transferred);
// A count that grows before every change this process makes to the bytes or
// the length of a file through these functions (writes, SetEndOfFile, copies
// into a file, an open that empties a file). A cache of a file's bytes that
// saw the same count before and after holds bytes no such change touched.
uint64_t GetFileChangeCount();

uint32_t GetFileSize(FileHandle handle, uint64_t* size);
// Moves the position; a resulting position below 0 fails with
// kErrorNegativeSeek and leaves the position alone. *position may be null.
uint32_t SeekFile(FileHandle handle, int64_t offset, uint32_t origin, uint64_t* position);
// Cuts or extends the file at the current position.
uint32_t SetEndOfFile(FileHandle handle);
// A second handle on the same open file, sharing its position and access.
uint32_t DuplicateFileHandle(FileHandle handle, FileHandle* copy);
// Copies `count` bytes of `source` from `offset` on (its position does not
// move) to `target` at its position (which moves past them), inside the
// system where it can, else through a buffer. Offsets of a section handle
// count from the section's start; the bytes must lie inside it.
// *copied (may be null) receives what was copied, also on failure.
uint32_t CopyFileData(FileHandle source, uint64_t offset, FileHandle target, uint64_t count,
                      uint64_t* copied);

// The absolute form of a path, resolved against the current directory
// without touching the file system: separators become '/', "." and ".."
// components are folded away, a trailing separator is kept.
// *fileNamePos (may be null) receives where the last component begins.
uint32_t GetFullPathName(const char* path, std::string* fullPath, size_t* fileNamePos);

enum DriveType : uint32_t {
    kDriveUnknown = 0,
    kDriveNoRootDir = 1,
    kDriveFixed = 3,
};
// The type of the drive whose root is given ("Q:\"). This system has no
// drives: every drive letter is unknown; "/" and "\" are the fixed root.
uint32_t GetDriveType(const char* root);

// The path the system uses for a file-layer path: separators converted and
// components whose case differs resolved as described above. A path whose
// tail does not exist keeps that tail as given. Fails for a drive path.
uint32_t ResolvePath(const char* path, std::string* nativePath);

enum FileAttribute : uint32_t {
    kFileAttributeReadOnly = 0x1,
    kFileAttributeDirectory = 0x10,
    kFileAttributeNormal = 0x80,
    kFileAttributeReparsePoint = 0x400,  // the path's last component is a symbolic link
};

struct FileInformation {
    uint32_t attributes = 0;
    uint64_t size = 0;
    int64_t lastWriteNanoseconds = 0;  // since 1970-01-01 UTC
    int64_t lastAccessNanoseconds = 0;
    // The birth time where the file system records it, else the last change
    // of the entry's status.
    int64_t creationNanoseconds = 0;
};

uint32_t QueryFileInformation(const char* path, FileInformation* info);
// Fails with kErrorSharingViolation while a handle of this process has the
// file open without kFileShareDelete.
uint32_t DeleteFile(const char* path);
uint32_t MoveFile(const char* existingPath, const char* newPath);
uint32_t CreateDirectory(const char* path);
uint32_t RemoveDirectory(const char* path);
// The names in a directory ("." and ".." left out), unsorted.
uint32_t ListDirectory(const char* path, std::vector<std::string>* names);

// One entry of a directory and whether it is a directory (a symbolic link
// counts as what it points at; a broken link as a file).
struct DirectoryEntry {
    std::string name;
    bool isDirectory = false;
};
// The entries of a directory ("." and ".." left out), sorted by name (byte
// order of the UTF-8 names), so that listings do not depend on the order in
// which the file system keeps them.
uint32_t ListDirectoryEntries(const char* path, std::vector<DirectoryEntry>* entries);

// A new handle on the process's standard input (which 0) or standard output
// (which 1), with the given access (kFileAccess*). The stream stays open for
// the process when the handle is closed.
uint32_t OpenStandardStream(uint32_t which, uint32_t access, FileHandle* handle);

// The last-write time of an open file (nanoseconds since 1970-01-01 UTC), and
// setting it (the access time is left alone).
uint32_t GetFileWriteTime(FileHandle handle, int64_t* nanoseconds);
uint32_t SetFileWriteTime(FileHandle handle, int64_t nanoseconds);

// Opens the section called `sectionName` of an executable file (see
// platform/io/executable_section.h) for reading, as a file of its own: its size
// is the section's size, positions count from the section's first byte,
// reads stop at its end, and writing or cutting it is refused. A duplicated
// handle sees the same section. Sharing is checked as OpenFile checks a
// read access with the given share bits. A file without such a section
// fails with kErrorResourceDataNotFound, one that is no executable file with
// kErrorBadExeFormat.
uint32_t OpenFileSection(const char* path, const char* sectionName, uint32_t share,
                         FileHandle* handle);

// Puts the file `replacement` in the place of the file `replaced` in one
// step, so that the name always leads to the old or the new file, never to
// nothing. Both must be in one file system (normally one folder). With a
// `backup` name (null for none) the old file is kept under it; a backup name
// that exists fails with kErrorAlreadyExists. A backup name equal to
// `replacement` makes the two files trade names, the old one staying under
// the replacement's name; a file system that cannot trade names fails with
// kErrorInvalidFunction. Fails with
// kErrorSharingViolation while a handle of this process holds either file
// open without kFileShareDelete, and with kErrorFileNotFound when `replaced`
// or `replacement` does not exist. The new file takes over the old one's
// permissions and, where this process may give them, its owner and group.
// On failure the old file is unchanged.
uint32_t ReplaceFile(const char* replaced, const char* replacement, const char* backup);

}  // namespace Platform
