import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "../../../i18n/react";
import { PauseIcon, PlayIcon } from "../../ui/icons";
import { formatPlayerTime } from "../../../lib/textTools";

// The source is asked for on the first play only; until then nothing is fetched.
export interface AudioPlayerProps {
  loadSource: () => Promise<string | null>;
}

export function sliderFill(current: number, duration: number): number {
  if (!(duration > 0)) return 0;
  if (duration - current < 0.1) return 100;
  return Math.min(100, Math.max(0, (current / duration) * 100));
}

export function AudioPlayer({ loadSource }: AudioPlayerProps) {
  const { t } = useTranslation();
  const audio = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const [duration, setDuration] = useState(0);
  const [currentTime, setCurrentTime] = useState(0);
  const [dragging, setDragging] = useState(false);
  const [dragTime, setDragTime] = useState(0);
  const [source, setSource] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const autoPlay = useRef(false);
  const dragTimeRef = useRef(0);

  // An object URL is released when the source changes or the player goes away.
  useEffect(() => {
    return () => {
      if (source && source.startsWith("blob:")) URL.revokeObjectURL(source);
    };
  }, [source]);

  useEffect(() => {
    const el = audio.current;
    if (!el || !source || !autoPlay.current) return;
    autoPlay.current = false;
    Promise.resolve()
      .then(() => el.play())
      .catch((e) => console.error("Auto-play failed:", e));
  }, [source]);

  // While playing, the shown time follows playback on every frame.
  useEffect(() => {
    if (!playing || dragging) return;
    let frame = 0;
    const tick = () => {
      if (audio.current) setCurrentTime(audio.current.currentTime);
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [playing, dragging]);

  const seek = useCallback((time: number) => {
    if (audio.current) audio.current.currentTime = time;
    setCurrentTime(time);
  }, []);

  // Letting go anywhere, even outside the slider, moves playback to the dragged position.
  useEffect(() => {
    if (!dragging) return;
    const release = () => {
      setDragging(false);
      seek(dragTimeRef.current);
    };
    window.addEventListener("mouseup", release);
    window.addEventListener("touchend", release);
    return () => {
      window.removeEventListener("mouseup", release);
      window.removeEventListener("touchend", release);
    };
  }, [dragging, seek]);

  const togglePlay = async () => {
    const el = audio.current;
    if (!el) return;
    if (playing) {
      el.pause();
      return;
    }
    if (!source) {
      setLoading(true);
      try {
        const url = await loadSource();
        if (url) {
          autoPlay.current = true;
          setSource(url);
        }
      } finally {
        setLoading(false);
      }
      return;
    }
    try {
      await el.play();
    } catch (e) {
      console.error("Playback failed:", e);
    }
  };

  const startDrag = () => {
    dragTimeRef.current = currentTime;
    setDragTime(currentTime);
    setDragging(true);
  };

  const shown = dragging ? dragTime : currentTime;
  const fill = sliderFill(shown, duration);

  return (
    <div className="audio-player">
      {/* The user's own dictation: its transcript stands beside the player, no captions exist. */}
      {/* eslint-disable-next-line jsx-a11y/media-has-caption */}
      <audio
        ref={audio}
        preload="metadata"
        src={source ?? undefined}
        onLoadedMetadata={(e) => {
          const d = e.currentTarget.duration;
          setDuration(Number.isFinite(d) ? d : 0);
          setCurrentTime(0);
        }}
        onEnded={() => {
          setPlaying(false);
          setCurrentTime(duration);
        }}
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
      />
      <button
        type="button"
        className="player-button"
        aria-label={playing ? t("common.pause") : t("common.play")}
        disabled={loading}
        onClick={() => void togglePlay()}
      >
        {playing ? <PauseIcon size={12} /> : <PlayIcon size={12} />}
      </button>
      <span className="player-time">{formatPlayerTime(shown)}</span>
      <input
        type="range"
        className="player-seek"
        aria-label={t("common.playbackPosition")}
        min={0}
        max={duration}
        step={0.01}
        value={shown}
        style={{ background: `linear-gradient(var(--slider-fill-to, to right), var(--color-background-ui) ${fill}%, var(--color-mid-gray-soft) ${fill}%)` }}
        onMouseDown={startDrag}
        onTouchStart={startDrag}
        onChange={(e) => {
          const value = Number(e.currentTarget.value);
          if (dragging) {
            dragTimeRef.current = value;
            setDragTime(value);
          } else {
            seek(value);
          }
        }}
      />
      <span className="player-time">{formatPlayerTime(duration)}</span>
    </div>
  );
}
