export const BANDS = 16;

// new = 0.3 x old + 0.7 x received per band; a missing or non-numeric value counts as 0 and
// values past the sixteenth are ignored.
export function smoothLevels(old: readonly number[], received: unknown): number[] {
  const list = Array.isArray(received) ? received : [];
  const out: number[] = [];
  for (let i = 0; i < BANDS; i++) {
    const raw = Number(list[i]);
    const value = Number.isFinite(raw) ? Math.min(1, Math.max(0, raw)) : 0;
    out.push(0.3 * (old[i] ?? 0) + 0.7 * value);
  }
  return out;
}

export interface Bar {
  height: number;
  opacity: number;
}

// Eight weighted low bands, mirrored around the middle.
export function meterBars(levels: readonly number[]): Bar[] {
  const half = BANDS / 2;
  const values: number[] = [];
  for (let i = 0; i < half; i++) values.push((levels[i] ?? 0) * (1 - (i / (half - 1)) * 0.5));
  const order = [...values].reverse().concat(values);
  return order.map((v) => {
    const a = Math.min(1, Math.sqrt(v) * 1.2);
    return { height: Math.min(22, 2 + a * 20), opacity: Math.max(0.35, Math.min(1, a * 1.5)) };
  });
}
