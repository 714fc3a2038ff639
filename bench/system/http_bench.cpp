// A 256 MiB download from a loopback server, written to a file: a program of
// ours (qgx_http_fetch, the system layer's HTTP file) beside the curl program
// fetching the same URL from the same server into a file in the same folder,
// in the same run. Both are timed as whole processes: start, transfer,
// writing, exit. The server is a thread of this program that sends one
// buffer over and over.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/io/child_process.h"
#include "platform/net/local_socket.h"
#include "platform/net/socket.h"

namespace {

constexpr uint64_t kDownloadBytes = 256ull << 20;
constexpr uint32_t kLoopback = 0x7F000001;

// Answers every connection with kDownloadBytes, then closes it.
class LoopbackServer {
public:
    static LoopbackServer& Get() {
        static LoopbackServer server;
        return server;
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/big"; }
    bool Ready() const { return m_port != 0; }

private:
    LoopbackServer() : m_block(1 << 20) {
        for (size_t i = 0; i < m_block.size(); ++i) {
            m_block[i] = static_cast<char>(i % 251);
        }
        m_listener = Platform::SocketOpen(Platform::SocketType::stream);
        uint32_t address = 0;
        if (!Platform::SocketBind(m_listener, kLoopback, 0) ||
            !Platform::SocketLocalAddress(m_listener, address, m_port) ||
            !Platform::SocketListen(m_listener, 8)) {
            m_port = 0;
            return;
        }
        std::thread([this] { Serve(); }).detach();
    }

    void Serve() {
        for (;;) {
            Platform::SocketHandle client = Platform::SocketAccept(m_listener, nullptr);
            if (client == Platform::kInvalidSocket) {
                return;
            }
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                int64_t n = Platform::SocketReceive(client, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                request.append(buffer, static_cast<size_t>(n));
            }
            std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                "Connection: close\r\nContent-Length: " +
                std::to_string(kDownloadBytes) + "\r\n\r\n";
            bool ok = SendAll(client, head.data(), head.size());
            for (uint64_t sent = 0; ok && sent < kDownloadBytes; sent += m_block.size()) {
                ok = SendAll(client, m_block.data(), m_block.size());
            }
            Platform::SocketClose(client);
        }
    }
    static bool SendAll(Platform::SocketHandle socket, const char* p, size_t n) {
        while (n != 0) {
            int64_t k = Platform::SocketSend(socket, p, n);
            if (k <= 0) {
                return false;
            }
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }

    std::vector<char> m_block;
    Platform::SocketHandle m_listener = Platform::kInvalidSocket;
    uint16_t m_port = 0;
};

// The file both programs write, in the temporary folder; removed after each
// download.
std::string OutputFile() {
    static const std::string path =
        (std::filesystem::temp_directory_path() /
         ("qgx_http_bench_" + std::to_string(Platform::CurrentProcessId()) + ".bin"))
            .string();
    return path;
}

// Runs the program to download into OutputFile(); false (with the benchmark
// stopped) when it fails or the file is not the whole body.
bool Download(benchmark::State& state, const std::vector<std::string>& arguments) {
    Platform::ChildProcess child;
    bool ok = child.StartProgram(arguments) && child.Wait(600000) == 0 &&
              child.Output() == std::to_string(kDownloadBytes);
    std::error_code error;
    ok = ok && std::filesystem::file_size(OutputFile(), error) == kDownloadBytes;
    std::filesystem::remove(OutputFile(), error);
    if (!ok) {
        state.SkipWithError(("download failed: " + arguments.front()).c_str());
    }
    return ok;
}

void BM_HttpDownload256MiB_OursProgram(benchmark::State& state) {
    LoopbackServer& server = LoopbackServer::Get();
    if (!server.Ready()) {
        state.SkipWithError("no loopback server");
        return;
    }
    for (auto _ : state) {
        if (!Download(state, {QGX_HTTP_FETCH_PROGRAM, server.Url(), OutputFile()})) {
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownloadBytes));
}

void BM_HttpDownload256MiB_CurlProgram(benchmark::State& state) {
    LoopbackServer& server = LoopbackServer::Get();
    if (!server.Ready() || Platform::FindProgram("curl").empty()) {
        state.SkipWithError("no loopback server or curl program");
        return;
    }
    for (auto _ : state) {
        if (!Download(state, {"curl", "-sSf", "--noproxy", "*", "-o", OutputFile(), "-w",
                              "%{size_download}", server.Url()})) {
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownloadBytes));
}

BENCHMARK(BM_HttpDownload256MiB_OursProgram)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(8);
BENCHMARK(BM_HttpDownload256MiB_CurlProgram)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(8);

}  // namespace
