#!/usr/bin/env node
// Completeness check of the translation resources in src/i18n/ (or the folder given as the only
// argument). English is the source: every other resource holds exactly English's keys minus the
// keys its language is known to lack, and each text keeps English's placeholders and markup, so a
// translation can never break a page or show a raw key. Prints one line per fault, naming the
// language and the key, and exits 1 when there is any.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const SOURCE_LANGUAGE = 'en';

// The second-hotkey rows of the General page, not yet translated outside English and French.
const SHORTCUT_ROWS = { group: 'settings.general.shortcuts' };
// The audio-file page and its sidebar entry, translated only in French.
const AUDIO_FILE_PAGE = { group: 'audioTranscribe', keys: ['sidebar.audioTranscribe'] };

// Every resource besides English, with the parts of English it does not hold.
export const LANGUAGE_GAPS = {
  zh: [SHORTCUT_ROWS, AUDIO_FILE_PAGE],
  'zh-TW': [SHORTCUT_ROWS, AUDIO_FILE_PAGE],
  es: [SHORTCUT_ROWS, AUDIO_FILE_PAGE],
  fr: [],
  de: [SHORTCUT_ROWS, AUDIO_FILE_PAGE],
  ja: [SHORTCUT_ROWS, AUDIO_FILE_PAGE],
  ko: [SHORTCUT_ROWS, AUDIO_FILE_PAGE],
  vi: [SHORTCUT_ROWS, AUDIO_FILE_PAGE],
  pl: [SHORTCUT_ROWS, AUDIO_FILE_PAGE],
  it: [SHORTCUT_ROWS, AUDIO_FILE_PAGE],
  ru: [SHORTCUT_ROWS, AUDIO_FILE_PAGE],
  uk: [SHORTCUT_ROWS, AUDIO_FILE_PAGE],
  pt: [SHORTCUT_ROWS, AUDIO_FILE_PAGE],
  cs: [SHORTCUT_ROWS, AUDIO_FILE_PAGE],
  tr: [SHORTCUT_ROWS, AUDIO_FILE_PAGE],
  ar: [SHORTCUT_ROWS],
};

// Flattens a nested resource into [dotted key, value] pairs. Model ids hold dots themselves
// ("parakeet-tdt-0.6b-v2"), which is fine: the pairs are only compared with each other.
function flatten(node, prefix, out, faults, language) {
  for (const [name, value] of Object.entries(node)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
      flatten(value, key, out, faults, language);
    } else if (typeof value === 'string') {
      out.set(key, value);
    } else {
      faults.push({ language, key, problem: `is not a text (${JSON.stringify(value)})` });
    }
  }
  return out;
}

function inGap(key, gap) {
  return gap.some(
    (part) =>
      (part.group && (key === part.group || key.startsWith(`${part.group}.`))) ||
      (part.keys ?? []).includes(key),
  );
}

// Names filled at the call site ({{error}}) and the prompt sign the user types (${output}).
function placeholders(text) {
  const found = [...text.matchAll(/\{\{\s*([^}]*?)\s*\}\}|\$\{([^}]*)\}/g)].map((m) =>
    m[1] !== undefined ? `{{${m[1]}}}` : `\${${m[2]}}`,
  );
  return found.sort();
}

// The markup of a text: its tags in order, each with what it encloses when that is a code element.
function markup(text) {
  return [...text.matchAll(/<(\/?)([a-zA-Z][\w-]*)([^>]*)>/g)].map((m) => `<${m[1]}${m[2]}${m[3]}>`);
}

function codeContents(text) {
  return [...text.matchAll(/<code>([\s\S]*?)<\/code>/g)].map((m) => m[1]);
}

function sameList(a, b) {
  return a.length === b.length && a.every((item, i) => item === b[i]);
}

function readResource(dir, language, faults) {
  const file = path.join(dir, `${language}.json`);
  let raw;
  try {
    raw = fs.readFileSync(file, 'utf8');
  } catch (error) {
    faults.push({ language, key: '', problem: `resource missing: ${file} (${error.code ?? error.message})` });
    return null;
  }
  let parsed;
  try {
    parsed = JSON.parse(raw);
  } catch (error) {
    faults.push({ language, key: '', problem: `not valid JSON: ${error.message}` });
    return null;
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) {
    faults.push({ language, key: '', problem: 'not a nested object of texts' });
    return null;
  }
  return flatten(parsed, '', new Map(), faults, language);
}

function checkTexts(language, texts, english, faults) {
  for (const [key, text] of texts) {
    if (text.trim() === '') {
      faults.push({ language, key, problem: 'empty text' });
      continue;
    }
    if (text.trim() === key) {
      faults.push({ language, key, problem: 'text is its own key' });
    }
    const source = english.get(key);
    if (source === undefined) continue;
    const want = placeholders(source);
    const got = placeholders(text);
    if (!sameList(want, got)) {
      faults.push({
        language,
        key,
        problem: `placeholders differ: English has [${want.join(', ')}], found [${got.join(', ')}]`,
      });
    }
    const wantTags = markup(source);
    const gotTags = markup(text);
    if (!sameList(wantTags, gotTags) || !sameList(codeContents(source), codeContents(text))) {
      faults.push({
        language,
        key,
        problem: `markup differs: English has [${wantTags.join('')}${codeContents(source).join('|')}], found [${gotTags.join('')}${codeContents(text).join('|')}]`,
      });
    }
  }
}

// Returns every fault as { language, key, problem }; an empty list means the resources are sound.
export function checkResources(dir) {
  const faults = [];
  const english = readResource(dir, SOURCE_LANGUAGE, faults);
  if (!english) return faults;
  checkTexts(SOURCE_LANGUAGE, english, english, faults);

  const known = new Set([SOURCE_LANGUAGE, ...Object.keys(LANGUAGE_GAPS)]);
  for (const file of fs.readdirSync(dir).filter((name) => name.endsWith('.json')).sort()) {
    const language = file.slice(0, -'.json'.length);
    if (!known.has(language)) {
      faults.push({ language, key: '', problem: 'resource of a language the window does not offer' });
    }
  }

  for (const [language, gap] of Object.entries(LANGUAGE_GAPS)) {
    const texts = readResource(dir, language, faults);
    if (!texts) continue;
    for (const key of english.keys()) {
      const expected = !inGap(key, gap);
      if (expected && !texts.has(key)) faults.push({ language, key, problem: 'missing key' });
      if (!expected && texts.has(key)) {
        faults.push({ language, key, problem: 'key this language is listed as lacking is present' });
      }
    }
    for (const key of texts.keys()) {
      if (!english.has(key)) faults.push({ language, key, problem: 'extra key, not in English' });
    }
    checkTexts(language, texts, english, faults);
  }
  return faults;
}

export function formatFault({ language, key, problem }) {
  return key ? `${language}: ${key}: ${problem}` : `${language}: ${problem}`;
}

function main() {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const dir = path.resolve(process.argv[2] ?? path.join(here, '..', 'src', 'i18n'));
  const faults = checkResources(dir);
  for (const fault of faults) console.error(formatFault(fault));
  if (faults.length > 0) {
    console.error(`${faults.length} translation fault(s) in ${dir}`);
    process.exit(1);
  }
  console.log(`translations complete: ${dir}`);
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  main();
}
