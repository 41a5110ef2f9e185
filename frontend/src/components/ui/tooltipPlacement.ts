export const TOOLTIP_WIDTH = 200;
export const WINDOW_MARGIN = 12;
export const GAP = 8;
export const ARROW_INSET = 12;
export const ASSUMED_HEIGHT = 60;

export interface Rect { top: number; bottom: number; left: number; right: number }
export interface Placement { top: number; left: number; arrow: number; side: "top" | "bottom" }

// Where a tooltip of the given height goes for an icon, kept inside a window of the given size.
export function placeTooltip(icon: Rect, requested: "top" | "bottom", height: number, windowWidth: number, windowHeight: number): Placement {
  let side: "top" | "bottom";
  if (requested === "top") side = icon.top - height - GAP < WINDOW_MARGIN ? "bottom" : "top";
  else side = windowHeight - icon.bottom - height - GAP < WINDOW_MARGIN ? "top" : "bottom";
  const top = side === "bottom" ? icon.bottom + GAP : icon.top - GAP - height;
  const centre = (icon.left + icon.right) / 2;
  let left = centre - TOOLTIP_WIDTH / 2;
  left = Math.min(left, windowWidth - WINDOW_MARGIN - TOOLTIP_WIDTH);
  left = Math.max(left, WINDOW_MARGIN);
  const arrow = Math.min(TOOLTIP_WIDTH - ARROW_INSET, Math.max(ARROW_INSET, centre - left));
  return { top, left, arrow, side };
}
