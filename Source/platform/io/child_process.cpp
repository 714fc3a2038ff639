/*
 * Starts children over three pipes, gathers what they print and turns their end into an exit code.
 * Both start methods make the pipes, launch the child and call Adopt, which keeps the parent's
 * ends. Collect does the reading; WaitForOutput and Wait call it in a loop against a deadline. A
 * child counts as running until Wait or Kill has reaped it, and the stored status then answers
 * later calls of Wait. RunProgram stands apart: it uses no pipes and blocks until the program
 * ends.
 */
#include "platform/io/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace Platform {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, since poll takes a negative time as no limit. Parts of a millisecond are cut
// off, so 0.9 ms left counts as over.
int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

// Called in the forked child, where setenv and unsetenv cannot reach the parent's environment.
void ApplyEnvironment(const std::vector<std::string>& environment) {
    for (const std::string& entry : environment) {
        size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            ::unsetenv(entry.c_str());
        } else {
            ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
        }
    }
}

// The parent's environment with the changes applied.
std::vector<std::string> ChangedEnvironment(const std::vector<std::string>& changes) {
    std::vector<std::string> result;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        result.emplace_back(*e);
    }
    for (const std::string& change : changes) {
        std::string name = change.substr(0, change.find('='));
        for (auto it = result.begin(); it != result.end();) {
            // The "=" is part of the comparison, so a change to PATH leaves an entry such as
            // PATHEXT=x alone. Erasing before adding means that the last of two changes to one
            // name wins.
            if (it->compare(0, name.size() + 1, name + "=") == 0) {
                it = result.erase(it);
            } else {
                ++it;
            }
        }
        if (change.find('=') != std::string::npos) {
            result.push_back(change);
        }
    }
    return result;
}

bool MakePipes(int (&in)[2], int (&out)[2], int (&err)[2]) {
    // All six start at -1, so that after a failure halfway only the pipes made so far are closed.
    in[0] = in[1] = out[0] = out[1] = err[0] = err[1] = -1;
    // Close-on-exec keeps these descriptors out of a started program; the copies that dup2 puts on
    // the standard streams do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return false;
    }
    return true;
}

}  // namespace

ChildProcess::~ChildProcess() {
    if (Running()) {
        Kill();
    }
    CloseAll();
}

void ChildProcess::CloseAll() {
    for (int* fd : {&m_input, &m_outputFd, &m_errorsFd}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

// The child's ends must be closed here: while the parent itself held a writing end, reading the
// output would never reach its end.
void ChildProcess::Adopt(int pid, const int in[2], const int out[2], const int err[2]) {
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    m_pid = pid;
    m_exited = false;
    m_input = in[1];
    m_outputFd = out[0];
    m_errorsFd = err[0];
    m_output.clear();
    m_errors.clear();
}

bool ChildProcess::StartFunction(std::function<int()> body,
                                 const std::vector<std::string>& environment) {
    // m_pid keeps its value after the child has ended, so an object starts one child at most. A
    // failed start may be tried again.
    if (m_pid > 0) {
        return false;
    }
    int in[2], out[2], err[2];
    if (!MakePipes(in, out, err)) {
        return false;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            ::close(fd);
        }
        return false;
    }
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // The child has copies of the parent's ends too. If it kept in[1], its standard input
        // would not end when the parent closes its side.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            ::close(fd);
        }
        ApplyEnvironment(environment);
        int code = 255;
        // An exception must not leave this block, or the forked copy would go on running the
        // caller's code. The exit code then stays 255.
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code & 0xFF);
    }
    Adopt(pid, in, out, err);
    return true;
}

bool ChildProcess::StartProgram(const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment) {
    if (m_pid > 0 || arguments.empty()) {
        return false;
    }
    int in[2], out[2], err[2];
    if (!MakePipes(in, out, err)) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    std::vector<char*> argv;
    for (const std::string& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> env = ChangedEnvironment(environment);
    std::vector<char*> envp;
    for (const std::string& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            ::close(fd);
        }
        return false;
    }
    Adopt(pid, in, out, err);
    return true;
}

bool ChildProcess::WriteInput(std::string_view data) {
    if (m_input < 0) {
        return false;
    }
    // A child that has gone must not kill the parent with SIGPIPE.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    bool ok = true;
    // write may take only part of the data, so the rest is offered again. An error other than an
    // interruption, such as EPIPE after the child closed its input, ends the loop with false.
    while (!data.empty()) {
        ssize_t n = ::write(m_input, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        data.remove_prefix(size_t(n));
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    return ok;
}

void ChildProcess::CloseInput() {
    if (m_input >= 0) {
        ::close(m_input);
        m_input = -1;
    }
}

// Does one poll and at most one read of 4096 bytes per stream. True means that calling again makes
// sense, even when the time passed with nothing to read; false means that both streams are closed
// or poll failed.
bool ChildProcess::Collect(int timeoutMs) {
    pollfd fds[2];
    int count = 0;
    if (m_outputFd >= 0) {
        fds[count++] = {m_outputFd, POLLIN, 0};
    }
    if (m_errorsFd >= 0) {
        fds[count++] = {m_errorsFd, POLLIN, 0};
    }
    if (count == 0) {
        return false;
    }
    int n = ::poll(fds, nfds_t(count), timeoutMs);
    if (n <= 0) {
        return n == 0 || errno == EINTR;
    }
    for (int i = 0; i < count; ++i) {
        // POLLHUP counts too: once the writers are gone, poll may report it without POLLIN, and
        // the read of 0 bytes is what closes the stream.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        char buffer[4096];
        ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        int* fd = fds[i].fd == m_outputFd ? &m_outputFd : &m_errorsFd;
        std::string& text = fds[i].fd == m_outputFd ? m_output : m_errors;
        if (got <= 0) {
            ::close(*fd);
            *fd = -1;
        } else {
            text.append(buffer, size_t(got));
        }
    }
    return true;
}

bool ChildProcess::WaitForOutput(std::string_view text, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Searches everything collected since the start, and does so before looking at the clock,
        // so text that was collected earlier is found even with a timeout of 0.
        if (m_output.find(text) != std::string::npos) {
            return true;
        }
        if (m_outputFd < 0 || RemainingMs(deadline) == 0) {
            return false;
        }
        Collect(RemainingMs(deadline));
    }
}

int ChildProcess::Wait(int timeoutMs) {
    if (m_pid <= 0) {
        return -1;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!m_exited) {
        int status = 0;
        pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_exited = true;
            m_status = status;
            break;
        }
        // No status can be had for this child, so -1 is stored and it counts as ended.
        if (done < 0 && errno != EINTR) {
            m_exited = true;
            m_status = -1;
            break;
        }
        if (RemainingMs(deadline) == 0) {
            return -1;
        }
        // Collect output meanwhile, so a child that prints much never blocks.
        if (m_outputFd >= 0 || m_errorsFd >= 0) {
            // Waits 20 ms at most, so the end of the child is noticed soon even when it prints
            // nothing.
            Collect(std::min(RemainingMs(deadline), 20));
        } else {
            ::usleep(5000);
        }
    }
    // What the child printed last (a process it started may hold the pipes
    // open longer; it is not waited for).
    auto drainEnd = Clock::now() + std::chrono::milliseconds(500);
    while ((m_outputFd >= 0 || m_errorsFd >= 0) && RemainingMs(drainEnd) > 0 &&
           Collect(RemainingMs(drainEnd))) {
    }
    CloseAll();
    if (m_status < 0) {
        return -1;
    }
    // Exit code 3 gives 3; a child ended by SIGKILL, signal 9, gives 137.
    if (WIFEXITED(m_status)) {
        return WEXITSTATUS(m_status);
    }
    if (WIFSIGNALED(m_status)) {
        return 128 + WTERMSIG(m_status);
    }
    return -1;
}

void ChildProcess::Kill() {
    // Until the child is reaped its process number cannot pass to another process, so the signal
    // below cannot hit a stranger.
    if (!Running()) {
        return;
    }
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_exited = true;
    m_status = status;
}

int ChildProcess::Stop(int timeoutMs) {
    if (Running()) {
        ::kill(m_pid, SIGTERM);
    }
    int code = Wait(timeoutMs);
    // Asks Running and not the code, since Wait returns -1 in other cases too. After Kill, Wait
    // works from the stored status and does not block.
    if (Running()) {
        Kill();
        code = Wait(0);
    }
    return code;
}

std::string FindProgram(std::string_view name) {
    if (name.empty()) {
        return {};
    }
    if (name.find('/') != std::string_view::npos) {
        return ::access(std::string(name).c_str(), X_OK) == 0 ? std::string(name) : std::string();
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The "<=" lets an empty last entry count: "/bin:" gives "/bin" and then "", which stands for
    // the current folder.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
        struct stat info;
        // Folders can carry the execute bit as well, hence the test for a regular file.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

int RunProgram(const std::vector<std::string>& arguments, double* processorSeconds) {
    if (processorSeconds != nullptr) {
        *processorSeconds = 0;
    }
    if (arguments.empty()) {
        return -1;
    }
    std::vector<char*> argv;
    for (const std::string& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                         fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    struct rusage usage = {};
    // Sleeps until this one child ends and takes its usage alone, apart from other children of the
    // process.
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (processorSeconds != nullptr) {
        *processorSeconds = double(usage.ru_utime.tv_sec) + double(usage.ru_stime.tv_sec) +
                            (double(usage.ru_utime.tv_usec) + double(usage.ru_stime.tv_usec)) / 1e6;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

}  // namespace Platform
