// The keystore panel of the complete and status views: the pending requests, the keystore it
// opens and what that keystore allows. The panel's own calls show their failure in the panel;
// the resume and the ETK registration run in the operation area.
import {
	describeError,
	clientMessage,
	isPageCheck,
	checkKeystoreOpen,
	type PageState,
	type KeystoreInfo,
	type PendingRequest,
	type RequestOutcome
} from '../foundation';
import { armThenConfirm } from './confirm';
import { showView } from './frame';
import { handleOutcome, runOperation } from './operation';
import { unavailable } from './unavailable';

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
		page.focusOn(keystoreBoxId(info));
		return info;
	} catch (e) {
		panel.error = describeError(e);
		return null;
	} finally {
		panel.busy = false;
	}
}

/** The box that shows an opened keystore and what it allows. */
function keystoreBoxId(info: KeystoreInfo): string {
	if (info.state === 'pending') return 'vlm-ks-pending';
	return info.hasEtk ? 'vlm-ks-complete' : 'vlm-ks-no-etk';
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
	// The entry names the file, so what the check found missing is the password: the keyboard
	// would reach it only past the buttons of the list.
	if (!info && isPageCheck(panel.error)) page.focusOn('vlm-ks-pwd');
	if (info && info.state === 'pending') await resumeRequest(page);
}

export async function resumeRequest(page: PageState) {
	const info = page.keystorePanel.info;
	if (!info || unavailable.resumeRequest(page)) return;
	await finishKeystore(page, info, 'fetching_certificate', () => page.resumeCertificateRequest());
}

export async function registerKeystoreEtk(page: PageState) {
	const info = page.keystorePanel.info;
	if (!info || unavailable.registerKeystoreEtk(page)) return;
	await finishKeystore(page, info, 'etk_start', async () => ({ status: 'issued', certificate: await page.completeEtk() }));
}

/**
 * A command that finishes the panel's keystore, run in the operation area. Its password becomes
 * the one the result box activates an ETK with; once issued, the keystore's box leaves the panel,
 * and what the page shows of its certificate takes its new ETK.
 */
async function finishKeystore(page: PageState, info: KeystoreInfo, step: string, call: () => Promise<RequestOutcome>) {
	const panel = page.keystorePanel;
	await runOperation(page, {
		step,
		readsCard: false,
		call,
		land: async (outcome) => {
			page.newP12Password = panel.password;
			if (outcome.status === 'issued') page.certificateIssued(outcome.certificate);
			await handleOutcome(page, outcome, info.environment);
			if (outcome.status !== 'pending') panel.info = null;
		}
	});
}

export async function checkKeystoreStatus(page: PageState) {
	const panel = page.keystorePanel;
	const info = panel.info;
	if (!info || unavailable.checkKeystoreStatus(page)) return;
	panel.busy = true;
	panel.error = null;
	const mark = page.changeMark();
	try {
		const status = await page.certificateStatus(panel.path, panel.password, info.environment);
		// Asked before a revocation of it, or a change of its ETK, ended, the answer is out of date.
		panel.status = page.changedSince(mark, [status.publicKeyIdentifier, info.publicKeyIdentifier]) ? null : status;
		if (panel.status) page.focusOn('vlm-ks-status-block');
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
	const confirmed = armThenConfirm(page, {
		armed: panel.activateArmed,
		arm: () => (panel.activateArmed = true),
		disarm: () => (panel.activateArmed = false)
	});
	if (!confirmed) return;
	panel.busy = true;
	panel.error = null;
	try {
		await page.activateEtk(panel.path, panel.password, info.environment);
		page.etkActivated(info.publicKeyIdentifier);
		panel.activated = true;
		page.showToast('etk.activatedOldDisabled');
		// The button stays disabled: the keystore it acted on takes the focus.
		page.focusOn('vlm-ks-complete');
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
	const confirmed = armThenConfirm(page, {
		armed: page.discardArmedPath === entry.path,
		arm: () => (page.discardArmedPath = entry.path),
		disarm: () => (page.discardArmedPath = null)
	});
	if (!confirmed) return;
	let discarded = false;
	try {
		await page.discardPendingRequest(entry);
		discarded = true;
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
	// The entry's row, and its button with the focus, may have gone: the list that is left (or,
	// with none left, the panel's heading) takes the focus, or the error of a failed discard.
	if (page.pendingRequests.some((p) => p.path === entry.path)) return;
	if (!discarded) page.focusOn('vlm-ks-error');
	else page.focusOn(page.pendingRequests.length > 0 ? 'vlm-pending-heading' : 'vlm-ks-heading');
}
