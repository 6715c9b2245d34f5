// The home window's own title bar on the meeting page, made of the home screen's pieces: the way
// back home, a drag area that moves the window, the meeting search, the avatar menu, minimise,
// maximise/restore and close.
import { useRouteLocation } from "../hash-route";
import { useLocalization } from "@/lib/i18n/provider";
import { MeetingSearch } from "../meeting-search";
import { MinimizeButton } from "../minimize";
import { ProfileMenu } from "../settings";
import { CloseButton, MaximizeButton, startWindowDrag } from "../window-chrome";

export function MeetingTitleBar() {
  const { t } = useLocalization();
  const [, navigate] = useRouteLocation();
  return (
    <header aria-label={t("Строка заголовка")} data-meeting-title-bar className="flex h-12 shrink-0 items-center gap-2 border-b px-2">
      <button type="button" data-home-button className="text-sm underline" onClick={() => navigate("/")}>
        {t("На главную")}
      </button>
      <div className="h-full flex-1" data-drag-region onMouseDown={startWindowDrag} />
      <MeetingSearch openMeeting={(id) => navigate(`/meetings/${id}`)} />
      <ProfileMenu />
      <MinimizeButton />
      <MaximizeButton />
      <CloseButton />
    </header>
  );
}
