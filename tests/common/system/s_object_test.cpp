/*
 * Exercises object lifetime kept by chains of references, then notification of clients kept in a
 * server's linked list. A reference links itself at the head of its target's chain, and the detach
 * that empties the chain calls ReleaseObject, by which a smart object deletes itself and what it
 * holds. Casts and type queries on a reference go on to its target and from there to the held
 * object. Servers walk their clients with the global lock left during each handler, so handlers
 * may add or delete clients in the middle of a walk. The helper classes record releases,
 * destructions and calls in counters and logs.
 */
#include "common/system/s_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace s_object_test {

using namespace SSystem;

// An object that counts its release calls.
class Counted : public SObject {
public:
    int nReleases = 0;
    // Counts without deleting, so a Counted can live on the stack and its counter can still be
    // read after the last detach.
    void ReleaseObject() override { ++nReleases; }
};

// A plain engine object that records its destruction, to be held by a smart
// object.
class Payload : public VSLObject {
    VSL_DECLARE_DYNAMIC(Payload)
public:
    // The counter belongs to the test and must outlive the payload, since the destructor writes to
    // it and the test reads it afterwards.
    explicit Payload(int* pDestroyed) : m_pDestroyed(pDestroyed) {}
    ~Payload() override { ++*m_pDestroyed; }
    int m_nValue = 7;

private:
    int* m_pDestroyed;
};
VSL_IMPLEMENT_DYNAMIC(Payload, "Payload", VSLObject)

class Unrelated : public VSLObject {
    // Serves as the class that no target has, for queries and typed access that must fail.
    VSL_DECLARE_DYNAMIC(Unrelated)
};
VSL_IMPLEMENT_DYNAMIC(Unrelated, "Unrelated", VSLObject)

TEST(SObjectTest, ClassNamesAndKinds) {
    SObject o;
    SReference r;
    SSyncReference s;
    SSmartObject so;
    EXPECT_STREQ(o.GetClassName(), "SSystem::SObject");
    EXPECT_STREQ(r.GetClassName(), "SSystem::SReference");
    EXPECT_STREQ(s.GetClassName(), "SSystem::SSyncReference");
    EXPECT_STREQ(so.GetClassName(), "SSystem::SSmartObject");
    EXPECT_TRUE(s.IsKindOf(&SReference::m_RuntimeClass));
    EXPECT_TRUE(s.IsKindOf(&SObject::m_RuntimeClass));
    EXPECT_TRUE(s.IsKindOf(&VSLObject::m_RuntimeClass));
    EXPECT_FALSE(o.IsKindOf(&SReference::m_RuntimeClass));
    SSmartReference<SObject> typed;
    // A typed reference has the synchronised reference's record.
    EXPECT_EQ(typed.GetRuntimeClass(), &SSyncReference::m_RuntimeClass);
    SDependentNotificationServer server;
    EXPECT_STREQ(server.GetClassName(), "SSystem::SDependentNotificationServer");
    EXPECT_TRUE(server.IsKindOf(&SDependentNotification::m_RuntimeClass));
}

// Both reference kinds go through the same chain rules.
template <class R>
class ReferenceChainTest : public testing::Test {};
using ReferenceKinds = testing::Types<SReference, SSyncReference>;
// Each typed test below runs twice, with TypeParam as SReference and then as SSyncReference.
TYPED_TEST_SUITE(ReferenceChainTest, ReferenceKinds);

TYPED_TEST(ReferenceChainTest, LastDetachReleasesAndNewestIsHead) {
    Counted obj;
    TypeParam older, newer;
    older.SetTarget(&obj);
    newer.SetTarget(&obj);
    // Attaching puts a reference at the head, so the chain now reads newer, older.
    EXPECT_EQ(obj.GetFirstReference(), &newer);
    EXPECT_EQ(newer.GetNext(), &older);
    EXPECT_EQ(older.GetPrevious(), &newer);
    older.Detach();  // not the head: no release
    EXPECT_EQ(obj.nReleases, 0);
    EXPECT_EQ(obj.GetFirstReference(), &newer);
    EXPECT_EQ(newer.GetNext(), nullptr);
    newer.Detach();
    EXPECT_EQ(obj.nReleases, 1);
    EXPECT_EQ(obj.GetFirstReference(), nullptr);
    newer.Detach();  // empty: nothing happens
    EXPECT_EQ(obj.nReleases, 1);
}

TYPED_TEST(ReferenceChainTest, DetachingTheHeadOfTwoDoesNotRelease) {
    Counted obj;
    TypeParam a, b;
    a.SetTarget(&obj);
    b.SetTarget(&obj);
    b.Detach();
    EXPECT_EQ(obj.nReleases, 0);
    // With the head gone, a moves up and its previous link must be cleared, or it would still
    // point at b.
    EXPECT_EQ(obj.GetFirstReference(), &a);
    EXPECT_EQ(a.GetPrevious(), nullptr);
}

TYPED_TEST(ReferenceChainTest, ReattachingToSameTargetKeepsPlace) {
    Counted obj;
    TypeParam a, b;
    a.SetTarget(&obj);
    b.SetTarget(&obj);
    // Setting the target it already has must change nothing. A detach followed by a new attach
    // would move a to the head and turn the chain b, a into a, b.
    a.SetTarget(&obj);
    EXPECT_EQ(obj.GetFirstReference(), &b);
    EXPECT_EQ(b.GetNext(), &a);
    EXPECT_EQ(obj.nReleases, 0);
}

TYPED_TEST(ReferenceChainTest, DestroyedObjectEmptiesAllReferencesWithoutRelease) {
    // The release counter lives outside the object so that it can be read
    // after the object is gone.
    struct Outside : public SObject {
        int* pReleases;
        explicit Outside(int* p) : pReleases(p) {}
        void ReleaseObject() override { ++*pReleases; }
    };
    // Declared before the object's block, so the references are still alive when the object is
    // destroyed with three of them attached.
    TypeParam r1, r2, r3;
    int nReleases = 0;
    {
        Outside obj(&nReleases);
        r1.SetTarget(&obj);
        r2.SetTarget(&obj);
        r3.SetTarget(&obj);
    }
    EXPECT_EQ(nReleases, 0);
    for (SReference* r : {static_cast<SReference*>(&r1), static_cast<SReference*>(&r2),
                          static_cast<SReference*>(&r3)}) {
        EXPECT_EQ(r->GetTarget(), nullptr);
        EXPECT_EQ(r->GetPrevious(), nullptr);
        EXPECT_EQ(r->GetNext(), nullptr);
    }
    // Detaching after the target has gone must find the reference empty and not reach for the dead
    // object or count a release.
    r2.Detach();
    EXPECT_EQ(nReleases, 0);
}

TYPED_TEST(ReferenceChainTest, RepointingReleasesOldTargetFirst) {
    // B records whether A was already released when B's chain changed.
    struct Watch : public SObject {
        int* pLog;
        int nId;
        Watch(int* log, int id) : pLog(log), nId(id) {}
        // Appends the id as a decimal digit, so the log shows order as well as number: releasing 1
        // and then 2 gives 0, 1, 12.
        void ReleaseObject() override { *pLog = *pLog * 10 + nId; }
    };
    int log = 0;
    Watch a(&log, 1), b(&log, 2);
    TypeParam r;
    r.SetTarget(&a);
    // Moving the only reference from a to b empties a's chain, so a is released here, while b is
    // not released until the target is set to null.
    r.SetTarget(&b);
    EXPECT_EQ(log, 1);
    EXPECT_EQ(a.GetFirstReference(), nullptr);
    EXPECT_EQ(b.GetFirstReference(), &r);
    r.SetTarget(nullptr);
    EXPECT_EQ(log, 12);
}

TYPED_TEST(ReferenceChainTest, DetachAllEmptiesFromHereOn) {
    Counted obj;
    TypeParam a, b, c;
    a.SetTarget(&obj);
    b.SetTarget(&obj);
    c.SetTarget(&obj);  // chain: c b a
    // Clears b and everything after it, here a. The reference before it, c, stays attached and
    // becomes the end of the chain, so the object is not released.
    b.DetachAll();
    EXPECT_EQ(b.GetTarget(), nullptr);
    EXPECT_EQ(a.GetTarget(), nullptr);
    EXPECT_EQ(c.GetTarget(), &obj);
    EXPECT_EQ(c.GetNext(), nullptr);
    EXPECT_EQ(obj.nReleases, 0);
    c.DetachAll();
    EXPECT_EQ(obj.GetFirstReference(), nullptr);
}

TYPED_TEST(ReferenceChainTest, DestroyedReferenceDetaches) {
    Counted obj;
    {
        // The constructor attaches and the destructor detaches. As r is the only reference,
        // leaving the block releases the object once.
        TypeParam r(&obj);
        EXPECT_EQ(obj.GetFirstReference(), &r);
    }
    EXPECT_EQ(obj.GetFirstReference(), nullptr);
    EXPECT_EQ(obj.nReleases, 1);
}

TEST(SReferenceTest, TypeQueriesGoToTheTarget) {
    int destroyed = 0;
    // Must come from new, because the smart object deletes itself when its last reference
    // detaches.
    SSmartObject* pSmart = new SSmartObject(new Payload(&destroyed));
    SReference r(pSmart);
    EXPECT_TRUE(r.IsKindOf(&SReference::m_RuntimeClass));
    EXPECT_TRUE(r.IsKindOf(&Payload::m_RuntimeClass));
    EXPECT_FALSE(r.IsKindOf(&Unrelated::m_RuntimeClass));
    // The cast tries the reference first, then its target, then the object the target holds, so
    // one reference can yield three different pointers depending on the class asked for.
    EXPECT_EQ(vslDynamicCast<SReference>(&r), &r);
    EXPECT_EQ(vslDynamicCast<SSmartObject>(&r), pSmart);
    Payload* pPayload = vslDynamicCast<Payload>(&r);
    ASSERT_NE(pPayload, nullptr);
    EXPECT_EQ(pPayload->m_nValue, 7);
    // This was the only reference, so the smart object and the payload are deleted, and pSmart and
    // pPayload must not be used from here on.
    r.Detach();
    EXPECT_EQ(destroyed, 1);
    // Empty reference: only its own classes.
    EXPECT_EQ(vslDynamicCast<Payload>(&r), nullptr);
    EXPECT_TRUE(r.IsKindOf(&SObject::m_RuntimeClass));
    // A reference pointing at itself answers only for itself.
    SReference self;
    // Passing the query on to the target would come back to the same reference without end, so the
    // lookup has to stop when the target is the reference itself.
    self.SetTarget(&self);
    EXPECT_EQ(vslDynamicCast<Payload>(&self), nullptr);
    self.Detach();
}

TEST(SSmartObjectTest, LastReferenceDeletesSmartObjectAndHeldObject) {
    int destroyed = 0;
    auto* pSmart = new SSmartObject(new Payload(&destroyed));
    {
        SSyncReference r1(pSmart);
        // A typed reference to the smart object yields the held object.
        SSmartReference<Payload> r2;
        r2.SetTarget(pSmart);
        // The target stays the smart object itself; only Get and the arrow operator go through to
        // the payload.
        EXPECT_EQ(r2.GetTarget(), pSmart);
        // The held object is not an SObject: a typed reference cannot
        // attach to it directly.
        SSmartReference<Payload> direct(vslDynamicCast<Payload>(pSmart));
        EXPECT_EQ(direct.GetTarget(), nullptr);
        EXPECT_EQ(r2.Get(), vslDynamicCast<Payload>(&r1));
        EXPECT_EQ(r2->m_nValue, 7);
        // r2 still holds the smart object, so nothing is destroyed yet. The payload goes when r2
        // leaves the block.
        r1.Detach();
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(SSmartObjectTest, SmartObjectWithoutHeldObject) {
    auto* pSmart = new SSmartObject(nullptr);
    SSyncReference r(pSmart);
    // With nothing held, the lookup ends at the smart object and gives null, while a cast to the
    // smart object's own class still works.
    EXPECT_EQ(vslDynamicCast<Payload>(&r), nullptr);
    EXPECT_EQ(vslDynamicCast<SSmartObject>(&r), pSmart);
    r.Detach();  // deletes the smart object (ASan would report otherwise)
}

TEST(SSmartReferenceTest, TypedAccessAndConversion) {
    Counted obj;
    SSmartReference<Counted> r(&obj);
    EXPECT_EQ(r.Get(), &obj);
    EXPECT_EQ(static_cast<Counted*>(r), &obj);
    SSmartReference<Counted> copy(r);
    // Copying attaches a second reference to the same target, and as the newest it becomes the
    // head.
    EXPECT_EQ(obj.GetFirstReference(), &copy);
    SSmartReference<Unrelated> wrong;
    wrong.SetTarget(&obj);
    // Typed access gives null when the target is not of the asked class, instead of a wrongly
    // typed pointer.
    EXPECT_EQ(wrong.Get(), nullptr);
    wrong = nullptr;
    r = nullptr;
    // copy has kept the chain from emptying until now, so this is the detach that brings the count
    // to 1.
    copy.Detach();
    EXPECT_EQ(obj.nReleases, 1);
}

// Many threads attach, detach and re-point synchronised references to a few
// shared objects. Run under the thread sanitizer this checks the locking.
TEST(SSyncReferenceTest, ManyThreadsKeepChainsConsistent) {
    struct Shared : public SObject {
        // Atomic because different threads may each empty a chain. An object can be released many
        // times in a run, as its chain may empty and fill again.
        std::atomic<int> nReleases{0};
        void ReleaseObject() override { nReleases.fetch_add(1); }
    };
    Shared objects[3];
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&objects, t] {
            // These references belong to one thread; what the threads share is the three objects
            // and the chains through them.
            SSyncReference refs[4];
            for (int i = 0; i < kRounds; ++i) {
                SSyncReference& r = refs[(i + t) % 4];
                // A slot is used again after four rounds, when the object index has moved on by
                // 28, which is 1 modulo 3. So each reuse asks for another object: with t = 0, slot
                // 0 takes object 0 in round 0 and object 1 in round 4.
                r.SetTarget(&objects[(i * 7 + t) % 3]);
                if (i % 5 == 0) {
                    // For t = 1 and t = 5 this is the slot just set, so the copy below is then
                    // made from an empty reference and both targets are null.
                    refs[(i + 1) % 4].Detach();
                }
                SSyncReference copy(r);
                SCriticalSectionLock lock(g_csmutexGlobal);
                EXPECT_EQ(copy.GetTarget(), r.GetTarget());
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (auto& o : objects) {
        // Each thread's references are destroyed before its function returns, so after the joins
        // the chains must be empty and each object released at least once.
        EXPECT_EQ(o.GetFirstReference(), nullptr);
        EXPECT_GT(o.nReleases.load(), 0);
    }
}

// ------------------------------------------------- dependent notification

class Client : public SDependentNotification {
public:
    // May stay null, in which case calls are not logged.
    std::vector<int>* pLog = nullptr;
    int nId = 0;
    uint32_t nLastValue = 0;
    SDependentNotification* pLastServer = nullptr;
    std::function<void(Client*)> onCall;
    void OnNotifyValue(SDependentNotification* pServer, uint32_t n) override {
        nLastValue = n;
        Record(pServer);
    }
    void OnNotify(SDependentNotification* pServer) override { Record(pServer); }
    void OnRelease(SDependentNotification* pServer) override { Record(pServer); }

private:
    void Record(SDependentNotification* pServer) {
        pLastServer = pServer;
        // The global lock is left while a handler runs.
        EXPECT_FALSE(g_csmutexGlobal->IsLockedByCurrentThread());
        if (pLog != nullptr) {
            pLog->push_back(nId);
        }
        if (onCall) {
            // Must stay the last step: the callback may delete this client, after which no member
            // may be touched.
            onCall(this);
        }
    }
};

TEST(SDependentNotificationTest, NotifiesAllClientsInOrderOutsideTheLock) {
    SDependentNotificationServer server;
    std::vector<int> log;
    Client c[3];
    for (int i = 0; i < 3; ++i) {
        c[i].pLog = &log;
        c[i].nId = i + 1;
        // Without the second argument a client joins at the end, so the calls come in the order of
        // adding.
        server.AddClient(&c[i]);
    }
    EXPECT_EQ(server.GetClientCount(), 3u);
    EXPECT_EQ(c[0].GetServer(), &server);
    // The sender passed in is null, yet the clients receive the server itself as the sender, as
    // the check on pLastServer shows.
    server.OnNotifyValue(nullptr, 42);
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(c[2].nLastValue, 42u);
    EXPECT_EQ(c[1].pLastServer, &server);
    log.clear();
    server.OnNotify(nullptr);
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
}

TEST(SDependentNotificationTest, AddAtHeadAndDestroyedClientLeaves) {
    SDependentNotificationServer server;
    std::vector<int> log;
    Client a, b;
    a.pLog = b.pLog = &log;
    a.nId = 1;
    b.nId = 2;
    server.AddClient(&a);
    // The true argument links b at the head, so the order is b, a. temp joins at the end and its
    // destructor takes it out again, which leaves the log at 2, 1.
    server.AddClient(&b, true);
    {
        Client temp;
        temp.pLog = &log;
        temp.nId = 3;
        server.AddClient(&temp);
        EXPECT_EQ(server.GetClientCount(), 3u);
    }
    EXPECT_EQ(server.GetClientCount(), 2u);
    server.OnNotify(nullptr);
    EXPECT_EQ(log, (std::vector<int>{2, 1}));
}

TEST(SDependentNotificationTest, ReleaseCallsEachOnceAndEmptiesTheList) {
    SDependentNotificationServer server;
    std::vector<int> log;
    Client c[3];
    for (int i = 0; i < 3; ++i) {
        c[i].pLog = &log;
        c[i].nId = i + 1;
        server.AddClient(&c[i]);
    }
    // Unlike the other notifications, a release also unlinks the clients, so their own links must
    // be null afterwards.
    server.OnRelease(nullptr);
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(server.GetFirstClient(), nullptr);
    EXPECT_EQ(server.GetClientCount(), 0u);
    for (auto& client : c) {
        EXPECT_EQ(client.GetPreviousClient(), nullptr);
        EXPECT_EQ(client.GetNextClient(), nullptr);
    }
}

TEST(SDependentNotificationTest, HandlerMayDeleteClients) {
    SDependentNotificationServer server;
    std::vector<int> log;
    auto* pFirst = new Client;
    auto* pSecond = new Client;
    Client third;
    pFirst->nId = 1;
    pSecond->nId = 2;
    third.nId = 3;
    pFirst->pLog = pSecond->pLog = third.pLog = &log;
    server.AddClient(pFirst);
    server.AddClient(pSecond);
    server.AddClient(&third);
    // The first client deletes the second (the walk's next) and itself.
    pFirst->onCall = [pSecond](Client* self) {
        // pSecond has to go first: the callback and its captured pointer are members of self and
        // die with it.
        delete pSecond;
        delete self;
    };
    server.OnNotify(nullptr);
    // The walk had second lined up as next. Once that is deleted the walk ends, so third is called
    // only by the following notification.
    EXPECT_EQ(log, (std::vector<int>{1}));  // the next client was gone
    EXPECT_EQ(server.GetClientCount(), 1u);
    log.clear();
    server.OnNotify(nullptr);
    EXPECT_EQ(log, (std::vector<int>{3}));
}

TEST(SDependentNotificationTest, ReleaseHandlerMayChangeTheList) {
    SDependentNotificationServer server;
    std::vector<int> log;
    Client a, b, c;
    a.nId = 1;
    b.nId = 2;
    c.nId = 3;
    a.pLog = b.pLog = c.pLog = &log;
    server.AddClient(&a);
    server.AddClient(&c);
    // While a is released, b joins right after it: the walk takes it too.
    a.onCall = [&server, &b](Client*) { server.AddClient(&b, true); };
    // The walk goes on from a to c and logs 1, 3. Since b was added in front during the call to a,
    // it is neither called nor unlinked.
    server.OnRelease(nullptr);
    EXPECT_EQ(log, (std::vector<int>{1, 3}));
    // b was linked at the head (before a), so the walk did not reach it.
    EXPECT_EQ(server.GetFirstClient(), &b);
}

TEST(SDependentNotificationTest, ServerGoneFirstLeavesClientsUnlinked) {
    // The clients outlive the server, so the server's destructor must clear their links, or their
    // own destructors would try to leave a list that is gone.
    Client a, b;
    {
        SDependentNotificationServer server;
        server.AddClient(&a);
        server.AddClient(&b);
    }
    EXPECT_EQ(a.GetServer(), nullptr);
    EXPECT_EQ(a.GetNextClient(), nullptr);
    EXPECT_EQ(b.GetPreviousClient(), nullptr);
}

TEST(SDependentNotificationTest, DefaultServerExists) {
    SDependentNotificationServer* p = g_dnsLibServ;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, g_dnsLibServ.Get());
    Client c;
    g_dnsLibServ->AddClient(&c);
    EXPECT_EQ(c.GetServer(), p);
    // The default server outlives this test, so the local client is taken out before it goes. The
    // check below also needs no other client to be registered there.
    g_dnsLibServ->RemoveClient(&c);
    EXPECT_EQ(p->GetFirstClient(), nullptr);
}

TEST(SCriticalSectionTest, CountsNesting) {
    SCriticalSection cs;
    EXPECT_STREQ(cs.GetClassName(), "SSystem::SCriticalSection");
    EXPECT_EQ(cs.GetLockCount(), 0);
    cs.Lock();
    cs.Lock();
    EXPECT_EQ(cs.GetLockCount(), 2);
    EXPECT_TRUE(cs.IsLockedByCurrentThread());
    bool bOther = true;
    // Tried from a second thread because the section is recursive and its owner would get in
    // again. Joining first makes bOther ready to read, and its initial true means that false can
    // only come from TryLock.
    std::thread([&] { bOther = cs.TryLock(); }).join();
    EXPECT_FALSE(bOther);
    cs.Unlock();
    cs.Unlock();
    EXPECT_EQ(cs.GetLockCount(), 0);
    EXPECT_FALSE(cs.IsLockedByCurrentThread());
    EXPECT_EQ(static_cast<SCriticalSection*>(g_csmutexGlobal), g_csmutexGlobal.Get());
}

TEST(SSmartObjectTest, TakeObjectHandsTheHeldObjectOver) {
    int destroyed = 0;
    auto* pPayload = new Payload(&destroyed);
    auto* pSmart = new SSmartObject(pPayload);
    {
        SSyncReference r(pSmart);
        // Ownership passes to the caller. The smart object forgets the payload, so casts through
        // the reference no longer find it and its deletion leaves the payload alone.
        EXPECT_EQ(pSmart->TakeObject(), pPayload);
        EXPECT_EQ(pSmart->GetObject(), nullptr);
        EXPECT_EQ(vslDynamicCast<Payload>(&r), nullptr);
    }
    // The smart object went with its last reference; the payload did not.
    EXPECT_EQ(destroyed, 0);
    delete pPayload;
    EXPECT_EQ(destroyed, 1);
}

// The held object as an SObject is cast once, when the smart object is
// made: an SObject held is given, anything else as null, and nothing after
// TakeObject.
TEST(SSmartObjectTest, HeldSObjectIsCastOnce) {
    auto* pCounted = new Counted;
    auto* pSmart = new SSmartObject(pCounted);
    SSyncReference r(pSmart);
    EXPECT_EQ(pSmart->GetHeldSObject(), pCounted);
    EXPECT_EQ(pSmart->TakeObject(), pCounted);
    EXPECT_EQ(pSmart->GetHeldSObject(), nullptr);
    // The smart object is still alive through r, but it no longer refers to the object, so
    // deleting it here does not lead to a second deletion later.
    delete pCounted;

    int destroyed = 0;
    auto* pPlain = new SSmartObject(new Payload(&destroyed));
    SSyncReference r2(pPlain);
    EXPECT_EQ(pPlain->GetHeldSObject(), nullptr);
    r2.Detach();
    EXPECT_EQ(destroyed, 1);
}

}  // namespace s_object_test
