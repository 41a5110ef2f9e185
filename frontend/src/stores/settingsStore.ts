import { commands, type AppSettings, type AudioDevice, type CustomSounds, type Result } from "../bindings";
import { reportError } from "../lib/reportError";
import { createStore, useStore } from "./createStore";

export interface SettingsState {
  settings: AppSettings | null;
  defaultSettings: AppSettings | null;
  isLoading: boolean;
  isUpdating: Record<string, boolean>;
  audioDevices: AudioDevice[];
  outputDevices: AudioDevice[];
  customSounds: CustomSounds;
  postProcessModelOptions: Record<string, string[]>;
  // The keyboard implementation in force as the core names it; null until it has answered. It
  // can differ from the stored choice: the shell implementation stands in for a run whose event
  // tap could not start.
  activeKeyboardImplementation: string | null;
}

export const DEFAULT_DEVICE: AudioDevice = { index: "default", name: "Default", is_default: true };

const initialState = (): SettingsState => ({
  settings: null,
  defaultSettings: null,
  isLoading: true,
  isUpdating: {},
  audioDevices: [DEFAULT_DEVICE],
  outputDevices: [DEFAULT_DEVICE],
  customSounds: { start: false, stop: false },
  postProcessModelOptions: {},
  activeKeyboardImplementation: null,
});

export const settingsStore = createStore<SettingsState>(initialState());

export type SettingKey = keyof AppSettings;
// What the pages write to a setting: what the record holds, never absent; the selected prompt
// is chosen, never cleared (its command takes an id only).
export type SettingValue<K extends SettingKey> = K extends "post_process_selected_prompt_id"
  ? NonNullable<AppSettings[K]>
  : Exclude<AppSettings[K], undefined>;
// The settings whose value is of type V (the boolean switches, the text choices, ...).
export type SettingKeyOf<V> = { [K in SettingKey]-?: SettingValue<K> extends V ? K : never }[SettingKey];

type SettingCommands<Keys extends SettingKey> = {
  [K in Keys]: (value: SettingValue<K>) => Promise<Result<null, string>>;
};

// The core knows "default" for the default device; the pages show it as "Default", and a
// stored null (the clamshell microphone's default) means it as well.
const deviceName = (v: string | null) => (v === "Default" || v === null ? "default" : v);

// The command of every setting that updateSetting writes.
export const SETTING_COMMANDS: Partial<SettingCommands<SettingKey>> = {
  always_on_microphone: (v) => commands.updateMicrophoneMode(v),
  audio_feedback: (v) => commands.changeAudioFeedbackSetting(v),
  audio_feedback_volume: (v) => commands.changeAudioFeedbackVolumeSetting(v),
  sound_theme: (v) => commands.changeSoundThemeSetting(v),
  start_hidden: (v) => commands.changeStartHiddenSetting(v),
  autostart_enabled: (v) => commands.changeAutostartSetting(v),
  update_checks_enabled: (v) => commands.changeUpdateChecksSetting(v),
  selected_microphone: (v) => commands.setSelectedMicrophone(deviceName(v)),
  clamshell_microphone: (v) => commands.setClamshellMicrophone(deviceName(v)),
  selected_output_device: (v) => commands.setSelectedOutputDevice(deviceName(v)),
  recording_retention_period: (v) => commands.updateRecordingRetentionPeriod(v),
  translate_to_english: (v) => commands.changeTranslateToEnglishSetting(v),
  selected_language: (v) => commands.changeSelectedLanguageSetting(v),
  overlay_position: (v) => commands.changeOverlayPositionSetting(v),
  debug_mode: (v) => commands.changeDebugModeSetting(v),
  custom_words: (v) => commands.updateCustomWords(v),
  word_correction_threshold: (v) => commands.changeWordCorrectionThresholdSetting(v),
  paste_method: (v) => commands.changePasteMethodSetting(v),
  typing_tool: (v) => commands.changeTypingToolSetting(v),
  external_script_path: (v) => commands.changeExternalScriptPathSetting(v),
  clipboard_handling: (v) => commands.changeClipboardHandlingSetting(v),
  auto_submit: (v) => commands.changeAutoSubmitSetting(v),
  auto_submit_key: (v) => commands.changeAutoSubmitKeySetting(v),
  history_limit: (v) => commands.updateHistoryLimit(v),
  post_process_enabled: (v) => commands.changePostProcessEnabledSetting(v),
  post_process_selected_prompt_id: (v) => commands.setPostProcessSelectedPrompt(v),
  mute_while_recording: (v) => commands.changeMuteWhileRecordingSetting(v),
  append_trailing_space: (v) => commands.changeAppendTrailingSpaceSetting(v),
  log_level: (v) => commands.setLogLevel(v),
  app_language: (v) => commands.changeAppLanguageSetting(v),
  experimental_enabled: (v) => commands.changeExperimentalEnabledSetting(v),
  show_tray_icon: (v) => commands.changeShowTrayIconSetting(v),
  paste_delay_ms: (v) => commands.changePasteDelayMsSetting(v),
};

function setUpdating(key: string, on: boolean) {
  settingsStore.set((s) => ({ isUpdating: { ...s.isUpdating, [key]: on } }));
}

function putSetting<K extends SettingKey>(key: K, value: AppSettings[K] | undefined) {
  settingsStore.set((s) => (s.settings ? { settings: { ...s.settings, [key]: value } } : {}));
}

// Answers that arrive after a later question are stale.
let implementationQuestion = 0;

async function refreshKeyboardImplementation() {
  const question = ++implementationQuestion;
  settingsStore.set({ activeKeyboardImplementation: null });
  try {
    const active = await commands.getKeyboardImplementation();
    if (question === implementationQuestion) settingsStore.set({ activeKeyboardImplementation: active });
  } catch (e) {
    console.error("Failed to read the keyboard implementation:", e);
  }
}

async function refreshSettings() {
  try {
    const r = await commands.getAppSettings();
    if (r.status === "ok") {
      const s = r.data;
      const before = settingsStore.get().settings;
      // The implementation in force changes only with the stored choice (or at start-up).
      if (!before || before.keyboard_implementation !== s.keyboard_implementation) void refreshKeyboardImplementation();
      settingsStore.set({
        settings: {
          ...s,
          always_on_microphone: s.always_on_microphone ?? false,
          selected_microphone: s.selected_microphone ?? "Default",
          clamshell_microphone: s.clamshell_microphone ?? "Default",
          selected_output_device: s.selected_output_device ?? "Default",
        },
        isLoading: false,
      });
      return;
    }
    console.error("Failed to load settings:", r.error);
  } catch (e) {
    console.error("Failed to load settings:", e);
  }
  settingsStore.set({ isLoading: false });
}

async function loadDefaultSettings() {
  try {
    const r = await commands.getDefaultSettings();
    if (r.status === "ok") settingsStore.set({ defaultSettings: r.data });
    else console.error("Failed to load default settings:", r.error);
  } catch (e) {
    console.error("Failed to load default settings:", e);
  }
}

async function checkCustomSounds() {
  try {
    settingsStore.set({ customSounds: await commands.checkCustomSounds() });
  } catch (e) {
    console.error("Failed to check custom sounds:", e);
  }
}

async function refreshDeviceList(kind: "audioDevices" | "outputDevices") {
  const what = kind === "audioDevices" ? "audio devices" : "output devices";
  let list = [DEFAULT_DEVICE];
  try {
    const r = kind === "audioDevices" ? await commands.getAvailableMicrophones() : await commands.getAvailableOutputDevices();
    if (r.status === "ok") list = [DEFAULT_DEVICE, ...r.data.filter((d) => d.name !== "Default" && d.name !== "default")];
    else console.error(`Failed to load ${what}:`, r.error);
  } catch (e) {
    console.error(`Failed to load ${what}:`, e);
  }
  settingsStore.set(kind === "audioDevices" ? { audioDevices: list } : { outputDevices: list });
}

async function updateSetting<K extends SettingKey>(key: K, value: SettingValue<K>) {
  const previous = settingsStore.get().settings?.[key];
  setUpdating(key, true);
  putSetting(key, value);
  try {
    const send = SETTING_COMMANDS[key];
    if (!send) {
      if (key !== "bindings" && key !== "selected_model") console.warn(`No handler for setting: ${key}`);
      return;
    }
    const result = await send(value);
    // A value the core refused or could not store must not stay on screen: say why and show
    // what is stored.
    if (result.status === "error") {
      reportError("errors.settingNotSaved", result.error);
      putSetting(key, previous);
      await refreshSettings();
    }
  } catch (e) {
    reportError("errors.settingNotSaved", e);
    putSetting(key, previous);
  } finally {
    setUpdating(key, false);
  }
}

async function resetSetting(key: SettingKey) {
  const value = settingsStore.get().defaultSettings?.[key];
  if (value !== undefined) await updateSetting(key, value);
}

async function updateBinding(id: string, binding: string) {
  const key = `binding_${id}`;
  const before = settingsStore.get().settings?.bindings?.[id]?.current_binding;
  setUpdating(key, true);
  const putBinding = (text: string) =>
    settingsStore.set((s) => {
      const b = s.settings?.bindings?.[id];
      if (!s.settings || !b) return {};
      return { settings: { ...s.settings, bindings: { ...s.settings.bindings, [id]: { ...b, current_binding: text } } } };
    });
  putBinding(binding);
  try {
    const r = await commands.changeBinding(id, binding);
    if (r.status === "error") throw new Error(r.error);
    if (!r.data.success) throw new Error(r.data.error ?? "Failed to update binding");
  } catch (e) {
    console.error(`Failed to update binding ${id}:`, e);
    if (before !== undefined) putBinding(before);
    throw e;
  } finally {
    setUpdating(key, false);
  }
}

async function resetBinding(id: string) {
  const key = `binding_${id}`;
  setUpdating(key, true);
  try {
    const r = await commands.resetBinding(id);
    if (r.status === "error") reportError("errors.settingNotSaved", r.error);
    await refreshSettings();
  } catch (e) {
    reportError("errors.settingNotSaved", e);
  } finally {
    setUpdating(key, false);
  }
}

function setPostProcessModelOptions(providerId: string, list: string[]) {
  settingsStore.set((s) => ({ postProcessModelOptions: { ...s.postProcessModelOptions, [providerId]: list } }));
}

async function setPostProcessProvider(id: string) {
  const key = "post_process_provider_id";
  const previous = settingsStore.get().settings?.post_process_provider_id;
  setUpdating(key, true);
  putSetting(key, id);
  setPostProcessModelOptions(id, []);
  try {
    const r = await commands.setPostProcessProvider(id);
    if (r.status === "error") reportError("errors.settingNotSaved", r.error);
    await refreshSettings();
  } catch (e) {
    reportError("errors.settingNotSaved", e);
    putSetting(key, previous);
  } finally {
    setUpdating(key, false);
  }
}

async function updatePostProcessSetting(kind: "base_url" | "api_key" | "model", providerId: string, value: string) {
  const key = `post_process_${kind}:${providerId}`;
  setUpdating(key, true);
  try {
    const r =
      kind === "base_url"
        ? await commands.changePostProcessBaseUrlSetting(providerId, value)
        : kind === "api_key"
          ? await commands.changePostProcessApiKeySetting(providerId, value)
          : await commands.changePostProcessModelSetting(providerId, value);
    if (r.status === "error") reportError("errors.settingNotSaved", r.error);
    await refreshSettings();
  } catch (e) {
    reportError("errors.settingNotSaved", e);
  } finally {
    setUpdating(key, false);
  }
}

async function updatePostProcessBaseUrl(providerId: string, url: string) {
  const key = `post_process_base_url:${providerId}`;
  setUpdating(key, true);
  try {
    const saved = await commands.changePostProcessBaseUrlSetting(providerId, url);
    if (saved.status === "error") {
      reportError("errors.settingNotSaved", saved.error);
      return;
    }
    const reset = await commands.changePostProcessModelSetting(providerId, "");
    if (reset.status === "error") {
      reportError("errors.settingNotSaved", reset.error);
      return;
    }
    setPostProcessModelOptions(providerId, []);
    await refreshSettings();
  } catch (e) {
    reportError("errors.settingNotSaved", e);
  } finally {
    setUpdating(key, false);
  }
}

async function updatePostProcessApiKey(providerId: string, apiKey: string) {
  setPostProcessModelOptions(providerId, []);
  await updatePostProcessSetting("api_key", providerId, apiKey);
}

async function fetchPostProcessModels(providerId: string): Promise<string[]> {
  const key = `post_process_models_fetch:${providerId}`;
  setUpdating(key, true);
  try {
    const r = await commands.fetchPostProcessModels(providerId);
    if (r.status === "ok") {
      setPostProcessModelOptions(providerId, r.data);
      return r.data;
    }
    reportError("errors.fetchModels", r.error);
  } catch (e) {
    reportError("errors.fetchModels", e);
  } finally {
    setUpdating(key, false);
  }
  return [];
}

async function playTestSound(type: "start" | "stop") {
  try {
    await commands.playTestSound(type);
  } catch (e) {
    console.error(`Failed to play test sound (${type}):`, e);
  }
}

async function initialize() {
  await Promise.all([loadDefaultSettings(), refreshSettings(), checkCustomSounds()]);
}

export const settingsActions = {
  initialize,
  refreshSettings,
  loadDefaultSettings,
  refreshAudioDevices: () => refreshDeviceList("audioDevices"),
  refreshOutputDevices: () => refreshDeviceList("outputDevices"),
  checkCustomSounds,
  playTestSound,
  getSetting: <K extends SettingKey>(key: K): AppSettings[K] | undefined => settingsStore.get().settings?.[key],
  isUpdatingKey: (key: string) => settingsStore.get().isUpdating[key] ?? false,
  updateSetting,
  resetSetting,
  updateBinding,
  resetBinding,
  setPostProcessProvider,
  updatePostProcessSetting,
  updatePostProcessBaseUrl,
  updatePostProcessApiKey,
  updatePostProcessModel: (providerId: string, model: string) => updatePostProcessSetting("model", providerId, model),
  fetchPostProcessModels,
  setPostProcessModelOptions,
};

let initializing: Promise<void> | null = null;

// Starts the first load unless one is under way. The page calls it at start-up, so the settings
// travel while the onboarding decision does and the first layout is drawn with them.
export function startSettingsLoad() {
  if (settingsStore.get().isLoading && !initializing) {
    initializing = initialize().finally(() => {
      initializing = null;
    });
  }
}

// Components read settings through this hook; the first reader starts the load if start-up did not.
export function useSettings<T>(select: (s: SettingsState) => T): T {
  startSettingsLoad();
  return useStore(settingsStore, select);
}

export function resetSettingsStoreForTests() {
  initializing = null;
  implementationQuestion = 0;
  settingsStore.set(initialState());
}
