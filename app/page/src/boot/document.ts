// What the build does to the document it renders, so that its first frame comes soon and already
// shows the menu: the boot script (given the icon font's bytes, which it makes the font's one face
// from) and the rule that hides the page while it changes language go first into the head, the
// style sheet is inlined (no request before the first frame) without the icon font's rule, the
// page's script is no longer preloaded and is imported only once the boot script allows it.
import bootScript from './first-frame.js?raw';

declare global {
	interface Window {
		/** Set by the boot script: resolves when the page's script may start. */
		__vlmBoot?: Promise<unknown>;
		/** Set by the boot script: the buttons clicked before the page took over, in order. */
		__vlmBootClicks?: Element[];
	}
}

/** The attribute the boot script sets on the root element while the page must not be seen. */
export const BOOT_ATTRIBUTE = 'data-vlm-boot';

const STYLESHEET = /<link href="([^"]+\.css)" rel="stylesheet">/g;
const MODULE_PRELOAD = /[ \t]*<link href="[^"]+\.js" rel="modulepreload">\n?/g;
const IMPORT = /\bimport\(("[^"]+\.js")\)/g;

// The boot script's comments are for its readers, not for every start of the page.
function withoutComments(script: string): string {
	return script
		.split('\n')
		.filter((line) => !line.trim().startsWith('//'))
		.join('\n')
		.trim();
}

// The icon font's rule as the style sheet inlines it, its bytes in base64.
const ICON_FONT =
	/@font-face\s*\{[^}]*font-family:\s*["']?vlm-icons["']?\s*;[^}]*url\(\s*["']?data:font\/woff2;base64,([A-Za-z0-9+/]+=*)[^}]*\}/;

/** `readStylesheet` gives the text of a style sheet by its address in the document, or null. */
export function bootDocument(html: string, readStylesheet: (href: string) => string | null): string {
	const body = html.indexOf('<body');
	if (body < 0) return html;
	let iconFont = '';
	const styled = html
		.slice(0, body)
		.replace(MODULE_PRELOAD, '')
		.replace(STYLESHEET, (link, href: string) => {
			let css = readStylesheet(href);
			if (css === null) return link;
			// The boot script makes the face from the bytes. A second face of the font, declared by
			// the style sheet and still loading, would have WebKit look up its standard font for
			// every size of icon before the first frame.
			const rule = iconFont ? null : ICON_FONT.exec(css);
			if (rule) {
				iconFont = rule[1] ?? '';
				css = css.replace(rule[0], '');
			}
			return `<style>${css}</style>`;
		});
	const boot =
		`<script${iconFont ? ` data-icon-font="${iconFont}"` : ''}>${withoutComments(bootScript)}</script>\n\t\t` +
		`<style>html[${BOOT_ATTRIBUTE}='hidden'] body{visibility:hidden}</style>\n\t\t`;
	const head = styled.replace('<meta charset="utf-8" />', (meta) => `${meta}\n\t\t${boot}`);
	const rest = html.slice(body).replace(IMPORT, (_call, path: string) => `window.__vlmBoot.then(() => import(${path}))`);
	return head + rest;
}
