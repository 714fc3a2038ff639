/*
 * Implements four sprite filters: one draws with extra transparency, one blends an image by a
 * mask, one maps colours through four lookup tables, and one blurs and tints. Draw hands the image
 * to the paint context with a copied parameter whose transparency may differ, while ApplyFilter
 * rewrites the pixels of the image it is given. Software pixel work goes through a scoped lock
 * that fills the buffer record the pixel functions take. The blur tries an OpenGL shader first and
 * otherwise works on a quarter-size copy; both ways share one scratch image. Save and Load must
 * keep the same field order, after the base class's own part.
 */
#include "common/sprite/mglx_sprite_filters.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/image/mgl_image_convert.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_gaussian_blur_shader.h"
#include "common/graphics/opengl/s3d_opengl_buffered_renderer.h"
#include "common/graphics/opengl/s3d_opengl_direct_renderer.h"
#include "common/system/s_chunk_file.h"
#include "common/system/s_file_opener.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteFilterTransparencyDrawer,
                      "MirelGL::MGLSpriteFilterTransparencyDrawer", MirelGL::MGLSpriteFilter)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteFilterBlendAlpha, "MirelGL::MGLSpriteFilterBlendAlpha",
                      MirelGL::MGLSpriteFilter)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteFilterTone, "MirelGL::MGLSpriteFilterTone",
                      MirelGL::MGLSpriteFilter)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSpriteFilterShadingOff, "MirelGL::MGLSpriteFilterShadingOff",
                      MirelGL::MGLSpriteFilter)

namespace MirelGL {

namespace {

// The registration runs as a side effect of initialising these constants, during static
// initialisation, so no explicit call is needed.
const bool g_bFilterTransparencyRegistered =
    MGLRegisterObjectClass<MGLSpriteFilterTransparencyDrawer>();
const bool g_bFilterBlendAlphaRegistered = MGLRegisterObjectClass<MGLSpriteFilterBlendAlpha>();
const bool g_bFilterToneRegistered = MGLRegisterObjectClass<MGLSpriteFilterTone>();
const bool g_bFilterShadingRegistered = MGLRegisterObjectClass<MGLSpriteFilterShadingOff>();

// An image locked as a buffer record for the pixel functions; unlocked when
// it goes.
class FilterLockedImage {
public:
    // A null image and a failed lock end the same way, with m_pImage null, so callers have one
    // test, IsLocked, to make before using Get.
    FilterLockedImage(MGLImageObject* pImage, uint32_t nFlags)
        : m_pImage(pImage), m_nFlags(nFlags) {
        MGLImageBufferInfo info = {};
        void* p = pImage != nullptr ? pImage->LockBuffer(&info, nFlags, nullptr) : nullptr;
        // Dropping the pointer here also keeps the destructor from unlocking a buffer that was not
        // locked.
        if (p == nullptr) {
            m_pImage = nullptr;
            return;
        }
        m_buffer.format = info.format;
        m_buffer.depth = info.depth;
        m_buffer.width = info.width;
        m_buffer.height = info.height;
        m_buffer.ptOrigin = info.ptOrigin;
        m_buffer.colorClip = info.colorClip;
        m_buffer.pitchPixel = info.pitchPixel;
        m_buffer.pitchLine = info.pitchLine;
        m_buffer.pImage = static_cast<uint8_t*>(p);
    }
    ~FilterLockedImage() {
        if (m_pImage != nullptr) {
            m_pImage->UnlockBuffer(m_nFlags);
        }
    }
    // A copy would unlock the same buffer a second time.
    FilterLockedImage(const FilterLockedImage&) = delete;
    FilterLockedImage& operator=(const FilterLockedImage&) = delete;
    bool IsLocked() const { return m_pImage != nullptr; }
    // The record points into the locked pixels, so it must not be used after this object is gone.
    MGLImageBuffer* Get() { return &m_buffer; }

private:
    // Not owned; null stands for "not locked".
    MGLImageObject* m_pImage;
    // Kept because the unlock must be given the same flags as the lock.
    uint32_t m_nFlags;
    MGLImageBuffer m_buffer = {};
};

// Stops at the first failed write, leaving the words before it in the file. The order of the list
// is the file layout, so Load has to read the words in the same order.
bool FilterWriteWords(SSystem::SFileInterface* pFile, std::initializer_list<uint32_t> words) {
    for (uint32_t n : words) {
        if (!mglWriteRecordWord(pFile, n)) {
            return false;
        }
    }
    return true;
}

// Maps each level to itself, so a channel that is given no other table passes through unchanged.
void FilterIdentityTable(uint8_t* pTable) {
    for (uint32_t i = 0; i < 256; ++i) {
        pTable[i] = static_cast<uint8_t>(i);
    }
}

// Gives the image a buffer of the size, format and depth when its own
// differs; false when it cannot be made.
bool FilterFitImage(MGLImageObject& image, int32_t nWidth, int32_t nHeight, uint32_t nFormat,
                    uint32_t nDepth, uint32_t nBufferFlags) {
    // A matching image is reused as it is, which spares a new buffer on repeated calls. It still
    // holds its old pixels, so callers must overwrite them.
    MGLImageBufferInfo current = {};
    // An image kept on the device only (the shader path's) is not one the
    // pixel functions can lock, and the other way round.
    if (image.GetImageBuffer() != nullptr && image.GetImageInfo(&current) == 0 &&
        current.width == nWidth && current.height == nHeight && current.format == nFormat &&
        current.depth == nDepth &&
        (image.GetBufferFlags() & bufferOnDeviceOnly) == (nBufferFlags & bufferOnDeviceOnly)) {
        return true;
    }
    return image.CreateImage(nWidth, nHeight, nFormat, nDepth, nBufferFlags, 1, 0) == 0;
}

}  // namespace

// --- transparency drawer ---------------------------------------------------

MGLObject* MGLSpriteFilterTransparencyDrawer::Duplicate() {
    auto* p = new MGLSpriteFilterTransparencyDrawer();
    p->SetParameterTransform(m_transform);
    p->m_nValue = m_nValue;
    p->m_nValue2 = m_nValue2;
    return p;
}

bool MGLSpriteFilterTransparencyDrawer::IsSelfDrawing() {
    return true;
}

// Values of 256 and above mean fully transparent: nothing is drawn and 0 is returned, as for
// success. Values from 1 to 255 are combined with the caller's transparency, and 0 or less leaves
// the caller's as it was.
int MGLSpriteFilterTransparencyDrawer::Draw(MGLPaintContextInterface* pContext,
                                            const MGLPaintParam& param, MGLImageObject* pImage) {
    if (pImage == nullptr || pContext == nullptr || m_nValue >= 256) {
        return 0;
    }
    // The parameter is const and belongs to the caller, so the change is made on a copy.
    MGLPaintParam p = param;
    if (m_nValue >= 1) {
        p.nTransparency = mglFilterCombineTransparency(m_nValue, param.nTransparency);
    }
    return pContext->DrawImage(p, pImage, nullptr);
}

// --- blend alpha -------------------------------------------------------------

MGLSpriteFilterBlendAlpha::~MGLSpriteFilterBlendAlpha() {
    delete m_pMask;
}

// Takes ownership of the image: it is deleted when another mask replaces it or when the filter
// goes. Null just removes the mask.
void MGLSpriteFilterBlendAlpha::SetMaskImageObject(MGLImage* pImage) {
    delete m_pMask;
    m_pMask = pImage;
}

// The old mask is dropped before the new one is loaded, so after a failure, or with an empty path,
// the filter has no mask and ApplyFilter leaves images unchanged. Returns 0 on success and 1 on
// failure.
int MGLSpriteFilterBlendAlpha::SetMaskImage(const SSystem::SString& strPath) {
    SetMaskImageObject(nullptr);
    auto* pImage = new MGLImage();
    if (strPath.GetLength() == 0 || pImage->LoadImage(strPath.GetText(), nullptr) != 0) {
        delete pImage;
        return 1;
    }
    m_pMask = pImage;
    // Stored after a successful load, as this path is what Save writes and Duplicate loads from.
    m_strMaskPath = strPath;
    return 0;
}

MGLObject* MGLSpriteFilterBlendAlpha::Duplicate() {
    auto* p = new MGLSpriteFilterBlendAlpha();
    p->SetParameterTransform(m_transform);
    p->m_nValue = m_nValue;
    p->m_nValue2 = m_nValue2;
    p->m_nGradient = m_nGradient;
    p->m_strMaskPath = m_strMaskPath;
    // Each filter deletes its own mask, so the pointer cannot be shared and the copy loads the
    // file again. If that load fails, the copy keeps the path but has no mask.
    if (m_strMaskPath.GetLength() != 0) {
        p->SetMaskImage(m_strMaskPath);
    }
    return p;
}

int MGLSpriteFilterBlendAlpha::Save(SSystem::SFileInterface* pFile) {
    if (MGLSpriteFilter::Save(pFile) != 0 ||
        !mglWriteRecordWord(pFile, static_cast<uint32_t>(m_nGradient))) {
        return 1;
    }
    if (m_strMaskPath.GetLength() == 0) {
        // Without a path this single word takes the place of the string.
        return mglWriteRecordWord(pFile, 0xFFFFFFFFu) ? 0 : 1;
    }
    return pFile->WriteString(m_strMaskPath);
}

int MGLSpriteFilterBlendAlpha::Load(SSystem::SFileInterface* pFile) {
    if (MGLSpriteFilter::Load(pFile) != 0) {
        return 1;
    }
    uint32_t nGradient = 0;
    if (!mglReadRecordWord(pFile, nGradient)) {
        return 1;
    }
    m_nGradient = static_cast<int32_t>(nGradient);
    SSystem::SString strPath;
    if (pFile->ReadString(strPath) != 0) {
        return 1;
    }
    // An empty string is a valid record, not an error: the filter simply has no mask. A path that
    // cannot be loaded, by contrast, makes the whole Load fail.
    if (strPath.GetLength() == 0) {
        SetMaskImageObject(nullptr);
        m_strMaskPath = SSystem::SString();
        return 0;
    }
    return SetMaskImage(strPath);
}

// Does nothing without a mask or when either image cannot be locked. Both locks last until the
// function returns, which covers the blend at the end.
void MGLSpriteFilterBlendAlpha::ApplyFilter(MGLPaintContextInterface*, MGLImageObject* pImage) {
    if (pImage == nullptr || m_pMask == nullptr) {
        return;
    }
    FilterLockedImage image(pImage, lockReadWrite);
    FilterLockedImage mask(m_pMask, lockRead);
    if (!image.IsLocked() || !mask.IsLocked()) {
        return;
    }
    // The mask value is its alpha: a 32-bit mask lends its alpha bytes as
    // an 8-bit plane.
    MGLImageBuffer plane = *mask.Get();
    // Declared outside the block below because plane.pImage may point into it until the blend has
    // run.
    std::vector<uint8_t> alpha;
    if (plane.pitchPixel == 4 && plane.width > 0 && plane.height > 0) {
        alpha.resize(size_t(plane.width) * size_t(plane.height));
        for (int32_t y = 0; y < plane.height; ++y) {
            // The line offset is worked out in 64 bits so that a large image cannot overflow it.
            const uint8_t* row = plane.pImage + int64_t(y) * plane.pitchLine;
            for (int32_t x = 0; x < plane.width; ++x) {
                // Alpha is the last of the four bytes of a pixel, hence the offset of 3.
                alpha[size_t(y) * size_t(plane.width) + size_t(x)] = row[size_t(x) * 4 + 3];
            }
        }
        plane.format = formatGray;
        plane.depth = 8;
        plane.pitchPixel = 1;
        // The copied plane is packed with no padding, so its line pitch equals its width.
        plane.pitchLine = plane.width;
        plane.pImage = alpha.data();
    }
    // The intercept falls as the value rises, faster for a steeper gradient. With a gradient of 4,
    // value 0 gives 256, value 128 gives 256 - 5 * 128 = -384 and value 256 gives -1024. The
    // product is taken in 64 bits and then clamped, since an extreme gradient or value would not
    // fit in 32.
    const int64_t nIntercept = 256 - (int64_t(m_nGradient) + 1) * m_nValue;
    const int32_t nClamped =
        static_cast<int32_t>(std::clamp<int64_t>(nIntercept, INT32_MIN, INT32_MAX));
    mglBlendWithAlphaChannel(image.Get(), &plane, m_nGradient, nClamped, 0, 0, nullptr);
}

// --- tone --------------------------------------------------------------------

MGLSpriteFilterTone::MGLSpriteFilterTone() {
    // The filter starts neutral: until tables are set, made or read, colours map to themselves.
    for (auto& table : m_tables) {
        FilterIdentityTable(table);
    }
}

MGLObject* MGLSpriteFilterTone::Duplicate() {
    auto* p = new MGLSpriteFilterTone();
    p->SetParameterTransform(m_transform);
    p->m_nValue = m_nValue;
    p->m_nValue2 = m_nValue2;
    p->m_bBlendByValue = m_bBlendByValue;
    p->m_nToneFlags = m_nToneFlags;
    std::memcpy(p->m_tables, m_tables, sizeof(m_tables));
    return p;
}

int MGLSpriteFilterTone::Save(SSystem::SFileInterface* pFile) {
    if (MGLSpriteFilter::Save(pFile) != 0 ||
        !FilterWriteWords(pFile, {uint32_t(m_bBlendByValue != 0 ? 1 : 0), m_nToneFlags})) {
        return 1;
    }
    return pFile->Write(m_tables, sizeof(m_tables)) == sizeof(m_tables) ? 0 : 1;
}

// The tables are read into a local array first, so a short read leaves the current tables whole.
// The blend switch and flags have already been replaced by then.
int MGLSpriteFilterTone::Load(SSystem::SFileInterface* pFile) {
    if (MGLSpriteFilter::Load(pFile) != 0) {
        return 1;
    }
    uint32_t nBlend = 0;
    uint32_t nFlags = 0;
    if (!mglReadRecordWord(pFile, nBlend) || !mglReadRecordWord(pFile, nFlags)) {
        return 1;
    }
    m_bBlendByValue = nBlend != 0 ? 1 : 0;
    m_nToneFlags = nFlags;
    uint8_t tables[4][256];
    if (pFile->Read(tables, sizeof(tables)) != sizeof(tables)) {
        return 1;
    }
    std::memcpy(m_tables, tables, sizeof(m_tables));
    return 0;
}

int MGLSpriteFilterTone::LoadToneTable(const SSystem::SString& strPath) {
    SSystem::SFileInterface* pFile = SSystem::vslOpenFile(
        strPath.GetText(), SSystem::SFILE_OPEN_READ | SSystem::SFILE_OPEN_SHARE_READ);
    if (pFile == nullptr) {
        return 1;
    }
    // ReadToneTable leaves the file open for its caller, so it is deleted here whether or not the
    // reading succeeded.
    const int n = ReadToneTable(pFile);
    delete pFile;
    return n;
}

// Returns 1 when the file is null or cannot be opened as a chunk file, in which case the tables
// stay as they were. Once it is open, missing records are not an error.
int MGLSpriteFilterTone::ReadToneTable(SSystem::SFileInterface* pFile) {
    if (pFile == nullptr) {
        return 1;
    }
    SSystem::SChunkFile chunks;
    if (chunks.Open(pFile, false, 0, nullptr) != 0) {
        return 1;
    }
    // Reset first, so that a channel without a record becomes neutral instead of keeping its
    // earlier table.
    for (auto& table : m_tables) {
        FilterIdentityTable(table);
    }
    m_nToneFlags = 0;
    // This order fixes the index of each channel in m_tables: 0 blue, 1 green, 2 red, 3 alpha. The
    // other methods of the filter rely on it.
    static const char* const kToneRecords[4] = {"blue", "green", "red", "alpha"};
    // Each record is entered once; a file cannot hold more records than its
    // bytes allow, so the walk ends.
    while (chunks.DescendChunk(nullptr) == 0) {
        const SSystem::SChunkFile::CHUNK_RECORD* pRecord = chunks.GetCurrentRecord();
        if (pRecord != nullptr) {
            for (uint32_t i = 0; i < 4; ++i) {
                if (SSystem::SChunkFile::MatchChunkId(pRecord->m_tag, kToneRecords[i])) {
                    uint8_t table[256];
                    const uint32_t nRead = chunks.Read(table, 256);
                    // A short record replaces just the start of the table. With 100 bytes read,
                    // entries 0 to 99 are new and 100 to 255 keep the identity values set above.
                    std::memcpy(m_tables[i], table, std::min<uint32_t>(nRead, 256));
                }
            }
            if (SSystem::SChunkFile::MatchChunkId(pRecord->m_tag, "info")) {
                uint8_t info[4];
                if (chunks.Read(info, 4) == 4) {
                    // The flags are stored low byte first and put together by shifts, so the
                    // result does not depend on the byte order of the machine. The bytes 10 01 00
                    // 00 in hexadecimal give 0x0110.
                    m_nToneFlags = uint32_t(info[0]) | uint32_t(info[1]) << 8 |
                                   uint32_t(info[2]) << 16 | uint32_t(info[3]) << 24;
                }
            }
        }
        // Leaves the record just entered, so that the next descent finds its neighbour and not
        // something inside it.
        if (chunks.AscendChunk() != 0) {
            break;
        }
    }
    chunks.Close();
    return 0;
}

// A null pointer keeps the current table of that channel, while the flags are replaced in every
// case. A table that is given must hold 256 bytes.
void MGLSpriteFilterTone::SetToneTables(const uint8_t* pRed, const uint8_t* pGreen,
                                        const uint8_t* pBlue, const uint8_t* pAlpha,
                                        uint32_t nFlags) {
    // The arguments come red first, but the tables are kept blue first.
    const uint8_t* given[4] = {pBlue, pGreen, pRed, pAlpha};
    for (uint32_t i = 0; i < 4; ++i) {
        if (given[i] != nullptr) {
            std::memcpy(m_tables[i], given[i], 256);
        }
    }
    m_nToneFlags = nFlags;
}

void MGLSpriteFilterTone::MakeToneTables(int32_t nRed, int32_t nGreen, int32_t nBlue,
                                         int32_t nAlpha, int32_t nKind, uint32_t nFlags) {
    // Brightness is the default, so an unknown kind falls back to it and the function pointer is
    // valid in every case.
    int (*pfnMake)(uint8_t*, int32_t) = mglMakeToneBrightness;
    switch (nKind) {
        case toneMultiple:
            pfnMake = mglMakeToneMultiple;
            break;
        case toneAdditional:
            pfnMake = mglMakeToneAdditional;
            break;
        case toneOffsetMultiple:
            pfnMake = mglMakeToneOffsetMultiple;
            break;
        case toneGamma:
            pfnMake = mglMakeToneGamma;
            break;
        default:
            break;
    }
    const int32_t values[4] = {nBlue, nGreen, nRed, nAlpha};
    for (uint32_t i = 0; i < 4; ++i) {
        pfnMake(m_tables[i], values[i]);
    }
    m_nToneFlags = nFlags;
    // Done after the tables are made, because making them would overwrite entry 0. It keeps level
    // 0 at 0 in all four channels, alpha included, whatever the chosen curve gives there.
    if ((nFlags & toneClearZero) != 0) {
        for (auto& table : m_tables) {
            table[0] = 0;
        }
    }
}

// Picks the tables, then applies them by way of gray, YUV or the image's own format. Gray is
// tested first, so it wins when both flags are set.
void MGLSpriteFilterTone::ApplyFilter(MGLPaintContextInterface*, MGLImageObject* pImage) {
    if (pImage == nullptr) {
        return;
    }
    uint8_t blended[4][256];
    const uint8_t(*tables)[256] = m_tables;
    // Mixes each table with the identity by the value. At w = 64, level 100 with table entry 200
    // gives (100 * 192 + 64 * 200) >> 8 = 125. A value of 0 or less gives the identity, and 256 or
    // more uses the tables directly. The weights add up to 256, so the result fits in a byte.
    if (m_bBlendByValue != 0 && m_nValue < 256) {
        const uint32_t w = m_nValue < 0 ? 0u : uint32_t(m_nValue);
        for (uint32_t t = 0; t < 4; ++t) {
            for (uint32_t i = 0; i < 256; ++i) {
                blended[t][i] = static_cast<uint8_t>((i * (256 - w) + w * m_tables[t][i]) >> 8);
            }
        }
        tables = blended;
    }
    FilterLockedImage image(pImage, lockReadWrite);
    if (!image.IsLocked()) {
        return;
    }
    MGLImageBuffer* pBuffer = image.Get();
    if ((m_nToneFlags & toneGray) != 0) {
        mglMakeGrayImageFromRGB(pBuffer);
        // The tables are stored blue first but passed red first, hence the indices 2, 1, 0, 3.
        mglApplyToneImageFilter(pBuffer, nullptr, tables[2], tables[1], tables[0], tables[3]);
    } else if ((m_nToneFlags & toneYUV) != 0) {
        // A second record over the same pixels, differing just in its format type. The image is
        // therefore converted in place, toned as YUV and converted back, with no extra buffer.
        MGLImageBuffer yuv = *pBuffer;
        yuv.format = (pBuffer->format & ~uint32_t(formatTypeMask)) | formatYUV;
        mglConvertImageBuffer(&yuv, pBuffer, 0, 0, nullptr);
        mglApplyToneImageFilter(&yuv, nullptr, tables[2], tables[1], tables[0], tables[3]);
        mglConvertImageBuffer(pBuffer, &yuv, 0, 0, nullptr);
    } else {
        mglApplyToneImageFilter(pBuffer, nullptr, tables[2], tables[1], tables[0], tables[3]);
    }
    // Comes last because the tables may change both colour and alpha, and the product must use the
    // final values.
    if ((m_nToneFlags & tonePremultiply) != 0) {
        mglMultiplyImageRGBAlpha(pBuffer);
    }
}

// --- shading off -------------------------------------------------------------

MGLSpriteFilterShadingOff::~MGLSpriteFilterShadingOff() {
    // The reductions are created with new in ApplyFilter and belong to this filter.
    for (MGLImage* p : m_reductions) {
        delete p;
    }
}

// The scratch images are not copied: they hold no settings, and ApplyFilter makes them again when
// the copy needs them.
MGLObject* MGLSpriteFilterShadingOff::Duplicate() {
    auto* p = new MGLSpriteFilterShadingOff();
    p->SetParameterTransform(m_transform);
    p->m_nValue = m_nValue;
    p->m_nValue2 = m_nValue2;
    p->m_nBlurScale = m_nBlurScale;
    p->m_bSelfDrawing = m_bSelfDrawing;
    p->m_argbOverlay = m_argbOverlay;
    return p;
}

int MGLSpriteFilterShadingOff::Save(SSystem::SFileInterface* pFile) {
    if (MGLSpriteFilter::Save(pFile) != 0) {
        return 1;
    }
    return FilterWriteWords(pFile, {uint32_t(m_nBlurScale), m_argbOverlay,
                                    uint32_t(m_bSelfDrawing != 0 ? 1 : 0)})
               ? 0
               : 1;
}

int MGLSpriteFilterShadingOff::Load(SSystem::SFileInterface* pFile) {
    if (MGLSpriteFilter::Load(pFile) != 0) {
        return 1;
    }
    uint32_t nScale = 0;
    uint32_t nOverlay = 0;
    uint32_t nSelf = 0;
    // The three words are read in the order Save writes them, and no member below is set until all
    // of them have arrived.
    if (!mglReadRecordWord(pFile, nScale) || !mglReadRecordWord(pFile, nOverlay) ||
        !mglReadRecordWord(pFile, nSelf)) {
        return 1;
    }
    m_nBlurScale = static_cast<int32_t>(nScale);
    m_argbOverlay = nOverlay;
    m_bSelfDrawing = nSelf != 0 ? 1 : 0;
    return 0;
}

bool MGLSpriteFilterShadingOff::IsSelfDrawing() {
    return m_bSelfDrawing != 0;
}

// The second value acts as a transparency here when the filter draws itself; 0 or less passes the
// caller's parameter on unchanged. When either transparency reaches 256 nothing would show, so the
// draw is skipped and 0 returned.
int MGLSpriteFilterShadingOff::Draw(MGLPaintContextInterface* pContext, const MGLPaintParam& param,
                                    MGLImageObject* pImage) {
    if (pContext == nullptr) {
        return 0;
    }
    MGLPaintParam p = param;
    if (m_bSelfDrawing != 0 && m_nValue2 > 0) {
        if (m_nValue2 >= 256 || param.nTransparency >= 256) {
            return 0;
        }
        p.nTransparency = mglFilterCombineTransparency(m_nValue2, param.nTransparency);
    }
    return pImage != nullptr ? pContext->DrawImage(p, pImage, nullptr) : 0;
}

// Turns value times scale into a radius and a transparency for the blurred copy. Returns false
// when the product is below 256, and then leaves both outputs untouched.
bool MGLSpriteFilterShadingOff::SoftwareBlurOf(int32_t nValue, int32_t nScale, float* pRadius,
                                               uint32_t* pTransparency) {
    const int64_t s = int64_t(nValue) * nScale;
    if (nValue < 1 || s < 256) {
        return false;
    }
    // The radius is kept at 2 or more. A product of 4096 gives 4, while 1024 would give 1 and is
    // raised to 2.
    const float r = std::max(2.0f, float(double(s) / 1024.0));
    *pRadius = r;
    // At the smallest radius a weaker blur is made by fading the blurred copy instead. A product
    // of 256 gives 256 - 32 = 224, nearly clear; 1024 gives 128; 2048 gives 0, opaque. From there
    // the radius starts to grow, so the two ranges meet without a jump.
    if (r == 2.0f) {
        const int64_t t = 256 - std::llround(double(s) / 8.0);
        *pTransparency = static_cast<uint32_t>(std::clamp<int64_t>(t, 0, 256));
    } else {
        *pTransparency = 0;
    }
    return true;
}

MGLSpriteFilterShadingOff::ShaderPlan MGLSpriteFilterShadingOff::ShaderPlanOf(int32_t nValue,
                                                                              int32_t nScale) {
    ShaderPlan plan;
    // A negative value blurs nothing, as 0 does.
    if (nValue <= 0 || nScale <= 0) {
        return plan;
    }
    // With scale 16, value 32 gives a strength of 8 and one pair of passes of radius 8. Value 64
    // gives 16: a first pair of radius 8, then a second of radius 16 / 8 = 2 at step 3.
    plan.rStrength = double(int64_t(nScale) * nValue) / 64.0;
    if (plan.rStrength > 8.0) {
        plan.rFirstRadius = 8.0;
        plan.bSecondPair = true;
        plan.rSecondRadius = plan.rStrength / 8.0;
        plan.nSecondStep = 3;
    } else {
        plan.rFirstRadius = plan.rStrength;
    }
    return plan;
}

uint32_t MGLSpriteFilterShadingOff::ScaledOverlayColor() const {
    // Values outside 0 to 255 count as full strength, negative ones included.
    const uint32_t n = (m_nValue2 >= 256 || m_nValue2 < 0) ? 256u : uint32_t(m_nValue2);
    uint32_t argb = 0;
    for (uint32_t shift = 0; shift < 32; shift += 8) {
        // Scales the four bytes alike, alpha too, rounding down. At n = 128 the overlay 0x80FF4020
        // becomes 0x407F2010.
        argb |= (((m_argbOverlay >> shift) & 0xFF) * n / 256) << shift;
    }
    return argb;
}

namespace {

// The renderer of a paint context drawing through OpenGL, and the blur
// shader registered on its OpenGL context; false for any other context.
bool ShadingFindBlurShader(MGLPaintContextInterface* pContext,
                           S3DRenderContextInterface** ppRenderer,
                           MGLOpenGLGaussianBlurShader** ppShader) {
    MGLOpenGLContext* pGL = nullptr;
    S3DRenderContextInterface* pRenderer = nullptr;
    // A buffered renderer names its own context, with the first one as a substitute if it has
    // none; a direct renderer draws into whichever context is current. The outputs are written on
    // success alone.
    if (auto* pBuffered = vslDynamicCast<S3DOpenGLBufferedRenderer>(pContext)) {
        pGL = pBuffered->GetContext();
        if (pGL == nullptr) {
            pGL = MGLOpenGLContext::GetFirstContext();
        }
        pRenderer = pBuffered;
    } else if (auto* pDirect = vslDynamicCast<S3DOpenGLDirectlyRenderer>(pContext)) {
        pGL = MGLOpenGLContext::GetCurrentContext();
        pRenderer = pDirect;
    }
    if (pGL == nullptr) {
        return false;
    }
    auto* pShader = vslDynamicCast<MGLOpenGLGaussianBlurShader>(
        pGL->FindCustomShader(g_wszGaussianBlurShaderName));
    if (pShader == nullptr) {
        return false;
    }
    *ppRenderer = pRenderer;
    *ppShader = pShader;
    return true;
}

// One pass: the target cleared, the source drawn through the renderer's
// custom shader.
bool ShadingBlurPass(S3DRenderContextInterface* pRenderer, MGLImageObject* pTarget,
                     MGLImageObject* pSource) {
    // The target is detached whether or not the draw worked, so a failed pass does not leave the
    // renderer attached to a scratch image. DrawImage returning 0 means success.
    if (pRenderer->AttachTargetImage(pTarget, nullptr, nullptr) != 0) {
        return false;
    }
    pRenderer->FillClearTarget(0, clearTargetColor);
    const MGLPaintParam param = {};
    const int nDrawn = pRenderer->DrawImage(param, pSource, nullptr);
    pRenderer->DetachTargetImage();
    return nDrawn == 0;
}

}  // namespace

// Returns -1 when the context has no blur shader, which sends ApplyFilter to the software way.
// Every other exit returns 0 and ends the filter there, even if nothing was blurred because the
// strength was zero or a scratch image could not be made.
int MGLSpriteFilterShadingOff::ApplyShaderBlur(MGLPaintContextInterface* pContext,
                                               MGLImageObject* pImage) {
    S3DRenderContextInterface* pRenderer = nullptr;
    MGLOpenGLGaussianBlurShader* pShader = nullptr;
    if (pContext == nullptr || pImage == nullptr ||
        !ShadingFindBlurShader(pContext, &pRenderer, &pShader)) {
        return -1;
    }
    // A first value of 0 or below blurs nothing.
    const ShaderPlan plan = ShaderPlanOf(m_nValue, m_nBlurScale);
    if (plan.rStrength <= 0.0) {
        return 0;
    }
    MGLImageBufferInfo info = {};
    if (pImage->GetImageInfo(&info) != 0 || info.width <= 0 || info.height <= 0) {
        return 0;
    }
    // The software way may have left m_imageBlur as a lockable buffer; asking for a device-only
    // one makes it anew in that case.
    if (!FilterFitImage(m_imageBlur, info.width, info.height, info.format, info.depth,
                        bufferOnDeviceOnly)) {
        return 0;
    }
    if (plan.bSecondPair && !FilterFitImage(m_imageBlur2, info.width, info.height, info.format,
                                            info.depth, bufferOnDeviceOnly)) {
        return 0;
    }
    // Remembered so that the renderer gets its own program back afterwards, also when a pass has
    // failed.
    SSystem::SObject* pPrevious = pRenderer->GetCustomShader();
    pShader->SetRadius(plan.rFirstRadius);
    pShader->SetDirection(1.0, 0.0);
    pRenderer->SetCustomShader(pShader);
    // The blur is split into a horizontal and a vertical pass. The images alternate so that no
    // pass reads the one it draws to: image to m_imageBlur, then back to the image, or to
    // m_imageBlur2 when a second pair follows.
    bool bDone = ShadingBlurPass(pRenderer, &m_imageBlur, pImage);
    pShader->SetDirection(0.0, 1.0);
    bDone = bDone &&
            ShadingBlurPass(pRenderer, plan.bSecondPair ? &m_imageBlur2 : pImage, &m_imageBlur);
    if (bDone && plan.bSecondPair) {
        // The step lengthens the direction vector, so the second pair reaches further for the same
        // radius. Its last pass ends in the image itself, where the result is expected.
        const double rStep = double(plan.nSecondStep);
        pShader->SetRadius(plan.rSecondRadius);
        pShader->SetDirection(rStep, 0.0);
        bDone = ShadingBlurPass(pRenderer, &m_imageBlur, &m_imageBlur2);
        pShader->SetDirection(0.0, rStep);
        bDone = bDone && ShadingBlurPass(pRenderer, pImage, &m_imageBlur);
    }
    // The overlay goes on the blurred image through the renderer's own
    // program, the target attached again for it.
    pRenderer->SetCustomShader(pPrevious);
    if (m_argbOverlay != 0 && pRenderer->AttachTargetImage(pImage, nullptr, nullptr) == 0) {
        pRenderer->FillRectangle(0, 0, info.width, info.height, ScaledOverlayColor(), 0.0, 0);
        pRenderer->DetachTargetImage();
    }
    return 0;
}

// The software way halves the image twice, blurs the small copy and draws it stretched over the
// original. Blurring at quarter size touches about a sixteenth of the pixels.
void MGLSpriteFilterShadingOff::ApplyFilter(MGLPaintContextInterface* pContext,
                                            MGLImageObject* pImage) {
    if (pContext == nullptr || pImage == nullptr) {
        return;
    }
    if (ApplyShaderBlur(pContext, pImage) == 0) {
        return;
    }
    float rRadius = 0.0f;
    uint32_t nTransparency = 0;
    if (!SoftwareBlurOf(m_nValue, m_nBlurScale, &rRadius, &nTransparency)) {
        return;
    }
    MGLImageBufferInfo info = {};
    if (pImage->GetImageInfo(&info) != 0 || info.width <= 0 || info.height <= 0) {
        return;
    }
    // Two halvings, each kept in the reduction chain.
    MGLImageObject* pPrevious = pImage;
    int32_t w = info.width;
    int32_t h = info.height;
    for (uint32_t i = 0; i < 2; ++i) {
        // Rounds up, so an odd size loses no edge pixel and a size never reaches 0: 101 becomes
        // 51, then 26.
        w = (w + 1) / 2;
        h = (h + 1) / 2;
        // The chain grows on first use and is kept for later calls, where FilterFitImage changes
        // an image just when the size or format differs.
        if (m_reductions.GetLength() <= i) {
            m_reductions.AddElement(new MGLImage());
        }
        MGLImage* pHalf = m_reductions[i];
        if (!FilterFitImage(*pHalf, w, h, info.format, info.depth, 0)) {
            return;
        }
        // Both locks end with this round of the loop, so the half just written can be locked again
        // as the source of the next.
        FilterLockedImage dst(pHalf, lockWrite);
        FilterLockedImage src(pPrevious, lockRead);
        if (!dst.IsLocked() || !src.IsLocked() ||
            mglEnlargeHalfImageBuffer(dst.Get(), src.Get()) != 0) {
            return;
        }
        pPrevious = pHalf;
    }
    // After the loop w and h are the size of this second reduction.
    MGLImage* pQuarter = m_reductions[1];
    if (!FilterFitImage(m_imageBlur, w, h, formatARGB, 32, 0)) {
        return;
    }
    {
        // The inner block ends both locks before the quarter image is drawn below.
        FilterLockedImage quarter(pQuarter, lockReadWrite);
        FilterLockedImage temp(&m_imageBlur, lockReadWrite);
        if (!quarter.IsLocked() || !temp.IsLocked()) {
            return;
        }
        // The blur writes back into its own source, with the scratch image as working space.
        mglGaussianBlur(quarter.Get(), quarter.Get(), temp.Get(), rRadius, 8);
    }
    // The target is not cleared: the original pixels stay under the blurred copy and show through
    // when that copy is partly transparent.
    if (pContext->AttachTargetImage(pImage, nullptr, nullptr) != 0) {
        return;
    }
    // A side of 4 pixels or fewer shrinks to 1, and the scale below would then divide by zero.
    // Such an image gets no blurred copy but still receives the overlay.
    if (w >= 2 && h >= 2) {
        // Scales by the distance between the first and last pixels, so that the edges line up. For
        // a width of 101 and a quarter of 26 the factor is 100 / 25 = 4, which takes pixel 25 to
        // pixel 100.
        const MGLAffine stretch(float(info.width - 1) / float(w - 1), 0.0f, 0.0f,
                                float(info.height - 1) / float(h - 1), 0.0f, 0.0f);
        MGLPaintParam param = {};
        param.nFlags = paintFunctionMove | paintSmoothStretch;
        param.nTransparency = nTransparency;
        param.pAffine = &stretch;
        pContext->DrawImage(param, pQuarter, nullptr);
    }
    // Filled after the blurred copy so that the tint lies on top of it, as in the shader way.
    if (m_argbOverlay != 0) {
        pContext->FillRectangle(0, 0, info.width, info.height, ScaledOverlayColor(), 0.0, 0);
    }
    pContext->DetachTargetImage();
}

}  // namespace MirelGL
