// The VR device state: the record a host's VR layer fills with the head
// pose, the eye poses and projections, the poses of tracked devices and the
// state of two hand controllers, and that the VR items of the composer read.
// No VR runtime is called here: the host creates the record, keeps it alive
// while it is attached, writes it under its lock and answers GetRenderModel
// through the hook it installs.
//
// The byte offsets of the data are fixed (the static_asserts below): scale
// at 144, the lock at 156 with its depth at 180, the head pose at 184, the
// eye poses at 248 and 312, tracked devices 0 and 1 at 376 + 64 i,
// controllers 0 and 1 at 504 + 88 c and the eye projections at 688 + 24 e.
// Bytes 0 to 143 hold the host's part (hooks, a render context, its data).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/system/s_synchronism.h"

namespace MirelGL {

class S3DRenderContextInterface;
class S3DVertexBufferInterface;

// One pose: flags (bit 0 rotation valid, bit 1 position valid), a 3x4
// matrix row by row (the fourth column is not used), the position.
struct S3DVRPose {
    enum : uint32_t { poseRotationValid = 0x1, posePositionValid = 0x2 };
    uint32_t m_flags = 0;
    float m_matrix[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    float m_position[3] = {0, 0, 0};
};
static_assert(sizeof(S3DVRPose) == 64, "a pose record is 64 bytes");

// One controller: flags (bit 0 active) and the mask of pressed buttons
// (bit n = button n); the rest is the host's.
struct S3DVRControllerState {
    enum : uint32_t { controllerActive = 0x1 };
    uint32_t m_flags = 0;
    uint32_t m_reserved0 = 0;
    uint64_t m_buttons = 0;
    uint8_t m_reserved[72] = {};
};
static_assert(sizeof(S3DVRControllerState) == 88, "a controller record is 88 bytes");

// What GetRenderModel answers: kind 1 with flags bit 0 means a model is
// there; the vertex buffer stays the host's.
struct S3DVRRenderModel {
    int32_t m_kind = 0;
    int32_t m_flags = 0;
    S3DVertexBufferInterface* m_pModel = nullptr;
};

class QGX_EXPORT S3DVRDeviceState {
public:
    // The host's answer to GetRenderModel: 0 and the record filled, or not 0.
    using RenderModelHook = int (*)(S3DVRDeviceState* pDevice, S3DVRRenderModel* pModel,
                                    uint32_t nController);

    // Two tracked devices and two controllers are in the record.
    static constexpr uint32_t kTrackedCount = 2;
    static constexpr uint32_t kControllerCount = 2;

    // Fresh poses, inactive controllers, zero projections, scale 1, and a
    // lock of its own.
    S3DVRDeviceState();
    // Frees the lock.
    ~S3DVRDeviceState();
    S3DVRDeviceState(const S3DVRDeviceState&) = delete;
    S3DVRDeviceState& operator=(const S3DVRDeviceState&) = delete;

    // The device lock (reentrant); the depth counts the levels held.
    void Lock();
    void Unlock();
    uint32_t GetLockDepth() const { return m_lockDepth; }
    SSystem::SCriticalSection* GetLock() const;

    // The record of tracked device i or controller c; null for an index
    // other than 0 and 1 (the record holds no others).
    S3DVRPose* GetTrackedPose(uint32_t i);
    S3DVRControllerState* GetController(uint32_t c);

    // Through the host's hook: 0 when it filled the record; 1 without a
    // hook, a record or for a controller index other than 0 and 1.
    int GetRenderModel(S3DVRRenderModel* pModel, uint32_t nController);

    // ---- the host's part (bytes 0 to 143)
    RenderModelHook m_pfnGetRenderModel = nullptr;
    void* m_pHostData = nullptr;
    // The context the head-set's views are drawn with: the head-set camera
    // controller hands it to the renderer's projection operations.
    S3DRenderContextInterface* m_pRenderContext = nullptr;
    uint8_t m_hostReserved[120] = {};

    // ---- the fixed layout
    double m_modelScale = 1.0;  // scale of the controllers' render models
    uint32_t m_reserved0 = 0;
    // Holds a pointer to the lock the record owns (a native lock does not
    // fit the slot).
    uint8_t m_lockSlot[24] = {};
    uint32_t m_lockDepth = 0;
    S3DVRPose m_headPose;
    S3DVRPose m_eyePoses[2];
    S3DVRPose m_trackedPoses[kTrackedCount];
    S3DVRControllerState m_controllers[kControllerCount];
    uint32_t m_reserved1[2] = {};
    // Of each eye's six floats the first four are read.
    float m_eyeProjections[2][6] = {};
};

static_assert(offsetof(S3DVRDeviceState, m_modelScale) == 144);
static_assert(offsetof(S3DVRDeviceState, m_lockSlot) == 156);
static_assert(offsetof(S3DVRDeviceState, m_lockDepth) == 180);
static_assert(offsetof(S3DVRDeviceState, m_headPose) == 184);
static_assert(offsetof(S3DVRDeviceState, m_eyePoses) == 248);
static_assert(offsetof(S3DVRDeviceState, m_eyePoses) + sizeof(S3DVRPose) == 312);
static_assert(offsetof(S3DVRDeviceState, m_trackedPoses) == 376);
static_assert(offsetof(S3DVRDeviceState, m_controllers) == 504);
static_assert(offsetof(S3DVRDeviceState, m_eyeProjections) == 688);
static_assert(sizeof(float[6]) == 24);

// Holds the device lock for a scope.
class S3DVRDeviceLock {
public:
    explicit S3DVRDeviceLock(S3DVRDeviceState* pDevice) : m_pDevice(pDevice) { m_pDevice->Lock(); }
    ~S3DVRDeviceLock() { m_pDevice->Unlock(); }
    S3DVRDeviceLock(const S3DVRDeviceLock&) = delete;
    S3DVRDeviceLock& operator=(const S3DVRDeviceLock&) = delete;

private:
    S3DVRDeviceState* m_pDevice;
};

}  // namespace MirelGL
