// The script-instance controller on the real script runtime: member rows
// from annotated declarations, the typed getters and setters over script
// objects and structures (quaternions beside Eigen), class changes, choice
// lists and the plain-property behaviour without an environment.
#include "common/composer_script/s3d_composer_ondrel_instance.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/composer/s3d_composer_sequencer.h"
#include "common/script/od_code.h"
#include "common/script/od_number.h"
#include "common/script/od_object.h"
#include "common/script/od_structure.h"
#include "common/script/od_typed_pointer.h"
#include "ondrel_instance_test_support.h"

namespace {

using namespace MirelGL;
using ondrel_test::OndrelHost;
using ondrel_test::OndrelMachine;
using SSystem::SObjectArray;
using SSystem::SString;

// Narrows script text for gtest output: a code unit of 0x80 or above becomes one '?', so such text
// is compared by length and not by its letters. Null gives "(null)", which keeps it apart from an
// empty text in an expectation.
std::string OndrelText(const char16_t* p) {
    if (p == nullptr) {
        return "(null)";
    }
    std::string s;
    for (; *p != 0; ++p) {
        s.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
    }
    return s;
}

// Every member kind, in name order as the rows come.
const char16_t* const kProbeClass =
    u"class Probe {\n"
    u"  // <name>Speed</name><desc>how fast</desc><range min=\"0\" max=\"10\"/>\n"
    u"  float a_number = 1.5;\n"
    u"  int b_int = 7;\n"
    u"  boolean c_bool;\n"
    u"  String d_string = \"\";\n"
    u"  String n_null_string;\n"
    u"  Vector3D e_vector = Vector3D();\n"
    u"  Vector3D4 f_vector4 = Vector3D4();\n"
    u"  Quaternion g_quaternion = Quaternion();\n"
    u"  Matrix3D h_matrix = Matrix3D();\n"
    u"  RGBColor i_color = RGBColor();\n"
    u"  Vector2D j_vector2 = Vector2D();\n"
    u"  Matrix4D k_matrix4 = Matrix4D();\n"
    u"  Object l_object;\n"
    u"  /* <selector><enum name=\"A\" num=\"1\"/><enum num=\"5\"/><other/>\n"
    u"     <enum name=\"B\" num=\"2\"/></selector> */\n"
    u"  int m_mode = 1;\n"
    u"}\n";

// Each test gets its own machine, so classes and member values made in one test do not reach the
// next. The host is declared after the machine because the composition's record holds a raw
// pointer to the environment that the machine owns.
struct ProbeFixture : public ::testing::Test {
    OndrelMachine machine;
    std::unique_ptr<OndrelHost> host;
    S3DSceneComposer::OndrelInstance* p = nullptr;
    void SetUp() override {
        // A fatal failure here keeps gtest from running the test body, so the bodies may use p and
        // its instance without checking them again.
        ASSERT_TRUE(machine.Run(kProbeClass));
        host = std::make_unique<OndrelHost>(machine);
        p = host->pController;
        // Row 0 holds the class name. Writing it looks the class up, makes the instance and builds
        // the member rows, so no member row can be found before this call.
        p->SetString(0, u"Probe");
        ASSERT_NE(p->GetInstance(), nullptr);
    }
    // The host must go before the machine: its controller still refers to an instance that lives
    // in the script runtime.
    void TearDown() override { host.reset(); }
    // The bytes of a structure member of the instance.
    uint8_t* Bytes(const char16_t* pwszMember, uint64_t nBytes) {
        // GetMember hands out a reference that is released below; the dereferenced value is used
        // without a release of its own. The returned bytes stay usable after that because the
        // instance still holds the member, until the member is removed or replaced.
        Ondrel::ODObject* pMember = p->GetInstance()->GetMember(machine.m_pContext, pwszMember);
        Ondrel::ODObject* pValue = pMember != nullptr ? pMember->Dereference() : nullptr;
        auto* pPointer = vslDynamicCast<Ondrel::ODStructuredPointer>(pValue);
        uint8_t* pData = pPointer != nullptr ? pPointer->GetWindowBytes(0, nBytes) : nullptr;
        machine.m_pContext->ReleaseObject(pMember);
        return pData;
    }
    // Finds a row by member name, so the tests do not depend on row numbers, which shift with the
    // name order and with members that get no row.
    int32_t Row(const char* key) { return p->FindProperty(SString(key).GetText()); }
};

TEST_F(ProbeFixture, MemberRowsInNameOrder) {
    // The position in the table is the expected row number. "m_mode" is declared int yet expects
    // type 9, the type of the text rows, because its selector turns it into a choice of names; the
    // plain int "b_int" has type 7. "c_bool" has no initial value but still gets a row, unlike
    // "n_null_string" and "l_object".
    const struct {
        const char* key;
        int32_t type;
        uint32_t flags;
    } rows[] = {
        {"prototype", 9, 0x15},  {"a_number", 6, 0x140},     {"b_int", 7, 0x100},
        {"c_bool", 8, 0x100},    {"d_string", 9, 0x100},     {"e_vector", 2, 0x100},
        {"f_vector4", 1, 0x100}, {"g_quaternion", 4, 0x100}, {"h_matrix", 0, 0x100},
        {"i_color", 5, 0x100},   {"j_vector2", 15, 0x100},   {"k_matrix4", 13, 0x100},
        {"m_mode", 9, 0x10C},
        // a member without a value ("n_null_string") gets no row
    };
    // Fatal because the loop indexes the table by the controller's count. Probe declares 14
    // members, two of them without a value, so 12 member rows and the "prototype" row make 13.
    ASSERT_EQ(p->GetPropertyCount(), static_cast<int32_t>(std::size(rows)));
    for (int32_t i = 0; i < p->GetPropertyCount(); ++i) {
        EXPECT_EQ(OndrelText(p->GetPropertyKey(i)), rows[i].key) << i;
        EXPECT_EQ(p->GetPropertyType(i), rows[i].type) << rows[i].key;
        EXPECT_EQ(p->GetPropertyFlags(i), rows[i].flags) << rows[i].key;
    }
    EXPECT_EQ(OndrelText(p->GetPropertyLabel(1)), "Speed");
    EXPECT_EQ(OndrelText(p->GetPropertyDescription(1)), "how fast");
    // Both start outside the expected answer, so a call that returned true without filling them
    // would fail the checks.
    double lo = -1;
    double hi = -1;
    EXPECT_TRUE(p->GetPropertyRange(1, lo, hi));
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 10.0);
    EXPECT_EQ(OndrelText(p->GetPropertyLabel(2)), "b_int") << "the name without annotation";
    EXPECT_EQ(OndrelText(p->GetPropertyDescription(2)), "(null)");
    // The page name is five characters outside ASCII, so its length is what is compared. It sits
    // on the first member row; the rows before and after it answer null.
    EXPECT_EQ(OndrelText(p->GetPageName(1)), "\?\?\?\?\?");
    EXPECT_EQ(p->GetPageName(0), nullptr);
    EXPECT_EQ(p->GetPageName(2), nullptr);
}

TEST_F(ProbeFixture, ScalarMembersReadAndWrite) {
    // 1.5 and 2.25 are exact in binary, so plain equality holds whether the value passes through a
    // float or a double.
    EXPECT_EQ(p->GetReal(Row("a_number")), 1.5);
    p->SetReal(Row("a_number"), 2.25);
    EXPECT_EQ(p->GetReal(Row("a_number")), 2.25);
    EXPECT_EQ(p->GetInteger(Row("b_int")), 7);
    p->SetInteger(Row("b_int"), -3);
    EXPECT_EQ(p->GetInteger(Row("b_int")), -3);
    // Asks the runtime directly, which shows that the setter reached the instance and not just a
    // value kept in the controller.
    EXPECT_EQ(p->GetInstance()->GetMemberInteger(machine.m_pContext, u"b_int", 0), -3);
    EXPECT_FALSE(p->GetBoolean(Row("c_bool")));
    p->SetBoolean(Row("c_bool"), true);
    EXPECT_TRUE(p->GetBoolean(Row("c_bool")));
    // a sequencer gets the value first
    S3DSceneComposer::Sequencer* pSequencer = p->GetOrCreateSequencer(Row("a_number"));
    ASSERT_NE(pSequencer, nullptr);
    p->SetReal(Row("a_number"), 4.0);
    EXPECT_EQ(pSequencer->GetReal(-1), 4.0);
}

// The controller remembers where each row's member lives in the instance;
// a change of the instance's member table (a member removed, another
// defined in its place) is followed, and a write behaves as the runtime's
// SetMemberNumber, a pending exception cleared included.
TEST_F(ProbeFixture, MemberWritesFollowTheInstancesTable) {
    Ondrel::ODContext* pContext = machine.m_pContext;
    Ondrel::ODObject* pInstance = p->GetInstance();
    // The row number is taken once and used to the end: removing or defining a member of the
    // instance does not rebuild the rows, which come from the class.
    const int32_t iNumber = Row("a_number");
    p->SetReal(iNumber, 2.0);
    EXPECT_EQ(p->GetReal(iNumber), 2.0);
    p->SetVector(Row("e_vector"), S3DVector(1, 2, 3));
    EXPECT_EQ(p->GetVector(Row("e_vector")).z, 3.0);

    // RemoveMember returns the removed object to the caller, who has to release it.
    pContext->ReleaseObject(pInstance->RemoveMember(pContext, u"a_number"));
    p->SetReal(iNumber, 3.0);  // no member: nothing written, nothing left pending
    EXPECT_EQ(p->GetReal(iNumber), 0.0);
    EXPECT_EQ(pContext->GetException(), nullptr);

    // The new member may sit elsewhere in the table and is another object, so a remembered place
    // has to be looked up again. Reading 5.0 rather than the 3.0 written in between shows that the
    // dropped write was not kept for later.
    pContext->ReleaseObject(
        pInstance->DefineMember(pContext, u"a_number", pContext->NewNumber(5.0)));
    EXPECT_EQ(p->GetReal(iNumber), 5.0) << "the new member object";
    p->SetReal(iNumber, 7.5);
    Ondrel::ODObject* pMember = pInstance->GetMember(pContext, u"a_number");
    double r = 0.0;
    ASSERT_NE(pMember, nullptr);
    EXPECT_TRUE(pMember->GetDouble(r));
    EXPECT_EQ(r, 7.5);
    // The runtime tells integral numbers from real ones, so a write through SetReal has to leave
    // the member real.
    EXPECT_FALSE(pMember->IsIntegral());
    pContext->ReleaseObject(pMember);

    // The same value is written twice on purpose: 4 and 4.0 compare equal, so a setter that
    // skipped unchanged values would leave the member integral. IsIntegral is what shows the
    // difference.
    p->SetInteger(iNumber, 4);  // the number member turns integral through the runtime
    p->SetReal(iNumber, 4.0);   // and real again
    pMember = pInstance->GetMember(pContext, u"a_number");
    ASSERT_NE(pMember, nullptr);
    EXPECT_FALSE(pMember->IsIntegral());
    pContext->ReleaseObject(pMember);

    pContext->ThrowError(u"pending");
    // Makes sure that an exception really is pending; otherwise the null check after the write
    // would prove nothing.
    ASSERT_NE(pContext->GetException(), nullptr);
    p->SetReal(iNumber, 1.0);
    EXPECT_EQ(pContext->GetException(), nullptr) << "as SetMemberNumber does";
    EXPECT_EQ(p->GetReal(iNumber), 1.0);

    // a structure member removed: its row reads the controller's own value
    pContext->ReleaseObject(pInstance->RemoveMember(pContext, u"e_vector"));
    // The row outlives its member. The write finds neither a member nor a sequencer to take it, so
    // z reads 0 and not 6.
    p->SetVector(Row("e_vector"), S3DVector(4, 5, 6));
    EXPECT_EQ(p->GetVector(Row("e_vector")).z, 0.0) << "no member, no sequencer";
}

TEST_F(ProbeFixture, TextMemberIsReadBackFromItsSequencer) {
    const int32_t i = Row("d_string");
    // A text row starts without a sequencer, which makes the one found after SetString the
    // setter's own work.
    EXPECT_EQ(p->GetSequencer(i), nullptr);
    p->SetString(i, u"hello");
    ASSERT_NE(p->GetSequencer(i), nullptr) << "made by the setter";
    EXPECT_EQ(OndrelText(p->GetString(i)), "hello");
    // The text has to be in two places: GetString answers from the sequencer, while scripts see
    // the member of the instance.
    EXPECT_EQ(p->GetInstance()
                  ->GetMemberString(machine.m_pContext, u"d_string", nullptr)
                  .CompareText(u"hello"),
              0);
}

TEST_F(ProbeFixture, SelectorIsAChoiceOfNames) {
    const int32_t i = Row("m_mode");
    SObjectArray<SString> choices;
    // The annotation holds four elements: A with 1, an enum with num 5 but no name, an element of
    // another kind, and B with 2. Two of them become choices, in the order of the declaration.
    EXPECT_TRUE(p->ListChoices(i, choices));
    ASSERT_EQ(choices.GetLength(), 2u) << "enums without a name and other elements are skipped";
    EXPECT_EQ(OndrelText(choices.GetAt(0)->GetText()), "A");
    EXPECT_EQ(OndrelText(choices.GetAt(1)->GetText()), "B");
    EXPECT_EQ(OndrelText(p->GetString(i)), "A");
    // The setter turns the name into its number and stores that: "B" puts 2 into the int member.
    // GetString goes the other way, from 2 back to "B".
    p->SetString(i, u"B");
    EXPECT_EQ(p->GetInstance()->GetMemberInteger(machine.m_pContext, u"m_mode", 0), 2);
    EXPECT_EQ(OndrelText(p->GetString(i)), "B");
    p->SetString(i, u"C");
    EXPECT_EQ(p->GetInstance()->GetMemberInteger(machine.m_pContext, u"m_mode", 0), 2)
        << "a name outside the list changes nothing";
    // Unlike the plain text row, a selector row gets no sequencer from SetString; its text is
    // worked out from the member's number.
    EXPECT_EQ(p->GetSequencer(i), nullptr);
    // SetInteger does not check the list, so the member can hold a number that no enum names. The
    // getter then answers null, not an empty text or the old name.
    p->SetInteger(i, 9);
    EXPECT_EQ(p->GetString(i), nullptr) << "no name for the value";
    // A row without a selector reports false, even for an int member like the one behind "m_mode".
    EXPECT_FALSE(p->ListChoices(Row("b_int"), choices));
}

TEST_F(ProbeFixture, ColourAndVectorLayouts) {
    // The pointer leads into the live structure, so the test can plant bytes for the getter and
    // see what the setter wrote without fetching it again.
    uint8_t* pColor = Bytes(u"i_color", 4);
    ASSERT_NE(pColor, nullptr);
    const uint8_t bgra[4] = {10, 20, 30, 40};
    std::memcpy(pColor, bgra, 4);
    // Memory order is blue, green, red, alpha, while the vector is red, green, blue: bytes 10, 20,
    // 30, 40 read as (30, 20, 10), and alpha has no place in it.
    const S3DVector c = p->GetVector(Row("i_color"));
    EXPECT_EQ(c.x, 30);
    EXPECT_EQ(c.y, 20);
    EXPECT_EQ(c.z, 10);
    // The same colour is written back, so the colour bytes stay as they were, but alpha goes from
    // 40 to 0: a colour write does not keep the fourth byte.
    p->SetVector(Row("i_color"), S3DVector(30, 20, 10));
    EXPECT_EQ(std::vector<uint8_t>(pColor, pColor + 4), (std::vector<uint8_t>{10, 20, 30, 0}));

    uint8_t* pVector4 = Bytes(u"f_vector4", 16);
    ASSERT_NE(pVector4, nullptr);
    const float w = 7.5f;
    // Byte 12 is where the fourth float starts, after three floats of four bytes. It is planted
    // directly because SetVector carries just three values.
    std::memcpy(pVector4 + 12, &w, 4);
    p->SetVector(Row("f_vector4"), S3DVector(1, 2, 3));
    float f[4];
    std::memcpy(f, pVector4, 16);
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_EQ(f[2], 3.0f);
    EXPECT_EQ(f[3], 7.5f) << "the fourth float is kept";
    const S3DVector v = p->GetVector(Row("f_vector4"));
    EXPECT_EQ(v.y, 2.0);

    // The members are floats and the interface uses doubles. 0.1 has no exact float, so the
    // expected values take the same trip through float and can then be compared exactly.
    p->SetVector(Row("e_vector"), S3DVector(0.1, -2, 1e30));
    const S3DVector e = p->GetVector(Row("e_vector"));
    EXPECT_EQ(e.x, static_cast<double>(0.1f));
    EXPECT_EQ(e.z, static_cast<double>(1e30f));
}

TEST_F(ProbeFixture, MatrixAndQuaternionBesideEigen) {
    // The fixed seed gives the same hundred rotations on each run, so a failing k can be
    // reproduced.
    std::mt19937 rng(110);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    const int32_t iMatrix = Row("h_matrix");
    const int32_t iQuaternion = Row("g_quaternion");
    uint8_t* pQuaternion = Bytes(u"g_quaternion", 16);
    ASSERT_NE(pQuaternion, nullptr);
    for (int k = 0; k < 100; ++k) {
        Eigen::Quaterniond q(d(rng), d(rng), d(rng), d(rng));
        q.normalize();
        const Eigen::Matrix3d e = q.toRotationMatrix();
        S3DMatrix m;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                // Copied with the same row and column order on both sides; a transposed copy would
                // describe the inverse rotation.
                m.m[r][c] = e(r, c);
            }
        }
        // Matrix3D: nine floats row by row
        p->SetMatrix(iMatrix, m);
        const S3DMatrix back = p->GetMatrix(iMatrix);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(back.m[r][c], static_cast<double>(static_cast<float>(e(r, c))));
            }
        }
        // Quaternion: w, x, y, z of the matrix (the sign of w not negative)
        p->SetMatrix(iQuaternion, m);
        float wxyz[4];
        std::memcpy(wxyz, pQuaternion, 16);
        // q and -q describe the same rotation, so the matrix cannot tell which one it came from,
        // and the controller stores the one whose w is not negative. For q = (-0.5, 0.5, 0.5, 0.5)
        // the expected floats are (0.5, -0.5, -0.5, -0.5).
        const double sign = q.w() < 0 ? -1.0 : 1.0;
        EXPECT_NEAR(wxyz[0], sign * q.w(), 1e-6) << k;
        EXPECT_NEAR(wxyz[1], sign * q.x(), 1e-6) << k;
        EXPECT_NEAR(wxyz[2], sign * q.y(), 1e-6) << k;
        EXPECT_NEAR(wxyz[3], sign * q.z(), 1e-6) << k;
        // and read back as Eigen's rotation matrix of the stored floats
        const Eigen::Quaternionf qf(wxyz[0], wxyz[1], wxyz[2], wxyz[3]);
        const Eigen::Matrix3f ef = qf.toRotationMatrix();
        const S3DMatrix r = p->GetMatrix(iQuaternion);
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                EXPECT_NEAR(r.m[a][b], ef(a, b), 1e-5) << k;
            }
        }
    }
    // an unnormalised quaternion is not normalised on reading
    const float twice[4] = {2.0f, 0.0f, 0.0f, 0.0f};
    std::memcpy(pQuaternion, twice, 16);
    // With w = 2 and the rest 0, the first element is w*w = 4. Normalising first would give 1, and
    // so would the form 1 - 2(yy + zz), which presumes unit length.
    EXPECT_EQ(p->GetMatrix(iQuaternion).m[0][0], 4.0);
}

TEST_F(ProbeFixture, TwoAndSixteenRealStructures) {
    const double v2[2] = {0.5, -8};
    // Sizes count the caller's doubles, not the floats of the structure: two values are 16 bytes
    // here though the member holds 8. The return value is the number of bytes taken.
    EXPECT_EQ(p->SetValue(Row("j_vector2"), v2, 16), 16u);
    double back[16] = {};
    EXPECT_EQ(p->GetValue(back, 16, Row("j_vector2")), 16u);
    EXPECT_EQ(back[0], 0.5);
    EXPECT_EQ(back[1], -8.0);
    // 8 bytes would fit the two stored floats, yet the call is refused with 0 because the size
    // must match the two doubles exactly.
    EXPECT_EQ(p->GetValue(back, 8, Row("j_vector2")), 0u) << "the size must be 16";
    double m4[16];
    for (int i = 0; i < 16; ++i) {
        // Multiples of a quarter up to 3.75 are exact as floats, so the doubles come back bit for
        // bit and memcmp can be used.
        m4[i] = i * 0.25;
    }
    EXPECT_EQ(p->SetValue(Row("k_matrix4"), m4, 128), 128u);
    double m4back[16] = {};
    EXPECT_EQ(p->GetValue(m4back, 128, Row("k_matrix4")), 128u);
    EXPECT_EQ(std::memcmp(m4, m4back, sizeof(m4)), 0);
}

TEST_F(ProbeFixture, SameClassKeepsTheInstanceAnotherReplacesIt) {
    ASSERT_TRUE(machine.Run(u"class Other { float z_only; }"));
    // 9.0 differs from the declared 1.5, so an instance that was quietly made anew would show up
    // in the value as well as in the pointer.
    p->SetReal(Row("a_number"), 9.0);
    // Row 2 now carries a sequencer, which must survive the same class name and disappear with
    // another one.
    p->GetOrCreateSequencer(Row("b_int"));
    Ondrel::ODObject* pInstance = p->GetInstance();
    p->SetString(0, u"Probe");
    EXPECT_EQ(p->GetInstance(), pInstance) << "the same class twice";
    EXPECT_EQ(p->GetReal(Row("a_number")), 9.0);
    EXPECT_NE(p->GetSequencer(Row("b_int")), nullptr);

    p->SetString(0, u"Other");
    EXPECT_NE(p->GetInstance(), nullptr);
    ASSERT_EQ(p->GetPropertyCount(), 2);
    EXPECT_EQ(OndrelText(p->GetPropertyKey(1)), "z_only");
    EXPECT_EQ(p->GetSequencer(1), nullptr) << "the old rows' sequencers are gone";
    // "b_int" had its sequencer in row 2. The new class has rows 0 and 1, so this also shows that
    // a row number past the end is answered with null.
    EXPECT_EQ(p->GetSequencer(2), nullptr);

    // An unknown name still counts as a change: the instance and the member rows go, while row 0
    // keeps the text as typed.
    p->SetString(0, u"NoSuchClass");
    EXPECT_EQ(p->GetInstance(), nullptr);
    EXPECT_EQ(p->GetPropertyCount(), 1);
    EXPECT_EQ(OndrelText(p->GetString(0)), "NoSuchClass");
}

TEST_F(ProbeFixture, PrototypeListsOnlyStructureClasses) {
    SObjectArray<SString> choices;
    EXPECT_TRUE(p->ListChoices(0, choices));
    std::vector<std::string> names;
    for (uint32_t i = 0; i < choices.GetLength(); ++i) {
        names.push_back(OndrelText(choices.GetAt(i)->GetText()));
    }
    for (const auto& s : ondrel_test::kStandInStructures) {
        EXPECT_NE(std::find(names.begin(), names.end(), OndrelText(s[0])), names.end())
            << OndrelText(s[0]);
    }
    EXPECT_EQ(std::find(names.begin(), names.end(), "Probe"), names.end());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(OndrelInstance, StructureClassListsItsMembers) {
    OndrelMachine machine;
    ASSERT_TRUE(
        machine.Run(u"struct Pose {\n"
                    u"  // <name>Where</name>\n"
                    u"  Vector3D at;\n"
                    u"  float weight;\n"
                    u"  int flags;\n"
                    u"}\n"));
    OndrelHost host(machine);
    auto* p = host.pController;
    p->SetString(0, u"Pose");
    // Three members and the "prototype" row. The members come in name order here too: "weight" is
    // declared before "flags" but follows it in the rows.
    ASSERT_EQ(p->GetPropertyCount(), 4);
    EXPECT_EQ(OndrelText(p->GetPropertyKey(1)), "at");
    EXPECT_EQ(p->GetPropertyType(1), 2);
    EXPECT_EQ(OndrelText(p->GetPropertyLabel(1)), "Where");
    EXPECT_EQ(OndrelText(p->GetPropertyKey(2)), "flags");
    EXPECT_EQ(p->GetPropertyType(2), 7);
    EXPECT_EQ(OndrelText(p->GetPropertyKey(3)), "weight");
    EXPECT_EQ(p->GetPropertyType(3), 6);
}

TEST(OndrelInstance, WithoutOwnerOrEnvironmentPropertiesArePlain) {
    OndrelMachine machine;
    ASSERT_TRUE(machine.Run(kProbeClass));
    // no owner
    S3DSceneComposer::OndrelInstance alone;
    EXPECT_EQ(OndrelText(alone.GetTypeKey()), "ondrel_instance");
    EXPECT_EQ(alone.GetPropertyCount(), 1);
    EXPECT_EQ(OndrelText(alone.GetPropertyKey(0)), "prototype");
    EXPECT_EQ(OndrelText(alone.GetPropertyLabel(0)), "???");
    // Without an owner there is no way to reach a script environment, so the text is stored and
    // nothing is looked up.
    alone.SetString(0, u"Probe");
    EXPECT_EQ(alone.GetInstance(), nullptr);
    EXPECT_EQ(alone.GetPropertyCount(), 1);
    SObjectArray<SString> choices;
    EXPECT_FALSE(alone.ListChoices(0, choices));
    EXPECT_EQ(OndrelText(alone.GetString(0)), "Probe");
    EXPECT_EQ(alone.GetSequencer(0), nullptr) << "row 0's sequencer is not touched";

    // an owner whose composition has no environment: the rows stay plain
    S3DSceneComposer::Composition composition;
    // The composition takes the item and the item takes the controller, so neither is deleted
    // here.
    auto* pItem = new S3DSceneComposer::CameraSerializer();
    composition.AddItem(&composition, pItem, u"host");
    auto* p = new S3DSceneComposer::OndrelInstance();
    pItem->AddController(p);
    p->SetString(0, u"Probe");
    EXPECT_EQ(p->GetInstance(), nullptr);
    EXPECT_EQ(p->GetClass(), nullptr);
    // the environment arrives: the same text looks the class up again
    composition.GetCompositionInfo()->m_pScriptEnvironment = machine.m_pEnvironment.get();
    // Repeating a class name normally keeps things as they are. Here the first attempt found no
    // class, so the repeat must not be taken for "unchanged".
    p->SetString(0, u"Probe");
    EXPECT_NE(p->GetInstance(), nullptr);
    EXPECT_GT(p->GetPropertyCount(), 10);
    composition.GetCompositionInfo()->m_pScriptEnvironment = nullptr;
}

TEST(OndrelInstance, ShortStructureBuffersAreNotTouched) {
    OndrelMachine machine;
    // a member whose class is Vector3D but whose window is too short
    ASSERT_TRUE(machine.Run(u"class Short { Vector3D v; RGBColor c; Matrix3D m; }"));
    OndrelHost host(machine);
    auto* p = host.pController;
    p->SetString(0, u"Short");
    // The three members have no initial value, yet their declared structure classes still give
    // them rows; what they lack is a buffer behind the structure.
    ASSERT_NE(p->GetInstance(), nullptr);
    const int32_t iVector = p->FindProperty(u"v");
    const int32_t iMatrix = p->FindProperty(u"m");
    ASSERT_GT(iVector, 0);
    // a null structure (no buffer), then one whose window claims the bytes
    // that no buffer holds: not read or written; the getters fall through,
    // a Matrix3D reads as zero
    for (int32_t i = 0; i < 2; ++i) {
        if (i == 1) {
            for (const char16_t* pwszMember : {u"v", u"m", u"c"}) {
                Ondrel::ODObject* pMember =
                    p->GetInstance()->GetMember(machine.m_pContext, pwszMember);
                auto* pPointer = vslDynamicCast<Ondrel::ODStructuredPointer>(
                    pMember != nullptr ? pMember->Dereference() : nullptr);
                ASSERT_NE(pPointer, nullptr);
                // 64 exceeds what all three structures need (12 bytes for Vector3D, 36 for
                // Matrix3D, 4 for RGBColor), so a test of the length alone would pass. The absent
                // buffer itself has to be noticed.
                pPointer->m_nLength = 64;
                machine.m_pContext->ReleaseObject(pMember);
            }
        }
        p->SetVector(iVector, S3DVector(1, 2, 3));
        const S3DVector v = p->GetVector(iVector);
        // 0 and not the 1 just written: the write was dropped, and the controller kept no copy of
        // it.
        EXPECT_EQ(v.x, 0.0);
        p->SetMatrix(iMatrix, S3DMatrix());
        const S3DMatrix m = p->GetMatrix(iMatrix);
        EXPECT_EQ(m.m[0][0], 0.0) << "a Matrix3D without its bytes reads as zero";
        p->SetVector(p->FindProperty(u"c"), S3DVector(1, 2, 3));
        EXPECT_EQ(p->GetVector(p->FindProperty(u"c")).x, 0.0);
    }
}

TEST(OndrelInstance, RegisteredAndLoadedFromADocument) {
    // Creation by name works through the object registry, so this covers the registration of the
    // class; the caller owns the result.
    std::unique_ptr<VSLObject> pObject(
        MGLObject::CreateObject(u"MirelGL::S3DSceneComposer::OndrelInstance"));
    ASSERT_NE(pObject, nullptr);
    EXPECT_NE(vslDynamicCast<S3DSceneComposer::OndrelInstance>(pObject.get()), nullptr);

    OndrelMachine machine;
    ASSERT_TRUE(machine.Run(kProbeClass));
    OndrelHost host(machine);
    host.pController->SetString(0, u"Probe");
    // Both values differ from the declared defaults, 1.5 and "A", so the document has something of
    // the instance's own to carry.
    host.pController->SetReal(host.pController->FindProperty(u"a_number"), 3.5);
    host.pController->SetString(host.pController->FindProperty(u"m_mode"), u"B");
    SSystem::SXMLDocument written;
    ASSERT_EQ(host.composition.WriteDocument(written), 0);
    S3DCompositionLoader loader;
    // Comes before Load, so that the loader knows the script controller's kind when it meets one
    // in the document.
    S3DRegisterComposerScriptKinds(loader);
    std::unique_ptr<S3DSceneComposer::Composition> q(loader.Load(written));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(loader.GetErrorCount(), 0u);
    // without an environment the loaded controller keeps the member
    // elements as unknown elements and writes them back
    SSystem::SXMLDocument again;
    ASSERT_EQ(q->WriteDocument(again), 0);
    SString a;
    SString b;
    written.ToString(a);
    again.ToString(b);
    // The complete texts are compared, so the member elements must come back with the same content
    // and in the same order, although the second composition never had a class to explain them.
    EXPECT_EQ(OndrelText(a.GetText()), OndrelText(b.GetText()));
}

}  // namespace
