import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { nextTranscriptWindow, paceInterval, TextPacer } from "./lists-logic";

describe("transcript window", () => {
  it.each([
    ["at the bottom it stays at 120", 120, 100, 130, true, 120],
    ["scrolled up it grows by the new lines", 120, 200, 203, false, 123],
    ["a grown window keeps growing", 240, 300, 310, false, 250],
    ["a shorter list resets it", 360, 400, 10, false, 120],
    ["back at the bottom resets a grown window", 360, 400, 401, true, 120],
  ])("%s", (_name, size, before, after, atBottom, expected) => {
    expect(nextTranscriptWindow(size, before, after, atBottom)).toBe(expected);
  });
});

describe("stream pace", () => {
  it.each([
    [0, 80],
    [2400, 80],
    [6000, 200],
    [15000, 500],
    [90000, 500],
  ])("a body of %d characters updates every %d ms", (length, ms) => {
    expect(paceInterval(length)).toBe(ms);
  });

  describe("pacer", () => {
    let now = 0;
    beforeEach(() => {
      vi.useFakeTimers();
      now = 0;
    });
    afterEach(() => vi.useRealTimers());
    const advance = (ms: number) => {
      now += ms;
      vi.advanceTimersByTime(ms);
    };

    it("shows the first text at once, then at most once per interval with the latest body", () => {
      const shown: string[] = [];
      const pacer = new TextPacer((t) => shown.push(t), () => now);
      pacer.push("a");
      expect(shown).toEqual(["a"]);
      pacer.push("ab");
      pacer.push("abc");
      advance(79);
      expect(shown).toEqual(["a"]);
      advance(1);
      expect(shown).toEqual(["a", "abc"]);
      pacer.dispose();
    });

    it("measures from the last update: a chunk after a long pause shows at once", () => {
      const shown: string[] = [];
      const pacer = new TextPacer((t) => shown.push(t), () => now);
      pacer.push("a");
      advance(1000);
      pacer.push("ab");
      expect(shown).toEqual(["a", "ab"]);
    });

    it("a body that does not continue the shown text replaces it at once", () => {
      const shown: string[] = [];
      const pacer = new TextPacer((t) => shown.push(t), () => now);
      pacer.push("hello");
      pacer.push("hello w");
      pacer.push("bye");
      expect(shown).toEqual(["hello", "bye"]);
      advance(500);
      expect(shown).toEqual(["hello", "bye"]);
    });

    it("a long body waits longer", () => {
      const shown: string[] = [];
      const pacer = new TextPacer((t) => shown.push(t), () => now);
      const long = "x".repeat(9000);
      pacer.push(long);
      pacer.push(long + "y");
      advance(299);
      expect(shown.length).toBe(1);
      advance(1);
      expect(shown.length).toBe(2);
    });
  });
});
