'use strict';
'require view';
'require dom';
'require ui';
'require tarn-modem.common as common';

/* The handler refuses longer commands ("The command too long"). */
var COMMAND_MAX = 256;

/* AT-capable nodes of a modem: its AT port first, then its other serial ports. */
function atPorts(info) {
	var ports = [];
	var add = function(p) { if (p && ports.indexOf(p) < 0) ports.push(String(p)); };
	add(info.at_port);
	add(info.data_port);
	(info.devices || []).forEach(function(d) {
		if (/\/(ttyUSB|ttyACM|mhi_DUN)/.test(d))
			add(d);
	});
	return ports;
}

return view.extend({
	load: function() {
		return common.settle(common.calls.getInfo());
	},

	modemOf: function(bus) {
		return this.modems.filter(function(m) { return m.bus == bus; })[0] || {};
	},

	fillPorts: function() {
		dom.content(this.port, atPorts(this.modemOf(this.bus.value)).map(function(p) {
			return E('option', { 'value': p }, [ p ]);
		}));
	},

	append: function(lines, cls) {
		this.output.appendChild(E('div', { 'class': cls || '' }, [ lines ]));
		this.output.scrollTop = this.output.scrollHeight;
	},

	handleSend: function(ev) {
		var command = this.command.value.trim(), bus = this.bus.value, port = this.port.value;
		if (!command || command.length > COMMAND_MAX || /[\x00-\x1f\x7f]/.test(command)) {
			this.command.classList.add('tm-invalid');
			this.hint.textContent = _('One command of at most %d characters, without control characters.').format(COMMAND_MAX);
			return Promise.resolve();
		}
		this.command.classList.remove('tm-invalid');
		this.hint.textContent = '';
		this.append('> ' + command + '   (' + port + ')', 'tm-sent');
		return common.withTimeout(common.limits.at, function() {
			return common.calls.sendAtCommand({ bus: bus, port: port, command: command });
		}).then(L.bind(function(res) {
			if (res && typeof(res.response) == 'string')
				this.append(res.response.replace(/\r/g, ''), 'tm-reply');
			else if (res && res.err_code != null)
				this.append(res.err_msg ? String(res.err_msg) : common.errCodeText(res.err_code), 'tm-error-text');
			else
				this.append(_('(no answer from the modem)'), 'tm-error-text');
			this.command.select();
		}, this), L.bind(function(err) {
			this.append(common.errorText(err), 'tm-error-text');
		}, this));
	},

	render: function(result) {
		common.addStyle();
		var head = [
			E('h2', {}, [ _('AT terminal') ]),
			E('p', { 'class': 'cbi-map-descr' }, [ _('Sends one AT command to a modem port and shows the reply as the modem sent it. Commands can change the modem\'s configuration: use with care.') ])
		];
		if (result.error)
			return E('div', {}, head.concat([ common.notice(result.error, 'danger') ]));
		this.modems = (result.data.modems || []);
		if (!this.modems.length)
			return E('div', {}, head.concat([ common.noModem() ]));
		var write = common.canWrite();
		this.bus = E('select', { 'name': 'bus' }, this.modems.map(function(m) {
			return E('option', { 'value': m.bus }, [ common.modemTitle(m) ]);
		}));
		this.port = E('select', { 'name': 'port' });
		this.command = E('input', { 'type': 'text', 'name': 'command', 'value': 'ATI', 'maxlength': COMMAND_MAX, 'disabled': write ? null : '',
			'keydown': L.bind(function(ev) { if (ev.key == 'Enter') this.sendButton.click(); }, this) });
		this.hint = E('div', { 'class': 'tm-error-text' });
		this.output = E('div', { 'class': 'tm-terminal', 'aria-live': 'polite' });
		this.sendButton = E('button', { 'class': 'btn cbi-button cbi-button-action tm-send', 'disabled': write ? null : '',
			'click': ui.createHandlerFn(this, 'handleSend') }, [ _('Send') ]);
		this.bus.addEventListener('change', L.bind(this.fillPorts, this));
		this.fillPorts();
		return E('div', {}, head.concat([
			write ? '' : common.notice(_('This login may only read: sending AT commands needs write access.'), 'warning'),
			E('div', { 'class': 'tm-form' }, [
				E('label', {}, [ _('Modem') ]), this.bus,
				E('label', {}, [ _('Port') ]), this.port,
				E('label', {}, [ _('Command') ]), this.command, this.hint,
				E('div', { 'class': 'tm-actions' }, [ this.sendButton ])
			]),
			this.output
		]));
	},

	handleSave: null,
	handleSaveApply: null,
	handleReset: null
});
