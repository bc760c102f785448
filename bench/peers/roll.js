// The npm dice engines' side of bench/peers.sh: microseconds per command, in-process, as the
// median of several timed batches. Prints "engine<TAB>roll<TAB>microseconds" lines.
"use strict";

const { DiceRoll } = require("@dice-roller/rpg-dice-roller");
const { DiceRoller } = require("dice-roller-parser");

const BATCHES = 31;
const WARM_UP_CALLS = 2000;

function medianMicroseconds(command, callsPerBatch) {
  let sink = 0;
  for (let i = 0; i < WARM_UP_CALLS; ++i) sink += command();
  const batches = [];
  for (let batch = 0; batch < BATCHES; ++batch) {
    const start = process.hrtime.bigint();
    for (let i = 0; i < callsPerBatch; ++i) sink += command();
    batches.push(Number(process.hrtime.bigint() - start) / 1000 / callsPerBatch);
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
  console.log(`${engine}\t${roll}\t${medianMicroseconds(command, 200).toFixed(3)}`);
}
