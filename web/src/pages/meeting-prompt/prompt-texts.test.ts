// The meeting prompt's texts in every interface language, as the page's catalogue hands them out.
import { describe, expect, it } from "vitest";
import { loadCatalog, type LocaleTag } from "@/lib/i18n";

const EXPECTED: [key: string, texts: Record<LocaleTag, string>][] = [
  [
    "meeting_prompt.title",
    {
      ru: "Похоже, началась встреча",
      en: "It looks like a meeting has started",
      es: "Parece que ha comenzado una reunión",
      "pt-BR": "Parece que uma reunião começou",
      de: "Anscheinend hat ein Meeting begonnen",
      fr: "Une réunion semble avoir commencé",
      ja: "会議が始まったようです",
      it: "Sembra che sia iniziata una riunione",
      ko: "회의가 시작된 것 같습니다",
    },
  ],
  [
    "meeting_prompt.description",
    {
      ru: "Включить ассистента, чтобы записать встречу?",
      en: "Turn on the assistant to record the meeting?",
      es: "¿Activar el asistente para grabar la reunión?",
      "pt-BR": "Ativar o assistente para gravar a reunião?",
      de: "Assistenten einschalten, um das Meeting aufzuzeichnen?",
      fr: "Activer l’assistant pour enregistrer la réunion ?",
      ja: "アシスタントをオンにして会議を録音しますか？",
      it: "Attivare l’assistente per registrare la riunione?",
      ko: "회의를 녹음하도록 어시스턴트를 켤까요?",
    },
  ],
  [
    "meeting_prompt.error_title",
    {
      ru: "Не удалось включить ассистента",
      en: "Could not turn on the assistant",
      es: "No se pudo activar el asistente",
      "pt-BR": "Não foi possível ativar o assistente",
      de: "Der Assistent konnte nicht eingeschaltet werden",
      fr: "Impossible d’activer l’assistant",
      ja: "アシスタントをオンにできませんでした",
      it: "Impossibile attivare l’assistente",
      ko: "어시스턴트를 켜지 못했습니다",
    },
  ],
  [
    "meeting_prompt.error_description",
    {
      ru: "Повторите или откройте приложение.",
      en: "Try again or open the app.",
      es: "Inténtalo de nuevo o abre la aplicación.",
      "pt-BR": "Tente novamente ou abra o aplicativo.",
      de: "Versuchen Sie es erneut oder öffnen Sie die App.",
      fr: "Réessayez ou ouvrez l’application.",
      ja: "もう一度試すか、アプリを開いてください。",
      it: "Riprova oppure apri l’app.",
      ko: "다시 시도하거나 앱을 여세요.",
    },
  ],
  [
    "meeting_prompt.enable",
    {
      ru: "Включить",
      en: "Turn on",
      es: "Activar",
      "pt-BR": "Ativar",
      de: "Einschalten",
      fr: "Activer",
      ja: "オンにする",
      it: "Attiva",
      ko: "켜기",
    },
  ],
  [
    "meeting_prompt.enabling",
    {
      ru: "Включаем",
      en: "Turning on",
      es: "Activando",
      "pt-BR": "Ativando",
      de: "Wird eingeschaltet",
      fr: "Activation",
      ja: "オンにしています",
      it: "Attivazione",
      ko: "켜는 중",
    },
  ],
  [
    "meeting_prompt.retry",
    {
      ru: "Повторить",
      en: "Try again",
      es: "Reintentar",
      "pt-BR": "Tentar novamente",
      de: "Erneut versuchen",
      fr: "Réessayer",
      ja: "もう一度試す",
      it: "Riprova",
      ko: "다시 시도",
    },
  ],
  [
    "meeting_prompt.not_now",
    {
      ru: "Не сейчас",
      en: "Not now",
      es: "Ahora no",
      "pt-BR": "Agora não",
      de: "Nicht jetzt",
      fr: "Pas maintenant",
      ja: "後で",
      it: "Non ora",
      ko: "나중에",
    },
  ],
  [
    "meeting_prompt.timeout",
    {
      ru: "Закроется через 15 секунд",
      en: "Closes in 15 seconds",
      es: "Se cerrará en 15 segundos",
      "pt-BR": "Fecha em 15 segundos",
      de: "Wird in 15 Sekunden geschlossen",
      fr: "Fermeture dans 15 secondes",
      ja: "15秒後に閉じます",
      it: "Si chiuderà tra 15 secondi",
      ko: "15초 후에 닫힙니다",
    },
  ],
];

const cases = EXPECTED.flatMap(([key, texts]) =>
  (Object.entries(texts) as [LocaleTag, string][]).map(([locale, text]) => [locale, key, text] as const),
);

describe("meeting prompt texts", () => {
  it("cover nine keys in nine languages", () => {
    expect(cases).toHaveLength(81);
  });

  it.each(cases)("%s %s is %s", async (locale, key, text) => {
    const messages = await loadCatalog(locale);
    expect(messages[key]).toBe(text);
  });
});
