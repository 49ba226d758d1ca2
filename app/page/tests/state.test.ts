import { describe, expect, it, vi } from 'vitest';
import { createShell, PIN_REQUEST_EVENT, PROGRESS_EVENT } from '../src/lib/bridge';
import { PageState } from '../src/lib/state.svelte';
import { FakeBridge } from './support/fake-bridge';

function page(bridge = new FakeBridge()) {
	const timers: { run: () => void; ms: number; cleared: boolean }[] = [];
	const state = new PageState({
		shell: createShell(() => bridge),
		setTimer: (run, ms) => {
			const timer = { run, ms, cleared: false };
			timers.push(timer);
			return timer;
		},
		clearTimer: (timer) => void ((timer as { cleared: boolean }).cleared = true)
	});
	return { state, bridge, timers };
}

const pending = {
	path: '/k/A.p12',
	commonName: 'A',
	ssin: '1',
	firstNames: 'Ana',
	lastName: 'P',
	publicKeyIdentifier: 'AB',
	automaticallyValidated: false,
	environment: 'production',
	createdAt: '2026-03-01T10:00:00Z'
};

describe('initial state', () => {
	it('starts on the menu in production with nothing read', () => {
		const { state } = page();
		expect(state.currentView).toBe('menu');
		expect(state.selectedEnvironment).toBe('production');
		expect(state.identity).toBeNull();
		expect(state.readers).toBeNull();
		expect(state.pendingRequests).toEqual([]);
		expect(state.certificateList).toBeNull();
		expect(state.revokeReason).toBe('superseded');
		expect(state.keystorePanel).toMatchObject({
			mode: 'complete',
			path: '',
			password: '',
			info: null,
			status: null,
			busy: false,
			error: null,
			activateArmed: false,
			activated: false
		});
		expect(state.operation).toEqual({ running: false, step: '', result: null, error: null, pending: null, shownAt: null });
		expect(state.resultEtk).toEqual({ running: false, done: false, error: null });
		expect(state.pinRequest).toBeNull();
		expect(state.toast).toBeNull();
	});
});

describe('mount and unmount', () => {
	it('loads the pending requests first, then listens to PIN requests, then to progress', async () => {
		const { state, bridge } = page();
		bridge.reply('list_pending_requests', [pending]);
		const hold = bridge.hold('list_pending_requests');
		const mounted = state.mount();
		await hold.started;
		// Events sent before the first listing has ended are not seen.
		bridge.emit(PIN_REQUEST_EVENT, { purpose: 'signature', retriesLeft: null });
		expect(bridge.listening()).toEqual([]);
		hold.release();
		await mounted;
		expect(bridge.log).toEqual(['invoke plugin:vellum|list_pending_requests', `listen ${PIN_REQUEST_EVENT}`, `listen ${PROGRESS_EVENT}`]);
		expect(state.pendingRequests).toEqual([pending]);
		expect(state.pinRequest).toBeNull();
	});

	it('removes both listeners and the notice timer on unmount', async () => {
		const { state, bridge, timers } = page();
		await state.mount();
		state.showToast('notice.revoked');
		state.unmount();
		await Promise.resolve();
		expect(bridge.listening()).toEqual([]);
		expect(timers[0]!.cleared).toBe(true);
	});

	it('leaves no listener behind when unmounted during the first listing', async () => {
		const { state, bridge } = page();
		const hold = bridge.hold('list_pending_requests');
		const mounted = state.mount();
		await hold.started;
		state.unmount();
		hold.release();
		await mounted;
		expect(bridge.listening()).toEqual([]);
	});

	it('keeps an empty pending list and shows nothing when the listing fails', async () => {
		const { state, bridge } = page();
		state.pendingRequests = [pending as never];
		bridge.fail('list_pending_requests', { code: 'io', message: 'io error: x', retriesLeft: null, statusCodes: [] });
		await state.mount();
		expect(state.pendingRequests).toEqual([]);
		expect(state.operation.error).toBeNull();
		expect(bridge.listening()).toEqual([PIN_REQUEST_EVENT, PROGRESS_EVENT]);
	});
});

describe('events', () => {
	it('a PIN request replaces an open one and clears the typed PIN', async () => {
		const { state, bridge } = page();
		await state.mount();
		bridge.emit(PIN_REQUEST_EVENT, { purpose: 'authentication', retriesLeft: null });
		state.pinInput = '12';
		bridge.emit(PIN_REQUEST_EVENT, { purpose: 'signature', retriesLeft: 2 });
		expect(state.pinRequest).toEqual({ purpose: 'signature', retriesLeft: 2 });
		expect(state.pinInput).toBe('');
	});

	it('progress changes the step even while no operation runs', async () => {
		const { state, bridge } = page();
		await state.mount();
		bridge.emit(PROGRESS_EVENT, { step: 'generating_keys' });
		expect(state.operation.running).toBe(false);
		expect(state.operation.step).toBe('generating_keys');
	});
});

describe('command calls', () => {
	function filled() {
		const p = page();
		const s = p.state;
		s.contactEmail = ' ana@example.be ';
		s.contactPhone = '+32 2 123.45-67';
		s.newP12Password = 'new pass1';
		s.selectedEnvironment = 'acceptance';
		s.renewPanel.path = '/k/old.acc-p12';
		s.renewPanel.password = 'old';
		s.keystorePanel.path = '/k/ks.p12';
		s.keystorePanel.password = 'kspw';
		s.revokeReason = 'keyCompromise';
		s.pinInput = '1234';
		return p;
	}
	const contact = { emailPrivate: ' ana@example.be ', emailGeneral: null, phonePrivate: '+32 2 123.45-67', phoneGeneral: null };
	const cases: { name: string; call: (s: PageState) => Promise<unknown>; cmd: string; args: Record<string, unknown> }[] = [
		{ name: 'list_readers', call: (s) => s.listReaders(), cmd: 'list_readers', args: {} },
		{ name: 'read_eid_identity', call: (s) => s.readEidIdentity(), cmd: 'read_eid_identity', args: {} },
		{
			name: 'request_certificate',
			call: (s) => s.requestCertificate(),
			cmd: 'request_certificate',
			args: { contact, environment: 'acceptance', p12Password: 'new pass1' }
		},
		{
			name: 'renew_certificate',
			call: (s) => s.renewCertificate(),
			cmd: 'renew_certificate',
			args: { oldP12Path: '/k/old.acc-p12', oldP12Password: 'old', contact, environment: 'acceptance', p12Password: 'new pass1' }
		},
		{
			name: 'resume_certificate_request',
			call: (s) => s.resumeCertificateRequest(),
			cmd: 'resume_certificate_request',
			args: { keystorePath: '/k/ks.p12', p12Password: 'kspw' }
		},
		{ name: 'list_pending_requests', call: (s) => s.listPendingRequests(), cmd: 'list_pending_requests', args: {} },
		{
			name: 'discard_pending_request',
			call: (s) => s.discardPendingRequest(pending),
			cmd: 'discard_pending_request',
			args: { keystorePath: '/k/A.p12' }
		},
		{
			name: 'inspect_keystore',
			call: (s) => s.inspectKeystore(),
			cmd: 'inspect_keystore',
			args: { keystorePath: '/k/ks.p12', p12Password: 'kspw' }
		},
		{ name: 'complete_etk', call: (s) => s.completeEtk(), cmd: 'complete_etk', args: { keystorePath: '/k/ks.p12', p12Password: 'kspw' } },
		{
			name: 'certificate_status',
			call: (s) => s.certificateStatus('/k/x.p12', 'pw', 'production'),
			cmd: 'certificate_status',
			args: { p12Path: '/k/x.p12', p12Password: 'pw', environment: 'production' }
		},
		{ name: 'list_certificates', call: (s) => s.listCertificates(), cmd: 'list_certificates', args: { environment: 'acceptance' } },
		{
			name: 'activate_etk',
			call: (s) => s.activateEtk('/k/x.p12', 'pw', 'production'),
			cmd: 'activate_etk',
			args: { p12Path: '/k/x.p12', p12Password: 'pw', environment: 'production' }
		},
		{
			name: 'revoke_certificate',
			call: (s) => s.revokeCertificate('AB12'),
			cmd: 'revoke_certificate',
			args: { publicKeyIdentifier: 'AB12', reason: 'keyCompromise', environment: 'acceptance' }
		},
		{ name: 'submit_pin', call: (s) => s.submitPin(), cmd: 'submit_pin', args: { pin: '1234' } },
		{ name: 'cancel_pin_request', call: (s) => s.cancelPinRequest(), cmd: 'cancel_pin_request', args: {} }
	];
	for (const c of cases) {
		it(c.name, async () => {
			const { state, bridge } = filled();
			await c.call(state);
			expect(bridge.calls).toEqual([{ cmd: `plugin:vellum|${c.cmd}`, args: c.args }]);
			// Exactly these keys, with nothing extra such as a `state` key.
			expect(Object.keys(bridge.calls[0]!.args)).toEqual(Object.keys(c.args));
		});
	}

	it('passes the error record through as the rejection', async () => {
		const { state, bridge } = page();
		const error = { code: 'pin_blocked', message: 'PIN blocked', retriesLeft: null, statusCodes: [] };
		bridge.fail('read_eid_identity', error);
		await expect(state.readEidIdentity()).rejects.toBe(error);
	});

	it('rejects, without throwing, when the shell is missing', async () => {
		const state = new PageState({ shell: createShell(() => undefined) });
		await expect(state.listReaders()).rejects.toThrow('not available');
		await state.reloadPendingRequests();
		expect(state.pendingRequests).toEqual([]);
	});
});

describe('shell operations', () => {
	it('opens the keystore dialog with the translated title and filter', async () => {
		const { state, bridge } = page();
		bridge.reply('plugin:dialog|open', '/home/ana/ehealth/keystore/a.p12');
		expect(await state.chooseKeystoreFile('dialog.renewTitle')).toBe('/home/ana/ehealth/keystore/a.p12');
		expect(bridge.calls).toEqual([
			{
				cmd: 'plugin:dialog|open',
				args: {
					options: {
						title: 'Choisissez le certificat à renouveler',
						multiple: false,
						directory: false,
						filters: [{ name: 'Keystore eHealth (.p12, .acc-p12)', extensions: ['p12', 'acc-p12'] }]
					}
				}
			}
		]);
	});

	it('gives "" when the dialog is cancelled or fails', async () => {
		const { state, bridge } = page();
		bridge.reply('plugin:dialog|open', null);
		expect(await state.chooseKeystoreFile('dialog.statusTitle')).toBe('');
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		bridge.fail('plugin:dialog|open', 'dialog refused');
		expect(await state.chooseKeystoreFile('dialog.statusTitle')).toBe('');
		warn.mockRestore();
	});

	it('reveals a file with its one path and only warns when that fails', async () => {
		const { state, bridge } = page();
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		bridge.fail('plugin:opener|reveal_item_in_dir', 'no file manager');
		await state.revealFile('/k/a.p12');
		expect(bridge.calls).toEqual([{ cmd: 'plugin:opener|reveal_item_in_dir', args: { paths: ['/k/a.p12'] } }]);
		expect(warn).toHaveBeenCalledWith('revealItemInDir failed:', 'no file manager');
		warn.mockRestore();
	});
});

describe('notices', () => {
	it('a new notice replaces the old one and restarts the 8 s timer', () => {
		const { state, timers } = page();
		state.showToast('notice.revoked');
		state.showToast('result.issuedAcceptance');
		expect(state.toast).toEqual({ type: 'success', key: 'result.issuedAcceptance' });
		expect(timers.map((t) => [t.ms, t.cleared])).toEqual([
			[8000, true],
			[8000, false]
		]);
		timers[1]!.run();
		expect(state.toast).toBeNull();
	});
});

describe('validateRequestForm', () => {
	it('reads the form from the page state', () => {
		const { state } = page();
		expect(state.validateRequestForm('request')).toBe('validation.readCardFirst');
		state.identity = { ssin: '1', firstNames: 'Ana', lastName: 'P' };
		state.contactEmail = 'ana@example.be';
		state.contactPhone = '0470';
		state.newP12Password = 'abcdefg1';
		expect(state.validateRequestForm('request')).toBeNull();
		expect(state.validateRequestForm('renew')).toBe('validation.renewFileRequired');
	});
});
