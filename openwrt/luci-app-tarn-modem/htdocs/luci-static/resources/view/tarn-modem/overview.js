'use strict';
'require view';
'require poll';
'require dom';
'require ui';
'require tarn-modem.common as common';

/* The signal history kept by this page (nothing is stored on the router). */
var HISTORY_MS = 30 * 60 * 1000;
var POLL_S = 5;
var chartMetrics = [
	{ key: 'rsrp', name: 'RSRP', unit: 'dBm', color: '#1f77b4' },
	{ key: 'rsrq', name: 'RSRQ', unit: 'dB', color: '#d6762b' },
	{ key: 'sinr', name: 'SINR', unit: 'dB', color: '#2a9d3a' }
];

var SVG_NS = 'http://www.w3.org/2000/svg';

function svg(tag, attrs, children) {
	var node = document.createElementNS(SVG_NS, tag);
	for (var k in attrs)
		node.setAttribute(k, attrs[k]);
	(children || []).forEach(function(c) {
		node.appendChild(typeof(c) == 'string' ? document.createTextNode(c) : c);
	});
	return node;
}

/* The serving cell's level for one measurement, as get_cells_info rated it. */
function cellLevel(cells, key, value) {
	var found = null;
	(cells || []).forEach(function(c) {
		if (c.type != 'servingcell' || c[key + '_level'] == null)
			return;
		if (found == null || c[key] === value)
			found = c;
	});
	return found ? found[key + '_level'] : null;
}

/* Three stacked plots sharing the time axis of the last 30 minutes. */
function historyChart(samples, now) {
	var W = 600, PLOT_H = 56, GAP = 18, LEFT = 44, TOP = 4;
	var H = TOP + chartMetrics.length * (PLOT_H + GAP) + 12;
	var start = now - HISTORY_MS;
	var x = function(t) { return LEFT + (t - start) / HISTORY_MS * (W - LEFT - 4); };
	var nodes = [];

	chartMetrics.forEach(function(m, i) {
		var y0 = TOP + i * (PLOT_H + GAP) + 12;
		var values = samples.filter(function(s) { return typeof(s[m.key]) == 'number'; });
		var lo = Math.min.apply(null, values.map(function(s) { return s[m.key]; }));
		var hi = Math.max.apply(null, values.map(function(s) { return s[m.key]; }));
		if (!values.length) { lo = -1; hi = 1; }
		if (hi - lo < 4) { lo -= 2; hi += 2; }
		var y = function(v) { return y0 + PLOT_H - (v - lo) / (hi - lo) * PLOT_H; };
		var last = values.length ? values[values.length - 1][m.key] : null;

		nodes.push(svg('text', { x: LEFT, y: y0 - 3 }, [ m.name + (last != null ? ': ' + last + ' ' + m.unit : '') ]));
		nodes.push(svg('rect', { x: LEFT, y: y0, width: W - LEFT - 4, height: PLOT_H, fill: 'none', stroke: '#ddd' }));
		nodes.push(svg('text', { x: LEFT - 4, y: y0 + 9, 'text-anchor': 'end' }, [ String(Math.round(hi)) ]));
		nodes.push(svg('text', { x: LEFT - 4, y: y0 + PLOT_H, 'text-anchor': 'end' }, [ String(Math.round(lo)) ]));
		var points = values.map(function(s) { return x(s.t).toFixed(1) + ',' + y(s[m.key]).toFixed(1); });
		nodes.push(svg('polyline', {
			'class': 'tm-line', 'data-metric': m.key, 'data-points': values.length,
			points: points.join(' '), fill: 'none', stroke: m.color, 'stroke-width': 1.5
		}));
		values.forEach(function(s) {
			nodes.push(svg('circle', { cx: x(s.t).toFixed(1), cy: y(s[m.key]).toFixed(1), r: 1.8, fill: m.color }));
		});
	});
	nodes.push(svg('text', { x: LEFT, y: H - 1 }, [ _('30 min ago') ]));
	nodes.push(svg('text', { x: W - 4, y: H - 1, 'text-anchor': 'end' }, [ _('now') ]));

	return svg('svg', {
		'class': 'tm-chart', 'viewBox': '0 0 ' + W + ' ' + H, 'role': 'img',
		'data-samples': samples.length, 'aria-label': _('Signal history of the last 30 minutes')
	}, nodes);
}

return view.extend({
	info: {},
	history: {},

	fetchCells: function(statusDoc) {
		var modems = (statusDoc && statusDoc.modems) || [];
		var wanted = modems.filter(function(m) {
			var info = this.info[m.bus];
			return m.simcard && m.simcard.status == 0 && m.simcard.signal && !(info && info.type == 2);
		}, this);
		return Promise.all(wanted.map(function(m) {
			return common.settle(common.calls.getCellsInfo({ bus: m.bus }));
		})).then(function(results) {
			var cells = {};
			wanted.forEach(function(m, i) {
				cells[m.bus] = results[i].data && Array.isArray(results[i].data.cells) ? results[i].data.cells : [];
			});
			return cells;
		});
	},

	load: function() {
		return Promise.all([
			common.settle(common.calls.getInfo()),
			common.settle(common.calls.getStatus())
		]).then(L.bind(function(r) {
			this.takeInfo(r[0]);
			return this.fetchCells(r[1].data).then(function(cells) {
				return { info: r[0], status: r[1], cells: cells };
			});
		}, this));
	},

	takeInfo: function(result) {
		this.infoError = result.error || null;
		var modems = (result.data && result.data.modems) || [];
		modems.forEach(function(m) { this.info[m.bus] = m; }, this);
	},

	record: function(bus, signal, now) {
		var list = this.history[bus] || (this.history[bus] = []);
		if (signal) {
			var sample = { t: now };
			chartMetrics.forEach(function(m) {
				if (typeof(signal[m.key]) == 'number')
					sample[m.key] = signal[m.key];
			});
			list.push(sample);
		}
		while (list.length && list[0].t < now - HISTORY_MS)
			list.shift();
		return list;
	},

	handleTrafficReset: function(bus, ev) {
		return common.calls.resetTrafficCount({ bus: bus }).then(L.bind(function(res) {
			if (res && res.err_code != null)
				common.notifyError(_('The counters were not reset: %s').format(common.errCodeText(res.err_code)));
			else
				return this.refresh();
		}, this)).catch(function(err) {
			common.notifyError(common.errorText(err));
		});
	},

	renderSignal: function(signal, cells) {
		var rows = [
			[ _('Network'), common.networkType(signal), 'network-type' ],
			[ _('Overall'), E('span', {}, [ common.levelNames[signal.strength] || '-', common.levelBars(signal.strength) ]), 'strength' ]
		];
		common.metrics.forEach(function(m) {
			if (typeof(signal[m.key]) != 'number')
				return;
			var level = cellLevel(cells, m.key, signal[m.key]);
			rows.push([ m.name, E('span', { 'class': 'tm-nowrap' }, [
				'%d %s'.format(signal[m.key], m.unit),
				level != null ? common.levelBars(level) : ''
			]), m.key ]);
		});
		return common.kvTable(rows);
	},

	renderInterface: function(net) {
		if (!net)
			return common.kvTable([ [ _('State'), _('Not configured or disabled'), 'if-state' ] ]);
		var v4 = net.ipv4 || {}, v6 = net.ipv6 || {};
		return common.kvTable([
			[ _('State'), net.status == 0 ? _('Connected') : _('Not connected'), 'if-state' ],
			net.ipv4 ? [ _('IPv4 address'), v4.ip + (v4.netmask ? ' / ' + v4.netmask : ''), 'ipv4' ] : null,
			net.ipv4 ? [ _('Gateway'), v4.gateway, 'gateway' ] : null,
			net.ipv4 ? [ _('DNS'), (v4.dns || []).join(', '), 'dns' ] : null,
			net.ipv6 ? [ _('IPv6 address'), v6.ip, 'ipv6' ] : null,
			net.ipv6 && v6.gateway ? [ _('IPv6 gateway'), v6.gateway, 'gateway6' ] : null,
			net.ipv6 && v6.dns ? [ _('IPv6 DNS'), v6.dns.join(', '), 'dns6' ] : null
		]);
	},

	renderTraffic: function(bus, net) {
		if (!net || net.tx == null)
			return E('p', {}, [ _('No traffic counters for this modem.') ]);
		return E('div', {}, [
			common.kvTable([
				[ _('Sent'), common.formatBytes(net.tx), 'tx' ],
				[ _('Received'), common.formatBytes(net.rx), 'rx' ]
			]),
			E('div', { 'class': 'tm-actions' }, [
				E('button', {
					'class': 'btn cbi-button cbi-button-reset',
					'disabled': common.canWrite() ? null : '',
					'click': ui.createHandlerFn(this, 'handleTrafficReset', bus)
				}, [ _('Reset counters') ])
			])
		]);
	},

	renderCard: function(st, cells, now) {
		var bus = st.bus, info = this.info[bus] || { bus: bus };
		var sim = st.simcard, signal = sim && sim.signal;
		var samples = this.record(bus, signal, now);
		var body = [
			E('h3', {}, [ common.modemTitle(info) ]),
			common.kvTable([
				[ _('Model'), info.name, 'model' ],
				[ _('Vendor'), info.vendor, 'vendor' ],
				[ _('Firmware'), info.version, 'firmware' ],
				[ _('IMEI'), info.imei, 'imei' ],
				[ _('Bus'), bus, 'bus' ],
				[ _('Protocols'), (info.protocols || []).join(', '), 'protocols' ],
				st.current_sim ? [ _('SIM slot'), st.current_sim + (st.switch_status == 1 ? ' ' + _('(switching)') : ''), 'slot' ] : null
			]),
			E('h4', {}, [ _('SIM') ]),
			common.kvTable([
				[ _('State'), common.simState(sim), 'sim-state' ],
				sim && sim.carrier ? [ _('Carrier'), sim.carrier, 'carrier' ] : null,
				sim && sim.iccid ? [ _('ICCID'), sim.iccid, 'iccid' ] : null,
				sim && sim.mcc ? [ _('MCC/MNC'), sim.mcc + '/' + sim.mnc, 'mccmnc' ] : null,
				sim && sim.phone_number ? [ _('Number'), sim.phone_number, 'number' ] : null
			])
		];
		if (sim && sim.status == 2)
			body.push(common.notice(_('The SIM card asks for its PIN. Set it as "SIM PIN" on the Connection page.'), 'warning'));
		body.push(E('h4', {}, [ _('Signal') ]));
		body.push(signal ? this.renderSignal(signal, cells) : E('p', {}, [ _('No signal reading.') ]));
		body.push(E('h4', {}, [ _('Signal history') ]));
		body.push(samples.length ? historyChart(samples, now) : E('p', {}, [ _('No readings in the last 30 minutes.') ]));
		body.push(E('h4', {}, [ _('Traffic') ]));
		body.push(this.renderTraffic(bus, st.network));
		body.push(E('h4', {}, [ _('Interface') ]));
		body.push(this.renderInterface(st.network));
		return E('div', { 'class': 'tm-card', 'data-bus': bus }, body);
	},

	update: function(status, cells) {
		var now = Date.now(), head = [];
		var doc = status.data || {};
		if (status.error)
			head.push(common.notice(status.error, 'danger'));
		else if (doc.err_code != null || !(doc.modems || []).length)
			head.push(common.noModem());
		if (this.infoError && !status.error)
			head.push(common.notice(this.infoError, 'danger'));
		if (typeof(doc.new_sms_count) == 'number' && doc.new_sms_count > 0)
			head.push(E('p', { 'class': 'tm-newsms' }, [
				E('a', { 'href': L.url('admin/network/tarn-modem/sms') }, [
					N_(doc.new_sms_count, '%d new message', '%d new messages').format(doc.new_sms_count)
				])
			]));
		dom.content(this.headNode, head);
		if (status.error)
			return;
		dom.content(this.cardsNode, (doc.modems || []).map(function(st) {
			return this.renderCard(st, cells[st.bus], now);
		}, this));
	},

	refresh: function() {
		return common.settle(common.calls.getStatus()).then(L.bind(function(status) {
			var unknown = ((status.data && status.data.modems) || []).some(function(m) { return !this.info[m.bus]; }, this);
			var info = unknown ? common.settle(common.calls.getInfo()).then(L.bind(this.takeInfo, this)) : null;
			return Promise.all([ this.fetchCells(status.data), info ]).then(L.bind(function(r) {
				this.update(status, r[0]);
			}, this));
		}, this));
	},

	/* The network's answer to a USSD code, as text; status 1 asks for a menu answer. */
	handleUssd: function(cancel) {
		var bus = this.ussdBus.value, code = this.ussdCode.value.trim();
		if (!cancel && !/^[0-9*#+]{1,100}$/.test(code)) {
			this.ussdOut.textContent = _('A code holds only digits, *, # and +.');
			return Promise.resolve();
		}
		var call = cancel ? common.calls.cancelUssd({ bus: bus }) : common.withTimeout(common.limits.ussd, function() {
			return common.calls.sendUssd({ bus: bus, code: code, timeout: common.limits.ussdWait });
		});
		return call.then(L.bind(function(res) {
			if (res && res.err_code != null)
				this.ussdOut.textContent = res.err_code == -3 ? _('No answer from the network.') : common.errCodeText(res.err_code);
			else if (cancel)
				this.ussdOut.textContent = _('Session ended.');
			else
				this.ussdOut.textContent = String(res.text || '') + (res.status == 1 ? '\n' + _('(answer with the number of your choice)') : '');
			this.ussdOut.setAttribute('data-status', cancel || !res || res.status == null ? '' : String(res.status));
		}, this), L.bind(function(err) {
			this.ussdOut.textContent = common.errorText(err);
		}, this));
	},

	renderUssd: function() {
		var write = common.canWrite();
		var buses = Object.keys(this.info);
		if (!buses.length)
			return E('div');
		this.ussdBus = E('select', { 'name': 'ussd-bus' }, buses.map(L.bind(function(bus) {
			return E('option', { 'value': bus }, [ common.modemTitle(this.info[bus]) ]);
		}, this)));
		this.ussdCode = E('input', { 'type': 'text', 'name': 'ussd-code', 'placeholder': '*100#', 'maxlength': 100,
			'disabled': write ? null : '' });
		this.ussdOut = E('pre', { 'class': 'tm-ussd-reply', 'aria-live': 'polite' });
		return E('div', { 'class': 'tm-ussd' }, [
			E('h3', {}, [ _('USSD') ]),
			E('div', { 'class': 'tm-form' }, [
				E('label', {}, [ _('Modem') ]), this.ussdBus,
				E('label', {}, [ _('Code or menu answer') ]), this.ussdCode,
				E('div', { 'class': 'tm-actions' }, [
					E('button', { 'class': 'btn cbi-button cbi-button-action tm-ussd-send', 'disabled': write ? null : '',
						'click': ui.createHandlerFn(this, 'handleUssd', false) }, [ _('Send') ]),
					E('button', { 'class': 'btn cbi-button tm-ussd-cancel', 'disabled': write ? null : '',
						'click': ui.createHandlerFn(this, 'handleUssd', true) }, [ _('End session') ])
				])
			]),
			this.ussdOut
		]);
	},

	render: function(data) {
		common.addStyle();
		this.headNode = E('div', { 'class': 'tm-head' });
		this.cardsNode = E('div', { 'class': 'tm-cards' });
		this.update(data.status, data.cells);
		poll.add(L.bind(this.refresh, this), POLL_S);
		return E('div', {}, [
			E('h2', {}, [ _('Cellular') ]),
			E('p', { 'class': 'cbi-map-descr' }, [ _('The modems, their SIM cards, signal and traffic. Refreshed every 5 seconds.') ]),
			this.headNode,
			this.cardsNode,
			this.renderUssd()
		]);
	},

	handleSave: null,
	handleSaveApply: null,
	handleReset: null
});
