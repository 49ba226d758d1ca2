import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { translations } from '../src/lib/i18n';
import {
	certStatusLabels,
	errorLabels,
	etkStatusLabels,
	pendingReasonLabels,
	progressLabels,
	revokeReasons,
	statusCodeLabels,
	warningLabels
} from '../src/lib/messages';
import { pendingReasons, progressSteps } from '../src/lib/types';

const fr: Record<string, string> = translations.fr;

// The families of the page's texts with the names in each, in the order of the tables.
const families: [string, string[]][] = [
	[
		'mycarenet.certErr',
		[
			'pinIncorrect',
			'pinBlocked',
			'pinTimeout',
			'noReader',
			'noCard',
			'unsupported',
			'updateRequired',
			'transport',
			'noQuality',
			'refused',
			'versionUnreachable',
			'severalCards',
			'card',
			'notYetDelivered',
			'notYetRenewable',
			'noLongerRenewable',
			'otherHolder',
			'wrongPassword',
			'antiPatternBlocked',
			'generic',
			'keystoreCompleted'
		]
	],
	['mycarenet.certWarn', ['antiPattern', 'concurrentCertificates']],
	['mycarenet.certStatus', ['IN_PROGRESS', 'VALID_ACTIVE', 'REFUSED', 'REVOKED', 'EXPIRED']],
	['mycarenet.etkStatus', ['NOT_REQUESTED', 'IN_REQUEST', 'WAIT_FOR_ACTIVATION', 'VALID_ACTIVE', 'REVOKED', 'EXPIRED']],
	['mycarenet.revokeReason', ['superseded', 'keyCompromise', 'affiliationChanged', 'cessationOfOperation']],
	['app', ['title', 'language', 'footer', 'close']],
	['env', ['badge', 'production', 'acceptance', 'label', 'option.production', 'option.acceptance', 'hint']],
	[
		'menu',
		[
			'title',
			'subtitle',
			'section.newRequest',
			'section.renewal',
			'section.revocation',
			'section.myCertificate',
			'request.title',
			'request.description',
			'request.needs',
			'complete.title',
			'complete.description',
			'complete.needs',
			'renew.title',
			'renew.description',
			'renew.needs',
			'activate.title',
			'activate.description',
			'activate.needs',
			'certificates.title',
			'certificates.description',
			'certificates.needs',
			'status.title',
			'status.description',
			'status.needs',
			'pendingBadge',
			'advanced.show',
			'advanced.hide'
		]
	],
	['card', ['title', 'read', 'identity', 'ssin', 'readers', 'noReader']],
	['contact', ['title', 'email', 'emailPlaceholder', 'phone', 'phoneHint', 'password', 'passwordHint']],
	['cert', ['statusLine', 'manualValidation', 'validity', 'renewableNow', 'renewableFrom', 'notYetRenewable', 'keyId', 'atEhealth']],
	['file', ['chosen']],
	['request', ['step', 'submit', 'confirm', 'replaceWarning']],
	[
		'keystore',
		[
			'introStatus',
			'introComplete',
			'pendingOne',
			'pendingMany',
			'completeShort',
			'discard',
			'discardConfirm',
			'headingStatus',
			'headingComplete',
			'choose',
			'password',
			'open',
			'pendingTitle',
			'pendingExplain',
			'resume',
			'noEtkTitle',
			'noEtkExplain',
			'registerEtk',
			'completeTitleStatus',
			'completeTitle',
			'nothingToComplete',
			'checkStatus',
			'refreshStatus',
			'renew'
		]
	],
	['etk', ['activate', 'activated', 'activatedOldDisabled', 'confirmActivation', 'activationWarning']],
	['renew', ['currentTitle', 'intro', 'choose', 'password', 'check', 'renewableNow', 'notYetFrom', 'notYet', 'hint', 'start']],
	['activate', ['intro', 'choose', 'submit', 'done']],
	[
		'revoke',
		[
			'listTitle',
			'show',
			'refresh',
			'listHint',
			'none',
			'revocableHint',
			'notDelivered',
			'etkWaiting',
			'chooseP12',
			'p12Password',
			'reason',
			'revoke',
			'confirm',
			'warning'
		]
	],
	[
		'result',
		[
			'pendingTitle',
			'technicalDetails',
			'pendingKeystore',
			'issuedProduction',
			'issuedAcceptance',
			'subject',
			'validUntil',
			'reveal',
			'importHint',
			'etkTitle',
			'etkDone',
			'etkExplain',
			'etkActivateNow'
		]
	],
	['notice', ['issuedProduction', 'revoked']],
	['pin', ['title', 'purposeSignature', 'purposeAuthentication', 'wrong', 'label', 'hint', 'submit', 'cancel']],
	[
		'validation',
		[
			'readCardFirst',
			'contactRequired',
			'emailInvalid',
			'renewFileRequired',
			'renewPasswordRequired',
			'currentP12Required',
			'p12Required',
			'keystoreFileRequired',
			'keystorePasswordRequired'
		]
	],
	['password', ['tooShort', 'nonAscii', 'needsSymbol']],
	['dialog', ['filter', 'renewTitle', 'statusTitle', 'keystoreTitle', 'activationTitle', 'certificateTitle']],
	['progress', [...progressSteps]],
	['pending', [...pendingReasons]]
];
const expectedKeys = families.flatMap(([family, names]) => names.map((name) => `${family}.${name}`));

// Keys whose texts hold placeholders, with their names; every other key holds none.
const placeholderKeys: Record<string, string[]> = {
	'mycarenet.certErr.pinIncorrect': ['count'],
	'mycarenet.certErr.notYetRenewable': ['date'],
	'env.badge': ['env'],
	'menu.pendingBadge': ['count'],
	'card.identity': ['firstNames', 'lastName', 'ssin'],
	'card.ssin': ['ssin'],
	'card.readers': ['readers'],
	'cert.statusLine': ['cert', 'etk'],
	'cert.validity': ['from', 'to'],
	'cert.renewableFrom': ['date'],
	'cert.keyId': ['id'],
	'cert.atEhealth': ['env'],
	'file.chosen': ['name'],
	'keystore.pendingMany': ['count'],
	'keystore.pendingTitle': ['env'],
	'keystore.noEtkTitle': ['env'],
	'keystore.completeTitleStatus': ['env'],
	'keystore.completeTitle': ['env'],
	'renew.notYetFrom': ['date'],
	'revoke.listHint': ['env'],
	'revoke.notDelivered': ['date'],
	'result.pendingKeystore': ['path'],
	'result.subject': ['subject'],
	'result.validUntil': ['date'],
	'pin.wrong': ['count']
};

const placeholders = (text: string) => [...new Set([...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]))].sort();

const families2 = ['mycarenet', ...new Set(families.map(([f]) => f.split('.')[0]!))];

function sourceFiles(dir: string): string[] {
	return readdirSync(dir).flatMap((name) => {
		const path = join(dir, name);
		if (statSync(path).isDirectory()) return name === 'i18n' ? [] : sourceFiles(path);
		return /\.(ts|svelte)$/.test(name) ? [path] : [];
	});
}

describe('translation tables', () => {
	it('hold the 215 keys of the families, in order, in every language', () => {
		expect(expectedKeys).toHaveLength(215);
		for (const [code, table] of Object.entries(translations)) {
			expect(Object.keys(table), code).toEqual(expectedKeys);
		}
	});

	it('have a non-empty text for every key', () => {
		for (const [code, table] of Object.entries(translations)) {
			for (const [key, text] of Object.entries(table)) expect(text.trim(), `${code} ${key}`).not.toBe('');
		}
	});

	it('agree on the placeholders of each key', () => {
		for (const key of expectedKeys) {
			const expected = [...(placeholderKeys[key] ?? [])].sort();
			for (const [code, table] of Object.entries(translations)) {
				expect(placeholders((table as Record<string, string>)[key]!), `${code} ${key}`).toEqual(expected);
			}
		}
	});

	it('name the national register number as each language does', () => {
		expect(translations.fr['card.ssin']).toBe('NISS {{ssin}}');
		expect(translations.nl['card.ssin']).toBe('INSZ {{ssin}}');
		expect(translations.de['card.ssin']).toBe('ENSS {{ssin}}');
		for (const [code, abbreviation] of [
			['fr', 'NISS'],
			['nl', 'INSZ'],
			['de', 'ENSS']
		] as const) {
			expect(translations[code]['card.identity']).toContain(`${abbreviation} {{ssin}}`);
		}
	});

	it('hold every key that the label tables name, with the French text as fallback', () => {
		const tables = [errorLabels, statusCodeLabels, progressLabels, warningLabels, certStatusLabels, etkStatusLabels, pendingReasonLabels];
		const labels = [...tables.flatMap((t) => [...t.values()]), ...revokeReasons];
		for (const label of labels) {
			expect(fr[label.key], label.key).toBeDefined();
			expect(label.fallbackFr).toBe(fr[label.key]);
		}
		for (const step of progressSteps) expect(progressLabels.has(step)).toBe(true);
		for (const reason of pendingReasons) expect(pendingReasonLabels.has(reason)).toBe(true);
		for (const view of ['request', 'complete', 'renew', 'activate', 'certificates', 'status']) {
			for (const part of ['title', 'description', 'needs']) expect(fr[`menu.${view}.${part}`]).toBeDefined();
		}
	});

	it('hold every key written in the page code', () => {
		const src = fileURLToPath(new URL('../src', import.meta.url));
		const literal = new RegExp(`['"\`]((?:${families2.join('|')})\\.[A-Za-z0-9_.]+)['"\`]`, 'g');
		const used = new Set<string>();
		for (const file of sourceFiles(src)) {
			for (const match of readFileSync(file, 'utf8').matchAll(literal)) used.add(match[1]!);
		}
		expect(used.size).toBeGreaterThan(20);
		const missing = [...used].filter((key) => !(key in fr) && !key.endsWith('.'));
		expect(missing).toEqual([]);
	});
});
