/*
 * Works out folder paths from environment variables, the user database and the text of
 * user-dirs.dirs. GetUserFolder answers the system-wide folders first, which need no home folder,
 * then builds the user's folders on HomeFolder, preferring an XDG variable or a line found by
 * FindUserDirsValue to the built-in default. The functions that give one path write it only on
 * success.
 */
#include "platform/io/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/core/error_code.h"

namespace Platform {

namespace {

// An unset variable and an empty one both give "", so callers treat them alike.
std::string UserEnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// $HOME comes before the user database, so a user can redirect the folders built on it. An empty
// result means that neither source gave a home.
std::string HomeFolder() {
    std::string home = UserEnvironmentValue("HOME");
    if (!home.empty()) {
        return home;
    }
    if (GetUserHomeFolder(static_cast<uint32_t>(getuid()), &home) == kErrorSuccess) {
        return home;
    }
    return std::string();
}

// A lone "/" is kept, since removing it would leave an empty path in place of the root.
void DropTrailingSlashes(std::string* path) {
    while (path->size() > 1 && path->back() == '/') {
        path->pop_back();
    }
}

// An XDG base folder: the variable when it holds an absolute path, else the
// default below the home folder.
std::string BaseFolder(const char* variable, const std::string& home, const char* fallback) {
    // A relative value is ignored, as the XDG convention asks: "data" gives the default,
    // "/srv/data" is used.
    std::string value = UserEnvironmentValue(variable);
    if (!value.empty() && value[0] == '/') {
        return value;
    }
    return home + fallback;
}

std::string_view TrimFolderLine(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    // The '\r' goes too, so text with CRLF line ends gives the same values.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// The text of a shell word: quotes removed, escapes resolved.
std::string Unquote(std::string_view word) {
    std::string out;
    char quote = 0;
    // The word "a\"b" in double quotes gives a"b. Inside single quotes a backslash is an ordinary
    // character, and one at the very end of the word is kept because nothing follows it.
    for (size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (quote != 0 && c == quote) {
            quote = 0;
        } else if (c == '\\' && quote != '\'' && i + 1 < word.size()) {
            out.push_back(word[++i]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

uint32_t GetCurrentDirectory(std::string* path) {
    if (path == nullptr) {
        return kErrorInvalidParameter;
    }
    // The buffer doubles on ERANGE, from 4 KiB up to a last attempt with 2 MiB; an error of
    // another kind ends the loop at once.
    std::vector<char> buffer(4096);
    for (;;) {
        if (getcwd(buffer.data(), buffer.size()) != nullptr) {
            *path = buffer.data();
            return kErrorSuccess;
        }
        if (errno != ERANGE || buffer.size() > (1u << 20)) {
            return ErrorFromErrno(errno);
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Scans the whole text without stopping at a match, which is what makes the last usable line win.
// A later line with an unusable value is skipped and leaves the earlier value standing.
bool FindUserDirsValue(std::string_view text, std::string_view key, const std::string& home,
                       std::string* value) {
    bool found = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = TrimFolderLine(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        size_t equals = line.find('=');
        if (equals == std::string_view::npos || TrimFolderLine(line.substr(0, equals)) != key) {
            continue;
        }
        std::string word = Unquote(TrimFolderLine(line.substr(equals + 1)));
        // With home "/home/u", "$HOME/Tunes" becomes "/home/u/Tunes". The character after $HOME
        // must be a slash or the end, so "$HOMEWORK/x" is not expanded and, being no absolute
        // path, is skipped.
        if (word.compare(0, 5, "$HOME") == 0 && (word.size() == 5 || word[5] == '/')) {
            word = home + word.substr(5);
        } else if (word.empty() || word[0] != '/') {
            continue;
        }
        *value = word;
        found = true;
    }
    return found;
}

uint32_t GetUserHomeFolder(uint32_t user, std::string* path) {
    if (path == nullptr) {
        return kErrorInvalidParameter;
    }
    // getpwuid_r puts the strings of the entry into this buffer, so pw_dir has to be copied out
    // before the buffer is resized or goes away.
    std::vector<char> buffer(16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error =
            getpwuid_r(static_cast<uid_t>(user), &entry, buffer.data(), buffer.size(), &found);
        // Grows from 16 KiB by fours to 1 MiB. ERANGE at that size falls to the test below and is
        // reported as no such user, like other failures.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr) {
            return kErrorFileNotFound;
        }
        *path = found->pw_dir;
        return kErrorSuccess;
    }
}

uint32_t ListUserHomeFolders(std::vector<std::pair<uint32_t, std::string>>* homes) {
    if (homes == nullptr) {
        return kErrorInvalidParameter;
    }
    homes->clear();
    // getpwent keeps one position for the whole process, so it is rewound first and closed at the
    // end. Each entry is copied at once because the next call may overwrite it.
    setpwent();
    while (const passwd* entry = getpwent()) {
        if (entry->pw_dir != nullptr) {
            homes->emplace_back(static_cast<uint32_t>(entry->pw_uid), entry->pw_dir);
        }
    }
    endpwent();
    return kErrorSuccess;
}

uint32_t GetUserFolder(UserFolder folder, std::string* path) {
    if (path == nullptr) {
        return kErrorInvalidParameter;
    }
    // These folders do not depend on the user, so they are answered even when no home folder is
    // known.
    switch (folder) {
        case UserFolder::Programs:
            *path = "/opt";
            return kErrorSuccess;
        case UserFolder::System:
            *path = "/usr";
            return kErrorSuccess;
        case UserFolder::SystemLibraries:
            *path = "/usr/lib";
            return kErrorSuccess;
        case UserFolder::AllApplications: {
            std::string dirs = UserEnvironmentValue("XDG_DATA_DIRS");
            std::string first;
            std::stringstream parts(dirs);
            // Takes the first absolute entry: "share:/usr/local/share/:/usr/share" gives
            // "/usr/local/share/applications".
            for (std::string part; std::getline(parts, part, ':');) {
                if (!part.empty() && part[0] == '/') {
                    first = part;
                    break;
                }
            }
            if (first.empty()) {
                first = "/usr/share";
            }
            DropTrailingSlashes(&first);
            *path = first + "/applications";
            return kErrorSuccess;
        }
        default:
            break;
    }
    const std::string home = HomeFolder();
    if (home.empty()) {
        return kErrorPathNotFound;
    }
    std::string result;
    // Stays null for the folders settled by a variable alone; a key set below sends the folder
    // through user-dirs.dirs.
    const char* key = nullptr;
    const char* fallback = nullptr;
    switch (folder) {
        case UserFolder::Data:
            result = BaseFolder("XDG_DATA_HOME", home, "/.local/share");
            break;
        case UserFolder::Applications:
            result = BaseFolder("XDG_DATA_HOME", home, "/.local/share");
            DropTrailingSlashes(&result);
            result += "/applications";
            break;
        case UserFolder::Desktop:
            key = "XDG_DESKTOP_DIR";
            fallback = "/Desktop";
            break;
        case UserFolder::Documents:
            key = "XDG_DOCUMENTS_DIR";
            fallback = "/Documents";
            break;
        case UserFolder::Music:
            key = "XDG_MUSIC_DIR";
            fallback = "/Music";
            break;
        case UserFolder::Pictures:
            key = "XDG_PICTURES_DIR";
            fallback = "/Pictures";
            break;
        case UserFolder::Videos:
            key = "XDG_VIDEOS_DIR";
            fallback = "/Videos";
            break;
        default:
            return kErrorInvalidParameter;
    }
    if (key != nullptr) {
        std::string config = BaseFolder("XDG_CONFIG_HOME", home, "/.config");
        std::ifstream file(config + "/user-dirs.dirs", std::ios::binary);
        std::string text;
        if (file) {
            std::stringstream content;
            content << file.rdbuf();
            text = content.str();
        }
        // A file that cannot be opened leaves the text empty, which finds nothing and so leads to
        // the default as well.
        if (!FindUserDirsValue(text, key, home, &result)) {
            result = home + fallback;
        }
    }
    DropTrailingSlashes(&result);
    *path = result;
    return kErrorSuccess;
}

}  // namespace Platform
