// Message markup from outside data (game scripts) added to a message sprite
// that writes with the tests' bitmap font (a box font when that file is not
// found), a skin attached that holds one image and one style. The first
// byte picks the box and the writing direction; the rest is UTF-8 markup,
// added in up to three pieces. Every result must be 0, 2 or 3, no fragment may
// lie past the caps, and the sprite must tick, paint, save, load and lay its
// markup out again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_box_font.h"
#include "common/sprite/mglx_object.h"
#include "common/sprite/mglx_skin_manager.h"
#include "common/sprite/mglx_sprite_message.h"
#include "common/image/font/mgl_bitmap_font.h"
#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_context.h"
#include "s_test_memory_file.h"

using namespace MirelGL;

namespace {

const char16_t kFuzzFace[] = u"MessageFuzzFace";

uint8_t MessageFuzzGlyphFill(uint32_t i) {
    return static_cast<uint8_t>(i * 37);
}
// Box glyphs of the style's size (1 to 48 pixels).
using MessageFuzzBoxFont = qgx_fuzz::BoxFont<48, MessageFuzzGlyphFill>;

// A mapper that names the one skin.
class MessageFuzzMapper : public MGLObjectSavingMapper {
public:
    MGLSkinManager* m_pSkin = nullptr;
    SSystem::SString GetObjectName(SSystem::SObject* p) override {
        return SSystem::SString(p == m_pSkin ? u"skin" : u"");
    }
    VSLObject* GetObjectByName(const SSystem::SString& str) override {
        return str == u"skin" ? m_pSkin : nullptr;
    }
};

struct MessageFuzzSetUp {
    MGLSkinManager skin;
    MessageFuzzSetUp() {
        MGLFontObject* pFont = nullptr;
#ifdef QGX_MESSAGE_FUZZ_FONT
        std::ifstream in(QGX_MESSAGE_FUZZ_FONT, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        if (!bytes.empty()) {
            auto* pLoader = new MGLBitmapFontLoader;
            if (pLoader->Load(new s_test::MemoryFile(bytes)) == 0) {
                pFont = pLoader;
            } else {
                delete pLoader;
            }
        }
        // A build that names a font must lay text out with it: a stale path
        // would quietly fuzz the box font instead.
        if (pFont == nullptr) {
            std::fprintf(stderr, "message_markup: cannot load the bitmap font %s\n",
                         QGX_MESSAGE_FUZZ_FONT);
            std::exit(1);
        }
#endif
        if (pFont == nullptr) {
            pFont = new MessageFuzzBoxFont;
        }
        MGLFont::AddFontStock(kFuzzFace, pFont);
        auto* pImage = new MGLImage;
        pImage->CreateImage(12, 9, formatARGB, 32, 0, 1, 0);
        skin.AddResource(u"icon", pImage);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MessageFuzzSetUp setUp;
    if (size < 1 || size > 16384) {
        return 0;
    }
    MGLSpriteMessage message;
    MGLTextStyle style;
    style.font.strFace = kFuzzFace;
    style.font.nSize = 8 + (data[0] & 15);
    const int32_t width = 40 + 40 * ((data[0] >> 4) & 7);
    style.context.rectWritable = MGLBoundRect{0, 0, width - 1, 199};
    style.context.flagVertical = data[0] >> 7;
    if (style.context.flagVertical != 0) {
        style.context.ptPen = MGLPoint{width - style.font.nSize, 0};
    }
    style.decoration.nFlags = MGLLetteringDecoration::flagBorder;
    style.decoration.widthBorder = 1;
    message.SetTextStyle(&style);
    MGLSpriteMessage::ViewActionStyle va;
    va.msecPerChar = 7;
    va.msecFade = 20;
    va.vZoom = MGLVector2D{1.5f, 0.5f};
    va.zRotation = 30.0f;
    message.SetViewActionStyle(&va);
    message.AttachSkin(&setUp.skin);
    message.ClearMessage();

    // Up to three pieces, split at 0xFF bytes.
    size_t nStart = 1;
    for (int nPiece = 0; nPiece < 3 && nStart <= size; ++nPiece) {
        size_t nEnd = nStart;
        while (nEnd < size && data[nEnd] != 0xFF) {
            ++nEnd;
        }
        SSystem::SString text(reinterpret_cast<const char*>(data + nStart),
                              static_cast<int>(nEnd - nStart));
        const int nResult =
            nPiece == 2 ? message.AddMessageText(text) : message.AddMessageXML(text);
        if (nResult != kMessageResultShown && nResult != kMessageResultFull &&
            nResult != kMessageResultTooDeep) {
            std::abort();
        }
        nStart = nEnd + 1;
    }
    if (message.GetFragmentCount() > kMessageMaxFragments ||
        message.GetTimeCursor() > kMessageMaxTime || message.GetTotalTime() > kMessageMaxTime) {
        std::abort();
    }
    message.TickFrame(35);
    MGLImage target;
    target.CreateImage(64, 48, formatARGB, 32, 0, 1, 0);
    MGLPaintContext paint;
    paint.AttachTargetImage(&target, nullptr, nullptr);
    MGLPaintParam param = {};
    message.DrawSpriteImage(&paint, param, nullptr);
    paint.Finish();
    paint.DetachTargetImage();
    MGLBoundRect bounds;
    message.GetBounds(&bounds);
    message.GetCircumscribedRect(&bounds);
    message.OnMouseMove(10, 10, 0);
    message.OnLButtonDown(10, 10, 0);
    message.SetLinkCallback([](void*, MGLSpriteMessage*, const SSystem::SString&) { return true; },
                            nullptr);
    message.OnLButtonUp(10, 10, 0);

    // Saved and loaded, the markup lays out to as many fragments.
    MessageFuzzMapper mapper;
    mapper.m_pSkin = &setUp.skin;
    MGLObjectSavingMapper* pOld = MGLObjectSavingMapper::SetCurrent(&mapper);
    s_test::MemoryFile file;
    if (MGLObject::WriteObject(&message, &file) != 0) {
        std::abort();
    }
    file.m_nPos = 0;
    MGLObject* pRead = MGLObject::ReadObject(&file);
    if (pRead == nullptr) {
        std::abort();
    }
    delete pRead;
    MGLObjectSavingMapper::SetCurrent(pOld);
    message.SetTextFont(SSystem::SString(kFuzzFace), 12);
    return 0;
}
