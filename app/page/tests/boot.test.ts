import { runInNewContext } from 'node:vm';
import { describe, expect, it } from 'vitest';
import bootScript from '../src/boot/first-frame.js?raw';
import { BOOT_ATTRIBUTE, bootDocument } from '../src/boot/document';
import { initialLocale } from '../src/lib/locale.svelte';

interface Boot {
	attribute: string | null;
	frames: (() => void)[];
	started: () => boolean;
}

// The boot script in a window of its own: its storage, its browser language, its frames.
function runBoot(stored: string | null | Error, browser: string | undefined, fonts?: unknown): Boot {
	let attribute: string | null = null;
	const frames: (() => void)[] = [];
	const window: Record<string, unknown> = {};
	runInNewContext(bootScript, {
		window,
		localStorage: {
			getItem: () => {
				if (stored instanceof Error) throw stored;
				return stored;
			}
		},
		navigator: { language: browser },
		document: {
			documentElement: {
				setAttribute: (name: string, value: string) => (attribute = `${name}=${value}`),
				getAttribute: () => attribute?.split('=')[1] ?? null
			},
			addEventListener: () => {},
			fonts
		},
		Element: class {},
		requestAnimationFrame: (run: () => void) => frames.push(run)
	});
	let started = false;
	void (window.__vlmBoot as Promise<unknown>).then(() => (started = true));
	return {
		get attribute() {
			return attribute;
		},
		frames,
		started: () => started
	};
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('the boot script', () => {
	const cases: [string | null | Error, string | undefined][] = [
		[null, undefined],
		[null, 'en-US'],
		[null, 'nl-BE'],
		[null, 'DE-de'],
		['fr', 'nl-BE'],
		['nl', 'fr-BE'],
		['de', undefined],
		['en', 'nl-BE'],
		['en', 'en-GB'],
		[new Error('storage refused'), 'de-BE'],
		[new Error('storage refused'), undefined]
	];
	for (const [stored, browser] of cases) {
		it(`${String(stored)} stored, browser ${String(browser)}: hides exactly what the page will not show in French`, async () => {
			const locale = initialLocale({
				storedLocale: () => {
					if (stored instanceof Error) throw stored;
					return stored;
				},
				browserLanguage: () => browser
			});
			const boot = runBoot(stored, browser);
			await settle();
			if (locale === 'fr') {
				// Shown at once; the page's script waits until the first frame is on screen.
				expect(boot.attribute).toBe(`${BOOT_ATTRIBUTE}=shown`);
				expect(boot.started()).toBe(false);
				boot.frames.shift()?.();
				await settle();
				expect(boot.started()).toBe(false);
				boot.frames.shift()?.();
				await settle();
				expect(boot.started()).toBe(true);
			} else {
				expect(boot.attribute).toBe(`${BOOT_ATTRIBUTE}=hidden`);
				expect(boot.started()).toBe(true);
				expect(boot.frames).toHaveLength(0);
			}
		});
	}
});

describe('bootDocument', () => {
	const rendered = [
		'<!doctype html>',
		'<html lang="fr">',
		'\t<head>',
		'\t\t<meta charset="utf-8" />',
		'\t\t<title>Certificats eHealth — Orvalis</title>',
		'\t\t<link href="./_app/immutable/bundle.abc.js" rel="modulepreload">',
		'\t\t<link href="./_app/immutable/assets/bundle.def.css" rel="stylesheet">',
		'\t</head>',
		'\t<body><h1>Menu principal</h1><script>const element = document.currentScript.parentElement;',
		'import("./_app/immutable/bundle.abc.js").then((app) => app.start(element));</script></body>',
		'</html>'
	].join('\n');

	it('puts the boot script first, inlines the style sheet and starts the script when the boot allows', () => {
		const asked: string[] = [];
		const html = bootDocument(rendered, (href) => (asked.push(href), 'h1{color:red}'));
		expect(asked).toEqual(['./_app/immutable/assets/bundle.def.css']);
		const head = html.slice(0, html.indexOf('</head>'));
		expect(head.indexOf('<script>')).toBeGreaterThan(head.indexOf('<meta charset="utf-8" />'));
		expect(head.indexOf('<script>')).toBeLessThan(head.indexOf('<title>'));
		expect(head).toContain(`<style>html[${BOOT_ATTRIBUTE}='hidden'] body{visibility:hidden}</style>`);
		expect(head).toContain('<style>h1{color:red}</style>');
		expect(html).not.toContain('rel="modulepreload"');
		expect(html).not.toContain('rel="stylesheet"');
		expect(html).not.toContain('\n//');
		expect(html).toContain('window.__vlmBoot.then(() => import("./_app/immutable/bundle.abc.js")).then((app)');
		expect(html).toContain('<body><h1>Menu principal</h1>');
	});

	it('keeps a style sheet it cannot read as a link', () => {
		expect(bootDocument(rendered, () => null)).toContain('<link href="./_app/immutable/assets/bundle.def.css" rel="stylesheet">');
	});
});

describe('the boot script and the icon font', () => {
	// A font set whose load of the icon font ends when the test says.
	function fontSet() {
		const asked: string[] = [];
		let end: (ok: boolean) => void = () => {};
		const fonts = {
			load: (font: string) => {
				asked.push(font);
				return new Promise((resolve, reject) => (end = (ok) => (ok ? resolve([]) : reject(new Error('bad font')))));
			}
		};
		return { fonts, asked, end: (ok: boolean) => end(ok) };
	}

	for (const loads of [true, false]) {
		it(`in French keeps the menu hidden until the icon font has ${loads ? 'loaded' : 'failed to load'}`, async () => {
			const set = fontSet();
			const boot = runBoot('fr', undefined, set.fonts);
			expect(set.asked).toEqual(['1em vlm-icons']);
			expect(boot.attribute).toBe(`${BOOT_ATTRIBUTE}=hidden`);
			await settle();
			expect(boot.attribute).toBe(`${BOOT_ATTRIBUTE}=hidden`);
			set.end(loads);
			await settle();
			expect(boot.attribute).toBe(`${BOOT_ATTRIBUTE}=shown`);
		});
	}

	it('in Dutch or German does not wait for it: the page draws itself first', () => {
		const set = fontSet();
		expect(runBoot('nl', undefined, set.fonts).attribute).toBe(`${BOOT_ATTRIBUTE}=hidden`);
		expect(set.asked).toEqual([]);
	});
});
