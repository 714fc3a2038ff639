/*
 * Gives the engine its media containers and decoders by forwarding calls through a function table
 * that the FFmpeg backend module supplies. Open fetches the table, opens a module handle and
 * copies the stream list; OpenDecoder passes the same table on to the decoder, so neither class
 * has to look it up again. The usual path is Open, OpenDecoder, then ReadPacket, Send and Receive
 * in a loop. Both classes own their handle and close it in the destructor.
 */
#include "platform/video/media_codec.h"

#include <mutex>

#include "platform/core/backend_module.h"
#include "platform/video/media_codec_module.h"

namespace Platform {

namespace {

// Looks the module's table up until a call succeeds, then keeps it for the life of the process. A
// failure is not final: the next call searches again.
const MediaCodecFunctions* Functions(std::string* error) {
    static std::mutex mutex;
    static const MediaCodecFunctions* functions = nullptr;
    static std::string failure;
    std::lock_guard<std::mutex> lock(mutex);
    if (functions == nullptr) {
        std::string why;
        auto* entry = reinterpret_cast<MediaCodecModuleFunctions*>(
            FindBackendModuleEntry("ffmpeg", kMediaCodecModuleEntry, &why));
        const MediaCodecFunctions* found =
            entry != nullptr ? entry(kMediaCodecModuleVersion) : nullptr;
        // A table of larger size passes; a smaller one would be read past its end.
        if (found != nullptr && found->size >= sizeof(MediaCodecFunctions)) {
            functions = found;
        } else {
            failure = why.empty() ? "the media codec module has another version" : why;
        }
    }
    if (functions == nullptr && error != nullptr) {
        *error = failure;
    }
    return functions;
}

}  // namespace

bool MediaContainer::IsAvailable(std::string* error) {
    return Functions(error) != nullptr;
}

std::unique_ptr<MediaContainer> MediaContainer::Open(const MediaByteSource& source,
                                                     std::string* error) {
    const MediaCodecFunctions* functions = Functions(error);
    if (functions == nullptr) {
        return nullptr;
    }
    if (source.read == nullptr) {
        if (error != nullptr) {
            *error = "no read callback";
        }
        return nullptr;
    }
    // Starts zeroed, so the error text is a terminated string even if nothing is written to it.
    char why[256] = {};
    void* handle = functions->openContainer(&source, why, sizeof why);
    if (handle == nullptr) {
        if (error != nullptr) {
            *error = why;
        }
        return nullptr;
    }
    std::unique_ptr<MediaContainer> container(new MediaContainer());
    container->m_pFunctions = functions;
    // Stored before the stream list is filled, so that an exception from resize still closes the
    // handle through the destructor.
    container->m_pHandle = handle;
    const uint32_t count = functions->streamCount(handle);
    container->m_streams.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        functions->streamInfo(handle, i, &container->m_streams[i]);
    }
    return container;
}

MediaContainer::~MediaContainer() {
    if (m_pHandle != nullptr) {
        m_pFunctions->closeContainer(m_pHandle);
    }
}

int64_t MediaContainer::Duration() const {
    return m_pFunctions->duration(m_pHandle);
}

int MediaContainer::ReadPacket(MediaPacket& packet) {
    return m_pFunctions->readPacket(m_pHandle, &packet);
}

int MediaContainer::Seek(int64_t time) {
    return m_pFunctions->seek(m_pHandle, time);
}

// The module's decoder keeps a pointer to its container and reads the start time from it on
// Receive, so stop using a decoder before its MediaContainer is destroyed.
std::unique_ptr<MediaStreamDecoder> MediaContainer::OpenDecoder(int32_t index,
                                                                MediaPictureFormat format) {
    if (index < 0 || size_t(index) >= m_streams.size() || !m_streams[size_t(index)].usable) {
        return nullptr;
    }
    void* handle = m_pFunctions->openDecoder(m_pHandle, index, uint32_t(format));
    if (handle == nullptr) {
        return nullptr;
    }
    std::unique_ptr<MediaStreamDecoder> decoder(new MediaStreamDecoder());
    decoder->m_pFunctions = m_pFunctions;
    decoder->m_pHandle = handle;
    return decoder;
}

MediaStreamDecoder::~MediaStreamDecoder() {
    if (m_pHandle != nullptr) {
        m_pFunctions->closeDecoder(m_pHandle);
    }
}

int MediaStreamDecoder::Send(const MediaPacket* packet) {
    return m_pFunctions->send(m_pHandle, packet);
}

int MediaStreamDecoder::Receive(MediaFrame& frame) {
    return m_pFunctions->receive(m_pHandle, &frame);
}

int MediaStreamDecoder::Receive(MediaFrame& frame, uint8_t* pTarget, uint32_t nCapacity) {
    return m_pFunctions->receiveInto(m_pHandle, &frame, pTarget, nCapacity);
}

void MediaStreamDecoder::Flush() {
    m_pFunctions->flush(m_pHandle);
}

}  // namespace Platform
