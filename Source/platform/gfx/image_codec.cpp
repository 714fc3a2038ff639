// PNG and JPEG through libpng and libjpeg-turbo, with their error exits
// caught by setjmp/longjmp inside this file.
#include "platform/gfx/image_codec.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

namespace Platform {

namespace {

// Decodes PNG and JPEG bytes into rows that a sink supplies, and encodes pixel rows into a target
// that takes bytes. Each entry function builds its buffers and contexts, calls setjmp and then
// runs the library, whose callbacks find the source, target and jump buffer through pointers it
// hands back. An error there returns by longjmp, and the entry function then destroys the
// library's struct and returns false. Since longjmp runs no destructors, objects owning memory are
// made before setjmp. The pixel limit is the one state shared between calls.
constexpr size_t kChunk = 65536;

// Atomic because it applies to the whole process and may be changed while other threads decode or
// encode.
std::atomic<uint64_t> g_nPixelLimit{kImageCodecMaxPixels};

// The sides are tested first, so the product is at most 2^30 and cannot overflow. The product
// needs its own test: 32,768 x 8,192 is exactly 2^28 and passes at the default limit, 32,768 x
// 8,193 does not. A negative side from an encoder's int32_t turns into a huge unsigned value and
// is refused.
bool SizeAllowed(uint64_t nWidth, uint64_t nHeight) {
    return nWidth >= 1 && nHeight >= 1 && nWidth <= uint64_t{kImageCodecMaxSide} &&
           nHeight <= uint64_t{kImageCodecMaxSide} && nWidth * nHeight <= g_nPixelLimit.load();
}

// Reads the source in large pieces and hands them out as asked.
class BufferedSource {
public:
    // The source must outlive this object. It is read ahead in pieces of up to kChunk bytes, so
    // after a decode it may stand beyond the picture's last byte.
    explicit BufferedSource(ImageCodecSource& source) : m_source(source), m_buffer(kChunk) {}
    // Up to n bytes.
    size_t Read(uint8_t* p, size_t n) {
        // Loops until n bytes are there, because the source may return less than asked; a short
        // count therefore means that the source returned 0.
        size_t nDone = 0;
        while (nDone < n) {
            if (m_nPos == m_nEnd) {
                // With the buffer empty, a large remainder is read straight into the caller's
                // memory, without a second copy. Asked for 70,000 bytes with 100 buffered, it
                // copies the 100 and asks the source directly for 69,900; if 65,536 arrive, the
                // last 4,364 go through the buffer.
                if (n - nDone >= kChunk) {
                    const size_t k = m_source.Read(p + nDone, n - nDone);
                    if (k == 0) {
                        break;
                    }
                    nDone += k;
                    continue;
                }
                // The position is reset before the read, so a read of 0 bytes leaves both marks at
                // 0 and the buffer still counts as empty.
                m_nPos = 0;
                m_nEnd = m_source.Read(m_buffer.data(), kChunk);
                if (m_nEnd == 0) {
                    break;
                }
            }
            const size_t k = std::min(n - nDone, m_nEnd - m_nPos);
            std::memcpy(p + nDone, m_buffer.data() + m_nPos, k);
            m_nPos += k;
            nDone += k;
        }
        return nDone;
    }
    // The buffered bytes (refilled when empty): for the JPEG source manager.
    const uint8_t* Fill(size_t* pnBytes) {
        // Hands out the whole unread part at once and marks it as used. The pointer stays good
        // only until the next Fill or Read, which may overwrite the buffer; a count of 0 means the
        // end of the data.
        if (m_nPos == m_nEnd) {
            m_nPos = 0;
            m_nEnd = m_source.Read(m_buffer.data(), kChunk);
        }
        *pnBytes = m_nEnd - m_nPos;
        const uint8_t* p = m_buffer.data() + m_nPos;
        m_nPos = m_nEnd;
        return p;
    }

private:
    ImageCodecSource& m_source;
    std::vector<uint8_t> m_buffer;
    size_t m_nPos = 0;
    size_t m_nEnd = 0;
};

// PNG

struct PngContext {
    // Filled by setjmp in the entry function, and valid only while that function is still running.
    std::jmp_buf jump;
    BufferedSource* pSource = nullptr;
    ImageCodecTarget* pTarget = nullptr;
};

// libpng requires that its error handler does not return, so this leaves through the jump buffer
// of the entry function.
[[noreturn]] void PngError(png_structp png, png_const_charp) {
    auto* pContext = static_cast<PngContext*>(png_get_error_ptr(png));
    std::longjmp(pContext->jump, 1);
}

// Given a null handler instead, libpng would print its warnings to stderr.
void PngWarning(png_structp, png_const_charp) {}

// libpng has no return value for a short read, so a file that ends early has to be raised as an
// error here.
void PngRead(png_structp png, png_bytep p, size_t n) {
    auto* pContext = static_cast<PngContext*>(png_get_io_ptr(png));
    if (pContext->pSource->Read(p, n) != n) {
        png_error(png, "short read");
    }
}

void PngWrite(png_structp png, png_bytep p, size_t n) {
    auto* pContext = static_cast<PngContext*>(png_get_io_ptr(png));
    if (!pContext->pTarget->Write(p, n)) {
        png_error(png, "short write");
    }
}

// Empty on purpose: with a null flush function libpng would fall back to its default, which takes
// the io pointer for a FILE*.
void PngFlush(png_structp) {}

// The work after setjmp; the scratch row lives in the caller.
bool PngDecodeBody(png_structp png, png_infop info, ImageCodecSink& sink,
                   std::vector<uint8_t>& rows) {
    png_read_info(png, info);
    const png_uint_32 nWidth = png_get_image_width(png, info);
    const png_uint_32 nHeight = png_get_image_height(png, info);
    // Checked before BeginImage and before the scratch row is allocated, so a header that declares
    // a huge size costs no pixel memory.
    if (!SizeAllowed(nWidth, nHeight)) {
        return false;
    }
    // Read before the transformations are set, while the values still describe the file. A tRNS
    // chunk counts as alpha because png_set_expand turns it into an alpha channel.
    const int nColorType = png_get_color_type(png, info);
    const bool bAlpha =
        (nColorType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    // Together these bring each colour type and depth to 8-bit B, G, R and a fourth byte: palettes
    // and low depths are expanded, 16-bit samples lose their low byte (0x1234 becomes 0x12), and
    // grey is repeated in three channels. Without alpha the filler supplies the fourth byte as
    // 255.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    if (!bAlpha) {
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    }
    // Gives 7 passes for an interlaced picture and 1 otherwise; it has to be called before
    // png_read_update_info.
    const int nPasses = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The sink's rows hold exactly width x 4 bytes, so another row size would make libpng write
    // past them or leave them partly unfilled.
    if (png_get_rowbytes(png, info) != size_t{nWidth} * 4) {
        return false;
    }
    if (!sink.BeginImage(static_cast<int32_t>(nWidth), static_cast<int32_t>(nHeight), bAlpha)) {
        return false;
    }
    // Row by row as png_read_image does, pass by pass for interlaced
    // pictures; a row that the pass leaves alone goes to a scratch row, so
    // the sink is asked only for the rows written.
    rows.assign(size_t{nWidth} * 4, 0);
    for (int iPass = 0; iPass < nPasses; ++iPass) {
        for (png_uint_32 y = 0; y < nHeight; ++y) {
            png_bytep pRow = rows.data();
            // In an interlaced picture row 1 carries pixels only in the last pass (iPass 6), so
            // the sink is asked for it once, while row 0 is asked for in several passes.
            // png_read_row is still called for each row of each pass, because libpng counts the
            // rows itself.
            if (nPasses == 1 || PNG_ROW_IN_INTERLACE_PASS(y, iPass)) {
                pRow = sink.Row(static_cast<int32_t>(y));
                if (pRow == nullptr) {
                    return false;
                }
            }
            png_read_row(png, pRow, nullptr);
        }
    }
    // Reads on to the end chunk, so a file cut off after its last pixel row still fails, although
    // the sink already has all its rows.
    png_read_end(png, nullptr);
    return true;
}

// JPEG

struct JpegError {
    // Has to stay the first member: the library knows only the jpeg_error_mgr pointer, and
    // JpegErrorExit casts it back to the whole struct.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
    auto* pError = reinterpret_cast<JpegError*>(cinfo->err);
    std::longjmp(pError->jump, 1);
}

void JpegMessage(j_common_ptr) {}

// Warnings (level -1) of corrupt data end the decoding as errors do: the
// library would go on with invented pixels. Only the two that do not concern
// the data (an unknown JFIF revision, an unknown Adobe transform) pass.
void JpegEmitMessage(j_common_ptr cinfo, int nLevel) {
    // Levels of 0 and above are trace messages and are dropped.
    if (nLevel < 0 && cinfo->err->msg_code != JWRN_JFIF_MAJOR &&
        cinfo->err->msg_code != JWRN_ADOBE_XFORM) {
        JpegErrorExit(cinfo);
    }
}

struct JpegSource {
    // First for the same reason as in JpegError: cinfo->src is cast back to JpegSource.
    jpeg_source_mgr manager;
    BufferedSource* pSource;
    bool bEnded;  // the data ran out before the picture ended
};

// An end-of-image marker, fed to the library when the source has run dry, so that it winds up
// instead of asking for more.
const JOCTET kFakeEnd[2] = {0xFF, JPEG_EOI};

// Nothing to prepare: the struct starts zeroed, so the first access finds no bytes and calls
// JpegFill.
void JpegInitSource(j_decompress_ptr) {}

// Always returns TRUE. FALSE would mean suspension to libjpeg, and its calls would come back
// unfinished; the end of the data is recorded in bEnded instead.
boolean JpegFill(j_decompress_ptr cinfo) {
    auto* pSource = reinterpret_cast<JpegSource*>(cinfo->src);
    size_t n = 0;
    const uint8_t* p = pSource->pSource->Fill(&n);
    if (n == 0) {
        pSource->bEnded = true;
        pSource->manager.next_input_byte = kFakeEnd;
        pSource->manager.bytes_in_buffer = 2;
        return TRUE;
    }
    pSource->manager.next_input_byte = p;
    pSource->manager.bytes_in_buffer = n;
    return TRUE;
}

// The skip may be longer than what is buffered. With 60,000 bytes left, a skip of 100,000 uses
// them up, refills, and takes 40,000 from the new piece. At the end of the data it stops and
// leaves the two marker bytes of kFakeEnd unread, so that the library still meets them.
void JpegSkip(j_decompress_ptr cinfo, long nBytes) {
    auto* pSource = reinterpret_cast<JpegSource*>(cinfo->src);
    while (nBytes > 0) {
        if (pSource->manager.bytes_in_buffer == 0) {
            JpegFill(cinfo);
            if (pSource->bEnded) {
                return;
            }
        }
        const size_t k = std::min(static_cast<size_t>(nBytes), pSource->manager.bytes_in_buffer);
        pSource->manager.next_input_byte += k;
        pSource->manager.bytes_in_buffer -= k;
        nBytes -= static_cast<long>(k);
    }
}

void JpegTermSource(j_decompress_ptr) {}

struct JpegTarget {
    jpeg_destination_mgr manager;
    ImageCodecTarget* pTarget;
    std::vector<JOCTET>* pBuffer;
};

void JpegInitDestination(j_compress_ptr cinfo) {
    auto* pTarget = reinterpret_cast<JpegTarget*>(cinfo->dest);
    pTarget->manager.next_output_byte = pTarget->pBuffer->data();
    pTarget->manager.free_in_buffer = pTarget->pBuffer->size();
}

// Called when the buffer is full, so the whole of it is written whatever free_in_buffer says; then
// the pointers are set back to its start. ERREXIT ends in JpegErrorExit and does not return.
boolean JpegEmpty(j_compress_ptr cinfo) {
    auto* pTarget = reinterpret_cast<JpegTarget*>(cinfo->dest);
    if (!pTarget->pTarget->Write(pTarget->pBuffer->data(), pTarget->pBuffer->size())) {
        ERREXIT(cinfo, JERR_FILE_WRITE);
    }
    JpegInitDestination(cinfo);
    return TRUE;
}

void JpegTermDestination(j_compress_ptr cinfo) {
    auto* pTarget = reinterpret_cast<JpegTarget*>(cinfo->dest);
    // Only the used part is left to write: with 60,000 of 65,536 bytes free, that is 5,536.
    const size_t n = pTarget->pBuffer->size() - pTarget->manager.free_in_buffer;
    if (n != 0 && !pTarget->pTarget->Write(pTarget->pBuffer->data(), n)) {
        ERREXIT(cinfo, JERR_FILE_WRITE);
    }
}

bool JpegDecodeBody(jpeg_decompress_struct& cinfo, ImageCodecSink& sink, JpegSource& source) {
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        return false;
    }
    // Runs before jpeg_start_decompress, which allocates the working buffers. The two CMYK forms
    // are refused because libjpeg does not convert them to BGRA.
    if (!SizeAllowed(cinfo.image_width, cinfo.image_height) || cinfo.jpeg_color_space == JCS_CMYK ||
        cinfo.jpeg_color_space == JCS_YCCK) {
        return false;
    }
    // A libjpeg-turbo extension that writes B, G, R and 255 directly into the sink's rows; it has
    // to be set between reading the header and starting.
    cinfo.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_components != 4 || !SizeAllowed(cinfo.output_width, cinfo.output_height)) {
        return false;
    }
    if (!sink.BeginImage(static_cast<int32_t>(cinfo.output_width),
                         static_cast<int32_t>(cinfo.output_height), false)) {
        return false;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = sink.Row(static_cast<int32_t>(cinfo.output_scanline));
        if (row == nullptr || jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
            return false;
        }
        if (source.bEnded) {
            // The data ended inside the picture: what follows is invented.
            return false;
        }
    }
    // Reads the remaining data up to the end marker; an error there still makes the call fail.
    jpeg_finish_decompress(&cinfo);
    return true;
}

}  // namespace

// Values above kImageCodecMaxPixels are cut to it. A limit of 0 refuses every picture, since the
// smallest has one pixel.
uint64_t SetImageCodecPixelLimit(uint64_t nPixels) {
    return g_nPixelLimit.exchange(std::min(nPixels, kImageCodecMaxPixels));
}

bool IsPngSignature(const uint8_t* pBytes, size_t nBytes) {
    return nBytes >= 8 && png_sig_cmp(pBytes, 0, 8) == 0;
}

// The start marker FF D8 must be followed by the FF that opens the next marker.
bool IsJpegSignature(const uint8_t* pBytes, size_t nBytes) {
    return nBytes >= 3 && pBytes[0] == 0xFF && pBytes[1] == 0xD8 && pBytes[2] == 0xFF;
}

// False may come after some rows were written, so the sink's picture is complete only when this
// returns true.
bool DecodePngImage(ImageCodecSource& source, ImageCodecSink& sink) {
    BufferedSource buffered(source);
    PngContext context;
    context.pSource = &buffered;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &context, PngError, PngWarning);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    std::vector<uint8_t> rows;
    // Volatile because it is set after setjmp and read after a possible longjmp; a plain local
    // would then have an indeterminate value.
    volatile bool bResult = false;
    if (setjmp(context.jump) == 0) {
        png_set_read_fn(png, &context, PngRead);
        png_set_user_limits(png, kImageCodecMaxSide, kImageCodecMaxSide);
        // Ancillary chunks beyond 8 MiB and more than 1,000 of them are
        // refused, so that a small file cannot ask for a lot of memory.
        png_set_chunk_malloc_max(png, 8 << 20);
        png_set_chunk_cache_max(png, 1000);
        bResult = PngDecodeBody(png, info, sink, rows);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return bResult;
}

bool DecodeJpegImage(ImageCodecSource& source, ImageCodecSink& sink) {
    BufferedSource buffered(source);
    jpeg_decompress_struct cinfo;
    JpegError error;
    // Set before jpeg_create_decompress, which may already report errors through it.
    cinfo.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = JpegErrorExit;
    error.manager.output_message = JpegMessage;
    error.manager.emit_message = JpegEmitMessage;
    JpegSource src{};
    src.pSource = &buffered;
    src.manager.init_source = JpegInitSource;
    src.manager.fill_input_buffer = JpegFill;
    src.manager.skip_input_data = JpegSkip;
    src.manager.resync_to_restart = jpeg_resync_to_restart;
    src.manager.term_source = JpegTermSource;
    volatile bool bResult = false;
    // Tells the cleanup whether there is a created struct to destroy when the library gives up
    // early.
    volatile bool bCreated = false;
    if (setjmp(error.jump) == 0) {
        jpeg_create_decompress(&cinfo);
        bCreated = true;
        // Markers kept in memory are limited too.
        cinfo.mem->max_memory_to_use = 512L << 20;
        // Has to follow the creation, which clears the struct apart from a few fields such as err.
        cinfo.src = &src.manager;
        bResult = JpegDecodeBody(cinfo, sink, src);
    }
    if (bCreated) {
        jpeg_destroy_decompress(&cinfo);
    }
    return bResult;
}

// Bytes go to the target as they are produced, so after a failure it may hold the beginning of a
// file.
bool EncodePngImage(const ImageCodecPixels& pixels, ImageCodecTarget& target) {
    if (pixels.pFirstRow == nullptr || !SizeAllowed(pixels.nWidth, pixels.nHeight)) {
        return false;
    }
    PngContext context;
    context.pTarget = &target;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, PngError, PngWarning);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    volatile bool bResult = false;
    std::vector<png_bytep> rows(static_cast<size_t>(pixels.nHeight));
    for (int32_t y = 0; y < pixels.nHeight; ++y) {
        // The 64-bit product allows a negative stride: with rows stored bottom-up, pFirstRow
        // points at the top row and each further row lies lower in memory.
        rows[y] = const_cast<png_bytep>(pixels.pFirstRow + int64_t{y} * pixels.nStride);
    }
    if (setjmp(context.jump) == 0) {
        png_set_write_fn(png, &context, PngWrite, PngFlush);
        png_set_IHDR(png, info, static_cast<png_uint_32>(pixels.nWidth),
                     static_cast<png_uint_32>(pixels.nHeight), 8,
                     pixels.bAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        // Set after the header is written, because the filler setup depends on the colour type
        // recorded by then. When writing, the filler means that the fourth byte of each input
        // pixel is dropped.
        png_set_bgr(png);
        if (!pixels.bAlpha) {
            png_set_filler(png, 0, PNG_FILLER_AFTER);
        }
        png_write_image(png, rows.data());
        png_write_end(png, nullptr);
        bResult = true;
    }
    png_destroy_write_struct(&png, &info);
    return bResult;
}

bool EncodeJpegImage(const ImageCodecPixels& pixels, int32_t nQuality, ImageCodecTarget& target) {
    if (pixels.pFirstRow == nullptr || !SizeAllowed(pixels.nWidth, pixels.nHeight) ||
        pixels.nWidth > JPEG_MAX_DIMENSION || pixels.nHeight > JPEG_MAX_DIMENSION) {
        return false;
    }
    jpeg_compress_struct cinfo;
    JpegError error;
    cinfo.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = JpegErrorExit;
    error.manager.output_message = JpegMessage;
    // Made before setjmp, so that it is freed on the error path too.
    std::vector<JOCTET> buffer(kChunk);
    JpegTarget dest{};
    dest.pTarget = &target;
    dest.pBuffer = &buffer;
    dest.manager.init_destination = JpegInitDestination;
    dest.manager.empty_output_buffer = JpegEmpty;
    dest.manager.term_destination = JpegTermDestination;
    volatile bool bResult = false;
    volatile bool bCreated = false;
    if (setjmp(error.jump) == 0) {
        jpeg_create_compress(&cinfo);
        bCreated = true;
        cinfo.dest = &dest.manager;
        cinfo.image_width = static_cast<JDIMENSION>(pixels.nWidth);
        cinfo.image_height = static_cast<JDIMENSION>(pixels.nHeight);
        cinfo.input_components = 4;
        cinfo.in_color_space = JCS_EXT_BGRA;
        // Needs in_color_space to be set already, and must come before jpeg_set_quality because it
        // resets the quality to the library's default.
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, nQuality < 1 ? 1 : nQuality > 100 ? 100 : nQuality, TRUE);
        jpeg_start_compress(&cinfo, TRUE);
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW row = const_cast<JSAMPROW>(pixels.pFirstRow +
                                                int64_t{cinfo.next_scanline} * pixels.nStride);
            // Takes its row every time, since JpegEmpty never suspends; next_scanline therefore
            // advances by one and the loop ends.
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
        bResult = true;
    }
    if (bCreated) {
        jpeg_destroy_compress(&cinfo);
    }
    return bResult;
}

}  // namespace Platform
