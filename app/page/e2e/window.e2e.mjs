// Smoke test of the real application window (run under a display): WebKitWebDriver starts the
// executable in automation mode, the embedded page loads, a click on the request tile shows
// the card step, and the card read reaches the plug-in and comes back as a shown answer.
//   node e2e/window.e2e.mjs <orvalis-tavrin binary>
import assert from 'node:assert/strict';
import { fr } from './texts.mjs';
import { openWindow } from './webdriver.mjs';

const binary = process.argv[2];
if (!binary) throw new Error('usage: window.e2e.mjs <orvalis-tavrin binary>');

const app = await openWindow(binary);
try {
	assert.equal(await app.call('GET', '/title'), 'Certificats eHealth — Orvalis');
	assert.equal(await app.text(await app.find('h1')), fr['menu.title']);
	await app.click('#vlm-tile-request .tile-button');
	const readButton = await app.find('#vlm-read-card');
	assert.equal((await app.text(readButton)).trim(), fr['card.read']);
	await app.click('#vlm-read-card');
	const answer = await app.find('#vlm-identity, #vlm-card-error');
	const shown = (await app.text(answer)).trim();
	console.log(`the card read reached the plug-in and shows: ${shown}`);
	const card = process.env.VELLUM_E2E_CARD?.split('|');
	if (card) {
		const [ssin, firstNames, lastName] = card;
		assert.equal(
			shown,
			fr['card.identity'].replace('{{firstNames}}', firstNames).replace('{{lastName}}', lastName).replace('{{ssin}}', ssin)
		);
	}
	console.log('window smoke test: passed');
} finally {
	await app.close();
}
