// The completeness check against tampered copies of the shipped resources: each kind of damage a
// translation can suffer must be reported with its language and key, and the shipped set must pass.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkResources, formatFault } from './check-translations.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const shipped = path.resolve(here, '..', 'src', 'i18n');

function copyResources() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvi-i18n-'));
  for (const file of fs.readdirSync(shipped).filter((name) => name.endsWith('.json'))) {
    fs.copyFileSync(path.join(shipped, file), path.join(dir, file));
  }
  return dir;
}

function edit(dir, language, change) {
  const file = path.join(dir, `${language}.json`);
  const resource = JSON.parse(fs.readFileSync(file, 'utf8'));
  change(resource);
  fs.writeFileSync(file, JSON.stringify(resource, null, 2));
}

function lines(dir) {
  return checkResources(dir).map(formatFault);
}

test('the shipped resources are complete', () => {
  assert.deepEqual(lines(shipped), []);
});

// Each case damages one copy; every expected line must name the language and the key.
const cases = [
  {
    name: 'a key dropped from French',
    tamper: (dir) => edit(dir, 'fr', (r) => delete r.settings.about.title),
    expect: ['fr: settings.about.title: missing key'],
  },
  {
    name: 'a placeholder renamed in German',
    tamper: (dir) =>
      edit(dir, 'de', (r) => {
        r.errors.recordingFailed = r.errors.recordingFailed.replace('{{error}}', '{{fehler}}');
      }),
    expect: ['de: errors.recordingFailed: placeholders differ'],
  },
  {
    name: 'a placeholder dropped in Polish',
    tamper: (dir) =>
      edit(dir, 'pl', (r) => {
        r.modelSelector.deleteModel = r.modelSelector.deleteModel.replace('{{modelName}}', '').trim();
      }),
    expect: ['pl: modelSelector.deleteModel: placeholders differ'],
  },
  {
    name: 'an extra key in Arabic',
    tamper: (dir) => edit(dir, 'ar', (r) => (r.sidebar.extra = 'إضافي')),
    expect: ['ar: sidebar.extra: extra key'],
  },
  {
    name: 'the markup of the prompt tip changed in Japanese',
    tamper: (dir) =>
      edit(dir, 'ja', (r) => {
        const p = r.settings.postProcessing.prompts;
        p.promptTip = p.promptTip.replace('<code>', '<b>').replace('</code>', '</b>');
      }),
    expect: ['ja: settings.postProcessing.prompts.promptTip: markup differs'],
  },
  {
    name: 'the prompt sign translated inside the code element in Korean',
    tamper: (dir) =>
      edit(dir, 'ko', (r) => {
        const p = r.settings.postProcessing.prompts;
        p.promptTip = p.promptTip.replace('${output}', '${출력}');
      }),
    expect: ['ko: settings.postProcessing.prompts.promptTip: placeholders differ'],
  },
  {
    name: 'an empty text in Spanish',
    tamper: (dir) => edit(dir, 'es', (r) => (r.footer.preparing = '  ')),
    expect: ['es: footer.preparing: empty text'],
  },
  {
    name: 'a text that is its own key in Italian',
    tamper: (dir) => edit(dir, 'it', (r) => (r.common.open = 'common.open')),
    expect: ['it: common.open: text is its own key'],
  },
  {
    name: 'a key of the listed gap present in Czech',
    tamper: (dir) => edit(dir, 'cs', (r) => (r.audioTranscribe = { title: 'Přepsat zvukový soubor' })),
    expect: ['cs: audioTranscribe.title: key this language is listed as lacking is present'],
  },
  {
    name: 'a key that is not a text in Turkish',
    tamper: (dir) => edit(dir, 'tr', (r) => (r.common.delete = 3)),
    expect: ['tr: common.delete: is not a text', 'tr: common.delete: missing key'],
  },
  {
    name: 'a resource missing',
    tamper: (dir) => fs.rmSync(path.join(dir, 'uk.json')),
    expect: ['uk: resource missing'],
  },
  {
    name: 'a resource that is not JSON',
    tamper: (dir) => fs.writeFileSync(path.join(dir, 'vi.json'), '{ "sidebar": '),
    expect: ['vi: not valid JSON'],
  },
  {
    name: 'a resource of a language not offered',
    tamper: (dir) => fs.copyFileSync(path.join(dir, 'de.json'), path.join(dir, 'nl.json')),
    expect: ['nl: resource of a language the window does not offer'],
  },
  {
    name: 'an English key added without translations',
    tamper: (dir) => edit(dir, 'en', (r) => (r.common.closeAll = 'Close all')),
    expect: ['fr: common.closeAll: missing key', 'ar: common.closeAll: missing key', 'zh-TW: common.closeAll: missing key'],
  },
];

for (const { name, tamper, expect } of cases) {
  test(`reports ${name}`, () => {
    const dir = copyResources();
    try {
      tamper(dir);
      const found = lines(dir);
      for (const wanted of expect) {
        assert.ok(
          found.some((line) => line.startsWith(wanted)),
          `expected a fault starting "${wanted}", got:\n${found.join('\n')}`,
        );
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

test('one copy with every damage of the list names each of them', () => {
  const dir = copyResources();
  try {
    for (const { tamper } of cases.slice(0, 5)) tamper(dir);
    const found = lines(dir);
    for (const wanted of cases.slice(0, 5).flatMap((c) => c.expect)) {
      assert.ok(found.some((line) => line.startsWith(wanted)), `missing "${wanted}" in:\n${found.join('\n')}`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the command line fails and names the fault', async () => {
  const { spawnSync } = await import('node:child_process');
  const dir = copyResources();
  try {
    edit(dir, 'fr', (r) => delete r.overlay.processing);
    const run = spawnSync(process.execPath, [path.join(here, 'check-translations.mjs'), dir], {
      encoding: 'utf8',
      timeout: 30000,
    });
    assert.equal(run.status, 1);
    assert.match(run.stderr, /^fr: overlay\.processing: missing key$/m);
    const clean = spawnSync(process.execPath, [path.join(here, 'check-translations.mjs'), shipped], {
      encoding: 'utf8',
      timeout: 30000,
    });
    assert.equal(clean.status, 0, clean.stderr);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
