/*
 * Loads cursor and icon images from the resources of an executable: the program's own file, a file
 * set in its place, or a file object of the caller's. A name is first turned into a number or
 * upper-case text, which selects a group resource; the group's entries then give the numbers of
 * the image resources to read. Cursors yield the one best entry, icons every entry that can be
 * read. The file setting and the cursor cache share one mutex, and changing the file empties the
 * cache. Icons and anything read from a caller's file object are not cached.
 */
#include "common/graphics/window/mgl_window_resources.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "common/base/archive/exe_image_file.h"
#include "common/base/vsl_file.h"
#include "common/graphics/window/mgl_icon_file.h"
#include "platform/io/executable_section.h"

namespace MirelGL {

namespace {

// Resource types.
constexpr uint16_t kResourceCursor = 1;
constexpr uint16_t kResourceIcon = 3;
constexpr uint16_t kResourceGroupCursor = 12;
constexpr uint16_t kResourceGroupIcon = 14;
// The most a group may list, and the largest image resource read: a
// 256 × 256 bitmap of 32 bits with its mask and header, with room to spare.
constexpr size_t kMaxResourceGroupEntries = 256;
// This is 1048576 bytes, against 256 × 256 × 4 = 262144 for the pixels and 256 × 32 = 8192 for a
// mask of one bit per pixel.
constexpr uint32_t kMaxResourceImageBytes = 1u << 20;
constexpr int32_t kPreferredCursorSide = 32;

// The mutex guards both members below it. A null pointer in the map records a name whose load
// failed.
struct ResourceImageState {
    std::mutex mutex;
    std::string file;  // empty: the program's own file
    std::map<std::string, std::shared_ptr<const Platform::WindowCursorImage>> cursors;
};

// The state is made on first use and not freed, so it can still be used while static objects are
// being destroyed.
ResourceImageState& ResourceState() {
    static auto* state = new ResourceImageState();
    return *state;
}

// Reads a little-endian word. The caller must have checked that at + 1 lies within the bytes.
uint16_t ResourceU16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// A resource image, open for reading resources: the program's section, or a
// file object of the caller's.
class ProgramResourceImage {
public:
    explicit ProgramResourceImage(const std::string& file) {
        std::string path = file.empty() ? Platform::ProgramFilePath() : file;
        // The steps run in order and stop at the first failure. OpenSection reports success as 0,
        // OpenPEImageFile as null.
        m_open = !path.empty() &&
                 m_section.OpenSection(path.c_str(), kProgramResourceSection,
                                       VSL_FILE_READ | VSL_FILE_SHARE_READ) == 0 &&
                 m_image.OpenPEImageFile(&m_section) == nullptr;
    }
    explicit ProgramResourceImage(VSLFileObject* pSource) {
        m_open = pSource != nullptr && m_image.OpenPEImageFile(pSource) == nullptr;
    }
    bool IsOpen() const { return m_open; }

    // The bytes of one resource, at most nLimit of them.
    bool Read(uint16_t nType, const char* pszName, uint32_t nLimit, std::vector<uint8_t>* pBytes) {
        if (!m_open || m_image.OpenResource(vslResourceId(nType), pszName, 0) != nullptr) {
            return false;
        }
        uint32_t nLength = m_image.GetLength();
        // A longer resource is refused, not cut short, and the test comes before the resize so
        // that the stated length cannot force a large allocation.
        if (nLength == 0 || nLength > nLimit) {
            return false;
        }
        pBytes->resize(nLength);
        return m_image.Read(pBytes->data(), nLength) == nLength;
    }

private:
    // The image reads through the section, so the section is declared first and thereby destroyed
    // last.
    ERawFile m_section;
    EXEImageFileObject m_image;
    bool m_open = false;
};

struct ResourceGroupEntry {
    int32_t width;
    uint16_t bits;
    uint16_t id;
};

// The entries of a group resource of the kind (1 icon, 2 cursor).
bool ReadResourceGroup(const std::vector<uint8_t>& b, uint16_t nKind,
                       std::vector<ResourceGroupEntry>* pEntries) {
    if (b.size() < 6 || ResourceU16(b, 0) != 0 || ResourceU16(b, 2) != nKind) {
        return false;
    }
    size_t count = ResourceU16(b, 4);
    // Each entry takes 14 bytes after a 6-byte header, so 3 entries need 48 bytes. The size test
    // above keeps the subtraction from wrapping.
    if (count == 0 || count > kMaxResourceGroupEntries || count * 14 > b.size() - 6) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        size_t at = 6 + i * 14;
        ResourceGroupEntry entry{};
        // A cursor entry holds its width as a word. An icon entry has one byte for it, where 0
        // means 256.
        if (nKind == 2) {
            entry.width = ResourceU16(b, at);
        } else {
            entry.width = b[at] == 0 ? 256 : b[at];
        }
        entry.bits = ResourceU16(b, at + 6);
        entry.id = ResourceU16(b, at + 12);
        pEntries->push_back(entry);
    }
    return true;
}

// Writes to the cursor only after every step has succeeded, so a failure leaves the caller's
// object alone.
bool LoadResourceCursorFrom(ProgramResourceImage& image, const char* pszName,
                            Platform::WindowCursorImage* pCursor) {
    std::vector<uint8_t> group;
    std::vector<ResourceGroupEntry> entries;
    if (!image.Read(kResourceGroupCursor, pszName, 6 + 14 * kMaxResourceGroupEntries, &group) ||
        !ReadResourceGroup(group, 2, &entries)) {
        return false;
    }
    // The nearest to the preferred side, then the deepest; the first of equals.
    const ResourceGroupEntry* best = nullptr;
    for (const ResourceGroupEntry& entry : entries) {
        if (best == nullptr) {
            best = &entry;
            continue;
        }
        // Widths 16 and 48 are both 16 away from 32, so the one with more bits wins; a width of 24
        // is only 8 away and beats both at any depth.
        int32_t distance = std::abs(entry.width - kPreferredCursorSide);
        int32_t bestDistance = std::abs(best->width - kPreferredCursorSide);
        if (distance < bestDistance || (distance == bestDistance && entry.bits > best->bits)) {
            best = &entry;
        }
    }
    std::vector<uint8_t> bytes;
    // A cursor resource starts with two words for the hot spot, ahead of the image data. At least
    // 4 bytes are needed for them and for the subtraction below.
    if (!image.Read(kResourceCursor, vslResourceId(best->id), kMaxResourceImageBytes, &bytes) ||
        bytes.size() < 4) {
        return false;
    }
    Platform::WindowIconImage pixels;
    if (!mglReadIconImage(bytes.data() + 4, bytes.size() - 4, &pixels)) {
        return false;
    }
    pCursor->width = pixels.width;
    pCursor->height = pixels.height;
    // The hot spot is kept inside the image: an x of 40 in a cursor 32 wide becomes 31.
    pCursor->xHot = std::min<int32_t>(ResourceU16(bytes, 0), pixels.width - 1);
    pCursor->yHot = std::min<int32_t>(ResourceU16(bytes, 2), pixels.height - 1);
    pCursor->argb = std::move(pixels.argb);
    return true;
}

}  // namespace

std::string mglSetResourceImageFile(const std::string& path) {
    ResourceImageState& state = ResourceState();
    std::lock_guard<std::mutex> lock(state.mutex);
    std::string previous = state.file;
    state.file = path;
    // Cached cursors, and cached failures, belong to the former file. The returned path lets a
    // caller restore it later.
    state.cursors.clear();
    return previous;
}

bool mglResourceName(const std::string& name, std::string* text, uint16_t* id) {
    *id = 0;
    text->clear();
    if (name.empty()) {
        return false;
    }
    if (name[0] == '#') {
        // One to five digits are allowed, so the value is at most 99999 and cannot overflow.
        // "#65535" is accepted, while "#0" and "#65536" are refused.
        if (name.size() < 2 || name.size() > 6) {
            return false;
        }
        uint32_t value = 0;
        for (size_t i = 1; i < name.size(); ++i) {
            if (name[i] < '0' || name[i] > '9') {
                return false;
            }
            value = value * 10 + static_cast<uint32_t>(name[i] - '0');
        }
        if (value == 0 || value > 0xFFFF) {
            return false;
        }
        *id = static_cast<uint16_t>(value);
        return true;
    }
    for (char c : name) {
        // Only ASCII letters are folded; other bytes pass unchanged.
        text->push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return true;
}

bool mglLoadResourceCursor(const std::string& name, Platform::WindowCursorImage* pCursor) {
    std::string text;
    uint16_t id = 0;
    if (pCursor == nullptr || !mglResourceName(name, &text, &id)) {
        return false;
    }
    ResourceImageState& state = ResourceState();
    // The lock is held while the file is read, so threads asking for the same name wait for one
    // load instead of repeating it.
    std::lock_guard<std::mutex> lock(state.mutex);
    // The key is the name as given, so spellings that differ only in case are read and cached
    // separately.
    auto found = state.cursors.find(name);
    if (found == state.cursors.end()) {
        // Read once per name, found or not.
        std::shared_ptr<Platform::WindowCursorImage> cursor;
        ProgramResourceImage image(state.file);
        Platform::WindowCursorImage read;
        // The number is 0 exactly when the name is text, which decides the form passed on.
        if (image.IsOpen() &&
            LoadResourceCursorFrom(image, id != 0 ? vslResourceId(id) : text.c_str(), &read)) {
            cursor = std::make_shared<Platform::WindowCursorImage>(std::move(read));
        }
        found = state.cursors.emplace(name, std::move(cursor)).first;
    }
    if (!found->second) {
        return false;
    }
    *pCursor = *found->second;
    return true;
}

std::string mglShownCursorName(const std::string& name) {
    // A name is kept when it has a native cursor image or a theme name; otherwise, as for an empty
    // name, the arrow stands in.
    if (!name.empty() && (Platform::FindNativeCursorImage(name, nullptr) ||
                          Platform::CursorThemeName(name) != nullptr)) {
        return name;
    }
    return "IDC_ARROW";
}

namespace {

bool LoadResourceIconFrom(ProgramResourceImage& image, const std::string& name,
                          std::vector<Platform::WindowIconImage>* pImages) {
    std::string text;
    uint16_t id = 0;
    if (pImages == nullptr || !image.IsOpen() || !mglResourceName(name, &text, &id)) {
        return false;
    }
    std::vector<uint8_t> group;
    std::vector<ResourceGroupEntry> entries;
    if (!image.Read(kResourceGroupIcon, id != 0 ? vslResourceId(id) : text.c_str(),
                    6 + 14 * kMaxResourceGroupEntries, &group) ||
        !ReadResourceGroup(group, 1, &entries)) {
        return false;
    }
    std::vector<Platform::WindowIconImage> images;
    // An entry that cannot be read or decoded is skipped, so one bad image does not lose the rest.
    // The call fails only if none is left, and the caller's list is then unchanged.
    for (const ResourceGroupEntry& entry : entries) {
        std::vector<uint8_t> bytes;
        Platform::WindowIconImage read;
        if (image.Read(kResourceIcon, vslResourceId(entry.id), kMaxResourceImageBytes, &bytes) &&
            mglReadIconImage(bytes.data(), bytes.size(), &read)) {
            images.push_back(std::move(read));
        }
    }
    if (images.empty()) {
        return false;
    }
    *pImages = std::move(images);
    return true;
}

}  // namespace

bool mglLoadResourceIcon(const std::string& name, std::vector<Platform::WindowIconImage>* pImages) {
    std::string file;
    {
        // Only the path is copied under the lock; the file is read after its release, so a slow
        // icon load does not hold up cursor lookups.
        std::lock_guard<std::mutex> lock(ResourceState().mutex);
        file = ResourceState().file;
    }
    ProgramResourceImage image(file);
    return LoadResourceIconFrom(image, name, pImages);
}

bool mglReadResourceIcon(VSLFileObject* pImage, const std::string& name,
                         std::vector<Platform::WindowIconImage>* pImages) {
    // A null file object gives an image that is not open, which the loader turns into false.
    ProgramResourceImage image(pImage);
    return LoadResourceIconFrom(image, name, pImages);
}

bool mglReadResourceCursor(VSLFileObject* pImage, const std::string& name,
                           Platform::WindowCursorImage* pCursor) {
    std::string text;
    uint16_t id = 0;
    if (pCursor == nullptr || !mglResourceName(name, &text, &id)) {
        return false;
    }
    // This path touches no shared state, so it takes no lock and reads the resource again on each
    // call.
    ProgramResourceImage image(pImage);
    return image.IsOpen() &&
           LoadResourceCursorFrom(image, id != 0 ? vslResourceId(id) : text.c_str(), pCursor);
}

}  // namespace MirelGL
