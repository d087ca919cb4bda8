// What the call tests share: each side's fake devices, and the probe run inside a page (what its
// calls were given and what they show and play).
import { execFileSync } from 'node:child_process';
import path from 'node:path';

/**
 * Makes each side's fake camera and microphone in `work`: a second of its colour and ten of its
 * tone, and `side.switches`, the Chromium switches that feed them to a browser's calls.
 */
export function fakeDevices(work, sides) {
  for (const [name, side] of Object.entries(sides)) {
    side.video = path.join(work, `${name}.y4m`);
    side.audio = path.join(work, `${name}.wav`);
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `color=c=${side.colour}:s=640x360:r=24`, '-t', '1', '-pix_fmt', 'yuv420p', side.video]);
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `sine=frequency=${side.hz}:sample_rate=48000`, '-t', '10', '-ac', '1', side.audio]);
    side.switches = ['--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${side.video}`,
      `--use-file-for-fake-audio-capture=${side.audio}`, '--autoplay-policy=no-user-gesture-required'];
  }
}

/**
 * In a page: the tracks its calls were given, the colour in the middle of the card's remote
 * video, and the level of the card's remote sound around a frequency.
 */
export function installProbe() {
  if (window.callCheck) return;
  const streams = [];
  const media = navigator.mediaDevices;
  const platform = media.getUserMedia.bind(media);
  media.getUserMedia = async (constraints) => {
    const stream = await platform(constraints);
    streams.push(stream);
    return stream;
  };
  let sound = null;
  window.callCheck = {
    liveTracks: () => streams.flatMap((s) => s.getTracks()).filter((t) => t.readyState === 'live').map((t) => t.kind).sort(),
    colour() {
      const v = document.querySelector('.call-card video.remote-video');
      if (!v || v.videoWidth === 0 || v.readyState < 2) return null;
      const c = document.createElement('canvas');
      c.width = 16;
      c.height = 9;
      const g = c.getContext('2d');
      g.drawImage(v, 0, 0, 16, 9);
      const d = g.getImageData(8, 4, 1, 1).data;
      return [d[0], d[1], d[2]];
    },
    /** The loudest bin within 30 Hz of `hz` in dB, or null without a live remote sound track. */
    async level(hz) {
      const stream = document.querySelector('.call-card video')?.srcObject;
      const track = stream?.getAudioTracks().find((t) => t.readyState === 'live');
      if (!track) return null;
      if (sound?.track !== track) {
        void sound?.context.close();
        const context = new AudioContext();
        const analyser = context.createAnalyser();
        analyser.fftSize = 8192;
        analyser.smoothingTimeConstant = 0;
        context.createMediaStreamSource(new MediaStream([track])).connect(analyser);
        sound = { track, context, analyser };
      }
      await sound.context.resume();
      await new Promise((r) => setTimeout(r, 250));
      const bins = new Float32Array(sound.analyser.frequencyBinCount);
      sound.analyser.getFloatFrequencyData(bins);
      const width = sound.context.sampleRate / sound.analyser.fftSize;
      let best = -Infinity;
      for (let i = Math.floor((hz - 30) / width); i <= Math.ceil((hz + 30) / width); i++) best = Math.max(best, bins[i]);
      // Digital silence reads -Infinity, which JSON would make null.
      return Math.max(best, -999);
    },
  };
}

/**
 * Readings of a call widget and of a page with the probe installed: a button by its name, the
 * chat launcher, the card's line and phase, the remote colour and level, the live tracks, and
 * whether a tone is heard or the line is silent.
 */
export function callReadings() {
  const button = (widget, name) => widget.getByRole('button', { name, exact: true });
  // Its name carries the unread count.
  const chatButton = (widget) => widget.locator('.call-launcher button').last();
  const line = (widget) => widget.locator('.call-card .call-line').textContent({ timeout: 1000 }).catch(() => null);
  const phase = (widget) => widget.getAttribute('data-phase', { timeout: 1000 }).catch(() => null);
  const level = (p, hz) => p.evaluate((f) => window.callCheck.level(f), hz);
  const colour = (p) => p.evaluate(() => window.callCheck.colour());
  const live = (p) => p.evaluate(() => window.callCheck.liveTracks());
  const isColour = (rgb, which) => rgb !== null && (which === 'red' ? rgb[0] > rgb[2] + 80 : rgb[2] > rgb[0] + 80);
  // A tone clearly above what a silent or muted track gives; silence well below it.
  const hears = async (p, hz) => ((await level(p, hz)) ?? -Infinity) > -70;
  const silent = async (p, hz) => ((await level(p, hz)) ?? 0) < -85;
  const messages = (widget) => widget.locator('.chat-messages > div').evaluateAll((els) => els.map((e) => `${e.className}:${e.textContent}`));
  const unread = (widget) => widget.locator('[data-testid=chat-unread]').textContent({ timeout: 1000 }).catch(() => null);
  return { button, chatButton, line, phase, level, colour, live, isColour, hears, silent, messages, unread };
}
