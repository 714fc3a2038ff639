// Generates a well-formed script from the input bytes and runs it three
// ways: in a machine that interprets everything, in one that compiles every
// function it declares to VM code run on a Mirel2 machine's interpreter,
// and in one that compiles that VM code further to native code. The runs
// must agree on everything the script shows: what it prints, each entry
// call's result, and each error's text, file, line and column.
//
// The generator (a small grammar walk driven by the bytes; an exhausted
// input picks the first, simplest choice everywhere, so every input makes a
// program) writes structures, then functions with parameters and typed
// locals of every width (byte, short, char, int, long, float, double,
// Number, var), typed pointers and structure values, arithmetic that
// overflows, shifts by counts from -300 to 300, casts between the types,
// division, Math.floor of any value, steps (++ and --) of locals of every
// kind, calls between the functions (recursion is bounded by a depth parameter) and of a method
// that a derived class overloads with untyped parameters, loops with bounded counters, if, switch,
// and try/catch/throw; typed arrays of numbers are filled and summed in loops, shown as text,
// searched and popped, given element by element to var locals, their
// elements swapped through locals, copied between arrays and read into
// locals of their own and another class, and given to a function of an
// int[] parameter; Strings
// are built by sums assigned to them (s = s + t, a[h] = a[i] + a[j]);
// typed methods are called on class instances in loops (an override at the
// same site that throws);
// members of integer classes of class instances are updated from
// themselves and any value, through locals and in methods by their names;
// untyped functions that call themselves (with untyped locals) are given
// values of every class; functions that give no value call themselves
// with their own typed parameters (a quicksort of typed arrays, walks over
// class instances, null among them, one that holds an object with a
// finalizer as its error leaves, one that throws and stays interpreted,
// and over arguments of other classes), and their typed locals are given
// values of other classes; methods of classes the
// host changes (kLateClasses) are called in loops: a native the host defines on a class after a
// class derived from it, which instances of the derived class lack (natives that leave their
// caller alone, so that native code keeps its frame across their calls), and methods the host
// replaces by ones of another return class between the calls. The host then calls each function in
// its own script and records what came back.
//
// QGX_DIFFERENTIAL_AVOID (environment variable, read once) lists forms the
// generator leaves out, comma-separated: "narrow" (assignments of wider
// values to narrow locals), "shift" (shift counts outside 0..63), "number"
// (Number locals), "return" (declared return types), "divide" (division by
// values other than nonzero constants), "window" (pointer and structure
// element indices other than constants inside the window), "column" (errors
// are compared by file and line, not by their place in the line),
// "branchcolumn" (the same for errors on a line that holds a conditional or
// a logical operator, whose place is the last token of the path taken:
// the branch, or the operator whose left side decided), "realarg"
// (arguments not cast to their parameter's kind), "mixed" (operands of a
// binary operator not cast to one kind, and thrown texts that show a value
// as it is rather than that value plus a half: where the integral state of
// reals shows), "float" (float locals, parameters
// and casts), "narrowresult" (a function without a declared return class
// returns a cast of its value to long instead of a value of a narrow class as
// it is), "switchobject" (a switch's selector other than a cast to long),
// "replaced" (no value of a method the host replaces is used where its
// number is taken from the method's code, at its raw entry), "realreturn"
// (a function of an integer return class returns a value cast
// to long: the class takes an integral value held by a double and refuses a
// real one), "alias" (a var is never given the bare name of another var,
// which binds it to that variable itself, so that it follows the other's
// later assignments, and no parameter is untyped: an untyped parameter
// takes a typed argument's own object, whose steps the caller sees).
// Without the variable the forms of kDefaultAvoid are left out (those whose
// difference is known and being mended; every other form is generated); the
// names serve to narrow a search.
//
// Another thread requests an abort of each run after a budget; a run that
// was aborted is not compared. QGX_DIFFERENTIAL_PRINT=1 writes each program
// to stderr.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/script/library/od_system_classes.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "script_abort_timer.h"
#include "common/script/od_function.h"
#include "common/script/od_object.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "common/vm/vcs_script_host_vm.h"
#include "platform/core/debug_output.h"

namespace {

constexpr auto kBudget = std::chrono::milliseconds(400);

// --- forms left out ---

struct Avoid {
    bool bNarrow = false;
    bool bShift = false;
    bool bNumber = false;
    bool bReturn = false;
    bool bDivide = false;
    bool bWindow = false;
    bool bColumn = false;
    bool bBranchColumn = false;
    bool bRealArgument = false;
    bool bMixed = false;
    bool bFloat = false;
    bool bNarrowResult = false;
    bool bRealReturn = false;
    bool bSwitchObject = false;
    bool bAlias = false;
    bool bReplaced = false;
};

// What is left out when the environment says nothing: the differences
// between compiled and interpreted runs that are known and being mended.
constexpr const char* kDefaultAvoid = "";

Avoid ReadAvoid() {
    Avoid avoid;
    const char* psz = std::getenv("QGX_DIFFERENTIAL_AVOID");
    if (psz == nullptr) {
        psz = kDefaultAvoid;
    }
    // The names as whole items of the list ("narrow" is not "narrowresult").
    const std::string s = std::string(",") + psz + ",";
    auto has = [&s](const char* pszName) {
        return s.find(std::string(",") + pszName + ",") != std::string::npos;
    };
    avoid.bNarrow = has("narrow");
    avoid.bShift = has("shift");
    avoid.bNumber = has("number");
    avoid.bReturn = has("return");
    avoid.bDivide = has("divide");
    avoid.bWindow = has("window");
    avoid.bColumn = has("column");
    avoid.bBranchColumn = has("branchcolumn");
    avoid.bRealArgument = has("realarg");
    avoid.bMixed = has("mixed");
    avoid.bFloat = has("float");
    avoid.bNarrowResult = has("narrowresult");
    avoid.bRealReturn = has("realreturn");
    avoid.bSwitchObject = has("switchobject");
    avoid.bAlias = has("alias");
    avoid.bReplaced = has("replaced");
    return avoid;
}

const Avoid& Avoided() {
    static const Avoid avoid = ReadAvoid();
    return avoid;
}

// --- the generator ---

// The input bytes as a source of choices; once they run out every choice
// is the first.
class Choices {
public:
    Choices(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
    uint32_t Next() { return m_i < m_n ? m_p[m_i++] : 0; }
    // 0 .. n-1
    uint32_t Pick(uint32_t n) { return n == 0 ? 0 : Next() % n; }
    bool Exhausted() const { return m_i >= m_n; }

private:
    const uint8_t* m_p;
    size_t m_n;
    size_t m_i = 0;
};

enum Kind : int {
    kByte,
    kShort,
    kChar,
    kInt,
    kLong,
    kFloat,
    kDouble,
    kNumber,
    kVar,
    kBoolean,
    kKindCount
};

const char* const kKindNames[kKindCount] = {"byte",  "short",  "char",   "int", "long",
                                            "float", "double", "Number", "var", "boolean"};

struct PointerType {
    const char* pszName;
};
const char* const kPointerNames[] = {"Int8Pointer",   "Uint8Pointer",   "Int16Pointer",
                                     "Uint16Pointer", "Int32Pointer",   "Uint32Pointer",
                                     "Int64Pointer",  "Float32Pointer", "Float64Pointer"};
constexpr uint32_t kPointerCount = sizeof(kPointerNames) / sizeof(kPointerNames[0]);
// Element classes of the arrays declared in place of a typed pointer; read
// and written with the same element forms.
const char* const kArrayElementNames[] = {"byte", "short", "char",   "int",
                                          "long", "float", "double", "Number"};
constexpr uint32_t kArrayElementCount = sizeof(kArrayElementNames) / sizeof(kArrayElementNames[0]);

struct Field {
    std::string strName;
    int nKind;
    int nElements;  // 0: a plain field
};

struct Structure {
    std::string strName;
    std::vector<Field> fields;
};

struct Variable {
    std::string strName;
    enum Type { number, pointer, structure } type;
    int nKind = kInt;    // number
    int nPointer = 0;    // pointer: index into kPointerNames
    int nLength = 0;     // pointer: elements in the window
    int nStructure = 0;  // structure
    bool bAssignable = true;
    bool bArray = false;  // pointer: an array of numbers (kArrayElementNames) instead
    int nElement = 0;     // array: index into kArrayElementNames
};

struct Function {
    std::string strName;
    std::vector<int> params;  // kinds of the parameters after the depth
    int nReturn = -1;         // declared return kind, -1 none
};

class Generator {
public:
    explicit Generator(Choices& choices) : m_c(choices) {}

    std::string Program() {
        // A method whose overload a derived class adds: a call whose
        // overload the arguments' values choose reaches it, and it takes a
        // typed argument's own object.
        Line("class K0 { function m(int a, long p) { return a; } }");
        Line("class K1 extends K0 { function m(a, p) { p++; return p; } }");
        // Typed methods called on class instances (see MethodLoop): compiled
        // code calls them through the method's code, entered directly; a
        // derived class overrides one of them and throws from it.
        Line("class M0 { long n = 0; long add(long k) { n = n + k; return n; }");
        Line("  long twice(long k) { return add(k) + add(k); }");
        Line("  double scale(double x) { return x * 1.5 + n; } int low(int k) { return k - 1; } }");
        Line("class M1 extends M0 { long add(long k) { n = n - k; if (n < -20) throw \"m\" + n;");
        Line("  return n * 2; } }");
        // A function of an int[] parameter that returns nothing: a typed
        // array of another element class is refused at the call.
        Line(
            "function ia(int[] a, int k) { if (k >= 0 && k < a.length) { int t = a[k]; "
            "a[k] = a[0]; a[0] = t + 1; } }");
        // Untyped functions that call themselves and read their parameters
        // as numbers: compiled with a version that speculates on Integer
        // arguments, which values of every class leave.
        // Functions that give no value (every return bare) and call
        // themselves passing their own typed parameters: their calls take
        // null as it is and, where a parameter comes back as itself, its
        // value without a cast (see NullWork and the array statements).
        Line("class Q0 { long n = 0; } class Q1 extends Q0 { long m = 1; }");
        // A class with a finalizer that runs code of its own, held by a
        // local of qwalk while its error leaves it.
        Line("class QF { long n = 3; void finalize() { long t = n * 2 + 1; n = t % 7; } }");
        Line(
            "function qsorti(int[] a, int lo, int hi) { if (lo >= hi) return; "
            "int p = a[(lo + hi) / 2]; int i = lo; int j = hi; while (i <= j) { "
            "while (a[i] < p) i += 1; while (a[j] > p) j -= 1; if (i <= j) { int t = a[i]; "
            "a[i] = a[j]; a[j] = t; i += 1; j -= 1; } } qsorti(a, lo, j); qsorti(a, i, hi); }");
        Line(
            "function qwalk(Q0 q, int n, int k) { if (n <= 0) return; QF f = new QF(); "
            "q.n = (q.n * 3 + n % 7 - k) % 100003; if (n == 1 && k == 4) q.n = q.n / (k - 4); "
            "qwalk(q, n - 1, k); if (k > 2) qwalk(q, n - 2, k - 1); }");
        // The same walk with a throw, which keeps it interpreted: compiled
        // callers hand it their typed locals, null among them.
        Line(
            "function qthrow(Q0 q, int n, int k) { if (n <= 0) return; if (q != null) { "
            "q.n = q.n * 3 + n % 7 - k; if (q.n > 5000) throw \"qthrow \" + q.n; } "
            "qthrow(q, n - 1, k); if (k > 2) qthrow(q, n - 2, k - 1); }");
        Line(
            "function qcast(Q0 q, Object o, int n) { if (n <= 0) return; q.n += n; "
            "qcast(o, q, n - 1); }");
        Line("function sfib(n) { if (n < 2) return n; return sfib(n - 1) + sfib(n - 2); }");
        Line("function sacc(n, a) { if (n <= 0) return a; return sacc(n - 1, a * 3 + n) - 1; }");
        Line("function sret(n, m) { if (n < 1) return m; return sret(n - 1, m); }");
        Line("function spow(n, b) { if (n == 0) return 1; return b * spow(n - 1, b); }");
        Line(
            "function sloc(n, a) { var t = a * 2 - n; if (n <= 0) return t; var u = t + 1; u++; "
            "u = u * 3; return sloc(n - 1, a + 1) - u; }");
        // Classes with members of integer classes (and a real and a var
        // member), read as numbers and assigned in place by compiled code,
        // also by their bare names in methods, and a derived class.
        Line(
            "class N0 { int a = 1; long b = 2; byte c = 3; char e = 4; double g = 0.5; var h = 6; "
            "long step(long k) { b = b + k; a = a * 3 + b % 7; c = c + a; return b; } }");
        Line(
            "class N1 extends N0 { short s = 5; long both(int k) { s = s + a - k; e = e - s; "
            "return s; } }");
        const uint32_t nStructures = m_c.Pick(3);
        for (uint32_t i = 0; i < nStructures; ++i) {
            DeclareStructure(i);
        }
        const uint32_t nFunctions = 1 + m_c.Pick(4);
        for (uint32_t i = 0; i < nFunctions; ++i) {
            Function f;
            f.strName = "f" + std::to_string(i);
            const uint32_t nParams = m_c.Pick(3);
            for (uint32_t j = 0; j < nParams; ++j) {
                f.params.push_back(ParamKind());
            }
            if (m_c.Pick(3) == 1 && !Avoided().bReturn) {
                f.nReturn = int(m_c.Pick(kVar));
                if (f.nReturn == kNumber && Avoided().bNumber) {
                    f.nReturn = kInt;
                }
            }
            m_functions.push_back(f);
            DefineFunction(i);
        }
        return m_out;
    }

    // Argument texts of a host call of function i.
    std::string EntryCall(uint32_t i) {
        const Function& f = m_functions[i];
        std::string s = f.strName + "(" + std::to_string(m_c.Pick(4));
        for (size_t j = 0; j < f.params.size(); ++j) {
            s += ", " + Literal(f.params[j]);
        }
        return s + ")";
    }
    size_t FunctionCount() const { return m_functions.size(); }
    // Before which host call the host replaces the methods of L0 (the
    // number of calls: never).
    size_t ReplaceAt() { return m_c.Pick(uint32_t(m_functions.size()) + 1); }

private:
    // Any kind; var stands for an untyped parameter (a parameter declared
    // var is not a declaration).
    int ParamKind() {
        int k = int(m_c.Pick(kKindCount));
        if (k == kVar && Avoided().bAlias) {
            k = kBoolean;
        }
        if (k == kNumber && Avoided().bNumber) {
            k = kInt;
        }
        if (k == kFloat && Avoided().bFloat) {
            k = kDouble;
        }
        return k;
    }
    int LocalKind() {
        int k = int(m_c.Pick(kKindCount));
        if (k == kNumber && Avoided().bNumber) {
            k = kInt;
        }
        if (k == kFloat && Avoided().bFloat) {
            k = kDouble;
        }
        return k;
    }

    void Line(const std::string& s) {
        m_out.append(size_t(m_nIndent) * 2, ' ');
        m_out += s;
        m_out += '\n';
    }

    void DeclareStructure(uint32_t i) {
        Structure s;
        s.strName = "S" + std::to_string(i);
        const uint32_t nFields = 1 + m_c.Pick(4);
        std::string text = "struct " + s.strName + " {";
        for (uint32_t j = 0; j < nFields; ++j) {
            Field field;
            field.strName = std::string(1, char('a' + j));
            static const int kFieldKinds[] = {kInt, kByte, kShort, kChar, kLong, kFloat, kDouble};
            field.nKind = kFieldKinds[m_c.Pick(7)];
            field.nElements = m_c.Pick(4) == 3 ? int(1 + m_c.Pick(4)) : 0;
            text += " " + std::string(kKindNames[field.nKind]) + " " + field.strName;
            if (field.nElements != 0) {
                text += "[" + std::to_string(field.nElements) + "]";
            }
            text += ";";
            s.fields.push_back(field);
        }
        text += " }";
        Line(text);
        m_structures.push_back(s);
    }

    // --- literals ---

    std::string IntLiteral() {
        static const char* const kValues[] = {"0",
                                              "1",
                                              "2",
                                              "3",
                                              "-1",
                                              "7",
                                              "127",
                                              "128",
                                              "-129",
                                              "255",
                                              "256",
                                              "32767",
                                              "-32768",
                                              "65535",
                                              "65536",
                                              "2147483647",
                                              "-2147483648",
                                              "4294967295",
                                              "4294967296",
                                              "9223372036854775807",
                                              "-9223372036854775807",
                                              "100000",
                                              "31",
                                              "63",
                                              "64",
                                              "-64",
                                              "300",
                                              "-300",
                                              "1000000007",
                                              "0x7F",
                                              "0xFFFF",
                                              "0x80000000"};
        return kValues[m_c.Pick(sizeof(kValues) / sizeof(kValues[0]))];
    }
    std::string RealLiteral() {
        static const char* const kValues[] = {
            "0.5",    "1.5",  "-2.25", "1e10",    "-1e20",        "3.75",     "0.1",
            "300.75", "-0.0", "1e300", "65535.5", "2147483648.5", "-40000.5", "1e-5"};
        return kValues[m_c.Pick(sizeof(kValues) / sizeof(kValues[0]))];
    }
    std::string Literal(int nKind) {
        if (nKind == kBoolean) {
            return m_c.Pick(2) != 0 ? "true" : "false";
        }
        if (nKind == kFloat || nKind == kDouble) {
            return m_c.Pick(3) == 0 ? IntLiteral() : RealLiteral();
        }
        if ((nKind == kNumber || nKind == kVar) && m_c.Pick(3) == 2) {
            return RealLiteral();
        }
        return IntLiteral();
    }

    // --- scopes ---

    void OpenScope() { m_scopeMarks.push_back(m_variables.size()); }
    void CloseScope() {
        m_variables.resize(m_scopeMarks.back());
        m_scopeMarks.pop_back();
    }
    std::string NewName() { return "v" + std::to_string(m_nNames++); }

    const Variable* PickVariable(Variable::Type type, bool bAssignable) {
        std::vector<const Variable*> found;
        for (const Variable& v : m_variables) {
            if (v.type == type && (!bAssignable || v.bAssignable)) {
                found.push_back(&v);
            }
        }
        if (found.empty()) {
            return nullptr;
        }
        return found[m_c.Pick(uint32_t(found.size()))];
    }

    // --- expressions ---

    std::string Index(int nLength) {
        if (Avoided().bWindow || m_c.Pick(3) != 0) {
            return std::to_string(m_c.Pick(uint32_t(nLength)));
        }
        // Anything, the window's ends included.
        switch (m_c.Pick(4)) {
            case 0:
                return std::to_string(nLength);
            case 1:
                return "-1";
            case 2:
                return Grouped(Expression(1)) + " & 7";
            default:
                return Expression(1);
        }
    }

    std::string ShiftCount() {
        if (Avoided().bShift) {
            return std::to_string(m_c.Pick(64));
        }
        switch (m_c.Pick(4)) {
            case 0:
                return std::to_string(m_c.Pick(64));
            case 1:
                return std::to_string(int(m_c.Pick(601)) - 300);
            case 2:
                return std::to_string(m_c.Pick(256) + 32);
            default:
                return Grouped(Expression(1));
        }
    }

    std::string Divisor() {
        if (Avoided().bDivide) {
            static const char* const kValues[] = {"3", "-7", "2", "1000", "-1", "1.5"};
            return kValues[m_c.Pick(6)];
        }
        return m_c.Pick(4) == 0 ? "0" : Primary(1);
    }

    // The right operand of a remainder, an integer: compiled code takes an
    // integer's remainder by a real as an integer's by the real's integer
    // part, where the interpreter computes in reals.
    std::string Remainder() { return "(long) " + Divisor(); }

    // A call of a function declared before this one (each recurses only
    // as deep as the depth it is given), or a literal in the first.

    std::string Call(int nDepth) {
        if (m_c.Pick(5) == 0) {
            return SpeculatedCall(nDepth);
        }
        if (m_nCurrent == 0) {
            return Literal(kInt);
        }
        return CallOf(m_c.Pick(uint32_t(m_nCurrent)), "d", nDepth);
    }
    // A call of one of the untyped recursive functions, with arguments of
    // every class (a small count where the recursion grows with it).
    std::string SpeculatedCall(int nDepth) {
        static const char* const kCounts[] = {"9",   "1",    "-2",    "0",   "6.5",
                                              "7.0", "true", "\"5\"", "null"};
        const std::string strCount = m_c.Pick(3) == 0 ? "(" + Primary(nDepth - 1) + ") % 12"
                                                      : std::string(kCounts[m_c.Pick(9)]);
        switch (m_c.Pick(5)) {
            case 0:
                return "sfib(" + strCount + ")";
            case 1:
                return "sacc(" + std::to_string(m_c.Pick(21)) + ", " + Primary(nDepth - 1) + ")";
            case 2:
                return "sret(" + strCount + ", " + Primary(nDepth - 1) + ")";
            case 3:
                return "spow(" + std::to_string(m_c.Pick(11)) + ", " + Primary(nDepth - 1) + ")";
            default:
                return "sloc(" + std::to_string(m_c.Pick(16)) + ", " + Primary(nDepth - 1) + ")";
        }
    }
    std::string CallOf(uint32_t i, const char* pszDepth, int nDepth) {
        const Function& f = m_functions[i];
        std::string s = f.strName + "(" + pszDepth;
        for (size_t j = 0; j < f.params.size(); ++j) {
            if (Avoided().bRealArgument && f.params[j] != kVar) {
                s += ", (" + std::string(kKindNames[f.params[j]]) + ") " + Primary(nDepth - 1);
            } else {
                s += ", " + Expression(nDepth - 1);
            }
        }
        return s + ")";
    }

    std::string Primary(int nDepth) {
        switch (nDepth <= 0 ? m_c.Pick(2) : m_c.Pick(10)) {
            case 0:
            case 1: {
                const Variable* v = PickVariable(Variable::number, false);
                if (v != nullptr && m_c.Pick(4) != 0) {
                    return v->strName;
                }
                return Literal(int(m_c.Pick(kKindCount)));
            }
            case 2: {
                const Variable* v = PickVariable(Variable::pointer, false);
                if (v == nullptr) {
                    return Literal(kInt);
                }
                return v->strName + "[" + Index(v->nLength) + "]";
            }
            case 3: {
                const Variable* v = PickVariable(Variable::structure, false);
                if (v == nullptr) {
                    return Literal(kLong);
                }
                return FieldAccess(*v);
            }
            case 4:
                return Call(nDepth);
            case 5:
                return "(" + std::string(kKindNames[CastKind()]) + ") " + Primary(nDepth - 1);
            case 6: {
                // Operators in a row are one token unless spaced.
                static const char* const kUnary[] = {"-", "~", "!", "+"};
                return std::string(kUnary[m_c.Pick(4)]) + " " + Primary(nDepth - 1);
            }
            case 7: {
                // Both branches of one kind: compiled code gives a
                // conditional whose branches are an integer and a real the
                // real's class, where the interpreter keeps the branch taken.
                static const char* const kBranchKinds[] = {"int", "long", "double"};
                const std::string strCast = std::string("(") + kBranchKinds[m_c.Pick(3)] + ") ";
                return "(" + Expression(nDepth - 1) + " ? " + strCast + Primary(nDepth - 1) +
                       " : " + strCast + Primary(nDepth - 1) + ")";
            }
            case 8:
                // Compiled code floors in line: halves, signs, zeros and
                // values past the 64-bit integers come from the arithmetic.
                return "Math.floor(" + Expression(nDepth - 1) + ")";
            default:
                return Grouped(Expression(nDepth - 1));
        }
    }

    // The expression in parentheses; a lone name stays bare, since "(name)"
    // before an operand reads as a cast to a class of that name.
    static std::string Grouped(const std::string& s) {
        bool bName = !s.empty();
        for (const char ch : s) {
            bName = bName && ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'));
        }
        return bName ? s : "(" + s + ")";
    }

    int CastKind() {
        int k = int(m_c.Pick(kVar));
        if ((k == kNumber && Avoided().bNumber) || (k == kFloat && Avoided().bFloat)) {
            k = kDouble;
        }
        return k;
    }

    std::string FieldAccess(const Variable& v) {
        const Structure& s = m_structures[size_t(v.nStructure)];
        const Field& field = s.fields[m_c.Pick(uint32_t(s.fields.size()))];
        std::string text = v.strName + "." + field.strName;
        if (field.nElements != 0) {
            text += "[" + Index(field.nElements) + "]";
        }
        return text;
    }

    std::string Expression(int nDepth) {
        if (nDepth <= 0) {
            return Primary(0);
        }
        const uint32_t nChoice = m_c.Pick(4);
        if (nChoice < 2) {
            return Primary(nDepth);
        }
        static const char* const kOps[] = {"+",  "-",  "*",  "/",   "%",  "&",  "|",
                                           "^",  "<<", ">>", ">>>", "==", "!=", "<",
                                           "<=", ">",  ">=", "&&",  "||"};
        const char* pszOp = kOps[m_c.Pick(sizeof(kOps) / sizeof(kOps[0]))];
        const std::string strLeft = Primary(nDepth - 1);
        std::string strRight;
        if (pszOp[0] == '<' && pszOp[1] == '<') {
            strRight = ShiftCount();
        } else if (pszOp[0] == '>' && pszOp[1] == '>') {
            strRight = ShiftCount();
        } else if (pszOp[0] == '/') {
            strRight = Divisor();
        } else if (pszOp[0] == '%') {
            strRight = Remainder();
        } else {
            strRight = Primary(nDepth - 1);
        }
        const bool bLogical = pszOp[0] == '&' && pszOp[1] == '&';
        const bool bShift =
            (pszOp[0] == '<' && pszOp[1] == '<') || (pszOp[0] == '>' && pszOp[1] == '>');
        if (Avoided().bMixed && !bLogical && !(pszOp[0] == '|' && pszOp[1] == '|')) {
            // Both operands of one kind: compiled code computes an integer
            // with a real in reals, where the interpreter keeps the left
            // operand's class.
            static const char* const kOperandKinds[] = {"(int) ", "(long) ", "(double) "};
            // A remainder, bit operation or shift of values cast to double
            // gives an Integer in the interpreter (a cast keeps an integral
            // value integral), which compiled doubles do not track: integers
            // only there. So does a product, whose 64-bit Integer the
            // compiled double rounds and shows with an exponent.
            const bool bIntegral = bShift || pszOp[0] == '%' || pszOp[0] == '^' ||
                                   (pszOp[0] == '*' && pszOp[1] == 0) ||
                                   (pszOp[0] == '&' && pszOp[1] == 0) ||
                                   (pszOp[0] == '|' && pszOp[1] == 0);
            const std::string strCast = kOperandKinds[m_c.Pick(bIntegral ? 2 : 3)];
            return strCast + strLeft + " " + pszOp + " " + (bShift ? strRight : strCast + strRight);
        }
        return strLeft + " " + pszOp + " " + strRight;
    }

    // --- statements ---

    // A value for a number variable of the kind: anything, or with narrow
    // forms left out, a value cast to the kind.
    std::string ValueFor(int nKind) {
        std::string s = Expression(2);
        if (nKind == kVar && Avoided().bAlias && NamesVar(s)) {
            // A sum is a new object of the left operand's class.
            return s + " + 0";
        }
        if (Avoided().bNarrow && (nKind == kByte || nKind == kShort || nKind == kChar ||
                                  nKind == kInt || nKind == kBoolean)) {
            return "(" + std::string(kKindNames[nKind]) + ") " + Grouped(s);
        }
        return s;
    }

    // Whether the text is the bare name of a var local or parameter.
    bool NamesVar(const std::string& s) const {
        for (const Variable& v : m_variables) {
            if (v.type == Variable::number && v.nKind == kVar && v.strName == s) {
                return true;
            }
        }
        return false;
    }

    void DeclareLocal() {
        switch (m_c.Pick(6)) {
            case 4: {
                Variable v;
                v.strName = NewName();
                v.type = Variable::pointer;
                v.nPointer = int(m_c.Pick(kPointerCount));
                v.nLength = int(1 + m_c.Pick(6));
                v.bArray = m_c.Pick(3) == 0;
                if (v.bArray) {
                    // Number last: left out with the Number locals.
                    v.nElement = int(m_c.Pick(kArrayElementCount - (Avoided().bNumber ? 1 : 0)));
                    const std::string strElement = kArrayElementNames[v.nElement];
                    Line(strElement + "[] " + v.strName + " = new " + strElement + "[" +
                         std::to_string(v.nLength) + "];");
                } else {
                    Line(std::string(kPointerNames[v.nPointer]) + " " + v.strName + " = new " +
                         kPointerNames[v.nPointer] + "(" + std::to_string(v.nLength) + ");");
                }
                m_variables.push_back(v);
                return;
            }
            case 5:
                if (!m_structures.empty()) {
                    Variable v;
                    v.strName = NewName();
                    v.type = Variable::structure;
                    v.nStructure = int(m_c.Pick(uint32_t(m_structures.size())));
                    const std::string& strType = m_structures[size_t(v.nStructure)].strName;
                    Line(strType + " " + v.strName + " = new " + strType + "();");
                    m_variables.push_back(v);
                    return;
                }
                [[fallthrough]];
            default: {
                Variable v;
                v.strName = NewName();
                v.type = Variable::number;
                v.nKind = LocalKind();
                if (m_c.Pick(5) == 0) {
                    Line(std::string(kKindNames[v.nKind]) + " " + v.strName + ";");
                } else {
                    Line(std::string(kKindNames[v.nKind]) + " " + v.strName + " = " +
                         ValueFor(v.nKind) + ";");
                }
                m_variables.push_back(v);
                return;
            }
        }
    }

    void Assignment() {
        switch (m_c.Pick(3)) {
            case 1: {
                const Variable* v = PickVariable(Variable::pointer, false);
                if (v != nullptr && v->bArray && m_c.Pick(2) == 0) {
                    ArrayStatement(*v);
                    return;
                }
                if (v != nullptr && m_c.Pick(3) == 0) {
                    // The element read again first on the right side, at a
                    // local's index or the same index text.
                    const Variable* pIndex = PickVariable(Variable::number, false);
                    const std::string strIndex =
                        pIndex != nullptr && m_c.Pick(2) == 0 ? pIndex->strName : Index(v->nLength);
                    static const char* const kOps[] = {" + ", " - ", " * ", " % ", " / ", ""};
                    const char* pszOp = kOps[m_c.Pick(6)];
                    const std::string strElement = v->strName + "[" + strIndex + "]";
                    Line(strElement + " = " + strElement +
                         (*pszOp != 0 ? pszOp + Expression(1) : std::string()) + ";");
                    return;
                }
                if (v != nullptr) {
                    Line(v->strName + "[" + Index(v->nLength) + "] = " + Expression(2) + ";");
                    return;
                }
                break;
            }
            case 2: {
                const Variable* v = PickVariable(Variable::structure, false);
                if (v != nullptr) {
                    Line(FieldAccess(*v) + " = " + Expression(2) + ";");
                    return;
                }
                break;
            }
            default:
                break;
        }
        const Variable* v = PickVariable(Variable::number, true);
        if (v == nullptr) {
            Line("print(" + Expression(2) + ");");
            return;
        }
        if (m_c.Pick(8) == 7) {
            // A step, as a statement or shown with the value it gives: a
            // real local becomes integral (its value rounded, plus or minus
            // one), a narrow one wraps in its own width.
            const std::string& n = v->strName;
            switch (m_c.Pick(4)) {
                case 0:
                    Line(n + "++;");
                    break;
                case 1:
                    Line("--" + n + ";");
                    break;
                case 2:
                    Line("print(" + n + "++, " + n + ");");
                    break;
                default:
                    Line("print(++" + n + ", " + n + "--, " + n + ");");
                    break;
            }
            return;
        }
        static const char* const kAssign[] = {
            "=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>=", ">>>="};
        uint32_t nOp = m_c.Pick(sizeof(kAssign) / sizeof(kAssign[0]));
        std::string strValue;
        if (nOp >= 9) {
            strValue = ShiftCount();
        } else if (nOp == 4) {
            strValue = Divisor();
        } else if (nOp == 5) {
            strValue = Remainder();
        } else if (nOp == 0) {
            strValue = ValueFor(v->nKind);
        } else {
            strValue = Expression(2);
        }
        const bool bIntegral = v->nKind == kByte || v->nKind == kShort || v->nKind == kChar ||
                               v->nKind == kInt || v->nKind == kLong;
        if (Avoided().bMixed && nOp != 0 &&
            (bIntegral || v->nKind == kFloat || v->nKind == kDouble)) {
            // The value of the variable's sort: compiled code converts a
            // real into an integer variable's kind first, where the
            // interpreter computes in reals.
            strValue = std::string(bIntegral ? "(long) " : "(double) ") + Grouped(strValue);
        } else if (Avoided().bMixed && nOp != 0 && v->nKind == kVar) {
            // An integer: a double holding an integral value divides a var's
            // Integer as an integer interpreted (and raises for zero),
            // compiled as a real.
            strValue = "(long) " + Grouped(strValue);
        }
        if (Avoided().bMixed && nOp == 4 && v->nKind == kVar) {
            // A var divided: what it holds may be a value the interpreter
            // keeps integral and compiled code made real (a cast to Number,
            // a sum of such values), which an Integer divisor divides as an
            // integer interpreted (and raises for zero), as a real compiled.
            // Both sides as reals.
            Line(v->strName + " = (double) " + v->strName + " / (double) " + strValue + ";");
            return;
        }
        if (Avoided().bNarrow && nOp != 0 &&
            (v->nKind == kByte || v->nKind == kShort || v->nKind == kChar)) {
            Line(v->strName + " = (" + kKindNames[v->nKind] + ") (" + v->strName + " " +
                 std::string(kAssign[nOp]).substr(0, strlen(kAssign[nOp]) - 1) + " " + strValue +
                 ");");
            return;
        }
        Line(v->strName + " " + kAssign[nOp] + " " + strValue + ";");
    }

    // Whole-array forms of a typed array: a fill loop, a sum loop, a var
    // given an element (which then sees the element's later stores), the
    // array's text and length, and its natives.
    void ArrayStatement(const Variable& v) {
        const std::string strLength = std::to_string(v.nLength);
        const bool bReal = v.nElement >= 5;  // float, double, Number
        const std::string k = NewName();
        const std::string strLoop =
            "for (int " + k + " = 0; " + k + " < " + strLength + "; " + k + " += 1) ";
        const std::string strType = kArrayElementNames[v.nElement];
        switch (m_c.Pick(10)) {
            case 9: {
                // A sum loop whose other locals change between the element
                // reads (native code keeps them in registers across each
                // read), over an element made as an object first (read by
                // the element native's general path) and, at times, one
                // element past the end (the read's error ends the loop).
                const std::string s = NewName();
                const std::string c = NewName();
                if (!Avoided().bAlias && m_c.Pick(2) == 0) {
                    Line("var " + k + "v = " + v.strName + "[" + Index(v.nLength) + "];");
                }
                Line(std::string(bReal ? "double " : "long ") + s + " = 0;");
                Line("long " + c + " = " + Grouped(Expression(1)) + ";");
                Line("for (int " + k + " = 0; " + k + " < " + strLength +
                     (m_c.Pick(3) == 0 ? " + 1" : "") + "; " + k + " += 1) { " + c + " = " + c +
                     " * 3 + 1; " + s + " += " + v.strName + "[" + k + "] + " + c + " % 7; " + c +
                     " = " + c + " % 100000; }");
                Line("print(" + s + " + \",\" + " + c + ");");
                return;
            }
            case 8:
                if (m_c.Pick(2) == 0) {
                    Line("ia(" + v.strName + ", " + Index(v.nLength) + ");");
                } else {
                    // A quicksort that calls itself with the array as it is
                    // (refused at the call for another element class).
                    Line("qsorti(" + v.strName + ", " + Index(v.nLength) + ", " + Index(v.nLength) +
                         ");");
                }
                Line("print(\"\" + " + v.strName + ");");
                return;
            case 0:
                Line(strLoop + v.strName + "[" + k + "] = " + Grouped(Expression(1)) + " + " + k +
                     ";");
                return;
            case 5: {
                // Two elements swapped through a local of the element class
                // (quicksort's step), then shown.
                const std::string i = v.strName + "[" + Index(v.nLength) + "]";
                const std::string j = v.strName + "[" + Index(v.nLength) + "]";
                Line(strType + " " + k + " = " + i + ";");
                Line(i + " = " + j + ";");
                Line(j + " = " + k + ";");
                Line("print(" + i + " + \",\" + " + j + ");");
                return;
            }
            case 6: {
                // Elements copied from another typed array (any element
                // class) or from the same one at a moved index, and
                // accumulated in place.
                const Variable* pFrom = PickVariable(Variable::pointer, false);
                const std::string strFrom =
                    pFrom != nullptr && pFrom->bArray ? pFrom->strName : v.strName;
                const int nFromLength =
                    pFrom != nullptr && pFrom->bArray ? pFrom->nLength : v.nLength;
                Line(strLoop + v.strName + "[" + k + "] = " + strFrom + "[(" + k + " + 1) % " +
                     std::to_string(nFromLength) + "];");
                Line(strLoop + v.strName + "[" + k + "] += " + v.strName + "[" + k + "] * " +
                     Grouped(Expression(1)) + ";");
                Line("print(\"\" + " + v.strName + ");");
                return;
            }
            case 7: {
                // An element read into a local of the element class and of
                // another class, changed, stored back.
                const std::string e = v.strName + "[" + Index(v.nLength) + "]";
                const char* pszOther = bReal ? "long" : "double";
                Line(strType + " " + k + " = " + e + ";");
                Line(std::string(pszOther) + " " + k + "o = " + e + ";");
                Line(e + " = " + k + " + " + Grouped(Expression(1)) + ";");
                Line("print(" + k + " + \",\" + " + k + "o + \",\" + " + e + ");");
                return;
            }
            case 1: {
                const std::string s = NewName();
                Line(std::string(bReal ? "double " : "long ") + s + " = 0;");
                Line(strLoop + s + " += " + v.strName + "[" + k + "];");
                Line("print(" + s + ");");
                return;
            }
            case 2:
                if (!Avoided().bAlias) {
                    const std::string strElement = v.strName + "[" + Index(v.nLength) + "]";
                    Line("var " + k + " = " + strElement + ";");
                    Line(strElement + " = " + Expression(1) + ";");
                    Line("print(" + k + ");");
                    return;
                }
                [[fallthrough]];
            case 3:
                Line("print(\"\" + " + v.strName + " + \",\" + " + v.strName + ".length);");
                return;
            default:
                Line("print(" + v.strName + ".indexOf(" + Expression(1) + ") + \",\" + " +
                     v.strName + ".pop());");
                return;
        }
    }

    void Block(int nDepth, int nMax) {
        OpenScope();
        const uint32_t nCount = 1 + m_c.Pick(uint32_t(nMax));
        for (uint32_t i = 0; i < nCount; ++i) {
            Statement(nDepth);
        }
        CloseScope();
    }

    void Braced(const std::string& strHead, int nDepth) {
        Line(strHead + " {");
        ++m_nIndent;
        Block(nDepth - 1, 3);
        --m_nIndent;
        Line("}");
    }

    void Statement(int nDepth) {
        const uint32_t nChoice = nDepth <= 0 ? m_c.Pick(3) : m_c.Pick(12);
        switch (nChoice) {
            case 0:
                if (m_c.Pick(5) == 4) {
                    MemberWork();
                    return;
                }
                Assignment();
                return;
            case 1:
                if (m_c.Pick(4) == 3) {
                    StringBuilding();
                    return;
                }
                Line("print(" + Expression(2) + ");");
                return;
            case 2:
                DeclareLocal();
                return;
            case 3: {
                const std::string i = NewName();
                const uint32_t nCount = m_c.Pick(5);
                OpenScope();
                m_variables.push_back({i, Variable::number, kInt, 0, 0, 0, false});
                ++m_nLoops;
                Braced("for (int " + i + " = 0; " + i + " < " + std::to_string(nCount) + "; " + i +
                           " += 1)",
                       nDepth);
                --m_nLoops;
                CloseScope();
                return;
            }
            case 4: {
                const std::string i = NewName();
                Line("int " + i + " = 0;");
                m_variables.push_back({i, Variable::number, kInt, 0, 0, 0, false});
                ++m_nLoops;
                if (m_c.Pick(2) == 0) {
                    Line("while (" + i + " < " + std::to_string(m_c.Pick(4)) + ") {");
                    ++m_nIndent;
                    Line(i + " += 1;");
                    Block(nDepth - 1, 3);
                    --m_nIndent;
                    Line("}");
                } else {
                    Line("do {");
                    ++m_nIndent;
                    Line(i + " += 1;");
                    Block(nDepth - 1, 3);
                    --m_nIndent;
                    Line("} while (" + i + " < " + std::to_string(m_c.Pick(4)) + ");");
                }
                --m_nLoops;
                return;
            }
            case 5:
                Braced("if (" + Expression(2) + ")", nDepth);
                if (m_c.Pick(2) != 0) {
                    Braced("else", nDepth);
                }
                return;
            case 6: {
                // Any selector; cast to long when left out.
                Line(
                    "switch (" +
                    (Avoided().bSwitchObject ? "(long) " + Grouped(Expression(1)) : Expression(1)) +
                    ") {");
                ++m_nIndent;
                const uint32_t nCases = 1 + m_c.Pick(4);
                ++m_nSwitches;
                for (uint32_t k = 0; k < nCases; ++k) {
                    if (m_c.Pick(5) == 4) {
                        Line("default:");
                    } else {
                        Line("case " + std::to_string(int(m_c.Pick(5)) - 1) + ":");
                    }
                    ++m_nIndent;
                    Block(nDepth - 1, 2);
                    if (m_c.Pick(2) != 0) {
                        Line("break;");
                    }
                    --m_nIndent;
                }
                --m_nSwitches;
                --m_nIndent;
                Line("}");
                return;
            }
            case 7: {
                // A function that throws or catches stays interpreted: these
                // come less often, so that most functions are compiled.
                if (m_c.Pick(3) != 0) {
                    Assignment();
                    return;
                }
                Line("try {");
                ++m_nIndent;
                Block(nDepth - 1, 3);
                --m_nIndent;
                const std::string e = NewName();
                Line("} catch (" + e + ") {");
                ++m_nIndent;
                Line("print(\"caught \" + " + e + ");");
                Block(nDepth - 1, 2);
                --m_nIndent;
                Line("}");
                return;
            }
            case 8:
                Braced("if (" + Expression(1) + ")", nDepth);
                if (m_c.Pick(4) == 3) {
                    Line("throw \"thrown \" + " + ThrownValue() + ";");
                }
                return;
            case 9:
                if (m_nLoops > 0 || m_nSwitches > 0) {
                    Braced("if (" + Expression(1) + ")", 1);
                    Line(m_c.Pick(2) == 0 || m_nLoops == 0 ? "break;" : "continue;");
                    return;
                }
                Line("print(" + Expression(2) + ");");
                return;
            case 10:
                Line("if (" + Expression(1) + ") return " + ReturnValue() + ";");
                return;
            default:
                // A call of this function itself (one level less deep) or
                // of one before it, or of the derived class's method.
                if (const uint32_t nCall = m_c.Pick(4); nCall == 0) {
                    Line("if (d > 0) print(" + CallOf(uint32_t(m_nCurrent), "d - 1", 2) + ");");
                } else if (nCall == 3) {
                    if (const uint32_t nWork = m_c.Pick(4); nWork == 2) {
                        LateWork();
                    } else if (nWork == 3) {
                        NullWork();
                    } else {
                        MethodLoop();
                    }
                } else if (const Variable* v = PickVariable(Variable::number, true);
                           nCall == 2 && v != nullptr) {
                    // The method steps its argument: an assignable local or
                    // parameter, never the depth or a loop's counter.
                    const std::string k = NewName();
                    const std::string w = NewName();
                    Line("K0 " + k + " = new K1();");
                    Line("var " + w + " = " + k + ";");
                    Line("print(" + k + ".m(" + w + ", " + v->strName + "));");
                } else {
                    Line("print(" + Call(2) + ");");
                }
                return;
        }
    }

    // The functions that give no value and call themselves with their own
    // typed parameters (qwalk, qthrow, qcast), given an instance of Q0 or
    // Q1 or null, and for qcast a second argument that may be of another
    // class; their result used at times, the local given a value that may
    // be of another class, the member printed.
    void NullWork() {
        static const char* const kObjects[] = {"new Q0()", "new Q1()", "null"};
        static const char* const kOthers[] = {"new Q1()", "new K0()", "\"s\"", "null"};
        const std::string q = NewName();
        Line("Q0 " + q + " = " + kObjects[m_c.Pick(3)] + ";");
        switch (m_c.Pick(5)) {
            case 0:
                Line("qwalk(" + q + ", " + std::to_string(m_c.Pick(8)) + ", " +
                     std::to_string(m_c.Pick(5)) + ");");
                break;
            case 3:
                Line("qthrow(" + q + ", " + std::to_string(m_c.Pick(10)) + ", " +
                     std::to_string(m_c.Pick(5)) + ");");
                break;
            case 4:
                // The local given a value that may be of another class: the
                // cast's error where the interpreter reports it.
                Line(q + " = " + kOthers[m_c.Pick(4)] + ";");
                break;
            case 1:
                Line("qcast(" + q + ", " + kOthers[m_c.Pick(4)] + ", " +
                     std::to_string(m_c.Pick(5)) + ");");
                break;
            default: {
                const std::string r = NewName();
                Line("var " + r + " = qwalk(" + q + ", " + std::to_string(m_c.Pick(4)) + ", 1);");
                Line("print(" + r + " == null);");
                break;
            }
        }
        Line("if (" + q + " != null) print(" + q + ".n);");
    }

    // Typed methods called on an instance of M0 or M1 in a bounded loop
    // (a call site that sees one class or the other, an override that
    // throws once its member runs low), the sum printed.
    void MethodLoop() {
        static const char* const kMethods[] = {"add", "twice", "scale", "low"};
        const std::string o = NewName();
        const std::string i = NewName();
        const std::string t = NewName();
        Line("M0 " + o + " = " + (m_c.Pick(2) == 0 ? "new M0()" : "new M1()") + ";");
        Line("double " + t + " = 0;");
        Line("for (int " + i + " = 0; " + i + " < " + std::to_string(m_c.Pick(6)) + "; " + i +
             " += 1) {");
        const uint32_t nCalls = 1 + m_c.Pick(2);
        for (uint32_t k = 0; k < nCalls; ++k) {
            Line("  " + t + " += " + o + "." + kMethods[m_c.Pick(4)] + "(" + i + " % 5 + " +
                 std::to_string(m_c.Pick(4)) + ");");
        }
        Line("}");
        Line("print(" + t + " + \"/\" + " + o + ".n);");
    }

    // Methods of the classes the host changes called on an instance of L0
    // or L1 in a bounded loop (see kLateClasses), the texts printed: late
    // and mark (given a String literal, which it borrows), which L1 lacks;
    // s, whose String a member call and a sum take; v,
    // whose number compiled code takes from its raw entry.
    void LateWork() {
        const std::string o = NewName();
        const std::string i = NewName();
        const std::string t = NewName();
        Line("L0 " + o + " = " + (m_c.Pick(2) == 0 ? "new L0()" : "new L1()") + ";");
        Line("String " + t + " = \"\";");
        Line("for (long " + i + " = 0; " + i + " < " + std::to_string(1 + m_c.Pick(4)) + "; " + i +
             " += 1) {");
        const uint32_t nCalls = 1 + m_c.Pick(2);
        for (uint32_t k = 0; k < nCalls; ++k) {
            switch (m_c.Pick(Avoided().bReplaced ? 3 : 4)) {
                case 0:
                    if (m_c.Pick(2) == 0) {
                        Line("  " + t + " += " + o + ".late(" + i + ") + \",\";");
                    } else {
                        // A String literal to a native that borrows it.
                        static const char* const kTexts[] = {"\"\"", "\"a\"", "\"b\\\\c\""};
                        Line("  " + t + " += " + o + ".mark(" + kTexts[m_c.Pick(3)] + ", " + i +
                             ") + \",\";");
                    }
                    break;
                case 1:
                    Line("  " + t + " += " + o + ".s(" + i + ").length() + \",\";");
                    break;
                case 2:
                    Line("  " + t + " += " + o + ".s(" + i + ") + \",\";");
                    break;
                default:
                    Line("  " + t + " += " + o + ".v(" + i + ") * 2 + \",\";");
                    break;
            }
        }
        Line("}");
        Line("print(" + t + ");");
    }

    // An instance of N0 or N1 whose members of integer classes are updated
    // from themselves, each other, locals and any expression in a bounded
    // loop (every operator, overflowing values, remainders by zero, shifts),
    // its methods called, a var holding a member's Integer beside it; then
    // every member printed.
    void MemberWork() {
        const std::string o = NewName();
        const std::string w = NewName();
        const std::string i = NewName();
        const bool bDerived = m_c.Pick(2) == 1;
        Line(std::string(bDerived ? "N1 " : "N0 ") + o + " = new " +
             (bDerived || m_c.Pick(2) == 1 ? "N1" : "N0") + "();");
        const bool bVar = m_c.Pick(3) == 2 && !Avoided().bAlias;
        if (bVar) {
            Line("var " + w + " = " + o + ".b;");
        }
        OpenScope();
        m_variables.push_back({i, Variable::number, kInt, 0, 0, 0, false});
        Line("for (int " + i + " = 0; " + i + " < " + std::to_string(m_c.Pick(5)) + "; " + i +
             " += 1) {");
        ++m_nIndent;
        static const char* const kMembers[] = {"a", "b", "c", "e"};
        static const char* const kOperators[] = {" + ", " - ", " * ", " & ", " | ", " ^ "};
        const uint32_t nSteps = 1 + m_c.Pick(4);
        for (uint32_t k = 0; k < nSteps; ++k) {
            const std::string m = o + "." + kMembers[m_c.Pick(4)];
            const std::string n = o + "." + kMembers[m_c.Pick(4)];
            switch (m_c.Pick(10)) {
                case 0:
                    Line(m + " = " + m + kOperators[m_c.Pick(6)] + i + ";");
                    break;
                case 1:
                    Line(m + " = " + m + kOperators[m_c.Pick(6)] + n + " % 7;");
                    break;
                case 2:
                    Line(m + " = " + m + kOperators[m_c.Pick(6)] + Primary(1) + ";");
                    break;
                case 3:
                    Line(m + " = " + Expression(1) + ";");
                    break;
                case 4:
                    Line(m + " = " + m + " % " + Remainder() + ";");
                    break;
                case 5:
                    Line(m + " = " + n + " << " + ShiftCount() + ";");
                    break;
                case 6:
                    Line(o + ".g = " + o + ".g + " + m + "; " + o + ".h = " + o + ".h + " + n +
                         ";");
                    break;
                case 7:
                    Line("print(" + o + ".step(" + i + " - " + m + "));");
                    break;
                case 8:
                    Line(bDerived ? "print(" + o + ".both(" + i + "));"
                                  : "print(" + m + " * 3 + " + i + ");");
                    break;
                default:
                    Line(m + " = " + IntLiteral() + " + " + m + ";");
                    break;
            }
        }
        --m_nIndent;
        Line("}");
        CloseScope();
        Line("print(" + o + ".a + \",\" + " + o + ".b + \",\" + " + o + ".c + \",\" + " + o +
             ".e + \",\" + " + o + ".g + \",\" + " + o + ".h" +
             (bDerived ? " + \",\" + " + o + ".s" : std::string()) +
             (bVar ? " + \",\" + " + w : std::string()) + ");");
    }

    // A String local built by sums assigned to it (s = s + t: numbers, other
    // Strings, itself, elements of a String array joined into another
    // element, locals defined from elements compared by identity, an element
    // alone assigned to a local), in a
    // bounded loop, beside a second local or a var that
    // holds the same String; then printed with the others.
    void StringBuilding() {
        const std::string s = NewName();
        const std::string t = NewName();
        const std::string a = NewName();
        const std::string i = NewName();
        Line("String " + s + " = \"" + char('a' + m_c.Pick(3)) + "\";");
        Line("String[] " + a + " = new String[3];");
        Line(a + "[0] = \"x\"; " + a + "[1] = " + s + "; " + a + "[2] = \"\";");
        const bool bVar = m_c.Pick(3) == 2 && !Avoided().bAlias;
        Line(std::string(bVar ? "var " : "String ") + t + " = " + (m_c.Pick(2) == 0 ? s : "\"t\"") +
             ";");
        Line("for (int " + i + " = 0; " + i + " < " + std::to_string(m_c.Pick(5)) + "; " + i +
             " += 1) {");
        ++m_nIndent;
        const uint32_t nSteps = 1 + m_c.Pick(4);
        for (uint32_t k = 0; k < nSteps; ++k) {
            const std::string h = std::to_string(m_c.Pick(3));
            const std::string l = std::to_string(m_c.Pick(3));
            const std::string r = std::to_string(m_c.Pick(3));
            switch (m_c.Pick(13)) {
                case 12: {
                    // A sum of two elements stored into an element at
                    // indexes computed from the loop's counter (now and
                    // then one past the end, or a null element first): the
                    // target's error before the operands', each at its
                    // element.
                    const auto index = [&](const std::string& k) {
                        switch (m_c.Pick(4)) {
                            case 0:
                                return k;
                            case 1:
                                return "(" + i + " + " + k + ") % 3";
                            case 2:
                                return "(" + i + " * 2) % " + (m_c.Pick(6) == 0 ? "4" : "3");
                            default:
                                return "(" + i + " >> 1) & " + (m_c.Pick(6) == 0 ? "7" : "1");
                        }
                    };
                    if (m_c.Pick(5) == 0) {
                        Line(a + "[" + r + "] = null;");
                    }
                    Line(a + "[" + index(h) + "] = " + a + "[" + index(l) + "] + " + a + "[" +
                         index(r) + "];");
                    break;
                }
                case 11: {
                    // A String local defined from an element, the element
                    // replaced by a sum: the local keeps the old String,
                    // whose identity is compared with another element's.
                    const std::string u = NewName();
                    Line("String " + u + " = " + a + "[" + l + "];");
                    Line(a + "[" + l + "] = " + a + "[" + l + "] + " + a + "[" + r + "];");
                    Line(s + " = " + s + " + " + u + " + (" + u + " === " + a + "[" + r + "]);");
                    break;
                }
                case 7: {
                    // A String local defined from an element, then added on.
                    const std::string u = NewName();
                    Line("String " + u + " = " + a + "[" + l + "];");
                    Line(s + " = " + s + " + " + u + ";");
                    break;
                }
                case 8:
                    if (m_c.Pick(3) == 0) {
                        // An element alone assigned to the local (now and
                        // then past the array's end: the error at the
                        // element, the local keeping its String).
                        Line(t + " = " + a + "[" + (m_c.Pick(6) == 0 ? "3" : l) + "];");
                        break;
                    }
                    // Two elements joined into a local.
                    Line(t + " = " + a + "[" + l + "] + " + a + "[" + r + "];");
                    break;
                case 9:
                    // The local's String also held by an element, then added
                    // on: the element keeps its text.
                    Line(a + "[" + h + "] = " + s + ";");
                    Line(s + " = " + s + " + \"z\";");
                    break;
                case 10:
                    // An element past the array's end in the middle of a sum
                    // (now and then): the error at the element.
                    Line(s + " = " + s + " + " + a + "[" + (m_c.Pick(6) == 0 ? "3" : l) +
                         "] + \"w\";");
                    break;
                case 0:
                    Line(s + " = " + s + " + (long) " + Grouped(Expression(1)) + ";");
                    break;
                case 1:
                    Line(s + " = " + s + " + " + t + ";");
                    break;
                case 2:
                    Line(s + " = " + s + " + " + s + ";");
                    break;
                case 3:
                    Line(a + "[" + h + "] = " + a + "[" + l + "] + " + a + "[" + r + "];");
                    break;
                case 4:
                    Line(s + " = " + s + " + " + a + "[" + l + "];");
                    break;
                case 5:
                    Line(t + " = " + (m_c.Pick(2) == 0 ? t + " + " + s : s + " + \"-\"") + ";");
                    break;
                default:
                    Line(s + " = " + s + " + \"" + char('0' + m_c.Pick(10)) + "\" + " + i + ";");
                    break;
            }
        }
        // Texts stay short: a String that doubles in a loop is cut back.
        Line("if (" + s + ".length() > 64) " + s + " = \"c\" + " + i + ";");
        Line("if (" + t + ".length() > 64) " + t + " = \"u\";");
        for (int e = 0; e < 3; ++e) {
            const std::string x = a + "[" + std::to_string(e) + "]";
            Line("if (" + x + ".length() > 64) " + x + " = \"y\";");
        }
        --m_nIndent;
        Line("}");
        Line("print(" + s + " + \"|\" + " + t + " + \"|\" + " + a + "[0] + \"|\" + " + a +
             "[1] + \"|\" + " + a + "[2]);");
    }

    // The value a thrown text carries. A function that throws stays
    // interpreted, so the text is made by the interpreter on both sides,
    // but of values that compiled functions may have made: a real that the
    // interpreter keeps integral (a double local given an integer or the
    // result of an integer operation, a shift's or a remainder's included,
    // returned or passed on) shows as "5" where compiled code's real shows
    // "5.". With the mixed forms left out the text carries the value plus
    // a half, a real on both sides.
    std::string ThrownValue() {
        const std::string s = Expression(1);
        return Avoided().bMixed ? "(" + Grouped(s) + " + 0.5)" : s;
    }

    std::string ReturnValue() {
        const Variable* v = PickVariable(Variable::number, false);
        std::string strValue = v != nullptr && m_c.Pick(2) == 0 ? v->strName : Expression(2);
        const int nReturn = m_functions[size_t(m_nCurrent)].nReturn;
        if (Avoided().bNarrowResult && nReturn < 0) {
            strValue = "(long) (" + strValue + ")";
        }
        if (Avoided().bRealReturn && nReturn >= kByte && nReturn <= kLong) {
            // An integer, which the class may still refuse (too wide).
            strValue = "(long) (" + strValue + ")";
        }
        return strValue;
    }

    void DefineFunction(uint32_t i) {
        m_nCurrent = int(i);
        const Function& f = m_functions[i];
        std::string head = "function ";
        if (f.nReturn >= 0) {
            head += std::string(kKindNames[f.nReturn]) + " ";
        }
        head += f.strName + "(int d";
        OpenScope();
        m_variables.push_back({"d", Variable::number, kInt, 0, 0, 0, false});
        for (size_t j = 0; j < f.params.size(); ++j) {
            Variable v;
            v.strName = "p" + std::to_string(j);
            v.type = Variable::number;
            v.nKind = f.params[j];
            head += ", " +
                    (v.nKind == kVar ? std::string() : std::string(kKindNames[v.nKind]) + " ") +
                    v.strName;
            m_variables.push_back(v);
        }
        Line(head + ")");
        Line("{");
        ++m_nIndent;
        const uint32_t nLocals = m_c.Pick(5);
        for (uint32_t j = 0; j < nLocals; ++j) {
            DeclareLocal();
        }
        const uint32_t nStatements = 1 + m_c.Pick(6);
        for (uint32_t j = 0; j < nStatements; ++j) {
            Statement(3);
        }
        Line("return " + ReturnValue() + ";");
        --m_nIndent;
        Line("}");
        CloseScope();
    }

    Choices& m_c;
    std::string m_out;
    std::vector<Structure> m_structures;
    std::vector<Function> m_functions;
    std::vector<Variable> m_variables;
    std::vector<size_t> m_scopeMarks;
    int m_nCurrent = 0;
    int m_nIndent = 0;
    int m_nNames = 0;
    int m_nLoops = 0;
    int m_nSwitches = 0;
};

// --- the runs ---

std::string Utf8(const SSystem::SString& str) {
    SSystem::SArray<uint8_t> bytes;
    const uint8_t* p = str.ToAnsi(bytes);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

// The value's text. Compiled code boxes a real as a Number, whose text of
// an integral value ends with a point ("5."), where the interpreter's real
// shows "5": that point is dropped, the value compared.
std::string TextOf(Ondrel::ODObject* pObject) {
    if (pObject == nullptr) {
        return "null";
    }
    SSystem::SString strText;
    if (!pObject->ToString(strText)) {
        return std::string("<") + Utf8(SSystem::SString(pObject->GetTypeName())) + ">";
    }
    std::string s = Utf8(strText);
    if (pObject->IsNumber() && s.size() > 1 && s.back() == '.') {
        s.pop_back();
    }
    return s;
}

// The window texts inside a printed text (a caught exception's) as one.
std::string WindowTextsAsOne(std::string s) {
    static const char* const kTexts[] = {
        "メモリ読み込み例外が発生しました", "メモリ書き出し例外が発生しました",
        "指標が範囲を超えています", "不正な構造体ポインタのメンバ参照です"};
    for (const char* pszText : kTexts) {
        for (size_t i = s.find(pszText); i != std::string::npos; i = s.find(pszText, i)) {
            s.replace(i, std::strlen(pszText), "<outside the window>");
        }
    }
    return s;
}

// What print wrote, in the run's machine.
std::string* g_pPrinted = nullptr;

Ondrel::ODObject* Print(Ondrel::ODContext*, void*, Ondrel::ODObject*, Ondrel::ODObject** ppArgs,
                        int32_t nArgCount) {
    if (g_pPrinted == nullptr) {
        return nullptr;
    }
    for (int32_t i = 0; i < nArgCount; ++i) {
        if (i != 0) {
            *g_pPrinted += ' ';
        }
        *g_pPrinted += WindowTextsAsOne(TextOf(ppArgs[i]));
    }
    *g_pPrinted += '\n';
    return nullptr;
}

void DefinePrint(Ondrel::ODVirtualMachine& vm) {
    using namespace Ondrel;
    ODContext* pContext = vm.GetMainContext();
    auto* pPrototype = new ODFunctionPrototype;
    pPrototype->m_flags = ODFunctionPrototype::flagVariadic;
    pPrototype->m_pfnNative = &Print;
    auto* pFunction = new ODFunctionObject(pPrototype, vm.FindClass(u"Function"));
    pFunction->m_strName.AssignText(u"print");
    pContext->ReleaseObject(vm.DefineMember(pContext, u"print", pFunction));
}

struct Outcome {
    bool bAborted = false;
    std::string strShown;  // prints, results and errors in order
};

std::u16string Utf16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// Compiled code reads and writes typed pointers through the VM's address
// translation: an access past the pointer's window stops with the VM's
// memory fault (its text, or the out-of-range text compiled code reports
// faults as) where the interpreter raises the text of the case. That
// difference is known and named (as in script_compile) for structures;
// these texts are compared as one, at their place, and so inside printed
// texts (a caught exception's). The element just past a typed pointer's
// last one ("指標が範囲外です" on both sides) is compared as it is.
bool IsWindowText(const std::string& s) {
    return s == "メモリ読み込み例外が発生しました" || s == "メモリ書き出し例外が発生しました" ||
           s == "指標が範囲を超えています" || s == "不正な構造体ポインタのメンバ参照です";
}

// The program's text while it runs.
const std::string* g_pProgram = nullptr;

// Whether line nLine (from 1) of the file holds a conditional or a logical
// operator (whose errors' columns "branchcolumn" leaves uncompared).
bool HasBranch(const SSystem::SString& strFile, int32_t nLine) {
    if (g_pProgram == nullptr || Utf8(strFile) != "main.od" || nLine < 1) {
        return false;
    }
    size_t iStart = 0;
    for (int32_t i = 1; i < nLine; ++i) {
        iStart = g_pProgram->find('\n', iStart);
        if (iStart == std::string::npos) {
            return false;
        }
        ++iStart;
    }
    const size_t iEnd = g_pProgram->find('\n', iStart);
    const std::string strLine =
        g_pProgram->substr(iStart, iEnd == std::string::npos ? iEnd : iEnd - iStart);
    return strLine.find(" ? ") != std::string::npos || strLine.find(" && ") != std::string::npos ||
           strLine.find(" || ") != std::string::npos;
}

// The pending error as "ERROR text @ file:line:position", cleared.
std::string TakeError(Ondrel::ODContext* pContext) {
    Ondrel::ODObject* pException = pContext->GetException();
    if (pException == nullptr) {
        return std::string();
    }
    SSystem::SString strFile;
    SSystem::SString strLine;
    int32_t iPosition = 0;
    int32_t nLine = 0;
    pContext->GetErrorSource(strFile, strLine, iPosition, nLine);
    std::string strText = TextOf(pException);
    if (IsWindowText(strText)) {
        strText = "<outside the window>";
    }
    std::string s = "ERROR " + strText + " @ " + Utf8(strFile) + ":" + std::to_string(nLine);
    if (!Avoided().bColumn && !(Avoided().bBranchColumn && HasBranch(strFile, nLine))) {
        s += ":" + std::to_string(iPosition);
    }
    s += "\n";
    pContext->ClearException();
    return s;
}

// Classes the host changes, declared before the program: late and mark,
// natives defined on L0 once L1 derived from it (so that L1 lacks them);
// v and s of L0, replaced by L2's, of another return class, at the
// generator's point.
constexpr const char* kLateClasses =
    "class L0 { long v(long k) { return k * 3; } String s(long k) { return \"s\" + k; } }\n"
    "class L1 extends L0 { long w = 1; }\n"
    "class L2 { String v(long k) { return \"w\" + k; } long s(long k) { return k + 7; } }\n";

// late(long k): "L" and k.
Ondrel::ODObject* Late(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                       Ondrel::ODObject** ppArgs, int32_t nArgCount) {
    int64_t k = 0;
    if (nArgCount > 0 && ppArgs[0] != nullptr && ppArgs[0]->Dereference() != nullptr) {
        ppArgs[0]->Dereference()->GetInteger(k);
    }
    return pContext->NewString(SSystem::SString(Utf16("L" + std::to_string(k)).c_str()));
}

// mark(String s, long k): "M", s's text and k; it borrows its String.
Ondrel::ODObject* Mark(Ondrel::ODContext* pContext, void*, Ondrel::ODObject*,
                       Ondrel::ODObject** ppArgs, int32_t nArgCount) {
    SSystem::SString strText(u"M");
    Ondrel::ODObject* pText =
        nArgCount > 0 && ppArgs[0] != nullptr ? ppArgs[0]->Dereference() : nullptr;
    SSystem::SString strArgument;
    if (pText != nullptr && pText->ToString(strArgument) && strArgument.GetText() != nullptr) {
        strText.AppendText(strArgument.GetText());
    }
    int64_t k = 0;
    if (nArgCount > 1 && ppArgs[1] != nullptr && ppArgs[1]->Dereference() != nullptr) {
        ppArgs[1]->Dereference()->GetInteger(k);
    }
    strText.AppendText(Utf16(std::to_string(k)).c_str());
    return pContext->NewString(strText);
}

// The classes the host changes, and the late natives.
void DefineLateClasses(Ondrel::ODVirtualMachine& vm, Ondrel::ODContext* pContext) {
    vm.RunScript(pContext, Utf16(kLateClasses).c_str(), u"late.od");
    auto* pClass = vslDynamicCast<Ondrel::ODClass>(pContext->FindClass(u"L0"));
    if (pClass != nullptr) {
        // Both leave their caller alone (native code keeps its frame across
        // their calls, and binds it again after those of the methods that
        // replace or override them at the same sites).
        if (Ondrel::ODFunctionPrototype* pLate = pClass->DefineNativeMethod(
                pContext, nullptr, u"late", u"String", u"long k", nullptr, &Late, nullptr, 0)) {
            pLate->SetKeepsCaller(true);
        }
        if (Ondrel::ODFunctionPrototype* pMark =
                pClass->DefineNativeMethod(pContext, nullptr, u"mark", u"String",
                                           u"String s, long k", nullptr, &Mark, nullptr, 0)) {
            pMark->SetBorrowsStrings(true);
            pMark->SetKeepsCaller(true);
        }
    }
}

// L0's v and s replaced by L2's; the methods replaced stay held by the
// list (a script value may hold one) until the run ends.
void ReplaceLateMethods(Ondrel::ODContext* pContext,
                        std::vector<Ondrel::ODFunctionObject*>& replaced) {
    auto* pClass = vslDynamicCast<Ondrel::ODClass>(pContext->FindClass(u"L0"));
    auto* pOther = vslDynamicCast<Ondrel::ODClass>(pContext->FindClass(u"L2"));
    if (pClass == nullptr || pOther == nullptr) {
        return;
    }
    for (const char16_t* pwszName : {u"v", u"s"}) {
        Ondrel::ODFunctionObject* pMethod = pOther->FindMethod(pwszName);
        if (pMethod == nullptr) {
            continue;
        }
        replaced.push_back(pClass->FindMethod(pwszName));
        pClass->AddMethod(pContext, pwszName, new Ondrel::ODFunctionObject(pContext, *pMethod));
        pContext->ReleaseObject(pMethod);
    }
}

Outcome Run(const std::string& strProgram, const std::vector<std::string>& calls, size_t nReplaceAt,
            VCSMirel2::ScriptHostVM* pEnvironment, bool bNative) {
    Outcome outcome;
    Ondrel::ODVirtualMachine vm;
    vm.Initialize(0x01);
    DefinePrint(vm);
    if (pEnvironment != nullptr) {
        vm.SetMirelVM(pEnvironment);
        vm.SetCompileFunctions(true);
        vm.SetCompileNative(bNative);
    }
    Ondrel::ODContext* pContext = vm.GetMainContext();
    g_pPrinted = &outcome.strShown;
    g_pProgram = &strProgram;
    std::vector<Ondrel::ODFunctionObject*> replaced;
    {
        QgxFuzz::ScriptAbortTimer timer(pContext, kBudget);
        DefineLateClasses(vm, pContext);
        outcome.strShown += TakeError(pContext);
        vm.RunScript(pContext, Utf16(strProgram).c_str(), u"main.od");
        outcome.strShown += TakeError(pContext);
        for (size_t i = 0;
             i < calls.size() && pContext->GetControl() != Ondrel::ODContext::controlAbort; ++i) {
            if (i == nReplaceAt) {
                ReplaceLateMethods(pContext, replaced);
            }
            const std::string strCall = "var r" + std::to_string(i) + " = " + calls[i] + ";";
            const std::u16string strName = u"call" + Utf16(std::to_string(i)) + u".od";
            vm.RunScript(pContext, Utf16(strCall).c_str(), strName.c_str());
            outcome.strShown += TakeError(pContext);
            Ondrel::ODObject* pResult =
                vm.GetMember(pContext, Utf16("r" + std::to_string(i)).c_str());
            outcome.strShown +=
                "= " + TextOf(pResult != nullptr ? pResult->Dereference() : nullptr) + "\n";
            pContext->ReleaseObject(pResult);
            pContext->ClearException();
        }
        timer.Stop();
        outcome.bAborted =
            timer.Fired() || pContext->GetControl() == Ondrel::ODContext::controlAbort;
    }
    for (Ondrel::ODFunctionObject* pOld : replaced) {
        pContext->ReleaseObject(pOld);
    }
    g_pPrinted = nullptr;
    g_pProgram = nullptr;
    if (pEnvironment != nullptr && std::getenv("QGX_DIFFERENTIAL_PRINT") != nullptr) {
        // Which functions the compiler took (shown, not compared).
        for (size_t i = 0;; ++i) {
            Ondrel::ODObject* pMember =
                vm.GetMember(pContext, Utf16("f" + std::to_string(i)).c_str());
            auto* pFunction = vslDynamicCast<Ondrel::ODFunctionObject>(
                pMember != nullptr ? pMember->Dereference() : nullptr);
            if (pFunction == nullptr) {
                pContext->ReleaseObject(pMember);
                pContext->ClearException();
                break;
            }
            const bool bCompiled =
                pFunction->GetPrototype(0)->m_vmCode != Ondrel::ODFunctionPrototype::kNoVMCode;
            std::fprintf(stderr, "f%zu: %s\n", i, bCompiled ? "compiled" : "interpreted");
            pContext->ReleaseObject(pMember);
        }
    }
    const auto& errors = vm.GetErrors();
    for (uint32_t i = 0; i < errors.GetLength(); ++i) {
        outcome.strShown += "LOAD " + Utf8(errors[i]->m_strMessage) + " @ " +
                            std::to_string(errors[i]->m_nLine) + ":" +
                            std::to_string(errors[i]->m_nColumn) + "\n";
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Platform::SetDebugOutputSink(&Platform::DebugOutputSilent, nullptr);
    Ondrel::odRegisterSystemClasses();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > 1 << 12) {
        return 0;
    }
    Choices choices(pData, nSize);
    Generator generator(choices);
    const std::string strProgram = generator.Program();
    std::vector<std::string> calls;
    for (uint32_t i = 0; i < generator.FunctionCount(); ++i) {
        calls.push_back(generator.EntryCall(i));
    }
    const size_t nReplaceAt = generator.ReplaceAt();
    static const bool bPrint = std::getenv("QGX_DIFFERENTIAL_PRINT") != nullptr;
    if (bPrint) {
        std::fprintf(stderr, "%s", strProgram.c_str());
        for (const std::string& call : calls) {
            std::fprintf(stderr, "// %s\n", call.c_str());
        }
        std::fprintf(stderr, "// L0's methods replaced before call %zu\n", nReplaceAt);
    }

    const Outcome interpreted = Run(strProgram, calls, nReplaceAt, nullptr, false);
    if (bPrint) {
        std::fprintf(stderr, "--- interpreted\n%s", interpreted.strShown.c_str());
    }
    for (const bool bNative : {false, true}) {
        Outcome compiled;
        {
            // The Mirel2 machine outlives the script machine, which detaches
            // its modules from it when it goes.
            VCSMirel2::ScriptHostVM environment;
            compiled = Run(strProgram, calls, nReplaceAt, &environment, bNative);
            environment.Shutdown();
        }
        if (compiled.bAborted || interpreted.bAborted) {
            continue;
        }
        if (compiled.strShown != interpreted.strShown) {
            std::fprintf(stderr,
                         "compiled (%s) and interpreted runs differ\n--- program\n%s"
                         "--- interpreted\n%s--- compiled\n%s",
                         bNative ? "native code" : "VM code", strProgram.c_str(),
                         interpreted.strShown.c_str(), compiled.strShown.c_str());
            for (const std::string& call : calls) {
                std::fprintf(stderr, "// %s\n", call.c_str());
            }
            std::fprintf(stderr, "// L0's methods replaced before call %zu\n", nReplaceAt);
            std::abort();
        }
    }
    return 0;
}
