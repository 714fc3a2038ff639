// Reads a skin from outside data and uses everything it declares. The first
// byte chooses the form: with bit 0 set the rest is a whole skin archive;
// otherwise the rest is the "system.inf" index of an archive written here
// with a few small PNG pieces ("a.png", "b.png", "c.png"). Bit 1 asks for
// the resources at once instead of on first use. Then every id and every
// attribute text of the index is asked for as a resource and read as an
// image reference, every style is read as a button style and as a
// scroll-bar skin, a button and a scroll bar are made from them, pressed,
// dragged and painted, every page is built (twice, the second time into the
// same sprite), ticked, pressed and painted, and the unused resources are
// cleaned up. Texts of the pages are laid out with box glyphs under the face
// "SkinFuzzFace" (other faces reach the system's fonts).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/sprite/mglx_skin_manager.h"
#include "common/sprite/mglx_sprite_button.h"
#include "common/sprite/mglx_sprite_formed.h"
#include "common/sprite/mglx_sprite_scroll_bar.h"
#include "common/image/font/mgl_font.h"
#include "common/environment/mgl_archive_file.h"
#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_context.h"
#include "common/system/s_xml_document.h"
#include "fuzz_box_font.h"
#include "mglx_skin_test_support.h"

using namespace MirelGL;

namespace {

// Texts looked at per input at most.
constexpr uint32_t kSkinFuzzMaxTexts = 512;
// Pages built per input at most.
constexpr uint32_t kSkinFuzzMaxPages = 6;

uint8_t SkinFuzzGlyphFill(uint32_t i) {
    return static_cast<uint8_t>(i * 29);
}
// Box glyphs of the style's size (1 to 40 pixels).
using SkinFuzzBoxFont = qgx_fuzz::BoxFont<40, SkinFuzzGlyphFill>;

// Builds the page, builds it again into the same sprite, and uses it: the
// pointer, keys, a frame and a paint.
void UsePage(MGLSkinManager& manager, const SSystem::SString& id, MGLImage& target) {
    std::unique_ptr<MGLSpriteFormed> pPage(manager.CreateFormedPage(id.GetText()));
    if (pPage == nullptr) {
        if (manager.FindPage(id.GetText()) == nullptr) {
            return;
        }
        // A page that cannot be set up is refused on an existing sprite too.
        MGLSpriteFormed other;
        if (manager.BuildFormedPage(&other, id.GetText()) != 1) {
            std::abort();
        }
        return;
    }
    if (pPage->GetSkinManager() != &manager) {
        std::abort();
    }
    const uint32_t nChildren = pPage->GetChildCount();
    if (manager.BuildFormedPage(pPage.get(), id.GetText()) != 0 ||
        pPage->GetChildCount() != nChildren) {
        std::abort();  // a page built again comes out the same
    }
    for (uint32_t i = 0; i < pPage->GetChildCount(); ++i) {
        MGLSprite* pChild = pPage->GetChild(i);
        const int32_t n = pChild->GetPriority();
        if (!(pChild->GetID() == u"ID_BG") && (n < 256 || (n - 256) % 16 != 0)) {
            std::abort();  // controls are ordered from 256 in steps of 16
        }
    }
    for (double y : {4.0, 20.0}) {
        pPage->OnMouseMove(6, y, 0);
        pPage->OnButtonDown(6, y, 0);
        pPage->OnMouseMove(10, y + 9, 0);
        pPage->TickFrame(300);
        pPage->OnButtonUp(10, y + 9, 0);
    }
    pPage->OnMouseWheel(-256, 6, 6, 0);
    pPage->OnKeyDown(9, 0);
    pPage->OnKeyDown(0x28, 0);
    pPage->OnKeyUp(0x28, 0);
    MGLPaintContext context;
    pPage->PrepareFrame();
    pPage->PreparePaint(0);
    if (context.AttachTargetImage(&target, nullptr, nullptr) == 0) {
        context.FillClearTarget(0, 0);
        pPage->Paint(&context, nullptr, 0);
        context.Finish();
        context.DetachTargetImage();
    }
    pPage->EndPaint(0);
}

struct SkinFuzzSetUp {
    SkinFuzzSetUp() { MGLFont::AddFontStock(u"SkinFuzzFace", new SkinFuzzBoxFont); }
};

// Every "id" and every other attribute text of the elements, depth first.
void CollectTexts(const SSystem::SXMLDocument* p, std::vector<SSystem::SString>& ids,
                  std::vector<SSystem::SString>& texts) {
    if (p->GetNodeType() == SSystem::SXMLDocument::nodeElement) {
        const auto& attributes = p->GetAttributes();
        for (uint32_t i = 0; i < attributes.GetLength() && texts.size() < kSkinFuzzMaxTexts; ++i) {
            const SSystem::SString& name = attributes[i]->m_strName;
            const SSystem::SString* pValue = p->FindAttribute(name.GetText());
            if (pValue == nullptr) {
                continue;
            }
            (name.CompareText(u"id") == 0 ? ids : texts).push_back(*pValue);
        }
    }
    for (uint32_t i = 0; i < p->GetChildCount() && texts.size() < kSkinFuzzMaxTexts; ++i) {
        CollectTexts(p->GetChildAt(i), ids, texts);
    }
}

void UseStyle(MGLSkinManager& manager, SSystem::SXMLDocument* pStyle, MGLImage& target) {
    MGLSpriteFormed page;
    page.SetSkinManager(&manager);
    MGLSpriteButton::ButtonStyle buttonStyle;
    SSystem::SString faces[MGLSpriteButton::statusCount];
    MGLSpriteButton::ParseButtonStyle(&manager, &buttonStyle, faces, pStyle);
    auto* pButton = new MGLSpriteButton();
    pButton->SetButtonStyle(buttonStyle);
    pButton->SetID(SSystem::SString("b"));
    page.AttachChild(pButton);
    MGLScrollBarSkin skin;
    MGLScrollBarSkin::ReadXML(&manager, &skin, pStyle);
    auto* pBar = new MGLSpriteScrollBar();
    pBar->SetSkin(skin);
    pBar->SetLength(static_cast<int32_t>(pStyle->GetAttributeNumber(u"width", 0)));
    pBar->SetScrollRange(static_cast<int32_t>(pStyle->GetAttributeNumber(u"range", 100)), 0);
    pBar->SetScrollPageSize(static_cast<int32_t>(pStyle->GetAttributeNumber(u"page", 10)), 0);
    pBar->SetPosition(0, 24);
    pBar->SetID(SSystem::SString("sb"));
    page.AttachChild(pBar);
    // Behaviour elements of the style go to both.
    for (uint32_t i = 0; i < pStyle->GetChildCount(); ++i) {
        SSystem::SXMLDocument* pChild = pStyle->GetChildAt(i);
        if (pChild->GetNodeType() == SSystem::SXMLDocument::nodeElement) {
            pButton->ParseSkinElement(pChild, nullptr);
            pBar->ParseSkinElement(pChild, nullptr);
        }
    }
    for (double y : {4.0, 26.0}) {
        page.OnMouseMove(4, y, 0);
        page.OnButtonDown(4, y, 0);
        page.OnMouseMove(12, y + 3, 0);
        page.TickFrame(600);
        page.OnButtonUp(12, y + 3, 0);
    }
    page.OnMouseWheel(256, 4, 26, 0);
    page.OnKeyDown(0x28, 0);
    page.OnKeyDown(32, 0);
    page.OnKeyUp(32, 0);
    MGLPaintContext context;
    page.PrepareFrame();
    page.PreparePaint(0);
    if (context.AttachTargetImage(&target, nullptr, nullptr) == 0) {
        context.FillClearTarget(0, 0);
        page.Paint(&context, nullptr, 0);
        context.Finish();
        context.DetachTargetImage();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SkinFuzzSetUp setUp;
    if (size < 1) {
        return 0;
    }
    const uint8_t nMode = data[0];
    const bool bStatic = (nMode & 2) != 0;
    std::unique_ptr<SSystem::SSmartBuffer> pFile;
    std::string index;
    if ((nMode & 1) != 0) {
        pFile = std::make_unique<SSystem::SSmartBuffer>();
        if (size > 1) {
            pFile->Write(data + 1, static_cast<uint32_t>(size - 1));
        }
        pFile->Seek(0, SSystem::SFILE_SEEK_BEGIN);
    } else {
        index.assign(reinterpret_cast<const char*>(data + 1), size - 1);
        pFile.reset(skin_test::WriteSkinArchive(
            {{"system.inf", skin_test::TextBytes(index)},
             {"a.png", skin_test::SolidPng(16, 8, 0xFF3060A0, 0xFFFFFFFF)},
             {"b.png", skin_test::SolidPng(4, 12, 0xFF20C040)},
             {"c.png", skin_test::SolidPng(1, 1, 0)}}));
        if (pFile == nullptr) {
            std::abort();
        }
    }
    RegisterStandardImageCodecs();
    MGLSkinManager manager;
    if (manager.ReadSkinFile(pFile.get(), bStatic) != 0) {
        if (manager.GetResourceCount() != 0 || manager.GetStyleCount() != 0 ||
            manager.GetPageCount() != 0 || manager.GetDeclarationCount() != 0) {
            std::abort();  // a rejected skin leaves the manager empty
        }
        return 0;
    }
    // The index as the manager read it (a whole archive's own is read from
    // it again).
    if (index.empty()) {
        pFile->Seek(0, SSystem::SFILE_SEEK_BEGIN);
        Orvix::MGLArchiveFile archive;
        if (archive.Open(pFile.get(), false, 18, nullptr) == 0) {
            std::unique_ptr<SSystem::SFileInterface> pIndex(archive.NewOpen(u"system.inf", 18));
            if (pIndex != nullptr && pIndex->GetLength() <= MGLSkinManager::kMaxIndexBytes) {
                index.resize(static_cast<size_t>(pIndex->GetLength()));
                index.resize(pIndex->Read(index.data(), static_cast<uint32_t>(index.size())));
            }
        }
    }
    SSystem::SXMLDocument document;
    std::vector<SSystem::SString> ids, texts;
    if (!index.empty() && document.ReadBytes(reinterpret_cast<const uint8_t*>(index.data()),
                                             static_cast<uint32_t>(index.size()), nullptr) == 0) {
        CollectTexts(&document, ids, texts);
    }
    ids.push_back(SSystem::SString("a"));
    texts.push_back(SSystem::SString("a:RECT(1,1,8,4)"));
    for (const SSystem::SString& id : ids) {
        SSystem::SObject* p = manager.GetResource(id.GetText());
        if (p != nullptr && manager.GetResource(id.GetText()) != p) {
            std::abort();  // a resource is made once
        }
        manager.GetAudioPlayer(id.GetText());
        MGLSkinImageRef ref;
        manager.ParseImageReference(&ref, id);
    }
    for (const SSystem::SString& text : texts) {
        MGLSkinImageRef ref;
        const int n = manager.ParseImageReference(&ref, text);
        if ((n == 0) != (ref.pImage != nullptr)) {
            std::abort();
        }
        if (ref.pRect != nullptr) {
            // A rectangle that is used lies inside its image.
            const MGLSize size = ref.pImage->GetImageSize();
            if (ref.pRect != &ref.rect || ref.rect.x < 0 || ref.rect.y < 0 || ref.rect.width <= 0 ||
                ref.rect.height <= 0 || int64_t{ref.rect.x} + ref.rect.width > size.width ||
                int64_t{ref.rect.y} + ref.rect.height > size.height) {
                std::abort();
            }
        }
    }
    MGLImage target;
    target.CreateImage(48, 48, formatARGB, 32, 0, 1, 0);
    uint32_t nStyles = 0;
    uint32_t nPages = 0;
    for (const SSystem::SString& id : ids) {
        if (SSystem::SXMLDocument* pStyle = manager.FindStyle(id.GetText())) {
            if (++nStyles <= 8) {
                UseStyle(manager, pStyle, target);
            }
            delete manager.CreateButton(id.GetText());
        }
        if (manager.FindPage(id.GetText()) != nullptr && ++nPages <= kSkinFuzzMaxPages) {
            UsePage(manager, id, target);
        }
    }
    manager.CleanupResource();
    manager.RemoveSkinResource();
    return 0;
}
