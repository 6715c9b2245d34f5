// What the meeting controller shows around the overlay view: the finish banner above everything,
// the capture, action and history banners, and the three dialogs (finish, clear, audio check).
import { useRef, type ReactNode } from "react";
import "./meeting-chrome.css";
import { useLocalization } from "@/lib/i18n/provider";
import type { Banner, ControllerSnapshot, MeetingController } from "./meeting-controller";
import { useSurfaceRefreshOnClose, useSurfaceRefreshOnResize } from "./surface-refresh";

export type MeetingDialog = "none" | "finish" | "clear";

function BannerLine({ banner, kind, onAction }: { banner: Banner; kind: string; onAction?: () => void }) {
  const { t } = useLocalization();
  return (
    <div role="alert" className="vir-banner" data-banner={kind}>
      <span>{t(banner.text)}</span>
      {banner.action && onAction && (
        <button type="button" onClick={onAction}>
          {t(banner.action)}
        </button>
      )}
    </div>
  );
}

function Dialog({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="vir-dialog-backdrop">
      <div role="dialog" aria-modal="true" aria-label={label} className="vir-dialog vir-surface" data-shortcut-modal="">
        {children}
      </div>
    </div>
  );
}

export function MeetingChrome(props: {
  controller: MeetingController;
  snap: ControllerSnapshot;
  dialog: MeetingDialog;
  setDialog: (dialog: MeetingDialog) => void;
}) {
  const { t } = useLocalization();
  const { controller: c, snap, dialog, setDialog } = props;
  const check = snap.audioCheck;
  useSurfaceRefreshOnClose(dialog === "finish");
  useSurfaceRefreshOnClose(dialog === "clear");
  useSurfaceRefreshOnClose(check.open);
  const banners = useRef<HTMLDivElement>(null);
  useSurfaceRefreshOnResize(banners);
  const mics = check.devices.filter((d) => d.kind === "mic");
  const loopbacks = check.devices.filter((d) => d.kind === "loopback");
  return (
    <>
      <div className="vir-banners" data-meeting-banners ref={banners}>
        {snap.finishBanner ? (
          <BannerLine banner={snap.finishBanner} kind="finish" onAction={() => void c.retryFinish()} />
        ) : (
          snap.banner && <BannerLine banner={snap.banner} kind="capture" onAction={() => c.bannerAction()} />
        )}
        {snap.actionError && <BannerLine banner={{ text: snap.actionError }} kind="action" />}
        {snap.historyWarning && (
          <BannerLine banner={snap.historyWarning} kind="history" onAction={() => void c.restoreHistory()} />
        )}
      </div>

      {dialog === "finish" && (
        <Dialog label={t("Завершить встречу?")}>
          <h2>{t("Завершить встречу?")}</h2>
          <p>{t("Транскрипт и сводка сохранятся. Встречу можно продолжить из её карточки.")}</p>
          <div className="vir-dialog-actions">
            <button type="button" onClick={() => setDialog("none")}>
              {t("Отмена")}
            </button>
            <button
              type="button"
              data-confirm
              onClick={() => {
                setDialog("none");
                void c.finish(false);
              }}
            >
              {t("Завершить")}
            </button>
          </div>
        </Dialog>
      )}

      {dialog === "clear" && (
        <Dialog label={t("Очистить встречу?")}>
          <h2>{t("Очистить встречу?")}</h2>
          <p>{t("Транскрипт, подсказки, сводка, название и описание будут удалены без возможности восстановления.")}</p>
          {snap.clearError && <p role="alert">{t(snap.clearError)}</p>}
          <div className="vir-dialog-actions">
            <button
              type="button"
              disabled={snap.clearing}
              onClick={() => {
                c.dismissClearError();
                setDialog("none");
              }}
            >
              {t("Отмена")}
            </button>
            <button
              type="button"
              data-confirm
              disabled={snap.clearing}
              onClick={() => void c.clear().then((done) => done && setDialog("none"))}
            >
              {t(snap.clearing ? "Очищаем…" : "Очистить")}
            </button>
          </div>
        </Dialog>
      )}

      {check.open && (
        <Dialog label={t("Проверьте звук")}>
          <h2>{t("Проверьте звук")}</h2>
          <p>{t("Выберите устройства, через которые говорите вы и слышно собеседника.")}</p>
          <label>
            {t("Микрофон")}
            <select value={check.mic} onChange={(e) => c.chooseDevice("mic", e.target.value)}>
              {mics.map((d) => (
                <option key={d.name} value={d.name}>
                  {d.name}
                </option>
              ))}
            </select>
          </label>
          <label>
            {t("Системный звук")}
            <select value={check.loopback} onChange={(e) => c.chooseDevice("loopback", e.target.value)}>
              {loopbacks.map((d) => (
                <option key={d.name} value={d.name}>
                  {d.name}
                </option>
              ))}
            </select>
          </label>
          {check.error && <p role="alert">{t(check.error)}</p>}
          <div className="vir-dialog-actions">
            <button type="button" onClick={() => c.closeAudioCheck()}>
              {t("Отмена")}
            </button>
            <button
              type="button"
              onClick={() => {
                c.closeAudioCheck();
                void c.finish(false);
              }}
            >
              {t("Завершить встречу")}
            </button>
            <button type="button" data-confirm disabled={check.running} onClick={() => void c.checkSound()}>
              {t(check.running ? "Проверяем звук" : "Проверить звук")}
            </button>
          </div>
        </Dialog>
      )}
    </>
  );
}
