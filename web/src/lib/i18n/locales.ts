// The nine interface locales and the rules that turn free text (a stored setting, an address
// parameter) into one of them. The pseudo-locale "en-XA" exists only as a page's forced locale.
export const supportedLocales = [
  { tag: "ru", label: "Русский" },
  { tag: "en", label: "English" },
  { tag: "es", label: "Español" },
  { tag: "pt-BR", label: "Português (Brasil)" },
  { tag: "de", label: "Deutsch" },
  { tag: "fr", label: "Français" },
  { tag: "ja", label: "日本語" },
  { tag: "it", label: "Italiano" },
  { tag: "ko", label: "한국어" },
] as const;

export type LocaleTag = (typeof supportedLocales)[number]["tag"];
export const PSEUDO_LOCALE = "en-XA";
export type ForcedLocale = LocaleTag | typeof PSEUDO_LOCALE;

export const localeTags: readonly LocaleTag[] = supportedLocales.map((l) => l.tag);

function tagFor(lower: string): LocaleTag | undefined {
  return localeTags.find((tag) => tag.toLowerCase() === lower);
}

export function normalizeLocale(value: unknown): LocaleTag | undefined {
  if (typeof value !== "string" || value === "") return undefined;
  const text = value.trim().replace("_", "-").toLowerCase();
  if (text === "en-xa") return undefined;
  if (text === "pt" || text === "pt-br") return "pt-BR";
  const exact = tagFor(text);
  if (exact) return exact;
  const language = text.split("-")[0] ?? "";
  return tagFor(language);
}

export function localeFromSettings(settings: { ui_locale?: unknown } | null | undefined): LocaleTag {
  return normalizeLocale(settings?.ui_locale) ?? "en";
}

export function localeFromQuery(query: string = typeof window === "undefined" ? "" : window.location.search): ForcedLocale {
  const value = new URLSearchParams(query).get("locale");
  if (value === PSEUDO_LOCALE) return PSEUDO_LOCALE;
  return normalizeLocale(value) ?? "ru";
}
