// The script class reference: a class entry is exactly what the class
// registers (constructors, constants with values, members with types,
// static functions, overloads with their defaults, callbacks, nested
// classes; inherited methods left to the base); the engine-callback table
// names registered methods and covers every method the engine code asks for
// by name; the key-code table holds exactly the codes the window layer
// sends; the pages cover every class once, their links resolve, and the
// prose pages link their reference pages.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_member_array.h"
#include "common/script/od_structure.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"
#include "script_reference/script_reference.h"

using namespace Ondrel;

namespace {

// Reads a whole file byte for byte; binary mode keeps the text the same on every platform. A file
// that cannot be opened gives an empty string and no error, so callers detect a missing file by an
// empty text or by a count that comes out too low.
std::string ReadText(const std::string& strPath) {
    std::ifstream file(strPath, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// --- a small class with known tables ---

ODObject* GadgetNothing(ODContext*, void*, ODObject*, ODObject**, int32_t) {
    // One body serves every entry of the tables below, whatever its signature: the expected texts
    // come from the declared strings, not from a result.
    return nullptr;
}

// Declared out of name order on purpose for the expected table, which lists kLarge, kMask, kSmall.
// The values cover the printed forms: 1 and -2 stay decimal, while 0x1F00 is expected as "7936
// (0x1F00)".
constexpr ODIntegerConstantEntry kGadgetIntegers[] = {
    {u"kSmall", 1}, {u"kLarge", -2}, {u"kMask", 0x1F00}};
// The inner quotes must come out escaped in the entry, and the constant sorts in among the
// integers by name.
constexpr ODStringConstantEntry kGadgetStrings[] = {{u"kLabel", u"say \"hi\""}};

// A null return type is expected as "void" for a method and as nothing for "<init>", which is
// printed under the class name. The rows also cover overloads with different return types, default
// values, a variable argument list and the const mark. Changing a row changes the exact text that
// the tests below compare.
constexpr ODNativeMethodEntry kGadgetMethods[] = {
    {u"<init>", nullptr, u"", &GadgetNothing, kODMethodPlain},
    {u"<init>", nullptr, u"int n, String name = \"x\"", &GadgetNothing, kODMethodPlain},
    {u"size", u"long", u"", &GadgetNothing, kODMethodConst},
    {u"resize", nullptr, u"int w, int h = 3", &GadgetNothing, kODMethodPlain},
    {u"resize", u"Gadget", u"double scale = 0.5", &GadgetNothing, kODMethodPlain},
    {u"log", nullptr, u"String format, ...", &GadgetNothing, kODMethodPlain},
    {u"onPoke", u"boolean", u"Gadget gadget, long nCode", &GadgetNothing, kODMethodPlain},
};

// Only the nested class has weight; the notes test relies on Gadget itself not declaring it.
constexpr ODNativeMethodEntry kPartMethods[] = {
    {u"weight", u"double", u"", &GadgetNothing, kODMethodConst},
};

// The nested class of Gadget. It takes its name from whoever creates it, through the factory in
// kGadgetNested, while GadgetClass fixes its own name.
class GadgetPartClass : public ODClass {
public:
    GadgetPartClass(ODClass* pClassOfClass, const char16_t* pwszName)
        : ODClass(pClassOfClass, pwszName) {}
    void DefineMembers(ODContext* pContext) override {
        ODClassDeclaration declaration;
        declaration.methods = kPartMethods;
        odDeclareClassMembers(this, pContext, declaration);
    }
};

// The lambda captures nothing, so it can stand as a plain function pointer in a constexpr table.
// It hands on the name it is given instead of repeating "Part".
constexpr ODNestedClassEntry kGadgetNested[] = {
    {u"Part",
     [](ODClass* pClassOfClass, const char16_t* pwszName) -> ODClass* {
         return new GadgetPartClass(pClassOfClass, pwszName);
     }},
};

// Declares one sample of each kind of member an entry can show: nested class, integer and string
// constants, methods, a prototype member and a static function. The exact-text test depends on
// this set being complete.
class GadgetClass : public ODClass {
public:
    explicit GadgetClass(ODClass* pClassOfClass) : ODClass(pClassOfClass, u"Gadget") {}
    void DefineMembers(ODContext* pContext) override {
        // Sets up the prototype first, because the next statement defines a member on it.
        odSetNativePrototype(this, pContext);
        // The member with its default lives on the prototype and is expected under "Members" as
        // "Integer count = 5", apart from the constants.
        m_pPrototype->DefineMemberInteger(pContext, u"count", 5, 0);
        ODClassDeclaration declaration;
        declaration.nested = kGadgetNested;
        declaration.integers = kGadgetIntegers;
        declaration.strings = kGadgetStrings;
        declaration.methods = kGadgetMethods;
        odDeclareClassMembers(this, pContext, declaration);
        // The static function is defined by a direct call, not through the declaration, and must
        // appear under "Static functions" and not among the methods.
        DefineNativeStaticFunction(pContext, nullptr, u"make", u"Gadget", u"int n = 4", nullptr,
                                   &GadgetNothing, nullptr);
    }
};

// Derives from Gadget: one method of its own and one more overload of an
// inherited method.
constexpr ODNativeMethodEntry kSubGadgetMethods[] = {
    {u"extra", u"int", u"", &GadgetNothing, kODMethodPlain},
    {u"resize", nullptr, u"String how", &GadgetNothing, kODMethodPlain},
};

// The derived case: its entry may show only extra and its own resize overload, although Gadget
// registers two more overloads of resize.
class SubGadgetClass : public ODClass {
public:
    explicit SubGadgetClass(ODClass* pClassOfClass) : ODClass(pClassOfClass, u"SubGadget") {}
    // Finds the base by name at initialization, so Gadget has to be registered in the same
    // machine. A base that is already set is kept.
    void Initialize(ODContext* pContext) override {
        if (m_pBaseClass == nullptr) {
            SetBaseClass(pContext, pContext->FindClass(u"Gadget"));
        }
        // Runs after the base is set, so that the general initialization sees Gadget as the base
        // class.
        ODClass::Initialize(pContext);
    }
    void DefineMembers(ODContext* pContext) override {
        ODClassDeclaration declaration;
        declaration.methods = kSubGadgetMethods;
        odDeclareClassMembers(this, pContext, declaration);
    }
};

// Two structures: Pair {int a; int b}, and Box, which embeds one Pair,
// an array of two and an array of floats.
constexpr ODStructureMemberEntry kPairMembers[] = {{u"a", u"int", 0, 0}, {u"b", u"int", 0, 0}};
// The last number of a row is the array length: 2 is expected as "corners[2]" and 4 as "m[4]",
// while 0 marks a single value and prints no brackets.
constexpr ODStructureMemberEntry kBoxMembers[] = {{u"corner", u"Pair", 0, 0},
                                                  {u"corners", u"Pair", 0, 2},
                                                  {u"m", u"float", 0, 4},
                                                  {u"n", u"short", 0, 0}};
// The two defaults differ, so an entry that mixed up the parameters or dropped a default would not
// match "Pair(int a = 0, int b = 7)".
constexpr ODNativeMethodEntry kPairMethods[] = {
    {u"<init>", nullptr, u"int a = 0, int b = 7", &GadgetNothing, kODMethodPlain},
};

// One class serves both structures, each instance with its own tables. The spans do not own their
// rows, so the tables passed in must outlive the class object; the constexpr tables at namespace
// scope do.
class TestStructureClass : public ODStructuredPointerClass {
public:
    TestStructureClass(ODClass* pClassOfClass, const char16_t* pwszName,
                       std::span<const ODStructureMemberEntry> members,
                       std::span<const ODNativeMethodEntry> methods)
        : ODStructuredPointerClass(pClassOfClass, pwszName),
          m_members(members),
          m_methods(methods) {}
    void DefineMembers(ODContext* pContext) override {
        // The base class defines its part first, then the members and constructors of this
        // structure are added to it.
        ODStructuredPointerClass::DefineMembers(pContext);
        ODClassDeclaration declaration;
        declaration.members = m_members;
        declaration.methods = m_methods;
        odDeclareClassMembers(this, pContext, declaration);
    }

private:
    std::span<const ODStructureMemberEntry> m_members;
    std::span<const ODNativeMethodEntry> m_methods;
};

// Registers a class before those that refer to it by name: Gadget before SubGadget, Pair before
// Box. Box passes an empty method table, so its expected entry has no "Constructors" section.
void AddGadgets(ODVirtualMachine* pVM, ODClass* pClassClass) {
    pVM->RegisterClass(new GadgetClass(pClassClass));
    pVM->RegisterClass(new SubGadgetClass(pClassClass));
    pVM->RegisterClass(new TestStructureClass(pClassClass, u"Pair", kPairMembers, kPairMethods));
    pVM->RegisterClass(new TestStructureClass(pClassClass, u"Box", kBoxMembers, {}));
}

// A small machine with the gadget classes added, and a helper that returns the entry of one of
// them. Each test builds its own, so nothing carries over between them.
class GadgetMachine {
public:
    GadgetMachine() {
        odRegisterScriptEngineClasses();
        // The hook is chained only around Initialize: it has to be there before the machine
        // creates its classes, and it is taken out afterwards so that a FullMachine built later in
        // the same process does not get the gadgets too.
        odChainClassGroup(ODVirtualMachine::groupSystem, &AddGadgets);
        m_vm.Initialize(0x01);
        odUnchainClassGroup(ODVirtualMachine::groupSystem, &AddGadgets);
    }
    // Without callbacks or notes the spans are empty and the entry shows the bare signatures. The
    // group name set here is the text after the dash in the heading line of a top-level class.
    std::string Describe(const char16_t* pwszClass,
                         std::span<const ScriptReference::EngineCallback> callbacks = {},
                         std::span<const ScriptReference::MethodNote> notes = {}) {
        ScriptReference::DescribeOptions options;
        options.strGroup = "test group";
        options.callbacks = callbacks;
        options.notes = notes;
        ODClass* pClass = m_vm.FindClass(pwszClass);
        // An EXPECT and not an ASSERT, because an ASSERT cannot return from a function with a
        // result. The check in the return statement then keeps a missing class from being
        // described and gives an empty text.
        EXPECT_NE(pClass, nullptr);
        return pClass != nullptr
                   ? ScriptReference::DescribeClass(m_vm.GetMainContext(), pClass, options)
                   : std::string();
    }

private:
    ODVirtualMachine m_vm;
};

// The two rows cover both outcomes: onPoke is registered, so its full signature is printed, while
// onDrop has no registration to take one from and is printed as "onDrop(...)".
constexpr ScriptReference::EngineCallback kGadgetCallbacks[] = {
    {"Gadget", "onPoke", "poked"},
    // Asked for by name, declared by no method: the script class provides it.
    {"Gadget.Part", "onDrop", "dropped"},
};

TEST(ScriptReferenceEntry, DescribesEveryRegisteredMemberExactly) {
    GadgetMachine machine;
    // Compares the whole entry, so a missing, extra or reordered line fails. Methods are expected
    // by name, overloads in the order they were registered; onPoke moves out of "Methods" because
    // it is listed as a callback. The nested class follows as an entry of its own, and the link to
    // it drops the dot and the capitals: "Gadget.Part" becomes "#gadgetpart".
    EXPECT_EQ(machine.Describe(u"Gadget", kGadgetCallbacks),
              "## Gadget\n"
              "\n"
              "`class Gadget extends Object` — test group\n"
              "\n"
              "Called by the engine (a script class derived from `Gadget` overrides them):\n"
              "\n"
              "- `boolean onPoke(Gadget gadget, long nCode)`: poked\n"
              "\n"
              "Constructors:\n"
              "\n"
              "- `Gadget()`\n"
              "- `Gadget(int n, String name = \"x\")`\n"
              "\n"
              "Constants:\n"
              "\n"
              "| name | type | value |\n"
              "|---|---|---|\n"
              "| `kLabel` | String | \"say \\\"hi\\\"\" |\n"
              "| `kLarge` | Integer | -2 |\n"
              "| `kMask` | Integer | 7936 (0x1F00) |\n"
              "| `kSmall` | Integer | 1 |\n"
              "\n"
              "Members:\n"
              "\n"
              "- `Integer count = 5`\n"
              "\n"
              "Static functions:\n"
              "\n"
              "- `static Gadget make(int n = 4)`\n"
              "\n"
              "Methods:\n"
              "\n"
              "- `void log(String format, ...)`\n"
              "- `void resize(int w, int h = 3)`\n"
              "- `Gadget resize(double scale = 0.5)`\n"
              "- `long size() const`\n"
              "\n"
              "Nested classes: [`Gadget.Part`](#gadgetpart)\n"
              "\n"
              "## Gadget.Part\n"
              "\n"
              "`class Gadget.Part extends Object` — nested in `Gadget`\n"
              "\n"
              "Called by the engine (a script class derived from `Gadget.Part` overrides "
              "them):\n"
              "\n"
              "- `onDrop(...)`: dropped\n"
              "\n"
              "Methods:\n"
              "\n"
              "- `double weight() const`\n");
}

// A note follows every overload of its method and static function, in the
// class it names only (a derived class's own overload gets none, and the
// nested class gets its own).
constexpr ScriptReference::MethodNote kGadgetNotes[] = {
    {"Gadget", "resize", "changes the size"},
    {"Gadget", "make", "makes one"},
    {"Gadget.Part", "weight", "in grams"},
    {"Gadget", "weight", "not Gadget's"},
};

TEST(ScriptReferenceEntry, AddsTheNotesOfMethodsToEachOverload) {
    GadgetMachine machine;
    const std::string strGadget = machine.Describe(u"Gadget", {}, kGadgetNotes);
    // The closing line break in each piece matters: it shows that size has nothing after its
    // signature, and that both resize overloads carry the same note.
    for (const char* pszLine :
         {"- `static Gadget make(int n = 4)`: makes one\n",
          "- `void resize(int w, int h = 3)`: changes the size\n",
          "- `Gadget resize(double scale = 0.5)`: changes the size\n", "- `long size() const`\n",
          "- `double weight() const`: in grams\n"}) {
        EXPECT_NE(strGadget.find(pszLine), std::string::npos) << pszLine << strGadget;
    }
    // The note for weight names Gadget, but only Gadget.Part has that method. It must not slip
    // into the nested entry, which is part of this text as well.
    EXPECT_EQ(strGadget.find("not Gadget's"), std::string::npos) << strGadget;
    // SubGadget declares a resize too, yet its text must equal the one without notes: a note is
    // matched by the exact class name and is not inherited.
    EXPECT_EQ(machine.Describe(u"SubGadget", {}, kGadgetNotes),
              "## SubGadget\n"
              "\n"
              "`class SubGadget extends Gadget` — test group\n"
              "\n"
              "Methods:\n"
              "\n"
              "- `int extra()`\n"
              "- `void resize(String how)`\n");
}

TEST(ScriptReferenceEntry, LeavesInheritedMethodsToTheBase) {
    GadgetMachine machine;
    // The base is named in the heading line, and that is the only trace of it: size, log, onPoke
    // and the two resize overloads of Gadget must not be repeated here.
    EXPECT_EQ(machine.Describe(u"SubGadget"),
              "## SubGadget\n"
              "\n"
              "`class SubGadget extends Gadget` — test group\n"
              "\n"
              "Methods:\n"
              "\n"
              "- `int extra()`\n"
              "- `void resize(String how)`\n");
}

TEST(ScriptReferenceEntry, StructureMembersInLayoutOrderWithTheirTypes) {
    GadgetMachine machine;
    EXPECT_EQ(machine.Describe(u"Pair"),
              "## Pair\n"
              "\n"
              "`class Pair extends Structure` — test group\n"
              "\n"
              "Constructors:\n"
              "\n"
              "- `Pair(int a = 0, int b = 7)`\n"
              "\n"
              "Members:\n"
              "\n"
              "- `int a`\n"
              "- `int b`\n");
    // One embedded structure reads as one, not as an array of one.
    EXPECT_EQ(machine.Describe(u"Box"),
              "## Box\n"
              "\n"
              "`class Box extends Structure` — test group\n"
              "\n"
              "Members:\n"
              "\n"
              "- `Pair corner`\n"
              "- `Pair corners[2]`\n"
              "- `float m[4]`\n"
              "- `short n`\n");
}

TEST(ScriptReferenceEntry, WithoutCallbacksTheEngineMethodsAreOrdinaryMethods) {
    GadgetMachine machine;
    const std::string text = machine.Describe(u"Gadget");
    // With an empty callback table the section must vanish altogether, heading included, and
    // onPoke must come back as an ordinary method line with no description behind it.
    EXPECT_EQ(text.find("Called by the engine"), std::string::npos);
    EXPECT_NE(text.find("- `boolean onPoke(Gadget gadget, long nCode)`\n"), std::string::npos);
}

// --- the full machine ---

class FullMachine {
public:
    // Registers the engine classes before Initialize, as GadgetMachine does, but chains no test
    // hook, so the tests of the real tables and pages see no gadget class.
    FullMachine() {
        odRegisterScriptEngineClasses();
        m_vm.Initialize(0x7F);
    }
    ODVirtualMachine& VM() { return m_vm; }

private:
    ODVirtualMachine m_vm;
};

// The class of that full name ("ButtonSprite.Listener"): outer classes by
// name, nested ones as static members.
ODClass* FindFullClass(ODVirtualMachine& vm, const std::string& strName) {
    // Widens character by character, which is right for ASCII names such as those in the tables.
    std::u16string wide(strName.begin(), strName.end());
    size_t nDot = wide.find(u'.');
    // Without a dot, nDot is npos and substr takes the whole name; the loop below is then skipped
    // and the class found here is the result.
    ODClass* pClass = vm.FindClass(wide.substr(0, nDot).c_str());
    // Goes one name part down per round. For "ButtonSprite.Listener" nDot is 12 and there is no
    // further dot, so nNext is npos; the huge length is cut at the end of the string and gives
    // "Listener". nDot then becomes npos and ends the loop.
    while (pClass != nullptr && nDot != std::u16string::npos) {
        const size_t nNext = wide.find(u'.', nDot + 1);
        const std::u16string strPart = wide.substr(nDot + 1, nNext - nDot - 1);
        const int32_t i = pClass->m_members.FindIndex(strPart.c_str());
        ODObject* pValue = i >= 0 ? pClass->m_members.GetAt(i)->m_pValue : nullptr;
        // The type is checked before the cast, since a static member may hold something other than
        // a class. A missing member, an empty value or another type gives null, which ends the
        // loop and is returned as not found.
        pClass = pValue != nullptr && pValue->m_idType == ODObject::typeClass
                     ? static_cast<ODClass*>(pValue)
                     : nullptr;
        nDot = nNext;
    }
    return pClass;
}

TEST(ScriptReferenceCallbacks, EveryCallbackIsARegisteredMethodOfItsClass) {
    FullMachine machine;
    for (const ScriptReference::EngineCallback& callback : ScriptReference::EngineCallbacks()) {
        ODClass* pClass = FindFullClass(machine.VM(), callback.pszClass);
        // Stops the test here, because the class is used just below.
        ASSERT_NE(pClass, nullptr) << callback.pszClass;
        const std::u16string strMethod(callback.pszMethod,
                                       callback.pszMethod + std::strlen(callback.pszMethod));
        // Finds a table row whose method was renamed or removed in the class; the reverse
        // direction, a call missing from the table, is checked by
        // TheTableCoversEveryMethodTheEngineCalls.
        EXPECT_NE(pClass->ViewMethod(strMethod.c_str()), nullptr)
            << callback.pszClass << "." << callback.pszMethod;
    }
}

TEST(ScriptReferenceNotes, EveryNoteIsARegisteredMethodOfItsClass) {
    FullMachine machine;
    std::set<std::string> seen;
    for (const ScriptReference::MethodNote& note : ScriptReference::MethodNotes()) {
        // insert reports false for a pair already seen. The key holds class and method, so the
        // same method name may have a note in several classes, but overloads of one method share a
        // single note.
        EXPECT_TRUE(seen.insert(std::string(note.pszClass) + "." + note.pszMethod).second)
            << note.pszClass << "." << note.pszMethod << " has two notes";
        ODClass* pClass = FindFullClass(machine.VM(), note.pszClass);
        ASSERT_NE(pClass, nullptr) << note.pszClass;
        const std::u16string strMethod(note.pszMethod,
                                       note.pszMethod + std::strlen(note.pszMethod));
        EXPECT_NE(pClass->ViewMethod(strMethod.c_str()), nullptr)
            << note.pszClass << "." << note.pszMethod;
        EXPECT_GT(std::strlen(note.pszNote), 0u);
    }
}

// The value structures' constructors name their parameters as the members
// they fill, so the entry says which argument goes where.
TEST(ScriptReferenceEntry, ValueStructureConstructorsNameTheirMembers) {
    FullMachine machine;
    const struct {
        const char* pszClass;
        const char* pszConstructor;
        const char* pszMembers;
    } kCases[] = {
        {"Point", "- `Point(int x = 0, int y = 0)`\n", "- `int x`\n- `int y`\n"},
        {"Size", "- `Size(int w = 0, int h = 0)`\n", "- `int w`\n- `int h`\n"},
    };
    for (const auto& c : kCases) {
        ODClass* pClass = FindFullClass(machine.VM(), c.pszClass);
        ASSERT_NE(pClass, nullptr) << c.pszClass;
        const std::string strEntry = ScriptReference::DescribeClass(
            machine.VM().GetMainContext(), pClass, ScriptReference::DescribeOptions{});
        EXPECT_NE(strEntry.find(c.pszConstructor), std::string::npos) << strEntry;
        // Both members are in one search text, so they must stand on adjacent lines and in the
        // order of the constructor's parameters.
        EXPECT_NE(strEntry.find(c.pszMembers), std::string::npos) << strEntry;
    }
}

// Every method name the engine's script classes and the runtime ask for on a
// script object: the adaptors' Dispatch calls, the mouse listener's pointer
// events, the dialog's event calls, the method calls and look-ups by name.
std::set<std::string> MethodsTheEngineCalls() {
    // Every source of the script class libraries, so that a new adaptor's
    // calls are found too.
    std::vector<std::filesystem::path> files;
    // The runtime's own calls (the thread's run, the finalizer) are in the
    // top folder of the runtime.
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(QGX_SOURCE_ROOT "/Source/common/script"))) {
        // This folder is read without its subfolders; the two class library folders below are
        // walked in full depth.
        if (entry.path().extension() == ".cpp") {
            files.push_back(entry.path());
        }
    }
    for (const char* pszFolder : {"script_classes", "script_engine_classes"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(
                 std::filesystem::path(QGX_SOURCE_ROOT "/Source/common") / pszFolder)) {
            if (entry.path().extension() == ".cpp") {
                files.push_back(entry.path());
            }
        }
    }
    // A floor on the number of sources, so that a moved or emptied folder fails here and does not
    // just shorten the list of names.
    EXPECT_GE(files.size(), 20u);
    // Takes the first string literal of a call as the method name, in group 2. The gap before it
    // may hold neither a semicolon nor a quote, so a match stays inside one statement and cannot
    // skip to a later literal, but it may run over line breaks. CallMethod(pContext, u"run") gives
    // "run". A name is found only where it is written as a literal in the call.
    const std::regex call(
        R"((Dispatch|DispatchPointerEvent|CallEvent|CallMethod|FindClassMethod)\([^;"]*u"(\w+)\")");
    // The second form: the macro takes an identifier and then the name, which is group 1 here.
    const std::regex pointerEvent(R"(MOUSE_POINTER_EVENT\(\w+, u"(\w+)\"\))");
    std::set<std::string> names;
    for (const std::filesystem::path& file : files) {
        // Kept in a variable for the whole round, because the regex iterators point into this
        // string.
        const std::string text = ReadText(file.string());
        for (auto it = std::sregex_iterator(text.begin(), text.end(), call);
             it != std::sregex_iterator(); ++it) {
            names.insert((*it)[2]);
        }
        for (auto it = std::sregex_iterator(text.begin(), text.end(), pointerEvent);
             it != std::sregex_iterator(); ++it) {
            names.insert((*it)[1]);
        }
    }
    return names;
}

TEST(ScriptReferenceCallbacks, TheTableCoversEveryMethodTheEngineCalls) {
    const std::set<std::string> called = MethodsTheEngineCalls();
    // The scan finds the calls (a broken scan would pass everything).
    EXPECT_GE(called.size(), 25u);
    // Compares method names alone, without their classes: a name called in several places or
    // listed for several classes counts once.
    std::set<std::string> listed;
    for (const ScriptReference::EngineCallback& callback : ScriptReference::EngineCallbacks()) {
        listed.insert(callback.pszMethod);
    }
    // Checked in both directions, with a separate message for each: a call the table lacks, and a
    // table row that no source asks for any more.
    for (const std::string& strName : called) {
        EXPECT_EQ(listed.count(strName), 1u) << strName << " is called by the engine";
    }
    for (const std::string& strName : listed) {
        EXPECT_EQ(called.count(strName), 1u) << strName << " is called nowhere";
    }
}

// --- key codes ---

// The codes the window layer's X11 key table gives, and its ranges
// (letters, digits, function keys, keypad digits).
std::set<uint32_t> CodesTheWindowLayerSends() {
    const std::string text = ReadText(QGX_SOURCE_ROOT "/Source/platform/ui/window_x11.cpp");
    std::set<uint32_t> codes;
    // Matches the rows of the key table in the source text: a row of the form {XK_Name, 0x1B} adds
    // 27. The set absorbs key symbols that share a code.
    const std::regex row(R"(\{XK_\w+, (0x[0-9A-Fa-f]+)\})");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), row);
         it != std::sregex_iterator(); ++it) {
        codes.insert(static_cast<uint32_t>(std::stoul((*it)[1], nullptr, 16)));
    }
    // Guards the scan: if the table's layout changed and the pattern no longer matched, too few
    // codes would turn up here.
    EXPECT_GE(codes.size(), 40u);
    // The ranges X11VirtualKey computes.
    EXPECT_NE(text.find("return static_cast<uint32_t>('A' + (sym - XK_a));"), std::string::npos);
    // The computed ranges cannot be read from table rows, so the formulas are pinned as source
    // text. Whoever changes one of them has to change the loop for it below as well.
    EXPECT_NE(text.find("return static_cast<uint32_t>(0x70 + (sym - XK_F1));"), std::string::npos);
    EXPECT_NE(text.find("return static_cast<uint32_t>(0x60 + (sym - XK_KP_0));"),
              std::string::npos);
    for (uint32_t c = 'A'; c <= 'Z'; ++c) {
        codes.insert(c);
    }
    for (uint32_t c = '0'; c <= '9'; ++c) {
        codes.insert(c);
    }
    // The end is exclusive: 24 function keys from 0x70 reach up to 0x87.
    for (uint32_t c = 0x70; c < 0x70 + 24; ++c) {
        codes.insert(c);
    }
    for (uint32_t c = 0x60; c <= 0x69; ++c) {
        codes.insert(c);
    }
    return codes;
}

// The codes the reference lists: a row whose name holds "..." stands for
// its range as its text says ("0x30 to 0x39").
std::set<uint32_t> CodesTheReferenceLists() {
    std::set<uint32_t> codes;
    // Only capital hex digits match, so the range texts in the key table have to be written that
    // way.
    const std::regex range(R"((0x[0-9A-F]+) to (0x[0-9A-F]+))");
    for (const ScriptReference::KeyCode& key : ScriptReference::KeyCodes()) {
        if (std::string(key.pszName).find("...") == std::string::npos) {
            // Only single codes are tested for repetition, against the rows read so far; ranges
            // are added without this check.
            EXPECT_EQ(codes.count(key.nCode), 0u) << key.pszName << " listed twice";
            codes.insert(key.nCode);
            continue;
        }
        std::cmatch match;
        EXPECT_TRUE(std::regex_search(key.pszKeys, match, range)) << key.pszName;
        const uint32_t nFirst = static_cast<uint32_t>(std::stoul(match[1], nullptr, 16));
        const uint32_t nLast = static_cast<uint32_t>(std::stoul(match[2], nullptr, 16));
        // The row's own code must be the first of its range, so the number and the text of one row
        // cannot drift apart.
        EXPECT_EQ(nFirst, key.nCode) << key.pszName;
        // Both ends belong to the range: "0x30 to 0x39" adds ten codes.
        for (uint32_t c = nFirst; c <= nLast; ++c) {
            codes.insert(c);
        }
    }
    return codes;
}

TEST(ScriptReferenceKeys, ListsExactlyTheCodesTheWindowLayerSends) {
    // Set equality fails for a code that is sent but not documented as well as for one that is
    // documented but never sent.
    EXPECT_EQ(CodesTheReferenceLists(), CodesTheWindowLayerSends());
}

// --- pages ---

// The headings of a page ("## Name" -> anchor).
std::set<std::string> Anchors(const std::string& strPage) {
    std::set<std::string> anchors;
    std::istringstream lines(strPage);
    std::string line;
    while (std::getline(lines, line)) {
        // The index of the first other character is also the number of hashes, so headings of
        // every depth count. It is 0 for an ordinary line and npos for an empty line or one of
        // hashes alone; both are skipped, as are hashes without a space after them.
        size_t nHashes = line.find_first_not_of('#');
        if (nHashes == 0 || nHashes == std::string::npos || line[nHashes] != ' ') {
            continue;
        }
        std::string anchor;
        // Builds the anchor as Markdown pages do: lower case, spaces to dashes, other punctuation
        // dropped. "## Gadget.Part" gives "gadgetpart", the target used in the links to nested
        // classes.
        for (char c : line.substr(nHashes + 1)) {
            if (c >= 'A' && c <= 'Z') {
                anchor += static_cast<char>(c - 'A' + 'a');
            } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
                anchor += c;
            } else if (c == ' ') {
                anchor += '-';
            }
        }
        anchors.insert(anchor);
    }
    return anchors;
}

// The pages are generated once and shared by the tests of this suite, which only read them. They
// are plain text in a map of file name to content, so they remain usable after the machine that
// produced them is gone.
class ScriptReferencePages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        FullMachine machine;
        s_pages =
            new std::map<std::string, std::string>(ScriptReference::GeneratePages(machine.VM()));
        s_nClasses = machine.VM().GetClassCount();
    }
    static void TearDownTestSuite() {
        // The map is owned by the suite and released after its last test; clearing the pointer
        // lets a repeated run set it up afresh.
        delete s_pages;
        s_pages = nullptr;
    }
    static std::map<std::string, std::string>* s_pages;
    static uint32_t s_nClasses;
};
std::map<std::string, std::string>* ScriptReferencePages::s_pages = nullptr;
uint32_t ScriptReferencePages::s_nClasses = 0;

TEST_F(ScriptReferencePages, EveryTopLevelClassHasOneEntry) {
    FullMachine machine;
    std::map<std::string, int> entries;
    for (const auto& [strFile, strText] : *s_pages) {
        std::istringstream lines(strText);
        std::string line;
        while (std::getline(lines, line)) {
            // The third character must be a space, so deeper headings such as "### " do not count.
            // README.md and input.md are left out because their headings are not taken as class
            // entries.
            if (line.compare(0, 3, "## ") == 0 && strFile != "README.md" && strFile != "input.md") {
                ++entries[line.substr(3)];
            }
        }
    }
    ODMemberArray& table = machine.VM().m_classTable;
    int nTopLevel = 0;
    for (uint32_t i = 0; i < table.GetCount(); ++i) {
        std::u16string wide(table.GetAt(i)->m_strName.GetText(),
                            table.GetAt(i)->m_strName.GetLength());
        // Class table names with a bracket or an angle bracket are not expected to have an entry
        // and are passed over.
        if (wide.find_first_of(u"[<") != std::u16string::npos) {
            continue;
        }
        ++nTopLevel;
        // A name without a heading is created here with the count 0, so this one check catches a
        // missing entry as well as a doubled one.
        EXPECT_EQ(entries[ScriptReference::Narrow(wide)], 1) << ScriptReference::Narrow(wide);
    }
    // Keeps the loop from passing on a machine that registered few or no classes.
    EXPECT_GT(nTopLevel, 100);
    // Classes go to the page of their group (Window and Dialog to the user
    // interface's), nested classes with their outer class.
    const std::pair<const char*, const char*> kPlaces[] = {
        {"String", "runtime.md"},
        {"NullPointerException", "runtime.md"},
        {"Math", "system.md"},
        {"Randomizer", "system.md"},
        {"StringParser", "system.md"},
        {"HttpInputStream", "files-and-network.md"},
        {"Size", "graphics.md"},
        {"PaintContext", "graphics.md"},
        {"Sprite", "sprites-and-ui.md"},
        {"SpriteKeyListener", "sprites-and-ui.md"},
        {"SpriteKeyListener.StartComposition", "sprites-and-ui.md"},
        {"MovieSprite", "sprites-and-ui.md"},
        {"Window", "sprites-and-ui.md"},
        {"Dialog", "sprites-and-ui.md"},
        {"AudioPlayer", "media.md"},
        {"SoundPlayer.Listener", "media.md"},
        {"ModelBuffer", "3d.md"},
    };
    for (const auto& [pszClass, pszFile] : kPlaces) {
        // The line breaks on both sides make the whole heading match, so "Sprite" is not satisfied
        // by "SpriteKeyListener". The at call throws if the page itself was not generated.
        EXPECT_NE(s_pages->at(pszFile).find(std::string("\n## ") + pszClass + "\n"),
                  std::string::npos)
            << pszClass << " not on " << pszFile;
    }
}

TEST_F(ScriptReferencePages, LinksResolveAndProsePagesLinkBack) {
    const std::string strDocs = QGX_SOURCE_ROOT "/docs/";
    // Group 1 is the file and may be empty, group 3 the anchor without its hash. "](#gadgetpart)"
    // gives an empty file and "gadgetpart", a link within the page.
    const std::regex link(R"(\]\(([^)#]*)(#([^)]*))?\))");
    for (const auto& [strFile, strText] : *s_pages) {
        for (auto it = std::sregex_iterator(strText.begin(), strText.end(), link);
             it != std::sregex_iterator(); ++it) {
            const std::string strTarget = (*it)[1];
            const std::string strAnchor = (*it)[3];
            // Generated pages count as lying one folder below the docs folder, so removing "../"
            // leaves the path inside it.
            if (strTarget.compare(0, 3, "../") == 0) {
                // A prose page: it exists and links this page back.
                const std::string strProse = ReadText(strDocs + strTarget.substr(3));
                EXPECT_FALSE(strProse.empty()) << strFile << " -> " << strTarget;
                // The index page may link to prose pages that do not link back to it; every other
                // page needs the link in return.
                if (strFile != "README.md") {
                    EXPECT_NE(strProse.find("script-reference/" + strFile), std::string::npos)
                        << strTarget << " does not link script-reference/" << strFile;
                }
                continue;
            }
            const std::string strPage = strTarget.empty() ? strFile : strTarget;
            // An ASSERT, because the page is fetched with at just below.
            ASSERT_EQ(s_pages->count(strPage), 1u) << strFile << " -> " << strPage;
            if (!strAnchor.empty()) {
                EXPECT_EQ(Anchors(s_pages->at(strPage)).count(strAnchor), 1u)
                    << strFile << " -> " << strPage << "#" << strAnchor;
            }
        }
    }
    // Every page is in the index.
    for (const auto& [strFile, strText] : *s_pages) {
        if (strFile != "README.md") {
            // The search text includes the closing parenthesis, so the index must link the page as
            // a whole; a link to one of its headings is not enough.
            EXPECT_NE(s_pages->at("README.md").find("](" + strFile + ")"), std::string::npos)
                << strFile;
        }
    }
}

TEST_F(ScriptReferencePages, TheSameMachineGivesTheSameText) {
    FullMachine machine;
    // A second machine in the same process has its objects at other addresses, so text that
    // depended on pointer values or on their order could differ here.
    EXPECT_EQ(ScriptReference::GeneratePages(machine.VM()), *s_pages);
    // Twelve hex digits or more are taken for a pointer; documented constants such as 0x1F00 are
    // far shorter and pass.
    for (const auto& [strFile, strText] : *s_pages) {
        // No addresses.
        EXPECT_FALSE(std::regex_search(strText, std::regex("0x[0-9a-fA-F]{12,}"))) << strFile;
    }
}

}  // namespace
