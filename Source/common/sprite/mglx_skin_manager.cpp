/*
 * Loads a skin archive, keeps its images, sounds, styles and pages by id, and copies pieces of
 * skin images into a target image. ReadSkinFile drops the previous skin, then ReadArchive parses
 * the index and either builds each resource at once or stores its declaration and raw bytes. In
 * the second case GetResource builds the object on first request and caches it in the same
 * resource map. ParseImageReference turns text into an image and an optional rectangle, which
 * MGLSkinPieceCopier then takes: each reference goes through Prepare first and Copy afterwards,
 * and the pixel locks last until the copier is destroyed.
 */
#include "common/sprite/mglx_skin_manager.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/environment/mgl_archive_file.h"
#include "common/media/audio/mgl_audio_player.h"
#include "common/image/mgl_image.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_string_parser.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLResourceManager, "MirelGL::MGLResourceManager",
                      MirelGL::MGLObject)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSkinManager, "MirelGL::MGLSkinManager",
                      MirelGL::MGLResourceManager)

namespace MirelGL {

const bool g_bResourceManagerRegistered = MGLRegisterObjectClass<MGLResourceManager>();
const bool g_bSkinManagerRegistered = MGLRegisterObjectClass<MGLSkinManager>();

namespace {

// The largest coordinate or size an image reference may carry.
constexpr int64_t kSkinRefMaxCoordinate = 32768;

// Children of an XML node can also be text or other non-element nodes; the loops over the index
// use this test to pass over them. Null is accepted and gives false.
bool IsSkinElement(const SSystem::SXMLDocument* p) {
    return p != nullptr && p->GetNodeType() == SSystem::SXMLDocument::nodeElement;
}

// The first element child of that name, or null.
SSystem::SXMLDocument* SkinFirstChild(const SSystem::SXMLDocument* pParent,
                                      const char16_t* pwszTag) {
    // Direct children only, in document order; a second child with the same tag is ignored. The
    // parent must not be null.
    for (uint32_t i = 0; i < pParent->GetChildCount(); ++i) {
        SSystem::SXMLDocument* p = pParent->GetChildAt(i);
        if (IsSkinElement(p) && p->GetTag().CompareText(pwszTag) == 0) {
            return p;
        }
    }
    return nullptr;
}

// The whole of a file from its position into a new byte buffer; null when
// it holds more than nLimit bytes or is cut short.
SSystem::SByteBuffer* SkinReadWhole(SSystem::SFileInterface* pFile, uint64_t nLimit) {
    const uint64_t nLength = pFile->GetLength();
    const uint64_t nPosition = pFile->GetPosition();
    // The first test must come first: with the position past the end, the unsigned subtraction
    // would wrap to a huge count. The last one protects the narrowing to 32 bits below, whatever
    // limit the caller gives.
    if (nLength < nPosition || nLength - nPosition > nLimit || nLength - nPosition > 0xFFFFFFFFu) {
        return nullptr;
    }
    auto* pBuffer = new SSystem::SByteBuffer();
    const auto nCount = static_cast<uint32_t>(nLength - nPosition);
    // Nothing left to read is not a failure: the result is then an empty buffer, not null.
    if (nCount != 0 && pBuffer->ReadFromFile(pFile, nCount) != nCount) {
        delete pBuffer;
        return nullptr;
    }
    return pBuffer;
}

}  // namespace

// ------------------------------------------------------------ MGLSkinImageRef

MGLSize MGLSkinImageRef::GetSize() const {
    if (pRect != nullptr) {
        return MGLSize{pRect->width, pRect->height};
    }
    return pImage != nullptr ? pImage->GetImageSize() : MGLSize{0, 0};
}

// ------------------------------------------------------------ MGLResourceManager

MGLResourceManager::~MGLResourceManager() {
    m_mapResource.RemoveAll();
}

// Takes ownership of the object in every case, so the caller must not delete it afterwards:
// without an id it is destroyed here. A null object means that the id is to be removed.
int MGLResourceManager::AddResource(const char16_t* pwszID, SSystem::SObject* pObject) {
    if (pwszID == nullptr) {
        delete pObject;
        return 0;
    }
    if (pObject == nullptr) {
        return RemoveResource(pwszID);
    }
    m_mapResource.SetAt(pwszID, pObject);
    return 0;
}

int MGLResourceManager::RemoveResource(const char16_t* pwszID) {
    if (pwszID == nullptr) {
        return 0;
    }
    const int32_t i = m_mapResource.FindIndex(pwszID);
    if (i >= 0) {
        m_mapResource.RemoveAt(static_cast<uint32_t>(i));
    }
    return 0;
}

void MGLResourceManager::RemoveAllResources() {
    m_mapResource.RemoveAll();
}

void MGLResourceManager::CleanupResource() {
    // Runs from the end so that removing entry i does not shift the entries still to be visited;
    // the test before the decrement also makes an empty map end at once.
    for (uint32_t i = m_mapResource.GetLength(); i-- > 0;) {
        auto* pElement = m_mapResource[i];
        SSystem::SObject* p = pElement != nullptr ? pElement->m_value : nullptr;
        // An object that no synchronised reference points to counts as unused. Code that keeps a
        // bare pointer to a resource does not protect it from this.
        if (p == nullptr || p->GetFirstReference() == nullptr) {
            m_mapResource.RemoveAt(i);
        }
    }
}

SSystem::SObject* MGLResourceManager::GetResource(const char16_t* pwszID) {
    return pwszID != nullptr ? m_mapResource.Lookup(pwszID) : nullptr;
}

MGLImageObject* MGLResourceManager::GetImage(const char16_t* pwszID) {
    return vslDynamicCast<MGLImageObject>(GetResource(pwszID));
}

MGLAudioPlayer* MGLResourceManager::GetAudioPlayer(const char16_t* pwszID) {
    return vslDynamicCast<MGLAudioPlayer>(GetResource(pwszID));
}

// ------------------------------------------------------------ MGLSkinManager

MGLSkinManager::~MGLSkinManager() {
    m_mapRsrcDecl.RemoveAll();
    m_mapRsrcData.RemoveAll();
    m_mapStyle.RemoveAll();
    m_mapPage.RemoveAll();
    SSystem::SCriticalSectionLock lock(m_csResource);
    m_mapResource.RemoveAll();
}

int MGLSkinManager::AddResource(const char16_t* pwszID, SSystem::SObject* pObject) {
    SSystem::SCriticalSectionLock lock(m_csResource);
    return MGLResourceManager::AddResource(pwszID, pObject);
}

int MGLSkinManager::RemoveResource(const char16_t* pwszID) {
    SSystem::SCriticalSectionLock lock(m_csResource);
    return MGLResourceManager::RemoveResource(pwszID);
}

void MGLSkinManager::RemoveAllResources() {
    SSystem::SCriticalSectionLock lock(m_csResource);
    MGLResourceManager::RemoveAllResources();
}

void MGLSkinManager::CleanupResource() {
    SSystem::SCriticalSectionLock lock(m_csResource);
    MGLResourceManager::CleanupResource();
}

// Looks in the cache first and builds a deferred resource only on a miss, all under one lock, so
// two threads asking for the same id do not build it twice. The chain is id to declaration, its
// "src" to the stored bytes, and those to CreateResource. A failed build is not remembered and is
// tried again at the next request.
SSystem::SObject* MGLSkinManager::GetResource(const char16_t* pwszID) {
    if (pwszID == nullptr) {
        return nullptr;
    }
    SSystem::SCriticalSectionLock lock(m_csResource);
    if (SSystem::SObject* p = m_mapResource.Lookup(pwszID)) {
        return p;
    }
    SSystem::SXMLDocument* pElement = m_mapRsrcDecl.Lookup(pwszID);
    if (pElement == nullptr) {
        return nullptr;
    }
    const SSystem::SString* pSource = pElement->FindAttribute(u"src");
    SSystem::SByteBuffer* pData =
        pSource != nullptr ? m_mapRsrcData.Lookup(pSource->GetText()) : nullptr;
    if (pData == nullptr) {
        return nullptr;
    }
    // The bytes stay in the map after use, and an earlier build may have left the position at
    // their end: the same id after a cleanup, or another id with the same "src".
    pData->Seek(0, SSystem::SFILE_SEEK_BEGIN);
    SSystem::SObject* pObject = CreateResource(pElement, pData);
    if (pObject != nullptr) {
        // The base version is called directly because the lock is already held here.
        MGLResourceManager::AddResource(pwszID, pObject);
        // (A failed store deletes the object.)
        pObject = m_mapResource.Lookup(pwszID);
    }
    return pObject;
}

MGLImageObject* MGLSkinManager::GetImage(const char16_t* pwszID) {
    return vslDynamicCast<MGLImageObject>(GetResource(pwszID));
}

MGLAudioPlayer* MGLSkinManager::GetAudioPlayer(const char16_t* pwszID) {
    return vslDynamicCast<MGLAudioPlayer>(GetResource(pwszID));
}

int MGLSkinManager::LoadSkinFile(const SSystem::SString& strPath, bool fStaticRsrc) {
    // When the file cannot be opened the current skin stays loaded, as ReadSkinFile, which empties
    // the manager, is not reached.
    SSystem::SFileInterface* pFile = SSystem::vslOpenFile(strPath.GetText(), kSkinOpenMode);
    if (pFile == nullptr) {
        return 1;
    }
    const int nResult = ReadSkinFile(pFile, fStaticRsrc);
    delete pFile;
    return nResult;
}

int MGLSkinManager::ReadSkinFile(SSystem::SFileInterface* pFile, bool fStaticRsrc) {
    // The old skin goes before anything is checked, so every failure below leaves the manager
    // without one.
    RemoveSkinResource();
    if (pFile == nullptr) {
        return 1;
    }
    if (pFile->IsSeekable()) {
        return ReadArchive(pFile, fStaticRsrc);
    }
    // A stream that cannot seek is read into memory first, up to the cap.
    SSystem::SSmartBuffer memory;
    // The cap stops one short of the 32-bit maximum so that cap + 1 still fits the count returned
    // by the read.
    const uint64_t nCap = std::min<uint64_t>(m_nMaxUnseekableBytes, 0xFFFFFFFEu);
    // Asking for one byte more than allowed tells a stream that just fits from one that is too
    // long. With a cap of 100, 101 bytes are requested; 100 or fewer are accepted and 101 are
    // refused.
    const uint32_t nRead = memory.FillFromStream(pFile, static_cast<int64_t>(nCap) + 1);
    if (nRead > nCap) {
        return 1;
    }
    memory.Seek(0, SSystem::SFILE_SEEK_BEGIN);
    return ReadArchive(&memory, fStaticRsrc);
}

// Returns 1 when the archive, its index or the "skin" element is unusable; a single bad resource
// entry is only skipped and the result is still 0. What is kept from the index is copied, because
// both the document and the archive end with this call.
int MGLSkinManager::ReadArchive(SSystem::SFileInterface* pFile, bool fStaticRsrc) {
    Orvix::MGLArchiveFile archive;
    if (archive.Open(pFile, false, kSkinOpenMode, nullptr) != 0) {
        return 1;
    }
    SSystem::SXMLDocument document;
    {
        std::unique_ptr<SSystem::SFileInterface> pIndex(
            archive.NewOpen(u"system.inf", kSkinOpenMode));
        // The length is tested before the read, so an oversized index is turned away without a
        // buffer being allocated for it.
        if (pIndex == nullptr || pIndex->GetLength() > kMaxIndexBytes) {
            return 1;
        }
        std::unique_ptr<SSystem::SByteBuffer> pBytes(SkinReadWhole(pIndex.get(), kMaxIndexBytes));
        pIndex.reset();
        if (pBytes == nullptr ||
            document.ReadBytes(pBytes->GetBuffer(), pBytes->GetBytes().GetLength(), nullptr) != 0) {
            return 1;
        }
    }
    SSystem::SXMLDocument* pSkin = SkinFirstChild(&document, u"skin");
    if (pSkin == nullptr) {
        return 1;
    }
    if (SSystem::SXMLDocument* pList = SkinFirstChild(pSkin, u"resource")) {
        for (uint32_t i = 0; i < pList->GetChildCount(); ++i) {
            SSystem::SXMLDocument* pElement = pList->GetChildAt(i);
            if (!IsSkinElement(pElement)) {
                continue;
            }
            const SSystem::SString* pID = pElement->FindAttribute(u"id");
            const SSystem::SString* pSource = pElement->FindAttribute(u"src");
            if (pID == nullptr || pSource == nullptr) {
                continue;
            }
            // Entries are looked up inside the archive only.
            std::unique_ptr<SSystem::SFileInterface> pEntry(
                archive.NewOpen(pSource->GetText(), kSkinOpenMode));
            if (pEntry == nullptr) {
                continue;
            }
            // Resources built at once leave no declaration or bytes behind, so one that is later
            // removed or cleaned up cannot be built again by GetResource.
            if (fStaticRsrc) {
                if (SSystem::SObject* pObject = CreateResource(pElement, pEntry.get())) {
                    AddResource(pID->GetText(), pObject);
                }
                continue;
            }
            // The bytes of one skin's deferred entries are capped in all.
            SSystem::SByteBuffer* pOld = m_mapRsrcData.Lookup(pSource->GetText());
            // An entry with the same "src" will replace these bytes, so they are taken off the
            // total before the room left is worked out. With a limit of 100, 80 bytes in use and
            // 30 of them old, 50 are left; a new entry of 40 brings the total to 80 - 30 + 40 =
            // 90.
            const uint64_t nOld = pOld != nullptr ? pOld->GetLength() : 0;
            const uint64_t nUsed = m_nDeferredBytes - nOld;
            const uint64_t nLeft = nUsed < m_nMaxDeferredBytes ? m_nMaxDeferredBytes - nUsed : 0;
            SSystem::SByteBuffer* pData = SkinReadWhole(pEntry.get(), nLeft);
            // An entry too large for the room left is dropped alone; smaller ones after it may
            // still fit.
            if (pData == nullptr) {
                continue;
            }
            m_nDeferredBytes = m_nDeferredBytes - nOld + pData->GetLength();
            // The declaration is keyed by id and the data by "src", so several ids can share one
            // set of bytes. The tag is not checked here: an unknown one is stored and gives null
            // when it is requested.
            m_mapRsrcDecl.SetAt(pID->GetText(), new SSystem::SXMLDocument(*pElement));
            m_mapRsrcData.SetAt(pSource->GetText(), pData);
        }
    }
    if (SSystem::SXMLDocument* pList = SkinFirstChild(pSkin, u"declare_style")) {
        for (uint32_t i = 0; i < pList->GetChildCount(); ++i) {
            SSystem::SXMLDocument* pElement = pList->GetChildAt(i);
            if (!IsSkinElement(pElement) || pElement->GetTag().CompareText(u"style") != 0) {
                continue;
            }
            if (const SSystem::SString* pID = pElement->FindAttribute(u"id")) {
                m_mapStyle.SetAt(pID->GetText(), new SSystem::SXMLDocument(*pElement));
            }
        }
    }
    for (uint32_t i = 0; i < pSkin->GetChildCount(); ++i) {
        SSystem::SXMLDocument* pElement = pSkin->GetChildAt(i);
        // Pages and windows share one map, so their ids must differ from each other; with a
        // repeated id the later element is the one found.
        if (!IsSkinElement(pElement) || (pElement->GetTag().CompareText(u"page") != 0 &&
                                         pElement->GetTag().CompareText(u"window") != 0)) {
            continue;
        }
        if (const SSystem::SString* pID = pElement->FindAttribute(u"id")) {
            m_mapPage.SetAt(pID->GetText(), new SSystem::SXMLDocument(*pElement));
        }
    }
    return 0;
}

void MGLSkinManager::RemoveSkinResource() {
    RemoveAllResources();
    m_mapRsrcDecl.RemoveAll();
    m_mapRsrcData.RemoveAll();
    m_mapStyle.RemoveAll();
    m_mapPage.RemoveAll();
    // The total must go back to zero together with the data map, or the next skin would start with
    // part of its allowance already used.
    m_nDeferredBytes = 0;
}

// A missing or unknown "way" gives the same mode, 0, as no element at all.
uint64_t MGLSkinManager::SoundOpenMode(const SSystem::SXMLDocument* pElement) {
    const SSystem::SString* pWay = pElement != nullptr ? pElement->FindAttribute(u"way") : nullptr;
    if (pWay == nullptr) {
        return 0;
    }
    if (pWay->CompareText(u"static") == 0) {
        return 1;
    }
    return pWay->CompareText(u"auto") == 0 ? 2 : 0;
}

// Builds an object from the bytes at the stream's current position, choosing the class by the
// element's tag. The caller owns the result; null means an unknown tag or content that could not
// be read.
SSystem::SObject* MGLSkinManager::CreateResource(SSystem::SXMLDocument* pElement,
                                                 SSystem::SFileInterface* pFile) {
    if (pElement == nullptr || pFile == nullptr) {
        return nullptr;
    }
    const SSystem::SString& strTag = pElement->GetTag();
    if (strTag.CompareText(u"sound") == 0) {
        // The player gets bytes of its own: a streaming player keeps reading
        // after the entry is closed or the deferred data replaced.
        SSystem::SByteBuffer* pCopy = SkinReadWhole(pFile, kMaxSoundBytes);
        if (pCopy == nullptr) {
            return nullptr;
        }
        auto* pPlayer = new MGLAudioPlayer();
        if (pPlayer->Open(pCopy, true, SoundOpenMode(pElement)) != 0) {
            delete pPlayer;
            return nullptr;
        }
        return pPlayer;
    }
    if (strTag.CompareText(u"image") == 0) {
        auto* pImage = new MGLImage();
        if (pImage->ReadImage(pFile, nullptr) != 0) {
            delete pImage;
            return nullptr;
        }
        return pImage;
    }
    return nullptr;
}

SSystem::SXMLDocument* MGLSkinManager::FindStyle(const char16_t* pwszID) {
    return pwszID != nullptr ? m_mapStyle.Lookup(pwszID) : nullptr;
}

SSystem::SXMLDocument* MGLSkinManager::FindPage(const char16_t* pwszID) {
    return pwszID != nullptr ? m_mapPage.Lookup(pwszID) : nullptr;
}

// Accepts "id" alone or "id:RECT(x,y,width,height)". Only a missing or unknown image gives 1; a
// malformed or unusable rectangle still gives 0 and the reference then means the whole image. The
// lookup goes through GetImage, so parsing may build a deferred image.
int MGLSkinManager::ParseImageReference(MGLSkinImageRef* pRef, const SSystem::SString& strText) {
    if (pRef == nullptr) {
        return 1;
    }
    pRef->Clear();
    SSystem::SStringParser parser;
    parser.AttachBuffer(strText.GetText(), static_cast<int>(strText.GetLength()));
    SSystem::SString strID;
    parser.ReadToken(strID);
    MGLImageObject* pImage = strID.IsEmpty() ? nullptr : GetImage(strID.GetText());
    if (pImage == nullptr) {
        return 1;
    }
    pRef->pImage = pImage;
    MGLImageBufferInfo info;
    const bool bInfo = pImage->GetImageInfo(&info) == 0;
    if (bInfo) {
        pRef->rect.width = info.width;
        pRef->rect.height = info.height;
    }
    if (!parser.AcceptToken(u":") || !parser.AcceptToken(u"RECT") || !parser.AcceptToken(u"(")) {
        return 0;
    }
    int32_t* const apValue[4] = {&pRef->rect.x, &pRef->rect.y, &pRef->rect.width,
                                 &pRef->rect.height};
    int nRead = 0;
    // nRead counts the numbers stored so far, and leaving early keeps it below 4. The rectangle
    // may then be partly overwritten, which does no harm because pRect is set only at the very
    // end.
    for (; nRead < 4; ++nRead) {
        if (nRead != 0 && !parser.AcceptToken(u",")) {
            break;
        }
        const int nCode = parser.CheckNumber(SSystem::SStringParser::ctrlCStyleNumber);
        if (nCode == SSystem::SStringParser::numberInvalid) {
            break;
        }
        const int64_t n = parser.ReadInteger(nCode);
        *apValue[nRead] = static_cast<int32_t>(
            std::clamp<int64_t>(n, -kSkinRefMaxCoordinate, kSkinRefMaxCoordinate));
    }
    if (nRead < 4 || pRef->rect.width <= 0 || pRef->rect.height <= 0) {
        return 0;
    }
    // The rectangle is held inside the image; one that leaves nothing of
    // it refers to the whole image.
    if (bInfo) {
        MGLRect& r = pRef->rect;
        // Cuts the rectangle to the image by its edges. For an image of 100 by 50,
        // RECT(90,-10,30,40) has edges 90 to 120 and -10 to 30, which become 90 to 100 and 0 to
        // 30, so the result is x 90, y 0, width 10, height 30.
        const int32_t x0 = std::max(r.x, 0);
        const int32_t y0 = std::max(r.y, 0);
        const int32_t x1 = std::min(r.x + r.width, info.width);
        const int32_t y1 = std::min(r.y + r.height, info.height);
        if (x1 <= x0 || y1 <= y0) {
            r = MGLRect{r.x, r.y, info.width, info.height};
            return 0;
        }
        r = MGLRect{x0, y0, x1 - x0, y1 - y0};
    }
    // Reached without clipping when the image gave no information; Prepare tests the rectangle
    // against the locked image again.
    pRef->pRect = &pRef->rect;
    return 0;
}

// The image must not be null and must have four bytes per pixel, as neither is tested here.
void mglClearSkinImage(MGLImageObject* pImage) {
    MGLImageBufferInfo info;
    auto* pBytes = static_cast<uint8_t*>(pImage->LockBuffer(&info, lockWrite, nullptr));
    if (pBytes == nullptr) {
        return;
    }
    for (int32_t y = 0; y < info.height; ++y) {
        // Cleared row by row, since the distance between rows may differ from the width in bytes.
        std::memset(pBytes + static_cast<ptrdiff_t>(y) * info.pitchLine, 0,
                    static_cast<size_t>(info.width) * 4);
    }
    pImage->UnlockBuffer(lockWrite);
}

MGLSkinPieceCopier::MGLSkinPieceCopier(MGLImageObject* pTarget) : m_pTarget(pTarget) {
    if (pTarget != nullptr) {
        m_pTargetPixels = static_cast<uint8_t*>(pTarget->LockBuffer(&m_target, lockWrite, nullptr));
        // A null pixel pointer marks the copier as unusable: Prepare then refuses every reference,
        // and the destructor does not unlock the target a second time.
        if (m_pTargetPixels != nullptr && m_target.depth != 32) {
            pTarget->UnlockBuffer(lockWrite);
            m_pTargetPixels = nullptr;
        }
    }
}

MGLSkinPieceCopier::~MGLSkinPieceCopier() {
    for (int32_t i = 0; i < m_nLocked; ++i) {
        m_apLocked[i]->UnlockBuffer(lockRead);
    }
    if (m_pTargetPixels != nullptr) {
        m_pTarget->UnlockBuffer(lockWrite);
    }
}

// Locks and checks the source of one piece before anything is drawn, so a caller can prepare all
// pieces and give up with the target untouched. The reference's address is recorded, so it must
// stay alive and unchanged until its last Copy. A reference without an image succeeds and takes no
// slot.
bool MGLSkinPieceCopier::Prepare(const MGLSkinImageRef& ref) {
    if (m_pTargetPixels == nullptr || m_nSources == 16) {
        return false;
    }
    if (ref.pImage == nullptr) {
        return true;
    }
    // The target is already locked for writing, and copying within one image could overlap, which
    // memcpy does not allow.
    if (ref.pImage == m_pTarget) {
        return false;
    }
    // An image is locked once, whichever rectangles of it the pieces use.
    MGLImageBufferInfo info = {};
    const uint8_t* pPixels = nullptr;
    for (int32_t i = 0; i < m_nSources; ++i) {
        if (m_sources[i].pRef->pImage == ref.pImage) {
            info.width = m_sources[i].width;
            info.height = m_sources[i].height;
            pPixels = m_sources[i].pRow0;
            info.pitchLine = static_cast<int32_t>(m_sources[i].nPitch);
            break;
        }
    }
    if (pPixels == nullptr) {
        // Tested apart from the source count, because an image that is locked and then refused
        // below keeps its lock without becoming a source.
        if (m_nLocked == 16) {
            return false;
        }
        pPixels = static_cast<const uint8_t*>(ref.pImage->LockBuffer(&info, lockRead, nullptr));
        if (pPixels == nullptr) {
            return false;
        }
        // Noted before the format test so that the destructor unlocks the image even when it is
        // refused.
        m_apLocked[m_nLocked++] = ref.pImage;
        if (info.format != m_target.format || info.depth != 32 || info.ptOrigin.x != 0 ||
            info.ptOrigin.y != 0) {
            return false;
        }
    }
    const MGLRect r = ref.pRect != nullptr ? *ref.pRect : MGLRect{0, 0, info.width, info.height};
    // The sums are made in 64 bits so that a large rectangle cannot wrap round and pass. Copy
    // relies on this test and does not check the source bounds again.
    if (r.x < 0 || r.y < 0 || r.width < 0 || r.height < 0 || int64_t(r.x) + r.width > info.width ||
        int64_t(r.y) + r.height > info.height) {
        return false;
    }
    m_sources[m_nSources++] = Source{&ref, pPixels, info.pitchLine, info.width, info.height};
    return true;
}

bool MGLSkinPieceCopier::Copy(const MGLSkinImageRef& ref, int64_t x, int64_t y) {
    if (ref.pImage == nullptr) {
        return true;
    }
    const Source* pSource = nullptr;
    for (int32_t i = 0; i < m_nSources; ++i) {
        // Matched by address, not by content: an equal copy of a prepared reference is not found
        // and Copy gives false.
        if (m_sources[i].pRef == &ref) {
            pSource = &m_sources[i];
            break;
        }
    }
    if (pSource == nullptr) {
        return false;
    }
    const MGLRect r =
        ref.pRect != nullptr ? *ref.pRect : MGLRect{0, 0, pSource->width, pSource->height};
    // A piece that does not fit entirely in the target is refused, not clipped.
    if (x < 0 || y < 0 || x + r.width > m_target.width || y + r.height > m_target.height) {
        return false;
    }
    for (int32_t j = 0; j < r.height; ++j) {
        // Offsets are row times pitch plus column times 4, in 64 bits. With a pitch of 400, target
        // row 2 and column 3 start at byte 2 * 400 + 3 * 4 = 812. Pixels are copied as they are,
        // without blending, which is why Prepare insists on equal formats.
        std::memcpy(m_pTargetPixels + (y + j) * int64_t(m_target.pitchLine) + x * 4,
                    pSource->pRow0 + int64_t(r.y + j) * pSource->nPitch + int64_t(r.x) * 4,
                    static_cast<size_t>(r.width) * 4);
    }
    return true;
}

}  // namespace MirelGL
