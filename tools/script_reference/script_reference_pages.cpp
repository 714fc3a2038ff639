// The script class reference: the tables of engine callbacks and input
// codes, and the pages (see the header).
#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <string>

#include "common/graphics/window/mgl_abstract_window.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_member_array.h"
#include "common/script/od_virtual_machine.h"
#include "script_reference/script_reference.h"

namespace ScriptReference {

using Ondrel::ODClass;
using Ondrel::ODContext;
using Ondrel::ODVirtualMachine;

namespace {

// The methods the engine calls on script objects, by the code that calls
// them: the event adaptors (ODEventAdaptor::Dispatch), the dialog's event
// calls, the thread's start and the runtime's finalizer call.
constexpr EngineCallback kEngineCallbacks[] = {
    {"Object", "finalize",
     "when the object goes (its last reference was released), before its members are "
     "released; a script class overrides it to let go of what it holds"},
    {"Runnable", "run", "run by a `Thread` made with this object as its target, on that thread"},
    {"Thread", "run",
     "run on the new thread by `start()`; a derived class overrides it (the default runs the "
     "target's `run`)"},
    {"SpriteTimer", "onTimer",
     "at every frame tick of a sprite it was added to (`Sprite.addTimer`), with the tick's "
     "milliseconds; true: the sprite drops the timer"},
    {"SpriteMouseListener", "onMouseMove", "the pointer moved over the sprite; true: handled"},
    {"SpriteMouseListener", "onMouseLeave", "the pointer left the sprite"},
    {"SpriteMouseListener", "onMouseWheel",
     "the wheel turned over the sprite (one notch is 256); true: handled"},
    {"SpriteMouseListener", "onLButtonDown", "the left button went down; true: handled"},
    {"SpriteMouseListener", "onLButtonUp", "the left button went up; true: handled"},
    {"SpriteMouseListener", "onLButtonDblClk", "the left button was double-clicked; true: handled"},
    {"SpriteMouseListener", "onRButtonDown", "the right button went down; true: handled"},
    {"SpriteMouseListener", "onRButtonUp", "the right button went up; true: handled"},
    {"SpriteMouseListener", "onRButtonDblClk",
     "the right button was double-clicked; true: handled"},
    {"SpriteMouseListener", "onMButtonDown", "the middle button went down; true: handled"},
    {"SpriteMouseListener", "onMButtonUp", "the middle button went up; true: handled"},
    {"SpriteMouseListener", "onMButtonDblClk",
     "the middle button was double-clicked; true: handled"},
    {"SpriteMouseListener", "afterLButtonDown",
     "the left button went down and no sprite handled it; true: handled"},
    {"SpriteMouseListener", "afterLButtonUp",
     "the left button went up and no sprite handled it; true: handled"},
    {"SpriteMouseListener", "afterLButtonDblClk",
     "the left button was double-clicked and no sprite handled it; true: handled"},
    {"SpriteMouseListener", "afterRButtonDown",
     "the right button went down and no sprite handled it; true: handled"},
    {"SpriteMouseListener", "afterRButtonUp",
     "the right button went up and no sprite handled it; true: handled"},
    {"SpriteMouseListener", "afterRButtonDblClk",
     "the right button was double-clicked and no sprite handled it; true: handled"},
    {"SpriteMouseListener", "afterMButtonDown",
     "the middle button went down and no sprite handled it; true: handled"},
    {"SpriteMouseListener", "afterMButtonUp",
     "the middle button went up and no sprite handled it; true: handled"},
    {"SpriteMouseListener", "afterMButtonDblClk",
     "the middle button was double-clicked and no sprite handled it; true: handled"},
    {"SpriteKeyListener", "onKeyDown",
     "a key went down while the sprite has the keys: a key code of [input.md](input.md#key-codes) "
     "and the [modifier flags](input.md#key-modifier-flags); true: handled"},
    {"SpriteKeyListener", "onKeyUp",
     "a key went up (same arguments as `onKeyDown`); true: handled"},
    {"SpriteKeyListener", "onChar", "a character was typed (one UTF-16 unit); true: handled"},
    {"SpriteKeyListener", "onStartComposition",
     "the input method starts a composition; the script may fill the form record; true: handled"},
    {"SpriteKeyListener", "onEndComposition", "the input method's composition ended"},
    {"SpriteKeyListener", "onCompositionString",
     "the text being composed changed (the record holds it); true: handled"},
    {"SpriteKeyListener", "onCommand",
     "a named command reached the sprite (a menu item, `ID_APP_EXIT`, ...); true: handled"},
    {"ButtonSprite.Listener", "onButtonPushed",
     "the button was pushed (again while it repeats: `fRepeat`); true: handled"},
    {"ButtonSprite.Listener", "onChangedButtonStatus",
     "the button's status changed (with status notification on)"},
    {"ButtonSprite.Listener", "onBeginDrag",
     "a drag of the button began (with dragging enabled), at that offset"},
    {"SoundPlayer.Listener", "onStream",
     "the player of a streamed sound wants its next block (`write` it), on the player's refill "
     "thread"},
    {"Dialog", "onInitDialog", "the dialog was made, before it shows"},
    {"Dialog", "onCancel", "the dialog is being cancelled; true keeps it open"},
    {"Dialog", "onItemCallback",
     "an item of the dialog reported an event (the item and the event code); the truth value "
     "is the item callback's answer to the dialog"},
};

// What a method does where its signature leaves a game maker guessing: the
// units, ranges and flags of the calls a small game makes.
constexpr MethodNote kMethodNotes[] = {
    {"Sprite", "addTimer",
     "the timer's `onTimer` runs at every frame tick of the window (the script keeps its own "
     "reference to the timer for as long as it shall run)"},
    {"Sprite", "attachAnimation",
     "shows the image in the sprite; the sprite keeps using that image, so a script that "
     "paints into it again calls `postUpdate()` to show the new picture"},
    {"Sprite", "detachChild", "takes the child out of the tree; it is no longer drawn"},
    {"Sprite", "getPosition", "the point that `setPosition` placed, in the parent's pixels"},
    {"Sprite", "isAction",
     "true while an action (`setActionLinearTo`, `addAction`) is moving the sprite"},
    {"Sprite", "loadImage",
     "reads a picture file (PNG, JPEG) through the environment's mounts; false when it "
     "cannot (`-v` says why)"},
    {"Sprite", "postUpdate", "asks for the sprite to be painted again (its image changed)"},
    {"Sprite", "setActionLinearTo",
     "moves the sprite from its present values over `msecDuration` milliseconds to the "
     "transparency `nTransparency` (0 opaque, 256 invisible) and, when given, to the position "
     "`vPos` and the zoom `vZoom`; `a0` and `a1` shape the curve (0, 0, the default: easing in "
     "and out; 1, 1: an even speed); returns the action, which ends by itself (`isAction()` "
     "becomes false)"},
    {"Sprite", "setCenterPosition",
     "the point of the sprite's image (in its pixels, 0, 0 at first: the top left corner) that "
     "`setPosition` places and that rotation and zoom turn about"},
    {"Sprite", "setPosition",
     "places the sprite's centre point (`setCenterPosition`) at x, y in the parent's pixels"},
    {"Sprite", "setRotation", "the angle in degrees"},
    {"Sprite", "setTransparency", "0 opaque to 256 invisible"},
    {"Randomizer", "initSeed",
     "starts the fixed sequence of `quickInt` and `quickFloat` that this seed gives"},
    {"Randomizer", "quickInt", "the next number of the sequence, from 0 to `nRange` - 1"},
    {"Randomizer", "quickFloat",
     "the next number of the sequence, from 0 up to (not including) `nRange`"},
    {"Randomizer", "randomize",
     "a number from 0 to `nRange` - 1, after stirring in the high-resolution counter (another "
     "number every run)"},
    {"AudioPlayer", "open",
     "opens a sound file (WAV, Ogg, FLAC, MP3) through the environment's mounts; `nFlags` is "
     "one of the `modeOpen...` constants (0: the player chooses); false when no decoder reads "
     "it (`-v` says why)"},
    {"AudioPlayer", "play", "starts playing from the position (`seekPosition(0)`: from the start)"},
    {"AudioPlayer", "setLoop",
     "makes the sound loop from `nEnd` back to `nStart` until `stop()`, in samples at "
     "`getSampleFrequency()` (-1, -1: the whole sound, its end joined to its start without a "
     "gap); call it after `open`, before or while playing"},
    {"AudioPlayer", "getPosition", "in samples at `getSampleFrequency()`"},
    {"AudioPlayer", "seekPosition", "in samples at `getSampleFrequency()`"},
    {"AudioPlayer", "getTotalLength", "the sound's length in samples at `getSampleFrequency()`"},
    {"MovieSprite", "openMovieFile",
     "opens a movie through the environment's mounts: the engine's own movie files, and any "
     "other format FFmpeg reads; false when none reads it (`-v` says why)"},
    {"MovieSprite", "playMovie",
     "starts the movie; the sprite shows its frames (`playDrawDirect`: the player draws "
     "straight into the window)"},
    {"MovieSprite", "setMovieLoop",
     "makes the movie loop from `nEnd` back to `nStart`, in the units of `getMoviePosition()` "
     "(`getMovieFrequency()` a second; -1, -1: the whole movie); call it after `openMovieFile`"},
    {"PaintContext", "attachTargetImage",
     "paints into `pImage` from now on (`pZBuffer` null: no depth buffer) until "
     "`detachTargetImage()`"},
    {"PaintContext", "fillClearTarget",
     "fills the whole target with `argb` (opaque black by default)"},
    {"PaintContext", "fillPolygon",
     "fills the polygon of the first `count` points of `vertices`, an array of records made "
     "with `new Vector2D(new ArrayBuffer(8 * count))` (`vertices[i].x`), in the colour `argb`"},
    {"Image", "createImage",
     "a new image of `width` x `height` pixels (format 0 and depth 32: 32-bit ARGB)"},
    {"WindowSprite", "createWindow",
     "makes and shows the window, its client area `width` x `height` pixels, with the `flag...` "
     "constants (`flagAllowClose`: the close button sends `ID_APP_EXIT` to the key listener); "
     "from then on the window's own thread ticks the timers and paints the tree"},
    {"WindowSprite", "processUserInput",
     "hands the window's waiting input to the listeners on this thread and returns once the "
     "queue is empty; a game's waiting loop sleeps between calls"},
};

// The key codes of the window layer's key table (keys without a code send
// none).
constexpr KeyCode kKeyCodes[] = {
    {"VK_BACK", 0x08, "Backspace"},
    {"VK_TAB", 0x09, "Tab (also Shift+Tab)"},
    {"VK_CLEAR", 0x0C, "Clear"},
    {"VK_RETURN", 0x0D, "Enter, keypad Enter"},
    {"VK_SHIFT", 0x10, "either Shift"},
    {"VK_CONTROL", 0x11, "either Ctrl"},
    {"VK_MENU", 0x12, "either Alt (or Meta)"},
    {"VK_PAUSE", 0x13, "Pause"},
    {"VK_CAPITAL", 0x14, "Caps Lock (Eisu on a Japanese keyboard)"},
    {"VK_KANJI", 0x19, "Kanji"},
    {"VK_ESCAPE", 0x1B, "Escape"},
    {"VK_CONVERT", 0x1C, "Henkan"},
    {"VK_NONCONVERT", 0x1D, "Muhenkan"},
    {"VK_SPACE", 0x20, "Space"},
    {"VK_PRIOR", 0x21, "Page Up (keypad too)"},
    {"VK_NEXT", 0x22, "Page Down (keypad too)"},
    {"VK_END", 0x23, "End (keypad too)"},
    {"VK_HOME", 0x24, "Home (keypad too)"},
    {"VK_LEFT", 0x25, "Left arrow (keypad too)"},
    {"VK_UP", 0x26, "Up arrow (keypad too)"},
    {"VK_RIGHT", 0x27, "Right arrow (keypad too)"},
    {"VK_DOWN", 0x28, "Down arrow (keypad too)"},
    {"VK_SELECT", 0x29, "Select"},
    {"VK_EXECUTE", 0x2B, "Execute"},
    {"VK_SNAPSHOT", 0x2C, "Print Screen"},
    {"VK_INSERT", 0x2D, "Insert (keypad too)"},
    {"VK_DELETE", 0x2E, "Delete (keypad too)"},
    {"VK_HELP", 0x2F, "Help"},
    {"'0' ... '9'", 0x30, "the digit keys: 0x30 to 0x39"},
    {"'A' ... 'Z'", 0x41, "the letter keys, with or without Shift: 0x41 to 0x5A"},
    {"VK_LWIN", 0x5B, "left Super (Windows) key"},
    {"VK_RWIN", 0x5C, "right Super (Windows) key"},
    {"VK_APPS", 0x5D, "Menu"},
    {"VK_NUMPAD0 ... VK_NUMPAD9", 0x60, "keypad digits with Num Lock on: 0x60 to 0x69"},
    {"VK_MULTIPLY", 0x6A, "keypad *"},
    {"VK_ADD", 0x6B, "keypad +"},
    {"VK_SEPARATOR", 0x6C, "keypad separator"},
    {"VK_SUBTRACT", 0x6D, "keypad -"},
    {"VK_DECIMAL", 0x6E, "keypad ."},
    {"VK_DIVIDE", 0x6F, "keypad /"},
    {"VK_F1 ... VK_F24", 0x70, "function keys: 0x70 to 0x87"},
    {"VK_NUMLOCK", 0x90, "Num Lock"},
    {"VK_SCROLL", 0x91, "Scroll Lock"},
    {"VK_OEM_1", 0xBA, "the key of ; or :"},
    {"VK_OEM_PLUS", 0xBB, "the key of = or +"},
    {"VK_OEM_COMMA", 0xBC, "the key of , or <"},
    {"VK_OEM_MINUS", 0xBD, "the key of - or _"},
    {"VK_OEM_PERIOD", 0xBE, "the key of . or >"},
    {"VK_OEM_2", 0xBF, "the key of / or ?"},
    {"VK_OEM_3", 0xC0, "the key of `, ~ or @"},
    {"VK_OEM_4", 0xDB, "the key of [ or {"},
    {"VK_OEM_5", 0xDC, "the key of \\, | or the yen sign"},
    {"VK_OEM_6", 0xDD, "the key of ] or }"},
    {"VK_OEM_7", 0xDE, "the key of ', \" or ^"},
    {"VK_OEM_COPY", 0xF2, "Hiragana/Katakana"},
    {"VK_OEM_AUTO", 0xF3, "Zenkaku/Hankaku"},
    {"VK_OEM_ENLW", 0xF4, "Zenkaku"},
};

// The bits of the key events' nFlags and of the pointer events' nFlags,
// from the window interface's own constants.
constexpr PointerFlag kPointerFlags[] = {
    {"button: left", MirelGL::mouseButtonLeft << MirelGL::mouseButtonShift,
     "bits 16-23 hold the button: 0 left"},
    {"button: right", MirelGL::mouseButtonRight << MirelGL::mouseButtonShift, "1 right"},
    {"button: middle", MirelGL::mouseButtonMiddle << MirelGL::mouseButtonShift, "2 middle"},
    {"touch point", uint64_t{1} << MirelGL::mouseTouchShift,
     "bits 24-31 are 1 for a touch point, whose index stands in bits 0-15"},
};

constexpr PointerFlag kKeyFlags[] = {
    {"Caps Lock", MirelGL::keyCapsLock, "Caps Lock is on"},
    {"Shift", MirelGL::keyShift, "a Shift key is held"},
    {"Ctrl", MirelGL::keyCtrl, "a Ctrl key is held"},
    {"Alt", MirelGL::keyAlt, "an Alt key is held"},
};

const std::array<PageSpec, 7> kPages = {{
    {"runtime.md",
     "Runtime classes",
     "the classes built into every script machine: values, `String`, `Array`, `HashMap`, "
     "`Function`, `Exception` and the named exceptions, the typed pointers",
     {"../script-library.md"}},
    {"system.md",
     "System, text and checksum classes",
     "`System`, `Console`, `Math`, `Date`, `File`, the streams, threads, string parsing, "
     "checksums, random numbers and the cipher streams",
     {"../script-library.md", "../script-classes.md"}},
    {"files-and-network.md",
     "Files and network classes",
     "buffered and archive files and HTTP",
     {"../script-classes.md"}},
    {"graphics.md",
     "Graphics classes",
     "2D values, fonts and lettering, `Image`, `PaintContext`",
     {"../script-engine-classes.md"}},
    {"sprites-and-ui.md",
     "Sprite and user-interface classes",
     "sprites, their timers, listeners and actions, compositions and sprite kinds, skins, "
     "`Window`, `Dialog`",
     {"../script-engine-classes.md"}},
    {"media.md",
     "Media classes",
     "sound players and audio and video streams",
     {"../script-engine-classes.md", "../sound-and-movies.md"}},
    {"3d.md",
     "3D classes",
     "3D values, textures, materials and `ModelBuffer`",
     {"../script-engine-classes.md"}},
}};

// The input page is not a class page.
const PageSpec kInputPage = {
    "input.md",
    "Key codes and input flags",
    "the key codes and modifier flags of the key events, the pointer flags of the mouse events",
    {"../windows.md", "../script-engine-classes.md"}};

// The class groups' names, in ODVirtualMachine::ClassGroup order, and the
// page of each.
struct GroupInfo {
    const char* pszName;
    int32_t nPage;
};
constexpr GroupInfo kGroups[ODVirtualMachine::kClassGroupCount] = {
    {"string-parsing", 1}, {"system", 1}, {"checksum", 1}, {"files", 2},        {"graphics", 3},
    {"sprites", 4},        {"media", 5},  {"3D", 6},       {"compositions", 4}, {"skins", 4},
};

// Classes whose page is not their group's.
struct PageOverride {
    const char16_t* pwszClass;
    int32_t nPage;
};
constexpr PageOverride kPageOverrides[] = {
    {u"Window", 4},
    {u"Dialog", 4},
};

std::string Hex(uint64_t n) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%02llX", static_cast<unsigned long long>(n));
    return buffer;
}

std::string GroupText(int32_t nGroup) {
    if (nGroup < 0 || nGroup >= ODVirtualMachine::kClassGroupCount) {
        return "built into every machine";
    }
    return "class group \"" + std::string(kGroups[nGroup].pszName) + "\" (flags " +
           Hex(ODVirtualMachine::kClassGroupFlags[nGroup]) + ")";
}

std::string AnchorOf(const std::string& strClass) {
    std::string out;
    for (char c : strClass) {
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out += c;
        }
    }
    return out;
}

std::string ProseLinks(const PageSpec& page) {
    std::string out;
    for (size_t i = 0; i < page.prose.size(); ++i) {
        std::string strFile = page.prose[i];
        const size_t nSlash = strFile.rfind('/');
        const std::string strShown =
            nSlash == std::string::npos ? strFile : strFile.substr(nSlash + 1);
        out += (i == 0 ? "" : ", ") + std::string("[") + strShown + "](" + strFile + ")";
    }
    return out;
}

constexpr const char* kGeneratedNote =
    "Generated by `qgx-script-reference` from the class tables of a script machine that has "
    "every class a script run by `qgx-run-environment` can reach; do not edit it by hand "
    "(the test command fails when it differs from what the tool writes: "
    "`bash scripts/gen-script-reference.sh` writes it again).";

std::set<std::u16string> TableNames(ODVirtualMachine& vm) {
    std::set<std::u16string> names;
    for (uint32_t i = 0; i < vm.m_classTable.GetCount(); ++i) {
        const Ondrel::ODMember* pRecord = vm.m_classTable.GetAt(i);
        if (pRecord != nullptr) {
            names.insert(
                std::u16string(pRecord->m_strName.GetText(), pRecord->m_strName.GetLength()));
        }
    }
    return names;
}

std::string InputPage() {
    std::string out = "# " + std::string(kInputPage.pszTitle) + "\n\n";
    out += std::string(kGeneratedNote) + " [All pages](README.md).\n\n";
    out += "Described in prose in " + ProseLinks(kInputPage) + ".\n\n";
    out += "## Key codes\n\n";
    out +=
        "The `nVirtKey` of `SpriteKeyListener.onKeyDown` and `onKeyUp`: the window layer's "
        "code of the key, the same whatever the "
        "keyboard layout's character. Keys not listed send no key event (their characters "
        "still reach `onChar`).\n\n";
    out += "| name | code | keys |\n|---|---|---|\n";
    for (const KeyCode& key : kKeyCodes) {
        std::string strKeys;
        for (const char* p = key.pszKeys; *p != 0; ++p) {
            if (*p == '|') {
                strKeys += "\\|";
            } else if (*p == '`') {
                strKeys += "\\`";
            } else {
                strKeys += *p;
            }
        }
        out += "| " + std::string(key.pszName) + " | " + Hex(key.nCode) + " | " + strKeys + " |\n";
    }
    out += "\n## Key modifier flags\n\n";
    out +=
        "The `nFlags` of `onKeyDown` and `onKeyUp`: the modifiers held when the key event "
        "arrived, ORed.\n\n| modifier | bit | meaning |\n|---|---|---|\n";
    for (const PointerFlag& flag : kKeyFlags) {
        out += "| " + std::string(flag.pszName) + " | " + Hex(flag.nBit) + " | " + flag.pszMeaning +
               " |\n";
    }
    out += "\n## Pointer flags\n\n";
    out += "The `nFlags` of `SpriteMouseListener`'s button events. The wheel's `zDelta` is " +
           std::to_string(MirelGL::MGLWheelDelta(120)) + " for one notch.\n\n";
    out += "| flag | value | meaning |\n|---|---|---|\n";
    for (const PointerFlag& flag : kPointerFlags) {
        out += "| " + std::string(flag.pszName) + " | " + Hex(flag.nBit) + " | " + flag.pszMeaning +
               " |\n";
    }
    return out;
}

}  // namespace

std::span<const EngineCallback> EngineCallbacks() {
    return kEngineCallbacks;
}

std::span<const MethodNote> MethodNotes() {
    return kMethodNotes;
}

std::span<const KeyCode> KeyCodes() {
    return kKeyCodes;
}

std::span<const PointerFlag> PointerFlags() {
    return kPointerFlags;
}

std::span<const PageSpec> Pages() {
    return kPages;
}

const PageSpec& PageOf(int32_t nGroup, const std::u16string& strClass) {
    // A nested class goes with its outer class.
    const std::u16string strOuter = strClass.substr(0, strClass.find(u'.'));
    for (const PageOverride& entry : kPageOverrides) {
        if (strOuter == entry.pwszClass) {
            return kPages[entry.nPage];
        }
    }
    if (nGroup < 0 || nGroup >= ODVirtualMachine::kClassGroupCount) {
        return kPages[0];
    }
    return kPages[kGroups[nGroup].nPage];
}

std::map<std::u16string, int32_t> ClassGroupsOf() {
    std::map<std::u16string, int32_t> groupOf;
    ODVirtualMachine vm;
    vm.Initialize(0);
    ODClass* pClassClass = vm.GetBuiltinClass(ODContext::classClass);
    for (int32_t nGroup = 0; nGroup < ODVirtualMachine::kClassGroupCount; ++nGroup) {
        const ODVirtualMachine::PFN_OD_CLASS_GROUP pfnGroup =
            ODVirtualMachine::GetClassGroup(static_cast<ODVirtualMachine::ClassGroup>(nGroup));
        if (pfnGroup == nullptr) {
            continue;
        }
        const std::set<std::u16string> before = TableNames(vm);
        pfnGroup(&vm, pClassClass);
        for (const std::u16string& strName : TableNames(vm)) {
            if (before.count(strName) == 0) {
                groupOf.emplace(strName, nGroup);
            }
        }
    }
    vm.InitializePendingClasses();
    return groupOf;
}

std::map<std::string, std::string> GeneratePages(ODVirtualMachine& vm) {
    const std::map<std::u16string, int32_t> groupOf = ClassGroupsOf();
    ODContext* pContext = vm.GetMainContext();
    // The top-level classes of the table, in name order; classes the
    // machine derives on demand (arrays, hash maps, function types) are
    // left out: their members are their base's.
    std::vector<std::u16string> names;
    for (uint32_t i = 0; i < vm.m_classTable.GetCount(); ++i) {
        const Ondrel::ODMember* pRecord = vm.m_classTable.GetAt(i);
        if (pRecord == nullptr || pRecord->m_pValue == nullptr) {
            continue;
        }
        std::u16string strName(pRecord->m_strName.GetText(), pRecord->m_strName.GetLength());
        if (strName.find_first_of(u"[<") != std::u16string::npos) {
            continue;
        }
        names.push_back(strName);
    }
    std::sort(names.begin(), names.end());

    std::map<std::string, std::string> pages;
    std::map<std::string, std::vector<std::string>> classesOf;  // page -> class entries
    std::vector<std::pair<std::string, std::string>> index;     // class name -> page file
    for (const std::u16string& strName : names) {
        ODClass* pClass = vm.FindClass(strName.c_str());
        if (pClass == nullptr) {
            continue;
        }
        const auto found = groupOf.find(strName);
        const int32_t nGroup = found != groupOf.end() ? found->second : -1;
        const PageSpec& page = PageOf(nGroup, strName);
        DescribeOptions options;
        options.strGroup = GroupText(nGroup);
        options.callbacks = EngineCallbacks();
        options.notes = MethodNotes();
        std::string strEntry = DescribeClass(pContext, pClass, options);
        pContext->ClearException();
        // Every heading of the entry (the class and its nested classes)
        // goes into the index.
        size_t nAt = 0;
        while ((nAt = strEntry.find("## ", nAt)) != std::string::npos) {
            if (nAt == 0 || strEntry[nAt - 1] == '\n') {
                const size_t nEnd = strEntry.find('\n', nAt);
                index.push_back({strEntry.substr(nAt + 3, nEnd - nAt - 3), page.pszFile});
            }
            nAt += 3;
        }
        classesOf[page.pszFile].push_back(strEntry);
    }

    for (const PageSpec& page : kPages) {
        std::string out = "# " + std::string(page.pszTitle) + "\n\n";
        out += std::string(kGeneratedNote) + " [All pages](README.md).\n\n";
        out += "Described in prose in " + ProseLinks(page) + ".\n\n";
        std::vector<std::string> inPage;
        for (const auto& [strClass, strFile] : index) {
            if (strFile == page.pszFile) {
                inPage.push_back("[`" + strClass + "`](#" + AnchorOf(strClass) + ")");
            }
        }
        out += "Classes: ";
        for (size_t i = 0; i < inPage.size(); ++i) {
            out += (i == 0 ? "" : ", ") + inPage[i];
        }
        out += ".\n";
        for (const std::string& strEntry : classesOf[page.pszFile]) {
            out += "\n" + strEntry;
        }
        pages[page.pszFile] = out;
    }
    pages[kInputPage.pszFile] = InputPage();

    std::string out = "# Script class reference\n\n";
    out += std::string(kGeneratedNote) + "\n\n";
    out +=
        "Each class entry gives the class's declaration (its base and interfaces), the "
        "methods the engine calls on it (for listener and adaptor classes: a script class "
        "derived from it overrides them), its constructors, constants with their values, "
        "members with their types, static functions and its own methods, each overload "
        "with its result type, argument types, names and defaults, and after the calls "
        "that a game makes most, what the call does (units, ranges, flags). Inherited "
        "methods are "
        "listed with the base class. `T[]` and `HashMap<T>` derive from `Array` and "
        "`HashMap`.\n\n";
    out += "| page | classes | prose |\n|---|---|---|\n";
    for (const PageSpec& page : kPages) {
        out += "| [" + std::string(page.pszTitle) + "](" + page.pszFile + ") | " + page.pszSummary +
               " | " + ProseLinks(page) + " |\n";
    }
    out += "| [" + std::string(kInputPage.pszTitle) + "](" + kInputPage.pszFile + ") | " +
           kInputPage.pszSummary + " | " + ProseLinks(kInputPage) + " |\n";
    out += "\n## Every class\n\n";
    std::sort(index.begin(), index.end());
    for (const auto& [strClass, strFile] : index) {
        out += "- [`" + strClass + "`](" + strFile + "#" + AnchorOf(strClass) + ")\n";
    }
    pages["README.md"] = out;
    return pages;
}

}  // namespace ScriptReference
