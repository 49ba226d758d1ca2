import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

const folder = new URL('../src/lib/components/', import.meta.url);
const source = readFileSync(new URL('icons.json', folder));
const css = readFileSync(new URL('icon-font.css', folder), 'utf8');

describe('the icon font', () => {
	it('was made from the icons.json beside it (run scripts/icon-font.py after changing it)', () => {
		const hash = createHash('sha256').update(source).digest('hex');
		expect(css).toContain(`/* icons.json sha256 ${hash} */`);
		expect(css).toMatch(/src: url\(data:font\/woff2;base64,[A-Za-z0-9+/]+=*\) format\('woff2'\);/);
	});

	it('gives each icon its glyph, in the order of icons.json', () => {
		const names = Object.keys(JSON.parse(source.toString()) as Record<string, string>);
		const rules = [...css.matchAll(/\.icon-(\w+)::before \{\n\tcontent: '\\([0-9a-f]+)';\n\}/g)].map((m) => [
			m[1],
			parseInt(m[2] ?? '', 16)
		]);
		expect(rules).toEqual(names.map((name, index) => [name, 0xe000 + index]));
	});
});
