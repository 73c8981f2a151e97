// A decoded document laid out with two-space indentation and coloured by
// token. It works on the server's text, token by token, rather than on
// JSON.parse's values, so 64-bit integers and the written form of numbers
// stay exactly as the server wrote them.
export const KdrJson = (() => {
  const token = /\s+|"(?:[^"\\\u0000-\u001F]|\\.)*"|-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?|true|false|null|[{}[\],:]/y;

  // The tokens of `text` with where each starts; null when it is not JSON.
  function located(text) {
    const out = [];
    token.lastIndex = 0;
    while (token.lastIndex < text.length) {
      const at = token.lastIndex;
      const m = token.exec(text);
      if (!m) return null;
      if (!/^\s/.test(m[0])) out.push({ t: m[0], at });
      if (token.lastIndex === at) return null;
    }
    return out;
  }

  function tokens(text) {
    const list = located(text);
    return list && list.map((token) => token.t);
  }

  // The text of member `name` of the object in `text`, exactly as written
  // there; null when the object has no such member.
  function member(text, name) {
    const list = located(text);
    if (!list) return null;
    let depth = 0;
    for (let i = 0; i < list.length; ++i) {
      const t = list[i].t;
      if (t === "{" || t === "[") ++depth;
      else if (t === "}" || t === "]") --depth;
      else if (depth === 1 && t[0] === '"' && list[i + 1]?.t === ":" && i + 2 < list.length && JSON.parse(t) === name) {
        const first = i + 2;
        let last = first;
        for (let open = 0; last < list.length; ++last) {
          const v = list[last].t;
          if (v === "{" || v === "[") ++open;
          else if (v === "}" || v === "]") --open;
          if (open === 0) break;
        }
        if (last === list.length) return null;
        return text.slice(list[first].at, list[last].at + list[last].t.length);
      }
    }
    return null;
  }

  function span(className, text) {
    const s = document.createElement("span");
    s.className = className;
    s.textContent = text;
    return s;
  }

  // Fills `element` with the document in `text`; string values for which
  // `isReference` holds become links with a data-ref attribute. Text that is
  // not JSON is shown as it is.
  function render(element, text, isReference) {
    element.textContent = "";
    const list = tokens(text);
    if (!list || list.length === 0) {
      element.textContent = text;
      return false;
    }
    const fragment = document.createDocumentFragment();
    let depth = 0;
    const newline = () => fragment.append("\n" + "  ".repeat(depth));
    for (let i = 0; i < list.length; ++i) {
      const t = list[i];
      const next = list[i + 1];
      if (t === "{" || t === "[") {
        const close = t === "{" ? "}" : "]";
        if (next === close) {
          fragment.append(t + close);
          ++i;
        } else {
          fragment.append(t);
          ++depth;
          newline();
        }
      } else if (t === "}" || t === "]") {
        --depth;
        newline();
        fragment.append(t);
      } else if (t === ",") {
        fragment.append(",");
        newline();
      } else if (t === ":") {
        fragment.append(": ");
      } else if (t[0] === '"') {
        if (next === ":") {
          fragment.append(span("j-key", t));
        } else if (isReference && isReference(JSON.parse(t))) {
          const a = document.createElement("a");
          a.className = "j-str j-ref";
          a.href = "#";
          a.dataset.ref = JSON.parse(t);
          a.textContent = t;
          fragment.append(a);
        } else {
          fragment.append(span("j-str", t));
        }
      } else if (t === "true" || t === "false" || t === "null") {
        fragment.append(span("j-lit", t));
      } else {
        fragment.append(span("j-num", t));
      }
    }
    element.append(fragment);
    return true;
  }

  return { render, member };
})();
