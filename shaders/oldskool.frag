#version 450

layout(location = 0) in vec4 vs_color;
layout(location = 1) in vec2 vs_texcoord;

// Binding 1 is what the drawing layer's descriptor layout names "tex".
layout(set = 0, binding = 1) uniform sampler2D tex;

layout(location = 0) out vec4 color;

void main()
{
    color = vs_color * texture(tex, vs_texcoord);
}
