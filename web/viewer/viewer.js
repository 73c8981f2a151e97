// The archive viewer: archives and their namespaces, a paged and filtered
// list (or grid of pictures) of entries, and the selected entry as a picture,
// its decoded document or its bytes. What is shown lives in the location's
// fragment, so a view can be reloaded, bookmarked and walked back through.
//
// The data comes from a backend (api.js): `kdr serve`'s endpoints when the
// page is served by it, the JavaScript reader when the page is opened with
// ?archive=URL (one or more, relative to the page) or a .kdr file is dropped
// on it or picked.
import { readerBackend, serveBackend } from "./api.js";
import { KdrHex } from "./hexdump.js";
import { KdrJson } from "./jsonview.js";
import { KdrKinds } from "./kinds.js";

const $ = (id) => document.getElementById(id);
const PAGE = 100;
const GRID_PAGE = 500;
const HEX_CHUNK = 4096;
const LIST_CHUNK = 1000;
// The id filter has no server side: it looks through at most this many
// entries of the chosen namespace and kind.
const SCAN_LIMIT = 200000;
// Thumbnails drawn at once; the rest wait their turn.
const THUMBS_AT_ONCE = 4;

const given = new URLSearchParams(location.search).getAll("archive").filter(Boolean);
let backend = given.length
  ? readerBackend(given.map((name) => ({ name, source: new URL(name, location.href).href })))
  : serveBackend();
// No server behind the page and no archive named: the page says how to open one.
let serverless = false;

let archives = [];
let view = readHash();
const listed = new Map(); // entry key -> entry object of the page on show
let scans = new Map(); // archive, namespace, kind -> promise of every entry
let infos = new Map(); // archive -> promise of its info document
let listKey = null;
let detailKey = null;
let listAbort = null;
let detailAbort = null;
let pictureUrl = null;
let entryUrl = null;
let zoom = 1;

const entryKey = (label, id) => `${label}:${id}`;
function splitEntryKey(key) {
  const at = key.lastIndexOf(":");
  return at <= 0 ? null : { label: key.slice(0, at), id: key.slice(at + 1) };
}
const pageSize = () => (view.grid ? GRID_PAGE : PAGE);

// ---- location ----------------------------------------------------------

function readHash() {
  const p = new URLSearchParams(location.hash.slice(1));
  return {
    archive: p.get("archive") || "",
    namespace: p.get("namespace") || "",
    kind: p.get("kind") || "",
    id: p.get("id") || "",
    offset: Math.max(0, parseInt(p.get("offset") || "0", 10) || 0),
    entry: p.get("entry") || "",
    grid: p.get("grid") === "1",
  };
}

function hashOf(v) {
  const p = new URLSearchParams();
  for (const k of ["archive", "namespace", "kind", "id"]) if (v[k]) p.set(k, v[k]);
  if (v.offset) p.set("offset", String(v.offset));
  if (v.entry) p.set("entry", v.entry);
  if (v.grid) p.set("grid", "1");
  const text = p.toString();
  return text ? `#${text}` : location.pathname + location.search;
}

// Shows `patch` applied to the current view; `replace` keeps it out of the
// history (the id filter while it is typed).
function navigate(patch, replace = false) {
  view = { ...view, ...patch };
  const target = hashOf(view);
  if (replace) history.replaceState(null, "", target);
  else if (target !== location.hash) history.pushState(null, "", target);
  update();
}

window.addEventListener("popstate", () => {
  view = readHash();
  update();
});
window.addEventListener("hashchange", () => {
  view = readHash();
  update();
});

// ---- small helpers -----------------------------------------------------

const number = (n) => (typeof n === "number" ? n.toLocaleString("en-US") : String(n ?? ""));

// A size as people read it, in B, KiB or MiB.
function size(n) {
  if (typeof n !== "number") return String(n ?? "");
  if (n < 1024) return `${n} B`;
  const [value, unit] = n < 1024 * 1024 ? [n / 1024, "KiB"] : n < 1024 ** 3 ? [n / 1024 ** 2, "MiB"] : [n / 1024 ** 3, "GiB"];
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${unit}`;
}
const exactBytes = (n) => `${number(n)} bytes`;

function element(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "dataset") Object.assign(e.dataset, v);
    else if (k === "className") e.className = v;
    else e.setAttribute(k, v);
  }
  e.append(...children);
  return e;
}

// A size with its exact byte count on hover.
const sizeCell = (tag, n, props = {}) => element(tag, { ...props, title: exactBytes(n) }, size(n));

function fillFacts(dl, pairs) {
  dl.textContent = "";
  for (const [name, value] of pairs) dl.append(element("dt", {}, name), element("dd", {}, value));
}

const isAbort = (e) => e && e.name === "AbortError";

function revoke(url) {
  if (url && url.startsWith("blob:")) URL.revokeObjectURL(url);
}

// ---- the one error -----------------------------------------------------
// Whatever fails at the level of the page (the archives, the kinds, the list,
// an archive's facts) is said once, in the banner, with a retry that asks
// again for everything that failed; a second failure while it shows adds its
// retry, not a second message.

const retries = new Map(); // what failed -> how to ask again

function failed(what, error, retry) {
  retries.set(what, retry);
  const banner = $("error");
  if (banner.hidden) {
    $("error-text").textContent = `${what}: ${error.message}`;
    banner.hidden = false;
  }
}

function clearFailure(what) {
  retries.delete(what);
  if (retries.size === 0) $("error").hidden = true;
}

$("retry").addEventListener("click", () => {
  const again = [...retries.values()];
  retries.clear();
  $("error").hidden = true;
  for (const retry of again) retry();
});

// ---- archives ----------------------------------------------------------

function welcome(box) {
  box.textContent = "";
  box.dataset.state = "welcome";
  const example = element("code", {}, `${location.pathname.split("/").pop() || "index.html"}?archive=world.kdr`);
  box.append(element("p", { className: "welcome" }, "No archive is open. Drop a .kdr file on the page, pick one above, or open ", example, " with the archive beside this page."));
  update();
}

async function loadArchives() {
  const box = $("archives");
  if (serverless) return welcome(box);
  box.dataset.state = "loading";
  try {
    archives = await backend.archives();
    clearFailure("Cannot list the archives");
  } catch (e) {
    // A static host has no /a: not an error, just no server.
    if (!given.length && backend.decodes && (e.status === 404 || e.status === 405)) {
      serverless = true;
      return welcome(box);
    }
    box.dataset.state = "error";
    box.textContent = "";
    failed("Cannot list the archives", e, loadArchives);
    return;
  }
  box.textContent = "";
  if (archives.length === 0) box.append(element("p", { className: "muted" }, "No archives."));
  const list = element("ul", { className: "archive-list" });
  for (const a of archives) {
    const namespaces = element("ul", { className: "namespace-list" });
    for (const ns of a.namespaces) {
      namespaces.append(element("li", {},
        element("button", { type: "button", className: "namespace", dataset: { archive: a.name, namespace: ns.label } },
          element("span", { className: "label" }, ns.label), element("span", { className: "count" }, number(ns.entries)))));
    }
    list.append(element("li", {},
      element("button", { type: "button", className: "archive", dataset: { archive: a.name } },
        element("span", { className: "label" }, a.name), element("span", { className: "count" }, `${number(a.entries)} entries`)),
      namespaces));
  }
  box.append(list);
  box.dataset.state = "ready";
  listKey = null;
  detailKey = null;
  // One archive needs no choosing.
  if ((!view.archive || !currentArchive()) && archives.length === 1) navigate({ archive: archives[0].name }, true);
  else update();
}

$("archives").addEventListener("click", (event) => {
  const button = event.target.closest("button[data-archive]");
  if (!button) return;
  navigate({ archive: button.dataset.archive, namespace: button.dataset.namespace || "", kind: "", id: "", offset: 0, entry: "" });
});

function currentArchive() {
  return archives.find((a) => a.name === view.archive) || null;
}

function renderArchives() {
  for (const b of document.querySelectorAll("#archives button")) {
    const on = b.dataset.archive === view.archive && (b.dataset.namespace || "") === view.namespace;
    b.classList.toggle("selected", on);
    b.setAttribute("aria-current", on ? "true" : "false");
  }
  const a = currentArchive();
  const label = serverless ? "kdr viewer" : backend.label;
  $("backend-name").textContent = label;
  $("archive-title").textContent = a ? `${a.name} — ${number(a.entries)} entries` : "";
  document.title = a ? `${a.name} — ${label}` : label;
}

// ---- filters -----------------------------------------------------------

let filtersFor = null;
function renderFilters() {
  const a = currentArchive();
  const nsSelect = $("filter-namespace");
  if (filtersFor !== a) {
    filtersFor = a;
    nsSelect.textContent = "";
    nsSelect.append(element("option", { value: "" }, "All namespaces"));
    for (const ns of a ? a.namespaces : []) nsSelect.append(element("option", { value: ns.label }, `${ns.label} (${number(ns.entries)})`));
  }
  // A namespace from a stale link still shows as chosen.
  if (view.namespace && ![...nsSelect.options].some((o) => o.value === view.namespace))
    nsSelect.append(element("option", { value: view.namespace }, view.namespace));
  nsSelect.value = view.namespace;
  $("filter-kind").value = view.kind;
  if (document.activeElement !== $("filter-id")) $("filter-id").value = view.id;
  for (const control of [nsSelect, $("filter-kind"), $("filter-id")]) control.disabled = !a;
  $("layout-toggle").setAttribute("aria-pressed", String(view.grid));
}

// The kinds the backend names, asked for before the archives so that the
// filter offers them by the time an archive is chosen.
async function loadKinds() {
  const kind = $("filter-kind");
  kind.textContent = "";
  kind.append(element("option", { value: "" }, "All kinds"));
  try {
    await KdrKinds.load(backend);
    clearFailure("Cannot list the record kinds");
  } catch (e) {
    if (!given.length && backend.decodes && (e.status === 404 || e.status === 405)) {
      serverless = true;
      return;
    }
    failed("Cannot list the record kinds", e, () => loadKinds().then(() => { listKey = null; update(); }));
    return;
  }
  for (const k of KdrKinds.all) kind.append(element("option", { value: k }, k));
  kind.value = view.kind;
}

$("filter-namespace").addEventListener("change", (e) => navigate({ namespace: e.target.value, offset: 0 }));
$("filter-kind").addEventListener("change", (e) => navigate({ kind: e.target.value, offset: 0 }));
let idTimer = null;
$("filter-id").addEventListener("input", (e) => {
  clearTimeout(idTimer);
  idTimer = setTimeout(() => navigate({ id: e.target.value.trim(), offset: 0 }, true), 250);
});
$("filters").addEventListener("submit", (e) => {
  e.preventDefault();
  clearTimeout(idTimer);
  navigate({ id: $("filter-id").value.trim(), offset: 0 }, true);
});
$("layout-toggle").addEventListener("click", () => {
  // The page keeps showing what it showed: its first entry stays on it.
  const size = view.grid ? PAGE : GRID_PAGE;
  navigate({ grid: !view.grid, offset: Math.floor(view.offset / size) * size });
});

// ---- page keys ---------------------------------------------------------
// PageUp and PageDown turn the list's pages, "/" goes to the id filter and
// Escape leaves it; keys typed into a field stay there.

document.addEventListener("keydown", (event) => {
  if (event.altKey || event.ctrlKey || event.metaKey) return;
  const typing = event.target.closest?.("input, select, textarea");
  if (typing) {
    if (event.key === "Escape" && event.target === $("filter-id")) event.target.blur();
    return;
  }
  if (event.key === "/") {
    event.preventDefault();
    $("filter-id").focus();
    $("filter-id").select();
  } else if (event.key === "PageDown" && !$("next").disabled) {
    event.preventDefault();
    $("next").click();
  } else if (event.key === "PageUp" && !$("prev").disabled) {
    event.preventDefault();
    $("prev").click();
  }
});

// ---- entry list --------------------------------------------------------

function scanAll(archive, namespace, kind) {
  const key = [archive, namespace, kind].join("\n");
  if (!scans.has(key)) {
    if (scans.size >= 8) scans.clear();
    const work = (async () => {
      const entries = [];
      let total = Infinity;
      while (entries.length < Math.min(total, SCAN_LIMIT)) {
        const page = await backend.list(archive, { namespace, kind, offset: entries.length, limit: LIST_CHUNK });
        total = page.total;
        if (page.entries.length === 0) break;
        entries.push(...page.entries);
      }
      return { entries, total };
    })();
    work.catch(() => scans.delete(key));
    scans.set(key, work);
  }
  return scans.get(key);
}

// The page to show and the count it is a page of.
async function fetchPage(signal) {
  const filter = { namespace: view.namespace, kind: view.kind };
  const limit = pageSize();
  if (!view.id) {
    const page = await backend.list(view.archive, { ...filter, offset: view.offset, limit }, signal);
    return { ...page, note: "" };
  }
  const wanted = view.id.replace(/^0x/i, "").toUpperCase();
  if (!/^[0-9A-F]+$/.test(wanted)) return { entries: [], total: 0, note: "Ids are hexadecimal, like 06F00001." };
  const all = await scanAll(view.archive, filter.namespace, filter.kind);
  const matching = all.entries.filter((e) => String(e.file_id).replace(/^0x/i, "").toUpperCase().includes(wanted));
  const note = all.entries.length < all.total ? `The id filter looked through the first ${number(all.entries.length)} of ${number(all.total)} entries.` : "";
  return { entries: matching.slice(view.offset, view.offset + limit), total: matching.length, note };
}

// Where the list of the current filters holds `label`:`id`, found by
// halving (the list is in index order: namespaces as the archive lists them,
// ids ascending in each), a page of one entry at a time. The entry itself as
// listed and the offset of its page; null when the list does not hold it.
async function locate(label, id, signal) {
  const a = currentArchive();
  if (!a || view.id) return null;
  const order = new Map(a.namespaces.map((ns, i) => [ns.label, i]));
  if (!order.has(label) || (view.namespace && view.namespace !== label)) return null;
  const target = [order.get(label), parseInt(id.replace(/^0x/i, ""), 16)];
  const at = async (offset) => (await backend.list(view.archive, { namespace: view.namespace, kind: view.kind, offset, limit: 1 }, signal)).entries[0];
  const compare = (e) => {
    const key = [order.get(e.namespace) ?? -1, parseInt(String(e.file_id).replace(/^0x/i, ""), 16)];
    return key[0] - target[0] || key[1] - target[1];
  };
  // A list in index order, of one namespace or all, pages to the entry's
  // place in the index when the backend knows it, without a search.
  if (!view.kind && backend.position) {
    const position = await backend.position(view.archive, label, id, signal).catch(() => null);
    if (typeof position !== "number") return null;
    let index = position;
    if (view.namespace) {
      for (const ns of a.namespaces) {
        if (ns.label === view.namespace) break;
        index -= ns.entries;
      }
    }
    const found = await at(index);
    if (!found || compare(found) !== 0) return null;
    return { entry: found, offset: Math.floor(index / pageSize()) * pageSize() };
  }
  // The first page answers at once for the usual case of a short list.
  const first = await backend.list(view.archive, { namespace: view.namespace, kind: view.kind, offset: 0, limit: pageSize() }, signal);
  const here = first.entries.findIndex((e) => compare(e) === 0);
  if (here >= 0) return { entry: first.entries[here], offset: 0 };
  let low = 0;
  let high = first.total;
  while (low < high) {
    const middle = Math.floor((low + high) / 2);
    const e = await at(middle);
    if (!e) high = middle;
    else if (compare(e) < 0) low = middle + 1;
    else high = middle;
  }
  if (low >= first.total) return null;
  const found = await at(low);
  if (!found || compare(found) !== 0) return null;
  return { entry: found, offset: Math.floor(low / pageSize()) * pageSize() };
}

function listState(state) {
  $("entries").dataset.state = state;
  $("grid").dataset.state = state;
}

async function updateList() {
  const key = JSON.stringify([view.archive, view.namespace, view.kind, view.id, view.offset, view.grid, archives.length, serverless]);
  if (key === listKey) return renderSelection();
  listKey = key;
  if (listAbort) listAbort.abort();
  const note = $("entries-note");
  $("entry-table").hidden = view.grid;
  $("grid").hidden = !view.grid;
  if (!view.archive || !currentArchive()) {
    clearRows();
    listState("empty");
    note.className = "muted";
    note.textContent = view.archive && archives.length ? `No archive is open as ${view.archive}.` : serverless ? "" : "Pick an archive.";
    renderPager(0, 0);
    return;
  }
  listAbort = new AbortController();
  const signal = listAbort.signal;
  listState("loading");
  note.className = "muted";
  note.textContent = "Loading…";
  let page;
  try {
    page = await fetchPage(signal);
    clearFailure("Cannot list the entries");
  } catch (e) {
    if (isAbort(e) || key !== listKey) return;
    clearRows();
    listState("error");
    note.textContent = "";
    renderPager(0, 0);
    failed("Cannot list the entries", e, () => { listKey = null; update(); });
    return;
  }
  if (key !== listKey) return;
  clearRows();
  for (const e of page.entries) listed.set(entryKey(e.namespace, e.file_id), e);
  if (view.grid) fillGrid(page.entries, signal);
  else fillTable(page.entries);
  listState("ready");
  note.className = "muted";
  note.textContent = page.note || (page.total === 0 ? "No entries match." : "");
  renderPager(page.entries.length, page.total);
  renderSelection();
  // An entry shown before the list came (a deep link) gets its facts now.
  const shown = view.entry && listed.get(view.entry);
  if (shown && !detailHasFacts && $("detail").dataset.entry === view.entry) entryFacts(shown);
}

function clearRows() {
  listed.clear();
  $("entries").textContent = "";
  clearGrid();
}

function fillTable(entries) {
  const body = $("entries");
  for (const e of entries) {
    body.append(element("tr", { tabindex: "0", dataset: { namespace: e.namespace, id: e.file_id } },
      element("td", {}, e.namespace), element("td", { className: "id" }, e.file_id), element("td", {}, KdrKinds.of(e)),
      sizeCell("td", e.size, { className: "num" }),
      sizeCell("td", e.stored_size, { className: "num", "data-storage": e.storage ?? "" })));
  }
}

function renderPager(shown, total) {
  const first = view.offset + 1;
  $("page-info").textContent = shown ? `${number(first)}–${number(view.offset + shown)} of ${number(total)}` : total ? `none past ${number(total)}` : "";
  $("prev").disabled = view.offset === 0;
  $("next").disabled = view.offset + pageSize() >= total;
}

$("prev").addEventListener("click", () => navigate({ offset: Math.max(0, view.offset - pageSize()) }));
$("next").addEventListener("click", () => navigate({ offset: view.offset + pageSize() }));

function renderSelection() {
  for (const item of document.querySelectorAll("#entries tr[data-id], #grid .tile")) {
    const on = entryKey(item.dataset.namespace, item.dataset.id) === view.entry;
    item.classList.toggle("selected", on);
    item.setAttribute("aria-selected", on ? "true" : "false");
  }
}

const openItem = (item) => navigate({ entry: entryKey(item.dataset.namespace, item.dataset.id) });
for (const container of [$("entries"), $("grid")]) {
  container.addEventListener("click", (event) => {
    const item = event.target.closest("[data-id]");
    if (item) openItem(item);
  });
  container.addEventListener("keydown", (event) => {
    const item = event.target.closest("[data-id]");
    if (!item) return;
    let target = null;
    if (event.key === "Enter" || event.key === " ") target = item;
    else if (event.key === "ArrowDown" || event.key === "ArrowRight") target = item.nextElementSibling;
    else if (event.key === "ArrowUp" || event.key === "ArrowLeft") target = item.previousElementSibling;
    if (!target || !target.dataset.id) return;
    event.preventDefault();
    target.focus();
    openItem(target);
  });
}

// ---- the thumbnail grid ------------------------------------------------
// A tile per entry of the page; a picture's tile is drawn once it scrolls
// into view, a few at a time, so a page of hundreds asks only for what is
// seen.

let thumbUrls = [];
let thumbQueue = [];
let thumbsDrawing = 0;
let thumbSignal = null;
const observer = new IntersectionObserver((seen) => {
  for (const s of seen) {
    if (!s.isIntersecting) continue;
    observer.unobserve(s.target);
    thumbQueue.push(s.target);
  }
  drawThumbs();
  // The viewport: what a scrolled list or the page clips is out of view either way.
}, { rootMargin: "200px" });

function clearGrid() {
  observer.disconnect();
  thumbQueue = [];
  for (const url of thumbUrls) revoke(url);
  thumbUrls = [];
  $("grid").textContent = "";
}

function fillGrid(entries, signal) {
  thumbSignal = signal;
  const grid = $("grid");
  for (const e of entries) {
    const kind = KdrKinds.of(e);
    const pictured = KdrKinds.hasPicture(kind);
    const thumb = element("div", { className: pictured ? "thumb" : "thumb none" }, pictured ? "" : kind || "—");
    const tile = element("button", { type: "button", className: "tile", title: `${e.namespace} ${e.file_id} (${kind})`,
      dataset: { namespace: e.namespace, id: e.file_id, thumb: pictured ? "waiting" : "none" } },
      thumb, element("span", { className: "id" }, e.file_id), sizeCell("span", e.size, { className: "size" }));
    grid.append(tile);
    if (pictured) observer.observe(tile);
  }
}

function drawThumbs() {
  while (thumbsDrawing < THUMBS_AT_ONCE && thumbQueue.length) {
    const tile = thumbQueue.shift();
    if (!tile.isConnected) continue;
    const signal = thumbSignal;
    ++thumbsDrawing;
    tile.dataset.thumb = "loading";
    backend.picture(view.archive, tile.dataset.namespace, tile.dataset.id, signal)
      .then((blob) => {
        if (!tile.isConnected) return;
        const url = URL.createObjectURL(blob);
        thumbUrls.push(url);
        const img = element("img", { alt: "", src: url });
        tile.querySelector(".thumb").append(img);
        return img.decode().then(() => { tile.dataset.thumb = "drawn"; });
      })
      .catch((e) => {
        if (isAbort(e) || !tile.isConnected) return;
        tile.dataset.thumb = "failed";
        const thumb = tile.querySelector(".thumb");
        thumb.className = "thumb none";
        thumb.textContent = "no picture";
        thumb.title = e.message;
      })
      .finally(() => {
        --thumbsDrawing;
        drawThumbs();
      });
  }
}

// ---- detail ------------------------------------------------------------

let detailHasFacts = false;

function updateDetail() {
  const key = JSON.stringify([view.archive, view.entry, archives.length]);
  if (key === detailKey) return;
  detailKey = key;
  if (detailAbort) detailAbort.abort();
  detailAbort = new AbortController();
  const detail = $("detail");
  const parts = view.entry ? splitEntryKey(view.entry) : null;
  delete detail.dataset.entry;
  if (!view.archive || !currentArchive()) {
    $("archive-info").hidden = true;
    $("entry-view").hidden = true;
    detail.dataset.state = "empty";
  } else if (!parts) {
    showArchiveInfo(view.archive, detailAbort.signal, key);
  } else {
    showEntry(view.archive, parts.label, parts.id, detailAbort.signal, key);
  }
}

async function showArchiveInfo(archive, signal, key) {
  const detail = $("detail");
  $("entry-view").hidden = true;
  $("archive-info").hidden = false;
  detail.dataset.state = "loading";
  const facts = $("archive-facts");
  const download = $("archive-download");
  const href = backend.archiveHref(archive);
  download.hidden = !href;
  if (href) {
    download.href = href;
    download.download = archive.split("/").pop();
  }
  const shard = $("shard-download");
  const shardHref = backend.shardHref(archive);
  shard.hidden = !shardHref;
  if (shardHref) {
    shard.href = shardHref;
    shard.download = `${archive.replace(/\.kdr$/, "")}-shard.kdr`;
  }
  if (!infos.has(archive)) {
    const work = backend.info(archive);
    work.catch(() => infos.delete(archive));
    infos.set(archive, work);
  }
  try {
    const info = await infos.get(archive);
    if (key !== detailKey) return;
    const pairs = [];
    for (const [name, value] of Object.entries(info)) {
      if (Array.isArray(value) && name === "namespaces") {
        pairs.push([name, value.map((ns) => `${ns.namespace ?? ns.label}: ${number(ns.count ?? ns.entries)}`).join(", ")]);
      } else if (name === "format" || name === "version") {
        // Which document this is: for scripts, not for the reader.
      } else if (typeof value === "number" && /bytes|size|length/.test(name)) {
        pairs.push([name.replaceAll("_", " "), sizeCell("span", value)]);
      } else if (value === null || typeof value !== "object") {
        pairs.push([name.replaceAll("_", " "), typeof value === "number" ? number(value) : String(value)]);
      }
    }
    fillFacts(facts, pairs);
    detail.dataset.state = "ready";
    clearFailure("Cannot read the archive's facts");
  } catch (e) {
    if (isAbort(e) || key !== detailKey || signal.aborted) return;
    fillFacts(facts, []);
    detail.dataset.state = "error";
    failed("Cannot read the archive's facts", e, () => { detailKey = null; update(); });
  }
}

function note(text, className = "note") {
  const p = $("detail-note");
  p.className = className;
  p.textContent = text;
  p.hidden = !text;
}

function addNote(text) {
  const p = $("detail-note");
  note(p.hidden ? text : `${p.textContent} ${text}`, p.className);
}

function entryFacts(entry) {
  const kind = KdrKinds.of(entry);
  fillFacts($("entry-facts"), [["kind", kind], ["type id", entry.type_id], ["size", sizeCell("span", entry.size)],
    ["stored", element("span", { title: exactBytes(entry.stored_size) }, `${size(entry.stored_size)}${entry.storage ? ` (${entry.storage})` : ""}`)]]);
  detailHasFacts = true;
}

async function showEntry(archive, label, id, signal, key) {
  const detail = $("detail");
  $("archive-info").hidden = true;
  $("entry-view").hidden = false;
  detail.dataset.state = "loading";
  detail.dataset.entry = entryKey(label, id);
  $("detail-title").textContent = `${label} ${id}`;
  const known = listed.get(entryKey(label, id));
  detailHasFacts = false;
  $("entry-facts").textContent = "";
  if (known) entryFacts(known);
  note("");
  $("picture-box").hidden = true;
  $("json-box").hidden = true;
  $("hex-box").hidden = true;
  $("json").textContent = "";
  $("hex").textContent = "";
  prepareDownload(archive, label, id);

  const kind = known ? KdrKinds.of(known) : "";
  // An entry not on the listed page may be a picture too: ask, and say
  // nothing when it is not.
  const wantPicture = !known || KdrKinds.hasPicture(kind);
  const [shown, picture] = await Promise.all([
    backend.decodes ? backend.show(archive, label, id, signal).then((text) => ({ text }), (error) => ({ error })) : null,
    wantPicture ? backend.picture(archive, label, id, signal).then((blob) => ({ blob }), (error) => ({ error })) : null,
  ]);
  if (key !== detailKey) return;

  // A deep link to an entry the page does not list: where it is, its facts
  // and the list paged to it, found once the entry itself has come (in a
  // long list, finding it takes a while, and showing it comes first).
  if (!known) {
    locate(label, id, signal).then((found) => {
      if (!found || key !== detailKey) return;
      entryFacts(found.entry);
      if (found.offset !== view.offset) navigate({ offset: found.offset }, true);
    }, () => {
      // Where it is does not matter to showing it.
    });
  }

  let decoded = false;
  // The record itself, without the document's key and kind around it.
  const record = shown?.text === undefined ? undefined : KdrJson.member(shown.text, "record") ?? shown.text;
  if (record !== undefined && !isBytesDocument(record)) {
    decoded = KdrJson.render($("json"), record, (text) => text !== id && KdrKinds.looksLikeReference(text));
    $("json-box").hidden = !decoded;
  } else if (shown?.error && !isAbort(shown.error)) {
    note(shown.error.message);
  }

  if (picture && picture.blob) {
    await showPicture(label, id, picture.blob, key);
    if (key !== detailKey) return;
  } else if (picture && known && !isAbort(picture.error)) {
    // Said of a listed entry; of one asked for by a link, its bytes say what there is.
    addNote(`No picture: ${picture.error.message}`);
  }

  let bytesFailed = false;
  // The bytes follow at once when nothing else shows the entry; beside a
  // document or a picture they wait to be asked for.
  if (!decoded && !(picture && picture.blob)) bytesFailed = !(await showBytes(archive, label, id, signal, key, known));
  else offerBytes();
  if (key !== detailKey) return;
  if (!backend.decodes && !bytesFailed && !(picture && picture.blob))
    addNote("Decoded records need kdr serve: run `kdr serve ARCHIVE` and open the page it prints.");
  const nothing = !decoded && bytesFailed && !(picture && picture.blob);
  detail.dataset.state = nothing ? "error" : "ready";
  if (nothing) note($("detail-note").textContent, "note error");
}

// For a record without a decoder the server's document is only its bytes,
// as {"size": N, "hex": "..."}: the hex dump shows those better.
function isBytesDocument(text) {
  try {
    const doc = JSON.parse(text);
    return doc !== null && typeof doc === "object" && !Array.isArray(doc) &&
      Object.keys(doc).sort().join(",") === "hex,size" && typeof doc.hex === "string";
  } catch {
    return false;
  }
}

// The download link of the entry's bytes: the backend's URL, asked for only
// when the link is used (the reader makes a Blob of the bytes).
function prepareDownload(archive, label, id) {
  const link = $("entry-download");
  revoke(entryUrl);
  entryUrl = null;
  link.href = "#";
  link.download = `${label.replaceAll("/", "_")}_${id}.bin`;
  link.dataset.ready = "false";
  link.onclick = async (event) => {
    if (link.dataset.ready === "true") return;
    event.preventDefault();
    try {
      entryUrl = await backend.entryHref(archive, label, id);
    } catch (e) {
      addNote(`Download: ${e.message}`);
      return;
    }
    if (view.entry !== entryKey(label, id)) return revoke(entryUrl);
    link.href = entryUrl;
    link.dataset.ready = "true";
    link.click();
  };
}

async function showPicture(label, id, blob, key) {
  const img = $("picture");
  revoke(pictureUrl);
  pictureUrl = URL.createObjectURL(blob);
  img.src = pictureUrl;
  img.alt = `${label} ${id}`;
  try {
    await img.decode();
  } catch {
    if (key === detailKey) addNote("The picture could not be decoded.");
    return;
  }
  if (key !== detailKey) return;
  $("picture-link").href = pictureUrl;
  $("picture-link").download = `${label.replaceAll("/", "_")}_${id}.png`;
  $("picture-caption").textContent = `${img.naturalWidth} × ${img.naturalHeight} pixels`;
  applyZoom();
  $("picture-box").hidden = false;
  // When the page first showed a picture, for the benchmark that times it.
  if (performance.getEntriesByName("kdr-first-picture").length === 0) performance.mark("kdr-first-picture");
}

function applyZoom() {
  const img = $("picture");
  if (img.naturalWidth) {
    img.style.width = `${img.naturalWidth * zoom}px`;
    img.style.height = `${img.naturalHeight * zoom}px`;
  }
  for (const b of document.querySelectorAll("#picture-box [data-zoom]")) b.setAttribute("aria-pressed", String(Number(b.dataset.zoom) === zoom));
}

document.querySelector("#picture-box .zoom").addEventListener("click", (event) => {
  const button = event.target.closest("[data-zoom]");
  if (!button) return;
  zoom = Number(button.dataset.zoom);
  applyZoom();
});

// Bytes of the entry from `hexShown` on, a chunk at a time.
let hexShown = 0;
let hexTotal = null;
let hexEntry = null;

async function showBytes(archive, label, id, signal, key, known) {
  hexEntry = { archive, label, id };
  hexShown = 0;
  hexTotal = known ? known.size : null;
  $("hex").textContent = "";
  $("hex-box").hidden = false;
  $("hex-more").hidden = true;
  $("hex-more").textContent = "Show more";
  return moreBytes(signal, key);
}

function offerBytes() {
  hexEntry = splitEntryKey(view.entry) && { archive: view.archive, ...splitEntryKey(view.entry) };
  hexShown = 0;
  hexTotal = null;
  $("hex").textContent = "";
  $("hex-box").hidden = false;
  $("hex-count").textContent = "";
  $("hex-more").textContent = "Show bytes";
  $("hex-more").hidden = false;
}

async function moreBytes(signal, key) {
  const { archive, label, id } = hexEntry;
  const more = $("hex-more");
  more.disabled = true;
  try {
    const chunk = await backend.bytes(archive, label, id, hexShown, hexShown + HEX_CHUNK - 1, signal);
    if (key !== detailKey) return false;
    KdrHex.append($("hex"), chunk.data, hexShown);
    hexShown += chunk.data.length;
    if (chunk.total !== null) hexTotal = chunk.total;
    const complete = hexTotal !== null ? hexShown >= hexTotal : chunk.data.length < HEX_CHUNK;
    $("hex-count").textContent = hexTotal === 0 ? "The payload is empty." : `${number(hexShown)} of ${hexTotal === null ? "?" : number(hexTotal)} bytes`;
    more.textContent = "Show more";
    more.hidden = complete;
    return true;
  } catch (e) {
    if (isAbort(e) || key !== detailKey) return false;
    $("hex-count").textContent = "";
    addNote(`Bytes: ${e.message}`);
    more.hidden = true;
    return false;
  } finally {
    more.disabled = false;
  }
}

$("hex-more").addEventListener("click", () => {
  if (hexEntry) moreBytes(detailAbort.signal, detailKey);
});

// A file id in a decoded document opens that entry: in the entry's own
// namespace when it is there, else in the first namespace that has it.
$("json").addEventListener("click", async (event) => {
  const link = event.target.closest("a[data-ref]");
  if (!link) return;
  event.preventDefault();
  const from = splitEntryKey(view.entry);
  const archive = currentArchive();
  if (!from || !archive) return;
  const labels = [from.label, ...archive.namespaces.map((n) => n.label).filter((l) => l !== from.label)];
  try {
    for (const label of labels) {
      if (await backend.exists(archive.name, label, link.dataset.ref)) return navigate({ entry: entryKey(label, link.dataset.ref) });
    }
    addNote(`${link.dataset.ref} is in no namespace of ${archive.name}.`);
  } catch (e) {
    addNote(e.message);
  }
});

// ---- local files -------------------------------------------------------
// A .kdr file dropped on the page or picked is read here, by the reader,
// and never leaves the machine.

function openFiles(files) {
  const picked = [...files];
  if (picked.length === 0) return;
  backend = readerBackend(picked.map((file) => ({ name: file.name, source: file })));
  serverless = false;
  archives = [];
  scans = new Map();
  infos = new Map();
  listKey = null;
  detailKey = null;
  retries.clear();
  $("error").hidden = true;
  view = { ...view, archive: picked[0].name, namespace: "", kind: "", id: "", offset: 0, entry: "" };
  history.pushState(null, "", hashOf(view));
  update();
  loadKinds().then(loadArchives);
}

$("file-input").addEventListener("change", (event) => openFiles(event.target.files));
let dragDepth = 0;
document.addEventListener("dragenter", (event) => {
  if (![...(event.dataTransfer?.types ?? [])].includes("Files")) return;
  ++dragDepth;
  $("drop-hint").hidden = false;
});
document.addEventListener("dragleave", () => {
  if (dragDepth > 0 && --dragDepth === 0) $("drop-hint").hidden = true;
});
document.addEventListener("dragover", (event) => {
  if ([...(event.dataTransfer?.types ?? [])].includes("Files")) event.preventDefault();
});
document.addEventListener("drop", (event) => {
  dragDepth = 0;
  $("drop-hint").hidden = true;
  if (!event.dataTransfer?.files?.length) return;
  event.preventDefault();
  openFiles(event.dataTransfer.files);
});

// ---- all together ------------------------------------------------------

function update() {
  renderArchives();
  renderFilters();
  updateList();
  updateDetail();
}

update();
loadKinds().then(loadArchives);
