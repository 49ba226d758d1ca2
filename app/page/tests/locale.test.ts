import { afterEach, describe, expect, it } from 'vitest';
import { environmentName, fileBaseName, formatDate } from '../src/lib/format';
import { currentDateLocale, currentLocale, initialLocale, setLocale, translate, translateWith } from '../src/lib/locale.svelte';

const refuse = () => {
	throw new Error('SecurityError');
};

describe('initialLocale', () => {
	const cases: { name: string; stored: () => string | null; browser: () => string | undefined; expected: string }[] = [
		{ name: 'stored and supported', stored: () => 'de', browser: () => 'nl-BE', expected: 'de' },
		{ name: 'stored "en" with an nl-BE browser', stored: () => 'en', browser: () => 'nl-BE', expected: 'nl' },
		{ name: 'en-US with nothing stored', stored: () => null, browser: () => 'en-US', expected: 'fr' },
		{ name: 'upper-case browser tag', stored: () => null, browser: () => 'DE-be', expected: 'de' },
		{ name: 'storage refused', stored: refuse, browser: () => 'nl', expected: 'nl' },
		{ name: 'no browser tag', stored: () => null, browser: () => undefined, expected: 'fr' },
		{ name: 'stored code in another case', stored: () => 'NL', browser: () => undefined, expected: 'fr' }
	];
	for (const c of cases) {
		it(c.name, () => expect(initialLocale({ storedLocale: c.stored, browserLanguage: c.browser })).toBe(c.expected));
	}
});

describe('setLocale', () => {
	afterEach(() => setLocale('fr', undefined));

	it('switches, stores the code and ignores a refusing storage', () => {
		const written: [string, string][] = [];
		setLocale('nl', { setItem: (k, v) => void written.push([k, v]) });
		expect(currentLocale()).toBe('nl');
		expect(currentDateLocale()).toBe('nl-BE');
		expect(written).toEqual([['locale', 'nl']]);
		setLocale('de', { setItem: refuse });
		expect(currentLocale()).toBe('de');
	});

	it('switches when the web view refuses even access to its storage', () => {
		const own = Object.getOwnPropertyDescriptor(globalThis, 'localStorage');
		Object.defineProperty(globalThis, 'localStorage', { configurable: true, get: refuse });
		try {
			expect(() => setLocale('de')).not.toThrow();
			expect(currentLocale()).toBe('de');
		} finally {
			if (own) Object.defineProperty(globalThis, 'localStorage', own);
			else delete (globalThis as { localStorage?: unknown }).localStorage;
		}
	});

	it('ignores an unsupported code', () => {
		const written: unknown[] = [];
		setLocale('nl', undefined);
		setLocale('en', { setItem: (k, v) => void written.push([k, v]) });
		expect(currentLocale()).toBe('nl');
		expect(written).toEqual([]);
	});
});

describe('translate', () => {
	const tables = {
		fr: { 'a.both': 'fr both', 'a.frOnly': 'fr only {{count}}', 'a.vars': '{{x}}-{{y_2}}-{{ z }}-{x}' },
		nl: { 'a.both': 'nl both' },
		de: {}
	};
	const cases: { name: string; code: string; key: string; vars?: Record<string, unknown>; fallback?: string; expected: string }[] = [
		{ name: 'own language', code: 'nl', key: 'a.both', expected: 'nl both' },
		{ name: 'missing in Dutch falls back to French', code: 'nl', key: 'a.frOnly', vars: { count: 3 }, expected: 'fr only 3' },
		{ name: 'missing everywhere uses the fallback', code: 'de', key: 'a.none', fallback: 'given', expected: 'given' },
		{ name: 'missing everywhere without fallback shows the key', code: 'de', key: 'a.none', expected: 'a.none' },
		{ name: 'a missing value keeps the placeholder', code: 'fr', key: 'a.frOnly', expected: 'fr only {{count}}' },
		{ name: 'a null value keeps the placeholder', code: 'fr', key: 'a.frOnly', vars: { count: null }, expected: 'fr only {{count}}' },
		{ name: 'zero is a value', code: 'fr', key: 'a.frOnly', vars: { count: 0 }, expected: 'fr only 0' },
		{
			name: 'only names of letters, digits, underscores',
			code: 'fr',
			key: 'a.vars',
			vars: { x: 1, y_2: 'b', z: 'no' },
			expected: '1-b-{{ z }}-{x}'
		},
		{ name: 'no lookup through the prototype', code: 'fr', key: 'a.frOnly', vars: { count: 1, constructor: 1 }, expected: 'fr only 1' },
		{ name: 'a prototype name is no key', code: 'fr', key: 'constructor', expected: 'constructor' }
	];
	for (const c of cases) {
		it(c.name, () => expect(translateWith(tables, c.code, c.key, c.vars, c.fallback)).toBe(c.expected));
	}

	it('follows the language in use', () => {
		setLocale('de', undefined);
		expect(translate('env.badge', { env: environmentName('acceptance') })).toBe('Umgebung: Abnahme (Test)');
		setLocale('fr', undefined);
		expect(translate('env.badge', { env: environmentName('production') })).toBe('Environnement : production');
	});
});

describe('formatDate', () => {
	afterEach(() => setLocale('fr', undefined));
	// The test run sets TZ=Europe/Brussels.
	const cases: { name: string; code: string; text: string | null | undefined; expected: string }[] = [
		{ name: 'empty', code: 'fr', text: '', expected: '—' },
		{ name: 'missing', code: 'fr', text: undefined, expected: '—' },
		{ name: 'no date', code: 'fr', text: 'pas une date', expected: 'pas une date' },
		{ name: 'French, local time', code: 'fr', text: '2026-03-01T10:00:00Z', expected: '01/03/2026 11:00:00' },
		{ name: 'Dutch, summer time', code: 'nl', text: '2026-07-01T10:00:00Z', expected: '1/7/2026, 12:00:00' },
		{ name: 'German', code: 'de', text: '2026-03-01T10:00:00Z', expected: '1.3.2026, 11:00:00' }
	];
	for (const c of cases) {
		it(c.name, () => {
			setLocale(c.code, undefined);
			expect(formatDate(c.text).replace(/\u202f/g, ' ')).toBe(c.expected);
		});
	}
});

describe('fileBaseName', () => {
	const cases: [string, string][] = [
		['/home/ana/ehealth/keystore/ANA 20260301-101500.p12', 'ANA 20260301-101500.p12'],
		['C:\\Users\\ana\\ehealth\\keystore\\ana.p12', 'C:\\Users\\ana\\ehealth\\keystore\\ana.p12'],
		['ana.acc-p12', 'ana.acc-p12'],
		['/dir/', ''],
		['', '']
	];
	for (const [path, expected] of cases) it(JSON.stringify(path), () => expect(fileBaseName(path)).toBe(expected));
});
