// PNG and JPEG codecs over the platform's image codec service.
#include "common/image/codecs/mgl_standard_image_codecs.h"

#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "common/image/mgl_image_convert.h"
#include "common/image/mgl_image_object.h"
#include "common/system/s_synchronism.h"
#include "platform/gfx/image_codec.h"

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLPngImageDecoder, "MirelGL::MGLPngImageDecoder",
                      MirelGL::MGLImageDecoderInterface)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLJpegImageDecoder, "MirelGL::MGLJpegImageDecoder",
                      MirelGL::MGLImageDecoderInterface)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLPngImageEncoder, "MirelGL::MGLPngImageEncoder",
                      MirelGL::MGLImageEncoderInterface)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLJpegImageEncoder, "MirelGL::MGLJpegImageEncoder",
                      MirelGL::MGLImageEncoderInterface)

namespace MirelGL {

namespace {

// ASCII case-insensitive comparison of UTF-16 text with a name.
bool SameName(const char16_t* p, std::string_view name) {
    if (p == nullptr) {
        return false;
    }
    for (char c : name) {
        // Only the text is lowered, so the name passed in must already be lower case. A text that
        // is too short fails at its terminating zero, before anything behind it is read; the test
        // after the loop refuses one that is too long, such as "pngx".
        char16_t u = *p++;
        if (u >= u'A' && u <= u'Z') {
            u = static_cast<char16_t>(u - u'A' + u'a');
        }
        if (u != static_cast<char16_t>(c)) {
            return false;
        }
    }
    return *p == 0;
}

// The stream after a few bytes already read from it.
class StreamSource : public Platform::ImageCodecSource {
public:
    // Copies the head bytes but only borrows the stream, which must outlive the source.
    StreamSource(SSystem::SFileInterface* pStream, const uint8_t* pHead, size_t nHead)
        : m_pStream(pStream), m_head(pHead, pHead + nHead) {}
    size_t Read(void* pBuffer, size_t nBytes) override {
        auto* p = static_cast<uint8_t*>(pBuffer);
        size_t nDone = 0;
        // The head bytes go out first, possibly over several calls. With 8 of them, a read of 5 is
        // served from the head alone, and the next read of 5 takes 3 from the head and 2 from the
        // stream.
        if (m_nHeadPos < m_head.size()) {
            nDone = std::min(nBytes, m_head.size() - m_nHeadPos);
            std::memcpy(p, m_head.data() + m_nHeadPos, nDone);
            m_nHeadPos += nDone;
        }
        while (nDone < nBytes) {
            // The stream takes a 32-bit count, so large requests go out in pieces of at most 2^30
            // bytes.
            const auto nAsk = static_cast<uint32_t>(std::min<size_t>(nBytes - nDone, 1u << 30));
            const uint32_t n = m_pStream->Read(p + nDone, nAsk);
            if (n == 0) {
                // A stream may deliver less than asked, so only a read of 0 bytes ends the loop. A
                // result below nBytes therefore means that the data has ended.
                break;
            }
            nDone += n;
        }
        return nDone;
    }

private:
    SSystem::SFileInterface* m_pStream;
    std::vector<uint8_t> m_head;
    size_t m_nHeadPos = 0;
};

class StreamTarget : public Platform::ImageCodecTarget {
public:
    explicit StreamTarget(SSystem::SFileInterface* pStream) : m_pStream(pStream) {}
    bool Write(const void* pBytes, size_t nBytes) override {
        const auto* p = static_cast<const uint8_t*>(pBytes);
        while (nBytes > 0) {
            const auto nPiece = static_cast<uint32_t>(std::min<size_t>(nBytes, 1u << 30));
            // Unlike a short read, a short write is not continued but fails the whole encoding.
            if (m_pStream->Write(p, nPiece) != nPiece) {
                return false;
            }
            p += nPiece;
            nBytes -= nPiece;
        }
        return true;
    }

private:
    SSystem::SFileInterface* m_pStream;
};

// Takes the decoded rows. Until a quarter of the picture's rows has come,
// they are kept row by row, so that a file whose data ends early costs only
// what it decoded; then the image's buffer is made (and locked for writing
// until the sink ends), the rows kept are moved in and the rest go there
// directly.
class ImageSink : public Platform::ImageCodecSink {
public:
    explicit ImageSink(MGLImageObject* pImage) : m_pImage(pImage) {}
    ~ImageSink() override {
        // After a successful decode the lock is still held here, so the picture is unlocked when
        // the sink goes out of scope in Decode. Fail clears the flag, which prevents a second
        // unlock.
        if (m_bLocked) {
            m_pImage->UnlockBuffer(lockWrite);
        }
    }
    bool BeginImage(int32_t nWidth, int32_t nHeight, bool bAlpha) override {
        m_nWidth = nWidth;
        m_nHeight = nHeight;
        m_bAlpha = bAlpha;
        m_rows.clear();
        // Allocates only a table of null row pointers; the memory for the pixels comes row by row
        // in Row.
        m_rows.resize(static_cast<size_t>(nHeight));
        return true;
    }
    uint8_t* Row(int32_t y) override {
        if (y < 0 || y >= m_nHeight) {
            return nullptr;
        }
        if (m_pPixels != nullptr) {
            // The offset is computed in 64 bits, as row number times stride can exceed 32 bits in
            // a large picture.
            return m_pPixels + int64_t{y} * m_nStride;
        }
        std::unique_ptr<uint8_t[]>& row = m_rows[static_cast<size_t>(y)];
        if (row == nullptr) {
            // With 100 rows, 25 are kept and the request for the 26th makes the image; with 3 rows
            // the first request already does. MakeImage frees the kept rows, so row pointers
            // returned earlier are no longer valid after it. Asking again for a kept row returns
            // the same memory and is not counted twice.
            if ((m_nKept + 1) * 4 > uint64_t(uint32_t(m_nHeight))) {
                return MakeImage() ? m_pPixels + int64_t{y} * m_nStride : nullptr;
            }
            // Without an exception, running out of memory reaches the decoder as a null row, like
            // the other failures here.
            row.reset(new (std::nothrow) uint8_t[size_t(uint32_t(m_nWidth)) * 4]);
            if (row == nullptr) {
                return nullptr;
            }
            ++m_nKept;
        }
        return row.get();
    }
    // After the whole picture was decoded: the image holds it.
    bool Finish() { return m_pPixels != nullptr || MakeImage(); }
    // After a failure, the image keeps no half-decoded picture.
    void Fail() {
        // The buffer is unlocked before it is released. The sink must not be asked for rows after
        // this, since m_pPixels is not reset.
        if (m_bLocked) {
            m_pImage->UnlockBuffer(lockWrite);
            m_bLocked = false;
        }
        if (m_bCreated) {
            m_pImage->ReleaseBuffer();
        }
        m_rows.clear();
    }

private:
    // Runs at most once with success: from Row when the kept rows pass a quarter, or from Finish
    // when the decoder asked for fewer. A false result leaves the cleaning up to Fail.
    bool MakeImage() {
        // Alpha pictures are stored with straight colour, not multiplied by alpha.
        const uint32_t nFormat = m_bAlpha ? formatARGB | formatFlagNoProductOfAlpha : formatRGB;
        if (m_nHeight <= 0 ||
            m_pImage->CreateImage(m_nWidth, m_nHeight, nFormat, 32, 0, 1, 0) != 0) {
            return false;
        }
        // Set before the lock is tried, so that Fail releases the buffer even when the lock or the
        // layout test below fails.
        m_bCreated = true;
        MGLImageBufferInfo info;
        mglInitImageBufferInfo(&info);
        auto* p = static_cast<uint8_t*>(m_pImage->LockBuffer(&info, lockWrite, nullptr));
        // The decoder writes straight into these rows, four bytes per pixel and m_nWidth pixels
        // each, so any other layout has to be refused.
        if (p == nullptr || info.width != m_nWidth || info.height != m_nHeight ||
            info.pitchPixel != 4 || info.depth != 32) {
            if (p != nullptr) {
                m_pImage->UnlockBuffer(lockWrite);
            }
            return false;
        }
        m_bLocked = true;
        m_pPixels = p;
        m_nStride = info.pitchLine;
        const size_t nRowBytes = size_t(uint32_t(m_nWidth)) * 4;
        for (size_t y = 0; y < m_rows.size(); ++y) {
            // A row that was never requested has no memory and is skipped; its pixels stay as
            // CreateImage left them.
            if (m_rows[y] != nullptr) {
                std::memcpy(m_pPixels + int64_t(y) * m_nStride, m_rows[y].get(), nRowBytes);
                m_rows[y].reset();
            }
        }
        m_rows.clear();
        m_rows.shrink_to_fit();
        return true;
    }

    MGLImageObject* m_pImage;
    int32_t m_nWidth = 0;
    int32_t m_nHeight = 0;
    bool m_bAlpha = false;
    std::vector<std::unique_ptr<uint8_t[]>> m_rows;  // rows kept before the image
    uint64_t m_nKept = 0;
    uint8_t* m_pPixels = nullptr;
    int64_t m_nStride = 0;
    bool m_bCreated = false;
    bool m_bLocked = false;
};

using DecodeFunction = bool (*)(Platform::ImageCodecSource&, Platform::ImageCodecSink&);
using SignatureTest = bool (*)(const uint8_t*, size_t);

// Returns 0 on success and 1 on any failure. The stream is only read forward and never
// repositioned, so after a failed signature test up to 8 bytes have been consumed.
int Decode(MGLImageObject* pImage, SSystem::SFileInterface* pStream, SignatureTest test,
           DecodeFunction decode) {
    if (pImage == nullptr || pStream == nullptr) {
        return 1;
    }
    uint8_t head[8];
    uint32_t nHead = 0;
    // Repeats because one read may return fewer bytes than asked. A file shorter than 8 bytes
    // still goes to the test, with its real length.
    while (nHead < sizeof(head)) {
        const uint32_t n = pStream->Read(head + nHead, sizeof(head) - nHead);
        if (n == 0) {
            break;
        }
        nHead += n;
    }
    if (!test(head, nHead)) {
        return 1;
    }
    // Replays the bytes used for the test, so the decoder sees the file from its start.
    StreamSource source(pStream, head, nHead);
    ImageSink sink(pImage);
    // Finish runs only after a successful decode, and its failure counts as a failure of the
    // whole.
    if (!decode(source, sink) || !sink.Finish()) {
        sink.Fail();
        return 1;
    }
    return 0;
}

using EncodeFunction = bool (*)(const Platform::ImageCodecPixels&, int32_t,
                                Platform::ImageCodecTarget&);

// Returns 0 on success and 1 on any failure. Bytes written before a failure stay in the stream.
int Encode(SSystem::SFileInterface* pStream, MGLImageObject* pImage, int32_t nQuality,
           EncodeFunction encode) {
    if (pImage == nullptr || pStream == nullptr) {
        return 1;
    }
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    auto* pPixels = static_cast<uint8_t*>(pImage->LockBuffer(&info, lockRead, nullptr));
    if (pPixels == nullptr) {
        return 1;
    }
    // Made only once the lock is known to be held; from here on the returns need no unlock of
    // their own.
    MGLImageLockGuard guard(pImage, lockRead);
    const uint32_t nType = info.format & formatTypeMask;
    const bool bAlpha = (info.format & formatFlagAlpha) != 0;
    Platform::ImageCodecPixels pixels{pPixels, info.pitchLine, info.width, info.height, bAlpha};
    // Straight 32-bit RGB goes as it is; everything else through the
    // converter (premultiplied colour is divided out, palettes looked up).
    MGLImageBuffer* pConverted = nullptr;
    // A 24-bit picture fails the depth test. A 32-bit one with alpha but without
    // formatFlagNoProductOfAlpha fails the last one, as its colours are still multiplied by alpha.
    const bool bDirect = nType == formatRGB && info.depth == 32 && info.pitchPixel == 4 &&
                         !(info.format & formatFlagPalette) &&
                         (!bAlpha || (info.format & formatFlagNoProductOfAlpha));
    if (!bDirect) {
        MGLImageBuffer src;
        mglInitEmptyImageBuffer(&src);
        mglInitImageBufferFromInfo(&src, &info);
        src.pImage = pPixels;
        // src refers to this table, so it has to stay in scope until the conversion has run.
        uint32_t palette[256];
        if (info.format & formatFlagPalette) {
            pImage->GetPaletteTable(palette, 256);
            src.pPalette = palette;
        }
        MGLImageBufferInfo target;
        mglInitImageBufferInfo(&target);
        // Keeps alpha exactly when the source has it, because pixels was already filled with
        // bAlpha and is not corrected later.
        target.format = bAlpha ? formatARGB | formatFlagNoProductOfAlpha : formatRGB;
        target.depth = 32;
        target.width = info.width;
        target.height = info.height;
        pConverted = mglCreateImageBuffer(&target, 0);
        if (pConverted == nullptr || mglConvertImageBuffer(pConverted, &src, 0, 0, nullptr) != 0) {
            mglReleaseImageBuffer(pConverted);
            return 1;
        }
        // Only the address and the stride change; the size and alpha are the same for both
        // buffers. The converted buffer must now live until encode has returned.
        pixels.pFirstRow = pConverted->pImage;
        pixels.nStride = pConverted->pitchLine;
    }
    StreamTarget target(pStream);
    const bool bDone = encode(pixels, nQuality, target);
    if (pConverted != nullptr) {
        mglReleaseImageBuffer(pConverted);
    }
    return bDone ? 0 : 1;
}

// Gives the PNG function the common EncodeFunction signature; the quality has no use here and is
// dropped.
bool EncodePng(const Platform::ImageCodecPixels& pixels, int32_t, Platform::ImageCodecTarget& t) {
    return Platform::EncodePngImage(pixels, t);
}

// Hands the quality on unchanged, with no range check at this level.
bool EncodeJpeg(const Platform::ImageCodecPixels& pixels, int32_t nQuality,
                Platform::ImageCodecTarget& t) {
    return Platform::EncodeJpegImage(pixels, nQuality, t);
}

}  // namespace

bool MGLPngImageDecoder::IsLoadableFileExtension(const char16_t* p) {
    // Expects the extension without its dot: ".png" is refused at the first character, and null
    // gives false.
    return SameName(p, "png");
}

bool MGLPngImageDecoder::IsLoadableMIMEType(const char16_t* p) {
    return SameName(p, "image/png");
}

int MGLPngImageDecoder::DecodeImage(MGLImageObject* pImage, SSystem::SFileInterface* pStream,
                                    uint32_t) {
    // The last parameter is ignored. The signature decides, so a file with the wrong extension is
    // still refused or accepted by its content.
    return Decode(pImage, pStream, Platform::IsPngSignature, Platform::DecodePngImage);
}

bool MGLJpegImageDecoder::IsLoadableFileExtension(const char16_t* p) {
    return SameName(p, "jpg") || SameName(p, "jpeg");
}

bool MGLJpegImageDecoder::IsLoadableMIMEType(const char16_t* p) {
    // The standard type is image/jpeg; the common misspelling image/jpg is accepted as well.
    return SameName(p, "image/jpeg") || SameName(p, "image/jpg");
}

int MGLJpegImageDecoder::DecodeImage(MGLImageObject* pImage, SSystem::SFileInterface* pStream,
                                     uint32_t) {
    return Decode(pImage, pStream, Platform::IsJpegSignature, Platform::DecodeJpegImage);
}

bool MGLPngImageEncoder::IsEncodableMIMEType(const char16_t* p) {
    return SameName(p, "image/png");
}

int MGLPngImageEncoder::EncodeImage(SSystem::SFileInterface* pStream, MGLImageObject* pImage,
                                    const char16_t*, int32_t nQuality) {
    // The type text is ignored and PNG is written whatever it says, so the caller has to choose
    // the encoder with IsEncodableMIMEType first.
    return Encode(pStream, pImage, nQuality, EncodePng);
}

bool MGLJpegImageEncoder::IsEncodableMIMEType(const char16_t* p) {
    return SameName(p, "image/jpeg") || SameName(p, "image/jpg");
}

int MGLJpegImageEncoder::EncodeImage(SSystem::SFileInterface* pStream, MGLImageObject* pImage,
                                     const char16_t*, int32_t nQuality) {
    // As with PNG, the type text is not looked at, but here the quality does reach the codec.
    return Encode(pStream, pImage, nQuality, EncodeJpeg);
}

namespace {

// The registries this library made (to be deleted again when empty).
MGLImageDecoderArray* g_pOwnDecoders = nullptr;
// Both pointers stay null when the manager already had an array at registration. Such an array is
// not deleted on removal, even if it ends up empty.
MGLImageEncoderArray* g_pOwnEncoders = nullptr;

template <class Array, class Test>
bool Contains(Array* pArray, Test test) {
    for (uint32_t i = 0; i < pArray->GetLength(); ++i) {
        // Null entries are passed over, since the tests call a method on the entry.
        if (pArray->GetAt(i) != nullptr && test(pArray->GetAt(i))) {
            return true;
        }
    }
    return false;
}

template <class Array, class Test>
void RemoveWhere(Array* pArray, Test test) {
    // Goes from the last entry to the first, so a removal does not shift the entries still to be
    // visited. The decrement after the comparison also makes an empty array end at once, although
    // the index is unsigned.
    for (uint32_t i = pArray->GetLength(); i-- > 0;) {
        if (pArray->GetAt(i) != nullptr && test(pArray->GetAt(i))) {
            pArray->RemoveAt(i);
        }
    }
}

template <class T, class P>
bool Is(P* p) {
    // Uses p unchecked; Contains and RemoveWhere filter out null before they call it.
    return p->IsKindOf(&T::m_RuntimeClass);
}

}  // namespace

void RegisterStandardImageCodecs() {
    // Held for the whole function, so two threads registering at once cannot both find an array
    // missing or a codec absent.
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    if (MGLImageDecoderManager::m_arrayImageDecoder == nullptr) {
        g_pOwnDecoders = new MGLImageDecoderArray;
        MGLImageDecoderManager::m_arrayImageDecoder = g_pOwnDecoders;
    }
    if (MGLImageEncoderManager::m_arrayImageEncoder == nullptr) {
        g_pOwnEncoders = new MGLImageEncoderArray;
        MGLImageEncoderManager::m_arrayImageEncoder = g_pOwnEncoders;
    }
    MGLImageDecoderArray* pDecoders = MGLImageDecoderManager::m_arrayImageDecoder;
    MGLImageEncoderArray* pEncoders = MGLImageEncoderManager::m_arrayImageEncoder;
    // Each codec is added only if none of its class is present, so a repeated call changes
    // nothing.
    if (!Contains(pDecoders, Is<MGLPngImageDecoder, MGLImageDecoderInterface>)) {
        pDecoders->Add(new MGLPngImageDecoder);
    }
    if (!Contains(pDecoders, Is<MGLJpegImageDecoder, MGLImageDecoderInterface>)) {
        pDecoders->Add(new MGLJpegImageDecoder);
    }
    if (!Contains(pEncoders, Is<MGLPngImageEncoder, MGLImageEncoderInterface>)) {
        pEncoders->Add(new MGLPngImageEncoder);
    }
    if (!Contains(pEncoders, Is<MGLJpegImageEncoder, MGLImageEncoderInterface>)) {
        pEncoders->Add(new MGLJpegImageEncoder);
    }
}

void UnregisterStandardImageCodecs() {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    if (MGLImageDecoderArray* p = MGLImageDecoderManager::m_arrayImageDecoder; p != nullptr) {
        RemoveWhere(p, [](MGLImageDecoderInterface* d) {
            // Selects by class, not by instance, so a PNG or JPEG decoder that other code added
            // goes as well.
            return Is<MGLPngImageDecoder>(d) || Is<MGLJpegImageDecoder>(d);
        });
        // The array is deleted only if it was made here and nothing is left in it; a decoder of
        // another kind keeps it alive.
        if (p == g_pOwnDecoders && p->GetLength() == 0) {
            // The shared pointer is cleared before the array goes, and the own pointer after it,
            // so a later registration starts with a new array.
            MGLImageDecoderManager::m_arrayImageDecoder = nullptr;
            delete p;
            g_pOwnDecoders = nullptr;
        }
    }
    if (MGLImageEncoderArray* p = MGLImageEncoderManager::m_arrayImageEncoder; p != nullptr) {
        RemoveWhere(p, [](MGLImageEncoderInterface* e) {
            return Is<MGLPngImageEncoder>(e) || Is<MGLJpegImageEncoder>(e);
        });
        // The encoders are judged separately, so one array may be deleted while the other stays.
        if (p == g_pOwnEncoders && p->GetLength() == 0) {
            MGLImageEncoderManager::m_arrayImageEncoder = nullptr;
            delete p;
            g_pOwnEncoders = nullptr;
        }
    }
}

}  // namespace MirelGL
