// After each action the keyboard focus stays on the page and its result is heard, in a real
// browser with the built page and the scripted shell, at the window's 980 x 800 and at 200 % zoom
// (490 x 400 CSS pixels), in French, Dutch and German: a control that is armed keeps the focus
// and says what it now confirms; one that goes away, and every success that shows a result, hands
// the focus to that result (scrolled into view) or has it said by a live region. What is shown is
// true of the day: no renewal "from" a date that has passed, nor for an expired or revoked
// certificate; no page-side message is left under a confirmation once its input is valid; and no
// status shown before an ETK activation still says that ETK waits for it.
//   node e2e/results.e2e.mjs <page build folder>
import { launch, openPage, finish } from './browser.mjs';
import { axNode, liveRegion } from './a11y.mjs';
import { openTile, text, fill } from './user.mjs';
import * as scripted from './scripted.mjs';

const { focused, settle, failNext, errorRecord, answerPin, enterWhenArmed, shownTexts } = scripted;
const { url, server } = await scripted.serveCommandLineDist();

const DAY = 864e5;
const fromNow = (ms) => new Date(Date.now() + ms).toISOString();
const prefix = (t) => t.split('{{')[0];
/** The status line of a certificate in these states, as the page words it. */
const statusLine = (T, cert, etk) =>
	fill(T['cert.statusLine'], { cert: T[`mycarenet.certStatus.${cert}`], etk: T[`mycarenet.etkStatus.${etk}`] });

/** What eHealth says of the renew view's certificate, and what the page must make of it. */
const renewals = (T) => [
	{
		what: 'a period that began 16 days ago',
		status: { replaceable: false, replacementPeriodStartDate: fromNow(-16 * DAY), validNotAfter: fromNow(60 * DAY) },
		says: (line) => line === T['renew.notYet'],
		block: { has: T['cert.notYetRenewable'], hasNot: prefix(T['cert.renewableFrom']) }
	},
	{
		what: 'an expired certificate',
		status: {
			authenticationCertificateStatus: 'EXPIRED',
			replaceable: false,
			replacementPeriodStartDate: fromNow(-100 * DAY),
			validNotAfter: fromNow(-7 * DAY)
		},
		says: (line) => line === T['mycarenet.certErr.noLongerRenewable'],
		block: { hasNot: prefix(T['cert.renewableFrom']) }
	},
	{
		what: 'a revoked certificate',
		status: {
			authenticationCertificateStatus: 'REVOKED',
			etkStatus: 'REVOKED',
			replaceable: false,
			revocable: false,
			replacementPeriodStartDate: fromNow(30 * DAY),
			validNotAfter: fromNow(120 * DAY)
		},
		says: (line) => line === T['revoke.warning'],
		block: { hasNot: prefix(T['cert.renewableFrom']) }
	},
	{
		what: 'a period that begins in 30 days',
		status: { replaceable: false, replacementPeriodStartDate: fromNow(30 * DAY), validNotAfter: fromNow(120 * DAY) },
		says: (line) => line.startsWith(prefix(T['renew.notYetFrom'])),
		block: { has: prefix(T['cert.renewableFrom']) }
	}
];

/** Changes what the scripted shell's certificate_status answers from now on. */
const answerStatus = (page, changes) =>
	page.evaluate((c) => (window.__vlmScripted.status = { ...window.__vlmScripted.baseStatus, ...c }), changes);

const browser = await launch();
const problems = [];
/** A finding goes on the list and the run goes on: one run shows every fault. */
const expect = (ok, what) => {
	if (!ok) problems.push(what);
	return ok;
};
try {
	const { page, consoleWatch } = await openPage(browser, url, 'results', [scripted.scriptedShell]);
	// The scripted shell answers at once: a step that does not come is a fault, not a slow reply.
	page.setDefaultTimeout(8000);

	/** The page loaded anew in the language `code`, with nothing done yet. */
	async function fresh(code) {
		await scripted.reloadIn(page, code);
		await page.evaluate(() => (window.__vlmScripted.baseStatus = structuredClone(window.__vlmScripted.status)));
	}

	/** One part of a run; a step of it that cannot be taken is a finding, and the next part starts on a fresh page. */
	async function part(where, code, name, steps) {
		try {
			await steps();
		} catch (e) {
			problems.push(`${where}: ${name} stopped: ${String(e.message).split('\n')[0]}`);
			await fresh(code);
		}
	}

	/** The focused element is not wholly hidden: its top is in the window, below a header over it. */
	const hiddenFocus = () =>
		page.evaluate(() => {
			const el = document.activeElement;
			if (!el || el === document.body) return null;
			const r = el.getBoundingClientRect();
			const top = Math.max(0, document.querySelector('.app-header').getBoundingClientRect().bottom);
			if (r.top >= top - 0.5 && r.top + Math.min(r.height, 24) <= window.innerHeight + 0.5) return null;
			return `its top is at ${Math.round(r.top)}, the window shows ${Math.round(top)}..${window.innerHeight}`;
		});

	async function readCard() {
		if (await page.locator('#vlm-identity').count()) return;
		await page.locator('#vlm-read-card').click();
		await page.locator('#vlm-identity').waitFor();
	}

	/** After `what`, the focus is on `id`, whose text holds `says` when given, in view. */
	async function landsOn(where, what, id, says) {
		await settle(page);
		const at = await focused(page);
		if (!expect(at === id, `${where}: after ${what} the focus is on ${at}, not on ${id}`)) return;
		if (says !== undefined) {
			const shown = await text(page.locator(id));
			expect(shown.includes(says), `${where}: after ${what} the focused ${id} says "${shown}", not "${says}"`);
		}
		const hidden = await hiddenFocus();
		expect(!hidden, `${where}: after ${what} the focused ${id} is out of view: ${hidden}`);
	}

	/** After `what`, the status line at `selector` says `line`. */
	async function saysStatus(where, what, selector, line) {
		const shown = await text(page.locator(selector).first());
		expect(shown.includes(line), `${where}: after ${what} the status says "${shown}", not "${line}"`);
	}

	await scripted.atEachSizeAndLanguage(page, async (where, code, T) => {
		const run = (name, steps) => part(where, code, name, steps);
		await fresh(code);

		// The pending requests: "Compléter" without a password sends the keyboard to the
		// password. The discard's first Enter arms the button under the focus, which now names
		// the confirmation; the second discards, and the list that is left takes the focus.
		await run('the pending requests', async () => {
			await openTile(page, 'complete', T);
			await page.locator('#vlm-pending-0-complete').focus();
			await page.keyboard.press('Enter');
			await page.locator('#vlm-ks-error').waitFor();
			await landsOn(where, '"Compléter" without a password', '#vlm-ks-pwd');
			await page.locator('#vlm-pending-0-discard').focus();
			await page.keyboard.press('Enter');
			await page.getByText(T['keystore.discardConfirm']).waitFor();
			await settle(page);
			const armedAt = await focused(page);
			expect(armedAt === '#vlm-pending-0-discard', `${where}: after arming the discard the focus is on ${armedAt}`);
			const armedName = (await axNode(page, '#vlm-pending-0-discard')).name;
			expect(armedName.startsWith(T['keystore.discardConfirm']), `${where}: the armed discard is named "${armedName}"`);
			await enterWhenArmed(page, '#vlm-pending-0-discard');
			await page.locator('#vlm-pending-list li').nth(1).waitFor({ state: 'detached' });
			await landsOn(where, 'a discard', '#vlm-pending-heading', T['keystore.pendingOne']);
			await page.locator('#vlm-pending-0-discard').focus();
			await page.keyboard.press('Enter');
			await enterWhenArmed(page, '#vlm-pending-0-discard');
			await page.locator('#vlm-pending-list').waitFor({ state: 'detached' });
			await landsOn(where, 'the last discard', '#vlm-ks-heading', T['keystore.headingComplete']);
		});

		// The status view: the opened keystore, then eHealth's answer, take the focus; so does
		// the keystore once its ETK is activated, which the notice says.
		await run('the status view', async () => {
			const [pastStart] = renewals(T);
			await answerStatus(page, pastStart.status);
			await openTile(page, 'status', T);
			await page.locator('.chooser').click();
			await page.fill('#vlm-ks-pwd', 'Secret 2026');
			await page.locator('#vlm-ks-pwd').press('Enter');
			await page.locator('#vlm-ks-complete').waitFor();
			await landsOn(where, 'opening the keystore', '#vlm-ks-complete');
			await page.locator('#vlm-ks-status').focus();
			await page.keyboard.press('Enter');
			await page.locator('#vlm-ks-status-block').waitFor();
			await landsOn(where, 'asking the status', '#vlm-ks-status-block');
			const statusBlock = await text(page.locator('#vlm-ks-status-block'));
			expect(
				statusBlock.includes(T['cert.notYetRenewable']) && !statusBlock.includes(prefix(T['cert.renewableFrom'])),
				`${where}: the status of ${pastStart.what} says "${statusBlock}"`
			);
			const notice = await liveRegion(page, '#vlm-notice-slot');
			await page.locator('#vlm-ks-activate').focus();
			await page.keyboard.press('Enter');
			await page.locator('#vlm-ks-activation-warning').waitFor();
			await enterWhenArmed(page, '#vlm-ks-activate');
			await page.locator('#vlm-ks-activate', { hasText: T['etk.activated'] }).waitFor();
			await landsOn(where, 'the keystore ETK activation', '#vlm-ks-complete');
			await saysStatus(
				where,
				'the keystore ETK activation',
				'#vlm-ks-status-block .status-block p',
				statusLine(T, 'VALID_ACTIVE', 'VALID_ACTIVE')
			);
			const heard = await notice.filled();
			expect(heard.includes(T['etk.activatedOldDisabled']), `${where}: the notice of the keystore ETK activation says ${heard}`);
			// The notice closed from its own button gives the focus back to where it came from.
			await page.locator('#vlm-notice button').focus();
			await page.keyboard.press('Enter');
			await page.locator('#vlm-notice').waitFor({ state: 'detached' });
			await landsOn(where, 'closing the notice', '#vlm-ks-complete');
		});

		// The renewal check: eHealth's answer takes the focus and says what is true today.
		await run('the renewal check', async () => {
			await openTile(page, 'renew', T);
			await page.locator('.chooser').click();
			await page.fill('#vlm-old-pwd', 'Secret 2026');
			for (const renewal of renewals(T)) {
				await answerStatus(page, renewal.status);
				await page.locator('#vlm-renew-check').focus();
				await page.keyboard.press('Enter');
				await page.locator('#vlm-renew-check:not([disabled])').waitFor();
				await page.locator('#vlm-renew-info').waitFor();
				await landsOn(where, `the renewal check of ${renewal.what}`, '#vlm-renew-info');
				const line = await text(page.locator('#vlm-renew-info .bold'));
				expect(renewal.says(line), `${where}: the renewal check of ${renewal.what} says "${line}"`);
				const block = await text(page.locator('#vlm-renew-info .status-block'));
				const { has, hasNot } = renewal.block;
				expect(!has || block.includes(has), `${where}: the status of ${renewal.what} lacks "${has}": "${block}"`);
				expect(!hasNot || !block.includes(hasNot), `${where}: the status of ${renewal.what} says "${block}"`);
			}
		});

		// The activate view: the page-side message goes once its input is given, before the
		// confirmation; the activation hands the focus to the box that says it is done.
		await run('the activate view', async () => {
			await openTile(page, 'activate', T);
			await page.locator('.chooser').click();
			await page.locator('#vlm-activate').focus();
			await page.keyboard.press('Enter');
			await page.getByText(T['validation.p12Required']).waitFor();
			await page.fill('#vlm-act-pwd', 'Secret 2026');
			await page.locator('#vlm-activate').focus();
			await page.keyboard.press('Enter');
			await page.locator('#vlm-activate', { hasText: T['etk.confirmActivation'] }).waitFor();
			const stale = await shownTexts(page, [T['validation.p12Required']]);
			expect(stale.length === 0, `${where}: under the armed activation: ${stale.join(' | ')}`);
			await enterWhenArmed(page, '#vlm-activate');
			await page.locator('#vlm-activate-done').waitFor();
			await landsOn(where, 'the activation', '#vlm-activate-done', T['activate.done']);
		});

		// The request: a corrected password leaves no message under the confirmation; between
		// the two PIN prompts the focus is on the progress; the result box's ETK activation
		// hands it to the text that says it is done.
		await run('the request', async () => {
			await openTile(page, 'request', T);
			await readCard();
			await page.fill('#vlm-email', 'anne.dupont@cabinet-medical.be');
			await page.fill('#vlm-phone', '+32 470 12 34 56');
			await page.fill('#vlm-pwd', 'Secretpass');
			await page.locator('#vlm-submit').focus();
			await page.keyboard.press('Enter');
			await page.locator('#vlm-operation-error').getByText(T['password.needsSymbol']).waitFor();
			await page.fill('#vlm-pwd', 'Secret 2026');
			await page.locator('#vlm-submit').focus();
			await page.keyboard.press('Enter');
			await page.locator('#vlm-replace-warning').waitFor();
			const stale = await shownTexts(page, [T['password.needsSymbol']]);
			expect(stale.length === 0, `${where}: under the armed request: ${stale.join(' | ')}`);
			await enterWhenArmed(page, '#vlm-submit');
			await answerPin(page);
			await landsOn(where, 'the first PIN', '#vlm-progress');
			await answerPin(page);
			await page.locator('#vlm-result').waitFor();
			// A failed activation is said, and its button keeps the focus for another try.
			const failure = await liveRegion(page, '#vlm-result-etk-error-slot');
			await failNext(page, 'activate_etk', errorRecord('transport', 'transport error: connection reset'));
			await page.locator('#vlm-result-etk-activate').focus();
			await page.keyboard.press('Enter');
			await page.locator('#vlm-result-etk-error').waitFor();
			const said = await failure.filled();
			expect(said.includes(T['mycarenet.certErr.transport']), `${where}: the failed ETK activation of the result says ${said}`);
			await page.locator('#vlm-result-etk-activate:not([disabled])').waitFor();
			await landsOn(where, 'a failed ETK activation of the result', '#vlm-result-etk-activate');
			await page.keyboard.press('Enter');
			await page.getByText(T['result.etkDone']).waitFor();
			await landsOn(where, 'the ETK activation of the result', '#vlm-result-etk-done', T['result.etkDone']);
		});

		// A listed certificate's ETK: its activation hands the focus to the text that says it is done.
		await run('the certificates', async () => {
			await page.evaluate(() => (window.__vlmScripted.certificates[1].etkStatus = 'WAIT_FOR_ACTIVATION'));
			await openTile(page, 'certificates', T);
			await readCard();
			await page.locator('#vlm-list-certificates').focus();
			await page.keyboard.press('Enter');
			await answerPin(page);
			await page.locator('#vlm-cert-1-choose').waitFor();
			await page.locator('#vlm-progress').waitFor({ state: 'detached' });
			await page.locator('#vlm-cert-1-choose').focus();
			await page.keyboard.press('Enter');
			await page.locator('#vlm-cert-1 input[type=password]').fill('Secret 2026');
			await page.keyboard.press('Tab');
			await page.keyboard.press('Enter');
			await page.locator('#vlm-cert-1').getByText(T['etk.activatedOldDisabled']).waitFor();
			await landsOn(where, 'the ETK activation of a listed certificate', '#vlm-cert-1-etk-done', T['etk.activatedOldDisabled']);
			await saysStatus(
				where,
				'the ETK activation of a listed certificate',
				'#vlm-cert-1-status',
				statusLine(T, 'VALID_ACTIVE', 'VALID_ACTIVE')
			);
		});

		// An ETK activated from the keystore is no longer listed as waiting, nor offered again.
		await run('the list after an activation from the keystore', async () => {
			await page.evaluate(() => (window.__vlmScripted.certificates[0].etkStatus = 'WAIT_FOR_ACTIVATION'));
			await openTile(page, 'certificates', T);
			await readCard();
			await page.locator('#vlm-list-certificates').click();
			await answerPin(page);
			await page.locator('#vlm-cert-0-choose').waitFor();
			await page.locator('#vlm-progress').waitFor({ state: 'detached' });
			await openTile(page, 'status', T);
			if (!(await page.locator('#vlm-ks-path').count())) await page.locator('.chooser').click();
			await page.fill('#vlm-ks-pwd', 'Secret 2026');
			await page.locator('#vlm-ks-pwd').press('Enter');
			await page.locator('#vlm-ks-complete').waitFor();
			await page.locator('#vlm-ks-activate').click();
			await page.locator('#vlm-ks-activation-warning').waitFor();
			await page.locator('#vlm-ks-activate:not([aria-disabled="true"])').click();
			await page.locator('#vlm-ks-activate', { hasText: T['etk.activated'] }).waitFor();
			await openTile(page, 'certificates', T);
			await saysStatus(where, 'the keystore ETK activation', '#vlm-cert-0-status', statusLine(T, 'VALID_ACTIVE', 'VALID_ACTIVE'));
			const offered = await page.locator('#vlm-cert-0-choose').count();
			expect(offered === 0, `${where}: after the keystore ETK activation the list still offers to activate it`);
		});
	});
	consoleWatch.assertNone();
} finally {
	await browser.close();
	server.close();
}
finish(problems, 'page results: the focus stays on the page, each result is heard, and what is shown is true');
