// Files attached to questions: a chip per file (icon, name, size) that opens a viewer. Images are
// shown from our own content command; everything else as the service's extracted text, in text
// nodes only. Only the newest opening is shown: closing or opening another file forgets the one
// still on its way.
import { useRef, useState } from "react";
import { FileText, Image as ImageIcon } from "lucide-react";
import { useLocalization } from "@/lib/i18n/provider";
import { formatUserError } from "@/lib/errors";
import { attachmentSizeText } from "@/lib/meeting-page/asks";
import type { ChatAttachment } from "@/lib/meeting-page/chat-turns";
import { openAttachmentContent, readAttachmentText } from "@/lib/meeting-page/client";

export function isImageType(mediaType: unknown): boolean {
  return typeof mediaType === "string" && mediaType.toLowerCase().startsWith("image/");
}

/** The size in the interface locale with translated short units. */
export function useSizeText(): (bytes: number) => string {
  const { t, locale } = useLocalization();
  return (bytes) => attachmentSizeText(bytes, locale, { bytes: t("Б"), kilobytes: t("КБ"), megabytes: t("МБ") });
}

/** Attachments as the service lists them; entries without an id or a name are left out. */
export function validAttachments(value: unknown): ChatAttachment[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (item): item is ChatAttachment =>
      !!item && typeof item === "object" && typeof (item as ChatAttachment).id === "string" && (item as ChatAttachment).id !== "" &&
      typeof (item as ChatAttachment).file_name === "string",
  );
}

type Viewed =
  | { state: "loading" }
  | { state: "image"; url: string }
  | { state: "text"; text: string }
  | { state: "error"; message: string };

function AttachmentViewer({ attachment, view, onClose }: { attachment: ChatAttachment; view: Viewed; onClose: () => void }) {
  const { t } = useLocalization();
  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-label={attachment.file_name}
      data-attachment-viewer
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/40"
      onKeyDown={(event) => {
        if (event.key === "Escape") onClose();
      }}
    >
      <div className="flex max-h-[90vh] w-[min(720px,95vw)] flex-col gap-3 overflow-hidden rounded-lg border bg-background p-4 shadow-xl">
        <div className="flex items-center justify-between gap-2">
          <h2 className="truncate font-semibold">{attachment.file_name}</h2>
          <button type="button" onClick={onClose}>
            {t("Закрыть")}
          </button>
        </div>
        <div className="overflow-auto" data-attachment-body>
          {view.state === "loading" && <p role="status">{t("Открываем вложение")}</p>}
          {view.state === "image" && <img src={view.url} alt={attachment.file_name} className="max-w-full" />}
          {view.state === "text" && (
            <p className="whitespace-pre-wrap break-words text-sm" data-attachment-text>
              {view.text.split("\n").flatMap((line, index) => (index === 0 ? [line] : [<br key={index} />, line]))}
            </p>
          )}
          {view.state === "error" && (
            <p role="alert" className="text-red-600">
              {view.message}
            </p>
          )}
        </div>
      </div>
    </div>
  );
}

/** The chips of a question's attachments; a click opens the file in a viewer. */
export function AttachmentChips({ meetingId, attachments }: { meetingId: string; attachments: readonly ChatAttachment[] }) {
  const { t } = useLocalization();
  const sizeText = useSizeText();
  const [open, setOpen] = useState<ChatAttachment | null>(null);
  const [view, setView] = useState<Viewed>({ state: "loading" });
  const opening = useRef(0);

  if (attachments.length === 0) return null;

  const show = (attachment: ChatAttachment) => {
    const ticket = ++opening.current;
    setOpen(attachment);
    setView({ state: "loading" });
    const answer: Promise<Viewed> = isImageType(attachment.media_type)
      ? openAttachmentContent(meetingId, attachment).then((url) => ({ state: "image", url }))
      : readAttachmentText(meetingId, attachment.id).then((body) => ({
          state: "text",
          text: body && typeof body.text === "string" ? body.text : "",
        }));
    answer.then(
      (shown) => {
        if (ticket === opening.current) setView(shown);
      },
      (error) => {
        if (ticket !== opening.current) return;
        console.warn("[ask] attachment open failed:", error);
        setView({ state: "error", message: formatUserError(error, t("Не удалось открыть вложение"), t) });
      },
    );
  };

  const close = () => {
    opening.current += 1;
    setOpen(null);
  };

  return (
    <>
      <ul className="flex flex-wrap gap-1" data-attachment-chips>
        {attachments.map((attachment) => (
          <li key={attachment.id}>
            <button
              type="button"
              data-attachment-chip={attachment.id}
              aria-label={`${t("Открыть вложение")} ${attachment.file_name}`}
              className="flex items-center gap-1 rounded border px-2 py-0.5 text-xs"
              onClick={() => show(attachment)}
            >
              {isImageType(attachment.media_type) ? <ImageIcon size={14} aria-hidden /> : <FileText size={14} aria-hidden />}
              <span className="max-w-[12rem] truncate">{attachment.file_name}</span>
              <span className="text-muted-foreground">{sizeText(attachment.size_bytes)}</span>
            </button>
          </li>
        ))}
      </ul>
      {open && <AttachmentViewer attachment={open} view={view} onClose={close} />}
    </>
  );
}
