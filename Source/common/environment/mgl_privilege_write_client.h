// The application's side of the privileged write helper: a separate program
// that writes the files of an update where the application itself may not
// (the game's folders, owned by the system). The client starts the helper
// (through pkexec, so the user authorises it), talks to it over a local
// socket in a folder only this user can enter, and drives one file at a time:
// open, write, seek, length, cut, remove, rename. The data travels inline in
// the requests; every wait has a time limit.
//
// The helper writes only inside the folders its own command line names
// ("--root DIR"); it refuses every other path.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/vsl_object.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"
#include "platform/io/child_process.h"
#include "platform/net/local_socket.h"

namespace MirelGL {

class QGX_EXPORT MGLPrivilegeWriteClient : public VSLObject {
    VSL_DECLARE_DYNAMIC(MGLPrivilegeWriteClient)
public:
    // Writes through the client as a file: nothing can be read; writes,
    // seeks, the length and the end act on the helper's open file.
    class QGX_EXPORT File : public SSystem::SFileInterface {
        VSL_DECLARE_DYNAMIC(File)
    public:
        explicit File(MGLPrivilegeWriteClient* pClient) : m_pClient(pClient) {}
        ~File() override = default;

        uint32_t Read(void* pBuffer, uint32_t nBytes) override;  // 0
        uint32_t Write(const void* pBuffer, uint32_t nBytes) override;
        SSystem::SFileInterface* Duplicate() override;
        bool IsSeekable() override { return true; }
        uint64_t GetLength() override;                             // 0 on failure
        uint64_t Seek(int64_t nOffset, int32_t nOrigin) override;  // 0 on failure
        uint64_t GetPosition() override;                           // 0 on failure
        int SetEndOfFile() override;                               // 1 when not connected

    private:
        MGLPrivilegeWriteClient* m_pClient;  // not owned
    };

    MGLPrivilegeWriteClient() = default;
    // Stops a connected helper.
    ~MGLPrivilegeWriteClient() override;
    MGLPrivilegeWriteClient(const MGLPrivilegeWriteClient&) = delete;
    MGLPrivilegeWriteClient& operator=(const MGLPrivilegeWriteClient&) = delete;

    // Starts the helper from a command line: the program is the first item
    // (in double or single quotes, or up to the next space), the rest its
    // arguments (split as a command line, never by a shell); the socket's
    // path is added as "--socket PATH". Waits until the started process
    // itself connects and identifies itself, at most the start time-out. 0
    // connected; 1 failed (already connected, not started, ended, time-out).
    int Start(const char16_t* pwszCommandLine);
    // Asks the helper to end (its last file is then put in place) and waits
    // at most 3,000 ms for it. 0.
    int Stop();
    bool IsConnected() const { return m_connection.Valid(); }

    // Opens a file for writing in the helper (mode 0x85: create, write,
    // create missing folders). The new content replaces the file only when
    // the next file is opened or the helper is stopped; a helper cut off
    // before that leaves the old file. 0 opened; 1 when not connected; the
    // helper's error otherwise.
    int OpenFile(const char16_t* pwszPath);
    // Bytes written to the open file; 0 when not connected or refused.
    uint32_t WriteFile(const void* pData, uint32_t nBytes);
    // 0 removed; 1 when not connected; the helper's error otherwise.
    int RemoveFile(const char16_t* pwszPath);
    // Renames a file inside one folder (replacing the target). 0 renamed; 1
    // when not connected; the helper's error otherwise.
    int RenameFile(const char16_t* pwszExisting, const char16_t* pwszNew);
    // The open file's length; the position after a seek (origins of
    // SFILE_SEEK_*); each 0 on failure.
    uint64_t QueryLength();
    uint64_t SeekFile(int64_t nOffset, int32_t nOrigin);
    // Cuts the open file at its position: 0; 1 when not connected.
    int SetEndOfFile();

    // The program that starts the helper with the rights to write ("pkexec";
    // empty: started directly, as tests and helpers that need no rights do).
    void SetLauncher(const std::string& launcher) { m_strLauncher = launcher; }
    // The launcher that new clients start with ("pkexec"); returns the
    // previous one. Set it before clients are made (tests set "" and restore).
    static std::string SetDefaultLauncher(const std::string& launcher);
    // Time limits: for the helper to connect (the user may be typing a
    // password), and for each answer.
    void SetTimeouts(int nStartMs, int nRequestMs) {
        m_nStartTimeoutMs = nStartMs;
        m_nRequestTimeoutMs = nRequestMs;
    }
    // Splits a command line into its program (the first item: in double or
    // single quotes, or up to the next space) and the rest, from its first
    // character above code 32.
    static void SplitProgram(const std::u16string& line, std::u16string* pProgram,
                             std::u16string* pRest);

    // The helper's result for the last request: 0 success, the helper's
    // error (PrivilegeWrite::kErrorConnectionLimit once the connection's
    // bound is reached, else a file-system error), 1 when none came.
    uint32_t GetLastResult() const { return m_nLastResult; }
    // What a result of the helper's means, for messages and logs.
    static std::string ResultText(uint32_t nResult);

    // The helper's process id while connected, else 0.
    int GetServerProcessId() const { return m_nServerProcessId; }

private:
    // Sends a request with its data (in one or two parts) and waits for its
    // answer; false when not connected, on a time-out or a broken link (the
    // link is then closed).
    bool Request(uint32_t nCode, uint32_t nParameter, const void* pData1, uint64_t nSize1,
                 const void* pData2, uint64_t nSize2, uint32_t* pResult, uint64_t* pValue);
    int PathRequest(uint32_t nCode, const char16_t* pwszPath);
    void Disconnect();
    static std::string& DefaultLauncher();

    Platform::ChildProcess m_process;
    Platform::LocalSocket m_connection;
    int m_nServerProcessId = 0;
    uint32_t m_nSequence = 0;
    uint32_t m_nLastResult = 0;
    std::string m_strLauncher = DefaultLauncher();
    int m_nStartTimeoutMs = 120000;
    int m_nRequestTimeoutMs = 30000;
};

}  // namespace MirelGL
