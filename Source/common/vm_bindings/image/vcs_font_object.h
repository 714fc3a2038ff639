// The VM font: the engine's font proxy as a VM object. It records the last
// style set (the two style values and a copy of the face name) so that a
// saved VM state sets it again after loading.
//
// Several VM threads may call natives on one font: every use of the engine
// font (setting a style replaces it) runs under the wrapper's font lock, and
// the natives hold the wrapper for their call, so that a release waits for
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "common/image/font/mgl_font.h"
#include "common/system/s_string.h"
#include "common/vm/vcs_object.h"
#include "common/vm_bindings/image/vcs_object_calls.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

// The 16-byte style record in VM memory.
struct VMFontStyle {
    uint32_t m_nStyles;
    int32_t m_nSize;
    uint64_t m_pFace;  // VM pointer to the face name, or 0
};
static_assert(sizeof(VMFontStyle) == 16, "a VM font style is 16 bytes");

class QGX_EXPORT FontObject : public Object, public MirelGL::MGLFont {
    VSL_DECLARE_DYNAMIC(FontObject)
public:
    using Object::operator new;
    using Object::operator delete;

    FontObject() = default;
    ~FontObject() override;

    const char16_t* GetVMClassName() const override { return u"MirelGL::Font"; }

    // Records the style (flag, values, a copy of the face name), points the
    // record at the copy and sets it on the proxy.
    // Under the font lock.
    int SetStyle(const MirelGL::MGLFontStyle* pStyle) override;
    // The proxy's GetMetrics under the font lock.
    int GetMetrics(uint8_t* pBuffer, uint32_t nBufferSize, MirelGL::MGLGlyphMetrics* pMetrics,
                   uint32_t nCode) override;

    const std::shared_ptr<ObjectCallGate>& CallGate() const { return m_gate; }
    // Waits for the natives that hold the font.
    void DetachFromVM(VirtualMachine* pVM, Context* pContext) override;

    // The flag (32 bits), the two values and the face name (a 32-bit unit
    // count, then the units).
    int SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    // Reads the same; with the flag's bit 0 set, sets the style again. 1 for
    // a short record or a face length beyond the bytes left.
    int LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;

    // Read under the font lock when another thread may set a style.
    bool IsStyleSet() const { return m_bStyleSet; }
    uint32_t GetStyleValue(int i) const { return m_nValues[i & 1]; }
    const SSystem::SString& GetFaceName() const { return m_strFace; }

private:
    bool m_bStyleSet = false;
    uint32_t m_nValues[2] = {0, 0};
    SSystem::SString m_strFace;
    std::mutex m_fontLock;
    std::shared_ptr<ObjectCallGate> m_gate = std::make_shared<ObjectCallGate>();
};

}  // namespace VCSMirel2

QGX_EXPORT_C const char16_t* vcs_nakedcall_MirelGL_Font_EnumerateFonts(VCSMirel2::Context* c,
                                                                       uint64_t* a);
QGX_EXPORT_C const char16_t* vcs_nakedcall_MirelGL_Font_SetStyle(VCSMirel2::Context* c,
                                                                 uint64_t* a);
QGX_EXPORT_C const char16_t* vcs_nakedcall_MirelGL_Font_GetMetrics(VCSMirel2::Context* c,
                                                                   uint64_t* a);
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_MirelGL_Font(VCSMirel2::Context* c,
                                                            uint32_t nClassIndex);
