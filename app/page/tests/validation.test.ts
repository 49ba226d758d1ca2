import { describe, expect, it } from 'vitest';
import {
	checkCurrentP12,
	checkKeystoreOpen,
	checkP12Chosen,
	checkP12Password,
	checkRequestForm,
	isValidEmail,
	type RequestForm
} from '../src/lib/validation';

describe('checkP12Password', () => {
	const cases: { name: string; password: string | null | undefined; expected: string | null }[] = [
		{ name: '7 characters breaking every rule', password: 'abcdéfg', expected: 'password.tooShort' },
		{ name: '7 characters', password: 'abc1234', expected: 'password.tooShort' },
		{ name: 'blank', password: '', expected: 'password.tooShort' },
		{ name: 'missing', password: undefined, expected: 'password.tooShort' },
		{ name: 'emoji count as one character each', password: '😀😀😀😀', expected: 'password.tooShort' },
		{ name: '8 letters', password: 'abcdefgh', expected: 'password.needsSymbol' },
		{ name: '8 characters with one accented letter', password: 'abcdéfg1', expected: 'password.nonAscii' },
		{ name: 'a tab', password: 'abcdefg\t', expected: 'password.nonAscii' },
		{ name: 'a line break', password: 'abcdefg\n', expected: 'password.nonAscii' },
		{ name: '8 characters with one blank', password: 'abcd efg', expected: null },
		{ name: 'a digit', password: 'abcdefg1', expected: null },
		{ name: 'punctuation', password: 'abcdefg!', expected: null },
		{ name: 'a symbol', password: 'abcdefg~', expected: null },
		{ name: 'a grave accent', password: 'abcdefg`', expected: null }
	];
	for (const c of cases) it(c.name, () => expect(checkP12Password(c.password)?.key ?? null).toBe(c.expected));
});

describe('isValidEmail', () => {
	const long = (n: number) => `${'a'.repeat(n - '@example.be'.length)}@example.be`;
	const cases: { name: string; address: string; expected: boolean }[] = [
		{ name: 'plain', address: 'ana.peeters@example.be', expected: true },
		{ name: 'surrounded by blanks', address: '  ana@example.be \t', expected: true },
		{ name: 'single-label domain', address: 'ana@localhost', expected: false },
		{ name: '320 characters', address: long(320), expected: true },
		{ name: '321 characters', address: long(321), expected: false },
		{ name: 'special atom characters', address: "o'neil+tag/x=y?z^_{a}|~-#$%&*`!@d-1.example.be", expected: true },
		{ name: 'single-character labels', address: 'a@b.c', expected: true },
		{ name: 'double dot in local part', address: 'ana..p@example.be', expected: false },
		{ name: 'leading dot', address: '.ana@example.be', expected: false },
		{ name: 'label beginning with a hyphen', address: 'ana@-example.be', expected: false },
		{ name: 'label ending with a hyphen', address: 'ana@example-.be', expected: false },
		{ name: 'empty label', address: 'ana@example..be', expected: false },
		{ name: 'blank inside', address: 'ana p@example.be', expected: false },
		{ name: 'two at signs', address: 'ana@p@example.be', expected: false },
		{ name: 'accented letter', address: 'anaïs@example.be', expected: false },
		{ name: 'blank only', address: '   ', expected: false },
		{ name: 'empty', address: '', expected: false }
	];
	for (const c of cases) it(c.name, () => expect(isValidEmail(c.address)).toBe(c.expected));
});

describe('checkRequestForm', () => {
	const valid: RequestForm = {
		identity: { ssin: '1', firstNames: 'Ana', lastName: 'P' },
		contactEmail: 'ana@example.be',
		contactPhone: '+32 2 123 45 67',
		newP12Password: 'abcdefg1',
		renewPath: '/k/a.p12',
		renewPassword: 'old'
	};
	const cases: { name: string; kind: 'request' | 'renew'; form: Partial<RequestForm>; expected: string | null }[] = [
		{ name: 'valid request', kind: 'request', form: {}, expected: null },
		{ name: 'valid renewal', kind: 'renew', form: {}, expected: null },
		{
			name: 'no identity before anything',
			kind: 'renew',
			form: { identity: null, contactEmail: '' },
			expected: 'validation.readCardFirst'
		},
		{ name: 'empty e-mail', kind: 'request', form: { contactEmail: '' }, expected: 'validation.contactRequired' },
		{ name: 'empty phone', kind: 'request', form: { contactPhone: '' }, expected: 'validation.contactRequired' },
		{ name: 'blank e-mail is not empty', kind: 'request', form: { contactEmail: '  ' }, expected: 'validation.emailInvalid' },
		{ name: 'a phone of blanks passes', kind: 'request', form: { contactPhone: ' ' }, expected: null },
		{ name: 'bad password', kind: 'request', form: { newP12Password: 'abcdefgh' }, expected: 'password.needsSymbol' },
		{ name: 'request ignores the renew panel', kind: 'request', form: { renewPath: '', renewPassword: '' }, expected: null },
		{ name: 'renewal without file', kind: 'renew', form: { renewPath: '', renewPassword: '' }, expected: 'validation.renewFileRequired' },
		{ name: 'renewal without password', kind: 'renew', form: { renewPassword: '' }, expected: 'validation.renewPasswordRequired' }
	];
	for (const c of cases) {
		it(c.name, () => {
			const result = checkRequestForm(c.kind, { ...valid, ...c.form });
			expect(result === null || typeof result === 'string' ? result : result.key).toBe(c.expected);
		});
	}
});

describe('panel checks', () => {
	it('keystore panel: file first, then at least 4 characters of password', () => {
		expect(checkKeystoreOpen('', 'long enough')).toBe('validation.keystoreFileRequired');
		expect(checkKeystoreOpen('/k/a.p12', 'abc')).toBe('validation.keystorePasswordRequired');
		expect(checkKeystoreOpen('/k/a.p12', 'abcd')).toBeNull();
	});
	it('renew check and activate view need both file and password', () => {
		expect(checkCurrentP12('/k/a.p12', '')).toBe('validation.currentP12Required');
		expect(checkCurrentP12('', 'x')).toBe('validation.currentP12Required');
		expect(checkCurrentP12('/k/a.p12', 'x')).toBeNull();
		expect(checkP12Chosen('', 'x')).toBe('validation.p12Required');
		expect(checkP12Chosen('/k/a.p12', 'x')).toBeNull();
	});
});
