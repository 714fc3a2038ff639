// Random sequences of operations on script memory values: buffers built,
// rebuilt, shrunk and pointed at outside memory; typed pointers made on them,
// moved, assigned and cloned; elements read, written and computed with
// through numeric references; memset and memmove; the native argument
// list's typed-pointer getters, whose bytes are then touched in full. An
// input may end with script text run as statements, with the slots' first
// buffer and pointer as the variables buf and ptr. No operation may reach
// outside a buffer's bytes (the address sanitizer watches every access).
//
// Each operation is one byte (its kind) followed by the bytes it reads;
// missing bytes read as 0.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <memory>

#include "common/script/od_arg_list.h"
#include "common/script/od_array_buffer.h"
#include "common/script/od_class.h"
#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
#include "common/script/od_script.h"
#include "common/script/od_typed_pointer.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_string.h"
#include "common/system/s_string_parser.h"

namespace {

using namespace Ondrel;

// The machine is built by the static's initializer on the first call and then serves every input
// of the process. Whatever a run leaves in its main context is met by the next run, which is why
// slots are released and exceptions cleared at the end of each input.
ODVirtualMachine* Machine() {
    static ODVirtualMachine* s_pMachine = [] {
        auto* pMachine = new ODVirtualMachine;
        pMachine->Initialize(0);
        return pMachine;
    }();
    return s_pMachine;
}

// A forward-only cursor over the input. Since reads past the end succeed with 0, Step needs no
// length checks and IsEnd is looked at only between steps.
class Input {
public:
    Input(const uint8_t* pData, size_t nSize) : m_pData(pData), m_nSize(nSize) {}
    bool IsEnd() const { return m_nPosition >= m_nSize; }
    uint8_t Byte() { return m_nPosition < m_nSize ? m_pData[m_nPosition++] : 0; }
    // The cast through int16_t carries the sign, so results run from -32768 to 32767: the bytes FF
    // FF give -1.
    int32_t Int16() {
        uint16_t n = static_cast<uint16_t>(Byte() | (Byte() << 8));
        return static_cast<int16_t>(n);
    }
    // Mostly small values, sometimes the corners of 32 and 64 bits.
    int64_t Count() {
        // Kinds 0 to 3 use up this byte alone, 4 to 7 read two more for Int16. A byte of 11 gives
        // 11 % 8 = 3, so -1. At the end of the input the kind reads as 0, so the result is then
        // INT64_MAX, not 0.
        uint8_t nKind = Byte();
        switch (nKind % 8) {
            case 0:
                return INT64_MAX;
            case 1:
                return INT64_MIN;
            case 2:
                return INT32_MAX;
            case 3:
                return -1;
            default:
                return Int16();
        }
    }
    // Taking the tail also moves the position to the end, so IsEnd turns true and the step that
    // calls this is the last one. With nothing left, the length is 0 and the pointer is one past
    // the data.
    const uint8_t* Rest(size_t& nLength) {
        nLength = m_nPosition < m_nSize ? m_nSize - m_nPosition : 0;
        const uint8_t* p = m_pData + (m_nSize - nLength);
        m_nPosition = m_nSize;
        return p;
    }

private:
    const uint8_t* m_pData;
    size_t m_nSize;
    size_t m_nPosition = 0;
};

constexpr int kBuffers = 3;
constexpr int kPointers = 6;
constexpr int kReferences = 4;

// Outside memory some buffers describe; it outlives every view.
uint8_t g_outside[96];

// Each filled slot owns one reference to its object. The destructor gives all of them up through
// Put, so nothing held here outlasts one input.
struct Slots {
    explicit Slots(ODContext* pContext) : m_pContext(pContext) {}
    ~Slots() {
        for (ODObject*& p : m_buffers) {
            Put(p, nullptr);
        }
        for (ODObject*& p : m_pointers) {
            Put(p, nullptr);
        }
        for (ODObject*& p : m_references) {
            Put(p, nullptr);
        }
    }
    // Takes over the caller's reference to pValue. The slot gets its new value before the old one
    // is released, so it never names an object that is being destroyed.
    void Put(ODObject*& pSlot, ODObject* pValue) {
        ODObject* pOld = pSlot;
        pSlot = pValue;
        m_pContext->ReleaseObject(pOld);
    }
    // The cast is unchecked, so Step must store nothing but array buffers in m_buffers. An empty
    // slot comes back as null, which callers test for.
    ODArrayBuffer* Buffer(uint8_t n) {
        return static_cast<ODArrayBuffer*>(m_buffers[n % kBuffers]);
    }
    ODTypedArrayPointer* Pointer(uint8_t n) {
        return static_cast<ODTypedArrayPointer*>(m_pointers[n % kPointers]);
    }

    ODContext* m_pContext;
    ODObject* m_buffers[kBuffers] = {};
    ODObject* m_pointers[kPointers] = {};
    ODObject* m_references[kReferences] = {};
};

// A value for assignments and operators.
ODObject* Value(ODContext* pContext, Input& input) {
    // The kinds are meant to strain conversion to an element's type: 64-bit corners, fractions,
    // values no integer can hold, text and null.
    switch (input.Byte() % 5) {
        case 0:
            return pContext->NewInteger(input.Count(), ODInteger::widthS64);
        case 1:
            // Quarters are exact in a double and give fractions of both signs: 5 becomes 1.25, -6
            // becomes -1.5.
            return pContext->NewNumber(static_cast<double>(input.Int16()) / 4.0);
        case 2:
            return pContext->NewNumber(
                (input.Byte() & 1) != 0 ? 1e300 : std::numeric_limits<double>::quiet_NaN());
        case 3:
            return pContext->NewString(SSystem::SString(u"12"));
        default:
            return nullptr;
    }
}

// Looks the function up by name on the ArrayBuffer class and calls it with no object. The result
// is dropped at once, the arguments stay the caller's to release, and an exception is left for the
// end of Step to clear.
void CallStatic(ODContext* pContext, const char16_t* pwszName, ODObject** ppArgs, int32_t nCount) {
    ODClass* pClass = pContext->GetBuiltinClass(ODContext::classArrayBuffer);
    ODObject* pFunction = pClass->GetMember(pContext, pwszName);
    pContext->ReleaseObject(pContext->CallFunction(pFunction, nullptr, ppArgs, nCount, 0, nullptr));
    pContext->ReleaseObject(pFunction);
}

void RunText(ODContext* pContext, Slots& slots, const uint8_t* pText, size_t nLength) {
    SSystem::SStringParser decoder;
    decoder.LoadBytes(pText, static_cast<uint32_t>(nLength), 0);
    // The decoded text is copied into a string of its own, whose c_str() gives the parser a
    // terminated buffer.
    std::u16string text(decoder.GetTextBuffer(), decoder.GetTextLength());
    auto pScript = std::make_unique<ODScript>();
    SSystem::SParserErrorInterface sink;
    // The outcome of the parse is not looked at, so text with errors goes on to ExecuteStatements
    // as well.
    pScript->ParseText(Machine()->GetParseContext(), text.c_str(), &sink);
    // The scope holds buf, ptr and what the statements declare locally. It must be matched by the
    // PopScope below, as the context is shared by later steps and inputs.
    pContext->PushScope(nullptr, pContext->NewLocalScope(), 0, 1, nullptr);
    // The variable needs a reference besides the slot's own, since the scope and the slot let go
    // of the object at different times.
    ODObject::AddRef(slots.m_buffers[0]);
    // An empty slot is replaced by a null pointer object, so the name is defined whatever steps
    // came before.
    pContext->DefineVariable(u"buf",
                             slots.m_buffers[0] != nullptr
                                 ? slots.m_buffers[0]
                                 : static_cast<ODObject*>(pContext->NewPointer(nullptr, nullptr)));
    ODObject::AddRef(slots.m_pointers[0]);
    pContext->DefineVariable(u"ptr",
                             slots.m_pointers[0] != nullptr
                                 ? slots.m_pointers[0]
                                 : static_cast<ODObject*>(pContext->NewPointer(nullptr, nullptr)));
    // The stream works on the script by raw pointer, so pScript has to stay alive until the
    // statements have run.
    ODCodeStream stream(pScript.get());
    pContext->ExecuteStatements(stream, nullptr);
    pContext->PopScope();
    pContext->ClearException();
    // Statements can end with a control state still set on the context. Resetting it keeps it from
    // reaching the next script run.
    pContext->m_control = ODContext::controlNone;
}

// Three bytes are read up front for every operation, used or not. In general, a picks the slot
// worked on and b a variant, a second slot or both, each reduced by modulo: a first byte of 19 is
// operation 3. Many operations on an empty slot stop without reading further, so how many bytes a
// step uses depends on the steps before it.
void Step(ODContext* pContext, Slots& slots, Input& input) {
    const uint8_t nOperation = input.Byte();
    const uint8_t a = input.Byte();
    const uint8_t b = input.Byte();
    switch (nOperation % 16) {
        case 0: {  // a new buffer
            // The mask keeps lengths within 0 to 1023, negative readings included: -1 becomes
            // 1023.
            slots.Put(slots.m_buffers[a % kBuffers],
                      pContext->NewArrayBuffer(input.Int16() & 0x3FF));
            break;
        }
        case 1: {  // constructed again: longer, shorter or refused
            if (ODArrayBuffer* pBuffer = slots.Buffer(a)) {
                // An odd b limits the length to 0 to 1023. An even b masks with all ones, which
                // changes nothing, so negative and huge lengths reach Construct.
                int64_t nLength = input.Count() & (b & 1 ? 0x3FF : -1);
                // Lengths up to 2 GiB are legal, but zeroing one takes seconds
                // under the sanitizers: above 16 MiB the first refused length
                // is tried instead.
                if (nLength > (int64_t(1) << 24) &&
                    static_cast<uint64_t>(nLength) <= ODArrayBuffer::kMaxLength) {
                    // Of the values Count gives, INT32_MAX is the one replaced here. Negative ones
                    // fail the first test and go on unchanged.
                    nLength = int64_t(ODArrayBuffer::kMaxLength) + 1;
                }
                // Typed pointers and references made on this buffer earlier stay in their slots,
                // so later steps use them against the new length.
                pBuffer->Construct(nLength);
            }
            break;
        }
        case 2: {  // outside memory
            if (ODArrayBuffer* pBuffer = slots.Buffer(a)) {
                // Start and length together never pass the array's 96 bytes. With b = 100 the
                // start is 4 and the length is taken modulo 93, so at most 92, and 4 + 92 = 96.
                uint32_t nStart = b % sizeof g_outside;
                uint32_t nLength = input.Byte() % (sizeof g_outside - nStart + 1);
                pBuffer->SetExternalMemory(g_outside + nStart, nLength, nullptr);
            }
            break;
        }
        case 3: {  // a pointer on a buffer
            ODArrayBuffer* pBuffer = slots.Buffer(a);
            // The new pointer gets a reference of its own, while the slot keeps the one it has.
            ODObject::AddRef(pBuffer);
            // Offset and length are read in separate statements because C++ does not fix the order
            // in which call arguments are evaluated; the same bytes must mean the same operation
            // everywhere.
            int64_t nOffset = input.Count();
            int64_t nLength = input.Count();
            // b serves twice, as slot and as element type: 13 gives slot 13 % 6 = 1 and type 13 %
            // 9 = 4. Neither offset nor length is limited here, so NewTypedPointer meets the
            // extreme values too.
            slots.Put(slots.m_pointers[b % kPointers],
                      pContext->NewTypedPointer(pBuffer, b % 9, nOffset, nLength));
            break;
        }
        case 4: {  // pointer arithmetic
            ODTypedArrayPointer* pPointer = slots.Pointer(a);
            if (pPointer == nullptr) {
                break;
            }
            ODObject* pStep = pContext->NewInteger(input.Count(), ODInteger::widthS64);
            ODObject* pMoved =
                (b & 1) != 0 ? pPointer->Add(pContext, pStep) : pPointer->Subtract(pContext, pStep);
            pContext->ReleaseObject(pStep);
            // Bit 0 of b chose the direction, so the target comes from the bits above it: b = 7
            // adds and stores in slot 3. The target may be the operand's own slot; Put releases
            // the operand only after the result exists.
            slots.Put(slots.m_pointers[(b >> 1) % kPointers], pMoved);
            break;
        }
        case 5: {  // in place
            if (ODTypedArrayPointer* pPointer = slots.Pointer(a)) {
                pContext->ReleaseObject((b & 1) != 0 ? pPointer->Increment(pContext)
                                                     : pPointer->Decrement(pContext));
            }
            break;
        }
        case 6: {  // an element as a numeric reference
            if (ODTypedArrayPointer* pPointer = slots.Pointer(a)) {
                // The reference stays in its slot while later steps move the pointer or rebuild
                // the buffer, and operation 8 then works through it.
                slots.Put(slots.m_references[b % kReferences],
                          pPointer->GetElementAt(pContext, input.Count()));
            }
            break;
        }
        case 7: {  // an element written
            if (ODTypedArrayPointer* pPointer = slots.Pointer(a)) {
                // The index is read before the call so that its bytes come ahead of those Value
                // takes.
                int64_t nIndex = input.Count();
                pContext->ReleaseObject(
                    pPointer->SetElementAt(pContext, nIndex, Value(pContext, input)));
            }
            break;
        }
        case 8: {  // numeric reference operations
            ODObject* pReference = slots.m_references[a % kReferences];
            if (pReference == nullptr) {
                break;
            }
            ODObject* pValue = Value(pContext, input);
            // Stays null for the text and comparison case, which yields no object to release.
            ODObject* pResult = nullptr;
            switch (b % 10) {
                case 0:
                    pResult = pReference->Assign(pContext, pValue);
                    break;
                case 1:
                    pResult = pReference->Increment(pContext);
                    break;
                case 2:
                    pResult = pReference->Divide(pContext, pValue);
                    break;
                case 3:
                    pResult = pReference->Modulo(pContext, pValue);
                    break;
                case 4:
                    pResult = pReference->ShiftLeft(pContext, pValue);
                    break;
                case 5:
                    pResult = pReference->ShiftRightUnsigned(pContext, pValue);
                    break;
                case 6:
                    pResult = pReference->IsLess(pContext, pValue);
                    break;
                case 7:
                    pResult = pReference->Clone(pContext);
                    break;
                case 8:
                    pResult = pReference->Duplicate(pContext);
                    break;
                default: {
                    SSystem::SString strText;
                    pReference->ToString(strText);
                    pReference->Equals(pValue);
                    break;
                }
            }
            pContext->ReleaseObject(pResult);
            pContext->ReleaseObject(pValue);
            break;
        }
        case 9: {  // memset
            ODObject* pCount = pContext->NewInteger(input.Count(), ODInteger::widthS64);
            ODObject* pFill = pContext->NewInteger(b, ODInteger::widthS64);
            // The pointer is lent from its slot and may be null. The count can be negative or
            // INT64_MAX, so memset itself has to hold the write within the window.
            ODObject* args[] = {slots.m_pointers[a % kPointers], pFill, pCount};
            CallStatic(pContext, u"memset", args, 3);
            pContext->ReleaseObject(pFill);
            pContext->ReleaseObject(pCount);
            break;
        }
        case 10: {  // memmove
            ODObject* pCount = pContext->NewInteger(input.Count(), ODInteger::widthS64);
            // Both pointers may come from one slot or lie on one buffer, which brings about
            // overlapping ranges.
            ODObject* args[] = {slots.m_pointers[a % kPointers], slots.m_pointers[b % kPointers],
                                pCount};
            CallStatic(pContext, u"memmove", args, 3);
            pContext->ReleaseObject(pCount);
            break;
        }
        case 11: {  // assignment of a pointer, a buffer or null
            if (ODTypedArrayPointer* pPointer = slots.Pointer(a)) {
                // The low two bits choose the kind and the rest the slot: b = 5 gives kind 1 and
                // buffer slot 1, while kinds 2 and 3 assign null. The value is borrowed from its
                // slot, so only the result is released.
                ODObject* pValue = (b & 3) == 0   ? slots.m_pointers[(b >> 2) % kPointers]
                                   : (b & 3) == 1 ? slots.m_buffers[(b >> 2) % kBuffers]
                                                  : nullptr;
                pContext->ReleaseObject(pPointer->Assign(pContext, pValue));
            }
            break;
        }
        case 12: {  // clones and copies
            if (ODTypedArrayPointer* pPointer = slots.Pointer(a)) {
                slots.Put(slots.m_pointers[b % kPointers], (b & 0x80) != 0
                                                               ? pPointer->Clone(pContext)
                                                               : pPointer->Duplicate(pContext));
            } else if (ODArrayBuffer* pBuffer = slots.Buffer(a)) {
                // Reached only when the pointer slot chosen by a is empty. The same a then picks a
                // buffer by modulo 3 instead of 6.
                slots.Put(slots.m_buffers[b % kBuffers], pBuffer->Duplicate(pContext));
            }
            break;
        }
        case 13: {  // what a native sees: every byte of the window touched
            ODObject* args[] = {slots.m_pointers[a % kPointers]};
            ODContext::SArgList list(args, 1);
            uint32_t nLength = 0;
            // The memset covers exactly the length the getter reports, so a window larger than the
            // memory behind it shows up as a bad access.
            if (auto* pBytes = static_cast<uint8_t*>(list.GetTypedPointer(0, &nLength))) {
                std::memset(pBytes, b, nLength);
            }
            // Here b is the size asked for. A non-null answer has to stand for at least b bytes,
            // and writing all of them tests that.
            if (auto* pBytes = static_cast<uint8_t*>(list.GetTypedPointerOfSize(0, b))) {
                std::memset(pBytes, a, b);
            }
            break;
        }
        case 14: {  // texts and counts
            if (ODTypedArrayPointer* pPointer = slots.Pointer(a)) {
                SSystem::SString strText;
                pPointer->ToString(strText);
                // The count is not used; the call is made for the reads it does.
                pPointer->GetElementCount();
                pPointer->Equals(slots.m_pointers[b % kPointers]);
            }
            break;
        }
        default: {  // the rest as script statements
            // Only kind 15 comes here. Since Rest takes all that is left, an input can hold one
            // script, at its end.
            size_t nLength = 0;
            const uint8_t* pText = input.Rest(nLength);
            RunText(pContext, slots, pText, nLength);
            break;
        }
    }
    // An exception raised by one operation must not carry over into the next.
    pContext->ClearException();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    // The shift binds tighter than the comparison, so the limit is 4096 bytes.
    if (nSize > 1 << 12) {
        return 0;
    }
    ODContext* pContext = Machine()->GetMainContext();
    Input input(pData, nSize);
    {
        // The inner block releases the slots before the last ClearException, so the shared context
        // also loses an exception raised while they are let go.
        Slots slots(pContext);
        // Each step uses at least one byte, so the loop ends by itself; the cap matters for long
        // inputs, as 4096 bytes could hold over 1300 steps of three bytes.
        for (int nStep = 0; nStep < 256 && !input.IsEnd(); ++nStep) {
            Step(pContext, slots, input);
        }
    }
    pContext->ClearException();
    return 0;
}
