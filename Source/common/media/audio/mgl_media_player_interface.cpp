/*
 * Gives the audio and media player interfaces, the frame listener and the optional info their
 * destructors, and sets up the runtime class chain that leads from media player to audio player to
 * SObject.
 */
#include "common/media/audio/mgl_media_player_interface.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLAudioPlayerInterface, "MGLAudioPlayerInterface", SSystem::SObject)
MGLAudioPlayerInterface::~MGLAudioPlayerInterface() = default;

MGLMediaPlayerFrameNotification::~MGLMediaPlayerFrameNotification() = default;

VSL_IMPLEMENT_DYNAMIC(MGLMediaPlayerInterface, "MGLMediaPlayerInterface", MGLAudioPlayerInterface)
MGLMediaPlayerInterface::~MGLMediaPlayerInterface() = default;

VSL_IMPLEMENT_DYNAMIC(MGLMediaOptionalInfo, "MGLMediaOptionalInfo", VSLObject)
MGLMediaOptionalInfo::~MGLMediaOptionalInfo() = default;

}  // namespace MirelGL
