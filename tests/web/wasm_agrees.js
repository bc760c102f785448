// The WebAssembly build gives the native zvdice-bot's replies, byte for byte,
// and its SIMD128 search finds what its scalar search finds.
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

function withBytes(module, arrays, call) {
  const pointers = arrays.map((bytes) => {
    const pointer = module._malloc(bytes.length + 1);
    module.HEAPU8.set(bytes, pointer);
    return pointer;
  });
  try {
    return call(pointers.flatMap((pointer, i) => [pointer, arrays[i].length]));
  } finally {
    pointers.forEach((pointer) => module._free(pointer));
  }
}

function search(module, engine, first, count) {
  const name = Buffer.from(engine, 'latin1');
  if (!withBytes(module, [name], (args) => module._zv_set_engine(...args))) {
    throw new Error(`this build has no ${engine} engine`);
  }
  const matchCount = module._zv_search(first, count);
  const seconds = [];
  for (let i = 0; i < module._zv_listed_matches(); ++i) seconds.push(module._zv_listed_match(i));
  return {matchCount, seconds};
}

// Windows that cross 2^32, and that start and end inside a block of 128
// seconds, with claims made in a second of the window (or just outside it).
function enginesAgree(module) {
  const windows = [[2 ** 32 - 300, 700], [1000000000 - 63, 129], [1700000000, 1], [4102444800, 16385]];
  const claims = ['#ZVmake1', '#ZVmake2', '#ZVdamage 5 3', '#ZVdice 2 3', '#ZVdamage 12 4'];
  const differences = [];
  let compared = 0;
  let withMatches = 0;
  for (const [first, count] of windows) {
    for (const [i, message] of claims.entries()) {
      const second = first - 2 + ((i * 7919) % (count + 4));
      const texts = ['player', '#table', message].map((text) => Buffer.from(text, 'latin1'));
      const length = withBytes(module, texts, (args) => module._zv_reply_at(...args, second));
      const start = module._zv_reply_bytes();
      const reply = Buffer.from(module.HEAPU8.slice(start, start + length));
      withBytes(module, [...texts, reply], (args) => module._zv_set_claim(...args));
      const scalar = search(module, 'scalar', first, count);
      const simd = search(module, 'simd128', first, count);
      ++compared;
      if (scalar.matchCount > 0) ++withMatches;
      if (JSON.stringify(scalar) !== JSON.stringify(simd)) {
        differences.push(`${message} over ${first} + ${count}: scalar ${JSON.stringify(scalar)}, ` +
                         `simd128 ${JSON.stringify(simd)}`);
      }
    }
  }
  differences.forEach((difference) => console.error(difference));
  console.log(`${compared - differences.length} of ${compared} searches agree between the engines ` +
              `(${withMatches} of them find the claim)`);
  // Most claims come from inside their window: the engines agreed on finds.
  return differences.length === 0 && withMatches >= compared / 2;
}

createZvdiceModule().then((module) => {
  const searchesAgree = enginesAgree(module);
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
  process.exit(differences.length === 0 && searchesAgree ? 0 : 1);
});
