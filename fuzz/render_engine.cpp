// Random meshes, polygons, sprites, planes and engine states through the
// render engine on both operation sets: attach with any clip and depth image,
// flags, depth range and origin, then preparation, shading, sorting, draw
// set-up and runs, and single-polygon draws. No fault.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/kernels/image/vsl_image.h"
#include "common/kernels/render/vsl_render_engine.h"
#include "common/kernels/vsl_processor.h"

namespace {

// Decodes a byte string into one small rendering scene and drives an engine through it via the
// function table in its ops member. Input hands out the values in order and gives zeros once the
// bytes run out, so a short input still makes a whole scene. Each record is prepared into the
// heap, and the results are then shaded, sorted, set up and run; a single polygon record and a
// cloned engine follow. The records share one material, one texture and the position and normal
// arrays through raw pointers, so these must stay in place until the last draw.
struct Input {
    const uint8_t* p;
    size_t n;
    template <class T>
    T Take() {
        T v{};
        const size_t k = n < sizeof(T) ? n : sizeof(T);
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
};

class WordGuard {
public:
    // Swaps the global processor word for the guard's lifetime. The destructor puts the old one
    // back on every return, so the choice made for one input doesn't leak into the next.
    explicit WordGuard(uint32_t nWord) : m_nSaved(vslEnabledProcessorType) {
        vslEnabledProcessorType = nWord;
    }
    ~WordGuard() { vslEnabledProcessorType = m_nSaved; }

private:
    uint32_t m_nSaved;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    Input in{pData, nSize};
    const uint8_t nControl = in.Take<uint8_t>();
    const uint32_t kWords[2] = {0, VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2};
    WordGuard guard(kWords[nControl & 1]);  // x86-64 always has SSE2
    // The remainders keep both sides at least 1 and the image small: a byte of 200 gives 200 % 64
    // = 8 and so a width of 9.
    const int32_t w = 1 + in.Take<uint8_t>() % 64, h = 1 + in.Take<uint8_t>() % 48;
    VSLImageInfo* target = vslCreateImage(0, w, h, 32, 0);
    // With bit 2 set the depth image may be one pixel wider than the target, so attaching also
    // meets sizes that differ.
    const int32_t dw = (nControl & 4) ? w + (in.Take<uint8_t>() & 1) : w;
    VSLImageInfo* depth = (nControl & 2) ? vslCreateImage(0, dw, h, 32, 0) : nullptr;
    VSLRenderEngine* e = vslCreateRenderEngine();
    HVSLSTACKHEAP heap = vslStackHeapCreate(16384, 0, 0);
    // A null depth isn't a failure here, because running without a depth image is one of the
    // wanted states.
    if (!target || !e || !heap) {
        if (e)
            e->ops.pfnDestroy(e);
        vslStackHeapDestroy(heap);
        vslReleaseImage(target);
        vslReleaseImage(depth);
        return 0;
    }
    // The corners are raw 32-bit values, so the rectangle may be inverted or far outside the
    // image. They are read even when bit 3 leaves the clip out, which keeps the later fields at
    // the same input offsets.
    VSLIntRect clip;
    clip.left = in.Take<int32_t>();
    clip.top = in.Take<int32_t>();
    clip.right = in.Take<int32_t>();
    clip.bottom = in.Take<int32_t>();
    VSLViewRecord view{in.Take<float>(), in.Take<float>(), in.Take<float>()};
    const VSLIntPoint origin{in.Take<int8_t>(), in.Take<int8_t>()};
    e->engine2D.ops.pfnSetOrigin(&e->engine2D, &origin);
    e->ops.pfnAttachTarget(e, target, (nControl & 8) ? &clip : nullptr, depth, &view);
    e->ops.pfnSetRenderFlags(e, in.Take<uint32_t>());
    if (nControl & 16)
        e->ops.pfnSetDepthRange(e, in.Take<float>(), in.Take<float>());

    VSLSurfaceRecord material{};
    material.nFlags = in.Take<uint32_t>();
    material.rgbColor1 = in.Take<uint32_t>();
    material.rgbColor2 = in.Take<uint32_t>();
    material.fSwitchDistance = in.Take<float>();
    material.nTransparency = in.Take<uint8_t>();
    material.nAngleTransparency = in.Take<uint8_t>() & 1;
    VSLImageInfo* texture = vslCreateImage(0, 1 + in.Take<uint8_t>() % 16, 4, 32, 0);
    material.pNearTexture = material.pFarTexture = texture;

    // Entries may be null when preparation or shading gives nothing; they stay in the list, so the
    // sort sees them too and the later loops test for them.
    std::vector<VSLPreparedPrimitive*> prepared;
    const uint32_t nVertices = in.Take<uint8_t>() % 24;
    // The spare element keeps index 0 valid with no vertices, which the plane record below relies
    // on.
    std::vector<VSLPoint4> positions(nVertices + 1), normals(nVertices + 1);
    for (uint32_t i = 0; i < nVertices; ++i) {
        positions[i] = {in.Take<float>(), in.Take<float>(), in.Take<float>(), 0};
        normals[i] = {in.Take<int8_t>() / 16.0f, in.Take<int8_t>() / 16.0f,
                      in.Take<int8_t>() / 16.0f, 0};
    }
    // A mesh whose polygon list comes from the input, its size word limited to
    // the words that are there.
    const uint32_t nListWords = 2 + in.Take<uint8_t>() % 40;
    // One block holds the record, 8 bytes per vertex and then the polygon list. With 5 vertices
    // and 10 list words that is the record plus 40 plus 40 bytes.
    std::vector<uint8_t> mesh(sizeof(VSLMeshRecord) + nVertices * 8 + nListWords * 4);
    auto* mr = reinterpret_cast<VSLMeshRecord*>(mesh.data());
    mr->nKind = VSL_PRIMITIVE_MESH | (in.Take<uint8_t>() & 7);
    mr->pMaterial = &material;
    mr->nVertexCount = nVertices;
    mr->pPositions = positions.data();
    mr->pNormals = normals.data();
    uint8_t* entries = mesh.data() + sizeof(VSLMeshRecord);
    for (uint32_t i = 0; i < nVertices * 8; ++i)
        entries[i] = in.Take<uint8_t>();
    auto* list = reinterpret_cast<uint32_t*>(entries + nVertices * 8);
    // Values run from 0 to nVertices + 1, so two of them lie past the last vertex: with 5
    // vertices, 5 and 6.
    for (uint32_t i = 0; i < nListWords; ++i)
        list[i] = in.Take<uint8_t>() % (nVertices + 2);
    const uint32_t nShort = in.Take<uint8_t>() & 3;  // a size word short of the list
    // The size word is in bytes. For 10 words and nShort 3 it is 28; for 2 words, an nShort of 2
    // or 3 is ignored and it stays 8.
    list[0] = (nListWords - (nShort < nListWords ? nShort : 0)) * 4;
    list[1] = in.Take<uint8_t>() % 12;
    prepared.push_back(e->ops.pfnPreparePrimitive(e, heap, mesh.data()));

    // Polygons over consecutive runs of the vertices.
    for (uint32_t start = 0; start + 3 <= nVertices; start += 3) {
        // Polygons have 3 to 5 corners but start 3 apart, so neighbours can share vertices. With 7
        // vertices, a five-corner polygon starting at 3 would need 8, which ends the loop.
        const uint32_t n = 3 + (in.Take<uint8_t>() % 3);
        if (start + n > nVertices)
            break;
        std::vector<uint8_t> poly(vslPrimitivePolygonBytes(n));
        auto* pr = reinterpret_cast<VSLPrimitivePolygon*>(poly.data());
        pr->nKind = in.Take<uint8_t>() & 7;
        pr->pMaterial = &material;
        pr->nVertexCount = n;
        for (uint32_t i = 0; i < n; ++i) {
            pr->vertices[i] = VSLPolygonVertex{};
            pr->vertices[i].pPosition = &positions[start + i].x;
            pr->vertices[i].pNormal = &normals[start + i].x;
            pr->vertices[i].uv[0] = in.Take<int8_t>();
            pr->vertices[i].uv[1] = in.Take<int8_t>();
        }
        // The polygon's buffer dies at the end of this pass while the prepared primitive is used
        // later, so preparation must keep no pointer into it.
        prepared.push_back(e->ops.pfnPreparePrimitive(e, heap, poly.data()));
    }

    const float centre[3] = {in.Take<float>(), in.Take<float>(), in.Take<float>()};
    const float size[3] = {in.Take<float>(), in.Take<float>(), in.Take<float>()};
    VSLSpriteRecord sprite{};
    sprite.nKind = VSL_PRIMITIVE_SPRITE;
    sprite.pMaterial = &material;
    sprite.pCentre = centre;
    sprite.pSize = size;
    sprite.anchor[0] = in.Take<int8_t>() / 64.0f;
    sprite.anchor[1] = in.Take<int8_t>() / 64.0f;
    // Goes up to 299, past what a byte holds.
    sprite.nTransparency = in.Take<uint16_t>() % 300;
    sprite.fAngle = in.Take<int8_t>() / 16.0f;
    sprite.pTexture = (nControl & 32) ? texture : nullptr;
    prepared.push_back(e->ops.pfnPreparePrimitive(e, heap, &sprite));

    VSLPlaneRecord plane{};
    plane.nKind = VSL_PRIMITIVE_PLANE;
    plane.pMaterial = &material;
    plane.pPoint = &positions[0].x;
    plane.pU = &normals[0].x;
    // With fewer than two vertices both directions are the same vector, which gives a plane
    // without area.
    plane.pV = &normals[nVertices > 1 ? 1 : 0].x;
    prepared.push_back(e->ops.pfnPreparePrimitive(e, heap, &plane));

    for (VSLPreparedPrimitive*& p : prepared)
        if (p)
            p = e->ops.pfnShadePrimitive(e, heap, p);
    e->ops.pfnSortPrimitives(e, prepared.data(), uint32_t(prepared.size()), nControl >> 6);
    for (VSLPreparedPrimitive* p : prepared) {
        // The run call takes only the engine, so each successful set-up has to be run before the
        // next one.
        if (p && e->ops.pfnSetUpPrimitiveDraw(e, p) == 0)
            e->ops.pfnRunPrimitiveDraw(e);
    }

    VSLPolygonRecord r{};
    r.nFlags = in.Take<uint32_t>();
    r.nTransparency = in.Take<uint16_t>() % 300;
    r.pTexture = (nControl & 32) ? texture : nullptr;
    r.nVertexCount = int32_t(in.Take<uint8_t>() % (nVertices + 1));
    r.pVertices = positions.data();
    r.translation[0] = in.Take<float>();
    r.translation[1] = in.Take<float>();
    r.translation[2] = in.Take<float>();
    std::vector<VSLFloatPoint> points(nVertices + 1);
    for (uint32_t i = 0; i < nVertices; ++i)
        points[i] = {positions[i].x, positions[i].y};
    // Drawn separately from the vertex count, so a polygon can come with fewer or more texture
    // points than corners.
    r.nTexturePointCount = int32_t(in.Take<uint8_t>() % (nVertices + 1));
    r.pTexturePoints = points.data();
    if (e->ops.pfnDrawPolygonRecord(e, &r) == 0)
        e->ops.pfnRunPrimitiveDraw(e);

    // A second engine takes the state in a band.
    VSLRenderEngine* clone = vslCreateRenderEngine();
    if (clone) {
        VSLIntRect band{in.Take<int8_t>(), in.Take<int8_t>(), in.Take<int8_t>(), in.Take<int8_t>()};
        clone->ops.pfnCloneState(clone, e, (nControl & 0x40) ? &band : nullptr);
        // Attaching after the clone puts the copied state to work on the same target, now without
        // clip or depth image.
        clone->ops.pfnAttachTarget(clone, target, nullptr, nullptr, &view);
        clone->ops.pfnDestroy(clone);
    }

    // The engine goes before the heap and the images it was given, so nothing it may still refer
    // to disappears first.
    e->ops.pfnDestroy(e);
    vslStackHeapDestroy(heap);
    vslReleaseImage(texture);
    vslReleaseImage(target);
    vslReleaseImage(depth);
    return 0;
}
