// Places rectangles into one growing page for texture atlases. The page is a
// guillotine split tree: each allocated rectangle sits at the top-left corner
// of its node, with the free area to its right (as high as the rectangle) and
// below it (as wide as the node) as child nodes. When a rectangle fits
// nowhere the page grows to the right or downward into a new, larger page
// that encloses the old one, optionally with power-of-two sizes.
#pragma once

#include <cstdint>

#include "common/base/vsl_object.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLAreaAllocator : public VSLObject {
    VSL_DECLARE_DYNAMIC(MGLAreaAllocator)
public:
    // Bits of m_nFlags.
    enum : uint32_t {
        flagPowerOf2 = 0x1,
    };
    // The largest page side the allocator makes (a growth past it fails).
    static constexpr int64_t kMaxPageSide = int64_t{1} << 30;

    struct Node {
        int32_t x, y;
        int32_t nUsedWidth, nUsedHeight;  // 0 while free
        int32_t nWidth, nHeight;
        Node* pNext;   // a page: the larger page enclosing it
        Node* pPrev;   // a page: the smaller page it encloses
        Node* pRight;  // free area right of the rectangle, as high as it
        Node* pBelow;  // free area below the rectangle, as wide as the node
    };

    MGLAreaAllocator() = default;
    ~MGLAreaAllocator() override;
    MGLAreaAllocator(const MGLAreaAllocator&) = delete;
    MGLAreaAllocator& operator=(const MGLAreaAllocator&) = delete;

    // The node whose x, y, nUsedWidth, nUsedHeight give the rectangle, or
    // null (a size of 0 or less, or a page that would grow past its limits).
    Node* Allocate(int32_t nWidth, int32_t nHeight);
    // pSizes holds nCount (width, height) pairs; ppResults receives each
    // pair's node (or null) at its own index. Places the tallest first (then
    // the widest); returns the number placed.
    uint32_t AllocateBatch(Node** ppResults, const int32_t* pSizes, uint32_t nCount);
    // Frees every node of every page.
    void Release();

    uint32_t m_nFlags = 0;
    int32_t m_nMinWidth = 0;
    int32_t m_nMinHeight = 0;
    int32_t m_nMaxWidth = 0x7FFFFFFF;
    int32_t m_nMaxHeight = 0x7FFFFFFF;
    Node* m_pPage = nullptr;
    Node* m_pLast = nullptr;

private:
    Node* NewNode(int64_t x, int64_t y, int64_t nWidth, int64_t nHeight);
    void Place(Node* pNode, int32_t w, int32_t h);
    static Node* Search(Node* pNode, int32_t w, int32_t h);
    static void FreeTree(Node* pNode);
    int64_t PageSide(int64_t n) const;
};

}  // namespace MirelGL
