// The standard shader controller.
#include "common/composer/kinds/s3d_standard_shader_controller.h"

#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;
using SC = S3DSceneComposer;

// Implements a controller that holds one index, m_nShadingType, into two parallel tables of names
// and codes. Property calls read or set the index by name, and just before a draw OnBeforeDraw
// turns it into a code in the render context. SetString stores nothing but an index its search has
// found, so the table reads need no range check. A lambda run during static initialisation
// registers the class with MGLObject.
VSL_IMPLEMENT_DYNAMIC(S3DStandardShaderController, "MirelGL::S3DStandardShaderController",
                      S3DSceneComposer::Controller)

namespace {
VSLObject* NewStandardShaderController() {
    return static_cast<SC::Controller*>(new S3DStandardShaderController());
}
}  // namespace

// Initialising this constant performs the registration. It stays below VSL_IMPLEMENT_DYNAMIC so
// that m_RuntimeClass, which it reads and writes, is initialised first.
const bool g_bStandardShaderControllerRegistered = [] {
    S3DStandardShaderController::m_RuntimeClass.m_pfnCreateObject =
        MGLObject::RegisterNewObjectFunc(S3DStandardShaderController::m_RuntimeClass.m_pszClassName,
                                         &NewStandardShaderController);
    return true;
}();

// The order matches ShadingType and kShadingCodes, so an entry moved here has to move there too.
const char16_t* const S3DStandardShaderController::kShadingNames[3] = {u"no_shade", u"gouraud",
                                                                       u"phong"};
const uint32_t S3DStandardShaderController::kShadingCodes[3] = {0, 2, 4};

S3DStandardShaderController::S3DStandardShaderController() : Controller(u"standard_shader") {
    AppendProperty(u"shading_type", SC::typeString, 0x0D, u"シェーディング", nullptr, 0.0, 1.0);
    m_nCallbackFlags = callbackDraw;
}

S3DStandardShaderController::~S3DStandardShaderController() = default;

const char16_t* S3DStandardShaderController::GetString(int32_t nIndex) {
    return nIndex == propShadingType ? kShadingNames[m_nShadingType] : nullptr;
}

void S3DStandardShaderController::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex != propShadingType || pwszText == nullptr) {
        return;
    }
    for (int32_t i = 0; i < 3; ++i) {
        if (SString(kShadingNames[i]).CompareText(pwszText) == 0) {
            m_nShadingType = i;
            return;
        }
    }
}

bool S3DStandardShaderController::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    if (nIndex != propShadingType) {
        return false;
    }
    for (const char16_t* pwszName : kShadingNames) {
        choices.Add(new SString(pwszName));
    }
    return true;
}

const char16_t* S3DStandardShaderController::GetPageName(int32_t nPage) {
    return nPage == 0 ? u"標準シェーダー" : nullptr;
}

void S3DStandardShaderController::OnBeforeDraw(S3DScene*, int32_t, SC::ItemSerializer*,
                                               S3DRenderContextInterface* pContext, uint32_t,
                                               uint32_t) {
    if (pContext == nullptr) {
        return;
    }
    const uint64_t f = pContext->GetShadingFlag();
    // With phong chosen, a flag of 0x1203 becomes 0x1200 | 4 = 0x1204.
    pContext->SetShadingFlag((f & ~uint64_t(0xFF)) | kShadingCodes[m_nShadingType]);
}

}  // namespace MirelGL
