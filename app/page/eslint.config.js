import js from '@eslint/js';
import { defineConfig } from 'eslint/config';
import prettier from 'eslint-config-prettier';
import svelte from 'eslint-plugin-svelte';
import globals from 'globals';
import ts from 'typescript-eslint';
import svelteConfig from './svelte.config.js';

// The recommended sets of ESLint, typescript-eslint and the Svelte plug-in; the layout is Prettier's.
export default defineConfig(
	{ ignores: ['build/', '.svelte-kit/', 'node_modules/'] },
	js.configs.recommended,
	ts.configs.recommended,
	svelte.configs.recommended,
	prettier,
	svelte.configs.prettier,
	{
		languageOptions: { globals: { ...globals.browser, ...globals.node } }
	},
	{
		files: ['**/*.svelte', '**/*.svelte.ts', '**/*.svelte.js'],
		languageOptions: { parserOptions: { parser: ts.parser, extraFileExtensions: ['.svelte'], svelteConfig } },
		rules: {
			// A text in braces keeps its spaces where Svelte or the formatter would drop them (at the
			// edge of a tag or block).
			'svelte/no-useless-mustaches': 'off'
		}
	},
	{
		// The boot script is inlined into the document's head as it is written: a classic script in
		// ES5 syntax (its one newer name is Promise), where a catch needs a binding it may not use.
		files: ['src/boot/first-frame.js'],
		languageOptions: { ecmaVersion: 5, sourceType: 'script', globals: { Promise: 'readonly' } },
		rules: { '@typescript-eslint/no-unused-vars': ['error', { caughtErrors: 'none' }] }
	}
);
