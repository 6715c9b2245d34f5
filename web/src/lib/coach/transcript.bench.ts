// What one transcript delta costs the overlay late in a long meeting: folding it into the live
// timeline and working out the display lines, after 10 and after 60 minutes of two people taking
// turns (a delta every 250 ms, four words a second, finals in batches of eight).
//
//     cd web && npx vitest bench --run src/lib/coach/transcript.bench.ts
import { bench, describe } from "vitest";
import { applyTranscriptDelta, createTranscriptState, displayLines, type DeltaToken, type TranscriptState } from "./transcript";

function meeting() {
  let state: TranscriptState = createTranscriptState(true, 0);
  const seq = { M: 0, K: 0 };
  const word = { M: 0, K: 0 };
  const pending: Record<"M" | "K", DeltaToken[]> = { M: [], K: [] };
  let step = 0;
  const next = () => {
    const ch = Math.floor(step / 120) % 2 === 0 ? "M" : "K";
    const ms = step * 250;
    step += 1;
    const w = word[ch]++;
    pending[ch].push({ text: ` w${w}`, start_ms: ms, recording_ms: ms, segment_id: `seg-${Math.floor(w / 24)}`, speaker: "1" });
    let tokens = pending[ch];
    if (tokens.length >= 8) {
      tokens = tokens.map((t, k) => ({ ...t, is_final: true, event_id: `${ch}-${w}-${k}` }));
      pending[ch] = [];
    }
    state = applyTranscriptDelta(state, { channel: ch, session_seq: 1, timeline: "capture-v2", stream_id: `${ch}-a`, message_seq: ++seq[ch], tokens }, ms);
    return displayLines(state, []);
  };
  return { next, minutes: () => step / 240 };
}

describe.each([10, 60])("one delta after %d minutes", (minutes) => {
  const m = meeting();
  while (m.minutes() < minutes) m.next();
  bench("fold and display lines", () => {
    m.next();
  });
});
