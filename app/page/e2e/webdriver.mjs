// The real application window through WebKitWebDriver (run under a display): starts the driver,
// opens a session on the executable in automation mode, and finds elements as they appear.
// A missing driver skips the test (exit 77).
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import assert from 'node:assert/strict';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const skip = () => {
	console.log('SKIPPED: WebKitWebDriver is not installed (Debian package webkit2gtk-driver)');
	process.exit(77);
};

/**
 * Starts WebKitWebDriver on a free loopback port and opens a session on `binary`. With `hidden`,
 * the driver and the window run where those folders are empty (a mount namespace of their own).
 */
export async function openWindow(binary, { hidden = [] } = {}) {
	const port = await new Promise((resolve) => {
		const s = createServer().listen(0, '127.0.0.1', () => {
			const p = s.address().port;
			s.close(() => resolve(p));
		});
	});
	let driver;
	try {
		const args = ['--host=127.0.0.1', `--port=${port}`];
		driver = hidden.length
			? spawn(
					'unshare',
					['-m', 'sh', '-c', 'for d; do mount -t tmpfs none "$d" || exit 1; done; exec WebKitWebDriver ' + args.join(' '), 'sh', ...hidden],
					{ stdio: 'ignore' }
				)
			: spawn('WebKitWebDriver', args, { stdio: 'ignore' });
	} catch {
		skip();
	}
	driver.on('error', skip);
	const base = `http://127.0.0.1:${port}`;
	const call = async (method, path, body) => {
		const r = await fetch(base + path, {
			method,
			headers: { 'content-type': 'application/json' },
			body: body === undefined ? undefined : JSON.stringify(body)
		});
		return (await r.json()).value;
	};
	let session;
	const close = async () => {
		if (session) await call('DELETE', session).catch(() => {});
		driver.kill('SIGTERM');
	};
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
	} catch (e) {
		await close();
		throw e;
	}
	const find = async (css) => {
		for (let i = 0; i < 100; i++) {
			const found = await call('POST', `${session}/elements`, { using: 'css selector', value: css });
			if (Array.isArray(found) && found.length) return Object.values(found[0])[0];
			await sleep(100);
		}
		throw new Error(`no element ${css}`);
	};
	return {
		/** A WebDriver call within the session: `path` follows the session's own. */
		call: (method, path, body) => call(method, session + path, body),
		find,
		text: (id) => call('GET', `${session}/element/${id}/text`),
		click: async (css) => call('POST', `${session}/element/${await find(css)}/click`, {}),
		close
	};
}
