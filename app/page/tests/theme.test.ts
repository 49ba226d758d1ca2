// Contrast of the theme's colour pairs, light and dark, read from the style sheet itself: texts
// 4.5:1 against every background they are drawn on (hover colours included), focus outlines 3:1.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

const css = readFileSync(new URL('../src/lib/components/theme.css', import.meta.url), 'utf8');

function variables(block: string | undefined): Map<string, string> {
	return new Map([...(block ?? '').matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m): [string, string] => [m[1]!, m[2]!.trim()]));
}
const light = variables(/:root\s*\{([\s\S]*?)\n\}/.exec(css)?.[1]);
const dark = new Map([...light, ...variables(/prefers-color-scheme: dark\)\s*\{\s*:root\s*\{([\s\S]*?)\n\t\}/.exec(css)?.[1])]);

type Rgba = [number, number, number, number];

function parse(text: string): Rgba {
	const hex = /^#([0-9a-f]{6})$/i.exec(text);
	if (hex) return [0, 2, 4].map((i) => parseInt(hex[1]!.slice(i, i + 2), 16)).concat(1) as Rgba;
	const rgb = /^rgb\((\d+) (\d+) (\d+)(?: \/ ([\d.]+))?\)$/.exec(text);
	if (rgb) return [Number(rgb[1]), Number(rgb[2]), Number(rgb[3]), rgb[4] === undefined ? 1 : Number(rgb[4])];
	throw new Error(`not a colour: ${text}`);
}

/** A colour of the scheme (a variable or a literal), laid over the opaque colours under it. */
function colour(scheme: Map<string, string>, layers: string[]): Rgba {
	const resolve = (name: string) => {
		const value = name.startsWith('--') ? scheme.get(name) : name;
		if (value === undefined) throw new Error(`no colour ${name}`);
		return parse(value);
	};
	let [r, g, b] = resolve(layers[0] ?? '');
	for (const layer of layers.slice(1)) {
		const [lr, lg, lb, a] = resolve(layer);
		[r, g, b] = [lr * a + r * (1 - a), lg * a + g * (1 - a), lb * a + b * (1 - a)];
	}
	return [r, g, b, 1];
}

function luminance([r, g, b]: Rgba): number {
	const lin = (c: number) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
	return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function ratio(a: Rgba, b: Rgba): number {
	const [la, lb] = [luminance(a), luminance(b)];
	return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

// Backgrounds as drawn: a box or badge over the card's surface, a header over the page.
const page = ['--bg'];
const surface = ['--surface'];
const muted = ['--surface-muted'];
const header = ['--bg', '--header-bg'];
const over = (...layer: string[]) => ['--surface', ...layer];

const texts: [string, string, string[][]][] = [
	['page text', '--text', [page, surface, muted, header]],
	['soft text', '--text-soft', [page, surface, muted]],
	['muted text', '--muted', [page, surface, muted, header]],
	['link and current language', '--accent-text', [page, surface, muted]],
	['brand line', '--brand', [header]],
	['primary button', '#ffffff', [['--accent'], ['--accent-hover']]],
	['warning button', '#ffffff', [['--warn-btn'], ['--warn-btn-hover']]],
	['danger button', '#ffffff', [['--danger-btn'], ['--danger-btn-hover']]],
	['danger text', '--danger-text', [surface, muted, over('--warning-bg'), over('--success-bg')]],
	['success text', '--success-text', [surface, over('--warning-bg')]],
	['warning text', '--warn-text', [surface, over('--success-bg'), over('--warning-bg')]],
	['success box', '--success-fg', [over('--success-bg')]],
	['warning box', '--warning-fg', [over('--warning-bg'), ['--bg', '--warning-bg']]],
	['danger box', '--danger-fg', [over('--danger-bg')]],
	['neutral box', '--neutral-fg', [over('--neutral-bg')]],
	['progress box', '--info-fg', [over('--info-bg')]],
	...['indigo', 'amber', 'sky', 'purple', 'rose', 'teal'].flatMap((tone): [string, string, string[][]][] => [
		[`${tone} section title`, `--${tone}-text`, [page, surface]],
		[`${tone} badge`, `--${tone}-badge-fg`, [over(`--${tone}-badge-bg`)]]
	])
];

describe.each([
	['light', light],
	['dark', dark]
])('%s scheme', (_name, scheme) => {
	for (const [name, fg, backgrounds] of texts)
		for (const bg of backgrounds)
			it(`${name} on ${bg.join(' + ')} reaches 4.5:1`, () => {
				expect(ratio(colour(scheme, [fg]), colour(scheme, bg))).toBeGreaterThanOrEqual(4.5);
			});
	for (const bg of [page, surface, muted, header, over('--warning-bg'), over('--success-bg'), over('--danger-bg')])
		it(`focus outline on ${bg.join(' + ')} reaches 3:1`, () => {
			expect(ratio(colour(scheme, ['--focus']), colour(scheme, bg))).toBeGreaterThanOrEqual(3);
		});
});
