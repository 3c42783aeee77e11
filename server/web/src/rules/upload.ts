// How a file is cut into the parts an upload session asks for.
export interface PartRange {
  n: number;
  start: number;
  end: number;
}

export function partRanges(size: number, parts: number, partBytes: number): PartRange[] {
  const ranges: PartRange[] = [];
  for (let n = 0; n < parts; n++) {
    ranges.push({ n, start: n * partBytes, end: Math.min(size, (n + 1) * partBytes) });
  }
  return ranges;
}
