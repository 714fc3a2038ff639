// Reads arbitrary bytes as the body of a script value, binary or XML, then
// writes what was read and reads that again: both reads must agree. The
// first input byte picks the value kind and format from the table below;
// value kinds with bodies of their own add their rows there.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/script/od_context.h"
#include "common/script/od_number.h"
#include "common/system/s_xml_document.h"
#include "script_test_support.h"

namespace {

using Ondrel::ODContext;
using Ondrel::ODObject;

void Check(bool bCondition) {
    if (!bCondition) {
        __builtin_trap();
    }
}

enum Format { formatBinary, formatXML };

struct BodyKind {
    const char* pszName;
    Format format;
    ODObject* (*make)(ODContext& context);
};

ODObject* MakeNumber(ODContext& c) {
    return c.NewNumber(0.0);
}
ODObject* MakeInteger(ODContext& c) {
    return c.NewInteger(0, Ondrel::ODInteger::widthS64);
}
ODObject* MakeBoolean(ODContext& c) {
    return c.NewBoolean(false);
}

const BodyKind kKinds[] = {
    {"Number", formatBinary, MakeNumber},   {"Number", formatXML, MakeNumber},
    {"Integer", formatBinary, MakeInteger}, {"Integer", formatXML, MakeInteger},
    {"Boolean", formatBinary, MakeBoolean}, {"Boolean", formatXML, MakeBoolean},
};
constexpr size_t kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

// The bytes of a value's binary body.
std::vector<uint8_t> BinaryBody(ODContext& context, ODObject* pValue) {
    ScriptTest::VectorOutput output;
    Check(pValue->WriteBinary(&context, &output) == 0);
    return output.m_bytes;
}

void RunBinary(ODContext& context, const BodyKind& kind, const uint8_t* pData, size_t nSize) {
    ScriptTest::Held value(context, kind.make(context));
    ScriptTest::VectorInput input(pData, nSize);
    if (value->ReadBinary(&context, &input) != 0) {
        return;
    }
    std::vector<uint8_t> written = BinaryBody(context, value.Get());
    ScriptTest::Held again(context, kind.make(context));
    ScriptTest::VectorInput input2(written);
    Check(again->ReadBinary(&context, &input2) == 0);
    Check(input2.Left() == 0);
    Check(BinaryBody(context, again.Get()) == written);
}

SSystem::SXMLDocument* FirstElement(SSystem::SXMLDocument& doc) {
    for (uint32_t i = 0; i < doc.GetChildCount(); ++i) {
        SSystem::SXMLDocument* p = doc.GetChildAt(i);
        if (p->GetNodeType() == SSystem::SXMLDocument::nodeElement) {
            return p;
        }
    }
    return nullptr;
}

void RunXML(ODContext& context, const BodyKind& kind, const uint8_t* pData, size_t nSize) {
    SSystem::SXMLDocument doc;
    doc.ReadBytes(pData, static_cast<uint32_t>(nSize));
    SSystem::SXMLDocument* pElement = FirstElement(doc);
    if (pElement == nullptr) {
        return;
    }
    ScriptTest::Held value(context, kind.make(context));
    if (value->ReadXML(&context, pElement) != 0) {
        return;
    }
    SSystem::SXMLDocument written;
    Check(value->WriteXML(&context, &written) == 0);
    ScriptTest::Held again(context, kind.make(context));
    Check(again->ReadXML(&context, &written) == 0);
    // Reals travel as decimal text with fewer digits than a double has;
    // everything else comes back exactly.
    if (value->IsIntegral() || value->m_idType != ODObject::typeNumber) {
        Check(BinaryBody(context, again.Get()) == BinaryBody(context, value.Get()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 1 || nSize > (1u << 20)) {
        return 0;
    }
    const BodyKind& kind = kKinds[pData[0] % kKindCount];
    ODContext context;
    if (kind.format == formatBinary) {
        RunBinary(context, kind, pData + 1, nSize - 1);
    } else {
        RunXML(context, kind, pData + 1, nSize - 1);
    }
    return 0;
}
