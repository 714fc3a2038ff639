/*
 * Works on folders and their entries through open descriptors, so that an operation stays in the
 * folder that was opened even when its path comes to lead elsewhere. Opening a folder ends in
 * Adopt, which makes the handle; the functions ending in At then take that handle and a single
 * entry name. FindNameAt finds a name whose case differs, and for that it searches by the stored
 * path. Files opened here go to AdoptFileDescriptor, which fills in the caller's file handle.
 */
#include "platform/io/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/error_code.h"
#include "platform/io/file_internal.h"
#include "platform/io/path_lookup.h"

namespace Platform {

// The descriptor identifies the folder and is owned until CloseDirectory. The path is the text
// from the time of opening and does not change when the folder is moved.
struct DirectoryHandleData {
    int fd;
    std::string path;
};

namespace {

// Keeps a call inside its folder: a name with a separator, or "..", could lead out of it.
bool IsSingleName(const char* name) {
    return name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr &&
           std::strchr(name, '\\') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

uint32_t OpenError(int err) {
    // O_NOFOLLOW meets a link: ELOOP (a file) or ENOTDIR (a folder expected).
    return err == ELOOP ? kErrorCantResolveFilename : ErrorFromErrno(err);
}

uint32_t Adopt(int fd, const std::string& path, DirectoryHandle* directory) {
    *directory = new DirectoryHandleData{fd, path};
    return kErrorSuccess;
}

// Opens a descriptor of a folder's entry without following a link and
// without waiting, and checks that it is a regular file.
uint32_t OpenRegularDescriptor(int directoryFd, const char* name, uint32_t access, int* fd) {
    // O_NONBLOCK keeps the open of a pipe from waiting for its other side, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    int flags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
    if (access & kFileAccessWrite) {
        flags |= (access & kFileAccessRead) ? O_RDWR : O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    // A pipe with no reader refuses a non-blocking open for writing (ENXIO):
    // it is no regular file either.
    *fd = openat(directoryFd, name, flags);
    if (*fd < 0) {
        return errno == ENXIO ? kErrorAccessDenied : OpenError(errno);
    }
    struct stat st;
    // The descriptor is tested and not the name, so the answer holds for the very file that was
    // opened. A folder opened for reading is turned away here too.
    if (fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(*fd);
        *fd = -1;
        return kErrorAccessDenied;
    }
    const int status = fcntl(*fd, F_GETFL);
    if (status >= 0) {
        fcntl(*fd, F_SETFL, status & ~O_NONBLOCK);
    }
    return kErrorSuccess;
}

// Opens the folder called exactly name inside the folder of a descriptor,
// following no link.
uint32_t OpenFolderDescriptorAt(int parentFd, const char* name, int* fd) {
    *fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (*fd < 0) {
        // Saved first because fstatat may overwrite errno. ENOTDIR comes for a plain file as well
        // as for a link, so a second look tells them apart.
        const int err = errno;
        struct stat st;
        if (err == ENOTDIR && fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            return kErrorCantResolveFilename;
        }
        return OpenError(err);
    }
    return kErrorSuccess;
}

}  // namespace

uint32_t OpenDirectory(const char* path, DirectoryHandle* directory) {
    if (directory == nullptr || path == nullptr) {
        return kErrorInvalidParameter;
    }
    *directory = nullptr;
    std::string native;
    if (uint32_t error = ResolvePath(path, &native); error != kErrorSuccess) {
        return error;
    }
    // With a trailing slash the kernel would follow a link in the last place in spite of
    // O_NOFOLLOW. The root "/" keeps its one slash.
    while (native.size() > 1 && native.back() == '/') {
        native.pop_back();
    }
    // O_NOFOLLOW covers only the last part of the path; links in the folders before it are
    // followed. OpenDirectoryWithoutLinks is the stricter way.
    const int fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat st;
        if (err == ENOTDIR && lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return kErrorCantResolveFilename;
        }
        return OpenError(err);
    }
    return Adopt(fd, native, directory);
}

uint32_t OpenDirectoryAt(DirectoryHandle parent, const char* name, DirectoryHandle* directory) {
    if (directory == nullptr || parent == nullptr || !IsSingleName(name)) {
        return kErrorInvalidParameter;
    }
    return OpenDirectoryExactAt(parent, FindNameAt(parent, name).c_str(), directory);
}

uint32_t OpenDirectoryExactAt(DirectoryHandle parent, const char* name,
                              DirectoryHandle* directory) {
    if (directory == nullptr || parent == nullptr || !IsSingleName(name)) {
        return kErrorInvalidParameter;
    }
    *directory = nullptr;
    int fd = -1;
    if (uint32_t error = OpenFolderDescriptorAt(parent->fd, name, &fd); error != kErrorSuccess) {
        return error;
    }
    // Avoids a double slash: "data" in "/" gives "/data", and in "/home" it gives "/home/data".
    return Adopt(fd, parent->path + (parent->path == "/" ? "" : "/") + name, directory);
}

// Walks down from the root one part at a time, opening each relative to the descriptor before it,
// so a link anywhere in the path is refused. For "/a//b/" it opens a, then b, and stores "/a/b".
uint32_t OpenDirectoryWithoutLinks(const char* path, DirectoryHandle* directory) {
    if (directory == nullptr || path == nullptr || path[0] != '/') {
        return kErrorInvalidParameter;
    }
    *directory = nullptr;
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return ErrorFromErrno(errno);
    }
    std::string opened;
    for (const char* p = path; *p != '\0';) {
        while (*p == '/') {
            ++p;
        }
        const char* end = std::strchr(p, '/');
        const std::string name = end != nullptr ? std::string(p, end) : std::string(p);
        p = end != nullptr ? end : p + name.size();
        if (name.empty()) {
            break;
        }
        if (name == "." || name == "..") {
            close(fd);
            return kErrorBadPathname;
        }
        int next = -1;
        const uint32_t error = OpenFolderDescriptorAt(fd, name.c_str(), &next);
        // The parent is closed whether or not the next open worked, so an error leaves no
        // descriptor behind.
        close(fd);
        if (error != kErrorSuccess) {
            return error;
        }
        fd = next;
        opened += "/" + name;
    }
    return Adopt(fd, opened.empty() ? "/" : opened, directory);
}

uint32_t DuplicateDirectory(DirectoryHandle directory, DirectoryHandle* copy) {
    if (directory == nullptr || copy == nullptr) {
        return kErrorInvalidParameter;
    }
    *copy = nullptr;
    // Opening "." gives an independent open folder, where dup would share the read position and
    // any flock lock with the original.
    const int fd = openat(directory->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return ErrorFromErrno(errno);
    }
    return Adopt(fd, directory->path, copy);
}

uint32_t CloseDirectory(DirectoryHandle directory) {
    if (directory == nullptr) {
        return kErrorInvalidHandle;
    }
    close(directory->fd);
    delete directory;
    return kErrorSuccess;
}

std::string DirectoryPath(DirectoryHandle directory) {
    return directory != nullptr ? directory->path : std::string();
}

uint32_t GetDirectoryRealPath(DirectoryHandle directory, std::string* path) {
    if (directory == nullptr || path == nullptr) {
        return kErrorInvalidParameter;
    }
    // The kernel's name of the descriptor: where the folder is now.
    const std::string link = "/proc/self/fd/" + std::to_string(directory->fd);
    std::string target(4096, '\0');
    const ssize_t n = readlink(link.c_str(), target.data(), target.size());
    // readlink cuts a long target without an error, so a completely filled buffer is taken as too
    // long.
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
        return n < 0 ? ErrorFromErrno(errno) : kErrorFilenameTooLong;
    }
    target.resize(static_cast<size_t>(n));
    struct stat st;
    if (target[0] != '/' || fstat(directory->fd, &st) != 0 || st.st_nlink == 0) {
        return kErrorFileNotFound;  // removed: the name ends in " (deleted)"
    }
    *path = target;
    return kErrorSuccess;
}

// An inode number is unique only within its file system, so compare both values to tell whether
// two handles mean the same folder.
uint32_t GetDirectoryId(DirectoryHandle directory, uint64_t* device, uint64_t* id) {
    struct stat st;
    if (directory == nullptr || device == nullptr || id == nullptr ||
        fstat(directory->fd, &st) != 0) {
        return kErrorInvalidHandle;
    }
    *device = st.st_dev;
    *id = st.st_ino;
    return kErrorSuccess;
}

std::string FindNameAt(DirectoryHandle directory, const char* name) {
    if (directory == nullptr || !IsSingleName(name)) {
        return name != nullptr ? name : "";
    }
    struct stat st;
    // An exact match wins over one that differs in case. A link counts as present even when its
    // target is missing.
    if (fstatat(directory->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return name;
    }
    std::optional<std::string> found = FindNameIgnoringCase(directory->path, name);
    return found ? *found : std::string(name);
}

uint32_t QueryEntryAt(DirectoryHandle directory, const char* name, EntryInformation* info) {
    if (directory == nullptr || info == nullptr || !IsSingleName(name)) {
        return kErrorInvalidParameter;
    }
    *info = EntryInformation();
    struct stat st;
    if (fstatat(directory->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // A missing entry is no error: the call succeeds with info at its defaults, so look at
        // exists before the other fields.
        return errno == ENOENT ? kErrorSuccess : ErrorFromErrno(errno);
    }
    info->exists = true;
    info->regular = S_ISREG(st.st_mode);
    info->link = S_ISLNK(st.st_mode);
    info->directory = S_ISDIR(st.st_mode);
    info->device = st.st_dev;
    info->id = st.st_ino;
    // Drops the file type bits: 0100644 becomes 0644.
    info->mode = st.st_mode & 07777;
    info->links = static_cast<uint32_t>(st.st_nlink);
    info->owner = st.st_uid;
    info->group = st.st_gid;
    return kErrorSuccess;
}

uint32_t CreateNewFileAt(DirectoryHandle directory, const char* name, uint32_t mode,
                         FileHandle* handle) {
    if (handle == nullptr || directory == nullptr || !IsSingleName(name)) {
        return kErrorInvalidParameter;
    }
    *handle = nullptr;
    // O_EXCL makes the test and the creation one step and refuses a link under that name too. The
    // umask of the process may take further bits from mode.
    const int fd =
        openat(directory->fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
               static_cast<mode_t>(mode & 0777));
    if (fd < 0) {
        return errno == EEXIST ? kErrorFileExists : OpenError(errno);
    }
    return AdoptFileDescriptor(fd, kFileAccessRead | kFileAccessWrite, 0, handle);
}

uint32_t OpenRegularFileAt(DirectoryHandle directory, const char* name, uint32_t access,
                           uint32_t share, FileHandle* handle) {
    if (handle == nullptr || directory == nullptr || !IsSingleName(name)) {
        return kErrorInvalidParameter;
    }
    *handle = nullptr;
    int fd = -1;
    if (uint32_t error = OpenRegularDescriptor(directory->fd, name, access, &fd);
        error != kErrorSuccess) {
        return error;
    }
    return AdoptFileDescriptor(fd, access & (kFileAccessRead | kFileAccessWrite), share, handle);
}

uint32_t OpenRegularFile(const char* path, uint32_t access, uint32_t share, FileHandle* handle) {
    if (handle == nullptr || path == nullptr) {
        return kErrorInvalidParameter;
    }
    *handle = nullptr;
    std::string native;
    if (uint32_t error = ResolvePath(path, &native); error != kErrorSuccess) {
        return error;
    }
    // "/a/b" gives the folder "/a/" and the name "b"; a name without a slash is opened in ".".
    // Links among the folders are followed, but not one in the last part.
    const size_t slash = native.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : native.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
    const int directoryFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd < 0) {
        return ErrorFromErrno(errno);
    }
    int fd = -1;
    uint32_t error = OpenRegularDescriptor(directoryFd, name.c_str(), access, &fd);
    close(directoryFd);
    if (error != kErrorSuccess) {
        return error;
    }
    return AdoptFileDescriptor(fd, access & (kFileAccessRead | kFileAccessWrite), share, handle);
}

uint32_t GetFileId(FileHandle handle, uint64_t* device, uint64_t* id) {
    const int fd = FileDescriptor(handle);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        return kErrorInvalidHandle;
    }
    *device = st.st_dev;
    *id = st.st_ino;
    return kErrorSuccess;
}

uint32_t SetFileOwnership(FileHandle handle, uint32_t mode, const EntryInformation* owner) {
    const int fd = FileDescriptor(handle);
    if (fd < 0) {
        return kErrorInvalidHandle;
    }
    // The owner changes before the mode: the other way round, mode 0640 would for a moment let the
    // old group read the file.
    if (owner != nullptr && geteuid() == 0) {
        // Only the superuser can give a file away; a failure keeps the
        // patch program's own, which is no worse.
        (void)fchown(fd, owner->owner, owner->group);
    }
    // The mask drops the set-user and set-group bits but keeps the sticky one: 04755 becomes 0755.
    if (fchmod(fd, static_cast<mode_t>(mode & 01777)) != 0) {
        return ErrorFromErrno(errno);
    }
    return kErrorSuccess;
}

uint32_t TryLockFile(FileHandle handle) {
    const int fd = FileDescriptor(handle);
    if (fd < 0) {
        return kErrorInvalidHandle;
    }
    // The lock is advisory and belongs to the opened file, not to the process: a second, separate
    // open of the same file is refused even within this process.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return kErrorSharingViolation;
        }
        if (errno != EINTR) {
            return ErrorFromErrno(errno);
        }
    }
    return kErrorSuccess;
}

uint32_t ListDirectoryAt(DirectoryHandle directory, std::vector<std::string>* names) {
    if (directory == nullptr || names == nullptr) {
        return kErrorInvalidParameter;
    }
    names->clear();
    // A descriptor of its own, read from the start: the handle's stays as it is.
    const int fd = openat(directory->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return ErrorFromErrno(errno);
    }
    // On success the listing owns fd and closedir closes it; only when fdopendir fails is it
    // closed by hand.
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        const uint32_t error = ErrorFromErrno(errno);
        close(fd);
        return error;
    }
    // readdir returns null both at the end and on an error, and only errno tells which. It is
    // cleared again after each entry because push_back may change it.
    errno = 0;
    while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names->push_back(entry->d_name);
        }
        errno = 0;
    }
    // Taken before closedir, which may change errno. After an error names keeps the entries read
    // so far.
    const uint32_t error = errno != 0 ? ErrorFromErrno(errno) : kErrorSuccess;
    closedir(listing);
    return error;
}

uint32_t FlushFile(FileHandle handle) {
    const int fd = FileDescriptor(handle);
    if (fd < 0) {
        return kErrorInvalidHandle;
    }
    // fdatasync writes the contents and the size but may leave out the times. The name of a new
    // file needs FlushDirectory.
    return fdatasync(fd) == 0 ? kErrorSuccess : ErrorFromErrno(errno);
}

uint32_t RenameAt(DirectoryHandle directory, const char* from, const char* to) {
    if (directory == nullptr || !IsSingleName(from) || !IsSingleName(to)) {
        return kErrorInvalidParameter;
    }
    // An existing file under the new name is replaced in one step, with no moment at which the
    // name is missing.
    return renameat(directory->fd, from, directory->fd, to) == 0 ? kErrorSuccess
                                                                 : ErrorFromErrno(errno);
}

uint32_t ExchangeAt(DirectoryHandle directory, const char* first, const char* second) {
    if (directory == nullptr || !IsSingleName(first) || !IsSingleName(second)) {
        return kErrorInvalidParameter;
    }
    // Both names must exist already. kErrorInvalidFunction lets a caller tell a system without
    // this exchange from other failures.
    if (renameat2(directory->fd, first, directory->fd, second, RENAME_EXCHANGE) == 0) {
        return kErrorSuccess;
    }
    return errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ? kErrorInvalidFunction
                                                                     : ErrorFromErrno(errno);
}

uint32_t DeleteFileAt(DirectoryHandle directory, const char* name) {
    if (directory == nullptr || !IsSingleName(name)) {
        return kErrorInvalidParameter;
    }
    // With flags 0 a folder is refused, and a link is removed itself, not its target.
    return unlinkat(directory->fd, name, 0) == 0 ? kErrorSuccess : ErrorFromErrno(errno);
}

uint32_t CreateDirectoryAt(DirectoryHandle directory, const char* name, uint32_t mode) {
    if (directory == nullptr || !IsSingleName(name)) {
        return kErrorInvalidParameter;
    }
    return mkdirat(directory->fd, name, static_cast<mode_t>(mode)) == 0 ? kErrorSuccess
                                                                        : ErrorFromErrno(errno);
}

// Needed after creating, renaming or deleting entries if the change is to survive a crash;
// flushing a file does not cover its name.
uint32_t FlushDirectory(DirectoryHandle directory) {
    if (directory == nullptr) {
        return kErrorInvalidHandle;
    }
    return fsync(directory->fd) == 0 ? kErrorSuccess : ErrorFromErrno(errno);
}

// Follows the rules of TryLockFile. A handle from DuplicateDirectory is a separate open and is
// refused while this one holds the lock.
uint32_t TryLockDirectory(DirectoryHandle directory) {
    if (directory == nullptr) {
        return kErrorInvalidHandle;
    }
    while (flock(directory->fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return kErrorSharingViolation;
        }
        if (errno != EINTR) {
            return ErrorFromErrno(errno);
        }
    }
    return kErrorSuccess;
}

}  // namespace Platform
