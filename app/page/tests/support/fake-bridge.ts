import type { ShellBridge } from '../../src/lib/bridge';

type Reply = unknown | ((args: Record<string, unknown>) => unknown);

export interface Hold {
	release: () => void;
	started: Promise<void>;
	gate: Promise<void>;
	markStarted: () => void;
}

/** Vellum's commands may be named without their plug-in prefix. */
const full = (cmd: string) => (cmd.includes('|') ? cmd : `plugin:vellum|${cmd}`);

/** A stand-in for the shell's bridge: records every call and answers from a table. */
export class FakeBridge implements ShellBridge {
	calls: { cmd: string; args: Record<string, unknown> }[] = [];
	log: string[] = [];
	replies = new Map<string, Reply>();
	failures = new Map<string, unknown>();
	handlers = new Map<number, { event: string; handler: (payload: unknown) => void }>();
	#nextId = 1;
	/** Calls held until released, to look at the state meanwhile. */
	#held = new Map<string, Hold>();

	reply(cmd: string, value: Reply): this {
		this.replies.set(full(cmd), value);
		return this;
	}

	fail(cmd: string, error: unknown): this {
		this.failures.set(full(cmd), error);
		return this;
	}

	hold(cmd: string): Hold {
		let release!: () => void;
		let markStarted!: () => void;
		const gate = new Promise<void>((resolve) => (release = resolve));
		const started = new Promise<void>((resolve) => (markStarted = resolve));
		const hold: Hold = { release, started, gate, markStarted };
		this.#held.set(full(cmd), hold);
		return hold;
	}

	async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
		this.calls.push({ cmd, args });
		this.log.push(`invoke ${cmd}`);
		const held = this.#held.get(cmd);
		if (held) {
			this.#held.delete(cmd);
			held.markStarted();
			await held.gate;
		}
		if (this.failures.has(cmd)) throw this.failures.get(cmd);
		const reply = this.replies.get(cmd);
		return typeof reply === 'function' ? (reply as (a: Record<string, unknown>) => unknown)(args) : (reply ?? null);
	}

	async listen(event: string, handler: (payload: unknown) => void): Promise<number> {
		const id = this.#nextId++;
		this.handlers.set(id, { event, handler });
		this.log.push(`listen ${event}`);
		return id;
	}

	async unlisten(event: string, id: number): Promise<void> {
		this.log.push(`unlisten ${event}`);
		this.handlers.delete(id);
	}

	emit(event: string, payload: unknown): void {
		for (const h of this.handlers.values()) if (h.event === event) h.handler(payload);
	}

	listening(): string[] {
		return [...this.handlers.values()].map((h) => h.event);
	}
}
