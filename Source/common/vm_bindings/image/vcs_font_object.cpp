#include "common/vm_bindings/image/vcs_font_object.h"

#include <cstring>
#include <vector>

#include "common/vm_bindings/vcs_native_frame.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::FontObject, "VCSMirel2::FontObject", VCSMirel2::Object,
                      MirelGL::MGLFont)

namespace VCSMirel2 {

FontObject::~FontObject() = default;

int FontObject::SetStyle(const MirelGL::MGLFontStyle* pStyle) {
    std::lock_guard<std::mutex> lock(m_fontLock);
    if (pStyle == nullptr) {
        return MGLFont::SetStyle(nullptr);
    }
    m_bStyleSet = true;
    m_nValues[0] = pStyle->nStyles;
    m_nValues[1] = uint32_t(pStyle->nSize);
    // The copy first: the record's name may be this very string.
    SSystem::SString strFace(pStyle->strFace != nullptr ? pStyle->strFace : u"");
    m_strFace = strFace;
    MirelGL::MGLFontStyle style = *pStyle;
    style.strFace = m_strFace.GetText();
    return MGLFont::SetStyle(&style);
}

int FontObject::GetMetrics(uint8_t* pBuffer, uint32_t nBufferSize,
                           MirelGL::MGLGlyphMetrics* pMetrics, uint32_t nCode) {
    std::lock_guard<std::mutex> lock(m_fontLock);
    return MGLFont::GetMetrics(pBuffer, nBufferSize, pMetrics, nCode);
}

void FontObject::DetachFromVM(VirtualMachine* pVM, Context* pContext) {
    {
        // A call inside may wait for the keepers' lock (the font stock's).
        KeepersLockGap gap;
        m_gate->CloseAndWait();
    }
    Object::DetachFromVM(pVM, pContext);
}

int FontObject::SaveState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    std::lock_guard<std::mutex> lock(m_fontLock);
    const uint32_t nLength = m_strFace.GetLength();
    const bool bOk = vcsWriteU32(pFile, m_bStyleSet ? 1 : 0) && vcsWriteU32(pFile, m_nValues[0]) &&
                     vcsWriteU32(pFile, m_nValues[1]) && vcsWriteU32(pFile, nLength);
    if (bOk && nLength != 0) {
        pFile->Write(m_strFace.GetText(), nLength * 2);
    }
    return 0;
}

int FontObject::LoadState(SSystem::SFileInterface* pFile, VirtualMachine*, Context*) {
    uint32_t nFlag, nStyles, nSize, nLength;
    if (!vcsReadU32(pFile, nFlag) || !vcsReadU32(pFile, nStyles) || !vcsReadU32(pFile, nSize) ||
        !vcsReadU32(pFile, nLength)) {
        return 1;
    }
    // The saved length must fit the bytes left before anything is made.
    if (nLength > 0x3FFFFFFF || uint64_t(nLength) * 2 > vcsRemainingBytes(pFile)) {
        return 1;
    }
    SSystem::SString strFace;
    if (nLength != 0) {
        std::vector<char16_t> units(nLength);
        if (pFile->Read(units.data(), nLength * 2) != nLength * 2) {
            return 1;
        }
        strFace.AssignText(units.data(), int(nLength));
    }
    if ((nFlag & 1) != 0) {
        MirelGL::MGLFontStyle style;
        style.nStyles = nStyles;
        style.nSize = int32_t(nSize);
        style.strFace = strFace.GetText();
        SetStyle(&style);
    }
    return 0;
}

}  // namespace VCSMirel2

using VCSMirel2::Context;
using VCSMirel2::VM_MAP_FAILED;

VCSMirel2::Object* vcs_new_object_MirelGL_Font(Context*, uint32_t) {
    return new VCSMirel2::FontObject();
}

const char16_t* vcs_nakedcall_MirelGL_Font_EnumerateFonts(Context* c, uint64_t* a) {
    if (VCSMirel2::vcsCheckPointer(c, a[0], sizeof(VCSMirel2::VMArrayRecord)) == VM_MAP_FAILED) {
        return u"invalid pointer for listFonts at Font::EnumerateFonts";
    }
    SSystem::SStringArray names;
    MirelGL::MGLFont::EnumerateFonts(names);
    if (VCSMirel2::vcsReturnTextList(c, a[0], names) == VM_MAP_FAILED) {
        return u"invalid pointer for listFonts at Font::EnumerateFonts";
    }
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Font_SetStyle(Context* c, uint64_t* a) {
    VCSMirel2::ObjectCall<VCSMirel2::FontObject> pFont(c, a[0]);
    if (!pFont) {
        return u"invalid this pointer at Font::SetStyle";
    }
    VCSMirel2::VMFontStyle vm{};
    if (VCSMirel2::vcsCopyFromVM(c, a[1], &vm, sizeof(vm)) == VM_MAP_FAILED) {
        return u"invalid pointer for style at Font::SetStyle";
    }
    // The face name: its start checked, read up to the end of its memory;
    // empty when it does not map (the engine then takes its default face).
    SSystem::SString strFace;
    VCSMirel2::vcsReadInputText(c, vm.m_pFace, strFace, 0);
    MirelGL::MGLFontStyle style;
    style.nStyles = vm.m_nStyles;
    style.nSize = vm.m_nSize;
    style.strFace = strFace.GetText();
    VCSMirel2::vcsSetResultInt(c, pFont->SetStyle(&style));
    return nullptr;
}

const char16_t* vcs_nakedcall_MirelGL_Font_GetMetrics(Context* c, uint64_t* a) {
    // A VM font is held for the call and answers under its font lock; any
    // other object whose cast gives a font is resolved as it is.
    VCSMirel2::ObjectCall<VCSMirel2::FontObject> held(c, a[0]);
    MirelGL::MGLFont* pFont = held ? static_cast<MirelGL::MGLFont*>(held.Get())
                              : held.Found()
                                  ? nullptr
                                  : VCSMirel2::vcsResolveObject<MirelGL::MGLFont>(c, a[0]);
    if (pFont == nullptr) {
        return u"invalid this pointer at Font::GetMetrics";
    }
    const uint64_t nBytes = VCSMirel2::vcsSlotCount(a[2]);
    const bool bBuffer =
        a[1] != 0 && VCSMirel2::vcsCheckPointer(c, a[1], nBytes) == VCSMirel2::VM_MAP_OK;
    if (VCSMirel2::vcsCheckPointer(c, a[3], sizeof(MirelGL::MGLGlyphMetrics)) == VM_MAP_FAILED) {
        return u"invalid pointer for metrics at Font::GetMetrics";
    }
    // The glyph is drawn into host memory (the font may wait for its lock)
    // and copied into VM memory after.
    std::vector<uint8_t> buffer(bBuffer ? size_t(nBytes) : 0);
    MirelGL::MGLGlyphMetrics metrics{};
    VCSMirel2::vcsCopyFromVM(c, a[3], &metrics, sizeof(metrics));
    const int n = pFont->GetMetrics(bBuffer ? buffer.data() : nullptr,
                                    bBuffer ? uint32_t(nBytes) : 0, &metrics, uint32_t(a[4]));
    if (bBuffer && nBytes != 0) {
        VCSMirel2::vcsCopyToVM(c, a[1], buffer.data(), nBytes);
    }
    if (a[3] != 0) {
        VCSMirel2::vcsCopyToVM(c, a[3], &metrics, sizeof(metrics));
    }
    VCSMirel2::vcsSetResultInt(c, n);
    return nullptr;
}
