// What every view shares: the view switch, the card step, the notice and the PIN dialog.
import { describeError, errorLabels, idleOperation, idleResultEtk, type PageState, type View } from '../foundation';
import { unavailable } from './unavailable';

/** What an operation failed of the card step with: a card read that succeeds answers it. */
const CARD_STEP_ERRORS: ReadonlySet<string> = new Set([
	...['card', 'no_reader', 'no_card', 'several_cards'].flatMap((code) => errorLabels.get(code)?.key ?? []),
	'validation.readCardFirst'
]);

export function showView(page: PageState, view: View) {
	if (unavailable.showView(page)) return;
	page.currentView = view;
	page.operation = idleOperation();
	page.resultEtk = idleResultEtk();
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
			if (page.operation.error && CARD_STEP_ERRORS.has(page.operation.error.key)) page.operation.error = null;
		} catch (e) {
			page.identity = null;
			page.cardError = describeError(e);
		}
	} finally {
		page.readingCard = false;
	}
}

export function closeToast(page: PageState) {
	page.toast = null;
}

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
