/*
 * Checks the double-precision vector helpers on small inputs whose answers are worked out by hand.
 * The comparisons are exact, with no tolerance, so a change in rounding or evaluation order inside
 * a helper can fail a test. Two tests depend on that: one pins how a subtraction groups its terms,
 * the other the order in which a map calls its function.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "vec.h"

namespace {

TEST(Vec, ConstructorsFillAndConvertToDouble)
{
    EXPECT_EQ(dvec2(), dvec2(0.0, 0.0));
    EXPECT_EQ(dvec2(3.0), dvec2(3, 3));
    EXPECT_EQ(dvec3(1.0), dvec3(1, 1, 1));
    const dvec2 from_ints(1, 2);
    EXPECT_EQ(from_ints[0], 1.0);
    EXPECT_EQ(from_ints[1], 2.0);
    dvec3 v(1, 2, 3);
    v[2] = 7;
    EXPECT_EQ(v, dvec3(1, 2, 7));
}

TEST(Vec, ArithmeticTable)
{
    struct Case {
        const char* what;
        dvec2 got, want;
    };
    // Each result is computed while the table is built, and the loop below only compares. In the
    // operator row, (1,2) + (3,4) is (4,6), and taking away 2 * (1,1) leaves (2,4).
    const Case cases[] = {
        {"empty sum is zero", dvec2_add(), dvec2(0, 0)},
        {"one-term sum is the term", dvec2_add(dvec2(1.5, -2)), dvec2(1.5, -2)},
        {"three-term sum", dvec2_add(dvec2(1, 2), dvec2(3, 4), dvec2(5, 6)), dvec2(9, 12)},
        {"negation", dvec2_sub(dvec2(1, 2)), dvec2(-1, -2)},
        {"difference", dvec2_sub(dvec2(5, 5), dvec2(1, 2)), dvec2(4, 3)},
        {"difference of three", dvec2_sub(dvec2(5, 5), dvec2(1, 2), dvec2(1, 1)), dvec2(3, 2)},
        {"difference of four", dvec2_sub(dvec2(5, 5), dvec2(1, 2), dvec2(1, 1), dvec2(1, 1)), dvec2(2, 1)},
        {"scale from the left", dvec2_mul(2, dvec2(1, 3)), dvec2(2, 6)},
        {"scale from the right", dvec2_mul(dvec2(1, 3), 2), dvec2(2, 6)},
        {"component-wise product", dvec2_mul(dvec2(1, 3), dvec2(2, 4)), dvec2(2, 12)},
        {"operators agree", dvec2(1, 2) + dvec2(3, 4) - 2.0 * dvec2(1, 1), dvec2(2, 4)},
        {"map of two", dvec2_map([](double a, double b) { return a / b; }, dvec2(1, 9), dvec2(2, 3)), dvec2(0.5, 3)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(dvec3_add(dvec3(1, 2, 3), dvec3(1, 1, 1)), dvec3(2, 3, 4));
    EXPECT_EQ(dvec3_mul(dvec3(1, 2, 3), 2), dvec3(2, 4, 6));
}

TEST(Vec, SubtractionSumsTheRestBeforeNegating)
{
    // Subtracting 0.6e-16 twice from 1 rounds down two ulps; subtracting
    // their sum once rounds down only one.
    volatile double tiny = 0.6e-16;
    // Doubles just below 1 are about 1.11e-16 apart. 0.6e-16 is over half a step, so each separate
    // subtraction drops a whole step, while the sum 1.2e-16 is nearest to one.
    const dvec2 r = dvec2_sub(dvec2(1.0, 1.0), dvec2(tiny, 0), dvec2(tiny, 0));
    EXPECT_EQ(r[0], 1.0 - 2 * tiny);
    EXPECT_NE(r[0], (1.0 - tiny) - tiny);
}

TEST(Vec, MapVisitsComponentsInOrder)
{
    int calls = 0;
    int order[3] = {};
    // The distinct inputs 7, 8 and 9 make a swapped visit show up in the recorded order.
    dvec3_map([&](double x) { order[calls++] = static_cast<int>(x); return x; }, dvec3(7, 8, 9));
    EXPECT_EQ(order[0], 7);
    EXPECT_EQ(order[1], 8);
    EXPECT_EQ(order[2], 9);
}

TEST(Vec, ToFloatArraysRoundToNearest)
{
    const auto v = dvec2_to_vec2(dvec2(0.1, 0.2));
    EXPECT_EQ(v[0], 0.1f);
    EXPECT_EQ(v[1], 0.2f);
    // 1e-50 lies below the smallest positive float, about 1.4e-45, so it becomes zero.
    const auto w = dvec3_to_vec3(dvec3(1e-50, 1.0 / 3, -2.5));
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_EQ(w[1], static_cast<float>(1.0 / 3));
    EXPECT_EQ(w[2], -2.5f);
}

}  // namespace
