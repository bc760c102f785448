// The verification page in headless Chromium, opened from a file: it finds the
// worked example's second, refuses a forged reply, shows one second's roll and
// switches language. Usage: node page_test.js build/wasm/verify.html
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

const pageUrl = 'file://' + path.resolve(process.argv[2]);
// Every wait is bounded; a search of 1,201 seconds takes well under a second.
const kWaitMs = 60000;

const checks = [];
function check(name, passed, detail) {
  checks.push({name, passed});
  console.log(`${passed ? 'ok  ' : 'FAIL'} ${name}${passed ? '' : `\n     ${detail}`}`);
}

async function openPage(browser, language) {
  const page = await browser.newPage();
  const offPage = [];
  page.on('request', (request) => {
    if (!/^(file|data|blob):/.test(request.url())) offPage.push(request.url());
  });
  await page.evaluateOnNewDocument((value) => {
    Object.defineProperty(navigator, 'language', {get: () => value});
  }, language);
  await page.emulateTimezone('UTC');
  await page.goto(pageUrl, {waitUntil: 'load', timeout: kWaitMs});
  return {page, offPage};
}

async function fill(page, values) {
  await page.evaluate((entries) => {
    for (const [id, value] of Object.entries(entries)) document.getElementById(id).value = value;
  }, values);
}

// Clicks a button and waits for a final result; returns its state and text.
async function run(page, button) {
  await page.evaluate(() => { document.getElementById('result').dataset.state = 'waiting'; });
  await page.click(`#${button}`);
  await page.waitForFunction(
      () => ['found', 'none', 'roll', 'error'].includes(document.getElementById('result').dataset.state),
      {timeout: kWaitMs});
  return page.$eval('#result', (result) => ({state: result.dataset.state, text: result.textContent}));
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zvdice-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: false,  // the flags below ask for it, as the system chromium expects
    ignoreDefaultArgs: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           `--user-data-dir=${profile}`, '--remote-debugging-pipe', 'about:blank'],
    pipe: true,
    timeout: kWaitMs,
    protocolTimeout: kWaitMs,
  });
  try {
    const {page, offPage} = await openPage(browser, 'en-GB');
    const worked = {nick: 'player', channel: '#table', message: '#ZVdamage 5 3',
                    time: '2001-09-09T01:50:00', window: '600'};

    await fill(page, {...worked, reply: 'NOTICE #table :player -> [1][2][2][5][6] = 2ダメージ'});
    let result = await run(page, 'search');
    check('the worked example is found at 1000000000',
          result.state === 'found' && result.text.includes('2001-09-09 01:46:40 UTC   (1000000000)') &&
              result.text.includes('once in 7,776 seconds'),
          result.text);

    await fill(page, {reply: 'player -> [1][2][2][5][6] = 3ダメージ'});
    result = await run(page, 'search');
    check('a forged reply is refused',
          result.state === 'none' && result.text.includes('No second in this window gives this reply.'),
          result.text);

    await fill(page, {nick: 'プレイヤー', message: '#ZVmake2', time: '2001-09-09T01:46:40'});
    result = await run(page, 'roll');
    check('the roll of one second, names in CP932 both ways',
          result.state === 'roll' &&
              result.text.includes('NOTICE #table :プレイヤー -> 235:') &&
              result.text.split('NOTICE #table :プレイヤー -> 266:').length === 3,
          result.text);

    await fill(page, {reply: result.text.split('\n').slice(1).reverse().join('\n'),
                      time: '2001-09-09T01:50:00'});
    result = await run(page, 'search');
    check('#ZVmake2 lines in another order are found',
          result.state === 'found' && result.text.includes('(1000000000)'), result.text);
    check('the page asks for nothing over the network', offPage.length === 0, offPage.join(' '));

    const japanese = (await openPage(browser, 'ja-JP')).page;
    const heading = () => japanese.$eval('h1', (h1) => h1.textContent);
    check('Japanese from the browser\'s language', (await heading()).includes('確かめる'),
          await heading());
    await japanese.select('#language', 'en');
    check('the switch turns the page to English', (await heading()) === 'Check a ZVdice roll',
          await heading());
  } finally {
    await browser.close();
    fs.rmSync(profile, {recursive: true, force: true});
  }
  const failed = checks.filter((c) => !c.passed).length;
  console.log(`${checks.length - failed} of ${checks.length} page checks passed`);
  process.exit(failed === 0 ? 0 : 1);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
