// Feeds arbitrary bytes to the image composition: the layer tree it builds
// holds every layer but the group ends exactly once, parents are groups, and
// the bounds of every layer lie inside its rectangle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "common/image/psd/mgl_image_composition.h"
#include "common/image/psd/mgl_psd_reader.h"
#include "s_test_memory_file.h"

using MirelGL::MGLImageComposition;

namespace {

// Parses the input as a layered picture and aborts on the first rule the result breaks. Walk
// descends from the root list and gathers each visited layer in a set; the entry point then scans
// the flat layer array, counts the group ends in it and compares the two totals.
void Walk(const SSystem::SPointerArray<MGLImageComposition::Layer>& list,
          MGLImageComposition::Layer* pParent, std::set<const void*>& seen, int depth) {
    if (depth > 70000) {
        std::abort();
    }
    for (uint32_t i = 0; i < list.GetLength(); ++i) {
        MGLImageComposition::Layer* p = list.GetAt(i);
        // insert reports false for a pointer already in the set, so a layer listed twice, or a
        // cycle, aborts here before the recursion can follow it.
        if (p->m_pParent != pParent || !seen.insert(p).second ||
            p->nSectionType == PSD::sectionGroupEnd) {
            std::abort();
        }
        if (p->m_arrayChild.GetLength() != 0 && p->nSectionType != PSD::sectionGroupStart) {
            std::abort();
        }
        Walk(p->m_arrayChild, p, seen, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    s_test::MemoryFile stream(std::vector<uint8_t>(data, data + size));
    MGLImageComposition c;
    if (c.ReadFile(&stream) != 0) {
        return 0;
    }
    std::set<const void*> seen;
    Walk(c.m_arrayRoot, nullptr, seen, 0);
    uint32_t nEnds = 0;
    for (uint32_t i = 0; i < c.m_arrayLayer.GetLength(); ++i) {
        MGLImageComposition::Layer* p = c.m_arrayLayer.GetAt(i);
        nEnds += p->nSectionType == PSD::sectionGroupEnd ? 1 : 0;
        MirelGL::MGLBoundRect r{};
        for (uint32_t t : {0u, 127u}) {
            // Right and bottom are inclusive: a layer at x 10 with width 5 may reach right 14,
            // while 15 aborts. When the call returns false, r is not looked at.
            if (MGLImageComposition::GetLayerBounds(&r, p, t) &&
                (r.left < p->x || r.top < p->y || r.right >= p->x + p->GetImageWidth() ||
                 r.bottom >= p->y + p->GetImageHeight() || r.left > r.right || r.top > r.bottom)) {
                std::abort();
            }
        }
    }
    // Walk refuses group ends, so they appear in the flat array only: 3 layers with 1 end need 2
    // visited pointers.
    if (seen.size() + nEnds != c.m_arrayLayer.GetLength()) {
        std::abort();
    }
    return 0;
}
