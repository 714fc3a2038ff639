// The VM objects whose paint interface keeps the VM images that the paint
// natives attach to it as its target and depth image. The paint natives
// (image bindings) hand such a holder the images they attached; the holders
// are the paint context of the image bindings and the render contexts of the
// graphics bindings, which do not know each other.
#pragma once

#include "common/base/vsl_object.h"
#include "common/vm/vcs_object.h"

namespace VCSMirel2 {

// A holder answers a cast to this class (its DynamicCast returns this part)
// and keeps the images through KeptObjects, letting its target go when one
// of them goes first.
class PaintTargetHolder {
public:
    static inline VSLRuntimeClass m_RuntimeClass = {"VCSMirel2::PaintTargetHolder", nullptr,
                                                    nullptr};
    virtual ~PaintTargetHolder() = default;
    // The VM objects of the images attached now (null: none, or an image
    // that is no VM object); the ones kept before are let go.
    virtual void KeepTargetImages(Object* pTarget, Object* pZBuffer) = 0;
};

}  // namespace VCSMirel2
