// A render context for tests: the parameter context's state keeping, with
// every drawing call and every scene-parameter call logged as one line of
// text with its arguments (and then handed to the parameter context, so the
// recorded context also holds the state it was given).
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/graphics/s3d/s3d_render_parameter_context.h"

namespace S3DTest {

using namespace MirelGL;

// Builds one log line through a 512-byte buffer: longer text is cut to 511 characters, not
// overrun. The arguments must match the printf conversions in type, because the format arrives as
// a plain pointer and is not checked here.
inline std::string Format(const char* pszFormat, auto... args) {
    char text[512];
    std::snprintf(text, sizeof(text), pszFormat, args...);
    return text;
}

// Overrides fall into two groups. Drawing calls only log and answer 0, while parameter calls log
// first and then forward to the base, returning its result where there is one. Logging first keeps
// the order right: lines written by calls the base makes in turn follow the line of the call that
// caused them.
class RecordingContext : public S3DRenderParameterContext {
public:
    // One line per logged call, in call order. A line starts with the method's name and, when
    // there are arguments, a space; code that shortens lines cuts at that space, so keep it when
    // adding a format.
    std::vector<std::string> m_log;
    // When set, the transformation stack, the composed transformations, the
    // shading flags, the custom shader and the shader parameters are logged
    // too (the scene's walks are checked by these).
    bool m_bLogState = false;
    // When set, the frame's bracket is logged too: Begin3DRenderer,
    // End3DRenderer and DetachTargetImage (the scene renderer's frames are
    // checked by these).
    bool m_bLogFrame = false;
    // When set, instanced primitive lists are taken whole: logged as one
    // line (lists, instances) and kept in m_instancedDraws; otherwise they
    // arrive through the sink's default expansion as separate calls.
    bool m_bTakeInstancedLists = false;
    // Copies of the arrays of one taken call. The entries are copied by value, so pointers inside
    // them, such as pState and pPositions, still refer to the caller's data and are usable only
    // while that lives.
    struct InstancedDraw {
        std::vector<S3DPrimitiveListEntry> lists;
        // 16 floats an instance, instance after instance.
        std::vector<float> matrices;
        // One colour an instance, or empty when the call came without colours.
        std::vector<S3DColorTransform> colors;
    };
    // One element per taken call, in the same order as the AddInstancedPrimitiveLists lines; stays
    // empty while m_bTakeInstancedLists is off.
    std::vector<InstancedDraw> m_instancedDraws;
    // The paint parameters DrawImage was given, with their affines.
    struct Draw {
        uint32_t nFlags;
        MGLAffine affine;
        // Only the first three vertices are kept; nVertices still holds the full count, so it can
        // be larger than the number stored here.
        MGLVector2D vertices[3];
        uint32_t nVertices;
        bool bClip;  // a source rectangle was given
    };
    std::vector<Draw> m_draws;

    // Empties the three records together so that they stay in step. The switches and the state
    // held by the parameter context are left as they are.
    void Clear() {
        m_log.clear();
        m_draws.clear();
        m_instancedDraws.clear();
    }

    // Back-end operations.
    int FillClearTarget(uint32_t argb, uint64_t nFlags) override {
        // uint64_t is a different type from platform to platform, so the cast gives %llu exactly
        // the type it expects. The other 64-bit flags are cast for the same reason.
        m_log.push_back(Format("FillClearTarget %08x %llu", argb, (unsigned long long)nFlags));
        return 0;
    }
    int FillRectangle(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t argb, double z,
                      uint32_t nFlags) override {
        m_log.push_back(
            Format("FillRectangle %d %d %d %d %08x %g %x", x, y, w, h, argb, z, nFlags));
        return 0;
    }
    int FillPolygon(const MGLVector2D*, uint32_t nCount, uint32_t argb, double z,
                    uint32_t nFlags) override {
        // The points themselves are not logged, so two polygons with equal count, colour, z and
        // flags give the same line.
        m_log.push_back(Format("FillPolygon %u %08x %g %x", nCount, argb, z, nFlags));
        return 0;
    }
    int DrawImage(const MGLPaintParam& param, MGLImageObject*, const MGLRect* pClip) override {
        // The affine is copied out of the parameter, since pAffine need not stay valid after the
        // call; without one a default-constructed affine is stored.
        Draw d = {param.nFlags,
                  param.pAffine != nullptr ? *param.pAffine : MGLAffine(),
                  {},
                  param.countVertex,
                  pClip != nullptr};
        // Bounded by both the count and the array: a count of 4 stores vertices 0 to 2, and a
        // count of 0 never reads pVertices.
        for (uint32_t i = 0; i < param.countVertex && i < 3; ++i) {
            d.vertices[i] = param.pVertices[i];
        }
        m_draws.push_back(d);
        m_log.push_back(Format("DrawImage %x %u", param.nFlags, param.countVertex));
        return 0;
    }
    int Flush() override {
        m_log.push_back("Flush");
        return 0;
    }
    int Finish() override {
        m_log.push_back("Finish");
        return 0;
    }
    int Begin3DRenderer(uint64_t nFlags) override {
        // The switch governs the line alone; the call goes on to the parameter context either way,
        // so turning logging on does not change behaviour.
        if (m_bLogFrame) {
            m_log.push_back(Format("Begin3DRenderer %llu", (unsigned long long)nFlags));
        }
        return S3DRenderParameterContext::Begin3DRenderer(nFlags);
    }
    int End3DRenderer(uint64_t nFlags) override {
        if (m_bLogFrame) {
            m_log.push_back(Format("End3DRenderer %llu", (unsigned long long)nFlags));
        }
        return S3DRenderParameterContext::End3DRenderer(nFlags);
    }
    int DetachTargetImage() override {
        if (m_bLogFrame) {
            m_log.push_back("DetachTargetImage");
        }
        return S3DRenderParameterContext::DetachTargetImage();
    }
    // Logs counts only. Materials, arrays and flags are ignored, so a test that needs them must
    // override the method, as it must for the other list calls below.
    int AddIndexedTriangleList(S3DMaterial*, uint32_t, uint32_t nTriangles, uint32_t nVertices,
                               const S3DFloatVector4*, const S3DFloatVector4*, const float*,
                               const S3DColorTransform*, const uint32_t*) override {
        m_log.push_back(Format("AddIndexedTriangleList %u %u", nTriangles, nVertices));
        return 0;
    }
    int AddTriangleStrip(S3DMaterial*, uint32_t, uint32_t nTriangles, const S3DFloatVector4*,
                         const S3DFloatVector4*, const float*, const S3DColorTransform*) override {
        m_log.push_back(Format("AddTriangleStrip %u", nTriangles));
        return 0;
    }
    int AddIndexedPrimitiveList(S3DMaterial*, uint32_t, uint32_t nKind, uint32_t nIndices,
                                uint32_t nVertices, const S3DFloatVector4*, const S3DFloatVector4*,
                                const float*, const S3DColorTransform*, const uint32_t*) override {
        // Kind, index count, vertex count: four unindexed vertices of kind 0 read
        // "AddIndexedPrimitiveList 0 0 4".
        m_log.push_back(Format("AddIndexedPrimitiveList %u %u %u", nKind, nIndices, nVertices));
        return 0;
    }
    int AddInstancedPrimitiveLists(const S3DPrimitiveListEntry* pLists, uint32_t nLists,
                                   uint32_t nInstances, const float* pMatrices,
                                   const S3DColorTransform* pColors) override {
        // With the switch off, the base breaks the call up into virtual calls on this same object,
        // so they are logged one by one and overrides in subclasses see them too.
        if (!m_bTakeInstancedLists) {
            return S3DRenderParameterContext::AddInstancedPrimitiveLists(pLists, nLists, nInstances,
                                                                         pMatrices, pColors);
        }
        m_log.push_back(Format("AddInstancedPrimitiveLists %u %u", nLists, nInstances));
        // pLists must hold nLists entries and pMatrices 16 floats an instance, so three instances
        // copy 48 floats. Widening nInstances before the multiplication keeps the product from
        // wrapping in 32 bits.
        InstancedDraw d{
            {pLists, pLists + nLists}, {pMatrices, pMatrices + size_t(nInstances) * 16}, {}};
        // Null leaves the colours empty, which lets a test tell a call without colours from one
        // with them.
        if (pColors != nullptr) {
            d.colors.assign(pColors, pColors + nInstances);
        }
        m_instancedDraws.push_back(std::move(d));
        return 0;
    }
    int AddVertexBuffer(S3DMaterial*, uint32_t, S3DVertexBufferInterface*, uint32_t nFirst,
                        int32_t nMeshes, uint32_t nInstances, const float*,
                        const S3DColorTransform*) override {
        // The second number is logged as it arrives. In the buffer's own calls it is the end of
        // the mesh range, not a count: "AddVertexBuffer 2 3 0" covers mesh 2 alone.
        m_log.push_back(Format("AddVertexBuffer %u %d %u", nFirst, nMeshes, nInstances));
        return 0;
    }

    // Scene parameters, logged and kept.
    void SetPaintFlags(uint64_t n) override {
        m_log.push_back(Format("SetPaintFlags %llx", (unsigned long long)n));
        S3DRenderParameterContext::SetPaintFlags(n);
    }
    void SetRayTracingParameter(const S3DRayTracingParameter& p) override {
        m_log.push_back(Format("SetRayTracingParameter %u %g %g %u %u", p.nParam0, p.rParam1,
                               p.rParam2, p.nParam3, p.nParam4));
        S3DRenderParameterContext::SetRayTracingParameter(p);
    }
    void SetEnvironmentMappingImage(MGLImageObject* p, uint32_t nFlags) override {
        // %p takes a void pointer, hence the cast. Addresses change from run to run, so such a
        // line is best compared with one formatted from the same pointer.
        m_log.push_back(Format("SetEnvironmentMappingImage %p %x", static_cast<void*>(p), nFlags));
        S3DRenderParameterContext::SetEnvironmentMappingImage(p, nFlags);
    }
    void SetEnvironmentMappingMatrix(const S3DFloatMatrix& m) override {
        // Only the first three columns of the three rows are logged; whatever else the matrix
        // holds goes to the base unlogged.
        m_log.push_back(Format("SetEnvironmentMappingMatrix %g %g %g %g %g %g %g %g %g", m.m[0][0],
                               m.m[0][1], m.m[0][2], m.m[1][0], m.m[1][1], m.m[1][2], m.m[2][0],
                               m.m[2][1], m.m[2][2]));
        S3DRenderParameterContext::SetEnvironmentMappingMatrix(m);
    }
    int SetOptionalFeature(uint32_t nFeature, uint32_t nArgument, const void* p,
                           size_t nSize) override {
        // Logs the size of the data but not its bytes, so two calls with different contents of
        // equal size look alike.
        m_log.push_back(Format("SetOptionalFeature %u %x %zu", nFeature, nArgument, nSize));
        return S3DRenderParameterContext::SetOptionalFeature(nFeature, nArgument, p, nSize);
    }
    int SetProjectionScreen(const S3DProjectionScreen& s, double rZoom, double rDivisor) override {
        m_log.push_back(Format("SetProjectionScreen %g %g %g %g %g", s.xCenter, s.yCenter,
                               s.rDistance, rZoom, rDivisor));
        return S3DRenderParameterContext::SetProjectionScreen(s, rZoom, rDivisor);
    }
    void SetCamera(const double* m, const double* p) override {
        // Reads nine matrix values and three position values, so neither pointer may be null. Six
        // significant digits hide tiny rounding differences: a third is logged as 0.333333.
        m_log.push_back(
            Format("SetCamera %.6g %.6g %.6g %.6g %.6g %.6g %.6g %.6g %.6g / %.6g %.6g %.6g", m[0],
                   m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], p[0], p[1], p[2]));
        S3DRenderParameterContext::SetCamera(m, p);
    }
    void SetParallax(double a, double b, double c) override {
        m_log.push_back(Format("SetParallax %g %g %g", a, b, c));
        S3DRenderParameterContext::SetParallax(a, b, c);
    }
    void SetZClipRange(double n, double f) override {
        m_log.push_back(Format("SetZClipRange %g %g", n, f));
        S3DRenderParameterContext::SetZClipRange(n, f);
    }
    void SetPerspectiveMatrix(uint32_t nView, const float* m, bool bEnable) override {
        // Only the first element stands for the matrix; a change elsewhere in it does not show in
        // the log.
        m_log.push_back(Format("SetPerspectiveMatrix %u %g %d", nView, m[0], bEnable ? 1 : 0));
        S3DRenderParameterContext::SetPerspectiveMatrix(nView, m, bEnable);
    }
    void EnablePerspectiveMatrix(bool b) override {
        m_log.push_back(Format("EnablePerspectiveMatrix %d", b ? 1 : 0));
        S3DRenderParameterContext::EnablePerspectiveMatrix(b);
    }
    void SetLightEntries(const S3DLightEntry* p, uint32_t n) override {
        // The line grows light by light, so the 512-byte limit of Format applies to each piece and
        // not to the whole. Strength and direction are left out: lights of colours 0xE0E0E0 and
        // 0x404040 show up as their kinds followed by e0e0e0 and 404040.
        std::string line = Format("SetLightEntries %u", n);
        for (uint32_t i = 0; i < n; ++i) {
            line += Format(" [%u %06x]", p[i].nKind, p[i].rgbColor);
        }
        m_log.push_back(line);
        S3DRenderParameterContext::SetLightEntries(p, n);
    }
    int SetShadowMap(uint32_t nKey, MGLImageObject* p, const uint32_t* pParameter,
                     MGLImageObject* p2) override {
        // pParameter is passed on but not logged; only the key and the two image addresses
        // identify the call.
        m_log.push_back(
            Format("SetShadowMap %u %p %p", nKey, static_cast<void*>(p), static_cast<void*>(p2)));
        return S3DRenderParameterContext::SetShadowMap(nKey, p, pParameter, p2);
    }
    void SetFog(uint32_t c, double s, double e) override {
        m_log.push_back(Format("SetFog %06x %g %g", c, s, e));
        S3DRenderParameterContext::SetFog(c, s, e);
    }
    void EnableFog(bool b) override {
        m_log.push_back(Format("EnableFog %d", b ? 1 : 0));
        S3DRenderParameterContext::EnableFog(b);
    }
    int SelectParallaxView(int32_t n) override {
        m_log.push_back(Format("SelectParallaxView %d", n));
        return S3DRenderParameterContext::SelectParallaxView(n);
    }
    int PushTransformation() override {
        // Off by default, as a scene's walk would otherwise fill the log with stack calls. A
        // subclass may log a line of its own as well, and then both appear.
        if (m_bLogState) {
            m_log.push_back("PushTransformation");
        }
        return S3DRenderParameterContext::PushTransformation();
    }
    int PopTransformation() override {
        if (m_bLogState) {
            m_log.push_back("PopTransformation");
        }
        return S3DRenderParameterContext::PopTransformation();
    }
    int AddMatrixTransformation(const double* m, const double* o, const S3DColorTransform* c,
                                uint32_t t) override {
        if (m_bLogState) {
            // The inner Format returns a temporary string whose c_str() stays valid until the
            // whole statement ends, so the outer Format can read it. m and o are dereferenced
            // here, so both must be set when this logging is on.
            m_log.push_back(Format(
                "AddMatrixTransformation %.6g %.6g %.6g %.6g %.6g %.6g %.6g %.6g %.6g / %.6g %.6g "
                "%.6g / %s %u",
                m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], o[0], o[1], o[2],
                c != nullptr ? Format("%06x %06x", c->m_rgbMul, c->m_rgbAdd).c_str() : "none", t));
        }
        return S3DRenderParameterContext::AddMatrixTransformation(m, o, c, t);
    }
    void SetShadingFlag(uint64_t n) override {
        if (m_bLogState) {
            m_log.push_back(Format("SetShadingFlag %llx", (unsigned long long)n));
        }
        S3DRenderParameterContext::SetShadingFlag(n);
    }
    int SetCustomShader(SSystem::SObject* p) override {
        if (m_bLogState) {
            m_log.push_back(Format("SetCustomShader %p", static_cast<void*>(p)));
        }
        return S3DRenderParameterContext::SetCustomShader(p);
    }
    // Logged as the name (ASCII), the type, the count and the first word.
    int SetShaderParameter(const char16_t* pszName, uint32_t nType, const void* pValues,
                           uint32_t nCount) override {
        if (m_bLogState) {
            std::string name;
            // A null name ends the loop at once and is logged as an empty name.
            for (const char16_t* p = pszName; p != nullptr && *p != 0; ++p) {
                // Narrowing keeps one byte of the character, which is why only ASCII names read
                // correctly.
                name += static_cast<char>(*p);
            }
            uint32_t nFirst = 0;
            if (pValues != nullptr && nCount != 0) {
                // Copies raw bits, whatever the value's type, without relying on its alignment:
                // 0.5f is logged as 3f000000. At least four bytes must be there when nCount is not
                // 0. A 64-bit pointer shows only partly.
                std::memcpy(&nFirst, pValues, 4);
            }
            m_log.push_back(
                Format("SetShaderParameter %s %u %u %08x", name.c_str(), nType, nCount, nFirst));
        }
        return S3DRenderParameterContext::SetShaderParameter(pszName, nType, pValues, nCount);
    }
    int SetMatrixTransformation(const double* m, const double* o, const S3DColorTransform* c,
                                uint32_t t) override {
        // Logged whatever m_bLogState says, unlike AddMatrixTransformation, and therefore always
        // reads m and o. %06x is a minimum width: a multiplier of 0xFFFFFF prints as ffffff, but
        // 0x80FFFFFF prints all eight digits.
        m_log.push_back(Format(
            "SetMatrixTransformation %.6g %.6g %.6g %.6g %.6g %.6g %.6g %.6g %.6g / %.6g %.6g %.6g "
            "/ %s %u",
            m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], o[0], o[1], o[2],
            c != nullptr ? Format("%06x %06x", c->m_rgbMul, c->m_rgbAdd).c_str() : "none", t));
        return S3DRenderParameterContext::SetMatrixTransformation(m, o, c, t);
    }
};

}  // namespace S3DTest
