pavok-shader 1 vertex
uniform vec4 u_viewRect;
uniform float u_x;
