// The JavaScript end of the session messages, as the web viewer speaks them: reads each line of
// the file named on the command line with JSON.parse and writes it back with JSON.stringify,
// then writes the viewer's own messages the way the viewer builds them.
import { readFileSync } from 'node:fs';

for (const line of readFileSync(process.argv[2], 'utf8').split('\n')) {
  if (line.length > 0) console.log(JSON.stringify(JSON.parse(line)));
}
console.log('--- viewer');
const viewer = [
  { type: 'RefreshWindows', payload: null },
  { type: 'RequestKeyframe', payload: null },
  { type: 'StopSession', payload: null },
  { type: 'ViewerCapabilities', payload: { cursor: true, lossless: true } },
  { type: 'ViewerResolution', payload: { width: 2560, height: 1440, dpr: Number((1.1 * 1.1).toFixed(3)), adapt: true } },
  { type: 'QualityChange', payload: { preset: { preset: 'balanced' }, adaptive: false } },
  { type: 'MouseMove', payload: { x: 0.1 + 0.2, y: 1 / 3, display_id: 0 } },
  { type: 'MouseDown', payload: { button: 'middle', x: 1e-7, y: 0.999999999999, display_id: 0 } },
  { type: 'MouseWheel', payload: { delta_x: -0, delta_y: 16 * 3 } },
  { type: 'KeyDown', payload: { key: '\u00e9', code: 'KeyE', modifiers: { shift: false, ctrl: true, alt: false, meta: false } } },
  { type: 'ClipboardPaste', payload: { text: 'tab\there\u0001 "quoted" \\ \ud83d\ude00' } },
  { type: 'Chunk', payload: { transfer_id: 'up-1', chunk_index: Number.MAX_SAFE_INTEGER, total_chunks: 2, data_base64: 'AAEC' } },
];
for (const m of viewer) console.log(JSON.stringify(m));
