// The 2D value structures: the examples as scripts run by ondrel_run_engine,
// the byte layouts, the constructor on a pointer into an array, and the
// Affine and RGBColor methods against plain transcriptions of their formulas
// over random values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/image/mgl_geometry.h"
#include "common/script/od_array_buffer.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/od_structure.h"
#include "common/script_classes/script_class_test_support.h"
#include "common/script_engine_classes/graphics/od_2d_value_classes.h"
#include "common/script_engine_classes/engine_class_test_support.h"

using namespace Ondrel;
using EngineClassTest::EngineMachine;
using ScriptClassTest::ScriptCase;

// Each case holds a name, a script, the text it prints and the error it ends in; an empty last
// field means no error, and lines printed before a failing call are still expected. Colours print
// as one word with alpha on top: (255, 0, 0, 255) is 0xFFFF0000, or 4294901760. The members are
// signed bytes, so red 200 reads as -56 while getRed() gives 200. The count 0x20000001 times 8
// bytes is 0x100000008, which cut to 32 bits would be 8 and would seem to fit the 16-byte buffer.
TEST(OD2DValueScripts, PartExamples) {
    const std::vector<ScriptCase> cases = {
        {"colour from three and four channels",
         "RGBColor c = new RGBColor(255, 0, 0); print(c.alpha, c.getAlpha(), c.getInt());\n"
         "print(new RGBColor(255, 0, 0, 255).getInt());\n",
         "0 0 16711680\n4294901760\n", ""},
        {"channel getters against byte members",
         "RGBColor c = new RGBColor(200, 1, 2, 3);\n"
         "print(c.getRed(), c.red, c.getGreen(), c.getBlue(), c.getAlpha());\n",
         "200 -56 1 2 3\n", ""},
        {"mul by -5, 1000, 256 and 128",
         "RGBColor c = new RGBColor(0x7F, 0x03, 0x01, 0xFF);\n"
         "print(new RGBColor().setInt(c.getInt()).mul(-5).getInt());\n"
         "print(new RGBColor().setInt(c.getInt()).mul(1000).getInt() == c.getInt());\n"
         "print(new RGBColor().setInt(c.getInt()).mul(256).getInt() == c.getInt());\n"
         "RGBColor h = new RGBColor().copy(c).mul(128);\n"
         "print(h.getRed(), h.getGreen(), h.getBlue(), h.getAlpha());\n",
         "0\ntrue\ntrue\n63 1 0 127\n", ""},
        {"blendTo with white and on colour 0",
         "RGBColor c = new RGBColor(10, 20, 30, 40);\n"
         "print(c.blendTo(0xFFFFFFFF) == c.getInt(), new RGBColor().blendTo(0xFFFFFFFF));\n",
         "true 0\n", ""},
        {"isEmpty",
         "print(new Size(0, 5).isEmpty(), new Size(-1, -1).isEmpty(), new Size().isEmpty());\n"
         "print(new Rect(3, 4, 0, 0).isEmpty(), new Rect(3, 4, 0, 1).isEmpty());\n",
         "false false true\ntrue false\n", ""},
        {"Rect position and size",
         "Rect r = new Rect(1, 2, 3, 4); Point p = r.getPosition(); Size s = r.getSize();\n"
         "print(p.x, p.y, s.w, s.h);\n"
         "r.setPosition(-5, 6); r.setSize(7, 0); print(r.x, r.y, r.w, r.h);\n"
         "r.clear(); print(r.x, r.y, r.w, r.h);\n",
         "1 2 3 4\n-5 6 7 0\n0 0 0 0\n", ""},
        {"Vector2D stores floats",
         "Vector2D v = new Vector2D(0.1, 0); print(v.x, v.equals(new Vector2D(0.1, 0)));\n"
         "print(v.equals(null), v.equals(new Vector2D(0.1, 0.001)));\n",
         "0.100000001 true\nfalse false\n", ""},
        {"normalize (0, 0) and (3, 4)",
         "Vector2D z = new Vector2D(); z.normalize(); print(z.x, z.y);\n"
         "Vector2D v = new Vector2D(3, 4); print(v.absolute()); v.normalize();\n"
         "print(v.x, v.y, v.innerProduct(new Vector2D(1, 1)));\n",
         "0. 0.\n5.\n0.600000024 0.800000012 1.400000095\n", ""},
        {"a new Affine is the identity; setPosition and setRotation",
         "Affine af = new Affine(); print(af.a11, af.a21, af.a12, af.a22, af.isRotation());\n"
         "af.setPosition(5, 5); print(af.isRotation(), af.getPosition().x, af.a13, af.a23);\n"
         "af.setRotation(0.001); print(af.isRotation(), af.a13);\n",
         "1. 0. 0. 1. false\nfalse 5. 5. 5.\ntrue 5.\n", ""},
        {"inverseOf a singular matrix",
         "Affine s = new Affine(); s.a11 = 1; s.a12 = 2; s.a21 = 2; s.a22 = 4;\n"
         "Affine r = new Affine(); r.inverseOf(s);\n"
         "print(r.a11 == 0, r.a21 == 0, r.a12 == 0, r.a22 == 0);\n",
         "true true true true\n", ""},
        {"inverseOf itself",
         "Affine a = new Affine(); a.a11 = 2; a.a22 = 4; a.a13 = 6; a.inverseOf(a);\n"
         "print(a.a11, a.a22, a.a13);\n",
         "0.5 0.25 -3.\n", ""},
        {"inverseOf null", "Affine a = new Affine(); a.inverseOf(null);\n", "",
         "Affine.inverseOf 引数が null です"},
        {"transformVector",
         "Affine a = new Affine(); a.setPosition(10, 20); a.a11 = 2;\n"
         "Vector2D v = a.transformVector(new Vector2D(1, 1)); print(v.x, v.y);\n"
         "a.transformVector(null);\n",
         "12. 21.\n", "Affine.transformVector 引数が null です"},
        {"transformVectors with count 0",
         "Vector2D d = new Vector2D(new ArrayBuffer(16));\n"
         "Vector2D s = new Vector2D(new ArrayBuffer(16)); s.x = 7;\n"
         "new Affine().transformVectors(d, s, 0); print(d.x);\n",
         "0.\n", ""},
        {"transformVectors in place and one record short",
         "Vector2D s = new Vector2D(new ArrayBuffer(16)); s[0].x = 1; s[1].y = 2;\n"
         "Affine a = new Affine(); a.setPosition(1, 1); a.transformVectors(s, s, 2);\n"
         "print(s[0].x, s[0].y, s[1].x, s[1].y);\n"
         "Vector2D d = new Vector2D(new ArrayBuffer(8));\n"
         "a.transformVectors(d, s, 2);\n",
         "2. 1. 1. 3.\n", "Affine.transformVectors 引数が不正です"},
        {"transformVectors with a count that would wrap 32 bits",
         "Vector2D s = new Vector2D(new ArrayBuffer(16));\n"
         "new Affine().transformVectors(s, s, 0x20000001);\n",
         "", "Affine.transformVectors 引数が不正です"},
        {"mappingOf with equal points",
         "Vector2D p = new Vector2D(new ArrayBuffer(24));\n"
         "p[0].x = 1; p[0].y = 2; p[1].x = 5; p[1].y = 3; p[2].x = 2; p[2].y = 7;\n"
         "Affine a = new Affine(); a.setRotation(1); a.mappingOf(p, p);\n"
         "print(a.isRotation(), Math.abs(a.a13) < 1e-4, Math.abs(a.a23) < 1e-4);\n"
         "a.mappingOf(p, new Vector2D(new ArrayBuffer(20)));\n",
         "false true true\n", "Affine.mappingOf 引数が不正です"},
    };
    ScriptClassTest::RunScriptCases(cases);
}

// Script members and native code work on the same bytes, so sizes and offsets have to stay as
// listed. The second half compares the class's default records with the engine's own type byte for
// byte.
TEST(OD2DValueClasses, LayoutsAndDefaultRecords) {
    EngineMachine machine;
    ODContext* pContext = machine.Context();
    struct Case {
        const char16_t* pwszClass;
        int64_t nSize;
        std::vector<std::pair<const char16_t*, int64_t>> offsets;
    };
    // Affine runs column by column (a11, a21, then a12, a22, then the position), not row by row.
    // RGBColor starts with blue, so its four bytes read as a little-endian word give alpha the top
    // eight bits and blue the lowest.
    const Case cases[] = {
        {u"Point", 8, {{u"x", 0}, {u"y", 4}}},
        {u"Size", 8, {{u"w", 0}, {u"h", 4}}},
        {u"Rect", 16, {{u"x", 0}, {u"y", 4}, {u"w", 8}, {u"h", 12}}},
        {u"RGBColor", 4, {{u"blue", 0}, {u"green", 1}, {u"red", 2}, {u"alpha", 3}}},
        {u"Vector2D", 8, {{u"x", 0}, {u"y", 4}}},
        {u"Affine",
         24,
         {{u"a11", 0}, {u"a21", 4}, {u"a12", 8}, {u"a22", 12}, {u"a13", 16}, {u"a23", 20}}},
    };
    for (const Case& c : cases) {
        // The cast has to succeed before GetSize and FindMember can be used, so the ASSERT below
        // ends the test here when a class is missing or isn't a structure class.
        auto* pClass = vslDynamicCast<ODStructuredPointerClass>(pContext->FindClass(c.pwszClass));
        ASSERT_NE(pClass, nullptr);
        EXPECT_EQ(pClass->GetSize(), c.nSize);
        for (const auto& [pwszMember, nOffset] : c.offsets) {
            const ODStructuredMember* pMember = pClass->FindMember(pwszMember);
            ASSERT_NE(pMember, nullptr);
            EXPECT_EQ(pMember->m_nOffset, nOffset);
        }
    }
    // The Affine's default record is the engine's identity, for every
    // element of a new array too.
    auto* pAffine = vslDynamicCast<ODStructuredPointerClass>(pContext->FindClass(u"Affine"));
    // Three records, so that a default applied to the first one alone would show up. The buffer
    // comes with a count for this test, given back at the end.
    ODArrayBuffer* pBuffer = pAffine->NewInitializedBuffer(pContext, 3);
    ASSERT_NE(pBuffer, nullptr);
    const MirelGL::MGLAffine identity;
    for (int i = 0; i < 3; ++i) {
        // Records lie 24 bytes apart with no padding. Comparing bytes is stricter than comparing
        // floats: a -0.0 in place of 0.0 would fail here.
        EXPECT_EQ(std::memcmp(pBuffer->GetData() + 24 * i, &identity, 24), 0);
    }
    pContext->ReleaseObject(pBuffer);
}

// The constructor re-points `this` at a fresh one-record buffer, even when
// it pointed into an array.
TEST(OD2DValueClasses, ConstructorGivesAFreshRecord) {
    // The pointer starts on a window inside a three-record array. After the constructor call it
    // must have a buffer of its own, and the array must still hold its zeros.
    EngineMachine machine;
    ODContext* pContext = machine.Context();
    auto* pPoint = vslDynamicCast<ODStructuredPointerClass>(pContext->FindClass(u"Point"));
    ASSERT_NE(pPoint, nullptr);
    ODArrayBuffer* pArray = pPoint->NewInitializedBuffer(pContext, 3);
    ODObject::AddRef(pArray);  // kept to look at after the pointer lets go
    auto* pThis = new ODStructuredPointer(pPoint);
    pThis->SetWindow(pContext, pArray, odElementStructure, 8, 8, -1);
    // The first argument needs more than 32 bits: 0x100000007 keeps only its low half, 7, when
    // stored in an int32 member. The second shows that a negative value keeps its sign.
    ODObject* args[] = {pContext->NewInteger(0x100000007LL, ODInteger::widthS64),
                        pContext->NewInteger(-2, ODInteger::widthS64)};
    // Set by the call when an overload accepts the arguments. Checking it separately tells a
    // refused call from a constructor that ran and did the wrong thing.
    bool bMatched = false;
    pContext->ReleaseObject(
        pContext->CallFunction(pPoint->m_pConstructor, pThis, args, 2, 0, &bMatched));
    EXPECT_TRUE(bMatched);
    EXPECT_EQ(machine.TakeError(), "");
    ASSERT_NE(pThis->GetBuffer(), nullptr);
    EXPECT_NE(pThis->GetBuffer(), pArray);
    // One Point is two int32 values, 8 bytes; a length of 24 would mean that the whole array had
    // been copied.
    EXPECT_EQ(pThis->GetBuffer()->GetLength(), 8u);
    EXPECT_EQ(pThis->GetOffset(), 0u);
    int32_t xy[2];
    std::memcpy(xy, pThis->GetBuffer()->GetData(), 8);
    EXPECT_EQ(xy[0], 7);  // the low 32 bits
    EXPECT_EQ(xy[1], -2);
    // The array is untouched.
    for (int i = 0; i < 24; ++i) {
        // All 24 bytes, three records of 8, are checked, so a write to a neighbouring record would
        // be caught as well as one through the old window.
        EXPECT_EQ(pArray->GetData()[i], 0);
    }
    pContext->ReleaseObject(pThis);
    pContext->ReleaseObject(pArray);

    // Not a structure: the class's own text.
    ODObject* pText = pContext->NewString(SSystem::SString(u"x"));
    // The prototype is looked up with the same two integers, and its native function is then
    // called directly. This gets a string `this` to the callback's own check without going through
    // CallFunction.
    ODFunctionPrototype* pPrototype = pPoint->m_pConstructor->FindPrototype(args, 2);
    ASSERT_NE(pPrototype, nullptr);
    pContext->ReleaseObject(pPrototype->m_pfnNative(pContext, nullptr, pText, args, 2));
    EXPECT_EQ(machine.TakeError(), "Point 構築関数の this が Structure ではありません");
    pContext->ReleaseObject(pText);
    // The two integers are released last because the direct call above still uses them.
    for (ODObject* p : args) {
        pContext->ReleaseObject(p);
    }
}

namespace {

// Plain transcriptions of the formulas, in the arithmetic they give.
struct ReferenceAffine {
    // The fields stand in the order of the Affine record and of kNames in the test below. The test
    // walks them as six floats from a11, so a change of order here would compare the wrong
    // members.
    float a11, a21, a12, a22, a13, a23;
};

ReferenceAffine ReferenceInverse(const ReferenceAffine& s) {
    const float det = s.a11 * s.a22 - s.a12 * s.a21;
    // The limits are compared in double. Within them e is det itself, not its reciprocal, so there
    // is no division by zero: the matrix 1, 2, 2, 4 has det 4 - 4 = 0 and every element of its
    // inverse becomes zero.
    const float e = (double(det) > 1e-8 || double(det) < -1e-8) ? 1.0f / det : det;
    return {s.a22 * e,
            -(s.a21 * e),
            -(s.a12 * e),
            s.a11 * e,
            (s.a12 * s.a23 - s.a22 * s.a13) * e,
            (s.a21 * s.a13 - s.a11 * s.a23) * e};
}

// Scales the four channels, alpha included, by a / 256, rounding down. With a = 128, 0x7F becomes
// 127 * 128 >> 8 = 63 and 0xFF becomes 127.
uint32_t ReferenceMul(uint32_t c, int32_t a) {
    // Negative factors count as 0 and anything above 255 as 256, which leaves the colour
    // unchanged. 255 itself isn't raised, so it still darkens: 255 * 255 >> 8 = 254.
    a = a < 0 ? 0 : (a > 255 ? 256 : a);
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) {
        // The largest product is 255 * 256 = 0xFF00, so the shifted result fits in eight bits and
        // can't spill into the next channel.
        r |= ((((c >> (8 * i)) & 0xFF) * uint32_t(a)) >> 8) << (8 * i);
    }
    return r;
}

// Multiplies channel by channel, with t as the colour the method is called on and d as its
// argument. Adding 1 to t makes white neutral: for t = 10 and d = 255, 11 * 255 = 2805, and 2805
// >> 8 is 10 again. A zero channel in t gives 255 >> 8 = 0 at most.
uint32_t ReferenceBlendTo(uint32_t t, uint32_t d) {
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) {
        r |= (((((t >> (8 * i)) & 0xFF) + 1) * ((d >> (8 * i)) & 0xFF)) >> 8) << (8 * i);
    }
    return r;
}

// The number arrives as a double, which holds any float exactly, so narrowing it gives back the
// stored float without a second rounding.
float MemberFloat(ODContext* pContext, ODObject* pObject, const char16_t* pwszName) {
    return static_cast<float>(odMemberNumber(pContext, pObject, pwszName));
}

// Unlike ==, this tells 0.0 from -0.0 and lets a NaN match an identical NaN, so the results must
// agree down to the last bit.
bool SameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof(float)) == 0;
}

}  // namespace

// Runs the script methods on random operands and compares them with the reference functions above.
// Source, result, vector and colour objects are reused in every round, so each round sets the
// operands it needs before calling.
TEST(OD2DValueClasses, AffineAndColourAgainstTheFormulas) {
    EngineMachine machine;
    ODContext* pContext = machine.Context();
    // The fixed seed makes the generator give the same sequence on each run, so the round number
    // printed by a failed inverse check can be reproduced.
    std::mt19937 random(20261215);
    std::uniform_real_distribution<float> value(-100.0f, 100.0f);
    ODObject* pSource = machine.Evaluate(u"new Affine()");
    ODObject* pResult = machine.Evaluate(u"new Affine()");
    ODObject* pVector = machine.Evaluate(u"new Vector2D()");
    ODObject* pColor = machine.Evaluate(u"new RGBColor()");
    ASSERT_NE(pSource, nullptr);
    ASSERT_NE(pColor, nullptr);
    const char16_t* const kNames[] = {u"a11", u"a21", u"a12", u"a22", u"a13", u"a23"};
    for (int round = 0; round < 500; ++round) {
        ReferenceAffine s{value(random), value(random), value(random),
                          value(random), value(random), value(random)};
        if (round % 10 == 0) {
            // Solves a11 * a22 = a12 * a21 for a22, which leaves a determinant of about zero after
            // float rounding. Random values alone would hardly ever come near the 1e-8 limits.
            s.a22 = s.a12 * s.a21 / s.a11;  // near singular
        }
        const float* pS = &s.a11;
        for (int i = 0; i < 6; ++i) {
            pSource->SetMemberNumber(pContext, kNames[i], pS[i]);
        }
        // inverseOf
        ODObject* args[] = {pSource};
        pContext->ReleaseObject(pContext->CallMethod(pResult, u"inverseOf", args, 1, 0, nullptr));
        // TakeError also clears the pending error, so each check speaks only for the calls since
        // the one before it.
        ASSERT_EQ(machine.TakeError(), "");
        const ReferenceAffine r = ReferenceInverse(s);
        const float* pR = &r.a11;
        for (int i = 0; i < 6; ++i) {
            EXPECT_TRUE(SameBits(MemberFloat(pContext, pResult, kNames[i]), pR[i])) << round;
        }
        // transformVector: in double from the floats, rounded to float.
        const float x = value(random);
        const float y = value(random);
        pVector->SetMemberNumber(pContext, u"x", x);
        pVector->SetMemberNumber(pContext, u"y", y);
        ODObject* vargs[] = {pVector};
        ODObject* pMapped = pContext->CallMethod(pSource, u"transformVector", vargs, 1, 0, nullptr);
        ASSERT_NE(pMapped, nullptr);
        // The casts make the products and sums double, with a single rounding at the end. The
        // array method further down is checked with float arithmetic, and the two can differ in
        // the last bit, so the expectations can't be shared.
        const auto fx = static_cast<float>(double(s.a12) * y + double(s.a11) * x + s.a13);
        const auto fy = static_cast<float>(double(s.a22) * y + double(s.a21) * x + s.a23);
        EXPECT_TRUE(SameBits(MemberFloat(pContext, pMapped, u"x"), fx));
        EXPECT_TRUE(SameBits(MemberFloat(pContext, pMapped, u"y"), fy));
        pContext->ReleaseObject(pMapped);
        // transformVectors: in float.
        ODObject* pPoints = machine.Evaluate(u"new Vector2D()");
        auto* pPointer = vslDynamicCast<ODTypedArrayPointer>(pPoints);
        ASSERT_NE(pPointer, nullptr);
        // The record is filled through its bytes, x at offset 0 and y at 4, and the result is read
        // back the same way.
        std::memcpy(pPointer->GetData(), &x, 4);
        std::memcpy(pPointer->GetData() + 4, &y, 4);
        ODObject* pCount = pContext->NewInteger(1, ODInteger::widthS64);
        // The same object is both destination and source, so the call works in place: x and y have
        // to be read before either is overwritten.
        ODObject* targs[] = {pPoints, pPoints, pCount};
        pContext->ReleaseObject(
            pContext->CallMethod(pSource, u"transformVectors", targs, 3, 0, nullptr));
        ASSERT_EQ(machine.TakeError(), "");
        float out[2];
        std::memcpy(out, pPointer->GetData(), 8);
        EXPECT_TRUE(SameBits(out[0], s.a12 * y + s.a11 * x + s.a13));
        EXPECT_TRUE(SameBits(out[1], s.a22 * y + s.a21 * x + s.a23));
        pContext->ReleaseObject(pCount);
        // pPointer is this same object under another type, so it can't be used after this release.
        pContext->ReleaseObject(pPoints);
        // isRotation
        ODObject* pRotation = pContext->CallMethod(pSource, u"isRotation", nullptr, 0, 0, nullptr);
        // True when any of the four matrix elements is more than 1e-5 away from the identity; a13
        // and a23 play no part. A rotation by 0.001 moves a11 by only about 5e-7, but a21 by about
        // 0.001, which is enough.
        const bool bExpected = std::fabs(double(s.a22) - 1) > 1e-5 ||
                               std::fabs(double(s.a11) - 1) > 1e-5 ||
                               std::fabs(double(s.a21)) > 1e-5 || std::fabs(double(s.a12)) > 1e-5;
        EXPECT_EQ(pRotation != nullptr && pRotation->IsTrue(), bExpected);
        pContext->ReleaseObject(pRotation);

        // mul and blendTo
        const uint32_t c = static_cast<uint32_t>(random());
        const uint32_t d = static_cast<uint32_t>(random());
        // Gives -100 to 499, so factors below 0, within 0 to 255 and above 255 all occur. The
        // remainder is cast to int before the subtraction because the generator's values are
        // unsigned.
        const auto a = static_cast<int32_t>(static_cast<int>(random() % 600) - 100);
        // The 64-bit width keeps colours with the top bit set positive; as 32-bit signed integers
        // they would turn negative.
        ODObject* pWord = pContext->NewInteger(c, ODInteger::widthS64);
        ODObject* sargs[] = {pWord};
        pContext->ReleaseObject(pContext->CallMethod(pColor, u"setInt", sargs, 1, 0, nullptr));
        ASSERT_EQ(machine.TakeError(), "");
        ODObject* pArg = pContext->NewInteger(d, ODInteger::widthS64);
        ODObject* bargs[] = {pArg};
        // blendTo is called before mul because mul changes the colour in place. The mul check
        // below starts from c again, so it also shows that blendTo left the colour alone.
        ODObject* pBlend = pContext->CallMethod(pColor, u"blendTo", bargs, 1, 0, nullptr);
        // Expected words lie between 0 and 0xFFFFFFFF, so if GetInteger stores nothing, the -1
        // can't pass for a result.
        int64_t nBlend = -1;
        ASSERT_NE(pBlend, nullptr);
        pBlend->GetInteger(nBlend);
        EXPECT_EQ(nBlend, int64_t{ReferenceBlendTo(c, d)});
        pContext->ReleaseObject(pBlend);
        ODObject* pFactor = pContext->NewInteger(a, ODInteger::widthS64);
        ODObject* margs[] = {pFactor};
        pContext->ReleaseObject(pContext->CallMethod(pColor, u"mul", margs, 1, 0, nullptr));
        // mul's own return value is dropped and the colour read again, which checks the stored
        // bytes.
        ODObject* pInt = pContext->CallMethod(pColor, u"getInt", nullptr, 0, 0, nullptr);
        int64_t nMul = -1;
        ASSERT_NE(pInt, nullptr);
        pInt->GetInteger(nMul);
        EXPECT_EQ(nMul, int64_t{ReferenceMul(c, a)});
        for (ODObject* p : {pInt, pFactor, pArg, pWord}) {
            pContext->ReleaseObject(p);
        }
        ASSERT_EQ(machine.TakeError(), "");
    }
    for (ODObject* p : {pSource, pResult, pVector, pColor}) {
        pContext->ReleaseObject(p);
    }
}

// Operands the script's overload choice would refuse reach the callbacks
// when called directly (other classes' natives, hosts): short or empty views
// are never read past their end.
TEST(OD2DValueClasses, ShortViewsReachingTheCallbacks) {
    EngineMachine machine;
    ODContext* pContext = machine.Context();
    // Returns the native function of the method's first prototype, or null when the class or
    // method isn't found. Calling it directly skips the choice of overload, so operands of the
    // wrong class or size get through.
    auto callback = [&](const char16_t* pwszClass, const char16_t* pwszMethod) {
        ODClass* pClass = pContext->FindClass(pwszClass);
        ODFunctionObject* pFunction = pClass != nullptr ? pClass->FindMethod(pwszMethod) : nullptr;
        return pFunction != nullptr ? pFunction->GetPrototype(0)->m_pfnNative : nullptr;
    };
    ODObject* pAffine = machine.Evaluate(u"new Affine()");
    ASSERT_NE(pAffine, nullptr);
    // With the identity matrix and the position (3, 4), a vector taken as (0, 0) maps to exactly
    // (3, 4), the result expected for both operands below.
    pAffine->SetMemberNumber(pContext, u"a13", 3.0);
    pAffine->SetMemberNumber(pContext, u"a23", 4.0);
    ASSERT_EQ(machine.TakeError(), "");
    // Four bytes hold one float, half of a Vector2D; the other operand has no buffer given at all.
    ODObject* pShort = machine.Evaluate(u"new Float32Pointer(new ArrayBuffer(4))");
    ODObject* pEmpty = machine.Evaluate(u"new Float32Pointer()");
    ASSERT_NE(pAffine, nullptr);
    ASSERT_NE(pShort, nullptr);
    ASSERT_NE(pEmpty, nullptr);
    PFN_OD_NATIVE pfnTransform = callback(u"Affine", u"transformVector");
    ASSERT_NE(pfnTransform, nullptr);
    for (ODObject* pOperand : {pShort, pEmpty}) {
        ODObject* args[] = {pOperand};
        ODObject* pResult = pfnTransform(pContext, nullptr, pAffine, args, 1);
        ASSERT_NE(pResult, nullptr);
        EXPECT_EQ(odMemberNumber(pContext, pResult, u"x"), 3.0);
        EXPECT_EQ(odMemberNumber(pContext, pResult, u"y"), 4.0);
        pContext->ReleaseObject(pResult);
        // A short result view is not written.
        PFN_OD_NATIVE pfnNormalize = callback(u"Vector2D", u"normalize");
        ASSERT_NE(pfnNormalize, nullptr);
        pContext->ReleaseObject(pfnNormalize(pContext, nullptr, pOperand, nullptr, 0));
    }
    // Covers both callbacks for both operands: a short vector counts as zeros or is left alone,
    // and no error is raised.
    EXPECT_EQ(machine.TakeError(), "");
    // RGBColor: a three-byte this and a three-byte copy source.
    ODObject* pThree = machine.Evaluate(u"new Uint8Pointer(new ArrayBuffer(3))");
    ODObject* pColor = machine.Evaluate(u"new RGBColor(1, 2, 3, 4)");
    PFN_OD_NATIVE pfnGetInt = callback(u"RGBColor", u"getInt");
    PFN_OD_NATIVE pfnCopy = callback(u"RGBColor", u"copy");
    ASSERT_NE(pfnGetInt, nullptr);
    ASSERT_NE(pfnCopy, nullptr);
    // A colour needs four bytes. With three the callback returns null and leaves an error pending,
    // which is taken before the next call so that each message belongs to its own operand.
    EXPECT_EQ(pfnGetInt(pContext, nullptr, pThree, nullptr, 0), nullptr);
    EXPECT_EQ(machine.TakeError(), "RGBColor の this ポインタが有効ではありません");
    EXPECT_EQ(pfnGetInt(pContext, nullptr, pEmpty, nullptr, 0), nullptr);
    EXPECT_EQ(machine.TakeError(), "RGBColor の this ポインタが有効ではありません");
    ODObject* pString = pContext->NewString(SSystem::SString(u"x"));
    // A string isn't a pointer of any kind, so its message says that `this` has the wrong type,
    // while the short and empty pointers above are told that they aren't valid.
    EXPECT_EQ(pfnGetInt(pContext, nullptr, pString, nullptr, 0), nullptr);
    EXPECT_EQ(machine.TakeError(), "this が RGBColor ではありません");
    ODObject* cargs[] = {pThree};
    // Here `this` is a full colour and only the source is a byte short, so the error names the
    // argument of copy instead of `this`.
    EXPECT_EQ(pfnCopy(pContext, nullptr, pColor, cargs, 1), nullptr);
    EXPECT_EQ(machine.TakeError(), "RGBColor.copy 関数の引数が不正です");
    for (ODObject* p : {pAffine, pShort, pEmpty, pThree, pColor, pString}) {
        pContext->ReleaseObject(p);
    }
}
