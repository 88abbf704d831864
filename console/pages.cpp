#include "console/pages.h"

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

const char CONSOLE_DASHBOARD_HTML[] = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>kestasrv console</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="stylesheet" href="/app.css"></head>
<body>
<header><h1>kestasrv <span id="nick"></span></h1><div id="node-line"></div><div id="state" class="ok">connecting…</div></header>
<main>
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
)";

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
)JS";
