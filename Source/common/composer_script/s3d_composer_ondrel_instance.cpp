// The script-instance controller.
#include "common/composer_script/s3d_composer_ondrel_instance.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>
#include <typeinfo>

#include "common/script/library/od_number_class.h"
#include "common/script/od_array.h"
#include "common/script/od_class.h"
#include "common/script/od_code.h"
#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_number.h"
#include "common/script/od_object.h"
#include "common/script/od_string.h"
#include "common/script/od_structure.h"
#include "common/script/od_virtual_machine.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using Ondrel::ODClass;
using Ondrel::ODCodeAnnotation;
using Ondrel::ODContext;
using Ondrel::ODObject;
using Ondrel::ODStructuredPointer;
using Ondrel::ODStructuredPointerClass;
using SSystem::NamedValue;
using SSystem::SObjectArray;
using SSystem::SString;
using SSystem::SXMLDocument;

// Lets a scene item be driven by an object of a script class. Setting the "prototype" row by name
// finds the class, and Instantiate then builds one property row for each supported member and
// creates the instance. Afterwards the getters and setters map a row to its member key, read or
// write the script object, and fall back to the Controller when the row has no script side. Rows,
// kept texts, choice lists and member slots all belong to one instance and are rebuilt together,
// so a row index or borrowed member pointer must not be carried over a class change.
VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::OndrelInstance, "MirelGL::S3DSceneComposer::OndrelInstance",
                      S3DSceneComposer::Controller)

const bool g_bOndrelInstanceRegistered = MGLRegisterObjectClass<S3DSceneComposer::OndrelInstance>();

namespace {

constexpr uint32_t kMemberPageFlags = 0x100;
// Holds the kMemberPageFlags bit plus 0x0C, so a selector row differs from the other member rows
// in those two bits.
constexpr uint32_t kSelectorFlags = 0x10C;

// The structures of the script class library the controller reads, with
// the bytes each layout needs.
constexpr uint64_t kMatrix3DBytes = 36;
// Four floats in the order w, x, y, z.
constexpr uint64_t kQuaternionBytes = 16;
// Also used for Vector3D4: its first three floats are read and written, and whatever follows them
// is left as it is.
constexpr uint64_t kVector3DBytes = 12;
constexpr uint64_t kRGBColorBytes = 4;
constexpr uint64_t kVector2DBytes = 8;
constexpr uint64_t kMatrix4DBytes = 64;

// Floats and words at byte offsets, little-endian.
float OndrelReadFloat(const uint8_t* p, uint32_t i) {
    // i counts floats, not bytes. Building the word from single bytes makes the result independent
    // of the host's byte order and of the alignment of p: the bytes 00 00 80 3F give 0x3F800000,
    // which is 1.0.
    const uint8_t* q = p + 4 * i;
    const uint32_t n =
        uint32_t(q[0]) | (uint32_t(q[1]) << 8) | (uint32_t(q[2]) << 16) | (uint32_t(q[3]) << 24);
    return std::bit_cast<float>(n);
}
// The inverse of OndrelReadFloat. Converting a double beyond the float range is undefined in C++,
// so such values go through NarrowToFloat; a NaN does too, because its comparison is false.
void OndrelWriteFloat(uint8_t* p, uint32_t i, double r) {
    // within the float range the narrowing is the plain conversion
    const float f = std::fabs(r) <= 3.4028234663852886e38 ? static_cast<float>(r)
                                                          : S3DSceneComposer::NarrowToFloat(r);
    const uint32_t n = std::bit_cast<uint32_t>(f);
    uint8_t* q = p + 4 * i;
    q[0] = static_cast<uint8_t>(n);
    q[1] = static_cast<uint8_t>(n >> 8);
    q[2] = static_cast<uint8_t>(n >> 16);
    q[3] = static_cast<uint8_t>(n >> 24);
}

// Drops a reference outside any context: the object deletes itself at 0.
void OndrelDropReference(ODObject* p) {
    // fetch_sub answers the count before the subtraction, so 1 means that this was the last
    // reference.
    if (p != nullptr && p->m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete p;
    }
}

// The text of a child element of the annotation, or null.
const char16_t* OndrelAnnotationText(SXMLDocument* pDocument, const char16_t* pwszTag) {
    // The answer points into the document's own text; AddMemberRow copies it with KeepText before
    // a row refers to it.
    const SString* p = pDocument != nullptr ? pDocument->GetChildText(pwszTag) : nullptr;
    return p != nullptr ? p->GetText() : nullptr;
}

// Compares the whole name including its length, so "Vector3D" does not match "Vector3D4".
inline bool OndrelIsStructureNamed(ODClass* pClass, std::u16string_view name) {
    const SString& strName = pClass->m_strClassName;
    return std::u16string_view(strName.GetText(), strName.GetLength()) == name;
}

}  // namespace

// ================================================================ lifetime

S3DSceneComposer::OndrelInstance::OndrelInstance() : Controller(u"ondrel_instance") {
    // The row that is there before a class is chosen. Instantiate keeps it and appends the member
    // rows behind it.
    AppendProperty(u"prototype", typeString, 0x15, u"クラス", u"インスタンスのクラスを指定します",
                   0.0, 1.0);
}

S3DSceneComposer::OndrelInstance::~OndrelInstance() {
    ReleaseInstance();
    ClearChoiceLists();
}

// The slots go first because they hold uncounted pointers to members of the instance. m_pInstance
// is emptied before the reference is dropped, so nothing reached from the object's destructor
// finds a half-deleted instance here. Calling it without an instance does no harm.
void S3DSceneComposer::OndrelInstance::ReleaseInstance() {
    ClearMemberSlots();
    m_bPlainInstance = false;
    ODObject* p = m_pInstance;
    m_pInstance = nullptr;
    OndrelDropReference(p);
}

void S3DSceneComposer::OndrelInstance::ClearChoiceLists() {
    m_arrayChoiceList.clear();
}

// Copies a text that a row will point to. Each SString has its own allocation, so the returned
// pointer stays valid when m_texts grows; it ends when Instantiate clears m_texts. Null stays
// null, which a row without a description relies on.
const char16_t* S3DSceneComposer::OndrelInstance::KeepText(const char16_t* pwszText) {
    if (pwszText == nullptr) {
        return nullptr;
    }
    m_texts.push_back(std::make_unique<SString>(pwszText));
    return m_texts.back()->GetText();
}

// The lists are indexed by row. A row without a selector has either an empty entry or none at all,
// and both answer null. The returned table ends at the entry whose name is null.
const NamedValue* S3DSceneComposer::OndrelInstance::GetChoiceList(int32_t nIndex) const {
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_arrayChoiceList.size() ||
        m_arrayChoiceList[static_cast<size_t>(nIndex)] == nullptr) {
        return nullptr;
    }
    return m_arrayChoiceList[static_cast<size_t>(nIndex)]->m_table.data();
}

// ================================================================ instantiation

void S3DSceneComposer::OndrelInstance::AddMemberRow(const char16_t* pwszName, ODClass* pMemberClass,
                                                    ODCodeAnnotation* pAnnotation) {
    // Turns one script member into a property row: the class decides the row type, and the
    // annotation may add a label, a description, a range or a choice list. A member without a
    // class or name is left out.
    if (pMemberClass == nullptr || pwszName == nullptr) {
        return;
    }
    SXMLDocument* pDocument = pAnnotation != nullptr ? pAnnotation->GetDocument() : nullptr;
    int32_t nType = -1;
    uint32_t nFlags = kMemberPageFlags;
    bool bSelector = false;
    // A structure is recognised by its exact name alone. One that is not in the table leaves nType
    // at -1 and gets no row.
    if (vslDynamicCast<ODStructuredPointerClass>(pMemberClass) != nullptr) {
        static const struct {
            const char16_t* m_pwszName;
            int32_t m_nType;
        } kStructures[] = {{u"Vector3D4", typePosition},  {u"Vector3D", typeDirection},
                           {u"Quaternion", typeRotation}, {u"Matrix3D", typeMatrix},
                           {u"RGBColor", typeColor},      {u"Vector2D", typeVector2},
                           {u"Matrix4D", typeVector16}};
        for (const auto& s : kStructures) {
            if (OndrelIsStructureNamed(pMemberClass, s.m_pwszName)) {
                nType = s.m_nType;
                break;
            }
        }
    } else if (m_pContext != nullptr &&
               pMemberClass == m_pContext->GetBuiltinClass(ODContext::classBoolean)) {
        // Booleans are recognised by being the context's own built-in class, which is why
        // Instantiate sets m_pContext before it adds rows. The test comes before the number
        // classes, so it wins over them.
        nType = typeBoolean;
    } else if (pMemberClass->IsKindOf(&Ondrel::ODNumberClass::m_RuntimeClass)) {
        nType = typeReal;
    } else if (pMemberClass->IsKindOf(&Ondrel::ODIntegerClass::m_RuntimeClass)) {
        if (pDocument != nullptr && pDocument->GetChildElement(u"selector") != nullptr) {
            // The member stays an integer in the script while the row shows a string; GetString
            // and SetString translate between the number and its name.
            nType = typeString;
            nFlags = kSelectorFlags;
            bSelector = true;
        } else {
            nType = typeInteger;
        }
    } else if (pMemberClass->IsKindOf(&Ondrel::ODStringClass::m_RuntimeClass)) {
        nType = typeString;
    }
    // Unsupported members are dropped here, so row numbers do not follow the member numbers of the
    // class.
    if (nType < 0) {
        return;
    }
    // The index the row appended at the end will get. It is taken now so that the choice list can
    // be filed under it; no other row may be appended in between.
    const int32_t nRow = GetPropertyCount();
    if (bSelector) {
        auto pList = std::make_unique<ChoiceList>();
        SXMLDocument* pSelector = pDocument->GetChildElement(u"selector");
        for (uint32_t i = 0; i < pSelector->GetChildCount(); ++i) {
            SXMLDocument* pEnum = pSelector->GetChildAt(i);
            if (pEnum == nullptr || pEnum->GetNodeType() != SXMLDocument::nodeElement ||
                pEnum->GetTag().CompareText(u"enum") != 0) {
                continue;
            }
            const SString* pName = pEnum->FindAttribute(u"name");
            if (pName == nullptr) {
                continue;
            }
            // The table entry points into this copy. The copies are allocated singly, so growth of
            // m_names does not move the texts.
            pList->m_names.push_back(std::make_unique<SString>(*pName));
            pList->m_table.push_back(
                {pList->m_names.back()->GetText(), pEnum->GetAttributeInteger(u"num", 0)});
        }
        // The end mark at which GetString and ListChoices stop; a selector without usable enum
        // elements gives a table of this entry alone.
        pList->m_table.push_back({nullptr, 0});
        // Fills the gap with empty entries for rows without a selector: a first selector in row 3
        // makes the size 4, with entries 0 to 2 null.
        if (m_arrayChoiceList.size() <= static_cast<size_t>(nRow)) {
            m_arrayChoiceList.resize(static_cast<size_t>(nRow) + 1);
        }
        m_arrayChoiceList[static_cast<size_t>(nRow)] = std::move(pList);
    }
    const char16_t* pwszLabel = pwszName;
    const char16_t* pwszDescription = nullptr;
    double rMinimum = 0.0;
    double rMaximum = 1.0;
    if (pDocument != nullptr) {
        if (const char16_t* p = OndrelAnnotationText(pDocument, u"name")) {
            pwszLabel = p;
        }
        pwszDescription = OndrelAnnotationText(pDocument, u"desc");
        if (SXMLDocument* pRange = pDocument->GetChildElement(u"range")) {
            // A range element replaces both default bounds, and a missing attribute counts as 0:
            // max="5" alone gives 0 to 5, while no range element leaves 0 to 1 without the ranged
            // flag.
            rMinimum = pRange->GetAttributeReal(u"min", 0.0);
            rMaximum = pRange->GetAttributeReal(u"max", 0.0);
            nFlags |= propertyRanged;
        }
    }
    // The row gets kept copies because the name and the annotation texts belong to script objects
    // that may go before the row does.
    AppendProperty(KeepText(pwszName), nType, nFlags, KeepText(pwszLabel),
                   KeepText(pwszDescription), rMinimum, rMaximum);
}

// Rebuilds everything that depends on the class. The teardown runs before the checks, so a class
// that was not found, or an item without a script environment, leaves the prototype row alone and
// no instance; ScriptKey then answers null and the accessors use the Controller.
void S3DSceneComposer::OndrelInstance::Instantiate() {
    // 1. only the "prototype" row and its sequencer stay
    const uint32_t nKeep = static_cast<uint32_t>(m_indexPrototype) + 1;
    // Sequencers of member rows belong to the old class's members. With m_indexPrototype 0, nKeep
    // is 1 and deletion starts at entry 1. Each entry is emptied before its sequencer is deleted,
    // so the array holds no dangling pointer meanwhile.
    for (uint32_t i = nKeep; i < m_sequencers.GetLength(); ++i) {
        Sequencer* p = m_sequencers[i];
        m_sequencers[i] = nullptr;
        delete p;
    }
    if (m_sequencers.GetLength() > nKeep) {
        m_sequencers.SetCount(nKeep);
    }
    if (m_rows.GetLength() > nKeep) {
        m_rows.SetCount(nKeep);
    }
    // Only after the rows are cut, since their names, labels and descriptions point into these
    // texts.
    m_texts.clear();
    // 2., 3.
    ClearChoiceLists();
    ReleaseInstance();
    // 4.
    ItemSerializer* pOwner = GetOwner();
    ScriptEnvironment* pEnvironment = pOwner != nullptr ? pOwner->GetScriptEnvironment() : nullptr;
    if (m_pClass == nullptr || m_pClass->m_pPrototype == nullptr || pEnvironment == nullptr ||
        pEnvironment->GetContext() == nullptr) {
        return;
    }
    // 5.
    m_pContext = pEnvironment->GetContext();
    ODContext* pContext = m_pContext;
    // 6., 7.
    if (auto* pStructure = vslDynamicCast<ODStructuredPointerClass>(m_pClass)) {
        // A structure class declares its members with their classes, so no values have to be read
        // from a prototype.
        for (const Ondrel::ODStructuredMember& member : pStructure->GetMembers()) {
            AddMemberRow(member.m_strName.GetText(), member.m_pClass, member.GetAnnotation());
        }
    } else {
        ODObject* pPrototype = m_pClass->m_pPrototype;
        const int64_t n = pPrototype->GetElementCount();
        for (int64_t i = 0; i < n; ++i) {
            const char16_t* pwszName = pPrototype->GetElementNameAt(i);
            // GetElementAt hands out a reference, which is given back at the end of the pass; the
            // target from Dereference is used without a release of its own.
            ODObject* pValue = pPrototype->GetElementAt(pContext, i);
            if (pValue == nullptr) {
                continue;
            }
            ODObject* pTarget = pValue->Dereference();
            if (pTarget != nullptr) {
                // An annotation on the member itself goes before one on the object it refers to.
                ODCodeAnnotation* pAnnotation = pValue->GetAnnotation();
                if (pAnnotation == nullptr) {
                    pAnnotation = pTarget->GetAnnotation();
                }
                AddMemberRow(pwszName, pTarget->m_pClass, pAnnotation);
            }
            pContext->ReleaseObject(pValue);
        }
    }
    // 8.
    ODObject* pArguments = pContext->NewArray(0x7fffffff, nullptr);
    // m_pInstance keeps the reference NewInstance answers until ReleaseInstance drops it. The
    // argument array is needed for this call only and is released whether or not an object came
    // back.
    m_pInstance = m_pClass->NewInstance(pContext, pArguments);
    // An exact type test, not a kind test: a derived object may override member access, and
    // CachedMember would then bypass it. The null check comes first because typeid of a
    // dereferenced null pointer throws.
    m_bPlainInstance =
        m_pInstance != nullptr && typeid(*m_pInstance) == typeid(Ondrel::ODGenericObject);
    pContext->ReleaseObject(pArguments);
}

// ================================================================ script reads

const char16_t* S3DSceneComposer::OndrelInstance::ScriptKey(int32_t nIndex) const {
    // The gate for every script access: the answer is null for the prototype row, for an index
    // past the rows and while there is no instance or context. A non-null key therefore lets the
    // callers use m_pInstance and m_pContext without further checks.
    if (nIndex <= m_indexPrototype || m_pInstance == nullptr || m_pContext == nullptr ||
        static_cast<uint32_t>(nIndex) >= m_rows.GetLength()) {
        return nullptr;
    }
    return m_rows[static_cast<uint32_t>(nIndex)].m_pwszKey;
}

void S3DSceneComposer::OndrelInstance::ClearMemberSlots() {
    m_slots.clear();
}

// Answers the member object itself, uncounted, or null when the instance is not a plain script
// object or has no such member. Callers then go through the instance by name. The pointer holds
// only while the member table is unchanged.
ODObject* S3DSceneComposer::OndrelInstance::CachedMember(int32_t nIndex, const char16_t* pwszKey) {
    // a plain script object answers GetMember and SetMember from its member
    // table alone; any other kind (a structure, a native object) may do more
    if (pwszKey == nullptr || !m_bPlainInstance) {
        return nullptr;
    }
    const Ondrel::ODMemberArray& members =
        static_cast<Ondrel::ODGenericObject*>(m_pInstance)->m_members;
    const uint32_t nVersion = members.GetVersion();
    const auto nRow = static_cast<size_t>(nIndex);
    // Sized for all rows at once. ScriptKey has already checked the index against m_rows, so nRow
    // fits afterwards.
    if (m_slots.size() <= nRow) {
        m_slots.resize(m_rows.GetLength());
    }
    MemberSlot& slot = m_slots[nRow];
    // Looks the name up again only when the table has changed: a slot resolved at version 7 is
    // reused until the table reports another version. A failed lookup is remembered too, as a
    // resolved slot with a null member.
    if (!slot.m_bResolved || slot.m_nVersion != nVersion) {
        // every change of the table's records moves its version on
        const int32_t i = members.FindIndex(pwszKey);
        slot.m_pMember = i >= 0 ? members.GetAt(static_cast<uint32_t>(i))->m_pValue : nullptr;
        slot.m_nVersion = nVersion;
        slot.m_bResolved = true;
    }
    return slot.m_pMember;
}

// False means that the row has no script side; true still allows a null m_pValue, for a member
// that is absent or refers to nothing. With bCount false a cached member is borrowed without a
// reference, so nothing that could replace it may run before ReleaseRead. After true the caller
// must call ReleaseRead.
bool S3DSceneComposer::OndrelInstance::ReadMember(int32_t nIndex, MemberRead& read, bool bCount) {
    const char16_t* pwszKey = ScriptKey(nIndex);
    if (pwszKey == nullptr) {
        return false;
    }
    ODObject* pMember = CachedMember(nIndex, pwszKey);
    if (pMember != nullptr && !bCount) {
        read.m_pMember = pMember;
        read.m_bCounted = false;
    } else if (pMember != nullptr) {
        // Takes a reference so that ReleaseRead can treat this member like one from GetMember.
        ODObject::AddRef(pMember);
        read.m_pMember = pMember;
        read.m_bCounted = true;
    } else {
        // This reference is counted whatever bCount says, because GetMember hands out one that
        // must be released.
        read.m_pMember = m_pInstance->GetMember(m_pContext, pwszKey);
        read.m_bCounted = true;
    }
    read.m_pValue = read.m_pMember != nullptr ? read.m_pMember->Dereference() : nullptr;
    return true;
}

// Empties the record before the release, so a second call on the same record does nothing. A
// borrowed member is only forgotten.
void S3DSceneComposer::OndrelInstance::ReleaseRead(MemberRead& read) {
    ODObject* p = read.m_bCounted ? read.m_pMember : nullptr;
    read = MemberRead();
    if (p != nullptr) {
        m_pContext->ReleaseObject(p);
    }
}

// Finds the raw bytes of a structure with exactly this name, or null. The pointer leads into the
// script object's own storage, so a write through it changes the member at once; it must not be
// used after the read is released.
uint8_t* S3DSceneComposer::OndrelInstance::StructureBytes(ODObject* pValue,
                                                          std::u16string_view name,
                                                          uint64_t nBytes) {
    auto* pPointer = pValue != nullptr ? vslDynamicCast<ODStructuredPointer>(pValue) : nullptr;
    ODStructuredPointerClass* pClass = pPointer != nullptr ? pPointer->GetStructure() : nullptr;
    if (pClass == nullptr || !OndrelIsStructureNamed(pClass, name)) {
        return nullptr;
    }
    // the window must hold the layout, and the buffer's bytes the window
    if (pPointer->GetLength() < nBytes || pPointer->GetData() == nullptr) {
        return nullptr;
    }
    return pPointer->GetWindowBytes(0, nBytes);
}

// ================================================================ getters

S3DMatrix S3DSceneComposer::OndrelInstance::GetMatrix(int32_t nIndex) {
    // A member that is neither Matrix3D nor Quaternion is answered by the Controller, as is a row
    // without a script side.
    MemberRead read;
    if (!ReadMember(nIndex, read, false)) {
        return Controller::GetMatrix(nIndex);
    }
    auto* pPointer =
        read.m_pValue != nullptr ? vslDynamicCast<ODStructuredPointer>(read.m_pValue) : nullptr;
    ODStructuredPointerClass* pClass = pPointer != nullptr ? pPointer->GetStructure() : nullptr;
    const bool bMatrix = pClass != nullptr && OndrelIsStructureNamed(pClass, u"Matrix3D");
    const bool bQuaternion = pClass != nullptr && OndrelIsStructureNamed(pClass, u"Quaternion");
    if (!bMatrix && !bQuaternion) {
        ReleaseRead(read);
        return Controller::GetMatrix(nIndex);
    }
    S3DMatrix m;
    // When StructureBytes answers null below, nothing else writes the matrix, and it is returned
    // with this zero diagonal rather than the Controller's value.
    m.m[0][0] = m.m[1][1] = m.m[2][2] = 0.0;
    if (bMatrix) {
        if (const uint8_t* p = StructureBytes(read.m_pValue, u"Matrix3D", kMatrix3DBytes)) {
            for (uint32_t i = 0; i < 9; ++i) {
                // The nine floats are stored row by row: float 5 goes to row 1, column 2.
                m.m[i / 3][i % 3] = OndrelReadFloat(p, i);
            }
        }
    } else if (const uint8_t* p = StructureBytes(read.m_pValue, u"Quaternion", kQuaternionBytes)) {
        const float w = OndrelReadFloat(p, 0);
        const float x = OndrelReadFloat(p, 1);
        const float y = OndrelReadFloat(p, 2);
        const float z = OndrelReadFloat(p, 3);
        // The usual rotation matrix for w, x, y, z, without normalising: 1, 0, 0, 0 gives the
        // identity, but 2, 0, 0, 0 gives 4 on the diagonal. About 0.7071 in w and z, a quarter
        // turn about z, gives -1 in r[1] and 1 in r[3].
        const float r[9] = {w * w + x * x - y * y - z * z, 2 * (x * y - w * z),
                            2 * (x * z + w * y),           2 * (x * y + w * z),
                            w * w - x * x + y * y - z * z, 2 * (y * z - w * x),
                            2 * (x * z - w * y),           2 * (y * z + w * x),
                            w * w - x * x - y * y + z * z};
        for (uint32_t i = 0; i < 9; ++i) {
            m.m[i / 3][i % 3] = r[i];
        }
    }
    ReleaseRead(read);
    return m;
}

// Tries Vector3D, then Vector3D4, then RGBColor, and asks the Controller when none fits.
S3DVector S3DSceneComposer::OndrelInstance::GetVector(int32_t nIndex) {
    MemberRead read;
    if (ReadMember(nIndex, read, false)) {
        const uint8_t* p = StructureBytes(read.m_pValue, u"Vector3D", kVector3DBytes);
        if (p == nullptr) {
            p = StructureBytes(read.m_pValue, u"Vector3D4", kVector3DBytes);
        }
        if (p != nullptr) {
            const S3DVector v(OndrelReadFloat(p, 0), OndrelReadFloat(p, 1), OndrelReadFloat(p, 2));
            ReleaseRead(read);
            return v;
        }
        if (const uint8_t* q = StructureBytes(read.m_pValue, u"RGBColor", kRGBColorBytes)) {
            // The colour's bytes are taken in reverse and not scaled: the bytes 10, 20, 30 give
            // the vector (30, 20, 10), with components from 0 to 255. The fourth byte is not used.
            const S3DVector v(q[2], q[1], q[0]);
            ReleaseRead(read);
            return v;
        }
        ReleaseRead(read);
    }
    return Controller::GetVector(nIndex);
}

double S3DSceneComposer::OndrelInstance::GetReal(int32_t nIndex) {
    MemberRead read;
    if (!ReadMember(nIndex, read)) {
        return Controller::GetReal(nIndex);
    }
    double r = 0.0;
    // A value that does not convert reads as 0.0, and so does an absent member; the Controller's
    // value is not used once the row has a script key.
    if (read.m_pValue != nullptr && !read.m_pValue->GetDouble(r)) {
        r = 0.0;
    }
    ReleaseRead(read);
    return r;
}

int32_t S3DSceneComposer::OndrelInstance::GetInteger(int32_t nIndex) {
    if (const char16_t* pwszKey = ScriptKey(nIndex)) {
        // The script integer has 64 bits and the row 32, so the high half is lost: 4294967297
        // reads as 1.
        return static_cast<int32_t>(m_pInstance->GetMemberInteger(m_pContext, pwszKey, 0));
    }
    return Controller::GetInteger(nIndex);
}

bool S3DSceneComposer::OndrelInstance::GetBoolean(int32_t nIndex) {
    if (const char16_t* pwszKey = ScriptKey(nIndex)) {
        // Tests all 64 bits, so 4294967296 is true here although GetInteger would give 0.
        return m_pInstance->GetMemberInteger(m_pContext, pwszKey, 0) != 0;
    }
    return Controller::GetBoolean(nIndex);
}

const char16_t* S3DSceneComposer::OndrelInstance::GetString(int32_t nIndex) {
    if (nIndex == m_indexPrototype) {
        return m_strClassName.GetText();
    }
    const NamedValue* pList = GetChoiceList(nIndex);
    const char16_t* pwszKey = ScriptKey(nIndex);
    if (pList != nullptr && pwszKey != nullptr) {
        // Turns the member's number back into its name. When two names share a number the first
        // one wins, and a number without a name answers null.
        const int64_t n = m_pInstance->GetMemberInteger(m_pContext, pwszKey, 0);
        for (const NamedValue* p = pList; p->m_pwszName != nullptr; ++p) {
            if (p->m_nValue == n) {
                return p->m_pwszName;
            }
        }
        return nullptr;
    }
    // A text member is answered by the Controller and not read from the script object, so
    // SetString writes both sides.
    return Controller::GetString(nIndex);
}

// The buffer size selects the structure: 16 bytes are two doubles for a Vector2D, 128 bytes are
// sixteen for a Matrix4D. The script side stores floats, so each value is widened. Any other size,
// or a member of another kind, goes to the Controller.
uint32_t S3DSceneComposer::OndrelInstance::GetValue(void* pBuffer, uint32_t nSize, int32_t nIndex) {
    MemberRead read;
    if (pBuffer != nullptr && ReadMember(nIndex, read, false)) {
        uint32_t nAnswer = 0;
        if (nSize == 16) {
            if (const uint8_t* p = StructureBytes(read.m_pValue, u"Vector2D", kVector2DBytes)) {
                double v[2] = {OndrelReadFloat(p, 0), OndrelReadFloat(p, 1)};
                std::memcpy(pBuffer, v, sizeof(v));
                nAnswer = 16;
            }
        } else if (nSize == 128) {
            if (const uint8_t* p = StructureBytes(read.m_pValue, u"Matrix4D", kMatrix4DBytes)) {
                double v[16];
                for (uint32_t i = 0; i < 16; ++i) {
                    v[i] = OndrelReadFloat(p, i);
                }
                std::memcpy(pBuffer, v, sizeof(v));
                nAnswer = 128;
            }
        }
        // Released before either way out, since the fallback below no longer needs the member.
        ReleaseRead(read);
        if (nAnswer != 0) {
            return nAnswer;
        }
    }
    return Controller::GetValue(pBuffer, nSize, nIndex);
}

// ================================================================ setters

void S3DSceneComposer::OndrelInstance::SetMatrix(int32_t nIndex, const S3DMatrix& matrix) {
    // The Controller takes the value first, whatever the member is; the script object follows if
    // the row has one. The other setters that call the Controller keep this order.
    Controller::SetMatrix(nIndex, matrix);
    MemberRead read;
    if (!ReadMember(nIndex, read, false)) {
        return;
    }
    if (uint8_t* p = StructureBytes(read.m_pValue, u"Matrix3D", kMatrix3DBytes)) {
        for (uint32_t i = 0; i < 9; ++i) {
            OndrelWriteFloat(p, i, matrix.m[i / 3][i % 3]);
        }
    } else if (uint8_t* q = StructureBytes(read.m_pValue, u"Quaternion", kQuaternionBytes)) {
        // The member keeps its own form, so the matrix is converted and written with w first, the
        // order GetMatrix reads.
        S3DQuaternion quaternion;
        quaternion.SetFromMatrix(matrix);
        OndrelWriteFloat(q, 0, quaternion.w);
        OndrelWriteFloat(q, 1, quaternion.x);
        OndrelWriteFloat(q, 2, quaternion.y);
        OndrelWriteFloat(q, 3, quaternion.z);
    }
    ReleaseRead(read);
}

void S3DSceneComposer::OndrelInstance::SetVector(int32_t nIndex, const S3DVector& vector) {
    Controller::SetVector(nIndex, vector);
    MemberRead read;
    if (!ReadMember(nIndex, read, false)) {
        return;
    }
    uint8_t* p = StructureBytes(read.m_pValue, u"Vector3D", kVector3DBytes);
    if (p == nullptr) {
        p = StructureBytes(read.m_pValue, u"Vector3D4", kVector3DBytes);
    }
    if (p != nullptr) {
        OndrelWriteFloat(p, 0, vector.x);
        OndrelWriteFloat(p, 1, vector.y);
        OndrelWriteFloat(p, 2, vector.z);
    } else if (uint8_t* q = StructureBytes(read.m_pValue, u"RGBColor", kRGBColorBytes)) {
        // Writes the packed word low byte first and replaces all four bytes, including the fourth,
        // which GetVector ignores.
        const uint32_t n = PackRGB(vector);
        q[0] = static_cast<uint8_t>(n);
        q[1] = static_cast<uint8_t>(n >> 8);
        q[2] = static_cast<uint8_t>(n >> 16);
        q[3] = static_cast<uint8_t>(n >> 24);
    }
    ReleaseRead(read);
}

void S3DSceneComposer::OndrelInstance::SetReal(int32_t nIndex, double rValue) {
    Controller::SetReal(nIndex, rValue);
    const char16_t* pwszKey = ScriptKey(nIndex);
    if (pwszKey == nullptr) {
        return;
    }
    // A Number member of a plain script object takes the value as the
    // runtime's assignment of a real Number would (SetMemberNumber: a new
    // real Number assigned to the member, then any exception cleared)
    // without the lookup by name and the temporary value.
    ODObject* pMember = CachedMember(nIndex, pwszKey);
    // Tests the member itself, not what it refers to, and for the exact class. A reference, a
    // derived number or another kind takes the assignment by name below.
    if (pMember != nullptr && typeid(*pMember) == typeid(Ondrel::ODNumber)) {
        static_cast<Ondrel::ODNumber*>(pMember)->SetReal(rValue);
        if (m_pContext->GetException() != nullptr) {
            m_pContext->ClearException();
        }
        return;
    }
    m_pInstance->SetMemberNumber(m_pContext, pwszKey, rValue);
}

void S3DSceneComposer::OndrelInstance::SetInteger(int32_t nIndex, int32_t nValue) {
    Controller::SetInteger(nIndex, nValue);
    if (const char16_t* pwszKey = ScriptKey(nIndex)) {
        m_pInstance->SetMemberInteger(m_pContext, pwszKey, static_cast<int64_t>(nValue));
    }
}

void S3DSceneComposer::OndrelInstance::SetBoolean(int32_t nIndex, bool bValue) {
    Controller::SetBoolean(nIndex, bValue);
    if (const char16_t* pwszKey = ScriptKey(nIndex)) {
        m_pInstance->SetMemberInteger(m_pContext, pwszKey, bValue ? 1 : 0);
    }
}

void S3DSceneComposer::OndrelInstance::SetString(int32_t nIndex, const char16_t* pwszText) {
    // 1. the class
    if (nIndex == m_indexPrototype) {
        // Setting the same name again keeps the instance and its member values. While no class has
        // been found the same name is tried again, so a class that appears later can still be
        // picked up.
        if (m_pClass != nullptr && m_strClassName.CompareText(pwszText) == 0) {
            return;
        }
        // A copy, because pwszText may be the pointer GetString gave out from m_strClassName,
        // which is reassigned below.
        const SString strName(pwszText);
        ItemSerializer* pOwner = GetOwner();
        ScriptEnvironment* pEnvironment =
            pOwner != nullptr ? pOwner->GetScriptEnvironment() : nullptr;
        if (pEnvironment != nullptr && pEnvironment->GetVirtualMachine() != nullptr) {
            m_pClass = pEnvironment->GetVirtualMachine()->FindClass(strName.GetText());
        }
        // The name is kept even if no class was found, so GetString still answers it.
        m_strClassName.Assign(strName);
        Instantiate();
        return;
    }
    const char16_t* pwszKey = ScriptKey(nIndex);
    // 2. a name of the member's choice list
    if (const NamedValue* pList = GetChoiceList(nIndex); pList != nullptr && pwszKey != nullptr) {
        int32_t iFound = -1;
        // iFound tells an unknown name from one whose number is 0. An unknown name leaves the
        // member as it was.
        const int64_t nValue = SSystem::vslLookupEnumValue(pList, pwszText, 0, &iFound);
        if (iFound >= 0) {
            m_pInstance->SetMemberInteger(m_pContext, pwszKey, nValue);
        }
        return;
    }
    // 3. a text member: the script object, then the sequencer
    if (pwszKey != nullptr) {
        const SString strText(pwszText);
        m_pInstance->SetMemberString(m_pContext, pwszKey, strText.GetText());
        if (Sequencer* p = GetOrCreateSequencer(nIndex)) {
            p->SetString(-1, strText.GetText());
        }
        return;
    }
    // 4.
    Controller::SetString(nIndex, pwszText);
}

uint32_t S3DSceneComposer::OndrelInstance::SetValue(int32_t nIndex, const void* pBuffer,
                                                    uint32_t nSize) {
    // The Controller's answer is kept for the case that no script structure takes the value.
    const uint32_t nAnswer = Controller::SetValue(nIndex, pBuffer, nSize);
    MemberRead read;
    if (pBuffer == nullptr || !ReadMember(nIndex, read, false)) {
        return nAnswer;
    }
    uint32_t nWritten = 0;
    if (nSize == 16) {
        if (uint8_t* p = StructureBytes(read.m_pValue, u"Vector2D", kVector2DBytes)) {
            // Copied out with memcpy because the caller's buffer is untyped and need not be
            // aligned for doubles.
            double v[2];
            std::memcpy(v, pBuffer, sizeof(v));
            OndrelWriteFloat(p, 0, v[0]);
            OndrelWriteFloat(p, 1, v[1]);
            nWritten = 16;
        }
    } else if (nSize == 128) {
        if (uint8_t* p = StructureBytes(read.m_pValue, u"Matrix4D", kMatrix4DBytes)) {
            double v[16];
            std::memcpy(v, pBuffer, sizeof(v));
            for (uint32_t i = 0; i < 16; ++i) {
                OndrelWriteFloat(p, i, v[i]);
            }
            nWritten = 128;
        }
    }
    ReleaseRead(read);
    // The size written to the script object goes before the Controller's answer.
    return nWritten != 0 ? nWritten : nAnswer;
}

// ================================================================ choices and pages

bool S3DSceneComposer::OndrelInstance::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    // For the prototype row, walks the virtual machine's elements and offers only those that are
    // structure classes, although SetString accepts whatever FindClass finds. False means that the
    // row has no list to choose from.
    if (nIndex == m_indexPrototype) {
        ItemSerializer* pOwner = GetOwner();
        ScriptEnvironment* pEnvironment =
            pOwner != nullptr ? pOwner->GetScriptEnvironment() : nullptr;
        Ondrel::ODVirtualMachine* pMachine =
            pEnvironment != nullptr ? pEnvironment->GetVirtualMachine() : nullptr;
        ODContext* pContext = pEnvironment != nullptr ? pEnvironment->GetContext() : nullptr;
        if (pMachine == nullptr || pContext == nullptr) {
            return false;
        }
        const int64_t n = pMachine->GetElementCount();
        for (int64_t i = 0; i < n; ++i) {
            ODObject* pValue = pMachine->GetElementAt(pContext, i);
            if (pValue == nullptr) {
                continue;
            }
            ODObject* pTarget = pValue->Dereference();
            if (pTarget != nullptr &&
                vslDynamicCast<ODStructuredPointerClass>(pTarget) != nullptr) {
                if (const char16_t* pwszName = pMachine->GetElementNameAt(i)) {
                    choices.Add(new SString(pwszName));
                }
            }
            // Pairs with GetElementAt for every element, whether it was offered or not.
            pContext->ReleaseObject(pValue);
        }
        return true;
    }
    if (const NamedValue* pList = GetChoiceList(nIndex)) {
        for (const NamedValue* p = pList; p->m_pwszName != nullptr; ++p) {
            choices.Add(new SString(p->m_pwszName));
        }
        return true;
    }
    return false;
}

// Only page 1, the one for the member variables, gets a name here; other pages answer null.
const char16_t* S3DSceneComposer::OndrelInstance::GetPageName(int32_t nPage) {
    return nPage == 1 ? u"メンバ変数" : nullptr;
}

// ================================================================ loader

namespace {
S3DSceneComposer::Controller* NewOndrelInstanceController() {
    return new S3DSceneComposer::OndrelInstance();
}
}  // namespace

// Registers the factory under the same name the constructor gives the Controller. Until this has
// run, the loader does not know the kind from here.
void S3DRegisterComposerScriptKinds(S3DSceneComposer::SimpleLoader& loader) {
    loader.RegisterController(u"ondrel_instance", &NewOndrelInstanceController);
}

}  // namespace MirelGL
