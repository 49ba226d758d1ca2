// Whether a certificate that eHealth described can be renewed, as it stands today: eHealth says
// whether it is replaceable now and since when it would be, and that date may well have passed
// by the time it is read (eHealth still says "not replaceable" then, and a revoked or expired
// certificate keeps the start of its period).
import type { CertificateInfo } from './types';

/**
 * "now": renewable now; "from": from the start of its period, still to come; "notYet": not yet,
 * with no date to name; "expired" and "revoked": never again.
 */
export type Renewal = 'now' | 'from' | 'notYet' | 'expired' | 'revoked';

const instant = (text: string | null | undefined) => (text ? new Date(text).getTime() : Number.NaN);

export function renewalOf(info: CertificateInfo, now: number = Date.now()): Renewal {
	if (info.replaceable) return 'now';
	if (info.authenticationCertificateStatus === 'REVOKED') return 'revoked';
	if (info.authenticationCertificateStatus === 'EXPIRED' || instant(info.validNotAfter) <= now) return 'expired';
	const start = info.replacementPeriodStartDate;
	// A text that is no date is shown as it came: nothing says it has passed.
	if (start && !(instant(start) <= now)) return 'from';
	return 'notYet';
}
