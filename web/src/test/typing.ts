// Typing as a person does, one key at a time: every key goes to whatever element has the focus
// at that moment (so a focus change in the middle of a sentence takes the rest of it), and a text
// field gets the character at its caret through an input event, as the browser engine does.
import { fireEvent } from "@testing-library/react";

function isTextField(element: Element | null): element is HTMLInputElement | HTMLTextAreaElement {
  return element instanceof HTMLTextAreaElement || (element instanceof HTMLInputElement && element.type === "text");
}

export function typeKeys(text: string): void {
  for (const key of text) {
    const target = document.activeElement ?? document.body;
    const proceed = fireEvent.keyDown(target, { key });
    if (proceed && isTextField(target) && !target.disabled) {
      const start = target.selectionStart ?? target.value.length;
      const end = target.selectionEnd ?? start;
      const value = target.value.slice(0, start) + key + target.value.slice(end);
      fireEvent.input(target, { target: { value } });
      target.setSelectionRange(start + key.length, start + key.length);
    }
    fireEvent.keyUp(target, { key });
  }
}

export function pressKey(key: string): void {
  const target = document.activeElement ?? document.body;
  fireEvent.keyDown(target, { key });
  fireEvent.keyUp(target, { key });
}
