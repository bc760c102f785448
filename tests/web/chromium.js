// Debian's chromium, headless, driven by puppeteer-core, with a throw-away
// profile: the one way the browser tests and the page benchmark start it.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

// Runs `use(browser)` in a fresh headless chromium and always closes it and
// removes its profile afterwards. `extraArgs` adds command-line flags;
// `timeoutMs` bounds the start and every protocol call.
async function withChromium(use, {extraArgs = [], timeoutMs = 60000} = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zvdice-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: false,  // the flags below ask for it, as the system chromium expects
    ignoreDefaultArgs: true,
    // Without the networking flags chromium reaches for hosts this machine
    // cannot reach, many at a time.
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           ...extraArgs, `--user-data-dir=${profile}`, '--remote-debugging-pipe', 'about:blank'],
    pipe: true,
    timeout: timeoutMs,
    protocolTimeout: timeoutMs,
  });
  try {
    return await use(browser);
  } finally {
    await browser.close();
    fs.rmSync(profile, {recursive: true, force: true});
  }
}

module.exports = {withChromium};
