// The page's only way to the shell. The shell's bootstrap script defines
// `window.__VELLUM_BRIDGE__`; nothing else in the page touches it.

/** What the shell's bootstrap script provides. */
export interface ShellBridge {
	/** Resolves with the reply JSON; rejects with the error value (an error record or a text). */
	invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
	/** The handler receives the event's payload itself. */
	listen(event: string, handler: (payload: unknown) => void): Promise<number>;
	unlisten(event: string, id: number): Promise<void>;
}

declare global {
	interface Window {
		__VELLUM_BRIDGE__?: ShellBridge;
	}
}

export const commandNames = [
	'list_readers',
	'read_eid_identity',
	'request_certificate',
	'resume_certificate_request',
	'renew_certificate',
	'revoke_certificate',
	'certificate_status',
	'list_certificates',
	'inspect_keystore',
	'list_pending_requests',
	'discard_pending_request',
	'activate_etk',
	'complete_etk',
	'submit_pin',
	'cancel_pin_request'
] as const;
export type CommandName = (typeof commandNames)[number];

export const PIN_REQUEST_EVENT = 'vellum://pin-request';
export const PROGRESS_EVENT = 'vellum://progress';
export type EventName = typeof PIN_REQUEST_EVENT | typeof PROGRESS_EVENT;

export interface OpenFileOptions {
	title: string;
	filterName: string;
	extensions: string[];
}

/** The shell as the page uses it: the plug-in's commands, the file dialog, reveal and events. */
export interface Shell {
	invoke<T = unknown>(command: CommandName, args?: Record<string, unknown>): Promise<T>;
	/** One file, no folders; "" when the user cancels. */
	openFile(options: OpenFileOptions): Promise<string>;
	revealItemInDir(path: string): Promise<void>;
	/** Resolves once the handler is registered, with the function that removes it. */
	listen<T>(event: EventName, handler: (payload: T) => void): Promise<() => Promise<void>>;
}

export function createShell(bridge: () => ShellBridge | undefined): Shell {
	const use = (): ShellBridge => {
		const found = bridge();
		if (!found) throw new Error('the application shell is not available');
		return found;
	};
	// Every call goes through a promise so that a missing bridge is a rejection like any other.
	const call = (cmd: string, args: Record<string, unknown>) => Promise.resolve().then(() => use().invoke(cmd, args));

	return {
		invoke<T>(command: CommandName, args: Record<string, unknown> = {}): Promise<T> {
			return call(`plugin:vellum|${command}`, args) as Promise<T>;
		},
		async openFile({ title, filterName, extensions }: OpenFileOptions): Promise<string> {
			const chosen = await call('plugin:dialog|open', {
				options: { title, multiple: false, directory: false, filters: [{ name: filterName, extensions }] }
			});
			return typeof chosen === 'string' ? chosen : '';
		},
		async revealItemInDir(path: string): Promise<void> {
			await call('plugin:opener|reveal_item_in_dir', { paths: [path] });
		},
		async listen<T>(event: EventName, handler: (payload: T) => void): Promise<() => Promise<void>> {
			const target = use();
			const id = await target.listen(event, (payload) => handler(payload as T));
			return () => target.unlisten(event, id);
		}
	};
}

/** The shell of the web view this page runs in. */
export const windowShell: Shell = createShell(() => (typeof window === 'undefined' ? undefined : window.__VELLUM_BRIDGE__));
