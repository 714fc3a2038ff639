// Progress of the command-line tools on stderr.
#pragma once

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/io/terminal.h"

// Progress on stderr: files and bytes done of the total, and the
// percentage. On a terminal one line is redrawn in place (at most five
// times a second, once the work has taken a second); elsewhere plain lines
// are written, at most one every five seconds. The last state is always
// written at the end.
class Progress {
public:
    // The verb names the work ("extracting"); the prefix, when given, the
    // program ("qgx-make-patch: ").
    Progress(const char* pszVerb, bool bQuiet, std::string strPrefix = std::string())
        : m_strPrefix(std::move(strPrefix)),
          m_pszVerb(pszVerb),
          m_bQuiet(bQuiet),
          m_bTerminal(Platform::IsTerminal(Platform::StandardStream::Error)),
          m_start(Clock::now()),
          m_last(m_start) {}
    ~Progress() { m_bFinished = true; }

    void SetTotal(uint64_t nFiles, uint64_t nBytes) {
        m_nTotalFiles = nFiles;
        m_nTotalBytes = nBytes;
    }
    // Only bytes are counted (files are not shown).
    void SetTotalBytes(uint64_t nBytes) {
        m_bCountsFiles = false;
        m_nTotalBytes = nBytes;
    }
    // Bytes done so far, as a whole (never beyond the total).
    void SetBytes(uint64_t n) {
        m_nBytes = n < m_nTotalBytes ? n : m_nTotalBytes;
        Show(false);
    }
    void AddFile() {
        ++m_nFiles;
        Show(false);
    }
    void AddBytes(uint64_t n) {
        m_nBytes += n;
        Show(false);
    }
    void Finish() {
        if (!m_bQuiet && !m_bFinished) {
            Show(true);
            if (m_bTerminal) {
                std::fputc('\n', stderr);
            }
        }
        m_bFinished = true;
    }

private:
    using Clock = std::chrono::steady_clock;

    void Show(bool bForce) {
        if (m_bQuiet || m_bFinished) {
            return;
        }
        Clock::time_point now = Clock::now();
        auto pause = m_bTerminal ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000);
        if (!bForce && (now - m_start < std::chrono::seconds(1) || now - m_last < pause)) {
            return;
        }
        m_last = now;
        uint64_t nPercent = m_nTotalBytes != 0   ? m_nBytes * 100 / m_nTotalBytes
                            : m_nTotalFiles != 0 ? m_nFiles * 100 / m_nTotalFiles
                                                 : 100;
        char files[64] = "";
        if (m_bCountsFiles) {
            std::snprintf(files, sizeof(files), "%" PRIu64 "/%" PRIu64 " files, ", m_nFiles,
                          m_nTotalFiles);
        }
        std::fprintf(stderr, "%s%s%s: %s%.1f/%.1f MiB (%" PRIu64 "%%)%s", m_bTerminal ? "\r" : "",
                     m_strPrefix.c_str(), m_pszVerb, files, double(m_nBytes) / (1024.0 * 1024.0),
                     double(m_nTotalBytes) / (1024.0 * 1024.0), nPercent, m_bTerminal ? "" : "\n");
        std::fflush(stderr);
    }

    std::string m_strPrefix;
    const char* m_pszVerb;
    bool m_bQuiet;
    bool m_bCountsFiles = true;
    bool m_bTerminal;
    bool m_bFinished = false;
    Clock::time_point m_start;
    Clock::time_point m_last;
    uint64_t m_nFiles = 0;
    uint64_t m_nBytes = 0;
    uint64_t m_nTotalFiles = 0;
    uint64_t m_nTotalBytes = 0;
};
