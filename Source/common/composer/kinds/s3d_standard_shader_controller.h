// The standard shader controller ("standard_shader"): chooses how the item
// it is attached to is shaded (no lighting, lighting interpolated from the
// vertices, lighting per pixel). Just before the item draws it replaces the
// low byte of the render context's shading flag with the chosen code and
// keeps the bits above it; the flag is not restored after the draw.
#pragma once

#include <cstdint>

#include "common/composer/s3d_composer_controller.h"
#include "common/system/s_object.h"
#include "common/system/s_string.h"

namespace MirelGL {

class QGX_EXPORT S3DStandardShaderController : public S3DSceneComposer::Controller {
    VSL_DECLARE_DYNAMIC(S3DStandardShaderController)
public:
    enum : int32_t { propShadingType = 0 };
    enum ShadingType : int32_t { shadingNone = 0, shadingGouraud = 1, shadingPhong = 2 };
    // "no_shade", "gouraud", "phong".
    static const char16_t* const kShadingNames[3];
    // The shading flag's low-byte codes of the three types: 0, 2, 4.
    static const uint32_t kShadingCodes[3];

    // Sets callback flag 0x08: the owner passes the draw events only to
    // controllers that ask for them.
    S3DStandardShaderController();
    ~S3DStandardShaderController() override;

    const char16_t* GetString(int32_t nIndex) override;
    // The first type whose name equals the text exactly; others ignored.
    void SetString(int32_t nIndex, const char16_t* pwszText) override;
    bool ListChoices(int32_t nIndex, SSystem::SObjectArray<SSystem::SString>& choices) override;
    const char16_t* GetPageName(int32_t nPage) override;

    // Bits 0 to 7 of the render context's shading flag become the type's
    // code; bits 8 and up are kept.
    void OnBeforeDraw(S3DScene* pScene, int32_t nLayer, S3DSceneComposer::ItemSerializer* pItem,
                      S3DRenderContextInterface* pContext, uint32_t a, uint32_t b) override;

    int32_t GetShadingType() const { return m_nShadingType; }

private:
    int32_t m_nShadingType = shadingPhong;
};

}  // namespace MirelGL
