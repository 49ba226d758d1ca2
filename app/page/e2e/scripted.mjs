// What the browser runs with the scripted shell share: the shell's script, the two window sizes
// and three languages they walk, and the keyboard user's steps and looks.
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';
import { fileURLToPath } from 'node:url';
import { fr, nl, de } from './texts.mjs';
import { serveDist } from './browser.mjs';
import { setLanguage } from './a11y.mjs';

export const scriptedShell = readFileSync(fileURLToPath(new URL('scripted-shell.js', import.meta.url)), 'utf8');

/** The page's build folder named on the command line, served on loopback. */
export function serveCommandLineDist() {
	const dist = process.argv[2];
	if (!dist) throw new Error(`usage: ${basename(process.argv[1])} <page build folder>`);
	return serveDist(dist);
}

/** The window's 980 x 800, and the same window at 200 % zoom. */
const SIZES = [
	{ width: 980, height: 800 },
	{ width: 490, height: 400 }
];

const LANGUAGE_TEXTS = [
	['fr', fr],
	['nl', nl],
	['de', de]
];

/** `run(where, code, texts)` at each size in each language, the window set to that size. */
export async function atEachSizeAndLanguage(page, run) {
	for (const size of SIZES)
		for (const [code, texts] of LANGUAGE_TEXTS) {
			await page.setViewportSize(size);
			await run(`${size.width}x${size.height} ${code}`, code, texts);
		}
}

/** The page loaded anew, up to the menu its script has taken over, then switched to `code`. */
export async function reloadIn(page, code) {
	await page.reload();
	await page.getByRole('heading', { level: 1, name: fr['menu.title'] }).waitFor();
	await page.waitForFunction(() => !document.documentElement.hasAttribute('data-vlm-boot'));
	await setLanguage(page, code);
}

/** The focused element: "body" when nothing holds the focus, else its id or its tag. */
export const focused = (page) =>
	page.evaluate(() => {
		const el = document.activeElement;
		if (!el || el === document.body) return 'body';
		return el.id ? `#${el.id}` : el.tagName.toLowerCase();
	});

/** Lets the page run what the last input queued (handlers, redraws, effects). */
export const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));

/** The next calls of `cmd` fail with these error records. */
export const failNext = (page, cmd, ...rejections) =>
	page.evaluate(([c, r]) => (window.__vlmScriptedFailures[`plugin:vellum|${c}`] = r), [cmd, rejections]);
export const errorRecord = (code, message) => ({ code, message, retriesLeft: null, statusCodes: [] });

export async function answerPin(page) {
	await page.locator('#vlm-pin').waitFor();
	await page.fill('#vlm-pin', '1234');
	await page.keyboard.press('Enter');
	await page.locator('#vlm-pin').waitFor({ state: 'detached' });
}

/** Enter on a button once its confirmation is armed and its clicks count again. */
export async function enterWhenArmed(page, selector) {
	await page.locator(`${selector}:not([aria-disabled="true"])`).waitFor();
	await page.keyboard.press('Enter');
}

/** Enter on an arm-then-confirm button, then, once `warning` shows and it takes a confirmation, Enter again. */
export async function confirmWithKeyboard(page, selector, warning) {
	await page.locator(selector).focus();
	await page.keyboard.press('Enter');
	await page.locator(warning).waitFor();
	await enterWhenArmed(page, selector);
}

/** Visible texts of the page that hold one of these texts. */
export const shownTexts = (page, texts) =>
	page.evaluate((texts) => {
		const out = [];
		const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
		for (let n = walker.nextNode(); n; n = walker.nextNode())
			if (n.parentElement?.getClientRects().length && texts.some((t) => n.textContent.includes(t))) out.push(n.textContent.trim());
		return out;
	}, texts);
