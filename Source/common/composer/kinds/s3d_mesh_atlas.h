// The atlas rectangle of the mesh controllers.
//
// A mesh controller places its texture coordinates inside a rectangle of
// an atlas image: a point with the coordinates (u, v) in 0..1 gets
// (x + u * width, y + v * height). The rectangle comes from an image
// resource of the owner item's composition, named by the controller's
// "uv_atlas" row: the image's place in the buffer it belongs to, in
// pixels. Without a name it is (0, 0, 1, 1), which leaves the coordinates
// as they are.
#pragma once

#include <cstdint>

#include "common/composer/s3d_scene_composer.h"
#include "common/system/s_array.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLImageObject;

struct QGX_EXPORT S3DMeshAtlas {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 1;
    int32_t height = 1;

    // (0, 0, 1, 1).
    void Reset();
    // The image's rectangle inside its buffer (GetBufferPosition of the
    // current buffer); (0, 0, 1, 1) when the image cannot answer or is null.
    void FromImage(MGLImageObject* pImage);
    // The rectangle for a controller's atlas name: (0, 0, 1, 1) for an empty
    // name; otherwise the image resource of that name in the resource
    // container of the controller's owner item's composition record. When
    // the owner, the record or the image is missing the rectangle stays as
    // it was.
    void Refresh(S3DSceneComposer::Controller* pController, const char16_t* pwszName);

    // Appends the names of the image resources of the composition of the
    // controller's owner item; nothing without an owner or record.
    static void ListImages(S3DSceneComposer::Controller* pController,
                           SSystem::SObjectArray<SSystem::SString>& names);
};

}  // namespace MirelGL
