'use strict';
'require baseclass';
'require rpc';
'require ui';

/*
 * Shared by the tarn-modem views: the calls of the ubus object "tarn.modem" (the rpcd exec
 * plugin /usr/libexec/rpcd/tarn.modem), the texts for its answers and the small widgets the
 * pages draw. Values from the modem, the SIM or a message are untrusted: they only ever reach
 * the page as text nodes ([ value ] children) or attributes, never as markup.
 */

/*
 * Every declaration rejects on a failed call (ubus status, access refusal, time-out) so that
 * one catch per call turns it into a message. The handlers themselves answer status 0 and
 * report their failures as "err_code" in the data.
 */
function declare(method, params, nobatch) {
	var call = rpc.declare({
		object: 'tarn.modem',
		method: method,
		params: params || [],
		reject: true,
		nobatch: !!nobatch
	});
	/* Called with one object holding the named arguments. */
	return function(args) {
		args = args || {};
		return call.apply(null, (params || []).map(function(name) { return args[name]; }));
	};
}

var calls = {
	getInfo: declare('get_info'),
	getStatus: declare('get_status'),
	getCellsInfo: declare('get_cells_info', [ 'bus' ]),
	getCellTower: declare('get_cell_tower'),
	scanCellTower: declare('scan_cell_tower', [ 'bus' ], true),
	setCellTower: declare('set_cell_tower', [ 'bus', 'slot', 'lock', 'network_type', 'pci',
		'freq', 'band', 'scs', 'mnc', 'mcc', 'srxlev', 'squal', 'bandwidth', 'cellid', 'tac' ], true),
	resetTrafficCount: declare('reset_traffic_count', [ 'bus' ]),
	getSmsList: declare('get_sms_list'),
	setSms: declare('set_sms', [ 'name', 'status' ]),
	removeSms: declare('remove_sms', [ 'name', 'scope' ]),
	sendSms: declare('send_sms', [ 'bus', 'phone_number', 'body', 'timeout' ], true),
	getConfig: declare('get_config', [ 'bus' ]),
	getProfileList: declare('get_profile_list', [ 'bus' ]),
	setConnect: declare('set_connect', [ 'bus', 'mode', 'config' ], true),
	removeProfile: declare('remove_profile', [ 'id' ]),
	setAutoConnect: declare('set_auto_connect', [ 'bus' ]),
	disconnect: declare('disconnect', [ 'bus' ]),
	getSlotConfig: declare('get_slot_config', [ 'bus' ]),
	setSlotConfig: declare('set_slot_config', [ 'bus', 'enable_switch', 'current_sim',
		'main_sim', 'failover_interval', 'enable_timing', 'hour', 'min', 'sim1_profile',
		'sim2_profile', 'sim1_config', 'sim2_config' ], true),
	sendAtCommand: declare('send_at_command', [ 'bus', 'port', 'command' ], true),
	getDataUsage: declare('get_data_usage', [ 'iccid' ]),
	setDataPlan: declare('set_data_plan', [ 'iccid', 'billing_day', 'limit', 'warn_percent', 'action' ]),
	resetDataUsage: declare('reset_data_usage', [ 'iccid', 'scope' ]),
	sendUssd: declare('send_ussd', [ 'bus', 'code', 'timeout' ], true),
	cancelUssd: declare('cancel_ussd', [ 'bus' ])
};

/*
 * Time limits of a call, in seconds. LuCI gives up after L.env.rpctimeout (20 s by default),
 * rpcd kills the plugin after its exec timeout (30 s unless raised in /etc/config/rpcd) and
 * uhttpd answers -32003 after its script timeout (60 s). Slow calls raise LuCI's limit just
 * past uhttpd's, so that the server's own answer is what the page shows.
 */
var limits = {
	scan: 70,          /* AT+QSCAN may take up to 3 minutes; uhttpd ends it at 60 s */
	lock: 70,          /* the lock command plus at least 11 s of interface restart */
	smsWait: 25,       /* send_sms waits this long for the gateway: below rpcd's 30 s */
	sms: 40,
	connect: 40,       /* set_connect reloads the network and waits 3 s */
	at: 40,
	ussd: 40,          /* send_ussd waits ussdWait s for the network: below rpcd's 30 s */
	ussdWait: 25
};

/* Runs fn (which starts one call) with LuCI's call time-out raised to seconds. */
function withTimeout(seconds, fn) {
	var saved = L.env.rpctimeout;
	L.env.rpctimeout = seconds;
	try {
		return fn();
	}
	finally {
		L.env.rpctimeout = saved;
	}
}

/* A failed call (rejection) as a sentence for the user. */
function errorText(err) {
	var msg = String((err && err.message) || err || '');
	if (/-32002|Access denied/.test(msg))
		return _('Access denied: this login may not use this function.');
	if (/-32003|timed out|ubus code 7\b/i.test(msg))
		return _('No answer in time: the web server or the browser stopped waiting.');
	if (/ubus code 5\b/.test(msg))
		return _('No answer from the modem manager within the time limit of the RPC daemon.');
	if (/ubus code 4\b|-32000|Object not found/.test(msg))
		return _('The modem manager is not installed or not running (ubus object tarn.modem missing).');
	return _('The call failed: %s').format(msg);
}

/* An "err_code" of a handler as a sentence. */
function errCodeText(code) {
	switch (code) {
	case -1: return _('No modem at this bus, or the operation failed.');
	case -2: return _('This modem does not support the operation.');
	default: return _('The operation failed (error %d).').format(code);
	}
}

/* Settles a call to {data} or {error: text}; a data object with "err_code" keeps it. */
function settle(promise) {
	return Promise.resolve(promise).then(function(data) {
		return { data: (data && typeof(data) == 'object') ? data : {} };
	}, function(err) {
		return { error: errorText(err) };
	});
}

function notifyError(text) {
	ui.addNotification(null, E('p', {}, [ text ]), 'danger');
}

var levelNames = [ _('not rated'), _('poor'), _('fair'), _('good'), _('excellent') ];

/* Four bars, the first level ones lit, coloured by the level the program gave. */
function levelBars(level) {
	level = Number(level);
	if (!(level >= 0 && level <= 4))
		level = 0;
	var bars = [];
	for (var i = 1; i <= 4; i++)
		bars.push(E('span', { 'class': 'tm-bar' + (i <= level ? ' tm-on' : ''), 'style': 'height:' + (i * 25) + '%' }));
	return E('span', {
		'class': 'tm-bars tm-level-' + level,
		'data-level': level,
		'title': levelNames[level]
	}, bars);
}

var metrics = [
	{ key: 'rsrp', name: 'RSRP', unit: 'dBm' },
	{ key: 'rsrq', name: 'RSRQ', unit: 'dB' },
	{ key: 'sinr', name: 'SINR', unit: 'dB' },
	{ key: 'rssi', name: 'RSSI', unit: 'dBm' },
	{ key: 'rscp', name: 'RSCP', unit: 'dBm' },
	{ key: 'ecio', name: 'Ec/Io', unit: 'dB' }
];

function formatBytes(n) {
	n = Number(n);
	if (!isFinite(n) || n < 0)
		return '-';
	var units = [ 'B', 'KiB', 'MiB', 'GiB', 'TiB' ], i = 0;
	while (n >= 1024 && i < units.length - 1) {
		n /= 1024;
		i++;
	}
	return (i == 0 ? String(n) : n.toFixed(n < 10 ? 2 : 1)) + ' ' + units[i];
}

/* The SIM object of the status document in words. */
function simState(simcard) {
	if (!simcard)
		return _('No SIM card, or the SIM cannot be read');
	switch (simcard.status) {
	case 0: return _('Ready');
	case 1: return _('Not registered');
	case 2: return _('PIN required');
	default: return _('Unknown');
	}
}

/* The radio mode of a signal object in words. */
function networkType(signal) {
	if (!signal)
		return '-';
	switch (signal.mode) {
	case 41: return _('LTE-A (carrier aggregation)');
	case 51: return _('5G NSA (LTE with NR)');
	case -1: return _('No service');
	}
	if (signal.network_type)
		return String(signal.network_type);
	switch (signal.mode) {
	case 2: return 'GSM';
	case 3: return '3G';
	case 4: return 'LTE';
	case 5: return 'NR5G-SA';
	}
	return '-';
}

function modemTitle(info) {
	return (info && info.name ? String(info.name) : _('Modem')) + ' (' + (info ? info.bus : '?') + ')';
}

/* Label/value rows; values are text or nodes. */
function kvTable(rows) {
	return E('table', { 'class': 'table tm-kv' }, rows.filter(function(r) { return r; }).map(function(r) {
		return E('tr', { 'class': 'tr' }, [
			E('td', { 'class': 'td left tm-key' }, [ r[0] ]),
			E('td', { 'class': 'td left', 'data-key': r[2] || '' }, [ r[1] == null || r[1] === '' ? '-' : r[1] ])
		]);
	}));
}

/* A table with a header row; cells are text or nodes. */
function table(headers, rows, cls) {
	return E('div', { 'class': 'tm-scroll' }, E('table', { 'class': 'table ' + (cls || '') }, [
		E('tr', { 'class': 'tr table-titles' }, headers.map(function(h) { return E('th', { 'class': 'th' }, [ h ]); }))
	].concat(rows.map(function(row) {
		return E('tr', { 'class': 'tr' }, row.map(function(c, i) {
			return E('td', { 'class': 'td', 'data-title': headers[i] }, [ c == null || c === '' ? '-' : c ]);
		}));
	}))));
}

/*
 * A running indicator for a slow call: a spinner, the seconds so far and the limit. stop()
 * ends it; the caller replaces it with the outcome.
 */
function progress(text, limit) {
	var started = Date.now();
	var elapsed = E('span', { 'class': 'tm-elapsed' }, [ '0 s' ]);
	var node = E('div', { 'class': 'tm-progress spinning' }, [ E('span', {}, [ text ]), ' ', elapsed ]);
	var timer = window.setInterval(function() {
		var s = Math.round((Date.now() - started) / 1000);
		elapsed.textContent = limit ? _('%d s of at most %d s').format(s, limit) : _('%d s').format(s);
	}, 1000);
	return {
		node: node,
		stop: function() {
			window.clearInterval(timer);
			node.classList.remove('spinning');
		}
	};
}

/* A message box in the page (not a notification), for states such as "no modem". */
function notice(text, kind) {
	return E('div', { 'class': 'alert-message ' + (kind || 'notice') }, [ E('p', {}, [ text ]) ]);
}

/*
 * A dialog asking before an action: Cancel closes it; the action button runs fn (a promise),
 * spinning meanwhile. fn closes the dialog itself when it is done. Resolves when either ends.
 */
function confirm(title, text, action, fn) {
	return new Promise(function(resolve) {
		ui.showModal(title, [
			E('p', {}, [ text ]),
			E('div', { 'class': 'right' }, [
				E('button', { 'class': 'btn', 'click': function() { ui.hideModal(); resolve(); } }, [ _('Cancel') ]),
				' ',
				E('button', { 'class': 'btn cbi-button-negative tm-confirm', 'click': ui.createHandlerFn(null, function() {
					return Promise.resolve(fn()).then(resolve, resolve);
				}) }, [ action ])
			])
		]);
	});
}

function noModem() {
	return notice(_('No modem found. Check that the module is plugged in and powered.'), 'warning');
}

/* Whether this login may change things (LuCI's read-only mode otherwise). */
function canWrite() {
	return typeof(L.hasViewPermission) != 'function' || L.hasViewPermission() !== false;
}

var css = [
	'.tm-cards{display:flex;flex-wrap:wrap;gap:1em}',
	'.tm-card{flex:1 1 30em;min-width:0;border:1px solid #ccc;border-radius:6px;padding:.8em;box-sizing:border-box}',
	'.tm-card h3{margin-top:0}',
	'.tm-card.tm-wide{flex-basis:100%}',
	'.tm-scroll{overflow-x:auto}',
	'.tm-nowrap{white-space:nowrap}',
	'.tm-kv td.tm-key{width:35%;font-weight:bold}',
	'.tm-bars{display:inline-flex;align-items:flex-end;gap:2px;height:1.1em;width:2.2em;vertical-align:middle;margin-left:.4em}',
	'.tm-bar{flex:1;background:#ddd;border-radius:1px}',
	'.tm-level-1 .tm-on{background:#d9534f}.tm-level-2 .tm-on{background:#f0ad4e}',
	'.tm-level-3 .tm-on{background:#9bc53d}.tm-level-4 .tm-on{background:#3c9d3c}',
	'.tm-chart{width:100%;height:auto;max-width:40em;display:block}',
	'.tm-chart text{font-size:10px;fill:#666}',
	'.tm-progress{padding:.5em 0}',
	'.tm-sms-body{white-space:pre-wrap;word-break:break-word}',
	'.tm-unread{font-weight:bold}',
	'.tm-terminal{white-space:pre-wrap;word-break:break-all;background:#111;color:#eee;padding:.6em;min-height:6em;max-height:30em;overflow:auto;font-family:monospace}',
	'.tm-form label{display:block;margin:.4em 0 .1em}',
	'.tm-form input[type=text],.tm-form input[type=password],.tm-form select,.tm-form textarea{width:100%;max-width:28em;box-sizing:border-box}',
	'.tm-invalid{border-color:#d9534f!important;outline:1px solid #d9534f}',
	'.tm-error-text{color:#d9534f}',
	'.tm-bands{display:flex;flex-wrap:wrap;gap:.2em .8em}',
	'.tm-actions{margin:.6em 0;display:flex;flex-wrap:wrap;gap:.4em}',
	'@media (max-width:600px){.tm-card{flex-basis:100%}.tm-kv td.tm-key{width:45%}}'
].join('\n');

function addStyle() {
	if (!document.getElementById('tarn-modem-css'))
		document.head.appendChild(E('style', { 'id': 'tarn-modem-css' }, [ css ]));
}

return baseclass.extend({
	calls: calls,
	limits: limits,
	withTimeout: withTimeout,
	errorText: errorText,
	errCodeText: errCodeText,
	settle: settle,
	notifyError: notifyError,
	levelBars: levelBars,
	levelNames: levelNames,
	metrics: metrics,
	formatBytes: formatBytes,
	simState: simState,
	networkType: networkType,
	modemTitle: modemTitle,
	kvTable: kvTable,
	table: table,
	progress: progress,
	notice: notice,
	confirm: confirm,
	noModem: noModem,
	canWrite: canWrite,
	addStyle: addStyle
});
