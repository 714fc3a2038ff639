// Folders held open, and the files inside them reached through the folder
// rather than by path: once a folder is open, nothing done through it can be
// led elsewhere by a link put in place of one of its names meanwhile.
//
// Names given to the *At functions are single components (no separator).
// No function here follows a symbolic link: a link where a folder or file
// is expected is refused with kErrorCantResolveFilename, and one where a
// name is replaced, renamed or deleted is treated as the link itself.
//
// Every function returns an ErrorCode (kErrorSuccess, 0, on success).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/io/file.h"

namespace Platform {

struct DirectoryHandleData;
using DirectoryHandle = DirectoryHandleData*;  // null is never a valid handle

// Opens a folder by a path of the file layer ('\\' or '/', names looked up
// ignoring case); its last component must not be a link.
uint32_t OpenDirectory(const char* path, DirectoryHandle* directory);
// Opens the folder called name inside an open folder (looked up ignoring
// case when no entry has the name exactly); a link is refused.
uint32_t OpenDirectoryAt(DirectoryHandle parent, const char* name, DirectoryHandle* directory);
// Opens an absolute path one component at a time from "/", each by its
// exact name (never ignoring case) and following no link on the way: a link
// anywhere in the path is refused with kErrorCantResolveFilename, a "." or
// ".." component with kErrorBadPathname. The folder reached is the one that
// had the path at the moment each step was taken.
uint32_t OpenDirectoryWithoutLinks(const char* path, DirectoryHandle* directory);
// Opens the folder called exactly name inside an open folder (never ignoring
// case); a link is refused.
uint32_t OpenDirectoryExactAt(DirectoryHandle parent, const char* name, DirectoryHandle* directory);
// A second handle of the same folder, valid wherever the folder has moved.
uint32_t DuplicateDirectory(DirectoryHandle directory, DirectoryHandle* copy);
// Closing also gives up the folder's lock.
uint32_t CloseDirectory(DirectoryHandle directory);
// The path the folder was opened by (separators '/').
std::string DirectoryPath(DirectoryHandle directory);
// Where the open folder is now, links resolved, as the system names it;
// kErrorFileNotFound once it was removed.
uint32_t GetDirectoryRealPath(DirectoryHandle directory, std::string* path);
// The device and number of an open folder: the same pair, the same folder.
uint32_t GetDirectoryId(DirectoryHandle directory, uint64_t* device, uint64_t* id);

// The name of the folder's entry that is name exactly or, when none is,
// ignoring case; name itself when there is no such entry.
std::string FindNameAt(DirectoryHandle directory, const char* name);

struct EntryInformation {
    bool exists = false;
    bool regular = false;  // a regular file (not a link, folder, pipe, device)
    bool link = false;
    bool directory = false;
    uint64_t device = 0;
    uint64_t id = 0;     // the file's number on its device
    uint32_t mode = 0;   // permission bits
    uint32_t links = 0;  // names the file has (hard links)
    uint32_t owner = 0;
    uint32_t group = 0;
};
// What the entry is, without following a link; exists is false (and the
// result kErrorSuccess) when there is none.
uint32_t QueryEntryAt(DirectoryHandle directory, const char* name, EntryInformation* info);

// Creates a new regular file under exactly that name for reading and
// writing, unshared, with the permission bits given: fails with
// kErrorFileExists when anything, a link included, has the name.
uint32_t CreateNewFileAt(DirectoryHandle directory, const char* name, uint32_t mode,
                         FileHandle* handle);
// Opens an existing regular file as OpenFile does (access, share). Opening
// never waits: a pipe, device, socket or folder is refused with
// kErrorAccessDenied and a link with kErrorCantResolveFilename.
uint32_t OpenRegularFileAt(DirectoryHandle directory, const char* name, uint32_t access,
                           uint32_t share, FileHandle* handle);
// Opens a file by path as OpenFile with FileCreation::OpenExisting, but only
// a regular file, and without waiting (as OpenRegularFileAt).
uint32_t OpenRegularFile(const char* path, uint32_t access, uint32_t share, FileHandle* handle);

// The device and number of an open file.
uint32_t GetFileId(FileHandle handle, uint64_t* device, uint64_t* id);
// Sets an open file's permission bits, and where this process may, its
// owner and group. The set-user-ID and set-group-ID bits are never set: new
// content does not inherit the rights that old content ran with.
uint32_t SetFileOwnership(FileHandle handle, uint32_t mode, const EntryInformation* owner);
// Takes an open file's exclusive advisory lock without waiting:
// kErrorSharingViolation while another open of it, in this process or
// another, holds it. Held until every handle of that open is closed, and
// given up when the holding process ends, however it ends.
uint32_t TryLockFile(FileHandle handle);
// Forces an open file's data to the disk.
uint32_t FlushFile(FileHandle handle);

// The names of the folder's entries, "." and ".." left out, in no order.
uint32_t ListDirectoryAt(DirectoryHandle directory, std::vector<std::string>* names);

// Renames inside the folder, replacing what has the new name.
uint32_t RenameAt(DirectoryHandle directory, const char* from, const char* to);
// Makes two names of the folder trade their files in one step; a file
// system that cannot fails with kErrorInvalidFunction.
uint32_t ExchangeAt(DirectoryHandle directory, const char* first, const char* second);
uint32_t DeleteFileAt(DirectoryHandle directory, const char* name);
// Makes a new folder inside the open folder (kErrorFileExists when
// anything has the name).
uint32_t CreateDirectoryAt(DirectoryHandle directory, const char* name, uint32_t mode);
// Forces the folder's entries to the disk.
uint32_t FlushDirectory(DirectoryHandle directory);

// Takes the folder's exclusive lock without waiting: kErrorSharingViolation
// while another open of it, in this process or another, holds the lock.
// Held until the handle is closed.
uint32_t TryLockDirectory(DirectoryHandle directory);

}  // namespace Platform
