// Profiles client: the service's assistant profiles, reached through the native meetings proxy.
// Every change tells all windows through two payload-less events; the emits are not awaited and a
// failed one is only logged, so a lost notification never fails the change itself.
import { callMeetingsApi } from "@/lib/meetings";
import { emitProfilesActiveChanged, emitProfilesChanged } from "@/lib/native";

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
  if (!Array.isArray(answer)) return [];
  return answer.filter((p): p is AssistantProfile => !!p && typeof p === "object" && typeof (p as { id?: unknown }).id === "string");
}

export async function createProfile(fields: ProfilePatch): Promise<AssistantProfile> {
  const created = await callMeetingsApi<AssistantProfile>("POST", "/api/profiles", fields);
  notifyChanged();
  return created;
}

export async function updateProfile(id: string, patch: ProfilePatch): Promise<AssistantProfile> {
  const updated = await callMeetingsApi<AssistantProfile>("PATCH", profilePath(id), patch);
  notifyChanged();
  if (updated && updated.is_active) notifyActiveChanged();
  return updated;
}

export async function deleteProfile(id: string): Promise<void> {
  await callMeetingsApi("DELETE", profilePath(id));
  notifyChanged();
}

export async function setActiveProfile(id: string): Promise<AssistantProfile> {
  const profile = await callMeetingsApi<AssistantProfile>("POST", profilePath(id, "/set-active"));
  notifyChanged();
  notifyActiveChanged();
  return profile;
}

/** The name shown in every list and heading; `translate` gives the base profile's name. */
export function profileDisplayName(profile: Pick<AssistantProfile, "is_auto" | "name">, translate: (text: string) => string = (t) => t): string {
  return profile.is_auto ? translate(BASE_PROFILE_NAME) : profile.name;
}
