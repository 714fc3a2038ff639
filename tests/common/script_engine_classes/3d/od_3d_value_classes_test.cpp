// The 3D value structures: the examples as scripts run by ondrel_run_engine,
// the layouts and default records, the checks of `this` and of operands
// before any byte is read, and the constructors that leave `this` alone when
// their operand is unusable.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/script/od_array_buffer.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_structure.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/script_class_test_support.h"
#include "common/script_engine_classes/engine_class_test_support.h"

using namespace Ondrel;
using EngineClassTest::EngineMachine;
using ScriptClassTest::ScriptCase;

// Each case is a title, the script text, the output its print calls must give and the message of
// the exception it must end with, empty when it must end without one. A script that ends in an
// exception has the failing statement last, so everything printed before it is still compared.
// Components are 32-bit floats: 0.1 reads back as 0.100000001, and equals still holds because the
// second vector rounds its arguments the same way, while 0.30001 is a different float. Dividing
// the 0 component by 0 gives a NaN, so v.z == v.z is false.
TEST(OD3DValueScripts, VectorAndColourExamples) {
    // A Vector3D operation touches 12 bytes even on a Vector3D4: (1, 2, 3, 4) plus (1, 1, 1, 1) is
    // (2, 3, 4, 4), and normalize leaves w alone. Vector3D4.copy needs 16 bytes, so a 12-byte view
    // is refused. Color3D scales each channel by rgbMul, then adds rgbAdd: 0x123456 under 0x808080
    // gives 0x091A2B, and 0xFF plus 1 stays at 0xFF. When two are blended, an add of 0x40 under a
    // mul of 0x7F is 31.87, which must come out as 0x20 so that 0x10 + 0x20 is 0x30; truncating
    // would give 0x2F.
    const std::vector<ScriptCase> cases = {
        {"Vector3D stores the nearest floats",
         "Vector3D v = new Vector3D(0.1, 0.2, 0.3);\n"
         "print(v.x, v.equals(new Vector3D(0.1, 0.2, 0.3)), v.equals(null));\n"
         "print(v.equals(new Vector3D(0.1, 0.2, 0.30001)), v.equals(new Uint8Pointer(8)));\n",
         "0.100000001 true false\nfalse false\n", ""},
        {"normalize of 0 and of (0, 3, 4); absolute",
         "Vector3D z = new Vector3D(); z.normalize(); print(z.x, z.y, z.z);\n"
         "Vector3D n = new Vector3D(0, 3, 4); n.normalize(); print(n.x, n.y, n.z);\n"
         "print(new Vector3D(3, 4, 12).absolute());\n",
         "0. 0. 0.\n0. 0.600000024 0.800000012\n13.\n", ""},
        {"exteriorProduct both ways, innerProduct",
         "Vector3D a = new Vector3D(1, 0, 0); Vector3D b = new Vector3D(0, 1, 0);\n"
         "Vector3D c = a.exteriorProduct(b); Vector3D d = b.exteriorProduct(a);\n"
         "print(c.x, c.y, c.z, d.x, d.y, d.z, a.x, b.y);\n"
         "print(new Vector3D(1, 2, 3).innerProduct(new Vector3D(4, -5, 6)));\n",
         "0. 0. 1. 0. 0. -1. 1. 1.\n12.\n", ""},
        {"div by 0 and mul with null",
         "Vector3D v = new Vector3D(1, -1, 0); v.div(0);\n"
         "print(v.x == 1.0 / 0.0, v.y == -1.0 / 0.0, v.z == v.z);\n"
         "Vector3D m = new Vector3D(1, 2, 3); m.mul(0); print(m.x, m.y, m.z);\n"
         "print(new Vector3D(1, 2, 3).mul(2).sub(new Vector3D(1, 1, 1)).z);\n",
         "true true false\n0. 0. 0.\n5.\n", ""},
        {"a Vector3D4 as operand and as this",
         "Vector3D a = new Vector3D(1, 1, 1); a.add(new Vector3D4(1, 2, 3, 9));\n"
         "print(a.x, a.y, a.z);\n"
         "Vector3D4 w = new Vector3D4(1, 2, 3, 4); w.add(new Vector3D(1, 1, 1)).normalize();\n"
         "print(w.w, Math.abs(w.absolute() - 1) < 1e-6);\n"
         "Vector3D4 c = w.clone(); print(c.w, c.equals(w));\n"
         "Vector3D4 d = new Vector3D4(); d.copy(new Vector3D4(5, 6, 7, 8)); print(d.x, d.w);\n"
         "d.copy(new Vector3D4(new ArrayBuffer(12)));\n",
         "2. 3. 4.\n4. true\n4. true\n5. 8.\n", "Vector3D4.copy 関数の引数が不正です"},
        {"add of a Vector3D4 keeps its w",
         "Vector3D4 w = new Vector3D4(1, 2, 3, 4); w.add(new Vector3D4(1, 1, 1, 1));\n"
         "print(w.x, w.y, w.z, w.w);\n",
         "2. 3. 4. 4.\n", ""},
        {"operand errors",
         "Vector3D v = new Vector3D(); print(v.clone().x);\n"
         "v.exteriorProduct(null);\n",
         "0.\n", "Vector3D.exteriorProduct 関数の引数が不正です"},
        {"a short view as operand",
         "Vector3D s = new Vector3D(new ArrayBuffer(8));\n"
         "new Vector3D(1, 2, 3).add(s);\n",
         "", "Vector3D.add 関数の引数が不正です"},
        {"a short view as this",
         "Vector3D s = new Vector3D(new ArrayBuffer(8));\n"
         "s.normalize();\n",
         "", "Vector3D の this ポインタが有効ではありません"},
        {"a record 12 bytes from the end is whole",
         "Vector3D s = new Vector3D(new ArrayBuffer(24)); s[1].x = 3; s[1].z = 4;\n"
         "print(s[1].absolute());\n"
         "Vector3D t = new Vector3D(new ArrayBuffer(24), 16); t.absolute();\n",
         "5.\n", "Vector3D の this ポインタが有効ではありません"},
        {"Color3D applied to colours",
         "print(new Color3D(0xFFFFFF, 0).blend(0x123456) == 0x123456);\n"
         "print(new Color3D(0x808080, 0).blend(0x123456) == 0x091A2B);\n"
         "Color3D s = new Color3D(0xFFFFFF, 0x010101);\n"
         "print(s.blend(0xFFFFFF) == 0xFFFFFF, s.blend(0xFF000000) == 0x010101);\n",
         "true\ntrue\ntrue true\n", ""},
        {"blend with a neutral operand keeps a",
         "Color3D a = new Color3D(0x336699, 0x102030);\n"
         "Color3D b = a.blend(new Color3D()); print(b.rgbMul == a.rgbMul, b.rgbAdd == a.rgbAdd);\n"
         "print(a.rgbMul == 0x336699);\n"
         "Color3D c = new Color3D(0x7F7F7F, 0x101010).blend(new Color3D(0xFFFFFF, 0x404040));\n"
         "print(c.rgbAdd == 0x303030, c.rgbMul == 0x7F7F7F);\n",
         "true true\ntrue\ntrue true\n", ""},
        {"constructor and set keep the low 24 bits",
         "Color3D c = new Color3D(0xAB123456, 0xFF000001);\n"
         "print(c.rgbMul == 0x123456, c.rgbAdd == 1);\n"
         "c.set(0x7F000000, 0x01FFFFFF); print(c.rgbMul, c.rgbAdd == 0xFFFFFF);\n"
         "Color3D n = new Color3D(0, 5); print(n.rgbMul, n.rgbAdd);\n"
         "Color3D d = new Color3D(); print(d.rgbMul == 0xFFFFFF, d.rgbAdd);\n"
         "print(new Color3D().copy(c).rgbAdd == 0xFFFFFF);\n"
         "c.blend(new Color3D(new ArrayBuffer(4)));\n",
         "true true\n0 true\n0 5\ntrue 0\ntrue\n", "Color3D.blend 関数の引数が不正です"},
    };
    ScriptClassTest::RunScriptCases(cases);
}

// q0 is the scalar part and the angles are halved: (cos 0.25, 0, 0, sin 0.25) turns by 0.5 about
// z, so m[0] is cos 0.5 and m[3] is sin 0.5. For the same reason the product of the z rotations
// built from 0.3 and 0.4 has q0 = cos 0.7. A quaternion and its negative are the same rotation,
// and fromMatrix returns the one with positive q0 here, so (-0.5, 0.5, -0.5, 0.5) comes back as
// (0.5, -0.5, 0.5, -0.5). Results that went through trigonometry are compared within 1e-6.
TEST(OD3DValueScripts, QuaternionExamples) {
    // The degenerate inputs have fixed results. The identity has no axis, so getRodriguesRotaion
    // returns angle 0 and writes (1, 0, 0) over the old vector. normalize does not scale a length
    // of 1e-11 up to 1. A zero axis given to setRodriguesRotaion leaves q1 to q3 at 0 with q0 =
    // cos(angle / 2). slerp between q and -q yields q, since both are one rotation, and lerp
    // halfway between (1, 0, 0, 0) and (-1, 0, 0, 0) yields the second operand, not the zero
    // midpoint. A Quaternion needs 16 bytes, so 12-byte views are refused as operand and as this.
    const std::vector<ScriptCase> cases = {
        {"(cos 0.25, 0, 0, sin 0.25) to a matrix and an axis and angle",
         "Quaternion q = new Quaternion(Math.cos(0.25), 0, 0, Math.sin(0.25));\n"
         "Matrix3D m = new Matrix3D(); Matrix3D r = q.toMatrix(m); print(r == m);\n"
         "print(Math.abs(m.m[0] - Math.cos(0.5)) < 1e-6, Math.abs(m.m[4] - Math.cos(0.5)) < "
         "1e-6);\n"
         "print(Math.abs(m.m[3] - Math.sin(0.5)) < 1e-6, Math.abs(m.m[1] + Math.sin(0.5)) < "
         "1e-6);\n"
         "print(m.m[8], m.m[2], m.m[5], m.m[6], m.m[7]);\n"
         "Vector3D v = new Vector3D(); double a = q.getRodriguesRotaion(v);\n"
         "print(Math.abs(a - 0.5) < 1e-6, Math.abs(v.z - 1) < 1e-6, v.x, v.y);\n",
         "true\ntrue true\ntrue true\n1. 0. 0. 0. 0.\ntrue true 0. 0.\n", ""},
        {"the identity",
         "Quaternion q = new Quaternion(1, 0, 0, 0); Matrix3D m = new Matrix3D();\n"
         "q.toMatrix(m); print(m.equals(new Matrix3D(1, 0, 0, 0, 1, 0, 0, 0, 1)));\n"
         "Vector3D v = new Vector3D(5, 5, 5); print(q.getRodriguesRotaion(v), v.x, v.y, v.z);\n",
         "true\n0. 1. 0. 0.\n", ""},
        {"fromMatrix round trips for q0 > 0 and q0 < 0",
         "Quaternion q = new Quaternion(0.5, 0.5, -0.5, 0.5); Matrix3D m = new Matrix3D();\n"
         "q.toMatrix(m); Quaternion b = new Quaternion().fromMatrix(m);\n"
         "print(Math.abs(b.q0 - 0.5) < 1e-6, Math.abs(b.q2 + 0.5) < 1e-6);\n"
         "Quaternion n = new Quaternion(-0.5, 0.5, -0.5, 0.5); n.toMatrix(m);\n"
         "Quaternion c = new Quaternion(m);\n"
         "print(Math.abs(c.q0 - 0.5) < 1e-6, Math.abs(c.q1 + 0.5) < 1e-6, Math.abs(c.q3 + 0.5) < "
         "1e-6);\n",
         "true true\ntrue true true\n", ""},
        {"the half turns",
         "Quaternion x = new Quaternion().fromMatrix(new Matrix3D(1, 0, 0, 0, -1, 0, 0, 0, -1));\n"
         "print(x.q0, x.q1, x.q2, x.q3);\n"
         "Matrix3D m = new Matrix3D(); new Quaternion(0, 0.5, -0.5, 0.70710678).toMatrix(m);\n"
         "Quaternion h = new Quaternion(m);\n"
         "print(h.q0, Math.abs(h.q1 - 0.5) < 1e-6, Math.abs(h.q2 - 0.5) < 1e-6, "
         "Math.abs(h.q3 - 0.70710678) < 1e-6);\n"
         "new Quaternion(0, 0.6, -0.8, 0).toMatrix(m); Quaternion k = new Quaternion(m);\n"
         "print(k.q0, Math.abs(k.q1 - 0.6) < 1e-6, Math.abs(k.q2 + 0.8) < 1e-6, k.q3);\n",
         "0. 1. 0. 0.\n0. true true true\n0. true true 0.\n", ""},
        {"mul of two z rotations; mul by a number; div",
         "Quaternion a = new Quaternion(Math.cos(0.3), 0, 0, Math.sin(0.3));\n"
         "a.mul(new Quaternion(Math.cos(0.4), 0, 0, Math.sin(0.4)));\n"
         "print(Math.abs(a.q0 - Math.cos(0.7)) < 1e-6, Math.abs(a.q3 - Math.sin(0.7)) < 1e-6, "
         "a.q1, a.q2);\n"
         "Quaternion s = new Quaternion(1, 2, 3, 4); s.mul(2); print(s.q0, s.q3);\n"
         "s.div(4); print(s.q0, s.q3, Math.abs(s.norm() - Math.sqrt(7.5)) < 1e-6);\n"
         "s.mul(0); print(s.q0);\n"
         "s.mul(null);\n",
         "true true 0. 0.\n2. 8.\n0.5 2. true\n0.\n", "Quaternion.mul 関数の引数が不正です"},
        {"inverse of (2, 0, 0, 0); normalize below 1e-10; innerProduct",
         "Quaternion q = new Quaternion(2, 0, 0, 0); q.inverse(); print(q.q0, q.q1);\n"
         "Quaternion t = new Quaternion(1e-11, 0, 0, 0); t.normalize(); print(t.q0 < 1e-10);\n"
         "Quaternion u = new Quaternion(0, 3, 0, 4); u.normalize(); print(u.q1, u.q3);\n"
         "print(u.innerProduct(new Quaternion(1, 1, 1, 1)));\n",
         "1. 0.\ntrue\n0.600000024 0.800000012\n1.400000095\n", ""},
        {"slerp of q with -q, at 0 and at 1; lerp of opposites",
         "Quaternion q = new Quaternion(0.5, 0.5, 0.5, 0.5);\n"
         "Quaternion r = new Quaternion().slerp(q, new Quaternion(-0.5, -0.5, -0.5, -0.5), 0.3);\n"
         "print(r.equals(q));\n"
         "Quaternion p = new Quaternion(Math.cos(0.5), Math.sin(0.5), 0, 0);\n"
         "Quaternion s0 = new Quaternion().slerp(q, p, 0); Quaternion s1 = new "
         "Quaternion().slerp(q, p, 1);\n"
         "print(Math.abs(s0.q0 - 0.5) < 1e-6, Math.abs(s1.q0 - p.q0) < 1e-6, Math.abs(s1.q1 - "
         "p.q1) < 1e-6);\n"
         "Quaternion l = new Quaternion().lerp(new Quaternion(1, 0, 0, 0), new Quaternion(-1, 0, "
         "0, 0), 0.5);\n"
         "print(l.q0, l.q1);\n"
         "l.slerp(q, null, 0.5);\n",
         "true\ntrue true true\n-1. 0.\n", "Quaternion.slerp 関数の引数が不正です"},
        {"setRodriguesRotaion with a zero axis and with z",
         "Quaternion q = new Quaternion(); q.setRodriguesRotaion(new Vector3D(), 1);\n"
         "print(Math.abs(q.q0 - Math.cos(0.5)) < 1e-6, q.q1, q.q2, q.q3);\n"
         "q.setRodriguesRotaion(new Vector3D(0, 0, 2), 1);\n"
         "print(Math.abs(q.q3 - Math.sin(0.5)) < 1e-6);\n",
         "true 0. 0. 0.\ntrue\n", ""},
        {"constructors: copy, from a matrix, errors",
         "Quaternion q = new Quaternion(1, 2, 3, 4); Quaternion c = new Quaternion(q);\n"
         "print(c.equals(q), c.clone().q3, new Quaternion().copy(q).q2);\n"
         "q.add(c); print(q.q1); q.sub(c); print(q.q1);\n"
         "Quaternion e = new Quaternion(new Quaternion(new ArrayBuffer(12)));\n",
         "true 4. 3.\n4.\n2.\n", "Quaternion 構築関数の引数が null です"},
        {"toMatrix with a short operand",
         "new Quaternion(1, 0, 0, 0).toMatrix(new Matrix3D(new ArrayBuffer(32)));\n", "",
         "Quaternion.toMatrix 関数の引数が不正です"},
        {"a short view as this", "Quaternion q = new Quaternion(new ArrayBuffer(12)); q.norm();\n",
         "", "Quaternion の this ポインタが有効ではありません"},
    };
    ScriptClassTest::RunScriptCases(cases);
}

// The nine floats are stored row by row and a vector is multiplied as a column, so m[0], m[1],
// m[2] produce the new x. The three-vector constructor puts its arguments in columns: (1, 2, 3),
// (4, 5, 6), (7, 8, 9) are stored as 1 4 7 2 5 8 3 6 9. The rotate methods take the sine first and
// the cosine second; rotateOnZ(1, 0) therefore sends (1, 0, 0) to (0, 1, 0). Swapping the two
// arguments would leave the vector where it was.
TEST(OD3DValueScripts, Matrix3DExamples) {
    // transformVectors must check count times 16 bytes in 64 bits. A 32-byte buffer holds 2
    // records, so 3 is refused; 0x10000001 records are 0x100000010 bytes, which wraps to 16 in 32
    // bits and would pass the check. It scales, then adds the offset, and copies w: y = 2 under 3
    // with offset 20 is 26. An unusable offset is ignored without an error. mul must also work
    // when the operand is the matrix itself: squaring (1, 2, 0, 0, 1, 0, 0, 0, 1) gives m[1] = 4,
    // which needs the old values until the end.
    const std::vector<ScriptCase> cases = {
        {"a record made without a constructor is all zeros; the identity",
         "Matrix3D a = new Matrix3D(new ArrayBuffer(72)); print(a[1].m[0], a[1].m[4], a[1].m[8]);\n"
         "Matrix3D i = new Matrix3D(1, 0, 0, 0, 1, 0, 0, 0, 1);\n"
         "print(i.m[0], i.m[1], i.m[4], i.m[8], i.determinant());\n"
         "Vector3D v = i.mul(new Vector3D(1, 2, 3)); print(v.x, v.y, v.z);\n",
         "0. 0. 0.\n1. 0. 1. 1. 1.\n1. 2. 3.\n", ""},
        {"the three-vector constructor fills columns",
         "Matrix3D m = new Matrix3D(new Vector3D(1, 2, 3), new Vector3D(4, 5, 6), "
         "new Vector3D(7, 8, 9));\n"
         "print(m.m[0], m.m[1], m.m[2], m.m[3], m.m[4], m.m[5], m.m[6], m.m[7], m.m[8]);\n"
         "new Matrix3D(new Vector3D(1, 2, 3), new Vector3D(4, 5, 6), null);\n",
         "1. 4. 7. 2. 5. 8. 3. 6. 9.\n", "Matrix3D 構造体情報の引数が不正です"},
        {"rotateOnZ and rotateOnX with sin 1, cos 0",
         "Matrix3D z = new Matrix3D(1, 0, 0, 0, 1, 0, 0, 0, 1); z.rotateOnZ(1, 0);\n"
         "Vector3D a = z.mul(new Vector3D(1, 0, 0)); print(a.x, a.y, a.z);\n"
         "Matrix3D x = new Matrix3D(1, 0, 0, 0, 1, 0, 0, 0, 1); x.rotateOnX(1, 0);\n"
         "Vector3D b = x.mul(new Vector3D(0, 1, 0)); print(b.x, b.y, b.z);\n"
         "Matrix3D y = new Matrix3D(1, 0, 0, 0, 1, 0, 0, 0, 1); y.rotateOnY(1, 0);\n"
         "Vector3D c = y.mul(new Vector3D(1, 0, 0)); print(c.x, c.y, c.z);\n",
         "0. 1. 0.\n0. 0. -1.\n0. 0. -1.\n", ""},
        {"inverse of diag(2, 4, 8) and of a singular matrix",
         "Matrix3D d = new Matrix3D(new Vector3D(2, 4, 8)); d.inverse();\n"
         "print(d.m[0], d.m[4], d.m[8], d.m[1]);\n"
         "Matrix3D s = new Matrix3D(1, 2, 3, 2, 4, 6, 0, 0, 1); s.inverse();\n"
         "print(s.m[0] == s.m[0] && Math.abs(s.m[0]) < 1e30);\n",
         "0.5 0.25 0.125 0.\nfalse\n", ""},
        {"magnifyOnVectorOf (0, 0, 5), 3 and a zero vector",
         "Matrix3D m = new Matrix3D(9, 9, 9, 9, 9, 9, 9, 9, 9);\n"
         "m.magnifyOnVectorOf(new Vector3D(0, 0, 5), 3);\n"
         "print(m.equals(new Matrix3D(1, 0, 0, 0, 1, 0, 0, 0, 3)));\n"
         "Matrix3D k = new Matrix3D(9, 9, 9, 9, 9, 9, 9, 9, 9);\n"
         "k.magnifyOnVectorOf(new Vector3D(), 3); print(k.m[0], k.m[8]);\n"
         "k.magnifyByVector(new Vector3D(1, 2, 3)); print(k.m[0], k.m[1], k.m[2], k.m[5]);\n",
         "true\n9. 9.\n9. 18. 27. 27.\n", ""},
        {"rotateOnVectorOf (0, 0, 2) and a zero axis",
         "Matrix3D m = new Matrix3D(); m.rotateOnVectorOf(new Vector3D(0, 0, 2), 1, 0);\n"
         "Matrix3D z = new Matrix3D(1, 0, 0, 0, 1, 0, 0, 0, 1); z.rotateOnZ(1, 0);\n"
         "print(m.equals(z), z.equals(new Matrix3D(0, -1, 0, 1, 0, 0, 0, 0, 1)));\n"
         "Matrix3D o = new Matrix3D(); o.rotateOnVectorOf(new Vector3D(), 1, 0); "
         "print(o.equals(z));\n",
         "true true\ntrue\n", ""},
        {"vectorRotationOf perpendicular and opposite vectors",
         "Matrix3D m = new Matrix3D(); m.vectorRotationOf(new Vector3D(1, 0, 0), new Vector3D(0, "
         "1, 0));\n"
         "Vector3D v = m.mul(new Vector3D(1, 0, 0));\n"
         "print(Math.abs(v.x) < 1e-6, Math.abs(v.y - 1) < 1e-6, Math.abs(v.z) < 1e-6);\n"
         "m.vectorRotationOf(new Vector3D(1, 0, 0), new Vector3D(-1, 0, 0));\n"
         "print(m.equals(new Matrix3D(1, 0, 0, 0, 1, 0, 0, 0, 1)));\n"
         "m.vectorRotationOf(new Vector3D(1, 0, 0), null);\n",
         "true true true\ntrue\n", "Matrix3D.vectorRotationOf 関数の引数が不正です"},
        {"cameraAngleOf with two view points",
         "Matrix3D m = new Matrix3D();\n"
         "Vector3D r = m.cameraAngleOf(new Vector3D(0, 0, 10), new Vector3D(), new Vector3D(0, 1, "
         "0));\n"
         "print(m.equals(new Matrix3D(-1, 0, 0, 0, -1, 0, 0, 0, 1)), r.x, r.y, r.z);\n"
         "r = m.cameraAngleOf(new Vector3D(0, 0, 10), new Vector3D(0, 0, -5), new Vector3D(0, 1, "
         "0));\n"
         "print(r.x, r.y, r.z);\n",
         "true 0. 0. 0.\n0. 0. -5.\n", ""},
        {"rotateForAngle then rotateByAngleOn gives the identity",
         "Matrix3D m = new Matrix3D(1, 0, 0, 0, 1, 0, 0, 0, 1); Vector3D v = new Vector3D(1, -2, "
         "3);\n"
         "m.rotateForAngle(v).rotateByAngleOn(v);\n"
         "boolean ok = true;\n"
         "for (int i = 0; i < 9; i++) { double e = (i % 4 == 0) ? 1 : 0; "
         "if (Math.abs(m.m[i] - e) > 1e-6) ok = false; }\n"
         "print(ok);\n"
         "Matrix3D f = new Matrix3D(1, 0, 0, 0, 1, 0, 0, 0, 1); f.rotateForAngle(v);\n"
         "Vector3D z = f.mul(new Vector3D(0, 0, 1)); v.normalize();\n"
         "print(Math.abs(z.x - v.x) < 1e-6, Math.abs(z.y - v.y) < 1e-6, Math.abs(z.z - v.z) < "
         "1e-6);\n",
         "true\ntrue true true\n", ""},
        {"transformVectors: count 0, the copied w, the offset, in place",
         "Vector3D4 s = new Vector3D4(new ArrayBuffer(32)); s[0].x = 1; s[0].w = 7; s[1].y = 2; "
         "s[1].w = -1;\n"
         "Vector3D4 d = new Vector3D4(new ArrayBuffer(32));\n"
         "Matrix3D m = new Matrix3D(2, 0, 0, 0, 3, 0, 0, 0, 4);\n"
         "m.transformVectors(d, s, 0); print(d[0].x, d[0].w);\n"
         "m.transformVectors(d, s, 2, new Vector3D(10, 20, 30));\n"
         "print(d[0].x, d[0].y, d[0].z, d[0].w, d[1].y, d[1].w);\n"
         "m.transformVectors(s, s, 2); print(s[0].x, s[1].y, s[1].w);\n"
         "m.transformVectors(d, s, 2, new Vector3D(new ArrayBuffer(8))); print(d[0].x);\n",
         "0. 0.\n12. 20. 30. 7. 26. -1.\n2. 6. -1.\n4.\n", ""},
        {"transformVectors: one record short",
         "Vector3D4 s = new Vector3D4(new ArrayBuffer(32));\n"
         "new Matrix3D(1, 0, 0, 0, 1, 0, 0, 0, 1).transformVectors(s, s, 3);\n",
         "", "Matrix3D.transformVectors 関数の引数が不正です"},
        {"transformVectors: a count whose 32-bit byte count would wrap",
         "Vector3D4 s = new Vector3D4(new ArrayBuffer(32));\n"
         "new Matrix3D(1, 0, 0, 0, 1, 0, 0, 0, 1).transformVectors(s, s, 0x10000001);\n",
         "", "Matrix3D.transformVectors 関数の引数が不正です"},
        {"mul by itself is this times this",
         "Matrix3D m = new Matrix3D(1, 2, 0, 0, 1, 0, 0, 0, 1); m.mul(m);\n"
         "print(m.m[0], m.m[1], m.m[4]);\n"
         "Matrix3D a = new Matrix3D(1, 2, 3, 4, 5, 6, 7, 8, 10);\n"
         "Matrix3D b = a.clone(); b.mul(a); a.mul(a.clone()); print(a.equals(b), a.m[8]);\n",
         "1. 4. 1.\ntrue 169.\n", ""},
        {"add, sub, div, transpose, copy",
         "Matrix3D a = new Matrix3D(1, 2, 3, 4, 5, 6, 7, 8, 9);\n"
         "a.add(a.clone()).sub(new Matrix3D(1, 1, 1, 1, 1, 1, 1, 1, 1)).div(2).transpose();\n"
         "print(a.m[0], a.m[1], a.m[3], a.m[8]);\n"
         "print(new Matrix3D().copy(a).equals(a), a.equals(null));\n"
         "a.add(new Matrix3D(new ArrayBuffer(32)));\n",
         "0.5 3.5 1.5 8.5\ntrue false\n", "Matrix3D.add 関数の引数が不正です"},
        {"a short view as this", "Matrix3D m = new Matrix3D(new ArrayBuffer(32)); m.transpose();\n",
         "", "Matrix3D の this ポインタが有効ではありません"},
        {"the diagonal constructor with a short operand",
         "Matrix3D m = new Matrix3D(new Vector3D(new ArrayBuffer(8)));\n", "",
         "Matrix3D 構造体情報の引数が不正です"},
    };
    ScriptClassTest::RunScriptCases(cases);
}

// Checks the byte layout that scripts rely on when they view an ArrayBuffer as one of these
// structures: a changed size or offset would shift each record after the first, as in s[1] of a
// 24-byte Vector3D buffer, which starts at byte 12.
TEST(OD3DValueClasses, LayoutsAndDefaultRecords) {
    EngineMachine machine;
    ODContext* pContext = machine.Context();
    struct Case {
        const char16_t* pwszClass;
        int64_t nSize;
        std::vector<std::pair<const char16_t*, int64_t>> offsets;
    };
    // The members listed are 4 bytes apart except for Matrix3D, whose single member m is an array:
    // its 9 floats from offset 0 make up the 36 bytes. Vector3D4 keeps x, y and z at the offsets
    // of Vector3D and puts w behind them, which is what lets the base methods work on its records.
    const Case cases[] = {
        {u"Vector3D", 12, {{u"x", 0}, {u"y", 4}, {u"z", 8}}},
        {u"Vector3D4", 16, {{u"x", 0}, {u"y", 4}, {u"z", 8}, {u"w", 12}}},
        {u"Color3D", 8, {{u"rgbMul", 0}, {u"rgbAdd", 4}}},
        {u"Quaternion", 16, {{u"q0", 0}, {u"q1", 4}, {u"q2", 8}, {u"q3", 12}}},
        {u"Matrix3D", 36, {{u"m", 0}}},
    };
    for (const Case& c : cases) {
        // The cast gives null for a class that is not a structure, so the assertion covers a class
        // of the wrong kind as well as a missing one, before its size and members are read.
        auto* pClass = vslDynamicCast<ODStructuredPointerClass>(pContext->FindClass(c.pwszClass));
        ASSERT_NE(pClass, nullptr);
        EXPECT_EQ(pClass->GetSize(), c.nSize);
        for (const auto& [pwszMember, nOffset] : c.offsets) {
            const ODStructuredMember* pMember = pClass->FindMember(pwszMember);
            ASSERT_NE(pMember, nullptr);
            EXPECT_EQ(pMember->m_nOffset, nOffset);
        }
        // Every record of a new array is the default record: Color3D's the
        // neutral transform, the others zeros.
        ODStructuredPointer* pArray = pContext->NewStructureArray(c.pwszClass, 3);
        ASSERT_NE(pArray, nullptr);
        // The window spans all three records, for example 108 bytes for Matrix3D, so the check
        // also covers the second and third record and not just the one a constructor would fill.
        const uint8_t* p = pArray->GetWindowBytes(0, 3 * uint64_t(c.nSize));
        ASSERT_NE(p, nullptr);
        for (int64_t i = 0; i < 3 * c.nSize; ++i) {
            // A Color3D record is 8 bytes and its neutral rgbMul is 0x00FFFFFF, stored low byte
            // first as FF FF FF 00, followed by four zero bytes of rgbAdd. So only i % 8 of 0, 1
            // and 2 expects 0xFF: byte 10 is 0xFF, while byte 11, the unused top byte of the
            // second rgbMul, is 0.
            const bool bNeutral = std::u16string_view(c.pwszClass) == u"Color3D" && (i % 8) < 3;
            EXPECT_EQ(p[i], bNeutral ? 0xFF : 0) << i;
        }
        // The array was handed to the test with a reference to give back. This has to stay behind
        // the byte loop, because p points into the array's own buffer.
        pContext->ReleaseObject(pArray);
    }
    // Vector3D4's base structure is Vector3D: its methods reach a Vector3D4.
    EXPECT_EQ(pContext->FindClass(u"Vector3D4")->m_pBaseClass, pContext->FindClass(u"Vector3D"));
}

namespace {

// Calls the constructor overload that accepts the arguments on `this`.
void Construct3D(EngineMachine& machine, const char16_t* pwszClass, ODObject* pThis,
                 std::vector<ODObject*> args) {
    ODContext* pContext = machine.Context();
    ODClass* pClass = pContext->FindClass(pwszClass);
    // A failed assertion returns from this helper only, which is why it returns void; the calling
    // test goes on and fails at its own checks.
    ASSERT_NE(pClass, nullptr);
    bool bMatched = false;
    // The constructor is called directly on an existing object instead of through new, so `this`
    // already has a record and a test can see whether it was replaced. The arguments are only
    // lent: the caller still releases them. The returned object is released at once, and an
    // exception stays in the context for the caller to take.
    pContext->ReleaseObject(pContext->CallFunction(pClass->m_pConstructor, pThis, args.data(),
                                                   static_cast<int32_t>(args.size()), 0,
                                                   &bMatched));
    // Without this check a call that matched no overload would also leave `this` unchanged, and
    // the tests that expect an untouched record could not tell the two apart.
    EXPECT_TRUE(bMatched);
}

}  // namespace

// The three-vector constructor has made the new zero record when it meets
// an unusable operand: the columns before it stay, the rest are 0. The
// single-operand constructors leave `this` on its old record.
TEST(OD3DValueClasses, ConstructorsWithUnusableOperands) {
    EngineMachine machine;
    ODContext* pContext = machine.Context();
    // The record starts as all 9s, a value found neither in the operands nor in a zero record, so
    // a leftover of the old record would show in the comparison below.
    ODObject* pThis = machine.Evaluate(u"new Matrix3D(9, 9, 9, 9, 9, 9, 9, 9, 9)");
    ODObject* v0 = machine.Evaluate(u"new Vector3D(1, 2, 3)");
    ODObject* v1 = machine.Evaluate(u"new Vector3D(4, 5, 6)");
    // 8 bytes hold x and y but not z. The object is a real Vector3D that is not null, so it gets
    // past the choice of overload and is refused only when its 12 bytes are asked for.
    ODObject* pShort = machine.Evaluate(u"new Vector3D(new ArrayBuffer(8))");
    ASSERT_NE(pThis, nullptr);
    ASSERT_NE(pShort, nullptr);
    Construct3D(machine, u"Matrix3D", pThis, {v0, v1, pShort});
    EXPECT_EQ(machine.TakeError(), "Matrix3D 構造体情報の引数が不正です");
    // Dereference comes after the constructor call because that call gives `this` a new record; a
    // pointer fetched earlier could still show the old one.
    auto* pPointer = vslDynamicCast<ODStructuredPointer>(pThis->Dereference());
    ASSERT_NE(pPointer, nullptr);
    float m[9];
    std::memcpy(m, pPointer->GetWindowBytes(0, 36), 36);
    // Written in storage order, row by row: the columns are (1, 2, 3), (4, 5, 6) and the zero
    // column of the refused operand, hence 1 4 0, 2 5 0, 3 6 0.
    const float expected[9] = {1, 4, 0, 2, 5, 0, 3, 6, 0};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(m[i], expected[i]) << i;
    }

    // The diagonal constructor with a short operand: `this` keeps its record.
    ODObject* pKeep = machine.Evaluate(u"new Matrix3D(9, 9, 9, 9, 9, 9, 9, 9, 9)");
    // The buffer's identity is compared, not its contents, so a constructor that swapped in a new
    // record with equal values would still be caught. Here the buffer must be fetched before the
    // call.
    ODArrayBuffer* pBefore = vslDynamicCast<ODStructuredPointer>(pKeep->Dereference())->GetBuffer();
    Construct3D(machine, u"Matrix3D", pKeep, {pShort});
    EXPECT_EQ(machine.TakeError(), "Matrix3D 構造体情報の引数が不正です");
    EXPECT_EQ(vslDynamicCast<ODStructuredPointer>(pKeep->Dereference())->GetBuffer(), pBefore);

    // The same for Quaternion's copy constructor.
    ODObject* pQuaternion = machine.Evaluate(u"new Quaternion(1, 2, 3, 4)");
    ODArrayBuffer* pOld =
        vslDynamicCast<ODStructuredPointer>(pQuaternion->Dereference())->GetBuffer();
    // 12 bytes are enough for q0 to q2 but not for q3, so the operand is one float short of a
    // whole record.
    ODObject* pShortQ = machine.Evaluate(u"new Quaternion(new ArrayBuffer(12))");
    Construct3D(machine, u"Quaternion", pQuaternion, {pShortQ});
    // The message speaks of null although the operand is a short view: this constructor reports
    // both under one text, and the script example above expects the same words.
    EXPECT_EQ(machine.TakeError(), "Quaternion 構築関数の引数が null です");
    EXPECT_EQ(vslDynamicCast<ODStructuredPointer>(pQuaternion->Dereference())->GetBuffer(), pOld);

    // Each object that Evaluate returned is released once. pShort serves two constructor calls, so
    // it cannot be released before the second one is done.
    for (ODObject* p : {pThis, v0, v1, pShort, pKeep, pQuaternion, pShortQ}) {
        pContext->ReleaseObject(p);
    }
}

// Vector3D and Color3D join the graphics group; Vector3D4, Quaternion and
// Matrix3D the 3D group, which needs the flags 0x30.
TEST(OD3DValueClasses, GroupsAndRuntimeClassNames) {
    // The loop below builds plain virtual machines of its own, so the engine classes have to be
    // registered before the first Initialize looks for them.
    Ondrel::odRegisterScriptEngineClasses();
    struct Case {
        uint32_t nFlags;
        bool bGraphics;
        bool b3D;
    };
    // The four values try the bits 0x10 and 0x20 separately and together on top of 0x01. 0x10
    // alone brings the graphics group, 0x20 alone brings neither group, and only 0x31 has both.
    // The 0x21 row is the one that shows the 3D group does not come from its own bit alone.
    for (const Case& c : {Case{0x01, false, false}, Case{0x11, true, false},
                          Case{0x21, false, false}, Case{0x31, true, true}}) {
        // The trace prints the flags in decimal, so a failure of the last case is reported with
        // 49.
        SCOPED_TRACE(c.nFlags);
        // A new machine for each case keeps classes defined under one set of flags from being
        // found under the next.
        ODVirtualMachine vm;
        vm.Initialize(c.nFlags);
        for (const char16_t* pwszName : {u"Vector3D", u"Color3D"}) {
            EXPECT_EQ(vm.FindClass(pwszName) != nullptr, c.bGraphics);
        }
        // All three names are expected to appear or be absent together; a class moved to another
        // group by mistake fails in the 0x11 row, where graphics is on and 3D is off.
        for (const char16_t* pwszName : {u"Vector3D4", u"Quaternion", u"Matrix3D"}) {
            EXPECT_EQ(vm.FindClass(pwszName) != nullptr, c.b3D);
        }
    }
    EngineMachine machine;
    // The names scripts use and the runtime names of the class objects are separate, and this
    // pairs them. The lookups succeed only because EngineMachine starts with both groups enabled.
    for (const auto& [pwszClass, pszRuntime] :
         {std::pair{u"Vector3D", "Ondrel::ODVector3DClass"},
          std::pair{u"Vector3D4", "Ondrel::ODVector3D4Class"},
          std::pair{u"Color3D", "Ondrel::ODColor3DClass"},
          std::pair{u"Quaternion", "Ondrel::ODQuaternionClass"},
          std::pair{u"Matrix3D", "Ondrel::ODMatrix3DClass"}}) {
        ODClass* pClass = machine.Context()->FindClass(pwszClass);
        ASSERT_NE(pClass, nullptr) << pszRuntime;
        // STREQ compares the characters; comparing the two pointers would depend on where the
        // literals are stored.
        EXPECT_STREQ(pClass->GetClassName(), pszRuntime);
    }
}
