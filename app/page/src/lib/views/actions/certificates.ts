// The certificates view: the listing and the revocation with the card, run in the operation
// area, and the ETK activation of a listed certificate from its keystore.
import type { PageState, CertificateInfo } from '../foundation';
import { armThenConfirm } from './confirm';
import { runOperation, showOperationError } from './operation';
import { unavailable } from './unavailable';

/** The id of a listed certificate's entry; `-status` after it names its status line. */
export const certificateEntryId = (index: number) => `vlm-cert-${index}`;

export async function loadCertificates(page: PageState) {
	if (unavailable.loadCertificates(page)) return;
	page.revokeArmedKeyId = null;
	await runOperation(page, {
		step: 'reading_card',
		readsCard: true,
		call: () => page.listCertificates(),
		land: (list) => {
			page.certificateList = list;
			page.operation.shownAt = list.length > 0 ? certificateEntryId(0) : 'vlm-no-certificates';
		}
	});
}

export async function revokeListedCertificate(page: PageState, certificate: CertificateInfo) {
	if (unavailable.revokeListedCertificate(page)) return;
	const keyId = certificate.publicKeyIdentifier;
	const confirmed = armThenConfirm(page, {
		armed: page.revokeArmedKeyId === keyId,
		arm: () => (page.revokeArmedKeyId = keyId),
		disarm: () => (page.revokeArmedKeyId = null)
	});
	if (!confirmed) return;
	await runOperation(page, {
		step: 'reading_card',
		readsCard: true,
		call: () => page.revokeCertificate(keyId),
		land: () => {
			page.certificateRevoked(keyId);
			const index = (page.certificateList ?? []).findIndex((c) => c.publicKeyIdentifier === keyId);
			if (index >= 0) page.operation.shownAt = `${certificateEntryId(index)}-status`;
			page.showToast('notice.revoked');
		}
	});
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

/**
 * The certificate's card has no error line of its own: a failed activation shows in the
 * operation area under the list, and the password stays for another try.
 */
export async function activateListedCertificateEtk(page: PageState) {
	const panel = page.certificateEtkPanel;
	if (!panel.path || unavailable.activateListedCertificateEtk(page)) return;
	panel.running = true;
	try {
		await page.activateEtk(panel.path, panel.password, page.selectedEnvironment);
		if (panel.pkid) page.etkActivated(panel.pkid);
		panel.password = '';
		panel.running = false;
		panel.done = true;
		// The input and the button give way to the text that says it is done.
		const index = (page.certificateList ?? []).findIndex((c) => c.publicKeyIdentifier === panel.pkid);
		if (index >= 0) page.focusOn(`${certificateEntryId(index)}-etk-done`);
	} catch (e) {
		panel.running = false;
		showOperationError(page, e);
	}
}
