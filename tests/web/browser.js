'use strict';
/*
 * Headless Chromium driven over the DevTools protocol on a pipe (--remote-debugging-pipe:
 * the browser reads commands on fd 3 and writes replies on fd 4, each message ended by NUL),
 * so the tests need no npm package and no debugging port.
 */
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

function findChromium() {
	for (const name of [ process.env.CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser' ])
		if (name && fs.existsSync(name))
			return name;
	return null;
}

class Browser {
	static async launch() {
		const exe = findChromium();
		if (!exe)
			throw new Error('chromium not found (install the Debian package "chromium")');
		const b = new Browser();
		b.profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-web-chromium-'));
		const args = [
			'--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
			'--disable-background-networking', '--disable-component-update', '--disable-sync',
			'--no-default-browser-check', '--no-proxy-server', '--disable-dev-shm-usage',
			'--hide-scrollbars', '--mute-audio', '--remote-debugging-pipe',
			'--user-data-dir=' + b.profile
		];
		if (process.getuid && process.getuid() == 0)
			args.push('--no-sandbox');
		b.proc = spawn(exe, args.concat([ 'about:blank' ]), { stdio: [ 'ignore', 'ignore', 'pipe', 'pipe', 'pipe' ] });
		b.stderr = '';
		b.proc.stderr.on('data', d => { b.stderr = (b.stderr + d).slice(-4000); });
		b.nextId = 1;
		b.pending = new Map();
		b.listeners = [];
		let buffer = '';
		b.proc.stdio[4].on('data', chunk => {
			buffer += chunk.toString('utf8');
			let end;
			while ((end = buffer.indexOf('\0')) >= 0) {
				const msg = JSON.parse(buffer.slice(0, end));
				buffer = buffer.slice(end + 1);
				b.dispatch(msg);
			}
		});
		b.exited = new Promise(resolve => b.proc.on('exit', resolve));
		await b.send('Browser.getVersion');
		return b;
	}

	dispatch(msg) {
		if (msg.id && this.pending.has(msg.id)) {
			const p = this.pending.get(msg.id);
			this.pending.delete(msg.id);
			if (msg.error)
				p.reject(new Error(p.method + ': ' + msg.error.message));
			else
				p.resolve(msg.result);
			return;
		}
		for (const l of this.listeners)
			l(msg);
	}

	send(method, params, sessionId) {
		const id = this.nextId++;
		const msg = { id: id, method: method, params: params || {} };
		if (sessionId)
			msg.sessionId = sessionId;
		return new Promise((resolve, reject) => {
			this.pending.set(id, { resolve: resolve, reject: reject, method: method });
			this.proc.stdio[3].write(JSON.stringify(msg) + '\0');
		});
	}

	async newPage(width, height) {
		const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
		const { sessionId } = await this.send('Target.attachToTarget', { targetId: targetId, flatten: true });
		const page = new Page(this, targetId, sessionId);
		await page.send('Page.enable');
		await page.send('Runtime.enable');
		await page.setViewport(width, height);
		return page;
	}

	async close() {
		try {
			await Promise.race([ this.send('Browser.close'), new Promise(r => setTimeout(r, 5000)) ]);
		}
		catch (e) { /* already gone */ }
		await Promise.race([ this.exited, new Promise(r => setTimeout(r, 5000)) ]);
		if (this.proc.exitCode === null)
			this.proc.kill('SIGKILL');
		fs.rmSync(this.profile, { recursive: true, force: true });
	}
}

class Page {
	constructor(browser, targetId, sessionId) {
		this.browser = browser;
		this.targetId = targetId;
		this.sessionId = sessionId;
		this.exceptions = [];
		this.console = [];
		browser.listeners.push(msg => {
			if (msg.sessionId != sessionId)
				return;
			if (msg.method == 'Runtime.exceptionThrown') {
				const d = msg.params.exceptionDetails;
				this.exceptions.push((d.exception && d.exception.description) || d.text);
			}
			else if (msg.method == 'Runtime.consoleAPICalled') {
				this.console.push(msg.params.type + ': ' + msg.params.args.map(a => a.value !== undefined ? a.value : a.description).join(' '));
			}
		});
	}

	send(method, params) {
		return this.browser.send(method, params, this.sessionId);
	}

	setViewport(width, height) {
		return this.send('Emulation.setDeviceMetricsOverride', {
			width: width, height: height, deviceScaleFactor: 1, mobile: width < 600
		});
	}

	async goto(url) {
		this.exceptions = [];
		await this.send('Page.navigate', { url: url });
		await this.waitFor('document.readyState == "complete"', 15000, 'page load');
	}

	/* The value of a JavaScript expression (awaited when it is a promise). */
	async eval(expression) {
		const r = await this.send('Runtime.evaluate', { expression: expression, awaitPromise: true, returnByValue: true });
		if (r.exceptionDetails)
			throw new Error('evaluation failed: ' + expression + ': ' + ((r.exceptionDetails.exception || {}).description || r.exceptionDetails.text));
		return r.result.value;
	}

	/* Waits until the expression is truthy; returns its value. Bounds are generous: the machine
	 * may be loaded. */
	async waitFor(expression, timeoutMs, what) {
		const until = Date.now() + timeoutMs;
		let last;
		for (;;) {
			try {
				last = await this.eval(expression);
			}
			catch (e) {
				last = e.message;
			}
			if (last && last !== '' && !(typeof(last) == 'string' && last.startsWith('evaluation failed')))
				return last;
			if (Date.now() > until)
				throw new Error('timed out waiting for ' + (what || expression) + (typeof(last) == 'string' ? ' (' + last + ')' : ''));
			await new Promise(r => setTimeout(r, 200));
		}
	}

	/* Clicks the element once it exists and is enabled (a button stays disabled while its last
	 * handler runs, and a click on it then does nothing). */
	async click(selector) {
		const sel = JSON.stringify(selector);
		await this.waitFor('(function(){ var e = document.querySelector(' + sel + '); return !!e && !e.disabled; })()', 30000, 'enabled ' + selector);
		return this.eval('document.querySelector(' + sel + ').click(), true');
	}

	/* The viewport, or with full the whole page. */
	async screenshot(file, full) {
		const params = { format: 'png' };
		if (full) {
			const m = await this.send('Page.getLayoutMetrics');
			const size = m.cssContentSize || m.contentSize;
			params.captureBeyondViewport = true;
			params.clip = { x: 0, y: 0, width: size.width, height: Math.min(size.height, 6000), scale: 1 };
		}
		const r = await this.send('Page.captureScreenshot', params);
		fs.writeFileSync(file, Buffer.from(r.data, 'base64'));
	}

	close() {
		return this.browser.send('Target.closeTarget', { targetId: this.targetId });
	}
}

module.exports = { Browser, findChromium };
