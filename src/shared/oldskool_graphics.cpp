#include "oldskool_graphics.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "shader_blobs.h"
#include "tessel_graphics.h"
#include "tessel_image.h"
#include "tg_assert.h"

namespace {

constexpr vec4 kDefaultComponents = {{0.0f, 0.0f, 0.0f, 1.0f}};

size_t rounduppow2(size_t n)
{
    size_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

template <class T>
[[gnu::noinline, gnu::cold]] void grow(T** block, size_t* capacity, size_t need)
{
    size_t size = rounduppow2(need);
    void* grown = realloc(*block, size);
    if (!grown) {
        fprintf(stderr, "out of memory for the drawing layer's arrays\n");
        abort();
    }
    *block = static_cast<T*>(grown);
    *capacity = size;
}

// Grows *block to the next power of two at or above `need` bytes; never
// shrinks, so a frame like the last one allocates nothing.
template <class T>
inline void exalloc(T** block, size_t* capacity, size_t need)
{
    if (*capacity < need)
        grow(block, capacity, need);
}

inline OldskoolVert* append_verts(OldskoolContext* k, int n)
{
    exalloc(&k->verts, &k->vertsize, ((size_t)k->numverts + (size_t)n) * sizeof(OldskoolVert));
    OldskoolVert* first = k->verts + k->numverts;
    k->numverts += n;
    return first;
}

inline void append_cmd(OldskoolContext* k, const OldskoolCmd& cmd)
{
    exalloc(&k->cmds, &k->cmdsize, ((size_t)k->numcmds + 1) * sizeof(OldskoolCmd));
    k->cmds[k->numcmds++] = cmd;
}

void append_draw(OldskoolContext* k, int type, int prim, int start, int count)
{
    OldskoolCmd cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.type = type;
    cmd.draw = OldskoolDraw{prim, start, count};
    append_cmd(k, cmd);
}

void append_clear(OldskoolContext* k, int type, vec4 value)
{
    OldskoolCmd cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.type = type;
    cmd.clearcolor = value;
    append_cmd(k, cmd);
}

mat4* top(OldskoolContext* k)
{
    return &k->matstack[k->nummats - 1];
}

void set_all_bits(mat4* m)
{
    memset(m, 0xff, sizeof *m);
}

// W floats at src over the first W components of fill. The copy has a
// constant size, so it compiles to plain loads.
template <int W>
inline vec4 load(const char* src, vec4 fill)
{
    float f[W];
    memcpy(f, src, sizeof f);
    for (int c = 0; c < W; c++)
        fill.data[c] = f[c];
    return fill;
}

// Where element i of a set client array lies: base + i * stride.
struct ArrayView {
    const char* base = nullptr;
    size_t stride = 0;
    int width = 0;  // 0: the array is not set
};

ArrayView view_of(const OldskoolArray* arr)
{
    if (!arr->data)
        return {};
    TG_ASSERT(arr->type == OS_FLOAT);
    return {(const char*)arr->data + arr->offset, (size_t)arr->stride, arr->vector_width};
}

constexpr vec4 kWhite = {{1.0f, 1.0f, 1.0f, 1.0f}};
constexpr vec4 kZero = {{0.0f, 0.0f, 0.0f, 0.0f}};

// Vertices from the client arrays, each written once. PW, CW and TW are the
// widths of the position, colour and texture-coordinate arrays; 0 is an
// array that is not set.
template <int PW, int CW, int TW>
void expand(OldskoolVert* out, int count, ArrayView pos, ArrayView col, ArrayView tex)
{
    for (int i = 0; i < count; i++) {
        OldskoolVert v;
        v.pos = load<PW>(pos.base + (size_t)i * pos.stride, kDefaultComponents);
        if constexpr (CW > 0)
            v.color = load<CW>(col.base + (size_t)i * col.stride, kDefaultComponents);
        else
            v.color = kWhite;
        if constexpr (TW > 0) {
            const vec4 t = load<TW>(tex.base + (size_t)i * tex.stride, kZero);
            v.texcoord = vec2{{t.data[0], t.data[1]}};
        } else {
            v.texcoord = vec2{{0.0f, 0.0f}};
        }
        out[i] = v;
    }
}

// Any other mix of widths: the same vertices, with the widths read at run
// time.
void expand_any(OldskoolVert* out, int count, ArrayView pos, ArrayView col, ArrayView tex)
{
    for (int i = 0; i < count; i++) {
        OldskoolVert v{kDefaultComponents, col.width ? kDefaultComponents : kWhite, vec2{{0.0f, 0.0f}}};
        const float* p = (const float*)(pos.base + (size_t)i * pos.stride);
        for (int c = 0; c < pos.width; c++)
            v.pos.data[c] = p[c];
        if (col.width) {
            const float* q = (const float*)(col.base + (size_t)i * col.stride);
            for (int c = 0; c < col.width; c++)
                v.color.data[c] = q[c];
        }
        if (tex.width) {
            const float* t = (const float*)(tex.base + (size_t)i * tex.stride);
            for (int c = 0; c < tex.width && c < 2; c++)
                v.texcoord.data[c] = t[c];
        }
        out[i] = v;
    }
}

using ExpandFn = void (*)(OldskoolVert*, int, ArrayView, ArrayView, ArrayView);

template <int PW>
ExpandFn pick_expand(int cw, int tw)
{
    if (tw == 0) {
        if (cw == 0)
            return expand<PW, 0, 0>;
        if (cw == 3)
            return expand<PW, 3, 0>;
        if (cw == 4)
            return expand<PW, 4, 0>;
    } else if (tw == 2) {
        if (cw == 0)
            return expand<PW, 0, 2>;
        if (cw == 3)
            return expand<PW, 3, 2>;
        if (cw == 4)
            return expand<PW, 4, 2>;
    }
    return expand_any;
}

ExpandFn pick_expand(int pw, int cw, int tw)
{
    switch (pw) {
    case 2:
        return pick_expand<2>(cw, tw);
    case 3:
        return pick_expand<3>(cw, tw);
    case 4:
        return pick_expand<4>(cw, tw);
    default:
        return expand_any;
    }
}

// count elements of W floats, step bytes apart at src, packed into dst.
template <int W>
void gather(float* dst, const char* src, size_t step, int count)
{
    for (int i = 0; i < count; i++)
        memcpy(dst + (size_t)i * W, src + (size_t)i * step, W * sizeof(float));
}

// Index i of type `type` in buf.
uint32_t index_at(const void* buf, int type, int i)
{
    const unsigned char* p = (const unsigned char*)buf;
    if (type == OS_UNSIGNED_BYTE)
        return p[i];
    if (type == OS_UNSIGNED_SHORT) {
        uint16_t v;
        memcpy(&v, p + (size_t)i * sizeof v, sizeof v);
        return v;
    }
    uint32_t v;
    memcpy(&v, p + (size_t)i * sizeof v, sizeof v);
    return v;
}

// Indices of type I stored as base + index. True when every index is below
// vertex_count. Eight at a time, with no branch inside, so that the
// compiler turns them into vector operations.
template <class I>
bool convert_indices(uint32_t* out, const void* buf, int count, uint32_t base, uint32_t vertex_count)
{
    const unsigned char* p = (const unsigned char*)buf;
    uint32_t outside = 0;
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        I v[8];
        memcpy(v, p + (size_t)i * sizeof(I), sizeof v);
        uint32_t o[8];
        for (int j = 0; j < 8; j++) {
            o[j] = (uint32_t)v[j] >= vertex_count;
            out[i + j] = base + v[j];
        }
        for (int j = 0; j < 8; j++)
            outside |= o[j];
    }
    for (; i < count; i++) {
        I v;
        memcpy(&v, p + (size_t)i * sizeof(I), sizeof v);
        outside |= (uint32_t)v >= vertex_count;
        out[i] = base + v;
    }
    return outside == 0;
}

[[gnu::noinline]] void put_vertex_slow(OldskoolContext* k, vec4 pos)
{
    TG_ASSERT(k->state != OS_IDLE);
    OldskoolVert* v = append_verts(k, 1);
    *v = OldskoolVert{pos, k->active_color, k->active_texcoord};
}

// One vertex of osBegin/osEnd: the position with the current colour and
// texture coordinate. The usual case, an open primitive with room for the
// vertex, needs no call and no stack frame.
inline void put_vertex(OldskoolContext* k, vec4 pos)
{
    const size_t need = ((size_t)k->numverts + 1) * sizeof(OldskoolVert);
    if (k->state == OS_IDLE || need > k->vertsize) {
        put_vertex_slow(k, pos);
        return;
    }
    k->verts[k->numverts++] = OldskoolVert{pos, k->active_color, k->active_texcoord};
}

// The font file is refused unread when it is not a regular file (a FIFO
// would block the start, a device such as /dev/zero never ends) or when it
// is larger than any font could be: the real one is about 147 KB, so 1 MiB
// leaves room to spare.
constexpr size_t kMaxFontFileBytes = (size_t)1 << 20;

// The one place where the systems differ: Windows wants binary mode, and
// elsewhere the open must not wait for a FIFO's writer; Windows paths
// take either slash. (How the program finds its own file differs too:
// program_directory.)
#ifdef _WIN32
constexpr int kOpenReadFlags = O_RDONLY | O_BINARY;
constexpr const char* kPathSeparators = "\\/";
#else
constexpr int kOpenReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
constexpr const char* kPathSeparators = "/";
#endif

// The directory of the running program, ending in a separator; empty when
// the system does not tell.
std::string program_directory()
{
#ifdef _WIN32
    std::string whole(32768, '\0');
    const DWORD n = GetModuleFileNameA(nullptr, whole.data(), (DWORD)whole.size());
    if (n == 0 || n >= whole.size())
        return {};
#else
    std::string whole(PATH_MAX, '\0');
    const ssize_t n = readlink("/proc/self/exe", whole.data(), whole.size());
    if (n <= 0 || (size_t)n >= whole.size())
        return {};
#endif
    whole.resize((size_t)n);
    const size_t cut = whole.find_last_of(kPathSeparators);
    return cut == std::string::npos ? std::string() : whole.substr(0, cut + 1);
}

// Where osCreate looks for "font.dds", in this order: the working
// directory, the program's directory, and the data directory of the
// prefix the program is installed in (<prefix>/bin/program reads
// <prefix>/share/snake_platform/font.dds, where the package puts it).
struct FontPlaces {
    std::string dirs[3];  // each empty or ending in a separator; dirs[0] is the working directory
    std::string names[3];  // for the message: the working directory and the other two, in words
    int count = 0;
};

FontPlaces font_places()
{
    FontPlaces p;
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    p.dirs[0] = "";
    p.names[0] = "the working directory (" + (ec ? std::string("unknown") : cwd.string()) + ")";
    p.count = 1;
    const std::string dir = program_directory();
    if (dir.empty()) {
        p.names[0] += "; the program's own directory is unknown";
        return p;
    }
    p.dirs[1] = dir;
    p.names[1] = "beside the program (" + dir.substr(0, dir.size() - 1) + ")";
    // The parent of the program's directory, when it has one.
    const size_t up = dir.find_last_of(kPathSeparators, dir.size() - 2);
    p.count = 2;
    if (up != std::string::npos && dir.size() > 1) {
        p.dirs[2] = dir.substr(0, up + 1) + "share/snake_platform/";
        p.names[2] = "in the installed data directory (" + p.dirs[2].substr(0, p.dirs[2].size() - 1) + ")";
        p.count = 3;
    }
    return p;
}

// Whether nothing at all is at `path` (a name that leads nowhere counts
// as nothing): only then is the next place tried. Anything else there,
// even a file that is not a font, is what osCreate reads.
bool nothing_at(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// The whole of a regular file of at most kMaxFontFileBytes, or null with
// *reason set. The caller frees the bytes.
unsigned char* read_file(const char* path, size_t* len, const char** reason)
{
    const size_t limit = kMaxFontFileBytes;
    const int fd = open(path, kOpenReadFlags);
    if (fd < 0) {
        *reason = strerror(errno);
        return nullptr;
    }
    // Type and size of what was opened, so a file swapped after a look at
    // the path cannot slip through.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *reason = strerror(errno);
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file";
        close(fd);
        return nullptr;
    }
    if (st.st_size < 0 || (unsigned long long)st.st_size > limit) {
        *reason = "larger than 1 MiB, too large for a font";
        close(fd);
        return nullptr;
    }
    // Room for one byte more than allowed: a file that grows while it is
    // read is caught by filling it.
    unsigned char* bytes = (unsigned char*)malloc(limit + 1);
    if (!bytes) {
        *reason = strerror(ENOMEM);
        close(fd);
        return nullptr;
    }
    size_t used = 0;
    while (used <= limit) {
        const size_t want = limit + 1 - used;
        const auto got = read(fd, bytes + used, (unsigned)want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *reason = strerror(errno);
            free(bytes);
            close(fd);
            return nullptr;
        }
        if (got == 0)
            break;
        used += (size_t)got;
    }
    close(fd);
    if (used > limit) {
        *reason = "larger than 1 MiB, too large for a font";
        free(bytes);
        return nullptr;
    }
    *len = used;
    return bytes;
}

// The text draws glyph cells at fixed texel positions of a 576 x 64 BGRA8
// image, so the font must be exactly that. Mip levels below it are allowed
// as far as the texture upload takes them: each level but the last must
// have even sides, which for 576 x 64 gives at most 7 (down to 9 x 1).
// The decoder would end the process on a file it cannot take, and the
// upload would stop on a wrong format or odd level, so look first.
constexpr uint32_t kFontWidth = 576;
constexpr uint32_t kFontHeight = 64;
constexpr uint32_t kFontMaxMips = 7;

const char* font_file_problem(const unsigned char* bytes, size_t len)
{
    TG_TextureData* tex = nullptr;
    TG_DDS_RESULT r = dds_try_decode(bytes, len, &tex);
    if (r != TG_DDS_OK)
        return dds_result_text(r);
    const char* problem = nullptr;
    if (tex->format != TG_B8G8R8A8_UNORM || tex->arrays != 1 || tex->type != TG_IMAGE_2D)
        problem = "not a single-layer 2-D BGRA8 image";
    else if (tex->w != kFontWidth || tex->h != kFontHeight)
        problem = "not 576 x 64 texels";
    else if (tex->mips > kFontMaxMips)
        problem = "more than 7 mip levels";
    free(tex);
    return problem;
}

TGImage make_white(TGWindow* wind)
{
    TG_TextureData* tex =
        (TG_TextureData*)calloc(1, sizeof(TG_TextureData) + sizeof(TG_TextureSlice));
    static const unsigned char pixel[4] = {255, 255, 255, 255};
    tex->w = tex->h = tex->d = tex->arrays = tex->mips = 1;
    tex->type = TG_IMAGE_2D;
    tex->format = TG_B8G8R8A8_UNORM;
    tex->data[0].row_pitch = 4;
    tex->data[0].data = pixel;
    TGImage img = TG_CreateStaticTexture(wind, tex, TG_SAMPLER_DEFAULT);
    free(tex);
    return img;
}

TGPipeline make_pipeline(TGWindow* wind)
{
    TGDescriptorLayout desc = {TG_TEXTURE_DESCRIPTOR, 1, 0, "tex"};
    TGShader shaders[2] = {
        {TG_VERTEX_SHADER, (const char*)SHADER_BLOB_BYTES(oldskool_vert),
         SHADER_BLOB_SIZE(oldskool_vert)},
        {TG_FRAGMENT_SHADER, (const char*)SHADER_BLOB_BYTES(oldskool_frag),
         SHADER_BLOB_SIZE(oldskool_frag)},
    };
    const int stride = (int)sizeof(OldskoolVert);
    TGVertexAttrib attribs[3] = {
        {0, TG_PER_VERTEX, stride, 0, TG_R32G32B32A32_SFLOAT, (int)offsetof(OldskoolVert, pos)},
        {0, TG_PER_VERTEX, stride, 1, TG_R32G32B32A32_SFLOAT, (int)offsetof(OldskoolVert, color)},
        {0, TG_PER_VERTEX, stride, 2, TG_R32G32_SFLOAT, (int)offsetof(OldskoolVert, texcoord)},
    };
    TGRasterizerInfo raster = {TG_GetNumSamples(wind), true, TG_COMPARE_LESS_OR_EQUAL,
                               TG_GetPrimaryDepthFormat(wind)};
    TGAttachmentInfo attachment = {TG_GetPrimaryImageFormat(wind), 15, true, TG_BLEND_SRC_ALPHA,
                                   TG_BLEND_ONE_MINUS_SRC_ALPHA, TG_BLEND_ADD};
    return TG_CreateGraphicsPipeline(wind, 1, &desc, sizeof(mat4), 2, shaders, 3, attribs, &raster, 1,
                                     &attachment);
}

}  // namespace

static_assert(sizeof(OldskoolVert) == 40, "the GPU vertex layout is 40 packed bytes");
static_assert(sizeof(mat4) == 64, "the push-constant block is one 64-byte matrix");

// --- Context ----------------------------------------------------------------------

extern "C" OldskoolContext* osCreateContextRecord(TGWindow* wind)
{
    OldskoolContext* k = (OldskoolContext*)calloc(1, sizeof(OldskoolContext));
    if (!k)
        return nullptr;
    k->arrays_changed = true;
    k->active_color = kDefaultComponents;
    exalloc(&k->matstack, &k->matsize, sizeof(mat4));
    k->matstack[0] = mat4_id();
    k->nummats = 1;
    set_all_bits(&k->lastmat);
    k->wind = wind;
    return k;
}

extern "C" void osFreeContextRecord(OldskoolContext* k)
{
    if (!k)
        return;
    free(k->verts);
    free(k->inds);
    free(k->cmds);
    free(k->matstack);
    for (float* store : k->arraystore)
        free(store);
    free(k);
}

extern "C" OldskoolContext* osCreate(TGWindow* wind)
{
    const FontPlaces places = font_places();
    for (int i = 0; i < places.count; i++) {
        const std::string path = places.dirs[i] + "font.dds";
        if (!nothing_at(path))
            return osCreateWithFont(wind, path.c_str());
    }
    std::string where = places.names[0];
    for (int i = 1; i < places.count; i++)
        where += (i + 1 == places.count ? " or " : ", ") + places.names[i];
    fprintf(stderr, "failed to read font.dds: no such file in %s\n", where.c_str());
    return nullptr;
}

extern "C" OldskoolContext* osCreateWithFont(TGWindow* wind, const char* font_path)
{
    OldskoolContext* k = osCreateContextRecord(wind);
    if (!k) {
        fprintf(stderr, "failed to allocate the drawing context\n");
        return nullptr;
    }

    k->triangle_pipe = make_pipeline(wind);
    if (!k->triangle_pipe) {
        // The device layer has written its own line.
        osDestroy(k);
        return nullptr;
    }

    // A texture that cannot be made is TG_NULL_HANDLE, and the device layer
    // has written its line.
    k->white = make_white(wind);
    if (!k->white) {
        osDestroy(k);
        return nullptr;
    }
    // Ready to draw before the first osReset: a program that draws in its
    // first frame without one gets the white texture, as after a reset.
    k->image = k->white;

    const char* reason = nullptr;
    size_t len = 0;
    unsigned char* bytes = read_file(font_path, &len, &reason);
    if (bytes && !(reason = font_file_problem(bytes, len)))
        k->font = TG_CreateStaticTextureFromDDS(wind, bytes, len, TG_SAMPLER_NEAREST);
    free(bytes);
    if (reason) {
        fprintf(stderr, "failed to read %s: %s\n", font_path, reason);
        osDestroy(k);
        return nullptr;
    }
    if (!k->font) {
        osDestroy(k);
        return nullptr;
    }
    return k;
}

extern "C" void osDestroy(OldskoolContext* k)
{
    if (!k)
        return;
    TGWindow* wind = k->wind;
    TG_WaitIdle(wind);
    for (int p = 0; p < 2; p++) {
        TG_DestroyBuffer(wind, k->vertbuf[p]);
        TG_DestroyBuffer(wind, k->indbuf[p]);
    }
    TG_DestroyPipeline(wind, k->triangle_pipe);
    TG_DestroyImage(wind, k->white);
    TG_DestroyImage(wind, k->font);
    osFreeContextRecord(k);
}

extern "C" void osReset(OldskoolContext* k)
{
    k->parity = !k->parity;
    k->state = OS_IDLE;
    k->start = 0;
    k->numverts = 0;
    k->numinds = 0;
    k->numcmds = 0;
    k->active_texcoord = vec2{{0.0f, 0.0f}};
    k->active_color = kDefaultComponents;
    // The arrays are dropped; their blocks stay in arraystore for the next set.
    for (OldskoolArray& arr : k->arrays)
        arr.data = nullptr;
    k->arrays_changed = true;
    k->nummats = 1;
    exalloc(&k->matstack, &k->matsize, sizeof(mat4));
    k->matstack[0] = mat4_id();
    k->image = k->white;
    k->last_image = TG_NULL_HANDLE;
    set_all_bits(&k->lastmat);
}

// --- Clears and textures ------------------------------------------------------------

extern "C" void osClearColor(OldskoolContext* k, vec4 color)
{
    append_clear(k, OS_CLEARCOLOR, color);
}

extern "C" void osClearDepth(OldskoolContext* k, float depth)
{
    append_clear(k, OS_CLEARDEPTH, vec4{{depth, depth, depth, depth}});
}

extern "C" void osBindTexture(OldskoolContext* k, TGImage image)
{
    k->image = image;
}

// --- State changes into commands ------------------------------------------------------

extern "C" void osUploadMatrix(OldskoolContext* k)
{
    // Bit for bit: -0 and +0 differ, and NaN entries compare like any other.
    if (memcmp(top(k), &k->lastmat, sizeof(mat4)) == 0)
        return;
    k->lastmat = *top(k);
    OldskoolCmd cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.type = OS_PUSHMAT;
    cmd.matrix = k->lastmat;
    append_cmd(k, cmd);
}

extern "C" void osUploadDescriptors(OldskoolContext* k)
{
    // TG_NULL_HANDLE (bound by the caller) names no texture, and it is also
    // what last_image holds before a frame's first bind: without this check
    // such a draw would record no bind at all and reach the device with no
    // texture.
    TG_ASSERT(k->image != TG_NULL_HANDLE);
    if (k->image == k->last_image)
        return;
    OldskoolCmd cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.type = OS_BIND_SET;
    cmd.image = k->image;
    append_cmd(k, cmd);
    k->last_image = k->image;
}

extern "C" void osUploadArrays(OldskoolContext* k)
{
    if (!k->arrays_changed)
        return;
    k->arrays_changed = false;
    TG_ASSERT(k->arrays[OS_VERTEX].data && k->arrays[OS_VERTEX].count);
    if (k->arrays[OS_COLOR].data && k->arrays[OS_COLOR].count != k->arrays[OS_VERTEX].count) {
        printf("%d\n", k->arrays[OS_VERTEX].count);
        printf("%d\n", k->arrays[OS_COLOR].count);
        printf("\n");
        fflush(stdout);
        TG_ASSERT(k->arrays[OS_VERTEX].count == k->arrays[OS_COLOR].count);
    }
    if (k->arrays[OS_TEXCOORD].data)
        TG_ASSERT(k->arrays[OS_VERTEX].count == k->arrays[OS_TEXCOORD].count);

    const int count = k->arrays[OS_VERTEX].count;
    const int start = k->numverts;
    const ArrayView pos = view_of(&k->arrays[OS_VERTEX]);
    const ArrayView color = view_of(&k->arrays[OS_COLOR]);
    const ArrayView texcoord = view_of(&k->arrays[OS_TEXCOORD]);
    OldskoolVert* out = append_verts(k, count);
    pick_expand(pos.width, color.width, texcoord.width)(out, count, pos, color, texcoord);
    k->uploaded_array_start = start;
    k->uploaded_array_count = count;
}

// --- Primitives -----------------------------------------------------------------------

extern "C" void osBegin(OldskoolContext* k, int primtype)
{
    TG_ASSERT(primtype == OS_TRIANGLES);
    TG_ASSERT(k->state == OS_IDLE);
    k->state = primtype;
    k->start = k->numverts;
}

extern "C" void osVertex4(OldskoolContext* k, vec4 v)
{
    put_vertex(k, v);
}

extern "C" void osVertex3(OldskoolContext* k, vec3 v)
{
    put_vertex(k, vec4{{v.data[0], v.data[1], v.data[2], 1.0f}});
}

extern "C" void osVertex2(OldskoolContext* k, vec2 v)
{
    put_vertex(k, vec4{{v.data[0], v.data[1], 0.0f, 1.0f}});
}

extern "C" void osColor4(OldskoolContext* k, vec4 v)
{
    k->active_color = v;
}

extern "C" void osColor3(OldskoolContext* k, vec3 v)
{
    k->active_color = vec4{{v.data[0], v.data[1], v.data[2], 1.0f}};
}

extern "C" void osTexCoord2(OldskoolContext* k, vec2 v)
{
    k->active_texcoord = v;
}

extern "C" void osEnd(OldskoolContext* k)
{
    TG_ASSERT(k->state != OS_IDLE);
    osUploadMatrix(k);
    osUploadDescriptors(k);
    append_draw(k, OS_DRAW_ARRAYS, k->state, k->start, k->numverts - k->start);
    k->state = OS_IDLE;
}

// --- Client arrays ------------------------------------------------------------------------

extern "C" int osAttribPointer(OldskoolContext* k, int array, int vector_width, int type, int count,
                               int stride, const void* _data, int offset)
{
    TG_ASSERT(array < OS_NUM_ARRAYS);
    // A negative slot would index in front of the arrays, into the context.
    TG_ASSERT(array >= 0);
    OldskoolArray* slot = &k->arrays[array];
    if (count == 0 && !_data) {
        *slot = OldskoolArray{vector_width, type, 0, vector_width * 4, nullptr, 0};
        return 0;
    }
    TG_ASSERT(1 <= vector_width && vector_width <= 4);
    TG_ASSERT(type == OS_FLOAT);

    const size_t elem = (size_t)vector_width * sizeof(float);
    const size_t step = stride ? (size_t)stride : elem;
    // The slot's previous copy is replaced, so its block is reused in place.
    // Even an empty copy has a block: a set array never has null data.
    exalloc(&k->arraystore[array], &k->arraystoresize[array], elem * (size_t)(count > 1 ? count : 1));
    float* copy = k->arraystore[array];
    const char* src = (const char*)_data + offset;
    if (step == elem) {
        memcpy(copy, src, elem * (size_t)count);
    } else {
        switch (vector_width) {
        case 1:
            gather<1>(copy, src, step, count);
            break;
        case 2:
            gather<2>(copy, src, step, count);
            break;
        case 3:
            gather<3>(copy, src, step, count);
            break;
        default:
            gather<4>(copy, src, step, count);
            break;
        }
    }

    *slot = OldskoolArray{vector_width, type, count, vector_width * 4, copy, 0};
    k->arrays_changed = true;
    return 0;
}

extern "C" int osVertexPointer(OldskoolContext* k, int vector_width, int type, int count, int stride,
                               const void* data, int offset)
{
    TG_ASSERT(2 <= vector_width);
    return osAttribPointer(k, OS_VERTEX, vector_width, type, count, stride, data, offset);
}

extern "C" int osColorPointer(OldskoolContext* k, int vector_width, int type, int count, int stride,
                              const void* data, int offset)
{
    TG_ASSERT(3 <= vector_width);
    return osAttribPointer(k, OS_COLOR, vector_width, type, count, stride, data, offset);
}

extern "C" int osTexCoordPointer(OldskoolContext* k, int vector_width, int type, int count,
                                 int stride, const void* data, int offset)
{
    TG_ASSERT(2 == vector_width);
    return osAttribPointer(k, OS_TEXCOORD, vector_width, type, count, stride, data, offset);
}

extern "C" int osDrawArrays(OldskoolContext* k, int mode, int start, int count)
{
    TG_ASSERT(mode == OS_TRIANGLES);
    TG_ASSERT(k->state == OS_IDLE);
    osUploadArrays(k);
    osUploadMatrix(k);
    osUploadDescriptors(k);
    append_draw(k, OS_DRAW_ARRAYS, mode, start + k->uploaded_array_start, count);
    return 0;
}

extern "C" int osDrawElements(OldskoolContext* k, int mode, int count, int type, const void* buf)
{
    TG_ASSERT(mode == OS_TRIANGLES);
    TG_ASSERT(k->state == OS_IDLE);
    TG_ASSERT(type == OS_UNSIGNED_INT || type == OS_UNSIGNED_SHORT || type == OS_UNSIGNED_BYTE);
    osUploadArrays(k);
    osUploadMatrix(k);
    osUploadDescriptors(k);

    const int first = k->numinds;
    exalloc(&k->inds, &k->indsize, ((size_t)k->numinds + (size_t)count) * sizeof(uint32_t));
    const uint32_t vertex_count = (uint32_t)k->uploaded_array_count;
    const uint32_t base = (uint32_t)k->uploaded_array_start;
    uint32_t* out = k->inds + first;
    bool inside;
    if (type == OS_UNSIGNED_BYTE)
        inside = convert_indices<uint8_t>(out, buf, count, base, vertex_count);
    else if (type == OS_UNSIGNED_SHORT)
        inside = convert_indices<uint16_t>(out, buf, count, base, vertex_count);
    else
        inside = convert_indices<uint32_t>(out, buf, count, base, vertex_count);
    // Every index refers to an element of the client arrays: stop at the
    // first one that does not.
    for (int i = 0; !inside && i < count; i++) {
        const uint32_t index = index_at(buf, type, i);
        TG_ASSERT(index < vertex_count);
    }
    k->numinds += count;
    append_draw(k, OS_DRAW_ELEMENTS, mode, first, count);
    return 0;
}

// --- Text -------------------------------------------------------------------------------------

extern "C" void osDrawText2fv(OldskoolContext* osk, const char* text, const float* v)
{
    // Corners of a cell in units, top edge at dy = 0, and the two triangles
    // over them.
    static const int textcoords[4][2] = {{0, 0}, {0, 16}, {9, 16}, {9, 0}};
    static const int indices[6] = {0, 1, 2, 0, 2, 3};
    // The texels each corner samples: the centres of the cell's outermost
    // texels, not the cell's edges. Under multisampling a pixel only partly
    // covered by a cell is shaded at its centre, up to half a pixel beyond
    // the cell, and with the edges there its coordinate would fall in the
    // neighbouring cell (a sliver of the next glyph beside or below the
    // text when it is scaled by a fraction). Pulled in by half a texel, the
    // coordinate stays within the cell's own outer texels out to half a
    // unit beyond the cell, so at any scale of 1 or more; and at scale 1 each
    // pixel centre still falls in the texel it fell in before (x units in
    // from the left edge, the coordinate is x + (1 - 2x/9)/2 texels in).
    static const float texel_corners[4][2] = {{0.5f, 0.5f}, {0.5f, 15.5f}, {8.5f, 15.5f}, {8.5f, 0.5f}};
    const float du = 1.0f / 576.0f;
    const float dv = 1.0f / 64.0f;

    OldskoolContext* k = osk;
    TGImage old_image = k->image;
    k->image = k->font;
    TG_ASSERT(k->state == OS_IDLE);
    k->state = OS_TRIANGLES;
    k->start = k->numverts;
    for (int i = 0; text[i]; i++) {
        // Read unsigned: bytes 128 to 255 are codes of rows 2 and 3, not
        // negative cells outside the texture.
        const int c = (unsigned char)text[i];
        const int column = c % 64;
        const int row = c / 64;
        for (int j : indices) {
            const int dx = textcoords[j][0];
            const int dy = textcoords[j][1];
            k->active_texcoord = vec2{{((float)(column * 9) + texel_corners[j][0]) * du,
                                       ((float)(row * 16) + texel_corners[j][1]) * dv}};
            osVertex4(k, vec4{{v[0] + (float)(9 * i + dx), v[1] + (float)dy, 0.0f, 1.0f}});
        }
    }
    osEnd(k);
    k->image = old_image;
}

// --- Matrix stack ---------------------------------------------------------------------------

extern "C" void osLoadMatrix(OldskoolContext* k, mat4 m)
{
    k->nummats = 1;
    exalloc(&k->matstack, &k->matsize, sizeof(mat4));
    k->matstack[0] = m;
}

extern "C" void osMultMatrix(OldskoolContext* k, mat4 m)
{
    *top(k) = mat4_mul(*top(k), m);
}

extern "C" void osPushMatrix(OldskoolContext* k)
{
    exalloc(&k->matstack, &k->matsize, ((size_t)k->nummats + 1) * sizeof(mat4));
    k->matstack[k->nummats] = k->matstack[k->nummats - 1];
    k->nummats++;
}

extern "C" void osPopMatrix(OldskoolContext* k)
{
    TG_ASSERT(k->nummats > 1);
    k->nummats--;
}

// --- Submission --------------------------------------------------------------------------------

extern "C" size_t osGpuBufferBytes(int count, size_t elemsize)
{
    if (count <= 0)
        return 4;
    return rounduppow2((size_t)count * elemsize);
}

extern "C" bool osAllocGpu(OldskoolContext* k, bool parity)
{
    const int p = parity ? 1 : 0;
    const size_t V = osGpuBufferBytes(k->numverts, sizeof(OldskoolVert));
    const size_t I = osGpuBufferBytes(k->numinds, sizeof(uint32_t));
    if (k->vertmem[p] < V) {
        TG_DestroyBuffer(k->wind, k->vertbuf[p]);
        k->vertbuf[p] =
            TG_CreateBuffer(k->wind, nullptr, V, TG_VERTEX_BUFFER_BIT | TG_COHERENT_BUFFER_BIT);
        // A failed buffer is tried again next frame rather than written to.
        k->vertmem[p] = k->vertbuf[p] ? V : 0;
    }
    if (k->indmem[p] < I) {
        TG_DestroyBuffer(k->wind, k->indbuf[p]);
        k->indbuf[p] =
            TG_CreateBuffer(k->wind, nullptr, I, TG_INDEX_BUFFER_BIT | TG_COHERENT_BUFFER_BIT);
        k->indmem[p] = k->indbuf[p] ? I : 0;
    }
    return k->vertbuf[p] && k->indbuf[p];
}

extern "C" void osSubmit(OldskoolContext* k, TGCmdBuf _cmdbuf, bool parity)
{
    TGWindow* wind = k->wind;
    const int p = parity ? 1 : 0;
    const bool buffers = osAllocGpu(k, parity);
    if (buffers && k->numverts > 0)
        TG_BufferSubData(wind, k->vertbuf[p], 0, (size_t)k->numverts * sizeof(OldskoolVert), k->verts);
    if (buffers && k->numinds > 0)
        TG_BufferSubData(wind, k->indbuf[p], 0, (size_t)k->numinds * sizeof(uint32_t), k->inds);

    TG_CmdSetViewport(wind, _cmdbuf, nullptr);
    TG_CmdSetScissor(wind, _cmdbuf, nullptr);
    TG_CmdBindPipeline(wind, _cmdbuf, k->triangle_pipe);
    const mat4 identity = mat4_id();
    TG_CmdPushConstants(wind, _cmdbuf, k->triangle_pipe, 0, sizeof(mat4), &identity);
    // Without its buffers the frame's geometry cannot be drawn; its clears
    // still can.
    if (buffers && k->numverts > 0)
        TG_CmdBindVertexBuffer(wind, _cmdbuf, 0, k->vertbuf[p], 0);
    if (buffers && k->numinds > 0)
        TG_CmdBindIndexBuffer(wind, _cmdbuf, k->indbuf[p], 0, TG_INDEX_32);

    for (int i = 0; i < k->numcmds; i++) {
        const OldskoolCmd* cmd = &k->cmds[i];
        switch (cmd->type) {
        // A draw of nothing (an empty text, osBegin straight into osEnd, a
        // count of 0) stays in the list but never reaches the device: in a
        // frame without vertices or indices no buffer is bound for it.
        case OS_DRAW_ARRAYS:
            if (buffers && cmd->draw.count != 0)
                TG_CmdDrawArrays(wind, _cmdbuf, cmd->draw.count, 1, cmd->draw.start, 0);
            break;
        case OS_DRAW_ELEMENTS:
            if (buffers && cmd->draw.count != 0)
                TG_CmdDrawElements(wind, _cmdbuf, cmd->draw.count, 1, cmd->draw.start, 0, 0);
            break;
        case OS_PUSHMAT:
            TG_CmdPushConstants(wind, _cmdbuf, k->triangle_pipe, 0, sizeof(mat4), &cmd->matrix);
            break;
        case OS_BIND_SET: {
            TGDescriptor desc;
            memset(&desc, 0, sizeof desc);
            desc.type = TG_TEXTURE_DESCRIPTOR;
            desc.binding = 1;
            desc.texture = cmd->image;
            TG_CmdBindDescriptors(wind, _cmdbuf, k->triangle_pipe, 0, 1, &desc);
            break;
        }
        case OS_CLEARCOLOR:
            TG_CmdClearColorfv(wind, _cmdbuf, 0, cmd->clearcolor.data);
            break;
        case OS_CLEARDEPTH:
            TG_CmdClearDepth(wind, _cmdbuf, cmd->clearcolor.data[0]);
            break;
        default:
            TG_ASSERT(0);
        }
    }
}
