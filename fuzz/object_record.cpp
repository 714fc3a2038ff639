// Object records over arbitrary bytes, for every registered class: the
// first byte picks a class whose name heads the record (or, past the last
// class, the bytes are the whole record). A record that reads is written
// again, and that record must read back and write the same bytes. A sprite
// tree that reads is then ticked and painted in both eyes' passes, the
// second one as a secondary view. (Movie sprites get no player.)
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/sprite/mglx_object.h"
#include "common/sprite/mglx_sprite.h"
#include "common/sprite/mglx_sprite_classes.h"
#include "common/sprite/mglx_sprite_movie.h"
#include "common/graphics/window/mgl_secondary_view_producer.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "mglx_test_objects.h"
#include "s_test_memory_file.h"

namespace {

uint32_t Le32(const std::vector<uint8_t>& v, size_t at) {
    return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

// The places where a record of the named class begins its body.
std::vector<size_t> RecordBodies(const std::vector<uint8_t>& record, const char* pszName) {
    std::vector<uint8_t> name;
    for (const char* p = pszName; *p != 0; ++p) {
        name.push_back(static_cast<uint8_t>(*p));
        name.push_back(0);
    }
    std::vector<size_t> bodies;
    for (auto it = record.begin();
         (it = std::search(it, record.end(), name.begin(), name.end())) != record.end(); ++it) {
        bodies.push_back(static_cast<size_t>(it - record.begin()) + name.size() + 4);
    }
    return bodies;
}

// True when a buffer record anywhere in the bytes describes targets of more
// than 4 MiB: such records are valid, but too large for the fuzzer's
// memory budget.
bool HasLargeBuffer(const std::vector<uint8_t>& record) {
    auto large = [](uint64_t nWidth, uint64_t nHeight, uint64_t nDepth) {
        // (a default format is made 32 bits deep whatever the depth says)
        const uint64_t nPixelBytes = std::max<uint64_t>((nDepth + 7) / 8, 4);
        return nWidth * nHeight * nPixelBytes > (uint64_t{4} << 20);
    };
    const struct {
        const char* pszName;
        bool bSecondary;
    } kinds[] = {{"MirelGL::MGLSprite::Buffer", false},
                 {"MirelGL::MGLSpriteMultiView::SecondaryBuffer", true}};
    for (const auto& kind : kinds) {
        for (size_t body : RecordBodies(record, kind.pszName)) {
            // eight words: depth, width, height are 6-8
            if (body + 32 <= record.size() &&
                large(Le32(record, body + 24), Le32(record, body + 28), Le32(record, body + 20))) {
                return true;
            }
            // a secondary buffer's second target: words 10 and 11 (held
            // within 32768 on loading)
            if (kind.bSecondary && body + 44 <= record.size() &&
                large(std::min<uint32_t>(Le32(record, body + 36), 32768),
                      std::min<uint32_t>(Le32(record, body + 40), 32768),
                      Le32(record, body + 20))) {
                return true;
            }
        }
    }
    return false;
}

std::vector<uint8_t> Written(MirelGL::MGLObject* pObject) {
    s_test::MemoryFile file;
    MirelGL::MGLObject::WriteObject(pObject, &file);
    return file.m_bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sprite_test::LinkTestObjects();
    MirelGL::mglLinkSpriteClasses();
    // Movie sprites read their movie's path from the record: no player is
    // made, so a record never opens a file.
    static const bool bNoMoviePlayers = [] {
        MirelGL::MGLSpriteMovie::SetPlayerMaker(
            []() -> MirelGL::MGLMediaPlayerInterface* { return nullptr; });
        return true;
    }();
    static_cast<void>(bNoMoviePlayers);
    if (size == 0) {
        return 0;
    }
    const MirelGL::MGLObject::NewObjectMap* pMap = MirelGL::MGLObject::m_mapNewObjectFunc;
    std::vector<uint8_t> record;
    if (pMap != nullptr && data[0] < pMap->GetLength()) {
        const SSystem::SString& strName = pMap->GetAt(data[0])->m_strName;
        const uint32_t n = strName.GetLength();
        for (int k = 0; k < 32; k += 8) {
            record.push_back(static_cast<uint8_t>(n >> k));
        }
        for (uint32_t i = 0; i < n; ++i) {
            record.push_back(static_cast<uint8_t>(strName.GetAt(i)));
            record.push_back(static_cast<uint8_t>(strName.GetAt(i) >> 8));
        }
    }
    record.insert(record.end(), data + 1, data + size);
    if (HasLargeBuffer(record)) {
        return 0;
    }

    s_test::MemoryFile file(record);
    MirelGL::MGLObject* pObject = MirelGL::MGLObject::ReadObject(&file);
    if (file.m_nPos > file.m_bytes.size() + 0x7FFFFFFFu) {
        std::abort();
    }
    if (pObject == nullptr) {
        return 0;
    }
    const std::vector<uint8_t> first = Written(pObject);
    s_test::MemoryFile again(first);
    MirelGL::MGLObject* pAgain = MirelGL::MGLObject::ReadObject(&again);
    if (pAgain == nullptr || again.m_nPos != first.size() || Written(pAgain) != first) {
        std::abort();
    }
    delete pAgain;
    if (auto* pSprite = vslDynamicCast<MirelGL::MGLSprite>(pObject)) {
        S3DTest::RecordingContext context;
        // the first pass for the primary view, the second for a secondary
        // one (a multi-view sprite keeps a buffer for each)
        MirelGL::MGLSecondaryViewProducer producer;
        for (int32_t iView = 0; iView < 2; ++iView) {
            MirelGL::MGLSecondaryViewScope scope(iView == 0 ? nullptr : &producer);
            pSprite->TickFrame(16);
            pSprite->PrepareFrame();
            pSprite->PreparePaint(iView);
            pSprite->Paint(&context, nullptr, iView);
            pSprite->EndPaint(iView);
            context.Clear();
        }
    }
    delete pObject;
    return 0;
}
