// The interface language through the program's restarts: `quorvane` headless on Xvfb, hosting
// through its embedded server. Each of the seven languages in turn is chosen (alternately in the
// top bar's menu and in the settings' menu), shows at once, and shows again after the program
// was stopped and started. Runs in the veth namespace of run_in_netns.sh.
// Usage: node program_languages_e2e.mjs <quorvane> <pattern_window> <built interface folder>
import { catalogue, hostProgram, startXvfb, steps } from './program_common.mjs';
import { Child, Desk } from '../viewer/hostdesk.mjs';

const [program, pattern, dist] = process.argv.slice(2);
const checks = steps(780_000);
const { failures, eventually } = checks;
const { lookupOr } = await catalogue();

const desk = new Desk({ pattern });
const xvfb = await startXvfb(desk);
desk.pattern = new Child('pattern', [pattern], desk.env());
await desk.pattern.waitLine(/^ready/);
const host = hostProgram({ program, dist, desk, run: checks });
let run;
checks.stopAll = () => { run?.child.proc.kill('SIGKILL'); desk.pattern?.proc.kill('SIGKILL'); xvfb.kill('SIGKILL'); };

/** What the page shows of its language: the menu's choice and the sidebar's entries. */
const seen = (app) => app.evaluate(() => ({
  menu: document.querySelector('.top-bar .language-menu select')?.value,
  nav: [...document.querySelectorAll('.sidebar button')].map((b) => b.textContent.trim()),
}));
const shows = async (app, language) => {
  const s = await seen(app);
  return s.menu === language && s.nav.includes(lookupOr(language, 'nav.settings', '?'));
};

try {
  run = await host.start('first start');
  let app = run.app;
  await eventually('languages: Turkish with nothing stored', 60_000, () => shows(app, 'tr'), () => seen(app));
  let current = 'tr';
  for (const [i, next] of ['en', 'de', 'es', 'it', 'ja', 'ko', 'tr'].entries()) {
    if (i % 2 === 0) {
      await app.locator('.top-bar .language-menu select').selectOption(next);
    } else {
      await app.locator('.sidebar button', { hasText: lookupOr(current, 'nav.settings', '?') }).click();
      await app.locator('.settings select').selectOption(next);
    }
    await eventually(`languages: ${next} shows at once`, 10_000, () => shows(app, next), () => seen(app));
    await host.stop(run);
    run = await host.start(`after choosing ${next}`);
    app = run.app;
    await eventually(`languages: ${next} after the restart`, 60_000, () => shows(app, next), () => seen(app));
    current = next;
  }
} catch (err) {
  host.failed(failures, err, run);
} finally {
  checks.step = 'the clean-up';
  if (run) await host.stop(run);
  await desk.stop();
}
process.exitCode = failures.length ? 1 : 0;
