// The page as a user meets it, in a real browser against page-host, which serves the built
// page and carries its calls to the real plug-in "vellum". The run uses a home directory of
// its own, so the plug-in's keystore directory is empty.
//   node e2e/live.e2e.mjs <page-host binary> <page build folder>
import { join } from 'node:path';
import assert from 'node:assert/strict';
import {
	pageHostCommandLine,
	scratchHome,
	runAgainstPageHost,
	outputDir,
	shoot,
	HEARTBEAT,
	heartbeatStart,
	heartbeatStop,
	finish
} from './browser.mjs';
import { fr, nl, de } from './texts.mjs';

const { hostBin, dist } = pageHostCommandLine();

const home = scratchHome();
const chosen = join(home, 'ehealth', 'keystore', 'SSIN=85073003328 20260115-103000.acc-p12');

const run = { hostBin, dist, home, hostArgs: ['--dialog-answer', chosen], label: 'live', initScripts: [HEARTBEAT] };
const problems = await runAgainstPageHost(run, async ({ page, problems }) => {
	const dir = outputDir('page-live');
	assert.equal(await page.title(), 'Certificats eHealth — Orvalis');
	assert.equal(await page.evaluate(() => document.documentElement.lang), 'fr');
	await shoot(page, dir, 'menu', problems);

	// The card step. With a virtual card (VELLUM_E2E_CARD = "ssin|first names|last name|reader")
	// the identity shows and the reader line goes; without one the failure shows translated and
	// follows a language switch at once.
	const card = process.env.VELLUM_E2E_CARD?.split('|');
	await page.locator('#vlm-tile-request .tile-button').click();
	await page.getByRole('heading', { level: 1, name: fr['menu.request.title'] }).waitFor();
	await heartbeatStart(page);
	await page.locator('#vlm-read-card').click();
	await page.locator('#vlm-identity, #vlm-card-error').first().waitFor({ timeout: 60000 });
	const beat = await heartbeatStop(page);
	if (card) {
		const [ssin, firstNames, lastName] = card;
		const expected = fr['card.identity'].replace('{{firstNames}}', firstNames).replace('{{lastName}}', lastName).replace('{{ssin}}', ssin);
		assert.equal((await page.locator('#vlm-identity').textContent()).trim(), expected);
		assert.equal(await page.getByText(fr['card.readers'].split('{{')[0]).count(), 0, 'no reader line once the card is read');
		await page.locator('#vlm-email').waitFor();
	} else {
		const shownFr = await page.locator('#vlm-card-error').textContent();
		await page.getByRole('group', { name: fr['app.language'] }).getByRole('button', { name: 'NL' }).click();
		await page.getByRole('heading', { level: 1, name: nl['menu.request.title'] }).waitFor();
		const shownNl = await page.locator('#vlm-card-error').textContent();
		assert.notEqual(shownNl, shownFr, 'the card error follows the language');
		assert.ok(Object.values(nl).includes(shownNl.trim()), `"${shownNl}" is a Dutch text`);
		await page.getByRole('group', { name: nl['app.language'] }).getByRole('button', { name: 'FR' }).click();
	}
	await shoot(page, dir, 'card-step', problems);

	// The status view: the dialog's file, the page's own password check, then the back end's
	// answer in the panel's error box with the back end's text under it.
	await page.locator('#vlm-back').click();
	await page.locator('#vlm-tile-status .tile-button').click();
	await page.locator('.chooser').click();
	await page.getByText(fr['file.chosen'].replace('{{name}}', 'SSIN=85073003328 20260115-103000.acc-p12')).waitFor();
	await page.fill('#vlm-ks-pwd', 'abc');
	await page.locator('#vlm-ks-open').click();
	await page.getByText(fr['validation.keystorePasswordRequired']).waitFor();
	await page.fill('#vlm-ks-pwd', 'abcd');
	await page.locator('#vlm-ks-pwd').press('Enter');
	await page.locator('#vlm-ks-complete, #vlm-ks-pending, #vlm-ks-no-etk, [role=alert]').first().waitFor();
	// The keystore does not exist: the panel's error box shows the translated message with the
	// back end's own text under it, and the message follows a language switch.
	const alert = page.getByRole('alert');
	await alert.waitFor();
	assert.equal(await alert.locator('p').count(), 2, 'the back end text shows under the message');
	const messageFr = (await alert.locator('p').first().textContent()).trim();
	assert.ok(Object.values(fr).includes(messageFr), `"${messageFr}" is a French text`);
	await page.getByRole('group', { name: fr['app.language'] }).getByRole('button', { name: 'DE' }).click();
	const messageDe = (await alert.locator('p').first().textContent()).trim();
	assert.ok(Object.values(de).includes(messageDe) && messageDe !== messageFr, `"${messageDe}" is the German text`);
	assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
	await page.getByRole('group', { name: de['app.language'] }).getByRole('button', { name: 'FR' }).click();
	await shoot(page, dir, 'status-view', problems);

	console.log(`screenshots in ${dir}`);
	console.log(
		`main-thread heartbeat while the card was read: longest frame ${beat.longestFrameMs.toFixed(1)} ms over ${beat.frames} frames`
	);
});
finish(problems, 'page live: all checks passed');
