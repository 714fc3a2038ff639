// "Date": the script cases run by ondrel_run (text form, fields, carries,
// comparisons, the zone offset), the assignment operator, and the round trip
// of random millisecond values through the fields and the text form.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>

#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_member_array.h"
#include "common/script/od_number.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_script_class_library.h"
#include "common/script_classes/script_class_test_support.h"
#include "common/script_classes/system/od_date_class.h"
#include "common/system/s_date_time.h"
#include "common/system/s_string.h"

using namespace Ondrel;
using ScriptClassTest::RunScriptCases;
using SSystem::SString;

// The cases start from few dates so that a carry can be worked out by hand. 979516800000 is
// 2001-01-15 00:00: setDate(32) is the 31 days of January plus 1, hence February 1, and setDate(0)
// is one day before January 1. Script months count from 0, so setMonth(13) is one year plus month
// 1, February 2002, and setMonth(35) is two years plus month 11, December 2003. setHours and
// setMinutes do not carry, so 25:61 stays visible in the text.
TEST(ODDateClassScript, FieldsTextAndCarries) {
    // The last case goes below zero. 366 days back from 1970-01-01 is 1968-12-31, and another
    // 1:02:03.004 gives 1968-12-30 22:57:56.996; getTime must return the same -31626123004. In the
    // compareTo case the years 2001 and 2000 decide with 1, although month and day differ the
    // other way, and May against January in one year gives 4.
    RunScriptCases({
        {"the value 0 is a Thursday", "Date d = new Date(0);\nprint(d, d.getDay(), d.getTime());\n",
         "1970/01/01 00:00:00.000 4 0\n", ""},
        {"one day and 1:02:03.004",
         "Date d = new Date(86400000 + 3723004);\n"
         "print(d, d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds(), d.getTime());\n",
         "1970/01/02 01:02:03.004 2 1 2 3 90123004\n", ""},
        {"getYear and getMonth count from 1900 and from January",
         "Date d = new Date(1709251200000);\n"  // 2024-03-01
         "print(d, d.getYear(), d.getMonth(), d.getFullYear());\n",
         "2024/03/01 00:00:00.000 124 2 2024\n", ""},
        {"setMonth 2 on a January date keeps the day",
         "Date d = new Date(979516800000);\n"  // 2001-01-15
         "d.setMonth(2);\nprint(d, d.getDay());\n",
         "2001/03/15 00:00:00.000 4\n", ""},
        {"setDate 32 carries into February, 0 is the previous month's last day",
         "Date d = new Date(979516800000);\nd.setDate(32);\nprint(d);\n"
         "d = new Date(979516800000);\nd.setDate(0);\nprint(d, d.getDay());\n",
         "2001/02/01 00:00:00.000\n2000/12/31 00:00:00.000 0\n", ""},
        {"month 13 runs into the next year; setYear and setFullYear",
         "Date d = new Date(979516800000);\nd.setMonth(12);\nprint(d);\n"
         "d.setYear(99);\nprint(d);\nd.setFullYear(2004);\nprint(d, d.getDay());\n",
         "2002/01/15 00:00:00.000\n1999/01/15 00:00:00.000\n2004/01/15 00:00:00.000 4\n", ""},
        {"months past December carry whole years and keep the month",
         "Date d = new Date(979516800000);\nd.setMonth(13);\nprint(d);\n"
         "d = new Date(979516800000);\nd.setMonth(24);\nprint(d);\n"
         "d = new Date(979516800000);\nd.setMonth(35);\nprint(d);\n",
         "2002/02/15 00:00:00.000\n2003/01/15 00:00:00.000\n2003/12/15 00:00:00.000\n", ""},
        {"setHours 25 is stored as it is, without a day change",
         "Date d = new Date(979516800000);\nd.setHours(25);\nd.setMinutes(61);\n"
         "d.setSeconds(7);\nprint(d);\n",
         "2001/01/15 25:61:07.000\n", ""},
        {"setTime and the long constructor agree",
         "Date d = new Date();\nd.setTime(951782400123);\nprint(d, d.getTime());\n",
         "2000/02/29 00:00:00.123 951782400123\n", ""},
        {"compareTo gives the difference of the first unequal field",
         "Date a = new Date(978307200000);\nDate b = new Date(978220800000);\n"    // 2001-01-01,
                                                                                   // 2000-12-31
         "Date m5 = new Date(957139200000);\nDate m1 = new Date(946684800000);\n"  // 2000-05-01,
                                                                                   // 2000-01-01
         "print(a.compareTo(b), b.compareTo(a), m5.compareTo(m1), a.compareTo(a));\n",
         "1 -1 4 0\n", ""},
        {"comparison operators between different objects",
         "Date x = new Date(5);\nDate y = new Date(5);\nDate z = new Date(6);\n"
         "print(x == y, x != y, x < y, x <= y, x >= y, x > y);\n"
         "print(x == z, x != z, x < z, x <= z, x >= z, x > z);\n",
         "true false false true true false\nfalse true true true false false\n", ""},
        {"a value before 1970 keeps its fields in range and round-trips",
         "Date d = new Date(-1);\nprint(d, d.getTime(), d.getDay());\n"
         "d = new Date(-86400000 * 366 - 3723004);\nprint(d, d.getTime());\n",
         "1969/12/31 23:59:59.999 -1 3\n1968/12/30 22:57:56.996 -31626123004\n", ""},
    });
}

// The offset is in minutes and counts from local time to UTC, so nine hours east of UTC is -(9 *
// 60) = -540. Japan keeps no daylight saving time, so the result for the current time does not
// depend on the day of the run.
TEST(ODDateClassScript, TimezoneOffsetUnderTZ) {
    RunScriptCases({{"UTC+9 is -540", "print(new Date().getTimezoneOffset());\n", "-540\n", ""}},
                   {"TZ=Asia/Tokyo"});
    // The zone is given for a whole RunScriptCases call, not for one case, so a second zone takes
    // a second call.
    RunScriptCases({{"UTC is 0", "print(new Date(0).getTimezoneOffset());\n", "0\n", ""}},
                   {"TZ=UTC"});
}

namespace {

// This fixture runs a virtual machine inside the test process, so a test can call ODDate directly
// and look at m_dt, which script output cannot show. Googletest builds a new fixture object for
// each test, so neither objects nor a pending exception pass from one test to the next.
class DateMachine : public testing::Test {
protected:
    // The context is fetched after Initialize, and NewDate depends on it. The library is
    // registered first so that "Date" is known by the time NewObject asks for it.
    void SetUp() override {
        odRegisterScriptClassLibrary();
        m_vm.Initialize(0x01);
        m_pContext = m_vm.GetMainContext();
    }
    // Returns null when the object cannot be made or is no ODDate, so callers assert on the result
    // before using it. The caller holds the reference and gives it back with ReleaseObject.
    ODDate* NewDate(int64_t nValue) {
        ODObject* pObject = m_pContext->NewObject(u"Date");
        auto* pDate = pObject != nullptr ? vslDynamicCast<ODDate>(pObject->Dereference()) : nullptr;
        if (pDate != nullptr) {
            pDate->SetMilliseconds(nValue);
        }
        return pDate;
    }
    ODVirtualMachine m_vm;
    ODContext* m_pContext = nullptr;
};

}  // namespace

TEST_F(DateMachine, AssignmentTakesDatesAndMilliseconds) {
    ODDate* pDate = NewDate(0);
    ODDate* pOther = NewDate(86400000);
    ASSERT_NE(pDate, nullptr);
    ASSERT_NE(pOther, nullptr);

    // On success Assign returns the target itself with a reference of its own: pResult is released
    // below, yet pDate stays in use and is released once more at the end of the test.
    ODObject* pResult = pDate->Assign(m_pContext, pOther);
    EXPECT_EQ(pResult, pDate);
    EXPECT_EQ(pDate->GetMilliseconds(), 86400000);
    m_pContext->ReleaseObject(pResult);
    // Two distinct objects are compared here, so Equals has to go by the value, 86400000 in both.
    EXPECT_TRUE(pDate->Equals(pOther));

    ODObject* pValue = m_pContext->NewInteger(1234, ODInteger::widthS64);
    pResult = pDate->Assign(m_pContext, pValue);
    EXPECT_EQ(pResult, pDate);
    EXPECT_EQ(pDate->GetMilliseconds(), 1234);
    m_pContext->ReleaseObject(pResult);
    m_pContext->ReleaseObject(pValue);

    // An array is neither: the error, and the date unchanged.
    ODObject* pText = m_pContext->NewArray(3, nullptr);
    // A refused assignment returns null and leaves its exception pending in the context, so there
    // is no result to release. The value is read again below to show that it is still 1234 and was
    // not partly overwritten.
    EXPECT_EQ(pDate->Assign(m_pContext, pText), nullptr);
    ODObject* pError = m_pContext->GetException();
    ASSERT_NE(pError, nullptr);
    SString strError;
    pError->ToString(strError);
    EXPECT_TRUE(strError == u"Date へ代入できません");
    // The loop below expects GetException to be null after each operator, so this error has to be
    // cleared first.
    m_pContext->ClearException();
    EXPECT_EQ(pDate->GetMilliseconds(), 1234);

    // Operators against a value that is no Date give false, never an error.
    for (ODObject* (ODObject::*pfn)(ODContext*, ODObject*) :
         {&ODObject::IsEqual, &ODObject::IsGreater, &ODObject::IsLess, &ODObject::IsGreaterOrEqual,
          &ODObject::IsLessOrEqual, &ODObject::IsNotEqual}) {
        // The number equals the date's own 1234 milliseconds. If the operators compared by value,
        // IsEqual, IsGreaterOrEqual and IsLessOrEqual would be true; false shows that the type
        // decides. IsNotEqual gives false as well, so with a foreign type it is not the opposite
        // of IsEqual.
        ODObject* pNumber = m_pContext->NewInteger(1234, ODInteger::widthS64);
        ODObject* pAnswer = (pDate->*pfn)(m_pContext, pNumber);
        ASSERT_NE(pAnswer, nullptr);
        EXPECT_FALSE(pAnswer->IsTrue());
        EXPECT_EQ(m_pContext->GetException(), nullptr);
        m_pContext->ReleaseObject(pAnswer);
        m_pContext->ReleaseObject(pNumber);
    }

    // A method called on a value that is no Date.
    ODClass* pClass = m_pContext->FindClass(u"Date");
    ASSERT_NE(pClass, nullptr);
    ODFunctionObject* pGetTime = nullptr;
    // The search goes by name through the class's method table and skips null entries. pGetTime
    // stays null if nothing matches, which the assertion after the loop catches.
    for (uint32_t i = 0; i < pClass->m_methods.GetCount(); ++i) {
        ODMember* pMember = pClass->m_methods.GetAt(i);
        if (pMember != nullptr && pMember->m_strName == u"getTime") {
            pGetTime = vslDynamicCast<ODFunctionObject>(pMember->m_pValue);
        }
    }
    ASSERT_NE(pGetTime, nullptr);
    // The native function is called directly because a normal call on an array would look in the
    // array's class and not reach Date's getTime. pText serves as the wrong this, which is why the
    // array is kept until after this check.
    EXPECT_EQ(pGetTime->GetPrototype(0)->m_pfnNative(m_pContext, nullptr, pText, nullptr, 0),
              nullptr);
    ASSERT_NE(m_pContext->GetException(), nullptr);
    m_pContext->GetException()->ToString(strError);
    EXPECT_TRUE(strError == u"this が Date ではありません");
    m_pContext->ClearException();
    m_pContext->ReleaseObject(pText);
    m_pContext->ReleaseObject(pDate);
    m_pContext->ReleaseObject(pOther);
}

// The range of 10^13 milliseconds is about 317 years to each side of 1970, roughly 1653 to 2286,
// so years keep four digits and about half the values are negative.
TEST_F(DateMachine, RandomValuesRoundTripThroughFieldsAndText) {
    // The fixed seed makes a failing value come back on the next run with the same standard
    // library.
    std::mt19937_64 random(20261215);
    std::uniform_int_distribution<int64_t> values(-10'000'000'000'000LL, 10'000'000'000'000LL);
    ODDate* pDate = NewDate(0);
    ASSERT_NE(pDate, nullptr);
    for (int i = 0; i < 20000; ++i) {
        // The first two rounds take the ends of the range, which random draws would hardly ever
        // hit.
        const int64_t v = i == 0   ? -10'000'000'000'000LL
                          : i == 1 ? 10'000'000'000'000LL
                                   : values(random);
        pDate->SetMilliseconds(v);
        int64_t nBack = 0;
        ASSERT_TRUE(pDate->GetInteger(nBack));
        ASSERT_EQ(nBack, v);
        const SSystem::DATE_TIME& dt = pDate->m_dt;
        // Upper limits are enough to catch a wrong split of a negative value: a remainder of -1
        // kept in 16 unsigned bits reads as 65535, well above each limit.
        ASSERT_LE(dt.m_nHour, 23);
        ASSERT_LE(dt.m_nMinute, 59);
        ASSERT_LE(dt.m_nSecond, 59);
        ASSERT_LE(dt.m_nMillisecond, 999);
        SString strText;
        ASSERT_TRUE(pDate->ToString(strText));
        // The converted text may lie in this buffer, so the buffer has to outlive the scan and the
        // failure message that use pszText.
        SSystem::SArray<uint8_t> bytes;
        const char* pszText = reinterpret_cast<const char*>(strText.ToAnsi(bytes));
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
        // %d reads decimal even with leading zeros, so "08" is 8. The result 7 means that each
        // field of the text was found.
        ASSERT_EQ(std::sscanf(pszText, "%d/%d/%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms), 7)
            << pszText;
        EXPECT_EQ(y, dt.m_nYear);
        EXPECT_EQ(mo, dt.m_nMonth);
        EXPECT_EQ(d, dt.m_nDay);
        EXPECT_EQ(h, dt.m_nHour);
        EXPECT_EQ(mi, dt.m_nMinute);
        EXPECT_EQ(s, dt.m_nSecond);
        EXPECT_EQ(ms, dt.m_nMillisecond);
        // The fields alone give the value back.
        ODDate* pCopy = NewDate(0);
        ASSERT_NE(pCopy, nullptr);
        // SetDate takes the month as the text shows it, counted from 1, unlike the script's
        // setMonth. The four time fields are then written one by one, so nothing of the copy's
        // starting value 0 remains.
        pCopy->SetDate(y, mo, d);
        pCopy->m_dt.m_nHour = static_cast<uint16_t>(h);
        pCopy->m_dt.m_nMinute = static_cast<uint16_t>(mi);
        pCopy->m_dt.m_nSecond = static_cast<uint16_t>(s);
        pCopy->m_dt.m_nMillisecond = static_cast<uint16_t>(ms);
        EXPECT_EQ(pCopy->GetMilliseconds(), v);
        // Released in each round, otherwise up to 20000 copies would pile up in the machine.
        m_pContext->ReleaseObject(pCopy);
    }
    m_pContext->ReleaseObject(pDate);
}
