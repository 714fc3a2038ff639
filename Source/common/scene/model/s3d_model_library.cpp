// The texture, material and pose libraries.
#include "common/scene/model/s3d_model_library.h"

#include <typeinfo>
#include <vector>

#include "common/image/mgl_image_object.h"
#include "common/scene/model/files/s3d_model_files.h"
#include "common/scene/model/s3d_name_table.h"
#include "common/system/s_chunk_file.h"
#include "common/scene/pose/s3d_model_pose.h"
#include "common/scene/s3d_resource_collector.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_xml_document.h"

namespace MirelGL {

// Keeps textures, materials and poses under names and answers a look-up from the own table, then
// the parent, then the links. The templates below work on m_parent and m_links, which the three
// classes have in common, so a change there reaches all three. Look-ups and counts recurse through
// the chain without noting visited libraries; they end because LibrarySetParent and LibraryAddLink
// refuse a cycle. Texture and material entries are references that lead to a holder or straight to
// the object, while poses are the table values themselves. The readers fill the same tables that
// the writers walk in name order.
VSL_IMPLEMENT_DYNAMIC(S3DTextureLibrary, "MirelGL::S3DTextureLibrary", SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(S3DMaterialLibrary, "MirelGL::S3DMaterialLibrary", SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(S3DModelPoseLibrary, "MirelGL::S3DModelPoseLibrary", SSystem::SObject)

namespace {

// Whether the target is reached from the start through parents and links
// (the start itself included). Called under g_csmutexGlobal.
template <class Library>
bool LibraryReaches(Library* pStart, const Library* pTarget) {
    // A worklist takes the place of recursion: the library at the back is taken off and pushes its
    // parent and its links. Libraries already expanded are remembered, so one that is reached by
    // two ways, say as the parent and also through a link, is expanded once.
    std::vector<Library*> pending{pStart};
    std::vector<Library*> seen;
    while (!pending.empty()) {
        Library* p = pending.back();
        pending.pop_back();
        // A library without a parent pushes null, as does an empty link, so the pushes below need
        // no test of their own.
        if (p == nullptr) {
            continue;
        }
        // Tested before the seen list, and the start is the first library taken off, so a library
        // that is offered to itself counts as reached. This is what refuses SetParent and AddLink
        // with the library itself.
        if (p == pTarget) {
            return true;
        }
        bool bSeen = false;
        for (Library* q : seen) {
            bSeen = bSeen || q == p;
        }
        if (bSeen) {
            continue;
        }
        seen.push_back(p);
        pending.push_back(p->m_parent.Get());
        for (uint32_t i = 0; i < p->m_links.GetLength(); ++i) {
            const auto* pLink = p->m_links.GetAt(i);
            if (pLink != nullptr) {
                pending.push_back(pLink->Get());
            }
        }
    }
    return false;
}

template <class Library>
bool LibrarySetParent(Library* pThis, Library* pParent) {
    // The lock spans both the walk and the change. Were it released in between, one thread could
    // make A the parent of B while another makes B the parent of A; both checks would pass and the
    // recursive look-ups would no longer end.
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    // The present parent is accepted again without a walk. Null does not leave here: it skips the
    // cycle test as well and clears the parent below.
    if (pParent == pThis->m_parent.Get() && pParent != nullptr) {
        return true;
    }
    // The walk starts at the candidate and looks for this library. When A is already the parent of
    // B, A.SetParent(B) visits B, then A, finds A and is refused before m_parent is touched.
    if (pParent != nullptr && LibraryReaches(pParent, pThis)) {
        return false;
    }
    pThis->m_parent.SetObject(pParent);
    return true;
}

template <class Library>
bool LibraryAddLink(Library* pThis, Library* pLink) {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    // Only null and a cycle are refused. A library that is already linked, or that is also the
    // parent, is taken once more, and its entries then count again in GetTextureCount.
    if (pLink == nullptr || LibraryReaches(pLink, pThis)) {
        return false;
    }
    auto* pReference = new SSystem::SSmartReference<Library>(pLink);
    const uint32_t nOld = pThis->m_links.GetLength();
    pThis->m_links.Add(pReference);
    // Success is read from the length. If the array did not grow by one, no slot holds the new
    // reference and it has to be deleted here.
    if (pThis->m_links.GetLength() != nOld + 1) {
        delete pReference;
        return false;
    }
    return true;
}

// The library of a link slot, or null.
template <class Library>
Library* LibraryLinkAt(const SSystem::SObjectArray<SSystem::SSmartReference<Library>>& links,
                       uint32_t i) {
    const auto* p = links.GetAt(i);
    return p != nullptr ? p->Get() : nullptr;
}

// The object of a table entry of a given kind (through its holder; the
// holder's own kind test would forward to the held object, this goes
// there directly).
template <class T, class Table>
T* LibraryEntryObject(const Table& table, uint32_t i) {
    const auto* pElement = table.GetAt(i);
    if (pElement == nullptr || pElement->m_value == nullptr) {
        return nullptr;
    }
    SSystem::SObject* pTarget = pElement->m_value->GetTarget();
    // The exact type is compared, so just a plain SSmartObject is unwrapped. Entries made by
    // AddTexture and AddMaterial come this way; those of AddMaterialReference target the material
    // itself and go to the last line.
    if (pTarget != nullptr && typeid(*pTarget) == typeid(SSystem::SSmartObject)) {
        return vslDynamicCast<T>(static_cast<SSystem::SSmartObject*>(pTarget)->GetObject());
    }
    return vslDynamicCast<T>(pTarget);
}

// Removes every own entry of the exact name.
template <class Table>
void LibraryRemoveName(Table& table, const char16_t* pwszName) {
    if (pwszName == nullptr) {
        return;
    }
    // The name is searched again after each removal, since the positions behind the removed entry
    // move up. With three entries of the name the body runs three times, and the fourth search
    // ends the loop.
    for (int32_t i = table.FindIndex(pwszName); i >= 0; i = table.FindIndex(pwszName)) {
        table.RemoveAt(static_cast<uint32_t>(i));
    }
}

}  // namespace

// ------------------------------------------------------------ textures

S3DTextureLibrary::S3DTextureLibrary() = default;

// This is the order in which the members would be destroyed anyway, the reverse of their
// declaration. Their own destructors then meet arrays that are already empty.
S3DTextureLibrary::~S3DTextureLibrary() {
    m_links.SetLength(0);
    m_links.FreeStorage();
    m_parent.Detach();
    m_textures.RemoveAll();
}

// The first image found wins, so a name in this library hides the same name in the parent, and one
// in the parent hides it in the links. The flag is passed on as false: a parent or link searches
// its own chain in turn.
MGLImageObject* S3DTextureLibrary::FindTexture(const char16_t* pwszName, bool bLocalOnly) {
    if (pwszName == nullptr) {
        return nullptr;
    }
    const int32_t i = m_textures.FindIndex(pwszName);
    if (i >= 0) {
        MGLImageObject* pImage =
            LibraryEntryObject<MGLImageObject>(m_textures, static_cast<uint32_t>(i));
        // An entry without an image, or with an object of another kind, does not end the search;
        // the parent and the links still get their turn.
        if (pImage != nullptr) {
            return pImage;
        }
    }
    if (bLocalOnly) {
        return nullptr;
    }
    if (S3DTextureLibrary* pParent = m_parent.Get()) {
        if (MGLImageObject* pImage = pParent->FindTexture(pwszName, false)) {
            return pImage;
        }
    }
    for (uint32_t k = 0; k < m_links.GetLength(); ++k) {
        if (S3DTextureLibrary* pLink = LibraryLinkAt(m_links, k)) {
            if (MGLImageObject* pImage = pLink->FindTexture(pwszName, false)) {
                return pImage;
            }
        }
    }
    return nullptr;
}

// The inverse of GetTexture: the first position in the chain at which this very image stands. An
// image that also has an alias therefore answers with the lower of its positions.
int32_t S3DTextureLibrary::IndexOfTexture(MGLImageObject* pImage) {
    if (pImage == nullptr) {
        return -1;
    }
    const uint32_t nOwn = m_textures.GetLength();
    for (uint32_t i = 0; i < nOwn; ++i) {
        if (LibraryEntryObject<MGLImageObject>(m_textures, i) == pImage) {
            return static_cast<int32_t>(i);
        }
    }
    // Counts the positions already passed. With 3 own entries, a parent of 2 and a link that has
    // the image at its position 1, n goes from 3 to 5 and the answer is 6.
    int64_t n = nOwn;
    if (S3DTextureLibrary* pParent = m_parent.Get()) {
        const int32_t p = pParent->IndexOfTexture(pImage);
        if (p >= 0) {
            return static_cast<int32_t>(n + p);
        }
        n += pParent->GetTextureCount();
    }
    for (uint32_t k = 0; k < m_links.GetLength(); ++k) {
        if (S3DTextureLibrary* pLink = LibraryLinkAt(m_links, k)) {
            const int32_t p = pLink->IndexOfTexture(pImage);
            if (p >= 0) {
                return static_cast<int32_t>(n + p);
            }
            n += pLink->GetTextureCount();
        }
    }
    return -1;
}

// Counts table slots, not images: empty entries and aliases are included, and a library reached by
// two ways is counted twice. IndexOfTexture, GetTextureName and GetTexture take their offsets from
// this count, so the four have to change together.
uint32_t S3DTextureLibrary::GetTextureCount() {
    uint32_t n = m_textures.GetLength();
    if (S3DTextureLibrary* pParent = m_parent.Get()) {
        n += pParent->GetTextureCount();
    }
    for (uint32_t k = 0; k < m_links.GetLength(); ++k) {
        if (S3DTextureLibrary* pLink = LibraryLinkAt(m_links, k)) {
            n += pLink->GetTextureCount();
        }
    }
    return n;
}

// The text comes from the entry's own string, so it should not be kept beyond the removal of that
// entry.
const char16_t* S3DTextureLibrary::GetTextureName(int32_t nIndex) {
    if (nIndex < 0) {
        return nullptr;
    }
    const uint32_t nOwn = m_textures.GetLength();
    if (static_cast<uint32_t>(nIndex) < nOwn) {
        const auto* pElement = m_textures.GetAt(static_cast<uint32_t>(nIndex));
        return pElement != nullptr ? pElement->m_strName.GetText() : nullptr;
    }
    // The position left after the own entries. With 3 own entries, a parent of 2 and a link of 4,
    // index 6 becomes 3, which is past the parent, then 1, and the link is asked for its position
    // 1.
    int64_t i = int64_t{nIndex} - nOwn;
    if (S3DTextureLibrary* pParent = m_parent.Get()) {
        const uint32_t nCount = pParent->GetTextureCount();
        if (i < nCount) {
            return pParent->GetTextureName(static_cast<int32_t>(i));
        }
        i -= nCount;
    }
    for (uint32_t k = 0; k < m_links.GetLength(); ++k) {
        if (S3DTextureLibrary* pLink = LibraryLinkAt(m_links, k)) {
            const uint32_t nCount = pLink->GetTextureCount();
            if (i < nCount) {
                return pLink->GetTextureName(static_cast<int32_t>(i));
            }
            i -= nCount;
        }
    }
    return nullptr;
}

// Null means either that the index lies outside the chain or that the entry there has no image. A
// caller that walks the positions has to go on after a null, as EnumerateTextures does.
MGLImageObject* S3DTextureLibrary::GetTexture(int32_t nIndex) {
    if (nIndex < 0) {
        return nullptr;
    }
    const uint32_t nOwn = m_textures.GetLength();
    if (static_cast<uint32_t>(nIndex) < nOwn) {
        return LibraryEntryObject<MGLImageObject>(m_textures, static_cast<uint32_t>(nIndex));
    }
    // The same steps as in GetTextureName. Both have to visit the parent and the links in one
    // order, or a position would give the name of one texture and the image of another.
    int64_t i = int64_t{nIndex} - nOwn;
    if (S3DTextureLibrary* pParent = m_parent.Get()) {
        const uint32_t nCount = pParent->GetTextureCount();
        if (i < nCount) {
            return pParent->GetTexture(static_cast<int32_t>(i));
        }
        i -= nCount;
    }
    for (uint32_t k = 0; k < m_links.GetLength(); ++k) {
        if (S3DTextureLibrary* pLink = LibraryLinkAt(m_links, k)) {
            const uint32_t nCount = pLink->GetTextureCount();
            if (i < nCount) {
                return pLink->GetTexture(static_cast<int32_t>(i));
            }
            i -= nCount;
        }
    }
    return nullptr;
}

// The image goes into a holder, and the entry refers to the holder. AddTextureAlias shares this
// holder, which is how one image can stand under several names.
int S3DTextureLibrary::AddTexture(const char16_t* pwszName, MGLImageObject* pImage) {
    auto* pHolder = new SSystem::SSmartObject(pImage);
    auto* pReference = new SSystem::SSyncReference(pHolder);
    return s3dInsertBeforeEqual(m_textures, pwszName, pReference) >= 0 ? 0 : 1;
}

int S3DTextureLibrary::AddTextureAlias(const char16_t* pwszName, const char16_t* pwszExisting) {
    // The search gives the place where the name belongs in the sorted table, whether or not it is
    // there. So the position is checked against the length and the name is compared before the
    // entry is used.
    const int32_t i = s3dLowerNameIndex(m_textures, pwszExisting != nullptr ? pwszExisting : u"");
    if (i < 0 || static_cast<uint32_t>(i) >= m_textures.GetLength() ||
        m_textures.GetAt(static_cast<uint32_t>(i))
                ->m_strName.CompareText(pwszExisting != nullptr ? pwszExisting : u"") != 0) {
        return 1;
    }
    SSystem::SSyncReference* pExisting = m_textures.GetAt(static_cast<uint32_t>(i))->m_value;
    if (pExisting == nullptr || pExisting->GetTarget() == nullptr) {
        return 1;
    }
    // The new reference takes the target of the old entry, which is the holder and not the image
    // inside it. Neither entry depends on the other, so either name may be removed first.
    auto* pReference = new SSystem::SSyncReference(pExisting->GetTarget());
    return s3dInsertBeforeEqual(m_textures, pwszName, pReference) >= 0 ? 0 : 1;
}

void S3DTextureLibrary::RemoveTexture(const char16_t* pwszName) {
    LibraryRemoveName(m_textures, pwszName);
}

void S3DTextureLibrary::RemoveAllTextures() {
    m_textures.RemoveAll();
    // The count starts again only together with an emptied table. RemoveTexture leaves it as it
    // is, so taking textures out one by one does not lower it.
    m_nDecodedPixels = 0;
}

bool S3DTextureLibrary::SetParent(S3DTextureLibrary* pParent) {
    return LibrarySetParent(this, pParent);
}

S3DTextureLibrary* S3DTextureLibrary::GetParent() const {
    return m_parent.Get();
}

bool S3DTextureLibrary::AddLink(S3DTextureLibrary* pLibrary) {
    return LibraryAddLink(this, pLibrary);
}

int S3DTextureLibrary::EnumerateTextures(S3DResourceCollector* pCollector) {
    if (pCollector == nullptr) {
        return 0;
    }
    // The count is taken once, before the loop. An image with two names, or in a library reached
    // by two ways, is handed to the collector once for each of its positions.
    const uint32_t n = GetTextureCount();
    for (uint32_t i = 0; i < n; ++i) {
        if (MGLImageObject* pImage = GetTexture(static_cast<int32_t>(i))) {
            pCollector->CollectImage(pImage, 10, 0);
        }
    }
    return 0;
}

// ------------------------------------------------------------ materials

S3DMaterialLibrary::S3DMaterialLibrary() = default;

S3DMaterialLibrary::~S3DMaterialLibrary() {
    m_links.SetLength(0);
    m_links.FreeStorage();
    m_parent.Detach();
    m_materials.RemoveAll();
}

S3DMaterial* S3DMaterialLibrary::FindMaterial(const char16_t* pwszName, bool) {
    if (pwszName == nullptr) {
        return nullptr;
    }
    const int32_t i = m_materials.FindIndex(pwszName);
    // As in FindTexture, an own entry that yields no material does not stop the search in the
    // parent and the links.
    if (i >= 0) {
        S3DMaterial* pMaterial =
            LibraryEntryObject<S3DMaterial>(m_materials, static_cast<uint32_t>(i));
        if (pMaterial != nullptr) {
            return pMaterial;
        }
    }
    if (S3DMaterialLibrary* pParent = m_parent.Get()) {
        if (S3DMaterial* pMaterial = pParent->FindMaterial(pwszName, false)) {
            return pMaterial;
        }
    }
    for (uint32_t k = 0; k < m_links.GetLength(); ++k) {
        if (S3DMaterialLibrary* pLink = LibraryLinkAt(m_links, k)) {
            if (S3DMaterial* pMaterial = pLink->FindMaterial(pwszName, false)) {
                return pMaterial;
            }
        }
    }
    return nullptr;
}

// Covers the own table alone, unlike IndexOfTexture. A material that FindMaterial took from the
// parent or a link answers -1 here.
int32_t S3DMaterialLibrary::IndexOfMaterial(S3DMaterial* pMaterial) {
    if (pMaterial == nullptr) {
        return -1;
    }
    for (uint32_t i = 0; i < m_materials.GetLength(); ++i) {
        if (LibraryEntryObject<S3DMaterial>(m_materials, i) == pMaterial) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Takes the positions that IndexOfMaterial gives. They follow the sorted names, so adding or
// removing an entry can move the ones behind it.
S3DMaterial* S3DMaterialLibrary::GetOwnMaterial(uint32_t nIndex) {
    return LibraryEntryObject<S3DMaterial>(m_materials, nIndex);
}

int S3DMaterialLibrary::AddMaterial(const char16_t* pwszName, S3DMaterial* pMaterial) {
    // This holder is what makes the entry an owning one; LibraryEntryObject unwraps it again on
    // each access.
    auto* pHolder = new SSystem::SSmartObject(pMaterial);
    auto* pReference = new SSystem::SSyncReference(pHolder);
    return s3dInsertBeforeEqual(m_materials, pwszName, pReference) >= 0 ? 0 : 1;
}

int S3DMaterialLibrary::AddMaterialReference(const char16_t* pwszName, S3DMaterial* pMaterial) {
    // The reference targets the material directly, without a holder. Both kinds of entry may stand
    // in one table, and the look-ups treat them alike.
    auto* pReference = new SSystem::SSyncReference(pMaterial);
    return s3dInsertBeforeEqual(m_materials, pwszName, pReference) >= 0 ? 0 : 1;
}

void S3DMaterialLibrary::RemoveMaterial(const char16_t* pwszName) {
    LibraryRemoveName(m_materials, pwszName);
}

void S3DMaterialLibrary::RemoveAllMaterials() {
    m_materials.RemoveAll();
}

bool S3DMaterialLibrary::SetParent(S3DMaterialLibrary* pParent) {
    return LibrarySetParent(this, pParent);
}

S3DMaterialLibrary* S3DMaterialLibrary::GetParent() const {
    return m_parent.Get();
}

bool S3DMaterialLibrary::AddLink(S3DMaterialLibrary* pLibrary) {
    return LibraryAddLink(this, pLibrary);
}

int S3DMaterialLibrary::ReadXML(SSystem::SXMLDocument* pElement,
                                S3DTextureLibraryReferencer* pReferencer) {
    if (pElement == nullptr) {
        return 0;
    }
    // Each child adds an entry. One whose id is already in the table goes in front of the older
    // entry, so reading a section twice doubles its entries and does not replace them.
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i) {
        SSystem::SXMLDocument* pChild = pElement->GetChildAt(i);
        if (pChild == nullptr || pChild->GetTag().CompareText(u"material") != 0) {
            continue;
        }
        // the name as the table keeps it: the text up to its first 0 unit
        const SSystem::SString id = pChild->GetAttribute(u"id");
        if (id.GetText()[0] == 0) {
            continue;
        }
        auto* pMaterial = new S3DMaterial();
        // the result is not looked at: what the material read stays
        pMaterial->ReadXML(pChild, pReferencer);
        // From here on the material belongs to the table, or is already deleted if no entry could
        // be made, so it must not be used after this call.
        AddMaterial(id.GetText(), pMaterial);
    }
    return 0;
}

int S3DMaterialLibrary::WriteXML(SSystem::SXMLDocument* pElement,
                                 S3DTextureLibraryReferencer* pReferencer) {
    if (pElement == nullptr) {
        return 0;
    }
    // Just the own entries are written, in name order. Materials that are visible through the
    // parent or a link are not part of this section.
    for (uint32_t i = 0; i < m_materials.GetLength(); ++i) {
        const S3DMaterial* pMaterial = LibraryEntryObject<S3DMaterial>(m_materials, i);
        if (pMaterial == nullptr) {
            continue;
        }
        auto* pChild = new SSystem::SXMLDocument();
        pChild->SetNodeType(SSystem::SXMLDocument::nodeElement);
        pChild->SetTag(u"material");
        pChild->SetAttribute(u"id", m_materials.GetAt(i)->m_strName.GetText());
        pMaterial->WriteXML(pChild, pReferencer);
        pElement->AppendChild(pChild);
    }
    return 0;
}

// ------------------------------------------------------------ poses

S3DModelPoseLibrary::S3DModelPoseLibrary() = default;

S3DModelPoseLibrary::~S3DModelPoseLibrary() {
    m_links.SetLength(0);
    m_links.FreeStorage();
    m_parent.Detach();
    m_poses.RemoveAll();
}

S3DModelPose* S3DModelPoseLibrary::FindPose(const char16_t* pwszName, bool bLocalOnly) {
    if (pwszName == nullptr) {
        return nullptr;
    }
    // The table value is the pose itself, so there is no holder to unwrap. A pose handed out here
    // must not be used after RemovePose or RemoveAllPoses has deleted it.
    if (S3DModelPose* pPose = m_poses.Lookup(pwszName)) {
        return pPose;
    }
    if (bLocalOnly) {
        return nullptr;
    }
    if (S3DModelPoseLibrary* pParent = m_parent.Get()) {
        if (S3DModelPose* pPose = pParent->FindPose(pwszName, false)) {
            return pPose;
        }
    }
    for (uint32_t k = 0; k < m_links.GetLength(); ++k) {
        if (S3DModelPoseLibrary* pLink = LibraryLinkAt(m_links, k)) {
            if (S3DModelPose* pPose = pLink->FindPose(pwszName, false)) {
                return pPose;
            }
        }
    }
    return nullptr;
}

const char16_t* S3DModelPoseLibrary::FindPoseName(const S3DModelPose* pPose, bool bLocalOnly) {
    if (pPose == nullptr) {
        return nullptr;
    }
    // A walk from the front, because the table is sorted by name and not by pose. The parent and
    // the links follow in the same order as in FindPose.
    for (uint32_t i = 0; i < m_poses.GetLength(); ++i) {
        const auto* pElement = m_poses.GetAt(i);
        if (pElement != nullptr && pElement->m_value == pPose) {
            return pElement->m_strName.GetText();
        }
    }
    if (bLocalOnly) {
        return nullptr;
    }
    if (S3DModelPoseLibrary* pParent = m_parent.Get()) {
        if (const char16_t* pwsz = pParent->FindPoseName(pPose, false)) {
            return pwsz;
        }
    }
    for (uint32_t k = 0; k < m_links.GetLength(); ++k) {
        if (S3DModelPoseLibrary* pLink = LibraryLinkAt(m_links, k)) {
            if (const char16_t* pwsz = pLink->FindPoseName(pPose, false)) {
                return pwsz;
            }
        }
    }
    return nullptr;
}

// The pose is taken over in either case, so a caller must not delete it after a 1. ReadXML counts
// on this and does not look at the result.
int S3DModelPoseLibrary::AddPose(const char16_t* pwszName, S3DModelPose* pPose) {
    return s3dInsertBeforeEqual(m_poses, pwszName, pPose) >= 0 ? 0 : 1;
}

void S3DModelPoseLibrary::RemovePose(const char16_t* pwszName) {
    if (pwszName == nullptr) {
        return;
    }
    // One entry goes with each call, where RemoveTexture and RemoveMaterial repeat the search
    // until the name is gone.
    const int32_t i = m_poses.FindIndex(pwszName);
    if (i >= 0) {
        m_poses.RemoveAt(static_cast<uint32_t>(i));
    }
}

void S3DModelPoseLibrary::RemoveAllPoses() {
    m_poses.RemoveAll();
}

bool S3DModelPoseLibrary::SetParent(S3DModelPoseLibrary* pParent) {
    return LibrarySetParent(this, pParent);
}

S3DModelPoseLibrary* S3DModelPoseLibrary::GetParent() const {
    return m_parent.Get();
}

bool S3DModelPoseLibrary::AddLink(S3DModelPoseLibrary* pLibrary) {
    return LibraryAddLink(this, pLibrary);
}

// The "poses   " section: a "strings " chunk of the pose names, then one
// "pose    " chunk per pose, the i-th pose chunk belonging to the i-th name.
int S3DModelPoseLibrary::ReadChunks(SSystem::SChunkFile* pFile) {
    // Until the names chunk is open nothing changes: a null file or a missing chunk answers 1 and
    // the present poses stay. After RemoveAll the old poses are gone, even if none of the new ones
    // can be read.
    if (pFile == nullptr || pFile->DescendChunk("strings ") != 0) {
        return 1;
    }
    S3DStringList names;
    s3dReadChunkStrings(names, pFile);
    pFile->AscendChunk();
    m_poses.RemoveAll();
    // The depth of the section itself, taken after the names chunk is closed. The loop returns to
    // this level after each child.
    const uint32_t nDepth = pFile->GetDepth();
    uint32_t i = 0;
    while (pFile->DescendChunk(nullptr) == 0) {
        if (SSystem::SChunkFile::MatchChunkId(pFile->GetCurrentRecord()->m_tag, "pose    ")) {
            const SSystem::SString* pName = i < names.GetLength() ? names.GetAt(i) : nullptr;
            // Counted for each pose chunk, also for one that has no name or fails to read, because
            // names and chunks are paired by position. If the second of the poses A, B and C
            // fails, the third still becomes C.
            ++i;
            if (pName != nullptr) {
                auto* pPose = new S3DModelPose();
                if (pPose->ReadPoseChunks(pFile) != 0) {
                    delete pPose;
                } else {
                    s3dInsertBeforeEqual(m_poses, pName->GetText(), pPose);
                }
            }
        }
        // Closes the chunk just visited and any inner ones that the pose reader left open, for
        // instance after an error. Without this the next DescendChunk would go on inside the old
        // chunk. Chunks with another tag are skipped in the same way.
        while (pFile->GetDepth() > nDepth) {
            pFile->AscendChunk();
        }
    }
    return 0;
}

int S3DModelPoseLibrary::WriteChunks(SSystem::SChunkFile* pFile) {
    if (pFile == nullptr) {
        return 1;
    }
    S3DStringList names;
    // Names are gathered just from entries that have a pose, the same ones the second loop writes.
    // The reader pairs them by position, so a name without its chunk would shift all the names
    // after it.
    for (uint32_t i = 0; i < m_poses.GetLength(); ++i) {
        const auto* pEntry = m_poses.GetAt(i);
        if (pEntry != nullptr && pEntry->m_value != nullptr) {
            names.Add(new SSystem::SString(pEntry->m_strName));
        }
    }
    if (pFile->DescendChunk("strings ") != 0) {
        return 1;
    }
    // Results are joined by or, so a pose that fails does not keep the later ones from being
    // written. A chunk that cannot be opened ends the work at once.
    int nResult = s3dWriteChunkStrings(pFile, names);
    nResult |= pFile->AscendChunk();
    for (uint32_t i = 0; i < m_poses.GetLength(); ++i) {
        S3DModelPose* pPose = m_poses.GetAt(i)->m_value;
        if (pPose == nullptr) {
            continue;
        }
        if (pFile->DescendChunk("pose    ") != 0) {
            return 1;
        }
        nResult |= pPose->WritePoseChunks(pFile);
        nResult |= pFile->AscendChunk();
    }
    return nResult != 0 ? 1 : 0;
}

int S3DModelPoseLibrary::ReadXML(SSystem::SXMLDocument* pElement) {
    // Stands before the null test on purpose of the result: with no section the library ends up
    // without own poses, where the material reader would keep its entries.
    m_poses.RemoveAll();
    if (pElement == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i) {
        SSystem::SXMLDocument* pChild = pElement->GetChildAt(i);
        if (pChild == nullptr || pChild->GetTag().CompareText(u"pose") != 0) {
            continue;
        }
        const SSystem::SString* pId = pChild->FindAttribute(u"id");
        // A missing id skips the child, but an empty one is accepted here; the material reader
        // skips an empty id.
        if (pId == nullptr) {
            continue;
        }
        auto* pPose = new S3DModelPose();
        if (pPose->ReadXML(*pChild) == 0) {
            AddPose(pId->GetText(), pPose);
        } else {
            delete pPose;
        }
    }
    return 0;
}

int S3DModelPoseLibrary::WriteXML(SSystem::SXMLDocument* pElement) {
    if (pElement == nullptr) {
        return 0;
    }
    // The chain is not followed, so a pose that is visible through the parent or a link is not
    // stored here.
    for (uint32_t i = 0; i < m_poses.GetLength(); ++i) {
        const auto* pElementEntry = m_poses.GetAt(i);
        if (pElementEntry == nullptr || pElementEntry->m_value == nullptr) {
            continue;
        }
        auto* pChild = new SSystem::SXMLDocument();
        pChild->SetNodeType(SSystem::SXMLDocument::nodeElement);
        pChild->SetTag(u"pose");
        pChild->SetAttribute(u"id", pElementEntry->m_strName.GetText());
        pElementEntry->m_value->WriteXML(*pChild);
        pElement->AppendChild(pChild);
    }
    return 0;
}

}  // namespace MirelGL
