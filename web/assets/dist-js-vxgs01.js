// Client of the global-shortcut facility.
import { invoke, listen } from "./index-vx01.js";

// The host sends every press of a registered shortcut as this event, with
// the shortcut's text exactly as it was registered.
const SHORTCUT_EVENT = "host://global-shortcut";

const handlers = new Map();
let listening = null;

function ensureListening() {
  listening ??= listen(SHORTCUT_EVENT, (payload) => {
    const handler = payload && handlers.get(payload.shortcut);
    if (handler) handler({ shortcut: payload.shortcut, state: payload.state });
  }).catch((error) => {
    listening = null;
    throw error;
  });
  return listening;
}

// Registers one shortcut or a list of them (all or none); `handler` gets
// {shortcut, state: "Pressed"} for each press.
export async function register(shortcuts, handler) {
  const list = [].concat(shortcuts);
  if (handler) await ensureListening();
  await invoke("plugin:global-shortcut|register", { shortcuts: list });
  if (handler) for (const shortcut of list) handlers.set(shortcut, handler);
}

export async function unregister(shortcuts) {
  const list = [].concat(shortcuts);
  await invoke("plugin:global-shortcut|unregister", { shortcuts: list });
  for (const shortcut of list) handlers.delete(shortcut);
}

export const isRegistered = (shortcut) =>
  invoke("plugin:global-shortcut|is_registered", { shortcut });
