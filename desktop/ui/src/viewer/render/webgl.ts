// The WebGL2 renderer: its own scaler (whole multiples unfiltered, Catmull-Rom otherwise) and the
// lossless tiles composited over the frame where the picture loop says they match it.
import type { TileOp } from "../tiles";
import type { PicturePlacement } from "./placement";
import { drawingMode, fitsInside, tilesMatchFrame, type PictureRenderer, type TileSource } from "./renderer";
import { compositeShader, multipleCompositeShader, scalerShader, vertexShader } from "./shaders";

let desyncAvailable: boolean | null = null;

/** Whether this browser really gives a desynchronized WebGL2 context; probed once per page. */
export function desynchronizedAvailable(): boolean {
  if (desyncAvailable !== null) return desyncAvailable;
  desyncAvailable = false;
  try {
    const probe = document.createElement("canvas");
    probe.width = probe.height = 1;
    const gl = probe.getContext("webgl2", { desynchronized: true });
    desyncAvailable = gl?.getContextAttributes()?.desynchronized === true;
    gl?.getExtension("WEBGL_lose_context")?.loseContext();
  } catch {
    desyncAvailable = false;
  }
  return desyncAvailable;
}

function compile(gl: WebGL2RenderingContext, type: number, source: string): WebGLShader | null {
  const shader = gl.createShader(type);
  if (!shader) return null;
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (gl.getShaderParameter(shader, gl.COMPILE_STATUS)) return shader;
  if (!gl.isContextLost()) console.error("picture shader:", gl.getShaderInfoLog(shader));
  gl.deleteShader(shader);
  return null;
}

function link(gl: WebGL2RenderingContext, vs: WebGLShader, fsSource: string): { program: WebGLProgram; fs: WebGLShader } | null {
  const fs = compile(gl, gl.FRAGMENT_SHADER, fsSource);
  if (!fs) return null;
  const program = gl.createProgram();
  if (!program) {
    gl.deleteShader(fs);
    return null;
  }
  gl.attachShader(program, vs);
  gl.attachShader(program, fs);
  gl.linkProgram(program);
  if (gl.getProgramParameter(program, gl.LINK_STATUS)) return { program, fs };
  if (!gl.isContextLost()) console.error("picture program:", gl.getProgramInfoLog(program));
  gl.deleteProgram(program);
  gl.deleteShader(fs);
  return null;
}

function makeTexture(gl: WebGL2RenderingContext, internal: number, format: number, width: number, height: number): WebGLTexture | null {
  const tex = gl.createTexture();
  if (!tex) return null;
  gl.bindTexture(gl.TEXTURE_2D, tex);
  for (const p of [gl.TEXTURE_MIN_FILTER, gl.TEXTURE_MAG_FILTER]) gl.texParameteri(gl.TEXTURE_2D, p, gl.NEAREST);
  for (const p of [gl.TEXTURE_WRAP_S, gl.TEXTURE_WRAP_T]) gl.texParameteri(gl.TEXTURE_2D, p, gl.CLAMP_TO_EDGE);
  if (width > 0) gl.texImage2D(gl.TEXTURE_2D, 0, internal, width, height, 0, format, gl.UNSIGNED_BYTE, null);
  return tex;
}

interface TileTextures {
  width: number;
  height: number;
  tiles: WebGLTexture;
  mask: WebGLTexture;
  composite: WebGLTexture;
  maskFb: WebGLFramebuffer;
  compositeFb: WebGLFramebuffer;
}

export function createWebGLRenderer(canvas: HTMLCanvasElement, onLost: () => void, source?: TileSource): PictureRenderer | null {
  const desync = desynchronizedAvailable();
  let gl: WebGL2RenderingContext | null = null;
  try {
    gl = canvas.getContext("webgl2", {
      alpha: false, antialias: false, depth: false, stencil: false, premultipliedAlpha: false,
      ...(desync ? { desynchronized: true, preserveDrawingBuffer: true } : { preserveDrawingBuffer: false }),
    });
  } catch {
    gl = null;
  }
  if (!gl) return null;
  const g = gl;
  const vs = compile(g, g.VERTEX_SHADER, vertexShader);
  const scaler = vs && link(g, vs, scalerShader);
  if (!vs || !scaler) {
    if (vs) g.deleteShader(vs);
    return null;
  }
  const uniforms = Object.fromEntries(
    ["u_frame", "u_source", "u_picture", "u_height", "u_mode", "u_lod"].map((n) => [n, g.getUniformLocation(scaler.program, n)]),
  );
  const vao = g.createVertexArray();
  const frame = makeTexture(g, g.RGBA, g.RGBA, 0, 0);
  g.pixelStorei(g.UNPACK_FLIP_Y_WEBGL, false);
  g.pixelStorei(g.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
  const desynchronized = g.getContextAttributes()?.desynchronized === true;

  let lost = false;
  let frameW = 0;
  let frameH = 0;
  let frameMips = false;
  let tileDrawn = false;
  let compositeFresh = false;
  let compositeMips = false;
  let wanted = source ? source.tiles.retained > 0 : false;
  let givenUp = false;
  let compositor: { program: WebGLProgram; fs: WebGLShader } | null = null;
  let multiple: { program: WebGLProgram; fs: WebGLShader } | null = null;
  let tex: TileTextures | null = null;
  let compositing = false;

  const onContextLost = (e: Event) => {
    e.preventDefault();
    if (lost) return;
    lost = true;
    onLost();
  };
  canvas.addEventListener("webglcontextlost", onContextLost);

  const deleteTextures = () => {
    if (!tex) return;
    for (const t of [tex.tiles, tex.mask, tex.composite]) g.deleteTexture(t);
    g.deleteFramebuffer(tex.maskFb);
    g.deleteFramebuffer(tex.compositeFb);
    tex = null;
  };

  const clearMask = (rect: { x: number; y: number; w: number; h: number } | null, value: number) => {
    if (!tex) return;
    g.bindFramebuffer(g.FRAMEBUFFER, tex.maskFb);
    g.viewport(0, 0, tex.width, tex.height);
    if (rect) {
      g.enable(g.SCISSOR_TEST);
      g.scissor(rect.x, rect.y, rect.w, rect.h);
    }
    g.clearColor(value, 0, 0, 1);
    g.clear(g.COLOR_BUFFER_BIT);
    g.disable(g.SCISSOR_TEST);
    g.bindFramebuffer(g.FRAMEBUFFER, null);
  };

  const applyOp = (op: TileOp) => {
    if (lost || !source) return;
    if (op.kind === "reset") {
      tileDrawn = false;
      clearMask(null, 0);
    } else if (!tex) {
      if (op.kind === "update") wanted = true;
      return;
    } else {
      if (!fitsInside(op.rect, tex.width, tex.height)) return;
      if (op.kind === "update") {
        try {
          g.bindTexture(g.TEXTURE_2D, tex.tiles);
          g.texSubImage2D(g.TEXTURE_2D, 0, op.rect.x, op.rect.y, g.RGBA, g.UNSIGNED_BYTE, op.image as unknown as TexImageSource);
        } catch {
          return;
        }
        clearMask(op.rect, 1);
        tileDrawn = true;
      } else clearMask(op.rect, 0);
    }
    compositeFresh = false;
    source.changed();
  };
  const unsubscribe = source ? source.tiles.on("op", applyOp) : () => {};

  const makeTileTextures = () => {
    if (!source || givenUp || frameW === 0) return;
    if (!wanted && (!tex || (tex.width === frameW && tex.height === frameH))) return;
    deleteTextures();
    wanted = false;
    compositor ??= link(g, vs, compositeShader);
    multiple ??= link(g, vs, multipleCompositeShader);
    const tiles = makeTexture(g, g.RGBA8, g.RGBA, frameW, frameH);
    const mask = makeTexture(g, g.R8, g.RED, frameW, frameH);
    const composite = makeTexture(g, g.RGBA8, g.RGBA, frameW, frameH);
    const maskFb = g.createFramebuffer();
    const compositeFb = g.createFramebuffer();
    const attach = (fb: WebGLFramebuffer | null, t: WebGLTexture | null) => {
      if (!fb || !t) return false;
      g.bindFramebuffer(g.FRAMEBUFFER, fb);
      g.framebufferTexture2D(g.FRAMEBUFFER, g.COLOR_ATTACHMENT0, g.TEXTURE_2D, t, 0);
      return g.checkFramebufferStatus(g.FRAMEBUFFER) === g.FRAMEBUFFER_COMPLETE;
    };
    const ok = compositor && multiple && tiles && mask && composite && attach(maskFb, mask) && attach(compositeFb, composite);
    g.bindFramebuffer(g.FRAMEBUFFER, null);
    if (!ok) {
      for (const t of [tiles, mask, composite]) if (t) g.deleteTexture(t);
      if (maskFb) g.deleteFramebuffer(maskFb);
      if (compositeFb) g.deleteFramebuffer(compositeFb);
      givenUp = true;
      return;
    }
    tex = { width: frameW, height: frameH, tiles: tiles!, mask: mask!, composite: composite!, maskFb: maskFb!, compositeFb: compositeFb! };
    clearMask(null, 0);
    compositeFresh = false;
    source.tiles.replay(applyOp);
  };

  const renderComposite = () => {
    if (!tex || !compositor || compositeFresh) return;
    g.bindFramebuffer(g.FRAMEBUFFER, tex.compositeFb);
    g.viewport(0, 0, tex.width, tex.height);
    g.useProgram(compositor.program);
    const bind = (unit: number, t: WebGLTexture | null, name: string) => {
      g.activeTexture(g.TEXTURE0 + unit);
      g.bindTexture(g.TEXTURE_2D, t);
      g.uniform1i(g.getUniformLocation(compositor!.program, name), unit);
    };
    bind(0, frame, "u_video");
    bind(1, tex.tiles, "u_tiles");
    bind(2, tex.mask, "u_mask");
    g.bindVertexArray(vao);
    g.drawArrays(g.TRIANGLES, 0, 3);
    g.bindFramebuffer(g.FRAMEBUFFER, null);
    g.activeTexture(g.TEXTURE0);
    compositeFresh = true;
    compositeMips = false;
  };

  const draw = (video: HTMLVideoElement, p: PicturePlacement, upload: boolean, composite: boolean): boolean => {
    if (lost || g.isContextLost()) return false;
    if (upload || frameW === 0) {
      if (video.readyState < 2 || !video.videoWidth) return false;
      try {
        g.activeTexture(g.TEXTURE0);
        g.bindTexture(g.TEXTURE_2D, frame);
        g.texImage2D(g.TEXTURE_2D, 0, g.RGBA, g.RGBA, g.UNSIGNED_BYTE, video);
      } catch {
        return false;
      }
      frameW = video.videoWidth;
      frameH = video.videoHeight;
      frameMips = false;
      compositeFresh = false;
    }
    makeTileTextures();
    compositing = Boolean(composite && source && tileDrawn && tex && tex.width === frameW && tex.height === frameH && tilesMatchFrame(source.tiles, frameW, frameH));
    const { mode, lod } = drawingMode(p, frameW, frameH);
    // Filtered modes read many texels of one composite; a whole multiple picks them on the way.
    const direct = compositing && mode === 1 && multiple !== null;
    if (compositing && !direct) renderComposite();
    const texture = compositing && tex && !direct ? tex.composite : frame;
    g.activeTexture(g.TEXTURE0);
    g.bindTexture(g.TEXTURE_2D, texture);
    if (lod > 0) {
      const fresh = compositing ? compositeMips : frameMips;
      if (!fresh) {
        g.generateMipmap(g.TEXTURE_2D);
        if (compositing) compositeMips = true;
        else frameMips = true;
      }
      g.texParameteri(g.TEXTURE_2D, g.TEXTURE_MIN_FILTER, g.NEAREST_MIPMAP_NEAREST);
    } else g.texParameteri(g.TEXTURE_2D, g.TEXTURE_MIN_FILTER, g.NEAREST);

    g.clearColor(0, 0, 0, 1);
    if (desynchronized) {
      // A preserved buffer: only the bars around the picture need clearing.
      g.enable(g.SCISSOR_TEST);
      const bottom = p.backingHeight - p.y - p.h;
      const bars: Array<[number, number, number, number]> = [
        [0, p.backingHeight - p.y, p.backingWidth, p.y],
        [0, 0, p.backingWidth, bottom],
        [0, bottom, p.x, p.h],
        [p.x + p.w, bottom, p.backingWidth - p.x - p.w, p.h],
      ];
      for (const [x, y, w, h] of bars) {
        if (w <= 0 || h <= 0) continue;
        g.scissor(x, y, w, h);
        g.clear(g.COLOR_BUFFER_BIT);
      }
      g.disable(g.SCISSOR_TEST);
    } else {
      g.viewport(0, 0, p.backingWidth, p.backingHeight);
      g.clear(g.COLOR_BUFFER_BIT);
    }
    g.viewport(p.x, p.backingHeight - p.y - p.h, p.w, p.h);
    if (direct && multiple && tex) {
      const program = multiple.program;
      g.useProgram(program);
      const bind = (unit: number, t: WebGLTexture, name: string) => {
        g.activeTexture(g.TEXTURE0 + unit);
        g.bindTexture(g.TEXTURE_2D, t);
        g.uniform1i(g.getUniformLocation(program, name), unit);
      };
      bind(0, frame as WebGLTexture, "u_video");
      bind(1, tex.tiles, "u_tiles");
      bind(2, tex.mask, "u_mask");
      g.activeTexture(g.TEXTURE0);
      g.uniform2f(g.getUniformLocation(program, "u_source"), frameW, frameH);
      g.uniform4f(g.getUniformLocation(program, "u_picture"), p.x, p.y, p.w, p.h);
      g.uniform1f(g.getUniformLocation(program, "u_height"), p.backingHeight);
    } else {
      g.useProgram(scaler.program);
      g.uniform1i(uniforms.u_frame, 0);
      g.uniform2f(uniforms.u_source, frameW, frameH);
      g.uniform4f(uniforms.u_picture, p.x, p.y, p.w, p.h);
      g.uniform1f(uniforms.u_height, p.backingHeight);
      g.uniform1i(uniforms.u_mode, mode);
      g.uniform1f(uniforms.u_lod, lod);
    }
    g.bindVertexArray(vao);
    g.drawArrays(g.TRIANGLES, 0, 3);
    return true;
  };

  return {
    kind: "webgl",
    desynchronized,
    get compositing() {
      return compositing;
    },
    draw,
    finish: () => {
      if (!lost) g.finish();
    },
    dispose: () => {
      unsubscribe();
      canvas.removeEventListener("webglcontextlost", onContextLost);
      if (lost || g.isContextLost()) return;
      deleteTextures();
      g.deleteTexture(frame);
      g.deleteVertexArray(vao);
      g.deleteProgram(scaler.program);
      g.deleteShader(scaler.fs);
      for (const p of [compositor, multiple]) {
        if (!p) continue;
        g.deleteProgram(p.program);
        g.deleteShader(p.fs);
      }
      g.deleteShader(vs);
    },
  };
}
