/*
 * Implements the file layer on POSIX calls, with sharing rules between the opens of this process
 * that the system itself does not enforce. Paths go through ResolvePath, except in
 * CreateNewFileExact and GetFullPathName, and opens by path end in OpenNative, which checks the
 * new open against a table keyed by device and inode. One mutex guards that table, the set of live
 * handles and the check-then-act steps of opening, deleting, moving and replacing; reading,
 * writing and seeking do not take it. A handle may carry a window that limits it to one section of
 * a file, in which case its position is kept here and not in the descriptor. Writes, cuts and
 * copies raise a counter that callers can compare to notice changes.
 */
#include "platform/io/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <map>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/core/error_code.h"
#include "platform/io/executable_section.h"
#include "platform/io/file_internal.h"
#include "platform/io/path_lookup.h"

namespace Platform {

// One open of a file; duplicated handles share it.
struct ShareEntry {
    uint32_t access;
    uint32_t share;
    // CloseFile drops the entry when this count reaches 0, so a duplicate keeps the sharing rules
    // in force after the first handle is closed.
    int handles;
};

// The section of a file that a handle sees: `size` bytes from `start`. The
// handle's position lives here (counted from `start`), shared with its
// duplicates as a file position is; reads go to that place directly.
struct FileWindow {
    uint64_t start = 0;
    uint64_t size = 0;
    // May lie beyond size after a seek; ReadFile then gives 0 bytes and no error.
    std::atomic<uint64_t> position{0};
};

struct FileHandleData {
    int fd;
    uint32_t access;
    // Taken from the open descriptor, so CloseFile finds the entry in the table even after the
    // file was renamed or deleted.
    std::pair<dev_t, ino_t> fileId;
    // Shared by the duplicates of one open and deleted by CloseFile along with the last of them.
    ShareEntry* entry;
    std::shared_ptr<FileWindow> window;  // null for a whole file
};

namespace {

// Guards ShareTable, LiveHandles and the handle counts of the entries. It is not recursive, so a
// function that holds it must not call OpenFile, CloseFile or another function that locks it.
std::mutex g_shareMutex;
// Raised before the change is tried, so a write that fails part way, or entirely, is counted as
// well.
std::atomic<uint64_t> g_fileChangeCount{0};

void NoteFileChange() {
    g_fileChangeCount.fetch_add(1, std::memory_order_acq_rel);
}

// The opens of each file of this process, by device and inode.
std::map<std::pair<dev_t, ino_t>, std::vector<ShareEntry*>>& ShareTable() {
    // Allocated once and never destroyed, so files can still be closed by destructors that run
    // while the program ends.
    static auto* table = new std::map<std::pair<dev_t, ino_t>, std::vector<ShareEntry*>>;
    return *table;
}

// Lets CloseFile, DuplicateFileHandle and FileDescriptor refuse a pointer that is not an open
// handle without reading through it. The reading, writing and seeking functions test for null
// alone, so their callers must pass a handle that is still open.
std::unordered_set<FileHandle>& LiveHandles() {
    static auto* handles = new std::unordered_set<FileHandle>;
    return *handles;
}

// A handle without data access takes part in no sharing check.
bool Conflicts(const ShareEntry& open, uint32_t access, uint32_t share) {
    // An access of 0 means neither reading nor writing was asked for.
    if (access == 0 || open.access == 0) {
        return false;
    }
    // Checked both ways: what the new open wants must be shared by the existing one, and what the
    // existing one does must be shared by the new one. If a file is open for reading and shares
    // reading alone, a new open for writing conflicts, even when it shares everything itself.
    return ((access & kFileAccessRead) && !(open.share & kFileShareRead)) ||
           ((access & kFileAccessWrite) && !(open.share & kFileShareWrite)) ||
           ((open.access & kFileAccessRead) && !(share & kFileShareRead)) ||
           ((open.access & kFileAccessWrite) && !(share & kFileShareWrite));
}

// True when a handle of this process has the file open without sharing
// deletion. Called with g_shareMutex held.
bool OpenWithoutDeleteShare(const std::string& nativePath) {
    struct stat st;
    // lstat looks at the entry itself, as unlink and rename do, and not at what a link points to.
    // A missing entry gives false and leaves the error to the caller's own call.
    if (lstat(nativePath.c_str(), &st) != 0) {
        return false;
    }
    auto it = ShareTable().find({st.st_dev, st.st_ino});
    if (it == ShareTable().end()) {
        return false;
    }
    for (const ShareEntry* entry : it->second) {
        if (entry->access != 0 && !(entry->share & kFileShareDelete)) {
            return true;
        }
    }
    return false;
}

// Works on the text alone and ignores trailing slashes: "/a/b/" gives "/a", "/a" gives "/", and a
// bare "a" gives ".".
std::string ParentOf(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') {
        --end;
    }
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A missing entry is "file not found" when its directory exists and "path
// not found" when the directory is missing too.
uint32_t MissingEntryError(const std::string& nativePath) {
    struct stat st;
    std::string parent = ParentOf(nativePath);
    // stat follows links, so a parent reached through a link to a folder counts as existing.
    if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return kErrorPathNotFound;
    }
    return kErrorFileNotFound;
}

// errnoValue must be saved by the caller or passed directly, since the lookup of the parent makes
// system calls that can change errno.
uint32_t PathError(int errnoValue, const std::string& nativePath) {
    return errnoValue == ENOENT ? MissingEntryError(nativePath) : ErrorFromErrno(errnoValue);
}

}  // namespace

namespace {

// Opens a native path with the open flags of a creation disposition: the
// common end of OpenFile and CreateNewFileExact.
uint32_t OpenNative(const std::string& native, uint32_t access, uint32_t share, int flags,
                    bool truncates, FileHandle* handle) {
    // A cut needs a writable descriptor even when the caller asked for no write access; the
    // handle's own access stays as asked, so WriteFile still refuses it.
    const bool writes = (access & kFileAccessWrite) || truncates;
    if (writes) {
        flags |= (access & kFileAccessRead) ? O_RDWR : O_WRONLY;
    } else if (access == 0 && !(flags & O_CREAT)) {
        // O_PATH gives a descriptor that identifies the file without opening its contents, so no
        // read permission on the file is needed. Creating needs a real open, hence the test for
        // O_CREAT.
        flags |= O_PATH;
    } else {
        flags |= O_RDONLY;
    }

    // Held from the open until the entry is listed, so two threads cannot both pass the sharing
    // check for conflicting opens.
    std::lock_guard<std::mutex> lock(g_shareMutex);
    // O_TRUNC is left out on purpose of order: the file is cut further down, after the sharing
    // check, so a refused open leaves the contents as they were. The process's umask takes its
    // bits from 0666.
    int fd = open(native.c_str(), flags, 0666);
    if (fd < 0) {
        int err = errno;
        return err == EEXIST ? kErrorFileExists : PathError(err, native);
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        uint32_t error = ErrorFromErrno(errno);
        close(fd);
        return error;
    }
    // A folder can be opened for reading by the system, so it has to be refused here.
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        return kErrorAccessDenied;
    }
    const std::pair<dev_t, ino_t> fileId{st.st_dev, st.st_ino};
    // Looking up with [] makes an empty list for a file not yet open. A failure below must remove
    // such a list again, or the table would keep a key without opens.
    auto& opens = ShareTable()[fileId];
    // Cutting the file counts as writing it.
    const uint32_t checkedAccess =
        access | (truncates ? static_cast<uint32_t>(kFileAccessWrite) : 0u);
    for (const ShareEntry* open : opens) {
        if (Conflicts(*open, checkedAccess, share)) {
            if (opens.empty()) {
                ShareTable().erase(fileId);
            }
            close(fd);
            return kErrorSharingViolation;
        }
    }
    // Cutting a file that is already empty changes nothing and is not counted.
    if (truncates && st.st_size != 0) {
        NoteFileChange();
    }
    if (truncates && st.st_size != 0 && ftruncate(fd, 0) != 0) {
        uint32_t error = ErrorFromErrno(errno);
        if (opens.empty()) {
            ShareTable().erase(fileId);
        }
        close(fd);
        return error;
    }
    // The entry records the access asked for, not the write that the cut counted as, because the
    // cut is finished by now and later opens need not share it.
    auto* entry = new ShareEntry{access, share, 1};
    opens.push_back(entry);
    auto* data = new FileHandleData{fd, access, fileId, entry, nullptr};
    LiveHandles().insert(data);
    *handle = data;
    return kErrorSuccess;
}

}  // namespace

// Takes over fd: on failure it is closed here, and on success CloseFile closes it, so the caller
// must not close it either way. handle must not be null. The access bits are taken as given and
// not compared with the mode the descriptor was opened in, so the caller must pass matching ones.
uint32_t AdoptFileDescriptor(int fd, uint32_t access, uint32_t share, FileHandle* handle) {
    *handle = nullptr;
    std::lock_guard<std::mutex> lock(g_shareMutex);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        uint32_t error = ErrorFromErrno(errno);
        close(fd);
        return error;
    }
    const std::pair<dev_t, ino_t> fileId{st.st_dev, st.st_ino};
    auto& opens = ShareTable()[fileId];
    for (const ShareEntry* open : opens) {
        if (Conflicts(*open, access, share)) {
            // The list needs no clean-up here, as a conflict means that it holds at least one
            // entry.
            close(fd);
            return kErrorSharingViolation;
        }
    }
    auto* entry = new ShareEntry{access, share, 1};
    opens.push_back(entry);
    auto* data = new FileHandleData{fd, access, fileId, entry, nullptr};
    LiveHandles().insert(data);
    *handle = data;
    return kErrorSuccess;
}

// The descriptor still belongs to the handle: the caller must not close it, and it is of use only
// while the handle stays open. A null or closed handle gives -1.
int FileDescriptor(FileHandle handle) {
    std::lock_guard<std::mutex> lock(g_shareMutex);
    return handle != nullptr && LiveHandles().count(handle) != 0 ? handle->fd : -1;
}

uint32_t OpenFile(const char* path, uint32_t access, uint32_t share, FileCreation creation,
                  FileHandle* handle) {
    if (handle == nullptr) {
        return kErrorInvalidParameter;
    }
    *handle = nullptr;
    // Unknown bits are dropped here, so the sharing check and the stored entry see the known ones
    // alone.
    access &= kFileAccessRead | kFileAccessWrite;
    share &= kFileShareRead | kFileShareWrite | kFileShareDelete;
    int flags = O_CLOEXEC | O_NOCTTY;
    bool truncates = false;
    switch (creation) {
        case FileCreation::CreateNew:
            flags |= O_CREAT | O_EXCL;
            break;
        // Keeps an existing file and cuts it, so its inode, owner and permissions stay; a new file
        // is made when there is none.
        case FileCreation::CreateAlways:
            flags |= O_CREAT;
            truncates = true;
            break;
        case FileCreation::OpenExisting:
            break;
        case FileCreation::OpenAlways:
            flags |= O_CREAT;
            break;
        // Unlike CreateAlways, this requires write access from the caller, and it fails for a
        // missing file because O_CREAT is not set.
        case FileCreation::TruncateExisting:
            if (!(access & kFileAccessWrite)) {
                return kErrorInvalidParameter;
            }
            truncates = true;
            break;
        default:
            return kErrorInvalidParameter;
    }
    std::string native;
    if (uint32_t error = ResolvePath(path, &native); error != kErrorSuccess) {
        return error;
    }
    return OpenNative(native, access, share, flags, truncates, handle);
}

uint32_t CreateNewFileExact(const char* path, uint32_t access, FileHandle* handle) {
    if (handle == nullptr || path == nullptr) {
        return kErrorInvalidParameter;
    }
    *handle = nullptr;
    // ResolvePath is not used in this function, since its lookup ignoring case could find another
    // spelling; drive paths and separators are therefore handled here.
    if (path[0] == '\0' || IsDrivePath(path)) {
        return kErrorPathNotFound;
    }
    access &= kFileAccessRead | kFileAccessWrite;
    std::string native = path;
    for (char& c : native) {
        if (c == '\\') {
            c = '/';
        }
    }
    // With O_CREAT and O_EXCL together the system refuses an existing name, a link included, in
    // the same step that would create the file.
    const int flags = O_CLOEXEC | O_NOCTTY | O_CREAT | O_EXCL;
    // Write access is added whatever was asked for, and the share of 0 makes later opens for
    // reading or writing in this process conflict until the handle is closed.
    return OpenNative(native, access | kFileAccessWrite, 0, flags, false, handle);
}

uint32_t CloseFile(FileHandle handle) {
    std::lock_guard<std::mutex> lock(g_shareMutex);
    // Leaving the live set is the test and the removal in one, so of two threads closing the same
    // handle one gets kErrorInvalidHandle.
    if (handle == nullptr || LiveHandles().erase(handle) == 0) {
        return kErrorInvalidHandle;
    }
    if (--handle->entry->handles == 0) {
        auto it = ShareTable().find(handle->fileId);
        // The entry of a standard stream is not in the table, so the lookup, or the erase within a
        // list found for the same file, may find nothing.
        if (it != ShareTable().end()) {
            std::erase(it->second, handle->entry);
            if (it->second.empty()) {
                ShareTable().erase(it);
            }
        }
        delete handle->entry;
    }
    // Each duplicate has a descriptor of its own, so this one is closed even while the entry lives
    // on for others.
    close(handle->fd);
    delete handle;
    return kErrorSuccess;
}

// Reads until `count` bytes are in, the end of the file or an error; at -1
// reads from the descriptor's position, otherwise from `at` with pread.
static uint32_t ReadFully(int fd, unsigned char* bytes, uint32_t count, int64_t at,
                          uint32_t* done) {
    // done grows with each part that arrives, so after an error it still tells the caller how many
    // bytes are valid.
    while (*done < count) {
        ssize_t n = at < 0 ? read(fd, bytes + *done, count - *done)
                           : pread(fd, bytes + *done, count - *done, off_t(at + *done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ErrorFromErrno(errno);
        }
        if (n == 0) {
            break;
        }
        *done += static_cast<uint32_t>(n);
    }
    return kErrorSuccess;
}

// Leaves the handle's position alone, for whole files and sections alike, because the reading is
// done with pread. Reaching the end is no error: transferred is then less than count.
uint32_t ReadFileAt(FileHandle handle, uint64_t offset, void* buffer, uint32_t count,
                    uint32_t* transferred) {
    uint32_t done = 0;
    uint32_t error = kErrorSuccess;
    if (handle == nullptr) {
        error = kErrorInvalidHandle;
    } else if (!(handle->access & kFileAccessRead)) {
        error = kErrorAccessDenied;
    } else if (buffer == nullptr && count != 0) {
        error = kErrorInvalidParameter;
    } else if (offset > uint64_t(INT64_MAX)) {
        // An offset above INT64_MAX would turn negative as a signed file offset, and ReadFully
        // takes a negative place to mean the current position.
        error = kErrorNegativeSeek;
    } else {
        uint64_t start = 0;
        if (handle->window) {
            const FileWindow& window = *handle->window;
            // Cuts the request at the end of the section, so bytes behind it in the file are not
            // given out. In a section of 100 bytes, 20 bytes at offset 90 become 10, and an offset
            // of 100 or more gives 0 bytes with success.
            count = offset >= window.size
                        ? 0
                        : uint32_t(std::min<uint64_t>(count, window.size - offset));
            start = window.start;
        }
        if (count != 0) {
            error = ReadFully(handle->fd, static_cast<unsigned char*>(buffer), count,
                              int64_t(start + offset), &done);
        }
    }
    if (transferred != nullptr) {
        *transferred = done;
    }
    return error;
}

// Reads from the position and moves it by the bytes read. For a whole file the position is the
// descriptor's own, which the system shares between duplicates; for a section it is the one in the
// shared window.
uint32_t ReadFile(FileHandle handle, void* buffer, uint32_t count, uint32_t* transferred) {
    uint32_t done = 0;
    uint32_t error = kErrorSuccess;
    if (handle == nullptr) {
        error = kErrorInvalidHandle;
    } else if (!(handle->access & kFileAccessRead)) {
        error = kErrorAccessDenied;
    } else if (buffer == nullptr && count != 0) {
        error = kErrorInvalidParameter;
    } else if (handle->window) {
        FileWindow& window = *handle->window;
        const uint64_t position = window.position.load();
        // With a section of 100 bytes and the position at 90, a request for 20 is cut to 10; at
        // 100 or beyond it becomes 0.
        if (position < window.size && window.size - position < count) {
            count = uint32_t(window.size - position);
        } else if (position >= window.size) {
            count = 0;
        }
        error = ReadFully(handle->fd, static_cast<unsigned char*>(buffer), count,
                          int64_t(window.start + position), &done);
        // Stored after an error too, so the position moves past the bytes that did arrive.
        window.position.store(position + done);
    } else {
        error = ReadFully(handle->fd, static_cast<unsigned char*>(buffer), count, -1, &done);
    }
    if (transferred != nullptr) {
        *transferred = done;
    }
    return error;
}

// Writes at the descriptor's position and repeats short writes until count is reached. Sections
// need no case of their own, since OpenFileSection opens for reading alone and such a handle stops
// at the access check. After an error, transferred holds the bytes written before it.
uint32_t WriteFile(FileHandle handle, const void* buffer, uint32_t count, uint32_t* transferred) {
    uint32_t done = 0;
    uint32_t error = kErrorSuccess;
    if (handle == nullptr) {
        error = kErrorInvalidHandle;
    } else if (!(handle->access & kFileAccessWrite)) {
        error = kErrorAccessDenied;
    } else if (buffer == nullptr && count != 0) {
        error = kErrorInvalidParameter;
    } else {
        if (count != 0) {
            // Counted once for the call, before the first byte goes out, so a reader of the
            // counter cannot see new data under the old count.
            NoteFileChange();
        }
        const auto* bytes = static_cast<const unsigned char*>(buffer);
        while (done < count) {
            ssize_t n = write(handle->fd, bytes + done, count - done);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                error = ErrorFromErrno(errno);
                break;
            }
            // Without this a write that takes no bytes would repeat for ever.
            if (n == 0) {
                error = kErrorDiskFull;
                break;
            }
            done += static_cast<uint32_t>(n);
        }
    }
    if (transferred != nullptr) {
        *transferred = done;
    }
    return error;
}

// Two equal results mean that no write, cut or copy was begun through this layer in between.
// Changes by other processes, and deleting, moving or replacing files, do not raise it.
uint64_t GetFileChangeCount() {
    return g_fileChangeCount.load(std::memory_order_acquire);
}

uint32_t GetFileSize(FileHandle handle, uint64_t* size) {
    if (handle == nullptr || size == nullptr) {
        return handle == nullptr ? kErrorInvalidHandle : kErrorInvalidParameter;
    }
    // A section's size is fixed when it is opened and does not follow later changes of the file.
    if (handle->window) {
        *size = handle->window->size;
        return kErrorSuccess;
    }
    struct stat st;
    if (fstat(handle->fd, &st) != 0) {
        return ErrorFromErrno(errno);
    }
    *size = static_cast<uint64_t>(st.st_size);
    return kErrorSuccess;
}

uint32_t SeekFile(FileHandle handle, int64_t offset, uint32_t origin, uint64_t* position) {
    if (handle == nullptr) {
        return kErrorInvalidHandle;
    }
    int whence;
    switch (origin) {
        case kFileBegin:
            whence = SEEK_SET;
            break;
        case kFileCurrent:
            whence = SEEK_CUR;
            break;
        case kFileEnd:
            whence = SEEK_END;
            break;
        default:
            return kErrorInvalidParameter;
    }
    // The descriptor's own position is not used for a section. For one of 500 bytes that starts at
    // 1000 in the file, kFileEnd with -100 gives position 400, which ReadFile turns into byte
    // 1400.
    if (handle->window) {
        // Positions count from the section's start.
        FileWindow& window = *handle->window;
        int64_t base = 0;
        if (origin == kFileCurrent) {
            base = int64_t(window.position.load());
        } else if (origin == kFileEnd) {
            base = int64_t(window.size);
        }
        // base is not negative, so adding a negative offset cannot overflow.
        if (offset < 0 && base + offset < 0) {
            return kErrorNegativeSeek;
        }
        // The section's start is included in the limit, so that start + position in ReadFile still
        // fits a signed 64-bit offset. A position beyond the section's end is accepted.
        if (offset > 0 && offset > INT64_MAX - base - int64_t(window.start)) {
            return kErrorInvalidParameter;
        }
        window.position.store(uint64_t(base + offset));
        if (position != nullptr) {
            *position = uint64_t(base + offset);
        }
        return kErrorSuccess;
    }
    off_t result = lseek(handle->fd, static_cast<off_t>(offset), whence);
    if (result < 0) {
        // lseek refuses a position below 0 with EINVAL.
        return errno == EINVAL ? kErrorNegativeSeek : ErrorFromErrno(errno);
    }
    if (position != nullptr) {
        *position = static_cast<uint64_t>(result);
    }
    return kErrorSuccess;
}

// Makes the current position the end of the file: bytes behind it are cut off, and a file that is
// shorter is extended with zeros. Section handles have no write access and are refused.
uint32_t SetEndOfFile(FileHandle handle) {
    if (handle == nullptr) {
        return kErrorInvalidHandle;
    }
    if (!(handle->access & kFileAccessWrite)) {
        return kErrorAccessDenied;
    }
    NoteFileChange();
    off_t position = lseek(handle->fd, 0, SEEK_CUR);
    if (position < 0 || ftruncate(handle->fd, position) != 0) {
        return ErrorFromErrno(errno);
    }
    return kErrorSuccess;
}

// The copy belongs to the same open, so no sharing check is made. Position, access and window are
// shared or copied, and each handle must be closed on its own.
uint32_t DuplicateFileHandle(FileHandle handle, FileHandle* copy) {
    if (copy == nullptr) {
        return kErrorInvalidParameter;
    }
    *copy = nullptr;
    std::lock_guard<std::mutex> lock(g_shareMutex);
    if (handle == nullptr || LiveHandles().count(handle) == 0) {
        return kErrorInvalidHandle;
    }
    int fd = fcntl(handle->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return ErrorFromErrno(errno);
    }
    // Raised after the descriptor was duplicated, so a failure leaves the count right.
    ++handle->entry->handles;
    auto* data =
        new FileHandleData{fd, handle->access, handle->fileId, handle->entry, handle->window};
    LiveHandles().insert(data);
    *copy = data;
    return kErrorSuccess;
}

// Reads the source from offset without moving its position, and writes at the target's position,
// which moves on. For a section, offset counts from its start. copied gives the bytes that reached
// the target, also after an error.
uint32_t CopyFileData(FileHandle source, uint64_t offset, FileHandle target, uint64_t count,
                      uint64_t* copied) {
    uint64_t done = 0;
    uint32_t error = kErrorSuccess;
    if (source == nullptr || target == nullptr) {
        error = kErrorInvalidHandle;
    } else if (!(source->access & kFileAccessRead) || !(target->access & kFileAccessWrite)) {
        error = kErrorAccessDenied;
    } else if (source->window &&
               (offset > source->window->size || count > source->window->size - offset)) {
        error = kErrorInvalidParameter;
    } else {
        if (count != 0) {
            NoteFileChange();
        }
        off_t from = off_t((source->window ? source->window->start : 0) + offset);
        bool inSystem = true;
        while (done < count) {
            // Copies at most 1 GiB per call, so a large count is split and the result fits ssize_t
            // on 32-bit systems too.
            const size_t chunk = size_t(std::min<uint64_t>(count - done, 1u << 30));
            ssize_t n = -1;
            if (inSystem) {
                // Copies inside the system without passing the data through this process. It moves
                // from by itself, whereas the buffered way below has to add to it.
                n = copy_file_range(source->fd, &from, target->fd, nullptr, chunk, 0);
                if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                              errno == EOPNOTSUPP || errno == EBADF)) {
                    // from and done still stand after the last byte copied, so the buffered way
                    // carries on there and does not start again.
                    inSystem = false;  // this pair of files is copied through a buffer
                    continue;
                }
            } else {
                char buffer[65536];
                n = pread(source->fd, buffer, std::min(chunk, sizeof buffer), from);
                if (n > 0) {
                    uint32_t written = 0;
                    error = WriteFile(target, buffer, uint32_t(n), &written);
                    // Advances by what was written, not by what was read, so copied stays exact
                    // when the target takes only part of the buffer.
                    from += written;
                    done += written;
                    if (error != kErrorSuccess || written != uint32_t(n)) {
                        break;
                    }
                    continue;
                }
            }
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                error = ErrorFromErrno(errno);
                break;
            }
            if (n == 0) {
                // The source ended before count bytes were found, which is reported as an error
                // and not as a short copy.
                error = kErrorHandleEof;
                break;
            }
            done += uint64_t(n);
        }
    }
    if (copied != nullptr) {
        *copied = done;
    }
    return error;
}

// Works on the text of the path and does not ask whether anything exists or follow links. With the
// current folder "/home", "a/../b" gives "/home/b". fileNamePos is the index where the last
// component starts, or the length of the result when the path ends in a separator.
uint32_t GetFullPathName(const char* path, std::string* fullPath, size_t* fileNamePos) {
    if (path == nullptr || fullPath == nullptr) {
        return kErrorInvalidParameter;
    }
    if (path[0] == '\0') {
        return kErrorInvalidParameter;
    }
    std::string input = path;
    for (char& c : input) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (input[0] != '/') {
        std::string cwd(256, '\0');
        // getcwd reports ERANGE when the buffer is too small; it is doubled from 256 until the
        // path fits.
        while (getcwd(cwd.data(), cwd.size()) == nullptr) {
            if (errno != ERANGE) {
                return ErrorFromErrno(errno);
            }
            cwd.resize(cwd.size() * 2);
        }
        cwd.resize(cwd.find('\0'));
        input = cwd + "/" + input;
    }
    // Noted before the split, which drops empty parts and would lose the closing separator.
    const bool trailing = input.back() == '/';
    // The parts point into input, so input must not change until the result is built.
    std::vector<std::string_view> parts;
    size_t pos = 0;
    while (pos < input.size()) {
        size_t end = input.find('/', pos);
        if (end == std::string::npos) {
            end = input.size();
        }
        std::string_view part(input.data() + pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // A ".." at the root has nothing to remove and is dropped, so "/../a" gives "/a".
            if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string result;
    // For the root alone the result is "/", and 1 is its length: there is no file name.
    size_t namePos = 1;
    for (std::string_view part : parts) {
        result += '/';
        // Overwritten for each part, so the last one stays: "/x/y" ends with 3, the index of "y".
        namePos = result.size();
        result += part;
    }
    if (result.empty()) {
        result.push_back('/');
    } else if (trailing) {
        result += '/';
        namePos = result.size();
    }
    *fullPath = std::move(result);
    if (fileNamePos != nullptr) {
        *fileNamePos = namePos;
    }
    return kErrorSuccess;
}

// Decides by the text alone. A null root or a single separator is the one fixed drive, a path that
// IsDrivePath accepts is unknown, and anything else is no root.
uint32_t GetDriveType(const char* root) {
    if (root == nullptr) {
        return kDriveFixed;
    }
    if ((root[0] == '/' || root[0] == '\\') && root[1] == '\0') {
        return kDriveFixed;
    }
    if (IsDrivePath(root)) {
        return kDriveUnknown;
    }
    return kDriveNoRootDir;
}

uint32_t QueryFileInformation(const char* path, FileInformation* info) {
    if (info == nullptr) {
        return kErrorInvalidParameter;
    }
    std::string native;
    if (uint32_t error = ResolvePath(path, &native); error != kErrorSuccess) {
        return error;
    }
    struct stat st;
    // stat follows links, so size, times and permissions are those of the file pointed to, and a
    // link to nothing fails as missing. info is left untouched on failure.
    if (stat(native.c_str(), &st) != 0) {
        return PathError(errno, native);
    }
    info->attributes = S_ISDIR(st.st_mode) ? static_cast<uint32_t>(kFileAttributeDirectory) : 0u;
    // Read-only means that nobody has a write bit; whether this process may write is not tested.
    if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) {
        info->attributes |= kFileAttributeReadOnly;
    }
    struct stat link;
    // A second look without following, as stat cannot tell that the path itself is a link.
    if (lstat(native.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        info->attributes |= kFileAttributeReparsePoint;
    }
    // The normal attribute stands alone and is not combined with the others.
    if (info->attributes == 0) {
        info->attributes = kFileAttributeNormal;
    }
    info->size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    info->lastWriteNanoseconds =
        static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    info->lastAccessNanoseconds =
        static_cast<int64_t>(st.st_atim.tv_sec) * 1'000'000'000 + st.st_atim.tv_nsec;
    info->creationNanoseconds =
        static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    struct statx birth;
    if (statx(AT_FDCWD, native.c_str(), 0, STATX_BTIME, &birth) == 0 &&
        (birth.stx_mask & STATX_BTIME) != 0) {
        info->creationNanoseconds =
            static_cast<int64_t>(birth.stx_btime.tv_sec) * 1'000'000'000 + birth.stx_btime.tv_nsec;
    }
    return kErrorSuccess;
}

uint32_t DeleteFile(const char* path) {
    std::string native;
    if (uint32_t error = ResolvePath(path, &native); error != kErrorSuccess) {
        return error;
    }
    // Held until after unlink, so no thread can open the file through this layer between the check
    // and the deletion.
    std::lock_guard<std::mutex> lock(g_shareMutex);
    struct stat st;
    if (lstat(native.c_str(), &st) != 0) {
        return PathError(errno, native);
    }
    if (S_ISDIR(st.st_mode)) {
        return kErrorAccessDenied;
    }
    // Covers the opens of this process; those of other processes are not known here.
    if (OpenWithoutDeleteShare(native)) {
        return kErrorSharingViolation;
    }
    if (unlink(native.c_str()) != 0) {
        return PathError(errno, native);
    }
    return kErrorSuccess;
}

// Moves files and folders alike. A move to another file system fails, as nothing is copied here.
uint32_t MoveFile(const char* existingPath, const char* newPath) {
    std::string from;
    std::string to;
    if (uint32_t error = ResolvePath(existingPath, &from); error != kErrorSuccess) {
        return error;
    }
    if (uint32_t error = ResolvePath(newPath, &to); error != kErrorSuccess) {
        return error;
    }
    std::lock_guard<std::mutex> lock(g_shareMutex);
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) {
        return PathError(errno, from);
    }
    if (OpenWithoutDeleteShare(from)) {
        return kErrorSharingViolation;
    }
    // RENAME_NOREPLACE makes the system refuse an existing target in the same step, where a test
    // beforehand would leave a gap.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        if (err == EEXIST) {
            return kErrorAlreadyExists;
        }
        // The source was seen just above, so ENOENT is blamed on the folder of the new name, and
        // the error is worked out from that path.
        return PathError(err, err == ENOENT ? to : from);
    }
    return kErrorSuccess;
}

uint32_t CreateDirectory(const char* path) {
    std::string native;
    if (uint32_t error = ResolvePath(path, &native); error != kErrorSuccess) {
        return error;
    }
    if (mkdir(native.c_str(), 0777) != 0) {
        int err = errno;
        // mkdir makes the last component alone, so ENOENT means that a folder leading to it is
        // missing and needs no further lookup.
        return err == EEXIST ? kErrorAlreadyExists
                             : (err == ENOENT ? kErrorPathNotFound : ErrorFromErrno(err));
    }
    return kErrorSuccess;
}

uint32_t RemoveDirectory(const char* path) {
    std::string native;
    if (uint32_t error = ResolvePath(path, &native); error != kErrorSuccess) {
        return error;
    }
    // rmdir removes empty folders only; a folder with entries fails and keeps them.
    if (rmdir(native.c_str()) != 0) {
        int err = errno;
        return err == ENOTDIR ? kErrorDirectoryNameInvalid : PathError(err, native);
    }
    return kErrorSuccess;
}

namespace {

// Calls visit(dirFd, entry) for each entry of a folder but "." and "..".
template <typename Visit>
uint32_t ForEachDirectoryEntry(const char* path, Visit visit) {
    std::string native;
    if (uint32_t error = ResolvePath(path, &native); error != kErrorSuccess) {
        return error;
    }
    DIR* dir = opendir(native.c_str());
    if (dir == nullptr) {
        int err = errno;
        return err == ENOTDIR ? kErrorDirectoryNameInvalid : PathError(err, native);
    }
    // Belongs to dir and ends with closedir, and entry may be overwritten by the next readdir, so
    // visit must not keep either.
    const int dirFd = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            visit(dirFd, *entry);
        }
    }
    closedir(dir);
    return kErrorSuccess;
}

}  // namespace

uint32_t ListDirectory(const char* path, std::vector<std::string>* names) {
    if (names == nullptr) {
        return kErrorInvalidParameter;
    }
    // Emptied before the folder is opened, so a failure leaves an empty list and not old names.
    names->clear();
    return ForEachDirectoryEntry(
        path, [names](int, const dirent& entry) { names->emplace_back(entry.d_name); });
}

uint32_t ListDirectoryEntries(const char* path, std::vector<DirectoryEntry>* entries) {
    if (entries == nullptr) {
        return kErrorInvalidParameter;
    }
    entries->clear();
    uint32_t error = ForEachDirectoryEntry(path, [entries](int dirFd, const dirent& entry) {
        bool isDirectory = entry.d_type == DT_DIR;
        // Some file systems give no type, and a link's type says nothing of its target. fstatat
        // with flags 0 follows the link, so a link to a folder counts as a folder and a broken one
        // does not.
        if (entry.d_type == DT_UNKNOWN || entry.d_type == DT_LNK) {
            struct stat st;
            isDirectory = fstatat(dirFd, entry.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        entries->push_back(DirectoryEntry{std::string(entry.d_name), isDirectory});
    });
    if (error != kErrorSuccess) {
        return error;
    }
    // Sorted by byte value, as the system gives no fixed order: "B" comes before "a".
    std::sort(entries->begin(), entries->end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return kErrorSuccess;
}

// which is 0 for standard input and 1 for standard output. The access asked for is not compared
// with how the stream was opened.
uint32_t OpenStandardStream(uint32_t which, uint32_t access, FileHandle* handle) {
    if (handle == nullptr || which > 1) {
        return kErrorInvalidParameter;
    }
    *handle = nullptr;
    access &= kFileAccessRead | kFileAccessWrite;
    std::lock_guard<std::mutex> lock(g_shareMutex);
    // The handle gets a duplicate, so CloseFile leaves the process's own stream open.
    int fd = fcntl(which == 0 ? STDIN_FILENO : STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return ErrorFromErrno(errno);
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        uint32_t error = ErrorFromErrno(errno);
        close(fd);
        return error;
    }
    // The standard streams take part in no sharing check: the entry is the
    // handle's own, not listed with the file's other opens.
    auto* entry = new ShareEntry{access, kFileShareRead | kFileShareWrite | kFileShareDelete, 1};
    auto* data = new FileHandleData{fd, access, {st.st_dev, st.st_ino}, entry, nullptr};
    LiveHandles().insert(data);
    *handle = data;
    return kErrorSuccess;
}

uint32_t GetFileWriteTime(FileHandle handle, int64_t* nanoseconds) {
    if (handle == nullptr || nanoseconds == nullptr) {
        return handle == nullptr ? kErrorInvalidHandle : kErrorInvalidParameter;
    }
    struct stat st;
    if (fstat(handle->fd, &st) != 0) {
        return ErrorFromErrno(errno);
    }
    *nanoseconds = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return kErrorSuccess;
}

uint32_t SetFileWriteTime(FileHandle handle, int64_t nanoseconds) {
    if (handle == nullptr) {
        return kErrorInvalidHandle;
    }
    // Division rounds toward zero, but tv_nsec must lie between 0 and 999999999. For -1500000000
    // it gives -1 and -500000000, which the correction turns into -2 seconds and 500000000
    // nanoseconds.
    int64_t seconds = nanoseconds / 1'000'000'000;
    int64_t rest = nanoseconds % 1'000'000'000;
    if (rest < 0) {
        rest += 1'000'000'000;
        --seconds;
    }
    timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = static_cast<long>(rest);
    if (futimens(handle->fd, times) != 0) {
        return ErrorFromErrno(errno);
    }
    return kErrorSuccess;
}

// Opens the whole file for reading, finds the section, and then limits the handle to it. The
// sharing check therefore concerns the whole file, not the section.
uint32_t OpenFileSection(const char* path, const char* sectionName, uint32_t share,
                         FileHandle* handle) {
    if (handle == nullptr || sectionName == nullptr) {
        return kErrorInvalidParameter;
    }
    *handle = nullptr;
    FileHandle opened = nullptr;
    if (uint32_t error =
            OpenFile(path, kFileAccessRead, share, FileCreation::OpenExisting, &opened);
        error != kErrorSuccess) {
        return error;
    }
    struct stat st;
    if (fstat(opened->fd, &st) != 0) {
        uint32_t error = ErrorFromErrno(errno);
        CloseFile(opened);
        return error;
    }
    const int fd = opened->fd;
    uint64_t offset = 0;
    uint64_t size = 0;
    if (uint32_t error =
            FindElfSectionInDescriptor(fd, uint64_t(st.st_size), sectionName, &offset, &size);
        error != kErrorSuccess) {
        CloseFile(opened);
        return error;
    }
    // Set before the handle is given out. After that start and size stay fixed, and position alone
    // changes, which is why it is the atomic one.
    opened->window = std::make_shared<FileWindow>();
    opened->window->start = offset;
    opened->window->size = size;
    *handle = opened;
    return kErrorSuccess;
}

// Puts the replacement under the target's name, trying the ways that never leave that name empty
// first: a plain rename without a backup, an exchange of names, a second link to the old file, and
// at last moving the old file aside. The first two failures of support fall through to the next
// way; other errors end the call.
uint32_t ReplaceFile(const char* replaced, const char* replacement, const char* backup) {
    std::string target;
    std::string source;
    std::string keep;
    if (uint32_t error = ResolvePath(replaced, &target); error != kErrorSuccess) {
        return error;
    }
    if (uint32_t error = ResolvePath(replacement, &source); error != kErrorSuccess) {
        return error;
    }
    // The replacement's own name as the backup: the two files trade names.
    const bool tradeNames = backup != nullptr && std::strcmp(backup, replacement) == 0;
    if (backup != nullptr && !tradeNames) {
        if (uint32_t error = ResolvePath(backup, &keep); error != kErrorSuccess) {
            return error;
        }
    }
    std::lock_guard<std::mutex> lock(g_shareMutex);
    struct stat old;
    if (lstat(target.c_str(), &old) != 0) {
        return PathError(errno, target);
    }
    if (S_ISDIR(old.st_mode)) {
        return kErrorAccessDenied;
    }
    struct stat st;
    if (lstat(source.c_str(), &st) != 0) {
        return PathError(errno, source);
    }
    if (S_ISDIR(st.st_mode)) {
        return kErrorAccessDenied;
    }
    // Both names are about to change, so both files must share deletion if this process has them
    // open.
    if (OpenWithoutDeleteShare(target) || OpenWithoutDeleteShare(source)) {
        return kErrorSharingViolation;
    }
    // The new file takes over the old one's permissions and, where this
    // process may give them, its owner and group.
    if (S_ISREG(old.st_mode) && S_ISREG(st.st_mode)) {
        // Done before any name changes, so the new file does not appear under the target's name
        // with its former permissions. EPERM is tolerated, as a process without the right to give
        // files away keeps its own owner on them.
        if ((old.st_uid != st.st_uid || old.st_gid != st.st_gid) &&
            lchown(source.c_str(), old.st_uid, old.st_gid) != 0 && errno != EPERM) {
            return ErrorFromErrno(errno);
        }
        // A change of owner clears the set-id bits, so the mode goes last.
        if (((old.st_mode ^ st.st_mode) & 07777) != 0 || old.st_uid != st.st_uid ||
            old.st_gid != st.st_gid) {
            // An old mode of 0755 against a new one of 0644 differs in 0111, so the replacement is
            // set to 0755.
            if (chmod(source.c_str(), old.st_mode & 07777) != 0) {
                return ErrorFromErrno(errno);
            }
        }
    }
    if (backup == nullptr) {
        return rename(source.c_str(), target.c_str()) == 0 ? kErrorSuccess : ErrorFromErrno(errno);
    }
    if (tradeNames) {
        if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
            return kErrorSuccess;
        }
        const int err = errno;
        // No other way is tried for a trade of names: without an exchange it could not be done in
        // one step.
        return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP ? kErrorInvalidFunction
                                                                   : ErrorFromErrno(err);
    }
    // Asked before anything moves. The renames and the link below refuse an existing name again,
    // in case it is taken in the meantime.
    if (lstat(keep.c_str(), &st) == 0) {
        return kErrorAlreadyExists;
    }
    // The two files change names in one step, the new one taking the
    // target's; then the old one takes the backup's name.
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        // After the exchange the source's name holds the old file, so it is this name that moves
        // to the backup.
        if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, keep.c_str(), RENAME_NOREPLACE) == 0) {
            return kErrorSuccess;
        }
        const int err = errno;
        // Trades the names back so that both files stand where they were; the error was saved
        // first because this call can change errno.
        renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
        return err == EEXIST ? kErrorAlreadyExists : ErrorFromErrno(err);
    }
    // These three values mean that the exchange is not supported; any other is a real failure.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return ErrorFromErrno(errno);
    }
    // Where names cannot be exchanged, the backup is made a second name of
    // the old file, so the old name stays in place until the new file takes
    // it over.
    if (link(target.c_str(), keep.c_str()) == 0) {
        if (rename(source.c_str(), target.c_str()) != 0) {
            uint32_t error = ErrorFromErrno(errno);
            // The target's name still holds the old file, so removing the second name restores the
            // former state.
            unlink(keep.c_str());
            return error;
        }
        return kErrorSuccess;
    }
    int err = errno;
    if (err == EEXIST) {
        return kErrorAlreadyExists;
    }
    // No permission, no support, or too many links on the file: in these cases the last way below
    // can still work.
    if (err != EPERM && err != EOPNOTSUPP && err != EMLINK) {
        return PathError(err, keep);
    }
    // Where a second name cannot be made (file systems without links, links
    // to files of other owners refused), the old file moves aside first.
    if (renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, keep.c_str(), RENAME_NOREPLACE) != 0) {
        err = errno;
        return err == EEXIST ? kErrorAlreadyExists : ErrorFromErrno(err);
    }
    if (rename(source.c_str(), target.c_str()) != 0) {
        uint32_t error = ErrorFromErrno(errno);
        // Gives the old file its name back, which had no file under it since the rename above.
        rename(keep.c_str(), target.c_str());
        return error;
    }
    return kErrorSuccess;
}

}  // namespace Platform
