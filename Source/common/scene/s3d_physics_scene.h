// The physics side of scene objects: the base that every scene item has
// between itself and MGLObject.
#pragma once

#include "common/sprite/mglx_object.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT S3DPhysicsScene {
public:
    class Object;
};

class QGX_EXPORT S3DPhysicsScene::Object : public MGLObject {
    VSL_DECLARE_DYNAMIC(S3DPhysicsScene::Object)
public:
    Object() = default;
    ~Object() override = default;

    // The physics object that stands for this one; none here.
    virtual SSystem::SObject* PhysicsQuery();
};

}  // namespace MirelGL
