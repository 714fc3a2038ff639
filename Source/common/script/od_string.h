// The script language's text value: a String holds UTF-16 units (not
// interpreted: surrogate pairs count as two) with concatenation, repetition,
// reversal, ordinal comparisons, conversions to numbers and its record
// bodies; and the class object "String" that creates and converts Strings.
#pragma once

#include <cstdint>

#include "common/script/od_class.h"
#include "common/script/od_object.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

// Longest text (in UTF-16 units) that concatenation and repetition make: a
// longer result raises kODStringTooLong instead of being built.
inline constexpr uint64_t kODMaxStringLength = 0x08000000;  // 128 Mi units, 256 MiB

// Raised by an operation whose result would pass kODMaxStringLength, or for
// which no memory could be had.
inline constexpr const char16_t* kODStringTooLong = u"文字列が長すぎます";

// Capacity (in units) of the buffer a String keeps when it goes into its
// context's pool: the next String the pool gives out writes into it instead
// of asking the heap (a text built step by step passes one buffer on). A
// larger buffer is freed; a context's pool holds at most 16 Strings, so it
// keeps at most 512 KiB.
inline constexpr uint32_t kODStringKeptCapacity = 16384;

// Type id 3 (pooled).
class QGX_EXPORT ODString : public ODObject {
    VSL_DECLARE_DYNAMIC(ODString)
public:
    // Count 1; the text is copied.
    ODString(ODClass* pClass, const SSystem::SString& strText);
    ~ODString() override;

    const SSystem::SString& GetValue() const { return m_strValue; }
    SSystem::SString& GetValue() { return m_strValue; }
    void SetValue(const SSystem::SString& strText) { m_strValue.Assign(strText); }

    // Makes a String of a + b in the context, computing the length in 64
    // bits: past kODMaxStringLength, or without memory, it raises
    // kODStringTooLong and gives null.
    static ODObject* NewConcatenation(ODContext* pContext, const SSystem::SString& a,
                                      const SSystem::SString& b);
    // The object's text: a String's own (through references too) without a
    // copy, else the object's ToString written into strTemp; null when the
    // object has none.
    static const SSystem::SString* GetTextOf(ODObject* pObject, SSystem::SString& strTemp);
    // Marks the object that the calling thread's evaluator holds as its own:
    // the result of an operator that it has passed nowhere. While the mark
    // is on a plain String whose only count is the evaluator's, that
    // String's Add appends the right operand's text to its own buffer (by
    // half again when it grows) instead of copying both texts into a new
    // String, and returns it with one count more, as a new String would
    // come; the mark is then used up. Nobody else holds a count, so nobody
    // sees the change. Null clears the mark; one mark per thread.
    static void MarkOwnResult(ODObject* pObject);
    // Marks the String that the calling thread's evaluator assigns the
    // result of the + it applies next to, at once and with nothing run in
    // between (`s = s + t`, `a[h] = a[i] + a[j]`): a plain, non-const String
    // whose Assign would write the result's text into itself. That +, on a
    // plain String, then writes its text into the target instead of a new
    // String and gives the target (one count more), which Assign takes as
    // it is: the left operand's text is appended in place when the left is
    // the target itself, a left that is the evaluator's own result passes
    // its buffer on, any other left is copied into the target's buffer. The
    // target ends with the same text, and nothing else sees the step
    // between. Null clears the mark; one mark per thread, used up by the
    // next + of a String.
    static void MarkAssignTarget(ODObject* pObject);
    // True while the calling thread's evaluator has a target marked
    // (MarkAssignTarget) that no + has used up yet.
    static bool HasAssignTarget();
    // Appends the text to this String's own buffer (growing by half again at
    // least), for a caller that knows nobody else sees this String; past
    // kODMaxStringLength or without memory it raises kODStringTooLong,
    // changes nothing and gives false.
    bool AppendInPlace(ODContext* pContext, const SSystem::SString& strText);
    // This String's own text made a + b, for a String that nothing but its
    // caller's variable holds (a new String of the sum would be seen as this
    // one). Neither a nor b may be this String's text. False, the text
    // unchanged, past kODMaxStringLength or without memory.
    bool SetConcatenation(const SSystem::SString& a, const SSystem::SString& b);
    // Makes a String of the text repeated (SString::Repeat: a negative count
    // reverses first), with the same limit.
    static ODObject* NewRepetition(ODContext* pContext, const SSystem::SString& strText,
                                   int32_t nCount);

    const char16_t* GetTypeName() override;
    ODObject* InstanceOfName(const char16_t* pwszName) override;
    bool IsString() override;
    bool IsObject() override;
    bool GetInteger(int64_t& nValue) override;
    bool GetDouble(double& rValue) override;
    bool IsTrue() override;
    bool ToString(SSystem::SString& strText) override;
    bool Equals(ODObject* pOther) override;
    void Dump(SSystem::SOutputStream* pStream, int32_t nDepth, const char16_t* pwszIndent) override;
    void Reset(ODContext* pContext) override;
    ODObject* Clone(ODContext* pContext) override;
    ODObject* Duplicate(ODContext* pContext) override;
    ODObject* CopyValue(ODContext* pContext) override;
    ODObject* UnaryPlus(ODContext* pContext) override;
    ODObject* UnaryMinus(ODContext* pContext) override;
    ODObject* Multiply(ODContext* pContext, ODObject* pRight) override;
    ODObject* Add(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsNotEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsGreaterOrEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsGreater(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsLessOrEqual(ODContext* pContext, ODObject* pRight) override;
    ODObject* IsLess(ODContext* pContext, ODObject* pRight) override;
    ODObject* Assign(ODContext* pContext, ODObject* pRight) override;
    int32_t WriteBinary(ODContext* pContext, SSystem::SOutputStream* pStream) override;
    int32_t WriteXML(ODContext* pContext, SSystem::SXMLDocument* pElement) override;
    int32_t CopyFrom(ODContext* pContext, ODObject* pSource) override;
    int32_t ReadBinary(ODContext* pContext, SSystem::SInputStream* pStream) override;
    int32_t ReadXML(ODContext* pContext, SSystem::SXMLDocument* pElement) override;

    SSystem::SString m_strValue;

private:
    ODObject* Compare(ODContext* pContext, ODObject* pRight, int nRelation);
};

// The class object "String": creates and converts Strings.
class QGX_EXPORT ODStringClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODStringClass)
public:
    ODStringClass(ODClass* pClassOfClass, const char16_t* pwszName = u"String");
    ~ODStringClass() override;

    // An empty String; with a constructor, the String passed to it; without
    // one, the text of the one argument.
    ODObject* NewInstance(ODContext* pContext, ODObject* pArguments) override;
    bool IsInstance(ODObject* pObject, int32_t nKind) override;
    // An explicit cast gives the object's text ("null" for null).
    ODObject* CastInstance(ODContext* pContext, ODObject* pObject, int32_t nKind) override;

    // --- the class's members ---
    // The encoding constants and the native methods (defined with the
    // members' natives).
    void DefineMembers(ODContext* pContext) override;
};

}  // namespace Ondrel
