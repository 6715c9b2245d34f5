// Coercion of records that arrive from the service. An answer is outside input: a field may be
// missing, null or of another type than the one the pages were written for (an empty text where a
// list is expected, a number where a text is). Each record kind is described once as a table of
// field readers; a reader never throws and always yields a value of its field's type, so a page
// never meets a wrong type. A record without its identity is refused as a whole (null), and the
// caller turns that into its own failure.

export type FieldReader<T> = (value: unknown) => T;
export type RecordShape<T> = { [K in keyof T]-?: FieldReader<T[K]> };

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** A text field; anything else becomes `fallback`. */
export const text =
  (fallback = ""): FieldReader<string> =>
  (value) =>
    typeof value === "string" ? value : fallback;

/** A text that may be null; a value of another type counts as absent. */
export const optionalText: FieldReader<string | null> = (value) => (typeof value === "string" ? value : null);

/** A non-empty text; used for identities, which have no sensible default. */
export const requiredText: FieldReader<string | null> = (value) => (typeof value === "string" && value !== "" ? value : null);

export const flag =
  (fallback = false): FieldReader<boolean> =>
  (value) =>
    typeof value === "boolean" ? value : fallback;

export const finiteNumber =
  (fallback = 0): FieldReader<number> =>
  (value) =>
    typeof value === "number" && Number.isFinite(value) ? value : fallback;

export const optionalNumber: FieldReader<number | null> = (value) =>
  typeof value === "number" && Number.isFinite(value) ? value : null;

/**
 * A list of records of one shape; items that are not objects, or lose their identity, are left
 * out. A value that is not a list at all gives `whenNotList` (null by default: "no list").
 */
export function listOf<T>(item: (value: unknown) => T | null, whenNotList: T[] | null = null): FieldReader<T[] | null> {
  return (value) => {
    if (!Array.isArray(value)) return whenNotList;
    const out: T[] = [];
    for (const entry of value) {
      const read = item(entry);
      if (read !== null) out.push(read);
    }
    return out;
  };
}

/** Reads an object field by field through its shape; anything that is not an object gives null. */
export function readRecord<T>(value: unknown, shape: RecordShape<T>): T | null {
  if (!isPlainObject(value)) return null;
  const out = {} as T;
  for (const key of Object.keys(shape) as (keyof T)[]) {
    out[key] = shape[key](value[key as string]);
  }
  return out;
}
