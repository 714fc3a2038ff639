// qgx-write-helper: writes the files of an update on behalf of the game
// (MGLPrivilegeWriteClient), usually started through pkexec so that it may
// write where the game itself may not.
//
//   qgx-write-helper --root DIR [--root DIR ...] --socket PATH
//
// It connects to the client's socket and serves its requests, one file at a
// time, and writes only inside the folders named by --root (absolute paths;
// a path with "." or "..", or that leads through a link, is refused). Each
// file is written to a hidden temporary beside its target and replaces it
// only when the next file is opened, the file is renamed, or the client says
// goodbye; when the client goes away without a word, or a wait runs out, the
// temporary is removed and the old file stays.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/environment/mgl_privilege_write_protocol.h"
#include "platform/core/error_code.h"
#include "platform/io/directory.h"
#include "platform/io/file.h"
#include "platform/net/local_socket.h"

namespace {

namespace PW = MirelGL::PrivilegeWrite;

constexpr int kIdleTimeoutMs = 10 * 60 * 1000;  // between requests
constexpr int kTransferTimeoutMs = 30000;       // inside one request or answer

using PW::SplitPath;
using PW::Utf8FromUnits;

class Helper {
public:
    explicit Helper(std::vector<std::vector<std::string>> roots) : m_roots(std::move(roots)) {}
    ~Helper() { Discard(); }

    int Serve(const Platform::LocalSocket& socket) {
        std::vector<uint8_t> data;
        for (;;) {
            uint8_t record[PW::kRecordSize];
            if (!Platform::LocalReceiveAll(socket, record, sizeof record, kIdleTimeoutMs)) {
                return 1;  // cut off: the open file's old content stays
            }
            PW::Head h = PW::DecodeHead(record);
            if (h.size > PW::kMaxRequestData + 8 * PW::kMaxPathUnits + 8) {
                return 1;
            }
            data.resize(h.size);
            if (h.size > 0 &&
                !Platform::LocalReceiveAll(socket, data.data(), data.size(), kTransferTimeoutMs)) {
                return 1;
            }
            if (h.code == PW::requestQuit) {
                return Commit() ? 0 : 1;
            }
            PW::Answer a;
            a.code = h.code;
            a.sequence = h.sequence;
            Handle(h, data, &a);
            PW::EncodeAnswer(a, record);
            if (!Platform::LocalSendAll(socket, record, sizeof record, kTransferTimeoutMs)) {
                return 1;
            }
        }
    }

private:
    void Handle(const PW::Head& h, const std::vector<uint8_t>& data, PW::Answer* a) {
        switch (h.code) {
            case PW::requestHello:
                a->result = 0;
                a->value = PW::kIdentification;
                return;
            case PW::requestOpen: {
                std::string path;
                if (data.size() < 4 || (data.size() - 4) % 2 != 0 ||
                    !Utf8FromUnits(data.data() + 4, (data.size() - 4) / 2, &path)) {
                    a->result = Platform::kErrorInvalidParameter;
                    return;
                }
                a->result = Open(path, (PW::Get32(data.data()) & 0x80) != 0);
                return;
            }
            case PW::requestWrite: {
                if (m_file == nullptr) {
                    a->result = Platform::kErrorInvalidHandle;
                    return;
                }
                uint32_t nWritten = 0;
                a->result = Platform::WriteFile(m_file, data.data(),
                                                static_cast<uint32_t>(data.size()), &nWritten);
                a->value = nWritten;
                return;
            }
            case PW::requestSeek: {
                if (m_file == nullptr || data.size() != 8) {
                    a->result = Platform::kErrorInvalidParameter;
                    return;
                }
                uint32_t origin = h.parameter <= 2 ? h.parameter : 0;
                a->result = Platform::SeekFile(m_file, static_cast<int64_t>(PW::Get64(data.data())),
                                               origin, &a->value);
                return;
            }
            case PW::requestLength:
                a->result = m_file == nullptr ? Platform::kErrorInvalidHandle
                                              : Platform::GetFileSize(m_file, &a->value);
                return;
            case PW::requestSetEnd:
                a->result = m_file == nullptr ? Platform::kErrorInvalidHandle
                                              : Platform::SetEndOfFile(m_file);
                return;
            case PW::requestRemove: {
                std::string path;
                if (data.size() % 2 != 0 || !Utf8FromUnits(data.data(), data.size() / 2, &path)) {
                    a->result = Platform::kErrorInvalidParameter;
                    return;
                }
                a->result = Remove(path);
                return;
            }
            case PW::requestRename: {
                std::string from, to;
                uint32_t nFirst = data.size() >= 4 ? PW::Get32(data.data()) : 0;
                if (data.size() < 4 || (data.size() - 4) % 2 != 0 ||
                    nFirst > (data.size() - 4) / 2 ||
                    !Utf8FromUnits(data.data() + 4, nFirst, &from) ||
                    !Utf8FromUnits(data.data() + 4 + 2 * size_t(nFirst),
                                   (data.size() - 4) / 2 - nFirst, &to)) {
                    a->result = Platform::kErrorInvalidParameter;
                    return;
                }
                a->result = Rename(from, to);
                return;
            }
            default:
                a->result = Platform::kErrorInvalidFunction;
                return;
        }
    }

    // The folder of a path inside one of the roots, opened through the root
    // without following a link, and the file's name; missing folders made
    // when bCreate.
    uint32_t Resolve(const std::string& path, bool bCreate, Platform::DirectoryHandle* pFolder,
                     std::string* pName) {
        std::vector<std::string> parts;
        int nRoot = PW::FindRoot(path, m_roots, &parts);
        if (nRoot < 0) {
            return Platform::kErrorAccessDenied;  // outside the game's folders
        }
        const std::vector<std::string>* pRoot = &m_roots[static_cast<size_t>(nRoot)];
        std::string rootPath;
        for (const std::string& part : *pRoot) {
            rootPath += "/" + part;
        }
        Platform::DirectoryHandle folder = nullptr;
        uint32_t error = Platform::OpenDirectory(rootPath.c_str(), &folder);
        if (error != Platform::kErrorSuccess) {
            return error;
        }
        for (size_t i = pRoot->size(); i + 1 < parts.size(); ++i) {
            Platform::DirectoryHandle next = nullptr;
            error = Platform::OpenDirectoryAt(folder, parts[i].c_str(), &next);
            if (error != Platform::kErrorSuccess && bCreate) {
                Platform::EntryInformation info;
                if (Platform::QueryEntryAt(folder, parts[i].c_str(), &info) ==
                        Platform::kErrorSuccess &&
                    !info.exists &&
                    Platform::CreateDirectoryAt(folder, parts[i].c_str(), 0755) ==
                        Platform::kErrorSuccess) {
                    error = Platform::OpenDirectoryAt(folder, parts[i].c_str(), &next);
                }
            }
            Platform::CloseDirectory(folder);
            if (error != Platform::kErrorSuccess) {
                return error;
            }
            folder = next;
        }
        *pFolder = folder;
        *pName = Platform::FindNameAt(folder, parts.back().c_str());
        return Platform::kErrorSuccess;
    }

    uint32_t Open(const std::string& path, bool bCreateFolders) {
        if (!Commit()) {
            return Platform::kErrorGenFailure;
        }
        Platform::DirectoryHandle folder = nullptr;
        std::string name;
        uint32_t error = Resolve(path, bCreateFolders, &folder, &name);
        if (error != Platform::kErrorSuccess) {
            return error;
        }
        Platform::EntryInformation info;
        error = Platform::QueryEntryAt(folder, name.c_str(), &info);
        if (error == Platform::kErrorSuccess && info.exists && !info.regular && !info.link) {
            error = Platform::kErrorAccessDenied;  // a folder, pipe or device
        }
        std::string temporary;
        if (error == Platform::kErrorSuccess) {
            std::random_device random;
            for (int attempt = 0; attempt < 16; ++attempt) {
                char suffix[32];
                std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
                temporary = std::string(".~qgxw") + suffix;
                error = Platform::CreateNewFileAt(folder, temporary.c_str(), 0644, &m_file);
                if (error != Platform::kErrorFileExists) {
                    break;
                }
            }
        }
        if (error == Platform::kErrorSuccess && info.exists && info.regular) {
            Platform::SetFileOwnership(m_file, info.mode, &info);
        }
        if (error != Platform::kErrorSuccess) {
            m_file = nullptr;
            Platform::CloseDirectory(folder);
            return error;
        }
        m_folder = folder;
        m_target = name;
        m_temporary = temporary;
        return Platform::kErrorSuccess;
    }

    // Puts the open file in place.
    bool Commit() {
        if (m_file == nullptr) {
            return true;
        }
        bool bOk = Platform::FlushFile(m_file) == Platform::kErrorSuccess;
        Platform::CloseFile(m_file);
        m_file = nullptr;
        bOk = bOk && Platform::RenameAt(m_folder, m_temporary.c_str(), m_target.c_str()) ==
                         Platform::kErrorSuccess;
        if (!bOk) {
            Platform::DeleteFileAt(m_folder, m_temporary.c_str());
        }
        Platform::FlushDirectory(m_folder);
        Platform::CloseDirectory(m_folder);
        m_folder = nullptr;
        return bOk;
    }

    // Drops the open file's new content.
    void Discard() {
        if (m_file == nullptr) {
            return;
        }
        Platform::CloseFile(m_file);
        m_file = nullptr;
        Platform::DeleteFileAt(m_folder, m_temporary.c_str());
        Platform::CloseDirectory(m_folder);
        m_folder = nullptr;
    }

    uint32_t Remove(const std::string& path) {
        Platform::DirectoryHandle folder = nullptr;
        std::string name;
        uint32_t error = Resolve(path, false, &folder, &name);
        if (error != Platform::kErrorSuccess) {
            return error;
        }
        if (m_file != nullptr && Same(folder, name)) {
            Discard();  // the file being written goes, and its new content with it
        }
        Platform::EntryInformation info;
        error = Platform::QueryEntryAt(folder, name.c_str(), &info);
        if (error == Platform::kErrorSuccess) {
            error = !info.exists     ? Platform::kErrorFileNotFound
                    : info.directory ? Platform::kErrorAccessDenied
                                     : Platform::DeleteFileAt(folder, name.c_str());
        }
        Platform::CloseDirectory(folder);
        return error;
    }

    uint32_t Rename(const std::string& from, const std::string& to) {
        Platform::DirectoryHandle folder = nullptr, other = nullptr;
        std::string fromName, toName;
        uint32_t error = Resolve(from, false, &folder, &fromName);
        if (error != Platform::kErrorSuccess) {
            return error;
        }
        error = Resolve(to, false, &other, &toName);
        if (error != Platform::kErrorSuccess) {
            Platform::CloseDirectory(folder);
            return error;
        }
        if (Platform::DirectoryPath(folder) != Platform::DirectoryPath(other)) {
            error = Platform::kErrorNotSameDevice;  // one folder only
        } else if (m_file != nullptr && (Same(folder, fromName) || Same(folder, toName)) &&
                   !Commit()) {
            error = Platform::kErrorGenFailure;
        }
        if (error == Platform::kErrorSuccess) {
            Platform::EntryInformation info;
            error = Platform::QueryEntryAt(folder, fromName.c_str(), &info);
            if (error == Platform::kErrorSuccess) {
                error = !info.exists || !info.regular
                            ? Platform::kErrorFileNotFound
                            : Platform::RenameAt(folder, fromName.c_str(), toName.c_str());
            }
            Platform::FlushDirectory(folder);
        }
        Platform::CloseDirectory(folder);
        Platform::CloseDirectory(other);
        return error;
    }

    bool Same(Platform::DirectoryHandle folder, const std::string& name) const {
        return name == m_target &&
               Platform::DirectoryPath(folder) == Platform::DirectoryPath(m_folder);
    }

    std::vector<std::vector<std::string>> m_roots;
    Platform::FileHandle m_file = nullptr;
    Platform::DirectoryHandle m_folder = nullptr;
    std::string m_target, m_temporary;
};

const char kUsage[] =
    "usage: qgx-write-helper --root DIR [--root DIR ...] --socket PATH\n"
    "\n"
    "Writes the files of an update for the game: connects to the socket of the\n"
    "game's write client and serves its requests, writing only inside the folders\n"
    "named by --root (absolute, without \".\" or \"..\", not through a link).\n"
    "\n"
    "  --root DIR     a folder the helper may write in (repeatable)\n"
    "  --socket PATH  the client's socket\n"
    "  -h, --help     this text\n";

// One line naming what is wrong with the command line; status 2.
int UsageError(const std::string& strText) {
    std::fprintf(stderr, "qgx-write-helper: %s (qgx-write-helper --help shows the usage)\n",
                 strText.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::vector<std::string>> roots;
    std::string socketPath;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if ((argument == "--root" || argument == "--socket") && i + 1 >= argc) {
            return UsageError(argument + (argument == "--root" ? " needs a DIR" : " needs a PATH"));
        }
        if ((argument == "--root" || argument == "--socket") && i + 1 < argc) {
            std::string value = argv[++i];
            if (argument == "--socket") {
                socketPath = value;
                continue;
            }
            std::vector<std::string> parts = SplitPath(value);
            bool bBad = value.empty() || value[0] != '/' || parts.empty();
            for (const std::string& part : parts) {
                bBad = bBad || part == "." || part == "..";
            }
            if (bBad) {
                std::fprintf(stderr, "qgx-write-helper: a root must be an absolute folder: %s\n",
                             value.c_str());
                return 2;
            }
            roots.push_back(parts);
        } else {
            return UsageError("unknown argument '" + argument + "'");
        }
    }
    if (roots.empty() || socketPath.empty()) {
        return UsageError(roots.empty() ? "no --root given" : "no --socket given");
    }
    Platform::LocalSocket socket;
    if (!Platform::LocalConnect(socketPath, &socket)) {
        std::fprintf(stderr, "qgx-write-helper: cannot reach %s\n", socketPath.c_str());
        return 1;
    }
    Helper helper(std::move(roots));
    return helper.Serve(socket);
}
