// The meeting start: wait for the previous meeting's recovery hand-off, then open the overlay with
// a pending start and create the meeting at the service side by side, then bind the two. Any
// failure undoes both (best effort): the pending start is aborted and a created meeting deleted.
// A creation refused with 409 "meeting_already_active" is not an error but a question for the
// user, asked once: a start that already replaces a meeting reports every failure.
import { invoke } from "@/lib/ipc";
import { activeMeetingConflict, createMeeting, deleteMeeting, finishMeeting, type MeetingRecord } from "@/lib/meetings";
import { loadQuickSettings } from "@/lib/quick-settings";

export type StartOutcome =
  | { kind: "started"; meetingId: string }
  | { kind: "conflict"; meetingId: string }
  | { kind: "failed"; error: unknown };

export interface StartDeps {
  prepareNextMeeting: () => Promise<unknown>;
  finishMeeting: (id: string, seconds: number) => Promise<unknown>;
  readOutputLocale: () => Promise<string>;
  openPendingOverlay: () => Promise<number>;
  createMeeting: (outputLocale: string) => Promise<MeetingRecord>;
  bind: (startGeneration: number, meetingId: string) => Promise<unknown>;
  abort: (startGeneration: number) => Promise<unknown>;
  deleteMeeting: (id: string) => Promise<unknown>;
}

export const nativeStartDeps: StartDeps = {
  prepareNextMeeting: () => invoke("prepare_next_meeting"),
  finishMeeting: (id, seconds) => finishMeeting(id, seconds),
  readOutputLocale: async () => {
    let settings;
    try {
      settings = await loadQuickSettings();
    } catch {
      throw new Error("Настройки не прочитались");
    }
    const locale = settings?.output_locale;
    return typeof locale === "string" && locale !== "" ? locale : "en";
  },
  openPendingOverlay: async () => {
    const generation = await invoke<unknown>("open_overlay", { meetingId: null, pendingStart: true });
    if (typeof generation !== "number" || !Number.isSafeInteger(generation) || generation <= 0) {
      throw new Error("Не удалось подготовить встречу");
    }
    return generation;
  },
  createMeeting: (locale) => createMeeting(locale),
  bind: (startGeneration, meetingId) => invoke("bind_pending_meeting", { startGeneration, meetingId }),
  abort: (startGeneration) => invoke("abort_pending_meeting", { startGeneration }),
  deleteMeeting: (id) => deleteMeeting(id),
};

/** `replacing`: the id of a still-active meeting the user chose to finish first. */
export async function runStartFlow(deps: StartDeps, replacing?: string): Promise<StartOutcome> {
  let generation: number | undefined;
  let created: MeetingRecord | undefined;
  try {
    await deps.prepareNextMeeting();
    if (replacing !== undefined) await deps.finishMeeting(replacing, 0);
    const locale = await deps.readOutputLocale();
    const [overlay, creation] = await Promise.allSettled([deps.openPendingOverlay(), deps.createMeeting(locale)]);
    if (overlay.status === "fulfilled") generation = overlay.value;
    if (creation.status === "fulfilled") created = creation.value;
    if (overlay.status === "rejected") throw overlay.reason;
    if (creation.status === "rejected") throw creation.reason;
    if (generation === undefined || !created || typeof created.id !== "string") {
      throw new Error("Не удалось подготовить встречу");
    }
    await deps.bind(generation, created.id);
    return { kind: "started", meetingId: created.id };
  } catch (error) {
    if (generation !== undefined) await deps.abort(generation).catch(() => {});
    if (replacing === undefined) {
      const active = activeMeetingConflict(error);
      if (active !== undefined) return { kind: "conflict", meetingId: active };
    }
    console.error("[home] start meeting:", error);
    if (created && typeof created.id === "string") await deps.deleteMeeting(created.id).catch(() => {});
    return { kind: "failed", error };
  }
}
