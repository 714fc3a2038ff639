// The controller base: the row list, the sequencer defaults behind the
// typed values, the controller's element and the sequencer apply.
#include "common/composer/s3d_composer_controller.h"

#include "common/composer/s3d_composer_item_serializer.h"

namespace MirelGL {

using SSystem::SString;
using SSystem::SXMLDocument;
using PoseValue = S3DSceneComposer::PoseValue;

// Each property is a row in a table plus, optionally, a sequencer stored at the same index, so a
// row number is the handle for both. The typed getters and setters pass straight to that
// sequencer's default value. ReadXML fills values and creates sequencers from child elements found
// by row key, and WriteXML writes the same layout back. During playback, ApplySequencers evaluates
// the sequencers at a time and stores the results through the virtual typed setters, so an
// override of a setter receives the animated value. Rows have to be appended before an element is
// read, since a key without a row is kept only as an unknown element.
VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::Controller, "MirelGL::S3DSceneComposer::Controller",
                      S3DSceneComposer::ParameterProperty)

SXMLDocument* S3DComposerXml::NewElement(const char16_t* pwszTag) {
    auto* p = new SXMLDocument;
    p->SetNodeType(SXMLDocument::nodeElement);
    p->SetTag(pwszTag);
    return p;
}

S3DSceneComposer::Controller::Controller(const char16_t* pwszTypeKey)
    : m_pwszTypeKey(pwszTypeKey) {}

// Sequencers are held as raw pointers and belong to the controller, so each one is deleted here.
// Empty slots are null, which delete accepts.
S3DSceneComposer::Controller::~Controller() {
    m_preserved.RemoveAll();
    for (uint32_t i = 0; i < m_sequencers.GetLength(); ++i) {
        delete m_sequencers[i];
        m_sequencers[i] = nullptr;
    }
    m_sequencers.FreeStorage();
    m_rows.FreeStorage();
}

// Gives null for any index outside the rows, and the table getters turn that into their own
// neutral result. The negative test comes first because the cast would turn -1 into 4294967295.
// The pointer refers into the row array, so don't hold it while rows are being appended.
const S3DSceneComposer::PropertyRow* S3DSceneComposer::Controller::RowAt(int32_t nIndex) const {
    if (nIndex < 0 || static_cast<uint32_t>(nIndex) >= m_rows.GetLength()) {
        return nullptr;
    }
    return &m_rows[static_cast<uint32_t>(nIndex)];
}

// --------------------------------------------------------------- typed values

S3DMatrix S3DSceneComposer::Controller::GetMatrix(int32_t nIndex) {
    Sequencer* p = GetSequencer(nIndex);
    return p != nullptr ? p->GetMatrix(-1) : S3DMatrix();
}
S3DVector S3DSceneComposer::Controller::GetVector(int32_t nIndex) {
    Sequencer* p = GetSequencer(nIndex);
    return p != nullptr ? p->GetVector(-1) : S3DVector();
}
double S3DSceneComposer::Controller::GetReal(int32_t nIndex) {
    Sequencer* p = GetSequencer(nIndex);
    return p != nullptr ? p->GetReal(-1) : 0.0;
}
int32_t S3DSceneComposer::Controller::GetInteger(int32_t nIndex) {
    Sequencer* p = GetSequencer(nIndex);
    return p != nullptr ? p->GetInteger(-1) : 0;
}
bool S3DSceneComposer::Controller::GetBoolean(int32_t nIndex) {
    Sequencer* p = GetSequencer(nIndex);
    return p != nullptr && p->GetBoolean(-1);
}
const char16_t* S3DSceneComposer::Controller::GetString(int32_t nIndex) {
    Sequencer* p = GetSequencer(nIndex);
    return p != nullptr ? p->GetString(-1) : nullptr;
}
PoseValue S3DSceneComposer::Controller::GetPose(int32_t nIndex) {
    Sequencer* p = GetSequencer(nIndex);
    return p != nullptr ? p->GetPose(-1) : PoseValue();
}
// Returns 0 when the property has no sequencer, and then leaves the buffer untouched.
uint32_t S3DSceneComposer::Controller::GetValue(void* pBuffer, uint32_t nSize, int32_t nIndex) {
    Sequencer* p = GetSequencer(nIndex);
    return p != nullptr ? p->GetValue(pBuffer, nSize, -1) : 0;
}
// This setter and the ones below do nothing when the property has no sequencer. They never create
// one, so a kind that must keep a value without a sequencer has to override them.
void S3DSceneComposer::Controller::SetMatrix(int32_t nIndex, const S3DMatrix& matrix) {
    if (Sequencer* p = GetSequencer(nIndex)) {
        p->SetMatrix(-1, matrix);
    }
}
void S3DSceneComposer::Controller::SetVector(int32_t nIndex, const S3DVector& vector) {
    if (Sequencer* p = GetSequencer(nIndex)) {
        p->SetVector(-1, vector);
    }
}
void S3DSceneComposer::Controller::SetReal(int32_t nIndex, double rValue) {
    if (Sequencer* p = GetSequencer(nIndex)) {
        p->SetReal(-1, rValue);
    }
}
void S3DSceneComposer::Controller::SetInteger(int32_t nIndex, int32_t nValue) {
    if (Sequencer* p = GetSequencer(nIndex)) {
        p->SetInteger(-1, nValue);
    }
}
void S3DSceneComposer::Controller::SetBoolean(int32_t nIndex, bool bValue) {
    if (Sequencer* p = GetSequencer(nIndex)) {
        p->SetBoolean(-1, bValue);
    }
}
void S3DSceneComposer::Controller::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (Sequencer* p = GetSequencer(nIndex)) {
        p->SetString(-1, pwszText);
    }
}
void S3DSceneComposer::Controller::SetPose(int32_t nIndex, const PoseValue& pose) {
    if (Sequencer* p = GetSequencer(nIndex)) {
        p->SetPose(-1, pose);
    }
}
uint32_t S3DSceneComposer::Controller::SetValue(int32_t nIndex, const void* pBuffer,
                                                uint32_t nSize) {
    Sequencer* p = GetSequencer(nIndex);
    return p != nullptr ? p->SetValue(-1, pBuffer, nSize) : 0;
}
// The base offers no choices and leaves the array as it was passed.
bool S3DSceneComposer::Controller::ListChoices(int32_t, SSystem::SObjectArray<SString>&) {
    return false;
}

// --------------------------------------------------------------- table

const char16_t* S3DSceneComposer::Controller::GetName() {
    return m_strId.GetText();
}
void S3DSceneComposer::Controller::SetName(const char16_t* pwszName) {
    m_strId.AssignText(pwszName);
}
int32_t S3DSceneComposer::Controller::GetPropertyCount() {
    return static_cast<int32_t>(m_rows.GetLength());
}
const char16_t* S3DSceneComposer::Controller::GetPropertyKey(int32_t nIndex) {
    const PropertyRow* p = RowAt(nIndex);
    return p != nullptr ? p->m_pwszKey : nullptr;
}
const char16_t* S3DSceneComposer::Controller::GetPropertyLabel(int32_t nIndex) {
    const PropertyRow* p = RowAt(nIndex);
    return p != nullptr ? p->m_pwszLabel : nullptr;
}
const char16_t* S3DSceneComposer::Controller::GetPropertyDescription(int32_t nIndex) {
    const PropertyRow* p = RowAt(nIndex);
    return p != nullptr ? p->m_pwszDescription : nullptr;
}
int32_t S3DSceneComposer::Controller::FindProperty(const char16_t* pwszKey) {
    const bool bEmpty = pwszKey == nullptr || *pwszKey == 0;
    // A row with a null key matches a null or empty argument, while a row with an empty key
    // matches only a non-null empty one. The first characters are compared before the full call to
    // reject most rows cheaply. The test for p[0] == 0 ends the match there, because p + 1 would
    // lie beyond the terminator. For "ab" against "ac" the first letters agree and the comparison
    // of "b" with "c" rejects the row.
    for (uint32_t i = 0; i < m_rows.GetLength(); ++i) {
        const char16_t* p = m_rows[i].m_pwszKey;
        if (p == nullptr ? bEmpty
                         : (pwszKey != nullptr && p[0] == pwszKey[0] &&
                            (p[0] == 0 || SSystem::vslCompareText(p + 1, pwszKey + 1) == 0))) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}
// -1 stands for "no such row" and RemoveSequencer relies on it, so a row shouldn't use -1 as its
// type.
int32_t S3DSceneComposer::Controller::GetPropertyType(int32_t nIndex) {
    const PropertyRow* p = RowAt(nIndex);
    return p != nullptr ? p->m_nType : -1;
}
uint32_t S3DSceneComposer::Controller::GetPropertyFlags(int32_t nIndex) {
    const PropertyRow* p = RowAt(nIndex);
    return p != nullptr ? p->m_nFlags : 0;
}
// For an existing row both limits are filled in even when the result is false, which then means
// the row isn't flagged as ranged. For a bad index they are left unchanged.
bool S3DSceneComposer::Controller::GetPropertyRange(int32_t nIndex, double& rMinimum,
                                                    double& rMaximum) {
    const PropertyRow* p = RowAt(nIndex);
    if (p == nullptr) {
        return false;
    }
    rMinimum = p->m_rMinimum;
    rMaximum = p->m_rMaximum;
    return (p->m_nFlags & propertyRanged) != 0;
}
bool S3DSceneComposer::Controller::IsPropertyAvailable(int32_t) {
    return true;
}
const char16_t* S3DSceneComposer::Controller::GetPageName(int32_t) {
    return nullptr;
}

// The sequencer list grows only on demand and can be shorter than the row list, so a valid row may
// lie past its end. GetOrCreateSequencer depends on getting null in that case as well as for an
// empty slot.
S3DSceneComposer::Sequencer* S3DSceneComposer::Controller::GetSequencer(int32_t nIndex) {
    if (nIndex < 0) {
        return nullptr;
    }
    return m_sequencers.GetAt(static_cast<uint32_t>(nIndex));
}

S3DSceneComposer::Sequencer* S3DSceneComposer::Controller::GetOrCreateSequencer(int32_t nIndex) {
    if (Sequencer* p = GetSequencer(nIndex)) {
        return p;
    }
    const PropertyRow* pRow = RowAt(nIndex);
    if (pRow == nullptr) {
        return nullptr;
    }
    Sequencer* p = NewSequencer(pRow->m_nType);
    if (p == nullptr) {
        return nullptr;
    }
    const auto i = static_cast<uint32_t>(nIndex);
    // Pads the list with nulls until the slot exists. With one entry and index 3, three nulls are
    // added, giving length 4. Add reports no failure here, so an unchanged length is taken as one:
    // the new sequencer is deleted, and the padding already added stays as empty slots.
    while (m_sequencers.GetLength() <= i) {
        const uint32_t n = m_sequencers.GetLength();
        m_sequencers.Add(nullptr);
        if (m_sequencers.GetLength() == n) {
            delete p;
            return nullptr;
        }
    }
    m_sequencers[i] = p;
    p->SetOwner(this);
    return p;
}

void S3DSceneComposer::Controller::RemoveSequencer(int32_t nIndex) {
    if (GetPropertyType(nIndex) == -1) {
        return;
    }
    const auto i = static_cast<uint32_t>(nIndex);
    if (i < m_sequencers.GetLength()) {
        Sequencer* p = m_sequencers[i];
        // The slot is emptied before the delete so that the list never holds a dangling pointer.
        // It isn't removed, because that would shift later sequencers away from their rows.
        m_sequencers[i] = nullptr;
        delete p;
    }
}

S3DModelPoseLibrary* S3DSceneComposer::Controller::GetSharedPoseLibrary() {
    return m_pOwner != nullptr ? m_pOwner->GetSharedPoseLibrary() : nullptr;
}

// --------------------------------------------------------------- XML

int S3DSceneComposer::Controller::ReadXML(Loader*, DocumentContext*, SXMLDocument& element) {
    const SString* pId = element.FindAttribute(u"id");
    m_strId.AssignText(pId != nullptr ? pId->GetText() : nullptr);
    // Elements kept from an earlier read are dropped first, otherwise reading twice would write
    // them twice.
    m_preserved.RemoveAll();
    int nResult = 0;
    for (uint32_t k = 0; k < element.GetChildCount(); ++k) {
        SXMLDocument* pChild = element.GetChildAt(k);
        if (pChild == nullptr || pChild->GetNodeType() != SXMLDocument::nodeElement) {
            continue;
        }
        const int32_t i = FindProperty(pChild->GetTag().GetText());
        if (i == -1) {
            // A copy is kept because the element being read belongs to the caller. WriteXML puts
            // it back, so data of unknown properties survives a load and save.
            m_preserved.Add(new SXMLDocument(*pChild));
            continue;
        }
        const SString* pValue = pChild->FindAttribute(u"value");
        if (SXMLDocument* pSequencer = pChild->GetChildElement(u"sequencer")) {
            Sequencer* p = GetOrCreateSequencer(i);
            if (p == nullptr) {
                continue;
            }
            const int32_t nType = GetPropertyType(i);
            // The value text goes to the sequencer's default and also to the controller's own
            // parser, so a kind that stores the value itself receives it too. Both happen before
            // the keys are read.
            if (pValue != nullptr) {
                p->ParseValue(nType, -1, pValue->GetText());
                ParseValue(nType, i, pValue->GetText());
            }
            // the sequencer reader of this layer reports nothing: a read
            // always succeeds
            p->ReadXML(*pSequencer, nType);
        } else if (pValue != nullptr) {
            ParseValue(GetPropertyType(i), i, pValue->GetText());
        }
    }
    return nResult;
}

int S3DSceneComposer::Controller::WriteXML(DocumentContext*, SXMLDocument& element) {
    // The node type and tag are set here, so the caller can pass a blank element.
    element.SetNodeType(SXMLDocument::nodeElement);
    element.SetTag(GetTypeKey());
    element.SetAttribute(u"id", m_strId.GetText());
    SString strValue;
    const int32_t n = GetPropertyCount();
    for (int32_t i = 0; i < n; ++i) {
        const int32_t nType = GetPropertyType(i);
        SXMLDocument* pChild = element.AppendElement(GetPropertyKey(i));
        if (pChild == nullptr) {
            continue;
        }
        Sequencer* p = GetSequencer(i);
        // With a sequencer the written value is its default, not whatever the last applied frame
        // produced in the controller. Without one, the controller formats its own value for the
        // row.
        if (p != nullptr) {
            p->FormatValue(strValue, nType, -1);
        } else {
            FormatValue(strValue, nType, i);
        }
        pChild->SetAttribute(u"value", strValue.GetText());
        if (p != nullptr) {
            if (SXMLDocument* pSequencer = pChild->AppendElement(u"sequencer")) {
                p->WriteXML(*pSequencer, nType);
            }
        }
    }
    // Kept elements follow all the rows, so an unknown child that stood between two properties
    // moves to the end after a save. Appending copies leaves the controller's own set intact for
    // the next write.
    for (uint32_t k = 0; k < m_preserved.GetLength(); ++k) {
        if (const SXMLDocument* p = m_preserved.GetAt(k)) {
            element.AppendChild(new SXMLDocument(*p));
        }
    }
    return 0;
}

const char16_t* S3DSceneComposer::Controller::GetTypeKey() {
    return m_pwszTypeKey;
}

// Virtual so that a kind can supply its own sequencers. The caller takes ownership of the result,
// and null means the type has none.
S3DSceneComposer::Sequencer* S3DSceneComposer::Controller::NewSequencer(int32_t nType) {
    return Sequencer::CreateSequencer(nType);
}

int S3DSceneComposer::Controller::LinkReferences(Composition* pComposition, ItemSerializer* pItem,
                                                 uint32_t nFlags) {
    int nResult = 0;
    for (uint32_t i = 0; i < m_sequencers.GetLength(); ++i) {
        if (Sequencer* p = m_sequencers[i]) {
            // Every sequencer is linked even after one reports a problem. The results are merged
            // bit by bit, so 1 and 4 give 5; test the total against zero or by bits, not as a
            // single code.
            nResult |= p->LinkReferences(pComposition, pItem, nFlags);
        }
    }
    return nResult;
}

// These hooks do nothing in the base, so a kind overrides only the ones it needs.
void S3DSceneComposer::Controller::OnKeyedValue(intptr_t, ItemSerializer*, uint64_t,
                                                const char16_t*) {}
void S3DSceneComposer::Controller::OnKeyedRelease(intptr_t, ItemSerializer*, const char16_t*) {}
void S3DSceneComposer::Controller::Update(S3DScene::UpdateContext*, ItemSerializer*, uint32_t) {}

// The type code selects both the evaluation and the setter, so several codes share one value
// shape: rotation travels as a matrix, and colour as a vector like position. The mode matters only
// for string and command rows. The target is a parameter, so values can be stored in an object
// other than the sequencer's controller.
void S3DSceneComposer::Controller::ApplySequencerValue(Parameter& target, int32_t nIndex,
                                                       Sequencer& sequencer, int32_t nType,
                                                       double rTime, int32_t nMode) {
    switch (nType) {
        case typeMatrix:
        case typeRotation:
            target.SetMatrix(nIndex, sequencer.MatrixAt(rTime));
            return;
        case typePosition:
        case typeDirection:
        case typeScale:
        case typeColor:
            target.SetVector(nIndex, sequencer.VectorAt(rTime));
            return;
        case typeReal:
            target.SetReal(nIndex, sequencer.RealAt(rTime));
            return;
        case typeInteger:
            target.SetInteger(nIndex, sequencer.IntegerAt(rTime));
            return;
        case typeBoolean:
            target.SetBoolean(nIndex, sequencer.BooleanAt(rTime));
            return;
        case typeString:
        case typeCommand:
            target.SetString(nIndex, sequencer.StringAt(rTime, nMode));
            return;
        case typePose:
            target.SetPose(nIndex, sequencer.PoseAt(rTime));
            return;
        default:
            // 12 to 15 are not applied
            return;
    }
}

void S3DSceneComposer::Controller::ApplySequencers(ItemSerializer*, double rTime, int32_t nMode) {
    // The playback record evaluates the common kinds (whose keys it holds,
    // so never a sequencer without keys) from its copies while no
    // sequencer changed; the rows it lists are those with a sequencer.
    // (reads through the const list: they do not count as changes)
    const S3DComposerSequencerList& sequencers = m_sequencers;
    constexpr uint32_t kListed = 32;
    // Once this turns false it stays false for the rest of the call, and the remaining sequencers
    // evaluate themselves.
    bool bRecord = m_bPlaybackRecord && m_sequencers.GetLength() != 0;
    // the list as the record last described it, and no sequencer changed:
    // the record holds the rows with a sequencer
    if (bRecord && m_sequencers.GetChangeCount() == m_nPlaybackChanges &&
        m_playback.GetCount() != 0 && m_playback.IsCurrent()) {
        m_playback.Prefetch();
    } else if (bRecord) {
        uint32_t listed[kListed];
        int32_t types[kListed];
        uint32_t nListed = 0;
        Sequencer* const* pSequencers = sequencers.GetData();
        m_playback.Prefetch();
        for (uint32_t i = 0; i < m_sequencers.GetLength() && bRecord; ++i) {
            if (pSequencers[i] != nullptr) {
                // The record is used only if all sequencers fit. With 32 it still works; the 33rd
                // turns it off for the whole call, not just for the rows beyond the limit.
                bRecord = nListed < kListed;
                if (bRecord) {
                    listed[nListed++] = i;
                }
            }
        }
        // Types are looked up only when the record has to be rebuilt. If it still matches the
        // listed rows and sequencers, its existing copies are kept.
        if (bRecord && !m_playback.Matches(listed, nListed, pSequencers)) {
            for (uint32_t k = 0; k < nListed; ++k) {
                types[k] = GetPropertyType(static_cast<int32_t>(listed[k]));
            }
            m_playback.Build(listed, types, nListed, pSequencers);
        }
        // Remembering the count lets the next call skip the scan above. When the record can't be
        // used, the all-ones value marks the list as not described, so the next call scans again.
        m_nPlaybackChanges = bRecord ? m_sequencers.GetChangeCount() : ~uint64_t{0};
    }
    // Counts the non-null sequencers and so gives the position in the record, while i is the row.
    // With sequencers at rows 0 and 3, row 3 is entry 1. It advances only while the record is in
    // use, which is enough because the record isn't taken up again within the call.
    uint32_t k = 0;
    // The length and the slot are read afresh on each pass, since a setter called by an earlier
    // row may have changed the list.
    for (uint32_t i = 0; i < m_sequencers.GetLength(); ++i) {
        Sequencer* p = sequencers[i];
        if (p == nullptr) {
            continue;
        }
        const auto nIndex = static_cast<int32_t>(i);
        if (bRecord && m_playback.Apply(k++, i, *this, p, GetPropertyType(nIndex), rTime, nMode)) {
            // Applying a value calls virtual setters, which may change a sequencer. The copies
            // would then be stale, so currency is checked again after each row.
            bRecord = m_playback.IsCurrent();
            continue;
        }
        bRecord = bRecord && m_playback.IsCurrent();
        // In mode 0 a sequencer without keys leaves the property as it is. In other modes it is
        // still evaluated.
        if (nMode == 0 && p->GetKeyCount() == 0) {
            continue;
        }
        ApplySequencerValue(*this, nIndex, *p, GetPropertyType(nIndex), rTime, nMode);
        bRecord = bRecord && m_playback.IsCurrent();
    }
}

// Like the hooks above, these are empty by default. The layer, collision, render and draw hooks
// have callback flags, which start at 0, so a kind overriding one also needs to set its flag to
// ask the item for the event.
void S3DSceneComposer::Controller::OnItemNotify(S3DResourceCollector*, intptr_t) {}
void S3DSceneComposer::Controller::OnLayerPass(S3DScene*, int32_t, ItemSerializer*) {}
void S3DSceneComposer::Controller::OnCollisionRender(S3DScene*, ItemSerializer*,
                                                     S3DRenderBufferInterface*) {}
void S3DSceneComposer::Controller::OnRender(S3DScene*, int32_t, ItemSerializer*,
                                            S3DRenderContextInterface*, uint32_t, uint32_t) {}
void S3DSceneComposer::Controller::OnBeforeDraw(S3DScene*, int32_t, ItemSerializer*,
                                                S3DRenderContextInterface*, uint32_t, uint32_t) {}
void S3DSceneComposer::Controller::OnAfterDraw(S3DScene*, int32_t, ItemSerializer*,
                                               S3DRenderContextInterface*, uint32_t, uint32_t) {}
void S3DSceneComposer::Controller::OnAttach(ItemSerializer*) {}
void S3DSceneComposer::Controller::OnDetach(ItemSerializer*) {}

int32_t S3DSceneComposer::Controller::AppendProperty(const char16_t* pwszKey, int32_t nType,
                                                     uint32_t nFlags, const char16_t* pwszLabel,
                                                     const char16_t* pwszDescription,
                                                     double rMinimum, double rMaximum) {
    // The length before the append is the new row's index: the first row gets 0, the next 1.
    // Duplicate keys aren't rejected, and FindProperty then returns the earlier row.
    const auto n = static_cast<int32_t>(m_rows.GetLength());
    m_rows.AddElement(
        PropertyRow{pwszKey, nType, nFlags, pwszLabel, pwszDescription, rMinimum, rMaximum});
    return n;
}

}  // namespace MirelGL
