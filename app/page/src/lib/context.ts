import { getContext, setContext } from 'svelte';
import type { PageState } from './state.svelte';

const KEY = Symbol('vellum-page-state');

/** Called by `MainPage`; every view below it reads the same state. */
export function providePageState(state: PageState): PageState {
	return setContext(KEY, state);
}

export function usePageState(): PageState {
	const state = getContext<PageState | undefined>(KEY);
	if (!state) throw new Error('usePageState outside MainPage');
	return state;
}
