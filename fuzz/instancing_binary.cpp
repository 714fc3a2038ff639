// Instance lists from outside: the first bytes choose the methods, the
// margin, the view (viewport, projection, camera) and the base transform;
// the rest is given once as the binary "instancing" value, once as its
// Base64 text and once as raw text parsed as Base64. Each time the visible
// list is built (directly and through a render context) and the value is
// written back. The lists are used as well: a small skinned model, posed at
// a time the first byte picks, is drawn into a render buffer with the
// first instances of the visible, the own and the added list.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/composer/kinds/s3d_instancing.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/system/s_string.h"
#include "common/system/s_text_encoding.h"
#include "fuzz_byte_input.h"
#include "scene_eval_support.h"

using namespace MirelGL;

namespace {

// Draws the model with the first instances of each list.
void InstancingFuzzDraw(const S3DInstancingData& data, S3DModelBuffer& model) {
    static_assert(sizeof(S3DInstanceColorPair) == sizeof(S3DColorTransform));
    S3DRenderBuffer target;
    const struct {
        uint32_t nCount;
        const SSystem::SArray<S3DInstanceMatrix>& matrices;
        const SSystem::SArray<S3DInstanceColorPair>& colors;
    } lists[3] = {{data.GetVisibleCount(), data.m_visibleMatrices, data.m_visibleColors},
                  {data.GetCount(), data.m_matrices, data.m_colors},
                  {data.GetAddedCount(), data.m_addedMatrices, data.m_addedColors}};
    for (const auto& list : lists) {
        const uint32_t n =
            std::min({list.nCount, list.matrices.GetLength(), list.colors.GetLength()});
        if (n != 0) {
            fuzz_scene::EvalDrawInstances(
                model, target, list.matrices.GetData()->m,
                reinterpret_cast<const S3DColorTransform*>(list.colors.GetData()), n);
        }
    }
}

void InstancingFuzzBuild(S3DInstancingData& data, fuzz_support::ByteInput& in,
                         S3DTest::RecordingContext& context, S3DModelBuffer& model) {
    S3DViewVolume volume;
    volume.nLeft = in.Take<int16_t>();
    volume.nTop = in.Take<int16_t>();
    volume.nWidth = in.Take<int16_t>();
    volume.nHeight = in.Take<int16_t>();
    volume.rCenterX = in.Take<float>();
    volume.rCenterY = in.Take<float>();
    volume.rPerspective = in.Take<float>();
    volume.rScreenScale = in.Take<float>();
    volume.rHorizontalFactor = in.Take<float>();
    S3DMatrix v;
    for (auto& row : v.m) {
        for (double& x : row) {
            x = in.Take<float>();
        }
    }
    const S3DVector t(in.Take<float>(), in.Take<float>(), in.Take<float>());
    const float rMargin = in.Take<float>();
    data.BuildVisibleList(rMargin, volume, v, t);
    S3DProjectionScreen screen;
    screen.xCenter = volume.rCenterX;
    screen.yCenter = volume.rCenterY;
    screen.rDistance = volume.rPerspective;
    context.SetProjectionScreen(screen, volume.rScreenScale, volume.rHorizontalFactor);
    context.SetCamera(&v.m[0][0], &t.x);
    data.BuildVisibleList(rMargin, &context);
    const uint32_t nSize = data.GetValue(nullptr, 0);
    std::vector<uint8_t> back(nSize);
    data.GetValue(back.data(), nSize);
    InstancingFuzzDraw(data, model);
    data.ClearAddedInstances();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    fuzz_support::ByteInput in(pData, nSize);
    const uint8_t nMethods = in.Take<uint8_t>();
    const char16_t* const pSorting = S3DInstancingData::kSortingNames[(nMethods & 3) % 3];
    const char16_t* const pCulling = S3DInstancingData::kCullingNames[((nMethods >> 2) & 3) % 3];
    const size_t nHead = 1 + 80;
    if (nSize < nHead) {
        return 0;
    }
    const uint8_t* pBody = pData + nHead;
    const uint32_t nBody = static_cast<uint32_t>(std::min<size_t>(nSize - nHead, 1u << 20));
    S3DTest::RecordingContext context;
    // the model the instances draw (made once), posed at a time of the
    // first byte: every value the pose sets is set afresh
    static S3DModelPose* const s_pPose = [] {
        auto* p = new S3DModelPose();
        fuzz_scene::EvalFixedPose(*p);
        return p;
    }();
    static S3DModelBuffer* const s_pModel = [] {
        auto* p = new S3DModelBuffer();
        fuzz_scene::EvalModelForPose(*p, *s_pPose);
        s_pPose->BindModel(p);
        return p;
    }();
    S3DModelPose& pose = *s_pPose;
    S3DModelBuffer& model = *s_pModel;
    const double rTime = (nMethods >> 4) * 0.05;
    pose.ApplyJointAnimation(1.0, rTime, &model);
    pose.ApplyMorphing(1.0, rTime, &model);
    pose.ApplyMeshSelector(rTime, &model);
    pose.ApplyMaterialSelector(rTime, &model);
    for (int nPath = 0; nPath < 3; ++nPath) {
        fuzz_support::ByteInput view(pData + 1, 80);
        S3DInstancingData data;
        data.SetSortingMethod(pSorting);
        data.SetCullingMethod(pCulling);
        data.m_nearZ = static_cast<float>(static_cast<int8_t>(nMethods)) * 0.5f;
        data.SetInstanceZoom({1.0 + (nMethods >> 4), 1.0, 0.5});
        if (nPath == 0) {
            data.SetValue(pBody, nBody);
        } else if (nPath == 1) {
            SSystem::SString text;
            vslEncodeBase64(text, pBody, nBody);
            data.SetText(text.GetText());
        } else {
            std::u16string text(pBody, pBody + nBody);
            data.SetText(text.c_str());
        }
        // the list's own instances once more as added ones
        data.AddInstances(data.m_matrices.GetData(), data.m_colors.GetData(),
                          std::min(data.GetCount(), 64u), nullptr);
        InstancingFuzzBuild(data, view, context, model);
    }
    return 0;
}
