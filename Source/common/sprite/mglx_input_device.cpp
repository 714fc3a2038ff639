/*
 * Turns joystick and game-pad readings into one common state, and holds the vibrator and
 * posture-sensor objects. A joystick session starts with BeginCapture, which posts a procedure to
 * the window's UI thread; that procedure reads the capabilities, takes the captures and signals
 * the ready event. PollJoyStick then answers from the masks the session left behind, and
 * ReleaseCapture ends it. The shared Owner record, with its mutex, lets a posted procedure outlive
 * the joystick that asked for it.
 */
#include "common/sprite/mglx_input_device.h"

#include <cstdlib>

#include "common/graphics/window/mgl_abstract_window.h"
#include "platform/ui/window_service.h"

namespace MirelGL {
namespace UI {

VSL_IMPLEMENT_DYNAMIC(MGLJoyStick, "MirelGL::UI::MGLJoyStick", MGLObject)
VSL_IMPLEMENT_DYNAMIC(MGLVibrator, "MirelGL::UI::MGLVibrator", MGLObject)
VSL_IMPLEMENT_DYNAMIC(MGLPostureSensor, "MirelGL::UI::MGLPostureSensor", MGLObject)

namespace {

// Evaluated during static initialization. The && chain stops at the first registration that
// returns false, so the classes after it are then not registered.
const bool g_bInputDeviceClassesRegistered = MGLRegisterObjectClass<MGLJoyStick>() &&
                                             MGLRegisterObjectClass<MGLVibrator>() &&
                                             MGLRegisterObjectClass<MGLPostureSensor>();

// The capture period the joysticks are asked for, in milliseconds.
constexpr uint32_t kJoyStickCapturePeriod = 15;
// How long a caller waits for a procedure on the UI thread.
constexpr int64_t kJoyStickProcedureWait = 100;

}  // namespace

// ------------------------------------------------------------ MGLJoyStick

MGLJoyStick::MGLJoyStick() : m_pOwner(std::make_shared<Owner>()) {
    m_pOwner->pJoyStick = this;
    m_evReady.Create(false);
    m_lastState[0] = InitialState();
    m_lastState[1] = InitialState();
}

MGLJoyStick::~MGLJoyStick() {
    // The same mutex is held by BeginJoyStickProc::Run for its whole run, so destruction waits for
    // a begin in progress, and a later one finds null.
    std::lock_guard<std::mutex> lock(m_pOwner->mutex);
    m_pOwner->pJoyStick = nullptr;
}

MGLJoyStick::JoyState MGLJoyStick::InitialState() {
    JoyState state{};
    state.r = 1.0f;
    return state;
}

float MGLJoyStick::ScaleAxis(uint32_t nPosition, uint32_t nMinimum, uint32_t nMaximum) {
    // The differences wrap as unsigned numbers and nothing is clamped. With a range of 0 to 1000,
    // position 750 gives 2 * 750 / 1000 - 1 = 0.5.
    const uint32_t nRange = nMaximum - nMinimum;
    if (nRange == 0) {
        return 0.0f;
    }
    return static_cast<float>(
        2.0 * static_cast<double>(nPosition - nMinimum) / static_cast<double>(nRange) - 1.0);
}

uint64_t MGLJoyStick::HatBits(uint32_t nPov) {
    // Tested first because 0xFFFF would otherwise pass the comparisons below and read as up and
    // left.
    if (nPov == Platform::kJoystickPovCentred) {
        return 0;
    }
    uint64_t n = 0;
    // The bounds leave the exact quarter points to one direction and give diagonals two: 9000 sets
    // right alone, 4500 sets up and right, 18000 sets down alone.
    if (nPov < 9000 || nPov > 27000) {
        n |= buttonUp;
    }
    if (nPov >= 9001 && nPov <= 26999) {
        n |= buttonDown;
    }
    if (nPov >= 1 && nPov <= 17999) {
        n |= buttonRight;
    }
    if (nPov >= 18001) {
        n |= buttonLeft;
    }
    return n;
}

MGLJoyStick::JoyState MGLJoyStick::PadState(const Platform::GamePadState& pad) {
    JoyState state{};
    state.buttons = pad.buttons;
    // Below the threshold both the bit and the analog value stay 0. The value is not rescaled, so
    // it jumps from 0 to 30 / 255, about 0.12, at the threshold.
    if (pad.leftTrigger >= kTriggerThreshold) {
        state.buttons |= buttonLeftTrigger;
        state.analog[0] = static_cast<float>(pad.leftTrigger) / 255.0f;
    }
    if (pad.rightTrigger >= kTriggerThreshold) {
        state.buttons |= buttonRightTrigger;
        state.analog[1] = static_cast<float>(pad.rightTrigger) / 255.0f;
    }
    // 32-bit copies keep the absolute value and the negation of -32768 in range. The y axes are
    // negated below so that up is negative, as JoyState requires.
    const int32_t lx = pad.thumbLX, ly = pad.thumbLY, rx = pad.thumbRX, ry = pad.thumbRY;
    // For integers, "> zone - 1" and ">= zone" are the same test: 7848 gives 0, while 7849 gives
    // about 0.24, again without rescaling.
    state.x = std::abs(lx) > kLeftThumbDeadZone - 1 ? static_cast<float>(lx) / 32768.0f : 0.0f;
    state.y = std::abs(ly) >= kLeftThumbDeadZone ? static_cast<float>(-ly) / 32768.0f : 0.0f;
    state.z = std::abs(rx) > kRightThumbDeadZone - 1 ? static_cast<float>(rx) / 32768.0f : 0.0f;
    state.r = std::abs(ry) >= kRightThumbDeadZone ? static_cast<float>(-ry) / 32768.0f : 0.0f;
    return state;
}

MGLJoyStick::JoyState MGLJoyStick::StickState(const Platform::JoystickPosition& pos,
                                              const Platform::JoystickCapabilities& caps) {
    JoyState state{};
    state.x = ScaleAxis(pos.x, caps.xMin, caps.xMax);
    state.y = ScaleAxis(pos.y, caps.yMin, caps.yMax);
    state.z =
        (caps.flags & Platform::kJoystickHasZ) != 0 ? ScaleAxis(pos.z, caps.zMin, caps.zMax) : 0.0f;
    state.r =
        (caps.flags & Platform::kJoystickHasR) != 0 ? ScaleAxis(pos.r, caps.rMin, caps.rMax) : 0.0f;
    // The low four bits belong to the hat, so device button bit 0 becomes 0x10. Widening before
    // the shift keeps the top four button bits.
    state.buttons = static_cast<uint64_t>(pos.buttons) << 4;
    if ((pos.flags & Platform::kJoystickReturnPov) != 0) {
        state.buttons |= HatBits(pos.pov);
    }
    return state;
}

uint32_t MGLJoyStick::RunOnWindow(MGLAbstractWindow* pWindow, SSystem::SProcedure* pProcedure) {
    auto* pWrapper = new SSystem::SSyncProcedure(pProcedure, true);
    if (pWindow->PostUIThread(pWrapper) != 0) {
        // Never run: nothing else will delete it.
        delete pWrapper;
        return 1;
    }
    // A timeout does not cancel the procedure. Whatever it uses must therefore outlive this call:
    // the begin procedure shares the Owner, and the release procedure carries its own copy of the
    // mask.
    const uint32_t nWait = pWrapper->Wait(kJoyStickProcedureWait);
    pWrapper->Close();  // deletes it now, or after its run
    return nWait == 0 ? 0 : 5;
}

uint32_t MGLJoyStick::BeginCapture(MGLAbstractWindow* pWindow, uint32_t nDeviceMask) {
    // Only captured joysticks block a new begin. A mask of pads alone leaves m_nCapturedMask at 0,
    // so it can be begun again.
    if (pWindow == nullptr || m_nCapturedMask != 0) {
        return 1;
    }
    m_nDeviceMask = nDeviceMask;
    // Mask and event must be set before posting: the procedure reads the mask, and a later reset
    // could wipe out the signal it had already given.
    m_evReady.ResetSignal();
    return RunOnWindow(pWindow, new BeginJoyStickProc(m_pOwner, pWindow->GetWindowHandle()));
}

uint32_t MGLJoyStick::BeginJoyStickProc::Run() {
    std::lock_guard<std::mutex> lock(m_pOwner->mutex);
    if (m_pOwner->pJoyStick != nullptr) {
        m_pOwner->pJoyStick->BeginOnUIThread(m_hWnd);
    }
    return 0;
}

void MGLJoyStick::BeginOnUIThread(void* hWnd) {
    MGLJoyStick* p = this;
    const uint32_t nMask = p->m_nDeviceMask;
    // 0x3C is bits 2 to 5, the four pads; user u is tested at bit u + 2.
    if ((nMask & 0x3C) != 0) {
        for (uint32_t u = 0; u < 4; ++u) {
            if ((nMask & (1u << (u + 2))) == 0) {
                continue;
            }
            if (Platform::ReadGamePad(u, &p->m_padStates[u]) == Platform::kInputDeviceOk) {
                p->m_nPadConnectedMask |= 1u << u;
            } else {
                p->m_nPadConnectedMask &= ~(1u << u);
            }
        }
    }
    for (uint32_t s = 0; s < 2; ++s) {
        if (Platform::GetJoystickCapabilities(s, &p->m_caps[s]) != Platform::kInputDeviceOk) {
            // A failed query drops whatever an earlier capture stored for this joystick.
            p->m_caps[s] = Platform::JoystickCapabilities{};
        }
    }
    // Rebuilt from the captures that succeed: if 3 is asked for and joystick 1 fails, the mask
    // ends as 1 and polling index 1 returns -1.
    p->m_nCapturedMask = 0;
    auto* hNative = static_cast<Platform::WindowHandle>(hWnd);
    for (uint32_t s = 0; s < 2; ++s) {
        if ((nMask & (1u << s)) != 0 &&
            Platform::CaptureJoystick(hNative, s, kJoyStickCapturePeriod, false) ==
                Platform::kInputDeviceOk) {
            p->m_nCapturedMask |= 1u << s;
        }
    }
    if (p->m_nCapturedMask != 0) {
        for (JoyState& state : p->m_lastState) {
            state.x = state.y = state.z = state.r = 0.0f;
            state.buttons = 0;
        }
    }
    // Signalled even when no capture was taken, so ready means the procedure ran; GetCapturedMask
    // tells what it got.
    p->m_evReady.SetSignal();
}

uint32_t MGLJoyStick::WaitReadyCapture(int64_t nTimeout) {
    return m_evReady.Wait(nTimeout);
}

uint32_t MGLJoyStick::ReleaseCapture(MGLAbstractWindow* pWindow) {
    if (pWindow == nullptr) {
        return 1;
    }
    // Gives a begin that is still queued up to a second to fill m_nCapturedMask before it is read.
    // The result is ignored, so release goes on after a timeout.
    m_evReady.Wait(1000);
    m_evReady.ResetSignal();
    if ((m_nCapturedMask & 3) != 0) {
        auto* pProcedure = new ReleaseJoyStickProc(m_nCapturedMask, pWindow->GetWindowHandle());
        // Only a refusal (1) is handled here; after 5 the procedure is still queued and releases
        // the captures when it runs.
        if (RunOnWindow(pWindow, pProcedure) == 1) {
            // The window runs nothing any more: the service's capture is
            // not tied to its thread, so release it from here.
            ReleaseJoyStickProc(m_nCapturedMask, pWindow->GetWindowHandle()).Run();
        }
    }
    m_nCapturedMask = 0;
    return 0;
}

uint32_t MGLJoyStick::ReleaseJoyStickProc::Run() {
    for (uint32_t s = 0; s < 2; ++s) {
        if ((m_nCapturedMask & (1u << s)) != 0) {
            Platform::ReleaseJoystickCapture(s);
        }
    }
    return 0;
}

int32_t MGLJoyStick::PollJoyStick(JoyState* pState, uint32_t nIndex) {
    // The modulo keeps the shift below 32. Index 32 thus tests bit 0, and if that is set it falls
    // through to the final -1.
    if ((m_nDeviceMask & (1u << (nIndex % 32))) == 0) {
        return 3;
    }
    if (nIndex < 2) {
        if ((m_nCapturedMask & (1u << nIndex)) == 0) {
            return -1;
        }
        Platform::JoystickPosition pos{};
        if (Platform::ReadJoystickPosition(nIndex, &pos) != Platform::kInputDeviceOk) {
            return -1;
        }
        const JoyState state = StickState(pos, m_caps[nIndex]);
        m_lastState[nIndex] = state;
        if (pState != nullptr) {
            *pState = state;
        }
        return 0;
    }
    if (nIndex < 6) {
        // Pads need no capture, only their device-mask bit. Each poll refreshes the connected bit,
        // so a pad that appears after BeginCapture is picked up.
        const uint32_t u = nIndex - 2;
        Platform::GamePadState pad{};
        if (Platform::ReadGamePad(u, &pad) != Platform::kInputDeviceOk) {
            m_nPadConnectedMask &= ~(1u << u);
            return -1;
        }
        m_nPadConnectedMask |= 1u << u;
        m_padStates[u] = pad;
        if (pState != nullptr) {
            *pState = PadState(pad);
        }
        return 0;
    }
    return -1;
}

// ------------------------------------------------------------ MGLVibrator

void MGLVibrator::SetPattern(const int32_t* pValues, uint32_t nCount, bool bFlag, int32_t nValue) {
    // A null pointer gives an empty pattern whatever nCount says, so the loop below never reads
    // through it.
    m_pattern.SetCount(pValues != nullptr ? nCount : 0);
    for (uint32_t i = 0; i < m_pattern.GetLength(); ++i) {
        m_pattern[i] = pValues[i];
    }
    m_nFlag = bFlag ? 1 : 0;
    m_nValue = nValue;
}

int MGLVibrator::Start() {
    return 1;
}

void MGLVibrator::Stop() {}

bool MGLVibrator::IsInstalled() {
    return false;
}

// ------------------------------------------------------------ MGLPostureSensor

MGLPostureSensor::MGLPostureSensor() {
    for (auto& m : m_matrices) {
        for (uint32_t i = 0; i < 9; ++i) {
            // Indices 0, 4 and 8 are the diagonal of a 3 by 3 matrix, so each matrix starts as the
            // identity.
            m[i] = i % 4 == 0 ? 1.0 : 0.0;
        }
    }
}

MGLPostureSensor::~MGLPostureSensor() {
    // Released in the order fifth, sixth, seventh, second, third, fourth,
    // first; none is ever opened here.
    static constexpr uint32_t kPostureReleaseOrder[] = {4, 5, 6, 1, 2, 3, 0};
    for (uint32_t i : kPostureReleaseOrder) {
        // The slots start null, and deleting a null pointer does nothing.
        delete m_apSensors[i];
        m_apSensors[i] = nullptr;
    }
}

}  // namespace UI
}  // namespace MirelGL
