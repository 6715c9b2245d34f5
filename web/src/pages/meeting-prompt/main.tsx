// Entry of the meeting-prompt page (window "meeting-prompt"). Its theme comes from the address the
// native side builds each time it shows the prompt; in review mode ("review=1") the language comes
// from the address too. This page has no error boundary.
import "@/styles/theme.css";
import "@/styles/font-interface.css";
import "./meeting-prompt.css";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { localeFromQuery } from "@/lib/i18n/locales";
import { applyThemeFromQuery } from "@/lib/theme";
import { mountPage } from "../mount";
import { MeetingPrompt } from "./MeetingPrompt";

const query = new URLSearchParams(window.location.search);
applyThemeFromQuery(window.location.search);
const review = query.get("review") === "1";

mountPage(
  <LocalizationProvider forcedLocale={review ? localeFromQuery(window.location.search) : undefined}>
    <MeetingPrompt />
  </LocalizationProvider>,
);
