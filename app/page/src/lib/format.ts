import { currentDateLocale, translate } from './locale.svelte';

/** A back-end date in the local time zone and the language's own style; other texts unchanged. */
export function formatDate(text: string | null | undefined): string {
	if (text === undefined || text === null || text === '') return '—';
	const date = new Date(text);
	if (Number.isNaN(date.getTime())) return text;
	return date.toLocaleString(currentDateLocale());
}

/** The part after the last "/"; a Windows path with back slashes only stays whole. */
export function fileBaseName(path: string | null | undefined): string {
	if (!path) return '';
	return path.slice(path.lastIndexOf('/') + 1);
}

export function environmentName(environment: string | null | undefined): string {
	return translate(environment === 'production' ? 'env.production' : 'env.acceptance');
}
