// The npm dice engines' side of bench/peers.sh: CPU microseconds per command, in-process, as the
// median of timed batches, as a long-running bot would see them: after a warm-up long enough for
// the JIT's last tier (several thousand rolls), and with batches long enough to hold the garbage
// collections their rolls cause. Prints "engine<TAB>roll<TAB>microseconds" lines.
"use strict";

const { DiceRoll } = require("@dice-roller/rpg-dice-roller");
const { DiceRoller } = require("dice-roller-parser");

const WARM_UP_NANOSECONDS = 2_000_000_000n;
const BATCHES = 31;
const CALLS_PER_BATCH = 1000;

function cpuMicroseconds() {
  const { user, system } = process.cpuUsage();
  return user + system;
}

function medianMicroseconds(command) {
  let sink = 0;
  const warmUpEnd = process.hrtime.bigint() + WARM_UP_NANOSECONDS;
  while (process.hrtime.bigint() < warmUpEnd) sink += command();
  const batches = [];
  for (let batch = 0; batch < BATCHES; ++batch) {
    const start = cpuMicroseconds();
    for (let i = 0; i < CALLS_PER_BATCH; ++i) sink += command();
    batches.push((cpuMicroseconds() - start) / CALLS_PER_BATCH);
  }
  if (Number.isNaN(sink)) throw new Error("a roll gave no number");
  batches.sort((a, b) => a - b);
  return batches[Math.floor(BATCHES / 2)];
}

// Each engine is called the fastest way it offers for the result; rollValue gives the number
// without the dice. Roll20's ">4" counts faces of 4 or more: the faces above 3.
const parser = new DiceRoller();
const engines = [
  ["rpg-dice-roller", "100d6 above 3", () => new DiceRoll("100d6>3").total],
  ["rpg-dice-roller", "3d6 five times", () => {
    let total = 0;
    for (let i = 0; i < 5; ++i) total += new DiceRoll("3d6").total;
    return total;
  }],
  ["dice-roller-parser", "100d6 above 3", () => parser.rollValue("100d6>4")],
  ["dice-roller-parser", "3d6 five times", () => {
    let total = 0;
    for (let i = 0; i < 5; ++i) total += parser.rollValue("3d6");
    return total;
  }],
];

for (const [engine, roll, command] of engines) {
  console.log(`${engine}\t${roll}\t${medianMicroseconds(command).toFixed(3)}`);
}
