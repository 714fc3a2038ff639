// The class objects of the values: numbers, integers and booleans, String,
// and the array classes.
#include <gtest/gtest.h>

#include <bit>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_context.h"
#include "common/script/od_function.h"
#include "common/script/od_number.h"
#include "common/script/library/od_number_class.h"
#include "common/script/od_reference.h"
#include "common/script/od_string.h"
#include "common/script/od_virtual_machine.h"
#include "common/script/script_test_support.h"

using namespace Ondrel;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;
using SSystem::SString;

namespace {

// A context whose constructor calls answer as a test tells them.
class CallingContext : public ODContext {
public:
    // Runs nothing: it counts the call, notes its target and reports the match that the test has
    // set. The returned object gets an extra count, since the caller takes over one, while
    // m_pReturn itself stays borrowed from the test.
    ODObject* CallFunctionWithArray(ODObject* pFunction, ODObject* pThis, ODObject*, int32_t,
                                    bool* pMatched) override {
        ++m_nCalls;
        m_pLastThis = pThis;
        m_pLastFunction = pFunction;
        if (pMatched != nullptr) {
            *pMatched = m_bMatch;
        }
        ODObject::AddRef(m_pReturn);
        return m_pReturn;
    }
    int m_nCalls = 0;
    // False plays a constructor without a fitting overload.
    bool m_bMatch = true;
    // Borrowed: the test must keep the object alive while it is set here. Null means that the
    // constructor returns nothing.
    ODObject* m_pReturn = nullptr;
    // Kept for comparing addresses; neither this nor m_pLastFunction holds a count.
    ODObject* m_pLastThis = nullptr;
    ODObject* m_pLastFunction = nullptr;
};

// The value classes as the machine registers them; the classes outlive the
// context, which holds them uncounted.
class ValueClassTest : public ::testing::Test {
protected:
    // Fills the context's class table by hand, without a virtual machine. The narrower classes
    // such as m_byte and m_double are not entered, so a test can tell a result of the class it
    // asked from one of the registered class.
    ValueClassTest() {
        m_context.m_classes[ODContext::classNumber] = &m_number;
        m_context.m_classes[ODContext::classInteger] = &m_integer;
        m_context.m_classes[ODContext::classBoolean] = &m_boolean;
        m_context.m_classes[ODContext::classString] = &m_string;
        m_context.m_classes[ODContext::classArray] = &m_array;
    }

    ODObject* Int(int64_t n) { return m_context.NewInteger(n, ODInteger::widthS64); }
    ODObject* Str(const char16_t* p) { return m_context.NewString(SString(p)); }
    // An argument array of the values (counts pass).
    ODObject* Args(std::vector<ODObject*> values) {
        ODArray* pArgs = m_context.NewArray(kODArrayDefaultMaxLength, nullptr);
        for (uint32_t i = 0; i < values.size(); ++i) {
            // SetElementAt takes over the count of the value and returns a counted result, which
            // is released at once because the array keeps the element.
            m_context.ReleaseObject(pArgs->SetElementAt(&m_context, i, values[i]));
        }
        return pArgs;
    }
    std::string Pending() { return PendingMessage(m_context); }
    // Kind, width and text of a result: "Integer/1 -56", "Number 2.5", "null".
    static std::string Describe(ODObject* p) {
        // Null is handled first, as the type name below is read through the pointer.
        if (p == nullptr) {
            return "null";
        }
        std::string s = ScriptTest::Utf8(p->GetTypeName());
        // The width code is added for integers alone, so that an int 0 ("Integer/5 0") and a byte
        // 0 ("Integer/1 0") differ in the expected strings.
        if (auto* pInteger = vslDynamicCast<ODInteger>(p)) {
            s += "/" + std::to_string(pInteger->m_width);
        }
        return s + " " + Text(p);
    }

    // Registered in the context as the class of numbers; m_double below is a second class of the
    // same kind that stays outside the table.
    ODNumberClass m_number{nullptr, u"Number"};
    ODNumberClass m_double{nullptr, u"double"};
    ODIntegerClass m_integer{nullptr, u"Integer", ODInteger::widthS64};
    ODIntegerClass m_byte{nullptr, u"byte", ODInteger::widthS8};
    ODIntegerClass m_char{nullptr, u"char", ODInteger::widthU16};
    ODIntegerClass m_int{nullptr, u"int", ODInteger::widthS32};
    ODBooleanClass m_boolean{nullptr};
    ODStringClass m_string{nullptr};
    ODArrayClass m_array{nullptr, u"Array"};
    // Takes the address of m_int as its element class, so m_int is declared before it.
    ODArrayClass m_intArray{nullptr, u"int[]", &m_int};
    // Must stay the last member: members are destroyed in reverse order, so the context goes
    // first, while the classes it points to still exist.
    CallingContext m_context;
};

// ------------------------------------------------------ numbers and integers

TEST_F(ValueClassTest, IntegerWidthsByName) {
    struct Case {
        const char16_t* name;
        int32_t width;
    };
    // "Integer" and "long" share the 64-bit code 7, and "float", which names no integer type,
    // gives -1.
    const Case cases[] = {{u"Integer", 7}, {u"byte", 1}, {u"short", 3}, {u"char", 4},
                          {u"int", 5},     {u"long", 7}, {u"float", -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(ODIntegerClass::WidthOfName(c.name), c.width) << ScriptTest::Utf8(c.name);
    }
}

// Kind 0 is the implicit cast, which accepts an integer that fits the width and otherwise gives
// null. Kind 1 is the explicit cast, which wraps to the width, rounds a real and reads a text.
TEST_F(ValueClassTest, IntegerCasts) {
    Held real(m_context, m_context.NewNumber(2.6));
    Held text(m_context, Str(u"5"));
    struct Case {
        ODIntegerClass* cls;
        ODObject* value;  // null: a new Integer of n
        int64_t n;
        int32_t kind;
        const char* result;
    };
    // Worked values: 200 as a byte is 200 - 256 = -56, 300 is 300 - 256 = 44, and 0x80000000 as an
    // int is 2147483648 - 4294967296 = -2147483648. The real 2.6 is rounded to 3, not cut to 2.
    const Case cases[] = {
        {&m_byte, nullptr, 200, 0, "null"},
        {&m_byte, nullptr, 200, 1, "Integer/1 -56"},
        {&m_byte, nullptr, 300, 1, "Integer/1 44"},
        {&m_byte, nullptr, 127, 0, "Integer/1 127"},
        {&m_char, nullptr, 65535, 0, "Integer/4 65535"},
        {&m_char, nullptr, -1, 0, "null"},
        {&m_int, nullptr, 0x80000000LL, 0, "null"},
        {&m_int, nullptr, 0x80000000LL, 1, "Integer/5 -2147483648"},
        {&m_int, real.Get(), 0, 1, "Integer/5 3"},
        {&m_int, real.Get(), 0, 0, "null"},
        {&m_int, text.Get(), 0, 1, "Integer/5 5"},
        {&m_int, text.Get(), 0, 0, "null"},
    };
    for (const Case& c : cases) {
        // Held gives back a count when it ends, so a shared value gets an extra one first;
        // otherwise the first row that uses real or text would use up the count of its owner. A
        // new Integer already brings its own.
        Held value(m_context, c.value != nullptr ? (ODObject::AddRef(c.value), c.value) : Int(c.n));
        Held result(m_context, c.cls->CastInstance(&m_context, value.Get(), c.kind));
        EXPECT_EQ(Describe(result.Get()), c.result)
            << ScriptTest::Utf8(c.cls->GetName()) << " " << Text(value.Get()) << " " << c.kind;
        if (result.Get() != nullptr) {
            // The result belongs to the class that was asked, not to the registered Integer class.
            EXPECT_EQ(result->m_pClass, c.cls);
        }
    }
    // A null value casts to null. Nothing is pending afterwards, so the refused casts of the table
    // raised no error either: a caller has to test the result.
    EXPECT_EQ(m_int.CastInstance(&m_context, nullptr, 1), nullptr);
    EXPECT_EQ(Pending(), "");
}

// Creation without arguments gives 0, and one argument is converted as by an explicit cast, so 300
// becomes the byte 44. Unlike a refused cast, a bad argument list also raises an error.
TEST_F(ValueClassTest, IntegerNewInstanceAndDefault) {
    Held none(m_context, m_byte.NewInstance(&m_context, nullptr));
    EXPECT_EQ(Describe(none.Get()), "Integer/1 0");
    EXPECT_EQ(none->m_pClass, &m_byte);
    Held args(m_context, Args({Int(300)}));
    Held one(m_context, m_byte.NewInstance(&m_context, args.Get()));
    EXPECT_EQ(Describe(one.Get()), "Integer/1 44");
    Held def(m_context, m_char.NewDefaultValue(&m_context));
    EXPECT_EQ(Describe(def.Get()), "Integer/4 0");
    EXPECT_EQ(def->m_pClass, &m_char);

    // An object without a numeric value and a null argument end in the same message, which names
    // the class being built.
    Held bad(m_context, Args({new ODObject(nullptr, ODObject::typeOther)}));
    EXPECT_EQ(m_byte.NewInstance(&m_context, bad.Get()), nullptr);
    EXPECT_EQ(Pending(), "byte の初期値が不正です");
    m_context.ClearException();
    Held nullArg(m_context, Args({nullptr}));
    EXPECT_EQ(m_byte.NewInstance(&m_context, nullArg.Get()), nullptr);
    EXPECT_EQ(Pending(), "byte の初期値が不正です");
    m_context.ClearException();
    // The number of arguments is checked too: two values are refused although either of them would
    // do alone.
    Held two(m_context, Args({Int(1), Int(2)}));
    EXPECT_EQ(m_byte.NewInstance(&m_context, two.Get()), nullptr);
    EXPECT_EQ(Pending(), "byte の構築引数が多すぎます");
}

// Number is more lenient than the integer classes: even the implicit cast reads the text "2.5".
// Objects without a numeric value and null give null.
TEST_F(ValueClassTest, NumberCastsAndNewInstance) {
    struct Case {
        ODObject* value;
        int32_t kind;
        const char* result;
    };
    Held big(m_context, Int(3000000000LL));
    Held small(m_context, Int(-7));
    Held real(m_context, m_context.NewNumber(1.5));
    Held text(m_context, Str(u"2.5"));
    Held object(m_context, new ODObject(nullptr, ODObject::typeOther));
    // The expected text also shows how the value is held: -7 stays integral and prints without a
    // point, while 3000000000 does not fit 32 bits and prints as a real with a trailing point.
    const Case cases[] = {
        {big.Get(), 0, "Number 3000000000."},
        // Cast explicitly too, a value past 32 bits keeps its whole value
        // (its low 32 bits would be -1294967296).
        {big.Get(), 1, "Number 3000000000."},
        {small.Get(), 0, "Number -7"},
        {real.Get(), 0, "Number 1.5"},
        {text.Get(), 0, "Number 2.5"},
        {object.Get(), 1, "null"},
        {nullptr, 1, "null"},
    };
    for (const Case& c : cases) {
        Held result(m_context, m_double.CastInstance(&m_context, c.value, c.kind));
        EXPECT_EQ(Describe(result.Get()), c.result) << Text(c.value) << " " << c.kind;
    }
    Held none(m_context, m_double.NewInstance(&m_context, nullptr));
    EXPECT_EQ(Describe(none.Get()), "Number 0.");
    // The class is compared because m_number is the one registered in the context; the new object
    // must still belong to m_double.
    EXPECT_EQ(none->m_pClass, &m_double);
    Held args(m_context, Args({Str(u"2.5")}));
    Held one(m_context, m_double.NewInstance(&m_context, args.Get()));
    EXPECT_EQ(Describe(one.Get()), "Number 2.5");
    EXPECT_EQ(one->m_pClass, &m_double);
    Held def(m_context, m_double.NewDefaultValue(&m_context));
    EXPECT_EQ(def->m_pClass, &m_double);

    // A null argument is reported by NewInstance with the name of the class, whereas the object
    // further down fails in the conversion and leaves that message instead.
    Held nullArg(m_context, Args({nullptr}));
    EXPECT_EQ(m_double.NewInstance(&m_context, nullArg.Get()), nullptr);
    EXPECT_EQ(Pending(), "double の初期値が不正です");
    m_context.ClearException();
    // The assignment's own error comes first.
    Held bad(m_context, Args({new ODObject(nullptr, ODObject::typeOther)}));
    EXPECT_EQ(m_double.NewInstance(&m_context, bad.Get()), nullptr);
    EXPECT_EQ(Pending(), "数値へ変換できません");
    m_context.ClearException();
    Held two(m_context, Args({Int(1), Int(2)}));
    EXPECT_EQ(m_double.NewInstance(&m_context, two.Get()), nullptr);
    EXPECT_EQ(Pending(), "double の構築引数が多すぎます");
}

// Puts the same value and cast kind to the three classes and so shows how their rules differ.
TEST_F(ValueClassTest, IsInstanceOfTheNumericClasses) {
    Held integer(m_context, Int(4));
    Held real(m_context, m_context.NewNumber(0.5));
    Held text(m_context, Str(u"x"));
    Held object(m_context, new ODObject(nullptr, ODObject::typeOther));
    struct Case {
        ODObject* value;
        int32_t kind;
        bool number, integer, boolean;
    };
    // Number accepts numbers and texts under either kind, Integer needs the explicit kind for a
    // real or a text, and both refuse null. The boolean class says yes to every row, even to null
    // and to an object without a value.
    const Case cases[] = {
        {nullptr, 0, false, false, true},      {integer.Get(), 0, true, true, true},
        {real.Get(), 0, true, false, true},    {real.Get(), 1, true, true, true},
        {text.Get(), 0, true, false, true},    {text.Get(), 1, true, true, true},
        {object.Get(), 1, false, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m_number.IsInstance(c.value, c.kind), c.number) << Text(c.value);
        EXPECT_EQ(m_int.IsInstance(c.value, c.kind), c.integer) << Text(c.value);
        EXPECT_EQ(m_boolean.IsInstance(c.value, c.kind), c.boolean) << Text(c.value);
    }
}

// Null, an empty reference and zero are false, and a number other than zero is true. A text needs
// the explicit cast and is then true for "x"; the implicit cast gives null.
TEST_F(ValueClassTest, BooleanCastsAndNewInstance) {
    Held zero(m_context, m_context.NewNumberFromInt32(0));
    Held two(m_context, Int(2));
    Held text(m_context, Str(u"x"));
    Held truth(m_context, m_context.NewBoolean(true));
    // A reference that holds nothing, as an unset variable would be; it must count as null and not
    // as an object.
    Held empty(m_context, m_context.NewReference(nullptr));
    struct Case {
        ODObject* value;
        int32_t kind;
        const char* result;
    };
    const Case cases[] = {
        {nullptr, 0, "Boolean false"},    {empty.Get(), 0, "Boolean false"},
        {zero.Get(), 1, "Boolean false"}, {two.Get(), 0, "Boolean true"},
        {text.Get(), 0, "null"},          {text.Get(), 1, "Boolean true"},
        {truth.Get(), 0, "Boolean true"},
    };
    for (const Case& c : cases) {
        Held result(m_context, m_boolean.CastInstance(&m_context, c.value, c.kind));
        EXPECT_EQ(Describe(result.Get()), c.result) << Text(c.value) << " " << c.kind;
    }
    Held none(m_context, m_boolean.NewInstance(&m_context, nullptr));
    EXPECT_EQ(Describe(none.Get()), "Boolean false");
    Held args(m_context, Args({Int(5)}));
    Held one(m_context, m_boolean.NewInstance(&m_context, args.Get()));
    EXPECT_EQ(Describe(one.Get()), "Boolean true");
    Held def(m_context, m_boolean.NewDefaultValue(&m_context));
    EXPECT_EQ(Describe(def.Get()), "Boolean false");
    // A null passed as the initial value is an error, although the cast of null above gives false.
    Held nullArg(m_context, Args({nullptr}));
    EXPECT_EQ(m_boolean.NewInstance(&m_context, nullArg.Get()), nullptr);
    EXPECT_EQ(Pending(), "boolean の初期値が不正です");
    m_context.ClearException();
    Held many(m_context, Args({Int(1), Int(2)}));
    EXPECT_EQ(m_boolean.NewInstance(&m_context, many.Get()), nullptr);
    EXPECT_EQ(Pending(), "boolean の構築引数が多すぎます");
}

// Calls the bit conversions as plain functions, without a this or user data. The integer results
// have the 64-bit width even where the bits are those of a 32-bit float.
TEST_F(ValueClassTest, StaticConversionFunctions) {
    Held one(m_context, m_context.NewNumber(1.0));
    // 0.1 is first rounded to a float, whose bits are 0x3DCCCCCD = 1036831949; the bits of the
    // double would be a different, longer number.
    Held oneTenth(m_context, m_context.NewNumber(0.1));
    Held doubleBits(m_context, Int(0x3FF0000000000000LL));
    Held floatBits(m_context, Int(0x3F800000));
    Held negativeBits(m_context, Int(0xC0000000LL));  // low 32 bits: -2.0f
    Held object(m_context, new ODObject(nullptr, ODObject::typeOther));
    using Native = PFN_OD_NATIVE;
    struct Case {
        Native pfn;
        ODObject* arg;
        const char* result;
    };
    const Case cases[] = {
        {odNumberDoubleToLongBits, one.Get(), "Integer/7 4607182418800017408"},
        {odNumberFloatToIntBits, one.Get(), "Integer/7 1065353216"},
        {odNumberFloatToIntBits, oneTenth.Get(), "Integer/7 1036831949"},
        {odNumberLongBitsToDouble, doubleBits.Get(), "Number 1."},
        {odNumberIntBitsToFloat, floatBits.Get(), "Number 1."},
        {odNumberIntBitsToFloat, negativeBits.Get(), "Number -2."},
        // Missing or unconvertible: 0.
        {odNumberDoubleToLongBits, nullptr, "Integer/7 0"},
        {odNumberLongBitsToDouble, object.Get(), "Number 0."},
    };
    for (const Case& c : cases) {
        ODObject* args[1] = {c.arg};
        // A null row passes the count 0, so it tests a missing argument and not a null one.
        Held result(m_context, c.pfn(&m_context, nullptr, nullptr, args, c.arg != nullptr ? 1 : 0));
        EXPECT_EQ(Describe(result.Get()), c.result) << Text(c.arg);
    }
    // A value that float cannot hold exactly: -0.0 and the sign bit.
    Held negativeZero(m_context, m_context.NewNumber(-0.0));
    ODObject* args[1] = {negativeZero.Get()};
    // The float -0.0 has just its sign bit set, 0x80000000. The result is extended with its sign
    // to 64 bits and therefore reads -2147483648 and not 2147483648.
    Held bits(m_context, odNumberFloatToIntBits(&m_context, nullptr, nullptr, args, 1));
    EXPECT_EQ(Describe(bits.Get()), "Integer/7 -2147483648");
}

// The overloads of a function object: "<return> <name>(<arguments>)" with
// " const" for flag 0x20.
std::vector<std::string> Overloads(ODObject* pFunctionValue) {
    // One line is made for each prototype, so whole signatures can be compared as text. A null
    // value or one that is not a function gives an empty list.
    std::vector<std::string> lines;
    // The type tag is tested before the static_cast, which checks nothing by itself.
    auto* pFunction =
        pFunctionValue != nullptr && pFunctionValue->m_idType == ODObject::typeFunction
            ? static_cast<ODFunctionObject*>(pFunctionValue)
            : nullptr;
    if (pFunction == nullptr) {
        return lines;
    }
    for (uint32_t i = 0; i < pFunction->GetPrototypeCount(); ++i) {
        ODFunctionPrototype* p = pFunction->GetPrototype(i);
        SString strArguments;
        p->GetArgumentText(strArguments);
        // A function without a return class is shown with "-" in that place.
        std::string line = p->m_pReturnClass != nullptr
                               ? ScriptTest::Utf8(p->m_pReturnClass->GetFullName())
                               : std::string("-");
        line += " " + ScriptTest::Utf8(pFunction->m_strName) + "(" +
                ScriptTest::Utf8(strArguments) + ")";
        if ((p->m_flags & ODFunctionPrototype::flagConst) != 0) {
            line += " const";
        }
        lines.push_back(line);
    }
    return lines;
}

// The static functions that a machine's class registers.
std::vector<std::string> StaticFunctions(ODContext& context, ODClass* pClass,
                                         std::initializer_list<const char16_t*> names) {
    std::vector<std::string> lines;
    // The lines follow the order of the names asked for, not that of the class. A name without a
    // function adds no line, so a missing function shows up as a shorter list.
    for (const char16_t* pwszName : names) {
        Held function(context, pClass->GetMember(&context, pwszName));
        for (const std::string& line : Overloads(function.Get())) {
            lines.push_back(ScriptTest::Utf8(pClass->GetName()) + " " + line);
        }
    }
    return lines;
}

// Uses a whole machine instead of the hand-filled fixture, because the registration itself is what
// is tested here.
TEST(ValueClassRegistrationTest, NumericClassesDefineTheirStaticFunctions) {
    ODVirtualMachine machine;
    machine.Initialize(0);
    ODContext& c = *machine.GetMainContext();
    const std::vector<std::string> number = StaticFunctions(
        c, c.FindClass(u"Number"),
        {u"doubleToLongBits", u"floatToIntBits", u"longBitsToDouble", u"intBitsToFloat"});
    const std::vector<std::string> expectedNumber = {
        "Number long doubleToLongBits(double a)",
        "Number int floatToIntBits(float a)",
        "Number double longBitsToDouble(long bits)",
        "Number float intBitsToFloat(int bits)",
    };
    EXPECT_EQ(number, expectedNumber);
    ODClass* pInt = c.FindClass(u"int");
    // floatToIntBits is asked for as well but is absent from the expected list, which shows that
    // the int class does not offer it.
    const std::vector<std::string> integer =
        StaticFunctions(c, pInt, {u"longBitsToDouble", u"intBitsToFloat", u"floatToIntBits"});
    const std::vector<std::string> expectedInteger = {
        "int double longBitsToDouble(long bits)",
        "int float intBitsToFloat(int bits)",
    };
    EXPECT_EQ(integer, expectedInteger);
    // The boolean class registers nothing; its members come from "Object".
    Held none(c, c.FindClass(u"boolean")->GetMember(&c, u"intBitsToFloat"));
    EXPECT_EQ(none.Get(), nullptr);
    // The callbacks are the conversion functions.
    Held function(c, c.FindClass(u"Number")->GetMember(&c, u"doubleToLongBits"));
    // Has to stop the test here, since the next line reads the prototype through this pointer.
    ASSERT_NE(function.Get(), nullptr);
    EXPECT_EQ(static_cast<ODFunctionObject*>(function.Get())->GetPrototype(0)->m_pfnNative,
              &odNumberDoubleToLongBits);
}

// ------------------------------------------------------------------- String

TEST_F(ValueClassTest, StringNewInstanceWithoutConstructor) {
    // With no constructor set, NewInstance converts the argument itself: no argument array and an
    // empty one both give the empty text, and 2.5 gives "2.5".
    Held none(m_context, m_string.NewInstance(&m_context, nullptr));
    EXPECT_EQ(Describe(none.Get()), "String ");
    Held emptyArgs(m_context, Args({}));
    Held empty(m_context, m_string.NewInstance(&m_context, emptyArgs.Get()));
    EXPECT_EQ(Describe(empty.Get()), "String ");
    Held args(m_context, Args({m_context.NewNumber(2.5)}));
    Held one(m_context, m_string.NewInstance(&m_context, args.Get()));
    EXPECT_EQ(Describe(one.Get()), "String 2.5");
    EXPECT_EQ(one->m_pClass, &m_string);
    // The count shows that none of these instances went through a constructor call.
    EXPECT_EQ(m_context.m_nCalls, 0);

    struct Case {
        std::vector<ODObject*> args;
        const char* message;
    };
    // Each object is made for a single row, and Args then passes its count on to the array, so the
    // rows must not be run twice.
    std::vector<Case> cases;
    cases.push_back({{nullptr}, "String の初期値が不正です"});
    cases.push_back({{new ODObject(nullptr, ODObject::typeOther)}, "String の初期値が不正です"});
    cases.push_back({{Int(1), Int(2)}, "String の構築引数が多すぎます"});
    for (Case& c : cases) {
        Held bad(m_context, Args(c.args));
        EXPECT_EQ(m_string.NewInstance(&m_context, bad.Get()), nullptr);
        EXPECT_EQ(Pending(), c.message);
        m_context.ClearException();
    }
}

// With a constructor set, NewInstance calls it through the context. The fake context answers, so
// the three outcomes can be set up in turn: nothing returned, an object returned, no overload
// matched.
TEST_F(ValueClassTest, StringNewInstanceWithConstructor) {
    auto* pConstructor = new ODFunctionObject(nullptr);
    m_string.m_pConstructor = pConstructor;
    // No arguments: no call.
    Held none(m_context, m_string.NewInstance(&m_context, nullptr));
    EXPECT_EQ(m_context.m_nCalls, 0);
    // The constructor works on the new String.
    Held args(m_context, Args({Int(1)}));
    Held made(m_context, m_string.NewInstance(&m_context, args.Get()));
    EXPECT_EQ(m_context.m_nCalls, 1);
    // The object seen as this is the very String that NewInstance returns, as the constructor gave
    // back nothing to replace it.
    EXPECT_EQ(m_context.m_pLastThis, made.Get());
    EXPECT_EQ(m_context.m_pLastFunction, pConstructor);
    // A returned object replaces it.
    Held other(m_context, Str(u"other"));
    // Only borrowed by the context; other keeps the object alive until the pointer is set to null
    // again below.
    m_context.m_pReturn = other.Get();
    Held replaced(m_context, m_string.NewInstance(&m_context, args.Get()));
    EXPECT_EQ(replaced.Get(), other.Get());
    m_context.m_pReturn = nullptr;
    // No overload matched.
    m_context.m_bMatch = false;
    // A mismatch raises an error but still returns an object, so a caller cannot rely on null to
    // notice it.
    Held unmatched(m_context, m_string.NewInstance(&m_context, args.Get()));
    EXPECT_NE(unmatched.Get(), nullptr);
    EXPECT_EQ(Pending(), "構築関数の呼び出しで引数がプロトタイプに一致しません");
    // The class lets go of the pointer before the last count of the test is dropped, so it is not
    // left pointing at a freed function.
    m_string.m_pConstructor = nullptr;
    ODObject::Release(pConstructor);
}

// Implicitly a text or null is accepted; explicitly IsInstance says yes to every row.
TEST_F(ValueClassTest, StringIsInstanceAndCasts) {
    Held text(m_context, Str(u"t"));
    Held number(m_context, m_context.NewNumber(2.5));
    Held classless(m_context, new ODObject(nullptr, ODObject::typeOther));
    Held empty(m_context, m_context.NewReference(nullptr));
    struct Case {
        ODObject* value;
        bool implicit, explicitly;
    };
    const Case cases[] = {
        {nullptr, true, true},          {text.Get(), true, true},  {number.Get(), false, true},
        {classless.Get(), false, true}, {empty.Get(), true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m_string.IsInstance(c.value, ODClass::castImplicit), c.implicit) << Text(c.value);
        EXPECT_EQ(m_string.IsInstance(c.value, ODClass::castExplicit), c.explicitly);
    }
    // An explicit cast turns null into the text "null", whereas the implicit cast at the end of
    // this test keeps it a null.
    Held castNull(m_context, m_string.CastInstance(&m_context, nullptr, ODClass::castExplicit));
    EXPECT_EQ(Describe(castNull.Get()), "String null");
    Held castNumber(m_context, m_string.CastInstance(&m_context, number.Get(), 1));
    EXPECT_EQ(Describe(castNumber.Get()), "String 2.5");
    // IsInstance said yes to this object for the explicit kind, yet the cast gives null, so a yes
    // there does not promise a result.
    EXPECT_EQ(m_string.CastInstance(&m_context, classless.Get(), 1), nullptr);
    // Implicit: the class's own rule.
    Held same(m_context, m_string.CastInstance(&m_context, text.Get(), 0));
    EXPECT_EQ(same.Get(), text.Get());
    EXPECT_EQ(m_string.CastInstance(&m_context, number.Get(), 0), nullptr);
    // The implicit cast of null gives a pointer object that remembers String as its declared
    // class, so the type of the null is not lost.
    Held typedNull(m_context, m_string.CastInstance(&m_context, nullptr, 0));
    ASSERT_NE(vslDynamicCast<ODPointer>(typedNull.Get()), nullptr);
    EXPECT_EQ(static_cast<ODPointer*>(typedNull.Get())->m_declaredClass, &m_string);
}

// ------------------------------------------------------------------- arrays

TEST_F(ValueClassTest, TypedArraysMakeAndConvertTheirElements) {
    // Follows one int array through reads, stores and natives; later expectations build on the
    // elements left by earlier steps.
    Held array(m_context, m_intArray.NewInstance(&m_context, nullptr));
    ASSERT_NE(vslDynamicCast<ODArray>(array.Get()), nullptr);
    EXPECT_EQ(static_cast<ODArray*>(array.Get())->m_pElementClass, &m_int);
    EXPECT_EQ(array->GetMaxLength(), kODArrayDefaultMaxLength);
    // Reading element 5 stores a default value there.
    Held five(m_context, array->GetElementAt(&m_context, 5));
    EXPECT_EQ(Describe(five.Get()), "Integer/5 0");
    // Reading index 5 of an empty array makes it six elements long; the ones before it are not
    // filled.
    EXPECT_EQ(array->GetElementCount(), 6);
    EXPECT_EQ(static_cast<ODArray*>(array.Get())->GetItem(&m_context, 5), five.Get());
    // Stores convert; a value that does not convert is stored as null.
    Held stored(m_context, array->SetElementAt(&m_context, 1, Int(0x100000001LL)));
    EXPECT_EQ(Describe(stored.Get()), "null");
    EXPECT_EQ(Pending(), "int へ型変換できません");
    m_context.ClearException();
    Held storedText(m_context, array->SetElementAt(&m_context, 2, Str(u"abc")));
    EXPECT_EQ(storedText.Get(), nullptr);
    EXPECT_EQ(Pending(), "int へ型変換できません");
    m_context.ClearException();
    // The value comes in with the 64-bit width and is stored as an Integer of the element width,
    // code 5.
    Held storedByte(m_context, array->SetElementAt(&m_context, 3, Int(-3)));
    EXPECT_EQ(Describe(storedByte.Get()), "Integer/5 -3");
    // Empty places stand for null: 0 and 4 were never set, and 1 and 2 hold the refused stores.
    EXPECT_EQ(Text(array.Get()), "[,,,-3,,0]");
    // A store that would grow it to 2,000,000,001 items is refused.
    Held far(m_context, array->GetElementAt(&m_context, 2000000000));
    EXPECT_EQ(Pending(), "配列の指標が範囲を超えています");
    // The refused access must leave the array as it was, at six elements.
    EXPECT_EQ(array->GetElementCount(), 6);
    m_context.ClearException();
    // The natives convert too.
    Held text(m_context, Str(u"x"));
    // The temporary vector lives until the end of this whole expression, which is long enough for
    // the native to read its data.
    Held pushed(m_context, odArrayPush(&m_context, nullptr, array.Get(),
                                       std::vector<ODObject*>{text.Get()}.data(), 1));
    EXPECT_EQ(Pending(), "int へ型変換できません");
    // A failed push still lengthens the array from 6 to 7, in line with the stores above, which
    // put null for a value that does not convert.
    EXPECT_EQ(array->GetElementCount(), 7);
}

// Elements of arrays of integers and reals may hold plain numbers (the element
// natives of compiled code store them so); the element object is made the
// first time something asks for one and is kept in the element's place.
TEST_F(ValueClassTest, NumberArraysHoldNumbersUntilAnObjectIsAskedFor) {
    // Drives one int array through both forms of an element; the expected texts depend on the
    // order of the steps.
    Held array(m_context, m_intArray.NewInstance(&m_context, nullptr));
    auto* pArray = static_cast<ODArray*>(array.Get());
    EXPECT_EQ(pArray->UnboxedWidth(), ODInteger::widthS32);
    // Made on demand as a first read would make it: the array grows.
    int64_t* pTwo = pArray->UnboxedSlot(2);
    ASSERT_NE(pTwo, nullptr);
    EXPECT_EQ(*pTwo, 0);
    *pTwo = 7;
    EXPECT_EQ(pArray->GetLength(), 3u);
    // As long as the element is still a plain number, asking again gives the same address and does
    // not reset the 7.
    EXPECT_EQ(pArray->UnboxedSlot(2), pTwo);
    EXPECT_EQ(Text(array.Get()), "[,,7]");
    // Asked for as an object: an Integer of the element class and width,
    // the same one every time, after which the element is an object.
    Held seven(m_context, array->GetElementAt(&m_context, 2));
    EXPECT_EQ(Describe(seven.Get()), "Integer/5 7");
    EXPECT_EQ(seven->m_pClass, &m_int);
    EXPECT_EQ(pArray->GetItem(&m_context, 2), seven.Get());
    // An element that has become an object has no number slot any more, so code that writes plain
    // numbers must be ready for null here.
    EXPECT_EQ(pArray->UnboxedSlot(2), nullptr);
    // Numbers beside objects: copies, the natives and the text.
    *pArray->UnboxedSlot(1) = -4;
    *pArray->UnboxedSlot(4) = 9;
    // Slot 4 has grown the array to five elements; 3 was skipped and prints as empty, beside the
    // object 7 and the plain -4 and 9.
    EXPECT_EQ(Text(array.Get()), "[,-4,7,,9]");
    Held copy(m_context, array->Clone(&m_context));
    EXPECT_EQ(Text(copy.Get()), "[,-4,7,,9]");
    // pop has to make an object of the plain 9 before it can return it, and leaves four elements.
    Held popped(m_context, odArrayPop(&m_context, nullptr, array.Get(), nullptr, 0));
    EXPECT_EQ(Describe(popped.Get()), "Integer/5 9");
    // The search passes a null and a plain number before it meets the object at index 2.
    Held found(m_context, odArrayIndexOf(&m_context, nullptr, array.Get(),
                                         std::vector<ODObject*>{seven.Get()}.data(), 1));
    EXPECT_EQ(Text(found.Get()), "2");
    // Element 0 was unset, so null comes out, and the plain -4 and the object 7 move down
    // together.
    Held shifted(m_context, odArrayShift(&m_context, nullptr, array.Get(), nullptr, 0));
    EXPECT_EQ(shifted.Get(), nullptr);
    EXPECT_EQ(Text(array.Get()), "[-4,7,]");
    // The plain number is still tied to its element after the move: index 0 now gives an Integer
    // of -4.
    Held first(m_context, array->GetElementAt(&m_context, 0));
    EXPECT_EQ(Describe(first.Get()), "Integer/5 -4");
    // Past the maximum length, and untyped arrays: none.
    EXPECT_EQ(pArray->UnboxedSlot(kODArrayDefaultMaxLength), nullptr);
    Held untyped(m_context, m_array.NewInstance(&m_context, nullptr));
    // Without an element class there is no numeric form to store, so no slot is given.
    EXPECT_EQ(static_cast<ODArray*>(untyped.Get())->UnboxedSlot(0), nullptr);
    // A number class: a real 0.0 first (its default), then the integral
    // or real Number that the marker tells.
    ODArray* pReals = m_context.NewArray(kODArrayDefaultMaxLength, &m_double);
    Held reals(m_context, pReals);
    EXPECT_EQ(pReals->UnboxedWidth(), ODArray::kUnboxedNumbers);
    ASSERT_NE(pReals->UnboxedSlot(1), nullptr);
    // A new slot of a number array is marked as real, in keeping with the default value 0.0 of the
    // class.
    EXPECT_TRUE(ODArray::IsUnboxedReal(pReals->m_items[1]));
    *pReals->UnboxedSlot(0) = 12;
    // Whoever writes the slot must set the marker too. The slot came marked as real, and without
    // this line the integer 12 would be read as the bit pattern of a double.
    pReals->m_items[0] = reinterpret_cast<ODObject*>(ODArray::kUnboxedItemTag);
    *pReals->UnboxedSlot(2) = std::bit_cast<int64_t>(2.5);
    // The bits of 2.5 were stored in the integer slot, and the real marker tells readers to take
    // them as a double.
    pReals->m_items[2] = reinterpret_cast<ODObject*>(ODArray::kUnboxedRealTag);
    // The text of the default value is taken from the class itself, so the expectation does not
    // fix how a real zero is printed.
    Held zero(m_context, m_double.NewDefaultValue(&m_context));
    const std::string strText = "[12," + Text(zero.Get()) + ",2.5]";
    EXPECT_EQ(Text(reals.Get()), strText);
    for (int64_t i = 0; i < 3; ++i) {
        Held element(m_context, reals->GetElementAt(&m_context, i));
        EXPECT_EQ(element->m_pClass, &m_double);
        // Of the three, just element 0 was marked as an integer; the default 0.0 and 2.5 come out
        // as reals.
        EXPECT_EQ(element->IsIntegral(), i == 0);
    }
    // Turning the elements into objects must not change how the array prints.
    EXPECT_EQ(Text(reals.Get()), strText);
    // Given another element class, the numbers are made objects of the
    // class they were stored for first.
    *pArray->UnboxedSlot(2) = 300;
    Held bytes(m_context, m_context.NewArray(kODArrayDefaultMaxLength, &m_byte));
    // The source is empty, so the array ends with length 0 but takes over the byte element class.
    // The 300 stored just before would not fit a byte, which is why the old class matters for it.
    ASSERT_EQ(pArray->CopyFrom(&m_context, bytes.Get()), 0);
    EXPECT_EQ(pArray->GetLength(), 0u);
    EXPECT_EQ(pArray->UnboxedWidth(), ODInteger::widthS8);
}

TEST_F(ValueClassTest, ArrayClassCasts) {
    // The untyped array holds the integer 1 and the real 2.6, so the later conversion has one item
    // that fits and one that needs rounding.
    Held untyped(m_context, m_array.NewInstance(&m_context, nullptr));
    m_context.ReleaseObject(untyped->SetElementAt(&m_context, 0, Int(1)));
    m_context.ReleaseObject(untyped->SetElementAt(&m_context, 1, m_context.NewNumber(2.6)));
    Held typed(m_context, m_intArray.NewInstance(&m_context, nullptr));
    // Fitting arrays are themselves.
    Held same(m_context, m_array.CastInstance(&m_context, typed.Get(), 0));
    // No copy is made when the array already fits, so changes through the cast result reach the
    // original.
    EXPECT_EQ(same.Get(), typed.Get());
    Held sameTyped(m_context, m_intArray.CastInstance(&m_context, typed.Get(), 0));
    EXPECT_EQ(sameTyped.Get(), typed.Get());
    // Implicitly an untyped array does not become an int array.
    EXPECT_EQ(m_intArray.CastInstance(&m_context, untyped.Get(), 0), nullptr);
    // Explicitly it is converted item by item.
    Held converted(m_context, m_intArray.CastInstance(&m_context, untyped.Get(), 1));
    ASSERT_NE(converted.Get(), nullptr);
    EXPECT_NE(converted.Get(), untyped.Get());
    EXPECT_EQ(Text(converted.Get()), "[1,3]");
    EXPECT_EQ(static_cast<ODArray*>(converted.Get())->m_pElementClass, &m_int);
    // An item that does not convert: null, nothing pending.
    m_context.ReleaseObject(
        untyped->SetElementAt(&m_context, 2, new ODObject(nullptr, ODObject::typeOther)));
    // A single bad item makes the whole cast fail, and the error that a store into a typed array
    // would raise is not left pending.
    Held failed(m_context, m_intArray.CastInstance(&m_context, untyped.Get(), 1));
    EXPECT_EQ(failed.Get(), nullptr);
    EXPECT_EQ(Pending(), "");
    // Null and non-arrays.
    Held typedNull(m_context, m_intArray.CastInstance(&m_context, nullptr, 0));
    ASSERT_NE(vslDynamicCast<ODPointer>(typedNull.Get()), nullptr);
    EXPECT_EQ(static_cast<ODPointer*>(typedNull.Get())->m_declaredClass, &m_intArray);
    Held number(m_context, Int(3));
    EXPECT_EQ(m_intArray.CastInstance(&m_context, number.Get(), 1), nullptr);
}

// Null and an empty reference pass for every array class. An int array is an Array but not a
// byte[], and an untyped array is not an int[].
TEST_F(ValueClassTest, ArrayClassIsInstance) {
    Held untyped(m_context, m_array.NewInstance(&m_context, nullptr));
    Held typed(m_context, m_intArray.NewInstance(&m_context, nullptr));
    Held number(m_context, Int(3));
    Held empty(m_context, m_context.NewReference(nullptr));
    // Local to this test, since no other test needs an array of bytes; its element class m_byte
    // belongs to the fixture and outlives it.
    ODArrayClass byteArray(nullptr, u"byte[]", &m_byte);
    struct Case {
        ODObject* value;
        bool array, intArray, byteArray;
    };
    const Case cases[] = {
        {nullptr, true, true, true},         {empty.Get(), true, true, true},
        {number.Get(), false, false, false}, {untyped.Get(), true, false, false},
        {typed.Get(), true, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m_array.IsInstance(c.value, 0), c.array) << Text(c.value);
        EXPECT_EQ(m_intArray.IsInstance(c.value, 0), c.intArray) << Text(c.value);
        EXPECT_EQ(byteArray.IsInstance(c.value, 0), c.byteArray) << Text(c.value);
    }
}

// What the array classes register.
// The methods of an array class in table order.
std::vector<std::string> Methods(ODClass* pClass) {
    // Overloads of one name come out next to each other. An entry without prototypes adds no line,
    // which the end of the next test relies on.
    std::vector<std::string> lines;
    for (uint32_t i = 0; i < pClass->m_methods.GetCount(); ++i) {
        for (const std::string& line : Overloads(pClass->m_methods.GetAt(i)->m_pValue)) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Compares the full signature lists, so an added, lost or changed method of Array or of its base
// Object shows up here.
TEST(ValueClassRegistrationTest, ArrayClassesDefineTheirMethods) {
    ODVirtualMachine machine;
    machine.Initialize(0);
    ODContext& c = *machine.GetMainContext();
    auto* pArray = static_cast<ODArrayClass*>(c.FindClass(u"Array"));
    // The method table is in name order, with the methods inherited from
    // Object.
    const std::vector<std::string> expected = {
        "boolean add(Object obj)",
        "- add(int index, Object obj)",
        "- clear()",
        "boolean equals(Object obj) const",
        "- finalize()",
        "Class getClass() const",
        "int indexOf(Object obj, int from = 0) const",
        "int length() const",
        "- notify()",
        "- notifyAll()",
        "Object pop()",
        "int push(Object obj)",
        "Object remove(int index)",
        "Object shift()",
        "String toString() const",
        "- unshift(Object obj)",
        "- wait()",
        "- wait(long timeout)",
    };
    EXPECT_EQ(Methods(pArray), expected);
    // Find returns a counted reference, which Held gives back.
    Held length(c, pArray->m_methods.Find(u"length"));
    ASSERT_NE(length.Get(), nullptr);
    EXPECT_EQ(static_cast<ODFunctionObject*>(length.Get())->GetPrototype(0)->m_pfnNative,
              &odArrayLength);
    // The prototype names Array as its class, so length is defined there and not taken over from
    // Object.
    EXPECT_EQ(static_cast<ODFunctionObject*>(length.Get())->GetPrototype(0)->m_pClass, pArray);

    // With an element class the element methods name its type and replace
    // the ones the class had; the others stay.
    ODClass* pInt = c.FindClass(u"int");
    // Built by hand and not registered in the machine, so its method table starts without the
    // methods of Array or Object.
    auto* pIntArray = new ODArrayClass(nullptr, u"int[]", pInt);
    // A function without prototypes: it would print no line, so "int push(int obj)" in the result
    // proves that it was replaced.
    auto* pOld = new ODFunctionObject(nullptr);
    // What Define returns is counted and is released right away.
    c.ReleaseObject(pIntArray->m_methods.Define(&c, u"push", pOld));
    // Also without prototypes, so "length" is missing from the expected list although it stays in
    // the table; FindIndex below confirms that it is there.
    auto* pKept = new ODFunctionObject(nullptr);
    c.ReleaseObject(pIntArray->m_methods.Define(&c, u"length", pKept));
    pIntArray->DefineElementMethods(&c);
    const std::vector<std::string> expectedInt = {
        "boolean add(int obj)",
        "- add(int index, int obj)",
        "int indexOf(int obj, int from = 0) const",
        "int pop()",
        "int push(int obj)",
        "int remove(int index)",
        "int shift()",
        "- unshift(int obj)",
    };
    EXPECT_EQ(Methods(pIntArray), expectedInt);
    EXPECT_GE(pIntArray->m_methods.FindIndex(u"length"), 0);
    // The class first drops its own references while it is still alive, and then the count that
    // came from new is given back.
    pIntArray->BreakReferences();
    ODObject::Release(pIntArray);
}

}  // namespace
