// The codec registries and their managers.
#include "common/image/mgl_codec_registry.h"

#include <algorithm>
#include <memory>

#include "common/system/s_byte_buffer.h"
#include "common/system/s_string.h"
#include "common/system/s_synchronism.h"

// Keeps process-wide lists of image decoders, image encoders and audio decoders, and picks one by
// file extension, by MIME type or by letting the entries try the data in turn. Image codecs are
// used as the shared registry entries themselves, while audio entries serve as prototypes whose
// NewDecoder makes the object that goes to the caller. Reading a registry takes the global lock;
// image decoding and encoding run outside it, whereas audio files and streams are opened while it
// is held. Streams that cannot seek go through a memory buffer on the image side.
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLImageDecoderInterface, "MirelGL::MGLImageDecoderInterface",
                      SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLImageEncoderInterface, "MirelGL::MGLImageEncoderInterface",
                      SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLAudioDecoderInterface, "MirelGL::MGLAudioDecoderInterface",
                      SSystem::SObject)

namespace MirelGL {

// A null registry counts as an empty one: lookups return null, and decoding or encoding an image
// returns 1.
MGLImageDecoderArray* MGLImageDecoderManager::m_arrayImageDecoder = nullptr;
MGLImageEncoderArray* MGLImageEncoderManager::m_arrayImageEncoder = nullptr;
MGLAudioDecoderArray* MGLAudioDecoderManager::m_arrayAudioDecoder = nullptr;
uint64_t MGLImageDecoderManager::m_nMaxUnseekableBytes =
    MGLImageDecoderManager::kMaxUnseekableBytes;

namespace {

using SSystem::g_csmutexGlobal;
using SSystem::SCriticalSectionLock;
using SSystem::SFileInterface;

// The first entry of a registry that answers true, under the global lock.
template <class Array, class Test>
auto FindFirst(Array* const& pArray, Test test) -> decltype(pArray->GetAt(0)) {
    // pArray is a reference to the static pointer, so the pointer itself is read after the lock is
    // taken. Passed by value, it would be read before the lock and could be stale here.
    SCriticalSectionLock lock(g_csmutexGlobal);
    if (pArray == nullptr) {
        return nullptr;
    }
    // Registry order decides: when several entries answer true, the one at the lowest index wins.
    for (uint32_t i = 0; i < pArray->GetLength(); ++i) {
        auto* p = pArray->GetAt(i);
        if (p != nullptr && test(p)) {
            return p;
        }
    }
    return nullptr;
}

// The text after the last dot of the file-name part of a path (either
// separator); empty when the name has no dot.
SSystem::SString FileNameExtensionOf(const char16_t* pwszPath) {
    const char16_t* pDot = nullptr;
    for (const char16_t* p = pwszPath; *p != 0; ++p) {
        if (*p == u'\\' || *p == u'/') {
            // A separator discards a dot found in a directory name: "a.b/c" gives an empty text,
            // while "a.b/c.tar.gz" gives "gz".
            pDot = nullptr;
        } else if (*p == u'.') {
            pDot = p;
        }
    }
    SSystem::SString str;
    if (pDot != nullptr) {
        str.AssignText(pDot + 1, -1);
    }
    return str;
}

// Turns a null buffer into a terminated empty text, so the extension tests get a valid pointer for
// a name without a dot.
const char16_t* TextOf(const SSystem::SString& str) {
    return str.GetBuffer() != nullptr ? str.GetBuffer() : u"";
}

}  // namespace

MGLImageDecoderInterface* MGLImageDecoderManager::FindDecoderByExtension(
    const char16_t* pwszExtension) {
    return FindFirst(m_arrayImageDecoder, [&](MGLImageDecoderInterface* p) {
        return p->IsLoadableFileExtension(pwszExtension);
    });
}

MGLImageDecoderInterface* MGLImageDecoderManager::FindDecoderByMIMEType(
    const char16_t* pwszMIMEType) {
    return FindFirst(m_arrayImageDecoder, [&](MGLImageDecoderInterface* p) {
        return p->IsLoadableMIMEType(pwszMIMEType);
    });
}

// Tries the decoders in registry order on the data itself, without asking for an extension or MIME
// type. Returns 0 at the first success and 1 when none accepts the input.
int MGLImageDecoderManager::DecodeImage(MGLImageObject* pImage, SFileInterface* pStream,
                                        uint32_t nFlags) {
    if (pStream == nullptr) {
        return 1;
    }
    SFileInterface* pInput = pStream;
    SSystem::SSmartBuffer copy;
    if (!pStream->IsSeekable()) {
        // One byte past the cap tells a stream that is too long.
        const uint64_t nLimit = std::min<uint64_t>(m_nMaxUnseekableBytes, UINT32_MAX - 1);
        copy.FillFromStream(pStream, static_cast<int64_t>(nLimit) + 1);
        if (copy.GetLength() > nLimit) {
            return 1;
        }
        // The decoders must see the copy from its first byte.
        copy.Seek(0, SSystem::SFILE_SEEK_BEGIN);
        pInput = &copy;
    }
    uint32_t nCount;
    {
        // The count is taken once, so a decoder registered while this call is decoding is not
        // tried.
        SCriticalSectionLock lock(g_csmutexGlobal);
        nCount = m_arrayImageDecoder != nullptr ? m_arrayImageDecoder->GetLength() : 0;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        MGLImageDecoderInterface* pDecoder;
        uint64_t nPosition;
        {
            // The lock covers fetching the entry and noting the position, and is released before
            // DecodeImage, so a long decode does not hold up other users of the registries.
            SCriticalSectionLock lock(g_csmutexGlobal);
            pDecoder = m_arrayImageDecoder != nullptr ? m_arrayImageDecoder->GetAt(i) : nullptr;
            if (pDecoder == nullptr) {
                continue;
            }
            nPosition = pInput->GetPosition();
        }
        if (pDecoder->DecodeImage(pImage, pInput, nFlags) == 0) {
            return 0;
        }
        SCriticalSectionLock lock(g_csmutexGlobal);
        // A decoder that fails may have read part of the input; the next one must start at the
        // same position.
        pInput->Seek(static_cast<int64_t>(nPosition), SSystem::SFILE_SEEK_BEGIN);
    }
    return 1;
}

MGLImageEncoderInterface* MGLImageEncoderManager::FindEncoder(const char16_t* pwszMIMEType) {
    return FindFirst(m_arrayImageEncoder, [&](MGLImageEncoderInterface* p) {
        return p->IsEncodableMIMEType(pwszMIMEType);
    });
}

int MGLImageEncoderManager::EncodeImage(SFileInterface* pStream, MGLImageObject* pImage,
                                        const char16_t* pwszMIMEType, int32_t nQuality) {
    // The default has to be set before the lookup, because the encoder is both chosen by this type
    // and told to write it.
    if (pwszMIMEType == nullptr) {
        pwszMIMEType = kDefaultImageMIMEType;
    }
    MGLImageEncoderInterface* pEncoder = FindEncoder(pwszMIMEType);
    if (pEncoder == nullptr || pStream == nullptr) {
        return 1;
    }
    if (pStream->IsSeekable()) {
        return pEncoder->EncodeImage(pStream, pImage, pwszMIMEType, nQuality);
    }
    // The encoder writes to memory, where it can seek, and the sink gets the finished bytes in one
    // pass. If encoding fails, nothing is written to the sink.
    SSystem::SSmartBuffer buffer;
    const int nResult = pEncoder->EncodeImage(&buffer, pImage, pwszMIMEType, nQuality);
    if (nResult == 0 && buffer.WriteToStream(pStream, -1) != buffer.GetLength()) {
        // A sink that refuses bytes has not received the file.
        return 1;
    }
    return nResult;
}

MGLAudioDecoderInterface* MGLAudioDecoderManager::FindDecoderByExtension(
    const char16_t* pwszExtension) {
    SCriticalSectionLock lock(g_csmutexGlobal);
    if (m_arrayAudioDecoder == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < m_arrayAudioDecoder->GetLength(); ++i) {
        MGLAudioDecoderInterface* p = m_arrayAudioDecoder->GetAt(i);
        if (p != nullptr && p->IsLoadableFileExtension(pwszExtension)) {
            // The caller owns this new decoder; the registry entry stays as it was.
            return p->NewDecoder();
        }
    }
    return nullptr;
}

MGLAudioDecoderInterface* MGLAudioDecoderManager::CreateDecoder(const char16_t* pwszPath,
                                                                uint32_t nFlags) {
    if (pwszPath == nullptr) {
        return nullptr;
    }
    // Held until return, also while files are opened. FindDecoderByExtension takes the same lock
    // again on this thread, so the lock must be re-entrant.
    SCriticalSectionLock lock(g_csmutexGlobal);
    if (m_arrayAudioDecoder == nullptr) {
        return nullptr;
    }
    const SSystem::SString strExtension = FileNameExtensionOf(pwszPath);
    // The extension is just a first guess. If its decoder cannot open the file, the unique_ptr
    // deletes it and the loop below tries the whole registry, with a new decoder from each entry.
    if (std::unique_ptr<MGLAudioDecoderInterface> pDecoder{
            FindDecoderByExtension(TextOf(strExtension))};
        pDecoder != nullptr && pDecoder->OpenFile(pwszPath, nFlags) == 0) {
        return pDecoder.release();
    }
    // Pointer and length are read again on each turn, so the loop stays in bounds if code run by
    // OpenFile changes the registry on this thread.
    for (uint32_t i = 0; m_arrayAudioDecoder != nullptr && i < m_arrayAudioDecoder->GetLength();
         ++i) {
        MGLAudioDecoderInterface* pEntry = m_arrayAudioDecoder->GetAt(i);
        if (pEntry == nullptr) {
            continue;
        }
        std::unique_ptr<MGLAudioDecoderInterface> pDecoder{pEntry->NewDecoder()};
        if (pDecoder != nullptr && pDecoder->OpenFile(pwszPath, nFlags) == 0) {
            return pDecoder.release();
        }
    }
    return nullptr;
}

// With no path to take an extension from, the entries are tried in registry order. The decoder
// returned belongs to the caller.
MGLAudioDecoderInterface* MGLAudioDecoderManager::CreateDecoder(SFileInterface* pStream,
                                                                uint32_t nFlags) {
    if (pStream == nullptr) {
        return nullptr;
    }
    SCriticalSectionLock lock(g_csmutexGlobal);
    for (uint32_t i = 0; m_arrayAudioDecoder != nullptr && i < m_arrayAudioDecoder->GetLength();
         ++i) {
        MGLAudioDecoderInterface* pEntry = m_arrayAudioDecoder->GetAt(i);
        if (pEntry == nullptr) {
            continue;
        }
        std::unique_ptr<MGLAudioDecoderInterface> pDecoder{pEntry->NewDecoder()};
        if (pDecoder == nullptr) {
            continue;
        }
        const uint64_t nPosition = pStream->GetPosition();
        if (pDecoder->OpenStream(pStream, nFlags) == 0) {
            return pDecoder.release();
        }
        // Undoes what the failed OpenStream read, so the next decoder starts where this one did;
        // if all fail, the stream has been sent back to its starting position.
        pStream->Seek(static_cast<int64_t>(nPosition), SSystem::SFILE_SEEK_BEGIN);
    }
    return nullptr;
}

}  // namespace MirelGL
