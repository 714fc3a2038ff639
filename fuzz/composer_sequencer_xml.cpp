// Sequencer elements from outside: the input is read as an XML document
// whose first element is handed to ReadXML of every sequencer class (with
// the type codes that make them; the scalar one also in mode 3), then
// baked, evaluated at times from the input and at NaN, infinities and
// +-1e300 (commands in playback and in positioning), and written back.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/composer/s3d_composer_interpolators.h"
#include "common/composer/s3d_composer_step_sequencers.h"
#include "common/system/s_xml_document.h"

using namespace MirelGL;
using SSystem::SXMLDocument;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    // the times come from the first bytes, the document from the rest
    double times[12] = {0.0, NAN, INFINITY, -INFINITY, 1e300, -1e300, 0.5, -7.25};
    size_t nOffset = 0;
    for (int i = 8; i < 12 && nOffset + 8 <= nSize; ++i, nOffset += 8) {
        std::memcpy(&times[i], pData + nOffset, 8);
    }
    SXMLDocument document;
    document.ReadBytes(pData + nOffset, static_cast<uint32_t>(nSize - nOffset));
    SXMLDocument* pElement = nullptr;
    for (uint32_t i = 0; i < document.GetChildCount(); ++i) {
        SXMLDocument* p = document.GetChildAt(i);
        if (p != nullptr && p->GetNodeType() == SXMLDocument::nodeElement) {
            pElement = p;
            break;
        }
    }
    if (pElement == nullptr) {
        return 0;
    }
    for (int32_t nType : {0, 1, 2, 4, 6, 7, 8, 9, 10, 11, 13, 14, 15}) {
        std::unique_ptr<S3DSceneComposer::Sequencer> p(
            S3DSceneComposer::Sequencer::CreateSequencer(nType));
        if (p == nullptr) {
            continue;
        }
        if (nType == 6 && (nSize & 1) != 0) {
            p->SetMode(S3DSceneComposer::modeSpline);
        }
        p->ReadXML(*pElement, nType);
        double values[16];
        for (double t : times) {
            p->MatrixAt(t);
            p->VectorAt(t);
            p->RealAt(t);
            p->IntegerAt(t);
            p->BooleanAt(t);
            p->StringAt(t, 0);
            p->PoseAt(t);
            p->ValueAt(values, sizeof(values), t);
            p->ValueAt(values, 32, t);
        }
        p->StringAt(times[8], 1);
        p->LinkReferences(nullptr, nullptr, 1);
        if (p->GetKeyCount() > 0) {
            p->RemoveKey(static_cast<int32_t>(nSize % static_cast<size_t>(p->GetKeyCount())));
        }
        p->Bake();
        for (double t : times) {
            p->MatrixAt(t);
            p->VectorAt(t);
            p->RealAt(t);
        }
        SXMLDocument out;
        out.SetNodeType(SXMLDocument::nodeElement);
        out.SetTag(u"sequencer");
        p->WriteXML(out, nType);
        SSystem::SString strText;
        out.ToString(strText);
    }
    return 0;
}
