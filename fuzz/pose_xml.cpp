// XML pose forms from outside: the first element of a random or mutated
// document read as a pose, used (every track and morph sampled, the pose
// laid onto a model made of its names, the model skinned and drawn, IK
// chains solved, the bone physics stepped and a key pose recorded from it:
// scene_eval_support.h), written, read again and written once more; the
// pose library's section is read, its first pose used (the next few only
// sampled), and written as well.
#include <cstddef>
#include <cstdint>

#include "common/scene/model/s3d_model_library.h"
#include "common/scene/pose/s3d_model_pose.h"
#include "common/system/s_xml_document.h"
#include "scene_eval_support.h"

using namespace MirelGL;
using SSystem::SXMLDocument;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > (1u << 20)) {
        return 0;
    }
    SXMLDocument document;
    document.ReadBytes(pData, static_cast<uint32_t>(nSize));
    SXMLDocument* pRoot = nullptr;
    for (uint32_t i = 0; i < document.GetChildCount() && pRoot == nullptr; ++i) {
        SXMLDocument* p = document.GetChildAt(i);
        if (p != nullptr && p->GetNodeType() == SXMLDocument::nodeElement) {
            pRoot = p;
        }
    }
    if (pRoot == nullptr) {
        return 0;
    }
    S3DModelPose pose;
    pose.ReadXML(*pRoot);
    fuzz_scene::EvalPose(pose);
    SXMLDocument written;
    written.SetNodeType(SXMLDocument::nodeElement);
    written.SetTag(u"pose");
    pose.WriteXML(written);
    S3DModelPose again;
    again.ReadXML(written);
    SXMLDocument second;
    second.SetNodeType(SXMLDocument::nodeElement);
    second.SetTag(u"pose");
    again.WriteXML(second);
    SSystem::SString text;
    second.ToString(text);
    // the same element as a library section of "pose" children
    S3DModelPoseLibrary library;
    library.ReadXML(pRoot);
    for (uint32_t i = 0; i < library.m_poses.GetLength() && i < fuzz_scene::kEvalMaxPoses; ++i) {
        if (S3DModelPose* pPose = library.m_poses.GetAt(i)->m_value) {
            if (i == 0) {
                fuzz_scene::EvalPose(*pPose);
            } else {
                fuzz_scene::EvalSamplePose(*pPose);
            }
        }
    }
    SXMLDocument section;
    section.SetNodeType(SXMLDocument::nodeElement);
    section.SetTag(u"poses");
    library.WriteXML(&section);
    return 0;
}
