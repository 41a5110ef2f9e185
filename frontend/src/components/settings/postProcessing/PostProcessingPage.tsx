import { useEffect, useRef, useState } from "react";
import { commands, type LLMPrompt } from "../../../bindings";
import { CodeText, useTranslation } from "../../../i18n/react";
import { reportError } from "../../../lib/reportError";
import { settingsActions, settingsStore, useSettings } from "../../../stores/settingsStore";
import { Alert, Button, Dropdown, Input, SettingRow, SettingsGroup, Textarea } from "../../ui/controls";
import { ShortcutEditor } from "../general/ShortcutEditors";
import { CloseIcon, RefreshIcon } from "../../ui/icons";
import { modelOptions } from "./modelOptions";

// Selectors answer the same empty list every time, or the store would never settle.
const NO_NAMES: string[] = [];
const NO_PROMPTS: LLMPrompt[] = [];

function useProviderState() {
  const settings = useSettings((s) => s.settings);
  const providers = settings?.post_process_providers ?? [];
  const selectedId = settings?.post_process_provider_id ?? providers[0]?.id ?? "openai";
  const provider = providers.find((p) => p.id === selectedId) ?? providers[0];
  const apiKeys = settings?.post_process_api_keys ?? {};
  const models = settings?.post_process_models ?? {};
  return {
    providers,
    selectedId,
    provider,
    baseUrl: provider?.base_url ?? "",
    apiKey: apiKeys[selectedId] ?? "",
    model: models[selectedId] ?? "",
  };
}

// A text field that keeps its own copy while the user types and writes only when it loses focus.
function BlurField({ stored, onCommit, disabled, masked = false, placeholder, title }: { stored: string; onCommit: (text: string) => void; disabled: boolean; masked?: boolean; placeholder: string; title?: string }) {
  const [text, setText] = useState(stored);
  useEffect(() => setText(stored), [stored]);
  return (
    <Input
      type={masked ? "password" : "text"}
      autoComplete="off"
      spellCheck={false}
      value={text}
      placeholder={placeholder}
      disabled={disabled}
      title={title}
      onChange={(e) => setText(e.currentTarget.value)}
      onBlur={() => onCommit(text)}
    />
  );
}

let modelListCount = 0;

// A searchable drop-down that also takes a name the provider did not list.
function ModelSelect({ value, options, onChange, disabled, loading, placeholder, label }: { value: string; options: string[]; onChange: (v: string) => void; disabled: boolean; loading: boolean; placeholder: string; label?: string }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [marked, setMarked] = useState(-1);
  const ref = useRef<HTMLDivElement>(null);
  const listId = useRef(`model-list-${++modelListCount}`).current;
  const all = value && !options.includes(value) ? [value, ...options] : options;
  const shown = all.filter((o) => o.toLowerCase().includes(search.toLowerCase()));
  const typed = search.trim();
  const offerTyped = typed !== "" && !all.includes(typed);
  const entries = offerTyped ? [...shown, typed] : shown;
  const current = marked >= 0 && marked < entries.length ? marked : -1;
  const optionId = (i: number) => `${listId}-${i}`;

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) {
        setOpen(false);
        setSearch("");
      }
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open]);

  const choose = (v: string) => {
    const name = v.trim();
    setOpen(false);
    setSearch("");
    if (name) onChange(name);
  };

  return (
    <div className="model-select" ref={ref}>
      <div className="model-select-control">
        <input
          className="text-input compact"
          role="combobox"
          aria-expanded={open}
          aria-controls={listId}
          aria-autocomplete="list"
          aria-activedescendant={open && current >= 0 ? optionId(current) : undefined}
          aria-label={label}
          disabled={disabled}
          value={open ? search : value}
          placeholder={value || placeholder}
          onFocus={() => setOpen(true)}
          onChange={(e) => {
            setSearch(e.currentTarget.value);
            setMarked(-1);
            setOpen(true);
          }}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown" || e.key === "ArrowUp") {
              e.preventDefault();
              setOpen(true);
              if (entries.length === 0) return;
              const from = current < 0 ? (e.key === "ArrowDown" ? -1 : entries.length) : current;
              setMarked(Math.min(entries.length - 1, Math.max(0, from + (e.key === "ArrowDown" ? 1 : -1))));
            } else if (e.key === "Enter") {
              e.preventDefault();
              if (current >= 0) choose(entries[current]);
              else if (offerTyped) choose(typed);
              else if (shown[0]) choose(shown[0]);
            } else if (e.key === "Escape") {
              setOpen(false);
              setSearch("");
            }
          }}
        />
        {value && !disabled && (
          <button type="button" className="icon-button" aria-label={t("common.clear")} onClick={() => onChange("")}>
            <CloseIcon />
          </button>
        )}
        {loading && <span className="spinner small" aria-busy="true" />}
      </div>
      {open && (
        <ul className="dropdown-list" role="listbox" id={listId} aria-label={label}>
          {entries.map((o, i) => (
            // The keyboard works the list from the field (aria-activedescendant).
            // eslint-disable-next-line jsx-a11y/click-events-have-key-events
            <li
              key={`${i}:${o}`}
              id={optionId(i)}
              role="option"
              aria-selected={o === value}
              className={`dropdown-option${o === value ? " selected" : ""}${i === current ? " marked" : ""}${offerTyped && i === entries.length - 1 ? " create" : ""}`}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => choose(o)}
            >
              {offerTyped && i === entries.length - 1 ? `“${typed}”` : o}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function ProviderRows() {
  const { t } = useTranslation();
  const { providers, selectedId, baseUrl, apiKey, model } = useProviderState();
  const isUpdating = useSettings((s) => s.isUpdating);
  const fetched = useSettings((s) => s.postProcessModelOptions[selectedId] ?? NO_NAMES);
  const [appleUnavailable, setAppleUnavailable] = useState(false);
  const storedApple = selectedId === "apple_intelligence";
  // A stored choice of the on-device model is checked as soon as the page shows it, so a machine
  // without it says so before anything is tried.
  useEffect(() => {
    if (!storedApple) return;
    let live = true;
    commands
      .checkAppleIntelligenceAvailable()
      .then((available) => live && setAppleUnavailable(!available))
      .catch(() => live && setAppleUnavailable(true));
    return () => {
      live = false;
    };
  }, [storedApple]);
  const fetching = isUpdating[`post_process_models_fetch:${selectedId}`] ?? false;
  const options = modelOptions(fetched, model);

  const chooseProvider = async (id: string) => {
    if (id === selectedId) return;
    setAppleUnavailable(false);
    if (id === "apple_intelligence") {
      try {
        if (!(await commands.checkAppleIntelligenceAvailable())) setAppleUnavailable(true);
      } catch {
        setAppleUnavailable(true);
      }
    }
    await settingsActions.setPostProcessProvider(id);
    if (id === "apple_intelligence") return;
    // Ready to answer: the custom server once it has an address, the others once they have a key.
    const settings = settingsStore.get().settings;
    const provider = (settings?.post_process_providers ?? []).find((p) => p.id === id);
    const key = (settings?.post_process_api_keys ?? {})[id] ?? "";
    const ready = id === "custom" ? (provider?.base_url ?? "").trim() !== "" : key.trim() !== "";
    if (ready) void settingsActions.fetchPostProcessModels(id);
  };

  return (
    <>
      <SettingRow title={t("settings.postProcessing.api.provider.title")} description={t("settings.postProcessing.api.provider.description")} grouped>
        <Dropdown options={providers.map((p) => ({ value: p.id, label: p.label }))} selectedValue={selectedId} onSelect={(id) => void chooseProvider(id)} />
      </SettingRow>
      {selectedId === "apple_intelligence" ? (
        appleUnavailable && (
          <Alert variant="error" contained>
            {t("settings.postProcessing.api.appleIntelligence.unavailable")}
          </Alert>
        )
      ) : (
        <>
          {selectedId === "custom" && (
            <SettingRow title={t("settings.postProcessing.api.baseUrl.title")} description={t("settings.postProcessing.api.baseUrl.description")} grouped>
              <BlurField
                stored={baseUrl}
                placeholder={t("settings.postProcessing.api.baseUrl.placeholder")}
                disabled={isUpdating[`post_process_base_url:${selectedId}`] ?? false}
                title={isUpdating[`post_process_base_url:${selectedId}`] ? "Base URL is managed by the selected provider." : undefined}
                onCommit={(text) => {
                  const url = text.trim();
                  if (url && url !== baseUrl) void settingsActions.updatePostProcessBaseUrl(selectedId, url);
                }}
              />
            </SettingRow>
          )}
          <SettingRow title={t("settings.postProcessing.api.apiKey.title")} description={t("settings.postProcessing.api.apiKey.description")} grouped>
            <BlurField
              masked
              stored={apiKey}
              placeholder={t("settings.postProcessing.api.apiKey.placeholder")}
              disabled={isUpdating[`post_process_api_key:${selectedId}`] ?? false}
              onCommit={(text) => {
                const key = text.trim();
                if (key !== apiKey) void settingsActions.updatePostProcessApiKey(selectedId, key);
              }}
            />
          </SettingRow>
          <SettingRow
            title={t("settings.postProcessing.api.model.title")}
            description={selectedId === "custom" ? t("settings.postProcessing.api.model.descriptionCustom") : t("settings.postProcessing.api.model.descriptionDefault")}
            grouped
          >
            <div className="row-with-reset">
              <ModelSelect
                value={model}
                options={options}
                disabled={isUpdating[`post_process_model:${selectedId}`] ?? false}
                loading={fetching}
                placeholder={options.length > 0 ? t("settings.postProcessing.api.model.placeholderWithOptions") : t("settings.postProcessing.api.model.placeholderNoOptions")}
                label={t("settings.postProcessing.api.model.title")}
                onChange={(v) => void settingsActions.updatePostProcessModel(selectedId, v.trim())}
              />
              <button
                type="button"
                className={`icon-button${fetching ? " spinning" : ""}`}
                aria-label={t("settings.postProcessing.api.model.refreshModels")}
                disabled={fetching}
                onClick={() => void settingsActions.fetchPostProcessModels(selectedId)}
              >
                <RefreshIcon />
              </button>
            </div>
          </SettingRow>
        </>
      )}
    </>
  );
}

function PromptEditor() {
  const { t } = useTranslation();
  const prompts = useSettings((s) => s.settings?.post_process_prompts ?? NO_PROMPTS);
  const selectedId = useSettings((s) => s.settings?.post_process_selected_prompt_id ?? null);
  const selectionUpdating = useSettings((s) => s.isUpdating["post_process_selected_prompt_id"] ?? false);
  const selected = prompts.find((p) => p.id === selectedId) ?? null;
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState("");
  const [text, setText] = useState("");

  useEffect(() => {
    if (creating) return;
    setName(selected?.name ?? "");
    setText(selected?.prompt ?? "");
  }, [creating, selected?.id, selected?.name, selected?.prompt]);

  const bothFilled = name.trim() !== "" && text.trim() !== "";
  const changed = selected !== null && (name.trim() !== selected.name || text.trim() !== selected.prompt.trim());

  const update = async () => {
    if (!selected) return;
    try {
      const r = await commands.updatePostProcessPrompt(selected.id, name.trim(), text.trim());
      if (r.status === "error") reportError("errors.promptNotSaved", r.error);
      await settingsActions.refreshSettings();
    } catch (e) {
      reportError("errors.promptNotSaved", e);
    }
  };
  const remove = async () => {
    if (!selected) return;
    try {
      const r = await commands.deletePostProcessPrompt(selected.id);
      if (r.status === "error") reportError("errors.promptNotDeleted", r.error);
      await settingsActions.refreshSettings();
      setCreating(false);
    } catch (e) {
      reportError("errors.promptNotDeleted", e);
    }
  };
  // A prompt the core refused keeps the form open with what was typed.
  const create = async () => {
    try {
      const r = await commands.addPostProcessPrompt(name.trim(), text.trim());
      if (r.status !== "ok") {
        reportError("errors.promptNotSaved", r.error);
        return;
      }
      await settingsActions.refreshSettings();
      await settingsActions.updateSetting("post_process_selected_prompt_id", r.data.id);
      setCreating(false);
    } catch (e) {
      reportError("errors.promptNotSaved", e);
    }
  };

  const fields = (
    <>
      <label className="field-label">{t("settings.postProcessing.prompts.promptLabel")}</label>
      <Input value={name} placeholder={t("settings.postProcessing.prompts.promptLabelPlaceholder")} onChange={(e) => setName(e.currentTarget.value)} />
      <label className="field-label">{t("settings.postProcessing.prompts.promptInstructions")}</label>
      <Textarea value={text} placeholder={t("settings.postProcessing.prompts.promptInstructionsPlaceholder")} onChange={(e) => setText(e.currentTarget.value)} />
      <p className="prompt-tip">
        <CodeText text={t("settings.postProcessing.prompts.promptTip")} />
      </p>
    </>
  );

  return (
    <SettingRow title={t("settings.postProcessing.prompts.selectedPrompt.title")} description={t("settings.postProcessing.prompts.selectedPrompt.description")} layout="stacked" grouped>
      <div className="prompt-select-line">
        <Dropdown
          options={prompts.map((p) => ({ value: p.id, label: p.name }))}
          selectedValue={selectedId}
          placeholder={prompts.length === 0 ? t("settings.postProcessing.prompts.noPrompts") : t("settings.postProcessing.prompts.selectPrompt")}
          disabled={selectionUpdating || creating}
          onSelect={(id) => {
            void settingsActions.updateSetting("post_process_selected_prompt_id", id);
            setCreating(false);
          }}
        />
        <Button
          disabled={creating}
          onClick={() => {
            setCreating(true);
            setName("");
            setText("");
          }}
        >
          {t("settings.postProcessing.prompts.createNew")}
        </Button>
      </div>
      {creating ? (
        <div className="prompt-fields">
          {fields}
          <div className="prompt-buttons">
            <Button disabled={!bothFilled} onClick={() => void create()}>
              {t("settings.postProcessing.prompts.createPrompt")}
            </Button>
            <Button variant="secondary" onClick={() => setCreating(false)}>
              {t("settings.postProcessing.prompts.cancel")}
            </Button>
          </div>
        </div>
      ) : selected ? (
        <div className="prompt-fields">
          {fields}
          <div className="prompt-buttons">
            <Button disabled={!bothFilled || !changed} onClick={() => void update()}>
              {t("settings.postProcessing.prompts.updatePrompt")}
            </Button>
            <Button variant="danger" disabled={prompts.length < 2} onClick={() => void remove()}>
              {t("settings.postProcessing.prompts.deletePrompt")}
            </Button>
          </div>
        </div>
      ) : (
        <p className="prompt-note">{prompts.length > 0 ? t("settings.postProcessing.prompts.selectToEdit") : t("settings.postProcessing.prompts.createFirst")}</p>
      )}
    </SettingRow>
  );
}

export function PostProcessingPage() {
  const { t } = useTranslation();
  return (
    <div className="settings-page post-processing-page">
      <SettingsGroup title={t("settings.postProcessing.hotkey.title")}>
        <ShortcutEditor bindingId="transcribe_with_post_process" />
      </SettingsGroup>
      <SettingsGroup title={t("settings.postProcessing.api.title")}>
        <ProviderRows />
      </SettingsGroup>
      <SettingsGroup title={t("settings.postProcessing.prompts.title")}>
        <PromptEditor />
      </SettingsGroup>
    </div>
  );
}
