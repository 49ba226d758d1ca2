// The page's state and its side of the contract with the back end: every command call with its
// arguments, the two events, and the page's life from mount to unmount. Views read and change
// the fields directly; every field is reactive.
import { PIN_REQUEST_EVENT, PROGRESS_EVENT, windowShell, type Shell } from './bridge';
import type { TranslationKey } from './i18n';
import { translate } from './locale.svelte';
import type { Label, MessageDescriptor } from './messages';
import type {
	CertificateInfo,
	ContactDataDto,
	EidIdentity,
	Environment,
	IssuedCertificate,
	KeystoreInfo,
	PendingRequest,
	PinRequestEvent,
	ProgressEvent,
	RequestOutcome,
	RevocationReason
} from './types';
import { checkRequestForm, type RequestFormKind } from './validation';

export type View = 'menu' | 'request' | 'complete' | 'status' | 'renew' | 'activate' | 'certificates';

export type DialogTitleKey =
	'dialog.renewTitle' | 'dialog.statusTitle' | 'dialog.keystoreTitle' | 'dialog.activationTitle' | 'dialog.certificateTitle';

export const KEYSTORE_EXTENSIONS = ['p12', 'acc-p12'];
export const TOAST_MS = 8000;
/**
 * How long after arming a confirmation its confirming click is ignored: the second click of a
 * double-click (and a hurried repeat) comes well within it, a deliberate second click after it.
 */
export const CONFIRM_DEAD_MS = 500;

export interface RenewPanel {
	path: string;
	password: string;
	info: CertificateInfo | null;
	checking: boolean;
	error: MessageDescriptor | null;
}

export interface KeystorePanel {
	mode: 'complete' | 'status';
	path: string;
	password: string;
	info: KeystoreInfo | null;
	status: CertificateInfo | null;
	busy: boolean;
	error: MessageDescriptor | null;
	activateArmed: boolean;
	activated: boolean;
}

export interface ActivatePanel {
	path: string;
	password: string;
	armed: boolean;
	running: boolean;
	done: boolean;
	error: MessageDescriptor | null;
}

/** Holds no error: a failed activation of a listed certificate shows in the operation area. */
export interface CertificateEtkPanel {
	pkid: string | null;
	path: string;
	password: string;
	running: boolean;
	done: boolean;
}

/** An issued result carries the environment of the operation that gave it. */
export type OperationResult = IssuedCertificate & { environment: Environment };

export interface Operation {
	running: boolean;
	step: string;
	result: OperationResult | null;
	error: MessageDescriptor | null;
	pending: Extract<RequestOutcome, { status: 'pending' }> | null;
	/** The id of what shows the reply of an operation that has no outcome box: it takes the focus. */
	shownAt: string | null;
}

export interface ResultEtk {
	running: boolean;
	done: boolean;
	error: MessageDescriptor | null;
}

export interface PinRequest {
	purpose: PinRequestEvent['purpose'];
	retriesLeft: number | null;
}

export interface Toast {
	type: 'success';
	key: TranslationKey;
}

export const initialRenewPanel = (): RenewPanel => ({ path: '', password: '', info: null, checking: false, error: null });

export const initialKeystorePanel = (): KeystorePanel => ({
	mode: 'complete',
	path: '',
	password: '',
	info: null,
	status: null,
	busy: false,
	error: null,
	activateArmed: false,
	activated: false
});

export const initialActivatePanel = (): ActivatePanel => ({
	path: '',
	password: '',
	armed: false,
	running: false,
	done: false,
	error: null
});

export const initialCertificateEtkPanel = (): CertificateEtkPanel => ({
	pkid: null,
	path: '',
	password: '',
	running: false,
	done: false
});

/** ETK states that end with the revocation of their certificate: no ETK outlives it. */
const LIVE_ETK_STATES = ['IN_REQUEST', 'WAIT_FOR_ACTIVATION', 'VALID_ACTIVE'];

/** What eHealth says of a certificate once it is revoked. */
function markRevoked(info: CertificateInfo): void {
	info.authenticationCertificateStatus = 'REVOKED';
	info.revocable = false;
	info.replaceable = false;
	if (info.etkStatus && LIVE_ETK_STATES.includes(info.etkStatus)) info.etkStatus = 'REVOKED';
}

const sameKey = (a: string | null | undefined, b: string) => (a ?? '').toUpperCase() === b.toUpperCase();

const knownKeys = (keyIds: (string | null | undefined)[]) => keyIds.filter((k): k is string => !!k);

/**
 * Whether what the page holds under these key identifiers may be of that certificate: one of
 * them is its identifier, or none is known (eHealth left the identifier out).
 */
function mayConcern(keyIds: (string | null | undefined)[], keyId: string): boolean {
	const known = knownKeys(keyIds);
	return known.length === 0 || known.some((k) => sameKey(k, keyId));
}

/** Whether what the page holds under these key identifiers is that certificate's: each known one names it. */
function surelyOf(keyIds: (string | null | undefined)[], keyId: string): boolean {
	const known = knownKeys(keyIds);
	return known.length > 0 && known.every((k) => sameKey(k, keyId));
}

/** What an action that succeeded made of a certificate's ETK at eHealth. */
interface EtkChange {
	keyId: string;
	etkStatus: string;
	/**
	 * The certificate was delivered by the action: a record that did not show it delivered and
	 * active is out of date beyond its ETK.
	 */
	delivered: boolean;
}

const showsDelivered = (info: CertificateInfo) => info.authenticationCertificateStatus === 'VALID_ACTIVE' && !!info.dn;

export const idleOperation = (): Operation => ({ running: false, step: '', result: null, error: null, pending: null, shownAt: null });

export const idleResultEtk = (): ResultEtk => ({ running: false, done: false, error: null });

export interface PageStateOptions {
	shell?: Shell;
	setTimer?: (run: () => void, ms: number) => unknown;
	clearTimer?: (timer: unknown) => void;
}

export class PageState {
	currentView = $state<View>('menu');
	identity = $state<EidIdentity | null>(null);
	cardError = $state<MessageDescriptor | null>(null);
	readers = $state<string[] | null>(null);
	readingCard = $state(false);
	selectedEnvironment = $state<Environment>('production');
	advancedOpen = $state(false);
	contactEmail = $state('');
	contactPhone = $state('');
	newP12Password = $state('');
	requestConfirmArmed = $state(false);
	renewPanel = $state<RenewPanel>(initialRenewPanel());
	keystorePanel = $state<KeystorePanel>(initialKeystorePanel());
	pendingRequests = $state<PendingRequest[]>([]);
	discardArmedPath = $state<string | null>(null);
	activatePanel = $state<ActivatePanel>(initialActivatePanel());
	certificateList = $state<CertificateInfo[] | null>(null);
	revokeReason = $state<RevocationReason>('superseded');
	revokeArmedKeyId = $state<string | null>(null);
	certificateEtkPanel = $state<CertificateEtkPanel>(initialCertificateEtkPanel());
	operation = $state<Operation>(idleOperation());
	pinRequest = $state<PinRequest | null>(null);
	pinInput = $state('');
	pinSending = $state(false);
	resultEtk = $state<ResultEtk>(idleResultEtk());
	toast = $state<Toast | null>(null);
	/** A confirmation was armed less than `CONFIRM_DEAD_MS` ago: confirming clicks are ignored. */
	confirmHeld = $state(false);
	/** What takes the keyboard focus once it is drawn (`focusOn`). */
	focusTarget = $state<{ id: string } | null>(null);

	readonly shell: Shell;
	readonly #setTimer: NonNullable<PageStateOptions['setTimer']>;
	readonly #clearTimer: NonNullable<PageStateOptions['clearTimer']>;
	#toastTimer: unknown = null;
	#confirmTimer: unknown = null;
	#unlisteners: (() => Promise<void>)[] = [];
	#mounted = false;
	/** Key identifiers of the certificates revoked or whose ETK changed so far, in order. */
	#changed: string[] = [];

	constructor(options: PageStateOptions = {}) {
		this.shell = options.shell ?? windowShell;
		this.#setTimer = options.setTimer ?? ((run, ms) => setTimeout(run, ms));
		this.#clearTimer = options.clearTimer ?? ((timer) => clearTimeout(timer as ReturnType<typeof setTimeout>));
	}

	// --- life of the page -------------------------------------------------------------------

	/**
	 * Loads the pending requests, then listens to the PIN requests and then to the progress.
	 * Events sent before their listener is registered are not seen.
	 */
	async mount(): Promise<void> {
		this.#mounted = true;
		await this.reloadPendingRequests();
		await this.#listen<PinRequestEvent>(PIN_REQUEST_EVENT, (payload) => this.onPinRequest(payload));
		await this.#listen<ProgressEvent>(PROGRESS_EVENT, (payload) => this.onProgress(payload));
	}

	/** Removes both listeners and the notice timer; also when the mount has not finished yet. */
	unmount(): void {
		this.#mounted = false;
		for (const remove of this.#unlisteners.splice(0)) void this.#unlisten(remove);
		this.#cancelToastTimer();
		if (this.#confirmTimer !== null) this.#clearTimer(this.#confirmTimer);
		this.#confirmTimer = null;
	}

	async #listen<T>(event: typeof PIN_REQUEST_EVENT | typeof PROGRESS_EVENT, handler: (payload: T) => void) {
		if (!this.#mounted) return;
		let remove: () => Promise<void>;
		try {
			remove = await this.shell.listen<T>(event, handler);
		} catch (error) {
			console.warn(`listen ${event} failed:`, error);
			return;
		}
		// An unmount while the registration was under way must not leave the listener behind.
		if (this.#mounted) this.#unlisteners.push(remove);
		else void this.#unlisten(remove);
	}

	async #unlisten(remove: () => Promise<void>) {
		try {
			await remove();
		} catch (error) {
			console.warn('unlisten failed:', error);
		}
	}

	onPinRequest(payload: PinRequestEvent): void {
		this.pinInput = '';
		this.pinRequest = { purpose: payload?.purpose, retriesLeft: payload?.retriesLeft ?? null };
	}

	onProgress(payload: ProgressEvent): void {
		this.operation.step = payload?.step ?? '';
	}

	// --- page actions shared by several views -----------------------------------------------

	/** Any failure gives an empty list, and no error is shown. */
	async reloadPendingRequests(): Promise<void> {
		try {
			const list = await this.listPendingRequests();
			this.pendingRequests = Array.isArray(list) ? list : [];
		} catch {
			this.pendingRequests = [];
		}
	}

	validateRequestForm(kind: RequestFormKind): TranslationKey | Label | null {
		return checkRequestForm(kind, {
			identity: this.identity,
			contactEmail: this.contactEmail,
			contactPhone: this.contactPhone,
			newP12Password: this.newP12Password,
			renewPath: this.renewPanel.path,
			renewPassword: this.renewPanel.password
		});
	}

	showToast(key: TranslationKey): void {
		this.toast = { type: 'success', key };
		this.#cancelToastTimer();
		this.#toastTimer = this.#setTimer(() => {
			this.#toastTimer = null;
			this.toast = null;
		}, TOAST_MS);
	}

	/**
	 * Hands the focus to the element `id` once it is drawn: the result of an action that has no
	 * outcome box, or that took the control away, or the field a failed check asks for.
	 */
	focusOn(id: string): void {
		this.focusTarget = { id };
	}

	/** Called by every arming click; a later arming starts the dead time again. */
	holdConfirmation(): void {
		this.confirmHeld = true;
		if (this.#confirmTimer !== null) this.#clearTimer(this.#confirmTimer);
		this.#confirmTimer = this.#setTimer(() => {
			this.#confirmTimer = null;
			this.confirmHeld = false;
		}, CONFIRM_DEAD_MS);
	}

	#cancelToastTimer() {
		if (this.#toastTimer !== null) this.#clearTimer(this.#toastTimer);
		this.#toastTimer = null;
	}

	/** The contact data exactly as typed: the back end strips the phone's separators. */
	contact(): ContactDataDto {
		return {
			emailPrivate: this.contactEmail,
			emailGeneral: null,
			phonePrivate: this.contactPhone,
			phoneGeneral: null
		};
	}

	// --- what the page holds of one certificate ----------------------------------------------

	/**
	 * A revocation succeeded: no view may go on showing that certificate as it was. Its entry
	 * in the list shows it revoked; the status of the keystore panel and the renew panel's check
	 * are dropped, to be asked again; a keystore chosen to activate its ETK is let go. The
	 * panels' files, passwords and keystore details stay.
	 */
	certificateRevoked(keyId: string): void {
		this.#changed.push(keyId);
		for (const entry of this.certificateList ?? []) if (sameKey(entry.publicKeyIdentifier, keyId)) markRevoked(entry);
		const panel = this.keystorePanel;
		if (panel.status && mayConcern([panel.status.publicKeyIdentifier, panel.info?.publicKeyIdentifier], keyId)) panel.status = null;
		if (this.renewPanel.info && mayConcern([this.renewPanel.info.publicKeyIdentifier], keyId)) this.renewPanel.info = null;
		if (sameKey(this.certificateEtkPanel.pkid, keyId)) this.certificateEtkPanel = initialCertificateEtkPanel();
	}

	/** An ETK was activated: eHealth now has it active. */
	etkActivated(keyId: string): void {
		this.#etkChanged({ keyId, etkStatus: 'VALID_ACTIVE', delivered: false });
	}

	/**
	 * A keystore was finished (its certificate fetched, its ETK registered): eHealth now has the
	 * ETK waiting for its activation, or active.
	 */
	certificateIssued(certificate: IssuedCertificate): void {
		const etkStatus = certificate.etkToBeActivated ? 'WAIT_FOR_ACTIVATION' : 'VALID_ACTIVE';
		this.#etkChanged({ keyId: certificate.publicKeyIdentifier, etkStatus, delivered: true });
	}

	/**
	 * What the page shows of the certificate takes its new ETK status. What may be of it but
	 * cannot be told so is dropped, to be asked again: a status of unknown key, and the whole list
	 * when its entry showed the certificate undelivered (what eHealth now says of it is not known
	 * here).
	 */
	#etkChanged({ keyId, etkStatus, delivered }: EtkChange): void {
		this.#changed.push(keyId);
		const current = (info: CertificateInfo) => !delivered || showsDelivered(info);
		const entries = (this.certificateList ?? []).filter((e) => sameKey(e.publicKeyIdentifier, keyId));
		if (entries.every(current)) for (const entry of entries) entry.etkStatus = etkStatus;
		else {
			this.certificateList = null;
			this.revokeArmedKeyId = null;
		}
		const panel = this.keystorePanel;
		const update = (info: CertificateInfo, keyIds: (string | null | undefined)[]): CertificateInfo | null => {
			if (surelyOf(keyIds, keyId) && current(info)) info.etkStatus = etkStatus;
			else if (mayConcern(keyIds, keyId)) return null;
			return info;
		};
		if (panel.status) panel.status = update(panel.status, [panel.status.publicKeyIdentifier, panel.info?.publicKeyIdentifier]);
		if (this.renewPanel.info) this.renewPanel.info = update(this.renewPanel.info, [this.renewPanel.info.publicKeyIdentifier]);
	}

	/**
	 * The key identifier of the keystore at `path`, when the page has read it there: in the
	 * keystore panel, or eHealth's status of it in the renew panel.
	 */
	keyIdOfKeystore(path: string): string | null {
		const panel = this.keystorePanel;
		if (panel.info && panel.path === path) return panel.info.publicKeyIdentifier;
		if (this.renewPanel.info && this.renewPanel.path === path) return this.renewPanel.info.publicKeyIdentifier || null;
		return null;
	}

	/** Taken before a status call, for `changedSince` once its answer is there. */
	changeMark(): number {
		return this.#changed.length;
	}

	/**
	 * Whether a certificate that these key identifiers may name was revoked, or its ETK changed,
	 * after the mark: a status asked before then is no longer true and is not shown.
	 */
	changedSince(mark: number, keyIds: (string | null | undefined)[]): boolean {
		return this.#changed.slice(mark).some((keyId) => mayConcern(keyIds, keyId));
	}

	// --- shell operations -------------------------------------------------------------------

	/** The keystore file dialog; "" when the user cancels or the dialog cannot open. */
	async chooseKeystoreFile(titleKey: DialogTitleKey): Promise<string> {
		try {
			return await this.shell.openFile({
				title: translate(titleKey),
				filterName: translate('dialog.filter'),
				extensions: [...KEYSTORE_EXTENSIONS]
			});
		} catch (error) {
			console.warn('open dialog failed:', error);
			return '';
		}
	}

	async revealFile(path: string): Promise<void> {
		try {
			await this.shell.revealItemInDir(path);
		} catch (error) {
			console.warn('revealItemInDir failed:', error);
		}
	}

	// --- the commands of the plug-in, with the arguments the page sends ----------------------

	listReaders(): Promise<string[]> {
		return this.shell.invoke('list_readers');
	}

	readEidIdentity(): Promise<EidIdentity> {
		return this.shell.invoke('read_eid_identity');
	}

	requestCertificate(): Promise<RequestOutcome> {
		return this.shell.invoke('request_certificate', {
			contact: this.contact(),
			environment: this.selectedEnvironment,
			p12Password: this.newP12Password
		});
	}

	renewCertificate(): Promise<RequestOutcome> {
		return this.shell.invoke('renew_certificate', {
			oldP12Path: this.renewPanel.path,
			oldP12Password: this.renewPanel.password,
			contact: this.contact(),
			environment: this.selectedEnvironment,
			p12Password: this.newP12Password
		});
	}

	resumeCertificateRequest(): Promise<RequestOutcome> {
		return this.shell.invoke('resume_certificate_request', {
			keystorePath: this.keystorePanel.path,
			p12Password: this.keystorePanel.password
		});
	}

	listPendingRequests(): Promise<PendingRequest[]> {
		return this.shell.invoke('list_pending_requests');
	}

	discardPendingRequest(entry: Pick<PendingRequest, 'path'>): Promise<void> {
		return this.shell.invoke('discard_pending_request', { keystorePath: entry.path });
	}

	inspectKeystore(): Promise<KeystoreInfo> {
		return this.shell.invoke('inspect_keystore', {
			keystorePath: this.keystorePanel.path,
			p12Password: this.keystorePanel.password
		});
	}

	completeEtk(): Promise<IssuedCertificate> {
		return this.shell.invoke('complete_etk', {
			keystorePath: this.keystorePanel.path,
			p12Password: this.keystorePanel.password
		});
	}

	/** Which file and environment depends on the caller (renew view, keystore panel). */
	certificateStatus(p12Path: string, p12Password: string, environment: Environment): Promise<CertificateInfo> {
		return this.shell.invoke('certificate_status', { p12Path, p12Password, environment });
	}

	listCertificates(): Promise<CertificateInfo[]> {
		return this.shell.invoke('list_certificates', { environment: this.selectedEnvironment });
	}

	/** Four callers, each with its own file, password and environment. */
	activateEtk(p12Path: string, p12Password: string, environment: Environment): Promise<void> {
		return this.shell.invoke('activate_etk', { p12Path, p12Password, environment });
	}

	revokeCertificate(publicKeyIdentifier: string): Promise<void> {
		return this.shell.invoke('revoke_certificate', {
			publicKeyIdentifier,
			reason: this.revokeReason,
			environment: this.selectedEnvironment
		});
	}

	submitPin(): Promise<void> {
		return this.shell.invoke('submit_pin', { pin: this.pinInput });
	}

	cancelPinRequest(): Promise<void> {
		return this.shell.invoke('cancel_pin_request');
	}
}
