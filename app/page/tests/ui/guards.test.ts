// @vitest-environment jsdom
import { describe, expect, test, vi } from 'vitest';
import { CONFIRM_DEAD_MS, type PageState } from '$lib/state.svelte';
import type { CertificateInfo, KeystoreInfo, PendingRequest } from '$lib/types';
import * as frame from '$lib/views/actions/frame';
import * as operation from '$lib/views/actions/operation';
import * as request from '$lib/views/actions/request';
import * as renew from '$lib/views/actions/renew';
import * as keystore from '$lib/views/actions/keystore';
import * as activate from '$lib/views/actions/activate';
import * as certificates from '$lib/views/actions/certificates';
import { fillValidForm } from './form';
import { bridge, freshPageEachTest, page } from './fresh-page';

const info = { path: '/k/a.acc-p12', environment: 'acceptance', state: 'issued', publicKeyIdentifier: 'K1', hasEtk: true } as KeystoreInfo;
const pendingInfo = { ...info, state: 'pending', hasEtk: false } as KeystoreInfo;
const entry = { path: '/k/p.acc-p12', environment: 'acceptance' } as PendingRequest;
const certificate = { publicKeyIdentifier: 'C1', revocable: true, dn: 'CN=C1' } as CertificateInfo;

// What a refused action must leave as it was.
const watched = [
	'currentView',
	'identity',
	'cardError',
	'readingCard',
	'selectedEnvironment',
	'requestConfirmArmed',
	'renewPanel',
	'keystorePanel',
	'discardArmedPath',
	'activatePanel',
	'certificateList',
	'revokeArmedKeyId',
	'certificateEtkPanel',
	'operation',
	'pinRequest',
	'pinInput',
	'pinSending',
	'resultEtk',
	'toast',
	'confirmHeld'
] as const;
const snapshot = (p: PageState) => JSON.parse(JSON.stringify(Object.fromEntries(watched.map((f) => [f, p[f]]))));

freshPageEachTest();

// Every arm-then-confirm button: what makes its first click valid, the click, and the command
// the confirming click sends.
const confirmations: { name: string; ready: (p: PageState) => void; click: (p: PageState) => Promise<unknown>; cmd: string }[] = [
	{
		name: 'production request',
		ready: (p) => fillValidForm(p),
		click: (p) => request.submitRequest(p, 'request'),
		cmd: 'request_certificate'
	},
	{
		name: 'discard',
		ready: (p) => (p.pendingRequests = [entry]),
		click: (p) => keystore.discardPendingEntry(p, entry),
		cmd: 'discard_pending_request'
	},
	{
		name: 'revocation',
		ready: (p) => (p.certificateList = [{ ...certificate }]),
		click: (p) => certificates.revokeListedCertificate(p, p.certificateList![0]!),
		cmd: 'revoke_certificate'
	},
	{
		name: 'keystore ETK activation',
		ready: (p) => Object.assign(p.keystorePanel, { path: info.path, password: 'pw12', info }),
		click: (p) => keystore.activateKeystoreEtk(p),
		cmd: 'activate_etk'
	},
	{
		name: 'activate view',
		ready: (p) => Object.assign(p.activatePanel, { path: info.path, password: 'pw12' }),
		click: (p) => activate.activateFromPanel(p),
		cmd: 'activate_etk'
	}
];

describe('a confirming click within the dead time after arming', () => {
	test.each(confirmations)('$name: is ignored, the click after it confirms once', async ({ ready, click, cmd }) => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
		ready(page);
		await click(page);
		expect(page.confirmHeld).toBe(true);
		await click(page);
		vi.advanceTimersByTime(CONFIRM_DEAD_MS - 1);
		await click(page);
		expect(bridge.callsOf(cmd)).toHaveLength(0);
		expect(page.confirmHeld).toBe(true);
		vi.advanceTimersByTime(1);
		expect(page.confirmHeld).toBe(false);
		await click(page);
		expect(bridge.callsOf(cmd)).toHaveLength(1);
	});

	test('arming another entry starts the dead time again', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
		const other = { ...entry, path: '/k/q.acc-p12' };
		await keystore.discardPendingEntry(page, entry);
		vi.advanceTimersByTime(CONFIRM_DEAD_MS - 100);
		await keystore.discardPendingEntry(page, other);
		vi.advanceTimersByTime(100);
		await keystore.discardPendingEntry(page, other);
		expect(bridge.callsOf('discard_pending_request')).toHaveLength(0);
		vi.advanceTimersByTime(CONFIRM_DEAD_MS);
		await keystore.discardPendingEntry(page, other);
		expect(bridge.callsOf('discard_pending_request').map((c) => c.args)).toEqual([{ keystorePath: other.path }]);
	});
});

describe('an action refuses to start while its button is disabled', () => {
	// A pending keystore open in the panel whose resume is under way.
	const resumeRunning = (p: PageState) => {
		Object.assign(p.keystorePanel, { path: '/k/a.p12', password: 'pw12', info: pendingInfo });
		p.operation.running = true;
	};
	// The state that disables the button, the action, and the command it would send.
	const cases: { name: string; busy: (p: PageState) => void; act: (p: PageState) => Promise<unknown>; cmd: string }[] = [
		{ name: 'card read while reading', busy: (p) => (p.readingCard = true), act: frame.readCard, cmd: 'read_eid_identity' },
		{ name: 'card read while an operation runs', busy: (p) => (p.operation.running = true), act: frame.readCard, cmd: 'read_eid_identity' },
		{
			name: 'request while one runs',
			busy: (p) => {
				fillValidForm(p);
				p.selectedEnvironment = 'acceptance';
				p.operation.running = true;
			},
			act: (p) => request.submitRequest(p, 'request'),
			cmd: 'request_certificate'
		},
		{
			name: 'renewal check while checking',
			busy: (p) => Object.assign(p.renewPanel, { path: '/k/a.p12', password: 'pw12', checking: true }),
			act: renew.checkRenewalPeriod,
			cmd: 'certificate_status'
		},
		{
			name: 'keystore open while busy',
			busy: (p) => Object.assign(p.keystorePanel, { path: '/k/a.p12', password: 'pw12', busy: true }),
			act: keystore.openKeystore,
			cmd: 'inspect_keystore'
		},
		{ name: 'keystore open while a resume runs', busy: resumeRunning, act: keystore.openKeystore, cmd: 'inspect_keystore' },
		{
			name: 'pending entry while busy',
			busy: (p) => Object.assign(p.keystorePanel, { password: 'pw12', busy: true }),
			act: (p) => keystore.completePendingEntry(p, entry),
			cmd: 'inspect_keystore'
		},
		{ name: 'resume while an operation runs', busy: resumeRunning, act: keystore.resumeRequest, cmd: 'resume_certificate_request' },
		{
			name: 'status while busy',
			busy: (p) => Object.assign(p.keystorePanel, { path: '/k/a.p12', password: 'pw12', info, busy: true }),
			act: keystore.checkKeystoreStatus,
			cmd: 'certificate_status'
		},
		{
			name: 'keystore ETK once activated',
			busy: (p) => Object.assign(p.keystorePanel, { path: '/k/a.p12', password: 'pw12', info, activateArmed: true, activated: true }),
			act: keystore.activateKeystoreEtk,
			cmd: 'activate_etk'
		},
		{
			name: 'activate view while running',
			busy: (p) => Object.assign(p.activatePanel, { path: '/k/a.p12', password: 'pw12', armed: true, running: true }),
			act: activate.activateFromPanel,
			cmd: 'activate_etk'
		},
		{
			name: 'listed certificate ETK while running',
			busy: (p) => (p.certificateEtkPanel = { pkid: 'C1', path: '/k/a.p12', password: 'pw12', running: true, done: false }),
			act: certificates.activateListedCertificateEtk,
			cmd: 'activate_etk'
		},
		{
			name: 'result ETK while running',
			busy: (p) => {
				p.operation.result = { p12Path: '/k/a.p12', environment: 'acceptance' } as never;
				p.resultEtk.running = true;
			},
			act: operation.activateResultEtk,
			cmd: 'activate_etk'
		},
		{
			name: 'revocation while an operation runs',
			busy: (p) => {
				p.certificateList = [{ ...certificate }];
				p.revokeArmedKeyId = 'C1';
				p.operation.running = true;
			},
			act: (p) => certificates.revokeListedCertificate(p, p.certificateList![0]!),
			cmd: 'revoke_certificate'
		},
		{
			name: 'listing while an operation runs',
			busy: (p) => (p.operation.running = true),
			act: certificates.loadCertificates,
			cmd: 'list_certificates'
		},
		{
			name: 'discard while an operation runs',
			busy: (p) => {
				p.discardArmedPath = entry.path;
				p.operation.running = true;
			},
			act: (p) => keystore.discardPendingEntry(p, entry),
			cmd: 'discard_pending_request'
		},
		{
			name: 'PIN while one is being sent',
			busy: (p) => {
				p.pinRequest = { purpose: 'signature', retriesLeft: null };
				p.pinInput = '1234';
				p.pinSending = true;
			},
			act: frame.sendPin,
			cmd: 'submit_pin'
		}
	];

	test.each(cases)('$name', async ({ busy, act, cmd }) => {
		busy(page);
		const before = snapshot(page);
		await act(page);
		expect(bridge.callsOf(cmd)).toHaveLength(0);
		expect(snapshot(page)).toEqual(before);
	});

	test('renewing from the keystore while an operation runs changes neither the renew panel nor the environment', () => {
		Object.assign(page.keystorePanel, { path: '/k/a.acc-p12', password: 'pw12', info });
		page.currentView = 'status';
		page.operation.running = true;
		keystore.renewFromKeystore(page);
		expect(page.renewPanel.path).toBe('');
		expect(page.selectedEnvironment).toBe('production');
		expect(page.currentView).toBe('status');
	});
});
