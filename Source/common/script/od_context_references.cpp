// The factories of references and pointers. They take over the target's
// reference; until the reference and pointer values are in the library they
// release it and give null.

#include "common/script/od_context.h"

namespace Ondrel {

ODReference* ODContext::NewReference(ODObject* pTarget) {
    ReleaseObject(pTarget);
    return nullptr;
}

ODPointer* ODContext::NewPointer(ODObject* pTarget, ODClass*) {
    ReleaseObject(pTarget);
    return nullptr;
}

}  // namespace Ondrel
