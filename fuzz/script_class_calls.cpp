// Calls every declared method of the script class library's classes (the
// system classes and the engine classes: 2D values, images, compositions,
// painting, sprites, actions, timers, font styles and lettering, sound
// players, media streams over test streams, windows and dialogs on the
// scripted dialog service, 4x4 matrices, textures, materials and model
// buffers) from C++
// with random argument lists: missing, null, wrong classes, short typed
// pointers, huge and negative counts, arrays of open length; on live, closed
// and prototype objects. Half the calls go through the overload choice
// (ODContext::CallFunction), half straight to one overload's callback, which
// must stand any argument list. Calls with bit 0x40 of the overload byte
// also raise an engine event on a timer adaptor (a random sprite and time)
// and run the sprite parameter and lettering conversions on random
// objects; the sound listener adaptor's event and the sound format, media
// information and dialog item conversions likewise. Files live in a
// temporary folder.
//
// The calls are hostile as a script can be: a step may drop the input's
// own reference to an object (the objects that hold it, a paint context's
// target, a sprite's child, a material's texture, a stream's inner stream,
// keep it or let it go) and later calls go on with its holders; a step may
// run two calls at once, the second on another thread with a context of its
// own over the same objects (joined before the next step, so that an input
// reproduces its run); values that calls return become arguments of later
// calls.
//
// Input: a sequence of steps. A step is a call: a receiver byte, two method
// bytes, an overload byte, a count byte and one byte per argument; or, with
// the receiver byte 0xFD, a release (one byte picks the object); or, with
// 0xFE, a pair of calls run at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/script/od_array.h"
#include "common/script/od_array_buffer.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/od_typed_pointer.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_script_class_library.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"
#include "common/script_engine_classes/sprite/od_button_sprite_class.h"
#include "common/script_engine_classes/sprite/od_lettering_classes.h"
#include "common/script_engine_classes/sprite/od_shape_sprite_classes.h"
#include "common/script_engine_classes/sprite/od_sprite_class.h"
#include "common/script_engine_classes/sprite/od_sprite_key_listener_class.h"
#include "common/script_engine_classes/sprite/od_sprite_mouse_listener_class.h"
#include "common/script_engine_classes/sprite/od_sprite_timer_class.h"
#include "common/media/audio/mgl_media_streams.h"
#include "common/script_engine_classes/media/od_media_stream_classes.h"
#include "common/script_engine_classes/media/od_sound_player_class.h"
#include "common/script_engine_classes/ui/od_dialog_class.h"
#include "platform/ui/dialog_script.h"
#include "platform/ui/dialog_service.h"
#include "common/script_classes/od_class_binding.h"
#include "common/system/s_string.h"
#include "platform/core/debug_output.h"

namespace {

using namespace Ondrel;
using SSystem::SString;

// The classes of the library so far; later classes add their names.
constexpr const char16_t* kCallClasses[] = {
    u"File",
    u"InputStream",
    u"OutputStream",
    u"Date",
    u"RandomAccessFile",
    u"SmartBufferFile",
    u"PelFileArchiver",
    u"HttpInputStream",
    u"Runnable",
    u"Thread",
    u"CRC32Context",
    u"MD5DigestContext",
    u"Randomizer",
    u"Encrypt32OutputStream",
    u"Decrypt32InputStream",
    u"EncryptRSA96OutputStream",
    u"DecryptRSA96InputStream",
    u"Point",
    u"Size",
    u"Rect",
    u"RGBColor",
    u"Vector2D",
    u"Affine",
    u"Image",
    u"Image.BufferInfo",
    u"PaintContext",
    u"ImageComposition",
    u"ImageComposition.Layer",
    u"FontStyle",
    u"LetteringContext",
    u"LetteringDecoration",
    u"Sprite",
    u"Sprite.Parameter",
    u"SpriteTimer",
    u"SpriteAction",
    u"SpriteMouseListener",
    u"SpriteKeyListener",
    u"SpriteKeyListener.StartComposition",
    u"SpriteKeyListener.CompositionString",
    u"RectangleSprite",
    u"RectangleSprite.RectStyle",
    u"TextSprite",
    u"TextSprite.TextStyle",
    u"SkinManager",
    u"WindowSprite",
    u"WindowSprite.UpdateParameter",
    u"WindowSprite.Stereo3D",
    u"ButtonSprite",
    u"ButtonSprite.ButtonStyle",
    u"ButtonSprite.Listener",
    u"VirtualInput",
    u"VirtualInput.InputEvent",
    u"VirtualInput.Command",
    u"MessageSprite",
    u"MessageSprite.ViewActionStyle",
    u"MovieSprite",
    u"Vector3D",
    u"Vector3D4",
    u"Color3D",
    u"Quaternion",
    u"Matrix3D",
    u"Matrix4D",
    u"TextureLibrary",
    u"SurfaceAttribute",
    u"Material",
    u"MaterialLibrary",
    u"ModelBuffer",
    u"SoundPlayer",
    u"SoundPlayer.Format",
    u"SoundPlayer.Listener",
    u"AudioPlayer",
    u"MediaOptionalInfo",
    u"AudioInputStream",
    u"AudioOutputStream",
    u"VideoInputStream",
    u"VideoOutputStream",
    u"Window",
    u"Dialog",
    u"Dialog.ElementInfo",
};

// Test streams that touch every byte their counts cover, as an engine
// stream would: a count past the caller's buffer shows under the sanitizer.
class CallAudioIn : public MirelGL::MGLAudioInputStream {
public:
    intptr_t GetAudioFormat(MirelGL::MGLSoundFormat& format) override {
        format = {0, 8000, 2, 16};
        return 0;
    }
    intptr_t GetOptionalInfo(MirelGL::MGLMediaOptionalInfo& info) override {
        info.m_nFlags = 4;
        info.m_strTitle = SString(u"t");
        return 0;
    }
    int64_t GetAudioLength() override { return 10; }
    uint32_t ReadAudio(void* pBuffer, uint32_t nSamples) override {
        if (pBuffer != nullptr) {
            std::memset(pBuffer, 0x11, size_t(nSamples) * 4);
        }
        return nSamples;
    }
    intptr_t SeekAudio(int64_t) override { return 0; }
};

class CallAudioOut : public MirelGL::MGLAudioOutputStream {
public:
    intptr_t PrepareAudio(const MirelGL::MGLSoundFormat& format, int64_t,
                          const MirelGL::MGLMediaOptionalInfo*) override {
        m_nBlock = (uint64_t(format.channels) * format.bitsPerSample + 7) / 8;
        return format.channels <= 8 && format.bitsPerSample <= 32 ? 0 : 1;
    }
    uint32_t WriteAudio(const void* pBuffer, uint32_t nSamples) override {
        const auto* p = static_cast<const uint8_t*>(pBuffer);
        uint32_t nSum = 0;
        for (uint64_t i = 0; p != nullptr && i < uint64_t(nSamples) * m_nBlock; ++i) {
            nSum += p[i];
        }
        return nSum != 0 ? nSamples : 0;
    }

private:
    uint64_t m_nBlock = 0;
};

class CallVideoIn : public MirelGL::MGLVideoInputStream {
public:
    intptr_t GetImageFormat(MirelGL::MGLImageBufferInfo* pInfo) override {
        std::memset(pInfo, 0, sizeof(*pInfo));
        return 0;
    }
    intptr_t GetOptionalInfo(MirelGL::MGLMediaOptionalInfo&) override { return 1; }
    int64_t GetVideoLength() override { return 1; }
    int64_t GetVideoDuration() override { return 1; }
    intptr_t ReadFrame(const MirelGL::MGLImageBufferInfo& info, void* pPixels) override {
        const int64_t nPitch = info.pitchLine < 0 ? -int64_t(info.pitchLine) : info.pitchLine;
        std::memset(pPixels, 0x22, size_t(nPitch));
        return 0;
    }
    intptr_t SeekFrame(int64_t) override { return 0; }
};

class CallVideoOut : public MirelGL::MGLVideoOutputStream {
public:
    intptr_t PrepareVideo(const MirelGL::MGLImageBufferInfo* pFormat, int64_t, int64_t,
                          const MirelGL::MGLMediaOptionalInfo*) override {
        return pFormat->width > 0 ? 0 : 1;
    }
    intptr_t WriteFrame(const MirelGL::MGLImageBufferInfo& info, const void* pPixels) override {
        return static_cast<const uint8_t*>(pPixels)[0] == 0 && info.width > 0 ? 0 : 1;
    }
};

// The classes above include the mouse, key and button listeners, the
// rectangle and text sprites and the skin manager; these are their listener
// events, with
// random values, raised on random objects taken for listeners.
void CallListenerEvents(ODObject* pMouse, ODObject* pKey, MirelGL::MGLSprite* pSprite,
                        uint8_t nWhat) {
    const auto nFlags = static_cast<uint64_t>(nWhat) * 0x10101ull;
    const double x = static_cast<double>(nWhat) - 100.0;
    if (auto* pListener =
            pMouse != nullptr ? vslDynamicCast<ODSpriteMouseListener>(pMouse) : nullptr) {
        pListener->OnMouseMove(pSprite, x, -x, nFlags);
        pListener->OnButtonDown(pSprite, x, x, nFlags);
        pListener->AfterButtonDblClk(pSprite, x, x, nFlags);
        pListener->OnMouseWheel(pSprite, -nWhat, x, x, nFlags);
        pListener->OnMouseLeave(pSprite, nWhat & 1 ? nFlags : 0);
    }
    if (auto* pListener = pKey != nullptr ? vslDynamicCast<ODSpriteKeyListener>(pKey) : nullptr) {
        MirelGL::MGLImeCompositionRequest request;
        pListener->OnStartComposition(pSprite, nWhat & 1 ? &request : nullptr);
        const char16_t text[] = {u'a', static_cast<char16_t>(0xD800 + nWhat), 0};
        const MirelGL::MGLImeComposition composition{nWhat, text, nWhat % 4u};
        pListener->OnCompositionString(pSprite, nWhat & 2 ? &composition : nullptr);
        pListener->OnChar(pSprite, static_cast<char16_t>(nFlags));
        pListener->OnCommand(pSprite, SString(u"cmd"), -x, nWhat, nWhat - 128, nWhat & 4);
    }
    auto* pButton = vslDynamicCast<MirelGL::MGLSpriteButton>(pSprite);
    if (auto* pListener =
            pMouse != nullptr ? vslDynamicCast<ODButtonSpriteListener>(pMouse) : nullptr) {
        pListener->OnButtonPushed(pButton, (nWhat & 1) != 0);
        pListener->OnChangedButtonStatus(pButton);
        pListener->OnBeginDrag(pButton, x, -x);
    }
}

// Engine events and record conversions on random objects.
void CallEngineSide(ODContext* pContext, ODObject* pTimer, ODObject* pSprite, ODObject* pObject,
                    uint8_t nWhat) {
    auto* pAdaptor = pTimer != nullptr ? vslDynamicCast<ODSpriteTimer>(pTimer) : nullptr;
    auto* pEngineSprite = odGetNative<MirelGL::MGLSprite>(pSprite);
    switch (nWhat % 9) {
        case 0:
            if (pAdaptor != nullptr) {
                pAdaptor->OnTimer(pEngineSprite, static_cast<int64_t>(nWhat) - 128);
            }
            break;
        case 1: {
            MirelGL::MGLSprite::Parameter param;
            SSystem::SArray<MirelGL::MGLVector2D> vertices;
            ODSpriteClass::ParameterClass::ReadParameter(pContext, pObject, param, vertices);
            if (pEngineSprite != nullptr) {
                pEngineSprite->SetParameter(param);
            }
            break;
        }
        case 2: {
            MirelGL::MGLFontStyle style;
            SString strFace;
            ODFontStyleClass::ToRecord(pContext, pObject, style, strFace);
            break;
        }
        case 3: {
            MirelGL::MGLLetteringContext lc;
            SString strText;
            ODLetteringContextClass::ToRecord(pContext, pObject, lc, strText);
            if (pObject != nullptr) {
                ODLetteringContextClass::FromRecord(pContext, lc, pObject);
            }
            break;
        }
        case 5: {
            // The listener adaptor's event on a player with nothing open.
            static MirelGL::MGLSoundPlayer s_player;
            if (auto* pListener = pObject != nullptr
                                      ? vslDynamicCast<ODSoundPlayerClass::Listener>(pObject)
                                      : nullptr) {
                pListener->OnStream(&s_player);
            }
            MirelGL::MGLSoundFormat format =
                ODSoundPlayerClass::FormatClass::ReadFormat(pContext, pObject);
            for (int64_t n : {int64_t{0}, int64_t{-1}, INT64_MIN, INT64_MAX}) {
                ODSoundPlayerClass::FormatClass::SamplesToBytes(format, n);
                ODSoundPlayerClass::FormatClass::BytesToSamples(format, n);
                ODSoundPlayerClass::FormatClass::SamplesToMilliSec(format, n);
                ODSoundPlayerClass::FormatClass::MilliSecToSamples(format, n);
            }
            break;
        }
        case 6: {
            MirelGL::MGLMediaOptionalInfo info;
            ODMediaOptionalInfoClass::ReadInfo(pContext, pObject, info);
            if (pObject != nullptr) {
                ODMediaOptionalInfoClass::WriteInfo(pContext, info, pObject);
            }
            break;
        }
        case 7: {
            SSystem::SCustomDialog::ELEMENT_INFO item{};
            SString strId;
            SString strText;
            ODDialogClass::ReadElementInfo(pContext, pObject, item, strId, strText);
            if (pObject != nullptr) {
                ODDialogClass::WriteElementInfo(pContext, item, pObject);
            }
            break;
        }
        default: {
            MirelGL::MGLLetteringDecoration deco;
            ODLetteringDecorationClass::ToRecord(pContext, pObject, deco);
            if (pObject != nullptr) {
                ODLetteringDecorationClass::FromRecord(pContext, deco, pObject);
            }
            break;
        }
    }
    // The listeners' events and the text style conversions, on a quarter of
    // the calls.
    if ((nWhat & 0x30) == 0x30) {
        CallListenerEvents(pObject, pObject, pEngineSprite, nWhat);
        MirelGL::MGLTextStyle style;
        SString strFace, strProhibition;
        ODTextSpriteClass::TextStyleToRecord(pContext, pObject, style, strFace, strProhibition);
        if (pObject != nullptr) {
            ODTextSpriteClass::TextStyleFromRecord(pContext, style, pObject);
        }
    }
}

struct CallWorld {
    ODVirtualMachine* pVM = nullptr;
    // The context of the second thread of a pair of calls.
    ODContext* pSecond = nullptr;
    std::filesystem::path folder;
    // Methods of every class: function objects (held by their classes).
    std::vector<ODFunctionObject*> methods;
    std::vector<ODClass*> classes;
};

// The folder of one input, made at its start and removed at its end (the
// fuzzer ends the process without running destructors). It is also the
// current folder meanwhile, so that a number or any other text taken for a
// path lands in it.
class CallFolder {
public:
    explicit CallFolder(const std::filesystem::path& path) : m_path(path) {
        std::error_code error;
        std::filesystem::create_directories(m_path, error);
        m_previous = std::filesystem::current_path(error);
        std::filesystem::current_path(m_path, error);
    }
    ~CallFolder() {
        std::error_code error;
        std::filesystem::current_path(m_previous, error);
        std::filesystem::remove_all(m_path, error);
    }
    CallFolder(const CallFolder&) = delete;
    CallFolder& operator=(const CallFolder&) = delete;

private:
    std::filesystem::path m_path;
    std::filesystem::path m_previous;
};

CallWorld& World() {
    static CallWorld s_world = [] {
        Platform::SetDebugOutputSink(&Platform::DebugOutputSilent, nullptr);
        // Dialogs and message boxes answer at once: no action is queued;
        // a dialog's window needs no display.
        setenv("QGX_WINDOW_BACKEND", "headless", 0);
        Platform::StartDialogService(Platform::DialogBackendKind::Scripted);
        CallWorld world;
        odRegisterScriptEngineClasses();
        world.pVM = new ODVirtualMachine;
        world.pVM->Initialize(0x7F);
        world.pSecond = new ODContext(world.pVM, nullptr);
        std::random_device random;
        world.folder = std::filesystem::temp_directory_path() /
                       ("qgx-fuzz-script-class-calls-" + std::to_string(random()));
        for (const char16_t* pwszClass : kCallClasses) {
            ODClass* pClass = world.pVM->FindClass(pwszClass);
            if (pClass == nullptr) {
                continue;
            }
            world.classes.push_back(pClass);
            for (uint32_t i = 0; i < pClass->m_methods.GetCount(); ++i) {
                ODMember* pMember = pClass->m_methods.GetAt(i);
                auto* pFunction = pMember != nullptr
                                      ? vslDynamicCast<ODFunctionObject>(pMember->m_pValue)
                                      : nullptr;
                // WindowSprite.lock waits without limit and keeps its lock
                // (the process-wide mutex when this is not a window sprite)
                // until the script unlocks: held past its call, it would
                // block the other thread of every later pair, as it blocks a
                // script's other threads. It is left out.
                const bool bLock = std::u16string_view(pwszClass) == u"WindowSprite" &&
                                   pMember->m_strName == u"lock";
                if (pFunction != nullptr && !bLock) {
                    world.methods.push_back(pFunction);
                }
            }
        }
        return world;
    }();
    return s_world;
}

SString CallPath(const std::string& name) {
    return SString((World().folder / name).string().c_str());
}

// The values of one input: receivers and arguments, released at the end.
class CallValues {
public:
    explicit CallValues(ODContext* pContext) : m_pContext(pContext) {}
    ~CallValues() {
        for (ODObject* pObject : m_objects) {
            if (pObject != nullptr) {
                m_pContext->ReleaseObject(pObject);
            }
        }
    }
    // Lets go of the input's reference to the object at an index (null when
    // it was let go of before); what still holds it keeps it.
    ODObject* Drop(size_t nAt) {
        ODObject* pObject = m_objects[nAt];
        if (pObject != nullptr) {
            m_objects[nAt] = nullptr;
            m_pContext->ReleaseObject(pObject);
        }
        return pObject;
    }
    ODObject* Keep(ODObject* pObject) {
        if (pObject != nullptr) {
            m_objects.push_back(pObject);
        }
        m_pContext->ClearException();
        return pObject;
    }
    ODObject* New(const std::u16string& text) {
        return Keep(m_pContext->EvaluateText(text.c_str(), nullptr, nullptr));
    }
    std::vector<ODObject*> m_objects;

private:
    ODContext* m_pContext;
};

std::u16string CallQuoted(const SString& str) {
    std::u16string text = u"\"";
    for (uint32_t i = 0; i < str.GetLength(); ++i) {
        const char16_t c = str.GetText()[i];
        if (c == u'\\' || c == u'"') {
            text += u'\\';
        }
        text += c;
    }
    return text + u"\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > 512) {
        return 0;
    }
    CallWorld& world = World();
    CallFolder folder(world.folder);
    ODContext* pContext = world.pVM->GetMainContext();
    CallValues values(pContext);

    const std::u16string f0 = CallQuoted(CallPath("f0"));
    const std::u16string f1 = CallQuoted(CallPath("f1"));
    const std::u16string sub = CallQuoted(CallPath("sub/a.txt"));
    // Receivers: live, closed and prototype objects of each class.
    std::vector<ODObject*> receivers;
    receivers.push_back(values.New(u"new OutputStream(" + f0 + u")"));
    receivers.push_back(values.New(u"new OutputStream(" + f1 + u", true)"));
    receivers.push_back(values.New(u"new InputStream(" + f0 + u")"));
    receivers.push_back(values.New(u"new InputStream(new File(" + f1 + u"))"));
    receivers.push_back(values.New(u"new File(" + f0 + u")"));
    receivers.push_back(values.New(u"new File(" + sub + u")"));
    receivers.push_back(values.New(u"new File(" + CallQuoted(CallPath("")) + u")"));
    receivers.push_back(values.New(u"new Date(0)"));
    receivers.push_back(values.New(u"new Date(-1)"));
    receivers.push_back(values.New(u"new RandomAccessFile(" + f0 + u", \"rw\")"));
    receivers.push_back(values.New(u"new RandomAccessFile(" + f1 + u", \"r\")"));
    ODObject* pMemory = values.New(u"new SmartBufferFile()");
    receivers.push_back(pMemory);
    // An archive being written over the memory file, one read over a copy
    // of it once written, and one never opened. No internet session is open
    // here, so the HTTP streams fail before any connection.
    ODObject* pWriter = values.New(u"new PelFileArchiver()");
    ODObject* pWritten = values.New(u"new SmartBufferFile()");
    {
        ODObject* pArchiver = values.New(u"new PelFileArchiver()");
        ODObject* args[2] = {pWritten, nullptr};
        values.Keep(pContext->CallMethod(pArchiver, u"createArchive", args, 2, 0, nullptr));
        values.Keep(pContext->CallMethod(pArchiver, u"close", nullptr, 0, 0, nullptr));
        ODObject* pZero = values.Keep(pContext->NewInteger(0, ODInteger::widthS64));
        values.Keep(pContext->CallMethod(pWritten, u"seek", &pZero, 1, 0, nullptr));
    }
    ODObject* pReader = values.New(u"new PelFileArchiver()");
    values.Keep(pContext->CallMethod(pReader, u"openArchive", &pWritten, 1, 0, nullptr));
    ODObject* pWriteArgs[2] = {pMemory, nullptr};
    values.Keep(pContext->CallMethod(pWriter, u"createArchive", pWriteArgs, 2, 0, nullptr));
    receivers.push_back(pWriter);
    receivers.push_back(pReader);
    receivers.push_back(values.New(u"new PelFileArchiver()"));
    receivers.push_back(values.New(u"new HttpInputStream()"));
    receivers.push_back(values.New(u"new PelFileArchiver.FileInfo()"));
    // Engine classes: values, images with and without pixels, a paint
    // context on an image, a composition, a layer of its own.
    receivers.push_back(values.New(u"new Rect(1, 1, 2, 2)"));
    receivers.push_back(values.New(u"new RGBColor(1, 2, 3, 4)"));
    receivers.push_back(values.New(u"new Vector2D(new ArrayBuffer(48))"));
    receivers.push_back(values.New(u"new Affine()"));
    receivers.push_back(values.New(u"new Image.BufferInfo()"));
    // 3D values: whole records, arrays of vertex records, short views.
    receivers.push_back(values.New(u"new Vector3D(1, 2, 3)"));
    receivers.push_back(values.New(u"new Vector3D4(new ArrayBuffer(64))"));
    receivers.push_back(values.New(u"new Color3D(0x808080, 0x010101)"));
    receivers.push_back(values.New(u"new Quaternion(0.5, 0.5, 0.5, 0.5)"));
    receivers.push_back(values.New(u"new Matrix3D(1, 0, 0, 0, 1, 0, 0, 0, 1)"));
    receivers.push_back(values.New(u"new Matrix3D(new ArrayBuffer(32))"));
    ODObject* pImage = values.New(u"new Image()");
    pContext->ReleaseObject(pContext->EvaluateText(u"this.createImage(6, 5)", pImage, nullptr));
    pContext->ClearException();
    receivers.push_back(pImage);
    receivers.push_back(values.New(u"new Image()"));
    ODObject* pPaint = values.New(u"new PaintContext()");
    ODObject* paintArgs[] = {pImage};
    pContext->ReleaseObject(
        pContext->CallMethod(pPaint, u"attachTargetImage", paintArgs, 1, 0, nullptr));
    pContext->ClearException();
    receivers.push_back(pPaint);
    receivers.push_back(values.New(u"new PaintContext.PaintParam()"));
    receivers.push_back(values.New(u"new ImageComposition()"));
    receivers.push_back(values.New(u"new ImageComposition.Layer()"));
    // Sprites (a parent with a child, a lone one), an action, a timer
    // adaptor and the lettering records.
    ODObject* pSprite = values.New(u"new Sprite()");
    ODObject* pChild = values.New(u"new Sprite()");
    pContext->ReleaseObject(pContext->CallMethod(pSprite, u"addChild", &pChild, 1, 0, nullptr));
    pContext->ClearException();
    receivers.push_back(pSprite);
    receivers.push_back(pChild);
    receivers.push_back(values.New(u"new Sprite.Parameter()"));
    receivers.push_back(values.New(u"new SpriteAction()"));
    ODObject* pTimer = values.New(u"new SpriteTimer()");
    receivers.push_back(pTimer);
    // The listeners (attached to the parent sprite), the sprite kinds and
    // their styles, a skin manager without skin.
    ODObject* pMouse = values.New(u"new SpriteMouseListener()");
    ODObject* pKey = values.New(u"new SpriteKeyListener()");
    pContext->ReleaseObject(
        pContext->CallMethod(pSprite, u"attachMouseListener", &pMouse, 1, 0, nullptr));
    pContext->ReleaseObject(
        pContext->CallMethod(pSprite, u"attachKeyListener", &pKey, 1, 0, nullptr));
    pContext->ClearException();
    receivers.push_back(pMouse);
    receivers.push_back(pKey);
    receivers.push_back(values.New(u"new SpriteKeyListener.StartComposition()"));
    receivers.push_back(values.New(u"new SpriteKeyListener.CompositionString()"));
    receivers.push_back(values.New(u"new RectangleSprite()"));
    receivers.push_back(values.New(u"new RectangleSprite.RectStyle()"));
    receivers.push_back(values.New(u"new TextSprite()"));
    receivers.push_back(values.New(u"new TextSprite.TextStyle()"));
    receivers.push_back(values.New(u"new SkinManager()"));
    receivers.push_back(values.New(u"new FontStyle()"));
    receivers.push_back(values.New(u"new LetteringContext()"));
    receivers.push_back(values.New(u"new LetteringDecoration()"));
    // Sound players, a listener, the media record and streams over test
    // streams, a dialog with an item list and its item record.
    receivers.push_back(values.New(u"new SoundPlayer()"));
    receivers.push_back(values.New(u"new SoundPlayer.Format()"));
    receivers.push_back(values.New(u"new SoundPlayer.Listener()"));
    receivers.push_back(values.New(u"new AudioPlayer()"));
    receivers.push_back(values.New(u"new MediaOptionalInfo()"));
    receivers.push_back(
        values.Keep(odNewNativeObject(pContext, u"AudioInputStream", new CallAudioIn, true)));
    receivers.push_back(
        values.Keep(odNewNativeObject(pContext, u"AudioOutputStream", new CallAudioOut, true)));
    receivers.push_back(
        values.Keep(odNewNativeObject(pContext, u"VideoInputStream", new CallVideoIn, true)));
    receivers.push_back(
        values.Keep(odNewNativeObject(pContext, u"VideoOutputStream", new CallVideoOut, true)));
    receivers.push_back(values.New(u"new Dialog.ElementInfo(\"b\", 3, 256, 0, 0, \"B\")"));
    ODObject* pDialog = values.New(u"new Dialog()");
    pContext->ReleaseObject(pContext->EvaluateText(
        u"this.setCustomItems(new Dialog.ElementInfo[2])", pDialog, nullptr));
    pContext->ClearException();
    receivers.push_back(pDialog);
    Platform::DialogScript::Get().Reset();
    ODObject* pClosed = values.New(u"new InputStream(" + f1 + u")");
    pContext->ReleaseObject(pContext->CallMethod(pClosed, u"close", nullptr, 0, 0, nullptr));
    pContext->ClearException();
    receivers.push_back(pClosed);
    // Threads (one to be started with a target that has no run), the
    // checksums and the ciphers over streams and over nothing.
    receivers.push_back(values.New(u"new Thread()"));
    receivers.push_back(values.New(u"new Thread(new CRC32Context())"));
    receivers.push_back(values.New(u"new CRC32Context()"));
    receivers.push_back(values.New(u"new MD5DigestContext()"));
    receivers.push_back(values.New(u"new Randomizer()"));
    const std::u16string f2 = CallQuoted(CallPath("f2"));
    const std::u16string f3 = CallQuoted(CallPath("f3"));
    receivers.push_back(values.New(u"new Encrypt32OutputStream(new OutputStream(" + f2 + u"))"));
    receivers.push_back(values.New(u"new EncryptRSA96OutputStream(new OutputStream(" + f3 + u"))"));
    receivers.push_back(values.New(u"new Decrypt32InputStream(new InputStream(" + f0 + u"))"));
    receivers.push_back(values.New(u"new DecryptRSA96InputStream(new InputStream(" + f1 + u"))"));
    receivers.push_back(values.New(u"new Encrypt32OutputStream(null)"));
    receivers.push_back(values.New(u"new DecryptRSA96InputStream(null)"));
    // The 3D material and model classes: a model with a mesh whose material
    // has a texture, its libraries, free libraries, a matrix, surface
    // attribute views of 64 and 120 bytes and an index array.
    receivers.push_back(
        values.New(u"new Matrix4D(1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1)"));
    receivers.push_back(values.New(u"new SurfaceAttribute()"));
    receivers.push_back(values.New(u"new SurfaceAttribute(new ArrayBuffer(120))"));
    receivers.push_back(values.New(u"new Uint32Pointer(new ArrayBuffer(12))"));
    ODObject* pMaterial = values.New(u"new Material()");
    pContext->ReleaseObject(
        pContext->EvaluateText(u"this.setTexture(new Image(), 1, 0x102)", pMaterial, nullptr));
    pContext->ClearException();
    receivers.push_back(pMaterial);
    ODObject* pModel = values.New(u"new ModelBuffer()");
    pContext->ReleaseObject(pContext->EvaluateText(
        u"this.addIndexedTriangleList(new Material(), 0, 1, 3, new Vector3D4(new ArrayBuffer(48)),"
        u" new Vector3D4(new ArrayBuffer(48)), null, null, new Uint32Pointer(new ArrayBuffer(12)))",
        pModel, nullptr));
    pContext->ClearException();
    receivers.push_back(pModel);
    receivers.push_back(
        values.Keep(pContext->EvaluateText(u"this.getTextureLibrary()", pModel, nullptr)));
    receivers.push_back(
        values.Keep(pContext->EvaluateText(u"this.getMaterialLibrary()", pModel, nullptr)));
    receivers.push_back(values.New(u"new TextureLibrary()"));
    receivers.push_back(values.New(u"new MaterialLibrary()"));
    for (ODClass* pClass : world.classes) {
        receivers.push_back(pClass->m_pPrototype);
    }
    receivers.push_back(nullptr);

    // Arguments.
    std::vector<ODObject*> arguments = receivers;
    arguments.push_back(nullptr);
    for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{2}, int64_t{0x7FFFFFFF},
                      int64_t{-0x80000000LL}, int64_t{0x100000003LL}, INT64_MIN, INT64_MAX,
                      int64_t{-2}, int64_t{0x80000000LL}, int64_t{0xFFFFFFFFLL},
                      int64_t{0x100000000LL}, int64_t{-0x7FFFFFFF}, int64_t{0x40000000}}) {
        arguments.push_back(values.Keep(pContext->NewInteger(n, ODInteger::widthS64)));
    }
    arguments.push_back(values.Keep(pContext->NewNumber(0.5)));
    for (double r : {-1.0, 1e300, -3e9, 4294967296.0}) {
        arguments.push_back(values.Keep(pContext->NewNumber(r)));
    }
    arguments.push_back(values.New(u"new ArrayBuffer(0)"));
    arguments.push_back(values.Keep(pContext->NewBoolean(true)));
    arguments.push_back(values.Keep(pContext->NewString(CallPath("f1"))));
    arguments.push_back(values.Keep(pContext->NewString(CallPath("new/dir/f2"))));
    arguments.push_back(values.Keep(pContext->NewString(CallPath("%d %s %x %5.2f %c %%"))));
    arguments.push_back(values.Keep(pContext->NewString(CallPath("*"))));
    arguments.push_back(values.New(u"new byte[6]"));
    arguments.push_back(values.New(u"new byte[0]"));
    arguments.push_back(values.New(u"new String[3]"));
    arguments.push_back(values.Keep(pContext->NewArray(kODArrayDefaultMaxLength, nullptr)));
    ODArrayBuffer* pBuffer = pContext->NewArrayBuffer(16);
    arguments.push_back(values.Keep(pBuffer));
    ODObject::AddRef(pBuffer);
    // A short window of the buffer.
    arguments.push_back(values.Keep(
        pContext->NewTypedPointer(pBuffer, ODTypedArrayPointerClass::elementUint8, 12, 4)));
    arguments.push_back(values.New(u"new Int32Pointer(new ArrayBuffer(8))"));
    arguments.push_back(values.New(u"new PelFileArchiver.FileInfo[2]"));
    arguments.push_back(values.Keep(pContext->NewString(SString(u"a/b\\c"))));
    arguments.push_back(values.Keep(pContext->NewString(SString(u"http://127.0.0.1:1/x"))));
    // A key-sized pointer and a digest-sized one.
    arguments.push_back(values.New(u"new Uint8Pointer(12)"));
    arguments.push_back(values.New(u"new Uint8Pointer(16)"));
    // Views around the sizes the engine classes check: a rectangle, an image
    // description, a tone table, vertex lists.
    for (int n : {3, 15, 16, 39, 40, 255, 256}) {
        arguments.push_back(values.New(
            u"new Uint8Pointer(new ArrayBuffer(" + std::u16string(1, u'0' + n / 100) +
            std::u16string(1, u'0' + n / 10 % 10) + std::u16string(1, u'0' + n % 10) + u"))"));
    }
    arguments.push_back(values.New(u"new Vector2D(new ArrayBuffer(20))"));
    arguments.push_back(values.New(u"new Vector3D(new ArrayBuffer(8))"));
    arguments.push_back(values.New(u"new Vector3D4(new ArrayBuffer(48))"));
    arguments.push_back(values.New(u"new Quaternion(new ArrayBuffer(12))"));
    arguments.push_back(values.New(u"new Matrix3D(0, 1, 0, -1, 0, 0, 0, 0, 1)"));
    arguments.push_back(values.New(u"new Color3D(new ArrayBuffer(4))"));
    arguments.push_back(values.New(u"new Float32Pointer()"));

    size_t i = 0;
    auto next = [&]() -> uint8_t { return i < nSize ? pData[i++] : 0; };
    // A call read from the input, made on a context; its result is kept as
    // an argument of later calls (a few of them).
    struct Call {
        ODObject* pThis = nullptr;
        ODFunctionObject* pFunction = nullptr;
        uint8_t nOverload = 0;
        std::vector<ODObject*> args;
        ODObject* pResult = nullptr;
    };
    auto read = [&](uint8_t nReceiver) {
        Call call;
        call.pThis = receivers[nReceiver % receivers.size()];
        const uint32_t nMethod = uint32_t(next()) << 8 | next();
        call.pFunction = world.methods[nMethod % world.methods.size()];
        call.nOverload = next();
        const int32_t nCount = next() % 6;
        for (int32_t k = 0; k < nCount; ++k) {
            call.args.push_back(arguments[next() % arguments.size()]);
        }
        return call;
    };
    auto run = [](ODContext* pOn, Call& call) {
        const int32_t nCount = int32_t(call.args.size());
        if ((call.nOverload & 0x80) == 0) {
            bool bMatched = false;
            call.pResult = pOn->CallFunction(call.pFunction, call.pThis, call.args.data(), nCount,
                                             0, &bMatched);
        } else {
            ODFunctionPrototype* pPrototype = call.pFunction->GetPrototype(
                (call.nOverload & 0x7F) % call.pFunction->GetPrototypeCount());
            if (pPrototype != nullptr && pPrototype->m_pfnNative != nullptr) {
                call.pResult =
                    pPrototype->m_pfnNative(pOn, nullptr, call.pThis, call.args.data(), nCount);
            }
        }
        pOn->ClearException();
    };
    const size_t nFirstResult = arguments.size();
    auto keep = [&](ODContext* pOn, Call& call) {
        if (call.pResult != nullptr && arguments.size() < nFirstResult + 16) {
            arguments.push_back(values.Keep(call.pResult));
        } else {
            pOn->ReleaseObject(call.pResult);
        }
        call.pResult = nullptr;
    };
    auto engineSide = [&](Call& call) {
        if ((call.nOverload & 0x40) != 0) {
            CallEngineSide(pContext, pTimer, call.args.empty() ? pSprite : call.args[0], call.pThis,
                           next());
            pContext->ClearException();
        }
    };
    while (i < nSize && !world.methods.empty()) {
        const uint8_t nReceiver = next();
        if (nReceiver == 0xFD) {
            // The input lets go of an object: no receiver or argument names
            // it any more, only its holders may keep it.
            ODObject* pDropped = values.Drop(next() % values.m_objects.size());
            if (pDropped != nullptr) {
                std::replace(receivers.begin(), receivers.end(), pDropped,
                             static_cast<ODObject*>(nullptr));
                std::replace(arguments.begin(), arguments.end(), pDropped,
                             static_cast<ODObject*>(nullptr));
                pTimer = pTimer == pDropped ? nullptr : pTimer;
                pSprite = pSprite == pDropped ? nullptr : pSprite;
            }
            continue;
        }
        if (nReceiver == 0xFE) {
            // Two calls at once on the same objects: the second on another
            // thread with its own context.
            Call first = read(next());
            Call second = read(next());
            std::thread other([&] { run(world.pSecond, second); });
            run(pContext, first);
            other.join();
            keep(pContext, first);
            keep(world.pSecond, second);
            engineSide(first);
            continue;
        }
        Call call = read(nReceiver);
        run(pContext, call);
        keep(pContext, call);
        engineSide(call);
    }
    return 0;
}
