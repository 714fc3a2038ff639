// qgx-write-helper: writes the files of an update on behalf of the game
// (MGLPrivilegeWriteClient), usually started through pkexec so that it may
// write where the game itself may not.
//
//   qgx-write-helper --root DIR [--root DIR ...] [--max-file-size BYTES] --socket PATH
//
// It connects to the client's socket and serves its requests, one file at a
// time, and writes only inside the folders named by --root (absolute paths;
// a path with "." or "..", or that leads through a link, is refused). A root
// must be an existing folder that holds none of the system's programs,
// libraries, configuration or state (IsSystemFolder). The other end of the
// socket must belong to the user who started the helper (PKEXEC_UID under
// pkexec, else the helper's own user) and name its own process in its hello.
//
// Each file is written to a hidden temporary beside its target and replaces
// it only when the next file is opened, the file is renamed, or the client
// says goodbye; when the client goes away without a word, or a wait runs
// out, the temporary is removed and the old file stays. A temporary is
// locked while it is written: one left unlocked by a helper that was killed
// is removed by the next helper that touches its folder. New content takes
// the replaced file's owner and permissions, never its set-user-ID or
// set-group-ID bit, and a file with more than one name is not replaced.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <system_error>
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

// The name of a temporary: ".~qgxw" and 16 hexadecimal digits.
constexpr char kTemporaryPrefix[] = ".~qgxw";
constexpr size_t kTemporaryDigits = 16;

bool IsTemporaryName(const std::string& name) {
    const size_t nPrefix = sizeof kTemporaryPrefix - 1;
    if (name.size() != nPrefix + kTemporaryDigits || name.compare(0, nPrefix, kTemporaryPrefix)) {
        return false;
    }
    for (size_t i = nPrefix; i < name.size(); ++i) {
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) {
            return false;
        }
    }
    return true;
}

class Helper {
public:
    Helper(std::vector<std::vector<std::string>> roots, uint64_t nMaxFileSize, int nPeerProcess)
        : m_roots(std::move(roots)), m_nMaxFileSize(nMaxFileSize), m_nPeerProcess(nPeerProcess) {}
    ~Helper() { Discard(); }

    int Serve(const Platform::LocalSocket& socket) {
        std::vector<uint8_t> data;
        for (;;) {
            uint8_t record[PW::kRecordSize];
            if (!Platform::LocalReceiveAll(socket, record, sizeof record, kIdleTimeoutMs)) {
                return 1;  // cut off: the open file's old content stays
            }
            PW::Head h = PW::DecodeHead(record);
            if (h.size > PW::MaxRequestData(h.code)) {
                // More than such a request may carry: refused unread, and the
                // link ends, since what follows cannot be told from a request.
                std::fprintf(stderr, "qgx-write-helper: request 0x%X of %llu bytes refused\n",
                             h.code, static_cast<unsigned long long>(h.size));
                Refuse(socket, h, Platform::kErrorInvalidParameter);
                return 1;
            }
            data.resize(h.size);
            if (h.size > 0 &&
                !Platform::LocalReceiveAll(socket, data.data(), data.size(), kTransferTimeoutMs)) {
                return 1;
            }
            if (h.code == PW::requestQuit) {
                return m_bGreeted && Commit() ? 0 : 1;
            }
            if (!m_bGreeted && !Greet(h, data)) {
                // Only the process at the other end may speak, and first of all
                // say who it is.
                std::fprintf(stderr, "qgx-write-helper: the client did not identify itself\n");
                Refuse(socket, h, Platform::kErrorAccessDenied);
                return 1;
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
    // The first request: a hello that names the process at the other end.
    bool Greet(const PW::Head& h, const std::vector<uint8_t>& data) {
        m_bGreeted = h.code == PW::requestHello && data.size() == 4 &&
                     static_cast<int>(PW::Get32(data.data())) == m_nPeerProcess;
        return m_bGreeted;
    }

    // Answers a request with an error, as a last word before the link ends.
    static void Refuse(const Platform::LocalSocket& socket, const PW::Head& h, uint32_t error) {
        PW::Answer a;
        a.code = h.code;
        a.sequence = h.sequence;
        a.result = error;
        uint8_t record[PW::kRecordSize];
        PW::EncodeAnswer(a, record);
        Platform::LocalSendAll(socket, record, sizeof record, kTransferTimeoutMs);
    }

    // The open file's position; false when it cannot be had.
    bool Position(uint64_t* pPosition) const {
        return Platform::SeekFile(m_file, 0, Platform::kFileCurrent, pPosition) ==
               Platform::kErrorSuccess;
    }

    void Handle(const PW::Head& h, const std::vector<uint8_t>& data, PW::Answer* a) {
        switch (h.code) {
            case PW::requestHello:
                a->result = 0;
                a->value = PW::kIdentification;
                return;
            case PW::requestOpen: {
                std::string path;
                uint32_t mode = 0;
                if (!PW::DecodeOpen(data.data(), data.size(), &mode, &path)) {
                    a->result = Platform::kErrorInvalidParameter;
                    return;
                }
                a->result = Open(path, (mode & 0x80) != 0);
                return;
            }
            case PW::requestWrite: {
                if (m_file == nullptr) {
                    a->result = Platform::kErrorInvalidHandle;
                    return;
                }
                uint64_t nPosition = 0;
                if (!Position(&nPosition) ||
                    !PW::FitsFileSize(nPosition, data.size(), m_nMaxFileSize)) {
                    a->result = Platform::kErrorFileTooLarge;  // nothing written
                    return;
                }
                uint32_t nWritten = 0;
                a->result = Platform::WriteFile(m_file, data.data(),
                                                static_cast<uint32_t>(data.size()), &nWritten);
                a->value = nWritten;
                return;
            }
            case PW::requestSeek: {
                int64_t nOffset = 0;
                if (m_file == nullptr || !PW::DecodeSeek(h, data.data(), data.size(), &nOffset)) {
                    a->result = Platform::kErrorInvalidParameter;
                    return;
                }
                uint64_t nBefore = 0;
                if (!Position(&nBefore)) {
                    a->result = Platform::kErrorInvalidHandle;
                    return;
                }
                a->result = Platform::SeekFile(m_file, nOffset, h.parameter, &a->value);
                if (a->result == Platform::kErrorSuccess &&
                    !PW::FitsFileSize(a->value, 0, m_nMaxFileSize)) {
                    // Past the largest file: the position stays where it was.
                    uint64_t nBack = 0;
                    Platform::SeekFile(m_file, static_cast<int64_t>(nBefore), Platform::kFileBegin,
                                       &nBack);
                    a->result = Platform::kErrorFileTooLarge;
                    a->value = 0;
                }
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
                if (!PW::DecodeRemove(data.data(), data.size(), &path)) {
                    a->result = Platform::kErrorInvalidParameter;
                    return;
                }
                a->result = Remove(path);
                return;
            }
            case PW::requestRename: {
                std::string from, to;
                if (!PW::DecodeRename(data.data(), data.size(), &from, &to)) {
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
        Sweep(folder);
        *pFolder = folder;
        *pName = Platform::FindNameAt(folder, parts.back().c_str());
        return Platform::kErrorSuccess;
    }

    // Removes the temporaries that helpers killed in the middle of a file
    // left in the folder, once per folder: those that no helper holds locked.
    void Sweep(Platform::DirectoryHandle folder) {
        if (!m_swept.insert(Platform::DirectoryPath(folder)).second) {
            return;
        }
        std::vector<std::string> names;
        if (Platform::ListDirectoryAt(folder, &names) != Platform::kErrorSuccess) {
            return;
        }
        for (const std::string& name : names) {
            Platform::EntryInformation info;
            if (!IsTemporaryName(name) ||
                Platform::QueryEntryAt(folder, name.c_str(), &info) != Platform::kErrorSuccess ||
                !info.regular || info.links != 1) {
                continue;
            }
            Platform::FileHandle file = nullptr;
            if (Platform::OpenRegularFileAt(folder, name.c_str(), Platform::kFileAccessRead,
                                            Platform::kFileShareRead | Platform::kFileShareWrite |
                                                Platform::kFileShareDelete,
                                            &file) != Platform::kErrorSuccess) {
                continue;
            }
            uint64_t device = 0, id = 0;
            Platform::EntryInformation now;
            if (Platform::TryLockFile(file) == Platform::kErrorSuccess &&
                Platform::GetFileId(file, &device, &id) == Platform::kErrorSuccess &&
                Platform::QueryEntryAt(folder, name.c_str(), &now) == Platform::kErrorSuccess &&
                now.exists && now.device == device && now.id == id) {
                Platform::DeleteFileAt(folder, name.c_str());
            }
            Platform::CloseFile(file);
        }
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
        if (error == Platform::kErrorSuccess && info.exists && info.regular && info.links > 1) {
            // Another name of the same file may lie anywhere, such as a
            // program of the system's: its owner and mode are not taken over.
            error = Platform::kErrorAccessDenied;
        }
        std::string temporary;
        if (error == Platform::kErrorSuccess) {
            std::random_device random;
            for (int attempt = 0; attempt < 16; ++attempt) {
                char suffix[32];
                std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
                temporary = std::string(kTemporaryPrefix) + suffix;
                error = Platform::CreateNewFileAt(folder, temporary.c_str(), 0644, &m_file);
                if (error != Platform::kErrorFileExists) {
                    break;
                }
            }
        }
        if (error == Platform::kErrorSuccess) {
            // Held while the file is written: the next helper leaves it alone.
            Platform::TryLockFile(m_file);
        }
        if (error == Platform::kErrorSuccess && info.exists && info.regular) {
            // The owner and permissions of the file replaced, without its
            // set-user-ID and set-group-ID bits (SetFileOwnership drops them).
            Platform::SetFileOwnership(m_file, info.mode & ~06000u, &info);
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
    uint64_t m_nMaxFileSize;
    int m_nPeerProcess;
    bool m_bGreeted = false;
    std::set<std::string> m_swept;  // folders rid of stale temporaries
    Platform::FileHandle m_file = nullptr;
    Platform::DirectoryHandle m_folder = nullptr;
    std::string m_target, m_temporary;
};

const char kUsage[] =
    "usage: qgx-write-helper --root DIR [--root DIR ...] --socket PATH\n"
    "       qgx-write-helper --root DIR ... --max-file-size BYTES --socket PATH\n"
    "\n"
    "Writes the files of an update for the game: connects to the socket of the\n"
    "game's write client and serves its requests, writing only inside the folders\n"
    "named by --root (absolute, without \".\" or \"..\", not through a link).\n"
    "A root must be an existing folder outside the system's own (/, /etc, /usr/bin,\n"
    "/var/lib, ... and what holds them are refused). The client must belong to the\n"
    "user who ran pkexec (PKEXEC_UID), or without pkexec to the helper's user.\n"
    "\n"
    "  --root DIR             a folder the helper may write in (repeatable)\n"
    "  --max-file-size BYTES  the largest file written (K, M, G, T: units of 1024;\n"
    "                         default 64G)\n"
    "  --socket PATH          the client's socket\n"
    "  -h, --help             this text\n";

// A size in bytes: digits, optionally followed by K, M, G or T (units of 1024).
bool ParseSize(const std::string& text, uint64_t* pSize) {
    uint64_t n = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (n > (UINT64_MAX - 9) / 10) {
            return false;
        }
        n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (i == 0 || i + 1 < text.size()) {
        return false;
    }
    if (i < text.size()) {
        const std::string units = "KMGT";
        const size_t nUnit = units.find(text[i]);
        if (nUnit == std::string::npos) {
            return false;
        }
        for (size_t k = 0; k <= nUnit; ++k) {
            if (n > UINT64_MAX / 1024) {
                return false;
            }
            n *= 1024;
        }
    }
    if (n == 0) {
        return false;
    }
    *pSize = n;
    return true;
}

// A root folder of the command line as its components: absolute, without
// "." or "..", an existing folder, and no system folder, neither as given
// nor where its links lead. A message and false otherwise.
bool CheckRoot(const std::string& value, std::vector<std::string>* pParts) {
    std::vector<std::string> parts = SplitPath(value);
    bool bBad = value.empty() || value[0] != '/';
    for (const std::string& part : parts) {
        bBad = bBad || part == "." || part == "..";
    }
    if (bBad) {
        std::fprintf(stderr, "qgx-write-helper: a root must be an absolute folder: %s\n",
                     value.c_str());
        return false;
    }
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(value, error);
    if (error || !std::filesystem::is_directory(real, error)) {
        std::fprintf(stderr, "qgx-write-helper: a root must be an existing folder: %s\n",
                     value.c_str());
        return false;
    }
    if (PW::IsSystemFolder(parts) || PW::IsSystemFolder(SplitPath(real.string()))) {
        std::fprintf(stderr, "qgx-write-helper: a system folder cannot be a root: %s\n",
                     value.c_str());
        return false;
    }
    *pParts = std::move(parts);
    return true;
}

// The user whose process may talk to the helper: the one who ran pkexec
// (PKEXEC_UID), else the helper's own.
bool ExpectedUser(uint32_t* pUser) {
    const char* pkexecUser = std::getenv("PKEXEC_UID");
    if (pkexecUser == nullptr) {
        *pUser = Platform::CurrentUserId();
        return true;
    }
    uint64_t n = 0;
    const std::string text = pkexecUser;
    for (char c : text) {
        if (c < '0' || c > '9' || n > UINT32_MAX) {
            return false;
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (text.empty() || n > UINT32_MAX) {
        return false;
    }
    *pUser = static_cast<uint32_t>(n);
    return true;
}

// One line naming what is wrong with the command line; status 2.
int UsageError(const std::string& strText) {
    std::fprintf(stderr, "qgx-write-helper: %s (qgx-write-helper --help shows the usage)\n",
                 strText.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> rootPaths;
    std::string socketPath;
    uint64_t nMaxFileSize = PW::kDefaultMaxFileSize;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument != "--root" && argument != "--socket" && argument != "--max-file-size") {
            return UsageError("unknown argument '" + argument + "'");
        }
        if (i + 1 >= argc) {
            return UsageError(argument + (argument == "--root"     ? " needs a DIR"
                                          : argument == "--socket" ? " needs a PATH"
                                                                   : " needs a size in BYTES"));
        }
        std::string value = argv[++i];
        if (argument == "--socket") {
            socketPath = value;
        } else if (argument == "--root") {
            rootPaths.push_back(value);
        } else if (!ParseSize(value, &nMaxFileSize)) {
            return UsageError("--max-file-size takes a number of bytes, not '" + value + "'");
        }
    }
    if (rootPaths.empty() || socketPath.empty()) {
        return UsageError(rootPaths.empty() ? "no --root given" : "no --socket given");
    }
    std::vector<std::vector<std::string>> roots;
    for (const std::string& value : rootPaths) {
        std::vector<std::string> parts;
        if (!CheckRoot(value, &parts)) {
            return 2;
        }
        roots.push_back(parts);
    }
    uint32_t nExpectedUser = 0;
    if (!ExpectedUser(&nExpectedUser)) {
        std::fprintf(stderr, "qgx-write-helper: PKEXEC_UID is no user id\n");
        return 1;
    }
    Platform::LocalSocket socket;
    if (!Platform::LocalConnect(socketPath, &socket)) {
        std::fprintf(stderr, "qgx-write-helper: cannot reach %s\n", socketPath.c_str());
        return 1;
    }
    int nPeerProcess = 0;
    uint32_t nPeerUser = 0;
    if (!Platform::LocalPeerCredentials(socket, &nPeerProcess, &nPeerUser) ||
        nPeerUser != nExpectedUser) {
        std::fprintf(stderr,
                     "qgx-write-helper: the socket belongs to user %u, not to user %u who "
                     "started the helper\n",
                     nPeerUser, nExpectedUser);
        return 1;
    }
    Helper helper(std::move(roots), nMaxFileSize, nPeerProcess);
    return helper.Serve(socket);
}
