// Bridge shim: gives page scripts one stable entry point, window.__SHELL__.invoke,
// whatever shape the native host injected. Plain ES2017, no modules, so any
// page can load it with a classic <script> tag.
(function () {
  "use strict";

  // The host may not have injected anything yet (or ever, e.g. when a page is
  // opened in a normal browser), so make sure the namespace exists.
  var shell = window.__SHELL__;
  if (!shell || typeof shell !== "object") {
    shell = {};
    window.__SHELL__ = shell;
  }

  // Prefer the bridge's invoke, then an invoke already set on the namespace.
  var bridge = shell.bridge;
  var invoke = null;
  if (bridge && typeof bridge.invoke === "function") {
    invoke = bridge.invoke;
  } else if (typeof shell.invoke === "function") {
    invoke = shell.invoke;
  }

  // Without a host, callers still get a promise, so their error paths run
  // instead of a TypeError.
  if (!invoke) {
    invoke = function () {
      return Promise.reject(new Error("invoke is not available"));
    };
  }

  shell.invoke = invoke;
})();
