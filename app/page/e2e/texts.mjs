// The page's own texts, read from its translation tables, so that the tests name what the
// user reads without copying it.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

function table(code) {
	const source = readFileSync(fileURLToPath(new URL(`../src/lib/i18n/${code}.ts`, import.meta.url)), 'utf8');
	const entries = {};
	for (const m of source.matchAll(/^\s*"([^"]+)":\s*("(?:[^"\\]|\\.)*")/gm)) entries[m[1]] = JSON.parse(m[2]);
	return entries;
}

export const fr = table('fr');
export const nl = table('nl');
export const de = table('de');
