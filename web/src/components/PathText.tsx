// A path on one line that, when too long, loses its beginning rather than its
// end: the folder's own name stays visible.
export function PathText({ path, class: extra }: { path: string; class?: string }) {
  return (
    <span class={['path-left', extra ?? ''].filter(Boolean).join(' ')} title={path}>
      {/* The marks keep a leading "/" in place inside the right-to-left box. */}
      {`\u200E${path}\u200E`}
    </span>
  );
}
