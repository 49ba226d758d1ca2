// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import type { PageState } from '$lib/state.svelte';
import * as actions from '$lib/views/actions';
import { pageWithBridge, errorReply, pastDeadTime, type FakeBridge } from './fake-bridge';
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
		await actions.loadCertificates(page);
		expect(page.revokeArmedKeyId).toBeNull();
		expect(page.certificateList).toHaveLength(2);
		bridge.on('list_certificates', () => Promise.reject(errorReply('transport', 'transport error')));
		await actions.loadCertificates(page);
		expect(page.certificateList).toHaveLength(2);
		expect(page.operation.error?.raw).toBe('transport error');
		expect(page.operation.running).toBe(false);
	});

	test('revocation arms, moves, and on the confirming click sends the shared reason', async () => {
		page.certificateList = [cert('A'), cert('B')];
		page.selectedEnvironment = 'acceptance';
		page.revokeReason = 'keyCompromise';
		await actions.revokeListedCertificate(page, page.certificateList[0]!);
		await actions.revokeListedCertificate(page, page.certificateList[1]!);
		expect(page.revokeArmedKeyId).toBe('B');
		expect(bridge.callsOf('revoke_certificate')).toHaveLength(0);
		pastDeadTime(page);
		await actions.revokeListedCertificate(page, page.certificateList[1]!);
		expect(bridge.callsOf('revoke_certificate').map((c) => c.args)).toEqual([
			{ publicKeyIdentifier: 'B', reason: 'keyCompromise', environment: 'acceptance' }
		]);
		expect(page.certificateList[1]!).toMatchObject({ authenticationCertificateStatus: 'REVOKED', revocable: false, replaceable: false });
		expect(page.certificateList[0]!.revocable).toBe(true);
		expect(page.toast?.key).toBe('notice.revoked');
		expect(bridge.callsOf('list_certificates')).toHaveLength(0);
	});

	test('the ETK of a listed certificate is activated without a confirming click', async () => {
		page.certificateList = [cert('A', { etkStatus: 'WAIT_FOR_ACTIVATION' })];
		bridge.on('plugin:dialog|open', () => '/k/new.p12');
		await actions.chooseCertificateP12(page, page.certificateList[0]!);
		expect(page.certificateEtkPanel).toMatchObject({ pkid: 'A', path: '/k/new.p12', password: '' });
		await actions.activateListedCertificateEtk(page);
		expect(bridge.callsOf('activate_etk')).toHaveLength(0);
		page.certificateEtkPanel.password = 'pw12';
		await actions.activateListedCertificateEtk(page);
		expect(bridge.callsOf('activate_etk').map((c) => c.args)).toEqual([
			{ p12Path: '/k/new.p12', p12Password: 'pw12', environment: 'production' }
		]);
		expect(page.certificateEtkPanel).toMatchObject({ done: true, running: false, password: '' });
		expect(page.toast).toBeNull();
	});

	test('a failed ETK activation of a listed certificate keeps its password and shows below', async () => {
		page.certificateEtkPanel = { pkid: 'A', path: '/k/new.p12', password: 'pw12', running: false, done: false };
		bridge.on('activate_etk', () => Promise.reject(errorReply('wrong_password', 'wrong password')));
		await actions.activateListedCertificateEtk(page);
		expect(page.certificateEtkPanel.password).toBe('pw12');
		expect(page.operation.error?.raw).toBe('wrong password');
	});
});
