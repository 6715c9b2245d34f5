// The ready-made profiles offered in the template list and the summary sections a profile starts
// with. All texts are Russian source texts; they are translated when shown and when a profile is
// created from them.
import type { NotesTemplateSection, ProfilePatch } from "./client";

export const MAX_PROMPT_CHARS = 20000;
export const MAX_SECTIONS = 12;

export const DEFAULT_SECTIONS: readonly NotesTemplateSection[] = [
  { title: "Главное", hint: "Ключевые моменты разговора" },
  { title: "Обсудили", hint: "О чём говорили" },
  { title: "Решения", hint: "К чему пришли" },
  { title: "Задачи", hint: "Кто что делает и к какому сроку" },
  { title: "Открытые вопросы", hint: "Что осталось без ответа" },
];

export interface ProfileTemplate {
  name: string;
  description: string;
  prompt: string;
  sections: readonly NotesTemplateSection[];
}

const s = (title: string, hint: string): NotesTemplateSection => ({ title, hint });

export const PROFILE_TEMPLATES: readonly ProfileTemplate[] = [
  {
    name: "Продажи",
    description: "Для звонков и встреч с клиентами: подскажет вопросы и поможет ответить на возражения.",
    prompt:
      "Ты помогаешь в продажах: на звонке или встрече с клиентом, в B2B или B2C. Подсказывай вопросы для выявления потребности, ответы на возражения и веди к следующему шагу (покупка, договор, оплата). Кратко и по делу. Цены и условия: только из базы знаний, не выдумывай.",
    sections: [
      s("Задачи", "Что пообещали сделать после встречи"),
      s("Договорённости", "К чему пришли"),
      s("Возражения", "Сомнения клиента и ответы"),
      s("Следующий шаг", "Дата и действие по сделке"),
    ],
  },
  {
    name: "Подбор персонала",
    description: "Для собеседований с кандидатами: подскажет вопросы и поможет оценить ответы.",
    prompt:
      "Ты помогаешь проводить собеседование с кандидатом на любую роль. Подсказывай уточняющие и поведенческие вопросы, помогай оценивать ответы по компетенциям, отмечай сильные стороны и риски. Будь нейтрален и непредвзят.",
    sections: [
      s("Вопросы", "Что спросить по компетенциям"),
      s("Сильные стороны", "Где кандидат убедителен"),
      s("Риски", "Что насторожило"),
      s("Вывод", "Рекомендация по кандидату"),
    ],
  },
  {
    name: "Командная встреча",
    description: "Для рабочих встреч: соберёт задачи и решения, чтобы ничего не потерять.",
    prompt:
      "Ты помогаешь вести рабочую встречу: планёрку, статус, ретро или обсуждение. Следи за повесткой, подсказывай уточнения, выделяй решения и задачи с ответственными и сроками.",
    sections: [s("Решения", "Что решили"), s("Задачи", "Кто что делает и к какому сроку"), s("Открытые вопросы", "Что осталось обсудить")],
  },
  {
    name: "Поиск работы",
    description: "Когда вы сами проходите собеседование, подскажет, как отвечать спокойно и по делу.",
    prompt:
      "Ты помогаешь человеку на собеседовании при поиске работы: на любую позицию. Подсказывай, как выстроить ответ (ситуация - действия - результат), сильные формулировки и какие вопросы задать работодателю. Опирайся на резюме из базы знаний.",
    sections: [
      s("Вопросы и ответы", "Что спросили и как ответить"),
      s("Мои сильные стороны", "Что подчеркнуть"),
      s("Вопросы работодателю", "Что уточнить о роли"),
    ],
  },
  {
    name: "Лекция",
    description: "Для лекций, вебинаров и уроков: поможет уловить главное и записать суть.",
    prompt:
      "Ты помогаешь слушателю лекции, вебинара или урока. Выделяй ключевые идеи, термины и определения, подсказывай вопросы выступающему.",
    sections: [s("Ключевые идеи", "Главные мысли"), s("Термины", "Новые понятия и определения"), s("Вопросы", "Что уточнить у лектора")],
  },
  {
    name: "Экзамен",
    description: "Для устного экзамена или зачёта по любому предмету: быстро подскажет суть ответа.",
    prompt:
      "Ты помогаешь на устном экзамене или зачёте по любому предмету. Быстро подсказывай суть ответа на вопрос, ключевые понятия и факты. Коротко и точно.",
    sections: [s("Вопрос", "Что спросили"), s("Суть ответа", "Главное по теме"), s("Что повторить", "Слабые места")],
  },
  {
    name: "Поддержка",
    description: "Для общения с клиентами: поможет отвечать спокойно и по шагам.",
    prompt:
      "Ты помогаешь в поддержке клиентов: в разговоре по телефону или вживую. Держи спокойный тон, давай пошаговые инструкции, уточняй детали до решения. Опирайся на базу знаний продукта или услуги.",
    sections: [s("Проблема", "Что не работает у клиента"), s("Решение", "Что предложили"), s("Дальнейшие шаги", "Что делать дальше")],
  },
];

/** The fields a profile is created with from a template, translated. */
export function templateFields(template: ProfileTemplate, translate: (text: string) => string): ProfilePatch {
  return {
    name: translate(template.name),
    prompt: translate(template.prompt),
    notes_template: template.sections.map((sec) => ({ title: translate(sec.title), hint: translate(sec.hint) })),
  };
}

/** A section in the editor; the key only tells rows apart and is never sent. */
export interface EditorSection extends NotesTemplateSection {
  key: string;
}

let nextKey = 0;
export function editorSections(template: readonly NotesTemplateSection[] | null): EditorSection[] {
  return (template ?? []).map((sec) => ({ key: `sec-${++nextKey}`, title: sec.title, hint: sec.hint }));
}

/** What a change sends: sections with a non-blank title, titles trimmed, hints as typed, in order. */
export function sectionsToSend(sections: readonly EditorSection[]): NotesTemplateSection[] {
  return sections.filter((sec) => sec.title.trim() !== "").map((sec) => ({ title: sec.title.trim(), hint: sec.hint }));
}

/**
 * "Add a section": an empty list of a profile that never had a template gets the default sections
 * (translated); otherwise one empty section is appended while there are fewer than the maximum.
 */
export function addSection(
  sections: readonly EditorSection[],
  hadTemplate: boolean,
  translate: (text: string) => string,
): EditorSection[] {
  if (sections.length === 0 && !hadTemplate) {
    return editorSections(DEFAULT_SECTIONS.map((sec) => ({ title: translate(sec.title), hint: translate(sec.hint) })));
  }
  if (sections.length >= MAX_SECTIONS) return sections.slice();
  return [...sections, { key: `sec-${++nextKey}`, title: "", hint: "" }];
}
