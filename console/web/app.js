'use strict';
// Every text from the server (peer names, file names, log lines) goes in
// with textContent, never as markup.
const $ = id => document.getElementById(id);
function el(tag, text, cls, attrs) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = text;
  if (cls) e.className = cls;
  for (const k in attrs || {}) e.setAttribute(k, attrs[k]);
  return e;
}
function button(label, onclick, cls, title) {
  const b = el('button', label, cls, {type: 'button'});
  if (title) b.title = title;
  b.onclick = onclick;
  return b;
}
function cell(label, content, cls) {
  const td = el('td', typeof content === 'string' ? content : undefined, cls, {'data-label': label});
  if (content instanceof Node) td.append(content);
  return td;
}
function bytes(n) {
  const u = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < u.length - 1) { n /= 1024; i++; }
  return (i ? n.toFixed(1) : n) + ' ' + u[i];
}
const rate = n => bytes(n) + '/s';
const plural = (n, word) => n + ' ' + word + (n === 1 ? '' : 's');
function ago(s) {
  if (s < 60) return s + ' s';
  if (s < 3600) return Math.floor(s / 60) + ' min';
  if (s < 86400) return Math.floor(s / 3600) + ' h ' + Math.floor(s % 3600 / 60) + ' min';
  return Math.floor(s / 86400) + ' d ' + Math.floor(s % 86400 / 3600) + ' h';
}
const when = t => t ? new Date(t * 1000).toLocaleString() : '–';
const utc = t => new Date(t * 1000).toISOString().replace('T', ' ').slice(0, 19);
function dl(target, pairs) {
  target.replaceChildren(...pairs.flatMap(([k, v]) => [el('dt', k), el('dd', String(v))]));
}
// Redraws only what changed, so a click never lands on a row being replaced.
function changed(target, data) {
  const sig = JSON.stringify(data);
  if (target.dataset.sig === sig) return false;
  target.dataset.sig = sig;
  return true;
}
const MEDIA = {mp3: 'audio', ogg: 'audio', oga: 'audio', opus: 'audio', flac: 'audio', wav: 'audio', m4a: 'audio',
               aac: 'audio', mp4: 'video', m4v: 'video', webm: 'video', ogv: 'video', jpg: 'image', jpeg: 'image',
               png: 'image', gif: 'image', webp: 'image', avif: 'image', bmp: 'image'};
const mediaOf = name => MEDIA[(name.match(/\.([^./]+)$/) || [])[1]?.toLowerCase()];

// ---- The token: in this tab's storage (scoped to this origin and port),
// never in a cookie. #token=... (or ?token=...) hands it over once.
let token = sessionStorage.getItem('kesta_token') || '';
function tokenFromAddress() {
  const given = (location.hash.match(/[#&?]token=([0-9A-Fa-f]{32})/) ||
                 location.search.match(/[?&]token=([0-9A-Fa-f]{32})/) || [])[1];
  if (!given) return false;
  token = given;
  sessionStorage.setItem('kesta_token', token);
  history.replaceState(null, '', location.pathname + location.hash.replace(/[#&?]?token=[0-9A-Fa-f]{32}/, ''));
  return true;
}
tokenFromAddress();
function askToken(message) {
  running = false;
  $('app').hidden = true;
  $('token-form').hidden = false;
  $('token-error').hidden = !message;
  $('token-error').textContent = message || '';
  $('token').focus();
}
$('token-form').addEventListener('submit', ev => {
  ev.preventDefault();
  token = $('token').value.trim();
  sessionStorage.setItem('kesta_token', token);
  $('token').value = '';
  start();
});
class Refused extends Error {}
async function api(method, path, body) {
  const r = await fetch(path, {method, cache: 'no-store',
      headers: Object.assign({'Authorization': 'Bearer ' + token}, body ? {'Content-Type': 'application/json'} : {}),
      body: body ? JSON.stringify(body) : undefined});
  if (r.status === 401) {
    sessionStorage.removeItem('kesta_token');
    askToken('That token was not accepted: check the webtoken value in the server\'s profile.');
    throw new Refused('the token was not accepted');
  }
  const j = await r.json().catch(() => ({}));
  if (!r.ok) throw new Error(j.error || ('HTTP ' + r.status));
  return j;
}
const get = path => api('GET', path);
// An error beside the control that caused it; cleared by the next success.
function report(target, e) { $(target).textContent = e ? e.message : ''; }

// ---- Tabs: the tab and its query live in the address (#/search?q=...),
// so reload and back work.
const TABS = ['status', 'search', 'browse', 'fetches', 'nodes', 'chat'];
let current = 'status';
function route() {
  const m = location.hash.match(/^#\/([a-z]+)(?:\?(.*))?$/);
  const tab = m && TABS.includes(m[1]) ? m[1] : 'status';
  const q = new URLSearchParams(m && m[2] || '');
  current = tab;
  for (const a of document.querySelectorAll('#tabs a')) {
    if (a.dataset.tab === tab) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
  }
  for (const t of document.querySelectorAll('.tab')) t.hidden = t.id !== 'tab-' + tab;
  // s= sets how long replies are taken (seconds), for a link that wants it.
  const seconds = Math.min(120, Number(q.get('s')) || 0) || undefined;
  if (tab === 'search' && q.get('q') && q.get('q') !== lastSearch) {
    $('search-terms').value = q.get('q');
    runSearch(q.get('q'), seconds);
  }
  if (tab === 'browse' && q.get('path') && q.get('path') !== lastBrowse) browse(q.get('path'), seconds);
  refresh(true, true);
}
const go = (tab, query) => { location.hash = '#/' + tab + (query ? '?' + new URLSearchParams(query) : ''); };
window.addEventListener('hashchange', () => {
  if (tokenFromAddress()) start();
  route();
});

// ---- Status ----
function drawRates(points) {
  const c = $('rates'), g = c.getContext('2d');
  const w = c.width = c.clientWidth || 900, h = c.height;
  g.clearRect(0, 0, w, h);
  if (points.length < 2) return;
  const t0 = points[points.length - 1][0] - 300;
  let max = 1024;
  for (const p of points) max = Math.max(max, p[1], p[2]);
  const muted = getComputedStyle(document.body).getPropertyValue('--muted');
  g.strokeStyle = getComputedStyle(document.body).getPropertyValue('--line'); g.fillStyle = muted;
  g.font = '11px sans-serif';
  for (let i = 0; i <= 4; i++) {
    const y = h - 12 - (h - 24) * i / 4;
    g.beginPath(); g.moveTo(0, y); g.lineTo(w, y); g.stroke();
    g.fillText(rate(Math.round(max * i / 4)), 4, y - 2);
  }
  const css = getComputedStyle(document.body);
  for (const [k, color] of [[1, css.getPropertyValue('--in')], [2, css.getPropertyValue('--out')]]) {
    g.strokeStyle = color; g.lineWidth = 2; g.beginPath();
    points.forEach((p, i) => {
      const x = Math.max(0, (p[0] - t0) / 300) * w, y = h - 12 - (h - 24) * p[k] / max;
      i ? g.lineTo(x, y) : g.moveTo(x, y);
    });
    g.stroke();
  }
}
function transferRow(kind, t) {
  const tr = el('tr', undefined, 'transfer');
  const bar = el('progress', undefined, 'xfer', {'aria-label': 'progress of ' + t.file});
  bar.max = t.total || 1;
  bar.value = t.total ? t.done : 0;
  const pct = t.total ? Math.floor(t.done * 100 / t.total) + '%' : '?';
  tr.append(cell('Way', kind), cell('File', t.file), cell('Peer', t.peer || '–'), cell('Progress', bar),
            cell('Done', pct + ' (' + bytes(t.done) + ' of ' + (t.total ? bytes(t.total) : '?') + ')'),
            cell('Rate', rate(t.rate)), cell('State', t.state));
  return tr;
}
function show(s) {
  const n = s.node;
  $('nick').textContent = n.nick;
  ownNick = n.nick;
  $('node-line').textContent = 'client id ' + n.client_id + ' · up ' + ago(n.uptime) +
      ' · port ' + (n.listen_port || 'none') + ' · address ' + (n.external_address || 'unknown') + ' · ' + n.version;
  $('state').textContent = 'updated ' + new Date().toLocaleTimeString();
  $('state').className = '';
  $('c-links').textContent = s.links.length;
  $('c-pending').textContent = s.pending.length;
  $('c-files').textContent = s.share.files;
  $('c-up').textContent = s.uploads.length;
  $('c-down').textContent = s.downloads.length;
  $('c-in').textContent = bytes(s.counters.bytes_in);
  $('c-out').textContent = bytes(s.counters.bytes_out);
  document.querySelector('#links tbody').replaceChildren(...s.links.map(l => {
    const tr = el('tr', undefined, 'link');
    const q = el('progress', undefined, '', {'aria-label': 'queue of ' + l.peer});
    q.max = l.queue_capacity || 1; q.value = l.queue_fill;
    tr.append(cell('Peer', l.peer, 'peer'), cell('Address', l.address), cell('Dir.', l.direction),
              cell('Since', ago(n.now - l.since)), cell('In', rate(l.rate_in)), cell('Out', rate(l.rate_out)),
              cell('Received', bytes(l.bytes_in)), cell('Sent', bytes(l.bytes_out)), cell('Queue', q));
    return tr;
  }));
  $('no-links').hidden = s.links.length > 0;
  $('pending-line').textContent = s.pending.length ? s.pending.length + ' pending: ' +
      s.pending.map(p => p.address + ' (' + p.direction + ', stage ' + p.stage + ')').join(', ') : '';
  const last = s.rates[s.rates.length - 1];
  $('rate-now').textContent = last ? 'now: in ' + rate(last[1]) + ', out ' + rate(last[2]) : '';
  drawRates(s.rates);
  const list = s.uploads.map(t => transferRow('↑ upload', t)).concat(s.downloads.map(t => transferRow('↓ download', t)));
  document.querySelector('#transfers tbody').replaceChildren(...list);
  $('no-transfers').hidden = list.length > 0;
  const sh = s.share;
  dl($('share'), [['sharing', sh.sharing ? 'yes' : 'no'], ['files', sh.files], ['size', bytes(sh.bytes)],
                  ['scan', sh.scan === 'running' ? 'running (' + sh.scan_found + ' found)' :
                           sh.scan === 'finished' ? 'finished ' + when(sh.finished_at) : 'none yet']]);
  const c = s.counters, sum = o => Object.values(o).reduce((a, b) => a + b, 0);
  const nonzero = o => Object.entries(o).filter(([, v]) => v).map(([k, v]) => k + ' ' + v).join(', ') || 'none';
  dl($('counters'), [['links admitted', c.links_admitted], ['links refused', sum(c.links_refused) + ' (' + nonzero(c.links_refused) + ')'],
                     ['messages received', sum(c.messages_received) + ' (' + nonzero(c.messages_received) + ')'],
                     ['relayed', c.messages_relayed], ['dropped', sum(c.messages_dropped) + ' (' + nonzero(c.messages_dropped) + ')']]);
  const log = $('log');
  const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  log.replaceChildren(...s.log.map(e => el('div', e.text, 'lvl' + e.level)));
  if (atEnd) log.scrollTop = log.scrollHeight;
}
let ownNick = '';
async function refreshStatus() {
  try {
    show(await get('/api/status'));
  } catch (e) {
    if (e instanceof Refused) return;
    $('state').textContent = 'no answer from the server (' + e.message + ')';
    $('state').className = 'bad';
  }
}

// ---- Files to the person's computer: a link signed for one file ----
async function fileLink(file) {
  return (await api('POST', '/api/links', {file})).url;
}
async function saveFile(file, errorTarget) {
  try {
    const a = el('a', undefined, '', {href: await fileLink(file), download: ''});
    document.body.append(a);
    a.click();
    a.remove();
    report(errorTarget);
  } catch (e) { report(errorTarget, e); }
}
async function playFile(file, name, target, errorTarget) {
  try {
    const kind = mediaOf(name), url = (await fileLink(file)) + '&view=1';
    const m = kind === 'image' ? el('img', undefined, '', {src: url, alt: name}) :
              el(kind, undefined, '', {src: url, controls: '', autoplay: '', 'aria-label': name});
    const box = $(target);
    box.replaceChildren(el('h3', name), m, button('Close', () => box.replaceChildren()));
    report(errorTarget);
  } catch (e) { report(errorTarget, e); }
}
function fileButtons(file, name, player, errorTarget) {
  const out = [button('Save', () => saveFile(file, errorTarget), 'save', 'save ' + name + ' to this computer')];
  const kind = mediaOf(name);
  if (kind) out.push(button(kind === 'image' ? 'View' : 'Play', () => playFile(file, name, player, errorTarget),
                            'play', (kind === 'image' ? 'show ' : 'play ') + name));
  return out;
}

// ---- Search and browse ----
let lastSearch = '', lastBrowse = '';
async function fetchFile(node, item, errorTarget) {
  try {
    await api('POST', '/api/downloads', {node: node.client_id, id: item.id, name: item.name});
    report(errorTarget);
    refresh(false, true);
  } catch (e) { report(errorTarget, e); }
}
function offerFile(item) {
  const p = $('push-path');
  p.value = item.name;
  p.dataset.fileId = item.id;
  go('fetches');
  $('push-to').focus();
}
// One table per answering node, sortable by name, size and time.
function resultTables(target, search, onEntry) {
  const keep = {};
  for (const t of target.querySelectorAll('.result-node')) keep[t.dataset.node] = t.sort;
  const state = target.id === 'search-results' ? 'search-state' : 'browse-state';
  const nodes = search.nodes.slice().sort((a, b) => (b.own ? 1 : 0) - (a.own ? 1 : 0));
  target.replaceChildren(...nodes.map(node => {
    const box = el('section', undefined, 'result-node');
    box.dataset.node = node.client_id;
    box.sort = keep[node.client_id] || {key: null, up: true};
    const h = el('h3');
    if (node.own) h.append(el('span', 'this server', 'own'), ' (' + node.nick + ')');
    else h.append(el('span', node.nick || '?', 'nick', {title: 'client id ' + node.client_id}), ' · speed ' + node.speed);
    h.append(' · ' + plural(node.results.length, 'result'));
    box.append(h);
    const table = el('table', undefined, 'cards-narrow'), head = el('tr'), body = el('tbody');
    const cols = [['name', 'Name'], ['size', 'Size'], ['mtime', 'Time (UTC)'], [null, 'Media'], [null, 'Actions']];
    const player = el('div', undefined, 'player');
    player.id = 'player-' + target.id + '-' + node.client_id;
    const draw = () => {
      const rows = node.results.slice();
      const k = box.sort.key;
      if (k) rows.sort((a, b) => {
        const x = k === 'name' ? a.name.toLowerCase() : (a[k] || 0), y = k === 'name' ? b.name.toLowerCase() : (b[k] || 0);
        return (x < y ? -1 : x > y ? 1 : 0) * (box.sort.up ? 1 : -1);
      });
      body.replaceChildren(...rows.map(r => {
        const tr = el('tr', undefined, 'result');
        const acts = cell('Actions', undefined, 'acts');
        let name;
        if (r.id < 0) {
          name = button(r.name, () => onEntry && onEntry(node, r), 'link', 'open ' + r.name);
          tr.append(cell('Name', name, 'name'), cell('Size', r.files + ' files, ' + r.mib + ' MiB'));
        } else if (node.own) {
          name = button(r.name, () => saveFile('share/' + r.id, state), 'link', 'save ' + r.name);
          acts.append(...fileButtons('share/' + r.id, r.name, player.id, state),
                      button('Offer', () => offerFile(r), 'offer', 'offer ' + r.name + ' to a node'));
          tr.append(cell('Name', name, 'name'), cell('Size', bytes(r.size)));
        } else {
          name = button(r.name, () => fetchFile(node, r, state), 'link', 'fetch ' + r.name);
          acts.append(button('Fetch', () => fetchFile(node, r, state), 'fetch', 'fetch ' + r.name));
          tr.append(cell('Name', name, 'name'), cell('Size', bytes(r.size)));
        }
        tr.append(cell('Time (UTC)', utc(r.mtime)), cell('Media', r.meta || '–'), acts);
        return tr;
      }));
      head.querySelectorAll('th').forEach((th, i) => {
        const key = cols[i][0];
        if (key && key === k) th.setAttribute('aria-sort', box.sort.up ? 'ascending' : 'descending');
        else th.removeAttribute('aria-sort');
      });
    };
    for (const [key, label] of cols) {
      const th = el('th');
      if (key) {
        th.dataset.key = key;
        th.append(button(label, () => { box.sort = {key, up: box.sort.key === key ? !box.sort.up : true}; draw(); },
                         'sort', 'sort by ' + label.toLowerCase()));
      } else {
        th.textContent = label;
      }
      head.append(th);
    }
    const thead = el('thead'); thead.append(head);
    table.append(thead, body);
    box.append(table, player);
    draw();
    return box;
  }));
}
// What a search says of itself: while open, what came so far; once
// closed, the total, or that nothing came.
function searchText(s) {
  const n = s.nodes.reduce((a, x) => a + x.results.length, 0);
  const found = plural(n, 'result') + ' from ' + plural(s.nodes.length, 'node');
  if (s.open) return 'searching… ' + found;
  return n ? found : 'No results';
}
// Follows a search while it is open: results appear as the replies come.
async function follow(id, target, state, onEntry, emptyText) {
  const started = Date.now();
  for (let i = 0; i < 2000; i++) {
    let s;
    try { s = await get('/api/searches/' + id); } catch (e) { state.textContent = 'refused: ' + e.message; return; }
    if (target.dataset.search !== String(id)) return;  // a newer search took over
    if (changed(target, s.nodes)) resultTables(target, s, onEntry);
    state.textContent = searchText(s);
    if (!s.open) {
      if (!s.nodes.length) target.replaceChildren(el('p', emptyText, 'empty'));
      return;
    }
    // Quick while the first replies come in, calmer after.
    await new Promise(r => setTimeout(r, Date.now() - started < 2000 ? 40 : 250));
  }
}
async function runSearch(terms, seconds) {
  lastSearch = terms;
  const target = $('search-results'), state = $('search-state');
  state.textContent = 'searching…';
  try {
    const {id} = await api('POST', '/api/searches', {terms, seconds: seconds || 10});
    target.dataset.search = String(id);
    target.dataset.sig = '';
    target.replaceChildren();
    follow(id, target, state, (node, r) => go('browse', {path: browsePath('/', r)}),
           'Nothing matched "' + terms + '": try fewer or shorter words.');
  } catch (e) { state.textContent = 'refused: ' + e.message; }
}
$('search-form').addEventListener('submit', ev => {
  ev.preventDefault();
  const terms = $('search-terms').value.trim();
  if (!terms) return;
  // A new search also when the words are the same as the last one's.
  lastSearch = '';
  go('search', {q: terms});
  if (current === 'search' && lastSearch !== terms) runSearch(terms);
});
function browsePath(path, r) {
  const base = path.endsWith('/') ? path : path + '/';
  const slash = r.name.endsWith('/') ? '' : '/';
  return r.name.startsWith('/') ? r.name + slash : base + r.name + slash;
}
async function browse(path, seconds) {
  lastBrowse = path;
  $('browse-path').value = path;
  const target = $('browse-results'), state = $('browse-state');
  state.textContent = 'asking…';
  try {
    const {id} = await api('POST', '/api/browse', {path, seconds: seconds || 5});
    target.dataset.search = String(id);
    target.dataset.sig = '';
    target.replaceChildren();
    follow(id, target, state, (node, r) => go('browse', {path: browsePath(path, r)}),
           'Nothing is listed under ' + path + ': browse "/" to see the nodes.');
  } catch (e) { state.textContent = 'refused: ' + e.message; }
}
$('browse-form').addEventListener('submit', ev => {
  ev.preventDefault();
  const path = $('browse-path').value.trim() || '/';
  lastBrowse = '';
  go('browse', {path});
  if (lastBrowse !== path) browse(path);
});
$('browse-up').addEventListener('click', () => go('browse', {path: $('browse-path').value.replace(/[^/]*\/?$/, '') || '/'}));

// ---- Transfers ----
function timeLeft(d) {
  if (d.state !== 'running' || !d.rate || !d.total) return '–';
  return ago(Math.ceil((d.total - d.done) / d.rate));
}
function fetchRate(d) {
  if (d.state === 'done') return d.average_rate ? rate(d.average_rate) + ' average' : '–';
  return ['running', 'verifying'].includes(d.state) ? rate(d.rate) : '–';
}
async function refreshFetches() {
  let list;
  try { list = await get('/api/downloads'); } catch (e) { return; }
  const tbody = document.querySelector('#fetches tbody');
  if (!changed(tbody, list)) return;
  const rows = list.slice().reverse().map(d => {
    const tr = el('tr', undefined, 'fetch-row');
    tr.dataset.id = d.id;
    tr.dataset.state = d.state;
    const bar = el('progress', undefined, 'fetch-bar', {'aria-label': 'progress of ' + d.name});
    bar.max = d.total || 1; bar.value = d.total ? d.done : 0;
    const pct = d.total ? Math.floor(d.done * 100 / d.total) + '%' : '?';
    let sha = d.sha1 ? d.sha1 : '–', cls = '';
    if (d.state === 'done' && d.sha1_verified) { sha = '✓ ' + d.sha1 + ' verified'; cls = 'ok-sha'; }
    if (d.reason === 'SHA mismatch') { sha = '✗ ' + d.sha1 + ' differs'; cls = 'bad-sha'; }
    const acts = cell('Actions', undefined, 'acts');
    if (['queued', 'running', 'verifying'].includes(d.state)) {
      acts.append(button('Cancel', () => api('DELETE', '/api/downloads/' + d.id)
          .then(() => { report('fetch-error'); refresh(false, true); }).catch(e => report('fetch-error', e)), 'cancel'));
    }
    if (d.state === 'done' || d.state === 'already here') acts.append(...fileButtons('fetch/' + d.id, d.name, 'player', 'fetch-error'));
    const from = el('span', d.nick || d.node.slice(0, 8) + '…', '', {title: 'client id ' + d.node});
    const done = d.state === 'already here' ? 'already here' :
                 d.total ? pct + ' of ' + bytes(d.total) : (d.state === 'queued' ? 'waiting for a slot' : '?');
    tr.append(cell('File', d.name), cell('From', from), cell('Progress', bar), cell('Done', done),
              cell('Rate', fetchRate(d)), cell('Time left', timeLeft(d)),
              cell('State', d.state + (d.reason ? ': ' + d.reason : ''), 'state'), cell('SHA-1', sha, 'sha ' + cls), acts);
    return tr;
  });
  tbody.replaceChildren(...rows);
  $('no-fetches').hidden = rows.length > 0;
  $('fetches').hidden = rows.length === 0;
}
$('clear-finished').addEventListener('click', () => api('POST', '/api/downloads/clear')
    .then(() => { report('fetch-error'); setTimeout(() => refresh(false, true), 100); })
    .catch(e => report('fetch-error', e)));
async function refreshPushes() {
  let pushes;
  try { pushes = await get('/api/pushes'); } catch (e) { return; }
  const tbody = document.querySelector('#pushes tbody');
  if (!changed(tbody, pushes)) return;
  tbody.replaceChildren(...pushes.slice().reverse().map(p => {
    const tr = el('tr', undefined, 'push-row');
    tr.dataset.state = p.state;
    const bar = el('progress', undefined, '', {'aria-label': 'progress of the offer of ' + p.path});
    bar.max = p.size || 1; bar.value = p.done || 0;
    tr.append(cell('File', p.path), cell('To', p.to), cell('Progress', bar), cell('State', p.state, 'state'));
    return tr;
  }));
  $('no-pushes').hidden = pushes.length > 0;
  $('pushes').hidden = pushes.length === 0;
}
$('push-path').addEventListener('input', () => { delete $('push-path').dataset.fileId; });
$('push-form').addEventListener('submit', async ev => {
  ev.preventDefault();
  const p = $('push-path'), to = $('push-to').value.trim();
  const body = p.dataset.fileId !== undefined ? {file_id: Number(p.dataset.fileId), to} : {path: p.value.trim(), to};
  try {
    await api('POST', '/api/pushes', body);
    report('push-error');
    setTimeout(() => refresh(false, true), 200);
  } catch (e) { report('push-error', e); }
});

// ---- Files from this computer: sent in pieces of the size the server names
// (within its body limit for a request with the token), a few at a time ----
let uploadInfo = null;
async function refreshUploads() {
  if (uploadInfo) return;
  try { uploadInfo = await get('/api/uploads'); } catch (e) { return; }
  $('uploads-off').hidden = uploadInfo.enabled;
  $('upload-form').hidden = !uploadInfo.enabled;
}
async function uploadFile(file) {
  const bar = $('upload-bar'), state = $('upload-state');
  report('upload-error');
  try {
    const up = await api('POST', '/api/uploads', {name: file.name, size: file.size});
    const pieces = Math.ceil(file.size / up.piece);
    let next = 0, sent = 0, name = up.name, complete = up.complete;
    bar.hidden = false; bar.max = file.size || 1; bar.value = 0;
    state.textContent = 'sending ' + file.name + '…';
    // The file is read in blocks of many pieces: a read per piece costs
    // the browser more than sending it.
    const PER_BLOCK = 64, blocks = new Map();
    const block = b => {
      if (!blocks.has(b)) {
        blocks.set(b, {left: Math.min(PER_BLOCK, pieces - b * PER_BLOCK),
                       data: file.slice(b * PER_BLOCK * up.piece, (b + 1) * PER_BLOCK * up.piece).arrayBuffer()});
      }
      return blocks.get(b);
    };
    const worker = async () => {
      while (next < pieces) {
        const i = next++, at = i * up.piece, b = Math.floor(i / PER_BLOCK), blk = block(b);
        const start = (i % PER_BLOCK) * up.piece;
        const body = new Uint8Array(await blk.data, start, Math.min(file.size - at, up.piece));
        if (--blk.left === 0) blocks.delete(b);
        const r = await fetch('/api/uploads/' + up.id + '?offset=' + at, {method: 'PUT', body,
            headers: {'Authorization': 'Bearer ' + token, 'Content-Type': 'application/octet-stream'}});
        const j = await r.json().catch(() => ({}));
        if (!r.ok) throw new Error(j.error || ('HTTP ' + r.status));
        sent += body.length;
        bar.value = sent;
        if (j.complete) { complete = true; name = j.name; }
      }
    };
    await Promise.all([worker(), worker(), worker()]);
    if (!complete) throw new Error('the server did not take the whole file');
    state.replaceChildren(name + ' is stored and shared after the rescan. ',
                          button('Find it', () => go('search', {q: name.replace(/\.[^.]*$/, ''), s: 1}), 'link'),
                          ' to offer it.');
  } catch (e) {
    state.textContent = '';
    report('upload-error', e);
  }
  $('upload-file').value = '';
}
$('upload-file').addEventListener('change', () => { if ($('upload-file').files[0]) uploadFile($('upload-file').files[0]); });
$('upload-box').addEventListener('dragover', ev => { if (uploadInfo && uploadInfo.enabled) ev.preventDefault(); });
$('upload-box').addEventListener('drop', ev => {
  ev.preventDefault();
  if (uploadInfo && uploadInfo.enabled && ev.dataTransfer.files[0]) uploadFile(ev.dataTransfer.files[0]);
});

// ---- Nodes and chat ----
async function refreshNodes() {
  let list;
  try { list = await get('/api/nodes'); } catch (e) { return; }
  if (!changed($('nodes'), list.map(k => [k.nick, k.client_id, k.address, k.port, k.speed, Math.floor(k.seconds_ago / 10)]))) return;
  document.querySelector('#nodes tbody').replaceChildren(...list.map(k => {
    const tr = el('tr', undefined, 'node');
    const acts = cell('Actions', undefined, 'acts');
    const b = button('Browse', () => go('browse', {path: '/' + k.nick + '/'}), '', 'browse ' + (k.nick || 'this node'));
    const c = button('Chat', () => { go('chat'); $('chat-to').value = k.nick; $('chat-text').focus(); }, '',
                     'chat with ' + (k.nick || 'this node'));
    b.disabled = c.disabled = !k.nick;
    acts.append(b, c);
    tr.append(cell('Nick', k.nick || '?', 'nick'), cell('Client id', k.client_id || '–'),
              cell('Address', k.address ? k.address + ':' + k.port : (k.port ? 'port ' + k.port : '–')),
              cell('Speed', String(k.speed || '–')), cell('Last seen', ago(k.seconds_ago) + ' ago'), acts);
    return tr;
  }));
  $('no-nodes').hidden = list.length > 0;
  $('nodes').hidden = list.length === 0;
  $('chat-nicks').replaceChildren(...list.filter(k => k.nick).map(k => el('option', undefined, '', {value: k.nick})));
}
async function refreshChat() {
  let lines;
  try { lines = await get('/api/chat'); } catch (e) { return; }
  const log = $('chat-log');
  if (!changed(log, lines)) return;
  if (!lines.length) return log.replaceChildren(el('p', 'No lines yet: pick a nick (Nodes lists them) and write.', 'empty'));
  // One panel per node, the newest conversation first.
  const peers = [];
  for (const l of lines) {
    const key = l.peer.toLowerCase();
    let p = peers.find(x => x.key === key);
    if (!p) peers.push(p = {key, nick: l.peer, lines: []});
    p.lines.push(l);
  }
  peers.sort((a, b) => b.lines[b.lines.length - 1].time - a.lines[a.lines.length - 1].time);
  log.replaceChildren(...peers.map(p => {
    const box = el('section', undefined, 'chat-peer');
    box.dataset.peer = p.nick;
    const h = el('h3');
    h.append(button(p.nick, () => { $('chat-to').value = p.nick; $('chat-text').focus(); }, 'link', 'write to ' + p.nick));
    box.append(h, ...p.lines.map(l => {
      const d = el('div', undefined, l.outgoing ? 'out' : 'in');
      d.append(el('time', new Date(l.time * 1000).toLocaleTimeString()),
               el('span', (l.outgoing ? '→ ' : '← ') + l.peer + ': ' + l.text, 'line'));
      return d;
    }));
    return box;
  }));
}
async function sendChat(whois) {
  const to = $('chat-to').value.trim(), text = $('chat-text').value;
  if (!to) return report('chat-error', new Error('Who to: give a nick (Nodes lists them).'));
  if (!whois && !text) return;
  try {
    await api('POST', whois ? '/api/whois' : '/api/chat', whois ? {to} : {to, text});
    if (!whois) $('chat-text').value = '';
    report('chat-error');
    setTimeout(() => refresh(false, true), 200);
  } catch (e) { report('chat-error', e); }
}
$('chat-form').addEventListener('submit', ev => { ev.preventDefault(); sendChat(false); });
$('chat-whois').addEventListener('click', () => sendChat(true));

// ---- Keeping up to date: the server pushes what changed ----
// Reads what the visible tab shows: the status, the client's lists, or both.
let running = false;
async function refresh(status, client) {
  if (!running || document.hidden) return;
  if (status && current === 'status') await refreshStatus();
  if (client) {
    if (current === 'fetches') await Promise.all([refreshFetches(), refreshPushes(), refreshNodes(), refreshUploads()]);
    if (current === 'nodes') await refreshNodes();
    if (current === 'chat') await Promise.all([refreshChat(), refreshNodes()]);
  }
}
// One tab of this browser holds the event stream (GET /api/events) and
// passes each event on to the others: browsers keep few connections per
// server, and every stream holds a server thread.
const channel = 'BroadcastChannel' in window ? new BroadcastChannel('kesta-events') : null;
if (channel) channel.onmessage = m => refresh(m.data.status, m.data.client);
function onEvent(e) {
  if (channel) channel.postMessage(e);
  refresh(e.status, e.client);
}
async function stream() {
  const r = await fetch('/api/events', {cache: 'no-store', headers: {'Authorization': 'Bearer ' + token}});
  if (r.status === 401) { askToken('That token was not accepted: check the webtoken value in the server\'s profile.'); return; }
  if (!r.ok || !r.body) throw new Error('HTTP ' + r.status);
  const reader = r.body.pipeThrough(new TextDecoderStream()).getReader();
  let buf = '';
  while (running) {
    const {value, done} = await reader.read();
    if (done) return;
    buf += value;
    let at;
    while ((at = buf.indexOf('\n\n')) >= 0) {
      const block = buf.slice(0, at);
      buf = buf.slice(at + 2);
      const data = block.split('\n').filter(l => l.startsWith('data:')).map(l => l.slice(5)).join('');
      if (data) onEvent(JSON.parse(data));
    }
  }
  reader.cancel();
}
async function keepStreaming() {
  for (;;) {
    if (!running) { await new Promise(r => setTimeout(r, 1000)); continue; }
    try {
      await stream();
    } catch (e) {
      // Refused (too many streams) or cut off: poll until the next try.
      for (let i = 0; i < 5 && running; i++) { await refresh(true, true); await new Promise(r => setTimeout(r, 2000)); }
    }
    await new Promise(r => setTimeout(r, 1000));
  }
}
function startEvents() {
  if (navigator.locks) navigator.locks.request('kesta-events-' + location.port, () => keepStreaming());
  else keepStreaming();
}
document.addEventListener('visibilitychange', () => { if (!document.hidden) refresh(true, true); });

async function start() {
  if (!token) return askToken('');
  try {
    show(await get('/api/status'));
  } catch (e) {
    if (!(e instanceof Refused)) { $('state').textContent = 'no answer from the server (' + e.message + ')'; }
    if (e instanceof Refused) return;
  }
  $('token-form').hidden = true;
  $('app').hidden = false;
  const first = !running && !started;
  running = true;
  route();
  if (first) { started = true; startEvents(); }
}
let started = false;
start();
