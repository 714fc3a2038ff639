// Object monitors: the waiter node that a blocked thread keeps on its stack,
// and the bodies of the script methods "wait", "notify" and "notifyAll" of
// Object, in the form of native callbacks.
#pragma once

#include <cstdint>

#include "common/script/od_object.h"
#include "common/system/s_synchronism.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

// One thread blocked on an object's monitor: a manual-reset event, made
// unsignalled when the node is made and closed when it ends, chained into
// the object's waiter list.
class QGX_EXPORT ODObject::Monitor : public SSystem::SSignalEvent {
    VSL_DECLARE_DYNAMIC(Monitor)
public:
    enum Kind : int32_t {
        kindEnter = 0,   // waiting to enter the monitor
        kindNotify = 1,  // waiting for a notification
    };

    explicit Monitor(int32_t nKind);
    ~Monitor() override = default;
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    int32_t m_nKind;
    Monitor* m_pNext = nullptr;  // next node of the object's waiter list
};

// The script methods of Object, as native callbacks (the user data is not
// read; each returns nothing).
// "wait" ([timeout in ms]): the first argument's integer value, 0 (no limit)
// without one; raises "オブジェクトモニタを所有していません" when the calling
// context does not hold the monitor of this, and "タイムアウト時間が負数です"
// for a negative timeout.
QGX_EXPORT ODObject* ODMonitorWaitNative(ODContext* pContext, void* pUserData, ODObject* pThis,
                                         ODObject** ppArgs, int32_t nArgCount);
// "notify": wakes the latest waiter. Ownership is not checked.
QGX_EXPORT ODObject* ODMonitorNotifyNative(ODContext* pContext, void* pUserData, ODObject* pThis,
                                           ODObject** ppArgs, int32_t nArgCount);
// "notifyAll": wakes every waiter for a notification. Ownership is not
// checked.
QGX_EXPORT ODObject* ODMonitorNotifyAllNative(ODContext* pContext, void* pUserData, ODObject* pThis,
                                              ODObject** ppArgs, int32_t nArgCount);

}  // namespace Ondrel
