// Smoke test of the real application window (run under a display): WebKitWebDriver starts the
// executable in automation mode, the embedded page loads, a click on the request tile shows
// the card step, and the card read reaches the plug-in and comes back as a shown answer.
//   node e2e/window.e2e.mjs <orvalis-tavrin binary>
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import assert from 'node:assert/strict';
import { fr } from './texts.mjs';

const binary = process.argv[2];
if (!binary) throw new Error('usage: window.e2e.mjs <orvalis-tavrin binary>');

const port = await new Promise((resolve) => {
	const s = createServer().listen(0, '127.0.0.1', () => {
		const p = s.address().port;
		s.close(() => resolve(p));
	});
});
let driver;
try {
	driver = spawn('WebKitWebDriver', ['--host=127.0.0.1', `--port=${port}`], { stdio: 'ignore' });
} catch {
	console.log('SKIPPED: WebKitWebDriver is not installed (Debian package webkit2gtk-driver)');
	process.exit(77);
}
driver.on('error', () => {
	console.log('SKIPPED: WebKitWebDriver is not installed (Debian package webkit2gtk-driver)');
	process.exit(77);
});
const base = `http://127.0.0.1:${port}`;
async function call(method, path, body) {
	const r = await fetch(base + path, {
		method,
		headers: { 'content-type': 'application/json' },
		body: body === undefined ? undefined : JSON.stringify(body)
	});
	return (await r.json()).value;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let session;
try {
	for (let i = 0; i < 100; i++) {
		try {
			if ((await fetch(base + '/status')).ok) break;
		} catch {
			/* not up yet */
		}
		await sleep(100);
	}
	const created = await call('POST', '/session', {
		capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } }
	});
	assert.ok(created.sessionId, JSON.stringify(created));
	session = `/session/${created.sessionId}`;
	assert.equal(await call('GET', `${session}/title`), 'Certificats eHealth — Orvalis');

	const find = async (css) => {
		for (let i = 0; i < 100; i++) {
			const found = await call('POST', `${session}/elements`, { using: 'css selector', value: css });
			if (Array.isArray(found) && found.length) return Object.values(found[0])[0];
			await sleep(100);
		}
		throw new Error(`no element ${css}`);
	};
	const text = async (id) => call('GET', `${session}/element/${id}/text`);

	const heading = await find('h1');
	assert.equal(await text(heading), fr['menu.title']);
	await call('POST', `${session}/element/${await find('#vlm-tile-request .tile-button')}/click`, {});
	const readButton = await find('#vlm-read-card');
	assert.equal((await text(readButton)).trim(), fr['card.read']);
	await call('POST', `${session}/element/${readButton}/click`, {});
	const answer = await find('#vlm-identity, #vlm-card-error');
	const shown = (await text(answer)).trim();
	console.log(`the card read reached the plug-in and shows: ${shown}`);
	const card = process.env.VELLUM_E2E_CARD?.split('|');
	if (card) {
		const [ssin, firstNames, lastName] = card;
		assert.equal(shown, fr['card.identity'].replace('{{firstNames}}', firstNames).replace('{{lastName}}', lastName).replace('{{ssin}}', ssin));
	}
	console.log('window smoke test: passed');
} finally {
	if (session) await call('DELETE', session).catch(() => {});
	driver.kill('SIGTERM');
}
