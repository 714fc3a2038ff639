/*
 * Gives VM programs the clipboard's text, a vibrator and a joystick through natives that unpack
 * the argument slots, call the engine and put the answer in the context's result; a returned text
 * reports an error and null means the call went through. The clipboard natives are static, so
 * their slot 0 is the first argument, while the device natives find their object there. A joystick
 * capture notes the window's VM handle and a value in two fields, which SaveState and LoadState
 * carry as eight bytes. ResumeAfterLoad then captures the window again, so it needs the fields
 * loaded and the window back in the VM.
 */
#include "common/vm_bindings/app/vcs_ui_device_natives.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/graphics/window/mgl_zavra_window_producer.h"
#include "common/sprite/mglx_clipboard_text.h"
#include "common/vm_bindings/vcs_native_frame.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::VibratorObject, "VCSMirel2::VibratorObject", VCSMirel2::Object,
                      MirelGL::UI::MGLVibrator)
VSL_IMPLEMENT_DYNAMIC(VCSMirel2::JoyStickObject, "VCSMirel2::JoyStickObject", VCSMirel2::Object,
                      MirelGL::UI::MGLJoyStick)

using MirelGL::UI::MGLJoyStick;
using MirelGL::UI::MGLVibrator;

namespace VCSMirel2 {

VibratorObject::~VibratorObject() = default;

JoyStickObject::~JoyStickObject() = default;

// Both fields are set before the engine is called, so they are in place for a save whatever the
// engine answers.
uint32_t JoyStickObject::BeginCapture(MirelGL::MGLAbstractWindow* pWindow, uint32_t nDeviceMask) {
    const Object* pObject = vslDynamicCast<Object>(pWindow);
    // The window comes as an engine type, so its VM side is reached by a cast across the class. A
    // window without one gives handle 0, which ResumeAfterLoad takes as no capture.
    m_hCaptureWindow = pObject != nullptr ? pObject->GetHandle() : 0;
    m_nCaptureValue = nDeviceMask;
    return MGLJoyStick::BeginCapture(pWindow, nDeviceMask);
}

uint32_t JoyStickObject::ReleaseCapture(MirelGL::MGLAbstractWindow* pWindow) {
    // m_nCaptureValue keeps its old number, which does no harm: with handle 0 ResumeAfterLoad
    // returns before it reads the value.
    m_hCaptureWindow = 0;
    return MGLJoyStick::ReleaseCapture(pWindow);
}

int JoyStickObject::SaveState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    // Handle first, then value: LoadState reads two bare 32-bit numbers in this order, with no tag
    // to tell them apart.
    vcsWriteU32(pFile, m_hCaptureWindow);
    vcsWriteU32(pFile, m_nCaptureValue);
    return 0;
}

int JoyStickObject::LoadState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    // The numbers go to locals first, so a record that ends early changes neither field. With four
    // bytes left, for example, the handle is read but not stored.
    uint32_t hWindow = 0;
    uint32_t nValue = 0;
    if (!vcsReadU32(pFile, hWindow) || !vcsReadU32(pFile, nValue)) {
        return 1;
    }
    m_hCaptureWindow = hWindow;
    m_nCaptureValue = nValue;
    return 0;
}

int JoyStickObject::ResumeAfterLoad(VirtualMachine* pVM, Context*) {
    if (m_hCaptureWindow == 0 || pVM == nullptr) {
        return 0;
    }
    pVM->Lock();
    // The handle may by now belong to nothing or to an object of another kind; the cast lets only
    // a window through.
    auto* pWindow = vslDynamicCast<MirelGL::MGLWindow>(pVM->GetObject(m_hCaptureWindow));
    pVM->Unlock();
    if (pWindow == nullptr) {
        // The window went before the state was saved: nothing to capture.
        m_hCaptureWindow = 0;
        return 0;
    }
    // The class's own BeginCapture is used, so handle and value are recorded anew and a later save
    // holds them too. The engine's answer becomes the result of the resume.
    return int(BeginCapture(pWindow, m_nCaptureValue));
}

}  // namespace VCSMirel2

using namespace VCSMirel2;

// ---------------------------------------------------------------------------
// Clipboard

const char16_t* vcs_nakedcall_MirelGL_UI_Clipboard_HasPlaneText(Context* c, uint64_t*) {
    vcsSetResultBool(c, MirelGL::UI::Clipboard::HasPlaneText());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_UI_Clipboard_GetPlaneText(Context* c, uint64_t* a) {
    // A null record is passed on: the clipboard is read and the answer says
    // whether it held a text, which goes nowhere.
    if (vcsCheckPointer(c, a[0], sizeof(VMArrayRecord)) == VM_MAP_FAILED) {
        return u"invalid pointer for strText at UI::Clipboard::GetPlaneText";
    }
    SSystem::SString strText;
    // A clipboard without text is no error: the program's record stays untouched and the result is
    // 0.
    if (!MirelGL::UI::Clipboard::GetPlaneText(strText)) {
        vcsSetResultU64(c, 0);
        return nullptr;
    }
    // The check at the top covered only the record itself, so a failure while the text is handed
    // over is reported here, in the same words.
    if (vcsReturnText(c, a[0], strText.GetText(), strText.GetLength()) == VM_MAP_FAILED) {
        return u"invalid pointer for strText at UI::Clipboard::GetPlaneText";
    }
    vcsSetResultBool(c, true);
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_UI_Clipboard_SetPlaneText(Context* c, uint64_t* a) {
    SSystem::SString strText;
    if (vcsReadInputText(c, a[0], strText) == VM_MAP_FAILED) {
        return u"invalid pointer for pszText at UI::Clipboard::SetPlaneText";
    }
    vcsSetResultBool(c, MirelGL::UI::Clipboard::SetPlaneText(strText.GetText()));
    return nullptr;
}

// ---------------------------------------------------------------------------
// Vibrator

// The vibrator of `this`, held for the call (a release waits for it).
#define VIBRATOR_BEGIN(Name)                                \
    HeldObject heldThis(c, a[0]);                           \
    auto* pVibrator = heldThis.As<MGLVibrator>();           \
    if (pVibrator == nullptr) {                             \
        return u"invalid this pointer at Vibrator::" #Name; \
    }

const char16_t* vcs_nakedcall_MirelGL_UI_Vibrator_SetPattern(Context* c, uint64_t* a) {
    // The macro declares heldThis in this function, so the vibrator stays held until the return.
    // The memory scope is declared later and therefore ends first.
    VIBRATOR_BEGIN(SetPattern)
    const uint32_t nCount = uint32_t(a[2]);
    // The vibrator copies the pattern: it reads VM memory inside the scope.
    VMMemoryScope scope(c);
    void* pValues = nullptr;
    // The extent is computed in 64 bits: a count of 0x40000000 gives 0x100000000 bytes, where 32
    // bits would wrap to 0 and let any pointer pass. A count of 0 maps nothing.
    if (nCount != 0 && scope.Map(a[1], uint64_t(nCount) * 4, &pValues) == VM_MAP_FAILED) {
        return u"invalid pointer for Vibrator::SetPattern";
    }
    // When pValues is still null the count is passed as 0, so the vibrator never gets a count
    // without values.
    pVibrator->SetPattern(static_cast<const int32_t*>(pValues), pValues != nullptr ? nCount : 0,
                          vcsSlotBool(a[3]), vcsSlotInt(a[4]));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_UI_Vibrator_Start(Context* c, uint64_t* a) {
    VIBRATOR_BEGIN(Start)
    vcsSetResultInt(c, pVibrator->Start());
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_UI_Vibrator_Stop(Context* c, uint64_t* a) {
    VIBRATOR_BEGIN(Stop)
    pVibrator->Stop();
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_UI_Vibrator_IsInstalled(Context* c, uint64_t* a) {
    VIBRATOR_BEGIN(IsInstalled)
    vcsSetResultBool(c, pVibrator->IsInstalled());
    return nullptr;
}

#undef VIBRATOR_BEGIN

// ---------------------------------------------------------------------------
// Joystick

#define JOYSTICK_BEGIN(Name)                                     \
    auto* pJoyStick = vcsResolveObject<JoyStickObject>(c, a[0]); \
    if (pJoyStick == nullptr) {                                  \
        return u"invalid this pointer at JoyStick::" #Name;      \
    }
// The joystick of `this`, held for the call (a release waits for it).
#define JOYSTICK_HELD(Name)                                 \
    HeldObject heldThis(c, a[0]);                           \
    auto* pJoyStick = heldThis.As<JoyStickObject>();        \
    if (pJoyStick == nullptr) {                             \
        return u"invalid this pointer at JoyStick::" #Name; \
    }

namespace {

// A wait for a capture holds the joystick for this long at a time (ms).
constexpr int64_t kJoyStickWaitStep = 10;

}  // namespace

const char16_t* vcs_nakedcall_MirelGL_UI_JoyStick_BeginCapture(Context* c, uint64_t* a) {
    JOYSTICK_BEGIN(BeginCapture)
    auto* pWindow = vcsResolveObject<MirelGL::MGLWindow>(c, a[1]);
    // This is the override that records the handle, so a capture begun by a program is the one a
    // later load takes up again.
    vcsSetResultInt(c, int32_t(pJoyStick->BeginCapture(pWindow, uint32_t(a[2]))));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_UI_JoyStick_WaitReadyCapture(Context* c, uint64_t* a) {
    // The wait is made in short steps, each holding the joystick, so that a
    // release waits for one step only; a joystick released meanwhile ends
    // the wait as a time-out.
    const int64_t nTimeout = int64_t(a[1]);
    // A negative time, such as all ones in the slot, or one from 0x7FFFFFFF up means no limit.
    const bool bLimited = nTimeout >= 0 && nTimeout < 0x7FFFFFFF;
    const auto start = std::chrono::steady_clock::now();
    for (bool bFirst = true;; bFirst = false) {
        // The hold lasts for one turn of the loop and is taken anew in the next, which is where a
        // release gets its chance.
        HeldObject heldThis(c, a[0]);
        auto* pJoyStick = heldThis.As<JoyStickObject>();
        if (pJoyStick == nullptr) {
            if (bFirst) {
                return u"invalid this pointer at JoyStick::WaitReadyCapture";
            }
            vcsSetResultInt(c, int32_t(SSystem::SWAIT_TIMEOUT));
            return nullptr;
        }
        int64_t nStep = kJoyStickWaitStep;
        if (bLimited) {
            const int64_t nSpent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count();
            // For a limit of 25 ms the steps are about 10, 10 and 5. A limit of 0 gives one step
            // of 0, which only asks for the present state.
            nStep = std::clamp<int64_t>(nTimeout - nSpent, 0, kJoyStickWaitStep);
        }
        const uint32_t nResult = pJoyStick->WaitReadyCapture(nStep);
        // A step cut below the full length means the limit falls within it, so its time-out is
        // final. A limit of exactly 10 first waits a full step, then ends with a shorter one.
        if (nResult != SSystem::SWAIT_TIMEOUT || (bLimited && nStep < kJoyStickWaitStep)) {
            vcsSetResultInt(c, int32_t(nResult));
            return nullptr;
        }
    }
}

const char16_t* vcs_nakedcall_MirelGL_UI_JoyStick_ReleaseCapture(Context* c, uint64_t* a) {
    JOYSTICK_BEGIN(ReleaseCapture)
    auto* pWindow = vcsResolveObject<MirelGL::MGLWindow>(c, a[1]);
    vcsSetResultInt(c, int32_t(pJoyStick->ReleaseCapture(pWindow)));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_UI_JoyStick_PollJoyStick(Context* c, uint64_t* a) {
    JOYSTICK_HELD(PollJoyStick)
    MGLJoyStick::JoyState state{};
    // The record is copied in before the poll and back after it, so the engine works on a host
    // copy and its incoming contents still reach the engine.
    const VMMapStatus nMapped = vcsCopyFromVM(c, a[1], &state, sizeof(state));
    if (nMapped == VM_MAP_FAILED) {
        return u"invalid pointer for joyState at JoyStick::PollJoyStick";
    }
    // A null record reaches the engine as null: the device is polled and
    // the reading kept by the joystick only.
    const bool bRecord = nMapped == VM_MAP_OK;
    const int32_t nResult = pJoyStick->PollJoyStick(bRecord ? &state : nullptr, uint32_t(a[2]));
    if (bRecord) {
        vcsCopyToVM(c, a[1], &state, sizeof(state));
    }
    vcsSetResultInt(c, nResult);
    return nullptr;
}

#undef JOYSTICK_BEGIN
#undef JOYSTICK_HELD

Object* vcs_new_object_MirelGL_UI_Vibrator(Context*, uint32_t) {
    return new VibratorObject;
}

// A new joystick has handle 0, so loading a VM whose joystick never captured resumes nothing.
Object* vcs_new_object_MirelGL_UI_JoyStick(Context*, uint32_t) {
    return new JoyStickObject;
}
