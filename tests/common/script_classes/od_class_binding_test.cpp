// The binding scheme: this checks on empty and foreign targets, the first
// error winning, overload choice keeping callbacks from wrong calls, owned
// and borrowed targets, a holder that cannot be allocated, the group flags
// installing exactly their classes, declaration errors and defaults.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <string>
#include <vector>

#include "common/base/vsl_object.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_native_object.h"
#include "common/script/od_number.h"
#include "common/script/od_structure.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/od_script_class_library.h"
#include "common/system/s_object.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"

using namespace Ondrel;
using SSystem::SString;

namespace {

// The engine object of the test class; counts the live ones.
class EBindingProbe : public SSystem::SObject {
    // The run-time type declared here lets a check tell this class from other engine classes; it
    // pairs with the VSL_IMPLEMENT_DYNAMIC line that follows the unnamed namespace.
    VSL_DECLARE_DYNAMIC(EBindingProbe)
public:
    // Construction and destruction are the only places that move the counter, so a probe that is
    // leaked leaves it too high and one destroyed twice leaves it too low.
    EBindingProbe() { ++s_nLive; }
    ~EBindingProbe() override { --s_nLive; }
    int64_t m_nValue = 0;
    static int s_nLive;
};
// The count is shared by the whole program. Tests that check it set it to zero first, and must do
// so while no probe is alive, or that probe's later destruction would take it below the true
// number.
int EBindingProbe::s_nLive = 0;

// Another engine class, which the probe's checker must refuse.
class EBindingOther : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(EBindingOther)
};

// Bump and take raise this on entry, before any check of their own, so it tells whether a callback
// was reached at all and not whether it succeeded. The constructor callback leaves it alone.
int g_nBindingCallbacks = 0;

// The constructor behind "<init>". A wrong this leaves an error pending and allocates nothing. The
// null result is normal here, since the object under construction is pThis itself.
ODObject* BindingProbeConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, u"Probe");
    if (pObject != nullptr) {
        // The new probe belongs to odAttachOwned from here on, even when the attach fails, so it
        // must not be deleted here. The result is ignored: a failed attach leaves a Probe object
        // with no engine object, which the methods then refuse.
        odAttachOwned(pObject, new EBindingProbe);
    }
    return nullptr;
}

// Adds its argument to the probe's running total and returns the new total. On a fresh probe
// bump(3) gives 0 + 3 = 3, and a second bump(3) would give 6.
ODObject* BindingProbeBump(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    ++g_nBindingCallbacks;
    EBindingProbe* pProbe = odCheckThis<EBindingProbe>(pContext, pThis, u"Probe");
    if (pProbe == nullptr) {
        // The check has already left its error pending, so returning null is all that remains to
        // be done.
        return nullptr;
    }
    // The fallback of 1 differs on purpose from the 7 in the declared prototype: a result of 1
    // shows that the callback's own default was used, a result of 7 would show the declared one.
    pProbe->m_nValue += odArgInteger(ppArgs, nArgCount, 0, 1);
    return odNewInteger(pContext, pProbe->m_nValue);
}

// Returns null in every case, so only the pending error tells success from refusal. The checks go
// from this to null to class, and each stops before the next, which gives a null argument its own
// message.
ODObject* BindingProbeTake(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    ++g_nBindingCallbacks;
    if (odCheckThis<EBindingProbe>(pContext, pThis, u"Probe") == nullptr) {
        return nullptr;
    }
    if (odArgument(ppArgs, nArgCount, 0) == nullptr) {
        odThrowArgumentNullError(pContext, u"Probe", u"take");
        return nullptr;
    }
    // The prototype already turns away objects of unrelated classes. This check looks at the
    // engine object behind the argument, which a Probe object may lack.
    if (odGetNative<EBindingProbe>(odArgument(ppArgs, nArgCount, 0)) == nullptr) {
        odThrowArgumentClassError(pContext, u"Probe", u"take", u"Probe");
    }
    return nullptr;
}

// The default of bump names this constant and is evaluated while the class is declared, so the
// constant has to be in the same declaration and be available by then.
constexpr ODIntegerConstantEntry kBindingProbeConstants[] = {{u"kSeven", 7}};

// Row order matters: the four faulty rows must report their messages in this order, and peek
// stands after them to show that the declaration goes on. Bump and peek share a callback while
// take has its own, which the tests of callback marks rely on.
constexpr ODNativeMethodEntry kBindingProbeMethods[] = {
    {u"<init>", nullptr, u"", &BindingProbeConstruct, kODMethodPlain},
    {u"bump", u"long", u"int n = Probe.kSeven", &BindingProbeBump, kODMethodPlain},
    {u"take", nullptr, u"Probe other", &BindingProbeTake, kODMethodPlain},
    // Declaration errors: each reported, the method skipped.
    {u"badVoid", nullptr, u"void x", &BindingProbeBump, kODMethodPlain},
    {u"badDots", nullptr, u"int a, ..., int b", &BindingProbeBump, kODMethodPlain},
    {u"badName", nullptr, u"int", &BindingProbeBump, kODMethodPlain},
    {u"badComma", nullptr, u"int a int b", &BindingProbeBump, kODMethodPlain},
    {u"peek", u"long", u"", &BindingProbeBump, kODMethodConst},
};

// DefineMembers has no parameter for an error sink, so the tests pass one through this global. It
// is set just before a machine's Initialize and reset to null right after, so no later machine
// writes to a sink that is gone.
SSystem::SParserErrorLogger* g_pBindingSink = nullptr;

class BindingProbeClass : public ODClass {
public:
    explicit BindingProbeClass(ODClass* pClassOfClass) : ODClass(pClassOfClass, u"Probe") {}
    // Runs during the machine's Initialize. Everything the class offers to scripts comes from the
    // two tables, and errors in them go to the sink that is current at that moment.
    void DefineMembers(ODContext* pContext) override {
        odSetNativePrototype(this, pContext);
        ODClassDeclaration declaration;
        declaration.integers = kBindingProbeConstants;
        declaration.methods = kBindingProbeMethods;
        odDeclareClassMembers(this, pContext, declaration, g_pBindingSink);
    }
};

// The form of a class group callback. The same function address is needed to chain it and to
// unchain it. The new class is handed over to the machine and is not deleted here.
void AddBindingProbe(ODVirtualMachine* pVM, ODClass* pClassClass) {
    pVM->RegisterClass(new BindingProbeClass(pClassClass));
}

// A machine with the library and the probe class (flags 0x01).
class BindingMachine {
public:
    // The order is essential: the library and the probe's callback must be chained before
    // Initialize, which builds the classes of the chosen groups. Unchaining afterwards keeps the
    // Probe class out of machines that other tests create.
    BindingMachine() {
        odRegisterScriptClassLibrary();
        odChainClassGroup(ODVirtualMachine::groupSystem, &AddBindingProbe);
        g_pBindingSink = &m_sink;
        m_vm.Initialize(0x01);
        g_pBindingSink = nullptr;
        odUnchainClassGroup(ODVirtualMachine::groupSystem, &AddBindingProbe);
    }
    ODContext* Context() { return m_vm.GetMainContext(); }
    ODClass* Probe() { return m_vm.FindClass(u"Probe"); }
    // Calls the method; the result is released, the pending message given.
    std::string Call(ODObject* pObject, const char16_t* pwszName,
                     std::vector<ODObject*> arguments = {}, int64_t* pnResult = nullptr) {
        // The arguments stay the caller's: they are not released here, so the same object may be
        // passed twice, as in {pOne, pOne}.
        ODContext* pContext = Context();
        ODObject* pResult =
            pContext->CallMethod(pObject, pwszName, arguments.data(),
                                 static_cast<int32_t>(arguments.size()), 0, nullptr);
        // The number has to be read before the result is released. When the call fails or returns
        // null, *pnResult keeps its old value, so callers set it beforehand.
        if (pResult != nullptr && pnResult != nullptr) {
            pResult->GetInteger(*pnResult);
        }
        pContext->ReleaseObject(pResult);
        return TakeError();
    }
    // Gives the pending message and clears it, so that the next call starts without an error;
    // otherwise the first one would stay and hide later ones. An empty string means that nothing
    // was pending.
    std::string TakeError() {
        ODObject* pError = Context()->GetException();
        if (pError == nullptr) {
            return std::string();
        }
        SString strText;
        // The text is copied out before ClearException, because the exception object is only
        // borrowed from the context and may go with the clearing.
        pError->ToString(strText);
        Context()->ClearException();
        SSystem::SArray<uint8_t> bytes;
        const uint8_t* p = strText.ToAnsi(bytes);
        return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    }

    // Declared before the machine, so it is constructed first and destroyed last: the machine
    // never outlives the sink it reported to.
    SSystem::SParserErrorLogger m_sink;
    ODVirtualMachine m_vm;
};

}  // namespace

// Both classes name SObject as their direct base, which makes them unrelated to each other. The
// refusal of an EBindingOther behind a Probe object depends on that.
VSL_IMPLEMENT_DYNAMIC(EBindingProbe, "EBindingProbe", SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(EBindingOther, "EBindingOther", SSystem::SObject)

TEST(ODClassBinding, ThisCheckRefusesEmptyAndForeignTargets) {
    // Goes through the ways in which a target can be wrong: no engine object, a destroyed one, one
    // of another class, and a this that is not a native object.
    BindingMachine machine;
    ASSERT_NE(machine.Probe(), nullptr);
    ODContext* pContext = machine.Context();
    // One text serves for an empty, a destroyed and a foreign target alike, so the message alone
    // does not tell these cases apart.
    const std::string kThisError = "this が Probe ではありません";

    // The prototype object holds nothing.
    EXPECT_EQ(machine.Call(machine.Probe()->m_pPrototype, u"bump"), kThisError);

    // A borrowed engine object works until it is destroyed.
    auto* pEngine = new EBindingProbe;
    // The last argument, false, leaves ownership with the test: releasing pBorrowed does not
    // destroy the probe, and the test must delete it itself.
    ODObject* pBorrowed = odNewNativeObject(pContext, u"Probe", pEngine, false);
    ASSERT_NE(pBorrowed, nullptr);
    int64_t nResult = 0;
    EXPECT_EQ(machine.Call(pBorrowed, u"bump", {}, &nResult), "");
    // The probe starts at 0 and bump without arguments adds 1.
    EXPECT_EQ(nResult, 1);
    delete pEngine;
    // The object must notice that its borrowed target has gone and refuse the call instead of
    // reaching into freed memory.
    EXPECT_EQ(machine.Call(pBorrowed, u"bump"), kThisError);

    // Another engine class behind the object.
    auto* pOther = new EBindingOther;
    // Attaching again reuses the same script object, whose former target no longer exists. As the
    // new target is borrowed too, the test deletes it and then releases the object.
    odAttachBorrowed(vslDynamicCast<ODNativeObject>(pBorrowed), pOther);
    EXPECT_EQ(machine.Call(pBorrowed, u"bump"), kThisError);
    delete pOther;
    pContext->ReleaseObject(pBorrowed);

    // A this that is no native object at all.
    ODObject* pText = pContext->NewString(SString(u"text"));
    // The check functions are called directly here, since a String does not offer the Probe
    // methods through which they would otherwise be reached.
    EXPECT_EQ(odCheckThis<EBindingProbe>(pContext, pText, u"Probe"), nullptr);
    EXPECT_EQ(machine.TakeError(), kThisError);
    EXPECT_EQ(odCheckConstructorThis(pContext, pText, u"Probe"), nullptr);
    // The constructor check has a message of its own, which names Probe.<init>, so a failed
    // construction can be told from a failed method call.
    EXPECT_EQ(machine.TakeError(), "Probe.<init> の this が Probe ではありません");
    pContext->ReleaseObject(pText);
}

TEST(ODClassBinding, FirstErrorStaysPending) {
    BindingMachine machine;
    ODContext* pContext = machine.Context();
    // With this error pending, the check and the three throw functions below each try to raise
    // their own. The check must still return null, because callbacks decide by that result alone.
    pContext->ThrowError(u"first");
    EXPECT_EQ(odCheckThis<EBindingProbe>(pContext, machine.Probe()->m_pPrototype, u"Probe"),
              nullptr);
    odThrowArgumentNullError(pContext, u"Probe", u"take");
    odThrowArgumentClassError(pContext, u"Probe", u"take", u"Probe");
    odThrowThisError(pContext, u"Probe");
    // Had one of the four calls replaced the pending error, its text would appear here in place of
    // "first".
    EXPECT_EQ(machine.TakeError(), "first");
}

TEST(ODClassBinding, WrongCallsReachNoCallback) {
    BindingMachine machine;
    ODContext* pContext = machine.Context();
    ODObject* pProbe = pContext->NewObject(u"Probe");
    ASSERT_NE(pProbe, nullptr);
    // These arguments belong to the test throughout and are released at its end, after the last
    // call that uses them.
    ODObject* pOne = pContext->NewInteger(1, ODInteger::widthS64);
    ODObject* pText = pContext->NewString(SString(u"x"));

    // The counter is global and may hold calls from earlier tests, so it is reset right before the
    // calls that are to be judged.
    g_nBindingCallbacks = 0;
    // More arguments than declared.
    EXPECT_NE(machine.Call(pProbe, u"bump", {pOne, pOne}), "");
    // An argument of an unrelated class.
    EXPECT_NE(machine.Call(pProbe, u"take", {pText}), "");
    // This has to be checked before the next call, which does reach the callback. The two messages
    // above only show that the calls failed; the zero shows that they failed before any native
    // code ran.
    EXPECT_EQ(g_nBindingCallbacks, 0);

    // A null argument is accepted by the prototype and refused by the
    // callback in the scheme's form.
    EXPECT_EQ(machine.Call(pProbe, u"take", {nullptr}), "Probe.take の引数が null です");
    // Exactly one: take was entered and counted, and only then refused its null argument.
    EXPECT_EQ(g_nBindingCallbacks, 1);

    pContext->ReleaseObject(pText);
    pContext->ReleaseObject(pOne);
    pContext->ReleaseObject(pProbe);
}

TEST(ODClassBinding, DuplicateSharesTheOwnedTarget) {
    BindingMachine machine;
    ODContext* pContext = machine.Context();
    // Reset before the first object is made, so that the exact values 1 and 0 below can be
    // expected.
    EBindingProbe::s_nLive = 0;
    ODObject* pFirst = pContext->NewObject(u"Probe");
    ASSERT_NE(pFirst, nullptr);
    EXPECT_EQ(EBindingProbe::s_nLive, 1);
    // Only the script object is duplicated. The live count remains 1, since both objects hold the
    // same probe.
    ODObject* pSecond = pFirst->Duplicate(pContext);
    ASSERT_NE(pSecond, nullptr);
    int64_t nResult = 0;
    EXPECT_EQ(machine.Call(pFirst, u"bump", {}, &nResult), "");
    EXPECT_EQ(machine.Call(pSecond, u"bump", {}, &nResult), "");
    EXPECT_EQ(nResult, 2);  // the change through the first is seen by the second
    EXPECT_EQ(odUnwrapNative(pFirst), odUnwrapNative(pSecond));

    // Releasing one holder must not destroy the probe while the other still refers to it. The
    // third bump then gives 2 + 1 = 3, and the second release brings the count to 0.
    pContext->ReleaseObject(pFirst);
    EXPECT_EQ(EBindingProbe::s_nLive, 1);
    EXPECT_EQ(machine.Call(pSecond, u"bump", {}, &nResult), "");
    EXPECT_EQ(nResult, 3);
    pContext->ReleaseObject(pSecond);
    EXPECT_EQ(EBindingProbe::s_nLive, 0);
}

TEST(ODClassBinding, HolderThatCannotBeAllocatedLeavesTheTargetEmpty) {
    BindingMachine machine;
    ODContext* pContext = machine.Context();
    EBindingProbe::s_nLive = 0;
    // The switch is global. It is turned off straight after NewObject and before the first
    // assertion, because an assertion that ends the test early would otherwise leave it on for the
    // tests that follow.
    odSimulateHolderAllocationFailure(true);
    ODObject* pProbe = pContext->NewObject(u"Probe");
    odSimulateHolderAllocationFailure(false);
    // The script object itself is still created; only the link to its engine object is missing.
    ASSERT_NE(pProbe, nullptr);
    // The engine object did not leak, and no method reaches it.
    EXPECT_EQ(EBindingProbe::s_nLive, 0);
    EXPECT_EQ(odUnwrapNative(pProbe), nullptr);
    // The first error raised stays pending, so getting this text also shows that the failed
    // construction left no other error behind.
    EXPECT_EQ(machine.Call(pProbe, u"bump"), "this が Probe ではありません");

    // A later owned wrap replaces an earlier target.
    auto* pObject = vslDynamicCast<ODNativeObject>(pProbe);
    EXPECT_TRUE(odAttachOwned(pObject, new EBindingProbe));
    // Two probes are created and one may be left: the second attach has to let go of the first
    // probe, and the release of the object destroys the second.
    EXPECT_TRUE(odAttachOwned(pObject, new EBindingProbe));
    EXPECT_EQ(EBindingProbe::s_nLive, 1);
    pContext->ReleaseObject(pProbe);
    EXPECT_EQ(EBindingProbe::s_nLive, 0);
}

TEST(ODClassBinding, DeclarationErrorsAreReportedAndDefaultsEvaluatedAtDeclaration) {
    BindingMachine machine;
    ODClass* pProbe = machine.Probe();
    ASSERT_NE(pProbe, nullptr);
    std::vector<std::string> messages;
    // The sink was filled while the machine was constructed, so the messages are complete by now.
    for (uint32_t i = 0; i < machine.m_sink.GetErrorCount(); ++i) {
        SSystem::SArray<uint8_t> bytes;
        messages.emplace_back(
            reinterpret_cast<const char*>(machine.m_sink.GetError(i)->m_strMessage.ToAnsi(bytes)));
    }
    // One message for each faulty row in table order: badVoid, badDots, badName, badComma.
    // Comparing the whole list also shows that the correct rows reported nothing.
    const std::vector<std::string> expected = {
        "void 指定の書式が不正です",
        "引数が ... で終わっていません",
        "引数名が指定されていません",
        "引数が ',' で区切られていません",
    };
    EXPECT_EQ(messages, expected);
    for (const char16_t* pwszName : {u"badVoid", u"badDots", u"badName", u"badComma"}) {
        // A faulty declaration leaves no method under its name, not even one without a prototype.
        EXPECT_EQ(pProbe->PeekMethod(pwszName), nullptr);
    }
    // The methods declared around them are there, with their flags.
    ODFunctionObject* pPeek = pProbe->PeekMethod(u"peek");
    ASSERT_NE(pPeek, nullptr);
    // The mask picks out the one flag under test, so other flags in the prototype do not matter.
    EXPECT_EQ(pPeek->GetPrototype(0)->m_flags & kODMethodConst, kODMethodConst);

    // "int n = Probe.kSeven": the default is the constant's value, stored
    // with the prototype when the class was declared.
    ODFunctionObject* pBump = pProbe->PeekMethod(u"bump");
    ASSERT_NE(pBump, nullptr);
    // The default is only borrowed from the prototype and is not released here, unlike the
    // constant fetched with GetMember further down.
    ODObject* pDefault = pBump->GetPrototype(0)->GetDefault(0);
    ASSERT_NE(pDefault, nullptr);
    int64_t nDefault = 0;
    EXPECT_TRUE(pDefault->GetInteger(nDefault));
    // This is the 7 of kSeven, whereas calling bump() adds 1: the declared default and the
    // callback's fallback are two separate values.
    EXPECT_EQ(nDefault, 7);
    // The constant itself carries the constant attribute.
    ODObject* pConstant = pProbe->GetMember(machine.Context(), u"kSeven");
    ASSERT_NE(pConstant, nullptr);
    EXPECT_EQ(pConstant->m_attributes & kODConstantAttribute, kODConstantAttribute);
    machine.Context()->ReleaseObject(pConstant);
}

// --- group flags: stand-ins of the sprite and UI classes in their groups ---

namespace {

// Null except while a test collects a log. It must be reset before the log it points to goes out
// of scope.
std::vector<std::string>* g_pBindingInstallLog = nullptr;

// A stand-in class that logs its installation.
class BindingStandIn : public ODClass {
public:
    BindingStandIn(ODClass* pClassOfClass, const char16_t* pwszName)
        : ODClass(pClassOfClass, pwszName) {}
    // Called for a class as it is installed, so the sequence of names in the log is the
    // installation order. Without a log it does nothing, and the class stays empty.
    void DefineMembers(ODContext*) override {
        if (g_pBindingInstallLog != nullptr) {
            SSystem::SArray<uint8_t> bytes;
            g_pBindingInstallLog->emplace_back(
                reinterpret_cast<const char*>(GetName().ToAnsi(bytes)));
        }
    }
};

// Registers the names in the order given, and the expected logs repeat that order. A new name
// therefore has to be added both here and in the test's list.
void AddBindingStandIns(ODVirtualMachine* pVM, ODClass* pClassClass,
                        std::initializer_list<const char16_t*> names) {
    for (const char16_t* pwszName : names) {
        pVM->RegisterClass(new BindingStandIn(pClassClass, pwszName));
    }
}

void AddBindingGraphics(ODVirtualMachine* pVM, ODClass* pClassClass) {
    AddBindingStandIns(pVM, pClassClass,
                       {u"FontStyle", u"LetteringContext", u"LetteringDecoration"});
}
void AddBindingSprites(ODVirtualMachine* pVM, ODClass* pClassClass) {
    AddBindingStandIns(
        pVM, pClassClass,
        {u"Sprite", u"SpriteTimer", u"SpriteMouseListener", u"SpriteKeyListener", u"SpriteAction"});
}
void AddBindingCompositions(ODVirtualMachine* pVM, ODClass* pClassClass) {
    AddBindingStandIns(
        pVM, pClassClass,
        {u"WindowSprite", u"RectangleSprite", u"TextSprite", u"ButtonSprite", u"VirtualInput"});
}
void AddBindingSkins(ODVirtualMachine* pVM, ODClass* pClassClass) {
    AddBindingStandIns(pVM, pClassClass, {u"SkinManager", u"MessageSprite", u"MovieSprite"});
}

// Keeps each group with its function, so that the test chains and unchains exactly the same pairs.
struct BindingGroupCase {
    ODVirtualMachine::ClassGroup group;
    void (*pfnAdd)(ODVirtualMachine*, ODClass*);
};
constexpr BindingGroupCase kBindingGroups[] = {
    {ODVirtualMachine::groupGraphics, &AddBindingGraphics},
    {ODVirtualMachine::groupSprites, &AddBindingSprites},
    {ODVirtualMachine::groupCompositions, &AddBindingCompositions},
    {ODVirtualMachine::groupSkins, &AddBindingSkins},
};

}  // namespace

TEST(ODClassBinding, GroupFlagsInstallExactlyTheirClasses) {
    odRegisterScriptClassLibrary();
    // Chained once for all the machines below. Whether a group's function then runs depends on the
    // flags that each machine is initialized with.
    for (const BindingGroupCase& entry : kBindingGroups) {
        odChainClassGroup(entry.group, entry.pfnAdd);
    }
    const std::vector<std::string> kFonts = {"FontStyle", "LetteringContext",
                                             "LetteringDecoration"};
    // The full list must follow the order graphics, sprites, compositions, skins, since it is
    // compared with the log entry by entry.
    std::vector<std::string> all = kFonts;
    for (const char* pszName :
         {"Sprite", "SpriteTimer", "SpriteMouseListener", "SpriteKeyListener", "SpriteAction",
          "WindowSprite", "RectangleSprite", "TextSprite", "ButtonSprite", "VirtualInput",
          "SkinManager", "MessageSprite", "MovieSprite"}) {
        all.emplace_back(pszName);
    }
    struct Case {
        uint32_t nFlags;
        std::vector<std::string> installed;  // in installation order
    };
    // 0x10 alone brings the font classes and 0x40 alone brings none of the listed ones. Only
    // together, 0x10 | 0x40 = 0x50, do they bring all sixteen, and the further bits in 0x7F add
    // nothing to this list.
    const Case cases[] = {
        {0x10, kFonts},
        {0x40, {}},
        {0x50, all},
        {0x7F, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nFlags);
        std::vector<std::string> log;
        g_pBindingInstallLog = &log;
        {
            // The inner block ends the machine before the log is compared and before the next case
            // builds its own.
            ODVirtualMachine vm;
            vm.Initialize(c.nFlags);
            for (const std::string& name : all) {
                const bool bExpected =
                    std::find(c.installed.begin(), c.installed.end(), name) != c.installed.end();
                // Presence is asked of the machine for every name, including those that must be
                // absent. The log comparison after the block adds the order and would reveal a
                // class installed twice.
                EXPECT_EQ(vm.FindClass(SString(name.c_str()).GetText()) != nullptr, bExpected)
                    << name;
            }
            // The system classes come with flag 0x01 only.
            EXPECT_EQ(vm.FindClass(u"File") != nullptr, (c.nFlags & 1) != 0);
        }
        g_pBindingInstallLog = nullptr;
        EXPECT_EQ(log, c.installed);
    }
    for (const BindingGroupCase& entry : kBindingGroups) {
        odUnchainClassGroup(entry.group, entry.pfnAdd);
    }
}

namespace {

// Logs which of the system group's classes are registered when it runs.
void RecordBindingSystemOrder(ODVirtualMachine* pVM, ODClass*) {
    // The log follows this fixed list, not the order of registration: it tells which of the
    // classes already exist at the moment this function runs.
    for (const char16_t* pwszName : {u"Math", u"Date", u"File", u"InputStream", u"OutputStream",
                                     u"RandomAccessFile", u"Runnable", u"Thread"}) {
        SSystem::SArray<uint8_t> bytes;
        if (pVM->FindClass(pwszName) != nullptr && g_pBindingInstallLog != nullptr) {
            g_pBindingInstallLog->emplace_back(
                reinterpret_cast<const char*>(SString(pwszName).ToAnsi(bytes)));
        }
    }
}

}  // namespace

TEST(ODClassBinding, SystemGroupChainsAfterTheRuntime) {
    odRegisterScriptClassLibrary();
    odRegisterScriptClassLibrary();  // once only
    std::vector<std::string> log;
    g_pBindingInstallLog = &log;
    odChainClassGroup(ODVirtualMachine::groupSystem, &RecordBindingSystemOrder);
    // If the second chaining counted, the function would run twice and the log would hold sixteen
    // names instead of eight. For the same reason a single unchain is enough below.
    odChainClassGroup(ODVirtualMachine::groupSystem, &RecordBindingSystemOrder);  // once only
    {
        ODVirtualMachine vm;
        vm.Initialize(0x01);
    }
    odUnchainClassGroup(ODVirtualMachine::groupSystem, &RecordBindingSystemOrder);
    g_pBindingInstallLog = nullptr;
    // The runtime's classes and this library's are there before a later chain.
    const std::vector<std::string> expected = {"Math",        "Date",         "File",
                                               "InputStream", "OutputStream", "RandomAccessFile",
                                               "Runnable",    "Thread"};
    // All eight names are present only if the runtime's and the library's classes were registered
    // before the chained function ran.
    EXPECT_EQ(log, expected);
}

TEST(ODClassBinding, ScriptsUseTheBoundClass) {
    BindingMachine machine;
    ODContext* pContext = machine.Context();
    struct Case {
        const char16_t* pwszText;
        int64_t nValue;
        const char* pszError;
    };
    // Every row creates its own Probe, so totals do not carry over from one row to the next. Rows
    // that fail, and take, which returns null, expect the starting value 0.
    const Case cases[] = {
        {u"new Probe().bump(3)", 3, ""},
        // The runtime passes no defaults to a native: the callback applies its own.
        {u"new Probe().bump()", 1, ""},
        {u"Probe.kSeven", 7, ""},
        {u"new Probe().bump(1, 2)", 0, "関数の呼び出しで引数がプロトタイプに一致しません"},
        {u"new Probe().take(\"x\")", 0, "関数の呼び出しで引数がプロトタイプに一致しません"},
        {u"new Probe().take(null)", 0, "Probe.take の引数が null です"},
        {u"new Probe().take(new Probe())", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszError);
        ODObject* pResult = pContext->EvaluateText(c.pwszText, nullptr, nullptr);
        int64_t nValue = 0;
        if (pResult != nullptr) {
            pResult->GetInteger(nValue);
        }
        pContext->ReleaseObject(pResult);
        // Taking the error also clears it, which keeps a failing row from affecting the one after
        // it.
        EXPECT_EQ(machine.TakeError(), c.pszError);
        EXPECT_EQ(nValue, c.nValue);
    }
}

// --- a structure class and a nested class declared from tables ---

namespace {

// The byte before the int forces padding, and the 9 in the last column makes m an array of nine
// floats. The row with the unknown class comes last; it must be reported and leave no member.
constexpr ODStructureMemberEntry kBindingPointMembers[] = {
    {u"b", u"byte", 0, 0},  {u"x", u"int", 0, 0},           {u"y", u"double", 0, 0},
    {u"m", u"float", 0, 9}, {u"bad", u"NoSuchClass", 0, 0},
};

class BindingPointClass : public ODStructuredPointerClass {
public:
    BindingPointClass(ODClass* pClassOfClass, const char16_t* pwszName)
        : ODStructuredPointerClass(pClassOfClass, pwszName) {}
    void DefineMembers(ODContext* pContext) override {
        // The base class defines its own part first, and the members from the table are added on
        // top of it.
        ODStructuredPointerClass::DefineMembers(pContext);
        ODClassDeclaration declaration;
        declaration.members = kBindingPointMembers;
        odDeclareClassMembers(this, pContext, declaration, g_pBindingSink);
    }
};

// The table holds this function and not a finished class. The name comes in from the table row, so
// the class is called "Point" only because the row says so.
ODClass* NewBindingPoint(ODClass* pClassOfClass, const char16_t* pwszName) {
    return new BindingPointClass(pClassOfClass, pwszName);
}

constexpr ODNestedClassEntry kBindingOuterNested[] = {{u"Point", &NewBindingPoint}};
constexpr ODIntegerConstantEntry kBindingOuterIntegers[] = {{u"kAnswer", 42}};
constexpr ODStringConstantEntry kBindingOuterStrings[] = {{u"kName", u"outer"}};

class BindingOuterClass : public ODClass {
public:
    explicit BindingOuterClass(ODClass* pClassOfClass) : ODClass(pClassOfClass, u"Outer") {}
    void DefineMembers(ODContext* pContext) override {
        odSetNativePrototype(this, pContext);
        // The declaration carries only nested classes and constants; Outer has no methods of its
        // own.
        ODClassDeclaration declaration;
        declaration.nested = kBindingOuterNested;
        declaration.integers = kBindingOuterIntegers;
        declaration.strings = kBindingOuterStrings;
        odDeclareClassMembers(this, pContext, declaration, g_pBindingSink);
    }
};

void AddBindingOuter(ODVirtualMachine* pVM, ODClass* pClassClass) {
    pVM->RegisterClass(new BindingOuterClass(pClassClass));
}

}  // namespace

TEST(ODClassBinding, NestedStructureAndConstantsFromTables) {
    odRegisterScriptClassLibrary();
    odChainClassGroup(ODVirtualMachine::groupSystem, &AddBindingOuter);
    // The setup repeats that of BindingMachine with the Outer class in place of Probe. The sink is
    // declared before the machine and so outlives it.
    SSystem::SParserErrorLogger sink;
    g_pBindingSink = &sink;
    ODVirtualMachine vm;
    vm.Initialize(0x01);
    g_pBindingSink = nullptr;
    odUnchainClassGroup(ODVirtualMachine::groupSystem, &AddBindingOuter);
    ODContext* pContext = vm.GetMainContext();

    // The nested class is found by its dotted path. The cast gives null if it was not created as a
    // structure class, and the assertion covers both failures.
    auto* pPoint = vslDynamicCast<ODStructuredPointerClass>(pContext->FindClass(u"Outer.Point"));
    ASSERT_NE(pPoint, nullptr);
    EXPECT_TRUE(pPoint->GetFullName() == u"Outer.Point");
    // byte at 0, int at 4, double at 8, float[9] at 16: 52 bytes, aligned to 8.
    struct Layout {
        const char16_t* pwszName;
        int64_t nOffset;
    };
    for (const Layout& l : {Layout{u"b", 0}, Layout{u"x", 4}, Layout{u"y", 8}, Layout{u"m", 16}}) {
        const ODStructuredMember* pMember = pPoint->FindMember(l.pwszName);
        ASSERT_NE(pMember, nullptr);
        EXPECT_EQ(pMember->m_nOffset, l.nOffset);
    }
    EXPECT_EQ(pPoint->FindMember(u"bad"), nullptr);
    // The nine floats end at 16 + 9 * 4 = 52, which is rounded up to the next multiple of 8, so
    // that the double stays aligned when such structures follow one another.
    EXPECT_EQ(pPoint->GetSize(), 56);
    EXPECT_EQ(pPoint->GetAlignment(), 8);
    // Exactly one error: the unknown class of the last row. The other members and the tables of
    // Outer must report nothing.
    ASSERT_EQ(sink.GetErrorCount(), 1u);
    SSystem::SArray<uint8_t> bytes;
    EXPECT_STREQ(reinterpret_cast<const char*>(sink.GetError(0)->m_strMessage.ToAnsi(bytes)),
                 "NoSuchClass クラスは未定義です");

    // A structure result, members set by name.
    const ODResultMember members[] = {{u"x", 3, true}, {u"y", 0.5, false}};
    ODObject* pResult = odNewStructure(pContext, u"Outer.Point", members);
    ASSERT_NE(pResult, nullptr);
    EXPECT_EQ(pResult->GetMemberInteger(pContext, u"x", -1), 3);
    // The member comes back counted, so it is released separately from the structure it was read
    // from.
    ODObject* pY = pResult->GetMember(pContext, u"y");
    double rY = 0;
    ASSERT_NE(pY, nullptr);
    EXPECT_TRUE(pY->Dereference()->GetDouble(rY));
    EXPECT_EQ(rY, 0.5);
    pContext->ReleaseObject(pY);
    pContext->ReleaseObject(pResult);
    EXPECT_EQ(odNewStructure(pContext, u"Outer.Nothing", members), nullptr);
    // An owned engine object for a class that does not exist is not leaked.
    EBindingProbe::s_nLive = 0;
    // With true the probe is handed over before the class is looked up. When the lookup fails, the
    // function has to destroy it, as the caller no longer holds a pointer to do so.
    EXPECT_EQ(odNewNativeObject(pContext, u"Nothing", new EBindingProbe, true), nullptr);
    EXPECT_EQ(EBindingProbe::s_nLive, 0);

    // Scripts reach the nested structure and the constants.
    struct Case {
        const char16_t* pwszText;
        const char* pszValue;
    };
    // The last row also shows that a new structure starts with its members at zero.
    const Case cases[] = {
        {u"Outer.kAnswer", "42"},
        {u"Outer.kName", "outer"},
        {u"new Outer.Point().x", "0"},
    };
    for (const Case& c : cases) {
        ODObject* pResult = pContext->EvaluateText(c.pwszText, nullptr, nullptr);
        SString strText;
        if (pResult != nullptr) {
            pResult->ToString(strText);
        }
        pContext->ReleaseObject(pResult);
        EXPECT_EQ(pContext->GetException(), nullptr);
        pContext->ClearException();
        SSystem::SArray<uint8_t> text;
        EXPECT_STREQ(reinterpret_cast<const char*>(strText.ToAnsi(text)), c.pszValue);
    }
}

namespace {

// Mainly an address to compare. Should it be run in place of bump, its null result would leave the
// test's nResult at 0 and the expected 1 would fail.
ODObject* BindingProbeBumpNumbers(ODContext*, void*, ODObject*, const double*, int32_t) {
    return nullptr;
}

// Serves only as a callback address different from that of bump; no call is made while it is set
// in a prototype.
ODObject* BindingProbeBorrowedOther(ODContext*, void*, ODObject*, ODObject**, int32_t) {
    return nullptr;
}

}  // namespace

// Numbers entries go to the overloads of the named method whose callback is
// the row's, and to nothing else.
TEST(ODClassBinding, NumbersEntriesGoToTheirCallbacks) {
    BindingMachine machine;
    ODClass* pProbe = machine.Probe();
    ASSERT_NE(pProbe, nullptr);
    // Only the first row matches in both name and callback. The others miss by callback, by name,
    // by a null name or by a null callback, and each must be passed over without effect.
    const ODNumbersEntry entries[] = {
        {u"bump", &BindingProbeBump, &BindingProbeBumpNumbers},
        {u"take", &BindingProbeBump, &BindingProbeBumpNumbers},  // another callback
        {u"missing", &BindingProbeBump, &BindingProbeBumpNumbers},
        {nullptr, &BindingProbeBump, &BindingProbeBumpNumbers},
        {u"peek", nullptr, &BindingProbeBumpNumbers},
    };
    // The result counts the overloads that were given an entry. Bump has a single one, so the
    // count is 1, and a null class gives 0.
    EXPECT_EQ(odSetNumbersEntries(pProbe, entries), 1u);
    EXPECT_EQ(odSetNumbersEntries(nullptr, entries), 0u);
    const struct {
        const char16_t* pwszName;
        PFN_OD_NUMBERS_NATIVE pfnExpected;
    } expected[] = {
        {u"bump", &BindingProbeBumpNumbers},
        {u"take", nullptr},
        {u"peek", nullptr},
    };
    for (const auto& e : expected) {
        ODFunctionObject* pMethod = pProbe->PeekMethod(e.pwszName);
        ASSERT_NE(pMethod, nullptr);
        // With exactly one prototype, looking at index 0 covers every overload of the method.
        ASSERT_EQ(pMethod->GetPrototypeCount(), 1u);
        EXPECT_EQ(pMethod->GetPrototype(0)->GetNumbersEntry(), e.pfnExpected);
    }
    // The method still runs its callback when called by name (without
    // arguments: the callback's own default, 1).
    ODObject* pObject = machine.Context()->NewObject(u"Probe");
    int64_t nResult = 0;
    EXPECT_EQ(machine.Call(pObject, u"bump", {}, &nResult), "");
    EXPECT_EQ(nResult, 1);
    machine.Context()->ReleaseObject(pObject);
}

// The borrowed-Strings mark goes to the overloads of the named method whose
// callback is the row's, and to nothing else; it goes with that callback.
TEST(ODClassBinding, BorrowedStringsMarkTheirCallbacks) {
    BindingMachine machine;
    ODClass* pProbe = machine.Probe();
    ASSERT_NE(pProbe, nullptr);
    const ODBorrowedStringsEntry entries[] = {
        {u"bump", &BindingProbeBump},    {u"take", &BindingProbeBump},  // another callback
        {u"missing", &BindingProbeBump}, {nullptr, &BindingProbeBump}, {u"peek", nullptr},
    };
    // Of the five rows only bump fits in name and callback, which makes the count 1.
    EXPECT_EQ(odSetBorrowedStrings(pProbe, entries), 1u);
    EXPECT_EQ(odSetBorrowedStrings(nullptr, entries), 0u);
    const struct {
        const char16_t* pwszName;
        bool bMarked;
    } expected[] = {
        {u"bump", true},
        {u"take", false},
        {u"peek", false},
    };
    for (const auto& e : expected) {
        ODFunctionObject* pMethod = pProbe->PeekMethod(e.pwszName);
        ASSERT_NE(pMethod, nullptr);
        ASSERT_EQ(pMethod->GetPrototypeCount(), 1u);
        EXPECT_EQ(pMethod->GetPrototype(0)->BorrowsStrings(), e.bMarked);
    }
    ODFunctionPrototype* pBump = pProbe->PeekMethod(u"bump")->GetPrototype(0);
    // Saved so that the callback can be put back; the call by name at the end of the test needs
    // the real one.
    PFN_OD_NATIVE pfnBump = pBump->m_pfnNative;
    // Another callback set in the prototype has no mark; the marked one
    // set back has it again.
    pBump->m_pfnNative = &BindingProbeBorrowedOther;
    // The mark is tied to the callback it was set for. It must not pass to a replacement, since
    // the promise about borrowed Strings was made for the first function only.
    EXPECT_FALSE(pBump->BorrowsStrings());
    pBump->m_pfnNative = pfnBump;
    EXPECT_TRUE(pBump->BorrowsStrings());
    // The method still runs its callback when called by name.
    ODObject* pObject = machine.Context()->NewObject(u"Probe");
    int64_t nResult = 0;
    EXPECT_EQ(machine.Call(pObject, u"bump", {}, &nResult), "");
    EXPECT_EQ(nResult, 1);
    machine.Context()->ReleaseObject(pObject);
}

// The mark of a native that leaves its caller alone goes to the overloads
// of the named method whose callback is the row's, and to nothing else; it
// goes with that callback, and with a copy of the prototype.
TEST(ODClassBinding, KeptCallsMarkTheirCallbacks) {
    BindingMachine machine;
    ODClass* pProbe = machine.Probe();
    ASSERT_NE(pProbe, nullptr);
    const ODKeptCallEntry entries[] = {
        {u"bump", &BindingProbeBump},    {u"take", &BindingProbeBump},  // another callback
        {u"missing", &BindingProbeBump}, {nullptr, &BindingProbeBump}, {u"peek", nullptr},
    };
    // The rows are the same as for borrowed Strings, with the same single match, but the two marks
    // are kept apart.
    EXPECT_EQ(odSetKeptCalls(pProbe, entries), 1u);
    EXPECT_EQ(odSetKeptCalls(nullptr, entries), 0u);
    for (const auto& [pwszName, bMarked] :
         {std::pair{u"bump", true}, std::pair{u"take", false}, std::pair{u"peek", false}}) {
        ODFunctionObject* pMethod = pProbe->PeekMethod(pwszName);
        ASSERT_NE(pMethod, nullptr);
        ASSERT_EQ(pMethod->GetPrototypeCount(), 1u);
        EXPECT_EQ(pMethod->GetPrototype(0)->KeepsCaller(), bMarked);
        // The other mark is not set with it.
        EXPECT_FALSE(pMethod->GetPrototype(0)->BorrowsStrings());
    }
    ODFunctionPrototype* pBump = pProbe->PeekMethod(u"bump")->GetPrototype(0);
    // Copied while bump's own callback is in place, so the copy holds both the callback and its
    // mark, and changes to the original below do not touch it.
    const ODFunctionPrototype copy(*pBump);
    EXPECT_TRUE(copy.KeepsCaller());
    PFN_OD_NATIVE pfnBump = pBump->m_pfnNative;
    pBump->m_pfnNative = &BindingProbeBorrowedOther;
    EXPECT_FALSE(pBump->KeepsCaller());
    pBump->m_pfnNative = pfnBump;
    EXPECT_TRUE(pBump->KeepsCaller());
    // The mark can also be withdrawn directly. The callback is unchanged here, so only this call
    // can be the reason that the next check gives false.
    pBump->SetKeepsCaller(false);
    EXPECT_FALSE(pBump->KeepsCaller());
}
