// The virtual input: the game's one place to read input. Keys, mouse
// buttons, the wheel, joysticks and window commands become input events,
// which an input map turns into presses of virtual devices; each virtual
// button keeps whether it is down and how often it was pressed, and two
// queues (input events and commands) wait for the game to poll them. Key
// assignment files fill the two mapping tables.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "common/sprite/mglx_input_device.h"
#include "common/sprite/mglx_object.h"
#include "common/sprite/mglx_sprite_drawer.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "common/system/s_synchronism.h"
#include "platform/core/qgx_export.h"

namespace SSystem {
class SXMLDocument;
}

namespace MirelGL {

class MGLAbstractWindow;
class MGLSprite;
class MGLWindowSprite;

// What the virtual input needs of a window sprite: the sprite (its timer
// list and lock), its window, and its post mouse and key listeners. The
// window sprite supplies it.
class QGX_EXPORT MGLVirtualInputWindowSite {
public:
    virtual ~MGLVirtualInputWindowSite() = default;
    virtual MGLSprite* GetSprite() = 0;
    virtual MGLAbstractWindow* GetWindow() = 0;
    // Points the post listener reference at the listener (null: empties it).
    virtual void SetPostMouseListener(MGLSpriteMouseListener* pListener) = 0;
    virtual void SetPostKeyListener(MGLSpriteKeyListener* pListener) = 0;
};

// The site of a window sprite: its sprite part, its window part, and the
// listeners of its mouse and key adapters (which hear what the tree leaves).
class QGX_EXPORT MGLWindowSpriteInputSite final : public MGLVirtualInputWindowSite {
public:
    explicit MGLWindowSpriteInputSite(MGLWindowSprite* pWindowSprite)
        : m_pWindowSprite(pWindowSprite) {}
    MGLSprite* GetSprite() override;
    MGLAbstractWindow* GetWindow() override;
    void SetPostMouseListener(MGLSpriteMouseListener* pListener) override;
    void SetPostKeyListener(MGLSpriteKeyListener* pListener) override;

private:
    MGLWindowSprite* m_pWindowSprite;
};

class QGX_EXPORT MGLVirtualInput : public MGLObject {
    VSL_DECLARE_DYNAMIC(MGLVirtualInput)
public:
    // Device types.
    enum : int32_t {
        deviceKeyboard = 0,
        deviceMouse = 1,
        deviceJoyStick = 2,
        deviceCommand = 3,
        deviceSignal = 4,
    };
    // Mouse codes.
    enum : int64_t {
        mouseLeft = 1,
        mouseRight = 2,
        mouseWheelNegative = 38,
        mouseWheelPositive = 40,
    };
    // Joystick codes 0 to 3 are up, down, left, right; j is bit j of the
    // button mask. Counters exist for these devices and codes.
    static constexpr uint32_t kDeviceCount = 10;
    static constexpr uint32_t kCodeCount = 36;
    static constexpr uint32_t kPushingBit = 0x80000000u;
    // Lookups of one chain at most.
    static constexpr uint32_t kMaxChainLookups = 256;
    // The queues never hold more than these, whatever the limit says.
    static constexpr uint32_t kMaxQueuedEvents = 65536;
    static constexpr uint32_t kMaxQueuedCommands = 4096;
    // The largest key assignment file read.
    static constexpr uint64_t kMaxKeyAssignFileBytes = 16u << 20;
    // The command the window gives when a captured joystick changed.
    static constexpr const char16_t* kPollJoyStickCommand = u"ID_WINDOW_POLL_JOY_STICK";

    struct InputEvent {
        int32_t nDeviceType = 0;
        int64_t nDeviceNumber = 0;
        int64_t nKeyCode = 0;
        SSystem::SString strCommand;

        // Order: device type, number, code, then the command text.
        static int Compare(const InputEvent& a, const InputEvent& b);
        bool operator==(const InputEvent& other) const { return Compare(*this, other) == 0; }
    };

    struct Command {
        SSystem::SString strFullID;
        SSystem::SString strID;  // after the last "\" or "/"
        int64_t nParam = 0;
        int64_t nCode = 0;
        int32_t nPriority = 0;
        uint8_t bOverwritable = 0;
    };

    struct InputMapEntry {
        InputEvent input;
        InputEvent output;
    };

    // A table sorted by input, no two entries of equal input.
    class QGX_EXPORT InputMap {
    public:
        // The index of the entry whose input equals the key, or -1.
        int32_t FindIndex(const InputEvent& key) const;
        // The index of an equal entry, else where the key belongs.
        uint32_t InsertionIndex(const InputEvent& key) const;
        // The output of the entry whose input equals the key, or null.
        const InputEvent* FindOutput(const InputEvent& key) const;
        // Sets or inserts; the index.
        uint32_t SetMapEntry(const InputEvent& input, const InputEvent& output);
        void RemoveMapEntry(const InputEvent& input);
        // count entries from index (clipped to the end).
        void RemoveMapEntries(uint32_t nIndex, uint32_t nCount);
        void RemoveAll() { m_entries.clear(); }
        uint32_t GetCount() const { return static_cast<uint32_t>(m_entries.size()); }
        const InputMapEntry* GetAt(uint32_t i) const {
            return i < m_entries.size() ? m_entries[i].get() : nullptr;
        }

        // The lookup of both tables: the output for the event (with the
        // bare-key fallback), chained at most kMaxChainLookups times. False
        // when there is none. pnChainLookups: the lookups the chain made.
        bool Map(const InputEvent& event, InputEvent& output,
                 uint32_t* pnChainLookups = nullptr) const;

    private:
        std::vector<std::unique_ptr<InputMapEntry>> m_entries;
    };

    // Listens on the window sprite as its post mouse and key listener.
    class QGX_EXPORT InputFilter : public MGLSpriteMouseListener, public MGLSpriteKeyListener {
        VSL_DECLARE_DYNAMIC(InputFilter)
    public:
        explicit InputFilter(MGLVirtualInput* pOwner = nullptr) : m_pOwner(pOwner) {}
        ~InputFilter() override = default;

        bool OnMouseWheel(MGLSprite* pSprite, int32_t nDelta, double x, double y,
                          uint64_t nFlags) override;
        bool OnLButtonDown(MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
        bool OnLButtonUp(MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
        bool OnRButtonDown(MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
        bool OnRButtonUp(MGLSprite* pSprite, double x, double y, uint64_t nFlags) override;
        bool OnKeyDown(MGLSprite* pSprite, uint64_t nKeyCode, uint64_t nKeyFlags) override;
        bool OnKeyUp(MGLSprite* pSprite, uint64_t nKeyCode, uint64_t nKeyFlags) override;
        bool OnCommand(MGLSprite* pSprite, const SSystem::SString& strName, int64_t nParam,
                       int64_t nCode, int32_t nPriority, bool bOverwritable) override;

        // The filter-table lookup, without the lock.
        bool MapFilterEvent(const InputEvent& event, InputEvent& output) const {
            return m_filter.Map(event, output);
        }
        InputMap& GetFilterTable() { return m_filter; }

    private:
        bool Button(const InputEvent& event, bool bDown);

        MGLVirtualInput* m_pOwner;
        // No operation sets it: with it empty a filter hit does nothing.
        SSystem::SSmartReference<MGLSprite> m_refTarget;
        InputMap m_filter;
    };

    // Polls the joysticks once per frame of the window sprite.
    class QGX_EXPORT PollingTimer : public MGLSpriteTimer {
        VSL_DECLARE_DYNAMIC(PollingTimer)
    public:
        explicit PollingTimer(MGLVirtualInput* pOwner = nullptr) { m_refOwner.SetObject(pOwner); }
        ~PollingTimer() override = default;
        // Polls and stays (false); true (to be dropped) once the virtual
        // input is gone.
        bool OnTimer(MGLSprite* pSprite, int64_t nMilliSec) override;

    private:
        SSystem::SSmartReference<MGLVirtualInput> m_refOwner;
    };

    MGLVirtualInput();
    ~MGLVirtualInput() override;

    // --------------------------------------------- window
    // Installs the input filter and the polling timer on the window sprite
    // and takes the joystick capture.
    void AttachPostListenerToWindow(MGLVirtualInputWindowSite* pSite);
    void DetachPostListenerToWindow(MGLVirtualInputWindowSite* pSite,
                                    const char* pszFile = kVirtualInputSourceFile,
                                    int32_t nLine = 0);
    // The same for a window sprite (null: nothing).
    void AttachPostListenerToWindow(MGLWindowSprite* pWindowSprite);
    void DetachPostListenerToWindow(MGLWindowSprite* pWindowSprite,
                                    const char* pszFile = kVirtualInputSourceFile,
                                    int32_t nLine = 0);

    // --------------------------------------------- joysticks (slots)
    // 0 when polled, 1 without a capture yet.
    virtual int PollJoyStick();
    // The four axes of a device (repolled when the last poll is more than
    // 5 ms old); false with zeros when not connected, not captured or for
    // devices 10 and above.
    virtual bool GetAnalogJoyPosition(float* pAxes, uint32_t nDevice);
    virtual bool GetJoyState(UI::MGLJoyStick::JoyState* pState, uint32_t nDevice);
    virtual bool IsJoyButtonPushing(uint32_t nCode, uint32_t nDevice);

    // --------------------------------------------- lock (slots)
    virtual uint32_t Lock(int64_t nTimeout);
    virtual uint32_t LockAtSource(const char* pszFile, int32_t nLine, int64_t nTimeout);
    virtual int Unlock();
    virtual uint32_t UnlockAll();
    virtual void Relock(uint32_t nDepth);
    virtual uint32_t GetLockDepth();

    // --------------------------------------------- counters
    uint32_t GetJoyButtonPushed(uint32_t nCode, uint32_t nDevice);
    void ResetJoyButtonPushed(uint32_t nCode, uint32_t nDevice);
    void ResetAllJoyButtonPushed();
    // The whole counter word (bit 31 down, bits 0 to 30 presses).
    uint32_t GetCounter(uint32_t nCode, uint32_t nDevice) const {
        return nDevice < kDeviceCount && nCode < kCodeCount ? m_counters[nDevice][nCode] : 0;
    }

    // --------------------------------------------- events
    // Counts a press of the mapped event (or queues its command) and queues
    // the event as it was given.
    void PressInputEvent(const InputEvent& event);
    // The same, but the queue gets the mapped event: what a script that
    // feeds events through the input map reads back.
    void PressMappedInputEvent(const InputEvent& event);
    void ReleaseInputEvent(const InputEvent& event);
    // 0 with the oldest event, 1 when empty.
    int GetInputEvent(InputEvent& event);
    void SetInputQueueLimit(int32_t nLimit);
    int32_t GetInputQueueLimit() const { return m_nQueueLimit; }
    uint32_t GetInputQueueLength() const { return static_cast<uint32_t>(m_events.size()); }
    void FlushInputQueue();

    // --------------------------------------------- commands
    void AddCommand(const SSystem::SString& strFullID, int64_t nParam, int64_t nCode,
                    int32_t nPriority, bool bOverwritable);
    int GetCommand(Command& command);
    uint32_t GetCommandQueueLength() const { return static_cast<uint32_t>(m_commands.size()); }
    void FlushCommandQueue();

    // --------------------------------------------- tables
    InputMap& GetFilterTable() { return m_filter.GetFilterTable(); }
    InputMap& GetInputMap() { return m_map; }
    InputFilter& GetInputFilter() { return m_filter; }
    uint32_t SetMapEntry(InputMap& table, const InputEvent& input, const InputEvent& output);
    void RemoveMapEntry(InputMap& table, const InputEvent& input);
    void RemoveMapEntries(InputMap& table, uint32_t nIndex, uint32_t nCount);
    // The input-map lookup under the lock.
    bool MapInputEvent(const InputEvent& event, InputEvent& output);

    // Key assignment files: 0, or 1 when the file cannot be read or parsed
    // (the table is left as it was).
    int LoadPrefilter(const char16_t* pwszPath);
    int LoadPostfilter(const char16_t* pwszPath);
    // Fills the table from a parsed document or its "filter" element: 0, or
    // 1 when a document has no "filter" element.
    static int LoadInputMapXML(InputMap& table, SSystem::SXMLDocument* pNode);
    // One "input" or "output" element; false when it does not describe an
    // event.
    static bool ParseInputEventXML(const SSystem::SXMLDocument& element, InputEvent& event);

    // --------------------------------------------- state
    bool IsCaptured() const { return m_bCaptured != 0; }
    bool IsCapturePending() const { return m_bCapturePending != 0; }
    uint32_t GetConnectedMask() const { return m_nConnectedMask; }
    UI::MGLJoyStick& GetJoyStick() { return m_joystick; }
    PollingTimer* GetPollingTimer() const { return m_pPollingTimer; }
    SSystem::SMutex* GetLockObject() const { return m_pLock; }
    void SetLockObject(SSystem::SMutex* pLock) { m_pLock = pLock; }

    static constexpr const char* kVirtualInputSourceFile =
        "Source/common/sprite/mglx_virtual_input";

private:
    struct QueuedCommand {
        Command command;
        uint64_t nArrival;
    };
    void PressEvent(const InputEvent& event, bool bQueueMapped);
    int LoadTable(InputMap& table, const char16_t* pwszPath);
    void ReportAxis(uint32_t nDevice, float rOld, float rNew, int64_t nLowCode, int64_t nHighCode);
    void PressJoyStick(uint32_t nDevice, int64_t nCode, bool bPress);

    InputFilter m_filter;
    InputMap m_map;
    uint8_t m_bCaptured = 0;
    uint8_t m_bCapturePending = 0;
    uint8_t m_abConnected[kDeviceCount] = {};
    UI::MGLJoyStick m_joystick;
    UI::MGLJoyStick::JoyState m_states[kDeviceCount];
    uint32_t m_nConnectedMask = 0;
    uint64_t m_nLastPollTime = 0;
    PollingTimer* m_pPollingTimer = nullptr;
    uint32_t m_counters[kDeviceCount][kCodeCount] = {};
    std::deque<InputEvent> m_events;  // oldest first
    int32_t m_nQueueLimit = 16;
    std::deque<QueuedCommand> m_commands;  // in delivery order
    uint64_t m_nCommandArrivals = 0;
    SSystem::SMutex* m_pLock;
};

}  // namespace MirelGL
