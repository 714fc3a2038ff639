/*
 * Exercises the class records, kind tests, checked casts and heap allocation of VSLObject on a few
 * test classes. A class declares its record in its body and defines it at namespace scope, where
 * the name text and the base list are given. The tests compare records by address and names by
 * text, then cast up, down and across the two bases of Robot. Dog counts its destructions in a
 * static shared by the whole program, so the test that relies on the count sets it to zero first.
 */
#include "common/base/vsl_object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "common/base/vsl_heap.h"

// A small tree: Animal <- Dog, and Robot with a second base Gadget, plus an
// intermediate template base without a record of its own.
namespace vsl_object_test {

class Animal : public VSLObject {
    VSL_DECLARE_DYNAMIC(Animal)
public:
    int legs = 4;
};

class Dog : public Animal {
    VSL_DECLARE_DYNAMIC(Dog)
public:
    static int destroyed;
    ~Dog() override { ++destroyed; }
};
int Dog::destroyed = 0;

class Gadget : public VSLObject {
    VSL_DECLARE_DYNAMIC(Gadget)
public:
    int volts = 12;
};

// Declares no record, so looking up m_RuntimeClass in Holder<int> finds the one inherited from
// VSLObject.
template <class T>
class Holder : public VSLObject {
public:
    T value{};
};

// Neither base is virtual, so a Robot holds two VSLObject parts and a direct conversion to
// VSLObject* is ambiguous. The tests therefore name the path by converting to Holder<int>* first.
class Robot : public Holder<int>, public Gadget {
    VSL_DECLARE_DYNAMIC(Robot)
};

class Stranger : public VSLObject {
    VSL_DECLARE_DYNAMIC(Stranger)
};

// Has no record of its own and throws from the virtual call, which lets the tests see how the cast
// templates treat an exception.
class Thrower : public Stranger {
public:
    void* DynamicCast(const VSLRuntimeClass*) override { throw std::runtime_error("no"); }
};

// The name is free text, independent of the C++ scope: Animal lives in vsl_object_test but reports
// Zoo::Animal.
VSL_IMPLEMENT_DYNAMIC(Animal, "Zoo::Animal", VSLObject)
VSL_IMPLEMENT_DYNAMIC(Dog, "Zoo::Dog", Animal)
VSL_IMPLEMENT_DYNAMIC(Gadget, "Gadget", VSLObject)
VSL_IMPLEMENT_DYNAMIC(Robot, "Robot", Holder<int>, Gadget)
VSL_IMPLEMENT_DYNAMIC(Stranger, "Stranger", VSLObject)

}  // namespace vsl_object_test
using namespace vsl_object_test;

TEST(VSLObject, RecordsNameTheClassAndItsPrimaryBase) {
    EXPECT_STREQ(VSLObject::m_RuntimeClass.m_pszClassName, "VSLObject");
    EXPECT_EQ(VSLObject::m_RuntimeClass.m_pBaseClass, nullptr);
    EXPECT_EQ(Dog::m_RuntimeClass.m_pBaseClass, &Animal::m_RuntimeClass);
    // The template base has no record; Robot's base record is VSLObject's.
    EXPECT_EQ(Robot::m_RuntimeClass.m_pBaseClass, &VSLObject::m_RuntimeClass);
    EXPECT_EQ(Dog::m_RuntimeClass.m_pfnCreateObject, nullptr);

    Dog dog;
    EXPECT_STREQ(dog.GetClassName(), "Zoo::Dog");
    EXPECT_EQ(dog.GetRuntimeClass(), &Dog::m_RuntimeClass);
    VSLObject& asRoot = dog;
    EXPECT_STREQ(asRoot.GetClassName(), "Zoo::Dog");
}

TEST(VSLObject, KindTestsFollowTheWholeBaseList) {
    Dog dog;
    Robot robot;
    struct Case {
        VSLObject* object;
        const VSLRuntimeClass* record;
        bool kind;
    } cases[] = {
        {&dog, &VSLObject::m_RuntimeClass, true},
        {&dog, &Animal::m_RuntimeClass, true},
        {&dog, &Dog::m_RuntimeClass, true},
        {&dog, &Gadget::m_RuntimeClass, false},
        {&dog, &Stranger::m_RuntimeClass, false},
        {static_cast<Holder<int>*>(&robot), &Gadget::m_RuntimeClass, true},
        {static_cast<Holder<int>*>(&robot), &Robot::m_RuntimeClass, true},
        {static_cast<Holder<int>*>(&robot), &VSLObject::m_RuntimeClass, true},
        {static_cast<Holder<int>*>(&robot), &Animal::m_RuntimeClass, false},
    };
    for (const auto& c : cases) {
        // Both queries must agree on a row: a record that IsKindOf accepts also has to yield a
        // non-null pointer.
        EXPECT_EQ(c.object->IsKindOf(c.record), c.kind) << c.record->m_pszClassName;
        EXPECT_EQ(c.object->DynamicCast(c.record) != nullptr, c.kind) << c.record->m_pszClassName;
    }
}

TEST(VSLObject, CastToASecondBaseGivesTheAdjustedSubObject) {
    Robot robot;
    VSLObject* root = static_cast<Holder<int>*>(&robot);
    Gadget* gadget = vslDynamicCast<Gadget>(root);
    ASSERT_NE(gadget, nullptr);
    EXPECT_EQ(gadget, static_cast<Gadget*>(&robot));
    // The Gadget part lies at another address than the Holder<int> part, so a cast that handed
    // back the pointer it was given would fail here.
    EXPECT_NE(static_cast<void*>(gadget), static_cast<void*>(root));
    EXPECT_EQ(gadget->volts, 12);
    // And back from the second base to the most derived class.
    EXPECT_EQ(vslDynamicCast<Robot>(gadget), &robot);
}

TEST(VSLObject, CheckedCastIsNullForNullForeignOrThrowingObjects) {
    Dog dog;
    Thrower thrower;
    EXPECT_EQ(vslDynamicCast<Dog>(static_cast<VSLObject*>(nullptr)), nullptr);
    EXPECT_EQ(vslDynamicCast<Stranger>(static_cast<VSLObject*>(&dog)), nullptr);
    EXPECT_EQ(vslDynamicCast<Animal>(static_cast<VSLObject*>(&dog)), &dog);
    EXPECT_EQ(vslDynamicCast<Animal>(static_cast<VSLObject*>(&thrower)), nullptr);
}

TEST(VSLObject, CastOrDeleteDestroysAForeignObject) {
    Dog::destroyed = 0;
    VSLObject* p = new Dog;
    ASSERT_NE(p, nullptr);
    // A failed cast consumes the object: destroyed goes from 0 to 1, and p is dangling afterwards.
    EXPECT_EQ(vslDynamicCastOrDelete<Stranger>(p), nullptr);
    EXPECT_EQ(Dog::destroyed, 1);

    VSLObject* q = new Dog;
    Animal* kept = vslDynamicCastOrDelete<Animal>(q);
    // On success the same object comes back and the count stays at 1, so the caller still owns it
    // and has to delete it.
    EXPECT_EQ(kept, q);
    EXPECT_EQ(Dog::destroyed, 1);
    delete kept;
    EXPECT_EQ(Dog::destroyed, 2);

    // A cast that throws also yields null but leaves the object with the caller, unlike the
    // foreign Dog above, hence the delete below.
    Thrower* t = new Thrower;
    EXPECT_EQ(vslDynamicCastOrDelete<Animal>(t), nullptr);  // not deleted
    delete t;
}

TEST(VSLObject, ObjectsComeFromTheGlobalHeap) {
    Dog* dog = new Dog;
    ASSERT_NE(dog, nullptr);
    // The heap may round a block up, so the length is checked as a lower bound.
    EXPECT_GE(vslHeapGetLength(nullptr, dog), static_cast<intptr_t>(sizeof(Dog)));
    EXPECT_EQ(dog->legs, 4);
    delete dog;
    VSLObject* nothing = nullptr;
    delete nothing;  // accepted

    alignas(16) unsigned char storage[sizeof(Dog)];
    // The object sits in a local buffer, so it ends with an explicit destructor call; delete would
    // hand stack memory to the heap.
    Dog* placed = new (storage) Dog;
    EXPECT_EQ(static_cast<void*>(placed), storage);
    placed->~Dog();
}
