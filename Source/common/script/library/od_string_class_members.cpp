// The members of the class "String": the encoding constants and the native
// methods that search, cut, compare, convert, encode and decode texts and
// split file paths.
#include "common/script/library/od_string_class_members.h"

#include <cstring>
#include <emmintrin.h>

#include "common/base/vsl_object.h"
#include "common/script/od_arg_list.h"
#include "common/script/od_array_buffer.h"
#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_number.h"
#include "common/script/od_object.h"
#include "common/script/od_string.h"
#include "common/script/od_typed_pointer.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"
#include "common/system/s_string_parser.h"
#include "common/system/s_text_encoding.h"

namespace Ondrel {

using SSystem::SArray;
using SSystem::SString;
using SArgList = ODContext::SArgList;

namespace {

// Given to ThrowError as its second argument, next to the message. The errors for a bad index,
// range or byte window carry it; those for a wrong `this` or too few arguments are thrown with the
// message alone.
constexpr const char16_t* kIndexOutOfBounds = u"IndexOutOfBoundsException";
constexpr const char16_t* kIndexOutOfRange = u"指標が範囲を超えています";
// Used by substring when the end lies before the begin; charAt, charCodeAt and the char[]
// constructors raise kIndexOutOfRange instead.
constexpr const char16_t* kIndexOutside = u"指標が範囲外です";
// Starts with a space because it is appended directly after "String.<name>".
constexpr const char16_t* kThisNotString = u" 関数の this が String ではありません";

// Raises "String.<name> 関数の this が String ではありません" unless an
// exception is pending.
void RaiseThisNotString(ODContext* pContext, const char16_t* pwszName) {
    // An exception that is already pending stays as it is, so the first failure is the one the
    // script sees.
    if (pContext->GetException() != nullptr) {
        return;
    }
    SString strMessage(u"String.");
    strMessage.AppendText(pwszName);
    strMessage.AppendText(kThisNotString);
    pContext->ThrowError(strMessage);
}

// `this` as a String (through a reference too), or null after the this
// check raised.
ODString* ThisString(ODContext* pContext, ODObject* pThis, const char16_t* pwszName) {
    // The object itself is tried first and dereferenced only when the cast fails, so a plain
    // String takes the short way. A null `this` skips both casts and ends in the error below.
    auto* pString = vslDynamicCast<ODString>(pThis);
    if (pString == nullptr && pThis != nullptr) {
        pString = vslDynamicCast<ODString>(pThis->Dereference());
    }
    if (pString == nullptr) {
        RaiseThisNotString(pContext, pwszName);
    }
    return pString;
}

// The text form of `this` for the members that take any value.
bool ThisText(ODContext* pContext, ODObject* pThis, const char16_t* pwszName, SString& strText) {
    // Unlike ThisString this asks for a text form and not for the String type, so toUpperCase,
    // toLowerCase and trim also work on other values that can give one. The text lands in the
    // caller's strText, which those members then change without touching `this`.
    ODObject* pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    if (pTarget == nullptr || !pTarget->ToString(strText)) {
        RaiseThisNotString(pContext, pwszName);
        return false;
    }
    return true;
}

// Integer results of the members go through here and are made with the 64-bit width, also where
// the prototype names int or char.
ODObject* NewInt(ODContext* pContext, int64_t nValue) {
    return pContext->NewInteger(nValue, ODInteger::widthS64);
}

// Keeps the low 16 bits of the integer, so a larger number is cut to one UTF-16 unit: 0x1005C
// gives 0x5C, the backslash. The default is used as GetInteger's fallback and passes the same
// mask.
char16_t CharArgument(const SArgList& args, int32_t nIndex, char16_t wchDefault) {
    return static_cast<char16_t>(args.GetInteger(nIndex, wchDefault) & 0xFFFF);
}

// --- constructors and setString ---

void RaiseConstructorThis(ODContext* pContext) {
    // Keeps a pending exception, as RaiseThisNotString does, but has a fixed message since a
    // constructor has no member name to show.
    if (pContext->GetException() == nullptr) {
        pContext->ThrowError(u"String 構築関数の this が String ではありません");
    }
}

// Finds the String in the same two steps as ThisString and differs in the error it raises. The
// constructors fill the object found here, so it has to exist before they run.
ODString* ConstructorThis(ODContext* pContext, ODObject* pThis) {
    auto* pString = vslDynamicCast<ODString>(pThis);
    if (pString == nullptr && pThis != nullptr) {
        pString = vslDynamicCast<ODString>(pThis->Dereference());
    }
    if (pString == nullptr) {
        RaiseConstructorThis(pContext);
    }
    return pString;
}

// The constructors return null in every case: their result is the text stored in `this`, and a
// failure shows as the pending exception.
ODObject* InitFromString(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    ODString* pString = ConstructorThis(pContext, pThis);
    if (pString != nullptr) {
        SArgList args(ppArgs, nArgCount);
        SString strText;
        args.GetString(strText, 0, nullptr);
        pString->SetValue(strText);
    }
    return nullptr;
}

// Serves two prototypes, with and without a count, and tells them apart by nArgCount.
// GetTypedPointer gives the address and the size of its window in bytes, which bounds all reads
// below.
ODObject* InitFromUint16Pointer(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                int32_t nArgCount) {
    ODString* pString = ConstructorThis(pContext, pThis);
    if (pString == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    uint32_t nBytes = 0;
    const auto* pUnits = static_cast<const char16_t*>(args.GetTypedPointer(0, &nBytes));
    SString strText;
    if (pUnits != nullptr) {
        // Whole units only: a window of 7 bytes holds 3 units and its last byte is not read.
        const uint32_t nUnits = nBytes / 2;
        int32_t nCount = nArgCount >= 2 ? args.GetInteger(1, -1) : -1;
        uint32_t nTake;
        // A count is taken as it stands only when it fits the window, and zero units inside it are
        // then kept. With a window of 10 bytes a count of 4 takes 4 units (8 <= 10). A count of 6
        // needs 12 bytes, so it falls to the other branch, as does a negative or omitted count.
        if (nCount >= 0 && static_cast<uint64_t>(nCount) * 2 <= nBytes) {
            nTake = static_cast<uint32_t>(nCount);
        } else {
            nTake = 0;
            // Stops at the first zero unit or at the end of the window. The bound is tested before
            // the read, so text without a terminator does not lead past the window.
            while (nTake < nUnits && pUnits[nTake] != 0) {
                ++nTake;
            }
        }
        strText.AssignText(pUnits, static_cast<int>(nTake));
    }
    // Reached for a null pointer too, which makes the String empty instead of raising.
    pString->SetValue(strText);
    return nullptr;
}

// Copies a run of array elements into the text, one unit per element. With fewer than three
// arguments the run goes from the offset to the end of the array, and the offset itself defaults
// to 0.
ODObject* InitFromCharArray(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    ODString* pString = ConstructorThis(pContext, pThis);
    if (pString == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    ODObject* pArgument = args.GetAt(0);
    ODObject* pArray = pArgument != nullptr ? pArgument->Dereference() : nullptr;
    // A null argument ends here without an exception and without setting the text.
    if (pArray == nullptr) {
        return nullptr;
    }
    const int64_t nElements = pArray->GetElementCount();
    const int64_t nOffset = args.GetInteger(1, 0);
    const int64_t nCount = nArgCount >= 3 ? args.GetInteger(2, 0) : nElements - nOffset;
    // The values are held in 64 bits, so the sum of two 32-bit arguments cannot overflow. For 5
    // elements, offset 2 with count 3 passes (5 > 5 is false) and count 4 raises. Offset 5 is
    // allowed and leaves a count of 0. An offset of 6 without a count would give -1, but the
    // offset test already rejects it.
    if (nOffset < 0 || nOffset > nElements || nCount < 0 || nOffset + nCount > nElements) {
        pContext->ThrowError(kIndexOutOfRange, kIndexOutOfBounds);
        return nullptr;
    }
    SString strText;
    // The units are written straight into the reserved buffer. The text has its length only after
    // SetBufferLength below, so that call must follow the loop and come before SetValue.
    char16_t* pOut = strText.ReserveBuffer(static_cast<uint32_t>(nCount));
    for (int64_t i = 0; i < nCount; ++i) {
        ODObject* pElement = pArray->GetElementAt(pContext, nOffset + i);
        int64_t nValue = 0;
        // An element without an integer stores 0.
        if (pElement == nullptr || !pElement->GetInteger(nValue)) {
            nValue = 0;
        }
        // GetElementAt hands out a reference that has to be given back in each round; the number
        // was copied to nValue before, so the element is not needed any more.
        pContext->ReleaseObject(pElement);
        // Values wider than a unit lose their upper bits: 0x10041 is stored as 0x41, "A".
        pOut[i] = static_cast<char16_t>(nValue & 0xFFFF);
    }
    strText.SetBufferLength(static_cast<int>(nCount));
    pString->SetValue(strText);
    return nullptr;
}

// Replaces the text of an existing String in place. It is the one named method registered without
// the const attribute, since it changes `this`.
ODObject* SetString(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                    int32_t nArgCount) {
    ODString* pString = ThisString(pContext, pThis, u"setString");
    if (pString != nullptr) {
        SArgList args(ppArgs, nArgCount);
        SString strText;
        args.GetString(strText, 0, nullptr);
        pString->SetValue(strText);
    }
    return nullptr;
}

// The first occurrence of the m units of q in the n units of p at or after
// from, or -1; an empty q is found nowhere. Candidates are found eight
// units at a time by their first unit.
int FindUnits(const char16_t* p, uint32_t n, const char16_t* q, uint32_t m, uint32_t from) {
    // The order of the tests matters: m > n is ruled out before n - m is formed, because the
    // unsigned difference would wrap. For n = 5 and m = 2 the last start is 3, so a from of 4
    // returns -1. Replace relies on this when a match ends at the end of the text.
    if (m == 0 || m > n || from > n - m) {
        return -1;
    }
    const uint32_t nLast = n - m;  // last start position
    // Eight copies of the first wanted unit, compared with eight units of the text at once.
    const __m128i first = _mm_set1_epi16(static_cast<short>(q[0]));
    uint32_t i = from;
    while (i <= nLast) {
        uint32_t nMask = 0;
        // Eight units are loaded only if all of them are valid start positions, so the load covers
        // p[i] to p[i + 7] and stays inside the text. The difference cannot wrap because the loop
        // holds i <= nLast.
        if (nLast - i >= 8) {
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            // The compare fills both bytes of an equal unit with ones and the mask takes one bit
            // per byte. A unit therefore owns two bits: a match in the unit at offset 3 sets bits
            // 6 and 7.
            nMask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(units, first)));
            if (nMask == 0) {
                i += 8;
                continue;
            }
        } else {
            // At most eight start positions are left here, so they are tested one by one and
            // marked with the same two bits per unit as above. The candidate loop below then
            // serves both cases.
            for (uint32_t k = i; k <= nLast; ++k) {
                if (p[k] == q[0]) {
                    nMask |= 3u << (2 * (k - i));
                }
            }
            if (nMask == 0) {
                return -1;
            }
        }
        while (nMask != 0) {
            // The lowest set bit is the earliest candidate, which is why the first full match
            // found is also the first occurrence. Halving turns the bit number into a unit offset:
            // bit 6 gives i + 3.
            const uint32_t nAt = i + static_cast<uint32_t>(__builtin_ctz(nMask)) / 2;
            // Starts at 1 because the mask already proved the first unit equal. For a one-unit
            // search text the loop does not run and the candidate is the result.
            uint32_t k = 1;
            while (k < m && p[nAt + k] == q[k]) {
                ++k;
            }
            if (k == m) {
                return static_cast<int>(nAt);
            }
            nMask &= nMask - 1;
            nMask &= nMask - 1;  // both bytes of the unit
        }
        // No candidate in this block matched in full. After a full block this moves to the next
        // one; after the short block it passes nLast and ends the search.
        i += 8;
    }
    return -1;
}

// The search of indexOf and replace over a String's text.
int FindText(const SString& strText, const SString& strFind, uint32_t nFrom) {
    return FindUnits(strText.GetText(), strText.GetLength(), strFind.GetText(), strFind.GetLength(),
                     nFrom);
}

// --- search, access and comparison ---

ODObject* Length(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODString* pString = ThisString(pContext, pThis, u"length");
    // Counts UTF-16 units, so a character stored as a surrogate pair adds 2.
    return pString != nullptr ? NewInt(pContext, pString->GetValue().GetLength()) : nullptr;
}

ODObject* IndexOf(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                  int32_t nArgCount) {
    ODString* pString = ThisString(pContext, pThis, u"indexOf");
    if (pString == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    SString strFind;
    args.GetString(strFind, 0, nullptr);
    const int32_t nFirst = args.GetInteger(1, 0);
    const SString& strText = pString->GetValue();
    // An empty search text is found nowhere (SString::Find).
    int nFound = -1;
    // A start outside the text is not an error and gives -1, unlike in charAt. The sign is tested
    // first, since the cast would turn a negative start into a large position. An empty text has
    // no valid start and so gives -1 too.
    if (nFirst >= 0 && static_cast<uint32_t>(nFirst) < strText.GetLength()) {
        nFound = FindText(strText, strFind, static_cast<uint32_t>(nFirst));
    }
    return NewInt(pContext, nFound);
}

// The unit at the index argument (default 0), or false after raising.
bool UnitAt(ODContext* pContext, ODObject* pThis, ODObject** ppArgs, int32_t nArgCount,
            const char16_t* pwszName, char16_t& wch) {
    ODString* pString = ThisString(pContext, pThis, pwszName);
    if (pString == nullptr) {
        return false;
    }
    SArgList args(ppArgs, nArgCount);
    const int32_t nIndex = args.GetInteger(0, 0);
    const SString& strText = pString->GetValue();
    // Valid indexes run from 0 to length - 1, so an empty text raises even for the default index
    // 0. The unsigned compare is sound only after the test for a negative index.
    if (nIndex < 0 || static_cast<uint32_t>(nIndex) >= strText.GetLength()) {
        pContext->ThrowError(kIndexOutOfRange, kIndexOutOfBounds);
        return false;
    }
    wch = strText.GetText()[nIndex];
    return true;
}

ODObject* CharAt(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                 int32_t nArgCount) {
    char16_t wch = 0;
    if (!UnitAt(pContext, pThis, ppArgs, nArgCount, u"charAt", wch)) {
        return nullptr;
    }
    // The new text is the single UTF-16 unit, so an index into a surrogate pair gives one half of
    // it.
    return pContext->NewString(SString(&wch, 1));
}

ODObject* CharCodeAt(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                     int32_t nArgCount) {
    char16_t wch = 0;
    if (!UnitAt(pContext, pThis, ppArgs, nArgCount, u"charCodeAt", wch)) {
        return nullptr;
    }
    // The same unit as charAt, returned as its number: "A" gives 65.
    return NewInt(pContext, wch);
}

// The difference of the first differing units (a minus b), else of the
// lengths.
int64_t CompareUnits(const SString& a, const SString& b, bool bFoldCase) {
    const uint32_t nA = a.GetLength();
    const uint32_t nB = b.GetLength();
    const char16_t* pA = a.GetText();
    const char16_t* pB = b.GetText();
    // Stops at the first difference, so "abc" against "abd" gives 99 - 100 = -1. If one text
    // begins the other, the lengths decide: "ab" against "abcd" gives -2. Only the sign and zero
    // have a meaning for ordering; the size depends on the units.
    for (uint32_t i = 0; i < nA && i < nB; ++i) {
        // Folding is applied to both sides unit by unit, so neither text is copied or changed.
        char16_t x = bFoldCase ? SSystem::vslToUpperAscii(pA[i]) : pA[i];
        char16_t y = bFoldCase ? SSystem::vslToUpperAscii(pB[i]) : pB[i];
        if (x != y) {
            // The units are widened to signed 64 bits before the subtraction, so a smaller first
            // unit gives a negative number.
            return static_cast<int64_t>(x) - static_cast<int64_t>(y);
        }
    }
    return static_cast<int64_t>(nA) - static_cast<int64_t>(nB);
}

// Shared by compareTo and compareToIgnoreCase. The name is used for the error about `this`, and
// the flag picks the folding.
ODObject* Compare(ODContext* pContext, ODObject* pThis, ODObject** ppArgs, int32_t nArgCount,
                  const char16_t* pwszName, bool bFoldCase) {
    ODString* pString = ThisString(pContext, pThis, pwszName);
    if (pString == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    SString strOther;
    args.GetString(strOther, 0, nullptr);
    return NewInt(pContext, CompareUnits(pString->GetValue(), strOther, bFoldCase));
}

ODObject* CompareTo(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                    int32_t nArgCount) {
    return Compare(pContext, pThis, ppArgs, nArgCount, u"compareTo", false);
}

ODObject* CompareToIgnoreCase(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                              int32_t nArgCount) {
    return Compare(pContext, pThis, ppArgs, nArgCount, u"compareToIgnoreCase", true);
}

// --- new texts ---

ODObject* Replace(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                  int32_t nArgCount) {
    ODString* pString = ThisString(pContext, pThis, u"replace");
    if (pString == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    SString strOld;
    SString strNew;
    args.GetString(strOld, 0, nullptr);
    args.GetString(strNew, 1, nullptr);
    const SString& strText = pString->GetValue();
    // An empty search text matches nowhere: the String itself.
    int nFound = FindText(strText, strOld, 0);
    if (nFound < 0) {
        // The caller receives a counted reference, just as it does for a new String. Returning
        // `this` therefore needs a count of its own, or the caller's release would take away one
        // held elsewhere.
        ODObject::AddRef(pString);
        return pString;
    }
    const uint32_t nOld = strOld.GetLength();
    SString strResult;
    uint32_t nFrom = 0;
    // Copies the gap before each match, then the new text, and goes on behind the match. In
    // "aXbXc" with X replaced by "--", matches at 1 and 3 give "a--" and "b--", and the tail adds
    // "c". Only the source is searched, so inserted text is not replaced again and matches do not
    // overlap: "aaa" with "aa" replaced by "b" gives "ba".
    while (nFound >= 0) {
        strResult.AppendText(strText.GetText() + nFrom, static_cast<int>(nFound - nFrom));
        strResult.Append(strNew);
        nFrom = static_cast<uint32_t>(nFound) + nOld;
        nFound = FindText(strText, strOld, nFrom);
    }
    // Adds what follows the last match; nFrom equals the length, and nothing is left, when the
    // text ends with a match.
    strResult.AppendText(strText.GetText() + nFrom, static_cast<int>(strText.GetLength() - nFrom));
    return pContext->NewString(strResult);
}

ODObject* Substring(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                    int32_t nArgCount) {
    ODString* pString = ThisString(pContext, pThis, u"substring");
    if (pString == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    const SString& strText = pString->GetValue();
    const int64_t nLength = strText.GetLength();
    int64_t nBegin = args.GetInteger(0, 0);
    // The one-argument prototype shares this function: a missing end becomes -1, which is raised
    // to the length below.
    int64_t nEnd = args.GetInteger(1, -1);
    if (nBegin < 0) {
        nBegin = 0;
    }
    // This comes before the end is looked at, so a begin at or past the end of the text gives an
    // empty String whatever the end is. On a text of 5 units, (9, 2) returns "" while (4, 2) goes
    // on and raises.
    if (nBegin >= nLength) {
        return pContext->NewString(SString());
    }
    // Any negative end means the end of the text, and a larger one is cut to it: for 5 units, (1,
    // 99) gives units 1 to 4.
    if (nEnd < 0 || nEnd > nLength) {
        nEnd = nLength;
    }
    // Both values lie within the text by now, so this leaves just the reversed range. Equal values
    // pass and give an empty String.
    if (nEnd < nBegin) {
        pContext->ThrowError(kIndexOutside, kIndexOutOfBounds);
        return nullptr;
    }
    return pContext->NewString(
        SString(strText.GetText() + nBegin, static_cast<int>(nEnd - nBegin)));
}

ODObject* ToCharArray(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODString* pString = ThisString(pContext, pThis, u"toCharArray");
    if (pString == nullptr) {
        return nullptr;
    }
    // The element class is the built-in "char".
    ODArray* pArray = pContext->NewArray(0x7FFFFFFF, pContext->GetBuiltinClass(16));
    if (pArray == nullptr) {
        return nullptr;
    }
    const SString& strText = pString->GetValue();
    // Each UTF-16 unit becomes one element at the same index, so surrogate pairs take two
    // elements.
    for (uint32_t i = 0; i < strText.GetLength(); ++i) {
        // The array takes the new Integer over.
        pContext->ReleaseObject(
            pArray->SetElementAt(pContext, i, NewInt(pContext, strText.GetText()[i])));
        // An exception left by storing an element is cleared here, so the loop carries on with the
        // next unit and the array is returned in any case.
        if (pContext->GetException() != nullptr) {
            pContext->ClearException();
        }
    }
    return pArray;
}

ODObject* ToUpperCase(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SString strText;
    if (!ThisText(pContext, pThis, u"toUpperCase", strText)) {
        return nullptr;
    }
    // Works on the copy that ThisText filled, so `this` keeps its text.
    strText.MakeUpper();
    return pContext->NewString(strText);
}

ODObject* ToLowerCase(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SString strText;
    if (!ThisText(pContext, pThis, u"toLowerCase", strText)) {
        return nullptr;
    }
    strText.MakeLower();
    return pContext->NewString(strText);
}

ODObject* Trim(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SString strText;
    if (!ThisText(pContext, pThis, u"trim", strText)) {
        return nullptr;
    }
    const char16_t* p = strText.GetText();
    uint32_t nEnd = strText.GetLength();
    // Cuts units up to 32, which covers the space, tab, line feed, carriage return and the other
    // control codes below it. Wider blanks such as U+00A0 or U+3000 stay.
    while (nEnd > 0 && p[nEnd - 1] <= 32) {
        --nEnd;
    }
    uint32_t nBegin = 0;
    // The bound is the shortened end, so a text made of blanks alone stops at 0 and gives an empty
    // String. For "  ab " the end moves from 5 to 4 and the begin from 0 to 2, which leaves the 2
    // units "ab".
    while (nBegin < nEnd && p[nBegin] <= 32) {
        ++nBegin;
    }
    return pContext->NewString(SString(p + nBegin, static_cast<int>(nEnd - nBegin)));
}

ODObject* Format(ODContext* pContext, void*, ODObject*, ODObject** ppArgs, int32_t nArgCount) {
    // Also guards the second argument list below, which starts one entry later and would get a
    // negative count if there were no arguments.
    if (nArgCount < 1) {
        pContext->ThrowError(u"String.format 関数の引数が少なすぎます");
        return nullptr;
    }
    SArgList first(ppArgs, nArgCount);
    SString strFormat;
    first.GetString(strFormat, 0, nullptr);
    // The values without the format text, so index 0 of this list is the first value after it.
    SArgList rest(ppArgs + 1, nArgCount - 1);
    SSystem::SStringParser parser(strFormat);
    SString strResult;
    parser.Format(strResult, rest);
    return pContext->NewString(strResult);
}

// Builds a table of search and replacement texts from the members of the map and lets
// ReplaceByTable apply it to the text. Members whose value is not a String are left out.
ODObject* MappingFilter(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                        int32_t nArgCount) {
    ODString* pString = ThisString(pContext, pThis, u"mappingFilter");
    if (pString == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    ODObject* pArgument = args.GetAt(0);
    auto* pMap =
        vslDynamicCast<ODDynamicObject>(pArgument != nullptr ? pArgument->Dereference() : nullptr);
    // Without a map the text is copied unchanged.
    if (pMap == nullptr) {
        return pContext->NewString(pString->GetValue());
    }
    // These arrays hold copies of the names and values, because each value is released while the
    // map is being read. The pairs below only point into the copies, so both arrays must live
    // until ReplaceByTable is done.
    SSystem::SObjectArray<SString> keys;
    SSystem::SObjectArray<SString> texts;
    const int64_t nMembers = pMap->GetElementCount();
    for (int64_t i = 0; i < nMembers; ++i) {
        const char16_t* pwszName = pMap->GetElementNameAt(i);
        ODObject* pValue = pMap->GetElementAt(pContext, i);
        auto* pText = vslDynamicCast<ODString>(pValue != nullptr ? pValue->Dereference() : nullptr);
        // An empty name would match everywhere without moving on: skipped.
        if (pwszName != nullptr && pwszName[0] != 0 && pText != nullptr) {
            // A name and its text are added together or not at all, so equal indexes in the two
            // arrays belong to the same member.
            keys.Add(new SString(pwszName));
            texts.Add(new SString(pText->GetValue()));
        }
        pContext->ReleaseObject(pValue);
    }
    // Filled after the last Add, when the texts the pairs point to are complete.
    SArray<SSystem::STextPair> pairs;
    pairs.SetCount(keys.GetLength());
    for (uint32_t i = 0; i < keys.GetLength(); ++i) {
        pairs[i].m_pszKey = keys[i]->GetText();
        pairs[i].m_pszText = texts[i]->GetText();
    }
    const int nPairs = static_cast<int>(pairs.GetLength());
    // The table is sorted before the replacement uses it; keep this order. A table without entries
    // is passed as null with a count of 0, so GetData is not called on an empty array.
    SSystem::vslSortTextPairs(nPairs != 0 ? pairs.GetData() : nullptr, nPairs);
    SString strResult =
        pString->GetValue().ReplaceByTable(nPairs != 0 ? pairs.GetData() : nullptr, nPairs);
    return pContext->NewString(strResult);
}

// --- file paths ---

// `this` and the separator argument at nSepIndex, or null after raising.
ODString* PathThis(ODContext* pContext, ODObject* pThis, ODObject** ppArgs, int32_t nArgCount,
                   int32_t nSepIndex, const char16_t* pwszName, char16_t& wchSep) {
    ODString* pString = ThisString(pContext, pThis, pwszName);
    SArgList args(ppArgs, nArgCount);
    // Set even if `this` was no String, so callers must test the returned pointer, not the
    // separator. A missing argument gives the backslash.
    wchSep = CharArgument(args, nSepIndex, u'\\');
    return pString;
}

ODObject* GetFileNamePart(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                          int32_t nArgCount) {
    char16_t wchSep;
    ODString* pString = PathThis(pContext, pThis, ppArgs, nArgCount, 0, u"getFileNamePart", wchSep);
    if (pString == nullptr) {
        return nullptr;
    }
    const SString& strText = pString->GetValue();
    // The index search honours the chosen separator, so with "/" a backslash is not taken as the
    // divider. getFileExtensionPart cuts the same way from its own index.
    return pContext->NewString(strText.Middle(strText.FindFileNameIndex(wchSep)));
}

ODObject* GetFileExtensionPart(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                               int32_t nArgCount) {
    char16_t wchSep;
    ODString* pString =
        PathThis(pContext, pThis, ppArgs, nArgCount, 0, u"getFileExtensionPart", wchSep);
    if (pString == nullptr) {
        return nullptr;
    }
    const SString& strText = pString->GetValue();
    return pContext->NewString(strText.Middle(strText.FindExtensionIndex(wchSep)));
}

ODObject* GetFileDirectoryPart(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                               int32_t nArgCount) {
    char16_t wchSep;
    ODString* pString =
        PathThis(pContext, pThis, ppArgs, nArgCount, 0, u"getFileDirectoryPart", wchSep);
    return pString != nullptr ? pContext->NewString(pString->GetValue().GetDirectoryPart(wchSep))
                              : nullptr;
}

ODObject* GetFileTitlePart(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    char16_t wchSep;
    ODString* pString =
        PathThis(pContext, pThis, ppArgs, nArgCount, 0, u"getFileTitlePart", wchSep);
    return pString != nullptr ? pContext->NewString(pString->GetValue().GetFileTitlePart(wchSep))
                              : nullptr;
}

ODObject* GetFileDrivePart(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    char16_t wchSep;
    ODString* pString =
        PathThis(pContext, pThis, ppArgs, nArgCount, 0, u"getFileDrivePart", wchSep);
    return pString != nullptr ? pContext->NewString(pString->GetValue().GetDrivePart(wchSep))
                              : nullptr;
}

ODObject* OffsetFilePath(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    char16_t wchSep;
    // The separator is the second argument here, after the offset path; the other path members
    // take it first.
    ODString* pString = PathThis(pContext, pThis, ppArgs, nArgCount, 1, u"offsetFilePath", wchSep);
    if (pString == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    SString strOffset;
    args.GetString(strOffset, 0, nullptr);
    return pContext->NewString(pString->GetValue().CombinePath(strOffset.GetText(), wchSep));
}

// --- encodings ---

ODObject* GetEncodingName(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                          int32_t nArgCount) {
    SArgList args(ppArgs, nArgCount);
    const int32_t nEncoding = args.GetInteger(0, 0);
    // Numbers outside the table give the empty text.
    const char16_t* pwszName =
        nEncoding >= 0 && nEncoding <= 4 ? SSystem::g_encodingNames[nEncoding] : u"";
    return pContext->NewString(SString(pwszName));
}

ODObject* GetEncodingType(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                          int32_t nArgCount) {
    SArgList args(ppArgs, nArgCount);
    SString strName;
    args.GetString(strName, 0, nullptr);
    // The lookup's number is passed on as it is; an unknown name raises nothing here.
    return NewInt(pContext, SSystem::vslFindEncodingName(strName.GetText()));
}

// The bytes of the pointer argument at nIndex under the byte window rule
// with the length argument after it; false after raising. A null pointer
// gives null and no bytes.
bool WindowArgument(ODContext* pContext, const SArgList& args, int32_t nIndex,
                    const uint8_t*& pBytes, uint32_t& nCount) {
    uint32_t nWindow = 0;
    pBytes = static_cast<const uint8_t*>(args.GetTypedPointer(nIndex, &nWindow));
    nCount = 0;
    // Null counts as success, so callers have to test pBytes themselves before they use it. Only a
    // false result means that an exception is pending.
    if (pBytes == nullptr) {
        return true;
    }
    // A missing length becomes -1, which stands for "up to the first zero byte".
    return odStringByteWindow(pContext, pBytes, nWindow, args.GetInteger(nIndex + 1, -1), &nCount);
}

ODObject* AnalyzeEncoding(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                          int32_t nArgCount) {
    SArgList args(ppArgs, nArgCount);
    const uint8_t* pBytes;
    uint32_t nCount;
    if (!WindowArgument(pContext, args, 0, pBytes, nCount)) {
        return nullptr;
    }
    return NewInt(pContext, pBytes != nullptr ? odStringAnalyzeEncoding(pBytes, nCount) : -1);
}

// Makes the bytes in a local array, which ends with this call. The script gets a pointer to a
// buffer of its own, filled by odNewUint8Pointer.
ODObject* EncodeTo(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                   int32_t nArgCount) {
    ODString* pString = ThisString(pContext, pThis, u"encodeTo");
    if (pString == nullptr) {
        return nullptr;
    }
    SArgList args(ppArgs, nArgCount);
    SArray<uint8_t> bytes;
    odStringEncodeBytes(bytes, pString->GetValue(), args.GetInteger(0, 0));
    return odNewUint8Pointer(pContext, bytes.GetData(), bytes.GetLength());
}

ODObject* Decode(ODContext* pContext, void*, ODObject*, ODObject** ppArgs, int32_t nArgCount) {
    SArgList args(ppArgs, nArgCount);
    const uint8_t* pBytes;
    uint32_t nCount;
    // The encoding is argument 0, so the pointer is at 1 and its length at 2.
    if (!WindowArgument(pContext, args, 1, pBytes, nCount)) {
        return nullptr;
    }
    SString strText;
    // For a null pointer or an empty window the decoder is not called and the result is an empty
    // String.
    if (pBytes != nullptr && nCount != 0) {
        SSystem::vslDecodeText(strText, args.GetInteger(0, 0), pBytes, static_cast<int>(nCount));
    }
    return pContext->NewString(strText);
}

ODObject* EncodeBase64(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                       int32_t nArgCount) {
    SArgList args(ppArgs, nArgCount);
    const uint8_t* pBytes;
    uint32_t nCount;
    // Without a length the data ends at the first zero byte: for the bytes 01 00 02 only 01 is
    // encoded. Binary data that may hold zeros needs its length given; the same goes for
    // encodeHex.
    if (!WindowArgument(pContext, args, 0, pBytes, nCount)) {
        return nullptr;
    }
    SString strText;
    if (pBytes != nullptr) {
        SSystem::vslEncodeBase64(strText, pBytes, nCount);
    }
    return pContext->NewString(strText);
}

ODObject* DecodeBase64(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODString* pString = ThisString(pContext, pThis, u"decodeBase64");
    if (pString == nullptr) {
        return nullptr;
    }
    SArray<uint8_t> bytes;
    odStringDecodeBase64(bytes, pString->GetValue());
    return odNewUint8Pointer(pContext, bytes.GetData(), bytes.GetLength());
}

ODObject* EncodeHex(ODContext* pContext, void*, ODObject*, ODObject** ppArgs, int32_t nArgCount) {
    SArgList args(ppArgs, nArgCount);
    const uint8_t* pBytes;
    uint32_t nCount;
    if (!WindowArgument(pContext, args, 0, pBytes, nCount)) {
        return nullptr;
    }
    SString strText;
    if (pBytes != nullptr) {
        SSystem::vslEncodeHex(strText, pBytes, nCount);
    }
    return pContext->NewString(strText);
}

ODObject* DecodeHex(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODString* pString = ThisString(pContext, pThis, u"decodeHex");
    if (pString == nullptr) {
        return nullptr;
    }
    SArray<uint8_t> bytes;
    odStringDecodeHex(bytes, pString->GetValue());
    return odNewUint8Pointer(pContext, bytes.GetData(), bytes.GetLength());
}

// --- C escapes and CSV ---

ODObject* DecodeCLangString(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODString* pString = ThisString(pContext, pThis, u"decodeCLangString");
    if (pString == nullptr) {
        return nullptr;
    }
    SString strText;
    // Only the pointer is handed over, without a length, so the terminating zero marks the end of
    // the input. encodeCLangString passes its text the same way.
    SSystem::vslUnescapeText(strText, pString->GetValue().GetText());
    return pContext->NewString(strText);
}

ODObject* EncodeCLangString(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODString* pString = ThisString(pContext, pThis, u"encodeCLangString");
    if (pString == nullptr) {
        return nullptr;
    }
    SString strText;
    SSystem::vslEscapeText(strText, pString->GetValue().GetText());
    return pContext->NewString(strText);
}

ODObject* DecodeCSVString(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODString* pString = ThisString(pContext, pThis, u"decodeCSVString");
    if (pString == nullptr) {
        return nullptr;
    }
    // DecodeCSVQuotes changes the text it is called on, so it gets a copy and `this` stays as
    // registered, const.
    SString strText(pString->GetValue());
    strText.DecodeCSVQuotes();
    return pContext->NewString(strText);
}

ODObject* EncodeCSVString(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODString* pString = ThisString(pContext, pThis, u"encodeCSVString");
    if (pString == nullptr) {
        return nullptr;
    }
    SString strField;
    bool bQuotes = false;
    // The call fills strField and reports in bQuotes whether the field has to stand in quotes. It
    // does not add the outer pair; that is done below, and a field that needs none is returned
    // bare.
    SSystem::vslEncodeCSVField(strField, pString->GetValue().GetText(), &bQuotes);
    if (!bQuotes) {
        return pContext->NewString(strField);
    }
    SString strText(u"\"");
    strText.Append(strField);
    strText.AppendChar(u'"');
    return pContext->NewString(strText);
}

// --- the registration table ---

enum Kind : uint8_t { kindInit, kindConst, kindStatic };

// One row is one script prototype. Overloads are separate rows that may share a native function,
// which then looks at nArgCount or at argument defaults. pwszReturn is null where nothing is
// returned. The kind tells static from instance members and const from changing ones, so setString
// carries kindInit although it is no constructor.
struct Member {
    const char16_t* pwszName;
    const char16_t* pwszReturn;
    const char16_t* pwszArguments;
    Kind kind;
    PFN_OD_NATIVE pfnNative;
};

// In the sep prototypes the default is two backslash characters, as the
// script syntax writes one.
constexpr Member kMembers[] = {
    {u"<init>", nullptr, u"String value", kindInit, &InitFromString},
    {u"<init>", nullptr, u"Uint16Pointer value", kindInit, &InitFromUint16Pointer},
    {u"<init>", nullptr, u"Uint16Pointer value, int count", kindInit, &InitFromUint16Pointer},
    {u"<init>", nullptr, u"char[] value", kindInit, &InitFromCharArray},
    {u"<init>", nullptr, u"char[] value, int offset, int count", kindInit, &InitFromCharArray},
    {u"setString", nullptr, u"String str", kindInit, &SetString},
    {u"length", u"int", u"", kindConst, &Length},
    {u"indexOf", u"int", u"String str, int first = 0", kindConst, &IndexOf},
    {u"charAt", u"String", u"int index", kindConst, &CharAt},
    {u"charCodeAt", u"char", u"int index", kindConst, &CharCodeAt},
    {u"compareTo", u"int", u"String str", kindConst, &CompareTo},
    {u"compareToIgnoreCase", u"int", u"String str", kindConst, &CompareToIgnoreCase},
    {u"replace", u"String", u"String oldStr, String newStr", kindConst, &Replace},
    {u"substring", u"String", u"int begin", kindConst, &Substring},
    {u"substring", u"String", u"int begin, int end", kindConst, &Substring},
    {u"toCharArray", u"char[]", u"", kindConst, &ToCharArray},
    {u"toUpperCase", u"String", u"", kindConst, &ToUpperCase},
    {u"toLowerCase", u"String", u"", kindConst, &ToLowerCase},
    {u"trim", u"String", u"", kindConst, &Trim},
    {u"format", u"String", u"String fmt, ...", kindStatic, &Format},
    {u"mappingFilter", u"String", u"HashMap map", kindConst, &MappingFilter},
    {u"getFileNamePart", u"String", u"char sep = '\\\\'", kindConst, &GetFileNamePart},
    {u"getFileExtensionPart", u"String", u"char sep = '\\\\'", kindConst, &GetFileExtensionPart},
    {u"getFileDirectoryPart", u"String", u"char sep = '\\\\'", kindConst, &GetFileDirectoryPart},
    {u"getFileTitlePart", u"String", u"char sep = '\\\\'", kindConst, &GetFileTitlePart},
    {u"getFileDrivePart", u"String", u"char sep = '\\\\'", kindConst, &GetFileDrivePart},
    {u"offsetFilePath", u"String", u"String sOffsetPath, char sep = '\\\\'", kindConst,
     &OffsetFilePath},
    {u"getEncodingName", u"String", u"int encoding", kindStatic, &GetEncodingName},
    {u"getEncodingType", u"int", u"String encoding", kindStatic, &GetEncodingType},
    {u"analyzeEncoding", u"int", u"Uint8Pointer ptrSrc, int nLength = -1", kindStatic,
     &AnalyzeEncoding},
    {u"encodeTo", u"Uint8Pointer", u"int encoding", kindConst, &EncodeTo},
    {u"decode", u"String", u"int encoding, Uint8Pointer ptrSrc, int nLength = -1", kindStatic,
     &Decode},
    {u"encodeBase64", u"String", u"Uint8Pointer ptrSrc, int nLength = -1", kindStatic,
     &EncodeBase64},
    {u"decodeBase64", u"Uint8Pointer", u"", kindConst, &DecodeBase64},
    {u"encodeHex", u"String", u"Uint8Pointer ptrSrc, int nLength = -1", kindStatic, &EncodeHex},
    {u"decodeHex", u"Uint8Pointer", u"", kindConst, &DecodeHex},
    {u"decodeCLangString", u"String", u"", kindConst, &DecodeCLangString},
    {u"encodeCLangString", u"String", u"", kindConst, &EncodeCLangString},
    {u"decodeCSVString", u"String", u"", kindConst, &DecodeCSVString},
    {u"encodeCSVString", u"String", u"", kindConst, &EncodeCSVString},
};
// Has to be changed together with the table, so a row added or lost by accident stops the build.
static_assert(sizeof(kMembers) / sizeof(kMembers[0]) == 40);

struct Constant {
    const char16_t* pwszName;
    int64_t nValue;
};

// The script sees the same numbers that the native encoding functions take and return, so a
// constant can go straight into encodeTo or decode, and the result of analyzeEncoding can be
// compared with one.
constexpr Constant kConstants[] = {
    {u"encodingUnknown", SSystem::encodingUnknown},
    {u"encodingShiftJIS", SSystem::encodingShiftJIS},
    {u"encodingUTF8", SSystem::encodingUTF8},
    {u"encodingISO2022JP", SSystem::encodingISO2022JP},
    {u"encodingEUCJP", SSystem::encodingEUCJP},
    {u"encodingUTF16", SSystem::encodingUTF16},
};

// Const member methods leave `this` unchanged.
constexpr uint32_t kConstMethod = 0x20;
// The attribute word of the constants: const.
constexpr uint32_t kStringConstAttribute = 0x400;

}  // namespace

// --- shared byte steps ---

bool odStringByteWindow(ODContext* pContext, const uint8_t* pData, uint32_t nWindow,
                        int32_t nLength, uint32_t* pnCount) {
    *pnCount = 0;
    // A negative length asks for the bytes before the first zero. In a window of 8 bytes that
    // begins 41 42 00 the count is 2; without a zero it is all 8. The search is bounded by the
    // window, so no terminator is required.
    if (nLength < 0) {
        const void* pZero = pData != nullptr ? std::memchr(pData, 0, nWindow) : nullptr;
        *pnCount = pZero != nullptr
                       ? static_cast<uint32_t>(static_cast<const uint8_t*>(pZero) - pData)
                       : nWindow;
        return true;
    }
    // An explicit length is never shortened: 9 for a window of 8 raises and leaves the count at 0,
    // while 8 passes. Zero bytes inside the length are counted like others. The cast is valid
    // because negative lengths returned above.
    if (static_cast<uint32_t>(nLength) > nWindow) {
        pContext->ThrowError(kODBufferTooShort, kIndexOutOfBounds);
        return false;
    }
    *pnCount = static_cast<uint32_t>(nLength);
    return true;
}

void odStringEncodeBytes(SArray<uint8_t>& bytes, const SString& strText, int32_t nEncoding) {
    // The length goes along with the text, so the encoder does not have to look for a terminator.
    SSystem::vslEncodeText(bytes, nEncoding, strText.GetText(),
                           static_cast<int>(strText.GetLength()));
}

int32_t odStringAnalyzeEncoding(const uint8_t* pBytes, uint32_t nCount) {
    if (pBytes == nullptr) {
        return SSystem::encodingUnknown;
    }
    // The UTF-8 byte order mark settles the question before any guessing. The count is tested
    // first, so short data is not read past its end.
    if (nCount >= 3 && pBytes[0] == 0xEF && pBytes[1] == 0xBB && pBytes[2] == 0xBF) {
        return SSystem::encodingUTF8;
    }
    // The little-endian UTF-16 mark. It is found even when the window ended at a zero byte: FF FE
    // 41 00 without a length gives a count of 3, which is enough for these two bytes.
    if (nCount >= 2 && pBytes[0] == 0xFF && pBytes[1] == 0xFE) {
        return SSystem::encodingUTF16;
    }
    // Without bytes there is nothing to judge, so the detection by content below always gets at
    // least one.
    if (nCount == 0) {
        return SSystem::encodingUnknown;
    }
    return SSystem::vslDetectEncoding(pBytes, static_cast<int>(nCount));
}

void odStringDecodeBase64(SArray<uint8_t>& bytes, const SString& strText) {
    SSystem::vslDecodeBase64(bytes, strText.GetText(), static_cast<int>(strText.GetLength()));
}

void odStringDecodeHex(SArray<uint8_t>& bytes, const SString& strText) {
    SSystem::vslDecodeHex(bytes, strText.GetText(), static_cast<int>(strText.GetLength()));
}

// Copies the bytes into a new script buffer, so the caller may drop its array right after the
// call. A failed allocation returns null.
ODObject* odNewUint8Pointer(ODContext* pContext, const uint8_t* pBytes, uint32_t nCount) {
    ODArrayBuffer* pBuffer = pContext->NewArrayBuffer(nCount);
    if (pBuffer == nullptr) {
        return nullptr;
    }
    // An empty result may come with a null address, so nothing is copied then; the script still
    // gets a pointer, to a buffer of 0 bytes.
    if (nCount != 0 && pBytes != nullptr) {
        std::memcpy(pBuffer->GetData(), pBytes, nCount);
    }
    // The pointer takes the buffer's count over; its window is the whole
    // buffer.
    return pContext->NewTypedPointer(pBuffer, ODTypedArrayPointerClass::elementUint8, 0, -1);
}

// --- the class's members ---

void ODStringClass::DefineMembers(ODContext* pContext) {
    // Registers the constants first and then the methods, both in table order.
    for (const Constant& c : kConstants) {
        DefineMemberInteger(pContext, c.pwszName, c.nValue, kStringConstAttribute);
    }
    // One tracer serves all the prototypes that are registered in the loop.
    SSystem::SParserErrorTracer tracer;
    for (const Member& m : kMembers) {
        // Static members are defined through a call of their own, which takes no attribute word;
        // their native functions do not look at `this`.
        if (m.kind == kindStatic) {
            DefineNativeStaticFunction(pContext, &tracer, m.pwszName, m.pwszReturn, m.pwszArguments,
                                       nullptr, m.pfnNative, nullptr);
        } else {
            // Constructors and setString get 0 because they write the text of `this`; the other
            // instance methods are marked const.
            DefineNativeMethod(pContext, &tracer, m.pwszName, m.pwszReturn, m.pwszArguments,
                               nullptr, m.pfnNative, nullptr,
                               m.kind == kindConst ? kConstMethod : 0);
        }
    }
}

}  // namespace Ondrel
