/*
 * Checks that script objects survive being written out and read back, both as binary records and
 * as XML elements. The first fixture uses a bare context, where class names resolve to nothing,
 * and pins the exact bytes and the reader's stopping position. The second runs a virtual machine,
 * so named classes can be found and the tests can tell which of them the reader agrees to build
 * again. In both, an object goes through the writer into a buffer, the bytes are copied out, and a
 * fresh buffer filled with them feeds the reader.
 */
#include "common/script/od_object_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
#include "common/script/od_script.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_xml_document.h"
#include "od_member_test_support.h"
#include "script_test_support.h"

using namespace Ondrel;
using ScriptTest::FakeClass;
using ScriptTest::FakeClassServices;
using ScriptTest::FileBytes;
using ScriptTest::FillFile;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;
using SSystem::SSmartBuffer;

namespace {

class ObjectRecordTest : public ::testing::Test {
protected:
    // Expects a zero result from the writer, but a failure is non-fatal: the bytes written so far
    // still come back and the caller's comparison runs as well.
    std::vector<uint8_t> Record(ODObject* pObject) {
        SSmartBuffer file;
        EXPECT_EQ(odWriteObject(pObject, &m_context, &file), 0);
        return FileBytes(file);
    }

    ODContext m_context;
};

// A record opens with a four-byte little-endian length that counts the tag and the body but not
// itself. For the number 5 that is one tag byte, one further byte and a four-byte value, so the
// length is 6 and the record takes 10 bytes. Null is a tag alone, hence length 1.
TEST_F(ObjectRecordTest, RecordLayouts) {
    Held five(m_context, m_context.NewNumberFromInt32(5));
    Held map(m_context, new ODDynamicObject(nullptr));
    struct Case {
        ODObject* object;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {nullptr, {1, 0, 0, 0, 255}},
        {five.Get(), {6, 0, 0, 0, 0, 1, 5, 0, 0, 0}},
        // An object of no class is tagged 13 and carries no class name.
        {map.Get(), {5, 0, 0, 0, 13, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Record(c.object), c.bytes);
    }
}

TEST_F(ObjectRecordTest, ClassInstancesCarryTheirClassName) {
    FakeClassServices services;
    const FakeClass point{u"Pt", nullptr};
    Held object(m_context, new ODGenericObject(point.Get()));
    // Length 13 is the tag (1), the name length (4), "Pt" as two UTF-16 units (4) and four closing
    // zero bytes (4). The name length counts characters, not bytes, so it is 2.
    const std::vector<uint8_t> expected = {13, 0, 0, 0, 14, 2, 0, 0, 0, 'P', 0, 't', 0, 0, 0, 0, 0};
    std::vector<uint8_t> bytes = Record(object.Get());
    EXPECT_EQ(bytes, expected);

    // No class registry resolves the name yet: the record reads as null and
    // is consumed whole.
    SSmartBuffer file;
    // The extra byte belongs to no record. With it, a reader that stops at the record's end (17)
    // can be told from one that runs to the end of the buffer (18).
    bytes.push_back(0xAB);
    FillFile(file, bytes);
    EXPECT_EQ(odReadObject(&m_context, &file), nullptr);
    EXPECT_EQ(file.GetPosition(), bytes.size() - 1);
}

TEST_F(ObjectRecordTest, ReadingSkipsWhatTheBodyLeftAndStopsAtTheEnd) {
    // The position matters as much as the value, because a following record would be read from
    // there. A buffer too short for the length prefix gives null with its bytes used up: two bytes
    // in, position 2. In the oversized record, length 8 plus the prefix gives 12, although the
    // number itself ends at 10.
    struct Case {
        std::vector<uint8_t> bytes;
        std::string text;
        uint64_t position;
    };
    const Case cases[] = {
        {{}, "(null)", 0},
        {{6, 0}, "(null)", 2},
        {{1, 0, 0, 0, 255}, "(null)", 5},
        // A longer record than its body: the reader skips the rest.
        {{8, 0, 0, 0, 0, 1, 7, 0, 0, 0, 9, 9}, "7", 12},
        {{6, 0, 0, 0, 2, 1, 1, 0, 0, 0}, "true", 10},
        // An array record whose body ends after the element class: the
        // array as far as it was read.
        {{5, 0, 0, 0, 4, 0, 0, 0, 0}, "[]", 9},
    };
    for (const Case& c : cases) {
        SSmartBuffer file;
        FillFile(file, c.bytes);
        Held value(m_context, odReadObject(&m_context, &file));
        EXPECT_EQ(Text(value.Get()), c.text);
        EXPECT_EQ(file.GetPosition(), c.position);
    }
}

// In XML the element's tag name takes the place of the binary tag byte, and null has a tag of its
// own. A name that resolves to nothing reads as null, the same result as a real null element.
TEST_F(ObjectRecordTest, XmlRecordsByName) {
    Held five(m_context, m_context.NewNumberFromInt32(5));
    SSystem::SXMLDocument element;
    ASSERT_EQ(odWriteObjectXML(five.Get(), &m_context, &element), 0);
    EXPECT_EQ(ScriptTest::Utf8(element.GetTag()), "Number");
    Held back(m_context, odReadObjectXML(&m_context, &element));
    EXPECT_EQ(Text(back.Get()), "5");

    SSystem::SXMLDocument none;
    ASSERT_EQ(odWriteObjectXML(nullptr, &m_context, &none), 0);
    EXPECT_EQ(ScriptTest::Utf8(none.GetTag()), "null");
    EXPECT_EQ(odReadObjectXML(&m_context, &none), nullptr);

    SSystem::SXMLDocument unknown;
    unknown.SetTag(u"NoSuchClass");
    EXPECT_EQ(odReadObjectXML(&m_context, &unknown), nullptr);
}

}  // namespace

namespace {

// Records in a machine: classes resolve by name, but only the restorable
// ones (value types, arrays, HashMaps and classes declared by scripts).
class MachineRecordTest : public ::testing::Test {
protected:
    MachineRecordTest() {
        // The machine must be initialized before its main context is fetched. The scope pushed
        // here is matched by the PopScope in the destructor, so the two have to stay paired.
        m_machine.Initialize(0);
        m_pContext = m_machine.GetMainContext();
        m_pContext->PushScope(nullptr, m_pContext->NewLocalScope(), 0, 1, nullptr);
    }
    ~MachineRecordTest() override {
        m_pContext->ClearException();
        m_pContext->PopScope();
    }
    // Returns void because a fatal gtest assertion needs it. Such a failure leaves only this
    // function; the calling test carries on.
    void Execute(const char16_t* pwszText) {
        SSystem::SParserErrorInterface sink;
        m_script.ParseText(m_machine.GetParseContext(), pwszText, &sink);
        ODCodeStream stream(&m_script);
        m_pContext->ExecuteStatements(stream, nullptr);
        ASSERT_EQ(m_pContext->GetException(), nullptr) << PendingMessage(*m_pContext);
    }
    std::vector<uint8_t> Record(ODObject* pObject) {
        SSmartBuffer file;
        EXPECT_EQ(odWriteObject(pObject, m_pContext, &file), 0);
        return FileBytes(file);
    }
    // Hands back the raw pointer, which callers wrap in Held when they expect an object. The
    // position is stored even when the result is null, so tests can check that a refused record
    // was still consumed.
    ODObject* ReadBack(const std::vector<uint8_t>& bytes, uint64_t* pnPosition = nullptr) {
        SSmartBuffer file;
        FillFile(file, bytes);
        ODObject* pObject = odReadObject(m_pContext, &file);
        if (pnPosition != nullptr) {
            *pnPosition = file.GetPosition();
        }
        return pObject;
    }

    // Members are destroyed in reverse order, so the script goes before the machine whose parse
    // context it was parsed with.
    ODVirtualMachine m_machine;
    ODContext* m_pContext = nullptr;
    ODScript m_script;
};

TEST_F(MachineRecordTest, ScriptClassRoundTripsThroughItsConstructor) {
    Execute(u"class Pt { int x = 1; }");
    Held declared(*m_pContext, m_pContext->LookupName(u"Pt"));
    ODClass* pClass = vslDynamicCast<ODClass>(declared.Get());
    ASSERT_NE(pClass, nullptr);
    Held point(*m_pContext, pClass->NewInstance(m_pContext, nullptr));
    ASSERT_NE(point.Get(), nullptr);
    // Sets x to a value other than its initial 1. Otherwise a reader that only ran the constructor
    // and ignored the stored members would pass too.
    m_pContext->ReleaseObject(
        point->SetMember(m_pContext, u"x", m_pContext->NewInteger(2, ODInteger::widthS64)));
    std::vector<uint8_t> bytes = Record(point.Get());
    // Guards the indexing below: prefix (4), tag (1), name length (4) and "Pt" in UTF-16 (4) make
    // 13, which puts the first character at index 9.
    ASSERT_GE(bytes.size(), 13u);
    EXPECT_EQ(bytes[4], odTagClassInstance);
    EXPECT_EQ(bytes[5], 2u);
    EXPECT_EQ(bytes[9], 'P');
    // A new instance of the class (x = 1), then the members read back.
    Held back(*m_pContext, ReadBack(bytes));
    ASSERT_NE(back.Get(), nullptr);
    // Compares pointers, so the name must resolve to the very class object the script declared.
    EXPECT_EQ(back->m_pClass, pClass);
    Held x(*m_pContext, back->GetMember(m_pContext, u"x"));
    EXPECT_EQ(Text(x.Get()), "2");
}

TEST_F(MachineRecordTest, HashMapsAreTaggedWithoutAName) {
    Held map(*m_pContext, m_pContext->EvaluateText(u"new HashMap()", nullptr, nullptr));
    ASSERT_NE(map.Get(), nullptr);
    std::vector<uint8_t> bytes = Record(map.Get());
    ASSERT_GE(bytes.size(), 5u);
    EXPECT_EQ(bytes[4], odTagDynamicObject);
    Held back(*m_pContext, ReadBack(bytes));
    ASSERT_NE(back.Get(), nullptr);
    EXPECT_EQ(back->m_pClass, m_pContext->GetBuiltinClass(ODContext::classHashMap));
}

// The length 27 is the tag (1), the name length (4) and 11 UTF-16 characters (22). With the prefix
// the record ends at 31, and the trailing 0x7F must stay unread.
TEST_F(MachineRecordTest, BoundClassesAreNotRestored) {
    // A record naming a bound class ("ArrayBuffer") reads as null and is
    // consumed whole; the XML form reads as null too.
    const std::vector<uint8_t> bytes = {27,  0,   0,   0,   14,  11,  0,   0,   0,   'A', 0,
                                        'r', 0,   'r', 0,   'a', 0,   'y', 0,   'B', 0,   'u',
                                        0,   'f', 0,   'f', 0,   'e', 0,   'r', 0,   0x7F};
    uint64_t nPosition = 0;
    EXPECT_EQ(ReadBack(bytes, &nPosition), nullptr);
    EXPECT_EQ(nPosition, 31u);
    SSystem::SXMLDocument element;
    element.SetTag(u"ArrayBuffer");
    EXPECT_EQ(odReadObjectXML(m_pContext, &element), nullptr);
}

// Never reset, so tests compare against a value taken beforehand instead of an absolute count.
int g_nTallyConstructed = 0;

ODObject* TallyConstruct(ODContext*, void*, ODObject*, ODObject**, int32_t) {
    ++g_nTallyConstructed;
    return nullptr;
}

TEST_F(MachineRecordTest, BoundClassRestoredOnlyWhenItDeclaresItself) {
    // A bound class whose constructor counts its runs.
    auto* pClass = new ODClass(m_pContext->GetBuiltinClass(ODContext::classClass), u"Tally");
    pClass->m_flagNative = 1;
    m_machine.RegisterClass(pClass);
    pClass->Initialize(m_pContext);
    SSystem::SParserErrorInterface sink;
    // The constructor has to be defined before the first NewInstance below, or there would be
    // nothing to count the runs.
    ASSERT_NE(pClass->DefineNativeMethod(m_pContext, &sink, u"<init>", nullptr, u"", nullptr,
                                         &TallyConstruct, nullptr, 0),
              nullptr);
    EXPECT_FALSE(pClass->IsRestorable());
    Held tally(*m_pContext, pClass->NewInstance(m_pContext, nullptr));
    ASSERT_NE(tally.Get(), nullptr);
    // Written while the class is still not restorable: the flag limits reading, not writing. The
    // same bytes and XML element serve the reads before and after it changes.
    const std::vector<uint8_t> bytes = Record(tally.Get());
    ASSERT_GE(bytes.size(), 5u);
    EXPECT_EQ(bytes[4], odTagClassInstance);
    SSystem::SXMLDocument element;
    ASSERT_EQ(odWriteObjectXML(tally.Get(), m_pContext, &element), 0);

    // Off by default: the record reads as null and nothing is constructed.
    const int nBefore = g_nTallyConstructed;
    uint64_t nPosition = 0;
    EXPECT_EQ(ReadBack(bytes, &nPosition), nullptr);
    EXPECT_EQ(nPosition, bytes.size());
    EXPECT_EQ(odReadObjectXML(m_pContext, &element), nullptr);
    EXPECT_EQ(g_nTallyConstructed, nBefore);

    // Declared restorable: both forms make an instance through the
    // constructor.
    pClass->SetRestorable(true);
    EXPECT_TRUE(pClass->IsRestorable());
    Held back(*m_pContext, ReadBack(bytes));
    ASSERT_NE(back.Get(), nullptr);
    EXPECT_EQ(back->m_pClass, pClass);
    Held backXml(*m_pContext, odReadObjectXML(m_pContext, &element));
    ASSERT_NE(backXml.Get(), nullptr);
    EXPECT_EQ(backXml->m_pClass, pClass);
    // One run for the binary read and one for the XML read.
    EXPECT_EQ(g_nTallyConstructed, nBefore + 2);
    // The flag is consulted at each read, so bytes that gave an instance a moment ago read as null
    // again.
    pClass->SetRestorable(false);
    EXPECT_EQ(ReadBack(bytes), nullptr);
}

// The prefix claims 0x7FFFFFFF bytes but only six follow. Those six would form a complete number
// 5, yet the result is null and the position stops at the buffer's end, 10.
TEST_F(MachineRecordTest, LengthPastTheEndStopsReading) {
    uint64_t nPosition = 0;
    EXPECT_EQ(ReadBack({0xFF, 0xFF, 0xFF, 0x7F, 0, 1, 5, 0, 0, 0}, &nPosition), nullptr);
    EXPECT_EQ(nPosition, 10u);
}

TEST_F(MachineRecordTest, BooleanXmlReadsBackAsBoolean) {
    Held yes(*m_pContext, m_pContext->NewBoolean(true));
    SSystem::SXMLDocument element;
    ASSERT_EQ(odWriteObjectXML(yes.Get(), m_pContext, &element), 0);
    EXPECT_EQ(ScriptTest::Utf8(element.GetTag()), "Boolean");
    Held back(*m_pContext, odReadObjectXML(m_pContext, &element));
    ASSERT_NE(back.Get(), nullptr);
    // The text "true" alone would not prove the type, since a string could print the same.
    EXPECT_EQ(back->m_idType, ODObject::typeBoolean);
    EXPECT_EQ(Text(back.Get()), "true");
}

}  // namespace
