// The language in use, its storage and the translation lookup. The current language lives at
// module level so that every component follows a switch at once.
import { translations, type LanguageCode, type TranslationKey, type TranslationTable } from './i18n';

export interface Language {
	code: LanguageCode;
	label: string;
	dateLocale: string;
}

/** Also the order of the language buttons. */
export const languages: readonly Language[] = [
	{ code: 'fr', label: 'Français', dateLocale: 'fr-BE' },
	{ code: 'nl', label: 'Nederlands', dateLocale: 'nl-BE' },
	{ code: 'de', label: 'Deutsch', dateLocale: 'de-BE' }
];

export const LOCALE_STORAGE_KEY = 'locale';

export type Placeholders = Readonly<Record<string, unknown>>;

export function isSupportedLocale(code: unknown): code is LanguageCode {
	return typeof code === 'string' && languages.some((l) => l.code === code);
}

/** Where the first language comes from; the defaults read the web view's own. */
export interface LocaleSources {
	storedLocale(): string | null;
	browserLanguage(): string | undefined;
}

const browserSources: LocaleSources = {
	storedLocale: () => globalThis.localStorage?.getItem(LOCALE_STORAGE_KEY) ?? null,
	browserLanguage: () => globalThis.navigator?.language
};

export function initialLocale(sources: LocaleSources = browserSources): LanguageCode {
	try {
		const stored = sources.storedLocale();
		if (isSupportedLocale(stored)) return stored;
	} catch {
		// Storage may be refused (private mode, policy): fall through to the browser language.
	}
	let tag: string;
	try {
		tag = (sources.browserLanguage() ?? '').slice(0, 2).toLowerCase();
	} catch {
		tag = '';
	}
	return isSupportedLocale(tag) ? tag : 'fr';
}

function applyDocumentLanguage(code: LanguageCode): void {
	if (typeof document !== 'undefined') document.documentElement.lang = code;
}

// The build renders the document in French, whatever the language of the machine it runs on.
const startLocale: LanguageCode = typeof document === 'undefined' ? 'fr' : initialLocale();
let current = $state<LanguageCode>(startLocale);
applyDocumentLanguage(startLocale);

export function currentLocale(): LanguageCode {
	return current;
}

export function currentDateLocale(): string {
	return languages.find((l) => l.code === current)?.dateLocale ?? 'fr-BE';
}

export function setLocale(code: string, storage?: Pick<Storage, 'setItem'>): void {
	if (!isSupportedLocale(code)) return;
	current = code;
	applyDocumentLanguage(code);
	try {
		// Even reaching the web view's storage may be refused, so it is looked up in here.
		(storage ?? globalThis.localStorage)?.setItem(LOCALE_STORAGE_KEY, code);
	} catch {
		// Not being able to remember the choice must not stop the switch.
	}
}

const PLACEHOLDER = /\{\{([A-Za-z0-9_]+)\}\}/g;

export function fillPlaceholders(text: string, vars: Placeholders): string {
	return text.replace(PLACEHOLDER, (written, name: string) => {
		const value = Object.hasOwn(vars, name) ? vars[name] : undefined;
		return value === undefined || value === null ? written : String(value);
	});
}

/** `translate` over explicit tables and language; the page uses `translate`. */
export function translateWith(
	tables: Readonly<Record<string, TranslationTable>>,
	code: string,
	key: string,
	vars: Placeholders = {},
	fallback = ''
): string {
	const own = Object.hasOwn(tables, code) ? tables[code] : undefined;
	const pick = (table: TranslationTable | undefined) => (table && Object.hasOwn(table, key) ? table[key] : undefined);
	const text = pick(own) ?? pick(tables.fr) ?? (fallback !== '' ? fallback : key);
	return fillPlaceholders(text, vars);
}

export function translate(key: TranslationKey, vars: Placeholders = {}, fallback = ''): string {
	return translateWith(translations, current, key, vars, fallback);
}
