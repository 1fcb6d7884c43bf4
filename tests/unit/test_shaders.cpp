// The built-in shader modules: valid SPIR-V 1.0 for Vulkan 1.0, with the
// interface names, locations, bindings and push-constant layout that the
// drawing layer's pipeline relies on, and embedded byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shader_blobs.h"

namespace {

// Opcodes, decorations and enumerants used below (SPIR-V 1.0).
enum : uint32_t {
    OpSource = 3, OpName = 5, OpMemberName = 6, OpExtInstImport = 11, OpMemoryModel = 14,
    OpEntryPoint = 15, OpExecutionMode = 16, OpCapability = 17, OpTypeInt = 21,
    OpTypeFloat = 22, OpTypeVector = 23, OpTypeMatrix = 24, OpTypeImage = 25,
    OpTypeSampledImage = 27, OpTypeStruct = 30, OpTypePointer = 32, OpVariable = 59,
    OpDecorate = 71, OpMemberDecorate = 72, OpExtInst = 12,
};
enum : uint32_t {
    DecBlock = 2, DecColMajor = 5, DecMatrixStride = 7, DecBuiltIn = 11, DecLocation = 30,
    DecBinding = 33, DecDescriptorSet = 34, DecOffset = 35,
};
enum : uint32_t {
    StorageUniformConstant = 0, StorageInput = 1, StorageOutput = 3, StoragePushConstant = 9,
};
constexpr uint32_t kBuiltInPosition = 0, kBuiltInVertexIndex = 42;
constexpr uint32_t kExecVertex = 0, kExecFragment = 4, kOriginUpperLeft = 7;

// SPIR-V packs a string into whole words, ends it with a NUL and pads with zeros. "main" therefore
// takes two words, the second all zero. Cutting at the first NUL drops the padding and whatever
// operands follow, while count bounds the read.
std::string literal_string(const uint32_t* words, size_t count)
{
    std::string s(reinterpret_cast<const char*>(words), count * 4);
    return s.substr(0, s.find('\0'));
}

// Flat tables filled by one pass over a module's words. Ids link them: a variable names its
// pointer type, which names the pointee in types, and names and decorations are looked up by the
// same ids.
struct Module {
    uint32_t version = 0;
    std::vector<uint32_t> capabilities;
    // All ones marks a value that was never declared, since 0 is a real addressing model that a
    // test expects.
    uint32_t addressing = ~0u, memory_model = ~0u;
    std::vector<std::string> ext_imports;
    bool uses_ext_inst = false;
    uint32_t source_language = ~0u, source_version = 0;
    std::vector<std::pair<uint32_t, std::string>> entry_points;  // model, name
    std::vector<uint32_t> execution_modes;
    std::map<uint32_t, std::string> names;
    std::map<std::pair<uint32_t, uint32_t>, std::string> member_names;
    // A multimap, because one id may carry several decorations, such as a set and a binding.
    std::multimap<uint32_t, std::vector<uint32_t>> decorations;  // id -> (decoration, operands)
    std::multimap<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> member_decorations;
    std::map<uint32_t, std::vector<uint32_t>> types;  // id -> (opcode, operands after the id)
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> variables;  // id -> (pointer type, storage)

    // Walks the instruction stream after the five-word header. The first word of an instruction
    // holds the opcode in its low half and the length in words, itself included, in its high half:
    // 0x00020011 is opcode 17, OpCapability, with a length of 2.
    static Module parse(const std::vector<uint32_t>& w)
    {
        Module m;
        EXPECT_GE(w.size(), 5u);
        // The expectation above only records a failure, and the fatal ASSERT macros cannot be used
        // in a function that returns a value, so the early return protects the header reads.
        if (w.size() < 5) return m;
        EXPECT_EQ(w[0], 0x07230203u) << "magic";
        m.version = w[1];
        for (size_t i = 5; i < w.size();) {
            const uint32_t op = w[i] & 0xffff, len = w[i] >> 16;
            EXPECT_GT(len, 0u);
            EXPECT_LE(i + len, w.size());
            // A zero length would keep the loop on the same word forever, and a length past the
            // end would read beyond the vector. What was parsed so far is still returned.
            if (len == 0 || i + len > w.size()) break;
            const uint32_t* a = &w[i + 1];
            // The length counts the opcode word, so n is the number of operands starting at a.
            const size_t n = len - 1;
            switch (op) {
            case OpCapability: m.capabilities.push_back(a[0]); break;
            case OpMemoryModel: m.addressing = a[0]; m.memory_model = a[1]; break;
            // Operand 0 is the result id, so the text starts one word later.
            case OpExtInstImport: m.ext_imports.push_back(literal_string(a + 1, n - 1)); break;
            case OpExtInst: m.uses_ext_inst = true; break;
            case OpSource: m.source_language = a[0]; m.source_version = a[1]; break;
            // The operands are model, function id, name, then the ids of interface variables.
            // Those ids fall within the n - 2 words passed on, but the name's NUL ends the string
            // before them.
            case OpEntryPoint: m.entry_points.emplace_back(a[0], literal_string(a + 2, n - 2)); break;
            // Operand 0 is the entry point's id, which is dropped; only the mode is kept.
            case OpExecutionMode: m.execution_modes.push_back(a[1]); break;
            case OpName: m.names[a[0]] = literal_string(a + 1, n - 1); break;
            case OpMemberName: m.member_names[{a[0], a[1]}] = literal_string(a + 2, n - 2); break;
            case OpDecorate: m.decorations.emplace(a[0], std::vector<uint32_t>(a + 1, a + n)); break;
            case OpMemberDecorate:
                m.member_decorations.emplace(std::pair{a[0], a[1]}, std::vector<uint32_t>(a + 2, a + n));
                break;
            case OpTypeInt: case OpTypeFloat: case OpTypeVector: case OpTypeMatrix:
            case OpTypeImage: case OpTypeSampledImage: case OpTypeStruct: case OpTypePointer: {
                // The opcode goes first and the result id is left out, so a four-component vector
                // with id 7 over type 6 is stored under 7 as {23, 6, 4}.
                std::vector<uint32_t> t{op};
                t.insert(t.end(), a + 1, a + n);
                m.types[a[0]] = t;
                break;
            }
            // Unlike the type instructions, a variable puts its type before its result id, so the
            // key is the second operand.
            case OpVariable: m.variables[a[1]] = {a[0], a[2]}; break;
            default: break;
            }
            i += len;
        }
        return m;
    }

    // Names need not be unique in a module. The map is ordered by id, so the lowest id with that
    // name is returned.
    std::optional<uint32_t> id_named(const std::string& name) const
    {
        for (const auto& [id, n] : names)
            if (n == name) return id;
        return std::nullopt;
    }

    // Gives the decoration's first operand, or 0 if it has none, as with Block. Callers must use
    // has_value to test for presence, because 0 is also a valid location or binding.
    std::optional<uint32_t> decoration(uint32_t id, uint32_t dec) const
    {
        auto [lo, hi] = decorations.equal_range(id);
        for (auto it = lo; it != hi; ++it)
            if (it->second[0] == dec) return it->second.size() > 1 ? it->second[1] : 0u;
        return std::nullopt;
    }

    // Same result rules as decoration, but keyed by struct id and member index.
    std::optional<uint32_t> member_decoration(uint32_t id, uint32_t member, uint32_t dec) const
    {
        auto [lo, hi] = member_decorations.equal_range({id, member});
        for (auto it = lo; it != hi; ++it)
            if (it->second[0] == dec) return it->second.size() > 1 ? it->second[1] : 0u;
        return std::nullopt;
    }

    // A short GLSL-like spelling of a type, enough to tell the interfaces apart.
    std::string describe(uint32_t id) const
    {
        // Ids of types that parse does not record, such as void or bool, end up here too.
        auto it = types.find(id);
        if (it == types.end()) return "?";
        const auto& t = it->second;
        switch (t[0]) {
        case OpTypeFloat: return t[1] == 32 ? "float" : "float?";
        // The operands are width and signedness, so an unsigned 32-bit integer gives "int?".
        case OpTypeInt: return t[1] == 32 && t[2] == 1 ? "int" : "int?";
        case OpTypeVector: return describe(t[1]) == "float" ? "vec" + std::to_string(t[2]) : "vec?";
        // A matrix is stored as column type and column count: mat4 needs four columns that each
        // describe as vec4.
        case OpTypeMatrix: return describe(t[1]) == "vec4" && t[2] == 4 ? "mat4" : "mat?";
        case OpTypeSampledImage: {
            auto img = types.find(t[1]);
            if (img == types.end() || img->second[0] != OpTypeImage) return "?";
            const auto& im = img->second;  // sampled type, dim, depth, arrayed, ms, sampled
            // Indices are one higher than in the operand list because im[0] is the opcode.
            // Dimension 1 means 2D, and a final 1 means the image is used with a sampler.
            const bool plain_2d = describe(im[1]) == "float" && im[2] == 1 && im[3] == 0 &&
                                  im[4] == 0 && im[5] == 0 && im[6] == 1;
            return plain_2d ? "sampler2D" : "sampler?";
        }
        case OpTypeStruct: return "struct";
        default: return "?";
        }
    }
};

// A file that cannot be opened records a failure and yields an empty vector, which the caller must
// check before comparing bytes.
std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f.good()) << path;
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Copies rather than casts, so the input needs no alignment. A size that is not a multiple of 4
// fails the expectation, and the leftover bytes are not copied.
std::vector<uint32_t> to_words(const uint8_t* bytes, size_t size)
{
    EXPECT_EQ(size % 4, 0u);
    std::vector<uint32_t> w(size / 4);
    std::memcpy(w.data(), bytes, w.size() * 4);
    return w;
}

// One expected shader variable. A slot of -1 is itself checked: the decoration must then be
// absent.
struct Interface {
    const char* name;
    uint32_t storage;
    const char* type;
    int location;  // -1: none
    int set;       // -1: none
    int binding;   // -1: none
};

struct ShaderCase {
    const char* file;
    const unsigned char* start;
    const unsigned char* end;
    size_t size;
    uint32_t model;
    std::vector<Interface> interface;
};

// The oldskool stages must agree with each other: the vertex outputs vs_color and vs_texcoord sit
// at locations 0 and 1, where the fragment inputs read them. The sampler is at binding 1 there but
// at binding 0 in the tonemap module.
std::vector<ShaderCase> shader_cases()
{
    return {
        {"oldskool.vert.spv", _binary_oldskool_vert_spv_start, _binary_oldskool_vert_spv_end,
         _binary_oldskool_vert_spv_size, kExecVertex,
         {{"pos", StorageInput, "vec4", 0, -1, -1},
          {"color", StorageInput, "vec4", 1, -1, -1},
          {"texcoord", StorageInput, "vec2", 2, -1, -1},
          {"vs_color", StorageOutput, "vec4", 0, -1, -1},
          {"vs_texcoord", StorageOutput, "vec2", 1, -1, -1}}},
        {"oldskool.frag.spv", _binary_oldskool_frag_spv_start, _binary_oldskool_frag_spv_end,
         _binary_oldskool_frag_spv_size, kExecFragment,
         {{"vs_color", StorageInput, "vec4", 0, -1, -1},
          {"vs_texcoord", StorageInput, "vec2", 1, -1, -1},
          {"tex", StorageUniformConstant, "sampler2D", -1, 0, 1},
          {"color", StorageOutput, "vec4", 0, -1, -1}}},
        {"fullscreen_tri.vert.spv", _binary_fullscreen_tri_vert_spv_start,
         _binary_fullscreen_tri_vert_spv_end, _binary_fullscreen_tri_vert_spv_size, kExecVertex,
         {{"vs_texcoord", StorageOutput, "vec2", 0, -1, -1}}},
        {"tonemap_1x.frag.spv", _binary_tonemap_1x_frag_spv_start,
         _binary_tonemap_1x_frag_spv_end, _binary_tonemap_1x_frag_spv_size, kExecFragment,
         {{"vs_texcoord", StorageInput, "vec2", 0, -1, -1},
          {"tex", StorageUniformConstant, "sampler2D", -1, 0, 0},
          {"color_out", StorageOutput, "vec4", 0, -1, -1}}},
    };
}

std::string spv_path(const char* file)
{
    return std::string(SNAKE_BINARY_DIR) + "/shaders/" + file;
}

TEST(Shaders, BuiltModulesPassTheValidatorForVulkan10)
{
#ifdef _WIN32
    GTEST_SKIP() << "the validator is a host program";
#endif
    for (const auto& c : shader_cases()) {
        // The quotes keep a build path with spaces in one piece for the shell. If spirv-val is not
        // installed the command returns non-zero, so the test fails rather than passing unnoticed.
        const std::string cmd = "spirv-val --target-env vulkan1.0 '" + spv_path(c.file) + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
}

TEST(Shaders, EmbeddedBytesAreTheCompiledModules)
{
    for (const auto& c : shader_cases()) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> file = read_file(spv_path(c.file));
        // Stops here for a missing file, since a comparison of zero bytes would succeed.
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(c.size, file.size());
        // The size symbol and the distance between the start and end symbols are separate values,
        // so each is compared with the file.
        EXPECT_EQ(static_cast<size_t>(c.end - c.start), file.size());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(c.start) % 4, 0u) << "SPIR-V words must be aligned";
        EXPECT_EQ(std::memcmp(c.start, file.data(), file.size()), 0);
    }
    EXPECT_EQ(SHADER_BLOB_BYTES(oldskool_frag), _binary_oldskool_frag_spv_start);
    EXPECT_EQ(SHADER_BLOB_SIZE(oldskool_vert), _binary_oldskool_vert_spv_size);
}

TEST(Shaders, ModulesDeclareTheCommonHeaderFacts)
{
    for (const auto& c : shader_cases()) {
        SCOPED_TRACE(c.file);
        const Module m = Module::parse(to_words(c.start, c.size));
        EXPECT_EQ(m.version, 0x00010000u) << "SPIR-V 1.0";
        EXPECT_EQ(m.capabilities, std::vector<uint32_t>{1}) << "Shader only";
        EXPECT_EQ(m.addressing, 0u) << "Logical";
        EXPECT_EQ(m.memory_model, 1u) << "GLSL450";
        EXPECT_EQ(m.ext_imports, std::vector<std::string>{"GLSL.std.450"});
        EXPECT_FALSE(m.uses_ext_inst);
        EXPECT_EQ(m.source_language, 2u) << "GLSL";
        EXPECT_EQ(m.source_version, 450u);
        // Fatal, because the next lines index the first entry.
        ASSERT_EQ(m.entry_points.size(), 1u);
        EXPECT_EQ(m.entry_points[0].first, c.model);
        EXPECT_EQ(m.entry_points[0].second, "main");
        // Vulkan requires fragment entry points to use an upper-left origin. The equality also
        // rules out further modes, such as one that replaces depth.
        if (c.model == kExecFragment) {
            EXPECT_EQ(m.execution_modes, std::vector<uint32_t>{kOriginUpperLeft});
        }
    }
}

TEST(Shaders, InterfaceVariablesHaveTheirNamesTypesAndSlots)
{
    for (const auto& c : shader_cases()) {
        const Module m = Module::parse(to_words(c.start, c.size));
        for (const Interface& want : c.interface) {
            SCOPED_TRACE(std::string(c.file) + " " + want.name);
            // Lookup goes through debug names, so modules stripped of them would fail here even
            // with a correct interface.
            const auto id = m.id_named(want.name);
            ASSERT_TRUE(id.has_value()) << "missing debug name";
            ASSERT_TRUE(m.variables.count(*id)) << "not a variable";
            const auto [ptr_type, storage] = m.variables.at(*id);
            EXPECT_EQ(storage, want.storage);
            // A variable's type is a pointer, stored as {opcode, storage class, pointee}. Index 2
            // therefore gives the type written in the shader.
            const auto& ptr = m.types.at(ptr_type);
            ASSERT_EQ(ptr[0], OpTypePointer);
            EXPECT_EQ(m.describe(ptr[2]), want.type);
            // A fatal assertion inside the lambda leaves only the lambda, so the remaining slots
            // of this variable are still checked.
            auto expect_slot = [&](uint32_t dec, int value) {
                const auto got = m.decoration(*id, dec);
                if (value < 0) {
                    EXPECT_FALSE(got.has_value()) << "decoration " << dec;
                } else {
                    ASSERT_TRUE(got.has_value()) << "decoration " << dec;
                    EXPECT_EQ(*got, static_cast<uint32_t>(value)) << "decoration " << dec;
                }
            };
            expect_slot(DecLocation, want.location);
            expect_slot(DecDescriptorSet, want.set);
            expect_slot(DecBinding, want.binding);
        }
    }
}

TEST(Shaders, OldskoolVertexTakesTheMatrixAsA64BytePushConstantBlock)
{
    const Module m = Module::parse(to_words(SHADER_BLOB_BYTES(oldskool_vert), SHADER_BLOB_SIZE(oldskool_vert)));
    const auto block = m.id_named("push_constants");
    ASSERT_TRUE(block.has_value());
    const auto& st = m.types.at(*block);
    ASSERT_EQ(st[0], OpTypeStruct);
    // The entry holds the opcode followed by one type id for each member, so size 2 means a single
    // member.
    ASSERT_EQ(st.size(), 2u) << "exactly one member";
    EXPECT_EQ(m.describe(st[1]), "mat4");
    EXPECT_EQ(m.member_names.at({*block, 0}), "mvp");
    EXPECT_TRUE(m.decoration(*block, DecBlock).has_value());
    // Comparing the optional with a number checks presence as well: an absent offset is not equal
    // to 0.
    EXPECT_EQ(m.member_decoration(*block, 0, DecOffset), 0u);
    EXPECT_TRUE(m.member_decoration(*block, 0, DecColMajor).has_value());
    // Four columns at a stride of 16 bytes, from offset 0, make up the 64 bytes.
    EXPECT_EQ(m.member_decoration(*block, 0, DecMatrixStride), 16u);

    // One push-constant variable, of this block type.
    int push_vars = 0;
    for (const auto& [id, v] : m.variables) {
        if (v.second != StoragePushConstant) continue;
        ++push_vars;
        // Goes from the variable's pointer type to its pointee, which ties the named struct to the
        // variable that is really used.
        EXPECT_EQ(m.types.at(v.first)[2], *block);
    }
    EXPECT_EQ(push_vars, 1);
}

TEST(Shaders, VertexModulesWriteThePerVertexPosition)
{
    for (const auto& c : shader_cases()) {
        if (c.model != kExecVertex) continue;
        SCOPED_TRACE(c.file);
        const Module m = Module::parse(to_words(c.start, c.size));
        bool position = false;
        // The position is a member of a block, not a variable of its own, so it is searched among
        // member decorations. The order of the conditions matters: d[1] is read only once d[0] is
        // known to be BuiltIn, which carries an operand.
        for (const auto& [key, d] : m.member_decorations)
            if (d[0] == DecBuiltIn && d[1] == kBuiltInPosition && m.decoration(key.first, DecBlock))
                position = true;
        EXPECT_TRUE(position);
    }
}

// The triangle must be drawable with no vertex buffer, push constant or descriptor bound. Every
// input has to be the built-in vertex index, and the final count makes sure that there is exactly
// one.
TEST(Shaders, FullScreenTriangleReadsOnlyTheVertexIndex)
{
    const Module m = Module::parse(
        to_words(SHADER_BLOB_BYTES(fullscreen_tri_vert), SHADER_BLOB_SIZE(fullscreen_tri_vert)));
    int inputs = 0;
    for (const auto& [id, v] : m.variables) {
        EXPECT_NE(v.second, StoragePushConstant);
        EXPECT_NE(v.second, StorageUniformConstant);
        if (v.second != StorageInput) continue;
        ++inputs;
        EXPECT_EQ(m.decoration(id, DecBuiltIn), kBuiltInVertexIndex);
        EXPECT_EQ(m.describe(m.types.at(v.first)[2]), "int");
    }
    EXPECT_EQ(inputs, 1);
}

}  // namespace
