// Particles as instances: the 3x3 part from the size and the orientation
// (checked against glm's rotations), the matrix hand-off, the defaults for
// missing arrays and the inverse world transform.
#include "common/composer/kinds/s3d_particle_instances.h"

#include <gtest/gtest.h>

#include <cmath>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "common/composer/s3d_composer_scene_items.h"

namespace {

using namespace MirelGL;
using PI = S3DParticleInstances;

// The 3x3 part an orientation (direction d, angle a) and size s give: the
// rotation taking +z onto d by a turn about y then a tilt, then a turn
// about the new z by a, scaled by s.
glm::mat3 PiExpected(glm::vec3 d, float a, float s) {
    const float g = std::sqrt(d.x * d.x + d.z * d.z);
    const float L = glm::length(d);
    glm::mat4 m(1.0f);
    if (g > 1e-10f) {
        m = glm::rotate(m, std::atan2(d.x, d.z), glm::vec3(0, 1, 0));
    }
    if (L > 1e-10f) {
        // the tilt about the (turned) x axis that lifts z to the elevation of d
        m = glm::rotate(m, -std::atan2(d.y, g), glm::vec3(1, 0, 0));
    }
    m = glm::rotate(m, a, glm::vec3(0, 0, 1));
    return glm::mat3(m) * s;
}

TEST(S3DParticleInstances, SizeAndOrientationGiveThe3x3Part) {
    struct Case {
        const char* name;
        float size;
        bool bOriented;
        S3DParticleVector4 o;
    };
    const Case cases[] = {
        {"no orientation: axis-aligned, scaled by the size", 2.5f, false, {}},
        {"along +z, no angle", 1.0f, true, {0, 0, 1, 0}},
        {"along +x", 2.0f, true, {1, 0, 0, 0}},
        {"straight down (+y) with a quarter turn", 1.0f, true, {0, 3, 0, 1.5707964f}},
        {"oblique with an angle", 0.5f, true, {1, -2, 3, 0.7f}},
        {"zero direction: only the angle", 1.0f, true, {0, 0, 0, 0.3f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const S3DParticleVector4 p = {1, 2, 3, 0};
        SSystem::SArray<S3DInstanceMatrix> m;
        SSystem::SArray<S3DInstanceColorPair> col;
        ASSERT_EQ(PI::FromParticles(1, &p, nullptr, &c.size, c.bOriented ? &c.o : nullptr, m, col),
                  1u);
        const glm::mat3 e =
            c.bOriented ? PiExpected({c.o.x, c.o.y, c.o.z}, c.o.w, c.size) : glm::mat3(c.size);
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(m[0].m[r * 4 + k], e[k][r], 1e-5f) << r << "," << k;
            }
        }
        EXPECT_EQ(m[0].m[3], 1.0f);
        EXPECT_EQ(m[0].m[7], 2.0f);
        EXPECT_EQ(m[0].m[11], 3.0f);
        EXPECT_EQ(m[0].m[15], 1.0f);
        EXPECT_EQ(col[0].nMultiply, 0xFFFFFFFFu);
        EXPECT_EQ(col[0].nAdd, 0u);
    }
}

TEST(S3DParticleInstances, MatricesTakeTheFirstPositionOfEachRecord) {
    const S3DParticleVector4 positions[3] = {{1, 1, 1, 0}, {2, 2, 2, 0}, {5, 6, 7, 0}};
    const S3DParticleIndexRecord indices[2] = {{0, 2, 10}, {2, 1, 11}};
    S3DParticleMatrix mats[2] = {};
    mats[1].m[0][0] = 3.0f;
    mats[1].m[1][2] = 4.0f;
    const S3DInstanceColorPair colors[2] = {{0x80FFFFFFu, 1}, {0xFF000000u, 2}};
    SSystem::SArray<S3DInstanceMatrix> m;
    SSystem::SArray<S3DInstanceColorPair> col;
    ASSERT_EQ(PI::FromParticleMatrices(2, positions, indices, colors, mats, m, col), 2u);
    EXPECT_EQ(m[1].m[0], 3.0f);
    EXPECT_EQ(m[1].m[6], 4.0f);
    EXPECT_EQ(m[1].m[3], 5.0f);
    EXPECT_EQ(m[1].m[11], 7.0f);
    EXPECT_EQ(col[1].nAdd, 2u);
    // Without matrices: identity.
    ASSERT_EQ(PI::FromParticleMatrices(2, positions, indices, nullptr, nullptr, m, col), 2u);
    EXPECT_EQ(m[0].m[0], 1.0f);
    EXPECT_EQ(m[0].m[1], 0.0f);
    EXPECT_EQ(m[0].m[3], 1.0f);
    EXPECT_EQ(col[0].nMultiply, 0xFFFFFFFFu);
    // Without positions nothing.
    EXPECT_EQ(PI::FromParticleMatrices(2, nullptr, indices, nullptr, nullptr, m, col), 0u);
    EXPECT_EQ(m.GetLength(), 0u);
}

TEST(S3DParticleInstances, WorldToLocalInvertsTheItemTransform) {
    S3DSceneComposer::ItemBasicSerializer item(u"test_item",
                                               &S3DSceneComposer::ItemCommonSerializer::kItemTable);
    S3DMatrix turn;
    turn.SetAxisRotation(0.6, 0.8, S3DVector(0.0, 1.0, 0.0));
    item.SetMatrix(S3DSceneComposer::CommonSerializer::propRotation, turn);
    item.SetVector(S3DSceneComposer::CommonSerializer::propZoom, S3DVector(2.0, 2.0, 2.0));
    item.SetVector(S3DSceneComposer::CommonSerializer::propPosition, S3DVector(1.0, -2.0, 3.0));
    S3DMatrix M;
    S3DVector p;
    item.GetWorldTransform(M, p);
    S3DMatrix W;
    S3DVector w;
    PI::WorldToLocal(item, W, w);
    // a world point mapped to local and back
    const S3DVector x(4.0, 5.0, -6.0);
    const S3DVector back = M * (W * x + w) + p;
    EXPECT_NEAR(back.x, x.x, 1e-9);
    EXPECT_NEAR(back.y, x.y, 1e-9);
    EXPECT_NEAR(back.z, x.z, 1e-9);
}

}  // namespace
