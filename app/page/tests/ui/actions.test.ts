// @vitest-environment jsdom
import { describe, expect, test, vi } from 'vitest';
import type { Environment } from '$lib/types';
import { clientMessage, describeError } from '$lib/messages';
import * as frame from '$lib/views/actions/frame';
import * as operation from '$lib/views/actions/operation';
import * as request from '$lib/views/actions/request';
import * as renew from '$lib/views/actions/renew';
import { errorReply, flush, pastDeadTime } from './fake-bridge';
import { fillValidForm } from './form';
import { bridge, freshPageEachTest, page } from './fresh-page';

const issued = (overrides: Record<string, unknown> = {}) => ({
	status: 'issued',
	certificate: {
		p12Path: '/home/u/ehealth/keystore/SSIN=85073003328 20260101-101010.p12',
		subject: 'CN="SSIN=85073003328", O=Federal Government, C=BE',
		notAfter: '2029-01-01T10:10:10Z',
		publicKeyIdentifier: 'ABCD',
		etkToBeActivated: false,
		warnings: [],
		...overrides
	}
});

freshPageEachTest();

describe('showView', () => {
	test('does nothing while an operation runs', () => {
		page.currentView = 'request';
		page.operation.running = true;
		frame.showView(page, 'menu');
		expect(page.currentView).toBe('request');
	});

	test('clears the outcome and the confirmation but keeps the form', () => {
		fillValidForm(page);
		page.currentView = 'request';
		page.requestConfirmArmed = true;
		page.operation.error = clientMessage('validation.readCardFirst');
		page.resultEtk = { running: false, done: true, error: null };
		frame.showView(page, 'menu');
		frame.showView(page, 'request');
		expect(page.operation).toEqual({ running: false, step: '', result: null, error: null, pending: null, shownAt: null });
		expect(page.requestConfirmArmed).toBe(false);
		expect(page.resultEtk.done).toBe(false);
		expect(page.identity?.lastName).toBe('Dupont');
		expect(page.contactEmail).toBe('anne.dupont@cabinet.be');
	});

	test('the keystore views set the mode, disarm and reload the pending list', async () => {
		page.keystorePanel.path = '/k/a.p12';
		page.keystorePanel.activateArmed = true;
		page.keystorePanel.error = clientMessage('validation.readCardFirst');
		bridge.on('list_pending_requests', () => [{ path: '/k/p.acc-p12' }]);
		frame.showView(page, 'status');
		expect(page.keystorePanel.mode).toBe('status');
		expect(page.keystorePanel.activateArmed).toBe(false);
		expect(page.keystorePanel.error).toBeNull();
		expect(page.keystorePanel.path).toBe('/k/a.p12');
		await flush();
		expect(page.pendingRequests).toHaveLength(1);
	});
});

describe('readCard', () => {
	test('a failed identity read clears the identity and keeps the reader list', async () => {
		page.identity = { firstNames: 'A', lastName: 'B', ssin: '1' };
		bridge.on('list_readers', () => ['Virtual PCD 00 00']);
		bridge.on('read_eid_identity', () => Promise.reject(errorReply('no_card', 'no eID card')));
		await frame.readCard(page);
		expect(page.identity).toBeNull();
		expect(page.readers).toEqual(['Virtual PCD 00 00']);
		expect(page.cardError).not.toBeNull();
		expect(page.readingCard).toBe(false);
	});

	test('a good read clears what the card step failed with before, and only that', async () => {
		bridge.on('list_readers', () => ['Virtual PCD 00 00']);
		const cases: { rejection: unknown; cleared: boolean }[] = [
			{ rejection: errorReply('card', 'card error: removed'), cleared: true },
			{ rejection: errorReply('no_reader', 'no smartcard reader'), cleared: true },
			{ rejection: errorReply('no_card', 'no eID card'), cleared: true },
			{ rejection: errorReply('several_cards', 'several cards'), cleared: true },
			{ rejection: errorReply('transport', 'transport error'), cleared: false },
			{ rejection: errorReply('pin_blocked', 'PIN blocked'), cleared: false }
		];
		for (const { rejection, cleared } of cases) {
			bridge.on('read_eid_identity', () => Promise.reject(errorReply('no_reader', 'no smartcard reader')));
			page.operation.error = describeError(rejection);
			await frame.readCard(page);
			bridge.on('read_eid_identity', () => ({ firstNames: 'Anne', lastName: 'Dupont', ssin: '1' }));
			await frame.readCard(page);
			expect(page.cardError).toBeNull();
			expect(page.operation.error === null, JSON.stringify(rejection)).toBe(cleared);
		}
		page.operation.error = clientMessage('validation.readCardFirst');
		await frame.readCard(page);
		expect(page.operation.error).toBeNull();
	});

	test('a failed reader listing does not stop the read', async () => {
		bridge.on('list_readers', () => Promise.reject('refused'));
		bridge.on('read_eid_identity', () => ({ firstNames: 'Anne', lastName: 'Dupont', ssin: '1' }));
		await frame.readCard(page);
		expect(page.readers).toBeNull();
		expect(page.identity?.firstNames).toBe('Anne');
		expect(page.cardError).toBeNull();
	});
});

describe('submitRequest', () => {
	test('in production the first valid click arms, the second sends once', async () => {
		fillValidForm(page);
		bridge.on('request_certificate', () => issued());
		await request.submitRequest(page, 'request');
		expect(page.requestConfirmArmed).toBe(true);
		expect(bridge.callsOf('request_certificate')).toHaveLength(0);
		pastDeadTime(page);
		await request.submitRequest(page, 'request');
		expect(page.requestConfirmArmed).toBe(false);
		expect(bridge.callsOf('request_certificate')).toHaveLength(1);
		expect(bridge.callsOf('request_certificate')[0]?.args).toMatchObject({
			environment: 'production',
			p12Password: 'secret-2026',
			contact: { emailPrivate: 'anne.dupont@cabinet.be', emailGeneral: null, phonePrivate: '+32 470 12 34 56', phoneGeneral: null }
		});
		expect(page.operation.result?.environment).toBe('production');
		expect(page.toast?.key).toBe('notice.issuedProduction');
	});

	test('a failed validation shows its message and leaves the arming as it was', async () => {
		fillValidForm(page);
		page.contactEmail = 'anne@cabinet';
		await request.submitRequest(page, 'request');
		expect(page.requestConfirmArmed).toBe(false);
		expect(page.operation.error?.key).toBe('validation.emailInvalid');

		page.contactEmail = 'anne@cabinet.be';
		await request.submitRequest(page, 'request');
		expect(page.requestConfirmArmed).toBe(true);

		pastDeadTime(page);
		page.contactPhone = '';
		await request.submitRequest(page, 'request');
		expect(page.requestConfirmArmed).toBe(true);
		expect(page.operation.error?.key).toBe('validation.contactRequired');
		expect(bridge.callsOf('request_certificate')).toHaveLength(0);
	});

	test('the click that arms leaves no message of a check that passes now; a failed request stays said', async () => {
		fillValidForm(page);
		page.newP12Password = 'lettersonly';
		await request.submitRequest(page, 'request');
		expect(page.operation.error?.key).toBe('password.needsSymbol');
		page.newP12Password = 'secret-2026';
		await request.submitRequest(page, 'request');
		expect(page.requestConfirmArmed).toBe(true);
		expect(page.operation.error).toBeNull();

		pastDeadTime(page);
		bridge.on('request_certificate', () => Promise.reject(errorReply('card', 'card error: SCardTransmit failed')));
		await request.submitRequest(page, 'request');
		expect(page.operation.error?.key).toBe('mycarenet.certErr.card');
		await request.submitRequest(page, 'request');
		expect(page.requestConfirmArmed).toBe(true);
		expect(page.operation.error?.raw).toBe('card error: SCardTransmit failed');
	});

	test.each([
		{ kind: 'request' as const, environment: 'acceptance', command: 'request_certificate' },
		{ kind: 'renew' as const, environment: 'production', command: 'renew_certificate' },
		{ kind: 'renew' as const, environment: 'acceptance', command: 'renew_certificate' }
	])('$kind in $environment is sent by the first click', async ({ kind, environment, command }) => {
		fillValidForm(page);
		page.selectedEnvironment = environment as Environment;
		page.renewPanel.path = '/k/old.p12';
		page.renewPanel.password = 'old-pass';
		bridge.on(command, () => issued());
		await request.submitRequest(page, kind);
		expect(bridge.callsOf(command)).toHaveLength(1);
	});

	test('an issued result in acceptance uses the acceptance title as notice', async () => {
		fillValidForm(page);
		page.selectedEnvironment = 'acceptance';
		bridge.on('request_certificate', () => issued());
		await request.submitRequest(page, 'request');
		expect(page.toast?.key).toBe('result.issuedAcceptance');
	});

	test('the renewal sends the old keystore with the form', async () => {
		fillValidForm(page);
		page.renewPanel.path = '/k/old.p12';
		page.renewPanel.password = 'old-pass';
		bridge.on('renew_certificate', () => issued());
		await request.submitRequest(page, 'renew');
		expect(bridge.callsOf('renew_certificate')[0]?.args).toMatchObject({
			oldP12Path: '/k/old.p12',
			oldP12Password: 'old-pass',
			environment: 'production',
			p12Password: 'secret-2026'
		});
	});

	test('the end of a failed request shows its error and closes the PIN dialog', async () => {
		fillValidForm(page);
		page.selectedEnvironment = 'acceptance';
		const call = bridge.deferred('request_certificate');
		const running = request.submitRequest(page, 'request');
		expect(page.operation.running).toBe(true);
		expect(page.operation.step).toBe('reading_card');
		page.pinRequest = { purpose: 'authentication', retriesLeft: null };
		call.reject(errorReply('pin_cancelled', 'PIN entry cancelled or timed out'));
		await running;
		expect(page.operation.running).toBe(false);
		expect(page.pinRequest).toBeNull();
		expect(page.operation.error?.raw).toBe('PIN entry cancelled or timed out');
	});

	test('a pending outcome is shown and the pending list reloaded', async () => {
		fillValidForm(page);
		page.selectedEnvironment = 'acceptance';
		const outcome = { status: 'pending', pending: { path: '/k/p.acc-p12' }, reason: 'manual_validation', detail: '' };
		bridge.on('request_certificate', () => outcome);
		bridge.on('list_pending_requests', () => [{ path: '/k/p.acc-p12' }]);
		await request.submitRequest(page, 'request');
		expect(page.operation.pending).toEqual(outcome);
		expect(page.operation.result).toBeNull();
		expect(page.pendingRequests).toHaveLength(1);
		expect(page.toast).toBeNull();
	});
});

describe('renewal period check', () => {
	test('without a password nothing is called', async () => {
		page.renewPanel.path = '/k/old.p12';
		await renew.checkRenewalPeriod(page);
		expect(page.renewPanel.error?.key).toBe('validation.currentP12Required');
		expect(bridge.calls).toHaveLength(0);
	});

	test('uses the selected environment and shows the reply', async () => {
		page.renewPanel.path = '/k/old.acc-p12';
		page.renewPanel.password = 'pw';
		page.selectedEnvironment = 'acceptance';
		bridge.on('certificate_status', () => ({ replaceable: true, publicKeyIdentifier: 'K' }));
		await renew.checkRenewalPeriod(page);
		expect(bridge.callsOf('certificate_status')[0]?.args).toEqual({
			p12Path: '/k/old.acc-p12',
			p12Password: 'pw',
			environment: 'acceptance'
		});
		expect(page.renewPanel.info?.replaceable).toBe(true);
		expect(page.renewPanel.checking).toBe(false);
		expect(page.focusTarget?.id).toBe('vlm-renew-info');
	});

	test('an answer that comes after another file was chosen is not shown for that file', async () => {
		page.renewPanel.path = '/k/old.p12';
		page.renewPanel.password = 'pw';
		const status = bridge.deferred('certificate_status');
		bridge.on('plugin:dialog|open', () => '/k/other.p12');
		const check = renew.checkRenewalPeriod(page);
		await renew.chooseRenewFile(page);
		status.resolve({ replaceable: true, publicKeyIdentifier: 'K' });
		await check;
		expect(page.renewPanel.path).toBe('/k/other.p12');
		expect(page.renewPanel.info).toBeNull();
		expect(page.renewPanel.checking).toBe(false);
	});
});

describe('PIN dialog actions', () => {
	test('an empty PIN is never sent', async () => {
		page.pinRequest = { purpose: 'signature', retriesLeft: null };
		await frame.sendPin(page);
		expect(bridge.calls).toHaveLength(0);
		expect(page.pinRequest).not.toBeNull();
	});

	test('sending closes the dialog and clears the PIN', async () => {
		page.pinRequest = { purpose: 'signature', retriesLeft: null };
		page.pinInput = '1234';
		await frame.sendPin(page);
		expect(bridge.callsOf('submit_pin')[0]?.args).toEqual({ pin: '1234' });
		expect(page.pinRequest).toBeNull();
		expect(page.pinInput).toBe('');
		expect(page.pinSending).toBe(false);
	});

	test('a new request that arrives while the PIN is being sent stays open', async () => {
		page.pinRequest = { purpose: 'signature', retriesLeft: null };
		page.pinInput = '0000';
		const call = bridge.deferred('submit_pin');
		const sending = frame.sendPin(page);
		page.pinRequest = { purpose: 'signature', retriesLeft: 2 };
		page.pinInput = '';
		call.resolve(null);
		await sending;
		expect(page.pinRequest).toEqual({ purpose: 'signature', retriesLeft: 2 });
	});

	test('a failed submit is only written to the console', async () => {
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		page.pinRequest = { purpose: 'signature', retriesLeft: null };
		page.pinInput = '1234';
		bridge.on('submit_pin', () => Promise.reject('no pending PIN request'));
		await frame.sendPin(page);
		expect(warn).toHaveBeenCalledWith('submit_pin failed:', 'no pending PIN request');
		expect(page.pinRequest).toBeNull();
		warn.mockRestore();
	});

	test('cancel closes the dialog before it calls the back end', async () => {
		page.pinRequest = { purpose: 'authentication', retriesLeft: null };
		page.pinInput = '12';
		let openWhenCalled: unknown = 'not called';
		bridge.on('cancel_pin_request', () => {
			openWhenCalled = page.pinRequest;
			return null;
		});
		await frame.cancelPin(page);
		expect(openWhenCalled).toBeNull();
		expect(page.pinInput).toBe('');
	});
});

describe('notice', () => {
	test('a second notice replaces the first and stays 8 s', () => {
		vi.useFakeTimers();
		page.showToast('notice.revoked');
		vi.advanceTimersByTime(5000);
		page.showToast('notice.issuedProduction');
		vi.advanceTimersByTime(7999);
		expect(page.toast?.key).toBe('notice.issuedProduction');
		vi.advanceTimersByTime(1);
		expect(page.toast).toBeNull();
	});
});

describe('result box ETK', () => {
	test('activates once with the new keystore password in the result environment', async () => {
		fillValidForm(page);
		page.selectedEnvironment = 'acceptance';
		bridge.on('request_certificate', () => issued({ etkToBeActivated: true }));
		await request.submitRequest(page, 'request');
		await operation.activateResultEtk(page);
		expect(bridge.callsOf('activate_etk').map((c) => c.args)).toEqual([
			{ p12Path: issued().certificate.p12Path, p12Password: 'secret-2026', environment: 'acceptance' }
		]);
		expect(page.resultEtk).toEqual({ running: false, done: true, error: null });
		expect(page.focusTarget?.id).toBe('vlm-result-etk-done');
	});

	test('a failed activation keeps the button usable and shows why', async () => {
		page.operation.result = { ...issued().certificate, environment: 'production' };
		bridge.on('activate_etk', () => Promise.reject(errorReply('transport', 'transport error: refused')));
		await operation.activateResultEtk(page);
		expect(page.resultEtk.running).toBe(false);
		expect(page.resultEtk.done).toBe(false);
		expect(page.resultEtk.error).not.toBeNull();
		expect(page.focusTarget).toBeNull();
	});
});
