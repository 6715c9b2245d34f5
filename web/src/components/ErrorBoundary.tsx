// Catches render errors of the overlay and home applications and shows a fixed fallback for the
// rest of the page's life instead of an empty window. The boundary encloses the localisation
// provider, so its fallback renders with plain inline styles and translates through the page's
// last applied catalogue (the source texts when none was applied yet). A frameless window passes
// its own title bar as `chrome`, so the user can still move and close it.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { usePageTranslate } from "@/lib/i18n/provider";

const FONT_STACK = "Onest, 'Noto Sans JP Variable', 'Noto Sans KR Variable', system-ui, -apple-system, 'Segoe UI', Roboto, sans-serif";

export function ErrorFallback({ chrome }: { chrome?: ReactNode }) {
  const t = usePageTranslate();
  return (
    <div
      style={{
        position: "fixed",
        inset: 0,
        display: "flex",
        flexDirection: "column",
        background: "#fafafa",
        color: "#050a0f",
        fontFamily: FONT_STACK,
      }}
    >
      {chrome !== undefined && <ChromeGuard>{chrome}</ChromeGuard>}
      <div
        data-error-fallback
        style={{
          flex: 1,
          display: "flex",
          alignItems: "center",
          justifyContent: "center",
          padding: "24px",
          textAlign: "center",
        }}
      >
        <div style={{ maxWidth: "360px" }}>
          <h1 style={{ fontSize: "18px", fontWeight: 600, margin: "0 0 8px" }}>{t("Что-то пошло не так")}</h1>
          <p
            style={{
              fontSize: "14px",
              lineHeight: 1.5,
              color: "color-mix(in srgb, #050a0f 55%, #fafafa)",
              margin: "0 0 20px",
            }}
          >
            {t("Ошибка загрузки. Перезапустите приложение или нажмите кнопку ниже.")}
          </p>
          <button
            type="button"
            onClick={() => window.location.reload()}
            style={{
              display: "inline-flex",
              height: "40px",
              alignItems: "center",
              padding: "0 24px",
              borderRadius: "9999px",
              border: "none",
              cursor: "pointer",
              fontSize: "14px",
              fontWeight: 600,
              color: "#ffffff",
              background: "#0247b9",
            }}
          >
            {t("Перезапустить")}
          </button>
        </div>
      </div>
    </div>
  );
}

interface State {
  hasError: boolean;
}

// The title bar on the error screen must not take the screen down with it: if it fails too, the
// fallback stays without it.
class ChromeGuard extends Component<{ children?: ReactNode }, State> {
  state: State = { hasError: false };

  static getDerivedStateFromError(): State {
    return { hasError: true };
  }

  componentDidCatch(error: Error): void {
    console.error("[ErrorBoundary] title bar of the error screen failed:", error);
  }

  render(): ReactNode {
    return this.state.hasError ? null : this.props.children;
  }
}

export class ErrorBoundary extends Component<{ children?: ReactNode; chrome?: ReactNode }, State> {
  state: State = { hasError: false };

  static getDerivedStateFromError(): State {
    return { hasError: true };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error("[ErrorBoundary] поймана ошибка рендера:", error, info.componentStack);
  }

  render(): ReactNode {
    return this.state.hasError ? <ErrorFallback chrome={this.props.chrome} /> : this.props.children;
  }
}
