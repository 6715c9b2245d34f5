// Rewrites a coach answer before it is rendered as Markdown with math. The answers come from a
// language model and carry habits that break the rendering: leftover prompt tags, math between
// backslash delimiters, dollar signs that mean money, bold runs glued to the next word and a
// malformed bold answer option. Code (blocks and inline spans) is never touched.
import { fromMarkdown } from "mdast-util-from-markdown";

const BOLD_GLUE = /(\*\*[^\s*][^*]*?\*\*)(?=[\wА-Яа-яЁё])/g;
const CONTEXT_TAG =
  /\\?(?:<|&lt;)\/?(?:transcript|rag_context|history|user_question|question|task|wish|profile|current_focus|summary|fact_registry|fact_ledger|attachments|context|detail)_[0-9a-f]{8}(?:>|&gt;)/gi;
const ANSWER_OPTION = /(^|\n)([ \t]*)\*\*(Ответ:[ \t]*)\\\*\\\*[ \t]*([A-EА-Д]\)[^\n]*?)\*\*(?:\\\*\\\*)?/g;
const MONEY_NUMBER = /^\d+(?:[.,]\d+)?(?=\s|[.,!?;:]|$)/;
const NUMBERISH = /^\d+(?:[.,]\d+)?(?:[.,;:!?]?\s+[\p{L}\s.,;:!?]*|[.,;:!?])$/u;
const NUMBER_WORDS = /^\d+(?:[.,]\d+)?(?:[.,]?\s+(?!(?:and|or|formula)(?:[.,]?\s|$))[A-Za-z\p{Script=Greek}]+)*\s+$/iu;
const OPERATORS = /^[+\-−|<>=/!*^_~]+$/;
const ONE_OPERATOR = /^[+\-−|<>=/!*^_~]$/;
const NUMBER_TERM = /^\d+(?:[.,]\d+)?(?:[A-Za-z\p{Script=Greek}]+|\s*[+\-−|<>=/*^_]\s*\S+)?$/u;
const MATH_START =
  /^(?:\\[A-Za-z]|\.\d|[+\-−|>=/^]\S|![A-Za-z\p{Script=Greek}\d]|<[^>\s]+$|[*_~][^*_~\s]+$|[A-Za-z\p{Script=Greek}]+\s*[\^_+\-−|<>=/*\\]\s*\S)/u;
const MATH_OPENING = /^[\p{L}\d\\([{+\-−|<>=/!*^_~]/u;
const NUMBER_PUNCT = /^\d+(?:[.,]\d+)?[.,;:!?]\s*$/;
const NUMBER_RANGE = /^\d+(?:[.,]\d+)?[-/]$/;

/** Format characters that are invisible but can split a tag. */
function isInvisible(code: number): boolean {
  return (
    (code >= 0x200b && code <= 0x200f) ||
    (code >= 0x202a && code <= 0x202e) ||
    (code >= 0x2060 && code <= 0x206f) ||
    code === 0xfeff
  );
}

/**
 * Removes the service's prompt tags (`<transcript_0a1b2c3d>` and the like, also HTML-escaped,
 * written with compatibility characters or split by invisible characters). Matching runs on a
 * per-character NFKC copy; the removal cuts the original text, so everything outside a tag keeps
 * its characters exactly as they were.
 */
export function stripContextTags(text: string): string {
  let copy = "";
  const unitStart: number[] = [];
  const unitEnd: number[] = [];
  let offset = 0;
  for (const ch of text) {
    const end = offset + ch.length;
    for (const out of ch.normalize("NFKC")) {
      if (isInvisible(out.codePointAt(0) ?? 0)) continue;
      copy += out;
      for (let k = 0; k < out.length; k++) {
        unitStart.push(offset);
        unitEnd.push(end);
      }
    }
    offset = end;
  }
  const cuts: [number, number][] = [];
  for (const match of copy.matchAll(CONTEXT_TAG)) {
    const first = match.index;
    const last = first + match[0].length - 1;
    cuts.push([unitStart[first], unitEnd[last]]);
  }
  if (cuts.length === 0) return text;
  let result = "";
  let pos = 0;
  for (const [from, to] of cuts) {
    if (from < pos) {
      pos = Math.max(pos, to);
      continue;
    }
    result += text.slice(pos, from);
    pos = to;
  }
  return result + text.slice(pos);
}

/** One space after a bold run that is glued to the next word. */
export function spaceAfterBold(text: string): string {
  return text.replace(BOLD_GLUE, "$1 ");
}

/**
 * Rewrites backslash math into dollar math and escapes dollar signs that mean money. While
 * streaming, an unfinished formula at the end is held back instead of being shown as text.
 */
export function normalizeMath(text: string, streaming: boolean, inBlockquote: (pos: number) => boolean): string {
  let out = "";
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === "\\" && (text[i + 1] === "(" || text[i + 1] === "[")) {
      const inline = text[i + 1] === "(";
      const closeAt = text.indexOf(inline ? "\\)" : "\\]", i + 2);
      if (closeAt < 0) return streaming ? out : out + text.slice(i);
      const inner = text.slice(i + 2, closeAt);
      out += inline ? `$${inner}$` : `\n$$\n${inner}\n$$\n`;
      i = closeAt + 2;
      continue;
    }
    if (c === "\\" && i + 1 < text.length) {
      out += text.slice(i, i + 2);
      i += 2;
      continue;
    }
    if (c !== "$") {
      out += c;
      i += 1;
      continue;
    }
    const delim = text[i + 1] === "$" ? "$$" : "$";
    const innerStart = i + delim.length;
    const closeAt = text.indexOf(delim, innerStart);
    if (closeAt < 0) {
      if (delim === "$" && MONEY_NUMBER.test(text.slice(innerStart))) {
        out += "\\$";
        i += 1;
        continue;
      }
      return streaming ? out : out + text.slice(i);
    }
    const after = closeAt + delim.length;
    const inner = text.slice(innerStart, closeAt);
    const next = text[after] ?? "";
    const restStart = closeAt + 1;
    const nextDollar = text.indexOf("$", restStart);
    const further = text.indexOf("$", after) >= 0;
    const rest = text.slice(restStart, nextDollar < 0 ? text.length : nextDollar);
    const bare = rest.trim();

    const numberish = NUMBERISH.test(inner) && /[\s.,;:!?]$/u.test(inner);
    const numberWords = NUMBER_WORDS.test(inner);
    const operatorsOnly = further && OPERATORS.test(bare);
    const lastOperator = streaming && !further && ONE_OPERATOR.test(bare) && numberWords;
    let quoted = false;
    if (bare.startsWith(">")) {
      const gt = rest.length - rest.trimStart().length;
      quoted = rest.slice(0, gt).includes("\n") && inBlockquote(restStart + gt);
    }
    const mathLike = !quoted && (NUMBER_TERM.test(bare) || MATH_START.test(bare));
    const word = rest.length > 0 && rest === rest.trim() && /^\p{L}+$/u.test(bare);
    const opensMath =
      (next === "$" || MATH_OPENING.test(bare) || /^\.\d/.test(bare)) &&
      (streaming || further) &&
      !operatorsOnly &&
      !lastOperator &&
      !(numberWords && next !== "$" && !mathLike && !word);
    const trailingMoney =
      streaming &&
      !further &&
      bare === "" &&
      (NUMBER_PUNCT.test(inner) || /(?:\p{L}\p{L}|\p{Script=Cyrillic})\s$/u.test(inner));
    const money =
      delim === "$" &&
      /^\d/.test(inner) &&
      ((/^\d/.test(next) && (/\s$/.test(inner) || NUMBER_RANGE.test(inner))) ||
        (numberish && (opensMath || trailingMoney)));
    if (money) {
      out += "\\$";
      i += 1;
    } else {
      out += text.slice(i, after);
      i = after;
    }
  }
  return out;
}

interface Range {
  start: number;
  end: number;
}

interface MdNode {
  type: string;
  position?: { start: { offset?: number }; end: { offset?: number } };
  children?: MdNode[];
}

function rangesOf(text: string, types: ReadonlySet<string>): Range[] {
  const found: Range[] = [];
  const visit = (node: MdNode) => {
    const start = node.position?.start.offset;
    const end = node.position?.end.offset;
    if (types.has(node.type) && start !== undefined && end !== undefined) {
      found.push({ start, end });
      if (node.type !== "blockquote") return;
    }
    for (const child of node.children ?? []) visit(child);
  };
  visit(fromMarkdown(text) as MdNode);
  return found.sort((a, b) => a.start - b.start);
}

const CODE_TYPES = new Set(["code", "inlineCode"]);
const QUOTE_TYPES = new Set(["blockquote"]);
const MAY_HOLD_CODE = /`|\t|<| {4}|~~~/;

/** The Markdown text that an answer is rendered from. */
export function normalizeAnswerMarkdown(input: string, streaming = false): string {
  const text = stripContextTags(input);
  const code = MAY_HOLD_CODE.test(text) ? rangesOf(text, CODE_TYPES) : [];

  const pieces: { text: string; code: boolean }[] = [];
  let pos = 0;
  for (const r of code) {
    if (r.start < pos) continue;
    if (r.start > pos) pieces.push({ text: text.slice(pos, r.start), code: false });
    pieces.push({ text: text.slice(r.start, r.end), code: true });
    pos = r.end;
  }
  if (pos < text.length || pieces.length === 0) pieces.push({ text: text.slice(pos), code: false });

  let changed = false;
  for (const piece of pieces) {
    if (piece.code) continue;
    const fixed = piece.text.replace(ANSWER_OPTION, "$1$2**$3$4**");
    if (fixed !== piece.text) changed = true;
    piece.text = fixed;
  }

  const joined = pieces.map((p) => p.text).join("");
  let quotes: Range[] | null = null;
  const inQuote = (at: number) => {
    quotes ??= rangesOf(changed ? joined : text, QUOTE_TYPES);
    return quotes.some((q) => at >= q.start && at < q.end);
  };

  let result = "";
  let start = 0;
  for (const piece of pieces) {
    const base = start;
    result += piece.code ? piece.text : spaceAfterBold(normalizeMath(piece.text, streaming, (at) => inQuote(base + at)));
    start += piece.text.length;
  }
  return result;
}
