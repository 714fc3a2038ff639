// The VR device state record.
#include "common/composer/vr/s3d_vr_device_state.h"

#include <cstring>

namespace MirelGL {

// Keeps the lock of the VR device record and hands out its tracked and controller entries by
// checked index. The constructor allocates the lock, Lock and Unlock bracket access to the record,
// and the destructor frees it, so no thread may still hold the lock or wait for it by then.
S3DVRDeviceState::S3DVRDeviceState() {
    auto* pLock = new SSystem::SCriticalSection();
    std::memcpy(m_lockSlot, &pLock, sizeof pLock);
}

S3DVRDeviceState::~S3DVRDeviceState() {
    delete GetLock();
    std::memset(m_lockSlot, 0, sizeof m_lockSlot);
}

SSystem::SCriticalSection* S3DVRDeviceState::GetLock() const {
    SSystem::SCriticalSection* pLock = nullptr;
    std::memcpy(&pLock, m_lockSlot, sizeof pLock);
    return pLock;
}

void S3DVRDeviceState::Lock() {
    GetLock()->Lock();
    ++m_lockDepth;
}

void S3DVRDeviceState::Unlock() {
    // The depth changes only while the lock is held, so it drops before the release.
    --m_lockDepth;
    GetLock()->Unlock();
}

S3DVRPose* S3DVRDeviceState::GetTrackedPose(uint32_t i) {
    return i < kTrackedCount ? &m_trackedPoses[i] : nullptr;
}

S3DVRControllerState* S3DVRDeviceState::GetController(uint32_t c) {
    return c < kControllerCount ? &m_controllers[c] : nullptr;
}

int S3DVRDeviceState::GetRenderModel(S3DVRRenderModel* pModel, uint32_t nController) {
    if (m_pfnGetRenderModel == nullptr || pModel == nullptr || nController >= kControllerCount) {
        return 1;
    }
    return m_pfnGetRenderModel(this, pModel, nController);
}

}  // namespace MirelGL
