#version 450

// One vertex of the immediate-mode batch: position, colour and texture
// coordinate, laid out as the 40-byte vertex record.
layout(location = 0) in vec4 pos;
layout(location = 1) in vec4 color;
layout(location = 2) in vec2 texcoord;

layout(location = 0) out vec4 vs_color;
layout(location = 1) out vec2 vs_texcoord;

// The whole object-to-clip transform: the top of the matrix stack.
layout(push_constant) uniform push_constants {
    mat4 mvp;
};

void main()
{
    gl_Position = mvp * pos;
    vs_color = color;
    vs_texcoord = texcoord;
}
