import { describe, expect, it } from "vitest";
import { render, screen } from "@testing-library/react";
import { installFakeBridge } from "@/test/fake-bridge";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { AuthProvider, startSessionRestore, useAuth } from "./auth";

function Status() {
  const { status, user } = useAuth();
  return <p data-testid="status">{status === "authed" ? `authed ${user?.sub}` : status}</p>;
}

function renderProvider() {
  return render(
    <LocalizationProvider>
      <AuthProvider>
        <Status />
      </AuthProvider>
    </LocalizationProvider>,
  );
}

describe("the session read started by the page script", () => {
  it("serves the provider's first mount, and a later mount reads the session again", async () => {
    const fake = installFakeBridge();
    fake.on("get_quick_settings", () => ({ ui_locale: "ru" }));
    fake.on("report_startup_phase", () => null);
    let answer: unknown = { sub: "early" };
    fake.on("auth_session", () => answer);

    startSessionRestore();
    startSessionRestore(); // the entry script may run it once only, but a repeat must not read twice
    expect(fake.callsOf("auth_session")).toHaveLength(1);
    answer = { sub: "later" };
    const first = renderProvider();
    await screen.findByText("authed early", {}, { timeout: 15000 });
    expect(fake.callsOf("auth_session")).toHaveLength(1);
    first.unmount();

    answer = null;
    renderProvider();
    await screen.findByText("anon", {}, { timeout: 15000 });
    expect(fake.callsOf("auth_session")).toHaveLength(2);
  });
});
