// Child processes with their standard streams piped to the parent: a function
// run in a forked copy of this process, or a program. Tests use them to drive
// programs and dialogs through their input and to read what they print.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

class ChildProcess {
public:
    ChildProcess() = default;
    // A child still running is killed and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Environment changes apply to the child only: "NAME=value" sets a
    // variable, "NAME" alone removes it.
    //
    // Runs body in a forked copy of this process; its result is the exit
    // code. The child leaves with _exit: no exit handlers, no static
    // destructors. Fork from a process that runs no other threads.
    bool StartFunction(std::function<int()> body, const std::vector<std::string>& environment = {});
    // Starts a program, searched in PATH when the name has no "/".
    bool StartProgram(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment = {});

    // Feeds the child's standard input; CloseInput ends it (end of file).
    bool WriteInput(std::string_view data);
    void CloseInput();

    // Collects output until it contains `text`; false when the output ended
    // or the time ran out first.
    bool WaitForOutput(std::string_view text, int timeoutMs);

    // Waits for the child to end, collecting its output: the exit code,
    // 128 + the signal number when a signal ended it, or -1 when the time ran
    // out (the child still runs) or no child was started.
    int Wait(int timeoutMs);

    // Ends the child at once (SIGKILL) and reaps it.
    void Kill();
    // Asks the child to end (SIGTERM), so it can clean up after itself;
    // kills it when it has not ended within the time. Returns as Wait does.
    int Stop(int timeoutMs);

    bool Running() const { return m_pid > 0 && !m_exited; }
    int ProcessId() const { return m_pid; }
    const std::string& Output() const { return m_output; }
    const std::string& Errors() const { return m_errors; }

private:
    bool Collect(int timeoutMs);  // reads what is there, waiting at most that long
    void CloseAll();
    // Keeps the parent's ends of a started child's pipes, closing the child's.
    void Adopt(int pid, const int in[2], const int out[2], const int err[2]);

    int m_pid = -1;
    bool m_exited = false;
    int m_status = -1;
    int m_input = -1, m_outputFd = -1, m_errorsFd = -1;
    std::string m_output, m_errors;
};

// The full path of a program found in PATH; empty when there is none.
std::string FindProgram(std::string_view name);

// Runs a program to its end (searched in PATH when the name has no "/"),
// its standard streams on /dev/null, waiting without polling: its exit code,
// 128 + the signal number when a signal ended it, or -1 when it could not be
// started. `processorSeconds`, when given, receives the processor time
// (user and system) that the program spent.
int RunProgram(const std::vector<std::string>& arguments, double* processorSeconds = nullptr);

}  // namespace Platform
