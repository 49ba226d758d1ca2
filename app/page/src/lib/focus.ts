// Where the keyboard focus goes when what holds it goes away: a keyboard user must never be sent
// back to the top of the page because a button was disabled, a view was switched or the PIN
// dialog closed.

const FOCUSABLE = 'input, select, textarea, button, a[href], [tabindex]:not([tabindex="-1"])';

/** Nothing holds the focus: the document's body has it, or an element that has left the page. */
export function focusLost(): boolean {
	const active = document.activeElement;
	return !active || active === document.body || !active.isConnected;
}

/**
 * Gives the focus to a result the page just drew and brings its top into the window, below the
 * sticky header: a box taller than a small window would otherwise keep its top out of sight.
 */
export function focusResult(el: HTMLElement): void {
	el.focus({ preventScroll: true });
	const { top, height } = el.getBoundingClientRect();
	const below = parseFloat(getComputedStyle(document.documentElement).scrollPaddingTop) || 0;
	const room = window.innerHeight - below;
	if (top >= below && top + Math.min(height, room) <= window.innerHeight) return;
	el.scrollIntoView?.({ block: top < below || height > room ? 'start' : 'nearest' });
}

/** The elements of `root` that Tab reaches, in document order. */
export function tabbables(root: HTMLElement): HTMLElement[] {
	return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.matches(':disabled') && el.getClientRects().length > 0);
}

/**
 * Keeps Tab and Shift+Tab inside `root`: from its last element to its first and back, and from
 * anywhere outside it (a click on the dialog's text leaves the focus on the body) into it.
 */
export function trapTab(root: HTMLElement): () => void {
	const onKeydown = (event: KeyboardEvent) => {
		if (event.key !== 'Tab') return;
		const items = tabbables(root);
		if (items.length === 0) return;
		const first = items[0]!;
		const last = items[items.length - 1]!;
		const active = document.activeElement;
		const inside = active instanceof Node && root.contains(active);
		if (event.shiftKey && (!inside || active === first)) {
			event.preventDefault();
			last.focus();
		} else if (!event.shiftKey && (!inside || active === last)) {
			event.preventDefault();
			first.focus();
		}
	};
	document.addEventListener('keydown', onKeydown, true);
	return () => document.removeEventListener('keydown', onKeydown, true);
}

/**
 * A control that loses the focus because it is disabled while its call runs gets it back once it
 * is enabled again, unless the focus went somewhere meanwhile (the progress, an outcome, a view
 * heading) or the control left the page.
 */
export function keepFocusThroughBusy(root: HTMLElement): () => void {
	let parked: HTMLElement | null = null;
	const observer = new MutationObserver(() => {
		const el = parked;
		if (!el) return;
		if (!el.isConnected || !focusLost()) {
			release();
			return;
		}
		if (el.matches(':disabled')) return;
		release();
		el.focus();
	});
	const release = () => {
		parked = null;
		observer.disconnect();
	};
	const onFocusout = (event: FocusEvent) => {
		const el = event.target;
		if (event.relatedTarget || !(el instanceof HTMLElement) || !el.isConnected || !el.matches(':disabled')) return;
		release();
		parked = el;
		observer.observe(root, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled'] });
	};
	root.addEventListener('focusout', onFocusout);
	return () => {
		release();
		root.removeEventListener('focusout', onFocusout);
	};
}
