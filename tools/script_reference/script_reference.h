// The script class reference: Markdown pages written from the class tables of
// a script machine, so that the reference a game maker reads is the one the
// machine registers.
//
// Each class is described from what its class object holds: its base and
// interfaces, its constructors, static functions, constants, nested
// classes, instance members (a structure's members in layout order, or the
// members of the prototype every instance copies) and its own methods, each
// overload with its declared result type, argument types, names and
// defaults. Inherited methods are left to the base's entry. The methods the
// engine calls on a listener or adaptor object are marked from a table
// (EngineCallbacks), which the tests check against the registered methods
// and against the engine code that makes the calls.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace Ondrel {
class ODClass;
class ODContext;
class ODVirtualMachine;
}  // namespace Ondrel

namespace ScriptReference {

// A method that the engine calls on a script object (a listener, an adaptor,
// a dialog, a thread's target), with what the call means.
struct EngineCallback {
    const char* pszClass;   // full class name ("SpriteKeyListener", "ButtonSprite.Listener")
    const char* pszMethod;  // the method name the engine asks for
    const char* pszWhen;    // when the engine calls it, and what the result means
};

// Every method the engine calls on script objects.
std::span<const EngineCallback> EngineCallbacks();

// What a method (or static function) of a class does, where its signature
// alone does not say: the meaning of a flag or a unit, a range, a default.
struct MethodNote {
    const char* pszClass;   // full class name ("Sprite", "SoundPlayer.Format")
    const char* pszMethod;  // the method's name; the note goes to each overload
    const char* pszNote;
};

// The notes of the class reference's methods.
std::span<const MethodNote> MethodNotes();

// One virtual-key code of the key events (SpriteKeyListener.onKeyDown and
// onKeyUp).
struct KeyCode {
    const char* pszName;  // the usual constant name ("VK_LEFT")
    uint32_t nCode;
    const char* pszKeys;  // the keys that give it
};

// Every key code the window layer delivers.
std::span<const KeyCode> KeyCodes();

// One bit of the pointer flags of the mouse events.
struct PointerFlag {
    const char* pszName;
    uint32_t nBit;
    const char* pszMeaning;
};

std::span<const PointerFlag> PointerFlags();

// One page of the reference.
struct PageSpec {
    const char* pszFile;     // "graphics.md"
    const char* pszTitle;    // "Graphics classes"
    const char* pszSummary;  // one line for the index
    // The prose pages that describe these classes, relative to the
    // reference's folder ("../script-engine-classes.md").
    std::vector<const char*> prose;
};

// The options of one description.
struct DescribeOptions {
    // The group the class was registered with, for the class's header line
    // (empty: none is shown).
    std::string strGroup;
    // The engine callbacks to mark (by full class name and method name).
    std::span<const EngineCallback> callbacks;
    // The notes that follow methods' and static functions' signatures.
    std::span<const MethodNote> notes;
};

// The Markdown entry of one class: a "## Name" heading and its sections,
// then one entry per nested class. Texts are UTF-8; lines end with "\n".
std::string DescribeClass(Ondrel::ODContext* pContext, Ondrel::ODClass* pClass,
                          const DescribeOptions& options);

// The class group (ODVirtualMachine::ClassGroup) of every class the groups'
// procedures register, found by running each procedure, in the order a
// machine's Initialize runs them, on a machine of its own; a class missing
// from it is one of the runtime's own.
std::map<std::u16string, int32_t> ClassGroupsOf();

// The reference pages of a machine's classes: file name -> text. The
// machine's classes are taken from its class table (each defined first),
// the page of each from its class group (ClassGroupsOf).
std::map<std::string, std::string> GeneratePages(Ondrel::ODVirtualMachine& vm);

// The page a class of that group and name goes to.
const PageSpec& PageOf(int32_t nGroup, const std::u16string& strClass);

// Every page but the index, in the index's order.
std::span<const PageSpec> Pages();

// UTF-16 to UTF-8.
std::string Narrow(const std::u16string& text);

}  // namespace ScriptReference
