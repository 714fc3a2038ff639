// Object monitors.
// SEAM(monitors): entering always succeeds and leaving does nothing until
// the monitors are built.
#include "common/script/od_object.h"

namespace Ondrel {

int32_t ODObject::MonitorEnter(MonitorOwner*, ODContext*) {
    return 0;
}

bool ODObject::MonitorLeave(ODContext*) {
    return false;
}

int32_t ODObject::MonitorWait(ODContext*, int64_t) {
    return 1;
}

void ODObject::MonitorNotify() {}

void ODObject::MonitorNotifyAll(int32_t) {}

}  // namespace Ondrel
