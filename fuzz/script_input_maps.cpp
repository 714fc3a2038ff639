// Reads random bytes as key assignment XML through the script class
// VirtualInput (readPrefilter and readPostfilter from a SmartBufferFile),
// then presses, releases and looks up random events and drains the queues;
// and lays out random texts as message markup through
// MessageSprite.addMessageXML. It must end without a fault or a sanitizer
// report.
//
// Input: byte 0 chooses which table the document goes to (bit 0: the filter
// table too); the input up to the first 0xFF byte (or all of it) is the
// document and the markup text; every four bytes after it are one event
// operation: kind, device type, device number, key code.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/od_script_engine_class_library.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_string.h"
#include "platform/core/debug_output.h"

namespace {

using namespace Ondrel;
using SSystem::SString;

// Event operations per input at most.
constexpr size_t kInputMapsMaxOps = 256;

ODVirtualMachine* InputMapsMachine() {
    static ODVirtualMachine* s_pVM = [] {
        Platform::SetDebugOutputSink(&Platform::DebugOutputSilent, nullptr);
        odRegisterScriptEngineClasses();
        auto* pVM = new ODVirtualMachine;
        pVM->Initialize(0x7F);
        return pVM;
    }();
    return s_pVM;
}

// The values of one input, released at its end (last first).
class InputMapsValues {
public:
    explicit InputMapsValues(ODContext* pContext) : m_pContext(pContext) {}
    ~InputMapsValues() {
        for (size_t i = m_objects.size(); i-- > 0;) {
            m_pContext->ReleaseObject(m_objects[i]);
        }
    }
    InputMapsValues(const InputMapsValues&) = delete;
    InputMapsValues& operator=(const InputMapsValues&) = delete;
    ODObject* Keep(ODObject* pObject) {
        if (pObject != nullptr) {
            m_objects.push_back(pObject);
        }
        m_pContext->ClearException();
        return pObject;
    }
    ODObject* Call(ODObject* pObject, const char16_t* pwszMethod, std::vector<ODObject*> args) {
        if (pObject == nullptr) {
            return nullptr;
        }
        return Keep(m_pContext->CallMethod(pObject, pwszMethod, args.data(),
                                           static_cast<int32_t>(args.size()), 0, nullptr));
    }
    ODObject* Evaluate(const char16_t* pwszText) {
        return Keep(m_pContext->EvaluateText(pwszText, nullptr, nullptr));
    }

private:
    ODContext* m_pContext;
    std::vector<ODObject*> m_objects;
};

// A SmartBufferFile over the bytes.
ODObject* InputMapsStream(InputMapsValues& values, ODContext* pContext, const uint8_t* data,
                          size_t size) {
    auto* pFile = new SSystem::SSmartBuffer;
    if (size > 0) {
        pFile->Write(data, static_cast<uint32_t>(size));
    }
    pFile->Seek(0, SSystem::SFILE_SEEK_BEGIN);
    return values.Keep(odNewNativeObject(
        pContext, u"SmartBufferFile",
        static_cast<SSystem::SObject*>(static_cast<SSystem::SFileOpener*>(pFile)), true));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    ODVirtualMachine* pVM = InputMapsMachine();
    ODContext* pContext = pVM->GetMainContext();
    const bool bFilterToo = (data[0] & 1) != 0;
    ++data;
    --size;
    size_t nDocument = 0;
    while (nDocument < size && data[nDocument] != 0xFF) {
        ++nDocument;
    }

    InputMapsValues values(pContext);
    ODObject* pInput = values.Evaluate(u"new VirtualInput()");
    values.Call(pInput, u"readPostfilter", {InputMapsStream(values, pContext, data, nDocument)});
    if (bFilterToo) {
        values.Call(pInput, u"readPrefilter", {InputMapsStream(values, pContext, data, nDocument)});
    }
    values.Call(pInput, u"setInputQueueLimit",
                {values.Keep(pContext->NewInteger(64, ODInteger::widthS64))});

    const uint8_t* pOps = data + nDocument + (nDocument < size ? 1 : 0);
    const size_t nOps = (size - (pOps - data)) / 4;
    for (size_t i = 0; i < nOps && i < kInputMapsMaxOps; ++i) {
        const uint8_t* op = pOps + 4 * i;
        ODObject* pEvent = values.Evaluate(u"new VirtualInput.InputEvent()");
        if (pEvent == nullptr) {
            break;
        }
        pEvent->SetMemberInteger(pContext, u"typeDevice", op[1] % 5);
        pEvent->SetMemberInteger(pContext, u"numDevice", static_cast<int8_t>(op[2]) % 12);
        pEvent->SetMemberInteger(pContext, u"codeKey", op[3]);
        pContext->ClearException();
        switch (op[0] % 6) {
            case 0:
                values.Call(pInput, u"pressInputEvent", {pEvent});
                break;
            case 1:
                values.Call(pInput, u"releaseInputEvent", {pEvent});
                break;
            case 2:
                values.Call(pInput, u"getFilterAs", {pEvent});
                break;
            case 3:
                values.Call(pInput, u"getInputMapAs", {pEvent});
                break;
            case 4:
                values.Call(pInput, u"getInputEvent", {pEvent});
                break;
            default: {
                ODObject* pCommand = values.Evaluate(u"new VirtualInput.Command()");
                values.Call(pInput, u"getCommand", {pCommand});
                break;
            }
        }
    }
    ODObject* pLast = values.Evaluate(u"new VirtualInput.InputEvent()");
    for (int i = 0; i < 80; ++i) {
        values.Call(pInput, u"getInputEvent", {pLast});
    }

    // The same bytes as message markup.
    std::vector<char16_t> text;
    for (size_t i = 0; i < nDocument; ++i) {
        text.push_back(static_cast<char16_t>(data[i] != 0 ? data[i] : u' '));
    }
    text.push_back(u'\0');
    ODObject* pMessage = values.Evaluate(u"new MessageSprite()");
    ODObject* pText = values.Keep(pContext->NewString(SString(text.data())));
    values.Call(pMessage, u"addMessageXML", {pText});
    values.Call(pMessage, u"getMessageCharacterCount", {});
    values.Call(pMessage, u"flushMessage", {});
    values.Call(pMessage, u"getCircumscribedRect", {values.Evaluate(u"new Rect()")});
    return 0;
}
