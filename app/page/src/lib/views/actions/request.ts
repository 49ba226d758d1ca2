// Sending a new request or a renewal with the card, from the request and renew views.
import { isPageCheck, type PageState } from '../foundation';
import { armThenConfirm } from './confirm';
import { handleOutcome, runOperation, showFormError } from './operation';
import { unavailable } from './unavailable';

/** A new request in production asks for a confirming click; a renewal never does. */
export async function submitRequest(page: PageState, kind: 'request' | 'renew') {
	if (unavailable.submitRequest(page)) return;
	const confirmed = armThenConfirm(page, {
		armed: kind === 'request' && page.requestConfirmArmed,
		asked: kind === 'request' && page.selectedEnvironment === 'production',
		arm: () => (page.requestConfirmArmed = true),
		disarm: () => (page.requestConfirmArmed = false),
		ready: () => {
			const failure = page.validateRequestForm(kind);
			if (failure) showFormError(page, failure);
			// A check that failed before and passes now must not stay under the confirmation.
			else if (isPageCheck(page.operation.error)) page.operation.error = null;
			return !failure;
		}
	});
	if (!confirmed) return;
	const environment = page.selectedEnvironment;
	await runOperation(page, {
		step: 'reading_card',
		readsCard: true,
		call: () => (kind === 'renew' ? page.renewCertificate() : page.requestCertificate()),
		land: (outcome) => handleOutcome(page, outcome, environment)
	});
}
