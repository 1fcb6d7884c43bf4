/*
 * Checks a separating-axis collision test for convex polygons, from the whole answer down to its
 * helpers. A table drives the full test in both argument orders, and the later tests call the edge
 * walk, the half-plane check and the last-vertex helper directly. Touching counts as no collision
 * throughout.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sat2d.h"

namespace {

using poly = std::vector<dvec2>;

// Vertices run counter-clockwise with y up, starting at the lower left corner, so the closing edge
// goes from the upper left back to the start.
poly square(double x0, double y0, double side)
{
    return {dvec2(x0, y0), dvec2(x0 + side, y0), dvec2(x0 + side, y0 + side), dvec2(x0, y0 + side)};
}

TEST(Sat2d, CollisionTable)
{
    struct Case {
        const char* what;
        poly a, b;
        bool collide;
    };
    const poly unit = square(0, 0, 1);
    // In the diagonal case the x and y ranges overlap, but the triangle's long edge lies on x + y
    // = 1 and the square's nearest corner sums to 1.2.
    const Case cases[] = {
        {"identical squares", unit, unit, true},
        {"nested square", unit, square(0.25, 0.25, 0.5), true},
        {"overlapping corner", unit, square(0.9, 0.9, 1), true},
        {"touching along an edge", unit, square(1, 0, 1), false},
        {"touching at a corner", unit, square(1, 1, 1), false},
        {"apart", unit, square(3, 0, 1), false},
        {"separated only by a diagonal axis",
         {dvec2(0, 0), dvec2(1, 0), dvec2(0, 1)}, square(0.6, 0.6, 1), false},
        {"triangle inside square", unit, {dvec2(0.2, 0.2), dvec2(0.8, 0.2), dvec2(0.5, 0.8)}, true},
        {"zero-length edge never collides",
         {dvec2(0, 0), dvec2(0, 0), dvec2(1, 1), dvec2(0, 1)}, unit, false},
        {"fully degenerate polygon", {dvec2(0.5, 0.5), dvec2(0.5, 0.5)}, unit, false},
        {"clockwise input misses an overlap",
         {dvec2(0, 0), dvec2(0, 1), dvec2(1, 1), dvec2(1, 0)}, square(0.5, 0.5, 1), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(convex_sat_collision(c.a, c.b), c.collide) << c.what;
        EXPECT_EQ(convex_sat_collision(c.b, c.a), c.collide) << c.what << " (swapped)";
    }
}

TEST(Sat2d, EdgeWalkStartsWithTheClosingEdge)
{
    // Only the closing edge (0,1) -> (0,0) of a separates it from other.
    const poly a = square(0, 0, 1);
    const poly other = square(-2, 0, 1);
    EXPECT_TRUE(sat_seperated_iter(take_last(a), a, other));
    // Starting at the first vertex and skipping it in the span leaves out the closing edge, so no
    // separation is found.
    EXPECT_FALSE(sat_seperated_iter(a.front(), std::span<const dvec2>(a).subspan(1), other));
    EXPECT_FALSE(sat_seperated_iter(a.front(), std::span<const dvec2>(), other));
}

TEST(Sat2d, AllOutsideAxisCountsTheLineAsOutside)
{
    const poly pts = {dvec2(1, 0), dvec2(2, 5)};
    // Along (1, 0) the points project to 1 and 2. A limit of 1 admits both, 1.5 excludes the
    // first, and an empty set passes at any limit.
    EXPECT_TRUE(all_outside_axis(1, 0, 1, pts));
    EXPECT_FALSE(all_outside_axis(1, 0, 1.5, pts));
    EXPECT_TRUE(all_outside_axis(1, 0, 1e9, {}));
}

TEST(Sat2d, TakeLast)
{
    const poly one = {dvec2(4, 5)};
    EXPECT_EQ(take_last(one), dvec2(4, 5));
    EXPECT_EQ(take_last(square(0, 0, 1)), dvec2(0, 1));
    EXPECT_THROW(take_last({}), std::invalid_argument);
}

}  // namespace
