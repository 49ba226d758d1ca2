// Accessibility checks of one state of the page, run by `shoot` for every state the browser
// tests reach: axe-core in each language, the contrast of each control style under the pointer,
// reflow at narrow widths with and without the text-spacing override, and the header at 200 %.
// axe-core runs in the page itself, injected once per document: @axe-core/playwright's builder
// injects it again and opens a blank page for every analysis, which costs seconds per state.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

export const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'];
export const LANGUAGES = ['fr', 'nl', 'de'];

/** The text-spacing override of WCAG 1.4.12, as a bookmarklet would apply it. */
const TEXT_SPACING = `* { line-height: 1.5 !important; letter-spacing: 0.12em !important; word-spacing: 0.16em !important; }
p { margin-bottom: 2em !important; }`;

/**
 * Switches the language through the header's language group. The click is dispatched by script so
 * that it reaches the group under the PIN dialog too, and leaves the focus where it was.
 */
export async function setLanguage(page, code) {
	await page.evaluate((c) => {
		const button = document.querySelector(`header [role=group] button[lang="${c}"]`);
		if (!button) throw new Error(`no language button ${c}`);
		button.dispatchEvent(new MouseEvent('click', { bubbles: true }));
	}, code);
	await page.waitForFunction((c) => document.documentElement.lang === c, code);
}

/** axe-core's violations in the page (or under `scope`) as it stands now. */
async function runAxe(page, options, scope = null) {
	if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE_SOURCE);
	return page.evaluate(
		async ([opts, sel]) => {
			const { violations } = await window.axe.run(sel ? document.querySelector(sel) : document, opts);
			return violations.map((v) => ({
				id: v.id,
				impact: v.impact,
				help: v.help,
				nodes: v.nodes.map((n) => ({ target: n.target, summary: n.failureSummary ?? '' }))
			}));
		},
		[options, scope]
	);
}

const summary = (n, v) => n.summary.split('\n').slice(1).join(' ').trim() || v.help;

/** axe-core's violations of the page as it stands, one line per rule and element. */
export async function axeViolations(page, label) {
	const violations = await runAxe(page, { runOnly: { type: 'tag', values: AXE_TAGS }, resultTypes: ['violations'] });
	return violations.flatMap((v) => v.nodes.map((n) => `${label}: ${v.id} (${v.impact}) at ${n.target.join(' ')}: ${summary(n, v)}`));
}

/**
 * Every style of control met so far (class and colours at rest) is checked once per scheme under
 * the pointer: axe's contrast rule on the hovered control. Under reduced motion a hover colour
 * shows at once, with no transition to wait for.
 */
export async function hoverContrast(page, label, scheme, seen) {
	const problems = [];
	const dialogOpen = (await page.locator('[role=dialog]').count()) > 0;
	const scope = dialogOpen ? '[role=dialog] ' : '';
	// Handles, not locators: a notice that closes meanwhile leaves its button detached, not a
	// locator that points at another control.
	const controls = await page.locator(`${scope}button:not(:disabled), ${scope}select:not(:disabled)`).elementHandles();
	await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
	for (const control of controls) {
		const key = await control.evaluate((el) => {
			const s = getComputedStyle(el);
			const r = el.getBoundingClientRect();
			if (!el.isConnected || !r.width || !r.height || el.closest('.sr-only')) return null;
			return `${el.className}|${s.color}|${s.backgroundColor}`;
		});
		if (key === null || seen.has(`${scheme}|${key}`)) continue;
		try {
			await control.hover({ timeout: 2000 });
		} catch {
			continue; // gone, or covered by something else (the notice): not reachable by the pointer
		}
		seen.add(`${scheme}|${key}`);
		const id = await control.evaluate((el) => {
			el.dataset.vlmHovered = '';
			return el.id || el.className;
		});
		const violations = await runAxe(page, { runOnly: { type: 'rule', values: ['color-contrast'] } }, '[data-vlm-hovered]');
		for (const v of violations) for (const n of v.nodes) problems.push(`${label} ${scheme} hover ${id}: ${v.id}: ${summary(n, v)}`);
		await control.evaluate((el) => delete el.dataset.vlmHovered);
	}
	await page.mouse.move(0, 0);
	await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'no-preference' });
	return problems;
}

/**
 * The header in the window as it stands (at 490 x 400, the 980 x 800 window zoomed to 200 %): the
 * brand keeps its words whole and uncut, a header that stays while the page scrolls takes at most
 * a sixth of the window's height, and the focused element is not under it once the focus has
 * scrolled it into view (WCAG 1.4.4, 1.4.10).
 */
export async function headerProblems(page, label) {
	const problems = await page.evaluate(() => {
		const out = [];
		const header = document.querySelector('.app-header');
		if (!header) return ['no header'];
		for (const el of header.querySelectorAll('.brand-name, .brand-title')) {
			const text = (el.textContent ?? '').trim();
			if (el.scrollWidth > el.clientWidth + 1) out.push(`brand cut: "${text}" (${el.scrollWidth} > ${el.clientWidth})`);
			const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
			for (let n = walker.nextNode(); n; n = walker.nextNode())
				for (const word of n.textContent.matchAll(/\S+/g)) {
					const range = document.createRange();
					range.setStart(n, word.index);
					range.setEnd(n, word.index + word[0].length);
					const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
					if (lines.size > 1) out.push(`brand word "${word[0]}" broken over ${lines.size} lines`);
				}
		}
		const scroller = document.scrollingElement;
		const room = scroller.scrollHeight - scroller.clientHeight;
		if (room > 0) {
			const saved = scroller.scrollTop;
			scroller.scrollTop = room;
			const stays = header.getBoundingClientRect().bottom;
			scroller.scrollTop = saved;
			if (stays > window.innerHeight / 6)
				out.push(`the header stays over the scrolled content: ${Math.round(stays)} of ${window.innerHeight} px`);
		}
		const el = document.activeElement;
		if (el && el !== document.body && !header.contains(el) && !el.closest('[role=dialog]')) {
			el.blur();
			el.focus();
			const r = el.getBoundingClientRect();
			const h = header.getBoundingClientRect();
			if (r.top < h.bottom - 0.5 && r.bottom > h.top + 0.5)
				out.push(
					`the header covers the focused ${el.id ? '#' + el.id : el.tagName.toLowerCase()} "${(el.textContent ?? '').trim().slice(0, 30)}" (${Math.round(r.top)}..${Math.round(r.bottom)}, header ${Math.round(h.top)}..${Math.round(h.bottom)})`
				);
		}
		return out;
	});
	return problems.map((p) => `${label}: ${p}`);
}

/** Horizontal scrolling and content pushed out of the window at narrow widths (WCAG 1.4.10). */
export async function reflowProblems(page, label) {
	const problems = [];
	const measure = () =>
		page.evaluate(() => {
			const out = [];
			const width = document.documentElement.clientWidth;
			if (document.documentElement.scrollWidth > width)
				out.push(`page scrolls sideways: ${document.documentElement.scrollWidth} > ${width}`);
			for (const el of document.querySelectorAll('body *')) {
				if (el.closest('.sr-only')) continue;
				const r = el.getBoundingClientRect();
				if (r.width && r.height && (r.right > width + 1 || r.left < -1))
					out.push(
						`outside the window: ${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}.${[...el.classList].join('.')} "${(el.textContent ?? '').trim().slice(0, 30)}" (${Math.round(r.left)}..${Math.round(r.right)})`
					);
			}
			return out;
		});
	for (const [width, height] of [
		[320, 640],
		[490, 400]
	]) {
		await page.setViewportSize({ width, height });
		for (const p of await measure()) problems.push(`${label} ${width}x${height}: ${p}`);
	}
	problems.push(...(await headerProblems(page, `${label} 490x400`)));
	await page.setViewportSize({ width: 320, height: 640 });
	const style = await page.addStyleTag({ content: TEXT_SPACING });
	for (const p of await measure()) problems.push(`${label} 320x640 text spacing: ${p}`);
	await style.evaluate((el) => el.remove());
	await page.setViewportSize({ width: 980, height: 800 });
	return problems;
}

/**
 * The checks of one state in one colour scheme: axe in every language, reflow in every language
 * (light only: reflow does not depend on the colours), and hover contrast in the language shown.
 * The language shown before is restored.
 */
export async function checkState(page, name, scheme, problems, seen) {
	const shown = await page.evaluate(() => document.documentElement.lang);
	for (const code of [shown, ...LANGUAGES.filter((c) => c !== shown)]) {
		if (code !== shown) await setLanguage(page, code);
		problems.push(...(await axeViolations(page, `${name} ${scheme} ${code}`)));
		if (scheme === 'light') problems.push(...(await reflowProblems(page, `${name} ${code}`)));
	}
	await setLanguage(page, shown);
	problems.push(...(await hoverContrast(page, name, scheme, seen)));
}

/**
 * What the browser's accessibility tree holds for the first element that matches: its role,
 * computed name and description, and the politeness of the live region it is.
 */
export async function axNode(page, selector) {
	const cdp = await page.context().newCDPSession(page);
	try {
		const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
		const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
		if (!nodeId) throw new Error(`no element ${selector}`);
		const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
		const node = nodes[0];
		const property = (name) => node.properties?.find((p) => p.name === name)?.value?.value;
		return { role: node.role?.value, name: node.name?.value ?? '', description: node.description?.value ?? '', live: property('live') };
	} finally {
		await cdp.detach();
	}
}

/**
 * A live region that must be in the page before it is filled: the element now, to be compared
 * with what `filled` later finds (the same element, with the expected text in its snapshot).
 */
export async function liveRegion(page, selector) {
	const element = await page.$(selector);
	if (!element) throw new Error(`no live region ${selector} before the change`);
	const { live } = await axNode(page, selector);
	if (live !== 'polite' && live !== 'assertive') throw new Error(`${selector} is no live region (${live})`);
	return {
		/** The region's accessibility snapshot, once it is shown to be the element seen before. */
		async filled() {
			const same = await element.evaluate((el, sel) => el.isConnected && document.querySelector(sel) === el, selector);
			if (!same) throw new Error(`${selector} was replaced instead of filled`);
			return page.locator(selector).ariaSnapshot();
		}
	};
}

/** Under reduced motion: elements that still turn or fade, one line each. */
export async function motionLeft(page) {
	await page.emulateMedia({ reducedMotion: 'reduce' });
	const moving = await page.evaluate(() => {
		// A spinner of the page's own style, whether or not one turns in this state.
		const probe = document.createElement('span');
		probe.className = 'spin';
		document.body.append(probe);
		const out = [];
		for (const el of document.querySelectorAll('body *')) {
			const s = getComputedStyle(el);
			const describe = `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`;
			if (s.animationName !== 'none' && s.animationPlayState !== 'paused')
				out.push(`${describe} turns (${s.animationName} ${s.animationDuration})`);
			if (s.transitionDuration.split(',').some((d) => parseFloat(d) > 0))
				out.push(`${describe} fades (${s.transitionProperty} ${s.transitionDuration})`);
		}
		probe.remove();
		return [...new Set(out)];
	});
	await page.emulateMedia({ reducedMotion: 'no-preference' });
	return moving;
}
