// The controller base: rows, the sequencer defaults behind the typed
// values, its XML element and the sequencer apply.
#include "common/composer/s3d_composer_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/composer/s3d_composer_step_sequencers.h"
#include "s3d_composer_test_support.h"

using namespace MirelGL;
using composer_test::Narrow;
using SC = S3DSceneComposer;

namespace {

// A controller with a real, an integer and a data row.
class CtlTwoRows : public SC::Controller {
public:
    // The key given to the base serves as both the type key and the XML tag. Rows are numbered in
    // the order of the appends, so speed is 0 and count is 1, and the tests below address them by
    // these numbers.
    CtlTwoRows() : Controller(u"two_rows") {
        AppendProperty(u"speed", SC::typeReal, 0x40, u"速さ", nullptr, 0.0, 10.0);
        // This row is given 0.0 to 1.0 as well, yet GetPropertyRange reports false for it and true
        // for speed. The two rows differ in both type and flags.
        AppendProperty(u"count", SC::typeInteger, 0, u"数", nullptr, 0.0, 1.0);
    }
};

// A fresh document per call keeps the texts independent, so two calls on an unchanged controller
// can be compared.
std::string CtlWrite(SC::Controller& c) {
    SSystem::SXMLDocument element;
    c.WriteXML(nullptr, element);
    return composer_test::XmlText(element);
}

}  // namespace

TEST(ComposerController, RuntimeClassAndRows) {
    CtlTwoRows c;
    EXPECT_STREQ(c.GetClassName(), "MirelGL::S3DSceneComposer::Controller");
    EXPECT_TRUE(c.IsKindOf(&SC::ParameterProperty::m_RuntimeClass));
    EXPECT_TRUE(c.IsKindOf(&SC::Parameter::m_RuntimeClass));
    EXPECT_EQ(vslDynamicCast<SC::Controller>(&c), &c);
    EXPECT_EQ(vslDynamicCast<SC::Sequencer>(&c), nullptr);
    EXPECT_EQ(c.GetPropertyCount(), 2);
    // The lookup is case-sensitive and answers -1 for a miss, for a null key and, in
    // GetPropertyType, for an index one past the end.
    EXPECT_EQ(c.FindProperty(u"count"), 1);
    EXPECT_EQ(c.FindProperty(u"Count"), -1);
    EXPECT_EQ(c.FindProperty(nullptr), -1);
    EXPECT_EQ(c.GetPropertyType(2), -1);
    double lo = 0.0;
    double hi = 0.0;
    EXPECT_TRUE(c.GetPropertyRange(0, lo, hi));
    EXPECT_EQ(hi, 10.0);
    EXPECT_FALSE(c.GetPropertyRange(1, lo, hi));
    // AppendProperty returns the index of the new row, here 2 after rows 0 and 1. The null key is
    // accepted and is then found as the empty string.
    EXPECT_EQ(c.AppendProperty(nullptr, SC::typeData, 0, nullptr, nullptr, 0, 0), 2);
    EXPECT_EQ(c.FindProperty(u""), 2) << "a row without key matches the empty key";
    EXPECT_EQ(c.GetTypeKey(), std::u16string_view(u"two_rows"));
}

// Without sequencers the typed values are the neutral ones and setters do
// nothing; with one they are its default value.
TEST(ComposerController, TypedValuesAreSequencerDefaults) {
    CtlTwoRows c;
    EXPECT_TRUE(c.GetMatrix(0).IsIdentity());
    // This 4.0 is dropped because row 0 has no sequencer yet. The same call further down sticks
    // once GetOrCreateSequencer has run.
    c.SetReal(0, 4.0);
    EXPECT_EQ(c.GetReal(0), 0.0);
    EXPECT_EQ(c.GetString(0), nullptr);
    SC::Sequencer* p = c.GetOrCreateSequencer(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(c.GetOrCreateSequencer(0), p);
    c.SetReal(0, 4.0);
    // Key index -1 addresses the default value of a sequencer, while 0 and up address its keys.
    EXPECT_EQ(p->GetReal(-1), 4.0);
    EXPECT_EQ(c.GetReal(0), 4.0);
    double r = 0.0;
    EXPECT_EQ(c.GetValue(&r, 8, 0), 0u) << "scalar sequencers have no binary form";
    // An index past the last row yields null instead of a sequencer, and RemoveSequencer(99) below
    // must likewise pass without effect.
    EXPECT_EQ(c.GetOrCreateSequencer(5), nullptr);
    const int32_t nData = c.AppendProperty(u"data", SC::typeData, 0, u"", nullptr, 0, 0);
    EXPECT_EQ(c.GetOrCreateSequencer(nData), nullptr) << "code 12 has no sequencer";
    EXPECT_EQ(c.GetSequencer(nData), nullptr);
    c.RemoveSequencer(0);
    EXPECT_EQ(c.GetSequencer(0), nullptr);
    c.RemoveSequencer(99);
}

TEST(ComposerController, WritesEveryRowAndKeepsUnknownChildren) {
    CtlTwoRows c;
    c.SetName(u"first");
    // Finding the tag at position 0 means that the text starts with the element itself and that
    // the name is written as its id.
    EXPECT_EQ(CtlWrite(c).find("<two_rows id=\"first\">"), 0u) << CtlWrite(c);
    const std::string plain = CtlWrite(c);
    // A real keeps its decimal point even when whole, so zero is "0." here and "0" in the integer
    // row.
    EXPECT_NE(plain.find("<speed value=\"0.\"/>"), std::string::npos) << plain;
    EXPECT_NE(plain.find("<count value=\"0\"/>"), std::string::npos) << plain;

    // The input has an unknown child first, the rows in reverse order, and speed twice, the second
    // time with text that is no number. Reading must still return 0.
    auto document = composer_test::ReadXml(
        "<two_rows id=\"second\"><odd x=\"1\"><deep/></odd>"
        "<count value=\"7\"><sequencer><default value=\"7\"/>"
        "<keyframe frame=\"4\" flags=\"\" in_speed=\"1.\" out_speed=\"1.\" value=\"9\"/>"
        "</sequencer></count><speed value=\"2.5\"/><speed value=\"oops\"/></two_rows>");
    CtlTwoRows back;
    EXPECT_EQ(back.ReadXML(nullptr, nullptr, *composer_test::RootElement(*document)), 0);
    EXPECT_EQ(Narrow(back.GetName()), "second");
    ASSERT_NE(back.GetSequencer(1), nullptr) << "a sequencer child makes the sequencer";
    EXPECT_EQ(back.GetSequencer(1)->GetKeyCount(), 1);
    EXPECT_EQ(back.GetInteger(1), 7);
    // Values without a sequencer child make no sequencer, so neither speed element leaves one
    // behind.
    EXPECT_EQ(back.GetSequencer(0), nullptr);
    // Just the odd element counts as preserved. The repeated speed is a known row and is not kept
    // as an extra child.
    EXPECT_EQ(back.GetPreservedCount(), 1u);
    const std::string text = CtlWrite(back);
    EXPECT_LT(text.find("<count value=\"7\">"), text.find("<sequencer>")) << text;
    EXPECT_GT(text.find("<odd x=\"1\">"), text.find("</count>")) << "unknown children last";
    EXPECT_GT(text.find("<odd x=\"1\">"), text.find("<speed")) << text;
    EXPECT_TRUE(composer_test::XmllintAccepts(*composer_test::RootElement(*document)));
}

// Mode 0 skips sequencers without keys; other modes store the values.
TEST(ComposerController, ApplySequencersByMode) {
    CtlTwoRows c;
    SC::Sequencer* pSpeed = c.GetOrCreateSequencer(0);
    SC::Sequencer* pCount = c.GetOrCreateSequencer(1);
    // Speed gets a default of 3.0 but no key, while count gets one key at frame 0. That is the
    // difference mode 0 looks at.
    pSpeed->SetReal(-1, 3.0);
    SC::KeyFrame key;
    key.m_nFrame = 0;
    pCount->InsertKey(0, key);
    pCount->SetInteger(0, 11);
    // Time 5.0 lies after the single key at frame 0, so count evaluates to 11. GetInteger reads
    // the default value, which shows that the result was stored there.
    c.ApplySequencers(nullptr, 5.0, 0);
    EXPECT_EQ(c.GetInteger(1), 11) << "keyed: applied";
    EXPECT_EQ(c.GetReal(0), 3.0) << "no keys in mode 0: untouched";
    c.ApplySequencers(nullptr, 5.0, 2);
    EXPECT_EQ(c.GetReal(0), 3.0) << "mode 2: the sequencer's value (its default)";
    // a vector row of 16 reals is never applied
    const int32_t n = c.AppendProperty(u"v", SC::typeVector16, 0, u"", nullptr, 0, 0);
    // The row needs a sequencer first, otherwise the apply would have nothing to skip.
    ASSERT_NE(c.GetOrCreateSequencer(n), nullptr);
    c.ApplySequencers(nullptr, 1.0, 2);
    EXPECT_EQ(c.LinkReferences(nullptr, nullptr, 7), 0);
}

// WritePropertyValues and ReadPropertyValues keep the values as plain
// children.
TEST(ComposerController, PropertyValuesAsPlainChildren) {
    CtlTwoRows c;
    c.GetOrCreateSequencer(0)->SetReal(-1, 1.25);
    c.GetOrCreateSequencer(1)->SetInteger(-1, -4);
    SSystem::SXMLDocument element;
    element.SetNodeType(SSystem::SXMLDocument::nodeElement);
    element.SetTag(u"settings");
    EXPECT_EQ(c.WritePropertyValues(element), 0);
    ASSERT_EQ(element.GetChildCount(), 2u);
    EXPECT_EQ(Narrow(element.GetChildAt(0)->GetTag().GetText()), "speed");
    EXPECT_EQ(Narrow(element.GetChildAt(0)->GetAttribute(u"value").GetText()), "1.25");
    EXPECT_EQ(Narrow(element.GetChildAt(1)->GetTag().GetText()), "count");
    EXPECT_EQ(Narrow(element.GetChildAt(1)->GetAttribute(u"value").GetText()), "-4");
    // The keyed form written by WriteXML is absent here: the child has a value attribute and no
    // sequencer below it.
    EXPECT_EQ(element.GetChildAt(1)->GetChildCount(), 0u);
    CtlTwoRows back;
    // Both sequencers must exist before the read, because the setters do nothing on a row without
    // one.
    back.GetOrCreateSequencer(0);
    back.GetOrCreateSequencer(1);
    // The children come in another order than the rows, with an unknown tag and a speed that lacks
    // its value. Matching goes by tag, and the later speed supplies 1.25.
    auto document = composer_test::ReadXml(
        "<s><count value=\"-4\"/><nothing value=\"1\"/><speed/><speed value=\"1.25\"/></s>");
    EXPECT_EQ(back.ReadPropertyValues(*composer_test::RootElement(*document)), 0);
    EXPECT_EQ(back.GetReal(0), 1.25);
    EXPECT_EQ(back.GetInteger(1), -4);
}
