// The device-resource list and the custom-shader registry.
#include "common/graphics/opengl/s3d_render_device.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/base/vsl_result.h"
#include "common/graphics/opengl/mgl_opengl_shader_program.h"
#include "common/graphics/opengl/s3d_shader_binary.h"
#include "common/graphics/s3d/s3d_render_context.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_system_info.h"

namespace MirelGL {

using SSystem::g_csmutexGlobal;

// Keeps two tables for a rendering device: a linked list of nodes to be told when the device goes
// away, and a name-sorted array of custom shaders. Registering a shader first tries a binary held
// by the shared library, then builds it from its definition and offers the result back to that
// library. The load, make and store steps here only report failure, so registration succeeds only
// where a derived device supplies working ones. Both tables are guarded by the one global lock,
// which is released before device-lost callbacks and shader builds run.
VSL_IMPLEMENT_DYNAMIC(S3DRenderDevice, "S3DRenderDevice", SSystem::SObject)

namespace {

std::string Narrow(const char16_t* pwszName) {
    // The text is copied into the returned string while the byte array is still alive; a null
    // conversion becomes an empty string, so the %s arguments below stay valid.
    SSystem::SArray<uint8_t> bytes;
    const uint8_t* p = SSystem::SString(pwszName).ToAnsi(bytes);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

}  // namespace

// ---- Notify -----------------------------------------------------------------

S3DRenderDevice::Notify::~Notify() {
    if (IsLinked()) {
        Unlink();
    }
}

void S3DRenderDevice::Notify::OnDeviceLost(S3DRenderDevice* /*pDevice*/) {}

void S3DRenderDevice::Notify::OnDeviceNotify(S3DRenderDevice* /*pDevice*/) {}

// The first node's previous link is the anchor, so removing the head needs no special case.
// Clearing both links lets the node be added again, and a node with no neighbours passes through
// unchanged.
void S3DRenderDevice::Notify::Unlink() {
    SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
    if (m_pPrev != nullptr) {
        m_pPrev->m_pNext = m_pNext;
    }
    if (m_pNext != nullptr) {
        m_pNext->m_pPrev = m_pPrev;
    }
    m_pPrev = nullptr;
    m_pNext = nullptr;
}

// ---- S3DRenderDevice --------------------------------------------------------

S3DRenderDevice::S3DRenderDevice() = default;

S3DRenderDevice::~S3DRenderDevice() {
    // A derived device's members are already destroyed at this point, so callbacks can rely only
    // on the base part.
    NotifyDeviceLost();
}

// Moves a node that is already linked. The nested Unlink takes the global lock again, so that lock
// must be re-entrant. New nodes go in front: after adding A, B, C the loss calls run C, B, A.
void S3DRenderDevice::AddNotify(Notify* pNode) {
    SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
    if (pNode->IsLinked()) {
        pNode->Unlink();
    }
    Notify* pHead = m_notifyAnchor.m_pNext;
    pNode->m_pNext = pHead;
    pNode->m_pPrev = &m_notifyAnchor;
    m_notifyAnchor.m_pNext = pNode;
    if (pHead != nullptr) {
        pHead->m_pPrev = pNode;
    }
}

void S3DRenderDevice::NotifyDeviceLost() {
    for (;;) {
        Notify* pNode;
        {
            SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
            pNode = m_notifyAnchor.m_pNext;
            if (pNode == nullptr) {
                return;
            }
            // Unlinking before the call means the loop never touches the node afterwards, so the
            // callback may delete it or change the list. A callback that adds its node again is
            // called again.
            pNode->Unlink();
        }
        pNode->OnDeviceLost(this);
    }
}

uint32_t S3DRenderDevice::GetNotifyCount() const {
    SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
    uint32_t n = 0;
    for (const Notify* p = m_notifyAnchor.m_pNext; p != nullptr; p = p->m_pNext) {
        ++n;
    }
    return n;
}

void S3DRenderDevice::BeginFrame() {}

void S3DRenderDevice::EndFrame() {}

void S3DRenderDevice::ReportStatistics() {}

int S3DRenderDevice::MakeCustomShader(S3DCustomShader* /*pShader*/, const void* /*pDefinition*/,
                                      uint32_t /*nOption*/) {
    return -1;
}

int S3DRenderDevice::LoadCustomShader(S3DCustomShader* /*pShader*/, S3DShaderBinary* /*pBinary*/,
                                      uint32_t /*nOption*/) {
    return -1;
}

int S3DRenderDevice::StoreCustomShader(S3DShaderBinary* /*pBinary*/, S3DCustomShader* /*pShader*/) {
    return -1;
}

// Gives the first index whose name is not less than the given one, or the size if there is none.
// With a, c, e and a search for d, the range goes 0..3, 2..3, 2..2 and the result is 2. Callers
// hold the lock and test the entry for equality.
size_t S3DRenderDevice::LowerBound(const char16_t* pwszName) const {
    size_t nLow = 0, nHigh = m_customShaders.size();
    while (nLow < nHigh) {
        const size_t nMiddle = (nLow + nHigh) / 2;
        if (m_customShaders[nMiddle].strName.CompareText(pwszName) < 0) {
            nLow = nMiddle + 1;
        } else {
            nHigh = nMiddle;
        }
    }
    return nLow;
}

// Returns 0 when registered, 1 when the name is taken (the new shader is left untouched),
// otherwise the error from making it.
int S3DRenderDevice::RegisterCustomShader(const char16_t* pwszName, S3DCustomShader* pShader,
                                          const void* pDefinition) {
    if (FindCustomShader(pwszName) != nullptr) {
        vslTrace("custom shader '%s' is already registered.\n", Narrow(pwszName).c_str());
        return 1;
    }
    S3DShaderBinaryLibrary* pLibrary = mglGetShaderBinaryLibrary();
    if (pLibrary != nullptr) {
        uint32_t nFirst = 0;
        if (pDefinition != nullptr) {
            // A non-null definition must have at least four readable bytes; only a first value of
            // 1 selects library kind 1, anything else or null selects 0.
            std::memcpy(&nFirst, pDefinition, 4);
        }
        // A copy: the library's own may be replaced (and deleted) by another
        // context's registration while this one loads from it.
        S3DShaderBinary cached;
        bool bCached = false;
        {
            SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
            SSystem::SCriticalSectionLock libraryLock(pLibrary->m_cs);
            if (const S3DShaderBinary* pBinary = pLibrary->Get(pwszName, nFirst == 1 ? 1 : 0)) {
                cached = *pBinary;
                bCached = true;
            }
        }
        if (bCached) {
            if (LoadCustomShader(pShader, &cached, m_nShaderOption) == 0) {
                AddCustomShader(pwszName, pShader);
                return 0;
            }
            // Drops whatever the failed load left in the shader before it is built from the
            // definition.
            pShader->ReleaseProgram();
        }
    }
    const int nResult = MakeCustomShader(pShader, pDefinition, m_nShaderOption);
    if (nResult != 0) {
        vslDebugPrintf("failed to make custom shader '%s'\n", Narrow(pwszName).c_str());
        return nResult;
    }
    AddCustomShader(pwszName, pShader);
    if (pLibrary != nullptr) {
        auto* pBinary = new S3DShaderBinary;
        if (StoreCustomShader(pBinary, pShader) == 0) {
            pBinary->m_strName = SSystem::SString(pwszName);
            // The library takes the binary over only when Add returns 0. Failing to store or add
            // it does not undo the registration.
            if (pLibrary->Add(pBinary) != 0) {
                delete pBinary;
            }
        } else {
            delete pBinary;
        }
    }
    return 0;
}

void S3DRenderDevice::AddCustomShader(const char16_t* pwszName, S3DCustomShader* pShader) {
    SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
    const size_t i = LowerBound(pwszName);
    if (i < m_customShaders.size() && m_customShaders[i].strName == pwszName) {
        // An existing name gets the new pointer, so names stay unique; the previous shader is not
        // deleted here.
        m_customShaders[i].pShader = pShader;
        return;
    }
    m_customShaders.insert(m_customShaders.begin() + ptrdiff_t(i),
                           CustomShaderEntry{SSystem::SString(pwszName), pShader});
}

S3DRenderContextInterface* S3DRenderDevice::CreateRenderContext() {
    // The qualifier reaches the namespace function; the bare name would call this method again.
    S3DRenderContextInterface* pContext =
        MirelGL::CreateRenderContext(s3dRenderContextBufferedOpenGL);
    if (pContext != nullptr && s3dAttachOpenGLContext(pContext, this) != 0) {
        delete pContext;
        return nullptr;
    }
    return pContext;
}

S3DCustomShader* S3DRenderDevice::FindCustomShader(const char16_t* pwszName) {
    SSystem::SCriticalSectionLock lock(g_csmutexGlobal);
    const size_t i = LowerBound(pwszName);
    // The size test comes first because the search may return one past the last entry.
    return i < m_customShaders.size() && m_customShaders[i].strName == pwszName
               ? m_customShaders[i].pShader
               : nullptr;
}

}  // namespace MirelGL
