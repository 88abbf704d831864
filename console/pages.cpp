/*
 * Holds the console's web pages as constant text: a token form, and a dashboard split into markup,
 * style sheet and script. The markup loads the other two as /app.css and /app.js, and the script
 * fills it from the JSON under /api/. The three dashboard parts are bound together by element ids
 * and class names written out in each, which the compiler cannot check, so a rename in one has to
 * be carried through the others. Each literal ends at its closing delimiter: a parenthesis
 * followed directly by a double quote would cut the HTML or CSS short.
 */
#include "console/pages.h"

// The form is sent with GET to "/", so the entered value arrives as ?token=, the carrier
// request_auth looks at last. The field must therefore keep the name "token". Its pattern repeats
// the rule of console_token_valid, 32 hexadecimal digits in either case, and has to follow if
// CONSOLE_TOKEN_DIGITS changes; the browser then stops a mistyped length before anything is sent.
// The style sits in the page itself and there is no script, so the form displays without a further
// request to the console.
const char CONSOLE_TOKEN_PAGE[] = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>kestasrv console: token needed</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>body{font:16px system-ui,sans-serif;background:#f4f5f7;color:#222;display:flex;justify-content:center;padding-top:12vh}
form{background:#fff;padding:2em;border-radius:8px;box-shadow:0 1px 4px #0002;max-width:28em}
input{font:inherit;width:100%;box-sizing:border-box;margin:.8em 0;padding:.4em}button{font:inherit;padding:.4em 1.2em}</style>
</head><body><form id="token-form" method="get" action="/">
<h1>kestasrv console</h1>
<p>This console needs its token: the <code>webtoken</code> value in the server's profile.</p>
<label for="token">Token</label><input id="token" name="token" type="password" autocomplete="off" required
 pattern="[0-9A-Fa-f]{32}" title="32 hexadecimal digits"><button type="submit">Open the console</button>
</form></body></html>
)";

// Each tab button's data-tab value must equal the part after "tab-" in the id of its main element,
// since the script builds one from the other; "fetches" opens tab-fetches. Status starts visible
// and its button carries "on", while the other tabs start hidden. Table heads stand here, but the
// script appends cells by position, so a column added or moved needs the same change in its row
// builder: the links table has nine heads and nine cells. The script tag comes last because the
// script looks up elements as soon as it runs.
const char CONSOLE_DASHBOARD_HTML[] = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>kestasrv console</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="stylesheet" href="/app.css"></head>
<body>
<header><h1>kestasrv <span id="nick"></span></h1><div id="node-line"></div><div id="state" class="ok">connecting…</div></header>
<nav id="tabs"><button data-tab="status" class="on">Status</button><button data-tab="search">Search</button>
<button data-tab="browse">Browse</button><button data-tab="fetches">Transfers</button><button data-tab="nodes">Nodes</button>
<button data-tab="chat">Chat</button></nav>
<main id="tab-search" class="tab" hidden>
<section><form id="search-form"><input id="search-terms" type="search" placeholder="Search the mesh: words of a file name" autocomplete="off" maxlength="255">
<button type="submit">Search</button> <span id="search-state" class="muted"></span></form>
<p class="muted">Click a name (or Fetch) to fetch the file into this server's download folder.</p></section>
<div id="search-results"></div></main>
<main id="tab-browse" class="tab" hidden>
<section><form id="browse-form"><input id="browse-path" value="/" autocomplete="off" maxlength="255">
<button type="submit">Browse</button> <button type="button" id="browse-up">Up</button> <span id="browse-state" class="muted"></span></form></section>
<div id="browse-results"></div></main>
<main id="tab-fetches" class="tab" hidden>
<section><h2>Fetches</h2><table id="fetches"><thead><tr><th>File</th><th>From</th><th>Progress</th><th>Done</th><th>Rate</th>
<th>Time left</th><th>State</th><th>SHA-1</th><th></th></tr></thead><tbody></tbody></table><p id="no-fetches" class="muted">Nothing fetched yet.</p></section>
<section><h2>Offer a shared file</h2><form id="push-form"><input id="push-path" placeholder="/full/path/of/a/shared/file" size="50">
to <input id="push-to" placeholder="nick or client id" size="20"> <button type="submit">Offer</button></form>
<table id="pushes"><tbody></tbody></table></section></main>
<main id="tab-nodes" class="tab" hidden>
<section><h2>Nodes heard of</h2><table id="nodes"><thead><tr><th>Nick</th><th>Client id</th><th>Address</th><th>Speed</th>
<th>Last seen</th><th></th></tr></thead><tbody></tbody></table><p id="no-nodes" class="muted">No node heard of yet: a search or a ping makes them known.</p></section></main>
<main id="tab-chat" class="tab" hidden>
<section><form id="chat-form">To <input id="chat-to" placeholder="nick" size="16" list="chat-nicks"><datalist id="chat-nicks"></datalist>
<input id="chat-text" placeholder="a line for the node's operator" size="60" maxlength="1900"> <button type="submit">Send</button>
<button type="button" id="chat-whois">Who is</button></form>
<div id="chat-log"></div></section></main>
<main id="tab-status" class="tab">
<section class="cards">
 <div class="card"><b id="c-links">0</b><span>links</span></div>
 <div class="card"><b id="c-pending">0</b><span>pending</span></div>
 <div class="card"><b id="c-files">0</b><span>shared files</span></div>
 <div class="card"><b id="c-up">0</b><span>uploads</span></div>
 <div class="card"><b id="c-down">0</b><span>downloads</span></div>
 <div class="card"><b id="c-in">0</b><span>received</span></div>
 <div class="card"><b id="c-out">0</b><span>sent</span></div>
</section>
<section><h2>Links</h2>
<table id="links"><thead><tr><th>Peer</th><th>Address</th><th>Dir.</th><th>Since</th><th>In</th><th>Out</th>
<th>Received</th><th>Sent</th><th>Queue</th></tr></thead><tbody></tbody></table>
<p id="pending-line" class="muted"></p></section>
<section><h2>Rates, last minutes</h2><canvas id="rates" width="900" height="180"></canvas>
<div class="legend"><span class="in">■ in</span> <span class="out">■ out</span> <span id="rate-now"></span></div></section>
<section><h2>Transfers</h2><table id="transfers"><thead><tr><th></th><th>File</th><th>Peer</th><th>Progress</th>
<th>Done</th><th>Rate</th><th>State</th></tr></thead><tbody></tbody></table><p id="no-transfers" class="muted">No transfers.</p></section>
<section class="two"><div><h2>Shares</h2><dl id="share"></dl></div>
<div><h2>Counters</h2><dl id="counters"></dl></div></section>
<section><h2>Log (warnings and worse)</h2><pre id="log"></pre></section>
</main>
<script src="/app.js"></script>
</body></html>
)";

// Several classes here are set only by the script: "lvl" plus the log level, "bad" on the state
// line, "ok-sha" and "bad-sha" on digests, "sorted" and "up" on result heads, where "up" turns the
// arrow for ascending order. The main rule must not set display, because that would override the
// hidden attribute and show every tab at once. The two legend colours are repeated in drawRates
// and have to change together. The canvas height of 180px equals its height attribute, and
// drawRates sets the drawing width to the displayed one, so the graph is not stretched.
const char CONSOLE_DASHBOARD_CSS[] = R"(body{font:14px system-ui,sans-serif;margin:0;background:#f4f5f7;color:#222}
header{background:#1f2d3d;color:#fff;padding:.8em 1.5em;display:flex;gap:2em;align-items:baseline;flex-wrap:wrap}
header h1{font-size:1.3em;margin:0}#node-line{opacity:.8;font-size:.9em}
#state{margin-left:auto;font-size:.9em}#state.bad{color:#ff8a80}
main{padding:1em 1.5em;max-width:1200px}section{background:#fff;border-radius:6px;box-shadow:0 1px 3px #0002;padding:.6em 1em;margin-bottom:1em}
h2{font-size:1em;margin:.3em 0 .6em}.cards{display:flex;gap:1em;flex-wrap:wrap;background:none;box-shadow:none;padding:0}
.card{background:#fff;border-radius:6px;box-shadow:0 1px 3px #0002;padding:.6em 1em;min-width:7em}
.card b{display:block;font-size:1.5em}.card span{color:#666}
table{border-collapse:collapse;width:100%}th,td{text-align:left;padding:.25em .5em;border-bottom:1px solid #eee;font-variant-numeric:tabular-nums}
th{color:#555;font-weight:600}progress{width:12em}canvas{width:100%;height:180px}
.legend .in{color:#1e88e5}.legend .out{color:#e53935}.muted{color:#777}
.two{display:flex;gap:2em;flex-wrap:wrap}.two>div{flex:1;min-width:20em}
dl{display:grid;grid-template-columns:max-content auto;gap:.2em 1em;margin:0}dt{color:#555}dd{margin:0}
pre{max-height:18em;overflow:auto;background:#111;color:#ddd;padding:.6em;font-size:12px;white-space:pre-wrap}
.lvl2,.lvl3{color:#ff8a80}.lvl4{color:#ffd54f}
nav{background:#2b3d52;padding:0 1.5em;display:flex;gap:.2em}nav button{background:none;border:0;color:#cfd8dc;padding:.6em 1em;font:inherit;cursor:pointer}
nav button.on{color:#fff;border-bottom:3px solid #64b5f6}
form input{font:inherit;padding:.3em}form button,td button{font:inherit;padding:.25em .8em;cursor:pointer}
#search-terms{width:30em}.result-node h3{font-size:.95em;margin:.2em 0 .5em}.result-node th{cursor:pointer;user-select:none}
.result-node th.sorted::after{content:" ▾"}.result-node th.sorted.up::after{content:" ▴"}
td.name a{color:#1565c0;cursor:pointer;text-decoration:none}td.name a:hover{text-decoration:underline}
.ok-sha{color:#2e7d32}.bad-sha{color:#c62828}#chat-log div{padding:.2em 0;border-bottom:1px solid #f0f0f0}
#chat-log .out{color:#1565c0}.chat-peer h3{font-size:.95em;margin:.8em 0 .3em;cursor:pointer}#chat-log .in{color:#333}#chat-log time{color:#999;margin-right:.6em;font-size:.85em}
)";

// Two loops, poll for the status tab and clientPoll for the rest, each wait for their answers
// before setting the next one-second timer, so a slow server does not collect overlapping rounds.
// changed() stores the last data as JSON on the element and skips equal redraws. Starting a search
// writes its id into target.dataset.search; an older follow() sees the difference and stops. Its
// 130-second limit exceeds the longest search, 120 seconds. A negative result id marks an entry
// for several files, which is browsed instead of fetched. The JS delimiter lets the script contain
// a parenthesis followed by a quote.
const char CONSOLE_DASHBOARD_JS[] = R"JS('use strict';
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

async function poll() {
  try {
    const r = await fetch('/api/status', {credentials: 'same-origin', cache: 'no-store'});
    if (r.status === 401) { location.reload(); return; }
    if (!r.ok) throw new Error('HTTP ' + r.status);
    show(await r.json());
  } catch (e) {
    $('state').textContent = 'no answer from the server (' + e.message + ')';
    $('state').className = 'bad';
  }
  setTimeout(poll, 1000);
}
poll();

// ---- The mesh: search, browse, fetch, push, nodes and chat ----
let token = '';
fetch('/api/session', {credentials: 'same-origin'}).then(r => r.json()).then(j => { token = j.token; });
// Everything that makes the node act carries the token in a header; the
// cookie alone never does.
async function api(method, path, body) {
  const r = await fetch(path, {method, credentials: 'same-origin', cache: 'no-store',
      headers: Object.assign({'Authorization': 'Bearer ' + token}, body ? {'Content-Type': 'application/json'} : {}),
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
  await Promise.all([refreshFetches(), refreshNodes(), refreshChat()]);
  setTimeout(clientPoll, 1000);
}
clientPoll();
)JS";
