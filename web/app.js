// The relay page: shows quillond's boards and programs, switches relays and
// runs programs through its JSON API, and follows its event stream so that a
// change made anywhere (MQTT, another browser, a program) shows at once.
//
// Names come from bench and program files, so every piece of server data goes
// into the page as text nodes, never as markup.
'use strict';

(() => {
  const API = 'api/v1/';
  const TOKEN_KEY = 'quillon.token';
  const PULSE_KEY = 'quillon.pulse-ms';
  const PULSE_MAX = 86400000;
  const RETRY_FIRST_MS = 1000;
  const RETRY_MAX_MS = 30000;
  // The server sends a keep-alive every 15 s; a stream silent for longer than
  // that and a few seconds is dead (a hung service) even if the socket has
  // not noticed.
  const STREAM_SILENCE_MS = 20000;
  // A request the service has not answered by then is given up, and said so:
  // a hung service must not leave a button busy for ever.
  const REQUEST_MS = 10000;
  const MAX_ERRORS = 4;

  const $ = (id) => document.getElementById(id);

  let token = readToken();
  const boards = new Map();    // name -> {data, card, parts}
  const programs = new Map();  // name -> {data, item, parts}
  let stream = null;           // the AbortController of the open event stream
  let retryTimer = 0;
  let retryMs = RETRY_FIRST_MS;
  let everConnected = false;
  let nextId = 0;
  // While the event stream is down nothing on the page is known to be true
  // any more: the boards say so and their controls wait.
  let linkLost = '';
  // Pulses this page started (their end is known here), and why a relay
  // last went off, by `${board}\n${relay}`.
  const pulses = new Map();
  const offWhy = new Map();
  let countdownTimer = 0;

  function readToken() {
    try {
      return sessionStorage.getItem(TOKEN_KEY) || '';
    } catch (e) {
      return '';
    }
  }

  function storeToken(value) {
    token = value;
    try {
      if (value) sessionStorage.setItem(TOKEN_KEY, value);
      else sessionStorage.removeItem(TOKEN_KEY);
    } catch (e) {
      // Storage refused (a private mode): the token lives as long as the page.
    }
    // Offered once the service has taken the token (connect), not before.
    if (!value) $('forget-token').hidden = true;
  }

  // A DOM element with attributes and children; strings become text nodes.
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (value === false || value === null || value === undefined) continue;
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else node.setAttribute(key, value === true ? '' : String(value));
    }
    for (const child of children) {
      if (child === null || child === undefined) continue;
      node.append(typeof child === 'string' ? document.createTextNode(child) : child);
    }
    return node;
  }

  function uid(prefix) {
    nextId += 1;
    return `${prefix}-${nextId}`;
  }

  function capitalised(word) {
    const text = String(word || '');
    return text.charAt(0).toUpperCase() + text.slice(1);
  }

  // ---- Messages -------------------------------------------------------

  function showError(text) {
    const box = $('errors');
    const dismiss = el('button', {type: 'button', class: 'quiet dismiss'}, 'Dismiss');
    const message = el('div', {class: 'error-message'}, el('p', {}, text), dismiss);
    dismiss.addEventListener('click', () => message.remove());
    box.append(message);
    while (box.childElementCount > MAX_ERRORS) box.firstElementChild.remove();
  }

  function clearErrors() {
    $('errors').replaceChildren();
  }

  function setLink(state, text) {
    const link = $('link');
    link.dataset.state = state;
    link.textContent = text;
  }

  // The server's words without an "Error :" of their own: the page's message
  // names what was being done already.
  function apiWords(text) {
    return String(text).replace(/^\s*error\s*:\s*/i, '');
  }

  // ---- The API --------------------------------------------------------

  class ApiError extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  function requestHeaders(extra) {
    const headers = Object.assign({}, extra);
    if (token) headers.Authorization = `Bearer ${token}`;
    return headers;
  }

  async function errorText(response) {
    try {
      const body = await response.json();
      if (body && typeof body.error === 'string' && body.error) return body.error;
    } catch (e) {
      // Not JSON: say what the status says.
    }
    return `the server answered ${response.status} ${response.statusText}`.trim();
  }

  async function api(method, path, body) {
    const options = {
      method,
      headers: requestHeaders({Accept: 'application/json'}),
      cache: 'no-store',
      credentials: 'omit',
    };
    if (body !== undefined) {
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    const controller = new AbortController();
    options.signal = controller.signal;
    const timer = window.setTimeout(() => controller.abort(), REQUEST_MS);
    let response;
    try {
      response = await fetch(API + path, options);
    } catch (e) {
      throw new ApiError(0, controller.signal.aborted
        ? `the relay service did not answer within ${REQUEST_MS / 1000} s (it may still carry it out later)`
        : 'the relay service cannot be reached');
    } finally {
      window.clearTimeout(timer);
    }
    if (response.status === 401) {
      const text = await errorText(response);
      askForToken(token ? 'The token was refused. Enter a valid one.' : 'This relay service needs an access token.');
      throw new ApiError(401, text);
    }
    if (!response.ok) throw new ApiError(response.status, await errorText(response));
    return response.status === 204 ? null : response.json();
  }

  const segment = (name) => encodeURIComponent(String(name));

  // ---- Token ----------------------------------------------------------

  function askForToken(why) {
    stopStream();
    setLink('waiting', 'Waiting for the access token');
    // Nothing is loading, and a refused token is nothing to forget.
    $('forget-token').hidden = true;
    $('boards-empty').textContent = 'The boards show once the token is accepted.';
    $('programs-empty').textContent = 'The programs show once the token is accepted.';
    $('token-why').textContent = why;
    const panel = $('token-panel');
    const wasHidden = panel.hidden;
    panel.hidden = false;
    if (wasHidden) {
      const input = $('token-input');
      input.value = '';
      input.focus();
    }
  }

  function setUpToken() {
    $('token-form').addEventListener('submit', (event) => {
      event.preventDefault();
      const value = $('token-input').value.trim();
      if (!value) return;
      storeToken(value);
      $('token-input').value = '';
      $('token-panel').hidden = true;
      $('boards-empty').textContent = 'Loading…';
      $('programs-empty').textContent = 'Loading…';
      clearErrors();
      connect();
    });
    $('forget-token').addEventListener('click', () => {
      storeToken('');
      connect();
    });
    $('forget-token').hidden = true;
  }

  // ---- Pulse length ---------------------------------------------------

  function setUpPulse() {
    const input = $('pulse-ms');
    try {
      const kept = localStorage.getItem(PULSE_KEY);
      if (kept && pulseValue(kept) !== null) input.value = kept;
    } catch (e) {
      // No storage: the default stays.
    }
    input.addEventListener('change', () => {
      if (pulseValue(input.value) === null) return;
      try {
        localStorage.setItem(PULSE_KEY, input.value);
      } catch (e) {
        // Not kept; it still applies on this page.
      }
    });
  }

  function pulseValue(text) {
    const trimmed = String(text).trim();
    if (!/^[0-9]+$/.test(trimmed)) return null;
    const value = Number(trimmed);
    return value >= 1 && value <= PULSE_MAX ? value : null;
  }

  // ---- Boards ---------------------------------------------------------

  function relayLabel(relay) {
    const name = String(relay.name);
    return name === String(relay.number) ? `Relay ${relay.number}` : name;
  }

  // A board's relays fold away behind its heading, so that on a phone the
  // boards below (and the programs) are a short scroll away.
  function setFolded(card, list, fold, folded, boardName) {
    list.hidden = folded;
    card.classList.toggle('is-folded', folded);
    fold.setAttribute('aria-expanded', folded ? 'false' : 'true');
    fold.textContent = folded ? 'Show relays' : 'Hide relays';
    // One page holds several boards: the name says whose relays.
    fold.setAttribute('aria-label', `${fold.textContent} of ${boardName}`);
  }

  function buildBoardCard(board) {
    const titleId = uid('board');
    const listId = uid('relays');
    const parts = {status: el('span', {class: 'badge'}), program: el('p', {class: 'board-program', hidden: true}),
                   note: el('p', {class: 'board-note', hidden: true}), relays: [],
                   reinit: el('button', {type: 'button', class: 'reinit', hidden: true,
                                       title: 'Only after the board was powered off and on: it is queried again'},
                                 'Reinitialise'),
                   allOff: el('button', {type: 'button', class: 'all-off'}, 'All off'),
                   confirm: el('div', {class: 'confirm', role: 'group', hidden: true}),
                   confirmYes: el('button', {type: 'button', class: 'danger'}, 'Switch all off'),
                   confirmNo: el('button', {type: 'button'}, 'Cancel')};
    parts.reinit.addEventListener('click', () => reinitialiseBoard(board.name, parts.reinit));
    parts.allOff.setAttribute('aria-label', `All relays of ${board.name} off`);
    const question = el('p', {id: uid('confirm')}, `Switch every relay of ${board.name} off?`);
    parts.confirm.setAttribute('aria-labelledby', question.id);
    parts.confirm.append(question, el('div', {class: 'confirm-actions'}, parts.confirmYes, parts.confirmNo));
    // Every relay of a board at once switches real loads: asked once more.
    parts.allOff.addEventListener('click', () => {
      parts.confirm.hidden = false;
      parts.allOff.hidden = true;
      parts.confirmNo.focus();
    });
    const closeConfirm = () => {
      parts.confirm.hidden = true;
      parts.allOff.hidden = false;
    };
    parts.confirmNo.addEventListener('click', () => {
      closeConfirm();
      parts.allOff.focus();
    });
    parts.confirmYes.addEventListener('click', () => {
      closeConfirm();
      allOff(board.name, parts.allOff);
    });
    const fold = el('button', {type: 'button', class: 'quiet fold', 'aria-controls': listId});
    const card = el('article', {class: 'card board', id: uid('card'), 'aria-labelledby': titleId},
      el('header', {class: 'card-head'},
        el('h3', {id: titleId}, String(board.name)),
        el('p', {class: 'board-meta'}, el('span', {class: 'board-type'}, String(board.type)), parts.status, fold)),
      parts.program,
      parts.note,
      el('div', {class: 'board-actions'}, parts.reinit, parts.allOff),
      parts.confirm);
    const list = el('ul', {class: 'relays', id: listId});
    setFolded(card, list, fold, false, board.name);
    fold.addEventListener('click', () => setFolded(card, list, fold, !list.hidden, board.name));
    for (const relay of board.relays) {
      const nameId = uid('relay');
      const stateId = uid('state');
      const name = el('span', {class: 'relay-name', id: nameId}, relayLabel(relay));
      // A running pulse's countdown, or why the relay last went off.
      const why = el('span', {class: 'relay-why', hidden: true});
      // A named relay shows its number beside the name; an unnamed one is
      // called by its number already.
      const number = el('span', {class: 'relay-number', 'aria-hidden': 'true'});
      const stateText = el('span', {class: 'switch-text', id: stateId});
      const assumed = el('span', {class: 'switch-assumed', hidden: true}, 'assumed');
      const toggle = el('button', {type: 'button', class: 'switch', 'aria-pressed': 'false',
                                   'aria-labelledby': `${nameId} ${stateId}`},
        el('span', {class: 'switch-track', 'aria-hidden': 'true'}, el('span', {class: 'switch-thumb'})),
        el('span', {class: 'switch-words'}, stateText, assumed));
      const pulse = el('button', {type: 'button', class: 'pulse'}, 'Pulse');
      const row = el('li', {class: 'relay'}, el('span', {class: 'relay-label'}, number, name, why), toggle, pulse);
      toggle.addEventListener('click', () => switchRelay(board.name, relay.number, toggle));
      pulse.addEventListener('click', () => pulseRelay(board.name, relay.number, pulse));
      list.append(row);
      parts.relays.push({row, toggle, stateText, assumed, pulse, name, number, why});
    }
    card.append(list);
    return {card, parts};
  }

  const relayKey = (boardName, number) => `${boardName}\n${number}`;

  function seconds(ms) {
    const s = Math.max(0, ms) / 1000;
    return s < 10 ? `${s.toFixed(1)} s` : `${Math.round(s)} s`;
  }

  // What the relay line says beside the name: a pulse of this page under way
  // counts down; a relay that went off says why, until it goes on again.
  function relayWhy(board, relay, on, now) {
    const key = relayKey(board.name, relay.number);
    const pulse = pulses.get(key);
    if (on) {
      offWhy.delete(key);
      return pulse ? `off in ${seconds(pulse.until - now)} (pulse)` : '';
    }
    if (pulse) {
      pulses.delete(key);
      offWhy.set(key, now >= pulse.until - 250 ? 'went off: its pulse ended' : 'went off before its pulse ended');
    }
    // Quillon's own switching names the relay in the board's reason.
    if (board.reason && !offWhy.has(key) && new RegExp(`(^|[^\\w-])${escapeRegExp(String(relay.name))}([^\\w-]|$)`)
      .test(String(board.reason)) && /limit/.test(String(board.reason))) {
      offWhy.set(key, 'went off: its on-time limit');
    }
    return offWhy.get(key) || '';
  }

  function escapeRegExp(text) {
    return String(text).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  }

  function tickCountdowns() {
    for (const entry of boards.values()) {
      if (entry.data.relays.some((relay) => pulses.has(relayKey(entry.data.name, relay.number)))) renderBoard(entry);
    }
    if (pulses.size === 0) {
      window.clearInterval(countdownTimer);
      countdownTimer = 0;
    }
  }

  function renderBoard(entry) {
    const board = entry.data;
    const {parts} = entry;
    const online = board.status === 'online' && !linkLost;
    const program = board.program ? String(board.program) : '';
    parts.status.textContent = linkLost ? 'Connection lost' : online ? 'Online' : 'Offline';
    parts.status.className = `badge ${linkLost ? 'badge-lost' : online ? 'badge-online' : 'badge-offline'}`;
    parts.program.hidden = !program;
    parts.program.textContent = program ? `Running program ${program}: its relays follow the program.` : '';
    const unconfirmed = board.relays.some((relay) => !relay.confirmed);
    let note = '';
    if (linkLost) {
      note = `Connection lost: ${linkLost}. The states shown are the last known ones; ` +
        'switching waits until the relay service answers again.';
    } else if (!online) {
      note = 'The board is offline; the states shown are the last known ones.';
      if (board.reason) note += ` ${capitalised(String(board.reason))}.`;
    } else if (board.reason) note = `Switched off by Quillon: ${board.reason}.`;
    else if (unconfirmed) note = 'States marked "assumed" have not been written to the board since it connected.';
    parts.note.hidden = !note;
    parts.note.textContent = note;
    // Only for a board that waits for it: the query it sends would switch
    // the relays of a board that is still started.
    parts.reinit.hidden = online || board.needs_reinitialise !== true;
    if (parts.reinit.dataset.busy !== 'true') parts.reinit.disabled = Boolean(linkLost);
    entry.card.classList.toggle('is-offline', !online);

    const locked = !online || Boolean(program);
    const why = linkLost ? 'The relay service cannot be reached: the connection to it was lost'
      : !online ? 'The board is offline' : program ? `Program ${program} is running on this board` : '';
    parts.allOff.disabled = locked || parts.allOff.dataset.busy === 'true' || board.relays.length === 0;
    if (why) parts.allOff.title = why;
    else parts.allOff.removeAttribute('title');
    if (locked) {
      parts.confirm.hidden = true;
      parts.allOff.hidden = false;
    }
    const now = Date.now();
    board.relays.forEach((relay, k) => {
      const view = parts.relays[k];
      const on = relay.state === 'on';
      const said = relayWhy(board, relay, on, now);
      view.why.hidden = !said;
      view.why.textContent = said;
      view.name.textContent = relayLabel(relay);
      view.number.textContent = String(relay.name) === String(relay.number) ? '' : String(relay.number);
      view.toggle.setAttribute('aria-pressed', on ? 'true' : 'false');
      view.stateText.textContent = relay.state === 'unknown' ? 'Unknown' : on ? 'On' : 'Off';
      view.assumed.hidden = Boolean(relay.confirmed);
      view.row.classList.toggle('is-on', on);
      view.row.classList.toggle('is-assumed', !relay.confirmed);
      for (const button of [view.toggle, view.pulse]) {
        button.disabled = locked || button.dataset.busy === 'true';
        if (why) button.title = why;
        else button.removeAttribute('title');
      }
      view.pulse.setAttribute('aria-label', `Pulse ${relayLabel(relay)}`);
    });
  }

  function sameShape(a, b) {
    return a.relays.length === b.relays.length &&
      a.relays.every((relay, k) => relay.number === b.relays[k].number);
  }

  function updateBoard(board, command) {
    if (!board || typeof board.name !== 'string' || !Array.isArray(board.relays)) return;
    let entry = boards.get(board.name);
    // A single relay switched on by this page that took others of the board
    // off: those went by its interlock (break before make). Compared with
    // the board as it was when the command left: the stream may have told
    // the break before the answer came.
    if (command && command.before && command.before.length === board.relays.length) {
      const target = board.relays.find((relay) => relay.number === command.relay);
      if (target && target.state === 'on') {
        board.relays.forEach((relay, k) => {
          if (relay.number !== command.relay && command.before[k] === 'on' && relay.state !== 'on')
            offWhy.set(relayKey(board.name, relay.number), `went off: interlock, as ${relayLabel(target)} came on`);
        });
      }
    }
    if (!entry || !sameShape(entry.data, board)) {
      const built = buildBoardCard(board);
      if (entry) entry.card.replaceWith(built.card);
      else $('boards').append(built.card);
      entry = {data: board, card: built.card, parts: built.parts};
      boards.set(board.name, entry);
    }
    entry.data = board;
    renderBoard(entry);
    $('boards-empty').hidden = boards.size > 0;
    renderJump();
  }

  // Links to each board, in the page's order, and to the programs.
  function renderJump() {
    const links = [...$('boards').children].map((card) => {
      const name = [...boards].find(([, entry]) => entry.card === card);
      return name ? el('li', {}, el('a', {href: `#${card.id}`}, name[0])) : null;
    });
    links.push(el('li', {}, el('a', {href: '#programs-section'}, 'Programs')));
    $('jump-links').replaceChildren(...links.filter(Boolean));
    $('jump').hidden = boards.size === 0;
  }

  // Runs a board request with its button marked busy, so a second tap cannot
  // send it twice; the answer is the board as it now is.
  async function boardRequest(boardName, button, what, path, body, command) {
    button.dataset.busy = 'true';
    button.disabled = true;
    button.setAttribute('aria-busy', 'true');
    const entry = boards.get(boardName);
    if (command && entry) command.before = entry.data.relays.map((relay) => relay.state);
    try {
      const started = Date.now();
      const answer = await api('PUT', path, body);
      if (command && command.pulse) {
        // Counted from the request: the board went on while it was answered.
        pulses.set(relayKey(boardName, command.relay), {until: started + command.pulse});
        if (!countdownTimer) countdownTimer = window.setInterval(tickCountdowns, 250);
      }
      updateBoard(answer, command);
    } catch (e) {
      if (e.status !== 401) showError(`${what}: ${apiWords(e.message)}`);
    } finally {
      delete button.dataset.busy;
      button.removeAttribute('aria-busy');
      const now = boards.get(boardName);
      if (now) renderBoard(now);
      else button.disabled = false;
    }
  }

  // For a board that did not answer and was powered off and on since.
  async function reinitialiseBoard(boardName, button) {
    button.dataset.busy = 'true';
    button.disabled = true;
    try {
      updateBoard(await api('POST', `boards/${segment(boardName)}/reinit`));
    } catch (e) {
      if (e.status !== 401) showError(`Reinitialising ${boardName}: ${apiWords(e.message)}`);
    } finally {
      delete button.dataset.busy;
      const entry = boards.get(boardName);
      if (entry) renderBoard(entry);
      else button.disabled = false;
    }
  }

  function relayName(boardName, number) {
    const entry = boards.get(boardName);
    const relay = entry && entry.data.relays.find((r) => r.number === number);
    return relay ? relayLabel(relay) : `Relay ${number}`;
  }

  function switchRelay(boardName, number, button) {
    // Ask for the state the user sees as the other one, not a toggle: two
    // people switching at once then both get what they asked for.
    const wanted = button.getAttribute('aria-pressed') === 'true' ? 'off' : 'on';
    boardRequest(boardName, button, `Switching ${relayName(boardName, number)} of ${boardName} ${wanted}`,
                 `boards/${segment(boardName)}/relays/${number}`, {state: wanted}, {relay: number});
  }

  // One write with every relay of the board off.
  function allOff(boardName, button) {
    const entry = boards.get(boardName);
    if (!entry) return;
    const relays = entry.data.relays.map(() => 0);
    boardRequest(boardName, button, `Switching every relay of ${boardName} off`,
                 `boards/${segment(boardName)}/state`, {relays});
  }

  function pulseRelay(boardName, number, button) {
    const ms = pulseValue($('pulse-ms').value);
    if (ms === null) {
      showError(`The pulse length must be a whole number of milliseconds from 1 to ${PULSE_MAX}.`);
      $('pulse-ms').focus();
      return;
    }
    boardRequest(boardName, button, `Pulsing ${relayName(boardName, number)} of ${boardName}`,
                 `boards/${segment(boardName)}/relays/${number}`, {pulse_ms: ms}, {relay: number, pulse: ms});
  }

  // ---- Programs -------------------------------------------------------

  const PROGRAM_STATES = {
    idle: 'Not run yet',
    running: 'Running',
    ended: 'Ended',
    stopped: 'Stopped',
    refused: 'Refused',
  };

  function buildProgramItem(program) {
    const titleId = uid('program');
    const parts = {
      state: el('span', {class: 'badge'}),
      boards: el('p', {class: 'program-boards'}),
      error: el('p', {class: 'program-error', hidden: true}),
      run: el('button', {type: 'button', class: 'primary'}, 'Run'),
      stop: el('button', {type: 'button', class: 'danger'}, 'Stop'),
    };
    const item = el('li', {class: 'card program', 'aria-labelledby': titleId},
      el('header', {class: 'card-head'}, el('h3', {id: titleId}, String(program.name)), parts.state),
      parts.boards,
      parts.error,
      el('div', {class: 'program-actions'}, parts.run, parts.stop));
    parts.run.setAttribute('aria-label', `Run ${program.name}`);
    parts.stop.setAttribute('aria-label', `Stop ${program.name}`);
    parts.run.addEventListener('click', () => programRequest(program.name, 'run', parts.run));
    parts.stop.addEventListener('click', () => programRequest(program.name, 'stop', parts.stop));
    return {item, parts};
  }

  function renderProgram(entry) {
    const program = entry.data;
    const {parts} = entry;
    const running = program.state === 'running';
    parts.state.textContent = PROGRAM_STATES[program.state] || capitalised(program.state);
    parts.state.className = `badge badge-${String(program.state).replace(/[^a-z]/g, '')}`;
    const names = Array.isArray(program.boards) ? program.boards.map(String) : [];
    parts.boards.textContent = names.length ? `Boards: ${names.join(', ')}` : '';
    parts.boards.hidden = !names.length;
    const error = program.error ? String(program.error) : '';
    parts.error.hidden = !error;
    // The interpreter's own messages may already begin with "Error".
    parts.error.textContent = !error || /^error\b/i.test(error) ? error : `Error: ${error}`;
    parts.run.disabled = running || Boolean(linkLost) || parts.run.dataset.busy === 'true';
    parts.stop.disabled = !running || Boolean(linkLost) || parts.stop.dataset.busy === 'true';
    for (const button of [parts.run, parts.stop]) {
      if (linkLost) button.title = 'The relay service cannot be reached: the connection to it was lost';
      else button.removeAttribute('title');
    }
  }

  function updateProgram(program) {
    if (!program || typeof program.name !== 'string') return;
    let entry = programs.get(program.name);
    if (!entry) {
      const built = buildProgramItem(program);
      entry = {data: program, item: built.item, parts: built.parts};
      programs.set(program.name, entry);
      // Kept in name order, as the server lists them.
      const after = [...programs.keys()].sort().find((name) => name > program.name);
      const list = $('programs');
      if (after && programs.get(after).item.parentNode === list) list.insertBefore(built.item, programs.get(after).item);
      else list.append(built.item);
    }
    entry.data = program;
    renderProgram(entry);
    $('programs-empty').hidden = programs.size > 0;
  }

  async function programRequest(name, action, button) {
    button.dataset.busy = 'true';
    button.disabled = true;
    try {
      updateProgram(await api('POST', `programs/${segment(name)}/${action}`));
    } catch (e) {
      // Said as what did not happen: the program did not run (or stop).
      if (e.status !== 401) showError(`Could not ${action} ${name}: ${apiWords(e.message)}`);
    } finally {
      delete button.dataset.busy;
      const entry = programs.get(name);
      if (entry) renderProgram(entry);
      else button.disabled = false;
    }
  }

  // ---- Whole lists ----------------------------------------------------

  // After (re)connecting: drop what the server no longer has and put the rest
  // in its order. States already shown came from the stream and are as new.
  async function reconcile() {
    try {
      const [boardList, programList] = await Promise.all([api('GET', 'boards'), api('GET', 'programs')]);
      const boardNames = new Set();
      const order = [];
      for (const board of boardList.boards || []) {
        boardNames.add(board.name);
        if (!boards.has(board.name)) updateBoard(board);
        order.push(boards.get(board.name).card);
      }
      // Moving a card would take the focus off a switch in it: only when the
      // order really changed.
      const shown = [...$('boards').children].filter((card) => order.includes(card));
      if (shown.some((card, k) => card !== order[k])) $('boards').append(...order);
      for (const [name, entry] of boards) {
        if (!boardNames.has(name)) {
          entry.card.remove();
          boards.delete(name);
        }
      }
      renderJump();
      const programNames = new Set();
      for (const program of programList.programs || []) {
        programNames.add(program.name);
        if (!programs.has(program.name)) updateProgram(program);
      }
      for (const [name, entry] of programs) {
        if (!programNames.has(name)) {
          entry.item.remove();
          programs.delete(name);
        }
      }
      showEmptyTexts();
    } catch (e) {
      if (e.status !== 401) showError(`Reading the boards and programs: ${apiWords(e.message)}`);
    }
  }

  function showEmptyTexts() {
    $('boards-empty').textContent = 'The bench has no boards.';
    $('programs-empty').textContent = 'No programs in the programs directory.';
    $('boards-empty').hidden = boards.size > 0;
    $('programs-empty').hidden = programs.size > 0;
  }

  // ---- The event stream -----------------------------------------------

  function stopStream() {
    window.clearTimeout(retryTimer);
    retryTimer = 0;
    if (stream) {
      const open = stream;
      stream = null;
      open.abort();
    }
  }

  // The page's controls follow the link: lost, every board says so and
  // nothing can be switched; back, they show the boards as they are.
  function setLinkLost(reason) {
    if (linkLost === reason) return;
    linkLost = reason;
    for (const entry of boards.values()) renderBoard(entry);
    for (const entry of programs.values()) renderProgram(entry);
  }

  function scheduleRetry(reason) {
    window.clearTimeout(retryTimer);
    const wait = retryMs;
    retryMs = Math.min(retryMs * 2, RETRY_MAX_MS);
    if (everConnected) {
      setLinkLost(reason.charAt(0).toLowerCase() + reason.slice(1));
      setLink('down', `Connection lost: ${reason}; trying again in ${Math.round(wait / 1000)} s`);
    } else {
      setLink('down', `${reason}; trying again in ${Math.round(wait / 1000)} s`);
    }
    retryTimer = window.setTimeout(connect, wait + Math.floor(Math.random() * 250));
  }

  function dispatch(block) {
    let type = 'message';
    const data = [];
    for (const line of block.split('\n')) {
      if (!line || line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'event') type = value;
      else if (field === 'data') data.push(value);
    }
    if (!data.length) return;
    let payload;
    try {
      payload = JSON.parse(data.join('\n'));
    } catch (e) {
      return;
    }
    if (type === 'board') updateBoard(payload);
    else if (type === 'program') updateProgram(payload);
  }

  async function readStream(body, controller) {
    const reader = body.pipeThrough(new TextDecoderStream()).getReader();
    let watchdog = 0;
    const kick = () => {
      window.clearTimeout(watchdog);
      watchdog = window.setTimeout(() => {
        controller.silent = true;
        controller.abort();
      }, STREAM_SILENCE_MS);
    };
    kick();
    let buffer = '';
    try {
      for (;;) {
        const {value, done} = await reader.read();
        if (done) break;
        kick();
        buffer += value;
        // Lines may end in CR LF or CR too; a CR at the very end may be the
        // first half of a CR LF still on its way.
        const keep = buffer.endsWith('\r') ? '\r' : '';
        buffer = buffer.slice(0, buffer.length - keep.length).replace(/\r\n?/g, '\n') + keep;
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          dispatch(buffer.slice(0, end));
          buffer = buffer.slice(end + 2);
        }
      }
    } finally {
      window.clearTimeout(watchdog);
    }
  }

  async function connect() {
    stopStream();
    const controller = new AbortController();
    stream = controller;
    setLink('connecting', everConnected ? 'Reconnecting…' : 'Connecting…');
    let response;
    try {
      response = await fetch(API + 'events', {
        headers: requestHeaders({Accept: 'text/event-stream'}),
        cache: 'no-store',
        credentials: 'omit',
        signal: controller.signal,
      });
    } catch (e) {
      if (stream === controller) scheduleRetry('The relay service cannot be reached');
      return;
    }
    if (stream !== controller) return;
    if (response.status === 401) {
      askForToken(token ? 'The token was refused. Enter a valid one.' : 'This relay service needs an access token.');
      return;
    }
    if (!response.ok || !response.body) {
      const text = await errorText(response);
      if (stream === controller) scheduleRetry(`Live updates failed: ${text}`);
      return;
    }
    everConnected = true;
    retryMs = RETRY_FIRST_MS;
    $('token-panel').hidden = true;
    $('forget-token').hidden = !token;
    setLink('live', 'Live');
    setLinkLost('');
    reconcile();
    try {
      await readStream(response.body, controller);
    } catch (e) {
      // Dropped or aborted; which one is told below.
    }
    if (stream === controller) {
      scheduleRetry(controller.silent ? `The relay service sent nothing for ${STREAM_SILENCE_MS / 1000} s`
                                      : 'Live updates stopped');
    }
  }

  function start() {
    setUpToken();
    setUpPulse();
    $('boards-empty').textContent = 'Loading…';
    $('programs-empty').textContent = 'Loading…';
    connect();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
