// The verification page's Web Worker: runs the WebAssembly search off the
// page's thread and reports progress between chunks of seconds.
'use strict';

// Seconds per call into WebAssembly: a few tens of milliseconds each, so the
// progress bar moves smoothly.
const kChunkSeconds = 20000;
const kMaxListedMatches = 1000;

const modulePromise = createZvdiceModule();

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
  withBytes(module, [request.nick, request.target, request.message, request.reply],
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
  const length = withBytes(module, [request.nick, request.target, request.message],
                           (args) => module._zv_reply_at(...args, request.second));
  const reply = length < 0 ? null
      : module.HEAPU8.slice(module._zv_reply_bytes(), module._zv_reply_bytes() + length);
  postMessage({kind: 'rolled', second: request.second, reply});
}

self.onmessage = async (event) => {
  try {
    const module = await modulePromise;
    if (event.data.kind === 'search') search(module, event.data);
    if (event.data.kind === 'roll') roll(module, event.data);
  } catch (error) {
    postMessage({kind: 'failed', message: String(error)});
  }
};
