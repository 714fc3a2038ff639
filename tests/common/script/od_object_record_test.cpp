#include "common/script/od_object_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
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
using ScriptTest::Text;
using SSystem::SSmartBuffer;

namespace {

class ObjectRecordTest : public ::testing::Test {
protected:
    std::vector<uint8_t> Record(ODObject* pObject) {
        SSmartBuffer file;
        EXPECT_EQ(odWriteObject(pObject, &m_context, &file), 0);
        return FileBytes(file);
    }

    ODContext m_context;
};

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
    const std::vector<uint8_t> expected = {13, 0, 0, 0, 14, 2, 0, 0, 0, 'P', 0, 't', 0, 0, 0, 0, 0};
    std::vector<uint8_t> bytes = Record(object.Get());
    EXPECT_EQ(bytes, expected);

    // No class registry resolves the name yet: the record reads as null and
    // is consumed whole.
    SSmartBuffer file;
    bytes.push_back(0xAB);
    FillFile(file, bytes);
    EXPECT_EQ(odReadObject(&m_context, &file), nullptr);
    EXPECT_EQ(file.GetPosition(), bytes.size() - 1);
}

TEST_F(ObjectRecordTest, ReadingSkipsWhatTheBodyLeftAndStopsAtTheEnd) {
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
