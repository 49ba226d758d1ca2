// What a user does in the page's flows, shared by the browser tests that run against page-host
// with the virtual card and ehealth-sim (with-card.sh --sim): the simulator's control API, the
// card holder, and the steps through the views.
import { readFileSync, writeFileSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { basename } from 'node:path';
import assert from 'node:assert/strict';
import { fr } from './texts.mjs';

/** The card holder and the simulator that with-card.sh --sim set up; without them the run ends skipped. */
export function cardAndSim() {
	const simUrl = process.env.EHEALTH_SIM_URL;
	const card = process.env.VELLUM_E2E_CARD?.split('|');
	if (!simUrl || !card) {
		console.log('SKIPPED: needs the virtual card and ehealth-sim (run through with-card.sh --sim)');
		process.exit(77);
	}
	const [ssin, firstNames, lastName] = card;
	return { simUrl, ssin, firstNames, lastName, simCa: readFileSync(process.env.VELLUM_CA_FILE) };
}

export const PIN = '1234';
export const KEYSTORE_PASSWORD = 'Secret 2026';

// ---- the simulator's control API ----------------------------------------------------------

export function simControl({ simUrl, simCa }) {
	return (method, path, body) =>
		new Promise((resolve, reject) => {
			const req = httpsRequest(new URL(path, simUrl), { method, ca: simCa, headers: { 'content-type': 'application/json' } }, (res) => {
				let text = '';
				res.on('data', (d) => (text += d));
				res.on('end', () =>
					res.statusCode < 300 ? resolve(text ? JSON.parse(text) : null) : reject(new Error(`${method} ${path}: ${res.statusCode} ${text}`))
				);
			});
			req.on('error', reject);
			req.end(body === undefined ? undefined : JSON.stringify(body));
		});
}

/** The file dialog of page-host answers the path last written to `answerFile`. */
export const dialogAnswer = (answerFile) => (path) => writeFileSync(answerFile, path + '\n');

// ---- what a user does ---------------------------------------------------------------------

export const text = async (locator) => ((await locator.textContent()) ?? '').trim();
export const fill = (t, vars) => Object.entries(vars).reduce((s, [k, v]) => s.replace(`{{${k}}}`, String(v)), t);
export const OUTCOME = '#vlm-result, #vlm-pending, [role=alert]:not(:empty)';
const escape = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
/** The name of a control that acts on one entry of a list: its action, then the entry. */
export const acting = (action) => new RegExp(`^${escape(action)} \\S`);

export async function toMenu(page, texts = fr) {
	if (await page.locator('#vlm-back').count()) await page.locator('#vlm-back').click();
	await page.getByRole('heading', { level: 1, name: texts['menu.title'] }).waitFor();
}

/** `texts`: the page's texts in the language it shows. */
export async function openTile(page, view, texts = fr) {
	await toMenu(page, texts);
	await page.locator(`#vlm-tile-${view} .tile-button`).click();
	await page.getByRole('heading', { level: 1, name: texts[`menu.${view}.title`] }).waitFor();
}

export async function chooseEnvironment(page, environment) {
	await toMenu(page);
	if (!(await page.locator('#vlm-env').count())) await page.getByRole('button', { name: fr['menu.advanced.show'] }).click();
	await page.selectOption('#vlm-env', environment);
	await page
		.getByText(fill(fr['env.badge'], { env: fr[`env.${environment}`] }))
		.first()
		.waitFor();
}

export async function readCardOnce(page, { firstNames, lastName, ssin }) {
	if (await page.locator('#vlm-identity').count()) return;
	await page.locator('#vlm-read-card').click();
	await page.locator('#vlm-identity, #vlm-card-error').first().waitFor({ timeout: 60000 });
	const expected = fill(fr['card.identity'], { firstNames, lastName, ssin });
	assert.equal(await text(page.locator('#vlm-identity')), expected);
}

/**
 * Answers every PIN prompt with the card's PIN until the outcome shows. Each prompt draws a new
 * input; one that was answered is marked, so a prompt is answered once.
 */
export async function answerPins(page, done = OUTCOME, pin = PIN) {
	const fresh = page.locator('#vlm-pin:not([data-answered])');
	for (;;) {
		await page.locator(`#vlm-pin:not([data-answered]), ${done}`).first().waitFor({ timeout: 150000 });
		if (await page.locator(done).count()) return;
		try {
			await fresh.evaluate((el) => el.setAttribute('data-answered', ''), null, { timeout: 1000 });
			await page.fill('#vlm-pin[data-answered]', pin, { timeout: 1000 });
			await page.locator('#vlm-pin[data-answered]').press('Enter', { timeout: 1000 });
		} catch {
			// The prompt went away meanwhile (the back end moved on): look again.
		}
	}
}

/** Picks a keystore through the view's file chooser (`choose` sets the dialog's answer). */
export async function chooseFile(page, choose, path, texts = fr) {
	choose(path);
	await page.locator('.chooser').click();
	await page.getByText(fill(texts['file.chosen'], { name: basename(path) })).waitFor();
}

/** The request view with the card read and the contact step filled. */
export async function requestForm(page, holder) {
	await openTile(page, 'request');
	await readCardOnce(page, holder);
	await page.fill('#vlm-email', 'anne.dupont@cabinet-medical.be');
	await page.fill('#vlm-phone', '+32 470 12 34 56');
	await page.fill('#vlm-pwd', KEYSTORE_PASSWORD);
}
