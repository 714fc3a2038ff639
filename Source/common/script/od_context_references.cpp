// The factories of references and pointers. They take over the target's
// reference.

#include "common/script/od_context.h"
#include "common/script/od_reference.h"

namespace Ondrel {

// Both factories first try the pool and retarget what they get there, and allocate a new object
// otherwise, so the caller gives up its reference to the target on either path.
ODReference* ODContext::NewReference(ODObject* pTarget) {
    ODObject* pPooled = TakePooled(ODObject::typeReference);
    if (pPooled != nullptr) {
        auto* pReference = static_cast<ODReference*>(pPooled);
        pReference->SetTarget(this, pTarget);
        return pReference;
    }
    auto* pReference = new ODReference(pTarget);
    if (pReference == nullptr) {
        ReleaseObject(pTarget);
    }
    return pReference;
}

ODPointer* ODContext::NewPointer(ODObject* pTarget, ODClass* pClass) {
    ODObject* pPooled = TakePooled(ODObject::typePointer);
    if (pPooled != nullptr) {
        auto* pPointer = static_cast<ODPointer*>(pPooled);
        pPointer->SetTarget(this, pTarget);
        // SetTarget is given the target alone, so the declared class has to be written separately
        // here; a newly built pointer gets it through the constructor instead.
        pPointer->m_declaredClass = pClass;
        return pPointer;
    }
    auto* pPointer = new ODPointer(pTarget, pClass);
    if (pPointer == nullptr) {
        ReleaseObject(pTarget);
    }
    return pPointer;
}

}  // namespace Ondrel
