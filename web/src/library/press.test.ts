import { describe, expect, it } from "vitest";
import { clickedTrack, doubleClickedTrack, pressed, type RowPress } from "./press";

// A row element's events in order: a press ("down", click count, the track it
// shows then), a click ("click", click count, the track it shows then) or a
// double-click ("dbl", the track it shows then). Answers the tracks acted on,
// null where nothing is.
type Step = ["down", number, number] | ["click", number, number] | ["dbl", number];
function run(steps: Step[]): (number | null)[] {
  let press: RowPress | null = null;
  const acted: (number | null)[] = [];
  for (const step of steps) {
    if (step[0] === "down") press = pressed(press, step[1], step[2]);
    else if (step[0] === "click") acted.push(clickedTrack(press, step[1], step[2]));
    else acted.push(doubleClickedTrack(press, step[1]));
  }
  return acted;
}

describe("a press on a row acts on the track under it when the press began", () => {
  it.each<[string, Step[], (number | null)[]]>([
    [
      "a click on the same track",
      [
        ["down", 1, 7],
        ["click", 1, 7],
      ],
      [7],
    ],
    [
      "a refresh between press and release",
      [
        ["down", 1, 7],
        ["click", 1, 9],
      ],
      [null],
    ],
    [
      "the next press on the new track",
      [
        ["down", 1, 7],
        ["click", 1, 9],
        ["down", 1, 9],
        ["click", 1, 9],
      ],
      [null, 9],
    ],
    [
      "a double-click on one track",
      [
        ["down", 1, 7],
        ["click", 1, 7],
        ["down", 2, 7],
        ["click", 2, 7],
        ["dbl", 7],
      ],
      [7, 7, 7],
    ],
    [
      "a refresh between a double-click's presses",
      [
        ["down", 1, 7],
        ["click", 1, 7],
        ["down", 2, 9],
        ["click", 2, 9],
        ["dbl", 9],
      ],
      [7, 9, null],
    ],
    [
      "a refresh during a double-click's second press",
      [
        ["down", 1, 7],
        ["click", 1, 7],
        ["down", 2, 7],
        ["click", 2, 9],
        ["dbl", 9],
      ],
      [7, null, null],
    ],
    [
      "a refresh during a double-click's first press",
      [
        ["down", 1, 7],
        ["click", 1, 9],
        ["down", 2, 9],
        ["click", 2, 9],
        ["dbl", 9],
      ],
      [null, 9, null],
    ],
    // A second press counted as a double-click's finds no first press of its own.
    [
      "a second press with no first",
      [
        ["down", 2, 9],
        ["dbl", 9],
      ],
      [9],
    ],
    // Keyboard or script: no press spans anything.
    [
      "a click no press began",
      [
        ["down", 1, 7],
        ["click", 0, 9],
      ],
      [9],
    ],
    ["a click with no press at all", [["click", 1, 7]], [null]],
    ["a double-click with no press at all", [["dbl", 7]], [null]],
  ])("%s", (_name, steps, acted) => {
    expect(run(steps)).toEqual(acted);
  });
});
