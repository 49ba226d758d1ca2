// @vitest-environment jsdom
import { describe, expect, test } from 'vitest';
import * as keystore from '$lib/views/actions/keystore';
import * as activate from '$lib/views/actions/activate';
import { errorReply, pastDeadTime } from './fake-bridge';
import { bridge, freshPageEachTest, page } from './fresh-page';

const pendingInfo = { path: '/k/a.acc-p12', environment: 'acceptance', state: 'pending', publicKeyIdentifier: 'K1', hasEtk: false };
const issuedInfo = { ...pendingInfo, state: 'issued', hasEtk: true, subject: 'CN=x', notBefore: 'a', notAfter: 'b' };
const entry = (path: string) => ({
	path,
	commonName: 'SSIN=1',
	ssin: '1',
	firstNames: 'A',
	lastName: 'B',
	publicKeyIdentifier: 'K',
	automaticallyValidated: false,
	environment: 'acceptance' as const,
	createdAt: '2026-01-01T10:00:00Z'
});

freshPageEachTest();

describe('openKeystore', () => {
	test.each([
		{ path: '', password: 'long enough', key: 'validation.keystoreFileRequired', sent: false },
		{ path: '/k/a.p12', password: '', key: 'validation.keystorePasswordRequired', sent: false },
		{ path: '/k/a.p12', password: 'abc', key: 'validation.keystorePasswordRequired', sent: false },
		// Two characters, four UTF-16 code units.
		{ path: '/k/a.p12', password: '\u{1F511}\u{1F511}', key: 'validation.keystorePasswordRequired', sent: false },
		{ path: '/k/a.p12', password: 'abcd', key: null, sent: true }
	])('path "$path", password "$password"', async ({ path, password, key, sent }) => {
		page.keystorePanel.path = path;
		page.keystorePanel.password = password;
		bridge.on('inspect_keystore', () => issuedInfo);
		await keystore.openKeystore(page);
		expect(page.keystorePanel.error?.key ?? null).toBe(key);
		expect(bridge.callsOf('inspect_keystore').length > 0).toBe(sent);
	});

	test('a wrong password shows the error record in the panel', async () => {
		page.keystorePanel.path = '/k/a.p12';
		page.keystorePanel.password = 'wrong-one';
		bridge.on('inspect_keystore', () => Promise.reject(errorReply('wrong_password', 'wrong keystore password')));
		await keystore.openKeystore(page);
		expect(page.keystorePanel.error?.raw).toBe('wrong keystore password');
		expect(page.keystorePanel.busy).toBe(false);
		expect(page.keystorePanel.info).toBeNull();
	});
});

describe('completePendingEntry', () => {
	test('resumes a pending keystore at once with its own environment', async () => {
		page.keystorePanel.password = 'secret-2026';
		bridge.on('inspect_keystore', () => pendingInfo);
		bridge.on('resume_certificate_request', () => ({
			status: 'issued',
			certificate: { p12Path: '/k/a.acc-p12', subject: 's', notAfter: 'n', etkToBeActivated: false }
		}));
		await keystore.completePendingEntry(page, entry('/k/a.acc-p12'));
		expect(bridge.callsOf('resume_certificate_request')[0]?.args).toEqual({ keystorePath: '/k/a.acc-p12', p12Password: 'secret-2026' });
		expect(page.operation.result?.environment).toBe('acceptance');
		expect(page.newP12Password).toBe('secret-2026');
		expect(page.keystorePanel.info).toBeNull();
	});

	test('an issued keystore is only shown', async () => {
		page.keystorePanel.password = 'secret-2026';
		bridge.on('inspect_keystore', () => issuedInfo);
		await keystore.completePendingEntry(page, entry('/k/a.acc-p12'));
		expect(bridge.callsOf('resume_certificate_request')).toHaveLength(0);
		expect(page.keystorePanel.info?.state).toBe('issued');
	});

	test('with no password typed nothing is resumed', async () => {
		await keystore.completePendingEntry(page, entry('/k/a.acc-p12'));
		expect(page.keystorePanel.error?.key).toBe('validation.keystorePasswordRequired');
		expect(bridge.calls.filter((c) => !c.cmd.endsWith('list_pending_requests'))).toHaveLength(0);
	});

	test('a refused open of another entry does not leave the shown keystore under its path', async () => {
		page.keystorePanel.path = '/k/b.acc-p12';
		page.keystorePanel.info = issuedInfo as never;
		page.keystorePanel.status = { publicKeyIdentifier: 'K1' } as never;
		page.keystorePanel.password = 'ab';
		await keystore.completePendingEntry(page, entry('/k/a.acc-p12'));
		expect(page.keystorePanel.error?.key).toBe('validation.keystorePasswordRequired');
		expect(page.keystorePanel.path).toBe('/k/a.acc-p12');
		expect(page.keystorePanel.info).toBeNull();
		expect(page.keystorePanel.status).toBeNull();
	});

	test('a reply still pending keeps the panel box', async () => {
		page.keystorePanel.password = 'secret-2026';
		bridge.on('inspect_keystore', () => pendingInfo);
		bridge.on('resume_certificate_request', () => ({
			status: 'pending',
			pending: { path: '/k/a.acc-p12' },
			reason: 'not_delivered',
			detail: ''
		}));
		await keystore.completePendingEntry(page, entry('/k/a.acc-p12'));
		expect(page.operation.pending?.reason).toBe('not_delivered');
		expect(page.keystorePanel.info?.state).toBe('pending');
	});
});

describe('discardPendingEntry', () => {
	test('arming moves between entries; the confirming click discards and reloads', async () => {
		const a = entry('/k/a.acc-p12');
		const b = entry('/k/b.acc-p12');
		await keystore.discardPendingEntry(page, a);
		await keystore.discardPendingEntry(page, b);
		expect(page.discardArmedPath).toBe('/k/b.acc-p12');
		expect(bridge.callsOf('discard_pending_request')).toHaveLength(0);
		pastDeadTime(page);
		await keystore.discardPendingEntry(page, b);
		expect(bridge.callsOf('discard_pending_request').map((c) => c.args)).toEqual([{ keystorePath: '/k/b.acc-p12' }]);
		expect(page.discardArmedPath).toBeNull();
		expect(bridge.callsOf('list_pending_requests')).toHaveLength(1);
	});

	test('discarding the open keystore clears the panel but keeps its password', async () => {
		const a = entry('/k/a.acc-p12');
		Object.assign(page.keystorePanel, { path: a.path, password: 'pw12', info: pendingInfo });
		page.discardArmedPath = a.path;
		await keystore.discardPendingEntry(page, a);
		expect(page.keystorePanel.path).toBe('');
		expect(page.keystorePanel.info).toBeNull();
		expect(page.keystorePanel.password).toBe('pw12');
	});

	test('a failed discard shows in the panel and still reloads', async () => {
		const a = entry('/k/a.acc-p12');
		page.discardArmedPath = a.path;
		bridge.on('discard_pending_request', () => Promise.reject(errorReply('io', 'cannot delete')));
		await keystore.discardPendingEntry(page, a);
		expect(page.keystorePanel.error?.raw).toBe('cannot delete');
		expect(bridge.callsOf('list_pending_requests')).toHaveLength(1);
	});
});

describe('keystore ETK activation and renewal', () => {
	test('the first click arms, the second activates once in the keystore environment', async () => {
		Object.assign(page.keystorePanel, { path: '/k/a.acc-p12', password: 'pw12', info: issuedInfo });
		page.selectedEnvironment = 'production';
		await keystore.activateKeystoreEtk(page);
		expect(page.keystorePanel.activateArmed).toBe(true);
		expect(bridge.callsOf('activate_etk')).toHaveLength(0);
		pastDeadTime(page);
		await keystore.activateKeystoreEtk(page);
		expect(bridge.callsOf('activate_etk').map((c) => c.args)).toEqual([
			{ p12Path: '/k/a.acc-p12', p12Password: 'pw12', environment: 'acceptance' }
		]);
		expect(page.keystorePanel.activated).toBe(true);
		expect(page.toast?.key).toBe('etk.activatedOldDisabled');
	});

	test('the status is asked in the keystore environment', async () => {
		Object.assign(page.keystorePanel, { path: '/k/a.acc-p12', password: 'pw12', info: issuedInfo });
		bridge.on('certificate_status', () => ({ publicKeyIdentifier: 'K1' }));
		await keystore.checkKeystoreStatus(page);
		expect(bridge.callsOf('certificate_status')[0]?.args).toEqual({
			p12Path: '/k/a.acc-p12',
			p12Password: 'pw12',
			environment: 'acceptance'
		});
		expect(page.keystorePanel.status).not.toBeNull();
	});

	test('renew from an acceptance keystore opens the filled renew view in acceptance', () => {
		Object.assign(page.keystorePanel, { path: '/k/a.acc-p12', password: 'pw12', info: issuedInfo });
		page.currentView = 'status';
		keystore.renewFromKeystore(page);
		expect(page.currentView).toBe('renew');
		expect(page.selectedEnvironment).toBe('acceptance');
		expect(page.renewPanel).toEqual({ path: '/k/a.acc-p12', password: 'pw12', info: null, checking: false, error: null });
	});

	test('an ETK registration hands the keystore password to the result box', async () => {
		Object.assign(page.keystorePanel, {
			path: '/k/a.p12',
			password: 'pw12',
			info: { ...issuedInfo, hasEtk: false, environment: 'production' }
		});
		bridge.on('complete_etk', () => ({ p12Path: '/k/a.p12', subject: 's', notAfter: 'n', etkToBeActivated: true }));
		await keystore.registerKeystoreEtk(page);
		expect(page.operation.result?.environment).toBe('production');
		expect(page.newP12Password).toBe('pw12');
		expect(page.keystorePanel.info).toBeNull();
	});
});

describe('where the focus goes', () => {
	const opened = async (info: unknown) => {
		Object.assign(page.keystorePanel, { path: '/k/a.acc-p12', password: 'pw12' });
		bridge.on('inspect_keystore', () => info);
		await keystore.openKeystore(page);
	};
	test.each([
		{ what: 'a pending keystore opened', act: () => opened(pendingInfo), to: 'vlm-ks-pending' },
		{ what: 'a complete keystore opened', act: () => opened(issuedInfo), to: 'vlm-ks-complete' },
		{ what: 'a keystore without ETK opened', act: () => opened({ ...issuedInfo, hasEtk: false }), to: 'vlm-ks-no-etk' },
		{ what: 'a refused open', act: () => opened(Promise.reject(errorReply('wrong_password'))), to: null },
		{ what: '"Compléter" without a password', act: () => keystore.completePendingEntry(page, entry('/k/a.acc-p12')), to: 'vlm-ks-pwd' },
		{
			what: 'the status asked',
			act: async () => {
				Object.assign(page.keystorePanel, { path: '/k/a.acc-p12', password: 'pw12', info: issuedInfo });
				bridge.on('certificate_status', () => ({ publicKeyIdentifier: 'K1' }));
				await keystore.checkKeystoreStatus(page);
			},
			to: 'vlm-ks-status-block'
		},
		{
			what: 'the ETK activated',
			act: async () => {
				Object.assign(page.keystorePanel, { path: '/k/a.acc-p12', password: 'pw12', info: issuedInfo, activateArmed: true });
				await keystore.activateKeystoreEtk(page);
			},
			to: 'vlm-ks-complete'
		},
		{ what: 'a discard with a request left', act: () => discarded([entry('/k/b.p12')]), to: 'vlm-pending-heading' },
		{ what: 'the last discard', act: () => discarded([]), to: 'vlm-ks-heading' },
		{ what: 'a failed discard of a listed request', act: () => discarded([entry('/k/a.p12')], true), to: null },
		{ what: 'a failed discard of a request gone', act: () => discarded([], true), to: 'vlm-ks-error' }
	])('$what: $to', async ({ act, to }) => {
		await act();
		expect(page.focusTarget?.id ?? null).toBe(to);
	});

	async function discarded(left: ReturnType<typeof entry>[], fails = false) {
		page.discardArmedPath = '/k/a.p12';
		if (fails) bridge.on('discard_pending_request', () => Promise.reject(errorReply('io', 'cannot delete')));
		bridge.on('list_pending_requests', () => left);
		await keystore.discardPendingEntry(page, entry('/k/a.p12'));
	}
});

describe('activate view', () => {
	test('missing file or password shows the message and does not arm', async () => {
		page.activatePanel.path = '/k/new.p12';
		await activate.activateFromPanel(page);
		expect(page.activatePanel.error?.key).toBe('validation.p12Required');
		expect(page.activatePanel.armed).toBe(false);
	});

	test('the click that arms leaves no message of a check that passes now; a failed activation stays said', async () => {
		page.activatePanel.path = '/k/new.p12';
		await activate.activateFromPanel(page);
		page.activatePanel.password = 'pw12';
		await activate.activateFromPanel(page);
		expect(page.activatePanel).toMatchObject({ armed: true, error: null });

		pastDeadTime(page);
		bridge.on('activate_etk', () => Promise.reject(errorReply('wrong_password', 'wrong keystore password')));
		await activate.activateFromPanel(page);
		await activate.activateFromPanel(page);
		expect(page.activatePanel.armed).toBe(true);
		expect(page.activatePanel.error?.raw).toBe('wrong keystore password');
	});

	test('arms, then activates with the selected environment and empties the password', async () => {
		Object.assign(page.activatePanel, { path: '/k/new.p12', password: 'pw12' });
		page.selectedEnvironment = 'acceptance';
		await activate.activateFromPanel(page);
		expect(page.activatePanel.armed).toBe(true);
		pastDeadTime(page);
		await activate.activateFromPanel(page);
		expect(bridge.callsOf('activate_etk').map((c) => c.args)).toEqual([
			{ p12Path: '/k/new.p12', p12Password: 'pw12', environment: 'acceptance' }
		]);
		expect(page.activatePanel).toMatchObject({ done: true, running: false, password: '', armed: false });
		expect(page.focusTarget?.id).toBe('vlm-activate-done');
	});
});
