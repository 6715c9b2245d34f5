// Catches render errors of the overlay and home applications and shows a fixed fallback for the
// rest of the page's life instead of an empty window. The boundary encloses the localisation
// provider, so its fallback renders with plain inline styles and untranslated texts when no
// provider is around it.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { useOptionalLocalization } from "@/lib/i18n/provider";

const FONT_STACK = "Onest, 'Noto Sans JP Variable', 'Noto Sans KR Variable', system-ui, -apple-system, 'Segoe UI', Roboto, sans-serif";

export function ErrorFallback() {
  const localization = useOptionalLocalization();
  const t = localization ? localization.t : (text: string) => text;
  return (
    <div
      style={{
        position: "fixed",
        inset: 0,
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
        padding: "24px",
        background: "#fafafa",
        color: "#050a0f",
        textAlign: "center",
        fontFamily: FONT_STACK,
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
  );
}

interface State {
  hasError: boolean;
}

export class ErrorBoundary extends Component<{ children?: ReactNode }, State> {
  state: State = { hasError: false };

  static getDerivedStateFromError(): State {
    return { hasError: true };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error("[ErrorBoundary] поймана ошибка рендера:", error, info.componentStack);
  }

  render(): ReactNode {
    return this.state.hasError ? <ErrorFallback /> : this.props.children;
  }
}
