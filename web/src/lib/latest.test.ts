import { describe, expect, it } from "vitest";
import { latestGuard } from "./latest";

describe("latestGuard", () => {
  it.each([
    // answers arrive in the listed order of tickets; which are applied
    { arrivals: [1, 2, 3], applied: [1, 2, 3] },
    { arrivals: [2, 1], applied: [2] },
    { arrivals: [1, 3, 2], applied: [1, 3] },
    { arrivals: [3, 2, 1], applied: [3] },
  ])("arrivals $arrivals apply $applied", ({ arrivals, applied }) => {
    const g = latestGuard();
    const tickets = [g.next(), g.next(), g.next()];
    expect(tickets).toEqual([1, 2, 3]);
    expect(arrivals.filter((t) => g.tryApply(t))).toEqual(applied);
  });

  it("applies nothing once closed", () => {
    const g = latestGuard();
    const t = g.next();
    g.close();
    expect(g.tryApply(t)).toBe(false);
  });
});
