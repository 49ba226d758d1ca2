// The operation area under each view: the long commands that show their progress and outcome
// there, its messages, and the actions of its result box.
import {
	describeError,
	clientMessage,
	idleOperation,
	idleResultEtk,
	type PageState,
	type RequestOutcome,
	type Environment,
	type TranslationKey,
	type Label
} from '../foundation';
import { unavailable } from './unavailable';

export interface OperationRun<T> {
	/** What the progress line says until the back end reports its first step. */
	step: string;
	/** The command reads the card and may ask for its PIN: a dialog still open goes when it ends. */
	readsCard: boolean;
	call: () => Promise<T>;
	/** What the reply changes; the operation runs until it is done, and its failure is shown. */
	land: (reply: T) => void | Promise<void>;
}

/**
 * A command run in the operation area: any earlier outcome goes, the progress shows while it
 * runs, then its reply lands or its failure shows there. Running ends in every case.
 */
export async function runOperation<T>(page: PageState, { step, readsCard, call, land }: OperationRun<T>) {
	page.operation = { ...idleOperation(), running: true, step };
	try {
		await land(await call());
	} catch (e) {
		showOperationError(page, e);
	} finally {
		page.operation.running = false;
		if (readsCard) page.pinRequest = null;
	}
}

/** A failure shown in the operation area; the rest of what it shows stays. */
export function showOperationError(page: PageState, error: unknown) {
	page.operation.error = describeError(error);
}

/** A page-side check failed before anything was sent: its message replaces any earlier outcome. */
export function showFormError(page: PageState, failure: TranslationKey | Label) {
	page.operation = { ...idleOperation(), error: clientMessage(failure) };
}

export async function handleOutcome(page: PageState, outcome: RequestOutcome, environment: Environment) {
	page.resultEtk = idleResultEtk();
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
		page.etkActivated(result.publicKeyIdentifier);
		page.resultEtk = { running: false, done: true, error: null };
		// The button gives way to the text that says it is done.
		page.focusOn('vlm-result-etk-done');
	} catch (e) {
		page.resultEtk = { running: false, done: false, error: describeError(e) };
	}
}

export async function revealResultFile(page: PageState) {
	const result = page.operation.result;
	if (result) await page.revealFile(result.p12Path);
}
