/*
 * Checks the script array from its element store up to the functions that scripts call on it. The
 * fixture holds one context, which makes and takes back the arrays and items and whose pending
 * exception tells how a refused operation ended. Values go in through the element store or through
 * natives called directly, and are read back as text, item pointers or raw record bytes. A value
 * put into an array hands over one reference count, while native arguments stay the caller's. A
 * pending exception must be cleared before the next expected message is checked.
 */
#include "common/script/od_array.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_object_record.h"
#include "common/script/od_reference.h"
#include "common/script/od_string.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_xml_document.h"
#include "script_test_support.h"

using namespace Ondrel;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;
using SSystem::SString;

namespace {

// GoogleTest builds a new fixture for each test, so the pool and the pending exception of
// m_context start afresh and no test depends on another.
class ODArrayTest : public ::testing::Test {
protected:
    // The caller owns one count of the result, and either wraps it in Held, releases it by hand or
    // passes it on with Put.
    ODArray* NewArray(uint32_t nMax = kODArrayDefaultMaxLength) {
        return m_context.NewArray(nMax, nullptr);
    }
    ODObject* Int(int64_t n) { return m_context.NewInteger(n, ODInteger::widthS64); }
    ODObject* Str(const char16_t* p) { return m_context.NewString(SString(p)); }
    // Appends through the element store; the value's count passes.
    void Put(ODObject* pArray, ODObject* pValue) {
        // The index equal to the current count is the first free place, so the store appends. What
        // the store returns carries a count and is released here; a test that wants to see that
        // result calls SetElementAt itself.
        m_context.ReleaseObject(
            pArray->SetElementAt(&m_context, pArray->GetElementCount(), pValue));
    }
    // Calls a native with borrowed arguments.
    ODObject* Call(ODObject* (*pfn)(ODContext*, void*, ODObject*, ODObject**, int32_t),
                   ODObject* pThis, std::vector<ODObject*> args = {}) {
        // The natives take a plain pointer and a count. The vector lives until the call returns,
        // and with no arguments the count is 0.
        return pfn(&m_context, nullptr, pThis, args.data(), static_cast<int32_t>(args.size()));
    }
    std::string Pending() { return PendingMessage(m_context); }

    ODContext m_context;
};

// A released array goes to the context's pool and the next request hands out the same object. It
// must come back empty and with the newly requested maximum, here 5 and not the earlier 10.
TEST_F(ODArrayTest, IdentityAndPooling) {
    ODArray* p = NewArray(10);
    EXPECT_EQ(p->m_idType, ODObject::typeArray);
    EXPECT_EQ(ScriptTest::Utf8(p->GetTypeName()), "Array");
    EXPECT_EQ(p->InstanceOfName(u"Array"), p);
    EXPECT_EQ(p->InstanceOfName(u"String"), nullptr);
    EXPECT_EQ(p->GetMaxLength(), 10);
    EXPECT_EQ(p->GetElementCount(), 0);
    EXPECT_STREQ(p->GetRuntimeClass()->m_pszClassName, "Ondrel::ODArray");
    // The item is stored before the release so that the count of 0 after reuse shows that the
    // array was really emptied.
    Put(p, Int(1));
    m_context.ReleaseObject(p);
    EXPECT_EQ(m_context.GetPooledCount(ODObject::typeArray), 1);
    ODArray* again = NewArray(5);
    EXPECT_EQ(again, p);
    EXPECT_EQ(again->GetElementCount(), 0);
    EXPECT_EQ(again->GetMaxLength(), 5);
    m_context.ReleaseObject(again);
}

// An item that, when deleted, notes its number and what its array held then.
class ODArrayWatchedItem : public ODObject {
public:
    // The item takes no count on pArray. That pointer is still good when the destructor reads it,
    // because the array is then being pooled and not deleted.
    ODArrayWatchedItem(int nId, ODArray* pArray, std::vector<std::pair<int, int64_t>>* pLog)
        : ODObject(nullptr, typeOther), m_nId(nId), m_pArray(pArray), m_pLog(pLog) {}
    ~ODArrayWatchedItem() override { m_pLog->emplace_back(m_nId, m_pArray->GetElementCount()); }

    int m_nId;
    ODArray* m_pArray;
    std::vector<std::pair<int, int64_t>>* m_pLog;
};

// Emptying an array releases its items in order while the array already
// reads as empty; small item storage stays with the array (a pooled argument
// list is filled again without the heap), larger storage is freed.
TEST_F(ODArrayTest, EmptyingKeepsSmallStorageAndReleasesItemsInOrder) {
    // The sizes lie on both sides of the limit: the one at kODArrayKeptStorage is the largest that
    // must be kept, and 40 must grow the capacity beyond it.
    const struct {
        uint32_t nItems;
        bool bKept;
    } cases[] = {{1, true}, {3, true}, {kODArrayKeptStorage, true}, {40, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nItems);
        ODArray* p = NewArray();
        std::vector<std::pair<int, int64_t>> log;
        for (uint32_t i = 0; i < c.nItems; ++i) {
            // Put hands over the item's first count, so the array is its sole owner and emptying
            // the array runs the destructor, which writes to the log.
            Put(p, new ODArrayWatchedItem(int(i), p, &log));
        }
        // Address and capacity are noted before the release, to be compared once the same array
        // comes out of the pool.
        const ODObject* const* pStorage = p->m_items.GetData();
        const uint32_t nCapacity = p->m_items.GetCapacity();
        // This guards the table itself: growth may reserve more than the items need, and a small
        // case whose capacity passed the limit would no longer test kept storage.
        EXPECT_EQ(nCapacity <= kODArrayKeptStorage, c.bKept);
        m_context.ReleaseObject(p);  // into the pool: Reset empties it
        ASSERT_EQ(log.size(), c.nItems);
        for (uint32_t i = 0; i < c.nItems; ++i) {
            EXPECT_EQ(log[i].first, int(i));
            // The destructor saw a length of 0 even for the first item, so code run by a dying
            // item cannot reach its half-released neighbours through the array.
            EXPECT_EQ(log[i].second, 0);
        }
        ODArray* again = NewArray();
        // The checks below compare storage of one and the same object, so the loop cannot go on if
        // the pool gave another array.
        ASSERT_EQ(again, p);
        EXPECT_EQ(again->GetElementCount(), 0);
        if (c.bKept) {
            EXPECT_EQ(again->m_items.GetData(), pStorage);
            EXPECT_EQ(again->m_items.GetCapacity(), nCapacity);
        } else {
            EXPECT_EQ(again->m_items.GetData(), nullptr);
            EXPECT_EQ(again->m_items.GetCapacity(), 0u);
        }
        // The kept storage is reused as it was, its old items gone.
        Put(again, Int(5));
        EXPECT_EQ(again->GetElementCount(), 1);
        EXPECT_EQ(Text(again->GetItem(&m_context, 0)), "5");
        m_context.ReleaseObject(again);
    }
}

// Reading index 5 of an empty array stores nothing and gives an l-value instead. Assigning to that
// placeholder makes the element, so the length goes from 0 to 6 and items 0 to 4 are null.
TEST_F(ODArrayTest, ReadingPastTheLengthGivesAnElementPlaceholder) {
    Held array(m_context, NewArray());
    Held element(m_context, array->GetElementAt(&m_context, 5));
    ASSERT_NE(vslDynamicCast<ODReferenceElement>(element.Get()), nullptr);
    EXPECT_EQ(Text(element.Get()), "undefined");
    EXPECT_EQ(array->GetElementCount(), 0);
    Held seven(m_context, Int(7));
    Held stored(m_context, element->Assign(&m_context, seven.Get()));
    // Assign gives back the stored value with a count of its own, which is why it is wrapped in
    // Held beside seven.
    EXPECT_EQ(stored.Get(), seven.Get());
    EXPECT_EQ(array->GetElementCount(), 6);
    auto* pArray = static_cast<ODArray*>(array.Get());
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(pArray->GetItem(&m_context, i), nullptr);
    }
    EXPECT_EQ(pArray->GetItem(&m_context, 5), seven.Get());
    // An existing item is the l-value itself.
    Held item(m_context, array->GetElementAt(&m_context, 5));
    EXPECT_EQ(item.Get(), seven.Get());
    EXPECT_EQ(Pending(), "");
}

// The maximum is a length, so with 3 the valid indexes are 0 to 2. Reading index 3 or -1 raises
// the range error, while a store at 3 is dropped quietly.
TEST_F(ODArrayTest, IndexesAtOrPastTheMaximum) {
    Held array(m_context, NewArray(3));
    // Even a refused read returns an object, a reference that leads to null, so a caller can go on
    // using the result without a null test.
    Held beyond(m_context, array->GetElementAt(&m_context, 3));
    ASSERT_NE(beyond.Get(), nullptr);
    EXPECT_EQ(beyond->m_idType, ODObject::typeReference);
    EXPECT_EQ(beyond->Dereference(), nullptr);
    EXPECT_EQ(Pending(), "配列の指標が範囲を超えています");
    m_context.ClearException();
    Held negative(m_context, array->GetElementAt(&m_context, -1));
    EXPECT_EQ(Pending(), "配列の指標が範囲を超えています");
    m_context.ClearException();
    // A store past the maximum keeps nothing and raises nothing; the
    // caller's count comes back.
    ODObject* five = Int(5);
    Held result(m_context, array->SetElementAt(&m_context, 3, five));
    EXPECT_EQ(result.Get(), five);
    EXPECT_EQ(array->GetElementCount(), 0);
    EXPECT_EQ(Pending(), "");
}

// A store at or past the maximum raises nothing, so the error expected here must come from the
// separate storage limit, which applies although the default maximum lets the index through.
TEST_F(ODArrayTest, StoresFarPastTheLengthRaiseTheRangeError) {
    // a[2000000000] would ask for 16 GB of item pointers.
    Held array(m_context, NewArray());
    Held result(m_context, array->SetElementAt(&m_context, 2000000000, Int(1)));
    EXPECT_EQ(result.Get(), nullptr);
    EXPECT_EQ(array->GetElementCount(), 0);
    EXPECT_EQ(Pending(), "配列の指標が範囲を超えています");
    m_context.ClearException();
    // Just below the storage limit is still a place (not made here); the
    // limit itself is refused.
    Held last(m_context, array->SetElementAt(&m_context, kODMaxArrayStorage, Int(1)));
    EXPECT_EQ(last.Get(), nullptr);
    EXPECT_EQ(Pending(), "配列の指標が範囲を超えています");
}

// Null items and items without a text leave their place empty, so the commas still show the
// positions. Strings are quoted and escaped, and a reference is written as what it refers to.
TEST_F(ODArrayTest, ToStringEscapesStrings) {
    Held array(m_context, NewArray());
    Put(array.Get(), m_context.NewNumberFromInt32(1));
    Put(array.Get(), nullptr);
    Put(array.Get(), Str(u"a\tb"));
    Put(array.Get(), new ODObject(nullptr, ODObject::typeOther));  // no text
    Put(array.Get(), m_context.NewReference(Str(u"\"q\"")));
    // The tab comes out as a backslash and a t, but quotes inside a string are not escaped: the
    // text "q" with its own quotes gets a second pair around it.
    EXPECT_EQ(Text(array.Get()), "[1,,\"a\\tb\",,\"\"q\"\"]");
    Held empty(m_context, NewArray());
    EXPECT_EQ(Text(empty.Get()), "[]");
}

TEST_F(ODArrayTest, DumpListsTheNonNullItems) {
    Held array(m_context, NewArray());
    Put(array.Get(), Int(4));
    Put(array.Get(), nullptr);
    Held inner(m_context, NewArray());
    Put(inner.Get(), Str(u"x"));
    // Put consumes a count and Held releases another at the end of the test, so the shared inner
    // array needs a second one.
    ODObject::AddRef(inner.Get());
    Put(array.Get(), inner.Get());
    SSystem::SSmartBuffer out;
    array->Dump(&out, 0, u"");
    // The buffer is written and read at one position, so it has to go back to the beginning before
    // the bytes can be read.
    std::string bytes(static_cast<size_t>(out.GetLength()), '\0');
    out.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    out.Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // Each entry begins with its line break instead of ending with one. Index 1 is null and left
    // out, yet the next entry keeps its index 2, and the inner array's entries are indented by one
    // tab.
    EXPECT_EQ(bytes, "\r\n[0] Integer : 4\r\n[2] Array : \r\n\t[0] String : \"x\"");
}

// An array that holds itself would send each recursive walk round without end. All of them stop at
// a nesting cap, but report it differently: ToString returns false, the copies give null and raise
// an exception, and WriteBinary returns a non-zero result.
TEST_F(ODArrayTest, CyclesStopAtTheNestingCap) {
    Held array(m_context, NewArray());
    Put(array.Get(), Int(1));
    ODObject::AddRef(array.Get());
    Put(array.Get(), array.Get());  // the array holds itself
    SString strText;
    EXPECT_FALSE(array->ToString(strText));
    Held clone(m_context, array->Clone(&m_context));
    EXPECT_EQ(clone.Get(), nullptr);
    EXPECT_EQ(Pending(), ScriptTest::Utf8(kODNestingTooDeep));
    m_context.ClearException();
    Held duplicate(m_context, array->Duplicate(&m_context));
    EXPECT_EQ(duplicate.Get(), nullptr);
    EXPECT_EQ(Pending(), ScriptTest::Utf8(kODNestingTooDeep));
    m_context.ClearException();
    SSystem::SSmartBuffer out;
    array->Dump(&out, 0, u"");
    // Dump has no result to report the cap with, so it is enough here that it returns and has
    // written something.
    EXPECT_GT(out.GetLength(), 0u);
    SSystem::SSmartBuffer file;
    EXPECT_NE(array->WriteBinary(&m_context, &file), 0);
    // The cycle is cut so that the array can go.
    auto* pArray = static_cast<ODArray*>(array.Get());
    // TakeItem removes the item and hands its count to the caller. Without this the array's count
    // on itself would keep it alive after Held lets go.
    m_context.ReleaseObject(pArray->TakeItem(&m_context, 1));
}

TEST_F(ODArrayTest, CloneAndDuplicateCopyTheItems) {
    Held array(m_context, NewArray(9));
    Put(array.Get(), Int(3));
    Put(array.Get(), nullptr);
    Put(array.Get(), Str(u"s"));
    // Both ways of copying must agree: the maximum of 9 comes along, the null keeps its place, and
    // item 0 is a new object, not a shared one.
    for (bool bClone : {true, false}) {
        Held copy(m_context, bClone ? array->Clone(&m_context) : array->Duplicate(&m_context));
        ASSERT_NE(copy.Get(), nullptr);
        EXPECT_EQ(copy->GetMaxLength(), 9);
        EXPECT_EQ(Text(copy.Get()), "[3,,\"s\"]");
        auto* pCopy = static_cast<ODArray*>(copy.Get());
        EXPECT_NE(pCopy->GetItem(&m_context, 0),
                  static_cast<ODArray*>(array.Get())->GetItem(&m_context, 0));
    }
}

// The target starts with four items and the source has two, so the old items 2 and 3 must go and
// not stay behind the copied ones.
TEST_F(ODArrayTest, CopyFromCutsAndDuplicates) {
    Held target(m_context, NewArray(4));
    for (int i = 0; i < 4; ++i) {
        Put(target.Get(), Int(i));
    }
    Held source(m_context, NewArray());
    Put(source.Get(), Str(u"a"));
    Put(source.Get(), nullptr);
    EXPECT_EQ(target->CopyFrom(&m_context, source.Get()), 0);
    // The comma before the closing bracket belongs to the null second item, so this is a length of
    // 2.
    EXPECT_EQ(Text(target.Get()), "[\"a\",]");
    EXPECT_EQ(target->GetMaxLength(), 4);  // the maximum is not copied
    EXPECT_NE(static_cast<ODArray*>(target.Get())->GetItem(&m_context, 0),
              static_cast<ODArray*>(source.Get())->GetItem(&m_context, 0));
    Held number(m_context, Int(1));
    // A source that is not an array is refused with the result 1.
    EXPECT_EQ(target->CopyFrom(&m_context, number.Get()), 1);
}

// --- record bodies ---

std::string RoundTripBinary(ODContext& context, ODObject* pArray, int32_t* pRead = nullptr) {
    // Writes the array as a whole record, reads it back as a new object and returns its text and
    // maximum joined by a slash, with -1 as the maximum when nothing was read.
    SSystem::SSmartBuffer file;
    EXPECT_EQ(odWriteObject(pArray, &context, &file), 0);
    file.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    Held back(context, odReadObject(&context, &file));
    // The reader must stop exactly at the end of the record; in a longer file the next record
    // would otherwise be read from the wrong place.
    EXPECT_EQ(file.GetPosition(), file.GetLength());
    if (pRead != nullptr) {
        *pRead = back.Get() != nullptr;
    }
    return Text(back.Get()) + "/" + std::to_string(back.Get() ? back->GetMaxLength() : -1);
}

TEST_F(ODArrayTest, BinaryBodyRoundTrips) {
    Held array(m_context, NewArray(77));
    Put(array.Get(), Int(-5));
    Put(array.Get(), nullptr);
    Put(array.Get(), Str(u"t\x01"));
    Held inner(m_context, NewArray());
    Put(inner.Get(), m_context.NewBoolean(true));
    ODObject::AddRef(inner.Get());
    Put(array.Get(), inner.Get());
    // The control character in the string appears as the escape \x01, the null as an empty place,
    // and 77 is the maximum that travelled with the record.
    EXPECT_EQ(RoundTripBinary(m_context, array.Get()), "[-5,,\"t\\x01\",[true]]/77");

    // The body itself: no element class, the maximum, the length, records.
    ScriptTest::VectorOutput out;
    Held small(m_context, NewArray(2));
    Put(small.Get(), nullptr);
    EXPECT_EQ(small->WriteBinary(&m_context, &out), 1);  // items need a file
    SSystem::SSmartBuffer file;
    ASSERT_EQ(small->WriteBinary(&m_context, &file), 0);
    std::vector<uint8_t> bytes(static_cast<size_t>(file.GetLength()));
    file.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    file.Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // Seventeen bytes: four zeros for the empty class name, 2 as the maximum and 1 as the length,
    // each in four bytes with the lowest first, then the five bytes of the null item's record.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 255}));
}

// A length read from data must not size the storage before it is compared with the bytes that are
// left. Refused bodies return 1 and leave the array empty.
TEST_F(ODArrayTest, BinaryLengthsAreBoundedByTheBytesLeft) {
    struct Case {
        std::vector<uint8_t> body;
        int32_t result;
        int64_t length;
    };
    // In the second body 12 bytes of name, maximum and length leave 8 bytes, and two null records
    // of 5 bytes would need 10. In the first the maximum is as large as the length, so it is no
    // help as a bound.
    const Case cases[] = {
        // A length of 2^31 - 1 with no records behind it: refused at once.
        {{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F}, 1, 0},
        // Two items promised, room for one record: refused.
        {{0, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 255, 0, 0, 0}, 1, 0},
        // One null record.
        {{0, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 255}, 0, 1},
        // Cut inside the lengths.
        {{0, 0, 0, 0, 9, 0, 0}, 1, 0},
        // An element class name longer than the data.
        {{0xFF, 0xFF, 0xFF, 0x0F, 'a', 0}, 1, 0},
    };
    for (const Case& c : cases) {
        Held array(m_context, NewArray());
        SSystem::SSmartBuffer file;
        file.Write(c.body.data(), static_cast<uint32_t>(c.body.size()));
        file.Seek(0, SSystem::SFILE_SEEK_BEGIN);
        EXPECT_EQ(array->ReadBinary(&m_context, &file), c.result);
        EXPECT_EQ(array->GetElementCount(), c.length);
    }
}

TEST_F(ODArrayTest, XmlBodyRoundTripsAndBoundsItsLength) {
    Held array(m_context, NewArray(12));
    Put(array.Get(), m_context.NewNumber(0.5));
    Put(array.Get(), nullptr);
    Put(array.Get(), Str(u"x"));
    SSystem::SXMLDocument element;
    element.SetNodeType(SSystem::SXMLDocument::nodeElement);
    ASSERT_EQ(odWriteObjectXML(array.Get(), &m_context, &element), 0);
    EXPECT_EQ(ScriptTest::Utf8(element.GetTag()), "Array");
    EXPECT_EQ(ScriptTest::Utf8(element.GetAttribute(u"limit")), "12");
    SSystem::SXMLDocument* pElements = element.GetChildElement(u"elements");
    ASSERT_NE(pElements, nullptr);
    EXPECT_EQ(ScriptTest::Utf8(pElements->GetAttribute(u"length")), "3");
    // A null item gets an element of its own, so the later items keep their positions when read
    // back.
    EXPECT_EQ(ScriptTest::Utf8(pElements->GetChildAt(1)->GetTag()), "null");
    Held back(m_context, odReadObjectXML(&m_context, &element));
    EXPECT_EQ(Text(back.Get()), "[0.5,,\"x\"]");
    EXPECT_EQ(back->GetMaxLength(), 12);

    // A length beyond the item elements is refused before storage is sized.
    pElements->SetAttributeInteger(u"length", 2000000000);
    // pElements belongs to the tree under element, so the changed length is what this read meets,
    // with three item elements behind it.
    Held refused(m_context, NewArray());
    EXPECT_EQ(refused->ReadXML(&m_context, &element), 1);
    EXPECT_EQ(refused->GetElementCount(), 0);
    // A negative length must be refused as such and not turned into a huge unsigned one.
    pElements->SetAttributeInteger(u"length", -1);
    EXPECT_EQ(refused->ReadXML(&m_context, &element), 1);
}

// --- natives ---

TEST_F(ODArrayTest, AddAndPushOnAFullArray) {
    // The natives report a full array in two ways: add returns false and raises nothing, while
    // push and unshift raise an exception. On success add returns true and push the new length.
    Held array(m_context, NewArray(2));
    Held one(m_context, Int(1));
    Held added(m_context, Call(odArrayAdd, array.Get(), {one.Get()}));
    EXPECT_EQ(Text(added.Get()), "true");
    Held pushed(m_context, Call(odArrayPush, array.Get(), {one.Get()}));
    EXPECT_EQ(Text(pushed.Get()), "2");
    Held full(m_context, Call(odArrayAdd, array.Get(), {one.Get()}));
    EXPECT_EQ(Text(full.Get()), "false");
    EXPECT_EQ(array->GetElementCount(), 2);
    EXPECT_EQ(Pending(), "");
    Held refused(m_context, Call(odArrayPush, array.Get(), {one.Get()}));
    EXPECT_EQ(refused.Get(), nullptr);
    EXPECT_EQ(Pending(), "配列長を拡張できません");
    m_context.ClearException();
    Held unshifted(m_context, Call(odArrayUnshift, array.Get(), {one.Get()}));
    EXPECT_EQ(Pending(), "配列長を拡張できません");
    EXPECT_EQ(array->GetElementCount(), 2);
    // Each stored item took a count of its own from the borrowed argument. The three refused calls
    // must leave no count behind, or the object would outlive its users.
    EXPECT_EQ(one->GetRefCount(), 3);  // the caller's and two items
}

TEST_F(ODArrayTest, AddAtAndRemoveCheckTheirIndexes) {
    Held array(m_context, NewArray());
    Held x(m_context, Str(u"x"));
    Held one(m_context, Int(1));
    Held zero(m_context, Int(0));
    Held minus(m_context, Int(-1));
    // add(1, x) on an empty array raises; add(0, x) inserts.
    Held r1(m_context, Call(odArrayAdd, array.Get(), {one.Get(), x.Get()}));
    EXPECT_EQ(Pending(), "指標が範囲内でないか配列長を拡張できません");
    EXPECT_EQ(array->GetElementCount(), 0);
    m_context.ClearException();
    // addAt gives null on success too, so the pending message is what tells success from failure.
    Held r2(m_context, Call(odArrayAddAt, array.Get(), {zero.Get(), x.Get()}));
    EXPECT_EQ(r2.Get(), nullptr);
    EXPECT_EQ(Pending(), "");
    // With two arguments add takes the first as an index and inserts, so 1 goes in front of "x"
    // and does not replace it.
    Held r3(m_context, Call(odArrayAdd, array.Get(), {zero.Get(), one.Get()}));
    EXPECT_EQ(Text(array.Get()), "[1,\"x\"]");
    // remove(length) gives null and changes nothing; remove(-1) raises.
    Held two(m_context, Int(2));
    Held none(m_context, Call(odArrayRemove, array.Get(), {two.Get()}));
    EXPECT_EQ(none.Get(), nullptr);
    EXPECT_EQ(Pending(), "");
    EXPECT_EQ(array->GetElementCount(), 2);
    Held bad(m_context, Call(odArrayRemove, array.Get(), {minus.Get()}));
    EXPECT_EQ(Pending(), "指標が範囲内ではありません");
    m_context.ClearException();
    Held removed(m_context, Call(odArrayRemove, array.Get(), {zero.Get()}));
    // The very object that was stored comes back, not a copy.
    EXPECT_EQ(removed.Get(), one.Get());
    EXPECT_EQ(Text(array.Get()), "[\"x\"]");
}

// Pop and shift on an empty array give null. Later, with 0 to 3 in place, they take 3 from the end
// and 0 from the front, which leaves a length of 2.
TEST_F(ODArrayTest, PopShiftUnshiftClearAndLength) {
    Held array(m_context, NewArray());
    Held popEmpty(m_context, Call(odArrayPop, array.Get()));
    Held shiftEmpty(m_context, Call(odArrayShift, array.Get()));
    EXPECT_EQ(popEmpty.Get(), nullptr);
    EXPECT_EQ(shiftEmpty.Get(), nullptr);
    for (int i = 1; i <= 3; ++i) {
        Held v(m_context, Int(i));
        Held r(m_context, Call(odArrayPush, array.Get(), {v.Get()}));
    }
    Held zero(m_context, Int(0));
    Held u(m_context, Call(odArrayUnshift, array.Get(), {zero.Get()}));
    EXPECT_EQ(Text(array.Get()), "[0,1,2,3]");
    Held last(m_context, Call(odArrayPop, array.Get()));
    Held first(m_context, Call(odArrayShift, array.Get()));
    EXPECT_EQ(Text(last.Get()), "3");
    EXPECT_EQ(Text(first.Get()), "0");
    Held length(m_context, Call(odArrayLength, array.Get()));
    EXPECT_EQ(Text(length.Get()), "2");
    EXPECT_EQ(length->m_idType, ODObject::typeInteger);
    Held cleared(m_context, Call(odArrayClear, array.Get()));
    EXPECT_EQ(cleared.Get(), nullptr);
    EXPECT_EQ(array->GetElementCount(), 0);
}

TEST_F(ODArrayTest, IndexOfFromAStart) {
    Held array(m_context, NewArray());
    for (int v : {5, 6, 5, 6}) {
        Put(array.Get(), Int(v));
    }
    Put(array.Get(), nullptr);
    Held five(m_context, Int(5));
    // Made by another factory than the stored items, so finding it shows that items are compared
    // by value and not by address.
    Held six(m_context, m_context.NewNumberFromInt32(6));
    Held two(m_context, Int(2));
    Held minus(m_context, Int(-3));
    struct Case {
        ODObject* object;
        ODObject* from;
        const char* result;
    };
    // The array is 5, 6, 5, 6, null. A start of -3 is not counted from the end, which would find
    // the 5 at index 2; it gives -1. Searching for null finds the null item at 4.
    const Case cases[] = {
        {five.Get(), nullptr, "0"},      {five.Get(), two.Get(), "2"}, {six.Get(), two.Get(), "3"},
        {five.Get(), minus.Get(), "-1"}, {nullptr, nullptr, "4"},
    };
    for (const Case& c : cases) {
        std::vector<ODObject*> args = {c.object};
        // The start is left out altogether, not passed as null, so the native sees one argument.
        if (c.from != nullptr) {
            args.push_back(c.from);
        }
        Held r(m_context, Call(odArrayIndexOf, array.Get(), args));
        EXPECT_EQ(Text(r.Get()), c.result);
    }
    // The search must not create elements, as assigning through a placeholder would.
    EXPECT_EQ(array->GetElementCount(), 5);
}

TEST_F(ODArrayTest, NativesCheckTheirThis) {
    Held number(m_context, Int(3));
    struct Case {
        ODObject* (*pfn)(ODContext*, void*, ODObject*, ODObject**, int32_t);
        const char* message;
    };
    const Case cases[] = {
        {odArrayAdd, "Array.add 関数の this が Array ではありません"},
        {odArrayRemove, "Array.remove 関数の this が Array ではありません"},
        {odArrayClear, "Array.clear 関数の this が Array ではありません"},
        {odArrayPush, "Array.push 関数の this が Array ではありません"},
        {odArrayPop, "Array.pop 関数の this が Array ではありません"},
        {odArrayShift, "Array.shift 関数の this が Array ではありません"},
        {odArrayUnshift, "Array.unshift 関数の this が Array ではありません"},
    };
    for (const Case& c : cases) {
        // The integer stands in as this and also as an argument, so the message must come from the
        // test of this and not from a missing argument.
        Held r(m_context, Call(c.pfn, number.Get(), {number.Get()}));
        EXPECT_EQ(r.Get(), nullptr);
        EXPECT_EQ(Pending(), c.message);
        m_context.ClearException();
    }
    // length and indexOf make no such test.
    Held length(m_context, Call(odArrayLength, number.Get()));
    EXPECT_EQ(Text(length.Get()), "0");
    EXPECT_EQ(Pending(), "");
}

}  // namespace
