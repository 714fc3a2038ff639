// Marker and cloth-entry sections from outside: a random document read as
// both sections into a model, written and read again into a second model;
// the second read must give the same records. The markers then go through
// a dynamic model item's collision pass and physics steps.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/scene/collision/s3d_collision.h"
#include "common/scene/model/s3d_dynamic_model_item.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/system/s_xml_document.h"

using namespace MirelGL;
using SSystem::SXMLDocument;

namespace {

// Two NaNs count as the same whatever their bits, since a == b is false for NaN and a record
// holding one would differ from its own copy. The a == b test also lets 0.0 match -0.0, whose
// bytes differ.
bool AuxSameFloat(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, 4) == 0 || a == b;
}

// Compares the marker's value only. Its name is held by the list entry around it, so the caller
// compares that separately.
bool AuxSameMarker(const S3DModelMarker& a, const S3DModelMarker& b) {
    bool bSame = a.m_kind == b.m_kind && a.m_shape == b.m_shape &&
                 a.m_colliderIndex == b.m_colliderIndex && AuxSameFloat(a.m_radius, b.m_radius) &&
                 a.m_refBone.CompareText(b.m_refBone.GetText()) == 0;
    for (int i = 0; i < 3; ++i) {
        bSame = bSame && AuxSameFloat(a.m_position[i], b.m_position[i]) &&
                AuxSameFloat(a.m_direction[i], b.m_direction[i]) &&
                AuxSameFloat(a.m_scale[i], b.m_scale[i]);
    }
    for (int i = 0; i < 4; ++i) {
        bSame = bSame && AuxSameFloat(a.m_rotation[i], b.m_rotation[i]);
    }
    return bSame;
}

bool AuxSameCloth(const S3DModelClothEntry& a, const S3DModelClothEntry& b) {
    // pa[0] is m_attenuation and pa[1] to pa[9] are the floats that follow it in m_cloth. The loop
    // below thus depends on the layout of that struct: adding, removing or reordering its fields
    // means revisiting the count of 10.
    const float* pa = &a.m_cloth.m_attenuation;
    const float* pb = &b.m_cloth.m_attenuation;
    // The control type is compared loosely: a first value of 0 must come back as 0, while a
    // nonzero one may come back as another. So 0 then 1 differs, but 7 then 1 passes.
    bool bSame = (a.m_controlType == b.m_controlType || a.m_controlType != 0) &&
                 a.m_bonePhysMaterial.CompareText(b.m_bonePhysMaterial.GetText()) == 0 &&
                 a.m_weftPerThread == b.m_weftPerThread && a.m_meshMaxDiv == b.m_meshMaxDiv &&
                 AuxSameFloat(a.m_weftReach, b.m_weftReach) &&
                 AuxSameFloat(a.m_meshUnit, b.m_meshUnit);
    for (int i = 0; i < 10; ++i) {
        bSame = bSame && AuxSameFloat(pa[i], pb[i]);
    }
    return bSame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    // Exactly 1,048,576 bytes still pass. The bound also keeps the cast to uint32_t below from
    // losing bits.
    if (nSize > (1u << 20)) {
        return 0;
    }
    SXMLDocument document;
    document.ReadBytes(pData, static_cast<uint32_t>(nSize));
    SXMLDocument* pRoot = nullptr;
    // Takes the first element among the top-level nodes, passing over null children and other node
    // types. The result of ReadBytes is not looked at: input that yields no element simply ends
    // the run.
    for (uint32_t i = 0; i < document.GetChildCount() && pRoot == nullptr; ++i) {
        SXMLDocument* p = document.GetChildAt(i);
        if (p != nullptr && p->GetNodeType() == SXMLDocument::nodeElement) {
            pRoot = p;
        }
    }
    if (pRoot == nullptr) {
        return 0;
    }
    S3DModelBuffer first;
    first.ReadMarkers(pRoot);
    first.ReadClothEntries(pRoot);
    SXMLDocument markers;
    SXMLDocument cloth;
    // Each section gets a document of its own, which is then handed to the matching reader in the
    // place pRoot had.
    first.WriteMarkers(&markers);
    first.WriteClothEntries(&cloth);
    S3DModelBuffer second;
    second.ReadMarkers(&markers);
    second.ReadClothEntries(&cloth);
    auto* pMarkers = first.GetMarkers();
    auto* pMarkers2 = second.GetMarkers();
    // Equal lengths are required first, so that index i is valid in both lists below. Records are
    // paired by position, so their order has to survive the round trip too.
    if (pMarkers->GetLength() != pMarkers2->GetLength()) {
        __builtin_trap();
    }
    for (uint32_t i = 0; i < pMarkers->GetLength(); ++i) {
        if (pMarkers->GetAt(i)->m_strName.CompareText(pMarkers2->GetAt(i)->m_strName.GetText()) !=
                0 ||
            !AuxSameMarker(*pMarkers->GetAt(i)->m_value, *pMarkers2->GetAt(i)->m_value)) {
            __builtin_trap();
        }
    }
    auto* pCloth = first.GetClothEntries();
    auto* pCloth2 = second.GetClothEntries();
    if (pCloth->GetLength() != pCloth2->GetLength()) {
        __builtin_trap();
    }
    // Only the values are compared here, not the names of the entries.
    for (uint32_t i = 0; i < pCloth->GetLength(); ++i) {
        if (!AuxSameCloth(*pCloth->GetAt(i)->m_value, *pCloth2->GetAt(i)->m_value)) {
            __builtin_trap();
        }
    }
    // the markers as collision shapes, every kind
    S3DCollision collision;
    for (int32_t k = 0; k < 5; ++k) {
        first.RenderMarkerColliders(&collision, k);
    }
    // through a dynamic model item: a collision pass of every kind, then a
    // physics step of a spring bone (that markers may name) against the
    // bone colliders
    auto* pBone = new S3DModelBoneSpace();
    pBone->m_modelBuffer = &first;
    pBone->m_boneFlags = S3DModelBoneSpace::boneFlagPhysics;
    pBone->m_handle = {0, 1, 0};
    pBone->m_physMaterial.m_collisionRadius = 0.1;
    // The bone is reachable both through the space tree and by the name "bone". It joins after the
    // comparisons and the collider loop above, so neither of them sees it.
    first.m_rootSpace.AddSpace(pBone);
    first.m_bones.SetAt(u"bone", pBone);
    first.m_physicsBones = true;
    pBone->ResetPhysics();
    S3DDynamicModelItem item;
    // The item is given the address of a local model. Being declared later, it is destroyed before
    // that model.
    item.SetVertexBuffer(&first);
    // Bits 0 to 4, matching the kinds 0 to 4 rendered one by one above.
    item.m_collisionKinds = 0x1F;
    S3DCollision pass;
    item.RenderCollisionShape(nullptr, &pass);
    // The zero step between two ordinary ones covers an update in which no time has passed.
    for (uint32_t nMs : {16u, 0u, 33u}) {
        item.Update(nullptr, nMs);
        item.Prepare(nullptr);
    }
    return 0;
}
