/*
 * A small stand-in of LuCI's client runtime for the tests of the tarn-modem views: the module
 * loader ('require ...' lines), baseclass, view, rpc, poll, dom/E, ui and the string helpers.
 * Written here from LuCI's documented behaviour, not copied; only what the views use.
 *
 * Behaviour kept because the views depend on it:
 *  - a module's source is compiled as a function of its required modules; a module returning a
 *    class is instantiated, and a view's constructor runs load() then render() into #view; a
 *    rejection of either is reported as a notification and the view stays "Loading view..."
 *    (as LuCI's L.error does);
 *  - E()/dom.append: a bare string child is set as innerHTML, strings inside an array become
 *    text nodes; attributes that are functions become listeners, null ones are left out;
 *  - rpc.declare: calls made in the same tick share one POST (with the first call's time-out),
 *    nobatch calls go alone; each call's time-out is L.env.rpctimeout read when it is made;
 *    a JSON-RPC error rejects, a non-zero ubus status rejects only with reject: true and else
 *    resolves to that number; "expect" picks and type-checks one key;
 *  - poll.add(fn, s) does not start fn again while its last promise is pending;
 *  - ui.createHandlerFn spins and disables the button while the handler's promise runs.
 */
(function() {
	'use strict';

	var query = new URLSearchParams(window.location.search);
	var errors = window.__tmErrors = [];
	window.addEventListener('error', function(ev) { errors.push('error: ' + ev.message); });
	window.addEventListener('unhandledrejection', function(ev) {
		errors.push('unhandled rejection: ' + (ev.reason && ev.reason.stack || ev.reason));
	});

	/* --- strings ---------------------------------------------------------------------------- */
	function htmlEscape(s) {
		return String(s).replace(/[&<>"']/g, function(c) {
			return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', '\'': '&#39;' }[c];
		});
	}

	String.prototype.format = function() {
		var args = arguments, i = 0;
		return String(this).replace(/%(\.(\d+))?([sdhf%])/g, function(m, p, prec, conv) {
			if (conv == '%')
				return '%';
			var v = args[i++];
			switch (conv) {
			case 's': return v == null ? '' : String(v);
			case 'd': return String(Math.trunc(Number(v)) || 0);
			case 'h': return htmlEscape(v == null ? '' : v);
			case 'f': return Number(v).toFixed(prec != null ? +prec : 6);
			}
		});
	};

	window._ = function(text) { return text; };
	window.N_ = function(n, singular, plural) { return n == 1 ? singular : plural; };

	/* --- classes ---------------------------------------------------------------------------- */
	function Class() {}
	Class.extend = function(props) {
		var Parent = this;
		var C = function() {
			if (typeof(this.__init__) == 'function')
				this.__init__.apply(this, arguments);
		};
		C.prototype = Object.create(Parent.prototype);
		Object.keys(props || {}).forEach(function(k) { C.prototype[k] = props[k]; });
		C.prototype.constructor = C;
		C.extend = Class.extend;
		return C;
	};
	Class.isSubclass = function(c) { return typeof(c) == 'function' && c.prototype instanceof Class; };

	/* --- dom -------------------------------------------------------------------------------- */
	var dom = {
		elem: function(e) { return e != null && typeof(e) == 'object' && 'nodeType' in e; },
		attr: function(node, key, val) {
			var attrs = {};
			if (key !== null && typeof(key) == 'object')
				attrs = key;
			else
				attrs[key] = val;
			Object.keys(attrs).forEach(function(k) {
				var v = attrs[k];
				if (v == null)
					return;
				if (typeof(v) == 'function')
					node.addEventListener(k, v);
				else if (typeof(v) == 'object')
					node.setAttribute(k, JSON.stringify(v));
				else
					node.setAttribute(k, v);
			});
		},
		append: function(node, children) {
			if (Array.isArray(children)) {
				children.forEach(function(c) {
					if (dom.elem(c))
						node.appendChild(c);
					else if (c != null)
						node.appendChild(document.createTextNode(String(c)));
				});
				return node.lastChild;
			}
			if (typeof(children) == 'function')
				return dom.append(node, children(node));
			if (dom.elem(children))
				return node.appendChild(children);
			if (children != null) {
				node.innerHTML = String(children);
				return node.lastChild;
			}
			return null;
		},
		content: function(node, children) {
			while (node.firstChild)
				node.removeChild(node.firstChild);
			return dom.append(node, children);
		},
		create: function(tag, attrs, children) {
			if (!(attrs instanceof Object) || Array.isArray(attrs) || dom.elem(attrs)) {
				children = attrs;
				attrs = null;
			}
			var node;
			if (/^<.+>$/.test(tag)) {
				var t = document.createElement('template');
				t.innerHTML = tag;
				node = t.content.firstChild;
			}
			else {
				node = document.createElement(tag);
			}
			if (attrs)
				dom.attr(node, attrs);
			dom.append(node, children);
			return node;
		},
		addClass: function(node, c) { node.classList.add(c); },
		removeClass: function(node, c) { node.classList.remove(c); }
	};
	window.E = function() { return dom.create.apply(dom, arguments); };

	/* --- ui --------------------------------------------------------------------------------- */
	var ui = {
		addNotification: function(title, children) {
			var classes = Array.prototype.slice.call(arguments, 2);
			var box = E('div', { 'class': 'alert-message fade-in ' + classes.join(' ') }, [
				E('div', { 'class': 'tm-stub-close', 'click': function() { box.remove(); } }, [ '\u00d7' ])
			]);
			if (title != null)
				box.appendChild(E('h4', {}, title));
			dom.append(box, children);
			document.getElementById('notifications').appendChild(box);
			return box;
		},
		showModal: function(title, children) {
			ui.hideModal();
			var modal = E('div', { 'class': 'modal' }, [ E('h4', {}, title) ]);
			dom.append(modal, children);
			var overlay = E('div', { 'id': 'modal_overlay' }, [ modal ]);
			document.body.appendChild(overlay);
			document.body.classList.add('modal-overlay-active');
			return modal;
		},
		hideModal: function() {
			var overlay = document.getElementById('modal_overlay');
			if (overlay)
				overlay.remove();
			document.body.classList.remove('modal-overlay-active');
		},
		createHandlerFn: function(ctx, fn) {
			if (typeof(fn) == 'string')
				fn = ctx[fn];
			if (typeof(fn) != 'function')
				return null;
			var bound = Array.prototype.slice.call(arguments, 2);
			return function(ev) {
				var t = ev.currentTarget;
				t.classList.add('spinning');
				t.disabled = true;
				Promise.resolve(fn.apply(ctx, bound.concat([ ev ]))).finally(function() {
					t.classList.remove('spinning');
					t.disabled = false;
				});
			};
		}
	};

	/* --- L ---------------------------------------------------------------------------------- */
	var env = {
		sessionid: query.get('sid') || '00000000000000000000000000000000',
		rpctimeout: 20,
		pollinterval: 5,
		ubuspath: '/ubus/',
		resource: '/luci-static/resources',
		scriptname: '/cgi-bin/luci',
		nodespec: { satisfied: true, readonly: query.get('readonly') == '1' }
	};

	var L = window.L = {
		env: env,
		Class: Class,
		dom: dom,
		ui: ui,
		bind: function(fn, self) {
			return Function.prototype.bind.apply(fn, [ self ].concat(Array.prototype.slice.call(arguments, 2)));
		},
		isObject: function(v) { return v != null && typeof(v) == 'object'; },
		url: function() {
			return env.scriptname + '/' + Array.prototype.join.call(arguments, '/').replace(/^\/+/, '');
		},
		resolveDefault: function(p, def) { return Promise.resolve(p).catch(function() { return def; }); },
		hasViewPermission: function() {
			return env.nodespec.satisfied ? !env.nodespec.readonly : null;
		},
		raise: function(type, fmt) {
			if (type instanceof Error)
				throw type;
			var e = new Error(fmt);
			e.name = type || 'Error';
			throw e;
		},
		/* As LuCI: report once as a notification, then throw on (the view stays loading). */
		error: function(type, fmt) {
			try {
				L.raise.apply(L, arguments);
			}
			catch (e) {
				if (!e.reported) {
					errors.push('L.error: ' + (e.stack || e.message));
					ui.addNotification(e.name || _('Runtime error'), E('pre', {}, [ e.message ]), 'danger');
					e.reported = true;
				}
				throw e;
			}
		}
	};

	/* --- rpc -------------------------------------------------------------------------------- */
	var rpcId = 1, batch = null;
	window.__tmRpcLog = [];

	function post(calls, timeoutMs) {
		var body = calls.length == 1 ? calls[0].msg : calls.map(function(c) { return c.msg; });
		var abort = new AbortController();
		var timer = window.setTimeout(function() { abort.abort(); }, timeoutMs);
		window.__tmRpcLog.push({ methods: calls.map(function(c) { return c.msg.params[2]; }), timeout: timeoutMs });
		fetch(env.ubuspath, {
			method: 'POST', body: JSON.stringify(body), signal: abort.signal,
			headers: { 'Content-Type': 'application/json' }
		}).then(function(res) {
			return res.json();
		}).then(function(reply) {
			window.clearTimeout(timer);
			var replies = Array.isArray(reply) ? reply : [ reply ];
			calls.forEach(function(c) {
				var r = replies.filter(function(x) { return x && x.id == c.msg.id; })[0];
				finish(c, r);
			});
		}, function(err) {
			window.clearTimeout(timer);
			var e = new Error(abort.signal.aborted ? 'XHR request timed out' : 'XHR request failed: ' + err);
			e.name = abort.signal.aborted ? 'TimeoutError' : 'NetworkError';
			calls.forEach(function(c) { c.reject(e); });
		});
	}

	function rpcError(c, text) {
		var e = new Error('RPC call to ' + c.msg.params[1] + '/' + c.msg.params[2] + ' failed with ' + text);
		e.name = 'RPCError';
		return e;
	}

	var statusTexts = [ 'Success', 'Invalid command', 'Invalid argument', 'Method not found',
		'Resource not found', 'No data received', 'Permission denied', 'Request timeout',
		'Operation not supported', 'Unspecified error', 'Connection lost' ];

	function finish(c, res) {
		var o = c.options;
		if (!res || res.jsonrpc != '2.0')
			return c.reject(rpcError(c, 'no valid reply'));
		if (res.error)
			return c.reject(rpcError(c, 'error ' + res.error.code + ': ' + res.error.message));
		var result = res.result, ret;
		if (!Array.isArray(result))
			return c.reject(rpcError(c, 'no valid reply'));
		if (result[0] != 0 && o.reject)
			return c.reject(rpcError(c, 'ubus code ' + result[0] + ': ' + (statusTexts[result[0]] || 'Unknown error')));
		ret = result[0] == 0 ? result[1] : result[0];
		if (o.expect) {
			for (var key in o.expect) {
				if (ret != null && key != '')
					ret = ret[key];
				if (ret == null || Object.prototype.toString.call(ret) != Object.prototype.toString.call(o.expect[key]))
					ret = o.expect[key];
				break;
			}
		}
		if (typeof(o.filter) == 'function')
			ret = o.filter(ret, c.args);
		c.resolve(ret);
	}

	var rpc = {
		declare: function(options) {
			return function() {
				var args = Array.prototype.slice.call(arguments);
				return new Promise(function(resolve, reject) {
					var params = {};
					(options.params || []).forEach(function(name, i) {
						if (args[i] !== undefined)
							params[name] = args[i];
					});
					var call = {
						msg: { jsonrpc: '2.0', id: rpcId++, method: 'call',
							params: [ env.sessionid, options.object, options.method, params ] },
						options: options, args: args, resolve: resolve, reject: reject
					};
					var timeoutMs = (env.rpctimeout || 20) * 1000;
					if (options.nobatch)
						return post([ call ], timeoutMs);
					if (!batch) {
						batch = { calls: [], timeout: timeoutMs };
						window.setTimeout(function() {
							var b = batch;
							batch = null;
							post(b.calls, b.timeout);
						}, 0);
					}
					batch.calls.push(call);
				});
			};
		}
	};

	/* --- poll ------------------------------------------------------------------------------- */
	var scale = Number(query.get('pollscale')) || 1;
	var polls = [];
	var poll = {
		add: function(fn, interval) {
			var entry = { fn: fn, running: false };
			entry.timer = window.setInterval(function() {
				if (entry.running)
					return;
				entry.running = true;
				Promise.resolve().then(fn).finally(function() { entry.running = false; });
			}, (interval || env.pollinterval) * 1000 * scale);
			polls.push(entry);
			return true;
		},
		remove: function(fn) {
			polls = polls.filter(function(e) {
				if (e.fn !== fn)
					return true;
				window.clearInterval(e.timer);
				return false;
			});
		},
		active: function() { return polls.length > 0; }
	};

	/* --- view ------------------------------------------------------------------------------- */
	var View = Class.extend({
		__init__: function() {
			var vp = document.getElementById('view');
			dom.content(vp, E('div', { 'class': 'spinning' }, [ _('Loading view…') ]));
			return Promise.resolve(this.load())
				.then(L.bind(this.render, this))
				.then(L.bind(function(nodes) {
					dom.content(vp, nodes);
					dom.append(vp, this.addFooter());
					vp.setAttribute('data-rendered', '1');
				}, this)).catch(L.error);
		},
		load: function() {},
		render: function() {},
		addFooter: function() {
			var buttons = [];
			[ [ 'handleSaveApply', _('Save & Apply') ], [ 'handleSave', _('Save') ], [ 'handleReset', _('Reset') ] ].forEach(function(b) {
				if (this[b[0]])
					buttons.push(E('button', { 'class': 'btn', 'click': ui.createHandlerFn(this, b[0]) }, [ b[1] ]));
			}, this);
			return buttons.length ? E('div', { 'class': 'cbi-page-actions' }, buttons) : E('div', {});
		},
		handleSave: function() {},
		handleSaveApply: function() {},
		handleReset: function() {}
	});

	/* --- loader ----------------------------------------------------------------------------- */
	var modules = { baseclass: Class, view: View, rpc: rpc, poll: poll, ui: ui, dom: dom };
	var loading = {};

	L.require = function(name) {
		if (modules[name])
			return Promise.resolve(modules[name]);
		if (loading[name])
			return loading[name];
		var url = env.resource + '/' + name.replace(/\./g, '/') + '.js';
		return loading[name] = fetch(url).then(function(res) {
			if (!res.ok)
				throw new Error('cannot load ' + url + ': HTTP ' + res.status);
			return res.text();
		}).then(function(source) {
			var deps = [], names = [];
			source.split(/\n/).some(function(line) {
				var m = line.trim().match(/^'require[ \t]+(\S+)(?:[ \t]+as[ \t]+([a-zA-Z_]\S*))?';?$/);
				if (m) {
					deps.push(m[1]);
					names.push(m[2] || m[1].replace(/[^a-zA-Z0-9_]/g, '_'));
					return false;
				}
				return !/^('use strict';?|\s*)$/.test(line.trim());
			});
			return Promise.all(deps.map(L.require)).then(function(values) {
				var fn = new Function(names.join(','), source + '\n//# sourceURL=' + window.location.origin + url);
				var result = fn.apply(window, values);
				modules[name] = Class.isSubclass(result) ? new result() : result;
				return modules[name];
			});
		});
	};

	document.addEventListener('DOMContentLoaded', function() {
		var view = query.get('view');
		if (view)
			L.require('view.tarn-modem.' + view).catch(function(e) { errors.push('load: ' + e); });
	});
})();
