// The Matrix4D structure as scripts run by ondrel_run_engine: its
// constructors, the transforms composed on the right, the inverse and
// determinant of a matrix whose fourth row is 0, operand and `this` checks,
// and a product with the matrix itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_typed_pointer.h"
#include "common/script_classes/script_class_test_support.h"
#include "common/script_engine_classes/engine_class_test_support.h"

using namespace Ondrel;
using EngineClassTest::EngineMachine;
using ScriptClassTest::ScriptCase;

namespace {

// The identity from its four rows.
const std::string kMatrix4DIdentity =
    "Matrix4D id = new Matrix4D(new Vector3D4(1, 0, 0, 0), new Vector3D4(0, 1, 0, 0),\n"
    "    new Vector3D4(0, 0, 1, 0), new Vector3D4(0, 0, 0, 1));\n";

}  // namespace

// The elements lie row by row, so m[3], m[7] and m[11] are the translation column and m[12] to
// m[15] the fourth row. From the 3 x 3 numbers 1 to 9 and the vector (10, 20, 30), the fourth
// number lands in m[4], the ninth in m[10], and the vector in m[3], m[7] and m[11]. They are
// stored as 32-bit floats, hence 0.1 prints as 0.100000001.
TEST(ODMatrix4DScripts, Constructors) {
    // Two kinds of refusal have different texts. Two numbers fit no prototype and fail in the
    // overload choice, while a view that is too short fits by type and is refused by the
    // constructor itself: 12 bytes where a Vector3D4 needs 16, or 8 where a Vector3D needs 12.
    const std::vector<ScriptCase> cases = {
        {"a new value is all 0; sixteen numbers fill the rows",
         "Matrix4D z = new Matrix4D(); print(z.m[0], z.m[5], z.m[15]);\n"
         "Matrix4D m = new Matrix4D(0.1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);\n"
         "print(m.m[0], m.m[1], m.m[2], m.m[4], m.m[15]);\n",
         "0. 0. 0.\n0.100000001 2. 3. 5. 16.\n", ""},
        {"the sixteen numbers have no defaults: fewer are no match", "new Matrix4D(1, 2);\n", "",
         "構築関数の呼び出しで引数がプロトタイプに一致しません"},
        {"from a Matrix3D and a Vector3D: m44 stays 0",
         "Matrix4D a = new Matrix4D(new Matrix3D(1, 2, 3, 4, 5, 6, 7, 8, 9), "
         "new Vector3D(10, 20, 30));\n"
         "print(a.m[0], a.m[2], a.m[3], a.m[4], a.m[7], a.m[10], a.m[11]);\n"
         "print(a.m[12], a.m[13], a.m[14], a.m[15]);\n"
         "try { new Matrix4D(new Matrix3D(), new Vector3D(new ArrayBuffer(8))); }\n"
         "catch (Exception e) { print(e); }\n",
         "1. 3. 10. 4. 20. 9. 30.\n0. 0. 0. 0.\n"
         "Matrix4D 構造体情報の引数が不正です\n",
         ""},
        {"from four rows and from a diagonal",
         "Matrix4D r = new Matrix4D(new Vector3D4(1, 2, 3, 4), new Vector3D4(5, 6, 7, 8),\n"
         "    new Vector3D4(9, 10, 11, 12), new Vector3D4(13, 14, 15, 16));\n"
         "print(r.m[0], r.m[3], r.m[4], r.m[11], r.m[12], r.m[15]);\n"
         "Matrix4D d = new Matrix4D(new Vector3D4(2, 3, 4, 5));\n"
         "print(d.m[0], d.m[5], d.m[10], d.m[15], d.m[1], d.m[4], d.m[14]);\n",
         "1. 4. 5. 12. 13. 16.\n2. 3. 4. 5. 0. 0. 0.\n", ""},
        {"an unusable row stops the filling: the rows before stay",
         "Matrix4D r = new Matrix4D(new Vector3D4(1, 2, 3, 4), new Vector3D4(5, 6, 7, 8),\n"
         "    new Vector3D4(new ArrayBuffer(12)), new Vector3D4(13, 14, 15, 16));\n",
         "", "Matrix4D 構造体情報の引数が不正です"},
        {"an unusable diagonal", "new Matrix4D(new Vector3D4(new ArrayBuffer(12)));\n", "",
         "Matrix4D 構造体情報の引数が不正です"},
    };
    ScriptClassTest::RunScriptCases(cases);
}

// Composing on the right means that the newest transform acts on a point first. After translate(1,
// 2, 3) and scale(2, 2, 2) the translation column is unchanged and (1, 1, 1) becomes 2 + 1, 2 + 2,
// 2 + 3, that is (3, 4, 5). In the other order scale(2, 3, 4) stretches the later translate(1, 1,
// 1) to (2, 3, 4). The w of the operand does take part, 1 + 1 * 7 = 8, though the result reports w
// as 1.
TEST(ODMatrix4DScripts, Examples) {
    // The finite check is written as not less than 1e30, so that NaN, for which a comparison is
    // false, also counts as not finite. In the inverse row the determinant is 2 * 4 * 8 = 64 and
    // the translation becomes -1/2, -2/4, -3/8. In the last row a is operand and target at once: 1
    // * 1 + 2 * 3 = 7 and 1 * 2 + 2 * 4 = 10 come out only if no element is overwritten before its
    // last use, and b, multiplied by a separate clone, gives the reference.
    const std::vector<ScriptCase> cases = {
        {"m44 = 0: determinant 0, inverse not finite, mul still reports w' = 1",
         "Matrix4D a = new Matrix4D(new Matrix3D(1, 0, 0, 0, 1, 0, 0, 0, 1), "
         "new Vector3D(1, 2, 3));\n"
         "print(a.determinant());\n"
         "Matrix4D b = a.clone(); b.inverse(); boolean bFinite = true;\n"
         "for (int i = 0; i < 16; i++) { if (!(Math.abs(b.m[i]) < 1e30)) bFinite = false; }\n"
         "print(bFinite);\n"
         "Vector3D4 p = a.mul(new Vector3D4(1, 1, 1, 1)); print(p.x, p.y, p.z, p.w);\n"
         "Vector3D4 q = a.mul(new Vector3D4(1, 1, 1, 7)); print(q.x, q.w);\n",
         "0.\nfalse\n2. 3. 4. 1.\n8. 1.\n", ""},
        {"translate, then scale, then a point",
         kMatrix4DIdentity +
             "id.translate(1, 2, 3); print(id.m[3], id.m[7], id.m[11], id.m[15]);\n"
             "id.scale(2, 2, 2); print(id.m[0], id.m[5], id.m[10], id.m[15], id.m[3], id.m[7]);\n"
             "Vector3D4 p = id.mul(new Vector3D4(1, 1, 1, 1)); print(p.x, p.y, p.z, p.w);\n",
         "1. 2. 3. 1.\n2. 2. 2. 1. 1. 2.\n3. 4. 5. 1.\n", ""},
        {"translate and scale compose on the right",
         kMatrix4DIdentity + "id.scale(2, 3, 4).translate(1, 1, 1);\n"
                             "print(id.m[3], id.m[7], id.m[11]);\n",
         "2. 3. 4.\n", ""},
        {"a direction (w 0) is not translated and still reports w' = 1",
         kMatrix4DIdentity +
             "id.translate(5, 6, 7); Vector3D4 d = id.mul(new Vector3D4(1, 0, 0, 0));\n"
             "print(d.x, d.y, d.z, d.w);\n",
         "1. 0. 0. 1.\n", ""},
        {"getTranslation without and with an argument",
         kMatrix4DIdentity +
             "id.setTranslation(new Vector3D(4, 5, 6));\n"
             "Vector3D t = id.getTranslation(); print(t.x, t.y, t.z);\n"
             "Vector3D v = new Vector3D(); Vector3D r = id.getTranslation(v);\n"
             "print(r == v, v.x, v.z);\n"
             "Vector3D n = id.getTranslation(null); print(n.y);\n"
             "Vector3D s = new Vector3D(new ArrayBuffer(8)); print(id.getTranslation(s) == s);\n",
         "4. 5. 6.\ntrue 4. 6.\n5.\nfalse\n", ""},
        {"getMatrix3D and setMatrix3D keep the fourth row and column",
         "Matrix4D m = new Matrix4D(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);\n"
         "Matrix3D g = m.getMatrix3D(); print(g.m[0], g.m[2], g.m[3], g.m[8]);\n"
         "Matrix3D h = new Matrix3D(); print(m.getMatrix3D(h) == h, h.m[4]);\n"
         "m.setMatrix3D(new Matrix3D(0, 0, 0, 0, 0, 0, 0, 0, 0));\n"
         "print(m.m[0], m.m[3], m.m[10], m.m[11], m.m[12], m.m[15]);\n",
         "1. 3. 5. 11.\ntrue 6.\n0. 4. 0. 12. 13. 16.\n", ""},
        {"inverse of the identity; transpose twice",
         kMatrix4DIdentity +
             "Matrix4D i = id.clone(); i.inverse(); print(i.equals(id));\n"
             "Matrix4D m = new Matrix4D(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);\n"
             "Matrix4D t = m.clone().transpose(); print(t.m[1], t.m[4], t.m[3], t.m[12]);\n"
             "print(t.transpose().equals(m));\n",
         "true\n5. 2. 13. 4.\ntrue\n", ""},
        {"an inverse times its matrix",
         "Matrix4D m = new Matrix4D(2, 0, 0, 1, 0, 4, 0, 2, 0, 0, 8, 3, 0, 0, 0, 1);\n"
         "print(m.determinant());\n"
         "Matrix4D i = m.clone().inverse(); print(i.m[0], i.m[3], i.m[7], i.m[11]);\n"
         "print(m.mul(i).equals(new Matrix4D(new Vector3D4(1, 1, 1, 1))));\n",
         "64.\n0.5 -0.5 -0.5 -0.375\ntrue\n", ""},
        {"add, sub, mul by a number, copy, equals",
         "Matrix4D a = new Matrix4D(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);\n"
         "Matrix4D b = a.clone().add(a).sub(new Matrix4D(new Vector3D4(1, 1, 1, 1))).mul(0.5);\n"
         "print(b.m[0], b.m[1], b.m[15]);\n"
         "print(new Matrix4D().copy(a).equals(a), a.equals(null),\n"
         "      a.equals(new Matrix4D(new ArrayBuffer(60))));\n",
         "0.5 2. 15.5\ntrue false false\n", ""},
        {"mul with the matrix itself gives this x this",
         "Matrix4D a = new Matrix4D(1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);\n"
         "Matrix4D b = a.clone(); b.mul(a.clone()); a.mul(a);\n"
         "print(a.equals(b), a.m[0], a.m[1], a.m[4], a.m[5]);\n",
         "true 7. 10. 15. 22.\n", ""},
    };
    ScriptClassTest::RunScriptCases(cases);
}

// Each operand is a view a little shorter than its record: 60 bytes for 64, 12 for 16, 32 for 36
// and 8 for 12. The closing print shows that the refused calls left the target as it was, still
// with 1 on the diagonal.
TEST(ODMatrix4DScripts, OperandAndThisErrors) {
    // The last row guards the other side of the limit. In 128 bytes the record m[1] covers bytes
    // 64 to 127 and its m[15] the final four, so a bounds check that is too strict by one would
    // refuse a whole record.
    const std::vector<ScriptCase> cases = {
        {"operands shorter than their records",
         "Matrix4D a = new Matrix4D(new Vector3D4(1, 1, 1, 1));\n"
         "Matrix4D s = new Matrix4D(new ArrayBuffer(60));\n"
         "try { a.copy(s); } catch (Exception e) { print(e); }\n"
         "try { a.add(s); } catch (Exception e) { print(e); }\n"
         "try { a.sub(s); } catch (Exception e) { print(e); }\n"
         "try { a.mul(s); } catch (Exception e) { print(e); }\n"
         "try { a.mul(new Vector3D4(new ArrayBuffer(12))); } catch (Exception e) { print(e); }\n"
         "try { a.setMatrix3D(new Matrix3D(new ArrayBuffer(32))); }\n"
         "catch (Exception e) { print(e); }\n"
         "try { a.setTranslation(new Vector3D(new ArrayBuffer(8))); }\n"
         "catch (Exception e) { print(e); }\n"
         "print(a.m[0], a.m[1], a.m[15]);\n",
         "Matrix4D.copy 関数の引数が不正です\nMatrix4D.add 関数の引数が不正です\n"
         "Matrix4D.sub 関数の引数が不正です\nMatrix4D.mul 関数の引数が不正です\n"
         "Matrix4D.mul 関数の引数が不正です\nMatrix4D.setMatrix3D 関数の引数が不正です\n"
         "Matrix4D.setTranslation 関数の引数が不正です\n1. 0. 1.\n",
         ""},
        {"a short view as this", "Matrix4D m = new Matrix4D(new ArrayBuffer(60)); m.transpose();\n",
         "", "Matrix4D の this ポインタが有効ではありません"},
        {"a record 64 bytes from the end is whole",
         "Matrix4D m = new Matrix4D(new ArrayBuffer(128)); m[1].m[15] = 3;\n"
         "print(m[1].clone().m[15]);\n",
         "3.\n", ""},
    };
    ScriptClassTest::RunScriptCases(cases);
}

// The overload choice refuses null and texts for the sixteen numbers; their
// callback, called directly, stores 0 for each, and for arguments past the
// count.
TEST(ODMatrix4DClass, SixteenNumbersWithNullAndText) {
    EngineMachine machine;
    ODContext* pContext = machine.Context();
    // The class is borrowed from the context and not released here, unlike the function object
    // that FindMethod returns.
    ODClass* pClass = pContext->FindClass(u"Matrix4D");
    ASSERT_NE(pClass, nullptr);
    ODFunctionObject* pFunction = pClass->FindMethod(u"<init>");
    ASSERT_NE(pFunction, nullptr);
    PFN_OD_NATIVE pfn = nullptr;
    // The constructors share one function object with a prototype for each overload. The loop ends
    // at the first callback found, so the argument count of 16 has to pick out the overload; the
    // other forms used in these tests take at most four.
    for (uint32_t i = 0; i < pFunction->GetPrototypeCount() && pfn == nullptr; ++i) {
        ODFunctionPrototype* pPrototype = pFunction->GetPrototype(i);
        if (pPrototype != nullptr && pPrototype->GetArgumentCount() == 16) {
            pfn = pPrototype->m_pfnNative;
        }
    }
    // Released before the assertion, because a failing ASSERT leaves the test at once and would
    // skip it.
    ODObject::Release(pFunction);
    ASSERT_NE(pfn, nullptr);

    ODObject* pThis = machine.Evaluate(u"new Matrix4D()");
    ODObject* pSeven = machine.Evaluate(u"7");
    ODObject* pText = machine.Evaluate(u"\"x\"");
    ASSERT_NE(pThis, nullptr);
    // Null and the text sit between two numbers, so the second 7 also shows that an unusable
    // argument takes up its place and does not shift the later ones. The count passed is 4, which
    // leaves the other twelve elements without an argument.
    ODObject* args[4] = {pSeven, nullptr, pText, pSeven};
    // Null is the normal return of this constructor callback, with or without unusable arguments;
    // that nothing was reported is checked by the empty error text.
    EXPECT_EQ(pfn(pContext, nullptr, pThis, args, 4), nullptr);
    EXPECT_EQ(machine.TakeError(), "");
    // Evaluate may return an object that refers to the matrix, so Dereference comes first. The
    // cast then gives access to the bytes the structure lies over.
    auto* pRecord = vslDynamicCast<ODTypedArrayPointer>(pThis->Dereference());
    ASSERT_NE(pRecord, nullptr);
    // A window of 64 bytes is sixteen floats of 4 bytes, the whole matrix. The pointer leads into
    // the script object's memory and needs pThis to be still held.
    const uint8_t* p = pRecord->GetWindowBytes(0, 64);
    ASSERT_NE(p, nullptr);
    float m[16];
    // Copied out as bytes, because reading floats through a uint8_t pointer would need a cast that
    // assumes alignment.
    std::memcpy(m, p, sizeof(m));
    const float expected[16] = {7, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 16; ++i) {
        // The index is added to the message, since the values alone would not tell which element
        // differs.
        EXPECT_EQ(m[i], expected[i]) << i;
    }
    pContext->ReleaseObject(pText);
    pContext->ReleaseObject(pSeven);
    pContext->ReleaseObject(pThis);
}
