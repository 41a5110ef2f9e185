import { useEffect, useState } from "react";
import { useTranslation } from "../../../i18n/react";
import { commands, type LogLevel, type SoundTheme } from "../../../bindings";
import { usePlatform } from "../../../lib/usePlatform";
import { settingsActions, useSettings, type SettingKey, type SettingValue } from "../../../stores/settingsStore";
import { Dropdown, ResetButton, SettingRow, SettingsGroup, Slider, ToggleSwitch, type DropdownOption } from "../../ui/controls";
import { PlayIcon } from "../../ui/icons";
import { ShortcutEditor } from "../general/ShortcutEditors";

const LOG_LEVELS: DropdownOption<LogLevel>[] = [
  { value: "error", label: "Error" },
  { value: "warn", label: "Warn" },
  { value: "info", label: "Info" },
  { value: "debug", label: "Debug" },
  { value: "trace", label: "Trace" },
];

export function soundThemeOptions(custom: { start: boolean; stop: boolean }): DropdownOption<SoundTheme>[] {
  const options: DropdownOption<SoundTheme>[] = [
    { value: "marimba", label: "Marimba" },
    { value: "pop", label: "Pop" },
  ];
  if (custom.start && custom.stop) options.push({ value: "custom", label: "Custom" });
  return options;
}

function ClamshellMicrophone() {
  const { t } = useTranslation();
  const [laptop, setLaptop] = useState(false);
  const devices = useSettings((s) => s.audioDevices);
  const loading = useSettings((s) => s.isLoading);
  const value = useSettings((s) => s.settings?.clamshell_microphone ?? "default");
  const updating = useSettings((s) => s.isUpdating["clamshell_microphone"] ?? false);

  useEffect(() => {
    commands.isLaptop()
      .then((r) => setLaptop(r.status === "ok" && r.data === true))
      .catch((e) => console.error("Failed to check if device is laptop:", e));
  }, []);

  if (!laptop) return null;
  const empty = loading || devices.length === 0;
  const selected = value === "default" || value === "Default" ? "Default" : value;
  return (
    <SettingRow title={t("settings.debug.clamshellMicrophone.title")} description={t("settings.debug.clamshellMicrophone.description")} grouped>
      <div className="row-with-reset">
        <Dropdown
          options={devices.map((d) => ({ value: d.name, label: d.name }))}
          selectedValue={selected}
          onSelect={(v) => void settingsActions.updateSetting("clamshell_microphone", v)}
          placeholder={empty ? t("common.loading") : t("settings.sound.microphone.placeholder")}
          disabled={updating || empty}
          onRefresh={() => void settingsActions.refreshAudioDevices()}
        />
        <ResetButton onClick={() => void settingsActions.resetSetting("clamshell_microphone")} disabled={updating} />
      </div>
    </SettingRow>
  );
}

export function DebugPage() {
  const { t } = useTranslation();
  const platform = usePlatform();
  const settings = useSettings((s) => s.settings);
  const isUpdating = useSettings((s) => s.isUpdating);
  const customSounds = useSettings((s) => s.customSounds);
  const get = <K extends SettingKey>(key: K, fallback: SettingValue<K>) => settings?.[key] ?? fallback;
  const logLevel = get("log_level", "debug");

  const preview = async () => {
    await settingsActions.playTestSound("start");
    await settingsActions.playTestSound("stop");
  };

  return (
    <div className="settings-page debug-page">
      <SettingsGroup title={t("settings.debug.title")}>
        <SettingRow title={t("settings.debug.logLevel.title")} description={t("settings.debug.logLevel.description")} grouped>
          <Dropdown
            options={LOG_LEVELS}
            selectedValue={logLevel}
            disabled={!settings || (isUpdating["log_level"] ?? false)}
            onSelect={(v) => {
              if (v === logLevel) return;
              settingsActions.updateSetting("log_level", v).catch((e) => console.error("Failed to update log level:", e));
            }}
          />
        </SettingRow>
        <ToggleSwitch
          checked={get("update_checks_enabled", true)}
          onChange={(v) => void settingsActions.updateSetting("update_checks_enabled", v)}
          updating={isUpdating["update_checks_enabled"] ?? false}
          label={t("settings.debug.updateChecks.label")}
          description={t("settings.debug.updateChecks.description")}
          grouped
        />
        <SettingRow title={t("settings.debug.soundTheme.label")} description={t("settings.debug.soundTheme.description")} grouped>
          <div className="row-with-reset">
            <Dropdown
              options={soundThemeOptions(customSounds)}
              selectedValue={get("sound_theme", "marimba")}
              onSelect={(v) => void settingsActions.updateSetting("sound_theme", v)}
              disabled={isUpdating["sound_theme"] ?? false}
            />
            <button type="button" className="icon-button" title={t("settings.debug.soundTheme.preview")} aria-label={t("settings.debug.soundTheme.preview")} onClick={() => void preview()}>
              <PlayIcon size={14} />
            </button>
          </div>
        </SettingRow>
        <Slider
          value={get("word_correction_threshold", 0.18)}
          onChange={(v) => void settingsActions.updateSetting("word_correction_threshold", v)}
          min={0}
          max={1}
          step={0.01}
          label={t("settings.debug.wordCorrectionThreshold.title")}
          description={t("settings.debug.wordCorrectionThreshold.description")}
          grouped
        />
        <Slider
          value={get("paste_delay_ms", 60)}
          onChange={(v) => void settingsActions.updateSetting("paste_delay_ms", v)}
          min={10}
          max={200}
          step={10}
          formatValue={(v) => `${Math.round(v)}ms`}
          label={t("settings.debug.pasteDelay.title")}
          description={t("settings.debug.pasteDelay.description")}
          grouped
        />
        <ToggleSwitch
          checked={get("always_on_microphone", false)}
          onChange={(v) => void settingsActions.updateSetting("always_on_microphone", v)}
          updating={isUpdating["always_on_microphone"] ?? false}
          label={t("settings.debug.alwaysOnMicrophone.label")}
          description={t("settings.debug.alwaysOnMicrophone.description")}
          grouped
        />
        <ClamshellMicrophone />
        {platform !== null && platform !== "linux" && <ShortcutEditor bindingId="cancel" />}
      </SettingsGroup>
    </div>
  );
}
