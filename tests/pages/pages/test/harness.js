// Helpers shared by the harness pages: every wait has a deadline and fails
// with what it waited for.
'use strict';

var shell = window.__SHELL__;

function waitFor(condition, what, ms) {
  var deadline = Date.now() + (ms || 10000);
  return new Promise(function (resolve, reject) {
    (function poll() {
      var value;
      try { value = condition(); } catch (e) { value = undefined; }
      if (value) return resolve(value);
      if (Date.now() > deadline) return reject(new Error('timed out waiting for ' + what));
      setTimeout(poll, 20);
    })();
  });
}

// Resolves when the frame shows a document other than `old` at `path` and it
// has finished loading.
function frameAt(frame, old, path) {
  return waitFor(function () {
    var w = frame.contentWindow;
    return frame.contentDocument !== old && w.location.pathname === path && w.document.readyState === 'complete';
  }, 'the frame to show ' + path, 15000);
}

// Navigates the frame and waits for the new document to finish loading.
function load(frame, src) {
  var old = frame.contentDocument;
  frame.src = src;
  return frameAt(frame, old, src.split('?')[0]);
}

// The promise's value, or a failure naming what did not happen in time.
function withDeadline(promise, ms, what) {
  return Promise.race([promise, new Promise(function (resolve, reject) {
    setTimeout(function () { reject(new Error('timed out waiting for ' + what)); }, ms);
  })]);
}

function press(element, button) {
  element.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: button || 0 }));
  element.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, cancelable: true, button: button || 0 }));
}

// Runs the steps and reports what was seen, also when a step failed.
// `afterReport` runs once the test has the report (closing the window, say).
function runHarness(page, steps, afterReport) {
  var results = {};
  steps(results).catch(function (error) {
    results.failed = String(error && error.stack ? error.message + '\n' + error.stack : error);
  }).then(function () {
    return shell.invoke('report', { page: page, results: results });
  }).then(function () {
    if (afterReport && !results.failed) afterReport();
  });
}
