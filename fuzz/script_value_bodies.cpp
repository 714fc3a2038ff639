// Reads arbitrary bytes as the body of a script value, binary or XML, then
// writes what was read and reads that again: both reads must agree. The
// first input byte picks the value kind and format from the table below;
// value kinds with bodies of their own add their rows there.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/script/od_array.h"
#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_number.h"
#include "common/script/od_reference.h"
#include "common/system/s_byte_buffer.h"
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

// Member tables hold records of any value kind, references hold one.
ODObject* MakeGenericObject(ODContext&) {
    return new Ondrel::ODGenericObject(nullptr);
}
ODObject* MakeDynamicObject(ODContext&) {
    return new Ondrel::ODDynamicObject(nullptr);
}
ODObject* MakeReference(ODContext& c) {
    return c.NewReference(nullptr);
}
ODObject* MakePointer(ODContext& c) {
    return c.NewPointer(nullptr, nullptr);
}

// Strings and arrays: a String's count and an array's length promise more
// than the bytes hold.
ODObject* MakeString(ODContext& c) {
    return c.NewString(SSystem::SString());
}
ODObject* MakeArray(ODContext& c) {
    return c.NewArray(Ondrel::kODArrayDefaultMaxLength, nullptr);
}

const BodyKind kKinds[] = {
    {"Number", formatBinary, MakeNumber},
    {"Number", formatXML, MakeNumber},
    {"Integer", formatBinary, MakeInteger},
    {"Integer", formatXML, MakeInteger},
    {"Boolean", formatBinary, MakeBoolean},
    {"Boolean", formatXML, MakeBoolean},
    {"GenericObject", formatBinary, MakeGenericObject},
    {"GenericObject", formatXML, MakeGenericObject},
    {"DynamicObject", formatBinary, MakeDynamicObject},
    {"DynamicObject", formatXML, MakeDynamicObject},
    {"Reference", formatBinary, MakeReference},
    {"Reference", formatXML, MakeReference},
    {"Pointer", formatBinary, MakePointer},
    {"Pointer", formatXML, MakePointer},
    {"String", formatBinary, MakeString},
    {"String", formatXML, MakeString},
    {"Array", formatBinary, MakeArray},
    {"Array", formatXML, MakeArray},
};
constexpr size_t kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

// Bodies are read from and written to memory files: values inside member
// tables and references are framed records, which need a seekable file.
void Fill(SSystem::SSmartBuffer& file, const uint8_t* pData, size_t nSize) {
    if (nSize != 0) {
        Check(file.Write(pData, static_cast<uint32_t>(nSize)) == nSize);
    }
    file.Seek(0, SSystem::SFILE_SEEK_BEGIN);
}

// The bytes of a value's binary body.
std::vector<uint8_t> BinaryBody(ODContext& context, ODObject* pValue) {
    SSystem::SSmartBuffer output;
    Check(pValue->WriteBinary(&context, &output) == 0);
    std::vector<uint8_t> bytes(static_cast<size_t>(output.GetLength()));
    output.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    if (!bytes.empty()) {
        Check(output.Read(bytes.data(), static_cast<uint32_t>(bytes.size())) == bytes.size());
    }
    return bytes;
}

void RunBinary(ODContext& context, const BodyKind& kind, const uint8_t* pData, size_t nSize) {
    ScriptTest::Held value(context, kind.make(context));
    SSystem::SSmartBuffer input;
    Fill(input, pData, nSize);
    if (value->ReadBinary(&context, &input) != 0) {
        return;
    }
    std::vector<uint8_t> written = BinaryBody(context, value.Get());
    ScriptTest::Held again(context, kind.make(context));
    SSystem::SSmartBuffer input2;
    Fill(input2, written.data(), written.size());
    Check(again->ReadBinary(&context, &input2) == 0);
    Check(input2.GetPosition() == input2.GetLength());
    Check(BinaryBody(context, again.Get()) == written);
}

// The text of an element tree.
SSystem::SString XMLText(SSystem::SXMLDocument& element) {
    SSystem::SString strText;
    element.ToString(strText);
    return strText;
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
    written.SetNodeType(SSystem::SXMLDocument::nodeElement);
    written.SetTag(u"value");
    Check(value->WriteXML(&context, &written) == 0);
    ScriptTest::Held again(context, kind.make(context));
    Check(again->ReadXML(&context, &written) == 0);
    if (value->m_idType > ODObject::typeBoolean) {
        // Containers: member names and texts that XML cannot carry as they
        // are come back changed once (reals once rounded to their decimal
        // text); from then on a write reads back to the same tree.
        SSystem::SXMLDocument rewritten;
        rewritten.SetNodeType(SSystem::SXMLDocument::nodeElement);
        rewritten.SetTag(u"value");
        Check(again->WriteXML(&context, &rewritten) == 0);
        ScriptTest::Held third(context, kind.make(context));
        Check(third->ReadXML(&context, &rewritten) == 0);
        SSystem::SXMLDocument thirdWritten;
        thirdWritten.SetNodeType(SSystem::SXMLDocument::nodeElement);
        thirdWritten.SetTag(u"value");
        Check(third->WriteXML(&context, &thirdWritten) == 0);
        Check(XMLText(thirdWritten) == XMLText(rewritten));
        return;
    }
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
