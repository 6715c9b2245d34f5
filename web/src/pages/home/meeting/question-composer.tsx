// The footer field of the meeting page where a question about the meeting starts: sending hands
// the text to the ask dialog, the paper clip opens the dialog, and while the dialog holds a
// conversation the field only leads back to it. Whenever the field opens the dialog, the text
// typed so far goes along as the dialog's draft (the dialog takes the focus, so what is typed next
// lands after it): a focus that arrives mid-sentence, as when the window is activated again, must
// not leave half a question behind in a field the dialog covers.
import { useState } from "react";
import { Paperclip } from "lucide-react";
import { useLocalization } from "@/lib/i18n/provider";

export function QuestionComposer(props: { hasMessages: boolean; onAsk: (question: string) => void; onOpen: (draft: string) => void }) {
  const { t } = useLocalization();
  const [text, setText] = useState("");
  const send = () => {
    if (text.trim() === "") return;
    const question = text;
    setText("");
    props.onAsk(question);
  };
  const open = () => {
    const draft = text;
    setText("");
    props.onOpen(draft);
  };
  return (
    <div className="flex flex-1 items-center gap-2" data-question-composer>
      <button
        type="button"
        aria-label={t("Открыть чат и прикрепить файл")}
        title={t("Открыть чат и прикрепить файл")}
        data-composer-attach
        onClick={open}
      >
        <Paperclip size={16} aria-hidden />
      </button>
      <input
        type="text"
        className="h-9 min-w-0 flex-1 rounded-md border border-input bg-background px-3 text-sm placeholder:text-muted-foreground focus-visible:border-ring focus-visible:outline-none"
        aria-label={t("Спросить о встрече…")}
        placeholder={t("Спросить о встрече…")}
        value={text}
        data-composer-input
        onChange={(event) => setText(event.target.value)}
        onFocus={(event) => {
          if (!props.hasMessages) return;
          event.currentTarget.blur();
          open();
        }}
        onKeyDown={(event) => {
          if (event.key !== "Enter" || event.nativeEvent.isComposing || event.keyCode === 229) return;
          event.preventDefault();
          send();
        }}
      />
      <button type="button" data-composer-send disabled={text.trim() === ""} onClick={send}>
        {t("Отправить вопрос")}
      </button>
    </div>
  );
}
