// The folders a program asks the system for by purpose: the current folder,
// the user's data, desktop, documents, music, pictures and videos folders,
// the menu folders and the places of system software.
//
// The user's folders follow the XDG base-directory and user-directory
// conventions: $XDG_DATA_HOME (default ~/.local/share) for data, and the
// entries of $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config) for the
// desktop, documents, music, pictures and videos folders, each with its
// usual default (~/Desktop, ~/Documents, ~/Music, ~/Pictures, ~/Videos)
// when the file does not name it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Platform {

enum class UserFolder : uint32_t {
    Data,             // $XDG_DATA_HOME
    Desktop,          // XDG_DESKTOP_DIR
    Documents,        // XDG_DOCUMENTS_DIR
    Music,            // XDG_MUSIC_DIR
    Pictures,         // XDG_PICTURES_DIR
    Videos,           // XDG_VIDEOS_DIR
    Applications,     // the user's menu entries: $XDG_DATA_HOME/applications
    AllApplications,  // everyone's menu entries: <first of $XDG_DATA_DIRS>/applications
    Programs,         // where add-on programs are installed: /opt
    System,           // the system's software: /usr
    SystemLibraries,  // its libraries: /usr/lib
};

// The current folder of the process.
uint32_t GetCurrentDirectory(std::string* path);

// The folder for a purpose (not checked for existence, never with a trailing
// '/'). Fails with kErrorPathNotFound when the home folder is unknown.
uint32_t GetUserFolder(UserFolder folder, std::string* path);

// The home folder that the user database gives a user (never $HOME, which
// the user sets); kErrorFileNotFound for no such user.
uint32_t GetUserHomeFolder(uint32_t user, std::string* path);
// Every user of the user database with the home folder it gives.
uint32_t ListUserHomeFolders(std::vector<std::pair<uint32_t, std::string>>* homes);

// The value that a user-dirs.dirs text gives the key ("XDG_DOCUMENTS_DIR"):
// the last line "KEY=value" wins; the value may be quoted, with backslash
// escapes inside the quotes, and a leading "$HOME" is replaced by `home`.
// False when no line sets the key or its value is neither absolute nor
// relative to $HOME.
bool FindUserDirsValue(std::string_view text, std::string_view key, const std::string& home,
                       std::string* value);

}  // namespace Platform
