/*
 * Evaluates a short C-like expression about a version number and reports true, false or an error
 * with a reason. Evaluate measures the text and hands it to an Evaluator, which parses and
 * computes in one pass by recursive descent: from the conditional through || and && and the binary
 * levels down to unary operators and operands. The parse methods share the position m_nPos, leave
 * their result in v and return false on failure. The bLive flag is passed down so that branches
 * not taken are still parsed but their operators are not applied.
 */
#include "common/environment/mgl_version_condition.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace MirelGL {

namespace {

// The kind tells which of n, r and b counts. The Make functions fill the fields by position and
// zero the unused ones, so a change in the field order must be made there too.
struct Value {
    enum Kind { Integer, Real, Boolean } kind = Integer;
    int64_t n = 0;
    double r = 0.0;
    bool b = false;

    static Value MakeInteger(int64_t v) { return Value{Integer, v, 0.0, false}; }
    static Value MakeReal(double v) { return Value{Real, 0, v, false}; }
    static Value MakeBoolean(bool v) { return Value{Boolean, 0, 0.0, v}; }

    bool IsNumber() const { return kind != Boolean; }
    // An integer beyond 2^53 may be rounded here, so it can compare equal to a real number that
    // differs slightly from it.
    double AsReal() const { return kind == Real ? r : static_cast<double>(n); }
    bool Truth() const {
        switch (kind) {
            case Integer:
                return n != 0;
            case Real:
                return r != 0.0;
            case Boolean:
                return b;
        }
        return false;
    }
};

// Integer arithmetic wraps around at 64 bits, as the script language's
// integers do; it is done on unsigned values so that it is defined.
int64_t Wrap(uint64_t v) {
    return static_cast<int64_t>(v);
}

// Serves for a single Run: the position is not reset and the step budget is not refilled. The text
// is not copied, so it must outlive the object.
class Evaluator {
public:
    Evaluator(const char16_t* pText, uint32_t nLength, int64_t nVersion, uint32_t nBudget)
        : m_p(pText), m_nLength(nLength), m_nVersion(nVersion), m_nBudget(nBudget) {}

    int Run(std::string* pReason) {
        Value v;
        bool bOk = Conditional(v, true, 0);
        if (bOk) {
            SkipSpace();
            if (m_nPos < m_nLength && m_p[m_nPos] == u';') {
                ++m_nPos;  // one statement's closing semicolon is allowed
                SkipSpace();
            }
            // Leftover text is an error, so "version 5" fails at 8 instead of counting as
            // "version".
            if (m_nPos < m_nLength) {
                bOk = Fail("unexpected text");
            }
        }
        if (!bOk) {
            // The caller's string is written only on failure; after a success it keeps its old
            // content.
            if (pReason != nullptr) {
                *pReason = m_strReason;
            }
            return MGLVersionCondition::resultError;
        }
        return v.Truth() ? MGLVersionCondition::resultTrue : MGLVersionCondition::resultFalse;
    }

private:
    // Keeps only the first reason, so an outer method cannot replace the one from the place where
    // parsing stopped. The position counts UTF-16 units from 0. The result is false so that a
    // caller can return it directly.
    bool Fail(const char* pszReason) {
        if (m_strReason.empty()) {
            m_strReason = pszReason;
            m_strReason += " at ";
            m_strReason += std::to_string(m_nPos);
        }
        return false;
    }
    // Charged for each conditional, each Unary call and each binary or logical operator, which
    // bounds the work. "1+2" costs four steps: the conditional, the operand 1, the operator and
    // the operand 2. The depth test bounds the recursion, and with it the stack.
    bool Step(uint32_t nDepth) {
        if (nDepth > MGLVersionCondition::kMaxDepth) {
            return Fail("nested too deeply");
        }
        if (m_nBudget == 0) {
            return Fail("step budget exhausted");
        }
        --m_nBudget;
        return true;
    }

    void SkipSpace() {
        while (m_nPos < m_nLength && (m_p[m_nPos] == u' ' || m_p[m_nPos] == u'\t' ||
                                      m_p[m_nPos] == u'\r' || m_p[m_nPos] == u'\n')) {
            ++m_nPos;
        }
    }
    char16_t Peek(uint32_t nAhead = 0) const {
        // Past the end this gives 0, which matches no operator, digit or word character, so
        // callers need no length check of their own.
        return m_nPos + nAhead < m_nLength ? m_p[m_nPos + nAhead] : char16_t(0);
    }
    // Takes the operator when it is next (and, for a one-character operator,
    // not the start of a longer one given by the excluded followers).
    bool Accept(const char16_t* pOp, const char16_t* pNotFollowedBy = u"") {
        SkipSpace();
        uint32_t n = 0;
        while (pOp[n] != 0) {
            if (Peek(n) != pOp[n]) {
                return false;
            }
            ++n;
        }
        // Each character of the string is an excluded follower by itself: "|" with u"|=" refuses
        // both "||" and "|=". On a refusal only the spaces in front have been consumed.
        for (const char16_t* q = pNotFollowedBy; *q != 0; ++q) {
            if (Peek(n) == *q) {
                return false;
            }
        }
        m_nPos += n;
        return true;
    }

    bool Conditional(Value& v, bool bLive, uint32_t nDepth) {
        if (!Step(nDepth) || !LogicalOr(v, bLive, nDepth)) {
            return false;
        }
        if (!Accept(u"?")) {
            return true;
        }
        bool bCond = v.Truth();
        Value a, b;
        // Both branches must be parsed to find where the expression ends, but only the chosen one
        // is live: "version == 0 ? 0 : 100 / version" does not divide when the version is 0. A
        // conditional in the else branch recurses, so a chain of them groups to the right and uses
        // one depth level per link.
        if (!Conditional(a, bLive && bCond, nDepth + 1)) {
            return false;
        }
        if (!Accept(u":")) {
            return Fail("expected ':'");
        }
        if (!Conditional(b, bLive && !bCond, nDepth + 1)) {
            return false;
        }
        v = bCond ? a : b;
        return true;
    }

    bool LogicalOr(Value& v, bool bLive, uint32_t nDepth) {
        if (!LogicalAnd(v, bLive, nDepth)) {
            return false;
        }
        while (Accept(u"||")) {
            if (!Step(nDepth)) {
                return false;
            }
            bool bLeft = v.Truth();
            Value r;
            if (!LogicalAnd(r, bLive && !bLeft, nDepth)) {
                return false;
            }
            // After an operator the result is a truth value whatever the operands were, so "(2 ||
            // 0) + 1" fails, while a lone operand keeps its kind.
            v = Value::MakeBoolean(bLeft || r.Truth());
        }
        return true;
    }

    bool LogicalAnd(Value& v, bool bLive, uint32_t nDepth) {
        if (!Binary(v, bLive, nDepth, 0)) {
            return false;
        }
        while (Accept(u"&&")) {
            if (!Step(nDepth)) {
                return false;
            }
            bool bLeft = v.Truth();
            Value r;
            // A false left side makes the right side dead, so "version != 0 && 100 / version > 5"
            // gives false for version 0 without dividing.
            if (!Binary(r, bLive && bLeft, nDepth, 0)) {
                return false;
            }
            v = Value::MakeBoolean(bLeft && r.Truth());
        }
        return true;
    }

    // The binary operators from | down to * / %, by level.
    enum Op {
        OpNone,
        OpOr,
        OpXor,
        OpAnd,
        OpEq,
        OpNe,
        OpLt,
        OpLe,
        OpGt,
        OpGe,
        OpShl,
        OpShr,
        OpAdd,
        OpSub,
        OpMul,
        OpDiv,
        OpMod
    };
    static constexpr int kLevels = 7;

    // Level 0 binds loosest. As in C, == binds tighter than &, so "6 & 3 == 3" is read as "6 & (3
    // == 3)" and fails as arithmetic on a truth value.
    Op AcceptOperator(int nLevel) {
        switch (nLevel) {
            case 0:
                return Accept(u"|", u"|=") ? OpOr : OpNone;
            case 1:
                return Accept(u"^", u"=") ? OpXor : OpNone;
            case 2:
                return Accept(u"&", u"&=") ? OpAnd : OpNone;
            case 3:
                return Accept(u"==") ? OpEq : Accept(u"!=") ? OpNe : OpNone;
            case 4:
                // The two-character forms come first, since "<" would also match the start of
                // "<=". Shifts were already tried at level 5, and the excluded followers keep a
                // refused "<<=" from being taken as "<".
                return Accept(u"<=")        ? OpLe
                       : Accept(u">=")      ? OpGe
                       : Accept(u"<", u"<") ? OpLt
                       : Accept(u">", u">") ? OpGt
                                            : OpNone;
            case 5:
                return Accept(u"<<", u"=") ? OpShl : Accept(u">>", u"=") ? OpShr : OpNone;
            default:
                return Accept(u"+", u"+=") ? OpAdd : Accept(u"-", u"-=") ? OpSub : OpNone;
        }
    }

    // Each level reads its operands from the next higher one, and beyond the last level an operand
    // is unary. The loop folds results into v from the left, so "10 - 3 - 2" becomes 7 - 2 = 5.
    bool Binary(Value& v, bool bLive, uint32_t nDepth, int nLevel) {
        if (nLevel > kLevels) {
            return Unary(v, bLive, nDepth);
        }
        if (!Binary(v, bLive, nDepth, nLevel + 1)) {
            return false;
        }
        for (;;) {
            // Level 6 holds + and -, level 7 * / %.
            Op op = nLevel == 7 ? AcceptMultiplicative() : AcceptOperator(nLevel);
            if (op == OpNone) {
                return true;
            }
            if (!Step(nDepth)) {
                return false;
            }
            Value r;
            if (!Binary(r, bLive, nDepth, nLevel + 1)) {
                return false;
            }
            // In a dead branch the operator is parsed but not applied, so a zero divisor or a
            // wrong kind there is no error. The 0 put in v never reaches the final result.
            if (bLive) {
                if (!Apply(op, v, r)) {
                    return false;
                }
            } else {
                v = Value::MakeInteger(0);
            }
        }
    }

    Op AcceptMultiplicative() {
        return Accept(u"*", u"=")   ? OpMul
               : Accept(u"/", u"=") ? OpDiv
               : Accept(u"%", u"=") ? OpMod
                                    : OpNone;
    }

    bool Apply(Op op, Value& v, const Value& r) {
        switch (op) {
            // Equality is handled first because it is the only operator here that takes truth
            // values, and then both sides must be one: "(1 < 2) == true" holds, "true == 1" fails.
            case OpEq:
            case OpNe: {
                bool bEqual;
                if (v.kind == Value::Boolean || r.kind == Value::Boolean) {
                    if (v.kind != r.kind) {
                        return Fail("comparison of a truth value with a number");
                    }
                    bEqual = v.b == r.b;
                } else if (v.kind == Value::Integer && r.kind == Value::Integer) {
                    bEqual = v.n == r.n;
                } else {
                    bEqual = v.AsReal() == r.AsReal();
                }
                v = Value::MakeBoolean(op == OpEq ? bEqual : !bEqual);
                return true;
            }
            default:
                break;
        }
        // "1 < 2 < 3" stops here, because its left side is already the truth value of "1 < 2".
        if (!v.IsNumber() || !r.IsNumber()) {
            return Fail("arithmetic on a truth value");
        }
        // One real operand makes the whole operation real: "7 / 2" is 3, "7 / 2.0" is 3.5.
        bool bInts = v.kind == Value::Integer && r.kind == Value::Integer;
        switch (op) {
            case OpLt:
            case OpLe:
            case OpGt:
            case OpGe: {
                bool b;
                if (bInts) {
                    b = op == OpLt   ? v.n < r.n
                        : op == OpLe ? v.n <= r.n
                        : op == OpGt ? v.n > r.n
                                     : v.n >= r.n;
                } else {
                    double a = v.AsReal(), c = r.AsReal();
                    b = op == OpLt ? a < c : op == OpLe ? a <= c : op == OpGt ? a > c : a >= c;
                }
                v = Value::MakeBoolean(b);
                return true;
            }
            case OpOr:
            case OpXor:
            case OpAnd:
            case OpShl:
            case OpShr: {
                if (!bInts) {
                    return Fail("bit operation on a real number");
                }
                uint64_t a = static_cast<uint64_t>(v.n), c = static_cast<uint64_t>(r.n);
                // Only the low six bits of the count are used, so shifting by 64 shifts by 0.
                // Without the mask a count of 64 or more would be undefined in C++.
                unsigned nShift = static_cast<unsigned>(c & 63);
                // A negative value is shifted right through its complement so that the sign fills
                // in: for -8 >> 1, ~a is 7, 7 >> 1 is 3, and ~3 is -4.
                int64_t n = op == OpOr    ? Wrap(a | c)
                            : op == OpXor ? Wrap(a ^ c)
                            : op == OpAnd ? Wrap(a & c)
                            : op == OpShl ? Wrap(a << nShift)
                                          : (v.n < 0 ? Wrap(~(~a >> nShift)) : Wrap(a >> nShift));
                v = Value::MakeInteger(n);
                return true;
            }
            case OpAdd:
            case OpSub:
            case OpMul:
                if (bInts) {
                    uint64_t a = static_cast<uint64_t>(v.n), c = static_cast<uint64_t>(r.n);
                    v = Value::MakeInteger(Wrap(op == OpAdd ? a + c : op == OpSub ? a - c : a * c));
                } else {
                    double a = v.AsReal(), c = r.AsReal();
                    v = Value::MakeReal(op == OpAdd ? a + c : op == OpSub ? a - c : a * c);
                }
                return true;
            case OpDiv:
            case OpMod:
                if (bInts) {
                    if (r.n == 0) {
                        return Fail("division by zero");
                    }
                    if (r.n == -1) {  // the one quotient that overflows wraps
                        // Dividing the smallest 64-bit integer by -1 is undefined in C++. Negating
                        // on unsigned values gives that same integer back, and the remainder is 0
                        // for every dividend.
                        uint64_t a = static_cast<uint64_t>(v.n);
                        v = Value::MakeInteger(op == OpDiv ? Wrap(0 - a) : 0);
                    } else {
                        v = Value::MakeInteger(op == OpDiv ? v.n / r.n : v.n % r.n);
                    }
                } else {
                    double a = v.AsReal(), c = r.AsReal();
                    // fmod keeps the sign of the dividend, as the integer % does: "-7.5 % 2" gives
                    // -1.5.
                    v = Value::MakeReal(op == OpDiv ? a / c : std::fmod(a, c));
                }
                return true;
            default:
                return Fail("unknown operator");
        }
    }

    bool Unary(Value& v, bool bLive, uint32_t nDepth) {
        if (!Step(nDepth)) {
            return false;
        }
        // Takes an operand of any kind and binds tighter than ==, so "!version == 0" compares a
        // truth value with a number and fails.
        if (Accept(u"!", u"=")) {
            if (!Unary(v, bLive, nDepth + 1)) {
                return false;
            }
            v = Value::MakeBoolean(!v.Truth());
            return true;
        }
        bool bMinus = false, bPlus = false, bNot = false;
        if (Accept(u"-", u"-=")) {
            bMinus = true;
        } else if (Accept(u"+", u"+=")) {
            bPlus = true;
        } else if (Accept(u"~")) {
            bNot = true;
        }
        if (bMinus || bPlus || bNot) {
            // Recursion allows stacked signs such as "- -1" or "-~1", but "--1" is refused because
            // "-" may not be followed directly by another.
            if (!Unary(v, bLive, nDepth + 1)) {
                return false;
            }
            if (!v.IsNumber()) {
                // Kind errors are raised only in live code, as in Binary: "true ? 1 : -true" gives
                // 1.
                return bLive ? Fail("arithmetic on a truth value") : true;
            }
            if (bMinus) {
                if (v.kind == Value::Integer) {
                    v.n = Wrap(0 - static_cast<uint64_t>(v.n));
                } else {
                    v.r = -v.r;
                }
            } else if (bNot) {
                if (v.kind != Value::Integer) {
                    return bLive ? Fail("bit operation on a real number") : true;
                }
                v.n = Wrap(~static_cast<uint64_t>(v.n));
            }
            return true;
        }
        return Primary(v, bLive, nDepth);
    }

    static bool IsWordChar(char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
               c == u'_';
    }

    bool Primary(Value& v, bool bLive, uint32_t nDepth) {
        SkipSpace();
        char16_t c = Peek();
        if (c == u'(') {
            ++m_nPos;
            // Parentheses start again from the loosest operator, one depth level down.
            if (!Conditional(v, bLive, nDepth + 1)) {
                return false;
            }
            if (!Accept(u")")) {
                return Fail("expected ')'");
            }
            return true;
        }
        // Digits are word characters too, so numbers have to be tried before words.
        if (c >= u'0' && c <= u'9') {
            return Number(v);
        }
        if (c == u'.' && Peek(1) >= u'0' && Peek(1) <= u'9') {
            return Number(v);
        }
        if (IsWordChar(c)) {
            uint32_t nStart = m_nPos;
            while (m_nPos < m_nLength && IsWordChar(m_p[m_nPos])) {
                ++m_nPos;
            }
            std::u16string word(m_p + nStart, m_nPos - nStart);
            if (word == u"version") {
                v = Value::MakeInteger(m_nVersion);
            } else if (word == u"true" || word == u"false") {
                v = Value::MakeBoolean(word == u"true");
            } else {
                // Goes back so that the reason points at the start of the word. Names are
                // case-sensitive, and bLive is not asked, so "true ? 1 : Version" is an error even
                // though that branch is dead.
                m_nPos = nStart;
                return Fail("unknown name");
            }
            return true;
        }
        return Fail(c == 0 ? "expected an operand" : "unexpected character");
    }

    // Reads hexadecimal or decimal without a sign, which Unary handles. A leading zero does not
    // mean octal: "010" is 10.
    bool Number(Value& v) {
        uint32_t nStart = m_nPos;
        if (Peek() == u'0' && (Peek(1) == u'x' || Peek(1) == u'X')) {
            m_nPos += 2;
            uint64_t n = 0;
            uint32_t nDigits = 0;
            for (;;) {
                char16_t c = Peek();
                int d = c >= u'0' && c <= u'9'   ? c - u'0'
                        : c >= u'a' && c <= u'f' ? c - u'a' + 10
                        : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                                 : -1;
                if (d < 0) {
                    break;
                }
                // The next digit moves n up by four bits, so the top four must still be empty.
                // Sixteen digits fit, not counting leading zeros, and the full range wraps into a
                // signed value: 0xFFFFFFFFFFFFFFFF is -1.
                if (n >> 60 != 0) {
                    return Fail("number too large");
                }
                n = n << 4 | static_cast<uint64_t>(d);
                ++nDigits;
                ++m_nPos;
            }
            if (nDigits == 0 || IsWordChar(Peek())) {
                return Fail("bad number");
            }
            v = Value::MakeInteger(Wrap(n));
            return true;
        }
        std::string text;
        bool bReal = false;
        while (Peek() >= u'0' && Peek() <= u'9') {
            text += static_cast<char>(Peek());
            ++m_nPos;
        }
        // Only one point belongs to a number: "1.2.3" is read as 1.2, and Run then reports
        // unexpected text at 3.
        if (Peek() == u'.') {
            bReal = true;
            text += '.';
            ++m_nPos;
            while (Peek() >= u'0' && Peek() <= u'9') {
                text += static_cast<char>(Peek());
                ++m_nPos;
            }
        }
        if (Peek() == u'e' || Peek() == u'E') {
            uint32_t nAt = m_nPos;
            std::string exponent = "e";
            ++m_nPos;
            if (Peek() == u'+' || Peek() == u'-') {
                exponent += static_cast<char>(Peek());
                ++m_nPos;
            }
            if (Peek() >= u'0' && Peek() <= u'9') {
                while (Peek() >= u'0' && Peek() <= u'9') {
                    exponent += static_cast<char>(Peek());
                    ++m_nPos;
                }
                bReal = true;
                text += exponent;
            } else {
                // Going back to the "e" makes the word test below refuse "1e" or "1e+" at that
                // letter.
                m_nPos = nAt;
            }
        }
        // Refuses "12abc" as a whole instead of reading 12 and leaving the letters. The length
        // limit also keeps the count of decimals in ParseReal small.
        if (IsWordChar(Peek()) || text.size() > 400) {
            return Fail("bad number");
        }
        if (bReal) {
            // Parsed by hand so that the result never depends on the locale.
            v = Value::MakeReal(ParseReal(text));
            return true;
        }
        uint64_t n = 0;
        for (char ch : text) {
            uint64_t d = static_cast<uint64_t>(ch - '0');
            // The test n * 10 + d > max is rearranged so that it cannot overflow itself.
            if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) {
                m_nPos = nStart;
                return Fail("number too large");
            }
            n = n * 10 + d;
        }
        // The minus sign is applied later by Unary, so the digits alone must fit. The smallest
        // 64-bit integer therefore cannot be written in decimal, only as 0x8000000000000000.
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            m_nPos = nStart;
            return Fail("number too large");
        }
        v = Value::MakeInteger(static_cast<int64_t>(n));
        return true;
    }

    // Gathers the digits as one whole number and counts the decimals in nScale. For "12.5e-1" the
    // mantissa is 125 and the scale -1, the exponent makes it -2, and the result is 125 * 10^-2 =
    // 1.25.
    static double ParseReal(const std::string& text) {
        double mantissa = 0.0;
        int nScale = 0;
        size_t i = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            mantissa = mantissa * 10.0 + (text[i] - '0');
        }
        if (i < text.size() && text[i] == '.') {
            for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
                mantissa = mantissa * 10.0 + (text[i] - '0');
                --nScale;
            }
        }
        if (i < text.size() && text[i] == 'e') {
            ++i;
            bool bNegative = false;
            if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
                bNegative = text[i] == '-';
                ++i;
            }
            int nExp = 0;
            for (; i < text.size(); ++i) {
                // The exponent stops growing once it reaches 100000, so it stays at or below
                // 999999 and cannot overflow an int.
                if (nExp < 100000) {
                    nExp = nExp * 10 + (text[i] - '0');
                }
            }
            nScale += bNegative ? -nExp : nExp;
        }
        return mantissa * std::pow(10.0, nScale);
    }

    const char16_t* m_p;
    uint32_t m_nLength;
    uint32_t m_nPos = 0;
    int64_t m_nVersion;
    uint32_t m_nBudget;
    std::string m_strReason;
};

}  // namespace

int MGLVersionCondition::Evaluate(const char16_t* pwszText, int nLength, int64_t nVersion,
                                  std::string* pReason, uint32_t nStepBudget) {
    uint32_t n = 0;
    if (pwszText != nullptr) {
        if (nLength < 0) {
            // A negative length means the text ends at a zero. Counting stops at kMaxLength + 1,
            // which is enough to refuse a longer text without reading on.
            while (pwszText[n] != 0 && n <= kMaxLength) {
                ++n;
            }
        } else {
            n = static_cast<uint32_t>(nLength);
        }
    }
    if (n > kMaxLength) {
        if (pReason != nullptr) {
            *pReason = "condition too long";
        }
        return resultError;
    }
    // A null text is evaluated as an empty one whatever nLength says, and so ends in an error for
    // want of an operand, not in false.
    Evaluator evaluator(pwszText != nullptr ? pwszText : u"", n, nVersion, nStepBudget);
    return evaluator.Run(pReason);
}

}  // namespace MirelGL
