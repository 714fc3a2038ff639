// The optional groups' classes: entered in the class table by Initialize,
// their members defined on first need, in the order and with the view of
// the class table that Initialize would have given them.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"

namespace {

using namespace Ondrel;

// What the test classes' definitions did, in order.
std::vector<std::u16string> g_log;

ODObject* NativeSeven(ODContext* pContext, void*, ODObject*, ODObject**, int32_t) {
    return pContext->NewInteger(7, 7);
}

// A class that names its base and one other class while it is defined, and
// logs its definition and what it found: "none", "waiting" (no members
// yet) or "defined".
class LoggedClass : public ODClass {
public:
    LoggedClass(ODClass* pClassClass, const char16_t* pwszName, const char16_t* pwszBase,
                const char16_t* pwszLook)
        : ODClass(pClassClass, pwszName), m_pwszBase(pwszBase), m_pwszLook(pwszLook) {}

    void Initialize(ODContext* pContext) override {
        if (m_pwszBase != nullptr) {
            if (ODClass* pBase = pContext->FindClass(m_pwszBase)) {
                SetBaseClass(pContext, pBase);
            }
        }
        ODClass::Initialize(pContext);
    }

    void DefineMembers(ODContext* pContext) override {
        std::u16string strEntry(GetName().GetText());
        if (m_pwszLook != nullptr) {
            ODClass* pLook = pContext->FindClass(m_pwszLook);
            strEntry += u" ";
            strEntry += m_pwszLook;
            strEntry += pLook == nullptr                ? u":none"
                        : pLook->m_flagInitialized != 0 ? u":defined"
                                                        : u":waiting";
        }
        g_log.push_back(strEntry);
        SSystem::SParserErrorInterface sink;
        DefineNativeMethod(pContext, &sink, u"get", u"int", u"", nullptr, &NativeSeven, nullptr, 0);
        DefineMemberNumber(pContext, u"K", 0, 3.0);
    }

private:
    const char16_t* m_pwszBase;
    const char16_t* m_pwszLook;
};

// Batch 1 (the system group): DefA names DefC, registered after it, and
// DefLate, of the next batch; DefB derives from DefA.
void AddFirstGroup(ODVirtualMachine* pVM, ODClass* pClassClass) {
    pVM->RegisterDeferredClass(new LoggedClass(pClassClass, u"DefA", nullptr, u"DefC"));
    pVM->RegisterDeferredClass(new LoggedClass(pClassClass, u"DefB", u"DefA", u"DefLate"));
    pVM->RegisterDeferredClass(new LoggedClass(pClassClass, u"DefC", nullptr, nullptr));
}

// Batch 2 (the files group): DefLate derives from DefB and names an
// exception class made after the groups.
void AddSecondGroup(ODVirtualMachine* pVM, ODClass* pClassClass) {
    pVM->RegisterDeferredClass(new LoggedClass(pClassClass, u"DefLate", u"DefB", u"IOException"));
}

// The two groups installed for one test, the previous procedures restored
// after it.
class DeferredClasses : public ::testing::Test {
protected:
    void SetUp() override {
        g_log.clear();
        m_pfnFirst =
            ODVirtualMachine::RegisterClassGroup(ODVirtualMachine::groupSystem, &AddFirstGroup);
        m_pfnSecond =
            ODVirtualMachine::RegisterClassGroup(ODVirtualMachine::groupFiles, &AddSecondGroup);
        m_pVM = new ODVirtualMachine;
        m_pVM->Initialize(ODVirtualMachine::groupFlagSystem | ODVirtualMachine::groupFlagExtended);
    }
    void TearDown() override {
        delete m_pVM;
        ODVirtualMachine::RegisterClassGroup(ODVirtualMachine::groupSystem, m_pfnFirst);
        ODVirtualMachine::RegisterClassGroup(ODVirtualMachine::groupFiles, m_pfnSecond);
    }

    // The class of the table under that name, without defining it.
    ODClass* TableClass(const char16_t* pwszName) {
        ODObject* pValue = m_pVM->m_classTable.Find(pwszName);
        ODObject::Release(pValue);
        return pValue != nullptr && pValue->m_idType == ODObject::typeClass
                   ? static_cast<ODClass*>(pValue)
                   : nullptr;
    }

    int64_t RunAndRead(const char16_t* pwszText, const char16_t* pwszGlobal) {
        ODContext* pContext = m_pVM->GetMainContext();
        EXPECT_NE(m_pVM->RunScript(pContext, pwszText, u"deferred"), nullptr);
        EXPECT_EQ(m_pVM->GetErrors().GetLength(), 0u);
        ODObject* pValue = m_pVM->GetMember(pContext, pwszGlobal);
        int64_t n = -1;
        EXPECT_NE(pValue, nullptr);
        if (pValue != nullptr) {
            EXPECT_TRUE(pValue->GetInteger(n));
            pContext->ReleaseObject(pValue);
        }
        return n;
    }

    ODVirtualMachine::PFN_OD_CLASS_GROUP m_pfnFirst = nullptr;
    ODVirtualMachine::PFN_OD_CLASS_GROUP m_pfnSecond = nullptr;
    ODVirtualMachine* m_pVM = nullptr;
};

TEST_F(DeferredClasses, StartUpAndAnEmptyScriptDefineNone) {
    EXPECT_EQ(m_pVM->GetWaitingClassCount(), 4u);
    ASSERT_NE(m_pVM->RunScript(m_pVM->GetMainContext(), u"", u"empty"), nullptr);
    ASSERT_NE(m_pVM->RunScript(m_pVM->GetMainContext(), u"var n = 1;", u"plain"), nullptr);
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(m_pVM->GetWaitingClassCount(), 4u);
    for (const char16_t* pwszName : {u"DefA", u"DefB", u"DefC", u"DefLate"}) {
        ODClass* pClass = TableClass(pwszName);
        ASSERT_NE(pClass, nullptr) << std::string(pwszName, pwszName + 4);
        EXPECT_EQ(pClass->m_flagInitialized, 0);
        EXPECT_EQ(pClass->m_deferredState.load(), 1);
    }
    // The class table holds them all the same.
    EXPECT_NE(TableClass(u"IOException"), nullptr);
}

// Each way to a class first: what gets defined, in Initialize's order. All
// at start-up would have logged: DefA (DefC waiting), DefB (DefLate not
// yet entered), DefC, DefLate (IOException not yet made).
TEST_F(DeferredClasses, FirstUseDefinesWhatItNeedsInOrder) {
    struct Case {
        const char16_t* pwszFirst;
        std::vector<std::u16string> log;
        uint32_t nWaiting;
    };
    const Case kCases[] = {
        {u"DefC", {u"DefC"}, 3},
        // A class registered earlier is defined first; one registered later
        // is seen without members, then defined.
        {u"DefA", {u"DefA DefC:waiting", u"DefC"}, 2},
        {u"DefB", {u"DefA DefC:waiting", u"DefB DefLate:none", u"DefC"}, 1},
        {u"DefLate",
         {u"DefA DefC:waiting", u"DefB DefLate:none", u"DefLate IOException:none", u"DefC"},
         0},
    };
    for (const Case& c : kCases) {
        TearDown();
        SetUp();
        ODClass* pClass = m_pVM->FindClass(c.pwszFirst);
        ASSERT_NE(pClass, nullptr);
        EXPECT_EQ(pClass->m_flagInitialized, 1);
        EXPECT_EQ(g_log, c.log) << std::string(c.pwszFirst, c.pwszFirst + 4);
        EXPECT_EQ(m_pVM->GetWaitingClassCount(), c.nWaiting);
        // Found again: nothing more.
        EXPECT_EQ(m_pVM->FindClass(c.pwszFirst), pClass);
        EXPECT_EQ(g_log.size(), c.log.size());
    }
    // The derived classes have their base's members.
    ODClass* pLate = m_pVM->FindClass(u"DefLate");
    EXPECT_TRUE(pLate->IsDerivedFrom(m_pVM->FindClass(u"DefA")));
    EXPECT_NE(pLate->PeekMethod(u"get"), nullptr);
}

TEST_F(DeferredClasses, ScriptsNameDeriveAndMakeThem) {
    // Naming a class in a script.
    EXPECT_EQ(RunAndRead(u"var n = DefC.K;", u"n"), 3);
    EXPECT_EQ(g_log, std::vector<std::u16string>{u"DefC"});
    // Deriving from one.
    EXPECT_EQ(
        RunAndRead(u"class Mine extends DefB { }\nvar m = new Mine();\nvar k = m.get();", u"k"), 7);
    EXPECT_EQ(g_log,
              (std::vector<std::u16string>{u"DefC", u"DefA DefC:defined", u"DefB DefLate:none"}));
    // A native making an object by the class's name.
    ODContext* pContext = m_pVM->GetMainContext();
    ODObject* pObject = pContext->NewObject(u"DefLate");
    ASSERT_NE(pObject, nullptr);
    EXPECT_EQ(pObject->GetClass(), TableClass(u"DefLate"));
    EXPECT_EQ(TableClass(u"DefLate")->m_flagInitialized, 1);
    pContext->ReleaseObject(pObject);
    EXPECT_EQ(m_pVM->GetWaitingClassCount(), 0u);
}

TEST_F(DeferredClasses, DefinitionSeesTheTableAsAtStartUp) {
    // A script's global of the name DefA looks for, holding a class, hides
    // the table's class from the script, not from DefA's definition.
    ODContext* pContext = m_pVM->GetMainContext();
    ODClass* pString = m_pVM->FindClass(u"String");
    ODObject::AddRef(pString);
    pContext->ReleaseObject(m_pVM->SetMember(pContext, u"DefC", pString));
    EXPECT_EQ(m_pVM->FindClass(u"DefC"), m_pVM->FindClass(u"String"));
    EXPECT_TRUE(g_log.empty());
    ASSERT_NE(m_pVM->FindClass(u"DefA"), nullptr);
    EXPECT_EQ(g_log, (std::vector<std::u16string>{u"DefA DefC:waiting", u"DefC"}));
    EXPECT_EQ(TableClass(u"DefC")->m_flagInitialized, 1);
    // Its members list as they would have.
    SSystem::SString strText;
    m_pVM->FindClass(u"DefA")->WriteMethodDeclarations(pContext, strText);
    EXPECT_NE(std::u16string(strText.GetText()).find(u"get"), std::u16string::npos);
}

TEST_F(DeferredClasses, TwoThreadsDefineOnce) {
    constexpr int kThreads = 4;
    ODClass* results[kThreads] = {};
    std::thread threads[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        threads[i] = std::thread([this, &results, i] {
            ODClass* pClass = m_pVM->FindClass(i % 2 == 0 ? u"DefLate" : u"DefB");
            // Whoever sees the class sees its members.
            results[i] =
                pClass != nullptr && pClass->PeekMethod(u"get") != nullptr ? pClass : nullptr;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i], TableClass(i % 2 == 0 ? u"DefLate" : u"DefB")) << i;
    }
    EXPECT_EQ(g_log.size(), 4u);
    EXPECT_EQ(m_pVM->GetWaitingClassCount(), 0u);
}

// A class registered with RegisterClass among deferred ones is defined at
// Initialize's point, with what it needs, as before.
void AddMixedGroup(ODVirtualMachine* pVM, ODClass* pClassClass) {
    pVM->RegisterDeferredClass(new LoggedClass(pClassClass, u"DefA", nullptr, u"DefC"));
    pVM->RegisterClass(new LoggedClass(pClassClass, u"DefNow", u"DefA", u"DefC"));
    pVM->RegisterDeferredClass(new LoggedClass(pClassClass, u"DefB", u"DefA", nullptr));
    pVM->RegisterDeferredClass(new LoggedClass(pClassClass, u"DefC", nullptr, nullptr));
}

TEST(DeferredClassesMixed, ClassesRegisteredPlainlyAreDefinedAtStartUp) {
    g_log.clear();
    ODVirtualMachine::PFN_OD_CLASS_GROUP pfnOld =
        ODVirtualMachine::RegisterClassGroup(ODVirtualMachine::groupSystem, &AddMixedGroup);
    {
        ODVirtualMachine vm;
        vm.Initialize(ODVirtualMachine::groupFlagSystem);
        // All at start-up would have logged the same three lines, then DefB.
        EXPECT_EQ(g_log, (std::vector<std::u16string>{u"DefA DefC:waiting", u"DefNow DefC:waiting",
                                                      u"DefC"}));
        EXPECT_EQ(vm.GetWaitingClassCount(), 1u);
        ODClass* pNow = vm.FindClass(u"DefNow");
        ASSERT_NE(pNow, nullptr);
        EXPECT_TRUE(pNow->IsDerivedFrom(vm.FindClass(u"DefA")));
        EXPECT_EQ(g_log.size(), 3u);
        ASSERT_NE(vm.FindClass(u"DefB"), nullptr);
        EXPECT_EQ(g_log.back(), u"DefB");
        EXPECT_EQ(vm.GetWaitingClassCount(), 0u);
    }
    ODVirtualMachine::RegisterClassGroup(ODVirtualMachine::groupSystem, pfnOld);
}

}  // namespace
