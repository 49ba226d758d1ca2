import { describe, expect, it } from 'vitest';
import { reroute } from '../src/hooks';

describe('reroute', () => {
	const cases: [string, string | undefined][] = [
		['app://localhost/index.html', '/'],
		['http://127.0.0.1:4321/index.html', '/'],
		['app://localhost/', undefined]
	];
	for (const [url, expected] of cases) {
		it(url, () => expect(reroute({ url: new URL(url), fetch }) ?? undefined).toBe(expected));
	}
});
