// The registry service: open keys, the hive cache, and the locked, atomic
// rewrite of a hive.
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/core/error_code.h"
#include "platform/io/user_folders.h"
#include "platform/registry/registry_hive.h"

namespace Platform {

namespace {

// Hives larger than this are taken as damaged rather than read, and a
// change that would make one larger fails.
constexpr off_t kMaxHiveBytes = 64 * 1024 * 1024;

// Rights that change the hive.
constexpr uint32_t kChangingRights = kRegistrySetValue | kRegistryCreateSubKey |
                                     kRegistryCreateLink | kRegistryDelete | kRegistryWriteDac |
                                     kRegistryWriteOwner;

// Gives both the hive's file name and its top key. The null for other keys is also the test, in
// Describe and RegistryCloseKey, of whether a key is a root key.
const char* RootName(RegistryKey root) {
    switch (root) {
        case kRegistryClassesRoot:
            return "HKEY_CLASSES_ROOT";
        case kRegistryCurrentUser:
            return "HKEY_CURRENT_USER";
        case kRegistryLocalMachine:
            return "HKEY_LOCAL_MACHINE";
        case kRegistryUsers:
            return "HKEY_USERS";
        case kRegistryCurrentConfig:
            return "HKEY_CURRENT_CONFIG";
        default:
            return nullptr;
    }
}

// Tells whether a hive file is still the one last read. A replaced file differs in inode and a
// rewritten one in size or times. The default value stands for a missing file, so absence can be
// cached too.
struct FileSignature {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified = 0;
    int64_t changed = 0;

    bool operator==(const FileSignature&) const = default;
};

// Both parts go into one number for comparing: 2 s and 5 ns give 2000000005.
int64_t Nanoseconds(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileSignature SignatureOf(const struct stat& st) {
    return {
        true, st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
}

// The tree of one hive file as last read or written. It may be used only after LoadHive has
// compared the signature. When clean is false the tree can still be read, but ChangeHive refuses
// to rewrite the file.
struct Hive {
    bool loaded = false;
    FileSignature signature;
    RegistryNode root;
    bool clean = true;
    RegistryHiveEncoding encoding = RegistryHiveEncoding::kUtf8;
};

// An open key is a path of names, not a node pointer, because reading the file again rebuilds the
// whole tree. A key deleted meanwhile is noticed when the path is next looked up.
struct OpenKey {
    RegistryKey root;
    std::vector<std::string> path;
    uint32_t access;
};

// Guards the hive cache, the open keys, the handle counter and the temporary-name counter. The
// public functions lock it and the helpers expect it held; it cannot be locked twice by one
// thread. Other processes are kept out by HiveLock instead.
std::mutex g_registryMutex;

// References to map elements survive later insertions, so the Hive pointers that LoadHive gives
// out stay valid when another hive is added.
std::map<std::string, Hive>& Hives() {
    static auto* hives = new std::map<std::string, Hive>;
    return *hives;
}

std::unordered_map<RegistryKey, OpenKey>& OpenKeys() {
    static auto* keys = new std::unordered_map<RegistryKey, OpenKey>;
    return *keys;
}

RegistryKey g_nextKey = 0x1000;

// The root must be one that RootName knows, as its null result cannot be appended. Folder "/r" and
// the current user give "/r/HKEY_CURRENT_USER.reg".
std::string HivePath(const std::string& directory, RegistryKey root) {
    return directory + "/" + RootName(root) + ".reg";
}

uint32_t LoadHive(const std::string& path, std::string_view rootName, Hive** result);

// The hive of a root key as the file now holds it.
uint32_t CurrentHive(RegistryKey root, Hive** result) {
    const std::string directory = RegistryDirectory();
    if (directory.empty()) {
        return kErrorPathNotFound;
    }
    return LoadHive(HivePath(directory, root), RootName(root), result);
}

// Reads the hive when the file changed since it was last read.
uint32_t LoadHive(const std::string& path, std::string_view rootName, Hive** result) {
    Hive& hive = Hives()[path];
    *result = &hive;
    struct stat st;
    FileSignature signature;
    // A missing file or folder is no error: the signature stays at its default and the hive is
    // loaded as an empty tree.
    if (stat(path.c_str(), &st) == 0) {
        signature = SignatureOf(st);
    } else if (errno != ENOENT && errno != ENOTDIR) {
        return ErrorFromErrno(errno);
    }
    if (hive.loaded && hive.signature == signature) {
        return kErrorSuccess;
    }
    // Cleared before anything can fail, so an error return below leaves the entry to be read again
    // on the next call.
    hive.loaded = false;
    hive.root = RegistryNode();
    hive.clean = true;
    hive.encoding = RegistryHiveEncoding::kUtf8;
    if (signature.exists) {
        // Tested before open, since opening something like a pipe for reading could block.
        if (!S_ISREG(st.st_mode) || st.st_size > kMaxHiveBytes) {
            return kErrorBadDatabase;
        }
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // The file vanished between stat and open. Starting over lets the new stat see it as
            // missing, or find its replacement.
            return errno == ENOENT ? LoadHive(path, rootName, result) : ErrorFromErrno(errno);
        }
        // The name may have been given to a new file since the stat, so size and signature are
        // taken again from the file actually opened.
        if (fstat(fd, &st) != 0 || st.st_size > kMaxHiveBytes) {
            close(fd);
            return kErrorBadDatabase;
        }
        // Taken before the reading: a write that lands during it changes the file's times, and the
        // next call reads again.
        signature = SignatureOf(st);
        std::string text(static_cast<size_t>(st.st_size), '\0');
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        close(fd);
        text.resize(done);
        hive.clean = ParseRegistryHive(text, rootName, &hive.root, &hive.encoding);
    }
    hive.signature = signature;
    hive.loaded = true;
    return kErrorSuccess;
}

// An unset variable and an empty one look the same to the callers.
std::string EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Makes each leading part in turn: "/a/b" gives "/a", then "/a/b". Starting at 1 skips the leading
// slash. Parts that exist are accepted, and new ones are open to their owner only.
uint32_t MakeDirectories(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            std::string part = path.substr(0, pos);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                return ErrorFromErrno(errno);
            }
        }
    }
    return kErrorSuccess;
}

// write may take only part of the text, so the loop goes on from where it stopped; a signal before
// any byte was written just repeats the call.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Holds the folder's lock file for the life of the object.
class HiveLock {
public:
    // The lock is on a file of its own because each change replaces the hive file, and a lock on
    // the old file would not stop a process that opens the new one. One lock serves all hives of
    // the folder. A constructor cannot return an error, so the caller must check Error() before
    // relying on the lock.
    explicit HiveLock(const std::string& directory) {
        std::string path = directory + "/.lock";
        m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            m_error = ErrorFromErrno(errno);
            return;
        }
        // Waits for as long as another holder keeps the lock; a signal only restarts the wait.
        while (flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                m_error = ErrorFromErrno(errno);
                return;
            }
        }
    }
    // Closing the descriptor releases the lock. The lock file itself stays for the next user.
    ~HiveLock() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    HiveLock(const HiveLock&) = delete;
    HiveLock& operator=(const HiveLock&) = delete;
    uint32_t Error() const { return m_error; }

private:
    int m_fd = -1;
    uint32_t m_error = kErrorSuccess;
};

bool HiveReadOnly(const std::string& path);

// Applies a change to a hive: under the folder's lock, reads the hive as it
// is now, changes it, and writes a new file that replaces the old one.
uint32_t ChangeHive(RegistryKey root, const std::function<uint32_t(RegistryNode&)>& change) {
    const std::string directory = RegistryDirectory();
    if (directory.empty()) {
        return kErrorPathNotFound;
    }
    // Comes before the lock because the lock file lives in this folder.
    if (uint32_t error = MakeDirectories(directory); error != kErrorSuccess) {
        return error;
    }
    // Held until the function returns, so reading, changing and replacing form one step. Without
    // it two processes could start from the same contents and the later rename would drop the
    // other's change.
    HiveLock lock(directory);
    if (lock.Error() != kErrorSuccess) {
        return lock.Error();
    }
    const std::string path = HivePath(directory, root);
    Hive* hive;
    if (uint32_t error = LoadHive(path, RootName(root), &hive); error != kErrorSuccess) {
        return error;
    }
    // The new file is made from the tree alone, so a file the parser did not fully accept would
    // lose whatever the tree lacks.
    if (!hive->clean) {
        return kErrorBadDatabase;
    }
    // This has to be asked explicitly: rename needs write permission on the folder, not on the
    // file, and would replace a read-only hive.
    if (HiveReadOnly(path)) {
        return kErrorAccessDenied;
    }
    // A change must do all its checks before it touches the tree. When it returns an error the
    // hive still counts as loaded, and a half-made edit would be served from the cache.
    if (uint32_t error = change(hive->root); error != kErrorSuccess) {
        return error;
    }
    // From here on the cached tree holds the change; read the file again
    // next time unless it is written.
    hive->loaded = false;
    const std::string text = FormatRegistryHive(hive->root, RootName(root), hive->encoding);
    if (text.size() > static_cast<size_t>(kMaxHiveBytes)) {
        // A hive the reader would refuse is never written: the change fails
        // and the file stays as it is.
        return kErrorNotEnoughQuota;
    }
    // Process id and counter keep names apart, as in "HKEY_USERS.reg.tmp-4242-1". The file is in
    // the hive's own folder because rename replaces a file in one step only within a file system.
    static unsigned s_counter = 0;
    const std::string temporary =
        path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(++s_counter);
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return ErrorFromErrno(errno);
    }
    struct stat old;
    // Keeps the permissions of the file being replaced; the mask drops the file-type bits of
    // st_mode. A first hive keeps the 0600 it was opened with.
    if (stat(path.c_str(), &old) == 0) {
        fchmod(fd, old.st_mode & 07777);
    }
    // The data must be on disk before the rename, or a crash could leave the hive's name on an
    // incomplete file.
    bool written = WriteAll(fd, text) && fsync(fd) == 0;
    // Saved now because close may overwrite errno. A failing close counts as a failed write, but
    // an earlier error is the one reported.
    int writeErrno = errno;
    if (close(fd) != 0 && written) {
        written = false;
        writeErrno = errno;
    }
    // rename is tried only after a complete write. Until it succeeds the old hive is untouched, so
    // removing the temporary file undoes everything.
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        if (written) {
            writeErrno = errno;
        }
        unlink(temporary.c_str());
        return ErrorFromErrno(writeErrno);
    }
    // Syncing the folder makes the new name itself last through a crash. Its result is not
    // checked, as the change is already in place.
    int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    struct stat st;
    // Still under the lock, so this is the file just written, and the next load can use the cached
    // tree. If stat fails, loaded stays false and the file is read again.
    if (stat(path.c_str(), &st) == 0) {
        hive->signature = SignatureOf(st);
        hive->loaded = true;
    }
    return kErrorSuccess;
}

// Splits a sub-key path ("A\B\C"; a trailing '\' is allowed, a leading one
// is not).
uint32_t SplitSubKey(const char* subKey, std::vector<std::string>* names) {
    // On an error names may hold the parts before the bad one; callers return without using them.
    names->clear();
    // No sub-key means the parent key itself, which is an empty list of names.
    if (subKey == nullptr || subKey[0] == '\0') {
        return kErrorSuccess;
    }
    std::string_view path = subKey;
    if (path.front() == '\\') {
        return kErrorBadPathname;
    }
    if (path.back() == '\\') {
        path.remove_suffix(1);
    }
    size_t pos = 0;
    // The test includes the end of the path so that an empty last part is seen. "A\B\" has lost
    // one backslash and gives A and B; "A\\" still ends in one, so its second name is empty and
    // the path is bad.
    while (pos <= path.size()) {
        size_t slash = path.find('\\', pos);
        if (slash == std::string_view::npos) {
            slash = path.size();
        }
        std::string_view name = path.substr(pos, slash - pos);
        if (!IsValidRegistryKeyName(name)) {
            return name.empty() ? kErrorBadPathname : kErrorInvalidParameter;
        }
        names->emplace_back(name);
        pos = slash + 1;
    }
    return kErrorSuccess;
}

// The root and path of an open key or a root key.
uint32_t Describe(RegistryKey key, OpenKey* description) {
    // Root keys need no entry in the table and carry all rights. Other keys are copied out, so the
    // caller's description does not depend on the table afterwards.
    if (RootName(key) != nullptr) {
        *description = {key, {}, kRegistryAllAccess};
        return kErrorSuccess;
    }
    auto it = OpenKeys().find(key);
    if (it == OpenKeys().end()) {
        return kErrorInvalidHandle;
    }
    *description = it->second;
    return kErrorSuccess;
}

// An empty path gives the root itself. The pointer lasts only until the hive is loaded again or
// the node is removed.
RegistryNode* Find(RegistryNode* root, const std::vector<std::string>& path) {
    RegistryNode* node = root;
    for (const std::string& name : path) {
        node = node->FindChild(name);
        if (node == nullptr) {
            return nullptr;
        }
    }
    return node;
}

// True when the hive file is marked read-only (no write permission bit) or
// cannot be written by this process.
bool HiveReadOnly(const std::string& path) {
    struct stat st;
    // A file that does not exist yet is no obstacle, as the first change creates it.
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    // The permission bits are tested separately because access tells a superuser that a file
    // without any write bit is writable.
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || access(path.c_str(), W_OK) != 0;
}

// True when the hive of the root key may be written by this process.
bool HiveWritable(RegistryKey root) {
    const std::string directory = RegistryDirectory();
    if (directory.empty()) {
        return false;
    }
    struct stat st;
    if (stat(directory.c_str(), &st) != 0) {
        return true;  // made on the first change
    }
    // A change creates the lock and temporary files here and renames over the hive, so the folder
    // itself must allow writing and searching.
    if (access(directory.c_str(), W_OK | X_OK) != 0) {
        return false;
    }
    return !HiveReadOnly(HivePath(directory, root));
}

// Numbers go up by 4 from 0x1000, so the first keys are 0x1000 and 0x1004. Closing does not give a
// number back, so a stale handle does not turn into a newer key.
uint32_t AddOpenKey(RegistryKey root, std::vector<std::string> path, uint32_t access,
                    RegistryKey* key) {
    RegistryKey handle = g_nextKey;
    g_nextKey += 4;
    OpenKeys().emplace(handle, OpenKey{root, std::move(path), access});
    *key = handle;
    return kErrorSuccess;
}

// Serves both opening and creating. It looks the path up in the current tree, and only when a part
// is missing and create is set does it go through ChangeHive; opening an existing key writes
// nothing.
uint32_t Open(RegistryKey parent, const char* subKey, uint32_t access, RegistryKey* key,
              bool create, bool* created) {
    if (key == nullptr) {
        return kErrorInvalidParameter;
    }
    *key = 0;
    if (created != nullptr) {
        *created = false;
    }
    std::lock_guard<std::mutex> lock(g_registryMutex);
    OpenKey base;
    if (uint32_t error = Describe(parent, &base); error != kErrorSuccess) {
        return error;
    }
    std::vector<std::string> names;
    if (uint32_t error = SplitSubKey(subKey, &names); error != kErrorSuccess) {
        return error;
    }
    // The limit is on the whole depth below the root key, so a long sub-key can fail under a deep
    // parent and pass under a shallow one.
    if (base.path.size() + names.size() > kMaxRegistryKeyDepth) {
        return kErrorInvalidParameter;
    }
    // A right that needs writing is refused at opening when the hive cannot be written, rather
    // than at the first change.
    if ((access & kChangingRights) && !HiveWritable(base.root)) {
        return kErrorAccessDenied;
    }
    std::vector<std::string> path = base.path;
    Hive* hive;
    if (uint32_t error = CurrentHive(base.root, &hive); error != kErrorSuccess) {
        return error;
    }
    RegistryNode* node = Find(&hive->root, base.path);
    // The parent handle is valid, but its key is no longer in the file.
    if (node == nullptr) {
        return kErrorKeyDeleted;
    }
    // After the first missing part nothing deeper can exist, so the remaining names are taken as
    // given. Parts that exist are recorded with the hive's stored spelling.
    bool missing = false;
    for (const std::string& name : names) {
        RegistryNode* child = missing ? nullptr : node->FindChild(name);
        if (child == nullptr) {
            missing = true;
            path.push_back(name);
        } else {
            path.push_back(child->name);
            node = child;
        }
    }
    if (missing) {
        if (!create) {
            return kErrorFileNotFound;
        }
        // ChangeHive may read the file again, which frees the nodes found above. The change
        // therefore starts from the root with names only.
        uint32_t error = ChangeHive(base.root, [&](RegistryNode& root) {
            RegistryNode* at = Find(&root, base.path);
            if (at == nullptr) {
                return static_cast<uint32_t>(kErrorKeyDeleted);
            }
            for (size_t i = base.path.size(); i < path.size(); ++i) {
                // Another process may have created this part since the first look. It is then used
                // as it is, and created stays false if nothing had to be added.
                RegistryNode* child = at->FindChild(path[i]);
                if (child == nullptr) {
                    child = at->AddChild(path[i]);
                    if (created != nullptr) {
                        *created = true;
                    }
                } else {
                    path[i] = child->name;
                }
                at = child;
            }
            return static_cast<uint32_t>(kErrorSuccess);
        });
        if (error != kErrorSuccess) {
            return error;
        }
    }
    return AddOpenKey(base.root, std::move(path), access, key);
}

}  // namespace

// Worked out anew on every call, so a changed environment takes effect at once; the cache is keyed
// by full path and does not mix folders. QGX_REGISTRY_DIR is used as it stands, XDG_CONFIG_HOME
// only when absolute. With just HOME set to "/home/u" the result is
// "/home/u/.config/qgx/registry". An empty result means no folder was found.
std::string RegistryDirectory() {
    std::string directory = EnvironmentValue("QGX_REGISTRY_DIR");
    if (!directory.empty()) {
        return directory;
    }
    std::string config = EnvironmentValue("XDG_CONFIG_HOME");
    if (config.empty() || config.front() != '/') {
        std::string home = EnvironmentValue("HOME");
        if (home.empty()) {
            GetUserHomeFolder(static_cast<uint32_t>(getuid()), &home);
        }
        if (home.empty()) {
            return "";
        }
        config = home + "/.config";
    }
    return config + "/qgx/registry";
}

uint32_t RegistryOpenKey(RegistryKey parent, const char* subKey, uint32_t access,
                         RegistryKey* key) {
    return Open(parent, subKey, access, key, false, nullptr);
}

uint32_t RegistryCreateKey(RegistryKey parent, const char* subKey, uint32_t access,
                           RegistryKey* key, bool* created) {
    return Open(parent, subKey, access, key, true, created);
}

// Root keys are not in the table, so closing one succeeds and changes nothing. Closing another key
// twice gives kErrorInvalidHandle the second time.
uint32_t RegistryCloseKey(RegistryKey key) {
    if (RootName(key) != nullptr) {
        return kErrorSuccess;
    }
    std::lock_guard<std::mutex> lock(g_registryMutex);
    return OpenKeys().erase(key) != 0 ? kErrorSuccess : kErrorInvalidHandle;
}

namespace {

// The key's node as the hive file now holds it, for a listing that needs
// the given right.
uint32_t ListedNode(RegistryKey key, uint32_t access, RegistryNode** node) {
    // The caller must hold g_registryMutex for as long as it uses the node, because another
    // thread's load could replace the tree.
    OpenKey description;
    if (uint32_t error = Describe(key, &description); error != kErrorSuccess) {
        return error;
    }
    // Every bit asked for must have been granted at opening; one of several is not enough.
    if ((description.access & access) != access) {
        return kErrorAccessDenied;
    }
    Hive* hive;
    if (uint32_t error = CurrentHive(description.root, &hive); error != kErrorSuccess) {
        return error;
    }
    *node = Find(&hive->root, description.path);
    return *node != nullptr ? kErrorSuccess : kErrorKeyDeleted;
}

// Runs change on the key's node in the hive file, for a key opened with the
// right to set values; the key's node deleted meanwhile fails the change.
template <typename Change>
uint32_t ChangeKeyNode(RegistryKey key, Change change) {
    OpenKey description;
    if (uint32_t error = Describe(key, &description); error != kErrorSuccess) {
        return error;
    }
    if (!(description.access & kRegistrySetValue)) {
        return kErrorAccessDenied;
    }
    // The node is looked up inside the change because ChangeHive may have just rebuilt the tree
    // from the file.
    return ChangeHive(description.root, [&](RegistryNode& root) {
        RegistryNode* node = Find(&root, description.path);
        return node != nullptr ? static_cast<uint32_t>(change(*node))
                               : static_cast<uint32_t>(kErrorKeyDeleted);
    });
}

}  // namespace

// With null data only the type and size are reported. A buffer that is too small gets no bytes,
// but the needed size: a 10-byte value with *size at 4 sets *size to 10 and returns
// kErrorMoreData. The type is filled in that case too.
uint32_t RegistryQueryValue(RegistryKey key, const char* name, uint32_t* type, void* data,
                            uint32_t* size) {
    if (data != nullptr && size == nullptr) {
        return kErrorInvalidParameter;
    }
    std::lock_guard<std::mutex> lock(g_registryMutex);
    RegistryNode* node;
    if (uint32_t error = ListedNode(key, kRegistryQueryValue, &node); error != kErrorSuccess) {
        return error;
    }
    // A null name means the same as an empty one, here as in setting and deleting.
    const RegistryValueEntry* value = node->FindValue(name != nullptr ? name : "");
    if (value == nullptr) {
        return kErrorFileNotFound;
    }
    if (type != nullptr) {
        *type = value->type;
    }
    const auto valueSize = static_cast<uint32_t>(value->data.size());
    if (size == nullptr) {
        return kErrorSuccess;
    }
    if (data == nullptr) {
        *size = valueSize;
        return kErrorSuccess;
    }
    if (*size < valueSize) {
        *size = valueSize;
        return kErrorMoreData;
    }
    // An empty vector may give a null pointer, which memcpy does not allow even for zero bytes.
    if (valueSize != 0) {
        std::memcpy(data, value->data.data(), valueSize);
    }
    *size = valueSize;
    return kErrorSuccess;
}

// The name is checked and the data copied before the lock is taken, which keeps the locked part
// short. Null data is accepted with size 0 and stores an empty value.
uint32_t RegistrySetValue(RegistryKey key, const char* name, uint32_t type, const void* data,
                          uint32_t size) {
    if (data == nullptr && size != 0) {
        return kErrorInvalidParameter;
    }
    const std::string valueName = name != nullptr ? name : "";
    if (!IsValidRegistryValueName(valueName)) {
        return kErrorInvalidParameter;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::vector<uint8_t> copy(bytes, bytes + size);
    std::lock_guard<std::mutex> lock(g_registryMutex);
    return ChangeKeyNode(key, [&](RegistryNode& node) {
        // Moving the copy is fine because ChangeHive runs the change at most once.
        node.SetValue(valueName, type, std::move(copy));
        return kErrorSuccess;
    });
}

uint32_t RegistryDeleteValue(RegistryKey key, const char* name) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    return ChangeKeyNode(key, [&](RegistryNode& node) {
        // A missing value returns an error from the change, so the file is not rewritten.
        return node.RemoveValue(name != nullptr ? name : "") ? kErrorSuccess : kErrorFileNotFound;
    });
}

uint32_t RegistryDeleteKey(RegistryKey parent, const char* subKey) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    OpenKey base;
    if (uint32_t error = Describe(parent, &base); error != kErrorSuccess) {
        return error;
    }
    std::vector<std::string> names;
    if (uint32_t error = SplitSubKey(subKey, &names); error != kErrorSuccess) {
        return error;
    }
    // The key named by the handle itself cannot be deleted this way; at least one name below it is
    // needed.
    if (names.empty()) {
        return kErrorInvalidParameter;
    }
    if (!HiveWritable(base.root)) {
        return kErrorAccessDenied;
    }
    std::vector<std::string> path = base.path;
    // The path stops at the parent of the key to delete: a base of A with sub-key "B\C" gives A,
    // B, and C is looked up as a child there.
    path.insert(path.end(), names.begin(), names.end() - 1);
    return ChangeHive(base.root, [&](RegistryNode& root) {
        RegistryNode* node = Find(&root, path);
        RegistryNode* target = node != nullptr ? node->FindChild(names.back()) : nullptr;
        if (target == nullptr) {
            return static_cast<uint32_t>(kErrorFileNotFound);
        }
        // Only a key without sub-keys is deleted; its values go with it. Handles still open on it
        // fail with kErrorKeyDeleted when next used.
        if (!target->children.empty()) {
            return static_cast<uint32_t>(kErrorAccessDenied);
        }
        node->RemoveChild(names.back());
        return static_cast<uint32_t>(kErrorSuccess);
    });
}

// The index counts the children in the tree as it is at this call, so three children answer to 0,
// 1 and 2, and 3 ends the listing. A key deleted between calls can shift the later ones down, and
// a loop that counts up would then skip one.
uint32_t RegistryEnumKey(RegistryKey key, uint32_t index, std::string* name) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    RegistryNode* node;
    if (uint32_t error = ListedNode(key, kRegistryEnumerateSubKeys, &node);
        error != kErrorSuccess) {
        return error;
    }
    if (index >= node->children.size()) {
        return kErrorNoMoreItems;
    }
    *name = node->children[index]->name;
    return kErrorSuccess;
}

// Values have the same indexing as sub-keys, but the listing needs the query right instead of the
// enumerate right.
uint32_t RegistryEnumValue(RegistryKey key, uint32_t index, std::string* name) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    RegistryNode* node;
    if (uint32_t error = ListedNode(key, kRegistryQueryValue, &node); error != kErrorSuccess) {
        return error;
    }
    if (index >= node->values.size()) {
        return kErrorNoMoreItems;
    }
    *name = node->values[index].name;
    return kErrorSuccess;
}

}  // namespace Platform
