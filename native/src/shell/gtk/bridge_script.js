// Injected at document start into every frame. It only acts in frames of the
// app's own origin; a foreign page never sees the channel's token.
(function () {
  'use strict';
  if (window.location.protocol !== 'lumivora:' || window.location.host !== 'localhost') return;
  if (window.__SHELL__ && window.__SHELL__.__installed) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.lumivora;
  if (!channel) return;
  var token = '@TOKEN@';
  var ownLabel = @LABEL@;

  function send(message) {
    message.token = token;
    return channel.postMessage(JSON.stringify(message)).then(function (reply) {
      var answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  }

  function invoke(command, args) {
    return send({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args });
  }

  function request(module, operation, args, target) {
    return send({
      kind: 'api', module: module, operation: operation,
      args: Array.prototype.slice.call(args || []), target: target === undefined ? null : target
    });
  }

  // Every property that the object does not define itself becomes a call of
  // the operation of that name, so the native side decides what is allowed.
  function moduleObject(module, own, target) {
    return new Proxy(own || {}, {
      get: function (object, key) {
        if (typeof key !== 'string' || key in object || key === 'then' || key === 'toJSON') return object[key];
        return function () { return request(module, key, arguments, target); };
      }
    });
  }

  var windows = {};
  function windowHandle(label) {
    if (!windows[label]) windows[label] = moduleObject('window', { label: label }, label);
    return windows[label];
  }

  var listeners = {};
  var nextListener = 1;
  function listen(name, handler) {
    return request('event', 'listen', [name]).then(function () {
      var id = nextListener++;
      (listeners[name] = listeners[name] || {})[id] = handler;
      return function unlisten() {
        if (listeners[name]) delete listeners[name][id];
      };
    });
  }
  function unlisten(name) {
    return request('event', 'unlisten', [name]).then(function () { delete listeners[name]; });
  }
  var shortcutHandlers = {};
  function registerShortcuts(list, handler) {
    return request('globalShortcut', 'registerAll', [list]).then(function () {
      list.forEach(function (accelerator) { shortcutHandlers[accelerator] = handler; });
    });
  }
  var globalShortcut = moduleObject('globalShortcut', {
    register: function (accelerator, handler) { return registerShortcuts([String(accelerator)], handler); },
    registerAll: function (list, handler) { return registerShortcuts(Array.prototype.slice.call(list).map(String), handler); },
    unregister: function (accelerator) {
      return request('globalShortcut', 'unregister', [String(accelerator)]).then(function () {
        delete shortcutHandlers[accelerator];
      });
    },
    unregisterAll: function () {
      return request('globalShortcut', 'unregisterAll', []).then(function () { shortcutHandlers = {}; });
    }
  });

  function dispatch(name, payload) {
    if (name === '__shortcut') {
      if (shortcutHandlers[payload]) shortcutHandlers[payload](payload);
      return;
    }
    var group = listeners[name];
    if (!group) return;
    Object.keys(group).forEach(function (id) {
      try { group[id]({ event: name, windowLabel: ownLabel, payload: payload }); } catch (e) { console.error(e); }
    });
  }

  var current = windowHandle(ownLabel);
  var shell = {
    invoke: invoke,
    bridge: { invoke: invoke },
    config: Object.freeze(@CONFIG@),
    app: moduleObject('app'),
    window: moduleObject('window', {
      getCurrent: function () { return current; },
      appWindow: current,
      getByLabel: function (label) { return windowHandle(String(label)); }
    }),
    event: moduleObject('event', { listen: listen, unlisten: unlisten }),
    shell: moduleObject('shell'),
    dialog: moduleObject('dialog'),
    notification: moduleObject('notification'),
    globalShortcut: globalShortcut,
    clipboard: moduleObject('clipboard'),
    fs: moduleObject('fs'),
    os: moduleObject('os'),
    path: moduleObject('path'),
    process: moduleObject('process'),
    http: moduleObject('http'),
    cli: moduleObject('cli')
  };
  Object.defineProperty(shell, '__installed', { value: true });
  Object.defineProperty(shell, '__dispatch', { value: dispatch });
  window.__SHELL__ = shell;
})();
