// Profiles client: the service's assistant profiles, reached through the native meetings proxy.
// Every change tells all windows through two payload-less events; the emits are not awaited and a
// failed one is only logged, so a lost notification never fails the change itself.
import { callMeetingsApi } from "@/lib/meetings";
import { emitProfilesActiveChanged, emitProfilesChanged } from "@/lib/native";
import { finiteNumber, flag, listOf, readRecord, requiredText, text, type RecordShape } from "@/lib/records";

export interface NotesTemplateSection {
  title: string;
  hint: string;
}

export interface AssistantProfile {
  id: string;
  name: string;
  prompt: string;
  notes_template: NotesTemplateSection[] | null;
  is_auto: boolean;
  is_default: boolean;
  is_active: boolean;
  sort_order: number;
}

/** The fields of an own profile the user edits; a patch carries only the changed ones. */
export type ProfilePatch = Partial<Pick<AssistantProfile, "name" | "prompt" | "notes_template">>;

const sectionShape: RecordShape<NotesTemplateSection> = { title: text(), hint: text() };

// `notes_template` of another type than a list (an empty text, a number, an object) is read as
// "no template of its own", the same as null.
const profileShape: RecordShape<Omit<AssistantProfile, "id"> & { id: string | null }> = {
  id: requiredText,
  name: text(),
  prompt: text(),
  notes_template: listOf((v) => readRecord(v, sectionShape)),
  is_auto: flag(),
  is_default: flag(),
  is_active: flag(),
  sort_order: finiteNumber(),
};

/** A profile as the pages may rely on it, or null when the answer is not a profile with an id. */
export function coerceProfile(value: unknown): AssistantProfile | null {
  const read = readRecord(value, profileShape);
  if (read === null || read.id === null) return null;
  return { ...read, id: read.id };
}

/** A single-profile answer; one that is not a profile fails like a refused request. */
function profileAnswer(value: unknown): AssistantProfile {
  const profile = coerceProfile(value);
  if (profile === null) throw new Error("the service answered something that is not a profile");
  return profile;
}

export const BASE_PROFILE_NAME = "Базовый";

function notifyChanged(): void {
  emitProfilesChanged().catch((err) => console.warn("[profiles] changed notification failed:", err));
}

function notifyActiveChanged(): void {
  emitProfilesActiveChanged().catch((err) => console.warn("[profiles] active notification failed:", err));
}

function profilePath(id: string, rest = ""): string {
  return `/api/profiles/${encodeURIComponent(id)}${rest}`;
}

/** The answer's profile records; anything that is not a list counts as empty. */
export async function listProfiles(): Promise<AssistantProfile[]> {
  const answer = await callMeetingsApi<unknown>("GET", "/api/profiles");
  return listOf(coerceProfile, [])(answer) ?? [];
}

export async function createProfile(fields: ProfilePatch): Promise<AssistantProfile> {
  const created = await callMeetingsApi<unknown>("POST", "/api/profiles", fields);
  notifyChanged();
  return profileAnswer(created);
}

export async function updateProfile(id: string, patch: ProfilePatch): Promise<AssistantProfile> {
  const answer = await callMeetingsApi<unknown>("PATCH", profilePath(id), patch);
  notifyChanged();
  const updated = profileAnswer(answer);
  if (updated.is_active) notifyActiveChanged();
  return updated;
}

export async function deleteProfile(id: string): Promise<void> {
  await callMeetingsApi("DELETE", profilePath(id));
  notifyChanged();
}

/** The newly active profile; null when the answer carries no readable profile (callers only need the change). */
export async function setActiveProfile(id: string): Promise<AssistantProfile | null> {
  const answer = await callMeetingsApi<unknown>("POST", profilePath(id, "/set-active"));
  notifyChanged();
  notifyActiveChanged();
  return coerceProfile(answer);
}

/** The name shown in every list and heading; `translate` gives the base profile's name. */
export function profileDisplayName(profile: Pick<AssistantProfile, "is_auto" | "name">, translate: (text: string) => string = (t) => t): string {
  return profile.is_auto ? translate(BASE_PROFILE_NAME) : profile.name;
}
