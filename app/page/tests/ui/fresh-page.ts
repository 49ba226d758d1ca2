// The set-up the action tests share: every test gets a fresh page whose fake bridge lists no
// pending requests, and loses it afterwards together with any fake timers.
// `page` and `bridge` are live bindings: an importing file sees the current test's.
import { afterEach, beforeEach, vi } from 'vitest';
import type { PageState } from '$lib/state.svelte';
import { pageWithBridge, type FakeBridge } from './fake-bridge';

export let page: PageState;
export let bridge: FakeBridge;

/** Registers the set-up and the clean-up in the calling file. */
export function freshPageEachTest() {
	beforeEach(() => {
		({ page, bridge } = pageWithBridge());
		bridge.on('list_pending_requests', () => []);
	});
	afterEach(() => {
		page.unmount();
		vi.useRealTimers();
	});
}
