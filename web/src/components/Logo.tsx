// The product's mark (the same drawing as the application icon) and wordmark;
// `height` sets the whole logo's size.
export function Logo({ height }: { height: number }) {
  return (
    <div class="logo" style={{ height: `${height}px`, fontSize: `${Math.round(height * 0.66)}px` }} aria-label="Korvel" role="img">
      <svg viewBox="8 8 240 240" width={height} height={height} aria-hidden="true">
        <defs>
          <linearGradient id="korvel-mark" x1="0" y1="0" x2="0" y2="1">
            <stop offset="0" stop-color="#33c4ff" />
            <stop offset="1" stop-color="#0088cc" />
          </linearGradient>
        </defs>
        <rect x="8" y="8" width="240" height="240" rx="56" fill="url(#korvel-mark)" />
        <g fill="#fff">
          <circle cx="90" cy="146" r="34" />
          <circle cx="134" cy="116" r="48" />
          <circle cx="174" cy="144" r="34" />
          <rect x="90" y="130" width="84" height="48" />
        </g>
        <polyline
          points="106,146 126,164 158,128"
          fill="none"
          stroke="#00a0e8"
          stroke-width="14"
          stroke-linecap="round"
          stroke-linejoin="round"
        />
      </svg>
      <span class="logo-word" aria-hidden="true">
        Korvel
      </span>
    </div>
  );
}
