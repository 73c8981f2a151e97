// The archive viewer: archives and their namespaces, a paged and filtered
// list (or grid of pictures) of entries, and the selected entry as a picture,
// its decoded document or its bytes. What is shown lives in the location's
// fragment, so a view can be reloaded, bookmarked and walked back through.
//
// The data comes from a backend (api.js): `kdr serve`'s endpoints when the
// page is served by it, the JavaScript reader when the page is opened with
// ?archive=URL (one or more, relative to the page) or a .kdr file is dropped
// on it or picked. The copy `kdr viewer` writes says so in its head, and
// then asks its host for nothing but its own files until an archive is
// named. ?archive=OLD&compare=NEW, or two files dropped together, show what
// changed from one to the other.
import { readerBackend, serveBackend } from "./api.js";
import { compareArchives } from "./compare.js";
import { KdrHex } from "./hexdump.js";
import { KdrJson } from "./jsonview.js";
import { KdrKinds } from "./kinds.js";

const $ = (id) => document.getElementById(id);
const PAGE = 100;
const GRID_PAGE = 500;
const HEX_CHUNK = 4096;
// What the id filter takes, as the backends do: up to 8 hex digits.
const ID_FILTER = /^(0x)?[0-9a-f]{1,8}$/i;
// Thumbnails drawn at once; the rest wait their turn.
const THUMBS_AT_ONCE = 4;

const query = new URLSearchParams(location.search);
const given = query.getAll("archive").filter(Boolean);
const compareWith = query.get("compare") || "";

// What kdr viewer wrote into the page: the archives beside it to offer.
// Absent, the page is kdr serve's.
function readSite() {
  const mark = document.getElementById("kdr-static");
  if (!mark) return null;
  try {
    const site = JSON.parse(mark.textContent);
    return { examples: Array.isArray(site.examples) ? site.examples.filter((e) => typeof e === "string") : [] };
  } catch {
    return { examples: [] };
  }
}
const site = readSite();

const byUrl = (name) => ({ name, source: new URL(name, location.href).href });
// The two archives compared, by name, or null.
let comparing = given.length && compareWith ? { old: given[0], new: compareWith } : null;
let backend = comparing ? readerBackend([byUrl(comparing.old), byUrl(comparing.new)])
  : given.length ? readerBackend(given.map(byUrl))
  : site ? null
  : serveBackend();
// No server behind the page and no archive named: the page says how to open one.
let serverless = backend === null;
// Whether the archives are files of this machine, which a reload loses.
let localFiles = false;

let archives = [];
let view = readHash();
const listed = new Map(); // entry key -> entry object of the page on show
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
    pictures: p.get("pictures") === "1",
    sort: ["size", "-size"].includes(p.get("sort")) ? p.get("sort") : "",
    change: ["added", "removed", "changed"].includes(p.get("change")) ? p.get("change") : "",
  };
}

function hashOf(v) {
  const p = new URLSearchParams();
  for (const k of ["archive", "namespace", "kind", "id"]) if (v[k]) p.set(k, v[k]);
  if (v.offset) p.set("offset", String(v.offset));
  if (v.entry) p.set("entry", v.entry);
  if (v.grid) p.set("grid", "1");
  if (v.pictures) p.set("pictures", "1");
  if (v.sort) p.set("sort", v.sort);
  if (v.change) p.set("change", v.change);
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
  // A file of this machine that failed to open fails again: another is picked instead.
  const again = localFiles && what === "Cannot list the archives";
  $("retry").hidden = again;
  $("pick-again").hidden = !again;
}

function clearFailure(what) {
  retries.delete(what);
  if (retries.size === 0) $("error").hidden = true;
}

$("pick-again").addEventListener("click", () => $("file-input").click());

$("retry").addEventListener("click", () => {
  const again = [...retries.values()];
  retries.clear();
  $("error").hidden = true;
  for (const retry of again) retry();
});

// ---- archives ----------------------------------------------------------

// The first screen: a place to drop a file, and the archives the page was
// written beside. A link to an archive of this machine, reloaded, asks for
// the file again and opens the link once it is given.
function welcome(box) {
  box.textContent = "";
  box.dataset.state = "welcome";
  const page = location.pathname.split("/").pop() || "index.html";
  const example = element("code", {}, `${page}?archive=world.kdr`);
  box.append(element("p", { className: "welcome" }, "No archive is open. Drop a .kdr file on the page, pick one above, or open ", example, " with the archive beside this page."));
  const examples = site?.examples ?? [];
  $("examples").hidden = examples.length === 0;
  const links = $("example-links");
  links.textContent = "";
  examples.forEach((name, i) => {
    if (i) links.append(", ");
    links.append(element("a", { href: `?archive=${encodeURIComponent(name)}` }, name));
  });
  $("first-note").textContent = view.archive
    ? `This link shows ${view.archive}, a file that was opened from this machine: drop it or pick it again to see the link.`
    : "";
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
    // A static host has no a/: not an error, just no server.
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
  // One archive needs no choosing; of two compared, the newer is shown.
  if (comparing && view.archive !== comparing.new) navigate({ archive: comparing.new }, true);
  else if ((!view.archive || !currentArchive()) && archives.length === 1) navigate({ archive: archives[0].name }, true);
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
  $("archive-title").textContent = comparing ? `${comparing.old} → ${comparing.new}` : a ? `${a.name} — ${number(a.entries)} entries` : "";
  document.title = comparing ? `${comparing.old} → ${comparing.new} — ${label}` : a ? `${a.name} — ${label}` : label;
  document.body.dataset.screen = serverless ? "first" : comparing ? "compare" : "browse";
  document.body.dataset.layout = view.grid ? "grid" : "table";
  $("first-screen").hidden = !serverless;
  $("compare").hidden = !comparing || serverless;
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
  for (const control of [nsSelect, $("filter-kind"), $("filter-id"), $("pictures-only")]) control.disabled = !a;
  $("layout-toggle").setAttribute("aria-pressed", String(view.grid));
  $("pictures-only").checked = view.pictures;
  $("size-heading").setAttribute("aria-sort", view.sort === "-size" ? "descending" : view.sort === "size" ? "ascending" : "none");
}

// The kinds the backend names, asked for before the archives so that the
// filter offers them by the time an archive is chosen.
async function loadKinds() {
  if (serverless) return;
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
$("pictures-only").addEventListener("change", (e) => navigate({ pictures: e.target.checked, offset: 0 }));
$("sort-size").addEventListener("click", () => {
  const next = { "": "-size", "-size": "size", size: "" }[view.sort];
  navigate({ sort: next, offset: 0 });
});

// ---- page keys ---------------------------------------------------------
// PageUp and PageDown turn the list's pages, "/" goes to the id filter and
// Escape leaves it; keys typed into a field stay there.

document.addEventListener("keydown", (event) => {
  if (event.altKey || event.ctrlKey || event.metaKey) return;
  if (!$("lightbox").hidden) {
    if (event.key === "Escape") closeLightbox();
    else if (event.key === "ArrowLeft") stepLightbox(-1);
    else if (event.key === "ArrowRight") stepLightbox(1);
    else return;
    event.preventDefault();
    return;
  }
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

// The kinds the list shows, none for every kind: with "Pictures only", the
// kinds that have a picture (of them, the one chosen).
function listKinds() {
  if (!view.pictures) return view.kind ? [view.kind] : [];
  return KdrKinds.all.filter((k) => KdrKinds.hasPicture(k) && (!view.kind || k === view.kind));
}

// The page to show and the count it is a page of: the backend filters,
// orders and pages, so the page never looks through the entries itself.
async function fetchPage(signal) {
  const kinds = listKinds();
  if (view.pictures && kinds.length === 0) return { entries: [], total: 0, note: "That kind has no pictures." };
  // Said here, while the id is typed, rather than as a failure of the list.
  if (view.id && !ID_FILTER.test(view.id)) return { entries: [], total: 0, note: "Ids are up to 8 hexadecimal digits, like 06F00001." };
  const page = await backend.list(view.archive,
    { namespace: view.namespace, kind: kinds, id: view.id, order: view.sort, offset: view.offset, limit: pageSize() }, signal);
  return { ...page, note: "" };
}

// Where the list of the current filters holds `label`:`id`, found by
// halving (the list is in index order: namespaces as the archive lists them,
// ids ascending in each), a page of one entry at a time. The entry itself as
// listed and the offset of its page; null when the list does not hold it.
async function locate(label, id, signal) {
  const a = currentArchive();
  if (!a || view.id || view.sort || view.pictures) return null;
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
  const key = JSON.stringify([view.archive, view.namespace, view.kind, view.id, view.offset, view.grid, view.pictures, view.sort,
    archives.length, serverless]);
  if (key === listKey) return renderSelection();
  listKey = key;
  if (listAbort) listAbort.abort();
  const note = $("entries-note");
  $("entry-table").hidden = view.grid;
  $("grid").hidden = !view.grid;
  hiddenTiles = 0;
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
  // A new page starts at its top, unless its selected item is scrolled to.
  $("list-wrap").scrollTop = 0;
  scrolledTo = null;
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

// The selected row or tile is marked and, once each time it is chosen or
// its page is drawn, scrolled into view.
let scrolledTo = null;
function renderSelection() {
  let selected = null;
  for (const item of document.querySelectorAll("#entries tr[data-id], #grid .tile")) {
    const on = entryKey(item.dataset.namespace, item.dataset.id) === view.entry;
    item.classList.toggle("selected", on);
    item.setAttribute("aria-selected", on ? "true" : "false");
    if (on && !item.hidden && item.closest("[hidden]") === null) selected = item;
  }
  if (selected && scrolledTo !== selected) selected.scrollIntoView({ block: "nearest", inline: "nearest" });
  scrolledTo = selected;
}

// The rows or tiles on show, in order.
const shownItems = () => [...document.querySelectorAll(view.grid ? "#grid .tile:not([hidden])" : "#entries tr[data-id]")];

// Tiles to a row of the grid as it is laid out now.
function gridColumns(items) {
  if (!view.grid || items.length === 0) return 1;
  const top = items[0].offsetTop;
  let n = 0;
  while (n < items.length && items[n].offsetTop === top) ++n;
  return Math.max(1, n);
}

const openItem = (item) => navigate({ entry: entryKey(item.dataset.namespace, item.dataset.id) });
for (const container of [$("entries"), $("grid")]) {
  container.addEventListener("click", (event) => {
    const item = event.target.closest("[data-id]");
    if (item) openItem(item);
  });
  container.addEventListener("dblclick", (event) => {
    const item = event.target.closest("[data-id]");
    if (item && view.grid) openLightbox(item);
  });
  // Arrows go from item to item, and in the grid up and down by a row;
  // Enter opens the item, and in the grid shows its picture large.
  container.addEventListener("keydown", (event) => {
    const item = event.target.closest("[data-id]");
    if (!item || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      openItem(item);
      if (view.grid && event.key === "Enter") openLightbox(item);
      return;
    }
    const items = shownItems();
    const at = items.indexOf(item);
    const columns = gridColumns(items);
    const step = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: view.grid ? columns : 1, ArrowUp: view.grid ? -columns : -1 }[event.key];
    if (step === undefined || at < 0) return;
    event.preventDefault();
    const target = items[Math.min(items.length - 1, Math.max(0, at + step))];
    if (target === item) return;
    target.focus({ preventScroll: true });
    openItem(target);
  });
}

// ---- the thumbnail grid ------------------------------------------------
// A tile per entry of the page; a picture's tile is drawn once it scrolls
// into view, a few at a time, so a page of hundreds asks only for what is
// seen.

let thumbUrls = [];
let thumbQueue = [];
let hiddenTiles = 0;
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
      .then(({ blob }) => {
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
        // "Pictures only" leaves out a tile whose picture cannot be drawn.
        if (view.pictures) {
          tile.hidden = true;
          ++hiddenTiles;
          $("entries-note").textContent = `${number(hiddenTiles)} ${hiddenTiles === 1 ? "entry" : "entries"} of this page left out: ${hiddenTiles === 1 ? "its picture cannot" : "their pictures cannot"} be drawn.`;
        }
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
    download.download = backend.fileName(archive);
  }
  const shard = $("shard-download");
  const shardHref = backend.shardHref(archive);
  shard.hidden = !shardHref;
  if (shardHref) {
    shard.href = shardHref;
    shard.download = backend.fileName(archive).replace(/\.kdr$/i, "-shard.kdr");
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
      } else if (name === "archive" && typeof value === "string") {
        // Where the server keeps the file is its own business: the file's name.
        pairs.push(["archive", value.split(/[\\/]/).filter(Boolean).pop() ?? value]);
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

// The notes on the entry, one line each, every one a sentence of its own.
const sentence = (text) => (/[.!?)]$/.test(text) ? text : `${text}.`);

function note(text, className = "note") {
  const p = $("detail-note");
  p.className = className;
  p.textContent = "";
  if (text) p.append(element("p", {}, sentence(text)));
  p.hidden = !text;
}

function addNote(text) {
  const p = $("detail-note");
  if (p.hidden) return note(text, p.className);
  p.append(element("p", {}, sentence(text)));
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
  const asked = backend.decodes ? backend.show(archive, label, id, signal).then((text) => ({ text }), (error) => ({ error })) : null;
  // An entry not on the listed page may be a picture too: kdr serve's
  // document names its kind; the reader is asked, and nothing is said when
  // it is not one.
  let wantPicture = !known || KdrKinds.hasPicture(kind);
  if (!known && asked) {
    const first = await asked;
    const named = first.text === undefined ? null : KdrJson.member(first.text, "kind");
    if (named) wantPicture = KdrKinds.hasPicture(JSON.parse(named));
    else if (first.error?.status === 404) wantPicture = false;
  }
  const [shown, picture] = await Promise.all([
    asked,
    wantPicture ? backend.picture(archive, label, id, signal).then((drawn) => drawn, (error) => ({ error })) : null,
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

  // Whether a picture was there to be had: the reader says so of a kind that has none.
  const pictureRefused = Boolean(picture?.error) && !isAbort(picture.error) && picture.error.status !== 404 &&
    !/it has no picture/.test(picture.error.message);
  if (picture && picture.blob) {
    // The pixel format: the reader's, or the decoded document's.
    let format = picture.format ?? null;
    if (!format && record !== undefined) {
      const named = KdrJson.member(record, "format");
      if (named) format = JSON.parse(named);
    }
    await showPicture(label, id, picture.blob, key, format);
    if (key !== detailKey) return;
  } else if (picture && (known || pictureRefused) && !isAbort(picture.error)) {
    // Said of a listed entry or of a picture refused; of anything else asked
    // for by a link, its bytes say what there is.
    addNote(`No picture: ${picture.error.message}`);
  }

  let bytesFailed = false;
  // The bytes follow at once when nothing else shows the entry; beside a
  // document, a picture or a refused one they wait to be asked for.
  if (!decoded && !(picture && picture.blob) && !pictureRefused) bytesFailed = !(await showBytes(archive, label, id, signal, key, known));
  else offerBytes();
  if (key !== detailKey) return;
  if (!backend.decodes && !bytesFailed && !(picture && picture.blob) && !pictureRefused)
    addNote("Decoded records need kdr serve: run `kdr serve ARCHIVE` and open the page it prints.");
  const nothing = !decoded && bytesFailed && !(picture && picture.blob);
  detail.dataset.state = nothing ? "error" : "ready";
  if (nothing) $("detail-note").className = "note error";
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

async function showPicture(label, id, blob, key, format) {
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
  $("picture-caption").textContent = `${img.naturalWidth} × ${img.naturalHeight} pixels${typeof format === "string" ? `, ${format}` : ""}`;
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

$("enlarge").addEventListener("click", () => openLightbox(null));
$("picture").addEventListener("click", () => openLightbox(null));

// ---- copying ------------------------------------------------------------
// The entry's id and a link to it, on the clipboard; where the page may not
// write to it, through a selected text.

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = element("textarea", { readonly: "", className: "offscreen" });
    area.value = text;
    document.body.append(area);
    area.select();
    let done = false;
    try {
      done = document.execCommand("copy");
    } catch {
      done = false;
    }
    area.remove();
    return done;
  }
}

async function copied(what, text) {
  const ok = await copyText(text);
  $("copied").textContent = ok ? `Copied ${what}.` : `Could not copy ${what}: ${text}`;
}

$("copy-id").addEventListener("click", () => {
  const parts = splitEntryKey(view.entry);
  if (parts) copied("the id", parts.id);
});
$("copy-link").addEventListener("click", () => copied("the link", location.href));

// ---- the lightbox ---------------------------------------------------------
// The selected picture as large as the window allows; ← and → go to the
// previous and next picture of the page, Escape closes it.

let lightboxUrl = null;
let lightboxAbort = null;
let lightboxFrom = null;

// The rows or tiles of the page that have a picture.
const picturedItems = () => shownItems().filter((item) =>
  view.grid ? item.dataset.thumb !== "none" : KdrKinds.hasPicture(item.children[2]?.textContent ?? ""));

function openLightbox(item) {
  const parts = item ? { label: item.dataset.namespace, id: item.dataset.id } : splitEntryKey(view.entry);
  if (!parts) return;
  lightboxFrom = item ?? document.activeElement;
  $("lightbox").hidden = false;
  $("lightbox-close").focus();
  showInLightbox(parts.label, parts.id);
}

function closeLightbox() {
  $("lightbox").hidden = true;
  if (lightboxAbort) lightboxAbort.abort();
  revoke(lightboxUrl);
  lightboxUrl = null;
  $("lightbox-picture").removeAttribute("src");
  const selected = document.querySelector("#grid .tile.selected, #entries tr.selected");
  (selected ?? lightboxFrom)?.focus?.({ preventScroll: true });
}

async function showInLightbox(label, id) {
  if (lightboxAbort) lightboxAbort.abort();
  lightboxAbort = new AbortController();
  const signal = lightboxAbort.signal;
  const box = $("lightbox");
  box.dataset.entry = entryKey(label, id);
  box.dataset.state = "loading";
  $("lightbox-caption").textContent = `${label} ${id}`;
  const items = picturedItems();
  const at = items.findIndex((i) => i.dataset.namespace === label && i.dataset.id === id);
  $("lightbox-prev").disabled = at <= 0;
  $("lightbox-next").disabled = at < 0 || at >= items.length - 1;
  try {
    const { blob, format } = await backend.picture(view.archive, label, id, signal);
    if (signal.aborted) return;
    revoke(lightboxUrl);
    lightboxUrl = URL.createObjectURL(blob);
    const img = $("lightbox-picture");
    img.src = lightboxUrl;
    img.alt = `${label} ${id}`;
    await img.decode();
    if (signal.aborted) return;
    $("lightbox-caption").textContent = `${label} ${id} — ${img.naturalWidth} × ${img.naturalHeight} pixels${format ? `, ${format}` : ""}`;
    box.dataset.state = "ready";
  } catch (e) {
    if (isAbort(e) || signal.aborted) return;
    $("lightbox-picture").removeAttribute("src");
    $("lightbox-caption").textContent = `${label} ${id}: no picture: ${e.message}`;
    box.dataset.state = "error";
  }
}

function stepLightbox(step) {
  const items = picturedItems();
  const current = splitEntryKey($("lightbox").dataset.entry ?? "");
  const at = items.findIndex((i) => current && i.dataset.namespace === current.label && i.dataset.id === current.id);
  const target = items[at + step];
  if (at < 0 || !target) return;
  navigate({ entry: entryKey(target.dataset.namespace, target.dataset.id) }, true);
  showInLightbox(target.dataset.namespace, target.dataset.id);
}

$("lightbox-prev").addEventListener("click", () => stepLightbox(-1));
$("lightbox-next").addEventListener("click", () => stepLightbox(1));
$("lightbox-close").addEventListener("click", closeLightbox);
$("lightbox").addEventListener("click", (event) => {
  if (event.target === $("lightbox")) closeLightbox();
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

// ---- what changed ---------------------------------------------------------
// Two archives compared by their index and integrity manifests, no payload
// read: the entries added, removed and changed, and of a changed picture
// the one before beside the one after.

const MOST_CHANGES_SHOWN = 2000;
let compareWork = null;
let changesKey = null;
let changeDetailKey = null;
let changeAbort = null;
let changeUrls = [];

async function updateCompare() {
  if (!comparing || serverless) return;
  const pair = comparing;
  if (!compareWork) {
    $("compare-summary").dataset.state = "loading";
    $("compare-summary").textContent = "Comparing…";
    compareWork = (async () => {
      const [older, newer] = await Promise.all([backend.archive(pair.old), backend.archive(pair.new)]);
      return compareArchives(older, newer);
    })();
    compareWork.catch(() => {
      compareWork = null;
    });
  }
  let result;
  try {
    result = await compareWork;
    clearFailure("Cannot compare the archives");
  } catch (e) {
    if (pair !== comparing) return;
    $("compare-summary").dataset.state = "error";
    $("compare-summary").textContent = "";
    failed("Cannot compare the archives", e, () => { changesKey = null; update(); });
    return;
  }
  if (pair !== comparing) return;
  renderChanges(result);
  renderChangeDetail(result);
}

function renderChanges({ changes, counts, byManifest }) {
  const key = JSON.stringify([comparing, view.change, view.entry]);
  if (key === changesKey) return;
  const redraw = !changesKey || JSON.parse(changesKey)[1] !== view.change || JSON.stringify(JSON.parse(changesKey)[0]) !== JSON.stringify(comparing);
  changesKey = key;
  $("compare-title").textContent = `What changed from ${comparing.old} to ${comparing.new}`;
  const without = [!byManifest.old && comparing.old, !byManifest.new && comparing.new].filter(Boolean);
  const by = without.length
    ? ` ${without.join(" and ")} ${without.length === 1 ? "has" : "have"} no integrity manifest: ${number(counts.unknown)} ${counts.unknown === 1 ? "entry" : "entries"} of the same size in both could not be compared without reading them.`
    : " Compared by both archives' integrity manifests: no entry was read.";
  const summary = $("compare-summary");
  summary.textContent = `${number(counts.added)} added, ${number(counts.removed)} removed, ${number(counts.changed)} changed, ${number(counts.unchanged)} unchanged.${by}`;
  summary.dataset.state = "ready";
  for (const b of document.querySelectorAll("#compare [data-change]")) b.setAttribute("aria-pressed", String(b.dataset.change === view.change));
  const body = $("changes");
  if (redraw) {
    body.textContent = "";
    const shown = changes.filter((c) => !view.change || c.change === view.change);
    for (const c of shown.slice(0, MOST_CHANGES_SHOWN)) {
      const id = `0x${c.fileId.toString(16).toUpperCase().padStart(8, "0")}`;
      const what = c.change === "changed" ? [c.typeChanged && "type", c.bytesChanged && "bytes"].filter(Boolean).join(", ") : "";
      body.append(element("tr", { tabindex: "0", dataset: { namespace: c.namespace, id, change: c.change } },
        element("td", { className: `change ${c.change}` }, what ? `${c.change} (${what})` : c.change),
        element("td", {}, c.namespace), element("td", { className: "id" }, id), element("td", {}, c.kind ?? ""),
        c.before ? sizeCell("td", c.before.size, { className: "num" }) : element("td", { className: "num" }, "—"),
        c.after ? sizeCell("td", c.after.size, { className: "num" }) : element("td", { className: "num" }, "—")));
    }
    $("changes-note").textContent = shown.length === 0 ? "No entries." : shown.length > MOST_CHANGES_SHOWN
      ? `The first ${number(MOST_CHANGES_SHOWN)} of ${number(shown.length)} are listed.` : "";
  }
  let selected = null;
  for (const row of body.children) {
    const on = entryKey(row.dataset.namespace, row.dataset.id) === view.entry;
    row.classList.toggle("selected", on);
    if (on) selected = row;
  }
  selected?.scrollIntoView({ block: "nearest" });
}

function renderChangeDetail({ changes }) {
  const key = JSON.stringify([comparing, view.entry]);
  if (key === changeDetailKey) return;
  changeDetailKey = key;
  if (changeAbort) changeAbort.abort();
  changeAbort = new AbortController();
  const signal = changeAbort.signal;
  for (const url of changeUrls) revoke(url);
  changeUrls = [];
  const detail = $("compare-detail");
  const parts = splitEntryKey(view.entry);
  const change = parts && changes.find((c) => c.namespace === parts.label && c.fileId === parseInt(parts.id, 16));
  $("before").hidden = true;
  $("after").hidden = true;
  if (!change) {
    detail.dataset.state = "empty";
    $("compare-entry").textContent = "";
    $("compare-what").textContent = parts ? `${parts.label} ${parts.id} did not change.` : "Pick an entry to see it before and after.";
    return;
  }
  detail.dataset.state = "loading";
  detail.dataset.entry = view.entry;
  $("compare-entry").textContent = `${parts.label} ${parts.id}`;
  const sizes = (e) => (e ? `${size(e.size)}${e.kind ? `, ${e.kind}` : ""}` : "none");
  $("compare-what").textContent = change.change === "changed"
    ? `Changed${change.typeChanged ? " in type" : ""}${change.typeChanged && change.bytesChanged ? " and" : ""}${change.bytesChanged ? " in bytes" : ""}: ${sizes(change.before)} before, ${sizes(change.after)} after.`
    : change.change === "added" ? `Added: ${sizes(change.after)}.` : `Removed: ${sizes(change.before)}.`;
  const sides = [["before", comparing.old, change.before], ["after", comparing.new, change.after]]
    .filter(([, , e]) => e && KdrKinds.hasPicture(e.kind ?? ""));
  Promise.all(sides.map(async ([side, archive]) => {
    const figure = $(side);
    const caption = figure.querySelector(".size");
    try {
      const { blob, format } = await backend.picture(archive, parts.label, parts.id, signal);
      if (signal.aborted) return;
      const url = URL.createObjectURL(blob);
      changeUrls.push(url);
      const img = figure.querySelector("img");
      img.src = url;
      img.alt = `${parts.label} ${parts.id} ${side}`;
      await img.decode();
      caption.textContent = `${img.naturalWidth} × ${img.naturalHeight} pixels${format ? `, ${format}` : ""}`;
    } catch (e) {
      if (isAbort(e) || signal.aborted) return;
      figure.querySelector("img").removeAttribute("src");
      caption.textContent = `No picture: ${e.message}`;
    }
    if (!signal.aborted) figure.hidden = false;
  })).then(() => {
    if (!signal.aborted) detail.dataset.state = "ready";
  });
}

$("changes").addEventListener("click", (event) => {
  const row = event.target.closest("tr[data-id]");
  if (row) navigate({ entry: entryKey(row.dataset.namespace, row.dataset.id) });
});
$("changes").addEventListener("keydown", (event) => {
  const row = event.target.closest("tr[data-id]");
  if (!row) return;
  const target = event.key === "ArrowDown" ? row.nextElementSibling : event.key === "ArrowUp" ? row.previousElementSibling
    : event.key === "Enter" ? row : null;
  if (!target) return;
  event.preventDefault();
  target.focus();
  navigate({ entry: entryKey(target.dataset.namespace, target.dataset.id) });
});
document.querySelector("#compare .compare-filter").addEventListener("click", (event) => {
  const button = event.target.closest("[data-change]");
  if (button) navigate({ change: button.dataset.change });
});

// ---- local files -------------------------------------------------------
// A .kdr file dropped on the page or picked is read here, by the reader,
// and never leaves the machine. Two at once are compared.

function openFiles(files) {
  const picked = [...files];
  if (picked.length === 0) return;
  // Two files of one name are told apart.
  const names = [];
  for (const file of picked) {
    let name = file.name;
    for (let n = 2; names.includes(name); ++n) name = `${file.name} (${n})`;
    names.push(name);
  }
  backend = readerBackend(picked.map((file, i) => ({ name: names[i], source: file })));
  comparing = picked.length === 2 ? { old: names[0], new: names[1] } : null;
  compareWork = null;
  changesKey = null;
  changeDetailKey = null;
  serverless = false;
  localFiles = true;
  archives = [];
  infos = new Map();
  listKey = null;
  detailKey = null;
  retries.clear();
  $("error").hidden = true;
  // The file a reloaded link named, picked again: the link is shown.
  const again = !comparing && view.archive === names[0];
  if (!again) view = { ...view, archive: comparing ? comparing.new : names[0], namespace: "", kind: "", id: "", offset: 0, entry: "", change: "" };
  history.pushState(null, "", hashOf(view));
  update();
  loadKinds().then(loadArchives);
}

for (const input of [$("file-input"), $("first-file-input")]) input.addEventListener("change", (event) => openFiles(event.target.files));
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
  if (comparing) return void updateCompare();
  updateList();
  updateDetail();
}

update();
loadKinds().then(loadArchives);
