"use strict";
// The archive viewer: archives and their namespaces, a paged and filtered
// list of entries, and the selected entry as a picture, its decoded document
// or its bytes. What is shown lives in the location's fragment, so a view can
// be reloaded, bookmarked and walked back through.
(() => {
  const $ = (id) => document.getElementById(id);
  const PAGE = 100;
  const HEX_CHUNK = 4096;
  const LIST_CHUNK = 1000;
  // The id filter has no server side: it looks through at most this many
  // entries of the chosen namespace and kind.
  const SCAN_LIMIT = 200000;

  let archives = [];
  let view = readHash();
  const listed = new Map(); // entry key -> entry object of the page on show
  const scans = new Map(); // archive, namespace, kind -> promise of every entry
  const infos = new Map(); // archive -> promise of its info document
  let listKey = null;
  let detailKey = null;
  let listAbort = null;
  let detailAbort = null;
  let pictureUrl = null;
  let zoom = 1;

  const entryKey = (label, id) => `${label}:${id}`;
  function splitEntryKey(key) {
    const at = key.lastIndexOf(":");
    return at <= 0 ? null : { label: key.slice(0, at), id: key.slice(at + 1) };
  }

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
    };
  }

  function hashOf(v) {
    const p = new URLSearchParams();
    for (const k of ["archive", "namespace", "kind", "id"]) if (v[k]) p.set(k, v[k]);
    if (v.offset) p.set("offset", String(v.offset));
    if (v.entry) p.set("entry", v.entry);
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

  function showError(message) {
    const banner = $("error");
    banner.textContent = message;
    banner.hidden = !message;
  }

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

  function fillFacts(dl, pairs) {
    dl.textContent = "";
    for (const [name, value] of pairs) dl.append(element("dt", {}, name), element("dd", {}, value));
  }

  const isAbort = (e) => e && e.name === "AbortError";

  // ---- archives ----------------------------------------------------------

  async function loadArchives() {
    const box = $("archives");
    try {
      archives = await KdrApi.archives();
      showError("");
    } catch (e) {
      box.dataset.state = "error";
      box.textContent = "";
      box.append(element("p", { className: "error" }, e.message));
      showError(`Cannot list the archives: ${e.message}`);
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
    // One archive needs no choosing.
    if (!view.archive && archives.length === 1) navigate({ archive: archives[0].name }, true);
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
    $("archive-title").textContent = a ? `${a.name} — ${number(a.entries)} entries` : "";
    document.title = a ? `${a.name} — kdr serve` : "kdr serve";
  }

  // ---- filters -----------------------------------------------------------

  let filtersFor = null;
  function renderFilters() {
    const a = currentArchive();
    const nsSelect = $("filter-namespace");
    if (filtersFor !== (a ? a.name : null)) {
      filtersFor = a ? a.name : null;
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
  }

  // The kinds the server names, asked for before the archives so that the
  // filter offers them by the time an archive is chosen.
  async function loadKinds() {
    const kind = $("filter-kind");
    kind.append(element("option", { value: "" }, "All kinds"));
    try {
      await KdrKinds.load();
    } catch (e) {
      showError(`Cannot list the record kinds: ${e.message}`);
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

  // ---- entry list --------------------------------------------------------

  function scanAll(archive, namespace, kind) {
    const key = [archive, namespace, kind].join("\n");
    if (!scans.has(key)) {
      if (scans.size >= 8) scans.clear();
      const work = (async () => {
        const entries = [];
        let total = Infinity;
        while (entries.length < Math.min(total, SCAN_LIMIT)) {
          const page = await KdrApi.list(archive, { namespace, kind, offset: entries.length, limit: LIST_CHUNK });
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
    if (!view.id) {
      const page = await KdrApi.list(view.archive, { ...filter, offset: view.offset, limit: PAGE }, signal);
      return { ...page, note: "" };
    }
    const wanted = view.id.replace(/^0x/i, "").toUpperCase();
    if (!/^[0-9A-F]+$/.test(wanted)) return { entries: [], total: 0, note: "Ids are hexadecimal, like 06F00001." };
    const all = await scanAll(view.archive, filter.namespace, filter.kind);
    const matching = all.entries.filter((e) => String(e.file_id).replace(/^0x/i, "").toUpperCase().includes(wanted));
    const note = all.entries.length < all.total ? `The id filter looked through the first ${number(all.entries.length)} of ${number(all.total)} entries.` : "";
    return { entries: matching.slice(view.offset, view.offset + PAGE), total: matching.length, note };
  }

  async function updateList() {
    const key = JSON.stringify([view.archive, view.namespace, view.kind, view.id, view.offset]);
    if (key === listKey) return renderSelection();
    listKey = key;
    if (listAbort) listAbort.abort();
    const body = $("entries");
    const note = $("entries-note");
    if (!view.archive) {
      body.textContent = "";
      body.dataset.state = "empty";
      note.className = "muted";
      note.textContent = "Pick an archive.";
      renderPager(0, 0);
      return;
    }
    listAbort = new AbortController();
    const signal = listAbort.signal;
    body.dataset.state = "loading";
    note.className = "muted";
    note.textContent = "Loading…";
    let page;
    try {
      page = await fetchPage(signal);
    } catch (e) {
      if (isAbort(e) || key !== listKey) return;
      body.textContent = "";
      body.dataset.state = "error";
      note.className = "error";
      note.textContent = e.message;
      renderPager(0, 0);
      return;
    }
    if (key !== listKey) return;
    listed.clear();
    body.textContent = "";
    for (const e of page.entries) {
      listed.set(entryKey(e.namespace, e.file_id), e);
      body.append(element("tr", { tabindex: "0", dataset: { namespace: e.namespace, id: e.file_id } },
        element("td", {}, e.namespace), element("td", { className: "id" }, e.file_id), element("td", {}, KdrKinds.of(e)),
        element("td", { className: "num" }, number(e.size)),
        element("td", { className: "num", title: e.storage ?? "" }, number(e.stored_size))));
    }
    body.dataset.state = "ready";
    note.className = "muted";
    note.textContent = page.note || (page.total === 0 ? "No entries match." : "");
    renderPager(page.entries.length, page.total);
    renderSelection();
  }

  function renderPager(shown, total) {
    const first = view.offset + 1;
    $("page-info").textContent = shown ? `${number(first)}–${number(view.offset + shown)} of ${number(total)}` : total ? `none past ${number(total)}` : "";
    $("prev").disabled = view.offset === 0;
    $("next").disabled = view.offset + PAGE >= total;
  }

  $("prev").addEventListener("click", () => navigate({ offset: Math.max(0, view.offset - PAGE) }));
  $("next").addEventListener("click", () => navigate({ offset: view.offset + PAGE }));

  function renderSelection() {
    for (const row of $("entries").rows) {
      const on = entryKey(row.dataset.namespace, row.dataset.id) === view.entry;
      row.classList.toggle("selected", on);
      row.setAttribute("aria-selected", on ? "true" : "false");
    }
  }

  const openRow = (row) => navigate({ entry: entryKey(row.dataset.namespace, row.dataset.id) });
  $("entries").addEventListener("click", (event) => {
    const row = event.target.closest("tr[data-id]");
    if (row) openRow(row);
  });
  $("entries").addEventListener("keydown", (event) => {
    const row = event.target.closest("tr[data-id]");
    if (!row) return;
    let target = null;
    if (event.key === "Enter" || event.key === " ") target = row;
    else if (event.key === "ArrowDown") target = row.nextElementSibling;
    else if (event.key === "ArrowUp") target = row.previousElementSibling;
    if (!target) return;
    event.preventDefault();
    target.focus();
    openRow(target);
  });

  // ---- detail ------------------------------------------------------------

  function updateDetail() {
    const key = JSON.stringify([view.archive, view.entry]);
    if (key === detailKey) return;
    detailKey = key;
    if (detailAbort) detailAbort.abort();
    detailAbort = new AbortController();
    const detail = $("detail");
    const parts = view.entry ? splitEntryKey(view.entry) : null;
    delete detail.dataset.entry;
    if (!view.archive) {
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
    if (!infos.has(archive)) {
      const work = KdrApi.info(archive);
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
        } else if (value === null || typeof value !== "object") {
          pairs.push([name.replaceAll("_", " "), typeof value === "number" ? number(value) : String(value)]);
        }
      }
      fillFacts(facts, pairs);
      detail.dataset.state = "ready";
    } catch (e) {
      if (isAbort(e) || key !== detailKey || signal.aborted) return;
      fillFacts(facts, [["error", e.message]]);
      detail.dataset.state = "error";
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

  async function showEntry(archive, label, id, signal, key) {
    const detail = $("detail");
    $("archive-info").hidden = true;
    $("entry-view").hidden = false;
    detail.dataset.state = "loading";
    detail.dataset.entry = entryKey(label, id);
    $("detail-title").textContent = `${label} ${id}`;
    const known = listed.get(entryKey(label, id));
    const kind = known ? KdrKinds.of(known) : "";
    fillFacts($("entry-facts"), known
      ? [["kind", kind], ["type id", known.type_id], ["size", `${number(known.size)} bytes`], ["stored", `${number(known.stored_size)} bytes${known.storage ? ` (${known.storage})` : ""}`]]
      : []);
    note("");
    $("picture-box").hidden = true;
    $("json-box").hidden = true;
    $("hex-box").hidden = true;
    $("json").textContent = "";
    $("hex").textContent = "";

    // An entry not on the listed page may be a picture too: ask, and say
    // nothing when it is not.
    const wantPicture = !known || KdrKinds.hasPicture(kind);
    const [shown, picture] = await Promise.all([
      KdrApi.show(archive, label, id, signal).then((text) => ({ text }), (error) => ({ error })),
      wantPicture ? KdrApi.png(archive, label, id, signal).then((blob) => ({ blob }), (error) => ({ error })) : null,
    ]);
    if (key !== detailKey) return;

    let decoded = false;
    // The record itself, without the document's key and kind around it.
    const record = shown.text === undefined ? undefined : KdrJson.member(shown.text, "record") ?? shown.text;
    if (record !== undefined && !isBytesDocument(record)) {
      decoded = KdrJson.render($("json"), record, (text) => text !== id && KdrKinds.looksLikeReference(text));
      $("json-box").hidden = !decoded;
    } else if (shown.error && !isAbort(shown.error)) {
      note(shown.error.message);
    }

    if (picture && picture.blob) {
      await showPicture(archive, label, id, picture.blob, key);
      if (key !== detailKey) return;
    } else if (picture && known && !isAbort(picture.error)) {
      addNote(`No picture: ${picture.error.message}`);
    }

    let bytesFailed = false;
    if (!decoded) bytesFailed = !(await showBytes(archive, label, id, signal, key, known));
    else offerBytes();
    if (key !== detailKey) return;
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

  async function showPicture(archive, label, id, blob, key) {
    const img = $("picture");
    if (pictureUrl) URL.revokeObjectURL(pictureUrl);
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
    $("picture-link").href = KdrApi.pngUrl(archive, label, id);
    $("picture-caption").textContent = `${img.naturalWidth} × ${img.naturalHeight} pixels`;
    applyZoom();
    $("picture-box").hidden = false;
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
      const chunk = await KdrApi.bytes(archive, label, id, hexShown, hexShown + HEX_CHUNK - 1, signal);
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
        if (await KdrApi.exists(archive.name, label, link.dataset.ref)) return navigate({ entry: entryKey(label, link.dataset.ref) });
      }
      addNote(`${link.dataset.ref} is in no namespace of ${archive.name}.`);
    } catch (e) {
      addNote(e.message);
    }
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
})();
