// The viewport and projection state of the direct OpenGL renderer, and the
// small colour, rectangle and matrix routines the 3D code shares.
//
// Matrices are 4 x 4 floats row by row (element (i, j) at 4i + j), vectors
// columns (clip = M . v); A x B puts B's effect first. A 2D transform of six
// floats (a, b, c, d, e, f) maps (x, y) to (a x + c y + e, b x + d y + f).
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "common/image/mgl_image_buffer.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class S3DCustomShader;

class QGX_EXPORT MGLOpenGLViewState : public VSLObject {
    VSL_DECLARE_DYNAMIC(MGLOpenGLViewState)
public:
    MGLOpenGLViewState() { Initialize(); }
    ~MGLOpenGLViewState() override = default;

    void Initialize();
    // Fits the render size into the window (letterbox, and a quarter turn
    // when allowed and the shapes differ).
    void UpdateLayout();
    // glViewport for a sub-rectangle of the render area (x, y, width,
    // height), or for the whole fitted area (null, or the whole rectangle).
    void SetViewport(const int32_t* pRect);

    // Projections, handed to the program or, without one, to the
    // fixed-function projection stack; each tells the current context.
    void SetOrthoProjection(S3DCustomShader* pProgram);
    void SetOrthoProjectionScaled(S3DCustomShader* pProgram, float xCenter, float yCenter, float k);
    void SetPerspectiveProjection(S3DCustomShader* pProgram, float rFocal, float t, float xCenter,
                                  float yCenter);
    void LoadProjectionWithShift(S3DCustomShader* pProgram, const float* pMatrix, float xCenter,
                                 float yCenter, float rFocal);
    void LoadProjection(S3DCustomShader* pProgram, const float* pMatrix);
    // The model-view: identity, or flipped vertically with clockwise front
    // faces.
    void SetModelView(S3DCustomShader* pProgram, bool bFlip);

    // z image values to depth values and back, after the last projection:
    // 0 done, 1 not applicable (not a 32-bit z image with pixels).
    int ZBufferToDepth(MGLImageBuffer& buffer) const;
    int DepthToZBuffer(MGLImageBuffer& buffer) const;

    int32_t m_nWindowWidth, m_nWindowHeight;
    int32_t m_nRenderWidth, m_nRenderHeight;
    int32_t m_viewport[4];
    int32_t m_viewRect[4];
    float m_rShiftX, m_rShiftY;
    float m_rLeft, m_rRight, m_rBottom, m_rTop;
    uint8_t m_bRotationAllowed, m_bRotated, m_bSubRect, m_bZRange, m_bOrtho;
    float m_rNear, m_rFar;
    uint8_t m_bProjectionValid;
    float m_projection[16];
    float m_rDepth10, m_rDepth11;
    float m_renderToWindow[6];
    float m_windowToRender[6];
    float m_rotation[6];
    float m_subRect[6];

private:
    void FinishProjection(S3DCustomShader* pProgram, const float* pMatrix, bool bOrtho,
                          bool bScreen, float xCenter, float yCenter, float rFocal);
};

QGX_EXPORT void mglMakeOrthoProjection(bool bFlip, const float* pRotation, float r, float b,
                                       float t, float n, float f, float sx, float sy, float* pOut,
                                       float l);
QGX_EXPORT void mglMakePerspectiveProjection(bool bZRange, const float* pRotation, float cy,
                                             float F, float W, float H, float n, float f,
                                             float reserved0, float reserved1, float sx, float sy,
                                             float* pOut, float cx);

// Colours are 32-bit words of four 8-bit channels.
QGX_EXPORT uint32_t mglAddColorSaturated(uint32_t a, uint32_t b);
QGX_EXPORT void mglScaleColorPair(uint32_t* pPair, uint32_t k);
QGX_EXPORT uint32_t mglScaleColor(uint32_t color, uint32_t k);
// Rectangles as left, top, right, bottom (inclusive); a becomes the union.
QGX_EXPORT void mglUnionRect(int32_t* a, const int32_t* b);
QGX_EXPORT void mglMatrixToFloat(float* pOut, const double* pMatrix);
QGX_EXPORT void mglMultiplyMatrix4(double* a, const double* b);
QGX_EXPORT void mglMakeMatrixFromRotation(float* pOut, const double* pRotation, double x, double y,
                                          double z);
QGX_EXPORT bool mglDiffersMatrix3x3(const float* a, const float* b);
// The light parameter block of a scene light: fourteen 32-bit words, the
// fourth 1.0 and the others 0.
constexpr uint32_t kLightParameterWords = 14;
QGX_EXPORT void mglInitLightParameter(float* pWords);

}  // namespace MirelGL
