// The OpenGL texture buffer: per-context textures and render buffers of an
// image buffer record.
#include "common/graphics/opengl/mgl_opengl_texture_buffer.h"

#include <algorithm>

#include "common/image/mgl_image_convert.h"
#include "common/image/mgl_image_interfaces.h"
#include "common/image/mgl_image_object.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/mgl_opengl_view_state.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_system_info.h"

namespace MirelGL {

// Keeps one texture or render buffer per OpenGL context for an image and moves pixels between the
// two. Changes to the image only mark each context's resource with a dirty rectangle or a pending
// clear; CommitBuffer then works on the current context, making the GL object on first use and
// uploading what is marked, while ReadBackBuffer fetches pixels from the bound read buffer. The
// resource list is changed under g_csmutexGlobal, which is taken again while already held and so
// must be re-entrant. GL names are deleted by a procedure posted to their context. When BGRA
// storage is refused, uploads turn to RGBA, and a flag shared by all textures remembers that.
VSL_IMPLEMENT_DYNAMIC(MGLOpenGLTextureBuffer, "MGLOpenGLTextureBuffer", MGLImageBufferInterface)

uint8_t g_flagTextureRGBAFallback = 0;
// Counts uploads that succeeded with RGBA storage. At kTextureRGBAFallbackUploads the flag and the
// count go back to 0, so BGRA is tried again.
uint32_t g_nTextureRGBAFallbackCount = 0;

namespace {

using SSystem::g_csmutexGlobal;
using SSystem::SCriticalSectionLock;

// The order is also that of the faces stacked in a cube image: band i of its rows goes to entry i.
// The last two entries repeat the first, so an index masked with 7 stays inside the table.
const GLenum kTextureCubeFaces[8] = {
    GL_TEXTURE_CUBE_MAP_NEGATIVE_X, GL_TEXTURE_CUBE_MAP_NEGATIVE_Y, GL_TEXTURE_CUBE_MAP_NEGATIVE_Z,
    GL_TEXTURE_CUBE_MAP_POSITIVE_X, GL_TEXTURE_CUBE_MAP_POSITIVE_Y, GL_TEXTURE_CUBE_MAP_POSITIVE_Z,
    GL_TEXTURE_CUBE_MAP_NEGATIVE_X, GL_TEXTURE_CUBE_MAP_NEGATIVE_X,
};

// A dirty rectangle that covers any record (clipped at upload).
constexpr int32_t kTextureWholeSide = int32_t(MGL_IMAGE_MAX_SIDE);

// Goes up a single level rather than walking a chain of parents.
MGLImageBuffer* TextureRootOf(MGLImageBuffer* pBuffer) {
    return pBuffer->pParent != nullptr ? pBuffer->pParent : pBuffer;
}

void TextureCopyNineWords(MGLImageBufferInfo* pInfo, const MGLImageBuffer* pRecord) {
    mglCopyImageBufferInfo(pInfo, pRecord);
    pInfo->reserved = 0;
}

// Names the formats that may be retried with RGBA storage; luminance, depth and float formats are
// not among them.
bool TextureIsColorInternal(GLenum nInternal) {
    return nInternal == GL_RGB || nInternal == GL_RGBA || nInternal == GL_BGRA ||
           nInternal == GL_COMPRESSED_RGBA;
}

// Rows of a record whose pitch is not the packed width (or, for a part of
// the rows, always) are described to the unpack state, and rows of pixels
// that are not whole words get byte alignment; put back afterwards.
class TextureUnpackRows {
public:
    // GL wants the row length in pixels, so it is set only when the pitch is a whole number of
    // them: width 100 with 4-byte pixels and pitch 512 gives 128 and keeps alignment 4. Packed
    // 3-byte pixels with pitch 300 need no row length but get alignment 1. With bPart the row
    // length is set even for packed rows, because the uploaded rectangle is narrower than the row.
    explicit TextureUnpackRows(const MGLImageBuffer* pRecord, bool bPart = false) {
        if (pRecord->pitchPixel > 0 && pRecord->pitchLine > 0 &&
            (bPart || pRecord->pitchLine != pRecord->width * pRecord->pitchPixel) &&
            pRecord->pitchLine % pRecord->pitchPixel == 0) {
            g_mglgl.glPixelStorei(GL_UNPACK_ROW_LENGTH, pRecord->pitchLine / pRecord->pitchPixel);
            m_bRowLength = true;
        }
        if (pRecord->pitchLine % 4 != 0 || pRecord->pitchPixel % 4 != 0) {
            g_mglgl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            m_bAlignment = true;
        }
    }
    // Puts back the GL defaults 0 and 4, not the values found before, so two of these objects must
    // not overlap in time.
    ~TextureUnpackRows() {
        if (m_bRowLength) {
            g_mglgl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        }
        if (m_bAlignment) {
            g_mglgl.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        }
    }
    // A copy would put the state back while the first object still needs it.
    TextureUnpackRows(const TextureUnpackRows&) = delete;
    TextureUnpackRows& operator=(const TextureUnpackRows&) = delete;

private:
    bool m_bRowLength = false;
    bool m_bAlignment = false;
};

// Reads the bound read buffer's lower-left width x height pixels into a
// record's rows, honouring its pitch: row y of the frame buffer goes to row
// y of the record. A pitch the pack state can describe (a whole number of
// pixels) is read in one call, any other (bottom-up or a partial pixel)
// row by row. The pack state is put back afterwards.
void TextureReadRows(const MGLImageBuffer* pRecord, GLenum nFormat, GLenum nType) {
    const int32_t nPixel = pRecord->pitchPixel;
    // Held in 64 bits so that the row offset below cannot overflow; the sign matters, as bottom-up
    // rows have a negative pitch.
    const int64_t nPitch = pRecord->pitchLine;
    // Without padding, rows land exactly one pitch apart whatever the pixel size.
    g_mglgl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (nPitch > 0 && nPixel > 0 && nPitch % nPixel == 0) {
        // Width 100 with 4-byte pixels is packed at pitch 400 and needs no row length; pitch 512
        // needs 128.
        const bool bRowLength = nPitch != int64_t(pRecord->width) * nPixel;
        if (bRowLength) {
            g_mglgl.glPixelStorei(GL_PACK_ROW_LENGTH, GLint(nPitch / nPixel));
        }
        g_mglgl.glReadPixels(0, 0, pRecord->width, pRecord->height, nFormat, nType,
                             pRecord->pImage);
        if (bRowLength) {
            g_mglgl.glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        }
    } else {
        for (int32_t y = 0; y < pRecord->height; ++y) {
            // With pitch -400, row 3 goes to 1200 bytes before pImage, which no pack setting could
            // express.
            g_mglgl.glReadPixels(0, y, pRecord->width, 1, nFormat, nType,
                                 pRecord->pImage + int64_t(y) * nPitch);
        }
    }
    g_mglgl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
}

// Called after each upload that RGBA storage made possible. On reaching the limit a mipmap upload
// also loses its m_bMipmapped mark.
void TextureCountFallbackSuccess(MGLOpenGLTextureBuffer::GLResource* pResource, bool bMipmap) {
    if (++g_nTextureRGBAFallbackCount >= kTextureRGBAFallbackUploads) {
        g_flagTextureRGBAFallback = 0;
        g_nTextureRGBAFallbackCount = 0;
        if (bMipmap) {
            pResource->m_bMipmapped = 0;
        }
    }
}

// Sends the whole root and ignores the dirty rectangle, since every smaller level is computed from
// all the pixels. GLU allocates the levels itself, so no storage has to exist beforehand.
bool TextureBuildMipmaps(MGLOpenGLTextureBuffer::GLResource* pResource,
                         const MGLOpenGLTextureFormat& format, const MGLImageBuffer* pRoot,
                         const uint8_t* pPixels) {
    pResource->m_bMipmapped = 1;
    vslDebugPrintf("gluBuild2DMipmaps %dx%d in MGLOpenGLTextureBuffer::CommitBuffer.\n",
                   pRoot->width, pRoot->height);
    TextureUnpackRows unpack(pRoot);
    bool bOk = false;
    // While the flag is set, BGRA storage is not even tried and bOk stays false, which leads
    // straight to the RGBA attempt below. Other internal formats are always tried.
    if (!(format.nInternalFormat == GL_BGRA && g_flagTextureRGBAFallback != 0)) {
        g_mglgl.gluBuild2DMipmaps(pResource->m_nTarget, GLint(format.nInternalFormat), pRoot->width,
                                  pRoot->height, format.nFormat, format.nType, pPixels);
        bOk = mglCheckGLCall("gluBuild2DMipmaps(GL_TEXTURE_2D)");
        TextureCopyNineWords(&pResource->m_infoStorage, pRoot);
    }
    if (!bOk && format.nInternalFormat == GL_BGRA) {
        g_flagTextureRGBAFallback = 1;
        // Only the storage format changes; the pixels are still described in their own order and
        // the driver reorders them.
        g_mglgl.gluBuild2DMipmaps(pResource->m_nTarget, GL_RGBA, pRoot->width, pRoot->height,
                                  format.nFormat, format.nType, pPixels);
        bOk = mglCheckGLCall("gluBuild2DMipmaps(GL_TEXTURE_2D,GL_RGBA)");
        if (bOk) {
            TextureCountFallbackSuccess(pResource, true);
        }
    }
    return bOk;
}

// The dirty rectangle inside the root (empty when it misses).
MGLRect TextureClipDirty(const MGLRect& rect, const MGLImageBuffer* pRoot) {
    // Right and bottom edges are added in 64 bits, so the oversized rectangle of a new resource
    // cannot overflow. In a 32x64 root, {-5, 10, 50, 4} becomes {0, 10, 32, 4}.
    const int32_t l = std::max(rect.x, 0);
    const int32_t t = std::max(rect.y, 0);
    const int64_t r = std::min<int64_t>(int64_t(rect.x) + rect.width, pRoot->width);
    const int64_t b = std::min<int64_t>(int64_t(rect.y) + rect.height, pRoot->height);
    if (r <= l || b <= t) {
        return MGLRect{0, 0, 0, 0};
    }
    return MGLRect{l, t, int32_t(r - l), int32_t(b - t)};
}

// Tries to update the existing storage in one of three ways: converted through a scratch image, as
// a small rectangle, or as a band of full rows. If GL refuses, the whole image is sent again with
// new storage. False tells CommitBuffer to turn to TextureUploadRGBA.
bool TextureUpload2D(MGLOpenGLContext* pContext, MGLOpenGLTextureBuffer::GLResource* pResource,
                     const MGLOpenGLTextureFormat& format, MGLImageBuffer* pRoot,
                     const MGLImageBuffer* pDescription, const uint8_t* pPixels) {
    const MGLRect rect = TextureClipDirty(pResource->m_rectDirty, pRoot);
    // Nothing dirty inside the image counts as success, or the caller would start the RGBA retry.
    if (rect.width <= 0 || rect.height <= 0) {
        return true;
    }
    // CreateTexture sets m_nConvertedFormat when the driver took only RGBA pixels; a record
    // already in that format needs no conversion.
    const bool bConverted =
        pResource->m_nConvertedFormat != 0 && pResource->m_nConvertedFormat != pRoot->format;
    bool bOk;
    if (bConverted) {
        // Pixels in another order: converted through the scratch block.
        MGLImageBuffer scratch;
        mglInitEmptyImageBuffer(&scratch);
        pContext->PrepareScratchImage(scratch, pResource->m_nConvertedFormat, pRoot->depth,
                                      rect.width, rect.height);
        MGLOpenGLTextureFormat scratchFormat = format;
        // The scratch image has another pixel order than the root, so its GL format has to be
        // worked out anew.
        mglGetTextureFormat(&scratchFormat, &scratch);
        MGLImageBuffer source = *pDescription;
        // A copy of the description is pointed at the pixels, leaving the image's own record
        // unchanged.
        source.pImage = const_cast<uint8_t*>(pPixels);
        // The dirty part of the source lands at 0,0 of the scratch image, which is just as large
        // as the rectangle; the upload then places it at rect.x, rect.y.
        mglConvertImageBuffer(&scratch, &source, 0, 0, &rect);
        TextureUnpackRows unpack(&scratch);
        g_mglgl.glTexSubImage2D(pResource->m_nTarget, 0, rect.x, rect.y, rect.width, rect.height,
                                scratchFormat.nFormat, scratchFormat.nType, scratch.pImage);
        bOk = mglCheckGLCall("glTexSubImage2D(GL_TEXTURE_2D) - rect");
    } else if (2 * int64_t(rect.width) < pRoot->width &&
               4 * int64_t(rect.width) * rect.height < int64_t(pRoot->width) * pRoot->height) {
        // A small rectangle straight from the record's rows.
        TextureUnpackRows unpack(pDescription, true);
        // Chosen when the rectangle is under half the width and under a quarter of the area. In a
        // 256x256 image, 64x64 qualifies (128 < 256 and 16384 < 65536), but 64x256 reaches 65536
        // and goes as a band. The pointer skips to the rectangle's first pixel, and the row length
        // carries GL from row to row.
        g_mglgl.glTexSubImage2D(pResource->m_nTarget, 0, rect.x, rect.y, rect.width, rect.height,
                                format.nFormat, format.nType,
                                pPixels + int64_t(rect.y) * pDescription->pitchLine +
                                    int64_t(rect.x) * pDescription->pitchPixel);
        bOk = mglCheckGLCall("glTexSubImage2D(GL_TEXTURE_2D) - rect");
    } else {
        TextureUnpackRows unpack(pDescription);
        // Whole rows are sent, so the rectangle's x and width play no part and the pointer moves
        // by rows only.
        g_mglgl.glTexSubImage2D(pResource->m_nTarget, 0, 0, rect.y, pRoot->width, rect.height,
                                format.nFormat, format.nType,
                                pPixels + int64_t(rect.y) * pDescription->pitchLine);
        bOk = mglCheckGLCall("glTexSubImage2D(GL_TEXTURE_2D) - band");
    }
    if (bOk) {
        return true;
    }
    // Allocating BGRA storage again would be pointless while the flag says RGBA, so the caller
    // takes over.
    if (format.nInternalFormat == GL_BGRA && g_flagTextureRGBAFallback != 0) {
        return false;
    }
    vslDebugPrintf("glTexImage2D %dx%d in MGLOpenGLTextureBuffer::CommitBuffer.\n", pRoot->width,
                   pRoot->height);
    TextureUnpackRows unpack(pDescription);
    g_mglgl.glTexImage2D(pResource->m_nTarget, 0, GLint(format.nInternalFormat), pRoot->width,
                         pRoot->height, 0, format.nFormat, format.nType, pPixels);
    // glTexImage2D has just replaced the storage, so its record now takes the root's size.
    TextureCopyNineWords(&pResource->m_infoStorage, pRoot);
    return mglCheckGLCall("glTexImage2D(GL_TEXTURE_2D)");
}

// Takes the record's width and height as those of one face, with the six faces lying below one
// another in the pixels. Only faces touched by the dirty rows are sent, each one whole.
bool TextureUploadCubeFaces(MGLOpenGLTextureBuffer::GLResource* pResource,
                            const MGLOpenGLTextureFormat& format, const MGLImageBuffer* pRecord,
                            const MGLImageBuffer* pDescription, const uint8_t* pPixels) {
    const int32_t w = pRecord->width, h = pRecord->height;
    const MGLRect& d = pResource->m_rectDirty;
    TextureUnpackRows unpack(pDescription);
    for (int32_t i = 0; i < 6; ++i) {
        // Face i covers rows i*h to (i+1)*h-1. With h 64, dirty rows 100 to 109 miss face 0 (0 to
        // 63) and touch only face 1 (64 to 127).
        const int64_t top = int64_t(i) * h, bottom = int64_t(i + 1) * h - 1;
        if (int64_t(d.y) + d.height - 1 < top || d.y > bottom || d.height <= 0) {
            continue;
        }
        g_mglgl.glTexSubImage2D(kTextureCubeFaces[i], 0, 0, 0, w, h, format.nFormat, format.nType,
                                pPixels + top * pDescription->pitchLine);
        mglCheckGLCall("glTexSubImage2D(GL_TEXTURE_CUBE_MAP_*)");
    }
    // CommitBuffer uses the result only for plain 2D textures, so nothing here asks for the RGBA
    // retry.
    return true;
}

// Has two attempts: RGBA storage with the pixels described as they are, then, if that is refused,
// the image's own pixels swapped to RGBA order in memory. The second lasts beyond the upload,
// because the record's format changes with it.
bool TextureUploadRGBA(MGLOpenGLTextureBuffer::GLResource* pResource,
                       const MGLOpenGLTextureFormat& format, MGLImageBuffer* pRecord,
                       MGLImageBuffer* pRoot, const uint8_t* pPixels) {
    vslDebugPrintf("glTexImage2D GL_RGBA, %d, %d.\n", pRoot->width, pRoot->height);
    // Set before the attempt, so that later BGRA uploads of any texture skip the storage format
    // that was just refused.
    g_flagTextureRGBAFallback = 1;
    TextureUnpackRows unpack(pRoot);
    g_mglgl.glTexImage2D(pResource->m_nTarget, 0, GL_RGBA, pRoot->width, pRoot->height, 0,
                         format.nFormat, format.nType, pPixels);
    TextureCopyNineWords(&pResource->m_infoStorage, pRoot);
    if (mglCheckGLCall("glTexImage2D(GL_TEXTURE_2D,0,GL_RGBA)")) {
        TextureCountFallbackSuccess(pResource, false);
        return true;
    }
    vslDebugPrintf("try convert RGBA format and glTexImage2D.\n");
    mglConvertImageToRGBA(pRecord);
    g_mglgl.glTexImage2D(pResource->m_nTarget, 0, GL_RGBA, pRoot->width, pRoot->height, 0, GL_RGBA,
                         format.nType, pPixels);
    TextureCopyNineWords(&pResource->m_infoStorage, pRoot);
    return mglCheckGLCall("glTexImage2D(GL_TEXTURE_2D,0,GL_RGBA,,,GL_RGBA)");
}

}  // namespace

void mglPostGLDestroyer(MGLOpenGLContext* pContext, SSystem::SProcedure* pProcedure) {
    if (pContext == nullptr) {
        // With no context to post to, the procedure is run at once on the calling thread.
        MGLOpenGLContext::RunProcedure(pProcedure);
        return;
    }
    // Waiting runs it inline on the context's own thread; the result of a
    // destroyer is 0, so 1 means it was not taken.
    if (pContext->PostProcedure(pProcedure, pContext->IsCurrent() ? 1 : 0) != 0) {
        // Run has not happened in this case, so no GL call is made on the wrong thread; OnEnd only
        // frees the procedure object.
        pProcedure->OnEnd();
    }
}

GLenum mglGetCubeFaceTarget(uint32_t nFace) {
    // The mask keeps any face number inside the eight-entry table.
    return kTextureCubeFaces[nFace & 7];
}

bool MGLOpenGLTextureFormat::IsCubeFace() const {
    // Relies on GL numbering the six face targets consecutively, from positive X to negative Z.
    return nTarget >= GL_TEXTURE_CUBE_MAP_POSITIVE_X && nTarget <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z;
}
bool MGLOpenGLTextureFormat::IsColorFormat() const {
    return TextureIsColorInternal(nInternalFormat);
}
bool MGLOpenGLTextureFormat::IsFloatFormat() const {
    return nInternalFormat == GL_RGBA16F || nInternalFormat == GL_RGB16F ||
           nInternalFormat == GL_RGBA32F || nInternalFormat == GL_RGB32F;
}

// Starts from the struct's defaults and changes only what the record calls for, so the colour
// cases keep the default nType. When flags are combined, cube face wins over volume and volume
// over multisample. An unknown pixel type returns 1 with the target already chosen.
int mglGetTextureFormat(MGLOpenGLTextureFormat* pFormat, const MGLImageBuffer* pRoot) {
    *pFormat = MGLOpenGLTextureFormat{};
    if ((pRoot->nFlags & imageFlagCubeFace) != 0) {
        pFormat->nTarget = mglGetCubeFaceTarget(
            uint32_t((pRoot->nFlags & imageFlagCubeFaceMask) >> imageFlagCubeFaceShift));
    } else if ((pRoot->nFlags & imageFlagVolume) != 0) {
        pFormat->nTarget = GL_TEXTURE_3D;
    } else if ((pRoot->nFlags & imageFlagMultiSample) != 0) {
        pFormat->nTarget = GL_TEXTURE_2D_MULTISAMPLE;
    }
    // Block compression works on 4x4 blocks, so both sides must be multiples of four: 64x64 may be
    // compressed, 64x62 is not.
    const bool bCompress = (pRoot->nFlags & imageFlagDeviceFormat) != 0 && pRoot->width % 4 == 0 &&
                           pRoot->height % 4 == 0;
    switch (pRoot->format & formatTypeMask) {
        case formatRGB:
            // The names run opposite to GL's: formatRGB is sent as GL_BGRA and formatBGR as
            // GL_RGBA. The conversions in this file depend on that pairing.
            pFormat->nInternalFormat = bCompress ? GL_COMPRESSED_RGBA : GL_BGRA;
            pFormat->nFormat = GL_BGRA;
            return 0;
        case formatGray:
            pFormat->nInternalFormat = pFormat->nFormat = GL_LUMINANCE;
            return 0;
        case formatBGR:
            pFormat->nInternalFormat = bCompress ? GL_COMPRESSED_RGBA : GL_RGBA;
            pFormat->nFormat = GL_RGBA;
            return 0;
        // The constant carries more bits than the type, so it is masked in the same way as the
        // value being switched on.
        case formatZ& formatTypeMask:
            pFormat->nInternalFormat = pFormat->nFormat = GL_DEPTH_COMPONENT;
            pFormat->nType = GL_FLOAT;
            return 0;
        case formatFloatColor& formatTypeMask:
            if ((pRoot->format & formatFlagAlpha) != 0) {
                pFormat->nInternalFormat = GL_RGBA32F;
                pFormat->nFormat = GL_RGBA;
            } else {
                pFormat->nInternalFormat = GL_RGB32F;
                pFormat->nFormat = GL_RGB;
            }
            pFormat->nType = GL_FLOAT;
            return 0;
        default:
            return 1;
    }
}

// ---------------------------------------------------------------------------
// Resources and their destroyer.

MGLOpenGLTextureBuffer::GLResource::GLResource(MGLOpenGLTextureBuffer* pOwner,
                                               MGLOpenGLContext* pContext)
    : m_pOwner(pOwner), m_context(pContext) {
    mglInitImageBufferInfo(&m_infoStorage);
}

MGLOpenGLTextureBuffer::GLResource::~GLResource() {
    // The context is fetched first, as Detach below ends the hold on it.
    MGLOpenGLContext* pContext = m_context.Get();
    Unlink();
    if ((m_nTexture != 0 || m_nRenderBuffer != 0) && m_bCreated != 0) {
        // The destroyer gets copies of the names and the byte count, because it may run after this
        // resource is gone.
        auto* pDestroyer =
            new TextureDestroyer(pContext, m_nTexture, m_nRenderBuffer, m_nTextureBytes);
        mglPostGLDestroyer(pContext, pDestroyer);
    }
    m_nTexture = m_nRenderBuffer = 0;
    m_context.Detach();
}

void MGLOpenGLTextureBuffer::GLResource::OnDeviceLost(S3DRenderDevice* /*pDevice*/) {
    // This deletes the object itself, so nothing may touch a member after the call.
    m_pOwner->RemoveResource(this);
}

MGLOpenGLTextureBuffer::TextureDestroyer::TextureDestroyer(MGLOpenGLContext* pContext,
                                                           GLuint nTexture, GLuint nRenderBuffer,
                                                           uint64_t nBytes)
    : m_context(pContext), m_nTexture(nTexture), m_nRenderBuffer(nRenderBuffer), m_nBytes(nBytes) {}

// Must run with the owning context current, since GL names mean something only there. The 0 it
// returns is what mglPostGLDestroyer takes as done.
uint32_t MGLOpenGLTextureBuffer::TextureDestroyer::Run() {
    if (m_nTexture != 0) {
        g_mglgl.glDeleteTextures(1, &m_nTexture);
        mglCheckGLCall("glDeleteTextures(1)");
    }
    if (m_nRenderBuffer != 0 && g_mglgl.glDeleteRenderbuffers != nullptr) {
        g_mglgl.glDeleteRenderbuffers(1, &m_nRenderBuffer);
        mglCheckGLCall("glDeleteRenderbuffers(1)");
    }
    if (MGLOpenGLContext* pContext = m_context.Get()) {
        // The amount is capped at the current total, because the counter is unsigned: taking 150
        // from 100 gives 0 instead of wrapping round.
        pContext->m_nTextureBytes -= std::min(pContext->m_nTextureBytes, m_nBytes);
    }
    return 0;
}

void MGLOpenGLTextureBuffer::TextureDestroyer::OnEnd() {
    // Requires an object made with new and makes OnEnd the last call on it.
    delete this;
}

// ---------------------------------------------------------------------------
// The interface.

MGLOpenGLTextureBuffer::MGLOpenGLTextureBuffer()
    : MGLImageBufferInterface(bufferInterfaceOpenGLTexture) {}

MGLOpenGLTextureBuffer::~MGLOpenGLTextureBuffer() {
    GLResource* p = nullptr;
    {
        SCriticalSectionLock lock(g_csmutexGlobal);
        // The list is taken off under the lock and deleted after it is released, so the GL work a
        // deletion may start does not hold up other threads.
        p = m_pResources;
        m_pResources = nullptr;
        m_pLastResource = nullptr;
    }
    while (p != nullptr) {
        // Read before the delete, which takes the link away with the object.
        GLResource* pNext = p->m_pNextResource;
        delete p;
        p = pNext;
    }
}

// Gives the context's own resource, making it on first use; only a null context gives null.
MGLOpenGLTextureBuffer::GLResource* MGLOpenGLTextureBuffer::GetResource(
    MGLOpenGLContext* pContext) {
    if (pContext == nullptr) {
        return nullptr;
    }
    SCriticalSectionLock lock(g_csmutexGlobal);
    // Walking the links rather than the nodes leaves pp at the closing null link, so a new
    // resource is appended without a special case for an empty list.
    GLResource** pp = &m_pResources;
    for (; *pp != nullptr; pp = &(*pp)->m_pNextResource) {
        if ((*pp)->GetContext() == pContext) {
            return *pp;
        }
    }
    auto* pResource = new GLResource(this, pContext);
    // A context that has not seen the pixels yet needs all of them.
    pResource->m_bUploadPending = 1;
    // Larger than any image on purpose; TextureClipDirty cuts it down to the real size, which is
    // not known here.
    pResource->m_rectDirty = MGLRect{0, 0, kTextureWholeSide, kTextureWholeSide};
    *pp = pResource;
    // Registers for OnDeviceLost, through which the resource is removed when its context goes.
    pContext->AddNotify(pResource);
    return pResource;
}

// Unlinks under the lock and deletes outside it. The resource is gone afterwards, so callers must
// drop their pointer.
void MGLOpenGLTextureBuffer::RemoveResource(GLResource* pResource) {
    {
        SCriticalSectionLock lock(g_csmutexGlobal);
        for (GLResource** pp = &m_pResources; *pp != nullptr; pp = &(*pp)->m_pNextResource) {
            if (*pp == pResource) {
                *pp = pResource->m_pNextResource;
                break;
            }
        }
        // Otherwise mglGetImageTextureResource could hand out a deleted resource.
        if (m_pLastResource == pResource) {
            m_pLastResource = nullptr;
        }
    }
    delete pResource;
}

// A clear replaces all earlier pixels, so a waiting upload is dropped. NotifyModified does the
// reverse, and the later of the two notifications wins.
int MGLOpenGLTextureBuffer::NotifyParameter(MGLImageBuffer* /*pBuffer*/, uint32_t nValue) {
    SCriticalSectionLock lock(g_csmutexGlobal);
    for (GLResource* p = m_pResources; p != nullptr; p = p->m_pNextResource) {
        p->m_bClearPending = 1;
        p->m_bUploadPending = 0;
        p->m_nClearColor = nValue;
    }
    return 0;
}

// Only marks the resources; no GL call is made, so no context need be current. A null rectangle
// means the whole buffer.
int MGLOpenGLTextureBuffer::NotifyModified(MGLImageBuffer* pBuffer, const MGLRect* pRect) {
    SCriticalSectionLock lock(g_csmutexGlobal);
    for (GLResource* p = m_pResources; p != nullptr; p = p->m_pNextResource) {
        MGLRect rect{0, 0, 0, 0};
        if (pRect != nullptr) {
            rect = *pRect;
        } else if (pBuffer != nullptr) {
            rect = MGLRect{0, 0, pBuffer->width, pBuffer->height};
        }
        if (p->m_bUploadPending == 0) {
            p->m_bUploadPending = 1;
            // An old rectangle left from the last upload is overwritten, not merged, since its
            // pixels were already sent.
            p->m_rectDirty = rect;
        } else {
            MGLRect& d = p->m_rectDirty;
            const int64_t l = std::min(d.x, rect.x), t = std::min(d.y, rect.y);
            // Merging keeps one bounding box: {0, 0, 10, 10} and {20, 5, 10, 10} become {0, 0, 30,
            // 15}, including some unchanged pixels in between. The far edges are summed in 64 bits
            // to avoid overflow.
            const int64_t r = std::max(int64_t(d.x) + d.width, int64_t(rect.x) + rect.width);
            const int64_t b = std::max(int64_t(d.y) + d.height, int64_t(rect.y) + rect.height);
            d = MGLRect{int32_t(l), int32_t(t), int32_t(r - l), int32_t(b - t)};
        }
        p->m_bClearPending = 0;
    }
    return 0;
}

int MGLOpenGLTextureBuffer::RequestMipmap() {
    // Marking the last used image gets the next CommitBuffer past its early return; the flag then
    // makes it build mipmaps.
    NotifyModified(m_pLastImage, nullptr);
    m_bMipmapRequested = 1;
    return 0;
}

bool MGLOpenGLTextureBuffer::ReleaseOnReformat(MGLImageBuffer* /*pBuffer*/) {
    return true;
}

bool MGLOpenGLTextureBuffer::ReleaseOnImageRelease(MGLImageObject* /*pImage*/) {
    return false;
}

// Brings the current context's GL object up to date with the image. A result of 1 means no buffer
// or no current context; GL failures during the upload do not change the 0.
int MGLOpenGLTextureBuffer::CommitBuffer(MGLImageBuffer* pBuffer) {
    if (pBuffer == nullptr) {
        return 1;
    }
    MGLOpenGLContext* pContext = MGLOpenGLContext::GetCurrentContext();
    if (pContext == nullptr) {
        return 1;
    }
    SCriticalSectionLock lock(g_csmutexGlobal);
    GLResource* pResource = GetResource(pContext);
    m_pLastImage = pBuffer;
    // Recorded before the early return, so mglGetImageTextureResource finds this resource even
    // when there was nothing to upload.
    m_pLastResource = pResource;
    if (pResource->m_bUploadPending == 0 && pResource->m_bClearPending == 0) {
        return 0;
    }
    // Remembered before the flag is cleared, because CreateTexture raises the flag again.
    const bool bUpload = pResource->m_bUploadPending != 0;
    pResource->m_bUploadPending = 0;
    MGLImageBuffer* pRoot = TextureRootOf(pBuffer);
    MGLOpenGLTextureFormat format;
    mglGetTextureFormat(&format, pRoot);
    // Making or filling a texture changes the commit unit's binding.
    bool bUnitChanged = false;
    if (pResource->m_nTexture == 0 && pResource->m_nRenderBuffer == 0) {
        // A texture is made for colour and float formats, for depth where the context has depth
        // textures, and for any record with pixels in memory. What is left, such as depth without
        // pixels on a context lacking depth textures, becomes a render buffer, and
        // imageFlagDeviceOption forces one.
        if ((pRoot->nFlags & imageFlagDeviceOption) == 0 &&
            ((pContext->m_bDepthTexture != 0 && format.nInternalFormat == GL_DEPTH_COMPONENT) ||
             format.IsColorFormat() || format.IsFloatFormat() || pRoot->pImage != nullptr)) {
            g_mglgl.glActiveTexture(GL_TEXTURE0 + pContext->m_nCommitTextureUnit);
            mglCheckGLCall("glActiveTexture(GL_TEXTUREx)");
            // The mipmap build allocates its own levels, so CreateTexture is asked for a name
            // only.
            const bool bNoData = m_bMipmapRequested != 0 && format.IsColorFormat();
            CreateTexture(pResource, bNoData ? nullptr : pRoot);
            bUnitChanged = true;
            if (bNoData) {
                // The storage's description still comes from the root.
                TextureCopyNineWords(&pResource->m_infoStorage, pRoot);
                pResource->m_rectDirty = MGLRect{0, 0, pRoot->width, pRoot->height};
            }
        } else {
            CreateRenderBuffer(pResource, pRoot);
        }
    }
    // CreateTexture sets both sides to 0 for a texture over the size limit, which keeps the upload
    // below from running without storage.
    const bool bHasStorage =
        pResource->m_infoStorage.width > 0 && pResource->m_infoStorage.height > 0;
    if (bUpload && pResource->m_nTexture != 0 && pRoot->pImage != nullptr && bHasStorage &&
        ((pRoot->nFlags & imageFlagNoWritable) == 0 || pResource->m_nRenderBuffer != 0)) {
        g_mglgl.glActiveTexture(GL_TEXTURE0 + pContext->m_nCommitTextureUnit);
        mglCheckGLCall("glActiveTexture(GL_TEXTUREx)");
        MGLImageBuffer* pDescription = nullptr;
        // The pitch for the upload comes from pDescription, which this call sets along with the
        // pixel pointer.
        const uint8_t* pPixels = mglGetSystemImagePixels(pRoot, &pDescription);
        g_mglgl.glBindTexture(pResource->m_nTarget, pResource->m_nTexture);
        mglCheckGLCall("glBindTexture(GL_TEXTURE_2D)");
        // Cleared for every upload; TextureBuildMipmaps sets it again when it runs.
        pResource->m_bMipmapped = 0;
        bool bOk = true;
        if (pPixels != nullptr) {
            if ((m_bMipmapRequested != 0 || (pRoot->nFlags & imageFlagMipmap) != 0) &&
                format.IsColorFormat()) {
                bOk = TextureBuildMipmaps(pResource, format, pRoot, pPixels);
            } else {
                // Unless formatFlagDepth is set, the image holds Z-buffer values, which the view
                // state turns into GL depth first. ReadBackBuffer converts the other way, so both
                // need a current view state.
                if (format.nInternalFormat == GL_DEPTH_COMPONENT &&
                    (pRoot->nFlags & imageFlagNoWritable) == 0 &&
                    (pRoot->format & formatFlagDepth) == 0 &&
                    pContext->m_pCurrentViewState != nullptr) {
                    vslDebugPrintf(
                        "convert Depth from ZBuffer in MGLOpenGLTextureBuffer::CommitBuffer.\n");
                    pContext->m_pCurrentViewState->ZBufferToDepth(*pBuffer);
                }
                if (format.nTarget == GL_TEXTURE_2D) {
                    bOk =
                        TextureUpload2D(pContext, pResource, format, pRoot, pDescription, pPixels);
                } else if (format.IsCubeFace()) {
                    bOk = TextureUploadCubeFaces(pResource, format, pBuffer, pDescription, pPixels);
                } else if (format.nTarget == GL_TEXTURE_3D) {
                    TextureUnpackRows unpack(pDescription);
                    // Volumes are sent whole, whatever the dirty rectangle says.
                    g_mglgl.glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, pRoot->nLayerWidth,
                                            pRoot->nLayerHeight, pRoot->nLayerCount, format.nFormat,
                                            format.nType, pPixels);
                    bOk = mglCheckGLCall("glTexSubImage3D(GL_TEXTURE_3D)");
                }
            }
            // Only a plain 2D colour texture gets another attempt with RGBA storage.
            if (format.nTarget == GL_TEXTURE_2D && format.IsColorFormat() && !bOk) {
                TextureUploadRGBA(pResource, format, pBuffer, pRoot, pPixels);
            }
        }
        g_mglgl.glBindTexture(pResource->m_nTarget, 0);
        mglCheckGLCall("glTexImage2D(GL_TEXTURE_2D,0)");
        // The texture made above marked everything for upload; this upload
        // did it, so the next commit without a change has nothing to do.
        pResource->m_bUploadPending = 0;
        bUnitChanged = true;
    }
    // The unit no longer holds what its record says: whoever draws with
    // it binds its texture again.
    if (bUnitChanged) {
        pContext->SetUnitTexture(pContext->m_nCommitTextureUnit, nullptr, 0);
    }
    return 0;
}

// Makes the name if there is none, then allocates storage without pixels and sets filter and wrap.
// A null record stops after the name. The upload is left marked as pending for the whole record,
// since new storage has undefined content.
void MGLOpenGLTextureBuffer::CreateTexture(GLResource* pResource, MGLImageBuffer* pRecord) {
    MGLOpenGLContext* pContext = pResource->GetContext();
    if (pResource->m_nTexture == 0) {
        g_mglgl.glGenTextures(1, &pResource->m_nTexture);
        if (!mglCheckGLCall("glGenTextures(1)")) {
            pResource->m_bUploadPending = 1;
        }
        pResource->m_bCreated = 1;
    }
    if (pRecord == nullptr) {
        return;
    }
    MGLOpenGLTextureFormat format;
    mglGetTextureFormat(&format, pRecord);
    TextureCopyNineWords(&pResource->m_infoStorage, pRecord);
    // The first entry serves an ordinary texture; a cube overwrites all six.
    GLenum faces[6] = {GL_TEXTURE_2D};
    int32_t nFaces = 1;
    int32_t nLayers = 1;
    GLenum nBindTarget = GL_TEXTURE_2D;
    int32_t w = pRecord->width, h = pRecord->height;
    if (format.IsCubeFace()) {
        std::copy(kTextureCubeFaces, kTextureCubeFaces + 6, faces);
        nFaces = 6;
        nBindTarget = GL_TEXTURE_CUBE_MAP;
        nLayers = 6;
        w = pRecord->nLayerWidth;
        h = pRecord->nLayerHeight;
    } else if (format.nTarget == GL_TEXTURE_3D || format.nTarget == GL_TEXTURE_2D_MULTISAMPLE) {
        nBindTarget = format.nTarget;
        // For a multisample record the layer count is the number of samples.
        nLayers = pRecord->nLayerCount;
        w = pRecord->nLayerWidth;
        h = pRecord->nLayerHeight;
    }
    g_mglgl.glBindTexture(nBindTarget, pResource->m_nTexture);
    mglCheckGLCall("glBindTexture(GL_TEXTURE_2D)");
    // Sides are rounded up to powers of two when the context cannot take others: 100x60 gets
    // 128x64 storage, and the image fills only part of it. The lower bound of 1 keeps an empty
    // side valid.
    if (pContext == nullptr || pContext->m_bNonPowerOf2 == 0) {
        w = int32_t(mglNextPowerOf2(uint32_t(std::max(w, 1))));
        h = int32_t(mglNextPowerOf2(uint32_t(std::max(h, 1))));
    }
    pResource->m_nLinearAllowed = 1;
    pResource->m_infoStorage.width = w;
    pResource->m_infoStorage.height = h;
    pResource->m_nConvertedFormat = 0;
    pResource->m_nFilter = GL_LINEAR;
    pResource->m_nWrap = GL_CLAMP_TO_EDGE;
    // Float textures are limited to nearest filtering, and m_nLinearAllowed records that.
    if (format.IsFloatFormat()) {
        pResource->m_nLinearAllowed = 0;
        pResource->m_nFilter = GL_NEAREST;
    }
    // Only the type bits change to formatBGR; the others, such as the alpha flag, are kept. This
    // is the order uploads convert to once m_nConvertedFormat is set.
    const uint32_t nBGRFormat = (pRecord->format & ~uint32_t(formatTypeMask)) | formatBGR;
    // A side the driver cannot take is refused here rather than handed on.
    const int32_t nMaxSide = pContext != nullptr ? pContext->m_nMaxTextureSize : 0;
    // A maximum of 0 means no limit is known, and the test is skipped.
    const bool bTooLarge = nMaxSide > 0 && (w > nMaxSide || h > nMaxSide);
    if (bTooLarge) {
        vslDebugPrintf("failed to glTexImage2D(%08X,0,%08X,%d,%d,0,%08X,%08X)", unsigned(faces[0]),
                       unsigned(format.nInternalFormat), w, h, unsigned(format.nFormat),
                       unsigned(format.nType));
        pResource->m_infoStorage.width = 0;
        pResource->m_infoStorage.height = 0;
    } else if (format.nTarget == GL_TEXTURE_3D) {
        // A null pointer allocates without filling. For colour there are up to three attempts: the
        // wanted format, RGBA storage with the same pixel order, and RGBA for both, after which
        // uploads must be converted.
        g_mglgl.glTexImage3D(GL_TEXTURE_3D, 0, GLint(format.nInternalFormat), w, h, nLayers, 0,
                             format.nFormat, format.nType, nullptr);
        if (!mglCheckGLCall(nullptr)) {
            if (format.IsColorFormat()) {
                g_mglgl.glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA, w, h, nLayers, 0, format.nFormat,
                                     format.nType, nullptr);
                if (!mglCheckGLCall("glTexImage3D(GL_TEXTURE_3D,0,GL_RGBA)")) {
                    g_mglgl.glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA, w, h, nLayers, 0, GL_RGBA,
                                         format.nType, nullptr);
                    mglCheckGLCall("glTexImage3D(GL_TEXTURE_3D,0,GL_RGBA,,,,GL_RGBA)");
                    pResource->m_nConvertedFormat = nBGRFormat;
                }
            } else {
                vslDebugPrintf("failed to glTexImage3D(GL_TEXTURE_3D,0,%08X,%d,%d,0,%08X,%08X)",
                               unsigned(format.nInternalFormat), w, h, unsigned(format.nFormat),
                               unsigned(format.nType));
            }
        }
    } else if (format.nTarget == GL_TEXTURE_2D_MULTISAMPLE) {
        // Samples can only be drawn, never uploaded, so the call takes no pixel format or pointer.
        g_mglgl.glTexImage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, nLayers, format.nInternalFormat,
                                        w, h, GL_TRUE);
        mglCheckGLCall("glTexImage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE)");
    } else {
        // Each face goes through the same attempts on its own; an ordinary texture passes once.
        for (int32_t i = 0; i < nFaces; ++i) {
            g_mglgl.glTexImage2D(faces[i], 0, GLint(format.nInternalFormat), w, h, 0,
                                 format.nFormat, format.nType, nullptr);
            if (mglCheckGLCall(nullptr)) {
                continue;
            }
            if (TextureIsColorInternal(format.nInternalFormat)) {
                g_mglgl.glTexImage2D(faces[i], 0, GL_RGBA, w, h, 0, format.nFormat, format.nType,
                                     nullptr);
                if (!mglCheckGLCall("glTexImage2D(GL_TEXTURE_2D,0,GL_RGBA)")) {
                    g_mglgl.glTexImage2D(faces[i], 0, GL_RGBA, w, h, 0, GL_RGBA, format.nType,
                                         nullptr);
                    mglCheckGLCall("glTexImage2D(GL_TEXTURE_2D,0,GL_RGBA,,,,GL_RGBA)");
                    pResource->m_nConvertedFormat = nBGRFormat;
                }
            } else {
                vslDebugPrintf("failed to glTexImage2D(%08X,0,%08X,%d,%d,0,%08X,%08X)",
                               unsigned(faces[i]), unsigned(format.nInternalFormat), w, h,
                               unsigned(format.nFormat), unsigned(format.nType));
            }
        }
    }
    // Multisample textures have no filter or wrap state, and setting it would raise a GL error.
    if (nBindTarget != GL_TEXTURE_2D_MULTISAMPLE) {
        // GL's default minifying filter expects mipmaps, and a texture with only level 0 would
        // then be incomplete and not sample properly.
        g_mglgl.glTexParameteri(nBindTarget, GL_TEXTURE_MIN_FILTER, GLint(pResource->m_nFilter));
        mglCheckGLCall("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_MIN_FILTER)");
        g_mglgl.glTexParameteri(nBindTarget, GL_TEXTURE_MAG_FILTER, GLint(pResource->m_nFilter));
        mglCheckGLCall("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_MAG_FILTER)");
        g_mglgl.glTexParameteri(nBindTarget, GL_TEXTURE_WRAP_S, GLint(pResource->m_nWrap));
        mglCheckGLCall("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_WRAP_S)");
        g_mglgl.glTexParameteri(nBindTarget, GL_TEXTURE_WRAP_T, GLint(pResource->m_nWrap));
        mglCheckGLCall("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_WRAP_T)");
    }
    g_mglgl.glBindTexture(nBindTarget, 0);
    mglCheckGLCall("glBindTexture(GL_TEXTURE_2D,0)");
    pResource->m_rectDirty = MGLRect{0, 0, pRecord->width, pRecord->height};
    pResource->m_nTarget = nBindTarget;
    pResource->m_bUploadPending = 1;
    pResource->m_nLayerCount = nLayers;
    if (pContext != nullptr && !bTooLarge) {
        // Counts the rounded size: 100x60 at 32 bits with storage 128x64 is 1*4*128*64 = 32768
        // bytes. The same figure is kept in the resource, so its destroyer takes off just what was
        // added.
        const uint64_t nBytes = uint64_t(nLayers) * (pRecord->depth / 8) * uint64_t(w) * h;
        pResource->m_nTextureBytes += nBytes;
        pContext->m_nTextureBytes += nBytes;
        pContext->m_nTexturePeak = std::max(pContext->m_nTexturePeak, pContext->m_nTextureBytes);
    }
}

void MGLOpenGLTextureBuffer::CreateRenderBuffer(GLResource* pResource, MGLImageBuffer* pRecord) {
    // Where the driver lacks render buffers the resource stays without any GL object.
    if (pResource->m_nRenderBuffer != 0 || g_mglgl.glGenRenderbuffers == nullptr) {
        return;
    }
    MGLOpenGLContext* pContext = pResource->GetContext();
    MGLOpenGLTextureFormat format;
    mglGetTextureFormat(&format, pRecord);
    g_mglgl.glGenRenderbuffers(1, &pResource->m_nRenderBuffer);
    bool bMade = false;
    int32_t w = pRecord->width, h = pRecord->height;
    if (mglCheckGLCall("glGenRenderbuffers(1)")) {
        g_mglgl.glBindRenderbuffer(GL_RENDERBUFFER, pResource->m_nRenderBuffer);
        mglCheckGLCall("glBindRenderbuffer(GL_RENDERBUFFER)");
        if (pContext == nullptr || pContext->m_bNonPowerOf2 == 0) {
            w = int32_t(mglNextPowerOf2(uint32_t(std::max(w, 1))));
            h = int32_t(mglNextPowerOf2(uint32_t(std::max(h, 1))));
        }
        if (format.nTarget == GL_TEXTURE_2D_MULTISAMPLE) {
            g_mglgl.glRenderbufferStorageMultisample(GL_RENDERBUFFER, pRecord->nLayerCount,
                                                     format.nInternalFormat, w, h);
            bMade = mglCheckGLCall("glRenderbufferStorageMultisample");
        } else {
            g_mglgl.glRenderbufferStorage(GL_RENDERBUFFER, format.nInternalFormat, w, h);
            bMade = mglCheckGLCall("glRenderbufferStorage");
            // If plain depth is refused, 24 and then 16 bits are tried, and with the record's own
            // size instead of the rounded one.
            if (!bMade && format.nInternalFormat == GL_DEPTH_COMPONENT) {
                vslDebugPrintf("try to create depth24 render-buffer.\n");
                w = pRecord->width;
                h = pRecord->height;
                g_mglgl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, w, h);
                bMade = mglCheckGLCall("glRenderbufferStorage(,GL_DEPTH_COMPONENT24)");
                if (!bMade) {
                    vslDebugPrintf("try to create depth16 render-buffer.\n");
                    g_mglgl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, w, h);
                    bMade = mglCheckGLCall("glRenderbufferStorage(,GL_DEPTH_COMPONENT16)");
                }
            } else if (!bMade && format.IsColorFormat()) {
                // BGRA and the compressed format are no render-buffer
                // formats; colour render buffers are 8-bit RGBA then.
                g_mglgl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
                bMade = mglCheckGLCall("glRenderbufferStorage(,GL_RGBA8)");
            }
        }
        g_mglgl.glBindRenderbuffer(GL_RENDERBUFFER, 0);
        mglCheckGLCall("glBindRenderbuffer(GL_RENDERBUFFER,0)");
        if (bMade) {
            TextureCopyNineWords(&pResource->m_infoStorage, pRecord);
            // The size really allocated is kept, which may be larger than the record's.
            pResource->m_infoStorage.width = w;
            pResource->m_infoStorage.height = h;
            pResource->m_bCreated = 1;
            return;
        }
        g_mglgl.glDeleteRenderbuffers(1, &pResource->m_nRenderBuffer);
        mglCheckGLCall("glDeleteRenderbuffers(1)");
    }
    // Both names are 0 again and the upload is pending, so the next CommitBuffer gets past its
    // early return and tries to create the object once more.
    pResource->m_nRenderBuffer = 0;
    pResource->m_bUploadPending = 1;
    pResource->m_bCreated = 1;
}

// Reads from whatever read buffer is bound, not from the texture by name, so the caller has to
// bind the right one first. The whole root is filled even when pBuffer is only a part of it. A
// missing context or missing pixels return 0 with nothing read.
int MGLOpenGLTextureBuffer::ReadBackBuffer(MGLImageBuffer* pBuffer, uint32_t /*nReserved*/) {
    if (pBuffer == nullptr) {
        return 1;
    }
    m_pLastImage = pBuffer;
    MGLOpenGLContext* pContext = MGLOpenGLContext::GetCurrentContext();
    if (pContext == nullptr) {
        return 0;
    }
    SCriticalSectionLock lock(g_csmutexGlobal);
    GLResource* pResource = GetResource(pContext);
    if (pBuffer->pImage == nullptr) {
        return 0;
    }
    MGLImageBuffer* pRoot = TextureRootOf(pBuffer);
    // The frame buffer is about to overwrite the pixels in memory, so an upload still waiting is
    // dropped.
    pResource->m_bUploadPending = 0;
    const bool bBoth = pResource->m_nTexture != 0 && pResource->m_nRenderBuffer != 0;
    const bool bReadable = (pRoot->nFlags & imageFlagNoReadable) == 0;
    MGLOpenGLTextureFormat format;
    mglGetTextureFormat(&format, pRoot);
    // A resource with both a texture and a render buffer is read even if the image is flagged as
    // not readable.
    if (pRoot->pImage != nullptr && (bBoth || bReadable)) {
        g_mglgl.glFlush();
        TextureReadRows(pRoot, format.nFormat, format.nType);
        // A driver that cannot deliver BGRA is asked for RGBA into a scratch image, which is then
        // converted into the root's own order. If that fails too, the root's pixels are not
        // converted over.
        if (!mglCheckGLCall("glReadPixels") && format.nFormat == GL_BGRA) {
            vslDebugPrintf("glReadPixels %dx%d with conversion BGRA format.\n", pRoot->width,
                           pRoot->height);
            MGLImageBuffer scratch;
            mglInitEmptyImageBuffer(&scratch);
            pContext->PrepareScratchImage(scratch,
                                          (pRoot->format & ~uint32_t(formatTypeMask)) | formatBGR,
                                          pRoot->depth, pRoot->width, pRoot->height);
            TextureReadRows(&scratch, GL_RGBA, format.nType);
            if (mglCheckGLCall("glReadPixels,,,,GL_RGBA")) {
                mglConvertImageBuffer(pRoot, &scratch, 0, 0, nullptr);
            }
        }
    }
    if (format.nInternalFormat == GL_DEPTH_COMPONENT && bReadable &&
        (pRoot->format & formatFlagDepth) == 0 && pContext->m_pCurrentViewState != nullptr) {
        pContext->m_pCurrentViewState->DepthToZBuffer(*pBuffer);
    }
    // With both objects, memory now holds newer pixels than the texture, so the next commit has to
    // send them; with one object nothing is left to upload.
    pResource->m_bUploadPending = bBoth ? 1 : 0;
    return 0;
}

// ---------------------------------------------------------------------------
// Image helpers.

MGLOpenGLTextureBuffer* mglGetImageTexture(MGLOpenGLContext* pContext, MGLImageObject* pImage,
                                           MGLRect* pRect) {
    if (pImage == nullptr) {
        return nullptr;
    }
    // The image is brought to a size the context can take before any buffer is looked up; the flag
    // lets sides other than powers of two stand.
    pImage->NormalizeToTexture(
        pContext != nullptr && pContext->m_bNonPowerOf2 != 0 ? uint32_t(bufferNonPowerOf2) : 0u);
    MGLImageBuffer* pBuffer = nullptr;
    MGLImageBufferInterface* pInterface =
        pImage->GetBufferInterface(bufferInterfaceOpenGLTexture, &pBuffer, pRect, false);
    if (pInterface == nullptr) {
        auto* pTexture = new MGLOpenGLTextureBuffer();
        // Until the image accepts the new buffer it belongs to this function, which must delete it
        // on refusal.
        if (!pImage->AttachBufferInterface(pTexture, true)) {
            delete pTexture;
            return nullptr;
        }
        // Asked again instead of using pTexture directly, so that pRect goes through the same
        // lookup for a new buffer as for an existing one.
        pInterface =
            pImage->GetBufferInterface(bufferInterfaceOpenGLTexture, &pBuffer, pRect, false);
    }
    return vslDynamicCast<MGLOpenGLTextureBuffer>(pInterface);
}

// Gives the resource of the last CommitBuffer on any context; pContext only affects how the image
// size is normalized. Commit on the wanted context first, and expect null once that resource was
// removed.
MGLOpenGLTextureBuffer::GLResource* mglGetImageTextureResource(MGLOpenGLContext* pContext,
                                                               MGLImageObject* pImage,
                                                               MGLRect* pRect) {
    MGLOpenGLTextureBuffer* pTexture = mglGetImageTexture(pContext, pImage, pRect);
    if (pTexture == nullptr) {
        return nullptr;
    }
    SCriticalSectionLock lock(g_csmutexGlobal);
    return pTexture->m_pLastResource;
}

// Swaps red and blue in the image's own memory, so the change is permanent and every user of the
// pixels sees the new order.
void mglConvertImageToRGBA(MGLImageBuffer* pBuffer) {
    if (pBuffer == nullptr) {
        return;
    }
    SCriticalSectionLock lock(g_csmutexGlobal);
    MGLImageBuffer* pRoot = TextureRootOf(pBuffer);
    // The second test guards parts that share a root: if the root was already swapped through
    // another part, swapping again would restore the old order.
    if ((pBuffer->format & formatTypeMask) != formatRGB ||
        (pRoot->format & formatTypeMask) == formatBGR) {
        return;
    }
    mglSwapImageRedBlue(pRoot);
    // The new format is copied from the root to this record and up its parents, so their
    // descriptions match the swapped pixels.
    for (MGLImageBuffer* p = pBuffer; p != nullptr; p = p->pParent) {
        p->format = pRoot->format;
    }
}

}  // namespace MirelGL
