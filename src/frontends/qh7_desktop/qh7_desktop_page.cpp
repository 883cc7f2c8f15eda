// The desktop's single-page UI: style and script inline, nothing loaded from elsewhere. Every
// text taken from a reply is inserted as text, never as markup.
#include "qh7_desktop.hpp"

namespace qh7::desktop {

// The whole UI is one raw string literal, and its delimiter lets the script contain )" safely. The
// script sends the key field, kept in localStorage under "k", as X-QH7-Key on each API call. When
// the page box is ticked, it posts the same file a second time to /api/page after a successful
// compress. A query asks for 200 rows, shows at most 50, and sends an empty min or max as null. A
// fetch that throws leaves the last status text in place. Reply strings reach the DOM through
// append or textContent only.
const char* const PAGE_HTML = R"QH7PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>QH-7 Desktop</title>
<style>
  body { background: #0D1117; color: #E8EDF2; font: 14px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; margin: 0; }
  main { max-width: 880px; margin: 0 auto; padding: 16px; }
  h1 { font-size: 20px; margin: 8px 0 16px; }
  #mode { color: #9AA7B4; font-weight: normal; font-size: 14px; margin-left: 8px; }
  .tabs { display: flex; align-items: center; gap: 4px; }
  .tab { background: #161B22; padding: 6px 14px; border-radius: 6px 6px 0 0; cursor: pointer; user-select: none; }
  .tab.on { background: #1F6FEB; color: #fff; }
  .keybox { margin-left: auto; color: #9AA7B4; }
  .pane { background: #161B22; padding: 16px; border-radius: 0 6px 6px 6px; }
  input { background: #0D1117; color: #E8EDF2; border: 1px solid #30363D; border-radius: 4px; padding: 4px 6px; font: inherit; }
  button { background: #1F6FEB; color: #fff; border: 0; border-radius: 4px; padding: 5px 12px; font: inherit; cursor: pointer; }
  #drop { border: 2px dashed #30363D; border-radius: 8px; padding: 32px 16px; text-align: center; color: #9AA7B4; cursor: pointer; margin-bottom: 12px; }
  #drop:focus, #drop.over { border-color: #1F6FEB; outline: none; }
  .arrow { font-size: 22px; }
  .row { margin: 8px 0; }
  .ok { color: #3FB950; }
  .err { color: #F85149; }
  .sec { color: #9AA7B4; }
  .out { margin-top: 12px; overflow-wrap: anywhere; }
  table { border-collapse: collapse; font-size: 12px; margin-top: 8px; }
  td { border: 1px solid #30363D; padding: 2px 6px; }
</style>
</head>
<body>
<main>
<h1>QH-7 Desktop<span id="mode"></span></h1>
<div class="tabs">
  <span class="tab on" data-t="c">Compress</span>
  <span class="tab" data-t="l">Query local</span>
  <span class="tab" data-t="r">Query remote</span>
  <span class="keybox">key <input id="key" size="14" placeholder="dev mode" autocomplete="off"></span>
</div>
<section class="pane" id="p_c">
  <div id="drop" role="button" tabindex="0">drop a file here (or click)<br><span class="arrow">&#8595;</span><br>auto codec, verified-lossless .qh7</div>
  <input type="file" id="pick" hidden>
  <label class="row"><input type="checkbox" id="mkpage"> also export a self-contained &#8220;quarrendel database&#8221;.html (the archive + an in-browser query engine in one openable file)</label>
  <div id="cres" class="out"></div>
</section>
<section class="pane" id="p_l" hidden>
  <div class="row"><label>.qh7 path <input id="lpath" size="48"></label> <button id="lopen">open</button></div>
  <div id="lsch" class="out"></div>
  <div id="lq" class="row" hidden>
    <label>column <input id="qcol" size="8"></label>
    <label>min <input id="qlo" size="10"></label>
    <label>max <input id="qhi" size="10"></label>
    <button id="lgo">query</button>
  </div>
  <div id="lres" class="out"></div>
</section>
<section class="pane" id="p_r" hidden>
  <div class="row"><label>URL <input id="rurl" size="56" placeholder="https://bucket.example.com/data/trades.qh7"></label> <button id="ropen">open</button></div>
  <div id="rsch" class="out"></div>
  <div id="rq" class="row" hidden>
    <label>column <input id="rcol" size="8"></label>
    <label>min <input id="rlo" size="10"></label>
    <label>max <input id="rhi" size="10"></label>
    <button id="rgo">query</button>
  </div>
  <div id="rres" class="out"></div>
</section>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const keyField = $("key");

// A line of the given class made of text parts and nodes (texts never become markup).
function line(cls, ...parts) {
  const d = document.createElement("div");
  if (cls) d.className = cls;
  for (const p of parts) d.append(p instanceof Node ? p : String(p));
  return d;
}
const br = () => document.createElement("br");
function secondary(text) {
  const s = document.createElement("span");
  s.className = "sec";
  s.textContent = text;
  return s;
}
const loc = (n) => Number(n).toLocaleString();
const none = (x) => x === undefined || x === null;

// One API request with the key header: [ok, reply object]. Throws when the browser cannot
// complete it (refused connection, a reply that is not JSON, a header value it refuses).
async function api(method, path, body, headers) {
  const h = Object.assign({"X-QH7-Key": keyField.value}, headers || {});
  const init = {method: method, headers: h};
  if (body !== undefined) init.body = body;
  const r = await fetch(path, init);
  const j = await r.json();
  return [r.ok, j];
}

async function upload(file) {
  if (!file) return;
  const cres = $("cres");
  cres.replaceChildren(line("", "compressing + verifying\u2026"));
  let ok, j;
  try {
    [ok, j] = await api("POST", "/api/compress", file, {"X-Filename": file.name});
  } catch (e) {
    return;
  }
  if (!ok) {
    cres.replaceChildren(line("err", j.error));
    return;
  }
  cres.replaceChildren(line("ok", "\u2713 verified lossless \u2014 " + loc(j.in_bytes) + " \u2192 " + loc(j.out_bytes) +
                            " B (" + j.ratio + "x, codec " + j.codec + (j.queryable === true ? ", queryable" : "") + ")",
                            br(), j.output));
  if (!$("mkpage").checked) return;
  const pg = document.createElement("p");
  pg.id = "pg";
  pg.textContent = "building quarrendel-database .html\u2026";
  cres.append(pg);
  try {
    [ok, j] = await api("POST", "/api/page", file, {"X-Filename": file.name});
  } catch (e) {
    return;
  }
  pg.replaceWith(ok
    ? line("ok", "\u2713 quarrendel database \u2014 " + loc(j.html_bytes) + " B self-contained (archive " +
           loc(j.archive_bytes) + " B + in-browser engine)", br(), j.output, br(),
           secondary("open it in any browser; nothing is uploaded"))
    : line("err", "quarrendel-db: " + j.error));
}

async function openSchema(pane) {
  const q = pane === "l" ? "path=" + encodeURIComponent($("lpath").value)
                         : "url=" + encodeURIComponent($("rurl").value);
  let ok, j;
  try {
    [ok, j] = await api("GET", "/api/schema?" + q);
  } catch (e) {
    return;
  }
  const sch = $(pane + "sch");
  if (!ok) {
    sch.replaceChildren(line("err", j.error));
    return;
  }
  let text = JSON.stringify(j.schema);
  if (j.remote === true) text += " \u2014 header fetched: " + j.header_bytes_fetched + " B";
  sch.replaceChildren(line("ok", text));
  $(pane + "q").hidden = false;
}

// An empty field is an open side; other text becomes a number (no number: null in the JSON).
const bound = (text) => (text === "" ? null : Number(text));

async function runQuery(pane) {
  const local = pane === "l";
  const f = local ? ["qcol", "qlo", "qhi"] : ["rcol", "rlo", "rhi"];
  const where = {};
  where[$(f[0]).value] = [bound($(f[1]).value), bound($(f[2]).value)];
  const req = {where: where, limit: 200};
  if (local) req.path = $("lpath").value;
  else req.url = $("rurl").value;
  let ok, j;
  try {
    [ok, j] = await api("POST", "/api/query", JSON.stringify(req), {"Content-Type": "application/json"});
  } catch (e) {
    return;
  }
  const res = $(pane + "res");
  if (!ok) {
    res.replaceChildren(line("err", j.error));
    return;
  }
  const s = j.stats || {};
  let proof = "matched " + s.matched + "; skipped " + (none(s.groups_skipped) ? 0 : s.groups_skipped) + "/" +
              (none(s.total_groups) ? "?" : s.total_groups) + " row-groups";
  if ("http_bytes_fetched" in s) {
    proof += "; fetched " + loc(s.http_bytes_fetched) + " B of " + loc(none(s.file_bytes) ? 0 : s.file_bytes) +
             " B over " + s.http_requests + " range-GETs";
  } else if ("bytes_read" in s) {
    proof += "; read " + loc(s.bytes_read) + " of " + loc(s.total_block_bytes) + " block bytes";
  }
  const table = document.createElement("table");
  for (const row of (j.rows || []).slice(0, 50)) {
    const tr = table.insertRow();
    for (const cell of row) tr.insertCell().textContent = none(cell) ? "" : String(cell);
  }
  res.replaceChildren(line("ok", "\u2713 " + proof), table);
}

keyField.value = localStorage.getItem("k") || "";
keyField.addEventListener("input", () => localStorage.setItem("k", keyField.value));

const tabs = document.querySelectorAll(".tab");
for (const t of tabs) {
  t.addEventListener("click", () => {
    for (const u of tabs) u.classList.toggle("on", u === t);
    for (const p of ["c", "l", "r"]) $("p_" + p).hidden = p !== t.dataset.t;
  });
}

const drop = $("drop"), pick = $("pick");
drop.addEventListener("click", () => pick.click());
drop.addEventListener("keydown", (e) => {
  if (e.key === "Enter" || e.key === " ") {
    e.preventDefault();
    pick.click();
  }
});
drop.addEventListener("dragover", (e) => {
  e.preventDefault();
  drop.classList.add("over");
});
drop.addEventListener("dragleave", () => drop.classList.remove("over"));
drop.addEventListener("drop", (e) => {
  e.preventDefault();
  drop.classList.remove("over");
  upload(e.dataTransfer.files[0]);
});
pick.addEventListener("change", () => {
  const f = pick.files[0];
  pick.value = "";
  upload(f);
});

$("lopen").addEventListener("click", () => openSchema("l"));
$("ropen").addEventListener("click", () => openSchema("r"));
$("lgo").addEventListener("click", () => runQuery("l"));
$("rgo").addEventListener("click", () => runQuery("r"));

fetch("/api/mode").then((r) => r.json()).then((j) => { $("mode").textContent = j.mode; }).catch(() => {});
</script>
</body>
</html>
)QH7PAGE";

}  // namespace qh7::desktop
