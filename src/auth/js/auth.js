// The account pages' logic: the login and registration forms, the Google
// sign-in button and the landing page's greeting and logout. Each part runs
// only on the page that has its elements.
(function () {
  'use strict';

  // The build's account server address reaches the pages through the shell
  // (LUMIVORA_ACCOUNT_SERVER_BASE); the fallback is that setting's default.
  var shell = window.__SHELL__;
  var ACCOUNT_SERVER_BASE = (shell && shell.config && shell.config.accountServerBase) || 'http://127.0.0.1:47800';
  var USER_KEY = 'lumivora_user';

  function showError(status, text) {
    if (!status) return;
    status.textContent = text;
    status.style.color = 'red';
  }

  function storedUser() {
    try {
      return window.localStorage.getItem(USER_KEY);
    } catch (e) {
      return null;
    }
  }

  // Only the answer's `success` decides, whatever the HTTP status.
  function handleForm(form, path, status, onSuccess) {
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      var username = String(form.elements.username.value).trim();
      var password = String(form.elements.password.value).trim();
      if (!username || !password) {
        showError(status, 'Please enter username and password.');
        return;
      }
      fetch(ACCOUNT_SERVER_BASE + path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ username: username, password: password })
      }).then(function (response) {
        return response.json();
      }).then(function (answer) {
        if (answer && answer.success === true) {
          onSuccess(answer);
          return;
        }
        var error = answer && typeof answer.error === 'string' && answer.error ? answer.error : 'Something went wrong.';
        showError(status, error);
      }, function () {
        showError(status, 'Network error. Try again.');
      });
    });
  }

  function start() {
    var status = document.getElementById('status');

    var loginForm = document.getElementById('login-form');
    if (loginForm) {
      handleForm(loginForm, '/login', status, function (answer) {
        // The server's spelling of the name, not the typed one.
        window.localStorage.setItem(USER_KEY, typeof answer.username === 'string' ? answer.username : '');
        window.location.href = 'dashboard.html';
      });
    }

    var registerForm = document.getElementById('register-form');
    if (registerForm) {
      handleForm(registerForm, '/register', status, function () {
        window.location.href = 'login.html';
      });
    }

    var google = document.getElementById('google-login');
    if (google) {
      google.addEventListener('click', function () {
        window.location.href = ACCOUNT_SERVER_BASE + '/auth/google';
      });
    }

    var greeting = document.getElementById('welcome-user');
    if (greeting) {
      var user = storedUser();
      if (!user) {
        window.location.href = 'login.html';
        return;
      }
      greeting.textContent = user;
    }

    var logout = document.getElementById('logout');
    if (logout) {
      logout.addEventListener('click', function () {
        // Any answer ends the session on this side; no answer changes nothing.
        fetch(ACCOUNT_SERVER_BASE + '/logout').then(function () {
          window.localStorage.removeItem(USER_KEY);
          window.location.href = 'login.html';
        }, function (error) {
          console.error('Logout failed:', error);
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
