// The matrix builders: hand-computed matrices for each builder, the order
// of products, and the precision and axis rules of the rotation.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "vector_math.h"

namespace {

// The float nearest to pi is slightly off, so the quarter and half turns below leave tiny values
// where the exact matrix has zeros.
constexpr float kPi = 3.14159265358979f;

// Arguments are columns, so a matrix literal in these tests reads as the transpose of its usual
// written form: a translation by (1, 2, 3) has {1, 2, 3, 1} as its last argument.
mat4 cols(vec4 c0, vec4 c1, vec4 c2, vec4 c3)
{
    return mat4{{c0, c1, c2, c3}};
}

// A tolerance of 0 demands equal entries, which the product tests use because their small whole
// numbers are exact in float.
void expect_mat_near(const mat4& got, const mat4& want, float tol)
{
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            EXPECT_NEAR(got.cols[c].data[r], want.cols[c].data[r], tol) << "row " << r << " col " << c;
}

void expect_vec_near(const vec4& got, const vec4& want, float tol)
{
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(got.data[i], want.data[i], tol) << "component " << i;
}

struct BuilderCase {
    std::string name;
    mat4 got;
    mat4 want;
};

TEST(VectorMath, BuildersGiveTheHandComputedMatrices)
{
    const vec4 e0{{1, 0, 0, 0}}, e1{{0, 1, 0, 0}}, e2{{0, 0, 1, 0}}, e3{{0, 0, 0, 1}};
    // For the symmetric frustum with near 1 and far 3, the depth entries are -(3 + 1) / (3 - 1) =
    // -2 and -2 * 3 * 1 / (3 - 1) = -3. For the off-centre orthographic case, x runs from -1 to 3,
    // so its scale is 2 / 4 = 0.5 and its offset is -(3 - 1) / 4 = -0.5.
    const std::vector<BuilderCase> cases = {
        {"identity", mat4_id(), cols(e0, e1, e2, e3)},
        {"symmetric frustum", mat4_frustum(-1, 1, -1, 1, 1, 3),
         cols(e0, e1, {{0, 0, -2, -1}}, {{0, 0, -3, 0}})},
        {"off-centre frustum", mat4_frustum(0, 2, 0, 4, 1, 2),
         cols({{1, 0, 0, 0}}, {{0, 0.5f, 0, 0}}, {{1, 1, -3, -1}}, {{0, 0, -4, 0}})},
        {"perspective, 90 degrees, aspect 2", mat4_perspective(2, kPi / 2, 1, 100),
         cols({{0.5f, 0, 0, 0}}, e1, {{0, 0, -101.0f / 99, -1}}, {{0, 0, -200.0f / 99, 0}})},
        {"reversed infinite perspective", mat4_reversePerspectiveIdeal(0.5f, kPi / 2, 0.1f),
         cols({{2, 0, 0, 0}}, e1, {{0, 0, 0, -1}}, {{0, 0, 0.1f, 0}})},
        {"orthographic field", mat4_ortho(0, 4.0f / 3, 0, 1, -1, 1),
         cols({{1.5f, 0, 0, 0}}, {{0, 2, 0, 0}}, {{0, 0, -1, 0}}, {{-1, -1, 0, 1}})},
        {"orthographic off-centre", mat4_ortho(-1, 3, 2, 4, 1, 5),
         cols({{0.5f, 0, 0, 0}}, e1, {{0, 0, -0.5f, 0}}, {{-0.5f, -3, -1.5f, 1}})},
        {"scale", mat4_scale({{2, 3, 4}}), cols({{2, 0, 0, 0}}, {{0, 3, 0, 0}}, {{0, 0, 4, 0}}, e3)},
        {"translate", mat4_translate({{1, 2, 3}}), cols(e0, e1, e2, {{1, 2, 3, 1}})},
        {"transpose of a translation", mat4_transpose(mat4_translate({{1, 2, 3}})),
         cols({{1, 0, 0, 1}}, {{0, 1, 0, 2}}, {{0, 0, 1, 3}}, e3)},
        {"quarter turn about z", quat_toMat4(quat_rotateAxis({{0, 0, 1}}, kPi / 2)),
         cols(e1, {{-1, 0, 0, 0}}, e2, e3)},
        {"half turn about x", quat_toMat4(quat_rotateAxis({{1, 0, 0}}, kPi)),
         cols(e0, {{0, -1, 0, 0}}, {{0, 0, -1, 0}}, e3)},
        {"quarter turn about y", quat_toMat4(quat_rotateAxis({{0, 1, 0}}, kPi / 2)),
         cols({{0, 0, -1, 0}}, e1, e0, e3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_mat_near(c.got, c.want, 2e-6f);
    }
}

TEST(VectorMath, ProductAppliesTheRightHandMatrixFirst)
{
    // Rows of a: (1 2 0 0) (0 1 0 0) (0 0 1 3) (0 0 0 1);
    // rows of b: (1 0 0 0) (4 1 0 0) (0 0 1 0) (0 0 5 1).
    const mat4 a = cols({{1, 0, 0, 0}}, {{2, 1, 0, 0}}, {{0, 0, 1, 0}}, {{0, 0, 3, 1}});
    // The top-left entry tells the two orders apart: a x b gives 1 * 1 + 2 * 4 = 9, b x a gives 1.
    const mat4 b = cols({{1, 4, 0, 0}}, {{0, 1, 0, 0}}, {{0, 0, 1, 5}}, {{0, 0, 0, 1}});
    // a x b has rows (9 2 0 0) (4 1 0 0) (0 0 16 3) (0 0 5 1).
    expect_mat_near(mat4_mul(a, b),
                    cols({{9, 4, 0, 0}}, {{2, 1, 0, 0}}, {{0, 0, 16, 5}}, {{0, 0, 3, 1}}), 0);
    // b x a has rows (1 2 0 0) (4 9 0 0) (0 0 1 3) (0 0 5 16).
    expect_mat_near(mat4_mul(b, a),
                    cols({{1, 4, 0, 0}}, {{2, 9, 0, 0}}, {{0, 0, 1, 5}}, {{0, 0, 3, 16}}), 0);

    // Scale after translate: the translation acts on the point first.
    const vec4 origin{{0, 0, 0, 1}};
    const mat4 st = mat4_mul(mat4_scale({{2, 2, 2}}), mat4_translate({{1, 0, 0}}));
    expect_vec_near(mat4_mul_vec4(st, origin), {{2, 0, 0, 1}}, 0);
    // With the order reversed, scaling leaves the origin where it is and the move then takes it to
    // x = 1, not 2.
    const mat4 ts = mat4_mul(mat4_translate({{1, 0, 0}}), mat4_scale({{2, 2, 2}}));
    expect_vec_near(mat4_mul_vec4(ts, origin), {{1, 0, 0, 1}}, 0);
    expect_vec_near(mat4_mul_vec4(mat4_translate({{1, 2, 3}}), origin), {{1, 2, 3, 1}}, 0);
}

TEST(VectorMath, PerspectiveMapsNearAndFarPlanesToTheDepthRange)
{
    // The eye looks along negative z, so the near and far points sit at z = -1 and z = -100. At
    // the far plane the clip z is (101 * 100 - 200) / 99 = 100, and dividing by w = 100 gives 1;
    // the near plane gives -1.
    const mat4 p = mat4_perspective(4.0f / 3, 1.0f, 1, 100);
    const vec4 near_pt = mat4_mul_vec4(p, {{0.25f, -0.5f, -1, 1}});
    const vec4 far_pt = mat4_mul_vec4(p, {{3, 7, -100, 1}});
    EXPECT_NEAR(near_pt.data[2] / near_pt.data[3], -1, 1e-6);
    EXPECT_NEAR(far_pt.data[2] / far_pt.data[3], 1, 1e-5);
    EXPECT_FLOAT_EQ(near_pt.data[3], 1);  // w is the distance in front of the eye
    EXPECT_FLOAT_EQ(far_pt.data[3], 100);

    // Here the depth is near / distance: 0.5 / 0.5 = 1 at the near plane, falling to 0.5 / 1e6 =
    // 5e-7 far away. It approaches zero without reaching it, as there is no far plane.
    const mat4 rev = mat4_reversePerspectiveIdeal(1, 1.0f, 0.5f);
    const vec4 rn = mat4_mul_vec4(rev, {{0, 0, -0.5f, 1}});
    const vec4 rf = mat4_mul_vec4(rev, {{0, 0, -1e6f, 1}});
    EXPECT_FLOAT_EQ(rn.data[2] / rn.data[3], 1);
    EXPECT_GT(rf.data[2] / rf.data[3], 0);
    EXPECT_LT(rf.data[2] / rf.data[3], 1e-6);
}

TEST(VectorMath, RotationHalvesInSinglePrecisionAndRoundsDoubleSineAndCosine)
{
    // A spread of angles, large ones included, where a float-only sine or
    // a half angle formed in double could round differently.
    for (float angle : {0.1f, 1.0f, kPi / 3, 2.5f, -7.25f, 1000.3f}) {
        SCOPED_TRACE(angle);
        const float half = angle * 0.5f;
        // The sine is taken in double and rounded to float once, before it meets the axis; the
        // exact comparisons below depend on that order.
        const float s = static_cast<float>(std::sin(static_cast<double>(half)));
        const float c = static_cast<float>(std::cos(static_cast<double>(half)));
        const quat q = quat_rotateAxis({{0.5f, -2, 3}}, angle);
        EXPECT_EQ(q.v.data[0], 0.5f * s);
        EXPECT_EQ(q.v.data[1], -2 * s);
        // Scaling by 0.5 or -2 is exact in float, but 3 * s can round, so this component also pins
        // the precision of the product.
        EXPECT_EQ(q.v.data[2], 3 * s);
        EXPECT_EQ(q.v.data[3], c);
    }
}

// With an axis of length 2 and angle 1, the quaternion is (0, 0, 2s, c), whose squared length is
// about 0.92 + 0.77 = 1.69 instead of 1. The matrix carries that factor down to its last entry,
// and its turn is about 1.66 radians, not 1. Callers who want a plain rotation by the given angle
// must pass a unit axis.
TEST(VectorMath, RotationAboutALongAxisIsNotNormalised)
{
    const float half = 0.5f;  // angle 1
    const float s = static_cast<float>(std::sin(static_cast<double>(half)));
    const float c = static_cast<float>(std::cos(static_cast<double>(half)));
    const mat4 m = quat_toMat4(quat_rotateAxis({{0, 0, 2}}, 1.0f));
    const float z = 2 * s, w = c;
    expect_mat_near(m,
                    cols({{w * w - z * z, 2 * w * z, 0, 0}}, {{-2 * w * z, w * w - z * z, 0, 0}},
                         {{0, 0, w * w + z * z, 0}}, {{0, 0, 0, w * w + z * z}}),
                    1e-6f);
    EXPECT_NEAR(m.cols[3].data[3], 4 * s * s + c * c, 1e-6);
    EXPECT_GT(m.cols[3].data[3], 1.5f);
}

// An empty width, height, aspect or field of view leads to a division by zero that passes into the
// matrix without an error, so callers must keep these extents non-zero.
TEST(VectorMath, DegenerateVolumesGiveNonFiniteEntries)
{
    EXPECT_TRUE(std::isinf(mat4_frustum(1, 1, -1, 1, 1, 2).cols[0].data[0]));
    EXPECT_TRUE(std::isinf(mat4_ortho(-1, 1, 2, 2, 1, 2).cols[1].data[1]));
    // This check accepts infinity and NaN alike, while its neighbours insist on infinity.
    EXPECT_FALSE(std::isfinite(mat4_perspective(0, 1, 1, 2).cols[0].data[0]));
    EXPECT_TRUE(std::isinf(mat4_perspective(1, 0, 1, 2).cols[1].data[1]));
}

}  // namespace
