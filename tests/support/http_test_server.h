// The loopback HTTP(S) server of the network tests (http_test_server.py),
// started as a child process on 127.0.0.1 and stopped with the object. With
// TLS it also makes a test certificate authority and servers whose
// certificates are good, expired, from an unknown authority, or for another
// host.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/io/child_process.h"
#include "support/temp_directory.h"

namespace qgx_test {

class HttpTestServer {
public:
    // Starts the server; false (with a test failure) when it does not come up.
    // With a files folder, "/files/REL" serves the files in it.
    bool Start(bool bTls, const std::string& filesFolder = std::string()) {
        std::string script = std::string(QGX_TEST_DATA_DIR) + "/support/http_test_server.py";
        std::vector<std::string> arguments = {"python3", script};
        if (bTls) {
            m_folder = std::make_unique<TempDirectory>();
            arguments.push_back("--tls");
            arguments.push_back(m_folder->Path().string());
        }
        if (!filesFolder.empty()) {
            arguments.push_back("--files");
            arguments.push_back(filesFolder);
        }
        if (!m_child.StartProgram(arguments) || !m_child.WaitForOutput("READY", 120000)) {
            ADD_FAILURE() << "the test server did not start: " << m_child.Errors();
            return false;
        }
        std::istringstream lines(m_child.Output());
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("CA ", 0) == 0) {
                m_caFile = line.substr(3);
            } else if (line.rfind("PORTS ", 0) == 0) {
                std::istringstream words(line.substr(6));
                std::string word;
                while (words >> word) {
                    size_t eq = word.find('=');
                    m_ports[word.substr(0, eq)] =
                        static_cast<uint16_t>(std::stoi(word.substr(eq + 1)));
                }
            }
        }
        return Port("plain") != 0;
    }
    ~HttpTestServer() { m_child.Stop(5000); }

    // The port of "plain", "good", "expired", "untrusted" or "wrong-host".
    uint16_t Port(const std::string& name) const {
        auto it = m_ports.find(name);
        return it != m_ports.end() ? it->second : 0;
    }
    // "http://127.0.0.1:port" + path (https for every server but "plain").
    std::string Url(const std::string& path, const std::string& server = "plain") const {
        std::string scheme = server == "plain" ? "http" : "https";
        return scheme + "://127.0.0.1:" + std::to_string(Port(server)) + path;
    }
    const std::string& CaFile() const { return m_caFile; }

private:
    Platform::ChildProcess m_child;
    std::unique_ptr<TempDirectory> m_folder;
    std::map<std::string, uint16_t> m_ports;
    std::string m_caFile;
};

// A test fixture whose suite shares one loopback server with TLS, started
// before the suite's first test and stopped after its last.
class HttpTestServerSuite : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_server = new HttpTestServer();
        s_server->Start(true);
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }

    static inline HttpTestServer* s_server = nullptr;
};

}  // namespace qgx_test
