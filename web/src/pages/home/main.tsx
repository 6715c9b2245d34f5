// Entry of the home page (window "home"): reports that its script has loaded, shows the cached
// theme from the first frame, then adopts the stored theme once the settings have been read.
import "@/styles/theme.css";
import "@/styles/font-interface.css";
import "@/styles/font-interface-bold.css";
import "./home.css";
import { ErrorBoundary } from "@/components/ErrorBoundary";
import { invoke } from "@/lib/ipc";
import { loadCatalog } from "@/lib/i18n/catalog";
import { localeFromSettings } from "@/lib/i18n/locales";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { loadQuickSettings } from "@/lib/quick-settings";
import { applySettingsTheme, initTheme } from "@/lib/theme";
import { mountPage } from "../mount";
import { startSessionRestore } from "./auth";
import { HomeApp } from "./HomeApp";
import { WindowHeader } from "./window-chrome";

invoke("report_startup_phase", { phase: "home_script_loaded" }).catch(() => {});
startSessionRestore();

initTheme();

loadQuickSettings().then(
  (settings) => {
    if (settings) applySettingsTheme(settings.theme);
    // The language provider reads the same settings once it has mounted; the fetch of its
    // catalogue starts here already (a module is fetched once, whoever asks first).
    loadCatalog(localeFromSettings(settings)).catch(() => {});
  },
  (err) => console.warn("тема: настройки не прочитались:", err),
);

mountPage(
  <ErrorBoundary chrome={<WindowHeader />}>
    <LocalizationProvider>
      <HomeApp />
    </LocalizationProvider>
  </ErrorBoundary>,
);
