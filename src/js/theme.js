// The user's theme and text size on every page of ours. On load it asks the
// core for the stored settings once, then marks <body> with `light` or
// `dark` and the root element with `font-small`, `font-medium` or
// `font-large`. Plain ES2017, no modules, so any page can load it with a
// classic <script> tag; without a bridge the page simply stays light.
(function () {
  'use strict';

  var THEMES = ['light', 'dark'];
  var FONT_SIZES = ['small', 'medium', 'large'];
  var look = { theme: 'light', font_size: 'medium' };
  // Members the page itself has chosen since it loaded; a stored answer that
  // arrives later must not undo them.
  var chosen = {};

  function markRoot() {
    var root = document.documentElement;
    FONT_SIZES.forEach(function (size) {
      if (size !== look.font_size) root.classList.remove('font-' + size);
    });
    root.classList.add('font-' + look.font_size);
  }

  function markBody() {
    var body = document.body;
    if (!body) return;
    // Only the other theme is taken off: removing and adding the same class
    // would restart the page's colour transitions.
    THEMES.forEach(function (theme) {
      if (theme !== look.theme) body.classList.remove(theme);
    });
    body.classList.add(look.theme);
  }

  // Takes the known values of `theme` and `font_size`; anything else leaves
  // the current look. `skip` names members not to touch.
  function set(values, skip) {
    if (values && typeof values === 'object') {
      if (!skip.theme && THEMES.indexOf(values.theme) >= 0) look.theme = values.theme;
      if (!skip.font_size && FONT_SIZES.indexOf(values.font_size) >= 0) look.font_size = values.font_size;
    }
    markRoot();
    markBody();
  }

  // A choice on the page (the settings page's lists), shown at once.
  function apply(values) {
    if (values && typeof values === 'object') {
      if ('theme' in values) chosen.theme = true;
      if ('font_size' in values) chosen.font_size = true;
    }
    set(values, {});
  }

  function bridgeInvoke() {
    var shell = window.__SHELL__;
    var bridge = shell && typeof shell === 'object' ? shell.bridge : null;
    return bridge && typeof bridge.invoke === 'function' ? bridge.invoke : null;
  }

  // The light look until the answer comes; the script may run before <body>
  // exists, so the body is marked again once it does.
  set(null, {});
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', markBody);
  }

  var invoke = bridgeInvoke();
  // The core's answer, for pages that show the stored settings themselves;
  // it rejects with the core's text. A throwing bridge becomes a rejection.
  var stored = invoke
    ? new Promise(function (resolve) { resolve(invoke('get_user_settings')); })
    : Promise.reject(new Error('the application bridge is not available'));

  // Settles once the stored look is shown, or the page was left light.
  var ready = stored.then(function (settings) {
    set(settings, chosen);
  }, function (error) {
    // Opened outside the app there is nothing to report.
    if (invoke) console.warn('Keeping the light theme: the settings could not be read:', error);
  });

  window.LumivoraTheme = Object.freeze({ apply: apply, stored: stored, ready: ready });
})();
