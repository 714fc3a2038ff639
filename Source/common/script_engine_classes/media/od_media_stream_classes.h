// "MediaOptionalInfo" and the media stream classes "AudioInputStream",
// "AudioOutputStream", "VideoInputStream" and "VideoOutputStream": scripts
// over the engine's media-stream interfaces. The classes make no streams:
// a component that has one wraps it in a native object of the class.
//
//   void copyAudio(AudioInputStream in, AudioOutputStream out) {
//       SoundPlayer.Format fmt = new SoundPlayer.Format();
//       MediaOptionalInfo info = new MediaOptionalInfo();
//       in.getAudioFormat(fmt); in.getAudioOptinalInfo(info);
//       out.prepareAudio(fmt, in.getAudioLength(), info);
//       Uint8Pointer buf = new Uint8Pointer(new ArrayBuffer(fmt.samplesToBytes(1024)));
//       int n;
//       while ((n = in.readAudio(buf, 1024)) > 0) out.writeAudio(buf, n);
//   }
//
// readAudio and writeAudio refuse (0, no engine call) a sample count whose
// bytes, in the stream's format (an output stream: the format its
// prepareAudio gave), exceed what the pointer covers.
#pragma once

#include "common/media/audio/mgl_media_player_interface.h"
#include "common/media/audio/mgl_media_streams.h"
#include "common/script/od_class.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODObject;

class QGX_EXPORT ODMediaOptionalInfoClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODMediaOptionalInfoClass)
public:
    explicit ODMediaOptionalInfoClass(ODClass* pClassOfClass,
                                      const char16_t* pwszName = u"MediaOptionalInfo");
    ~ODMediaOptionalInfoClass() override;
    void DefineMembers(ODContext* pContext) override;

    // Script object to record: a missing or unconvertible member leaves its
    // field as it was.
    static void ReadInfo(ODContext* pContext, ODObject* pObject,
                         MirelGL::MGLMediaOptionalInfo& info);
    // Record to script object.
    static void WriteInfo(ODContext* pContext, const MirelGL::MGLMediaOptionalInfo& info,
                          ODObject* pObject);
};

class QGX_EXPORT ODAudioInputStreamClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODAudioInputStreamClass)
public:
    explicit ODAudioInputStreamClass(ODClass* pClassOfClass,
                                     const char16_t* pwszName = u"AudioInputStream");
    ~ODAudioInputStreamClass() override;
    void DefineMembers(ODContext* pContext) override;
    static MirelGL::MGLAudioInputStream* CheckThis(ODContext* pContext, ODObject* pThis);
};

class QGX_EXPORT ODAudioOutputStreamClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODAudioOutputStreamClass)
public:
    explicit ODAudioOutputStreamClass(ODClass* pClassOfClass,
                                      const char16_t* pwszName = u"AudioOutputStream");
    ~ODAudioOutputStreamClass() override;
    void DefineMembers(ODContext* pContext) override;
    static MirelGL::MGLAudioOutputStream* CheckThis(ODContext* pContext, ODObject* pThis);
};

class QGX_EXPORT ODVideoInputStreamClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODVideoInputStreamClass)
public:
    explicit ODVideoInputStreamClass(ODClass* pClassOfClass,
                                     const char16_t* pwszName = u"VideoInputStream");
    ~ODVideoInputStreamClass() override;
    void DefineMembers(ODContext* pContext) override;
    static MirelGL::MGLVideoInputStream* CheckThis(ODContext* pContext, ODObject* pThis);
};

class QGX_EXPORT ODVideoOutputStreamClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODVideoOutputStreamClass)
public:
    explicit ODVideoOutputStreamClass(ODClass* pClassOfClass,
                                      const char16_t* pwszName = u"VideoOutputStream");
    ~ODVideoOutputStreamClass() override;
    void DefineMembers(ODContext* pContext) override;
    static MirelGL::MGLVideoOutputStream* CheckThis(ODContext* pContext, ODObject* pThis);
};

}  // namespace Ondrel
