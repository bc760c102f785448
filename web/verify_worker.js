// The verification page's Web Worker: runs the WebAssembly search and the
// audit of a log off the page's thread, reports progress, and lends the
// audit the browser's CP932 encoder and time zones.
'use strict';

// Seconds per call into WebAssembly: a few milliseconds each, so the progress
// bar moves smoothly, and so that the browser soon runs the search's
// optimised code: it swaps a function's code only between calls, and the
// first calls run the quickly compiled code, at half the speed.
const kChunkSeconds = 20000;
const kMaxListedMatches = 1000;

// CP932 both ways. The browser's Shift_JIS decoder is Windows' CP932; the
// encoder is that decoder inverted over every one- and two-byte code.
const cp932Decoder = new TextDecoder('shift_jis');
let cp932Codes = null;
function cp932Table() {
  if (cp932Codes) return cp932Codes;
  cp932Codes = new Map();
  const add = (bytes) => {
    const decoded = cp932Decoder.decode(new Uint8Array(bytes));
    if ([...decoded].length === 1 && decoded !== '\uFFFD' && !cp932Codes.has(decoded)) {
      cp932Codes.set(decoded, bytes);
    }
  };
  for (let byte = 0; byte < 0x80; ++byte) add([byte]);
  for (let byte = 0xA1; byte <= 0xDF; ++byte) add([byte]);
  // Windows writes a character that has two codes with the first of them,
  // except that IBM's extensions (0xFA-0xFC) win over NEC's copies (0xED, 0xEE).
  const leads = [];
  for (let lead = 0x81; lead <= 0xFC; ++lead) {
    if ((lead <= 0x9F || lead >= 0xE0) && lead !== 0xED && lead !== 0xEE) leads.push(lead);
  }
  leads.push(0xED, 0xEE);
  for (const lead of leads) {
    for (let trail = 0x40; trail <= 0xFC; ++trail) if (trail !== 0x7F) add([lead, trail]);
  }
  return cp932Codes;
}
// The geta mark stands for what CP932 cannot write, as zvdice-bot does.
const kCp932Replacement = [0x81, 0xAC];

function toCp932(text) {
  const codes = cp932Table();
  const bytes = [];
  for (const character of text) bytes.push(...(codes.get(character) || kCp932Replacement));
  return new Uint8Array(bytes);
}

// A time zone's wall clock minus UTC at a moment: "UTC", a fixed offset
// ("+09:00"), or a zone the browser knows ("Asia/Tokyo").
const zoneFormatters = new Map();
function zoneOffsetSeconds(zone, utcSeconds) {
  if (zone === 'UTC' || zone === 'Z') return 0;
  const fixed = /^([+-])(\d\d):(\d\d)$/.exec(zone);
  if (fixed) return (fixed[1] === '-' ? -1 : 1) * (Number(fixed[2]) * 3600 + Number(fixed[3]) * 60);
  if (!zoneFormatters.has(zone)) {
    zoneFormatters.set(zone, new Intl.DateTimeFormat('en-US', {
      timeZone: zone, hourCycle: 'h23', year: 'numeric', month: 'numeric', day: 'numeric',
      hour: 'numeric', minute: 'numeric', second: 'numeric'}));
  }
  const fields = {};
  for (const part of zoneFormatters.get(zone).formatToParts(new Date(utcSeconds * 1000))) {
    fields[part.type] = part.value;
  }
  const wallClock = Date.UTC(Number(fields.year), Number(fields.month) - 1, Number(fields.day),
                             Number(fields.hour) % 24, Number(fields.minute),
                             Number(fields.second)) / 1000;
  return wallClock - utcSeconds;
}
// The offset in force at the wall clock time, found from a first guess.
function wallClockToUtc(zone, wallClock) {
  const guess = wallClock - zoneOffsetSeconds(zone, wallClock);
  return wallClock - zoneOffsetSeconds(zone, guess);
}

let auditZone = 'UTC';
const modulePromise = createZvdiceModule({
  zvdiceToCp932: (utf8) => toCp932(new TextDecoder().decode(utf8)),
  zvdiceWallClockToUtc: (wallClock) => wallClockToUtc(auditZone, wallClock),
  zvdiceProgress: (done, total) => postMessage({kind: 'progress', done, total, rolls: true}),
});

// Copies byte arrays into the module's memory for one call, then frees them.
function withBytes(module, arrays, call) {
  const pointers = arrays.map((bytes) => {
    const pointer = module._malloc(Math.max(bytes.length, 1));
    module.HEAPU8.set(bytes, pointer);
    return pointer;
  });
  try {
    return call(pointers.flatMap((pointer, i) => [pointer, arrays[i].length]));
  } finally {
    pointers.forEach((pointer) => module._free(pointer));
  }
}

function search(module, request) {
  withBytes(module, [request.nick, request.target, request.message, request.reply].map(toCp932),
            (args) => module._zv_set_claim(...args));
  const total = request.last - request.first + 1;
  const seconds = [];
  let matchCount = 0;
  for (let start = request.first; start <= request.last; start += kChunkSeconds) {
    const count = Math.min(kChunkSeconds, request.last - start + 1);
    matchCount += module._zv_search(start, count);
    const listed = module._zv_listed_matches();
    for (let i = 0; i < listed && seconds.length < kMaxListedMatches; ++i) {
      seconds.push(module._zv_listed_match(i));
    }
    postMessage({kind: 'progress', done: start - request.first + count, total});
  }
  postMessage({kind: 'progress', done: total, total, estimating: true});
  const exactness = module._malloc(4);
  const log10Probability = module._zv_claim_chance(exactness);
  const exact = module.HEAP32[exactness >> 2];
  module._free(exactness);
  postMessage({kind: 'found', seconds, matchCount, total, log10Probability,
               exact: exact === 1, upperBound: exact === 2});
}

function roll(module, request) {
  const length = withBytes(module, [request.nick, request.target, request.message].map(toCp932),
                           (args) => module._zv_reply_at(...args, request.second));
  const reply = length < 0 ? null
      : module.HEAPU8.slice(module._zv_reply_bytes(), module._zv_reply_bytes() + length);
  postMessage({kind: 'rolled', second: request.second, reply});
}

// The log as UTF-8, as zvdice-bot verify --log reads the file.
function audit(module, request) {
  auditZone = request.zone;
  const utf8 = new TextEncoder();
  const length = withBytes(
      module, [utf8.encode(request.text), utf8.encode(request.name), utf8.encode(request.format)],
      (args) => module._zv_audit_log(...args, request.window));
  const start = module._zv_audit_bytes();
  const json = new TextDecoder().decode(module.HEAPU8.slice(start, start + length));
  postMessage({kind: 'audited', audit: JSON.parse(json)});
}

self.onmessage = async (event) => {
  try {
    const module = await modulePromise;
    if (event.data.kind === 'search') search(module, event.data);
    if (event.data.kind === 'roll') roll(module, event.data);
    if (event.data.kind === 'audit') audit(module, event.data);
  } catch (error) {
    postMessage({kind: 'failed', message: String(error)});
  }
};
