// The full interface of the graphics device layer: pipeline descriptions,
// descriptors, dynamic rendering and image barriers. Stage, layout, access,
// aspect, compare and blend values carry Vulkan's numbering so they pass
// through unchanged; nothing here needs the Vulkan headers.
#pragma once

#include "tessel_graphics_basic.h"

#ifdef __cplusplus
extern "C" {
#endif

// As enum constants these are constant expressions in C as well as in C++, so code in either
// language can size arrays with them.
enum {
    MAX_SHADERS = 7,
    MAX_VERTEX_INPUTS = 32,
    MAX_ATTACHMENTS = 8,
};

// Being 0, this is also the type that a zeroed TGDescriptorLayout or TGDescriptor carries.
enum { TG_TEXTURE_DESCRIPTOR = 0 };

// The layer's own numbers, not Vulkan's shader stage bits (1 for vertex, 16 for fragment) and not
// the TG_STAGE_ bits below, so they must be translated before they reach Vulkan.
enum {
    TG_VERTEX_SHADER = 0,
    TG_FRAGMENT_SHADER = 1,
};

enum { TG_PER_VERTEX = 0 };

// The values combine three outcomes: less is 1, equal is 2, greater is 4. So LESS_OR_EQUAL is 1 +
// 2 = 3 and NOT_EQUAL is 1 + 4 = 5. A zeroed TGRasterizerInfo therefore asks for NEVER, not for a
// disabled test.
enum {
    TG_COMPARE_NEVER = 0,
    TG_COMPARE_LESS = 1,
    TG_COMPARE_EQUAL = 2,
    TG_COMPARE_LESS_OR_EQUAL = 3,
    TG_COMPARE_GREATER = 4,
    TG_COMPARE_NOT_EQUAL = 5,
    TG_COMPARE_GREATER_OR_EQUAL = 6,
    TG_COMPARE_ALWAYS = 7,
};

enum {
    TG_BLEND_ZERO = 0,
    TG_BLEND_ONE = 1,
    TG_BLEND_SRC_COLOR = 2,
    TG_BLEND_ONE_MINUS_SRC_COLOR = 3,
    TG_BLEND_DST_COLOR = 4,
    TG_BLEND_ONE_MINUS_DST_COLOR = 5,
    TG_BLEND_SRC_ALPHA = 6,
    TG_BLEND_ONE_MINUS_SRC_ALPHA = 7,
    TG_BLEND_DST_ALPHA = 8,
    TG_BLEND_ONE_MINUS_DST_ALPHA = 9,
};

// SUBTRACT takes the scaled destination from the scaled source, and REVERSE_SUBTRACT the other way
// round. MIN and MAX ignore the factors.
enum {
    TG_BLEND_ADD = 0,
    TG_BLEND_SUBTRACT = 1,
    TG_BLEND_REVERSE_SUBTRACT = 2,
    TG_BLEND_MIN = 3,
    TG_BLEND_MAX = 4,
};

// LOAD and STORE can share 0 because they go into different fields, load_op and store_op. Vulkan
// numbers "don't care" 2 for loading but 1 for storing, so a store_op has to be translated rather
// than cast.
enum {
    TG_ATTACHMENT_LOAD = 0,
    TG_ATTACHMENT_STORE = 0,
    TG_ATTACHMENT_CLEAR = 1,
    TG_ATTACHMENT_DONT_CARE = 2,
};

// Unlike the stage and access values, these are not Vulkan's: its resolve modes are bits, with MIN
// 4 and MAX 8. Cast unchanged, TG_RESOLVE_MAX would mean minimum there.
enum {
    TG_RESOLVE_NONE = 0,
    TG_RESOLVE_SAMPLE_ZERO = 1,
    TG_RESOLVE_AVERAGE = 2,
    TG_RESOLVE_MIN = 3,
    TG_RESOLVE_MAX = 4,
};

// Bits, to be combined with |. Both depth test stages together are 256 | 512 = 768.
enum {
    TG_STAGE_NONE = 0,
    TG_STAGE_TOP_OF_PIPE_BIT = 1,
    TG_STAGE_DRAW_INDIRECT_BIT = 2,
    TG_STAGE_VERTEX_INPUT_BIT = 4,
    TG_STAGE_VERTEX_SHADER_BIT = 8,
    TG_STAGE_TESSELLATION_CONTROL_SHADER_BIT = 16,
    TG_STAGE_TESSELLATION_EVALUATION_SHADER_BIT = 32,
    TG_STAGE_GEOMETRY_SHADER_BIT = 64,
    TG_STAGE_FRAGMENT_SHADER_BIT = 128,
    TG_STAGE_EARLY_FRAGMENT_TESTS_BIT = 256,
    TG_STAGE_LATE_FRAGMENT_TESTS_BIT = 512,
    TG_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT = 1024,
    TG_STAGE_COMPUTE_SHADER_BIT = 2048,
    TG_STAGE_TRANSFER_BIT = 4096,
    TG_STAGE_BOTTOM_OF_PIPE_BIT = 8192,
    TG_STAGE_HOST_BIT = 16384,
    TG_STAGE_ALL_GRAPHICS_BIT = 32768,
    TG_STAGE_ALL_COMMANDS_BIT = 65536,
};

// Alternatives, not bits. UNDEFINED as the old layout of a barrier allows the image's contents to
// be discarded. PRESENT_SRC comes from Vulkan's swapchain extension and lies far outside the
// others, so these values cannot index a table.
enum {
    TG_IMAGE_LAYOUT_UNDEFINED = 0,
    TG_IMAGE_LAYOUT_GENERAL = 1,
    TG_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL = 2,
    TG_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL = 3,
    TG_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL = 4,
    TG_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL = 5,
    TG_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL = 6,
    TG_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL = 7,
    TG_IMAGE_LAYOUT_PRESENT_SRC = 1000001002,
};

// Bits, each meaningful only with a stage that can perform that access: SHADER_READ goes with a
// shader stage, for example, and not with TRANSFER.
enum {
    TG_ACCESS_INDIRECT_COMMAND_READ_BIT = 1,
    TG_ACCESS_INDEX_READ_BIT = 2,
    TG_ACCESS_VERTEX_ATTRIBUTE_READ_BIT = 4,
    TG_ACCESS_UNIFORM_READ_BIT = 8,
    TG_ACCESS_INPUT_ATTACHMENT_READ_BIT = 16,
    TG_ACCESS_SHADER_READ_BIT = 32,
    TG_ACCESS_SHADER_WRITE_BIT = 64,
    TG_ACCESS_COLOR_ATTACHMENT_READ_BIT = 128,
    TG_ACCESS_COLOR_ATTACHMENT_WRITE_BIT = 256,
    TG_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT = 512,
    TG_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT = 1024,
    TG_ACCESS_TRANSFER_READ_BIT = 2048,
    TG_ACCESS_TRANSFER_WRITE_BIT = 4096,
    TG_ACCESS_HOST_READ_BIT = 8192,
    TG_ACCESS_HOST_WRITE_BIT = 16384,
    TG_ACCESS_MEMORY_READ_BIT = 32768,
    TG_ACCESS_MEMORY_WRITE_BIT = 65536,
};

enum {
    TG_IMAGE_ASPECT_COLOR_BIT = 1,
    TG_IMAGE_ASPECT_DEPTH_BIT = 2,
    TG_IMAGE_ASPECT_STENCIL_BIT = 4,
    TG_IMAGE_ASPECT_METADATA_BIT = 8,
};

// --- Pipeline descriptions ----------------------------------------------------
typedef struct TGDescriptorLayout {
    int type;  // TG_TEXTURE_DESCRIPTOR
    int binding;
    int location;      // kept for other back ends
    const char* name;  // kept for other back ends
} TGDescriptorLayout;

// SPIR-V is a stream of 32-bit words that may contain zero bytes, so the length must be given and
// cannot be found with strlen. Code of 300 words has a sourcelen of 1200.
typedef struct TGShader {
    int type;            // TG_VERTEX_SHADER or TG_FRAGMENT_SHADER
    const char* source;  // SPIR-V code
    size_t sourcelen;    // bytes, a multiple of 4
} TGShader;

// Joins what Vulkan splits into binding and attribute, so attributes read from one buffer repeat
// its binding and stride. A position of three floats followed by two texture coordinates gives
// stride 20 for both, with offsets 0 and 12.
typedef struct TGVertexAttrib {
    int binding;
    int input_rate;  // TG_PER_VERTEX
    int stride;
    int location;
    int format;  // a TG_FORMAT value
    int offset;
} TGVertexAttrib;

typedef struct TGRasterizerInfo {
    int nsamples;
    bool depth_write;
    int depth_test;    // TG_COMPARE_*
    int depth_format;  // format of the depth attachment
} TGRasterizerInfo;

// The mask bits are R 1, G 2, B 4 and A 8, so 7 leaves the target's alpha untouched. There is one
// pair of factors and one operation, so colour and alpha cannot be blended differently.
typedef struct TGAttachmentInfo {
    int format;
    int write_mask;  // colour component bits, 15 = RGBA
    bool blended;
    int src_factor;
    int dst_factor;
    int blend_op;
} TGAttachmentInfo;

// --- Recording records ----------------------------------------------------------
typedef struct TGAttachment {
    TGImage image;
    int load_op;
    int store_op;
    // The members share storage, and clear_depth overlays clear_color[0]. Fill only the one that
    // suits the attachment's format.
    union {
        float clear_color[4];
        int clear_colori[4];
        struct {
            float clear_depth;
            unsigned int clear_stencil;
        };
    };
    int resolve_op;
    TGImage resolve_image;
} TGAttachment;

// No sampler is named here: TG_CreateStaticTexture takes one together with the texture.
typedef struct TGDescriptor {
    int type;  // TG_TEXTURE_DESCRIPTOR
    int binding;
    union {
        TGImage texture;
    };
} TGDescriptor;

// The stages are not part of the record; they are passed once to TG_CmdPipelineBarrier for the
// whole call. Levels and layers are a start and a count: base_level 1 with nlevels 3 covers levels
// 1 to 3. Vulkan allows no count of 0, so a zeroed record is not usable as it stands.
typedef struct TGImageBarrier {
    int old_layout;
    int new_layout;
    int src_access;
    int dst_access;
    TGImage image;
    int aspect;
    int base_level;
    int nlevels;
    int base_layer;
    int nlayers;
} TGImageBarrier;

// Declared for the interface only; their counts must be 0.
typedef struct TGMemoryBarrier TGMemoryBarrier;
typedef struct TGBufferBarrier TGBufferBarrier;

// --- Pipelines, descriptors, rendering, barriers ----------------------------------
SNAKE_API TGPipeline TG_CreateGraphicsPipeline(TGWindow* wind, int ndescriptors,
                                               TGDescriptorLayout* descriptors, size_t push_bytes,
                                               int nshaders, TGShader* shaders, int nvertexattribs,
                                               TGVertexAttrib* vertexattribs,
                                               TGRasterizerInfo* rasterizer, int nattachments,
                                               TGAttachmentInfo* attachments);
SNAKE_API void TG_CmdBindDescriptors(TGWindow* wind, TGCmdBuf _cmdbuf, TGPipeline _pipe, int setid,
                                     int ndescriptors, TGDescriptor* descriptors);
SNAKE_API void TG_CmdBeginRenderPass(TGWindow* wind, TGCmdBuf cmdbuf, int ncolors,
                                     TGAttachment* colors, TGAttachment* depth, void* region);
SNAKE_API void TG_CmdEndRenderPass(TGWindow* wind, TGCmdBuf cmdbuf);
// To sample a texture after a copy into it, pass TRANSFER to FRAGMENT_SHADER as stages, with
// access TRANSFER_WRITE to SHADER_READ and layout TRANSFER_DST_OPTIMAL to
// SHADER_READ_ONLY_OPTIMAL.
SNAKE_API void TG_CmdPipelineBarrier(TGWindow* wind, TGCmdBuf _cmdbuf, int from_stages,
                                     int to_stages, int nmembarriers, TGMemoryBarrier* membarriers,
                                     int nbufferbarriers, TGBufferBarrier* bufferbarriers,
                                     int nimagebarriers, TGImageBarrier* imagebarriers);

#ifdef __cplusplus
}
#endif
