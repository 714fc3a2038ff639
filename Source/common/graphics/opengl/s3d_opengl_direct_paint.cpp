// The direct OpenGL renderer's 2D painting: clears, fills, images and
// image meshes as triangle fans and lists, with the paint functions as
// blend functions and the apply modes through the effect colours.
#include <algorithm>
#include <cstring>

#include "common/image/mgl_image_object.h"
#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_default_shader.h"
#include "common/graphics/opengl/mgl_opengl_rendering_context.h"
#include "common/graphics/opengl/s3d_opengl_direct_renderer.h"

namespace MirelGL {

namespace {

// Both values are compared with bits 16 to 23 of a paint flag word after it has been shifted down.
// The first lets the caller's colour parameter tint the image, the second makes the source blend
// through its own alpha.
constexpr uint32_t kPaintApplyMul = 0x82;
constexpr uint32_t kPaintApplyAlpha = 0x88;

// The paint points reach the program already in view space, so its camera gets this identity. The
// flip matrix below differs in the sign of y alone, and serves as the model-view when a texture
// target is drawn upside down.
const float kPaintIdentity4[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
const float kPaintFlip4[16] = {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

}  // namespace

// ---- steps ---------------------------------------------------------------------------

void S3DOpenGLDirectlyRenderer::SetPaintBlend(uint32_t nFlags) {
    MGLOpenGLContext* pContext = CurrentContext();
    if (pContext == nullptr) {
        return;
    }
    const uint32_t nApply = (nFlags >> 16) & 0xFF;
    const uint32_t nFunction = nFlags >> 24;
    // Without a function byte the paint goes over the target. Premultiplied colours enter with
    // factor one, while straight colours are scaled by their alpha here.
    GLenum nSource = nApply == kPaintApplyAlpha ? GL_SRC_ALPHA : GL_ONE;
    GLenum nDestination = GL_ONE_MINUS_SRC_ALPHA;
    uint8_t nState = nApply == kPaintApplyAlpha ? paintBlendStraight : paintBlendPremultiplied;
    switch (nFunction) {
        case 0x80:  // add
            nDestination = GL_ONE;
            nState = nSource == GL_ONE ? paintBlendAdditive : paintBlendAlphaAdditive;
            break;
        // The target is scaled by the source colour and the source adds nothing itself, so the
        // apply mode has no effect on the factors in this case or in the move case below.
        case 0x82:  // multiply
            nSource = GL_ZERO;
            nDestination = GL_SRC_COLOR;
            nState = paintBlendMultiply;
            break;
        case 0x88:  // move
            nSource = GL_ONE;
            nDestination = GL_ZERO;
            nState = paintBlendCopy;
            break;
        default:
            break;
    }
    if (!pContext->m_bBlendEnabled) {
        g_mglgl.glEnable(GL_BLEND);
        mglCheckGLCall("glEnable(GL_BLEND)");
        pContext->m_bBlendEnabled = true;
    }
    // Comparing nState alone is enough because each state value stands for exactly one pair of
    // factors. A new pair needs a state value of its own, or the switch to it could be skipped.
    if (pContext->m_nBlendMode != nState) {
        g_mglgl.glBlendFunc(nSource, nDestination);
        mglCheckGLCall("glBlendFunc");
        pContext->m_nBlendMode = nState;
    }
    // Painted shapes may have either winding, since an affine or the upside-down texture target
    // can mirror them. With culling left on, such a shape could vanish.
    if (pContext->m_nCullMode != 1) {
        g_mglgl.glDisable(GL_CULL_FACE);
        mglCheckGLCall("glDisable(GL_CULL_FACE)");
        pContext->m_nCullMode = 1;
        pContext->m_bCullDisabled = 1;
    }
    // Depth: 1 off, 2 test and write, 3 test without write.
    const uint32_t nDepth = (nFlags & paintWithZOrder) == 0          ? 1u
                            : (nFlags & paintWithZOrderNoWrite) != 0 ? 3u
                                                                     : 2u;
    // The no-write flag is consulted only when the z-order flag test has passed. Without z-order
    // both the test and the writes go off, so a flat paint leaves the depth buffer as it was.
    if (pContext->m_nDepthMode != nDepth) {
        if (nDepth == 1) {
            g_mglgl.glDisable(GL_DEPTH_TEST);
            mglCheckGLCall("glDisable(GL_DEPTH_TEST)");
            g_mglgl.glDepthMask(GL_FALSE);
            mglCheckGLCall("glDepthMask(GL_FALSE)");
        } else {
            g_mglgl.glEnable(GL_DEPTH_TEST);
            mglCheckGLCall("glEnable(GL_DEPTH_TEST)");
            // Equality passes, so a later paint at the same z covers an earlier one.
            g_mglgl.glDepthFunc(GL_LEQUAL);
            mglCheckGLCall("glDepthFunc(GL_LEQUAL)");
            g_mglgl.glDepthMask(nDepth == 2 ? GL_TRUE : GL_FALSE);
            mglCheckGLCall("glDepthMask");
        }
        pContext->m_nDepthMode = nDepth;
    }
}

// Builds the multiply and add colours for a paint. A texture is multiplied by the colour and gets
// no adder. A plain fill takes its colour as the adder, and its multiplier is what the alpha
// leaves over: 0x80FF0000 gives g = 127, so multiply 0x7F7F7F and add 0xFF0000. BatchImage also
// calls this to compare paints without touching GL.
void S3DOpenGLDirectlyRenderer::ComputePaintEffect(uint32_t argbColor, uint32_t nTransparency,
                                                   bool bTextured, S3DColorTransform* pEffect,
                                                   uint32_t* pTransparency) const {
    *pTransparency = GetPaintTransparency(nTransparency);
    S3DColorTransform effect;
    if (bTextured) {
        effect.m_rgbMul = argbColor & 0xFFFFFF;
        effect.m_rgbAdd = 0;
    } else {
        const uint32_t g = 255 - (argbColor >> 24);
        effect.m_rgbMul = g | g << 8 | g << 16;
        effect.m_rgbAdd = argbColor & 0xFFFFFF;
    }
    S3DColorTransform state;
    // An effect from the paint state is folded in channel by channel. Its adder is scaled by the
    // paint's multiplier before it joins the paint's own adder.
    if (GetPaintColorEffect(&state)) {
        uint32_t nMul = 0, nAdd = 0;
        for (int shift = 0; shift < 24; shift += 8) {
            const uint32_t m = (effect.m_rgbMul >> shift) & 0xFF;
            const uint32_t a = (effect.m_rgbAdd >> shift) & 0xFF;
            const uint32_t sm = (state.m_rgbMul >> shift) & 0xFF;
            const uint32_t sa = (state.m_rgbAdd >> shift) & 0xFF;
            // Adding one to m makes 255 an exact identity: sm * 256 / 256 is sm. With m = 127 and
            // sm = 200 the result is 200 * 128 / 256 = 100.
            nMul |= std::min(255u, sm * (m + 1) / 256) << shift;
            // The clamp keeps a channel from spilling into the next one: a = 200, sa = 100 and m =
            // 255 would give 300 and are held at 255.
            nAdd |= std::min(255u, a + sa * (m + 1) / 256) << shift;
        }
        effect.m_rgbMul = nMul;
        effect.m_rgbAdd = nAdd;
    }
    *pEffect = effect;
}

// Sends the paint colour to the program, or to glColor4f when no default program is in use. The
// program path reads m_bTextured, so NoPaintMaterial or BindPaintTexture has to run first or the
// wrong colour pair is computed.
void S3DOpenGLDirectlyRenderer::SetPaintColour(uint32_t argbColor, uint32_t nTransparency) {
    MGLOpenGLDefaultShader* pProgram = DefaultProgram();
    if (pProgram == nullptr) {
        const uint32_t t = GetPaintTransparency(nTransparency);
        // k turns a byte into 0..1 and applies the transparency to the four channels alike. At t =
        // 0 it is 1/255, at t = 128 half of that, and the clamp at 256 keeps the unsigned
        // subtraction from wrapping.
        const float k = float(256 - std::min(t, 256u)) / (256.0f * 255.0f);
        g_mglgl.glColor4f(float((argbColor >> 16) & 0xFF) * k, float((argbColor >> 8) & 0xFF) * k,
                          float(argbColor & 0xFF) * k, float(argbColor >> 24) * k);
        mglCheckGLCall("glColor4f");
        return;
    }
    S3DColorTransform effect;
    uint32_t t = 0;
    ComputePaintEffect(argbColor, nTransparency, m_bTextured, &effect, &t);
    pProgram->SetEffect(&effect, t);
}

// Places 2D points into m_paintPoints: first the caller's affine, then the paint state's
// transform, then, inside a 3D block, a scaling that undoes the projection. It makes no GL calls,
// which lets BatchImage collect its points. A false result means there is nothing to draw.
bool S3DOpenGLDirectlyRenderer::ComputePaintPoints(const MGLVector2D* pPoints, uint32_t nCount,
                                                   uint32_t nFlags, const MGLAffine* pAffine,
                                                   double z) {
    if (pPoints == nullptr || nCount == 0) {
        return false;
    }
    const bool bPerspective = m_bIn3D && (m_screen.rDistance != 0.0f || m_bPerspective);
    const bool bParallel3D = m_bIn3D && !bPerspective;
    const bool bZOrder = (nFlags & paintWithZOrder) != 0;
    const double d = double(m_screen.rDistance) * m_rZoom;
    double zPlace;
    if (!bPerspective) {
        zPlace = bZOrder ? z : 0.0;
    } else if (bZOrder) {
        // With perspective, a z below 1 is refused, which keeps points at or behind the eye away
        // from the projection.
        if (z < 1.0) {
            return false;
        }
        zPlace = z;
    } else {
        // Without z-order the points lie on the screen plane at distance d, where the scale k
        // becomes 1 for a nonzero d.
        zPlace = d;
    }
    MGLAffine state;
    GetPaintTransform(&state);
    const bool bStateIdentity = m_pTop == nullptr;
    const double cx = m_screen.xCenter, cy = m_screen.yCenter;
    // The factor that makes a point land on its own pixel after projection. With d = 1000 and z =
    // 2000 it is 2: a point 100 right of the centre goes to x = 200, which projects to 200 * 1000
    // / 2000 = 100. The parallel case divides by the zoom, as ApplyProjection does with its
    // bounds.
    const double k = bPerspective  ? (d != 0.0 ? zPlace / d : zPlace)
                     : bParallel3D ? (m_rZoom != 0.0 ? 1.0 / m_rZoom : 1.0)
                                   : 1.0;
    // The vector is reused by later calls, so a pointer into it holds only until the next points
    // are computed.
    m_paintPoints.resize(nCount);
    for (uint32_t i = 0; i < nCount; ++i) {
        float x = pPoints[i].x, y = pPoints[i].y;
        if (pAffine != nullptr) {
            const float ax = pAffine->m0 * x + pAffine->m2 * y + pAffine->m4;
            const float ay = pAffine->m1 * x + pAffine->m3 * y + pAffine->m5;
            x = ax;
            y = ay;
        }
        if (!bStateIdentity) {
            const float sx = state.m0 * x + state.m2 * y + state.m4;
            const float sy = state.m1 * x + state.m3 * y + state.m5;
            x = sx;
            y = sy;
        }
        S3DFloatVector4& p = m_paintPoints[i];
        // In 3D the origin is the projection centre, so the screen centre is taken off before
        // scaling. In 2D the orthographic projection works in target coordinates and the points
        // stay as they are.
        if (m_bIn3D) {
            p.x = float((double(x) - cx) * k);
            p.y = float((double(y) - cy) * k);
        } else {
            p.x = x;
            p.y = y;
        }
        p.z = float(zPlace);
        p.w = 1.0f;
    }
    return true;
}

// Makes the points the current vertex array and, with a program, gives it a colour array too. The
// arrays are handed over as pointers, so they must stay unchanged until the draw call.
void S3DOpenGLDirectlyRenderer::BindPaintPoints(const S3DFloatVector4* pPoints, uint32_t nCount) {
    if (MGLOpenGLDefaultShader* pProgram = DefaultProgram()) {
        // The paint matrices are loaded once and then assumed. Whatever puts another camera or
        // program in place has to clear m_bPaintMatrices, and drawing code that finds it set must
        // call ApplyCamera before using world positions.
        if (!m_bPaintMatrices) {
            pProgram->SetCameraMatrix(kPaintIdentity4);
            pProgram->SetModelViewMatrix(m_bFlipped ? kPaintFlip4 : kPaintIdentity4, 0);
            m_bPaintMatrices = true;
        }
        pProgram->BindPositions(pPoints);
        // The neutral colours multiply by full white and add nothing. The vector only grows, as
        // its entries are alike and a longer array serves a smaller draw.
        if (m_neutralColours.size() < nCount) {
            S3DColorTransform neutral;
            neutral.m_rgbMul = 0xFFFFFFFF;
            neutral.m_rgbAdd = 0;
            m_neutralColours.resize(nCount, neutral);
        }
        pProgram->BindColours(m_neutralColours.data());
    } else {
        g_mglgl.glEnableClientState(GL_VERTEX_ARRAY);
        mglCheckGLCall("glEnableClientState(GL_VERTEX_ARRAY)");
        // The stride of 16 bytes steps over the fourth float of each point, as three components
        // are read.
        g_mglgl.glVertexPointer(3, GL_FLOAT, 16, pPoints);
        mglCheckGLCall("glVertexPointer");
    }
}

// Computes and binds in one step for the paints that draw at once. On false nothing has been
// bound, and the caller must skip its draw.
bool S3DOpenGLDirectlyRenderer::PlacePaintPoints(const MGLVector2D* pPoints, uint32_t nCount,
                                                 uint32_t nFlags, const MGLAffine* pAffine,
                                                 double z) {
    if (!ComputePaintPoints(pPoints, nCount, nFlags, pAffine, z)) {
        return false;
    }
    BindPaintPoints(m_paintPoints.data(), nCount);
    return true;
}

// Must run before a change of program, target, projection or other state that queued geometry
// relies on, since that geometry was placed under the old state. The order of the two calls does
// not matter: BatchImage empties the mesh batch before it queues and AddIndexedPrimitiveList the
// image batch, so at most one of them holds anything.
void S3DOpenGLDirectlyRenderer::FlushPaintBatch() {
    FlushImageBatch();
    FlushMeshBatch();
}

// Draws the queued quads with one call. It binds no texture and sets no colour: it relies on the
// state BatchImage set up for the first quad of the batch.
void S3DOpenGLDirectlyRenderer::FlushImageBatch() {
    if (m_nBatchQuads == 0) {
        return;
    }
    const uint32_t nQuads = m_nBatchQuads;
    m_nBatchQuads = 0;
    if (CurrentContext() == nullptr) {
        return;
    }
    if (m_batchIndices.size() < size_t(nQuads) * 6) {
        m_batchIndices.resize(size_t(nQuads) * 6);
    }
    // The index pattern is the same for each batch, so only quads beyond the highest one written
    // before are filled in. Quad 1 has k = 4 and gets 4, 5, 6 and 4, 6, 7, two triangles that
    // share the diagonal from its first to its third corner.
    for (uint32_t q = m_nBatchIndexedQuads; q < nQuads; ++q) {
        uint32_t* p = &m_batchIndices[size_t(q) * 6];
        const uint32_t k = q * 4;
        p[0] = k;
        p[1] = k + 1;
        p[2] = k + 2;
        p[3] = k;
        p[4] = k + 2;
        p[5] = k + 3;
    }
    m_nBatchIndexedQuads = std::max(m_nBatchIndexedQuads, nQuads);
    BindPaintPoints(m_batchPoints.data(), nQuads * 4);
    if (MGLOpenGLDefaultShader* pProgram = DefaultProgram()) {
        pProgram->BindTextureCoords(m_batchTexCoords.data());
    }
    g_mglgl.glDrawElements(GL_TRIANGLES, GLsizei(nQuads * 6), GL_UNSIGNED_INT,
                           m_batchIndices.data());
    mglCheckGLCall("glDrawElements(GL_TRIANGLES)");
    if (MGLOpenGLContext* pContext = CurrentContext()) {
        ++pContext->m_statistics.nDrawCalls;
        // The statistics count the six indices of a quad, not its four stored points.
        pContext->m_statistics.nVertices += nQuads * 6;
    }
    m_batchPoints.clear();
    m_batchTexCoords.clear();
    m_pBatchImage = nullptr;
    ReleasePaintVertices();
}

// Takes coordinates in image pixels. The program gets them unchanged, while the fixed path needs
// texture coordinates and applies the transform from BindPaintTexture here. With t[0] = 1/256 and
// t[4] = 0, u = 128 becomes 0.5.
void S3DOpenGLDirectlyRenderer::BindPaintTexCoords(const float* pTexCoords, uint32_t nCount,
                                                   const float* pTransform) {
    if (MGLOpenGLDefaultShader* pProgram = DefaultProgram()) {
        pProgram->BindTextureCoords(pTexCoords);
        return;
    }
    m_paintTexCoords.resize(size_t(nCount) * 2);
    const float* t = pTransform;
    for (uint32_t i = 0; i < nCount; ++i) {
        const float u = pTexCoords[2 * i], v = pTexCoords[2 * i + 1];
        m_paintTexCoords[2 * i] = t[0] * u + t[2] * v + t[4];
        m_paintTexCoords[2 * i + 1] = t[1] * u + t[3] * v + t[5];
    }
    g_mglgl.glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    mglCheckGLCall("glEnableClientState(GL_TEXTURE_COORD_ARRAY)");
    g_mglgl.glTexCoordPointer(2, GL_FLOAT, 0, m_paintTexCoords.data());
    mglCheckGLCall("glTexCoordPointer");
}

// Binds the image and completes the paint's flags from its format before setting the blend. The
// caller has to pass the returned transform on to BindPaintTexCoords. False means no image or no
// texture, and then neither the blend nor m_bTextured has been changed.
bool S3DOpenGLDirectlyRenderer::BindPaintTexture(float* pTexTransform, uint32_t* pFlags,
                                                 MGLImageObject* pImage, const MGLRect* pSource) {
    if (pImage == nullptr) {
        return false;
    }
    uint32_t nFlags = *pFlags;
    const uint64_t nAll = uint64_t(nFlags) | GetPaintFlags();
    // Flags of the paint and of the paint state count together, and a request for unsmoothed
    // stretching wins over one for smoothing.
    const bool bSmooth = (nAll & paintSmoothStretch) != 0 && (nAll & paintUnsmoothStretch) == 0;
    const int32_t xSource = pSource != nullptr ? pSource->x : 0;
    const int32_t ySource = pSource != nullptr ? pSource->y : 0;
    if (MGLOpenGLDefaultShader* pProgram = DefaultProgram()) {
        if (pProgram->BindImage(pImage, xSource, ySource, bSmooth, false) == 0) {
            return false;
        }
        // BindImage receives the source origin itself, so the program's coordinates need no
        // further transform.
        static const float identity[6] = {1, 0, 0, 1, 0, 0};
        std::memcpy(pTexTransform, identity, sizeof identity);
    } else {
        MGLOpenGLTextureBuffer::GLResource* pResource = m_pFixed->BindTexture(pImage);
        if (pResource == nullptr || pResource->m_nTexture == 0) {
            return false;
        }
        const GLint nFilter = bSmooth ? GL_LINEAR : GL_NEAREST;
        g_mglgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, nFilter);
        g_mglgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, nFilter);
        // Clamping keeps smoothed edge pixels from mixing with the opposite edge of the texture.
        g_mglgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        g_mglgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        mglCheckGLCall("glTexParameteri");
        // The context resets the filter it remembers for this texture.
        std::memcpy(pTexTransform, m_pFixed->m_texTransform, 6 * sizeof(float));
        // Callers give coordinates that start at zero in the source rectangle, so its origin is
        // sent through the linear part and added to the offset. With pTexTransform[0] = 1/256 and
        // xSource = 64, u shifts by 0.25.
        pTexTransform[4] += pTexTransform[0] * float(xSource) + pTexTransform[2] * float(ySource);
        pTexTransform[5] += pTexTransform[1] * float(xSource) + pTexTransform[3] * float(ySource);
    }
    // A source whose colours are not multiplied by alpha blends through its
    // alpha whichever path draws it: the program's premultiplied blend
    // would add the colours of a straight-alpha picture's transparent
    // pixels. One without alpha replaces the target on the fixed path; the
    // program's blend keeps the paint's transparency for it.
    MGLImageBufferInfo info = {};
    if (pImage->GetImageInfo(&info) == 0) {
        // An apply mode the caller chose is kept; the format decides only when that part of the
        // flags is empty.
        if ((info.format & formatFlagNoProductOfAlpha) != 0 && (nFlags & paintMaskApply) == 0) {
            nFlags |= uint32_t(kPaintApplyAlpha) << 16;
        }
        if (DefaultProgram() == nullptr && (info.format & formatFlagAlpha) == 0 &&
            (nFlags & paintMaskFunction) == 0) {
            nFlags |= uint32_t(paintFunctionMove);
        }
    }
    // Must be set before the caller's SetPaintColour, which chooses the textured colour pair by
    // it.
    m_bTextured = true;
    *pFlags = nFlags;
    SetPaintBlend(nFlags);
    return true;
}

// Drops the last texture or material so that a paint starts untextured. Image paints call it too,
// before they bind their own texture.
void S3DOpenGLDirectlyRenderer::NoPaintMaterial() {
    if (MGLOpenGLDefaultShader* pProgram = DefaultProgram()) {
        pProgram->BindMaterial(nullptr, false);
    } else {
        ResetFixed();
    }
    m_bTextured = false;
}

// Ends the use of the arrays bound for the last draw. They belong to the renderer and may be
// resized by the next paint, so GL should not go on reading them.
void S3DOpenGLDirectlyRenderer::ReleasePaintVertices() {
    if (MGLOpenGLDefaultShader* pProgram = DefaultProgram()) {
        pProgram->ReleaseVertexState();
        return;
    }
    if (CurrentContext() == nullptr) {
        return;
    }
    g_mglgl.glDisableClientState(GL_VERTEX_ARRAY);
    g_mglgl.glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    mglCheckGLCall("glDisableClientState");
}

// Leaves painting with no material bound. Unlike NoPaintMaterial, it checks for a context before
// it resets the fixed-function state.
void S3DOpenGLDirectlyRenderer::EndPaintPrimitives() {
    if (MGLOpenGLDefaultShader* pProgram = DefaultProgram()) {
        pProgram->BindMaterial(nullptr, false);
    } else if (CurrentContext() != nullptr) {
        ResetFixed();
    }
    m_bTextured = false;
}

// ---- operations ------------------------------------------------------------------------

int S3DOpenGLDirectlyRenderer::FillClearTarget(uint32_t argbColor, uint64_t nClearFlags) {
    FlushPaintBatch();
    MGLOpenGLContext* pContext = CurrentContext();
    if (pContext == nullptr) {
        return 1;
    }
    GLbitfield nMask = 0;
    if (nClearFlags == 0 || (nClearFlags & clearTargetColor) != 0) {
        g_mglgl.glClearColor(float((argbColor >> 16) & 0xFF) / 255.0f,
                             float((argbColor >> 8) & 0xFF) / 255.0f,
                             float(argbColor & 0xFF) / 255.0f, float(argbColor >> 24) / 255.0f);
        mglCheckGLCall("glClearColor");
        nMask |= GL_COLOR_BUFFER_BIT;
    }
    if (nClearFlags == 0 || (nClearFlags & clearTargetZBuffer) != 0) {
        // glClear obeys the depth mask, so writes are turned on first; after a paint without
        // z-order the clear would otherwise leave the depth buffer alone.
        g_mglgl.glDepthMask(GL_TRUE);
        mglCheckGLCall("glDepthMask(GL_TRUE)");
        // The remembered depth state no longer says whether writes are on.
        pContext->m_nDepthMode = 0;
        nMask |= GL_DEPTH_BUFFER_BIT;
    }
    if (nMask == 0) {
        return 0;
    }
    g_mglgl.glClear(nMask);
    if (!mglCheckGLCall("glClear")) {
        return 1;
    }
    m_bDrawn = true;
    if (m_pProgram == nullptr) {
        ResetFixed();
    }
    return 0;
}

int S3DOpenGLDirectlyRenderer::FillRectangle(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight,
                                             uint32_t argbColor, double z, uint32_t nFlags) {
    // The coordinates become floats before the size is added, so x + nWidth cannot overflow an
    // integer. The corners run around the outline, as the triangle fan needs.
    const MGLVector2D corners[4] = {{float(x), float(y)},
                                    {float(x) + float(nWidth), float(y)},
                                    {float(x) + float(nWidth), float(y) + float(nHeight)},
                                    {float(x), float(y) + float(nHeight)}};
    return FillPolygon(corners, 4, argbColor, z, nFlags);
}

// Draws a fan from the first vertex, which covers a convex outline exactly. The material goes
// first because SetPaintColour then sees an untextured paint. Too few vertices or a refused
// placement draw nothing and still return 0.
int S3DOpenGLDirectlyRenderer::FillPolygon(const MGLVector2D* pVertices, uint32_t nCount,
                                           uint32_t argbColor, double z, uint32_t nFlags) {
    FlushPaintBatch();
    if (CurrentContext() == nullptr || pVertices == nullptr || nCount < 3) {
        return 0;
    }
    NoPaintMaterial();
    ReleasePaintVertices();
    SetPaintBlend(nFlags);
    SetPaintColour(argbColor, 0);
    if (PlacePaintPoints(pVertices, nCount, nFlags, nullptr, z)) {
        if (MGLOpenGLDefaultShader* pProgram = DefaultProgram()) {
            pProgram->BindTextureCoords(nullptr);
            // The vertices carry the fill's coverage as their multiply
            // colour (255 - alpha, the colour pair of an untextured vertex),
            // so that the program's untextured path gives the effect's
            // adder with the fill's alpha.
            const uint32_t g = 255 - (argbColor >> 24);
            S3DColorTransform pair;
            pair.m_rgbMul = 0xFF000000u | g << 16 | g << 8 | g;
            pair.m_rgbAdd = 0;
            m_fillColours.assign(nCount, pair);
            pProgram->BindColours(m_fillColours.data());
        }
        g_mglgl.glDrawArrays(GL_TRIANGLE_FAN, 0, GLsizei(nCount));
        mglCheckGLCall("glDrawArrays(GL_TRIANGLE_FAN)");
        m_bDrawn = true;
    }
    ReleasePaintVertices();
    return 0;
}

// Queues one image quad. The first quad of a batch binds texture, blend and colour, and the
// following ones only add points, so an operation that touches this state has to flush first.
int S3DOpenGLDirectlyRenderer::BatchImage(const MGLPaintParam& param, MGLImageObject* pSource,
                                          const MGLRect* pClip) {
    // Images in a row with the same image and paint state go out as one
    // triangle list at the next other operation (or when the state changes).
    const uint32_t nFlags = param.nFlags;
    // The colour parameter counts only in the multiply mode; otherwise white leaves the image's
    // colours as they are.
    const uint32_t argb = ((nFlags >> 16) & 0xFF) == kPaintApplyMul
                              ? (param.rgbColorParam | 0xFF000000u)
                              : 0xFFFFFFFFu;
    // The key holds what the whole draw shares. Position, affine and source size are left out
    // because they are worked into the four corners, so images that differ in these alone can
    // still share a draw.
    PaintBatchKey key;
    key.pImage = pSource;
    key.nFlags = nFlags;
    key.nPaintFlags = GetPaintFlags();
    key.xSource = pClip != nullptr ? pClip->x : 0;
    key.ySource = pClip != nullptr ? pClip->y : 0;
    ComputePaintEffect(argb, param.nTransparency, true, &key.effect, &key.nTransparency);
    FlushMeshBatch();
    if (m_nBatchQuads != 0 && !(key == m_batchKey)) {
        FlushImageBatch();
    }
    if (m_nBatchQuads == 0) {
        NoPaintMaterial();
        float texTransform[6];
        uint32_t nBound = nFlags;
        // BindPaintTexture may add blend flags to nBound. The key keeps the caller's flags, which
        // lets the next image be compared before anything is bound.
        if (!BindPaintTexture(texTransform, &nBound, pSource, pClip)) {
            return 3;
        }
        SetPaintColour(argb, param.nTransparency);
        m_batchKey = key;
    }
    MGLAffine affine = param.pAffine != nullptr ? *param.pAffine : MGLAffine();
    if ((nFlags & paintFixedPosition) != 0) {
        // Fixed positions carry 16 fraction bits: 98304 stands for 1.5 pixels.
        affine.m4 += float(param.ptPaint.x) / 65536.0f;
        affine.m5 += float(param.ptPaint.y) / 65536.0f;
    } else {
        affine.m4 += float(param.ptPaint.x);
        affine.m5 += float(param.ptPaint.y);
    }
    int32_t w = 0, h = 0;
    if (pClip != nullptr) {
        w = pClip->width;
        h = pClip->height;
    } else {
        MGLImageBufferInfo info = {};
        if (pSource->GetImageInfo(&info) == 0) {
            w = info.width;
            h = info.height;
        }
    }
    const MGLVector2D corners[4] = {
        {0.0f, 0.0f}, {float(w), 0.0f}, {float(w), float(h)}, {0.0f, float(h)}};
    if (!ComputePaintPoints(corners, 4, nFlags, &affine, param.zOrder)) {
        // A refused placement queues nothing. If the batch was empty it stays so, and the next
        // image binds its state afresh.
        return 0;
    }
    m_batchPoints.insert(m_batchPoints.end(), m_paintPoints.begin(), m_paintPoints.begin() + 4);
    // The corners serve twice: as positions before the transform and, as eight floats, as pixel
    // coordinates in the source.
    m_batchTexCoords.insert(m_batchTexCoords.end(), &corners[0].x, &corners[0].x + 8);
    ++m_nBatchQuads;
    m_bDrawn = true;
    return 0;
}

// Draws an image as a quad or as a caller's polygon. Plain images outside a 3D block go to
// BatchImage when the default program is in use; the rest are drawn at once. The result is 3
// without a context, with fewer than three polygon vertices, or when the image cannot be bound.
int S3DOpenGLDirectlyRenderer::DrawImage(const MGLPaintParam& param, MGLImageObject* pSource,
                                         const MGLRect* pClip) {
    if (CurrentContext() == nullptr) {
        return 3;
    }
    uint32_t nFlags = param.nFlags;
    const bool bShaped = (nFlags & paintPolygonShaped) != 0;
    if (bShaped && (param.pVertices == nullptr || param.countVertex < 3)) {
        FlushPaintBatch();
        return 3;
    }
    if (!bShaped && !m_bIn3D && DefaultProgram() != nullptr && pSource != nullptr) {
        return BatchImage(param, pSource, pClip);
    }
    FlushPaintBatch();
    NoPaintMaterial();
    float texTransform[6];
    if (!BindPaintTexture(texTransform, &nFlags, pSource, pClip)) {
        return 3;
    }
    const uint32_t argb = ((nFlags >> 16) & 0xFF) == kPaintApplyMul
                              ? (param.rgbColorParam | 0xFF000000u)
                              : 0xFFFFFFFFu;
    SetPaintColour(argb, param.nTransparency);
    MGLAffine affine = param.pAffine != nullptr ? *param.pAffine : MGLAffine();
    if ((nFlags & paintFixedPosition) != 0) {
        affine.m4 += float(param.ptPaint.x) / 65536.0f;
        affine.m5 += float(param.ptPaint.y) / 65536.0f;
    } else {
        affine.m4 += float(param.ptPaint.x);
        affine.m5 += float(param.ptPaint.y);
    }
    uint32_t nCount = 4;
    const MGLVector2D* pCorners;
    MGLVector2D corners[4];
    if (bShaped) {
        // The polygon is given in source pixels, so its vertices act as texture coordinates and,
        // through the affine, as positions.
        nCount = param.countVertex;
        pCorners = param.pVertices;
    } else {
        int32_t w = 0, h = 0;
        if (pClip != nullptr) {
            w = pClip->width;
            h = pClip->height;
        } else {
            MGLImageBufferInfo info = {};
            if (pSource->GetImageInfo(&info) == 0) {
                w = info.width;
                h = info.height;
            }
        }
        corners[0] = {0.0f, 0.0f};
        corners[1] = {float(w), 0.0f};
        corners[2] = {float(w), float(h)};
        corners[3] = {0.0f, float(h)};
        pCorners = corners;
    }
    if (PlacePaintPoints(pCorners, nCount, nFlags, &affine, param.zOrder)) {
        BindPaintTexCoords(reinterpret_cast<const float*>(pCorners), nCount, texTransform);
        g_mglgl.glDrawArrays(GL_TRIANGLE_FAN, 0, GLsizei(nCount));
        mglCheckGLCall("glDrawArrays(GL_TRIANGLE_FAN)");
        m_bDrawn = true;
    }
    ReleasePaintVertices();
    return 0;
}

// Draws an image over a grid of widthMesh by heightMesh cells, with one more point than cells in
// each direction. Both point arrays run row by row with widthMesh + 1 entries in a row.
int S3DOpenGLDirectlyRenderer::DrawMesh(const MGLVector2D* pDstMesh, const MGLVector2D* pSrcMesh,
                                        uint32_t widthMesh, uint32_t heightMesh,
                                        const MGLPaintParam& param, MGLImageObject* pSource,
                                        const MGLRect* pClip) {
    FlushPaintBatch();
    const uint64_t nCells = uint64_t(widthMesh) * uint64_t(heightMesh);
    const uint64_t nPoints = (uint64_t(widthMesh) + 1) * (uint64_t(heightMesh) + 1);
    // The grid's indices must fit the 32-bit draw count.
    if (nCells == 0 || pDstMesh == nullptr || nPoints > (uint64_t{1} << 24) ||
        CurrentContext() == nullptr) {
        return 3;
    }
    uint32_t nFlags = param.nFlags;
    NoPaintMaterial();
    float texTransform[6];
    if (!BindPaintTexture(texTransform, &nFlags, pSource, pClip)) {
        return 3;
    }
    const uint32_t argb = ((nFlags >> 16) & 0xFF) == kPaintApplyMul
                              ? (param.rgbColorParam | 0xFF000000u)
                              : 0xFFFFFFFFu;
    SetPaintColour(argb, param.nTransparency);
    MGLAffine affine = param.pAffine != nullptr ? *param.pAffine : MGLAffine();
    affine.m4 += float(param.ptPaint.x);
    affine.m5 += float(param.ptPaint.y);
    const uint32_t c = widthMesh, r = heightMesh;
    std::vector<MGLVector2D> source;
    // Without source points the image is spread evenly: with W = 100 and four columns, column 1
    // starts at 25. The local vector outlives the draw, which matters because pSrcMesh then points
    // into it.
    if (pSrcMesh == nullptr) {
        float W = 0.0f, H = 0.0f;
        if (pClip != nullptr) {
            W = float(pClip->width);
            H = float(pClip->height);
        } else {
            MGLImageBufferInfo info = {};
            if (pSource->GetImageInfo(&info) == 0) {
                W = float(info.width);
                H = float(info.height);
            }
        }
        source.resize(size_t(nPoints));
        for (uint32_t i = 0; i <= r; ++i) {
            for (uint32_t j = 0; j <= c; ++j) {
                source[size_t(i) * (c + 1) + j] = {float(j) * W / float(c),
                                                   float(i) * H / float(r)};
            }
        }
        pSrcMesh = source.data();
    }
    m_meshIndices.resize(size_t(nCells) * 6);
    uint32_t* pIndex = m_meshIndices.data();
    for (uint32_t i = 0; i < r; ++i) {
        for (uint32_t j = 0; j < c; ++j) {
            // The index of the cell's first point; the next row starts c + 1 further on. With c =
            // 2 the cell i = 1, j = 0 has k = 3 and gives the triangles 3, 6, 7 and 3, 7, 4.
            const uint32_t k = i * (c + 1) + j;
            *pIndex++ = k;
            *pIndex++ = k + c + 1;
            *pIndex++ = k + c + 2;
            *pIndex++ = k;
            *pIndex++ = k + c + 2;
            *pIndex++ = k + 1;
        }
    }
    if (PlacePaintPoints(pDstMesh, uint32_t(nPoints), nFlags, &affine, param.zOrder)) {
        BindPaintTexCoords(reinterpret_cast<const float*>(pSrcMesh), uint32_t(nPoints),
                           texTransform);
        g_mglgl.glDrawElements(GL_TRIANGLES, GLsizei(nCells * 6), GL_UNSIGNED_INT,
                               m_meshIndices.data());
        mglCheckGLCall("glDrawElements(GL_TRIANGLES)");
        m_bDrawn = true;
    }
    ReleasePaintVertices();
    return 0;
}

}  // namespace MirelGL
