// The page's look in a real browser: the built page with a scripted shell, through a request
// with both PIN dialogs to its issued result, and the keystore panel. Screenshots in light and
// dark at the window's 980 x 800 go to test-output/page-look; every state is checked for
// overflow and overlap at 720 x 560, for console errors and for accessibility (axe, reflow,
// hover contrast); along the way the accessibility tree is read where something is announced.
//   node e2e/look.e2e.mjs <page build folder>
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { fr } from './texts.mjs';
import { launch, openPage, outputDir, serveDist, shoot, HEARTBEAT, heartbeatStart, heartbeatStop, finish } from './browser.mjs';
import { axNode, liveRegion, motionLeft } from './a11y.mjs';

const fill = (t, vars) => Object.entries(vars).reduce((s, [k, v]) => s.replace(`{{${k}}}`, String(v)), t);
const escape = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

const dist = process.argv[2];
if (!dist) throw new Error('usage: look.e2e.mjs <page build folder>');
const here = fileURLToPath(new URL('.', import.meta.url));
const scriptedShell = readFileSync(join(here, 'scripted-shell.js'), 'utf8');
const { url, server } = await serveDist(dist);

// What the document holds once its body starts, before any layout: the icon font has one face,
// ready, and the French menu is not held back for it.
const BODY_PROBE = `new MutationObserver((records, observer) => {
	if (!document.body) return;
	observer.disconnect();
	window.__vlmAtBody = {
		iconFaces: [...document.fonts].filter((f) => f.family.replace(/["']/g, '') === 'vlm-icons').map((f) => f.status),
		boot: document.documentElement.getAttribute('data-vlm-boot')
	};
}).observe(document, { childList: true, subtree: true });`;

// WebKit paints a box that has a background, rounded corners and a border, even a transparent
// one, into a layer of its own: a texture, which the menu's first frame would pay for per box.
const ownLayerBoxes = (page) =>
	page.evaluate(() => {
		const found = [];
		for (const el of document.querySelectorAll('body *')) {
			if (!el.getClientRects().length) continue;
			for (const pseudo of ['', '::before', '::after']) {
				const s = getComputedStyle(el, pseudo);
				if (pseudo && (s.content === 'none' || s.content === 'normal')) continue;
				const sides = ['Top', 'Right', 'Bottom', 'Left'];
				const corners = ['TopLeft', 'TopRight', 'BottomRight', 'BottomLeft'];
				const border = sides.some((side) => parseFloat(s[`border${side}Width`]) > 0);
				const rounded = corners.some((corner) => parseFloat(s[`border${corner}Radius`]) > 0);
				const background = s.backgroundColor !== 'rgba(0, 0, 0, 0)' || s.backgroundImage !== 'none';
				if (border && rounded && background) found.push(`${el.tagName.toLowerCase()}.${[...el.classList].join('.')}${pseudo}`);
			}
		}
		return found;
	});

// Each font the document's text is laid out in (a family at a size, weight and style) is a
// system font lookup of the web view before its first frame; the icon font is made from bytes.
// The menu has no two of one size whose weights the common faces draw alike (400 and 500).
const FONT_BUDGET = 10;
const textFonts = (page) =>
	page.evaluate(() => {
		const fonts = new Set();
		for (const el of document.querySelectorAll('body *')) {
			if (!el.getClientRects().length) continue;
			for (const pseudo of ['', '::before', '::after']) {
				const s = getComputedStyle(el, pseudo);
				const text = pseudo
					? s.content !== 'none' && s.content !== 'normal' && s.content !== '""'
					: [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
				if (text && s.fontFamily !== 'vlm-icons') fonts.add(`${s.fontFamily} ${s.fontSize} ${s.fontWeight} ${s.fontStyle}`);
			}
		}
		return [...fonts].sort();
	});

const browser = await launch();
const problems = [];
try {
	const { page, consoleWatch } = await openPage(browser, url, 'look', [scriptedShell, HEARTBEAT, BODY_PROBE]);
	assert.deepEqual(
		await page.evaluate(() => window.__vlmAtBody),
		{ iconFaces: ['loaded'], boot: 'shown' },
		'the document at the start of its body'
	);
	const dir = outputDir('page-look');
	await page.locator('.pending-badge').waitFor();
	await shoot(page, dir, 'menu', problems);
	const badge = fill(fr['menu.pendingBadge'], { count: 2 });
	assert.equal(
		(await axNode(page, '#vlm-tile-complete .tile-button')).name,
		`${fr['menu.complete.title']} ${badge}`,
		'the tile names its badge'
	);
	assert.deepEqual(await motionLeft(page), [], 'nothing moves under reduced motion');
	assert.deepEqual(await ownLayerBoxes(page), [], 'no box of the menu is painted into a layer of its own');
	const fonts = await textFonts(page);
	assert.ok(fonts.length <= FONT_BUDGET, `the menu's text is laid out in ${fonts.length} fonts:\n${fonts.join('\n')}`);

	await page.getByRole('button', { name: fr['menu.advanced.show'] }).click();
	await page.selectOption('#vlm-env', 'production');
	await shoot(page, dir, 'menu-advanced', problems);

	await page.locator('#vlm-tile-request .tile-button').click();
	const cardStatus = await liveRegion(page, '#vlm-card-status');
	await page.locator('#vlm-read-card').click();
	await page.locator('#vlm-identity').waitFor();
	const identityText = fill(fr['card.identity'], {
		firstNames: 'Anne-Catherine Marie',
		lastName: 'Dupont-Vandenberghe',
		ssin: '85073003328'
	});
	assert.match(await cardStatus.filled(), new RegExp(escape(identityText)));
	assert.equal((await axNode(page, '#vlm-read-card')).description, identityText, 'the read button points at what it read');
	await page.fill('#vlm-email', 'anne.dupont@cabinet-medical.be');
	await page.fill('#vlm-phone', '+32 470 12 34 56');
	await page.fill('#vlm-pwd', 'Secret 2026');
	assert.equal((await axNode(page, '#vlm-phone')).description, fr['contact.phoneHint']);
	assert.equal((await axNode(page, '#vlm-pwd')).description, fr['contact.passwordHint']);
	const confirmation = await liveRegion(page, '#vlm-replace-warning-slot');
	await page.locator('#vlm-submit').click();
	await page.locator('#vlm-replace-warning').waitFor();
	assert.match(await confirmation.filled(), new RegExp(escape(fr['request.replaceWarning'])));
	assert.equal((await axNode(page, '#vlm-submit')).description, fr['request.replaceWarning'], 'the armed button points at its warning');
	await shoot(page, dir, 'request-confirm', problems);
	const progress = await liveRegion(page, '#vlm-progress-slot');
	const notice = await liveRegion(page, '#vlm-notice-slot');

	await heartbeatStart(page);
	await page.locator('#vlm-submit').click();
	await page.locator('#vlm-pin').waitFor();
	assert.equal(await page.evaluate(() => document.activeElement?.id), 'vlm-pin');
	const beat = await heartbeatStop(page);
	assert.match(await progress.filled(), new RegExp(escape(fr['progress.fetching_qualities'])));
	const dialog = await axNode(page, '[role=dialog]');
	assert.deepEqual([dialog.name, dialog.description], [fr['pin.title'], `${fr['pin.purposeAuthentication']} ${fr['pin.hint']}`]);
	assert.equal((await axNode(page, '#vlm-pin')).description, fr['pin.hint']);
	await shoot(page, dir, 'request-pin', problems, '#vlm-progress');
	await page.fill('#vlm-pin', '1234');
	await page.keyboard.press('Enter');
	await page.locator('#vlm-pin-wrong').waitFor();
	const wrong = fill(fr['pin.wrong'], { count: 2 });
	assert.equal((await axNode(page, '[role=dialog]')).description, `${fr['pin.purposeSignature']} ${wrong} ${fr['pin.hint']}`);
	assert.equal((await axNode(page, '#vlm-pin')).description, `${wrong} ${fr['pin.hint']}`, 'the new prompt says the tries left');
	await shoot(page, dir, 'request-pin-retry', problems);
	await page.fill('#vlm-pin', '1234');
	await page.locator('#vlm-pin-submit').click();
	await page.locator('#vlm-result').waitFor();
	await page.locator('#vlm-notice').waitFor();
	assert.match(await notice.filled(), new RegExp(escape(fr['notice.issuedProduction'])));
	await shoot(page, dir, 'request-issued', problems, '#vlm-result');

	await page.locator('#vlm-back').click();
	await page.locator('#vlm-tile-complete .tile-button').click();
	await page.locator('#vlm-pending-list').waitFor();
	await shoot(page, dir, 'complete-pending', problems);

	await page.locator('#vlm-back').click();
	await page.locator('#vlm-tile-status .tile-button').click();
	await page.locator('.chooser').click();
	await page.fill('#vlm-ks-pwd', 'Secret 2026');
	await page.locator('#vlm-ks-open').click();
	await page.locator('#vlm-ks-complete').waitFor();
	await page.locator('#vlm-ks-status').click();
	await page.locator('#vlm-ks-status-block').waitFor();
	const activationWarning = await liveRegion(page, '#vlm-ks-activation-slot');
	await page.locator('#vlm-ks-activate').click();
	await page.locator('#vlm-ks-activation-warning').waitFor();
	assert.match(await activationWarning.filled(), new RegExp(escape(fr['etk.activationWarning'])));
	assert.equal((await axNode(page, '#vlm-ks-activate')).description, fr['etk.activationWarning']);
	await shoot(page, dir, 'keystore-panel', problems, '#vlm-ks-complete');

	for (const code of ['NL', 'DE']) {
		await page.getByRole('group').getByRole('button', { name: code }).click();
		await shoot(page, dir, `keystore-panel-${code.toLowerCase()}`, problems);
	}

	consoleWatch.assertNone();
	console.log(`screenshots in ${dir}`);
	console.log(`main-thread heartbeat while the request ran: longest frame ${beat.longestFrameMs.toFixed(1)} ms over ${beat.frames} frames`);
} finally {
	await browser.close();
	server.close();
}
finish(problems, 'page look: no overflow, no overlap, no console error');
