// qgx-write-helper: writes the files of an update on behalf of the game
// (MGLPrivilegeWriteClient), usually started through pkexec so that it may
// write where the game itself may not.
//
//   qgx-write-helper --root DIR [--root DIR ...] [--max-file-size BYTES]
//                    [--max-connection-bytes BYTES] [--max-connection-entries COUNT]
//                    --socket PATH
//
// It connects to the client's socket and serves its requests, one file at a
// time, and writes only inside the folders named by --root (absolute paths;
// a path with "." or "..", or that leads through a link, is refused). Each
// root is opened once, at the start, one component at a time from "/"
// without following a link, and kept open: every request is resolved from
// that folder, one exact name at a time, following no link, whatever is
// later moved or linked in place of the root or of a folder above it. A
// root must lie strictly inside a place where games are installed (/opt,
// /usr/games, /usr/local/games, /usr/share/games, /var/games, /srv, /mnt,
// /media, or the home folder of the user the helper works for), both as
// given and where the opened folder really is, and nowhere the system keeps
// programs, libraries, configuration or state or code it runs (JudgeRoot).
// The other end of the socket must belong to the user who started the
// helper (PKEXEC_UID under pkexec, else the helper's own user) and name its
// own process in its hello. One connection creates at most
// --max-connection-bytes bytes and --max-connection-entries files and
// folders.
//
// Each file is written to a hidden temporary beside its target and replaces
// it only when the next file is opened, the file is renamed, or the client
// says goodbye; when the client goes away without a word, or a wait runs
// out, the temporary is removed and the old file stays. A temporary is
// locked while it is written: one left unlocked by a helper that was killed
// is removed by the next helper that touches its folder. New content takes
// the replaced file's owner and permissions, never its set-user-ID or
// set-group-ID bit, and a file with more than one name is not replaced.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/environment/mgl_privilege_write_protocol.h"
#include "platform/core/error_code.h"
#include "platform/io/directory.h"
#include "platform/io/file.h"
#include "platform/io/user_folders.h"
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

// A root folder: its components as the command line gives them (requests
// name paths below them), and the folder opened at the start.
struct Root {
    std::vector<std::string> parts;
    Platform::DirectoryHandle folder = nullptr;
};

// How much one connection may create.
struct Limits {
    uint64_t nMaxFileSize = PW::kDefaultMaxFileSize;
    uint64_t nMaxConnectionBytes = PW::kDefaultMaxConnectionBytes;
    uint64_t nMaxConnectionEntries = PW::kDefaultMaxConnectionEntries;
};

// A folder's device and number.
using FolderId = std::pair<uint64_t, uint64_t>;

FolderId IdOf(Platform::DirectoryHandle folder) {
    FolderId id{0, 0};
    Platform::GetDirectoryId(folder, &id.first, &id.second);
    return id;
}

class Helper {
public:
    Helper(std::vector<Root> roots, const Limits& limits, int nPeerProcess)
        : m_roots(std::move(roots)), m_limits(limits), m_nPeerProcess(nPeerProcess) {
        for (const Root& root : m_roots) {
            m_rootParts.push_back(root.parts);
        }
    }
    ~Helper() {
        Discard();
        for (Root& root : m_roots) {
            Platform::CloseDirectory(root.folder);
        }
    }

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
                    !PW::FitsFileSize(nPosition, data.size(), m_limits.nMaxFileSize)) {
                    a->result = Platform::kErrorFileTooLarge;  // nothing written
                    return;
                }
                if (!FitsConnection(nPosition + data.size())) {
                    a->result = PW::kErrorConnectionLimit;  // nothing written
                    return;
                }
                uint32_t nWritten = 0;
                a->result = Platform::WriteFile(m_file, data.data(),
                                                static_cast<uint32_t>(data.size()), &nWritten);
                a->value = nWritten;
                m_nFileEnd = std::max(m_nFileEnd, nPosition + nWritten);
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
                    !PW::FitsFileSize(a->value, 0, m_limits.nMaxFileSize)) {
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
            case PW::requestSetEnd: {
                // The end may lie past the file's last byte: the file grows.
                uint64_t nPosition = 0;
                if (m_file == nullptr || !Position(&nPosition)) {
                    a->result = Platform::kErrorInvalidHandle;
                } else if (!FitsConnection(nPosition)) {
                    a->result = PW::kErrorConnectionLimit;
                } else {
                    a->result = Platform::SetEndOfFile(m_file);
                    m_nFileEnd = std::max(m_nFileEnd, nPosition);
                }
                return;
            }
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

    // Whether the open file may reach nEnd bytes within the connection's
    // bound: what the connection's earlier files reached, and this one.
    bool FitsConnection(uint64_t nEnd) const {
        return nEnd <= m_nFileEnd || nEnd <= m_limits.nMaxConnectionBytes - m_nBytes;
    }
    // Counts an entry the connection makes; false past its bound.
    bool CountEntry() {
        if (m_nEntries >= m_limits.nMaxConnectionEntries) {
            return false;
        }
        ++m_nEntries;
        return true;
    }

    // The folder of a path inside one of the roots, reached from the root
    // folder opened at the start, one exact name at a time and following no
    // link, and the file's name; missing folders made when bCreate.
    uint32_t Resolve(const std::string& path, bool bCreate, Platform::DirectoryHandle* pFolder,
                     std::string* pName) {
        std::vector<std::string> parts;
        int nRoot = PW::FindRoot(path, m_rootParts, &parts);
        if (nRoot < 0) {
            return Platform::kErrorAccessDenied;  // outside the game's folders
        }
        const Root& root = m_roots[static_cast<size_t>(nRoot)];
        Platform::DirectoryHandle folder = nullptr;
        uint32_t error = Platform::DuplicateDirectory(root.folder, &folder);
        if (error != Platform::kErrorSuccess) {
            return error;
        }
        for (size_t i = root.parts.size(); i + 1 < parts.size(); ++i) {
            Platform::DirectoryHandle next = nullptr;
            error = Platform::OpenDirectoryExactAt(folder, parts[i].c_str(), &next);
            if (error != Platform::kErrorSuccess && bCreate) {
                Platform::EntryInformation info;
                if (Platform::QueryEntryAt(folder, parts[i].c_str(), &info) ==
                        Platform::kErrorSuccess &&
                    !info.exists) {
                    if (!CountEntry()) {
                        error = PW::kErrorConnectionLimit;
                    } else if (Platform::CreateDirectoryAt(folder, parts[i].c_str(), 0755) ==
                               Platform::kErrorSuccess) {
                        error = Platform::OpenDirectoryExactAt(folder, parts[i].c_str(), &next);
                    }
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
        *pName = parts.back();  // the exact name: no other case is looked for
        return Platform::kErrorSuccess;
    }

    // Removes the temporaries that helpers killed in the middle of a file
    // left in the folder, once per folder: those that no helper holds locked.
    void Sweep(Platform::DirectoryHandle folder) {
        if (!m_swept.insert(IdOf(folder)).second) {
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
        if (m_nEntries >= m_limits.nMaxConnectionEntries) {
            return PW::kErrorConnectionLimit;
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
        if (error == Platform::kErrorSuccess && !CountEntry()) {
            error = PW::kErrorConnectionLimit;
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
        m_folderId = IdOf(folder);
        m_target = name;
        m_temporary = temporary;
        m_nFileEnd = 0;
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
        m_nBytes += m_nFileEnd;
        m_nFileEnd = 0;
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
        m_nBytes += m_nFileEnd;  // made, even though it goes again
        m_nFileEnd = 0;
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
        if (IdOf(folder) != IdOf(other)) {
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
        return name == m_target && IdOf(folder) == m_folderId;
    }

    std::vector<Root> m_roots;
    std::vector<std::vector<std::string>> m_rootParts;
    Limits m_limits;
    int m_nPeerProcess;
    bool m_bGreeted = false;
    std::set<FolderId> m_swept;  // folders rid of stale temporaries
    Platform::FileHandle m_file = nullptr;
    Platform::DirectoryHandle m_folder = nullptr;
    FolderId m_folderId{0, 0};
    std::string m_target, m_temporary;
    // What the connection made: the bytes of its earlier files, the
    // largest end of the open file, and its files and folders.
    uint64_t m_nBytes = 0, m_nFileEnd = 0, m_nEntries = 0;
};

const char kUsage[] =
    "usage: qgx-write-helper --root DIR [--root DIR ...] --socket PATH\n"
    "       qgx-write-helper --root DIR ... [--max-file-size BYTES]\n"
    "                        [--max-connection-bytes BYTES] [--max-connection-entries COUNT]\n"
    "                        --socket PATH\n"
    "\n"
    "Writes the files of an update for the game: connects to the socket of the\n"
    "game's write client and serves its requests, writing only inside the folders\n"
    "named by --root (absolute, without \".\" or \"..\", not through a link).\n"
    "A root must be an existing folder strictly inside /opt, /usr/games,\n"
    "/usr/local/games, /usr/share/games, /var/games, /srv, /mnt, /media or the\n"
    "home folder of the user who ran pkexec, and no system folder (/opt/bin,\n"
    "/srv/salt, another user's home, ... are refused). The client must belong to\n"
    "the user who ran pkexec (PKEXEC_UID), or without pkexec to the helper's user.\n"
    "\n"
    "  --root DIR                      a folder the helper may write in (repeatable)\n"
    "  --max-file-size BYTES           the largest file written (K, M, G, T: units\n"
    "                                  of 1024; default 64G)\n"
    "  --max-connection-bytes BYTES    the most bytes one connection creates\n"
    "                                  (default 64G)\n"
    "  --max-connection-entries COUNT  the most files and folders one connection\n"
    "                                  creates (default 1000000)\n"
    "  --socket PATH                   the client's socket\n"
    "  -h, --help                      this text\n";

// A size in bytes: digits, optionally followed by K, M, G or T (units of
// 1024); a count when !bUnits.
bool ParseSize(const std::string& text, uint64_t* pSize, bool bUnits = true) {
    uint64_t n = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (n > (UINT64_MAX - 9) / 10) {
            return false;
        }
        n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (i == 0 || i + 1 < text.size() || (!bUnits && i < text.size())) {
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

std::string JoinPath(const std::vector<std::string>& parts) {
    std::string path;
    for (const std::string& part : parts) {
        path += "/" + part;
    }
    return path.empty() ? "/" : path;
}

// The components of where a path really leads, links resolved; empty when
// it leads nowhere.
std::vector<std::string> RealParts(const std::string& path) {
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(path, error);
    return error ? std::vector<std::string>() : SplitPath(real.string());
}

// What roots are judged by: the places where games are installed, as named
// and where they really are (a place may be a link kept by the system, such
// as /opt to /var/opt), and the home of the user the helper works for when
// it lies two levels deep or more and is no system folder; and the other
// users' homes, as named and as they really are.
void RootRule(uint32_t nUser, std::vector<PW::GamePlace>* pPlaces,
              std::vector<std::vector<std::string>>* pOtherHomes) {
    *pPlaces = PW::GamePlaces();
    const size_t nFixed = pPlaces->size();
    for (size_t i = 0; i < nFixed; ++i) {
        PW::GamePlace real = (*pPlaces)[i];
        real.path = RealParts(JoinPath(real.path));
        if (!real.path.empty() && real.path != (*pPlaces)[i].path) {
            pPlaces->push_back(real);
        }
    }
    std::string home;
    if (Platform::GetUserHomeFolder(nUser, &home) == Platform::kErrorSuccess && !home.empty() &&
        home[0] == '/') {
        for (const std::vector<std::string>& parts : {SplitPath(home), RealParts(home)}) {
            if (parts.size() >= 2 && !PW::IsSystemFolder(parts)) {
                pPlaces->push_back({parts, {}});
            }
        }
    }
    std::vector<std::pair<uint32_t, std::string>> users;
    Platform::ListUserHomeFolders(&users);
    for (const auto& [nOther, otherHome] : users) {
        if (nOther == nUser || otherHome.empty() || otherHome[0] != '/') {
            continue;
        }
        pOtherHomes->push_back(SplitPath(otherHome));
        std::vector<std::string> real = RealParts(otherHome);
        if (!real.empty()) {
            pOtherHomes->push_back(std::move(real));
        }
    }
}

// Why the rule refuses a root, or nullptr.
const char* RefusalText(PW::RootVerdict verdict) {
    switch (verdict) {
        case PW::kRootAccepted:
            return nullptr;
        case PW::kRootSystem:
            return "a system folder cannot be a root";
        case PW::kRootOtherUsers:
            return "a root cannot lie in another user's home folder";
        default:
            return "a root must lie inside /opt, /usr/games, /usr/local/games, "
                   "/usr/share/games, /var/games, /srv, /mnt, /media or the user's home folder";
    }
}

// Opens a root folder of the command line: absolute, without "." or "..",
// an existing folder reached from "/" without a link, and accepted by the
// rule (JudgeRoot) both as given and where the opened folder really is. A
// message and false otherwise.
bool OpenRoot(const std::string& value, const std::vector<PW::GamePlace>& places,
              const std::vector<std::vector<std::string>>& otherHomes, Root* pRoot) {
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
    if (const char* refusal = RefusalText(PW::JudgeRoot(parts, places, otherHomes))) {
        std::fprintf(stderr, "qgx-write-helper: %s: %s\n", refusal, value.c_str());
        return false;
    }
    Platform::DirectoryHandle folder = nullptr;
    const uint32_t error = Platform::OpenDirectoryWithoutLinks(JoinPath(parts).c_str(), &folder);
    if (error != Platform::kErrorSuccess) {
        std::fprintf(stderr, "qgx-write-helper: %s: %s\n",
                     error == Platform::kErrorCantResolveFilename
                         ? "a root must not lead through a link"
                         : "a root must be an existing folder",
                     value.c_str());
        return false;
    }
    // Where the opened folder really is (the same as given but for the
    // mounts on the way): judged again.
    std::string real;
    const char* refusal = Platform::GetDirectoryRealPath(folder, &real) != Platform::kErrorSuccess
                              ? "a root must be an existing folder"
                              : RefusalText(PW::JudgeRoot(SplitPath(real), places, otherHomes));
    if (refusal != nullptr) {
        std::fprintf(stderr, "qgx-write-helper: %s: %s\n", refusal, value.c_str());
        Platform::CloseDirectory(folder);
        return false;
    }
    pRoot->parts = std::move(parts);
    pRoot->folder = folder;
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
    Limits limits;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    struct Bound {
        const char* option;
        uint64_t* pValue;
        bool bUnits;
    };
    const Bound bounds[] = {
        {"--max-file-size", &limits.nMaxFileSize, true},
        {"--max-connection-bytes", &limits.nMaxConnectionBytes, true},
        {"--max-connection-entries", &limits.nMaxConnectionEntries, false},
    };
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        const Bound* pBound = nullptr;
        for (const Bound& bound : bounds) {
            pBound = argument == bound.option ? &bound : pBound;
        }
        if (argument != "--root" && argument != "--socket" && pBound == nullptr) {
            return UsageError("unknown argument '" + argument + "'");
        }
        if (i + 1 >= argc) {
            return UsageError(argument + (argument == "--root"     ? " needs a DIR"
                                          : argument == "--socket" ? " needs a PATH"
                                          : pBound->bUnits         ? " needs a size in BYTES"
                                                                   : " needs a COUNT"));
        }
        std::string value = argv[++i];
        if (argument == "--socket") {
            socketPath = value;
        } else if (argument == "--root") {
            rootPaths.push_back(value);
        } else if (!ParseSize(value, pBound->pValue, pBound->bUnits)) {
            return UsageError(argument +
                              (pBound->bUnits ? " takes a number of bytes, not '"
                                              : " takes a number of entries, not '") +
                              value + "'");
        }
    }
    if (rootPaths.empty() || socketPath.empty()) {
        return UsageError(rootPaths.empty() ? "no --root given" : "no --socket given");
    }
    uint32_t nExpectedUser = 0;
    if (!ExpectedUser(&nExpectedUser)) {
        std::fprintf(stderr, "qgx-write-helper: PKEXEC_UID is no user id\n");
        return 1;
    }
    std::vector<PW::GamePlace> places;
    std::vector<std::vector<std::string>> otherHomes;
    RootRule(nExpectedUser, &places, &otherHomes);
    std::vector<Root> roots;
    for (const std::string& value : rootPaths) {
        Root root;
        if (!OpenRoot(value, places, otherHomes, &root)) {
            for (Root& opened : roots) {
                Platform::CloseDirectory(opened.folder);
            }
            return 2;
        }
        roots.push_back(std::move(root));
    }
    Platform::LocalSocket socket;
    int nPeerProcess = 0;
    uint32_t nPeerUser = 0;
    int nStatus = 1;
    if (!Platform::LocalConnect(socketPath, &socket)) {
        std::fprintf(stderr, "qgx-write-helper: cannot reach %s\n", socketPath.c_str());
    } else if (!Platform::LocalPeerCredentials(socket, &nPeerProcess, &nPeerUser) ||
               nPeerUser != nExpectedUser) {
        std::fprintf(stderr,
                     "qgx-write-helper: the socket belongs to user %u, not to user %u who "
                     "started the helper\n",
                     nPeerUser, nExpectedUser);
    } else {
        Helper helper(std::move(roots), limits, nPeerProcess);
        return helper.Serve(socket);
    }
    for (Root& root : roots) {
        Platform::CloseDirectory(root.folder);
    }
    return nStatus;
}
