// Several threads share one dynamic object: they set, read and remove its
// members, each through a context of its own, while another thread releases
// the values they hand over. Built in the tsan tree too, where the sanitizer
// checks that every table access and every target change is ordered.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
#include "common/system/s_file_interface.h"

using namespace Ondrel;

namespace {

// Values handed from the workers to the releasing thread.
class Handover {
public:
    void Put(ODObject* pObject) {
        if (pObject != nullptr) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_objects.push_back(pObject);
        }
    }
    std::vector<ODObject*> TakeAll() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<ODObject*> objects;
        objects.swap(m_objects);
        return objects;
    }

private:
    std::mutex m_mutex;
    std::vector<ODObject*> m_objects;
};

// Takes every byte and keeps none.
class NullOutput : public SSystem::SOutputStream {
public:
    uint32_t Write(const void*, uint32_t nBytes) override { return nBytes; }
};

TEST(DynamicObjectThreadsTest, SetReadRemoveAndReleaseConcurrently) {
    constexpr int kWorkers = 4;
    constexpr int kRounds = 1500;
    const char16_t* const kNames[] = {u"a", u"b", u"c", u"d", u"e"};
    constexpr int kNameCount = 5;

    auto* pObject = new ODDynamicObject(nullptr);
    Handover handover;
    std::atomic<int> nWorkersLeft{kWorkers};
    std::atomic<int64_t> nSeen{0};

    std::thread releaser([&] {
        ODContext context;
        for (;;) {
            bool bLast = nWorkersLeft.load() == 0;
            for (ODObject* p : handover.TakeAll()) {
                context.ReleaseObject(p);
            }
            if (bLast) {
                break;
            }
            std::this_thread::yield();
        }
    });

    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            ODContext context;
            // The member's value as text, counted when there is one.
            const auto readValue = [&](const char16_t* pwszName) {
                ODObject* pValue = pObject->GetMemberValue(pwszName);
                SSystem::SString strText;
                if (pValue != nullptr && pValue->ToString(strText)) {
                    nSeen.fetch_add(1);
                }
                context.ReleaseObject(pValue);
            };
            for (int i = 0; i < kRounds; ++i) {
                const char16_t* pwszName = kNames[(i + w) % kNameCount];
                switch ((i * 7 + w) % 6) {
                    case 0:
                        handover.Put(
                            pObject->SetMember(&context, pwszName, context.NewNumberFromInt32(i)));
                        break;
                    case 1: {
                        // Read back at once: a thread that runs alone (the
                        // others done or not yet started) still reads values,
                        // since its own order removes each name before the
                        // other cases read it.
                        handover.Put(
                            pObject->SetMember(&context, pwszName, context.NewNumberFromInt32(i)));
                        readValue(pwszName);
                        break;
                    }
                    case 2: {
                        // The member's Pointer (or a placeholder): its target
                        // stays put while this thread holds it.
                        ODObject* pMember = pObject->GetMember(&context, pwszName);
                        double rValue;
                        if (pMember != nullptr && pMember->GetDouble(rValue)) {
                            nSeen.fetch_add(1);
                        }
                        handover.Put(pMember);
                        break;
                    }
                    case 3:
                        readValue(pwszName);
                        break;
                    case 4:
                        handover.Put(pObject->RemoveMember(&context, pwszName));
                        break;
                    default: {
                        SSystem::SString strText;
                        pObject->ToString(strText);
                        int64_t n = pObject->GetElementCount();
                        handover.Put(pObject->GetElementAt(&context, n > 0 ? i % n : 0));
                        pObject->GetElementNameAt(0);
                        NullOutput out;
                        pObject->Dump(&out, 1, u"");
                        break;
                    }
                }
            }
            nWorkersLeft.fetch_sub(1);
        });
    }
    for (std::thread& t : workers) {
        t.join();
    }
    releaser.join();

    EXPECT_GT(nSeen.load(), 0);
    EXPECT_LE(pObject->GetElementCount(), kNameCount);
    // Every value the table still holds is a Pointer to a Number.
    ODContext context;
    for (int64_t i = 0; i < pObject->GetElementCount(); ++i) {
        ODObject* pMember = pObject->GetElementAt(&context, i);
        ASSERT_NE(pMember, nullptr);
        EXPECT_EQ(pMember->m_idType, ODObject::typePointer);
        EXPECT_TRUE(pMember->IsNumber());
        context.ReleaseObject(pMember);
    }
    EXPECT_EQ(pObject->GetRefCount(), 1);
    context.ReleaseObject(pObject);
}

}  // namespace
