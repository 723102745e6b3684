// What every console page shares: its WebSocket link to the daemon, which
// says when it is down and comes back by itself; the wait for a device's
// answer; and the confirmation dialogs. Every received value is put into the
// page as text, never parsed as HTML. Needs no library: the box-opening
// page loads none.
(function () {
  'use strict';

  var kHeartbeatMs = 5000;     // a heartbeat keeps the link alive
  var kFirstRetryMs = 500;     // the first reconnect after a close
  var kLongestRetryMs = 4000;  // reconnects back off to at most this
  var kAnswerWaitMs = 10000;   // how long a device may take to answer

  var kOnline = '/webdir/img/online.gif';
  var kOffline = '/webdir/img/offline.gif';

  // The daemon's own notices carry "text" at the top level; device answers
  // relayed by the daemon carry it in "data".
  function noticeText(message) {
    if (message.text !== undefined) return String(message.text);
    if (message.data && message.data.text !== undefined) return String(message.data.text);
    return '';
  }

  // True for a device's answer relayed by the daemon, false for the daemon's
  // own notice.
  function fromDevice(message) {
    return message.text === undefined && !!message.data && message.data.text !== undefined;
  }

  // The state dot of the navigation bar gets a text beside it, so that the
  // state does not depend on telling its colours apart.
  function stateLabel(indicator) {
    var label = document.getElementById('linklabel');
    if (label) return label;
    label = document.createElement('span');
    label.id = 'linklabel';
    label.className = 'linklabel';
    label.setAttribute('role', 'status');
    indicator.parentNode.insertBefore(label, indicator);
    return label;
  }

  // Opens the page's link to `options.path` (path and query) and keeps it:
  // options.show(text) writes the Result line, options.message(object) takes
  // each received JSON object, options.sending() returns the buttons that
  // send (disabled while the link is down). Returns {send, expectAnswer,
  // answered, online}.
  function connect(options) {
    var indicator = document.getElementById('linkstate');
    var label = stateLabel(indicator);
    var socket = null;
    var retryMs = kFirstRetryMs;
    var retryTimer = null;
    var answerTimer = null;
    var wasOpen = false;
    var up = false;

    // While the link is down the buttons that send are disabled; each gets
    // back the state it had once the link is up again.
    function setButtons(online) {
      var buttons = options.sending ? options.sending() : [];
      Array.prototype.forEach.call(buttons, function (button) {
        if (!online) {
          if (button.dataset.offline) return;
          button.dataset.offline = button.disabled ? 'was-disabled' : 'was-enabled';
          button.disabled = true;
        } else if (button.dataset.offline) {
          button.disabled = button.dataset.offline === 'was-disabled';
          delete button.dataset.offline;
        }
      });
    }

    function setState(online) {
      up = online;
      indicator.src = online ? kOnline : kOffline;
      indicator.alt = online ? 'online' : 'offline';
      label.textContent = online ? 'online' : 'offline';
      setButtons(online);
    }

    function open() {
      retryTimer = null;
      socket = new WebSocket('ws://' + window.location.host + options.path);
      socket.onopen = function () {
        retryMs = kFirstRetryMs;
        if (wasOpen) options.show('Result: Connected to the daemon again');
        wasOpen = true;
        setState(true);
      };
      socket.onclose = function () {
        socket = null;
        var lost = up || !wasOpen;
        setState(false);
        cancelAnswer();
        if (lost) {
          options.show('Result: Offline: no connection to the daemon; nothing can be sent. ' +
                       'Reconnecting...');
        }
        if (retryTimer === null) {
          retryTimer = window.setTimeout(open, retryMs);
          retryMs = Math.min(retryMs * 2, kLongestRetryMs);
        }
      };
      socket.onmessage = function (event) {
        var message;
        try { message = JSON.parse(event.data); } catch (error) { return; }
        if (message === null || typeof message !== 'object') return;
        options.message(message);
      };
    }

    // Sends `message`; false, with a notice, while the link is down: a
    // command is never dropped without a word.
    function send(message) {
      if (!socket || socket.readyState !== WebSocket.OPEN) {
        options.show('Result: Offline: not sent, there is no connection to the daemon');
        return false;
      }
      socket.send(JSON.stringify(message));
      return true;
    }

    function cancelAnswer() {
      if (answerTimer !== null) window.clearTimeout(answerTimer);
      answerTimer = null;
    }

    // After a command that a device answers: unless answered() is called
    // within the wait, the Result line says that `what` got no answer.
    function expectAnswer(what) {
      cancelAnswer();
      answerTimer = window.setTimeout(function () {
        answerTimer = null;
        options.show('Result: ' + what + ': the device has not answered');
      }, kAnswerWaitMs);
    }

    setState(false);
    open();
    window.setInterval(function () {
      if (socket && socket.readyState === WebSocket.OPEN) {
        socket.send(JSON.stringify({action: 'heartbeat', data: {}}));
      }
    }, kHeartbeatMs);

    return {
      send: send,
      expectAnswer: expectAnswer,
      answered: cancelAnswer,
      online: function () { return up; }
    };
  }

  // Makes `selector` (a .dialog) a modal confirmation: open(onConfirm) shows
  // it, its confirm and cancel buttons, Escape and a click outside its box
  // close it. Returns {open, close}.
  function dialog(selector, confirmSelector, cancelSelector) {
    var element = document.querySelector(selector);
    var confirmed = null;
    function close() {
      confirmed = null;
      element.hidden = true;
    }
    function open(onConfirm) {
      confirmed = onConfirm;
      element.hidden = false;
      element.querySelector(confirmSelector).focus();
    }
    element.querySelector(cancelSelector).addEventListener('click', close);
    element.querySelector(confirmSelector).addEventListener('click', function () {
      var run = confirmed;
      close();
      if (run) run();
    });
    element.addEventListener('click', function (event) {
      if (event.target === element) close();
    });
    document.addEventListener('keydown', function (event) {
      if (event.key === 'Escape' && !element.hidden) close();
    });
    return {open: open, close: close};
  }

  window.quenlixConsole = {
    connect: connect,
    dialog: dialog,
    noticeText: noticeText,
    fromDevice: fromDevice,
    answerWaitMs: kAnswerWaitMs
  };
})();
