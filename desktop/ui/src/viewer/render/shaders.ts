// The picture programs. One triangle covers the viewport without vertex buffers; texel row 0 is
// the frame's top row in every texture (rows are never flipped on upload).

export const vertexShader = `#version 300 es
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}`;

export const MAX_TAPS = 10;

export const scalerShader = `#version 300 es
precision highp float;
precision highp int;
precision highp sampler2D;
#define MAX_TAPS ${MAX_TAPS}
uniform sampler2D u_frame;
uniform vec2 u_source;
uniform vec4 u_picture;
uniform float u_height;
uniform int u_mode;
uniform float u_lod;
out vec4 outColor;

vec3 texel(ivec2 p, int lod, ivec2 size) {
  return texelFetch(u_frame, clamp(p, ivec2(0), size - 1), lod).rgb;
}

vec4 catmullRom(float f) {
  float f2 = f * f;
  float f3 = f2 * f;
  return vec4(-0.5 * f3 + f2 - 0.5 * f, 1.5 * f3 - 2.5 * f2 + 1.0, -1.5 * f3 + 2.0 * f2 + 0.5 * f, 0.5 * f3 - 0.5 * f2);
}

float kernel(float x) {
  x = abs(x);
  if (x < 1.0) return 1.5 * x * x * x - 2.5 * x * x + 1.0;
  if (x < 2.0) return -0.5 * x * x * x + 2.5 * x * x - 4.0 * x + 2.0;
  return 0.0;
}

void main() {
  vec2 dst = vec2(gl_FragCoord.x, u_height - gl_FragCoord.y) - u_picture.xy;
  vec2 pos = dst * u_source / u_picture.zw;
  ivec2 size = ivec2(u_source);
  if (u_mode == 1) {
    outColor = vec4(texel(ivec2(floor(pos)), 0, size), 1.0);
    return;
  }
  vec3 sum = vec3(0.0);
  if (u_mode == 0) {
    vec2 t = pos - 0.5;
    vec2 base = floor(t);
    vec2 f = t - base;
    vec4 wx = catmullRom(f.x);
    vec4 wy = catmullRom(f.y);
    ivec2 b = ivec2(base);
    for (int j = 0; j < 4; j++) {
      vec3 row = vec3(0.0);
      for (int i = 0; i < 4; i++) row += wx[i] * texel(b + ivec2(i - 1, j - 1), 0, size);
      sum += wy[j] * row;
    }
  } else {
    int lod = int(u_lod);
    float scale = exp2(u_lod);
    ivec2 levelSize = textureSize(u_frame, lod);
    vec2 p = pos / scale;
    vec2 stretch = max(u_source / u_picture.zw / scale, vec2(1.0));
    ivec2 lo = ivec2(floor(p - 2.0 * stretch - 0.5));
    ivec2 n = min(ivec2(ceil(4.0 * stretch)) + 1, ivec2(MAX_TAPS));
    float wx[MAX_TAPS];
    float sx = 0.0;
    for (int i = 0; i < MAX_TAPS; i++) {
      wx[i] = i < n.x ? kernel((float(lo.x + i) + 0.5 - p.x) / stretch.x) : 0.0;
      sx += wx[i];
    }
    float sy = 0.0;
    for (int j = 0; j < MAX_TAPS; j++) {
      if (j >= n.y) break;
      float wy = kernel((float(lo.y + j) + 0.5 - p.y) / stretch.y);
      sy += wy;
      vec3 row = vec3(0.0);
      for (int i = 0; i < MAX_TAPS; i++) {
        if (i >= n.x) break;
        row += wx[i] * texel(lo + ivec2(i, j), lod, levelSize);
      }
      sum += wy * row;
    }
    sum /= sx * sy;
  }
  outColor = vec4(clamp(sum, 0.0, 1.0), 1.0);
}`;

// What both compositing programs declare: the frame, the tiles and their mask, and a texel pick.
const compositeHead = `#version 300 es
precision highp float;
precision highp int;
precision highp sampler2D;
uniform sampler2D u_video;
uniform sampler2D u_tiles;
uniform sampler2D u_mask;
out vec4 outColor;
vec4 composited(ivec2 p) {
  return texelFetch(u_mask, p, 0).r > 0.5 ? texelFetch(u_tiles, p, 0) : texelFetch(u_video, p, 0);
}`;

export const compositeShader = `${compositeHead}
void main() {
  outColor = vec4(composited(ivec2(floor(gl_FragCoord.xy))).rgb, 1.0);
}`;

// A whole multiple reads one texel per device pixel, so the composite can be picked texel by
// texel on the way: the same pixels as compositing first, without the extra pass.
export const multipleCompositeShader = `${compositeHead}
uniform vec2 u_source;
uniform vec4 u_picture;
uniform float u_height;
void main() {
  vec2 dst = vec2(gl_FragCoord.x, u_height - gl_FragCoord.y) - u_picture.xy;
  ivec2 p = clamp(ivec2(floor(dst * u_source / u_picture.zw)), ivec2(0), ivec2(u_source) - 1);
  outColor = vec4(composited(p).rgb, 1.0);
}`;
