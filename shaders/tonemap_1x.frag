#version 450

layout(location = 0) in vec2 vs_texcoord;

layout(set = 0, binding = 0) uniform sampler2D tex;

layout(location = 0) out vec4 color_out;

void main()
{
    color_out = texture(tex, vs_texcoord);
}
