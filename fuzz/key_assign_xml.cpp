// Key assignment files from outside: a random document loaded into an input
// map, then random events (and the table's own inputs, with modifier bits
// added) mapped and pressed. The table must stay sorted without equal
// inputs, every result must be an output of the table, no chain may make
// more than 256 lookups, and the queue must keep its limit.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/sprite/mglx_virtual_input.h"
#include "common/system/s_xml_document.h"
#include "platform/core/debug_output.h"

using MirelGL::MGLVirtualInput;
using SSystem::SXMLDocument;

namespace {

void Silent(void*, const char*) {}

bool IsOutputOf(const MGLVirtualInput::InputMap& table, const MGLVirtualInput::InputEvent& e) {
    for (uint32_t i = 0; i < table.GetCount(); ++i) {
        if (table.GetAt(i)->output == e) {
            return true;
        }
    }
    return false;
}

void MapChecked(MGLVirtualInput& input, const MGLVirtualInput::InputEvent& event) {
    const MGLVirtualInput::InputMap& table = input.GetInputMap();
    MGLVirtualInput::InputEvent out;
    uint32_t nLookups = 0;
    const bool bFound = table.Map(event, out, &nLookups);
    if (nLookups > MGLVirtualInput::kMaxChainLookups || (bFound && !IsOutputOf(table, out))) {
        std::abort();
    }
    MGLVirtualInput::InputEvent locked;
    if (input.MapInputEvent(event, locked) != bFound || (bFound && !(locked == out))) {
        std::abort();
    }
    input.PressInputEvent(event);
    input.ReleaseInputEvent(event);
    if (input.GetInputQueueLength() > 16) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 2 || nSize > (1u << 20)) {
        return 0;
    }
    Platform::SetDebugOutputSink(&Silent, nullptr);
    // The first two bytes: how many of the rest are the document.
    const size_t nDocument = std::min<size_t>(size_t(pData[0]) | size_t(pData[1]) << 8, nSize - 2);
    const uint8_t* pEvents = pData + 2 + nDocument;
    size_t nEvents = nSize - 2 - nDocument;

    SXMLDocument doc;
    doc.ReadBytes(pData + 2, static_cast<uint32_t>(nDocument));
    MGLVirtualInput input;
    MGLVirtualInput::LoadInputMapXML(input.GetInputMap(), &doc);
    const MGLVirtualInput::InputMap& table = input.GetInputMap();
    for (uint32_t i = 1; i < table.GetCount(); ++i) {
        if (MGLVirtualInput::InputEvent::Compare(table.GetAt(i - 1)->input,
                                                 table.GetAt(i)->input) >= 0) {
            std::abort();
        }
    }
    for (uint32_t i = 0; i < table.GetCount() && i < 64; ++i) {
        MGLVirtualInput::InputEvent e = table.GetAt(i)->input;
        MapChecked(input, e);
        e.nKeyCode |= 0x300000;
        MapChecked(input, e);
    }
    // Events of 10 bytes: type, number, code.
    for (; nEvents >= 10; nEvents -= 10, pEvents += 10) {
        MGLVirtualInput::InputEvent e;
        e.nDeviceType = static_cast<int8_t>(pEvents[0]) % 6;
        e.nDeviceNumber = static_cast<int8_t>(pEvents[1]);
        uint64_t nCode = 0;
        std::memcpy(&nCode, pEvents + 2, 8);
        e.nKeyCode = static_cast<int64_t>(nCode);
        MapChecked(input, e);
    }
    return 0;
}
