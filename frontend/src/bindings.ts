// Provisional binding module: the generated one replaces this file. Same surface: `commands`
// (value-or-error commands answer a Result envelope), `events` and a typed `listen`.
export type Result<T, E> = { status: "ok"; data: T } | { status: "error"; error: E };

interface Bridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): () => void;
}

function bridge(): Bridge {
  const b = (window as unknown as { __SORVI__?: Bridge }).__SORVI__;
  if (!b) throw new Error("The native bridge is not available");
  return b;
}

async function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await bridge().invoke(cmd, args)) as T;
}

async function callResult<T>(cmd: string, args: Record<string, unknown> = {}): Promise<Result<T, string>> {
  try {
    return { status: "ok", data: (await bridge().invoke(cmd, args)) as T };
  } catch (e) {
    if (e instanceof Error) throw e;
    return { status: "error", error: e as string };
  }
}

export type ShortcutType = "none" | "right_option" | "left_option" | "left_control" | "right_control" | "fn" | "right_command" | "right_shift" | "custom";
export type LogLevel = "trace" | "debug" | "info" | "warn" | "error";
export type ModelUnloadTimeout = "never" | "immediately" | "min2" | "min5" | "min10" | "min15" | "hour1" | "sec5";
export type EngineType = "Whisper" | "Parakeet" | "Moonshine" | "MoonshineStreaming" | "SenseVoice" | "GigaAM";

export interface ShortcutBinding {
  id: string;
  name: string;
  description: string;
  default_binding: string;
  current_binding: string;
  shortcut_type?: ShortcutType;
}
export interface BindingResponse { success: boolean; binding: ShortcutBinding | null; error: string | null }
export interface AudioDevice { index: string; name: string; is_default: boolean }
export interface CustomSounds { start: boolean; stop: boolean }
export interface LLMPrompt { id: string; name: string; prompt: string }
export interface PostProcessProvider {
  id: string; label: string; base_url: string; allow_base_url_edit: boolean; models_endpoint?: string | null;
}
export interface AppSettings {
  bindings: Record<string, ShortcutBinding>;
  push_to_talk: boolean;
  audio_feedback: boolean;
  audio_feedback_volume?: number;
  sound_theme?: string;
  start_hidden?: boolean;
  autostart_enabled?: boolean;
  update_checks_enabled?: boolean;
  selected_model: string;
  always_on_microphone?: boolean;
  selected_microphone?: string | null;
  clamshell_microphone?: string | null;
  selected_output_device?: string | null;
  translate_to_english?: boolean;
  selected_language?: string;
  overlay_position?: string;
  debug_mode?: boolean;
  log_level?: LogLevel;
  custom_words?: string[];
  model_unload_timeout?: ModelUnloadTimeout;
  word_correction_threshold?: number;
  history_limit?: number;
  recording_retention_period?: string;
  paste_method?: string;
  clipboard_handling?: string;
  auto_submit?: boolean;
  auto_submit_key?: string;
  post_process_enabled?: boolean;
  post_process_provider_id?: string;
  post_process_providers?: PostProcessProvider[];
  post_process_api_keys?: Record<string, string>;
  post_process_models?: Record<string, string>;
  post_process_prompts?: LLMPrompt[];
  post_process_selected_prompt_id?: string | null;
  mute_while_recording?: boolean;
  append_trailing_space?: boolean;
  app_language?: string;
  experimental_enabled?: boolean;
  keyboard_implementation?: string;
  show_tray_icon?: boolean;
  paste_delay_ms?: number;
  typing_tool?: string;
  external_script_path?: string | null;
  [key: string]: unknown;
}
export interface ModelInfo {
  id: string;
  name: string;
  description: string;
  filename: string;
  url: string | null;
  size_mb: number;
  is_downloaded: boolean;
  is_downloading: boolean;
  partial_size: number;
  is_directory: boolean;
  engine_type: EngineType;
  accuracy_score: number;
  speed_score: number;
  supports_translation: boolean;
  is_recommended: boolean;
  supported_languages: string[];
  is_custom: boolean;
}
export interface DownloadProgress { model_id: string; downloaded: number; total: number; percentage: number }
export interface ModelStateEvent {
  event_type: "loading_started" | "loading_completed" | "loading_failed" | "unloaded";
  model_id: string | null;
  model_name: string | null;
  error: string | null;
}

export const commands = {
  changeBinding: (id: string, binding: string) => callResult<BindingResponse>("change_binding", { id, binding }),
  resetBinding: (id: string) => callResult<BindingResponse>("reset_binding", { id }),
  changeAudioFeedbackSetting: (enabled: boolean) => callResult<null>("change_audio_feedback_setting", { enabled }),
  changeAudioFeedbackVolumeSetting: (volume: number) => callResult<null>("change_audio_feedback_volume_setting", { volume }),
  changeSoundThemeSetting: (theme: string) => callResult<null>("change_sound_theme_setting", { theme }),
  changeStartHiddenSetting: (enabled: boolean) => callResult<null>("change_start_hidden_setting", { enabled }),
  changeAutostartSetting: (enabled: boolean) => callResult<null>("change_autostart_setting", { enabled }),
  changeTranslateToEnglishSetting: (enabled: boolean) => callResult<null>("change_translate_to_english_setting", { enabled }),
  changeSelectedLanguageSetting: (language: string) => callResult<null>("change_selected_language_setting", { language }),
  changeOverlayPositionSetting: (position: string) => callResult<null>("change_overlay_position_setting", { position }),
  changeDebugModeSetting: (enabled: boolean) => callResult<null>("change_debug_mode_setting", { enabled }),
  changeWordCorrectionThresholdSetting: (threshold: number) => callResult<null>("change_word_correction_threshold_setting", { threshold }),
  changePasteMethodSetting: (method: string) => callResult<null>("change_paste_method_setting", { method }),
  changeTypingToolSetting: (tool: string) => callResult<null>("change_typing_tool_setting", { tool }),
  changeExternalScriptPathSetting: (path: string | null) => callResult<null>("change_external_script_path_setting", { path }),
  changeClipboardHandlingSetting: (handling: string) => callResult<null>("change_clipboard_handling_setting", { handling }),
  changeAutoSubmitSetting: (enabled: boolean) => callResult<null>("change_auto_submit_setting", { enabled }),
  changeAutoSubmitKeySetting: (key: string) => callResult<null>("change_auto_submit_key_setting", { key }),
  changePostProcessEnabledSetting: (enabled: boolean) => callResult<null>("change_post_process_enabled_setting", { enabled }),
  changeExperimentalEnabledSetting: (enabled: boolean) => callResult<null>("change_experimental_enabled_setting", { enabled }),
  changePostProcessBaseUrlSetting: (providerId: string, baseUrl: string) => callResult<null>("change_post_process_base_url_setting", { providerId, baseUrl }),
  changePostProcessApiKeySetting: (providerId: string, apiKey: string) => callResult<null>("change_post_process_api_key_setting", { providerId, apiKey }),
  changePostProcessModelSetting: (providerId: string, model: string) => callResult<null>("change_post_process_model_setting", { providerId, model }),
  setPostProcessProvider: (providerId: string) => callResult<null>("set_post_process_provider", { providerId }),
  fetchPostProcessModels: (providerId: string) => callResult<string[]>("fetch_post_process_models", { providerId }),
  setPostProcessSelectedPrompt: (id: string) => callResult<null>("set_post_process_selected_prompt", { id }),
  updateCustomWords: (words: string[]) => callResult<null>("update_custom_words", { words }),
  changeMuteWhileRecordingSetting: (enabled: boolean) => callResult<null>("change_mute_while_recording_setting", { enabled }),
  changeAppendTrailingSpaceSetting: (enabled: boolean) => callResult<null>("change_append_trailing_space_setting", { enabled }),
  changeAppLanguageSetting: (language: string) => callResult<null>("change_app_language_setting", { language }),
  changeUpdateChecksSetting: (enabled: boolean) => callResult<null>("change_update_checks_setting", { enabled }),
  changeShowTrayIconSetting: (enabled: boolean) => callResult<null>("change_show_tray_icon_setting", { enabled }),
  changePasteDelayMsSetting: (ms: number) => callResult<null>("change_paste_delay_ms_setting", { ms }),
  triggerUpdateCheck: () => callResult<null>("trigger_update_check"),
  cancelOperation: () => call<void>("cancel_operation"),
  getAppDirPath: () => callResult<string>("get_app_dir_path"),
  getAppSettings: () => callResult<AppSettings>("get_app_settings"),
  getDefaultSettings: () => callResult<AppSettings>("get_default_settings"),
  setLogLevel: (level: LogLevel) => callResult<null>("set_log_level", { level }),
  initializeInputSimulation: () => callResult<null>("initialize_input_simulation"),
  initializeShortcuts: () => callResult<null>("initialize_shortcuts"),
  getAvailableModels: () => callResult<ModelInfo[]>("get_available_models"),
  downloadModel: (modelId: string) => callResult<null>("download_model", { modelId }),
  deleteModel: (modelId: string) => callResult<null>("delete_model", { modelId }),
  cancelDownload: (modelId: string) => callResult<null>("cancel_download", { modelId }),
  setActiveModel: (modelId: string) => callResult<null>("set_active_model", { modelId }),
  getCurrentModel: () => callResult<string>("get_current_model"),
  getTranscriptionModelStatus: () => callResult<string | null>("get_transcription_model_status"),
  hasAnyModelsAvailable: () => callResult<boolean>("has_any_models_available"),
  updateMicrophoneMode: (alwaysOn: boolean) => callResult<null>("update_microphone_mode", { alwaysOn }),
  getAvailableMicrophones: () => callResult<AudioDevice[]>("get_available_microphones"),
  setSelectedMicrophone: (deviceName: string) => callResult<null>("set_selected_microphone", { deviceName }),
  getAvailableOutputDevices: () => callResult<AudioDevice[]>("get_available_output_devices"),
  setSelectedOutputDevice: (deviceName: string) => callResult<null>("set_selected_output_device", { deviceName }),
  playTestSound: (soundType: string) => call<void>("play_test_sound", { soundType }),
  checkCustomSounds: () => call<CustomSounds>("check_custom_sounds"),
  setClamshellMicrophone: (deviceName: string) => callResult<null>("set_clamshell_microphone", { deviceName }),
  isRecording: () => call<boolean>("is_recording"),
  updateHistoryLimit: (limit: number) => callResult<null>("update_history_limit", { limit }),
  updateRecordingRetentionPeriod: (period: string) => callResult<null>("update_recording_retention_period", { period }),
};

export interface EventPayloads {
  "settings-changed": { setting: string; value: unknown; reset_bindings?: string[] };
  "check-for-updates": null;
  "model-state-changed": ModelStateEvent;
  "model-download-progress": DownloadProgress;
  "model-download-complete": string;
  "model-extraction-started": string;
  "model-extraction-completed": string;
  "model-extraction-failed": { model_id: string; error: string };
  "model-download-cancelled": string;
  "model-deleted": string;
  "history-updated": null;
  "recording-error": string;
  "show-overlay": "recording" | "transcribing" | "processing";
  "hide-overlay": null;
  "mic-level": number[];
  "file-transcription-progress": string;
  "format-text-progress": string;
  "gruvo-keys-event": { modifiers: string[]; key: string | null; is_key_down: boolean; hotkey_string: string };
}
export type EventName = keyof EventPayloads;
export type UnlistenFn = () => void;

export async function listen<K extends EventName>(
  name: K,
  handler: (event: { event: K; payload: EventPayloads[K] }) => void,
): Promise<UnlistenFn> {
  return bridge().listen(name, handler as (e: { event: string; payload: unknown }) => void);
}

