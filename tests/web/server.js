'use strict';
/*
 * Test HTTP server for the LuCI views: static files (the harness, the LuCI stand-in and the
 * app's htdocs) and a stand-in of uhttpd's ubus endpoint with rpcd behind it.
 *
 * POST /ubus, JSON-RPC 2.0 (one call or a batch), method "call", params
 * [session, object, method, args] -> {"jsonrpc": "2.0", "id": .., "result": [status, data]}.
 *  - unknown session, or a method the session's ACL groups do not grant: error -32002
 *    "Access denied" (groups from the app's acl.d file: a read grant gives a group's "read"
 *    part, a write grant its "read" and "write" parts);
 *  - args carrying "ubus_rpc_session": error -32602 (uhttpd refuses it from clients), and
 *    uhttpd adds it with the session id before passing the call on;
 *  - object "tarn.modem" runs `tarn_modem_rpc call <method>` with the args on stdin, as rpcd's
 *    exec plugin does: the first JSON object on stdout is the data (status 0), another JSON
 *    value gives status 2, nothing gives 5; the exit status is ignored. After rpcdTimeout s
 *    the child is killed and the status is 5; after uhttpdTimeout s the call answers -32003.
 *  - any other object: error -32000 "Object not found".
 */
const http = require('http');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { spawn } = require('child_process');

const MIME = { '.js': 'application/javascript', '.html': 'text/html', '.css': 'text/css', '.json': 'application/json' };

function globMatch(pattern, name) {
	const re = new RegExp('^' + pattern.split('*').map(s => s.replace(/[.+?^${}()|[\]\\]/g, '\\$&')).join('.*') + '$');
	return re.test(name);
}

/* Methods of `object` granted by the login's groups (each entry [group glob, 'read'|'write']). */
function granted(acl, grants, object, method) {
	for (const [groupName, group] of Object.entries(acl)) {
		for (const [glob, level] of grants) {
			if (!globMatch(glob, groupName))
				continue;
			const parts = level == 'write' ? [ 'read', 'write' ] : [ 'read' ];
			for (const part of parts) {
				const methods = ((group[part] || {}).ubus || {})[object] || [];
				if (methods.some(m => globMatch(m, method)))
					return true;
			}
		}
	}
	return false;
}

/* The first JSON value on stdout, as rpcd's exec plugin reads it: undefined when there is
 * none, null when it does not parse. tarn_modem_rpc writes one value on one line. */
function firstJson(text) {
	const line = text.split('\n').find(l => l.trim() != '');
	if (line === undefined)
		return undefined;
	try {
		return JSON.parse(line);
	}
	catch (e) {
		return null;
	}
}

class TestServer {
	/*
	 * options: root (sandbox), rpcCommand ([file, args] that run tarn_modem_rpc; "call <method>"
	 * is appended), staticDirs ({url prefix: dir}),
	 * files ({url path: file}), methodEnv ({method: extra environment of its calls}),
	 * acl (parsed acl.d file), rpcdTimeout, uhttpdTimeout (s), env (extra environment).
	 */
	constructor(options) {
		this.o = Object.assign({ rpcdTimeout: 30, uhttpdTimeout: 60 }, options);
		this.sessions = new Map();
		this.calls = [];
	}

	/* A login with its grants, e.g. [['*', 'read'], ['*', 'write']]; returns the session id. */
	addSession(grants) {
		const sid = crypto.randomBytes(16).toString('hex');
		this.sessions.set(sid, grants);
		return sid;
	}

	listen() {
		this.server = http.createServer((req, res) => this.handle(req, res));
		return new Promise(resolve => this.server.listen(0, '127.0.0.1', () => {
			this.port = this.server.address().port;
			resolve(this);
		}));
	}

	close() {
		return new Promise(resolve => this.server.close(() => resolve()));
	}

	url(p) {
		return 'http://127.0.0.1:' + this.port + p;
	}

	handle(req, res) {
		const url = new URL(req.url, 'http://x');
		if (req.method == 'POST' && (url.pathname == '/ubus' || url.pathname == '/ubus/')) {
			let body = '';
			req.on('data', d => { body += d; });
			req.on('end', () => this.ubus(body).then(reply => {
				res.writeHead(200, { 'Content-Type': 'application/json' });
				res.end(JSON.stringify(reply));
			}));
			return;
		}
		if (this.o.files && this.o.files[url.pathname]) {
			res.writeHead(200, { 'Content-Type': MIME[path.extname(url.pathname)] || 'text/plain', 'Cache-Control': 'no-store' });
			res.end(fs.readFileSync(this.o.files[url.pathname]));
			return;
		}
		for (const [prefix, dir] of Object.entries(this.o.staticDirs)) {
			if (!url.pathname.startsWith(prefix))
				continue;
			const file = path.resolve(dir, '.' + decodeURIComponent(url.pathname.slice(prefix.length - 1)));
			if (!file.startsWith(path.resolve(dir) + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile())
				break;
			res.writeHead(200, { 'Content-Type': MIME[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
			res.end(fs.readFileSync(file));
			return;
		}
		res.writeHead(404, { 'Content-Type': 'text/plain' });
		res.end('not found');
	}

	ubus(body) {
		let msg;
		try {
			msg = JSON.parse(body);
		}
		catch (e) {
			return Promise.resolve({ jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } });
		}
		if (Array.isArray(msg))
			return Promise.all(msg.map(m => this.call(m)));
		return this.call(msg);
	}

	call(msg) {
		const id = msg && msg.id !== undefined ? msg.id : null;
		const error = (code, message) => ({ jsonrpc: '2.0', id: id, error: { code: code, message: message } });
		if (!msg || msg.jsonrpc != '2.0' || msg.method != 'call' || !Array.isArray(msg.params) || msg.params.length < 3)
			return Promise.resolve(error(-32600, 'Invalid request'));
		const [sid, object, method] = msg.params;
		const args = msg.params[3] === undefined ? {} : msg.params[3];
		if (typeof(args) != 'object' || args === null || Array.isArray(args) || 'ubus_rpc_session' in args)
			return Promise.resolve(error(-32602, 'Invalid params'));
		const grants = this.sessions.get(sid);
		this.calls.push({ sid: sid, object: object, method: method, args: args });
		if (!grants || !granted(this.o.acl, grants, object, method))
			return Promise.resolve(error(-32002, 'Access denied'));
		if (object != 'tarn.modem')
			return Promise.resolve(error(-32000, 'Object not found'));
		const forwarded = Object.assign({}, args, { ubus_rpc_session: sid });
		return new Promise(resolve => {
			let done = false;
			const finish = reply => {
				if (!done) {
					done = true;
					clearTimeout(uhttpdTimer);
					resolve(reply);
				}
			};
			const uhttpdTimer = setTimeout(() => finish(error(-32003, 'ubus call timed out')), this.o.uhttpdTimeout * 1000);
			this.exec(method, forwarded).then(result => finish({ jsonrpc: '2.0', id: id, result: result }));
		});
	}

	/* One rpcd exec plugin call: [status] or [0, data]. */
	exec(method, args) {
		return new Promise(resolve => {
			const [ file, words ] = this.o.rpcCommand;
			const child = spawn(file, words.concat([ 'call', method ]), {
				env: Object.assign({}, process.env, this.o.env, (this.o.methodEnv || {})[method], {
					TARN_MODEM_ROOT: this.o.root,
					PATH: this.o.root + '/bin:' + process.env.PATH
				}),
				stdio: [ 'pipe', 'pipe', 'pipe' ]
			});
			let out = '', killed = false;
			const timer = setTimeout(() => { killed = true; child.kill('SIGKILL'); }, this.o.rpcdTimeout * 1000);
			child.stdout.on('data', d => { out += d; });
			child.stderr.on('data', d => { if (this.o.verbose) process.stderr.write(d); });
			child.on('error', () => { clearTimeout(timer); resolve([ 5 ]); });
			child.on('close', () => {
				clearTimeout(timer);
				if (killed)
					return resolve([ 5 ]);
				const value = firstJson(out);
				if (value === undefined)
					return resolve([ 5 ]);
				if (value === null || typeof(value) != 'object' || Array.isArray(value))
					return resolve([ 2 ]);
				resolve([ 0, value ]);
			});
			child.stdin.on('error', () => {});
			child.stdin.end(JSON.stringify(args));
		});
	}
}

module.exports = { TestServer, granted, globMatch };
