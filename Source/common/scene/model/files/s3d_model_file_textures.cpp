// The textures that model files name or hold: the table of the textures a
// saved model stores, decoding within the model's pixel budget, and the
// paths an XML model may name.
#include <cstring>
#include <string>

#include "common/image/mgl_image.h"
#include "common/image/mgl_multi_image.h"
#include "common/scene/model/files/s3d_model_files.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_model_library.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_system_info.h"

namespace MirelGL {

// Keeps the textures of a model under one set of names and indices, limits the pixels decoded for
// them, and screens and normalizes texture paths. The table presents the library's textures first
// and then the images found only on materials, so its lookups, counts and indices all treat the
// two sources as one sequence. Decoding runs the caller's decoder against a temporary image that
// meters every buffer request, then moves the finished picture into a new image. The running pixel
// total is kept in the texture library, so successive decodes with the same library share one
// limit.
uint64_t S3DModelTextureBudget::m_nMaxPixels = S3DModelTextureBudget::kMaxPixels;

namespace {

// An image that forwards to the picture it holds and refuses to make a
// buffer whose pixels would pass what is left of the budget.
class TextureBudgetImage : public MGLImage {
public:
    explicit TextureBudgetImage(uint64_t nLeft) : m_nLeft(nLeft) {
        SetImageObject(new MGLMultiImage(), true);
    }
    // Meters a decoder from inside: the budget is checked before the base class is asked for the
    // buffer, so a refused size never reaches it. A second call draws on what the first one left.
    int CreateBuffer(const MGLImageBufferInfo* pInfo, uint32_t nBufferFlags, uint32_t nFrames,
                     uint64_t nDuration) override {
        if (pInfo != nullptr) {
            // Negative sizes count as zero; a direct cast to unsigned would turn them into huge
            // values.
            const uint64_t nWidth = pInfo->width > 0 ? uint64_t(pInfo->width) : 0;
            const uint64_t nHeight = pInfo->height > 0 ? uint64_t(pInfo->height) : 0;
            // Frames multiply the cost, and a count of 0 is charged as one frame: 100 by 50 with 3
            // frames costs 15000 pixels, with 0 frames 5000.
            const uint64_t nPixels = nWidth * nHeight * (nFrames > 1 ? nFrames : 1);
            if (nPixels > m_nLeft) {
                // The flag outlives this call, so the refusal is still known if the decoder
                // ignores the non-zero result and reports success.
                m_bRefused = true;
                return 1;
            }
            m_nLeft -= nPixels;
            m_nCharged += nPixels;
        }
        return MGLImage::CreateBuffer(pInfo, nBufferFlags, nFrames, nDuration);
    }
    // The held picture, given to the caller.
    MGLImageObject* TakeHeld() {
        // Clearing both fields ends this wrapper's hold on the picture, which the caller must then
        // own. Without that, the picture would have two owners once the wrapper goes out of scope.
        MGLImageObject* p = m_pImage;
        m_pImage = nullptr;
        m_fOwned = false;
        return p;
    }

    uint64_t m_nLeft;
    uint64_t m_nCharged = 0;
    bool m_bRefused = false;
};

uint32_t TextureLoadBigEndian(const uint8_t* p) {
    // Each byte is widened before its shift, since a first byte of 0x80 or more would not fit a
    // signed int when shifted by 24. Bytes 00 00 01 00 give 256.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The pixels a PNG at the stream's position declares in its header, or 0
// when the bytes there are no PNG header; the position is kept.
uint64_t TexturePngPixels(SSystem::SFileInterface* pStream) {
    // The check has to rewind afterwards, so a stream that cannot seek is left unread and reports
    // 0, the same as data that is not PNG.
    if (!pStream->IsSeekable()) {
        return 0;
    }
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const uint64_t nAt = pStream->GetPosition();
    uint8_t header[24] = {};
    const uint32_t nRead = pStream->Read(header, sizeof(header));
    // Rewinds before the result is judged, so the position is restored after a short read or a
    // mismatch too.
    pStream->Seek(static_cast<int64_t>(nAt), SSystem::SFILE_SEEK_BEGIN);
    // The 24 bytes cover the signature (0 to 7), the chunk length (8 to 11), the chunk type (12 to
    // 15), the width (16 to 19) and the height (20 to 23).
    if (nRead != sizeof(header) || std::memcmp(header, kSignature, 8) != 0 ||
        std::memcmp(header + 12, "IHDR", 4) != 0) {
        return 0;
    }
    // Widening one factor makes the product 64-bit, which holds the product of two 32-bit values
    // without overflow.
    return uint64_t{TextureLoadBigEndian(header + 16)} * TextureLoadBigEndian(header + 20);
}

void TextureTraceRefusal(const SSystem::SString& name, uint64_t nPixels, uint64_t nLeft) {
    SSystem::SArray<uint8_t> ansi;
    const uint8_t* psz = name.ToAnsi(ansi);
    vslDebugPrintf("texture '%s' refused: %llu pixels with %llu left of the model's budget.\n",
                   psz != nullptr ? reinterpret_cast<const char*>(psz) : "",
                   static_cast<unsigned long long>(nPixels),
                   static_cast<unsigned long long>(nLeft));
}

// Whether two images show the same pixels: the same buffer record, or
// records of one root at the same place and size.
bool TextureShowsSamePixels(MGLImageObject* pA, MGLImageObject* pB) {
    // Two null pointers are equal but show no pixels, so they do not count as a match.
    if (pA == pB) {
        return pA != nullptr;
    }
    MGLImageBuffer* a = pA != nullptr ? pA->GetImageBuffer() : nullptr;
    MGLImageBuffer* b = pB != nullptr ? pB->GetImageBuffer() : nullptr;
    if (a == nullptr || b == nullptr) {
        return false;
    }
    if (a == b) {
        return true;
    }
    // Positions can be compared only within one root; equal rectangles in different roots are
    // different pixels.
    if (mglImageBufferRoot(a) != mglImageBufferRoot(b)) {
        return false;
    }
    const MGLRect ra = mglImageBufferPosition(a);
    const MGLRect rb = mglImageBufferPosition(b);
    return ra.x == rb.x && ra.y == rb.y && ra.width == rb.width && ra.height == rb.height;
}

bool TextureIsSeparator(char16_t c) {
    return c == u'/' || c == u'\\';
}

}  // namespace

// ------------------------------------------------------------ saved textures

S3DModelTextureTable::S3DModelTextureTable(S3DModelBuffer* pModel) {
    if (pModel == nullptr) {
        return;
    }
    // Set before the materials are walked, because the name and index lookups behind AddSlotImage
    // consult the library. If there are no materials, the table still serves the library's own
    // textures.
    m_pLibrary = pModel->GetTextureLibrary();
    S3DMaterialLibrary* pMaterials = pModel->GetMaterialLibrary();
    if (m_pLibrary == nullptr || pMaterials == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < pMaterials->m_materials.GetLength(); ++i) {
        const auto* pEntry = pMaterials->m_materials.GetAt(i);
        S3DMaterial* pMaterial = pMaterials->GetOwnMaterial(i);
        if (pEntry == nullptr || pMaterial == nullptr) {
            continue;
        }
        SSystem::SString materialName(pEntry->m_strName);
        if (materialName.IsEmpty()) {
            materialName.AssignText(u"texture");
        }
        // Slot 0 takes the plain material name and later slots add their number: "wood", "wood_1",
        // "wood_2". These are only fallbacks for slots that carry no id of their own.
        for (uint32_t k = 0; k < S3DMaterial::kTextureSlots; ++k) {
            SSystem::SString base(materialName);
            if (k != 0) {
                base.AppendChar(u'_');
                base += SSystem::SString::FromInteger(k);
            }
            AddSlotImage(pMaterial->m_face.pTexture[k], pMaterial->m_face.strTextureId[k], base);
        }
        // The back surface adds images only when it is enabled. Front slots come first, so an
        // image used on both sides keeps its front name.
        if (!pMaterial->IsEnabledBackSurfaceAttribute()) {
            continue;
        }
        for (uint32_t k = 0; k < S3DMaterial::kTextureSlots; ++k) {
            SSystem::SString base(materialName);
            base.AppendText(u"_back");
            base += SSystem::SString::FromInteger(k);
            AddSlotImage(pMaterial->m_back.pTexture[k], pMaterial->m_back.strTextureId[k], base);
        }
    }
}

S3DModelTextureTable::~S3DModelTextureTable() = default;

// Adds an image under a unique name unless the table can already name it. That test also matches
// by shared pixels, so a second image object over the same buffer gets no entry of its own.
void S3DModelTextureTable::AddSlotImage(MGLImageObject* pImage, const SSystem::SString& slotId,
                                        const SSystem::SString& base) {
    if (pImage == nullptr || NameOf(pImage) != nullptr) {
        return;
    }
    const SSystem::SString& first = slotId.IsEmpty() ? base : slotId;
    SSystem::SString name(first);
    // Every try restarts from the first choice, so suffixes do not pile up: with "wood" and
    // "wood_2" taken, the result is "wood_3", not "wood_2_3".
    for (uint32_t n = 2; IsNameTaken(name); ++n) {
        name = first;
        name.AppendChar(u'_');
        name += SSystem::SString::FromInteger(n);
    }
    const uint32_t nOld = m_images.GetLength();
    m_images.AddElement(pImage);
    // A failed append shows only as an unchanged length. Leaving here keeps the two arrays equally
    // long.
    if (m_images.GetLength() != nOld + 1) {
        return;
    }
    auto* pName = new SSystem::SString(name);
    m_names.Add(pName);
    // m_images and m_names are parallel, one name per image at the same position. If the name
    // could not be added, the image is taken out again, or later names would belong to the wrong
    // images.
    if (m_names.GetLength() != m_images.GetLength()) {
        delete pName;  // no room: the image stays unnamed
        m_images.SetCount(nOld);
    }
}

bool S3DModelTextureTable::IsNameTaken(const SSystem::SString& name) {
    // Library names count as taken as well, because FindTexture asks the library first and an
    // equal name here would be hidden behind it.
    if (m_pLibrary != nullptr && m_pLibrary->FindTexture(name.GetText(), false) != nullptr) {
        return true;
    }
    for (uint32_t j = 0; j < m_names.GetLength(); ++j) {
        if (m_names.GetAt(j)->CompareText(name.GetText()) == 0) {
            return true;
        }
    }
    return false;
}

const char16_t* S3DModelTextureTable::NameOf(MGLImageObject* pImage) {
    const int32_t i = IndexOfTexture(pImage);
    return i >= 0 ? GetTextureName(i) : nullptr;
}

MGLImageObject* S3DModelTextureTable::FindTexture(const char16_t* pwszId, bool bLocalOnly) {
    if (pwszId == nullptr) {
        return nullptr;
    }
    // The library wins over the table's own names. bLocalOnly affects just this lookup; the
    // table's own images are searched either way.
    if (m_pLibrary != nullptr) {
        if (MGLImageObject* p = m_pLibrary->FindTexture(pwszId, bLocalOnly)) {
            return p;
        }
    }
    for (uint32_t j = 0; j < m_names.GetLength(); ++j) {
        if (m_names.GetAt(j)->CompareText(pwszId) == 0) {
            return m_images[j];
        }
    }
    return nullptr;
}

// Searches in two rounds: the same object anywhere, then the same pixels anywhere. An exact match
// late in the table therefore beats a lookalike earlier in the library.
int32_t S3DModelTextureTable::IndexOfTexture(MGLImageObject* pTexture) {
    if (pTexture == nullptr) {
        return -1;
    }
    const uint32_t nLibrary = m_pLibrary != nullptr ? m_pLibrary->GetTextureCount() : 0;
    if (m_pLibrary != nullptr) {
        const int32_t i = m_pLibrary->IndexOfTexture(pTexture);
        if (i >= 0) {
            return i;
        }
    }
    for (uint32_t j = 0; j < m_images.GetLength(); ++j) {
        if (m_images[j] == pTexture) {
            // Own images are numbered after the library's: with 3 library textures, the own image
            // at position 1 has index 4. The library count is read afresh on each call, so these
            // indices move if the library grows.
            return static_cast<int32_t>(nLibrary + j);
        }
    }
    // the same pixels under another image object
    for (uint32_t i = 0; i < nLibrary; ++i) {
        if (TextureShowsSamePixels(m_pLibrary->GetTexture(static_cast<int32_t>(i)), pTexture)) {
            return static_cast<int32_t>(i);
        }
    }
    for (uint32_t j = 0; j < m_images.GetLength(); ++j) {
        if (TextureShowsSamePixels(m_images[j], pTexture)) {
            return static_cast<int32_t>(nLibrary + j);
        }
    }
    return -1;
}

uint32_t S3DModelTextureTable::GetTextureCount() {
    return (m_pLibrary != nullptr ? m_pLibrary->GetTextureCount() : 0) + m_images.GetLength();
}

const char16_t* S3DModelTextureTable::GetTextureName(int32_t nIndex) {
    const uint32_t nLibrary = m_pLibrary != nullptr ? m_pLibrary->GetTextureCount() : 0;
    if (nIndex < 0) {
        return nullptr;
    }
    if (static_cast<uint32_t>(nIndex) < nLibrary) {
        return m_pLibrary->GetTextureName(nIndex);
    }
    // Undoes the offset applied by IndexOfTexture. An index past the end gives null, as a negative
    // one does.
    const uint32_t j = static_cast<uint32_t>(nIndex) - nLibrary;
    return j < m_names.GetLength() ? m_names.GetAt(j)->GetText() : nullptr;
}

MGLImageObject* S3DModelTextureTable::GetTexture(int32_t nIndex) {
    const uint32_t nLibrary = m_pLibrary != nullptr ? m_pLibrary->GetTextureCount() : 0;
    if (nIndex < 0) {
        return nullptr;
    }
    if (static_cast<uint32_t>(nIndex) < nLibrary) {
        return m_pLibrary->GetTexture(nIndex);
    }
    const uint32_t j = static_cast<uint32_t>(nIndex) - nLibrary;
    return j < m_images.GetLength() ? m_images[j] : nullptr;
}

MGLImage* s3dDecodeModelTexture(S3DTextureLibrary* pLibrary, SSystem::SFileInterface* pStream,
                                const SSystem::SString& name,
                                const std::function<int(MGLImageObject*)>& decode,
                                bool* pbOverBudget) {
    // Cleared first, so true means a budget refusal and a null result with false means the
    // decoding failed for another reason.
    if (pbOverBudget != nullptr) {
        *pbOverBudget = false;
    }
    const uint64_t nUsed = pLibrary != nullptr ? pLibrary->m_nDecodedPixels : 0;
    const uint64_t nMax = S3DModelTextureBudget::m_nMaxPixels;
    // Guards the subtraction: if the total already exceeds the limit, zero is left instead of a
    // wrapped, enormous value. Without a library nothing is remembered, and each texture may use
    // the full limit.
    const uint64_t nLeft = nUsed < nMax ? nMax - nUsed : 0;
    if (pStream != nullptr) {
        // A PNG that declares too many pixels is turned away before the decoder runs. Other
        // formats report 0 here and are measured only when the decoder asks for a buffer.
        const uint64_t nDeclared = TexturePngPixels(pStream);
        if (nDeclared > nLeft) {
            TextureTraceRefusal(name, nDeclared, nLeft);
            if (pbOverBudget != nullptr) {
                *pbOverBudget = true;
            }
            return nullptr;
        }
    }
    TextureBudgetImage target(nLeft);
    // Both conditions are needed, as a decoder may return 0 even though one of its buffer requests
    // was refused.
    const bool bDecoded = decode(&target) == 0 && !target.m_bRefused;
    if (target.m_bRefused) {
        TextureTraceRefusal(name, target.m_nCharged, nLeft);
        if (pbOverBudget != nullptr) {
            *pbOverBudget = true;
        }
    }
    if (!bDecoded) {
        return nullptr;
    }
    if (pLibrary != nullptr) {
        // Only a successful decode is added to the library's total. With a limit of 100 and 70
        // used, a 5 by 5 picture raises it to 95, while a failed one leaves it at 70.
        pLibrary->m_nDecodedPixels = nUsed + target.m_nCharged;
    }
    auto* pImage = new MGLImage();
    // The target is a local object that ends with this function, so its picture is moved into a
    // heap image that the caller receives.
    pImage->SetImageObject(target.TakeHeld(), true);
    return pImage;
}

// Accepts a relative path that stays below its starting folder: "tex/wood.png" passes, while
// "/wood.png", "C:wood.png" and "tex/../../wood.png" fail. An empty path passes; null does not.
bool s3dIsContainedTexturePath(const char16_t* pwszPath) {
    if (pwszPath == nullptr || TextureIsSeparator(pwszPath[0])) {
        return false;
    }
    // a drive or scheme prefix: letters (digits, '+', '-', '.' after the
    // first) up to a colon
    const char16_t* p = pwszPath;
    if ((*p >= u'a' && *p <= u'z') || (*p >= u'A' && *p <= u'Z')) {
        ++p;
        while ((*p >= u'a' && *p <= u'z') || (*p >= u'A' && *p <= u'Z') ||
               (*p >= u'0' && *p <= u'9') || *p == u'+' || *p == u'-' || *p == u'.') {
            ++p;
        }
        // Only a colon directly after the run makes it a prefix. In "tex/a:b" the run stops at the
        // separator, so this test lets it through.
        if (*p == u':') {
            return false;
        }
    }
    // no ".." part
    for (const char16_t* q = pwszPath; *q != 0;) {
        const char16_t* pEnd = q;
        while (*pEnd != 0 && !TextureIsSeparator(*pEnd)) {
            ++pEnd;
        }
        // Only a part of exactly two dots is rejected, so names such as "..." or "a..b" pass. Both
        // separators end a part, which catches "a\..\b" as well.
        if (pEnd - q == 2 && q[0] == u'.' && q[1] == u'.') {
            return false;
        }
        q = *pEnd != 0 ? pEnd + 1 : pEnd;
    }
    return true;
}

// Gives different spellings of one path the same key: ".\Tex//Wood.PNG" and "tex/wood.png" both
// become "tex/wood.png". Null gives an empty key.
SSystem::SString s3dTexturePathKey(const char16_t* pwszPath) {
    std::u16string key;
    for (const char16_t* q = pwszPath != nullptr ? pwszPath : u""; *q != 0;) {
        const char16_t* pEnd = q;
        while (*pEnd != 0 && !TextureIsSeparator(*pEnd)) {
            ++pEnd;
        }
        const bool bDot = pEnd - q == 1 && q[0] == u'.';
        // Empty parts come from leading, doubled or trailing separators and are dropped along with
        // "." parts. A ".." part is kept as it is, not resolved.
        if (pEnd != q && !bDot) {
            if (!key.empty()) {
                key.push_back(u'/');
            }
            for (const char16_t* c = q; c != pEnd; ++c) {
                // Only the letters A to Z are lowered, so the key does not depend on the locale;
                // names that differ in the case of other letters keep separate keys.
                key.push_back(*c >= u'A' && *c <= u'Z' ? char16_t(*c - u'A' + u'a') : *c);
            }
        }
        q = *pEnd != 0 ? pEnd + 1 : pEnd;
    }
    return SSystem::SString(key.c_str());
}

}  // namespace MirelGL
