import type { AppSettings, ModelInfo } from "../bindings";

export function model(id: string, extra: Partial<ModelInfo> = {}): ModelInfo {
  return {
    id, name: `Catalogue ${id}`, description: `About ${id}`, filename: `${id}.bin`, url: null, size_mb: 100,
    is_downloaded: false, is_downloading: false, partial_size: 0, is_directory: false, engine_type: "Whisper",
    accuracy_score: 0.5, speed_score: 0.5, supports_translation: false, is_recommended: false,
    supported_languages: [], is_custom: false, ...extra,
  };
}

export function settings(extra: Partial<AppSettings> = {}): AppSettings {
  return {
    bindings: {
      transcribe: { id: "transcribe", name: "Transcribe", description: "", default_binding: "ctrl+space", current_binding: "ctrl+space" },
    },
    push_to_talk: true, audio_feedback: true, selected_model: "", update_checks_enabled: false, debug_mode: false,
    post_process_enabled: false, app_language: "en", ...extra,
  };
}
