// What the page shows of a certificate once it has been revoked, in a real browser against
// page-host with the real plug-in, the virtual eID card and ehealth-sim (with-card.sh --sim).
// Once in each language: a certificate is issued, its status checked in the status view and in
// the renew view, and it is revoked from the certificates view; then no view (status, complete,
// renew, certificates) may still show it as valid and active.
//   node e2e/revocation.e2e.mjs <page-host binary> <page build folder>
import { basename, join } from 'node:path';
import assert from 'node:assert/strict';
import { pageHostCommandLine, scratchHome, runAgainstPageHost, finish } from './browser.mjs';
import { fr, nl, de } from './texts.mjs';
import {
	cardAndSim,
	simControl,
	dialogAnswer,
	text,
	fill,
	OUTCOME,
	acting,
	openTile,
	chooseEnvironment,
	answerPins,
	chooseFile,
	KEYSTORE_PASSWORD
} from './user.mjs';

const { hostBin, dist } = pageHostCommandLine();
const holder = cardAndSim();
const sim = simControl(holder);
const home = scratchHome();
const answerFile = join(home, 'dialog-answer');
const choose = dialogAnswer(answerFile);
const keyIdIn = (t) => /[0-9A-F]{40}/.exec(t)?.[0];

/** The simulator's status of the certificate with that key identifier. */
async function simStatusOf(keyId) {
	let found;
	const walk = (v) => {
		if (v && typeof v === 'object') {
			if (v.public_key_identifier === keyId && typeof v.status === 'string') found = v.status;
			else Object.values(v).forEach(walk);
		}
	};
	walk(await sim('GET', '/sim/state'));
	return found;
}

/** Visible texts of the page that give a certificate or ETK status as valid and active. */
async function shownAsValid(page, T) {
	const labels = [T['mycarenet.certStatus.VALID_ACTIVE'], T['mycarenet.etkStatus.VALID_ACTIVE']];
	return page.evaluate((labels) => {
		const out = [];
		const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
		for (let n = walker.nextNode(); n; n = walker.nextNode()) {
			const el = n.parentElement;
			if (el && el.getClientRects().length && labels.some((l) => n.textContent.includes(l)))
				out.push(`${el.closest('[id]')?.id ?? el.tagName}: ${el.textContent.trim()}`);
		}
		return out;
	}, labels);
}

async function issue(page, T) {
	await openTile(page, 'request', T);
	if (!(await page.locator('#vlm-identity').count())) {
		await page.locator('#vlm-read-card').click();
		await page.locator('#vlm-identity').waitFor({ timeout: 60000 });
	}
	await page.fill('#vlm-email', 'anne.dupont@cabinet-medical.be');
	await page.fill('#vlm-phone', '+32 470 12 34 56');
	await page.fill('#vlm-pwd', KEYSTORE_PASSWORD);
	await page.locator('#vlm-submit').click();
	await answerPins(page);
	await page.locator(OUTCOME).first().waitFor({ timeout: 150000 });
	if (!(await page.locator('#vlm-result').count())) throw new Error(`no result: ${await text(page.locator(OUTCOME).first())}`);
	return (await text(page.locator('#vlm-result .mono'))).slice(fill(T['file.chosen'], { name: '' }).length);
}

const run = { hostBin, dist, home, hostArgs: ['--dialog-answer-file', answerFile], label: 'revocation' };
const problems = await runAgainstPageHost(run, async ({ page }) => {
	await chooseEnvironment(page, 'acceptance');
	for (const [code, T] of [
		['fr', fr],
		['nl', nl],
		['de', de]
	]) {
		await page.locator(`button[lang=${code}]`).click();
		await page.waitForFunction((c) => document.documentElement.lang === c, code);
		const p12 = await issue(page, T);
		const valid = T['mycarenet.certStatus.VALID_ACTIVE'];

		// The status view and the renew view each hold the certificate's status as eHealth gave it.
		await openTile(page, 'status', T);
		await chooseFile(page, choose, p12, T);
		await page.fill('#vlm-ks-pwd', KEYSTORE_PASSWORD);
		await page.locator('#vlm-ks-open').click();
		await page.locator('#vlm-ks-complete').waitFor();
		const keyId = keyIdIn(await text(page.locator('#vlm-ks-complete')));
		assert.ok(keyId, `${code}: the keystore's key identifier shows`);
		await page.locator('#vlm-ks-status').click();
		await page.locator('#vlm-ks-status-block').getByText(valid, { exact: false }).first().waitFor();
		await page.locator('#vlm-ks-renew').click();
		await page.locator('#vlm-renew-check').click();
		await page.locator('#vlm-renew-info').getByText(valid, { exact: false }).first().waitFor();

		// Revoked from the list, with two clicks.
		await openTile(page, 'certificates', T);
		await page.locator('#vlm-list-certificates').click();
		// The list of an earlier round shows until the new one comes.
		const card = page.locator(`.certificate[data-key-id="${keyId}"]`);
		await answerPins(page, `.certificate[data-key-id="${keyId}"], [role=alert]:not(:empty)`);
		await card.waitFor();
		await page.locator(`#vlm-notice:has-text("${T['notice.revoked']}")`).waitFor({ state: 'detached', timeout: 20000 });
		await card.locator('button[id$="-revoke"]').click();
		await card.getByRole('button', { name: acting(T['revoke.confirm']) }).click();
		await answerPins(page, `#vlm-notice:has-text("${T['notice.revoked']}"), [role=alert]:not(:empty)`);
		await page.locator('#vlm-notice').getByText(T['notice.revoked']).waitFor();
		await card.getByText(T['mycarenet.certStatus.REVOKED'], { exact: false }).first().waitFor();
		assert.equal(await simStatusOf(keyId), 'REVOKED', `${code}: revoked at the simulator`);

		const views = ['certificates', 'status', 'complete', 'renew'];
		const left = {};
		for (const view of views) {
			if (view !== 'certificates') await openTile(page, view, T);
			left[view] = await shownAsValid(page, T);
		}
		assert.deepEqual(left, Object.fromEntries(views.map((v) => [v, []])), `${code}: the views after the revocation`);

		// Asked again, eHealth's answer shows.
		const revoked = T['mycarenet.certStatus.REVOKED'];
		await page.locator('#vlm-renew-check').click();
		await page.locator('#vlm-renew-info').getByText(revoked, { exact: false }).first().waitFor();
		await openTile(page, 'status', T);
		await page.locator('#vlm-ks-status').click();
		await page.locator('#vlm-ks-status-block').getByText(revoked, { exact: false }).first().waitFor();
		console.log(`${code}: ${basename(p12)} revoked; no view shows it as valid`);
	}
});
finish(problems, 'revocation: all checks passed');
