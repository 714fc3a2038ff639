/*
 * Advances timed actions on a sprite and turns the time reached into new values for its parameter
 * record. AddAction puts an action in the sprite's list, and RunActions passes one copy of the
 * base record through the Tick of each action in turn. Tick converts time into a position from 0
 * to 1 for Apply, where MGLSpriteAction evaluates its curves and stores or adds the results. Each
 * pass starts again from m_paramBase, so offsets do not pile up from pass to pass. The resulting
 * record then replaces m_param and the affected area is invalidated.
 */
#include "common/sprite/mglx_sprite_action.h"

#include <cmath>
#include <cstdint>

namespace MirelGL {

VSL_IMPLEMENT_DYNAMIC(MGLSprite::Action, "MirelGL::MGLSprite::Action", MGLObject)
VSL_IMPLEMENT_DYNAMIC(MGLSpriteAction, "MirelGL::MGLSpriteAction", MGLSprite::Action)

namespace {

const bool g_bActionBaseRegistered = MGLRegisterObjectClass<MGLSprite::Action>();
const bool g_bSpriteActionRegistered = MGLRegisterObjectClass<MGLSpriteAction>();

// Points read in one step while a curve arrives: a damaged count cannot
// make the load allocate more than the stream holds.
constexpr uint32_t kActionPointsPerRead = 1024;

// A real rounded to the nearest integer (ties to even), held to the 32-bit
// range (NaN gives 0).
int32_t ActionRoundToInt(double v) {
    // Only NaN differs from itself. It has to be caught first, because it would fail both range
    // tests below and reach the cast.
    if (!(v == v)) {
        return 0;
    }
    v = std::nearbyint(v);
    // Converting a real outside the target range is undefined in C++, so both ends are cut off
    // before the cast.
    if (v >= 2147483647.0) {
        return INT32_MAX;
    }
    if (v <= -2147483648.0) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(v);
}

// Adds with the 32-bit wrap of the stored integers.
int32_t ActionAddWrapped(int32_t a, int32_t b) {
    // The sum is formed unsigned because signed overflow is undefined: 2147483647 + 1 gives
    // -2147483648 here.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The elapsed time as 32 bits (negative as 0).
uint32_t ActionElapsed(int64_t nMilliSec) {
    if (nMilliSec <= 0) {
        return 0;
    }
    return nMilliSec > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(nMilliSec);
}

// The four control points of a curve from a to b shaped by a0 and a1.
void ActionLineCurve(double* pOut, const double* a, const double* b, uint32_t nWidth, double a0,
                     double a1) {
    for (uint32_t d = 0; d < nWidth; ++d) {
        // The inner points lie a third of the way in from each end, scaled by a0 and a1. From 0 to
        // 30, shaping 1, 1 gives 0, 10, 20, 30 (even speed) and 0, 0 gives 0, 0, 30, 30 (slow at
        // both ends).
        const double step = (b[d] - a[d]) / 3.0;
        pOut[d] = a[d];
        pOut[nWidth + d] = a[d] + step * a0;
        pOut[2 * nWidth + d] = b[d] - step * a1;
        pOut[3 * nWidth + d] = b[d];
    }
}

}  // namespace

// ------------------------------------------------------------ timing base

MGLObject* MGLSprite::Action::Duplicate() {
    // Reading the registration flag only makes it count as used; the copy does not depend on its
    // value.
    static_cast<void>(g_bActionBaseRegistered);
    return new Action(*this);
}

int MGLSprite::Action::Save(SSystem::SFileInterface* pFile) {
    // The order of these words is the stored format, and Load takes them back by index, so both
    // must change together.
    const uint32_t an[7] = {static_cast<uint32_t>(m_typeLoop),
                            m_flagHold ? 1u : 0u,
                            m_msecTime,
                            m_msecDelay,
                            m_msecDuration,
                            m_flagsAbsolute,
                            m_flagsOffset};
    for (uint32_t n : an) {
        if (!mglWriteRecordWord(pFile, n)) {
            return 1;
        }
    }
    return 0;
}

int MGLSprite::Action::Load(SSystem::SFileInterface* pFile) {
    uint32_t an[7] = {};
    for (uint32_t& n : an) {
        if (!mglReadRecordWord(pFile, n)) {
            return 1;
        }
    }
    // Members are assigned only after all seven words have arrived, so a short read leaves the
    // action as it was.
    m_typeLoop = static_cast<int32_t>(an[0]);
    m_flagHold = an[1] != 0;
    m_msecTime = an[2];
    m_msecDelay = an[3];
    m_msecDuration = an[4];
    m_flagsAbsolute = an[5];
    m_flagsOffset = an[6];
    return 0;
}

// Uses up the delay, moves m_msecTime on by what remains, then maps it to a position by loop type.
// With a duration above zero, repeat and back and forth never return true; RunActions deletes an
// action that does.
bool MGLSprite::Action::Tick(Parameter* pParam, int64_t nMilliSec) {
    uint32_t t = ActionElapsed(nMilliSec);
    if (m_flagHold) {
        // While the delay covers the whole step, nothing is applied. A delay equal to the step
        // also ends here, at 0, and the action moves from the next tick on.
        if (m_msecDelay != 0 && m_msecDelay >= t) {
            m_msecDelay -= t;
            return false;
        }
        // The part of the step beyond the delay counts as running time: a delay of 30 and a step
        // of 50 leave 20. The test above rules out a delay larger than t, so this cannot go below
        // zero.
        t -= m_msecDelay;
        m_msecDelay = 0;
    }
    // A pass of no length ends at once in every mode (there is no time to
    // take modulo 0).
    if (m_msecDuration == 0) {
        Finish(pParam);
        return true;
    }
    m_msecTime += t;
    const double duration = static_cast<double>(m_msecDuration);
    double r;
    if (m_typeLoop == loopRepeat) {
        // With a duration of 100, a time of 250 becomes 50 and r is 0.5. A time of exactly 100
        // becomes 0, so this mode restarts without showing position 1.0.
        m_msecTime %= m_msecDuration;
        r = m_msecTime / duration;
    } else if (m_typeLoop == loopBackAndForth) {
        // Twice the duration may not fit in 32 bits, hence the 64-bit period. With a duration of
        // 100, a time of 130 lies on the way back: 200 - 130 = 70, so r is 0.7.
        const uint64_t nTwice = 2ull * m_msecDuration;
        m_msecTime = static_cast<uint32_t>(m_msecTime % nTwice);
        const uint64_t nWay = m_msecTime <= m_msecDuration ? m_msecTime : nTwice - m_msecTime;
        r = static_cast<double>(nWay) / duration;
    } else {
        // Any loop type other than the two above lands here and runs once. The time is held at the
        // duration, and Finish applies the end position exactly.
        if (m_msecTime >= m_msecDuration) {
            m_msecTime = m_msecDuration;
            Finish(pParam);
            return true;
        }
        r = m_msecTime / duration;
    }
    Apply(pParam, r);
    return false;
}

void MGLSprite::Action::Finish(Parameter* pParam) {
    Apply(pParam, 1.0);
}

void MGLSprite::Action::Apply(Parameter*, double) {}

// ------------------------------------------------------------ curves

MGLObject* MGLSpriteAction::Duplicate() {
    static_cast<void>(g_bSpriteActionRegistered);
    return new MGLSpriteAction(*this);
}

// Never returns 0, which GetCurvePoints relies on as it divides by this. The largest width, 3, is
// also the size of the buffer that Apply evaluates into.
uint32_t MGLSpriteAction::CurveWidth(Curve iCurve) {
    switch (iCurve) {
        case curvePosition:
            return 3;
        case curveCenter:
        case curveZoom:
            return 2;
        default:
            return 1;
    }
}

bool MGLSpriteAction::EvaluateCurve(const double* pPoints, uint32_t nPoints, uint32_t nWidth,
                                    double t, double* pOut) {
    if (nPoints == 0 || pPoints == nullptr) {
        return false;
    }
    if (nPoints < 4) {
        for (uint32_t d = 0; d < nWidth; ++d) {
            pOut[d] = pPoints[d];
        }
        return true;
    }
    // Neighbouring segments share an end point, so 7 points make 2 segments. Points beyond the
    // last full segment are not used: 6 points give 1 segment.
    const uint32_t s = (nPoints - 1) / 3;
    uint32_t k = 0;
    // Finds the segment that holds t, each covering an equal share of 0 to 1. For 2 segments and t
    // = 0.75, k becomes 1 and u = (0.75 - 0.5) * 2 = 0.5. A t exactly on a joint stays in the
    // earlier segment.
    while (k + 1 < s && static_cast<double>(k + 1) / s < t) {
        ++k;
    }
    const double u = (t - static_cast<double>(k) / s) * s;
    const double v = 1.0 - u;
    // Cubic Bernstein weights, which add up to 1; at u = 0.5 they are 0.125, 0.375, 0.375 and
    // 0.125.
    const double w0 = v * v * v, w1 = 3.0 * u * v * v, w2 = 3.0 * u * u * v, w3 = u * u * u;
    const double* p = pPoints + static_cast<size_t>(3) * k * nWidth;
    for (uint32_t d = 0; d < nWidth; ++d) {
        pOut[d] = w0 * p[d] + w1 * p[nWidth + d] + w2 * p[2 * nWidth + d] + w3 * p[3 * nWidth + d];
    }
    return true;
}

// Handles each parameter group alone: choose its mask, evaluate its curve, write the chosen
// components. A group whose bits are set but whose curve has no points leaves the record
// unchanged, since EvaluateCurve then returns false.
void MGLSpriteAction::Apply(MGLSprite::Parameter* pParam, double t) {
    if (pParam == nullptr) {
        return;
    }
    // The mask of a group: its offset bits when any is set (then added),
    // else its absolute bits (then stored).
    auto maskOf = [this](uint32_t nGroup, bool* pOffset) {
        // The choice is made for the whole group. With offset bit paramDstX and absolute bits
        // paramDstY and paramDstZ, only x is added to, while y and z stay untouched.
        const uint32_t nOffset = m_flagsOffset & nGroup;
        *pOffset = nOffset != 0;
        return nOffset != 0 ? nOffset : (m_flagsAbsolute & nGroup);
    };
    auto evaluate = [this, t](Curve iCurve, double* pOut) {
        return EvaluateCurve(m_curves[iCurve].GetData(), GetCurvePoints(iCurve), CurveWidth(iCurve),
                             t, pOut);
    };
    auto place = [](double& target, double value, bool bOffset) {
        // Passing through float cuts the value to single precision before it is stored or added;
        // the angle further down keeps full double precision.
        const double rounded = static_cast<float>(value);
        target = bOffset ? target + rounded : rounded;
    };
    bool bOffset = false;
    double v[3];
    uint32_t nMask = maskOf(paramDstX | paramDstY | paramDstZ, &bOffset);
    if (nMask != 0 && evaluate(curvePosition, v)) {
        if (nMask & paramDstX) {
            place(pParam->vDst.x, v[0], bOffset);
        }
        if (nMask & paramDstY) {
            place(pParam->vDst.y, v[1], bOffset);
        }
        if (nMask & paramDstZ) {
            place(pParam->vDst.z, v[2], bOffset);
        }
    }
    nMask = maskOf(paramCenterX | paramCenterY, &bOffset);
    if (nMask != 0 && evaluate(curveCenter, v)) {
        if (nMask & paramCenterX) {
            place(pParam->vCenter.x, v[0], bOffset);
        }
        if (nMask & paramCenterY) {
            place(pParam->vCenter.y, v[1], bOffset);
        }
    }
    nMask = maskOf(paramZoomX | paramZoomY, &bOffset);
    if (nMask != 0 && evaluate(curveZoom, v)) {
        if (nMask & paramZoomX) {
            place(pParam->vZoom.x, v[0], bOffset);
        }
        if (nMask & paramZoomY) {
            place(pParam->vZoom.y, v[1], bOffset);
        }
    }
    nMask = maskOf(paramAngle, &bOffset);
    if (nMask != 0 && evaluate(curveAngle, v)) {
        pParam->zAngle = bOffset ? pParam->zAngle + v[0] : v[0];
    }
    auto placeInt = [](int32_t& target, double value, bool bAdd) {
        // The curve value is rounded and limited on its own before the addition, and the addition
        // itself wraps.
        const int32_t n = ActionRoundToInt(value);
        target = bAdd ? ActionAddWrapped(target, n) : n;
    };
    nMask = maskOf(paramTransparency, &bOffset);
    if (nMask != 0 && evaluate(curveTransparency, v)) {
        placeInt(pParam->nTransparency, v[0], bOffset);
    }
    nMask = maskOf(paramFilter, &bOffset);
    if (nMask != 0 && evaluate(curveFilter, v)) {
        placeInt(pParam->paramFilter, v[0], bOffset);
    }
    nMask = maskOf(paramFilter2, &bOffset);
    if (nMask != 0 && evaluate(curveFilter2, v)) {
        placeInt(pParam->paramFilter2, v[0], bOffset);
    }
}

void MGLSpriteAction::SetCurve(Curve iCurve, const double* pValues, uint32_t nPoints,
                               bool bOffset) {
    // Indexed by Curve, so the entries must keep the order of that enum.
    static const uint32_t kCurveBits[curveCount] = {paramDstX | paramDstY | paramDstZ,
                                                    paramCenterX | paramCenterY,
                                                    paramZoomX | paramZoomY,
                                                    paramAngle,
                                                    paramTransparency,
                                                    paramFilter,
                                                    paramFilter2};
    if (iCurve >= curveCount) {
        return;
    }
    const uint32_t nWidth = CurveWidth(iCurve);
    SSystem::SArray<double>& curve = m_curves[iCurve];
    curve.SetCount(nPoints * nWidth);
    // If the array did not reach the wanted size, the curve is left empty and no mask bit is
    // added, so Apply skips it.
    if (curve.GetLength() != nPoints * nWidth) {
        curve.SetCount(0);
        return;
    }
    for (uint32_t i = 0; i < nPoints * nWidth; ++i) {
        curve[i] = pValues[i];
    }
    // Bits are only added and the other mask stays as it is; where a group has bits in both, Apply
    // goes by the offset ones.
    if (bOffset) {
        m_flagsOffset |= kCurveBits[iCurve];
    } else {
        m_flagsAbsolute |= kCurveBits[iCurve];
    }
}

void MGLSpriteAction::SetMoveTo(MGLSprite* pSprite, double x, double y, double a0, double a1) {
    const MGLSprite::Parameter& param = pSprite->GetParameter();
    const double a[3] = {param.vDst.x, param.vDst.y, param.vDst.z};
    // The target z equals the start z, so all four points carry the same z. As the absolute bits
    // include paramDstZ, the action holds z at the value read here.
    const double b[3] = {x, y, param.vDst.z};
    double points[12];
    ActionLineCurve(points, a, b, 3, a0, a1);
    SetCurve(curvePosition, points, 4, false);
}

void MGLSpriteAction::SetZoomTo(MGLSprite* pSprite, double x, double y, double a0, double a1) {
    const MGLSprite::Parameter& param = pSprite->GetParameter();
    const double a[2] = {param.vZoom.x, param.vZoom.y};
    const double b[2] = {x, y};
    double points[8];
    ActionLineCurve(points, a, b, 2, a0, a1);
    SetCurve(curveZoom, points, 4, false);
}

void MGLSpriteAction::SetRotationTo(MGLSprite* pSprite, double zAngle, double a0, double a1) {
    // The start is the angle at the time of this call, not at the time the action begins to run.
    const double a = pSprite->GetParameter().zAngle;
    double points[4];
    ActionLineCurve(points, &a, &zAngle, 1, a0, a1);
    SetCurve(curveAngle, points, 4, false);
}

void MGLSpriteAction::SetTransparencyTo(MGLSprite* pSprite, uint32_t nTransparency) {
    // The signed field is read as unsigned, like the target. Shaping 1, 1 makes the change even
    // over time.
    const double a = static_cast<uint32_t>(pSprite->GetParameter().nTransparency);
    const double b = nTransparency;
    double points[4];
    ActionLineCurve(points, &a, &b, 1, 1.0, 1.0);
    SetCurve(curveTransparency, points, 4, false);
}

void MGLSpriteAction::SetFilterTo(MGLSprite* pSprite, int32_t nParam) {
    const double a = pSprite->GetParameter().paramFilter;
    const double b = nParam;
    double points[4];
    ActionLineCurve(points, &a, &b, 1, 1.0, 1.0);
    SetCurve(curveFilter, points, 4, false);
}

void MGLSpriteAction::SetFilter2To(MGLSprite* pSprite, int32_t nParam) {
    const double a = pSprite->GetParameter().paramFilter2;
    const double b = nParam;
    double points[4];
    ActionLineCurve(points, &a, &b, 1, 1.0, 1.0);
    SetCurve(curveFilter2, points, 4, false);
}

int MGLSpriteAction::Save(SSystem::SFileInterface* pFile) {
    if (Action::Save(pFile) != 0) {
        return 1;
    }
    // The loop stops at curveFilter, yet the mask word written by the base may still carry
    // paramFilter2. A new object loaded from this has no points for that curve, so Apply leaves
    // the parameter alone.
    for (uint32_t c = curvePosition; c <= curveFilter; ++c) {
        const Curve iCurve = static_cast<Curve>(c);
        const uint32_t nPoints = GetCurvePoints(iCurve);
        if (!mglWriteRecordWord(pFile, nPoints)) {
            return 1;
        }
        // Each value takes 8 bytes, so 4 position points make 4 * 3 * 8 = 96 bytes. An empty curve
        // writes just its count.
        const uint32_t nBytes = nPoints * CurveWidth(iCurve) * 8;
        if (nBytes != 0 && pFile->Write(m_curves[c].GetData(), nBytes) != nBytes) {
            return 1;
        }
    }
    return 0;
}

int MGLSpriteAction::Load(SSystem::SFileInterface* pFile) {
    if (Action::Load(pFile) != 0) {
        return 1;
    }
    for (uint32_t c = curvePosition; c <= curveFilter; ++c) {
        const Curve iCurve = static_cast<Curve>(c);
        const uint32_t nWidth = CurveWidth(iCurve);
        uint32_t nPoints = 0;
        if (!mglReadRecordWord(pFile, nPoints)) {
            return 1;
        }
        // Read in steps, so that a count beyond the stream fails at its end
        // instead of reserving what the count claims.
        SSystem::SArray<double> curve;
        uint32_t nDone = 0;
        while (nDone < nPoints) {
            // A count of 2500 is read as 1024, 1024 and 452 points, the array growing before each
            // read.
            const uint32_t nStep =
                nPoints - nDone < kActionPointsPerRead ? nPoints - nDone : kActionPointsPerRead;
            curve.SetCount((nDone + nStep) * nWidth);
            if (curve.GetLength() != (nDone + nStep) * nWidth) {
                return 1;
            }
            const uint32_t nBytes = nStep * nWidth * 8;
            if (pFile->Read(curve.GetData() + static_cast<size_t>(nDone) * nWidth, nBytes) !=
                nBytes) {
                return 1;
            }
            nDone += nStep;
        }
        // The member changes only once its curve is complete, so a read that fails inside a curve
        // leaves that one as it was.
        m_curves[c] = static_cast<SSystem::SArray<double>&&>(curve);
    }
    return 0;
}

// ------------------------------------------------------------ on the sprite

#define ACTION_SPRITE_LOCK() MGLSpriteLockScope actionLock_(this, __LINE__)

// The list owns pAction from here on: RunActions deletes it once Tick returns true, and
// FlushAction deletes whatever is still listed.
void MGLSprite::AddAction(Action* pAction) {
    if (pAction == nullptr) {
        return;
    }
    ACTION_SPRITE_LOCK();
    // The current record becomes the starting point of later passes for the whole list, not just
    // for the new action.
    m_paramBase = m_param;
    m_actions.AddElement(pAction);
    // A step of zero applies the new action's present position at once, without moving the clocks
    // of the others.
    RunActions(0);
}

MGLSpriteAction* MGLSprite::SetActionLinearTo(uint32_t nDuration, uint32_t nTransparency,
                                              const MGLRealPoint* pPosition,
                                              const MGLRealPoint* pZoom, double a0, double a1) {
    // Held across the whole call so that the start values read by the setters and the base taken
    // in AddAction come from the same record. AddAction opens its own scope inside this one, so
    // the lock must allow nesting.
    ACTION_SPRITE_LOCK();
    auto* pAction = new MGLSpriteAction();
    pAction->SetTransparencyTo(this, nTransparency);
    if (pPosition != nullptr) {
        pAction->SetMoveTo(this, pPosition->x, pPosition->y, a0, a1);
    }
    if (pZoom != nullptr) {
        pAction->SetZoomTo(this, pZoom->x, pZoom->y, a0, a1);
    }
    pAction->m_msecTime = 0;
    pAction->m_msecDuration = nDuration;
    AddAction(pAction);
    return pAction;
}

void MGLSprite::FlushAction() {
    ACTION_SPRITE_LOCK();
    // Without actions the base may be older than m_param, so going on would overwrite the current
    // values.
    if (m_actions.GetLength() == 0) {
        return;
    }
    Parameter param = m_paramBase;
    AnchorVertices(param);
    // Actions finish in list order on one record: where two store the same parameter, the later
    // wins, and offsets add up. Looping actions are also taken to position 1.0 here.
    for (uint32_t i = 0; i < m_actions.GetLength(); ++i) {
        if (Action* pAction = m_actions[i]) {
            pAction->Finish(&param);
        }
    }
    for (uint32_t i = 0; i < m_actions.GetLength(); ++i) {
        delete m_actions[i];
    }
    m_actions.SetCount(0);
    // Called once while m_param still holds the old values and, unless a filter changed, again
    // after the swap, so that both the old and the new place are covered.
    InvalidateBounds();
    const bool bFilterChanged =
        param.paramFilter != m_param.paramFilter || param.paramFilter2 != m_param.paramFilter2;
    m_param = param;
    if (bFilterChanged) {
        Invalidate(nullptr);
    } else {
        InvalidateBounds();
    }
}

bool MGLSprite::IsAction() {
    ACTION_SPRITE_LOCK();
    return m_actions.GetLength() != 0;
}

void MGLSprite::PauseAllAction() {
    ACTION_SPRITE_LOCK();
    for (uint32_t i = 0; i < m_actions.GetLength(); ++i) {
        if (m_actions[i] != nullptr) {
            m_actions[i]->m_flagHold = true;
        }
    }
}

void MGLSprite::RestartAllAction() {
    ACTION_SPRITE_LOCK();
    for (uint32_t i = 0; i < m_actions.GetLength(); ++i) {
        if (m_actions[i] != nullptr) {
            m_actions[i]->m_flagHold = false;
        }
    }
}

// Opens no lock scope itself; AddAction calls it with the lock held. Works on a copy of the base,
// so m_param changes in one step after all actions have run.
void MGLSprite::RunActions(int64_t nMilliSec) {
    Parameter param = m_paramBase;
    AnchorVertices(param);
    const uint32_t nCount = m_actions.GetLength();
    // Tick is virtual and might change the list: nCount keeps entries added meanwhile out of this
    // pass, and the second test stops if the list has shrunk.
    for (uint32_t i = 0; i < nCount && i < m_actions.GetLength(); ++i) {
        Action* pAction = m_actions[i];
        if (pAction != nullptr && pAction->Tick(&param, nMilliSec)) {
            // The slot is cleared before the delete, so the list never points to a deleted action.
            m_actions[i] = nullptr;
            delete pAction;
        }
    }
    // Closes the gaps in place and keeps the order, which matters because later actions build on
    // or overwrite the results of earlier ones.
    uint32_t nKept = 0;
    for (uint32_t i = 0; i < m_actions.GetLength(); ++i) {
        if (m_actions[i] != nullptr) {
            m_actions[nKept++] = m_actions[i];
        }
    }
    m_actions.SetCount(nKept);
    MGLBoundRect rectOld = {};
    // Must come before m_param is replaced, as the old bounds can no longer be asked for
    // afterwards.
    const bool bOld = GetBounds(&rectOld);
    const bool bFilterChanged =
        param.paramFilter != m_param.paramFilter || param.paramFilter2 != m_param.paramFilter2;
    m_param = param;
    if (bFilterChanged) {
        Invalidate(nullptr);
        return;
    }
    MGLSprite* pParent = GetParent();
    if (pParent == nullptr) {
        return;
    }
    MGLBoundRect rectNew = {};
    // If either bounds are unknown, the changed area cannot be worked out and the whole parent is
    // invalidated.
    if (!bOld || !GetBounds(&rectNew)) {
        pParent->Invalidate(nullptr);
        return;
    }
    // The smallest rectangle around both places: a move from 10..50 to 30..70 across invalidates
    // 10..70, which clears the old image and draws the new one.
    MGLBoundRect rectUnion = {rectOld.left < rectNew.left ? rectOld.left : rectNew.left,
                              rectOld.top < rectNew.top ? rectOld.top : rectNew.top,
                              rectOld.right > rectNew.right ? rectOld.right : rectNew.right,
                              rectOld.bottom > rectNew.bottom ? rectOld.bottom : rectNew.bottom};
    pParent->Invalidate(&rectUnion);
}

#undef ACTION_SPRITE_LOCK

}  // namespace MirelGL
