// "Date": the value, its conversions and operators, and the methods.
#include "common/script_classes/system/od_date_class.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "common/base/vsl_object.h"
#include "common/script/od_context.h"
#include "common/script_classes/od_class_binding.h"
#include "common/system/s_date_time.h"
#include "common/system/s_string.h"
#include "common/system/s_system_info.h"

// Implements the script's date value as a calendar record, from which the count of milliseconds
// since 1970-01-01 is worked out when asked for. Changes of the date go through day numbers, so
// year, month and day are rewritten together, while the clock setters write single fields. The
// comparison operators share CompareWith, which also tells whether the other operand is a date at
// all. Script methods reach the record through CheckThis, and the getters and setters are two
// templates with one instance for each field in the method table. No time zone enters the
// conversions: the count is taken from the fields as they stand.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODDate, "Ondrel::ODDate", Ondrel::ODObject)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODDateClass, "Ondrel::ODDateClass", Ondrel::ODClass)

namespace Ondrel {

using SSystem::DATE_TIME;
using SSystem::SString;

namespace {

// Each day counts as 24 hours, so clock changes and leap seconds play no part in the conversions.
constexpr int64_t kDateMillisecondsPerDay = 86400000;

// Day number of 1970-01-01.
int64_t DateEpochDay() {
    // Worked out once, on the first call. The value is subtracted in one direction and added back
    // in the other, so the day on which the day numbers themselves begin does not matter.
    static const int64_t s_nEpoch = vslDateToDayNumber(1970, 1, 1);
    return s_nEpoch;
}

// The operand as a Date, or null.
ODDate* DateOperand(ODObject* pValue) {
    // Following the reference first lets a variable that holds a Date serve as well as the Date
    // itself. Null and objects of other types give null, and the callers decide what that means.
    ODObject* pTarget = pValue != nullptr ? pValue->Dereference() : nullptr;
    return pTarget != nullptr ? vslDynamicCast<ODDate>(pTarget) : nullptr;
}

}  // namespace

// --- ODDate ---

ODDate::ODDate(ODClass* pClass) : ODObject(pClass, typeOther) {
    // Without a value the date starts at the current local time.
    m_dt.LoadLocalTime();
}

ODDate::ODDate(ODClass* pClass, const DATE_TIME& dt) : ODObject(pClass, typeOther), m_dt(dt) {}

ODDate::~ODDate() = default;

const char16_t* ODDate::GetTypeName() {
    return u"Date";
}

// Adds whole days since the epoch and the time of day. For 1970-01-02 01:00:00.500 that is
// 86400000 + 3600000 + 500 = 90000500; dates before 1970 come out negative.
int64_t ODDate::GetMilliseconds() const {
    const int64_t nDays =
        vslDateToDayNumber(m_dt.m_nYear, m_dt.m_nMonth, m_dt.m_nDay) - DateEpochDay();
    // The sum needs 64 bits: 25 days are already 2160000000 milliseconds, more than a 32-bit int
    // can hold.
    return nDays * kDateMillisecondsPerDay + int64_t{m_dt.m_nHour} * 3600000 +
           int64_t{m_dt.m_nMinute} * 60000 + int64_t{m_dt.m_nSecond} * 1000 +
           int64_t{m_dt.m_nMillisecond};
}

// The reverse of GetMilliseconds, which replaces every part of the date and the time.
void ODDate::SetMilliseconds(int64_t nValue) {
    // Floor division: the rest is always 0 to one day less a millisecond.
    int64_t nDays = nValue / kDateMillisecondsPerDay;
    // C++ division rounds toward zero, so a negative value leaves a negative rest. For -1 the days
    // are 0 and the rest -1; the correction makes them -1 and 86399999, which is 1969-12-31
    // 23:59:59.999.
    int64_t nRest = nValue % kDateMillisecondsPerDay;
    if (nRest < 0) {
        nRest += kDateMillisecondsPerDay;
        --nDays;
    }
    m_dt.SetDayNumber(DateEpochDay() + nDays);
    // The units are peeled off the rest. With 3600500 left, the milliseconds are 500, the seconds
    // 3600 % 60 = 0, the minutes 60 % 60 = 0 and the hour 1.
    m_dt.m_nMillisecond = static_cast<uint16_t>(nRest % 1000);
    m_dt.m_nSecond = static_cast<uint16_t>((nRest / 1000) % 60);
    m_dt.m_nMinute = static_cast<uint16_t>((nRest / 60000) % 60);
    // No remainder is needed here: the rest is less than a day, so the hour is 23 at most.
    m_dt.m_nHour = static_cast<uint16_t>(nRest / 3600000);
}

void ODDate::SetDate(int32_t nYear, int32_t nMonth, int32_t nDay) {
    // Months past December run into the next years (month 13 is January of
    // the next year, month 14 its February, month 25 January of the year
    // after); the day number function adds nothing for them itself. Months
    // below 1 count as January there already.
    if (nMonth > 12) {
        // Taking one off first keeps December in its own year: month 24 carries 23 / 12 = 1 year
        // and month 25 carries 24 / 12 = 2. The sum is made in 64 bits and capped, so a year near
        // the limit does not overflow.
        const int64_t nCarried = int64_t(nYear) + (int64_t(nMonth) - 1) / 12;
        nYear = int32_t(std::min<int64_t>(nCarried, INT32_MAX));
        // Must follow the carry, which needs the month as it was passed in. Month 25 becomes 24 %
        // 12 + 1 = 1.
        nMonth = (nMonth - 1) % 12 + 1;
    }
    // Going by way of the day number keeps the date fields consistent with each other.
    m_dt.SetDayNumber(vslDateToDayNumber(nYear, nMonth, nDay));
}

// Lets a Date stand where an integer is wanted, as the same count that getTime returns. It cannot
// fail.
bool ODDate::GetInteger(int64_t& nValue) {
    nValue = GetMilliseconds();
    return true;
}

// Gives text such as "1970/01/02 01:00:00.500". The widths are minimums, and snprintf cuts off
// anything beyond the buffer.
bool ODDate::ToString(SString& strText) {
    char text[64];
    std::snprintf(text, sizeof(text), "%04d/%02d/%02d %02d:%02d:%02d.%03d", int{m_dt.m_nYear},
                  int{m_dt.m_nMonth}, int{m_dt.m_nDay}, int{m_dt.m_nHour}, int{m_dt.m_nMinute},
                  int{m_dt.m_nSecond}, int{m_dt.m_nMillisecond});
    strText = SString(text);
    return true;
}

// False means that the operand is not a Date, and nOrder is then left alone. Otherwise nOrder is
// negative, zero or positive as this date is earlier than, equal to or later than the other.
bool ODDate::CompareWith(ODObject* pRight, int32_t& nOrder) const {
    ODDate* pOther = DateOperand(pRight);
    if (pOther == nullptr) {
        return false;
    }
    nOrder = m_dt.Compare(pOther->m_dt);
    return true;
}

bool ODDate::Equals(ODObject* pOther) {
    int32_t nOrder = 0;
    return CompareWith(pOther, nOrder) && nOrder == 0;
}

// The record is copied by value, so later changes to one date do not show in the other.
ODObject* ODDate::Duplicate(ODContext*) {
    return new ODDate(m_pClass, m_dt);
}

ODObject* ODDate::Clone(ODContext* pContext) {
    return Duplicate(pContext);
}

// An operand that is not a Date gives false here and in the five operators below, without an
// error, because each of them needs CompareWith to succeed first.
ODObject* ODDate::IsEqual(ODContext* pContext, ODObject* pRight) {
    int32_t nOrder = 0;
    return pContext->NewBoolean(CompareWith(pRight, nOrder) && nOrder == 0);
}

// Not the plain negation of IsEqual: against something that is not a Date, both are false.
ODObject* ODDate::IsNotEqual(ODContext* pContext, ODObject* pRight) {
    int32_t nOrder = 0;
    return pContext->NewBoolean(CompareWith(pRight, nOrder) && nOrder != 0);
}

ODObject* ODDate::IsGreaterOrEqual(ODContext* pContext, ODObject* pRight) {
    int32_t nOrder = 0;
    return pContext->NewBoolean(CompareWith(pRight, nOrder) && nOrder >= 0);
}

ODObject* ODDate::IsGreater(ODContext* pContext, ODObject* pRight) {
    int32_t nOrder = 0;
    return pContext->NewBoolean(CompareWith(pRight, nOrder) && nOrder > 0);
}

ODObject* ODDate::IsLessOrEqual(ODContext* pContext, ODObject* pRight) {
    int32_t nOrder = 0;
    return pContext->NewBoolean(CompareWith(pRight, nOrder) && nOrder <= 0);
}

ODObject* ODDate::IsLess(ODContext* pContext, ODObject* pRight) {
    int32_t nOrder = 0;
    return pContext->NewBoolean(CompareWith(pRight, nOrder) && nOrder < 0);
}

// Takes another Date or anything that yields an integer, which is read as milliseconds since
// 1970-01-01.
ODObject* ODDate::Assign(ODContext* pContext, ODObject* pRight) {
    ODObject* pValue = pRight != nullptr ? pRight->Dereference() : nullptr;
    int64_t nValue = 0;
    // The Date test comes first, because a Date also answers GetInteger; copying the record avoids
    // converting there and back.
    if (ODDate* pOther = DateOperand(pValue)) {
        m_dt = pOther->m_dt;
    } else if (pValue != nullptr && pValue->GetInteger(nValue)) {
        SetMilliseconds(nValue);
    } else {
        // The record has not been touched on this path, so the old value survives a failed
        // assignment.
        pContext->ThrowError(u"Date へ代入できません");
        return nullptr;
    }
    // The result is this object itself, so it gets one more reference for the caller to release.
    AddRef(this);
    return this;
}

// --- methods ---

namespace {

// Overwrites whatever time the object came with, so that the date stands for the moment of
// construction.
ODObject* DateConstruct(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    if (ODDate* pDate = ODDateClass::CheckThis(pContext, pThis)) {
        pDate->m_dt.LoadLocalTime();
    }
    return nullptr;
}

ODObject* DateConstructValue(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    if (ODDate* pDate = ODDateClass::CheckThis(pContext, pThis)) {
        // A missing argument counts as 0, which is midnight on 1970-01-01.
        pDate->SetMilliseconds(odArgInteger(ppArgs, nArgCount, 0, 0));
    }
    return nullptr;
}

ODObject* DateCompareTo(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                        int32_t nArgCount) {
    ODDate* pDate = ODDateClass::CheckThis(pContext, pThis);
    if (pDate == nullptr) {
        return nullptr;
    }
    ODDate* pOther = DateOperand(odArgument(ppArgs, nArgCount, 0));
    // Unlike the operators, which answer false, a method call with something that is not a Date is
    // an error, since no order could be returned for it.
    if (pOther == nullptr) {
        odThrowArgumentClassError(pContext, u"Date", u"compareTo", u"Date");
        return nullptr;
    }
    return odNewInteger(pContext, pDate->m_dt.Compare(pOther->m_dt));
}

// The getters: one field of the record, offset as the method gives it.
enum DateField {
    // These values are template arguments, so each table entry gets its own instance of DateGet or
    // DateSet. fieldDay is used by a getter only.
    fieldDate,
    fieldDay,
    fieldHours,
    fieldMinutes,
    fieldMonth,
    fieldSeconds,
    fieldYear,
    fieldFullYear,
    fieldTime,
};

template <DateField kField>
ODObject* DateGet(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODDate* pDate = ODDateClass::CheckThis(pContext, pThis);
    if (pDate == nullptr) {
        return nullptr;
    }
    const DATE_TIME& dt = pDate->m_dt;
    int64_t nValue = 0;
    // kField is fixed for each instance, so one call only ever takes one branch.
    switch (kField) {
        case fieldDate:
            nValue = dt.m_nDay;
            break;
        case fieldDay:
            nValue = dt.m_nDayOfWeek;
            break;
        case fieldHours:
            nValue = dt.m_nHour;
            break;
        case fieldMinutes:
            nValue = dt.m_nMinute;
            break;
        case fieldMonth:
            // Scripts count months from 0: December, 12 in the record, is returned as 11.
            nValue = int64_t{dt.m_nMonth} - 1;
            break;
        case fieldSeconds:
            nValue = dt.m_nSecond;
            break;
        case fieldYear:
            // Years are given relative to 1900, so 2024 is returned as 124; getFullYear returns
            // the year unchanged.
            nValue = int64_t{dt.m_nYear} - 1900;
            break;
        case fieldFullYear:
            nValue = dt.m_nYear;
            break;
        case fieldTime:
            nValue = pDate->GetMilliseconds();
            break;
    }
    return odNewInteger(pContext, nValue);
}

// The date is checked but its value is not used: the offset is that of the system's zone. Nine
// hours east of UTC gives -32400 / 60 = -540.
ODObject* DateGetTimezoneOffset(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    if (ODDateClass::CheckThis(pContext, pThis) == nullptr) {
        return nullptr;
    }
    // West of UTC positive, in minutes; 0 when the zone is unknown.
    return odNewInteger(pContext, vslGetTimeZone(nullptr, 0) / 60);
}

// Setters that touch the calendar go through SetDate with the other two parts taken from the
// record; the clock setters store one field and leave the date alone.
template <DateField kField>
ODObject* DateSet(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                  int32_t nArgCount) {
    ODDate* pDate = ODDateClass::CheckThis(pContext, pThis);
    if (pDate == nullptr) {
        return nullptr;
    }
    DATE_TIME& dt = pDate->m_dt;
    // The full 64 bits are kept for setTime; the other setters use the narrowed value below.
    const int64_t nValue = odArgInteger(ppArgs, nArgCount, 0, 0);
    // The declared arguments are int: their low 32 bits.
    const auto n32 = static_cast<int32_t>(nValue);
    switch (kField) {
        case fieldDate:
            pDate->SetDate(dt.m_nYear, dt.m_nMonth, n32);
            break;
        case fieldMonth:
            // Turns the script's month, counted from 0, into the record's: 12 becomes 13, which
            // SetDate carries into January of the next year. The sum is unsigned because adding 1
            // to the largest int would be undefined in signed arithmetic.
            pDate->SetDate(dt.m_nYear, static_cast<int32_t>(static_cast<uint32_t>(n32) + 1u),
                           dt.m_nDay);
            break;
        case fieldYear:
            // The inverse of getYear: 124 is stored as 2024. The addition is unsigned for the same
            // reason as with the month.
            pDate->SetDate(static_cast<int32_t>(static_cast<uint32_t>(n32) + 1900u), dt.m_nMonth,
                           dt.m_nDay);
            break;
        case fieldFullYear:
            pDate->SetDate(n32, dt.m_nMonth, dt.m_nDay);
            break;
        case fieldHours:
            dt.m_nHour = static_cast<uint16_t>(n32);
            break;
        case fieldMinutes:
            dt.m_nMinute = static_cast<uint16_t>(n32);
            break;
        case fieldSeconds:
            dt.m_nSecond = static_cast<uint16_t>(n32);
            break;
        case fieldTime:
            // Uses nValue and not n32, since 32 bits of milliseconds reach less than 25 days from
            // the epoch.
            pDate->SetMilliseconds(nValue);
            break;
        default:
            break;
    }
    return nullptr;
}

// The two <init> entries are told apart by their parameter lists. Getters and compareTo are marked
// const and the setters plain, so a new method that changes the record belongs with the plain
// ones.
constexpr ODNativeMethodEntry kDateMethods[] = {
    {u"<init>", nullptr, u"", &DateConstruct, kODMethodPlain},
    {u"<init>", nullptr, u"long dateVal", &DateConstructValue, kODMethodPlain},
    {u"compareTo", u"int", u"Date date", &DateCompareTo, kODMethodConst},
    {u"getDate", u"int", u"", &DateGet<fieldDate>, kODMethodConst},
    {u"getDay", u"int", u"", &DateGet<fieldDay>, kODMethodConst},
    {u"getHours", u"int", u"", &DateGet<fieldHours>, kODMethodConst},
    {u"getMinutes", u"int", u"", &DateGet<fieldMinutes>, kODMethodConst},
    {u"getMonth", u"int", u"", &DateGet<fieldMonth>, kODMethodConst},
    {u"getSeconds", u"int", u"", &DateGet<fieldSeconds>, kODMethodConst},
    {u"getYear", u"int", u"", &DateGet<fieldYear>, kODMethodConst},
    {u"getFullYear", u"int", u"", &DateGet<fieldFullYear>, kODMethodConst},
    {u"getTime", u"long", u"", &DateGet<fieldTime>, kODMethodConst},
    {u"getTimezoneOffset", u"int", u"", &DateGetTimezoneOffset, kODMethodConst},
    {u"setDate", nullptr, u"int date", &DateSet<fieldDate>, kODMethodPlain},
    {u"setHours", nullptr, u"int hours", &DateSet<fieldHours>, kODMethodPlain},
    {u"setMinutes", nullptr, u"int minutes", &DateSet<fieldMinutes>, kODMethodPlain},
    {u"setMonth", nullptr, u"int month", &DateSet<fieldMonth>, kODMethodPlain},
    {u"setSeconds", nullptr, u"int seconds", &DateSet<fieldSeconds>, kODMethodPlain},
    {u"setYear", nullptr, u"int year", &DateSet<fieldYear>, kODMethodPlain},
    {u"setFullYear", nullptr, u"int year", &DateSet<fieldFullYear>, kODMethodPlain},
    {u"setTime", nullptr, u"long time", &DateSet<fieldTime>, kODMethodPlain},
};

}  // namespace

// --- ODDateClass ---

ODDateClass::ODDateClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODDateClass::~ODDateClass() = default;

// Follows references before the type check, so a method works on a variable holding a Date. Null
// means that the error has been thrown and the caller should just return.
ODDate* ODDateClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    auto* pDate = pTarget != nullptr ? vslDynamicCast<ODDate>(pTarget) : nullptr;
    if (pDate == nullptr) {
        odThrowThisError(pContext, u"Date");
    }
    return pDate;
}

// Makes the object through the context by its script name, then replaces its record with the given
// one.
ODObject* ODDateClass::NewDate(ODContext* pContext, const DATE_TIME& dt) {
    ODObject* pObject = pContext->NewObject(u"Date");
    auto* pDate = pObject != nullptr ? vslDynamicCast<ODDate>(pObject->Dereference()) : nullptr;
    if (pDate == nullptr) {
        // An object that turned out not to be a Date is given back, so that nothing is left over
        // on this path.
        pContext->ReleaseObject(pObject);
        return nullptr;
    }
    pDate->m_dt = dt;
    // The object is returned as the context delivered it and not as the dereferenced date, so the
    // caller gets the reference that was made for it.
    return pObject;
}

// Gives the class a Date as its prototype and then declares the members from the table.
void ODDateClass::DefineMembers(ODContext* pContext) {
    auto* pPrototype = new ODDate(this);
    ODObject* pOld = m_pPrototype;
    // The new prototype is in place before the old one is released, so the class does not point at
    // a released object in between.
    m_pPrototype = pPrototype;
    if (pOld != nullptr) {
        pContext->ReleaseObject(pOld);
    }
    ODClassDeclaration declaration;
    declaration.methods = kDateMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

}  // namespace Ondrel
