// Single-precision vector and matrix records for the drawing layer, and
// the builders of the usual transform matrices. Matrices are column-major
// with column vectors: element (row r, column c) is cols[c].data[r], and a
// point transforms as M x v. Usable from C and C++.
#pragma once

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vec2 {
    float data[2];
} vec2;

typedef struct vec3 {
    float data[3];
} vec3;

typedef struct vec4 {
    float data[4];
} vec4;

typedef struct mat4 {
    vec4 cols[4];
} mat4;

// x, y, z, w in v.data[0..3].
typedef struct quat {
    vec4 v;
} quat;

SNAKE_API mat4 mat4_id(void);
// a x b: column j of the result is a x (column j of b), so b acts first.
SNAKE_API mat4 mat4_mul(mat4 a, mat4 b);
SNAKE_API vec4 mat4_mul_vec4(mat4 m, vec4 v);
SNAKE_API mat4 mat4_transpose(mat4 m);

// The projections below follow the y-up, depth -1..1 clip convention with
// the eye looking down -z; n and f are positive distances.
SNAKE_API mat4 mat4_frustum(float l, float r, float b, float t, float n, float f);
// vfov is the full vertical field of view in radians, aspect width / height.
SNAKE_API mat4 mat4_perspective(float aspect, float vfov, float n, float f);
// Infinite far plane with reversed depth: 1 at the near plane, falling
// toward 0 with distance.
SNAKE_API mat4 mat4_reversePerspectiveIdeal(float aspect, float vfov, float n);
SNAKE_API mat4 mat4_ortho(float l, float r, float b, float t, float n, float f);
SNAKE_API mat4 mat4_scale(vec3 s);
SNAKE_API mat4 mat4_translate(vec3 t);

// (axis * sin(angle/2), cos(angle/2)). The axis is taken as given, not
// normalised: only a unit axis gives a pure rotation.
SNAKE_API quat quat_rotateAxis(vec3 axis, float angle);
// The matrix of q applied as q v q*; its last diagonal entry is |q|^2.
SNAKE_API mat4 quat_toMat4(quat q);

#ifdef __cplusplus
}
#endif
