// The Debian package as a user gets it (run under a display): CPack builds it from this build,
// Debian's own validators check it, it is unpacked into a scratch root, and the unpacked
// executable starts from there to its painted menu, in a window whose class and icon are those
// of the package's desktop entry.
//   node package.e2e.mjs <cpack> <CPackConfig.cmake>
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';
import assert from 'node:assert/strict';
import { fr, nl, de } from '../page/e2e/texts.mjs';
import { openWindow } from '../page/e2e/webdriver.mjs';

const [cpack, config] = process.argv.slice(2);
if (!config) throw new Error('usage: package.e2e.mjs <cpack> <CPackConfig.cmake>');
const id = 'be.orvalis.tavrin';
const title = 'Certificats eHealth — Orvalis';

// A checker's whole output is shown; its exit status decides.
function check(what, command, args) {
	const r = spawnSync(command, args, { encoding: 'utf8' });
	if (r.error) throw new Error(`${command} is missing (scripts/setup installs it): ${r.error.message}`);
	console.log(`== ${what}: ${[command, ...args].join(' ')} (exit ${r.status})\n${r.stdout}${r.stderr}`);
	assert.equal(r.status, 0, `${what} failed`);
	return r.stdout;
}

// RGBA (colour type 6) or RGB (2) PNG, 8 bits, not interlaced: RFC 2083's filters undone.
function decodePng(bytes) {
	assert.equal(bytes.subarray(0, 8).toString('latin1'), '\x89PNG\r\n\x1a\n');
	let width = 0, height = 0, channels = 0;
	const data = [];
	for (let at = 8; at < bytes.length; ) {
		const length = bytes.readUInt32BE(at);
		const type = bytes.toString('latin1', at + 4, at + 8);
		const body = bytes.subarray(at + 8, at + 8 + length);
		if (type === 'IHDR') {
			width = body.readUInt32BE(0);
			height = body.readUInt32BE(4);
			assert.equal(body[8], 8, 'bit depth');
			assert.ok(body[9] === 6 || body[9] === 2, `colour type ${body[9]}`);
			assert.equal(body[12], 0, 'interlace');
			channels = body[9] === 6 ? 4 : 3;
		} else if (type === 'IDAT') data.push(body);
		at += 12 + length;
	}
	const raw = inflateSync(Buffer.concat(data));
	const stride = width * channels;
	const out = Buffer.alloc(height * stride);
	for (let y = 0; y < height; y++) {
		const filter = raw[y * (stride + 1)];
		for (let x = 0; x < stride; x++) {
			const v = raw[y * (stride + 1) + 1 + x];
			const a = x >= channels ? out[y * stride + x - channels] : 0;
			const b = y > 0 ? out[(y - 1) * stride + x] : 0;
			const c = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
			const p = a + b - c;
			const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
			const predicted = [0, a, b, (a + b) >> 1, paeth][filter];
			assert.ok(predicted !== undefined, `filter ${filter}`);
			out[y * stride + x] = (v + predicted) & 0xff;
		}
	}
	return { width, height, channels, pixels: out };
}

function desktopEntry(text) {
	const entry = {};
	for (const line of text.split('\n')) {
		const m = /^([A-Za-z0-9-]+(?:\[[^\]]+\])?)=(.*)$/.exec(line);
		if (m) entry[m[1]] = m[2];
	}
	return entry;
}

const scratch = mkdtempSync(join(tmpdir(), 'orvalis-package-'));
try {
	execFileSync(cpack, ['--config', config, '-B', join(scratch, 'out')], { stdio: 'inherit' });
	const deb = join(scratch, 'out', 'orvalis-tavrin_0.1.1_amd64.deb');
	assert.ok(existsSync(deb), `no ${deb}`);

	const field = (name) => execFileSync('dpkg-deb', ['-f', deb, name], { encoding: 'utf8' }).trim();
	assert.equal(field('Package'), 'orvalis-tavrin');
	assert.equal(field('Version'), '0.1.1');
	const depends = field('Depends').split(/,\s*/);
	console.log(`Depends: ${depends.join(', ')}\nRecommends: ${field('Recommends')}`);
	assert.ok(depends.includes('pcscd'), 'the PC/SC daemon is a dependency');
	for (const library of ['libpcsclite1', 'libwebkit2gtk-4.1-0', 'libgtk-3-0', 'libssl3', 'libcurl4'])
		assert.ok(depends.some((d) => d.startsWith(library + ' ') || d === library), `${library} from the binary's libraries`);
	for (const d of depends)
		assert.doesNotMatch(d, /-dev\b|-dbg\b|gtest|gmock|xvfb|chromium|nodejs|npm|webkit2gtk-driver|vsmartcard|lintian/, 'a build or test package');
	assert.equal(field('Recommends'), 'libccid');

	check('lintian', 'lintian', ['--fail-on', 'error', '--display-info', deb]);

	const root = join(scratch, 'root');
	execFileSync('dpkg', ['-x', deb, root]);
	const desktopFile = join(root, 'usr/share/applications', `${id}.desktop`);
	const metainfo = join(root, 'usr/share/metainfo', `${id}.metainfo.xml`);
	check('desktop entry', 'desktop-file-validate', [desktopFile]);
	check('AppStream metadata', 'appstreamcli', ['validate', '--no-net', metainfo]);
	for (const doc of ['copyright', 'changelog.gz'])
		assert.ok(existsSync(join(root, 'usr/share/doc/orvalis-tavrin', doc)), doc);
	assert.ok(existsSync(join(root, 'usr/share/man/man1/orvalis-tavrin.1.gz')), 'the manual page');

	const entry = desktopEntry(readFileSync(desktopFile, 'utf8'));
	assert.equal(entry.Name, 'Orvalis Tavrin');
	assert.equal(entry.Exec, 'orvalis-tavrin');
	assert.equal(entry.Icon, id);
	assert.equal(entry.StartupWMClass, id);
	for (const [code, table] of Object.entries({ fr, nl, de }))
		assert.equal(entry[`Comment[${code}]`], table['menu.request.description'], `the ${code} comment is the page's`);
	const appstream = readFileSync(metainfo, 'utf8');
	assert.match(appstream, /<release version="0\.1\.1"/);
	assert.match(appstream, new RegExp(`<launchable type="desktop-id">${id}\\.desktop</launchable>`));

	const icons = {};
	for (const [dir, size] of [['32x32', 32], ['128x128', 128], ['128x128@2', 256], ['256x256', 256]]) {
		const icon = decodePng(readFileSync(join(root, 'usr/share/icons/hicolor', dir, 'apps', `${id}.png`)));
		assert.deepEqual([icon.width, icon.height, icon.channels], [size, size, 4], `the ${dir} icon`);
		icons[dir] = icon;
	}

	// The unpacked executable holds its page and needs neither the build nor the source tree: it
	// names neither, and where a mount namespace can be had it runs with both hidden.
	const binary = join(root, 'usr/bin/orvalis-tavrin');
	const trees = [dirname(resolve(config)), fileURLToPath(new URL('../..', import.meta.url)).replace(/\/$/, '')];
	const image = readFileSync(binary);
	for (const tree of trees) assert.ok(!image.includes(tree), `the executable names ${tree}`);
	const canHide = spawnSync('unshare', ['-m', 'true']).status === 0;
	console.log(canHide ? `hidden while it runs: ${trees.join(', ')}` : 'no mount namespace here: the trees stay visible');
	process.env.HOME = join(scratch, 'home');
	const app = await openWindow(binary, { hidden: canHide ? trees : [] });
	try {
		assert.equal(await app.call('GET', '/title'), title);
		assert.equal(await app.text(await app.find('h1')), fr['menu.title']);
		for (const tile of ['request', 'complete', 'renew', 'activate', 'certificates', 'status'])
			assert.equal((await app.text(await app.find(`#vlm-tile-${tile} .tile-button`))).trim(), fr[`menu.${tile}.title`]);
		// Painted: a shot taken after the page's next frame shows more than a blank surface; the
		// first frames may still be empty, so each try waits for one more frame.
		let shot, colours;
		for (let frame = 0; frame < 100 && !(colours?.size > 16); frame++) {
			await app.call('POST', '/execute/async', {
				script: 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));',
				args: []
			});
			shot = decodePng(Buffer.from(await app.call('GET', '/screenshot'), 'base64'));
			colours = new Set();
			for (let i = 0; i < shot.pixels.length; i += shot.channels) colours.add(shot.pixels.readUIntBE(i, 3));
		}
		console.log(`the menu painted ${shot.width} x ${shot.height} pixels in ${colours.size} colours`);
		assert.ok(shot.width >= 720 && shot.height >= 560 && colours.size > 16, 'a painted menu');

		// The X11 window: its class is the desktop entry's, its icon the entry's 32-pixel icon.
		const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
		const line = tree.split('\n').find((l) => l.includes(`"${title}"`));
		assert.ok(line, `no window "${title}" in\n${tree}`);
		console.log(`window: ${line.trim()}`);
		const xid = line.trim().split(/\s+/)[0];
		const wmClass = execFileSync('xprop', ['-id', xid, 'WM_CLASS'], { encoding: 'utf8' });
		assert.equal(wmClass.trim(), `WM_CLASS(STRING) = "${id}", "${id}"`);
		// xprop draws icons as text unless given a plain list format.
		const netIcon = execFileSync('xprop', ['-id', xid, '-f', '_NET_WM_ICON', '32c', ' = $0+\n', '_NET_WM_ICON'], {
			encoding: 'utf8'
		});
		const values = netIcon.slice(netIcon.indexOf('=') + 1).split(',').map((v) => Number(v.trim()));
		assert.deepEqual(values.slice(0, 2), [32, 32], netIcon.slice(0, 80));
		const argb = values.slice(2, 2 + 32 * 32);
		const expected = [];
		const p = icons['32x32'].pixels;
		for (let i = 0; i < p.length; i += 4) expected.push(((p[i + 3] << 24) | (p[i] << 16) | (p[i + 1] << 8) | p[i + 2]) >>> 0);
		assert.deepEqual(argb, expected, "the window's icon is the desktop entry's 32-pixel icon");
	} finally {
		await app.close();
	}
	console.log('package: built, valid, installs and starts to its menu');
} finally {
	rmSync(scratch, { recursive: true, force: true });
}
