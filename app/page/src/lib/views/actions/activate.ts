// The activate view: the ETK of a renewed keystore, activated after a confirming click.
import { describeError, clientMessage, isPageCheck, checkP12Chosen, type PageState } from '../foundation';
import { armThenConfirm } from './confirm';
import { unavailable } from './unavailable';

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
	const confirmed = armThenConfirm(page, {
		armed: panel.armed,
		arm: () => (panel.armed = true),
		disarm: () => (panel.armed = false),
		ready: () => {
			const invalid = checkP12Chosen(panel.path, panel.password);
			if (invalid) panel.error = clientMessage(invalid);
			// A failed activation stays said; a check that passes now does not.
			else if (isPageCheck(panel.error)) panel.error = null;
			return !invalid;
		}
	});
	if (!confirmed) return;
	panel.running = true;
	panel.error = null;
	try {
		await page.activateEtk(panel.path, panel.password, page.selectedEnvironment);
		// Which certificate it was is known only of a keystore the page has read.
		const keyId = page.keyIdOfKeystore(panel.path);
		if (keyId) page.etkActivated(keyId);
		panel.running = false;
		panel.done = true;
		panel.password = '';
		page.showToast('etk.activatedOldDisabled');
		// The button stays disabled: the box that says it is done takes the focus.
		page.focusOn('vlm-activate-done');
	} catch (e) {
		panel.running = false;
		panel.error = describeError(e);
	}
}
