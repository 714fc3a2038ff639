// The XML pose form: the children of one element carry the meta information,
// the joints with their rest values and tracks, the morphings and the two
// kinds of selectors.
#include <cmath>
#include <cstdint>

#include "common/scene/pose/s3d_model_pose.h"
#include "common/system/s_string_parser.h"
#include "common/system/s_xml_document.h"

namespace MirelGL {

namespace {

using SSystem::SString;
using SSystem::SStringParser;
using SSystem::SXMLDocument;

// Reads up to nCount numbers one after another; stops where no number
// follows. Returns how many were read.
int PoseXmlReadReals(const SString* pText, double* pValues, int nCount) {
    // A missing element arrives here as null and counts as zero numbers, so callers can pass the
    // result of GetChildText straight in and compare the count with what they need.
    if (pText == nullptr) {
        return 0;
    }
    SStringParser parser(*pText);
    int n = 0;
    while (n < nCount) {
        // CheckNumber classifies what stands next and ReadReal takes that code, so both have to
        // run on the same position; a text "1 2 x" with nCount 4 returns 2 and leaves the last two
        // values as they were.
        const int nCode = parser.CheckNumber();
        if (nCode == SStringParser::numberInvalid) {
            break;
        }
        pValues[n++] = parser.ReadReal(nCode);
    }
    return n;
}

// The values of a track or morph animation: nFrames x nPerFrame reals,
// those the text does not give 0. False (nothing read) for a frame count
// that is negative or asks for more values than the text has characters.
bool PoseXmlReadArray(const SString& text, int64_t nFrames, uint32_t nPerFrame,
                      SSystem::SArray<double>& values) {
    // The sign is tested first, because a negative count cast to unsigned would turn into a huge
    // one. A number takes at least one character, so the text length bounds the count: "1 2 3" has
    // five characters, which lets one frame of four values pass and refuses two frames.
    if (nFrames < 0 || static_cast<uint64_t>(nFrames) * nPerFrame > text.GetLength()) {
        return false;
    }
    const uint32_t nValues = static_cast<uint32_t>(nFrames) * nPerFrame;
    values.SetCount(nValues);
    // A length other than the one asked for means the array could not be sized; leaving here keeps
    // the loop below from writing past its end.
    if (values.GetLength() != nValues) {
        return false;
    }
    // The number of values parsed is not looked at, so the fill has to come first. ReadJointXML
    // passes one array for its five tracks, and without the fill a short text could leave numbers
    // of the previous track in the tail.
    for (uint32_t i = 0; i < nValues; ++i) {
        values[i] = 0.0;
    }
    // Zero frames is a valid result: nothing is parsed and the caller gets true with an empty
    // array.
    if (nValues != 0) {
        SStringParser parser(text);
        parser.ReadRealArray(values.GetData(), static_cast<int>(nValues));
    }
    return true;
}

// The element's text, or null when it has none.
const SString* PoseXmlText(const SXMLDocument* pElement) {
    return pElement != nullptr ? pElement->FindTextContent() : nullptr;
}

// The element is tagged before it is hung into the parent, and callers go on filling it through
// the pointer AppendChild returns. Nothing here deletes it.
SXMLDocument* PoseXmlAppendElement(SXMLDocument& parent, const char16_t* pwszTag) {
    auto* p = new SXMLDocument();
    p->SetNodeType(SXMLDocument::nodeElement);
    p->SetTag(pwszTag);
    return parent.AppendChild(p);
}

// Returns the element and not its text, so that the caller can still add attributes; the tracks
// and the morph animation use this for "frame_count".
SXMLDocument* PoseXmlAppendText(SXMLDocument& parent, const char16_t* pwszTag,
                                const SString& text) {
    SXMLDocument* p = PoseXmlAppendElement(parent, pwszTag);
    p->AppendText(text.GetText());
    return p;
}

// The running product of the "euler_angles" elements.
S3DMatrix PoseXmlEulerMatrix(SXMLDocument& joint) {
    // The product starts from a default-constructed matrix, and rz, ry and rx below set just four
    // elements of theirs; the code therefore counts on the default being the identity.
    S3DMatrix m;
    const double rRadians = 3.14159265358979323846 / 180.0;
    // A joint may hold several "euler_angles" elements. They are taken in document order, which
    // decides the result; with none, the starting matrix is returned unchanged.
    for (uint32_t i = 0; i < joint.GetChildCount(); ++i) {
        SXMLDocument* p = joint.GetChildAt(i);
        if (p == nullptr || p->GetNodeType() != SXMLDocument::nodeElement ||
            p->GetTag().CompareText(u"euler_angles") != 0) {
            continue;
        }
        const double z = p->GetAttributeReal(u"z", 0.0) * rRadians;
        const double y = p->GetAttributeReal(u"y", 0.0) * rRadians;
        const double x = p->GetAttributeReal(u"x", 0.0) * rRadians;
        S3DMatrix rz;
        // With z at 90 degrees the first two rows become (0, -1, 0) and (1, 0, 0).
        rz.m[0][0] = std::cos(z);
        rz.m[0][1] = -std::sin(z);
        rz.m[1][0] = std::sin(z);
        rz.m[1][1] = std::cos(z);
        S3DMatrix ry;
        ry.m[0][0] = std::cos(y);
        ry.m[0][2] = std::sin(y);
        ry.m[2][0] = -std::sin(y);
        ry.m[2][2] = std::cos(y);
        // the x angle turns the other way from z and y
        S3DMatrix rx;
        // With x at 90 degrees m[1][2] is 1 and m[2][1] is -1, the opposite signs to those a 90
        // degree z angle puts beside its diagonal.
        rx.m[1][1] = std::cos(x);
        rx.m[1][2] = std::sin(x);
        rx.m[2][1] = -std::sin(x);
        rx.m[2][2] = std::cos(x);
        // Matrix products do not commute: the order z, y, x within an element, and the new element
        // on the right of the earlier ones, are both part of the format.
        m = m * rz * ry * rx;
    }
    return m;
}

// A sequence of integers separated by anything at or below a blank.
template <class T>
void PoseXmlReadSequence(const SString* pText, SSystem::SArray<T>& sequence, bool bFlags) {
    if (pText == nullptr) {
        return;
    }
    SStringParser parser(*pText);
    for (;;) {
        // Blanks are skipped before the end is tested, so trailing blanks or a final line break do
        // not add a spurious element: "1 0 1 " gives three.
        while (!parser.IsEnd() && parser.PeekChar() <= 0x20) {
            parser.NextChar();
        }
        if (parser.IsEnd()) {
            break;
        }
        const int64_t n = parser.ReadInteger();
        // With bFlags a number is reduced to 0 or 1, so "5 0 1" is stored as 1, 0, 1; without it
        // the number is kept, cast to the element type.
        sequence.AddElement(bFlags ? static_cast<T>(n != 0 ? 1 : 0) : static_cast<T>(n));
    }
}

template <class T>
void PoseXmlWriteSequence(SXMLDocument& element, const SSystem::SArray<T>& sequence) {
    // An empty sequence gets no attribute at all, which PoseXmlReadSequence reads back as an empty
    // sequence.
    if (sequence.GetLength() == 0) {
        return;
    }
    SString text;
    for (uint32_t i = 0; i < sequence.GetLength(); ++i) {
        if (i != 0) {
            text.AppendChar(u' ');
        }
        text += SString::FromInteger(static_cast<int64_t>(sequence[i]));
    }
    element.SetAttribute(u"sequence", text.GetText());
}

// The "entry" children's "id" attributes (empty when missing).
void PoseXmlReadEntries(const SXMLDocument* pList, SSystem::SObjectArray<SString>& names) {
    if (pList == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < pList->GetChildCount(); ++i) {
        SXMLDocument* p = pList->GetChildAt(i);
        if (p != nullptr && p->GetNodeType() == SXMLDocument::nodeElement &&
            p->GetTag().CompareText(u"entry") == 0) {
            const SString* pId = p->FindAttribute(u"id");
            // An entry without an id still adds a name. The count of names is the number of
            // weights in a morphing frame, so dropping one would shift the weights that follow.
            names.Add(new SString(pId != nullptr ? pId->GetText() : u""));
        }
    }
}

void PoseXmlWriteEntries(SXMLDocument& list, const SSystem::SObjectArray<SString>& names) {
    for (uint32_t i = 0; i < names.GetLength(); ++i) {
        SXMLDocument* p = PoseXmlAppendElement(list, u"entry");
        // A null name still leaves an "entry" element without an id, which keeps the count and the
        // positions; it reads back as an empty name.
        if (const SString* pName = names.GetAt(i)) {
            p->SetAttribute(u"id", pName->GetText());
        }
    }
}

// "%f" values separated by blanks (two between groups), one line.
SString PoseXmlFormatValues(const double* pValues, uint32_t nCount, uint32_t nGroup) {
    // Six decimals are all that survives in the text, so a pose written and read again holds
    // rounded values: 0.1234567 comes back as 0.123457.
    SString text;
    SString one;
    for (uint32_t i = 0; i < nCount; ++i) {
        if (i != 0) {
            // Nine values in groups of three get the double blank before the values 3 and 6,
            // counted from 0; a group size of 0 turns grouping off and also guards the modulo.
            text.AppendText(nGroup != 0 && i % nGroup == 0 ? u"  " : u" ");
        }
        // printf's "%f": six decimals
        one.SetReal(pValues[i], 6);
        text += one;
    }
    return text;
}

// Any nonzero integer disables; a missing attribute counts as 0, so elements without it are
// enabled.
bool PoseXmlDisabled(SXMLDocument& element) {
    return element.GetAttributeInteger(u"disabled", 0) != 0;
}

}  // namespace

// ------------------------------------------------------------ reading

int S3DModelPose::ReadXML(const SSystem::SXMLDocument& element) {
    // Reading replaces the pose and does not merge into it, so the old joints, morphings and
    // selectors go first.
    ClearPose();
    m_metaInfo.m_reserved = 0;
    for (uint32_t i = 0; i < element.GetChildCount(); ++i) {
        SXMLDocument* p = element.GetChildAt(i);
        if (p == nullptr || p->GetNodeType() != SXMLDocument::nodeElement) {
            continue;
        }
        // The tag picks the reader and unknown tags are passed over. The readers' results are not
        // looked at: a child that is refused is left out, the ones after it still load, and
        // ReadXML returns 0.
        const SString& tag = p->GetTag();
        if (tag.CompareText(u"meta") == 0) {
            m_metaInfo.m_duration = static_cast<uint32_t>(p->GetAttributeInteger(u"duration", 0));
            m_metaInfo.m_frameRatio =
                static_cast<uint32_t>(p->GetAttributeInteger(u"frame_ratio", 0));
        } else if (tag.CompareText(u"joint") == 0) {
            ReadJointXML(*p);
        } else if (tag.CompareText(u"morphing") == 0) {
            ReadMorphingXML(*p);
        } else if (tag.CompareText(u"mesh_selector") == 0) {
            ReadMeshSelectorXML(*p);
        } else if (tag.CompareText(u"material_selector") == 0) {
            ReadMaterialSelectorXML(*p);
        }
    }
    return 0;
}

// The rest values are gathered in a local first, and a Joint is allocated only once the required
// parts have parsed, so the early returns leave the pose untouched. The tracks are filled in
// afterwards, on the stored joint.
int S3DModelPose::ReadJointXML(SSystem::SXMLDocument& element) {
    const SString* pId = element.FindAttribute(u"id");
    if (pId == nullptr) {
        return 1;
    }
    JointRest rest;
    double values[16];
    // The rotation has three forms, tried in the order quaternion, matrix3, Euler angles. WriteXML
    // writes both of the first two, so the quaternion is the one that counts on reading back. A
    // quaternion that is too short refuses the joint and does not fall through to the matrix.
    if (const SString* pQuaternion = element.GetChildText(u"quaternion")) {
        if (PoseXmlReadReals(pQuaternion, values, 4) < 4) {
            return 1;
        }
        // The text holds w first, then x, y, z, the order in which WriteXML puts them.
        rest.m_rotation = S3DQuaternion(values[0], values[1], values[2], values[3]);
    } else if (const SString* pMatrix = element.GetChildText(u"matrix3")) {
        if (PoseXmlReadReals(pMatrix, values, 9) < 9) {
            return 1;
        }
        S3DMatrix m;
        for (int k = 0; k < 9; ++k) {
            // The nine numbers go row by row: number 5, counted from 0, lands in m[1][2].
            m.m[k / 3][k % 3] = values[k];
        }
        rest.m_rotation.SetFromMatrix(m);
    } else {
        rest.m_rotation.SetFromMatrix(PoseXmlEulerMatrix(element));
    }
    // An offset is taken whole or not at all. With fewer than three numbers, values still holds
    // leftovers of an earlier read, so the default of JointRest stays. The bone handle below
    // follows the same rule.
    if (PoseXmlReadReals(element.GetChildText(u"offset"), values, 3) == 3) {
        for (int k = 0; k < 3; ++k) {
            rest.m_offset[k] = values[k];
        }
    }
    if (PoseXmlReadReals(element.GetChildText(u"bone_handle"), values, 3) == 3) {
        for (int k = 0; k < 3; ++k) {
            rest.m_boneHandle[k] = values[k];
        }
    }
    // A missing element keeps the default of JointRest, while an element without its attribute
    // sets 0.
    if (SXMLDocument* p = element.GetChildElement(u"z_rotation")) {
        rest.m_zRotation = p->GetAttributeReal(u"angle", 0.0);
    }
    if (SXMLDocument* p = element.GetChildElement(u"phys_blend")) {
        rest.m_physBlend = p->GetAttributeReal(u"weight", 0.0);
    }
    // Bit 0 of m_flags records that the matrix was given in full; WriteXML looks at this bit to
    // decide whether to write it. A matrix of fewer than sixteen numbers is ignored, and the joint
    // still loads.
    if (PoseXmlReadReals(element.GetChildText(u"original_matrix"), values, 16) == 16) {
        for (int k = 0; k < 16; ++k) {
            rest.m_originalMatrix[k] = static_cast<float>(values[k]);
        }
        rest.m_flags |= 1;
    }
    auto* pJoint = new Joint();
    pJoint->m_rest = rest;
    pJoint->m_disabled = PoseXmlDisabled(element);
    // From here on the code works on the pointer AddJoint returns and leaves pJoint alone, so the
    // tracks end up in the joint the pose holds under this id.
    Joint* pStored = AddJoint(pId->GetText(), pJoint);
    if (pStored == nullptr) {
        return 1;
    }
    // The row number is also the case number in the switch below, so a row cannot be moved or
    // inserted without changing the cases too.
    static const struct {
        const char16_t* m_pwszTag;
        uint32_t m_nPerFrame;
    } s_tracks[5] = {
        {u"matrix44_animation", 16}, {u"quaternion_animation", 4}, {u"vector3_animation", 3},
        {u"zoom_animation", 3},      {u"phy_blend_animation", 1},
    };
    SSystem::SArray<double> track;
    for (int t = 0; t < 5; ++t) {
        SXMLDocument* p = element.GetChildElement(s_tracks[t].m_pwszTag);
        const SString* pText = PoseXmlText(p);
        // A missing element gives a null text, and the short circuit then keeps p from being
        // dereferenced. A missing "frame_count" reads as 0 and yields an empty track whatever the
        // text says.
        if (pText == nullptr || !PoseXmlReadArray(*pText, p->GetAttributeInteger(u"frame_count", 0),
                                                  s_tracks[t].m_nPerFrame, track)) {
            continue;
        }
        const uint32_t nFrames = track.GetLength() / s_tracks[t].m_nPerFrame;
        const double* v = track.GetData();
        switch (t) {
            case 0:
                // This track is one flat run of floats, sixteen a frame, whereas the other four
                // hold one element a frame.
                pStored->m_matrixTrack.SetCount(nFrames * 16);
                for (uint32_t k = 0; k < nFrames * 16; ++k) {
                    pStored->m_matrixTrack[k] = static_cast<float>(v[k]);
                }
                break;
            case 1:
                pStored->m_rotationTrack.SetCount(nFrames);
                // Frame k starts at v[4 * k], so frame 2 is made of v[8] to v[11].
                for (uint32_t k = 0; k < nFrames; ++k) {
                    pStored->m_rotationTrack[k] =
                        S3DQuaternion(v[4 * k], v[4 * k + 1], v[4 * k + 2], v[4 * k + 3]);
                }
                break;
            case 2:
            case 3: {
                // Offsets and zooms have the same layout of three numbers a frame and differ only
                // in the array they fill.
                auto& target = t == 2 ? pStored->m_offsetTrack : pStored->m_zoomTrack;
                target.SetCount(nFrames);
                for (uint32_t k = 0; k < nFrames; ++k) {
                    target[k] = S3DVector(v[3 * k], v[3 * k + 1], v[3 * k + 2]);
                }
                break;
            }
            // This is row 4 of the table, with a single weight a frame.
            default:
                pStored->m_physBlendTrack.SetCount(nFrames);
                for (uint32_t k = 0; k < nFrames; ++k) {
                    pStored->m_physBlendTrack[k] = static_cast<float>(v[k]);
                }
                break;
        }
    }
    return 0;
}

int S3DModelPose::ReadMorphingXML(SSystem::SXMLDocument& element) {
    const SString* pId = element.FindAttribute(u"id");
    if (pId == nullptr) {
        return 1;
    }
    auto* pMorphing = new Morphing();
    // "target" occurs twice in a morphing: as an attribute it names the target, as a child element
    // it lists the entries read further down.
    if (const SString* pTarget = element.FindAttribute(u"target")) {
        pMorphing->m_target = *pTarget;
    }
    pMorphing->m_disabled = PoseXmlDisabled(element);
    Morphing* pStored = AddMorphing(pId->GetText(), pMorphing);
    if (pStored == nullptr) {
        return 1;
    }
    // The entries have to be read before the animation, because their number is the width of a
    // frame: three entries and a "frame_count" of 2 make six weights.
    PoseXmlReadEntries(element.GetChildElement(u"target"), pStored->m_entries);
    SXMLDocument* pAnimation = element.GetChildElement(u"animation");
    const SString* pText = PoseXmlText(pAnimation);
    const uint32_t nEntries = pStored->m_entries.GetLength();
    SSystem::SArray<double> weights;
    // Without entries a frame has no width, so the animation text is passed over and the morphing
    // loads without weights.
    if (pText != nullptr && nEntries != 0 &&
        PoseXmlReadArray(*pText, pAnimation->GetAttributeInteger(u"frame_count", 0), nEntries,
                         weights)) {
        pStored->m_weights.SetCount(weights.GetLength());
        for (uint32_t k = 0; k < weights.GetLength(); ++k) {
            pStored->m_weights[k] = static_cast<float>(weights[k]);
        }
    }
    return 0;
}

int S3DModelPose::ReadMeshSelectorXML(SSystem::SXMLDocument& element) {
    const SString* pId = element.FindAttribute(u"id");
    if (pId == nullptr) {
        return 1;
    }
    // Unlike joints and morphings, a selector is filled completely before it is added, so nothing
    // is written to it after AddMeshSelector.
    auto* pSelector = new MeshSelector();
    pSelector->m_disabled = PoseXmlDisabled(element);
    const SString* pVisible = element.FindAttribute(u"visible");
    // Visibility has to be spelled out as "true"; a missing attribute or another word such as "1"
    // means hidden.
    pSelector->m_visible = pVisible != nullptr && pVisible->CompareText(u"true") == 0;
    // The mesh sequence holds flags, so its numbers are reduced to 0 and 1 on reading.
    PoseXmlReadSequence(element.FindAttribute(u"sequence"), pSelector->m_sequence, true);
    return AddMeshSelector(pId->GetText(), pSelector) != nullptr ? 0 : 1;
}

int S3DModelPose::ReadMaterialSelectorXML(SSystem::SXMLDocument& element) {
    const SString* pId = element.FindAttribute(u"id");
    if (pId == nullptr) {
        return 1;
    }
    auto* pSelector = new MaterialSelector();
    pSelector->m_disabled = PoseXmlDisabled(element);
    PoseXmlReadEntries(element.GetChildElement(u"material_ids"), pSelector->m_materialNames);
    // Here the numbers are kept as they stand, in contrast to the mesh selector, whose sequence is
    // cut down to flags.
    PoseXmlReadSequence(element.FindAttribute(u"sequence"), pSelector->m_sequence, false);
    return AddMaterialSelector(pId->GetText(), pSelector) != nullptr ? 0 : 1;
}

// ------------------------------------------------------------ writing

int S3DModelPose::WriteXML(SSystem::SXMLDocument& element) {
    // Elements are appended to what the caller's element already holds; nothing is removed first,
    // so writing twice into the same element would leave two sets of children.
    SXMLDocument* pMeta = PoseXmlAppendElement(element, u"meta");
    pMeta->SetAttributeInteger(u"duration", m_metaInfo.m_duration);
    pMeta->SetAttributeInteger(u"frame_ratio", m_metaInfo.m_frameRatio);
    SString line;
    for (uint32_t i = 0; i < m_joints.GetLength(); ++i) {
        const auto* pEntry = m_joints.GetAt(i);
        // Empty slots and names without a joint are skipped; the three loops further down do the
        // same for their lists.
        if (pEntry == nullptr || pEntry->m_value == nullptr) {
            continue;
        }
        const Joint& joint = *pEntry->m_value;
        const JointRest& rest = joint.m_rest;
        SXMLDocument* p = PoseXmlAppendElement(element, u"joint");
        p->SetAttribute(u"id", pEntry->m_strName.GetText());
        p->SetAttributeInteger(u"disabled", joint.m_disabled ? 1 : 0);
        const double q[4] = {rest.m_rotation.w, rest.m_rotation.x, rest.m_rotation.y,
                             rest.m_rotation.z};
        PoseXmlAppendText(*p, u"quaternion", PoseXmlFormatValues(q, 4, 0));
        // The matrix repeats the rotation just written as a quaternion. ReadJointXML turns to it
        // only when the quaternion is absent, so editing the matrix alone in a file changes
        // nothing.
        S3DMatrix m;
        rest.m_rotation.GetMatrix(m);
        PoseXmlAppendText(*p, u"matrix3", PoseXmlFormatValues(m.Data(), 9, 3));
        PoseXmlAppendText(*p, u"offset", PoseXmlFormatValues(rest.m_offset, 3, 0));
        PoseXmlAppendText(*p, u"bone_handle", PoseXmlFormatValues(rest.m_boneHandle, 3, 0));
        PoseXmlAppendElement(*p, u"z_rotation")->SetAttributeReal(u"angle", rest.m_zRotation);
        PoseXmlAppendElement(*p, u"phys_blend")->SetAttributeReal(u"weight", rest.m_physBlend);
        // Scratch space for the original matrix and then for one frame of each track: it widens
        // stored floats to the doubles the formatter takes, and sixteen is the widest frame.
        double values[16];
        if ((rest.m_flags & 1) != 0) {
            for (int k = 0; k < 16; ++k) {
                values[k] = rest.m_originalMatrix[k];
            }
            line = PoseXmlFormatValues(values, 16, 4);
            line.AppendChar(u'\n');
            PoseXmlAppendText(*p, u"original_matrix", line);
        }
        // the tracks, one line a frame
        auto writeTrack = [&](const char16_t* pwszTag, uint32_t nFrames, uint32_t nPerFrame,
                              uint32_t nGroup, auto&& frameValues) {
            // An empty track leaves no element, and the reader then leaves that track empty as
            // well.
            if (nFrames == 0) {
                return;
            }
            SString text;
            for (uint32_t f = 0; f < nFrames; ++f) {
                // frameValues has to fill the first nPerFrame places of the shared buffer, since
                // whatever it leaves out would be written with the numbers of the frame before.
                frameValues(f, values);
                text += PoseXmlFormatValues(values, nPerFrame, nGroup);
                text.AppendChar(u'\n');
            }
            SXMLDocument* pTrack = PoseXmlAppendText(*p, pwszTag, text);
            // The reader takes the number of frames from this attribute and not from the line
            // breaks, so it has to agree with the lines written above.
            pTrack->SetAttributeInteger(u"frame_count", nFrames);
        };
        // The flat array is counted in whole frames: 40 floats would give two frames, and the
        // remaining eight would not be written.
        writeTrack(u"matrix44_animation", joint.m_matrixTrack.GetLength() / 16, 16, 4,
                   [&](uint32_t f, double* v) {
                       for (int k = 0; k < 16; ++k) {
                           v[k] = joint.m_matrixTrack[f * 16 + k];
                       }
                   });
        writeTrack(u"quaternion_animation", joint.m_rotationTrack.GetLength(), 4, 0,
                   [&](uint32_t f, double* v) {
                       // w goes first, as in the rest quaternion, because the reader builds both
                       // from the same order.
                       const S3DQuaternion& r = joint.m_rotationTrack[f];
                       v[0] = r.w;
                       v[1] = r.x;
                       v[2] = r.y;
                       v[3] = r.z;
                   });
        writeTrack(u"vector3_animation", joint.m_offsetTrack.GetLength(), 3, 0,
                   [&](uint32_t f, double* v) {
                       const S3DVector& r = joint.m_offsetTrack[f];
                       v[0] = r.x;
                       v[1] = r.y;
                       v[2] = r.z;
                   });
        writeTrack(u"zoom_animation", joint.m_zoomTrack.GetLength(), 3, 0,
                   [&](uint32_t f, double* v) {
                       const S3DVector& r = joint.m_zoomTrack[f];
                       v[0] = r.x;
                       v[1] = r.y;
                       v[2] = r.z;
                   });
        writeTrack(u"phy_blend_animation", joint.m_physBlendTrack.GetLength(), 1, 0,
                   [&](uint32_t f, double* v) { v[0] = joint.m_physBlendTrack[f]; });
    }
    for (uint32_t i = 0; i < m_morphings.GetLength(); ++i) {
        const auto* pEntry = m_morphings.GetAt(i);
        if (pEntry == nullptr || pEntry->m_value == nullptr) {
            continue;
        }
        const Morphing& morphing = *pEntry->m_value;
        SXMLDocument* p = PoseXmlAppendElement(element, u"morphing");
        p->SetAttribute(u"id", pEntry->m_strName.GetText());
        p->SetAttributeInteger(u"disabled", morphing.m_disabled ? 1 : 0);
        p->SetAttribute(u"target", morphing.m_target.GetText());
        const uint32_t nEntries = morphing.m_entries.GetLength();
        if (nEntries != 0) {
            PoseXmlWriteEntries(*PoseXmlAppendElement(*p, u"target"), morphing.m_entries);
        }
        const uint32_t nWeights = morphing.m_weights.GetLength();
        if (nWeights != 0) {
            // One line holds one frame. Without entries the whole run is treated as one line,
            // which also keeps the modulo below from dividing by zero.
            const uint32_t nPerFrame = nEntries != 0 ? nEntries : nWeights;
            SString text;
            SString one;
            for (uint32_t k = 0; k < nWeights; ++k) {
                // Weights get eight decimals, two more than the joint values.
                one.SetReal(morphing.m_weights[k], 8);
                text += one;
                // With three entries and six weights the line breaks fall after the third and the
                // sixth; the second condition closes the last line even when its frame is
                // incomplete.
                text.AppendChar((k + 1) % nPerFrame == 0 || k + 1 == nWeights ? u'\n' : u' ');
            }
            SXMLDocument* pAnimation = PoseXmlAppendText(*p, u"animation", text);
            pAnimation->SetAttributeInteger(u"frame_count",
                                            nEntries != 0 ? nWeights / nEntries : nWeights);
        }
    }
    for (uint32_t i = 0; i < m_meshSelectors.GetLength(); ++i) {
        const auto* pEntry = m_meshSelectors.GetAt(i);
        if (pEntry == nullptr || pEntry->m_value == nullptr) {
            continue;
        }
        SXMLDocument* p = PoseXmlAppendElement(element, u"mesh_selector");
        p->SetAttribute(u"id", pEntry->m_strName.GetText());
        p->SetAttributeInteger(u"disabled", pEntry->m_value->m_disabled ? 1 : 0);
        // Written as words because ReadMeshSelectorXML compares with "true"; a 1 here would read
        // back as hidden.
        p->SetAttribute(u"visible", pEntry->m_value->m_visible ? u"true" : u"false");
        PoseXmlWriteSequence(*p, pEntry->m_value->m_sequence);
    }
    for (uint32_t i = 0; i < m_materialSelectors.GetLength(); ++i) {
        const auto* pEntry = m_materialSelectors.GetAt(i);
        if (pEntry == nullptr || pEntry->m_value == nullptr) {
            continue;
        }
        SXMLDocument* p = PoseXmlAppendElement(element, u"material_selector");
        p->SetAttribute(u"id", pEntry->m_strName.GetText());
        p->SetAttributeInteger(u"disabled", pEntry->m_value->m_disabled ? 1 : 0);
        // The list element is written even when there are no names, unlike the "target" of a
        // morphing; both forms read back as an empty list.
        PoseXmlWriteEntries(*PoseXmlAppendElement(*p, u"material_ids"),
                            pEntry->m_value->m_materialNames);
        PoseXmlWriteSequence(*p, pEntry->m_value->m_sequence);
    }
    return 0;
}

}  // namespace MirelGL
