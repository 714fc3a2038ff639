// The direct OpenGL renderer: targets, projection, camera, lights,
// environment, program choice, stereo views and 3D primitives.
#include "common/graphics/opengl/s3d_opengl_direct_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/image/mgl_image_object.h"
#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_default_shader.h"
#include "common/graphics/opengl/mgl_opengl_rendering_context.h"
#include "common/graphics/opengl/mgl_opengl_texture_buffer.h"
#include "common/graphics/opengl/mgl_opengl_vertex_buffer.h"
#include "common/graphics/opengl/mgl_opengl_vertex_variant_buffer.h"
#include "common/graphics/s3d/s3d_material.h"

// Keeps rendering state in the base context and turns it into OpenGL state for one of two paths, a
// shader program or the fixed-function pipeline. Setters store their values and, inside a 3D
// block, push them on through the Apply methods; Begin3DRenderer pushes the stored state as a
// whole. Geometry arrives as primitive lists or vertex buffers, and small unlit lists wait in a
// batch that must be flushed before the state it was queued under changes. When the target is a
// texture, m_bFlipped mirrors y in projection, camera and model-view together. Finish then reads
// the drawn texture back into its image.
VSL_IMPLEMENT_DYNAMIC(MirelGL::S3DOpenGLDirectlyRenderer, "S3DOpenGLDirectlyRenderer",
                      MirelGL::S3DRenderParameterContext)

namespace MirelGL {

namespace {

// Used as the model-view of the mesh batch, whose positions are already in view space, and as the
// camera once a 3D block ends.
const float kDirectIdentity4[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The 3 x 4 rows of M x C^-1 for the environment matrix (C a rotation:
// its inverse is its transpose, which a camera with scale does not have,
// so it is inverted properly).
bool DirectInvert3(const double* m, double* out) {
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7],
                 i = m[8];
    const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    const double det = a * A + b * B + c * C;
    if (std::fabs(det) < 1e-300) {
        return false;
    }
    const double k = 1.0 / det;
    out[0] = A * k;
    out[1] = -(b * i - c * h) * k;
    out[2] = (b * f - c * e) * k;
    out[3] = B * k;
    out[4] = (a * i - c * g) * k;
    out[5] = -(a * f - c * d) * k;
    out[6] = C * k;
    out[7] = -(a * h - b * g) * k;
    out[8] = (a * e - b * d) * k;
    return true;
}

}  // namespace

// The fixed-function context has to exist before SelectProgram, which writes to it when no program
// is chosen. The flag goes both to the base class and to the copy that SelectProgram reads.
S3DOpenGLDirectlyRenderer::S3DOpenGLDirectlyRenderer() : m_pFixed(new MGLOpenGLRenderingContext) {
    S3DRenderParameterContext::SetShadingFlag(0x400);
    m_nShadingFlag = 0x400;
    SelectProgram();
}

// The batch counts are zeroed first, so geometry still queued is dropped instead of drawn while
// the renderer goes away.
S3DOpenGLDirectlyRenderer::~S3DOpenGLDirectlyRenderer() {
    m_nBatchQuads = 0;
    m_nMeshBatchVertices = 0;
    m_frameBuffer.Release();
    delete m_pFixed;
}

// The context is looked up at each call and not kept, so the renderer follows whichever is
// current. The result can be null, and callers test it before they issue GL calls.
MGLOpenGLContext* S3DOpenGLDirectlyRenderer::CurrentContext() const {
    return MGLOpenGLContext::GetCurrentContext();
}

// Null means no program, or a custom one that is not the default shader. Paints, lights and lists
// then take their fixed-function branch.
MGLOpenGLDefaultShader* S3DOpenGLDirectlyRenderer::DefaultProgram() const {
    return m_pProgram != nullptr ? vslDynamicCast<MGLOpenGLDefaultShader>(m_pProgram) : nullptr;
}

// ---- program choice ----------------------------------------------------------------------

void S3DOpenGLDirectlyRenderer::SelectProgram() {
    FlushPaintBatch();
    MGLOpenGLContext* pContext = CurrentContext();
    // The 64-bit flag word is split: the low half picks the variant, and both halves go to the
    // default shader.
    const uint32_t w1 = uint32_t(m_nShadingFlag), w2 = uint32_t(m_nShadingFlag >> 32);
    MGLOpenGLShaderProgram* pNew = nullptr;
    if (m_pCustomShader != nullptr) {
        pNew = vslDynamicCast<MGLOpenGLShaderProgram>(m_pCustomShader);
    } else if (pContext != nullptr && g_mglglSwitch.bGLSL) {
        const int nVariant = MGLOpenGLDefaultShader::SelectProgramVariant(
            w1, pContext->GetDefaultProgram(1) != nullptr,
            pContext->GetDefaultProgram(2) != nullptr);
        pNew = pContext->GetDefaultProgram(uint32_t(nVariant));
        if (pNew == nullptr) {
            pNew = pContext->GetDefaultProgram(0);
        }
    }
    // Besides a new choice, this catches a context in which other code has made a different
    // program current.
    if (pContext != nullptr && (pNew != m_pProgram || pContext->m_pCurrentProgram != pNew)) {
        if (pNew != nullptr) {
            auto* pDefault = vslDynamicCast<MGLOpenGLDefaultShader>(pNew);
            if (pDefault != nullptr) {
                // A program that cannot be started is dropped, and the fixed-function path takes
                // over.
                if (pDefault->BeginUse() != 0) {
                    pNew = nullptr;
                }
            } else if (!pContext->UseProgram(pNew)) {
                pNew = nullptr;
            }
        }
        if (pNew == nullptr) {
            pContext->UseProgram(nullptr);
            ResetFixed();
        } else if (m_pProgram == nullptr) {
            // Leaving the fixed-function path: its state goes.
            ResetFixed();
        }
        // Stored before the Apply calls, since they load their values into m_pProgram. The paint
        // matrices count as lost, because the new program has not received them.
        m_pProgram = pNew;
        m_bPaintMatrices = false;
        ApplyProjection();
        // Every program starts from an identity camera and no lights, so a
        // 3D block gets them back whatever program it switched to.
        if (m_bIn3D) {
            ApplyCamera();
            ApplyLights();
            ApplyEnvironment();
            ApplyOutline();
        }
    } else if (pContext == nullptr) {
        // Without a context the choice is just remembered. The Apply calls wait until a later
        // SelectProgram finds a context.
        m_pProgram = pNew;
    }
    if (MGLOpenGLDefaultShader* pDefault = DefaultProgram()) {
        // Passed on even when the program stayed the same, as the flags may have changed without
        // leading to another variant.
        pDefault->SetShadingFlag(w1, w2);
    } else {
        // The fixed path has no variants, so lighting and smoothing are read from the flags into
        // switches that ApplyLights and the fixed context use.
        m_bLighting = (w1 & 0x80) != 0;
        m_bSmoothing = (w1 & 0x400) != 0;
        m_pFixed->m_bLighting = m_bLighting ? 1 : 0;
        m_pFixed->m_bSmoothingAllowed = m_bSmoothing ? 1 : 0;
    }
}

// ---- targets ------------------------------------------------------------------------------

void S3DOpenGLDirectlyRenderer::ApplyViewport() {
    // The view rectangle in target coordinates becomes the GL viewport:
    // measured from the bottom in the window, from the texture's first row
    // (the image's top) when drawing into a texture.
    MGLRect rect = m_rectViewPort;
    // An empty rectangle keeps the previous viewport and view state.
    if (rect.width <= 0 || rect.height <= 0) {
        return;
    }
    int32_t glRect[4];
    if (m_bFlipped) {
        int32_t xOffset = 0, yOffset = 0;
        if (MGLOpenGLContext* pContext = CurrentContext()) {
            MGLRect place = {0, 0, 0, 0};
            // The image may occupy just a part of its texture, so the place of that part is added
            // to the rectangle.
            if (m_pTargetTextureImage != nullptr &&
                mglGetImageTexture(pContext, m_pTargetTextureImage, &place) != nullptr) {
                xOffset = place.x;
                yOffset = place.y;
            }
        }
        glRect[0] = xOffset + rect.x;
        glRect[1] = yOffset + rect.y;
    } else {
        // If the target's height is unknown, the rectangle's own bottom edge stands in for it,
        // which puts the viewport at GL row 0.
        int32_t nHeight = rect.y + rect.height;
        MGLImageBufferInfo info = {};
        if (m_pTarget != nullptr && m_pTarget->GetImageInfo(&info) == 0) {
            nHeight = info.height;
        }
        glRect[0] = rect.x;
        // In a window 600 high, a rectangle at y = 100 with height 200 starts at GL row 600 - 300
        // = 300.
        glRect[1] = nHeight - (rect.y + rect.height);
    }
    glRect[2] = rect.width;
    glRect[3] = rect.height;
    g_mglgl.glViewport(glRect[0], glRect[1], glRect[2], glRect[3]);
    mglCheckGLCall("glViewport");
    MGLOpenGLViewState& vs = m_viewState;
    vs.m_nWindowWidth = vs.m_nRenderWidth = rect.width;
    vs.m_nWindowHeight = vs.m_nRenderHeight = rect.height;
    std::memcpy(vs.m_viewport, glRect, sizeof glRect);
    vs.m_viewRect[0] = rect.x;
    vs.m_viewRect[1] = rect.y;
    vs.m_viewRect[2] = rect.width;
    vs.m_viewRect[3] = rect.height;
    vs.m_rLeft = float(rect.x);
    vs.m_rTop = float(rect.y);
    vs.m_rRight = float(rect.x + rect.width);
    vs.m_rBottom = float(rect.y + rect.height);
    vs.m_bSubRect = 0;
    vs.m_bRotated = 0;
    vs.m_rShiftX = vs.m_rShiftY = 0.0f;
}

// Directs drawing to a texture through the frame buffer when the image has one, otherwise to the
// window. The base class stores the images first, since the code below reads m_pTarget and
// m_pZBuffer. An incomplete frame buffer returns 1, but the target stays recorded, so
// DetachTargetImage still unbinds it.
int S3DOpenGLDirectlyRenderer::AttachTargetImage(MGLImageObject* pTarget, MGLImageObject* pZBuffer,
                                                 const MGLRect* pViewPort) {
    FlushPaintBatch();
    const int nBase = S3DRenderParameterContext::AttachTargetImage(pTarget, pZBuffer, pViewPort);
    if (nBase != 0) {
        return nBase;
    }
    MGLOpenGLContext* pContext = CurrentContext();
    m_pTargetTextureImage = nullptr;
    m_pDepthTextureImage = nullptr;
    int nResult = 0;
    MGLOpenGLTextureBuffer* pColor = nullptr;
    MGLOpenGLTextureBuffer* pDepth = nullptr;
    MGLImageBufferInfo info = {};
    // The image info is only asked for to confirm that the target is usable. The texture itself is
    // looked up next and can still be null, which leads to the window branch.
    const bool bTextureTarget = pContext != nullptr && g_mglglSwitch.bFrameBuffer &&
                                m_pTarget != nullptr && m_pTarget->GetImageInfo(&info) == 0;
    if (bTextureTarget) {
        MGLRect place = {0, 0, 0, 0};
        pColor = mglGetImageTexture(pContext, m_pTarget, &place);
        if (m_pZBuffer != nullptr) {
            MGLRect depthPlace = {0, 0, 0, 0};
            pDepth = mglGetImageTexture(pContext, m_pZBuffer, &depthPlace);
        }
    }
    if (pColor != nullptr) {
        m_frameBuffer.Attach(pColor, pDepth);
        // The status starts as a failure, so a frame buffer without a name is not queried and
        // counts as incomplete.
        GLenum nStatus = GL_FRAMEBUFFER_UNSUPPORTED;
        if (m_frameBuffer.GetName() != 0) {
            nStatus = g_mglgl.glCheckFramebufferStatus(GL_FRAMEBUFFER);
            mglCheckGLCall("glCheckFramebufferStatus");
        }
        if (nStatus != GL_FRAMEBUFFER_COMPLETE) {
            nResult = 1;
        }
        m_bFrameBufferInUse = true;
        m_pTargetTextureImage = m_pTarget;
        // The depth image is recorded only if it got a texture, because Finish reads back whatever
        // is recorded here.
        m_pDepthTextureImage = pDepth != nullptr ? m_pZBuffer : nullptr;
        m_bFlipped = true;
        if (!(m_arrayTargets.GetLength() == 0)) {
            // Passing the stored array back in skips the base call in SetTargetImageArray, which
            // then just attaches the textures.
            SetTargetImageArray(m_arrayTargets.GetData(), m_arrayTargets.GetLength());
        }
    } else {
        // Coming from a texture target, the frame buffer has to be released, or drawing meant for
        // the window would still go into the texture.
        if (m_bFrameBufferInUse && pContext != nullptr) {
            m_frameBuffer.Unbind();
            pContext->BindFrameBuffer(nullptr);
        }
        m_bFrameBufferInUse = false;
        m_bFlipped = false;
    }
    // The order counts: the projection is loaded into the program chosen first and uses the bounds
    // that ApplyViewport records.
    SelectProgram();
    ApplyViewport();
    ApplyProjection();
    return nResult;
}

// Finish runs while the texture images are still recorded and the frame buffer is in use, as
// otherwise the drawn pixels would not be read back. The members are cleared after that, including
// the view targets and the extra targets.
int S3DOpenGLDirectlyRenderer::DetachTargetImage() {
    FlushPaintBatch();
    Finish();
    MGLOpenGLContext* pContext = CurrentContext();
    if (m_bFrameBufferInUse && pContext != nullptr) {
        m_frameBuffer.DetachColorBuffers();
        m_frameBuffer.Unbind();
        pContext->BindFrameBuffer(nullptr);
    }
    m_bFrameBufferInUse = false;
    m_pTargetTextureImage = nullptr;
    m_pDepthTextureImage = nullptr;
    m_bFlipped = false;
    S3DRenderParameterContext::DetachTargetImage();
    m_bViewTargets = false;
    m_pViewTarget[0] = m_pViewTarget[1] = nullptr;
    m_pViewZBuffer[0] = m_pViewZBuffer[1] = nullptr;
    m_arrayTargets.SetCount(0);
    return 0;
}

// Both arrays need two entries when given. Null targets switch the separate views off, while null
// depth buffers alone leave the views without depth images.
void S3DOpenGLDirectlyRenderer::SetViewTargets(MGLImageObject* const* pTargets,
                                               MGLImageObject* const* pZBuffers) {
    m_bViewTargets = pTargets != nullptr;
    for (int i = 0; i < 2; ++i) {
        m_pViewTarget[i] = pTargets != nullptr ? pTargets[i] : nullptr;
        m_pViewZBuffer[i] = pZBuffers != nullptr ? pZBuffers[i] : nullptr;
    }
}

// Stores the extra colour targets and attaches their textures if a frame buffer is in use. Before
// that they are just kept, and AttachTargetImage attaches them later.
int S3DOpenGLDirectlyRenderer::SetTargetImageArray(MGLImageObject* const* pImages,
                                                   uint32_t nCount) {
    // AttachTargetImage passes the stored array itself. The comparison recognises this, so the
    // array is not assigned from its own contents.
    if (pImages != m_arrayTargets.GetData() || nCount != m_arrayTargets.GetLength()) {
        const int nBase = S3DRenderParameterContext::SetTargetImageArray(pImages, nCount);
        if (nBase != 0) {
            return nBase;
        }
    }
    MGLOpenGLContext* pContext = CurrentContext();
    if (!m_bFrameBufferInUse || pContext == nullptr) {
        return 0;
    }
    if ((m_arrayTargets.GetLength() == 0)) {
        m_frameBuffer.DetachColorBuffers();
        return 0;
    }
    std::vector<MGLOpenGLTextureBuffer*> buffers;
    for (uint32_t i = 0; i < m_arrayTargets.GetLength(); ++i) {
        MGLRect place = {0, 0, 0, 0};
        // The result is not filtered, so each buffer keeps the position of its image, and an image
        // without a texture leaves a null entry.
        buffers.push_back(mglGetImageTexture(pContext, m_arrayTargets[i], &place));
    }
    m_frameBuffer.AttachColorBuffers(buffers.data(), uint32_t(buffers.size()));
    return 0;
}

// ---- projection, camera, lights, environment -----------------------------------------------

void S3DOpenGLDirectlyRenderer::ApplyProjection() {
    FlushPaintBatch();
    MGLOpenGLViewState& vs = m_viewState;
    S3DCustomShader* pProgram = m_pProgram;
    float m[16];
    if (!m_bIn3D) {
        // 2D: orthographic over the view rectangle in target coordinates,
        // z over (-far, far); a texture target is drawn upside down through
        // the model-view, which the bounds mirror.
        const float n = float(-m_rFar), f = float(m_rFar);
        vs.m_bZRange = 1;
        vs.m_rNear = n;
        vs.m_rFar = f;
        // The mirrored bounds match the model-view that negates y. For a view from 0 to 600 the
        // bottom is 0 and the top -600, so the image's first row lands in the texture's first row.
        if (m_bFlipped) {
            mglMakeOrthoProjection(false, nullptr, vs.m_rRight, -vs.m_rTop, -vs.m_rBottom, n, f, 0,
                                   0, m, vs.m_rLeft);
        } else {
            mglMakeOrthoProjection(false, nullptr, vs.m_rRight, vs.m_rBottom, vs.m_rTop, n, f, 0, 0,
                                   m, vs.m_rLeft);
        }
        vs.LoadProjection(pProgram, m);
        vs.SetModelView(pProgram, m_bFlipped);
        return;
    }
    vs.m_bZRange = 1;
    vs.m_rNear = float(m_rNear);
    vs.m_rFar = float(m_rFar);
    // The screen centre is in target coordinates, while the projection needs it relative to the
    // view rectangle.
    const float cx = m_screen.xCenter - vs.m_rLeft;
    const float cyTop = m_screen.yCenter - vs.m_rTop;
    // On a flipped target the centre is measured from the opposite edge: with a height of 600, 200
    // from the top becomes 400.
    const float cy = m_bFlipped ? float(vs.m_nRenderHeight) - cyTop : cyTop;
    const float rFocal = float(double(m_screen.rDistance) * m_rZoom);
    if (m_bPerspective) {
        // A supplied matrix exists for two views. View 1 takes the second, while view 0 and the
        // unsplit view -1 take the first.
        vs.LoadProjectionWithShift(pProgram, m_perspective[m_nView == 1 ? 1 : 0], cx, cy, rFocal);
    } else if (m_screen.rDistance == 0.0f) {
        // A zero distance means parallel projection, where the zoom sets the width seen. For a
        // view from 0 to 800 with its centre at 400, a zoom of 2 gives bounds of -200 and 200. A
        // zero zoom counts as 1.
        const float k = m_rZoom != 0.0 ? float(1.0 / m_rZoom) : 1.0f;
        const float l = (vs.m_rLeft - m_screen.xCenter) * k;
        const float r = (vs.m_rRight - m_screen.xCenter) * k;
        const float t = (vs.m_rTop - m_screen.yCenter) * k;
        const float b = (vs.m_rBottom - m_screen.yCenter) * k;
        if (m_bFlipped) {
            mglMakeOrthoProjection(false, nullptr, r, -t, -b, vs.m_rNear, vs.m_rFar, 0, 0, m, l);
        } else {
            mglMakeOrthoProjection(false, nullptr, r, b, t, vs.m_rNear, vs.m_rFar, 0, 0, m, l);
        }
        vs.LoadProjection(pProgram, m);
    } else {
        vs.SetPerspectiveProjection(pProgram, rFocal, float(m_rDivisor), cx, cy);
    }
    vs.SetModelView(pProgram, m_bFlipped);
    // The loaded projection is kept for GetPerspectiveMatrix. The 2D branch returns earlier and
    // leaves this copy alone.
    m_bPerspectiveApplied = true;
    std::memcpy(m_appliedPerspective, vs.m_projection, sizeof m_appliedPerspective);
}

// Loads the world-to-view matrix into the default program. The fixed path has no use for it,
// because ApplyLights and ModelViewRows put the camera into their results themselves.
void S3DOpenGLDirectlyRenderer::ApplyCamera() {
    FlushPaintBatch();
    MGLOpenGLDefaultShader* pProgram = DefaultProgram();
    if (pProgram == nullptr) {
        return;
    }
    // This overwrites the identity camera that 2D paints rely on, so BindPaintPoints must load its
    // matrices again.
    m_bPaintMatrices = false;
    const double* c = m_camera;
    const double* p = m_cameraPosition;
    float rows[16];
    for (int i = 0; i < 3; ++i) {
        rows[4 * i + 0] = float(c[3 * i + 0]);
        rows[4 * i + 1] = float(c[3 * i + 1]);
        rows[4 * i + 2] = float(c[3 * i + 2]);
        // The fourth column is the rotated position, negated. With an identity rotation and a
        // camera at z = -10 it is 10, so the world origin lies 10 in front of the camera.
        rows[4 * i + 3] = float(-(c[3 * i + 0] * p[0] + c[3 * i + 1] * p[1] + c[3 * i + 2] * p[2]));
    }
    rows[12] = rows[13] = rows[14] = 0.0f;
    rows[15] = 1.0f;
    // Negating the second row mirrors view-space y for a texture target. ModelViewRows does the
    // same, and the two have to agree with the mirrored projection.
    if (m_bFlipped) {
        for (int j = 0; j < 4; ++j) {
            rows[4 + j] = -rows[4 + j];
        }
    }
    pProgram->SetCameraMatrix(rows);
}

// Rebuilds the light list from the stored arrays and hands it on. The program gets the list as it
// stands along with fog and shadow maps, while the fixed path first moves the lights into camera
// space. Rebuilding at each call matters, because that move changes the list in place.
void S3DOpenGLDirectlyRenderer::ApplyLights() {
    FlushPaintBatch();
    // The entry list: directional, point and spot, fog lights, then the
    // ambient sum and the ambient multiplier.
    m_lightList.clear();
    for (uint32_t i = 0; i < m_arrayDirectional.GetLength(); ++i) {
        m_lightList.push_back(m_arrayDirectional[i]);
    }
    for (uint32_t i = 0; i < m_arrayPoint.GetLength(); ++i) {
        m_lightList.push_back(m_arrayPoint[i]);
    }
    for (uint32_t i = 0; i < m_arrayFogLight.GetLength(); ++i) {
        m_lightList.push_back(m_arrayFogLight[i]);
    }
    // Black ambient light adds nothing and a white multiplier changes nothing, so neither takes up
    // an entry.
    if ((m_rgbAmbient & 0xFFFFFF) != 0) {
        m_lightList.push_back(AmbientLightEntry());
    }
    if ((m_rgbAmbientMultiplier & 0xFFFFFF) != 0xFFFFFF) {
        S3DLightEntry e;
        e.nKind = s3dLightAmbientMultiplier;
        e.rgbColor = m_rgbAmbientMultiplier & 0xFFFFFF;
        e.rStrength = 1.0f;
        m_lightList.push_back(e);
    }
    MGLOpenGLDefaultShader* pProgram = DefaultProgram();
    if (pProgram != nullptr) {
        pProgram->SetLights(m_lightList.data(), uint32_t(m_lightList.size()));
        pProgram->SetFog(m_bFog, m_rgbFog, float(m_rFogStart), float(m_rFogEnd));
        // Shadow maps: each entry to the first light with its key.
        uint32_t nSlot = 0;
        double inverse[9];
        // The shadow lookup starts from view-space positions, so it needs the way back to the
        // world: the inverse camera with the camera position as its fourth column.
        if (!DirectInvert3(m_camera, inverse)) {
            std::memcpy(inverse, m_camera, sizeof inverse);
        }
        float inverseRows[12];
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                inverseRows[4 * i + j] = float(inverse[3 * i + j]);
            }
            inverseRows[4 * i + 3] = float(m_cameraPosition[i]);
        }
        if (m_bFlipped) {
            // The mirrored camera's inverse: its second column negated.
            for (int i = 0; i < 3; ++i) {
                inverseRows[4 * i + 1] = -inverseRows[4 * i + 1];
            }
        }
        // At most two shadow maps are set. The slot number goes up only when a matching light was
        // found, so an entry without one uses up no slot.
        for (uint32_t s = 0; s < m_arrayShadow.GetLength() && nSlot < 2; ++s) {
            const S3DShadowMapEntry& shadow = m_arrayShadow[s];
            for (uint32_t l = 0; l < m_lightList.size(); ++l) {
                if (m_lightList[l].nIndex != shadow.nKey) {
                    continue;
                }
                MGLShadowMapParameters params;
                const auto* w = reinterpret_cast<const float*>(shadow.nParameter);
                std::memcpy(params.vLightPosition, w, sizeof params.vLightPosition);
                // The parameter block is read as floats. The rows of the orientation begin at
                // words 12, 16 and 4, in that order, and the two precision values are words 20 and
                // 21.
                std::memcpy(params.matOrientation, w + 12, 3 * sizeof(float));
                std::memcpy(params.matOrientation + 3, w + 16, 3 * sizeof(float));
                std::memcpy(params.matOrientation + 6, w + 4, 3 * sizeof(float));
                params.rErrorPrecision = w[20];
                params.rErrorSubPrecision = w[21];
                // The index l refers to the list just passed to SetLights, so both calls must use
                // the same order. The break after it keeps the map to the first matching light.
                pProgram->SetShadowMap(nSlot++, inverseRows, l, shadow.pImage, params);
                break;
            }
        }
        return;
    }
    // Fixed-function: positions and directions into camera space here.
    for (S3DLightEntry& e : m_lightList) {
        float p[3], d[3];
        for (int i = 0; i < 3; ++i) {
            // A position is taken relative to the camera before it is rotated. A direction is
            // rotated alone, as moving the camera does not change it.
            p[i] = float(m_camera[3 * i] * (e.vPosition[0] - m_cameraPosition[0]) +
                         m_camera[3 * i + 1] * (e.vPosition[1] - m_cameraPosition[1]) +
                         m_camera[3 * i + 2] * (e.vPosition[2] - m_cameraPosition[2]));
            d[i] = float(m_camera[3 * i] * e.vDirection[0] + m_camera[3 * i + 1] * e.vDirection[1] +
                         m_camera[3 * i + 2] * e.vDirection[2]);
        }
        std::memcpy(e.vPosition, p, sizeof p);
        std::memcpy(e.vDirection, d, sizeof d);
    }
    if (CurrentContext() == nullptr) {
        return;
    }
    m_pFixed->m_bLighting = m_bLighting ? 1 : 0;
    m_pFixed->SetLights(m_lightList.data(), uint32_t(m_lightList.size()));
    m_bFogCopy = m_bFog;
    m_rgbFogCopy = m_rgbFog;
    m_rFogNearCopy = float(m_rFogStart);
    // The scale is the inverse of the fog range: from 100 to 600 it is 0.002. An empty range gives
    // 0 instead of a division by zero.
    m_rFogScaleCopy = m_rFogEnd != m_rFogStart ? float(1.0 / (m_rFogEnd - m_rFogStart)) : 0.0f;
    if (m_bLighting) {
        m_pFixed->SetFog(m_rgbFog, float(m_rFogStart), float(m_rFogEnd));
    }
    // On this path fog is enabled only together with lighting.
    if (m_bFog && m_bLighting) {
        g_mglgl.glEnable(GL_FOG);
        mglCheckGLCall("glEnable(GL_FOG)");
    } else {
        g_mglgl.glDisable(GL_FOG);
        mglCheckGLCall("glDisable(GL_FOG)");
    }
    // The vertex shader object gets the same camera-space list. With fog off its range collapses
    // to the start value.
    m_vertexShader.SetLights(m_lightList.data(), uint32_t(m_lightList.size()));
    m_vertexShader.SetFogRange(m_rgbFog, m_rFogStart, m_bFog ? m_rFogEnd : m_rFogStart);
    m_vertexShader.m_bFog = m_bFog ? 1 : 0;
}

// Gives the default program its environment and refraction images. The environment matrix is
// multiplied by the inverse camera, so a view-space direction is first turned back into the world
// and then mapped. It therefore depends on the camera as well as on the stored matrix.
void S3DOpenGLDirectlyRenderer::ApplyEnvironment() {
    FlushPaintBatch();
    MGLOpenGLDefaultShader* pProgram = DefaultProgram();
    if (pProgram == nullptr) {
        return;
    }
    // The stored matrix M (3 x 4) with its 3 x 3 part replaced by M x C^-1.
    const S3DFloatMatrix& stored = m_environment[0].matrix;
    const auto* M = reinterpret_cast<const float*>(&stored);
    double inverse[9];
    // A camera that cannot be inverted is used as it is, so the matrix still gets defined values.
    if (!DirectInvert3(m_camera, inverse)) {
        std::memcpy(inverse, m_camera, sizeof inverse);
    }
    float env[12];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k) {
                s += double(M[4 * i + k]) * inverse[3 * k + j];
            }
            env[4 * i + j] = float(s);
        }
        // The fourth column is copied without the camera, as only the 3 x 3 part acts on
        // directions.
        env[4 * i + 3] = M[4 * i + 3];
    }
    if (m_environment[0].pImage != nullptr) {
        pProgram->SetGlobalEnvironment(m_environment[0].pImage, m_environment[0].nFlags, env);
    } else {
        pProgram->SetGlobalEnvironment(nullptr, 0, env);
    }
    if (m_environment[1].pImage != nullptr) {
        // The low byte of the flags counts from 0 and the program's types from 1. Type 4 alone
        // takes a ratio from the screen: a distance of 500 at zoom 1 gives 50.
        const uint32_t nType = (m_environment[1].nFlags & 0xFF) + 1;
        const float rRatio = nType == 4 ? float(double(m_screen.rDistance) * m_rZoom * 0.1) : 1.0f;
        pProgram->SetRefraction(m_environment[1].pImage, nType, rRatio);
    } else {
        pProgram->SetRefraction(nullptr, 0, 1.0f);
    }
}

// Passes on the border colour and coefficients along with the face and depth modes. These three
// come from m_state, so a caller has to update it first.
void S3DOpenGLDirectlyRenderer::ApplyOutline() {
    FlushPaintBatch();
    if (MGLOpenGLDefaultShader* pProgram = DefaultProgram()) {
        pProgram->SetOutlineState(m_state.rgbBorderColor, m_state.rBorderCoefficient1,
                                  m_state.rBorderCoefficient2);
        pProgram->SetFaceMode(m_state.nCulling);
        pProgram->SetDepthMode(m_state.nDepthTest);
    }
}

// The base class stores the values, and they reach GL at once only inside a 3D block. Outside, the
// 2D projection does not depend on them, and Begin3DRenderer picks them up later. The setters
// below follow the same pattern.
int S3DOpenGLDirectlyRenderer::SetProjectionScreen(const S3DProjectionScreen& screen, double rZoom,
                                                   double rDivisor) {
    const int n = S3DRenderParameterContext::SetProjectionScreen(screen, rZoom, rDivisor);
    if (m_bIn3D) {
        ApplyProjection();
    }
    return n;
}

// Prefers the matrix last loaded for 3D, which includes the centre shift and the mirroring of a
// texture target. Until one has been applied, the base class answers. The caller's array must hold
// 16 floats.
bool S3DOpenGLDirectlyRenderer::GetPerspectiveMatrix(float* pMatrix) {
    if (pMatrix == nullptr) {
        return false;
    }
    if (m_bPerspectiveApplied) {
        std::memcpy(pMatrix, m_appliedPerspective, sizeof m_appliedPerspective);
        return true;
    }
    return S3DRenderParameterContext::GetPerspectiveMatrix(pMatrix);
}

// A matrix for one view is stored even while another view is selected. The projection is then
// loaded again for the selected one.
void S3DOpenGLDirectlyRenderer::SetPerspectiveMatrix(uint32_t nView, const float* pMatrix,
                                                     bool bEnable) {
    S3DRenderParameterContext::SetPerspectiveMatrix(nView, pMatrix, bEnable);
    if (m_bIn3D) {
        ApplyProjection();
    }
}

void S3DOpenGLDirectlyRenderer::EnablePerspectiveMatrix(bool bEnable) {
    S3DRenderParameterContext::EnablePerspectiveMatrix(bEnable);
    if (m_bIn3D) {
        ApplyProjection();
    }
}

void S3DOpenGLDirectlyRenderer::SetCamera(const double* pMatrix, const double* pPosition) {
    S3DRenderParameterContext::SetCamera(pMatrix, pPosition);
    if (m_bIn3D) {
        ApplyCamera();
    }
}

void S3DOpenGLDirectlyRenderer::SetZClipRange(double rNear, double rFar) {
    S3DRenderParameterContext::SetZClipRange(rNear, rFar);
    if (m_bIn3D) {
        ApplyProjection();
    }
}

void S3DOpenGLDirectlyRenderer::SetLightEntries(const S3DLightEntry* pEntries, uint32_t nCount) {
    S3DRenderParameterContext::SetLightEntries(pEntries, nCount);
    if (m_bIn3D) {
        ApplyLights();
    }
}

// Shadow maps are tied to places in the light list, so the whole list is rebuilt to bind a new
// one.
int S3DOpenGLDirectlyRenderer::SetShadowMap(uint32_t nKey, MGLImageObject* pImage,
                                            const uint32_t* pParameter,
                                            MGLImageObject* pSecondImage) {
    const int n = S3DRenderParameterContext::SetShadowMap(nKey, pImage, pParameter, pSecondImage);
    if (m_bIn3D) {
        ApplyLights();
    }
    return n;
}

void S3DOpenGLDirectlyRenderer::SetFog(uint32_t rgbColor, double rStart, double rEnd) {
    S3DRenderParameterContext::SetFog(rgbColor, rStart, rEnd);
    // While fog is off the new values are just stored; EnableFog sends them on through
    // ApplyLights.
    if (m_bIn3D && m_bFog) {
        ApplyLights();
    }
}

void S3DOpenGLDirectlyRenderer::EnableFog(bool bEnable) {
    S3DRenderParameterContext::EnableFog(bEnable);
    if (m_bIn3D) {
        ApplyLights();
    }
}

void S3DOpenGLDirectlyRenderer::SetEnvironmentMappingImage(MGLImageObject* pImage,
                                                           uint32_t nFlags) {
    S3DRenderParameterContext::SetEnvironmentMappingImage(pImage, nFlags);
    if (m_bIn3D) {
        ApplyEnvironment();
    }
}

void S3DOpenGLDirectlyRenderer::SetEnvironmentMappingMatrix(const S3DFloatMatrix& matrix) {
    S3DRenderParameterContext::SetEnvironmentMappingMatrix(matrix);
    if (m_bIn3D) {
        ApplyEnvironment();
    }
}

// Fills the record by the index of its 32-bit words, so these numbers depend on the layout of
// S3DRenderingCapacity and must change with it. Without a current context the first existing one
// supplies the limits, and with none at all the general defaults remain.
void S3DOpenGLDirectlyRenderer::GetRenderingCapacity(S3DRenderingCapacity* pCapacity) {
    if (pCapacity == nullptr) {
        return;
    }
    *pCapacity = S3DRenderingCapacity();
    uint32_t* w = reinterpret_cast<uint32_t*>(pCapacity);
    w[2] = 1;    // lighting
    w[4] = 256;  // limit
    MGLOpenGLContext* pContext = CurrentContext();
    if (pContext == nullptr) {
        pContext = MGLOpenGLContext::GetFirstContext();
    }
    if (pContext == nullptr) {
        return;
    }
    w[5] = uint32_t(pContext->m_nMaxTextureSize);
    w[6] = uint32_t(pContext->m_nTextureUnitCount);
    // This light count holds for the fixed path. A default program found below replaces it with
    // its own, and variant 2 has the last word.
    w[7] = 8;
    w[8] = 0;
    uint32_t nCaps = 0;
    nCaps |= pContext->m_bNonPowerOf2 ? 1u : 0u;
    nCaps |= pContext->m_bElementIndexUint ? 2u : 0u;
    // Depth textures count only with a second texture unit.
    nCaps |= pContext->m_bDepthTexture && pContext->m_nTextureUnitCount > 1 ? 4u : 0u;
    nCaps |= pContext->m_bProgramBinaries ? 8u : 0u;
    if (g_mglglSwitch.bGLSL) {
        MGLOpenGLDefaultShader* pGouraud = pContext->GetDefaultProgram(1);
        MGLOpenGLDefaultShader* pPhong = pContext->GetDefaultProgram(2);
        // With programs in use, lighting is reported per variant, so the earlier value is cleared
        // before the bits are set.
        w[2] = 0;
        if (pGouraud != nullptr) {
            w[2] |= 1;
            w[7] = pGouraud->GetMaxLight();
        }
        if (pPhong != nullptr) {
            w[2] |= 2;
            nCaps |= 0x100;
            w[7] = pPhong->GetMaxLight();
            if (g_mglglSwitch.bFrameBuffer && pContext->m_nTextureUnitCount > 1) {
                w[2] |= 0x100;
                // Fewer than five texture units leave room for one shadow map, otherwise two, and
                // the program's own number caps both.
                w[8] = std::min(pContext->m_nTextureUnitCount < 5 ? 1u : 2u,
                                pPhong->GetShadowMapCount());
            }
        }
        nCaps |= g_mglglSwitch.bInstancedDraw ? 0x200u : 0u;
    }
    w[9] = nCaps;
}

// Selects the view to draw: 0 is right, 1 is left and -1 is not split. With separate view targets
// the matching image is attached, otherwise a stereo context switches its back buffer. Other
// numbers return 1 and leave the view as it was.
int S3DOpenGLDirectlyRenderer::SelectParallaxView(int32_t nView) {
    FlushPaintBatch();
    if (nView < -1 || nView > 1) {
        return 1;
    }
    // The view just drawn has to be read back before its target is replaced.
    if (m_bViewTargets && nView != m_nView) {
        Finish();
    }
    // Set before the attach, because that applies the projection and chooses the view's matrix by
    // m_nView.
    m_nView = nView;
    if (m_bViewTargets && nView >= 0) {
        // The images are copied to locals and set again after the attach, so the pairs survive
        // even if the members are cleared along the way, as DetachTargetImage does.
        MGLImageObject* pTargets[2] = {m_pViewTarget[0], m_pViewTarget[1]};
        MGLImageObject* pDepths[2] = {m_pViewZBuffer[0], m_pViewZBuffer[1]};
        const MGLRect rect = m_rectViewPort;
        AttachTargetImage(pTargets[nView], pDepths[nView], &rect);
        SetViewTargets(pTargets, pDepths);
        m_nView = nView;
    }
    MGLOpenGLContext* pContext = CurrentContext();
    if (pContext == nullptr) {
        return 0;
    }
    // A context without stereo buffers draws both views into its back
    // buffer: the switch is not issued (it would fail every frame).
    if (nView == -1) {
        if (!m_bFrameBufferInUse && pContext->m_bStereo) {
            g_mglgl.glDrawBuffer(GL_BACK);
            mglCheckGLCall("glDrawBuffer(GL_BACK)");
        }
    } else if (!(m_bViewTargets && m_pViewTarget[nView] != nullptr) && !m_bFrameBufferInUse &&
               pContext->m_bStereo) {
        g_mglgl.glDrawBuffer(nView == 0 ? GL_BACK_RIGHT : GL_BACK_LEFT);
        mglCheckGLCall(nView == 0 ? "glDrawBuffer(GL_BACK_RIGHT)" : "glDrawBuffer(GL_BACK_LEFT)");
    }
    // A view can have its own matrix, and a new target may have changed the mirroring, so both are
    // loaded again.
    if (m_bIn3D) {
        ApplyProjection();
        ApplyCamera();
    }
    return 0;
}

// Opens a 3D block. m_bIn3D is set first because SelectProgram and ApplyProjection branch on it.
// The Apply calls then push whatever the setters stored outside the block.
int S3DOpenGLDirectlyRenderer::Begin3DRenderer(uint64_t /*nFlags*/) {
    FlushPaintBatch();
    m_bIn3D = true;
    SelectProgram();
    ApplyProjection();
    ApplyCamera();
    ApplyLights();
    ApplyEnvironment();
    ApplyOutline();
    return 0;
}

// Geometry is flushed while the 3D state still holds. After that the camera returns to the
// identity that 2D painting expects, and the projection to orthographic.
int S3DOpenGLDirectlyRenderer::End3DRenderer(uint64_t /*nFlags*/) {
    FlushPaintBatch();
    Flush();
    m_bIn3D = false;
    if (MGLOpenGLDefaultShader* pProgram = DefaultProgram()) {
        pProgram->SetCameraMatrix(kDirectIdentity4);
    }
    ApplyProjection();
    return 0;
}

SSystem::SObject* S3DOpenGLDirectlyRenderer::GetRenderDevice(uint32_t, uint32_t) {
    return CurrentContext();
}

// A device cannot be assigned: drawing goes to whichever context is current, so this refuses with
// 1.
int S3DOpenGLDirectlyRenderer::SetRenderDevice(SSystem::SObject*, uint32_t, uint32_t) {
    return 1;
}

// ---- geometry sink ------------------------------------------------------------------------------

void S3DOpenGLDirectlyRenderer::SetShadingFlag(uint64_t nFlag) {
    S3DRenderParameterContext::SetShadingFlag(nFlag);
    m_nShadingFlag = nFlag;
    if (m_bIn3D) {
        SelectProgram();
    }
}

// Keeps the shader only if it is an OpenGL program. Another kind is treated like null, which
// brings the built-in choice back, and the result is 0 either way.
int S3DOpenGLDirectlyRenderer::SetCustomShader(SSystem::SObject* pShader) {
    S3DRenderParameterContext::SetCustomShader(pShader);
    m_pCustomShader =
        pShader != nullptr && vslDynamicCast<MGLOpenGLShaderProgram>(pShader) != nullptr ? pShader
                                                                                         : nullptr;
    if (m_bIn3D) {
        SelectProgram();
    }
    return 0;
}

SSystem::SObject* S3DOpenGLDirectlyRenderer::GetCustomShader() {
    return m_pCustomShader;
}

// Sets a uniform of the custom shader by name. It returns 1 without such a shader or a name, for a
// type above 8, for an unknown name and when the shader refuses the value.
int S3DOpenGLDirectlyRenderer::SetShaderParameter(const char16_t* pszName, uint32_t nType,
                                                  const void* pValues, uint32_t nCount) {
    auto* pShader =
        m_pCustomShader != nullptr ? vslDynamicCast<S3DCustomShader>(m_pCustomShader) : nullptr;
    if (pShader == nullptr || pszName == nullptr || nType > 8) {
        return 1;
    }
    const int nIndex = pShader->FindUniform(pszName);
    if (nIndex < 0) {
        return 1;
    }
    return pShader->SetUniform(nIndex, nType, pValues, nCount) == 0 ? 0 : 1;
}

void S3DOpenGLDirectlyRenderer::SetOffsetBorderColor(uint32_t rgbColor) {
    S3DRenderParameterContext::SetOffsetBorderColor(rgbColor);
    if (m_bIn3D) {
        ApplyOutline();
    }
}

void S3DOpenGLDirectlyRenderer::SetOffsetBorderCoefficient(float r1, float r2) {
    S3DRenderParameterContext::SetOffsetBorderCoefficient(r1, r2);
    if (m_bIn3D) {
        ApplyOutline();
    }
}

// The base class checks and stores the feature in m_state, and its nonzero result ends the call.
// The switch then sends on what changed. A feature it does not handle returns -1.
int S3DOpenGLDirectlyRenderer::SetOptionalFeature(uint32_t nFeature, uint32_t nArgument,
                                                  const void* pRecord, size_t nSize) {
    FlushPaintBatch();
    const int nBase =
        S3DRenderParameterContext::SetOptionalFeature(nFeature, nArgument, pRecord, nSize);
    if (nBase != 0) {
        return nBase;
    }
    switch (nFeature) {
        case s3dFeatureSwitch:
            // The sRGB switch takes effect at once, inside or outside a 3D block, since it belongs
            // to the context and not to the program.
            if (CurrentContext() != nullptr) {
                if (nArgument != 0) {
                    g_mglgl.glEnable(GL_FRAMEBUFFER_SRGB);
                    mglCheckGLCall("glEnable(GL_FRAMEBUFFER_SRGB)");
                } else {
                    g_mglgl.glDisable(GL_FRAMEBUFFER_SRGB);
                    mglCheckGLCall("glDisable(GL_FRAMEBUFFER_SRGB)");
                }
            }
            return 0;
        case s3dFeatureEnvironmentMap:
            if (m_bIn3D) {
                ApplyEnvironment();
            }
            return 0;
        case s3dFeatureOffsetBorder:
            if (m_bIn3D) {
                ApplyOutline();
            }
            return 0;
        case s3dFeatureCulling:
            // Face and depth modes go to the program straight away, while the environment and
            // border features wait for a 3D block.
            if (MGLOpenGLDefaultShader* pProgram = DefaultProgram()) {
                pProgram->SetFaceMode(m_state.nCulling);
            }
            return 0;
        case s3dFeatureDepthTest:
            if (MGLOpenGLDefaultShader* pProgram = DefaultProgram()) {
                pProgram->SetDepthMode(m_state.nDepthTest);
            }
            return 0;
        case s3dFeatureRenderState:
            // A render state record replaces both the flags and the shader, so the shader is
            // filtered as in SetCustomShader before the program is chosen again.
            m_nShadingFlag = m_state.nShadingFlag;
            m_pCustomShader =
                m_state.pCustomShader != nullptr &&
                        vslDynamicCast<MGLOpenGLShaderProgram>(m_state.pCustomShader) != nullptr
                    ? m_state.pCustomShader
                    : nullptr;
            SelectProgram();
            ApplyOutline();
            return 0;
        default:
            return -1;
    }
}

// Writes the current model-view transform as 4 x 4 rows with the translation in the fourth column.
// On a flipped target the second row is negated, matching ApplyCamera and the mirrored projection.
void S3DOpenGLDirectlyRenderer::ModelViewRows(float* pRows) const {
    double m[9], o[3];
    GetModelViewTransform(m, o);
    for (int i = 0; i < 3; ++i) {
        pRows[4 * i + 0] = float(m[3 * i + 0]);
        pRows[4 * i + 1] = float(m[3 * i + 1]);
        pRows[4 * i + 2] = float(m[3 * i + 2]);
        pRows[4 * i + 3] = float(o[i]);
    }
    pRows[12] = pRows[13] = pRows[14] = 0.0f;
    pRows[15] = 1.0f;
    if (m_bFlipped) {
        for (int j = 0; j < 4; ++j) {
            pRows[4 + j] = -pRows[4 + j];
        }
    }
}

int S3DOpenGLDirectlyRenderer::AddIndexedTriangleList(
    S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nTriangles, uint32_t nVertices,
    const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals, const float* pTexCoords,
    const S3DColorTransform* pColors, const uint32_t* pIndices) {
    // The limit keeps nTriangles * 3 within a signed 32-bit count: 715827882 triangles give
    // 2147483646 indices.
    if (nTriangles > 0x7FFFFFFFu / 3) {
        return s3dResultBadParameter;
    }
    return AddIndexedPrimitiveList(pMaterial, nPrimitiveFlags, 4, nTriangles * 3, nVertices,
                                   pPositions, pNormals, pTexCoords, pColors, pIndices);
}

int S3DOpenGLDirectlyRenderer::AddTriangleStrip(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                                uint32_t nTriangles,
                                                const S3DFloatVector4* pPositions,
                                                const S3DFloatVector4* pNormals,
                                                const float* pTexCoords,
                                                const S3DColorTransform* pColors) {
    if (nTriangles > 0x7FFFFFF0u) {
        return s3dResultBadParameter;
    }
    // A strip of n triangles has n + 2 vertices, so four triangles need six. There are no indices,
    // so both counts are the same, and the check above leaves room for the addition.
    return AddIndexedPrimitiveList(pMaterial, nPrimitiveFlags, 5, nTriangles + 2, nTriangles + 2,
                                   pPositions, pNormals, pTexCoords, pColors, nullptr);
}

// Takes in a list and either queues it or draws it at once. Without the default program the fixed
// path draws it. With it, small unlit triangle lists are moved to view space and joined, and the
// rest goes straight to DrawProgramList after the batch, so the drawing order is kept.
int S3DOpenGLDirectlyRenderer::AddIndexedPrimitiveList(
    S3DMaterial* pMaterial, uint32_t nPrimitiveFlags, uint32_t nKind, uint32_t nIndices,
    uint32_t nVertices, const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
    const float* pTexCoords, const S3DColorTransform* pColors, const uint32_t* pIndices) {
    FlushImageBatch();
    if (pMaterial == nullptr || pPositions == nullptr) {
        return s3dResultBadParameter;
    }
    if (CurrentContext() == nullptr) {
        return s3dResultFailed;
    }
    MGLOpenGLDefaultShader* pProgram = DefaultProgram();
    if (pProgram == nullptr) {
        FlushMeshBatch();
        return DrawFixedPrimitives(pMaterial, nKind, nIndices, nVertices, pPositions, pNormals,
                                   pTexCoords, pColors, pIndices);
    }
    // Without indices the vertices are taken in order, so their number is the count.
    const uint32_t nCount = pIndices != nullptr ? nIndices : nVertices;
    // The key gathers what a draw depends on besides its vertices. The material is kept by pointer
    // and read again at the flush, so it must last until then.
    MeshBatchKey key;
    key.pMaterial = pMaterial;
    key.nFlags = nPrimitiveFlags;
    ModelViewRows(key.rows);
    GetPaintColorEffect(&key.effect);
    key.nTransparency = GetPaintTransparency(0);
    key.nCulling = m_state.nCulling;
    key.nDepthTest = m_state.nDepthTest;
    key.bTexCoords = pTexCoords != nullptr;
    key.bColors = pColors != nullptr;
    const S3DSurfaceAttribute& front = pMaterial->m_face.attribute;
    // Unlit triangle lists with one material, transform and effect in a
    // row (the replayed 2D paints of a buffered renderer) go out as one.
    const bool bBatchable =
        nKind == 4 && pNormals == nullptr && !pMaterial->m_bBackEnabled &&
        (m_nShadingFlag & 0x80000) == 0 &&
        (front.nFlags & (0xFF | s3dSurfaceOffsetBorder | s3dSurfaceNormalTexture |
                         s3dSurfaceEnvironmentMapping | s3dSurfaceGlobalEnvironmentMapping)) == 0 &&
        nVertices <= kMeshBatchVertices && nCount <= kMeshBatchVertices * 3;
    if (!bBatchable) {
        FlushMeshBatch();
        DrawProgramList(pProgram, key, nKind, nCount, nVertices, pPositions, pNormals, pTexCoords,
                        pColors, pIndices);
        return s3dResultOk;
    }
    // The batch holds view-space positions: each list's model-view is
    // applied here, and the batch draws with the identity.
    float rows[16];
    // The transform is taken out of the key and an identity put in its place, so lists that differ
    // only in position compare as equal.
    std::memcpy(rows, key.rows, sizeof rows);
    std::memcpy(key.rows, kDirectIdentity4, sizeof key.rows);
    // A different key or too little room sends the waiting batch out first.
    if (m_nMeshBatchVertices != 0 &&
        (!(key == m_meshBatchKey) || m_nMeshBatchVertices + nVertices > kMeshBatchVertices)) {
        FlushMeshBatch();
    }
    // Indices are checked before anything is appended, so a bad list leaves the batch as it was.
    // An index past nVertices would otherwise reach into the next list's vertices.
    if (pIndices != nullptr) {
        for (uint32_t i = 0; i < nCount; ++i) {
            if (pIndices[i] >= nVertices) {
                return s3dResultBadParameter;
            }
        }
    }
    if (m_nMeshBatchVertices == 0) {
        m_meshBatchKey = key;
    }
    const uint32_t nBase = m_nMeshBatchVertices;
    for (uint32_t v = 0; v < nVertices; ++v) {
        const S3DFloatVector4& p = pPositions[v];
        m_meshBatchPositions.push_back(
            S3DFloatVector4{rows[0] * p.x + rows[1] * p.y + rows[2] * p.z + rows[3],
                            rows[4] * p.x + rows[5] * p.y + rows[6] * p.z + rows[7],
                            rows[8] * p.x + rows[9] * p.y + rows[10] * p.z + rows[11], 1.0f});
    }
    // Whether coordinates and colours exist is part of the key, so within a batch these arrays are
    // either empty or as long as the positions.
    if (pTexCoords != nullptr) {
        m_meshBatchTexCoords.insert(m_meshBatchTexCoords.end(), pTexCoords,
                                    pTexCoords + size_t(nVertices) * 2);
    }
    if (pColors != nullptr) {
        m_meshBatchColors.insert(m_meshBatchColors.end(), pColors, pColors + nVertices);
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        // Indices are moved up by the vertices already queued: with 4 in the batch, index 2
        // becomes 6.
        m_meshBatchIndices.push_back(nBase + (pIndices != nullptr ? pIndices[i] : i));
    }
    m_nMeshBatchVertices += nVertices;
    // Set at queueing, so Finish knows that there is something to read back. A new way of drawing
    // has to set it too.
    m_bDrawn = true;
    return s3dResultOk;
}

// Draws the queued lists as one triangle list under the key they share. If the default program or
// the context is gone, they are discarded.
void S3DOpenGLDirectlyRenderer::FlushMeshBatch() {
    if (m_nMeshBatchVertices == 0) {
        return;
    }
    const uint32_t nVertices = m_nMeshBatchVertices;
    // Zeroed before drawing because DrawProgramList may call ApplyCamera, which flushes again; the
    // nested call then returns at once. The arrays are cleared after the draw, since it still
    // reads them.
    m_nMeshBatchVertices = 0;
    MGLOpenGLDefaultShader* pProgram = DefaultProgram();
    if (pProgram != nullptr && CurrentContext() != nullptr) {
        DrawProgramList(pProgram, m_meshBatchKey, 4, uint32_t(m_meshBatchIndices.size()), nVertices,
                        m_meshBatchPositions.data(), nullptr,
                        m_meshBatchKey.bTexCoords ? m_meshBatchTexCoords.data() : nullptr,
                        m_meshBatchKey.bColors ? m_meshBatchColors.data() : nullptr,
                        m_meshBatchIndices.data());
    }
    m_meshBatchPositions.clear();
    m_meshBatchTexCoords.clear();
    m_meshBatchColors.clear();
    m_meshBatchIndices.clear();
}

// Draws a list in up to three passes: outline, back faces, front faces. Each pass sets its own
// face mode, model-view and material, so none may rely on what the last one left. The state comes
// from the key and not from the renderer, because a batch can be drawn after the renderer's state
// has moved on.
void S3DOpenGLDirectlyRenderer::DrawProgramList(
    MGLOpenGLDefaultShader* pProgram, const MeshBatchKey& key, uint32_t nKind, uint32_t nCount,
    uint32_t nVertices, const S3DFloatVector4* pPositions, const S3DFloatVector4* pNormals,
    const float* pTexCoords, const S3DColorTransform* pColors, const uint32_t* pIndices) {
    S3DMaterial* pMaterial = key.pMaterial;
    const uint32_t nPrimitiveFlags = key.nFlags;
    const float* rows = key.rows;
    // After 2D painting the program still holds the identity camera, so the real one goes back
    // before lights and shadows depend on it.
    if (m_bPaintMatrices) {
        ApplyCamera();
    }
    m_bPaintMatrices = false;
    pProgram->SetDepthMode(key.nDepthTest);
    pProgram->BeginDrawing();
    S3DColorTransform effect = key.effect;
    const S3DSurfaceAttribute& front = pMaterial->m_face.attribute;
    // Outline pass: the back faces pushed out by the border offset.
    const bool bOutline =
        (m_nShadingFlag & 0x80000) != 0 || (front.nFlags & s3dSurfaceOffsetBorder) != 0;
    if (bOutline) {
        pProgram->SetFaceMode(0);
        pProgram->SetModelViewMatrix(rows, 1);
        // rows[11] is the view-space depth of the model's origin.
        pProgram->SetOutline(rows[11], true, &effect, &front);
        pProgram->BindMaterial(pMaterial, true, 0xFF, 0,
                               uint32_t(s3dSurfaceSingleSide) | uint32_t(s3dSurfaceTextureTriming),
                               0);
        pProgram->DrawPrimitiveList(nPrimitiveFlags, nKind, nCount, nVertices, pPositions, pNormals,
                                    pTexCoords, pColors, pIndices);
        // The outline must be switched off again, or the next passes would be pushed out and
        // coloured as a border too. The effect is set once more after it for the same reason.
        pProgram->SetOutline(0.0f, false, nullptr, nullptr);
    }
    pProgram->SetEffect(&effect, key.nTransparency);
    if (pMaterial->m_bBackEnabled) {
        pProgram->SetFaceMode(0);
        pProgram->SetModelViewMatrix(rows, 1);
        pProgram->BindMaterial(pMaterial, true);
        // A normal texture on this side adds 0x400 to the list's flags. The front pass decides
        // this for itself, as the two sides have separate attributes.
        const uint32_t nBackFlags =
            (pMaterial->m_back.attribute.nFlags & s3dSurfaceNormalTexture) != 0 ? 0x400 : 0;
        pProgram->DrawPrimitiveList(nPrimitiveFlags | nBackFlags, nKind, nCount, nVertices,
                                    pPositions, pNormals, pTexCoords, pColors, pIndices);
    }
    // The front pass comes last and is the one that uses the caller's culling mode.
    pProgram->SetFaceMode(key.nCulling);
    pProgram->SetModelViewMatrix(rows, 0);
    pProgram->BindMaterial(pMaterial, false);
    m_bDrawn = true;
    const uint32_t nFrontFlags = (front.nFlags & s3dSurfaceNormalTexture) != 0 ? 0x400 : 0;
    pProgram->DrawPrimitiveList(nPrimitiveFlags | nFrontFlags, nKind, nCount, nVertices, pPositions,
                                pNormals, pTexCoords, pColors, pIndices);
}

// Draws a range of meshes from a vertex buffer. An OpenGL buffer is drawn directly, a variant
// buffer through the OpenGL buffer inside it, and others play their primitives back into this
// renderer. Despite its name, nMeshes is the end of the range.
int S3DOpenGLDirectlyRenderer::AddVertexBuffer(S3DMaterial* pMaterial, uint32_t nPrimitiveFlags,
                                               S3DVertexBufferInterface* pBuffer,
                                               uint32_t nFirstMesh, int32_t nMeshes,
                                               uint32_t nInstances, const float* pInstanceMatrices,
                                               const S3DColorTransform* pInstanceColors) {
    FlushPaintBatch();
    if (pBuffer == nullptr) {
        return s3dResultBadParameter;
    }
    auto* pOpenGL = vslDynamicCast<MGLOpenGLVertexBuffer>(pBuffer);
    // A render variant buffer over an OpenGL buffer: the shared buffer is
    // drawn with the variant's data and instances.
    S3DRenderVariantBuffer* pVariant = nullptr;
    if (pOpenGL == nullptr) {
        pVariant = vslDynamicCast<S3DRenderVariantBuffer>(pBuffer);
        S3DVertexBufferInterface* pInner =
            pVariant != nullptr ? pVariant->GetInnerBuffer() : nullptr;
        pOpenGL = pInner != nullptr ? vslDynamicCast<MGLOpenGLVertexBuffer>(pInner) : nullptr;
        // A variant over another kind of buffer is treated like a foreign buffer.
        if (pOpenGL == nullptr) {
            pVariant = nullptr;
        }
    }
    MGLOpenGLDefaultShader* pProgram = DefaultProgram();
    if (pOpenGL == nullptr || pProgram == nullptr || CurrentContext() == nullptr) {
        // Another kind of buffer, or no program: the buffer draws itself
        // into this context primitive by primitive.
        // The range is a first and an end mesh, as render buffers hand
        // their references and runs on (negative: to the last mesh).
        const int32_t nEnd = nMeshes;
        static_cast<void>(pMaterial);
        static_cast<void>(nPrimitiveFlags);
        // The buffer calls back into this renderer, so its lists take the usual way through
        // AddIndexedPrimitiveList and may be batched.
        return pBuffer->RenderBufferTo(this, 0, nFirstMesh, nEnd, nInstances, pInstanceMatrices,
                                       pInstanceColors);
    }
    if (m_bPaintMatrices) {
        ApplyCamera();
    }
    m_bPaintMatrices = false;
    pProgram->SetFaceMode(m_state.nCulling);
    pProgram->SetDepthMode(m_state.nDepthTest);
    pProgram->BeginDrawing();
    float rows[16];
    ModelViewRows(rows);
    S3DColorTransform effect;
    GetPaintColorEffect(&effect);
    const uint32_t nTransparency = GetPaintTransparency(0);
    m_bDrawn = true;
    const int32_t nEnd = nMeshes;
    if (pVariant == nullptr) {
        return pProgram->DrawVertexBuffer(rows, &effect, nTransparency, pOpenGL, nFirstMesh, nEnd,
                                          nInstances, pInstanceMatrices, pInstanceColors);
    }
    // The variant's data goes into the shared buffer, which no other thread
    // may change meanwhile; then its instance list is gathered.
    pOpenGL->WaitVariantDrawing();
    MGLOpenGLVertexVariantBuffer::ApplyVariantTo(pOpenGL, pVariant->GetVariantData(), nFirstMesh,
                                                 nEnd);
    const uint32_t nListed = pVariant->GetInstanceCount();
    m_variantMatrices.resize(size_t(nListed) * 16);
    m_variantColours.resize(nListed);
    // GetInstances may deliver fewer entries than were announced, so the count it returns is used
    // from here on.
    const uint32_t nGathered = nListed != 0
                                   ? pVariant->GetInstances(nullptr, m_variantMatrices.data(),
                                                            m_variantColours.data(), 0, nListed)
                                   : 0;
    const bool bGiven = nInstances != 0 && pInstanceMatrices != nullptr;
    // One list serves both draws below, so it is as long as the larger of them, and each entry
    // names the same variant.
    m_variantObjects.assign(std::max(nGathered, bGiven ? nInstances : 0u), pVariant);
    int nResult = 0;
    // The given instances first, showing the variant.
    if (bGiven || nGathered == 0) {
        nResult = pProgram->DrawVertexBuffer(
            rows, &effect, nTransparency, pOpenGL, nFirstMesh, nEnd, bGiven ? nInstances : 0,
            bGiven ? pInstanceMatrices : nullptr, bGiven ? pInstanceColors : nullptr,
            bGiven ? m_variantObjects.data() : nullptr);
    }
    if (nGathered != 0) {
        if (pProgram->IsVertexTextureMode()) {
            // Each instance's weights and bones come from its variant
            // through the meshes' float textures: one draw for all.
            nResult |= pProgram->DrawVertexBuffer(rows, &effect, nTransparency, pOpenGL, nFirstMesh,
                                                  nEnd, nGathered, m_variantMatrices.data(),
                                                  m_variantColours.data(), m_variantObjects.data());
        } else {
            // One draw an instance; every entry of the list shows this
            // variant, whose data the shared buffer holds already.
            for (uint32_t i = 0; i < nGathered; ++i) {
                // The loop steps through the gathered arrays with 16 floats for a matrix and one
                // entry for a colour. Results are joined by OR, so a failed draw still shows in
                // the result when later ones succeed.
                nResult |= pProgram->DrawVertexBuffer(
                    rows, &effect, nTransparency, pOpenGL, nFirstMesh, nEnd, 1,
                    m_variantMatrices.data() + size_t(i) * 16, m_variantColours.data() + i,
                    m_variantObjects.data() + i);
            }
        }
    }
    pOpenGL->LeaveVariantDrawing();
    return nResult;
}

// Sends out the batches, ends the program's drawing and calls glFlush, which starts the work
// without waiting for it. Without a default or custom program the fixed painting state is closed
// instead.
int S3DOpenGLDirectlyRenderer::Flush() {
    FlushPaintBatch();
    if (CurrentContext() == nullptr) {
        return 0;
    }
    if (MGLOpenGLDefaultShader* pProgram = DefaultProgram()) {
        pProgram->EndDrawing();
    } else if (m_pProgram != nullptr) {
        m_pProgram->EndDrawing();
    } else {
        EndPaintPrimitives();
    }
    m_bTextured = false;
    g_mglgl.glFlush();
    mglCheckGLCall("glFlush");
    return 0;
}

// Completes drawing to a texture: after the flush, colour and depth are read back into their
// images. m_bDrawn spares the costly transfer when nothing was drawn since the last call, and it
// is cleared for window targets too.
int S3DOpenGLDirectlyRenderer::Finish() {
    Flush();
    if (m_bDrawn && m_bFrameBufferInUse && CurrentContext() != nullptr) {
        if (m_pTargetTextureImage != nullptr) {
            m_pTargetTextureImage->ReadBackBufferInterface(bufferInterfaceOpenGLTexture);
        }
        if (m_pDepthTextureImage != nullptr) {
            m_pDepthTextureImage->ReadBackBufferInterface(bufferInterfaceOpenGLTexture);
        }
    }
    m_bDrawn = false;
    return 0;
}

}  // namespace MirelGL
