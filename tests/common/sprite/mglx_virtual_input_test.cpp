/*
 * Exercises MGLVirtualInput from its event ordering and mapping tables up to live joystick
 * polling. Presses and releases arrive directly, through the window filter callbacks or from
 * polled devices; the input map then turns them into joystick counters or queued commands, while
 * an event queue records the presses. Key assignment XML fills the same tables. Polling works only
 * between attaching to a window site and detaching from it, so the device tests use scripted
 * devices and a test window.
 */
#include "common/sprite/mglx_virtual_input.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "common/sprite/mglx_sprite.h"
#include "common/system/s_xml_document.h"
#include "mglx_input_device_test.h"
#include "support/input_devices.h"
#include "support/temp_directory.h"

namespace {

using MirelGL::MGLVirtualInput;
using InputEvent = MGLVirtualInput::InputEvent;
using qgx_test::AxisEvent;
using qgx_test::KeyEvent;
using qgx_test::ScriptedInputDevices;

// Device types are 0 for keyboard, 1 for mouse, 2 for joystick, 3 for command and 4 for signal.
// Only command events need the text, so it defaults to empty.
InputEvent Event(int32_t type, int64_t number, int64_t code, const char16_t* command = u"") {
    InputEvent e;
    e.nDeviceType = type;
    e.nDeviceNumber = number;
    e.nKeyCode = code;
    e.strCommand = SSystem::SString(command);
    return e;
}
InputEvent Key(int64_t code) {
    return Event(MGLVirtualInput::deviceKeyboard, 0, code);
}
// The device number comes first here, but GetCounter and the other button calls take the code
// first: Joy(3, 7) is read back with GetCounter(7, 3).
InputEvent Joy(int64_t number, int64_t code) {
    return Event(MGLVirtualInput::deviceJoyStick, number, code);
}

// Bit 20, inside the range 16 to 23 that the mapping treats as modifiers.
constexpr int64_t kShiftFlag = 0x100000;

TEST(MGLVirtualInput, EventOrderIsTypeNumberCodeCommand) {
    const InputEvent ordered[] = {
        Event(0, 0, 5),        Event(0, 1, -7),      Event(1, -3, 0),        Event(3, 0, 0, u"A"),
        Event(3, 0, 0, u"AB"), Event(3, 0, 0, u"B"), Event(4, 0, INT64_MIN), Event(INT32_MAX, 0, 0),
    };
    // Every pair is compared in both directions, so the sign must flip when the arguments are
    // swapped and be zero only for an event against itself. The entry with INT64_MIN comes after
    // all of type 3 because the type decides before the code does.
    for (size_t i = 0; i < std::size(ordered); ++i) {
        for (size_t j = 0; j < std::size(ordered); ++j) {
            const int n = InputEvent::Compare(ordered[i], ordered[j]);
            EXPECT_EQ(n < 0, i < j) << i << " " << j;
            EXPECT_EQ(n == 0, i == j) << i << " " << j;
        }
    }
    // Subtracting these two types in 32 bits would wrap round to 1 and give the wrong sign, so the
    // order has to come from real comparisons.
    EXPECT_LT(InputEvent::Compare(Event(INT32_MIN, 0, 0), Event(INT32_MAX, 0, 0)), 0);
}

TEST(MGLVirtualInput, TableOperationsKeepTheOrder) {
    MGLVirtualInput::InputMap table;
    // SetMapEntry returns the index where the entry ends up in sorted order: key 3 goes to 0, key
    // 1 is put before it at 0, and key 2 lands between them at 1.
    EXPECT_EQ(table.SetMapEntry(Key(3), Joy(0, 1)), 0u);
    EXPECT_EQ(table.SetMapEntry(Key(1), Joy(0, 2)), 0u);
    EXPECT_EQ(table.SetMapEntry(Key(2), Joy(0, 3)), 1u);
    EXPECT_EQ(table.SetMapEntry(Key(2), Joy(0, 9)), 1u);  // replaces
    ASSERT_EQ(table.GetCount(), 3u);
    EXPECT_EQ(table.GetAt(1)->output, Joy(0, 9));
    EXPECT_EQ(table.FindIndex(Key(3)), 2);
    EXPECT_EQ(table.FindIndex(Key(4)), -1);
    // For an input that is absent this is the place where it would go, here the end of the table,
    // while FindIndex reports -1.
    EXPECT_EQ(table.InsertionIndex(Key(4)), 3u);
    table.RemoveMapEntry(Key(1));
    // Removing an input that is no longer there is allowed and changes nothing.
    table.RemoveMapEntry(Key(1));
    EXPECT_EQ(table.GetCount(), 2u);
    // A start past the end is ignored, and a count that runs too far is cut at the end: from keys
    // 2 and 3, removing 100 entries at index 1 leaves key 2.
    table.RemoveMapEntries(5, 1);
    EXPECT_EQ(table.GetCount(), 2u);
    table.RemoveMapEntries(1, 100);
    ASSERT_EQ(table.GetCount(), 1u);
    EXPECT_EQ(table.GetAt(0)->input, Key(2));
}

TEST(MGLVirtualInput, BareKeyFallbackAndModifiedMappingWins) {
    MGLVirtualInput input;
    input.SetMapEntry(input.GetInputMap(), Key(0x41), Joy(0, 4));
    // Shift+A has no entry yet, so the lookup drops the modifier bits and finds the one for plain
    // A. The counter then shows one press in its low bits and bit 31 for a button that is down.
    input.PressInputEvent(Key(0x41 | kShiftFlag));
    EXPECT_EQ(input.GetCounter(4, 0), 0x80000001u);
    input.ReleaseInputEvent(Key(0x41 | kShiftFlag));
    // A release clears bit 31 and keeps the count, so a press that is already over can still be
    // noticed later.
    EXPECT_EQ(input.GetCounter(4, 0), 1u);
    // A mapping of Shift+A of its own wins.
    input.SetMapEntry(input.GetInputMap(), Key(0x41 | kShiftFlag), Joy(0, 5));
    input.PressInputEvent(Key(0x41 | kShiftFlag));
    EXPECT_EQ(input.GetCounter(4, 0), 1u);
    EXPECT_EQ(input.GetCounter(5, 0), 0x80000001u);
    // No fallback without modifier bits 16 to 23.
    InputEvent out;
    // Bit 24 lies outside the modifier range and is not stripped, so the code never becomes plain
    // A.
    EXPECT_FALSE(input.MapInputEvent(Key(0x41 | 0x1000000), out));
    // The queue holds the events as given.
    InputEvent queued;
    ASSERT_EQ(input.GetInputEvent(queued), 0);
    EXPECT_EQ(queued, Key(0x41 | kShiftFlag));
}

TEST(MGLVirtualInput, TheMappedPressQueuesTheMappedEventAndCountsOnce) {
    MGLVirtualInput input;
    input.SetMapEntry(input.GetInputMap(), Key(0x41), Joy(1, 6));
    // Here the event is replaced by its mapping before it is queued, whereas PressInputEvent
    // queues the original and uses the mapping only for counters and commands.
    input.PressMappedInputEvent(Key(0x41));
    input.PressMappedInputEvent(Key(0x42));  // no mapping: queued as given
    EXPECT_EQ(input.GetCounter(6, 1), 0x80000001u);
    InputEvent queued;
    ASSERT_EQ(input.GetInputEvent(queued), 0);
    EXPECT_EQ(queued, Joy(1, 6));
    ASSERT_EQ(input.GetInputEvent(queued), 0);
    EXPECT_EQ(queued, Key(0x42));
    // A result of 1 means the queue is empty.
    EXPECT_EQ(input.GetInputEvent(queued), 1);
}

TEST(MGLVirtualInput, ChainsFollowAndStopAfter256Lookups) {
    MGLVirtualInput::InputMap table;
    table.SetMapEntry(Key(1), Key(2));
    table.SetMapEntry(Key(2), Key(3));
    InputEvent out;
    uint32_t n = 0;
    // The chain is followed to its end: 1 leads to 2 and 2 to 3, and with no entry for 3 that is
    // the output.
    ASSERT_TRUE(table.Map(Key(1), out, &n));
    EXPECT_EQ(out, Key(3));
    EXPECT_EQ(n, 2u);
    // A cycle.
    table.SetMapEntry(Key(10), Key(11));
    table.SetMapEntry(Key(11), Key(10));
    ASSERT_TRUE(table.Map(Key(10), out, &n));
    // The lookup limit is what ends a cycle; Map still succeeds and returns the event it had
    // reached. Since 256 is even, the steps after the first hit come back to 11.
    EXPECT_EQ(n, MGLVirtualInput::kMaxChainLookups);
    EXPECT_EQ(out, Key(11));  // 11 found first, then 256 lookups back and forth
    EXPECT_FALSE(table.Map(Key(99), out, &n));
    EXPECT_EQ(n, 0u);
}

TEST(MGLVirtualInput, CountersCountPressesAndHoldBit31) {
    MGLVirtualInput input;
    input.PressInputEvent(Joy(3, 7));
    // A second press without a release between them is counted too, so the low bits reach 2 while
    // bit 31 stays set.
    input.PressInputEvent(Joy(3, 7));
    EXPECT_EQ(input.GetCounter(7, 3), 0x80000002u);
    EXPECT_TRUE(input.IsJoyButtonPushing(7, 3));
    EXPECT_EQ(input.GetJoyButtonPushed(7, 3), 2u);
    // This clears the count but must not touch bit 31, or a held button would look released.
    input.ResetJoyButtonPushed(7, 3);
    EXPECT_EQ(input.GetCounter(7, 3), 0x80000000u);  // still down
    input.ReleaseInputEvent(Joy(3, 7));
    EXPECT_EQ(input.GetCounter(7, 3), 0u);
    EXPECT_FALSE(input.IsJoyButtonPushing(7, 3));
    // Outside 10 by 36: no counter, still queued.
    input.FlushInputQueue();
    // One step past each edge of the counter table: numbers run from 0 to 9 and codes from 0 to
    // 35. Such events must not write outside it.
    for (const InputEvent& e : {Joy(10, 0), Joy(0, 36), Joy(-1, 0), Joy(0, -1)}) {
        input.PressInputEvent(e);
    }
    EXPECT_EQ(input.GetInputQueueLength(), 4u);
    EXPECT_FALSE(input.IsJoyButtonPushing(36, 0));
    EXPECT_EQ(input.GetJoyButtonPushed(0, 10), 0u);
    input.PressInputEvent(Joy(9, 35));
    input.ResetAllJoyButtonPushed();
    // Unlike the reset of a single button, this one clears bit 31 as well; no release was sent for
    // the button.
    EXPECT_EQ(input.GetCounter(35, 9), 0u);
}

TEST(MGLVirtualInput, EventQueueLimit) {
    // The oldest events are dropped first. With limit 16, pushing codes 0 to 16 leaves 16 events
    // beginning with code 1; with limit 1, only the last of five, code 4, remains.
    struct Case {
        int32_t limit;
        int pushes;
        uint32_t length;
        int64_t firstCode;
    };
    const Case cases[] = {
        {16, 17, 16, 1},
        {1, 5, 1, 4},
        {0, 20, 16, 4},  // 0 is ignored: the default 16 holds
        {3, 2, 2, 0},
        // A negative limit never trims, up to the cap.
        {-1, int(MGLVirtualInput::kMaxQueuedEvents) + 2, MGLVirtualInput::kMaxQueuedEvents, 2},
    };
    for (const Case& c : cases) {
        MGLVirtualInput input;
        input.SetInputQueueLimit(c.limit);
        for (int i = 0; i < c.pushes; ++i) {
            input.PressInputEvent(Key(i));
        }
        EXPECT_EQ(input.GetInputQueueLength(), c.length) << c.limit;
        InputEvent first;
        ASSERT_EQ(input.GetInputEvent(first), 0);
        EXPECT_EQ(first.nKeyCode, c.firstCode) << c.limit;
    }
    MGLVirtualInput input;
    InputEvent untouched = Key(77);
    EXPECT_EQ(input.GetInputEvent(untouched), 1);
    // A failed read leaves the caller's event as it was.
    EXPECT_EQ(untouched, Key(77));
}

TEST(MGLVirtualInput, CommandsByPriorityAndOverwritable) {
    MGLVirtualInput input;
    input.AddCommand(SSystem::SString(u"ID_A"), 1, 1, 0, true);
    // The waiting entry is overwritable and has the same ID, so it takes the new parameter and
    // code but keeps its place and its priority of 0; the 5 passed here has no effect.
    input.AddCommand(SSystem::SString(u"ID_A"), 2, 3, 5, true);   // updates the first
    // Not overwritable, so it is added behind the first ID_A instead of merging with it.
    input.AddCommand(SSystem::SString(u"ID_A"), 9, 9, 0, false);  // a second entry
    input.AddCommand(SSystem::SString(u"menu\\file/ID_HIGH"), 0, 0, 5, false);
    input.AddCommand(SSystem::SString(u"ID_LOW"), 0, 0, -5, false);
    input.AddCommand(SSystem::SString(u"ID_B"), 0, 0, 0, false);
    ASSERT_EQ(input.GetCommandQueueLength(), 5u);
    MGLVirtualInput::Command c;
    ASSERT_EQ(input.GetCommand(c), 0);
    EXPECT_EQ(c.strFullID, u"menu\\file/ID_HIGH");
    // The short ID is what follows the last separator, and both the slash and the backslash count
    // as one.
    EXPECT_EQ(c.strID, u"ID_HIGH");
    ASSERT_EQ(input.GetCommand(c), 0);
    EXPECT_EQ(c.strID, u"ID_A");
    EXPECT_EQ(c.nParam, 2);
    EXPECT_EQ(c.nCode, 3);
    EXPECT_EQ(c.nPriority, 0);
    EXPECT_EQ(c.bOverwritable, 1);
    ASSERT_EQ(input.GetCommand(c), 0);
    EXPECT_EQ(c.nParam, 9);
    ASSERT_EQ(input.GetCommand(c), 0);
    // Commands of equal priority leave in the order they were added, so ID_B follows both ID_A
    // entries.
    EXPECT_EQ(c.strID, u"ID_B");
    ASSERT_EQ(input.GetCommand(c), 0);
    EXPECT_EQ(c.strID, u"ID_LOW");
    EXPECT_EQ(input.GetCommand(c), 1);
    EXPECT_EQ(c.strID, u"ID_LOW");
}

TEST(MGLVirtualInput, CommandQueueIsCappedDroppingTheOldest) {
    MGLVirtualInput input;
    // The oldest command is also the one with the lowest priority, so it waits at the tail.
    // Together with the loop, which starts at 1, it fills the queue exactly to its cap, and the
    // next command forces a drop.
    input.AddCommand(SSystem::SString(u"FIRST"), 0, 0, -5, false);
    for (uint32_t i = 1; i < MGLVirtualInput::kMaxQueuedCommands; ++i) {
        input.AddCommand(SSystem::SString(u"HIGH"), i, 0, 5, false);
    }
    input.AddCommand(SSystem::SString(u"LAST"), 0, 0, 0, false);
    ASSERT_EQ(input.GetCommandQueueLength(), MGLVirtualInput::kMaxQueuedCommands);
    MGLVirtualInput::Command c;
    ASSERT_EQ(input.GetCommand(c), 0);
    EXPECT_EQ(c.strID, u"HIGH");
    // The head of the queue survives the overflow, so making room does not cost the command that
    // is due next.
    EXPECT_EQ(c.nParam, 1);
    bool sawFirst = false, sawLast = false;
    while (input.GetCommand(c) == 0) {
        sawFirst |= c.strID == u"FIRST";
        sawLast |= c.strID == u"LAST";
    }
    EXPECT_FALSE(sawFirst);
    EXPECT_TRUE(sawLast);
}

TEST(MGLVirtualInput, PressOfACommandOutputQueuesTheCommand) {
    MGLVirtualInput input;
    input.SetMapEntry(input.GetInputMap(), Key(0x20),
                      Event(MGLVirtualInput::deviceCommand, 0, 0, u"app/ID_JUMP"));
    // A mapping to a command device turns the key press into a queued command with priority 0 that
    // later ones cannot overwrite.
    input.PressInputEvent(Key(0x20));
    MGLVirtualInput::Command c;
    ASSERT_EQ(input.GetCommand(c), 0);
    EXPECT_EQ(c.strID, u"ID_JUMP");
    EXPECT_EQ(c.nPriority, 0);
    EXPECT_EQ(c.bOverwritable, 0);
}

// One "input" element from its attributes.
bool ParseElement(const char* xml, InputEvent& event) {
    SSystem::SXMLDocument doc;
    const std::string text = std::string("<filter><input ") + xml + "/></filter>";
    if (doc.ReadBytes(reinterpret_cast<const uint8_t*>(text.data()),
                      static_cast<uint32_t>(text.size())) != 0) {
        return false;
    }
    const SSystem::SXMLDocument* filter = doc.GetChildElement(u"filter");
    // Parsing takes the element itself, so the wrapper is unpacked first; a malformed attribute
    // string makes ReadBytes fail and counts as a parse failure too.
    const SSystem::SXMLDocument* element =
        filter != nullptr ? filter->GetChildElement(u"input") : nullptr;
    return element != nullptr && MGLVirtualInput::ParseInputEventXML(*element, event);
}

TEST(MGLVirtualInput, KeyAssignEvents) {
    // Joystick codes 0 to 3 are up, down, left and right, so button n becomes n + 4: button 31
    // gives 35, the last counter, and 32 is refused. Numbers too large for 64 bits are rejected,
    // not wrapped, while 0xFFFFFFFFFFFFFFFF fits and reads as -1. Key names ignore case, device
    // names do not. Names that are not directions give a joystick the keyboard code, as Z does
    // with 0x5A.
    struct Case {
        const char* attributes;
        bool ok;
        int32_t type;
        int64_t number;
        int64_t code;
    };
    const Case cases[] = {
        {R"(device="joystick" key="button:31")", true, 2, 0, 35},
        {R"(device="joystick" device_number="3" key="button : 0")", true, 2, 3, 4},
        {R"(device="joystick" key="button:32")", false, 0, 0, 0},
        {R"(device="joystick" key="button:-1")", false, 0, 0, 0},
        {R"(device="joystick" key="button:18446744073709551616")", false, 0, 0, 0},
        {R"(device="keyboard" key="code:0x1F")", true, 0, 0, 0x1F},
        {R"(device="keyboard" key="code:1Fh")", true, 0, 0, 0x1F},
        {R"(device="keyboard" key="code:123")", true, 0, 0, 123},
        {R"(device="keyboard" key="code:0xFFFFFFFFFFFFFFFF")", true, 0, 0, -1},
        {R"(device="keyboard" key="code:99999999999999999999")", false, 0, 0, 0},
        {R"(device="keyboard" key="code:")", false, 0, 0, 0},
        {R"(device="keyboard" key="ascii:a")", true, 0, 0, 0x61},
        {R"(device="keyboard" key="ascii:")", false, 0, 0, 0},
        {R"(device="keyboard" key="left")", true, 0, 0, 0x25},
        {R"(device="keyboard" key="LEFT")", true, 0, 0, 0x25},
        {R"(device="mouse" key="RClick")", true, 1, 0, 2},
        {R"(device="joystick" key="Left")", true, 2, 0, 2},
        {R"(device="joystick" key="up")", true, 2, 0, 0},
        {R"(device="joystick" key="Right")", true, 2, 0, 3},
        {R"(device="joystick" key="Down")", true, 2, 0, 1},
        {R"(device="joystick" key="Z")", true, 2, 0, 0x5A},
        {R"(device="keyboard" key="Function12")", true, 0, 0, 0x7B},
        {R"(device="keyboard" key="Play")", true, 0, 0, 0xFA},
        {R"(device="keyboard" key="Nothing")", false, 0, 0, 0},
        {R"(device="keyboard" key="")", false, 0, 0, 0},
        {R"(device="keyboard" key="shift:1")", false, 0, 0, 0},
        {R"(device="keyboard")", false, 0, 0, 0},
        {R"(device="Keyboard" key="A")", false, 0, 0, 0},
        {R"(key="A")", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The odd starting code reveals a parser that writes to the event before it knows that the
        // element is valid.
        InputEvent e = Key(-99);
        EXPECT_EQ(ParseElement(c.attributes, e), c.ok) << c.attributes;
        if (c.ok) {
            EXPECT_EQ(e.nDeviceType, c.type) << c.attributes;
            EXPECT_EQ(e.nDeviceNumber, c.number) << c.attributes;
            EXPECT_EQ(e.nKeyCode, c.code) << c.attributes;
        } else {
            EXPECT_EQ(e, Key(-99)) << c.attributes;
        }
    }
    InputEvent e;
    // A command event takes only its command text; the key attribute is ignored and the code stays
    // 0.
    ASSERT_TRUE(ParseElement(R"(device="command" command="ID_APP_EXIT" key="A")", e));
    EXPECT_EQ(e, Event(3, 0, 0, u"ID_APP_EXIT"));
    ASSERT_TRUE(ParseElement(R"(device="signal")", e));
    EXPECT_EQ(e, Event(4, 0, 0));
}

// Only two entries should result. X maps to itself, C has no output, V names an unknown device and
// the "other" element is not a key_assign, so these are all skipped. The two LClick entries share
// an input, and the later one replaces the earlier.
constexpr char kKeyAssignDocument[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<filter>
  <key_assign>
    <input device="keyboard" key="Z"/>
    <output device="joystick" device_number="0" key="button:0"/>
  </key_assign>
  <key_assign>
    <input device="keyboard" key="X"/>
    <output device="keyboard" key="X"/>
  </key_assign>
  <key_assign>
    <input device="keyboard" key="C"/>
  </key_assign>
  <key_assign>
    <input device="keyboard" key="V"/>
    <output device="pad" key="A"/>
  </key_assign>
  <other><input device="keyboard" key="B"/><output device="joystick" key="Up"/></other>
  <key_assign>
    <input device="mouse" key="LClick"/>
    <output device="joystick" key="button:1"/>
  </key_assign>
  <key_assign>
    <input device="mouse" key="LClick"/>
    <output device="command" command="ID_FIRE"/>
  </key_assign>
</filter>
)";

TEST(MGLVirtualInput, KeyAssignDocumentLoads) {
    SSystem::SXMLDocument doc;
    // One is subtracted to leave out the terminating null, which is not part of the XML.
    ASSERT_EQ(doc.ReadBytes(reinterpret_cast<const uint8_t*>(kKeyAssignDocument),
                            sizeof(kKeyAssignDocument) - 1),
              0);
    MGLVirtualInput::InputMap table;
    ASSERT_EQ(MGLVirtualInput::LoadInputMapXML(table, &doc), 0);
    ASSERT_EQ(table.GetCount(), 2u);
    EXPECT_EQ(*table.FindOutput(Key(0x5A)), Joy(0, 4));
    EXPECT_EQ(*table.FindOutput(Event(1, 0, 1)), Event(3, 0, 0, u"ID_FIRE"));
    // The "filter" element itself may be given.
    MGLVirtualInput::InputMap table2;
    EXPECT_EQ(MGLVirtualInput::LoadInputMapXML(table2, doc.GetChildElement(u"filter")), 0);
    EXPECT_EQ(table2.GetCount(), 2u);
    // A document without "filter".
    SSystem::SXMLDocument other;
    const char text[] = "<keys/>";
    ASSERT_EQ(other.ReadBytes(reinterpret_cast<const uint8_t*>(text), sizeof(text) - 1), 0);
    EXPECT_EQ(MGLVirtualInput::LoadInputMapXML(table2, &other), 1);
    // The failed load left the entries of the previous one in place.
    EXPECT_EQ(table2.GetCount(), 2u);
}

TEST(MGLVirtualInput, KeyAssignFilesReplaceTheTableOrLeaveIt) {
    qgx_test::TempDirectory dir;
    const std::string good = dir / "keys.xml";
    const std::string bad = dir / "broken.xml";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // any load reads it.
    std::ofstream(good) << kKeyAssignDocument;
    std::ofstream(bad) << "<filter></wrong>";
    auto u16 = [](const std::string& s) { return SSystem::SString(s.c_str()); };
    MGLVirtualInput input;
    input.SetMapEntry(input.GetInputMap(), Key(1), Key(2));
    // The postfilter is the input map and the prefilter is the filter table. A load that fails,
    // whether the file is missing or malformed, must keep the entry set above.
    EXPECT_EQ(input.LoadPostfilter(u16(dir / "missing.xml")), 1);
    EXPECT_EQ(input.LoadPostfilter(u16(bad)), 1);
    EXPECT_EQ(input.GetInputMap().GetCount(), 1u);
    ASSERT_EQ(input.LoadPostfilter(u16(good)), 0);
    EXPECT_EQ(input.GetInputMap().GetCount(), 2u);
    // A successful load replaces the table and does not merge into it, so the old key is gone.
    EXPECT_EQ(input.GetInputMap().FindIndex(Key(1)), -1);
    ASSERT_EQ(input.LoadPrefilter(u16(good)), 0);
    EXPECT_EQ(input.GetFilterTable().GetCount(), 2u);
    // A file past the size cap is not read.
    const std::string big = dir / "big.xml";
    {
        // The inner scope closes the stream before the file is loaded.
        std::ofstream out(big);
        out << kKeyAssignDocument;
        // The padding alone equals the cap, so with the document the file is over it. Trailing
        // blanks are valid XML, which leaves the size as the only reason to refuse it.
        out << std::string(MGLVirtualInput::kMaxKeyAssignFileBytes, ' ');
    }
    input.SetMapEntry(input.GetInputMap(), Key(1), Key(2));
    EXPECT_EQ(input.LoadPostfilter(u16(big)), 1);
    // Two entries from the good file plus the one just added; a load of the big file would have
    // brought this back to 2.
    EXPECT_EQ(input.GetInputMap().GetCount(), 3u);
    // Z raises joystick 0's first button.
    input.PressInputEvent(Key(0x5A));
    EXPECT_EQ(input.GetJoyButtonPushed(4, 0), 1u);
}

// A window sprite stand-in: a sprite, a window and the two post listeners.
class TestWindowSite : public MirelGL::MGLVirtualInputWindowSite {
public:
    MirelGL::MGLSprite* GetSprite() override { return &m_sprite; }
    MirelGL::MGLAbstractWindow* GetWindow() override { return &m_window; }
    void SetPostMouseListener(MirelGL::MGLSpriteMouseListener* p) override { m_mouse = p; }
    void SetPostKeyListener(MirelGL::MGLSpriteKeyListener* p) override { m_key = p; }

    MirelGL::MGLSprite m_sprite;
    qgx_test::JoyStickTestWindow m_window;
    // Holding the listeners by reference lets the test see which ones are attached, and that
    // detaching puts null back.
    SSystem::SSmartReference<MirelGL::MGLSpriteMouseListener> m_mouse;
    SSystem::SSmartReference<MirelGL::MGLSpriteKeyListener> m_key;
};

TEST(MGLVirtualInput, AttachPollsJoysticksIntoPressesAndDetachUndoesIt) {
    ScriptedInputDevices devices;
    const uint64_t stick = ScriptedInputDevices::Plug(qgx_test::PlainJoystickDescription());
    const uint64_t pad = ScriptedInputDevices::Plug(qgx_test::StandardPadDescription());
    TestWindowSite site;
    MGLVirtualInput input;
    // The start value of 9 shows that a failed call still writes zero to the output instead of
    // leaving stale positions.
    float axes[4] = {9, 9, 9, 9};
    EXPECT_FALSE(input.GetAnalogJoyPosition(axes, 0));  // not captured yet
    EXPECT_EQ(axes[0], 0.0f);
    // Polling reports 1 as long as no capture is held, before attaching and again after detaching.
    EXPECT_EQ(input.PollJoyStick(), 1);
    input.AttachPostListenerToWindow(&site);
    EXPECT_TRUE(input.IsCaptured());
    EXPECT_EQ(site.m_mouse.Get(), &input.GetInputFilter());
    EXPECT_EQ(site.m_key.Get(), &input.GetInputFilter());
    EXPECT_EQ(site.m_sprite.GetTimerCount(), 1u);
    // Each connected device sets the bit of its number: 1 for joystick 0 and 4 for the pad, which
    // appears as number 2.
    EXPECT_EQ(input.GetConnectedMask(), 0x5u);   // joystick 0 and pad user 0
    EXPECT_EQ(input.GetInputQueueLength(), 0u);  // first sight reports nothing

    // x from 512 to 153 (-0.70): press 2; then to 870 (+0.70): release 2,
    // press 3; the first button: press 4.
    ASSERT_TRUE(ScriptedInputDevices::Send(stick, {AxisEvent(Platform::kInputAxisX, 153)}));
    ASSERT_EQ(input.PollJoyStick(), 0);
    EXPECT_EQ(input.GetCounter(2, 0), 0x80000001u);
    ASSERT_TRUE(ScriptedInputDevices::Send(stick, {AxisEvent(Platform::kInputAxisX, 870),
                                                   KeyEvent(Platform::kInputButtonJoystick, 1)}));
    // The window's joystick command polls too.
    EXPECT_TRUE(input.GetInputFilter().OnCommand(
        &site.m_sprite, SSystem::SString(u"ID_WINDOW_POLL_JOY_STICK"), 0, 0, 0, false));
    EXPECT_EQ(input.GetCommandQueueLength(), 0u);
    EXPECT_EQ(input.GetCounter(2, 0), 1u);
    EXPECT_EQ(input.GetCounter(3, 0), 0x80000001u);
    EXPECT_EQ(input.GetCounter(4, 0), 0x80000001u);
    // Only presses are queued. The swing from left to right also released code 2, and that shows
    // in the counter but not here.
    const InputEvent expected[] = {Joy(0, 2), Joy(0, 3), Joy(0, 4)};
    for (const InputEvent& e : expected) {
        InputEvent got;
        ASSERT_EQ(input.GetInputEvent(got), 0);
        EXPECT_EQ(got, e);
    }
    // The pad: A is bit 12, the stick pushed up is code 0.
    ASSERT_TRUE(ScriptedInputDevices::Send(
        pad, {KeyEvent(Platform::kInputButtonSouth, 1), AxisEvent(Platform::kInputAxisY, -32768)}));
    ASSERT_EQ(input.PollJoyStick(), 0);
    EXPECT_EQ(input.GetCounter(12, 2), 0x80000001u);
    EXPECT_EQ(input.GetCounter(0, 2), 0x80000001u);
    MirelGL::UI::MGLJoyStick::JoyState state{};
    ASSERT_TRUE(input.GetJoyState(&state, 2));
    // Button code 12 is bit 12, 0x1000. The stick direction raised a counter but adds nothing to
    // this mask.
    EXPECT_EQ(state.buttons, 0x1000u);
    ASSERT_TRUE(input.GetAnalogJoyPosition(axes, 0));
    EXPECT_GT(axes[0], 0.7f);
    // Number 10 is past the last joystick and number 1 is not connected; both are refused in the
    // same way.
    EXPECT_FALSE(input.GetAnalogJoyPosition(axes, 10));
    EXPECT_FALSE(input.GetAnalogJoyPosition(axes, 1));
    // Unplugged: not connected, nothing reported.
    ScriptedInputDevices::Unplug(pad);
    ASSERT_EQ(input.PollJoyStick(), 0);
    EXPECT_EQ(input.GetConnectedMask(), 0x1u);
    EXPECT_FALSE(input.GetJoyState(&state, 2));

    // The polling timer polls.
    ASSERT_TRUE(ScriptedInputDevices::Send(stick, {KeyEvent(Platform::kInputButtonJoystick, 0)}));
    // Returning false keeps the timer running on the sprite.
    EXPECT_FALSE(input.GetPollingTimer()->OnTimer(&site.m_sprite, 16));
    EXPECT_EQ(input.GetCounter(4, 0), 1u);

    input.DetachPostListenerToWindow(&site, __FILE__, __LINE__);
    EXPECT_FALSE(input.IsCaptured());
    EXPECT_EQ(site.m_mouse.Get(), nullptr);
    EXPECT_EQ(site.m_key.Get(), nullptr);
    EXPECT_EQ(site.m_sprite.GetTimerCount(), 0u);
    EXPECT_EQ(input.GetPollingTimer(), nullptr);
    EXPECT_EQ(input.PollJoyStick(), 1);
    // The capture is free again.
    EXPECT_EQ(Platform::CaptureJoystick(site.m_window.GetNative(), 0, 15, false),
              Platform::kInputDeviceOk);
    // The direct capture above belongs to the test, not to the input object, so it is given back
    // here for the tests that follow.
    Platform::ReleaseJoystickCapture(0);
}

TEST(MGLVirtualInput, LateCaptureIsPendingUntilReady) {
    ScriptedInputDevices devices;
    ScriptedInputDevices::Plug(qgx_test::PlainJoystickDescription());
    TestWindowSite site;
    // In this mode the window holds back the requested work until RunLater is called, which
    // imitates a window that is not ready at attach time.
    site.m_window.SetMode(qgx_test::JoyStickTestWindow::Mode::Later);
    MGLVirtualInput input;
    input.AttachPostListenerToWindow(&site);
    EXPECT_FALSE(input.IsCaptured());
    EXPECT_TRUE(input.IsCapturePending());
    EXPECT_EQ(input.PollJoyStick(), 1);
    site.m_window.RunLater();
    // The capture is seen as complete at this poll, after which the pending state is over.
    EXPECT_EQ(input.PollJoyStick(), 0);
    EXPECT_TRUE(input.IsCaptured());
    EXPECT_FALSE(input.IsCapturePending());
    // Nothing calls RunLater after this point, so the window goes back to immediate mode before
    // detaching.
    site.m_window.SetMode(qgx_test::JoyStickTestWindow::Mode::Now);
    input.DetachPostListenerToWindow(&site);
}

TEST(MGLVirtualInput, FilterCallbacksPressReleaseAndQueue) {
    MGLVirtualInput input;
    MGLVirtualInput::InputFilter& filter = input.GetInputFilter();
    input.SetMapEntry(input.GetInputMap(), Event(1, 0, 38), Joy(0, 7));
    input.SetMapEntry(input.GetInputMap(), Key(0x41), Joy(1, 4));
    // Wheel -120: press and release of code 38 at once.
    EXPECT_FALSE(filter.OnMouseWheel(nullptr, -120, 0, 0, 0));
    EXPECT_EQ(input.GetCounter(7, 0), 1u);
    EXPECT_FALSE(filter.OnMouseWheel(nullptr, 0, 0, 0, 0));
    EXPECT_FALSE(filter.OnMouseWheel(nullptr, 256, 0, 0, 0));
    // Keys carry their modifier bits; the other flag bits are dropped.
    EXPECT_FALSE(filter.OnKeyDown(nullptr, 0x10041, 0x12100000));
    EXPECT_EQ(input.GetCounter(4, 1), 0x80000001u);
    // The release comes without the modifier and still reaches the same counter, so letting go of
    // Shift first does not leave the button stuck.
    EXPECT_FALSE(filter.OnKeyUp(nullptr, 0x41, 0));
    EXPECT_EQ(input.GetCounter(4, 1), 1u);
    EXPECT_FALSE(filter.OnLButtonDown(nullptr, 0, 0, 0));
    EXPECT_FALSE(filter.OnLButtonUp(nullptr, 0, 0, 0));
    EXPECT_FALSE(filter.OnRButtonDown(nullptr, 0, 0, 0));
    // The middle button and the double click add no event to the expected list below.
    EXPECT_FALSE(filter.OnMButtonDown(nullptr, 0, 0, 0));
    EXPECT_FALSE(filter.OnLButtonDblClk(nullptr, 0, 0, 0));
    const InputEvent expected[] = {Event(1, 0, 38), Event(1, 0, 40), Key(0x100041), Event(1, 0, 1),
                                   Event(1, 0, 2)};
    for (const InputEvent& e : expected) {
        InputEvent got;
        ASSERT_EQ(input.GetInputEvent(got), 0);
        EXPECT_EQ(got, e);
    }
    EXPECT_EQ(input.GetInputQueueLength(), 0u);
    // Commands are queued with their own values, and consumed.
    EXPECT_TRUE(filter.OnCommand(nullptr, SSystem::SString(u"ID_EDIT_COPY"), 4, 5, 1, true));
    MGLVirtualInput::Command c;
    ASSERT_EQ(input.GetCommand(c), 0);
    EXPECT_EQ(c.nParam, 4);
    EXPECT_EQ(c.nCode, 5);
    EXPECT_EQ(c.nPriority, 1);
    EXPECT_EQ(c.bOverwritable, 1);
    // A filter-table hit without a target sprite changes nothing.
    input.SetMapEntry(input.GetFilterTable(), Key(0x42), Key(0x43));
    // The mapped key would go to a target sprite. With none, the original key is queued and the
    // filter table can only be queried through MapFilterEvent.
    EXPECT_FALSE(filter.OnKeyDown(nullptr, 0x42, 0));
    InputEvent got;
    ASSERT_EQ(input.GetInputEvent(got), 0);
    EXPECT_EQ(got, Key(0x42));
    InputEvent out;
    EXPECT_TRUE(filter.MapFilterEvent(Key(0x42), out));
    EXPECT_EQ(out, Key(0x43));
}

TEST(MGLVirtualInput, PollingTimerDropsItselfOnceTheInputIsGone) {
    // Held by pointer so that it can be destroyed while the timer still exists.
    auto input = std::make_unique<MGLVirtualInput>();
    MGLVirtualInput::PollingTimer timer(input.get());
    EXPECT_FALSE(timer.OnTimer(nullptr, 16));
    input.reset();
    // The timer notices that its input is gone and returns true, which asks for its removal,
    // instead of polling a destroyed object.
    EXPECT_TRUE(timer.OnTimer(nullptr, 16));
}

TEST(MGLVirtualInput, LockProtocol) {
    MGLVirtualInput input;
    // Locking goes through the process-wide mutex, so each lock taken in this test must be matched
    // or it stays held after the test.
    EXPECT_EQ(input.GetLockObject(), static_cast<SSystem::SMutex*>(SSystem::g_mutexGlobal));
    EXPECT_EQ(input.GetLockDepth(), 0u);
    ASSERT_EQ(input.Lock(-1), 0u);
    ASSERT_EQ(input.LockAtSource(__FILE__, __LINE__, 10), 0u);
    EXPECT_EQ(input.GetLockDepth(), 2u);
    // UnlockAll returns the depth it gave up, and Relock takes that number to restore the same
    // nesting.
    EXPECT_EQ(input.UnlockAll(), 2u);
    EXPECT_EQ(input.GetLockDepth(), 0u);
    input.Relock(2);
    EXPECT_EQ(input.GetLockDepth(), 2u);
    input.Unlock();
    input.Unlock();
    EXPECT_EQ(input.GetLockDepth(), 0u);
}

TEST(MGLVirtualInput, MadeByName) {
    // The class is created from its registered name alone, and the cast confirms that the factory
    // returned the right type; the caller owns the object.
    std::unique_ptr<VSLObject> object(
        MirelGL::MGLObject::CreateObject(u"MirelGL::MGLVirtualInput"));
    ASSERT_NE(object, nullptr);
    EXPECT_NE(vslDynamicCast<MGLVirtualInput>(object.get()), nullptr);
}

}  // namespace
