// The account clients of the home window: profile (read, change, e-mail verification, avatar),
// time zone, signed-in devices, outside links and time formatting in the chosen zone. Profile
// answers go into the profile store only when no sign-out happened since their request.
import { invoke } from "@/lib/ipc";
import { profileStore, timeZoneStore } from "./auth";

export type Profile = Record<string, unknown> & {
  avatar_url?: string | null;
  timezone?: string | null;
};

/** The service origin that relative avatar addresses hang off (a build setting). */
export const SERVICE_ORIGIN: string = import.meta.env.VITE_VIREL_SERVICE_ORIGIN || "http://127.0.0.1:8787";

export const TIME_ZONES: readonly { value: string; label: string }[] = [
  { value: "Europe/Kaliningrad", label: "Калининград (UTC+2)" },
  { value: "Europe/Moscow", label: "Москва (UTC+3)" },
  { value: "Europe/Samara", label: "Самара (UTC+4)" },
  { value: "Asia/Yekaterinburg", label: "Екатеринбург (UTC+5)" },
  { value: "Asia/Omsk", label: "Омск (UTC+6)" },
  { value: "Asia/Novosibirsk", label: "Новосибирск (UTC+7)" },
  { value: "Asia/Irkutsk", label: "Иркутск (UTC+8)" },
  { value: "Asia/Yakutsk", label: "Якутск (UTC+9)" },
  { value: "Asia/Vladivostok", label: "Владивосток (UTC+10)" },
  { value: "Asia/Magadan", label: "Магадан (UTC+11)" },
  { value: "Asia/Kamchatka", label: "Камчатка (UTC+12)" },
];

async function storedProfile(request: () => Promise<Profile>): Promise<Profile> {
  const generation = profileStore.generation;
  const profile = await request();
  if (profile && typeof profile === "object") profileStore.store(profile, generation);
  return profile;
}

const api = <T>(method: string, path: string, body: unknown = null) =>
  invoke<T>("hv_api_request", { method, path, body });

export const readProfile = () => storedProfile(() => api<Profile>("GET", "/api/v1/users/me"));

export const updateProfile = (changes: Record<string, unknown>) =>
  storedProfile(() => api<Profile>("PUT", "/api/v1/users/me", changes));

export const sendVerification = (email: string) => api<unknown>("POST", "/api/v1/auth/send-verification", { email });

export const deleteAvatar = () => storedProfile(() => invoke<Profile>("hv_delete_avatar"));

/** Base64 (standard alphabet, padded) of the bytes, built in slices so no call gets too many arguments. */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 32768)
    binary += String.fromCharCode(...bytes.subarray(i, Math.min(i + 32768, bytes.length)));
  return btoa(binary);
}

function readWhole(file: Blob): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error ?? new Error("file read failed"));
    reader.readAsArrayBuffer(file);
  });
}

export async function uploadAvatar(file: File): Promise<Profile> {
  const bytes = await readWhole(file);
  return storedProfile(() =>
    invoke<Profile>("hv_upload_avatar", { fileName: file.name, mime: file.type, dataBase64: bytesToBase64(bytes) }),
  );
}

/** A profile's avatar address: absolute addresses as given, others under the service origin. */
export function avatarUrl(profile: Profile | null | undefined): string | null {
  const value = profile?.avatar_url;
  if (typeof value !== "string" || value === "") return null;
  if (value.startsWith("http")) return value;
  return SERVICE_ORIGIN.replace(/\/+$/, "") + value;
}

// ---- Time zone ----

export function isTimeZone(zone: unknown): zone is string {
  if (typeof zone !== "string" || zone === "") return false;
  try {
    new Intl.DateTimeFormat("en", { timeZone: zone });
    return true;
  } catch {
    return false;
  }
}

let zoneRequest: Promise<string | null> | null = null;

/** The machine's own zone, the default of an account that has not chosen one. */
export function machineTimeZone(): string {
  let zone: unknown;
  try {
    zone = new Intl.DateTimeFormat().resolvedOptions().timeZone;
  } catch {
    zone = undefined;
  }
  return isTimeZone(zone) ? zone : "Europe/Moscow";
}

/** "UTC+3", "UTC-4", "UTC+5:30" for the zone now; null when the engine cannot tell. */
function utcOffsetText(zone: string): string | null {
  try {
    const part = new Intl.DateTimeFormat("en-US", { timeZone: zone, timeZoneName: "shortOffset" })
      .formatToParts(new Date())
      .find((p) => p.type === "timeZoneName")?.value;
    if (!part || !part.startsWith("GMT")) return null;
    const offset = part.slice(3);
    return offset === "" ? "UTC+0" : `UTC${offset}`;
  } catch {
    return null;
  }
}

/**
 * The label of a zone in the select: the offered zones by their own labels (translated by the
 * caller), any other zone by its place name and its current offset from UTC.
 */
export function timeZoneLabel(zone: string, translate: (text: string) => string = (text) => text): string {
  const offered = TIME_ZONES.find((z) => z.value === zone);
  if (offered) return translate(offered.label);
  const place = (zone.split("/").pop() ?? zone).replace(/_/g, " ");
  if (place === "UTC" || place === "GMT" || place === "UCT" || place === "Zulu" || place === "Universal") return "UTC";
  const offset = utcOffsetText(zone);
  return offset ? `${place} (${offset})` : place;
}

/** The chosen zone: read once with the profile, again after a sign-out cleared it. */
export async function chosenTimeZone(): Promise<string | null> {
  if (timeZoneStore.loaded) return timeZoneStore.zone;
  if (!zoneRequest) {
    const generation = profileStore.generation;
    zoneRequest = readProfile()
      .then(
        (profile) => {
          if (generation !== profileStore.generation) return null;
          timeZoneStore.zone = isTimeZone(profile?.timezone) ? profile.timezone : null;
          timeZoneStore.loaded = true;
          return timeZoneStore.zone;
        },
        () => null,
      )
      .finally(() => {
        zoneRequest = null;
      });
  }
  return zoneRequest;
}

/** The account page's own choice. */
export function setTimeZone(zone: string | null): void {
  timeZoneStore.zone = isTimeZone(zone) ? zone : null;
  timeZoneStore.loaded = true;
}

function parts(date: Date, zone: string | null, options: Intl.DateTimeFormatOptions) {
  const format = new Intl.DateTimeFormat("en-GB", { ...options, ...(zone ? { timeZone: zone } : {}) });
  return Object.fromEntries(format.formatToParts(date).map((p) => [p.type, p.value]));
}

/** Hours and minutes, two digits each, in the zone (local time without one). */
export function formatTime(date: Date, zone: string | null = timeZoneStore.zone): string {
  const p = parts(date, zone, { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
  return `${p.hour}:${p.minute}`;
}

/** The date as 2025-01-31 in the zone. */
export function formatDate(date: Date, zone: string | null = timeZoneStore.zone): string {
  const p = parts(date, zone, { year: "numeric", month: "2-digit", day: "2-digit" });
  return `${p.year}-${p.month}-${p.day}`;
}

// ---- Signed-in devices ----

const meetingsApi = <T>(method: string, path: string) => invoke<T>("meetings_api_request", { method, path, body: null });

export const listSessions = () => meetingsApi<unknown>("GET", "/api/account/sessions");
export const revokeSession = (id: string) => meetingsApi<unknown>("DELETE", `/api/account/sessions/${encodeURIComponent(id)}`);
export const revokeOtherSessions = () => meetingsApi<unknown>("POST", "/api/account/sessions/revoke-others");

// ---- Outside links ----

/** Hands the URL to the system's handler, then gets the home window out of the way. */
export async function openOutsideLink(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
  invoke("home_minimize").catch((err) => console.warn("[home] home_minimize failed:", err));
}
