// Runs in the document's head, before anything is drawn. The document holds the menu in French,
// rendered when the page was built. When French is the language the page will show, its script
// waits until a first frame has been painted (it already shows the menu). When it is Dutch or
// German, nothing is shown until the page has drawn itself in that language, and the script
// starts at once. The language is chosen as the page's `initialLocale` chooses it. The root
// element says which ("shown" or "hidden") until the page has taken over and removes it.
(function () {
	var code;
	try {
		code = localStorage.getItem('locale');
	} catch (e) {
		code = null;
	}
	if (code !== 'fr' && code !== 'nl' && code !== 'de') {
		try {
			code = (navigator.language || '').slice(0, 2).toLowerCase();
		} catch (e) {
			code = '';
		}
	}
	var translated = code === 'nl' || code === 'de';
	var root = document.documentElement;
	// The icons are glyphs of a font, and a browser loads a face of the style sheet only once some
	// text asks for it. So the build takes the face out of the style sheet and gives its bytes to
	// this script (data-icon-font): a face made from bytes is ready at once, before the first
	// layout, so no frame shows the menu without its icons. Where it is not ready at once, the
	// menu in French is shown when it has loaded or failed to. A browser that cannot make a face
	// from the bytes gets the style sheet's rule back.
	var script = document.currentScript;
	var bytes = script ? script.getAttribute('data-icon-font') : null;
	var face = null;
	if (bytes && typeof FontFace === 'function' && document.fonts) {
		try {
			var text = atob(bytes);
			var data = new Uint8Array(text.length);
			for (var i = 0; i < text.length; i++) data[i] = text.charCodeAt(i);
			face = new FontFace('vlm-icons', data, { display: 'block' });
			document.fonts.add(face);
		} catch (e) {
			face = null;
		}
	}
	if (!face && bytes && /^[A-Za-z0-9+/]+=*$/.test(bytes)) {
		var rule = document.createElement('style');
		rule.textContent = '@font-face{font-family:vlm-icons;src:url(data:font/woff2;base64,' + bytes + ") format('woff2');font-display:block}";
		document.head.appendChild(rule);
	}
	var awaited = !translated && face && face.status !== 'loaded' ? face : null;
	root.setAttribute('data-vlm-boot', translated || awaited ? 'hidden' : 'shown');
	if (awaited) {
		var show = function () {
			if (root.getAttribute('data-vlm-boot') === 'hidden') root.setAttribute('data-vlm-boot', 'shown');
		};
		awaited.loaded.then(show, show);
	}
	// The buttons look ready from the first frame on: a click before the page has taken over is
	// held back and given again once it has (see the root layout).
	/** @type {Element[]} */
	var clicks = [];
	window.__vlmBootClicks = clicks;
	document.addEventListener(
		'click',
		function (event) {
			if (!document.documentElement.hasAttribute('data-vlm-boot')) return;
			var button = event.target instanceof Element ? event.target.closest('button') : null;
			if (button) clicks.push(button);
			event.preventDefault();
			event.stopImmediatePropagation();
		},
		true
	);
	// The callback of the second animation frame runs once the first frame is on screen.
	window.__vlmBoot = translated
		? Promise.resolve()
		: new Promise(function (start) {
				requestAnimationFrame(function () {
					requestAnimationFrame(function () {
						start(null);
					});
				});
			});
})();
