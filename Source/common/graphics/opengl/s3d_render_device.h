// A render device: the list of the resources that were made for it (each
// learns through its node when the device goes away) and the registry of
// its named custom shaders, where the program cache is consulted and fed.
#pragma once

#include <cstdint>
#include <vector>

#include "common/system/s_object.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class S3DCustomShader;
class S3DShaderBinary;
class S3DRenderContextInterface;

class QGX_EXPORT S3DRenderDevice : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(S3DRenderDevice)
public:
    // A device resource's node on its device's list.
    class QGX_EXPORT Notify {
    public:
        Notify() = default;
        // Unlinks the node (under the global critical section) when it is
        // still on a list.
        virtual ~Notify();
        Notify(const Notify&) = delete;
        Notify& operator=(const Notify&) = delete;

        // The device goes away: the resource drops what it made for it. The
        // node is off the list when this is called.
        virtual void OnDeviceLost(S3DRenderDevice* pDevice);
        // Reserved; does nothing.
        virtual void OnDeviceNotify(S3DRenderDevice* pDevice);

        // Joins the neighbours and clears both links (under the global
        // critical section).
        void Unlink();
        bool IsLinked() const { return m_pPrev != nullptr || m_pNext != nullptr; }

        Notify* m_pPrev = nullptr;
        Notify* m_pNext = nullptr;
    };

    S3DRenderDevice();
    // Tells every resource still listed that the device is lost.
    ~S3DRenderDevice() override;

    // Links the node at the head of the list (under the global critical
    // section).
    void AddNotify(Notify* pNode);
    // Unlinks every node and calls its OnDeviceLost, head first.
    void NotifyDeviceLost();
    // Nodes on the list.
    uint32_t GetNotifyCount() const;

    // A window's frame on this device (the window's producer hands the
    // device out): begin-frame before the frame is rendered, end-frame after
    // it, and the statistics that the window's frames-per-second report
    // prints once a second. A device without frames does nothing.
    virtual void BeginFrame();
    virtual void EndFrame();
    virtual void ReportStatistics();

    // The device's shader operations (the OpenGL context supplies them):
    // 0 on success.
    virtual int MakeCustomShader(S3DCustomShader* pShader, const void* pDefinition,
                                 uint32_t nOption);
    virtual int LoadCustomShader(S3DCustomShader* pShader, S3DShaderBinary* pBinary,
                                 uint32_t nOption);
    virtual int StoreCustomShader(S3DShaderBinary* pBinary, S3DCustomShader* pShader);

    // Registers a named shader: 0 registered (from the program cache when it
    // holds the name, else made from the definition, whose first 32-bit word
    // 1 selects cache key 1), 1 already registered, else MakeCustomShader's
    // error. The registry does not own the shaders.
    int RegisterCustomShader(const char16_t* pwszName, S3DCustomShader* pShader,
                             const void* pDefinition);
    void AddCustomShader(const char16_t* pwszName, S3DCustomShader* pShader);
    S3DCustomShader* FindCustomShader(const char16_t* pwszName);

    // A new off-screen render context that draws on this device, owned by
    // the caller; null when none can be made. Here: the buffered OpenGL
    // renderer (CreateRenderContext(s3dRenderContextBufferedOpenGL))
    // attached to the device, which only an OpenGL context takes.
    virtual S3DRenderContextInterface* CreateRenderContext();

    uint32_t m_nShaderOption = 0;

protected:
    Notify m_notifyAnchor;

    struct CustomShaderEntry {
        SSystem::SString strName;
        S3DCustomShader* pShader;
    };
    std::vector<CustomShaderEntry> m_customShaders;  // sorted by name

private:
    size_t LowerBound(const char16_t* pwszName) const;
};

}  // namespace MirelGL
