// The live view's page: one file, served from memory. It reads one stream,
// /live, whose parts are the figures (JSON, about once a second) and the
// channels' latest pictures (the JPEGs as the host received them, shown
// through blob URLs, so no picture is encoded again), and it asks nothing of
// any other site.

#include "host/live_server.h"

namespace vacq {

// Rebuilds the multipart stream in the browser: watch() gathers chunks in a buffer and cuts a part
// off only once its head, Content-Length bytes and the closing line break are all there, since a
// chunk may end anywhere. A first line other than the boundary ends the connection as an error.
// Figures create, update and remove the tiles; a picture whose channel has no tile yet is dropped,
// so figures have to come first. After a refusal the page tries again in 5 seconds, after an end
// or error in 3, with the states set to unknown meanwhile.
const char* const kLivePage = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>vacq live</title>
<style>
  body { font: 13px/1.35 system-ui, sans-serif; margin: 0; background: #f2f2f0; color: #222; }
  header { display: flex; flex-wrap: wrap; gap: 4px 18px; align-items: baseline; padding: 8px 14px;
           background: #26323a; color: #eee; }
  header h1 { font-size: 16px; margin: 0; }
  header .dim { color: #aab; }
  #tiles { display: grid; grid-template-columns: repeat(auto-fill, minmax(360px, 1fr)); gap: 12px; padding: 12px; }
  .tile { background: #fff; border: 1px solid #ccc; border-radius: 4px; overflow: hidden; }
  .tile h2 { font-size: 14px; margin: 0; padding: 6px 8px; display: flex; justify-content: space-between;
             align-items: baseline; gap: 8px; border-bottom: 1px solid #ddd; }
  .tile h2 .system { font-weight: normal; color: #666; font-size: 12px; }
  .state { font-size: 12px; font-weight: 600; padding: 1px 6px; border-radius: 8px; white-space: nowrap; }
  .state.delivering { background: #d6f0d6; color: #185a18; }
  .state.opening { background: #fff0c8; color: #6a5000; }
  .state.lost { background: #f8d0d0; color: #8a1010; }
  .state.not-available, .state.inactive { background: #ddd; color: #444; }
  .picture { position: relative; background: #111; aspect-ratio: 4 / 3; display: flex; align-items: center;
             justify-content: center; }
  .picture img { max-width: 100%; max-height: 100%; display: block; }
  .picture .none { color: #999; position: absolute; }
  .cause { padding: 4px 8px; color: #8a1010; min-height: 1.3em; }
  table { border-collapse: collapse; width: 100%; }
  td { padding: 1px 8px; vertical-align: top; }
  td:first-child { color: #555; white-space: nowrap; width: 42%; }
  td.num { font-variant-numeric: tabular-nums; }
  svg.interval-plot { display: block; width: 100%; height: 90px; }
  .plot-caption { color: #666; font-size: 11px; padding: 0 8px 6px; display: flex; justify-content: space-between; }
  .plot-caption a { color: #37a; }
  #messages { padding: 0 14px 14px; }
  #messages li { margin: 2px 0; }
  #messages .error { color: #8a1010; }
  #messages .warning { color: #7a5a00; }
</style>
</head>
<body>
<header>
  <h1>vacq live</h1>
  <span id="phase" class="dim">connecting</span>
  <span id="status" class="dim"></span>
  <span id="connection" class="dim"></span>
</header>
<div id="tiles"></div>
<section id="messages" hidden><h3>Messages of the driver</h3><ul id="message-list"></ul></section>
<script>
"use strict";
const tiles = new Map();  // channel id -> its elements
const boundary = "--vacqframe";
const decoder = new TextDecoder();

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function makeTile(channel) {
  const tile = element("div", "tile");
  tile.dataset.id = channel.id;
  const title = element("h2");
  const name = element("span", "", channel.name + " ");
  name.appendChild(element("span", "system", channel.system ? "(" + channel.system + ")" : ""));
  const state = element("span", "state");
  title.append(name, state);
  const picture = element("div", "picture");
  const none = element("span", "none", "no picture yet");
  const img = element("img");
  img.alt = channel.name;
  img.hidden = true;
  picture.append(none, img);
  const cause = element("div", "cause");
  const table = element("table");
  const rows = {};
  for (const [key, label] of [["rate", "pictures per second"], ["delivered", "delivered"],
                              ["damaged", "damaged"], ["dropped", "dropped"], ["outages", "outages"],
                              ["stamps", "time stamps"], ["reanchor", "last re-anchor"],
                              ["since", "last picture"]]) {
    const row = element("tr");
    const value = element("td", "num");
    row.append(element("td", "", label), value);
    table.appendChild(row);
    rows[key] = value;
  }
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("class", "interval-plot");
  svg.setAttribute("viewBox", "0 0 360 90");
  svg.setAttribute("preserveAspectRatio", "none");
  const caption = element("div", "plot-caption");
  const link = element("a", "", "this channel alone");
  link.href = "/stream/" + channel.id;
  link.target = "_blank";
  caption.append(element("span", "", "interval between stamps (ms), last 10 s"), link);
  tile.append(title, picture, cause, table, svg, caption);
  document.getElementById("tiles").appendChild(tile);
  return { tile, state, img, none, cause, rows, svg, url: null };
}

function plot(svg, intervals, nominal, windowS) {
  const w = 360, h = 90, left = 30, bottom = 12, top = 6;
  let high = nominal ? nominal * 2 : 0;
  for (const [, ms] of intervals) high = Math.max(high, ms);
  if (!(high > 0)) high = 100;
  high = Math.ceil(high / 10) * 10;
  const x = t => left + (t + windowS) / windowS * (w - left - 4);
  const y = ms => h - bottom - Math.min(ms, high) / high * (h - bottom - top);
  let parts = `<rect x="${left}" y="${top}" width="${w - left - 4}" height="${h - bottom - top}" fill="#fafafa" stroke="#ccc"/>`;
  parts += `<text x="${left - 3}" y="${top + 8}" font-size="9" text-anchor="end">${high}</text>`;
  parts += `<text x="${left - 3}" y="${h - bottom}" font-size="9" text-anchor="end">0</text>`;
  parts += `<text x="${left}" y="${h - 2}" font-size="9">-${windowS} s</text>`;
  parts += `<text x="${w - 4}" y="${h - 2}" font-size="9" text-anchor="end">now</text>`;
  if (nominal) {
    parts += `<line x1="${left}" x2="${w - 4}" y1="${y(nominal)}" y2="${y(nominal)}" stroke="#7a7" stroke-dasharray="3 3"/>`;
  }
  if (intervals.length > 0) {
    const points = intervals.map(([t, ms]) => x(t).toFixed(1) + "," + y(ms).toFixed(1)).join(" ");
    parts += `<polyline fill="none" stroke="#c33" stroke-width="1" points="${points}"/>`;
  }
  svg.innerHTML = parts;
}

function count(value) { return value === null || value === undefined ? "\u2014" : String(value); }

function showFigures(figures) {
  document.getElementById("phase").textContent =
    figures.phase === "acquiring" ? "acquiring for " + figures.seconds.toFixed(0) + " s" : figures.phase;
  document.getElementById("status").textContent = figures.status ? "driver: " + figures.status : "";
  const ids = new Set();
  for (const channel of figures.channels) {
    ids.add(String(channel.id));
    let t = tiles.get(String(channel.id));
    if (!t) { t = makeTile(channel); tiles.set(String(channel.id), t); }
    t.tile.dataset.state = channel.state;
    t.tile.dataset.delivered = channel.delivered;
    t.state.textContent = channel.state;
    t.state.className = "state " + channel.state.replace(" ", "-");
    t.cause.textContent = channel.cause || "";
    t.rows.rate.textContent = channel.state === "delivering" ? channel.rate.toFixed(2) : "0";
    t.rows.delivered.textContent = channel.kind === "groups"
      ? channel.delivered + " frames in " + channel.handOffs + " groups" : String(channel.delivered);
    t.rows.damaged.textContent = channel.damaged === null ? "\u2014 (said when the acquisition ends)" : String(channel.damaged);
    t.rows.dropped.textContent = count(channel.dropped);
    t.rows.outages.textContent = count(channel.outages);
    t.rows.stamps.textContent = channel.stamps;
    t.rows.reanchor.textContent = channel.reanchor
      ? channel.reanchor + " (" + channel.reanchorAgoS.toFixed(0) + " s ago)" : "none";
    t.rows.since.textContent = channel.sinceLastS === null ? "none yet" : channel.sinceLastS.toFixed(2) + " s ago";
    if (channel.kind === "groups" && channel.keyFramesNotShown > 0) {
      t.rows.since.textContent += ", " + channel.keyFramesNotShown + " key frames not shown";
    }
    plot(t.svg, channel.intervals, channel.nominalMs, figures.plotWindowS);
  }
  for (const [id, t] of tiles) {
    if (!ids.has(id)) { t.tile.remove(); tiles.delete(id); }
  }
  const list = document.getElementById("message-list");
  list.textContent = "";
  for (const m of figures.messages) {
    list.appendChild(element("li", m.severity, m.severity + ", " + m.agoS.toFixed(0) + " s ago: " + m.text));
  }
  document.getElementById("messages").hidden = figures.messages.length === 0;
}

function showPicture(headers, body) {
  const t = tiles.get(headers["x-channel"]);
  if (!t) return;
  const old = t.url;
  t.url = URL.createObjectURL(new Blob([body], { type: "image/jpeg" }));
  t.img.onload = () => { if (old) URL.revokeObjectURL(old); };
  t.img.onerror = t.img.onload;
  t.img.src = t.url;
  t.img.hidden = false;
  t.none.hidden = true;
  t.tile.dataset.sequence = headers["x-sequence"];
}

// The end of a part's head ("\r\n\r\n"), or -1.
function headEnd(bytes) {
  for (let i = 0; i + 3 < bytes.length; i++) {
    if (bytes[i] === 13 && bytes[i + 1] === 10 && bytes[i + 2] === 13 && bytes[i + 3] === 10) return i;
  }
  return -1;
}

async function watch() {
  const connection = document.getElementById("connection");
  try {
    const response = await fetch("/live", { cache: "no-store" });
    if (!response.ok) {
      connection.textContent = "refused: " + (await response.text()).trim();
      setTimeout(watch, 5000);
      return;
    }
    connection.textContent = "";
    const reader = response.body.getReader();
    let buffer = new Uint8Array(0);
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      const joined = new Uint8Array(buffer.length + value.length);
      joined.set(buffer);
      joined.set(value, buffer.length);
      buffer = joined;
      for (;;) {
        const end = headEnd(buffer);
        if (end < 0) break;
        const lines = decoder.decode(buffer.subarray(0, end)).split("\r\n");
        if (lines[0] !== boundary) throw new Error("the stream lost its step");
        const headers = {};
        for (const line of lines.slice(1)) {
          const colon = line.indexOf(":");
          if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
        }
        const length = Number(headers["content-length"]);
        if (buffer.length < end + 4 + length + 2) break;
        const body = buffer.slice(end + 4, end + 4 + length);
        buffer = buffer.slice(end + 4 + length + 2);
        if (headers["content-type"] === "application/json") showFigures(JSON.parse(decoder.decode(body)));
        else if (headers["content-type"] === "image/jpeg") showPicture(headers, body);
      }
    }
    connection.textContent = "the acquisition has ended";
  } catch (error) {
    connection.textContent = "disconnected (" + error.message + ")";
  }
  document.getElementById("phase").textContent = "not connected";
  for (const t of tiles.values()) { t.state.textContent = "unknown"; t.state.className = "state inactive"; }
  // vacq may come back (a new run on the same port).
  setTimeout(watch, 3000);
}

watch();
</script>
</body>
</html>
)page";

}  // namespace vacq
