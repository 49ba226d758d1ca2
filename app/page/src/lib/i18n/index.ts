import { de } from './de';
import { fr, type TranslationKey } from './fr';
import { nl } from './nl';

export type { TranslationKey } from './fr';

/** A language's table; looked up as a plain record so that a missing key falls through. */
export type TranslationTable = Readonly<Record<string, string | undefined>>;

export const translations = { fr, nl, de } as const satisfies Record<string, TranslationTable>;

export type LanguageCode = keyof typeof translations;

export function isTranslationKey(key: string): key is TranslationKey {
	return Object.hasOwn(fr, key);
}
