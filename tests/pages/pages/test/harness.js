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

// Paints `top` ([r, g, b, a]) over the opaque colour `under`.
function over(top, under) {
  var a = top[3];
  return [0, 1, 2].map(function (k) { return top[k] * a + under[k] * (1 - a); });
}

// The colours a background layer can show: its gradient's stops, else its
// colour; none when it paints nothing.
function layerColours(style) {
  var stops = style.backgroundImage !== 'none' ? colours(style.backgroundImage) : [];
  if (stops.length) return stops;
  var colour = colours(style.backgroundColor)[0];
  return colour && colour[3] > 0 ? [colour] : [];
}

// Every colour the element can be drawn on: its own and its ancestors'
// backgrounds composited over the white canvas, each stop of a gradient
// counting on its own (text must read at both ends of a gradient). With
// `skipOwn`, the element's own background is left out (it paints the text).
function backdrops(win, element, skipOwn) {
  var layers = [];
  for (var e = skipOwn ? element.parentElement : element; e; e = e.parentElement) {
    var layer = layerColours(win.getComputedStyle(e));
    if (!layer.length) continue;
    layers.push(layer);
    if (layer.every(function (c) { return c[3] >= 1; })) break;
  }
  var results = [[255, 255, 255]];
  for (var i = layers.length - 1; i >= 0; i--) {
    var next = [];
    results.forEach(function (under) {
      layers[i].forEach(function (stop) { next.push(over(stop, under)); });
    });
    results = next.slice(0, 64);
  }
  return results;
}

// The one colour a page shows most: the mean of its backdrops.
function backdrop(win, element) {
  var all = backdrops(win, element, false);
  return [0, 1, 2].map(function (k) {
    return all.reduce(function (sum, c) { return sum + c[k]; }, 0) / all.length;
  });
}

function worstContrast(foregrounds, grounds) {
  var worst = Infinity;
  foregrounds.forEach(function (f) {
    grounds.forEach(function (g) { worst = Math.min(worst, contrast(over(f, g), g)); });
  });
  return Math.round(worst * 100) / 100;
}

function describe(element) {
  return element.tagName.toLowerCase() + (element.id ? '#' + element.id : '') +
    (element.className && typeof element.className === 'string' && element.className.trim()
      ? '.' + element.className.trim().split(/\s+/).join('.') : '');
}

// Whether a person sees the element: laid out, visible, not faded out.
function shown(win, element) {
  if (!element.getClientRects().length) return false;
  var rect = element.getBoundingClientRect();
  if (rect.width === 0 || rect.height === 0) return false;
  for (var e = element; e; e = e.parentElement) {
    var style = win.getComputedStyle(e);
    if (parseFloat(style.opacity) === 0) return false;
  }
  return win.getComputedStyle(element).visibility === 'visible';
}

// The product of the element's and its ancestors' opacities.
function opacity(win, element) {
  var o = 1;
  for (var e = element; e; e = e.parentElement) o *= parseFloat(win.getComputedStyle(e).opacity);
  return o;
}

var CONTROLS = 'input:not([type="hidden"]), select, textarea, button';

// Every text and control a person sees on the page in the frame, with what
// makes it hard to read or to hit: text under 4.5:1 against what it is
// drawn on (3:1 when large), a field or box whose edge is under 3:1, a
// control smaller than 20 px, a box whose label is not beside it. Disabled
// controls are left out, as the guidelines leave them.
function readability(frame) {
  var win = frame.contentWindow;
  var doc = frame.contentDocument;
  var result = { texts: [], controls: [], problems: [] };
  Array.prototype.forEach.call(doc.body.querySelectorAll('*'), function (element) {
    if (element.closest('svg') || element.closest(':disabled')) return;
    var tag = element.tagName;
    var isControl = element.matches(CONTROLS);
    var isBox = tag === 'INPUT' && (element.type === 'checkbox' || element.type === 'radio');
    var field = isControl && !isBox;
    var ownText = Array.prototype.some.call(element.childNodes, function (n) {
      return n.nodeType === 3 && n.textContent.trim() !== '';
    });
    if (!(field && (element.value || element.placeholder || element.textContent.trim())) && !ownText && !isControl) return;
    if (!shown(win, element)) return;
    var style = win.getComputedStyle(element);
    var name = describe(element);
    var fade = opacity(win, element);

    if (ownText || (field && (element.value || element.placeholder || element.textContent.trim()))) {
      var fill = colours(style.webkitTextFillColor)[0];
      var clipped = fill && fill[3] === 0;
      var inks;
      if (clipped) {
        inks = style.backgroundImage !== 'none' ? colours(style.backgroundImage) : [];
        if (!inks.length) inks = null; // transparent text that is not painted: nothing to read
      } else {
        inks = [fill || colours(style.color)[0]];
      }
      var placeholder = field && !element.value && element.placeholder
        ? colours(win.getComputedStyle(element, '::placeholder').color)[0] : null;
      if (placeholder) inks = [placeholder];
      if (inks) {
        inks = inks.map(function (c) { return [c[0], c[1], c[2], c[3] * fade]; });
        var size = parseFloat(style.fontSize);
        var large = size >= 24 || (size >= 18.66 && parseInt(style.fontWeight, 10) >= 700);
        var needed = large ? 3 : 4.5;
        var value = worstContrast(inks, backdrops(win, element, clipped));
        result.texts.push({ element: name, contrast: value });
        if (value < needed) result.problems.push({ element: name, kind: 'text', contrast: value, needed: needed });
      }
    }

    if (!isControl) return;
    var rect = element.getBoundingClientRect();
    result.controls.push(name);
    if (rect.width < 20 || rect.height < 20) {
      result.problems.push({ element: name, kind: 'size', width: Math.round(rect.width), height: Math.round(rect.height) });
    }
    // Fields and boxes need an edge that shows where they are.
    if (tag === 'INPUT' || tag === 'SELECT' || tag === 'TEXTAREA') {
      if (isBox && style.webkitAppearance !== 'none' && style.appearance !== 'none') {
        result.problems.push({ element: name, kind: 'engine-drawn box' });
      } else {
        var around = backdrops(win, element.parentElement, false);
        var edge = parseFloat(style.borderTopWidth) > 0 ? colours(style.borderTopColor) : [];
        var face = layerColours(style);
        var best = Math.max(edge.length ? worstContrast(edge, around) : 0, face.length ? worstContrast(face, around) : 0);
        if (best < 3) result.problems.push({ element: name, kind: 'edge', contrast: best, needed: 3 });
      }
    }
    if (isBox) {
      var label = element.id ? doc.querySelector('label[for="' + element.id + '"]') : null;
      label = label || element.closest('label');
      if (!label) {
        result.problems.push({ element: name, kind: 'no label' });
      } else if (label !== element.closest('label')) {
        var l = label.getBoundingClientRect();
        var sameRow = Math.abs((l.top + l.bottom) / 2 - (rect.top + rect.bottom) / 2) <= Math.max(6, rect.height / 2);
        var gap = Math.max(rect.left - l.right, l.left - rect.right);
        if (!sameRow || gap > 24) {
          result.problems.push({ element: name, kind: 'label not beside', gap: Math.round(gap),
            rise: Math.round((rect.top + rect.bottom) / 2 - (l.top + l.bottom) / 2) });
        }
      }
    }
  });
  return result;
}

// The page's look as the tests compare it across themes.
function themeFacts(frame) {
  var win = frame.contentWindow;
  var doc = frame.contentDocument;
  var seen = readability(frame);
  return {
    body: doc.body.className,
    root: doc.documentElement.className,
    rootFontSize: win.getComputedStyle(doc.documentElement).fontSize,
    background: Math.round(luminance(backdrop(win, doc.body)) * 1000) / 1000,
    texts: seen.texts.length,
    controls: seen.controls.length,
    problems: seen.problems
  };
}

// The same, over every view the page can show: a page with tabs is read
// with each tab open in turn, once its colours have settled.
async function everyViewFacts(frame) {
  var doc = frame.contentDocument;
  var facts = themeFacts(frame);
  var tabs = doc.querySelectorAll('.tabs .tab');
  for (var i = 1; i < tabs.length; i++) {
    tabs[i].click();
    await transitionsDone(frame);
    var more = themeFacts(frame);
    facts.texts += more.texts;
    facts.controls += more.controls;
    var view = tabs[i].textContent;
    more.problems.forEach(function (p) { p.view = view; facts.problems.push(p); });
  }
  if (tabs.length) {
    tabs[0].click();
    await transitionsDone(frame);
  }
  return facts;
}
