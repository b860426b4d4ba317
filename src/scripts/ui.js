// Title-bar helpers of the account pages: a press on the bar moves the
// window, the close button closes it.
(function () {
  'use strict';

  function start() {
    var bar = document.querySelector('.titlebar');
    if (bar) {
      bar.addEventListener('mousedown', function (event) {
        // Only the primary button starts a move, as window managers expect.
        if (event.button !== 0) return;
        var shell = window.__SHELL__;
        if (shell && typeof shell.invoke === 'function') {
          shell.invoke('start_drag').catch(function (error) {
            console.error('Failed to start drag:', error);
          });
        }
      });
    }

    var close = document.getElementById('close-btn');
    if (close) {
      // Pressing the button must never start a move of the window.
      close.addEventListener('mousedown', function (event) {
        event.stopPropagation();
      });
      close.addEventListener('click', function (event) {
        event.stopPropagation();
        var shell = window.__SHELL__;
        if (!shell || !shell.window) return;
        shell.window.getCurrent().close().catch(function (error) {
          console.error('Failed to close window:', error);
        });
      });
    }
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
