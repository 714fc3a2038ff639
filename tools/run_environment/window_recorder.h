// What qgx-run-environment does beside the application when asked (the demo
// and the sample game's test): keeps the last picture the application's
// first window showed, written as a PNG file at the end, clicks into that
// window a while after its first picture (on the headless window backend,
// whose input is scripted; on a display the desktop's own tools click), and
// closes that window a while after its first picture, as its close button
// does (what ends an application that runs until its window is closed when
// no one is there to close it).
#pragma once

// The program's start, for the report of the first picture.
void NoteProgramStart();

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class WindowRecorder {
public:
    struct Click {
        int32_t x = 0, y = 0;
        uint32_t nAfterMs = 0;
    };

    // No closing: the application's window stays until it closes it.
    static constexpr int64_t kNoClose = -1;

    // bReport: the time from the program's start to the window's first
    // picture goes to the standard error. nCloseAfterMs: the time after the
    // first picture at which the window is asked to close, or kNoClose.
    WindowRecorder(std::string capturePath, std::vector<Click> clicks, bool bReport = false,
                   int64_t nCloseAfterMs = kNoClose);
    ~WindowRecorder();

    // Starts watching; does nothing when there is nothing to capture, click
    // or close.
    void Start();
    // Stops watching and writes the last picture; false when a picture was
    // asked for and none could be written (the reason on the standard error).
    bool Finish();

private:
    void Watch();
    // Keeps the window's picture as the last one; false when none was taken.
    // bFinal: the picture taken as the window goes, which no later look
    // replaces.
    bool Keep(void* window, bool bFinal = false);
    static void OnWindowDestroying(void* window);

    std::string m_capturePath;
    std::vector<Click> m_clicks;
    bool m_bReport = false;
    int64_t m_nCloseAfterMs = kNoClose;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    // The window watched (its first picture seen), which is captured once
    // more as it is destroyed: its last paint may come after the last look.
    std::atomic<void*> m_pWatched{nullptr};
    std::mutex m_pictureMutex;
    std::vector<uint32_t> m_pixels;
    int32_t m_nWidth = 0, m_nHeight = 0;
    bool m_bFinal = false;
};
