/*
 * Drives ODContext directly, without running a script, and checks how it makes, pools, releases
 * and reports objects. A value goes from a factory or plain new to ReleaseObject, which drops one
 * reference; at the last one, a pooled type waits in its own pool of sixteen and other types are
 * deleted. The next factory call for that type takes the waiting object back with its old state
 * gone. Later tests follow the pending error, the references a context gives up at its
 * destruction, and one value released by several threads.
 */
#include "common/script/od_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "common/script/od_exception.h"
#include "common/script/od_number.h"
#include "platform/core/address_sanitizer.h"
#include "script_test_support.h"

using namespace Ondrel;
using ScriptTest::PendingMessage;
using ScriptTest::Text;

namespace {

// Reports its deletion and resets through counters the caller owns, so a test can still read them
// once the object is gone. The counters must outlive the object, including any time it spends in a
// pool.
class CountedObject : public ODObject {
public:
    CountedObject(int32_t idType, int* pDeleted, int* pReset = nullptr)
        : ODObject(nullptr, idType), m_pDeleted(pDeleted), m_pReset(pReset) {}
    ~CountedObject() override { ++*m_pDeleted; }
    void Reset(ODContext* pContext) override {
        if (m_pReset != nullptr) {
            ++*m_pReset;
        }
        ODObject::Reset(pContext);
    }
    int* m_pDeleted;
    int* m_pReset;
};

// Makes a recognizable pointer out of a number. No ODClass lives at that address, so the tests
// just store it and compare it.
ODClass* ContextFakeClass(uintptr_t n) {
    return reinterpret_cast<ODClass*>(n);
}

}  // namespace

TEST(ODContext, SeventeenthReleasedNumberIsDeletedWhilePoolKeepsSixteen) {
    ODContext context;
    std::vector<ODNumber*> numbers;
    // The numbers are made with plain new, so the pool starts empty and the releases alone fill
    // it: numbers[0] to numbers[15] take slots 0 to 15, and numbers[16] finds it full.
    for (int i = 0; i < 17; ++i) {
        numbers.push_back(new ODNumber(nullptr, i));
    }
    for (ODNumber* p : numbers) {
        context.ReleaseObject(p);
    }
    // From here on numbers[16] is a dangling pointer, which is why the loop below stops at 16.
    EXPECT_EQ(context.GetPooledCount(ODObject::typeNumber), 16);
    // Every pooled object holds the pool's one reference.
    for (int i = 0; i < 16; ++i) {
        ODContext::Pool::Unpoison(numbers[i]);  // looked at while it waits in the pool
        EXPECT_EQ(context.m_pools[ODObject::typeNumber].m_pObjects[i], numbers[i]);
        EXPECT_EQ(numbers[i]->GetRefCount(), 1);
    }
}

TEST(ODContext, PoolsByTypeAndDeletesTheRest) {
    for (int32_t idType = 0; idType <= ODObject::typeOther; ++idType) {
        // Made on the heap so that the test chooses when the context dies and can count the
        // deletions that causes.
        auto* pContext = new ODContext();
        int nDeleted = 0, nReset = 0;
        std::vector<CountedObject*> objects;
        for (int i = 0; i < 17; ++i) {
            objects.push_back(new CountedObject(idType, &nDeleted, &nReset));
        }
        for (CountedObject* p : objects) {
            pContext->ReleaseObject(p);
        }
        bool bPooled = idType < ODObject::kPooledTypeCount;
        EXPECT_EQ(pContext->GetPooledCount(idType), bPooled ? 16 : 0) << idType;
        EXPECT_EQ(nDeleted, bPooled ? 1 : 17) << idType;
        // Pooled objects are reset, and so is the one a full pool deletes
        // (what it holds is released through the context); the others are
        // finalized, which resets.
        EXPECT_EQ(nReset, 17) << idType;
        // Starting again from zero separates the two phases: a pooled type gives 1 deletion on
        // release and 16 with the context, any other type 17 and then 0.
        nDeleted = 0;
        delete pContext;  // the pools let go of what they keep
        EXPECT_EQ(nDeleted, bPooled ? 16 : 0) << idType;
    }
}

// With AddressSanitizer a pooled value is poisoned until it is taken again:
// a holder that reads it after its release is reported.
TEST(ODContextDeathTest, AReleasedPooledValueReadIsReported) {
    // Without the sanitizer the read below would not end the process, and the death test would
    // fail.
    if (!Platform::kAddressSanitizer) {
        GTEST_SKIP() << "needs AddressSanitizer";
    }
    // This style runs the test program afresh for the child process instead of continuing from a
    // bare fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so the poisoned read ends that child and leaves this one
    // intact. The text is matched against what the child wrote to its error output.
    EXPECT_DEATH(
        {
            ODContext context;
            ODNumber* p = context.NewNumber(2.5);
            context.ReleaseObject(p);
            if (p->GetRefCount() == 12345) {
                // The branch gives the count a use, so the compiler has to keep the read that the
                // test is about.
                context.ReleaseObject(p);
            }
        },
        "use-after-poison");
    // Taken again, it is readable.
    ODContext context;
    ODNumber* p = context.NewNumber(2.5);
    context.ReleaseObject(p);
    ODNumber* q = context.NewNumber(3.5);
    // The same address must come back, otherwise the next check would read some other object and
    // prove nothing about p.
    ASSERT_EQ(q, p);
    EXPECT_EQ(Text(q), "3.5");
    context.ReleaseObject(q);
}

TEST(ODContext, ReleaseAboveZeroKeepsTheObject) {
    ODContext context;
    int nDeleted = 0;
    auto* p = new CountedObject(ODObject::typeOther, &nDeleted);
    // The count goes from 1 to 2, so the first release leaves 1 and the second reaches zero.
    // typeOther has no pool, so that second release deletes the object.
    ODObject::AddRef(p);
    context.ReleaseObject(p);
    EXPECT_EQ(nDeleted, 0);
    EXPECT_EQ(p->GetRefCount(), 1);
    context.ReleaseObject(p);
    EXPECT_EQ(nDeleted, 1);
}

TEST(ODContext, PooledObjectTakenAgainIsFresh) {
    ODContext context;
    ODNumber* p = context.NewNumber(1.5);
    // The attributes and the declaration get values a fresh number does not have, so anything left
    // over shows up below. The declaration is a made-up address that is compared, not followed.
    p->m_attributes = ODObject::attrConst | ODObject::attrPrivate;
    p->m_pDeclaration = reinterpret_cast<ODCode*>(uintptr_t(0x40));
    // With two references the first release must not pool the object; pooling on both would give a
    // count of 2 below.
    ODObject::AddRef(p);
    context.ReleaseObject(p);
    context.ReleaseObject(p);
    EXPECT_EQ(context.GetPooledCount(ODObject::typeNumber), 1);
    // Both number factories draw on the same pool, so an object that held 1.5 must turn into the
    // integral 8.
    ODNumber* q = context.NewNumberFromInt32(8);
    EXPECT_EQ(q, p);
    // The one reference the pool held has passed to the caller, so a single release is enough to
    // give the object back.
    EXPECT_EQ(q->GetRefCount(), 1);
    EXPECT_EQ(q->m_attributes, 0u);
    EXPECT_EQ(q->m_pDeclaration, nullptr);
    EXPECT_TRUE(q->IsIntegral());
    EXPECT_EQ(Text(q), "8");
    context.ReleaseObject(q);
}

TEST(ODContext, PooledNumericValuesOfEveryTypeComeBackReset) {
    // The pooled release resets the numeric types without a virtual call;
    // each must come back as fresh as through its Reset.
    ODContext context;
    struct Case {
        int32_t idType;
        ODObject* (*pfnMake)(ODContext&);
        // The text expected of the second value, the one made in the reused object.
        const char* pszAgain;
    };
    // First and second values differ for each type (2.5 then 7, -3 then 7, true then false), so a
    // value left from the first use would be noticed.
    const Case cases[] = {
        {ODObject::typeNumber, [](ODContext& c) -> ODObject* { return c.NewNumber(2.5); }, "7"},
        {ODObject::typeInteger,
         [](ODContext& c) -> ODObject* { return c.NewInteger(-3, ODInteger::widthS64); }, "7"},
        {ODObject::typeBoolean, [](ODContext& c) -> ODObject* { return c.NewBoolean(true); },
         "false"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.idType);
        ODObject* p = test.pfnMake(context);
        ASSERT_EQ(p->m_idType, test.idType);
        p->m_attributes = ODObject::attrConst | ODObject::attrStatic | ODObject::attrPrivate;
        p->m_pDeclaration = reinterpret_cast<ODCode*>(uintptr_t(0x40));
        context.ReleaseObject(p);
        // The count is 1 in each round because the cases use different types, and what an earlier
        // round left behind waits in another pool.
        EXPECT_EQ(context.GetPooledCount(test.idType), 1);
        ODContext::Pool::Unpoison(p);  // looked at while it waits in the pool
        EXPECT_EQ(p->m_attributes, 0u);
        EXPECT_EQ(p->m_pDeclaration, nullptr);
        // The factory has to match the type under test, since another type's pool could not hand p
        // back.
        ODObject* q = test.idType == ODObject::typeNumber ? context.NewNumberFromInt32(7)
                      : test.idType == ODObject::typeInteger
                          ? context.NewInteger(7, ODInteger::widthS64)
                          : context.NewBoolean(false);
        EXPECT_EQ(q, p);
        EXPECT_EQ(q->GetRefCount(), 1);
        EXPECT_EQ(Text(q), test.pszAgain);
        context.ReleaseObject(q);
    }
}

TEST(ODContext, BooleansComeBackLastInFirstOut) {
    ODContext context;
    std::vector<ODBoolean*> booleans;
    // All seventeen are made before the first release, so they are distinct objects and the last
    // one released finds the pool full.
    for (int i = 0; i < 17; ++i) {
        booleans.push_back(context.NewBoolean(i % 2 == 0));
    }
    for (ODBoolean* p : booleans) {
        context.ReleaseObject(p);
    }
    EXPECT_EQ(context.GetPooledCount(ODObject::typeBoolean), 16);
    std::vector<ODBoolean*> again;
    for (int i = 0; i < 16; ++i) {
        again.push_back(context.NewBoolean(true));
        // The last one pooled comes back first: again[0] is booleans[15] and again[15] is
        // booleans[0]. booleans[15] was made false, so the check for true also shows that the
        // value is set anew.
        EXPECT_EQ(again.back(), booleans[15 - i]) << i;
        EXPECT_TRUE(again.back()->IsTrue());
    }
    EXPECT_EQ(context.GetPooledCount(ODObject::typeBoolean), 0);
    for (ODBoolean* p : again) {
        context.ReleaseObject(p);
    }
}

TEST(ODContext, IntegersAsNumbersOption) {
    struct Case {
        int64_t nValue;
        bool bIntegral;
        double rExpected;
    };
    // The integral form covers -2147483647 to 2147483647. The lowest 32-bit value, -2147483648,
    // falls outside it and is held as a double, just like 2147483648. INT64_MIN is a power of two,
    // so its double is exact and can be compared with equality.
    const Case cases[] = {
        {2147483648LL, false, 2147483648.0},
        {-2147483647LL, true, -2147483647.0},
        {2147483647LL, true, 2147483647.0},
        {-2147483648LL, false, -2147483648.0},
        {0, true, 0.0},
        {INT64_MIN, false, -9223372036854775808.0},
    };
    ODContext context;
    context.SetOptions(ODContext::optionIntegersAsNumbers);
    for (const Case& test : cases) {
        // With this option the width does not cut the value: 2147483647 comes back whole although
        // eight bits are asked for.
        ODObject* p = context.NewInteger(test.nValue, ODInteger::widthS8);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->m_idType, ODObject::typeNumber) << test.nValue;
        EXPECT_EQ(p->IsIntegral(), test.bIntegral) << test.nValue;
        double r;
        p->GetDouble(r);
        EXPECT_EQ(r, test.rExpected);
        context.ReleaseObject(p);
    }
}

TEST(ODContext, FactoriesSetClassesAndValues) {
    // Declared before the context, so it is destroyed after it and is in place for the whole life
    // of the context.
    ScriptTest::NoClassServices noServices;
    ODContext context;
    context.m_classes[ODContext::classBoolean] = ContextFakeClass(0x10);
    context.m_classes[ODContext::classInteger] = ContextFakeClass(0x20);
    context.m_classes[ODContext::classNumber] = ContextFakeClass(0x30);
    context.m_classes[ODContext::classException] = ContextFakeClass(0x40);
    for (int nRound = 0; nRound < 2; ++nRound) {  // new, then from the pools
        ODBoolean* pBoolean = context.NewBoolean(true);
        auto* pInteger = static_cast<ODInteger*>(context.NewInteger(300, ODInteger::widthS8));
        ODNumber* pNumber = context.NewNumber(0.25);
        EXPECT_EQ(pBoolean->m_pClass, ContextFakeClass(0x10));
        EXPECT_EQ(pBoolean->m_idType, ODObject::typeBoolean);
        EXPECT_EQ(pInteger->m_pClass, ContextFakeClass(0x20));
        // 300 does not fit in eight signed bits; the low byte is kept, 300 - 256 = 44.
        EXPECT_EQ(pInteger->m_nValue, 44);
        EXPECT_EQ(pInteger->m_width, ODInteger::widthS8);
        EXPECT_EQ(pNumber->m_pClass, ContextFakeClass(0x30));
        EXPECT_EQ(Text(pNumber), "0.25");
        // A pooled value that another class had given gets the factory's.
        pNumber->m_pClass = ContextFakeClass(0x99);
        context.ReleaseObject(pBoolean);
        context.ReleaseObject(pInteger);
        context.ReleaseObject(pNumber);
    }
    // A new exception records the group and position current at the time it is made, so both are
    // set first.
    context.m_currentGroup = reinterpret_cast<ODParenthesis*>(uintptr_t(0x50));
    context.m_currentPosition = 33;
    ODException* pException = context.NewException(u"boom", nullptr);
    EXPECT_EQ(pException->m_pClass, ContextFakeClass(0x40));
    EXPECT_EQ(pException->m_pErrorGroup, reinterpret_cast<ODParenthesis*>(uintptr_t(0x50)));
    EXPECT_EQ(pException->m_errorPosition, 33);
    EXPECT_EQ(Text(pException), "boom");
    context.ReleaseObject(pException);
    ODException* pDefault = context.NewDefaultException(u"x");
    EXPECT_EQ(pDefault->m_pClass, ContextFakeClass(0x40));
    context.ReleaseObject(pDefault);
}

TEST(ODContext, ErrorChannel) {
    ODContext context;
    context.m_currentGroup = reinterpret_cast<ODParenthesis*>(uintptr_t(0x60));
    context.m_currentPosition = 5;
    context.ThrowError(u"first");
    context.m_currentPosition = 9;
    // An error is already pending, so this one is dropped: the message stays "first" and the
    // position stays 5, not 9.
    context.ThrowError(u"second");
    EXPECT_EQ(PendingMessage(context), "first");
    EXPECT_EQ(context.m_errorPosition, 5);
    EXPECT_EQ(context.m_errorGroup, reinterpret_cast<ODParenthesis*>(uintptr_t(0x60)));
    // Unlike ThrowError, SetException replaces a pending error. It also takes over the reference
    // passed in, so the test does not release it, and the position moves on to the current 9.
    context.SetException(context.NewDefaultException(u"replaced"));
    EXPECT_EQ(PendingMessage(context), "replaced");
    EXPECT_EQ(context.m_errorPosition, 9);
    context.ClearException();
    EXPECT_EQ(context.GetException(), nullptr);
    EXPECT_EQ(context.m_errorGroup, nullptr);
    EXPECT_EQ(context.m_errorPosition, 0);
    // Clearing must make room for a new error; if the old one still counted as pending, this would
    // be dropped as "second" was.
    context.ThrowError(u"again");
    EXPECT_EQ(PendingMessage(context), "again");
}

TEST(ODContext, DestructionReleasesWhatItHolds) {
    // Lives outside the block because the destructors write to it while the context is being
    // destroyed.
    int nDeleted = 0;
    {
        auto* pOwner = new CountedObject(ODObject::typeOther, &nDeleted);
        ODContext context(nullptr, pOwner);
        ODObject::Release(pOwner);  // the context holds its own reference
        EXPECT_EQ(nDeleted, 0);
        // These fields are assigned directly, with no AddRef, so the context takes over the
        // reference each object was created with.
        context.m_returnValue = new CountedObject(ODObject::typeOther, &nDeleted);
        context.m_memberOwner = new CountedObject(ODObject::typeOther, &nDeleted);
        context.m_this = new CountedObject(ODObject::typeOther, &nDeleted);
        context.m_scopes.AddElement(
            ODContext::ScopeEntry{nullptr, 1, new CountedObject(ODObject::typeNamespace, &nDeleted),
                                  new CountedObject(ODObject::typeOther, &nDeleted), 0});
        context.SetException(new CountedObject(ODObject::typeOther, &nDeleted));
    }
    // One owner, three fields, two objects in the scope entry and one exception make seven. Fewer
    // would mean a reference was kept, more that an object was deleted twice.
    EXPECT_EQ(nDeleted, 7);
}

TEST(ODContext, SharedValueReleasedByManyThreadsIsPooledOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 10;
    // The outcome depends on how the threads interleave, so the race is run several times, each
    // with a new object.
    for (int nRound = 0; nRound < kRounds; ++nRound) {
        auto* pShared = new ODNumber(nullptr, nRound);
        // Starts at 1 because the object is created with one reference; seven more make eight, one
        // for each thread to release.
        for (int i = 1; i < kThreads; ++i) {
            ODObject::AddRef(pShared);
        }
        // Each thread works on its own context, so the pools are not shared and the reference
        // count is the one thing the threads compete for.
        std::vector<std::unique_ptr<ODContext>> contexts;
        for (int i = 0; i < kThreads; ++i) {
            contexts.push_back(std::make_unique<ODContext>());
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // The index is captured by value, since the loop changes it while earlier threads may
            // still be starting.
            threads.emplace_back([&, i] { contexts[i]->ReleaseObject(pShared); });
        }
        for (auto& thread : threads) {
            // The pool counts are read without a lock, so every thread must have finished first.
            thread.join();
        }
        int nPooled = 0;
        for (auto& pContext : contexts) {
            nPooled += pContext->GetPooledCount(ODObject::typeNumber);
        }
        // Whichever thread drops the last reference pools the value in its own context. A sum of 0
        // would mean that no thread saw the count reach zero, and 2 that two pools hold the same
        // object.
        ASSERT_EQ(nPooled, 1) << nRound;
        ODContext::Pool::Unpoison(pShared);  // looked at while it waits in the pool
        EXPECT_EQ(pShared->GetRefCount(), 1);
    }
}
