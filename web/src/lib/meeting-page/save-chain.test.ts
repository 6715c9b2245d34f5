import { describe, expect, it, vi } from "vitest";
import { SaveChain, type SaveOutcome } from "./save-chain";

/** A send whose answer the test releases by hand. */
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("save chain", () => {
  it("sends one save after another and applies only the newest answer", async () => {
    const chain = new SaveChain();
    const started: string[] = [];
    const answers = [deferred<string>(), deferred<string>(), deferred<string>()];
    const settled: SaveOutcome<string>[] = [];
    answers.forEach((answer, i) =>
      void chain.enqueue(
        () => {
          started.push(`save ${i}`);
          return answer.promise;
        },
        (outcome) => settled.push(outcome),
      ),
    );
    await tick();
    expect(started).toEqual(["save 0"]);
    answers[0]!.resolve("first");
    await tick();
    expect(started).toEqual(["save 0", "save 1"]);
    answers[1]!.reject("HTTP 500: second");
    await tick();
    answers[2]!.resolve("third");
    await chain.idle();
    expect(started).toEqual(["save 0", "save 1", "save 2"]);
    expect(settled).toEqual([{ ok: true, value: "third" }]);
  });

  it("reports a failure of the newest save and keeps going after it", async () => {
    const chain = new SaveChain();
    const settle = vi.fn();
    await chain.enqueue(() => Promise.reject(new Error("down")), settle);
    expect(settle).toHaveBeenLastCalledWith({ ok: false, error: new Error("down") });
    await chain.enqueue(() => Promise.resolve(2), settle);
    expect(settle).toHaveBeenLastCalledWith({ ok: true, value: 2 });
  });

  it("idle and pending follow the saves in flight", async () => {
    const chain = new SaveChain();
    const answer = deferred<number>();
    const settle = vi.fn();
    void chain.enqueue(() => answer.promise, settle);
    let idle = false;
    void chain.idle().then(() => (idle = true));
    await tick();
    expect([idle, chain.pending()]).toEqual([false, true]);
    answer.resolve(1);
    await chain.idle();
    expect([idle, chain.pending()]).toEqual([true, false]);
    expect(settle).toHaveBeenCalledWith({ ok: true, value: 1 });
  });

  it("a settle that throws does not break the chain", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const chain = new SaveChain();
    await chain.enqueue(() => Promise.resolve(1), () => {
      throw new Error("render failed");
    });
    const settle = vi.fn();
    await chain.enqueue(() => Promise.resolve(2), settle);
    expect(settle).toHaveBeenCalledWith({ ok: true, value: 2 });
  });
});
