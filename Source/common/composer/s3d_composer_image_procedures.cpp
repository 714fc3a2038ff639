// The image resource procedures: the atlas, the repeater and the Perlin
// noise image, with the procedure base that the resource container calls.
#include "common/composer/s3d_composer_image_procedures.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/image/area/mgl_area_allocator.h"
#include "common/image/mgl_image.h"
#include "common/image/mgl_image_buffer.h"
#include "common/image/mgl_image_convert.h"
#include "common/sprite/mglx_object.h"

namespace MirelGL {

using SSystem::SObjectArray;
using SSystem::SPointerArray;
using SSystem::SString;
using ImgProcSC = S3DSceneComposer;

// Makes images for a scene composer's resource container: one class packs referenced images into a
// single atlas, one tiles a source image, and one fills frames with gradient noise. Each class is
// a Controller, whose numbered property rows hold the settings, and an ImageRsrcProcedure, whose
// Produce turns those settings into a picture. Produce returns 0 with a new image, or another code
// with pImage null. The atlas and the repeater share one walking flag between CollectDependents
// and Produce to stop circular references, and after copying they point the source buffers at the
// new image. Computed sizes are charged to the document's pixel budget before the image is
// created.
VSL_IMPLEMENT_DYNAMIC(S3DSceneComposer::ImageRsrcProcedure,
                      "MirelGL::S3DSceneComposer::ImageRsrcProcedure",
                      S3DSceneComposer::ResourceProcedure)
VSL_IMPLEMENT_DYNAMIC(S3DResourceAtlasTextureProc, "MirelGL::S3DResourceAtlasTextureProc",
                      S3DSceneComposer::ImageRsrcProcedure, S3DSceneComposer::Controller)
VSL_IMPLEMENT_DYNAMIC(S3DRsrcImageRepeaterProc, "MirelGL::S3DRsrcImageRepeaterProc",
                      S3DSceneComposer::ImageRsrcProcedure, S3DSceneComposer::Controller)
VSL_IMPLEMENT_DYNAMIC(S3DRsrcImagePerlinProc, "MirelGL::S3DRsrcImagePerlinProc",
                      S3DSceneComposer::ImageRsrcProcedure, S3DSceneComposer::Controller)

namespace {

// Both 32-bit formats contain the bit of kProcFormatFlagAlpha, so masking a format with that flag
// is enough to recognise either of them.
constexpr uint32_t kProcFormatARGB = 0x4000001;
constexpr uint32_t kProcFormatABGR = 0x4000003;
constexpr uint32_t kProcFormatFlagAlpha = 0x4000000;

// The cast goes through ImageRsrcProcedure because the classes also have Controller as a base. The
// pointer handed to the factory is therefore the VSLObject on the procedure side of the object.
template <class T>
VSLObject* NewImageProcedure() {
    return static_cast<ImgProcSC::ImageRsrcProcedure*>(new T());
}

// Stores what the registration returns in the class's own runtime record, so creation through that
// record also ends in NewImageProcedure for the same T.
template <class T>
void RegisterImageProcedure() {
    T::m_RuntimeClass.m_pfnCreateObject =
        MGLObject::RegisterNewObjectFunc(T::m_RuntimeClass.m_pszClassName, &NewImageProcedure<T>);
}

// Both limits are inclusive. The lower one is tested first, so it would win if lo were ever above
// hi.
int32_t ProcClamp(int32_t n, int32_t lo, int32_t hi) {
    return n < lo ? lo : (n > hi ? hi : n);
}

// A record that is busy because its own procedure is running has been
// reached again through the references: a cycle, answered 1. Other busy
// records are pending (5).
int ProcBusyAnswer(const ImgProcSC::ResourceContainer::Record* pRecord) {
    return pRecord->m_bProducing != 0 ? 1 : 5;
}

// Marks a procedure as walking its references for the scope.
// Takes the pixels of an image a procedure is about to make from the
// budget of its document (a procedure without one takes nothing): false,
// reported, when the document's images would pass it.
bool ProcTakePixels(const ImgProcSC::ResourceProcedure& procedure, uint64_t nPixels,
                    const char* pszWhat) {
    // The count is in pixels, not bytes, and covers all frames of an image. After a successful
    // take, a caller that then fails to create its image must hand the same count to
    // ProcGivePixels, or the budget stays charged for nothing.
    ImgProcSC::CompositionInfo* pInfo = procedure.GetOwnerInfo();
    return pInfo == nullptr ||
           pInfo->GetBudget()->Take(S3DComposerBudget::kindImagePixels, nPixels, pszWhat);
}

// Gives back the pixels of an image that could not be made after all.
void ProcGivePixels(const ImgProcSC::ResourceProcedure& procedure, uint64_t nPixels) {
    if (ImgProcSC::CompositionInfo* pInfo = procedure.GetOwnerInfo()) {
        pInfo->GetBudget()->Give(S3DComposerBudget::kindImagePixels, nPixels);
    }
}

// Sets the walking flag and clears it on every way out of the scope, early returns included. It
// clears the flag rather than restoring an earlier value, so the caller must test the flag before
// making a guard; a nested guard would end the outer walk's mark too soon.
class ProcWalkGuard {
public:
    explicit ProcWalkGuard(bool& bFlag) : m_bFlag(bFlag) { m_bFlag = true; }
    ~ProcWalkGuard() { m_bFlag = false; }
    ProcWalkGuard(const ProcWalkGuard&) = delete;
    ProcWalkGuard& operator=(const ProcWalkGuard&) = delete;

private:
    bool& m_bFlag;
};

// Without an owner the list is left as it came, and the answer is still true: the row does have
// choices, there are just none to offer.
bool ListImageResources(ImgProcSC::CompositionInfo* pInfo, SObjectArray<SString>& choices) {
    if (pInfo != nullptr) {
        pInfo->m_resources.ListResourcesOfClass(choices, &MGLImageObject::m_RuntimeClass);
    }
    return true;
}

void ProcWriteXML(SSystem::SXMLDocument& element, ImgProcSC::Controller& controller) {
    element.SetAttribute(u"proc_id", controller.GetTypeKey());
    controller.WritePropertyValues(element);
}

// The 32-bit RNG step the step sequencers use.
uint32_t ProcNextRandom(uint32_t x) {
    // Unsigned arithmetic wraps modulo 2 to the 32nd, which the sequence relies on. A start of 0
    // gives 9685387, so a zero state does not get stuck.
    return x * 251u + 9685387u;
}

// The gradients of improved noise as coefficients of x, y and z, so that
// the hash picks a row instead of a branch (the sums are the same: each is
// two signed coordinates and a zero).
constexpr float kProcGradients[16][3] = {
    {1, 1, 0}, {-1, 1, 0}, {1, -1, 0}, {-1, -1, 0}, {1, 0, 1}, {-1, 0, 1}, {1, 0, -1}, {-1, 0, -1},
    {0, 1, 1}, {0, -1, 1}, {0, 1, -1}, {0, -1, -1}, {1, 1, 0}, {0, -1, 1}, {-1, 1, 0}, {0, -1, -1}};

// Only the low four bits of the hash choose the row: hash 18 gives row 2, which is x - y. Rows 12
// to 15 repeat rows 0, 9, 1 and 11, so twelve directions fill sixteen slots and a mask can replace
// a remainder.
float ProcGrad(int32_t nHash, float x, float y, float z) {
    const float* g = kProcGradients[nHash & 15];
    return (g[0] * x + g[1] * y) + g[2] * z;
}

// The curve 6t^5 - 15t^4 + 10t^3 maps 0 to 0, 0.5 to 0.5 and 1 to 1. Its first and second
// derivatives are zero at both ends, so neighbouring lattice cells join without a visible crease.
// At 0.25 it gives about 0.104.
float ProcFade(float t) {
    return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f);
}

float ProcLerp(float a, float b, float f) {
    return a + f * (b - a);
}

// Blends all four bytes, alpha included, from c0 at weight 0 to c1 at weight 1. Callers depend on
// the limiting of t here, since ColorOf passes weights outside 0 to 1 for levels beyond the end
// keys.
uint32_t ProcBlend(uint32_t c0, uint32_t c1, float t) {
    // a weight that is not a number counts as 0
    if (!(t >= 0.0f)) {
        t = 0.0f;
    } else if (t > 1.0f) {
        t = 1.0f;
    }
    // The weights are in 256ths, so t of 0 or 1 reproduces a colour exactly. In between, both
    // weights and both products are cut down: t of 0.25 gives 64 and 192, and two channels of 255
    // become 191 + 63 = 254.
    const auto b = static_cast<uint32_t>(t * 256.0f);
    const auto a = static_cast<uint32_t>((1.0f - t) * 256.0f);
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t v = (((c0 >> shift) & 0xFF) * a >> 8) + (((c1 >> shift) & 0xFF) * b >> 8);
        out |= std::min<uint32_t>(v, 255) << shift;
    }
    return out;
}

}  // namespace

// The procedures are made by the object factory under their full names.
const bool g_bComposerImageProceduresRegistered = [] {
    // The lambda runs once while the globals are initialised; the bool exists only to give these
    // calls a place to run.
    RegisterImageProcedure<S3DResourceAtlasTextureProc>();
    RegisterImageProcedure<S3DRsrcImageRepeaterProc>();
    RegisterImageProcedure<S3DRsrcImagePerlinProc>();
    return true;
}();

// ================================================================ base

S3DSceneComposer::ImageRsrcProcedure::~ImageRsrcProcedure() = default;

// The ids are the same strings the constructors pass to Controller, so a new procedure needs its
// id in both places as well as a registration above. The match is exact and case-sensitive. A null
// or unknown id answers nullptr; otherwise the caller receives a new object with no owner set
// here.
S3DSceneComposer::ImageRsrcProcedure* S3DSceneComposer::ImageRsrcProcedure::Create(
    const char16_t* pwszProcId) {
    if (pwszProcId == nullptr) {
        return nullptr;
    }
    const std::u16string_view id(pwszProcId);
    if (id == u"atlas_texture") {
        return new S3DResourceAtlasTextureProc();
    }
    if (id == u"image_rep") {
        return new S3DRsrcImageRepeaterProc();
    }
    if (id == u"perlin_image") {
        return new S3DRsrcImagePerlinProc();
    }
    return nullptr;
}

// ================================================================ atlas

S3DResourceAtlasTextureProc::S3DResourceAtlasTextureProc() : Controller(u"atlas_texture") {
    // The fixed rows must be appended before the reference rows, because RebuildReferenceRows cuts
    // the list back to propRefImage and puts the references after that point. The getters and
    // setters find a row by its position, so inserting one here means moving the indices too.
    AppendProperty(u"init_width", ImgProcSC::typeInteger, 0x01, u"画像幅",
                   u"アトラス化した水平画像サイズ。不足した場合には自動的に伸張します。", 0.0, 1.0);
    AppendProperty(u"init_height", ImgProcSC::typeInteger, 0x01, u"画像高",
                   u"アトラス化した垂直画像サイズ。不足した場合には自動的に伸張します。", 0.0, 1.0);
    AppendProperty(u"size_pot", ImgProcSC::typeBoolean, 0x01, u"サイズ２の累乗化",
                   u"アトラス化した画像サイズが不足した場合に２の累乗サイズに伸張します。", 0.0,
                   1.0);
    AppendProperty(u"ref_count", ImgProcSC::typeInteger, 0x11, u"参照画像数", nullptr, 0.0, 1.0);
    RebuildReferenceRows();
}

S3DResourceAtlasTextureProc::~S3DResourceAtlasTextureProc() {
    // the rows point at the texts: drop them first
    m_rows.SetCount(0);
    m_keyTexts.RemoveAll();
    m_labelTexts.RemoveAll();
    m_names.RemoveAll();
}

// Brings the rows from propRefImage on into line with m_nRefCount by dropping them all and
// appending them anew. Sequencers attached to reference rows are deleted with them, even when the
// count grows. The names in m_names are not touched, so lowering the count and raising it again
// brings the old references back.
void S3DResourceAtlasTextureProc::RebuildReferenceRows() {
    // The minimum keeps SetCount from lengthening the list when it holds fewer rows than
    // propRefImage.
    m_rows.SetCount(std::min<uint32_t>(m_rows.GetLength(), propRefImage));
    for (uint32_t i = propRefImage; i < m_sequencers.GetLength(); ++i) {
        delete m_sequencers[i];
        m_sequencers[i] = nullptr;
    }
    if (m_sequencers.GetLength() > propRefImage) {
        m_sequencers.SetCount(propRefImage);
    }
    for (int32_t k = 0; k < m_nRefCount; ++k) {
        const auto i = static_cast<uint32_t>(k);
        // The texts only ever grow here, because the rows hold pointers into them. Each text is
        // its own heap object, so adding more does not move those already in use. Keys count from
        // 0 and labels from 1: the third row has the key ref_image2 and the label number 3.
        while (m_keyTexts.GetLength() <= i) {
            const int32_t n = static_cast<int32_t>(m_keyTexts.GetLength());
            auto* pKey = new SString();
            pKey->Format(u"ref_image%d", n);
            m_keyTexts.Add(pKey);
            auto* pLabel = new SString();
            pLabel->Format(u"参照画像[%d]", n + 1);
            m_labelTexts.Add(pLabel);
        }
        AppendProperty(m_keyTexts[i]->GetText(), ImgProcSC::typeCommand, 0x05,
                       m_labelTexts[i]->GetText(), nullptr, 0.0, 1.0);
    }
}

void S3DResourceAtlasTextureProc::SetOwner(ImgProcSC::CompositionInfo* pInfo) {
    ImageRsrcProcedure::SetOwner(pInfo);
}

int S3DResourceAtlasTextureProc::ReadXML(SSystem::SXMLDocument& element) {
    return ReadPropertyValues(element);
}

int S3DResourceAtlasTextureProc::WriteXML(SSystem::SXMLDocument& element) {
    ProcWriteXML(element, *this);
    return 0;
}

int32_t S3DResourceAtlasTextureProc::GetInteger(int32_t nIndex) {
    switch (nIndex) {
        case propInitWidth:
            return m_nInitWidth;
        case propInitHeight:
            return m_nInitHeight;
        case propRefCount:
            return m_nRefCount;
        default:
            return Controller::GetInteger(nIndex);
    }
}

bool S3DResourceAtlasTextureProc::GetBoolean(int32_t nIndex) {
    return nIndex == propSizePot ? m_bSizePot : Controller::GetBoolean(nIndex);
}

const char16_t* S3DResourceAtlasTextureProc::GetString(int32_t nIndex) {
    // m_names grows only when a name is set, so it can be shorter than the list of rows. A row
    // without an entry answers nullptr, not an empty text.
    if (nIndex >= propRefImage) {
        const auto k = static_cast<uint32_t>(nIndex - propRefImage);
        const SString* p = m_names.GetAt(k);
        return p != nullptr ? p->GetText() : nullptr;
    }
    return Controller::GetString(nIndex);
}

// Sides are held to 1 up to kMaxSide and the count to 0 up to kMaxReferences, so later code can
// use them unchecked as sizes and loop bounds. Setting the count rebuilds the reference rows even
// if the value is unchanged, so nothing may hold on to a reference row or its sequencer across
// this call.
void S3DResourceAtlasTextureProc::SetInteger(int32_t nIndex, int32_t nValue) {
    switch (nIndex) {
        case propInitWidth:
            m_nInitWidth = ProcClamp(nValue, 1, kMaxSide);
            break;
        case propInitHeight:
            m_nInitHeight = ProcClamp(nValue, 1, kMaxSide);
            break;
        case propRefCount:
            m_nRefCount = ProcClamp(nValue, 0, kMaxReferences);
            RebuildReferenceRows();
            break;
        default:
            Controller::SetInteger(nIndex, nValue);
            break;
    }
}

void S3DResourceAtlasTextureProc::SetBoolean(int32_t nIndex, bool bValue) {
    if (nIndex == propSizePot) {
        m_bSizePot = bValue;
    } else {
        Controller::SetBoolean(nIndex, bValue);
    }
}

void S3DResourceAtlasTextureProc::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex < propRefImage) {
        Controller::SetString(nIndex, pwszText);
        return;
    }
    // names only for reference numbers a row can have
    const auto k = static_cast<uint32_t>(nIndex - propRefImage);
    // The number is checked against the maximum and not against m_nRefCount, so a name may be set
    // before the count is raised to cover it.
    if (k >= static_cast<uint32_t>(kMaxReferences)) {
        return;
    }
    // Fills the gap up to k with empty names. Setting reference 3 on an empty list adds four
    // entries, and the three left empty are passed over by Produce and CollectDependents.
    while (m_names.GetLength() <= k) {
        m_names.Add(new SString());
    }
    m_names[k]->AssignText(pwszText != nullptr ? pwszText : u"");
}

bool S3DResourceAtlasTextureProc::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    if (nIndex >= propRefImage) {
        return ListImageResources(m_pOwnerInfo, choices);
    }
    return Controller::ListChoices(nIndex, choices);
}

// Appends the image frames reached through the named references. Returns 0 on success, 1 when the
// walk has come back to this procedure, or the first nonzero code the container gives; in the last
// two cases buffers is left as it was.
int S3DResourceAtlasTextureProc::CollectDependents(ImgProcSC::ResourceContainer& container,
                                                   SPointerArray<MGLImageBuffer>& buffers) {
    // a reference that leads back here would walk for ever
    if (m_bWalking) {
        return 1;
    }
    ProcWalkGuard guard(m_bWalking);
    // gathered apart, so that a failed walk appends nothing
    SPointerArray<MGLImageBuffer> found;
    // Names beyond the current count may remain from an earlier, larger count, and the list may
    // also be shorter than the count, so the smaller number bounds the loop.
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(m_nRefCount), m_names.GetLength());
    for (uint32_t k = 0; k < n; ++k) {
        const SString* pName = m_names[k];
        if (pName == nullptr || pName->IsEmpty()) {
            continue;
        }
        const int nResult = container.CollectImageFrames(found, pName->GetText());
        if (nResult != 0) {
            return nResult;
        }
    }
    for (uint32_t i = 0; i < found.GetLength(); ++i) {
        buffers.Add(found[i]);
    }
    return 0;
}

// Works in four steps: gather the frames of the referenced images, place them on one page, copy
// the pixels, then point the source frames into the atlas. Returns 0 with an image that this
// procedure keeps no pointer to, 1 on failure or a cycle, or 5 while a reference is still pending.
int S3DResourceAtlasTextureProc::Produce(MGLImageObject*& pImage,
                                         ImgProcSC::ResourceContainer& container) {
    pImage = nullptr;
    if (m_bWalking) {
        return 1;
    }
    ProcWalkGuard guard(m_bWalking);
    SPointerArray<MGLImageBuffer> sources;
    SPointerArray<MGLImageBuffer> dependents;
    std::vector<int32_t> sizes;
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(m_nRefCount), m_names.GetLength());
    for (uint32_t k = 0; k < n; ++k) {
        const SString* pName = m_names[k];
        if (pName == nullptr || pName->IsEmpty()) {
            continue;
        }
        if (ImgProcSC::ResourceContainer::Record* pRecord = container.GetRecord(pName->GetText())) {
            // Asked before GetImage, so a record in the middle of other work is not asked for its
            // picture. The answer separates a cycle, which cannot succeed, from a reference that
            // is merely not ready.
            if (pRecord->m_bBusy != 0) {
                return ProcBusyAnswer(pRecord);
            }
            // A reference may be made by a procedure itself, and that procedure's sources may
            // already be views into its image, as the repeater arranges for its own source. They
            // are collected here so they can follow that image into the atlas at the end.
            if (auto* pProc =
                    vslDynamicCast<ImgProcSC::ImageRsrcProcedure>(pRecord->m_pProcedure)) {
                SPointerArray<MGLImageBuffer> more;
                const int nResult = pProc->CollectDependents(container, more);
                if (nResult != 0) {
                    return nResult;
                }
                for (uint32_t i = 0; i < more.GetLength(); ++i) {
                    dependents.Add(more[i]);
                }
            }
        }
        MGLImageObject* pSource = container.GetImage(pName->GetText());
        // A reference without an image is left out and the atlas is made from the others. The
        // repeater, with its single source, fails in this case instead.
        if (pSource == nullptr) {
            continue;
        }
        MGLImageBufferInfo info;
        mglInitImageBufferInfo(&info);
        pSource->GetImageInfo(&info);
        // The conversion is done on the source image itself, before its buffers are listed, so the
        // buffers gathered below belong to the converted picture.
        if (info.format != kProcFormatARGB && info.format != kProcFormatABGR) {
            pSource->NormalizeFormat(kProcFormatARGB, 32, 0, 0, 0);
        }
        int32_t nSide = 0;
        // The loop changes the selected frame and side, so both are kept here and put back after
        // it; other users of the image would otherwise find its last frame selected.
        const int32_t nSelected = pSource->GetSelectedFrame(&nSide);
        const uint32_t nFrames = pSource->GetFrameCount();
        for (uint32_t i = 0; i < nFrames; ++i) {
            pSource->SelectFrame(static_cast<int32_t>(i), 0);
            MGLImageBuffer* pBuffer = pSource->GetImageBuffer();
            if (pBuffer == nullptr || pBuffer->width <= 0 || pBuffer->height <= 0) {
                continue;
            }
            // sources and sizes must stay in step: each source has two entries in sizes, its width
            // and then its height. Each side asks for 2 pixels more, which leaves a margin of one
            // pixel all round, so a 64 by 32 frame asks for 66 by 34.
            sources.Add(pBuffer);
            sizes.push_back(pBuffer->width + 2);
            sizes.push_back(pBuffer->height + 2);
        }
        pSource->SelectFrame(nSelected, nSide);
    }

    auto* pAtlas = new MGLImage();
    // With nothing to pack, an empty 16 by 16 picture is returned as a success, so an atlas with
    // no references yet still yields an image. This size is not charged to the budget.
    if (sources.GetLength() == 0) {
        if (pAtlas->CreateImage(16, 16, kProcFormatARGB, 32, 0, 1, 0) != 0) {
            delete pAtlas;
            return 1;
        }
        pImage = pAtlas;
        return 0;
    }

    // The starting size comes from the properties, and the power-of-two rule applies only when
    // size_pot is set. The page's final size is read back after the batch, because it can differ
    // from the starting size.
    MGLAreaAllocator allocator;
    allocator.m_nMinWidth = m_nInitWidth;
    allocator.m_nMinHeight = m_nInitHeight;
    allocator.m_nFlags = m_bSizePot ? MGLAreaAllocator::flagPowerOf2 : 0u;
    const uint32_t nSources = sources.GetLength();
    std::vector<MGLAreaAllocator::Node*> places(nSources, nullptr);
    // All or nothing: if even one frame finds no place, the whole atlas fails. This also
    // guarantees that the copy loop finds no null entry in places.
    if (allocator.AllocateBatch(places.data(), sizes.data(), nSources) != nSources ||
        allocator.m_pPage == nullptr) {
        delete pAtlas;
        return 1;
    }
    const int32_t nWidth = allocator.m_pPage->nWidth;
    const int32_t nHeight = allocator.m_pPage->nHeight;
    // The sides are checked before the casts, since a negative side would turn into a huge
    // unsigned count. The product is formed in 64 bits because 65536 by 65536 already exceeds 32.
    // The budget is charged before the image is allocated, so a refusal costs no memory.
    if (nWidth <= 0 || nHeight <= 0 ||
        !ProcTakePixels(*this, uint64_t(nWidth) * uint64_t(nHeight), "an atlas image")) {
        delete pAtlas;
        return 1;
    }
    MGLImageBuffer* pTarget = nullptr;
    if (pAtlas->CreateImage(nWidth, nHeight, kProcFormatARGB, 32, 0, 1, 0) != 0 ||
        (pTarget = pAtlas->GetImageBuffer()) == nullptr || pTarget->pImage == nullptr) {
        delete pAtlas;
        ProcGivePixels(*this, uint64_t(nWidth) * uint64_t(nHeight));
        return 1;
    }
    for (uint32_t i = 0; i < nSources; ++i) {
        MGLImageBuffer* pSource = sources[i];
        const MGLAreaAllocator::Node* pPlace = places[i];
        const int32_t x = pPlace->x;
        const int32_t y = pPlace->y;
        const int32_t w = pPlace->nUsedWidth;
        const int32_t h = pPlace->nUsedHeight;
        const int32_t sw = pSource->width;
        const int32_t sh = pSource->height;
        // The pixels go one in from the corner of the place, inside the margin. For a place at
        // (66, 0) the copy starts at (67, 1).
        mglConvertImageBuffer(pTarget, pSource, x + 1, y + 1, nullptr);
        if ((pSource->format & kProcFormatFlagAlpha) != kProcFormatFlagAlpha) {
            const MGLRect top = {0, 0, sw, 1};
            const MGLRect bottom = {0, sh - 1, sw, 1};
            const MGLRect left = {0, 0, 1, sh};
            const MGLRect right = {sw - 1, 0, 1, sh};
            mglConvertImageBuffer(pTarget, pSource, x + 1, y, &top);
            mglConvertImageBuffer(pTarget, pSource, x + 1, y + h - 1, &bottom);
            mglConvertImageBuffer(pTarget, pSource, x, y + 1, &left);
            mglConvertImageBuffer(pTarget, pSource, x + w - 1, y + 1, &right);
            const MGLRect corners[4] = {
                {0, 0, 1, 1}, {sw - 1, 0, 1, 1}, {sw - 1, sh - 1, 1, 1}, {0, sh - 1, 1, 1}};
            const int32_t at[4][2] = {
                {x, y}, {x + w - 1, y}, {x + w - 1, y + h - 1}, {x, y + h - 1}};
            for (int c = 0; c < 4; ++c) {
                mglConvertImageBuffer(pTarget, pSource, at[c][0], at[c][1], &corners[c]);
            }
        }
        // The view leaves out the margin: a used size of 66 by 34 gives back 64 by 32. The
        // rebinding must come after the copy, because from then on the source frame refers to the
        // atlas and no longer to the pixels being copied.
        const MGLRect view = {x + 1, y + 1, w - 2, h - 2};
        mglRebindImageBufferView(pSource, pTarget, &view);
    }
    // Done after the loop, when every source frame has its final place in the atlas.
    ImgProcSC::Composition::RebindViewsToAtlas(pTarget, dependents);
    pImage = pAtlas;
    return 0;
}

// ================================================================ repeater

S3DRsrcImageRepeaterProc::S3DRsrcImageRepeaterProc() : Controller(u"image_rep") {
    AppendProperty(u"ref_image", ImgProcSC::typeCommand, 0x05, u"元画像", nullptr, 0.0, 1.0);
    AppendProperty(u"x_repeat", ImgProcSC::typeInteger, 0x01, u"ｘ反復数", nullptr, 0.0, 1.0);
    AppendProperty(u"y_repeat", ImgProcSC::typeInteger, 0x01, u"ｙ反復数", nullptr, 0.0, 1.0);
}

S3DRsrcImageRepeaterProc::~S3DRsrcImageRepeaterProc() = default;

void S3DRsrcImageRepeaterProc::SetOwner(ImgProcSC::CompositionInfo* pInfo) {
    ImageRsrcProcedure::SetOwner(pInfo);
}

int S3DRsrcImageRepeaterProc::ReadXML(SSystem::SXMLDocument& element) {
    return ReadPropertyValues(element);
}

int S3DRsrcImageRepeaterProc::WriteXML(SSystem::SXMLDocument& element) {
    ProcWriteXML(element, *this);
    return 0;
}

int32_t S3DRsrcImageRepeaterProc::GetInteger(int32_t nIndex) {
    switch (nIndex) {
        case propXRepeat:
            return m_nXRepeat;
        case propYRepeat:
            return m_nYRepeat;
        default:
            return Controller::GetInteger(nIndex);
    }
}

const char16_t* S3DRsrcImageRepeaterProc::GetString(int32_t nIndex) {
    return nIndex == propRefImage ? m_strSource.GetText() : Controller::GetString(nIndex);
}

// At least one copy in each direction is kept, so the product with a positive source side can
// never be zero.
void S3DRsrcImageRepeaterProc::SetInteger(int32_t nIndex, int32_t nValue) {
    switch (nIndex) {
        case propXRepeat:
            m_nXRepeat = ProcClamp(nValue, 1, kMaxRepeat);
            break;
        case propYRepeat:
            m_nYRepeat = ProcClamp(nValue, 1, kMaxRepeat);
            break;
        default:
            Controller::SetInteger(nIndex, nValue);
            break;
    }
}

void S3DRsrcImageRepeaterProc::SetString(int32_t nIndex, const char16_t* pwszText) {
    if (nIndex == propRefImage) {
        m_strSource.AssignText(pwszText != nullptr ? pwszText : u"");
    } else {
        Controller::SetString(nIndex, pwszText);
    }
}

// Only the source row offers choices; other rows answer false directly and are not passed on to
// Controller.
bool S3DRsrcImageRepeaterProc::ListChoices(int32_t nIndex, SObjectArray<SString>& choices) {
    if (nIndex == propRefImage) {
        return ListImageResources(m_pOwnerInfo, choices);
    }
    return false;
}

// With a single reference there is no partial list to put together, so the container writes
// straight into buffers and its code is returned unchanged. A walk that comes back here answers 1.
int S3DRsrcImageRepeaterProc::CollectDependents(ImgProcSC::ResourceContainer& container,
                                                SPointerArray<MGLImageBuffer>& buffers) {
    if (m_bWalking) {
        return 1;
    }
    ProcWalkGuard guard(m_bWalking);
    return container.CollectImageFrames(buffers, m_strSource.GetText());
}

// Tiles one frame of the source into a new single-frame image of the same format and depth, then
// makes the source a view of the first tile. Returns 0, 1 on failure or a cycle, or 5 while the
// source is pending.
int S3DRsrcImageRepeaterProc::Produce(MGLImageObject*& pImage,
                                      ImgProcSC::ResourceContainer& container) {
    pImage = nullptr;
    if (m_bWalking) {
        return 1;
    }
    ProcWalkGuard guard(m_bWalking);
    if (ImgProcSC::ResourceContainer::Record* pRecord =
            container.GetRecord(m_strSource.GetText())) {
        if (pRecord->m_bBusy != 0) {
            return ProcBusyAnswer(pRecord);
        }
    }
    MGLImageObject* pSource = container.GetImage(m_strSource.GetText());
    if (pSource == nullptr) {
        return 1;
    }
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    if (pSource->GetImageInfo(&info) != 0 || info.width <= 0 || info.height <= 0) {
        return 1;
    }
    // Sizes are widened to 64 bits before multiplying. Bytes per pixel are rounded up from the bit
    // depth, so 24 bits give (24 + 7) / 8 = 3. A 100 by 50 source repeated 3 by 2 makes 300 by 100
    // pixels and, at that depth, 90000 bytes.
    const int64_t nWidth = int64_t{m_nXRepeat} * info.width;
    const int64_t nHeight = int64_t{m_nYRepeat} * info.height;
    const int64_t nBytes = nWidth * nHeight * ((int64_t{info.depth} + 7) / 8);
    // The budget comes last in the chain, so a size that breaks one of the fixed limits is refused
    // before anything is charged and there is nothing to give back.
    if (nWidth > MGL_IMAGE_MAX_SIDE || nHeight > MGL_IMAGE_MAX_SIDE ||
        nBytes > MGL_IMAGE_MAX_BLOCK_BYTES ||
        !ProcTakePixels(*this, uint64_t(nWidth) * uint64_t(nHeight), "a repeated image")) {
        return 1;
    }
    auto* pOut = new MGLImage();
    if (pOut->CreateImage(static_cast<int32_t>(nWidth), static_cast<int32_t>(nHeight), info.format,
                          info.depth, 0, 1, 0) != 0) {
        delete pOut;
        ProcGivePixels(*this, uint64_t(nWidth) * uint64_t(nHeight));
        return 1;
    }
    for (int32_t i = 0; i < m_nYRepeat; ++i) {
        for (int32_t j = 0; j < m_nXRepeat; ++j) {
            // Tile j, i starts at whole multiples of the source size. In a 3 by 2 repeat of 100 by
            // 50, the last one starts at (200, 50).
            pOut->CopyImage(pSource, j * info.width, i * info.height);
        }
    }
    MGLImageBuffer* pSourceBuffer = pSource->GetImageBuffer();
    MGLImageBuffer* pTarget = pOut->GetImageBuffer();
    if (pSourceBuffer != nullptr && pTarget != nullptr) {
        // The first tile sits at the origin and equals the source, so the source can share its
        // pixels. This must follow the copy loop, which still reads the source's own pixels. If
        // either buffer is missing, the repeated image is still returned, only without sharing.
        const MGLRect view = {0, 0, info.width, info.height};
        mglRebindImageBufferView(pSourceBuffer, pTarget, &view);
        SPointerArray<MGLImageBuffer> dependents;
        // The frames the container gathers under the source's name get the same treatment as the
        // atlas gives its dependents, with the repeated image as the target.
        container.CollectImageFrames(dependents, m_strSource.GetText());
        ImgProcSC::Composition::RebindViewsToAtlas(pTarget, dependents);
    }
    pImage = pOut;
    return 0;
}

// ================================================================ Perlin

S3DRsrcImagePerlinProc::S3DRsrcImagePerlinProc() : Controller(u"perlin_image") {
    AppendProperty(u"width", ImgProcSC::typeInteger, 0x01, u"幅", nullptr, 0.0, 1.0);
    AppendProperty(u"height", ImgProcSC::typeInteger, 0x01, u"高さ", nullptr, 0.0, 1.0);
    AppendProperty(u"depth", ImgProcSC::typeInteger, 0x01, u"奥行き", nullptr, 0.0, 1.0);
    AppendProperty(u"random_seek", ImgProcSC::typeInteger, 0x01, u"乱数種", nullptr, 0.0, 1.0);
    AppendProperty(u"low_level", ImgProcSC::typeReal, 0x41, u"カットオフ値", nullptr, 0.0, 1.0);
    AppendProperty(u"high_level", ImgProcSC::typeReal, 0x41, u"飽和値", nullptr, 0.0, 1.0);
    // The outer colours have an alpha but no position, and the inner two have a position but no
    // alpha. ColorOf fixes the outer keys at levels 0 and 1, and FillKeyAlphas derives the inner
    // alphas from the outer ones.
    AppendProperty(u"color_map0", ImgProcSC::typeColor, 0x01, u"色[0]", nullptr, 0.0, 1.0);
    AppendProperty(u"alpha_fill0", ImgProcSC::typeReal, 0x41, u"α値[0]", nullptr, 0.0, 1.0);
    AppendProperty(u"color_map1", ImgProcSC::typeColor, 0x01, u"色[1]", nullptr, 0.0, 1.0);
    AppendProperty(u"color_pos1", ImgProcSC::typeReal, 0x41, u"色[1]補完レベル", nullptr, 0.0, 1.0);
    AppendProperty(u"color_map2", ImgProcSC::typeColor, 0x01, u"色[2]", nullptr, 0.0, 1.0);
    AppendProperty(u"color_pos2", ImgProcSC::typeReal, 0x41, u"色[2]補完レベル", nullptr, 0.0, 1.0);
    AppendProperty(u"color_map3", ImgProcSC::typeColor, 0x01, u"色[3]", nullptr, 0.0, 1.0);
    AppendProperty(u"alpha_fill3", ImgProcSC::typeReal, 0x41, u"α値[3]", nullptr, 0.0, 1.0);
}

S3DRsrcImagePerlinProc::~S3DRsrcImagePerlinProc() = default;

void S3DRsrcImagePerlinProc::SetOwner(ImgProcSC::CompositionInfo* pInfo) {
    ImageRsrcProcedure::SetOwner(pInfo);
}

int S3DRsrcImagePerlinProc::ReadXML(SSystem::SXMLDocument& element) {
    return ReadPropertyValues(element);
}

int S3DRsrcImagePerlinProc::WriteXML(SSystem::SXMLDocument& element) {
    ProcWriteXML(element, *this);
    return 0;
}

// Gives GetVector and SetVector one shared mapping from row to colour key. The result points into
// m_noise, so writing through it changes the setting itself; nullptr means the row is not a colour
// and belongs to Controller.
uint32_t* S3DRsrcImagePerlinProc::KeyOf(int32_t nIndex) {
    switch (nIndex) {
        case propColorMap0:
            return &m_noise.colorKeys[0];
        case propColorMap1:
            return &m_noise.colorKeys[1];
        case propColorMap2:
            return &m_noise.colorKeys[2];
        case propColorMap3:
            return &m_noise.colorKeys[3];
        default:
            return nullptr;
    }
}

int32_t S3DRsrcImagePerlinProc::GetInteger(int32_t nIndex) {
    switch (nIndex) {
        case propWidth:
            return m_nWidth;
        case propHeight:
            return m_nHeight;
        case propDepth:
            return m_nDepth;
        // The seed's bits pass through unchanged in both directions, so -1 is held as 0xFFFFFFFF
        // and reads back as -1.
        case propRandomSeed:
            return static_cast<int32_t>(m_noise.nSeed);
        default:
            return Controller::GetInteger(nIndex);
    }
}

double S3DRsrcImagePerlinProc::GetReal(int32_t nIndex) {
    switch (nIndex) {
        case propLowLevel:
            return m_noise.rCutOff;
        case propHighLevel:
            return m_noise.rSaturation;
        case propAlphaFill0:
            return m_rFirstAlpha;
        case propColorPos1:
            return m_noise.rKeyPosition1;
        case propColorPos2:
            return m_noise.rKeyPosition2;
        case propAlphaFill3:
            return m_rLastAlpha;
        default:
            return Controller::GetReal(nIndex);
    }
}

// Unpacks red, green and blue as 0 to 255 and leaves the alpha out, since the alphas have rows of
// their own. A key of 0xFF336699 reads as (51, 102, 153).
S3DVector S3DRsrcImagePerlinProc::GetVector(int32_t nIndex) {
    if (const uint32_t* p = KeyOf(nIndex)) {
        return {static_cast<double>((*p >> 16) & 0xFF), static_cast<double>((*p >> 8) & 0xFF),
                static_cast<double>(*p & 0xFF)};
    }
    return Controller::GetVector(nIndex);
}

void S3DRsrcImagePerlinProc::SetInteger(int32_t nIndex, int32_t nValue) {
    switch (nIndex) {
        case propWidth:
            m_nWidth = ProcClamp(nValue, 1, kMaxSide);
            break;
        case propHeight:
            m_nHeight = ProcClamp(nValue, 1, kMaxSide);
            break;
        // The depth becomes the number of frames in Produce, so its minimum of 1 guarantees at
        // least one picture.
        case propDepth:
            m_nDepth = ProcClamp(nValue, 1, kMaxDepth);
            break;
        case propRandomSeed:
            m_noise.nSeed = static_cast<uint32_t>(nValue);
            break;
        default:
            Controller::SetInteger(nIndex, nValue);
            break;
    }
}

// No ranges are enforced at this point. Alphas are limited when FillKeyAlphas packs them, and
// levels or key positions outside the usual range are absorbed by the limited weight in ProcBlend.
void S3DRsrcImagePerlinProc::SetReal(int32_t nIndex, double rValue) {
    switch (nIndex) {
        case propLowLevel:
            m_noise.rCutOff = rValue;
            break;
        case propHighLevel:
            m_noise.rSaturation = rValue;
            break;
        case propAlphaFill0:
            m_rFirstAlpha = rValue;
            break;
        case propColorPos1:
            m_noise.rKeyPosition1 = ImgProcSC::NarrowToFloat(rValue);
            break;
        case propColorPos2:
            m_noise.rKeyPosition2 = ImgProcSC::NarrowToFloat(rValue);
            break;
        case propAlphaFill3:
            m_rLastAlpha = rValue;
            break;
        default:
            Controller::SetReal(nIndex, rValue);
            break;
    }
}

void S3DRsrcImagePerlinProc::SetVector(int32_t nIndex, const S3DVector& vector) {
    // The whole key is replaced, top byte included. That byte does not matter here, because
    // Produce rewrites all four alphas before it draws.
    if (uint32_t* p = KeyOf(nIndex)) {
        *p = PackRGB(vector);
    } else {
        Controller::SetVector(nIndex, vector);
    }
}

// Noise refers to no other image, so there is nothing to append and no walk to guard.
int S3DRsrcImagePerlinProc::CollectDependents(ImgProcSC::ResourceContainer&,
                                              SPointerArray<MGLImageBuffer>&) {
    return 0;
}

// Spreads the alphas evenly over the four keys and keeps their colour bits. From 0 to 1 the ends
// are 0 and 255 with a step of 85, giving 0, 85, 170 and 255. Limiting comes after the spreading:
// with a last alpha of 2 the values 0, 170, 340 and 510 end as 0, 170, 255 and 255. pKeys must
// hold four entries.
void S3DRsrcImagePerlinProc::FillKeyAlphas(uint32_t* pKeys, double rFirstAlpha, double rLastAlpha) {
    const double a0 = rFirstAlpha * 255.0;
    const double a3 = rLastAlpha * 255.0;
    const double s = (a3 - a0) / 3.0;
    const double alphas[4] = {a0, a0 + s, a3 - s, a3};
    for (int k = 0; k < 4; ++k) {
        double a = std::round(alphas[k]);
        // a fill that is not a number counts as 0
        a = !(a >= 0.0) ? 0.0 : std::min(a, 255.0);
        pKeys[k] = (pKeys[k] & 0xFFFFFFu) | (static_cast<uint32_t>(a) << 24);
    }
}

// Fills 512 entries, the second half repeating the first, so that a table value plus a corner
// index, at most 255 + 255 = 510, needs no masking. The values are drawn from bits 8 to 15 of the
// generator and not shuffled, so some may repeat and others be missing. The same seed always gives
// the same table.
void S3DRsrcImagePerlinProc::BuildTable(int32_t* pTable, uint32_t nSeed) {
    uint32_t x = ProcNextRandom(nSeed) ^ nSeed;
    for (int k = 0; k < 256; ++k) {
        x = ProcNextRandom(x);
        pTable[k] = pTable[k + 256] = static_cast<int32_t>((x >> 8) & 0xFF);
    }
}

// Sums six octaves of gradient noise for one pixel, with the frame number as the third coordinate.
// The lattice cells measure 64, 32, 16, 8, 4 and 2 pixels, and each octave weighs half as much as
// the one before. GenerateNoiseImage repeats this arithmetic with terms formed in advance, so a
// change to the formula must be made in both.
float S3DRsrcImagePerlinProc::Noise(const int32_t* P, int32_t x, int32_t y, int32_t z,
                                    int32_t nWidth, int32_t nHeight, int32_t nFrames) {
    // Half a pixel is added because gradient noise is zero on the lattice points. Even in the
    // smallest cell, of 2 pixels, the fractions are 0.25 and 0.75 and never 0.
    const float X = static_cast<float>(x) + 0.5f;
    const float Y = static_cast<float>(y) + 0.5f;
    const float Z = static_cast<float>(z) + 0.5f;
    float rSum = 0.0f;
    float rTotal = 0.0f;
    float rAmplitude = 0.5f;
    for (int k = 0; k < 6; ++k, rAmplitude *= 0.5f) {
        const int32_t s = 64 >> k;
        const float rFrequency = 1.0f / static_cast<float>(s);
        // The number of whole cells along each axis, at least 1 so that the remainder below is
        // defined when the image is smaller than a cell.
        const int32_t cx = std::max(1, nWidth / s);
        const int32_t cy = std::max(1, nHeight / s);
        const int32_t cz = std::max(1, nFrames / s);
        const float u = X * rFrequency;
        const float v = Y * rFrequency;
        const float w = Z * rFrequency;
        const auto ix = static_cast<int32_t>(u);
        const auto iy = static_cast<int32_t>(v);
        const auto iz = static_cast<int32_t>(w);
        const float fu = u - static_cast<float>(ix);
        const float fv = v - static_cast<float>(iy);
        const float fw = w - static_cast<float>(iz);
        const int32_t x0 = ix & 255;
        // The far corner wraps to the first cell, which lets opposite edges meet. With a width of
        // 128 and cells of 64 there are 2 cells; pixel 127 lies in cell 1, and its far corner is 2
        // % 2 = 0, the corner that pixel 0 starts from. The mask keeps the index inside the table.
        const int32_t x1 = ((x0 + 1) % cx) & 255;
        const int32_t y0 = iy & 255;
        const int32_t y1 = ((y0 + 1) % cy) & 255;
        const int32_t z0 = iz & 255;
        const int32_t z1 = ((z0 + 1) % cz) & 255;
        const int32_t A = P[x0];
        const int32_t AA = P[A + y0];
        const int32_t AB = P[A + y1];
        const int32_t B = P[x1];
        const int32_t BA = P[B + y0];
        const int32_t BB = P[B + y1];
        const float su = ProcFade(fu);
        const float sv = ProcFade(fv);
        const float sw = ProcFade(fw);
        // Blends the four corners of the near z plane, first along x and then along y; g1 does the
        // same for the far plane. Each corner's gradient is applied to the offset from that
        // corner, hence the 1 subtracted on the far sides.
        const float g0 = ProcLerp(
            ProcLerp(ProcGrad(P[AA + z0], fu, fv, fw), ProcGrad(P[BA + z0], fu - 1.0f, fv, fw), su),
            ProcLerp(ProcGrad(P[AB + z0], fu, fv - 1.0f, fw),
                     ProcGrad(P[BB + z0], fu - 1.0f, fv - 1.0f, fw), su),
            sv);
        const float g1 =
            ProcLerp(ProcLerp(ProcGrad(P[AA + z1], fu, fv, fw - 1.0f),
                              ProcGrad(P[BA + z1], fu - 1.0f, fv, fw - 1.0f), su),
                     ProcLerp(ProcGrad(P[AB + z1], fu, fv - 1.0f, fw - 1.0f),
                              ProcGrad(P[BB + z1], fu - 1.0f, fv - 1.0f, fw - 1.0f), su),
                     sv);
        const float g = ProcLerp(g0, g1, sw);
        // Moves the signed noise to a range centred on 0.5 before weighting it.
        rSum += rAmplitude * (0.5f * g + 0.5f);
        rTotal += rAmplitude;
    }
    // The weights add up to 63/64, not 1, so the sum is divided by their total to bring the result
    // back to full scale.
    return rSum / rTotal;
}

// Sharpens the noise with the fade curve, rescales it so that cut-off becomes 0 and saturation 1,
// then blends the two keys around that level. With cut-off 0, saturation 1 and positions 0.25 and
// 0.75, a noise of 0.5 stays 0.5, falls in the middle segment and mixes keys 1 and 2 at (0.5 -
// 0.25) / 0.5 = 0.5.
uint32_t S3DRsrcImagePerlinProc::ColorOf(const NoiseParameters& p, float n, float rInvRange) {
    const float rFaded = ((6.0f * n - 15.0f) * n + 10.0f) * n * n * n;
    const float v = (rFaded - static_cast<float>(p.rCutOff)) * rInvRange;
    const float p1 = p.rKeyPosition1;
    const float p2 = p.rKeyPosition2;
    if (v < p1) {
        return ProcBlend(p.colorKeys[0], p.colorKeys[1], v / p1);
    }
    if (v < p2) {
        return ProcBlend(p.colorKeys[1], p.colorKeys[2], (v - p1) / (p2 - p1));
    }
    return ProcBlend(p.colorKeys[2], p.colorKeys[3], (v - p2) / (1.0f - p2));
}

namespace {

// The lattice corners, fraction and fade of one coordinate in one octave:
// what Noise computes per pixel, formed once per column, row and frame.
struct PerlinAxisTerm {
    // Near and far corner, both already reduced to 0 to 255 so they can be added to a table value
    // as they are.
    int32_t i0;
    int32_t i1;
    // Distance from the near corner in cells; the far corner's offset is this minus 1. The s after
    // it is the faded form, used only as a blending weight.
    float f;
    float s;
};

// Writes six terms, one per octave, so pTerms must have room for them. For v of 100 and a size of
// 128, the first octave gives u = 100.5 / 64, about 1.57: near corner 1, far corner 2 % 2 = 0 and
// fraction about 0.57.
void PerlinAxisTerms(PerlinAxisTerm* pTerms, int32_t v, int32_t nSize) {
    const float V = static_cast<float>(v) + 0.5f;
    for (int k = 0; k < 6; ++k) {
        const int32_t s = 64 >> k;
        const float rFrequency = 1.0f / static_cast<float>(s);
        const int32_t c = std::max(1, nSize / s);
        const float u = V * rFrequency;
        const auto i = static_cast<int32_t>(u);
        PerlinAxisTerm& t = pTerms[k];
        t.f = u - static_cast<float>(i);
        t.i0 = i & 255;
        t.i1 = ((t.i0 + 1) % c) & 255;
        t.s = ProcFade(t.f);
    }
}

}  // namespace

// Draws every frame as one slice through a three-dimensional noise field, so successive frames
// change gradually. The pixels are written as 32-bit words, so the image must have 32 bits per
// pixel. It overwrites whatever the frames held and does nothing for a null image.
void S3DRsrcImagePerlinProc::GenerateNoiseImage(const NoiseParameters& parameters,
                                                MGLImageObject* pImage) {
    if (pImage == nullptr) {
        return;
    }
    int32_t P[512];
    // One table serves all the frames. A new one per frame would break the continuity between
    // slices.
    BuildTable(P, parameters.nSeed);
    // When cut-off and saturation are equal this is infinite, and with key positions between 0 and
    // 1 ColorOf then makes a hard step: noise below the level takes key 0 and noise above it takes
    // key 3.
    const float rInvRange = 1.0f / static_cast<float>(parameters.rSaturation - parameters.rCutOff);
    const auto nFrames = static_cast<int32_t>(pImage->GetFrameCount());
    // the octaves' total, summed as Noise sums it
    float rTotal = 0.0f;
    float rAmplitude = 0.5f;
    float amplitudes[6];
    for (int k = 0; k < 6; ++k, rAmplitude *= 0.5f) {
        amplitudes[k] = rAmplitude;
        rTotal += rAmplitude;
    }
    std::vector<PerlinAxisTerm> columns;
    for (int32_t z = 0; z < nFrames; ++z) {
        pImage->SelectFrame(z, 0);
        MGLImageBufferInfo info;
        mglInitImageBufferInfo(&info);
        auto* pPixels = static_cast<uint8_t*>(pImage->LockBuffer(&info, lockWrite, nullptr));
        // A frame that cannot be locked is left as it is and the remaining ones are still drawn.
        // The guard is made only after this test, when there is a lock to hold.
        if (pPixels == nullptr) {
            continue;
        }
        MGLImageLockGuard guard(pImage, lockWrite);
        // The column terms depend only on the width, so they are kept from frame to frame and
        // formed again only if a frame has a different width. The vector is empty at first, which
        // makes the first drawn frame fill it.
        if (columns.size() != size_t(info.width) * 6) {
            columns.resize(size_t(info.width) * 6);
            for (int32_t x = 0; x < info.width; ++x) {
                PerlinAxisTerms(&columns[size_t(x) * 6], x, info.width);
            }
        }
        PerlinAxisTerm depth[6];
        PerlinAxisTerms(depth, z, nFrames);
        for (int32_t y = 0; y < info.height; ++y) {
            PerlinAxisTerm row[6];
            PerlinAxisTerms(row, y, info.height);
            // Rows are found by the pitch the lock reported and not by the width, as rows may be
            // padded. The 64-bit product keeps the offset from overflowing in large images.
            auto* pRow = reinterpret_cast<uint32_t*>(pPixels + int64_t{y} * info.pitchLine);
            for (int32_t x = 0; x < info.width; ++x) {
                const PerlinAxisTerm* px = &columns[size_t(x) * 6];
                float rSum = 0.0f;
                // The same steps as in Noise, with the lattice terms looked up instead of
                // computed. The order of the operations is kept the same so that the results
                // agree.
                for (int k = 0; k < 6; ++k) {
                    const PerlinAxisTerm& X = px[k];
                    const PerlinAxisTerm& Y = row[k];
                    const PerlinAxisTerm& Z = depth[k];
                    const float fu = X.f;
                    const float fv = Y.f;
                    const float fw = Z.f;
                    const int32_t A = P[X.i0];
                    const int32_t AA = P[A + Y.i0];
                    const int32_t AB = P[A + Y.i1];
                    const int32_t B = P[X.i1];
                    const int32_t BA = P[B + Y.i0];
                    const int32_t BB = P[B + Y.i1];
                    const float g0 =
                        ProcLerp(ProcLerp(ProcGrad(P[AA + Z.i0], fu, fv, fw),
                                          ProcGrad(P[BA + Z.i0], fu - 1.0f, fv, fw), X.s),
                                 ProcLerp(ProcGrad(P[AB + Z.i0], fu, fv - 1.0f, fw),
                                          ProcGrad(P[BB + Z.i0], fu - 1.0f, fv - 1.0f, fw), X.s),
                                 Y.s);
                    const float g1 = ProcLerp(
                        ProcLerp(ProcGrad(P[AA + Z.i1], fu, fv, fw - 1.0f),
                                 ProcGrad(P[BA + Z.i1], fu - 1.0f, fv, fw - 1.0f), X.s),
                        ProcLerp(ProcGrad(P[AB + Z.i1], fu, fv - 1.0f, fw - 1.0f),
                                 ProcGrad(P[BB + Z.i1], fu - 1.0f, fv - 1.0f, fw - 1.0f), X.s),
                        Y.s);
                    const float g = ProcLerp(g0, g1, Z.s);
                    rSum += amplitudes[k] * (0.5f * g + 0.5f);
                }
                pRow[x] = ColorOf(parameters, rSum / rTotal, rInvRange);
            }
        }
    }
    // Leaves the first frame selected, since the loop above ends on the last one.
    if (nFrames > 0) {
        pImage->SelectFrame(0, 0);
    }
}

// Checks the size, creates one frame per unit of depth and fills them. Returns 0 or 1; there are
// no references, so nothing can be pending.
int S3DRsrcImagePerlinProc::Produce(MGLImageObject*& pImage, ImgProcSC::ResourceContainer&) {
    pImage = nullptr;
    // Four bytes for each pixel of all the frames, in 64 bits. A 512 by 512 image with 4 frames
    // comes to 4194304 bytes, and the budget is charged a quarter of that, 1048576 pixels. The
    // fixed limit is tested first, so an oversized request charges nothing.
    const uint64_t nBytes = uint64_t(m_nWidth) * uint64_t(m_nHeight) * uint64_t(m_nDepth) * 4u;
    if (nBytes > kMaxBytes || !ProcTakePixels(*this, nBytes / 4, "a noise image")) {
        return 1;
    }
    auto* pOut = new MGLImage();
    const uint32_t nFlags = m_nDepth == 1 ? 0x1000u : 0u;
    if (pOut->CreateImage(m_nWidth, m_nHeight, kProcFormatARGB, 32, nFlags,
                          static_cast<uint32_t>(m_nDepth),
                          uint64_t{33} * uint64_t(m_nDepth)) != 0) {
        delete pOut;
        ProcGivePixels(*this, nBytes / 4);
        return 1;
    }
    // The alphas must be in the keys before drawing, because ColorOf blends them together with the
    // colours. This writes to m_noise itself but changes only the top bytes, so repeating it at
    // every call is harmless and picks up changed alpha settings.
    FillKeyAlphas(m_noise.colorKeys, m_rFirstAlpha, m_rLastAlpha);
    GenerateNoiseImage(m_noise, pOut);
    pImage = pOut;
    return 0;
}

}  // namespace MirelGL
