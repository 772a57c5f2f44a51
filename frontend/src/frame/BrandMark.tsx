export function BrandMark({ size = 20 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true">
      <circle cx="12" cy="12" r="11" fill="currentColor" opacity="0.18" />
      <path d="M8 6h8v2.4h-5.4v2.6H15v2.4h-4.4V18H8z" fill="currentColor" />
    </svg>
  );
}
