// The records the back end sends and accepts, with the keys of its JSON.

export type Environment = 'production' | 'acceptance';

export type RevocationReason = 'keyCompromise' | 'affiliationChanged' | 'superseded' | 'cessationOfOperation';

export type PinPurpose = 'signature' | 'authentication';

export const progressSteps = [
	'reading_card',
	'fetching_qualities',
	'fetching_certificate_info',
	'generating_contract',
	'generating_keys',
	'submitting_csr',
	'fetching_certificate',
	'etk_start',
	'etk_complete',
	'etk_activate',
	'building_p12',
	'done'
] as const;
export type ProgressStep = (typeof progressSteps)[number];

export const pendingReasons = ['manual_validation', 'not_delivered', 'etk_failed'] as const;
export type PendingReason = (typeof pendingReasons)[number];

/** The error record of a failed command. */
export interface ErrorReply {
	code: string;
	message: string;
	retriesLeft: number | null;
	statusCodes: string[];
}

export interface EidIdentity {
	ssin: string;
	lastName: string;
	firstNames: string;
	middleName?: string | null;
	cardNumber?: string | null;
}

export interface ContactDataDto {
	emailPrivate: string;
	emailGeneral: string | null;
	phonePrivate: string;
	phoneGeneral: string | null;
}

export interface AntiPatternWarning {
	code: string;
	message: string;
	parameter?: string | null;
}

export interface IssuedCertificate {
	p12Path: string;
	p12Base64?: string;
	subject: string;
	notAfter: string;
	publicKeyIdentifier: string;
	etkToBeActivated: boolean;
	warnings?: AntiPatternWarning[];
}

export interface PendingRequest {
	path: string;
	commonName: string;
	ssin: string;
	firstNames: string;
	lastName: string;
	publicKeyIdentifier: string;
	automaticallyValidated?: boolean | null;
	environment: Environment;
	createdAt: string;
}

export type RequestOutcome =
	| { status: 'issued'; certificate: IssuedCertificate }
	| { status: 'pending'; pending: PendingRequest; reason: PendingReason | string; detail: string | null };

export interface KeystoreInfo {
	path: string;
	environment: Environment;
	state: 'pending' | 'issued' | string;
	commonName?: string | null;
	subject?: string | null;
	notBefore?: string | null;
	notAfter?: string | null;
	publicKeyIdentifier: string;
	hasEtk: boolean;
}

export interface CertificateInfo {
	requestedDate?: string | null;
	publicKeyIdentifier: string;
	authenticationCertificateStatus?: string | null;
	etkStatus?: string | null;
	automaticallyValidated?: boolean | null;
	revocable?: boolean;
	replaceable?: boolean;
	replacementPeriodStartDate?: string | null;
	serialNumber?: string | null;
	dn?: string | null;
	issuerDn?: string | null;
	validNotBefore?: string | null;
	validNotAfter?: string | null;
	baseServiceUsages?: string[] | null;
}

/** Payload of "vellum://pin-request". */
export interface PinRequestEvent {
	purpose: PinPurpose | string;
	retriesLeft: number | null;
}

/** Payload of "vellum://progress". */
export interface ProgressEvent {
	step: ProgressStep | string;
}
