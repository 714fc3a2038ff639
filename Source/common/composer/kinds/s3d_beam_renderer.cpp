// The beam renderer.
#include "common/composer/kinds/s3d_beam_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "common/composer/kinds/s3d_composer_initial_values.h"
#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"
#include "common/composer/kinds/s3d_particle_serializer.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;
using SC = S3DSceneComposer;
using BR = S3DBulletRenderController;
using BI = S3DBulletItemInterface;

VSL_IMPLEMENT_DYNAMIC(S3DBulletRenderController, "MirelGL::S3DBulletRenderController",
                      S3DSceneComposer::Controller, S3DBulletItemInterface::BulletListener)

namespace {

VSLObject* NewBeamRenderer() {
    return static_cast<SC::Controller*>(new S3DBulletRenderController());
}

const char16_t* const kBeamShapeNames[2] = {u"band", u"tube"};

// The default colour levels: white added light at the core, cyan and then
// blue towards the edge, none at the edge.
struct BeamLevel {
    float rPosition;
    uint32_t nMul;
    uint32_t nAdd;
};
constexpr BeamLevel kBeamDefaultLevels[4] = {{0.0f, 0xFFFFFFFFu, 0xFFFFFFu},
                                             {0.25f, 0xFFFFFFFFu, 0x00FFFFu},
                                             {0.5f, 0xFFFFFFFFu, 0x0000FFu},
                                             {1.0f, 0x00FFFFFFu, 0x000000u}};

S3DVector BeamColorOf(uint32_t c) {
    return {double((c >> 16) & 0xFF), double((c >> 8) & 0xFF), double(c & 0xFF)};
}

double BeamAlphaOf(uint32_t c) {
    return double(c >> 24) / 255.0;
}

// The alpha byte of x x 255, nearest, clamped; false for NaN.
bool BeamAlphaByte(double x, uint32_t& nOut) {
    if (std::isnan(x)) {
        return false;
    }
    const double r = std::nearbyint(std::clamp(x, 0.0, 1.0) * 255.0);
    nOut = uint32_t(r);
    return true;
}

constexpr double kBeamSignedScale = 1.0 / 2147483648.0;

}  // namespace

const bool g_bBeamRendererRegistered = [] {
    S3DBulletRenderController::m_RuntimeClass.m_pfnCreateObject = MGLObject::RegisterNewObjectFunc(
        S3DBulletRenderController::m_RuntimeClass.m_pszClassName, &NewBeamRenderer);
    return true;
}();

S3DBulletRenderController::S3DBulletRenderController() : Controller(u"beam_renderer") {
    struct Row {
        const char16_t* pwszKey;
        int32_t nType;
        uint32_t nFlags;
        const char16_t* pwszLabel;
        const char16_t* pwszDescription;
    };
    static const Row kRows[propFixedCount] = {
        {u"render_target", 10, 0x4, u"描画ターゲット", u"描画ターゲットメッシュを指定します"},
        {u"shape_type", 10, 0x15, u"形状種別", u"描画形状を指定します"},
        {u"u_scale", 6, 0x0, u"Ｕスケール", u"テクスチャマップｘ座標スケール（ビームを1.0とする）"},
        {u"v_scale", 6, 0x0, u"Ｖスケール", u"テクスチャマップｙ座標スケール（空間距離比）"},
        {u"v_speed", 6, 0x0, u"Ｖスクロール速度", u"テクスチャマップｙ座標スクロール速度"},
        {u"z_bias", 6, 0x0, u"ｚバイアス", nullptr},
        {u"top_cap", 8, 0x0, u"先端半球", u"先端に半球を付加する"},
        {u"tail_cap", 8, 0x0, u"末端半球", u"末端に半球を付加する"},
        {u"h_division", 7, 0x0, u"周囲分割数", u"円柱水平方向の分割数"},
        {u"cap_division", 7, 0x0, u"半球分割数", u"半球の垂直方向の分割数"},
        {u"top_alpha", 6, 0x0, u"先端不透明度", u"ビーム先端の不透明度"},
        {u"tail_alpha", 6, 0x0, u"末端不透明度", u"ビーム末端の不透明度"},
        {u"top_thickness", 6, 0x0, u"ビーム先端太さ", u"ビーム先端の太さを指定します"},
        {u"head_thickness", 6, 0x0, u"ビーム頭太さ", u"ビームの頭位置の太さを指定します"},
        {u"head_index", 7, 0x0, u"ビーム頭位置",
         u"ビームの頭位置のインデックス（軌跡頂点）を指定します"},
        {u"tail_thickness", 6, 0x0, u"テイル太さ", u"ビームテイルの付け根位置の太さを指定します"},
        {u"tail_index", 7, 0x0, u"テイル位置",
         u"ビームテイルの開始位置のインデックス（軌跡頂点）を指定します"},
        {u"end_thickness", 6, 0x0, u"末端太さ", u"ビームテイルの末端位置の太さを指定します"},
        {u"end_index", 7, 0x0, u"ビーム最大長", u"ビームの最大長（軌跡頂点数）を指定します"},
        {u"thunder_count", 7, 0x100, u"雷本数", u"稲妻効果で描画するビーム本数を指定します"},
        {u"thunder_joint_amp", 6, 0x100, u"雷ブレ幅", u"稲妻効果によるジグザグ振幅を指定します"},
        {u"thunder_joint", 6, 0x100, u"雷節長", u"最小のジグザグの節分割長を指定します"},
        {u"thunder_wave_amp", 6, 0x100, u"雷振幅", u"稲妻効果による振幅を指定します"},
        {u"thunder_wave_len", 6, 0x100, u"雷波長", u"より長いジグザグの効果の波長を指定します"},
        {u"base_color_alpha", 6, 0x241, u"不透明度", nullptr},
        {u"base_color_mul", 5, 0x201, u"色乗算", nullptr},
        {u"base_color_add", 5, 0x201, u"色加算", nullptr},
        {u"color_division", 7, 0x211, u"色指定分割数", nullptr},
    };
    for (const Row& r : kRows) {
        AppendProperty(r.pwszKey, r.nType, r.nFlags, r.pwszLabel, r.pwszDescription, 0.0, 1.0);
    }
    static_assert(sizeof(S3DTubeStyle) == sizeof(S3DComposerInitialValues::kBeamTube),
                  "the tube record is the eleven words of its initial values");
    std::memcpy(static_cast<void*>(&m_tube), S3DComposerInitialValues::kBeamTube, sizeof(m_tube));
    m_random.Randomize();
    SetColorDivision(4);
    for (int32_t k = 0; k < 4; ++k) {
        m_levelPositions[size_t(k)] = kBeamDefaultLevels[k].rPosition;
        m_levelColors[size_t(k)] = {kBeamDefaultLevels[k].nMul, kBeamDefaultLevels[k].nAdd};
    }
}

S3DBulletRenderController::~S3DBulletRenderController() {
    m_targetPath.m_target.SetTarget(nullptr);
    for (SC::Sequencer* p : m_retiredSequencers) {
        delete p;
    }
}

// ---------------------------------------------------------------- rows

void BR::AppendLevelRows(int32_t nLevel) {
    static const char16_t* const kKeys[4] = {u"color_level", u"color_alpha", u"color_mul",
                                             u"color_add"};
    static const char16_t* const kLabels[4] = {u"分割位置", u"不透明度", u"色乗算", u"色加算"};
    static const int32_t kTypes[4] = {6, 6, 5, 5};
    static const uint32_t kFlags[4] = {0x241, 0x241, 0x201, 0x201};
    for (int32_t r = 0; r < 4; ++r) {
        const size_t nRow = size_t(nLevel) * 4 + size_t(r);
        if (nRow >= m_rowKeys.size()) {
            // made once per row index, then reused
            std::u16string number;
            for (char c : std::to_string(nLevel)) {
                number += char16_t(c);
            }
            m_rowKeys.push_back(kKeys[r] + number);
            m_rowLabels.push_back(kLabels[r] + (u"[" + number + u"]"));
        }
        AppendProperty(m_rowKeys[nRow].c_str(), kTypes[r], kFlags[r], m_rowLabels[nRow].c_str(),
                       nullptr, 0.0, 1.0);
    }
}

bool BR::SetColorDivision(int32_t nCount) {
    if (nCount < 0 || nCount > kMaxColorDivision) {
        return false;
    }
    try {
        m_levelColors.resize(size_t(nCount), S3DColorTransform{0u, 0u});
        m_levelPositions.resize(size_t(nCount), 0.0f);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const uint32_t nRows = uint32_t(propFixedCount) + 4 * uint32_t(nCount);
    // the sequencers of rows that go are kept aside until the controller
    // is deleted: one of them may be the one being applied
    for (uint32_t i = nRows; i < m_sequencers.GetLength(); ++i) {
        if (SC::Sequencer* p = m_sequencers[i]) {
            m_sequencers[i] = nullptr;
            m_retiredSequencers.push_back(p);
        }
    }
    m_rows.SetCount(uint32_t(propFixedCount));
    for (int32_t k = 0; k < nCount; ++k) {
        AppendLevelRows(k);
    }
    return true;
}

// ---------------------------------------------------------------- values

S3DVector BR::GetVector(int32_t nIndex) {
    if (nIndex == propBaseColorMul) {
        return BeamColorOf(m_baseMul);
    }
    if (nIndex == propBaseColorAdd) {
        return BeamColorOf(m_baseAdd);
    }
    if (nIndex >= propFixedCount) {
        const int32_t k = (nIndex - propFixedCount) / 4;
        const int32_t r = (nIndex - propFixedCount) % 4;
        if (k < GetColorDivision() && (r == levelMul || r == levelAdd)) {
            const S3DColorTransform& c = m_levelColors[size_t(k)];
            return BeamColorOf(r == levelMul ? c.m_rgbMul : c.m_rgbAdd);
        }
    }
    return S3DVector(0.0, 0.0, 0.0);
}

void BR::SetVector(int32_t nIndex, const S3DVector& v) {
    if (nIndex == propBaseColorMul) {
        m_baseMul = (m_baseMul & 0xFF000000u) | PackRGB(v);
        return;
    }
    if (nIndex == propBaseColorAdd) {
        m_baseAdd = PackRGB(v);
        return;
    }
    if (nIndex >= propFixedCount) {
        const int32_t k = (nIndex - propFixedCount) / 4;
        const int32_t r = (nIndex - propFixedCount) % 4;
        if (k >= GetColorDivision()) {
            return;
        }
        S3DColorTransform& c = m_levelColors[size_t(k)];
        if (r == levelMul) {
            c.m_rgbMul = (c.m_rgbMul & 0xFF000000u) | PackRGB(v);
        } else if (r == levelAdd) {
            c.m_rgbAdd = PackRGB(v);
        }
    }
}

double BR::GetReal(int32_t nIndex) {
    switch (nIndex) {
        case propUScale:
            return m_rUScale;
        case propVScale:
            return m_rVScale;
        case propVSpeed:
            return m_rVSpeed;
        case propZBias:
            return m_rZBias;
        case propTopAlpha:
            return m_rTopAlpha;
        case propTailAlpha:
            return m_rTailAlpha;
        case propTopThickness:
            return m_rTopThickness;
        case propHeadThickness:
            return m_rHeadThickness;
        case propTailThickness:
            return m_rTailThickness;
        case propEndThickness:
            return m_rEndThickness;
        case propThunderJointAmp:
            return m_rThunderJointAmp;
        case propThunderJoint:
            return m_rThunderJoint;
        case propThunderWaveAmp:
            return m_rThunderWaveAmp;
        case propThunderWaveLen:
            return m_rThunderWaveLen;
        case propBaseColorAlpha:
            return BeamAlphaOf(m_baseMul);
        default:
            break;
    }
    if (nIndex >= propFixedCount) {
        const int32_t k = (nIndex - propFixedCount) / 4;
        const int32_t r = (nIndex - propFixedCount) % 4;
        if (k < GetColorDivision()) {
            if (r == levelPosition) {
                return double(m_levelPositions[size_t(k)]);
            }
            if (r == levelAlpha) {
                return BeamAlphaOf(m_levelColors[size_t(k)].m_rgbMul);
            }
        }
    }
    return 0.0;
}

void BR::SetReal(int32_t nIndex, double rValue) {
    // values that are not finite are refused: they would reach the mesh
    if (!std::isfinite(rValue)) {
        return;
    }
    double* pPlain = nullptr;
    switch (nIndex) {
        case propUScale:
            pPlain = &m_rUScale;
            break;
        case propVScale:
            pPlain = &m_rVScale;
            break;
        case propVSpeed:
            pPlain = &m_rVSpeed;
            break;
        case propZBias:
            pPlain = &m_rZBias;
            break;
        case propTopThickness:
            pPlain = &m_rTopThickness;
            break;
        case propHeadThickness:
            pPlain = &m_rHeadThickness;
            break;
        case propTailThickness:
            pPlain = &m_rTailThickness;
            break;
        case propEndThickness:
            pPlain = &m_rEndThickness;
            break;
        case propThunderJointAmp:
            pPlain = &m_rThunderJointAmp;
            break;
        case propThunderJoint:
            pPlain = &m_rThunderJoint;
            break;
        case propThunderWaveAmp:
            pPlain = &m_rThunderWaveAmp;
            break;
        case propThunderWaveLen:
            pPlain = &m_rThunderWaveLen;
            break;
        case propTopAlpha:
            m_rTopAlpha = std::clamp(rValue, 0.0, 1.0);
            return;
        case propTailAlpha:
            m_rTailAlpha = std::clamp(rValue, 0.0, 1.0);
            return;
        case propBaseColorAlpha: {
            uint32_t a = 0;
            if (BeamAlphaByte(rValue, a)) {
                m_baseMul = (m_baseMul & 0x00FFFFFFu) | (a << 24);
            }
            return;
        }
        default:
            break;
    }
    if (pPlain != nullptr) {
        *pPlain = rValue;
        return;
    }
    if (nIndex >= propFixedCount) {
        const int32_t k = (nIndex - propFixedCount) / 4;
        const int32_t r = (nIndex - propFixedCount) % 4;
        if (k >= GetColorDivision()) {
            return;
        }
        if (r == levelPosition) {
            const float f = SC::NarrowToFloat(rValue);
            if (std::isfinite(f)) {
                m_levelPositions[size_t(k)] = f;
            }
        } else if (r == levelAlpha) {
            uint32_t a = 0;
            if (BeamAlphaByte(rValue, a)) {
                S3DColorTransform& c = m_levelColors[size_t(k)];
                c.m_rgbMul = (c.m_rgbMul & 0x00FFFFFFu) | (a << 24);
            }
        }
    }
}

int32_t BR::GetInteger(int32_t nIndex) {
    switch (nIndex) {
        case propHDivision:
            return m_nHDivision;
        case propCapDivision:
            return m_nCapDivision;
        case propHeadIndex:
            return m_nHeadIndex;
        case propTailIndex:
            return m_nTailIndex;
        case propEndIndex:
            return m_nEndIndex;
        case propThunderCount:
            return m_nThunderCount;
        case propColorDivision:
            return GetColorDivision();
        default:
            return 0;
    }
}

bool BR::TubeFits(int32_t nDivisions, int32_t nCapRings) {
    if (nDivisions < 0 || nCapRings < 0) {
        return false;
    }
    return uint64_t(nDivisions) * (kMaxBeamPoints + 2 * uint64_t(nCapRings)) < kMaxTubeVertices;
}

void BR::SetInteger(int32_t nIndex, int32_t nValue) {
    switch (nIndex) {
        case propHDivision:
            // one bullet's tube stays below the shaper's cap
            if (TubeFits(nValue, m_nCapDivision)) {
                m_nHDivision = nValue;
            }
            return;
        case propCapDivision:
            if (TubeFits(m_nHDivision, nValue)) {
                m_nCapDivision = nValue;
            }
            return;
        case propHeadIndex:
            m_nHeadIndex = nValue;
            return;
        case propTailIndex:
            m_nTailIndex = nValue;
            return;
        case propEndIndex:
            m_nEndIndex = nValue;
            return;
        case propThunderCount:
            if (nValue <= kMaxThunderCount) {
                m_nThunderCount = nValue;
            }
            return;
        case propColorDivision:
            if (nValue != GetColorDivision()) {
                SetColorDivision(nValue);
            }
            return;
        default:
            return;
    }
}

bool BR::GetBoolean(int32_t nIndex) {
    if (nIndex == propTopCap) {
        return m_bTopCap;
    }
    if (nIndex == propTailCap) {
        return m_bTailCap;
    }
    return false;
}

void BR::SetBoolean(int32_t nIndex, bool bValue) {
    if (nIndex == propTopCap) {
        m_bTopCap = bValue;
    } else if (nIndex == propTailCap) {
        m_bTailCap = bValue;
    }
}

const char16_t* BR::GetString(int32_t nIndex) {
    if (nIndex == propRenderTarget) {
        return m_targetPath.GetPath();
    }
    if (nIndex == propShapeType) {
        return kBeamShapeNames[m_nShape == shapeTube ? 1 : 0];
    }
    return nullptr;
}

void BR::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex == propRenderTarget) {
        m_targetPath.SetPath(m_pOwner, pwszText);
        return;
    }
    if (nIndex != propShapeType || pwszText == nullptr) {
        return;
    }
    for (int32_t i = 0; i < 2; ++i) {
        if (std::u16string_view(pwszText) == kBeamShapeNames[i]) {
            m_nShape = i;
            return;
        }
    }
}

bool BR::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    if (nIndex == propRenderTarget) {
        SC::Composition* pComposition = m_pOwner != nullptr ? m_pOwner->GetComposition() : nullptr;
        if (pComposition != nullptr) {
            pComposition->ListItemPaths(choices, &S3DMeshBufferItemSerializer::m_RuntimeClass,
                                        nullptr);
        }
        return true;
    }
    if (nIndex == propShapeType) {
        for (const char16_t* p : kBeamShapeNames) {
            choices.Add(new SString(p));
        }
        return true;
    }
    return false;
}

bool BR::IsPropertyAvailable(int32_t nIndex) {
    if (m_nShape == shapeTube) {
        return !(nIndex == propZBias || nIndex == propCapDivision || nIndex >= propColorDivision);
    }
    return !(nIndex == propHDivision || nIndex == propCapDivision || nIndex == propBaseColorAlpha ||
             nIndex == propBaseColorMul || nIndex == propBaseColorAdd);
}

const char16_t* BR::GetPageName(int32_t nPage) {
    switch (nPage) {
        case 0:
            return u"形状設定";
        case 1:
            return u"雷設定";
        case 2:
            return u"ビーム色設定";
        default:
            return nullptr;
    }
}

int BR::LinkReferences(SC::Composition* pComposition, SC::ItemSerializer* pItem, uint32_t nFlags) {
    const int nResult = Controller::LinkReferences(pComposition, pItem, nFlags);
    return nResult + m_targetPath.Link(m_pOwner, nFlags);
}

// ---------------------------------------------------------------- drawing

void BR::GetProfile(int32_t a, double x, float& rThickness, int32_t& nOpacity) const {
    const double i0 = double(m_nTopIndex);
    const double i1 = double(m_nHeadIndex);
    const double i2 = double(m_nTailIndex);
    const double i3 = double(m_nEndIndex);
    // the fraction of x between two breakpoints; equal breakpoints make a
    // step to the later one
    auto fraction = [x](double from, double to) {
        return to > from ? (x - from) / (to - from) : 1.0;
    };
    double w = 0.0;
    double o = double(a);
    if (x <= i1) {
        const double s = fraction(i0, i1);
        w = m_rTopThickness + (m_rHeadThickness - m_rTopThickness) * s;
        o = std::nearbyint(((1.0 - m_rTopAlpha) * s + m_rTopAlpha) * double(a));
    } else if (x <= i2) {
        const double s = fraction(i1, i2);
        w = m_rHeadThickness + (m_rTailThickness - m_rHeadThickness) * s;
    } else if (x <= i3) {
        const double s = fraction(i2, i3);
        w = m_rTailThickness + (m_rEndThickness - m_rTailThickness) * s;
        o = std::nearbyint((1.0 - (1.0 - m_rTailAlpha) * s) * double(a));
    }
    rThickness = SC::NarrowToFloat(w);
    // the top index sits below the head index in every useful profile; a
    // head index below it extrapolates, so the opacity is kept in range
    nOpacity = int32_t(std::clamp(o, -2147483648.0, 2147483647.0));
}

S3DFloatVector4 BR::ToTarget(const double* p) const {
    const S3DVector q = m_targetMatrix * S3DVector(p[0], p[1], p[2]) + m_targetPosition;
    return S3DFloatVector4{SC::NarrowToFloat(q.x), SC::NarrowToFloat(q.y), SC::NarrowToFloat(q.z),
                           1.0f};
}

double BR::SignedDraw() {
    m_random.m_nState = MirelCL::MCLRandomizer::Step(m_random.m_nState);
    return double(int32_t(m_random.m_nState));
}

void BR::SetRecords() {
    if (m_nShape == shapeTube) {
        m_tube.nFlags = (m_bTopCap ? s3dTubeStartCap : 0u) | (m_bTailCap ? s3dTubeEndCap : 0u);
        m_tube.rRadius = 1.0f;
        m_tube.nSegments = uint32_t(m_nHDivision);
        m_tube.nCapRings = uint32_t(m_nCapDivision);
        m_tube.rUStep = SC::NarrowToFloat(m_rUScale);
        m_tube.rVStep = SC::NarrowToFloat(m_rVScale);
        m_tube.rUStart = 0.0f;
        m_tube.rVStart = 0.0f;
        m_tube.rCapVSpan =
            SC::NarrowToFloat(m_rVScale * std::max(m_rTopThickness, m_rEndThickness));
        m_tube.argbMultiply = m_baseMul;
        m_tube.argbAdd = m_baseAdd;
        return;
    }
    m_band.nFlags = 0;
    m_band.rUSpan = SC::NarrowToFloat(m_rUScale);
    m_band.rVStep = SC::NarrowToFloat(m_rVScale);
    m_band.rVStart = 0.0f;
    m_band.rCenterOffset = SC::NarrowToFloat(m_rZBias);
    m_band.pColors = m_levelColors.data();
    m_band.nLateral = uint32_t(m_levelColors.size());
    m_band.pLateralOffsets = m_levelPositions.data();
}

void BR::OnDraw(S3DScene* pContext, BI* pInterface, BI::Bullet** ppBullets, uint32_t nCount) {
    auto* pTarget = vslDynamicCast<S3DMeshBufferItemSerializer>(m_targetPath.GetTarget());
    if (pTarget == nullptr || pInterface == nullptr || ppBullets == nullptr) {
        return;
    }
    const char16_t* pwszMode = pTarget->GetString(S3DMeshBufferItemSerializer::propDynamicMesh);
    const char16_t* pwszDynamic =
        S3DMeshBufferItemSerializer::kUpdateModeNames[S3DMeshBufferItemSerializer::modeDynamic];
    if (pwszMode == nullptr || std::u16string_view(pwszMode) != pwszDynamic) {
        return;
    }
    // world into the target's frame
    static_cast<SC::ItemSerializer*>(pTarget)->GetRelativeTransform(m_targetMatrix,
                                                                    m_targetPosition, nullptr);
    // the camera's view axis: the third column of its orientation
    if (pContext != nullptr) {
        for (int i = 0; i < 3; ++i) {
            m_viewAxis[i] = SC::NarrowToFloat(pContext->m_cameraMatrix.m[i][2]);
        }
    } else {
        m_viewAxis[0] = 0.0f;
        m_viewAxis[1] = 0.0f;
        m_viewAxis[2] = 1.0f;
    }
    SetRecords();
    S3DVertexBufferInterface* pBuffer = &pTarget->GetVertexBuffer();
    // every beam takes its vertices from the target's budget; after a
    // refusal the remaining beams of this draw are not made either
    m_pDrawTarget = pTarget;
    m_bDrawRefused = false;
    for (uint32_t b = 0; b < nCount && !m_bDrawRefused; ++b) {
        if (ppBullets[b] != nullptr) {
            DrawBeam(pBuffer, pInterface, ppBullets[b]);
        }
    }
    m_pDrawTarget = nullptr;
}

void BR::DrawBeam(S3DVertexBufferInterface* pBuffer, BI* pInterface, const BI::Bullet* pBullet) {
    const uint32_t nTrack = pBullet->nTrackCount;
    if (nTrack == 0) {
        return;
    }
    int32_t a = 256;
    if ((pBullet->nFlags & BI::bulletFading) != 0) {
        const double rFadeout = pInterface->m_rFadeout;
        const double rPhase = double(pBullet->rPhaseTime);
        if (!(rPhase < rFadeout)) {
            return;
        }
        // a phase before the fade's start counts as its start
        a = int32_t(std::clamp((1.0 - rPhase / rFadeout) * 256.0, 0.0, 256.0));
    }
    const int64_t c = std::min<int64_t>(m_nEndIndex, int64_t(nTrack) + 1);
    try {
        if (m_nThunderCount > 0) {
            const size_t nReserve = (size_t(std::max<int64_t>(c, 0)) * 2 + 15) / 16 * 16;
            m_positions.reserve(nReserve);
            m_thickness.reserve(nReserve);
            m_opacity.reserve(nReserve);
            for (int32_t t = 0; t < m_nThunderCount && !m_bDrawRefused; ++t) {
                BuildThunderStrand(pBuffer, pBullet, a);
            }
            return;
        }
        if (c < 2) {
            return;
        }
        m_positions.resize(size_t(c));
        m_thickness.resize(size_t(c));
        m_opacity.resize(size_t(c));
    } catch (const std::bad_alloc&) {
        return;
    }
    for (int64_t i = 0; i < c; ++i) {
        m_positions[size_t(i)] = ToTarget(pBullet->track[i]);
        GetProfile(a, double(i), m_thickness[size_t(i)], m_opacity[size_t(i)]);
    }
    BuildGeometry(pBuffer, pBullet->rAge, uint32_t(c));
}

void BR::BuildThunderStrand(S3DVertexBufferInterface* pBuffer, const BI::Bullet* pBullet,
                            int32_t a) {
    m_positions.clear();
    m_thickness.clear();
    m_opacity.clear();
    const double rWaveAmp = m_rThunderWaveAmp * kBeamSignedScale;
    const double rJointAmp = m_rThunderJointAmp * kBeamSignedScale;
    const double rWaveLen = m_rThunderWaveLen;
    double nextU = SignedDraw() * rWaveAmp;
    double nextW = SignedDraw() * rWaveAmp;
    double prevU = SignedDraw() * rWaveAmp;
    double prevW = SignedDraw() * rWaveAmp;
    double p = 0.0;
    auto push = [&](const S3DFloatVector4& v, double x) {
        float w = 0.0f;
        int32_t o = 0;
        GetProfile(a, x, w, o);
        m_positions.push_back(v);
        m_thickness.push_back(w);
        m_opacity.push_back(o);
    };
    // the strand runs in the target's frame, as the plain beam does
    S3DFloatVector4 S = ToTarget(pBullet->track[0]);
    push(S, 0.0);
    for (uint32_t m = 1; m <= pBullet->nTrackCount; ++m) {
        const S3DFloatVector4 E = ToTarget(pBullet->track[m]);
        const float d[3] = {E.x - S.x, E.y - S.y, E.z - S.z};
        const float L = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (!(L >= 1e-7f)) {
            continue;
        }
        float q[3][3];
        S3DParticleSerializer::DirectionFrame(d, q);
        const double ratio = double(L) / m_rThunderJoint;
        // nearest, 1 for 0 (and for a joint length that is not positive),
        // at most 16
        uint32_t j = 16;
        if (ratio < 16.0) {
            j = ratio >= 1.0 ? uint32_t(std::nearbyint(ratio)) : 1u;
        }
        double oPrev = 0.0;
        for (uint32_t i = 1; i <= j; ++i) {
            const double o = double(i) / double(j);
            p += (o - oPrev) * double(L);
            oPrev = o;
            if (p > rWaveLen) {
                prevU = nextU;
                prevW = nextW;
                nextU = SignedDraw() * rWaveAmp;
                nextW = SignedDraw() * rWaveAmp;
                // without a positive wave length every joint takes a new target
                p = rWaveLen > 0.0 ? p - std::floor(p / rWaveLen) * rWaveLen : 0.0;
            }
            const double f = rWaveLen > 0.0 ? p / rWaveLen : 0.0;
            const double q1 = SignedDraw();
            const double q2 = SignedDraw();
            const double U = prevU + (nextU - prevU) * f + q1 * rJointAmp;
            const double W = prevW + (nextW - prevW) * f + q2 * rJointAmp;
            S3DFloatVector4 v;
            const float* s = &S.x;
            float* out = &v.x;
            for (int k = 0; k < 3; ++k) {
                out[k] = SC::NarrowToFloat(double(s[k]) + o * double(d[k]) + U * double(q[k][0]) +
                                           W * double(q[k][1]));
            }
            v.w = 1.0f;
            push(v, double(m) - 1.0 + o);
        }
        S = E;
    }
    if (m_positions.size() >= 2) {
        BuildGeometry(pBuffer, pBullet->rAge, uint32_t(m_positions.size()));
    }
}

void BR::BuildGeometry(S3DVertexBufferInterface* pBuffer, float rAge, uint32_t nCount) {
    // what the shaper makes of nCount points, at most: a ring of segments
    // per point and per cap ring, or the lateral vertices of each point
    const uint64_t nVertices =
        m_nShape == shapeTube
            ? uint64_t(m_tube.nSegments) * (uint64_t(nCount) + 2 * uint64_t(m_tube.nCapRings) + 2)
            : (2 * uint64_t(m_band.nLateral) + 1) * uint64_t(nCount);
    if (m_pDrawTarget != nullptr && !m_pDrawTarget->ReserveBuiltVertices(nVertices, "a beam")) {
        m_bDrawRefused = true;
        return;
    }
    const float rOffset = SC::NarrowToFloat(m_rVSpeed * double(rAge));
    if (m_nShape == shapeTube) {
        float side[3] = {1.0f, 0.0f, 0.0f};
        if (nCount > 1) {
            HorizontalSideVector(side, &m_positions[0].x, &m_positions[1].x);
        }
        m_tube.rVStart = rOffset;
        AddTube(pBuffer, m_tube, side, nCount, m_positions.data(), m_thickness.data(),
                m_opacity.data());
        return;
    }
    m_band.rVStart = rOffset;
    AddRibbon(pBuffer, m_viewAxis, m_band, nCount, m_positions.data(), m_thickness.data(),
              m_opacity.data());
}

}  // namespace MirelGL
