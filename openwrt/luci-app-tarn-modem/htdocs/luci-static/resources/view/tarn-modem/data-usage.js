'use strict';
'require view';
'require dom';
'require ui';
'require tarn-modem.common as common';

/*
 * Data usage per SIM (get_data_usage): the current period against the plan, a bar chart of the
 * last periods drawn as SVG (up and down stacked), the plan form (set_data_plan) and a reset of
 * the period's figures (reset_data_usage).
 */

var SVG = 'http://www.w3.org/2000/svg';
var CHART_W = 560, CHART_H = 160, PAD = 24;

function svg(tag, attrs, children) {
	var el = document.createElementNS(SVG, tag);
	Object.keys(attrs || {}).forEach(function(k) { el.setAttribute(k, attrs[k]); });
	(children || []).forEach(function(c) { el.appendChild(typeof(c) == 'string' ? document.createTextNode(c) : c); });
	return el;
}

/* One bar per period, oldest first; the current period last. */
function periodsOf(sim) {
	var rows = (sim.periods || []).map(function(p) { return { start: p.start, up: p.up, down: p.down }; });
	rows.push({ start: sim.period.start, up: sim.period.up, down: sim.period.down });
	return rows;
}

function chart(sim) {
	var rows = periodsOf(sim);
	var max = Math.max.apply(null, rows.map(function(r) { return r.up + r.down; }).concat([ 1 ]));
	var slot = (CHART_W - 2 * PAD) / rows.length, width = Math.max(4, slot * 0.6);
	var height = CHART_H - 2 * PAD;
	var bars = rows.map(function(r, i) {
		var x = PAD + i * slot + (slot - width) / 2;
		var down = height * r.down / max, up = height * r.up / max;
		return svg('g', { 'class': 'tm-bar', 'data-start': r.start, 'data-bytes': String(r.up + r.down) }, [
			svg('rect', { 'x': x, 'y': CHART_H - PAD - down, 'width': width, 'height': down, 'fill': '#4a90d9' }),
			svg('rect', { 'x': x, 'y': CHART_H - PAD - down - up, 'width': width, 'height': up, 'fill': '#e39b2b' }),
			svg('text', { 'x': x + width / 2, 'y': CHART_H - PAD + 14, 'font-size': '10', 'text-anchor': 'middle' }, [ r.start.substr(0, 7) ]),
			svg('title', {}, [ r.start + ': ' + common.formatBytes(r.down) + ' ' + _('down') + ', ' + common.formatBytes(r.up) + ' ' + _('up') ])
		]);
	});
	return svg('svg', { 'class': 'tm-usage-chart', 'viewBox': '0 0 ' + CHART_W + ' ' + CHART_H, 'width': '100%',
		'role': 'img', 'aria-label': _('Data usage per billing period'), 'data-periods': String(rows.length) }, bars);
}

function planText(plan) {
	return plan.limit ? _('%d MiB per period from day %d').format(plan.limit, plan.billing_day) : _('No limit');
}

return view.extend({
	load: function() {
		return common.settle(common.calls.getDataUsage());
	},

	handlePlan: function(iccid, form) {
		var num = function(name) { return +form.querySelector('[name=' + name + ']').value; };
		var plan = {
			iccid: iccid, billing_day: num('billing_day'), limit: num('limit'),
			warn_percent: num('warn_percent'), action: form.querySelector('[name=action]').value
		};
		return common.calls.setDataPlan(plan).then(function(res) {
			if (res && res.err_code != null)
				common.notifyError(res.err_msg ? String(res.err_msg) : common.errCodeText(res.err_code));
			else
				form.querySelector('.tm-plan-state').textContent = _('Saved.');
		}, function(err) { common.notifyError(common.errorText(err)); });
	},

	handleUsageReset: function(iccid, scope) {
		return common.calls.resetDataUsage({ iccid: iccid, scope: scope }).then(L.bind(function(res) {
			if (res && res.err_code != null)
				return common.notifyError(common.errCodeText(res.err_code));
			return common.calls.getDataUsage({}).then(L.bind(function(data) {
				dom.content(this.cards, this.renderCards(data.sims || []));
			}, this));
		}, this), function(err) { common.notifyError(common.errorText(err)); });
	},

	renderForm: function(sim, write) {
		var field = function(label, name, value, attrs) {
			return [ E('label', {}, [ label ]), E('input', Object.assign({ 'type': 'number', 'name': name, 'value': String(value),
				'disabled': write ? null : '' }, attrs)) ];
		};
		var action = E('select', { 'name': 'action', 'disabled': write ? null : '' }, [
			[ 'none', _('Only warn') ], [ 'disconnect', _('Disconnect until the next period') ], [ 'switch_sim', _('Switch to the other SIM') ]
		].map(function(a) { return E('option', { 'value': a[0], 'selected': a[0] == sim.plan.action ? '' : null }, [ a[1] ]); }));
		var form = E('div', { 'class': 'tm-form tm-plan' }, [].concat(
			field(_('Billing day'), 'billing_day', sim.plan.billing_day, { 'min': 1, 'max': 28 }),
			field(_('Limit (MiB, 0 for none)'), 'limit', sim.plan.limit, { 'min': 0 }),
			field(_('Warn at (%)'), 'warn_percent', sim.plan.warn_percent, { 'min': 1, 'max': 100 }),
			[ E('label', {}, [ _('At the limit') ]), action, E('div', { 'class': 'tm-plan-state' }) ]));
		form.appendChild(E('div', { 'class': 'tm-actions' }, [
			E('button', { 'class': 'btn cbi-button cbi-button-save tm-plan-save', 'disabled': write ? null : '',
				'click': ui.createHandlerFn(this, 'handlePlan', sim.iccid, form) }, [ _('Save plan') ]),
			E('button', { 'class': 'btn cbi-button cbi-button-reset tm-usage-reset', 'disabled': write ? null : '',
				'click': ui.createHandlerFn(this, 'handleUsageReset', sim.iccid, 'period') }, [ _('Reset this period') ])
		]));
		return form;
	},

	renderCards: function(sims) {
		var write = common.canWrite();
		if (!sims.length)
			return [ common.notice(_('No SIM has been counted yet.'), 'info') ];
		return sims.map(L.bind(function(sim) {
			var state = sim.period.limit ? _('Limit reached') : sim.period.warn ? _('Warning: close to the limit') : '';
			return E('div', { 'class': 'tm-card', 'data-iccid': sim.iccid }, [
				E('h3', {}, [ _('SIM %s').format(sim.iccid) ]),
				common.kvTable([
					[ _('Plan'), planText(sim.plan), 'plan' ],
					[ _('Today'), common.formatBytes(sim.today.down) + ' / ' + common.formatBytes(sim.today.up), 'today' ],
					[ _('This period'), sim.period.start + ' - ' + sim.period.end + ': ' +
						common.formatBytes(sim.period.down) + ' / ' + common.formatBytes(sim.period.up), 'period' ],
					[ _('State'), state || '-', 'state' ]
				]),
				chart(sim),
				this.renderForm(sim, write)
			]);
		}, this));
	},

	render: function(result) {
		common.addStyle();
		var head = [
			E('h2', {}, [ _('Data usage') ]),
			E('p', { 'class': 'cbi-map-descr' }, [ _('Traffic per SIM (down / up), counted from the modem interface. Bars: the last billing periods, download blue, upload orange.') ])
		];
		if (result.error)
			return E('div', {}, head.concat([ common.notice(result.error, 'danger') ]));
		this.cards = E('div', { 'class': 'tm-cards' }, this.renderCards(result.data.sims || []));
		return E('div', {}, head.concat([ this.cards ]));
	},

	handleSave: null,
	handleSaveApply: null,
	handleReset: null
});
