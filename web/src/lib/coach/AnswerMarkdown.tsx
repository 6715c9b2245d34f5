// The Markdown renderer of coach answers: GFM and math (KaTeX with `trust` off), no raw HTML
// (an HTML tag in an answer is shown as its text), and no clickable links. A page gives its own
// element mapping; `revealWords` wraps each word outside code and math in a span of class `w`
// so a streaming answer can fade in word by word.
import { memo, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import rehypeKatex from "rehype-katex";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import "katex/dist/katex.min.css";

interface HastNode {
  type: string;
  tagName?: string;
  value?: string;
  properties?: Record<string, unknown>;
  children?: HastNode[];
}

export const KATEX_OPTIONS = Object.freeze({ trust: false, maxSize: 100, maxExpand: 1000, throwOnError: false, strict: "ignore" as const });

function classesOf(node: HastNode): string[] {
  const c = node.properties?.className;
  return Array.isArray(c) ? c.map(String) : typeof c === "string" ? c.split(/\s+/) : [];
}

/** Marks the code element of a code block, so the mapping can tell it from inline code. */
function rehypeMarkBlockCode() {
  const visit = (node: HastNode, inPre: boolean) => {
    if (node.type === "element" && node.tagName === "code" && inPre) {
      node.properties = { ...node.properties, dataBlock: "" };
    }
    for (const child of node.children ?? []) visit(child, inPre || node.tagName === "pre");
  };
  return (tree: HastNode) => visit(tree, false);
}

function isOpaque(node: HastNode): boolean {
  if (node.type !== "element") return false;
  if (node.tagName === "code" || node.tagName === "pre") return true;
  return classesOf(node).some((c) => c.startsWith("katex") || c.startsWith("math"));
}

/** Wraps every word of ordinary text in `<span class="w">`. */
function rehypeRevealWords() {
  const visit = (node: HastNode) => {
    if (!node.children || isOpaque(node)) return;
    const out: HastNode[] = [];
    for (const child of node.children) {
      if (child.type === "text" && child.value) {
        for (const part of child.value.split(/(\s+)/)) {
          if (part === "") continue;
          if (/^\s+$/.test(part)) out.push({ type: "text", value: part });
          else out.push({ type: "element", tagName: "span", properties: { className: ["w"] }, children: [{ type: "text", value: part }] });
        }
      } else {
        visit(child);
        out.push(child);
      }
    }
    node.children = out;
  };
  return (tree: HastNode) => visit(tree);
}

function hasOnlyBold(node: HastNode | undefined): boolean {
  const kids = (node?.children ?? []).filter((c) => !(c.type === "text" && (c.value ?? "").trim() === ""));
  return kids.length === 1 && kids[0].type === "element" && kids[0].tagName === "strong";
}

const cx = (...names: (string | undefined | false)[]) => names.filter(Boolean).join(" ") || undefined;

/** The element mapping of the overlay's answers. */
export const overlayAnswerComponents: Components = {
  p: ({ node, children }) => <p className={hasOnlyBold(node as HastNode) ? "vir-md-h" : "vir-md-p"}>{children}</p>,
  h1: ({ children }) => <p className="vir-md-h">{children}</p>,
  h2: ({ children }) => <p className="vir-md-h">{children}</p>,
  h3: ({ children }) => <p className="vir-md-h">{children}</p>,
  h4: ({ children }) => <p className="vir-md-h">{children}</p>,
  h5: ({ children }) => <p className="vir-md-h">{children}</p>,
  h6: ({ children }) => <p className="vir-md-h">{children}</p>,
  strong: ({ children }) => <strong>{children}</strong>,
  em: ({ children }) => <em>{children}</em>,
  del: ({ children }) => <del>{children}</del>,
  a: ({ children }) => <span className="vir-md-a">{children}</span>,
  img: ({ alt }) => (alt ? <span className="vir-md-img">{alt}</span> : null),
  ul: ({ children }) => <ul className="vir-md-ul">{children}</ul>,
  ol: ({ children, start }) => (
    <ol className="vir-md-ol" start={start}>
      {children}
    </ol>
  ),
  blockquote: ({ children }) => <blockquote className="vir-md-quote">{children}</blockquote>,
  hr: () => <hr className="vir-md-hr" />,
  pre: ({ children }) => <pre className="vir-md-pre">{children}</pre>,
  code: ({ node, className, children }) => {
    const block = (node as HastNode | undefined)?.properties?.dataBlock !== undefined;
    return <code className={block ? className : cx("vir-md-code", className)}>{children}</code>;
  },
  table: ({ children }) => (
    <div className="vir-md-table-wrap">
      <table className="vir-md-table">{children}</table>
    </div>
  ),
  input: ({ checked, type }) => (type === "checkbox" ? <span className="vir-md-task">{checked ? "☑ " : "☐ "}</span> : null),
};

export interface AnswerMarkdownProps {
  text: string;
  /** Wraps words for the reveal animation (while an answer streams). */
  revealWords?: boolean;
  components?: Components;
  className?: string;
}

function AnswerMarkdownImpl({ text, revealWords = false, components = overlayAnswerComponents, className }: AnswerMarkdownProps): ReactNode {
  const rehypePlugins = revealWords
    ? [rehypeMarkBlockCode, [rehypeKatex, KATEX_OPTIONS], rehypeRevealWords]
    : [rehypeMarkBlockCode, [rehypeKatex, KATEX_OPTIONS]];
  return (
    <div className={className}>
      <ReactMarkdown
        remarkPlugins={[remarkGfm, [remarkMath, { singleDollarTextMath: true }]]}
        // eslint-disable-next-line @typescript-eslint/no-explicit-any
        rehypePlugins={rehypePlugins as any}
        components={components}
        urlTransform={() => ""}
      >
        {text}
      </ReactMarkdown>
    </div>
  );
}

/** Memoised on its text and reveal mode. */
export const AnswerMarkdown = memo(AnswerMarkdownImpl);
