// Shared set-up of the tests that run the whole meeting page against the fake bridge.
import { vi } from "vitest";
import { render, type RenderResult } from "@testing-library/react";
import { toast } from "sonner";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { waitForCatalogue, type FakeBridge } from "@/test/fake-bridge";
import { MeetingPage } from "../meeting-page";

/** Renders the page and waits for its catalogue, which loads in its own time on a busy machine. */
export async function renderMeetingPage(id: string): Promise<RenderResult> {
  const view = render(
    <LocalizationProvider>
      <MeetingPage id={id} />
    </LocalizationProvider>,
  );
  await waitForCatalogue(view.container);
  return view;
}

/** Undoes a page test: the bridge, the spies and the notices the test file mocked. */
export function endMeetingPageTest(bridge: FakeBridge): void {
  bridge.uninstall();
  vi.restoreAllMocks();
  vi.mocked(toast.error).mockClear();
  vi.mocked(toast.success).mockClear();
}
