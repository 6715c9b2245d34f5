// Pseudo-localisation for the design review: accented Latin letters, placeholders kept, and a
// bracketed tail of tildes that stands for the length growth of real translations.
const ACCENTED: Record<string, string> = {
  a: "á", b: "ƀ", c: "ç", d: "ð", e: "ë", f: "ƒ", g: "ğ", h: "ħ", i: "ï", j: "ĵ", k: "ķ", l: "ľ", m: "ɱ",
  n: "ñ", o: "ö", p: "þ", q: "ʠ", r: "ř", s: "š", t: "ŧ", u: "ü", v: "ṽ", w: "ŵ", x: "ẋ", y: "ÿ", z: "ž",
};

export const PLACEHOLDER = /\{[A-Za-z_][A-Za-z0-9_]*\}/g;

function accent(piece: string): string {
  return piece.replace(/[A-Za-z]/g, (ch) => {
    const lower = ch.toLowerCase();
    const replacement = ACCENTED[lower] ?? ch;
    return ch === lower ? replacement : replacement.toUpperCase();
  });
}

export function pseudoLocalize(text: string): string {
  let out = "";
  let last = 0;
  for (const match of text.matchAll(PLACEHOLDER)) {
    const at = match.index ?? 0;
    out += accent(text.slice(last, at)) + match[0];
    last = at + match[0].length;
  }
  out += accent(text.slice(last));
  const tildes = "~".repeat(Math.max(3, Math.ceil(0.3 * text.length)));
  return `［${out} ${tildes}］`;
}
