import { sveltekit } from '@sveltejs/kit/vite';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vitest/config';

// Dates are shown in the local time zone; the tests fix it so that their expectations hold anywhere.
if (process.env.VITEST) process.env.TZ = 'Europe/Brussels';

export default defineConfig({
	// svelteTesting: component tests mount in the browser build of Svelte, in jsdom.
	plugins: [sveltekit(), svelteTesting()],
	server: { port: 1430, strictPort: true, host: '127.0.0.1' },
	test: {
		include: ['tests/**/*.test.ts'],
		environment: 'node'
	}
});
