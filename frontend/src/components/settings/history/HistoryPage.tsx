import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "../../../i18n/react";
import { reportError } from "../../../lib/reportError";
import { shellFiles } from "../../../lib/shellFiles";
import { CheckIcon, CopyIcon, FolderIcon, StarIcon, TrashIcon } from "../../ui/icons";
import { AudioPlayer } from "./AudioPlayer";
import { commands, listen, type HistoryEntry } from "../../../bindings";

export type { HistoryEntry };

export function formatEntryTime(timestamp: unknown, language: string): string {
  const seconds = Number(timestamp);
  if (!Number.isFinite(seconds)) return String(timestamp);
  try {
    return new Intl.DateTimeFormat(language, {
      year: "numeric",
      month: "long",
      day: "numeric",
      hour: "2-digit",
      minute: "2-digit",
    }).format(new Date(seconds * 1000));
  } catch (e) {
    console.error("Failed to format date:", e);
    return String(timestamp);
  }
}

// The recording as an object URL the player may load; none when it cannot be had. Its bytes
// come through the shell, which reads files of the recordings folder only.
export async function recordingSource(fileName: string): Promise<string | null> {
  try {
    const path = await commands.getAudioFilePath(fileName);
    if (path.status !== "ok") return null;
    const bytes = await shellFiles.readRecording(path.data);
    return URL.createObjectURL(new Blob([bytes], { type: "audio/wav" }));
  } catch (e) {
    console.error("Failed to get audio file path:", e);
    return null;
  }
}

function HistoryRow({ entry, onStar, onDelete }: { entry: HistoryEntry; onStar: () => void; onDelete: () => Promise<void> }) {
  const { t, language } = useTranslation();
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(timer);
  }, [copied]);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(entry.transcription_text);
      setCopied(true);
    } catch (e) {
      reportError("errors.copyFailed", e);
    }
  };

  const remove = async () => {
    try {
      await onDelete();
    } catch (e) {
      reportError("errors.historyDelete", e);
    }
  };

  return (
    <div className="history-row" data-entry-id={entry.id}>
      <div className="history-row-head">
        <span className="history-time">{formatEntryTime(entry.timestamp, language)}</span>
        <div className="history-actions">
          <button type="button" className="icon-button" title={t("settings.history.copyToClipboard")} aria-label={t("settings.history.copyToClipboard")} onClick={() => void copy()}>
            {copied ? <CheckIcon /> : <CopyIcon />}
          </button>
          <button
            type="button"
            className={`icon-button${entry.saved ? " starred" : ""}`}
            title={entry.saved ? t("settings.history.unsave") : t("settings.history.save")}
            aria-label={entry.saved ? t("settings.history.unsave") : t("settings.history.save")}
            aria-pressed={entry.saved}
            onClick={onStar}
          >
            <StarIcon filled={entry.saved} />
          </button>
          <button type="button" className="icon-button" title={t("settings.history.delete")} aria-label={t("settings.history.delete")} onClick={() => void remove()}>
            <TrashIcon />
          </button>
        </div>
      </div>
      <p className="history-text" dir="auto">{entry.transcription_text}</p>
      <AudioPlayer loadSource={() => recordingSource(entry.file_name)} />
    </div>
  );
}

export function HistoryPage() {
  const { t } = useTranslation();
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [loading, setLoading] = useState(true);

  const load = useCallback(async () => {
    try {
      const answer = await commands.getHistoryEntries();
      if (answer.status === "ok") setEntries(answer.data);
      else console.error("Failed to load history entries:", answer.error);
    } catch (e) {
      console.error("Failed to load history entries:", e);
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
    const sub = listen("history-updated", () => {
      console.log("History updated, reloading entries...");
      void load();
    });
    return () => void sub.then((un) => un());
  }, [load]);

  const star = async (id: number) => {
    try {
      const answer = await commands.toggleHistoryEntrySaved(id);
      if (answer.status !== "ok") reportError("errors.historyEntry", answer.error);
    } catch (e) {
      reportError("errors.historyEntry", e);
    }
  };

  const remove = async (id: number) => {
    let failure: unknown = null;
    try {
      const answer = await commands.deleteHistoryEntry(id);
      if (answer.status !== "ok") failure = answer.error;
    } catch (e) {
      failure = e;
    }
    if (failure !== null) throw failure;
  };

  const openFolder = async () => {
    try {
      const answer = await commands.openRecordingsFolder();
      if (answer.status !== "ok") reportError("errors.openFolder", answer.error);
    } catch (e) {
      reportError("errors.openFolder", e);
    }
  };

  return (
    <div className="settings-page history-page">
      <div className="history-header">
        <h2 className="group-title">{t("settings.history.title")}</h2>
        <button type="button" className="btn btn-secondary btn-sm" onClick={() => void openFolder()}>
          <FolderIcon size={14} /> {t("settings.history.openFolder")}
        </button>
      </div>
      <div className="group-box history-list">
        {loading ? (
          <p className="history-note">{t("settings.history.loading")}</p>
        ) : entries.length === 0 ? (
          <p className="history-note">{t("settings.history.empty")}</p>
        ) : (
          entries.map((entry) => (
            <HistoryRow key={entry.id} entry={entry} onStar={() => void star(entry.id)} onDelete={() => remove(entry.id)} />
          ))
        )}
      </div>
    </div>
  );
}
