// The page as a user meets it, in a real browser against page-host, which serves the built
// page and carries its calls to the real plug-in "vellum". The run uses a home directory of
// its own, so the plug-in's keystore directory is empty.
//   node e2e/live.e2e.mjs <page-host binary> <page build folder>
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { launch, watchConsole, outputDir, shoot, HEARTBEAT, heartbeatStart, heartbeatStop } from './browser.mjs';
import { fr, nl } from './texts.mjs';

const [hostBin, dist] = process.argv.slice(2);
if (!hostBin || !dist) throw new Error('usage: live.e2e.mjs <page-host binary> <page build folder>');

const home = mkdtempSync(join(tmpdir(), 'vellum-e2e-home-'));
const chosen = join(home, 'ehealth', 'keystore', 'SSIN=85073003328 20260115-103000.acc-p12');

function startHost() {
	const host = spawn(hostBin, ['--dist', dist, '--dialog-answer', chosen], {
		env: { ...process.env, HOME: home },
		stdio: ['ignore', 'pipe', 'pipe']
	});
	let out = '';
	let err = '';
	host.stderr.on('data', (d) => (err += d));
	const url = new Promise((resolve, reject) => {
		host.stdout.on('data', (d) => {
			out += d;
			const m = /page-host: listening on (\S+)/.exec(out);
			if (m) resolve(m[1]);
		});
		host.on('exit', (code) => reject(new Error(`page-host ended (${code}): ${err}`)));
		setTimeout(() => reject(new Error(`page-host did not start: ${err}`)), 15000);
	});
	return { host, url, log: () => out + err };
}

const { host, url: urlPromise, log } = startHost();
const browser = await launch();
const problems = [];
try {
	const url = await urlPromise;
	const page = browser.context.pages()[0] ?? (await browser.context.newPage());
	const consoleWatch = watchConsole(page, 'live');
	await page.addInitScript({ content: HEARTBEAT });
	await page.addInitScript(() => localStorage.setItem('locale', 'fr'));
	const dir = outputDir('page-live');

	await page.goto(url);
	await page.getByRole('heading', { level: 1, name: fr['menu.title'] }).waitFor();
	assert.equal(await page.title(), 'Certificats eHealth — Orvalis');
	assert.equal(await page.evaluate(() => document.documentElement.lang), 'fr');
	await shoot(page, dir, 'menu', problems);

	// The card step: whatever the back end answers, the page shows it as a translated message
	// and follows a language switch at once.
	await page.locator('#vlm-tile-request .tile-button').click();
	await page.getByRole('heading', { level: 1, name: fr['menu.request.title'] }).waitFor();
	await heartbeatStart(page);
	await page.locator('#vlm-read-card').click();
	await page.locator('#vlm-identity, #vlm-card-error').first().waitFor();
	const beat = await heartbeatStop(page);
	if (await page.locator('#vlm-card-error').count()) {
		const shownFr = await page.locator('#vlm-card-error').textContent();
		await page.getByRole('group', { name: fr['app.language'] }).getByRole('button', { name: 'NL' }).click();
		await page.getByRole('heading', { level: 1, name: nl['menu.request.title'] }).waitFor();
		const shownNl = await page.locator('#vlm-card-error').textContent();
		assert.notEqual(shownNl, shownFr, 'the card error follows the language');
		assert.ok(Object.values(nl).includes(shownNl.trim()), `"${shownNl}" is a Dutch text`);
		assert.equal(await page.evaluate(() => document.documentElement.lang), 'nl');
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
	const alert = page.getByRole('alert');
	if (await alert.count()) assert.ok((await alert.locator('p').count()) === 2, 'the back end text shows under the message');
	await shoot(page, dir, 'status-view', problems);

	consoleWatch.assertNone();
	console.log(`screenshots in ${dir}`);
	console.log(
		`main-thread heartbeat while read_eid_identity ran: longest frame ${beat.longestFrameMs.toFixed(1)} ms over ${beat.frames} frames`
	);
} catch (e) {
	console.error(log());
	throw e;
} finally {
	await browser.close();
	host.kill('SIGTERM');
	rmSync(home, { recursive: true, force: true });
}
if (problems.length) {
	console.error(problems.join('\n'));
	process.exit(1);
}
console.log('page live: all checks passed');
