import { useEffect, useState } from "react";
import { useTranslation } from "../../../i18n/react";
import { commands, type AutoSubmitKey, type KeyboardImplementation, type ModelUnloadTimeout, type OverlayPosition, type PasteMethod, type RecordingRetentionPeriod, type TypingTool } from "../../../bindings";
import { isAcceptableCustomWord, parseHistoryLimit, sanitizeCustomWord } from "../../../lib/textTools";
import { failureText } from "../../../lib/reportError";
import { toast } from "../../../lib/toast";
import { usePlatform } from "../../../lib/usePlatform";
import { settingsActions, useSettings, type SettingKey, type SettingKeyOf, type SettingValue } from "../../../stores/settingsStore";
import { CloseIcon } from "../../ui/icons";
import { Button, Dropdown, Input, SettingRow, SettingsGroup, ToggleSwitch, type DropdownOption } from "../../ui/controls";

// Selectors answer the same empty list every time, or the store would never settle.
const NO_WORDS: string[] = [];

// The keyboard implementations by the names their log lines use; not translated.
export const KEYBOARD_IMPLEMENTATIONS: DropdownOption<KeyboardImplementation>[] = [
  { value: "shell", label: "Shell" },
  { value: "gruvo_keys", label: "Gruvo Keys" },
];

const UNLOAD_VALUES: ModelUnloadTimeout[] = ["never", "immediately", "min2", "min5", "min10", "min15", "hour1"];
const OVERLAY_POSITIONS: OverlayPosition[] = ["none", "bottom", "top"];
const TYPING_TOOLS: TypingTool[] = ["auto", "wtype", "kwtype", "dotool", "ydotool", "xdotool"];
const isTypingTool = (name: string): name is TypingTool => TYPING_TOOLS.some((tool) => tool === name);

export function unloadOptions(t: (k: string) => string, debugMode: boolean): DropdownOption<ModelUnloadTimeout>[] {
  const values: ModelUnloadTimeout[] = debugMode ? [...UNLOAD_VALUES, "sec5"] : UNLOAD_VALUES;
  return values.map((v) => ({ value: v, label: t(`settings.advanced.modelUnload.options.${v}`) }));
}

export function pasteMethodOptions(t: (k: string, v?: Record<string, unknown>) => string, platform: string | null): DropdownOption<PasteMethod>[] {
  const options: DropdownOption<PasteMethod>[] = [
    { value: "ctrl_v", label: t("settings.advanced.pasteMethod.options.clipboard", { modifier: platform === "macos" ? "Cmd" : "Ctrl" }) },
    { value: "direct", label: t("settings.advanced.pasteMethod.options.direct") },
    { value: "none", label: t("settings.advanced.pasteMethod.options.none") },
  ];
  if (platform === "windows" || platform === "linux") {
    options.push({ value: "ctrl_shift_v", label: t("settings.advanced.pasteMethod.options.clipboardCtrlShiftV") });
    options.push({ value: "shift_insert", label: t("settings.advanced.pasteMethod.options.clipboardShiftInsert") });
  }
  if (platform === "linux") options.push({ value: "external_script", label: t("settings.advanced.pasteMethod.options.externalScript") });
  return options;
}

function CustomWords() {
  const { t } = useTranslation();
  const words = useSettings((s) => s.settings?.custom_words ?? NO_WORDS);
  const updating = useSettings((s) => s.isUpdating["custom_words"] ?? false);
  const [text, setText] = useState("");
  const trimmed = text.trim();
  const disabled = trimmed.length === 0 || /\s/.test(text.trim()) || [...trimmed].length > 50 || updating;

  const add = () => {
    if (!isAcceptableCustomWord(text)) return;
    const word = sanitizeCustomWord(text);
    if (words.includes(word)) {
      toast.error(t("settings.advanced.customWords.duplicate", { word }));
      return;
    }
    void settingsActions.updateSetting("custom_words", [...words, word]);
    setText("");
  };

  return (
    <>
      <SettingRow title={t("settings.advanced.customWords.title")} description={t("settings.advanced.customWords.description")} grouped>
        <div className="custom-words-input">
          <Input
            variant="compact"
            placeholder={t("settings.advanced.customWords.placeholder")}
            value={text}
            onChange={(e) => setText(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                if (!disabled) add();
              }
            }}
          />
          <Button size="sm" disabled={disabled} onClick={add}>
            {t("settings.advanced.customWords.add")}
          </Button>
        </div>
      </SettingRow>
      {words.length > 0 && (
        <div className="custom-words-list">
          {words.map((w) => (
            <button
              key={w}
              type="button"
              className="word-chip"
              aria-label={t("settings.advanced.customWords.remove", { word: w })}
              onClick={() => void settingsActions.updateSetting("custom_words", words.filter((x) => x !== w))}
            >
              {w} <CloseIcon size={12} />
            </button>
          ))}
        </div>
      )}
    </>
  );
}

// Every write prunes the unsaved entries, so the limit is written only when the user is done:
// on leaving the field, on Enter or on an arrow step, and only as the final valid number.
export function HistoryLimit() {
  const { t } = useTranslation();
  const stored = useSettings((s) => s.settings?.history_limit ?? 5);
  // The limit prunes only when recordings are kept by count; otherwise it is off, and says why.
  const byCount = useSettings((s) => (s.settings?.recording_retention_period ?? "preserve_limit") === "preserve_limit");
  const [text, setText] = useState(String(stored));
  const [editing, setEditing] = useState(false);

  useEffect(() => {
    if (!editing) setText(String(stored));
  }, [stored, editing]);

  const commit = (value: string) => {
    const limit = parseHistoryLimit(value);
    if (limit === null) {
      setText(String(stored));
      return;
    }
    if (limit !== stored) void settingsActions.updateSetting("history_limit", limit);
  };

  return (
    <SettingRow title={t("settings.debug.historyLimit.title")} description={t("settings.debug.historyLimit.description")} disabled={!byCount} grouped>
      <div className="control-with-note">
        <div className="history-limit">
          <Input
            type="number"
            variant="compact"
            min={0}
            max={1000}
            aria-label={t("settings.debug.historyLimit.title")}
            aria-describedby={byCount ? undefined : "history-limit-unused"}
            disabled={!byCount}
            value={text}
            onFocus={() => setEditing(true)}
            onChange={(e) => {
              const value = e.currentTarget.value;
              setText(value);
              // Typing arrives as an input event that inserts or deletes text; a step of the
              // arrows (keys or buttons) does not, and is final at once.
              const inputType = (e.nativeEvent as InputEvent).inputType;
              if (!inputType) commit(value);
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter") commit(e.currentTarget.value);
            }}
            onBlur={(e) => {
              setEditing(false);
              commit(e.currentTarget.value);
            }}
          />
          <span>{t("settings.debug.historyLimit.entries")}</span>
        </div>
        {!byCount && (
          <p className="row-note" id="history-limit-unused">
            {t("settings.debug.historyLimit.onlyWithKeepLatest", {
              setting: t("settings.debug.recordingRetention.title"),
              option: t("settings.debug.recordingRetention.preserveLimit", { count: stored }),
            })}
          </p>
        )}
      </div>
    </SettingRow>
  );
}

function retentionOptions(t: (k: string, v?: Record<string, unknown>) => string, count: number): DropdownOption<RecordingRetentionPeriod>[] {
  return [
    { value: "never", label: t("settings.debug.recordingRetention.never") },
    { value: "preserve_limit", label: t("settings.debug.recordingRetention.preserveLimit", { count }) },
    { value: "days3", label: t("settings.debug.recordingRetention.days3") },
    { value: "weeks2", label: t("settings.debug.recordingRetention.weeks2") },
    { value: "months3", label: t("settings.debug.recordingRetention.months3") },
  ];
}

export function AdvancedPage() {
  const { t } = useTranslation();
  const platform = usePlatform();
  const settings = useSettings((s) => s.settings);
  const isUpdating = useSettings((s) => s.isUpdating);
  const [typingTools, setTypingTools] = useState<TypingTool[]>(["auto"]);
  const get = <K extends SettingKey>(key: K, fallback: SettingValue<K>) => settings?.[key] ?? fallback;
  const pasteMethod = get("paste_method", "ctrl_v");

  useEffect(() => {
    if (platform !== "linux") return;
    commands.getAvailableTypingTools()
      .then((tools) => setTypingTools(tools.filter(isTypingTool)))
      .catch(() => setTypingTools(["auto"]));
  }, [platform]);

  const toggle = (key: SettingKeyOf<boolean>, label: string, fallback = false, description?: string) => (
    <ToggleSwitch
      checked={get(key, fallback)}
      onChange={(v) => void settingsActions.updateSetting(key, v)}
      updating={isUpdating[key] ?? false}
      label={label}
      description={description}
      grouped
    />
  );

  const chooseUnload = async (value: ModelUnloadTimeout) => {
    try {
      await commands.setModelUnloadTimeout(value);
      await settingsActions.updateSetting("model_unload_timeout", value);
    } catch (e) {
      console.error("Failed to update model unload timeout:", e);
    }
  };

  const chooseImplementation = async (value: string) => {
    if (value === get("keyboard_implementation", "shell")) return;
    try {
      const r = await commands.changeKeyboardImplementationSetting(value);
      if (r.status === "error") {
        console.error("Failed to update keyboard implementation:", r.error);
        toast.error(r.error);
      } else if (r.data.reset_bindings.length > 0) {
        toast.info(t("settings.debug.keyboardImplementation.bindingsReset"));
      }
      await settingsActions.refreshSettings();
    } catch (e) {
      console.error("Failed to update keyboard implementation:", e);
      toast.error(failureText(e));
    }
  };

  const autoSubmitValue = get("auto_submit", false) ? get("auto_submit_key", "enter") : "off";
  const chooseAutoSubmit = async (value: AutoSubmitKey | "off") => {
    if (value === "off") {
      await settingsActions.updateSetting("auto_submit", false);
      return;
    }
    const wasOn = get("auto_submit", false);
    await settingsActions.updateSetting("auto_submit_key", value);
    if (!wasOn) await settingsActions.updateSetting("auto_submit", true);
  };

  const dropdownRow = (title: string, description: string, control: React.ReactNode) => (
    <SettingRow title={title} description={description} grouped>
      {control}
    </SettingRow>
  );

  return (
    <div className="settings-page advanced-page">
      <SettingsGroup title={t("settings.advanced.groups.app")}>
        {toggle("start_hidden", t("settings.advanced.startHidden.label"), false, t("settings.advanced.startHidden.description"))}
        {toggle("autostart_enabled", t("settings.advanced.autostart.label"), false, t("settings.advanced.autostart.description"))}
        {toggle("show_tray_icon", t("settings.advanced.showTrayIcon.label"), true, t("settings.advanced.showTrayIcon.description"))}
        {dropdownRow(
          t("settings.advanced.overlay.title"),
          t("settings.advanced.overlay.description"),
          <Dropdown
            options={OVERLAY_POSITIONS.map((v) => ({ value: v, label: t(`settings.advanced.overlay.options.${v}`) }))}
            selectedValue={get("overlay_position", "bottom")}
            onSelect={(v) => void settingsActions.updateSetting("overlay_position", v)}
            disabled={isUpdating["overlay_position"] ?? false}
          />,
        )}
        {dropdownRow(
          t("settings.advanced.modelUnload.title"),
          t("settings.advanced.modelUnload.description"),
          <Dropdown
            options={unloadOptions(t, get("debug_mode", false))}
            selectedValue={get("model_unload_timeout", "never")}
            onSelect={(v) => void chooseUnload(v)}
            disabled={isUpdating["model_unload_timeout"] ?? false}
          />,
        )}
        {toggle("post_process_enabled", t("settings.debug.postProcessingToggle.label"), false, t("settings.debug.postProcessingToggle.description"))}
        {dropdownRow(
          t("settings.debug.keyboardImplementation.title"),
          t("settings.debug.keyboardImplementation.description"),
          <Dropdown options={KEYBOARD_IMPLEMENTATIONS} selectedValue={get("keyboard_implementation", "shell")} onSelect={(v) => void chooseImplementation(v)} />,
        )}
      </SettingsGroup>

      <SettingsGroup title={t("settings.advanced.groups.output")}>
        {dropdownRow(
          t("settings.advanced.pasteMethod.title"),
          t("settings.advanced.pasteMethod.description"),
          <Dropdown
            options={pasteMethodOptions(t, platform)}
            selectedValue={pasteMethod}
            onSelect={(v) => void settingsActions.updateSetting("paste_method", v)}
            disabled={isUpdating["paste_method"] ?? false}
          />,
        )}
        {pasteMethod === "external_script" && (
          <div className="setting-row horizontal grouped external-script">
            <Input
              variant="compact"
              placeholder={t("settings.advanced.pasteMethod.externalScriptPlaceholder")}
              value={get("external_script_path", null) ?? ""}
              onChange={(e) => void settingsActions.updateSetting("external_script_path", e.currentTarget.value)}
            />
          </div>
        )}
        {platform === "linux" &&
          pasteMethod === "direct" &&
          dropdownRow(
            t("settings.advanced.typingTool.title"),
            t("settings.advanced.typingTool.description"),
            <Dropdown
              options={typingTools.map((tool) => ({ value: tool, label: tool === "auto" ? t("settings.advanced.typingTool.options.auto") : tool }))}
              selectedValue={get("typing_tool", "auto")}
              onSelect={(v) => void settingsActions.updateSetting("typing_tool", v)}
              disabled={isUpdating["typing_tool"] ?? false}
            />,
          )}
        {dropdownRow(
          t("settings.advanced.clipboardHandling.title"),
          t("settings.advanced.clipboardHandling.description"),
          <Dropdown
            options={[
              { value: "dont_modify", label: t("settings.advanced.clipboardHandling.options.dontModify") },
              { value: "copy_to_clipboard", label: t("settings.advanced.clipboardHandling.options.copyToClipboard") },
            ]}
            selectedValue={get("clipboard_handling", "dont_modify")}
            onSelect={(v) => void settingsActions.updateSetting("clipboard_handling", v)}
            disabled={isUpdating["clipboard_handling"] ?? false}
          />,
        )}
        {dropdownRow(
          t("settings.advanced.autoSubmit.title"),
          t("settings.advanced.autoSubmit.description"),
          <Dropdown
            options={[
              { value: "off", label: t("settings.advanced.autoSubmit.options.off") },
              { value: "enter", label: t("settings.advanced.autoSubmit.options.enter") },
              { value: "ctrl_enter", label: t("settings.advanced.autoSubmit.options.ctrlEnter") },
              { value: "cmd_enter", label: platform === "macos" ? t("settings.advanced.autoSubmit.options.cmdEnter") : t("settings.advanced.autoSubmit.options.superEnter") },
            ]}
            selectedValue={autoSubmitValue}
            onSelect={(v) => void chooseAutoSubmit(v)}
            disabled={(isUpdating["auto_submit"] ?? false) || (isUpdating["auto_submit_key"] ?? false)}
          />,
        )}
      </SettingsGroup>

      <SettingsGroup title={t("settings.advanced.groups.transcription")}>
        <CustomWords />
        {toggle("append_trailing_space", t("settings.debug.appendTrailingSpace.label"), false, t("settings.debug.appendTrailingSpace.description"))}
      </SettingsGroup>

      <SettingsGroup title={t("settings.advanced.groups.history")}>
        <HistoryLimit />
        {dropdownRow(
          t("settings.debug.recordingRetention.title"),
          t("settings.debug.recordingRetention.description"),
          <Dropdown
            options={retentionOptions(t, get("history_limit", 5))}
            selectedValue={get("recording_retention_period", "never")}
            onSelect={(v) => void settingsActions.updateSetting("recording_retention_period", v)}
            placeholder={t("settings.debug.recordingRetention.placeholder")}
            disabled={isUpdating["recording_retention_period"] ?? false}
          />,
        )}
      </SettingsGroup>
    </div>
  );
}
