// Plane helpers, the body mesh, the end caps and the apple.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "main.h"

using namespace snake;

namespace {

// The tolerance is absolute and applies to each coordinate. The text names the case, since a
// failure is reported at the lines in here and not at the caller.
void expect_near(const dvec2& got, const dvec2& want, const char* what, double tol = 1e-12)
{
    EXPECT_NEAR(got[0], want[0], tol) << what;
    EXPECT_NEAR(got[1], want[1], tol) << what;
}

TEST(SnakeGeometry, PiIsTheHalfTurnOfTheLibrary)
{
    EXPECT_EQ(pi, std::acos(-1.0));
}

TEST(SnakeGeometry, Normalize)
{
    struct Case {
        dvec2 in, out;
    };
    // A vector of length 0 comes back as zero, where dividing by the length would give NaN.
    const Case cases[] = {
        {dvec2(3, 4), dvec2(0.6, 0.8)},
        {dvec2(0, 0), dvec2(0, 0)},
        {dvec2(1e-200, 0), dvec2(0, 0)},  // the square underflows to 0
        {dvec2(0, -2), dvec2(0, -1)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dvec2_normalize(c.in), c.out) << c.in[0] << ", " << c.in[1];
}

TEST(SnakeGeometry, RotateTranslateScale)
{
    // Exact, because the sine and cosine of 0 are exact. The turns below need a tolerance, as
    // half_pi is rounded and its cosine is not quite 0.
    EXPECT_EQ(rotate(dvec2(0, 0.02), 0), dvec2(0, 0.02));
    expect_near(rotate(dvec2(1, 0), half_pi), dvec2(0, 1), "x by a quarter turn");
    expect_near(rotate(dvec2(0, 1), half_pi), dvec2(-1, 0), "y by a quarter turn");
    expect_near(rotate(dvec2(1, 0), -pi), dvec2(-1, 0), "half turn clockwise");
    EXPECT_EQ(translate(dvec2(1, 2), dvec2(0.5, -1)), dvec2(1.5, 1));
    EXPECT_EQ(scale(dvec2(1, -2), 0.02), dvec2(0.02, -0.04));
}

TEST(SnakeGeometry, InitialMeshAndItsFirstQuad)
{
    const std::vector<dvec2> v = make_new_verts();
    ASSERT_EQ(v.size(), 146u);
    // 73 rings bound 72 segments. All lie on the start point (0.667, 0.5) with side points 0.02
    // above and below, so the body has no area before it moves.
    for (std::size_t r = 0; r < 73; ++r) {
        EXPECT_EQ(v[2 * r], dvec2(0.667, 0.52)) << r;
        EXPECT_EQ(v[2 * r + 1], dvec2(0.667, 0.48)) << r;
    }
    const quad q = grab_quad(v, 0);
    EXPECT_EQ(q, (quad{dvec2(0.667, 0.52), dvec2(0.667, 0.48), dvec2(0.667, 0.48), dvec2(0.667, 0.52)}));
}

TEST(SnakeGeometry, GrabQuadRunsCounterClockwiseAlongTheBody)
{
    std::vector<dvec2> v(4);
    set_snake_vert(v, 0, dvec2(0, 0), 0);
    set_snake_vert(v, 2, dvec2(1, 0), 0);
    const quad q = grab_quad(v, 0);
    // The corners are points 0, 1, 3 and 2 of the array: left and right of the near ring, then
    // right and left of the far one.
    EXPECT_EQ(q, (quad{dvec2(0, 0.02), dvec2(0, -0.02), dvec2(1, -0.02), dvec2(1, 0.02)}));
    double area2 = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const dvec2& a = q[i];
        const dvec2& b = q[(i + 1) % 4];
        // Sums to twice the signed area, here 2 * 1 * 0.04 = 0.08. A clockwise order would make it
        // negative.
        area2 += a[0] * b[1] - b[0] * a[1];
    }
    EXPECT_GT(area2, 0);
}

TEST(SnakeGeometry, SetSnakeVertPlacesSidePointsLeftAndRight)
{
    std::vector<dvec2> v(2);
    // Heading up the y axis, left is toward -x.
    set_snake_vert(v, 0, dvec2(0, 0), half_pi);
    expect_near(v[0], dvec2(-0.02, 0), "left");
    expect_near(v[1], dvec2(0.02, 0), "right");
}

TEST(SnakeGeometry, IndexArrays)
{
    const index_array one = make_new_inds(1);
    ASSERT_FALSE(one.is_wide);
    // Two triangles for each segment, sharing the diagonal from point 0 to point 3.
    EXPECT_EQ(one.narrow, (std::vector<uint16_t>{0, 1, 3, 0, 3, 2}));

    const index_array full = make_new_inds(72);
    ASSERT_EQ(full.size(), 432u);
    // Segment 71 starts at point 2 * 71 = 142.
    EXPECT_EQ(std::vector<uint16_t>(full.narrow.end() - 6, full.narrow.end()),
              (std::vector<uint16_t>{142, 143, 145, 142, 145, 144}));
    EXPECT_EQ(make_new_inds(0).size(), 0u);
}

TEST(SnakeGeometry, IndexArraysWidenInsteadOfTruncating)
{
    // 32767 segments still fit 16 bits (largest index 65535); one more does not.
    const index_array last_narrow = make_new_inds(32767);
    EXPECT_FALSE(last_narrow.is_wide);
    // The third of the last six indices is the largest: 2 * 32766 + 3 = 65535.
    EXPECT_EQ(last_narrow[last_narrow.size() - 4], 65535u);

    const index_array wide = make_new_inds(32768);
    ASSERT_TRUE(wide.is_wide);
    EXPECT_TRUE(wide.narrow.empty());
    ASSERT_EQ(wide.size(), 6u * 32768);
    // 2 * 32767 + 3 = 65537, which 16 bits would cut down to 1.
    EXPECT_EQ(wide[wide.size() - 4], 65537u);
    EXPECT_EQ(wide.data(), static_cast<const void*>(wide.wide.data()));
}

TEST(SnakeGeometry, BodyFloatsFollowTheSidePoints)
{
    std::vector<dvec2> v = make_new_verts();
    // All rings are alike at first, so a distinct last point is needed to show that the end of the
    // array is copied.
    v.back() = dvec2(0.1, 0.2);
    std::vector<float> f;
    snake_body_floats(v, f);
    // Two points of two floats for each of the 73 rings.
    ASSERT_EQ(f.size(), 4u * 73);
    EXPECT_EQ(f[0], 0.667f);
    EXPECT_EQ(f[1], 0.52f);
    EXPECT_EQ(f[f.size() - 2], 0.1f);
    EXPECT_EQ(f[f.size() - 1], 0.2f);
    const float* before = f.data();
    snake_body_floats(v, f);
    EXPECT_EQ(f.data(), before);  // the buffer is reused
}

TEST(SnakeGeometry, HemisphereOfThirtyPoints)
{
    const hemisphere_data h = get_hemisphere_data(30, false);
    ASSERT_EQ(h.verts.size(), 60u);
    ASSERT_EQ(h.inds.size(), 84u);
    EXPECT_NEAR(h.verts[0], 0, 1e-7);
    EXPECT_EQ(h.verts[1], -1.0f);
    EXPECT_NEAR(h.verts[58], 0, 1e-7);
    EXPECT_EQ(h.verts[59], 1.0f);
    // Thirty points leave 29 gaps over the half turn from -pi/2 to pi/2. Point 14 has its
    // coordinates at 28 and 29.
    const double a14 = pi * 14 / 29 - pi / 2;
    EXPECT_FLOAT_EQ(h.verts[28], static_cast<float>(std::cos(a14)));
    EXPECT_FLOAT_EQ(h.verts[29], static_cast<float>(std::sin(a14)));
    // The triangles form a fan around the last point, 29. Thirty points give 28 of them, hence 84
    // indices.
    EXPECT_EQ(std::vector<uint16_t>(h.inds.begin(), h.inds.begin() + 3), (std::vector<uint16_t>{29, 0, 1}));
    EXPECT_EQ(std::vector<uint16_t>(h.inds.end() - 3, h.inds.end()), (std::vector<uint16_t>{29, 27, 28}));
    for (std::size_t i = 0; i < 30; ++i)
        EXPECT_GE(h.verts[2 * i], -1e-7f) << "bulges toward +x";
}

TEST(SnakeGeometry, HemisphereSmallAndFlipped)
{
    const hemisphere_data h = get_hemisphere_data(3, false);
    const float want[] = {0, -1, 1, 0, 0, 1};
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(h.verts[i], want[i], 1e-7) << i;
    EXPECT_EQ(h.inds, (std::vector<uint16_t>{2, 0, 1}));

    const hemisphere_data f = get_hemisphere_data(3, true);
    // Both coordinates change sign, which is a half turn and not a mirror image, so the same
    // indices keep their winding.
    const float want_flipped[] = {0, 1, -1, 0, 0, -1};
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(f.verts[i], want_flipped[i], 1e-7) << i;

    // Two points span no triangle. A single point is refused, as it leaves no gap to divide the
    // half turn by.
    EXPECT_TRUE(get_hemisphere_data(2, false).inds.empty());
    EXPECT_THROW(get_hemisphere_data(1, false), std::invalid_argument);
}

TEST(SnakeGeometry, AppleBounds)
{
    // The largest value a draw from the range 0 up to but excluding 1 can have.
    const double below_one = std::nextafter(1.0, 0.0);
    EXPECT_EQ(apple_position(0, 0), dvec2(1.333 * 0.025, 0.025));
    expect_near(apple_position(0, 0), dvec2(0.033325, 0.025), "low corner");
    const dvec2 high = apple_position(below_one, below_one);
    // The margin is 2.5 percent on each side: 1.333 * 0.975 = 1.299675. The limit itself is not
    // reached.
    EXPECT_LT(high[0], 1.299675);
    EXPECT_LT(high[1], 0.975);
    expect_near(high, dvec2(1.299675, 0.975), "high corner", 1e-15);
    EXPECT_EQ(apple_box(dvec2(0.5, 0.5)),
              (quad{dvec2(0.48, 0.48), dvec2(0.52, 0.48), dvec2(0.52, 0.52), dvec2(0.48, 0.52)}));
}

TEST(SnakeGeometry, RandomSourceMatchesTheReferenceGenerator)
{
    // The published first outputs of the 32-bit permuted congruential
    // generator for seed 42, stream 54.
    random_source r = make_random(42, 54);
    const uint32_t want[] = {0xa15c02b7, 0x7b47f409, 0xba1d3330, 0x83d2f293, 0xbfa4784b, 0xcbed606e};
    for (uint32_t w : want)
        EXPECT_EQ(r.next_u32(), w);
}

TEST(SnakeGeometry, FirstApplesArePinned)
{
    random_source rng = make_random(666, 1);
    // Taken in order from one generator, so a change in how many numbers a roll draws, or in their
    // order, shows up here.
    const dvec2 want[] = {
        dvec2(0.9169013835432905, 0.29874088260315423),
        dvec2(0.6576518153909833, 0.7018593883919112),
        dvec2(0.770338800290945, 0.8768357645716605),
    };
    for (const dvec2& w : want)
        EXPECT_EQ(roll_apple(rng), w);
}

TEST(SnakeGeometry, DrawsStayInTheUnitInterval)
{
    random_source rng = make_random(666, 1);
    for (int i = 0; i < 100000; ++i) {
        const double d = rng.next_double();
        ASSERT_GE(d, 0.0);
        // Strictly below 1, which apple_position relies on to stay under its upper limits.
        ASSERT_LT(d, 1.0);
    }
}

}  // namespace
