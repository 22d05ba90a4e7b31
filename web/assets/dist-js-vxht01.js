// Client of the HTTP facility: a fetch that the host performs.
import { invoke } from "./index-vx01.js";

// Body chunks arrive as bytes (a Uint8Array) where the bridge carries them
// so, and otherwise as base64 text, which the page turns into bytes far
// faster than it could walk a JSON array of numbers.
function chunkBytes(chunk) {
  return typeof chunk === "string" ? decodeBase64(chunk) : chunk;
}

function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

const abortError = () => new DOMException("aborted", "AbortError");

// Like the page's fetch, plus `connectTimeout` and `timeout` (milliseconds)
// in init. The body is read from the host as the page consumes it.
export async function fetch(input, init = {}) {
  const url = input instanceof URL ? input.href : String(input);
  const signal = init.signal;
  if (signal?.aborted) throw abortError();

  const method = (init.method ?? "GET").toUpperCase();
  const headers = [...new Headers(init.headers ?? {}).entries()];
  // The bridge carries the body's bytes as they are where it can, and
  // otherwise writes them as an array of numbers. Bytes the page already
  // has go without a copy: the bridge reads them when the call is sent.
  const given = init.body;
  let data = null;
  if (given instanceof ArrayBuffer) {
    data = new Uint8Array(given);
  } else if (ArrayBuffer.isView(given)) {
    data = new Uint8Array(given.buffer, given.byteOffset, given.byteLength);
  } else if (given !== undefined && given !== null) {
    data = new Uint8Array(await new Response(given).arrayBuffer());
  }
  const clientConfig = { method, url, headers, data };
  if (init.connectTimeout != null) clientConfig.connectTimeout = init.connectTimeout;
  if (init.timeout != null) clientConfig.timeout = init.timeout;

  const rid = await invoke("plugin:http|fetch", { clientConfig });
  let finished = false;
  const abort = () => {
    if (!finished) invoke("plugin:http|fetch_cancel", { rid }).catch(() => {});
  };
  const finish = () => {
    finished = true;
    signal?.removeEventListener("abort", abort);
  };
  signal?.addEventListener("abort", abort, { once: true });

  let head;
  try {
    head = await invoke("plugin:http|fetch_send", { rid });
  } catch (error) {
    finish();
    throw signal?.aborted ? abortError() : error;
  }

  const noBody = method === "HEAD" || [101, 103, 204, 205, 304].includes(head.status);
  let body = null;
  if (noBody) {
    // Frees the request on the host; there is nothing to read.
    finish();
    invoke("plugin:http|fetch_cancel_body", { rid }).catch(() => {});
  } else {
    body = new ReadableStream({
      async pull(controller) {
        try {
          const { chunk, done } = await invoke("plugin:http|fetch_read_body", { rid });
          if (chunk && chunk.length) controller.enqueue(chunkBytes(chunk));
          if (done) {
            finish();
            controller.close();
          }
        } catch (error) {
          finish();
          controller.error(signal?.aborted ? abortError() : error);
        }
      },
      cancel() {
        finish();
        return invoke("plugin:http|fetch_cancel_body", { rid }).catch(() => {});
      },
    });
  }
  const response = new Response(body, {
    status: head.status,
    statusText: head.statusText ?? "",
    headers: head.headers,
  });
  Object.defineProperty(response, "url", { value: head.url });
  return response;
}
