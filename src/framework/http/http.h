#pragma once

// The HTTP facility: requests made by the host on a page's behalf, limited to
// the allow-list of the command grants. Reached as "plugin:http|<command>";
// the plugin itself comes from http_plugin() in facilities.h.
//
// Commands, their arguments and answers (JSON; byte buffers as noted):
//
//   fetch {clientConfig: {method, url, headers, data, connectTimeout, timeout}}
//     -> rid (number)
//     method: text, a token such as "GET" (DELETE, GET, HEAD, OPTIONS, POST and
//     PUT in any case go out upper-cased; CONNECT, TRACE and TRACK are
//     refused); url: text, without user name or password; headers: [[name,
//     value], ...] or null, none that frames the message or steers the
//     connection (Host, Content-Length, Transfer-Encoding, Connection,
//     Keep-Alive, Upgrade, TE, Trailer, Expect, Proxy-Connection: the host
//     sets those) and no method override naming a refused method; data: the request body as an
//     array of byte numbers (the bridge may carry it as raw bytes, up to 256 MiB), or null;
//     connectTimeout / timeout: milliseconds (the connection / the whole request, the body read
//     included), or null. A timeout is clamped to 1 ms ... 1 h; without one the connection may take
//     30 s and the request has no overall limit. Only this command checks the URL (http_scope.h); a
//     data URL is answered from the URL itself. Nothing is sent yet.
//   fetch_send {rid}
//     -> {status, statusText, headers: [[name, value], ...], url, rid}
//     Sends the request and answers the head of the final response; url is
//     the final URL. Redirects (301, 302, 303, 307, 308 with a Location) are
//     followed as the fetch standard says, at most 20: each URL a redirect
//     leads to must pass the same URL check as the first, before anything is
//     sent there, and a refusal ends the request with the check's text. A
//     URL with a user name or password is refused. 301 and 302 turn a POST,
//     and 303 anything but GET and HEAD, into a GET without the body and the
//     headers that describe it (Content-*, Transfer-Encoding); 307 and 308
//     repeat the request as it was. A hop to another origin drops
//     Authorization, Proxy-Authorization and Cookie.
//   fetch_read_body {rid} -> {chunk, done}
//     chunk: the body bytes received since the last read, as they are (a
//     Uint8Array in the page) where the bridge's way back carries bytes,
//     otherwise as a base64 text (a page decodes base64 far faster than it
//     walks a JSON number array); the read waits when none are there yet. done: true on the last
//     answer, which may carry bytes too. The transfer pauses while 4 MiB wait unread, so a chunk
//     stays below about 4.25 MiB.
//   fetch_cancel {rid} -> null
//   fetch_cancel_body {rid} -> null
//     Stop the request (before or after the head) and free its connection;
//     a command waiting on it is answered "request cancelled".
//
// Refusals: the URL check's texts; the request's own (http_refusals.h); "unknown request id <rid>"
// (never issued, finished, cancelled, reclaimed, or another window's); "request already sent";
// "request not sent"; "request timed out"; "request failed: <detail>", among them "request failed:
// too many redirects (at most 20 are followed)" and "request failed: redirect to a URL with
// credentials: <the URL without them>"; "request cancelled"; "too many open requests" (a window
// holds at most 256 at once; requests a page left untouched for 5 minutes are reclaimed first).
//
// Requests belong to the page that made them: when the window loads another
// page (a reload or a navigation), every request of the old one is cancelled
// and freed, and a fetch of the old page still on its way answers
// "request cancelled". Other windows' requests are left as they are.
//
// Cookies are shared by all requests and kept in the file ".cookies" in the
// app's cache folder (file 0600; a missing folder is created 0700). When the
// file cannot be made the cookies live in memory for the run.
//
// Every command is handled on the runtime's workers, except a body read whose
// answer carries bytes: it only hands over the file the chunk was received
// into, so it is answered where it arrives. Every transfer runs on the
// facility's own network thread; none of them blocks the main thread.
