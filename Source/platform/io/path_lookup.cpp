// Path resolution of the file layer: separators, drive letters, and the
// lookup of names whose case differs, with a cache of directory listings.
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/io/case_fold.h"
#include "platform/core/error_code.h"
#include "platform/io/file.h"
#include "platform/io/path_lookup.h"

namespace Platform {

namespace {

// A listing taken this long after the directory's last change is trusted to
// be complete: any later change would have moved the directory's time.
// Below that, file-system time stamps may be too coarse to show a change.
constexpr int64_t kSettledNanoseconds = 2'000'000'000;
// Storing a listing for one more directory than this first empties the whole cache.
constexpr size_t kMaxCachedDirectories = 128;

int64_t ToNanoseconds(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

int64_t NowNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return ToNanoseconds(now);
}

// One cached directory. FindNameIgnoringCase uses it only while device, inode and changedAt equal
// what stat reports now, so a folder replaced or changed under the same path is listed again.
struct DirectoryListing {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t changedAt = 0;
    int64_t listedAt = 0;
    // Folded name -> the entry's own name (the smallest, byte-wise, when
    // several entries fold alike).
    std::unordered_map<std::u32string, std::string> byFoldedName;
};

std::mutex g_listingMutex;
// Hold g_listingMutex while using the map or a reference into it. The map is never freed, so
// lookups made while static objects are destroyed still find it.
std::unordered_map<std::string, DirectoryListing>& Listings() {
    static auto* listings = new std::unordered_map<std::string, DirectoryListing>;
    return *listings;
}

bool ReadListing(const std::string& directory, const struct stat& dirStat,
                 DirectoryListing* listing) {
    DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
    if (dir == nullptr) {
        return false;
    }
    listing->device = dirStat.st_dev;
    listing->inode = dirStat.st_ino;
    listing->changedAt = ToNanoseconds(dirStat.st_mtim);
    // Taken before the first entry is read, so the time errs on the early side. With changedAt at
    // 10 s, a listedAt of 13 s counts as settled and one of 11 s does not.
    listing->listedAt = NowNanoseconds();
    listing->byFoldedName.clear();
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // For README and readme, which share a key, README is kept in whatever order readdir gives
        // them, because 'R' sorts before 'r'.
        auto [it, inserted] = listing->byFoldedName.try_emplace(FoldName(name), name);
        if (!inserted && name < it->second) {
            it->second = name;
        }
    }
    closedir(dir);
    return true;
}

std::string Join(const std::string& directory, std::string_view name) {
    if (directory.empty()) {
        return std::string(name);
    }
    std::string joined = directory;
    if (joined.back() != '/') {
        joined += '/';
    }
    joined += name;
    return joined;
}

// lstat does not follow the last link, so a symbolic link counts as existing even when its target
// is gone.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Answers from the cached listing while it still matches the folder, and otherwise reads the
// folder again and stores the result. Gives nothing when the path is no folder or cannot be
// opened.
std::optional<std::string> FindNameIgnoringCase(const std::string& directory,
                                                std::string_view name) {
    struct stat dirStat;
    if (stat(directory.empty() ? "." : directory.c_str(), &dirStat) != 0 ||
        !S_ISDIR(dirStat.st_mode)) {
        return std::nullopt;
    }
    const std::u32string folded = FoldName(name);
    {
        std::lock_guard<std::mutex> lock(g_listingMutex);
        auto it = Listings().find(directory);
        if (it != Listings().end() && it->second.device == dirStat.st_dev &&
            it->second.inode == dirStat.st_ino &&
            it->second.changedAt == ToNanoseconds(dirStat.st_mtim)) {
            const DirectoryListing& listing = it->second;
            // An unsettled listing may be out of date with no sign of it, so a hit is checked on
            // disk and a miss proves nothing; a failed check or a miss falls through to a fresh
            // reading.
            const bool settled = listing.listedAt - listing.changedAt > kSettledNanoseconds;
            auto found = listing.byFoldedName.find(folded);
            if (found != listing.byFoldedName.end()) {
                if (settled || Exists(Join(directory, found->second))) {
                    return found->second;
                }
            } else if (settled) {
                return std::nullopt;
            }
        }
    }
    // The folder is read without the lock, so a slow one does not hold up other lookups. Two
    // threads may list the same folder at once; the later store replaces the earlier.
    DirectoryListing listing;
    if (!ReadListing(directory, dirStat, &listing)) {
        return std::nullopt;
    }
    std::optional<std::string> result;
    auto found = listing.byFoldedName.find(folded);
    if (found != listing.byFoldedName.end()) {
        result = found->second;
    }
    std::lock_guard<std::mutex> lock(g_listingMutex);
    if (Listings().size() >= kMaxCachedDirectories && Listings().count(directory) == 0) {
        Listings().clear();
    }
    Listings()[directory] = std::move(listing);
    return result;
}

// The order of the tests keeps path[1] from being read for an empty string. The path must not be
// null.
bool IsDrivePath(const char* path) {
    return path[0] != '\0' && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// Tries the path as given, then a lookup of the last name alone, then a walk through the
// components. A name that nothing matches is no error: it comes back as written, so the result can
// name a file yet to be created.
uint32_t ResolvePath(const char* path, std::string* nativePath) {
    if (path == nullptr || nativePath == nullptr) {
        return kErrorInvalidParameter;
    }
    nativePath->clear();
    if (path[0] == '\0' || IsDrivePath(path)) {
        return kErrorPathNotFound;
    }
    std::string converted = path;
    for (char& c : converted) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (Exists(converted)) {
        *nativePath = std::move(converted);
        return kErrorSuccess;
    }
    // A missing last name in a folder that exists as named (a new file's
    // name, mostly): only that name is looked up.
    const size_t slash = converted.find_last_of('/');
    // A bare name and a path ending in a slash skip this and go to the walk below.
    if (slash != std::string::npos && slash + 1 < converted.size()) {
        const std::string_view last(converted.data() + slash + 1, converted.size() - slash - 1);
        const std::string parent = slash == 0 ? std::string("/") : converted.substr(0, slash);
        struct stat st;
        if (last != "." && last != ".." && stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (auto name = FindNameIgnoringCase(parent, last)) {
                *nativePath = Join(parent, *name);
            } else {
                *nativePath = std::move(converted);
            }
            return kErrorSuccess;
        }
    }

    // For "Foo/Bar/new" where only "foo" exists, the walk turns Foo into foo, finds no Bar and
    // returns "foo/Bar/new".
    std::string current = converted[0] == '/' ? "/" : "";
    size_t pos = 0;
    while (pos < converted.size()) {
        size_t end = converted.find('/', pos);
        if (end == std::string::npos) {
            end = converted.size();
        }
        std::string_view component(converted.data() + pos, end - pos);
        pos = end + 1;
        if (component.empty()) {
            continue;
        }
        std::string candidate = Join(current, component);
        // ".." is appended, not cancelled against the name before it, because after a symbolic
        // link it does not lead to the textual parent.
        if (component == "." || component == ".." || Exists(candidate)) {
            current = std::move(candidate);
            continue;
        }
        if (auto name = FindNameIgnoringCase(current, component)) {
            current = Join(current, *name);
            continue;
        }
        // Nothing by that name: the rest of the path stays as given.
        current = std::move(candidate);
        if (pos < converted.size()) {
            current += '/';
            current.append(converted, pos, std::string::npos);
        }
        *nativePath = std::move(current);
        return kErrorSuccess;
    }
    // Joining drops the slash at the end, so it is put back: "Docs/" becomes "docs/" when the
    // folder is called docs.
    if (converted.size() > 1 && converted.back() == '/' && current.back() != '/') {
        current += '/';
    }
    *nativePath = std::move(current);
    return kErrorSuccess;
}

}  // namespace Platform
