import type { PageState } from '$lib/state.svelte';

export const identity = { firstNames: 'Anne Marie', lastName: 'Dupont', ssin: '85073003328' };

/** A request form that passes every page-side check. */
export function fillValidForm(page: PageState) {
	page.identity = { ...identity };
	page.contactEmail = 'anne.dupont@cabinet.be';
	page.contactPhone = '+32 470 12 34 56';
	page.newP12Password = 'secret-2026';
}
