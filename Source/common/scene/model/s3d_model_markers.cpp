// Markers and cloth entries: their XML forms, the model's two tables of
// them, and markers rendered as collision shapes.
#include "common/scene/collision/s3d_collision.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_model_records.h"

namespace MirelGL {

namespace {

// Moves markers and cloth entries between XML elements and the model's name-sorted tables, and
// turns markers into spheres and boxes of a collision object. The section readers make one object
// per child that has an id, let it read itself and store it under that id; the writers walk the
// tables and build the children again. A marker keeps a copy of its element from reading to
// writing, while a cloth entry is written into a fresh one. The names below stand in the order of
// the marker kind numbers, which index this array.
const char16_t* const g_apwszMarkerKindNames[] = {u"position", u"bone_collider", u"collision",
                                                  u"collider", u"effector"};

// The null name ends the table. The value 0 is the one control type with a name in the file, and
// S3DModelClothEntry::Write tests for the same 0.
const SSystem::NamedValue g_clothControlTypeNames[] = {{u"bone", 0}, {nullptr, 0}};

// Replaces the float with the attribute's real value when it has one.
void MarkerReadReal(SSystem::SXMLDocument& element, const char16_t* pwszName, float& rValue) {
    rValue = static_cast<float>(element.GetAttributeReal(pwszName, rValue));
}

// The first child element with the tag, appended when missing.
SSystem::SXMLDocument* ClothChildElement(SSystem::SXMLDocument* pElement, const char16_t* pwszTag) {
    return pElement->GetOrCreateElement(pwszTag);
}

}  // namespace

// ------------------------------------------------------------ cloth parameters

int S3DClothPhysicsParameter::Read(SSystem::SXMLDocument* pElement) {
    if (pElement == nullptr) {
        return 0;
    }
    // Paired by position with the names below: index 3 is m_minStretch and min_stretch. Both lists
    // have to keep the same order, or a value would land in another field without any error.
    float* const apValues[] = {
        &m_attenuation, &m_shrinkable, &m_elasticity,           &m_minStretch,      &m_maxStretch,
        &m_hardness,    &m_effect,     &m_frictionalResistance, &m_collisionRadius, &m_framePerSec};
    const char16_t* const apwszNames[] = {
        u"attenuation",      u"shrinkable",   u"elasticity", u"min_stretch",
        u"max_stretch",      u"hardness",     u"effect",     u"frictional_resistance",
        u"collision_radius", u"frame_per_sec"};
    // The bound is the length of both lists. Each field is its own fallback, so an element that
    // gives just some of the values changes only those.
    for (int i = 0; i < 10; ++i) {
        *apValues[i] = static_cast<float>(pElement->GetAttributeReal(apwszNames[i], *apValues[i]));
    }
    return 0;
}

// Writes the same ten names that Read looks for. A new parameter needs a place in both lists of
// Read, a higher loop bound there and a line here.
int S3DClothPhysicsParameter::Write(SSystem::SXMLDocument* pElement) const {
    if (pElement == nullptr) {
        return 0;
    }
    pElement->SetAttributeReal(u"attenuation", m_attenuation);
    pElement->SetAttributeReal(u"shrinkable", m_shrinkable);
    pElement->SetAttributeReal(u"elasticity", m_elasticity);
    pElement->SetAttributeReal(u"min_stretch", m_minStretch);
    pElement->SetAttributeReal(u"max_stretch", m_maxStretch);
    pElement->SetAttributeReal(u"hardness", m_hardness);
    pElement->SetAttributeReal(u"effect", m_effect);
    pElement->SetAttributeReal(u"frictional_resistance", m_frictionalResistance);
    pElement->SetAttributeReal(u"collision_radius", m_collisionRadius);
    pElement->SetAttributeReal(u"frame_per_sec", m_framePerSec);
    return 0;
}

// ------------------------------------------------------------ markers

int S3DModelMarker::Read(const SSystem::SXMLDocument& element) {
    // The whole element is kept, not just the values parsed below. Attributes that this class does
    // not know stay in the copy and come out again when the marker is written.
    m_element.Assign(element);
    // The tag gives the kind by its place in the name list, so collision gives 2. A tag that is
    // not in the list leaves m_kind as it was, and the marker is read all the same.
    for (int32_t k = 0; k < 5; ++k) {
        if (m_element.GetTag().CompareText(g_apwszMarkerKindNames[k]) == 0) {
            m_kind = k;
            break;
        }
    }
    // A missing shape, or a word other than these two, leaves the shape the marker already had.
    if (const SSystem::SString* pShape = m_element.FindAttribute(u"shape")) {
        if (pShape->CompareText(u"sphere") == 0) {
            m_shape = shapeSphere;
        } else if (pShape->CompareText(u"cube") == 0) {
            m_shape = shapeCube;
        }
    }
    m_colliderIndex =
        static_cast<int32_t>(m_element.GetAttributeInteger(u"collider_index", m_colliderIndex));
    // The first component is the real part of the quaternion: AddMarkerCollider takes
    // m_rotation[0] as w and the next three as x, y and z. Write has to keep the same order.
    MarkerReadReal(m_element, u"q0", m_rotation[0]);
    MarkerReadReal(m_element, u"q1", m_rotation[1]);
    MarkerReadReal(m_element, u"q2", m_rotation[2]);
    MarkerReadReal(m_element, u"q3", m_rotation[3]);
    MarkerReadReal(m_element, u"x", m_position[0]);
    MarkerReadReal(m_element, u"y", m_position[1]);
    MarkerReadReal(m_element, u"z", m_position[2]);
    MarkerReadReal(m_element, u"dx", m_direction[0]);
    MarkerReadReal(m_element, u"dy", m_direction[1]);
    MarkerReadReal(m_element, u"dz", m_direction[2]);
    MarkerReadReal(m_element, u"sx", m_scale[0]);
    MarkerReadReal(m_element, u"sy", m_scale[1]);
    MarkerReadReal(m_element, u"sz", m_scale[2]);
    MarkerReadReal(m_element, u"radius", m_radius);
    // Without the attribute the marker keeps the bone name it had. An empty name means that
    // AddMarkerCollider uses no bone.
    if (const SSystem::SString* pBone = m_element.FindAttribute(u"ref_bone")) {
        // A bone name ends at its first NUL, as every look-up and the
        // written attribute see it.
        m_refBone = SSystem::SString(pBone->GetText());
    }
    return 0;
}

// Brings the kept element up to date with the fields. The name of the marker is not known here;
// WriteMarkers adds the id after this call.
void S3DModelMarker::Write() {
    m_element.SetNodeType(SSystem::SXMLDocument::nodeElement);
    // The kind indexes an array of five names, so a number outside 0 to 4 is written as a position
    // marker. The field itself is not changed.
    const int32_t nKind = m_kind >= 0 && m_kind < 5 ? m_kind : kindPosition;
    m_element.SetTag(g_apwszMarkerKindNames[nKind]);
    // Cube is the tested case, so whatever else the field holds is written as a sphere.
    m_element.SetAttribute(u"shape", m_shape == shapeCube ? u"cube" : u"sphere");
    m_element.SetAttributeInteger(u"collider_index", m_colliderIndex);
    m_element.SetAttributeReal(u"q0", m_rotation[0]);
    m_element.SetAttributeReal(u"q1", m_rotation[1]);
    m_element.SetAttributeReal(u"q2", m_rotation[2]);
    m_element.SetAttributeReal(u"q3", m_rotation[3]);
    m_element.SetAttributeReal(u"x", m_position[0]);
    m_element.SetAttributeReal(u"y", m_position[1]);
    m_element.SetAttributeReal(u"z", m_position[2]);
    m_element.SetAttributeReal(u"dx", m_direction[0]);
    m_element.SetAttributeReal(u"dy", m_direction[1]);
    m_element.SetAttributeReal(u"dz", m_direction[2]);
    m_element.SetAttributeReal(u"sx", m_scale[0]);
    m_element.SetAttributeReal(u"sy", m_scale[1]);
    m_element.SetAttributeReal(u"sz", m_scale[2]);
    m_element.SetAttributeReal(u"radius", m_radius);
    m_element.SetAttribute(u"ref_bone", m_refBone.GetText());
}

// ------------------------------------------------------------ cloth entries

int S3DModelClothEntry::Read(SSystem::SXMLDocument* pElement) {
    if (pElement == nullptr) {
        return 0;
    }
    // The present type is passed along as the fallback, in the same way as for the numbers below.
    m_controlType = static_cast<int32_t>(
        pElement->GetAttributeEnum(u"control_type", g_clothControlTypeNames, m_controlType));
    if (SSystem::SXMLDocument* pMaterial = pElement->GetChildElement(u"material")) {
        m_cloth.Read(pMaterial);
    }
    // A missing child ends the reading with success. The generation values stay as they were, and
    // the cloth values read above are kept.
    SSystem::SXMLDocument* pGen = pElement->GetChildElement(u"bone_gen_param");
    if (pGen == nullptr) {
        return 0;
    }
    // Unlike the numbers after it, the palette name does not keep its old value: when the child is
    // there but the attribute is not, the name becomes empty.
    const SSystem::SString* pPalette = pGen->FindAttribute(u"bone_phys_material");
    m_bonePhysMaterial.AssignText(pPalette != nullptr ? pPalette->GetText() : u"");
    m_weftPerThread =
        static_cast<int32_t>(pGen->GetAttributeInteger(u"weft_per_thread", m_weftPerThread));
    m_meshMaxDiv = static_cast<int32_t>(pGen->GetAttributeInteger(u"mesh_max_div", m_meshMaxDiv));
    m_weftReach = static_cast<float>(pGen->GetAttributeReal(u"weft_reach", m_weftReach));
    m_meshUnit = static_cast<float>(pGen->GetAttributeReal(u"mesh_unit", m_meshUnit));
    return 0;
}

int S3DModelClothEntry::Write(SSystem::SXMLDocument* pElement) const {
    if (pElement == nullptr) {
        return 0;
    }
    // No other type has a name to write, so the attribute is taken away. Otherwise an element that
    // is written a second time would still say bone.
    if (m_controlType == 0) {
        pElement->SetAttribute(u"control_type", u"bone");
    } else {
        pElement->RemoveAttribute(u"control_type");
    }
    // An existing child is filled again and only a missing one is appended, so writing twice into
    // one element does not leave two material children.
    m_cloth.Write(ClothChildElement(pElement, u"material"));
    SSystem::SXMLDocument* pGen = ClothChildElement(pElement, u"bone_gen_param");
    pGen->SetAttribute(u"bone_phys_material", m_bonePhysMaterial.GetText());
    pGen->SetAttributeInteger(u"mesh_max_div", m_meshMaxDiv);
    pGen->SetAttributeInteger(u"weft_per_thread", m_weftPerThread);
    pGen->SetAttributeReal(u"weft_reach", m_weftReach);
    pGen->SetAttributeReal(u"mesh_unit", m_meshUnit);
    return 0;
}

// ------------------------------------------------------------ the model's tables

int S3DModelBuffer::ReadMarkers(SSystem::SXMLDocument* pSection) {
    if (pSection == nullptr) {
        return 0;
    }
    SSystem::SStrSortObjectArray<S3DModelMarker>* pTable = GetMarkers();
    // The table is not emptied first, so markers already there are not cleared by this call.
    // Whether a child counts is decided by its id alone; the tag is left to S3DModelMarker::Read.
    for (uint32_t i = 0; i < pSection->GetChildCount(); ++i) {
        const SSystem::SXMLDocument* pChild = pSection->GetChildAt(i);
        const SSystem::SString* pId = pChild != nullptr ? pChild->FindAttribute(u"id") : nullptr;
        if (pId == nullptr) {
            continue;
        }
        auto* pMarker = new S3DModelMarker();
        pMarker->Read(*pChild);
        // The child's id becomes the table key. The marker still has the attribute in its element
        // copy, but WriteMarkers takes the key.
        pTable->SetAt(pId->GetText(), pMarker);
    }
    return 0;
}

int S3DModelBuffer::WriteMarkers(SSystem::SXMLDocument* pSection) {
    if (pSection == nullptr) {
        return 0;
    }
    pSection->SetNodeType(SSystem::SXMLDocument::nodeElement);
    pSection->SetTag(u"markers");
    SSystem::SStrSortObjectArray<S3DModelMarker>* pTable = GetMarkers();
    for (uint32_t i = 0; i < pTable->GetLength(); ++i) {
        auto* pEntry = pTable->GetAt(i);
        if (pEntry == nullptr || pEntry->m_value == nullptr) {
            continue;
        }
        // Write has to come first, as it refreshes the element from the fields. The id is then set
        // from the table name, which replaces the one that was read in, and only after that is the
        // element copied.
        pEntry->m_value->Write();
        pEntry->m_value->m_element.SetAttribute(u"id", pEntry->m_strName.GetText());
        // The section gets a copy, so the marker keeps its own element and can be written again
        // later.
        pSection->AppendChild(new SSystem::SXMLDocument(pEntry->m_value->m_element));
    }
    return 0;
}

int S3DModelBuffer::ReadClothEntries(SSystem::SXMLDocument* pSection) {
    if (pSection == nullptr) {
        return 0;
    }
    SSystem::SStrSortObjectArray<S3DModelClothEntry>* pTable = GetClothEntries();
    for (uint32_t i = 0; i < pSection->GetChildCount(); ++i) {
        SSystem::SXMLDocument* pChild = pSection->GetChildAt(i);
        // Cloth children need the right tag as well as an id, where markers are accepted by the id
        // alone.
        if (pChild == nullptr || pChild->GetTag().CompareText(u"cloth_info") != 0) {
            continue;
        }
        const SSystem::SString* pId = pChild->FindAttribute(u"id");
        if (pId == nullptr) {
            continue;
        }
        auto* pEntry = new S3DModelClothEntry();
        pEntry->Read(pChild);
        pTable->SetAt(pId->GetText(), pEntry);
    }
    return 0;
}

int S3DModelBuffer::WriteClothEntries(SSystem::SXMLDocument* pSection) {
    if (pSection == nullptr) {
        return 0;
    }
    pSection->SetNodeType(SSystem::SXMLDocument::nodeElement);
    pSection->SetTag(u"cloth_entries");
    SSystem::SStrSortObjectArray<S3DModelClothEntry>* pTable = GetClothEntries();
    for (uint32_t i = 0; i < pTable->GetLength(); ++i) {
        auto* pEntry = pTable->GetAt(i);
        if (pEntry == nullptr || pEntry->m_value == nullptr) {
            continue;
        }
        // Built from nothing on each call. Attributes that S3DModelClothEntry does not read are
        // therefore not carried over from the file, as they are for markers.
        auto* pChild = new SSystem::SXMLDocument();
        pChild->SetNodeType(SSystem::SXMLDocument::nodeElement);
        pChild->SetTag(u"cloth_info");
        pEntry->m_value->Write(pChild);
        pChild->SetAttribute(u"id", pEntry->m_strName.GetText());
        pSection->AppendChild(pChild);
    }
    return 0;
}

// ------------------------------------------------------------ marker colliders

uint32_t S3DModelBuffer::RenderMarkerColliders(S3DCollision* pCollision, int32_t nKind) {
    if (pCollision == nullptr) {
        return 0;
    }
    SSystem::SStrSortObjectArray<S3DModelMarker>* pTable = GetMarkers();
    uint32_t nCount = 0;
    // The result counts the markers of this kind that were handed over. A marker whose shape is
    // neither sphere nor cube is counted too, though it adds no shape.
    for (uint32_t i = 0; i < pTable->GetLength(); ++i) {
        auto* pEntry = pTable->GetAt(i);
        if (pEntry != nullptr && pEntry->m_value != nullptr && pEntry->m_value->m_kind == nKind) {
            AddMarkerCollider(pCollision, *pEntry->m_value);
            ++nCount;
        }
    }
    return nCount;
}

void S3DModelBuffer::AddMarkerCollider(S3DCollision* pCollision, const S3DModelMarker& marker) {
    if (pCollision == nullptr) {
        return;
    }
    constexpr uint64_t kClassBits = ((uint64_t{1} << 32) - 1) << 21;  // bits 21 to 52
    constexpr uint64_t kLowBits = (uint64_t{1} << 21) - 1;            // bits 0 to 20
    // The class bits are saved before anything changes, because the marker may put its own bit in
    // their place for the length of this call.
    const uint64_t nKept = pCollision->m_groups & kClassBits;
    // Paired with the PopTransformation near the end. There is no return between the two, and an
    // early one would leave the marker's transformation in force for later shapes.
    pCollision->PushTransformation();
    // The bone's model transformation is added before the marker's own, and swapping the two would
    // change where the shape lies. With no bone name, or a name that is not found, the marker's
    // own transformation is used alone.
    if (marker.m_refBone.GetLength() != 0) {
        if (const S3DModelBoneSpace* pBone = FindBoneSpace(marker.m_refBone.GetText())) {
            S3DMatrix m;
            S3DVector t;
            pBone->GetModelTransform(m, t);
            pCollision->AddMatrixTransformation(&m.m[0][0], t.Data(), nullptr, 0);
        }
    }
    const double w = marker.m_rotation[0];
    const double x = marker.m_rotation[1];
    const double y = marker.m_rotation[2];
    const double z = marker.m_rotation[3];
    const double sx = marker.m_scale[0];
    const double sy = marker.m_scale[1];
    const double sz = marker.m_scale[2];
    // The rotation matrix of the quaternion, row by row, with its first column times sx, the
    // second times sy and the third times sz, so scaling comes before turning. With w and z both
    // 0.7071, x and y 0 and the scales 2, 3 and 1, the rows are about 0 -3 0, 2 0 0 and 0 0 1. The
    // quaternion is not normalised: one of length 2 would enlarge the shape four times.
    const double matrix[9] = {
        (w * w + x * x - y * y - z * z) * sx, 2.0 * (x * y - w * z) * sy,
        2.0 * (x * z + w * y) * sz,           2.0 * (x * y + w * z) * sx,
        (w * w - x * x + y * y - z * z) * sy, 2.0 * (y * z - w * x) * sz,
        2.0 * (x * z - w * y) * sx,           2.0 * (y * z + w * x) * sy,
        (w * w - x * x - y * y + z * z) * sz,
    };
    const double offset[3] = {marker.m_position[0], marker.m_position[1], marker.m_position[2]};
    pCollision->AddMatrixTransformation(matrix, offset, nullptr, 0);
    // Collider index n from 0 to 15 selects bit 21 + n, so index 3 sets bit 24 and replaces the
    // other class bits. The low 21 bits stay. With an index outside the range the shape gets the
    // groups that the caller had set.
    if (marker.m_colliderIndex >= 0 && marker.m_colliderIndex < 16) {
        pCollision->m_groups =
            (uint64_t{1} << (21 + marker.m_colliderIndex)) | (pCollision->m_groups & kLowBits);
    }
    // The shape is placed at the origin because the marker's position is already in the
    // transformation; giving it here too would move the shape twice.
    const float centre[3] = {0.0f, 0.0f, 0.0f};
    if (marker.m_shape == S3DModelMarker::shapeSphere) {
        pCollision->AddSphere(centre, marker.m_radius);
    } else if (marker.m_shape == S3DModelMarker::shapeCube) {
        pCollision->AddBox(centre, marker.m_scale);
    }
    pCollision->PopTransformation();
    // The caller's class bits come back, so the next marker does not inherit this one's collider
    // bit. The low bits are taken from the present value, not from the one at the start.
    pCollision->m_groups = nKept | (pCollision->m_groups & kLowBits);
}

}  // namespace MirelGL
