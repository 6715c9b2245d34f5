// The overlay's meeting controller: one meeting at a time. It starts the capture when the home
// window opens a meeting, keeps the capture in the state the user wants (one start/stop loop at a
// time that always ends in the last wanted state), counts the meeting's duration and checkpoints
// it every 10 s, restarts the capture after a device problem, finishes or clears the meeting on
// request, serves a tray exit, and turns the capture status into the overlay's banners.
//
// Plain class with a change callback: the page host renders its snapshot; the other modules of
// the page (coach client, live transcript) are reached only through PageHooks.
import {
  checkpointMeeting,
  clearCurrentMeeting,
  completeTrayExit,
  emitMeetingFinishFailed,
  finishCurrentMeeting,
  getCurrentMeetingId,
  getStatus,
  listDevices,
  openHomeAndCloseOverlay,
  setLoopbackMuted,
  setMicMuted,
  startCapture,
  stopCapture,
  takePendingAutostart,
  type AudioDevice,
  type CaptureStatus,
} from "@/lib/native";
import { patchQuickSettings, quickSettingsDefaults, type QuickSettings } from "@/lib/quick-settings";
import { reportError, reportMessage } from "@/lib/report";

export const CHECKPOINT_EVERY_SEC = 10;
export const DEFAULT_CAP_SEC = 10800;
export const RETRY_PAUSES_MS = [400, 800];
export const RECOVERY_PAUSES_MS = [300, 1500, 4000];
export const HISTORY_RETRY_MS = 400;
export const CLEARED_HEIGHT_PX = 400;

export const MIC_NAME_KEY = "virel-assistant.audio.mic_name";
export const LOOPBACK_NAME_KEY = "virel-assistant.audio.loopback_name";
const SMART_KEY = "virel-assistant.quick.smart";
const SCREENSHOTS_KEY = "virel-assistant.quick.screenshots";
export const USER_MODE_KEY = "virel-assistant.user_mode";

const AUDIO_ISSUES = new Set(["audio_overflow", "mic_disconnected", "loopback_disconnected", "loopback_unavailable"]);

export const TEXTS = {
  startUnconfirmed: "Захват не подтвердил запуск",
  stopUnconfirmed: "Захват не подтвердил остановку",
  unmuteFailed: "Не удалось подготовить аудиоканалы. Повторите запуск встречи.",
  historyFailed: "Не удалось восстановить прежнюю историю встречи. Запись продолжается.",
  persistenceUnconfirmed: "Сохранение последних реплик не подтверждено. Встреча не завершена. Скопируйте нужный текст из этого окна.",
  finishFailed: "Не удалось завершить встречу. Можно вернуться и повторить.",
  clearFailed: "Не удалось подтвердить очистку встречи. Проверьте подключение и повторите.",
  audioCheckFailed: "Звук не подтвердился. Выберите другое устройство и повторите проверку.",
  devicesFailed: "Не удалось получить список устройств.",
  micToggleFailed: "Не удалось изменить состояние микрофона. Повторите.",
  sysToggleFailed: "Не удалось изменить состояние системного звука. Повторите.",
  restartSound: "Перезапустить звук",
  restartRecording: "Перезапустить запись",
  retry: "Повторить",
  retryFinish: "Повторить завершение",
} as const;

const ISSUE_TEXTS: Record<string, string> = {
  stt_persistence_failed: TEXTS.persistenceUnconfirmed,
  audio_overflow: "Транскрипт не успевает обрабатывать звук. Последний фрагмент мог не сохраниться; запись остановлена.",
  mic_disconnected: "Микрофон отключился. Перезапустите запись.",
  loopback_disconnected: "Системный звук отключился. Перезапустите запись.",
  loopback_unavailable: "Системный звук недоступен. Перезапустите звук.",
  duration_limit: "Достигнут лимит длительности встречи.",
};
const OTHER_ISSUE_TEXT = "Не удалось продолжить запись.";

export interface FullStatus {
  running: boolean;
  mic_ok: boolean;
  loopback_ok: boolean;
  error: string | null;
  issue_code: string | null;
}

const STOPPED: FullStatus = { running: false, mic_ok: false, loopback_ok: false, error: null, issue_code: null };

function normalise(status: CaptureStatus | null | undefined): FullStatus {
  const s = (status ?? {}) as Record<string, unknown>;
  return {
    running: s.running === true,
    mic_ok: s.mic_ok === true,
    loopback_ok: s.loopback_ok === true,
    error: typeof s.error === "string" ? s.error : null,
    issue_code: typeof s.issue_code === "string" ? s.issue_code : null,
  };
}

export function unacknowledgedPersistence(status: FullStatus): boolean {
  return !status.running && status.issue_code === "stt_persistence_failed";
}

export interface Banner {
  text: string;
  action?: string;
}

/** The capture banner for a status; none while reconnecting or while a start or recovery is pending. */
export function captureBanner(status: FullStatus, pending: boolean): Banner | null {
  if (status.issue_code === "stt_reconnecting" || pending) return null;
  if (status.running && !(status.mic_ok && status.loopback_ok)) {
    return {
      text: status.mic_ok
        ? "Системный звук отключился. Микрофон и сохраненный транскрипт продолжают работать."
        : "Микрофон отключился. Системный звук и сохраненный транскрипт продолжают работать.",
      action: TEXTS.restartSound,
    };
  }
  if (status.issue_code === null && status.error === null) return null;
  const code = status.issue_code;
  const text = (code !== null ? ISSUE_TEXTS[code] : undefined) ?? OTHER_ISSUE_TEXT;
  const noAction = code === "duration_limit" || code === "stt_persistence_failed";
  return noAction ? { text } : { text, action: TEXTS.restartRecording };
}

/** What the controller needs of the page's other modules (coach client, live transcript, motion). */
export interface PageHooks {
  abortCoach(): void;
  clearChat(): void;
  resetTranscript(): void;
  newSessionIds(): void;
  /** One history restore attempt of the live transcript for the meeting. */
  restoreHistory(meetingId: string | null): Promise<void>;
  forgetHistory(): void;
  /** The transcript model's call start (epoch ms), when it has one. */
  callStartMs(): number | null;
  setHeight(px: number): void;
}

export const noPageHooks: PageHooks = {
  abortCoach() {},
  clearChat() {},
  resetTranscript() {},
  newSessionIds() {},
  restoreHistory: async () => {},
  forgetHistory() {},
  callStartMs: () => null,
  setHeight() {},
};

export interface AudioCheckState {
  open: boolean;
  devices: AudioDevice[];
  mic: string;
  loopback: string;
  running: boolean;
  error: string | null;
}

export interface ControllerSnapshot {
  status: FullStatus;
  running: boolean;
  starting: boolean;
  elapsedSec: number;
  durationSec: number;
  micMuted: boolean;
  sysMuted: boolean;
  finishing: boolean;
  clearing: boolean;
  banner: Banner | null;
  finishBanner: Banner | null;
  actionError: string | null;
  historyWarning: Banner | null;
  clearError: string | null;
  audioCheck: AudioCheckState;
}

interface StartOptions {
  micName?: string | null;
  loopbackName?: string | null;
  capSeconds?: number | null;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

async function withRetries<T>(run: () => Promise<T>): Promise<T> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await run();
    } catch (err) {
      if (attempt >= RETRY_PAUSES_MS.length) throw err;
      await sleep(RETRY_PAUSES_MS[attempt]!);
    }
  }
}

function storedName(key: string): string {
  try {
    return window.localStorage.getItem(key) ?? "";
  } catch {
    return "";
  }
}

function storeName(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // A full or refused store keeps the names for this page only.
  }
}

function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return typeof err === "string" ? err : String(err);
}

export class MeetingController {
  private status: FullStatus = { ...STOPPED };
  private statusCounter = 0;
  private statusVersion = 0;
  private desired: boolean | null = null;
  private force = false;
  private deferredStop = false;
  private startOptions: StartOptions = {};
  private loop: Promise<void> | null = null;
  private elapsed = 0;
  private durationOffset = 0;
  private cap = DEFAULT_CAP_SEC;
  private timelineOffset = 0;
  private ticks = 0;
  private ownCallStart: number | null = null;
  private pauseCallStart: number | null = null;
  private pauses: [number, number][] = [];
  private openPause: number | null = null;
  private hasRun = false;
  private wantAudio = false;
  private finishing = false;
  private clearing = false;
  private exitAfterFinish = false;
  private recoveryAttempt = 0;
  private recoveryActive = false;
  private recoveryPending = false;
  private startPending = false;
  private micMuted = false;
  private sysMuted = false;
  private micName = storedName(MIC_NAME_KEY);
  private loopbackName = storedName(LOOPBACK_NAME_KEY);
  private userMode = storedName(USER_MODE_KEY);
  private finishBanner: Banner | null = null;
  private finishForTray = false;
  private actionError: string | null = null;
  private historyWarning: Banner | null = null;
  private historyMeeting: string | null = null;
  private clearError: string | null = null;
  private audioCheck: AudioCheckState = { open: false, devices: [], mic: "", loopback: "", running: false, error: null };
  private tick: ReturnType<typeof setInterval> | null = null;
  private cached: ControllerSnapshot | null = null;
  private readonly clockListeners = new Set<() => void>();

  /** The meeting clock on its own: a tick tells only these subscribers, so the timer renders
   * again each second and the rest of the page does not. */
  readonly clock = {
    subscribe: (onTick: () => void): (() => void) => {
      this.clockListeners.add(onTick);
      return () => {
        this.clockListeners.delete(onTick);
      };
    },
    seconds: (): number => this.elapsed,
  };

  constructor(
    private readonly hooks: PageHooks = noPageHooks,
    private readonly onChange: () => void = () => {},
  ) {}

  // ---- Life of the page ----

  /** Starts the 1 s clock and takes an autostart that was announced before the page listened. */
  attach(): void {
    if (this.tick === null) this.tick = setInterval(() => this.onTick(), 1000);
    // A status that arrives meanwhile (an event, a command's answer) is newer than this read.
    const version = this.statusVersion;
    getStatus().then(
      (s) => {
        if (version === this.statusVersion) this.applyStatus(normalise(s));
      },
      () => {},
    );
    void this.startFromAutostart();
  }

  detach(): void {
    if (this.tick !== null) clearInterval(this.tick);
    this.tick = null;
    this.recoveryAttempt++;
  }

  snapshot(): ControllerSnapshot {
    if (!this.cached) {
      const pending = this.startPending || this.recoveryPending || this.recoveryActive;
      this.cached = {
        status: this.status,
        running: this.status.running,
        starting: this.startPending,
        elapsedSec: this.elapsed,
        durationSec: this.duration(),
        micMuted: this.micMuted,
        sysMuted: this.sysMuted,
        finishing: this.finishing,
        clearing: this.clearing,
        banner: captureBanner(this.status, pending),
        finishBanner: this.finishBanner,
        actionError: this.actionError,
        historyWarning: this.historyWarning,
        clearError: this.clearError,
        audioCheck: this.audioCheck,
      };
    }
    return this.cached;
  }

  private changed(): void {
    this.cached = null;
    this.onChange();
    this.clockListeners.forEach((fn) => fn());
    this.maybeAutoRecover();
  }

  // ---- Time ----

  duration(): number {
    const floor = (n: number) => (Number.isFinite(n) && n > 0 ? Math.floor(n) : 0);
    return floor(this.durationOffset) + floor(this.elapsed);
  }

  private remaining(): number {
    return Math.max(0, this.cap - this.duration());
  }

  private callStart(): number | null {
    const start = this.hooks.callStartMs() ?? this.ownCallStart;
    if (start !== this.pauseCallStart) {
      this.pauseCallStart = start;
      this.pauses = [];
      this.openPause = null;
    }
    return start;
  }

  private sinceCallStart(): number {
    const start = this.callStart();
    return start === null ? 0 : Date.now() - start;
  }

  /** The recording position for a start: time since the call start without the pauses. */
  recordingOffsetMs(): number {
    if (!this.hasRun) return this.elapsed * 1000;
    const now = this.sinceCallStart();
    let paused = this.pauses.reduce((sum, [a, b]) => sum + (b - a), 0);
    if (this.openPause !== null) paused += now - this.openPause;
    return Math.max(0, now - paused) + this.timelineOffset * 1000;
  }

  private onTick(): void {
    if (!this.status.running) return;
    this.elapsed += 1;
    this.ticks += 1;
    if (this.ticks % CHECKPOINT_EVERY_SEC === 0) {
      checkpointMeeting(this.duration(), false).catch((err) =>
        reportError(err, { tags: { stage: "meeting_checkpoint" } }),
      );
    }
    // Only the clock moved: a snapshot read from now on carries the new time, but the page's
    // listeners are not told, or every second would render the whole overlay again.
    this.cached = null;
    this.clockListeners.forEach((fn) => fn());
    this.maybeAutoRecover();
  }

  // ---- Status ----

  /** A `capture-status` event. */
  onCaptureStatus(payload: CaptureStatus): void {
    this.statusCounter++;
    this.applyStatus(normalise(payload));
  }

  private applyStatus(next: FullStatus): void {
    this.statusVersion++;
    const before = this.status;
    this.status = next;
    if (next.running && !before.running) {
      if (this.ownCallStart === null) this.ownCallStart = Date.now();
      this.callStart();
      if (this.openPause !== null) this.pauses.push([this.openPause, this.sinceCallStart()]);
      this.openPause = null;
      this.hasRun = true;
      this.recoveryPending = false;
    } else if (!next.running && before.running && this.hasRun) {
      this.openPause = this.sinceCallStart();
    }
    if (next.issue_code === "duration_limit") this.recoveryPending = false;
    this.changed();
  }

  private async refreshStatus(): Promise<void> {
    try {
      this.applyStatus(normalise(await getStatus()));
    } catch {
      // The old status stays.
    }
  }

  // ---- Capture loop ----

  setCaptureRunning(want: boolean, options: StartOptions = {}, force = false, deferPersistence = false): Promise<void> {
    if (want && unacknowledgedPersistence(this.status)) {
      return Promise.reject(new Error("transcript persistence was not acknowledged"));
    }
    const elapsedAtCall = this.elapsed;
    this.wantAudio = want;
    this.desired = want;
    if (force) this.force = true;
    if (!want) this.deferredStop = deferPersistence;
    this.startOptions = {
      ...this.startOptions,
      ...options,
      capSeconds: options.capSeconds ?? this.startOptions.capSeconds ?? null,
    };
    if (this.loop) return this.loop;
    const loop = this.runLoop(elapsedAtCall).finally(() => {
      this.loop = null;
      this.desired = null;
      this.force = false;
      this.startOptions = {};
    });
    this.loop = loop;
    return loop;
  }

  private async runLoop(elapsedAtCall: number): Promise<void> {
    while (this.desired !== null && (this.force || this.desired !== this.status.running)) {
      const want = this.desired;
      this.force = false;
      const counter = this.statusCounter;
      try {
        const answer = want
          ? await startCapture({
              micName: this.startOptions.micName || null,
              loopbackName: this.startOptions.loopbackName || null,
              capSeconds: this.startOptions.capSeconds ?? null,
              recordingOffsetMs: this.recordingOffsetMs(),
            })
          : await stopCapture(this.deferredStop);
        if (this.statusCounter === counter) this.applyStatus(normalise(answer));
        if (this.status.running !== want) throw new Error(want ? TEXTS.startUnconfirmed : TEXTS.stopUnconfirmed);
      } catch (err) {
        await this.refreshStatus();
        if (this.desired !== want || this.force) continue;
        if (this.status.error === null) this.applyStatus({ ...this.status, error: errorText(err) });
        if (want) this.elapsed = elapsedAtCall;
        this.changed();
        throw err;
      }
    }
  }

  private deviceOptions(): StartOptions {
    return { micName: this.micName, loopbackName: this.loopbackName, capSeconds: this.remaining() };
  }

  // ---- Start ----

  /** On `start-meeting` and once at page start. */
  async startFromAutostart(): Promise<void> {
    const auto = await takePendingAutostart();
    if (!auto || typeof auto !== "object") return;
    if (this.clearing || unacknowledgedPersistence(this.status)) return;
    this.cancelRecovery();
    const elapsedSec = Number(auto.elapsedSec);
    this.elapsed = this.timelineOffset = Number.isFinite(elapsedSec) && elapsedSec > 0 ? Math.floor(elapsedSec) : 0;
    this.durationOffset = 0;
    const cap = Number(auto.capSeconds);
    this.cap = this.elapsed + (Number.isFinite(cap) && cap > 0 ? cap : DEFAULT_CAP_SEC);
    this.ticks = 0;
    this.hasRun = false;
    this.ownCallStart = null;
    this.pauses = [];
    this.openPause = null;
    this.hooks.abortCoach();
    this.hooks.clearChat();
    this.hooks.resetTranscript();
    this.hooks.newSessionIds();
    this.status = { ...STOPPED };
    this.finishBanner = null;
    this.actionError = null;
    this.clearError = null;
    this.startPending = true;
    this.changed();
    try {
      this.historyMeeting = typeof auto.meetingId === "string" ? auto.meetingId : await getCurrentMeetingId();
      await this.restoreHistory();
      try {
        await Promise.all([setMicMuted(false), setLoopbackMuted(false)]);
      } catch {
        this.actionError = TEXTS.unmuteFailed;
        return;
      }
      this.micMuted = this.sysMuted = false;
      await this.setCaptureRunning(true, this.deviceOptions()).catch((err) => console.warn("[overlay] capture start failed:", err));
    } finally {
      this.startPending = false;
      this.changed();
    }
  }

  /** The history restore: two attempts 400 ms apart; a failure leaves a warning with a retry. */
  async restoreHistory(): Promise<void> {
    for (let attempt = 0; attempt < 2; attempt++) {
      try {
        await this.hooks.restoreHistory(this.historyMeeting);
        this.historyWarning = null;
        this.changed();
        return;
      } catch (err) {
        if (attempt === 0) await sleep(HISTORY_RETRY_MS);
        else console.warn("[overlay] history restore failed:", err);
      }
    }
    this.historyWarning = { text: TEXTS.historyFailed, action: TEXTS.retry };
    this.changed();
  }

  // ---- User actions ----

  /** The run button. */
  toggleCapture(): void {
    if (this.clearing || this.recoveryPending || this.recoveryActive) return;
    const want = !(this.desired ?? this.status.running);
    if (!want) {
      this.cancelRecovery();
      this.hooks.abortCoach();
    }
    this.setCaptureRunning(want, this.deviceOptions()).catch((err) => console.warn("[overlay] capture toggle failed:", err));
  }

  /** Stop (forced) and start again with the stored devices; used by the audio check and recovery. */
  async restartCapture(): Promise<void> {
    if (this.finishing || this.clearing) return;
    if (this.status.running) {
      try {
        await this.setCaptureRunning(false, {}, true);
      } catch (err) {
        await this.refreshStatus();
        if (!unacknowledgedPersistence(this.status)) throw err;
      }
    }
    if (this.finishing || this.clearing) return;
    await this.setCaptureRunning(true, this.deviceOptions(), true);
  }

  async toggleMic(): Promise<void> {
    if (this.finishing || this.clearing) return;
    try {
      await setMicMuted(!this.micMuted);
      this.micMuted = !this.micMuted;
      this.actionError = null;
    } catch {
      this.actionError = TEXTS.micToggleFailed;
    }
    this.changed();
  }

  async toggleSystemSound(): Promise<void> {
    if (this.finishing || this.clearing) return;
    try {
      await setLoopbackMuted(!this.sysMuted);
      this.sysMuted = !this.sysMuted;
      this.actionError = null;
    } catch {
      this.actionError = TEXTS.sysToggleFailed;
    }
    this.changed();
  }

  /** The action of a capture banner. */
  bannerAction(): void {
    this.wantAudio = true;
    this.audioCheck = { ...this.audioCheck, open: false };
    this.recoveryPending = true;
    this.changed();
  }

  // ---- Finish and clear ----

  /** From the confirmation dialog, the audio check, the finish banner's retry or a tray exit. */
  async finish(forTrayExit = false): Promise<void> {
    if (this.finishing || this.clearing) {
      if (forTrayExit) this.exitAfterFinish = true;
      return;
    }
    this.cancelRecovery();
    this.exitAfterFinish = forTrayExit;
    this.finishing = true;
    this.finishBanner = null;
    this.finishForTray = forTrayExit;
    const d = this.duration();
    this.changed();
    let finished = false;
    try {
      let durable = false;
      try {
        await checkpointMeeting(d, true);
        durable = true;
      } catch (err) {
        console.warn("[overlay] finish checkpoint failed:", err);
      }
      await this.setCaptureRunning(false, {}, true, durable);
      await withRetries(() => finishCurrentMeeting(d, false));
      this.hooks.abortCoach();
      this.hooks.clearChat();
      this.hooks.resetTranscript();
      this.hooks.forgetHistory();
      this.elapsed = this.durationOffset = this.timelineOffset = 0;
      this.cap = DEFAULT_CAP_SEC;
      this.historyWarning = null;
      if (forTrayExit) {
        await completeTrayExit().catch((err) => console.error("[overlay] complete_tray_exit failed:", err));
      } else {
        await openHomeAndCloseOverlay();
      }
      finished = true;
    } catch (err) {
      console.error("[overlay] meeting finish failed:", err);
      reportMessage("meeting finish failed after retries", "error", { stage: "meeting_finish" });
      await this.refreshStatus();
      this.finishBanner = {
        text: unacknowledgedPersistence(this.status) ? TEXTS.persistenceUnconfirmed : TEXTS.finishFailed,
        action: TEXTS.retryFinish,
      };
      await emitMeetingFinishFailed();
    } finally {
      this.finishing = false;
      this.changed();
    }
    if (finished && !forTrayExit && this.exitAfterFinish) {
      this.exitAfterFinish = false;
      await withRetries(() => completeTrayExit()).catch((err) => console.error("[overlay] complete_tray_exit failed:", err));
    }
  }

  /** The finish banner's "Повторить завершение": the same tray-exit mode as the failed finish. */
  retryFinish(): Promise<void> {
    return this.finish(this.finishForTray);
  }

  /** True when the clear was confirmed (the dialog closes). */
  async clear(): Promise<boolean> {
    if (this.finishing || this.clearing) return false;
    this.clearing = true;
    this.clearError = null;
    const d = this.duration();
    this.changed();
    let cleared = false;
    try {
      this.hooks.abortCoach();
      await this.setCaptureRunning(false, {}, true, false);
      // The command answers the service's `duration_sec` itself, a bare number.
      const seconds = await clearCurrentMeeting<unknown>(d);
      this.durationOffset = typeof seconds === "number" && Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
      this.elapsed = 0;
      this.hooks.clearChat();
      this.hooks.resetTranscript();
      this.hooks.forgetHistory();
      this.hooks.setHeight(CLEARED_HEIGHT_PX);
      cleared = true;
    } catch (err) {
      console.error("[overlay] clear failed:", err);
      this.clearError = TEXTS.clearFailed;
    } finally {
      this.clearing = false;
      this.changed();
    }
    if (this.exitAfterFinish) void this.finish(true);
    return cleared;
  }

  dismissClearError(): void {
    this.clearError = null;
    this.changed();
  }

  // ---- Automatic recovery ----

  private cancelRecovery(): void {
    this.recoveryAttempt++;
    this.recoveryActive = false;
    this.recoveryPending = false;
  }

  private maybeAutoRecover(): void {
    const code = this.status.issue_code;
    if (!this.wantAudio || code === null || !AUDIO_ISSUES.has(code)) return;
    if (this.audioCheck.open || this.finishing || this.clearing || this.recoveryActive) return;
    void this.autoRecover();
  }

  private async autoRecover(): Promise<void> {
    const attempt = ++this.recoveryAttempt;
    this.recoveryActive = true;
    this.cached = null;
    this.onChange();
    const gone = () =>
      attempt !== this.recoveryAttempt ||
      this.finishing ||
      this.clearing ||
      this.status.issue_code === "duration_limit" ||
      !this.wantAudio ||
      (this.status.running && (this.status.issue_code === null || !AUDIO_ISSUES.has(this.status.issue_code)));
    let exhausted = true;
    try {
      for (const pause of RECOVERY_PAUSES_MS) {
        await sleep(pause);
        if (gone()) {
          exhausted = false;
          return;
        }
        await this.restartCapture().catch((err) => console.warn("[overlay] capture recovery attempt failed:", err));
        if (gone()) {
          exhausted = false;
          return;
        }
      }
    } finally {
      if (attempt === this.recoveryAttempt) {
        this.recoveryActive = false;
        this.recoveryPending = false;
        if (exhausted) {
          this.audioCheck = { ...this.audioCheck, open: true };
          reportMessage("automatic capture recovery exhausted", "error", { stage: "capture_auto_recovery" });
          void this.loadDevices();
        }
        this.changed();
      }
    }
  }

  // ---- Audio check ----

  async openAudioCheck(): Promise<void> {
    this.audioCheck = { ...this.audioCheck, open: true, error: null };
    this.changed();
    await this.loadDevices();
  }

  closeAudioCheck(): void {
    this.audioCheck = { ...this.audioCheck, open: false, error: null };
    this.changed();
  }

  private async loadDevices(): Promise<void> {
    try {
      const devices = (await listDevices()) ?? [];
      const pick = (kind: string, stored: string) => {
        const ofKind = devices.filter((d) => d.kind === kind);
        if (stored && ofKind.some((d) => d.name === stored)) return stored;
        return (ofKind.find((d) => d.is_default === true) ?? ofKind[0])?.name ?? "";
      };
      this.audioCheck = {
        ...this.audioCheck,
        devices,
        mic: pick("mic", this.micName),
        loopback: pick("loopback", this.loopbackName),
        error: null,
      };
    } catch {
      this.audioCheck = { ...this.audioCheck, devices: [], error: TEXTS.devicesFailed };
    }
    this.changed();
  }

  chooseDevice(kind: "mic" | "loopback", name: string): void {
    this.audioCheck = { ...this.audioCheck, [kind]: name };
    this.changed();
  }

  /** "Проверить звук": save the choice, restart with it, close; a failure keeps the dialog open. */
  async checkSound(): Promise<void> {
    if (this.audioCheck.running) return;
    const { mic, loopback } = this.audioCheck;
    this.audioCheck = { ...this.audioCheck, running: true, error: null };
    this.changed();
    try {
      await patchQuickSettings({ mic_name: mic, loopback_name: loopback });
      this.micName = mic;
      this.loopbackName = loopback;
      storeName(MIC_NAME_KEY, mic);
      storeName(LOOPBACK_NAME_KEY, loopback);
      this.wantAudio = true;
      await this.restartCapture();
      this.audioCheck = { ...this.audioCheck, open: false, running: false };
    } catch (err) {
      console.warn("[overlay] audio check failed:", err);
      this.audioCheck = { ...this.audioCheck, running: false, error: TEXTS.audioCheckFailed };
    }
    this.changed();
  }

  /**
   * The quick settings as read at page start or changed later: their device names win over the
   * locally stored ones, except while a save of the page's own is under way. With no stored
   * settings yet the page writes its local values once.
   */
  adoptQuickSettings(settings: QuickSettings | null, firstRead = false, ownSavePending = false): void {
    if (settings === null) {
      if (!firstRead) return;
      patchQuickSettings({
        mic_name: this.micName,
        loopback_name: this.loopbackName,
        smart: storedName(SMART_KEY) === "1",
        screenshots_master: storedName(SCREENSHOTS_KEY) === "1",
        user_mode: this.userMode,
        stt_language_hints: [...quickSettingsDefaults.stt_language_hints],
      }).catch((err) => console.warn("[overlay] first settings write failed:", err));
      return;
    }
    this.userMode = typeof settings.user_mode === "string" ? settings.user_mode : "";
    storeName(USER_MODE_KEY, this.userMode);
    if (ownSavePending) return;
    this.micName = settings.mic_name ?? "";
    this.loopbackName = settings.loopback_name ?? "";
    storeName(MIC_NAME_KEY, this.micName);
    storeName(LOOPBACK_NAME_KEY, this.loopbackName);
  }

  deviceNames(): { mic: string; loopback: string } {
    return { mic: this.micName, loopback: this.loopbackName };
  }

  /** The user's description for the assistant, as last stored or read from the settings. */
  currentUserMode(): string {
    return this.userMode;
  }
}
