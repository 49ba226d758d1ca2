// Where the eye and the keyboard land, in a real browser with the built page and the scripted
// shell, at the window's 980 x 800 and at 200 % zoom (490 x 400 CSS pixels), in French, Dutch and
// German: the header keeps the brand whole and covers neither the content nor the focused
// element (the back link, the list, the result box); the certificate list takes the focus once
// it is shown, and the revoked certificate's status once a revocation ended, which names no date
// it would be renewable from; a card read that succeeds after a card error (and after a lost
// reader) leaves no error of the card step.
//   node e2e/focus.e2e.mjs <page build folder>
import { launch, openPage, finish } from './browser.mjs';
import { headerProblems } from './a11y.mjs';
import { openTile, text } from './user.mjs';
import * as scripted from './scripted.mjs';

const { focused, settle, failNext, errorRecord, answerPin, confirmWithKeyboard, shownTexts } = scripted;
const { url, server } = await scripted.serveCommandLineDist();

const browser = await launch();
const problems = [];
/** A finding goes on the list and the run goes on: one run shows every fault. */
const expect = (ok, what) => ok || problems.push(what);
try {
	const { page, consoleWatch } = await openPage(browser, url, 'focus', [scripted.scriptedShell]);
	await scripted.atEachSizeAndLanguage(page, async (where, code, T) => {
		const check = async (what) => problems.push(...(await headerProblems(page, `${where} ${what}`)));
		await scripted.reloadIn(page, code);
		await check('menu');

		// The back link just above the heading that a tile gives the focus to.
		await openTile(page, 'certificates', T);
		await page.keyboard.press('Shift+Tab');
		const back = await focused(page);
		expect(back === '#vlm-back', `${where}: Shift+Tab from the heading lands on ${back}`);
		await check('back link');

		// The listing gives the focus to the list's first entry.
		await page.locator('#vlm-read-card').click();
		await page.locator('#vlm-identity').waitFor();
		await page.locator('#vlm-list-certificates').focus();
		await page.keyboard.press('Enter');
		await answerPin(page);
		await page.locator('.certificate').first().waitFor();
		await page.locator('#vlm-progress').waitFor({ state: 'detached' });
		await settle(page);
		const listed = await focused(page);
		expect(listed === '#vlm-cert-0', `${where}: after the listing the focus is on ${listed}, not on the first entry`);
		await check('listed');

		// The revocation gives it to the line that says the certificate is revoked.
		await confirmWithKeyboard(page, '#vlm-cert-0-revoke', '#vlm-cert-0-warning');
		await answerPin(page);
		await page.locator('#vlm-cert-0-revoke').waitFor({ state: 'detached' });
		await page.locator('#vlm-progress').waitFor({ state: 'detached' });
		await settle(page);
		const revoked = await focused(page);
		expect(revoked === '#vlm-cert-0-status', `${where}: after the revocation the focus is on ${revoked}, not on the status line`);
		const status = await text(page.locator('.certificate .status-block p').first());
		expect(status.includes(T['mycarenet.certStatus.REVOKED']), `${where}: the status line says "${status}"`);
		// A revoked certificate is renewable from no date, however far its period's start.
		const block = await text(page.locator('.certificate .status-block').first());
		expect(!block.includes(T['cert.renewableFrom'].split('{{')[0]), `${where}: the revoked certificate says "${block}"`);
		await check('revoked');

		// A request that loses the card, a read without reader, then a good read: no error
		// of the card step is left under the identity.
		await openTile(page, 'request', T);
		await page.fill('#vlm-email', 'anne.dupont@cabinet-medical.be');
		await page.fill('#vlm-phone', '+32 470 12 34 56');
		await page.fill('#vlm-pwd', 'Secret 2026');
		await failNext(page, 'request_certificate', errorRecord('card', 'card error: SCardTransmit: the card was removed'));
		await confirmWithKeyboard(page, '#vlm-submit', '#vlm-replace-warning');
		await page.locator('#vlm-operation-error').getByText(T['mycarenet.certErr.card']).waitFor();
		await failNext(page, 'read_eid_identity', errorRecord('no_reader', 'no smartcard reader found'));
		await page.locator('#vlm-read-card').click();
		await page.locator('#vlm-card-error').getByText(T['mycarenet.certErr.noReader']).waitFor();
		await page.locator('#vlm-read-card').click();
		await page.locator('#vlm-identity').waitFor();
		await settle(page);
		const cardErrors = ['card', 'noReader'].map((k) => T[`mycarenet.certErr.${k}`]);
		const left = await shownTexts(page, cardErrors);
		expect(left.length === 0, `${where}: card errors left after a good read: ${left.join(' | ')}`);
		const boxes = await page.locator('[role=alert]').count();
		expect(boxes === 0, `${where}: ${boxes} error box(es) left after a good read`);

		// The result box that takes the focus is not under the header.
		await confirmWithKeyboard(page, '#vlm-submit', '#vlm-replace-warning');
		await answerPin(page);
		await answerPin(page);
		await page.locator('#vlm-result').waitFor();
		await settle(page);
		const result = await focused(page);
		expect(result === '#vlm-result', `${where}: after the request the focus is on ${result}`);
		await check('result');
	});
	consoleWatch.assertNone();
} finally {
	await browser.close();
	server.close();
}
finish(problems, 'page focus and zoom: the header covers nothing, the focus lands on what changed, no stale card error');
