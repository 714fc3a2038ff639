// The instance store (saved form, base transform, culling and sorting) and
// the instance entry controller. Base64 text is checked against GLib, the
// frustum culling against the same test written with glm, the orders
// against std::stable_sort and a plain transcription of the partition and
// the selection sort.
#include "common/composer/kinds/s3d_instancing.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/composer/s3d_composer_scene_items.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/sprite/mglx_object.h"

namespace {

using namespace MirelGL;

// Keeps just the low byte of each UTF-16 unit, so the result is exact for ASCII text alone. A null
// pointer gives an empty string, which lets the tests pass a null method name into a failure
// message.
std::string NarrowText(const char16_t* p) {
    std::string s;
    for (; p != nullptr && *p != 0; ++p) {
        s.push_back(static_cast<char>(*p));
    }
    return s;
}

// Widens one char to one UTF-16 unit with no decoding. That is enough for Base64, whose alphabet
// is ASCII.
std::u16string WideText(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// Row-major with the offset in the last column, so x, y and z sit in elements 3, 7 and 11. The
// depth checks below read element 11 for this reason.
S3DInstanceMatrix Translation(float x, float y, float z) {
    return {{1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1}};
}

// Writes the lowest byte first whatever the byte order of the machine, so the expected bytes do
// not depend on the host. The vector must already reach at + 4.
void PutWord(std::vector<uint8_t>& v, size_t at, uint32_t n) {
    for (int i = 0; i < 4; ++i) {
        v[at + i] = static_cast<uint8_t>(n >> (8 * i));
    }
}

// The binary value of instances, written field by field here.
std::vector<uint8_t> BinaryValue(const std::vector<S3DInstanceMatrix>& m,
                                 const std::vector<S3DInstanceColorPair>& c) {
    // A header of 20 bytes, then 72 per record: 64 for the matrix and 8 for the two colours. The
    // vector starts zeroed, so the header words at 4 and 12, which are not written below, stay 0.
    std::vector<uint8_t> v(20 + 72 * m.size());
    // 256 is stored as the bytes 0, 1, 0, 0. Byte 1 is therefore the one the tests change to spoil
    // this word.
    PutWord(v, 0, 256);
    // Counts the bytes from offset 16 to the end, that is the count word and the records: 76 for
    // one instance, 4 for none.
    PutWord(v, 8, static_cast<uint32_t>(72 * m.size() + 4));
    PutWord(v, 16, static_cast<uint32_t>(m.size()));
    for (size_t i = 0; i < m.size(); ++i) {
        for (int k = 0; k < 16; ++k) {
            uint32_t w;
            // Copies the bits of the float, so the saved value is exact and no float is read
            // through an integer pointer.
            std::memcpy(&w, &m[i].m[k], 4);
            PutWord(v, 20 + 72 * i + 4 * k, w);
        }
        PutWord(v, 20 + 72 * i + 64, c[i].nMultiply);
        PutWord(v, 20 + 72 * i + 68, c[i].nAdd);
    }
    return v;
}

// GLib returns a newly allocated string, which must go back through g_free once it has been
// copied.
std::string GlibBase64(const std::vector<uint8_t>& bytes) {
    gchar* p = g_base64_encode(bytes.data(), bytes.size());
    std::string s(p);
    g_free(p);
    return s;
}

TEST(S3DInstancingData, SavedSizesAndRefusals) {
    const std::vector<uint8_t> one =
        BinaryValue({Translation(1, 2, 3)}, {{0xFF102030u, 0x00010203u}});
    ASSERT_EQ(one.size(), 92u);
    S3DInstancingData data;
    // With a null buffer GetValue returns the size needed and writes nothing: 20 for the bare
    // header, 92 once an instance is held.
    EXPECT_EQ(data.GetValue(nullptr, 0), 20u);  // empty list
    EXPECT_EQ(data.SetValue(one.data(), 92), 92u);
    EXPECT_EQ(data.GetCount(), 1u);
    EXPECT_EQ(NarrowText(data.GetText()), GlibBase64(one));
    std::vector<uint8_t> back(92);
    EXPECT_EQ(data.GetValue(nullptr, 0), 92u);
    // One byte too few is refused with 0 rather than filled in part.
    EXPECT_EQ(data.GetValue(back.data(), 91), 0u);
    EXPECT_EQ(data.GetValue(back.data(), 92), 92u);
    EXPECT_EQ(back, one);

    struct TextCase {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t count;
    };
    std::vector<uint8_t> wrongWord = one;
    wrongWord[1] = 0;
    std::vector<uint8_t> twoClaimed = one;
    // Two records would need 20 + 2 x 72 = 164 bytes, but the value still has 92.
    PutWord(twoClaimed, 16, 2);
    const std::vector<uint8_t> emptyList = BinaryValue({}, {});
    const TextCase cases[] = {
        {"92 bytes", one, 1},
        {"91 bytes", std::vector<uint8_t>(one.begin(), one.end() - 1), 0},
        {"empty list of 20 bytes", emptyList, 0},
        {"format word not 256", wrongWord, 0},
        {"count beyond the records", twoClaimed, 0},
    };
    for (const TextCase& c : cases) {
        S3DInstancingData d;
        // Each case starts with one instance in place, so a count of 0 shows that a text which is
        // refused empties the list. SetValue differs: when it refuses, it keeps what was there.
        d.SetValue(one.data(), 92);
        d.SetText(WideText(GlibBase64(c.bytes)).c_str());
        EXPECT_EQ(d.GetCount(), c.count) << c.name;
    }
    S3DInstancingData d;
    d.SetText(u"not base64 !");
    EXPECT_EQ(d.GetCount(), 0u);

    // an empty list saves as 20 bytes that load as an empty list
    S3DInstancingData e;
    std::vector<uint8_t> saved(20);
    ASSERT_EQ(e.GetValue(saved.data(), 20), 20u);
    EXPECT_EQ(saved, emptyList);
    S3DInstancingData f;
    // Loaded first so that the count of 0 below comes from the empty value replacing an instance,
    // not from a store that was empty anyway.
    f.SetValue(one.data(), 92);
    EXPECT_EQ(f.SetValue(saved.data(), 20), 20u);
    EXPECT_EQ(f.GetCount(), 0u);
}

// A binary value must hold every record its count claims, and counts above
// 2^24 are refused (nothing changes).
TEST(S3DInstancingData, SetValueRefusesShortOrHugeValues) {
    const std::vector<uint8_t> one = BinaryValue({Translation(1, 2, 3)}, {{0xFFFFFFFFu, 0}});
    std::vector<uint8_t> huge = BinaryValue({}, {});
    // The smallest count past the limit.
    PutWord(huge, 16, (1u << 24) + 1);
    std::vector<uint8_t> wrap = BinaryValue({}, {});
    // The count is 59652324, and 72 times that is 2^32 + 32, so a product kept in 32 bits would be
    // just 32. A size check on that product alone would not see how large the claim is.
    PutWord(wrap, 16, 0x038E38E4u);  // x 72 wraps around 2^32 to a small size
    std::vector<uint8_t> wrongWord = one;
    // Turns the first word from 256 into 512.
    wrongWord[1] = 2;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t size;
    };
    const Case cases[] = {
        {"count 1 in 20 bytes", one, 20},     {"count 1 in 91 bytes", one, 91},
        {"below the header", one, 19},        {"count above 2^24", huge, 20},
        {"count whose size wraps", wrap, 20}, {"format word", wrongWord, 92},
    };
    for (const Case& c : cases) {
        S3DInstancingData d;
        ASSERT_EQ(d.SetValue(one.data(), 92), 92u);
        // The text is taken before the attempt, so comparing it afterwards covers the matrix and
        // the colours as well as the count.
        const std::string text = NarrowText(d.GetText());
        EXPECT_EQ(d.SetValue(c.bytes.data(), c.size), 0u) << c.name;
        EXPECT_EQ(d.GetCount(), 1u) << c.name;
        EXPECT_EQ(NarrowText(d.GetText()), text) << c.name;
    }
    S3DInstancingData d;
    EXPECT_EQ(d.SetValue(nullptr, 92), 0u);
}

// The store keeps the own part of each instance apart from the matrix used for drawing, which is
// own x base. Saving writes the own part, so a base change must never show in the saved bytes.
TEST(S3DInstancingData, BaseTransformActsFirst) {
    S3DInstancingData d;
    // own part: 90 degrees about z; the base: zoom 2 along x
    S3DInstanceMatrix m = {{0, -1, 0, 5, 1, 0, 0, 6, 0, 0, 1, 7, 0, 0, 0, 1}};
    const std::vector<uint8_t> v = BinaryValue({m}, {{0xFFFFFFFFu, 0}});
    ASSERT_EQ(d.SetValue(v.data(), static_cast<uint32_t>(v.size())), 92u);
    // the same zoom again: 0, and nothing is recomputed
    d.m_matrices[0].m[0] = 9.0f;
    EXPECT_EQ(d.SetInstanceZoom({1, 1, 1}), 0);
    EXPECT_EQ(d.m_matrices[0].m[0], 9.0f);
    // A base on the right scales columns: element 4 goes from 1 to 2, while element 1 stays -1 and
    // the offset 5, 6, 7 is untouched. With the factors the other way round, element 1 would
    // become -2 and the x offset 10.
    d.SetInstanceZoom({2, 1, 1});
    // own x base: [0 -1 0; 1 0 0; 0 0 1] x diag(2, 1, 1)
    const float expect[16] = {0, -1, 0, 5, 2, 0, 0, 6, 0, 0, 1, 7, 0, 0, 0, 1};
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(d.m_matrices[0].m[k], expect[k]) << k;
    }
    // the saved form keeps the own part
    std::vector<uint8_t> back(92);
    d.GetValue(back.data(), 92);
    EXPECT_EQ(back, v);
    // a quarter turn about z as base rotation: own x R
    S3DMatrix r;
    // Only the four x and y elements are set; the others rely on a new S3DMatrix being the
    // identity.
    r.m[0][0] = 0;
    r.m[0][1] = -1;
    r.m[1][0] = 1;
    r.m[1][1] = 0;
    d.SetInstanceRotation(r);
    EXPECT_EQ(d.SetInstanceRotation(r), 0);
    const S3DMatrix got = d.GetRotationMatrix();
    EXPECT_NEAR(got.m[0][1], -1.0, 1e-12);
    // added instances take the base as well
    d.AddInstances(&m, &d.m_colors[0], 1, nullptr);
    ASSERT_EQ(d.GetAddedCount(), 1u);
    for (int k = 0; k < 16; ++k) {
        EXPECT_NEAR(d.m_addedMatrices[0].m[k], d.m_matrices[0].m[k], 1e-6) << k;
    }
    // A count of 0 adds nothing, even though the pointers are valid.
    d.AddInstances(&m, &d.m_colors[0], 0, nullptr);
    EXPECT_EQ(d.GetAddedCount(), 1u);
}

TEST(S3DInstancingData, MethodNamesAsSpelled) {
    struct Case {
        const char16_t* text;
        int32_t sorting;
        int32_t culling;
    };
    // Each text goes to both setters, so a row also shows that a sorting name means nothing to the
    // culling setter and the reverse. Matching is exact: "only_transparenct" is the accepted
    // spelling, and "By_Z" with capitals is not known.
    const Case cases[] = {
        {u"all_items", 2, 0},
        {u"only_transparenct", 1, 0},
        {u"only_transparent", 0, 0},
        {u"by_frustum", 0, 2},
        {u"by_z", 0, 1},
        {u"By_Z", 0, 0},
        {u"no_culling", 0, 0},
        {u"", 0, 0},
        {nullptr, 0, 0},
        {u"no_sorting", 0, 0},
    };
    for (const Case& c : cases) {
        S3DInstancingData d;
        d.SetSortingMethod(c.text);
        d.SetCullingMethod(c.text);
        EXPECT_EQ(d.m_sortingMethod, c.sorting) << NarrowText(c.text);
        EXPECT_EQ(d.m_cullingMethod, c.culling) << NarrowText(c.text);
    }
    S3DInstancingData d;
    d.SetSortingMethod(u"all_items");
    // An unknown name leaves the earlier method in force instead of setting it back to 0.
    d.SetSortingMethod(u"unknown");
    EXPECT_EQ(d.m_sortingMethod, 2);
}

// The view: identity camera looking along +z, screen centre (320, 240),
// viewport 640 x 480, distance 512.
void StraightView(S3DViewVolume& v) {
    v.Clear();
    v.nWidth = 640;
    v.nHeight = 480;
    v.rCenterX = 320.0f;
    v.rCenterY = 240.0f;
    v.rPerspective = 512.0f;
    v.rScreenScale = 1.0;
    v.rHorizontalFactor = 1.0;
}

// Lists the z offsets in the order of the visible list, which is the order the sort left. They are
// the untransformed offsets, so they equal the camera depth only when the camera is the identity.
std::vector<float> VisibleDepths(const S3DInstancingData& d) {
    std::vector<float> z;
    for (uint32_t i = 0; i < d.GetVisibleCount(); ++i) {
        z.push_back(d.m_visibleMatrices[i].m[11]);
    }
    return z;
}

// Goes through the added list, not the saved one, with no owner. The multiply colour travels with
// its matrix through culling and sorting, so tests can use it to recognise an instance afterwards.
void AddAt(S3DInstancingData& d, float x, float y, float z, uint32_t nMultiply) {
    const S3DInstanceMatrix m = Translation(x, y, z);
    const S3DInstanceColorPair c = {nMultiply, 0};
    d.AddInstances(&m, &c, 1, nullptr);
}

TEST(S3DInstancingData, NearAndFarDropWithoutCulling) {
    S3DInstancingData d;
    d.SetCullingMethod(u"no_culling");
    d.SetSortingMethod(u"all_items");
    // The margin of 2 passed below widens both limits, so depths from 8 to 102 stay.
    d.m_nearZ = 10.0f;
    d.m_farZ = 100.0f;
    // 8.0 and 102.0 lie exactly on the widened limits and are kept; 7.9 and 102.1 fall just
    // outside.
    for (float z : {7.9f, 8.0f, 50.0f, 102.0f, 102.1f, 20.0f, 5000.0f}) {
        AddAt(d, 1e6f, 0, z, 0xFFFFFFFFu);  // far outside the frustum
    }
    S3DViewVolume v;
    StraightView(v);
    d.BuildVisibleList(2.0f, v, S3DMatrix(), {0, 0, 0});
    EXPECT_EQ(VisibleDepths(d), (std::vector<float>{102.0f, 50.0f, 20.0f, 8.0f}));
    // the same through a render context with its camera
    S3DTest::RecordingContext context;
    const double camera[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double eye[3] = {0, 0, -10};  // camera space: z + 10
    context.SetCamera(camera, eye);
    d.BuildVisibleList(2.0f, &context);
    // The second build replaces the first list. In camera space 7.9 becomes 17.9 and comes in,
    // while 102 becomes 112 and drops out. The matrices themselves still hold the original z.
    EXPECT_EQ(VisibleDepths(d), (std::vector<float>{50.0f, 20.0f, 8.0f, 7.9f}));
}

// The partition as written, a second time: two cursors towards each other.
std::vector<S3DInstanceDepthKey> ReferenceOrder(std::vector<S3DInstanceDepthKey> k,
                                                const std::vector<S3DInstanceColorPair>& c,
                                                bool bTransparentOnly) {
    size_t first = 0;
    if (bTransparentOnly) {
        // The opacity is the top byte, and 254 already counts as opaque; 253 is the highest value
        // treated as transparent.
        auto opaque = [&](const S3DInstanceDepthKey& key) {
            return (c[key.nIndex].nMultiply >> 24) >= 254;
        };
        size_t lo = 0;
        size_t hi = k.size();
        while (true) {
            // Everything below lo is opaque and everything from hi on is transparent. Each scan
            // stops at the first key on the wrong side or when the cursors meet.
            while (lo < hi && opaque(k[lo])) {
                lo++;
            }
            while (lo < hi && !opaque(k[hi - 1])) {
                hi--;
            }
            if (lo >= hi) {
                break;
            }
            // The swap does not keep the order inside the groups, and that order is part of the
            // expected result. Transparent 0, opaque 1, transparent 2, opaque 3 becomes 3, 1, 2,
            // 0, with the transparent part starting at place 2.
            std::swap(k[lo++], k[--hi]);
        }
        // The opaque keys in front keep the order the partition gave them; only the rest is sorted
        // by depth.
        first = lo;
    }
    // Written as a + 1 < size because size - 1 would wrap around for an empty list.
    for (size_t a = first; a + 1 < k.size(); ++a) {
        size_t best = a;
        for (size_t i = a + 1; i < k.size(); ++i) {
            // The strict comparison takes the first of several equal depths. With a NaN on either
            // side it is false, so a NaN never displaces the current best and is never displaced
            // once it is the best.
            if (k[i].rDepth > k[best].rDepth) {
                best = i;
            }
        }
        // The key at place a is thrown to where the largest one was, possibly past keys of the
        // same depth. A stable sort would therefore give a different order for ties.
        std::swap(k[a], k[best]);
    }
    return k;
}

TEST(S3DInstancingData, SortOrders) {
    // A fixed seed gives the same cases on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (const uint32_t n : {2u, 5u, 31u, 33u, 200u, 3000u}) {
        for (const int nMode : {0, 1, 2}) {
            // 0: distinct depths; 1: seven depths; 2: about two keys a depth
            const bool bTies = nMode != 0;
            std::vector<uint32_t> order(n);
            for (uint32_t i = 0; i < n; ++i) {
                order[i] = i;
            }
            std::shuffle(order.begin(), order.end(), rng);
            std::vector<S3DInstanceDepthKey> keys(n);
            std::vector<S3DInstanceColorPair> colors(n);
            for (uint32_t i = 0; i < n; ++i) {
                // Steps of 0.25 are exact in a float, so the depths stay distinct up to 749.75 for
                // 3000 keys.
                const float z =
                    bTies ? static_cast<float>(rng() % 7) : 0.25f * static_cast<float>(order[i]);
                keys[i] = {z, i};
                // Puts opacities on both sides of the opaque limit: 255 and 254 count as opaque,
                // 253 and 0 as transparent.
                const uint32_t a = std::array<uint32_t, 4>{255, 254, 253, 0}[rng() % 4];
                colors[i] = {(a << 24) | 0xFFFFFF, 0};
            }
            // all_items
            std::vector<S3DInstanceDepthKey> got = keys;
            // The indices are compared, not the depths, so with ties a faster method must still
            // end in exactly the order of the selection sort.
            S3DInstancingData::SortByDepthDescending(got.data(), n);
            const std::vector<S3DInstanceDepthKey> want = ReferenceOrder(keys, colors, false);
            for (uint32_t i = 0; i < n; ++i) {
                ASSERT_EQ(got[i].nIndex, want[i].nIndex) << n << " " << bTies << " " << i;
            }
            if (!bTies) {
                // distinct depths: the order any sort gives
                std::vector<S3DInstanceDepthKey> s = keys;
                std::stable_sort(s.begin(), s.end(),
                                 [](const auto& a, const auto& b) { return a.rDepth > b.rDepth; });
                for (uint32_t i = 0; i < n; ++i) {
                    ASSERT_EQ(got[i].nIndex, s[i].nIndex);
                }
            }
            // only_transparenct, through the whole list build
            S3DInstancingData d;
            d.SetSortingMethod(u"only_transparenct");
            // Moved far beyond the largest depth, because the comparison below needs all n
            // instances to survive.
            d.m_farZ = 1e9f;
            for (uint32_t i = 0; i < n; ++i) {
                // Instance i is added at place i, so the nIndex values of the reference also
                // number the instances in the store.
                AddAt(d, 0, 0, keys[i].rDepth, colors[i].nMultiply);
            }
            S3DViewVolume v;
            StraightView(v);
            // With the identity camera and no offset, the depth computed in the build is the z of
            // the key itself.
            d.BuildVisibleList(0.0f, v, S3DMatrix(), {0, 0, 0});
            const std::vector<S3DInstanceDepthKey> wantT = ReferenceOrder(keys, colors, true);
            ASSERT_EQ(d.GetVisibleCount(), n);
            bool bSeenTransparent = false;
            for (uint32_t i = 0; i < n; ++i) {
                // Colour and matrix lie in separate arrays; checking both shows that they were
                // moved together.
                EXPECT_EQ(d.m_visibleColors[i].nMultiply, colors[wantT[i].nIndex].nMultiply);
                EXPECT_EQ(d.m_visibleMatrices[i].m[11], wantT[i].rDepth);
                const bool bOpaque = (d.m_visibleColors[i].nMultiply >> 24) >= 254;
                EXPECT_FALSE(bOpaque && bSeenTransparent) << "opaque after transparent";
                // Remembers that a transparent instance has been met. This check does not use the
                // reference order, so an error in the reference partition cannot hide one in the
                // store.
                bSeenTransparent |= !bOpaque;
            }
        }
    }
}

TEST(S3DInstancingData, EqualDepthsAsTheSelectionLeavesThem) {
    // keys 0..3 at depths 1, 2, 2, 1: the first selection takes index 1 and
    // swaps index 0 behind; the second takes index 2; the rest keep 3 then 0.
    S3DInstanceDepthKey k[4] = {{1, 0}, {2, 1}, {2, 2}, {1, 3}};
    S3DInstancingData::SortByDepthDescending(k, 4);
    // Index 0 moves from place 0 to 1 and then to 2 as the two deeper keys are taken. It then ties
    // with index 3, and a tie swaps nothing.
    const uint32_t want[4] = {1, 2, 0, 3};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(k[i].nIndex, want[i]) << i;
    }
    // NaN depths take the plain loop and end without a fault
    std::vector<S3DInstanceDepthKey> n(100);
    for (uint32_t i = 0; i < 100; ++i) {
        // NaN breaks the ordering that std::sort needs, so the result is defined only by the steps
        // of the loop. That is why it is compared with the reference.
        n[i] = {i % 3 == 0 ? NAN : static_cast<float>(i % 5), i};
    }
    // The empty colour list is never read, since the partition is skipped when the last argument
    // is false.
    std::vector<S3DInstanceDepthKey> ref = ReferenceOrder(n, {}, false);
    S3DInstancingData::SortByDepthDescending(n.data(), 100);
    for (uint32_t i = 0; i < 100; ++i) {
        EXPECT_EQ(n[i].nIndex, ref[i].nIndex);
    }
}

// Frustum culling against planes taken from glm::frustum and glm::lookAt.
TEST(S3DInstancingData, FrustumCullingMatchesGlm) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-300.0, 300.0);
    const glm::dvec3 eye(10, 20, -30);
    const glm::dvec3 centre(40, -5, 200);
    const glm::dvec3 up(0.2, 1, 0);
    const glm::dmat4 view = glm::lookAt(eye, centre, up);
    // our camera space is glm's view space with y and z turned round
    S3DMatrix C;
    double c[3];
    for (int r = 0; r < 3; ++r) {
        // glm looks along -z with y up, while here z points forward and y down. Rows 1 and 2 are
        // negated and x stays as it is.
        const double s = r == 0 ? 1.0 : -1.0;
        for (int k = 0; k < 3; ++k) {
            // glm indexes the column first, so view[k][r] is row r, column k.
            C.m[r][k] = s * view[k][r];
        }
        c[r] = s * view[3][r];  // the offset added after C
    }
    S3DViewVolume v;
    v.nLeft = 10;
    v.nTop = 20;
    v.nWidth = 600;
    v.nHeight = 400;
    v.rCenterX = 330.0f;
    v.rCenterY = 200.0f;
    v.rPerspective = 400.0f;
    v.rScreenScale = 1.25;
    v.rHorizontalFactor = 1.1;
    // Pixels per unit of x / z, here 1.25 x 400 = 500. For x the result is divided by the
    // horizontal factor as well.
    const double k = v.rScreenScale * v.rPerspective;
    const double h = v.rHorizontalFactor;
    const double nearZ = 2.0;
    const double farZ = 250.0;
    // Solves the screen formula for x at the near depth: the left edge gives 2 x (10 - 330) x 1.1
    // / 500 = -1.408.
    const double l = nearZ * (v.nLeft - v.rCenterX) * h / k;
    const double r = nearZ * (v.nLeft + v.nWidth - v.rCenterX) * h / k;
    // Screen y grows downwards and glm's y upwards, hence the minus sign. The lower edge at 420
    // gives -0.88 and the upper edge at 20 gives 0.72.
    const double b = -nearZ * (v.nTop + v.nHeight - v.rCenterY) / k;
    const double t = -nearZ * (v.nTop - v.rCenterY) / k;
    const glm::dmat4 clip = glm::frustum(l, r, b, t, nearZ, farZ) * view;
    glm::dvec4 planes[6];
    // The planes are sums and differences of rows of the clip matrix. glm gives access to columns,
    // so after transposing, ct[i] is row i.
    const glm::dmat4 ct = glm::transpose(clip);
    planes[0] = ct[3] + ct[0];
    planes[1] = ct[3] - ct[0];
    planes[2] = ct[3] + ct[1];
    planes[3] = ct[3] - ct[1];
    planes[4] = ct[3] + ct[2];
    planes[5] = ct[3] - ct[2];
    for (glm::dvec4& p : planes) {
        // With a normal of length 1 the plane value is a distance in scene units, which the margin
        // can be added to directly.
        p /= glm::length(glm::dvec3(p));
    }
    const float margin = 3.0f;
    S3DInstancingData d;
    d.SetCullingMethod(u"by_frustum");
    d.m_nearZ = static_cast<float>(nearZ);
    d.m_farZ = static_cast<float>(farZ);
    std::vector<glm::dvec3> points;
    for (uint32_t i = 0; i < 4000; ++i) {
        // Shifted by 150 in z so that the cloud lies largely ahead of the eye, which looks roughly
        // along +z.
        const glm::dvec3 p(u(rng), u(rng), u(rng) + 150.0);
        points.push_back(p);
        // The low 24 bits of the colour carry the index of the point. The visible list is
        // compacted, so this is how a survivor is traced back to its point.
        AddAt(d, static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z),
              0xFF000000u | i);
    }
    d.BuildVisibleList(margin, v, C, {c[0], c[1], c[2]});
    std::vector<bool> seen(points.size(), false);
    for (uint32_t i = 0; i < d.GetVisibleCount(); ++i) {
        seen[d.m_visibleColors[i].nMultiply & 0xFFFFFF] = true;
    }
    uint32_t nInside = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        // Rounded to float first, because the store received the coordinates as floats.
        const glm::dvec3 p(static_cast<float>(points[i].x), static_cast<float>(points[i].y),
                           static_cast<float>(points[i].z));
        double nearest = 1e300;
        bool bInside = true;
        for (const glm::dvec4& pl : planes) {
            // Adding the margin moves each plane outwards by 3, so a point up to 3 units outside
            // still counts as inside.
            const double dist = glm::dot(glm::dvec3(pl), p) + pl.w + margin;
            nearest = std::min(nearest, std::fabs(dist));
            bInside = bInside && dist >= 0.0;
        }
        nInside += bInside;
        // Points closer than 1e-3 to a shifted plane are left out: float rounding in the store may
        // put them on either side.
        if (nearest > 1e-3) {
            const glm::dvec4 q = view * glm::dvec4(p, 1.0);
            EXPECT_EQ(seen[i], bInside) << i << " view " << q.x << " " << q.y << " " << q.z;
            // Stops at the first mismatch instead of reporting thousands.
            ASSERT_FALSE(HasFailure());
        }
    }
    // Makes sure the random points really fall on both sides. A cloud entirely inside or entirely
    // outside would test nothing.
    EXPECT_GT(nInside, 100u);
    EXPECT_LT(nInside, 3900u);
}

TEST(S3DInstancingData, ParallelProjectionBox) {
    S3DInstancingData d;
    d.SetCullingMethod(u"by_frustum");
    S3DViewVolume v;
    StraightView(v);
    // A distance of 0 selects the parallel projection, where x and y are not divided by the depth.
    v.rPerspective = 0.0f;
    v.rScreenScale = 2.0;
    v.rHorizontalFactor = 1.0;
    // X = 2 x + 320 in [0, 640] with margin 5 gives x in [-165, 165]
    const float xs[] = {-166.0f, -164.0f, 0.0f, 164.0f, 166.0f};
    for (float x : xs) {
        AddAt(d, x, 0, 10, 0xFFFFFFFFu);
    }
    // The margin is in scene units, not pixels: 320 / 2 = 160, and 5 more gives 165. No sorting is
    // set, so the survivors keep the order in which they were added.
    d.BuildVisibleList(5.0f, v, S3DMatrix(), {0, 0, 0});
    ASSERT_EQ(d.GetVisibleCount(), 3u);
    EXPECT_EQ(d.m_visibleMatrices[0].m[3], -164.0f);
    EXPECT_EQ(d.m_visibleMatrices[2].m[3], 164.0f);
}

TEST(S3DInstanceEntryController, InstanceMatrixAndColours) {
    S3DInstanceEntryController e;
    EXPECT_EQ(NarrowText(e.GetTypeKey()), "instance_entry");
    EXPECT_EQ(e.GetPropertyCount(), 6);
    EXPECT_EQ(NarrowText(e.GetPropertyKey(3)), "transparency");
    EXPECT_EQ(e.GetPropertyFlags(3), 0x40u);
    EXPECT_EQ(e.GetColorPair().nMultiply, 0xFFFFFFFFu);
    e.SetVector(0, {1, 2, 3});
    S3DMatrix r;
    r.m[0][0] = 0;
    r.m[0][1] = -1;
    r.m[1][0] = 1;
    r.m[1][1] = 0;
    e.SetMatrix(1, r);
    e.SetVector(2, {2, 3, 4});
    // Rotation times diag(2, 3, 4): the zoom scales the columns, so -1 becomes -3 and 1 becomes 2.
    // The position in the last column is not scaled.
    const float want[16] = {0, -3, 0, 1, 2, 0, 0, 2, 0, 0, 4, 3, 0, 0, 0, 1};
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(e.GetInstanceMatrix().m[k], want[k]) << k;
    }
    // The rotation comes back without the zoom: -1, although the combined matrix holds -3 there.
    EXPECT_EQ(e.GetMatrix(1).m[0][1], -1.0);

    struct Case {
        double x;
        uint32_t opacity;
    };
    // The opacity is (1 - x) x 255 rounded to a byte: 0.5 gives 127.5 and so 128, 0.25 gives
    // 191.25 and so 191. Values outside 0 to 1 are clamped.
    const Case cases[] = {{0.5, 128}, {0.0, 255}, {1.0, 0}, {-3.0, 255}, {7.0, 0}, {0.25, 191}};
    for (const Case& c : cases) {
        e.SetReal(3, c.x);
        EXPECT_EQ(e.GetColorPair().nMultiply >> 24, c.opacity) << c.x;
        // The transparency is read back from the stored byte, so 0.5 returns as 1 - 128 / 255,
        // about 0.498.
        EXPECT_DOUBLE_EQ(e.GetReal(3), 1.0 - c.opacity / 255.0);
    }
    e.SetReal(3, 0.5);
    // A NaN is ignored and the previous 128 stays.
    e.SetReal(3, NAN);
    EXPECT_EQ(e.GetColorPair().nMultiply >> 24, 128u);
    e.SetVector(4, {16, 32, 48});  // the opacity byte is kept
    EXPECT_EQ(e.GetColorPair().nMultiply, 0x80102030u);
    EXPECT_EQ(e.GetVector(4).y, 32.0);
    // The component 300 is clamped to 255, and the top byte of the add colour stays 0.
    e.SetVector(5, {1, 2, 300});
    EXPECT_EQ(e.GetColorPair().nAdd, 0x000102FFu);

    const S3DInstanceMatrix* pM = nullptr;
    const S3DInstanceColorPair* pC = nullptr;
    // Starts from a plain Controller pointer, so the cast has to find the interface at run time
    // from the object itself.
    auto* pEntry =
        vslDynamicCast<S3DInstancingEntryInterface>(static_cast<S3DSceneComposer::Controller*>(&e));
    ASSERT_NE(pEntry, nullptr);
    EXPECT_EQ(pEntry->GetInstances(pM, pC), 1u);
    // The caller gets a pointer to the entry's own matrix, not to a copy, so it must not be used
    // after the entry is gone.
    EXPECT_EQ(pM, &e.GetInstanceMatrix());
    EXPECT_TRUE(e.IsKindOf(&S3DSceneComposer::ParameterProperty::m_RuntimeClass));
}

TEST(S3DInstanceEntryController, MadeByFactoryAndCollected) {
    VSLObject* pObject = MGLObject::CreateObject(u"MirelGL::S3DInstanceEntryController");
    auto* pEntry = vslDynamicCast<S3DInstanceEntryController>(pObject);
    ASSERT_NE(pEntry, nullptr);
    S3DSceneComposer::SimpleLoader loader;
    auto* pModel = new S3DSceneComposer::ModelSerializer();
    pModel->AddController(pEntry);
    // A controller that offers no instances stands between the two entries; collecting must pass
    // over it and go on.
    pModel->AddController(new S3DSceneComposer::Controller(u"plain"));
    auto* pSecond = new S3DInstanceEntryController();
    pSecond->SetVector(0, {4, 5, 6});
    pModel->AddController(pSecond);
    S3DInstancingData d;
    d.SetInstanceZoom({2, 2, 2});
    d.CollectEntryInstances(pModel);
    ASSERT_EQ(d.GetAddedCount(), 2u);
    EXPECT_EQ(d.m_addedOwners[0], static_cast<SSystem::SObject*>(
                                      static_cast<S3DSceneComposer::ItemSerializer*>(pModel)));
    EXPECT_EQ(d.m_addedMatrices[0].m[0], 2.0f);
    // The base zoom of 2 scales the axes of an instance but not its position, so y stays 5.
    EXPECT_EQ(d.m_addedMatrices[1].m[7], 5.0f);
    d.ClearAddedInstances();
    EXPECT_EQ(d.GetAddedCount(), 0u);
    delete pModel;
}

// Feeders add at most the limit in one frame; the rest of that frame's
// instances are dropped, and the next frame starts empty again.
TEST(S3DInstancingData, AddedInstancesPastTheLimitAreDroppedForTheFrame) {
    S3DInstancingData d;
    EXPECT_EQ(d.m_nAddedLimit, S3DInstancingData::kMaxInstances);
    // Lowered from the default so that a few instances are enough to reach it.
    d.m_nAddedLimit = 4;
    S3DInstanceMatrix m[3];
    S3DInstanceColorPair c[3];
    for (int i = 0; i < 3; ++i) {
        m[i] = {{1, 0, 0, float(i), 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
        c[i] = {0xFFFFFFFFu, uint32_t(i)};
    }
    d.AddInstances(m, c, 3, nullptr);
    // 3 + 3 would be 6. Only one more fits, so the batch is cut short rather than refused as a
    // whole.
    d.AddInstances(m, c, 3, nullptr);
    ASSERT_EQ(d.GetAddedCount(), 4u);
    EXPECT_EQ(d.m_addedMatrices[3].m[3], 0.0f);  // the first of the second batch
    d.AddInstances(m, c, 1, nullptr);
    EXPECT_EQ(d.GetAddedCount(), 4u);
    d.ClearAddedInstances();
    d.AddInstances(m, c, 2, nullptr);
    EXPECT_EQ(d.GetAddedCount(), 2u);
}

}  // namespace

// The rows shared by the items that draw instances: each call claims only
// its own rows (counted from "instancing") and leaves the others, and what
// it claims it reads and writes in the store or the item's offset.
TEST(S3DInstancingData, RowsClaimOnlyTheirOwn) {
    using D = S3DInstancingData;
    D data;
    // The culling offset belongs to the item that draws, not to the store, so the caller passes it
    // in. The near and far limits are kept in the store.
    double rOffset = 0.5;
    struct Case {
        int32_t nRow;
        bool bMatrix, bVector, bReal;
    };
    // Covers the rows just before and just after the group as well. The header and the two method
    // rows are claimed by none of the matrix, vector and real calls.
    const Case cases[] = {
        {-1, false, false, false},
        {D::rowInstancing, false, false, false},
        {D::rowInstanceRotate, true, false, false},
        {D::rowInstanceZoom, false, true, false},
        {D::rowSortingMethod, false, false, false},
        {D::rowCullingMethod, false, false, false},
        {D::rowCullingNearZ, false, false, true},
        {D::rowCullingFarZ, false, false, true},
        {D::rowCullingOffset, false, false, true},
        {D::rowCullingOffset + 1, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nRow);
        S3DMatrix matrix;
        // The 7 here and the -3 below are marks that an unclaimed row must leave untouched.
        S3DVector vector(7.0, 7.0, 7.0);
        double r = -3.0;
        EXPECT_EQ(data.GetRowMatrix(c.nRow, matrix), c.bMatrix);
        EXPECT_EQ(data.GetRowVector(c.nRow, vector), c.bVector);
        EXPECT_EQ(data.GetRowReal(c.nRow, rOffset, r), c.bReal);
        if (!c.bVector) {
            EXPECT_EQ(vector.x, 7.0);
        }
        if (!c.bReal) {
            EXPECT_EQ(r, -3.0);
        }
        EXPECT_EQ(data.SetRowMatrix(c.nRow, matrix), c.bMatrix);
        EXPECT_EQ(data.SetRowVector(c.nRow, S3DVector(1.0, 1.0, 1.0)), c.bVector);
        double rBefore = rOffset;
        const float rNear = data.m_nearZ;
        const float rFar = data.m_farZ;
        // For a claimed real row r holds the value just read, so writing it back does not disturb
        // the cases that follow.
        EXPECT_EQ(data.SetRowReal(c.nRow, r, rOffset), c.bReal);
        if (!c.bReal) {
            EXPECT_EQ(rOffset, rBefore);
            EXPECT_EQ(data.m_nearZ, rNear);
            EXPECT_EQ(data.m_farZ, rFar);
        }
    }
    // what is claimed lands where the item reads it
    EXPECT_TRUE(data.SetRowReal(D::rowCullingNearZ, 0.1, rOffset));
    EXPECT_EQ(data.m_nearZ, 0.1f);
    EXPECT_TRUE(data.SetRowReal(D::rowCullingFarZ, 250.0, rOffset));
    EXPECT_EQ(data.m_farZ, 250.0f);
    EXPECT_TRUE(data.SetRowReal(D::rowCullingOffset, 0.1, rOffset));
    EXPECT_EQ(rOffset, 0.1);
    double r = 0.0;
    EXPECT_TRUE(data.GetRowReal(D::rowCullingNearZ, rOffset, r));
    // The near limit is stored as a float, so 0.1 comes back as the nearest float. The offset is a
    // double and keeps 0.1 exactly.
    EXPECT_EQ(r, double(0.1f));
    EXPECT_TRUE(data.SetRowVector(D::rowInstanceZoom, S3DVector(2.0, 3.0, 4.0)));
    S3DVector zoom;
    EXPECT_TRUE(data.GetRowVector(D::rowInstanceZoom, zoom));
    EXPECT_EQ(zoom.y, 3.0);
    // No rotation has been set to anything but the identity yet, so the zoom stands directly on
    // the diagonal of the base.
    EXPECT_EQ(data.m_base[1][1], 3.0f);
    S3DMatrix turn;
    turn.SetAxisRotation(0.0, 1.0, S3DVector(0.0, 0.0, 1.0));
    EXPECT_TRUE(data.SetRowMatrix(D::rowInstanceRotate, turn));
    S3DMatrix back;
    EXPECT_TRUE(data.GetRowMatrix(D::rowInstanceRotate, back));
    // The zoom of 2, 3, 4 is still in force, and the rotation must be read back free of it.
    EXPECT_NEAR(back.m[0][1], turn.m[0][1], 1e-12);
    EXPECT_NEAR(back.m[1][0], turn.m[1][0], 1e-12);
}
