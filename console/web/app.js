'use strict';
// Every text from the server (peer names, file names, log lines) goes in
// with textContent, never as markup.
const $ = id => document.getElementById(id);
function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}
function bytes(n) {
  const u = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < u.length - 1) { n /= 1024; i++; }
  return (i ? n.toFixed(1) : n) + ' ' + u[i];
}
const rate = n => bytes(n) + '/s';
function ago(s) {
  if (s < 60) return s + ' s';
  if (s < 3600) return Math.floor(s / 60) + ' min';
  if (s < 86400) return Math.floor(s / 3600) + ' h ' + Math.floor(s % 3600 / 60) + ' min';
  return Math.floor(s / 86400) + ' d ' + Math.floor(s % 86400 / 3600) + ' h';
}
function when(t) { return t ? new Date(t * 1000).toLocaleString() : '–'; }
function rows(tbody, list, make) {
  tbody.replaceChildren(...list.map(make));
}
function dl(target, pairs) {
  target.replaceChildren(...pairs.flatMap(([k, v]) => [el('dt', k), el('dd', String(v))]));
}

function drawRates(points) {
  const c = $('rates'), g = c.getContext('2d');
  const w = c.width = c.clientWidth || 900, h = c.height;
  g.clearRect(0, 0, w, h);
  if (points.length < 2) return;
  const t0 = points[points.length - 1][0] - 300;
  let max = 1024;
  for (const p of points) max = Math.max(max, p[1], p[2]);
  g.strokeStyle = '#ddd'; g.fillStyle = '#777'; g.font = '11px sans-serif';
  for (let i = 0; i <= 4; i++) {
    const y = h - 12 - (h - 24) * i / 4;
    g.beginPath(); g.moveTo(0, y); g.lineTo(w, y); g.stroke();
    g.fillText(rate(Math.round(max * i / 4)), 4, y - 2);
  }
  for (const [k, color] of [[1, '#1e88e5'], [2, '#e53935']]) {
    g.strokeStyle = color; g.lineWidth = 2; g.beginPath();
    points.forEach((p, i) => {
      const x = Math.max(0, (p[0] - t0) / 300) * w, y = h - 12 - (h - 24) * p[k] / max;
      i ? g.lineTo(x, y) : g.moveTo(x, y);
    });
    g.stroke();
  }
}

function transferRow(kind, t) {
  const tr = el('tr');
  tr.className = 'transfer';
  tr.append(el('td', kind), el('td', t.file), el('td', t.peer || '–'));
  const bar = el('progress');
  bar.className = 'xfer';
  bar.max = t.total || 1;
  bar.value = t.total ? t.done : 0;
  const td = el('td'); td.append(bar); tr.append(td);
  const pct = t.total ? Math.floor(t.done * 100 / t.total) + '%' : '?';
  tr.append(el('td', pct + ' (' + bytes(t.done) + ' of ' + (t.total ? bytes(t.total) : '?') + ')'),
            el('td', rate(t.rate)), el('td', t.state));
  return tr;
}

function show(s) {
  const n = s.node;
  $('nick').textContent = n.nick;
  $('node-line').textContent = 'client id ' + n.client_id + ' · up ' + ago(n.uptime) +
      ' · port ' + (n.listen_port || 'none') + ' · address ' + (n.external_address || 'unknown') + ' · ' + n.version;
  $('state').textContent = 'updated ' + new Date().toLocaleTimeString();
  $('state').className = 'ok';
  $('c-links').textContent = s.links.length;
  $('c-pending').textContent = s.pending.length;
  $('c-files').textContent = s.share.files;
  $('c-up').textContent = s.uploads.length;
  $('c-down').textContent = s.downloads.length;
  $('c-in').textContent = bytes(s.counters.bytes_in);
  $('c-out').textContent = bytes(s.counters.bytes_out);
  rows(document.querySelector('#links tbody'), s.links, l => {
    const tr = el('tr');
    tr.className = 'link';
    const q = el('progress'); q.max = l.queue_capacity || 1; q.value = l.queue_fill;
    const qt = el('td'); qt.append(q);
    tr.append(el('td', l.peer, 'peer'), el('td', l.address), el('td', l.direction), el('td', ago(n.now - l.since)),
              el('td', rate(l.rate_in)), el('td', rate(l.rate_out)), el('td', bytes(l.bytes_in)),
              el('td', bytes(l.bytes_out)), qt);
    return tr;
  });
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

// The token lives in this tab's storage, which is scoped to this origin and
// port; no cookie carries it. A link with #token=... (or ?token=...) hands
// it over once, and the address loses it at once.
let token = sessionStorage.getItem('kesta_token') || '';
function tokenFromAddress() {
  const given = (location.hash.match(/[#&]token=([0-9A-Fa-f]{32})/) || location.search.match(/[?&]token=([0-9A-Fa-f]{32})/) || [])[1];
  if (!given) return false;
  token = given;
  sessionStorage.setItem('kesta_token', token);
  history.replaceState(null, '', location.pathname);
  return true;
}
tokenFromAddress();
window.addEventListener('hashchange', () => { if (tokenFromAddress()) start(); });
function askToken(message) {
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
const authHeaders = () => ({'Authorization': 'Bearer ' + token});
let polling = false;

async function poll() {
  try {
    const r = await fetch('/api/status', {cache: 'no-store', headers: authHeaders()});
    if (r.status === 401) {
      polling = false;
      sessionStorage.removeItem('kesta_token');
      askToken('That token was not accepted: check the webtoken value in the server\'s profile.');
      return;
    }
    if (!r.ok) throw new Error('HTTP ' + r.status);
    $('token-form').hidden = true;
    $('app').hidden = false;
    show(await r.json());
  } catch (e) {
    $('state').textContent = 'no answer from the server (' + e.message + ')';
    $('state').className = 'bad';
  }
  setTimeout(poll, 1000);
}
function start() {
  if (!token) return askToken('');
  if (!polling) { polling = true; poll(); clientPoll(); }
}

// ---- The mesh: search, browse, fetch, push, nodes and chat ----
async function api(method, path, body) {
  const r = await fetch(path, {method, cache: 'no-store',
      headers: Object.assign(authHeaders(), body ? {'Content-Type': 'application/json'} : {}),
      body: body ? JSON.stringify(body) : undefined});
  const j = await r.json().catch(() => ({}));
  if (!r.ok) throw new Error(j.error || ('HTTP ' + r.status));
  return j;
}
const get = path => api('GET', path);
// Redraws only what changed, so a click never lands on a row being replaced.
function changed(target, data) {
  const sig = JSON.stringify(data);
  if (target.dataset.sig === sig) return false;
  target.dataset.sig = sig;
  return true;
}

for (const b of document.querySelectorAll('#tabs button')) {
  b.addEventListener('click', () => {
    for (const o of document.querySelectorAll('#tabs button')) o.classList.toggle('on', o === b);
    for (const t of document.querySelectorAll('.tab')) t.hidden = t.id !== 'tab-' + b.dataset.tab;
  });
}
const showTab = name => document.querySelector('#tabs button[data-tab="' + name + '"]').click();
const utc = t => new Date(t * 1000).toISOString().replace('T', ' ').slice(0, 19);

async function fetchFile(node, item) {
  try {
    await api('POST', '/api/downloads', {node: node.client_id, id: item.id, name: item.name});
    refreshFetches();
  } catch (e) { alert('Fetch refused: ' + e.message); }
}

// One table per answering node, sortable by name, size and time.
function resultTables(target, search, onEntry) {
  const keep = {};
  for (const t of target.querySelectorAll('.result-node')) keep[t.dataset.node] = t.sort;
  target.replaceChildren(...search.nodes.map(node => {
    const box = el('section', undefined, 'result-node');
    box.dataset.node = node.client_id;
    box.sort = keep[node.client_id] || {key: null, up: true};
    box.append(el('h3', (node.nick || '?') + ' · ' + node.client_id + ' · speed ' + node.speed + ' · ' +
                         node.results.length + ' result' + (node.results.length === 1 ? '' : 's')));
    const table = el('table'), head = el('tr'), body = el('tbody');
    const cols = [['name', 'Name'], ['size', 'Size'], ['mtime', 'Time (UTC)'], [null, 'Media'], [null, '']];
    const draw = () => {
      const rows = node.results.slice();
      const k = box.sort.key;
      if (k) rows.sort((a, b) => {
        const x = k === 'name' ? a.name.toLowerCase() : (a[k] || 0), y = k === 'name' ? b.name.toLowerCase() : (b[k] || 0);
        return (x < y ? -1 : x > y ? 1 : 0) * (box.sort.up ? 1 : -1);
      });
      body.replaceChildren(...rows.map(r => {
        const tr = el('tr', undefined, 'result');
        const name = el('td', undefined, 'name'), a = el('a', r.name);
        if (r.id < 0) {
          a.onclick = () => onEntry && onEntry(node, r);
          tr.append(name, el('td', r.files + ' files, ' + r.mib + ' MiB'));
        } else {
          a.onclick = () => fetchFile(node, r);
          tr.append(name, el('td', bytes(r.size)));
        }
        name.append(a);
        tr.append(el('td', utc(r.mtime)), el('td', r.meta));
        const td = el('td');
        if (r.id >= 0) { const b = el('button', 'Fetch', 'fetch'); b.onclick = () => fetchFile(node, r); td.append(b); }
        tr.append(td);
        return tr;
      }));
      head.querySelectorAll('th').forEach((th, i) => {
        th.classList.toggle('sorted', cols[i][0] !== null && cols[i][0] === k);
        th.classList.toggle('up', box.sort.up);
      });
    };
    for (const [key, label] of cols) {
      const th = el('th', label);
      if (key) th.onclick = () => { box.sort = {key, up: box.sort.key === key ? !box.sort.up : true}; draw(); };
      if (key) th.dataset.key = key;
      head.append(th);
    }
    const thead = el('thead'); thead.append(head);
    table.append(thead, body);
    box.append(table);
    draw();
    return box;
  }));
}

// Follows a search while it is open: results appear as the replies come.
async function follow(id, target, state, onEntry) {
  const end = Date.now() + 130000;
  while (Date.now() < end) {
    const s = await get('/api/searches/' + id);
    if (target.dataset.search !== String(id)) return;  // a newer search took over
    if (changed(target, s.nodes)) resultTables(target, s, onEntry);
    const n = s.nodes.reduce((a, x) => a + x.results.length, 0);
    state.textContent = (s.open ? 'searching… ' : 'done: ') + n + ' result' + (n === 1 ? '' : 's') + ' from ' +
        s.nodes.length + ' node' + (s.nodes.length === 1 ? '' : 's');
    if (!s.open) return;
    // Quick while the first replies come in, calmer after.
    await new Promise(r => setTimeout(r, Date.now() < end - 128000 ? 40 : 200));
  }
}

$('search-form').addEventListener('submit', async ev => {
  ev.preventDefault();
  const terms = $('search-terms').value.trim();
  if (!terms) return;
  const target = $('search-results'), state = $('search-state');
  state.textContent = 'searching…';
  try {
    const {id} = await api('POST', '/api/searches', {terms, seconds: 10});
    target.dataset.search = String(id);
    target.replaceChildren();
    follow(id, target, state);
  } catch (e) { state.textContent = 'refused: ' + e.message; }
});

async function browse(path) {
  $('browse-path').value = path;
  const target = $('browse-results'), state = $('browse-state');
  state.textContent = 'asking…';
  try {
    const {id} = await api('POST', '/api/browse', {path, seconds: 5});
    target.dataset.search = String(id);
    target.replaceChildren();
    follow(id, target, state, (node, r) => {
      const base = path.endsWith('/') ? path : path + '/';
      browse(r.name.startsWith('/') ? r.name + (r.name.endsWith('/') ? '' : '/') : base + r.name + (r.name.endsWith('/') ? '' : '/'));
    });
  } catch (e) { state.textContent = 'refused: ' + e.message; }
}
$('browse-form').addEventListener('submit', ev => { ev.preventDefault(); browse($('browse-path').value.trim() || '/'); });
$('browse-up').addEventListener('click', () => {
  const p = $('browse-path').value.replace(/[^/]*\/?$/, '');
  browse(p || '/');
});

function timeLeft(d) {
  if (d.state !== 'running' || !d.rate || !d.total) return '–';
  return ago(Math.ceil((d.total - d.done) / d.rate));
}
async function refreshFetches() {
  let list;
  try { list = await get('/api/downloads'); } catch (e) { return; }
  const tbody = document.querySelector('#fetches tbody');
  if (!changed(tbody, list)) return refreshPushes();
  const rows = list.slice().reverse().map(d => {
    const tr = el('tr', undefined, 'fetch-row');
    tr.dataset.id = d.id;
    tr.dataset.state = d.state;
    const bar = el('progress', undefined, 'fetch-bar');
    bar.max = d.total || 1; bar.value = d.total ? d.done : 0;
    const pt = el('td'); pt.append(bar);
    const pct = d.total ? Math.floor(d.done * 100 / d.total) + '%' : '?';
    let sha = d.sha1 ? d.sha1 : '–', cls = '';
    if (d.state === 'done' && d.sha1_verified) { sha = '✓ ' + d.sha1 + ' verified'; cls = 'ok-sha'; }
    if (d.reason === 'SHA mismatch') { sha = '✗ ' + d.sha1 + ' differs'; cls = 'bad-sha'; }
    const st = el('td', d.state + (d.reason ? ': ' + d.reason : ''), 'state');
    const cancel = el('td');
    if (['queued', 'running', 'verifying'].includes(d.state)) {
      const b = el('button', 'Cancel', 'cancel');
      b.onclick = () => api('DELETE', '/api/downloads/' + d.id).then(refreshFetches).catch(e => alert(e.message));
      cancel.append(b);
    }
    tr.append(el('td', d.name), el('td', d.node.slice(0, 8) + '…'), pt, el('td', pct + ' of ' + bytes(d.total)),
              el('td', rate(d.rate)), el('td', timeLeft(d)), st, el('td', sha, 'sha ' + cls), cancel);
    return tr;
  });
  tbody.replaceChildren(...rows);
  $('no-fetches').hidden = rows.length > 0;
  return refreshPushes();
}
async function refreshPushes() {
  let pushes;
  try { pushes = await get('/api/pushes'); } catch (e) { return; }
  const tbody = document.querySelector('#pushes tbody');
  if (!changed(tbody, pushes)) return;
  tbody.replaceChildren(...pushes.slice().reverse().map(p => {
    const tr = el('tr'); tr.append(el('td', p.path), el('td', '→ ' + p.to), el('td', p.state)); return tr;
  }));
}
$('push-form').addEventListener('submit', async ev => {
  ev.preventDefault();
  try {
    await api('POST', '/api/pushes', {path: $('push-path').value.trim(), to: $('push-to').value.trim()});
    setTimeout(refreshFetches, 300);
  } catch (e) { alert('Offer refused: ' + e.message); }
});

async function refreshNodes() {
  let list;
  try { list = await get('/api/nodes'); } catch (e) { return; }
  if (!changed($('nodes'), list.map(k => [k.nick, k.client_id, k.address, k.port, k.speed, Math.floor(k.seconds_ago / 10)]))) return;
  document.querySelector('#nodes tbody').replaceChildren(...list.map(k => {
    const tr = el('tr', undefined, 'node');
    const acts = el('td');
    for (const [label, fn] of [['Browse', () => { showTab('browse'); browse('/' + k.nick + '/'); }],
                               ['Chat', () => { showTab('chat'); $('chat-to').value = k.nick; $('chat-text').focus(); }]]) {
      const b = el('button', label); b.disabled = !k.nick; b.onclick = fn; acts.append(b, ' ');
    }
    tr.append(el('td', k.nick || '?', 'nick'), el('td', k.client_id || '–'),
              el('td', k.address ? k.address + ':' + k.port : (k.port ? 'port ' + k.port : '–')),
              el('td', k.speed || '–'), el('td', ago(k.seconds_ago) + ' ago'), acts);
    return tr;
  }));
  $('no-nodes').hidden = list.length > 0;
  $('chat-nicks').replaceChildren(...list.filter(k => k.nick).map(k => { const o = el('option'); o.value = k.nick; return o; }));
}

async function refreshChat() {
  let lines;
  try { lines = await get('/api/chat'); } catch (e) { return; }
  const log = $('chat-log');
  if (!changed(log, lines)) return;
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
    const h = el('h3', p.nick);
    h.title = 'write to ' + p.nick;
    h.onclick = () => { $('chat-to').value = p.nick; $('chat-text').focus(); };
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
  if (!to || (!whois && !text)) return;
  try {
    await api('POST', whois ? '/api/whois' : '/api/chat', whois ? {to} : {to, text});
    if (!whois) $('chat-text').value = '';
    setTimeout(refreshChat, 200);
  } catch (e) { alert('Not sent: ' + e.message); }
}
$('chat-form').addEventListener('submit', ev => { ev.preventDefault(); sendChat(false); });
$('chat-whois').addEventListener('click', () => sendChat(true));

async function clientPoll() {
  if (!polling) return;
  await Promise.all([refreshFetches(), refreshNodes(), refreshChat()]);
  setTimeout(clientPoll, 1000);
}
start();
