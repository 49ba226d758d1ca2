// The renew view's current keystore: its file and the check of its renewal period. The renewal
// itself is sent as a request is (`submitRequest`).
import { describeError, clientMessage, checkCurrentP12, type PageState } from '../foundation';
import { unavailable } from './unavailable';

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
	const mark = page.changeMark();
	try {
		const info = await page.certificateStatus(checked, panel.password, page.selectedEnvironment);
		if (panel.path === checked && !page.changedSince(mark, [info.publicKeyIdentifier])) {
			panel.info = info;
			page.focusOn('vlm-renew-info');
		}
	} catch (e) {
		if (panel.path === checked) panel.error = describeError(e);
	} finally {
		panel.checking = false;
	}
}
