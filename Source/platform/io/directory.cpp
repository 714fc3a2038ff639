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

struct DirectoryHandleData {
    int fd;
    std::string path;
};

namespace {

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
    while (native.size() > 1 && native.back() == '/') {
        native.pop_back();
    }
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
    *directory = nullptr;
    const std::string found = FindNameAt(parent, name);
    const int fd =
        openat(parent->fd, found.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat st;
        if (err == ENOTDIR && fstatat(parent->fd, found.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            return kErrorCantResolveFilename;
        }
        return OpenError(err);
    }
    return Adopt(fd, parent->path + (parent->path == "/" ? "" : "/") + found, directory);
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

std::string FindNameAt(DirectoryHandle directory, const char* name) {
    if (directory == nullptr || !IsSingleName(name)) {
        return name != nullptr ? name : "";
    }
    struct stat st;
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
        return errno == ENOENT ? kErrorSuccess : ErrorFromErrno(errno);
    }
    info->exists = true;
    info->regular = S_ISREG(st.st_mode);
    info->link = S_ISLNK(st.st_mode);
    info->directory = S_ISDIR(st.st_mode);
    info->device = st.st_dev;
    info->id = st.st_ino;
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
    if (owner != nullptr && geteuid() == 0) {
        // Only the superuser can give a file away; a failure keeps the
        // patch program's own, which is no worse.
        (void)fchown(fd, owner->owner, owner->group);
    }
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
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        const uint32_t error = ErrorFromErrno(errno);
        close(fd);
        return error;
    }
    errno = 0;
    while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names->push_back(entry->d_name);
        }
        errno = 0;
    }
    const uint32_t error = errno != 0 ? ErrorFromErrno(errno) : kErrorSuccess;
    closedir(listing);
    return error;
}

uint32_t FlushFile(FileHandle handle) {
    const int fd = FileDescriptor(handle);
    if (fd < 0) {
        return kErrorInvalidHandle;
    }
    return fdatasync(fd) == 0 ? kErrorSuccess : ErrorFromErrno(errno);
}

uint32_t RenameAt(DirectoryHandle directory, const char* from, const char* to) {
    if (directory == nullptr || !IsSingleName(from) || !IsSingleName(to)) {
        return kErrorInvalidParameter;
    }
    return renameat(directory->fd, from, directory->fd, to) == 0 ? kErrorSuccess
                                                                 : ErrorFromErrno(errno);
}

uint32_t ExchangeAt(DirectoryHandle directory, const char* first, const char* second) {
    if (directory == nullptr || !IsSingleName(first) || !IsSingleName(second)) {
        return kErrorInvalidParameter;
    }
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
    return unlinkat(directory->fd, name, 0) == 0 ? kErrorSuccess : ErrorFromErrno(errno);
}

uint32_t CreateDirectoryAt(DirectoryHandle directory, const char* name, uint32_t mode) {
    if (directory == nullptr || !IsSingleName(name)) {
        return kErrorInvalidParameter;
    }
    return mkdirat(directory->fd, name, static_cast<mode_t>(mode)) == 0 ? kErrorSuccess
                                                                        : ErrorFromErrno(errno);
}

uint32_t FlushDirectory(DirectoryHandle directory) {
    if (directory == nullptr) {
        return kErrorInvalidHandle;
    }
    return fsync(directory->fd) == 0 ? kErrorSuccess : ErrorFromErrno(errno);
}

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
