// Looks at the settings pages as they are drawn: opens each section of `arguments[0]` from the
// sidebar, waits until it has settled and answers, per section, the texts that do not fit their
// box, and the characters the pages draw (text, placeholders, tooltips, generated content).
// Run through WebDriver's execute/async; the last argument is the driver's callback.
const [sections] = arguments;
const done = arguments[arguments.length - 1];

const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const px = (v) => Math.round(v);

function shown(el) {
  const r = el.getBoundingClientRect();
  if (r.width < 2 || r.height < 2) return false;
  const cs = getComputedStyle(el);
  return cs.visibility !== "hidden" && cs.display !== "none";
}

function name(el) {
  const cls = typeof el.className === "string" && el.className.trim() ? "." + el.className.trim().split(/\s+/).join(".") : "";
  const text = (el.textContent || el.getAttribute("placeholder") || "").trim().replace(/\s+/g, " ");
  return `${el.tagName.toLowerCase()}${cls} "${text.slice(0, 40)}"`;
}

// Where an element is, as a selector that finds it again when its section is drawn anew.
function path(el) {
  const steps = [];
  for (; el && el !== document.body; el = el.parentElement) {
    steps.unshift(`${el.tagName.toLowerCase()}:nth-child(${[...el.parentElement.children].indexOf(el) + 1})`);
  }
  return "body > " + steps.join(" > ");
}

// A deliberate cut: an ellipsis with the whole text in a tooltip.
const cutWithTooltip = (el) => getComputedStyle(el).textOverflow === "ellipsis" && el.title.trim() !== "";

// The box a run of text is laid out in: its nearest ancestor that is not an inline box.
function lineBox(el) {
  while (el.parentElement && getComputedStyle(el).display === "inline") el = el.parentElement;
  return el;
}

let canvas = null;
function textWidth(text, el) {
  canvas = canvas || document.createElement("canvas");
  const ctx = canvas.getContext("2d");
  const cs = getComputedStyle(el);
  ctx.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
  return ctx.measureText(text).width;
}

function overflows(root) {
  const found = new Map();
  const note = (el, text) => found.has(text) || found.set(text, path(el));
  // Text that runs past the edge of the box it is laid out in: drawn over its neighbours, or cut.
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.textContent.trim() || !node.parentElement || !shown(node.parentElement)) continue;
    const box = lineBox(node.parentElement);
    if (!shown(box) || cutWithTooltip(box)) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const t = range.getBoundingClientRect();
    const b = box.getBoundingClientRect();
    if (t.width > 0 && (t.left < b.left - 1 || t.right > b.right + 1)) {
      note(box, `${name(box)}: its text is ${px(t.width)} px wide in a box of ${px(b.width)} px`);
    }
  }
  // Boxes that cut what they hold, or scroll sideways.
  for (const el of root.querySelectorAll("*")) {
    const cs = getComputedStyle(el);
    if (cs.overflowX === "visible" || !shown(el) || cutWithTooltip(el)) continue;
    if (el.scrollWidth > el.clientWidth + 1) {
      note(el, `${name(el)}: holds ${el.scrollWidth} px in ${el.clientWidth} px (${cs.overflowX})`);
    }
  }
  // Fields whose value or placeholder is wider than the field.
  for (const input of root.querySelectorAll("input:not([type]), input[type=text], input[type=search], input[type=number], input[type=url]")) {
    if (!shown(input)) continue;
    const text = input.value || input.placeholder;
    const cs = getComputedStyle(input);
    const room = input.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
    const width = textWidth(text, input);
    if (text && width > room + 1) note(input, `${name(input)}: its text is ${px(width)} px wide in ${px(room)} px`);
  }
  // The window itself never scrolls sideways.
  const page = document.scrollingElement;
  if (page.scrollWidth > page.clientWidth + 1) note(page, `the window scrolls sideways: ${page.scrollWidth} px in ${page.clientWidth} px`);
  return [...found].map(([text, where]) => ({ text, where }));
}

function characters(into) {
  const add = (text) => {
    for (const c of text || "") into.add(c);
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) add(node.textContent);
  for (const el of document.body.querySelectorAll("*")) {
    add(el.getAttribute("placeholder"));
    add(el.getAttribute("title"));
    if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) add(el.value);
    for (const pseudo of ["::before", "::after"]) {
      const content = getComputedStyle(el, pseudo).content;
      if (content && content.startsWith('"')) add(content.slice(1, -1));
    }
  }
}

async function open(section) {
  const entry = document.querySelector(`.sidebar-entry[data-section="${section}"]`);
  if (!entry) throw new Error(`no sidebar entry ${section}`);
  entry.click();
  for (let i = 0; i < 300; i++) {
    await frames();
    const active = document.querySelector(".sidebar-entry.active");
    if (active && active.dataset.section === section && document.querySelector(".settings-page") &&
        !document.querySelector("[aria-busy=true]")) break;
  }
  // Rows that arrive with a second answer (devices, folders, the models' list) get their frames.
  await new Promise((resolve) => setTimeout(resolve, 150));
  await frames();
}

(async () => {
  const found = {};
  const chars = new Set();
  for (const section of sections) {
    await open(section);
    let problems = overflows(document.body);
    // The language lists are looked at open as well: their search field sits in the list.
    for (const button of document.querySelectorAll(".language-search > .dropdown-button")) {
      if (!shown(button) || button.disabled) continue;
      button.click();
      await frames();
      const more = overflows(document.body).filter((p) => !problems.some((q) => q.text === p.text));
      problems = problems.concat(more.map((p) => ({ ...p, text: `with its language list open: ${p.text}`, open: path(button) })));
      characters(chars);
      button.click();
      await frames();
    }
    if (problems.length) found[section] = problems;
    characters(chars);
  }
  done({ found, chars: [...chars].join("") });
})().catch((e) => done({ error: String(e && e.stack ? e.stack : e) }));
