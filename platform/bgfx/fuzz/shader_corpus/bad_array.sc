pavok-shader 1 fragment
uniform vec4 u_param[99999];
---
