// Reads arbitrary bytes as object records in a machine that has script
// classes declared: the first byte picks the binary reader (records one after
// another until the data ends) or the XML reader (the rest parsed as a
// document). Whatever was read is written again as a record.
#include <cstddef>
#include <cstdint>

#include "common/script/od_code_stream.h"
#include "common/script/od_context.h"
#include "common/script/od_object_record.h"
#include "common/script/od_script.h"
#include "common/script/od_virtual_machine.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_parser_error.h"
#include "common/system/s_xml_document.h"

namespace {

Ondrel::ODContext* Context() {
    static Ondrel::ODContext* s_pContext = [] {
        auto* pMachine = new Ondrel::ODVirtualMachine;
        pMachine->Initialize(0);
        Ondrel::ODContext* pContext = pMachine->GetMainContext();
        pContext->PushScope(nullptr, pContext->NewLocalScope(), 0, 1, nullptr);
        auto* pScript = new Ondrel::ODScript;
        SSystem::SParserErrorInterface sink;
        pScript->ParseText(pMachine->GetParseContext(),
                           u"class Pt { int x = 1; var v; }\n"
                           u"class Box { Pt p; HashMap m; String[] a; }\n",
                           &sink);
        Ondrel::ODCodeStream stream(pScript);
        pContext->ExecuteStatements(stream, nullptr);
        pContext->ClearException();
        return pContext;
    }();
    return s_pContext;
}

void WriteBack(Ondrel::ODContext* pContext, Ondrel::ODObject* pObject) {
    SSystem::SSmartBuffer out;
    Ondrel::odWriteObject(pObject, pContext, &out);
    SSystem::SXMLDocument element;
    Ondrel::odWriteObjectXML(pObject, pContext, &element);
    pContext->ReleaseObject(pObject);
    pContext->ClearException();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 1 || nSize > 1 << 14) {
        return 0;
    }
    using namespace Ondrel;
    ODContext* pContext = Context();
    const uint8_t* pBody = pData + 1;
    const uint32_t nBody = static_cast<uint32_t>(nSize - 1);
    if ((pData[0] & 1) == 0) {
        SSystem::SMemoryReferenceFile file(const_cast<uint8_t*>(pBody), nBody);
        // Each record moves the file forward or ends the data.
        for (int i = 0; i < 64 && file.GetPosition() < file.GetLength(); ++i) {
            const uint64_t nBefore = file.GetPosition();
            WriteBack(pContext, odReadObject(pContext, &file));
            if (file.GetPosition() <= nBefore) {
                break;
            }
        }
    } else {
        SSystem::SXMLDocument document;
        SSystem::SParserErrorInterface sink;
        document.ReadBytes(pBody, nBody, &sink);
        SSystem::SXMLDocument* pRoot = odFirstChildElement(&document);
        if (pRoot != nullptr) {
            WriteBack(pContext, odReadObjectXML(pContext, pRoot));
        }
    }
    pContext->ClearException();
    return 0;
}
