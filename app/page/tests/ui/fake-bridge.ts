// The page tests' fake bridge with what the view tests add: answers given by functions,
// answers held until the test gives them, and the calls of one command.
import { createShell } from '$lib/bridge';
import { PageState } from '$lib/state.svelte';
import { FakeBridge } from '../support/fake-bridge';

export class ViewBridge extends FakeBridge {
	on(cmd: string, answer: (args: Record<string, unknown>) => unknown): this {
		return this.reply(cmd, answer);
	}

	/** A call whose answer the test gives later. */
	deferred(cmd: string) {
		let resolve!: (v: unknown) => void;
		let reject!: (e: unknown) => void;
		const answer = new Promise((res, rej) => {
			resolve = res;
			reject = rej;
		});
		this.on(cmd, () => answer);
		return { resolve, reject };
	}

	callsOf(cmd: string) {
		const full = cmd.includes('|') ? cmd : `plugin:vellum|${cmd}`;
		return this.calls.filter((c) => c.cmd === full);
	}
}

export type { ViewBridge as FakeBridge };

/** A fresh page state whose shell talks to a fresh fake bridge. */
export function pageWithBridge(): { page: PageState; bridge: ViewBridge } {
	const bridge = new ViewBridge();
	const page = new PageState({ shell: createShell(() => bridge) });
	return { page, bridge };
}

/** Lets the dead time after an arming click pass, as the page's timer does. */
export function pastDeadTime(page: PageState) {
	page.confirmHeld = false;
}

export const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

export function errorReply(code: string, message = code, retriesLeft: number | null = null, statusCodes: string[] = []) {
	return { code, message, retriesLeft, statusCodes };
}
