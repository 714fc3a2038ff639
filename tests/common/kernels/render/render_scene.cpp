/*
 * Draws one fixed scene (a checkered floor, a textured cube, a ball and a see-through quad) and
 * hands it back as a Picture, either by preparing, shading, sorting and drawing primitives or by
 * tracing rays. The geometry builders fill records that point into their own vectors, and the
 * prepared primitives live on a stack heap, so both must last until the final draw or trace is
 * over. The drawn version can be split into bands on cloned engines, and the traced one into
 * threads that work with the main engine. Each renderer returns an empty Picture if an image or
 * the main engine cannot be made. The remaining functions store a Picture as PNG, load one and
 * measure how far two differ.
 */
#include "render_scene.h"

#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/base/vsl_heap.h"
#include "common/kernels/image/vsl_image.h"
#include "common/kernels/render/vsl_render_engine.h"
#include "common/kernels/render/vsl_render_light.h"
#include "platform/thread/thread.h"

namespace RenderTest {

namespace {

struct Vec {
    float x, y, z;
};

// Turns v about the y axis by ay first and then about the x axis by ax; the order matters. With ay
// at a quarter turn and ax = 0, (1, 0, 0) goes to (0, 0, -1).
Vec Rotate(Vec v, float ay, float ax) {
    const float cy = std::cos(ay), sy = std::sin(ay), cx = std::cos(ax), sx = std::sin(ax);
    const Vec a{v.x * cy + v.z * sy, v.y, -v.x * sy + v.z * cy};
    return {a.x, a.y * cx - a.z * sx, a.y * sx + a.z * cx};
}

// A mesh record with its trailing entries and polygon list.
class MeshBuilder {
public:
    // Each vertex gets one entry of two words, holding either the colour pair or u and v; the
    // arguments for the other kind are ignored. Returns the index that AddPolygon expects.
    uint32_t AddVertex(Vec p, Vec n, float u, float v, uint32_t c1 = 0, uint32_t c2 = 0) {
        m_positions.push_back({p.x, p.y, p.z, 0});
        m_normals.push_back({n.x, n.y, n.z, 0});
        uint32_t e[2];
        if (m_bColored) {
            e[0] = c1, e[1] = c2;
        } else {
            // Copies the bits of the floats and does not convert them: 32.0f is stored as
            // 0x42000000.
            std::memcpy(&e[0], &u, 4);
            std::memcpy(&e[1], &v, 4);
        }
        m_entries.push_back(e[0]);
        m_entries.push_back(e[1]);
        return uint32_t(m_positions.size() - 1);
    }
    void AddPolygon(std::initializer_list<uint32_t> idx) {
        // The list holds a count followed by that many indexes for each polygon, so a quad takes
        // five words.
        m_polygons.push_back(uint32_t(idx.size()));
        m_polygons.insert(m_polygons.end(), idx);
        ++m_nPolygons;
    }
    // Must be called before the first AddVertex. The choice is made as each vertex is added, and
    // entries stored earlier are not converted.
    void SetColored(bool b) { m_bColored = b; }
    // The record; valid while the builder lives.
    const void* Build(uint32_t nKind, const VSLSurfaceRecord* m) {
        // Two words for the size and the polygon count come before the list. The cube has 6 * 5 =
        // 30 list words, so nList is 8 + 120 = 128 bytes.
        const size_t nList = 8 + 4 * m_polygons.size();
        const size_t nBytes = sizeof(VSLMeshRecord) + 4 * m_entries.size() + nList;
        // Rounds up to whole 8-byte words, which also gives the record its alignment, and clears
        // the fields not set below. A second Build reuses this block and overwrites the earlier
        // record.
        m_block.assign((nBytes + 7) / 8, 0);
        auto* r = reinterpret_cast<VSLMeshRecord*>(m_block.data());
        // nKind must fit the stored entries: textured for u and v, coloured after
        // SetColored(true). Nothing here checks it.
        r->nKind = nKind;
        r->pMaterial = m;
        r->nVertexCount = uint32_t(m_positions.size());
        // Positions and normals are pointed to and not copied, so adding vertices after Build can
        // move the vectors and leave the record with stale pointers.
        r->pPositions = m_positions.data();
        r->pNormals = m_normals.data();
        // The entries start right behind the record and the polygon list follows them. The list is
        // found by stepping over the entries, so their count must be two words per vertex.
        auto* at = reinterpret_cast<uint32_t*>(r + 1);
        std::memcpy(at, m_entries.data(), 4 * m_entries.size());
        at += m_entries.size();
        at[0] = uint32_t(nList);
        at[1] = m_nPolygons;
        std::memcpy(at + 2, m_polygons.data(), 4 * m_polygons.size());
        return r;
    }

private:
    bool m_bColored = false;
    std::vector<VSLPoint4> m_positions, m_normals;
    std::vector<uint32_t> m_entries, m_polygons;
    // Counted apart because m_polygons mixes counts with indexes and its size does not tell the
    // number of polygons.
    uint32_t m_nPolygons = 0;
    std::vector<uint64_t> m_block;
};

// Adds a cube with half edge s, turned about its own centre and then moved to c. The faces do not
// share vertices, since each needs its own normal: 24 vertices and 6 quads.
void BuildCube(MeshBuilder& b, Vec c, float s, float ay, float ax) {
    static const int kFaces[6][4][3] = {
        {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1}},
        {{1, -1, 1}, {-1, -1, 1}, {-1, 1, 1}, {1, 1, 1}},
        {{-1, -1, 1}, {-1, -1, -1}, {-1, 1, -1}, {-1, 1, 1}},
        {{1, -1, -1}, {1, -1, 1}, {1, 1, 1}, {1, 1, -1}},
        {{-1, -1, 1}, {1, -1, 1}, {1, -1, -1}, {-1, -1, -1}},
        {{-1, 1, -1}, {1, 1, -1}, {1, 1, 1}, {-1, 1, 1}},
    };
    // Covers the 32 x 32 checker texture once per face.
    static const float kUV[4][2] = {{0, 0}, {32, 0}, {32, 32}, {0, 32}};
    for (const auto& f : kFaces) {
        // The mean of the four corners is the outward normal of the face: the first face sums to
        // (0, 0, -4), which gives (0, 0, -1). It is only rotated, because scaling or moving it
        // would spoil its unit length.
        Vec n{0, 0, 0};
        for (const auto& v : f)
            n.x += float(v[0]), n.y += float(v[1]), n.z += float(v[2]);
        n = Rotate({n.x / 4, n.y / 4, n.z / 4}, ay, ax);
        uint32_t idx[4];
        for (int i = 0; i < 4; ++i) {
            const Vec p = Rotate({f[i][0] * s, f[i][1] * s, f[i][2] * s}, ay, ax);
            idx[i] = b.AddVertex({p.x + c.x, p.y + c.y, p.z + c.z}, n, kUV[i][0], kUV[i][1]);
        }
        b.AddPolygon({idx[0], idx[1], idx[2], idx[3]});
    }
}

// Adds rings + 1 circles of segs vertices from pole to pole. With 10 rings and 16 segments that is
// 176 vertices, 128 quads and 32 triangles at the poles.
void BuildBall(MeshBuilder& b, Vec c, float r, int rings, int segs) {
    b.SetColored(true);
    std::vector<std::vector<uint32_t>> grid(size_t(rings) + 1);
    for (int i = 0; i <= rings; ++i) {
        const float th = 3.14159265f * float(i) / float(rings);
        for (int j = 0; j < segs; ++j) {
            const float ph = 6.28318531f * float(j) / float(segs);
            // A unit vector, used both as the normal and, scaled by r, as the offset from the
            // centre. i = 0 gives the pole at (0, -1, 0).
            const Vec n{std::sin(th) * std::cos(ph), -std::cos(th), std::sin(th) * std::sin(ph)};
            // Colour 1 (multiplying the destination) 0: opaque; colour 2 is
            // replaced by the lighting.
            grid[size_t(i)].push_back(
                b.AddVertex({c.x + r * n.x, c.y + r * n.y, c.z + r * n.z}, n, 0, 0, 0, 0x00305090));
        }
    }
    for (int i = 0; i < rings; ++i) {
        for (int j = 0; j < segs; ++j) {
            // Joins the last segment to the first, as 15 + 1 wraps to 0, so no circle needs a
            // repeated vertex at the seam.
            const int k = (j + 1) % segs;
            // All the points of a pole circle lie at practically the same place. There a and bb
            // (first ring) or cc and d (last ring) coincide, and a triangle replaces a quad that
            // would have an edge of no length.
            const uint32_t a = grid[size_t(i)][size_t(j)], bb = grid[size_t(i)][size_t(k)];
            const uint32_t cc = grid[size_t(i) + 1][size_t(k)], d = grid[size_t(i) + 1][size_t(j)];
            if (i == 0)
                b.AddPolygon({a, cc, d});
            else if (i == rings - 1)
                b.AddPolygon({a, bb, d});
            else
                b.AddPolygon({a, bb, cc, d});
        }
    }
}

// Paints 4 x 4 cells with a slight shade over them, so that shifted texels show even inside a
// cell. n must be at least 4, or n / 4 is 0 and the cell index divides by zero.
VSLImageInfo* MakeChecker(int32_t n, uint32_t c0, uint32_t c1) {
    VSLImageInfo* t = vslCreateImage(0, n, n, 32, 0);
    for (int32_t y = 0; y < n; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(vslImageRow(t, y));
        for (int32_t x = 0; x < n; ++x) {
            // The cell is chosen by the lowest bit of column XOR row. For n = 32, x = 9 and y = 0
            // give 1 ^ 0 = 1 and so c1.
            const bool on = ((x / (n / 4)) ^ (y / (n / 4))) & 1;
            const uint32_t shade = uint32_t((x * 3 + y * 2) & 0x1F);
            // Takes up to 31 from each of the three low bytes at once. Those bytes of c0 and c1
            // must be 0x1F or more, or the subtraction borrows from the next channel; the smallest
            // in use is 0x40.
            row[x] = (on ? c1 : c0) - shade * 0x010101u;
        }
    }
    return t;
}

// Lets the early returns of the renderers release whichever images had already been made.
struct ImageDeleter {
    void operator()(VSLImageInfo* p) const {
        if (p)
            vslReleaseImage(p);
    }
};
using ImagePtr = std::unique_ptr<VSLImageInfo, ImageDeleter>;

}  // namespace

Picture RenderScene(int32_t w, int32_t h, bool bLit, int nBands, bool bSprite) {
    Picture out;
    ImagePtr target(vslCreateImage(0, w, h, 32, 0));
    ImagePtr depth(vslCreateImage(0, w, h, 32, 0));
    ImagePtr floorTex(MakeChecker(32, 0xFFE0E0E0u, 0xFF507050u));
    ImagePtr cubeTex(MakeChecker(32, 0xFFF0D080u, 0xFF8040C0u));
    if (!target || !depth || !floorTex || !cubeTex)
        return out;
    vslFillImage(target.get(), 0xFFA0A0B0u);
    vslFillImage(depth.get(), 0x7F000000u);
    VSLRenderEngine* e = vslCreateRenderEngine();
    if (!e)
        return out;
    // Taken from the picture size so that the scene scales with it: 320 x 240 gives 160, 120 and
    // 288.
    const VSLViewRecord view{float(w) / 2, float(h) / 2, float(w) * 0.9f};
    e->ops.pfnAttachTarget(e, target.get(), nullptr, depth.get(), &view);
    e->ops.pfnSetDepthRange(e, 0.5f, 1000.0f);
    VSLLightEntry lights[2] = {};
    lights[0].nKind = VSL_LIGHT_AMBIENT;
    lights[0].color[0] = lights[0].color[1] = lights[0].color[2] = 70;
    lights[1].nKind = VSL_LIGHT_DIRECTIONAL;
    lights[1].color[0] = lights[1].color[1] = lights[1].color[2] = 230;
    lights[1].fIntensity = 1.0f;
    lights[1].vector[0] = 0.6f, lights[1].vector[1] = 1.0f, lights[1].vector[2] = 0.7f;
    e->ops.pfnSetLights(e, 0, 2, lights);

    VSLSurfaceRecord floorMat{};
    floorMat.nFlags = 0x1000 | 0x100;
    floorMat.rgbColor1 = 0xFFFFFF;
    floorMat.pNearTexture = floorMat.pFarTexture = floorTex.get();
    VSLSurfaceRecord cubeMat{};
    cubeMat.nFlags = 0x1000 | 0x100 | 0x1;
    cubeMat.rgbColor1 = 0xFFFFFF;
    cubeMat.pNearTexture = cubeMat.pFarTexture = cubeTex.get();
    cubeMat.nDiffuse = 256;
    cubeMat.nSpecular = 64;
    cubeMat.nSharpness = 8;
    // Read as a float these bits are 2^127, about 1.7e38, far beyond the depth range of 1000. They
    // are copied as bits because an assignment would convert the integer.
    const uint32_t far = 0x7F000000;
    std::memcpy(&cubeMat.fSwitchDistance, &far, 4);
    std::memcpy(&floorMat.fSwitchDistance, &far, 4);
    // The copy comes after the switch distance is set, so the ball inherits it along with the
    // lighting values. The texture bits and pointers are then taken out again.
    VSLSurfaceRecord ballMat = cubeMat;
    ballMat.nFlags = 0x1;
    ballMat.pNearTexture = ballMat.pFarTexture = nullptr;
    ballMat.nSpecular = 200;
    // All zero: no flags and no textures. The quad brings its look in its vertex colours, and the
    // sprite has its own texture pointer.
    VSLSurfaceRecord glassMat{};
    // Clearing the low eight bits removes 0x1 but keeps the texture bits: the cube goes from
    // 0x1101 to 0x1100 and the ball from 0x1 to 0.
    if (!bLit) {
        cubeMat.nFlags &= ~0xFFu;
        ballMat.nFlags &= ~0xFFu;
        cubeMat.rgbColor2 = 0;
    }

    HVSLSTACKHEAP heap = vslStackHeapCreate(1 << 20, 0, 0);
    std::vector<VSLPreparedPrimitive*> prims;
    // Prepares and then shades, and keeps the pointer the shading returns. A null from either step
    // leaves that primitive out of the picture without an error.
    auto add = [&](const void* rec) {
        VSLPreparedPrimitive* p = e->ops.pfnPreparePrimitive(e, heap, rec);
        if (p)
            p = e->ops.pfnShadePrimitive(e, heap, p);
        if (p)
            prims.push_back(p);
    };

    // The plane record points to these arrays. The steps are 0.08 per texel, so the 32-texel
    // pattern repeats every 2.56 units.
    const float A[3] = {0, 1.2f, 0}, U[3] = {0.08f, 0, 0}, V[3] = {0, 0, 0.08f};
    VSLPlaneRecord plane{};
    plane.nKind = VSL_PRIMITIVE_PLANE;
    plane.pMaterial = &floorMat;
    plane.pPoint = A, plane.pU = U, plane.pV = V;
    plane.fFogFactor = 0.045f;
    plane.rgbFogColor = 0x00A0A0B0;
    add(&plane);

    MeshBuilder cube;
    BuildCube(cube, {-0.75f, 0.35f, 4.2f}, 0.55f, 0.6f, 0.35f);
    add(cube.Build(VSL_PRIMITIVE_MESH | VSL_PRIMITIVE_NORMALS | VSL_PRIMITIVE_TEXTURED, &cubeMat));

    MeshBuilder ball;
    BuildBall(ball, {0.9f, 0.25f, 4.8f}, 0.8f, 10, 16);
    add(ball.Build(VSL_PRIMITIVE_MESH | VSL_PRIMITIVE_NORMALS | VSL_PRIMITIVE_COLORED, &ballMat));

    // A see-through quad in front: colour 1 multiplies what lies behind.
    const float q[4][3] = {
        {-0.2f, -0.7f, 3.0f}, {0.5f, -0.6f, 3.2f}, {0.5f, 0.3f, 3.2f}, {-0.2f, 0.2f, 3.0f}};
    // The size of a polygon record depends on its vertex count, so it is built in a cleared block
    // rounded up to 8-byte words.
    std::vector<uint64_t> polyBlock((vslPrimitivePolygonBytes(4) + 7) / 8, 0);
    auto* poly = reinterpret_cast<VSLPrimitivePolygon*>(polyBlock.data());
    poly->nKind = VSL_PRIMITIVE_COLORED;
    poly->pMaterial = &glassMat;
    poly->nVertexCount = 4;
    // c1 is the share of the background let through, about five eighths for 0xA0, and differs by
    // corner to tint the view. c2 is the quad's own faint colour.
    const uint32_t c1[4] = {0x00A0A0A0, 0x00C08080, 0x00A0A0A0, 0x008080C0};
    const uint32_t c2[4] = {0x00003000, 0x00002000, 0x00103010, 0x00000030};
    for (int i = 0; i < 4; ++i) {
        poly->vertices[i].pPosition = q[i];
        std::memcpy(poly->vertices[i].color.c1, &c1[i], 4);
        std::memcpy(poly->vertices[i].color.c2, &c2[i], 4);
    }
    add(poly);

    const float spriteCentre[3] = {0.1f, -0.1f, 2.5f};
    const float spriteSize[3] = {0.9f, 0.6f, 2.5f};
    VSLSpriteRecord sprite{};
    sprite.nKind = VSL_PRIMITIVE_SPRITE;
    sprite.pMaterial = &glassMat;
    sprite.pCentre = spriteCentre;
    sprite.pSize = spriteSize;
    sprite.anchor[0] = sprite.anchor[1] = 0.5f;
    sprite.fAngle = 0.45f;
    sprite.pTexture = cubeTex.get();
    if (bSprite)
        add(&sprite);

    // The draw below follows the order left in this array, which matters because the quad's result
    // depends on what is already behind it.
    e->ops.pfnSortPrimitives(e, prims.data(), uint32_t(prims.size()), 3);
    // Takes the engine as a parameter so that the main engine and each band's clone can run the
    // same list. A primitive is run only if its set-up returns 0.
    auto draw = [&prims](VSLRenderEngine* d) {
        for (VSLPreparedPrimitive* p : prims) {
            if (p && d->ops.pfnSetUpPrimitiveDraw(d, p) == 0)
                d->ops.pfnRunPrimitiveDraw(d);
        }
    };
    if (nBands <= 1) {
        draw(e);
    }
    for (int b = 0; nBands > 1 && b < nBands; ++b) {
        // Bottom rows are inclusive, and the next band starts one below, so the bands neither
        // overlap nor leave gaps: h = 100 in 3 bands gives rows 0 to 32, 33 to 65 and 66 to 99.
        // The 64-bit product keeps b * h from overflowing.
        const VSLIntRect band{0, int32_t(int64_t(b) * h / nBands), w - 1,
                              int32_t(int64_t(b + 1) * h / nBands) - 1};
        VSLRenderEngine* c = vslCreateRenderEngine();
        if (!c)
            break;
        // The clone is limited to its band but draws the same prepared primitives from the heap,
        // so the heap may go only after the loop.
        if (c->ops.pfnCloneState(c, e, &band) == 0)
            draw(c);
        c->ops.pfnDestroy(c);
    }
    vslStackHeapDestroy(heap);
    e->ops.pfnDestroy(e);

    out.nWidth = w, out.nHeight = h;
    out.pixels.resize(size_t(w) * size_t(h));
    // Copies row by row, as the image finds its rows through vslImageRow while the Picture is
    // packed without gaps.
    for (int32_t y = 0; y < h; ++y)
        std::memcpy(&out.pixels[size_t(y) * size_t(w)], vslImageRow(target.get(), y),
                    size_t(w) * 4);
    return out;
}

namespace {

// The work of one thread. pSource is null for the engine that owns the scene and names that engine
// for each clone.
struct TraceJob {
    VSLRenderEngine* pEngine;
    VSLRenderEngine* pSource;
};

uint32_t TraceRows(void* p) {
    auto* j = static_cast<TraceJob*>(p);
    return uint32_t(j->pEngine->ops.pfnTraceRegion(j->pEngine, j->pSource));
}

}  // namespace

// Traces the same floor, cube, ball and quad, without the sprite and without a depth image. The
// work is shared by the calling thread and up to nThreads - 1 others.
Picture RenderSceneRayTraced(int32_t w, int32_t h, int nThreads) {
    Picture out;
    ImagePtr target(vslCreateImage(0, w, h, 32, 0));
    ImagePtr floorTex(MakeChecker(32, 0xFFE0E0E0u, 0xFF507050u));
    ImagePtr cubeTex(MakeChecker(32, 0xFFF0D080u, 0xFF8040C0u));
    if (!target || !floorTex || !cubeTex)
        return out;
    VSLRenderEngine* e = vslCreateRenderEngine();
    if (!e)
        return out;
    const VSLViewRecord view{float(w) / 2, float(h) / 2, float(w) * 0.9f};
    e->ops.pfnAttachTarget(e, target.get(), nullptr, nullptr, &view);
    e->ops.pfnSetDepthRange(e, 0.5f, 1000.0f);
    // Shadows, reflections and refractions for every lit material (the
    // render flags' ray bits), secondary rays to depth 2.
    const VSLRayTraceParameters params{0x31, 8.0f, 20.0f, 2, 0};
    e->ops.pfnSetRayTraceParameters(e, &params);
    e->ops.pfnSetRenderFlags(e, 0x76);
    VSLLightEntry lights[2] = {};
    lights[0].nKind = VSL_LIGHT_AMBIENT;
    lights[0].color[0] = lights[0].color[1] = lights[0].color[2] = 70;
    lights[1].nKind = VSL_LIGHT_DIRECTIONAL;
    lights[1].color[0] = lights[1].color[1] = lights[1].color[2] = 230;
    lights[1].fIntensity = 1.0f;
    lights[1].vector[0] = 0.6f, lights[1].vector[1] = 1.0f, lights[1].vector[2] = 0.7f;
    e->ops.pfnSetLights(e, 0, 2, lights);
    VSLSurfaceRecord floorMat{};
    floorMat.nFlags = 0x1000 | 0x100;
    floorMat.rgbColor1 = 0xFFFFFF;
    floorMat.pNearTexture = floorMat.pFarTexture = floorTex.get();
    VSLSurfaceRecord cubeMat{};
    cubeMat.nFlags = 0x1000 | 0x100 | 0x1;
    cubeMat.rgbColor1 = 0xFFFFFF;
    cubeMat.pNearTexture = cubeMat.pFarTexture = cubeTex.get();
    cubeMat.nDiffuse = 256;
    cubeMat.nSpecular = 64;
    cubeMat.nSharpness = 8;
    VSLSurfaceRecord ballMat = cubeMat;
    ballMat.nFlags = 0x1;
    ballMat.pNearTexture = ballMat.pFarTexture = nullptr;
    ballMat.nSpecular = 200;
    VSLSurfaceRecord glassMat{};

    HVSLSTACKHEAP heap = vslStackHeapCreate(1 << 20, 0, 0);
    std::vector<VSLPreparedPrimitive*> listA, listB;
    // The output bits sort the primitive into the scene lists: 0x2 keeps it out of listA and 0x4
    // out of listB. With neither bit set it goes into both.
    auto add = [&](const void* rec) {
        uint32_t nOut = 0;
        VSLPreparedPrimitive* p = e->ops.pfnPrepareRayTracePrimitive(e, heap, rec, &nOut);
        if (p && !(nOut & 0x2))
            listA.push_back(p);
        if (p && !(nOut & 0x4))
            listB.push_back(p);
    };
    // The floor plane (point A, texture steps U and V) as a quad of 80 x 60
    // around the view; texture coordinates in texels along U and V.
    const float corners[4][3] = {
        {-40, 1.2f, 0.5f}, {40, 1.2f, 0.5f}, {40, 1.2f, 60}, {-40, 1.2f, 60}};
    std::vector<uint64_t> floorBlock((vslPrimitivePolygonBytes(4) + 7) / 8, 0);
    auto* floorPoly = reinterpret_cast<VSLPrimitivePolygon*>(floorBlock.data());
    floorPoly->nKind = VSL_PRIMITIVE_TEXTURED;
    floorPoly->pMaterial = &floorMat;
    floorPoly->nVertexCount = 4;
    for (int i = 0; i < 4; ++i) {
        floorPoly->vertices[i].pPosition = corners[i];
        // Dividing by 0.08 gives the same texel scale as the plane's steps in RenderScene: x = 40
        // becomes 500 and z = 60 becomes 750.
        floorPoly->vertices[i].uv[0] = corners[i][0] / 0.08f;
        floorPoly->vertices[i].uv[1] = corners[i][2] / 0.08f;
    }
    add(floorPoly);
    MeshBuilder cube;
    BuildCube(cube, {-0.75f, 0.35f, 4.2f}, 0.55f, 0.6f, 0.35f);
    add(cube.Build(VSL_PRIMITIVE_MESH | VSL_PRIMITIVE_NORMALS | VSL_PRIMITIVE_TEXTURED, &cubeMat));
    MeshBuilder ball;
    BuildBall(ball, {0.9f, 0.25f, 4.8f}, 0.8f, 10, 16);
    add(ball.Build(VSL_PRIMITIVE_MESH | VSL_PRIMITIVE_NORMALS | VSL_PRIMITIVE_COLORED, &ballMat));
    const float q[4][3] = {
        {-0.2f, -0.7f, 3.0f}, {0.5f, -0.6f, 3.2f}, {0.5f, 0.3f, 3.2f}, {-0.2f, 0.2f, 3.0f}};
    std::vector<uint64_t> polyBlock((vslPrimitivePolygonBytes(4) + 7) / 8, 0);
    auto* poly = reinterpret_cast<VSLPrimitivePolygon*>(polyBlock.data());
    poly->nKind = VSL_PRIMITIVE_COLORED;
    poly->pMaterial = &glassMat;
    poly->nVertexCount = 4;
    const uint32_t c1[4] = {0x00A0A0A0, 0x00C08080, 0x00A0A0A0, 0x008080C0};
    const uint32_t c2[4] = {0x00003000, 0x00002000, 0x00103010, 0x00000030};
    for (int i = 0; i < 4; ++i) {
        poly->vertices[i].pPosition = q[i];
        std::memcpy(poly->vertices[i].color.c1, &c1[i], 4);
        std::memcpy(poly->vertices[i].color.c2, &c2[i], 4);
    }
    add(poly);
    // Comes after the last add, because it takes the lists as they stand. The third list is empty
    // in this scene.
    e->ops.pfnBuildRayTraceScene(e, heap, uint32_t(listA.size()), listA.data(),
                                 uint32_t(listB.size()), listB.data(), 0, nullptr);
    // The region is set on the main engine before any clone is made or any thread runs.
    e->ops.pfnSetTraceRegion(e, nullptr);
    std::vector<VSLRenderEngine*> copies;
    // Sized once before the threads start: each thread holds a pointer to its element, which
    // growing the vector would invalidate. Zero or negative nThreads still gives one job.
    std::vector<TraceJob> jobs(size_t(nThreads > 1 ? nThreads : 1));
    jobs[0] = {e, nullptr};
    for (size_t i = 1; i < jobs.size(); ++i) {
        VSLRenderEngine* c = vslCreateRenderEngine();
        // If an engine cannot be made, the trace goes on with fewer threads. Only jobs that have a
        // copy are started below, so the empty ones left over are not touched.
        if (!c)
            break;
        c->ops.pfnCloneState(c, e, nullptr);
        copies.push_back(c);
        jobs[i] = {c, e};
    }
    std::vector<Platform::Handle> threads;
    // Starts at 1 because job 0 belongs to the calling thread; jobs[i] uses copies[i - 1].
    for (size_t i = 1; i <= copies.size(); ++i)
        threads.push_back(Platform::CreateThread(TraceRows, &jobs[i]));
    TraceRows(&jobs[0]);
    // Every thread must have ended before the clones, the heap and the main engine are destroyed,
    // since the workers use all of them. The target is also complete only after this.
    for (Platform::Handle t : threads) {
        Platform::WaitForSingleObject(t, Platform::kInfinite);
        Platform::CloseHandle(t);
    }
    for (VSLRenderEngine* c : copies)
        c->ops.pfnDestroy(c);
    vslStackHeapDestroy(heap);
    e->ops.pfnDestroy(e);
    out.nWidth = w, out.nHeight = h;
    out.pixels.resize(size_t(w) * size_t(h));
    for (int32_t y = 0; y < h; ++y)
        std::memcpy(&out.pixels[size_t(y) * size_t(w)], vslImageRow(target.get(), y),
                    size_t(w) * 4);
    return out;
}

// Writes 8-bit RGB and drops the top byte of each pixel. Returns false if the file cannot be
// opened, libpng reports an error or closing fails.
bool WritePng(const std::string& path, const Picture& pic) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = false;
    // libpng reports errors by jumping back to this setjmp, which then returns non-zero and skips
    // the block. ok is set only after the last call that can jump, so it is still false in that
    // case.
    if (png && info && !setjmp(png_jmpbuf(png))) {
        png_init_io(png, f);
        png_set_IHDR(png, info, png_uint_32(pic.nWidth), png_uint_32(pic.nHeight), 8,
                     PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        std::vector<png_byte> row(size_t(pic.nWidth) * 3);
        for (int32_t y = 0; y < pic.nHeight; ++y) {
            for (int32_t x = 0; x < pic.nWidth; ++x) {
                const uint32_t p = pic.pixels[size_t(y) * size_t(pic.nWidth) + size_t(x)];
                // Takes the channels from the 32-bit value in the order PNG wants: 0xFF507090 is
                // written as 0x50, 0x70, 0x90.
                row[size_t(x) * 3] = png_byte(p >> 16);
                row[size_t(x) * 3 + 1] = png_byte(p >> 8);
                row[size_t(x) * 3 + 2] = png_byte(p);
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
        ok = true;
    }
    // Handles a partly failed start too: whichever of the two structures was not made is passed as
    // null.
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    // fclose stands first so that the file is closed even when ok is false. Its result counts
    // because buffered data may be written only at this point.
    return std::fclose(f) == 0 && ok;
}

// Loads a PNG of any colour type into the same pixel layout. If the header cannot be read *pPic is
// untouched; if the pixels fail later, it already has the new size.
bool ReadPng(const std::string& path, Picture* pPic) {
    png_image image;
    // libpng's simplified reader needs a cleared structure with the version set before the first
    // call.
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    // Blue, green, red, alpha in memory reads as 0xAARRGGBB in a little-endian 32-bit word, which
    // matches the rendered pixels.
    image.format = PNG_FORMAT_BGRA;
    pPic->nWidth = int32_t(image.width);
    pPic->nHeight = int32_t(image.height);
    pPic->pixels.assign(size_t(image.width) * image.height, 0);
    // The row stride of 0 tells libpng that the rows are packed, just as the vector was sized.
    if (!png_image_finish_read(&image, nullptr, pPic->pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    return true;
}

// Compares the three colour channels and ignores the top byte, which WritePng does not store.
PictureDifference ComparePictures(const Picture& a, const Picture& b, int nLimit) {
    PictureDifference d;
    if (a.nWidth != b.nWidth || a.nHeight != b.nHeight || a.pixels.size() != b.pixels.size()) {
        // Real differences end at 255, so 256 marks pictures of different size and exceeds any
        // sensible limit.
        d.nMaxChannel = 256;
        return d;
    }
    uint64_t sum = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        int worst = 0;
        for (int c = 0; c < 3; ++c) {
            const int x =
                int((a.pixels[i] >> (8 * c)) & 0xFF) - int((b.pixels[i] >> (8 * c)) & 0xFF);
            const int ax = x < 0 ? -x : x;
            worst = ax > worst ? ax : worst;
            sum += uint64_t(ax);
        }
        d.nMaxChannel = worst > d.nMaxChannel ? worst : d.nMaxChannel;
        // Judges a pixel by its worst channel, so it counts once at most. A difference equal to
        // nLimit is still accepted.
        if (worst > nLimit)
            ++d.nPixelsOver;
    }
    // The mean is over all channels, not just those that differ: one difference of 12 in two
    // pixels gives 12 / 6 = 2. Empty pictures give 0 and avoid the division by zero.
    d.fMeanChannel = a.pixels.empty() ? 0.0 : double(sum) / double(a.pixels.size() * 3);
    return d;
}

}  // namespace RenderTest
