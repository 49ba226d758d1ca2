// What the views do: the view switch, the card read, the long operations and their outcome,
// the keystore panel, the certificate list and the PIN dialog. Each works on the page state
// that `MainPage` provides.
import {
	describeError,
	clientMessage,
	checkKeystoreOpen,
	checkCurrentP12,
	checkP12Chosen,
	type PageState,
	type View,
	type CertificateInfo,
	type KeystoreInfo,
	type PendingRequest,
	type RequestOutcome,
	type IssuedCertificate,
	type Environment
} from './foundation';

/**
 * When each action's button is disabled. The actions refuse to start in the same states, so a
 * key handler or a click that lands before the button is redrawn cannot start a second call.
 */
export const unavailable = {
	showView: (page: PageState) => page.operation.running,
	readCard: (page: PageState) => page.readingCard || page.operation.running,
	activateResultEtk: (page: PageState) => page.resultEtk.running || page.operation.running,
	sendPin: (page: PageState) => page.pinSending || !page.pinInput,
	submitRequest: (page: PageState) => page.operation.running,
	chooseRenewFile: (page: PageState) => page.operation.running,
	checkRenewalPeriod: (page: PageState) => page.renewPanel.checking || page.operation.running,
	chooseKeystorePanelFile: (page: PageState) => page.operation.running || page.keystorePanel.busy,
	openKeystore: (page: PageState) => page.operation.running || page.keystorePanel.busy,
	completePendingEntry: (page: PageState) => page.operation.running || page.keystorePanel.busy,
	discardPendingEntry: (page: PageState) => page.operation.running,
	resumeRequest: (page: PageState) => page.operation.running,
	registerKeystoreEtk: (page: PageState) => page.operation.running,
	checkKeystoreStatus: (page: PageState) => page.keystorePanel.busy || page.operation.running,
	activateKeystoreEtk: (page: PageState) =>
		page.keystorePanel.busy || page.operation.running || page.keystorePanel.activated,
	renewFromKeystore: (page: PageState) => page.operation.running,
	chooseActivationFile: (page: PageState) => page.activatePanel.running,
	activateFromPanel: (page: PageState) => page.activatePanel.running || page.activatePanel.done,
	loadCertificates: (page: PageState) => page.operation.running,
	revokeListedCertificate: (page: PageState) => page.operation.running,
	chooseCertificateP12: (page: PageState) => page.operation.running || page.certificateEtkPanel.running,
	activateListedCertificateEtk: (page: PageState) =>
		page.certificateEtkPanel.running || !page.certificateEtkPanel.password
} satisfies Record<string, (page: PageState) => boolean>;

/**
 * An armed button during the dead time after its arming: marked unavailable to assistive
 * technology (and to test drivers) while its clicks are ignored; its look does not change.
 */
export function confirmationHeld(page: PageState, armed: boolean): true | undefined {
	return armed && page.confirmHeld ? true : undefined;
}

function startOperation(page: PageState, step: string) {
	page.operation = { running: true, step, result: null, error: null, pending: null };
}

function clearOperation(page: PageState) {
	page.operation = { running: false, step: '', result: null, error: null, pending: null };
}

// ---- frame ----

export function showView(page: PageState, view: View) {
	if (unavailable.showView(page)) return;
	page.currentView = view;
	clearOperation(page);
	page.resultEtk = { running: false, done: false, error: null };
	page.requestConfirmArmed = false;
	if (view === 'complete' || view === 'status') {
		page.keystorePanel.mode = view;
		page.keystorePanel.error = null;
		page.keystorePanel.activateArmed = false;
		void page.reloadPendingRequests();
	}
	if (view === 'activate') {
		page.activatePanel.armed = false;
		page.activatePanel.error = null;
	}
}

export async function readCard(page: PageState) {
	if (unavailable.readCard(page)) return;
	page.readingCard = true;
	page.cardError = null;
	try {
		try {
			page.readers = await page.listReaders();
		} catch {
			page.readers = null;
		}
		try {
			page.identity = await page.readEidIdentity();
		} catch (e) {
			page.identity = null;
			page.cardError = describeError(e);
		}
	} finally {
		page.readingCard = false;
	}
}

// ---- operation area ----

export function closeToast(page: PageState) {
	page.toast = null;
}

export async function handleOutcome(page: PageState, outcome: RequestOutcome, environment: Environment) {
	page.resultEtk = { running: false, done: false, error: null };
	if (outcome.status === 'pending') {
		page.operation.pending = outcome;
		await page.reloadPendingRequests();
		return;
	}
	page.operation.result = { ...outcome.certificate, environment };
	await page.reloadPendingRequests();
	page.showToast(environment === 'production' ? 'notice.issuedProduction' : 'result.issuedAcceptance');
}

export async function activateResultEtk(page: PageState) {
	const result = page.operation.result;
	if (!result || unavailable.activateResultEtk(page)) return;
	page.resultEtk = { running: true, done: false, error: null };
	try {
		await page.activateEtk(result.p12Path, page.newP12Password, result.environment);
		page.resultEtk = { running: false, done: true, error: null };
	} catch (e) {
		page.resultEtk = { running: false, done: false, error: describeError(e) };
	}
}

export async function revealResultFile(page: PageState) {
	const result = page.operation.result;
	if (result) await page.revealFile(result.p12Path);
}

// ---- PIN dialog ----

export async function sendPin(page: PageState) {
	if (unavailable.sendPin(page)) return;
	// A wrong PIN makes the back end ask again; that newer request must stay open.
	const answered = page.pinRequest;
	page.pinSending = true;
	try {
		await page.submitPin();
		if (page.pinRequest === answered) {
			page.pinRequest = null;
			page.pinInput = '';
		}
	} catch (e) {
		console.warn('submit_pin failed:', e);
		if (page.pinRequest === answered) page.pinRequest = null;
	} finally {
		page.pinSending = false;
	}
}

export async function cancelPin(page: PageState) {
	page.pinRequest = null;
	page.pinInput = '';
	try {
		await page.cancelPinRequest();
	} catch (e) {
		console.warn('cancel_pin_request failed:', e);
	}
}

// ---- request and renewal ----

export async function submitRequest(page: PageState, kind: 'request' | 'renew') {
	if (unavailable.submitRequest(page)) return;
	if (page.requestConfirmArmed && kind === 'request' && page.confirmHeld) return;
	const failure = page.validateRequestForm(kind);
	if (failure) {
		page.operation = { running: false, step: '', result: null, error: clientMessage(failure), pending: null };
		return;
	}
	if (kind === 'request' && page.selectedEnvironment === 'production' && !page.requestConfirmArmed) {
		page.requestConfirmArmed = true;
		page.holdConfirmation();
		return;
	}
	page.requestConfirmArmed = false;
	startOperation(page, 'reading_card');
	const environment = page.selectedEnvironment;
	try {
		const outcome = kind === 'renew' ? await page.renewCertificate() : await page.requestCertificate();
		await handleOutcome(page, outcome, environment);
	} catch (e) {
		page.operation.error = describeError(e);
	} finally {
		page.operation.running = false;
		page.pinRequest = null;
	}
}

export async function chooseRenewFile(page: PageState) {
	if (unavailable.chooseRenewFile(page)) return;
	const path = await page.chooseKeystoreFile('dialog.renewTitle');
	if (!path) return;
	page.renewPanel.path = path;
	page.renewPanel.info = null;
	page.renewPanel.error = null;
}

export async function checkRenewalPeriod(page: PageState) {
	if (unavailable.checkRenewalPeriod(page)) return;
	const panel = page.renewPanel;
	const invalid = checkCurrentP12(panel.path, panel.password);
	if (invalid) {
		panel.error = clientMessage(invalid);
		return;
	}
	panel.checking = true;
	panel.error = null;
	panel.info = null;
	// The file can be changed while the check runs; a late answer about the former file is dropped.
	const checked = panel.path;
	const mark = page.revocationMark();
	try {
		const info = await page.certificateStatus(checked, panel.password, page.selectedEnvironment);
		if (panel.path === checked && !page.revokedSince(mark, [info.publicKeyIdentifier])) panel.info = info;
	} catch (e) {
		if (panel.path === checked) panel.error = describeError(e);
	} finally {
		panel.checking = false;
	}
}

// ---- keystore panel ----

export async function chooseKeystorePanelFile(page: PageState) {
	if (unavailable.chooseKeystorePanelFile(page)) return;
	const panel = page.keystorePanel;
	const path = await page.chooseKeystoreFile(panel.mode === 'status' ? 'dialog.statusTitle' : 'dialog.keystoreTitle');
	if (!path) return;
	panel.path = path;
	panel.info = null;
	panel.status = null;
	panel.error = null;
	panel.activated = false;
}

export async function openKeystore(page: PageState): Promise<KeystoreInfo | null> {
	if (unavailable.openKeystore(page)) return null;
	const panel = page.keystorePanel;
	const invalid = checkKeystoreOpen(panel.path, panel.password);
	if (invalid) {
		panel.error = clientMessage(invalid);
		return null;
	}
	panel.busy = true;
	panel.error = null;
	panel.info = null;
	panel.status = null;
	panel.activated = false;
	panel.activateArmed = false;
	try {
		const info = await page.inspectKeystore();
		panel.info = info;
		return info;
	} catch (e) {
		panel.error = describeError(e);
		return null;
	} finally {
		panel.busy = false;
	}
}

export async function completePendingEntry(page: PageState, entry: PendingRequest) {
	if (unavailable.completePendingEntry(page)) return;
	const panel = page.keystorePanel;
	// Details shown for another file must go with it, or a refused open would leave them (and
	// buttons that act on the new path) under that file's name.
	if (panel.path !== entry.path) {
		panel.info = null;
		panel.status = null;
		panel.activated = false;
	}
	panel.path = entry.path;
	const info = await openKeystore(page);
	if (info && info.state === 'pending') await resumeRequest(page);
}

export async function resumeRequest(page: PageState) {
	const panel = page.keystorePanel;
	const info = panel.info;
	if (!info || unavailable.resumeRequest(page)) return;
	startOperation(page, 'fetching_certificate');
	try {
		const outcome = await page.resumeCertificateRequest();
		page.newP12Password = panel.password;
		await handleOutcome(page, outcome, info.environment);
		if (outcome.status !== 'pending') panel.info = null;
	} catch (e) {
		page.operation.error = describeError(e);
	} finally {
		page.operation.running = false;
	}
}

export async function registerKeystoreEtk(page: PageState) {
	const panel = page.keystorePanel;
	const info = panel.info;
	if (!info || unavailable.registerKeystoreEtk(page)) return;
	startOperation(page, 'etk_start');
	try {
		const certificate: IssuedCertificate = await page.completeEtk();
		page.newP12Password = panel.password;
		await handleOutcome(page, { status: 'issued', certificate }, info.environment);
		panel.info = null;
	} catch (e) {
		page.operation.error = describeError(e);
	} finally {
		page.operation.running = false;
	}
}

export async function checkKeystoreStatus(page: PageState) {
	const panel = page.keystorePanel;
	const info = panel.info;
	if (!info || unavailable.checkKeystoreStatus(page)) return;
	panel.busy = true;
	panel.error = null;
	const mark = page.revocationMark();
	try {
		const status = await page.certificateStatus(panel.path, panel.password, info.environment);
		// Asked before a revocation of it ended, the answer is out of date.
		panel.status = page.revokedSince(mark, [status.publicKeyIdentifier, info.publicKeyIdentifier]) ? null : status;
	} catch (e) {
		panel.error = describeError(e);
	} finally {
		panel.busy = false;
	}
}

export async function activateKeystoreEtk(page: PageState) {
	const panel = page.keystorePanel;
	const info = panel.info;
	if (!info || unavailable.activateKeystoreEtk(page)) return;
	if (!panel.activateArmed) {
		panel.activateArmed = true;
		page.holdConfirmation();
		return;
	}
	if (page.confirmHeld) return;
	panel.activateArmed = false;
	panel.busy = true;
	panel.error = null;
	try {
		await page.activateEtk(panel.path, panel.password, info.environment);
		panel.activated = true;
		page.showToast('etk.activatedOldDisabled');
	} catch (e) {
		panel.error = describeError(e);
	} finally {
		panel.busy = false;
	}
}

export function renewFromKeystore(page: PageState) {
	if (unavailable.renewFromKeystore(page)) return;
	const panel = page.keystorePanel;
	page.renewPanel = { path: panel.path, password: panel.password, info: null, checking: false, error: null };
	if (panel.info?.environment) page.selectedEnvironment = panel.info.environment;
	showView(page, 'renew');
}

export async function discardPendingEntry(page: PageState, entry: PendingRequest) {
	if (unavailable.discardPendingEntry(page)) return;
	if (page.discardArmedPath !== entry.path) {
		page.discardArmedPath = entry.path;
		page.holdConfirmation();
		return;
	}
	if (page.confirmHeld) return;
	page.discardArmedPath = null;
	try {
		await page.discardPendingRequest(entry);
		const panel = page.keystorePanel;
		if (panel.path === entry.path) {
			panel.path = '';
			panel.info = null;
			panel.status = null;
		}
	} catch (e) {
		page.keystorePanel.error = describeError(e);
	}
	await page.reloadPendingRequests();
}

// ---- activate view ----

export async function chooseActivationFile(page: PageState) {
	if (unavailable.chooseActivationFile(page)) return;
	const path = await page.chooseKeystoreFile('dialog.activationTitle');
	if (!path) return;
	const panel = page.activatePanel;
	panel.path = path;
	panel.done = false;
	panel.armed = false;
	panel.error = null;
}

export async function activateFromPanel(page: PageState) {
	if (unavailable.activateFromPanel(page)) return;
	const panel = page.activatePanel;
	if (panel.armed && page.confirmHeld) return;
	const invalid = checkP12Chosen(panel.path, panel.password);
	if (invalid) {
		panel.error = clientMessage(invalid);
		return;
	}
	if (!panel.armed) {
		panel.armed = true;
		page.holdConfirmation();
		return;
	}
	panel.armed = false;
	panel.running = true;
	panel.error = null;
	try {
		await page.activateEtk(panel.path, panel.password, page.selectedEnvironment);
		panel.running = false;
		panel.done = true;
		panel.password = '';
		page.showToast('etk.activatedOldDisabled');
	} catch (e) {
		panel.running = false;
		panel.error = describeError(e);
	}
}

// ---- certificates view ----

export async function loadCertificates(page: PageState) {
	if (unavailable.loadCertificates(page)) return;
	page.revokeArmedKeyId = null;
	startOperation(page, 'reading_card');
	try {
		page.certificateList = await page.listCertificates();
	} catch (e) {
		page.operation.error = describeError(e);
	} finally {
		page.operation.running = false;
		page.pinRequest = null;
	}
}

export async function revokeListedCertificate(page: PageState, certificate: CertificateInfo) {
	if (unavailable.revokeListedCertificate(page)) return;
	const keyId = certificate.publicKeyIdentifier;
	if (page.revokeArmedKeyId !== keyId) {
		page.revokeArmedKeyId = keyId;
		page.holdConfirmation();
		return;
	}
	if (page.confirmHeld) return;
	page.revokeArmedKeyId = null;
	startOperation(page, 'reading_card');
	try {
		await page.revokeCertificate(keyId);
		page.certificateRevoked(keyId);
		page.showToast('notice.revoked');
	} catch (e) {
		page.operation.error = describeError(e);
	} finally {
		page.operation.running = false;
		page.pinRequest = null;
	}
}

export async function chooseCertificateP12(page: PageState, certificate: CertificateInfo) {
	if (unavailable.chooseCertificateP12(page)) return;
	const path = await page.chooseKeystoreFile('dialog.certificateTitle');
	if (!path) return;
	page.certificateEtkPanel = {
		pkid: certificate.publicKeyIdentifier,
		path,
		password: '',
		running: false,
		done: false
	};
}

export async function activateListedCertificateEtk(page: PageState) {
	const panel = page.certificateEtkPanel;
	if (!panel.path || unavailable.activateListedCertificateEtk(page)) return;
	panel.running = true;
	try {
		await page.activateEtk(panel.path, panel.password, page.selectedEnvironment);
		panel.password = '';
		panel.running = false;
		panel.done = true;
	} catch (e) {
		panel.running = false;
		page.operation.error = describeError(e);
	}
}
