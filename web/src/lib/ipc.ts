// Page-side bridge primitives: `invoke`, `listen`, `emit` and `Channel`, built on the two globals
// that the native shell injects before any page script runs (`__VIREL_IPC__` and
// `__VIREL_PLATFORM__`, see docs/bridge-protocol.md). Nothing else in the front end touches those
// globals. Outside the shell (tests, a plain browser) `invoke` rejects with a fixed text.

export interface VirelIpc {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  transformCallback(fn: (message: unknown) => void, once?: boolean): number;
  dispatch(id: number, message: unknown): void;
  ready(): void;
  /** Optional: frees a callback the native side will no longer deliver to. */
  unregisterCallback?(id: number): void;
}

export interface VirelPlatform {
  os: string;
  windowsCompatible: boolean;
  features: string[];
}

declare global {
  interface Window {
    __VIREL_IPC__?: VirelIpc;
    __VIREL_PLATFORM__?: VirelPlatform;
  }
}

export const BRIDGE_UNAVAILABLE = "native bridge unavailable";

/** An event as a listener receives it. */
export interface BridgeEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

function bridge(): VirelIpc | undefined {
  return typeof window === "undefined" ? undefined : window.__VIREL_IPC__;
}

/** True inside the application shell (the page bridge is present). */
export function isInShell(): boolean {
  return bridge() !== undefined;
}

/**
 * A per-call callback channel: passed as a command argument it travels as
 * "__CHANNEL__:<callbackId>", and the native side delivers each message to `onmessage`.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage?: (message: T) => void) {
    this.onmessage = onmessage ?? (() => {});
    const ipc = bridge();
    this.id = ipc ? ipc.transformCallback((message) => this.onmessage(message as T)) : -1;
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

function encodeArgs(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    out[key] = value instanceof Channel ? value.toJSON() : value;
  }
  return out;
}

/** Calls a native command; resolves with its JSON result or rejects with its error text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const ipc = bridge();
  if (!ipc) return Promise.reject(BRIDGE_UNAVAILABLE);
  try {
    return ipc.invoke(cmd, encodeArgs(args)) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}

/** Registers a handler for an event sent to any window; resolves with the unsubscribe function. */
export async function listen<T = unknown>(
  event: string,
  handler: (event: BridgeEvent<T>) => void,
): Promise<UnlistenFn> {
  const ipc = bridge();
  if (!ipc) throw BRIDGE_UNAVAILABLE;
  const handlerId = ipc.transformCallback((message) => handler(message as BridgeEvent<T>));
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, target: "any", handler: handlerId });
  } catch (err) {
    ipc.unregisterCallback?.(handlerId);
    throw err;
  }
  let done = false;
  return async () => {
    if (done) return;
    done = true;
    try {
      await invoke("plugin:event|unlisten", { event, eventId });
    } finally {
      ipc.unregisterCallback?.(handlerId);
    }
  };
}

/** Sends an event with a JSON payload to every window, the sender included. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload: payload === undefined ? null : payload });
}

let readySent = false;

/** Tells the native side that this page has attached its listeners; only the first call counts. */
export function signalPageReady(): void {
  if (readySent) return;
  const ipc = bridge();
  if (!ipc) return;
  readySent = true;
  try {
    ipc.ready();
  } catch (err) {
    console.warn("[bridge] ready failed:", err);
  }
}

/**
 * The platform decision of the pages: the shell's descriptor when present, else whether the
 * engine's platform text (client-hint platform, then `navigator.platform`, then the user agent)
 * contains "win" in any letter case.
 */
export function detectWindowsPlatform(): boolean {
  if (typeof window === "undefined") return false;
  const descriptor = window.__VIREL_PLATFORM__;
  if (descriptor && typeof descriptor === "object") return descriptor.windowsCompatible === true;
  const nav = window.navigator as Navigator & { userAgentData?: { platform?: string } };
  const text = nav.userAgentData?.platform || nav.platform || nav.userAgent || "";
  return /win/i.test(text);
}

/** Fixed when the module is evaluated, once per page load. */
export const isWindowsPlatform: boolean = detectWindowsPlatform();

/** The platform feature of a shell whose pages draw on the graphics processor. */
export const ACCELERATED_FEATURE = "accelerated-graphics";

/**
 * Whether the pages draw with the graphics processor: outside the shell (a plain browser) yes;
 * in the shell only when its descriptor says so.
 */
export function acceleratedDrawing(): boolean {
  const descriptor = typeof window === "undefined" ? undefined : window.__VIREL_PLATFORM__;
  if (!descriptor || typeof descriptor !== "object") return true;
  return Array.isArray(descriptor.features) && descriptor.features.includes(ACCELERATED_FEATURE);
}
