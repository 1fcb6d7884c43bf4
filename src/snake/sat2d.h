// Overlap of convex polygons by the separating-axis test on edge normals.
//
// Polygons are corners in counter-clockwise order, the first not repeated.
// Touching polygons (sharing only an edge or a corner) do not overlap, and a
// polygon with two equal consecutive corners overlaps nothing: its zero
// normal counts every point as outside.
#pragma once

#include <span>

#include "vec.h"

// The last corner of a non-empty polygon.
const dvec2& take_last(std::span<const dvec2> points);

// True when every point p has nx * p.x + ny * p.y >= c.
bool all_outside_axis(double nx, double ny, double c, std::span<const dvec2> points);

// True when one of the edges prev -> points[0], points[0] -> points[1], ...
// has all of other on its outer side.
bool sat_seperated_iter(const dvec2& prev, std::span<const dvec2> points, std::span<const dvec2> other);

// True when no edge of a or b separates them.
bool convex_sat_collision(std::span<const dvec2> a, std::span<const dvec2> b);
