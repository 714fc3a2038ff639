// Helpers of the scene tests: a saving mapper over a name table, a custom
// shader that does nothing, a listener that logs what it is told, and
// comparisons of the math records.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/graphics/opengl/mgl_opengl_shader_program.h"
#include "common/scene/s3d_math.h"
#include "common/scene/s3d_null_shader.h"
#include "common/scene/s3d_scene.h"
#include "common/sprite/mglx_object.h"
#include "common/system/s_string.h"

namespace scene_test {

using namespace MirelGL;

// Names objects by a table; unknown objects get an empty name.
class TableMapper : public MGLObjectSavingMapper {
public:
    std::map<std::u16string, VSLObject*> m_objects;
    std::map<SSystem::SObject*, std::u16string> m_names;

    void Name(const std::u16string& name, SSystem::SObject* pObject) {
        m_objects[name] = pObject;
        m_names[pObject] = name;
    }
    SSystem::SString GetObjectName(SSystem::SObject* p) override {
        auto it = m_names.find(p);
        return it != m_names.end() ? SSystem::SString(it->second.c_str()) : SSystem::SString();
    }
    VSLObject* GetObjectByName(const SSystem::SString& str) override {
        auto it = m_objects.find(std::u16string(str.GetText()));
        return it != m_objects.end() ? it->second : nullptr;
    }
};

// Installs a mapper for a scope and puts the thread's previous one back.
class MapperScope {
public:
    explicit MapperScope(MGLObjectSavingMapper* p)
        : m_pPrevious(MGLObjectSavingMapper::SetCurrent(p)) {}
    ~MapperScope() { MGLObjectSavingMapper::SetCurrent(m_pPrevious); }
    MapperScope(const MapperScope&) = delete;
    MapperScope& operator=(const MapperScope&) = delete;

private:
    MGLObjectSavingMapper* m_pPrevious;
};

// Logs every call as one line "<tag> <operation> [layer]" into a shared log.
class LoggingListener : public S3DScene::ItemEventListener {
public:
    LoggingListener(std::vector<std::string>* pLog, std::string tag)
        : m_pLog(pLog), m_tag(std::move(tag)) {}
    void OnResources(S3DResourceCollector*, intptr_t n) override {
        Add("OnResources " + std::to_string(n));
    }
    void OnLayerPass(S3DScene*, int32_t nLayer) override {
        Add("OnLayerPass " + std::to_string(nLayer));
    }
    void OnCollision(S3DScene*, S3DRenderBufferInterface*) override { Add("OnCollision"); }
    void OnRender(S3DScene*, S3DRenderContextInterface*, uint32_t a, uint32_t b) override {
        Add("OnRender " + std::to_string(a) + " " + std::to_string(b));
    }
    void OnBeforeDraw(S3DScene*, S3DRenderContextInterface*, uint32_t, uint32_t) override {
        Add("OnBeforeDraw");
    }
    void OnAfterDraw(S3DScene*, S3DRenderContextInterface*, uint32_t, uint32_t) override {
        Add("OnAfterDraw");
    }

private:
    void Add(const std::string& s) { m_pLog->push_back(m_tag + " " + s); }
    std::vector<std::string>* m_pLog;
    std::string m_tag;
};

// A rotation about an axis (normalised here) by an angle, scaled.
inline S3DMatrix RotationMatrix(S3DVector axis, double rAngle, double rScale = 1.0) {
    const double l = axis.Length();
    axis = axis * (1.0 / l);
    S3DQuaternion q(std::cos(rAngle / 2), axis.x * std::sin(rAngle / 2),
                    axis.y * std::sin(rAngle / 2), axis.z * std::sin(rAngle / 2));
    S3DMatrix m;
    q.GetMatrix(m);
    for (auto& row : m.m) {
        for (double& v : row) {
            v *= rScale;
        }
    }
    return m;
}

inline ::testing::AssertionResult MatrixNear(const S3DMatrix& a, const S3DMatrix& b, double e) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            if (!(std::fabs(a.m[r][c] - b.m[r][c]) <= e)) {
                return ::testing::AssertionFailure()
                       << "element " << r << "," << c << ": " << a.m[r][c] << " vs " << b.m[r][c];
            }
        }
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult VectorNear(const S3DVector& a, const S3DVector& b, double e) {
    if (std::fabs(a.x - b.x) <= e && std::fabs(a.y - b.y) <= e && std::fabs(a.z - b.z) <= e) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ") vs ("
                                         << b.x << ", " << b.y << ", " << b.z << ")";
}

}  // namespace scene_test
