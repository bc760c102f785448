// A real web tabletop (a Udonarium-family production build, served on
// loopback and configured with zvdice-bot api as its dice server) in headless
// Chromium: it lists ZVdice, and each roll typed into its chat shows exactly
// the server's text, which is what replay gives for the second in the
// answer's ZVdice-Second header; commands in lower case roll too, the common
// dice (2D6) roll in ZVdice, "x3" (which this page sends as three requests at
// once) gives three rolls in three different seconds; the secret roll shows
// as secret, a plain chat line brings no dice message. (User tables, which
// the page rolls as DiceBot's 1d6 and so on, are covered by
// bcdice_clients_test.py: setting one up here takes a dialog of its own.)
// Usage: node udonarium_test.js PAGE_URL API_URL path/to/zvdice-bot
'use strict';
const {execFileSync} = require('child_process');
const os = require('os');
const path = require('path');
const {withChromium} = require('../../web/chromium');

const [pageUrl, apiUrl, bot] = process.argv.slice(2);
const kWaitMs = 30000;
const kQuietMs = 1500;
const kPlayer = 'プレイヤー';
// Sent as a player types them; the page sends the first word of each, and
// "x3 CMD" as CMD three times. `commands`: the module's command of each
// roll (null: the common dice, whose text matches `common`).
const kDamage = '#ZVdamage 5 3';
const kLines = [
  {line: '#ZVmake1', commands: ['#ZVmake1'], secret: false},
  {line: '#zvmake1', commands: ['#ZVmake1'], secret: false},
  {line: '#ZVdamage5,3', commands: [kDamage], secret: false},
  {line: 'S#ZVdamage5,3', commands: [kDamage], secret: true},
  {line: '#ZVmake2', commands: ['#ZVmake2'], secret: false},
  {line: '2D6', commands: [null], common: /^\(2D6\) ＞ \d+\[\d,\d\] ＞ \d+$/, secret: false},
  {line: 'x3 #ZVdamage5,3', commands: [kDamage, kDamage, kDamage], secret: false},
  {line: 'hello everyone, shall we start?', commands: []},
];

const checks = [];
let step = 'starting Chromium';
function check(name, passed, detail) {
  checks.push({name, passed});
  console.log(`${passed ? 'ok  ' : 'FAIL'} ${name}${passed ? '' : `\n     ${detail}`}`);
}

// What `zvdice-bot replay` prints for the command in that second, without
// the "NOTICE #api :api -> " that the API leaves out.
function replayed(second, command) {
  const printed = execFileSync(
      bot, ['replay', '--at', String(second), '--nick', 'api', '--target', '#api', command],
      {encoding: 'utf8'});
  return printed.trimEnd().split('\n').map((line) => line.replace(/^NOTICE #api :api -> /, ''))
      .join('\n');
}

// The chat's messages as a player sees them: the name line, the text
// without the reveal button of a secret roll, and whether it is a dice one.
function chatMessages(page) {
  return page.$$eval('.message', (messages) => messages.map((message) => {
    const text = message.querySelector('.msg-text').cloneNode(true);
    for (const button of text.querySelectorAll('button')) button.remove();
    return {
      name: message.querySelector('.msg-name').textContent.trim(),
      text: text.textContent.trim(),
      dice: message.classList.contains('dicebot-message'),
      secret: message.classList.contains('direct-message'),
      revealButton: [...message.querySelectorAll('button')].some((b) => b.textContent === '結果を公開'),
    };
  }));
}

async function main() {
  await withChromium(async (browser) => {
    let page;
    try {
      page = await browser.newPage();
      await page.setViewport({width: 1280, height: 900});
      const answers = [];  // the server's roll answers, in order, with their headers
      const rollRequests = [];
      page.on('response', async (response) => {
        if (!response.url().startsWith(`${apiUrl}/v2/game_system/ZVdice/roll`)) return;
        rollRequests.push(response.url());
        if (response.status() !== 200) return;
        const headers = response.headers();
        const answer = await response.json();
        answer.second = headers['zvdice-second'];
        answer.command = headers['zvdice-command'] === undefined ?
            null : decodeURIComponent(headers['zvdice-command']);
        answers.push(answer);
      });
      step = 'loading the page';
      await page.goto(pageUrl, {waitUntil: 'load', timeout: kWaitMs});
      step = 'waiting for the list of systems';

      // The page lists the server's systems once it has asked for them.
      const systemSelect = await page.waitForFunction(
          () => [...document.querySelectorAll('select')]
              .find((select) => [...select.options].some((option) => option.value === 'ZVdice')),
          {timeout: kWaitMs});
      const shown = await systemSelect.evaluate(
          (select) => [...select.options].find((option) => option.value === 'ZVdice').text);
      check('the page lists ZVdice from the server', shown === 'ZVダイス', shown);
      await systemSelect.select('ZVdice');

      for (const {line, commands} of kLines) {
        step = `sending ${line}`;
        const rolled = answers.length;
        await page.type('textarea.chat-input', line);
        await page.keyboard.press('Enter');
        const deadline = Date.now() + kWaitMs;
        while (answers.length < rolled + commands.length && Date.now() < deadline) {
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
      }
      step = 'waiting for the chat line to show';
      // The plain line's own message comes last. Nothing may follow it: that
      // can only be seen by waiting, so a while longer than a roll takes.
      await page.waitForFunction(
          (last) => [...document.querySelectorAll('.message .msg-text')].pop()?.textContent.includes(last),
          {timeout: kWaitMs}, kLines[kLines.length - 1].line);
      await new Promise((resolve) => setTimeout(resolve, kQuietMs));

      const rollCount = kLines.reduce((count, {commands}) => count + commands.length, 0);
      check('the server answered each roll once', answers.length === rollCount,
          `${answers.length} answers to ${rollRequests.join(', ')}`);
      // The chat keeps only its latest messages: ours start at the first line sent.
      const all = await chatMessages(page);
      const first = all.map(({text, dice}) => !dice && text === kLines[0].line).lastIndexOf(true);
      const messages = first < 0 ? [] : all.slice(first);
      const diceMessages = messages.filter((message) => message.dice);
      let answered = 0;
      let shownCount = 0;
      for (const {line, commands, common, secret} of kLines.filter(({commands}) => commands.length)) {
        const mine = answers.slice(answered, answered + commands.length);
        answered += commands.length;
        mine.forEach((answer, i) => {
          const command = commands[i];
          const name = commands.length > 1 ? `${line} (roll ${i + 1})` : line;
          check(`${name}: the server rolled ${command || 'the common dice'}`,
              answer.command === command && answer.secret === secret &&
              (command !== null || (answer.second === undefined && common.test(answer.text))),
              JSON.stringify(answer));
          if (command === null) return;
          const replay = answer.second === undefined ? '' : replayed(answer.second, command);
          check(`${name}: replay --at ${answer.second} gives that text`, replay === answer.text,
              `${JSON.stringify(replay)} != ${JSON.stringify(answer.text)}`);
        });
        if (commands.length > 1) {
          const seconds = new Set(mine.map((answer) => answer.second));
          check(`${line}: ${commands.length} rolls in ${commands.length} different seconds`,
              seconds.size === commands.length, JSON.stringify([...seconds]));
        }
        // The page shows one message per roll, or one for them all.
        const message = diceMessages[shownCount] || {};
        const together = commands.length > 1 &&
            mine.every(({text}) => (message.text || '').includes(text));
        const shownMessages = together ? [message] : diceMessages.slice(shownCount, shownCount + commands.length);
        shownCount += shownMessages.length;
        mine.forEach((answer, i) => {
          // The page dresses a common roll up: "(2D6) ＞ 9[3,6] ＞ 9" as
          // "🎲2D6 → 9[3,6] → 9".
          const shownText = (shownMessages[together ? 0 : i] || {}).text || '';
          const text = commands[i] === null ?
              '(' + shownText.replace(/^🎲/u, '').replaceAll(' → ', ' ＞ ').replace(' ＞ ', ') ＞ ') :
              shownText;
          check(`${line}: the chat shows the server's text${commands.length > 1 ? ` of roll ${i + 1}` : ''}`,
              commands.length > 1 ? text.includes(answer.text) : text === answer.text,
              `${JSON.stringify(text)} lacks ${JSON.stringify(answer.text)}`);
        });
        const expectedName = `ZVdice : ${kPlayer}${secret ? ' (Secret)' : ''}`;
        check(`${line}: shown as ${secret ? 'a secret' : 'an open'} roll`,
            shownMessages.length > 0 && shownMessages.every((shownMessage) =>
                shownMessage.name === expectedName && shownMessage.secret === secret &&
                shownMessage.revealButton === secret),
            JSON.stringify(shownMessages));
      }
      check('one dice message per roll, none for the chat line', shownCount === diceMessages.length,
          JSON.stringify(messages));
      const plain = messages[messages.length - 1] || {};
      check('the chat line shows as the player said it, with no dice after it',
          plain.text === kLines[kLines.length - 1].line && !plain.dice, JSON.stringify(plain));
    } catch (error) {
      check(`no failure while ${step}`, false, error.message);
    } finally {
      if (page && checks.some(({passed}) => !passed)) {
        const shot = path.join(os.tmpdir(), 'zvdice-udonarium-failure.png');
        await page.screenshot({path: shot}).catch(() => {});
        console.log(`screenshot: ${shot}`);
      }
    }
  }, {
    // The page also asks for web fonts and a video script: they must fail at once.
    extraArgs: ['--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1', '--window-size=1280,900'],
    timeoutMs: kWaitMs,
  });
  const failed = checks.filter(({passed}) => !passed).length;
  console.log(`${checks.length - failed} of ${checks.length} checks passed`);
  process.exit(failed === 0 ? 0 : 1);
}

main().catch((error) => {
  console.error(`FAIL at "${step}": ${error.message}`);
  process.exit(1);
});
