// What a user can do by accident, in a real browser against page-host with the real plug-in,
// the virtual card on the real PC/SC stack and ehealth-sim (run through with-card.sh --sim):
// double-clicks on every arm-then-confirm button, Enter while a call runs, Tab around the PIN
// dialog, where the keyboard focus goes when what held it goes, and whether the focused element
// ever sits under the sticky header. The page's calls are watched on their way to page-host;
// some are held there to look at the page while they run.
//   node e2e/safety.e2e.mjs <page-host binary> <page build folder>
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { pageHostCommandLine, scratchHome, runAgainstPageHost, finish } from './browser.mjs';
import { fr } from './texts.mjs';
import {
	cardAndSim,
	simControl,
	dialogAnswer,
	text,
	fill,
	acting,
	openTile,
	toMenu,
	chooseEnvironment,
	readCardOnce,
	answerPins,
	chooseFile,
	requestForm,
	KEYSTORE_PASSWORD
} from './user.mjs';

const { hostBin, dist } = pageHostCommandLine();
const holder = cardAndSim();
const sim = simControl(holder);
const home = scratchHome();
const answerFile = join(home, 'dialog-answer');
const choose = dialogAnswer(answerFile);

// ---- the page's calls on their way to page-host --------------------------------------------

const calls = [];
const holds = new Map();
const sent = (cmd) => calls.filter((c) => c === `plugin:vellum|${cmd}`).length;

/** The next call of `cmd` waits until `release`; `started` resolves once the page made it. */
function hold(cmd) {
	let release;
	let started;
	const gate = new Promise((r) => (release = r));
	const made = new Promise((r) => (started = r));
	holds.set(`plugin:vellum|${cmd}`, { gate, started });
	return { release, started: made };
}

async function watchCalls(page) {
	await page.route(
		(url) => url.pathname === '/__vellum/invoke',
		async (route) => {
			const { cmd } = JSON.parse(route.request().postData() ?? '{}');
			calls.push(cmd);
			const held = holds.get(cmd);
			if (held) {
				holds.delete(cmd);
				held.started();
				await held.gate;
			}
			await route.continue();
		}
	);
}

/** Installed before the page loads: where the focus is in the frame after the PIN dialog closed. */
const FOCUS_AFTER_DIALOG = `(() => {
	window.__focusAfterDialog = [];
	new MutationObserver((records) => {
		for (const r of records)
			for (const n of r.removedNodes)
				if (n.nodeType === 1 && n.querySelector('[role=dialog]'))
					requestAnimationFrame(() => {
						const el = document.activeElement;
						window.__focusAfterDialog.push(el && el !== document.body ? el.id || el.tagName : 'body');
					});
	}).observe(document, { childList: true, subtree: true });
})();`;

// ---- what the checks look at ------------------------------------------------------------

const focused = (page) =>
	page.evaluate(() => {
		const el = document.activeElement;
		if (!el || el === document.body) return 'body';
		return el.id ? `#${el.id}` : `${el.tagName.toLowerCase()} "${(el.textContent ?? '').trim().slice(0, 40)}"`;
	});

/** Lets the page run what the last input queued (handlers, redraws, effects). */
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));

/** The focused element when it is not wholly in the window below the sticky header. */
const focusHidden = (page) =>
	page.evaluate(() => {
		const el = document.activeElement;
		const header = document.querySelector('.app-header');
		if (!el || el === document.body || header.contains(el)) return null;
		const r = el.getBoundingClientRect();
		const below = header.getBoundingClientRect().bottom;
		if (r.top >= below - 0.5 && r.bottom <= window.innerHeight + 0.5) return null;
		return `${el.id ? '#' + el.id : el.tagName.toLowerCase()} "${(el.textContent ?? '').trim().slice(0, 40)}" at ${Math.round(r.top)}..${Math.round(r.bottom)}, header ends at ${Math.round(below)}, window ${window.innerHeight}`;
	});

/** Tab forward through the whole view and back again, at each window size and at 200 % zoom. */
async function walkFocus(page, where, problems) {
	for (const size of [
		{ width: 980, height: 800 },
		{ width: 720, height: 560 },
		{ width: 490, height: 400 }
	]) {
		await page.setViewportSize(size);
		await page.evaluate(() => {
			document.activeElement?.blur();
			window.scrollTo(0, 0);
		});
		let steps = 0;
		for (const key of ['Tab', 'Shift+Tab']) {
			const count = key === 'Tab' ? 60 : steps;
			for (let i = 0; i < count; i++) {
				await page.keyboard.press(key);
				if ((await focused(page)) === 'body') break;
				if (key === 'Tab') steps++;
				const hidden = await focusHidden(page);
				if (hidden) problems.push(`${where} ${size.width}x${size.height} after ${key}: ${hidden}`);
			}
		}
	}
	await page.setViewportSize({ width: 980, height: 800 });
}

/** A double-click with no time between its clicks, then a look at what it did. */
async function doubleClick(page, locator) {
	await locator.dblclick({ delay: 0 });
	await settle(page);
}

/**
 * Enter in the keystore's password field while the call `button` made is held at page-host:
 * the keystore is not opened again and `panel` stays. The call goes on afterwards.
 */
async function enterWhileHeld(page, { cmd, button, panel, what }) {
	const call = hold(cmd);
	await page.locator(button).click();
	await call.started;
	const opened = sent('inspect_keystore');
	await page.locator('#vlm-ks-pwd').press('Enter');
	await settle(page);
	assert.equal(sent('inspect_keystore'), opened, `Enter during the ${what} opens nothing`);
	assert.equal(await page.locator(panel).count(), 1, `Enter during the ${what} keeps the panel`);
	call.release();
}

// ---- the run ------------------------------------------------------------------------------

const run = { hostBin, dist, home, hostArgs: ['--dialog-answer-file', answerFile], label: 'safety', initScripts: [FOCUS_AFTER_DIALOG] };
const problems = await runAgainstPageHost(run, async ({ page, problems }) => {
	await watchCalls(page);

	// The focus never sits under the sticky header, in the menu and in a long view.
	await walkFocus(page, 'menu', problems);

	// A tile opened with the keyboard gives the focus to the view's heading, the back button
	// to the menu's heading.
	await page.locator('#vlm-tile-status .tile-button').focus();
	await page.keyboard.press('Enter');
	await page.getByRole('heading', { level: 1, name: fr['menu.status.title'] }).waitFor();
	assert.equal(await focused(page), `h1 "${fr['menu.status.title']}"`, 'a tile gives the focus to the view heading');
	await page.locator('#vlm-back').focus();
	await page.keyboard.press('Enter');
	await page.getByRole('heading', { level: 1, name: fr['menu.title'] }).waitFor();
	assert.equal(await focused(page), `h1 "${fr['menu.title']}"`, 'the back button gives the focus to the menu heading');

	// 1. Acceptance request: the PIN dialog closed by sending gives the focus back to the
	// progress, the end of the operation to its outcome.
	await chooseEnvironment(page, 'acceptance');
	await requestForm(page, holder);
	await walkFocus(page, 'request form', problems);
	await page.locator('#vlm-submit').focus();
	await page.keyboard.press('Enter');
	await page.locator('#vlm-progress').waitFor();
	assert.equal(await focused(page), '#vlm-progress', 'the progress takes the focus from the disabled submit button');
	await page.locator('#vlm-pin').waitFor({ timeout: 60000 });
	await answerPins(page);
	await page.locator('#vlm-result').waitFor({ timeout: 150000 });
	assert.equal(await focused(page), '#vlm-result', 'the outcome takes the focus');
	// Each time the dialog closed by sending, the focus went back to the progress, unless the
	// next prompt had opened already.
	const afterDialog = await page.evaluate(() => window.__focusAfterDialog.splice(0));
	assert.ok(
		afterDialog.includes('vlm-progress') && afterDialog.every((f) => f === 'vlm-progress' || f === 'vlm-pin'),
		`focus after each PIN: ${afterDialog.join(', ')}`
	);
	const shown = await text(page.locator('#vlm-result .mono'));
	const issuedP12 = shown.slice(fill(fr['file.chosen'], { name: '' }).length);
	assert.ok(existsSync(issuedP12), `issued keystore: ${issuedP12}`);

	// 2. Production request: a double-click sends nothing; the confirming click after the dead
	// time opens the PIN dialog, whose focus stays inside while the page behind is inert; Escape
	// gives the focus back to the progress, the cancelled operation to its error.
	await chooseEnvironment(page, 'production');
	await requestForm(page, holder);
	const requests = sent('request_certificate');
	await doubleClick(page, page.locator('#vlm-submit'));
	assert.equal(await text(page.locator('#vlm-submit')), fr['request.confirm'], 'the double-click armed');
	assert.equal(await page.locator('#vlm-progress').count(), 0, 'the double-click started nothing');
	assert.equal(sent('request_certificate'), requests, 'the double-click sent no request');
	await page.locator('#vlm-submit').click();
	await page.locator('#vlm-pin').waitFor({ timeout: 60000 });
	assert.equal(sent('request_certificate'), requests + 1);
	assert.equal(await focused(page), '#vlm-pin');
	assert.ok(await page.evaluate(() => document.querySelector('.app').inert), 'the page behind the dialog is inert');
	const inDialog = () => page.evaluate(() => !!document.activeElement?.closest('[role=dialog]'));
	await page.fill('#vlm-pin', '12');
	for (const key of ['Tab', 'Shift+Tab']) {
		for (let i = 0; i < 7; i++) {
			await page.keyboard.press(key);
			assert.ok(await inDialog(), `${key} ${i + 1} from the PIN input stays in the dialog, not on ${await focused(page)}`);
		}
	}
	await page.locator('#vlm-pin').focus();
	await page.locator('#vlm-pin').fill('');
	const cancel = hold('cancel_pin_request');
	await page.keyboard.press('Escape');
	await cancel.started;
	await page.locator('#vlm-pin').waitFor({ state: 'detached' });
	await settle(page);
	assert.equal(await focused(page), '#vlm-progress', 'Escape gives the focus back to the progress');
	cancel.release();
	await page.locator('#vlm-operation-error').waitFor({ timeout: 60000 });
	assert.equal(await focused(page), '#vlm-operation-error', 'the error of the cancelled request takes the focus');

	// 3. The keystore panel: Enter three times while the keystore opens sends one call; the
	// keystore opened takes the focus, and after a refused open the Open button that was
	// disabled meanwhile gets it back.
	await chooseEnvironment(page, 'acceptance');
	await openTile(page, 'status');
	await chooseFile(page, choose, issuedP12);
	await page.fill('#vlm-ks-pwd', KEYSTORE_PASSWORD);
	let inspect = hold('inspect_keystore');
	const before = sent('inspect_keystore');
	await page.locator('#vlm-ks-pwd').press('Enter');
	await inspect.started;
	await page.locator('#vlm-ks-pwd').press('Enter');
	await page.locator('#vlm-ks-pwd').press('Enter');
	await settle(page);
	inspect.release();
	await page.locator('#vlm-ks-complete').waitFor();
	await settle(page);
	assert.equal(sent('inspect_keystore') - before, 1, 'Enter while the keystore opens sends one inspect_keystore');
	assert.equal(await focused(page), '#vlm-ks-complete', 'the keystore opened takes the focus');
	await page.fill('#vlm-ks-pwd', 'not the password 1');
	inspect = hold('inspect_keystore');
	await page.locator('#vlm-ks-open').focus();
	await page.keyboard.press('Enter');
	await inspect.started;
	inspect.release();
	await page.locator('#vlm-ks-error').waitFor();
	await settle(page);
	assert.equal(await focused(page), '#vlm-ks-open', 'the Open button gets the focus back once enabled');
	await page.fill('#vlm-ks-pwd', KEYSTORE_PASSWORD);
	await page.locator('#vlm-ks-open').click();
	await page.locator('#vlm-ks-complete').waitFor();

	// Its ETK activation: a double-click only arms; Enter while the activation runs neither
	// opens the keystore again nor clears the panel.
	await doubleClick(page, page.locator('#vlm-ks-activate'));
	assert.equal(await text(page.locator('#vlm-ks-activate')), fr['etk.confirmActivation'], 'the double-click armed');
	assert.equal(sent('activate_etk'), 0, 'the double-click sent no activation');
	await enterWhileHeld(page, { cmd: 'activate_etk', button: '#vlm-ks-activate', panel: '#vlm-ks-complete', what: 'activation' });
	await page
		.locator('#vlm-ks-activate:not([disabled]), #vlm-ks-activate:has-text("' + fr['etk.activated'] + '")')
		.first()
		.waitFor({ timeout: 60000 });

	// 4. The activate view: a double-click only arms.
	await openTile(page, 'activate');
	await chooseFile(page, choose, issuedP12);
	await page.fill('#vlm-act-pwd', KEYSTORE_PASSWORD);
	const activations = sent('activate_etk');
	await doubleClick(page, page.locator('#vlm-activate'));
	assert.equal(await text(page.locator('#vlm-activate')), fr['etk.confirmActivation'], 'the double-click armed');
	assert.equal(sent('activate_etk'), activations, 'the double-click sent no activation');

	// 5. A pending request: a double-click on its discard only arms; Enter while its resume runs
	// neither opens the keystore again nor clears the panel.
	await sim('POST', '/sim/settings', { manualValidation: true });
	await requestForm(page, holder);
	await page.locator('#vlm-submit').click();
	await answerPins(page);
	await page.locator('#vlm-pending').waitFor();
	assert.equal(await focused(page), '#vlm-pending', 'the pending outcome takes the focus');
	const pendingLine = await text(page.locator('#vlm-pending p').last());
	const pendingP12 = pendingLine.slice(fill(fr['result.pendingKeystore'], { path: '' }).length);
	await sim('POST', '/sim/settings', { manualValidation: false });
	await openTile(page, 'complete');
	const list = page.locator('#vlm-pending-list');
	await doubleClick(page, list.getByRole('button', { name: acting(fr['keystore.discard']) }));
	await list.getByRole('button', { name: acting(fr['keystore.discardConfirm']) }).waitFor();
	assert.equal(sent('discard_pending_request'), 0, 'the double-click discarded nothing');
	assert.ok(existsSync(pendingP12), 'the pending keystore is still there');
	await chooseFile(page, choose, pendingP12);
	await page.fill('#vlm-ks-pwd', KEYSTORE_PASSWORD);
	await page.locator('#vlm-ks-open').click();
	await page.locator('#vlm-ks-pending').waitFor();
	await sim('POST', '/sim/approve', {});
	await enterWhileHeld(page, { cmd: 'resume_certificate_request', button: '#vlm-ks-resume', panel: '#vlm-ks-pending', what: 'resume' });
	await answerPins(page);
	await page.locator('#vlm-result, #vlm-pending, #vlm-operation-error').first().waitFor({ timeout: 150000 });

	// 6. The certificates: a double-click on a revoke button only arms.
	await chooseEnvironment(page, 'acceptance');
	await openTile(page, 'certificates');
	await readCardOnce(page, holder);
	await page.locator('#vlm-list-certificates').click();
	await answerPins(page, '.certificate, #vlm-no-certificates, [role=alert]:not(:empty)');
	const revoke = page
		.locator('.certificate')
		.getByRole('button', { name: acting(fr['revoke.revoke']) })
		.first();
	await revoke.waitFor();
	await walkFocus(page, 'certificate list', problems);
	await doubleClick(page, revoke);
	await page.getByText(fr['revoke.warning']).waitFor();
	assert.equal(sent('revoke_certificate'), 0, 'the double-click revoked nothing');
	await toMenu(page);
});
finish(problems, 'page safety: all checks passed');
