// Typed pointers: the window rule, element access through numeric
// references, pointer arithmetic, assignment between pointer types, equality
// and texts, the natives of the nine pointer classes, the factory, the
// typed-pointer getters of the native argument list, and the refusals that
// keep every access inside the buffer's current bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/script/od_arg_list.h"
#include "common/script/od_array_buffer.h"
#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
#include "common/script/od_typed_pointer.h"
#include "memory_test_support.h"
#include "script_test_support.h"

namespace {

using namespace Ondrel;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;

// The fixture wraps the context calls that the tests share. The helpers turn results, windows and
// pending errors into plain strings, so one comparison checks the value and the error together. An
// expected "|error: ..." with nothing before it means the script wrote nothing to "out" before it
// failed.
class TypedPointerTest : public ScriptTest::MemoryScriptTest {
protected:
    // The returned buffer carries one count that belongs to the caller; the tests put it in a
    // Held, which releases it at the end of the scope.
    ODArrayBuffer* Buffer(int64_t nLength) { return m_pContext->NewArrayBuffer(nLength); }
    // A pointer on the buffer (one count added to it).
    ODTypedArrayPointer* Pointer(ODArrayBuffer* pBuffer, int32_t nType, int64_t nOffset,
                                 int64_t nLength) {
        // NewTypedPointer takes over one count of the buffer and gives it back when the pointer is
        // released. Without this added count, releasing the pointer would use up the one that the
        // test's Held still owns.
        ODObject::AddRef(pBuffer);
        return m_pContext->NewTypedPointer(pBuffer, nType, nOffset, nLength);
    }
    // Takes over the count of the result and gives its text, "(null)" for a null result. A pending
    // exception is appended and cleared, so the next check in the same test starts without one.
    // The text must be read while the Held still keeps the object alive.
    std::string Take(ODObject* pResult) {
        Held held(*m_pContext, pResult);
        std::string text = Text(pResult);
        if (m_pContext->GetException() != nullptr) {
            text += "|error: " + PendingMessage(*m_pContext);
            m_pContext->ClearException();
        }
        return text;
    }
    // "offset,length" of a pointer.
    static std::string Window(ODObject* pObject) {
        // The numbers are bytes, not elements: an Int32Pointer on the last 8 bytes of a 16 byte
        // buffer gives "8,8", although it has two elements.
        auto* p = vslDynamicCast<ODTypedArrayPointer>(pObject);
        if (p == nullptr) {
            return "(none)";
        }
        return std::to_string(p->GetOffset()) + "," + std::to_string(p->GetLength());
    }
};

// A length of -1 means up to the end of the buffer, and a length that is too long is cut to what
// is left: offset 4 with length 100 in 16 bytes gives 16 - 4 = 12.
TEST_F(TypedPointerTest, WindowRule) {
    Held buffer(*m_pContext, Buffer(16));
    auto* pBuffer = static_cast<ODArrayBuffer*>(buffer.Get());
    struct Case {
        int64_t nOffset;
        int64_t nLength;
        const char* pszWindow;
    };
    // An offset that is negative, or at the end with length -1, collapses to "0,0" instead of
    // raising an error. An explicit length of 0 inside the buffer keeps its offset, as {15, 0}
    // shows.
    const Case cases[] = {
        {0, -1, "0,16"}, {4, -1, "4,12"}, {4, 8, "4,8"},   {4, 100, "4,12"},
        {16, -1, "0,0"}, {-4, -1, "0,0"}, {15, 0, "15,0"}, {0, 0, "0,0"},
    };
    for (const Case& c : cases) {
        Held pointer(*m_pContext, Pointer(pBuffer, odElementUint8, c.nOffset, c.nLength));
        EXPECT_EQ(Window(pointer.Get()), c.pszWindow) << c.nOffset << " " << c.nLength;
        // The buffer stays referenced even when the offset lies beyond it.
        EXPECT_EQ(static_cast<ODTypedArrayPointer*>(pointer.Get())->GetBuffer(), pBuffer);
    }
    Held pointer(*m_pContext, Pointer(pBuffer, odElementUint8, 8, -1));
    EXPECT_EQ(static_cast<ODTypedArrayPointer*>(pointer.Get())->GetData(), pBuffer->GetData() + 8);
    // A pointer without a buffer is still a real object: its methods can be called, yet it has no
    // data address, reads as "null" and counts as false.
    Held empty(*m_pContext, m_pContext->NewTypedPointer(nullptr, odElementInt32, 0, -1));
    EXPECT_EQ(static_cast<ODTypedArrayPointer*>(empty.Get())->GetData(), nullptr);
    EXPECT_EQ(Text(empty.Get()), "null");
    EXPECT_FALSE(empty->IsTrue());
}

TEST_F(TypedPointerTest, FactoryGivesTheClassOfTheTypeAndChecksAlignment) {
    // The order must match the values of the element type constants, because the loop uses the
    // same number as type, as index into this table and as distance from the first pointer class.
    const char* names[] = {"Uint8Pointer", "Int8Pointer",    "Uint16Pointer",
                           "Int16Pointer", "Uint32Pointer",  "Int32Pointer",
                           "Int64Pointer", "Float32Pointer", "Float64Pointer"};
    Held buffer(*m_pContext, Buffer(16));
    auto* pBuffer = static_cast<ODArrayBuffer*>(buffer.Get());
    for (int32_t nType = 0; nType < 9; ++nType) {
        Held pointer(*m_pContext, Pointer(pBuffer, nType, 0, -1));
        EXPECT_EQ(ScriptTest::Utf8(pointer->GetTypeName()), names[nType]);
        EXPECT_EQ(pointer->m_pClass,
                  m_pContext->GetBuiltinClass(ODContext::classTypedPointerFirst + nType));
        // The element count is the byte length divided by the element size, so the same 16 bytes
        // give 16 elements for Uint8Pointer and 2 for Float64Pointer.
        EXPECT_EQ(pointer->GetElementCount(), 16 / odGetElementSize(nType));
    }
    // An offset of 2 for 4-byte elements: the error, and the pointer anyway.
    Held pointer(*m_pContext, Pointer(pBuffer, odElementInt32, 2, -1));
    // Misalignment is reported through the pending exception while the call still returns a
    // pointer with the requested window. A caller therefore has to look at the exception as well
    // as the result, and clear it before the next check.
    EXPECT_EQ(PendingMessage(*m_pContext), "アライメントエラー");
    m_pContext->ClearException();
    EXPECT_EQ(Window(pointer.Get()), "2,14");
}

TEST_F(TypedPointerTest, ElementsInsideTheWindowOnly) {
    // The constructor's number counts elements: 4 of 4 bytes each make 16 bytes. Index 3 covers
    // bytes 12 to 15 and is the last one that fits.
    EXPECT_EQ(Run(u"Int32Pointer p = new Int32Pointer(4);"
                  u"out += p.getBytes(); out += \",\"; out += p.length();"
                  u"p[3] = 9; out += \",\"; out += p[3];"),
              "16,4,9");
    EXPECT_EQ(Run(u"Int32Pointer p = new Int32Pointer(4); out += p[4];"),
              "|error: 指標が範囲外です");
    // The evaluator refuses negative indexes before asking the pointer.
    EXPECT_EQ(Run(u"Int32Pointer p = new Int32Pointer(4); out += p[-1];"),
              "|error: 指標が範囲を超えています");
    EXPECT_EQ(Run(u"Int32Pointer p = new Int32Pointer(4); p[4] = 1;"), "|error: 指標が範囲外です");
    // Indexes whose byte offsets leave 64 bits are refused, not wrapped.
    Held buffer(*m_pContext, Buffer(16));
    // Calling GetElementAt directly goes around the evaluator's own check for negative indexes, so
    // here the pointer itself has to refuse them.
    Held pointer(*m_pContext,
                 Pointer(static_cast<ODArrayBuffer*>(buffer.Get()), odElementInt64, 0, -1));
    // With 8-byte elements, INT64_MAX / 8 still gives a start that fits in 64 bits, 2^63 - 8, but
    // the end of that element does not. One index more and the start itself is 2^63. Index 2 is
    // the plain case, starting at byte 16 of 16.
    for (int64_t nIndex :
         {INT64_MAX, INT64_MAX / 8, (INT64_MAX / 8) + 1, int64_t{2}, int64_t{-1}, INT64_MIN}) {
        EXPECT_EQ(Take(pointer->GetElementAt(m_pContext, nIndex)), "(null)|error: 指標が範囲外です")
            << nIndex;
    }
    EXPECT_EQ(Take(pointer->GetElementAt(m_pContext, 1)), "0");
}

TEST_F(TypedPointerTest, IncrementDecrementAddAndSubtract) {
    // Each step moves the offset on by one element and takes the same bytes off the length: 8
    // bytes at 0 become 4 at 4, then none at 8. Stepping onto the end is allowed; the error comes
    // with the read of p[0].
    EXPECT_EQ(Run(u"Int32Pointer p = new Int32Pointer(2); p++;"
                  u"out += p.getOffset(); out += \",\"; out += p.length(); p++;"
                  u"out += \",\"; out += p.length(); out += \",\"; out += p[0];"),
              "4,1,0,|error: 指標が範囲外です");
    // Incrementing an empty window still moves the offset, here to 8 on a buffer of 4 bytes, while
    // the length stays at 0 and does not go below it.
    EXPECT_EQ(Run(u"Int32Pointer p = new Int32Pointer(1); p++; p++;"
                  u"out += p.getOffset(); out += \",\"; out += p.getBytes();"),
              "8,0");
    Held buffer(*m_pContext, Buffer(16));
    auto* pBuffer = static_cast<ODArrayBuffer*>(buffer.Get());
    // Decrementing at offset 2 with 4-byte elements: offset 0, 2 bytes more.
    Held pointer(*m_pContext, Pointer(pBuffer, odElementInt32, 2, 8));
    m_pContext->ClearException();  // the alignment error
    // Decrement changes the pointer in place and returns the same object with a count of its own,
    // which this Held releases. The step stops at the start of the buffer, and the length grows by
    // the 2 bytes really moved, from 8 to 10, not by a full element.
    Held same(*m_pContext, pointer->Decrement(m_pContext));
    EXPECT_EQ(same.Get(), pointer.Get());
    EXPECT_EQ(Window(pointer.Get()), "0,10");
    // p + 1 on one element: length 0; p + 2: null.
    Held one(*m_pContext, Pointer(pBuffer, odElementInt32, 0, 4));
    Held n1(*m_pContext, m_pContext->NewInteger(1, ODInteger::widthS64));
    Held n2(*m_pContext, m_pContext->NewInteger(2, ODInteger::widthS64));
    // A step may use up the whole window but not more: 1 * 4 bytes equals the length of 4 and
    // leaves an empty pointer, while 2 * 4 = 8 is refused.
    Held moved(*m_pContext, one->Add(m_pContext, n1.Get()));
    ASSERT_NE(moved.Get(), nullptr);
    EXPECT_EQ(static_cast<ODTypedArrayPointer*>(moved.Get())->GetLength(), 0u);
    EXPECT_EQ(one->Add(m_pContext, n2.Get()), nullptr);
    // Subtract: back to the start, not before it.
    Held later(*m_pContext, Pointer(pBuffer, odElementInt32, 8, -1));
    // Going back 2 elements moves from offset 8 to 0 and adds those 8 bytes to the length, giving
    // 16. Three elements would need 12 bytes before the pointer, and there are 8.
    Held back(*m_pContext, later->Subtract(m_pContext, n2.Get()));
    EXPECT_EQ(Window(back.Get()), "0,16");
    Held n3(*m_pContext, m_pContext->NewInteger(3, ODInteger::widthS64));
    EXPECT_EQ(later->Subtract(m_pContext, n3.Get()), nullptr);
    // Steps whose byte products leave 64 bits, or negative ones, give null.
    for (int64_t n : {INT64_MAX, INT64_MIN, int64_t{-1}, (INT64_MAX / 4) + 1}) {
        Held step(*m_pContext, m_pContext->NewInteger(n, ODInteger::widthS64));
        EXPECT_EQ(later->Add(m_pContext, step.Get()), nullptr) << n;
        EXPECT_EQ(later->Subtract(m_pContext, step.Get()), nullptr) << n;
    }
    EXPECT_EQ(later->Add(m_pContext, nullptr), nullptr);
    // Refused arithmetic reports itself by the null result alone. The alignment error was cleared
    // further up, so this covers the additions and subtractions since then.
    EXPECT_EQ(m_pContext->GetException(), nullptr);
    // The step counts elements: += 2 on an Int16Pointer moves 4 bytes, so p[0] now names the
    // element that was written as p[2].
    EXPECT_EQ(Run(u"Int16Pointer p = new Int16Pointer(4); p[2] = 5; p += 2; out += p[0];"), "5");
}

TEST_F(TypedPointerTest, AssignmentBetweenPointerTypes) {
    // A Uint8Pointer takes on the element type it is given.
    EXPECT_EQ(Run(u"Int16Pointer s = new Int16Pointer(2); s[1] = -2;"
                  u"Uint8Pointer p = s; out += p[1]; out += \",\"; out += p.length();"),
              "-2,2");
    // Taking on another element type is special to the Uint8Pointer. Other pointer types keep
    // theirs and refuse a pointer of a different one, even when the window would fit.
    EXPECT_EQ(Run(u"Int32Pointer w = new Int32Pointer(2); Int16Pointer s = w;"),
              "|error: ポインタ型が一致しません");
    // An Int32Pointer given a window at offset 2: the error, and the window.
    Held buffer(*m_pContext, Buffer(16));
    auto* pBuffer = static_cast<ODArrayBuffer*>(buffer.Get());
    Held bytes(*m_pContext, Pointer(pBuffer, odElementUint8, 2, -1));
    Held words(*m_pContext, Pointer(pBuffer, odElementInt32, 0, -1));
    auto* pWords = static_cast<ODTypedArrayPointer*>(words.Get());
    // A Uint8Pointer window assigned to an Int32Pointer: the types differ.
    EXPECT_EQ(Take(pWords->Assign(m_pContext, bytes.Get())),
              "(null)|error: ポインタ型が一致しません");
    Held misaligned(*m_pContext, Pointer(pBuffer, odElementInt32, 2, -1));
    // Creating the misaligned pointer already left an alignment error. It is cleared so that the
    // one checked below must come from Assign.
    m_pContext->ClearException();
    Held result(*m_pContext, pWords->Assign(m_pContext, misaligned.Get()));
    // A successful Assign returns the target itself, with a count for the caller; that is why the
    // calls below pass their results to ReleaseObject.
    EXPECT_EQ(result.Get(), pWords);
    EXPECT_EQ(PendingMessage(*m_pContext), "アライメントエラー");
    m_pContext->ClearException();
    EXPECT_EQ(Window(pWords), "2,14");
    // A buffer: its whole length with the own element type; null empties.
    m_pContext->ReleaseObject(pWords->Assign(m_pContext, pBuffer));
    // Nothing of the earlier window "2,14" is kept when a buffer is assigned: the pointer starts
    // again at 0 and covers all 16 bytes.
    EXPECT_EQ(Window(pWords), "0,16");
    EXPECT_EQ(pWords->GetElementType(), odElementInt32);
    m_pContext->ReleaseObject(pWords->Assign(m_pContext, nullptr));
    EXPECT_EQ(pWords->GetBuffer(), nullptr);
    Held nullPointer(*m_pContext, m_pContext->NewPointer(nullptr, nullptr));
    // The buffer is assigned again first, so the empty result below is the work of the null
    // pointer object and not left over from the plain null.
    m_pContext->ReleaseObject(pWords->Assign(m_pContext, pBuffer));
    m_pContext->ReleaseObject(pWords->Assign(m_pContext, nullPointer.Get()));
    EXPECT_EQ(pWords->GetBuffer(), nullptr);
    Held text(*m_pContext, m_pContext->NewString(SSystem::SString(u"x")));
    EXPECT_EQ(Take(pWords->Assign(m_pContext, text.Get())),
              "(null)|error: ポインタに変換できません");
}

TEST_F(TypedPointerTest, EqualityClonesAndText) {
    Held buffer(*m_pContext, Buffer(16));
    auto* pBuffer = static_cast<ODArrayBuffer*>(buffer.Get());
    // The four pointers share one buffer and one offset. Against a, c differs in the length alone
    // and d in the element type alone, so each failed comparison shows that this one part counts
    // for equality.
    Held a(*m_pContext, Pointer(pBuffer, odElementInt32, 4, 8));
    Held b(*m_pContext, Pointer(pBuffer, odElementInt32, 4, 8));
    Held c(*m_pContext, Pointer(pBuffer, odElementInt32, 4, 4));
    Held d(*m_pContext, Pointer(pBuffer, odElementUint32, 4, 8));
    EXPECT_TRUE(a->Equals(b.Get()));
    EXPECT_FALSE(a->Equals(c.Get()));
    EXPECT_FALSE(a->Equals(d.Get()));
    EXPECT_FALSE(a->Equals(nullptr));
    EXPECT_EQ(Take(a->IsEqual(m_pContext, b.Get())), "true");
    EXPECT_EQ(Take(a->IsNotEqual(m_pContext, c.Get())), "true");
    Held empty(*m_pContext, m_pContext->NewTypedPointer(nullptr, odElementInt32, 0, -1));
    // A pointer without a buffer equals both a plain null and a pointer object that points at
    // nothing, whereas a pointer with a window does not equal null.
    EXPECT_TRUE(empty->Equals(nullptr));
    Held nullPointer(*m_pContext, m_pContext->NewPointer(nullptr, nullptr));
    EXPECT_TRUE(empty->Equals(nullPointer.Get()));
    // Clones share the bytes.
    Held clone(*m_pContext, a->Clone(m_pContext));
    Held copy(*m_pContext, a->Duplicate(m_pContext));
    EXPECT_TRUE(a->Equals(clone.Get()));
    EXPECT_TRUE(a->Equals(copy.Get()));
    Held seven(*m_pContext, m_pContext->NewInteger(7, ODInteger::widthS64));
    // SetElementAt takes over one count of the value. The added count keeps the Held's own one
    // valid for its release at the end of the test.
    ODObject::AddRef(seven.Get());
    m_pContext->ReleaseObject(clone->SetElementAt(m_pContext, 0, seven.Get()));
    // The value was written through the clone and is read through the duplicate, which works
    // because both look at the same buffer.
    EXPECT_EQ(Take(copy->GetElementAt(m_pContext, 0)), "7");
    // The text: the buffer's text, offset, byte length and type name.
    Held four(*m_pContext, Pointer(pBuffer, odElementInt32, 0, -1));
    // The buffer's own text is asked for and not spelled out, so this check depends only on the
    // part the pointer adds. The length there is in bytes, 16 and not 4 elements.
    std::string expected = Text(pBuffer);
    EXPECT_EQ(Text(four.Get()), "pointer:{" + expected + ",offset:0,length:16,type:int32}");
}

TEST_F(TypedPointerTest, ConstructorsAndNatives) {
    // With a buffer as first argument, the two numbers are an offset and a length in bytes: 6
    // bytes of 2-byte elements make a length() of 3.
    EXPECT_EQ(
        Run(u"ArrayBuffer b = new ArrayBuffer(16); Int16Pointer p = new Int16Pointer(b, 4, 6);"
            u"out += p.getOffset(); out += \",\"; out += p.getBytes(); out += \",\";"
            u"out += p.length(); out += \",\"; out += p.getBuffer() == b;"),
        "4,6,3,true");
    EXPECT_EQ(Run(u"Int16Pointer p = new Int16Pointer(new ArrayBuffer(8));"
                  u"out += p.getOffset(); out += \",\"; out += p.getBytes();"),
              "0,8");
    // A pointer given as argument passes on its window, so b + 2 yields offset 2 and 6 bytes. The
    // bytes 1 and 2 are read as one int16 with the low byte first: 1 + 2 * 256 = 513.
    EXPECT_EQ(
        Run(u"Uint8Pointer b = new Uint8Pointer(8); b[2] = 1; b[3] = 2;"
            u"Int16Pointer p = new Int16Pointer(b + 2);"
            u"out += p.getOffset(); out += \",\"; out += p.getBytes(); out += \",\"; out += p[0];"),
        "2,6,513");
    EXPECT_EQ(Run(u"Float64Pointer p = new Float64Pointer(2); p[1] = 0.25; out += p[1] * 4;"),
              "1.");
    // A variable declared without a value already holds an empty pointer of its type, so its
    // methods can be called, and it prints as "null".
    EXPECT_EQ(Run(u"Int32Pointer p; out += p.getBuffer() == null; out += p;"), "truenull");
    // Too many bytes, or a negative count.
    EXPECT_EQ(Run(u"Int64Pointer p = new Int64Pointer(0x7FFFFFFF);"), "|error: 指標が範囲外です");
    // A negative count ends in the same range error as a count with too many bytes; it is not
    // taken as an empty pointer.
    EXPECT_EQ(Run(u"Int32Pointer p = new Int32Pointer(-1);"), "|error: 指標が範囲外です");
    // The natives on something that is no pointer.
    auto* pClass =
        m_pContext->GetBuiltinClass(ODContext::classTypedPointerFirst + int32_t{odElementInt32});
    // An integer stands in as "this" for the natives, which must recognise it as no typed pointer
    // and raise an error before using it.
    Held number(*m_pContext, m_pContext->NewInteger(1, ODInteger::widthS64));
    struct Case {
        const char16_t* pwszMethod;
        const char* pszError;
    };
    const Case cases[] = {
        {u"getBuffer",
         "TypedArrayPointer.getBuffer 関数の this が TypedArrayPointer ではありません"},
        {u"getOffset",
         "TypedArrayPointer.getOffset 関数の this が TypedArrayPointer ではありません"},
        {u"getBytes", "TypedArrayPointer.getBytes 関数の this が TypedArrayPointer ではありません"},
        {u"length", "TypedArrayPointer.length 関数の this が TypedArrayPointer ではありません"},
        {u"<init>", "TypedArrayPointer 構築関数の this が TypedArrayPointer ではありません"},
    };
    for (const Case& c : cases) {
        Held function(*m_pContext, pClass->FindMethod(c.pwszMethod));
        ASSERT_NE(function.Get(), nullptr) << ScriptTest::Utf8(c.pwszMethod);
        ODObject* args[] = {number.Get()};
        // The names of special methods start with '<', so the constructor is called with one
        // argument and the other natives with none.
        EXPECT_EQ(Take(m_pContext->CallFunction(function.Get(), number.Get(), args,
                                                c.pwszMethod[0] == u'<' ? 1 : 0, 0, nullptr)),
                  std::string("(null)|error: ") + c.pszError);
    }
    // The classes derive from "Uint8Pointer", which derives from "Object".
    auto* pUint8 = m_pContext->GetBuiltinClass(ODContext::classTypedPointerFirst);
    EXPECT_EQ(pClass->m_pBaseClass, pUint8);
    EXPECT_EQ(pUint8->m_pBaseClass, m_pContext->GetBuiltinClass(ODContext::classObject));
    auto* pTypedClass = vslDynamicCast<ODTypedArrayPointerClass>(pClass);
    ASSERT_NE(pTypedClass, nullptr);
    EXPECT_EQ(pTypedClass->GetElementSize(), 4u);
    EXPECT_EQ(pTypedClass->GetElementAlignment(), 4u);
    // This name is "int", while the pointer's text above uses "int32" for the same element type;
    // the two names are not interchangeable.
    EXPECT_EQ(ScriptTest::Utf8(pTypedClass->GetElementTypeName()), "int");
    // The default value is an object of the pointer class that reads as "null", not a missing
    // value. The class check below tells the two apart.
    Held value(*m_pContext, pTypedClass->NewDefaultValue(m_pContext));
    EXPECT_EQ(Text(value.Get()), "null");
    EXPECT_EQ(value->m_pClass, pClass);
}

TEST_F(TypedPointerTest, WindowsLeftPastAShrunkBufferTouchNothing) {
    Held buffer(*m_pContext, Buffer(16));
    auto* pBuffer = static_cast<ODArrayBuffer*>(buffer.Get());
    Held pointer(*m_pContext, Pointer(pBuffer, odElementInt32, 8, -1));
    // This reference names bytes 12 to 15 and is taken while they still exist. It is kept so that
    // the test can use it after the buffer has shrunk.
    Held element(*m_pContext, pointer->GetElementAt(m_pContext, 1));
    ASSERT_TRUE(pBuffer->Construct(10));
    // The pointer's window says 8 bytes at 8; only 2 are left.
    EXPECT_EQ(Take(pointer->GetElementAt(m_pContext, 0)), "(null)|error: 指標が範囲外です");
    Held seven(*m_pContext, m_pContext->NewInteger(7, ODInteger::widthS64));
    // A reference made earlier is checked again when it is used, so having been valid at its
    // creation gives it no access to bytes that are gone.
    EXPECT_EQ(Take(element->Assign(m_pContext, seven.Get())), "(null)|error: 指標が範囲外です");
    auto* pPointer = static_cast<ODTypedArrayPointer*>(pointer.Get());
    // The usable length is what the buffer still has behind the offset, 10 - 8 = 2, while the
    // window itself stays at 8 bytes. GetWindowBytes gives an address for a range inside those 2
    // bytes and null for one that goes a byte further.
    EXPECT_EQ(pPointer->GetUsableLength(), 2u);
    EXPECT_EQ(pPointer->GetWindowBytes(0, 2), pBuffer->GetData() + 8);
    EXPECT_EQ(pPointer->GetWindowBytes(0, 3), nullptr);
    ODObject* args[] = {pointer.Get()};
    ODContext::SArgList list(args, 1);
    // The 99 is a marker: finding 0 afterwards proves that the call wrote the length even though
    // it returned null.
    uint32_t nLength = 99;
    // The argument list does not hand out part of a window. Two bytes are still usable, yet the
    // result is null because the full 8 are not there.
    EXPECT_EQ(list.GetTypedPointer(0, &nLength), nullptr);
    EXPECT_EQ(nLength, 0u);
    // Constructed long again, the same views work.
    ASSERT_TRUE(pBuffer->Construct(16));
    // The stored window was not changed by the shrinking, so the old reference and the old
    // argument list fit again once the buffer has 16 bytes.
    EXPECT_EQ(Take(element->Assign(m_pContext, seven.Get())), "7");
    EXPECT_EQ(list.GetTypedPointer(0, &nLength), pBuffer->GetData() + 8);
    EXPECT_EQ(nLength, 8u);
}

TEST_F(TypedPointerTest, WindowsOfStorageGivenUpForSmallerOutsideMemoryTouchNothing) {
    Held buffer(*m_pContext, Buffer(64));
    auto* pBuffer = static_cast<ODArrayBuffer*>(buffer.Get());
    Held pointer(*m_pContext, Pointer(pBuffer, odElementInt64, 32, -1));
    // Element 3 lies at bytes 32 + 3 * 8 = 56 to 63, the last ones of the buffer, far behind the 8
    // bytes that remain later.
    Held element(*m_pContext, pointer->GetElementAt(m_pContext, 3));
    ASSERT_NE(element.Get(), nullptr);
    // The storage is freed; 8 outside bytes remain.
    uint8_t outside[8] = {};
    pBuffer->SetExternalMemory(outside, sizeof outside, nullptr);
    EXPECT_EQ(Take(pointer->GetElementAt(m_pContext, 0)), "(null)|error: 指標が範囲外です");
    Held seven(*m_pContext, m_pContext->NewInteger(7, ODInteger::widthS64));
    EXPECT_EQ(Take(element->Assign(m_pContext, seven.Get())), "(null)|error: 指標が範囲外です");
    int64_t n = 0;
    // Reading a number through the stale reference fails by its return value, so this way in is
    // checked like the assignment above.
    EXPECT_FALSE(element->GetInteger(n));
    EXPECT_EQ(static_cast<ODTypedArrayPointer*>(pointer.Get())->GetData(), nullptr);
    // A window at the start still reaches the outside bytes.
    Held start(*m_pContext, Pointer(pBuffer, odElementInt64, 0, -1));
    ODObject::AddRef(seven.Get());
    m_pContext->ReleaseObject(start->SetElementAt(m_pContext, 0, seven.Get()));
    // The value 7 is stored as 8 bytes with the low byte first, so it shows up in the first
    // outside byte. This proves that the write went to the outside memory.
    EXPECT_EQ(outside[0], 7);
}

TEST_F(TypedPointerTest, ArgumentListGivesTheWindowsAddress) {
    Held buffer(*m_pContext, Buffer(20));
    auto* pBuffer = static_cast<ODArrayBuffer*>(buffer.Get());
    Held window(*m_pContext, Pointer(pBuffer, odElementUint8, 8, -1));
    Held text(*m_pContext, m_pContext->NewString(SSystem::SString(u"x")));
    Held empty(*m_pContext, m_pContext->NewTypedPointer(nullptr, odElementInt32, 0, -1));
    Held pointerToWindow(*m_pContext, m_pContext->NewPointer(window.Get(), nullptr));
    // The pointer object takes over a count of its target, as typed pointers do with their buffer.
    // The added count leaves the Held of the window with its own.
    ODObject::AddRef(window.Get());
    ODObject* args[] = {window.Get(), text.Get(), empty.Get(), pointerToWindow.Get(), nullptr};
    ODContext::SArgList list(args, 5);
    uint32_t nLength = 99;
    EXPECT_EQ(list.GetTypedPointer(0, &nLength), pBuffer->GetData() + 8);
    EXPECT_EQ(nLength, 12u);
    EXPECT_EQ(list.GetTypedPointer(0, nullptr), pBuffer->GetData() + 8);
    EXPECT_EQ(list.GetTypedPointer(3, &nLength), pBuffer->GetData() + 8);  // dereferenced
    // In order: a string, a pointer without a buffer, a null argument, an index just past the list
    // and a negative index. Each gives null and sets the length to 0, so a native can test the
    // result alone.
    for (int32_t i : {1, 2, 4, 5, -1}) {
        nLength = 99;
        EXPECT_EQ(list.GetTypedPointer(i, &nLength), nullptr) << i;
        EXPECT_EQ(nLength, 0u) << i;
    }
    // The window has 20 - 8 = 12 bytes, which meets a request for 12 but not one for 16, although
    // the whole buffer would be large enough.
    EXPECT_EQ(list.GetTypedPointerOfSize(0, 12), pBuffer->GetData() + 8);
    EXPECT_EQ(list.GetTypedPointerOfSize(0, 16), nullptr);
}

TEST_F(TypedPointerTest, ReleasedPointersArePooledAndReset) {
    Held buffer(*m_pContext, Buffer(8));
    auto* pBuffer = static_cast<ODArrayBuffer*>(buffer.Get());
    // Raw pointers are used here instead of Held because the test must choose the moment of the
    // release and compare addresses afterwards.
    ODTypedArrayPointer* pFirst = Pointer(pBuffer, odElementInt16, 2, -1);
    EXPECT_EQ(pBuffer->GetRefCount(), 2);
    m_pContext->ReleaseObject(pFirst);
    // The pointer gives up its buffer when it is released, not when it is used again; otherwise a
    // pooled pointer would keep the buffer alive.
    EXPECT_EQ(pBuffer->GetRefCount(), 1);
    ODTypedArrayPointer* pAgain = Pointer(pBuffer, odElementFloat64, 0, -1);
    // The same address shows that the object was reused. What follows checks that nothing of its
    // first life is left: one count, 8-byte elements instead of 2-byte ones, and the class name of
    // the new type.
    EXPECT_EQ(pAgain, pFirst);
    EXPECT_EQ(pAgain->GetRefCount(), 1);
    EXPECT_EQ(pAgain->GetElementSize(), 8u);
    EXPECT_EQ(ScriptTest::Utf8(pAgain->GetTypeName()), "Float64Pointer");
    m_pContext->ReleaseObject(pAgain);
}

}  // namespace
