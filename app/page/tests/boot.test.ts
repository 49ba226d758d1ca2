import { runInNewContext } from 'node:vm';
import { describe, expect, it } from 'vitest';
import bootScript from '../src/boot/first-frame.js?raw';
import { BOOT_ATTRIBUTE, bootDocument } from '../src/boot/document';
import { initialLocale } from '../src/lib/locale.svelte';

interface Boot {
	attribute: string | null;
	frames: (() => void)[];
	started: () => boolean;
	/** The style sheets the script added to the head. */
	styles: string[];
}

// The boot script in a window of its own: its storage, its browser language, its frames.
interface IconFont {
	/** The script's data-icon-font attribute. */
	bytes: string;
	/** The status of a face made from bytes, as the browser leaves it after the constructor. */
	status: 'loaded' | 'loading';
	/** The faces added to the document's font set. */
	added: { family: string; data: number[]; display: string }[];
	/** Ends the load of a face that is still loading. */
	end: (ok: boolean) => void;
}

// A browser that makes font faces from bytes, at once or not.
function iconFont(status: IconFont['status'], bytes = Buffer.from([0x77, 0x4f, 0x46, 0x32, 0xff]).toString('base64')): IconFont {
	return { bytes, status, added: [], end: () => {} };
}

// `fontFace`: whether the browser has FontFace, and whether making a face throws.
function runBoot(
	stored: string | null | Error,
	browser: string | undefined,
	font?: IconFont,
	fontFace: 'works' | 'throws' | 'missing' = 'works'
): Boot {
	let attribute: string | null = null;
	const frames: (() => void)[] = [];
	const styles: string[] = [];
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
			createElement: () => ({ textContent: '' }),
			head: { appendChild: (style: { textContent: string }) => styles.push(style.textContent) },
			currentScript: { getAttribute: (name: string) => (name === 'data-icon-font' && font ? font.bytes : null) },
			fonts: font && {
				add: (face: { family: string; data: Uint8Array; display: string }) =>
					font.added.push({ family: face.family, data: [...face.data], display: face.display })
			}
		},
		FontFace:
			fontFace !== 'missing' &&
			class {
				family: string;
				data: Uint8Array;
				display: string;
				status = font?.status;
				loaded = new Promise((resolve, reject) => {
					if (font) font.end = (ok) => (ok ? resolve(this) : reject(new Error('bad font')));
				});
				constructor(family: string, data: Uint8Array, descriptors: { display: string }) {
					if (fontFace === 'throws') throw new Error('no faces here');
					this.family = family;
					this.data = data;
					this.display = descriptors.display;
				}
			},
		atob,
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
		started: () => started,
		styles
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

	it('takes the icon font out of the style sheet it inlines and gives its bytes to the boot script', () => {
		const face = '@font-face{font-family:vlm-icons;src:url(data:font/woff2;base64,d09GMgAB+/==) format("woff2");font-display:block}';
		const html = bootDocument(rendered, () => `.a{color:red}${face}.b{color:blue}`);
		expect(html).toContain('<script data-icon-font="d09GMgAB+/==">(function');
		expect(html).toContain('<style>.a{color:red}.b{color:blue}</style>');
		expect([...html.matchAll(/<style>([^<]*)<\/style>/g)].filter((m) => m[1]?.includes('@font-face'))).toEqual([]);
		const other = '@font-face{font-family:other;src:url(data:font/woff2;base64,AAAA) format("woff2")}';
		expect(bootDocument(rendered, () => `h1{color:red}${other}`)).toContain(`<script>(function`);
		expect(bootDocument(rendered, () => `h1{color:red}${other}`)).toContain(`<style>h1{color:red}${other}</style>`);
	});

	it('keeps a style sheet it cannot read as a link', () => {
		expect(bootDocument(rendered, () => null)).toContain('<link href="./_app/immutable/assets/bundle.def.css" rel="stylesheet">');
	});
});

describe('the boot script and the icon font', () => {
	it('makes the face from the bytes the build gave it and shows the French menu at once', () => {
		const font = iconFont('loaded');
		const boot = runBoot('fr', undefined, font);
		expect(font.added).toEqual([{ family: 'vlm-icons', data: [0x77, 0x4f, 0x46, 0x32, 0xff], display: 'block' }]);
		expect(boot.attribute).toBe(`${BOOT_ATTRIBUTE}=shown`);
	});

	for (const loads of [true, false]) {
		it(`in French keeps the menu hidden until a face still loading has ${loads ? 'loaded' : 'failed to load'}`, async () => {
			const font = iconFont('loading');
			const boot = runBoot('fr', undefined, font);
			expect(boot.attribute).toBe(`${BOOT_ATTRIBUTE}=hidden`);
			await settle();
			expect(boot.attribute).toBe(`${BOOT_ATTRIBUTE}=hidden`);
			font.end(loads);
			await settle();
			expect(boot.attribute).toBe(`${BOOT_ATTRIBUTE}=shown`);
		});
	}

	it('in Dutch or German adds the face too, and the page draws itself first', () => {
		const font = iconFont('loading');
		expect(runBoot('nl', undefined, font).attribute).toBe(`${BOOT_ATTRIBUTE}=hidden`);
		expect(font.added.map((f) => f.family)).toEqual(['vlm-icons']);
	});

	it('without bytes, or with bytes that are not base64, shows the French menu and makes no face', () => {
		const none = runBoot('fr', undefined);
		expect(none.attribute).toBe(`${BOOT_ATTRIBUTE}=shown`);
		expect(none.styles).toEqual([]);
		const font = iconFont('loaded', '%%%');
		const bad = runBoot('fr', undefined, font);
		expect(bad.attribute).toBe(`${BOOT_ATTRIBUTE}=shown`);
		expect(font.added).toEqual([]);
		expect(bad.styles).toEqual([]);
		expect(runBoot('fr', undefined, iconFont('loaded', '%%%'), 'missing').styles).toEqual([]);
	});

	for (const fontFace of ['missing', 'throws'] as const) {
		it(`in a browser whose FontFace ${fontFace === 'missing' ? 'is missing' : 'throws'}, declares the face as the style sheet did`, () => {
			const font = iconFont('loaded', 'd09GMgAB+/==');
			const boot = runBoot('fr', undefined, font, fontFace);
			expect(boot.attribute).toBe(`${BOOT_ATTRIBUTE}=shown`);
			expect(font.added).toEqual([]);
			expect(boot.styles).toEqual([
				"@font-face{font-family:vlm-icons;src:url(data:font/woff2;base64,d09GMgAB+/==) format('woff2');font-display:block}"
			]);
		});
	}
});
