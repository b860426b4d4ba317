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

// Resolves once the page in the frame has had the core's answer to its
// settings request and acted on it (or found there was none).
function settingsShown(frame) {
  var theme = frame.contentWindow.LumivoraTheme;
  if (!theme) return Promise.reject(new Error('the page has no theme script'));
  // Registered after the page's own handlers, so those have run when it settles.
  var done = theme.stored.then(function () {}, function () {}).then(function () { return theme.ready; });
  return withDeadline(done, 10000, 'the page to show the stored settings');
}

// Resolves once the running transitions of the frame's document have ended.
function transitionsDone(frame) {
  var running = frame.contentDocument.getAnimations().map(function (a) { return a.finished; });
  return withDeadline(Promise.all(running), 10000, 'the page\'s transitions to end');
}

// Colours as [r, g, b, a] with channels 0..255 and alpha 0..1.
function colours(text) {
  var found = [];
  String(text).replace(/rgba?\(([^)]*)\)/g, function (all, inner) {
    var channels = inner.split(',').map(function (c) { return parseFloat(c); });
    found.push([channels[0], channels[1], channels[2], channels.length > 3 ? channels[3] : 1]);
  });
  return found;
}

// Relative luminance, 0 for black to 1 for white.
function luminance(rgb) {
  var linear = rgb.slice(0, 3).map(function (c) {
    c /= 255;
    return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
  });
  return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2];
}

function contrast(a, b) {
  var la = luminance(a), lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

// The colour an element is drawn on: its own and its ancestors' background
// colours composited, a gradient counting as the mean of its colours, over
// the white canvas.
function backdrop(win, element) {
  var layers = [];
  for (var e = element; e; e = e.parentElement) {
    var style = win.getComputedStyle(e);
    var stops = style.backgroundImage !== 'none' ? colours(style.backgroundImage) : [];
    if (stops.length) {
      var mean = [0, 1, 2].map(function (i) {
        return stops.reduce(function (sum, s) { return sum + s[i]; }, 0) / stops.length;
      });
      layers.push(mean.concat([1]));
      break;
    }
    var colour = colours(style.backgroundColor)[0];
    if (colour && colour[3] > 0) {
      layers.push(colour);
      if (colour[3] >= 1) break;
    }
  }
  var result = [255, 255, 255];
  for (var i = layers.length - 1; i >= 0; i--) {
    var a = layers[i][3];
    result = [0, 1, 2].map(function (k) { return layers[i][k] * a + result[k] * (1 - a); });
  }
  return result;
}

// Every piece of text a person sees on the page, with the contrast between
// its colour and what it is drawn on; text painted by a background (a
// clipped gradient) is left out.
function legibility(frame) {
  var win = frame.contentWindow;
  var doc = frame.contentDocument;
  var seen = [];
  var all = doc.body.querySelectorAll('*');
  Array.prototype.forEach.call(all, function (element) {
    if (element.closest('svg')) return;
    var field = /^(INPUT|TEXTAREA|SELECT|BUTTON)$/.test(element.tagName) && element.type !== 'checkbox';
    var ownText = Array.prototype.some.call(element.childNodes, function (n) {
      return n.nodeType === 3 && n.textContent.trim() !== '';
    });
    if (!field && !ownText) return;
    if (!element.getClientRects().length) return;
    var style = win.getComputedStyle(element);
    if (style.visibility !== 'visible' || parseFloat(style.opacity) === 0) return;
    var fill = colours(style.webkitTextFillColor)[0];
    if (fill && fill[3] === 0) return;
    var colour = colours(style.color)[0];
    var ground = backdrop(win, element);
    seen.push({
      element: element.tagName.toLowerCase() + (element.id ? '#' + element.id : '') +
        (element.className && typeof element.className === 'string' ? '.' + element.className.split(' ').join('.') : ''),
      contrast: Math.round(contrast(colour, ground) * 100) / 100
    });
  });
  return seen;
}

// The page's look as the tests compare it across themes.
function themeFacts(frame) {
  var win = frame.contentWindow;
  var doc = frame.contentDocument;
  var text = legibility(frame);
  var worst = text.reduce(function (w, t) { return !w || t.contrast < w.contrast ? t : w; }, null);
  return {
    body: doc.body.className,
    root: doc.documentElement.className,
    rootFontSize: win.getComputedStyle(doc.documentElement).fontSize,
    background: Math.round(luminance(backdrop(win, doc.body)) * 1000) / 1000,
    texts: text.length,
    worstText: worst,
    // Below the usual 4.5:1 for body text.
    faint: text.filter(function (t) { return t.contrast < 4.5; }).map(function (t) { return t.element; })
  };
}
