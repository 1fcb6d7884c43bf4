/*
 * Builds and combines 4x4 transforms from values passed in and returned by copy, with no shared
 * state. The builders pass from_cols one braced group per column, so the source reads as the
 * transpose of the usual written matrix. Matrix products reduce to mat4_mul_vec4, and a rotation
 * goes from axis and angle through a quaternion to a matrix.
 */
#include "vector_math.h"

#include <cmath>

// Every entry is evaluated in single precision, in the order written, so
// that a matrix comes out bit for bit the same on every build; only the
// rotation's sine and cosine go through double (see quat_rotateAxis).

namespace {

mat4 from_cols(vec4 c0, vec4 c1, vec4 c2, vec4 c3)
{
    return mat4{{c0, c1, c2, c3}};
}

}  // namespace

extern "C" {

mat4 mat4_id(void)
{
    return from_cols({{1, 0, 0, 0}}, {{0, 1, 0, 0}}, {{0, 0, 1, 0}}, {{0, 0, 0, 1}});
}

vec4 mat4_mul_vec4(mat4 m, vec4 v)
{
    vec4 out{};
    for (int r = 0; r < 4; ++r) {
        out.data[r] = m.cols[0].data[r] * v.data[0] + m.cols[1].data[r] * v.data[1] +
                      m.cols[2].data[r] * v.data[2] + m.cols[3].data[r] * v.data[3];
    }
    return out;
}

mat4 mat4_mul(mat4 a, mat4 b)
{
    // Left uninitialised because the loop assigns all four columns.
    mat4 out;
    for (int c = 0; c < 4; ++c)
        out.cols[c] = mat4_mul_vec4(a, b.cols[c]);
    return out;
}

mat4 mat4_transpose(mat4 m)
{
    mat4 out;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            out.cols[c].data[r] = m.cols[r].data[c];
    return out;
}

// The -1 in the third column copies -z into w for the perspective divide. At z = -n, clip z is -n
// and w is n, giving depth -1; at z = -f the depth is 1. Equal l and r, b and t, or n and f divide
// by zero.
mat4 mat4_frustum(float l, float r, float b, float t, float n, float f)
{
    return from_cols({{2 * n / (r - l), 0, 0, 0}},
                     {{0, 2 * n / (t - b), 0, 0}},
                     {{(l + r) / (r - l), (b + t) / (t - b), (n + f) / (n - f), -1}},
                     {{0, 0, 2 * n * f / (n - f), 0}});
}

mat4 mat4_perspective(float aspect, float vfov, float n, float f)
{
    const float tb = std::tan(vfov * 0.5f);
    return from_cols({{(1 / tb) / aspect, 0, 0, 0}},
                     {{0, 1 / tb, 0, 0}},
                     {{0, 0, (n + f) / (n - f), -1}},
                     {{0, 0, 2 * n * f / (n - f), 0}});
}

mat4 mat4_reversePerspectiveIdeal(float aspect, float vfov, float n)
{
    const float tb = std::tan(vfov * 0.5f);
    // Clip z is the constant n and w is -z, so depth is n / -z: 1 at z = -n, 0.5 at z = -2n.
    return from_cols({{(1 / tb) / aspect, 0, 0, 0}},
                     {{0, 1 / tb, 0, 0}},
                     {{0, 0, 0, -1}},
                     {{0, 0, n, 0}});
}

mat4 mat4_ortho(float l, float r, float b, float t, float n, float f)
{
    // The last row stays 0, 0, 0, 1, so w is unchanged and depth is linear in z.
    return from_cols({{2 / (r - l), 0, 0, 0}},
                     {{0, 2 / (t - b), 0, 0}},
                     {{0, 0, 2 / (n - f), 0}},
                     {{(l + r) / (l - r), (b + t) / (b - t), (n + f) / (n - f), 1}});
}

mat4 mat4_scale(vec3 s)
{
    return from_cols({{s.data[0], 0, 0, 0}}, {{0, s.data[1], 0, 0}}, {{0, 0, s.data[2], 0}},
                     {{0, 0, 0, 1}});
}

mat4 mat4_translate(vec3 t)
{
    mat4 m = mat4_id();
    m.cols[3] = vec4{{t.data[0], t.data[1], t.data[2], 1}};
    return m;
}

quat quat_rotateAxis(vec3 axis, float angle)
{
    // The half angle is a float; its sine and cosine are taken in double
    // and rounded once, which keeps them correctly rounded.
    const float half = angle * 0.5f;
    const float s = static_cast<float>(std::sin(static_cast<double>(half)));
    const float c = static_cast<float>(std::cos(static_cast<double>(half)));
    return quat{{{axis.data[0] * s, axis.data[1] * s, axis.data[2] * s, c}}};
}

// A non-unit q scales all entries by |q|^2, the last included, so dividing by w cancels the scale
// for points.
mat4 quat_toMat4(quat q)
{
    const float x = q.v.data[0], y = q.v.data[1], z = q.v.data[2], w = q.v.data[3];
    return from_cols({{w * w + x * x - y * y - z * z, 2 * (x * y + w * z), 2 * (x * z - w * y), 0}},
                     {{2 * (x * y - w * z), w * w - x * x + y * y - z * z, 2 * (y * z + w * x), 0}},
                     {{2 * (x * z + w * y), 2 * (y * z - w * x), w * w - x * x - y * y + z * z, 0}},
                     {{0, 0, 0, w * w + x * x + y * y + z * z}});
}

}  // extern "C"
