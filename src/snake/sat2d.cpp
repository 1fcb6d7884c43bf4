#include "sat2d.h"

#include <stdexcept>

const dvec2& take_last(std::span<const dvec2> points)
{
    if (points.empty())
        throw std::invalid_argument("take_last of an empty polygon");
    return points.back();
}

bool all_outside_axis(double nx, double ny, double c, std::span<const dvec2> points)
{
    for (const dvec2& r : points)
        if (nx * r[0] + ny * r[1] < c)
            return false;
    return true;
}

bool sat_seperated_iter(const dvec2& prev, std::span<const dvec2> points, std::span<const dvec2> other)
{
    const dvec2* p = &prev;
    for (const dvec2& cur : points) {
        // The edge turned clockwise: outward for a counter-clockwise polygon.
        // Built without fused multiply-add (see CMakeLists.txt): the game's
        // collision shortcut repeats these expressions and relies on equal
        // rounding.
        const double nx = cur[1] - (*p)[1];
        const double ny = (*p)[0] - cur[0];
        const double c = nx * (*p)[0] + ny * (*p)[1];
        if (all_outside_axis(nx, ny, c, other))
            return true;
        p = &cur;
    }
    return false;
}

bool convex_sat_collision(std::span<const dvec2> a, std::span<const dvec2> b)
{
    // Starting from the last corner tests the closing edge first.
    if (sat_seperated_iter(take_last(a), a, b))
        return false;
    if (sat_seperated_iter(take_last(b), b, a))
        return false;
    return true;
}
