// Array buffers, the element-type table and numeric references: the class
// "ArrayBuffer" and its natives, element reads and writes by type, the
// numeric reference's arithmetic, comparisons and assignment, and the
// refusals that keep every access inside the buffer's current bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "common/script/od_array_buffer.h"
#include "common/script/od_context.h"
#include "common/script/od_exception.h"
#include "common/script/od_number.h"
#include "common/script/od_typed_pointer.h"
#include "common/system/s_allocator_hooks.h"
#include "memory_test_support.h"
#include "script_test_support.h"

namespace {

using namespace Ondrel;
using ScriptTest::Held;
using ScriptTest::PendingMessage;
using ScriptTest::Text;

// Tests array buffers at three levels: the free functions that convert raw element bytes, the C++
// objects, and whole scripts executed through Run. The helpers create buffers and numeric
// references with the counts these need, and Take turns a returned object and any pending
// exception into one comparable string. A reference to a buffer holds an offset and a count on it,
// so many tests shrink, grow, replace or release the buffer and then look at what the reference or
// the reference count does. Exceptions have to be cleared between steps because the context keeps
// them pending.
class ArrayBufferTest : public ScriptTest::MemoryScriptTest {
protected:
    // A buffer of the class "ArrayBuffer" with n zero bytes.
    ODArrayBuffer* Buffer(int64_t nLength) {
        // The caller owns the single count of the result and has to release it or hand it to a
        // Held. EXPECT_NE does not stop the test, so a null result still reaches the caller.
        ODArrayBuffer* pBuffer = m_pContext->NewArrayBuffer(nLength);
        EXPECT_NE(pBuffer, nullptr);
        return pBuffer;
    }
    // A numeric reference to byte nOffset of the buffer (one count added).
    ODReferenceNumber* Element(ODArrayBuffer* pBuffer, uint64_t nOffset, int32_t nType) {
        // The new reference takes over this count and gives it back when released, so the caller's
        // own hold on the buffer is unchanged.
        ODObject::AddRef(pBuffer);
        return m_pContext->NewBufferReferenceNumber(pBuffer, nOffset, nType);
    }
    std::string Take(ODObject* pResult) {
        // Takes ownership of the result, which is released when the function returns, after its
        // text has been copied. A null result reads as "(null)".
        Held held(*m_pContext, pResult);
        std::string text = Text(pResult);
        // Clearing the exception lets several failing calls follow one another in a test without
        // the first message showing up in the later ones.
        if (m_pContext->GetException() != nullptr) {
            text += "|error: " + PendingMessage(*m_pContext);
            m_pContext->ClearException();
        }
        return text;
    }
};

// --- element-type table and conversions ---

TEST(ElementTypeTest, TableGivesSizesAndNames) {
    struct Row {
        int32_t nType;
        uint32_t nSize;
        const char* pszName;
        const char* pszScript;
    };
    // The script names do not follow C usage everywhere: "byte" is the signed 8-bit type and
    // "char" the unsigned 16-bit one.
    const Row rows[] = {
        {0, 1, "uint8", "uint8"},     {1, 1, "int8", "byte"},     {2, 2, "uint16", "char"},
        {3, 2, "int16", "short"},     {4, 4, "uint32", "uint"},   {5, 4, "int32", "int"},
        {6, 8, "int64", "long"},      {7, 4, "float32", "float"}, {8, 8, "float64", "double"},
        {9, 4, "<object>", "Object"},
    };
    for (const Row& row : rows) {
        const ODElementTypeInfo& info = odGetElementTypeInfo(row.nType);
        EXPECT_EQ(info.m_nSize, row.nSize) << row.nType;
        EXPECT_EQ(ScriptTest::Utf8(info.m_pwszName), row.pszName);
        EXPECT_EQ(ScriptTest::Utf8(info.m_pwszScriptName), row.pszScript);
    }
    // Outside the table: the row of 9.
    EXPECT_EQ(odGetElementSize(-1), 4u);
    EXPECT_EQ(odGetElementSize(10), 4u);
    EXPECT_TRUE(odIsIntegralElement(6));
    EXPECT_FALSE(odIsIntegralElement(7));
    EXPECT_TRUE(odIsFloatingElement(8));
}

TEST(ElementTypeTest, RoundingFollowsTheProcessorsConversions) {
    struct Case {
        double rValue;
        int64_t nExpected;
    };
    const int64_t kMin = std::numeric_limits<int64_t>::min();
    // Ties go to the even neighbour, so 2.5 gives 2 but 3.5 gives 4. The lowest int64 doubles as
    // the answer for NaN, infinity and values too large; for -2^63 itself it is simply the exact
    // result, so a caller can't tell the two apart by the value.
    const Case cases[] = {
        {2.5, 2},
        {3.5, 4},
        {-2.5, -2},
        {-3.5, -4},
        {2.4999, 2},
        {-0.5, 0},
        {1e18, 1000000000000000000},
        {9223372036854775807.0, kMin},  // 2^63: beyond the range
        {-9223372036854775808.0, kMin},
        {std::nan(""), kMin},
        {std::numeric_limits<double>::infinity(), kMin},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(odRoundToInt64(c.rValue), c.nExpected) << c.rValue;
    }
    EXPECT_EQ(odRoundFloatToInt32(2.5f), 2);
    EXPECT_EQ(odRoundFloatToInt32(3.5f), 4);
    // 2147483648 is 2^31, one more than the largest int32, so the 32-bit conversion gives its own
    // lowest value.
    EXPECT_EQ(odRoundFloatToInt32(2147483648.0f), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(odRoundFloatToInt32(std::nanf("")), std::numeric_limits<int32_t>::min());
}

TEST(ElementTypeTest, ReadsAndWritesEachTypeLittleEndian) {
    uint8_t bytes[8];
    struct Case {
        int32_t nType;
        int64_t nWritten;
        int64_t nRead;
        double rRead;
    };
    // Integral rows keep the low bytes and read them back by signedness: 300 - 256 = 44, 200 - 256
    // = -56, 40000 - 65536 = -25536. 0x180000000 loses its upper half and leaves 0x80000000, the
    // lowest int32. 16777217 is 2^24 + 1, halfway between two floats, and goes to 2^24.
    const Case cases[] = {
        {0, 300, 44, 44.0},
        {0, -1, 255, 255.0},
        {1, 200, -56, -56.0},
        {2, -1, 65535, 65535.0},
        {3, 40000, -25536, -25536.0},
        {4, -1, 4294967295, 4294967295.0},
        {5, 0x180000000, std::numeric_limits<int32_t>::min(), -2147483648.0},
        {6, -5, -5, -5.0},
        {7, 16777217, 16777216, 16777216.0},  // through float: rounds to even
        {8, -7, -7, -7.0},
    };
    for (const Case& c : cases) {
        // Refilled before each case, so that a write wider than the element shows up as a changed
        // 0xCC byte.
        std::memset(bytes, 0xCC, sizeof bytes);
        odWriteElementInteger(bytes, c.nType, c.nWritten);
        EXPECT_EQ(odReadElementInteger(bytes, c.nType), c.nRead) << c.nType;
        EXPECT_EQ(odReadElementDouble(bytes, c.nType), c.rRead) << c.nType;
        // Bytes past the element's width stay untouched.
        uint32_t nSize = odGetElementSize(c.nType);
        for (uint32_t i = nSize; i < sizeof bytes; ++i) {
            EXPECT_EQ(bytes[i], 0xCC) << c.nType;
        }
    }
    // Little-endian as the host stores it.
    odWriteElementInteger(bytes, 5, 0x01020304);
    EXPECT_EQ(bytes[0], 4);
    EXPECT_EQ(bytes[3], 1);
    // Doubles into integral elements: rounded to nearest even, then cut;
    // NaN follows the processor's rule (the lowest value, low bytes 0).
    odWriteElementDouble(bytes, 5, 2.5);
    EXPECT_EQ(odReadElementInteger(bytes, 5), 2);
    odWriteElementDouble(bytes, 5, std::nan(""));
    EXPECT_EQ(odReadElementInteger(bytes, 5), 0);
    odWriteElementDouble(bytes, 6, std::nan(""));
    EXPECT_EQ(odReadElementInteger(bytes, 6), std::numeric_limits<int64_t>::min());
    // 0.1 has no exact binary form, so the value read back is the float nearest to it widened to
    // double, not the double 0.1.
    odWriteElementDouble(bytes, 7, 0.1);
    EXPECT_EQ(odReadElementDouble(bytes, 7), static_cast<double>(0.1f));
}

// --- the buffer ---

TEST_F(ArrayBufferTest, NewBufferHasZeroBytesAndItsText) {
    Held buffer(*m_pContext, m_pContext->EvaluateText(u"new ArrayBuffer(16)", nullptr, nullptr));
    auto* pBuffer = vslDynamicCast<ODArrayBuffer>(buffer.Get());
    ASSERT_NE(pBuffer, nullptr);
    // A fatal check, because the loop below reads sixteen bytes and would run past a shorter
    // buffer.
    ASSERT_EQ(pBuffer->GetLength(), 16u);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(pBuffer->GetData()[i], 0);
    }
    std::string text = Text(pBuffer);
    EXPECT_EQ(text.rfind("buffer:{#", 0), 0u) << text;
    // The sixteen characters between "#" and the comma are counted but not compared; the fixed
    // parts before and after them are.
    EXPECT_EQ(text.size(), std::string("buffer:{#").size() + 16 + std::string(",16bytes}").size());
    EXPECT_EQ(text.substr(text.size() - 9), ",16bytes}");
    EXPECT_EQ(ScriptTest::Utf8(pBuffer->GetTypeName()), "ArrayBuffer");
    EXPECT_EQ(Run(u"ArrayBuffer b = new ArrayBuffer(16); out += b.length();"), "16");
    EXPECT_EQ(Run(u"ArrayBuffer b = new ArrayBuffer(); out += b.length();"), "0");
}

TEST_F(ArrayBufferTest, ConstructorRefusesNegativeLengthsAndOtherThis) {
    EXPECT_EQ(Run(u"ArrayBuffer b = new ArrayBuffer(-1);"), "|error: 指標が範囲外です");
    // The constructor and length called on something that is no buffer.
    auto* pClass = m_pContext->GetBuiltinClass(ODContext::classArrayBuffer);
    Held function(*m_pContext, pClass->FindMethod(u"length"));
    ASSERT_NE(function.Get(), nullptr);
    Held number(*m_pContext, m_pContext->NewInteger(1, ODInteger::widthS64));
    // Passes an Integer as this, which script syntax would not easily do, so the native has to
    // check the type itself before it treats this as a buffer.
    EXPECT_EQ(Take(m_pContext->CallFunction(function.Get(), number.Get(), nullptr, 0, 0, nullptr)),
              "(null)|error: ArrayBuffer.length 関数の this が ArrayBuffer ではありません");
    ODObject* pConstructor = pClass->m_pConstructor;
    ASSERT_NE(pConstructor, nullptr);
    ODObject* args[] = {number.Get()};
    // The argument 1 is a valid length, so the error can come from nothing but the wrong this.
    EXPECT_EQ(Take(m_pContext->CallFunction(pConstructor, number.Get(), args, 1, 0, nullptr)),
              "(null)|error: ArrayBuffer 構築関数の this が ArrayBuffer ではありません");
}

// Allocations above a size fail while an instance lives.
class FailLargeAllocations {
public:
    // Swaps both allocator hooks for lambdas that refuse sizes above the limit; a request of
    // exactly nLimit still passes. Lambdas without captures are needed to fit plain function
    // pointers, hence the static copies of the limit and the old hooks. Keep to one instance at a
    // time: a second would save the first one's lambda as the old hook, and that lambda would then
    // call itself.
    explicit FailLargeAllocations(size_t nLimit) {
        s_nLimit = nLimit;
        m_pfnMalloc = vsl_stub_malloc;
        m_pfnRealloc = vsl_stub_relloc;
        s_pfnMalloc = m_pfnMalloc;
        s_pfnRealloc = m_pfnRealloc;
        vsl_stub_malloc = [](size_t n) -> void* { return n > s_nLimit ? nullptr : s_pfnMalloc(n); };
        vsl_stub_relloc = [](void* p, size_t n) -> void* {
            return n > s_nLimit ? nullptr : s_pfnRealloc(p, n);
        };
    }
    FailLargeAllocations(const FailLargeAllocations&) = delete;
    FailLargeAllocations& operator=(const FailLargeAllocations&) = delete;
    ~FailLargeAllocations() {
        // Restores from the members, which hold what this instance found, so that allocations work
        // normally again as soon as the scope ends.
        vsl_stub_malloc = m_pfnMalloc;
        vsl_stub_relloc = m_pfnRealloc;
    }

private:
    // Read by the lambdas at call time; the constructor has to fill these before it installs the
    // hooks.
    static inline size_t s_nLimit = 0;
    static inline void* (*s_pfnMalloc)(size_t) = nullptr;
    static inline void* (*s_pfnRealloc)(void*, size_t) = nullptr;
    void* (*m_pfnMalloc)(size_t);
    void* (*m_pfnRealloc)(void*, size_t);
};

TEST_F(ArrayBufferTest, FailedAllocationsRaiseAndChangeNothing) {
    Held buffer(*m_pContext, Buffer(16));
    auto* pBuffer = static_cast<ODArrayBuffer*>(buffer.Get());
    // Kept to show below that a failed Construct leaves the old storage in place, not just the old
    // length.
    uint8_t* pData = pBuffer->GetData();
    {
        // The limit is 1048576 bytes and the requests are about four million. The Int32Pointer
        // case asks for 1000000 elements, a count below the limit, and fails because at 4 bytes
        // each it needs 4000000 bytes.
        FailLargeAllocations fail(1 << 20);
        EXPECT_FALSE(pBuffer->Construct(4 << 20));
        EXPECT_EQ(pBuffer->GetData(), pData);
        EXPECT_EQ(pBuffer->GetLength(), 16u);
        EXPECT_EQ(m_pContext->NewArrayBuffer(4 << 20), nullptr);
        EXPECT_EQ(PendingMessage(*m_pContext), "メモリを確保できません");
        m_pContext->ClearException();
        EXPECT_EQ(Run(u"ArrayBuffer b = new ArrayBuffer(4000000);"),
                  "|error: メモリを確保できません");
        EXPECT_EQ(Run(u"Int32Pointer p = new Int32Pointer(1000000);"),
                  "|error: メモリを確保できません");
    }
    // Runs with the normal hooks back in place: a negative length is refused by the range check,
    // with a different message from a failed allocation.
    EXPECT_EQ(m_pContext->NewArrayBuffer(-1), nullptr);
    EXPECT_EQ(PendingMessage(*m_pContext), "指標が範囲外です");
    m_pContext->ClearException();
}

TEST_F(ArrayBufferTest, ConstructingAgainKeepsStorageAndViewsStayInside) {
    Held buffer(*m_pContext, Buffer(16));
    auto* pBuffer = static_cast<ODArrayBuffer*>(buffer.Get());
    // Marks a byte that the shorter length will cut off, to follow it through the shrink and the
    // later growth.
    pBuffer->GetData()[12] = 9;
    // A shorter length keeps the storage; the element at 12 is now outside.
    Held element(*m_pContext, Element(pBuffer, 12, odElementUint8));
    EXPECT_TRUE(pBuffer->Construct(8));
    EXPECT_EQ(pBuffer->GetLength(), 8u);
    int64_t n = 0;
    // Byte 12 lies past the new length of 8. The bounds are checked at the time of access, not
    // just when the reference is made.
    EXPECT_FALSE(element->GetInteger(n));
    Held value(*m_pContext, m_pContext->NewInteger(5, ODInteger::widthS64));
    EXPECT_EQ(Take(element->Assign(m_pContext, value.Get())), "(null)|error: 指標が範囲外です");
    // Looks at the storage directly, since the buffer's length no longer covers byte 12.
    EXPECT_EQ(pBuffer->m_storage.GetData()[12], 9);  // untouched
    // Growing moves the storage: the reference finds its element again.
    Held low(*m_pContext, Element(pBuffer, 4, odElementInt32));
    // Bytes 4 to 7 end exactly at the length of 8, so this element is still fully inside.
    EXPECT_EQ(Take(low->Assign(m_pContext, value.Get())), "5");
    EXPECT_TRUE(pBuffer->Construct(1 << 20));
    ASSERT_TRUE(low->GetInteger(n));
    EXPECT_EQ(n, 5);
    // With the longer length offset 12 is inside again, and the 9 has survived both calls: neither
    // shrinking nor growing clears the old bytes.
    EXPECT_TRUE(element->GetInteger(n));
    EXPECT_EQ(n, 9);
    EXPECT_FALSE(pBuffer->Construct(-1));
    // Widening before adding one keeps the sum from wrapping. After both refusals the length is
    // still the 1 MiB set above.
    EXPECT_FALSE(pBuffer->Construct(static_cast<int64_t>(ODArrayBuffer::kMaxLength) + 1));
    EXPECT_EQ(pBuffer->GetLength(), 1u << 20);
}

TEST_F(ArrayBufferTest, DuplicateCopiesOwnedBytesAndSharesOutsideMemory) {
    Held buffer(*m_pContext, Buffer(8));
    auto* pBuffer = static_cast<ODArrayBuffer*>(buffer.Get());
    pBuffer->GetData()[3] = 7;
    Held copy(*m_pContext, pBuffer->Duplicate(m_pContext));
    auto* pCopy = vslDynamicCast<ODArrayBuffer>(copy.Get());
    ASSERT_NE(pCopy, nullptr);
    // Different addresses with equal contents mean a true copy; a later write to one does not show
    // in the other.
    EXPECT_NE(pCopy->GetData(), pBuffer->GetData());
    EXPECT_EQ(pCopy->GetLength(), 8u);
    EXPECT_EQ(pCopy->GetData()[3], 7);
    EXPECT_EQ(pCopy->m_pClass, pBuffer->m_pClass);

    uint8_t outside[4] = {1, 2, 3, 4};
    // Switching to outside memory gives up the buffer's own storage. With a null owner nothing
    // keeps the array alive, so it has to outlast the accesses made through the buffer and its
    // duplicate.
    pBuffer->SetExternalMemory(outside, sizeof outside, nullptr);
    EXPECT_TRUE(pBuffer->IsExternal());
    EXPECT_EQ(pBuffer->m_storage.GetLength(), 0u);
    Held shared(*m_pContext, pBuffer->Duplicate(m_pContext));
    auto* pShared = static_cast<ODArrayBuffer*>(shared.Get());
    EXPECT_EQ(pShared->GetData(), outside);
    EXPECT_EQ(pShared->GetLength(), 4u);
}

TEST_F(ArrayBufferTest, ExternalMemoryHoldsACountedClaimOnItsOwner) {
    // An ODObject owner is counted with its reference count.
    ODArrayBuffer* pOwner = Buffer(32);
    Held buffer(*m_pContext, Buffer(0));
    auto* pBuffer = static_cast<ODArrayBuffer*>(buffer.Get());
    // The owner's count goes from 1 to 2 here. The duplicate below points to the same memory, so
    // it needs a claim of its own, and the count is 3 until the inner scope ends.
    pBuffer->SetExternalMemory(pOwner->GetData(), 32, pOwner);
    EXPECT_EQ(pOwner->GetRefCount(), 2);
    {
        Held copy(*m_pContext, pBuffer->Duplicate(m_pContext));
        EXPECT_EQ(pOwner->GetRefCount(), 3);
    }
    EXPECT_EQ(pOwner->GetRefCount(), 2);
    m_pContext->ReleaseObject(pOwner);  // the buffer's claim keeps it alive
    // Writes the last byte of the owner's memory after the test has dropped its own count, when
    // the buffer's claim is the last one.
    pBuffer->GetData()[31] = 1;
    // Constructing again lets go of the outside memory and its owner.
    EXPECT_TRUE(pBuffer->Construct(4));
    EXPECT_FALSE(pBuffer->IsExternal());

    // Any other engine object is claimed through a system reference.
    struct Owner : SSystem::SObject {
        explicit Owner(int& nReleased) : m_nReleased(nReleased) {}
        // Counts the call instead of deleting, because the object lives on the stack.
        void ReleaseObject() override { ++m_nReleased; }
        int& m_nReleased;
    };
    int nReleased = 0;
    Owner owner(nReleased);
    uint8_t bytes[4] = {};
    pBuffer->SetExternalMemory(bytes, 4, &owner);
    EXPECT_NE(owner.GetFirstReference(), nullptr);
    // Reset drops the system reference, which was the last one, so the owner hears of it exactly
    // once.
    pBuffer->Reset(m_pContext);
    EXPECT_EQ(nReleased, 1);
    EXPECT_EQ(pBuffer->GetData(), nullptr);
    EXPECT_EQ(pBuffer->GetLength(), 0u);
}

TEST_F(ArrayBufferTest, MemsetFillsOnlyTheWindow) {
    // The fill value 0x1AB is cut to its low byte 0xAB, which is 171. The count of 100 is limited
    // to the four bytes of p's window, so bytes 0 to 3 and 8 to 11 keep their values.
    EXPECT_EQ(Run(u"ArrayBuffer b = new ArrayBuffer(12);"
                  u"Uint8Pointer all = new Uint8Pointer(b);"
                  u"all[0] = 1; all[1] = 2; all[2] = 3; all[3] = 4;"
                  u"Uint8Pointer p = new Uint8Pointer(b, 4, 4);"
                  u"ArrayBuffer.memset(p, 0x1AB, 100);"
                  u"for (int i = 0; i < 12; i++) { out += all[i]; out += \",\"; }"),
              "1,2,3,4,171,171,171,171,0,0,0,0,");
    // A negative count is a large unsigned one: the window again.
    EXPECT_EQ(Run(u"Uint8Pointer p = new Uint8Pointer(4);"
                  u"ArrayBuffer.memset(p + 1, 9, -1);"
                  u"for (int i = 0; i < 4; i++) out += p[i];"),
              "0999");
    EXPECT_EQ(Run(u"ArrayBuffer.memset(null, 1, 1);"),
              "|error: ArrayBuffer.memset 関数の引数が null です");
    // No buffer, or a zero count: nothing happens.
    EXPECT_EQ(Run(u"Uint8Pointer p; ArrayBuffer.memset(p, 1, 1); out += \"ok\";"), "ok");
}

TEST_F(ArrayBufferTest, MemmoveCopiesOverlappingWindowsAsThroughATemporary) {
    // Bytes 2 to 6 receive the original 1 to 5 and byte 7 keeps its 8. A plain ascending byte copy
    // would read bytes it had already overwritten and give 12121218.
    EXPECT_EQ(Run(u"Uint8Pointer p = new Uint8Pointer(8);"
                  u"for (int i = 0; i < 8; i++) p[i] = i + 1;"
                  u"ArrayBuffer.memmove(p + 2, p, 5);"
                  u"for (int i = 0; i < 8; i++) out += p[i];"),
              "12123458");
    // The source window starts at byte 2 and has six bytes, so the count of 100 becomes 6. The
    // last two bytes are not written and still hold 7 and 8.
    EXPECT_EQ(Run(u"Uint8Pointer p = new Uint8Pointer(8);"
                  u"for (int i = 0; i < 8; i++) p[i] = i + 1;"
                  u"ArrayBuffer.memmove(p, p + 2, 100);"
                  u"for (int i = 0; i < 8; i++) out += p[i];"),
              "34567878");
    // The count is limited by the destination, then by the source.
    EXPECT_EQ(Run(u"Uint8Pointer a = new Uint8Pointer(6);"
                  u"Uint8Pointer b = new Uint8Pointer(3);"
                  u"for (int i = 0; i < 3; i++) b[i] = 7;"
                  u"ArrayBuffer.memmove(a, b, 6);"
                  u"for (int i = 0; i < 6; i++) out += a[i];"),
              "777000");
    EXPECT_EQ(Run(u"Uint8Pointer a = new Uint8Pointer(2); ArrayBuffer.memmove(a, null, 1);"),
              "|error: ArrayBuffer.memmove 関数の引数が null です");
}

TEST_F(ArrayBufferTest, NativesRefuseWindowsLeftPastAShrunkBuffer) {
    Held buffer(*m_pContext, Buffer(16));
    auto* pBuffer = static_cast<ODArrayBuffer*>(buffer.Get());
    // Each typed pointer takes over one count on the buffer. Both are created while it still has
    // sixteen bytes.
    ODObject::AddRef(pBuffer);
    Held pointer(*m_pContext, m_pContext->NewTypedPointer(pBuffer, odElementUint8, 8, -1));
    ODObject::AddRef(pBuffer);
    Held whole(*m_pContext, m_pContext->NewTypedPointer(pBuffer, odElementUint8, 0, -1));
    // Leaves one pointer starting at byte 8 of a buffer of 4 bytes; the natives have to compare
    // the window with the current length again.
    ASSERT_TRUE(pBuffer->Construct(4));
    auto* pClass = m_pContext->GetBuiltinClass(ODContext::classArrayBuffer);
    Held memmove(*m_pContext, pClass->GetMember(m_pContext, u"memmove"));
    Held count(*m_pContext, m_pContext->NewInteger(8, ODInteger::widthS64));
    ODObject* args[] = {whole.Get(), pointer.Get(), count.Get()};
    EXPECT_EQ(Take(m_pContext->CallFunction(memmove.Get(), nullptr, args, 3, 0, nullptr)),
              "(null)|error: 指標が範囲外です");
    EXPECT_EQ(pBuffer->GetData()[0], 0);
    Held memset(*m_pContext, pClass->GetMember(m_pContext, u"memset"));
    // The same Integer serves as fill value and count, so a write would have left 8 in the storage
    // instead of 0.
    ODObject* setArgs[] = {pointer.Get(), count.Get(), count.Get()};
    EXPECT_EQ(Take(m_pContext->CallFunction(memset.Get(), nullptr, setArgs, 3, 0, nullptr)),
              "(null)|error: 指標が範囲外です");
    // Byte 8 is beyond the length but still in the kept storage, so it is read from there.
    EXPECT_EQ(pBuffer->m_storage.GetData()[8], 0);
}

// --- numeric references ---

TEST_F(ArrayBufferTest, FloatElementsReadAsRoundedIntegers) {
    Held buffer(*m_pContext, Buffer(16));
    auto* pBuffer = static_cast<ODArrayBuffer*>(buffer.Get());
    Held element(*m_pContext, Element(pBuffer, 0, odElementFloat32));
    struct Case {
        double rStored;
        int64_t nRead;
    };
    // A float element converts through the 32-bit rounding, so 1e10 gives the lowest int32 even
    // though the result variable has 64 bits.
    for (Case c : {Case{2.5, 2}, Case{3.5, 4}, Case{-2.5, -2}, Case{1e10, INT32_MIN}}) {
        Held value(*m_pContext, m_pContext->NewNumber(c.rStored));
        // Assign returns a counted object, which has to be released even when its value is not
        // wanted.
        m_pContext->ReleaseObject(element->Assign(m_pContext, value.Get()));
        int64_t n = 0;
        ASSERT_TRUE(element->GetInteger(n));
        EXPECT_EQ(n, c.nRead) << c.rStored;
    }
    // Incrementing 2.5 stores 3.0 and gives the Integer 3.
    Held value(*m_pContext, m_pContext->NewNumber(2.5));
    m_pContext->ReleaseObject(element->Assign(m_pContext, value.Get()));
    // The step works on the rounded integer value: 2.5 reads as 2, and 2 + 1 = 3 is stored. Adding
    // to the float itself would have stored 3.5.
    EXPECT_EQ(Take(element->Increment(m_pContext)), "3");
    float f;
    std::memcpy(&f, pBuffer->GetData(), 4);
    EXPECT_EQ(f, 3.0f);
    Held doubleElement(*m_pContext, Element(pBuffer, 8, odElementFloat64));
    m_pContext->ReleaseObject(doubleElement->Assign(m_pContext, value.Get()));
    EXPECT_EQ(Take(doubleElement->Duplicate(m_pContext)), "2.5");
    // The same rule downwards: 2.5 reads as 2, and 2 - 1 gives 1.
    EXPECT_EQ(Take(doubleElement->Decrement(m_pContext)), "1");
}

TEST_F(ArrayBufferTest, ScriptElementsStoreTheirLowBytes) {
    EXPECT_EQ(Run(u"Uint8Pointer p = new Uint8Pointer(2); p[0] = 300; p[1] = -1;"
                  u"out += p[0]; out += \",\"; out += p[1];"),
              "44,255");
    // A numeric reference adds a String's number, not its text.
    EXPECT_EQ(Run(u"Uint8Pointer p = new Uint8Pointer(1); p[0] = 4; out += p[0] + \"3\";"), "7.");
    // Reading f[0] directly keeps the fraction, while "| 0" forces the integer value: 2.5 gives 2
    // and 3.5 gives 4. A Number with a whole value prints with a trailing point, hence "3." after
    // the increment.
    EXPECT_EQ(Run(u"Float32Pointer f = new Float32Pointer(2); f[0] = 2.5; f[1] = 3.5;"
                  u"out += f[0]; out += \",\"; out += f[0] | 0; out += \",\"; out += f[1] | 0;"
                  u"f[0]++; out += \",\"; out += f[0];"),
              "2.5,2,4,3.");
    EXPECT_EQ(Run(u"Int8Pointer p = new Int8Pointer(1); p[0] = 200; out += p[0];"), "-56");
}

TEST_F(ArrayBufferTest, ArithmeticFollowsTheOperandKinds) {
    struct Case {
        const char16_t* pwszText;
        const char* pszExpected;
    };
    // The elements are p = {7, -1, -2^63} and f = {2.5}. An Integer on the right keeps integer
    // arithmetic for p, so 7 / 2 is 3, while 2.0 makes it 3.5. Shift counts of 64 or more push all
    // bits out instead of being masked to six bits: 7 << 64 is 0 and -1 >> 200 stays -1. The count
    // 257 is first cut to 1, so 7 << 257 is 14. -1 >>> 60 keeps the top four bits, 15.
    const Case cases[] = {
        {u"out += p[0] + 2;", "9"},
        {u"out += p[0] - 10;", "-3"},
        {u"out += p[0] * 3;", "21"},
        {u"out += p[0] / 2;", "3"},
        {u"out += p[0] / 2.0;", "3.5"},
        {u"out += p[0] + 0.5;", "7.5"},
        {u"out += p[0] % 4;", "3"},
        {u"out += p[0] << 2;", "28"},
        {u"out += p[0] >> 1;", "3"},
        {u"out += p[1] >>> 60;", "15"},
        {u"out += p[1] >> 1;", "-1"},
        {u"out += p[0] << 64;", "0"},
        {u"out += p[0] << 257;", "14"},  // the low 8 bits of the count
        {u"out += p[1] >> 200;", "-1"},
        {u"out += p[0] & 3;", "3"},
        {u"out += p[0] | 8;", "15"},
        {u"out += p[0] ^ 5;", "2"},
        {u"out += -p[0];", "-7"},
        {u"out += +p[0];", "7"},
        {u"out += ~p[0];", "-8"},
        {u"out += p[0] / 0;", "|error: 零除算エラー"},
        {u"out += p[0] % 0;", "|error: 零除算エラー"},
        {u"out += p[2] / -1;", "-9223372036854775808"},  // wraps, no trap
        {u"out += p[2] % -1;", "0"},
        {u"out += f[0] * 2;", "5."},
        {u"out += f[0] % 2;", "0"},  // the integer value of 2.5 is 2
        {u"out += (p[0] == 7) + \",\" + (p[0] != 7) + \",\" + (p[0] < 8) + \",\" + (p[0] >= 8);",
         "true,false,true,false"},
        {u"out += (p[0] > 6.5) + \",\" + (p[0] == 7.0) + \",\" + (p[0] < 7.5);", "true,true,true"},
        {u"out += (f[0] == 2.5) + \",\" + (f[0] > 2) + \",\" + (f[0] <= 2);", "true,true,false"},
    };
    for (const Case& c : cases) {
        // Each case runs with freshly made elements, so the order of the table does not matter.
        // The lowest int64 is made by shifting a stored 1 by 63.
        std::u16string text =
            u"Int64Pointer p = new Int64Pointer(3); p[0] = 7; p[1] = -1; p[2] = 1;"
            u"p[2] = p[2] << 63; Float64Pointer f = new Float64Pointer(1); f[0] = 2.5;";
        text += c.pwszText;
        EXPECT_EQ(Run(text.c_str()), c.pszExpected) << ScriptTest::Utf8(c.pwszText);
    }
}

TEST_F(ArrayBufferTest, AssignmentErrorsAndEquality) {
    Held buffer(*m_pContext, Buffer(8));
    auto* pBuffer = static_cast<ODArrayBuffer*>(buffer.Get());
    Held element(*m_pContext, Element(pBuffer, 0, odElementInt32));
    Held text(*m_pContext, m_pContext->NewString(SSystem::SString(u"12")));
    // A String converts; an object does not.
    EXPECT_EQ(Take(element->Assign(m_pContext, text.Get())), "12");
    EXPECT_EQ(Take(element->Assign(m_pContext, buffer.Get())),
              "(null)|error: バッファへ書き込めないオブジェクトです");
    EXPECT_EQ(Take(element->Assign(m_pContext, nullptr)),
              "(null)|error: バッファへ書き込めないオブジェクトです");
    // A reference with neither a buffer nor an address. Assigning to it raises, whereas Add and
    // Increment just return null: their text has no "|error" part.
    auto* pEmpty = new ODReferenceNumber(nullptr, odElementInt32);
    Held empty(*m_pContext, pEmpty);
    EXPECT_EQ(Take(pEmpty->Assign(m_pContext, text.Get())),
              "(null)|error: ヌルポインタへの代入です");
    EXPECT_EQ(m_pContext->GetException(), nullptr);
    EXPECT_EQ(Take(pEmpty->Add(m_pContext, text.Get())), "(null)");
    EXPECT_EQ(Take(pEmpty->Increment(m_pContext)), "(null)");
    EXPECT_TRUE(pEmpty->Equals(nullptr));
    EXPECT_FALSE(element->Equals(nullptr));
    Held twelve(*m_pContext, m_pContext->NewInteger(12, ODInteger::widthS64));
    Held real(*m_pContext, m_pContext->NewNumber(12.0));
    // Still 12 after the two refused assignments, so a refusal leaves the element as it was.
    EXPECT_TRUE(element->Equals(twelve.Get()));
    // Equals is stricter than the script operator: in the arithmetic test p[0] == 7.0 is true for
    // an integral element.
    EXPECT_FALSE(element->Equals(real.Get()));  // a real right side needs a floating element
    // Division by a real zero follows IEEE arithmetic.
    Held zero(*m_pContext, m_pContext->NewNumber(0.0));
    Held quotient(*m_pContext, element->Divide(m_pContext, zero.Get()));
    double r = 0;
    ASSERT_NE(quotient.Get(), nullptr);
    ASSERT_TRUE(quotient->GetDouble(r));
    EXPECT_TRUE(std::isinf(r));
    Held integerZero(*m_pContext, m_pContext->NewInteger(0, ODInteger::widthS64));
    EXPECT_EQ(Take(element->Divide(m_pContext, integerZero.Get())), "(null)|error: 零除算エラー");
    Held copy(*m_pContext, element->Clone(m_pContext));
    ASSERT_NE(copy.Get(), nullptr);
    EXPECT_EQ(copy->m_idType, ODObject::typeReferenceNumber);
    // The three counts belong to the Held buffer, the element and its clone. The clone is another
    // reference to the same bytes, not a copy of the value.
    EXPECT_EQ(pBuffer->GetRefCount(), 3);
    EXPECT_EQ(ScriptTest::Utf8(element->GetTypeName()), "ReferenceNumber");
    EXPECT_EQ(element->InstanceOfName(u"ReferenceNumber"), element.Get());
    EXPECT_TRUE(element->IsIntegral());
    EXPECT_FALSE(element->IsNumber());
    EXPECT_TRUE(element->IsTrue());
}

TEST_F(ArrayBufferTest, SmallBuffersComeBackEmptiedAndZeroed) {
    // A first release teaches the thread that the class has no finalizer.
    m_pContext->ReleaseObject(Buffer(16));
    // Taken as a baseline after the first release, since that buffer may itself have been kept;
    // the checks below use differences from it.
    const uint32_t nBefore = m_pContext->m_nSpareBuffers;
    ODArrayBuffer* pFirst = Buffer(16);
    // Makes the contents and the attributes dirty on purpose, so that the checks after reuse would
    // catch either one being carried over.
    std::memset(pFirst->GetData(), 0xAB, 16);
    pFirst->m_attributes = ODObject::attrConst;
    m_pContext->ReleaseObject(pFirst);
    ASSERT_EQ(m_pContext->m_nSpareBuffers, nBefore + 1);
    // The next buffer of that length is the same object, as a new one is.
    ODArrayBuffer* pAgain = Buffer(16);
    EXPECT_EQ(pAgain, pFirst);
    EXPECT_EQ(m_pContext->m_nSpareBuffers, nBefore);
    EXPECT_EQ(pAgain->GetRefCount(), 1);
    EXPECT_EQ(pAgain->m_attributes, 0u);
    EXPECT_EQ(pAgain->GetLength(), 16u);
    EXPECT_EQ(pAgain->GetData(), pAgain->m_storage.GetData());
    EXPECT_FALSE(pAgain->IsExternal());
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(pAgain->GetData()[i], 0) << i;
    }
    m_pContext->ReleaseObject(pAgain);
    // Another length, or a script's constructor, makes its own.
    Held other(*m_pContext, Buffer(8));
    // The spare of 16 bytes is waiting at this point, yet a request for 8 does not take it: the
    // length has to match.
    EXPECT_NE(other.Get(), pFirst);
    EXPECT_EQ(Run(u"ArrayBuffer b = new ArrayBuffer(16); Uint8Pointer p = new Uint8Pointer(b);"
                  u"int s = 0; for (int i = 0; i < 16; i++) { s += p[i]; } out += s;"),
              "0");

    // Kept only at the last release, when small, of its own storage and with
    // no outside owner; at most kSpareBufferCapacity.
    ODArrayBuffer* pShared = Buffer(16);
    const uint32_t nKept = m_pContext->m_nSpareBuffers;
    ODObject::AddRef(pShared);
    // Drops a count while another remains, so the buffer is still in use and must not enter the
    // spare list.
    m_pContext->ReleaseObject(pShared);
    EXPECT_EQ(m_pContext->m_nSpareBuffers, nKept);
    m_pContext->ReleaseObject(pShared);
    ASSERT_EQ(m_pContext->m_nSpareBuffers, nKept + 1);
    // Takes the kept buffer out again with a count of one, which the next line gives back.
    EXPECT_EQ(Buffer(16), pShared);
    m_pContext->ReleaseObject(pShared);
    const uint32_t nNow = m_pContext->m_nSpareBuffers;
    // Three buffers that must not be kept follow: one byte over the size limit, one of length 0,
    // and one on outside memory. The number of spares is compared after they are gone.
    m_pContext->ReleaseObject(Buffer(ODContext::kSpareBufferBytes + 1));
    m_pContext->ReleaseObject(Buffer(0));
    ODArrayBuffer* pOwner = Buffer(32);
    ODArrayBuffer* pOutside = Buffer(0);
    pOutside->SetExternalMemory(pOwner->GetData(), 32, pOwner);
    m_pContext->ReleaseObject(pOutside);  // lets go of its owner's claim
    // Back to the test's own count; a buffer that held on to its owner would have left 2 here.
    EXPECT_EQ(pOwner->GetRefCount(), 1);
    EXPECT_EQ(m_pContext->m_nSpareBuffers, nNow);
    m_pContext->ReleaseObject(pOwner);
    ODArrayBuffer* buffers[ODContext::kSpareBufferCapacity + 2];
    for (ODArrayBuffer*& pBuffer : buffers) {
        // The buffers are all alive together, so none can be a reuse of another. Releasing two
        // more than the capacity shows that the list stops growing when it is full.
        pBuffer = Buffer(4);
    }
    for (ODArrayBuffer* pBuffer : buffers) {
        m_pContext->ReleaseObject(pBuffer);
    }
    EXPECT_EQ(m_pContext->m_nSpareBuffers, ODContext::kSpareBufferCapacity);
}

TEST_F(ArrayBufferTest, ReferencesFromRawAddressesAndPooling) {
    Held buffer(*m_pContext, Buffer(8));
    auto* pBuffer = static_cast<ODArrayBuffer*>(buffer.Get());
    // An address inside a buffer holder is kept as its offset.
    ODObject::AddRef(pBuffer);
    // The address is turned into offset 4 from the buffer's start, so the reference can follow the
    // storage if it moves.
    Held element(*m_pContext,
                 m_pContext->NewReferenceNumber(pBuffer->GetData() + 4, odElementInt16, pBuffer));
    auto* pElement = static_cast<ODReferenceNumber*>(element.Get());
    EXPECT_EQ(pElement->m_pBuffer, pBuffer);
    EXPECT_EQ(pElement->m_nOffset, 4u);
    // An address outside its buffer holder never reaches memory.
    uint8_t other[8] = {};
    ODObject::AddRef(pBuffer);
    Held stray(*m_pContext, m_pContext->NewReferenceNumber(other, odElementInt16, pBuffer));
    int64_t n;
    // The reference is still created for a foreign address, but reading it fails, although the
    // address itself is valid memory.
    EXPECT_FALSE(stray->GetInteger(n));
    // A holder that is no buffer keeps the raw address.
    int32_t value = 41;
    // Without a holder nothing keeps the target alive, so value is declared before the reference
    // and outlasts it.
    Held raw(*m_pContext, m_pContext->NewReferenceNumber(&value, odElementInt32, nullptr));
    EXPECT_EQ(Take(raw->Increment(m_pContext)), "42");
    EXPECT_EQ(value, 42);
    // A released reference goes to its pool and comes back reset.
    ODObject* pFirst = m_pContext->NewBufferReferenceNumber(nullptr, 0, odElementUint8);
    m_pContext->ReleaseObject(pFirst);
    ODObject::AddRef(pBuffer);
    ODReferenceNumber* pAgain = m_pContext->NewBufferReferenceNumber(pBuffer, 2, odElementUint16);
    // The same object comes back, now with another buffer, offset and type and a fresh count of
    // one.
    EXPECT_EQ(pAgain, pFirst);
    EXPECT_EQ(pAgain->GetRefCount(), 1);
    // Has to give back the buffer's count before the object goes to the pool; otherwise the check
    // below would find 4.
    m_pContext->ReleaseObject(pAgain);
    EXPECT_EQ(pBuffer->GetRefCount(), 3);  // buffer, element, stray
}

}  // namespace
