// Stand-in front end: shows the product name, whether the host bridge is
// there, and the quick-capture events the host sends.

const QUICK_CAPTURE_EVENT = "vendelorbix://quick-capture/open";

// Injected by the host at document start; absent when the page runs elsewhere.
const bridge = typeof window !== "undefined" ? window.__HOST_IPC__ : undefined;

export const bridgeAvailable = Boolean(bridge && typeof bridge.invoke === "function");

// Calls a host command. Rejects with exactly what the host answered.
export function invoke(cmd, args = {}) {
  if (!bridgeAvailable) return Promise.reject("bridge unavailable");
  return bridge.invoke(cmd, args);
}

const handlers = new Map();
let dispatching = false;

function dispatch(eventName, payload) {
  for (const handler of handlers.get(eventName) ?? []) {
    try {
      handler(payload, eventName);
    } catch (error) {
      console.error(error);
    }
  }
}

// Subscribes to a host event. Resolves with a function that stops the
// handler and drops its host-side subscription.
export async function listen(event, handler) {
  if (!bridgeAvailable || typeof bridge.onEvent !== "function") throw "bridge unavailable";
  if (!dispatching) {
    bridge.onEvent(dispatch);
    dispatching = true;
  }
  if (!handlers.has(event)) handlers.set(event, new Set());
  handlers.get(event).add(handler);
  let eventId;
  try {
    eventId = await invoke("plugin:event|listen", { event });
  } catch (error) {
    handlers.get(event).delete(handler);
    throw error;
  }
  return () => {
    handlers.get(event)?.delete(handler);
    return invoke("plugin:event|unlisten", { event, eventId });
  };
}

// Facility clients, loaded on first use.
export const facilities = {
  globalShortcut: () => import("./dist-js-vxgs01.js"),
  opener: () => import("./dist-js-vxop01.js"),
  http: () => import("./dist-js-vxht01.js"),
};

function element(tag, attributes = {}, text = "") {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  if (text) node.textContent = text;
  return node;
}

function render(root) {
  const status = element(
    "p",
    { id: "bridge-status", "data-state": bridgeAvailable ? "available" : "unavailable" },
    bridgeAvailable ? "bridge available" : "bridge unavailable",
  );
  const captures = element("ol", { id: "quick-capture-events" });
  root.replaceChildren(
    element("h1", {}, "Vendelorbix"),
    status,
    element("h2", {}, "Quick capture"),
    captures,
  );
  if (!bridgeAvailable) return;
  listen(QUICK_CAPTURE_EVENT, (payload) => {
    const source = payload && typeof payload.source === "string" ? payload.source : "unknown";
    captures.append(element("li", { "data-source": source }, `quick capture from ${source}`));
  }).catch((error) => {
    status.dataset.state = "listen-failed";
    status.textContent = `bridge available; listening failed: ${String(error)}`;
  });
}

render(document.getElementById("root"));
