import { useEffect, type RefObject } from 'react';

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

function canTakeFocus(el: Element): el is HTMLElement {
  return el instanceof HTMLElement && !el.matches(':disabled') && el.getClientRects().length > 0 && !el.closest('[inert], [aria-hidden="true"]');
}

// The control that had the focus went (a deleted item's button) or was switched off while it
// worked (a check under way): the focus would fall to the page's body. Once the page has had
// its own say, it returns to the control when it is enabled again, else goes to the first
// control still shown near where it was.
export function useFocusRescue(rootRef: RefObject<HTMLElement | null>) {
  useEffect(() => {
    const root = rootRef.current;
    if (!root) return;
    let last: HTMLElement | null = null;
    let around: HTMLElement[] = [];
    let frame = 0;
    const onFocusIn = (e: FocusEvent) => {
      // A dialog lies outside the root, and one fading out may pull the focus back in as the
      // control that opened it goes: that control stays the one to come back to.
      if (!(e.target instanceof HTMLElement) || !root.contains(e.target)) return;
      last = e.target;
      around = [];
      for (let p = last.parentElement; p && p !== root.parentElement; p = p.parentElement) around.push(p);
    };
    const lost = () => !!last && (!document.activeElement || document.activeElement === document.body);
    const rescue = () => {
      frame = 0;
      if (!lost() || !last) return;
      if (last.isConnected) {
        // Switched off for now: it takes the focus back when it is enabled again.
        if (canTakeFocus(last)) last.focus({ preventScroll: true });
        return;
      }
      for (const p of around) {
        if (!p.isConnected) continue;
        const next = [...p.querySelectorAll(FOCUSABLE)].find(canTakeFocus);
        if (next) {
          next.focus({ preventScroll: true });
          return;
        }
      }
    };
    // The whole document, not the root alone: a dialog fading out keeps the page hidden from
    // the focus until it has gone, and only then can a control near the lost one take it.
    const watcher = new MutationObserver(() => {
      if (lost() && !frame) frame = requestAnimationFrame(rescue);
    });
    watcher.observe(document.body, {
      childList: true,
      subtree: true,
      attributes: true,
      attributeFilter: ['disabled', 'aria-hidden', 'inert', 'hidden'],
    });
    document.addEventListener('focusin', onFocusIn);
    return () => {
      watcher.disconnect();
      cancelAnimationFrame(frame);
      document.removeEventListener('focusin', onFocusIn);
    };
  }, [rootRef]);
}
