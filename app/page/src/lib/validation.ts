// Checks the page makes before it calls a command. Each gives a translation key or a label to
// show through `clientMessage`, or null when the input passes.
import type { TranslationKey } from './i18n';
import { label, type Label } from './messages';

/** The rule of the eHealth Certificate Manager for keystore passwords; the first failure wins. */
export function checkP12Password(text: string | null | undefined): Label | null {
	const password = text ?? '';
	if ([...password].length < 8) return label('password.tooShort');
	if (/[^\x20-\x7e]/.test(password)) return label('password.nonAscii');
	if (!/[\p{Nd}\p{P}\p{S} ]/u.test(password)) return label('password.needsSymbol');
	return null;
}

const ATOM = "[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+";
const DOMAIN_LABEL = '[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?';
const EMAIL = new RegExp(`^${ATOM}(?:\\.${ATOM})*@${DOMAIN_LABEL}(?:\\.${DOMAIN_LABEL})+$`);

export function isValidEmail(text: string | null | undefined): boolean {
	const address = (text ?? '').trim();
	// The length bound also keeps the pattern's work small on hostile input.
	if (address.length < 1 || address.length > 320) return false;
	return EMAIL.test(address);
}

export type RequestFormKind = 'request' | 'renew';

export interface RequestForm {
	identity: unknown;
	contactEmail: string;
	contactPhone: string;
	newP12Password: string;
	renewPath: string;
	renewPassword: string;
}

/** The request and renewal forms' checks, in order. The phone gets no other check. */
export function checkRequestForm(kind: RequestFormKind, form: RequestForm): TranslationKey | Label | null {
	if (form.identity === null || form.identity === undefined) return 'validation.readCardFirst';
	if (form.contactEmail === '' || form.contactPhone === '') return 'validation.contactRequired';
	if (!isValidEmail(form.contactEmail)) return 'validation.emailInvalid';
	const password = checkP12Password(form.newP12Password);
	if (password) return password;
	if (kind === 'renew') {
		if (form.renewPath === '') return 'validation.renewFileRequired';
		if (form.renewPassword === '') return 'validation.renewPasswordRequired';
	}
	return null;
}

/** Opening a keystore in the keystore panel. */
export function checkKeystoreOpen(path: string, password: string): TranslationKey | null {
	if (path === '') return 'validation.keystoreFileRequired';
	if ([...password].length < 4) return 'validation.keystorePasswordRequired';
	return null;
}

/** The renewal-period check of the renew view. */
export function checkCurrentP12(path: string, password: string): TranslationKey | null {
	return path === '' || password === '' ? 'validation.currentP12Required' : null;
}

/** The activate view. */
export function checkP12Chosen(path: string, password: string): TranslationKey | null {
	return path === '' || password === '' ? 'validation.p12Required' : null;
}
