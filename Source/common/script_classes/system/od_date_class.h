// "Date": a local date and time without a zone, counted in milliseconds from
// 1970-01-01 00:00 local time.
//
//   Date d = new Date(86400000 + 3723004);
//   print(d);                         // 1970/01/02 01:02:03.004
//   d.setDate(32);                    // day numbers carry: 1970/02/01
//   if (d > new Date(0)) print(d.getTime());
//
// Each value is an ODDate holding one DATE_TIME record. It converts to an
// integer (its millisecond value) and to text, compares with other dates
// through the comparison operators, and takes a Date or a millisecond value
// by assignment.
#pragma once

#include <cstdint>

#include "common/script/od_class.h"
#include "common/script/od_object.h"
#include "common/system/s_date_time.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;

// One Date value. Type id 15.
class QGX_EXPORT ODDate : public ODObject {
    VSL_DECLARE_DYNAMIC(ODDate)
public:
    // The local time now.
    explicit ODDate(ODClass* pClass);
    ODDate(ODClass* pClass, const SSystem::DATE_TIME& dt);
    ~ODDate() override;

    const char16_t* GetTypeName() override;
    // The millisecond value.
    bool GetInteger(int64_t& nValue) override;
    // "%04d/%02d/%02d %02d:%02d:%02d.%03d".
    bool ToString(SSystem::SString& strText) override;
    // Another Date with the same fields (the weekday not compared).
    bool Equals(ODObject* pOther) override;
    ODObject* Duplicate(ODContext* pContext) override;
    ODObject* Clone(ODContext* pContext) override;

    // Against another Date (dereferenced) by DATE_TIME::Compare; false for
    // any other operand.
    ODObject* IsEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsNotEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsGreaterOrEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsGreater(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsLessOrEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsLess(ODContext* pContext, ODObject* pRight) override;
    // From a Date: its record; from a value with an integer: that millisecond
    // value; else "Date へ代入できません". Returns this with one more count.
    ODObject* Assign(ODContext* pContext, ODObject* pRight) override;

    // The date and time taken as UTC: milliseconds from 1970-01-01 00:00.
    int64_t GetMilliseconds() const;
    // The inverse, for any value: days by floor division, so that a time
    // before 1970 has its time fields in range.
    void SetMilliseconds(int64_t nValue);
    // Year, month and day through day numbers (out-of-range values carry);
    // weekday set, time kept.
    void SetDate(int32_t nYear, int32_t nMonth, int32_t nDay);

    SSystem::DATE_TIME m_dt{};

private:
    // Compare with a Date operand; false when the operand is no Date.
    bool CompareWith(ODObject* pRight, int32_t& nOrder) const;
};

// "Date": the methods over ODDate values.
class QGX_EXPORT ODDateClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODDateClass)
public:
    ODDateClass(ODClass* pClassOfClass, const char16_t* pwszName = u"Date");
    ~ODDateClass() override;
    // The prototype becomes a Date of the local time now; then the methods.
    void DefineMembers(ODContext* pContext) override;

    // The Date behind `this`, or null after raising
    // "this が Date ではありません" (unless one is pending).
    static ODDate* CheckThis(ODContext* pContext, ODObject* pThis);
    // A new Date of the class "Date" holding the record (one reference for
    // the caller), or null when the class is unknown.
    static ODObject* NewDate(ODContext* pContext, const SSystem::DATE_TIME& dt);
};

}  // namespace Ondrel
