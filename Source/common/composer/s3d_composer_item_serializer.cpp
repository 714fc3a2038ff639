// The item serializer: the table chain, the item element, the apply of
// time, the controller list and the event dispatch; and the simple loader.
#include "common/composer/s3d_composer_item_serializer.h"

#include <cmath>

#include "common/composer/s3d_composer_step_sequencers.h"
#include "common/scene/model/s3d_model_library.h"

namespace MirelGL {

using SSystem::SString;
using SSystem::SXMLDocument;
using PoseValue = S3DSceneComposer::PoseValue;

VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::ItemSerializer, "MirelGL::S3DSceneComposer::ItemSerializer",
                      S3DSceneComposer::ParameterProperty)

const char16_t* const S3DSceneComposer::ItemSerializer::kUndefinedStyleMessage =
    u"定義されないスタイル参照：";

namespace {

// A null text counts as empty, so two nulls, or a null and "", are equal. FindControllerIndex
// relies on this: a search with a null name finds the first controller whose own name is null or
// empty.
bool ItemTextEquals(const char16_t* a, const char16_t* b) {
    return SSystem::vslCompareText(a != nullptr ? a : u"", b != nullptr ? b : u"") == 0;
}

// Tests the nine elements one by one, since a single NaN or infinity would spread through an
// inverse or a product. ToLocalTransform asks this before it inverts an item's matrix.
bool ItemIsFinite(const S3DMatrix& m) {
    for (int i = 0; i < 9; ++i) {
        if (!std::isfinite(m.Data()[i])) {
            return false;
        }
    }
    return true;
}

bool ItemIsFinite(const S3DVector& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Pose lookups of ReadPoseText through an item.
S3DModelPose* ItemFindPose(void* pContext, const char16_t* pwszName) {
    return static_cast<S3DSceneComposer::ItemSerializer*>(pContext)->FindPose(pwszName);
}

}  // namespace

// ================================================================ loaders

S3DSceneComposer::Loader::~Loader() = default;

S3DSceneComposer::SimpleLoader::SimpleLoader() = default;

S3DSceneComposer::SimpleLoader::~SimpleLoader() {
    // The style table owns its elements: AddStyle stores copies, so they are freed here, and a
    // pointer obtained from FindStyle must not outlive the loader.
    for (StyleEntry& e : m_styles) {
        delete e.m_pElement;
    }
}

// Looks the key up in the order of registration and calls the factory found there. The result is
// null both for an unknown key and for a key registered with a null factory. The loader keeps no
// pointer to the new item, so the caller has to take care of it.
S3DSceneComposer::ItemSerializer* S3DSceneComposer::SimpleLoader::CreateItem(
    const char16_t* pwszTypeKey) {
    for (const ItemEntry& e : m_items) {
        if (e.m_strKey.CompareText(pwszTypeKey) == 0) {
            return e.m_pfnCreate != nullptr ? e.m_pfnCreate() : nullptr;
        }
    }
    return nullptr;
}

// Same lookup as CreateItem, over the controllers' own table, so one key may stand for an item and
// for a controller at once. ReadControllers calls this with the tag of each child element and
// passes over the tags that give null.
S3DSceneComposer::Controller* S3DSceneComposer::SimpleLoader::CreateController(
    const char16_t* pwszTypeKey) {
    for (const ControllerEntry& e : m_controllers) {
        if (e.m_strKey.CompareText(pwszTypeKey) == 0) {
            return e.m_pfnCreate != nullptr ? e.m_pfnCreate() : nullptr;
        }
    }
    return nullptr;
}

// The result points at the table's own copy. It stays valid until AddStyle replaces the style of
// that name or the loader is destroyed, and the caller must not delete it. A null name is looked
// up as the empty name.
SXMLDocument* S3DSceneComposer::SimpleLoader::FindStyle(const char16_t* pwszName) {
    // the table is sorted by name: bisect
    size_t lo = 0;
    size_t hi = m_styles.size();
    const SString strName(pwszName != nullptr ? pwszName : u"");
    while (lo < hi) {
        // The search range is [lo, hi). With the styles a, b, c and a search for c: lo 0, hi 3
        // gives mid 1; b is less than c, so lo becomes 2; mid is then 2 and c is found. The order
        // must come from the same Compare that AddStyle sorts with, or present styles would be
        // missed.
        const size_t mid = lo + (hi - lo) / 2;
        const int c = m_styles[mid].m_strName.Compare(strName);
        if (c == 0) {
            return m_styles[mid].m_pElement;
        }
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return nullptr;
}

void S3DSceneComposer::SimpleLoader::ReportError(const char16_t* pwszMessage) {
    // A null message is still recorded, as an empty text, so the number of errors matches the
    // number of reports.
    m_errors.emplace_back(pwszMessage != nullptr ? pwszMessage : u"");
}

// Registering a key again swaps the factory in its existing entry instead of adding a second one.
// Keys therefore stay unique, and the first match in CreateItem is the one registered last.
void S3DSceneComposer::SimpleLoader::RegisterItem(const char16_t* pwszTypeKey,
                                                  ItemFactory pfnCreate) {
    for (ItemEntry& e : m_items) {
        if (e.m_strKey.CompareText(pwszTypeKey) == 0) {
            e.m_pfnCreate = pfnCreate;
            return;
        }
    }
    m_items.push_back({SString(pwszTypeKey != nullptr ? pwszTypeKey : u""), pfnCreate});
}

void S3DSceneComposer::SimpleLoader::RegisterController(const char16_t* pwszTypeKey,
                                                        ControllerFactory pfnCreate) {
    for (ControllerEntry& e : m_controllers) {
        if (e.m_strKey.CompareText(pwszTypeKey) == 0) {
            e.m_pfnCreate = pfnCreate;
            return;
        }
    }
    m_controllers.push_back({SString(pwszTypeKey != nullptr ? pwszTypeKey : u""), pfnCreate});
}

// Keeps the table sorted by name and free of duplicates, which the bisection in FindStyle needs.
// The loop stops at the first name not less than the new one: that place holds either the same
// name, whose element is replaced, or the position to insert at.
void S3DSceneComposer::SimpleLoader::AddStyle(const char16_t* pwszName,
                                              const SXMLDocument& element) {
    const SString strName(pwszName != nullptr ? pwszName : u"");
    size_t i = 0;
    while (i < m_styles.size() && m_styles[i].m_strName.Compare(strName) < 0) {
        ++i;
    }
    // The copy is made before the old element is deleted, because the caller may pass the very
    // element the table holds under this name, as got from FindStyle.
    auto* pCopy = new SXMLDocument(element);
    if (i < m_styles.size() && m_styles[i].m_strName.Compare(strName) == 0) {
        delete m_styles[i].m_pElement;
        m_styles[i].m_pElement = pCopy;
        return;
    }
    m_styles.insert(m_styles.begin() + static_cast<ptrdiff_t>(i), StyleEntry{strName, pCopy});
}

const char16_t* S3DSceneComposer::SimpleLoader::GetStyleName(uint32_t i) const {
    return i < m_styles.size() ? m_styles[i].m_strName.GetText() : nullptr;
}

const char16_t* S3DSceneComposer::SimpleLoader::GetError(uint32_t i) const {
    return i < m_errors.size() ? m_errors[i].GetText() : nullptr;
}

// ================================================================ walks

void S3DSceneComposer::ItemSerializer::ControllerWalk::TakeHeap() {
    // The walk goes over a copy of the list, so controllers added or removed meanwhile do not
    // shift its positions. The pointer below refers to the vector's storage, so the vector must
    // not grow or shrink while the walk uses it.
    m_heap.assign(m_owner.m_controllers.begin(), m_owner.m_controllers.end());
    m_pList = m_heap.data();
}

// Walks can nest, when a controller's callback starts another walk over the same item, and they
// are linked from the innermost outwards. The controller is blanked in each of them, so none will
// call an object that is gone. The places become null rather than being closed up, which keeps the
// index of each walk right.
void S3DSceneComposer::ItemSerializer::ForgetInWalks(Controller* pController) {
    for (ControllerWalk* p = m_pWalks; p != nullptr; p = p->m_pOuter) {
        for (uint32_t i = 0; i < p->m_nCount; ++i) {
            if (p->m_pList[i] == pController) {
                p->m_pList[i] = nullptr;
            }
        }
    }
}

// ================================================================ item serializer

S3DSceneComposer::ItemSerializer::ItemSerializer(const char16_t* pwszTypeKey,
                                                 const PropertyTable* pTable)
    : m_pwszTypeKey(pwszTypeKey), m_pTable(pTable), m_nPropertyCount(0) {
    // The count covers the whole chain, the item's own rows and those of the more basic tables.
    // RowAt and FindProperty count down from this sum, so it must be taken again whenever the
    // chain changes.
    for (const PropertyTable* p = pTable; p != nullptr; p = p->m_pNext) {
        m_nPropertyCount += p->m_nCount;
    }
}

// Sequencers stay at their row numbers and are not rebuilt, so from here on they are read against
// the new table's rows. Clearing the record's table pointer matters even when the same pointer is
// passed again: ApplySequencers compares only the pointers and would otherwise keep the old types.
void S3DSceneComposer::ItemSerializer::SetPropertyTable(const PropertyTable* pTable) {
    m_pTable = pTable;
    // the rows may have changed in place: the record is built again
    m_pPlaybackTable = nullptr;
    m_nPropertyCount = 0;
    for (const PropertyTable* p = pTable; p != nullptr; p = p->m_pNext) {
        m_nPropertyCount += p->m_nCount;
    }
}

S3DSceneComposer::ItemSerializer::~ItemSerializer() {
    m_preserved.RemoveAll();
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i) {
        Controller* p = m_controllers[i];
        // The place is emptied and the walks are told before the delete, so code reached from the
        // controller's destructor no longer finds it in the list. OnDetach is not called on this
        // path, unlike in DeleteController.
        m_controllers[i] = nullptr;
        ForgetInWalks(p);
        delete p;
    }
    m_controllers.FreeStorage();
    for (uint32_t i = 0; i < m_sequencers.GetLength(); ++i) {
        delete m_sequencers[i];
        m_sequencers[i] = nullptr;
    }
    m_sequencers.FreeStorage();
}

// Row numbers run from the most basic table up to the head, while the chain is linked the other
// way. With a basic table of 5 rows and a head of 3, the count is 8 and the head starts at 5:
// index 6 is row 1 of the head, and index 2 passes the head and is row 2 of the basic table.
const S3DSceneComposer::PropertyRow* S3DSceneComposer::ItemSerializer::RowAt(int32_t nIndex) const {
    if (nIndex < 0 || static_cast<uint32_t>(nIndex) >= m_nPropertyCount) {
        return nullptr;
    }
    // the head node holds the last rows
    uint32_t nStart = m_nPropertyCount;
    for (const PropertyTable* p = m_pTable; p != nullptr; p = p->m_pNext) {
        nStart -= p->m_nCount;
        if (static_cast<uint32_t>(nIndex) >= nStart) {
            return &p->m_pRows[static_cast<uint32_t>(nIndex) - nStart];
        }
    }
    return nullptr;
}

// Returns what the copy helper reports, and 0 for a null buffer or an unknown index, whose type is
// -1 and falls to the default case. Types that share a representation share a case: rotations are
// copied as matrices; directions, scales and colours are copied as position vectors; commands are
// copied as text.
uint32_t S3DSceneComposer::ItemSerializer::GetValue(void* pBuffer, uint32_t nSize, int32_t nIndex) {
    if (pBuffer == nullptr) {
        return 0;
    }
    switch (GetPropertyType(nIndex)) {
        case typeMatrix:
        case typeRotation: {
            const S3DMatrix m = GetMatrix(nIndex);
            return CopyBinaryValue(typeMatrix, pBuffer, &m, nSize);
        }
        case typePosition:
        case typeDirection:
        case typeScale:
        case typeColor: {
            const S3DVector v = GetVector(nIndex);
            return CopyBinaryValue(typePosition, pBuffer, &v, nSize);
        }
        case typeReal: {
            const double r = GetReal(nIndex);
            return CopyBinaryValue(typeReal, pBuffer, &r, nSize);
        }
        case typeInteger: {
            const int32_t n = GetInteger(nIndex);
            return CopyBinaryValue(typeInteger, pBuffer, &n, nSize);
        }
        case typeBoolean: {
            const bool b = GetBoolean(nIndex);
            return CopyBinaryValue(typeBoolean, pBuffer, &b, nSize);
        }
        case typePose: {
            const PoseValue v = GetPose(nIndex);
            return CopyBinaryValue(typePose, pBuffer, &v, nSize);
        }
        case typeString:
        case typeCommand:
            return PutTextValue(pBuffer, nSize, GetString(nIndex));
        default:
            return 0;
    }
}

// Mirror of GetValue, with the same grouping of types. The value is first copied into a local, and
// the setter runs only when the copy reports a size other than 0. A refused buffer therefore
// leaves the property as it was instead of setting it to the local's initial value.
uint32_t S3DSceneComposer::ItemSerializer::SetValue(int32_t nIndex, const void* pBuffer,
                                                    uint32_t nSize) {
    if (pBuffer == nullptr) {
        return 0;
    }
    switch (GetPropertyType(nIndex)) {
        case typeMatrix:
        case typeRotation: {
            S3DMatrix m;
            const uint32_t n = CopyBinaryValue(typeMatrix, &m, pBuffer, nSize);
            if (n != 0) {
                SetMatrix(nIndex, m);
            }
            return n;
        }
        case typePosition:
        case typeDirection:
        case typeScale:
        case typeColor: {
            S3DVector v;
            const uint32_t n = CopyBinaryValue(typePosition, &v, pBuffer, nSize);
            if (n != 0) {
                SetVector(nIndex, v);
            }
            return n;
        }
        case typeReal: {
            double r = 0.0;
            const uint32_t n = CopyBinaryValue(typeReal, &r, pBuffer, nSize);
            if (n != 0) {
                SetReal(nIndex, r);
            }
            return n;
        }
        case typeInteger: {
            int32_t v = 0;
            const uint32_t n = CopyBinaryValue(typeInteger, &v, pBuffer, nSize);
            if (n != 0) {
                SetInteger(nIndex, v);
            }
            return n;
        }
        case typeBoolean: {
            // Received as a byte and not as a bool, because a caller's buffer may hold values
            // other than 0 and 1, which a bool must not contain. The comparison below turns a byte
            // of 2 into true.
            uint8_t b = 0;
            const uint32_t n = CopyBinaryValue(typeBoolean, &b, pBuffer, nSize);
            if (n != 0) {
                SetBoolean(nIndex, b != 0);
            }
            return n;
        }
        case typePose: {
            PoseValue v;
            const uint32_t n = CopyBinaryValue(typePose, &v, pBuffer, nSize);
            if (n != 0) {
                SetPose(nIndex, v);
            }
            return n;
        }
        case typeString:
        case typeCommand: {
            SString str;
            const uint32_t n = TakeTextValue(str, pBuffer, nSize);
            if (n != 0) {
                SetString(nIndex, str.GetText());
            }
            return n;
        }
        default:
            return 0;
    }
}

const char16_t* S3DSceneComposer::ItemSerializer::GetName() {
    return m_strId.GetText();
}
void S3DSceneComposer::ItemSerializer::SetName(const char16_t* pwszName) {
    // This text is what WriteXML stores in the id attribute.
    m_strId.AssignText(pwszName);
}
int32_t S3DSceneComposer::ItemSerializer::GetPropertyCount() {
    return static_cast<int32_t>(m_nPropertyCount);
}
const char16_t* S3DSceneComposer::ItemSerializer::GetPropertyKey(int32_t nIndex) {
    const PropertyRow* p = RowAt(nIndex);
    return p != nullptr ? p->m_pwszKey : nullptr;
}
const char16_t* S3DSceneComposer::ItemSerializer::GetPropertyLabel(int32_t nIndex) {
    const PropertyRow* p = RowAt(nIndex);
    return p != nullptr ? p->m_pwszLabel : nullptr;
}
const char16_t* S3DSceneComposer::ItemSerializer::GetPropertyDescription(int32_t nIndex) {
    const PropertyRow* p = RowAt(nIndex);
    return p != nullptr ? p->m_pwszDescription : nullptr;
}

// The search starts at the head table, so a key that appears again in a more basic table is hidden
// by the head's row, although the basic row has the lower number. The result counts through the
// whole chain: with 8 rows in total and 3 in the head, a match at row 1 of the head gives 5 + 1 =
// 6.
int32_t S3DSceneComposer::ItemSerializer::FindProperty(const char16_t* pwszKey) {
    if (pwszKey == nullptr) {
        return -1;
    }
    // the rows whose first unit differs are passed over without a call
    const char16_t wchFirst = pwszKey[0];
    uint32_t nStart = m_nPropertyCount;
    for (const PropertyTable* p = m_pTable; p != nullptr; p = p->m_pNext) {
        nStart -= p->m_nCount;
        for (uint32_t j = 0; j < p->m_nCount; ++j) {
            const char16_t* pwsz = p->m_pRows[j].m_pwszKey;
            // The first unit has to be equal exactly; only the rest goes through the text
            // comparison. The test for 0 stops an empty key from being read past its terminator,
            // so an empty key matches only a row whose key is empty too.
            if (pwsz != nullptr && pwsz[0] == wchFirst &&
                (wchFirst == 0 || SSystem::vslCompareText(pwsz + 1, pwszKey + 1) == 0)) {
                return static_cast<int32_t>(nStart + j);
            }
        }
    }
    return -1;
}

int32_t S3DSceneComposer::ItemSerializer::GetPropertyType(int32_t nIndex) {
    const PropertyRow* p = RowAt(nIndex);
    return p != nullptr ? p->m_nType : -1;
}
uint32_t S3DSceneComposer::ItemSerializer::GetPropertyFlags(int32_t nIndex) {
    const PropertyRow* p = RowAt(nIndex);
    return p != nullptr ? p->m_nFlags : 0;
}
// For an existing row the limits are written even when the row is not ranged and the result is
// false. For an unknown index they are left untouched, so the caller should use them only after
// true.
bool S3DSceneComposer::ItemSerializer::GetPropertyRange(int32_t nIndex, double& rMinimum,
                                                        double& rMaximum) {
    const PropertyRow* p = RowAt(nIndex);
    if (p == nullptr) {
        return false;
    }
    rMinimum = p->m_rMinimum;
    rMaximum = p->m_rMaximum;
    return (p->m_nFlags & propertyRanged) != 0;
}

S3DSceneComposer::Sequencer* S3DSceneComposer::ItemSerializer::GetSequencer(int32_t nIndex) {
    if (nIndex < 0) {
        return nullptr;
    }
    // The list grows only as far as the highest row that was given a sequencer, so it may be
    // shorter than the row count. GetOrCreateSequencer counts on null for a place beyond its end.
    return m_sequencers.GetAt(static_cast<uint32_t>(nIndex));
}

// Returns null for an unknown row, for a type that has no sequencer and when the list cannot grow.
// The item owns the new sequencer until RemoveSequencer or the destructor deletes it.
S3DSceneComposer::Sequencer* S3DSceneComposer::ItemSerializer::GetOrCreateSequencer(
    int32_t nIndex) {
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
    // Fills the gap up to the row with empty places: with a length of 2 and row 5, four nulls are
    // added and the length becomes 6. An Add that leaves the length unchanged has failed; the
    // sequencer is then deleted, since nothing else owns it yet.
    while (m_sequencers.GetLength() <= i) {
        const uint32_t n = m_sequencers.GetLength();
        m_sequencers.Add(nullptr);
        if (m_sequencers.GetLength() == n) {
            delete p;
            return nullptr;
        }
    }
    m_sequencers[i] = p;
    // Filling an empty place changes neither the storage nor the length of the list. This counter
    // lets an ApplySequencers that is still running, and whose setter led here, notice the new
    // sequencer.
    ++m_nSequencersAdded;
    p->SetOwner(this);
    return p;
}

// An unknown or negative index has the type -1 and is turned away first, so the cast below never
// sees a negative number. The place is emptied before the delete and stays in the list, so the
// other sequencers keep their row numbers.
void S3DSceneComposer::ItemSerializer::RemoveSequencer(int32_t nIndex) {
    if (GetPropertyType(nIndex) == -1) {
        return;
    }
    const auto i = static_cast<uint32_t>(nIndex);
    if (i < m_sequencers.GetLength()) {
        Sequencer* p = m_sequencers[i];
        m_sequencers[i] = nullptr;
        delete p;
    }
}

// Asks upwards along the owner chain until some item answers; one without a parent gives null. The
// comparison with this item ends the recursion for an item that names itself as its parent.
S3DModelPoseLibrary* S3DSceneComposer::ItemSerializer::GetSharedPoseLibrary() {
    ItemSerializer* pParent = GetParentSerializer();
    return pParent != nullptr && pParent != this ? pParent->GetSharedPoseLibrary() : nullptr;
}

// ---------------------------------------------------------------- XML

int S3DSceneComposer::ItemSerializer::ReadXML(Loader* pLoader, DocumentContext* pContext,
                                              ItemSerializer* pParent, SXMLDocument& element) {
    // A referenced style is read first and the element's own content after it through the same
    // ReadBody, so values given in the element replace those of the style. Controllers add up
    // instead: those of the style come first in the list, followed by the element's own.
    const SString* pStyle = element.FindAttribute(u"ref_style");
    m_strStyle.AssignText(pStyle != nullptr ? pStyle->GetText() : nullptr);
    if (!m_strStyle.IsEmpty()) {
        SXMLDocument* pStyleElement =
            pLoader != nullptr ? pLoader->FindStyle(m_strStyle.GetText()) : nullptr;
        // A style that cannot be found ends the read with 1 before anything of the element's own
        // body is taken. Without a loader the result is the same, but nothing is reported.
        if (pStyleElement == nullptr) {
            if (pLoader != nullptr) {
                SString strMessage(kUndefinedStyleMessage);
                strMessage.Append(m_strStyle);
                pLoader->ReportError(strMessage.GetText());
            }
            return 1;
        }
        const int nResult = ReadBody(pLoader, pContext, pParent, *pStyleElement);
        if (nResult != 0) {
            return nResult;
        }
    }
    return ReadBody(pLoader, pContext, pParent, element);
}

int S3DSceneComposer::ItemSerializer::ReadBody(Loader* pLoader, DocumentContext* pContext,
                                               ItemSerializer* pParent, SXMLDocument& element) {
    // Each call starts with an empty list of preserved elements. When a style is read first, its
    // unknown children are dropped here by the second call, and only those of the element itself
    // are kept for WriteXML.
    m_preserved.RemoveAll();
    int nResult = 0;
    for (uint32_t k = 0; k < element.GetChildCount(); ++k) {
        SXMLDocument* pChild = element.GetChildAt(k);
        if (pChild == nullptr || pChild->GetNodeType() != SXMLDocument::nodeElement) {
            continue;
        }
        const SString& strTag = pChild->GetTag();
        // This tag is tested before the property keys, so a property with the key "controllers"
        // would not be read here.
        if (strTag.CompareText(u"controllers") == 0) {
            const int r = ReadControllers(pLoader, pContext, pParent, *pChild);
            if (r != 0) {
                // A failure does not stop the loop: the remaining children are still read, and the
                // last result other than 0 is the one returned.
                nResult = r;
            }
            continue;
        }
        const int32_t i = FindProperty(strTag.GetText());
        if (i == -1) {
            const int r = ReadUnknownElement(pLoader, pContext, pParent, *pChild);
            if (r != 0) {
                nResult = r;
            }
            continue;
        }
        // A known property that is not available at present is passed over completely: it is
        // neither set nor put among the preserved elements.
        if (!IsPropertyAvailable(i)) {
            continue;
        }
        const int32_t nType = GetPropertyType(i);
        // Both parts are optional. Without a value attribute the property keeps what it has, which
        // after a style is the style's value. A sequencer is created only when the element has
        // one, so properties without keys cost no object.
        if (const SString* pValue = pChild->FindAttribute(u"value")) {
            ParseValue(nType, i, pValue->GetText());
        }
        if (SXMLDocument* pSequencer = pChild->GetChildElement(u"sequencer")) {
            if (Sequencer* p = GetOrCreateSequencer(i)) {
                p->ReadXML(*pSequencer, nType);
            }
        }
    }
    return nResult;
}

int S3DSceneComposer::ItemSerializer::ReadUnknownElement(Loader*, DocumentContext*, ItemSerializer*,
                                                         SXMLDocument& child) {
    // A copy is stored because the child belongs to the document being read. WriteXML appends
    // these elements again, so content the item does not know survives a read and a write.
    // Returning 0 means that unknown elements do not count as errors.
    m_preserved.Add(new SXMLDocument(child));
    return 0;
}

int S3DSceneComposer::ItemSerializer::ReadControllers(Loader* pLoader, DocumentContext* pContext,
                                                      ItemSerializer*, SXMLDocument& element) {
    // Only the loader can turn a tag into a controller, so without one the list is passed over and
    // this is not an error.
    if (pLoader == nullptr) {
        return 0;
    }
    for (uint32_t k = 0; k < element.GetChildCount(); ++k) {
        SXMLDocument* pChild = element.GetChildAt(k);
        if (pChild == nullptr || pChild->GetNodeType() != SXMLDocument::nodeElement) {
            continue;
        }
        Controller* p = pLoader->CreateController(pChild->GetTag().GetText());
        if (p == nullptr) {
            continue;
        }
        // The controller is added before it reads its element, so it already has its owner and has
        // had OnAttach when ReadXML runs. If the read fails it is taken out again through
        // DeleteController, which calls OnDetach. The item's own result stays 0 in that case.
        const int32_t nIndex = AddController(p);
        if (p->ReadXML(pLoader, pContext, *pChild) != 0) {
            DeleteController(nIndex);
        }
    }
    return 0;
}

// Writes each available property with its current value, whether or not it differs from a default,
// then the controllers and the preserved elements. The id and the tag are set at the end. The
// order of the rows is that of RowAt, most basic table first.
int S3DSceneComposer::ItemSerializer::WriteXML(DocumentContext* pContext, SXMLDocument& element) {
    element.SetNodeType(SXMLDocument::nodeElement);
    SString strValue;
    const int32_t n = GetPropertyCount();
    for (int32_t i = 0; i < n; ++i) {
        if (!IsPropertyAvailable(i)) {
            continue;
        }
        const int32_t nType = GetPropertyType(i);
        // the elements are made in the document's memory
        SXMLDocument* pChild = element.AppendElement(GetPropertyKey(i));
        if (pChild == nullptr) {
            continue;
        }
        FormatValue(strValue, nType, i);
        pChild->SetAttribute(u"value", strValue.GetText());
        if (Sequencer* p = GetSequencer(i)) {
            if (SXMLDocument* pSequencer = pChild->AppendElement(u"sequencer")) {
                p->WriteXML(*pSequencer, nType);
            }
        }
    }
    // An existing controllers element is used again; otherwise one is made, even when the item has
    // no controllers.
    SXMLDocument* pControllers = element.GetChildElement(u"controllers");
    if (pControllers == nullptr) {
        pControllers = element.AppendElement(u"controllers");
    }
    for (uint32_t k = 0; pControllers != nullptr && k < m_controllers.GetLength(); ++k) {
        Controller* p = m_controllers[k];
        if (p == nullptr) {
            continue;
        }
        if (SXMLDocument* pChild = pControllers->AppendElement(p->GetTypeKey())) {
            p->WriteXML(pContext, *pChild);
        }
    }
    for (uint32_t k = 0; k < m_preserved.GetLength(); ++k) {
        if (const SXMLDocument* p = m_preserved.GetAt(k)) {
            // The element receives a further copy, so the item keeps its own and can be written
            // again.
            element.AppendChild(new SXMLDocument(*p));
        }
    }
    element.SetAttribute(u"id", m_strId.GetText());
    element.SetTag(GetTypeKey());
    return 0;
}

// ---------------------------------------------------------------- time

void S3DSceneComposer::ItemSerializer::ApplyInitial() {
    // Takes the same path as a frame, with time 0 and mode 2 handed on to the sequencers and the
    // controllers.
    ApplySequencers(0.0, 2);
}

// Sets each property that has a sequencer to its value at rTime, then applies the controllers.
// There are three ways through: the playback record plays the whole list in one run; a list of up
// to 32 rows is walked entry by entry; or the whole sequencer list is walked. Setters called on
// the way may change the list, so each way can hand over to a more careful one, going on after the
// last row applied.
void S3DSceneComposer::ItemSerializer::ApplySequencers(double rTime, int32_t nMode) {
    // The lesser of the two lengths: the list may end before the last row, and after a change to a
    // smaller table it may be longer than the rows. A place beyond the rows has no type.
    const uint32_t n =
        m_sequencers.GetLength() < m_nPropertyCount ? m_sequencers.GetLength() : m_nPropertyCount;
    // the rows' types straight from the chain: the nodes from the most basic
    // one on, each covering the rows [start, end), read when a row's type is
    // needed from them
    const PropertyTable* nodes[16];
    uint32_t nNodes = 0;
    bool bNodes = false;
    const auto readNodes = [&]() {
        const PropertyTable* pNode = m_pTable;
        // nodes[0] is the head and the last one read is the most basic. The result tells whether
        // the chain ended within the 16 places. The lambda must run at most once per call, since a
        // second run would append the same nodes again; bNodes guards that.
        for (; pNode != nullptr && nNodes < 16; pNode = pNode->m_pNext) {
            nodes[nNodes++] = pNode;
        }
        bNodes = true;
        return pNode == nullptr;
    };
    // One pass over the list finds the rows with a sequencer (most rows
    // have none).
    // (reads through the const list: they do not count as changes)
    const S3DComposerSequencerList& sequencers = m_sequencers;
    Sequencer* const* pSequencers = sequencers.GetData();
    if (m_bPlaybackRecord) {
        m_playback.Prefetch();
    }
    if (m_controllers.GetLength() != 0) {
        __builtin_prefetch(m_controllers.GetData());
    }
    constexpr uint32_t kListed = 32;
    // Row numbers in rising order. The walk over the table nodes depends on that order, because it
    // only ever moves forward. A 33rd row with a sequencer does not fit and switches to the walk
    // over the whole list.
    uint32_t listed[kListed];
    uint32_t nListed = 0;
    bool bAllRows = false;
    // While the list has not changed since the record last described it,
    // and no sequencer changed, the record's rows are the list's rows with
    // a sequencer: no pass over the list.
    const bool bKnownRows = m_bPlaybackRecord && m_pPlaybackTable == m_pTable &&
                            m_sequencers.GetChangeCount() == m_nPlaybackChanges &&
                            n == m_nPlaybackRows && m_playback.GetCount() != 0 &&
                            m_playback.IsCurrent();
    // whether the chain's nodes all fit in the places above: as when the
    // record last described the list, for the same table
    bool bChainFits = m_bPlaybackChainFits;
    // A setter may change the list: every row's place is read again, and
    // when the list was reallocated, resized or given a new sequencer, the
    // remaining rows are all visited, as a walk over the whole list would.
    // A setter that changes a sequencer ends the use of the record.
    const uint32_t nLength = m_sequencers.GetLength();
    const uint32_t nAdded = m_nSequencersAdded;
    // a run of the record's entries already played (its end, and whether
    // it stopped at an entry the record leaves to its sequencer)
    bool bPlayed = false;
    uint32_t nPlayedTo = 0;
    bool bPlayedDeclined = false;
    uint64_t nChanges = 0;
    bool bRecord = false;
    if (bKnownRows && bChainFits) {
        // The frame of an item whose record describes its list: the rows
        // from the record, its entries played in one run; the walk below
        // goes on only after a run that stopped early.
        nListed = m_playback.GetRows(listed);
        // Visits the set bits from the lowest up: the count of trailing zeros is the entry's
        // index, and m & (m - 1) clears that bit. A mask of binary 10100 gives entry 2, then entry
        // 4. The loop test also keeps zero away from __builtin_ctzll, whose result would be
        // undefined.
        for (uint64_t m = m_playback.GetObjectMask(); m != 0; m &= m - 1) {
            m_playback.SequencerAt(static_cast<uint32_t>(__builtin_ctzll(m)))->PrefetchObject();
        }
        for (uint64_t m = m_playback.GetGenericMask(); m != 0; m &= m - 1) {
            m_playback.SequencerAt(static_cast<uint32_t>(__builtin_ctzll(m)))->PrefetchData();
        }
        if (m_controllers.GetLength() != 0) {
            __builtin_prefetch(m_controllers[0]);
        }
        // Taken directly before the run, so a difference afterwards means that a setter called by
        // the run changed the list.
        nChanges = m_sequencers.GetChangeCount();
        nPlayedTo = m_playback.PlayRun(0, nListed, *this, rTime, nMode, m_sequencers, nChanges,
                                       bPlayedDeclined);
        // The early return needs all three: no entry was left to its sequencer, the run reached
        // the end, and the list is unchanged. Only then is there nothing left for the walk below.
        if (!bPlayedDeclined && nPlayedTo == nListed && m_sequencers.GetChangeCount() == nChanges) {
            ApplyControllers(rTime, nMode);
            return;
        }
        // Hands the result of the unfinished run to the loop below, which uses it for its first
        // round. Otherwise the entries already played would be applied twice.
        bPlayed = true;
        bRecord = true;
    } else {
        if (bKnownRows) {
            nListed = m_playback.GetRows(listed);
        } else {
            bChainFits = readNodes();
        }
        // four rows at a time, those without sequencer passed over at once,
        // then the rows left
        uint32_t nRow = bKnownRows ? n : 0;
        for (; nRow + 4 <= n && !bAllRows; nRow += 4) {
            Sequencer* const* q = pSequencers + nRow;
            // The four pointers joined by OR are 0 only when all four are null, so one test passes
            // over the whole group. With n = 10 the groups are rows 0 to 3 and 4 to 7, and the
            // loop after this one takes rows 8 and 9.
            if ((reinterpret_cast<uintptr_t>(q[0]) | reinterpret_cast<uintptr_t>(q[1]) |
                 reinterpret_cast<uintptr_t>(q[2]) | reinterpret_cast<uintptr_t>(q[3])) == 0) {
                continue;
            }
            for (uint32_t j = 0; j < 4; ++j) {
                if (q[j] != nullptr) {
                    if (nListed == kListed) {
                        // From here the short list is given up: the conditions of both loops end
                        // the scan, and the walk starts at row 0 of the whole list.
                        bAllRows = true;
                        break;
                    }
                    listed[nListed++] = nRow + j;
                }
            }
        }
        for (; nRow < n && !bAllRows; ++nRow) {
            if (pSequencers[nRow] != nullptr) {
                if (nListed == kListed) {
                    bAllRows = true;
                    break;
                }
                listed[nListed++] = nRow;
            }
        }
        // The playback record evaluates the common kinds from its own copies of
        // their keys; it is built again whenever a sequencer changed or the
        // list holds others.
        bRecord = m_bPlaybackRecord && !bAllRows && nListed != 0;
        if (bRecord && !bKnownRows) {
            // A changed counter alone does not force a rebuild. The record is kept when it was
            // built for the same table and still matches the same rows and sequencers; otherwise
            // it is built from the rows found and their types.
            if (m_pPlaybackTable != m_pTable || !m_playback.Matches(listed, nListed, pSequencers)) {
                int32_t types[kListed];
                for (uint32_t k = 0; k < nListed; ++k) {
                    const PropertyRow* pRow = RowAt(static_cast<int32_t>(listed[k]));
                    types[k] = pRow != nullptr ? pRow->m_nType : -1;
                }
                m_playback.Build(listed, types, nListed, pSequencers);
                m_pPlaybackTable = m_pTable;
            }
            // What the next call compares before it trusts the record without a scan. It is stored
            // after a mere match as well, or an unimportant change to the list would cost a scan
            // on each later frame.
            m_nPlaybackChanges = m_sequencers.GetChangeCount();
            m_nPlaybackRows = n;
            m_bPlaybackChainFits = bChainFits;
        }
        if (bAllRows) {
            for (uint32_t i = 0; i < n; ++i) {
                if (const Sequencer* p = pSequencers[i]) {
                    p->PrefetchObject();
                }
            }
        }
        // the sequencers that evaluate themselves: their objects, and once
        // these are on the way, their keys and values, so that these heap
        // blocks load together rather than one after the other
        // (the record describes the list here: its entries name the same
        // sequencers, without reading the list)
        if (bRecord) {
            const uint64_t nGeneric = m_playback.GetGenericMask();
            for (uint64_t m = m_playback.GetObjectMask(); m != 0; m &= m - 1) {
                m_playback.SequencerAt(static_cast<uint32_t>(__builtin_ctzll(m)))->PrefetchObject();
            }
            for (uint64_t m = nGeneric; m != 0; m &= m - 1) {
                m_playback.SequencerAt(static_cast<uint32_t>(__builtin_ctzll(m)))->PrefetchData();
            }
        } else {
            for (uint32_t k = 0; k < nListed; ++k) {
                // Two separate loops on purpose: the first requests the objects, the second reads
                // them to request their keys. In a single loop each object would be waited for
                // before the next was even requested.
                pSequencers[listed[k]]->PrefetchObject();
            }
            for (uint32_t k = 0; k < nListed; ++k) {
                pSequencers[listed[k]]->PrefetchData();
            }
        }
        if (m_controllers.GetLength() != 0) {
            __builtin_prefetch(m_controllers[0]);
        }
        // The reference value for the walk, taken once the record is up to date, so that a later
        // difference comes from a setter.
        nChanges = m_sequencers.GetChangeCount();
    }
    uint32_t k = 0;
    // The walk over the whole list starts at row 0. Otherwise i is set from the listed rows before
    // it is used.
    uint32_t i = bAllRows ? 0 : n;
    // While the record describes the list (built for the same table, whose
    // rows all lie in the nodes read above), its entries give the rows, the
    // sequencers and the types; after a setter that changed the list or a
    // sequencer, or cleared the record, the walk below goes on. Until a
    // setter changes the list, the entries' sequencers are the list's.
    if (bRecord && bChainFits) {
        bool bSameList = true;
        while (k < nListed || bPlayed) {
            if (bSameList) {
                // the record's entries in one run, up to one it leaves to
                // its sequencer or a setter that changed the list or a
                // sequencer
                bool bDeclined = false;
                if (bPlayed) {
                    // PlayRun returns the entry at which it stopped. When that entry was declined,
                    // its sequencer evaluates it here and k moves past it. For example, a run from
                    // 0 that declines entry 3 has applied 0 to 2; entry 3 is applied here and the
                    // next run starts at 4.
                    k = nPlayedTo;
                    bDeclined = bPlayedDeclined;
                    bPlayed = false;
                } else {
                    k = m_playback.PlayRun(k, nListed, *this, rTime, nMode, m_sequencers, nChanges,
                                           bDeclined);
                }
                if (bDeclined) {
                    i = listed[k];
                    if (Sequencer* p = m_playback.SequencerAt(k)) {
                        Controller::ApplySequencerValue(*this, static_cast<int32_t>(i), *p,
                                                        m_playback.TypeAt(k), rTime, nMode);
                    }
                    ++k;
                } else {
                    // Here k is one past the last entry played, so the row whose setter just ran
                    // is the one before it. A walk over the whole list would go on after this row.
                    i = listed[k - 1];
                }
            } else {
                // Once the list has changed, entries are taken one at a time and the sequencer is
                // read from the list again, since a setter may have removed or replaced it.
                // nChanges is not renewed, so the loop does not return to runs after the first
                // change.
                i = listed[k];
                Sequencer* p = pSequencers[i];
                if (p != nullptr && !m_playback.Play(k, p, *this, rTime, nMode)) {
                    Controller::ApplySequencerValue(*this, static_cast<int32_t>(i), *p,
                                                    m_playback.TypeAt(k), rTime, nMode);
                }
                ++k;
            }
            // (a list that counts no change has kept its storage, its length
            // and its added sequencers)
            bSameList = m_sequencers.GetChangeCount() == nChanges;
            if (!bSameList &&
                (sequencers.GetData() != pSequencers || m_sequencers.GetLength() != nLength ||
                 m_nSequencersAdded != nAdded)) {
                // The old pointer to the storage may no longer be valid and new rows may have
                // sequencers, so the rest is visited row by row. With the listed rows 2, 5 and 9,
                // a setter of row 5 that adds a sequencer to row 7 makes the walk go on at row 6
                // and reach row 7 in this same call. Rows before 6 are not visited again.
                bAllRows = true;
                bRecord = false;
                ++i;
                break;
            }
            if (!m_playback.IsCurrent() || m_playback.GetCount() != nListed) {
                // A sequencer changed or the record was cleared, so its copies of the keys no
                // longer hold. The list itself is still usable: the walk below goes on with entry
                // k and lets the sequencers evaluate themselves.
                bRecord = false;
                break;
            }
        }
    }
    // The chain is read this late because the usual frame never needs it: with known rows the
    // types come from the record.
    if ((bAllRows || k < nListed) && !bNodes) {
        readNodes();
    }
    // Goes from the most basic node, the last one read, towards the head, while the rows rise.
    // With 5 basic rows and 3 in the head, the first range is [0, 5) and the next is [5, 8), so
    // row 6 is row 1 of nodes[0].
    uint32_t nNode = nNodes;
    uint32_t nNodeStart = 0;
    uint32_t nNodeEnd = 0;
    while (bAllRows || k < nListed) {
        if (!bAllRows) {
            i = listed[k++];
        } else if (i >= n) {
            break;
        }
        // Read through the list each time and not through the pointer kept above, since an earlier
        // setter may have moved the storage. A null place is normal: the row has no sequencer or
        // has just lost it.
        Sequencer* p = sequencers[i];
        if (p != nullptr) {
            while (i >= nNodeEnd && nNode > 0) {
                nNodeStart = nNodeEnd;
                nNodeEnd += nodes[--nNode]->m_nCount;
            }
            if (i >= nNodeEnd) {
                break;
            }
            const int32_t nType = nodes[nNode]->m_pRows[i - nNodeStart].m_nType;
            // k was already advanced when the row was taken, hence k - 1 for the entry. In the
            // walk over the whole list k does not follow the rows, but bRecord is false there, so
            // Apply is not reached.
            if (!bRecord || !m_playback.Apply(k - 1, i, *this, p, nType, rTime, nMode)) {
                Controller::ApplySequencerValue(*this, static_cast<int32_t>(i), *p, nType, rTime,
                                                nMode);
            }
        }
        if (bAllRows) {
            ++i;
        } else if (sequencers.GetData() != pSequencers || m_sequencers.GetLength() != nLength ||
                   m_nSequencersAdded != nAdded) {
            // The same switch as in the loop above: the remaining rows, starting with the one
            // after this, are visited directly. n keeps its first value, so rows beyond it wait
            // for the next call.
            bAllRows = true;
            bRecord = false;
            ++i;
        } else if (bRecord && !m_playback.IsCurrent()) {
            bRecord = false;
        }
    }
    // The controllers come after the sequencers, so they find the item with its property values
    // for this time. The early return above does the same.
    ApplyControllers(rTime, nMode);
}

const char16_t* S3DSceneComposer::ItemSerializer::GetStyleReference() {
    // An item without a style gives null and not an empty text.
    return m_strStyle.IsEmpty() ? nullptr : m_strStyle.GetText();
}

const char16_t* S3DSceneComposer::ItemSerializer::GetTypeKey() {
    return m_pwszTypeKey;
}

S3DSceneComposer::Sequencer* S3DSceneComposer::ItemSerializer::NewSequencer(int32_t nType) {
    return Sequencer::CreateSequencer(nType);
}

// ---------------------------------------------------------------- controllers

int32_t S3DSceneComposer::ItemSerializer::GetControllerCount() {
    return static_cast<int32_t>(m_controllers.GetLength());
}

// The first controller with the name wins when several share it. The -1 for no match can go
// straight into GetController, DetachController or DeleteController, which treat it as nothing
// found.
int32_t S3DSceneComposer::ItemSerializer::FindControllerIndex(const char16_t* pwszName) {
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i) {
        Controller* p = m_controllers[i];
        if (p != nullptr && ItemTextEquals(p->GetName(), pwszName)) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

int32_t S3DSceneComposer::ItemSerializer::IndexOfController(Controller* pController) {
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i) {
        if (m_controllers[i] == pController) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

S3DSceneComposer::Controller* S3DSceneComposer::ItemSerializer::GetController(int32_t nIndex) {
    return nIndex < 0 ? nullptr : m_controllers.GetAt(static_cast<uint32_t>(nIndex));
}

S3DSceneComposer::Controller* S3DSceneComposer::ItemSerializer::FindController(
    const char16_t* pwszName) {
    return GetController(FindControllerIndex(pwszName));
}

int32_t S3DSceneComposer::ItemSerializer::AddController(Controller* pController) {
    return InsertController(GetControllerCount(), pController);
}

// The index is brought into range: with 4 controllers, -3 inserts at 0 and 9 inserts at 4. On
// success the item owns the controller. When the list could not grow, the owner is cleared again,
// -1 is returned and the controller still belongs to the caller.
int32_t S3DSceneComposer::ItemSerializer::InsertController(int32_t nIndex,
                                                           Controller* pController) {
    if (pController == nullptr) {
        return -1;
    }
    const uint32_t n = m_controllers.GetLength();
    const uint32_t i = nIndex < 0 ? 0 : (static_cast<uint32_t>(nIndex) > n ? n : nIndex);
    pController->SetOwner(this);
    m_controllers.InsertAt(i, pController);
    if (m_controllers.GetLength() != n + 1) {
        pController->SetOwner(nullptr);
        return -1;
    }
    // OnAttach comes last, so the controller can already find itself in the list and knows its
    // owner.
    pController->OnAttach(this);
    return static_cast<int32_t>(i);
}

// Returns 0 when a controller was deleted and 1 when there was none at the index. The delete
// follows the complete detaching, so the destructor runs with no owner and with no walk pointing
// at the object.
int S3DSceneComposer::ItemSerializer::DeleteController(int32_t nIndex) {
    Controller* p = DetachController(nIndex);
    if (p == nullptr) {
        return 1;
    }
    delete p;
    return 0;
}

int S3DSceneComposer::ItemSerializer::DeleteControllerByName(const char16_t* pwszName) {
    return DeleteController(FindControllerIndex(pwszName));
}

// Gives the controller back to the caller, who then owns it. OnDetach runs while it is still in
// the list and still has its owner; only afterwards is it removed, blanked in running walks and
// parted from its owner.
S3DSceneComposer::Controller* S3DSceneComposer::ItemSerializer::DetachController(int32_t nIndex) {
    Controller* p = GetController(nIndex);
    if (p == nullptr) {
        return nullptr;
    }
    p->OnDetach(this);
    // OnDetach may have changed the list: find the controller again
    const int32_t i = IndexOfController(p);
    // A negative index means that OnDetach already took the controller out of the list. The
    // remaining steps still apply.
    if (i >= 0) {
        m_controllers.RemoveAt(static_cast<uint32_t>(i));
    }
    ForgetInWalks(p);
    p->SetOwner(nullptr);
    return p;
}

S3DSceneComposer::Controller* S3DSceneComposer::ItemSerializer::DetachControllerByName(
    const char16_t* pwszName) {
    return DetachController(FindControllerIndex(pwszName));
}

// Calls the hook alone: neither the list nor the owner changes. NotifyControllerDetached does the
// same for OnDetach.
void S3DSceneComposer::ItemSerializer::NotifyControllerAttached(Controller* pController) {
    if (pController != nullptr) {
        pController->OnAttach(this);
    }
}

void S3DSceneComposer::ItemSerializer::NotifyControllerDetached(Controller* pController) {
    if (pController != nullptr) {
        pController->OnDetach(this);
    }
}

// ---------------------------------------------------------------- owner chain

S3DSceneComposer::ItemSerializer* S3DSceneComposer::ItemSerializer::GetParentSerializer() {
    // The base item has no parent, which is where the lookups that pass a question up the chain
    // come to an end.
    return nullptr;
}

S3DSceneComposer::Composition* S3DSceneComposer::ItemSerializer::GetComposition() {
    return nullptr;
}

// Like the two getters after it, this has no answer of its own and asks the parent, giving null at
// the top of the chain. An item that is its own parent also gets null instead of endless
// recursion.
S3DSceneComposer::CompositionInfo* S3DSceneComposer::ItemSerializer::GetCompositionInfo() {
    ItemSerializer* pParent = GetParentSerializer();
    return pParent != nullptr && pParent != this ? pParent->GetCompositionInfo() : nullptr;
}

S3DSceneComposer::ScriptEnvironment* S3DSceneComposer::ItemSerializer::GetScriptEnvironment() {
    ItemSerializer* pParent = GetParentSerializer();
    return pParent != nullptr && pParent != this ? pParent->GetScriptEnvironment() : nullptr;
}

S3DScene* S3DSceneComposer::ItemSerializer::GetSceneContext() {
    ItemSerializer* pParent = GetParentSerializer();
    return pParent != nullptr && pParent != this ? pParent->GetSceneContext() : nullptr;
}

S3DSceneComposer::Composition* S3DSceneComposer::ItemSerializer::GetShownComposition() {
    return nullptr;
}

// ---------------------------------------------------------------- transforms

void S3DSceneComposer::ItemSerializer::GetTransform(S3DMatrix& matrix, S3DVector& position) {
    // Identity matrix and default position, written over whatever the caller passed in.
    matrix.SetIdentity();
    position = S3DVector();
}

// Undoes the item's own transform: the position is subtracted first, then the inverse matrix is
// applied. For an item at (10, 0, 0) with an identity matrix, the point (12, 0, 0) becomes (2, 0,
// 0).
void S3DSceneComposer::ItemSerializer::ToLocalTransform(S3DMatrix& matrixOut,
                                                        S3DVector& positionOut,
                                                        const S3DMatrix& matrix,
                                                        const S3DVector& position) {
    // the inputs may alias the outputs
    const S3DMatrix a = matrix;
    const S3DVector v = position;
    S3DMatrix m;
    S3DVector p;
    GetTransform(m, p);
    S3DMatrix inverse;
    // With a matrix that is not finite or cannot be inverted, the default-constructed one is used
    // instead, so an item scaled to nothing does not bring infinities into the result. The finite
    // test comes first because NaN would make the test for an inverse meaningless.
    if (ItemIsFinite(m) && m.IsInvertible()) {
        m.GetInverse(inverse);
    }
    if (!ItemIsFinite(p)) {
        p = S3DVector();
    }
    matrixOut = inverse * a;
    positionOut = inverse * (v - p);
}

// Expresses the transform of pOther in the coordinates of this item. A null pOther stands for a
// default-constructed matrix and position.
void S3DSceneComposer::ItemSerializer::GetRelativeTransform(S3DMatrix& matrixOut,
                                                            S3DVector& positionOut,
                                                            ItemSerializer* pOther) {
    S3DMatrix a;
    S3DVector v;
    if (pOther != nullptr) {
        pOther->GetTransform(a, v);
    }
    ToLocalTransform(matrixOut, positionOut, a, v);
}

int32_t S3DSceneComposer::ItemSerializer::GetChildCount() {
    return 0;
}

S3DSceneComposer::ItemSerializer* S3DSceneComposer::ItemSerializer::GetChild(int32_t) {
    return nullptr;
}

// Compares pointers, so it finds this very child and not one with the same name. The base item has
// no children and therefore gives -1.
int32_t S3DSceneComposer::ItemSerializer::IndexOfChild(ItemSerializer* pChild) {
    const int32_t n = GetChildCount();
    for (int32_t i = 0; i < n; ++i) {
        if (GetChild(i) == pChild) {
            return i;
        }
    }
    return -1;
}

// ---------------------------------------------------------------- poses

void S3DSceneComposer::ItemSerializer::ParsePoseReference(PoseValue& pose,
                                                          const char16_t* pwszText) {
    // The text is taken apart by ReadPoseText, which gets the names resolved through ItemFindPose
    // with this item as its context. They are thus looked up in the order that FindPose keeps.
    pose = PoseSequencer::ReadPoseText(pwszText, ItemFindPose, this, false);
}

// Writes one of three forms: the name alone, "walk,1.500" with a time, or
// "walk,1.500,run,0.250,0.500" with a second pose, its time and the weight. Times and weight keep
// three decimals, so a time of 0.0004 is written as 0.000. A first pose without a name gives an
// empty text.
void S3DSceneComposer::ItemSerializer::FormatPoseReference(SString& strOut, const PoseValue& pose) {
    SString strFirst;
    if (!GetPoseName(strFirst, pose.m_pPose)) {
        strOut.AssignText(nullptr);
        return;
    }
    SString strSecond;
    // When the second pose has no name to write, it is left out along with its time and weight,
    // and the first is written as a single pose.
    if (pose.m_pSecondPose != nullptr && GetPoseName(strSecond, pose.m_pSecondPose)) {
        strOut.Format(u"%s,%.3f,%s,%.3f,%.3f", strFirst.GetText(), pose.m_rTime,
                      strSecond.GetText(), pose.m_rSecondTime, pose.m_rWeight);
    } else if (pose.m_rTime == 0.0) {
        strOut.Assign(strFirst);
    } else {
        strOut.Format(u"%s,%.3f", strFirst.GetText(), pose.m_rTime);
    }
}

// The libraries of the item's own pose sequencers come first, in row order, and then the library
// shared through the parents. An own pose therefore hides a shared one of the same name.
S3DModelPose* S3DSceneComposer::ItemSerializer::FindPose(const char16_t* pwszName) {
    for (uint32_t i = 0; i < m_sequencers.GetLength(); ++i) {
        auto* p = vslDynamicCast<PoseSequencer>(m_sequencers[i]);
        if (p == nullptr) {
            continue;
        }
        if (S3DModelPose* pPose = p->GetLibrary().FindPose(pwszName, true)) {
            return pPose;
        }
    }
    if (S3DModelPoseLibrary* pShared = GetSharedPoseLibrary()) {
        return pShared->FindPose(pwszName, false);
    }
    return nullptr;
}

// Goes through the libraries in the same order as FindPose. strOut is written only when the result
// is true.
bool S3DSceneComposer::ItemSerializer::GetPoseName(SString& strOut, const S3DModelPose* pPose) {
    if (pPose == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < m_sequencers.GetLength(); ++i) {
        auto* p = vslDynamicCast<PoseSequencer>(m_sequencers[i]);
        if (p == nullptr) {
            continue;
        }
        if (const char16_t* pwsz = p->GetLibrary().FindPoseName(pPose, true)) {
            strOut.AssignText(pwsz);
            return true;
        }
    }
    if (S3DModelPoseLibrary* pShared = GetSharedPoseLibrary()) {
        if (const char16_t* pwsz = pShared->FindPoseName(pPose, false)) {
            strOut.AssignText(pwsz);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- links

int S3DSceneComposer::ItemSerializer::LinkAll(Composition* pComposition) {
    // 7 sets the three lowest flag bits.
    return LinkReferences(pComposition, 7);
}

// One failure does not stop the others: each controller and sequencer is asked, and the results
// are joined by OR. Only zero or not zero is meaningful to the caller, since 1 and 2 together
// would give 3. The controllers go through a walk, so one may be detached during its call.
int S3DSceneComposer::ItemSerializer::LinkReferences(Composition* pComposition, uint32_t nFlags) {
    int nResult = 0;
    ControllerWalk walk(*this);
    for (uint32_t i = 0; i < walk.GetCount(); ++i) {
        if (Controller* p = walk.At(i)) {
            nResult |= p->LinkReferences(pComposition, this, nFlags);
        }
    }
    for (uint32_t i = 0; i < m_sequencers.GetLength(); ++i) {
        if (Sequencer* p = m_sequencers[i]) {
            nResult |= p->LinkReferences(pComposition, this, nFlags);
        }
    }
    return nResult;
}

void S3DSceneComposer::ItemSerializer::PassKeyedValue(intptr_t a, uint64_t nValue,
                                                      const char16_t* pwszKey) {
    // A controller may be detached by one of these calls; the walk then yields null at its place
    // and the loop passes over it.
    ControllerWalk walk(*this);
    for (uint32_t i = 0; i < walk.GetCount(); ++i) {
        if (Controller* p = walk.At(i)) {
            p->OnKeyedValue(a, this, nValue, pwszKey);
        }
    }
}

void S3DSceneComposer::ItemSerializer::PassKeyedRelease(intptr_t a, const char16_t* pwszKey) {
    ControllerWalk walk(*this);
    for (uint32_t i = 0; i < walk.GetCount(); ++i) {
        if (Controller* p = walk.At(i)) {
            p->OnKeyedRelease(a, this, pwszKey);
        }
    }
}

// ---------------------------------------------------------------- per frame

int32_t S3DSceneComposer::ItemSerializer::UpdateControllers(S3DScene::UpdateContext* pContext,
                                                            uint32_t nElapsedMs) {
    // The combined values are built afresh on each update, from what the controllers report after
    // their own Update has run. They are cleared before the early return, so an item that lost its
    // last controller does not keep old flags.
    m_nCombinedFlags = 0;
    m_nCombinedMask = 0;
    // most items carry no controller: no walk to set up
    if (m_controllers.GetLength() == 0) {
        return 0;
    }
    ControllerWalk walk(*this);
    for (uint32_t i = 0; i < walk.GetCount(); ++i) {
        Controller* p = walk.At(i);
        if (p == nullptr) {
            continue;
        }
        p->Update(pContext, this, nElapsedMs);
        // the update may have removed the controller
        if (walk.At(i) != nullptr) {
            m_nCombinedFlags |= p->GetCallbackFlags();
            m_nCombinedMask |= p->GetLayerMask();
        }
    }
    // Counted after the walk, so controllers added or removed by the updates are taken into
    // account.
    return GetControllerCount();
}

// Gathers the combined flags and mask in the same way as UpdateControllers, so they reflect
// whichever of the two ran last. Here too a controller may vanish during its own call, hence the
// second look at the walk.
void S3DSceneComposer::ItemSerializer::ApplyControllers(double rTime, int32_t nMode) {
    m_nCombinedFlags = 0;
    m_nCombinedMask = 0;
    if (m_controllers.GetLength() == 0) {
        return;
    }
    ControllerWalk walk(*this);
    for (uint32_t i = 0; i < walk.GetCount(); ++i) {
        Controller* p = walk.At(i);
        if (p == nullptr) {
            continue;
        }
        p->ApplySequencers(this, rTime, nMode);
        if (walk.At(i) != nullptr) {
            m_nCombinedFlags |= p->GetCallbackFlags();
            m_nCombinedMask |= p->GetLayerMask();
        }
    }
}

// ---------------------------------------------------------------- dispatch

int32_t S3DSceneComposer::ItemSerializer::CurrentLayerOf(S3DScene* pScene) {
    // Without a scene the layer is 0.
    return pScene != nullptr ? pScene->m_currentLayer : 0;
}

void S3DSceneComposer::ItemSerializer::DispatchNotify(S3DResourceCollector* pCollector,
                                                      intptr_t nParameter) {
    // Unlike the dispatchers below, this one uses no callback flag: each controller still in the
    // walk is notified.
    ControllerWalk walk(*this);
    for (uint32_t i = 0; i < walk.GetCount(); ++i) {
        if (Controller* p = walk.At(i)) {
            p->OnItemNotify(pCollector, nParameter);
        }
    }
}

// The layer comes from the caller here, while the drawing dispatchers read it from the scene.
void S3DSceneComposer::ItemSerializer::DispatchLayerPass(S3DScene* pScene, int32_t nLayer) {
    WalkControllersWith(Controller::callbackLayerPass,
                        [&](Controller* p) { p->OnLayerPass(pScene, nLayer, this); });
}

void S3DSceneComposer::ItemSerializer::DispatchCollision(S3DScene* pScene,
                                                         S3DRenderBufferInterface* pCollision) {
    WalkControllersWith(Controller::callbackCollision,
                        [&](Controller* p) { p->OnCollisionRender(pScene, this, pCollision); });
}

void S3DSceneComposer::ItemSerializer::DispatchRender(S3DScene* pScene,
                                                      S3DRenderContextInterface* pContext,
                                                      uint32_t a, uint32_t b) {
    // Read once before the walk, so the controllers are all given the same layer even if one of
    // them changes the scene's current layer.
    const int32_t nLayer = CurrentLayerOf(pScene);
    WalkControllersWith(Controller::callbackRender,
                        [&](Controller* p) { p->OnRender(pScene, nLayer, this, pContext, a, b); });
}

void S3DSceneComposer::ItemSerializer::DispatchBeforeDraw(S3DScene* pScene,
                                                          S3DRenderContextInterface* pContext,
                                                          uint32_t a, uint32_t b) {
    const int32_t nLayer = CurrentLayerOf(pScene);
    // The same flag is used for the calls before and after the draw, so there is no way to ask for
    // just one of them by flag.
    WalkControllersWith(Controller::callbackDraw, [&](Controller* p) {
        p->OnBeforeDraw(pScene, nLayer, this, pContext, a, b);
    });
}

void S3DSceneComposer::ItemSerializer::DispatchAfterDraw(S3DScene* pScene,
                                                         S3DRenderContextInterface* pContext,
                                                         uint32_t a, uint32_t b) {
    // Read again and not carried over from DispatchBeforeDraw, so the two calls can differ if the
    // scene's layer changed in between.
    const int32_t nLayer = CurrentLayerOf(pScene);
    WalkControllersWith(Controller::callbackDraw, [&](Controller* p) {
        p->OnAfterDraw(pScene, nLayer, this, pContext, a, b);
    });
}

// This handler and those that follow add nothing of the item's own: each passes its event on to
// the controllers through the matching dispatcher. An item type that replaces one has to call that
// dispatcher itself, or its controllers will not receive the event.
void S3DSceneComposer::ItemSerializer::OnResources(S3DResourceCollector* pCollector,
                                                   intptr_t nParameter) {
    DispatchNotify(pCollector, nParameter);
}
void S3DSceneComposer::ItemSerializer::OnLayerPass(S3DScene* pScene, int32_t nLayer) {
    DispatchLayerPass(pScene, nLayer);
}
void S3DSceneComposer::ItemSerializer::OnCollision(S3DScene* pScene,
                                                   S3DRenderBufferInterface* pCollision) {
    DispatchCollision(pScene, pCollision);
}
void S3DSceneComposer::ItemSerializer::OnRender(S3DScene* pScene,
                                                S3DRenderContextInterface* pContext, uint32_t a,
                                                uint32_t b) {
    DispatchRender(pScene, pContext, a, b);
}
void S3DSceneComposer::ItemSerializer::OnBeforeDraw(S3DScene* pScene,
                                                    S3DRenderContextInterface* pContext, uint32_t a,
                                                    uint32_t b) {
    DispatchBeforeDraw(pScene, pContext, a, b);
}
void S3DSceneComposer::ItemSerializer::OnAfterDraw(S3DScene* pScene,
                                                   S3DRenderContextInterface* pContext, uint32_t a,
                                                   uint32_t b) {
    DispatchAfterDraw(pScene, pContext, a, b);
}

}  // namespace MirelGL
