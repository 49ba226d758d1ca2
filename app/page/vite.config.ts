import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

// Dates are shown in the local time zone; the tests fix it so that their expectations hold anywhere.
if (process.env.VITEST) process.env.TZ = 'Europe/Brussels';

export default defineConfig({
	plugins: [sveltekit()],
	server: { port: 1430, strictPort: true, host: '127.0.0.1' },
	test: {
		include: ['tests/**/*.test.ts'],
		environment: 'node'
	}
});
