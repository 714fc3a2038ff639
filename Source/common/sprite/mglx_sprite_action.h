// Sprite actions: the timing base (once, repeat, back and forth, with a
// delay served while held) and the action that moves a sprite's position,
// centre, zoom, angle, transparency and filter parameters along cubic
// Bezier curves, setting (absolute) or adding to (offset) the parameters
// of the sprite's base record.
#pragma once

#include <cstdint>

#include "common/sprite/mglx_sprite.h"
#include "common/system/s_array.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLSprite::Action : public MGLObject {
    VSL_DECLARE_DYNAMIC(Action)
public:
    // Loop types.
    enum : int32_t {
        loopOnce = 0,
        loopRepeat = 1,
        loopBackAndForth = 2,
    };
    // Parameter bits of the absolute and offset masks.
    enum : uint32_t {
        paramDstX = 0x1,
        paramDstY = 0x2,
        paramDstZ = 0x4,
        paramCenterX = 0x10,
        paramCenterY = 0x20,
        paramZoomX = 0x100,
        paramZoomY = 0x200,
        paramAngle = 0x1000,
        paramTransparency = 0x2000,
        paramFilter = 0x4000,
        paramFilter2 = 0x8000,
    };

    Action() = default;
    Action(const Action& other) = default;
    Action& operator=(const Action&) = delete;
    ~Action() override = default;

    // A copy of every member.
    MGLObject* Duplicate() override;
    // Seven 32-bit words: loop type, hold (1 or 0), time, delay, duration,
    // absolute mask, offset mask; 1 when written or read short.
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;

    // Advances by the elapsed time and applies the position reached to the
    // record; true when the action has finished (its final values applied).
    virtual bool Tick(Parameter* pParam, int64_t nMilliSec);
    // Apply (record, 1.0).
    virtual void Finish(Parameter* pParam);
    // Applies the position t (0 to 1) of the action to the record; nothing
    // here.
    virtual void Apply(Parameter* pParam, double t);

    int32_t m_typeLoop = loopOnce;
    bool m_flagHold = false;
    uint32_t m_msecTime = 0;
    uint32_t m_msecDelay = 0;
    uint32_t m_msecDuration = 0;
    uint32_t m_flagsAbsolute = 0;
    uint32_t m_flagsOffset = 0;
};

class QGX_EXPORT MGLSpriteAction : public MGLSprite::Action {
    VSL_DECLARE_DYNAMIC(MGLSpriteAction)
public:
    // The curves, each 3n + 1 points of n cubic segments.
    enum Curve : uint32_t {
        curvePosition = 0,  // x, y, z
        curveCenter,        // x, y
        curveZoom,          // x, y
        curveAngle,
        curveTransparency,
        curveFilter,
        curveFilter2,
        curveCount,
    };

    MGLSpriteAction() = default;
    MGLSpriteAction(const MGLSpriteAction& other) = default;
    ~MGLSpriteAction() override = default;

    MGLObject* Duplicate() override;
    // The base words, then the position, centre, zoom, angle, transparency
    // and filter curves (point count, then the points as 64-bit reals); the
    // second filter curve is not stored and a load keeps it.
    int Save(SSystem::SFileInterface* pFile) override;
    int Load(SSystem::SFileInterface* pFile) override;
    void Apply(MGLSprite::Parameter* pParam, double t) override;

    // Curves from the sprite's current values to the targets; a0 and a1
    // shape them (1, 1 linear; 0, 0 easing in and out). Each sets its
    // parameters' bits in the absolute mask.
    void SetMoveTo(MGLSprite* pSprite, double x, double y, double a0 = 0.0, double a1 = 0.0);
    void SetZoomTo(MGLSprite* pSprite, double x, double y, double a0 = 0.0, double a1 = 0.0);
    void SetRotationTo(MGLSprite* pSprite, double zAngle, double a0 = 0.0, double a1 = 0.0);
    void SetTransparencyTo(MGLSprite* pSprite, uint32_t nTransparency);
    void SetFilterTo(MGLSprite* pSprite, int32_t nParam);
    void SetFilter2To(MGLSprite* pSprite, int32_t nParam);
    // Stores given control points (nPoints points of the curve's width) and
    // sets the curve's bits in the offset mask when bOffset, else in the
    // absolute mask.
    void SetCurve(Curve iCurve, const double* pValues, uint32_t nPoints, bool bOffset);

    // The values per point of a curve (3, 2, 2, then 1).
    static uint32_t CurveWidth(Curve iCurve);
    // The points of a curve, CurveWidth values each.
    const SSystem::SArray<double>& GetCurve(Curve iCurve) const { return m_curves[iCurve]; }
    uint32_t GetCurvePoints(Curve iCurve) const {
        return m_curves[iCurve].GetLength() / CurveWidth(iCurve);
    }

    // Evaluates a curve of nPoints points of nWidth values at t into
    // pOut; false (pOut untouched) for a curve without points. A curve of
    // fewer than four points gives its first point.
    static bool EvaluateCurve(const double* pPoints, uint32_t nPoints, uint32_t nWidth, double t,
                              double* pOut);

private:
    SSystem::SArray<double> m_curves[curveCount];
};

}  // namespace MirelGL
