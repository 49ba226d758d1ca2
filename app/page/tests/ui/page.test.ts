// @vitest-environment jsdom
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import Harness from './Harness.svelte';
import { setLocale } from '$lib/locale.svelte';
import { translations } from '$lib/i18n';
import type { PageState } from '$lib/state.svelte';
import { pageWithBridge, flush, errorReply, pastDeadTime, type FakeBridge } from './fake-bridge';
import { fillValidForm, identity } from './form';

const fr = translations.fr;
let bridge: FakeBridge;
let page: PageState;

async function open() {
	render(Harness, { state: page });
	await flush();
	await flush();
}

beforeEach(() => {
	setLocale('fr');
	({ page, bridge } = pageWithBridge());
	bridge.on('list_pending_requests', () => []);
});
afterEach(() => {
	setLocale('fr');
});

describe('menu', () => {
	test('six tiles; the complete tile shows the pending count', async () => {
		bridge.on('list_pending_requests', () => [{ path: '/a' }, { path: '/b' }, { path: '/c' }]);
		await open();
		const titles = ['request', 'complete', 'renew', 'activate', 'certificates', 'status'].map(
			(v) => fr[`menu.${v}.title` as keyof typeof fr]
		);
		const badge = fr['menu.pendingBadge'].replace('{{count}}', '3');
		expect(screen.getByText(badge)).toBeTruthy();
		// The complete tile's name carries its badge.
		for (const title of titles)
			expect(screen.getByRole('button', { name: title === fr['menu.complete.title'] ? `${title} ${badge}` : title })).toBeTruthy();
	});

	test('the sticky header pads what the focus scrolls to before its size is first reported', async () => {
		// An observer that has not reported yet, as until the next frame in a browser.
		vi.stubGlobal(
			'ResizeObserver',
			class {
				observe() {}
				disconnect() {}
			}
		);
		try {
			await open();
			expect(document.documentElement.style.scrollPaddingTop).toMatch(/^\d+px$/);
		} finally {
			vi.unstubAllGlobals();
		}
	});

	test('no pending request, no badge', async () => {
		await open();
		expect(screen.queryByText(fr['menu.pendingBadge'].replace('{{count}}', '0'))).toBeNull();
	});

	test('the advanced panel chooses the environment and the header badge follows', async () => {
		await open();
		await fireEvent.click(screen.getByRole('button', { name: fr['menu.advanced.show'] }));
		const select = document.getElementById('vlm-env') as HTMLSelectElement;
		select.value = 'acceptance';
		await fireEvent.change(select);
		expect(page.selectedEnvironment).toBe('acceptance');
		expect(screen.getAllByText(fr['env.badge'].replace('{{env}}', fr['env.acceptance'])).length).toBeGreaterThan(0);
		await fireEvent.click(screen.getByRole('button', { name: fr['menu.advanced.hide'] }));
		expect(document.getElementById('vlm-env')).toBeNull();
		expect(page.selectedEnvironment).toBe('acceptance');
	});

	test('a language button switches every text, an error shown included', async () => {
		await open();
		await fireEvent.click(screen.getByRole('button', { name: fr['menu.request.title'] }));
		bridge.on('read_eid_identity', () => Promise.reject(errorReply('no_card', 'no eID card present')));
		await fireEvent.click(screen.getByRole('button', { name: fr['card.read'] }));
		await flush();
		expect(screen.getByText(fr['mycarenet.certErr.noCard'])).toBeTruthy();
		const group = screen.getByRole('group', { name: fr['app.language'] });
		await fireEvent.click(within(group).getByRole('button', { name: 'NL' }));
		expect(screen.getByText(translations.nl['mycarenet.certErr.noCard'])).toBeTruthy();
		expect(within(group).getByRole('button', { name: 'NL' }).getAttribute('aria-pressed')).toBe('true');
		expect(screen.getByRole('heading', { level: 1, name: translations.nl['menu.request.title'] })).toBeTruthy();
	});
});

describe('request view', () => {
	test('the production request asks for a confirming click before it sends', async () => {
		await open();
		fillValidForm(page);
		await fireEvent.click(screen.getByRole('button', { name: fr['menu.request.title'] }));
		bridge.on('request_certificate', () => new Promise(() => {}));
		const submit = () => document.getElementById('vlm-submit') as HTMLButtonElement;
		await fireEvent.click(submit());
		expect(submit().textContent).toContain(fr['request.confirm']);
		expect(screen.getByText(fr['request.replaceWarning'])).toBeTruthy();
		expect(bridge.callsOf('request_certificate')).toHaveLength(0);
		pastDeadTime(page);
		await fireEvent.click(submit());
		expect(bridge.callsOf('request_certificate')).toHaveLength(1);
		expect(screen.getByText(fr['progress.reading_card'])).toBeTruthy();
		bridge.emit('vellum://progress', { step: 'submitting_csr' });
		await flush();
		expect(screen.getByText(fr['progress.submitting_csr'])).toBeTruthy();
		expect(submit().disabled).toBe(true);
		expect((document.getElementById('vlm-read-card') as HTMLButtonElement).disabled).toBe(true);
		expect((document.getElementById('vlm-back') as HTMLButtonElement).disabled).toBe(true);
	});

	test('without an identity only the card step shows', async () => {
		await open();
		await fireEvent.click(screen.getByRole('button', { name: fr['menu.request.title'] }));
		expect(document.getElementById('vlm-email')).toBeNull();
		bridge.on('list_readers', () => ['Virtual PCD 00 00']);
		bridge.on('read_eid_identity', () => identity);
		await fireEvent.click(screen.getByRole('button', { name: fr['card.read'] }));
		await flush();
		expect(document.getElementById('vlm-email')).not.toBeNull();
		expect(screen.queryByText(/Virtual PCD/)).toBeNull();
	});
});

describe('fields a page-side check refused', () => {
	// Which fields a failed check marks invalid, each pointing at the message shown.
	const cases: {
		name: string;
		view: string;
		form: Partial<PageState>;
		button: string;
		invalid: Record<string, string>;
		region?: string;
	}[] = [
		{
			name: 'both contact fields empty',
			view: 'request',
			form: { contactEmail: '', contactPhone: '' },
			button: 'vlm-submit',
			invalid: { 'vlm-email': 'vlm-operation-error', 'vlm-phone': 'vlm-phone-hint vlm-operation-error' }
		},
		{
			name: 'phone empty',
			view: 'request',
			form: { contactPhone: '' },
			button: 'vlm-submit',
			invalid: { 'vlm-phone': 'vlm-phone-hint vlm-operation-error' }
		},
		{
			name: 'e-mail malformed',
			view: 'request',
			form: { contactEmail: 'anne@' },
			button: 'vlm-submit',
			invalid: { 'vlm-email': 'vlm-operation-error' }
		},
		{
			name: 'password too short',
			view: 'request',
			form: { newP12Password: 'short' },
			button: 'vlm-submit',
			invalid: { 'vlm-pwd': 'vlm-pwd-hint vlm-operation-error' }
		},
		{
			name: 'renewal without the current password',
			view: 'renew',
			form: {},
			button: 'vlm-renew-start',
			invalid: { 'vlm-old-pwd': 'vlm-operation-error' }
		},
		{
			name: 'renewal check without the current password',
			view: 'renew',
			form: {},
			button: 'vlm-renew-check',
			invalid: { 'vlm-old-pwd': 'vlm-renew-error' },
			region: 'vlm-renew-error-slot'
		},
		{
			name: 'keystore password of 3 characters',
			view: 'status',
			form: {},
			button: 'vlm-ks-open',
			invalid: { 'vlm-ks-pwd': 'vlm-ks-error' }
		},
		{
			name: 'activation without a password',
			view: 'activate',
			form: {},
			button: 'vlm-activate',
			invalid: { 'vlm-act-pwd': 'vlm-activate-error' },
			region: 'vlm-activate-error-slot'
		}
	];
	const fields = ['vlm-email', 'vlm-phone', 'vlm-pwd', 'vlm-old-pwd', 'vlm-ks-pwd', 'vlm-act-pwd'];
	for (const c of cases)
		test(c.name, async () => {
			await open();
			fillValidForm(page);
			Object.assign(page, c.form);
			page.renewPanel.path = '/k/old.p12';
			page.keystorePanel = { ...page.keystorePanel, path: '/k/a.p12', password: 'abc' };
			page.activatePanel.path = '/k/a.p12';
			page.currentView = c.view as PageState['currentView'];
			await flush();
			// A live region is there, empty, before the message goes into it.
			const region = c.region ? document.getElementById(c.region) : null;
			if (c.region) expect([region?.getAttribute('role'), region?.textContent?.trim()]).toEqual(['alert', '']);
			await fireEvent.click(document.getElementById(c.button)!);
			await flush();
			if (region) {
				expect(region.isConnected && region.textContent?.trim()).toBeTruthy();
				expect(document.getElementById(c.button)!.getAttribute('aria-describedby')).toBe(region.firstElementChild?.id);
			}
			for (const id of fields) {
				const field = document.getElementById(id);
				if (!field) continue;
				expect([id, field.getAttribute('aria-invalid')]).toEqual([id, id in c.invalid ? 'true' : null]);
				if (id in c.invalid) {
					expect(field.getAttribute('aria-describedby')).toBe(c.invalid[id]);
					const message = c.invalid[id]!.split(' ').pop()!;
					expect(document.getElementById(message)?.textContent?.trim()).toBeTruthy();
				}
			}
		});
});

test('a failed card read shows in the live region the read button points at', async () => {
	await open();
	await fireEvent.click(screen.getByRole('button', { name: fr['menu.request.title'] }));
	const region = document.getElementById('vlm-card-status')!;
	expect([region.getAttribute('role'), region.textContent?.trim()]).toEqual(['status', '']);
	bridge.on('list_readers', () => []);
	bridge.on('read_eid_identity', () => Promise.reject(errorReply('no_card', 'no card')));
	await fireEvent.click(screen.getByRole('button', { name: fr['card.read'] }));
	await flush();
	expect(region.isConnected).toBe(true);
	expect(region.textContent?.trim()).toBe(fr['mycarenet.certErr.noCard']);
	expect(screen.getByRole('button', { name: fr['card.read'] }).getAttribute('aria-describedby')).toBe('vlm-card-status');
});

describe('PIN dialog', () => {
	test('opens with the focus in the field; a retry shows the tries left and clears the field', async () => {
		await open();
		bridge.emit('vellum://pin-request', { purpose: 'authentication', retriesLeft: null });
		await flush();
		const input = () => document.getElementById('vlm-pin') as HTMLInputElement;
		expect(screen.getByRole('dialog', { name: fr['pin.title'] })).toBeTruthy();
		expect(document.activeElement).toBe(input());
		expect(document.getElementById('vlm-pin-wrong')).toBeNull();
		expect((document.getElementById('vlm-pin-submit') as HTMLButtonElement).disabled).toBe(true);
		await fireEvent.keyDown(input(), { key: 'Enter' });
		expect(bridge.callsOf('submit_pin')).toHaveLength(0);

		await fireEvent.input(input(), { target: { value: '1111' } });
		await fireEvent.keyDown(input(), { key: 'Enter' });
		await flush();
		expect(bridge.callsOf('submit_pin').map((c) => c.args)).toEqual([{ pin: '1111' }]);
		expect(screen.queryByRole('dialog')).toBeNull();

		bridge.emit('vellum://pin-request', { purpose: 'signature', retriesLeft: 2 });
		await flush();
		expect(screen.getByText(fr['pin.wrong'].replace('{{count}}', '2'))).toBeTruthy();
		expect(screen.getByText(fr['pin.purposeSignature'])).toBeTruthy();
		expect(input().value).toBe('');
		expect(document.activeElement).toBe(input());
	});

	test('Escape closes at once and then cancels the request', async () => {
		await open();
		bridge.emit('vellum://pin-request', { purpose: 'signature', retriesLeft: 0 });
		await flush();
		expect(screen.getByText(fr['pin.wrong'].replace('{{count}}', '0'))).toBeTruthy();
		await fireEvent.keyDown(document.getElementById('vlm-pin')!, { key: 'Escape' });
		expect(screen.queryByRole('dialog')).toBeNull();
		await flush();
		expect(bridge.callsOf('cancel_pin_request')).toHaveLength(1);
	});
});

describe('operation area', () => {
	// The outcome shows before the operation ends (the pending list is reloaded first): it takes
	// the focus from the progress as soon as it shows.
	const outcomes = [
		{
			name: 'issued',
			id: 'vlm-result',
			reply: {
				status: 'issued',
				certificate: {
					p12Path: '/k/new.acc-p12',
					subject: 'CN=x',
					notAfter: '2029-01-01',
					publicKeyIdentifier: 'K',
					etkToBeActivated: false,
					warnings: []
				}
			}
		},
		{
			name: 'pending',
			id: 'vlm-pending',
			reply: { status: 'pending', pending: { path: '/k/new.acc-p12' }, reason: 'manual_validation', detail: '' }
		}
	];
	for (const c of outcomes)
		test(`the ${c.name} outcome takes the focus while the pending list reloads`, async () => {
			await open();
			fillValidForm(page);
			page.selectedEnvironment = 'acceptance';
			await fireEvent.click(screen.getByRole('button', { name: fr['menu.request.title'] }));
			const call = bridge.deferred('request_certificate');
			await fireEvent.click(document.getElementById('vlm-submit')!);
			await flush();
			expect(document.activeElement?.id).toBe('vlm-progress');
			bridge.deferred('list_pending_requests');
			call.resolve(c.reply);
			await flush();
			expect(document.getElementById(c.id)).not.toBeNull();
			expect(document.activeElement?.id).toBe(c.id);
		});

	test('a pending outcome without detail shows no details and the whole path', async () => {
		await open();
		page.currentView = 'request';
		page.operation.pending = {
			status: 'pending',
			pending: { path: '/home/u/ehealth/keystore/SSIN=1 20260101-101010.acc-p12' } as never,
			reason: 'manual_validation',
			detail: ''
		};
		await flush();
		expect(document.querySelector('#vlm-pending details')).toBeNull();
		expect(screen.getByText(fr['pending.manual_validation'])).toBeTruthy();
		expect(document.getElementById('vlm-pending')!.textContent).toContain('/home/u/ehealth/keystore/SSIN=1 20260101-101010.acc-p12');
	});

	test('warnings show their label or, unknown, their own message; the ETK box activates once', async () => {
		await open();
		page.currentView = 'request';
		page.newP12Password = 'secret-2026';
		page.operation.result = {
			p12Path: '/k/new.acc-p12',
			subject: 'CN=x',
			notAfter: '2029-01-01',
			publicKeyIdentifier: 'K',
			etkToBeActivated: true,
			environment: 'acceptance',
			warnings: [
				{ code: 'ANTI_PATTERN_WARNING_THRESHOLD_EXCEEDED', message: 'anti pattern' },
				{ code: 'SOMETHING_NEW', message: 'a warning the page does not know' }
			]
		};
		await flush();
		expect(screen.getByText(fr['result.issuedAcceptance'])).toBeTruthy();
		expect(screen.getByText(fr['mycarenet.certWarn.antiPattern'])).toBeTruthy();
		expect(screen.getByText('a warning the page does not know')).toBeTruthy();
		await fireEvent.click(screen.getByRole('button', { name: fr['result.etkActivateNow'] }));
		await flush();
		expect(bridge.callsOf('activate_etk').map((c) => c.args)).toEqual([
			{ p12Path: '/k/new.acc-p12', p12Password: 'secret-2026', environment: 'acceptance' }
		]);
		expect(screen.getByText(fr['result.etkDone'])).toBeTruthy();
	});

	test('a notice follows the language and closes with its button', async () => {
		await open();
		page.showToast('notice.revoked');
		await flush();
		expect(screen.getByText(fr['notice.revoked'])).toBeTruthy();
		setLocale('de');
		await flush();
		expect(screen.getByText(translations.de['notice.revoked'])).toBeTruthy();
		await fireEvent.click(screen.getByRole('button', { name: translations.de['app.close'] }));
		expect(page.toast).toBeNull();
		page.unmount();
	});
});

describe('certificates view', () => {
	test('one reason for every card; arming shows on one card only', async () => {
		await open();
		page.identity = { ...identity };
		page.certificateList = ['A', 'B'].map((id) => ({
			publicKeyIdentifier: id,
			dn: `CN=${id}`,
			authenticationCertificateStatus: 'VALID_ACTIVE',
			etkStatus: 'VALID_ACTIVE',
			revocable: true,
			replaceable: false
		}));
		page.currentView = 'certificates';
		await flush();
		expect(screen.getByRole('button', { name: fr['revoke.refresh'] })).toBeTruthy();
		// Each card's select and button are named after the certificate they act on.
		const key = (id: string) => fr['cert.keyId'].replace('{{id}}', id);
		const [selectA, selectB] = ['A', 'B'].map(
			(id) => screen.getByRole('combobox', { name: `${fr['revoke.reason']} ${key(id)}` }) as HTMLSelectElement
		);
		selectB!.value = 'cessationOfOperation';
		await fireEvent.change(selectB!);
		expect(selectA!.value).toBe('cessationOfOperation');
		await fireEvent.click(screen.getByRole('button', { name: `${fr['revoke.revoke']} ${key('A')}` }));
		expect(screen.getAllByText(fr['revoke.warning'])).toHaveLength(1);
		const confirm = screen.getByRole('button', { name: `${fr['revoke.confirm']} ${key('A')}`, description: fr['revoke.warning'] });
		expect(confirm).toBeTruthy();
		expect(screen.getByRole('button', { name: `${fr['revoke.revoke']} ${key('B')}` }).getAttribute('aria-describedby')).toBeNull();
	});
});

vi.setConfig({ testTimeout: 10000 });
