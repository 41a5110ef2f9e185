import logoUrl from "../assets/logo.png";

// The product mark and name; the mark's edge is 0.3 x the requested width, the name 0.75 x the edge.
export function Logo({ width }: { width?: number }) {
  const edge = width === undefined ? 36 : width * 0.3;
  return (
    <div className="logo" style={{ gap: edge * 0.25 }}>
      <img src={logoUrl} width={edge} height={edge} alt="" />
      <span className="logo-name" style={{ fontSize: edge * 0.75 }}>Sorvi</span>
    </div>
  );
}
