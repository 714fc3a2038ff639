/*
 * Registers the four abstract stream classes with the runtime class system, each directly under
 * SSystem::SObject, and defines their virtual destructors out of line, so that this one source
 * file holds them for all users.
 */
#include "common/media/audio/mgl_media_streams.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLAudioInputStream, "MGLAudioInputStream", SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(MGLAudioOutputStream, "MGLAudioOutputStream", SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(MGLVideoInputStream, "MGLVideoInputStream", SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(MGLVideoOutputStream, "MGLVideoOutputStream", SSystem::SObject)

MGLAudioInputStream::~MGLAudioInputStream() = default;
MGLAudioOutputStream::~MGLAudioOutputStream() = default;
MGLVideoInputStream::~MGLVideoInputStream() = default;
MGLVideoOutputStream::~MGLVideoOutputStream() = default;

}  // namespace MirelGL
