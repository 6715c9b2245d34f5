// A profile's knowledge base inside its page of the profiles dialog: the documents with their
// sizes, the storage used, batch uploads, the text the assistant sees in a document, and removal
// with a short undo window. Every answer is checked against the load it belongs to, so nothing
// read for one profile lands on another.
import { useCallback, useEffect, useRef, useState } from "react";
import { Loader2, Trash2, Upload, X } from "lucide-react";
import { toast } from "sonner";
import { useLocalization } from "@/lib/i18n/provider";
import { formatUserError } from "@/lib/errors";
import { fileToBase64, kbDelete, kbDocText, kbList, kbUpload, kbUsage, type KbDoc, type KbUsage } from "@/lib/native";
import { UndoNotice, restoreAt } from "./undo";
import {
  KB_ACCEPT,
  KB_ACTION_FAILED,
  batchResultText,
  firstOversized,
  formatKbSize,
  oversizedText,
  progressText,
  uploadBatch,
  usageBarWidth,
  usagePercent,
  usageTone,
} from "./kb";

interface PendingKbDelete {
  doc: KbDoc;
  seconds: number;
  notice: UndoNotice;
}

interface Preview {
  name: string;
  text: string;
  loading: boolean;
}

const TONE_CLASS = { danger: "bg-destructive", warning: "bg-amber-500", accent: "bg-primary" } as const;

export function KnowledgeBaseSection({ profileId }: { profileId: string }) {
  const { t, locale } = useLocalization();
  const tRef = useRef(t);
  tRef.current = t;
  const localeRef = useRef(locale);
  localeRef.current = locale;

  const [docs, setDocsState] = useState<KbDoc[] | null>(null);
  const docsRef = useRef<KbDoc[] | null>(null);
  const setDocs = useCallback((next: KbDoc[] | null | ((prev: KbDoc[]) => KbDoc[])) => {
    docsRef.current = typeof next === "function" ? next(docsRef.current ?? []) : next;
    setDocsState(docsRef.current);
  }, []);
  const [usage, setUsage] = useState<KbUsage | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [uploading, setUploading] = useState(false);
  const uploadingRef = useRef(false);
  const [progress, setProgress] = useState<string | null>(null);
  const [preview, setPreview] = useState<Preview | null>(null);
  const previewSeq = useRef(0);
  const [pending, setPendingState] = useState<PendingKbDelete[]>([]);
  const pendingRef = useRef<PendingKbDelete[]>([]);
  const setPending = useCallback((next: (prev: PendingKbDelete[]) => PendingKbDelete[]) => {
    pendingRef.current = next(pendingRef.current);
    setPendingState(pendingRef.current);
  }, []);
  // Documents removed here whose deletion has not finished: a list read meanwhile must not bring them back.
  const hidden = useRef(new Set<string>());
  const loadSeq = useRef(0);
  const inputRef = useRef<HTMLInputElement>(null);

  const fallback = useCallback((err: unknown) => formatUserError(err, tRef.current(KB_ACTION_FAILED), tRef.current), []);
  const visible = (list: KbDoc[]) => list.filter((d) => !hidden.current.has(d.doc_id));

  const refreshUsage = useCallback(
    async (seq: number, id: string) => {
      try {
        const next = await kbUsage(id);
        if (seq === loadSeq.current) setUsage(next);
      } catch (err) {
        console.warn("[profiles] kb usage refresh failed:", err);
      }
    },
    [],
  );

  useEffect(() => {
    const seq = ++loadSeq.current;
    setDocs(null);
    setUsage(null);
    setError(null);
    setProgress(null);
    setUploading(false);
    uploadingRef.current = false;
    setPreview(null);
    kbList(profileId)
      .then((list) => {
        if (seq === loadSeq.current) setDocs(visible(list));
      })
      .catch((err) => {
        if (seq !== loadSeq.current) return;
        console.warn("[profiles] kb list failed:", err);
        setDocs([]);
        setError(fallback(err));
      });
    kbUsage(profileId)
      .then((next) => {
        if (seq === loadSeq.current) setUsage(next);
      })
      .catch((err) => {
        if (seq === loadSeq.current) console.warn("[profiles] kb usage failed:", err);
      });
    return () => {
      loadSeq.current++;
      // Removals still inside their undo window go ahead when their profile is no longer shown.
      for (const entry of pendingRef.current.slice()) entry.notice.dismiss();
    };
  }, [profileId, fallback, setDocs]);

  const resetPicker = () => {
    if (inputRef.current) inputRef.current.value = "";
  };

  const upload = async (chosen: File[]) => {
    if (chosen.length === 0 || uploadingRef.current) return;
    const tr = tRef.current;
    const loc = localeRef.current;
    const big = firstOversized(chosen);
    if (big) {
      const text = oversizedText(big.name, loc, tr);
      setError(text);
      toast.error(text);
      resetPicker();
      return;
    }
    const seq = loadSeq.current;
    const id = profileId;
    const current = () => seq === loadSeq.current;
    uploadingRef.current = true;
    setUploading(true);
    setError(null);
    const failures = await uploadBatch(
      chosen,
      async (file) => kbUpload(file.name, await fileToBase64(file), id),
      (index, file) => {
        if (current()) setProgress(progressText(index, chosen.length, file.name, loc, tr));
      },
      tr,
    );
    if (current()) setError(batchResultText(chosen.length, failures, loc, tr));
    await Promise.all([
      kbList(id).then(
        (list) => {
          if (current()) setDocs(visible(list));
        },
        (err) => console.warn("[profiles] kb refresh after upload failed:", err),
      ),
      refreshUsage(seq, id),
    ]);
    if (!current()) return;
    uploadingRef.current = false;
    setUploading(false);
    setProgress(null);
    resetPicker();
  };

  const commitDelete = async (doc: KbDoc, seq: number, id: string) => {
    try {
      await kbDelete(doc.doc_id, id);
    } catch (err) {
      hidden.current.delete(doc.doc_id);
      console.warn("[profiles] kb delete failed:", err);
      if (seq !== loadSeq.current) return;
      setError(fallback(err));
      setDocs((list) => (list.some((d) => d.doc_id === doc.doc_id) ? list : [...list, doc]));
      return;
    }
    hidden.current.delete(doc.doc_id);
    if (seq === loadSeq.current) await refreshUsage(seq, id);
  };

  // Entries are copied on every tick; the notice is what identifies one.
  const dropEntry = (notice: UndoNotice) => setPending((list) => list.filter((e) => e.notice !== notice));

  const remove = (doc: KbDoc) => {
    setError(null);
    const index = (docsRef.current ?? []).findIndex((d) => d.doc_id === doc.doc_id);
    setDocs((list) => list.filter((d) => d.doc_id !== doc.doc_id));
    hidden.current.add(doc.doc_id);
    const seq = loadSeq.current;
    const id = profileId;
    const notice: UndoNotice = new UndoNotice({
      onTick: (seconds) => setPending((list) => list.map((e) => (e.notice === notice ? { ...e, seconds } : e))),
      onUndo: () => {
        dropEntry(notice);
        hidden.current.delete(doc.doc_id);
        if (seq === loadSeq.current) setDocs((list) => (list.some((d) => d.doc_id === doc.doc_id) ? list : restoreAt(list, doc, index)));
      },
      onCommit: () => {
        dropEntry(notice);
        void commitDelete(doc, seq, id);
      },
    });
    setPending((list) => [...list, { doc, seconds: notice.secondsLeft, notice }]);
  };

  const openPreview = async (doc: KbDoc) => {
    const seq = ++previewSeq.current;
    const load = loadSeq.current;
    const current = () => seq === previewSeq.current && load === loadSeq.current;
    setPreview({ name: doc.doc_name, text: "", loading: true });
    try {
      const answer = await kbDocText(doc.doc_id, profileId);
      if (current()) setPreview({ name: answer.doc_name || doc.doc_name, text: answer.text, loading: false });
    } catch (err) {
      console.warn("[profiles] kb document text failed:", err);
      if (!current()) return;
      setPreview({ name: doc.doc_name, text: "", loading: false });
      setError(fallback(err));
    }
  };
  const closePreview = () => {
    previewSeq.current++;
    setPreview(null);
  };

  const percent = usage ? usagePercent(usage.used_bytes, usage.max_bytes) : 0;

  return (
    <div className="rounded border p-3" data-profile-kb>
      <div className="flex items-start gap-2">
        <div className="flex-1">
          <h3 className="font-medium">{t("База знаний")}</h3>
          <p className="text-sm text-muted-foreground">
            {t("Прайсы, скрипты, регламенты, резюме. Ассистент найдёт в них нужное и ответит по фактам, а не выдумает. PDF, DOCX, TXT, MD: до 20 МБ на файл.")}
          </p>
        </div>
        <button
          type="button"
          data-kb-upload
          disabled={uploading}
          aria-busy={uploading || undefined}
          onClick={() => inputRef.current?.click()}
          className="inline-flex shrink-0 items-center gap-1 rounded border px-2 py-1 text-sm disabled:opacity-60"
        >
          {uploading ? <Loader2 className="size-4 animate-spin" aria-hidden="true" /> : <Upload className="size-4" aria-hidden="true" />}
          {t("Загрузить файлы")}
        </button>
        <input
          ref={inputRef}
          type="file"
          multiple
          accept={KB_ACCEPT}
          data-kb-input
          hidden
          onChange={(e) => void upload(Array.from(e.currentTarget.files ?? []))}
        />
      </div>
      {progress !== null && (
        <p role="status" data-kb-progress className="mt-2 text-sm">
          {progress}
        </p>
      )}
      {error !== null && (
        <p role="alert" data-kb-error className="mt-2 text-sm text-destructive">
          {error}
        </p>
      )}
      {docs === null ? (
        <div data-kb-skeleton aria-busy="true" className="mt-2 space-y-2">
          {[0, 1].map((i) => (
            <div key={i} className="h-6 animate-pulse rounded bg-muted">
              <span className="sr-only">{t("Загрузка")}</span>
            </div>
          ))}
        </div>
      ) : (
        <>
          {usage !== null && (
            <div data-kb-usage className="mt-3">
              <div className="flex justify-between text-xs text-muted-foreground">
                <span>{t("Занято в базе знаний")}</span>
                <span data-kb-usage-text>
                  {formatKbSize(usage.used_bytes, locale)} {t("из")} {formatKbSize(usage.max_bytes, locale)}
                </span>
              </div>
              <div className="mt-1 h-1.5 w-full overflow-hidden rounded bg-muted">
                <div
                  data-kb-usage-bar
                  data-tone={usageTone(percent)}
                  className={`h-full ${TONE_CLASS[usageTone(percent)]}`}
                  style={{ width: `${usageBarWidth(percent)}%` }}
                />
              </div>
            </div>
          )}
          {docs.length === 0 ? (
            <p data-kb-empty className="mt-2 text-sm text-muted-foreground">
              {t("Пока пусто: загрузите файлы, и ассистент будет опираться на них.")}
            </p>
          ) : (
            <ul className="mt-2 space-y-1">
              {docs.map((doc) => (
                <li key={doc.doc_id} data-kb-doc={doc.doc_id} className="flex items-center gap-2 text-sm">
                  <button
                    type="button"
                    data-kb-open
                    title={t("Посмотреть, что видит ассистент")}
                    onClick={() => void openPreview(doc)}
                    className="min-w-0 flex-1 truncate text-left text-primary hover:underline"
                  >
                    {doc.doc_name}
                  </button>
                  <span data-kb-size className="shrink-0 text-xs tabular-nums text-muted-foreground">
                    {formatKbSize(doc.bytes, locale)}
                  </span>
                  <button type="button" data-kb-delete aria-label={t("Удалить файл")} title={t("Удалить файл")} onClick={() => remove(doc)} className="rounded p-1 hover:bg-accent">
                    <Trash2 className="size-4" aria-hidden="true" />
                  </button>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
      {pending.map((entry) => (
        <div key={entry.doc.doc_id} role="status" data-undo-notice={`kbdel-${entry.doc.doc_id}`} className="mt-2 flex items-center gap-2 rounded border px-3 py-1.5 text-sm">
          <span className="flex-1">
            {t("Файл")}
            {" «"}
            {entry.doc.doc_name}
            {"» "}
            {t("удалён")}
          </span>
          <span data-undo-seconds>
            {entry.seconds} {t("с")}
          </span>
          <button type="button" data-undo-button onClick={() => entry.notice.undo()} className="rounded border px-2 py-0.5">
            {t("Вернуть")}
          </button>
          <button type="button" aria-label={t("Закрыть")} onClick={() => entry.notice.dismiss()} className="rounded p-1">
            <X className="size-4" aria-hidden="true" />
          </button>
        </div>
      ))}
      {preview !== null && <KbPreview preview={preview} onClose={closePreview} />}
    </div>
  );
}

function KbPreview({ preview, onClose }: { preview: Preview; onClose: () => void }) {
  const { t } = useLocalization();
  const title = preview.name || t("Документ");
  return (
    <div
      className="fixed inset-0 z-[60] flex items-center justify-center bg-black/40"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
      onKeyDown={(e) => {
        if (e.key !== "Escape") return;
        // The profiles dialog closes on Escape unless someone already handled it.
        e.preventDefault();
        onClose();
      }}
    >
      <div role="dialog" aria-modal="true" aria-label={title} data-kb-preview className="flex max-h-[80vh] w-[min(640px,90vw)] flex-col rounded-lg border bg-background shadow-xl">
        <div className="flex items-center gap-2 border-b px-4 py-2">
          <h3 className="flex-1 truncate font-semibold" data-kb-preview-title>
            {title}
          </h3>
          <button type="button" autoFocus aria-label={t("Закрыть")} data-kb-preview-close onClick={onClose} className="rounded p-1 hover:bg-accent">
            <X className="size-4" aria-hidden="true" />
          </button>
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto p-4 text-sm">
          {preview.loading ? (
            <div data-kb-preview-skeleton aria-busy="true" className="space-y-2">
              <span className="sr-only">{t("Загрузка")}</span>
              <div className="h-4 animate-pulse rounded bg-muted" />
              <div className="h-4 w-2/3 animate-pulse rounded bg-muted" />
            </div>
          ) : preview.text.trim() !== "" ? (
            <div data-kb-preview-text className="whitespace-pre-wrap break-words">
              {preview.text}
            </div>
          ) : (
            <p data-kb-preview-empty className="text-muted-foreground">
              {t("Здесь пусто: из файла не удалось извлечь текст.")}
            </p>
          )}
        </div>
        <p className="border-t px-4 py-2 text-xs text-muted-foreground">
          {t("Это текст, на который опирается ассистент. Форматирование и картинки не сохраняются.")}
        </p>
      </div>
    </div>
  );
}
