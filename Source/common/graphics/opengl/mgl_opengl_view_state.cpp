// The view state and the shared routines.
#include "common/graphics/opengl/mgl_opengl_view_state.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "common/graphics/opengl/mgl_opengl_api.h"
#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_shader_program.h"

namespace MirelGL {

// Fits a render area into a window, builds orthographic and perspective matrices for it, and
// converts image z values to depth values and back with two terms of the last matrix. UpdateLayout
// derives the fitted viewport, the quarter turn and the window transforms; SetViewport then picks
// the whole area or a part of it, and the projection setters read the ranges, turn and shift left
// in the object. Those setters end in FinishProjection, which loads the matrix, records it and
// tells the current context. The free functions at the end keep no state.
VSL_IMPLEMENT_DYNAMIC(MGLOpenGLViewState, "MGLOpenGLViewState", VSLObject)

namespace {

// out = a x b (4 x 4 floats).
void Multiply(float* pOut, const float* a, const float* b) {
    // The product is built in r and copied at the end, so pOut may be one of the inputs; the
    // projection builders multiply m in place this way.
    float r[16];
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            float s = 0.0f;
            for (int k = 0; k < 4; ++k) {
                s += a[4 * i + k] * b[4 * k + j];
            }
            r[4 * i + j] = s;
        }
    }
    std::memcpy(pOut, r, sizeof r);
}

void SetTransform(float* p, float a, float b, float c, float d, float e, float f) {
    p[0] = a;
    p[1] = b;
    p[2] = c;
    p[3] = d;
    p[4] = e;
    p[5] = f;
}

}  // namespace

// The viewport starts as the bare 640 x 480 render size with identity transforms; nothing is
// fitted to the 800 x 480 window until UpdateLayout runs. Both depth terms start at 0, so the z
// conversions need a projection loaded first.
void MGLOpenGLViewState::Initialize() {
    m_nWindowWidth = 800;
    m_nWindowHeight = 480;
    m_nRenderWidth = 640;
    m_nRenderHeight = 480;
    m_viewport[0] = 0;
    m_viewport[1] = 0;
    m_viewport[2] = 640;
    m_viewport[3] = 480;
    std::memset(m_viewRect, 0, sizeof m_viewRect);
    m_rShiftX = m_rShiftY = 0.0f;
    m_rLeft = 0.0f;
    m_rRight = 640.0f;
    m_rBottom = 480.0f;
    m_rTop = 0.0f;
    m_bRotationAllowed = m_bRotated = m_bSubRect = m_bZRange = m_bOrtho = 0;
    m_rNear = 10.0f;
    m_rFar = 100000.0f;
    m_bProjectionValid = 0;
    std::memset(m_projection, 0, sizeof m_projection);
    m_rDepth10 = m_rDepth11 = 0.0f;
    SetTransform(m_renderToWindow, 1, 0, 0, 1, 0, 0);
    SetTransform(m_windowToRender, 1, 0, 0, 1, 0, 0);
    SetTransform(m_rotation, 1, 0, 0, 1, 0, 0);
    SetTransform(m_subRect, 1, 0, 0, 1, 0, 0);
}

void MGLOpenGLViewState::UpdateLayout() {
    // The render size divides below, so anything under 1 is raised to 1, in the object as well.
    if (m_nRenderWidth < 1) {
        m_nRenderWidth = 1;
    }
    if (m_nRenderHeight < 1) {
        m_nRenderHeight = 1;
    }
    const int64_t w = m_nRenderWidth, h = m_nRenderHeight;
    int64_t X = m_nWindowWidth, Y = m_nWindowHeight;
    bool bTurn = false;
    if (m_bRotationAllowed) {
        // The picture turns only when one shape is landscape and the other portrait; a square on
        // either side leaves it upright. After the swap the fit works in the turned frame, where X
        // is the window's height.
        bTurn = (w > h && Y > X) || (h > w && X > Y);
        if (bTurn) {
            std::swap(X, Y);
        }
    }
    int64_t fw, fh, xo, yo;
    // Compares X / w with Y / h by cross-multiplying in 64 bits, so rounding cannot affect the
    // choice. The smaller scale wins and the other axis gets the bars: 640 x 480 in an 800 x 480
    // window compares 384000 with 307200, giving fh = 480, fw = 640 and xo = 80.
    if (h * X <= w * Y) {
        fw = X;
        fh = h * X / w;
        yo = (Y - fh) / 2;
        xo = 0;
    } else {
        fh = Y;
        fw = w * Y / h;
        xo = (X - fw) / 2;
        yo = 0;
    }
    m_bRotated = bTurn ? 1 : 0;
    const float sw = float(fw) / float(w), sh = float(fh) / float(h);
    if (!bTurn) {
        m_viewport[0] = int32_t(xo);
        m_viewport[1] = int32_t(yo);
        m_viewport[2] = int32_t(fw);
        m_viewport[3] = int32_t(fh);
        SetTransform(m_renderToWindow, sw, 0, 0, sh, 0, 0);
        SetTransform(m_rotation, 1, 0, 0, 1, 0, 0);
        m_rRight = float(w);
        m_rBottom = float(h);
    } else {
        // The fit was made in the turned frame, so offsets and sizes change places for the window.
        // 640 x 480 turned into a 480 x 800 window has xo = 80 and gets the viewport 0, 80, 480,
        // 640.
        m_viewport[0] = int32_t(yo);
        m_viewport[1] = int32_t(xo);
        m_viewport[2] = int32_t(fh);
        m_viewport[3] = int32_t(fw);
        // Maps (x, y) to (fh - sh y, sw x), which puts the picture's top left corner at the right
        // edge. The bars are left out: positions count from the corner of the fitted area, not of
        // the window.
        SetTransform(m_renderToWindow, 0, sw, -sh, 0, float(fh), 0);
        SetTransform(m_rotation, 0, 1, -1, 0, float(h), 0);
        m_rRight = float(h);
        m_rBottom = float(w);
    }
    const float* m = m_renderToWindow;
    const float D = m[0] * m[3] - m[2] * m[1];
    // A window with no width or height makes the scales and D zero; the factor 1 then avoids a
    // division by zero.
    const float inv = std::fabs(D) > 1e-8f ? 1.0f / D : 1.0f;
    // Inverse of (a, b, c, d, e, f).
    m_windowToRender[0] = m[3] * inv;
    m_windowToRender[1] = -m[1] * inv;
    m_windowToRender[2] = -m[2] * inv;
    m_windowToRender[3] = m[0] * inv;
    m_windowToRender[4] = (m[2] * m[5] - m[3] * m[4]) * inv;
    m_windowToRender[5] = (m[1] * m[4] - m[0] * m[5]) * inv;
}

void MGLOpenGLViewState::SetViewport(const int32_t* pRect) {
    const int32_t W = m_nRenderWidth, H = m_nRenderHeight;
    // A rectangle equal to the whole render area takes the other branch, so that it gets the
    // fitted viewport and its bars instead of the bare render size.
    if (pRect != nullptr && !(pRect[0] == 0 && pRect[1] == 0 && pRect[2] == W && pRect[3] == H)) {
        g_mglgl.glViewport(pRect[0], pRect[1], pRect[2], pRect[3]);
        mglCheckGLCall("glViewport");
        std::memcpy(m_viewRect, pRect, sizeof m_viewRect);
        m_rLeft = float(pRect[0]);
        m_rRight = float(pRect[0] + pRect[2]);
        m_rTop = float(pRect[1]);
        m_rBottom = float(pRect[1] + pRect[3]);
        m_bSubRect = 1;
        // The width and height divide here and must not be 0. For 160, 120, 320, 240 in 640 x 480
        // both scales are 2 and the offsets are -320 and -240.
        const float sx = float(W) / float(pRect[2]), sy = float(H) / float(pRect[3]);
        SetTransform(m_subRect, sx, 0, 0, sy, -float(pRect[0]) * sx,
                     -float(H - (pRect[1] + pRect[3])) * sy);
    } else {
        g_mglgl.glViewport(m_viewport[0], m_viewport[1], m_viewport[2], m_viewport[3]);
        mglCheckGLCall("glViewport");
        m_viewRect[0] = 0;
        m_viewRect[1] = 0;
        m_viewRect[2] = W;
        m_viewRect[3] = H;
        m_rLeft = 0.0f;
        m_rTop = 0.0f;
        m_rRight = float(W);
        m_rBottom = float(H);
        m_bSubRect = 0;
    }
    // Both branches drop the shift, so a caller that wants one writes it after this call and
    // before setting the projection.
    m_rShiftX = m_rShiftY = 0.0f;
}

void mglMakeOrthoProjection(bool bFlip, const float* R, float r, float b, float t, float n, float f,
                            float sx, float sy, float* pOut, float l) {
    // Sends l, b and n to -1 and r, t and f to 1. With l = 0 and r = 640 the x row is 0.003125 and
    // -1, so x = 160 gives -0.5. A b greater than t is the usual case here: it turns y counted
    // downwards into GL's upward y.
    float m[16] = {2.0f / (r - l),
                   0,
                   0,
                   -(l + r) / (r - l),
                   0,
                   2.0f / (t - b),
                   0,
                   -(b + t) / (t - b),
                   0,
                   0,
                   2.0f / (f - n),
                   (n + f) / (n - f),
                   0,
                   0,
                   0,
                   1};
    if (bFlip) {
        m[5] = -m[5];
        m[7] = -m[7];
    }
    if (R != nullptr) {
        const float rot[16] = {R[0], R[2], 0, R[4], R[1], R[3], 0, R[5], 0, 0, 1, 0, 0, 0, 0, 1};
        Multiply(m, m, rot);
    }
    for (int i = 0; i < 4; ++i) {
        // Equals a translation multiplied on the right after the turn was, so the shift is added
        // to the input point first, in unturned coordinates.
        m[4 * i + 3] += m[4 * i] * sx + m[4 * i + 1] * sy;
    }
    std::memcpy(pOut, m, sizeof m);
}

void mglMakePerspectiveProjection(bool bZRange, const float* R, float cy, float F, float W, float H,
                                  float n, float f, float /*reserved0*/, float /*reserved1*/,
                                  float sx, float sy, float* pOut, float cx) {
    const float u = W / 2.0f, v = H / 2.0f;
    float m[16] = {};
    if (R == nullptr) {
        // With w = z, a point lands at pixel F x / z + cx + sx, rescaled from 0..W to -1..1. For W
        // = 640, F = 500 and cx = 320, the point x = 64, z = 100 reaches pixel 640, which is 1.
        // The y row is negated because pixels count downwards.
        m[0] = F / u;
        m[2] = (cx + sx - u) / u;
        m[5] = -F / v;
        m[6] = -(cy + sy - v) / v;
    } else {
        const float x = cx + sx, y = cy + sy;
        m[0] = F / v;
        // On a turned target H spans the width and W the height, so u and v change places. The
        // centre goes through the whole transform here, offset included; the rot matrix below
        // therefore carries only the 2 x 2 part.
        m[2] = (R[0] * x + R[2] * y + R[4] - v) / v;
        m[5] = -F / u;
        m[6] = -(R[1] * x + R[3] * y + R[5] - u) / u;
    }
    if (bZRange) {
        // Depth runs from -1 at z = n to 1 at z = 2f, twice the far value passed in. With n = 10
        // and f = 100000 the terms are about 1.0001 and -20.001.
        m[10] = (2.0f * f + n) / (2.0f * f - n);
        m[11] = -2.0f * (2.0f * f) * n / (2.0f * f - n);
    } else {
        // Depth becomes 1 - F / z: -1 at half the focal length, approaching 1 with distance, so
        // there is no far plane.
        m[10] = 1.0f;
        m[11] = -F;
    }
    m[14] = 1.0f;
    if (R != nullptr) {
        const float rot[16] = {R[0], R[2], 0, 0, R[1], R[3], 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        Multiply(m, m, rot);
    }
    std::memcpy(pOut, m, sizeof m);
}

void MGLOpenGLViewState::SetOrthoProjection(S3DCustomShader* pProgram) {
    const float n = m_bZRange ? m_rNear : -100000.0f, f = m_bZRange ? m_rFar : 100000.0f;
    float m[16];
    mglMakeOrthoProjection(false, m_bRotated ? m_rotation : nullptr, m_rRight, m_rBottom, m_rTop, n,
                           f, -m_rShiftX, -m_rShiftY, m, m_rLeft);
    LoadProjection(pProgram, m);
}

void MGLOpenGLViewState::SetOrthoProjectionScaled(S3DCustomShader* pProgram, float xCenter,
                                                  float yCenter, float k) {
    const float n = m_bZRange ? m_rNear : -1000.0f, f = m_bZRange ? m_rFar : 100000.0f;
    float m[16];
    // The edges are taken relative to the centre and then scaled, so input 0 lands on the centre.
    // Edges 0 and 640 with xCenter = 320 and k = 2 give a range of -640 to 640.
    mglMakeOrthoProjection(false, m_bRotated ? m_rotation : nullptr, (m_rRight - xCenter) * k,
                           (m_rBottom - yCenter) * k, (m_rTop - yCenter) * k, n, f, -m_rShiftX,
                           -m_rShiftY, m, (m_rLeft - xCenter) * k);
    LoadProjection(pProgram, m);
}

void MGLOpenGLViewState::SetPerspectiveProjection(S3DCustomShader* pProgram, float rFocal, float t,
                                                  float xCenter, float yCenter) {
    float m[16];
    const float* R = m_bRotated ? m_rotation : nullptr;
    // t multiplies the width, the centre and the shift alike, so without a turn the centre stays
    // in place and only the horizontal scale is divided by t.
    const float W = float(m_nRenderWidth) * t, H = float(m_nRenderHeight);
    if (!m_bSubRect) {
        mglMakePerspectiveProjection(true, R, yCenter, rFocal, W, H, m_rNear, m_rFar, 0, 0,
                                     m_rShiftX * t, m_rShiftY, m, xCenter * t);
    } else {
        const float* c = m_subRect;  // (sx, b', c', sy, ox, oy)
        mglMakePerspectiveProjection(true, R, c[3] * yCenter + c[5], rFocal, W, H, m_rNear, m_rFar,
                                     0, 0, m_rShiftX * t, m_rShiftY, m,
                                     (c[0] * xCenter + c[4]) * t);
        // The correction enlarges x and y before projecting, to match the centre mapped through
        // m_subRect. The program still receives the caller's unmapped centre.
        const float correction[16] = {c[0], c[1], 0, 0, c[2], c[3], 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        Multiply(m, m, correction);
    }
    FinishProjection(pProgram, m, false, true, xCenter, yCenter, rFocal);
}

void MGLOpenGLViewState::LoadProjectionWithShift(S3DCustomShader* pProgram, const float* pMatrix,
                                                 float xCenter, float yCenter, float rFocal) {
    FinishProjection(pProgram, pMatrix, false, true, xCenter, yCenter, rFocal);
}

void MGLOpenGLViewState::LoadProjection(S3DCustomShader* pProgram, const float* pMatrix) {
    // Marks the matrix as orthographic, which selects the linear formula in the z conversions. A
    // matrix whose w is z belongs in LoadProjectionWithShift.
    FinishProjection(pProgram, pMatrix, true, false, 0, 0, 0);
}

void MGLOpenGLViewState::FinishProjection(S3DCustomShader* pProgram, const float* pMatrix,
                                          bool bOrtho, bool bScreen, float xCenter, float yCenter,
                                          float rFocal) {
    if (pProgram != nullptr) {
        pProgram->SetPerspectiveMatrix(pMatrix);
        if (bScreen) {
            pProgram->SetScreenParameter(xCenter, yCenter, rFocal);
        }
    } else {
        float transposed[16];
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                // The fixed-function stack reads matrices column by column, so the row-by-row
                // matrix is transposed for it.
                transposed[4 * j + i] = pMatrix[4 * i + j];
            }
        }
        g_mglgl.glMatrixMode(GL_PROJECTION);
        mglCheckGLCall("glMatrixMode(GL_PROJECTION)");
        g_mglgl.glLoadIdentity();
        mglCheckGLCall("glLoadIdentity");
        g_mglgl.glMultMatrixf(transposed);
        mglCheckGLCall("glMultMatrixf");
    }
    m_bOrtho = bOrtho ? 1 : 0;
    m_bProjectionValid = 1;
    // memmove allows a caller to pass m_projection itself. The copy stays row by row, and its
    // elements 10 and 11 are the depth terms.
    std::memmove(m_projection, pMatrix, sizeof m_projection);
    m_rDepth10 = m_projection[10];
    m_rDepth11 = m_projection[11];
    if (MGLOpenGLContext* pContext = MGLOpenGLContext::GetCurrentContext()) {
        pContext->ProjectionChanged(this);
    }
}

void MGLOpenGLViewState::SetModelView(S3DCustomShader* pProgram, bool bFlip) {
    if (pProgram != nullptr) {
        float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        if (bFlip) {
            m[5] = -1.0f;
        }
        pProgram->SetModelViewMatrix(m, 0);
    } else {
        g_mglgl.glMatrixMode(GL_MODELVIEW);
        mglCheckGLCall("glMatrixMode(GL_MODELVIEW)");
        g_mglgl.glLoadIdentity();
        mglCheckGLCall("glLoadIdentity");
        if (bFlip) {
            g_mglgl.glScalef(1.0f, -1.0f, 1.0f);
            mglCheckGLCall("glScalef");
        }
    }
    if (bFlip) {
        // Mirroring y reverses the winding of triangles, so the front face changes with it to keep
        // culling the same.
        g_mglgl.glFrontFace(GL_CW);
        mglCheckGLCall("glFrontFace(GL_CW)");
    } else {
        g_mglgl.glFrontFace(GL_CCW);
        mglCheckGLCall("glFrontFace(GL_CCW)");
    }
}

namespace {

bool IsZImage(const MGLImageBuffer& buffer) {
    // Values are rewritten in place as floats, so a pixel has to be exactly four bytes.
    return (buffer.format & formatTypeMask) == (formatZ & formatTypeMask) && buffer.depth == 32 &&
           buffer.pitchPixel == 4 && buffer.pImage != nullptr;
}

template <typename F>
void ForEachValue(MGLImageBuffer& buffer, F f) {
    for (int32_t y = 0; y < buffer.height; ++y) {
        // pitchLine counts bytes, and the 64-bit product keeps the offset from overflowing in
        // large images.
        auto* pRow = reinterpret_cast<float*>(buffer.pImage + int64_t(y) * buffer.pitchLine);
        for (int32_t x = 0; x < buffer.width; ++x) {
            pRow[x] = f(pRow[x]);
        }
    }
}

}  // namespace

int MGLOpenGLViewState::ZBufferToDepth(MGLImageBuffer& buffer) const {
    if (!IsZImage(buffer)) {
        return 1;
    }
    const float a = m_rDepth10, b = m_rDepth11;
    if (m_bOrtho) {
        ForEachValue(buffer, [=](float z) { return z * a + b; });
    } else {
        // Divides by w, which is z here. With terms 1.0001 and -20.001, z = 10 gives -1, so
        // results are in GL's -1..1 range, not 0..1.
        ForEachValue(buffer, [=](float z) { return (z * a + b) / z; });
    }
    return 0;
}

int MGLOpenGLViewState::DepthToZBuffer(MGLImageBuffer& buffer) const {
    if (!IsZImage(buffer)) {
        return 1;
    }
    const float a = m_rDepth10, b = m_rDepth11;
    if (m_bOrtho) {
        ForEachValue(buffer, [=](float d) { return (d - b) / a; });
    } else {
        // Solves d = a + b / z for z: with the same terms, d = -1 gives -20.001 / -2.0001, which
        // is 10 again.
        ForEachValue(buffer, [=](float d) { return b / (d - a); });
    }
    return 0;
}

// ---- colours, rectangles, matrices ------------------------------------------------

uint32_t mglAddColorSaturated(uint32_t a, uint32_t b) {
    uint32_t r = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        // Channels are added apart so that no carry reaches the next one: 0xF0 + 0x20 is clamped
        // to 0xFF.
        const uint32_t s = ((a >> shift) & 0xFF) + ((b >> shift) & 0xFF);
        r |= (s > 255 ? 255 : s) << shift;
    }
    return r;
}

void mglScaleColorPair(uint32_t* pPair, uint32_t k) {
    for (int i = 0; i < 2; ++i) {
        uint32_t r = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            // k counts in 256ths: 256 leaves a channel as it is and 128 turns 255 into 127. It
            // must not exceed 256, or a channel spills into its neighbour.
            r |= ((((pPair[i] >> shift) & 0xFF) * k) >> 8) << shift;
        }
        pPair[i] = r;
    }
}

uint32_t mglScaleColor(uint32_t color, uint32_t k) {
    // Scales two channels per multiplication, each with 16 bits of room, which holds for k up to
    // 256. 0x80FF4020 with k = 128 gives 0x007F0010 here and 0x40002000 below, together
    // 0x407F2010.
    const uint32_t rb = (((color & 0x00FF00FFu) * k) >> 8) & 0x00FF00FFu;
    const uint32_t ga = (((color >> 8) & 0x00FF00FFu) * k) & 0xFF00FF00u;
    return rb | ga;
}

void mglUnionRect(int32_t* a, const int32_t* b) {
    // There is no notion of an empty rectangle: an all-zero b stretches a to the origin.
    a[0] = a[0] < b[0] ? a[0] : b[0];
    a[1] = a[1] < b[1] ? a[1] : b[1];
    a[2] = a[2] > b[2] ? a[2] : b[2];
    a[3] = a[3] > b[3] ? a[3] : b[3];
}

void mglMatrixToFloat(float* pOut, const double* pMatrix) {
    for (int i = 0; i < 16; ++i) {
        pOut[i] = float(pMatrix[i]);
    }
}

void mglMultiplyMatrix4(double* a, const double* b) {
    // The result replaces a, so it is collected in r first; a x b applies b's effect first.
    double r[16];
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            double s = 0.0;
            for (int k = 0; k < 4; ++k) {
                s += a[4 * i + k] * b[4 * k + j];
            }
            r[4 * i + j] = s;
        }
    }
    std::memcpy(a, r, sizeof r);
}

void mglMakeMatrixFromRotation(float* pOut, const double* r, double x, double y, double z) {
    const double t[3] = {x, y, z};
    for (int i = 0; i < 3; ++i) {
        pOut[4 * i] = float(r[3 * i]);
        pOut[4 * i + 1] = float(r[3 * i + 1]);
        pOut[4 * i + 2] = float(r[3 * i + 2]);
        pOut[4 * i + 3] = float(t[i]);
    }
    pOut[12] = pOut[13] = pOut[14] = 0.0f;
    pOut[15] = 1.0f;
}

bool mglDiffersMatrix3x3(const float* a, const float* b) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Translations are ignored and the comparison is exact, so even a rounding difference
            // counts as a change.
            if (a[4 * i + j] != b[4 * i + j]) {
                return true;
            }
        }
    }
    return false;
}

void mglInitLightParameter(float* pWords) {
    for (uint32_t i = 0; i < kLightParameterWords; ++i) {
        pWords[i] = 0.0f;
    }
    pWords[3] = 1.0f;
}

}  // namespace MirelGL
