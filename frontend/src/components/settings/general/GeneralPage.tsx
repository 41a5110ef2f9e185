import { useTranslation } from "../../../i18n/react";
import { commands } from "../../../bindings";
import { SPEECH_LANGUAGES, speechLanguageLabel } from "../../../lib/speechLanguages";
import { failureText } from "../../../lib/reportError";
import { toast } from "../../../lib/toast";
import { useStore } from "../../../stores/createStore";
import { modelStore } from "../../../stores/modelStore";
import { settingsActions, useSettings } from "../../../stores/settingsStore";
import { Dropdown, ResetButton, SettingRow, SettingsGroup, Slider, Spinner, ToggleSwitch } from "../../ui/controls";
import { LanguageSearchList } from "./LanguageSearchList";
import { CloseIcon } from "../../ui/icons";
import { HotkeyRow } from "./ShortcutEditors";

function SpeechLanguagePicker({ supported }: { supported: string[] }) {
  const { t } = useTranslation();
  const value = useSettings((s) => s.settings?.selected_language ?? "auto");
  const updating = useSettings((s) => s.isUpdating["selected_language"] ?? false);
  const options = supported.length === 0 ? SPEECH_LANGUAGES : SPEECH_LANGUAGES.filter((l) => l.value === "auto" || supported.includes(l.value));
  return (
    <SettingRow title={t("settings.general.language.title")} description={t("settings.general.language.description")} grouped>
      <div className="row-with-reset language-picker">
        <LanguageSearchList
          buttonLabel={speechLanguageLabel(value) ?? t("settings.general.language.auto")}
          options={options}
          disabled={updating}
          onPick={(code) => void settingsActions.updateSetting("selected_language", code)}
        />
        {updating && <Spinner small />}
        <ResetButton onClick={() => void settingsActions.resetSetting("selected_language")} disabled={updating} />
      </div>
    </SettingRow>
  );
}

function DeviceRow({ kind }: { kind: "microphone" | "output" }) {
  const { t } = useTranslation();
  const key = kind === "microphone" ? "selected_microphone" : "selected_output_device";
  const devices = useSettings((s) => (kind === "microphone" ? s.audioDevices : s.outputDevices));
  const loading = useSettings((s) => s.isLoading);
  const stored = useSettings((s) => s.settings?.[key]);
  const updating = useSettings((s) => s.isUpdating[key] ?? false);
  const feedbackOff = useSettings((s) => kind === "output" && s.settings?.audio_feedback !== true);
  const texts =
    kind === "microphone"
      ? { title: "settings.sound.microphone.title", description: "settings.sound.microphone.description", loading: "settings.sound.microphone.loading", placeholder: "settings.sound.microphone.placeholder" }
      : { title: "settings.sound.outputDevice.title", description: "settings.sound.outputDevice.description", loading: "settings.sound.outputDevice.loading", placeholder: "settings.sound.outputDevice.placeholder" };
  const empty = devices.length === 0;
  const selected = !stored || stored === "default" ? "Default" : stored;
  return (
    <SettingRow title={t(texts.title)} description={t(texts.description)} disabled={feedbackOff} grouped>
      <div className="row-with-reset">
        <Dropdown
          options={devices.map((d) => ({ value: d.name, label: d.name }))}
          selectedValue={selected}
          placeholder={loading || empty ? t(texts.loading) : t(texts.placeholder)}
          disabled={updating || loading || empty || feedbackOff}
          onRefresh={() => void (kind === "microphone" ? settingsActions.refreshAudioDevices() : settingsActions.refreshOutputDevices())}
          onSelect={(name) => void settingsActions.updateSetting(key, name)}
        />
        <ResetButton onClick={() => void settingsActions.resetSetting(key)} disabled={updating || feedbackOff} />
      </div>
    </SettingRow>
  );
}

export function GeneralPage() {
  const { t } = useTranslation();
  const settings = useSettings((s) => s.settings);
  const isUpdating = useSettings((s) => s.isUpdating);
  const models = useStore(modelStore, (s) => s.models);
  const currentModel = useStore(modelStore, (s) => s.currentModel);
  const model = models.find((m) => m.id === currentModel);
  const hasSecond = Boolean(settings?.bindings?.["transcribe_2"]);
  const feedback = settings?.audio_feedback === true;
  const languageCapable = model !== undefined && (model.engine_type === "Whisper" || model.engine_type === "SenseVoice");
  const showModelGroup = model !== undefined && (languageCapable || model.supports_translation);

  const addSecond = async () => {
    try {
      const r = await commands.addSecondHotkey("transcribe");
      if (r.status === "ok" && !r.data.success) toast.error(r.data.error ?? "Failed to add second hotkey");
      else if (r.status === "error") toast.error(r.error);
      await settingsActions.refreshSettings();
    } catch (e) {
      console.error("Failed to add second hotkey:", e);
      toast.error(failureText(e));
    }
  };

  const removeSecond = async () => {
    try {
      const r = await commands.removeSecondHotkey("transcribe");
      if (r.status === "error") toast.error(r.error);
      await settingsActions.refreshSettings();
    } catch (e) {
      console.error("Failed to remove second hotkey:", e);
      toast.error(failureText(e));
    }
  };

  return (
    <div className="settings-page general-page">
      <SettingsGroup title={t("settings.general.shortcuts.title")}>
        <HotkeyRow bindingId="transcribe" title={t("settings.general.shortcuts.hotkey1")} />
        {hasSecond ? (
          <HotkeyRow
            bindingId="transcribe_2"
            title={t("settings.general.shortcuts.hotkey2")}
            extra={
              <button type="button" className="icon-button" title={t("settings.general.shortcuts.removeHotkey")} aria-label={t("settings.general.shortcuts.removeHotkey")} onClick={() => void removeSecond()}>
                <CloseIcon />
              </button>
            }
          />
        ) : (
          <div className="add-hotkey">
            <button type="button" className="btn btn-secondary btn-sm" onClick={() => void addSecond()}>
              {t("settings.general.shortcuts.addSecondHotkey")}
            </button>
          </div>
        )}
        <p className="group-note">{t("settings.general.shortcuts.tapHoldDescription")}</p>
      </SettingsGroup>

      {showModelGroup && model && (
        <SettingsGroup title={t("settings.modelSettings.title", { model: model.name })}>
          {languageCapable && <SpeechLanguagePicker supported={model.supported_languages} />}
          {model.supports_translation && (
            <ToggleSwitch
              checked={settings?.translate_to_english === true}
              onChange={(v) => void settingsActions.updateSetting("translate_to_english", v)}
              updating={isUpdating["translate_to_english"] ?? false}
              label={t("settings.advanced.translateToEnglish.label")}
              description={t("settings.advanced.translateToEnglish.description")}
              grouped
            />
          )}
        </SettingsGroup>
      )}

      <SettingsGroup title={t("settings.sound.title")}>
        <DeviceRow kind="microphone" />
        <ToggleSwitch
          checked={settings?.mute_while_recording === true}
          onChange={(v) => void settingsActions.updateSetting("mute_while_recording", v)}
          updating={isUpdating["mute_while_recording"] ?? false}
          label={t("settings.debug.muteWhileRecording.label")}
          description={t("settings.debug.muteWhileRecording.description")}
          grouped
        />
        <ToggleSwitch
          checked={feedback}
          onChange={(v) => void settingsActions.updateSetting("audio_feedback", v)}
          updating={isUpdating["audio_feedback"] ?? false}
          label={t("settings.sound.audioFeedback.label")}
          description={t("settings.sound.audioFeedback.description")}
          grouped
        />
        <DeviceRow kind="output" />
        <Slider
          value={settings?.audio_feedback_volume ?? 0.5}
          onChange={(v) => void settingsActions.updateSetting("audio_feedback_volume", v)}
          min={0}
          max={1}
          step={0.1}
          disabled={!feedback}
          formatValue={(v) => `${Math.round(v * 100)}%`}
          label={t("settings.sound.volume.title")}
          description={t("settings.sound.volume.description")}
          grouped
        />
      </SettingsGroup>
    </div>
  );
}
