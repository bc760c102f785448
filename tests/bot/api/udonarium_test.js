// A real web tabletop (a Udonarium-family production build, served on
// loopback and configured with zvdice-bot api as its dice server) in headless
// Chromium: it lists ZVdice, and each roll typed into its chat shows exactly
// the server's text, which is what replay gives for the answer's second; the
// secret roll shows as secret, a plain chat line brings no dice message.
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
// Sent as a player types them; the page sends the first word of each.
const kLines = [
  {line: '#ZVmake1', command: '#ZVmake1', secret: false},
  {line: '#ZVdamage5,3', command: '#ZVdamage 5 3', secret: false},
  {line: 'S#ZVdamage5,3', command: '#ZVdamage 5 3', secret: true},
  {line: '#ZVmake2', command: '#ZVmake2', secret: false},
  {line: 'hello everyone, shall we start?', command: null},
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
      const answers = [];  // the server's roll answers, in order
      const rollRequests = [];
      page.on('response', async (response) => {
        if (!response.url().startsWith(`${apiUrl}/v2/game_system/ZVdice/roll`)) return;
        rollRequests.push(response.url());
        if (response.status() === 200) answers.push(await response.json());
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

      for (const {line, command} of kLines) {
        step = `sending ${line}`;
        const rolled = answers.length;
        await page.type('textarea.chat-input', line);
        await page.keyboard.press('Enter');
        if (command) {
          const deadline = Date.now() + kWaitMs;
          while (answers.length === rolled && Date.now() < deadline) {
            await new Promise((resolve) => setTimeout(resolve, 50));
          }
        }
      }
      step = 'waiting for the chat line to show';
      // The plain line's own message comes last. Nothing may follow it: that
      // can only be seen by waiting, so a while longer than a roll takes.
      await page.waitForFunction(
          (last) => [...document.querySelectorAll('.message .msg-text')].pop()?.textContent.includes(last),
          {timeout: kWaitMs}, kLines[kLines.length - 1].line);
      await new Promise((resolve) => setTimeout(resolve, kQuietMs));

      const rolls = kLines.filter(({command}) => command);
      check('the server answered each roll once', answers.length === rolls.length,
          `${answers.length} answers to ${rollRequests.join(', ')}`);
      // The chat keeps only its latest messages: ours start at the first line sent.
      const all = await chatMessages(page);
      const first = all.map(({text, dice}) => !dice && text === kLines[0].line).lastIndexOf(true);
      const messages = first < 0 ? [] : all.slice(first);
      const diceMessages = messages.filter((message) => message.dice);
      check('one dice message per roll, none for the chat line', diceMessages.length === rolls.length,
          JSON.stringify(messages));
      rolls.forEach(({line, command, secret}, i) => {
        const answer = answers[i] || {};
        const message = diceMessages[i] || {};
        check(`${line}: the server rolled ${command}`, answer.command === command && answer.secret === secret,
            JSON.stringify(answer));
        check(`${line}: the chat shows the server's text exactly`, message.text === answer.text,
            `${JSON.stringify(message.text)} != ${JSON.stringify(answer.text)}`);
        const replay = answer.second === undefined ? '' : replayed(answer.second, answer.command);
        check(`${line}: replay --at ${answer.second} gives that text`, replay === answer.text,
            `${JSON.stringify(replay)} != ${JSON.stringify(answer.text)}`);
        const name = `ZVdice : ${kPlayer}${secret ? ' (Secret)' : ''}`;
        check(`${line}: shown as ${secret ? 'a secret' : 'an open'} roll`,
            message.name === name && message.secret === secret && message.revealButton === secret,
            JSON.stringify(message));
      });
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
