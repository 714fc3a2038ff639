// The collector that resource enumerations hand their images and objects
// to (a scene's preloader, the composer's resource lists).
#pragma once

#include <cstdint>

#include "platform/core/qgx_export.h"

namespace SSystem {
class SObject;
}

namespace MirelGL {

class MGLImageObject;

class QGX_EXPORT S3DResourceCollector {
public:
    virtual ~S3DResourceCollector() = default;
    // An image in use, with the producer's value and a second word (0).
    virtual void CollectImage(MGLImageObject* pImage, intptr_t nValue, intptr_t nReserved) = 0;
    // Any other object in use, the same way.
    virtual void CollectObject(SSystem::SObject* pObject, intptr_t nValue, intptr_t nReserved) = 0;
};

}  // namespace MirelGL
