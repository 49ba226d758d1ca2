// Message descriptors and the label tables that turn back-end codes into texts. Messages are
// held as keys with their values, never as texts, so that a language switch redraws them.
import { translations, type TranslationKey } from './i18n';
import { translate, type Placeholders } from './locale.svelte';
import { pendingReasons, progressSteps, type ErrorReply } from './types';

export interface MessageDescriptor {
	key: TranslationKey;
	vars: Placeholders;
	/** French text of `key`, shown when no table holds it. */
	fallbackFr: string;
	/** The back end's own text; for page-side messages the same as `fallbackFr`. */
	raw: string;
}

export interface Label {
	key: TranslationKey;
	fallbackFr: string;
}

/** An error label may compute its placeholder values from the error. */
export interface ErrorLabel extends Label {
	vars?: (error: { message: string; retriesLeft: unknown; captured?: string }) => Placeholders;
}

export type LabelTable<L extends Label = Label> = ReadonlyMap<string, L>;

export function label(key: TranslationKey): Label {
	return { key, fallbackFr: translations.fr[key] };
}

function table<L extends Label>(entries: [string, L][]): LabelTable<L> {
	return new Map(entries);
}

const genericLabel = label('mycarenet.certErr.generic');

function errorLabel(key: TranslationKey, vars?: ErrorLabel['vars']): ErrorLabel {
	return vars ? { ...label(key), vars } : label(key);
}

function notYetRenewableDate(message: string): string {
	const at = message.indexOf('before ');
	if (at < 0) return '?';
	const date = message.slice(at + 'before '.length);
	return date === '' ? '?' : date;
}

const pinIncorrect = errorLabel('mycarenet.certErr.pinIncorrect', ({ retriesLeft, captured }) => ({
	count: captured ?? (retriesLeft === null || retriesLeft === undefined ? '?' : retriesLeft)
}));

export const errorLabels: LabelTable<ErrorLabel> = table([
	['pin_incorrect', pinIncorrect],
	['pin_blocked', errorLabel('mycarenet.certErr.pinBlocked')],
	['pin_cancelled', errorLabel('mycarenet.certErr.pinTimeout')],
	['no_reader', errorLabel('mycarenet.certErr.noReader')],
	['no_card', errorLabel('mycarenet.certErr.noCard')],
	['several_cards', errorLabel('mycarenet.certErr.severalCards')],
	['card', errorLabel('mycarenet.certErr.card')],
	['unsupported_platform', errorLabel('mycarenet.certErr.unsupported')],
	['update_required', errorLabel('mycarenet.certErr.updateRequired')],
	['version_unreachable', errorLabel('mycarenet.certErr.versionUnreachable')],
	['no_health_care_quality', errorLabel('mycarenet.certErr.noQuality')],
	['not_yet_delivered', errorLabel('mycarenet.certErr.notYetDelivered')],
	['not_yet_renewable', errorLabel('mycarenet.certErr.notYetRenewable', ({ message }) => ({ date: notYetRenewableDate(message) }))],
	['no_longer_renewable', errorLabel('mycarenet.certErr.noLongerRenewable')],
	['wrong_password', errorLabel('mycarenet.certErr.wrongPassword')],
	['keystore_completed', errorLabel('mycarenet.certErr.keystoreCompleted')],
	['transport', errorLabel('mycarenet.certErr.transport')],
	['protocol', errorLabel('mycarenet.certErr.refused')],
	['status', errorLabel('mycarenet.certErr.refused')]
]);

/** Service status codes that say more than the error's own code. */
export const statusCodeLabels: LabelTable<ErrorLabel> = table([
	['CERT_NOT_YET_DELIVERED', errorLabel('mycarenet.certErr.notYetDelivered')],
	['ANTI_PATTERN_BLOCKING_THRESHOLD_EXCEEDED', errorLabel('mycarenet.certErr.antiPatternBlocked')]
]);

/** Error records whose text says more than their code; tried in order, the first match wins. */
export const errorMessageLabels: readonly { pattern: RegExp; label: ErrorLabel }[] = [
	{ pattern: /certificate is not the card holder's/, label: errorLabel('mycarenet.certErr.otherHolder') }
];

/** For rejections that carry only a text; tried in order, the first match wins. */
export const errorPatterns: readonly { pattern: RegExp; code: string }[] = [
	{ pattern: /incorrect PIN, (\d+) attempt/i, code: 'pin_incorrect' },
	{ pattern: /PIN blocked/i, code: 'pin_blocked' },
	{ pattern: /cancelled or timed out/i, code: 'pin_cancelled' },
	{ pattern: /no smartcard reader/i, code: 'no_reader' },
	{ pattern: /no eID card|no smartcard is present/i, code: 'no_card' },
	{ pattern: /not supported on this platform/i, code: 'unsupported_platform' },
	{ pattern: /transport error/i, code: 'transport' },
	{ pattern: /eHealth status|protocol error|SOAP fault/i, code: 'status' }
];

function keyedTable(prefix: string, codes: readonly string[]): LabelTable {
	return table(codes.map((code) => [code, label(`${prefix}${code}` as TranslationKey)]));
}

export const progressLabels = keyedTable('progress.', progressSteps);

export const warningLabels: LabelTable = table([
	['ANTI_PATTERN_WARNING_THRESHOLD_EXCEEDED', label('mycarenet.certWarn.antiPattern')],
	['CONCURRENT_CERTIFICATE_FOR_ORGANIZATION_WARNING_THRESHOLD', label('mycarenet.certWarn.concurrentCertificates')]
]);

export const certStatusLabels = keyedTable('mycarenet.certStatus.', ['IN_PROGRESS', 'VALID_ACTIVE', 'REFUSED', 'REVOKED', 'EXPIRED']);

export const etkStatusLabels = keyedTable('mycarenet.etkStatus.', [
	'NOT_REQUESTED',
	'IN_REQUEST',
	'WAIT_FOR_ACTIVATION',
	'VALID_ACTIVE',
	'REVOKED',
	'EXPIRED'
]);

/** In the order of the reason select's options. */
export const revokeReasons: readonly ({ value: 'superseded' | 'keyCompromise' | 'affiliationChanged' | 'cessationOfOperation' } & Label)[] =
	(['superseded', 'keyCompromise', 'affiliationChanged', 'cessationOfOperation'] as const).map((value) => ({
		value,
		...label(`mycarenet.revokeReason.${value}`)
	}));

export const pendingReasonLabels = keyedTable('pending.', pendingReasons);

/** The table's text for a code; the code itself when the table has none. */
export function labelText(labels: LabelTable, code: string | null | undefined): string | undefined {
	if (code === null || code === undefined) return undefined;
	const found = labels.get(code);
	return found ? translate(found.key, {}, found.fallbackFr) : code;
}

export function messageText(message: MessageDescriptor): string {
	return translate(message.key, message.vars, message.fallbackFr);
}

function describe(found: ErrorLabel | undefined, raw: string, context: Parameters<NonNullable<ErrorLabel['vars']>>[0]): MessageDescriptor {
	const chosen = found ?? genericLabel;
	const vars = found?.vars ? found.vars(context) : {};
	return { key: chosen.key, vars, fallbackFr: chosen.fallbackFr, raw };
}

function isErrorReply(value: unknown): value is Partial<ErrorReply> & { code: string } {
	return typeof value === 'object' && value !== null && typeof (value as { code?: unknown }).code === 'string';
}

function rejectionText(rejection: unknown): string {
	if (typeof rejection === 'string') return rejection;
	if (typeof rejection === 'object' && rejection !== null) {
		const message = (rejection as { message?: unknown }).message;
		if (message !== undefined && message !== null) return String(message);
	}
	return String(rejection);
}

/** The message for any rejected call: an error record of a command, or the shell's own text. */
export function describeError(rejection: unknown): MessageDescriptor {
	if (isErrorReply(rejection)) {
		const message = rejection.message === undefined || rejection.message === null ? undefined : String(rejection.message);
		const raw = message ?? rejection.code;
		const statusCodes = Array.isArray(rejection.statusCodes) ? rejection.statusCodes : [];
		const byStatus = statusCodes.map((c) => statusCodeLabels.get(String(c))).find((l) => l !== undefined);
		const byMessage = errorMessageLabels.find(({ pattern }) => message !== undefined && pattern.test(message))?.label;
		const found = byStatus ?? byMessage ?? errorLabels.get(rejection.code);
		return describe(found, raw, { message: message ?? '', retriesLeft: rejection.retriesLeft });
	}
	const text = rejectionText(rejection);
	for (const { pattern, code } of errorPatterns) {
		const match = pattern.exec(text);
		if (match) return describe(errorLabels.get(code), text, { message: text, retriesLeft: null, captured: match[1] });
	}
	return describe(undefined, text, { message: text, retriesLeft: null });
}

/** A message made by the page itself: no second line is ever shown for it. */
export function clientMessage(message: TranslationKey | Label): MessageDescriptor {
	const chosen = typeof message === 'string' ? label(message) : message;
	return { key: chosen.key, vars: {}, fallbackFr: chosen.fallbackFr, raw: chosen.fallbackFr };
}

/** A message of the page's own checks (`clientMessage`): it has no back-end text under it. */
export function isPageCheck(message: MessageDescriptor | null | undefined): message is MessageDescriptor {
	return !!message && message.raw === message.fallbackFr;
}
