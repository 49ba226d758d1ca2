// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import type { PageState } from '$lib/state.svelte';
import * as frame from '$lib/views/actions/frame';
import * as renew from '$lib/views/actions/renew';
import * as keystore from '$lib/views/actions/keystore';
import * as certificates from '$lib/views/actions/certificates';
import * as activate from '$lib/views/actions/activate';
import * as operation from '$lib/views/actions/operation';
import { pageWithBridge, errorReply, flush, pastDeadTime, type FakeBridge } from './fake-bridge';
import { identity } from './form';

let bridge: FakeBridge;
let page: PageState;
const cert = (id: string, extra: Record<string, unknown> = {}) => ({
	publicKeyIdentifier: id,
	authenticationCertificateStatus: 'VALID_ACTIVE',
	etkStatus: 'VALID_ACTIVE',
	revocable: true,
	replaceable: true,
	dn: `CN=${id}`,
	...extra
});

beforeEach(() => {
	({ page, bridge } = pageWithBridge());
	page.identity = { ...identity };
});
afterEach(() => page.unmount());

describe('certificates', () => {
	test('a listing clears the arming and keeps the last list on failure', async () => {
		bridge.on('list_certificates', () => [cert('A'), cert('B')]);
		page.revokeArmedKeyId = 'A';
		await certificates.loadCertificates(page);
		expect(page.revokeArmedKeyId).toBeNull();
		expect(page.certificateList).toHaveLength(2);
		bridge.on('list_certificates', () => Promise.reject(errorReply('transport', 'transport error')));
		await certificates.loadCertificates(page);
		expect(page.certificateList).toHaveLength(2);
		expect(page.operation.error?.raw).toBe('transport error');
		expect(page.operation.running).toBe(false);
	});

	test('revocation arms, moves, and on the confirming click sends the shared reason', async () => {
		page.certificateList = [cert('A'), cert('B')];
		page.selectedEnvironment = 'acceptance';
		page.revokeReason = 'keyCompromise';
		await certificates.revokeListedCertificate(page, page.certificateList[0]!);
		await certificates.revokeListedCertificate(page, page.certificateList[1]!);
		expect(page.revokeArmedKeyId).toBe('B');
		expect(bridge.callsOf('revoke_certificate')).toHaveLength(0);
		pastDeadTime(page);
		await certificates.revokeListedCertificate(page, page.certificateList[1]!);
		expect(bridge.callsOf('revoke_certificate').map((c) => c.args)).toEqual([
			{ publicKeyIdentifier: 'B', reason: 'keyCompromise', environment: 'acceptance' }
		]);
		expect(page.certificateList[1]!).toMatchObject({ authenticationCertificateStatus: 'REVOKED', revocable: false, replaceable: false });
		expect(page.certificateList[0]!.revocable).toBe(true);
		expect(page.toast?.key).toBe('notice.revoked');
		expect(bridge.callsOf('list_certificates')).toHaveLength(0);
	});

	test('a listing names its first entry, or the empty list, and a revocation the revoked status line, to take the focus', async () => {
		bridge.on('list_certificates', () => [cert('A'), cert('B')]);
		await certificates.loadCertificates(page);
		expect(page.operation.shownAt).toBe('vlm-cert-0');
		await certificates.revokeListedCertificate(page, page.certificateList![1]!);
		pastDeadTime(page);
		await certificates.revokeListedCertificate(page, page.certificateList![1]!);
		expect(page.operation.shownAt).toBe('vlm-cert-1-status');
		bridge.on('revoke_certificate', () => Promise.reject(errorReply('transport', 'transport error')));
		await certificates.revokeListedCertificate(page, page.certificateList![0]!);
		pastDeadTime(page);
		await certificates.revokeListedCertificate(page, page.certificateList![0]!);
		expect(page.operation.shownAt).toBeNull();
		bridge.on('list_certificates', () => []);
		await certificates.loadCertificates(page);
		expect(page.operation.shownAt).toBe('vlm-no-certificates');
	});

	// Every view that showed the revoked certificate: the list, the keystore panel (status and
	// complete views), the renew panel, the ETK activation of a listed certificate.
	const keystoreInfo = { path: '/k/b.p12', state: 'issued', hasEtk: true, environment: 'production', publicKeyIdentifier: 'B' } as const;
	async function revokeB() {
		await certificates.revokeListedCertificate(page, page.certificateList![1]!);
		pastDeadTime(page);
		await certificates.revokeListedCertificate(page, page.certificateList![1]!);
		expect(page.toast?.key).toBe('notice.revoked');
	}

	test('a revocation leaves no view showing the certificate as it was, and keeps the rest', async () => {
		page.certificateList = [cert('A'), cert('B', { etkStatus: 'WAIT_FOR_ACTIVATION' })];
		page.keystorePanel = {
			...page.keystorePanel,
			path: '/k/b.p12',
			password: 'pw12',
			info: { ...keystoreInfo },
			status: cert('b'),
			activated: true
		};
		page.renewPanel = { path: '/k/b.p12', password: 'pw12', info: cert('B'), checking: false, error: null };
		page.certificateEtkPanel = { pkid: 'B', path: '/k/b.p12', password: 'pw12', running: false, done: false };
		await revokeB();
		expect(page.certificateList[1]!).toMatchObject({
			authenticationCertificateStatus: 'REVOKED',
			etkStatus: 'REVOKED',
			revocable: false,
			replaceable: false
		});
		expect(page.certificateList[0]!).toMatchObject({
			authenticationCertificateStatus: 'VALID_ACTIVE',
			etkStatus: 'VALID_ACTIVE',
			revocable: true
		});
		expect(page.keystorePanel).toMatchObject({ path: '/k/b.p12', password: 'pw12', info: keystoreInfo, status: null, activated: true });
		expect(page.renewPanel).toMatchObject({ path: '/k/b.p12', password: 'pw12', info: null });
		expect(page.certificateEtkPanel).toMatchObject({ pkid: null, path: '', password: '' });
		frame.showView(page, 'status');
		expect(page.keystorePanel).toMatchObject({ path: '/k/b.p12', info: keystoreInfo, status: null });
	});

	test.each([
		{ name: 'another certificate', status: 'A', info: 'A', keystore: 'kept', renew: 'kept' },
		{ name: 'the keystore of the certificate', status: '', info: 'B', keystore: 'dropped', renew: 'dropped' },
		{ name: 'another keystore', status: '', info: 'A', keystore: 'kept', renew: 'dropped' },
		{ name: 'a keystore without key identifiers', status: '', info: '', keystore: 'dropped', renew: 'dropped' },
		{ name: 'the certificate in lower case', status: 'b', info: 'A', keystore: 'dropped', renew: 'dropped' }
	])('what is known of $name: keystore panel status $keystore, renew panel check $renew', async ({ status, info, keystore, renew }) => {
		// A status whose key identifier eHealth left out may be of the revoked certificate.
		page.certificateList = [cert('A'), cert('B')];
		page.keystorePanel = { ...page.keystorePanel, info: { ...keystoreInfo, publicKeyIdentifier: info }, status: cert(status) };
		page.renewPanel = { ...page.renewPanel, info: cert(status) };
		await revokeB();
		expect(page.keystorePanel.status ? 'kept' : 'dropped').toBe(keystore);
		expect(page.renewPanel.info ? 'kept' : 'dropped').toBe(renew);
	});

	test('a status asked before a revocation ended is not shown once it comes', async () => {
		page.certificateList = [cert('A'), cert('B')];
		page.keystorePanel = { ...page.keystorePanel, path: '/k/b.p12', password: 'pw12', info: { ...keystoreInfo } };
		page.renewPanel = { ...page.renewPanel, path: '/k/b.p12', password: 'pw12' };
		const answer = bridge.deferred('certificate_status');
		const checks = [keystore.checkKeystoreStatus(page), renew.checkRenewalPeriod(page)];
		await flush();
		await revokeB();
		answer.resolve(cert('B'));
		await Promise.all(checks);
		expect(page.keystorePanel).toMatchObject({ status: null, busy: false, error: null });
		expect(page.renewPanel).toMatchObject({ info: null, checking: false, error: null });
		// Asked after it, eHealth's answer shows.
		bridge.on('certificate_status', () => cert('B', { authenticationCertificateStatus: 'REVOKED' }));
		await keystore.checkKeystoreStatus(page);
		await renew.checkRenewalPeriod(page);
		expect(page.keystorePanel.status?.authenticationCertificateStatus).toBe('REVOKED');
		expect(page.renewPanel.info?.authenticationCertificateStatus).toBe('REVOKED');
	});

	test('the ETK of a listed certificate is activated without a confirming click', async () => {
		page.certificateList = [cert('A', { etkStatus: 'WAIT_FOR_ACTIVATION' })];
		bridge.on('plugin:dialog|open', () => '/k/new.p12');
		await certificates.chooseCertificateP12(page, page.certificateList[0]!);
		expect(page.certificateEtkPanel).toMatchObject({ pkid: 'A', path: '/k/new.p12', password: '' });
		await certificates.activateListedCertificateEtk(page);
		expect(bridge.callsOf('activate_etk')).toHaveLength(0);
		page.certificateEtkPanel.password = 'pw12';
		await certificates.activateListedCertificateEtk(page);
		expect(bridge.callsOf('activate_etk').map((c) => c.args)).toEqual([
			{ p12Path: '/k/new.p12', p12Password: 'pw12', environment: 'production' }
		]);
		expect(page.certificateEtkPanel).toMatchObject({ done: true, running: false, password: '' });
		expect(page.toast).toBeNull();
		expect(page.focusTarget?.id).toBe('vlm-cert-0-etk-done');
	});

	test('a failed ETK activation of a listed certificate keeps its password and shows below', async () => {
		page.certificateEtkPanel = { pkid: 'A', path: '/k/new.p12', password: 'pw12', running: false, done: false };
		bridge.on('activate_etk', () => Promise.reject(errorReply('wrong_password', 'wrong password')));
		await certificates.activateListedCertificateEtk(page);
		expect(page.certificateEtkPanel.password).toBe('pw12');
		expect(page.operation.error?.raw).toBe('wrong password');
	});
});

// What an ETK activation, or a keystore finished in the panel, changed at eHealth: no view goes
// on showing the certificate's ETK as it was.
describe('a changed ETK', () => {
	const keystoreInfo = { path: '/k/b.p12', state: 'issued', hasEtk: true, environment: 'production', publicKeyIdentifier: 'B' } as const;
	const issued = { p12Path: '/k/b.p12', subject: 'CN=B', notAfter: 'n', publicKeyIdentifier: 'B' };

	/** Every view shows certificate B (and the list also A) with its ETK waiting for activation. */
	function showB(etkStatus = 'WAIT_FOR_ACTIVATION', b: Record<string, unknown> = {}) {
		page.certificateList = [cert('A', { etkStatus: 'WAIT_FOR_ACTIVATION' }), cert('B', { etkStatus, ...b })];
		page.keystorePanel = {
			...page.keystorePanel,
			path: '/k/b.p12',
			password: 'pw12',
			info: { ...keystoreInfo },
			status: cert('B', { etkStatus })
		};
		page.renewPanel = { path: '/k/b.p12', password: 'pw12', info: cert('B', { etkStatus }), checking: false, error: null };
	}
	const etkOfB = () => ({
		list: page.certificateList?.[1]?.etkStatus,
		keystore: page.keystorePanel.status?.etkStatus,
		renew: page.renewPanel.info?.etkStatus
	});
	const everywhere = (etk: string | undefined) => ({ list: etk, keystore: etk, renew: etk });

	test.each([
		{
			name: 'the keystore panel',
			activate: async () => {
				await keystore.activateKeystoreEtk(page);
				pastDeadTime(page);
				await keystore.activateKeystoreEtk(page);
			}
		},
		{
			name: 'a listed certificate',
			activate: async () => {
				page.certificateEtkPanel = { pkid: 'B', path: '/k/other-name.p12', password: 'pw12', running: false, done: false };
				await certificates.activateListedCertificateEtk(page);
			}
		},
		{
			name: 'the result box',
			activate: async () => {
				page.operation.result = { ...issued, etkToBeActivated: true, environment: 'production' };
				await operation.activateResultEtk(page);
			}
		},
		{
			name: 'the activate view, on the keystore the panel opened',
			activate: async () => {
				page.activatePanel = { ...page.activatePanel, path: '/k/b.p12', password: 'pw12' };
				await activate.activateFromPanel(page);
				pastDeadTime(page);
				await activate.activateFromPanel(page);
			}
		}
	])('an ETK activated from $name is shown active in every view', async ({ activate: run }) => {
		showB();
		await run();
		expect(bridge.callsOf('activate_etk')).toHaveLength(1);
		expect(etkOfB()).toEqual(everywhere('VALID_ACTIVE'));
		expect(page.certificateList![0]!.etkStatus).toBe('WAIT_FOR_ACTIVATION');
	});

	test('an ETK activated from a keystore the page has not read changes nothing shown', async () => {
		showB();
		page.activatePanel = { ...page.activatePanel, path: '/k/unknown.p12', password: 'pw12' };
		await activate.activateFromPanel(page);
		pastDeadTime(page);
		await activate.activateFromPanel(page);
		expect(bridge.callsOf('activate_etk')).toHaveLength(1);
		expect(etkOfB()).toEqual(everywhere('WAIT_FOR_ACTIVATION'));
	});

	test('a failed activation changes nothing shown', async () => {
		showB();
		bridge.on('activate_etk', () => Promise.reject(errorReply('transport', 'transport error')));
		page.certificateEtkPanel = { pkid: 'B', path: '/k/b.p12', password: 'pw12', running: false, done: false };
		await certificates.activateListedCertificateEtk(page);
		expect(etkOfB()).toEqual(everywhere('WAIT_FOR_ACTIVATION'));
	});

	// Resumed or with its ETK registered, the panel's keystore is finished: eHealth has its ETK
	// registered, waiting for its activation or active.
	const finish = {
		registered: async (toBeActivated: boolean) => {
			page.keystorePanel.info = { ...keystoreInfo, hasEtk: false };
			bridge.on('complete_etk', () => ({ ...issued, etkToBeActivated: toBeActivated }));
			await keystore.registerKeystoreEtk(page);
		},
		resumed: async (toBeActivated: boolean) => {
			page.keystorePanel.info = { ...keystoreInfo, state: 'pending', hasEtk: false };
			bridge.on('resume_certificate_request', () => ({ status: 'issued', certificate: { ...issued, etkToBeActivated: toBeActivated } }));
			await keystore.resumeRequest(page);
		}
	};
	test.each([
		{ how: 'registered' as const, toBeActivated: true, etk: 'WAIT_FOR_ACTIVATION' },
		{ how: 'registered' as const, toBeActivated: false, etk: 'VALID_ACTIVE' },
		{ how: 'resumed' as const, toBeActivated: true, etk: 'WAIT_FOR_ACTIVATION' }
	])('a keystore $how, its ETK to be activated $toBeActivated, is listed with its ETK $etk', async ({ how, toBeActivated, etk }) => {
		showB('IN_REQUEST');
		await finish[how](toBeActivated);
		expect(page.operation.result?.publicKeyIdentifier).toBe('B');
		expect(page.certificateList?.[1]?.etkStatus).toBe(etk);
		expect(page.renewPanel.info?.etkStatus).toBe(etk);
		expect(page.certificateList?.[0]?.etkStatus).toBe('WAIT_FOR_ACTIVATION');
	});

	test('a resumed request listed as not yet delivered lets the list go, to be asked again', async () => {
		showB('NOT_REQUESTED', { authenticationCertificateStatus: 'IN_PROGRESS', dn: null, revocable: false });
		page.revokeArmedKeyId = 'A';
		await finish.resumed(true);
		expect(page.operation.result?.publicKeyIdentifier).toBe('B');
		expect(page.certificateList).toBeNull();
		expect(page.revokeArmedKeyId).toBeNull();
	});

	test('a status asked before an activation ended is not shown once it comes', async () => {
		showB();
		page.keystorePanel.status = null;
		const answer = bridge.deferred('certificate_status');
		const check = keystore.checkKeystoreStatus(page);
		await flush();
		page.certificateEtkPanel = { pkid: 'B', path: '/k/b.p12', password: 'pw12', running: false, done: false };
		await certificates.activateListedCertificateEtk(page);
		answer.resolve(cert('B', { etkStatus: 'WAIT_FOR_ACTIVATION' }));
		await check;
		expect(page.keystorePanel).toMatchObject({ status: null, busy: false, error: null });
	});
});
