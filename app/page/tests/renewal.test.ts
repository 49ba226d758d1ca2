import { describe, expect, test } from 'vitest';
import { renewalOf } from '$lib/renewal';

const now = Date.parse('2026-12-17T12:00:00Z');
const base = { publicKeyIdentifier: 'K', authenticationCertificateStatus: 'VALID_ACTIVE', validNotAfter: '2027-06-01T00:00:00Z' };

describe('renewalOf', () => {
	test.each([
		{ what: 'replaceable', info: { replaceable: true, replacementPeriodStartDate: '2026-12-01T00:00:00Z' }, is: 'now' },
		{ what: 'a start still to come', info: { replaceable: false, replacementPeriodStartDate: '2027-03-01T00:00:00Z' }, is: 'from' },
		{ what: 'a start that has passed', info: { replaceable: false, replacementPeriodStartDate: '2026-12-01T00:00:00Z' }, is: 'notYet' },
		{
			what: 'a start at this very instant',
			info: { replaceable: false, replacementPeriodStartDate: '2026-12-17T12:00:00Z' },
			is: 'notYet'
		},
		{ what: 'no start', info: { replaceable: false, replacementPeriodStartDate: null }, is: 'notYet' },
		{ what: 'a start that is no date', info: { replaceable: false, replacementPeriodStartDate: 'bientôt' }, is: 'from' },
		{
			what: 'revoked, with a start still to come',
			info: { authenticationCertificateStatus: 'REVOKED', replaceable: false, replacementPeriodStartDate: '2027-03-01T00:00:00Z' },
			is: 'revoked'
		},
		{
			what: 'expired as eHealth says',
			info: { authenticationCertificateStatus: 'EXPIRED', replaceable: false, replacementPeriodStartDate: '2026-09-10T00:00:00Z' },
			is: 'expired'
		},
		{
			what: 'past its validity, still called active',
			info: { validNotAfter: '2026-12-10T00:00:00Z', replaceable: false, replacementPeriodStartDate: '2026-09-10T00:00:00Z' },
			is: 'expired'
		},
		{ what: 'a validity end that is no date', info: { validNotAfter: '—', replaceable: false }, is: 'notYet' }
	])('$what: $is', ({ info, is }) => {
		expect(renewalOf({ ...base, ...info }, now)).toBe(is);
	});
});
