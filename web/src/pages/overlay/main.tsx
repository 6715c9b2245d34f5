// Entry of the overlay page (window "main").
import "@fontsource-variable/material-symbols-rounded/fill.css";
import "@/styles/theme.css";
import "./overlay.css";
import { ErrorBoundary } from "@/components/ErrorBoundary";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { mountPage } from "../mount";
import { OverlayApp } from "./OverlayApp";
import { migrateLegacyStorage } from "./storage-migration";
import { enableSurfaceRefresh } from "./surface-refresh";

// The page does not wait for the reporting client; errors before it has started go unreported.
import("@/lib/error-reporting")
  .then((client) => client.startErrorReporting())
  .catch(() => {});

migrateLegacyStorage();
enableSurfaceRefresh();

mountPage(
  <ErrorBoundary>
    <LocalizationProvider>
      <OverlayApp />
    </LocalizationProvider>
  </ErrorBoundary>,
);
