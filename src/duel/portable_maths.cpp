#include "portable_maths.h"

#include <cstdint>

namespace duel {
namespace {

// pi / 2 in three parts, each with few enough bits that k times it is
// exact for the k the reduction meets (Cody and Waite's method).
constexpr double pio2_1 = 1.57079632673412561417e+00;
constexpr double pio2_2 = 6.07710050650619224932e-11;
constexpr double pio2_3 = 2.02226624879595063154e-21;
constexpr double two_over_pi = 6.36619772367581382433e-01;
constexpr double pi = 3.14159265358979311600e+00;
constexpr double pio2 = 1.57079632679489655800e+00;
constexpr double pio4 = 7.85398163397448278999e-01;

// Taylor series on [-pi/4, pi/4], Horner's order.
double sin_poly(double r)
{
    const double z = r * r;
    const double p =
        -1.0 / 6 +
        z * (1.0 / 120 +
             z * (-1.0 / 5040 +
                  z * (1.0 / 362880 + z * (-1.0 / 39916800 + z * (1.0 / 6227020800.0 + z * (-1.0 / 1307674368000.0))))));
    return r + r * (z * p);
}

double cos_poly(double r)
{
    const double z = r * r;
    const double p =
        1.0 / 24 +
        z * (-1.0 / 720 +
             z * (1.0 / 40320 +
                  z * (-1.0 / 3628800 + z * (1.0 / 479001600 + z * (-1.0 / 87178291200.0 + z * (1.0 / 20922789888000.0))))));
    return (1.0 - 0.5 * z) + z * (z * p);
}

// x = k * pi / 2 + r, |r| <= about pi / 4; the quadrant k mod 4.
int reduce(double x, double& r)
{
    double kf = x * two_over_pi;
    // Round half away from zero through an integer: exact and the same
    // everywhere for the range that matters.
    const double limit = 9.0e15;
    if (kf > limit)
        kf = limit;
    if (kf < -limit)
        kf = -limit;
    const int64_t k = static_cast<int64_t>(kf < 0 ? kf - 0.5 : kf + 0.5);
    const double kd = static_cast<double>(k);
    r = ((x - kd * pio2_1) - kd * pio2_2) - kd * pio2_3;
    return static_cast<int>(k & 3);
}

// atan of t in [0, 1]: two halvings of the angle, then the series.
double atan_unit(double t)
{
    // atan(t) = 2 atan(t / (1 + sqrt(1 + t^2))), twice: |u| <= tan(pi / 16).
    const double t1 = t / (1.0 + __builtin_sqrt(1.0 + t * t));
    const double u = t1 / (1.0 + __builtin_sqrt(1.0 + t1 * t1));
    const double z = u * u;
    double p = 1.0 / 25;
    const double coefficients[] = {-1.0 / 23, 1.0 / 21, -1.0 / 19, 1.0 / 17, -1.0 / 15, 1.0 / 13,
                                   -1.0 / 11, 1.0 / 9,  -1.0 / 7,  1.0 / 5,  -1.0 / 3};
    for (double c : coefficients)
        p = c + z * p;
    return 4.0 * (u + u * (z * p));
}

}  // namespace

double portable_maths::sin(double x)
{
    if (x != x)
        return x;
    double r = 0;
    switch (reduce(x, r)) {
    case 0: return sin_poly(r);
    case 1: return cos_poly(r);
    case 2: return -sin_poly(r);
    default: return -cos_poly(r);
    }
}

double portable_maths::cos(double x)
{
    if (x != x)
        return x;
    double r = 0;
    switch (reduce(x, r)) {
    case 0: return cos_poly(r);
    case 1: return -sin_poly(r);
    case 2: return -cos_poly(r);
    default: return sin_poly(r);
    }
}

double portable_maths::atan2(double y, double x)
{
    if (x != x || y != y)
        return x + y;
    if (x == 0 && y == 0)
        return 0;
    const double ax = x < 0 ? -x : x;
    const double ay = y < 0 ? -y : y;
    // The angle of (ax, ay) in [0, pi / 2].
    double a = ay <= ax ? atan_unit(ay / ax) : pio2 - atan_unit(ax / ay);
    if (ay == ax)
        a = pio4;
    if (x < 0)
        a = pi - a;
    return y < 0 ? -a : a;
}

}  // namespace duel
