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
import { MeetingPrompt, promptOptionsFromQuery } from "./MeetingPrompt";

const options = promptOptionsFromQuery(window.location.search);
applyThemeFromQuery(window.location.search);

mountPage(
  <LocalizationProvider forcedLocale={options.review ? localeFromQuery(window.location.search) : undefined}>
    <MeetingPrompt options={options} />
  </LocalizationProvider>,
);
