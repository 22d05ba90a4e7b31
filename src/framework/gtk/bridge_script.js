// The page side of the command bridge, injected by the host at document start
// into the top frame of its own pages (bridge_script.cpp embeds this file at
// build time and calls it with the run's configuration).
//
// JS contract:
//
//   window.__HOST_IPC__            non-enumerable, non-writable, non-configurable;
//                                  the object itself is frozen.
//   .invoke(cmd, args) -> Promise  sends the command with `args` (any JSON value,
//                                  `{}` when omitted). Resolves with the result
//                                  value, rejects with the failure value exactly
//                                  as the host answered it (for refusals a plain
//                                  string such as "Command x not allowed by ACL",
//                                  never an Error). Every call settles once.
//   .onEvent(callback) -> unlisten callback(eventName, payload) for every event the
//                                  host delivers to this page, in delivery order;
//                                  calling unlisten() stops it. A throwing
//                                  listener does not stop the others.
//   .__deliver(name, payloadText)  the host's entry for events (payloadText is
//                                  JSON). Pages never need to call it.
//
// The messages, both ways, and who checks what: bridge_wire.h.
//
// `config` (an object without a prototype): secret, the run's secret, which
// lives only in this closure: it is never put on `window`, and no exposed
// function's source text contains it; senderGlobal, handler and global, the
// names of bridge_wire.h; byteKeys, command -> the tree of its byte
// arguments' keys (see withoutBytes); tooLong, command -> {key path: the
// refusal of a value longer than the key's limit}, where the host declared
// one (see refuseTooLong); byteAnswers, the commands whose answers
// may carry bytes, sent the extension's way where there is one; forceJson, a
// function answering whether the page asked for the JSON way (test builds).
(function (config) {
  'use strict';
  // WebKit runs document-start user scripts again in the same global when
  // the page reopens its document (document.open, or document.write after
  // load): page scripts have run there, so nothing may be taken from it.
  // Only `in` on the window's own non-configurable global, no look-up.
  if (config.global in window) return;
  // Everything the bridge uses is taken here, before any page script runs,
  // and kept in this closure: what a page later puts on a prototype or a
  // global (setters, getters, iterators, replaced built-ins) never runs in
  // the bridge, neither while the secret or a call's bytes are in hand nor
  // while an event goes to the listeners. Containers that hold them have no
  // prototype, so neither a read nor a write on them looks anything up;
  // every function here is strict, so a page function that one of them
  // calls cannot reach it through `caller`.
  const getOwn = Object.getOwnPropertyDescriptor;
  const found = getOwn(window, config.senderGlobal);
  if (found) delete window[config.senderGlobal];
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[config.handler];
  if (!handler || window.top !== window) return;
  const post = handler.postMessage.bind(handler);
  const sendBytes = found && typeof found.value === 'function' ? found.value : null;
  const secret = config.secret;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const isArray = Array.isArray;
  const apply = Reflect.apply;
  const Bytes = Uint8Array;
  const PromiseOf = Promise;
  const then = Promise.prototype.then;
  const text = String;
  const slice = String.prototype.slice;
  const arrayFrom = Array.from;
  const ArrayOf = Array;
  const setPrototypeOf = Object.setPrototypeOf;
  const indexOf = String.prototype.indexOf;
  // The typed arrays' own getters read internal slots: a page cannot make
  // another object pass for a Uint8Array, nor change what its length says.
  const typedArrayPrototype = Object.getPrototypeOf(Uint8Array.prototype);
  const typedArrayTag = getOwn(typedArrayPrototype, Symbol.toStringTag).get;
  const typedArrayLength = getOwn(typedArrayPrototype, 'length').get;
  // Stands in the JSON text for a byte argument until the call is sent. No
  // page script ever sees it, and a page string equal to it is refused
  // rather than taken for it.
  const marker = (function () {
    const words = new Uint32Array(4);
    crypto.getRandomValues(words);
    let out = '\u0001bytes';
    for (let i = 0; i < 4; i++) out += ':' + words[i];
    return out + ':';
  })();
  // Command -> {key: the most elements it takes} for its byte arguments.
  const byteKeys = config.byteKeys;
  const tooLong = config.tooLong;
  const byteAnswers = config.byteAnswers;
  const defineProperty = Object.defineProperty;
  const forceJson = config.forceJson;
  const TypeErrorOf = TypeError;
  const setTimeoutOf = setTimeout;
  const describe = function (e) { return text(e && e.message ? e.message : e); };

  const isUint8Array = function (x) {
    return typeof x === 'object' && x !== null && apply(typedArrayTag, x, []) === 'Uint8Array';
  };
  // The JSON text of the bytes, as JSON.stringify writes an array of their
  // numbers. The array has no prototype, so nothing of the page's (a toJSON
  // on Array.prototype) takes part.
  const bytesJson = function (bytes) {
    const n = apply(typedArrayLength, bytes, []);
    const numbers = new ArrayOf(n);
    setPrototypeOf(numbers, null);
    for (let i = 0; i < n; i++) numbers[i] = bytes[i];
    return stringify(numbers);
  };

  const isByte = function (x) {
    return typeof x === 'number' && x >= 0 && x <= 255 && x % 1 === 0;
  };
  // The array as bytes, reading each element once. At the first element
  // that is not a byte the answer is instead an array of every element's
  // value, the ones read so far and the rest, each read once, for the JSON
  // text: a getter then gives the same answer as JSON.stringify alone would
  // have got. An array longer than the limit answers undefined before any
  // element is read or anything is allocated; the JSON way refuses it.
  const toBytes = function (array, limit) {
    const n = array.length;
    if (typeof n !== 'number' || !(n <= limit) || n % 1 !== 0) return undefined;
    const bytes = new Bytes(n);
    for (let i = 0; i < n; i++) {
      const x = array[i];
      if (isByte(x)) {
        bytes[i] = x;
        continue;
      }
      // Array.from over a length without a prototype defines the elements
      // of a fresh array: no setter, no iterator is looked up.
      return apply(arrayFrom, ArrayOf, [{ __proto__: null, length: n }, function (_, k) {
        return k < i ? bytes[k] : k === i ? x : array[k];
      }]);
    }
    return bytes;
  };

  // withoutBytes(value, keys, out, raw, refusals): the JSON text of the arguments with
  // the declared byte arguments taken out into `out` ({__proto__: null,
  // length}, key path and bytes in turn). `keys` is the command's tree of
  // declared keys: under a key, a number is the limit of a byte argument, an
  // object the keys below it. A byte argument goes raw when `raw` and within
  // its limit; otherwise its numbers are written into the text, so the host
  // reads the same request either way. A Uint8Array's bytes are read when
  // the call is sent, on both ways alike. Three steps: find the byte
  // arguments while JSON.stringify writes the text, stand a string of the
  // bridge's own in for each, then splice each out of the text.

  // Where the command declared a refusal for the key at `path`, an array or
  // Uint8Array longer than its limit is refused with it right here: the
  // call ends before the value is read or written, on either way, so a body
  // the host refuses anyway costs the page no copy. Only the length is
  // looked at (a typed array's from its internal slot).
  const refuseTooLong = function (v, limit, refusals, path) {
    const refusal = refusals === undefined ? undefined : refusals[path];
    if (refusal === undefined) return;
    const n = isUint8Array(v) ? apply(typedArrayLength, v, []) : isArray(v) ? v.length : 0;
    if (!(n <= limit)) throw refusal;
  };

  // Step 1, find: a replacer for JSON.stringify that hands each declared
  // byte argument, as a Uint8Array, to `take(path, bytes, limit)` and has
  // what take answers written in its place. It sees each value after its
  // toJSON, exactly as JSON.stringify would write it, so what is taken is
  // what the JSON would have said; a Uint8Array under a declared key says
  // the array of its numbers. Invariants: only objects met under a declared
  // key are noted, each with its part of the tree, so the short list of
  // noted objects tells which keys of the object the replacer is in are
  // declared; each declared key of a noted object is looked at once.
  const byteArgumentFinder = function (keys, take, refusals) {
    const noted = { __proto__: null, length: 0 };
    const note = function (object, tree, path) {
      if (typeof object !== 'object' || object === null || isArray(object)) return;
      noted[noted.length] = { __proto__: null, object: object, tree: tree, path: path,
                              seen: { __proto__: null } };
      noted.length += 1;
    };
    let first = true;
    return function (key, v) {
      if (first) {
        first = false;
        note(v, keys, '');
        return v;
      }
      let entry;
      for (let i = 0; i < noted.length; i++) {
        if (noted[i].object === this) {
          entry = noted[i];
          break;
        }
      }
      if (entry === undefined) return v;
      const below = entry.tree[key];
      if (below === undefined || entry.seen[key] === true) return v;
      entry.seen[key] = true;
      const path = entry.path + key;
      if (typeof below !== 'number') {
        note(v, below, path + '.');
        return v;
      }
      refuseTooLong(v, below, refusals, path);
      if (isUint8Array(v)) return take(path, v, below);
      if (!isArray(v)) return v;
      const read = toBytes(v, below);
      if (read === undefined) return v;
      if (isArray(read)) return read;
      return take(path, read, below);
    };
  };

  // Step 2, stand in: a take for the finder that notes each byte argument in
  // `taken` and answers a string of its own for it, the marker and its
  // index, which no page script ever sees. Invariant: `taken` holds them in
  // the order JSON.stringify writes them, which is the order it calls the
  // replacer in.
  const standIn = function (taken) {
    return function (path, bytes, limit) {
      const stand = marker + taken.length;
      taken[taken.length] = { __proto__: null, path: path, bytes: bytes, limit: limit,
                              stand: stringify(stand) };
      taken.length += 1;
      return stand;
    };
  };

  // Step 3, splice: the text with each stand-in's JSON string replaced by
  // null, its bytes going raw into `out`, or by the JSON of its numbers.
  // Each stand-in is looked for after the one before it and must be there
  // exactly once from there on: a page string equal to one is refused
  // rather than taken for it.
  const spliceBytes = function (json, taken, out, raw) {
    let text = '';
    let from = 0;
    for (let i = 0; i < taken.length; i++) {
      const t = taken[i];
      const at = apply(indexOf, json, [t.stand, from]);
      if (at < 0 || apply(indexOf, json, [t.stand, at + 1]) >= 0) {
        throw 'the arguments hold a text the bridge keeps for itself';
      }
      text += apply(slice, json, [from, at]);
      from = at + t.stand.length;
      if (raw && apply(typedArrayLength, t.bytes, []) <= t.limit) {
        text += 'null';
        out[out.length] = t.path;
        out[out.length + 1] = t.bytes;
        out.length += 2;
      } else {
        text += bytesJson(t.bytes);
      }
    }
    return text + apply(slice, json, [from]);
  };

  const withoutBytes = function (value, keys, out, raw, refusals) {
    const taken = { __proto__: null, length: 0 };
    const json = stringify(value, byteArgumentFinder(keys, standIn(taken), refusals));
    if (taken.length === 0 || typeof json !== 'string') return json;
    return spliceBytes(json, taken, out, raw);
  };

  const invoke = function (cmd, args) {
    return new PromiseOf(function (resolve, reject) {
      // `key` and `bytes`: an answer of the extension's way whose value
      // holds bytes; they replace the null under that key.
      const settle = function (reply, key, bytes) {
        let value;
        try {
          value = parse(apply(slice, reply, [1]));
        } catch (e) {
          reject('the host sent an unreadable answer');
          return;
        }
        if (typeof key === 'string' && typeof value === 'object' && value !== null) {
          defineProperty(value, key, { __proto__: null, value: bytes, writable: true,
                                       enumerable: true, configurable: true });
        }
        if (reply[0] === '1') resolve(value); else reject(value);
      };
      const fail = function (e) { reject(describe(e)); };
      let name;
      let json;
      let answersBytes = false;
      const raw = { __proto__: null, length: 0 };
      try {
        const command = text(cmd);
        name = stringify(command);
        const value = args === undefined ? {} : args;
        const bytesWay = sendBytes !== null && !forceJson();
        const keys = byteKeys[command];
        answersBytes = bytesWay && byteAnswers[command] === true;
        json = keys ? withoutBytes(value, keys, raw, bytesWay, tooLong[command])
                    : stringify(value);
      } catch (e) {
        fail(e);
        return;
      }
      if (typeof json !== 'string') {
        reject('the arguments are not a JSON value');
        return;
      }
      // From here on the secret is in hand: only literals, own properties
      // of objects without a prototype, and the built-ins taken above.
      if (raw.length === 0 && !answersBytes) {
        apply(then, post({ __proto__: null, s: secret, c: name, a: json }), [settle, fail]);
        return;
      }
      const done = function (reply, reason, key, bytes) {
        if (typeof reply === 'string') settle(reply, key, bytes); else reject(text(reason));
      };
      const call = { __proto__: null, length: 4 + raw.length, 0: done, 1: secret, 2: name, 3: json };
      for (let i = 0; i < raw.length; i++) call[4 + i] = raw[i];
      try {
        apply(sendBytes, undefined, call);
      } catch (e) {
        fail(e);
      }
    });
  };

  // The listeners in the order they were added, under increasing numbers,
  // which for-in walks in that order without looking anything up.
  const listeners = { __proto__: null };
  let nextListener = 0;

  const onEvent = function (callback) {
    if (typeof callback !== 'function') throw new TypeErrorOf('onEvent needs a function');
    const id = nextListener;
    nextListener += 1;
    listeners[id] = callback;
    return function () { delete listeners[id]; };
  };

  const deliver = function (name, payloadText) {
    const payload = parse(payloadText);
    // The listeners as they are now: one that a listener adds or removes
    // takes part from the next event on.
    const current = { __proto__: null, length: 0 };
    for (const id in listeners) {
      current[current.length] = listeners[id];
      current.length += 1;
    }
    for (let i = 0; i < current.length; i++) {
      try {
        apply(current[i], undefined, { __proto__: null, length: 2, 0: name, 1: payload });
      } catch (e) {
        // Reported as uncaught once the others have had the event.
        apply(setTimeoutOf, window, [function () { throw e; }]);
      }
    }
  };

  Object.defineProperty(window, config.global, {
    value: Object.freeze({ invoke: invoke, onEvent: onEvent, __deliver: deliver }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})
