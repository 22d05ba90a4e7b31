// Client of the HTTP facility: a fetch that the host performs.
import { invoke } from "./index-vx01.js";

export async function fetch(input, init = {}) {
  const url = input instanceof URL ? input.href : String(input);
  const signal = init.signal;
  if (signal?.aborted) throw new DOMException("aborted", "AbortError");

  const headers = [...new Headers(init.headers ?? {}).entries()];
  let data = null;
  if (init.body !== undefined && init.body !== null) {
    data = [...new Uint8Array(await new Response(init.body).arrayBuffer())];
  }

  const rid = await invoke("plugin:http|fetch", {
    clientConfig: { method: (init.method ?? "GET").toUpperCase(), url, headers, data },
  });
  const abort = () => {
    invoke("plugin:http|fetch_cancel", { rid }).catch(() => {});
  };
  signal?.addEventListener("abort", abort, { once: true });

  try {
    const head = await invoke("plugin:http|fetch_send", { rid });
    let body;
    try {
      body = await invoke("plugin:http|fetch_read_body", { rid: head.rid });
    } catch (error) {
      await invoke("plugin:http|fetch_cancel_body", { rid: head.rid }).catch(() => {});
      throw error;
    }
    const noBody = [101, 103, 204, 205, 304].includes(head.status);
    return new Response(noBody ? null : new Uint8Array(body), {
      status: head.status,
      statusText: head.statusText ?? "",
      headers: head.headers,
    });
  } finally {
    signal?.removeEventListener("abort", abort);
  }
}
