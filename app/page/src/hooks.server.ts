import type { Handle } from '@sveltejs/kit';
import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { bootDocument } from './boot/document';

// The client build's files, which the document names relative to its own address.
const CLIENT_OUTPUT = resolve('.svelte-kit/output/client');

function readStylesheet(href: string): string | null {
	const file = resolve(CLIENT_OUTPUT, href);
	return file.startsWith(CLIENT_OUTPUT) && existsSync(file) ? readFileSync(file, 'utf8') : null;
}

export const handle: Handle = ({ event, resolve: render }) =>
	render(event, { transformPageChunk: ({ html, done }) => (done ? bootDocument(html, readStylesheet) : html) });
