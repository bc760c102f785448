// The verification page's search in headless Chromium beside the native
// zvdice-bot's on one core, for the same claim and window, taking turns so
// that a change of load falls on both alike. Prints the median wall time of
// each and their ratio.
// Usage: node page_vs_native.js build/wasm/verify.html build/release/zvdice-bot [ROUNDS] [HALF_WINDOW]
'use strict';
const {spawnSync} = require('child_process');
const path = require('path');
const {withChromium} = require('../../tests/web/chromium');

const [pagePath, botPath] = process.argv.slice(2, 4).map((file) => path.resolve(file));
const rounds = Number(process.argv[4] || 7);
const halfWindow = Number(process.argv[5] || 1000000);
const claim = {nick: 'player', channel: '#table', message: '#ZVdamage 5 3',
               reply: '[1][2][2][5][6] = 2ダメージ'};
const centre = 1000000000;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// One native search on one core, as the command line runs it.
function nativeSeconds() {
  const started = process.hrtime.bigint();
  const run = spawnSync('taskset', ['-c', '0', botPath, 'verify', '--nick', claim.nick,
                                    '--target', claim.channel, '--message', claim.message,
                                    '--reply', claim.reply, '--around', String(centre),
                                    '--window', String(halfWindow)]);
  if (run.status !== 0) throw new Error(`native search failed: ${run.stderr}`);
  return Number(process.hrtime.bigint() - started) / 1e9;
}

// One search on the page, from the click to the result.
async function pageSeconds(page) {
  await page.evaluate(() => { document.getElementById('result').dataset.state = 'waiting'; });
  const started = process.hrtime.bigint();
  await page.click('#search');
  await page.waitForFunction(() => document.getElementById('result').dataset.state === 'found',
                             {timeout: 600000, polling: 5});
  return Number(process.hrtime.bigint() - started) / 1e9;
}

async function main() {
  await withChromium(async (browser) => {
    const page = await browser.newPage();
    await page.emulateTimezone('UTC');
    await page.goto('file://' + pagePath, {waitUntil: 'load'});
    await page.evaluate((values) => {
      for (const [id, value] of Object.entries(values)) document.getElementById(id).value = value;
    }, {...claim, time: '2001-09-09T01:46:40', window: String(halfWindow)});
    await pageSeconds(page);  // the first compiles the module
    const times = {page: [], native: []};
    for (let round = 0; round < rounds; ++round) {
      times.native.push(nativeSeconds());
      times.page.push(await pageSeconds(page));
    }
    const seconds = 2 * halfWindow + 1;
    const pageMedian = median(times.page);
    const nativeMedian = median(times.native);
    console.log(`window: ${seconds} seconds, ${rounds} rounds each, median wall time`);
    console.log(`page (Chromium, one Web Worker): ${pageMedian.toFixed(3)} s ` +
                `(${(pageMedian / seconds * 1e9).toFixed(0)} ns per second searched)`);
    console.log(`native, one core (taskset -c 0): ${nativeMedian.toFixed(3)} s ` +
                `(${(nativeMedian / seconds * 1e9).toFixed(0)} ns per second searched)`);
    console.log(`page / native: ${(pageMedian / nativeMedian).toFixed(2)}`);
  }, {timeoutMs: 600000});
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
