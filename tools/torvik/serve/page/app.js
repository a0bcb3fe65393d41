// The dashboard page: everything it shows comes from the server's JSON API
// and its event stream (/api/events); changes carry the page's token.
"use strict";

const token = document.querySelector('meta[name="torvik-token"]').content;
const KINDS = [["temperature", "Temperatures"], ["fan", "Fans"], ["voltage", "Voltages"], ["power", "Power"]];
const COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf", "#bcbd22", "#7f7f7f"];

const state = {
  sensors: [],        // from /api/sensors
  time: [],           // seconds since the epoch, one per poll shown
  values: [],         // per sensor, aligned with time
  changes: [],        // from /api/changes
  charts: [],         // {plot, sensors: [index...]}
  paused: false,
  rangeSeconds: 600,
  zoomed: false,
};

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (v !== undefined && v !== null && v !== false) e.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c instanceof Node ? c : String(c));
  return e;
}

async function api(path, options) {
  const init = Object.assign({ headers: {} }, options || {});
  if (init.method && init.method !== "GET") {
    init.headers["X-Torvik-Token"] = token;
    if (init.body instanceof Blob) {
      init.headers["Content-Type"] = "application/octet-stream";
    } else if (init.body !== undefined && typeof init.body !== "string") {
      init.body = JSON.stringify(init.body);
      init.headers["Content-Type"] = "application/json";
    }
  }
  const response = await fetch(path, init);
  let body = null;
  try { body = await response.json(); } catch (e) { body = { error: "the server's answer is not JSON" }; }
  return { status: response.status, ok: response.ok, body };
}

function format(sensor, v) {
  if (v === null || v === undefined || Number.isNaN(v)) return "–";
  const unit = sensor.unit === "RPM" ? " RPM" : (sensor.unit ? " " + sensor.unit : "");
  return v.toFixed(sensor.decimals) + unit;
}

// --- sensors and charts ---

// Vertical lines at the times of changes: what a change did to the readings.
function markerPlugin() {
  return {
    hooks: {
      draw: [u => {
        const ctx = u.ctx;
        const [lo, hi] = [u.scales.x.min, u.scales.x.max];
        ctx.save();
        ctx.strokeStyle = "#b26a00";
        ctx.setLineDash([4, 3]);
        ctx.lineWidth = 1;
        for (const c of state.changes) {
          if (c.unixTime < lo || c.unixTime > hi) continue;
          const x = Math.round(u.valToPos(c.unixTime, "x", true));
          ctx.beginPath();
          ctx.moveTo(x, u.bbox.top);
          ctx.lineTo(x, u.bbox.top + u.bbox.height);
          ctx.stroke();
        }
        ctx.restore();
      }],
      setSelect: [u => { if (u.select.width > 0) state.zoomed = true; }],
    },
  };
}

function axisDecimals(indices) {
  return Math.max(...indices.map(i => state.sensors[i].decimals));
}

// A flat reading still gets a span of ten of its last digits, so that the
// axis shows distinct ticks.
function yRange(indices, lo, hi) {
  if (lo === null || hi === null) return [0, 1];
  const span = 10 * Math.pow(10, -axisDecimals(indices));
  if (hi - lo < span) {
    const mid = (hi + lo) / 2;
    return [mid - span / 2, mid + span / 2];
  }
  const pad = (hi - lo) * 0.08;
  return [lo - pad, hi + pad];
}

function chartData(indices) {
  return [state.time, ...indices.map(i => state.values[i])];
}

function makeChart(container, title, indices, width, height, small) {
  const series = [{}].concat(indices.map((i, n) => ({
    label: state.sensors[i].label, stroke: COLOURS[n % COLOURS.length], width: 1.5, spanGaps: false,
    value: (u, v) => format(state.sensors[i], v),
  })));
  const opts = {
    title: small ? undefined : title, width, height, series, plugins: [markerPlugin()],
    legend: { show: !small }, cursor: { drag: { x: true, y: false } },
    axes: [small ? { size: 24, font: "10px system-ui" } : {},
           Object.assign(small ? { size: 52, font: "10px system-ui" } : { size: 60 },
                         { values: (u, ticks) => ticks.map(v => v.toFixed(axisDecimals(indices))) })],
    scales: { x: { time: true }, y: { range: (u, lo, hi) => yRange(indices, lo, hi) } },
  };
  const plot = new uPlot(opts, chartData(indices), container);
  state.charts.push({ plot, indices });
  return plot;
}

function drawSensors() {
  const kinds = document.getElementById("kind-charts");
  const cards = document.getElementById("sensor-cards");
  for (const c of state.charts) c.plot.destroy();
  state.charts = [];
  kinds.replaceChildren();
  cards.replaceChildren();
  for (const [kind, title] of KINDS) {
    const indices = state.sensors.map((s, i) => (s.kind === kind ? i : -1)).filter(i => i >= 0);
    if (!indices.length) continue;
    const box = el("div", { class: "kind", "data-kind": kind });
    kinds.append(box);
    makeChart(box, title, indices, Math.max(520, box.clientWidth - 16), 220, false);
  }
  state.sensors.forEach((s, i) => {
    const limits = s.limits ? `limits ${format(s, s.limits.lower)} .. ${format(s, s.limits.upper)}` : "no limits";
    const card = el("div", { class: "card sensor", "data-id": s.idHex, "data-kind": s.kind },
      el("div", { class: "head" }, el("span", { class: "label" }, s.label), el("span", { class: "id note" }, s.idHex)),
      el("div", { class: "value" }, "–"),
      el("div", { class: "limits" }, limits, " ", el("span", { class: "badge", hidden: true }, "ALARM")),
      el("div", { class: "chart" }));
    cards.append(card);
    makeChart(card.querySelector(".chart"), s.label, [i], 250, 110, true);
  });
}

function showReadings(values, alarms) {
  const cards = document.querySelectorAll("#sensor-cards .sensor");
  cards.forEach((card, i) => {
    const s = state.sensors[i];
    if (!s) return;
    card.querySelector(".value").textContent = format(s, values[i]);
    const alarm = alarms.includes(i);
    card.classList.toggle("alarm", alarm);
    card.querySelector(".badge").hidden = !alarm;
  });
}

function redraw() {
  if (state.paused) return;
  for (const c of state.charts) c.plot.setData(chartData(c.indices), !state.zoomed);
}

function trim() {
  const from = Date.now() / 1000 - state.rangeSeconds;
  let n = 0;
  while (n < state.time.length && state.time[n] < from) n++;
  if (n) {
    state.time.splice(0, n);
    for (const v of state.values) v.splice(0, n);
  }
}

async function loadSensors() {
  const sensors = await api("/api/sensors");
  state.sensors = sensors.body.sensors;
  document.getElementById("interval").value = String(sensors.body.intervalMs);
  const history = await api(`/api/history?seconds=${state.rangeSeconds}&points=1500`);
  state.time = history.body.time;
  state.values = state.sensors.map((_, i) => history.body.values[i] || []);
  drawSensors();
  showReadings(state.sensors.map(s => s.value), state.sensors.map((s, i) => (s.alarm ? i : -1)).filter(i => i >= 0));
}

function onReading(e) {
  const r = JSON.parse(e.data);
  window.__readings = (window.__readings || 0) + 1;
  if (r.values.length !== state.sensors.length) return loadSensors();
  state.time.push(r.time);
  r.values.forEach((v, i) => state.values[i].push(v === null ? null : v));
  trim();
  showReadings(r.values, r.alarms);
  redraw();
}

function downloadCsv() {
  // What the charts show: the zoomed window, or the whole range.
  const u = state.charts[0] && state.charts[0].plot;
  const lo = u ? u.scales.x.min : -Infinity, hi = u ? u.scales.x.max : Infinity;
  const head = ["time"].concat(state.sensors.map(s => `"${s.label}${s.unit ? " (" + s.unit + ")" : ""}"`));
  const lines = [head.join(",")];
  state.time.forEach((t, k) => {
    if (t < lo || t > hi) return;
    lines.push([new Date(t * 1000).toISOString()].concat(state.values.map(v => (v[k] === null ? "" : v[k]))).join(","));
  });
  const link = el("a", { href: URL.createObjectURL(new Blob([lines.join("\n") + "\n"], { type: "text/csv" })),
                         download: "torvik-sensors.csv" });
  document.body.append(link);
  link.click();
  link.remove();
}

// --- settings ---

// The row's fields, from the item's JSON as `torvik list --json` gives it.
function settingView(s) {
  const flags = s.flagNames || [];
  const state = s.state || {};
  return {
    id: s.idHex, label: s.label, group: s.idHex.slice(0, 2), groupName: s.groupName,
    readOnly: flags.includes("read-only"), disabled: flags.includes("disabled"), available: s.statusName === "OK"
      || s.statusName === "OK, DEFAULT",
    options: s.form === "switch" ? ["off", "on"] : (s.form === "options" ? (s.options || []) : []),
    current: (state.stored && state.stored.raw !== undefined) ? state.stored.raw : (state.live ? state.live.raw : s.value),
    live: state.live ? state.live.text : (state.keeping === "stored" ? "follows stored at boot" : "–"),
    stored: state.stored ? state.stored.text : (state.keeping === "live" ? "not stored" : "–"),
    pending: !!state.pending, note: s.note, accepts: s.accepts, keeping: state.keeping,
  };
}

function editor(v) {
  if (v.readOnly || v.disabled || !v.available) {
    return el("span", { class: "note" }, v.readOnly ? "read-only" : v.disabled ? "disabled" : "unavailable");
  }
  let input;
  if (v.options.length) {
    input = el("select", { class: "value-input" });
    v.options.forEach((label, k) => {
      if (label === null || label === "") return;
      const o = el("option", { value: label }, label);
      if (k === v.current) o.selected = true;
      input.append(o);
    });
  } else {
    input = el("input", { type: "text", class: "value-input", placeholder: v.stored !== "–" ? v.stored : v.live,
                          title: v.accepts, "aria-label": v.label });
  }
  // Where the item can keep its value: the hardware now, the firmware's settings for the next boot, or both.
  const choices = v.keeping === "stored" ? [["stored", "stored (next boot)"]]
    : v.keeping === "live" ? [["live", "live (until restart)"]]
    : [["both", "live and stored"], ["live", "live only"], ["stored", "stored (next boot)"]];
  const to = el("select", { class: "to" }, ...choices.map(([value, text]) => el("option", { value }, text)));
  const message = el("span", { class: "message" });
  const button = el("button", { class: "set" }, "Set");
  const form = el("form", { class: "edit" }, input, to, button, message);
  form.addEventListener("submit", async ev => {
    ev.preventDefault();
    message.className = "message";
    message.textContent = "setting…";
    const r = await api("/api/set", { method: "POST", body: { item: v.id, value: input.value, to: to.value } });
    message.className = "message " + (r.ok ? "where" : "error");
    message.textContent = r.ok ? r.body.where : (r.body.error || r.body.where || `failed (${r.status})`);
  });
  return form;
}

async function loadSettings() {
  const r = await api("/api/settings");
  const box = document.getElementById("settings-groups");
  const open = new Map([...box.querySelectorAll("tr.setting")].map(tr => [tr.dataset.id, tr]));
  const groups = new Map();
  const views = r.body.settings.map(settingView);
  for (const v of views) {
    if (!groups.has(v.group)) groups.set(v.group, { name: v.groupName, rows: [] });
    groups.get(v.group).rows.push(v);
  }
  // Rows keep their editor (and its message) when only the values change.
  const fresh = [];
  for (const [id, g] of groups) {
    let table = box.querySelector(`table[data-group="${id}"]`);
    if (!table) {
      table = el("table", { "data-group": id },
        el("thead", {}, el("tr", {}, ...["ID", "Setting", "Live", "Stored", "", "Accepts", "Change"].map(h => el("th", {}, h)))),
        el("tbody"));
      fresh.push(el("h3", {}, `${id} ${g.name}`), table);
    }
    const body = table.querySelector("tbody");
    for (const v of g.rows) {
      let tr = open.get(v.id);
      if (!tr) {
        tr = el("tr", { class: "setting", "data-id": v.id },
          el("td", { class: "id" }, v.id), el("td", { class: "label" }, v.label), el("td", { class: "live" }),
          el("td", { class: "stored" }), el("td", { class: "state" }), el("td", { class: "accepts note", title: v.accepts }, v.note),
          el("td", { class: "change" }, editor(v)));
        body.append(tr);
      }
      tr.querySelector(".live").textContent = v.live;
      tr.querySelector(".stored").textContent = v.stored;
      tr.querySelector(".state").replaceChildren(v.pending ? el("span", { class: "pending-mark" }, "pending at next boot") : "");
      tr.classList.toggle("pending", v.pending);
    }
  }
  box.append(...fresh);
  const pending = views.filter(v => v.pending);
  const banner = document.getElementById("pending-banner");
  banner.hidden = pending.length === 0;
  document.getElementById("pending-text").textContent = pending.length
    ? `${pending.length} pending at the next boot: ` + pending.map(v => `${v.label} ${v.live} → ${v.stored}`).join("; ")
    : "";
}

// --- history, board, profiles ---

// The board's history of changes, as `torvik history --json` gives it.
async function loadChanges() {
  const r = await api("/api/changes");
  state.changes = r.body.changes.map(c => Object.assign({ unixTime: Date.parse(c.time) / 1000 }, c));
  const where = c => [c.live ? "live" : "", c.stored ? "stored" : ""].filter(Boolean).join(" and ") || "–";
  const body = document.getElementById("changes");
  body.replaceChildren(...state.changes.slice().reverse().map(c => el("tr", { class: "change", "data-id": c.idHex },
    el("td", {}, new Date(c.unixTime * 1000).toLocaleTimeString()),
    el("td", {}, `${c.label} (${c.idHex})`),
    el("td", {}, `${c.old} → ${c.new}`),
    el("td", {}, where(c) + (c.note ? ` (${c.note})` : "")), el("td", {}, `${c.program} ${c.action}`))));
  for (const c of state.charts) c.plot.redraw(false);
}

async function loadBoard() {
  const r = await api("/api/board");
  const b = r.body;
  const chip = document.getElementById("board-state");
  chip.textContent = !b.answering ? "board not answering" : b.busy ? b.busy : "board answering";
  chip.className = "chip " + (!b.answering || b.busy ? "down" : "up");
  document.getElementById("firmware").textContent = b.model ? `${b.model}, firmware ${b.firmwareVersion}` : "";
  const facts = [["Board", b.model || "unknown"], ["Firmware", b.firmwareVersion || "unknown"],
    ["Answering", b.answering ? "yes" : `no: ${b.problem}`], ["State directory", b.stateDir || "in this process"],
    ["Last reset", b.lastReset ? `${b.lastReset} at ${b.lastBootBoardSeconds.toFixed(1)} s of the board's clock` : "none recorded"],
    ["Applied at that boot", b.applied.length ? b.applied.join("; ") : "nothing"],
    ["Refused at that boot", b.refused.length ? b.refused.join("; ") : "nothing"],
    ["Boots seen", String(b.boots)], ["Interrupted update", b.interruptedUpdate || "none"],
    ["Session", b.busy || "free"],
    ["Server since", b.serverSince], ["Polls", String(b.polls)]];
  const fw = (await api("/api/firmware")).body;
  if (fw.running) facts.splice(2, 0, ["Running firmware", `${fw.running.version} of ${fw.running.date}, ${fw.running.model}, `
    + `customer ${fw.running.customer}, project ${fw.running.project}${fw.running.refusal ? ", refuses updates" : ""}`]);
  if (fw.library) facts.splice(3, 0, ["Update library", `${fw.library.path} (built for ${fw.library.builtForVersion})`]);
  document.getElementById("board-facts").replaceChildren(...facts.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, v)]));
}

let profileFile = null;
async function profileDryRun(file) {
  const text = await file.text();
  let parsed;
  try { parsed = JSON.parse(text); } catch (e) {
    document.getElementById("profile-result").textContent = "not a settings file: " + e.message;
    return;
  }
  profileFile = parsed;
  const r = await api("/api/profile/load?dryRun=1", { method: "POST", body: parsed });
  const diff = document.getElementById("profile-diff");
  const changes = r.body.changes || [];
  diff.replaceChildren(el("table", {}, el("thead", {}, el("tr", {}, el("th", {}, "Setting"), el("th", {}, "Now"), el("th", {}, "From the file"))),
    el("tbody", {}, ...changes.map(c => el("tr", {}, el("td", {}, `${c.label} (${c.idHex})`), el("td", {}, c.before), el("td", {}, c.after))))));
  document.getElementById("profile-result").textContent = (r.body.lines || []).join("\n") || r.body.error || "";
  document.getElementById("profile-apply").hidden = !(r.ok && changes.length);
}

async function profileApply() {
  const r = await api("/api/profile/load", { method: "POST", body: profileFile });
  document.getElementById("profile-result").textContent = (r.body.lines || []).join("\n") || r.body.error || "";
  document.getElementById("profile-apply").hidden = true;
}

async function profileUndo() {
  const r = await api("/api/profile/undo", { method: "POST", body: {} });
  document.getElementById("profile-result").textContent = (r.body.lines || []).join("\n") || r.body.error || "";
}

// --- firmware ---

function fenwickText(r) {
  const b = r.body;
  const lines = [];
  if (b.capsule && b.running) lines.push(`capsule ${b.capsule.version} over the running ${b.running.version}`);
  if (b.regions && b.regions.length && typeof b.regions[0] === "object") {
    lines.push("region                        erase 4 KiB   program bytes");
    for (const g of b.regions) lines.push(`${g.region.padEnd(30)}${String(g.eraseBlocks).padStart(11)}${String(g.programBytes).padStart(16)}`);
    if (b.estimateSeconds !== undefined) lines.push(`estimated time on the part: ${b.estimateSeconds.toFixed(1)} s`);
  } else if (b.regions) {
    lines.push("regions that change: " + (b.regions.join(", ") || "none"));
  }
  if (b.message) lines.push(b.message);
  if (b.statusName) lines.push(b.statusName);
  for (const n of b.notices || []) lines.push(n);
  if (b.error) lines.push("error: " + b.error);
  return lines.join("\n");
}

async function runFenwick(command) {
  const file = document.getElementById("capsule").files[0];
  const out = document.getElementById("fw-result");
  if (!file) { out.textContent = "choose a capsule (.CAP) first"; return; }
  const q = new URLSearchParams({ name: file.name });
  for (const [id, key] of [["allow-older", "allowOlder"], ["allow-reinstall", "allowReinstall"], ["discard-recovery", "discardRecovery"]])
    if (document.getElementById(id).checked) q.set(key, "1");
  if (command === "update") {
    if (!confirm(`Write ${file.name} into the board's flash? Do not power the board off while it writes.`)) return;
    q.set("confirm", "1");
  }
  out.textContent = command === "update" ? "checking and writing…" : "checking…";
  const r = await api(`/api/firmware/${command}?${q}`, { method: "POST", body: file });
  out.textContent = fenwickText(r);
  loadBoard();
}

function onUpdate(e) {
  const p = JSON.parse(e.data);
  document.getElementById("fw-progress").textContent = `writing ${p.region}: ${p.percent}% (${p.blocksLeft} of ${p.blocks} blocks left)`;
}

// --- wiring ---

function listen() {
  const events = new EventSource("/api/events");
  events.addEventListener("reading", onReading);
  events.addEventListener("settings", () => loadSettings());
  events.addEventListener("change", () => loadChanges());
  events.addEventListener("board", () => loadBoard());
  events.addEventListener("update", onUpdate);
  events.addEventListener("open", () => { loadBoard(); loadSettings(); loadChanges(); });
  events.addEventListener("error", () => {
    const chip = document.getElementById("board-state");
    chip.textContent = "server not answering";
    chip.className = "chip down";
  });
}

document.getElementById("pause").addEventListener("click", e => {
  state.paused = !state.paused;
  e.target.textContent = state.paused ? "Resume" : "Pause";
  redraw();
});
document.getElementById("reset-zoom").addEventListener("click", () => {
  state.zoomed = false;
  for (const c of state.charts) c.plot.setData(chartData(c.indices), true);
});
document.getElementById("range").addEventListener("change", e => {
  state.rangeSeconds = Number(e.target.value);
  loadSensors();
});
document.getElementById("interval").addEventListener("change", e => {
  api("/api/interval", { method: "POST", body: { ms: Number(e.target.value) } });
});
document.getElementById("csv").addEventListener("click", downloadCsv);
document.getElementById("reboot").addEventListener("click", async () => {
  const out = document.getElementById("reboot-result");
  out.textContent = "rebooting…";
  const r = await api("/api/reboot", { method: "POST", body: {} });
  out.textContent = r.ok ? `rebooted (${r.body.board.lastReset})` : r.body.error;
});
document.getElementById("profile-file").addEventListener("change", e => { if (e.target.files[0]) profileDryRun(e.target.files[0]); });
document.getElementById("profile-apply").addEventListener("click", profileApply);
document.getElementById("profile-undo").addEventListener("click", profileUndo);
for (const command of ["check", "plan", "update"])
  document.getElementById("fw-" + command).addEventListener("click", () => runFenwick(command));

(async () => {
  await loadSensors();
  await Promise.all([loadSettings(), loadChanges(), loadBoard()]);
  document.body.dataset.ready = "1";
  listen();
})();
