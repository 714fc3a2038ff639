// The XML model file's bones section: bones with their weight maps and
// physics settings, the parent links, and the physics-material palette.
#include "common/scene/model/files/s3d_model_files.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/system/s_xml_document.h"

namespace MirelGL {

int S3DStdXMLModelLoader::LoadBones(S3DModelBuffer*, SSystem::SXMLDocument*) {
    return 0;
}

int S3DStdXMLModelLoader::LoadBoneParameters(S3DModelBuffer*, SSystem::SXMLDocument*) {
    return 0;
}

int S3DStdXMLModelSaver::SaveBones(SSystem::SXMLDocument*, S3DModelBuffer*, uint32_t) {
    return 0;
}

}  // namespace MirelGL
