/*
 * Expands a printf-like format into an SString, drawing the arguments from a supplier object. The
 * arguments are read first: a loader walks the format and stores one value for each directive it
 * knows, then FormatUnits walks the same format again and asks the supplier for the values in that
 * order. Both walks use ReadDirective, so they must agree on which conversions take an argument
 * and of what type. StackArgSupplier serves the usual call from fixed slots; SStringFormatArgList
 * copies texts and converts between kinds, and takes over when the slots run out or a text lies in
 * the output's own buffer.
 */
#include "common/system/s_string_format.h"

#include <cmath>

#include "common/system/s_string_parser.h"

namespace SSystem {

// ---------------------------------------------------------------------------
// the supplier interface

VSLRuntimeClass SStringFormatSupplier::m_RuntimeClass = {"SSystem::SStringFormatSupplier", nullptr,
                                                         nullptr};

const VSLRuntimeClass* SStringFormatSupplier::GetRuntimeClass() const {
    return &m_RuntimeClass;
}

const char* SStringFormatSupplier::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

// Classes are told apart by the address of their descriptor, not by the name in it.
bool SStringFormatSupplier::IsKindOf(const VSLRuntimeClass* pClass) const {
    return pClass == &m_RuntimeClass;
}

void* SStringFormatSupplier::DynamicCast(const VSLRuntimeClass* pClass) {
    return pClass == &m_RuntimeClass ? this : nullptr;
}

// ---------------------------------------------------------------------------
// the argument list

VSLRuntimeClass SStringFormatArgList::m_RuntimeClass = {
    "SStringFormatArgList", &SStringFormatSupplier::m_RuntimeClass, nullptr};

const VSLRuntimeClass* SStringFormatArgList::GetRuntimeClass() const {
    return &m_RuntimeClass;
}

const char* SStringFormatArgList::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

// Tests its own descriptor, then lets the base test its own, so a list also answers to the
// supplier's class.
bool SStringFormatArgList::IsKindOf(const VSLRuntimeClass* pClass) const {
    return pClass == &m_RuntimeClass || SStringFormatSupplier::IsKindOf(pClass);
}

// Each level returns its own this, so the void pointer must be cast back to exactly the class that
// was asked for.
void* SStringFormatArgList::DynamicCast(const VSLRuntimeClass* pClass) {
    if (pClass == &m_RuntimeClass) {
        return this;
    }
    return SStringFormatSupplier::DynamicCast(pClass);
}

SStringFormatArgList::~SStringFormatArgList() = default;

// The order of adding is the order in which Next hands the arguments out.
void SStringFormatArgList::Add(Argument* pArgument) {
    m_arguments.Add(pArgument);
}

void SStringFormatArgList::AddInteger(int64_t nValue) {
    Argument* pArgument = new Argument;
    pArgument->m_nKind = kindInteger;
    pArgument->m_nInteger = nValue;
    Add(pArgument);
}

void SStringFormatArgList::AddReal(double rValue) {
    Argument* pArgument = new Argument;
    pArgument->m_nKind = kindReal;
    pArgument->m_rReal = rValue;
    Add(pArgument);
}

// A null text is stored as an empty one. The units are copied, so the list stays valid when
// formatting overwrites the buffer they came from.
void SStringFormatArgList::AddString(const char16_t* pText) {
    Argument* pArgument = new Argument;
    pArgument->m_nKind = kindString;
    pArgument->m_strText.AssignText(pText != nullptr ? pText : u"");
    Add(pArgument);
}

namespace {

// One directive as the formatter reads it.
struct Directive {
    // Stays 0 when the format ends before a conversion; the callers' switches then fall to their
    // default case.
    char16_t m_wchConversion = 0;
    // The other flags are skipped without effect, so '-' does not align to the left.
    bool m_bZero = false;
    bool m_bLong = false;
    int m_nWidth = 0;
    // Also 0 when the directive names no precision; only the real conversions use it.
    int m_nPrecision = 0;
};

// Widths and precisions above this are read as this: a format from outside
// cannot make the formatter reserve gigabytes.
constexpr int kMaxFieldWidth = 0xFFFF;

// Reads a directive whose '%' and first unit were already taken (wch is that
// unit; i is the index after it). Returns the index after the conversion.
uint32_t ReadDirective(const char16_t* p, uint32_t n, uint32_t i, char16_t wch, Directive& d) {
    // At the end of the format this yields 0, which belongs to none of the sets tested below, so
    // each loop stops there.
    auto next = [&]() -> char16_t {
        if (i >= n) {
            return 0;
        }
        return p[i++];
    };
    // Flags come before the width, so a '0' counts as a flag only ahead of the first other digit.
    // "%08.3lf" gives zero flag, width 8, precision 3, long, conversion 'f'; in "%10d" the '1'
    // ends this loop and the width is 10.
    while (wch == u'-' || wch == u'+' || wch == u' ' || wch == u'0' || wch == u'#') {
        if (wch == u'0') {
            d.m_bZero = true;
        }
        wch = next();
    }
    while (wch >= u'0' && wch <= u'9') {
        d.m_nWidth = d.m_nWidth * 10 + (wch - u'0');
        // Clamping after every digit also keeps the sum within int: the largest step is 65535 * 10
        // + 9 = 655359.
        if (d.m_nWidth > kMaxFieldWidth) {
            d.m_nWidth = kMaxFieldWidth;
        }
        wch = next();
    }
    if (wch == u'.') {
        wch = next();
        while (wch >= u'0' && wch <= u'9') {
            d.m_nPrecision = d.m_nPrecision * 10 + (wch - u'0');
            if (d.m_nPrecision > kMaxFieldWidth) {
                d.m_nPrecision = kMaxFieldWidth;
            }
            wch = next();
        }
    }
    // One 'l' or 'L' already selects a 64-bit integer argument; 'h' is dropped, because a short is
    // passed as an int anyway.
    while (wch == u'l' || wch == u'L' || wch == u'h') {
        if (wch != u'h') {
            d.m_bLong = true;
        }
        wch = next();
    }
    d.m_wchConversion = wch;
    return i;
}

}  // namespace

// Adds one boxed argument for each directive with a known conversion. A null format adds nothing.
void SStringFormatArgList::LoadVarArgs(const char16_t* pFormat, va_list args) {
    if (pFormat == nullptr) {
        return;
    }
    va_list list;
    // Works on a copy, so the caller's list is not moved on.
    va_copy(list, args);
    uint32_t n = vslTextLength(pFormat);
    uint32_t i = 0;
    while (i < n) {
        if (pFormat[i++] != u'%') {
            continue;
        }
        char16_t wch = i < n ? pFormat[i++] : 0;
        if (wch == u'%') {
            continue;
        }
        Directive d;
        i = ReadDirective(pFormat, n, i, wch, d);
        switch (d.m_wchConversion) {
            case u'd':
            case u'i':
            case u'o':
            case u'x':
            case u'X':
                // The type read here must be the type the caller passed: long long with 'l' or
                // 'L', otherwise int, which is widened with its sign.
                AddInteger(d.m_bLong ? va_arg(list, long long) : va_arg(list, int));
                break;
            case u'e':
            case u'f':
            case u'g':
            case u'E':
            case u'G':
                AddReal(va_arg(list, double));
                break;
            case u'c':
            case u'C':
                // A char16_t arrives promoted to int in a variable argument list; the cast keeps
                // its 16 bits.
                AddInteger(static_cast<char16_t>(va_arg(list, int)));
                break;
            case u's':
            case u'S':
                AddString(va_arg(list, const char16_t*));
                break;
            default:
                // An unknown conversion reads no argument, and FormatUnits asks for none either. A
                // conversion added to one switch has to be added to the others too, or all later
                // arguments shift.
                break;
        }
    }
    va_end(list);
}

// Moves on by one at each call, whichever getter asks, so a list serves one pass of formatting.
// The getters take null as no argument and answer with zero or null.
const SStringFormatArgList::Argument* SStringFormatArgList::Next() {
    return m_arguments.GetAt(m_nRead++);
}

namespace {

// The processor's truncating conversion: out of range gives the smallest
// 64-bit value.
int64_t TruncateToInt64(double r) {
    // Written as a negated range test so that NaN, which fails both comparisons, also ends here.
    // The bounds are -2^63 and 2^63; casting a value outside them would be undefined. -2^63 itself
    // fails the test too, but INT64_MIN is its exact value.
    if (!(r > -9223372036854775808.0 && r < 9223372036854775808.0)) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(r);
}

}  // namespace

// Rounds in the current floating-point mode; in the default mode halves go to the even neighbour,
// so 2.5 gives 2 and 3.5 gives 4. NaN and values out of range give INT64_MIN.
int64_t vslRoundToInt64(double r) {
    return TruncateToInt64(std::nearbyint(r));
}

// Converts when the stored kind is not an integer: a real is rounded (2.7 gives 3), and a text is
// parsed as signed decimal with no report of a parse error.
int64_t SStringFormatArgList::GetInteger() {
    const Argument* p = Next();
    if (p == nullptr) {
        return 0;
    }
    switch (p->m_nKind) {
        case kindInteger:
            return p->m_nInteger;
        case kindReal:
            return vslRoundToInt64(p->m_rReal);
        case kindString:
            return p->m_strText.ParseInteger(10, true);
        default:
            return 0;
    }
}

double SStringFormatArgList::GetReal() {
    const Argument* p = Next();
    if (p == nullptr) {
        return 0.0;
    }
    switch (p->m_nKind) {
        case kindInteger:
            return static_cast<double>(p->m_nInteger);
        case kindReal:
            return p->m_rReal;
        case kindString:
            return p->m_strText.ParseReal();
        default:
            return 0.0;
    }
}

char16_t SStringFormatArgList::GetChar() {
    const Argument* p = Next();
    if (p == nullptr) {
        return 0;
    }
    switch (p->m_nKind) {
        case kindInteger:
            return static_cast<char16_t>(p->m_nInteger);
        case kindReal:
            // Truncates where GetInteger rounds: 65.9 gives unit 65, 'A', not 66.
            return static_cast<char16_t>(TruncateToInt64(p->m_rReal));
        case kindString:
            return p->m_strText.GetAt(0);
        default:
            return 0;
    }
}

// Writes the argument as text into the caller's str and returns that string's buffer, so the
// result holds only until str changes. Null means that no argument was left or its kind is
// unknown.
const char16_t* SStringFormatArgList::GetString(SString& str) {
    const Argument* p = Next();
    if (p == nullptr) {
        return nullptr;
    }
    switch (p->m_nKind) {
        case kindInteger:
            str.SetInteger(p->m_nInteger, 0, 10);
            break;
        case kindReal:
            str.SetReal(p->m_rReal, 0);
            break;
        case kindString:
            str.Assign(p->m_strText);
            break;
        default:
            return nullptr;
    }
    return str.GetBuffer();
}

// ---------------------------------------------------------------------------
// the formatter

namespace {

// Formats the n units at p into the output, taking the arguments from the
// supplier; the format must not lie in the output's buffer.
void FormatUnits(SString& strOutput, const char16_t* p, uint32_t n,
                 SStringFormatSupplier& supplier) {
    // Empties the output but leaves it with a terminated buffer, so a format that yields nothing
    // still returns an empty text, not null. This also overwrites the old first unit, so arguments
    // must not point into the old text by now.
    strOutput.Resize(0);
    // Start of the literal text not yet copied. For "a%5db" with 42, "a" is copied at the '%', the
    // directive writes three spaces and "42", the mark moves to index 4, and the last call after
    // the loop adds "b".
    uint32_t nMark = 0;
    uint32_t i = 0;
    SString strNumber;
    auto appendRange = [&](uint32_t nFrom, uint32_t nTo) {
        if (nTo > nFrom) {
            strOutput.AppendText(p + nFrom, static_cast<int>(nTo - nFrom));
        }
    };
    // Writes the spaces that bring a field of nLength units up to nWidth, ahead of the field
    // itself; it must therefore run before the field is appended. A field that is already wide
    // enough is never cut.
    auto pad = [&](uint32_t nLength, int nWidth) {
        if (static_cast<int>(nLength) >= nWidth) {
            return;
        }
        uint32_t nOld = strOutput.GetLength();
        uint32_t nSpaces = static_cast<uint32_t>(nWidth) - nLength;
        // The reserve may move the buffer, so the pointer is fetched anew each time. It points to
        // the start of the text, hence the offset nOld when writing.
        char16_t* pOut = strOutput.ReserveAppendBuffer(nOld + nSpaces);
        for (uint32_t k = 0; k < nSpaces; ++k) {
            pOut[nOld + k] = u' ';
        }
        strOutput.SetBufferLength(static_cast<int>(nOld + nSpaces));
    };
    while (i < n) {
        if (p[i] != u'%') {
            ++i;
            continue;
        }
        appendRange(nMark, i);
        ++i;
        char16_t wch = i < n ? p[i++] : 0;
        nMark = i;
        if (wch == u'%') {
            strOutput.AppendChar(u'%');
            continue;
        }
        // Must be fresh for each directive: ReadDirective adds digits to the width and precision
        // it finds and never clears a flag.
        Directive d;
        i = ReadDirective(p, n, i, wch, d);
        switch (d.m_wchConversion) {
            case u'd':
            case u'i':
            case u'o':
            case u'x':
            case u'X': {
                int64_t nValue = supplier.GetInteger();
                bool bHex = d.m_wchConversion == u'x' || d.m_wchConversion == u'X';
                int nRadix = d.m_wchConversion == u'd' ? 10 : 8;
                // The unit formatters need room for max(72, width + 1) units, so the 72 on the
                // stack serve widths up to 71. Wider fields go through strNumber below.
                if (d.m_nWidth <= 71) {
                    // The units SetInteger and SetHex would make, made on the
                    // stack and appended.
                    char16_t units[72];
                    // The width goes to the number formatter only with the zero flag. Without it,
                    // "%5d" with 42 makes two units and pad puts three spaces before them.
                    const int nWidth = d.m_bZero ? d.m_nWidth : 0;
                    const uint32_t nUnits =
                        bHex ? SString::FormatHexUnits(units, static_cast<uint64_t>(nValue), nWidth)
                             : SString::FormatIntegerUnits(units, nValue, nWidth, nRadix);
                    if (!d.m_bZero) {
                        pad(nUnits, d.m_nWidth);
                    }
                    // Taken after pad, which may have lengthened the output.
                    const uint32_t nOld = strOutput.GetLength();
                    char16_t* pOut = strOutput.ReserveAppendBuffer(nOld + nUnits);
                    for (uint32_t k = 0; k < nUnits; ++k) {
                        pOut[nOld + k] = units[k];
                    }
                    strOutput.SetBufferLength(static_cast<int>(nOld + nUnits));
                    break;
                }
                if (d.m_bZero) {
                    if (bHex) {
                        strNumber.SetHex(static_cast<uint64_t>(nValue), d.m_nWidth);
                    } else {
                        strNumber.SetInteger(nValue, d.m_nWidth, nRadix);
                    }
                } else {
                    if (bHex) {
                        strNumber.SetHex(static_cast<uint64_t>(nValue), 0);
                    } else {
                        strNumber.SetInteger(nValue, 0, nRadix);
                    }
                    pad(strNumber.GetLength(), d.m_nWidth);
                }
                strOutput.Append(strNumber);
                break;
            }
            case u'e':
            case u'f':
            case u'g':
            case u'E':
            case u'G': {
                // All five real conversions share this path; the conversion letter does not change
                // the notation, and the zero flag has no effect.
                strNumber.SetReal(supplier.GetReal(), d.m_nPrecision);
                pad(strNumber.GetLength(), d.m_nWidth);
                strOutput.Append(strNumber);
                break;
            }
            case u'c':
            case u'C':
                // Width and precision are not applied to characters, nor to the texts below.
                strOutput.AppendChar(supplier.GetChar());
                break;
            case u's':
            case u'S': {
                // strNumber is only scratch room here: the boxed list writes its text into it,
                // while the stack supplier ignores it and returns the borrowed pointer. Either way
                // the text is appended before strNumber is used again.
                const char16_t* pText = supplier.GetString(strNumber);
                if (pText != nullptr) {
                    strOutput.AppendText(pText);
                }
                break;
            }
            default:
                appendRange(nMark, i);
                break;
        }
        nMark = i;
    }
    appendRange(nMark, n);
}

}  // namespace

// Formats the parser's whole text regardless of its cursor, then sets cursor and mark to the end.
// A null text counts as an empty format.
const char16_t* SStringParser::Format(SString& strOutput, SStringFormatSupplier& supplier) {
    const uint32_t n = m_pText != nullptr ? m_nTextLength : 0;
    FormatUnits(strOutput, m_pText, n, supplier);
    m_nCursor = n;
    m_nMark = n;
    return strOutput.GetBuffer();
}

const char16_t* SString::FormatWith(const char16_t* pFormat, SStringFormatSupplier& supplier) {
    if (pFormat == nullptr) {
        return nullptr;
    }
    // The output is built apart from the format, so formatting a string's
    // own text into it is safe.
    if (pFormat >= GetText() && pFormat <= GetText() + GetLength()) {
        // Without the copy, emptying the output would zero the first unit of a format that starts
        // the buffer before it is read. The range test includes the terminator, since a pointer to
        // it also lies in the buffer.
        SString copy(pFormat);
        FormatUnits(*this, copy.GetText(), copy.GetLength(), supplier);
        return GetBuffer();
    }
    FormatUnits(*this, pFormat, vslTextLength(pFormat), supplier);
    return GetBuffer();
}

namespace {

// The C arguments of one format, read in the order and with the types that
// SStringFormatArgList::LoadVarArgs reads them, into records on the stack.
// The formatter then takes each with the getter that matches its kind, so the
// answers are those of the boxed list without a heap block per argument.
// Texts are borrowed, not copied: they live for the whole call.
class StackArgSupplier final : public SStringFormatSupplier {
public:
    // Counts only directives that take an argument; "%%" and unknown conversions use no slot. The
    // 33rd such directive makes Load return false.
    static constexpr uint32_t kCapacity = 32;

    // Takes the arguments from the list (which it moves on); false when the
    // format has more directives than fit (the caller then takes the boxed
    // list).
    bool Load(const char16_t* pFormat, va_list list) {
        const uint32_t n = vslTextLength(pFormat);
        uint32_t i = 0;
        bool bFits = true;
        while (i < n && bFits) {
            if (pFormat[i++] != u'%') {
                continue;
            }
            char16_t wch = i < n ? pFormat[i++] : 0;
            if (wch == u'%') {
                continue;
            }
            Directive d;
            i = ReadDirective(pFormat, n, i, wch, d);
            // Zeroed so that m_pText stays null for numbers; BorrowsFrom relies on this to skip
            // them.
            Slot slot{};
            switch (d.m_wchConversion) {
                case u'd':
                case u'i':
                case u'o':
                case u'x':
                case u'X':
                    slot.m_nInteger = d.m_bLong ? va_arg(list, long long) : va_arg(list, int);
                    break;
                case u'e':
                case u'f':
                case u'g':
                case u'E':
                case u'G':
                    slot.m_rReal = va_arg(list, double);
                    break;
                case u'c':
                case u'C':
                    slot.m_nInteger = static_cast<char16_t>(va_arg(list, int));
                    break;
                case u's':
                case u'S':
                    slot.m_pText = va_arg(list, const char16_t*);
                    // Gives a null text the same result as AddString in the boxed list: nothing is
                    // printed.
                    if (slot.m_pText == nullptr) {
                        slot.m_pText = u"";
                    }
                    break;
                default:
                    continue;
            }
            if (m_nCount == kCapacity) {
                bFits = false;
                break;
            }
            m_slots[m_nCount++] = slot;
        }
        return bFits;
    }

    // True when a text argument lies in the given units (the output string's
    // own buffer, which formatting overwrites).
    bool BorrowsFrom(const char16_t* pBegin, uint32_t nUnits) const {
        for (uint32_t k = 0; k < m_nCount; ++k) {
            const char16_t* p = m_slots[k].m_pText;
            if (p != nullptr && p >= pBegin && p < pBegin + nUnits) {
                return true;
            }
        }
        return false;
    }

    // The getters do not check what kind a slot holds. They are right only when formatting runs
    // over the same format that Load read, and only once, since m_nRead is never reset.
    int64_t GetInteger() override { return m_nRead < m_nCount ? m_slots[m_nRead++].m_nInteger : 0; }
    double GetReal() override { return m_nRead < m_nCount ? m_slots[m_nRead++].m_rReal : 0.0; }
    char16_t GetChar() override {
        return m_nRead < m_nCount ? static_cast<char16_t>(m_slots[m_nRead++].m_nInteger) : 0;
    }
    const char16_t* GetString(SString&) override {
        return m_nRead < m_nCount ? m_slots[m_nRead++].m_pText : nullptr;
    }

private:
    struct Slot {
        int64_t m_nInteger;
        double m_rReal;
        const char16_t* m_pText;
    };
    // Only the first m_nCount slots hold values; the rest are uninitialised.
    Slot m_slots[kCapacity];
    uint32_t m_nCount = 0;
    uint32_t m_nRead = 0;
};

}  // namespace

namespace {

// True when a text argument lies in the string's buffer, which formatting
// into the string overwrites.
bool BorrowedBy(const SString& str, const StackArgSupplier& arguments) {
    // Tests the whole capacity, not just the current length, because appending writes beyond the
    // old text. In s.Format(u"%s!", s.GetText()) with "abc" in s, a borrowed text would be emptied
    // before it is read; the boxed copy gives "abc!".
    return str.GetBuffer() != nullptr &&
           arguments.BorrowsFrom(str.GetBuffer(), str.GetCapacity() + 1);
}

}  // namespace

const char16_t* SString::FormatArgs(const char16_t* pFormat, va_list args) {
    if (pFormat == nullptr) {
        return nullptr;
    }
    StackArgSupplier stack;
    va_list list;
    // Load uses up the copy, so args is still at its first argument if the boxed list has to read
    // it again.
    va_copy(list, args);
    const bool bLoaded = stack.Load(pFormat, list);
    va_end(list);
    if (bLoaded && !BorrowedBy(*this, stack)) {
        return FormatWith(pFormat, stack);
    }
    SStringFormatArgList arguments;
    arguments.LoadVarArgs(pFormat, args);
    return FormatWith(pFormat, arguments);
}

const char16_t* SString::Format(const char16_t* pFormat, ...) {
    if (pFormat == nullptr) {
        return nullptr;
    }
    // The common case reads the arguments once, straight from this call's
    // list; a format with many directives, or a text argument inside this
    // string, starts the list again for the boxed copy.
    StackArgSupplier stack;
    va_list args;
    va_start(args, pFormat);
    const bool bLoaded = stack.Load(pFormat, args);
    va_end(args);
    if (bLoaded && !BorrowedBy(*this, stack)) {
        return FormatWith(pFormat, stack);
    }
    // Once Load has read from the list its value is indeterminate, so it is ended and started
    // afresh. FormatArgs then repeats the stack attempt, which fails for the same reason, and goes
    // on to the boxed list.
    va_start(args, pFormat);
    const char16_t* pResult = FormatArgs(pFormat, args);
    va_end(args);
    return pResult;
}

}  // namespace SSystem
