// Structures: layouts of the struct statement (natural sizes and alignments
// with packing 8), default images and initial values, bases and casts,
// declaration texts, the class "Structure" with its constructors, "equals"
// and "sizeof", structured pointers with their elements and members, the
// factories, and the refusals that guard host memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/script/od_array.h"
#include "common/script/od_array_buffer.h"
#include "common/script/od_class.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_script.h"
#include "common/script/od_structure.h"
#include "common/script/od_typed_pointer.h"
#include "common/script/od_virtual_machine.h"
#include "scope_test_support.h"
#include "script_test_support.h"

namespace {

using namespace Ondrel;
using ScriptTest::PendingMessage;
using ScriptTest::Text;
using ScriptTest::Utf8;

// Fixture of the tests below. Scripts started with Run define their names in the test's scope,
// where Structure and Pointer look them up through Defined; scripts started on the machine itself
// define global names, which GlobalStructure finds. Value is the usual way to check an expression,
// since it turns both results and errors into text and leaves no message pending.
class StructureTest : public ScriptTest::ScopedMachineTest {
protected:
    // The counted value of the expression evaluated in the test's scope,
    // or null.
    ODObject* Evaluate(const char16_t* pwszExpression) {
        // The result is counted for the caller: Value releases it itself, and the tests that call
        // Evaluate directly hand it to Keep.
        ODCodeStream stream(Parse(pwszExpression));
        return m_pContext->Evaluate(stream, 0);
    }
    // The text of the expression's value, or "error: " and the message
    // (cleared).
    std::string Value(const char16_t* pwszExpression) {
        // The message is read before the value is used, because a failed expression may still have
        // returned an object. That object is released here too, and the exception is cleared so
        // that the next expression starts without an old message.
        ODObject* pValue = Evaluate(pwszExpression);
        std::string message = PendingMessage(*m_pContext);
        if (!message.empty()) {
            m_pContext->ReleaseObject(pValue);
            m_pContext->ClearException();
            return "error: " + message;
        }
        // A variable evaluates to a reference, so the text is taken from the object behind it. The
        // text must be built before the release below, as pTarget is reached through pValue and
        // may go away with it.
        ODObject* pTarget = pValue != nullptr ? pValue->Dereference() : nullptr;
        std::string text = pTarget != nullptr ? Text(pTarget) : "null";
        m_pContext->ReleaseObject(pValue);
        return text;
    }
    ODStructuredPointerClass* Structure(const char16_t* pwszName) {
        // Gives null both for an undefined name and for a name that is no structure, which is why
        // tests assert the result before using it.
        ODObject* pValue = Defined(pwszName);
        return pValue != nullptr ? vslDynamicCast<ODStructuredPointerClass>(pValue) : nullptr;
    }
    // A structure of the machine's own classes, as native code finds it.
    ODStructuredPointerClass* GlobalStructure(const char16_t* pwszName) {
        // Asks the context by class name instead of the test's scope, so it finds what RunScript
        // defined globally.
        ODClass* pClass = m_pContext->FindClass(pwszName);
        return pClass != nullptr ? vslDynamicCast<ODStructuredPointerClass>(pClass) : nullptr;
    }
    ODStructuredPointer* Pointer(const char16_t* pwszName) {
        // The pointer returned is borrowed from the variable: callers neither release it nor pass
        // it to Keep. After a script assigns to the variable, fetch it again rather than rely on
        // the old result.
        ODObject* pValue = Defined(pwszName);
        ODObject* pTarget = pValue != nullptr ? pValue->Dereference() : nullptr;
        return pTarget != nullptr ? vslDynamicCast<ODStructuredPointer>(pTarget) : nullptr;
    }
    // The bytes of a pointer's window.
    std::vector<uint8_t> Bytes(ODTypedArrayPointer* pPointer) {
        // A window whose bytes cannot be had gives an empty vector, so a test that compares sizes
        // first fails there instead of reading beyond the data.
        const uint8_t* p = pPointer->GetWindowBytes(0, pPointer->GetLength());
        return p != nullptr ? std::vector<uint8_t>(p, p + pPointer->GetLength())
                            : std::vector<uint8_t>();
    }
    int32_t Int32At(const std::vector<uint8_t>& bytes, size_t nOffset) {
        int32_t n = 0;
        // Copies the four bytes because an offset into a byte vector need not suit an int32_t.
        // Nothing is checked here: the caller must know that nOffset + 4 bytes exist, so check the
        // vector's size first.
        std::memcpy(&n, bytes.data() + nOffset, sizeof n);
        return n;
    }
};

// ------------------------------------------------------------------ layout

TEST_F(StructureTest, MembersTakeNaturalAlignmentsUpToPacking8) {
    struct Member {
        const char16_t* pwszName;
        int64_t nOffset;
        int64_t nSize;
        // The element type number. In the table below the scalars have numbers of their own, such
        // as 1 for byte and 5 for int, while arrays and Object members both report 9.
        int32_t nType;
    };
    struct Case {
        const char16_t* pwszText;
        std::vector<Member> members;
        int64_t nSize;
        int64_t nAlignment;
    };
    // Offsets are rounded up to the member's alignment and the end to the largest alignment used.
    // In the first case b ends at 1, i moves to 4, s sits at 8 and ends at 10, and the size
    // becomes 12; with short before int the same members fit in 8. An array aligns like its
    // element, so byte b[3] follows directly at 1. An empty structure has size 0 but alignment 1.
    const Case cases[] = {
        {u"struct S { byte b; int i; short s; }",
         {{u"b", 0, 1, 1}, {u"i", 4, 4, 5}, {u"s", 8, 2, 3}},
         12,
         4},
        {u"struct S { byte b; short s; int i; }",
         {{u"b", 0, 1, 1}, {u"s", 2, 2, 3}, {u"i", 4, 4, 5}},
         8,
         4},
        {u"struct S { char c; double d; }", {{u"c", 0, 2, 2}, {u"d", 8, 8, 8}}, 16, 8},
        {u"struct S { byte b; int a[3]; }", {{u"b", 0, 1, 1}, {u"a", 4, 12, 9}}, 16, 4},
        {u"struct S { int i; byte b; }", {{u"i", 0, 4, 5}, {u"b", 4, 1, 1}}, 8, 4},
        {u"struct S { boolean f; long l; float x; }",
         {{u"f", 0, 1, 0}, {u"l", 8, 8, 6}, {u"x", 16, 4, 7}},
         24,
         8},
        {u"struct S { byte b; Object o; }", {{u"b", 0, 1, 1}, {u"o", 4, 4, 9}}, 8, 4},
        {u"struct S { byte a; byte b[3]; }", {{u"a", 0, 1, 1}, {u"b", 1, 3, 9}}, 4, 1},
        {u"struct S { }", {}, 0, 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(Utf8(test.pwszText));
        // The cases share the name S, so each runs on a restarted machine where no earlier S can
        // be found.
        Restart();
        ASSERT_EQ(Run(test.pwszText), "");
        ODStructuredPointerClass* pS = Structure(u"S");
        ASSERT_NE(pS, nullptr);
        EXPECT_EQ(pS->GetSize(), test.nSize);
        EXPECT_EQ(pS->GetAlignment(), test.nAlignment);
        // The count catches members beyond the expected ones, which the lookups by name below
        // would not notice.
        EXPECT_EQ(pS->GetMembers().size(), test.members.size());
        for (const Member& member : test.members) {
            const ODStructuredMember* p = pS->FindMember(member.pwszName);
            ASSERT_NE(p, nullptr) << Utf8(member.pwszName);
            EXPECT_EQ(p->m_nOffset, member.nOffset) << Utf8(member.pwszName);
            EXPECT_EQ(p->m_nSize, member.nSize) << Utf8(member.pwszName);
            EXPECT_EQ(p->m_nElementType, member.nType) << Utf8(member.pwszName);
        }
    }
}

TEST_F(StructureTest, ArrayMembersUseTheTypedPointerClass) {
    // The ints take bytes 0 to 15. P is 8 bytes with alignment 8, so p[2] starts at 16, takes 16
    // more, and the structure ends at 32 without padding.
    ASSERT_EQ(Run(u"struct P { double x; } struct S { int a[4]; P p[2]; }"), "");
    ODStructuredPointerClass* pS = Structure(u"S");
    ODStructuredPointerClass* pP = Structure(u"P");
    ASSERT_NE(pS, nullptr);
    const ODStructuredMember* pA = pS->FindMember(u"a");
    ASSERT_NE(pA, nullptr);
    // The 5 is the element type number of int: an array of scalars gets the typed pointer class of
    // its element. An array of structures has the structure's own class instead, as the check of p
    // shows.
    EXPECT_EQ(pA->m_pClass, m_pContext->GetBuiltinClass(ODContext::classTypedPointerFirst + 5));
    const ODStructuredMember* pMember = pS->FindMember(u"p");
    ASSERT_NE(pMember, nullptr);
    EXPECT_EQ(pMember->m_pClass, pP);
    EXPECT_EQ(pMember->m_nOffset, 16);
    EXPECT_EQ(pMember->m_nSize, 16);
    EXPECT_EQ(pS->GetSize(), 32);
    EXPECT_EQ(pS->GetAlignment(), 8);
    // An array of two such records occupies twice the rounded size.
    ODStructuredPointer* pArray = Keep(m_pContext->NewStructureArray(u"S", 2));
    ASSERT_NE(pArray, nullptr);
    EXPECT_EQ(pArray->GetLength(), 64u);
    EXPECT_EQ(pArray->GetElementCount(), 2);
}

TEST_F(StructureTest, LayoutRefusalsAddNothing) {
    // The class is built by hand, so that AddMember can be given counts directly as 64-bit
    // numbers. Initialize runs before the first member is added.
    auto* pS = Keep(
        new ODStructuredPointerClass(m_pContext->GetBuiltinClass(ODContext::classClass), u"S"));
    pS->Initialize(m_pContext);
    ODClass* pInt = m_pContext->GetBuiltinClass(17);
    ODClass* pDouble = m_pContext->GetBuiltinClass(20);
    struct Case {
        ODClass* pClass;
        int64_t nCount;
        const char* pszMessage;
    };
    // The order matters, because the cases add to one class. 2^28 doubles make 2^31 bytes, one
    // more than 31 bits hold. 0x1FFFFFFF ints make 0x7FFFFFFC bytes and are accepted, which nearly
    // fills the structure; two more ints are a valid count by themselves but no longer fit, so
    // they get the other message.
    const Case cases[] = {
        {pInt, -1, "構造体メンバの配列長が不正です"},
        {pInt, INT64_MIN, "構造体メンバの配列長が不正です"},
        // 2^62 x 4 wraps to 0 in 64 bits; 2^30 x 4 does not fit 31 bits.
        {pInt, int64_t(1) << 62, "構造体メンバの配列長が不正です"},
        {pDouble, int64_t(1) << 28, "構造体メンバの配列長が不正です"},
        {pInt, 0x1FFFFFFF, ""},
        {pInt, 2, "構造体が大きすぎます"},
    };
    size_t nMembers = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.nCount);
        // Clears the message of the previous case, which would otherwise be read as this one's.
        m_pContext->ClearException();
        pS->AddMember(m_pContext, u"m", test.pClass, 0, test.nCount, nullptr, nullptr);
        EXPECT_EQ(PendingMessage(*m_pContext), test.pszMessage);
        // An empty message marks an accepted member. For the refused ones the expected count
        // stays, which proves that nothing was added before the refusal.
        nMembers += test.pszMessage[0] == 0 ? 1 : 0;
        EXPECT_EQ(pS->GetMembers().size(), nMembers);
        EXPECT_LE(pS->GetSize(), ODStructuredPointerClass::kMaxSize);
    }
    // The accepted member alone: 0x1FFFFFFF x 4. The refused member after it did not change the
    // size.
    EXPECT_EQ(pS->GetSize(), 0x7FFFFFFC);
}

TEST_F(StructureTest, NestingAStructureInItselfIsReportedButAdded) {
    // When s is declared, S holds just the int a, so s is laid out with the 4 bytes S has so far,
    // at offset 4. The error does not undo the definition: S stays defined and can be looked up.
    EXPECT_EQ(Run(u"struct S { int a; S s; }"), "構造体が入れ子になっています");
    ODStructuredPointerClass* pS = Structure(u"S");
    ASSERT_NE(pS, nullptr);
    const ODStructuredMember* pMember = pS->FindMember(u"s");
    ASSERT_NE(pMember, nullptr);
    EXPECT_EQ(pMember->m_nOffset, 4);
    EXPECT_EQ(pMember->m_nSize, 4);
}

// ------------------------------------------------------- images and values

TEST_F(StructureTest, NestedStructuresCopyANonZeroImage) {
    // P is 6 bytes rounded to 8. In Q the array starts at 4, after b and its padding, and two P
    // records end at 20. P's image is therefore copied to 4 and to 12, where the value 5 of x is
    // expected.
    ASSERT_EQ(Run(u"struct P { int x = 5; short y; } struct Q { byte b; P p[2]; }"
                  u"struct Z { int z; } struct R { Z z; }"),
              "");
    ODStructuredPointerClass* pP = Structure(u"P");
    ODStructuredPointerClass* pQ = Structure(u"Q");
    ASSERT_NE(pQ, nullptr);
    EXPECT_EQ(pP->GetImage().size(), 8u);
    EXPECT_EQ(pQ->GetSize(), 20);
    ASSERT_EQ(pQ->GetImage().size(), 20u);
    EXPECT_EQ(Int32At(pQ->GetImage(), 4), 5);
    EXPECT_EQ(Int32At(pQ->GetImage(), 12), 5);
    // An all-zero image is dropped.
    EXPECT_TRUE(Structure(u"Z")->GetImage().empty());
    EXPECT_TRUE(Structure(u"R")->GetImage().empty());
    // New records start from the image.
    ODStructuredPointer* pArray = Keep(m_pContext->NewStructureArray(u"Q", 3));
    ASSERT_NE(pArray, nullptr);
    const std::vector<uint8_t> bytes = Bytes(pArray);
    ASSERT_EQ(bytes.size(), 60u);
    // The third record starts at 2 x 20 = 40, so its two copies of x are at 44 and 52. Looking at
    // the last record shows that the image was repeated for the whole array and not just copied
    // once.
    EXPECT_EQ(Int32At(bytes, 44), 5);
    EXPECT_EQ(Int32At(bytes, 52), 5);
}

TEST_F(StructureTest, InitialValuesFromListsAreCutToTheMembers) {
    // P declares y before x on purpose: the list fills the members by their place in the layout
    // and not by name. The third value has no member left and is dropped without an error.
    ASSERT_EQ(Run(u"struct P { int y; int x; } struct Q { P p = [1, 2, 3]; }"), "");
    ODStructuredPointerClass* pQ = Structure(u"Q");
    ASSERT_NE(pQ, nullptr);
    // Arrays with initial values come from bound classes, not from scripts.
    auto add = [&](const char16_t* pwszName, int32_t nClass, int64_t nCount, ODObject* pValue) {
        ODObject::AddRef(pValue);
        pQ->AddMember(m_pContext, pwszName, m_pContext->GetBuiltinClass(nClass), 0, nCount, pValue,
                      nullptr);
    };
    // After p (0 to 7) the layout goes on with a at 8, f at 16, b at 20 and, since c's elements
    // are two bytes wide, c at 22. It ends at 28. The third value of a has no element and must not
    // spill into f.
    add(u"a", 17, 2, Keep(Evaluate(u"[7, 8, 9]")));
    ODObject* pFloat = Keep(m_pContext->NewNumber(2.5));
    add(u"f", 19, 0, pFloat);
    ODObject* pByte = Keep(m_pContext->NewNumber(300));
    add(u"b", 14, 0, pByte);
    add(u"c", 16, 3, Keep(Evaluate(u"[65, null, 67]")));
    ASSERT_EQ(PendingMessage(*m_pContext), "");
    // The struct statement had finished Q before these members were added, so the definition is
    // completed again. The image must then cover the new size.
    pQ->CompleteDefinition(m_pContext);
    const std::vector<uint8_t>& image = pQ->GetImage();
    ASSERT_EQ(image.size(), static_cast<size_t>(pQ->GetSize()));
    // Members in offset order: y then x.
    EXPECT_EQ(Int32At(image, 0), 1);
    EXPECT_EQ(Int32At(image, 4), 2);
    EXPECT_EQ(Int32At(image, 8), 7);
    EXPECT_EQ(Int32At(image, 12), 8);
    float f = 0;
    std::memcpy(&f, image.data() + 16, 4);
    EXPECT_EQ(f, 2.5f);
    // 300 is 256 + 44, so 44 remains.
    EXPECT_EQ(image[20], 44);  // 300 keeps its low byte
    EXPECT_EQ(image[22], 65);
    // The skipped element still takes its place: the 67 after it is at 26 and does not move up to
    // 24.
    EXPECT_EQ(image[24], 0);  // a null element is skipped
    EXPECT_EQ(image[26], 67);
}

TEST_F(StructureTest, InitialValueRefusals) {
    struct Case {
        const char16_t* pwszText;
        const char* pszMessage;
    };
    // Strings are refused for numeric members, even when they look like numbers, and also inside a
    // list. An Object member takes no initial value at all here and reports another message. The
    // last case shows that a plain number passes.
    const Case cases[] = {
        {u"struct S { int i = \"5\"; }", "構造体メンバの不正な初期値です"},
        {u"struct S { double d = \"x\"; }", "構造体メンバの不正な初期値です"},
        {u"struct P { int x; } struct S { P p = [\"1\"]; }", "構造体メンバの不正な初期値です"},
        {u"struct S { Object o = 1; }", "構造体の初期値が不正です"},
        {u"struct S { int i = 2; }", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(Utf8(test.pwszText));
        Restart();
        EXPECT_EQ(Run(test.pwszText), test.pszMessage);
    }
}

// --------------------------------------------------------- bases and casts

TEST_F(StructureTest, DerivedAndEmbeddedStructures) {
    // B's double cannot start at A's end, 4, and moves to 8, which makes 16 bytes. In D, A takes 0
    // to 3 and C takes 4 and 5, d follows at 6, and its own a is rounded from 7 up to 8, giving
    // 12.
    ASSERT_EQ(Run(u"struct A { int a; } struct B extends A { double b; }"
                  u"struct C { short c; } struct D extends A, C { byte d; int a; }"),
              "");
    ODStructuredPointerClass* pA = Structure(u"A");
    ODStructuredPointerClass* pB = Structure(u"B");
    ODStructuredPointerClass* pC = Structure(u"C");
    ODStructuredPointerClass* pD = Structure(u"D");
    ASSERT_NE(pD, nullptr);
    // B starts at A's size.
    EXPECT_EQ(pB->FindMember(u"a")->m_nOffset, 0);
    EXPECT_EQ(pB->FindMember(u"b")->m_nOffset, 8);
    EXPECT_EQ(pB->GetSize(), 16);
    // D: A at 0, C embedded at 4, then d; the A member keeps its place and
    // a second "a" is laid out after d.
    EXPECT_EQ(pD->OffsetOf(pA), 0);
    EXPECT_EQ(pD->OffsetOf(pC), 4);
    // -1 means that the structure is not contained. B shares the base A with D, but that does not
    // make B a part of D.
    EXPECT_EQ(pD->OffsetOf(pB), -1);
    EXPECT_EQ(pD->FindMember(u"c")->m_nOffset, 4);
    EXPECT_EQ(pD->FindMember(u"d")->m_nOffset, 6);
    // The four are A's a, C's c, and D's own d and a. Both members named a are in the list, and
    // the lookup by name below finds D's own at 8, not the inherited one at 0.
    EXPECT_EQ(pD->GetMembers().size(), 4u);
    EXPECT_EQ(pD->FindMember(u"a")->m_nOffset, 8);
    EXPECT_EQ(pD->GetSize(), 12);
    auto* pStructure = vslDynamicCast<ODStructuredPointerClass>(
        m_pContext->GetBuiltinClass(ODContext::classStructure));
    ASSERT_NE(pStructure, nullptr);
    // The built-in structure class counts as a base at offset 0 of a script's structure. The
    // relation has one direction, so the reverse question gives -1.
    EXPECT_EQ(pB->OffsetOf(pStructure), 0);
    EXPECT_EQ(pStructure->OffsetOf(pA), -1);
}

TEST_F(StructureTest, CastsTowardBaseAndDerivedStructures) {
    ASSERT_EQ(Run(u"struct A { int a; } struct B extends A { int b; } struct X { int x; }"), "");
    ODStructuredPointerClass* pA = Structure(u"A");
    ODStructuredPointerClass* pB = Structure(u"B");
    ODStructuredPointerClass* pX = Structure(u"X");
    ODStructuredPointer* pDerived = Keep(m_pContext->NewStructureArray(u"B", 1));
    ASSERT_NE(pDerived, nullptr);
    // Derived to base: the same offset, the base's size.
    auto* pBase = Keep(static_cast<ODStructuredPointer*>(
        pA->CastInstance(m_pContext, pDerived, ODClass::castImplicit)));
    ASSERT_NE(pBase, nullptr);
    EXPECT_EQ(pBase->GetBuffer(), pDerived->GetBuffer());
    EXPECT_EQ(pBase->GetOffset(), 0u);
    EXPECT_EQ(pBase->GetLength(), 4u);
    // The same class gives the object itself.
    ODObject* pSame = pB->CastInstance(m_pContext, pDerived, ODClass::castImplicit);
    EXPECT_EQ(pSame, pDerived);
    m_pContext->ReleaseObject(pSame);
    // Base to derived needs the convert flag and the bytes.
    ODObject::AddRef(pDerived->GetBuffer());
    ODStructuredPointer* pWide =
        Keep(m_pContext->NewStructuredPointer(pA, pDerived->GetBuffer(), 0, -1));
    EXPECT_EQ(pWide->GetLength(), 8u);
    // Without the convert flag a cast towards the derived structure gives null, even though the
    // bytes would suffice. It sets no message, as the check at the end of the test shows.
    EXPECT_EQ(pB->CastInstance(m_pContext, pWide, ODClass::castImplicit), nullptr);
    auto* pBack = Keep(static_cast<ODStructuredPointer*>(
        pB->CastInstance(m_pContext, pWide, ODClass::castExplicit)));
    ASSERT_NE(pBack, nullptr);
    EXPECT_EQ(pBack->GetBuffer(), pDerived->GetBuffer());
    EXPECT_EQ(pBack->GetLength(), 8u);
    // A base record alone has no room for the derived one.
    auto* pShort = Keep(static_cast<ODStructuredPointer*>(
        pB->CastInstance(m_pContext, pBase, ODClass::castExplicit)));
    // pBase sees 4 bytes of a buffer that holds 8. The window decides and not the buffer behind
    // it, so the cast yields a pointer without a buffer instead of a B that reaches past the view.
    ASSERT_NE(pShort, nullptr);
    EXPECT_EQ(pShort->GetBuffer(), nullptr);
    ODStructuredPointer* pAlone = Keep(m_pContext->NewStructureArray(u"A", 1));
    auto* pEmpty = Keep(static_cast<ODStructuredPointer*>(
        pB->CastInstance(m_pContext, pAlone, ODClass::castExplicit)));
    ASSERT_NE(pEmpty, nullptr);
    EXPECT_EQ(pEmpty->GetBuffer(), nullptr);
    // Unrelated structures and other values.
    EXPECT_EQ(pX->CastInstance(m_pContext, pDerived, ODClass::castExplicit), nullptr);
    ODObject* pNumber = Keep(m_pContext->NewNumber(1));
    EXPECT_EQ(pX->CastInstance(m_pContext, pNumber, ODClass::castExplicit), nullptr);
    // Casting null succeeds without any flag and gives a typed empty pointer, so a null still
    // carries its structure class.
    auto* pNull = Keep(static_cast<ODStructuredPointer*>(pX->CastInstance(m_pContext, nullptr, 0)));
    ASSERT_NE(pNull, nullptr);
    EXPECT_EQ(pNull->m_pClass, pX);
    EXPECT_EQ(pNull->GetBuffer(), nullptr);
    EXPECT_EQ(PendingMessage(*m_pContext), "");
}

// ------------------------------------------------------- declaration text

TEST_F(StructureTest, DeclarationTextListsMembersInOffsetOrder) {
    ASSERT_EQ(Run(u"struct Point { int x; int y; } struct T { public int x = 5; public Point p; }"
                  u"struct U { private short s[3]; protected double z; }"),
              "");
    SSystem::SString text;
    Structure(u"T")->WriteInstanceMemberDeclarations(m_pContext, text);
    // A structure member is written as an array of one even when it was declared without a length,
    // and an initial value is written just where one was given.
    EXPECT_EQ(Utf8(text), "\tpublic int x = 5 ;\r\n\tpublic Point p[1] ;\r\n");
    // The text is emptied between the two calls so that the second expectation covers U alone.
    text = SSystem::SString();
    Structure(u"U")->WriteInstanceMemberDeclarations(m_pContext, text);
    EXPECT_EQ(Utf8(text), "\tprivate short s[3] ;\r\n\tprotected double z ;\r\n");
}

// ------------------------------------------------- the class "Structure"

TEST_F(StructureTest, SizeofOfClassesAndValues) {
    ASSERT_EQ(Run(u"struct S { int i; byte b; } S s = new S();"), "");
    // The class and a value of it give the same answer: 5 bytes rounded up to 8. Classes without a
    // record layout give 0 and no error, even a typed pointer class.
    EXPECT_EQ(Value(u"Structure.sizeof(S)"), "8");
    EXPECT_EQ(Value(u"Structure.sizeof(s)"), "8");
    EXPECT_EQ(Value(u"Structure.sizeof(String)"), "0");
    EXPECT_EQ(Value(u"Structure.sizeof(Int32Pointer)"), "0");
}

TEST_F(StructureTest, ConstructorsMakeOrAdoptBuffers) {
    // One record is 8 bytes, with i at 0 and s at 4. The arguments select the form: none makes one
    // record, a number makes that many, a buffer is used with an offset and a length, and another
    // structured pointer lends its buffer.
    ASSERT_EQ(Run(u"struct S { int i = 7; short s; }"
                  u"S a = new S(); S b = new S(3); ArrayBuffer buf = new ArrayBuffer(32);"
                  u"S c = new S(buf, 8, 12); S d = new S(b);"),
              "");
    ODStructuredPointer* pA = Pointer(u"a");
    ODStructuredPointer* pB = Pointer(u"b");
    ODStructuredPointer* pC = Pointer(u"c");
    ODStructuredPointer* pD = Pointer(u"d");
    ASSERT_NE(pA, nullptr);
    ASSERT_NE(pD, nullptr);
    EXPECT_EQ(pA->GetLength(), 8u);
    EXPECT_EQ(pB->GetLength(), 24u);
    // The third record starts at 16, so this finds the initial value in the last record of b.
    EXPECT_EQ(Int32At(Bytes(pB), 16), 7);
    EXPECT_EQ(pC->GetOffset(), 8u);
    // The length is taken as given, although 12 is no multiple of the 8-byte record.
    EXPECT_EQ(pC->GetLength(), 12u);
    EXPECT_EQ(pC->GetBuffer()->GetLength(), 32u);
    // Nothing is copied: d looks at b's buffer and at its three records.
    EXPECT_EQ(pD->GetBuffer(), pB->GetBuffer());
    EXPECT_EQ(pD->GetElementCount(), 3);
    // The length constructor on a pointer with a buffer constructs it again.
    ODObject* pTwo = m_pContext->NewInteger(2, ODInteger::widthS32);
    m_pContext->ReleaseObject(m_pContext->CallMethod(pC, u"<init>", &pTwo, 1, 0, nullptr));
    m_pContext->ReleaseObject(pTwo);
    ASSERT_EQ(PendingMessage(*m_pContext), "");
    // The window is reset together with the buffer: offset 8 goes back to 0, and 2 x 8 bytes
    // replace the former 32. The second record at 8 has its initial value again.
    EXPECT_EQ(pC->GetOffset(), 0u);
    EXPECT_EQ(pC->GetLength(), 16u);
    EXPECT_EQ(pC->GetBuffer()->GetLength(), 16u);
    EXPECT_EQ(Int32At(Bytes(pC), 8), 7);
}

TEST_F(StructureTest, ConstructorRefusesCountsBeyondTheBuffers) {
    ASSERT_EQ(Run(u"struct S { double d[4]; } S s = new S();"), "");
    struct Case {
        const char16_t* pwszText;
        const char* pszMessage;
    };
    // A record is 32 bytes, so 2147483647 of them exceed what a buffer length can express and are
    // refused before a buffer is made. A count of 0 is valid.
    const Case cases[] = {
        {u"new S(-1);", "指標が範囲外です"},
        {u"new S(2147483647);", "指標が範囲外です"},
        {u"new S(0);", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(Utf8(test.pwszText));
        m_pContext->ClearException();
        EXPECT_EQ(Run(test.pwszText), test.pszMessage);
    }
    // The same refusals when the constructor is called on a pointer that already has a buffer.
    // 0x10000000 x 32 is 2^33, which becomes 0 in 32 bits, so a product taken too narrowly would
    // pass for an empty array.
    for (int64_t nCount : {int64_t(-2), int64_t(0x10000000), int64_t(0x7FFFFFFF)}) {
        SCOPED_TRACE(nCount);
        ODObject* pCount = m_pContext->NewInteger(nCount, ODInteger::widthS32);
        m_pContext->ReleaseObject(
            m_pContext->CallMethod(Pointer(u"s"), u"<init>", &pCount, 1, 0, nullptr));
        m_pContext->ReleaseObject(pCount);
        EXPECT_EQ(PendingMessage(*m_pContext), "指標が範囲外です");
        m_pContext->ClearException();
    }
    // The refused constructions left the pointer as it was.
    EXPECT_EQ(Pointer(u"s")->GetLength(), 32u);
}

TEST_F(StructureTest, EqualsComparesRecordBytes) {
    ASSERT_EQ(Run(u"struct A { int a; } struct B extends A { int b; } struct X { int x; }"
                  u"A a = new A(); B b = new B(); X x = new X(); A e;"
                  u"a.a = 3; b.a = 3; b.b = 9;"),
              "");
    // b is first viewed as an A, so just the 4 bytes of a are compared and the 9 in b.b does not
    // matter.
    EXPECT_EQ(Value(u"a.equals(b)"), "true");
    // A number and null are unequal and cause no error. An unrelated structure is different: it is
    // a pointer, and the failing cast to A is reported.
    EXPECT_EQ(Value(u"a.equals(1)"), "false");
    EXPECT_EQ(Value(u"a.equals(null)"), "false");
    EXPECT_EQ(Run(u"b.a = 4;"), "");
    EXPECT_EQ(Value(u"a.equals(b)"), "false");
    EXPECT_EQ(Value(u"a.equals(x)"), "error: X から A へキャストできません");
    // e was declared without new and has no buffer, so there are no bytes to compare.
    EXPECT_EQ(Value(u"e.equals(a)"), "error: ポインタが領域を超えています");
}

// -------------------------------------------------------- structured pointers

TEST_F(StructureTest, MembersReadAndWriteTheirBytes) {
    // P needs alignment 2 and sits at 2, so p.y is at 4. The array is rounded from 6 up to 8 and
    // ends at 20, d moves to 24, and the record is 32 bytes.
    ASSERT_EQ(Run(u"struct P { short x; short y; } struct S { byte b; P p; int a[3]; double d; }"
                  u"S s = new S(); s.b = 300; s.p.y = -2; s.a[2] = 11; s.d = 2.5;"),
              "");
    ODStructuredPointer* pS = Pointer(u"s");
    ASSERT_NE(pS, nullptr);
    const std::vector<uint8_t> bytes = Bytes(pS);
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(bytes[0], 44);
    // -2 as a short is 0xFFFE, stored low byte first.
    EXPECT_EQ(bytes[4], 0xFE);
    EXPECT_EQ(bytes[5], 0xFF);
    // a[2] is at 8 + 2 x 4 = 16.
    EXPECT_EQ(Int32At(bytes, 16), 11);
    double d = 0;
    std::memcpy(&d, bytes.data() + 24, 8);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(Value(u"s.a[2]"), "11");
    EXPECT_EQ(Value(u"s.p.y"), "-2");
    EXPECT_EQ(Value(u"s.d"), "2.5");
    EXPECT_EQ(Value(u"s.a.length()"), "3");
    // Member pointers show their member's window.
    ODObject* pMember = pS->GetMember(m_pContext, u"a");
    ASSERT_NE(pMember, nullptr);
    auto* pArray = vslDynamicCast<ODTypedArrayPointer>(pMember);
    ASSERT_NE(pArray, nullptr);
    EXPECT_EQ(pArray->GetOffset(), 8u);
    EXPECT_EQ(pArray->GetLength(), 12u);
    EXPECT_EQ(pArray->GetElementType(), odElementInt32);
    m_pContext->ReleaseObject(pMember);
}

TEST_F(StructureTest, MemberErrors) {
    ASSERT_EQ(Run(u"struct S { int i; Object o; } S s = new S(); S e;"), "");
    ODStructuredPointer* pS = Pointer(u"s");
    ODStructuredPointer* pE = Pointer(u"e");
    ASSERT_NE(pE, nullptr);
    // Reading an unknown name gives null without a message and leaves it to the caller to report
    // it. Writing to one, further below, does set a message.
    EXPECT_EQ(pS->GetMember(m_pContext, u"missing"), nullptr);
    EXPECT_EQ(PendingMessage(*m_pContext), "");
    // Object members are 4 bytes of layout, never read as pointers.
    EXPECT_EQ(pS->GetMember(m_pContext, u"o"), nullptr);
    // i is a member of S, but e has no buffer for it to refer to, and this is reported.
    EXPECT_EQ(pE->GetMember(m_pContext, u"i"), nullptr);
    EXPECT_EQ(PendingMessage(*m_pContext), "不正な構造体ポインタのメンバ参照です");
    m_pContext->ClearException();
    EXPECT_EQ(pS->SetMember(m_pContext, u"missing", m_pContext->NewNumber(1)), nullptr);
    EXPECT_EQ(PendingMessage(*m_pContext), "missing は未定義のメンバです");
    m_pContext->ClearException();
    // Null is refused for an int, yet the member reference is still returned and must be released.
    // With an unknown name there is nothing to return.
    ODObject* pMember = pS->SetMember(m_pContext, u"i", nullptr);
    EXPECT_NE(pMember, nullptr);
    m_pContext->ReleaseObject(pMember);
    EXPECT_EQ(PendingMessage(*m_pContext), "null を代入しようとしています");
    m_pContext->ClearException();
    pMember = pS->SetMember(m_pContext, u"i", m_pContext->NewNumber(6));
    m_pContext->ReleaseObject(pMember);
    EXPECT_EQ(Int32At(Bytes(pS), 0), 6);
}

TEST_F(StructureTest, ElementsAreRecords) {
    // The second record starts at 4, which is where the 5 must be found.
    ASSERT_EQ(Run(u"struct S { int i; } S s = new S(3); s[1].i = 5;"), "");
    ODStructuredPointer* pS = Pointer(u"s");
    ASSERT_NE(pS, nullptr);
    EXPECT_EQ(Int32At(Bytes(pS), 4), 5);
    EXPECT_EQ(pS->GetElementCount(), 3);
    ODObject* pElement = pS->GetElementAt(m_pContext, 2);
    ASSERT_NE(pElement, nullptr);
    auto* pRecord = static_cast<ODStructuredPointer*>(pElement);
    EXPECT_EQ(pRecord->GetOffset(), 8u);
    EXPECT_EQ(pRecord->GetLength(), 4u);
    m_pContext->ReleaseObject(pElement);
    // 3 is the first index past the end. The extreme values guard the multiplication by the record
    // size: INT64_MIN x 4 wraps to 0 and would look like the first record if the index were not
    // checked before.
    for (int64_t nIndex : {int64_t(3), int64_t(-1), INT64_MAX, INT64_MIN}) {
        SCOPED_TRACE(nIndex);
        EXPECT_EQ(pS->GetElementAt(m_pContext, nIndex), nullptr);
        EXPECT_EQ(PendingMessage(*m_pContext), "指標が範囲外です");
        m_pContext->ClearException();
    }
    // A whole record cannot be assigned through its index, not even at a valid one. Its members
    // must be written one by one.
    EXPECT_EQ(pS->SetElementAt(m_pContext, 0, m_pContext->NewNumber(1)), nullptr);
    EXPECT_EQ(PendingMessage(*m_pContext), "構造体配列への代入操作は無効です");
    m_pContext->ClearException();
    // Pointer steps move by whole records.
    EXPECT_EQ(Value(u"(s + 2).i"), "0");
    EXPECT_EQ(Value(u"(s + 1).i"), "5");
    // Past the end the step gives null, which the evaluator reports.
    ODObject* pFour = Keep(m_pContext->NewNumber(4));
    EXPECT_EQ(pS->Add(m_pContext, pFour), nullptr);
    EXPECT_EQ(PendingMessage(*m_pContext), "");
    ODObject* pThree = Keep(m_pContext->NewNumber(3));
    // Three steps reach exactly the end, which is still a position: the result is a pointer with
    // an empty window. Four steps, above, are beyond it.
    ODObject* pEnd = pS->Add(m_pContext, pThree);
    ASSERT_NE(pEnd, nullptr);
    EXPECT_NE(vslDynamicCast<ODStructuredPointer>(pEnd), nullptr);
    EXPECT_EQ(static_cast<ODStructuredPointer*>(pEnd)->GetLength(), 0u);
    m_pContext->ReleaseObject(pEnd);
}

TEST_F(StructureTest, ClonesShareBytesDuplicatesCopyThem) {
    ASSERT_EQ(Run(u"struct S { int i; } S s = new S(2); s.i = 1;"), "");
    ODStructuredPointer* pS = Pointer(u"s");
    auto* pClone = Keep(static_cast<ODStructuredPointer*>(pS->Clone(m_pContext)));
    auto* pCopy = Keep(static_cast<ODStructuredPointer*>(pS->Duplicate(m_pContext)));
    ASSERT_NE(pCopy, nullptr);
    // Equals compares windows, not contents: the clone looks at the same buffer and is equal,
    // while the duplicate has the same bytes in another buffer and is not.
    EXPECT_TRUE(pClone->Equals(pS));
    EXPECT_FALSE(pCopy->Equals(pS));
    EXPECT_EQ(pClone->GetBuffer(), pS->GetBuffer());
    EXPECT_NE(pCopy->GetBuffer(), pS->GetBuffer());
    EXPECT_EQ(pCopy->GetBuffer()->m_pClass, pS->GetBuffer()->m_pClass);
    EXPECT_EQ(pCopy->GetLength(), 8u);
    EXPECT_EQ(Bytes(pCopy), Bytes(pS));
    // Writing through s tells the two apart: the clone follows to 2 and the duplicate stays at 1.
    ASSERT_EQ(Run(u"s.i = 2;"), "");
    EXPECT_EQ(Int32At(Bytes(pClone), 0), 2);
    EXPECT_EQ(Int32At(Bytes(pCopy), 0), 1);
    // Two pointers made separately on one window are equal.
    ODObject::AddRef(pS->GetBuffer());
    auto* pOther =
        Keep(m_pContext->NewStructuredPointer(pS->GetStructure(), pS->GetBuffer(), 0, 8));
    EXPECT_TRUE(pOther->Equals(pS));
    // The text names the structure as the element type.
    const std::string text = Text(pS);
    // The part after the # differs from buffer to buffer, so the text is compared at its start and
    // its end only.
    EXPECT_EQ(text.rfind("pointer:{buffer:{#", 0), 0u) << text;
    EXPECT_NE(text.find(",8bytes},offset:0,length:8,type:S}"), std::string::npos) << text;
    EXPECT_EQ(std::string(Utf8(pS->GetTypeName())), "S");
    // A pointer without buffer equals null.
    auto* pEmpty = Keep(m_pContext->NewStructuredPointer(pS->GetStructure(), nullptr, 0, -1));
    EXPECT_TRUE(pEmpty->Equals(nullptr));
    EXPECT_FALSE(pS->Equals(nullptr));
}

TEST_F(StructureTest, AssignTakesBaseViewsOrRefuses) {
    // b holds two records of 8 bytes. Assigning it to a gives a view of A's 4 bytes at b's start,
    // and because the buffer is shared, a sees the 4 that is written to b.a afterwards.
    ASSERT_EQ(Run(u"struct A { int a; } struct B extends A { int b; } struct X { int x; }"
                  u"B b = new B(2); A a; X x; a = b; b.a = 4;"),
              "");
    ODStructuredPointer* pA = Pointer(u"a");
    ASSERT_NE(pA, nullptr);
    EXPECT_EQ(pA->GetLength(), 4u);
    EXPECT_EQ(Value(u"a.a"), "4");
    // An unrelated structure and a value that is no pointer are refused with different messages.
    // Each is cleared before the next script runs.
    EXPECT_EQ(Run(u"x = b;"), "ポインタ型を変換できません");
    m_pContext->ClearException();
    EXPECT_EQ(Run(u"x = 3;"), "ポインタに変換できません");
    m_pContext->ClearException();
    // Null is accepted and takes the buffer away from a, while the variable keeps its pointer
    // object.
    EXPECT_EQ(Run(u"a = null;"), "");
    EXPECT_EQ(Pointer(u"a")->GetBuffer(), nullptr);
}

TEST_F(StructureTest, StaleWindowsNeverReachPastTheBuffer) {
    // A record window over a buffer that is constructed again, smaller.
    ASSERT_EQ(Run(u"struct S { int i; int j; } ArrayBuffer buf = new ArrayBuffer(16);"
                  u"S s = new S(buf, 8);"),
              "");
    ODStructuredPointer* pS = Pointer(u"s");
    ASSERT_NE(pS, nullptr);
    ODObject* pJ = Keep(pS->GetMember(m_pContext, u"j"));
    ASSERT_NE(pJ, nullptr);
    // The buffer object stays the same but now has 4 bytes, so the whole window lies outside. The
    // window is not adjusted, so each access has to compare it with the buffer's present length.
    ASSERT_TRUE(pS->GetBuffer()->Construct(4));
    EXPECT_EQ(pS->GetLength(), 8u);  // the window was set before
    EXPECT_EQ(pS->GetMember(m_pContext, u"i"), nullptr);
    EXPECT_EQ(PendingMessage(*m_pContext), "指標が範囲外です");
    m_pContext->ClearException();
    EXPECT_EQ(Run(u"s.j = 1;"), "指標が範囲外です");
    m_pContext->ClearException();
    // Even a comparison with itself is refused, because it would have to read the bytes.
    EXPECT_EQ(Value(u"s.equals(s)"), "error: ポインタが領域を超えています");
    // The reference taken before the shrink refuses too.
    ODObject* pFive = Keep(m_pContext->NewNumber(5));
    EXPECT_EQ(pJ->Assign(m_pContext, pFive), nullptr);
    EXPECT_EQ(PendingMessage(*m_pContext), "指標が範囲外です");
    m_pContext->ClearException();
    int64_t nValue = 0;
    // Reading the old reference as a number fails through its result, in place of handing out
    // bytes from beyond the buffer.
    EXPECT_FALSE(pJ->GetInteger(nValue));
    // Grown again, the same views reach the new bytes.
    ASSERT_TRUE(pS->GetBuffer()->Construct(16));
    EXPECT_EQ(Value(u"s.j = 9"), "9");
    EXPECT_EQ(Text(pJ), "9");
}

// --------------------------------------------------------------- factories

TEST_F(StructureTest, StructureArrayFactory) {
    ASSERT_EQ(Run(u"struct S { short s = 3; } class C { }"), "");
    struct Case {
        const char16_t* pwszName;
        int64_t nCount;
        const char* pszMessage;
        uint64_t nLength;
    };
    // One S is 2 bytes. The built-in Structure has size 0, so two of them make an empty window
    // without an error. 2^62 x 2 is 2^63, one more than int64_t holds, and INT64_MAX x 2 would
    // wrap to -2; both are refused as out of range.
    const Case cases[] = {
        {u"S", 4, "", 8},
        {u"S", 0, "", 0},
        {u"Structure", 2, "", 0},
        {u"C", 1, "C は構造体ではありません", 0},
        {u"String", 1, "String は構造体ではありません", 0},
        {u"Missing", 1, "Missing クラスは未定義です", 0},
        {u"S", -1, "指標が範囲外です", 0},
        {u"S", INT64_MAX, "指標が範囲外です", 0},
        {u"S", int64_t(1) << 62, "指標が範囲外です", 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(Utf8(test.pwszName) + " " + std::to_string(test.nCount));
        m_pContext->ClearException();
        ODStructuredPointer* p = m_pContext->NewStructureArray(test.pwszName, test.nCount);
        EXPECT_EQ(PendingMessage(*m_pContext), test.pszMessage);
        if (test.pszMessage[0] != 0) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->GetLength(), test.nLength);
        if (test.nLength != 0) {
            // The fourth record's s starts at 6, and its low byte holds the initial value 3.
            EXPECT_EQ(Bytes(p)[6], 3);
        }
        m_pContext->ReleaseObject(p);
    }
}

TEST_F(StructureTest, StructureRecordFactory) {
    // R's values 7 and 8 would show up if the record did not replace the image completely. W is
    // longer than the record and shows through c that the rest comes from the image.
    ASSERT_EQ(Run(u"struct R { int a = 7; int b = 8; } struct W { int a; int b; int c = 5; }\n"
                  u"struct N { short s; } class C { }"),
              "");
    const uint8_t record[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char16_t* pwszName;
        const char* pszMessage;
        // Empty covers both ways of getting null: with a message, and without one when the
        // structure is too short.
        std::vector<uint8_t> bytes;  // the record's bytes; empty: null
    };
    const Case cases[] = {
        // Exactly the record's size: the record's bytes.
        {u"R", "", {1, 2, 3, 4, 5, 6, 7, 8}},
        // A longer structure: the record's bytes, then the image's.
        {u"W", "", {1, 2, 3, 4, 5, 6, 7, 8, 5, 0, 0, 0}},
        // A shorter one holds no such record: null without an error.
        {u"N", "", {}},
        {u"C", "C は構造体ではありません", {}},
        {u"Missing", "Missing クラスは未定義です", {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(Utf8(test.pwszName));
        m_pContext->ClearException();
        // Twice: two objects, each with its own buffer.
        ODStructuredPointer* pFirst =
            m_pContext->NewStructureRecord(test.pwszName, record, sizeof(record));
        ODStructuredPointer* pSecond =
            m_pContext->NewStructureRecord(test.pwszName, record, sizeof(record));
        EXPECT_EQ(PendingMessage(*m_pContext), test.pszMessage);
        if (test.bytes.empty()) {
            EXPECT_EQ(pFirst, nullptr);
            EXPECT_EQ(pSecond, nullptr);
            continue;
        }
        ASSERT_NE(pFirst, nullptr);
        ASSERT_NE(pSecond, nullptr);
        EXPECT_NE(pFirst, pSecond);
        EXPECT_NE(pFirst->GetBuffer(), pSecond->GetBuffer());
        EXPECT_EQ(pFirst->GetStructure(), Structure(test.pwszName));
        EXPECT_EQ(pFirst->GetElementCount(), 1);
        EXPECT_EQ(Bytes(pFirst), test.bytes);
        EXPECT_EQ(Bytes(pSecond), test.bytes);
        m_pContext->ReleaseObject(pFirst);
        m_pContext->ReleaseObject(pSecond);
    }
    m_pContext->ClearException();
    // A name found missing, then defined: the next record is of its class.
    EXPECT_EQ(m_pContext->NewStructureRecord(u"Later", record, sizeof(record)), nullptr);
    EXPECT_EQ(PendingMessage(*m_pContext), "Later クラスは未定義です");
    m_pContext->ClearException();
    ASSERT_EQ(Run(u"struct Later { short a; short b; int c; }"), "");
    ODStructuredPointer* pLater =
        Keep(m_pContext->NewStructureRecord(u"Later", record, sizeof(record)));
    ASSERT_NE(pLater, nullptr);
    EXPECT_EQ(pLater->GetStructure(), Structure(u"Later"));
    EXPECT_EQ(Bytes(pLater), std::vector<uint8_t>(record, record + sizeof(record)));
}

TEST_F(StructureTest, ReleasedRecordsKeepTheirOwnBufferForTheNextRecord) {
    // Structures of the global namespace, which the remembered lookups of
    // native code find.
    m_pVM->RunScript(m_pContext, u"struct R { int a; int b; } struct T { int a; int b; int c; }",
                     u"records.od");
    ASSERT_EQ(PendingMessage(*m_pContext), "");
    ASSERT_NE(GlobalStructure(u"R"), nullptr);
    const uint8_t first[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t second[8] = {9, 9, 9, 9, 8, 8, 8, 8};
    const uint8_t third[12] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
    // A first record (whose lookups may set classes up), then a first
    // release, teach the thread that the buffer class has no finalizer.
    m_pContext->ReleaseObject(m_pContext->NewStructureRecord(u"R", first, sizeof(first)));
    m_pContext->ReleaseObject(m_pContext->NewArrayBuffer(16));

    // The last release keeps the buffer with the pointer: the next record of
    // that length is both again, with the new bytes over the whole record.
    ODStructuredPointer* p = m_pContext->NewStructureRecord(u"R", first, sizeof(first));
    ASSERT_NE(p, nullptr);
    ODArrayBuffer* pBuffer = p->GetBuffer();
    // A mark to find again: a pointer taken from the pool must have its attributes back at 0.
    p->m_attributes = 1;
    const int32_t nPooled = m_pContext->GetPooledCount(ODObject::typeStructuredPointer);
    m_pContext->ReleaseObject(p);
    EXPECT_EQ(m_pContext->GetPooledCount(ODObject::typeStructuredPointer), nPooled + 1);
    ODStructuredPointer* pAgain = m_pContext->NewStructureRecord(u"R", second, sizeof(second));
    // p was released above, and here its address is merely compared to show that the same object
    // came back.
    ASSERT_EQ(pAgain, p);
    EXPECT_EQ(pAgain->GetBuffer(), pBuffer);
    EXPECT_EQ(pAgain->GetStructure(), GlobalStructure(u"R"));
    EXPECT_EQ(pAgain->m_attributes, 0u);
    EXPECT_EQ(pAgain->GetOffset(), 0u);
    EXPECT_EQ(pAgain->GetElementSize(), 8u);
    EXPECT_EQ(pAgain->GetElementCount(), 1);
    // The kept buffer belongs to this pointer alone and gained no second count on the way through
    // the pool.
    EXPECT_EQ(pBuffer->m_nRefCount.load(), 1);
    EXPECT_EQ(Bytes(pAgain), std::vector<uint8_t>(second, second + sizeof(second)));
    // Two records held at once are two objects with two buffers.
    ODStructuredPointer* pOther = m_pContext->NewStructureRecord(u"R", first, sizeof(first));
    ASSERT_NE(pOther, nullptr);
    EXPECT_NE(pOther, pAgain);
    EXPECT_NE(pOther->GetBuffer(), pBuffer);
    // The record made in between must not have written into the buffer that pAgain still uses.
    EXPECT_EQ(Bytes(pAgain), std::vector<uint8_t>(second, second + sizeof(second)));
    m_pContext->ReleaseObject(pOther);

    // A record of another length: a buffer of its own; the kept pointer, if
    // taken, lets its old buffer go.
    m_pContext->ReleaseObject(pAgain);
    ODStructuredPointer* pLonger = m_pContext->NewStructureRecord(u"T", third, sizeof(third));
    ASSERT_NE(pLonger, nullptr);
    // A T record needs 12 bytes, and the kept buffer has 8, so it cannot serve here.
    EXPECT_NE(pLonger->GetBuffer(), pBuffer);
    EXPECT_EQ(pLonger->GetLength(), 12u);
    EXPECT_EQ(Bytes(pLonger), std::vector<uint8_t>(third, third + sizeof(third)));
    m_pContext->ReleaseObject(pLonger);

    // A buffer that someone else holds too stays with that holder, unchanged.
    ODStructuredPointer* pShared = m_pContext->NewStructureRecord(u"R", first, sizeof(first));
    ASSERT_NE(pShared, nullptr);
    ODArrayBuffer* pHeld = pShared->GetBuffer();
    // This second count stands for another holder. It must keep the pool from using the buffer
    // again, since the next record would overwrite bytes that the holder still sees.
    ODObject::AddRef(pHeld);
    m_pContext->ReleaseObject(pShared);
    ODStructuredPointer* pNext = m_pContext->NewStructureRecord(u"R", second, sizeof(second));
    ASSERT_NE(pNext, nullptr);
    EXPECT_NE(pNext->GetBuffer(), pHeld);
    EXPECT_EQ(pHeld->m_nRefCount.load(), 1);
    ASSERT_NE(pHeld->GetBytes(0, 8), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(pHeld->GetBytes(0, 8), pHeld->GetBytes(0, 8) + 8),
              std::vector<uint8_t>(first, first + sizeof(first)));
    m_pContext->ReleaseObject(pHeld);
    m_pContext->ReleaseObject(pNext);

    // A window on part of a buffer keeps nothing: the pointer is pooled
    // empty, and the buffer goes with its last holder.
    ODArrayBuffer* pWide = m_pContext->NewArrayBuffer(16);
    ASSERT_NE(pWide, nullptr);
    // The pointer takes over the count of pWide and covers bytes 8 to 15. After the release below,
    // pWide must not be used any more.
    ODStructuredPointer* pPart =
        m_pContext->NewStructuredPointer(GlobalStructure(u"R"), pWide, 8, -1);
    ASSERT_NE(pPart, nullptr);
    m_pContext->ReleaseObject(pPart);
    ODStructuredPointer* pEmpty =
        m_pContext->NewStructuredPointer(GlobalStructure(u"R"), nullptr, 0, -1);
    EXPECT_EQ(pEmpty, pPart);
    EXPECT_EQ(pEmpty->GetBuffer(), nullptr);
    m_pContext->ReleaseObject(pEmpty);

    // A pointer made over another buffer from a pool entry that kept one:
    // the given buffer, the kept one let go (as a spare buffer).
    ODStructuredPointer* pKept = m_pContext->NewStructureRecord(u"R", first, sizeof(first));
    ASSERT_NE(pKept, nullptr);
    m_pContext->ReleaseObject(pKept);
    // Read while the pooled pointer still keeps its buffer. When the pointer is handed out over
    // pGiven, the kept buffer moves to the spares and raises this count by one, unless the spares
    // are already full.
    const uint32_t nSpare = m_pContext->m_nSpareBuffers;
    ODArrayBuffer* pGiven = m_pContext->NewArrayBuffer(24);
    ODStructuredPointer* pOver =
        m_pContext->NewStructuredPointer(GlobalStructure(u"T"), pGiven, 0, -1);
    ASSERT_EQ(pOver, pKept);
    EXPECT_EQ(pOver->GetBuffer(), pGiven);
    EXPECT_EQ(pOver->GetLength(), 24u);
    // 24 bytes hold two T records of 12, so the record size too is that of the new structure and
    // not R's 8.
    EXPECT_EQ(pOver->GetElementCount(), 2);
    EXPECT_EQ(m_pContext->m_nSpareBuffers, std::min(nSpare + 1, ODContext::kSpareBufferCapacity));
    m_pContext->ReleaseObject(pOver);
    // (What the pool keeps at the end goes with the context.)
    m_pContext->ReleaseObject(m_pContext->NewStructureRecord(u"R", first, sizeof(first)));
}

TEST_F(StructureTest, StructureLookupOfRecordsFollowsTheNameAndTheTables) {
    m_pVM->RunScript(
        m_pContext, u"struct R { int a; int b; } struct Q { short a; short b; int c; } class C { }",
        u"records.od");
    ASSERT_EQ(PendingMessage(*m_pContext), "");
    ASSERT_NE(GlobalStructure(u"Q"), nullptr);
    const uint8_t record[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The structure of the name given (at the same address each time).
    char16_t name[8] = u"R";
    auto structureOf = [&]() -> ODStructuredPointerClass* {
        ODStructuredPointer* p = m_pContext->NewStructureRecord(name, record, sizeof(record));
        // The structure is read before the record is released. Failed lookups give null here and
        // leave their message for the test to check.
        ODStructuredPointerClass* pStructure = p != nullptr ? p->GetStructure() : nullptr;
        m_pContext->ReleaseObject(p);
        return pStructure;
    };
    EXPECT_EQ(structureOf(), GlobalStructure(u"R"));
    EXPECT_EQ(structureOf(), GlobalStructure(u"R"));
    name[0] = u'Q';
    EXPECT_EQ(structureOf(), GlobalStructure(u"Q"));
    name[0] = u'R';
    EXPECT_EQ(structureOf(), GlobalStructure(u"R"));
    // A class that is no structure, and a name of no class.
    name[0] = u'C';
    EXPECT_EQ(structureOf(), nullptr);
    EXPECT_EQ(PendingMessage(*m_pContext), "C は構造体ではありません");
    m_pContext->ClearException();
    // The array was filled with zeros behind its first character, so setting the second one makes
    // the name "RR", still terminated.
    name[0] = u'R';
    name[1] = u'R';
    EXPECT_EQ(structureOf(), nullptr);
    EXPECT_EQ(PendingMessage(*m_pContext), "RR クラスは未定義です");
    m_pContext->ClearException();
    // Defined after it was found missing; then a global of another name.
    m_pVM->RunScript(m_pContext, u"struct RR { int a; int b; }", u"later.od");
    EXPECT_EQ(structureOf(), GlobalStructure(u"RR"));
    m_pVM->RunScript(m_pContext, u"var later = 1;", u"global.od");
    EXPECT_EQ(structureOf(), GlobalStructure(u"RR"));
    name[1] = 0;
    EXPECT_EQ(structureOf(), GlobalStructure(u"R"));
}

TEST_F(StructureTest, RecordsOfAConstantNameFollowTheTablesAsRecordsOfATextDo) {
    // The same name as a constant and as a text of its own address: after
    // every change of the tables, both find the same structure (or none,
    // with the same error).
    static constexpr char16_t kConstant[] = u"K";
    char16_t text[4] = u"K";
    const uint8_t record[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Answer {
        ODStructuredPointerClass* pStructure = nullptr;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    // Makes one record in either way and returns what can be compared. The message and the bytes
    // are copied out before the release and the clearing, and both ways start with no message
    // pending.
    auto answer = [&](bool bConstant) {
        m_pContext->ClearException();
        ODStructuredPointer* p =
            bConstant
                ? m_pContext->NewStructureRecord(ODConstantName(kConstant), record, sizeof(record))
                : m_pContext->NewStructureRecord(text, record, sizeof(record));
        Answer a;
        a.message = PendingMessage(*m_pContext);
        if (p != nullptr) {
            a.pStructure = p->GetStructure();
            a.bytes = Bytes(p);
        }
        m_pContext->ReleaseObject(p);
        m_pContext->ClearException();
        return a;
    };
    struct Step {
        const char* pszName;
        const char16_t* pwszScript;  // run before the records; null: none
        bool bFound;
    };
    // The steps build on one another on the same machine: K stays defined from the second one on,
    // and the later scripts change the tables without touching K.
    const Step steps[] = {
        {"not defined yet", nullptr, false},
        {"defined", u"struct K { int a; int b; }", true},
        {"asked again", nullptr, true},
        {"a global of another name", u"var other = 1;", true},
        {"a class of another name", u"class Other { }", true},
        {"a structure of another name", u"struct Other2 { int a; }", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.pszName);
        if (step.pwszScript != nullptr) {
            m_pVM->RunScript(m_pContext, step.pwszScript, u"tables.od");
            ASSERT_EQ(PendingMessage(*m_pContext), "");
        }
        // Each way twice, alternately, so that each finds the other's memo.
        for (int i = 0; i < 2; ++i) {
            const Answer byConstant = answer(true);
            const Answer byText = answer(false);
            EXPECT_EQ(byConstant.pStructure, byText.pStructure);
            EXPECT_EQ(byConstant.bytes, byText.bytes);
            EXPECT_EQ(byConstant.message, byText.message);
            EXPECT_EQ(byConstant.pStructure != nullptr, step.bFound);
            if (step.bFound) {
                EXPECT_EQ(byConstant.pStructure, GlobalStructure(u"K"));
            }
        }
    }
    // A text at the same address as before that now names another
    // structure leaves the constant's answer alone.
    text[0] = u'Q';
    // Q has four shorts, 8 bytes, so the record fits. With a shorter structure the factory would
    // give null and the test could not tell which structure was found.
    m_pVM->RunScript(m_pContext, u"struct Q { short a; short b; short c; short d; }", u"q.od");
    ASSERT_EQ(PendingMessage(*m_pContext), "");
    EXPECT_EQ(answer(false).pStructure, GlobalStructure(u"Q"));
    EXPECT_EQ(answer(true).pStructure, GlobalStructure(u"K"));
    // Asked again after the constant, so that an answer remembered for K does not replace the one
    // for the text either.
    EXPECT_EQ(answer(false).pStructure, GlobalStructure(u"Q"));
}

TEST_F(StructureTest, StructuredPointerFactoryChecksAlignmentAndPools) {
    ASSERT_EQ(Run(u"struct S { int i; }"), "");
    ODStructuredPointerClass* pS = Structure(u"S");
    ODArrayBuffer* pBuffer = m_pContext->NewArrayBuffer(16);
    ASSERT_NE(pBuffer, nullptr);
    // Offset 2 does not suit S's alignment of 4. The error is set, but the pointer is made all the
    // same, with a window from there to the end: 16 - 2 = 14. A caller therefore has to check the
    // message and still release the pointer.
    ODStructuredPointer* p = m_pContext->NewStructuredPointer(pS, pBuffer, 2, -1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(PendingMessage(*m_pContext), "アライメントエラー");
    EXPECT_EQ(p->GetOffset(), 2u);
    EXPECT_EQ(p->GetLength(), 14u);
    m_pContext->ClearException();
    // A released pointer is pooled and handed out again, reset.
    m_pContext->ReleaseObject(p);
    EXPECT_EQ(m_pContext->GetPooledCount(ODObject::typeStructuredPointer), 1);
    // The pool must not show through: the old offset of 2 and the buffer are gone, and the record
    // size is S's again.
    ODStructuredPointer* pAgain = m_pContext->NewStructuredPointer(pS, nullptr, 0, -1);
    EXPECT_EQ(pAgain, p);
    EXPECT_EQ(pAgain->GetBuffer(), nullptr);
    EXPECT_EQ(pAgain->GetElementSize(), 4u);
    m_pContext->ReleaseObject(pAgain);
}

}  // namespace
