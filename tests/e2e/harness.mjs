// What every browser test here shares around its own tests:
//  - its prerequisites, checked before any test is declared: a missing one
//    skips the test (exit status 77, ctest's SKIP_RETURN_CODE), or fails it
//    when PV_E2E_REQUIRE=1 (scripts/test.sh sets it);
//  - the headless Chromium it drives;
//  - one clean-up that stops what the test started and keeps copies of its
//    logs, run after the tests or when the run is interrupted or over its
//    time limit (Postfix's master is a daemon, not a child, so it would
//    outlive the test otherwise).

import { after } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import { missingTools } from './servers.mjs';

const REQUIRE = process.env.PV_E2E_REQUIRE === '1';

function skipOrFail(why) {
  if (REQUIRE) {
    console.error(`e2e prerequisite missing: ${why}`);
    process.exit(1);
  }
  console.log(`e2e skipped: ${why}`);
  process.exit(77);
}

// Exits unless the servers, the browser, the built program `cgi`, the npm
// modules (under here/node_modules) and the extra files are all there, and
// the test runs as root (Postfix's master runs only as root).
export function requirePrerequisites({ cgi, chromium, here, modules = ['playwright-core'], files = [] }) {
  const missing = missingTools(chromium);
  if (!cgi || !fs.existsSync(cgi)) missing.push(`the built program (PV_CGI=${cgi})`);
  for (const mod of modules)
    if (!fs.existsSync(path.join(here, 'node_modules', mod))) missing.push(`${mod} (run: npm ci --prefix ${here})`);
  for (const [file, what] of files)
    if (!fs.existsSync(file)) missing.push(`${what} (run: npm ci --prefix ${here})`);
  if (missing.length) skipOrFail(missing.join(', '));
  if (process.getuid() !== 0) skipOrFail('Postfix needs root to start its own instance');
}

export function launchBrowser(chromium, executablePath) {
  return chromium.launch({
    executablePath, headless: true, args: ['--disable-dev-shm-usage', '--disable-gpu'], timeout: 30000,
  });
}

// Registers the clean-up. `state()` gives what there is to stop at that
// moment: { browser, servers (each with stop()), logs ([name, file] pairs
// copied into `out`), tmp (removed unless PV_E2E_KEEP is set) }; `last` is
// an optional step of the test's own, run before the temporary tree goes.
// The time limit stays below ctest's TIMEOUT, so that the servers are
// stopped before ctest kills the test.
export function cleanUpAfter({ out, limitSeconds, state, last = null }) {
  let cleaned = null;
  const cleanup = () => {
    cleaned ??= (async () => {
      const { browser, servers, logs, tmp } = state();
      if (browser) await browser.close().catch(() => {});
      for (const server of servers) if (server) await server.stop();
      for (const [name, file] of logs) if (fs.existsSync(file)) fs.copyFileSync(file, path.join(out, name));
      if (last) last();
      if (tmp && !process.env.PV_E2E_KEEP) fs.rmSync(tmp, { recursive: true, force: true });
      console.log(`e2e screenshots and logs: ${out}`);
    })();
    return cleaned;
  };
  const bail = (why) => async () => {
    console.error(`e2e: ${why}; stopping the servers`);
    await cleanup();
    process.exit(1);
  };
  process.on('SIGINT', bail('interrupted'));
  process.on('SIGTERM', bail('terminated'));
  setTimeout(bail(`over the time limit of ${limitSeconds} s`), limitSeconds * 1000).unref();
  after(cleanup);
  return cleanup;
}
