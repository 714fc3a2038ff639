// The movie file player over random and damaged movies: opens the movie,
// then advances, seeks, rewinds and replays sound as the first bytes say.
// Input: 8 operation bytes (each: bits 0-1 the operation advance, seek,
// rewind, start or stop sound; bits 2-7 its count or frame), then the file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/media/movie/mgl_movie_file_player.h"
#include "common/system/s_test_memory_file.h"

namespace {

// Accepts sound so that the blocks are decoded on the way.
class Player : public Orvix::MGLMovieFilePlayer {
public:
    bool OpenSoundOutput(uint32_t, uint32_t, uint32_t) override { return true; }
    void OutputSound(const void* pData, uint32_t nBytes) override {
        // Touch the first and last byte: the buffer must hold them.
        if (nBytes != 0) {
            m_nSum += static_cast<const uint8_t*>(pData)[0] +
                      static_cast<const uint8_t*>(pData)[nBytes - 1];
        }
    }
    // Pictures of up to a million pixels: larger ones only cost time here
    // (they open as a refused image).
    MirelGL::MGLImageObject* CreateFrameImage(uint32_t nFormat, uint32_t nWidth, uint32_t nHeight,
                                              uint32_t nBits) override {
        if (uint64_t(nWidth) * nHeight > (1u << 20)) {
            return nullptr;
        }
        return MGLMovieFilePlayer::CreateFrameImage(nFormat, nWidth, nHeight, nBits);
    }
    uint32_t m_nSum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 8) {
        return 0;
    }
    Player player;
    if (player.Open(new s_test::MemoryFile(std::vector<uint8_t>(pData + 8, pData + nSize)), true) !=
        0) {
        return 0;
    }
    for (size_t i = 0; i < 8; ++i) {
        const uint32_t n = pData[i] >> 2;
        switch (pData[i] & 3) {
            case 0:
                player.AdvanceFrames(n);
                break;
            case 1:
                player.SeekToFrame(n);
                break;
            case 2:
                player.Rewind();
                player.GetSkippableFrames(uint64_t(n) * 100);
                break;
            default:
                if (player.IsSoundPlaying()) {
                    player.StopSound();
                } else {
                    player.StartSound();
                }
                break;
        }
        player.GetDisplayedImage();
    }
    return 0;
}
