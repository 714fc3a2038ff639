/*
 * Drives a helper program over a local socket so that files can be written with the helper's
 * rights. Start launches the program, accepts its connection and exchanges the hello; the file
 * operations then each go out through Request, which sends a head and its data and blocks until
 * the matching answer arrives. All calls share one connection, one sequence counter and one open
 * file in the helper, so a file must be opened before it is written, sought or cut. A failed send
 * or receive closes the connection, after which calls fail until Start succeeds again. File wraps
 * the same client as an SFileInterface.
 */
#include "common/environment/mgl_privilege_write_client.h"

#include <chrono>
#include <vector>

#include "common/environment/mgl_privilege_write_protocol.h"
#include "common/environment/s_environment_text.h"
#include "platform/core/error_code.h"
#include "platform/io/file.h"
#include "platform/ui/desktop.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLPrivilegeWriteClient, "MirelGL::MGLPrivilegeWriteClient",
                      VSLObject)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLPrivilegeWriteClient::File,
                      "MirelGL::MGLPrivilegeWriteClient::File", SSystem::SFileInterface)

namespace MirelGL {

namespace PW = PrivilegeWrite;

namespace {}  // namespace

// Leading characters up to code 32 are skipped, then a quote of either kind decides how the
// program ends. For example, the line "/opt/a b/h" --root /x, quoted as shown, gives the program
// /opt/a b/h and the rest --root /x; without the quotes the program would end at /opt/a. A blank
// line gives two empty strings, which Start refuses.
void MGLPrivilegeWriteClient::SplitProgram(const std::u16string& line, std::u16string* pProgram,
                                           std::u16string* pRest) {
    size_t i = 0;
    while (i < line.size() && line[i] <= u' ') {
        ++i;
    }
    if (i < line.size() && (line[i] == u'"' || line[i] == u'\'')) {
        char16_t quote = line[i++];
        size_t end = line.find(quote, i);
        // An opening quote without its partner takes the remainder of the line as the program and
        // leaves the rest empty.
        if (end == std::u16string::npos) {
            end = line.size();
        }
        *pProgram = line.substr(i, end - i);
        // Steps over the closing quote, but stays at the end of the line when there was none, so
        // that the substr below never starts past the end.
        i = end < line.size() ? end + 1 : end;
    } else {
        size_t start = i;
        while (i < line.size() && line[i] != u' ') {
            ++i;
        }
        *pProgram = line.substr(start, i - start);
    }
    while (i < line.size() && line[i] <= u' ') {
        ++i;
    }
    *pRest = line.substr(i);
}

namespace {

std::string Narrow(const std::u16string& text) {
    return SSystem::EnvironmentNarrow(text.c_str());
}

// Writes each unit low byte first, the order Utf8FromUnits reads. The loop stops one unit past the
// limit: a path of 4096 units gives a count of 4096, a longer one gives 4097, which is how callers
// recognise a path that is too long without scanning all of it. A null path gives a count of 0.
std::vector<uint8_t> PathBytes(const char16_t* pwszPath, uint32_t* pUnits) {
    std::vector<uint8_t> bytes;
    uint32_t n = 0;
    if (pwszPath != nullptr) {
        while (pwszPath[n] != 0 && n <= PW::kMaxPathUnits) {
            bytes.push_back(static_cast<uint8_t>(pwszPath[n]));
            bytes.push_back(static_cast<uint8_t>(pwszPath[n] >> 8));
            ++n;
        }
    }
    *pUnits = n;
    return bytes;
}

// The helper takes only absolute paths, and looks up each name exactly: a
// relative path is taken from the current folder here, and names whose case
// differs from the existing entries' are resolved here, as the application
// sees them (the helper follows no link and trusts no name it is sent).
SSystem::SString FullPath(const char16_t* pwszPath) {
    if (pwszPath == nullptr || pwszPath[0] == 0) {
        return SSystem::SString(u"");
    }
    std::string full = SSystem::EnvironmentNarrow(pwszPath);
    // Only a path without a leading separator needs completing. When that fails, the path is
    // returned as it was given.
    if (pwszPath[0] != u'/' && pwszPath[0] != u'\\' &&
        Platform::GetFullPathName(SSystem::EnvironmentNarrow(pwszPath).c_str(), &full, nullptr) !=
            0) {
        return SSystem::SString(pwszPath);
    }
    std::string native;
    // When the path can't be resolved, the unresolved full path is kept and the helper decides
    // about it.
    if (Platform::ResolvePath(full.c_str(), &native) == 0) {
        full = native;
    }
    return SSystem::EnvironmentWide(full);
}

}  // namespace

// The static is made on first use, so a client constructed during static initialisation already
// finds it set. Each client copies the value into m_strLauncher when it is constructed, so a later
// change doesn't reach existing clients.
std::string& MGLPrivilegeWriteClient::DefaultLauncher() {
    static std::string s_launcher = "pkexec";
    return s_launcher;
}

std::string MGLPrivilegeWriteClient::SetDefaultLauncher(const std::string& launcher) {
    std::string previous = DefaultLauncher();
    DefaultLauncher() = launcher;
    return previous;
}

MGLPrivilegeWriteClient::~MGLPrivilegeWriteClient() {
    if (IsConnected()) {
        Stop();
    }
}

// The socket has to be listening before the program is started, since the helper receives its path
// as an argument and connects to it. Each failure exit after the folder is made also removes the
// folder.
int MGLPrivilegeWriteClient::Start(const char16_t* pwszCommandLine) {
    if (IsConnected() || pwszCommandLine == nullptr) {
        return 1;
    }
    std::u16string program, rest;
    SplitProgram(pwszCommandLine, &program, &rest);
    if (program.empty()) {
        return 1;
    }
    std::string folder;
    if (!Platform::MakePrivateFolder(&folder)) {
        return 1;
    }
    std::string socketPath = folder + "/s";
    Platform::LocalSocket listener;
    if (!Platform::LocalListen(socketPath, &listener)) {
        Platform::RemoveSocketFolder(folder, socketPath);
        return 1;
    }
    std::vector<std::string> arguments;
    // With an empty launcher the helper itself becomes the first argument, and so the program that
    // is run.
    if (!m_strLauncher.empty()) {
        arguments.push_back(m_strLauncher);
    }
    arguments.push_back(Narrow(program));
    for (std::string& argument : Platform::SplitCommandLine(Narrow(rest))) {
        arguments.push_back(std::move(argument));
    }
    arguments.push_back("--socket");
    arguments.push_back(socketPath);
    m_process.Kill();  // a helper left running by an earlier Stop
    if (!m_process.StartProgram(arguments)) {
        Platform::RemoveSocketFolder(folder, socketPath);
        return 1;
    }
    // A steady clock keeps the time limit independent of changes to the system's time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_nStartTimeoutMs);
    int nResult = 1;
    while (std::chrono::steady_clock::now() < deadline) {
        Platform::LocalSocket connection;
        int nPeer = 0;
        // The short accept wait lets the loop return regularly to check the deadline and whether
        // the process has ended.
        if (Platform::LocalAccept(listener, 20, &connection, &nPeer)) {
            // Only the process started here may answer: a connection from
            // any other process is dropped and the wait goes on.
            if (nPeer != m_process.ProcessId()) {
                continue;
            }
            // Must precede the hello, because Request refuses to send while m_connection isn't
            // valid.
            m_connection = std::move(connection);
            uint8_t pid[4];
            PW::Put32(pid, static_cast<uint32_t>(Platform::CurrentProcessId()));
            uint32_t nAnswer = 0;
            uint64_t nValue = 0;
            if (Request(PW::requestHello, 0, pid, sizeof pid, nullptr, 0, &nAnswer, &nValue) &&
                nAnswer == 0 && nValue == PW::kIdentification) {
                m_nServerProcessId = nPeer;
                nResult = 0;
                break;
            }
            // A failed hello drops only this connection; the process may connect again until the
            // deadline.
            Disconnect();
            continue;
        }
        if (m_process.Wait(0) != -1) {
            break;  // the helper ended without connecting
        }
    }
    // Done on success too: an established connection no longer needs the socket's path.
    Platform::RemoveSocketFolder(folder, socketPath);
    if (nResult != 0) {
        Disconnect();
        m_process.Kill();
    }
    return nResult;
}

// The quit request has no answer, so it is sent directly; Request would wait for one until its
// time limit. The send's outcome is ignored, and the connection is closed only after the wait for
// the helper. A helper that outlasts the wait is left to the next Start, which kills it.
int MGLPrivilegeWriteClient::Stop() {
    if (IsConnected()) {
        uint8_t head[PW::kRecordSize];
        PW::Head h;
        h.code = PW::requestQuit;
        h.sequence = ++m_nSequence;
        PW::EncodeHead(h, head);
        Platform::LocalSendAll(m_connection, head, sizeof head, m_nRequestTimeoutMs);
        m_process.Wait(3000);
    }
    Disconnect();
    return 0;
}

void MGLPrivilegeWriteClient::Disconnect() {
    m_connection.Close();
    m_nServerProcessId = 0;
}

std::string MGLPrivilegeWriteClient::ResultText(uint32_t nResult) {
    if (nResult == PW::kErrorConnectionLimit) {
        return "the update creates more than the write helper takes in one connection "
               "(--max-connection-bytes, --max-connection-entries)";
    }
    if (nResult == 1) {
        return "the write helper did not answer";
    }
    return Platform::ErrorCodeText(nResult);
}

// True means that an answer came, not that the operation succeeded: the helper's error is in
// pResult. On false neither output is written, so callers preset them to 1 and 0. The time limit
// applies to each send and receive separately, not to the whole exchange.
bool MGLPrivilegeWriteClient::Request(uint32_t nCode, uint32_t nParameter, const void* pData1,
                                      uint64_t nSize1, const void* pData2, uint64_t nSize2,
                                      uint32_t* pResult, uint64_t* pValue) {
    // Set first, so that every failing exit below leaves 1 as the last result.
    m_nLastResult = 1;
    if (!IsConnected()) {
        return false;
    }
    PW::Head h;
    h.code = nCode;
    h.parameter = nParameter;
    h.sequence = ++m_nSequence;
    h.size = nSize1 + nSize2;
    uint8_t head[PW::kRecordSize];
    PW::EncodeHead(h, head);
    if (!Platform::LocalSendAll(m_connection, head, sizeof head, m_nRequestTimeoutMs) ||
        (nSize1 > 0 &&
         !Platform::LocalSendAll(m_connection, pData1, nSize1, m_nRequestTimeoutMs)) ||
        (nSize2 > 0 &&
         !Platform::LocalSendAll(m_connection, pData2, nSize2, m_nRequestTimeoutMs))) {
        // A request cut off midway can't be resumed: the helper would take the next head for the
        // missing data. Closing the link prevents that.
        Disconnect();
        return false;
    }
    // Answers to earlier requests (their waits ran out) are passed over.
    for (;;) {
        uint8_t record[PW::kRecordSize];
        if (!Platform::LocalReceiveAll(m_connection, record, sizeof record, m_nRequestTimeoutMs)) {
            Disconnect();
            return false;
        }
        PW::Answer a = PW::DecodeAnswer(record);
        if (a.sequence == h.sequence && a.code == nCode) {
            m_nLastResult = a.result;
            *pResult = a.result;
            *pValue = a.value;
            return true;
        }
    }
}

// Path problems found here (empty, or over the limit) give 1 without sending anything. An open
// sends the mode as the first part and the path as the second; other codes send the path alone.
int MGLPrivilegeWriteClient::PathRequest(uint32_t nCode, const char16_t* pwszPath) {
    if (!IsConnected()) {
        return 1;
    }
    uint32_t nUnits = 0;
    SSystem::SString strFull = FullPath(pwszPath);
    std::vector<uint8_t> path = PathBytes(strFull.GetText(), &nUnits);
    if (nUnits == 0 || nUnits > PW::kMaxPathUnits) {
        return 1;
    }
    uint8_t mode[4];
    PW::Put32(mode, SSystem::SFILE_OPEN_CREATE | SSystem::SFILE_OPEN_WRITE |
                        SSystem::SFILE_OPEN_CREATE_DIRS);
    uint32_t nResult = 1;
    uint64_t nValue = 0;
    bool bAnswered =
        nCode == PW::requestOpen
            ? Request(nCode, 0, mode, sizeof mode, path.data(), path.size(), &nResult, &nValue)
            : Request(nCode, 0, path.data(), path.size(), nullptr, 0, &nResult, &nValue);
    return bAnswered ? static_cast<int>(nResult) : 1;
}

int MGLPrivilegeWriteClient::OpenFile(const char16_t* pwszPath) {
    return PathRequest(PW::requestOpen, pwszPath);
}

int MGLPrivilegeWriteClient::RemoveFile(const char16_t* pwszPath) {
    return PathRequest(PW::requestRemove, pwszPath);
}

int MGLPrivilegeWriteClient::RenameFile(const char16_t* pwszExisting, const char16_t* pwszNew) {
    if (!IsConnected()) {
        return 1;
    }
    uint32_t nFirst = 0, nSecond = 0;
    SSystem::SString strFirst = FullPath(pwszExisting), strSecond = FullPath(pwszNew);
    std::vector<uint8_t> first = PathBytes(strFirst.GetText(), &nFirst);
    std::vector<uint8_t> second = PathBytes(strSecond.GetText(), &nSecond);
    if (nFirst == 0 || nSecond == 0 || nFirst > PW::kMaxPathUnits || nSecond > PW::kMaxPathUnits) {
        return 1;
    }
    // Only the first path's count is sent; DecodeRename derives the second from the size. Renaming
    // /a/b to /a/cd sends 4 + 8 + 10 = 22 bytes: (22 - 4) / 2 = 9 units, less the first 4, leaves
    // 5.
    std::vector<uint8_t> data(4);
    PW::Put32(data.data(), nFirst);
    data.insert(data.end(), first.begin(), first.end());
    uint32_t nResult = 1;
    uint64_t nValue = 0;
    return Request(PW::requestRename, 0, data.data(), data.size(), second.data(), second.size(),
                   &nResult, &nValue)
               ? static_cast<int>(nResult)
               : 1;
}

// Splits the data at kMaxRequestData: 2,621,440 bytes go out as two parts of 1,048,576 and one of
// 524,288. If a part is refused, the count of the earlier parts is returned, so a result below
// nBytes signals the failure and GetLastResult gives its cause.
uint32_t MGLPrivilegeWriteClient::WriteFile(const void* pData, uint32_t nBytes) {
    if (!IsConnected() || (pData == nullptr && nBytes > 0)) {
        return 0;
    }
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    uint32_t nDone = 0;
    while (nDone < nBytes) {
        uint32_t nPart = nBytes - nDone;
        if (nPart > PW::kMaxRequestData) {
            nPart = static_cast<uint32_t>(PW::kMaxRequestData);
        }
        uint32_t nResult = 1;
        uint64_t nWritten = 0;
        if (!Request(PW::requestWrite, 0, p + nDone, nPart, nullptr, 0, &nResult, &nWritten) ||
            nResult != 0) {
            return nDone;
        }
        // Keeps the helper's count from pushing the total past nBytes.
        if (nWritten > nPart) {
            nWritten = nPart;
        }
        nDone += static_cast<uint32_t>(nWritten);
        // A short write ends the loop, leaving the caller to decide about the remainder.
        if (nWritten < nPart) {
            break;
        }
    }
    return nDone;
}

// An empty file also gives 0; GetLastResult tells the two apart, being 0 only after a successful
// answer.
uint64_t MGLPrivilegeWriteClient::QueryLength() {
    uint32_t nResult = 1;
    uint64_t nValue = 0;
    return Request(PW::requestLength, 0, nullptr, 0, nullptr, 0, &nResult, &nValue) && nResult == 0
               ? nValue
               : 0;
}

// A negative offset travels as its two's complement bits, which DecodeSeek casts back. The origin
// goes in the head's parameter; a negative one becomes a large unsigned number and fails the
// kMaxSeekOrigin check there.
uint64_t MGLPrivilegeWriteClient::SeekFile(int64_t nOffset, int32_t nOrigin) {
    uint8_t offset[8];
    PW::Put64(offset, static_cast<uint64_t>(nOffset));
    uint32_t nResult = 1;
    uint64_t nValue = 0;
    return Request(PW::requestSeek, static_cast<uint32_t>(nOrigin), offset, sizeof offset, nullptr,
                   0, &nResult, &nValue) &&
                   nResult == 0
               ? nValue
               : 0;
}

int MGLPrivilegeWriteClient::SetEndOfFile() {
    uint32_t nResult = 1;
    uint64_t nValue = 0;
    return Request(PW::requestSetEnd, 0, nullptr, 0, nullptr, 0, &nResult, &nValue)
               ? static_cast<int>(nResult)
               : 1;
}

// --- the file ---

uint32_t MGLPrivilegeWriteClient::File::Read(void*, uint32_t) {
    return 0;
}

uint32_t MGLPrivilegeWriteClient::File::Write(const void* pBuffer, uint32_t nBytes) {
    return m_pClient->WriteFile(pBuffer, nBytes);
}

// The copy shares the client, and with it the helper's open file and position: a seek through one
// moves the other. The client must outlive both.
SSystem::SFileInterface* MGLPrivilegeWriteClient::File::Duplicate() {
    return new File(m_pClient);
}

uint64_t MGLPrivilegeWriteClient::File::GetLength() {
    return m_pClient->QueryLength();
}

uint64_t MGLPrivilegeWriteClient::File::Seek(int64_t nOffset, int32_t nOrigin) {
    return m_pClient->SeekFile(nOffset, nOrigin);
}

// A seek by 0 from the current position reports it without moving it.
uint64_t MGLPrivilegeWriteClient::File::GetPosition() {
    return m_pClient->SeekFile(0, SSystem::SFILE_SEEK_CURRENT);
}

int MGLPrivilegeWriteClient::File::SetEndOfFile() {
    return m_pClient->SetEndOfFile();
}

}  // namespace MirelGL
