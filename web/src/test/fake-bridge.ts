// Test double of the shell's injected bridge: records every command call, answers from a table of
// handlers, and runs the event plugin (listen, unlisten, emit) in memory so that `emit` reaches
// every listener of the page, the sender included, as the real shell does.
import type { VirelIpc } from "@/lib/ipc";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  handlers: Map<string, Handler>;
  on(cmd: string, handler: Handler): void;
  /** Delivers an event as the native side would. */
  fire(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  callsOf(cmd: string): Record<string, unknown>[];
  readyCount: number;
  uninstall(): void;
}

export function installFakeBridge(platform?: Window["__VIREL_PLATFORM__"]): FakeBridge {
  const callbacks = new Map<number, (message: unknown) => void>();
  const listeners = new Map<number, { event: string; handler: number }>();
  let nextCallback = 1;
  let nextEvent = 1;

  const fake: FakeBridge = {
    calls: [],
    handlers: new Map(),
    readyCount: 0,
    on(cmd, handler) {
      fake.handlers.set(cmd, handler);
    },
    fire(event, payload) {
      for (const [id, l] of [...listeners]) {
        if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
      }
    },
    listenerCount(event) {
      return [...listeners.values()].filter((l) => l.event === event).length;
    },
    callsOf(cmd) {
      return fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    uninstall() {
      delete window.__VIREL_IPC__;
      delete window.__VIREL_PLATFORM__;
    },
  };

  const ipc: VirelIpc = {
    async invoke(cmd, args) {
      fake.calls.push({ cmd, args });
      const custom = fake.handlers.get(cmd);
      if (custom) return await custom(args);
      switch (cmd) {
        case "plugin:event|listen": {
          const id = nextEvent++;
          listeners.set(id, { event: String(args.event), handler: Number(args.handler) });
          return id;
        }
        case "plugin:event|unlisten":
          listeners.delete(Number(args.eventId));
          return null;
        case "plugin:event|emit":
          fake.fire(String(args.event), args.payload);
          return null;
        default:
          throw `unknown command ${cmd}`;
      }
    },
    transformCallback(fn) {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    dispatch(id, message) {
      callbacks.get(id)?.(message);
    },
    ready() {
      fake.readyCount++;
    },
  };
  window.__VIREL_IPC__ = ipc;
  if (platform) window.__VIREL_PLATFORM__ = platform;
  return fake;
}

/** Lets every queued promise reaction run. */
export async function flush(times = 5): Promise<void> {
  for (let i = 0; i < times; i++) await new Promise((r) => setTimeout(r, 0));
}

/** A promise with its settle functions exposed, to control the order of answers in a test. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * Waits until a `LocalizationProvider` rendered in `container` has its catalogue and shows its
 * children. The catalogue is a dynamic import: on a busy machine it can take longer than any fixed
 * number of event-loop turns, so tests that read the children right away wait for this first.
 */
export async function waitForCatalogue(container: HTMLElement): Promise<void> {
  const { waitFor } = await import("@testing-library/react");
  const { bootstrapTexts } = await import("@/lib/i18n/keyed-texts");
  await waitFor(() => {
    if (container.querySelector(`[role="status"][aria-label="${bootstrapTexts.loading}"]`)) {
      throw new Error("catalogue still loading");
    }
  });
}
