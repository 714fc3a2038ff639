// The game devices of the sprite layer: the joystick reader (two joysticks
// and four game pads, and the joystick capture of a window), the vibrator
// (it stores a pattern; no device vibrates here) and the posture sensor (no
// sensor is opened here).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "common/sprite/mglx_object.h"
#include "common/system/s_array.h"
#include "common/system/s_stopwatch.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_thread.h"
#include "platform/core/qgx_export.h"
#include "platform/input/input_device.h"

namespace MirelGL {

class MGLAbstractWindow;

namespace UI {

// Device indices: 0 and 1 the joysticks, 2 to 5 the game-pad users 0 to 3.
// A device mask has bit i for device index i.
class QGX_EXPORT MGLJoyStick : public MGLObject {
    VSL_DECLARE_DYNAMIC(MGLJoyStick)
public:
    // One reading, also written into VM memory as 56 bytes.
    struct JoyState {
        float x;  // -1 left .. 1 right
        float y;  // -1 up .. 1 down
        float z;  // joystick z, or the right stick's x
        float r;  // joystick rudder, or the right stick's y (up negative)
        uint64_t buttons;
        float analog[8];  // [0] left trigger, [1] right trigger (pads)
    };

    // Button-mask bits.
    enum : uint64_t {
        buttonUp = 0x1,
        buttonDown = 0x2,
        buttonLeft = 0x4,
        buttonRight = 0x8,
        buttonLeftTrigger = 0x10000,
        buttonRightTrigger = 0x20000,
    };
    // The pads' thresholds.
    static constexpr int32_t kLeftThumbDeadZone = 7849;
    static constexpr int32_t kRightThumbDeadZone = 8689;
    static constexpr uint32_t kTriggerThreshold = 30;

    // The joystick as a late capture procedure finds it: null once the
    // joystick is gone, so a procedure that runs after that does nothing.
    struct Owner {
        std::mutex mutex;
        MGLJoyStick* pJoyStick;
    };

    // Runs on the window's UI thread: reads the pads and the joysticks'
    // capabilities and takes the capture of the joysticks the mask asks for.
    class QGX_EXPORT BeginJoyStickProc : public SSystem::SProcedure {
    public:
        BeginJoyStickProc(std::shared_ptr<Owner> pOwner, void* hWnd)
            : m_pOwner(std::move(pOwner)), m_hWnd(hWnd) {}
        uint32_t Run() override;

    private:
        std::shared_ptr<Owner> m_pOwner;
        void* m_hWnd;
    };
    // Runs on the window's UI thread: releases the captures of the mask.
    class QGX_EXPORT ReleaseJoyStickProc : public SSystem::SProcedure {
    public:
        ReleaseJoyStickProc(uint32_t nCapturedMask, void* hWnd)
            : m_nCapturedMask(nCapturedMask), m_hWnd(hWnd) {}
        uint32_t Run() override;
        void* GetWindowHandle() const { return m_hWnd; }

    private:
        uint32_t m_nCapturedMask;
        void* m_hWnd;
    };

    MGLJoyStick();
    ~MGLJoyStick() override;

    // 1 for a null window or while a capture is held; otherwise runs the
    // capture procedure on the window's UI thread: 0 when it ran within
    // 100 ms, 5 when it runs later (WaitReadyCapture tells when).
    virtual uint32_t BeginCapture(MGLAbstractWindow* pWindow, uint32_t nDeviceMask);
    // Waits for the capture procedure to have run: 0 once it has, non-zero
    // when the wait timed out. 0 ms only tests.
    virtual uint32_t WaitReadyCapture(int64_t nTimeout);
    // 1 for a null window; else releases the captures (on the window's UI
    // thread) and returns 0.
    virtual uint32_t ReleaseCapture(MGLAbstractWindow* pWindow);
    // 0 with the state written; 3 when the device's bit (index modulo 32)
    // is clear in the device mask; -1 when the device is not captured, not
    // present, or the index is 6 or more.
    virtual int32_t PollJoyStick(JoyState* pState, uint32_t nIndex);

    uint32_t GetDeviceMask() const { return m_nDeviceMask; }
    uint32_t GetCapturedMask() const { return m_nCapturedMask; }
    uint32_t GetPadConnectedMask() const { return m_nPadConnectedMask; }

    // A state with every axis 0 but the fourth at 1.0 (the initial state).
    static JoyState InitialState();
    // The joystick-form reading of one axis: 2 (p - min) / (max - min) - 1
    // with the differences as unsigned 32-bit numbers; 0 for an axis whose
    // maximum equals its minimum.
    static float ScaleAxis(uint32_t nPosition, uint32_t nMinimum, uint32_t nMaximum);
    // The hat bits of a point-of-view angle (hundredths of a degree, 0xFFFF
    // centred).
    static uint64_t HatBits(uint32_t nPov);
    // The pad-form state.
    static JoyState PadState(const Platform::GamePadState& pad);
    // The joystick-form state.
    static JoyState StickState(const Platform::JoystickPosition& position,
                               const Platform::JoystickCapabilities& caps);

protected:
    // Runs a procedure on the window's UI thread and waits up to 100 ms:
    // 0 when it ran, 5 when it runs later, 1 when the window refused it.
    static uint32_t RunOnWindow(MGLAbstractWindow* pWindow, SSystem::SProcedure* pProcedure);

    // Runs the capture procedure's work on this joystick.
    void BeginOnUIThread(void* hWnd);

    std::shared_ptr<Owner> m_pOwner;
    SSystem::SSignalEvent m_evReady;
    uint32_t m_nDeviceMask = 0;
    uint32_t m_nCapturedMask = 0;
    Platform::JoystickCapabilities m_caps[2] = {};
    JoyState m_lastState[2];
    uint32_t m_nPadConnectedMask = 0;
    Platform::GamePadState m_padStates[4] = {};
};

static_assert(sizeof(MGLJoyStick::JoyState) == 56, "JoyState is 56 bytes");

class QGX_EXPORT MGLVibrator : public MGLObject {
    VSL_DECLARE_DYNAMIC(MGLVibrator)
public:
    MGLVibrator() = default;
    ~MGLVibrator() override = default;

    // Replaces the pattern with a copy of the values and keeps the flag (as
    // 0 or 1) and the value.
    virtual void SetPattern(const int32_t* pValues, uint32_t nCount, bool bFlag, int32_t nValue);
    // 1: there is no vibration device here.
    virtual int Start();
    virtual void Stop();
    // False.
    virtual bool IsInstalled();

    const SSystem::SArray<int32_t>& GetPattern() const { return m_pattern; }
    uint32_t GetFlag() const { return m_nFlag; }
    int32_t GetValue() const { return m_nValue; }

protected:
    SSystem::SArray<int32_t> m_pattern;
    uint32_t m_nFlag = 1;
    int32_t m_nValue = 0;
};

class QGX_EXPORT MGLPostureSensor : public MGLObject {
    VSL_DECLARE_DYNAMIC(MGLPostureSensor)
public:
    MGLPostureSensor();
    ~MGLPostureSensor() override;

    const double* GetMatrix(uint32_t i) const { return m_matrices[i]; }
    double GetGravity() const { return m_rGravity; }

protected:
    double m_matrices[3][9];
    double m_state[12] = {};
    SSystem::SStopwatch m_stopwatch;
    uint32_t m_values[3] = {};
    double m_rGravity = 9.80665;
    double m_state2[8] = {};
    // The platform's sensor interfaces; none is opened here.
    VSLObject* m_apSensors[7] = {};
};

}  // namespace UI
}  // namespace MirelGL
