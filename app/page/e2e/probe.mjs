// What the flow tests watch in the page, installed before it loads: a requestAnimationFrame
// heartbeat that keeps every gap between frames, the browser's long tasks and long animation
// frames (with the scripts they ran), the invoke replies, and the progress line as it changes.
// `probeStart` and `probeStop` bound a measured stretch.
export const PROBE = `(() => {
	const probe = {
		started: performance.now(),
		beat: { running: false, last: 0, all: [], frames: 0, from: 0 },
		longTasks: [],
		longFrames: [],
		progress: [],
		invokes: [],
		dialog: []
	};
	window.__vellumProbe = probe;
	const tick = (now) => {
		const beat = probe.beat;
		if (beat.running && beat.last) {
			beat.frames++;
			beat.all.push({ at: beat.last, ms: now - beat.last });
		}
		beat.last = now;
		requestAnimationFrame(tick);
	};
	requestAnimationFrame(tick);
	const observe = (type, into, map) => {
		try {
			new PerformanceObserver((list) => {
				for (const e of list.getEntries()) into.push(map(e));
			}).observe({ type, buffered: true });
		} catch {
			// An entry type this browser does not have is simply not recorded.
		}
	};
	observe('longtask', probe.longTasks, (e) => ({
		at: e.startTime,
		ms: e.duration,
		by: (e.attribution ?? []).map((a) => a.containerType + ':' + (a.containerSrc || a.name)).join(',')
	}));
	observe('long-animation-frame', probe.longFrames, (e) => ({
		at: e.startTime,
		ms: e.duration,
		blockingMs: e.blockingDuration,
		renderAt: e.renderStart,
		styleAt: e.styleAndLayoutStart,
		scripts: (e.scripts ?? []).map((s) => ({
			at: s.startTime,
			ms: s.duration,
			invoker: s.invoker,
			source: (s.sourceURL || '').replace(/^.*\\//, '') + ':' + s.sourceCharPosition
		}))
	}));
	observe('resource', probe.invokes, (e) => ({ name: e.name.replace(/^.*\\/\\/[^/]+/, ''), at: e.responseEnd, size: e.encodedBodySize }));
	new MutationObserver(() => {
		const line = document.querySelector('#vlm-progress p');
		const text = line ? line.textContent.trim() : null;
		const last = probe.progress.at(-1);
		if (text && (!last || last.text !== text)) probe.progress.push({ at: performance.now(), text });
		const open = !!document.getElementById('vlm-pin');
		if (open !== (probe.dialog.at(-1)?.open ?? false)) probe.dialog.push({ at: performance.now(), open });
	}).observe(document, { subtree: true, childList: true, characterData: true });
})();`;

export async function probeStart(page) {
	await page.evaluate(() => {
		const p = window.__vellumProbe;
		Object.assign(p.beat, { running: true, last: 0, all: [], frames: 0, from: performance.now() });
		p.progress = [];
	});
}

/**
 * Stops the heartbeat; gives the frames, the longest and the median gap, and for each gap over 17 ms the long
 * tasks and long animation frames that overlap it, and the invoke replies that arrived in it.
 */
export async function probeStop(page) {
	return page.evaluate(() => {
		const p = window.__vellumProbe;
		const beat = p.beat;
		beat.running = false;
		const to = performance.now();
		const within = (e) => e.at >= beat.from && e.at <= to;
		const overlaps = (gap, e) => e.at < gap.at + gap.ms && e.at + e.ms > gap.at;
		// Whether the PIN dialog was open at some point of a stretch.
		const dialogOpen = (from, until) => {
			let open = false;
			for (const d of p.dialog) {
				if (d.at > until) break;
				if (d.at <= from) open = d.open;
				else if (d.open) return true;
			}
			return open;
		};
		const all = beat.all.map((g) => ({ ...g, dialog: dialogOpen(g.at, g.at + g.ms) }));
		const sorted = all.map((g) => g.ms).sort((a, b) => a - b);
		const gaps = all
			.filter((g) => g.ms > 17)
			.map((g) => ({
				...g,
				longTasks: p.longTasks.filter((t) => overlaps(g, t)),
				longFrames: p.longFrames.filter((f) => overlaps(g, f)),
				replies: p.invokes.filter((r) => r.at >= g.at && r.at <= g.at + g.ms && r.name.startsWith('/__vellum'))
			}));
		return {
			durationMs: to - beat.from,
			frames: beat.frames,
			longestFrameMs: sorted.at(-1) ?? 0,
			longestClosedMs: Math.max(0, ...all.filter((g) => !g.dialog).map((g) => g.ms)),
			medianFrameMs: sorted[Math.floor(sorted.length / 2)] ?? 0,
			gaps,
			longTasks: p.longTasks.filter(within),
			longFrames: p.longFrames.filter(within),
			progress: p.progress.map((e) => e.text),
			dialogMs: p.dialog.reduce((sum, d, i, all) => {
				if (!d.open) return sum;
				const until = all[i + 1]?.at ?? to;
				return sum + Math.max(0, Math.min(until, to) - Math.max(d.at, beat.from));
			}, 0)
		};
	});
}

/** A short account of a heartbeat run for the test log: the whole stretch, and apart from the PIN dialog. */
export function describeBeat(name, beat) {
	const longest = (gaps) => Math.max(0, ...gaps.map((g) => g.ms));
	const withoutDialog = beat.gaps.filter((g) => !g.dialog);
	const busy = beat.gaps.filter((g) => g.longTasks.length || g.longFrames.some((f) => f.blockingMs > 0 || f.scripts.length));
	// The main thread's own work in a frame: the scripts it ran and its rendering update (style,
	// layout, paint); the rest of a long frame is waiting for the compositor.
	const work = (f) => f.scripts.reduce((sum, sc) => sum + sc.ms, 0) + (f.renderAt ? f.at + f.ms - f.renderAt : 0);
	const busiest = beat.longFrames.reduce((worst, f) => (work(f) > (worst ? work(worst) : -1) ? f : worst), null);
	const lines = [
		`${name}: ${beat.frames} frames in ${(beat.durationMs / 1000).toFixed(1)} s (${(beat.frames / (beat.durationMs / 1000)).toFixed(1)}/s), ` +
			`longest frame ${beat.longestFrameMs.toFixed(1)} ms against ${beat.medianFrameMs.toFixed(1)} ms for the median frame, ` +
			`so the longest stall beyond a frame was ${Math.max(0, beat.longestFrameMs - beat.medianFrameMs).toFixed(1)} ms; ` +
			`with the PIN dialog closed ${beat.longestClosedMs.toFixed(1)} ms ` +
			`(dialog open ${(beat.dialogMs / 1000).toFixed(1)} s); ${beat.gaps.length} frames over 17 ms, ${busy.length} of them ran script of the page; ` +
			`long tasks: ${beat.longTasks.length} (longest ${longest(beat.longTasks).toFixed(0)} ms); ` +
			(busiest
				? `the page's own work in a frame of 50 ms or more at most ${work(busiest).toFixed(1)} ms ` +
					`(${busiest.scripts.map((sc) => `${sc.invoker} ${sc.ms.toFixed(0)} ms`).join(', ') || 'no script'}, ` +
					`rendering ${(busiest.renderAt ? busiest.at + busiest.ms - busiest.renderAt : 0).toFixed(0)} ms)`
				: 'no frame of 50 ms or more')
	];
	const worst = [...beat.gaps].sort((a, b) => b.ms - a.ms).slice(0, 3);
	for (const g of new Set([...worst, ...[...withoutDialog].sort((a, b) => b.ms - a.ms).slice(0, 2)])) {
		const scripts = g.longFrames.flatMap((f) => f.scripts).map((s) => `${s.invoker} ${s.ms.toFixed(0)} ms`);
		const frames = g.longFrames.map(
			(f) =>
				`${f.ms.toFixed(0)} ms (work ${(f.renderAt ? f.renderAt - f.at : 0).toFixed(0)}, render ${(f.renderAt ? f.at + f.ms - f.renderAt : 0).toFixed(0)}, blocking ${f.blockingMs.toFixed(0)})`
		);
		lines.push(
			`  gap ${g.ms.toFixed(1)} ms at ${(g.at / 1000).toFixed(2)} s${g.dialog ? ' (PIN dialog open)' : ''}: long tasks [${g.longTasks.map((t) => t.ms.toFixed(0)).join(', ')}], ` +
				`long frames [${frames.join('; ')}], scripts [${scripts.join('; ')}], replies [${g.replies.map((r) => `${r.name} ${r.size} B`).join(', ')}]`
		);
	}
	return lines.join('\n');
}

/**
 * With VELLUM_E2E_TRACE set, records a browser trace (Chrome trace format) of a stretch into
 * that file, to see which thread of the browser holds a frame back.
 */
export async function traceStart(page) {
	if (!process.env.VELLUM_E2E_TRACE) return null;
	const session = await page.context().newCDPSession(page);
	await session.send('Tracing.start', {
		categories: 'devtools.timeline,disabled-by-default-devtools.timeline.frame,toplevel,viz,cc,gpu,benchmark,blink',
		transferMode: 'ReturnAsStream'
	});
	return session;
}

export async function traceStop(session) {
	if (!session) return;
	const done = new Promise((resolve) => session.once('Tracing.tracingComplete', resolve));
	await session.send('Tracing.end');
	const { stream } = await done;
	const chunks = [];
	for (;;) {
		const { data, eof, base64Encoded } = await session.send('IO.read', { handle: stream });
		chunks.push(base64Encoded ? Buffer.from(data, 'base64') : Buffer.from(data));
		if (eof) break;
	}
	await session.send('IO.close', { handle: stream });
	const { writeFileSync } = await import('node:fs');
	writeFileSync(process.env.VELLUM_E2E_TRACE, Buffer.concat(chunks));
	await session.detach();
}
