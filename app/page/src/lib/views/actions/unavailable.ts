import type { PageState } from '../foundation';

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
	activateKeystoreEtk: (page: PageState) => page.keystorePanel.busy || page.operation.running || page.keystorePanel.activated,
	renewFromKeystore: (page: PageState) => page.operation.running,
	chooseActivationFile: (page: PageState) => page.activatePanel.running,
	activateFromPanel: (page: PageState) => page.activatePanel.running || page.activatePanel.done,
	loadCertificates: (page: PageState) => page.operation.running,
	revokeListedCertificate: (page: PageState) => page.operation.running,
	chooseCertificateP12: (page: PageState) => page.operation.running || page.certificateEtkPanel.running,
	activateListedCertificateEtk: (page: PageState) => page.certificateEtkPanel.running || !page.certificateEtkPanel.password
} satisfies Record<string, (page: PageState) => boolean>;
