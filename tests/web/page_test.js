// The verification page in headless Chromium, opened from a file: it finds the
// worked example's second, refuses a forged reply, shows one second's roll,
// switches language, and audits a dropped or pasted chat log into the same
// table as zvdice-bot verify --log.
// Usage: node page_test.js build/wasm/verify.html build/release/zvdice-bot tests/web/logs
'use strict';
const {execFileSync} = require('child_process');
const fs = require('fs');
const path = require('path');
const {withChromium} = require('./chromium');

const pageUrl = 'file://' + path.resolve(process.argv[2]);
const botPath = path.resolve(process.argv[3]);
const logsFolder = path.resolve(process.argv[4]);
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

// The rows of zvdice-bot verify --log for a log: line, who, command, verdict.
function cliRows(logPath, zone) {
  let output;
  try {
    output = execFileSync(botPath, ['verify', '--json', '--log', logPath, '--time-zone', zone]);
  } catch (error) {
    if (error.status !== 1) throw error;  // 1: a roll is flagged, as in the edited log
    output = error.stdout;
  }
  const audit = JSON.parse(output.toString('utf8'));
  return audit.rolls.map((roll) => [String(roll.line), roll.nick, roll.command, roll.verdictText]);
}

// Drops a file on the page's drop zone (or pastes its text), audits it and
// returns the table's rows and the summary.
async function auditOnPage(page, logPath, zone, how) {
  const name = path.basename(logPath);
  const content = fs.readFileSync(logPath, 'utf8');
  await page.evaluate(() => {
    document.getElementById('log-text').value = '';
    document.getElementById('log-name').value = '';
  });
  if (how === 'drop') {
    await page.evaluate((fileName, text) => {
      const data = new DataTransfer();
      data.items.add(new File([text], fileName, {type: 'text/plain'}));
      document.getElementById('drop').dispatchEvent(
          new DragEvent('drop', {dataTransfer: data, bubbles: true, cancelable: true}));
    }, name, content);
    await page.waitForFunction(() => document.getElementById('log-text').value !== '',
                               {timeout: kWaitMs});
  } else {
    await fill(page, {'log-text': content, 'log-name': name});
  }
  await fill(page, {'log-zone': zone});
  await page.evaluate(() => { document.getElementById('audit-result').dataset.state = 'waiting'; });
  await page.click('#audit');
  await page.waitForFunction(
      () => ['passed', 'failed', 'error'].includes(document.getElementById('audit-result').dataset.state),
      {timeout: kWaitMs});
  return page.evaluate(() => ({
    state: document.getElementById('audit-result').dataset.state,
    rows: [...document.querySelectorAll('#audit-table tbody tr')].map(
        (row) => [...row.cells].map((cell) => cell.textContent)),
    summary: document.getElementById('audit-summary').textContent,
  }));
}

async function main() {
  await withChromium(async (browser) => {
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
    const logs = [
      {file: 'irc.zv.#zvtable.weechatlog', zone: 'America/New_York', how: 'drop', state: 'failed'},
      {file: 'irssi-channel.log', zone: 'Asia/Tokyo', how: 'paste', state: 'passed'},
    ];
    for (const log of logs) {
      const logPath = path.join(logsFolder, log.file);
      const expected = cliRows(logPath, log.zone);
      const shown = await auditOnPage(page, logPath, log.zone, log.how);
      check(`a ${log.how === 'drop' ? 'dropped' : 'pasted'} ${log.file} gives the table of verify --log`,
            shown.state === log.state && JSON.stringify(shown.rows) === JSON.stringify(expected),
            `page (${shown.state}): ${JSON.stringify(shown.rows)}\n     cli: ${JSON.stringify(expected)}`);
    }
    const edited = await auditOnPage(page, path.join(logsFolder, logs[0].file), logs[0].zone, 'drop');
    check('the edited roll is flagged in the summary',
          edited.summary.includes('Not what ZVdice said in any second of its window: line 15.'),
          edited.summary);
    check('the page asks for nothing over the network', offPage.length === 0, offPage.join(' '));

    const japanese = (await openPage(browser, 'ja-JP')).page;
    const heading = () => japanese.$eval('h1', (h1) => h1.textContent);
    check('Japanese from the browser\'s language', (await heading()).includes('確かめる'),
          await heading());
    await japanese.select('#language', 'en');
    check('the switch turns the page to English', (await heading()) === 'Check a ZVdice roll',
          await heading());
  }, {timeoutMs: kWaitMs});
  const failed = checks.filter((c) => !c.passed).length;
  console.log(`${checks.length - failed} of ${checks.length} page checks passed`);
  process.exit(failed === 0 ? 0 : 1);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
