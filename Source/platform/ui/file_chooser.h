// The file and folder chooser of the dialog service: the GTK file chooser,
// a path typed on the terminal, or the scripted backend's answer.
#pragma once

#include <string>
#include <vector>

namespace Platform {

class Dialog;

enum class FileChooserMode {
    OpenFile,      // an existing file
    SaveFile,      // a file name to write (asks before replacing one when told)
    SelectFolder,  // an existing folder
};

// One entry of the file-type list: a description and its patterns ("*.png").
struct FileChooserFilter {
    std::string name;
    std::vector<std::string> patterns;
};

struct FileChooserRequest {
    FileChooserMode mode = FileChooserMode::OpenFile;
    std::string title;
    std::string initialFolder;               // empty: the backend's choice
    std::vector<FileChooserFilter> filters;  // empty: every file
    bool confirmOverwrite = false;           // SaveFile only
};

// Shows the chooser modal to the owner dialog (null: the innermost running
// dialog, if any) and waits for the user's choice: true with the path, false
// when cancelled or when it cannot be shown. Any thread.
bool ShowFileChooser(const FileChooserRequest& request, std::string* path, Dialog* owner = nullptr);

}  // namespace Platform
