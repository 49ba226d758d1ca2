import { describe, expect, it } from 'vitest';
import { translations } from '../src/lib/i18n';
import { setLocale } from '../src/lib/locale.svelte';
import { clientMessage, describeError, labelText, messageText, progressLabels, warningLabels } from '../src/lib/messages';

const fr: Record<string, string> = translations.fr;
const reply = (code: string, message: string | undefined, extra: Record<string, unknown> = {}) => ({
	code,
	message,
	retriesLeft: null,
	statusCodes: [],
	...extra
});

const OTHER_HOLDER =
	"protocol error: the keystore's certificate is not the card holder's (it names SSIN 79021512345, the card 85073003328): renew it with its holder's card";

describe('describeError', () => {
	const cases: { name: string; rejection: unknown; key: string; vars?: Record<string, unknown>; raw: string }[] = [
		{
			name: 'pin_incorrect with tries left',
			rejection: reply('pin_incorrect', 'incorrect PIN, 2 attempts left', { retriesLeft: 2 }),
			key: 'mycarenet.certErr.pinIncorrect',
			vars: { count: 2 },
			raw: 'incorrect PIN, 2 attempts left'
		},
		{
			name: 'pin_incorrect with null tries',
			rejection: reply('pin_incorrect', 'incorrect PIN'),
			key: 'mycarenet.certErr.pinIncorrect',
			vars: { count: '?' },
			raw: 'incorrect PIN'
		},
		{
			name: 'pin_incorrect with 0 tries',
			rejection: reply('pin_incorrect', 'x', { retriesLeft: 0 }),
			key: 'mycarenet.certErr.pinIncorrect',
			vars: { count: 0 },
			raw: 'x'
		},
		{
			name: 'pin_cancelled',
			rejection: reply('pin_cancelled', 'PIN entry cancelled or timed out'),
			key: 'mycarenet.certErr.pinTimeout',
			raw: 'PIN entry cancelled or timed out'
		},
		{
			name: 'unsupported_platform',
			rejection: reply('unsupported_platform', 'eID card operations are not supported on this platform'),
			key: 'mycarenet.certErr.unsupported',
			raw: 'eID card operations are not supported on this platform'
		},
		{ name: 'no_health_care_quality', rejection: reply('no_health_care_quality', 'q'), key: 'mycarenet.certErr.noQuality', raw: 'q' },
		{
			name: 'protocol is a refusal',
			rejection: reply('protocol', 'protocol error: bad'),
			key: 'mycarenet.certErr.refused',
			raw: 'protocol error: bad'
		},
		{
			name: 'status is a refusal',
			rejection: reply('status', 'eHealth status: NOK', { statusCodes: ['SOME_CODE'] }),
			key: 'mycarenet.certErr.refused',
			raw: 'eHealth status: NOK'
		},
		{
			name: "protocol: another holder's keystore",
			rejection: reply('protocol', OTHER_HOLDER),
			key: 'mycarenet.certErr.otherHolder',
			raw: OTHER_HOLDER
		},
		{ name: 'keystore_completed', rejection: reply('keystore_completed', 'k'), key: 'mycarenet.certErr.keystoreCompleted', raw: 'k' },
		{
			name: 'a status code wins over the code',
			rejection: reply('status', 'eHealth status', { statusCodes: ['UNLABELLED', 'ANTI_PATTERN_BLOCKING_THRESHOLD_EXCEEDED'] }),
			key: 'mycarenet.certErr.antiPatternBlocked',
			raw: 'eHealth status'
		},
		{
			name: 'the first labelled status code wins',
			rejection: reply('status', 's', { statusCodes: ['CERT_NOT_YET_DELIVERED', 'ANTI_PATTERN_BLOCKING_THRESHOLD_EXCEEDED'] }),
			key: 'mycarenet.certErr.notYetDelivered',
			raw: 's'
		},
		{
			name: 'not_yet_renewable takes the date after "before "',
			rejection: reply('not_yet_renewable', 'certificate not yet renewable: not before 2027-01-05T00:00:00Z'),
			key: 'mycarenet.certErr.notYetRenewable',
			vars: { date: '2027-01-05T00:00:00Z' },
			raw: 'certificate not yet renewable: not before 2027-01-05T00:00:00Z'
		},
		{
			name: 'not_yet_renewable without "before "',
			rejection: reply('not_yet_renewable', 'certificate not yet renewable'),
			key: 'mycarenet.certErr.notYetRenewable',
			vars: { date: '?' },
			raw: 'certificate not yet renewable'
		},
		{
			name: 'io is generic with the back end text',
			rejection: reply('io', 'io error: No such file or directory (os error 2)'),
			key: 'mycarenet.certErr.generic',
			raw: 'io error: No such file or directory (os error 2)'
		},
		{ name: 'an unknown code is generic', rejection: reply('brand_new', 'new'), key: 'mycarenet.certErr.generic', raw: 'new' },
		{ name: 'a record without message shows its code', rejection: { code: 'crypto' }, key: 'mycarenet.certErr.generic', raw: 'crypto' },
		{
			name: 'text: incorrect PIN with 2 attempts',
			rejection: 'card: Incorrect PIN, 2 attempts left',
			key: 'mycarenet.certErr.pinIncorrect',
			vars: { count: '2' },
			raw: 'card: Incorrect PIN, 2 attempts left'
		},
		{
			name: 'text: PIN blocked',
			rejection: 'the PIN blocked the card',
			key: 'mycarenet.certErr.pinBlocked',
			raw: 'the PIN blocked the card'
		},
		{
			name: 'text: no reader',
			rejection: 'No smartcard reader found',
			key: 'mycarenet.certErr.noReader',
			raw: 'No smartcard reader found'
		},
		{ name: 'text: no card', rejection: 'no smartcard is present', key: 'mycarenet.certErr.noCard', raw: 'no smartcard is present' },
		{
			name: 'text: transport',
			rejection: new Error('transport error: refused'),
			key: 'mycarenet.certErr.transport',
			raw: 'transport error: refused'
		},
		{ name: 'text: SOAP fault', rejection: 'SOAP fault: env:Server', key: 'mycarenet.certErr.refused', raw: 'SOAP fault: env:Server' },
		{
			name: 'text matching nothing',
			rejection: 'invalid args `environment` for command `request_certificate`',
			key: 'mycarenet.certErr.generic',
			raw: 'invalid args `environment` for command `request_certificate`'
		}
	];
	for (const c of cases) {
		it(c.name, () => {
			const d = describeError(c.rejection);
			expect(d.key).toBe(c.key);
			expect(d.vars).toEqual(c.vars ?? {});
			expect(d.fallbackFr).toBe(fr[c.key]);
			expect(d.raw).toBe(c.raw);
		});
	}

	it('fills the placeholders of the message it describes', () => {
		setLocale('fr', undefined);
		expect(messageText(describeError(reply('pin_incorrect', 'x', { retriesLeft: 2 })))).toBe(
			'Code PIN incorrect — il vous reste 2 essai(s).'
		);
		expect(messageText(describeError(reply('not_yet_renewable', 'no date')))).toBe(
			'Le certificat n’est pas encore renouvelable (période de renouvellement à partir du ?).'
		);
	});

	it("says in each language that a colleague's keystore was refused before anything was sent", () => {
		const shown = (['fr', 'nl', 'de'] as const).map((code) => {
			setLocale(code, undefined);
			return messageText(describeError(reply('protocol', OTHER_HOLDER)));
		});
		setLocale('fr', undefined);
		expect(shown).toEqual([
			'Le certificat de ce fichier n’appartient pas au titulaire de la carte eID insérée, mais à une autre personne. Renouvelez-le avec la carte de cette personne : rien n’a été envoyé à eHealth.',
			'Het certificaat in dit bestand behoort niet toe aan de houder van de ingestoken eID-kaart, maar aan een andere persoon. Vernieuw het met de kaart van die persoon: er werd niets naar eHealth verzonden.',
			'Das Zertifikat in dieser Datei gehört nicht dem Inhaber der eingesteckten eID-Karte, sondern einer anderen Person. Erneuern Sie es mit deren Karte: An eHealth wurde nichts gesendet.'
		]);
	});
});

describe('clientMessage', () => {
	it('gives a page-side message whose raw text equals its fallback', () => {
		for (const message of [
			clientMessage('validation.emailInvalid'),
			clientMessage({ key: 'password.tooShort', fallbackFr: fr['password.tooShort']! })
		]) {
			expect(message.vars).toEqual({});
			expect(message.raw).toBe(message.fallbackFr);
			expect(message.fallbackFr).toBe(fr[message.key]);
		}
	});
});

describe('labelText', () => {
	it('translates known codes and shows unknown ones as they come', () => {
		setLocale('nl', undefined);
		expect(labelText(progressLabels, 'done')).toBe(translations.nl['progress.done']);
		expect(labelText(progressLabels, 'brand_new_step')).toBe('brand_new_step');
		expect(labelText(warningLabels, 'CONCURRENT_CERTIFICATE_FOR_ORGANIZATION_WARNING_THRESHOLD')).toBe(
			translations.nl['mycarenet.certWarn.concurrentCertificates']
		);
		expect(labelText(progressLabels, undefined)).toBeUndefined();
		setLocale('fr', undefined);
	});
});
