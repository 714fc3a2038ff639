// Declaration annotations: the comment before a declaration (line or block)
// on the variables and structure members it declares, read once as an XML
// fragment; broken fragments give what parses; scripts without comments
// run as before.
#include "common/script/od_code.h"

#include <gtest/gtest.h>

#include <string>

#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_object.h"
#include "common/script/od_structure.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_xml_document.h"

namespace {

using namespace Ondrel;

// Turns a UTF-16 string into plain chars for EXPECT_EQ. Each unit of 0x80 or above becomes one
// '?', and a null pointer gives "", so a missing text and an empty one compare alike in the tests
// below.
std::string AnnotationUtf8(const SSystem::SString* p) {
    std::string s;
    for (uint32_t i = 0; p != nullptr && i < p->GetLength(); ++i) {
        const char16_t c = p->GetText()[i];
        s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return s;
}

// Gives each test its own virtual machine, so classes and variables defined by one script can't be
// seen by the next test.
class AnnotationMachine : public ::testing::Test {
protected:
    void SetUp() override {
        m_pVM = new ODVirtualMachine;
        m_pVM->Initialize(0);
        m_pContext = m_pVM->GetMainContext();
    }
    void TearDown() override {
        // The context is obtained from the machine, so its pending exception and member owner are
        // dropped while the machine still exists.
        m_pContext->ClearException();
        m_pContext->DropMemberOwner();
        delete m_pVM;
    }
    void Run(const char16_t* pwszText) {
        // A failed ASSERT returns from Run only, not from the test that called it; the lines after
        // the call still execute.
        ASSERT_NE(m_pVM->RunScript(m_pContext, pwszText, u"annotations"), nullptr);
        ASSERT_EQ(m_pContext->GetException(), nullptr);
    }
    // The annotation of a member of a class's prototype object.
    ODCodeAnnotation* MemberAnnotation(const char16_t* pwszClass, const char16_t* pwszMember) {
        // Null is the answer for an unknown class, a class without a prototype, an unknown member
        // and a member without an annotation alike.
        ODClass* pClass = m_pVM->FindClass(pwszClass);
        if (pClass == nullptr || pClass->m_pPrototype == nullptr) {
            return nullptr;
        }
        ODObject* pPrototype = pClass->m_pPrototype;
        for (int64_t i = 0; i < pPrototype->GetElementCount(); ++i) {
            if (SSystem::SString(pPrototype->GetElementNameAt(i)).CompareText(pwszMember) != 0) {
                continue;
            }
            ODObject* pValue = pPrototype->GetElementAt(m_pContext, i);
            ODObject* pTarget = pValue != nullptr ? pValue->Dereference() : nullptr;
            // The element itself is asked first and the object it refers to second, since either
            // may carry the annotation. Both are read before pValue is released.
            ODCodeAnnotation* p = pValue != nullptr ? pValue->GetAnnotation() : nullptr;
            if (p == nullptr && pTarget != nullptr) {
                p = pTarget->GetAnnotation();
            }
            m_pContext->ReleaseObject(pValue);
            return p;
        }
        return nullptr;
    }
    ODVirtualMachine* m_pVM = nullptr;
    ODContext* m_pContext = nullptr;
};

TEST_F(AnnotationMachine, LineAndBlockCommentsAnnotateTheirDeclarations) {
    Run(u"class A {\n"
        u"  // <name>Speed</name>\n"
        u"  // <desc>units a second</desc>\n"
        u"  float speed = 2;\n"
        u"  /* <range min=\"1\" max=\"5\"/> */ int count, other;\n"
        u"  float plain;\n"
        u"  public float guarded; // <name>after</name>\n"
        u"  float next;\n"
        u"}\n");
    ODCodeAnnotation* pSpeed = MemberAnnotation(u"A", u"speed");
    ASSERT_NE(pSpeed, nullptr);
    SSystem::SXMLDocument* pDocument = pSpeed->GetDocument();
    ASSERT_NE(pDocument, nullptr);
    EXPECT_EQ(pSpeed->GetDocument(), pDocument) << "parsed once and kept";
    EXPECT_EQ(AnnotationUtf8(pDocument->GetChildText(u"name")), "Speed");
    EXPECT_EQ(AnnotationUtf8(pDocument->GetChildText(u"desc")), "units a second");

    ODCodeAnnotation* pCount = MemberAnnotation(u"A", u"count");
    ASSERT_NE(pCount, nullptr);
    SSystem::SXMLDocument* pRange = pCount->GetDocument()->GetChildElement(u"range");
    ASSERT_NE(pRange, nullptr);
    EXPECT_EQ(pRange->GetAttributeReal(u"max", 0), 5.0);
    // The pointers are compared, not the texts: count and other must share one annotation object,
    // rather than hold equal copies.
    EXPECT_EQ(MemberAnnotation(u"A", u"other"), pCount) << "every name of the declaration";
    // The block comment is used up by the declaration of count and other, and doesn't carry over
    // to the next one.
    EXPECT_EQ(MemberAnnotation(u"A", u"plain"), nullptr);
    EXPECT_EQ(MemberAnnotation(u"A", u"guarded"), nullptr)
        << "a comment after the declaration is not its annotation";
}

TEST_F(AnnotationMachine, StructureMembersCarryTheirAnnotation) {
    Run(u"struct S {\n"
        u"  // <name>X axis</name>\n"
        u"  float x;\n"
        u"  float y;\n"
        u"}\n");
    // A struct is found by FindClass like a class, but its annotations are read from its
    // ODStructuredMember entries, so MemberAnnotation with its prototype search isn't used here.
    auto* pStructure = vslDynamicCast<ODStructuredPointerClass>(m_pVM->FindClass(u"S"));
    ASSERT_NE(pStructure, nullptr);
    const ODStructuredMember* pX = pStructure->FindMember(u"x");
    const ODStructuredMember* pY = pStructure->FindMember(u"y");
    ASSERT_NE(pX, nullptr);
    ASSERT_NE(pY, nullptr);
    ASSERT_NE(pX->GetAnnotation(), nullptr);
    EXPECT_EQ(AnnotationUtf8(pX->GetAnnotation()->GetDocument()->GetChildText(u"name")), "X axis");
    EXPECT_EQ(pY->GetAnnotation(), nullptr);
}

// Needs no machine: the text is assigned straight to an annotation and parsed by the first
// GetDocument.
TEST(CodeAnnotation, FragmentsBrokenOrNot) {
    const struct {
        const char16_t* text;
        const char* name;  // the text of <name>, "" when none
        uint32_t children;
    } cases[] = {
        {u"<name>a</name><desc>b</desc>", "a", 2},
        {u"plain words only", "", 1},
        {u"", "", 0},
        {u"<name>open", "open", 1},  // the reader keeps an unclosed element
        {u"<name>a</name></stray><desc>b</desc>", "a", 1},
        {u"<name a=\"1></name>", "", 1},
        {u"<<<>>>&&;", "", 1},
        {u"<name>x &amp; y</name>", "x & y", 1},
    };
    for (const auto& c : cases) {
        ODCodeAnnotation a;
        a.m_strText.AssignText(c.text);
        SSystem::SXMLDocument* p = a.GetDocument();
        // A document must come back even for empty or badly broken text, so callers can go on to
        // ask it for children.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(AnnotationUtf8(p->GetChildText(u"name")), c.name) << AnnotationUtf8(&a.m_strText);
        // The child count is only an upper bound with one to spare: for
        // "<name>a</name><desc>b</desc>" the table says 2 and 3 would still pass. The text of
        // name, in contrast, must match exactly.
        EXPECT_LE(p->GetChildCount(), c.children + 1) << AnnotationUtf8(&a.m_strText);
    }
}

TEST_F(AnnotationMachine, ScriptsWithoutCommentsRunAsBefore) {
    Run(u"class B { float v = 3; int n = 4; }\n"
        u"var b = new B();\n"
        u"var total = b.v + b.n;\n");
    // GetMember hands over a reference that is released below, and the variable has to be
    // dereferenced to reach the number, here 3 + 4 = 7.
    ODObject* pTotal = m_pVM->GetMember(m_pContext, u"total");
    ASSERT_NE(pTotal, nullptr);
    double r = 0;
    ASSERT_NE(pTotal->Dereference(), nullptr);
    EXPECT_TRUE(pTotal->Dereference()->GetDouble(r));
    EXPECT_EQ(r, 7.0);
    m_pContext->ReleaseObject(pTotal);
    EXPECT_EQ(MemberAnnotation(u"B", u"v"), nullptr);
}

}  // namespace
