// The model choices of a provider: the fetched names, then the current model; each trimmed,
// empty ones and repeats left out.
export function modelOptions(fetched: string[], current: string): string[] {
  const out: string[] = [];
  for (const raw of [...fetched, current]) {
    const name = raw.trim();
    if (name && !out.includes(name)) out.push(name);
  }
  return out;
}
