/*
 * Gathers mouse, keyboard, command and joystick input into press and release events, button
 * counters and two queues. Window input arrives through a listener, while a timer polls the
 * joysticks and reports only changes. A press is looked up in a map table, raises a joystick
 * counter or queues a command, and enters the event queue; a release goes through the same table
 * but just clears the held flag. Counters, queues and joystick states share one lock, which is
 * taken again while already held, so it has to allow nesting. Polling works only once an attach
 * has led to a capture of the joysticks.
 */
#include "common/sprite/mglx_virtual_input.h"

#include <algorithm>

#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_window_sprite.h"
#include "common/graphics/window/mgl_abstract_window.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_string_parser.h"
#include "common/system/s_tick_count.h"
#include "common/system/s_xml_document.h"
#include "platform/thread/thread_local_slot.h"

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLVirtualInput, "MirelGL::MGLVirtualInput", MGLObject)
VSL_IMPLEMENT_DYNAMIC(MGLVirtualInput::InputFilter, "MirelGL::MGLVirtualInput::InputFilter",
                      MGLSpriteMouseListener, MGLSpriteKeyListener)
VSL_IMPLEMENT_DYNAMIC(MGLVirtualInput::PollingTimer, "MirelGL::MGLVirtualInput::PollingTimer",
                      MGLSpriteTimer)

namespace {

const bool g_bVirtualInputRegistered = MGLRegisterObjectClass<MGLVirtualInput>();
const bool g_bPollingTimerRegistered = MGLRegisterObjectClass<MGLVirtualInput::PollingTimer>();

// Holds the object's lock for a scope.
class VirtualInputLock {
public:
    // Only a result of 0 counts as a hold. Otherwise the scope goes on without the lock, and the
    // destructor must not release what was never taken.
    explicit VirtualInputLock(MGLVirtualInput* p) : m_p(p) { m_bLocked = m_p->Lock(-1) == 0; }
    ~VirtualInputLock() {
        if (m_bLocked) {
            m_p->Unlock();
        }
    }
    VirtualInputLock(const VirtualInputLock&) = delete;
    VirtualInputLock& operator=(const VirtualInputLock&) = delete;

private:
    MGLVirtualInput* m_p;
    bool m_bLocked;
};

template <class T>
int CompareVirtualInputValues(T a, T b) {
    // Compared instead of subtracted, since the difference of two 64-bit codes can overflow or
    // lose its sign in an int.
    return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

// ------------------------------------------------------------ events

int MGLVirtualInput::InputEvent::Compare(const InputEvent& a, const InputEvent& b) {
    // Type, number, key code and then text decide, in this order. InputMap keeps its entries
    // sorted by it and searches by halves, so a change of order would break tables already filled.
    if (int n = CompareVirtualInputValues(a.nDeviceType, b.nDeviceType); n != 0) {
        return n;
    }
    if (int n = CompareVirtualInputValues(a.nDeviceNumber, b.nDeviceNumber); n != 0) {
        return n;
    }
    if (int n = CompareVirtualInputValues(a.nKeyCode, b.nKeyCode); n != 0) {
        return n;
    }
    // Most events carry no command text: two empty texts are equal.
    if (a.strCommand.GetLength() == 0 && b.strCommand.GetLength() == 0) {
        return 0;
    }
    return a.strCommand.Compare(b.strCommand);
}

// ------------------------------------------------------------ InputMap

uint32_t MGLVirtualInput::InputMap::InsertionIndex(const InputEvent& key) const {
    // Halving search for an equal entry or, failing that, the first larger one. With key codes 2,
    // 5, 9 and key 6, mid 1 holds 5 and lo becomes 2, then mid 2 holds 9 and hi becomes 2: the
    // result is 2, between 5 and 9.
    uint32_t lo = 0, hi = static_cast<uint32_t>(m_entries.size());
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const int n = InputEvent::Compare(m_entries[mid]->input, key);
        if (n == 0) {
            return mid;
        }
        if (n < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

int32_t MGLVirtualInput::InputMap::FindIndex(const InputEvent& key) const {
    uint32_t lo = 0, hi = static_cast<uint32_t>(m_entries.size());
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const int n = InputEvent::Compare(m_entries[mid]->input, key);
        if (n == 0) {
            return static_cast<int32_t>(mid);
        }
        if (n < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return -1;
}

const MGLVirtualInput::InputEvent* MGLVirtualInput::InputMap::FindOutput(
    const InputEvent& key) const {
    const int32_t i = FindIndex(key);
    // The pointer leads into the entry in the table and dies with that entry, so it must not be
    // kept past a removal.
    return i >= 0 ? &m_entries[static_cast<uint32_t>(i)]->output : nullptr;
}

uint32_t MGLVirtualInput::InputMap::SetMapEntry(const InputEvent& input, const InputEvent& output) {
    const uint32_t i = InsertionIndex(input);
    // The index alone does not tell a hit from a gap and may equal the size, so the entry is
    // checked. An existing input gets the new output, which keeps each input in the table once.
    if (i < m_entries.size() && m_entries[i]->input == input) {
        m_entries[i]->output = output;
        return i;
    }
    m_entries.insert(m_entries.begin() + i,
                     std::make_unique<InputMapEntry>(InputMapEntry{input, output}));
    return i;
}

void MGLVirtualInput::InputMap::RemoveMapEntry(const InputEvent& input) {
    const int32_t i = FindIndex(input);
    if (i >= 0) {
        m_entries.erase(m_entries.begin() + i);
    }
}

void MGLVirtualInput::InputMap::RemoveMapEntries(uint32_t nIndex, uint32_t nCount) {
    if (nIndex >= m_entries.size()) {
        return;
    }
    // Added in 64 bits: index 2 with count 0xFFFFFFFF would wrap to 1 in 32 bits, but here is cut
    // to the size and removes everything from 2 on.
    const uint32_t nEnd =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t(nIndex) + nCount, m_entries.size()));
    m_entries.erase(m_entries.begin() + nIndex, m_entries.begin() + nEnd);
}

bool MGLVirtualInput::InputMap::Map(const InputEvent& event, InputEvent& output,
                                    uint32_t* pnChainLookups) const {
    if (pnChainLookups != nullptr) {
        *pnChainLookups = 0;
    }
    const InputEvent* pFound = FindOutput(event);
    // Keyboard codes carry extra bits 16 to 23. An exact entry wins; otherwise 0x1E0041 is tried
    // again as 0x41, so one entry can serve the key whatever those bits are. Later links of the
    // chain get no such second try.
    if (pFound == nullptr && (event.nKeyCode & 0xFF0000) != 0) {
        InputEvent bare = event;
        bare.nKeyCode = event.nKeyCode & 0xFFFF;
        pFound = FindOutput(bare);
    }
    if (pFound == nullptr) {
        return false;
    }
    uint32_t n = 0;
    // Follows outputs that are inputs themselves: with A to B and B to C, A ends at C after two
    // lookups, the second finding nothing. The cap ends loops such as A to B to A, with whatever
    // output was reached by then.
    while (n < kMaxChainLookups) {
        ++n;
        const InputEvent* pNext = FindOutput(*pFound);
        if (pNext == nullptr) {
            break;
        }
        pFound = pNext;
    }
    if (pnChainLookups != nullptr) {
        *pnChainLookups = n;
    }
    output = *pFound;
    return true;
}

// ------------------------------------------------------------ construction

MGLVirtualInput::MGLVirtualInput() : m_filter(this), m_pLock(SSystem::g_mutexGlobal) {
    for (UI::MGLJoyStick::JoyState& state : m_states) {
        state = UI::MGLJoyStick::InitialState();
    }
    // This takes the lock, so m_pLock has to be set in the initialiser list.
    ResetAllJoyButtonPushed();
}

MGLVirtualInput::~MGLVirtualInput() {
    // A timer still on a window sprite's list reads empty there from now on
    // and is dropped with the next tick.
    delete m_pPollingTimer;
    m_pPollingTimer = nullptr;
}

// ------------------------------------------------------------ window

MGLSprite* MGLWindowSpriteInputSite::GetSprite() {
    return m_pWindowSprite != nullptr ? m_pWindowSprite->GetSpritePart() : nullptr;
}

MGLAbstractWindow* MGLWindowSpriteInputSite::GetWindow() {
    return m_pWindowSprite != nullptr ? m_pWindowSprite->GetWindowPart() : nullptr;
}

void MGLWindowSpriteInputSite::SetPostMouseListener(MGLSpriteMouseListener* pListener) {
    if (m_pWindowSprite != nullptr) {
        m_pWindowSprite->m_spiMouse.SetMouseListener(pListener);
    }
}

void MGLWindowSpriteInputSite::SetPostKeyListener(MGLSpriteKeyListener* pListener) {
    if (m_pWindowSprite != nullptr) {
        m_pWindowSprite->m_spiKey.SetKeyListener(pListener);
    }
}

void MGLVirtualInput::AttachPostListenerToWindow(MGLWindowSprite* pWindowSprite) {
    if (pWindowSprite == nullptr) {
        return;
    }
    MGLWindowSpriteInputSite site(pWindowSprite);
    AttachPostListenerToWindow(&site);
}

void MGLVirtualInput::DetachPostListenerToWindow(MGLWindowSprite* pWindowSprite,
                                                 const char* pszFile, int32_t nLine) {
    if (pWindowSprite == nullptr) {
        return;
    }
    MGLWindowSpriteInputSite site(pWindowSprite);
    DetachPostListenerToWindow(&site, pszFile, nLine);
}

void MGLVirtualInput::AttachPostListenerToWindow(MGLVirtualInputWindowSite* pSite) {
    if (pSite == nullptr) {
        return;
    }
    pSite->SetPostMouseListener(&m_filter);
    pSite->SetPostKeyListener(&m_filter);
    MGLSprite* pSprite = pSite->GetSprite();
    // The timer is shared by later attaches and made anew only after a detach has deleted it.
    if (m_pPollingTimer == nullptr) {
        m_pPollingTimer = new PollingTimer(this);
    }
    if (pSprite != nullptr) {
        pSprite->LockAtSource(kVirtualInputSourceFile, __LINE__, -1);
        pSprite->AddTimer(m_pPollingTimer);
        pSprite->Unlock();
    }
    // Joysticks are captured once, not again for each further window. Polling at once records the
    // starting states, so later polls have something to compare with. Result 5 leaves the capture
    // pending for PollJoyStick to finish; other results leave both flags alone.
    if (m_bCaptured == 0) {
        const uint32_t nResult = m_joystick.BeginCapture(pSite->GetWindow(), 0xFFFFFFFFu);
        if (nResult == 0) {
            m_bCaptured = 1;
            PollJoyStick();
        } else if (nResult == 5) {
            m_bCapturePending = 1;
        }
    }
}

void MGLVirtualInput::DetachPostListenerToWindow(MGLVirtualInputWindowSite* pSite,
                                                 const char* pszFile, int32_t nLine) {
    if (pSite == nullptr) {
        return;
    }
    {
        // Both listeners go under one hold of the global critical section, which ends before the
        // sprite is locked, so the two locks are not nested here.
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        pSite->SetPostMouseListener(nullptr);
        pSite->SetPostKeyListener(nullptr);
    }
    if (m_pPollingTimer != nullptr) {
        if (MGLSprite* pSprite = pSite->GetSprite()) {
            pSprite->LockAtSource(pszFile, nLine, -1);
            // Taken off the sprite's list before it is deleted; without a sprite the timer is
            // deleted all the same.
            pSprite->RemoveTimer(m_pPollingTimer);
            pSprite->Unlock();
        }
        delete m_pPollingTimer;
        m_pPollingTimer = nullptr;
    }
    if (m_bCaptured != 0) {
        m_joystick.ReleaseCapture(pSite->GetWindow());
        m_bCaptured = 0;
    }
}

bool MGLVirtualInput::PollingTimer::OnTimer(MGLSprite*, int64_t) {
    MGLVirtualInput* pOwner = m_refOwner.Get();
    // The owner may be gone before the timer is dropped, so the reference is tested on each tick;
    // true is returned only in that case.
    if (pOwner == nullptr) {
        return true;
    }
    pOwner->PollJoyStick();
    return false;
}

// ------------------------------------------------------------ joysticks

void MGLVirtualInput::PressJoyStick(uint32_t nDevice, int64_t nCode, bool bPress) {
    InputEvent event;
    event.nDeviceType = deviceJoyStick;
    event.nDeviceNumber = nDevice;
    event.nKeyCode = nCode;
    if (bPress) {
        PressInputEvent(event);
    } else {
        ReleaseInputEvent(event);
    }
}

void MGLVirtualInput::ReportAxis(uint32_t nDevice, float rOld, float rNew, int64_t nLowCode,
                                 int64_t nHighCode) {
    // Reports only crossings of -0.5 and 0.5, so a held stick does not repeat. From 0.2 to 0.7 the
    // high code is pressed; from 0.7 to -0.8 the low code is pressed first and then the high one
    // released. Exactly 0.5 counts as not pressed.
    if (rNew < -0.5f && rOld >= -0.5f) {
        PressJoyStick(nDevice, nLowCode, true);
    } else if (rNew >= -0.5f && rOld < -0.5f) {
        PressJoyStick(nDevice, nLowCode, false);
    }
    if (rNew > 0.5f && rOld <= 0.5f) {
        PressJoyStick(nDevice, nHighCode, true);
    } else if (rNew <= 0.5f && rOld > 0.5f) {
        PressJoyStick(nDevice, nHighCode, false);
    }
}

int MGLVirtualInput::PollJoyStick() {
    if (m_bCapturePending != 0) {
        if (m_joystick.WaitReadyCapture(0) != 0) {
            return 1;
        }
        m_bCaptured = 1;
        m_bCapturePending = 0;
    }
    if (m_bCaptured == 0) {
        return 1;
    }
    // PressEvent and ReleaseInputEvent, reached from the reports below, take this lock again on
    // the same thread.
    VirtualInputLock lock(this);
    uint32_t nMask = 0;
    for (uint32_t i = 0; i < 6; ++i) {
        UI::MGLJoyStick::JoyState state = UI::MGLJoyStick::InitialState();
        if (m_joystick.PollJoyStick(&state, i) != 0) {
            m_abConnected[i] = 0;
            continue;
        }
        // The first poll after a device appears only records its state, so buttons already down
        // then cause no press.
        if (m_abConnected[i] != 0) {
            const UI::MGLJoyStick::JoyState& old = m_states[i];
            // The x axis gives codes 2 and 3, the y axis 0 and 1, the same codes that
            // ParseKeyAssignKey gives the arrow names.
            ReportAxis(i, old.x, state.x, 2, 3);
            ReportAxis(i, old.y, state.y, 0, 1);
            // XOR leaves the changed bits: old 0101 and new 0110 give 0011, so code 0 is released
            // and code 1 pressed.
            const uint64_t nChanged = old.buttons ^ state.buttons;
            for (uint32_t j = 0; j < 64; ++j) {
                if ((nChanged >> j) & 1) {
                    PressJoyStick(i, j, ((state.buttons >> j) & 1) != 0);
                }
            }
        }
        m_states[i] = state;
        m_abConnected[i] = 1;
        nMask |= 1u << i;
    }
    m_nConnectedMask = nMask;
    m_nLastPollTime = vslGetTickCount64();
    return 0;
}

bool MGLVirtualInput::GetJoyState(UI::MGLJoyStick::JoyState* pState, uint32_t nDevice) {
    UI::MGLJoyStick::JoyState state{};
    bool bConnected = false;
    if (nDevice < kDeviceCount) {
        // States older than 5 ticks are polled afresh, which can also queue events and commands.
        // The poll takes the lock itself, before the read below.
        if (vslGetTickCount64() - m_nLastPollTime > 5) {
            PollJoyStick();
        }
        VirtualInputLock lock(this);
        if (m_bCaptured != 0 && m_abConnected[nDevice] != 0) {
            state = m_states[nDevice];
            bConnected = true;
        }
    }
    if (pState != nullptr) {
        *pState = state;
    }
    return bConnected;
}

bool MGLVirtualInput::GetAnalogJoyPosition(float* pAxes, uint32_t nDevice) {
    UI::MGLJoyStick::JoyState state{};
    const bool bConnected = GetJoyState(&state, nDevice);
    if (pAxes != nullptr) {
        pAxes[0] = state.x;
        pAxes[1] = state.y;
        pAxes[2] = state.z;
        pAxes[3] = state.r;
    }
    return bConnected;
}

bool MGLVirtualInput::IsJoyButtonPushing(uint32_t nCode, uint32_t nDevice) {
    // The range tests come first and keep the array index valid; a code or device out of range
    // reads as not pushed.
    return nDevice < kDeviceCount && nCode < kCodeCount &&
           (m_counters[nDevice][nCode] & kPushingBit) != 0;
}

// ------------------------------------------------------------ lock

uint32_t MGLVirtualInput::Lock(int64_t nTimeout) {
    return m_pLock != nullptr ? m_pLock->Wait(nTimeout) : SSystem::SWAIT_FAILED;
}

uint32_t MGLVirtualInput::LockAtSource(const char*, int32_t, int64_t nTimeout) {
    return Lock(nTimeout);
}

int MGLVirtualInput::Unlock() {
    if (m_pLock != nullptr) {
        m_pLock->Release();
    }
    return 0;
}

uint32_t MGLVirtualInput::UnlockAll() {
    return m_pLock != nullptr ? m_pLock->ReleaseAll() : 0;
}

void MGLVirtualInput::Relock(uint32_t nDepth) {
    if (m_pLock != nullptr) {
        m_pLock->Reacquire(nDepth);
    }
}

uint32_t MGLVirtualInput::GetLockDepth() {
    if (m_pLock == nullptr || m_pLock->GetOwnerThreadId() != Platform::GetCurrentThreadId()) {
        return 0;
    }
    const int32_t n = m_pLock->GetLockCount();
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

// ------------------------------------------------------------ counters

uint32_t MGLVirtualInput::GetJoyButtonPushed(uint32_t nCode, uint32_t nDevice) {
    // A counter holds the number of presses and, in kPushingBit, whether the button is down; the
    // bit is masked out here.
    return GetCounter(nCode, nDevice) & ~kPushingBit;
}

void MGLVirtualInput::ResetJoyButtonPushed(uint32_t nCode, uint32_t nDevice) {
    if (nDevice < kDeviceCount && nCode < kCodeCount) {
        VirtualInputLock lock(this);
        // The held bit stays, so a button that is down keeps reading as pushed while its count
        // starts at 0 again.
        m_counters[nDevice][nCode] &= kPushingBit;
    }
}

void MGLVirtualInput::ResetAllJoyButtonPushed() {
    VirtualInputLock lock(this);
    for (auto& device : m_counters) {
        for (uint32_t& n : device) {
            // Unlike the single reset this drops the held bit too; a button still down reads as up
            // until its next press.
            n = 0;
        }
    }
}

// ------------------------------------------------------------ events

void MGLVirtualInput::PressInputEvent(const InputEvent& event) {
    PressEvent(event, false);
}

void MGLVirtualInput::PressMappedInputEvent(const InputEvent& event) {
    PressEvent(event, true);
}

void MGLVirtualInput::PressEvent(const InputEvent& event, bool bQueueMapped) {
    VirtualInputLock lock(this);
    InputEvent mapped;
    const InputEvent& target = m_map.Map(event, mapped) ? mapped : event;
    if (target.nDeviceType == deviceJoyStick && target.nDeviceNumber >= 0 &&
        target.nDeviceNumber < kDeviceCount && target.nKeyCode >= 0 &&
        target.nKeyCode < kCodeCount) {
        uint32_t& n = m_counters[target.nDeviceNumber][target.nKeyCode];
        // Adding 1 leaves a set held bit in place, so a second press without a release still
        // counts: held with 2 becomes held with 3.
        n = (n + 1) | kPushingBit;
    } else if (target.nDeviceType == deviceCommand) {
        // A mapped key thus becomes a command of priority 0 that later commands do not overwrite,
        // and the event is queued below as well.
        AddCommand(target.strCommand, 0, 0, 0, false);
    }
    // The queue keeps the event as given (or as mapped, when asked). A
    // limit of 0 or less counts as the largest number (an unsigned
    // comparison), which the cap bounds.
    const uint32_t nLimit =
        std::min<uint32_t>(static_cast<uint32_t>(m_nQueueLimit), kMaxQueuedEvents);
    if (m_events.size() >= nLimit) {
        // Makes room by dropping the oldest. With limit 4 and 10 events left from a larger limit,
        // 10 - 3 = 7 go, and the new one makes 4.
        m_events.erase(m_events.begin(), m_events.begin() + (m_events.size() - (nLimit - 1)));
    }
    m_events.push_back(bQueueMapped ? target : event);
}

void MGLVirtualInput::ReleaseInputEvent(const InputEvent& event) {
    InputEvent mapped;
    const InputEvent* pTarget = &event;
    {
        VirtualInputLock lock(this);
        // Mapped again here, so with an unchanged table the release reaches the counter that the
        // press raised. The count stays and nothing is queued.
        if (m_map.Map(event, mapped)) {
            pTarget = &mapped;
        }
        if (pTarget->nDeviceType == deviceJoyStick && pTarget->nDeviceNumber >= 0 &&
            pTarget->nDeviceNumber < kDeviceCount && pTarget->nKeyCode >= 0 &&
            pTarget->nKeyCode < kCodeCount) {
            m_counters[pTarget->nDeviceNumber][pTarget->nKeyCode] &= ~kPushingBit;
        }
    }
}

int MGLVirtualInput::GetInputEvent(InputEvent& event) {
    VirtualInputLock lock(this);
    if (m_events.empty()) {
        return 1;
    }
    event = m_events.front();
    m_events.pop_front();
    return 0;
}

void MGLVirtualInput::SetInputQueueLimit(int32_t nLimit) {
    // 0 is refused and keeps the old limit; it would make nLimit - 1 wrap in PressEvent.
    if (nLimit != 0) {
        m_nQueueLimit = nLimit;
    }
}

void MGLVirtualInput::FlushInputQueue() {
    VirtualInputLock lock(this);
    m_events.clear();
}

// ------------------------------------------------------------ commands

void MGLVirtualInput::AddCommand(const SSystem::SString& strFullID, int64_t nParam, int64_t nCode,
                                 int32_t nPriority, bool bOverwritable) {
    VirtualInputLock lock(this);
    if (bOverwritable) {
        for (QueuedCommand& queued : m_commands) {
            // Both the queued and the new command must be overwritable. Only parameter and code
            // change: the queued one keeps its place, priority and arrival number, and the new
            // priority is dropped.
            if (queued.command.bOverwritable != 0 && queued.command.strFullID == strFullID) {
                queued.command.nParam = nParam;
                queued.command.nCode = nCode;
                return;
            }
        }
    }
    QueuedCommand queued;
    queued.command.strFullID = strFullID;
    const char16_t* pText = strFullID.GetText();
    // strID is the part after the last separator of either kind: "menu/file\open" gives "open",
    // and a text without one is taken whole.
    uint32_t nStart = 0;
    for (uint32_t i = 0; i < strFullID.GetLength(); ++i) {
        if (pText[i] == u'\\' || pText[i] == u'/') {
            nStart = i + 1;
        }
    }
    queued.command.strID =
        SSystem::SString(pText + nStart, static_cast<int>(strFullID.GetLength() - nStart));
    queued.command.nParam = nParam;
    queued.command.nCode = nCode;
    queued.command.nPriority = nPriority;
    queued.command.bOverwritable = bOverwritable ? 1 : 0;
    queued.nArrival = ++m_nCommandArrivals;
    // The queue is in falling priority: the first place of a lower one.
    auto it = std::partition_point(
        m_commands.begin(), m_commands.end(),
        [nPriority](const QueuedCommand& c) { return c.command.nPriority >= nPriority; });
    // Equal priorities stay in order of arrival: into 5, 3, 3, 1 a new 3 goes just before the 1.
    m_commands.insert(it, std::move(queued));
    if (m_commands.size() > kMaxQueuedCommands) {
        // Full: the command that came first goes.
        auto oldest =
            std::min_element(m_commands.begin(), m_commands.end(),
                             [](const auto& a, const auto& b) { return a.nArrival < b.nArrival; });
        // Age alone decides, so even a command of high priority can go.
        m_commands.erase(oldest);
    }
}

int MGLVirtualInput::GetCommand(Command& command) {
    VirtualInputLock lock(this);
    if (m_commands.empty()) {
        return 1;
    }
    command = m_commands.front().command;
    m_commands.pop_front();
    return 0;
}

void MGLVirtualInput::FlushCommandQueue() {
    VirtualInputLock lock(this);
    m_commands.clear();
}

// ------------------------------------------------------------ tables

uint32_t MGLVirtualInput::SetMapEntry(InputMap& table, const InputEvent& input,
                                      const InputEvent& output) {
    // The tables have no lock of their own; changes pass through these wrappers so that PressEvent
    // does not read m_map halfway through one.
    VirtualInputLock lock(this);
    return table.SetMapEntry(input, output);
}

void MGLVirtualInput::RemoveMapEntry(InputMap& table, const InputEvent& input) {
    VirtualInputLock lock(this);
    table.RemoveMapEntry(input);
}

void MGLVirtualInput::RemoveMapEntries(InputMap& table, uint32_t nIndex, uint32_t nCount) {
    VirtualInputLock lock(this);
    table.RemoveMapEntries(nIndex, nCount);
}

bool MGLVirtualInput::MapInputEvent(const InputEvent& event, InputEvent& output) {
    VirtualInputLock lock(this);
    return m_map.Map(event, output);
}

// ------------------------------------------------------------ input filter

bool MGLVirtualInput::InputFilter::Button(const InputEvent& event, bool bDown) {
    InputEvent hit;
    if (m_filter.Map(event, hit) && m_refTarget.Get() != nullptr) {
        // A target sprite is never set: a hit has nothing to act on.
    }
    if (bDown) {
        m_pOwner->PressInputEvent(event);
    } else {
        m_pOwner->ReleaseInputEvent(event);
    }
    return false;
}

bool MGLVirtualInput::InputFilter::OnMouseWheel(MGLSprite*, int32_t nDelta, double, double,
                                                uint64_t) {
    if (nDelta == 0) {
        return false;
    }
    InputEvent event;
    event.nDeviceType = deviceMouse;
    event.nKeyCode = nDelta < 0 ? mouseWheelNegative : mouseWheelPositive;
    // The wheel sends no up event, so the release follows at once; without it a joystick button
    // mapped to the wheel would stay held. The size of nDelta is not kept, just its sign.
    m_pOwner->PressInputEvent(event);
    m_pOwner->ReleaseInputEvent(event);
    return false;
}

namespace {

MGLVirtualInput::InputEvent VirtualInputMouseEvent(int64_t nCode) {
    MGLVirtualInput::InputEvent event;
    event.nDeviceType = MGLVirtualInput::deviceMouse;
    event.nKeyCode = nCode;
    return event;
}

MGLVirtualInput::InputEvent VirtualInputKeyEvent(uint64_t nKeyCode, uint64_t nKeyFlags) {
    MGLVirtualInput::InputEvent event;
    event.nDeviceType = MGLVirtualInput::deviceKeyboard;
    // Bits 16 to 23 of the flags join the low 16 bits of the key: 0x41 with flags 0x1E0001 gives
    // 0x1E0041. Other flag bits are dropped, as a difference between down and up would send the
    // release to another code.
    event.nKeyCode = static_cast<int64_t>((nKeyFlags & 0xFF0000) | (nKeyCode & 0xFFFF));
    return event;
}

}  // namespace

bool MGLVirtualInput::InputFilter::OnLButtonDown(MGLSprite*, double, double, uint64_t) {
    return Button(VirtualInputMouseEvent(mouseLeft), true);
}

bool MGLVirtualInput::InputFilter::OnLButtonUp(MGLSprite*, double, double, uint64_t) {
    return Button(VirtualInputMouseEvent(mouseLeft), false);
}

bool MGLVirtualInput::InputFilter::OnRButtonDown(MGLSprite*, double, double, uint64_t) {
    return Button(VirtualInputMouseEvent(mouseRight), true);
}

bool MGLVirtualInput::InputFilter::OnRButtonUp(MGLSprite*, double, double, uint64_t) {
    return Button(VirtualInputMouseEvent(mouseRight), false);
}

bool MGLVirtualInput::InputFilter::OnKeyDown(MGLSprite*, uint64_t nKeyCode, uint64_t nKeyFlags) {
    return Button(VirtualInputKeyEvent(nKeyCode, nKeyFlags), true);
}

bool MGLVirtualInput::InputFilter::OnKeyUp(MGLSprite*, uint64_t nKeyCode, uint64_t nKeyFlags) {
    return Button(VirtualInputKeyEvent(nKeyCode, nKeyFlags), false);
}

bool MGLVirtualInput::InputFilter::OnCommand(MGLSprite*, const SSystem::SString& strName,
                                             int64_t nParam, int64_t nCode, int32_t nPriority,
                                             bool bOverwritable) {
    InputEvent event;
    event.nDeviceType = deviceCommand;
    event.strCommand = strName;
    InputEvent hit;
    if (m_filter.Map(event, hit) && m_refTarget.Get() != nullptr) {
        // A target sprite is never set: a hit has nothing to act on.
    }
    if (strName == kPollJoyStickCommand) {
        m_pOwner->PollJoyStick();
    } else {
        // Commands go straight to the command queue: they skip m_map and do not enter the event
        // queue.
        m_pOwner->AddCommand(strName, nParam, nCode, nPriority, bOverwritable);
    }
    return true;
}

// ------------------------------------------------------------ key assignment

namespace {

bool IsKeyAssignBlank(char16_t wch) {
    return wch <= 0x20;
}

// Checks that the integer the parser reads next (with the number code it
// found) fits in 64 bits: the parser itself wraps.
bool KeyAssignIntegerFits(const SSystem::SStringParser& parser, int nCode) {
    // Walks over the text with an index of its own, so the parser stays where it is for the real
    // read.
    const char16_t* p = parser.GetTextBuffer();
    const uint32_t n = parser.GetTextLength();
    uint32_t i = parser.GetIndex();
    int nRadix = nCode & SSystem::SStringParser::numberRadixMask;
    if (nRadix == 0) {
        nRadix = 10;
    }
    while (i < n && IsKeyAssignBlank(p[i])) {
        ++i;
    }
    if (i < n && (p[i] == u'-' || p[i] == u'+')) {
        ++i;
        while (i < n && IsKeyAssignBlank(p[i])) {
            ++i;
        }
    }
    // Without this skip the x would end the digits after the 0 and a long hex number would pass
    // unchecked.
    if (nCode == SSystem::SStringParser::numberStyleHex && i + 1 < n && p[i] == u'0' &&
        (p[i + 1] == u'x' || p[i + 1] == u'X')) {
        i += 2;
    }
    uint64_t nValue = 0;
    for (; i < n; ++i) {
        int d = -1;
        const char16_t wch = p[i];
        if (wch >= u'0' && wch <= u'9') {
            d = wch - u'0';
        } else if (nRadix == 16 && wch >= u'a' && wch <= u'f') {
            d = wch - u'a' + 10;
        } else if (nRadix == 16 && wch >= u'A' && wch <= u'F') {
            d = wch - u'A' + 10;
        }
        if (d < 0 || d >= nRadix) {
            break;
        }
        // Tests before multiplying. In decimal, 1844674407370955161 may take a 5, as (UINT64_MAX -
        // 5) / 10 is the same number, but not a 6, where the quotient is one less.
        if (nValue > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(nRadix)) {
            return false;
        }
        nValue = nValue * static_cast<uint64_t>(nRadix) + static_cast<uint64_t>(d);
    }
    return true;
}

// Reads a checked integer after a ":"; false when there is none or it does
// not fit in 64 bits.
bool ReadKeyAssignInteger(SSystem::SStringParser& parser, int64_t& nValue) {
    const int nCode = parser.CheckNumber(SSystem::SStringParser::ctrlCStyleNumber);
    if (nCode == SSystem::SStringParser::numberInvalid ||
        (nCode & SSystem::SStringParser::numberFlagReal) != 0 ||
        !KeyAssignIntegerFits(parser, nCode)) {
        return false;
    }
    nValue = parser.ReadInteger(nCode);
    return true;
}

// The code of a "key" text for a device type; false when it names none.
bool ParseKeyAssignKey(const SSystem::SString& strKey, int32_t nDeviceType, int64_t& nCode) {
    SSystem::SStringParser parser(strKey);
    SSystem::SString strToken;
    if (parser.ReadToken(strToken) == SSystem::SStringParser::tokenInvalid) {
        return false;
    }
    parser.PassSpace();
    if (parser.PeekChar() == u':') {
        parser.NextChar();
        if (strToken == u"button") {
            int64_t n = 0;
            if (!ReadKeyAssignInteger(parser, n) || n < 0 || n > 31) {
                return false;
            }
            // Codes 0 to 3 are the directions, so button 0 becomes code 4 and button 31 code 35.
            nCode = n + 4;
            return true;
        }
        if (strToken == u"code") {
            return ReadKeyAssignInteger(parser, nCode);
        }
        if (strToken == u"ascii") {
            if (parser.IsEnd()) {
                return false;
            }
            // Takes the very next character with no blanks skipped: "ascii:A" gives 0x41, "ascii:
            // A" the blank.
            nCode = parser.PeekChar();
            return true;
        }
        return false;
    }
    const uint32_t nKey = SSystem::vslLookupKeyCode(strToken.GetText());
    if (nKey == 0) {
        return false;
    }
    nCode = nKey;
    if (nDeviceType == MGLVirtualInput::deviceJoyStick) {
        // A joystick reports directions as codes 0 to 3, so the arrow names must become those
        // codes to match in the table; other names keep their key code.
        switch (nKey) {
            case 0x25:  // Left
                nCode = 2;
                break;
            case 0x26:  // Up
                nCode = 0;
                break;
            case 0x27:  // Right
                nCode = 3;
                break;
            case 0x28:  // Down
                nCode = 1;
                break;
            default:
                break;
        }
    }
    return true;
}

const SSystem::NamedValue kKeyAssignDevices[] = {
    {u"keyboard", MGLVirtualInput::deviceKeyboard}, {u"mouse", MGLVirtualInput::deviceMouse},
    {u"joystick", MGLVirtualInput::deviceJoyStick}, {u"command", MGLVirtualInput::deviceCommand},
    {u"signal", MGLVirtualInput::deviceSignal},     {nullptr, 0},
};

// The first child element with the tag, or null.
SSystem::SXMLDocument* KeyAssignChild(const SSystem::SXMLDocument& node, const char16_t* pTag) {
    const int32_t i = node.FindChild(SSystem::SXMLDocument::nodeElement, pTag);
    return i >= 0 ? node.GetChildAt(static_cast<uint32_t>(i)) : nullptr;
}

}  // namespace

bool MGLVirtualInput::ParseInputEventXML(const SSystem::SXMLDocument& element, InputEvent& event) {
    const SSystem::SString* pDevice = element.FindAttribute(u"device");
    if (pDevice == nullptr) {
        return false;
    }
    int32_t nIndex = -1;
    const int64_t nType =
        SSystem::vslLookupEnumValue(kKeyAssignDevices, pDevice->GetText(), -1, &nIndex);
    // The index tells a miss, as it stays -1 when no name matches.
    if (nIndex < 0) {
        return false;
    }
    // Filled apart from event, so the caller's event is unchanged when false is returned.
    InputEvent result;
    result.nDeviceType = static_cast<int32_t>(nType);
    if (const SSystem::SString* pNumber = element.FindAttribute(u"device_number")) {
        SSystem::SStringParser parser(*pNumber);
        result.nDeviceNumber = parser.ReadInteger(SSystem::SStringParser::numberRadix10);
    }
    if (result.nDeviceType == deviceCommand || result.nDeviceType == deviceSignal) {
        if (const SSystem::SString* pCommand = element.FindAttribute(u"command")) {
            result.strCommand = *pCommand;
        }
    } else {
        const SSystem::SString* pKey = element.FindAttribute(u"key");
        if (pKey == nullptr || !ParseKeyAssignKey(*pKey, result.nDeviceType, result.nKeyCode)) {
            return false;
        }
    }
    event = result;
    return true;
}

int MGLVirtualInput::LoadInputMapXML(InputMap& table, SSystem::SXMLDocument* pNode) {
    if (pNode == nullptr) {
        return 1;
    }
    // A document is searched for its "filter" element; another node is used as that element,
    // whatever its tag.
    SSystem::SXMLDocument* pFilter = pNode;
    if (pNode->GetNodeType() == SSystem::SXMLDocument::nodeDocument) {
        pFilter = KeyAssignChild(*pNode, u"filter");
        if (pFilter == nullptr) {
            return 1;
        }
    }
    for (uint32_t i = 0; i < pFilter->GetChildCount(); ++i) {
        const SSystem::SXMLDocument* pAssign = pFilter->GetChildAt(i);
        if (pAssign == nullptr || pAssign->GetNodeType() != SSystem::SXMLDocument::nodeElement ||
            pAssign->GetTag() != u"key_assign") {
            continue;
        }
        const SSystem::SXMLDocument* pInput = KeyAssignChild(*pAssign, u"input");
        const SSystem::SXMLDocument* pOutput = KeyAssignChild(*pAssign, u"output");
        InputEvent input, output;
        // An unreadable pair is skipped and the rest still load. Equal input and output are left
        // out, since such an entry would map to itself and run Map's chain up to its cap.
        if (pInput == nullptr || pOutput == nullptr || !ParseInputEventXML(*pInput, input) ||
            !ParseInputEventXML(*pOutput, output) || input == output) {
            continue;
        }
        // Entries add to what the table holds, and a later pair with the same input replaces the
        // earlier.
        table.SetMapEntry(input, output);
    }
    return 0;
}

int MGLVirtualInput::LoadTable(InputMap& table, const char16_t* pwszPath) {
    if (pwszPath == nullptr) {
        return 1;
    }
    SSystem::SFileInterface* pFile =
        SSystem::vslOpenFile(pwszPath, SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ);
    if (pFile == nullptr) {
        return 1;
    }
    SSystem::SXMLDocument doc;
    const bool bFits = pFile->GetLength() <= kMaxKeyAssignFileBytes;
    const int nRead = bFits ? doc.Read(pFile) : 1;
    delete pFile;
    if (nRead != 0) {
        return 1;
    }
    // Locked only after the file is parsed, so input does not wait on the disk, and a failed read
    // keeps the old table. From here the old entries are gone, even if the document has no
    // "filter" element and 1 comes back.
    VirtualInputLock lock(this);
    table.RemoveAll();
    return LoadInputMapXML(table, &doc);
}

int MGLVirtualInput::LoadPrefilter(const char16_t* pwszPath) {
    // This table belongs to the window listener; LoadPostfilter fills the one that PressEvent and
    // ReleaseInputEvent use.
    return LoadTable(m_filter.GetFilterTable(), pwszPath);
}

int MGLVirtualInput::LoadPostfilter(const char16_t* pwszPath) {
    return LoadTable(m_map, pwszPath);
}

}  // namespace MirelGL
