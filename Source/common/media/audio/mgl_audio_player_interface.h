// The one interface through which the engine plays a sound file or stream:
// the front end, the decoding player, the graph player and every media
// player implement it. Positions, lengths and loop points count samples;
// volumes are linear gains per channel, 1.0 being full level; result codes
// are 0 for success and 1 for failure.
#pragma once

#include <cstdint>

#include "common/system/s_file_interface.h"
#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLAudioPlayerInterface : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLAudioPlayerInterface)
public:
    // Open modes: the whole 64-bit open-flags value (the decoding player
    // compares it as a whole; the script layer names the mask).
    enum OpenMode : uint64_t {
        modeOpenAuto = 0,
        modeOpenStatic = 1,
        modeOpenAutoStatic = 2,
        modeOpenDynamicOnMemory = 3,
        modeOpenDynamicRead = 4,
        modeOpenMask = 255,
    };

    MGLAudioPlayerInterface() = default;
    ~MGLAudioPlayerInterface() override;

    virtual intptr_t Open(const char16_t* pwszPath, uint64_t nFlags,
                          SSystem::SFileOpener* pOpener) = 0;
    // The stream form (the VM natives call it Create): bDelete asks that
    // the stream be deleted when the player is done with it.
    virtual intptr_t Open(SSystem::SFileInterface* pFile, bool bDelete, uint64_t nFlags) = 0;
    // A new player of the same kind on the same data, owned by the caller.
    virtual MGLAudioPlayerInterface* ClonePlayer() = 0;
    virtual intptr_t Close() = 0;
    virtual intptr_t Play(uint64_t nFlags) = 0;
    virtual intptr_t Stop() = 0;
    // Loop start and end in samples; -1 when not given.
    virtual intptr_t SetLoop(bool bLoop, int64_t nStart, int64_t nEnd) = 0;
    virtual intptr_t Pause() = 0;
    virtual intptr_t Restart() = 0;
    virtual intptr_t GetVolume(float* pVolumes, uint32_t nCount) = 0;
    virtual intptr_t SetVolume(const float* pVolumes, uint32_t nCount) = 0;
    virtual bool IsPlaying() = 0;
    virtual bool IsPaused() = 0;
    virtual uint32_t GetSampleFrequency() = 0;
    virtual int64_t GetTotalLength() = 0;
    virtual int64_t GetPosition() = 0;
    virtual void SeekPosition(int64_t nPosition) = 0;
};

}  // namespace MirelGL
