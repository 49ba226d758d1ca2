import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The C++ build writes the page into its own build tree so that several build trees of one
// checkout do not share it; a plain `npm run build` writes build/.
const out = process.env.VELLUM_PAGE_OUT ?? 'build';

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	compilerOptions: { runes: true },
	kit: {
		// One static page embedded in the executable: everything it loads comes from the build.
		adapter: adapter({ pages: out, assets: out, fallback: undefined, strict: true }),
		// The page never asks the server whether a newer build exists.
		version: { pollInterval: 0 },
		// One script and one style sheet (inlined into the document by hooks.server.ts): the fewer
		// requests before the first frame, the sooner it comes.
		output: { bundleStrategy: 'single' }
	}
};

export default config;
