// This file is generated from the command registry by sorvi_bindgen. Do not edit it by hand:
// change the registry and run `build/sorvi_bindgen frontend/src/bindings.ts`.
/* eslint-disable */

/** The page bridge the program installs as `window.__SORVI__`. */
export interface SorviTransport {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: { event: string; payload: unknown }) => void): () => void;
}

function transport(): SorviTransport {
  const bridge = (globalThis as unknown as { __SORVI__?: SorviTransport }).__SORVI__;
  if (!bridge) throw new Error("The program's page bridge (window.__SORVI__) is missing");
  return bridge;
}

async function invoke<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
  return (await transport().invoke(cmd, args)) as T;
}

/** The reply of a command that answers a value or an error text. */
export type Result<T, E> = { status: "ok"; data: T } | { status: "error"; error: E };

// A rejection with a script Error is a failure of the channel itself, not the command's answer.
async function settle<T>(call: Promise<T>): Promise<Result<T, string>> {
  try {
    return { status: "ok", data: await call };
  } catch (e) {
    if (e instanceof Error) throw e;
    return { status: "error", error: e as string };
  }
}

// ---- types that cross the command boundary

export type BindingResponse = {
  success: boolean;
  binding: ShortcutBinding | null;
  error: string | null;
};

export type ShortcutBinding = {
  id: string;
  name: string;
  description: string;
  default_binding: string;
  current_binding: string;
  shortcut_type?: ShortcutType;
};

export type ShortcutType = "none" | "right_option" | "left_option" | "left_control" | "right_control" | "fn" | "right_command" | "right_shift" | "custom";

export type LLMPrompt = {
  id: string;
  name: string;
  prompt: string;
};

/**
 * Result of changing keyboard implementation
 */
export type ImplementationChangeResult = {
  success: boolean;
  /**
   * List of binding IDs that were reset to defaults due to incompatibility
   */
  reset_bindings: string[];
};

export type AppSettings = {
  bindings: { [key: string]: ShortcutBinding };
  /**
   * Legacy field — kept for deserialization compatibility, ignored at runtime.
   * Tap/hold detection is now automatic.
   */
  push_to_talk?: boolean;
  audio_feedback: boolean;
  audio_feedback_volume?: number;
  sound_theme?: SoundTheme;
  start_hidden?: boolean;
  autostart_enabled?: boolean;
  update_checks_enabled?: boolean;
  selected_model?: string;
  always_on_microphone?: boolean;
  selected_microphone?: string | null;
  clamshell_microphone?: string | null;
  selected_output_device?: string | null;
  translate_to_english?: boolean;
  selected_language?: string;
  overlay_position?: OverlayPosition;
  debug_mode?: boolean;
  log_level?: LogLevel;
  custom_words?: string[];
  model_unload_timeout?: ModelUnloadTimeout;
  word_correction_threshold?: number;
  history_limit?: number;
  recording_retention_period?: RecordingRetentionPeriod;
  paste_method?: PasteMethod;
  clipboard_handling?: ClipboardHandling;
  auto_submit?: boolean;
  auto_submit_key?: AutoSubmitKey;
  post_process_enabled?: boolean;
  post_process_provider_id?: string;
  post_process_providers?: PostProcessProvider[];
  post_process_api_keys?: { [key: string]: string };
  post_process_models?: { [key: string]: string };
  post_process_prompts?: LLMPrompt[];
  post_process_selected_prompt_id?: string | null;
  mute_while_recording?: boolean;
  append_trailing_space?: boolean;
  app_language?: string;
  experimental_enabled?: boolean;
  keyboard_implementation?: KeyboardImplementation;
  show_tray_icon?: boolean;
  paste_delay_ms?: number;
  typing_tool?: TypingTool;
  external_script_path: string | null;
  custom_filler_words?: string[] | null;
};

export type SoundTheme = "marimba" | "pop" | "custom";

export type OverlayPosition = "none" | "top" | "bottom";

export type LogLevel = "trace" | "debug" | "info" | "warn" | "error";

export type ModelUnloadTimeout = "never" | "immediately" | "min2" | "min5" | "min10" | "min15" | "hour1" | "sec5";

export type RecordingRetentionPeriod = "never" | "preserve_limit" | "days3" | "weeks2" | "months3";

export type PasteMethod = "ctrl_v" | "direct" | "none" | "shift_insert" | "ctrl_shift_v" | "external_script";

export type ClipboardHandling = "dont_modify" | "copy_to_clipboard";

export type AutoSubmitKey = "enter" | "ctrl_enter" | "cmd_enter";

export type PostProcessProvider = {
  id: string;
  label: string;
  base_url: string;
  allow_base_url_edit?: boolean;
  models_endpoint?: string | null;
  supports_structured_output?: boolean;
};

export type KeyboardImplementation = "shell" | "gruvo_keys";

export type TypingTool = "auto" | "wtype" | "kwtype" | "dotool" | "ydotool" | "xdotool";

export type ModelInfo = {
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
};

export type EngineType = "Whisper" | "Parakeet" | "Moonshine" | "MoonshineStreaming" | "SenseVoice" | "GigaAM";

export type AudioDevice = {
  index: string;
  name: string;
  is_default: boolean;
};

export type CustomSounds = {
  start: boolean;
  stop: boolean;
};

export type ModelLoadStatus = {
  is_loaded: boolean;
  current_model: string | null;
};

export type FileTranscriptionResult = {
  text: string;
  file_name: string;
};

export type HistoryEntry = {
  id: number;
  file_name: string;
  timestamp: number;
  saved: boolean;
  title: string;
  transcription_text: string;
  post_processed_text: string | null;
  post_process_prompt: string | null;
};

// ---- commands, in registry order

export const commands = {
  async changeBinding(id: string, binding: string): Promise<Result<BindingResponse, string>> {
    return await settle(invoke<BindingResponse>("change_binding", { id, binding }));
  },
  async resetBinding(id: string): Promise<Result<BindingResponse, string>> {
    return await settle(invoke<BindingResponse>("reset_binding", { id }));
  },
  /**
   * Change the shortcut type for a binding (predefined dropdown or custom).
   * When switching to a predefined type, the current_binding is updated to match.
   * When switching to None, the shortcut is unregistered.
   */
  async changeShortcutType(id: string, shortcutType: ShortcutType): Promise<Result<BindingResponse, string>> {
    return await settle(invoke<BindingResponse>("change_shortcut_type", { id, shortcutType }));
  },
  /**
   * Add a secondary hotkey for a transcribe action.
   */
  async addSecondHotkey(actionId: string): Promise<Result<BindingResponse, string>> {
    return await settle(invoke<BindingResponse>("add_second_hotkey", { actionId }));
  },
  /**
   * Remove a secondary hotkey for a transcribe action.
   */
  async removeSecondHotkey(actionId: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("remove_second_hotkey", { actionId }));
  },
  async changeAudioFeedbackSetting(enabled: boolean): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_audio_feedback_setting", { enabled }));
  },
  async changeAudioFeedbackVolumeSetting(volume: number): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_audio_feedback_volume_setting", { volume }));
  },
  async changeSoundThemeSetting(theme: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_sound_theme_setting", { theme }));
  },
  async changeStartHiddenSetting(enabled: boolean): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_start_hidden_setting", { enabled }));
  },
  async changeAutostartSetting(enabled: boolean): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_autostart_setting", { enabled }));
  },
  async changeTranslateToEnglishSetting(enabled: boolean): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_translate_to_english_setting", { enabled }));
  },
  async changeSelectedLanguageSetting(language: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_selected_language_setting", { language }));
  },
  async changeOverlayPositionSetting(position: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_overlay_position_setting", { position }));
  },
  async changeDebugModeSetting(enabled: boolean): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_debug_mode_setting", { enabled }));
  },
  async changeWordCorrectionThresholdSetting(threshold: number): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_word_correction_threshold_setting", { threshold }));
  },
  async changePasteMethodSetting(method: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_paste_method_setting", { method }));
  },
  async getAvailableTypingTools(): Promise<string[]> {
    return await invoke<string[]>("get_available_typing_tools", {});
  },
  async changeTypingToolSetting(tool: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_typing_tool_setting", { tool }));
  },
  async changeExternalScriptPathSetting(path: string | null): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_external_script_path_setting", { path }));
  },
  async changeClipboardHandlingSetting(handling: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_clipboard_handling_setting", { handling }));
  },
  async changeAutoSubmitSetting(enabled: boolean): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_auto_submit_setting", { enabled }));
  },
  async changeAutoSubmitKeySetting(key: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_auto_submit_key_setting", { key }));
  },
  async changePostProcessEnabledSetting(enabled: boolean): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_post_process_enabled_setting", { enabled }));
  },
  async changeExperimentalEnabledSetting(enabled: boolean): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_experimental_enabled_setting", { enabled }));
  },
  async changePostProcessBaseUrlSetting(providerId: string, baseUrl: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_post_process_base_url_setting", { providerId, baseUrl }));
  },
  async changePostProcessApiKeySetting(providerId: string, apiKey: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_post_process_api_key_setting", { providerId, apiKey }));
  },
  async changePostProcessModelSetting(providerId: string, model: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_post_process_model_setting", { providerId, model }));
  },
  async setPostProcessProvider(providerId: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("set_post_process_provider", { providerId }));
  },
  async fetchPostProcessModels(providerId: string): Promise<Result<string[], string>> {
    return await settle(invoke<string[]>("fetch_post_process_models", { providerId }));
  },
  async addPostProcessPrompt(name: string, prompt: string): Promise<Result<LLMPrompt, string>> {
    return await settle(invoke<LLMPrompt>("add_post_process_prompt", { name, prompt }));
  },
  async updatePostProcessPrompt(id: string, name: string, prompt: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("update_post_process_prompt", { id, name, prompt }));
  },
  async deletePostProcessPrompt(id: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("delete_post_process_prompt", { id }));
  },
  async setPostProcessSelectedPrompt(id: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("set_post_process_selected_prompt", { id }));
  },
  async updateCustomWords(words: string[]): Promise<Result<null, string>> {
    return await settle(invoke<null>("update_custom_words", { words }));
  },
  /**
   * Temporarily unregister a binding while the user is editing it in the UI.
   * This avoids firing the action while keys are being recorded.
   */
  async suspendBinding(id: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("suspend_binding", { id }));
  },
  /**
   * Re-register the binding after the user has finished editing.
   */
  async resumeBinding(id: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("resume_binding", { id }));
  },
  async changeMuteWhileRecordingSetting(enabled: boolean): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_mute_while_recording_setting", { enabled }));
  },
  async changeAppendTrailingSpaceSetting(enabled: boolean): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_append_trailing_space_setting", { enabled }));
  },
  async changeAppLanguageSetting(language: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_app_language_setting", { language }));
  },
  async changeUpdateChecksSetting(enabled: boolean): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_update_checks_setting", { enabled }));
  },
  /**
   * Change the keyboard implementation with runtime switching.
   * This will unregister all shortcuts from the old implementation,
   * validate shortcuts for the new implementation (resetting invalid ones to defaults),
   * and register them with the new implementation.
   */
  async changeKeyboardImplementationSetting(implementation: string): Promise<Result<ImplementationChangeResult, string>> {
    return await settle(invoke<ImplementationChangeResult>("change_keyboard_implementation_setting", { implementation }));
  },
  /**
   * Get the current keyboard implementation
   */
  async getKeyboardImplementation(): Promise<string> {
    return await invoke<string>("get_keyboard_implementation", {});
  },
  async changeShowTrayIconSetting(enabled: boolean): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_show_tray_icon_setting", { enabled }));
  },
  /**
   * Start key recording mode
   */
  async startGruvoKeysRecording(bindingId: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("start_gruvo_keys_recording", { bindingId }));
  },
  /**
   * Stop key recording mode
   */
  async stopGruvoKeysRecording(): Promise<Result<null, string>> {
    return await settle(invoke<null>("stop_gruvo_keys_recording", {}));
  },
  async triggerUpdateCheck(): Promise<Result<null, string>> {
    return await settle(invoke<null>("trigger_update_check", {}));
  },
  async cancelOperation(): Promise<void> {
    await invoke<null>("cancel_operation", {});
  },
  async getAppDirPath(): Promise<Result<string, string>> {
    return await settle(invoke<string>("get_app_dir_path", {}));
  },
  async getAppSettings(): Promise<Result<AppSettings, string>> {
    return await settle(invoke<AppSettings>("get_app_settings", {}));
  },
  async getDefaultSettings(): Promise<Result<AppSettings, string>> {
    return await settle(invoke<AppSettings>("get_default_settings", {}));
  },
  async getLogDirPath(): Promise<Result<string, string>> {
    return await settle(invoke<string>("get_log_dir_path", {}));
  },
  async setLogLevel(level: LogLevel): Promise<Result<null, string>> {
    return await settle(invoke<null>("set_log_level", { level }));
  },
  async openRecordingsFolder(): Promise<Result<null, string>> {
    return await settle(invoke<null>("open_recordings_folder", {}));
  },
  async openLogDir(): Promise<Result<null, string>> {
    return await settle(invoke<null>("open_log_dir", {}));
  },
  async openAppDataDir(): Promise<Result<null, string>> {
    return await settle(invoke<null>("open_app_data_dir", {}));
  },
  /**
   * Check if Apple Intelligence is available on this device.
   * Called by the frontend when the user selects Apple Intelligence provider.
   */
  async checkAppleIntelligenceAvailable(): Promise<boolean> {
    return await invoke<boolean>("check_apple_intelligence_available", {});
  },
  /**
   * Tries to initialize keyboard and mouse simulation.
   * Returns an error when the system refuses it (on macOS: without the accessibility permission).
   */
  async initializeInputSimulation(): Promise<Result<null, string>> {
    return await settle(invoke<null>("initialize_input_simulation", {}));
  },
  /**
   * Initialize keyboard shortcuts.
   * On macOS, this should be called after accessibility permissions are granted.
   * This is idempotent - calling it multiple times is safe.
   */
  async initializeShortcuts(): Promise<Result<null, string>> {
    return await settle(invoke<null>("initialize_shortcuts", {}));
  },
  async getAvailableModels(): Promise<Result<ModelInfo[], string>> {
    return await settle(invoke<ModelInfo[]>("get_available_models", {}));
  },
  async getModelInfo(modelId: string): Promise<Result<ModelInfo | null, string>> {
    return await settle(invoke<ModelInfo | null>("get_model_info", { modelId }));
  },
  async downloadModel(modelId: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("download_model", { modelId }));
  },
  async deleteModel(modelId: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("delete_model", { modelId }));
  },
  async cancelDownload(modelId: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("cancel_download", { modelId }));
  },
  async setActiveModel(modelId: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("set_active_model", { modelId }));
  },
  async getCurrentModel(): Promise<Result<string, string>> {
    return await settle(invoke<string>("get_current_model", {}));
  },
  async getTranscriptionModelStatus(): Promise<Result<string | null, string>> {
    return await settle(invoke<string | null>("get_transcription_model_status", {}));
  },
  async isModelLoading(): Promise<Result<boolean, string>> {
    return await settle(invoke<boolean>("is_model_loading", {}));
  },
  async hasAnyModelsAvailable(): Promise<Result<boolean, string>> {
    return await settle(invoke<boolean>("has_any_models_available", {}));
  },
  async hasAnyModelsOrDownloads(): Promise<Result<boolean, string>> {
    return await settle(invoke<boolean>("has_any_models_or_downloads", {}));
  },
  async updateMicrophoneMode(alwaysOn: boolean): Promise<Result<null, string>> {
    return await settle(invoke<null>("update_microphone_mode", { alwaysOn }));
  },
  async getMicrophoneMode(): Promise<Result<boolean, string>> {
    return await settle(invoke<boolean>("get_microphone_mode", {}));
  },
  async getAvailableMicrophones(): Promise<Result<AudioDevice[], string>> {
    return await settle(invoke<AudioDevice[]>("get_available_microphones", {}));
  },
  async setSelectedMicrophone(deviceName: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("set_selected_microphone", { deviceName }));
  },
  async getSelectedMicrophone(): Promise<Result<string, string>> {
    return await settle(invoke<string>("get_selected_microphone", {}));
  },
  async getAvailableOutputDevices(): Promise<Result<AudioDevice[], string>> {
    return await settle(invoke<AudioDevice[]>("get_available_output_devices", {}));
  },
  async setSelectedOutputDevice(deviceName: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("set_selected_output_device", { deviceName }));
  },
  async getSelectedOutputDevice(): Promise<Result<string, string>> {
    return await settle(invoke<string>("get_selected_output_device", {}));
  },
  async playTestSound(soundType: string): Promise<void> {
    await invoke<null>("play_test_sound", { soundType });
  },
  async checkCustomSounds(): Promise<CustomSounds> {
    return await invoke<CustomSounds>("check_custom_sounds", {});
  },
  async setClamshellMicrophone(deviceName: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("set_clamshell_microphone", { deviceName }));
  },
  async getClamshellMicrophone(): Promise<Result<string, string>> {
    return await settle(invoke<string>("get_clamshell_microphone", {}));
  },
  async isRecording(): Promise<boolean> {
    return await invoke<boolean>("is_recording", {});
  },
  async setModelUnloadTimeout(timeout: ModelUnloadTimeout): Promise<void> {
    await invoke<null>("set_model_unload_timeout", { timeout });
  },
  async getModelLoadStatus(): Promise<Result<ModelLoadStatus, string>> {
    return await settle(invoke<ModelLoadStatus>("get_model_load_status", {}));
  },
  async unloadModelManually(): Promise<Result<null, string>> {
    return await settle(invoke<null>("unload_model_manually", {}));
  },
  async transcribeAudioFile(filePath: string): Promise<Result<FileTranscriptionResult, string>> {
    return await settle(invoke<FileTranscriptionResult>("transcribe_audio_file", { filePath }));
  },
  async formatTranscriptionText(text: string): Promise<Result<string, string>> {
    return await settle(invoke<string>("format_transcription_text", { text }));
  },
  async getHistoryEntries(): Promise<Result<HistoryEntry[], string>> {
    return await settle(invoke<HistoryEntry[]>("get_history_entries", {}));
  },
  async toggleHistoryEntrySaved(id: number): Promise<Result<null, string>> {
    return await settle(invoke<null>("toggle_history_entry_saved", { id }));
  },
  async getAudioFilePath(fileName: string): Promise<Result<string, string>> {
    return await settle(invoke<string>("get_audio_file_path", { fileName }));
  },
  async deleteHistoryEntry(id: number): Promise<Result<null, string>> {
    return await settle(invoke<null>("delete_history_entry", { id }));
  },
  async updateHistoryLimit(limit: number): Promise<Result<null, string>> {
    return await settle(invoke<null>("update_history_limit", { limit }));
  },
  async updateRecordingRetentionPeriod(period: string): Promise<Result<null, string>> {
    return await settle(invoke<null>("update_recording_retention_period", { period }));
  },
  /**
   * Checks if the Mac is a laptop by detecting battery presence
   *
   * This uses pmset to check for battery information.
   * Returns true if a battery is detected (laptop), false otherwise (desktop)
   */
  async isLaptop(): Promise<Result<boolean, string>> {
    return await settle(invoke<boolean>("is_laptop", {}));
  },
  async changePasteDelayMsSetting(ms: number): Promise<Result<null, string>> {
    return await settle(invoke<null>("change_paste_delay_ms_setting", { ms }));
  },
};

// ---- events

export type SettingsChangedPayload = { setting: string; value: unknown; reset_bindings?: string[] };
export type ModelStateEvent = { event_type: "loading_started" | "loading_completed" | "loading_failed" | "unloaded"; model_id: string | null; model_name: string | null; error: string | null };
export type DownloadProgress = { model_id: string; downloaded: number; total: number; percentage: number };
export type ExtractionFailedPayload = { model_id: string; error: string };
export type KeyCaptureEvent = { modifiers: string[]; key: string | null; is_key_down: boolean; hotkey_string: string };

/** Every event the program sends, in catalogue order. */
export const events = [
  "settings-changed",
  "check-for-updates",
  "model-state-changed",
  "model-download-progress",
  "model-download-complete",
  "model-extraction-started",
  "model-extraction-completed",
  "model-extraction-failed",
  "model-download-cancelled",
  "model-deleted",
  "history-updated",
  "recording-error",
  "paste-error",
  "show-overlay",
  "hide-overlay",
  "mic-level",
  "file-transcription-progress",
  "format-text-progress",
  "gruvo-keys-event",
] as const;

/** The payload type of each event, by name. */
export type EventPayloads = {
  "settings-changed": SettingsChangedPayload;
  "check-for-updates": null;
  "model-state-changed": ModelStateEvent;
  "model-download-progress": DownloadProgress;
  "model-download-complete": string;
  "model-extraction-started": string;
  "model-extraction-completed": string;
  "model-extraction-failed": ExtractionFailedPayload;
  "model-download-cancelled": string;
  "model-deleted": string;
  "history-updated": null;
  "recording-error": string;
  "paste-error": string;
  "show-overlay": "recording" | "transcribing" | "processing";
  "hide-overlay": null;
  "mic-level": number[];
  "file-transcription-progress": "loading" | "loading_model" | "transcribing" | "done";
  "format-text-progress": string;
  "gruvo-keys-event": KeyCaptureEvent;
};

export type EventName = keyof EventPayloads;

export type Event<E extends EventName> = { event: E; payload: EventPayloads[E] };

export type UnlistenFn = () => void;

/** Subscribes to an event; the promise gives the function that ends the subscription. */
export async function listen<E extends EventName>(
  event: E,
  handler: (event: Event<E>) => void,
): Promise<UnlistenFn> {
  return transport().listen(event, (e) => handler(e as Event<E>));
}
