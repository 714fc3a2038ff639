/*
 * Checks how a script object wraps an engine object: who owns it, what clones share, and what is
 * left when either side goes first. An engine object given to the constructor stays the caller's,
 * and its destructor empties the wrappers that point to it. One given to SetOwnedNativeObject sits
 * in a shared holder and is deleted with the last wrapper. Other tests cover the list of kept
 * script objects, the listener class record, and reads made while other threads change the
 * reference.
 */
#include "common/script/od_native_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
#include "common/system/s_object.h"
#include "script_test_support.h"

using namespace Ondrel;
using ScriptTest::Held;

namespace {

// An engine object that reports its destruction.
class EngineObject : public SSystem::SObject {
public:
    explicit EngineObject(bool* pDestroyed = nullptr) : m_pDestroyed(pDestroyed) {}
    ~EngineObject() override {
        if (m_pDestroyed != nullptr) {
            *m_pDestroyed = true;
        }
    }
    bool* m_pDestroyed;
};

// A script object of a kind that a class library registers later.
class ListenerObject : public ODObject {
    VSL_DECLARE_DYNAMIC(ListenerObject)
public:
    ListenerObject() : ODObject(nullptr, typeOther) {}
};

}  // namespace

VSL_IMPLEMENT_DYNAMIC(ListenerObject, "ListenerObject", Ondrel::ODObject)

namespace {

class NativeObjectTest : public ::testing::Test {
protected:
    // As a fixture member it is destroyed after the test body's locals, so Held values can still
    // release their objects through it.
    ODContext m_context;
};

TEST_F(NativeObjectTest, ClonesEqualUntilTheEngineObjectGoes) {
    auto* pEngine = new EngineObject();
    Held native(m_context, new ODNativeObject(pEngine, nullptr));
    Held clone(m_context, native->Clone(&m_context));
    auto* pNative = static_cast<ODNativeObject*>(native.Get());
    auto* pClone = vslDynamicCast<ODNativeObject>(clone.Get());
    ASSERT_NE(pClone, nullptr);
    EXPECT_EQ(pClone->m_idType, ODObject::typeOther);
    EXPECT_EQ(pClone->GetNativeObject(), pEngine);
    EXPECT_TRUE(pNative->Equals(pClone));
    EXPECT_TRUE(pClone->Equals(pNative));
    EXPECT_FALSE(pNative->Equals(nullptr));
    Held number(m_context, m_context.NewNumberFromInt32(1));
    EXPECT_FALSE(pNative->Equals(number.Get()));
    // Through a reference, the referenced object is compared.
    ODObject::AddRef(pClone);
    // The count added above is for the reference object, since clone still gives back its own at
    // the end of the scope.
    Held reference(m_context, m_context.NewReference(pClone));
    EXPECT_TRUE(pNative->Equals(reference.Get()));

    delete pEngine;  // owned elsewhere: its destructor detaches both
    EXPECT_EQ(pNative->GetNativeObject(), nullptr);
    // An emptied wrapper equals null, while the same comparison was false as long as the engine
    // object lived.
    EXPECT_TRUE(pNative->Equals(nullptr));
    EXPECT_TRUE(pClone->Equals(nullptr));
}

TEST_F(NativeObjectTest, OwnedEngineObjectsGoWithTheScriptObject) {
    bool bDestroyed = false;
    auto* pNative = new ODNativeObject(nullptr, nullptr);
    auto* pEngine = new EngineObject(&bDestroyed);
    pNative->SetOwnedNativeObject(pEngine);
    EXPECT_EQ(pNative->GetNativeObject(), pEngine);
    ODObject* pClone = pNative->Clone(&m_context);
    m_context.ReleaseObject(pNative);
    EXPECT_FALSE(bDestroyed);  // the clone shares the holder
    // This drops the last user of the holder, which deletes the engine object; pEngine must not be
    // used afterwards.
    m_context.ReleaseObject(pClone);
    EXPECT_TRUE(bDestroyed);
}

TEST_F(NativeObjectTest, DetachOwnedNativeObjectHandsItBack) {
    bool bDestroyed = false;
    auto* pNative = new ODNativeObject(nullptr, nullptr);
    auto* pEngine = new EngineObject(&bDestroyed);
    pNative->SetOwnedNativeObject(pEngine);
    // Detaching empties the wrapper and hands ownership to the caller, so the release below must
    // leave the engine object alive and the test deletes it itself.
    EXPECT_EQ(pNative->DetachOwnedNativeObject(), pEngine);
    EXPECT_EQ(pNative->GetNativeObject(), nullptr);
    m_context.ReleaseObject(pNative);
    EXPECT_FALSE(bDestroyed);
    delete pEngine;

    // An object owned elsewhere is returned as it is.
    EngineObject plain;
    Held other(m_context, new ODNativeObject(&plain, nullptr));
    EXPECT_EQ(static_cast<ODNativeObject*>(other.Get())->DetachOwnedNativeObject(), &plain);
    EXPECT_EQ(static_cast<ODNativeObject*>(other.Get())->GetNativeObject(), &plain);
}

TEST_F(NativeObjectTest, KeepAliveList) {
    auto* pNative = new ODNativeObject(nullptr, nullptr);
    Held native(m_context, pNative);
    ODNumber* pKept = m_context.NewNumberFromInt32(1);
    pNative->AddReference(pKept);
    pNative->AddReference(pKept);
    // One count from creation plus two from the list: adding the same object twice makes two
    // entries, and RemoveReference takes off one of them, leaving 2.
    EXPECT_EQ(pKept->GetRefCount(), 3);
    pNative->RemoveReference(pKept);
    EXPECT_EQ(pNative->GetKeptCount(), 1u);
    EXPECT_EQ(pKept->GetRefCount(), 2);
    pNative->RemoveReference(nullptr);  // nothing matches
    EXPECT_EQ(pNative->GetKeptCount(), 1u);

    // Declared after native, so it is destroyed first, while the list still keeps pInner; its
    // destructor empties that wrapper.
    EngineObject engine;
    auto* pInner = new ODNativeObject(&engine, nullptr);
    pNative->AddReference(pInner);
    EXPECT_EQ(pNative->FindKeptNativeObject(&engine), pInner);
    m_context.ReleaseObject(pInner);
    EXPECT_EQ(pNative->FindKeptNativeObject(nullptr), nullptr);
    m_context.ReleaseObject(pKept);
}

// The listener's record is registered by a later class library; until then
// nothing is found.
TEST_F(NativeObjectTest, FindKeptSoundListenerWaitsForItsRecord) {
    auto* pNative = new ODNativeObject(nullptr, nullptr);
    Held native(m_context, pNative);
    auto* pListener = new ListenerObject();
    pNative->AddReference(pListener);
    // The list now holds the remaining count, so pListener stays valid for the pointer comparison
    // below.
    m_context.ReleaseObject(pListener);
    // The record is static and shared by the whole process, so this test needs it null at the
    // start and sets it back to null at the end.
    ASSERT_EQ(ODNativeObject::GetSoundListenerClass(), nullptr);
    EXPECT_EQ(pNative->FindKeptSoundListener(), nullptr);
    ODNativeObject::SetSoundListenerClass(&ListenerObject::m_RuntimeClass);
    EXPECT_EQ(pNative->FindKeptSoundListener(), pListener);
    ODNativeObject::SetSoundListenerClass(nullptr);
}

// The unwrap reads the reference without the global lock while other
// threads re-attach the object between two holders and link and unlink
// clones in the same chains: every read gives one of the two engine
// objects, and the thread sanitizer sees no race.
TEST_F(NativeObjectTest, UnwrapsWhileOtherThreadsChangeTheReferences) {
    auto* pEngine1 = new EngineObject();
    auto* pEngine2 = new EngineObject();
    auto* pHolder1 = new SSystem::SSmartObject(pEngine1);
    auto* pHolder2 = new SSystem::SSmartObject(pEngine2);
    // Each holder stays alive (and keeps its engine object) until these go.
    SSystem::SSyncReference keep1(pHolder1);
    SSystem::SSyncReference keep2(pHolder2);
    auto* pNative = new ODNativeObject(nullptr, nullptr);
    // Attached before the threads start, so that a reader cannot meet the empty state and count it
    // as wrong.
    pNative->m_native.SetTarget(pHolder1);

    constexpr int kRounds = 20000;
    std::atomic<bool> bStop{false};
    std::atomic<int> nWrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            while (!bStop.load(std::memory_order_acquire)) {
                SSystem::SObject* p = pNative->GetNativeObject();
                if (p != pEngine1 && p != pEngine2) {
                    nWrong.fetch_add(1);
                }
            }
        });
    }
    std::thread retarget([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Odd rounds take pHolder2; the last i is 19999, so the object ends up on pEngine2.
            pNative->m_native.SetTarget((i & 1) != 0 ? pHolder2 : pHolder1);
        }
    });
    std::thread clones([&] {
        for (int i = 0; i < kRounds; ++i) {
            // A null context and the static Release keep the fixture's context out of this thread.
            ODObject::Release(pNative->Clone(nullptr));
        }
    });
    // The writers are joined before the stop flag is set, so the readers keep running through all
    // the changes.
    retarget.join();
    clones.join();
    bStop.store(true, std::memory_order_release);
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(nWrong.load(), 0);
    EXPECT_EQ(pNative->GetNativeObject(), pEngine2);  // the last round's
    ODObject::Release(pNative);
}

TEST_F(NativeObjectTest, ResetDetaches) {
    EngineObject engine;
    auto* pNative = new ODNativeObject(&engine, nullptr);
    pNative->m_attributes = ODObject::attrConst;
    // Besides dropping the engine object, Reset clears the attributes, so attrConst set above must
    // be gone.
    pNative->Reset(&m_context);
    EXPECT_EQ(pNative->GetNativeObject(), nullptr);
    EXPECT_EQ(pNative->m_attributes, 0u);
    EXPECT_TRUE(pNative->IsKindOf(&ODGenericObject::m_RuntimeClass));
    ODObject::Release(pNative);
}

}  // namespace
