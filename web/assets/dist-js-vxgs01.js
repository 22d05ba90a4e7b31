// Client of the global-shortcut facility.
import { invoke } from "./index-vx01.js";

export const register = (shortcuts) =>
  invoke("plugin:global-shortcut|register", { shortcuts: [].concat(shortcuts) });

export const unregister = (shortcuts) =>
  invoke("plugin:global-shortcut|unregister", { shortcuts: [].concat(shortcuts) });

export const isRegistered = (shortcut) =>
  invoke("plugin:global-shortcut|is_registered", { shortcut });
