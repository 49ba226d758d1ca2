import type { Reroute } from '@sveltejs/kit';

// The shell opens the page as ".../index.html"; it is the one route "/".
export const reroute: Reroute = ({ url }) => {
	if (url.pathname.endsWith('/index.html')) return url.pathname.slice(0, -'index.html'.length);
};
