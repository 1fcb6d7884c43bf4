// The immediate-mode drawing layer: begin/vertex/end, client arrays, a
// matrix stack and text from a font texture, in the manner of the old
// fixed-function graphics APIs.
//
// Nothing reaches the device while a frame is drawn. Vertices go into one
// growing array per frame, indices into another, and state changes and
// draws into a command list; osSubmit uploads the two arrays into the GPU
// buffer pair of the frame's parity and replays the commands through one
// built-in pipeline.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "export.h"
#include "oldskool_graphics_basic.h"
#include "tessel_graphics_basic.h"
#include "vector_math.h"

#ifdef __cplusplus
extern "C" {
#endif

// Client-array slots.
enum {
    OS_VERTEX = 0,
    OS_COLOR = 1,
    OS_TEXCOORD = 2,
    OS_NUM_ARRAYS = 3,
};

// Recorded command types.
enum {
    OS_DRAW_ARRAYS = 0,
    OS_DRAW_ELEMENTS = 1,
    OS_PUSHMAT = 2,
    OS_BIND_SET = 3,
    OS_CLEARCOLOR = 4,
    OS_CLEARDEPTH = 5,
};

// One vertex, and the layout of the GPU vertex buffer: 40 bytes, packed.
typedef struct OldskoolVert {
    vec4 pos;
    vec4 color;  // multiplied by the texture sample
    vec2 texcoord;
} OldskoolVert;

// A client array. The layer keeps its own packed copy of the caller's data.
typedef struct OldskoolArray {
    int vector_width;  // components per element, 1 to 4
    int type;          // OS_FLOAT for a set array
    int count;
    int stride;  // vector_width * 4 for the layer's copies
    void* data;  // the layer's copy; null while the array is not set
    int offset;  // byte offset of element 0 in data; 0 for the layer's copies
} OldskoolArray;

// OS_DRAW_ARRAYS: start is a position in the frame's vertex array;
// OS_DRAW_ELEMENTS: start is a position in the frame's index array.
typedef struct OldskoolDraw {
    int prim;
    int start;
    int count;
} OldskoolDraw;

typedef struct OldskoolCmd {
    int type;
    union {
        OldskoolDraw draw;
        mat4 matrix;     // OS_PUSHMAT
        vec4 clearcolor;  // OS_CLEARCOLOR; OS_CLEARDEPTH repeats the depth 4 times
        TGImage image;    // OS_BIND_SET
    };
} OldskoolCmd;

struct OldskoolContext {
    int state;  // OS_IDLE or the primitive type of the open osBegin
    bool parity;  // flipped by every osReset
    int start;    // first vertex of the open osBegin
    vec4 active_color;
    vec2 active_texcoord;

    int numverts;
    size_t vertsize;  // capacity in bytes
    OldskoolVert* verts;
    int numinds;
    size_t indsize;
    uint32_t* inds;  // absolute positions in verts

    bool arrays_changed;  // a client array was set since they were last copied into verts
    OldskoolArray arrays[OS_NUM_ARRAYS];
    int uploaded_array_start;  // where in verts the client arrays were last copied
    int uploaded_array_count;

    int numcmds;
    size_t cmdsize;
    OldskoolCmd* cmds;

    mat4 lastmat;  // last matrix recorded this frame; all bits set at frame start
    int nummats;   // stack depth, at least 1; the top is the current matrix
    size_t matsize;
    mat4* matstack;

    TGWindow* wind;  // not owned
    size_t vertmem[2];  // byte size of vertbuf, per parity
    TGBuffer vertbuf[2];
    size_t indmem[2];
    TGBuffer indbuf[2];
    TGPipeline triangle_pipe;
    TGImage white;  // 1 x 1 opaque white
    TGImage font;   // from "font.dds" (osCreate) or the path given to osCreateWithFont
    TGImage image;  // texture of the next draw
    TGImage last_image;  // last texture recorded this frame; null at frame start

    // Blocks behind the client-array copies. They outlive the copies: an
    // array dropped by osReset or cleared gives its data pointer up but the
    // block stays here, so a game that sets its arrays every frame reuses
    // the same memory instead of allocating again.
    float* arraystore[OS_NUM_ARRAYS];
    size_t arraystoresize[OS_NUM_ARRAYS];  // bytes
};

// --- Context and submission ---------------------------------------------------
// Reads "font.dds" from the first of these places that has anything by that
// name: the working directory, the directory of the running program, and
// the installed data directory beside it (<dir>/../share/snake_platform,
// where the package installs font.dds, for a program in <prefix>/bin).
// Null, after one line on standard error, when a device object cannot be
// made, when none of the places has "font.dds" (the line names each place)
// or when the file found is not a font: it must be a regular file of at
// most 1 MiB (anything else is refused unread) holding a 576 x 64 BGRA8
// DDS image of one layer and at most 7 mip levels. Nothing is left behind.
// The new context is ready to draw, with the white texture bound.
SNAKE_API OldskoolContext* osCreate(TGWindow* wind);
// osCreate with the font read from `font_path` alone, in place of the
// search for "font.dds"; the line on a missing or bad font names that path.
SNAKE_API OldskoolContext* osCreateWithFont(TGWindow* wind, const char* font_path);
SNAKE_API void osDestroy(OldskoolContext* k);
SNAKE_API void osReset(OldskoolContext* k);
// Inside the render pass of the frame whose slot `parity` names.
SNAKE_API void osSubmit(OldskoolContext* k, TGCmdBuf _cmdbuf, bool parity);
SNAKE_API void osClearColor(OldskoolContext* k, vec4 color);
SNAKE_API void osClearColor4fv(OldskoolContext* k, const float* color);
SNAKE_API void osClearDepth(OldskoolContext* k, float depth);
// The texture of the draws that follow. TG_NULL_HANDLE names no texture:
// a draw made while it is bound stops at an assertion.
SNAKE_API void osBindTexture(OldskoolContext* k, TGImage image);

// --- Primitives and client arrays ---------------------------------------------
SNAKE_API void osBegin(OldskoolContext* k, int primtype);
SNAKE_API void osEnd(OldskoolContext* k);
SNAKE_API void osVertex4(OldskoolContext* k, vec4 v);
SNAKE_API void osVertex3(OldskoolContext* k, vec3 v);
SNAKE_API void osVertex2(OldskoolContext* k, vec2 v);
SNAKE_API void osColor4(OldskoolContext* k, vec4 v);
SNAKE_API void osColor3(OldskoolContext* k, vec3 v);
SNAKE_API void osTexCoord2(OldskoolContext* k, vec2 v);
SNAKE_API void osVertex4fv(OldskoolContext* k, const float* v);
SNAKE_API void osVertex3fv(OldskoolContext* k, const float* v);
SNAKE_API void osVertex2fv(OldskoolContext* k, const float* v);
SNAKE_API void osColor4fv(OldskoolContext* k, const float* v);
SNAKE_API void osColor3fv(OldskoolContext* k, const float* v);
SNAKE_API void osTexCoord2fv(OldskoolContext* k, const float* v);
// stride 0 means packed. The data is copied; the caller's memory may be
// reused at once. count 0 with null data clears the slot.
SNAKE_API int osAttribPointer(OldskoolContext* k, int array, int vector_width, int type, int count,
                              int stride, const void* _data, int offset);
SNAKE_API int osVertexPointer(OldskoolContext* k, int vector_width, int type, int count, int stride,
                              const void* data, int offset);
SNAKE_API int osColorPointer(OldskoolContext* k, int vector_width, int type, int count, int stride,
                             const void* data, int offset);
SNAKE_API int osTexCoordPointer(OldskoolContext* k, int vector_width, int type, int count,
                                int stride, const void* data, int offset);
// start counts elements of the client arrays.
SNAKE_API int osDrawArrays(OldskoolContext* k, int mode, int start, int count);
// Indices refer to elements of the client arrays.
SNAKE_API int osDrawElements(OldskoolContext* k, int mode, int count, int type, const void* buf);

// --- Text ---------------------------------------------------------------------
// One line from the font texture, 9 x 16 units per character, (v[0], v[1])
// the top-left corner of the first one. Every byte, including a space or a
// line end, draws its own cell and advances the pen by 9. The corners of a
// cell take the texture coordinates of the centres of its corner texels,
// half a texel in from the cell's edges: pixels up to half a unit beyond
// the cell (shaded there under multisampling) still read the cell's own
// texels, so no part of a neighbouring glyph shows at any scale of 1 or more.
SNAKE_API void osDrawText2fv(OldskoolContext* osk, const char* text, const float* v);

// --- Matrix stack and transforms ------------------------------------------------
// Each transform multiplies onto the current matrix from the right, so the
// last one given acts on the vertex first.
SNAKE_API void osLoadMatrix(OldskoolContext* k, mat4 m);
SNAKE_API void osMultMatrix(OldskoolContext* k, mat4 m);
SNAKE_API void osPushMatrix(OldskoolContext* k);
SNAKE_API void osPopMatrix(OldskoolContext* k);
SNAKE_API void osLoadIdentity(OldskoolContext* k);
SNAKE_API void osLoadMatrix16fv(OldskoolContext* k, const float* m);
SNAKE_API void osLoadTransposeMatrix16fv(OldskoolContext* k, const float* m);
SNAKE_API void osMultMatrix16fv(OldskoolContext* k, const float* m);
SNAKE_API void osMultTransposeMatrix16fv(OldskoolContext* k, const float* m);
// Turns the y-up, depth -1..1 clip convention of the projections into the
// device's y-down, depth 0..1; give it before the projection.
SNAKE_API void osVulkanSquish(OldskoolContext* k);
SNAKE_API void osFrustum(OldskoolContext* k, float l, float r, float b, float t, float n, float f);
SNAKE_API void osPerspective(OldskoolContext* k, float aspect, float vfov, float n, float f);
SNAKE_API void osReversePerspectiveIdeal(OldskoolContext* k, float aspect, float vfov, float n);
SNAKE_API void osOrtho(OldskoolContext* k, float l, float r, float b, float t, float n, float f);
SNAKE_API void osRotate3fv(OldskoolContext* k, float angle, const float* axis);
SNAKE_API void osRotate3dv(OldskoolContext* k, double angle, const double* axis);
SNAKE_API void osScale3fv(OldskoolContext* k, const float* scale);
SNAKE_API void osScale3dv(OldskoolContext* k, const double* scale);
SNAKE_API void osTranslate3fv(OldskoolContext* k, const float* translate);
SNAKE_API void osTranslate3dv(OldskoolContext* k, const double* translate);

// --- Internal to the layer --------------------------------------------------------
// Record the current matrix / bound texture if it differs from the last one
// recorded this frame.
void osUploadMatrix(OldskoolContext* k);
void osUploadDescriptors(OldskoolContext* k);
// Copies the set client arrays into the frame's vertex array.
void osUploadArrays(OldskoolContext* k);
// Grows the GPU buffers of `parity` to what the frame needs; false when a
// buffer could not be made.
bool osAllocGpu(OldskoolContext* k, bool parity);
// Bytes of a GPU buffer for `count` elements: the next power of two, and 4
// for an empty frame, so that every buffer exists.
size_t osGpuBufferBytes(int count, size_t elemsize);

// The context record with its starting values and no device objects: what
// osCreate has before it reaches the device. Recording works on it (for
// tests of the command list); osSubmit needs a context from osCreate.
// Release with osFreeContextRecord.
OldskoolContext* osCreateContextRecord(TGWindow* wind);
void osFreeContextRecord(OldskoolContext* k);

#ifdef __cplusplus
}
#endif
