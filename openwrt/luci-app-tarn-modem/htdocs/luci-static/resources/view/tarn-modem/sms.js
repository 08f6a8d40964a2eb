'use strict';
'require view';
'require dom';
'require ui';
'require tarn-modem.common as common';

/* Status numbers of the spool: incoming, storage, sent, outgoing, checked, failed. */
var statusNames = [ _('Unread'), _('Read'), _('Sent'), _('Queued'), _('Sending'), _('Failed') ];

/* Newest first. smsd dates ("yy-mm-dd hh:mm:ss") sort as text; messages without one (still in
 * the outgoing queue) are the newest. */
function byDateDesc(a, b) {
	var da = a.date ? String(a.date) : '\uffff', db = b.date ? String(b.date) : '\uffff';
	return da < db ? 1 : da > db ? -1 : 0;
}

/* Phone numbers as smsd takes them: an optional "+" and 3 to 20 digits. */
function validNumber(v) {
	return /^\+?[0-9]{3,20}$/.test(v);
}

/* The spool file holds the body after its header; the handler composes it in 2048 bytes. */
var BODY_MAX_BYTES = 1900;

function utf8Length(s) {
	return unescape(encodeURIComponent(s)).length;
}

return view.extend({
	load: function() {
		return Promise.all([ common.settle(common.calls.getInfo()), common.settle(common.calls.getSmsList()) ]);
	},

	reloadList: function() {
		return common.settle(common.calls.getSmsList()).then(L.bind(function(r) {
			dom.content(this.listNode, this.renderList(r));
		}, this));
	},

	afterChange: function(res) {
		if (res && res.err_code != null)
			common.notifyError(common.errCodeText(res.err_code));
		return this.reloadList();
	},

	handleMark: function(name, status, ev) {
		return common.calls.setSms({ name: name, status: status })
			.then(L.bind(this.afterChange, this), function(err) { common.notifyError(common.errorText(err)); });
	},

	handleRemove: function(name, ev) {
		return common.confirm(_('Delete this message?'), _('The message is removed from the router.'), _('Delete'), L.bind(function() {
			return common.calls.removeSms({ name: name, scope: 10 }).then(L.bind(function(res) {
				ui.hideModal();
				return this.afterChange(res);
			}, this), function(err) {
				ui.hideModal();
				common.notifyError(common.errorText(err));
			});
		}, this));
	},

	renderList: function(r) {
		if (r.error)
			return common.notice(r.error, 'danger');
		if (r.data.err_code != null)
			return common.noModem();
		var list = (Array.isArray(r.data.list) ? r.data.list : []).slice().sort(byDateDesc);
		if (!list.length)
			return E('p', { 'class': 'tm-sms-empty' }, [ _('No messages.') ]);
		var write = common.canWrite();
		return common.table([ _('Status'), _('Modem'), _('Number'), _('Date'), _('Message'), '' ], list.map(function(m) {
			var received = m.status == 0 || m.status == 1;
			var actions = [];
			if (received)
				actions.push(E('button', {
					'class': 'btn cbi-button tm-mark', 'disabled': write ? null : '',
					'click': ui.createHandlerFn(this, 'handleMark', m.name, m.status == 0 ? 1 : 0)
				}, [ m.status == 0 ? _('Mark read') : _('Mark unread') ]), ' ');
			actions.push(E('button', {
				'class': 'btn cbi-button-negative tm-remove', 'disabled': write ? null : '',
				'click': ui.createHandlerFn(this, 'handleRemove', m.name)
			}, [ _('Delete') ]));
			return [
				E('span', { 'class': m.status == 0 ? 'tm-unread' : '', 'data-status': m.status }, [ statusNames[m.status] || String(m.status) ]),
				m.bus != null ? String(m.bus) : '-',
				m.phone_number != null ? String(m.phone_number) : '-',
				m.date != null ? String(m.date) : '-',
				E('div', { 'class': 'tm-sms-body' + (m.status == 0 ? ' tm-unread' : '') }, [ m.body != null ? String(m.body) : '' ]),
				E('span', { 'data-name': m.name }, actions)
			];
		}, this), 'tm-sms');
	},

	handleSend: function(ev) {
		var f = this.form, bus = f.bus.value, number = f.number.value.trim(), body = f.body.value;
		var problems = [];
		f.number.classList.toggle('tm-invalid', !validNumber(number));
		f.body.classList.toggle('tm-invalid', !body.length || utf8Length(body) > BODY_MAX_BYTES);
		if (!bus)
			problems.push(_('Choose a modem.'));
		if (!validNumber(number))
			problems.push(_('The number must be 3 to 20 digits, optionally starting with +.'));
		if (!body.length)
			problems.push(_('The message is empty.'));
		else if (utf8Length(body) > BODY_MAX_BYTES)
			problems.push(_('The message is too long (at most %d bytes).').format(BODY_MAX_BYTES));
		if (problems.length) {
			dom.content(this.outcome, E('p', { 'class': 'tm-error-text' }, [ problems.join(' ') ]));
			return Promise.resolve();
		}

		var wait = common.limits.smsWait;
		var prog = common.progress(_('Sending; waiting up to %d s for the SMS gateway.').format(wait), wait);
		dom.content(this.outcome, prog.node);
		return common.withTimeout(common.limits.sms, function() {
			return common.calls.sendSms({ bus: bus, phone_number: number, body: body, timeout: wait });
		}).then(L.bind(function(res) {
			prog.stop();
			var code = res ? res.err_code : null, text, kind = 'danger';
			switch (code) {
			case null: case undefined: text = _('Sent.'); kind = 'success'; f.body.value = ''; break;
			case -3: text = _('Failed: the SMS gateway could not send the message.'); break;
			case -4: text = _('Still queued: the gateway reported nothing within %d s; it may still send the message.').format(wait); kind = 'warning'; break;
			case -2: text = _('The message is empty.'); break;
			case -5: text = _('This modem cannot send SMS.'); break;
			case -6: text = _('The modem is not ready for SMS (not registered, or no message storage).'); break;
			default: text = common.errCodeText(code);
			}
			dom.content(this.outcome, E('div', { 'class': 'alert-message ' + kind, 'data-outcome': code == null ? 'sent' : code }, [ E('p', {}, [ text ]) ]));
			return this.reloadList();
		}, this), L.bind(function(err) {
			prog.stop();
			dom.content(this.outcome, common.notice(common.errorText(err), 'danger'));
		}, this));
	},

	renderForm: function(info) {
		var modems = ((info.data && info.data.modems) || []).filter(function(m) { return m.sms_support; });
		if (!modems.length)
			return E('p', {}, [ _('No modem here can send SMS.') ]);
		var f = this.form = {
			bus: E('select', { 'name': 'bus' }, modems.map(function(m) { return E('option', { 'value': m.bus }, [ common.modemTitle(m) ]); })),
			number: E('input', { 'type': 'text', 'name': 'number', 'placeholder': '+4915112345678', 'inputmode': 'tel' }),
			body: E('textarea', { 'name': 'body', 'rows': 4 })
		};
		this.outcome = E('div', { 'class': 'tm-outcome' });
		var write = common.canWrite();
		return E('div', { 'class': 'tm-form' }, [
			E('label', {}, [ _('Modem') ]), f.bus,
			E('label', {}, [ _('Number') ]), f.number,
			E('label', {}, [ _('Message') ]), f.body,
			E('div', { 'class': 'tm-actions' }, [
				E('button', { 'class': 'btn cbi-button cbi-button-action tm-send', 'disabled': write ? null : '',
					'click': ui.createHandlerFn(this, 'handleSend') }, [ _('Send') ])
			]),
			this.outcome
		]);
	},

	render: function(data) {
		common.addStyle();
		this.listNode = E('div', { 'class': 'tm-sms-list' }, [ this.renderList(data[1]) ]);
		return E('div', {}, [
			E('h2', {}, [ _('SMS') ]),
			E('p', { 'class': 'cbi-map-descr' }, [ _('Messages of all modems, newest first. Sending goes through the SMS gateway (smstools3).') ]),
			data[0].error ? common.notice(data[0].error, 'danger') : '',
			E('h3', {}, [ _('Messages') ]),
			E('div', { 'class': 'tm-actions' }, [
				E('button', { 'class': 'btn cbi-button', 'click': ui.createHandlerFn(this, 'reloadList') }, [ _('Refresh') ])
			]),
			this.listNode,
			E('h3', {}, [ _('Send a message') ]),
			this.renderForm(data[0])
		]);
	},

	handleSave: null,
	handleSaveApply: null,
	handleReset: null
});
