// The WebAssembly build gives the native zvdice-bot's replies, byte for byte.
// Usage: node wasm_agrees.js build/wasm/zvdice_verify.js build/release/zvdice-bot
'use strict';
const {execFileSync} = require('child_process');
const path = require('path');

const [modulePath, botPath] = process.argv.slice(2).map((file) => path.resolve(file));
const createZvdiceModule = require(modulePath);

const seconds = [0, 5, 1000000000, 1000000061, 1700000000, 2 ** 32 - 1, 2 ** 32 + 5, 4102444800];
const messages = ['#ZVmake1', '#ZVmake2', '#ZVdamage 5 3', '#ZVdice 6 4', '#ZVdamage 6 4 2 0',
                  '#ZVdamage 100 3', '#ZVdamage 0 3 0', '#ZVdamage 2147483648 3', 'hello'];
const names = [['player', '#table'], ['Alice_', 'bob']];

function nativeReply(second, nick, target, message) {
  try {
    return execFileSync(botPath, ['replay', '--raw', '--at', String(second), '--nick', nick,
                                  '--target', target, message], {stdio: ['ignore', 'pipe', 'ignore']});
  } catch (error) {
    if (error.status === 1) return null;  // no reply
    throw error;
  }
}

function wasmReply(module, second, nick, target, message) {
  const texts = [nick, target, message].map((text) => Buffer.from(text, 'latin1'));
  const pointers = texts.map((bytes) => {
    const pointer = module._malloc(bytes.length + 1);
    module.HEAPU8.set(bytes, pointer);
    return pointer;
  });
  const length = module._zv_reply_at(pointers[0], texts[0].length, pointers[1], texts[1].length,
                                     pointers[2], texts[2].length, second);
  pointers.forEach((pointer) => module._free(pointer));
  if (length < 0) return null;
  const start = module._zv_reply_bytes();
  return Buffer.from(module.HEAPU8.slice(start, start + length));
}

createZvdiceModule().then((module) => {
  let compared = 0;
  const differences = [];
  for (const second of seconds) {
    for (const message of messages) {
      for (const [nick, target] of names) {
        const native = nativeReply(second, nick, target, message);
        const wasm = wasmReply(module, second, nick, target, message);
        ++compared;
        const same = native === null ? wasm === null : wasm !== null && native.equals(wasm);
        if (!same) differences.push({second, nick, target, message, native, wasm});
      }
    }
  }
  for (const d of differences) {
    console.error(`differs at ${d.second} for ${d.nick} ${d.target} "${d.message}":\n` +
                  `  native ${d.native && d.native.toString('hex')}\n` +
                  `  wasm   ${d.wasm && d.wasm.toString('hex')}`);
  }
  console.log(`${compared - differences.length} of ${compared} replies agree`);
  process.exit(differences.length === 0 ? 0 : 1);
});
