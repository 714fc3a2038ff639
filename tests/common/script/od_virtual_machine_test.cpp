// The script machine: the built-in class table and the class groups, the
// class registry and the derived classes, the global namespace, the two
// contexts, script files and their errors, the thread list and shutdown;
// and the overrides of the core class objects.
#include "common/script/od_virtual_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/script/od_array.h"
#include "common/script/od_code.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/library/od_core_classes.h"
#include "common/script/od_exception.h"
#include "common/script/od_function.h"
#include "common/script/library/od_memory_classes.h"
#include "common/script/od_number.h"
#include "common/script/library/od_number_class.h"
#include "common/script/od_reference.h"
#include "common/script/od_script.h"
#include "common/script/od_thread.h"
#include "common/system/s_buffered_file.h"
#include "common/system/s_environment_interface.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_parser_error.h"
#include "script_test_support.h"
#include "support/captured_debug_output.h"
#include "support/temp_directory.h"

namespace {

// The classes of a machine initialised without groups: 29 distinct names,
// the seven named exception classes, and "char[]", which the String
// class's members name in their prototypes.
constexpr uint32_t kCoreClassCount = 38;

using namespace Ondrel;

std::u16string NameOf(ODClass* pClass) {
    return pClass != nullptr ? std::u16string(pClass->GetName().GetText()) : u"(null)";
}

TEST(ODVirtualMachine, BuiltinClassTableInItsOrder) {
    auto* pVM = new ODVirtualMachine;
    pVM->Initialize(0);
    static const char16_t* const kNames[ODVirtualMachine::kBuiltinClassCount] = {
        u"Class",         u"var",          u"Function",     u"boolean",        u"Integer",
        u"Number",        u"String",       u"Array",        u"ArrayBuffer",    u"Exception",
        u"Object",        u"HashMap",      u"Structure",    u"boolean",        u"byte",
        u"short",         u"char",         u"int",          u"long",           u"float",
        u"double",        u"Uint8Pointer", u"Int8Pointer",  u"Uint16Pointer",  u"Int16Pointer",
        u"Uint32Pointer", u"Int32Pointer", u"Int64Pointer", u"Float32Pointer", u"Float64Pointer"};
    for (int32_t i = 0; i < ODVirtualMachine::kBuiltinClassCount; ++i) {
        EXPECT_EQ(NameOf(pVM->GetBuiltinClass(i)), kNames[i]) << i;
        // Each context copies the table.
        EXPECT_EQ(pVM->GetMainContext()->GetBuiltinClass(i), pVM->GetBuiltinClass(i));
        EXPECT_EQ(pVM->GetParseContext()->GetBuiltinClass(i), pVM->GetBuiltinClass(i));
    }
    EXPECT_EQ(pVM->GetBuiltinClass(13), pVM->GetBuiltinClass(3));
    // 29 distinct names, the seven named exception classes, "char[]" (the
    // String constructor's argument class) and "String[]" (the result class
    // of HashMap's "keys").
    EXPECT_EQ(pVM->GetClassCount(), kCoreClassCount);
    EXPECT_NE(pVM->FindClass(u"char[]"), nullptr);
    EXPECT_NE(pVM->FindClass(u"String[]"), nullptr);
    EXPECT_EQ(pVM->FindClass(u"int"), pVM->GetBuiltinClass(17));
    EXPECT_EQ(pVM->FindClass(u"System"), nullptr);
    // "Class" derives from "Object"; every class is initialised.
    EXPECT_TRUE(pVM->GetBuiltinClass(0)->IsDerivedFrom(pVM->GetBuiltinClass(10)));
    for (int32_t i = 0; i < ODVirtualMachine::kBuiltinClassCount; ++i) {
        EXPECT_EQ(pVM->GetBuiltinClass(i)->m_flagInitialized, 1) << i;
    }
    // The parse context holds one definition namespace in a frame entry.
    ASSERT_EQ(pVM->GetParseContext()->GetScopeCount(), 1u);
    EXPECT_EQ(pVM->GetParseContext()->m_scopes[0].m_flagFunctionFrame, 1);
    delete pVM;
}

TEST(ODVirtualMachine, GlobalNamesAreDefinedOnce) {
    auto* pVM = new ODVirtualMachine;
    pVM->Initialize(0);
    ODContext* pContext = pVM->GetMainContext();
    pContext->ReleaseObject(pVM->DefineMember(pContext, u"x", pContext->NewInteger(1, 7)));
    EXPECT_EQ(pVM->DefineMember(pContext, u"x", pContext->NewInteger(2, 7)), nullptr);
    ASSERT_NE(pContext->GetException(), nullptr);
    SSystem::SString strMessage;
    pContext->GetException()->ToString(strMessage);
    EXPECT_EQ(std::u16string(strMessage.GetText()), u"x は二重定義です");
    pContext->ClearException();
    ODObject* pValue = pVM->GetMember(pContext, u"x");
    int64_t n = 0;
    ASSERT_NE(pValue, nullptr);
    EXPECT_TRUE(pValue->GetInteger(n));
    EXPECT_EQ(n, 1);
    pContext->ReleaseObject(pValue);
    // SetMember replaces.
    pContext->ReleaseObject(pVM->SetMember(pContext, u"x", pContext->NewInteger(3, 7)));
    pValue = pVM->GetMember(pContext, u"x");
    EXPECT_TRUE(pValue->GetInteger(n));
    EXPECT_EQ(n, 3);
    pContext->ReleaseObject(pValue);
    delete pVM;
}

TEST(ODVirtualMachine, ExceptionClassesAreMadeOnce) {
    auto* pVM = new ODVirtualMachine;
    pVM->Initialize(0);
    ODClass* pClass = pVM->GetExceptionClass(u"IOException");
    ASSERT_NE(pClass, nullptr);
    EXPECT_EQ(pVM->GetExceptionClass(u"IOException"), pClass);
    EXPECT_TRUE(pClass->IsDerivedFrom(pVM->GetBuiltinClass(9)));
    EXPECT_EQ(pVM->GetClassCount(), kCoreClassCount);
    ODClass* pNew = pVM->GetExceptionClass(u"MyException");
    EXPECT_EQ(NameOf(pNew), u"MyException");
    EXPECT_EQ(pVM->GetClassCount(), kCoreClassCount + 1);
    // Errors of a named class use it.
    ODContext* pContext = pVM->GetMainContext();
    pContext->ThrowError(u"gone", u"IOException");
    ASSERT_NE(pContext->GetException(), nullptr);
    EXPECT_EQ(pContext->GetException()->GetClass(), pClass);
    pContext->ClearException();
    delete pVM;
}

using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Utf8;
using SSystem::SString;

// The class object kinds of the built-in table.
TEST(ODVirtualMachine, BuiltinClassesAreOfTheirKinds) {
    ODVirtualMachine vm;
    vm.Initialize(0);
    struct Kind {
        int32_t nIndex;
        bool (*pfnIs)(ODClass*);
    };
    static const Kind kKinds[] = {
        {0, [](ODClass* p) { return dynamic_cast<ODClassClass*>(p) != nullptr; }},
        {1, [](ODClass* p) { return dynamic_cast<ODAbstractPointerClass*>(p) != nullptr; }},
        {2, [](ODClass* p) { return dynamic_cast<ODFunctionClass*>(p) != nullptr; }},
        {3, [](ODClass* p) { return dynamic_cast<ODBooleanClass*>(p) != nullptr; }},
        {4, [](ODClass* p) { return dynamic_cast<ODIntegerClass*>(p) != nullptr; }},
        {5, [](ODClass* p) { return dynamic_cast<ODNumberClass*>(p) != nullptr; }},
        {7, [](ODClass* p) { return dynamic_cast<ODArrayClass*>(p) != nullptr; }},
        {8, [](ODClass* p) { return dynamic_cast<ODArrayBufferClass*>(p) != nullptr; }},
        {9, [](ODClass* p) { return dynamic_cast<ODExceptionClass*>(p) != nullptr; }},
        {10, [](ODClass* p) { return dynamic_cast<ODGenricObjectClass*>(p) != nullptr; }},
        {11, [](ODClass* p) { return dynamic_cast<ODDynamicObjectClass*>(p) != nullptr; }},
        {12, [](ODClass* p) { return dynamic_cast<ODStructureClass*>(p) != nullptr; }},
        {17, [](ODClass* p) { return dynamic_cast<ODIntegerClass*>(p) != nullptr; }},
        {20, [](ODClass* p) { return dynamic_cast<ODNumberClass*>(p) != nullptr; }},
    };
    for (const Kind& kind : kKinds) {
        EXPECT_TRUE(kind.pfnIs(vm.GetBuiltinClass(kind.nIndex))) << kind.nIndex;
    }
    // The nine pointer classes carry their element types in order.
    for (int32_t i = 0; i < 9; ++i) {
        auto* pClass = dynamic_cast<ODTypedArrayPointerClass*>(vm.GetBuiltinClass(21 + i));
        ASSERT_NE(pClass, nullptr) << i;
        EXPECT_EQ(pClass->GetElementType(), i);
    }
    // "Class" is the class-of-class of the others and has none itself;
    // "Function" derives from "HashMap".
    EXPECT_EQ(vm.GetBuiltinClass(0)->m_pClass, nullptr);
    EXPECT_EQ(vm.GetBuiltinClass(6)->m_pClass, vm.GetBuiltinClass(0));
    EXPECT_TRUE(vm.GetBuiltinClass(2)->IsDerivedFrom(vm.GetBuiltinClass(11)));
    // The named exception classes.
    for (const char16_t* pwszName :
         {u"ArrayIndexOutOfBoundsException", u"IndexOutOfBoundsException", u"NullPointerException",
          u"FileNotFoundException", u"IOException", u"IllegalArgumentException",
          u"IllegalMonitorStateException"}) {
        ODClass* pClass = vm.FindClass(pwszName);
        ASSERT_NE(pClass, nullptr) << Utf8(pwszName);
        EXPECT_NE(dynamic_cast<ODExceptionClass*>(pClass), nullptr);
        EXPECT_TRUE(pClass->IsDerivedFrom(vm.GetBuiltinClass(9)));
    }
    // The main thread object, with its own context, owns both contexts.
    ODThread* pMain = vm.GetMainThread();
    ASSERT_NE(pMain, nullptr);
    ASSERT_NE(pMain->GetContext(), nullptr);
    EXPECT_NE(pMain->GetContext(), vm.GetMainContext());
    EXPECT_EQ(vm.GetMainContext()->m_owner, pMain);
    EXPECT_EQ(vm.GetParseContext()->m_owner, pMain);
    EXPECT_EQ(vm.GetThreadCount(), 0);
    // The machine is a namespace of type id 15 that takes the exceptions of
    // compiled code.
    EXPECT_EQ(vm.m_idType, ODObject::typeOther);
    EXPECT_TRUE(vm.HandleException(nullptr, nullptr, u"x"));
    // Host fields as constructed.
    EXPECT_EQ(vm.m_pConsoleIn, &MirelGL::cin);
    EXPECT_EQ(vm.m_pConsoleOut, &MirelGL::cout);
    EXPECT_EQ(vm.m_flagMarkStatements, 0);
}

// Class groups: a test group registered for one slot, restored afterwards.
struct GroupCase {
    ODVirtualMachine::ClassGroup group;
    uint32_t nFlags;
    bool bAdded;
};

void AddTestGroup(ODVirtualMachine* pVM, ODClass* pClassClass) {
    pVM->RegisterClass(new ODClass(pClassClass, u"Sprite"));
    pVM->RegisterClass(new ODClass(pClassClass, u"SpriteTimer"));
}

TEST(ODVirtualMachine, ClassGroupsFollowTheirFlags) {
    static constexpr GroupCase kCases[] = {
        {ODVirtualMachine::groupSprites, 0x40, false},  // 0x40 without 0x10 adds nothing
        {ODVirtualMachine::groupSprites, 0x10, false}, {ODVirtualMachine::groupSprites, 0x50, true},
        {ODVirtualMachine::groupSystem, 0x01, true},   {ODVirtualMachine::groupSystem, 0x7E, false},
        {ODVirtualMachine::group3D, 0x20, false},      {ODVirtualMachine::group3D, 0x30, true},
        {ODVirtualMachine::groupFiles, 0x02, true},
    };
    for (const GroupCase& c : kCases) {
        ODVirtualMachine::PFN_OD_CLASS_GROUP pfnOld =
            ODVirtualMachine::RegisterClassGroup(c.group, &AddTestGroup);
        {
            ODVirtualMachine vm;
            vm.Initialize(c.nFlags);
            ODClass* pSprite = vm.FindClass(u"Sprite");
            EXPECT_EQ(pSprite != nullptr, c.bAdded) << c.group << " " << c.nFlags;
            EXPECT_EQ(vm.GetClassCount(), c.bAdded ? kCoreClassCount + 2 : kCoreClassCount);
            if (pSprite != nullptr) {
                // Initialised at the group's point, with "Object" as base.
                EXPECT_EQ(pSprite->m_flagInitialized, 1);
                EXPECT_TRUE(pSprite->IsDerivedFrom(vm.GetBuiltinClass(10)));
                EXPECT_EQ(pSprite->m_pClass, vm.GetBuiltinClass(0));
            }
        }
        EXPECT_EQ(ODVirtualMachine::RegisterClassGroup(c.group, pfnOld), &AddTestGroup);
    }
    // Groups nothing registered add no class, whatever the flags.
    ODVirtualMachine vm;
    vm.Initialize(0x7F);
    EXPECT_EQ(vm.GetClassCount(), kCoreClassCount);
    EXPECT_EQ(vm.FindClass(u"System"), nullptr);
}

TEST(ODVirtualMachine, ArrayClassesAreNamedAndCached) {
    ODVirtualMachine vm;
    vm.Initialize(0);
    ODClass* pInt = vm.FindClass(u"int");
    ODClass* pArray2 = vm.GetArrayClass(pInt, 2);
    ASSERT_NE(pArray2, nullptr);
    EXPECT_EQ(NameOf(pArray2), u"int[][]");
    auto* pGeneric = dynamic_cast<ODGenericArrayClass*>(pArray2);
    ASSERT_NE(pGeneric, nullptr);
    EXPECT_EQ(NameOf(pGeneric->GetElementClass()), u"int[]");
    EXPECT_EQ(pGeneric->GetElementClass(), vm.GetArrayClass(pInt, 1));
    EXPECT_EQ(vm.GetArrayClass(pInt, 2), pArray2);
    EXPECT_EQ(pInt->m_pArrayClassCache, pGeneric->GetElementClass());
    EXPECT_EQ(vm.FindClass(u"int[][]"), pArray2);
    EXPECT_TRUE(pArray2->IsDerivedFrom(vm.GetBuiltinClass(ODContext::classArray)));
    EXPECT_EQ(pArray2->m_flagInitialized, 1);
    EXPECT_EQ(vm.GetArrayClass(pInt, 0), pInt);
    EXPECT_EQ(vm.GetClassCount(), kCoreClassCount + 2);
}

TEST(ODVirtualMachine, HashMapClassesAreNamedAndCached) {
    ODVirtualMachine vm;
    vm.Initialize(0);
    ODClass* pString = vm.FindClass(u"String");
    ODClass* pMap = vm.GetHashMapClass(pString);
    ASSERT_NE(pMap, nullptr);
    EXPECT_EQ(NameOf(pMap), u"HashMap<String>");
    auto* pGeneric = dynamic_cast<ODGenericHashMapClass*>(pMap);
    ASSERT_NE(pGeneric, nullptr);
    EXPECT_EQ(pGeneric->GetValueClass(), pString);
    EXPECT_TRUE(pMap->IsDerivedFrom(vm.GetBuiltinClass(ODContext::classHashMap)));
    EXPECT_EQ(vm.GetHashMapClass(pString), pMap);
    EXPECT_EQ(pString->m_pHashMapClassCache, pMap);
    // Over an array class, by its full name.
    EXPECT_EQ(NameOf(vm.GetHashMapClass(vm.GetArrayClass(pString, 1))), u"HashMap<String[]>");
}

struct FunctionClassCase {
    const char16_t* pwszReturn;  // null: none
    bool bDeclaringClass;
    const char16_t* pwszArguments[2];  // class names, null: untyped; "" ends
    int32_t nArguments;
    const char16_t* pwszExpected;
};

TEST(ODVirtualMachine, FunctionClassesNameTheirSignature) {
    ODVirtualMachine vm;
    vm.Initialize(0);
    auto* pX = new ODClass(vm.GetBuiltinClass(0), u"X");
    static const FunctionClassCase kCases[] = {
        {u"int", true, {u"String", u"int"}, 2, u"Function<int,X,String,int>"},
        {nullptr, false, {nullptr, nullptr}, 1, u"Function<void,Object,Object>"},
        {nullptr, false, {nullptr, nullptr}, 0, u"Function<void,Object>"},
        {u"String", false, {u"int", nullptr}, 2, u"Function<String,Object,int,Object>"},
    };
    for (const FunctionClassCase& c : kCases) {
        ODFunctionPrototype prototype;
        prototype.m_pReturnClass = c.pwszReturn != nullptr ? vm.FindClass(c.pwszReturn) : nullptr;
        prototype.m_pClass = c.bDeclaringClass ? pX : nullptr;
        const char16_t* kNames[] = {u"a", u"b"};
        for (int32_t i = 0; i < c.nArguments; ++i) {
            prototype.AddArgument(
                c.pwszArguments[i] != nullptr ? vm.FindClass(c.pwszArguments[i]) : nullptr,
                kNames[i]);
        }
        ODClass* pClass = vm.GetFunctionClass(&prototype);
        ASSERT_NE(pClass, nullptr);
        EXPECT_EQ(NameOf(pClass), c.pwszExpected);
        EXPECT_EQ(vm.GetFunctionClass(&prototype), pClass);
        auto* pGeneric = dynamic_cast<ODGenericFunctionClass*>(pClass);
        ASSERT_NE(pGeneric, nullptr);
        // It keeps its own copy of the signature, based on "Function".
        ASSERT_NE(pGeneric->GetSignature(), nullptr);
        EXPECT_NE(pGeneric->GetSignature(), &prototype);
        EXPECT_TRUE(pGeneric->GetSignature()->IsSameSignature(prototype));
        EXPECT_EQ(pClass->m_pBaseClass, vm.GetBuiltinClass(ODContext::classFunction));
        EXPECT_EQ(pClass->m_flagInitialized, 1);
    }
    ODObject::Release(pX);
}

TEST(ODVirtualMachine, VarAcceptsAnything) {
    ODVirtualMachine vm;
    vm.Initialize(0);
    ODContext* pContext = vm.GetMainContext();
    ODClass* pVar = vm.GetBuiltinClass(ODContext::classVar);
    Held integer(*pContext, pContext->NewInteger(5, 7));
    Held text(*pContext, pContext->NewString(SString(u"s")));
    Held null(*pContext, pContext->NewPointer(nullptr, nullptr));
    for (ODObject* pValue : {integer.Get(), text.Get(), null.Get()}) {
        EXPECT_TRUE(pVar->IsInstance(pValue, ODClass::castImplicit));
        Held cast(*pContext, pVar->CastInstance(pContext, pValue, ODClass::castImplicit));
        EXPECT_EQ(cast.Get(), pValue);
    }
    Held defaultValue(*pContext, pVar->NewDefaultValue(pContext));
    Held instance(*pContext, pVar->NewInstance(pContext, nullptr));
    for (ODObject* pValue : {defaultValue.Get(), instance.Get()}) {
        ASSERT_NE(pValue, nullptr);
        EXPECT_EQ(pValue->Dereference(), nullptr);
    }
    EXPECT_EQ(pContext->GetException(), nullptr);
}

struct ExceptionCase {
    const char16_t* pwszClass;
    int32_t nArguments;
    const char* pszMessage;  // of the instance, or of the raised error
    bool bMade;
};

TEST(ODVirtualMachine, ExceptionClassesMakeInstances) {
    ODVirtualMachine vm;
    vm.Initialize(0);
    ODContext* pContext = vm.GetMainContext();
    static constexpr ExceptionCase kCases[] = {
        {u"Exception", -1, "", true},  // no argument list
        {u"Exception", 0, "", true},
        {u"Exception", 1, "x", true},
        {u"Exception", 2, "Exception の構築引数が多すぎます", false},
        {u"IOException", 1, "x", true},
        {u"IOException", 3, "IOException の構築引数が多すぎます", false},
    };
    for (const ExceptionCase& c : kCases) {
        ODClass* pClass = vm.FindClass(c.pwszClass);
        ASSERT_NE(pClass, nullptr);
        Held arguments(*pContext, c.nArguments >= 0 ? pContext->NewArray(8, nullptr) : nullptr);
        for (int32_t i = 0; i < c.nArguments; ++i) {
            pContext->ReleaseObject(arguments.Get()->SetElementAt(
                pContext, i, pContext->NewString(SString(i == 0 ? u"x" : u"y"))));
        }
        Held made(*pContext, pClass->NewInstance(pContext, arguments.Get()));
        if (!c.bMade) {
            EXPECT_EQ(made.Get(), nullptr);
            EXPECT_EQ(PendingMessage(*pContext), c.pszMessage);
            pContext->ClearException();
            continue;
        }
        auto* pException = dynamic_cast<ODException*>(made.Get());
        ASSERT_NE(pException, nullptr) << Utf8(c.pwszClass) << c.nArguments;
        EXPECT_EQ(Utf8(pException->GetMessage()), c.pszMessage);
        // A named class's instance is of that class.
        EXPECT_EQ(pException->m_pClass, pClass);
        EXPECT_EQ(pContext->GetException(), nullptr);
    }
}

// --- script files ---

// The text of an error record.
std::string RecordText(const ODVirtualMachine::ErrorRecord& record) {
    return Utf8(record.m_strMessage) + "|" + Utf8(record.m_strFileName) + "|" +
           std::to_string(record.m_nLine);
}

// The Integer value of a global, or -1.
int64_t GlobalInteger(ODVirtualMachine& vm, const char16_t* pwszName) {
    ODContext* pContext = vm.GetMainContext();
    Held value(*pContext, vm.GetMember(pContext, pwszName));
    int64_t n = -1;
    if (value.Get() == nullptr || !value.Get()->GetInteger(n)) {
        return -1;
    }
    return n;
}

void WriteFile(const std::string& strPath, const std::string& strText) {
    std::ofstream(strPath, std::ios::binary) << strText;
}

TEST(ODVirtualMachine, NamesAreNormalisedForTheScriptMap) {
    static constexpr struct {
        const char16_t* pwszName;
        const char16_t* pwszKey;
    } kCases[] = {
        {u"Scripts\\Main", u"scripts/main"},
        {u"A/B\\C.OD", u"a/b/c.od"},
        {u"", u""},
        {u"\\\\x", u"//x"},
        {u"ÄÖ", u"ÄÖ"},  // only ASCII letters are lowered
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(std::u16string(ODVirtualMachine::NormalizeName(c.pwszName).GetText()), c.pwszKey);
    }
}

TEST(ODVirtualMachine, RunScriptStoresAndRunsTopLevelStatements) {
    ODVirtualMachine vm;
    vm.Initialize(0);
    ODContext* pContext = vm.GetMainContext();
    pContext->ReleaseObject(vm.DefineMember(pContext, u"n", pContext->NewInteger(1, 7)));
    ODScript* pScript = vm.RunScript(pContext, u"n = n + 1;\nn = n * 10;\n", u"Scripts\\Main");
    ASSERT_NE(pScript, nullptr);
    EXPECT_EQ(pContext->GetException(), nullptr) << PendingMessage(*pContext);
    EXPECT_EQ(GlobalInteger(vm, u"n"), 20);
    EXPECT_EQ(vm.FindLoadedScript(u"scripts/main"), pScript);
    EXPECT_EQ(vm.FindLoadedScript(u"SCRIPTS\\MAIN"), pScript);
    EXPECT_EQ(vm.FindLoadedScript(u"scripts/other"), nullptr);
    EXPECT_EQ(Utf8(pScript->m_strFileName), "Scripts\\Main");
    // The scope entry is gone again.
    EXPECT_EQ(pContext->GetScopeCount(), 0u);

    // A top-level return ends the script, not the context's later work.
    ASSERT_NE(vm.RunScript(pContext, u"n = 3; return 7; n = 4;", u"ret"), nullptr);
    EXPECT_EQ(GlobalInteger(vm, u"n"), 3);
    EXPECT_EQ(pContext->GetControl(), ODContext::controlNone);
    EXPECT_EQ(pContext->m_returnValue, nullptr);
    ASSERT_NE(vm.RunScript(pContext, u"n = n + 1;", u"after"), nullptr);
    EXPECT_EQ(GlobalInteger(vm, u"n"), 4);

    // An error stops the script and stays pending for the host.
    ASSERT_NE(vm.RunScript(pContext, u"n = 5; n = missing; n = 6;", u"error"), nullptr);
    EXPECT_EQ(GlobalInteger(vm, u"n"), 5);
    EXPECT_NE(pContext->GetException(), nullptr);
    pContext->ClearException();
}

TEST(ODVirtualMachine, ReplacedScriptsStayUntilTheMachineGoes) {
    ODVirtualMachine vm;
    vm.Initialize(0);
    ODContext* pContext = vm.GetMainContext();
    pContext->ReleaseObject(vm.DefineMember(pContext, u"n", pContext->NewInteger(0, 7)));
    ODScript* pFirst = vm.RunScript(pContext, u"n = n + 1;", u"lib");
    ASSERT_NE(pFirst, nullptr);
    ODScript* pSecond = vm.RunScript(pContext, u"n = n + 10;", u"LIB");
    ASSERT_NE(pSecond, nullptr);
    EXPECT_NE(pSecond, pFirst);
    EXPECT_EQ(vm.FindLoadedScript(u"lib"), pSecond);
    EXPECT_EQ(GlobalInteger(vm, u"n"), 11);
    // The first script's tokens are still there for what points into them.
    ODCodeStream stream(pFirst);
    ASSERT_NE(stream.PeekToken(0), nullptr);
    EXPECT_EQ(Utf8(pFirst->m_strFileName), "lib");
}

TEST(ODVirtualMachine, ParseErrorsBecomeRecordsAndTheScriptStillRuns) {
    ODVirtualMachine vm;
    vm.Initialize(0);
    ODContext* pContext = vm.GetMainContext();
    pContext->ReleaseObject(vm.DefineMember(pContext, u"n", pContext->NewInteger(0, 7)));
    static constexpr const char16_t* kText = u"n = 1;\n#endif\nn = n + 1;\n#else\n";
    ODScript* pScript = vm.RunScript(pContext, kText, u"bad.od");
    ASSERT_NE(pScript, nullptr);
    EXPECT_EQ(GlobalInteger(vm, u"n"), 2);
    EXPECT_EQ(pContext->GetException(), nullptr) << PendingMessage(*pContext);
    // The records are the errors a parser logger gets from the same text,
    // with the script's file name.
    SSystem::SParserErrorLogger logger;
    ODScript reference;
    reference.ParseText(vm.GetParseContext(), kText, &logger);
    ASSERT_EQ(logger.GetErrorCount(), 2u);
    ASSERT_EQ(vm.GetErrors().GetLength(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        const ODVirtualMachine::ErrorRecord* pRecord = vm.GetErrors()[i];
        const SSystem::SParserErrorLogger::Message* pMessage = logger.GetError(i);
        EXPECT_EQ(Utf8(pRecord->m_strMessage), Utf8(pMessage->m_strMessage));
        EXPECT_EQ(Utf8(pRecord->m_strFileName), "bad.od");
        EXPECT_EQ(Utf8(pRecord->m_strLine), Utf8(pMessage->m_strLine));
        EXPECT_EQ(pRecord->m_nLine, static_cast<int32_t>(pMessage->m_nLine));
        EXPECT_EQ(pRecord->m_nColumn, static_cast<int32_t>(pMessage->m_nColumn));
    }
    EXPECT_EQ(Utf8(vm.GetErrors()[0]->m_strMessage), "#endif に対応する #if がみつかりません");
}

TEST(ODVirtualMachine, TheErrorLogIsBounded) {
    ODVirtualMachine vm;
    vm.Initialize(0);
    std::u16string text;
    for (int i = 0; i < 3000; ++i) {
        text += u"#endif\n";
    }
    ASSERT_NE(vm.RunScript(vm.GetMainContext(), text.c_str(), u"flood"), nullptr);
    EXPECT_EQ(vm.GetErrors().GetLength(), ODVirtualMachine::kMaxErrorRecords);
    EXPECT_EQ(vm.GetErrors().GetLength() + vm.GetDroppedErrorCount(), 3000u);
    vm.ClearErrors();
    EXPECT_EQ(vm.GetErrors().GetLength(), 0u);
    EXPECT_EQ(vm.GetDroppedErrorCount(), 0u);
    vm.GetMainContext()->ClearException();
}

TEST(ODVirtualMachine, LoadScriptSearchesAndReportsTheLoad) {
    qgx_test::TempDirectory temp;
    std::filesystem::create_directory(temp.Path() / "Sub");
    WriteFile(temp / "Sub/Lib.od", "n = n + 2;\n");
    WriteFile(temp / "top.od", "\xEF\xBB\xBFn = n * 3;\n");
    ODVirtualMachine vm;
    vm.Initialize(0);
    ODContext* pContext = vm.GetMainContext();
    pContext->ReleaseObject(vm.DefineMember(pContext, u"n", pContext->NewInteger(1, 7)));
    QgxTest::CapturedDebugOutput output;

    // Not on a search path yet.
    EXPECT_EQ(vm.LoadScript(pContext, u"sub\\lib.od"), nullptr);
    ASSERT_EQ(vm.GetErrors().GetLength(), 1u);
    EXPECT_EQ(RecordText(*vm.GetErrors()[0]), "'sub\\lib.od' を開けませんでした||0");
    EXPECT_EQ(output.Text(), "");

    // Found in a search directory joined with a backslash; the file layer
    // resolves the case of each name.
    SString strDirectory(temp.Path().string().c_str());
    vm.AddSearchPath(strDirectory.GetText());
    ODScript* pScript = vm.LoadScript(pContext, u"sub\\lib.od");
    ASSERT_NE(pScript, nullptr);
    EXPECT_EQ(GlobalInteger(vm, u"n"), 3);
    EXPECT_EQ(output.Text(), "load Ondrel script: 'sub\\lib.od'\n");
    EXPECT_EQ(vm.FindLoadedScript(u"SUB/LIB.OD"), pScript);

    // A full path opens directly, its encoding detected.
    SString strTop((temp / "top.od").c_str());
    ASSERT_NE(vm.LoadScript(pContext, strTop.GetText()), nullptr);
    EXPECT_EQ(GlobalInteger(vm, u"n"), 9);
    EXPECT_EQ(vm.GetErrors().GetLength(), 1u);
    EXPECT_EQ(pContext->GetException(), nullptr) << PendingMessage(*pContext);
}

TEST(ODVirtualMachine, AMissingFileIsRecordedAtTheCallersPlace) {
    ODVirtualMachine vm;
    vm.Initialize(0);
    ODContext* pContext = vm.GetMainContext();
    ODScript* pCaller = vm.RunScript(pContext, u"1;\n2;\n3;\n", u"caller.od");
    ASSERT_NE(pCaller, nullptr);
    // The context stands in the caller's third line.
    pContext->m_currentGroup = pCaller;
    pContext->m_currentPosition = 7;
    EXPECT_EQ(vm.LoadScript(pContext, u"no/such/file.od"), nullptr);
    pContext->m_currentGroup = nullptr;
    ASSERT_EQ(vm.GetErrors().GetLength(), 1u);
    const ODVirtualMachine::ErrorRecord* pRecord = vm.GetErrors()[0];
    EXPECT_EQ(RecordText(*pRecord), "'no/such/file.od' を開けませんでした|caller.od|3");
    EXPECT_EQ(Utf8(pRecord->m_strLine), "3;");
    // Column 2 of the line, counted from 1.
    EXPECT_EQ(pRecord->m_nColumn, 2);
    EXPECT_EQ(vm.FindLoadedScript(u"no/such/file.od"), nullptr);
}

// An opener of the host that serves one name from memory.
class MemoryOpener : public SSystem::SFileOpener {
public:
    SSystem::SFileInterface* NewOpen(const char16_t* pwszPath, uint32_t nMode) override {
        m_nMode = nMode;
        ++m_nCalls;
        if (std::u16string(pwszPath) != u"mem.od") {
            return nullptr;
        }
        return new SSystem::SMemoryReferenceFile(m_text, sizeof(m_text) - 1);
    }
    bool IsExistingFile(const char16_t*) override { return false; }
    int QueryFileState(const char16_t*, SSystem::FILE_STATE&) override { return 1; }
    void ListFiles(SSystem::SStringArray&, const char16_t*) override {}
    void ListDirectories(SSystem::SStringArray&, const char16_t*) override {}
    int RemoveFile(const char16_t*) override { return 1; }
    int CreateDirectory(const char16_t*, uint32_t) override { return 1; }
    int RemoveDirectory(const char16_t*) override { return 1; }
    int RenameFile(const char16_t*, const char16_t*) override { return 1; }
    int GetFullPath(SString&, const char16_t*) override { return 1; }

    char m_text[8] = "n = 42;";
    uint32_t m_nMode = 0;
    int m_nCalls = 0;
};

TEST(ODVirtualMachine, TheMachinesOpenersComeFirst) {
    ODVirtualMachine vm;
    vm.Initialize(0);
    ODContext* pContext = vm.GetMainContext();
    pContext->ReleaseObject(vm.DefineMember(pContext, u"n", pContext->NewInteger(0, 7)));
    MemoryOpener opener;
    vm.AddFileOpener(&opener);
    ASSERT_NE(vm.LoadScript(pContext, u"mem.od"), nullptr);
    EXPECT_EQ(GlobalInteger(vm, u"n"), 42);
    EXPECT_EQ(opener.m_nMode, 0x12u);
    // A name it does not serve goes on to the other places.
    int nCalls = opener.m_nCalls;
    EXPECT_EQ(vm.OpenScriptFile(u"not-here.od"), nullptr);
    EXPECT_EQ(opener.m_nCalls, nCalls + 1);
    vm.ClearFileOpeners();
    EXPECT_EQ(vm.OpenScriptFile(u"mem.od"), nullptr);
}

TEST(ODVirtualMachine, ImportDirectivesUseTheMachinesSearch) {
    ODVirtualMachine vm;
    vm.Initialize(0);
    MemoryOpener opener;
    vm.AddFileOpener(&opener);
    ODScript script;
    SSystem::SParserErrorLogger logger;
    script.ParseText(vm.GetParseContext(), u"#import \"mem.od\"\n", &logger);
    EXPECT_EQ(logger.GetErrorCount(), 0u);
    ODCodeStream stream(&script);
    auto* pImported = dynamic_cast<ODScript*>(stream.PeekToken(0));
    ASSERT_NE(pImported, nullptr);
    EXPECT_EQ(Utf8(pImported->m_strFileName), "mem.od");
    EXPECT_EQ(Utf8(pImported->m_strSource), "n = 42;");
}

TEST(ODVirtualMachine, FindSourcePositionAnswersNotFoundWithoutCompiledModules) {
    ODVirtualMachine vm;
    vm.Initialize(0);
    ODParenthesis* pGroup = reinterpret_cast<ODParenthesis*>(&vm);
    int32_t iSource = 5;
    EXPECT_FALSE(vm.FindSourcePosition(pGroup, iSource, 0x100, 1));
    EXPECT_EQ(pGroup, nullptr);
    EXPECT_EQ(iSource, 0);
}

// An environment that serves one name and records every path asked for.
class RecordingEnvironment : public SSystem::SEnvironmentInterface {
public:
    SSystem::SFileInterface* OpenFile(const char16_t* pwszPath, uint32_t) override {
        m_paths.push_back(Utf8(pwszPath));
        if (std::u16string(pwszPath) != u"lib\\env.od") {
            return nullptr;
        }
        return new SSystem::SMemoryReferenceFile(m_text, sizeof(m_text) - 1);
    }
    std::vector<std::string> m_paths;
    char m_text[8] = "n = 77;";
};

// Puts the default environment back when the test ends.
class ScopedDefaultEnvironment {
public:
    explicit ScopedDefaultEnvironment(SSystem::SEnvironmentInterface* pEnvironment)
        : m_pOld(SSystem::SEnvironmentInterface::m_pDefault) {
        SSystem::SEnvironmentInterface::m_pDefault = pEnvironment;
    }
    ~ScopedDefaultEnvironment() { SSystem::SEnvironmentInterface::m_pDefault = m_pOld; }
    ScopedDefaultEnvironment(const ScopedDefaultEnvironment&) = delete;
    ScopedDefaultEnvironment& operator=(const ScopedDefaultEnvironment&) = delete;

private:
    SSystem::SEnvironmentInterface* m_pOld;
};

TEST(ODVirtualMachine, TheEnvironmentsAnswerIsFinal) {
    qgx_test::TempDirectory temp;
    WriteFile(temp / "plain.od", "n = 1;");
    ODVirtualMachine vm;
    vm.Initialize(0);
    ODContext* pContext = vm.GetMainContext();
    pContext->ReleaseObject(vm.DefineMember(pContext, u"n", pContext->NewInteger(0, 7)));
    vm.AddSearchPath(u"data");
    vm.AddSearchPath(u"lib");
    RecordingEnvironment environment;
    ScopedDefaultEnvironment scope(&environment);
    // The name, then each search directory joined with a backslash.
    ASSERT_NE(vm.LoadScript(pContext, u"env.od"), nullptr);
    EXPECT_EQ(GlobalInteger(vm, u"n"), 77);
    EXPECT_EQ(environment.m_paths,
              (std::vector<std::string>{"env.od", "data\\env.od", "lib\\env.od"}));
    // A plain file the environment does not serve is not opened.
    SString strPlain((temp / "plain.od").c_str());
    EXPECT_EQ(vm.LoadScript(pContext, strPlain.GetText()), nullptr);
    EXPECT_EQ(GlobalInteger(vm, u"n"), 77);
    EXPECT_EQ(vm.GetErrors().GetLength(), 1u);
}

TEST(ODVirtualMachine, PrefixedNamesGoToTheDefaultOpener) {
    ODVirtualMachine vm;
    vm.Initialize(0);
    ODContext* pContext = vm.GetMainContext();
    pContext->ReleaseObject(vm.DefineMember(pContext, u"n", pContext->NewInteger(0, 7)));
    SSystem::g_defURLOpener->AddURLOpener(u"memtest:", 0, new MemoryOpener);
    ODScript* pScript = vm.LoadScript(pContext, u"memtest:mem.od");
    EXPECT_EQ(SSystem::g_defURLOpener->RemoveURLOpener(u"memtest:"), 0);
    ASSERT_NE(pScript, nullptr);
    EXPECT_EQ(GlobalInteger(vm, u"n"), 42);
}

// Threads asking for the same derived classes at once get one class each.
TEST(ODVirtualMachine, DerivedClassesAreMadeOnceAcrossThreads) {
    ODVirtualMachine vm;
    vm.Initialize(0);
    ODFunctionPrototype prototype;
    prototype.AddArgument(vm.FindClass(u"int"), u"a");
    constexpr int kThreads = 4;
    ODClass* results[kThreads][4] = {};
    std::thread threads[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        threads[i] = std::thread([&vm, &prototype, pResults = results[i]] {
            pResults[0] = vm.GetArrayClass(vm.FindClass(u"long"), 3);
            pResults[1] = vm.GetHashMapClass(vm.FindClass(u"Number"));
            pResults[2] = vm.GetExceptionClass(u"RaceException");
            pResults[3] = vm.GetFunctionClass(&prototype);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        for (int k = 0; k < 4; ++k) {
            ASSERT_NE(results[i][k], nullptr);
            EXPECT_EQ(results[i][k], results[0][k]) << i << " " << k;
        }
    }
    EXPECT_EQ(NameOf(results[0][0]), u"long[][][]");
    EXPECT_EQ(NameOf(results[0][3]), u"Function<void,Object,int>");
    // The core classes + long[], long[][], long[][][], HashMap<Number>, RaceException,
    // the function class.
    EXPECT_EQ(vm.GetClassCount(), kCoreClassCount + 6);
}

// --- threads ---

TEST(ODVirtualMachine, ThreadsAreListedAndStopped) {
    auto* pVM = new ODVirtualMachine;
    pVM->Initialize(0);
    constexpr int kThreads = 3;
    ODThread* threads[kThreads];
    std::thread runners[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        threads[i] = new ODThread(pVM, nullptr);
        EXPECT_EQ(threads[i]->GetContext()->m_owner, threads[i]);
        EXPECT_EQ(threads[i]->GetContext()->GetVirtualMachine(), pVM);
        threads[i]->SetRunning(true);
        pVM->AddThread(threads[i]);
        // The procedure runs until an abort is requested in its context.
        runners[i] = std::thread([pVM, pThread = threads[i]] {
            while (pThread->GetContext()->GetControl() != ODContext::controlAbort) {
                std::this_thread::yield();
            }
            pVM->RemoveThread(pThread);
            pThread->SetRunning(false);
        });
    }
    EXPECT_EQ(pVM->GetThreadCount(), kThreads);
    EXPECT_EQ(pVM->m_pThreads, threads[kThreads - 1]);
    pVM->StopAllThreads();
    for (std::thread& runner : runners) {
        runner.join();
    }
    EXPECT_EQ(pVM->GetThreadCount(), 0);
    EXPECT_EQ(pVM->m_pThreads, nullptr);
    for (ODThread* pThread : threads) {
        EXPECT_EQ(pThread->m_pPrevThread, nullptr);
        EXPECT_EQ(pThread->m_pNextThread, nullptr);
        ODObject::Release(pThread);
    }
    delete pVM;
}

TEST(ODVirtualMachine, RemoveThreadUnlinksFromAnyPlace) {
    ODVirtualMachine vm;
    vm.Initialize(0);
    ODThread* threads[3];
    for (ODThread*& pThread : threads) {
        pThread = new ODThread(&vm, nullptr);
        vm.AddThread(pThread);
    }
    // The list is newest first: 2, 1, 0.
    vm.RemoveThread(threads[1]);
    EXPECT_EQ(vm.m_pThreads, threads[2]);
    EXPECT_EQ(threads[2]->m_pNextThread, threads[0]);
    EXPECT_EQ(threads[0]->m_pPrevThread, threads[2]);
    vm.RemoveThread(threads[1]);  // not listed: nothing changes
    EXPECT_EQ(vm.GetThreadCount(), 2);
    vm.RemoveThread(threads[2]);
    vm.RemoveThread(threads[0]);
    EXPECT_EQ(vm.GetThreadCount(), 0);
    EXPECT_EQ(vm.m_pThreads, nullptr);
    // A thread that is not running stops at once.
    EXPECT_TRUE(threads[0]->StopAndWait());
    // One whose procedure ended without unlinking itself is unlinked, so
    // that stopping ends.
    vm.AddThread(threads[1]);
    vm.StopAllThreads();
    EXPECT_EQ(vm.GetThreadCount(), 0);
    EXPECT_EQ(vm.m_pThreads, nullptr);
    for (ODThread* pThread : threads) {
        ODObject::Release(pThread);
    }
}

// Shutdown cuts the cycles between script classes, their methods and the
// global namespace (the leak checker sees what it misses).
TEST(ODVirtualMachine, ShutdownBreaksClassCycles) {
    auto* pVM = new ODVirtualMachine;
    pVM->Initialize(0);
    ODContext* pContext = pVM->GetMainContext();
    auto* pClass = new ODClass(pVM->GetBuiltinClass(0), u"Cyclic");
    pClass->Initialize(pContext);
    // The class refers to itself through a static member.
    ODObject::AddRef(pClass);
    pContext->ReleaseObject(pClass->DefineMember(pContext, u"self", pClass));
    pContext->ReleaseObject(pVM->DefineMember(pContext, u"Cyclic", pClass));
    EXPECT_EQ(pVM->FindClass(u"Cyclic"), pClass);
    pVM->GetArrayClass(pClass, 1);
    delete pVM;
}

// note(text): appends the text and ";" to the std::string of the user data.
ODObject* NoteText(ODContext*, void* pUserData, ODObject*, ODObject** ppArgs, int32_t nArgCount) {
    auto* pLog = static_cast<std::string*>(pUserData);
    for (int32_t i = 0; i < nArgCount; ++i) {
        *pLog += ScriptTest::Text(ppArgs[i]) + ";";
    }
    return nullptr;
}

// What a script's finalizers leave in the log of note() when its machine
// goes, with or without the method tables of plain functions left to the
// process's end.
std::string FinalizersAtMachineEnd(const char16_t* pwszScript, bool bLeavePlainMethods) {
    const bool bThrows =
        std::u16string_view(pwszScript).find(u"throw") != std::u16string_view::npos;
    std::string log;
    {
        ODVirtualMachine vm;
        vm.Initialize(0);
        vm.SetLeavePlainMethodsAtExit(bLeavePlainMethods);
        ODContext* pContext = vm.GetMainContext();
        auto* pPrototype = new ODFunctionPrototype;
        pPrototype->m_flags = ODFunctionPrototype::flagVariadic;
        pPrototype->m_pfnNative = &NoteText;
        pPrototype->m_pUserData = &log;
        auto* pFunction = new ODFunctionObject(pPrototype, vm.FindClass(u"Function"));
        pFunction->m_strName.AssignText(u"note");
        pContext->ReleaseObject(vm.DefineMember(pContext, u"note", pFunction));
        EXPECT_NE(vm.RunScript(pContext, pwszScript, u"exit.od"), nullptr);
        // (A script that throws leaves its exception pending.)
        EXPECT_EQ(pContext->GetException() != nullptr, bThrows) << PendingMessage(*pContext);
        log += "|";
    }
    return log;
}

// Leaving the plain method tables at the machine's end changes nothing a
// script sees: with objects held by globals and by static members (of a
// script class, of one derived from a script class and of one derived from
// a built-in class) the log is the same, finalizers run before included.
TEST(ODVirtualMachine, LeavingPlainMethodsAtExitChangesNothingSeen) {
    static constexpr const char16_t* kScripts[] = {
        u"var g = new K(1);\n",
        u"class H { static var held; int m() { return 1; } }\n"
        u"H.held = new K(2);\n"
        u"var g = new K(3);\n",
        u"class B { void m() { } }\n"
        u"class D extends B { static var held; }\n"
        u"D.held = new K(4);\n",
        u"class X extends Exception { static var held; }\n"
        u"X.held = new K(5);\n"
        u"var e = new X();\n",
    };
    for (const char16_t* pwszScript : kScripts) {
        const std::u16string text =
            std::u16string(
                u"class K { var v; K(x) { v = x; } void finalize() { note(\"k\" + v); } "
                u"}\nvar d = new K(0);\nd = null;\n") +
            pwszScript;
        const std::string freed = FinalizersAtMachineEnd(text.c_str(), false);
        const std::string left = FinalizersAtMachineEnd(text.c_str(), true);
        EXPECT_EQ(left, freed) << Utf8(pwszScript);
        EXPECT_EQ(freed.rfind("k0;", 0), 0u) << Utf8(pwszScript) << freed;
    }
}

// The objects that globals hold when the machine goes are finalized, with
// or without the plain method tables left: in the globals' name order, each
// finalizer still finding the globals not released yet and every function
// (the host's note among them, whatever the names); one that keeps
// defining globals does not hold the machine's end up.
TEST(ODVirtualMachine, FinalizersOfGlobalsRunAtMachineEnd) {
    static constexpr const char16_t* kClass =
        u"class K { var v; K(x) { v = x; } void finalize() { note(\"k\" + v); } }\n";
    struct Case {
        const char16_t* pwszScript;
        const char* pszLog;
    };
    static constexpr Case kCases[] = {
        {u"var g = new K(1);\n", "|k1;"},
        // names before and after the host's function's
        {u"var zz = new K(2);\nvar a = new K(1);\n", "|k1;k2;"},
        // one object held by two globals: finalized once, with the second
        {u"var b = new K(3);\nvar c = b;\n", "|k3;"},
        // a finalizer calling a script function and reading a global not
        // released yet
        {u"function tag(x) { return \"t\" + x; }\nvar w = \"w\";\n"
         u"class T { void finalize() { note(tag(w)); } }\nvar a = new T();\n",
         "|tw;"},
        // a global released before the finalizer runs can no longer be
        // read: the finalizer fails there, and the others still run
        {u"var a = 1;\nclass T { void finalize() { note(\"x\"); note(a); } }\n"
         u"var t = new T();\nvar u = new K(4);\n",
         "|x;k4;"},
        // an object held in an array global and one held by a static member
        // (released with its class, after the contexts: not finalized)
        {u"class H { static var held; }\nH.held = new K(5);\nvar list = [new K(6)];\n", "|k6;"},
        // a finalizer assigning to its own global, which is gone by then:
        // it fails at the assignment and the end goes on
        {u"class R { void finalize() { note(\"r\"); again = new R(); } }\nvar again = new R();\n",
         "|r;"},
        // a script that ends in an uncaught exception
        {u"var g = new K(7);\nthrow \"late\";\n", "|k7;"},
    };
    for (const Case& c : kCases) {
        const std::u16string text = std::u16string(kClass) + c.pwszScript;
        const std::string freed = FinalizersAtMachineEnd(text.c_str(), false);
        const std::string left = FinalizersAtMachineEnd(text.c_str(), true);
        EXPECT_EQ(left, freed) << Utf8(c.pwszScript);
        EXPECT_EQ(freed, c.pszLog) << Utf8(c.pwszScript);
    }
}

// Many variables released at once, more than the context's pool of them
// takes (at a function's end and at the machine's end): every object they
// held last is finalized, however full the pool is.
TEST(ODVirtualMachine, FinalizersRunHoweverFullTheVariablePoolIs) {
    constexpr int kCount = 40;
    std::u16string locals;
    std::u16string globals;
    std::string expectedLocals;
    std::string expectedGlobals;
    for (int i = 0; i < kCount; ++i) {
        const std::string n = std::to_string(i);
        const std::u16string u(n.begin(), n.end());
        locals += u"var a" + u + u" = new K(" + u + u");\n";
        globals += u"var g" + u + u" = new K(" + u + u");\n";
        expectedLocals += "k" + n + ";";
    }
    // The globals go in name order.
    std::vector<std::string> names;
    for (int i = 0; i < kCount; ++i) {
        names.push_back(std::to_string(i));
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        expectedGlobals += "k" + n + ";";
    }
    const std::u16string kClass =
        u"class K { var v; K(x) { v = x; } void finalize() { note(\"k\" + v); } }\n";
    const std::u16string atReturn = kClass + u"function h() {\n" + locals + u"}\nh();\n";
    const std::string log = FinalizersAtMachineEnd(atReturn.c_str(), false);
    // (The order in which a scope releases its variables is its own.)
    EXPECT_EQ(std::count(log.begin(), log.end(), ';'), kCount) << log;
    EXPECT_EQ(log.back(), '|') << log;
    const std::u16string atEnd = kClass + globals;
    EXPECT_EQ(FinalizersAtMachineEnd(atEnd.c_str(), false), "|" + expectedGlobals);
    EXPECT_EQ(FinalizersAtMachineEnd(atEnd.c_str(), true), "|" + expectedGlobals);
}

// Only tables whose every entry is a function without members, scope or
// object defaults are left; a built-in class's natives are.
TEST(ODVirtualMachine, OnlyPlainMethodTablesAreLeft) {
    ODVirtualMachine vm;
    vm.Initialize(0);
    ODContext* pContext = vm.GetMainContext();
    ASSERT_NE(vm.RunScript(pContext,
                           u"class S { int m() { return 1; } }\n"
                           u"class E { }\n",
                           u"plain.od"),
              nullptr);
    ASSERT_EQ(pContext->GetException(), nullptr) << PendingMessage(*pContext);
    ODClass* pString = vm.FindClass(u"String");
    ASSERT_NE(pString, nullptr);
    EXPECT_TRUE(pString->AbandonPlainMethods());
    EXPECT_EQ(pString->m_methods.GetCount(), 0u);
    ODClass* pScript = vm.FindClass(u"S");
    ASSERT_NE(pScript, nullptr);
    const uint32_t nMethods = pScript->m_methods.GetCount();
    EXPECT_FALSE(pScript->AbandonPlainMethods());
    EXPECT_EQ(pScript->m_methods.GetCount(), nMethods);
    ODClass* pEmpty = vm.FindClass(u"E");
    ASSERT_NE(pEmpty, nullptr);
    const bool bHadMethods = pEmpty->m_methods.GetCount() != 0;
    EXPECT_EQ(pEmpty->AbandonPlainMethods(), bHadMethods);
    EXPECT_EQ(pEmpty->m_methods.GetCount(), 0u);
}

}  // namespace
