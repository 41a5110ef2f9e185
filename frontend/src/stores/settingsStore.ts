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
});

export const settingsStore = createStore<SettingsState>(initialState());

// Settings addressed by key name (the record has no index signature of its own).
type SettingsRecord = Record<string, unknown>;
const field = (s: AppSettings | null | undefined, key: string) => (s as SettingsRecord | null | undefined)?.[key];

const deviceName = (v: unknown, nullAsDefault: boolean) =>
  v === "Default" || (nullAsDefault && v == null) ? "default" : (v as string);

// The command of every setting that updateSetting writes.
export const SETTING_COMMANDS: Record<string, (value: unknown) => Promise<unknown>> = {
  always_on_microphone: (v) => commands.updateMicrophoneMode(v as boolean),
  audio_feedback: (v) => commands.changeAudioFeedbackSetting(v as boolean),
  audio_feedback_volume: (v) => commands.changeAudioFeedbackVolumeSetting(v as number),
  sound_theme: (v) => commands.changeSoundThemeSetting(v as string),
  start_hidden: (v) => commands.changeStartHiddenSetting(v as boolean),
  autostart_enabled: (v) => commands.changeAutostartSetting(v as boolean),
  update_checks_enabled: (v) => commands.changeUpdateChecksSetting(v as boolean),
  selected_microphone: (v) => commands.setSelectedMicrophone(deviceName(v, true)),
  clamshell_microphone: (v) => commands.setClamshellMicrophone(deviceName(v, false)),
  selected_output_device: (v) => commands.setSelectedOutputDevice(deviceName(v, true)),
  recording_retention_period: (v) => commands.updateRecordingRetentionPeriod(v as string),
  translate_to_english: (v) => commands.changeTranslateToEnglishSetting(v as boolean),
  selected_language: (v) => commands.changeSelectedLanguageSetting(v as string),
  overlay_position: (v) => commands.changeOverlayPositionSetting(v as string),
  debug_mode: (v) => commands.changeDebugModeSetting(v as boolean),
  custom_words: (v) => commands.updateCustomWords(v as string[]),
  word_correction_threshold: (v) => commands.changeWordCorrectionThresholdSetting(v as number),
  paste_method: (v) => commands.changePasteMethodSetting(v as string),
  typing_tool: (v) => commands.changeTypingToolSetting(v as string),
  external_script_path: (v) => commands.changeExternalScriptPathSetting(v as string | null),
  clipboard_handling: (v) => commands.changeClipboardHandlingSetting(v as string),
  auto_submit: (v) => commands.changeAutoSubmitSetting(v as boolean),
  auto_submit_key: (v) => commands.changeAutoSubmitKeySetting(v as string),
  history_limit: (v) => commands.updateHistoryLimit(v as number),
  post_process_enabled: (v) => commands.changePostProcessEnabledSetting(v as boolean),
  post_process_selected_prompt_id: (v) => commands.setPostProcessSelectedPrompt(v as string),
  mute_while_recording: (v) => commands.changeMuteWhileRecordingSetting(v as boolean),
  append_trailing_space: (v) => commands.changeAppendTrailingSpaceSetting(v as boolean),
  log_level: (v) => commands.setLogLevel(v as never),
  app_language: (v) => commands.changeAppLanguageSetting(v as string),
  experimental_enabled: (v) => commands.changeExperimentalEnabledSetting(v as boolean),
  show_tray_icon: (v) => commands.changeShowTrayIconSetting(v as boolean),
  paste_delay_ms: (v) => commands.changePasteDelayMsSetting(v as number),
};

function setUpdating(key: string, on: boolean) {
  settingsStore.set((s) => ({ isUpdating: { ...s.isUpdating, [key]: on } }));
}

function putSetting(key: string, value: unknown) {
  settingsStore.set((s) => (s.settings ? { settings: { ...s.settings, [key]: value } } : {}));
}

function isErrorEnvelope(r: unknown): r is { status: "error"; error: string } {
  return typeof r === "object" && r !== null && (r as Result<unknown, string>).status === "error";
}

async function refreshSettings() {
  try {
    const r = await commands.getAppSettings();
    if (r.status === "ok") {
      const s = r.data;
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
  settingsStore.set({ [kind]: list } as Partial<SettingsState>);
}

async function updateSetting(key: string, value: unknown) {
  const previous = field(settingsStore.get().settings, key);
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
    if (isErrorEnvelope(result)) {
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

async function resetSetting(key: string) {
  const defaults = settingsStore.get().defaultSettings;
  if (defaults && key in defaults) await updateSetting(key, field(defaults, key));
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
  getSetting: (key: string) => field(settingsStore.get().settings, key),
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
  settingsStore.set(initialState());
}
