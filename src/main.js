// Starter script: sends the "greet" command through the shell bridge and shows
// the answer. Not loaded by any page yet; copy it into a page as a starting point.
(function () {
  "use strict";

  // The core namespace may be missing (e.g. page opened outside the app).
  var shell = window.__SHELL__;
  var core = shell && shell.core;
  var invoke = core && typeof core.invoke === "function"
    ? core.invoke.bind(core)
    : function () {
        return Promise.reject(new Error("invoke is not available"));
      };

  window.addEventListener("DOMContentLoaded", function () {
    var form = document.getElementById("greet-form");
    if (!form) {
      return; // This page has no greeting form.
    }
    var input = document.getElementById("greet-input");
    var msg = document.getElementById("greet-msg");

    form.addEventListener("submit", function (event) {
      event.preventDefault(); // Stay on the page; the answer comes back from the core.
      var name = input ? input.value : "";
      invoke("greet", { name: name }).then(
        function (answer) {
          if (msg) {
            msg.textContent = String(answer);
          }
        },
        function (error) {
          if (msg) {
            msg.textContent = String(error && error.message ? error.message : error);
          }
        }
      );
    });
  });
})();
