/*
 * Packs rectangles into one page held as a tree of split nodes, and encloses that page in a larger
 * one when it has to grow. A request searches below the last placed node first and grows the page
 * as the last resort, so the layout depends on the order of the calls. The old page always becomes
 * the top-left corner of the new one, so the positions already handed out stay valid. The nodes
 * belong to the allocator and live until Release or the destructor; a single rectangle cannot be
 * given back.
 */
#include "common/image/area/mgl_area_allocator.h"

#include <algorithm>
#include <new>
#include <vector>

VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLAreaAllocator, "MirelGL::MGLAreaAllocator", VSLObject)

namespace MirelGL {

MGLAreaAllocator::~MGLAreaAllocator() {
    Release();
}

MGLAreaAllocator::Node* MGLAreaAllocator::NewNode(int64_t x, int64_t y, int64_t nWidth,
                                                  int64_t nHeight) {
    // The empty braces zero the node: a used width of 0 marks it free, and all four links start as
    // null.
    Node* p = new Node{};
    p->x = static_cast<int32_t>(x);
    p->y = static_cast<int32_t>(y);
    p->nWidth = static_cast<int32_t>(nWidth);
    p->nHeight = static_cast<int32_t>(nHeight);
    return p;
}

// The node must be free and large enough, since its child links are overwritten. A 30 x 20
// rectangle in a 100 x 50 node at (0, 0) leaves a 70 x 20 node at (30, 0) and a 100 x 30 node at
// (0, 20).
void MGLAreaAllocator::Place(Node* pNode, int32_t w, int32_t h) {
    pNode->nUsedWidth = w;
    pNode->nUsedHeight = h;
    if (w < pNode->nWidth) {
        pNode->pRight = NewNode(int64_t{pNode->x} + w, pNode->y, pNode->nWidth - w, h);
    }
    if (h < pNode->nHeight) {
        pNode->pBelow = NewNode(pNode->x, int64_t{pNode->y} + h, pNode->nWidth, pNode->nHeight - h);
    }
}

MGLAreaAllocator::Node* MGLAreaAllocator::Search(Node* pNode, int32_t w, int32_t h) {
    // Iterative over pBelow, recursive over pRight: the depth of a right
    // chain is bounded by the page's width in rectangles, a below chain may
    // be as long as the number of allocations.
    while (pNode != nullptr) {
        // A child is never wider or higher than its node, so a node that is too small rules out
        // its whole subtree.
        if (pNode->nWidth < w || pNode->nHeight < h) {
            return nullptr;
        }
        if (pNode->nUsedWidth == 0) {
            return pNode;
        }
        if (Node* p = Search(pNode->pRight, w, h)) {
            return p;
        }
        pNode = pNode->pBelow;
    }
    return nullptr;
}

void MGLAreaAllocator::FreeTree(Node* pNode) {
    // Follows only pRight and pBelow. The page linked through pPrev is left alone, which lets
    // Allocate drop a failed new page without touching the old one.
    std::vector<Node*> stack;
    if (pNode != nullptr) {
        stack.push_back(pNode);
    }
    while (!stack.empty()) {
        Node* p = stack.back();
        stack.pop_back();
        if (p->pRight != nullptr) {
            stack.push_back(p->pRight);
        }
        if (p->pBelow != nullptr) {
            stack.push_back(p->pBelow);
        }
        delete p;
    }
}

void MGLAreaAllocator::Release() {
    Node* pPage = m_pPage;
    while (pPage != nullptr) {
        // Read before FreeTree deletes the page that holds the link.
        Node* pInner = pPage->pPrev;
        FreeTree(pPage);
        pPage = pInner;
    }
    m_pPage = nullptr;
    m_pLast = nullptr;
}

int64_t MGLAreaAllocator::PageSide(int64_t n) const {
    if ((m_nFlags & flagPowerOf2) == 0) {
        return n;
    }
    int64_t p = 1;
    // Rounds up: 100 becomes 128, while 64 stays 64.
    while (p < n) {
        p <<= 1;
    }
    return p;
}

MGLAreaAllocator::Node* MGLAreaAllocator::Allocate(int32_t w, int32_t h) {
    if (w <= 0 || h <= 0) {
        return nullptr;
    }
    if (m_pPage == nullptr) {
        int64_t pw = w;
        int64_t ph = h;
        if ((m_nFlags & flagPowerOf2) != 0) {
            pw = PageSide(pw);
            ph = PageSide(ph);
        } else {
            // A 50 x 20 request with both minimums at 256 starts a 256 x 256 page.
            pw = std::max<int64_t>(pw, m_nMinWidth);
            ph = std::max<int64_t>(ph, m_nMinHeight);
        }
        if (pw > kMaxPageSide || ph > kMaxPageSide) {
            return nullptr;
        }
        Node* pPage = NewNode(0, 0, pw, ph);
        Place(pPage, w, h);
        m_pPage = pPage;
        m_pLast = pPage;
        return pPage;
    }

    // The subtree of the last allocation, then the free parts of each
    // enclosing page (the part the walk came from is searched already).
    if (Node* p = Search(m_pLast, w, h)) {
        Place(p, w, h);
        m_pLast = p;
        return p;
    }
    // Only pages have pNext: from a page, each enclosing page's free parts
    // (its used corner is the page the walk came from).
    for (Node* pOuter = m_pLast->pNext; pOuter != nullptr; pOuter = pOuter->pNext) {
        Node* p = Search(pOuter->pRight, w, h);
        if (p == nullptr) {
            p = Search(pOuter->pBelow, w, h);
        }
        if (p != nullptr) {
            Place(p, w, h);
            m_pLast = p;
            return p;
        }
    }

    // Grow. Sums in 64 bits; no page side beyond 2^30.
    Node* pOld = m_pPage;
    const int64_t pw = pOld->nWidth;
    const int64_t ph = pOld->nHeight;
    Node* pNew = nullptr;
    Node* pTarget = nullptr;
    // Growing along the shorter side keeps the page near a square: 64 x 64 plus a 32 x 32 request
    // becomes 96 x 64, and the next growth goes downward. A width limit also sends the growth
    // downward.
    if (ph >= pw && pw + w <= m_nMaxWidth) {
        const int64_t nw = PageSide(pw + w);
        const int64_t nh = PageSide(std::max<int64_t>(ph, h));
        if (nw > kMaxPageSide || nh > kMaxPageSide) {
            return nullptr;
        }
        pNew = NewNode(0, 0, nw, nh);
        pNew->nUsedWidth = static_cast<int32_t>(pw);
        pNew->nUsedHeight = static_cast<int32_t>(ph);
        // The right node gets the full new height, which Place would not give it. A 64 x 64 page
        // asked for 32 x 100 becomes 96 x 100, with a 32 x 100 node on the right and 64 x 36 below
        // the old page.
        pNew->pRight = NewNode(pw, 0, nw - pw, nh);
        if (ph < nh) {
            pNew->pBelow = NewNode(0, ph, pw, nh - ph);
        }
        pTarget = pNew->pRight;
    } else {
        if (ph + h > m_nMaxHeight) {
            return nullptr;
        }
        const int64_t nw = PageSide(std::max<int64_t>(pw, w));
        const int64_t nh = PageSide(ph + h);
        if (nw > kMaxPageSide || nh > kMaxPageSide) {
            return nullptr;
        }
        pNew = NewNode(0, 0, nw, nh);
        Place(pNew, static_cast<int32_t>(pw), static_cast<int32_t>(ph));
        pTarget = pNew->pBelow;
    }
    if (pTarget == nullptr || pTarget->nWidth < w || pTarget->nHeight < h) {
        // Only with power-of-two rounding cut by the limits; nothing changes.
        FreeTree(pNew);
        return nullptr;
    }
    Place(pTarget, w, h);
    // The members change only once the target is known to fit, so a null result leaves the
    // allocator as it was.
    pNew->pPrev = pOld;
    pOld->pNext = pNew;
    m_pPage = pNew;
    m_pLast = pTarget;
    return pTarget;
}

uint32_t MGLAreaAllocator::AllocateBatch(Node** ppResults, const int32_t* pSizes, uint32_t nCount) {
    std::vector<uint32_t> order(nCount);
    for (uint32_t i = 0; i < nCount; ++i) {
        order[i] = i;
    }
    // Selection order: the tallest (then widest) of the rest swapped into
    // place.
    for (uint32_t i = 0; i < nCount; ++i) {
        uint32_t best = i;
        for (uint32_t j = i + 1; j < nCount; ++j) {
            const int32_t hj = pSizes[order[j] * 2 + 1];
            const int32_t hb = pSizes[order[best] * 2 + 1];
            // Sizes (10, 5), (20, 8), (30, 8) are placed in the order 2, 1, 0.
            if (hj > hb || (hj == hb && pSizes[order[j] * 2] > pSizes[order[best] * 2])) {
                best = j;
            }
        }
        std::swap(order[i], order[best]);
    }
    uint32_t nPlaced = 0;
    for (uint32_t i = 0; i < nCount; ++i) {
        const uint32_t k = order[i];
        // A failed pair gets null and the loop goes on, as a smaller one may still fit.
        Node* p = Allocate(pSizes[k * 2], pSizes[k * 2 + 1]);
        ppResults[k] = p;
        if (p != nullptr) {
            ++nPlaced;
        }
    }
    return nPlaced;
}

}  // namespace MirelGL
