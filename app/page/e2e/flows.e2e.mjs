// The page's flows as a user goes through them, in a real browser against page-host, which
// carries the page's calls to the real plug-in; the plug-in reads the virtual eID card through
// the real PC/SC stack and speaks HTTPS to ehealth-sim on loopback (with-card.sh --sim sets up
// both and hands over the VELLUM_* variables). The run has a home directory of its own, so the
// keystore directory starts empty; the file dialog answers what the test last chose.
//   node e2e/flows.e2e.mjs <page-host binary> <page build folder>
import { existsSync } from 'node:fs';
import { basename, join } from 'node:path';
import assert from 'node:assert/strict';
import { pageHostCommandLine, scratchHome, runAgainstPageHost, outputDir, shoot, finish } from './browser.mjs';
import { PROBE, probeStart, probeStop, describeBeat, traceStart, traceStop } from './probe.mjs';
import { fr, nl, de } from './texts.mjs';
import {
	cardAndSim,
	simControl,
	dialogAnswer,
	text,
	fill,
	OUTCOME,
	acting,
	toMenu,
	openTile,
	chooseEnvironment,
	readCardOnce as readCard,
	answerPins,
	chooseFile as chooseWith,
	requestForm as fillRequestForm,
	KEYSTORE_PASSWORD,
	PIN
} from './user.mjs';

const { hostBin, dist } = pageHostCommandLine();
const holder = cardAndSim();
const { ssin, firstNames, lastName } = holder;
const sim = simControl(holder);

// The simulator's records of certificates, each with its key identifier and its ETK.
async function simCertificates() {
	const found = [];
	const walk = (v) => {
		if (v && typeof v === 'object') {
			if (typeof v.public_key_identifier === 'string' && v.etk) found.push(v);
			else Object.values(v).forEach(walk);
		}
	};
	walk(await sim('GET', '/sim/state'));
	return found;
}
const etkStatusAt = async (pki) => (await simCertificates()).find((c) => c.public_key_identifier === pki)?.etk.status;
const etkWaitsAgain = (pki) => sim('POST', `/sim/certificates/${pki}`, { etkStatus: 'WAIT_FOR_ACTIVATION' });
const keyIdIn = (t) => /[0-9A-F]{40}/.exec(t)?.[0];
/** The status line of a certificate in these states, in the texts `t`. */
const statusLineOf = (t, cert, etk) =>
	fill(t['cert.statusLine'], { cert: t[`mycarenet.certStatus.${cert}`], etk: t[`mycarenet.etkStatus.${etk}`] });

// ---- page-host ----------------------------------------------------------------------------

const home = scratchHome();
const answerFile = join(home, 'dialog-answer');
const choose = dialogAnswer(answerFile);
const readCardOnce = (page) => readCard(page, holder);
const chooseFile = (page, path) => chooseWith(page, choose, path);
const requestForm = (page) => fillRequestForm(page, holder);

async function expectIssued(page, environment) {
	await page.locator(OUTCOME).first().waitFor({ timeout: 150000 });
	if (!(await page.locator('#vlm-result').count())) throw new Error(`no result: ${await text(page.locator(OUTCOME).first())}`);
	const title = environment === 'production' ? fr['result.issuedProduction'] : fr['result.issuedAcceptance'];
	assert.equal(await text(page.locator('#vlm-result .result-title')), title);
	const notice = environment === 'production' ? fr['notice.issuedProduction'] : fr['result.issuedAcceptance'];
	await page.locator('#vlm-notice').getByText(notice).waitFor();
	const shown = await text(page.locator('#vlm-result .mono'));
	const path = shown.slice(fill(fr['file.chosen'], { name: '' }).length);
	assert.ok(path.endsWith(environment === 'production' ? '.p12' : '.acc-p12') && existsSync(path), `keystore on disk: ${path}`);
	return path;
}

/**
 * Texts of the page in one language that still show after a switch to another: visible text,
 * placeholders, accessible labels and tooltips that hold a fragment of a French text found in
 * no text of the other language.
 */
async function leftoverFrench(page, other) {
	const shown = await page.evaluate(() => {
		const out = [];
		const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
		for (let n = walker.nextNode(); n; n = walker.nextNode()) {
			const el = n.parentElement;
			if (el && el.getClientRects().length && n.textContent.trim()) out.push(n.textContent.trim());
		}
		for (const el of document.querySelectorAll('[placeholder], [aria-label], [title], option'))
			for (const v of [
				el.getAttribute('placeholder'),
				el.getAttribute('aria-label'),
				el.getAttribute('title'),
				el.tagName === 'OPTION' ? el.textContent : null
			])
				if (v && v.trim()) out.push(v.trim());
		return out;
	});
	const otherTexts = Object.values(other);
	const fragments = Object.entries(fr)
		.filter(([k, v]) => other[k] !== v)
		.flatMap(([, v]) => v.split(/\{\{[^}]+\}\}/).map((f) => f.trim()))
		.filter((f) => f.length >= 8 && !otherTexts.some((t) => t.includes(f)));
	return shown.filter((s) => fragments.some((f) => s.includes(f)));
}

async function switchLanguage(page, code, current) {
	await page.getByRole('group', { name: current['app.language'] }).getByRole('button', { name: code.toUpperCase() }).click();
	await page.waitForFunction((c) => document.documentElement.lang === c, code);
}

// ---- the run ------------------------------------------------------------------------------

const figures = [];
const run = { hostBin, dist, home, hostArgs: ['--dialog-answer-file', answerFile], label: 'flows', initScripts: [PROBE] };
const problems = await runAgainstPageHost(run, async ({ page, problems }) => {
	const dir = outputDir('page-flows');
	await shoot(page, dir, 'menu', problems);

	// The heartbeat of the page with nothing to do: how the browser itself schedules frames.
	await probeStart(page);
	await page.waitForTimeout(3000);
	figures.push(describeBeat('idle menu', await probeStop(page)));

	// 1. Acceptance: one click, a wrong PIN first, both PIN prompts answered; the progress line
	// changes, and the result shows the service's warnings (one with a label, one with its own text).
	await sim('POST', '/sim/injections', {
		operation: 'generateCertificate',
		kind: 'warnings',
		details: [
			{ code: 'ANTI_PATTERN_WARNING_THRESHOLD_EXCEEDED', message: 'anti-pattern threshold exceeded', parameters: [] },
			{ code: 'SIM_OTHER_WARNING', message: 'Certificat de test : usage limité', parameters: [] }
		]
	});
	await chooseEnvironment(page, 'acceptance');
	await requestForm(page);
	const trace = await traceStart(page);
	await probeStart(page);
	await page.locator('#vlm-submit').click();
	assert.equal(await page.locator('#vlm-replace-warning').count(), 0, 'no confirmation in acceptance');
	await page.locator('#vlm-pin').waitFor({ timeout: 60000 });
	assert.equal(await page.evaluate(() => document.activeElement?.id), 'vlm-pin');
	assert.equal(await page.locator('#vlm-pin-wrong').count(), 0, 'no tries line on the first prompt');
	await page.fill('#vlm-pin', '0000');
	await page.locator('#vlm-pin').press('Enter');
	await page.locator('#vlm-pin-wrong').waitFor({ timeout: 30000 });
	assert.equal(await text(page.locator('#vlm-pin-wrong')), fill(fr['pin.wrong'], { count: 2 }));
	assert.equal(await page.inputValue('#vlm-pin'), '', 'the new prompt starts empty');
	await page.fill('#vlm-pin', PIN);
	await page.locator('#vlm-pin-submit').click();
	await answerPins(page);
	const acceptanceBeat = await probeStop(page);
	await traceStop(trace);
	const acceptanceP12 = await expectIssued(page, 'acceptance');
	const expectedSteps = [
		'reading_card',
		'fetching_qualities',
		'generating_contract',
		'generating_keys',
		'submitting_csr',
		'fetching_certificate',
		'etk_start',
		'etk_complete',
		'building_p12',
		'done'
	].map((s) => fr[`progress.${s}`]);
	const seen = acceptanceBeat.progress;
	assert.ok(seen.length >= 3, `the progress line changed: ${seen.join(' | ')}`);
	assert.equal(seen[0], expectedSteps[0]);
	let at = -1;
	for (const s of seen) {
		const i = expectedSteps.indexOf(s);
		assert.ok(i > at, `progress in order: ${seen.join(' | ')}`);
		at = i;
	}
	const warnings = await page.locator('#vlm-result .warning-line').allTextContents();
	assert.deepEqual(
		warnings.map((w) => w.trim()),
		[fr['mycarenet.certWarn.antiPattern'], 'Certificat de test : usage limité']
	);
	await shoot(page, dir, 'request-issued', problems, '#vlm-result');
	figures.push(describeBeat('acceptance request, submit to result', acceptanceBeat));
	console.log(`progress seen: ${seen.join(' | ')}`);

	// 2. Production: the first click arms, the second sends; the service asks for the ETK's
	// activation, which the result offers.
	await sim('POST', '/sim/settings', { toBeActivated: true });
	await chooseEnvironment(page, 'production');
	await requestForm(page);
	await page.locator('#vlm-submit').click();
	await page.locator('#vlm-replace-warning').waitFor();
	assert.equal(await text(page.locator('#vlm-submit')), fr['request.confirm']);
	assert.equal(await page.locator('#vlm-progress').count(), 0, 'the first click sends nothing');
	await probeStart(page);
	await page.locator('#vlm-submit').click();
	await page.locator('#vlm-pin').waitFor({ timeout: 60000 });
	await shoot(page, dir, 'request-pin', problems);
	await answerPins(page);
	const productionBeat = await probeStop(page);
	const productionP12 = await expectIssued(page, 'production');
	await page.locator('#vlm-result-etk').waitFor();
	await shoot(page, dir, 'request-issued-etk', problems, '#vlm-result-etk');
	figures.push(describeBeat('production request, confirm to result (screenshots under way)', productionBeat));
	await sim('POST', '/sim/settings', { toBeActivated: false });
	// "Activate now" in the result activates the new keystore's ETK at once.
	const waiting = (await simCertificates()).filter((c) => c.etk.status === 'WAIT_FOR_ACTIVATION');
	assert.equal(waiting.length, 1, 'only the production request waits for its ETK');
	const productionKeyId = waiting[0].public_key_identifier;
	await page.locator('#vlm-result-etk-activate').click();
	await page.locator('#vlm-result-etk').getByText(fr['result.etkDone']).waitFor({ timeout: 60000 });
	assert.equal(await page.locator('#vlm-result-etk-activate').count(), 0, 'no activation button once done');
	assert.equal(await etkStatusAt(productionKeyId), 'VALID_ACTIVE');

	// 3. Escape cancels the PIN prompt: the dialog closes and the PIN-cancelled message shows; a
	// language switch redraws every text, the message included.
	await requestForm(page);
	await page.locator('#vlm-submit').click();
	await page.locator('#vlm-submit').click();
	await page.locator('#vlm-pin').waitFor({ timeout: 60000 });
	await page.locator('#vlm-pin').press('Escape');
	assert.equal(await page.locator('#vlm-pin').count(), 0, 'Escape closes the dialog at once');
	const alert = page.getByRole('alert');
	await alert.waitFor({ timeout: 30000 });
	assert.equal(await text(alert.locator('p').first()), fr['mycarenet.certErr.pinTimeout']);
	await shoot(page, dir, 'request-cancelled', problems, '[role=alert]');
	for (const [code, table, from] of [
		['nl', nl, fr],
		['de', de, nl]
	]) {
		await switchLanguage(page, code, from);
		assert.equal(await text(alert.locator('p').first()), table['mycarenet.certErr.pinTimeout']);
		const left = await leftoverFrench(page, table);
		assert.deepEqual(left, [], `French texts left after the switch to ${code}`);
		await shoot(page, dir, `request-cancelled-${code}`, problems, '[role=alert]');
	}
	await switchLanguage(page, 'fr', de);

	// 4. Manual validation: two requests end pending, each with its reason and its keystore.
	await sim('POST', '/sim/settings', { manualValidation: true });
	await chooseEnvironment(page, 'acceptance');
	const pendingPaths = [];
	for (const round of [1, 2]) {
		await requestForm(page);
		await page.locator('#vlm-submit').click();
		await answerPins(page);
		await page.locator('#vlm-pending').waitFor();
		const pendingBox = page.locator('#vlm-pending');
		assert.equal(await text(pendingBox.locator('p.bold')), fr['result.pendingTitle']);
		await pendingBox.getByText(fr['pending.manual_validation']).waitFor();
		assert.equal(await pendingBox.locator('details').count(), 0, 'no details without a detail');
		const pendingLine = await text(pendingBox.locator('p').last());
		const pendingPath = pendingLine.slice(fill(fr['result.pendingKeystore'], { path: '' }).length);
		assert.ok(existsSync(pendingPath) && existsSync(pendingPath + '.pending.json'), `pending keystore and sidecar: ${pendingPath}`);
		pendingPaths.push(pendingPath);
		if (round === 1) await shoot(page, dir, 'request-pending', problems, '#vlm-pending');
	}
	await sim('POST', '/sim/settings', { manualValidation: false });

	await toMenu(page);
	await page
		.locator('#vlm-tile-complete')
		.getByText(fill(fr['menu.pendingBadge'], { count: 2 }))
		.waitFor();

	// 5. Once eHealth approved the first request, it is completed from the pending list; the
	// second is discarded with two clicks.
	{
		await sim('POST', '/sim/approve', {});
		await openTile(page, 'complete');
		const list = page.locator('#vlm-pending-list');
		await list.waitFor();
		assert.equal(await list.locator('li').count(), 2);
		const row = await text(list.locator('li').first().locator('.pending-text span').first());
		assert.ok(
			row.startsWith(`${firstNames} ${lastName} — ${fill(fr['card.ssin'], { ssin })} · ${fr['env.acceptance']} · `),
			`pending entry: ${row}`
		);
		await shoot(page, dir, 'complete-pending-list', problems, '#vlm-pending-list');
		await page.fill('#vlm-ks-pwd', KEYSTORE_PASSWORD);
		const first = list
			.locator('li')
			.filter({ has: page.getByRole('button', { name: acting(fr['keystore.completeShort']) }) })
			.first();
		await first.getByRole('button', { name: acting(fr['keystore.completeShort']) }).click();
		await answerPins(page);
		const completedPath = await expectIssued(page, 'acceptance');
		assert.ok(pendingPaths.includes(completedPath), `the completed keystore is one of the pending ones: ${completedPath}`);
		assert.ok(!existsSync(completedPath + '.pending.json'), 'no sidecar after completion');
		await page.waitForFunction(() => document.querySelectorAll('#vlm-pending-list li').length === 1);
		await shoot(page, dir, 'complete-issued', problems, '#vlm-result');

		{
			const other = pendingPaths.find((p) => p !== completedPath);
			await list.getByRole('button', { name: acting(fr['keystore.discard']) }).click();
			const confirm = list.getByRole('button', { name: acting(fr['keystore.discardConfirm']) });
			await confirm.waitFor();
			assert.ok(existsSync(other), 'the first click discards nothing');
			await confirm.click();
			await list.waitFor({ state: 'detached' });
			assert.ok(!existsSync(other) && !existsSync(other + '.pending.json'), `discarded: ${other}`);
		}
	}

	// 6. The keystore panel: open the production keystore, check its status at eHealth, activate
	// its ETK with two clicks.
	{
		await openTile(page, 'status');
		await chooseFile(page, productionP12);
		await page.fill('#vlm-ks-pwd', KEYSTORE_PASSWORD);
		await page.locator('#vlm-ks-open').click();
		await page.locator('#vlm-ks-complete').waitFor();
		assert.equal(keyIdIn(await text(page.locator('#vlm-ks-complete'))), productionKeyId);
		await etkWaitsAgain(productionKeyId);
		await page.locator('#vlm-ks-status').click();
		const statusBlock = page.locator('#vlm-ks-status-block');
		await statusBlock.waitFor();
		await statusBlock.getByText(fr['mycarenet.certStatus.VALID_ACTIVE'], { exact: false }).first().waitFor();
		assert.equal(await text(page.locator('#vlm-ks-status')), fr['keystore.refreshStatus']);
		await page.locator('#vlm-ks-activate').click();
		await page.locator('#vlm-ks-activation-warning').waitFor();
		assert.equal(await text(page.locator('#vlm-ks-activate')), fr['etk.confirmActivation']);
		await shoot(page, dir, 'keystore-panel', problems, '#vlm-ks-complete');
		await page.locator('#vlm-ks-activate').click();
		await page.locator('#vlm-notice').getByText(fr['etk.activatedOldDisabled']).waitFor();
		assert.equal(await text(page.locator('#vlm-ks-activate')), fr['etk.activated']);
		assert.ok(await page.locator('#vlm-ks-activate').isDisabled(), 'activated stays disabled');
		assert.equal(await etkStatusAt(productionKeyId), 'VALID_ACTIVE');
		// The status shown before says what eHealth now says, without being asked again.
		assert.equal(await text(statusBlock.locator('.status-block p').first()), statusLineOf(fr, 'VALID_ACTIVE', 'VALID_ACTIVE'));
		await shoot(page, dir, 'keystore-panel-activated', problems, '#vlm-ks-complete');
	}

	// 6b. The activate view: a keystore and its password, then two clicks.
	{
		await etkWaitsAgain(productionKeyId);
		await chooseEnvironment(page, 'production');
		await openTile(page, 'activate');
		await chooseFile(page, productionP12);
		await page.fill('#vlm-act-pwd', KEYSTORE_PASSWORD);
		await page.locator('#vlm-activate').click();
		assert.equal(await text(page.locator('#vlm-activate')), fr['etk.confirmActivation']);
		assert.equal(await etkStatusAt(productionKeyId), 'WAIT_FOR_ACTIVATION', 'the first click activates nothing');
		await page.locator('#vlm-activate').click();
		await page.locator('#vlm-activate-done').waitFor({ timeout: 60000 });
		assert.equal(await text(page.locator('#vlm-activate')), fr['etk.activated']);
		assert.equal(await page.inputValue('#vlm-act-pwd'), '', 'the password is emptied');
		await page.locator('#vlm-notice').getByText(fr['etk.activatedOldDisabled']).waitFor();
		assert.equal(await etkStatusAt(productionKeyId), 'VALID_ACTIVE');
		await shoot(page, dir, 'activate-done', problems, '#vlm-activate-done');
	}

	// 7. Renewal in the renew view: the current keystore is chosen, its renewal period checked
	// (not yet, then open once eHealth says so), and the renewal runs with both PIN prompts.
	let renewedP12;
	{
		await chooseEnvironment(page, 'acceptance');
		await openTile(page, 'renew');
		await chooseFile(page, acceptanceP12);
		await page.fill('#vlm-old-pwd', KEYSTORE_PASSWORD);
		await page.locator('#vlm-renew-check').click();
		const info = page.locator('#vlm-renew-info');
		await info.waitFor();
		assert.ok((await text(info.locator('p.bold').first())).startsWith(fr['renew.notYetFrom'].split('{{date}}')[0]), 'not yet renewable');
		const pki = keyIdIn(await text(info));
		assert.ok(pki, `the key identifier shows: ${await text(info)}`);
		await sim('POST', `/sim/certificates/${pki}`, { replaceable: true });
		await page.locator('#vlm-renew-check').click();
		await info.getByText(fr['renew.renewableNow']).waitFor();
		await shoot(page, dir, 'renew-checked', problems, '#vlm-renew-info');
		await readCardOnce(page);
		await page.locator('#vlm-renew-start').click();
		await answerPins(page);
		renewedP12 = await expectIssued(page, 'acceptance');
		assert.notEqual(renewedP12, acceptanceP12, 'the renewal writes a keystore of its own');
		await shoot(page, dir, 'renew-issued', problems, '#vlm-result');
	}

	// 8. Renewal from the keystore panel: an .acc-p12 switches the environment to acceptance.
	{
		await chooseEnvironment(page, 'production');
		await openTile(page, 'status');
		await chooseFile(page, renewedP12);
		await page.fill('#vlm-ks-pwd', KEYSTORE_PASSWORD);
		await page.locator('#vlm-ks-open').click();
		await page.locator('#vlm-ks-complete').waitFor();
		const keyLine = await text(page.locator('#vlm-ks-complete'));
		const pki = keyIdIn(keyLine);
		assert.ok(pki, `the key identifier shows: ${keyLine}`);
		await sim('POST', `/sim/certificates/${pki}`, { replaceable: true });
		await page.locator('#vlm-ks-renew').click();
		await page.getByRole('heading', { level: 1, name: fr['menu.renew.title'] }).waitFor();
		await page
			.locator('header')
			.getByText(fill(fr['env.badge'], { env: fr['env.acceptance'] }))
			.waitFor();
		await page.getByText(fill(fr['file.chosen'], { name: basename(renewedP12) })).waitFor();
		assert.equal(await page.inputValue('#vlm-old-pwd'), KEYSTORE_PASSWORD);
		await readCardOnce(page);
		await page.locator('#vlm-renew-start').click();
		await answerPins(page);
		const again = await expectIssued(page, 'acceptance');
		assert.notEqual(again, renewedP12, 'the renewal writes a keystore of its own');
	}

	// 9. The certificates of the card holder: list them, revoke one with two clicks.
	{
		await etkWaitsAgain(productionKeyId);
		await chooseEnvironment(page, 'production');
		await openTile(page, 'certificates');
		await readCardOnce(page);
		await page.locator('#vlm-list-certificates').click();
		await answerPins(page, '.certificate, #vlm-no-certificates, [role=alert]');
		await page.locator('.certificate').first().waitFor();
		assert.equal(await text(page.locator('#vlm-list-certificates')), fr['revoke.refresh']);

		// A listed certificate whose ETK waits offers its activation with the keystore.
		const etkBoxes = page.locator('.certificate .etk-box');
		assert.equal(await etkBoxes.count(), 1, 'one certificate waits for its ETK');
		const waitingCard = page.locator(`.certificate[data-key-id="${productionKeyId}"]`);
		choose(productionP12);
		await waitingCard.getByRole('button', { name: fr['revoke.chooseP12'] }).click();
		await waitingCard.getByText(fill(fr['file.chosen'], { name: basename(productionP12) })).waitFor();
		const activate = waitingCard.getByRole('button', { name: fr['etk.activate'], exact: true });
		assert.ok(await activate.isDisabled(), 'no activation without the password');
		await waitingCard.getByLabel(fr['revoke.p12Password']).fill(KEYSTORE_PASSWORD);
		await activate.click();
		await waitingCard.getByText(fr['etk.activatedOldDisabled']).waitFor({ timeout: 60000 });
		assert.equal(await etkStatusAt(productionKeyId), 'VALID_ACTIVE');
		assert.equal(await text(waitingCard.locator('.status-block p').first()), statusLineOf(fr, 'VALID_ACTIVE', 'VALID_ACTIVE'));
		await shoot(page, dir, 'certificates-etk-activated', problems, `.certificate[data-key-id="${productionKeyId}"]`);
		const revocable = page.locator('.certificate').filter({ has: page.getByRole('button', { name: acting(fr['revoke.revoke']) }) });
		const target = revocable.first();
		const keyId = await target.getAttribute('data-key-id');
		// The card's button and reason select are named after the certificate they act on.
		const keyLine = fill(fr['cert.keyId'], { id: keyId });
		assert.equal(await page.getByRole('combobox', { name: `${fr['revoke.reason']} ${keyLine}`, exact: true }).count(), 1);
		await page.getByRole('button', { name: `${fr['revoke.revoke']} ${keyLine}`, exact: true }).click();
		const card = page.locator(`.certificate[data-key-id="${keyId}"]`);
		await card.getByText(fr['revoke.warning']).waitFor();
		assert.equal(await page.getByText(fr['revoke.warning']).count(), 1, 'only the armed certificate warns');
		await shoot(page, dir, 'certificates-armed', problems, `.certificate[data-key-id="${keyId}"]`);
		await card.getByRole('button', { name: acting(fr['revoke.confirm']) }).click();
		// An earlier notice may still show: only the revocation's own notice ends the wait.
		await answerPins(page, `#vlm-notice:has-text("${fr['notice.revoked']}"), [role=alert]`);
		await page.locator('#vlm-notice').getByText(fr['notice.revoked']).waitFor();
		await card.getByText(fr['mycarenet.certStatus.REVOKED'], { exact: false }).first().waitFor();
		assert.equal(await card.getByRole('button', { name: acting(fr['revoke.revoke']) }).count(), 0, 'no revoke row once revoked');
		const record = (await simCertificates()).find((c) => c.public_key_identifier === keyId);
		assert.equal(record?.status, 'REVOKED', `revoked at the simulator: ${JSON.stringify(record)}`);
		await shoot(page, dir, 'certificates-revoked', problems, `.certificate[data-key-id="${keyId}"]`);
	}

	// 10. A request whose ETK registration stops after its start (eHealth fails the completion)
	// ends pending; the certificate list shows that ETK's registration under way, in each
	// language.
	{
		await sim('POST', '/sim/injections', { operation: 'completeETKregistration', kind: 'fault' });
		await chooseEnvironment(page, 'acceptance');
		await requestForm(page);
		await page.locator('#vlm-submit').click();
		await answerPins(page);
		const pendingBox = page.locator('#vlm-pending');
		await pendingBox.waitFor();
		await pendingBox.getByText(fr['pending.etk_failed']).waitFor();
		const pendingPath = (await text(pendingBox.locator('p').last())).slice(fill(fr['result.pendingKeystore'], { path: '' }).length);
		const registering = (await simCertificates()).filter((c) => c.etk.status === 'IN_REQUEST');
		assert.equal(registering.length, 1, `one ETK registration under way: ${JSON.stringify(registering)}`);
		const keyId = registering[0].public_key_identifier;

		await openTile(page, 'certificates');
		await readCardOnce(page);
		await page.locator('#vlm-list-certificates').click();
		const card = page.locator(`.certificate[data-key-id="${keyId}"]`);
		await answerPins(page, `.certificate[data-key-id="${keyId}"], [role=alert]`);
		await card.waitFor();
		const statusLine = (t) => statusLineOf(t, 'VALID_ACTIVE', 'IN_REQUEST');
		const shown = card.locator('.status-block p').first();
		assert.equal(await text(shown), statusLine(fr));
		await shoot(page, dir, 'certificates-etk-in-request', problems, `.certificate[data-key-id="${keyId}"]`);
		for (const [code, table, from] of [
			['nl', nl, fr],
			['de', de, nl]
		]) {
			await switchLanguage(page, code, from);
			assert.equal(await text(shown), statusLine(table));
			await shoot(page, dir, `certificates-etk-in-request-${code}`, problems, `.certificate[data-key-id="${keyId}"]`);
		}
		await switchLanguage(page, 'fr', de);

		// Completed from the pending list, its ETK is registered: the list, not asked again, says
		// what eHealth now says of it.
		await openTile(page, 'complete');
		await page.fill('#vlm-ks-pwd', KEYSTORE_PASSWORD);
		await page
			.locator('#vlm-pending-list li')
			.first()
			.getByRole('button', { name: acting(fr['keystore.completeShort']) })
			.click();
		assert.equal(await expectIssued(page, 'acceptance'), pendingPath, 'the request that stopped is the one completed');
		const registered = await etkStatusAt(keyId);
		assert.ok(registered === 'WAIT_FOR_ACTIVATION' || registered === 'VALID_ACTIVE', `registered at the simulator: ${registered}`);
		await openTile(page, 'certificates');
		assert.equal(await text(shown), statusLineOf(fr, 'VALID_ACTIVE', registered));
		await shoot(page, dir, 'certificates-etk-registered', problems, `.certificate[data-key-id="${keyId}"]`);
	}

	console.log(`keystores: ${[acceptanceP12, productionP12, ...pendingPaths].map((p) => basename(p)).join(', ')}`);
	console.log(`screenshots in ${dir}`);
});
console.log(figures.join('\n'));
finish(problems, 'page flows: all checks passed');
