// The page is one static document built ahead of time; it is never rendered on a server.
export const prerender = true;
export const ssr = false;
