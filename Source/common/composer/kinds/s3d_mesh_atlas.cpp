/*
 * Finds the rectangle of an atlas image that a mesh controller maps its texture coordinates into.
 * The way leads from the controller to its owner item, to that item's composition record and to
 * the resources there; Refresh looks up one image by name on it and ListImages collects the names
 * on offer. FromImage then copies the place of the image found.
 */
#include "common/composer/kinds/s3d_mesh_atlas.h"

#include "common/composer/s3d_composer_composition.h"
#include "common/composer/s3d_composer_controller.h"
#include "common/composer/s3d_composer_item_serializer.h"
#include "common/image/mgl_geometry.h"
#include "common/image/mgl_image_object.h"

namespace MirelGL {

namespace {

S3DSceneComposer::CompositionInfo* AtlasOwnerInfo(S3DSceneComposer::Controller* pController) {
    S3DSceneComposer::ItemSerializer* pOwner =
        pController != nullptr ? pController->GetOwner() : nullptr;
    return pOwner != nullptr ? pOwner->GetCompositionInfo() : nullptr;
}

}  // namespace

void S3DMeshAtlas::Reset() {
    x = 0;
    y = 0;
    width = 1;
    height = 1;
}

void S3DMeshAtlas::FromImage(MGLImageObject* pImage) {
    MGLRect rect = {0, 0, 0, 0};
    // GetBufferPosition reports success with 0; only then is rect used.
    if (pImage == nullptr || pImage->GetBufferPosition(&rect, -1) != 0) {
        Reset();
        return;
    }
    x = rect.x;
    y = rect.y;
    width = rect.width;
    height = rect.height;
}

void S3DMeshAtlas::Refresh(S3DSceneComposer::Controller* pController, const char16_t* pwszName) {
    if (pwszName == nullptr || pwszName[0] == 0) {
        Reset();
        return;
    }
    S3DSceneComposer::CompositionInfo* pInfo = AtlasOwnerInfo(pController);
    MGLImageObject* pImage = pInfo != nullptr ? pInfo->m_resources.GetImage(pwszName) : nullptr;
    // A failed lookup must not reach FromImage, which would reset the rectangle on null.
    if (pImage != nullptr) {
        FromImage(pImage);
    }
}

void S3DMeshAtlas::ListImages(S3DSceneComposer::Controller* pController,
                              SSystem::SObjectArray<SSystem::SString>& names) {
    if (S3DSceneComposer::CompositionInfo* pInfo = AtlasOwnerInfo(pController)) {
        pInfo->m_resources.ListResourcesOfClass(names, &MGLImageObject::m_RuntimeClass);
    }
}

}  // namespace MirelGL
