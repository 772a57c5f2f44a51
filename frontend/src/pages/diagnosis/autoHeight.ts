import { useEffect, useLayoutEffect, useRef, type RefObject } from 'react';

// The input grows with what is written, from the height of its rows up to `maxRows`, then
// scrolls. It is measured at most once a frame, in the frame's own callback, never while React
// commits (a measure there forces a layout of the whole page), and not at all when it is empty:
// then it simply has its rows' height.
export function useAutoHeight(ref: RefObject<HTMLTextAreaElement | null>, value: string, maxRows: number) {
  const frame = useRef(0);
  const width = useRef(-1);
  const measure = useRef(() => {});
  measure.current = () => {
    frame.current = 0;
    const el = ref.current;
    if (el && el.value !== '') fit(el, maxRows);
  };
  const schedule = useRef(() => {
    if (!frame.current) frame.current = requestAnimationFrame(() => measure.current());
  });

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (value !== '') return schedule.current();
    cancelAnimationFrame(frame.current);
    frame.current = 0;
    // Only a change: a style written while React commits makes the frame lay the page out again.
    if (el.style.height !== '') el.style.height = '';
    if (el.style.overflowY !== 'hidden') el.style.overflowY = 'hidden';
  }, [ref, value]);

  // A change of width wraps the text anew.
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver((entries) => {
      const w = entries[0]?.contentRect.width ?? 0;
      if (w === width.current) return;
      const first = width.current < 0;
      width.current = w;
      if (!first && el.value !== '') schedule.current();
    });
    ro.observe(el);
    return () => {
      ro.disconnect();
      cancelAnimationFrame(frame.current);
      frame.current = 0;
    };
  }, [ref]);
}

function fit(el: HTMLTextAreaElement, maxRows: number) {
  // Back to the rows' height, so that the height of the content can be read.
  el.style.height = '';
  const style = getComputedStyle(el);
  const padding = parseFloat(style.paddingTop) + parseFloat(style.paddingBottom) || 0;
  const max = (parseFloat(style.lineHeight) || 0) * maxRows + padding;
  const content = el.scrollHeight;
  const over = max > 0 && content > max;
  el.style.height = `${(over ? max : content) - padding}px`;
  el.style.overflowY = over ? 'auto' : 'hidden';
}
