// The page is one static document built ahead of time: the build renders its first view, the
// menu, into the document so that the first frame shows it, and the page takes it over.
export const prerender = true;
