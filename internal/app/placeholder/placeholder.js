// Stand-in until the interface is built: checks that calls and events cross the bridge.
(function () {
  "use strict";
  var status = document.getElementById("status");
  var pending = new Map();
  var listeners = new Map();
  var seq = 0;
  var webkit = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.fenwyr;

  function deliver(name, data) {
    (listeners.get(name) || []).forEach(function (fn) { fn(data); });
  }

  window.__fenwyr_dispatch = function (msg) {
    if (msg.kind === "reply" && pending.has(msg.seq)) {
      var p = pending.get(msg.seq);
      pending.delete(msg.seq);
      if ("error" in msg) p.reject(new Error(msg.error)); else p.resolve(msg.result);
    } else if (msg.kind === "event") {
      deliver(msg.name, msg.data === undefined ? null : msg.data);
    }
  };

  var token = "";
  if (!webkit) {
    var m = /token=([0-9a-f]+)/.exec(location.hash);
    if (m) sessionStorage.setItem("fenwyr.token", m[1]);
    token = sessionStorage.getItem("fenwyr.token") || "";
  }

  function post(path, body) {
    return fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Fenwyr-Token": token },
      body: JSON.stringify(body),
    });
  }

  function call(id, args) {
    if (webkit) {
      return new Promise(function (resolve, reject) {
        var s = ++seq;
        pending.set(s, { resolve: resolve, reject: reject });
        webkit.postMessage(JSON.stringify({ kind: "call", seq: s, id: id, args: args }));
      });
    }
    return post("/_bridge/call", { id: id, args: args })
      .then(function (r) { return r.json(); })
      .then(function (r) { if ("error" in r) throw new Error(r.error); return r.result; });
  }

  function emit(name, data) {
    if (webkit) webkit.postMessage(JSON.stringify({ kind: "emit", name: name, data: data }));
    else post("/_bridge/emit", { name: name, data: data });
  }

  function on(name, fn) {
    if (!listeners.has(name)) {
      listeners.set(name, []);
      if (!webkit && window.__fenwyr_events) {
        window.__fenwyr_events.addEventListener(name, function (e) { deliver(name, JSON.parse(e.data)); });
      }
    }
    listeners.get(name).push(fn);
  }

  function start() {
    on("placeholder:ping", function (data) {
      status.textContent = "bridge ready (" + data + ")";
    });
    // No method has id 0: the rejection proves the call went through and came back.
    call(0, []).then(
      function () { status.textContent = "bridge: unexpected result"; },
      function (err) {
        status.textContent = err.message === "unknown bound method id 0" ? "calls work" : "bridge: " + err.message;
        emit("placeholder:ping", webkit ? "windows" : "browser");
      });
  }

  if (webkit) {
    start();
  } else if (!token) {
    status.textContent = "open the address that fenwyr printed (it carries the token)";
  } else {
    window.__fenwyr_events = new EventSource("/_bridge/events?token=" + token);
    window.__fenwyr_events.onopen = function () {
      window.__fenwyr_events.onopen = null;
      start();
    };
  }
})();
