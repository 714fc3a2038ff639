// Resources of a skin: the resource manager (owned objects by name), the
// skin manager that reads a skin archive with its "system.inf" index (images
// and sounds made at once or on first use, style and page elements kept by
// id) and builds its pages into sprite trees of controls, and the image
// reference record through which widgets name an image
// or a rectangle of one ("id" or "id:RECT(x,y,w,h)").
//
// Skins come from outside (game archives): every path a skin names is an
// entry of its own archive, "system.inf" is read with the XML reader's depth
// and entity caps, and the bytes a skin may hold in memory are capped.
#pragma once

#include <cstdint>

#include "common/sprite/mglx_object.h"
#include "common/image/mgl_geometry.h"
#include "common/image/mgl_image_object.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_sort_array.h"
#include "common/system/s_string.h"
#include "common/system/s_synchronism.h"
#include "common/system/s_xml_document.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLAudioPlayer;
class MGLSprite;
class MGLSpriteButton;
class MGLSpriteFormed;

// The largest size or position a skin page or control takes from its
// attributes, and the most pixels of an off-screen buffer a page, an edit
// box or a scrolling text view of a skin asks for (a larger one is not made).
inline constexpr int32_t kSkinPageMaxCoordinate = 32768;
inline constexpr int64_t kSkinPageMaxBufferPixels = int64_t{1} << 24;

// A reference to an image or a rectangle of it. The image is not owned. A
// copy points its rectangle pointer at its own rectangle.
struct QGX_EXPORT MGLSkinImageRef {
    MGLImageObject* pImage = nullptr;
    MGLRect* pRect = nullptr;  // null: the whole image
    MGLRect rect = {0, 0, 0, 0};

    MGLSkinImageRef() = default;
    MGLSkinImageRef(const MGLSkinImageRef& other)
        : pImage(other.pImage), pRect(other.pRect != nullptr ? &rect : nullptr), rect(other.rect) {}
    MGLSkinImageRef& operator=(const MGLSkinImageRef& other) {
        pImage = other.pImage;
        rect = other.rect;
        pRect = other.pRect != nullptr ? &rect : nullptr;
        return *this;
    }
    // The image and rectangle (null rectangle: the whole image).
    void Set(MGLImageObject* pNewImage, const MGLRect* pNewRect) {
        pImage = pNewImage;
        if (pNewRect != nullptr) {
            rect = *pNewRect;
            pRect = &rect;
        } else {
            pRect = nullptr;
        }
    }
    void Clear() {
        pImage = nullptr;
        pRect = nullptr;
        rect = MGLRect{0, 0, 0, 0};
    }
    // The referenced size: the rectangle's, else the image's (0 x 0 without
    // an image).
    MGLSize GetSize() const;
};

class QGX_EXPORT MGLResourceManager : public MGLObject {
    VSL_DECLARE_DYNAMIC(MGLResourceManager)
public:
    MGLResourceManager() = default;
    MGLResourceManager(const MGLResourceManager&) = delete;
    MGLResourceManager& operator=(const MGLResourceManager&) = delete;
    ~MGLResourceManager() override;

    // Stores the object under the id (owned; an object stored under the id
    // before is deleted); 0. A null object removes the entry.
    virtual int AddResource(const char16_t* pwszID, SSystem::SObject* pObject);
    // Deletes the entry of exactly that id, if any; 0.
    virtual int RemoveResource(const char16_t* pwszID);
    virtual void RemoveAllResources();
    // Deletes, from the last entry to the first, every object that no
    // reference points at.
    virtual void CleanupResource();
    virtual SSystem::SObject* GetResource(const char16_t* pwszID);
    virtual MGLImageObject* GetImage(const char16_t* pwszID);
    virtual MGLAudioPlayer* GetAudioPlayer(const char16_t* pwszID);

    uint32_t GetResourceCount() const { return m_mapResource.GetLength(); }

protected:
    SSystem::SStrSortObjectArray<SSystem::SObject> m_mapResource;
};

class QGX_EXPORT MGLSkinManager : public MGLResourceManager {
    VSL_DECLARE_DYNAMIC(MGLSkinManager)
public:
    // A skin that cannot seek is read into memory up to this many bytes
    // (larger ones are refused); "system.inf" may have at most
    // kMaxIndexBytes; the entries kept for resources made on first use may
    // hold kMaxDeferredBytes in all (an entry that would pass it is
    // skipped), and one sound's bytes at most kMaxSoundBytes.
    static constexpr uint64_t kMaxUnseekableBytes = uint64_t{256} << 20;
    static constexpr uint64_t kMaxIndexBytes = uint64_t{16} << 20;
    static constexpr uint64_t kMaxDeferredBytes = uint64_t{512} << 20;
    static constexpr uint64_t kMaxSoundBytes = uint64_t{256} << 20;
    // Open mode of skin files and their entries: read, shared read.
    static constexpr uint32_t kSkinOpenMode = 18;

    MGLSkinManager() = default;
    ~MGLSkinManager() override;

    int AddResource(const char16_t* pwszID, SSystem::SObject* pObject) override;
    int RemoveResource(const char16_t* pwszID) override;
    void RemoveAllResources() override;
    void CleanupResource() override;
    // The stored object; otherwise one made from the deferred declaration
    // and data of the id (kept from then on), or null.
    SSystem::SObject* GetResource(const char16_t* pwszID) override;
    MGLImageObject* GetImage(const char16_t* pwszID) override;
    MGLAudioPlayer* GetAudioPlayer(const char16_t* pwszID) override;

    // Opens the path (read, shared read) through the file namespace and
    // reads it as a skin: 1 when it cannot be opened (the current skin
    // stays), else ReadSkinFile's result.
    virtual int LoadSkinFile(const SSystem::SString& strPath, bool fStaticRsrc);
    // Discards the current skin, then reads the archive: 0, or 1 (not an
    // archive, no "system.inf", malformed XML, no "skin"; the manager is
    // then empty). fStaticRsrc makes every resource at once; otherwise the
    // entries' bytes are kept and each resource is made when first asked.
    virtual int ReadSkinFile(SSystem::SFileInterface* pFile, bool fStaticRsrc);
    // Every resource, declaration, data buffer, style and page goes.
    virtual void RemoveSkinResource();

    // ------------------------------------------------ pages and controls
    // A new formed sprite built from the page of that id (SetupFormedPage,
    // then CreateControls); null when the page is unknown or a step fails.
    virtual MGLSpriteFormed* CreateFormedPage(const char16_t* pwszPageID);
    // The same on an existing sprite: 0, or 1 (unknown page, failed step).
    virtual int BuildFormedPage(MGLSpriteFormed* pSprite, const char16_t* pwszPageID);
    // Removes every child, then sets the sprite up from a "window" element
    // (an off-screen buffer of "width" x "height" when "buffered" is "true",
    // the default; the position) or a "page" element (a buffer of the size
    // of the "bg" image reference, and an "ID_BG" child showing it, painted
    // first). A formed sprite keeps this manager. 0, or 1: a buffered
    // window without a size, a page without a usable "bg", a buffer that
    // cannot be made.
    virtual int SetupFormedPage(MGLSprite* pSprite, SSystem::SXMLDocument* pPage);
    // A button made from the shared style alone, sized by its "normal"
    // image, with the standard focus and push sounds; null when the style
    // is unknown.
    virtual MGLSpriteButton* CreateButton(const char16_t* pwszStyleID);
    // Builds each control element child of the page element (skipping
    // unknown kinds and controls whose builder gives none), in document
    // order with priorities 256 + 16 per child node, placed, named, grouped,
    // made tab stops, linked to scroll bars and given their "command"
    // elements; attached as owned children. 0.
    virtual int CreateControls(MGLSprite* pSprite, SSystem::SXMLDocument* pPage);
    // The control builders: a new sprite from a control element, or null.
    virtual MGLSprite* CreateRectangle(SSystem::SXMLDocument* pControl);
    virtual MGLSprite* CreateImageSprite(SSystem::SXMLDocument* pControl);
    virtual MGLSprite* CreateStaticFrame(SSystem::SXMLDocument* pControl);
    virtual MGLSprite* CreateStaticText(SSystem::SXMLDocument* pControl);
    virtual MGLSprite* CreateSmartText(SSystem::SXMLDocument* pControl);
    virtual MGLSprite* CreateEditText(SSystem::SXMLDocument* pControl);
    virtual MGLSprite* CreateProgressBar(SSystem::SXMLDocument* pControl);
    virtual MGLSprite* CreateButtonControl(SSystem::SXMLDocument* pControl);
    virtual MGLSprite* CreateScrollBar(SSystem::SXMLDocument* pControl);

    // A new object from a "resource" child and its entry's bytes: an image
    // for "image", an audio player for "sound", otherwise (or when the data
    // does not decode) null.
    virtual SSystem::SObject* CreateResource(SSystem::SXMLDocument* pElement,
                                             SSystem::SFileInterface* pFile);
    virtual SSystem::SXMLDocument* FindStyle(const char16_t* pwszID);
    virtual SSystem::SXMLDocument* FindPage(const char16_t* pwszID);

    // Reads an image reference text ("id" or "id:RECT(x,y,w,h)") into the
    // record: 0 when the image exists, else 1 with an empty record. The
    // rectangle is used when all four numbers were read and the width and
    // height are positive; it is held inside the image.
    int ParseImageReference(MGLSkinImageRef* pRef, const SSystem::SString& strText);

    // The audio player's open mode of a "sound" element's "way": "static"
    // 1, "auto" 2, anything else or nothing 0.
    static uint64_t SoundOpenMode(const SSystem::SXMLDocument* pElement);

    // Lowers (or raises) the two memory caps of this manager: the bytes of
    // an unseekable skin and the deferred bytes of one skin.
    void SetMemoryCaps(uint64_t nUnseekableBytes, uint64_t nDeferredBytes) {
        m_nMaxUnseekableBytes = nUnseekableBytes;
        m_nMaxDeferredBytes = nDeferredBytes;
    }
    uint64_t GetMaxUnseekableBytes() const { return m_nMaxUnseekableBytes; }
    uint64_t GetDeferredBytes() const { return m_nDeferredBytes; }

    uint32_t GetDeclarationCount() const { return m_mapRsrcDecl.GetLength(); }
    uint32_t GetDataCount() const { return m_mapRsrcData.GetLength(); }
    uint32_t GetStyleCount() const { return m_mapStyle.GetLength(); }
    uint32_t GetPageCount() const { return m_mapPage.GetLength(); }
    SSystem::SByteBuffer* GetResourceData(const char16_t* pwszSource) const {
        return m_mapRsrcData.Lookup(pwszSource);
    }

protected:
    // Reads the archive's index and entries (no lock: one thread reads).
    int ReadArchive(SSystem::SFileInterface* pFile, bool fStaticRsrc);

    SSystem::SCriticalSection m_csResource;
    SSystem::SStrSortObjectArray<SSystem::SXMLDocument> m_mapRsrcDecl;
    SSystem::SStrSortObjectArray<SSystem::SByteBuffer> m_mapRsrcData;
    SSystem::SStrSortObjectArray<SSystem::SXMLDocument> m_mapStyle;
    SSystem::SStrSortObjectArray<SSystem::SXMLDocument> m_mapPage;
    uint64_t m_nDeferredBytes = 0;
    uint64_t m_nMaxUnseekableBytes = kMaxUnseekableBytes;
    uint64_t m_nMaxDeferredBytes = kMaxDeferredBytes;
};

// Clears a freshly made 32-bit image (creation leaves its pixels as they
// were), the ground that composed skin pieces are laid on.
QGX_EXPORT void mglClearSkinImage(MGLImageObject* pImage);

// Composes skin pieces that never overlap onto a cleared (transparent)
// 32-bit target by copying their rows: what drawing each over the target
// gives, without a draw per tile. `Prepare` every piece first; when one
// cannot be copied (another format, a hot spot, a rectangle leaving its
// image) the caller draws the pieces instead. The target and the prepared
// images stay locked while the copier lives.
class QGX_EXPORT MGLSkinPieceCopier {
public:
    explicit MGLSkinPieceCopier(MGLImageObject* pTarget);
    ~MGLSkinPieceCopier();
    MGLSkinPieceCopier(const MGLSkinPieceCopier&) = delete;
    MGLSkinPieceCopier& operator=(const MGLSkinPieceCopier&) = delete;

    // True when the piece (or a piece without an image) can be copied.
    bool Prepare(const MGLSkinImageRef& ref);
    // Copies a prepared piece with its corner at (x, y); false, with
    // nothing written, when it does not lie wholly inside the target.
    bool Copy(const MGLSkinImageRef& ref, int64_t x, int64_t y);

private:
    struct Source {
        const MGLSkinImageRef* pRef;
        const uint8_t* pRow0;
        int64_t nPitch;
        int32_t width, height;
    };
    MGLImageObject* m_pTarget;
    uint8_t* m_pTargetPixels = nullptr;
    MGLImageBufferInfo m_target = {};
    Source m_sources[16] = {};
    MGLImageObject* m_apLocked[16] = {};
    int32_t m_nSources = 0;
    int32_t m_nLocked = 0;
};

}  // namespace MirelGL
