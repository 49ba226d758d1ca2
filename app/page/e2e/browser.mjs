// Shared browser plumbing of the page's end-to-end tests: Debian's chromium driven by
// playwright-core (never a downloaded browser), a fresh profile per run, console errors
// collected, screenshots, layout checks and the main-thread heartbeat.
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { basename, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { fr } from './texts.mjs';
import { checkState } from './a11y.mjs';

export const CHROMIUM = process.env.VELLUM_CHROMIUM ?? '/usr/bin/chromium';

export async function launch() {
	if (!existsSync(CHROMIUM)) {
		console.log(`SKIPPED: no browser at ${CHROMIUM} (Debian package chromium)`);
		process.exit(77);
	}
	const profile = mkdtempSync(join(tmpdir(), 'vellum-e2e-profile-'));
	const context = await chromium.launchPersistentContext(profile, {
		executablePath: CHROMIUM,
		headless: true,
		args: [
			'--no-sandbox',
			'--disable-gpu',
			'--disable-background-networking',
			'--disable-component-update',
			'--disable-sync',
			'--no-first-run'
		],
		viewport: { width: 980, height: 800 }
	});
	return {
		context,
		async close() {
			await context.close();
			rmSync(profile, { recursive: true, force: true });
		}
	};
}

/**
 * The browser's first page, watched for console errors, with the given scripts installed before
 * the page's own and French as the language, loaded at `url` up to the menu the page has taken over.
 */
export async function openPage(browser, url, label, initScripts = []) {
	const page = browser.context.pages()[0] ?? (await browser.context.newPage());
	const consoleWatch = watchConsole(page, label);
	for (const content of initScripts) await page.addInitScript({ content });
	await page.addInitScript(() => localStorage.setItem('locale', 'fr'));
	await page.goto(url);
	await page.getByRole('heading', { level: 1, name: fr['menu.title'] }).waitFor();
	// The menu shows before the page's script has taken the document over (built into it): keys
	// pressed before then meet a page without its focus handling.
	await page.waitForFunction(() => !document.documentElement.hasAttribute('data-vlm-boot'));
	return { page, consoleWatch };
}

/** Collects console errors and page errors of a page; `assertNone` fails the run with them. */
export function watchConsole(page, label) {
	const errors = [];
	page.on('console', (msg) => {
		if (msg.type() === 'error') errors.push(`${label}: console error: ${msg.text()}`);
	});
	page.on('pageerror', (err) => errors.push(`${label}: page error: ${err.message}`));
	return {
		errors,
		assertNone() {
			if (errors.length) throw new Error(errors.join('\n'));
		}
	};
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.json': 'application/json' };

/** The page's build folder served on a free port of 127.0.0.1, for runs with the scripted shell. */
export async function serveDist(dist) {
	const server = createServer(async (req, res) => {
		const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
		const file = join(dist, path.endsWith('/') ? path + 'index.html' : path);
		try {
			const body = await readFile(file);
			res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
			res.end(body);
		} catch {
			// The browser's own favicon probe is not a fault of the page.
			res.writeHead(path === '/favicon.ico' ? 204 : 404);
			res.end();
		}
	});
	await new Promise((r) => server.listen(0, '127.0.0.1', r));
	return { url: `http://127.0.0.1:${server.address().port}/`, server };
}

export function outputDir(name) {
	const root = fileURLToPath(new URL('../../../test-output', import.meta.url));
	const dir = join(process.env.VELLUM_TEST_OUTPUT ?? root, name);
	mkdirSync(dir, { recursive: true });
	return dir;
}

/**
 * Elements that stick out of the window sideways, and buttons or inputs whose own text is cut
 * (a text meant to be cut carries an ellipsis and is left alone).
 */
export async function layoutProblems(page) {
	return page.evaluate(() => {
		const problems = [];
		const width = document.documentElement.clientWidth;
		if (document.documentElement.scrollWidth > width + 1)
			problems.push(`page scrolls sideways: ${document.documentElement.scrollWidth} > ${width}`);
		const describe = (el) =>
			`${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}${el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : ''} "${(el.textContent ?? '').trim().slice(0, 40)}"`;
		for (const el of document.querySelectorAll('body *')) {
			const style = getComputedStyle(el);
			if (style.position === 'absolute' && el.classList.contains('sr-only')) continue;
			const rect = el.getBoundingClientRect();
			if (rect.width === 0 || rect.height === 0) continue;
			if (rect.right > width + 1 || rect.left < -1)
				problems.push(`outside the window: ${describe(el)} (${Math.round(rect.left)}..${Math.round(rect.right)})`);
			if ((el.tagName === 'BUTTON' || el.tagName === 'SELECT') && style.textOverflow !== 'ellipsis') {
				if (el.scrollWidth > el.clientWidth + 2) problems.push(`text cut: ${describe(el)} (${el.scrollWidth} > ${el.clientWidth})`);
			}
		}
		// Siblings in a row that cover each other.
		for (const row of document.querySelectorAll('.row, .header-row, .header-side, .dialog-footer')) {
			const kids = [...row.children].filter((k) => !k.classList.contains('sr-only')).map((k) => [k, k.getBoundingClientRect()]);
			for (let i = 0; i < kids.length; i++)
				for (let j = i + 1; j < kids.length; j++) {
					const [a, ra] = kids[i];
					const [b, rb] = kids[j];
					if (ra.width === 0 || rb.width === 0) continue;
					const overlapX = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
					const overlapY = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
					if (overlapX > 1 && overlapY > 1) problems.push(`overlap: ${describe(a)} and ${describe(b)}`);
				}
		}
		return problems;
	});
}

// Control styles whose hover contrast was checked, across the states of one run.
const hoverSeen = new Set();

/**
 * Screenshots in light and dark at the window size, the layout check at the minimum size, and the
 * accessibility checks of the state (axe in the three languages, hover contrast, reflow).
 */
export async function shoot(page, dir, name, problems, focus = null) {
	const show = async () => {
		if (focus)
			await page
				.locator(focus)
				.first()
				.evaluate((el) => el.scrollIntoView({ block: 'center' }));
	};
	for (const scheme of ['light', 'dark']) {
		await page.emulateMedia({ colorScheme: scheme });
		await page.setViewportSize({ width: 980, height: 800 });
		await show();
		await page.screenshot({ path: join(dir, `${name}-${scheme}.png`) });
		for (const p of await layoutProblems(page)) problems.push(`${name} ${scheme} 980x800: ${p}`);
		await page.setViewportSize({ width: 720, height: 560 });
		await show();
		await page.screenshot({ path: join(dir, `${name}-${scheme}-720x560.png`) });
		for (const p of await layoutProblems(page)) problems.push(`${name} ${scheme} 720x560: ${p}`);
		await page.setViewportSize({ width: 980, height: 800 });
		await checkState(page, name, scheme, problems, hoverSeen);
	}
	await page.emulateMedia({ colorScheme: 'light' });
	await page.setViewportSize({ width: 980, height: 800 });
}

/** Installed before the page loads: a requestAnimationFrame heartbeat that can be read out. */
export const HEARTBEAT = `(() => {
	const beat = { running: false, last: 0, longest: 0, frames: 0 };
	window.__vellumHeartbeat = beat;
	const tick = (now) => {
		if (beat.running) {
			if (beat.last) beat.longest = Math.max(beat.longest, now - beat.last);
			beat.frames++;
		}
		beat.last = now;
		requestAnimationFrame(tick);
	};
	requestAnimationFrame(tick);
})();`;

export async function heartbeatStart(page) {
	await page.evaluate(() => Object.assign(window.__vellumHeartbeat, { running: true, longest: 0, frames: 0, last: 0 }));
}

/** The longest gap between two frames while the heartbeat ran, and the frame count. */
export async function heartbeatStop(page) {
	return page.evaluate(() => {
		const beat = window.__vellumHeartbeat;
		beat.running = false;
		return { longestFrameMs: beat.longest, frames: beat.frames };
	});
}

/**
 * Starts page-host on a free port of 127.0.0.1 with the given extra arguments and environment;
 * `url` resolves once it listens, `log` gives what it wrote so far.
 */
export function startPageHost(hostBin, dist, args, env) {
	const host = spawn(hostBin, ['--dist', dist, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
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

/** The page-host binary and the page's build folder, from the command line of a run against page-host. */
export function pageHostCommandLine() {
	const [hostBin, dist] = process.argv.slice(2);
	if (!hostBin || !dist) throw new Error(`usage: ${basename(process.argv[1])} <page-host binary> <page build folder>`);
	return { hostBin, dist };
}

/** A home directory of the run's own, so that the plug-in's keystore directory starts empty. */
export const scratchHome = () => mkdtempSync(join(tmpdir(), 'vellum-e2e-home-'));

/**
 * One browser run against page-host: the host started with `hostArgs` and `home` as HOME, the
 * page opened up to the menu with `initScripts`, then `body({ page, problems })`, and no console
 * error. On a failure the host's log and the problems so far go to standard error; the browser,
 * the host and the home always go. Gives the problems the body found.
 */
export async function runAgainstPageHost({ hostBin, dist, home, hostArgs, label, initScripts }, body) {
	const { host, url, log } = startPageHost(hostBin, dist, hostArgs, { ...process.env, HOME: home });
	const browser = await launch();
	const problems = [];
	try {
		const { page, consoleWatch } = await openPage(browser, await url, label, initScripts);
		await body({ page, problems });
		consoleWatch.assertNone();
	} catch (e) {
		console.error(log());
		console.error(problems.join('\n'));
		throw e;
	} finally {
		await browser.close();
		host.kill('SIGTERM');
		rmSync(home, { recursive: true, force: true });
	}
	return problems;
}

// Ends the script: every problem on standard error and a failing exit, or the summary line.
export function finish(problems, summary) {
	if (problems.length) {
		console.error(problems.join('\n'));
		process.exit(1);
	}
	console.log(summary);
}
