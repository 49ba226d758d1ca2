// A scripted shell for the page's look tests: defines the bridge the real shell would, and plays
// one scenario of replies and events. Loaded into the browser before the page's own script. A
// test can make the next calls of a command fail: window.__vlmScriptedFailures[command] holds
// the rejections they get, in order; and it can change what the replies are made of:
// window.__vlmScripted holds the certificate list, the status and the keystore they give.
(() => {
	const failures = (window.__vlmScriptedFailures = {});
	const listeners = new Map();
	let nextId = 1;
	let pinWaiter = null;
	const emit = (event, payload) => {
		for (const [, l] of listeners) if (l.event === event) l.handler(payload);
	};
	const later = (ms) => new Promise((r) => setTimeout(r, ms));
	const identity = {
		ssin: '85073003328',
		lastName: 'Dupont-Vandenberghe',
		firstNames: 'Anne-Catherine Marie',
		middleName: null,
		cardNumber: '592123456789'
	};
	const pending = [
		{
			path: '/home/anne/ehealth/keystore/SSIN=85073003328 20260112-091530.acc-p12',
			commonName: 'SSIN=85073003328',
			ssin: '85073003328',
			firstNames: 'Anne-Catherine Marie',
			lastName: 'Dupont-Vandenberghe',
			publicKeyIdentifier: '3F7A1C09B2E44D51A0C8E6F1D2B39A47',
			automaticallyValidated: false,
			environment: 'acceptance',
			createdAt: '2026-01-12T09:15:30+01:00'
		},
		{
			path: '/home/anne/ehealth/keystore/SSIN=85073003328 20260105-160212.p12',
			commonName: 'SSIN=85073003328',
			ssin: '85073003328',
			firstNames: '',
			lastName: '',
			publicKeyIdentifier: '9B11D0E2A3C4F5061728394A5B6C7D8E',
			automaticallyValidated: true,
			environment: 'production',
			createdAt: '2026-01-05T16:02:12+01:00'
		}
	];
	const issued = {
		p12Path: '/home/anne/ehealth/keystore/SSIN=85073003328 20260115-103000.p12',
		subject: 'CN="SSIN=85073003328", OU=eHealth-platform Belgium, OU=SSIN=85073003328, O=Federal Government, C=BE',
		notAfter: '2029-01-15T10:30:00Z',
		publicKeyIdentifier: 'A1B2C3D4E5F60718293A4B5C6D7E8F90',
		etkToBeActivated: true,
		warnings: [{ code: 'CONCURRENT_CERTIFICATE_FOR_ORGANIZATION_WARNING_THRESHOLD', message: 'concurrent certificates', parameter: '12' }]
	};
	const keystore = {
		path: '/home/anne/ehealth/keystore/SSIN=85073003328 20250110-101010.acc-p12',
		environment: 'acceptance',
		state: 'issued',
		commonName: 'SSIN=85073003328',
		subject: 'CN="SSIN=85073003328", OU=eHealth-platform Belgium, O=Federal Government, C=BE',
		notBefore: '2025-01-10 10:10:10',
		notAfter: '2028-01-10 10:10:10',
		publicKeyIdentifier: '77D2E4F6A8B0C1D3E5F708192A3B4C5D',
		hasEtk: true
	};
	const status = {
		publicKeyIdentifier: keystore.publicKeyIdentifier,
		authenticationCertificateStatus: 'VALID_ACTIVE',
		etkStatus: 'WAIT_FOR_ACTIVATION',
		automaticallyValidated: true,
		validNotBefore: '2025-01-10T10:10:10Z',
		validNotAfter: '2028-01-10T10:10:10Z',
		replaceable: false,
		replacementPeriodStartDate: '2027-10-10T00:00:00Z',
		revocable: true,
		dn: keystore.subject
	};
	async function request() {
		for (const step of ['reading_card', 'fetching_qualities']) {
			emit('vellum://progress', { step });
			await later(120);
		}
		emit('vellum://pin-request', { purpose: 'authentication', retriesLeft: null });
		await new Promise((r) => (pinWaiter = r));
		for (const step of ['generating_contract', 'generating_keys', 'submitting_csr']) {
			emit('vellum://progress', { step });
			await later(120);
		}
		emit('vellum://pin-request', { purpose: 'signature', retriesLeft: 2 });
		await new Promise((r) => (pinWaiter = r));
		for (const step of ['fetching_certificate', 'etk_start', 'etk_complete', 'building_p12', 'done']) {
			emit('vellum://progress', { step });
			await later(80);
		}
		return { status: 'issued', certificate: issued };
	}
	const certificates = [
		{
			...status,
			requestedDate: '2025-01-10T10:00:00Z',
			etkStatus: 'VALID_ACTIVE',
			serialNumber: '4711',
			issuerDn: 'CN=eHealth CA, C=BE',
			baseServiceUsages: []
		},
		{
			...status,
			publicKeyIdentifier: '0A1B2C3D4E5F60718293A4B5C6D7E8F9',
			requestedDate: '2024-02-01T10:00:00Z',
			etkStatus: 'VALID_ACTIVE',
			serialNumber: '4712',
			issuerDn: 'CN=eHealth CA, C=BE',
			baseServiceUsages: []
		}
	];
	/** The progress steps, a PIN prompt, the last steps, then the reply. */
	async function withPin(before, purpose, after, reply) {
		for (const step of before) {
			emit('vellum://progress', { step });
			await later(80);
		}
		emit('vellum://pin-request', { purpose, retriesLeft: null });
		await new Promise((r) => (pinWaiter = r));
		for (const step of after) {
			emit('vellum://progress', { step });
			await later(80);
		}
		return reply;
	}
	const scripted = (window.__vlmScripted = { certificates, status, keystore });
	const replies = {
		'plugin:vellum|list_pending_requests': () => structuredClone(pending),
		'plugin:vellum|discard_pending_request': ({ keystorePath }) => {
			const at = pending.findIndex((p) => p.path === keystorePath);
			if (at >= 0) pending.splice(at, 1);
			return null;
		},
		'plugin:vellum|list_readers': () => ['Virtual PCD 00 00', 'Virtual PCD 00 01'],
		'plugin:vellum|read_eid_identity': () => identity,
		'plugin:vellum|request_certificate': request,
		'plugin:vellum|submit_pin': () => {
			const w = pinWaiter;
			pinWaiter = null;
			setTimeout(() => w && w(), 50);
			return null;
		},
		'plugin:vellum|cancel_pin_request': () => null,
		'plugin:vellum|inspect_keystore': () => structuredClone(scripted.keystore),
		'plugin:vellum|certificate_status': () => structuredClone(scripted.status),
		'plugin:vellum|activate_etk': () => null,
		'plugin:vellum|list_certificates': () =>
			withPin(['reading_card', 'fetching_certificate_info'], 'authentication', ['done'], structuredClone(scripted.certificates)),
		'plugin:vellum|revoke_certificate': () => withPin(['reading_card', 'generating_contract'], 'signature', ['done'], null),
		'plugin:dialog|open': () => scripted.keystore.path,
		'plugin:opener|reveal_item_in_dir': () => null
	};
	window.__VELLUM_BRIDGE__ = {
		async invoke(cmd, args) {
			if (failures[cmd]?.length) {
				await later(80);
				throw failures[cmd].shift();
			}
			const reply = replies[cmd];
			if (!reply) throw `${cmd} not allowed on window "main"`;
			return reply(args ?? {});
		},
		async listen(event, handler) {
			const id = nextId++;
			listeners.set(id, { event, handler });
			return id;
		},
		async unlisten(_event, id) {
			listeners.delete(id);
		}
	};
})();
