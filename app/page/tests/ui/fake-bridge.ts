import { createShell } from '$lib/bridge';
import { PageState } from '$lib/state.svelte';

// A stand-in for the shell's bridge: answers each call from a table the test fills and
// records every call, so that tests see exactly what the page sends.
type Handler = (args: Record<string, unknown> | undefined) => unknown;

export interface Call {
	cmd: string;
	args: Record<string, unknown> | undefined;
}

export class FakeBridge {
	calls: Call[] = [];
	handlers = new Map<string, Handler>();
	listeners = new Map<string, Map<number, (payload: unknown) => void>>();
	private nextId = 1;

	on(cmd: string, handler: Handler) {
		this.handlers.set(cmd, handler);
		return this;
	}

	/** A call whose answer the test gives later. */
	deferred(cmd: string) {
		let resolve!: (v: unknown) => void;
		let reject!: (e: unknown) => void;
		const promise = new Promise((res, rej) => {
			resolve = res;
			reject = rej;
		});
		this.on(cmd, () => promise);
		return { resolve, reject };
	}

	callsOf(cmd: string) {
		return this.calls.filter((c) => c.cmd === cmd || c.cmd === `plugin:vellum|${cmd}`);
	}

	invoke = async (cmd: string, args?: Record<string, unknown>) => {
		this.calls.push({ cmd, args });
		const short = cmd.startsWith('plugin:vellum|') ? cmd.slice('plugin:vellum|'.length) : cmd;
		const handler = this.handlers.get(short) ?? this.handlers.get(cmd);
		if (!handler) return null;
		return await handler(args);
	};

	listen = async (event: string, handler: (payload: unknown) => void) => {
		const id = this.nextId++;
		if (!this.listeners.has(event)) this.listeners.set(event, new Map());
		this.listeners.get(event)!.set(id, handler);
		return id;
	};

	unlisten = async (event: string, id: number) => {
		this.listeners.get(event)?.delete(id);
	};

	emit(event: string, payload: unknown) {
		for (const handler of this.listeners.get(event)?.values() ?? []) handler(payload);
	}
}

/** A fresh page state whose shell talks to a fresh fake bridge. */
export function pageWithBridge(): { page: PageState; bridge: FakeBridge } {
	const bridge = new FakeBridge();
	const page = new PageState({ shell: createShell(() => bridge) });
	return { page, bridge };
}

export const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

export function errorReply(code: string, message = code, retriesLeft: number | null = null, statusCodes: string[] = []) {
	return { code, message, retriesLeft, statusCodes };
}
