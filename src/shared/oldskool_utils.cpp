// The array-argument forms of the drawing layer's calls, and the transforms,
// each built with the matrix builders and multiplied onto the current
// matrix.
#include <cstring>

#include "oldskool_graphics.h"

namespace {

vec3 to_vec3(const float* v)
{
    return vec3{{v[0], v[1], v[2]}};
}

vec3 to_vec3(const double* v)
{
    return vec3{{(float)v[0], (float)v[1], (float)v[2]}};
}

mat4 to_mat4(const float* m)
{
    mat4 r;
    memcpy(&r, m, sizeof r);
    return r;
}

}  // namespace

extern "C" void osVertex4fv(OldskoolContext* k, const float* v)
{
    osVertex4(k, vec4{{v[0], v[1], v[2], v[3]}});
}

extern "C" void osVertex3fv(OldskoolContext* k, const float* v)
{
    osVertex3(k, to_vec3(v));
}

extern "C" void osVertex2fv(OldskoolContext* k, const float* v)
{
    osVertex2(k, vec2{{v[0], v[1]}});
}

// What osColor4 does with the four floats, copied in one piece: the vertices
// that follow read the colour whole, and a read that spans the two halves in
// which a vec4 argument arrives would wait for both stores to reach the
// cache instead of taking the value straight from the store.
extern "C" void osColor4fv(OldskoolContext* k, const float* v)
{
    memcpy(&k->active_color, v, sizeof k->active_color);
}

extern "C" void osColor3fv(OldskoolContext* k, const float* v)
{
    osColor3(k, to_vec3(v));
}

extern "C" void osTexCoord2fv(OldskoolContext* k, const float* v)
{
    osTexCoord2(k, vec2{{v[0], v[1]}});
}

extern "C" void osClearColor4fv(OldskoolContext* k, const float* color)
{
    osClearColor(k, vec4{{color[0], color[1], color[2], color[3]}});
}

extern "C" void osLoadIdentity(OldskoolContext* k)
{
    osLoadMatrix(k, mat4_id());
}

extern "C" void osLoadMatrix16fv(OldskoolContext* k, const float* m)
{
    osLoadMatrix(k, to_mat4(m));
}

extern "C" void osLoadTransposeMatrix16fv(OldskoolContext* k, const float* m)
{
    osLoadMatrix(k, mat4_transpose(to_mat4(m)));
}

extern "C" void osMultMatrix16fv(OldskoolContext* k, const float* m)
{
    osMultMatrix(k, to_mat4(m));
}

extern "C" void osMultTransposeMatrix16fv(OldskoolContext* k, const float* m)
{
    osMultMatrix(k, mat4_transpose(to_mat4(m)));
}

extern "C" void osVulkanSquish(OldskoolContext* k)
{
    const mat4 squish = {{
        {{1.0f, 0.0f, 0.0f, 0.0f}},
        {{0.0f, -1.0f, 0.0f, 0.0f}},
        {{0.0f, 0.0f, 0.5f, 0.0f}},
        {{0.0f, 0.0f, 0.5f, 1.0f}},
    }};
    osMultMatrix(k, squish);
}

extern "C" void osFrustum(OldskoolContext* k, float l, float r, float b, float t, float n, float f)
{
    osMultMatrix(k, mat4_frustum(l, r, b, t, n, f));
}

extern "C" void osPerspective(OldskoolContext* k, float aspect, float vfov, float n, float f)
{
    osMultMatrix(k, mat4_perspective(aspect, vfov, n, f));
}

extern "C" void osReversePerspectiveIdeal(OldskoolContext* k, float aspect, float vfov, float n)
{
    osMultMatrix(k, mat4_reversePerspectiveIdeal(aspect, vfov, n));
}

extern "C" void osOrtho(OldskoolContext* k, float l, float r, float b, float t, float n, float f)
{
    osMultMatrix(k, mat4_ortho(l, r, b, t, n, f));
}

extern "C" void osRotate3fv(OldskoolContext* k, float angle, const float* axis)
{
    osMultMatrix(k, quat_toMat4(quat_rotateAxis(to_vec3(axis), angle)));
}

extern "C" void osRotate3dv(OldskoolContext* k, double angle, const double* axis)
{
    osMultMatrix(k, quat_toMat4(quat_rotateAxis(to_vec3(axis), (float)angle)));
}

extern "C" void osScale3fv(OldskoolContext* k, const float* scale)
{
    osMultMatrix(k, mat4_scale(to_vec3(scale)));
}

extern "C" void osScale3dv(OldskoolContext* k, const double* scale)
{
    osMultMatrix(k, mat4_scale(to_vec3(scale)));
}

extern "C" void osTranslate3fv(OldskoolContext* k, const float* translate)
{
    osMultMatrix(k, mat4_translate(to_vec3(translate)));
}

extern "C" void osTranslate3dv(OldskoolContext* k, const double* translate)
{
    osMultMatrix(k, mat4_translate(to_vec3(translate)));
}
