// The standard mesh controller.
#include "common/composer/kinds/s3d_standard_mesh_controller.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "common/graphics/s3d/s3d_geometry.h"
#include "common/graphics/s3d/s3d_render_interfaces.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SString;
using SC = S3DSceneComposer;
using SMC = S3DStandardMeshController;

// Fills a vertex buffer with one grid of vertices bent into a plane, cylinder, sphere, torus or
// paraboloid, indexed as a triangle list. The setters keep the values that BuildMesh later reads;
// a changed atlas name also refreshes the rectangle used for texture coordinates. BuildMesh works
// out angles, texture coordinates and opacity once per column and once per row, combines the two
// tables at each vertex, turns and moves the result, and writes the indices last. Once the
// primitive buffer is allocated, each way out has to release or commit it.
VSL_IMPLEMENT_DYNAMIC(S3DStandardMeshController, "MirelGL::S3DStandardMeshController",
                      S3DMeshBufferItemSerializer::MeshController)

namespace {

VSLObject* NewStandardMeshController() {
    return static_cast<SC::Controller*>(new S3DStandardMeshController());
}

constexpr double kStandardMeshPi = 3.14159265358979323846;
constexpr double kStandardMeshRadians = kStandardMeshPi / 180.0;

// One column (j) or row (i) of the grid: what the shape functions, the
// texture coordinates and the opacity blend need of it.
struct StandardMeshLine {
    double rCos;  // of the angle (latitude for columns, longitude for rows)
    double rSin;
    double rLinear;  // the plane's and the cylinder's linear coordinate
    double rRho;     // rows: the paraboloid's radius
    float rTex;      // u for columns, v for rows
    double rBlend;   // X for columns, Y for rows
};

// The opacity of one axis: from the edge value a at 0 to the centre c at 1
// and to the other edge value b at 2.
double StandardMeshBlend(double a, double c, double b, double d) {
    // Both branches give c at d = 1, so the curve has no jump there. With a = 0, c = 1 and b =
    // 0.5, d = 0.5 gives 0.5, d = 1 gives 1 and d = 1.5 gives 0.75.
    return d < 1.0 ? a + (c - a) * d : c + (b - c) * (d - 1.0);
}

// SC::NarrowToFloat, with the usual case inline.
inline float StandardMeshNarrow(double r) {
    // The comparison fails for NaN as well as for magnitudes beyond the largest float, so both go
    // to NarrowToFloat. The plain cast sees only values in range, for which it is defined.
    return std::fabs(r) <= 3.4028234663852886e38 ? static_cast<float>(r) : SC::NarrowToFloat(r);
}

uint32_t StandardMeshOpacityByte(double X, double Y, double c) {
    // X and Y each contain the centre value, so it is taken off once. Opacities are in byte units:
    // with a centre of 255 and edges of 0, the grid's middle gives 255 + 255 - 255 = 255, the
    // middle of an edge 255 + 0 - 255 = 0, and a corner -255, which becomes 0.
    const float K = StandardMeshNarrow(X + Y - c);
    // ties to even in the default rounding mode; NaN counts as 0
    const float r = std::nearbyint(K);
    if (!(r >= 0.0f)) {
        return 0;
    }
    // Capped before the conversion, so that the value still fits eight bits when BuildMesh shifts
    // it into the top byte of the colour.
    return r >= 255.0f ? 255u : uint32_t(r);
}

void StandardMeshPut(S3DFloatVector4& v, double x, double y, double z) {
    v.x = StandardMeshNarrow(x);
    v.y = StandardMeshNarrow(y);
    v.z = StandardMeshNarrow(z);
    // Zero for positions as well as normals: the move comes from the offset given to
    // TransformVectors, not from w.
    v.w = 0.0f;
}

// The vector normalised (left as it is when its length is 0).
void StandardMeshNormal(S3DFloatVector4& v, double x, double y, double z, bool bNegate) {
    const double l = std::sqrt(x * x + y * y + z * z);
    // With a radius of 0 a sphere vertex has the direction (0, 0, 0), and dividing by its length
    // would turn the normal into NaN.
    if (l != 0.0) {
        x /= l;
        y /= l;
        z /= l;
    }
    if (bNegate) {
        x = -x;
        y = -y;
        z = -z;
    }
    StandardMeshPut(v, x, y, z);
}

}  // namespace

// Static initialisation runs the lambda, which registers the factory under the class name and
// keeps what the registration returns as the runtime class's creator.
const bool g_bStandardMeshControllerRegistered = [] {
    S3DStandardMeshController::m_RuntimeClass.m_pfnCreateObject = MGLObject::RegisterNewObjectFunc(
        S3DStandardMeshController::m_RuntimeClass.m_pszClassName, &NewStandardMeshController);
    return true;
}();

// The place in this table is the shape's stored value: SetString keeps the index it finds and
// GetString reads back by it. A further shape needs an entry here, a larger bound in SetString's
// loop and a case in BuildMesh, whose default branch draws the paraboloid.
const char16_t* const SMC::kShapeNames[5] = {u"plane", u"cylinder", u"sphere", u"torus",
                                             u"parabola"};

SMC::S3DStandardMeshController() : MeshController(u"simple_mesh_builder") {
    AppendProperty(u"shape_type", SC::typeString, 0x0D, u"形状", nullptr, 0.0, 1.0);
    AppendProperty(u"back_face", SC::typeBoolean, 0, u"面反転", nullptr, 0.0, 1.0);
    AppendProperty(u"position", SC::typePosition, 0x02, u"位置", nullptr, 0.0, 1.0);
    AppendProperty(u"rotation", SC::typeRotation, 0, u"回転", nullptr, 0.0, 1.0);
    AppendProperty(u"zoom", SC::typeScale, 0, u"サイズ", nullptr, 0.0, 1.0);
    AppendProperty(u"radius", SC::typeReal, 0x40, u"スケール", nullptr, 0.0, 2.0);
    AppendProperty(u"horz_div", SC::typeInteger, 0, u"経度分割数", u"回転／ｘ方向分割数", 0.0, 1.0);
    AppendProperty(u"vert_div", SC::typeInteger, 0, u"緯度分割数", u"垂直／ｙ方向分割数", 0.0, 1.0);
    // The names run crosswise to the labels. The two latitude values set the angle of the columns,
    // which goes round the y axis, and the two longitude values set that of the rows, which goes
    // from pole to pole on the sphere.
    AppendProperty(u"start_latitude", SC::typeReal, 0x40, u"開始経度", u"開始経度 [deg]", -180.0,
                   180.0);
    AppendProperty(u"range_latitude", SC::typeReal, 0x40, u"経度幅", u"経度幅 [deg]", 0.0, 360.0);
    AppendProperty(u"start_longitude", SC::typeReal, 0x40, u"開始緯度", u"開始緯度 [deg]", -180.0,
                   180.0);
    AppendProperty(u"range_longitude", SC::typeReal, 0x40, u"緯度幅", u"緯度幅 [deg]", 0.0, 180.0);
    AppendProperty(u"uv_atlas", SC::typeString, 0x05, u"アトラス画像参照", nullptr, 0.0, 1.0);
    AppendProperty(u"uv_scale", SC::typeVector2, 0, u"UVスケール", nullptr, 0.0, 1.0);
    AppendProperty(u"uv_offset", SC::typeVector2, 0, u"UVオフセット", nullptr, 0.0, 1.0);
    AppendProperty(u"color_mul", SC::typeColor, 0, u"乗算色", nullptr, 0.0, 1.0);
    AppendProperty(u"color_add", SC::typeColor, 0, u"加算色", nullptr, 0.0, 1.0);
    // The opacities follow the order of m_alpha: centre, top, bottom, left, right. GetReal and
    // SetReal turn the property index into an array index by subtraction, so these five have to
    // stay together and in this order.
    AppendProperty(u"alpha_center", SC::typeReal, 0, u"中心α", nullptr, 0.0, 1.0);
    AppendProperty(u"alpha_top", SC::typeReal, 0, u"上辺α", nullptr, 0.0, 1.0);
    AppendProperty(u"alpha_bottom", SC::typeReal, 0, u"底辺α", nullptr, 0.0, 1.0);
    AppendProperty(u"alpha_left", SC::typeReal, 0, u"左辺α", nullptr, 0.0, 1.0);
    AppendProperty(u"alpha_right", SC::typeReal, 0, u"右辺α", nullptr, 0.0, 1.0);
}

SMC::~S3DStandardMeshController() = default;

// ---------------------------------------------------------------- properties

S3DMatrix SMC::GetMatrix(int32_t nIndex) {
    return nIndex == propRotation ? m_rotation : MeshController::GetMatrix(nIndex);
}

// The setters ignore an index that is not handled here, while the getters pass it on to the base.
void SMC::SetMatrix(int32_t nIndex, const S3DMatrix& matrix) {
    if (nIndex == propRotation) {
        m_rotation = matrix;
    }
}

S3DVector SMC::GetVector(int32_t nIndex) {
    switch (nIndex) {
        case propPosition:
            return m_position;
        case propZoom:
            return m_zoom;
        case propColorMul:
        case propColorAdd: {
            // Colours are kept packed, with red in bits 16 to 23, and are read back as components
            // from 0 to 255: 0xFF8000 gives (255, 128, 0).
            const uint32_t c = nIndex == propColorMul ? m_rgbMul : m_rgbAdd;
            return S3DVector(double((c >> 16) & 0xFF), double((c >> 8) & 0xFF), double(c & 0xFF));
        }
        default:
            return MeshController::GetVector(nIndex);
    }
}

void SMC::SetVector(int32_t nIndex, const S3DVector& vector) {
    switch (nIndex) {
        case propPosition:
            m_position = vector;
            break;
        case propZoom:
            m_zoom = vector;
            break;
        case propColorMul:
            m_rgbMul = PackRGB(vector);
            break;
        case propColorAdd:
            m_rgbAdd = PackRGB(vector);
            break;
        default:
            break;
    }
}

double SMC::GetReal(int32_t nIndex) {
    switch (nIndex) {
        case propRadius:
            return m_rRadius;
        case propStartLatitude:
            return m_rStartLatitude;
        case propRangeLatitude:
            return m_rRangeLatitude;
        case propStartLongitude:
            return m_rStartLongitude;
        case propRangeLongitude:
            return m_rRangeLongitude;
        default:
            if (nIndex >= propAlphaCenter && nIndex <= propAlphaRight) {
                return m_alpha[nIndex - propAlphaCenter];
            }
            return MeshController::GetReal(nIndex);
    }
}

void SMC::SetReal(int32_t nIndex, double rValue) {
    switch (nIndex) {
        case propRadius:
            m_rRadius = rValue;
            break;
        case propStartLatitude:
            m_rStartLatitude = rValue;
            break;
        case propRangeLatitude:
            m_rRangeLatitude = rValue;
            break;
        case propStartLongitude:
            m_rStartLongitude = rValue;
            break;
        case propRangeLongitude:
            m_rRangeLongitude = rValue;
            break;
        default:
            if (nIndex >= propAlphaCenter && nIndex <= propAlphaRight) {
                m_alpha[nIndex - propAlphaCenter] = rValue;
            }
            break;
    }
}

int32_t SMC::GetInteger(int32_t nIndex) {
    if (nIndex == propHorzDiv) {
        return m_nHorzDiv;
    }
    if (nIndex == propVertDiv) {
        return m_nVertDiv;
    }
    return MeshController::GetInteger(nIndex);
}

void SMC::SetInteger(int32_t nIndex, int32_t nValue) {
    if (nIndex == propHorzDiv) {
        // At least one cell must remain, because BuildMesh divides by the count; 0 and -3 are both
        // stored as 1.
        m_nHorzDiv = nValue < 1 ? 1 : nValue;
    } else if (nIndex == propVertDiv) {
        m_nVertDiv = nValue < 1 ? 1 : nValue;
    }
}

bool SMC::GetBoolean(int32_t nIndex) {
    return nIndex == propBackFace ? m_bBackFace : MeshController::GetBoolean(nIndex);
}

void SMC::SetBoolean(int32_t nIndex, bool bValue) {
    if (nIndex == propBackFace) {
        m_bBackFace = bValue;
    }
}

const char16_t* SMC::GetString(int32_t nIndex) {
    if (nIndex == propShapeType) {
        return kShapeNames[m_nShape];
    }
    if (nIndex == propUVAtlas) {
        return m_strAtlas.GetText();
    }
    return MeshController::GetString(nIndex);
}

void SMC::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex == propShapeType) {
        if (pwszText == nullptr) {
            return;
        }
        // A name that matches no entry falls out of the loop and leaves the shape as it was.
        for (int32_t i = 0; i < 5; ++i) {
            if (SString(kShapeNames[i]).CompareText(pwszText) == 0) {
                m_nShape = i;
                return;
            }
        }
    } else if (nIndex == propUVAtlas) {
        const char16_t* pwszName = pwszText != nullptr ? pwszText : u"";
        if (m_strAtlas.CompareText(pwszName) != 0) {
            m_strAtlas = SString(pwszName);
            // BuildMesh reads only the cached rectangle and not the name, so the refresh has to
            // follow each change of name.
            m_atlas.Refresh(this, m_strAtlas.GetText());
        }
    }
}

uint32_t SMC::GetValue(void* pBuffer, uint32_t nSize, int32_t nIndex) {
    if (nIndex != propUVScale && nIndex != propUVOffset) {
        return MeshController::GetValue(pBuffer, nSize, nIndex);
    }
    // A size of 0 asks how many bytes are needed, here two doubles. A null buffer with the full
    // size also returns 16, with nothing written.
    if (nSize == 0) {
        return 16;
    }
    if (nSize != 16) {
        return 0;
    }
    if (pBuffer != nullptr) {
        std::memcpy(pBuffer, nIndex == propUVScale ? &m_uvScale : &m_uvOffset, 16);
    }
    return 16;
}

uint32_t SMC::SetValue(int32_t nIndex, const void* pBuffer, uint32_t nSize) {
    // The pair is taken whole or not at all, so a short buffer cannot change one component and
    // leave the other.
    if ((nIndex != propUVScale && nIndex != propUVOffset) || nSize != 16 || pBuffer == nullptr) {
        return 0;
    }
    std::memcpy(nIndex == propUVScale ? &m_uvScale : &m_uvOffset, pBuffer, 16);
    return 16;
}

bool SMC::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    if (nIndex == propShapeType) {
        for (const char16_t* pwszName : kShapeNames) {
            choices.Add(new SString(pwszName));
        }
        return true;
    }
    if (nIndex == propUVAtlas) {
        S3DMeshAtlas::ListImages(this, choices);
        return true;
    }
    return false;
}

const char16_t* SMC::GetPageName(int32_t) {
    return u"形状";
}

// ---------------------------------------------------------------- building

uint32_t SMC::GetOpacityByte(uint32_t i, uint32_t V, uint32_t j, uint32_t H) const {
    const double c = m_alpha[0];
    // Doubling the fraction maps the rows onto the blend's range from 0 to 2: with V = 4, row 0
    // takes the top value, row 2 the centre and row 4 the bottom. V and H have to be at least 1.
    // BuildMesh applies the same formula through its tables, so the two must be changed together.
    const double Y = StandardMeshBlend(m_alpha[1], c, m_alpha[2], 2.0 * double(i) / double(V));
    const double X = StandardMeshBlend(m_alpha[3], c, m_alpha[4], 2.0 * double(j) / double(H));
    return StandardMeshOpacityByte(X, Y, c);
}

void SMC::BuildMesh(S3DScene*, SSystem::SObject* pItem, S3DVertexBufferInterface* pBuffer) {
    if (pBuffer == nullptr || m_nHorzDiv < 1 || m_nVertDiv < 1) {
        return;
    }
    const uint64_t H = uint64_t(m_nHorzDiv);
    const uint64_t V = uint64_t(m_nVertDiv);
    // the counts in 64 bits: a grid the buffer could not index is not built
    const uint64_t nVertices64 = (H + 1) * (V + 1);
    // The limit is tested first, so a grid that is too large asks nothing of the item's vertex
    // budget.
    if (nVertices64 > kMaxVertices || !S3DMeshBufferItemSerializer::ReserveBuiltVerticesOf(
                                          pItem, nVertices64, "a standard mesh grid")) {
        return;
    }
    const uint32_t nVertices = uint32_t(nVertices64);
    // Each cell is two triangles: 3 columns by 2 rows of cells give 12 vertices and 36 indices.
    const uint32_t nIndices = uint32_t(H * V * 6);
    const uint32_t nH = uint32_t(H);
    const uint32_t nV = uint32_t(V);

    S3DPrimitiveArraySet a;
    // On failure there is nothing to give back, so this exit releases nothing, unlike those that
    // follow.
    if (pBuffer->AllocatePrimitiveBuffer(&a, S3D_PRIMITIVE_TRIANGLE_LIST, nIndices, nVertices) !=
        0) {
        return;
    }
    std::vector<StandardMeshLine> columns;
    std::vector<StandardMeshLine> rows;
    // The primitive buffer is already allocated, so an exception leaving this method would skip
    // its release.
    try {
        columns.resize(nH + 1);
        rows.resize(nV + 1);
    } catch (const std::bad_alloc&) {
        pBuffer->ReleasePrimitiveBuffer(&a);
        return;
    }
    // The loops below write to all five arrays without testing them again.
    if (a.pPositions == nullptr || a.pNormals == nullptr || a.pTexCoords == nullptr ||
        a.pColors == nullptr || a.pIndices == nullptr) {
        pBuffer->ReleasePrimitiveBuffer(&a);
        return;
    }

    const double c = m_alpha[0];
    const double rAtlasU = double(m_atlas.x) + m_uvOffset.x;
    const double rAtlasV = double(m_atlas.y) + m_uvOffset.y;
    for (uint32_t j = 0; j <= nH; ++j) {
        StandardMeshLine& l = columns[j];
        const double dj = double(j);
        // The angle comes from the index and not from a running sum, so rounding errors do not
        // build up. Start 0, range 360 and H = 4 give 0, 90, 180, 270 and 360 degrees. The last
        // column then lies on the first but needs its own u, hence H + 1 columns.
        const double theta =
            (m_rStartLatitude + dj * m_rRangeLatitude / double(H)) * kStandardMeshRadians;
        l.rCos = std::cos(theta);
        l.rSin = std::sin(theta);
        // Start 0 and range 360 run from -180 to 180, which the plane's factor of r * zx / 360
        // turns into a width of r * zx centred on 0.
        l.rLinear = m_rRangeLatitude * dj / double(H) + m_rStartLatitude - 180.0;
        l.rRho = 0.0;
        // The scale stretches the span but not the offset. An atlas x of 0.5, a width of 0.25, a
        // scale of 2 and no offset give u from 0.5 to 1.0.
        l.rTex = SC::NarrowToFloat(rAtlasU + dj * double(m_atlas.width) * m_uvScale.x / double(H));
        l.rBlend = StandardMeshBlend(m_alpha[3], c, m_alpha[4], 2.0 * dj / double(H));
    }
    for (uint32_t i = 0; i <= nV; ++i) {
        StandardMeshLine& l = rows[i];
        const double di = double(i);
        const double phi =
            (m_rStartLongitude + di * m_rRangeLongitude / double(V)) * kStandardMeshRadians;
        l.rCos = std::cos(phi);
        l.rSin = std::sin(phi);
        // the plane runs its rows from the far edge, the cylinder from the near one
        l.rLinear = m_nShape == shapePlane
                        ? m_rRangeLongitude * double(V - i) / double(V) + m_rStartLongitude - 90.0
                        : m_rRangeLongitude * di / double(V) + m_rStartLongitude - 90.0;
        // Start 0 and range 180 run from 1 in the first row to 0 in the last, so the paraboloid is
        // laid out from its rim to its apex.
        l.rRho = (m_rRangeLongitude * double(V - i) / double(V) + m_rStartLongitude) / 180.0;
        l.rTex = SC::NarrowToFloat(rAtlasV + di * double(m_atlas.height) * m_uvScale.y / double(V));
        l.rBlend = StandardMeshBlend(m_alpha[1], c, m_alpha[2], 2.0 * di / double(V));
    }

    const double r = m_rRadius;
    const double zx = m_zoom.x;
    const double zy = m_zoom.y;
    const double zz = m_zoom.z;
    const bool bBack = m_bBackFace;
    // The top byte is cleared because the opacity is combined into it with a bitwise or, which
    // would mix with bits already there.
    const uint32_t rgbMul = m_rgbMul & 0x00FFFFFFu;
    // Counts on through both loops, so vertex (i, j) lies at i * (nH + 1) + j, the position the
    // index loop relies on.
    uint32_t k = 0;
    for (uint32_t i = 0; i <= nV; ++i) {
        const StandardMeshLine& row = rows[i];
        for (uint32_t j = 0; j <= nH; ++j, ++k) {
            const StandardMeshLine& col = columns[j];
            S3DFloatVector4& p = a.pPositions[k];
            S3DFloatVector4& n = a.pNormals[k];
            switch (m_nShape) {
                case shapePlane:
                    StandardMeshPut(p, (r * zx / 360.0) * col.rLinear, 0.0,
                                    (r * zz / 180.0) * row.rLinear);
                    StandardMeshNormal(n, 0.0, -1.0, 0.0, bBack);
                    break;
                case shapeCylinder: {
                    const double x = r * zx * col.rCos;
                    const double z = r * zz * col.rSin;
                    StandardMeshPut(p, x, (r * zy / 180.0) * row.rLinear, z);
                    StandardMeshNormal(n, x, 0.0, z, bBack);
                    break;
                }
                case shapeSphere: {
                    // A row angle of 0 shrinks the ring to the pole at y = -r * zy, 90 degrees is
                    // the equator and 180 the opposite pole. The normal is the direction from the
                    // origin to the vertex.
                    const double x = r * zx * col.rCos * row.rSin;
                    const double y = -r * zy * row.rCos;
                    const double z = r * zz * col.rSin * row.rSin;
                    StandardMeshPut(p, x, y, z);
                    StandardMeshNormal(n, x, y, z, bBack);
                    break;
                }
                case shapeTorus: {
                    // This is the distance from the y axis: r * zz is the radius of the ring,
                    // while zx and zy shape the tube. With r = 1, zz = 2 and zx = 0.5 it is 2 at a
                    // row angle of 0, 2.5 at 90 and 1.5 at 270 degrees. The normal leaves out r *
                    // zz, so it points away from the tube's centre and not from the axis.
                    const double ring = r * zz + r * zx * row.rSin;
                    StandardMeshPut(p, col.rCos * ring, -r * zy * row.rCos, col.rSin * ring);
                    StandardMeshNormal(n, r * zx * row.rSin * col.rCos, -r * zy * row.rCos,
                                       r * zx * row.rSin * col.rSin, bBack);
                    break;
                }
                default: {
                    const double rho = row.rRho;
                    StandardMeshPut(p, r * zx * rho * col.rCos, -r * zy * rho * rho,
                                    r * zz * rho * col.rSin);
                    // The fixed y of 1 keeps the length above 0 even at the apex, where rho is 0
                    // and the normal is (0, 1, 0) before any negation.
                    StandardMeshNormal(n, r * zy * rho * col.rCos, 1.0, r * zy * rho * col.rSin,
                                       bBack);
                    break;
                }
            }
            a.pTexCoords[2 * k] = col.rTex;
            a.pTexCoords[2 * k + 1] = row.rTex;
            const uint32_t nAlpha = StandardMeshOpacityByte(col.rBlend, row.rBlend, c);
            a.pColors[k].m_rgbMul = rgbMul | (nAlpha << 24);
            a.pColors[k].m_rgbAdd = m_rgbAdd;
        }
    }

    // turn and place
    S3DFloatMatrix R;
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) {
            R.m[y][x] = SC::NarrowToFloat(m_rotation.m[y][x]);
        }
        R.m[y][3] = 0.0f;
    }
    const float offset[3] = {SC::NarrowToFloat(m_position.x), SC::NarrowToFloat(m_position.y),
                             SC::NarrowToFloat(m_position.z)};
    // Done in place, after the shape functions, so those work around the origin and the rotation
    // turns the shape about its own centre before the move.
    R.TransformVectors(&a.pPositions[0].x, &a.pPositions[0].x, nVertices, offset);
    // Normals are directions, so they are turned but not moved; adding the position would tilt
    // them.
    R.TransformVectors(&a.pNormals[0].x, &a.pNormals[0].x, nVertices, nullptr);

    uint32_t* pIndex = a.pIndices;
    for (uint32_t i = 0; i < nV; ++i) {
        for (uint32_t j = 0; j < nH; ++j) {
            // With nH = 3, the cell in row 1 and column 2 has q = 6 and below = 10, and the front
            // order gives the triangles 6, 10, 7 and 7, 10, 11.
            const uint32_t q = i * (nH + 1) + j;
            const uint32_t below = q + nH + 1;
            // The reversed winding goes with the normals negated by the same flag; changing one
            // without the other would make the facing and the lighting disagree. The same cell
            // gives 6, 7, 10 and 7, 11, 10.
            if (bBack) {
                pIndex[0] = q;
                pIndex[1] = q + 1;
                pIndex[2] = below;
                pIndex[3] = q + 1;
                pIndex[4] = below + 1;
                pIndex[5] = below;
            } else {
                pIndex[0] = q;
                pIndex[1] = below;
                pIndex[2] = q + 1;
                pIndex[3] = q + 1;
                pIndex[4] = below;
                pIndex[5] = below + 1;
            }
            pIndex += 6;
        }
    }
    // Takes the place of the release on the earlier exits, and comes last because the vertices and
    // indices have to be complete when they are handed over.
    pBuffer->CommitPrimitiveBuffer(nullptr, 0, S3D_PRIMITIVE_TRIANGLE_LIST, &a, nIndices,
                                   nVertices);
}

}  // namespace MirelGL
