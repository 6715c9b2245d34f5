// Catalogue loading. Each locale's catalogue (a flat JSON object keyed by the Russian source text,
// in src/locales/, shared with the native build) becomes a module of its own that the page fetches
// the first time that language is needed. Messages of a locale are its catalogue overlaid by its
// keyed texts.
import { keyedTexts } from "./keyed-texts";
import { PSEUDO_LOCALE, type LocaleTag } from "./locales";
import { pseudoLocalize } from "./pseudo";

export type Messages = Record<string, string>;

const loaders = import.meta.glob<Messages>("../../locales/*.json", { import: "default" });

export async function loadCatalog(tag: LocaleTag): Promise<Messages> {
  const load = loaders[`../../locales/${tag}.json`];
  if (!load) throw new Error(`no catalogue for locale ${tag}`);
  const catalogue = await load();
  return { ...catalogue, ...keyedTexts[tag] };
}

export async function loadReviewCatalog(tag: LocaleTag | typeof PSEUDO_LOCALE): Promise<Messages> {
  if (tag !== PSEUDO_LOCALE) return loadCatalog(tag);
  const english = await loadCatalog("en");
  return Object.fromEntries(Object.entries(english).map(([key, value]) => [key, pseudoLocalize(value)]));
}

/** Fills `{name}` placeholders; an absent, null or undefined value leaves the placeholder as written. */
export function interpolate(text: string, params: Record<string, unknown> = {}): string {
  return text.replace(/\{([A-Za-z_][A-Za-z0-9_]*)\}/g, (whole, name: string) => {
    const value = Object.prototype.hasOwnProperty.call(params, name) ? params[name] : undefined;
    return value === undefined || value === null ? whole : String(value);
  });
}
