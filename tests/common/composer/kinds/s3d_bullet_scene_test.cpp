// A scene of 300 frames: a battery in each scatter pattern, a bullet item
// with a draw controller feeding a billboard item, and a static ground. The
// hits reported to a recording listener and the particles handed to the
// billboard are checked against a trace the test computes on its own from
// the rules: the fire timer in composition frames, the patterns (the random
// ones through the composition's random word), the shot step, the swept and
// point tests against the plane, stopping, fading and deletion, and the
// drawer's point and opacity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/composer/kinds/s3d_battery_item.h"
#include "common/composer/kinds/s3d_billboard_serializer.h"
#include "common/composer/kinds/s3d_bullet_draw_controller.h"
#include "common/composer/kinds/s3d_bullet_item.h"
#include "common/composer/s3d_composer_composition.h"
#include "common/scene/collision/s3d_collision.h"

namespace {

using namespace MirelGL;
using SC = S3DSceneComposer;
using BI = S3DBulletItemInterface;
using BS = S3DBulletItemSerializer;
using BA = S3DBatteryItemSerializer;
using BD = S3DBulletDrawController;

constexpr uint32_t kScFrameMs = 17;  // 1.02 frames at 60/1: taken as 1
constexpr int kScFrames = 300;
// ScBullet's track holds the head plus up to four earlier positions, hence its kScMaxTrack + 1
// slots.
constexpr uint32_t kScMaxTrack = 4;
constexpr float kScRadius = 0.1f;
// With dt at 0.017 s a free bullet reaches this age on its 59th step (59 * 0.017 = 1.003). The
// fade clock then starts from zero and passes kScFade 30 steps later (0.51), so the bullet is gone
// on step 89.
constexpr float kScLife = 1.0f;
constexpr float kScFade = 0.5f;
constexpr double kScDegree = 0.017453292519943295;

struct ScHit {
    int frame;
    uint32_t id;
    uint32_t index;
    double position[3];
};

// Keeps what the bullet item reports. The test sets frame before anything is updated and the
// callbacks stamp their entries with it; Fire reads the additions within the frame, while the hits
// are compared after the last one.
class ScRecorder : public BI::BulletListener {
public:
    void OnBulletAdded(BI*, BI::Bullet* b) override {
        added.push_back({frame, b->nId, {b->velocity[0], b->velocity[1], b->velocity[2]}});
    }
    void OnBulletHit(BI*, SC::ItemSerializer*, uint32_t, uint32_t, const float* p, const float*,
                     BI::Bullet* b, uint32_t nIndex) override {
        hits.push_back({frame, b->nId, nIndex, {p[0], p[1], p[2]}});
    }
    void OnStep(BI*, float, BI::Bullet**, uint32_t) override {}
    void OnRenderCollision(S3DScene*, S3DRenderBufferInterface*, BI*, BI::Bullet**,
                           uint32_t) override {}
    void OnDraw(S3DScene*, BI*, BI::Bullet**, uint32_t) override {}
    struct Added {
        int frame;
        uint32_t id;
        double velocity[3];
    };
    int frame = 0;
    std::vector<Added> added;
    std::vector<ScHit> hits;
};

// The batteries: one per pattern, along x at height 4.
struct ScBattery {
    const char16_t* type;
    int32_t count;
    int32_t interval;
    double direction[3];
    double sub[3];
    double speed;
    double scatter;
    double cone;
};
// The order of the rows matters: the index gives the battery's x (-15 + 5 * index), and the random
// patterns draw from one shared word in this order. Intervals are in composition frames, scatter
// and cone in degrees. The count of 3 in the first row has no effect in the trace, which fires one
// bullet for 1way.
const ScBattery kScBatteries[] = {
    {u"1way", 3, 20, {1, 0, -0.05}, {0, 0, 1}, 6, 0, 0},  // flies on and fades
    {u"1way_beam", 1, 30, {0.2, 0, -1}, {0, 0, 1}, 8, 0, 0},
    {u"odd_x_way", 5, 25, {0.3, 0.1, -1}, {0.5, 0.1, -1}, 7, 0, 0},
    {u"event_x_way", 4, 25, {0, 0.3, -1}, {0.2, 0.3, -1}, 7, 0, 0},
    {u"2d_random", 3, 15, {0.5, 0, -1}, {0, 1, 0}, 6, 40, 0},
    {u"3d_random", 3, 15, {0, 0, -1}, {0, 1, 0}, 6, 30, 0},
    {u"cone_3d_random", 3, 15, {0.2, 0.2, -1}, {0, 1, 0}, 6, 10, 25},
};
constexpr int kScBatteryCount = 7;

// ------------------------------------------------------------------ trace

void ScUnit(const double* v, double* out) {
    // The length is taken before anything is written, so in and out may be the same array, as with
    // the axis in Fire. A zero vector comes back unchanged instead of as NaN.
    const double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int k = 0; k < 3; ++k) {
        out[k] = l > 0.0 ? v[k] / l : v[k];
    }
}

void ScCross(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

double ScDot(const double* a, const double* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// v turned by angle about the unit axis (Rodrigues).
void ScTurn(const double* v, const double* axis, double angle, double* out) {
    double c[3];
    ScCross(axis, v, c);
    const double d = ScDot(axis, v);
    for (int k = 0; k < 3; ++k) {
        out[k] =
            v[k] * std::cos(angle) + c[k] * std::sin(angle) + axis[k] * d * (1.0 - std::cos(angle));
    }
}

// trackCount counts the positions behind the head, so track[0] is valid while the count is still
// 0. age covers the whole life; phase goes back to zero when fading starts and then measures the
// fade.
struct ScBullet {
    uint32_t id;
    double origin[3];
    double velocity[3];
    double track[kScMaxTrack + 1][3];
    uint32_t trackCount = 0;
    float age = 0.0f;
    float phase = 0.0f;
    bool stopped = false;
    bool fading = false;
};

struct ScDrawn {
    float position[3];
    uint32_t multiply;
};

// The caller must keep the order of the real frame: Fire for each battery, then one Step, then
// Draw. The bullets stay in firing order, which lets Draw be compared with the billboard entry by
// entry.
struct ScTrace {
    std::vector<ScBullet> bullets;
    std::vector<double> timers = std::vector<double>(kScBatteryCount, 0.0);
    uint32_t random = 0;
    uint32_t nextId = 1;
    std::vector<ScHit> hits;

    double SignedDraw() {
        // Unsigned arithmetic wraps the word at 32 bits; read as signed and divided by 2^31 it
        // lies in [-1, 1). The word 0x40000000 gives 0.5 and 0xC0000000 gives -0.5.
        random = random * 251u + 9685387u;
        return double(int32_t(random)) * (1.0 / 2147483648.0);
    }

    // One volley; the velocities of the 3D random patterns come from the
    // recorder (their frame is the particle emitter's), checked here for the
    // angle the rule gives them.
    void Fire(int nBattery, const ScRecorder& rec, size_t& nRecorded) {
        const ScBattery& b = kScBatteries[nBattery];
        const double pos[3] = {-15.0 + 5.0 * nBattery, 0.0, 4.0};
        double D[3];
        ScUnit(b.direction, D);
        std::vector<std::vector<double>> v;
        auto add = [&v, &b](const double* u) {
            v.push_back({u[0] * b.speed, u[1] * b.speed, u[2] * b.speed});
        };
        const std::u16string type = b.type;
        if (type == u"1way" || type == u"1way_beam") {
            add(D);
        } else if (type == u"odd_x_way" || type == u"event_x_way") {
            double S[3], axis[3];
            ScUnit(b.sub, S);
            ScCross(D, S, axis);
            ScUnit(axis, axis);
            // The angle between the two directions is the unit of the fan. Rounding can lift the
            // dot product of two unit vectors just above 1, where acos gives NaN, hence the min.
            const double step = std::acos(std::min(1.0, ScDot(D, S)));
            const bool bOdd = type == u"odd_x_way";
            if (bOdd) {
                add(D);
            }
            // An odd fan has a centre shot and pairs at 1, 2, ... steps: count 5 gives 0, +1, -1,
            // +2, -2. An even fan has no centre and uses odd multiples: count 4 gives +1, -1, +3,
            // -3. The plus side must come first, as ids and velocities are compared in this order.
            for (int k = 1; bOdd ? 2 * k + 1 <= b.count : k + 1 <= b.count; k += bOdd ? 1 : 2) {
                double p[3], m[3];
                ScTurn(D, axis, k * step, p);
                ScTurn(D, axis, -k * step, m);
                add(p);
                add(m);
            }
        } else if (type == u"2d_random") {
            double c[3], W[3];
            // The double cross product leaves the part of sub at right angles to direction, so phi
            // swings from D towards W. For direction (0.5, 0, -1) and sub (0, 1, 0), W is the y
            // axis.
            ScCross(b.direction, b.sub, c);
            ScCross(c, b.direction, W);
            ScUnit(W, W);
            for (int i = 0; i < b.count; ++i) {
                const double phi = SignedDraw() * b.scatter * kScDegree;
                const double u[3] = {D[0] * std::cos(phi) + W[0] * std::sin(phi),
                                     D[1] * std::cos(phi) + W[1] * std::sin(phi),
                                     D[2] * std::cos(phi) + W[2] * std::sin(phi)};
                add(u);
            }
        } else {
            const double rCone = type == u"cone_3d_random" ? b.cone * kScDegree : 0.0;
            for (int i = 0; i < b.count; ++i) {
                // In the cone row the angle lies between 25 - 10 = 15 and 25 + 10 = 35 degrees.
                // For 3d_random it lies between -30 and 30, and since cosine is even the check
                // below sees its size but not its sign.
                const double theta = SignedDraw() * b.scatter * kScDegree + rCone;
                // The value is dropped, but the draw has to happen: a bullet of these patterns
                // uses up two, and later random angles in the trace would be wrong without it.
                SignedDraw();  // the turn about the axis
                // nRecorded still marks the first bullet of this volley and moves on in the loop
                // below, so i is added here. at() throws if fewer bullets were recorded than the
                // trace expects.
                const auto& r = rec.added.at(nRecorded + size_t(i));
                double u[3];
                ScUnit(r.velocity, u);
                EXPECT_NEAR(ScDot(u, D), std::cos(theta), 1e-6) << nBattery;
                EXPECT_NEAR(std::sqrt(ScDot(r.velocity, r.velocity)), b.speed, 1e-6);
                v.push_back({r.velocity[0], r.velocity[1], r.velocity[2]});
            }
        }
        for (const auto& w : v) {
            ScBullet s;
            s.id = nextId++;
            for (int k = 0; k < 3; ++k) {
                s.origin[k] = pos[k];
                s.velocity[k] = w[k];
                // The muzzle becomes the head, so the first Step moves it to track[1] and the
                // swept test covers the path from the very start.
                s.track[0][k] = pos[k];
            }
            const auto& r = rec.added.at(nRecorded);
            EXPECT_EQ(r.id, s.id);
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(r.velocity[k], w[k], 1e-9) << nBattery << " " << k;
            }
            ++nRecorded;
            bullets.push_back(s);
        }
    }

    // The ground z = 0: the centre crossing it along track[1] -> track[0]
    // (from above, within the path), else the head within the radius.
    bool Hit(const ScBullet& b, double* at, uint32_t* pIndex) const {
        const double* S = b.track[1];
        const double* E = b.track[0];
        // With S at z 0.12 and E at -0.03, t is 0.12 / 0.15 = 0.8. An end exactly on the plane
        // gives t = 1 and is left to the point test. The swept test must come first: for a head
        // just below the plane both apply, and they can report different x and y.
        if (S[2] >= 0.0 && E[2] < S[2]) {
            const double t = S[2] / (S[2] - E[2]);
            if (t < 1.0) {
                for (int k = 0; k < 3; ++k) {
                    at[k] = S[k] + (E[k] - S[k]) * t;
                }
                *pIndex = 0;
                return true;
            }
        }
        if (std::fabs(E[2]) <= kScRadius) {
            at[0] = E[0];
            at[1] = E[1];
            at[2] = 0.0;
            *pIndex = 0;
            return true;
        }
        return false;
    }

    void Step(int frame, float dt) {
        std::vector<ScBullet> kept;
        for (ScBullet& b : bullets) {
            bool bMoved = false;
            if (b.stopped) {
                // A stopped bullet lets its track run down first. With 4 entries it drops to 3 on
                // the next step and is removed on the one after; until then it counts as a bullet
                // although Draw skips it.
                if (b.trackCount <= 3) {
                    continue;
                }
                --b.trackCount;
            } else {
                const float p[3] = {float(b.origin[0] + b.velocity[0] * dt),
                                    float(b.origin[1] + b.velocity[1] * dt),
                                    float(b.origin[2] + b.velocity[2] * dt)};
                b.trackCount = std::min(b.trackCount + 1, kScMaxTrack);
                // Shifting from the tail reads each entry before it is overwritten; the other
                // direction would copy the head along the whole track.
                for (uint32_t k = b.trackCount; k >= 1; --k) {
                    for (int c = 0; c < 3; ++c) {
                        b.track[k][c] = b.track[k - 1][c];
                    }
                }
                for (int c = 0; c < 3; ++c) {
                    b.origin[c] = p[c];
                    b.track[0][c] = p[c];
                }
                bMoved = true;
            }
            // fading is still the state from before this step, so a bullet can hit on the step
            // where its age reaches the limit but not on later ones. A stopped bullet does not
            // move and cannot report a second hit.
            if (bMoved && !b.fading) {
                double at[3];
                uint32_t nIndex;
                if (Hit(b, at, &nIndex)) {
                    b.stopped = true;
                    hits.push_back({frame, b.id, nIndex, {at[0], at[1], at[2]}});
                }
            }
            b.age += dt;
            b.phase += dt;
            if (!b.fading && b.age >= kScLife) {
                b.fading = true;
                b.phase = 0.0f;
            }
            if (b.fading && b.phase >= kScFade) {
                continue;
            }
            kept.push_back(b);
        }
        bullets.swap(kept);
    }

    std::vector<ScDrawn> Draw() const {
        std::vector<ScDrawn> out;
        for (const ScBullet& b : bullets) {
            if (b.stopped) {
                continue;
            }
            uint32_t m = 0xFFFFFFFFu;
            if (b.fading) {
                // One step into the fade the phase is 0.017 and alpha is (1 - 0.034) * 255, cut to
                // 246. On the step that starts the fade, phase is 0 and alpha still 255, so the
                // test does not count that frame as fading.
                const uint32_t a =
                    b.phase >= kScFade ? 0u : uint32_t((1.0f - b.phase / kScFade) * 255.0f);
                m = (m & 0x00FFFFFFu) | (a << 24);
            }
            out.push_back({{float(b.origin[0]), float(b.origin[1]), float(b.origin[2])}, m});
        }
        return out;
    }
};

TEST(S3DBulletScene, ThreeHundredFramesFollowTheTrace) {
    SC::Composition composition;
    composition.GetCompositionInfo()->m_nRateNumerator = 60;
    composition.GetCompositionInfo()->m_nRateDenominator = 1;
    // The seed must equal trace.random below. The two words then stay together as long as both
    // sides make the same number of draws in the same order.
    composition.GetCompositionInfo()->m_nRandomState = 20261216u;
    auto* pBullets = new BS();
    ASSERT_TRUE(composition.AddItem(&composition, pBullets, u"bullets"));
    pBullets->SetBoolean(BS::propEnableCollider, true);
    pBullets->SetInteger(BS::propMaxTrackCount, int32_t(kScMaxTrack));
    pBullets->SetInteger(BS::propColliderTrackCount, 1);
    pBullets->SetReal(BS::propColliderRadius, kScRadius);
    pBullets->SetReal(BS::propBulletLife, kScLife);
    pBullets->SetReal(BS::propBulletFadeout, kScFade);
    auto* pBillboard = new S3DBillboardSerializer();
    ASSERT_TRUE(composition.AddItem(&composition, pBillboard, u"sprites"));
    pBillboard->SetBoolean(S3DBillboardSerializer::propBillboardVisible, false);
    auto* pDrawer = new BD();
    pBullets->AddController(pDrawer);
    pDrawer->SetString(BD::propRenderTarget, u"sprites");
    ASSERT_EQ(pDrawer->GetRenderTarget(), pBillboard);
    ScRecorder recorder;
    pBullets->AddListener(&recorder);
    std::vector<BA*> batteries;
    for (int i = 0; i < kScBatteryCount; ++i) {
        const ScBattery& b = kScBatteries[i];
        auto* p = new BA();
        const std::u16string name = u"battery" + std::u16string(1, char16_t(u'0' + i));
        ASSERT_TRUE(composition.AddItem(&composition, p, name.c_str()));
        p->SetString(BA::propBulletItem, u"bullets");
        p->SetVector(SC::CommonSerializer::propPosition, S3DVector(-15.0 + 5.0 * i, 0.0, 4.0));
        p->SetString(BA::propScatterType, b.type);
        p->SetInteger(BA::propFireCount, b.count);
        p->SetInteger(BA::propInterval, b.interval);
        p->SetVector(BA::propDirection, S3DVector(b.direction[0], b.direction[1], b.direction[2]));
        p->SetVector(BA::propSubDirection, S3DVector(b.sub[0], b.sub[1], b.sub[2]));
        p->SetReal(BA::propSpeed, b.speed);
        p->SetReal(BA::propScatterAngle, b.scatter);
        p->SetReal(BA::propConeAngle, b.cone);
        ASSERT_EQ(p->GetBulletItem(), pBullets);
        batteries.push_back(p);
    }
    // the ground: z = 0, 100 units square, collision class 0
    S3DCollision ground;
    // The trace treats the ground as endless. That holds because the batteries stand between x -15
    // and 15 and the fastest bullet covers little more than 8 * 1.5 = 12 units in its life.
    const S3DFloatVector4 v[4] = {
        {-50, -50, 0, 1}, {50, -50, 0, 1}, {50, 50, 0, 1}, {-50, 50, 0, 1}};
    const uint32_t idx[6] = {0, 1, 2, 0, 2, 3};
    ASSERT_EQ(ground.AddIndexedTriangleList(nullptr, 0, 2, 4, v, nullptr, nullptr, nullptr, idx),
              0);

    ScTrace trace;
    trace.random = 20261216u;
    const float dt = float(kScFrameMs) / 1000.0f;
    size_t nRecorded = 0;
    size_t nDrawnTotal = 0;
    size_t nFadingSeen = 0;
    for (int frame = 0; frame < kScFrames; ++frame) {
        recorder.frame = frame;
        for (int i = 0; i < kScBatteryCount; ++i) {
            batteries[size_t(i)]->Update(nullptr, kScFrameMs);
            double& timer = trace.timers[size_t(i)];
            // The timer starts at 0, so a battery fires on frame 0 and goes to interval - 1. With
            // interval 20 the shots fall on frames 0, 19, 39, 59: the first gap is one frame
            // shorter than the later ones.
            timer -= 1.0;
            if (timer <= 0.0) {
                timer = std::max(0.0, timer + kScBatteries[i].interval);
                trace.Fire(i, recorder, nRecorded);
            }
        }
        ASSERT_EQ(nRecorded, recorder.added.size()) << frame;
        // The bullets are updated after the batteries, so a new bullet makes its first step in the
        // frame it was fired. The qualified name calls BI's own Update, without virtual dispatch.
        pBullets->BI::Update(ground.GetCollider(), nullptr, nullptr, dt);
        trace.Step(frame, dt);
        pBillboard->Prepare(nullptr);
        pBullets->OnLayerPass(nullptr, s3dLayerPrerender);
        const std::vector<ScDrawn> want = trace.Draw();
        // An ASSERT, because the loop below indexes the billboard's arrays. It also shows that no
        // instance of the previous frame is left over.
        ASSERT_EQ(pBillboard->GetInstanceCount(), uint32_t(want.size())) << frame;
        for (size_t k = 0; k < want.size(); ++k) {
            const S3DFloatVector4& p = pBillboard->m_positions[uint32_t(k)];
            EXPECT_NEAR(p.x, want[k].position[0], 1e-4f) << frame << " " << k;
            EXPECT_NEAR(p.y, want[k].position[1], 1e-4f) << frame << " " << k;
            EXPECT_NEAR(p.z, want[k].position[2], 1e-4f) << frame << " " << k;
            EXPECT_EQ(pBillboard->m_colors[uint32_t(k)].m_rgbMul, want[k].multiply)
                << frame << " " << k;
            EXPECT_EQ(pBillboard->m_frameIndices[uint32_t(k)], 0u);
            nFadingSeen += want[k].multiply != 0xFFFFFFFFu ? 1 : 0;
        }
        nDrawnTotal += want.size();
        ASSERT_EQ(pBullets->GetBulletCount(), uint32_t(trace.bullets.size())) << frame;
    }
    ASSERT_EQ(recorder.hits.size(), trace.hits.size());
    for (size_t k = 0; k < trace.hits.size(); ++k) {
        const ScHit& a = recorder.hits[k];
        const ScHit& b = trace.hits[k];
        EXPECT_EQ(a.frame, b.frame) << k;
        EXPECT_EQ(a.id, b.id) << k;
        EXPECT_EQ(a.index, b.index) << k;
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(a.position[c], b.position[c], 1e-4) << k << " " << c;
        }
    }
    // the scene exercised every path
    EXPECT_GT(trace.hits.size(), 100u);
    EXPECT_GT(nFadingSeen, 50u);
    EXPECT_GT(nDrawnTotal, 1000u);
    // By the timer rule the batteries fire 16, 11, 13, 13, 21, 21 and 21 volleys, 333 bullets in
    // total, so the limit leaves room for small changes to the table.
    EXPECT_GT(recorder.added.size(), 200u);
}

}  // namespace
