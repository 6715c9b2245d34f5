// One-time copy of the overlay's local-storage entries from the former key prefix to the current
// one. Existing current entries win; the former entries stay. Storage failures end it silently.
export const LEGACY_PREFIX = "quarvelin.";
export const CURRENT_PREFIX = "virel-assistant.";

export function migrateLegacyStorage(storage: Storage | undefined = globalThis.localStorage): void {
  try {
    if (!storage) return;
    const keys: string[] = [];
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      if (key !== null && key.startsWith(LEGACY_PREFIX)) keys.push(key);
    }
    for (const key of keys) {
      const target = CURRENT_PREFIX + key.slice(LEGACY_PREFIX.length);
      if (storage.getItem(target) !== null) continue;
      const value = storage.getItem(key);
      if (value !== null) storage.setItem(target, value);
    }
  } catch {
    // A page without usable storage starts all the same.
  }
}
