#version 450

// Three vertices with no vertex buffer make one triangle whose inside
// covers the whole target; the visible square gets coordinates 0 to 1.
layout(location = 0) out vec2 vs_texcoord;

void main()
{
    vec2 coord = vec2(gl_VertexIndex == 2 ? 2.0 : 0.0,
                      gl_VertexIndex == 1 ? 2.0 : 0.0);
    gl_Position = vec4(2.0 * coord.x - 1.0, 2.0 * coord.y - 1.0, 0.5, 1.0);
    vs_texcoord = coord;
}
