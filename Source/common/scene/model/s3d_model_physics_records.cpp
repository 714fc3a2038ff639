// The XML form of the bone physics material (the cloth parameters' is with
// the markers and cloth entries, s3d_model_markers.cpp).
#include "common/scene/model/s3d_model_records.h"

namespace MirelGL {

namespace {

// Maps XML attributes to material fields through one table of names and member pointers, which
// Read and Write both walk, so the two directions cannot disagree on a name. The two flag words
// are handled apart from it, as hexadecimal.
struct PhysicsRecordReal {
    const char16_t* pwszName;
    double S3DBonePhysicsMaterial::*pField;
};

// A new real field needs a row here, or it is neither read nor written. The row order is the order
// in which Write sets the attributes.
const PhysicsRecordReal kPhysicsBoneReals[] = {
    {u"attenuation", &S3DBonePhysicsMaterial::m_attenuation},
    {u"shrinkable", &S3DBonePhysicsMaterial::m_shrinkable},
    {u"elasticity", &S3DBonePhysicsMaterial::m_elasticity},
    {u"min_stretch", &S3DBonePhysicsMaterial::m_minStretch},
    {u"max_stretch", &S3DBonePhysicsMaterial::m_maxStretch},
    {u"hardness", &S3DBonePhysicsMaterial::m_hardness},
    {u"effect", &S3DBonePhysicsMaterial::m_effect},
    {u"limited_angle", &S3DBonePhysicsMaterial::m_limitedAngle},
    {u"collision_radius", &S3DBonePhysicsMaterial::m_collisionRadius},
    {u"frictional_resistance", &S3DBonePhysicsMaterial::m_frictionalResistance},
};

}  // namespace

// Passes each field's current value as the fallback, so the material should hold its defaults or a
// base before the call. A null element changes nothing.
void S3DBonePhysicsMaterial::Read(SSystem::SXMLDocument* pElement) {
    if (pElement == nullptr) {
        return;
    }
    for (const PhysicsRecordReal& r : kPhysicsBoneReals) {
        this->*r.pField = pElement->GetAttributeReal(r.pwszName, this->*r.pField);
    }
    m_exFlags1 = static_cast<uint32_t>(pElement->GetAttributeHex(u"ex_flags1", m_exFlags1));
    m_exFlags2 = static_cast<uint32_t>(pElement->GetAttributeHex(u"ex_flags2", m_exFlags2));
}

void S3DBonePhysicsMaterial::Write(SSystem::SXMLDocument* pElement) const {
    if (pElement == nullptr) {
        return;
    }
    for (const PhysicsRecordReal& r : kPhysicsBoneReals) {
        pElement->SetAttributeReal(r.pwszName, this->*r.pField);
    }
    pElement->SetAttributeHex(u"ex_flags1", m_exFlags1);
    pElement->SetAttributeHex(u"ex_flags2", m_exFlags2);
}

}  // namespace MirelGL
