import { useEffect, useState } from "react";
import { useTranslation } from "../../../i18n/react";
import { shellFiles } from "../../../lib/shellFiles";
import { AUDIO_EXTENSIONS, isSupportedAudioFile, textDirection } from "../../../lib/textTools";
import { toast } from "../../../lib/toast";
import { useStore } from "../../../stores/createStore";
import { audioFileStore, formatResult, isTranscribing, transcribeFile } from "../../../stores/audioFileStore";
import { CheckIcon, CopyIcon, FileIcon, MusicIcon, SparkleIcon, UploadIcon } from "../../ui/icons";
import { SettingsGroup, Spinner } from "../../ui/controls";

const STATUS_KEYS: Record<string, string> = {
  loading: "audioTranscribe.status.loading",
  loading_model: "audioTranscribe.status.loadingModel",
  transcribing: "audioTranscribe.status.transcribing",
};

export function AudioFilePage() {
  const { t } = useTranslation();
  const status = useStore(audioFileStore, (s) => s.status);
  const result = useStore(audioFileStore, (s) => s.result);
  const fileName = useStore(audioFileStore, (s) => s.fileName);
  const isFormatting = useStore(audioFileStore, (s) => s.isFormatting);
  const [dragging, setDragging] = useState(false);
  const [copied, setCopied] = useState(false);
  const busy = isTranscribing(status);

  // The window's drags are followed only while the page is shown.
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    try {
      unlisten = shellFiles.onDragDrop((event) => {
        if (event.type === "over") {
          setDragging(true);
          return;
        }
        setDragging(false);
        if (event.type !== "drop") return;
        const path = event.paths[0];
        if (!path) return;
        if (isSupportedAudioFile(path)) void transcribeFile(path);
        else toast.error(t("audioTranscribe.unsupportedFormat"));
      });
    } catch (e) {
      console.error("Failed to follow dropped files:", e);
    }
    return () => unlisten?.();
  }, [t]);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(timer);
  }, [copied]);

  const choose = async () => {
    if (busy) return;
    try {
      const path = await shellFiles.openFile([{ name: "Audio", extensions: AUDIO_EXTENSIONS }]);
      if (path) await transcribeFile(path);
    } catch (e) {
      console.error("Failed to open the file dialog:", e);
    }
  };

  const copy = async () => {
    if (result === null) return;
    try {
      await navigator.clipboard.writeText(result);
      setCopied(true);
    } catch (e) {
      console.error("Failed to copy to clipboard:", e);
    }
  };

  return (
    <div className="settings-page audio-file-page">
      <SettingsGroup title={t("audioTranscribe.title")}>
        <div
          className={`drop-zone${dragging ? " dragging" : ""}${busy ? " busy" : ""}`}
          role="button"
          tabIndex={busy ? -1 : 0}
          aria-disabled={busy}
          onClick={() => void choose()}
          onKeyDown={(e) => {
            if (e.key === "Enter" || e.key === " ") void choose();
          }}
        >
          {busy ? (
            <div className="drop-zone-status">
              <Spinner />
              <span>{t(STATUS_KEYS[status])}</span>
            </div>
          ) : (
            <div className="drop-zone-prompt">
              <span className="drop-zone-icons" aria-hidden="true"><MusicIcon size={24} /><UploadIcon size={24} /></span>
              <span>{t("audioTranscribe.dropzone")}</span>
              <small>WAV, MP3, FLAC, OGG, AAC</small>
            </div>
          )}
        </div>
        {result !== null && (
          <div className="audio-file-result">
            {fileName && (
              <div className="audio-file-name" title={fileName}>
                <FileIcon size={14} /> {fileName}
              </div>
            )}
            <div className="result-box" dir={textDirection(result)}>
              <button
                type="button"
                className="icon-button result-copy"
                title={t("settings.history.copyToClipboard")}
                aria-label={t("settings.history.copyToClipboard")}
                onClick={() => void copy()}
              >
                {copied ? <CheckIcon /> : <CopyIcon />}
              </button>
              <div className="result-text">{result}</div>
            </div>
            <button type="button" className="btn btn-secondary btn-md format-button" disabled={isFormatting} onClick={() => void formatResult()}>
              {isFormatting ? (
                <>
                  <Spinner small /> {t("audioTranscribe.formatting")}
                </>
              ) : (
                <><SparkleIcon size={14} /> {t("audioTranscribe.formatButton")}</>
              )}
            </button>
          </div>
        )}
      </SettingsGroup>
    </div>
  );
}
