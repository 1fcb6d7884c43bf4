// A complete program on the platform layer: a window through the
// application shell; with the drawing layer a rotating colour triangle, a
// quad from client arrays, a line of text and a DDS texture; with a
// pipeline of its own on the device layer, one more triangle. The key that
// types q ends it, and so does closing the window; its window is titled
// "Hello platform". Run it from a directory holding font.dds.
// docs/platform.md quotes it.
#include <snake_platform/cmain.h>
#include <snake_platform/input.h>
#include <snake_platform/oldskool_graphics.h>
#include <snake_platform/shader_blobs.h>
#include <snake_platform/tessel_graphics.h>

#include <SDL.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// A whole file, or an empty vector when it cannot be read.
std::vector<unsigned char> read_file(const char* path)
{
    std::vector<unsigned char> bytes;
    if (FILE* f = std::fopen(path, "rb")) {
        unsigned char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
    }
    return bytes;
}

// The drawing layer's vertex layout and shaders, in a pipeline of this
// program's own: the same attachments as the shell's render pass.
TGPipeline make_pipeline(TGWindow* wind)
{
    TGDescriptorLayout texture = {TG_TEXTURE_DESCRIPTOR, 1, 0, "tex"};
    TGShader shaders[2] = {
        {TG_VERTEX_SHADER, (const char*)SHADER_BLOB_BYTES(oldskool_vert), SHADER_BLOB_SIZE(oldskool_vert)},
        {TG_FRAGMENT_SHADER, (const char*)SHADER_BLOB_BYTES(oldskool_frag), SHADER_BLOB_SIZE(oldskool_frag)},
    };
    const int stride = sizeof(OldskoolVert);
    TGVertexAttrib attribs[3] = {
        {0, TG_PER_VERTEX, stride, 0, TG_R32G32B32A32_SFLOAT, offsetof(OldskoolVert, pos)},
        {0, TG_PER_VERTEX, stride, 1, TG_R32G32B32A32_SFLOAT, offsetof(OldskoolVert, color)},
        {0, TG_PER_VERTEX, stride, 2, TG_R32G32_SFLOAT, offsetof(OldskoolVert, texcoord)},
    };
    TGRasterizerInfo raster = {TG_GetNumSamples(wind), true, TG_COMPARE_LESS_OR_EQUAL,
                               TG_GetPrimaryDepthFormat(wind)};
    TGAttachmentInfo colour = {TG_GetPrimaryImageFormat(wind), 15, false, 0, 0, 0};
    // push constants: one matrix (16 floats)
    return TG_CreateGraphicsPipeline(wind, 1, &texture, 16 * sizeof(float), 2, shaders, 3, attribs,
                                     &raster, 1, &colour);
}

// What the program makes on the device itself.
struct OwnObjects {
    TGImage font = TG_NULL_HANDLE;   // font.dds as a texture
    TGImage white = TG_NULL_HANDLE;  // 1 x 1 white
    TGPipeline pipe = TG_NULL_HANDLE;
    TGBuffer triangle = TG_NULL_HANDLE;
};

// A DDS file as a texture; null after a line on standard error when the
// file cannot be read, decoded or uploaded.
TGImage load_dds_texture(TGWindow* wind, const char* path)
{
    std::vector<unsigned char> bytes = read_file(path);
    TG_TextureData* tex = nullptr;  // its slices point into bytes
    TG_DDS_RESULT r = dds_try_decode(bytes.data(), bytes.size(), &tex);
    if (r != TG_DDS_OK) {
        std::fprintf(stderr, "%s: %s\n", path, dds_result_text(r));
        return TG_NULL_HANDLE;
    }
    TGImage img = TG_NULL_HANDLE;
    if (tex->format == TG_B8G8R8A8_UNORM && tex->arrays == 1)  // what uploads take
        img = TG_CreateStaticTexture(wind, tex, TG_SAMPLER_NEAREST);
    else
        std::fprintf(stderr, "%s: not a single-layer BGRA8 image\n", path);
    std::free(tex);
    return img;
}

bool make_own_objects(TGWindow* wind, OwnObjects& o)
{
    o.font = load_dds_texture(wind, "font.dds");

    static const unsigned char white_texel[4] = {255, 255, 255, 255};  // B, G, R, A
    TG_TextureData* white = (TG_TextureData*)std::calloc(1, sizeof(TG_TextureData) + sizeof(TG_TextureSlice));
    white->w = white->h = white->d = white->arrays = white->mips = 1;
    white->type = TG_IMAGE_2D;
    white->format = TG_B8G8R8A8_UNORM;
    white->data[0].row_pitch = 4;
    white->data[0].data = white_texel;
    o.white = TG_CreateStaticTexture(wind, white, TG_SAMPLER_DEFAULT);
    std::free(white);

    o.pipe = make_pipeline(wind);

    // Clip space (x right, y down, depth 0 to 1): a magenta triangle at the
    // bottom right, counter-clockwise on the screen.
    static const OldskoolVert verts[3] = {
        {{{0.75f, 0.6167f, 0.5f, 1}}, {{1, 0, 1, 1}}, {{0, 0}}},
        {{{0.575f, 0.95f, 0.5f, 1}}, {{1, 0, 1, 1}}, {{0, 0}}},
        {{{0.925f, 0.95f, 0.5f, 1}}, {{1, 0, 1, 1}}, {{0, 0}}},
    };
    o.triangle = TG_CreateStaticVertexBuffer(wind, verts, sizeof verts);
    // Each returns a null handle after a line on standard error.
    return o.font && o.white && o.pipe && o.triangle;
}

void destroy_own_objects(TGWindow* wind, OwnObjects& o)
{
    TG_DestroyBuffer(wind, o.triangle);
    TG_DestroyPipeline(wind, o.pipe);
    TG_DestroyImage(wind, o.white);
    TG_DestroyImage(wind, o.font);
}

// Into the shell's open render pass, after the drawing layer's batch.
void draw_own(TGWindow* wind, TGCmdBuf cmd, const OwnObjects& o)
{
    static const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    TGDescriptor texture = {};
    texture.type = TG_TEXTURE_DESCRIPTOR;
    texture.binding = 1;
    texture.texture = o.white;
    TG_CmdBindPipeline(wind, cmd, o.pipe);
    TG_CmdPushConstants(wind, cmd, o.pipe, 0, sizeof identity, identity);
    TG_CmdBindDescriptors(wind, cmd, o.pipe, 0, 1, &texture);
    TG_CmdBindVertexBuffer(wind, cmd, 0, o.triangle, 0);
    TG_CmdDrawArrays(wind, cmd, 3, 1, 0, 0);
}

// The picture, in window pixels of an 800 by 600 window (y down).
void draw_scene(OldskoolContext* osk, TGImage font_texture, float seconds)
{
    static constexpr float black[4] = {0, 0, 0, 1};
    osReset(osk);  // a new frame's batch
    osClearColor4fv(osk, black);
    osClearDepth(osk, 1);
    osLoadIdentity(osk);
    osVulkanSquish(osk);                     // Vulkan's clip space: y down, depth 0 to 1
    osOrtho(osk, 0, 800, 600, 0, 0, 1);      // pixels, origin at the top left

    static constexpr float at[3] = {220, 320, 0};
    static constexpr float z_axis[3] = {0, 0, 1};
    // Counter-clockwise as seen on the screen; the other side is culled.
    static constexpr float corners[3][2] = {{0, -150}, {-130, 75}, {130, 75}};
    static constexpr float colors[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    osPushMatrix(osk);
    osTranslate3fv(osk, at);
    osRotate3fv(osk, seconds, z_axis);  // radians
    osBegin(osk, OS_TRIANGLES);
    for (int i = 0; i < 3; ++i) {
        osColor3fv(osk, colors[i]);   // applies to the vertices that follow
        osVertex2fv(osk, corners[i]);
    }
    osEnd(osk);
    osPopMatrix(osk);

    static constexpr float quad[4][2] = {{480, 220}, {480, 440}, {700, 440}, {700, 220}};
    static constexpr float yellow[4][4] = {{1, 1, 0, 1}, {1, 1, 0, 1}, {1, 1, 0, 1}, {1, 1, 0, 1}};
    static constexpr unsigned short two_triangles[6] = {0, 1, 2, 0, 2, 3};
    osVertexPointer(osk, 2, OS_FLOAT, 4, 0, quad, 0);  // copied at once
    osColorPointer(osk, 4, OS_FLOAT, 4, 0, yellow, 0);
    osDrawElements(osk, OS_TRIANGLES, 6, OS_UNSIGNED_SHORT, two_triangles);

    static constexpr float white[3] = {1, 1, 1};
    static constexpr float pen[2] = {40, 40};  // top-left corner of the first character
    osColor3fv(osk, white);
    osDrawText2fv(osk, "Hello from the platform layer - q quits", pen);

    // The whole font texture (576 x 64) at the bottom left.
    static const float tex_corners[4][2] = {{20, 500}, {20, 564}, {596, 564}, {596, 500}};
    static const float tex_coords[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
    osBindTexture(osk, font_texture);  // for the draws that follow
    osBegin(osk, OS_TRIANGLES);
    for (int i : {0, 1, 2, 0, 2, 3}) {
        osTexCoord2fv(osk, tex_coords[i]);
        osVertex2fv(osk, tex_corners[i]);
    }
    osEnd(osk);
}

}  // namespace

int main(int, char**)
{
    SDL_SetMainReady();  // this program has its own main

    StartupDesc desc = {};     // a field left 0 or null takes Startup's value
    desc.title = "Hello platform";
    desc.width = 800;
    desc.height = 600;
    desc.samples = 8;          // or the nearest count the device has, at least 2
    desc.validation = STARTUP_VALIDATION_WHEN_INSTALLED;
    desc.font_path = "font.dds";
    MainState* m = StartupWith(&desc);  // window, device, swapchain, drawing layer
    if (!m)
        return 1;              // StartupWith has printed why and left nothing behind
    TGWindow* wind = m->wind;
    OldskoolContext* osk = m->osk;
    Input* input = make_input(wind);
    OwnObjects own;
    if (!make_own_objects(wind, own)) {
        destroy_own_objects(wind, own);
        close_input(input);
        ShutdownApp(m);
        osDestroy(osk);
        Shutdown(wind);
        return 1;
    }

    const Uint64 t0 = SDL_GetTicks64();
    bool quit = false;
    while (!quit && Running(m)) {
        if (PumpEvents(m, input) && BeginFrame(m)) {
            draw_scene(osk, own.font, (SDL_GetTicks64() - t0) / 1000.0f);
            IssueDraw(m);  // the batch into this frame's command buffer
            draw_own(wind, m->cmdbuf, own);
            EndFrame(m);   // submit and present
        }
        quit = letter_pressed(input, 'q');
    }

    TG_WaitIdle(wind);  // nothing of the device is in use any more
    destroy_own_objects(wind, own);
    close_input(input);
    ShutdownApp(m);     // frees m
    osDestroy(osk);
    Shutdown(wind);     // window, device, SDL
    std::puts("hello_platform: bye");
    return 0;
}
