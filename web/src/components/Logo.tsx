// The product's mark and wordmark; `height` sets the whole logo's size.
export function Logo({ height }: { height: number }) {
  return (
    <div class="logo" style={{ height: `${height}px`, fontSize: `${Math.round(height * 0.66)}px` }} aria-label="Korvel" role="img">
      <svg viewBox="0 0 34 34" width={height} height={height} aria-hidden="true">
        <defs>
          <linearGradient id="korvel-mark" x1="0" y1="0" x2="1" y2="1">
            <stop offset="0" stop-color="#33c4ff" />
            <stop offset="1" stop-color="#0077cc" />
          </linearGradient>
        </defs>
        <rect width="34" height="34" rx="10" fill="url(#korvel-mark)" />
        <path
          d="M11.5 22.5h11.2a4.3 4.3 0 0 0 .4-8.6 6 6 0 0 0-11.5 1.6 3.5 3.5 0 0 0-.1 7z"
          fill="none"
          stroke="#fff"
          stroke-width="2.2"
          stroke-linecap="round"
          stroke-linejoin="round"
        />
        <path d="M14.2 18.6l2.2 2 4-4.2" fill="none" stroke="#fff" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round" />
      </svg>
      <span class="logo-word" aria-hidden="true">
        Korvel
      </span>
    </div>
  );
}
