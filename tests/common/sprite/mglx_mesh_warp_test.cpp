// The mesh warp filter, the mesh and wave highlights: grids, effectors,
// saved bodies and their checks, the highlight's camera, and pictures of a
// warp through the sprite's filter pass and of the highlights rendered in
// software through the standard render context (kept as test artefacts and
// compared bit for bit with the kept pictures).
#include "common/sprite/mglx_mesh_warp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_context.h"
#include "common/graphics/s3d/mgl_standard_render_context.h"
#include "common/graphics/s3d/s3d_recording_context.h"
#include "common/system/s_test_memory_file.h"
#include "support/artefact_png.h"

using namespace MirelGL;

namespace {

// Moves every destination point by (3, -2) and never ends.
class ShiftEffector : public MGLSpriteFilterMeshWarp::Effector {
public:
    // Returning false keeps the effector in the filter's list after a tick.
    bool TickEffector(MGLSprite*, MGLSpriteFilterMeshWarp*, int64_t) override { return false; }
    void ApplyEffector(MGLSpriteFilterMeshWarp*, MGLVector2D* pDst, const MGLVector2D*,
                       uint32_t nColumns, uint32_t nRows) override {
        // A grid of nColumns by nRows cells has one more point than cells in each direction, so a
        // 2 x 2 grid holds 9 points and the loop runs over i = 0 to 8.
        for (uint32_t i = 0; i < (nColumns + 1) * (nRows + 1); ++i) {
            pDst[i].x += 3;
            pDst[i].y -= 2;
        }
    }
};

// Pulls the centre of the grid sideways by a sine of the row.
class BendEffector : public MGLSpriteFilterMeshWarp::Effector {
public:
    bool TickEffector(MGLSprite*, MGLSpriteFilterMeshWarp*, int64_t) override { return false; }
    void ApplyEffector(MGLSpriteFilterMeshWarp*, MGLVector2D* pDst, const MGLVector2D*,
                       uint32_t nColumns, uint32_t nRows) override {
        for (uint32_t r = 0; r <= nRows; ++r) {
            for (uint32_t c = 0; c <= nColumns; ++c) {
                // Points lie row by row, nColumns + 1 to a row. The shift is the same for a whole
                // row: 0 for row 0, about 4.3 for row 1 and about 6.0 for row 2. Only a pinned
                // border turns that into a bend of the inside.
                pDst[r * (nColumns + 1) + c].x += 6.0f * std::sin(float(r) * 0.8f);
            }
        }
    }
};

// Copies a 32-bit image into a packed vector, so that pixel (x, y) is at y * width + x whatever
// the row pitch of the buffer. The callers' index sums, such as 8 * 16 + 9, rely on this.
std::vector<uint32_t> WarpPixels(MGLImageObject& image) {
    MGLImageBufferInfo info;
    auto* p = static_cast<const uint8_t*>(image.LockBuffer(&info, lockRead, nullptr));
    std::vector<uint32_t> v;
    for (int32_t y = 0; y < info.height; ++y) {
        // pitchLine counts bytes, so the step to the next row is taken on the byte pointer before
        // the cast to pixels.
        const auto* row = reinterpret_cast<const uint32_t*>(p + y * info.pitchLine);
        v.insert(v.end(), row, row + info.width);
    }
    image.UnlockBuffer(lockRead);
    return v;
}

// The new picture is saved before any check, so it can be looked at even when the comparison fails
// or no kept picture exists. There is no tolerance: one differing bit in a pixel counts that pixel
// as different.
void ExpectKeptWarpPicture(const std::string& name, const std::vector<uint32_t>& pixels, int32_t w,
                           int32_t h) {
    qgx_test::SaveArtefactPng(name, pixels, w, h);
    const std::vector<uint32_t> kept = qgx_test::ReadArtefactPng(
        std::string(QGX_TEST_DATA_DIR) + "/common/sprite/golden/" + name, w, h);
    // Stops here on a size mismatch, since the loop below indexes both vectors with the same i.
    // The ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(kept.size(), pixels.size()) << name << " is not kept";
    // Differences are counted and reported once, instead of one failure for each pixel.
    size_t nDiffer = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
        nDiffer += pixels[i] != kept[i];
    }
    EXPECT_EQ(nDiffer, 0u) << name;
}

// Goes through WriteObject, so the record can be given to ReadObject, which creates an object of
// the right class by itself. Tests that need the bare body call Save instead.
std::vector<uint8_t> SavedRecord(MGLObject* p) {
    s_test::MemoryFile file;
    EXPECT_EQ(MGLObject::WriteObject(p, &file), 0);
    return file.m_bytes;
}

}  // namespace

TEST(SpriteMeshWarp, RegularSourceGrid) {
    MGLSpriteFilterMeshWarp warp;
    // The arguments are width, height, columns and rows, so the cells here are 50 x 25. These
    // values are exact in a float, which is why the points can be compared with EXPECT_EQ.
    ASSERT_TRUE(warp.SetGrid(100, 50, 2, 2));
    warp.RebuildGrid();
    const float expect[9][2] = {{0, 0},    {50, 0}, {100, 0}, {0, 25},  {50, 25},
                                {100, 25}, {0, 50}, {50, 50}, {100, 50}};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(warp.SourcePoints()[i].x, expect[i][0]) << i;
        EXPECT_EQ(warp.SourcePoints()[i].y, expect[i][1]) << i;
        EXPECT_EQ(warp.DestinationPoints()[i].x, expect[i][0]) << i;
    }
    // 65,537 columns by 1 row is one cell over the cap of 65,536. A refused SetGrid doesn't keep
    // the earlier 2 x 2 grid: it leaves no columns and no points.
    EXPECT_FALSE(warp.SetGrid(100, 50, 65537, 1));
    EXPECT_EQ(warp.GetColumns(), 0u);
    EXPECT_EQ(warp.SourcePoints().GetLength(), 0u);
}

TEST(SpriteMeshWarp, PinnedBorderKeepsAllButTheCentre) {
    // Runs the same shift with and without the pinned border, so the flag is the only thing that
    // differs.
    for (bool bPin : {true, false}) {
        MGLSpriteFilterMeshWarp warp;
        warp.SetFlags(MGLSpriteFilterMeshWarp::warpSelfDrawing |
                      (bPin ? MGLSpriteFilterMeshWarp::warpPinBorder : 0));
        ASSERT_TRUE(warp.SetGrid(100, 50, 2, 2));
        warp.AddEffector(new ShiftEffector());
        MGLSprite sprite;
        warp.TickFilter(&sprite, 16);
        for (uint32_t i = 0; i < 9; ++i) {
            const bool bMoved = warp.DestinationPoints()[i].x != warp.SourcePoints()[i].x;
            // In a 2 x 2 grid, index 4 is the one point that isn't on the border. With the pin it
            // alone may move; without it all nine must.
            EXPECT_EQ(bMoved, !bPin || i == 4) << i;
        }
        // The centre starts at (50, 25), and one tick applies the shift of (3, -2) once, giving
        // (53, 23) in both passes.
        EXPECT_EQ(warp.DestinationPoints()[4].x, 53.0f);
        EXPECT_EQ(warp.DestinationPoints()[4].y, 23.0f);
    }
}

TEST(SpriteMeshWarp, BaseEffectorsEndAtTheFirstTick) {
    MGLSpriteFilterMeshWarp warp;
    ASSERT_TRUE(warp.SetGrid(10, 10, 1, 1));
    // The effectors that end stand on both sides of the one that stays. Removing the first during
    // the walk over the list must neither skip the ShiftEffector nor leave the last one behind.
    warp.AddEffector(new MGLSpriteFilterMeshWarp::Effector());
    warp.AddEffector(new ShiftEffector());
    warp.AddEffector(new MGLSpriteFilterMeshWarp::Effector());
    // A tick works without a sprite; the filter hands the pointer on to its effectors.
    warp.TickFilter(nullptr, 16);
    ASSERT_EQ(warp.GetEffectorCount(), 1u);
    EXPECT_NE(dynamic_cast<ShiftEffector*>(warp.GetEffector(0)), nullptr);
}

TEST(SpriteMeshWarp, SavedBodyRoundTripsAndBadCountsEmptyTheGrid) {
    MGLSpriteFilterMeshWarp warp;
    warp.SetFlags(MGLSpriteFilterMeshWarp::warpExplicitSource |
                  MGLSpriteFilterMeshWarp::warpPinBorder);
    ASSERT_TRUE(warp.SetGrid(64, 32, 2, 1));
    // The values differ between the two arrays and between x and y: point 5 is (5, 10) in the
    // source and (6, 5) in the destination. Swapped arrays or coordinates would show after
    // loading.
    for (uint32_t i = 0; i < 6; ++i) {
        warp.SourcePoints()[i] = {float(i), float(2 * i)};
        warp.DestinationPoints()[i] = {float(i + 1), float(i)};
    }
    // The rectangle is x, y, width, height, so the width read back below is 70, not 74.
    warp.SetBoundsRect({-4, -5, 70, 40});
    warp.AddEffector(new MGLSpriteFilterMeshWarp::Effector());
    const std::vector<uint8_t> bytes = SavedRecord(&warp);
    {
        s_test::MemoryFile in(bytes);
        // ReadObject returns a new object that the caller owns, hence the unique_ptr. The
        // dynamic_cast then proves that the class was restored as well as the data.
        std::unique_ptr<MGLObject> back(MGLObject::ReadObject(&in));
        auto* p = dynamic_cast<MGLSpriteFilterMeshWarp*>(back.get());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->GetFlags(), warp.GetFlags());
        EXPECT_EQ(p->GetColumns(), 2u);
        EXPECT_EQ(p->SourcePoints()[5].y, 10.0f);
        EXPECT_EQ(p->DestinationPoints()[5].x, 6.0f);
        EXPECT_EQ(p->GetEffectorCount(), 1u);
        MGLRect rc;
        EXPECT_TRUE(p->GetBounds(&rc, nullptr));
        EXPECT_EQ(rc.width, 70);
        // The saved flags hold warpExplicitSource and warpPinBorder but not warpSelfDrawing.
        EXPECT_FALSE(p->IsSelfDrawing());
    }
    // The body alone, with the destination count changed: 1, empty grid.
    s_test::MemoryFile body;
    // Save writes the body without what ReadObject needs to pick a class, so the offsets below
    // count from the first byte of the body.
    ASSERT_EQ(warp.Save(&body), 0);
    std::vector<uint8_t> b = body.m_bytes;
    // base 32 bytes, 9 words, source count at 68, 6 points (48 bytes), then
    // the destination count at 120.
    ASSERT_EQ(b[68], 6);
    // Checks that the offsets still point at the two counts before a byte is changed. If the
    // layout of the body changes, the test stops here instead of damaging some other field.
    ASSERT_EQ(b[120], 6);
    b[120] = 5;
    {
        s_test::MemoryFile in(b);
        MGLSpriteFilterMeshWarp p;
        // Load reports failure with 1, where success is 0. A failed load must also leave the
        // object empty and usable, not half filled.
        EXPECT_EQ(p.Load(&in), 1);
        EXPECT_EQ(p.GetColumns(), 0u);
        EXPECT_EQ(p.DestinationPoints().GetLength(), 0u);
        p.TickFilter(nullptr, 16);  // nothing to do
    }
    // Too many cells.
    std::vector<uint8_t> big = body.m_bytes;
    // The column count is a little-endian word at offset 44 and the row count is the word after
    // it, at 48. Bytes 00 00 01 with the untouched 00 above them make 65,536 columns; with 2 rows
    // that is 131,072 cells.
    big[32 + 12] = 0x00;
    big[32 + 13] = 0x00;
    big[32 + 14] = 0x01;  // 65,536 columns x 1 row is the cap; x 2 rows is over
    big[32 + 16] = 2;
    {
        s_test::MemoryFile in(big);
        MGLSpriteFilterMeshWarp p;
        EXPECT_EQ(p.Load(&in), 1);
        EXPECT_EQ(p.GetColumns(), 0u);
    }
    // Every shorter body fails.
    for (size_t n = 0; n < body.m_bytes.size(); n += 5) {
        s_test::MemoryFile cut(
            std::vector<uint8_t>(body.m_bytes.begin(), body.m_bytes.begin() + n));
        MGLSpriteFilterMeshWarp p;
        EXPECT_EQ(p.Load(&cut), 1) << n;
    }
}

TEST(SpriteMeshWarp, EffectorListDropsForeignClassesAndBoundsCounts) {
    // A list with an effector, an empty entry and a foreign object.
    MGLSpriteFilterMeshWarp::Effector effector;
    MGLSpriteWaveHighlight::WaveEffector foreign;
    // The entries are locals of this test; writing the list only reads them and takes over
    // nothing.
    MGLObject* entries[3] = {&effector, nullptr, &foreign};
    s_test::MemoryFile file;
    ASSERT_EQ(mglWriteEffectorList(&file, entries, 3), 0);
    {
        s_test::MemoryFile in(file.m_bytes);
        SSystem::SArray<MGLObject*> read;
        // The runtime class says which objects the reader accepts. An entry of another class isn't
        // an error: the call still returns 0, and the slot stays as a null, so later entries keep
        // their index.
        EXPECT_EQ(
            mglReadEffectorList(&in, &MGLSpriteFilterMeshWarp::Effector::m_RuntimeClass, read), 0);
        ASSERT_EQ(read.GetLength(), 3u);
        EXPECT_NE(read[0], nullptr);
        EXPECT_EQ(read[1], nullptr);
        EXPECT_EQ(read[2], nullptr);
        // The objects read belong to the caller. The other two slots are null and need no delete.
        delete read[0];
    }
    // A count larger than the bytes present.
    std::vector<uint8_t> huge = {0xFF, 0xFF, 0x00, 0x00, 0, 0, 0, 0};
    // Read as little-endian, the leading bytes give a count of 65,535 with only four zero bytes
    // behind them. The reader must fail and leave the array empty rather than filled with 65,535
    // slots.
    s_test::MemoryFile in(huge);
    SSystem::SArray<MGLObject*> read;
    EXPECT_EQ(mglReadEffectorList(&in, &MGLSpriteFilterMeshWarp::Effector::m_RuntimeClass, read),
              1);
    EXPECT_EQ(read.GetLength(), 0u);
}

TEST(SpriteWaveHighlight, WaveEffectorTimeAndDisplacement) {
    MGLSpriteWaveHighlight::WaveEffector wave;
    wave.m_rPeriod = 8.0;
    // 17 ticks of 500 ms are 8.5 seconds. The time wraps at the period of 8 seconds, so 0.5
    // remains, and no tick ends the effector.
    for (int i = 0; i < 17; ++i) {
        EXPECT_FALSE(wave.TickEffector(nullptr, 500));
    }
    EXPECT_NEAR(wave.m_rTime, 0.5, 1e-12);

    MGLSpriteWaveHighlight::WaveEffector fresh;
    // With the default values the wave is 400 units long and 50 high, centred on the origin. A
    // distance of 100 is a quarter wave, where the sine is 1, so z drops by 50. Point 3 has the
    // same distance, since 60 and 80 give 100, and point 2 shows that the wave is added to the z
    // already there.
    S3DFloatVector4 points[4] = {{0, 0, 0, 0}, {100, 0, 0, 0}, {0, 100, 7, 0}, {60, 80, 0, 0}};
    EXPECT_TRUE(fresh.ApplyEffector(nullptr, points, 1, 1));
    EXPECT_FLOAT_EQ(points[0].z, 0.0f);
    EXPECT_NEAR(points[1].z, -50.0f, 1e-4);
    EXPECT_NEAR(points[2].z, 7.0f - 50.0f, 1e-4);
    EXPECT_NEAR(points[3].z, -50.0f, 1e-4);

    // Periods and speeds that would divide by zero leave the points alone.
    struct Case {
        double T, v, R;
        // T is the period, v the speed, R the fade radius and n the repeat count. The zero fade
        // radius is paired with one repeat because the fade applies only when the wave is
        // repeated.
        int32_t n;
    } cases[] = {{0.0, 50, 2000, 0}, {-1.0, 50, 2000, 0}, {8.0, 0.0, 2000, 0}, {8.0, 50, 0.0, 1}};
    for (const Case& c : cases) {
        MGLSpriteWaveHighlight::WaveEffector bad;
        bad.m_rPeriod = c.T;
        bad.m_rSpeed = c.v;
        bad.m_rFadeRadius = c.R;
        bad.m_nRepeat = c.n;
        S3DFloatVector4 p[4] = {{100, 0, 1, 0}, {1, 2, 3, 0}, {0, 0, 0, 0}, {5, 5, 5, 0}};
        // False means that the points weren't touched, so the z of 1 set above must still be
        // there.
        EXPECT_FALSE(bad.ApplyEffector(nullptr, p, 1, 1));
        EXPECT_EQ(p[0].z, 1.0f);
        bad.TickEffector(nullptr, 3000);
        // The tick wraps the time by the period, which must not turn it into a NaN when the period
        // is zero. Without a positive period the time stays at 0.
        EXPECT_TRUE(std::isfinite(bad.m_rTime));
        if (!(c.T > 0)) {
            EXPECT_EQ(bad.m_rTime, 0.0);
        }
    }
    // Repeats fade with the distance: a point at the fade radius is still.
    MGLSpriteWaveHighlight::WaveEffector repeated;
    repeated.m_nRepeat = 1;
    repeated.m_xSpacing = 4000;
    repeated.m_ySpacing = 4000;
    // The first point is 100 from the centre and at least 3,900 from any other copy, beyond the
    // radius of 2,000, so only the centre moves it: -50 * 0.95 = -47.5. The second is 2,000 from
    // both the centre and the copy at x = 4,000, so both have faded to nothing.
    S3DFloatVector4 p[4] = {{100, 0, 0, 0}, {2000, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
    EXPECT_TRUE(repeated.ApplyEffector(nullptr, p, 1, 1));
    EXPECT_NEAR(p[0].z, -50.0f * (1.0f - 100.0f / 2000.0f), 1e-3);
    EXPECT_NEAR(p[1].z, 0.0f, 1e-3);
}

TEST(SpriteWaveHighlight, EveryRepeatOfTheWaveCounts) {
    // Copies of the centre 1000 units apart, each fading to nothing within
    // 50 units: a point 10 units from copy k feels only that copy, at
    // 50 sin(2 pi 10 / 400) (1 - 10 / 50). Far copies count as near ones.
    const double s = 50.0 * std::sin(2.0 * 3.14159265358979323846 * 10.0 / 400.0) * 0.8;
    struct Case {
        // A count of n places copies from -n to n around the centre, so k = -137 lies within 200
        // while k = 65 lies outside 64.
        int32_t n;
        int32_t k;  // the copy the point lies beside
        float z;
    } cases[] = {
        {1, 1, -float(s)},
        {64, 64, -float(s)},
        {65, 65, -float(s)},
        {200, 200, -float(s)},
        {200, -137, -float(s)},
        {64, 65, 0.0f},  // beyond the last copy
        // A negative count is taken as none: the centre alone, unfaded.
        {-3, 1, -float(50.0 * std::sin(2.0 * 3.14159265358979323846 * 1010.0 / 400.0))},
    };
    // The last case has a negative count, so neither copies nor fade apply. The point is 1,010
    // from the centre, or 2.525 waves, where the sine is about -0.156, and z rises by about 7.8.
    for (const Case& c : cases) {
        MGLSpriteWaveHighlight::WaveEffector wave;
        wave.m_nRepeat = c.n;
        wave.m_xSpacing = 1000;
        wave.m_ySpacing = 1000;
        wave.m_rFadeRadius = 50.0;
        S3DFloatVector4 p[4] = {
            {float(1000.0 * c.k + 10.0), 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
        EXPECT_TRUE(wave.ApplyEffector(nullptr, p, 1, 1));
        EXPECT_NEAR(p[0].z, c.z, 1e-4) << c.n << " " << c.k;
    }
    // Rows of copies too: the point beside copy (j, k) = (-150, 150).
    MGLSpriteWaveHighlight::WaveEffector wave;
    // 150 copies to each side in both directions make 301 x 301, or 90,601, copies. The point is
    // 10 units from a corner one, so a loop that stopped short in either direction would give 0.
    wave.m_nRepeat = 150;
    wave.m_xSpacing = 1000;
    wave.m_ySpacing = 1000;
    wave.m_rFadeRadius = 50.0;
    S3DFloatVector4 p[4] = {{150010, -150000, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
    EXPECT_TRUE(wave.ApplyEffector(nullptr, p, 1, 1));
    EXPECT_NEAR(p[0].z, -float(s), 1e-4);
}

TEST(SpriteWaveHighlight, TickBuildsAFlatGridAndWaves) {
    MGLSpriteWaveHighlight wave;
    ASSERT_TRUE(wave.SetGrid(200, 100, 4, 2));
    // The plain effector ends at the first tick, so one effector is left afterwards, and the wave
    // must still be applied in that same tick.
    wave.AddEffector(new MGLSpriteWaveHighlight::Effector());
    auto* pWave = new MGLSpriteWaveHighlight::WaveEffector();
    pWave->m_xCenter = 100;
    pWave->m_yCenter = 50;
    wave.AddEffector(pWave);
    // A tick of 0 ms leaves the wave at time 0, so the heights depend on the distance alone.
    wave.TickFrame(0);
    EXPECT_EQ(wave.GetEffectorCount(), 1u);
    ASSERT_EQ(wave.GridPoints().GetLength(), 15u);
    // 4 x 2 cells have 5 x 3 points, so index 14 is the far corner. Index 7 is row 1, column 2,
    // which is (100, 50), exactly the wave's centre. Index 0 is about 112 units away and sinks by
    // about 49.
    EXPECT_EQ(wave.GridPoints()[14].x, 200.0f);
    EXPECT_EQ(wave.GridPoints()[14].y, 100.0f);
    EXPECT_FLOAT_EQ(wave.GridPoints()[7].z, 0.0f);  // the centre
    EXPECT_NE(wave.GridPoints()[0].z, 0.0f);
}

TEST(SpriteWaveHighlight, SavedHighlightLoadsBack) {
    MGLSpriteWaveHighlight wave;
    ASSERT_TRUE(wave.SetGrid(40, 20, 2, 1));
    wave.SetLightDirection(0.5f, -1.0f, 2.0f);
    // SetGrid has already made the points, so one can be raised without a tick. The odd height
    // shows that the points themselves are saved and not rebuilt flat on loading.
    wave.GridPoints()[3].z = 9.0f;
    auto* pWave = new MGLSpriteWaveHighlight::WaveEffector();
    pWave->m_xCenter = 3;
    pWave->m_rAmplitude = 12;
    pWave->m_rTime = 1.5;
    wave.AddEffector(pWave);
    const std::vector<uint8_t> bytes = SavedRecord(&wave);
    s_test::MemoryFile in(bytes);
    std::unique_ptr<MGLObject> back(MGLObject::ReadObject(&in));
    auto* p = dynamic_cast<MGLSpriteWaveHighlight*>(back.get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetWidth(), 40);
    EXPECT_EQ(p->GetColumns(), 2u);
    EXPECT_EQ(p->GetLightDirection()[2], 2.0f);
    ASSERT_EQ(p->GridPoints().GetLength(), 6u);
    EXPECT_EQ(p->GridPoints()[3].z, 9.0f);
    ASSERT_EQ(p->GetEffectorCount(), 1u);
    auto* pBack = dynamic_cast<MGLSpriteWaveHighlight::WaveEffector*>(p->GetEffector(0));
    ASSERT_NE(pBack, nullptr);
    EXPECT_EQ(pBack->m_xCenter, 3.0);
    EXPECT_EQ(pBack->m_rAmplitude, 12.0);
    EXPECT_EQ(pBack->m_rTime, 1.5);
    // Duplicates copy the effectors and use the gouraud material.
    std::unique_ptr<MGLObject> dup(wave.Duplicate());
    auto* pDup = dynamic_cast<MGLSpriteWaveHighlight*>(dup.get());
    ASSERT_NE(pDup, nullptr);
    ASSERT_EQ(pDup->GetEffectorCount(), 1u);
    auto* pDupWave = dynamic_cast<MGLSpriteWaveHighlight::WaveEffector*>(pDup->GetEffector(0));
    ASSERT_NE(pDupWave, nullptr);
    // The duplicate's effector takes over the amplitude but not the centre, which is back at 0
    // although the source has 3. The saved record above keeps both.
    EXPECT_EQ(pDupWave->m_rAmplitude, 12.0);
    EXPECT_EQ(pDupWave->m_xCenter, 0.0);
    S3DSurfaceAttribute a;
    // The two materials differ in the flags, 0x20002 for the duplicate against 0x20004 for the
    // source, so the attribute is read from each in turn.
    pDup->GetMaterial().GetSurfaceAttribute(&a);
    EXPECT_EQ(a.nFlags, 0x20002u);
    wave.GetMaterial().GetSurfaceAttribute(&a);
    EXPECT_EQ(a.nFlags, 0x20004u);
    EXPECT_EQ(a.nSpecular, 256);
    EXPECT_EQ(a.nSpecularSize, 64);
    EXPECT_EQ(a.nAmbient, 256);
    // A mismatched point count: 1 and an empty grid.
    s_test::MemoryFile body;
    // The qualified call skips the wave class's own Save and writes only the base body. That body
    // ends with the grid points, so the count can be found from the end.
    ASSERT_EQ(static_cast<MGLSpriteMeshHighlight&>(wave).MGLSpriteMeshHighlight::Save(&body), 0);
    std::vector<uint8_t> b = body.m_bytes;
    // Each of the 6 points takes 16 bytes, four floats, and the count is the 4-byte word before
    // them: 100 bytes from the end.
    const size_t at = b.size() - 6 * 16 - 4;
    ASSERT_EQ(b[at], 6);
    // 2 x 1 cells need 6 points, so a count of 7 contradicts the grid.
    b[at] = 7;
    s_test::MemoryFile badIn(b);
    MGLSpriteMeshHighlight bad;
    EXPECT_EQ(bad.Load(&badIn), 1);
    EXPECT_EQ(bad.GetColumns(), 0u);
    EXPECT_EQ(bad.GridPoints().GetLength(), 0u);
}

TEST(SpriteMeshHighlight, CameraAndRenderCalls) {
    double eye[3], rNear, rFar;
    // The eye stands 300 units in front of the centre of the 200 x 100 area, on the negative z
    // side. The near plane is at a quarter of that distance and the far plane at twice it.
    MGLSpriteMeshHighlight::ViewOf(200, 100, eye, &rNear, &rFar);
    EXPECT_EQ(eye[0], 100.0);
    EXPECT_EQ(eye[1], 50.0);
    EXPECT_EQ(eye[2], -300.0);
    EXPECT_EQ(rNear, 75.0);
    EXPECT_EQ(rFar, 600.0);

    MGLSpriteMeshHighlight highlight;
    ASSERT_TRUE(highlight.SetGrid(200, 100, 2, 2));
    // PreparePaint builds the mesh that PaintChildren draws, so it must come first.
    highlight.PreparePaint(0);
    EXPECT_EQ(highlight.GetVertexBuffer().GetMeshCount(), 1u);
    S3DTest::RecordingContext context;
    // Sets a flag value beforehand so that the check after painting can tell whether the highlight
    // put the caller's value back.
    context.SetShadingFlag(0x402);
    highlight.PaintChildren(&context, 0);
    S3DProjectionScreen screen;
    double zoom = 0, divisor = 0;
    context.GetProjectionScreen(&screen, &zoom, &divisor);
    EXPECT_EQ(screen.xCenter, 100.0f);
    EXPECT_EQ(screen.yCenter, 50.0f);
    EXPECT_EQ(screen.rDistance, 300.0f);
    double m[9], pos[3];
    context.GetCamera(m, pos);
    // The camera maps the eye to its position and the target onto +z.
    const double target[3] = {100, 50, 0};
    // Applies the row-major matrix first and then subtracts the position. With an unturned camera
    // at the eye this gives (100 - 100, 50 - 50, 0 + 300): the target lies straight ahead at the
    // projection distance.
    const double v[3] = {m[0] * target[0] + m[1] * target[1] + m[2] * target[2] - pos[0],
                         m[3] * target[0] + m[4] * target[1] + m[5] * target[2] - pos[1],
                         m[6] * target[0] + m[7] * target[1] + m[8] * target[2] - pos[2]};
    EXPECT_NEAR(v[0], 0.0, 1e-9);
    EXPECT_NEAR(v[1], 0.0, 1e-9);
    EXPECT_NEAR(v[2], 300.0, 1e-9);
    EXPECT_EQ(context.GetShadingFlag(), 0x402u);  // restored
    bool bFilled = false;
    for (const std::string& line : context.m_log) {
        // rfind with position 0 matches only at the start of the line, so this asks whether some
        // logged call cleared the target to transparent black.
        bFilled = bFilled || line.rfind("FillClearTarget 00000000", 0) == 0;
    }
    EXPECT_TRUE(bFilled);
    // Not a render context: only the children.
    MGLPaintContext plain;
    highlight.PaintChildren(&plain, 0);
}

TEST(SpriteMeshWarpGolden, WarpThroughTheFilterPass) {
    MGLImage picture;
    picture.CreateImage(48, 32, MirelGL::formatARGB, 32, 0, 1, 0);
    {
        MGLImageBufferInfo info;
        auto* p = static_cast<uint8_t*>(picture.LockBuffer(&info, lockWrite, nullptr));
        for (int32_t y = 0; y < 32; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(p + y * info.pitchLine);
            for (int32_t x = 0; x < 48; ++x) {
                // Squares of 6 pixels, while the warp's cells are 8 pixels wide and high. The
                // square edges therefore cross the cells, and the bend shows inside them and not
                // just at their borders.
                row[x] = ((x / 6 + y / 6) & 1) != 0 ? 0xFFE0C040u : 0xFF2040A0u;
            }
        }
        picture.UnlockBuffer(lockWrite);
    }
    // The self-drawing form, and the copy form, which warps the sprite's
    // own picture through its render context (the standard one).
    for (bool bSelf : {true, false}) {
        MGLSprite sprite;
        ASSERT_EQ(sprite.CreateBuffer(48, 32, MirelGL::formatARGB, 32, 0, false, false, 1), 0);
        auto* pChild = new MGLSprite();
        pChild->SetImage(&picture);
        sprite.AttachChild(pChild);
        MGLSpriteFilterMeshWarp warp;
        warp.SetFlags((bSelf ? MGLSpriteFilterMeshWarp::warpSelfDrawing : 0) |
                      MGLSpriteFilterMeshWarp::warpPinBorder);
        ASSERT_TRUE(warp.SetGrid(48, 32, 6, 4));
        warp.SetBoundsRect({0, 0, 48, 32});
        warp.AddEffector(new BendEffector());
        sprite.AddFilter(&warp);
        // The order matters: the tick moves the grid points, and the sprite is then invalidated
        // and prepared before Paint, so that the picture drawn is of the bent grid.
        sprite.TickFrame(16);
        sprite.Invalidate(nullptr);
        sprite.PreparePaint(0);
        MGLImage target;
        target.CreateImage(48, 32, MirelGL::formatARGB, 32, 0, 1, 0);
        MGLPaintContext context;
        context.AttachTargetImage(&target, nullptr, nullptr);
        // An opaque grey ground makes any place the warped picture leaves uncovered visible in the
        // kept picture.
        context.FillClearTarget(0xFF202020, 0);
        sprite.Paint(&context, nullptr, 0);
        sprite.EndPaint(0);
        // Finish and the detach come before WarpPixels locks the target, so the pixels compared
        // are those of the completed drawing.
        context.Finish();
        context.DetachTargetImage();
        ExpectKeptWarpPicture(bSelf ? "mesh_warp_self.png" : "mesh_warp_copy.png",
                              WarpPixels(target), 48, 32);
    }
}

TEST(SpriteMeshHighlightGolden, HighlightsThroughTheStandardRenderContext) {
    for (bool bWave : {false, true}) {
        std::unique_ptr<MGLSpriteMeshHighlight> pHighlight;
        if (bWave) {
            auto* p = new MGLSpriteWaveHighlight();
            ASSERT_TRUE(p->SetGrid(64, 48, 16, 12));
            auto* pWave = new MGLSpriteWaveHighlight::WaveEffector();
            pWave->m_xCenter = 32;
            pWave->m_yCenter = 24;
            pWave->m_rAmplitude = 6;
            // Speed times period gives waves 20 units long, so several rings fit into the 64 x 48
            // picture. The cells of 4 x 4 units give about five points to a wave.
            pWave->m_rSpeed = 5;
            pWave->m_rPeriod = 4;
            p->AddEffector(pWave);
            // The wave needs a tick to displace the points; 500 ms is an eighth of its 4-second
            // period. The dome below is set by hand and gets no tick.
            p->TickFrame(500);
            pHighlight.reset(p);
        } else {
            pHighlight = std::make_unique<MGLSpriteMeshHighlight>();
            ASSERT_TRUE(pHighlight->SetGrid(64, 48, 8, 6));
            // A dome.
            for (uint32_t j = 0; j <= 6; ++j) {
                for (uint32_t k = 0; k <= 8; ++k) {
                    S3DFloatVector4& p = pHighlight->GridPoints()[j * 9 + k];
                    const float dx = p.x - 32, dy = p.y - 24;
                    // The height is 10 at the centre, 8.4 one column away and 0 from a radius of
                    // 20 outwards, where max keeps the rest flat. It is negative because the eye
                    // is on the negative z side, so the dome bulges towards it.
                    p.z = -std::max(0.0f, 400.0f - dx * dx - dy * dy) / 40.0f;
                }
            }
        }
        pHighlight->SetLightDirection(-1.0f, -1.0f, 1.0f);
        // Comes after the points and the light are set, since the mesh is built here.
        pHighlight->PreparePaint(0);
        MGLImage target;
        target.CreateImage(64, 48, MirelGL::formatARGB, 32, 0, 1, 0);
        MGLStandardRenderContext context;
        ASSERT_EQ(context.AttachTargetImage(&target, nullptr, nullptr), 0);
        pHighlight->PaintChildren(&context, 0);
        context.DetachTargetImage();
        ExpectKeptWarpPicture(bWave ? "wave_highlight.png" : "mesh_highlight.png",
                              WarpPixels(target), 64, 48);
    }
}

TEST(SpriteMeshWarp, CopyModeWarpsTheImageInPlace) {
    for (int nContext = 0; nContext < 2; ++nContext) {
        MGLImage image;
        image.CreateImage(16, 16, MirelGL::formatARGB, 32, 0, 1, 0);
        {
            MGLImageBufferInfo info;
            auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, lockWrite, nullptr));
            for (int32_t y = 0; y < 16; ++y) {
                auto* row = reinterpret_cast<uint32_t*>(p + y * info.pitchLine);
                for (int32_t x = 0; x < 16; ++x) {
                    row[x] = x < 8 ? 0xFFFFFFFFu : 0xFF000000u;
                }
            }
            image.UnlockBuffer(lockWrite);
        }
        MGLSpriteFilterMeshWarp warp;
        warp.SetFlags(0);
        ASSERT_TRUE(warp.SetGrid(16, 16, 2, 2));
        warp.AddEffector(new ShiftEffector());
        // The tick computes the destination points; ApplyFilter then only draws with them.
        warp.TickFilter(nullptr, 16);
        MGLStandardRenderContext standard;
        MGLPaintContext plain;
        // The cast gives both branches of the conditional one common pointer type. Both contexts
        // must pass the same pixel checks.
        MGLPaintContextInterface* pContext =
            nContext == 0 ? static_cast<MGLPaintContextInterface*>(&plain) : &standard;
        warp.ApplyFilter(pContext, &image);
        // Shifted right by 3: the white half reaches x = 10 at the middle.
        const std::vector<uint32_t> px = WarpPixels(image);
        // The edge between white and black moves from x = 8 to x = 11. The pixels checked, 9 and
        // 12, leave out those right beside it on the white side, so the exact blending there
        // doesn't matter.
        EXPECT_EQ(px[8 * 16 + 9], 0xFFFFFFFFu) << nContext;
        EXPECT_EQ(px[8 * 16 + 12], 0xFF000000u) << nContext;
    }
}

// The copy form with a pinned border, on both kinds of context: the border
// stays where it is and the bent inside carries the image with it.
TEST(SpriteMeshWarp, CopyModeWithAPinnedBorderBendsTheInside) {
    for (int nContext = 0; nContext < 2; ++nContext) {
        MGLImage image;
        image.CreateImage(48, 32, MirelGL::formatARGB, 32, 0, 1, 0);
        {
            MGLImageBufferInfo info;
            auto* p = static_cast<uint8_t*>(image.LockBuffer(&info, lockWrite, nullptr));
            for (int32_t y = 0; y < 32; ++y) {
                auto* row = reinterpret_cast<uint32_t*>(p + y * info.pitchLine);
                for (int32_t x = 0; x < 48; ++x) {
                    // The edge lies at x = 24, exactly on grid column 3, which is an inner column
                    // and so moves with the bend.
                    row[x] = x < 24 ? 0xFFFFFFFFu : 0xFF000000u;
                }
            }
            image.UnlockBuffer(lockWrite);
        }
        MGLSpriteFilterMeshWarp warp;
        warp.SetFlags(MGLSpriteFilterMeshWarp::warpPinBorder);
        ASSERT_TRUE(warp.SetGrid(48, 32, 6, 4));
        warp.AddEffector(new BendEffector());
        // Row 2 of the grid is y = 16, the middle of the image, where the shift is largest.
        warp.TickFilter(nullptr, 16);
        MGLStandardRenderContext standard;
        MGLPaintContext plain;
        MGLPaintContextInterface* pContext =
            nContext == 0 ? static_cast<MGLPaintContextInterface*>(&plain) : &standard;
        warp.ApplyFilter(pContext, &image);
        const std::vector<uint32_t> px = WarpPixels(image);
        // The middle row moved right by 6 sin 1.6 (about 6 pixels): the white
        // half reaches x = 29 there. The top row is pinned.
        EXPECT_EQ(px[16 * 48 + 28], 0xFFFFFFFFu) << nContext;
        EXPECT_EQ(px[16 * 48 + 31], 0xFF000000u) << nContext;
        // Neighbouring pixels are checked here because row 0 has no shift at all, so its edge must
        // stay sharp at x = 24.
        EXPECT_EQ(px[0 * 48 + 23], 0xFFFFFFFFu) << nContext;
        EXPECT_EQ(px[0 * 48 + 24], 0xFF000000u) << nContext;
        // The left and right columns keep their colours on every row.
        for (int32_t y = 0; y < 32; ++y) {
            // Without the pin, the left edge of the middle row would move to about x = 6 and leave
            // column 0 behind. With it, the cells at both sides stretch or shrink instead.
            EXPECT_EQ(px[size_t(y) * 48], 0xFFFFFFFFu) << nContext << " " << y;
            EXPECT_EQ(px[size_t(y) * 48 + 47], 0xFF000000u) << nContext << " " << y;
        }
    }
}
