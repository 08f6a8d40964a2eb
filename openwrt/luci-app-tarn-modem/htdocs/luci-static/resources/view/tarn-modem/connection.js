'use strict';
'require view';
'require dom';
'require ui';
'require tarn-modem.common as common';

/*
 * Checks made before any call. Texts that end up inside AT commands (AT+CGDCONT, AT+QICSGP)
 * or UCI options must not carry quotes or control characters; the lengths are those the
 * handlers keep.
 */
var validators = {
	text63: function(v) {
		if (/["'\\]|[\x00-\x1f\x7f]/.test(v))
			return _('No quotes, backslashes or control characters.');
		if (v.length > 63)
			return _('At most 63 characters.');
		return true;
	},
	apn: function(v) {
		var r = validators.text63(v);
		if (r !== true)
			return r;
		return /^[A-Za-z0-9.\-_]*$/.test(v) ? true : _('An APN holds letters, digits, dots, dashes and underscores.');
	},
	ttl: function(v) {
		return v === '' || (/^[0-9]{1,3}$/.test(v) && +v <= 255) ? true : _('A whole number from 0 to 255 (0 or empty: not forced).');
	},
	mtu: function(v) {
		return v === '' || (/^[0-9]{2,4}$/.test(v) && +v >= 68 && +v <= 1500) ? true : _('A whole number from 68 to 1500, or empty.');
	},
	pin: function(v) {
		return v === '' || /^[0-9]{4,8}$/.test(v) ? true : _('4 to 8 digits, or empty.');
	},
	description: function(v) {
		if (/[\x00-\x1f\x7f]/.test(v))
			return _('No control characters.');
		return v.length <= 127 ? true : _('At most 127 characters.');
	},
	/* Profile ids are UCI section names. */
	uciname: function(v) {
		return v === '' || /^[A-Za-z0-9_]{1,63}$/.test(v) ? true : _('Letters, digits and underscores only.');
	},
	interval: function(v) {
		return /^[0-9]{1,6}$/.test(v) && +v >= 10 ? true : _('A whole number of seconds, at least 10.');
	},
	hour: function(v) { return /^[0-9]{1,2}$/.test(v) && +v <= 23 ? true : _('0 to 23.'); },
	minute: function(v) { return /^[0-9]{1,2}$/.test(v) && +v <= 59 ? true : _('0 to 59.'); }
};

var authTypes = [ [ 'NONE', _('None') ], [ 'PAP', 'PAP' ], [ 'CHAP', 'CHAP' ], [ 'PAP/CHAP', 'PAP/CHAP' ] ];

function field(label, input, help) {
	var error = E('div', { 'class': 'tm-error-text tm-field-error' });
	input.tmError = error;
	return E('div', { 'class': 'tm-field' }, [ E('label', {}, [ label ]), input, help ? E('div', { 'class': 'cbi-value-description' }, [ help ]) : '', error ]);
}

function textInput(name, value, type) {
	return E('input', { 'type': type || 'text', 'name': name, 'value': value != null ? String(value) : '' });
}

function select(name, options, value) {
	return E('select', { 'name': name }, options.map(function(o) {
		return E('option', { 'value': o[0], 'selected': String(o[0]) == String(value) ? '' : null }, [ o[1] ]);
	}));
}

function checkbox(name, checked) {
	return E('input', { 'type': 'checkbox', 'name': name, 'checked': checked ? '' : null });
}

/* Marks each failing input; true when all pass. */
function check(pairs) {
	var ok = true;
	pairs.forEach(function(p) {
		var input = p[0], result = p[1](input.value.trim());
		input.classList.toggle('tm-invalid', result !== true);
		if (input.tmError)
			input.tmError.textContent = result === true ? '' : result;
		ok = ok && result === true;
	});
	return ok;
}

function reportResult(res, okText) {
	if (res && res.err_code != null)
		common.notifyError(common.errCodeText(res.err_code));
	else
		ui.addNotification(null, E('p', {}, [ okText ]), 'info');
}

return view.extend({
	load: function() {
		return Promise.all([ common.settle(common.calls.getInfo()), common.settle(common.calls.getStatus()) ]);
	},

	loadBus: function(bus, dual) {
		return Promise.all([
			common.settle(common.calls.getConfig({ bus: bus })),
			common.settle(common.calls.getProfileList({ bus: bus })),
			dual ? common.settle(common.calls.getSlotConfig({ bus: bus })) : null
		]);
	},

	statusOf: function(bus) {
		return ((this.status.data && this.status.data.modems) || []).filter(function(m) { return m.bus == bus; })[0] || {};
	},

	infoOf: function(bus) {
		return ((this.info.data && this.info.data.modems) || []).filter(function(m) { return m.bus == bus; })[0] || { bus: bus };
	},

	/* "switch_status" is only reported for a dual-SIM board and a model that reads its slot. */
	isDual: function(bus) {
		return this.statusOf(bus).switch_status != null;
	},

	/* The settings object of the form, as set_connect takes it. */
	formSettings: function() {
		var f = this.form, bands = {};
		Object.keys(f.bands).forEach(function(tech) {
			bands[tech] = f.bands[tech].filter(function(cb) { return cb.checked; }).map(function(cb) { return +cb.value; });
		});
		var s = {
			protocol: f.protocol.value,
			apn: f.apn.value.trim(),
			username: f.username.value.trim(),
			password: f.password.value,
			auth: f.auth.value,
			pin_code: f.pin_code.value.trim(),
			mtu: f.mtu.value.trim(),
			roaming: f.roaming.checked,
			ttl: +f.ttl.value || 0,
			ttl_ipv6: +f.ttl_ipv6.value || 0,
			band_enable: f.band_enable.checked,
			description: f.description.value.trim()
		};
		if (s.band_enable) {
			s.band_list = bands;
			s.band_filter_mode = +f.band_filter_mode.value;
		}
		if (f.id.value.trim())
			s.id = f.id.value.trim();
		if (this.config && this.config.device)
			s.device = this.config.device;
		Object.keys(s).forEach(function(k) { if (s[k] === '') delete s[k]; });
		return s;
	},

	validForm: function() {
		var f = this.form;
		return check([
			[ f.apn, validators.apn ], [ f.username, validators.text63 ], [ f.password, validators.text63 ],
			[ f.pin_code, validators.pin ], [ f.mtu, validators.mtu ], [ f.ttl, validators.ttl ],
			[ f.ttl_ipv6, validators.ttl ], [ f.description, validators.description ], [ f.id, validators.uciname ]
		]);
	},

	handleApply: function(mode, ev) {
		if (!this.validForm())
			return Promise.resolve();
		var settings = this.formSettings(), bus = this.bus;
		if (mode == 1 && !settings.description) {
			this.form.description.classList.add('tm-invalid');
			this.form.description.tmError.textContent = _('A profile needs a description.');
			return Promise.resolve();
		}
		if (mode == 0 && settings.description)
			mode = 2;
		return common.withTimeout(common.limits.connect, function() {
			return common.calls.setConnect({ bus: bus, mode: mode, config: settings });
		}).then(L.bind(function(res) {
			reportResult(res, mode == 1 ? _('The profile is saved.') : _('The settings are saved; the interface reconnects.'));
			return this.showBus(bus);
		}, this), function(err) { common.notifyError(common.errorText(err)); });
	},

	handleAuto: function(ev) {
		return common.calls.setAutoConnect({ bus: this.bus }).then(function(res) {
			reportResult(res, _('The automatic APN search runs in the background; watch the Overview page.'));
		}, function(err) { common.notifyError(common.errorText(err)); });
	},

	handleDisconnect: function(ev) {
		var bus = this.bus;
		return common.confirm(_('Disconnect?'), _('The modem\'s interface is disabled and running connection attempts stop.'), _('Disconnect'), function() {
			return common.calls.disconnect({ bus: bus }).then(function(res) {
				ui.hideModal();
				reportResult(res, _('Disconnected.'));
			}, function(err) {
				ui.hideModal();
				common.notifyError(common.errorText(err));
			});
		});
	},

	handleEditProfile: function(profile, ev) {
		this.fillForm(profile);
		this.form.apn.scrollIntoView && this.form.apn.scrollIntoView();
	},

	handleRemoveProfile: function(id, ev) {
		return common.calls.removeProfile({ id: id }).then(L.bind(function(res) {
			reportResult(res, _('The profile is deleted.'));
			return this.showBus(this.bus);
		}, this), function(err) { common.notifyError(common.errorText(err)); });
	},

	fillForm: function(c) {
		var f = this.form;
		[ 'apn', 'username', 'password', 'pin_code', 'mtu', 'description', 'id' ].forEach(function(k) {
			f[k].value = c[k] != null ? String(c[k]) : '';
		});
		f.ttl.value = c.ttl ? String(c.ttl) : '';
		f.ttl_ipv6.value = c.ttl_ipv6 ? String(c.ttl_ipv6) : '';
		if (c.protocol)
			f.protocol.value = String(c.protocol);
		f.auth.value = c.auth ? String(c.auth) : 'NONE';
		f.roaming.checked = c.roaming !== false;
		f.band_enable.checked = !!c.band_enable;
		f.band_filter_mode.value = c.band_filter_mode == 1 ? '1' : '0';
		var list = (c.band_list && typeof(c.band_list) == 'object') ? c.band_list : {};
		Object.keys(f.bands).forEach(function(tech) {
			var chosen = Array.isArray(list[tech]) ? list[tech] : [];
			f.bands[tech].forEach(function(cb) { cb.checked = chosen.indexOf(+cb.value) >= 0; });
		});
	},

	renderForm: function(info, config) {
		var protocols = (info.protocols || []).slice();
		if (config.protocol && protocols.indexOf(config.protocol) < 0)
			protocols.push(config.protocol);
		var write = common.canWrite();
		var f = this.form = {
			protocol: select('protocol', protocols.map(function(p) { return [ p, p ]; }), config.protocol),
			apn: textInput('apn'), username: textInput('username'), password: textInput('password', null, 'password'),
			auth: select('auth', authTypes, 'NONE'), pin_code: textInput('pin_code'), mtu: textInput('mtu'),
			roaming: checkbox('roaming'), ttl: textInput('ttl'), ttl_ipv6: textInput('ttl_ipv6'),
			band_enable: checkbox('band_enable'),
			band_filter_mode: select('band_filter_mode', [ [ '0', _('Use only the selected bands') ], [ '1', _('Use all bands except the selected ones') ] ], '0'),
			description: textInput('description'), id: textInput('id'), bands: {}
		};
		var bandInfo = (config.band_info && typeof(config.band_info) == 'object') ? config.band_info : {};
		var bandBoxes = Object.keys(bandInfo).map(function(tech) {
			f.bands[tech] = (Array.isArray(bandInfo[tech]) ? bandInfo[tech] : []).map(function(b) {
				return E('input', { 'type': 'checkbox', 'value': String(b), 'data-tech': tech });
			});
			return E('div', {}, [ E('strong', {}, [ tech ]), E('div', { 'class': 'tm-bands' }, f.bands[tech].map(function(cb) {
				return E('label', {}, [ cb, ' ', cb.value ]);
			})) ]);
		});
		this.fillForm(config);

		return E('div', { 'class': 'tm-form tm-connection' }, [
			field(_('Protocol'), f.protocol),
			field(_('APN'), f.apn, _('Empty: the network chooses.')),
			field(_('Authentication'), f.auth),
			field(_('Username'), f.username),
			field(_('Password'), f.password),
			field(_('SIM PIN'), f.pin_code),
			field(_('MTU'), f.mtu),
			E('label', {}, [ f.roaming, ' ', _('Allow roaming') ]),
			field(_('TTL'), f.ttl, _('Forces the IPv4 TTL of outgoing packets; 0 or empty leaves it.')),
			field(_('IPv6 hop limit'), f.ttl_ipv6),
			E('label', {}, [ f.band_enable, ' ', _('Band filter') ]),
			field(_('Band filter mode'), f.band_filter_mode),
			E('div', { 'class': 'tm-band-list' }, bandBoxes),
			field(_('Profile description'), f.description, _('Given: the settings are also saved as an APN profile.')),
			field(_('Profile id'), f.id, _('Empty for a new profile; the id of a stored profile updates it.')),
			E('div', { 'class': 'tm-actions' }, [
				E('button', { 'class': 'btn cbi-button cbi-button-apply tm-apply', 'disabled': write ? null : '', 'click': ui.createHandlerFn(this, 'handleApply', 0) }, [ _('Save and connect') ]),
				E('button', { 'class': 'btn cbi-button cbi-button-save tm-save-profile', 'disabled': write ? null : '', 'click': ui.createHandlerFn(this, 'handleApply', 1) }, [ _('Save as profile only') ]),
				E('button', { 'class': 'btn cbi-button tm-auto', 'disabled': write ? null : '', 'click': ui.createHandlerFn(this, 'handleAuto') }, [ _('Find the APN automatically') ]),
				E('button', { 'class': 'btn cbi-button-negative tm-disconnect', 'disabled': write ? null : '', 'click': ui.createHandlerFn(this, 'handleDisconnect') }, [ _('Disconnect') ])
			])
		]);
	},

	renderProfiles: function(list) {
		var profiles = (list.data && Array.isArray(list.data.profiles)) ? list.data.profiles : [];
		if (list.error)
			return common.notice(list.error, 'danger');
		if (!profiles.length)
			return E('p', { 'class': 'tm-no-profiles' }, [ _('No APN profiles stored.') ]);
		var write = common.canWrite();
		return common.table([ _('Description'), _('APN'), _('Protocol'), _('Id'), '' ], profiles.map(function(p) {
			return [
				p.description != null ? String(p.description) : '-', p.apn != null ? String(p.apn) : '-',
				p.protocol != null ? String(p.protocol) : '-', String(p.id),
				E('span', {}, [
					E('button', { 'class': 'btn cbi-button tm-edit', 'click': ui.createHandlerFn(this, 'handleEditProfile', p) }, [ _('Edit') ]), ' ',
					E('button', { 'class': 'btn cbi-button-negative tm-remove-profile', 'disabled': write ? null : '', 'click': ui.createHandlerFn(this, 'handleRemoveProfile', p.id) }, [ _('Delete') ])
				])
			];
		}, this), 'tm-profiles');
	},

	handleSwitchSim: function(ev) {
		var bus = this.bus, sim = this.slotForm.current.value;
		return common.calls.setSlotConfig({ bus: bus, enable_switch: false, current_sim: sim }).then(L.bind(function(res) {
			reportResult(res, _('Switching to SIM %s; the connection drops meanwhile.').format(sim));
			return this.showBus(bus);
		}, this), function(err) { common.notifyError(common.errorText(err)); });
	},

	handleSlotSave: function(ev) {
		var s = this.slotForm, bus = this.bus;
		var checks = [ [ s.interval, validators.interval ] ];
		if (s.timing.checked)
			checks.push([ s.hour, validators.hour ], [ s.min, validators.minute ]);
		if (!check(checks))
			return Promise.resolve();
		var args = {
			bus: bus, enable_switch: s.enable.checked, main_sim: s.main.value,
			failover_interval: s.interval.value.trim(), enable_timing: s.timing.checked,
			hour: ('0' + (+s.hour.value)).slice(-2), min: ('0' + (+s.min.value)).slice(-2),
			sim1_profile: s.sim1_profile.value || undefined, sim2_profile: s.sim2_profile.value || undefined
		};
		/* A SIM's stored settings go back unchanged; without any, the program searches the
		 * APN itself for the SIM in use. */
		[ 'sim1_config', 'sim2_config' ].forEach(function(k) {
			var c = this.slotDoc[k];
			if (c && (c.apn || c.protocol))
				args[k] = c;
		}, this);
		return common.withTimeout(common.limits.connect, function() {
			return common.calls.setSlotConfig(args);
		}).then(L.bind(function(res) {
			reportResult(res, _('The SIM settings are saved.'));
			return this.showBus(bus);
		}, this), function(err) { common.notifyError(common.errorText(err)); });
	},

	renderSlot: function(r, profiles) {
		if (!r)
			return '';
		if (r.error)
			return common.notice(r.error, 'danger');
		var d = this.slotDoc = r.data, write = common.canWrite();
		var profileOptions = [ [ '', _('none') ] ].concat(profiles.map(function(p) { return [ p.id, p.description || p.id ]; }));
		var s = this.slotForm = {
			current: select('current_sim', [ [ '1', _('SIM 1') ], [ '2', _('SIM 2') ] ], d.current_sim || '1'),
			enable: checkbox('enable_switch', d.enable_switch),
			main: select('main_sim', [ [ '1', _('SIM 1') ], [ '2', _('SIM 2') ] ], d.main_sim || '1'),
			interval: textInput('failover_interval', d.failover_interval || '300'),
			timing: checkbox('enable_timing', d.enable_timing),
			hour: textInput('hour', d.hour || '03'), min: textInput('min', d.min || '00'),
			sim1_profile: select('sim1_profile', profileOptions, d.sim1_profile || ''),
			sim2_profile: select('sim2_profile', profileOptions, d.sim2_profile || '')
		};
		var simInfo = function(n) {
			var i = d['sim' + n];
			return i ? [ i.carrier, i.phone_number, i.iccid ].filter(function(x) { return x; }).join(', ') : '';
		};
		return E('div', { 'class': 'tm-form tm-slot' }, [
			common.kvTable([
				[ _('SIM in use'), d.current_sim ? _('SIM %s').format(d.current_sim) : _('unknown'), 'current-sim' ],
				[ _('SIM 1'), simInfo(1), 'sim1' ], [ _('SIM 2'), simInfo(2), 'sim2' ]
			]),
			field(_('Use SIM'), s.current),
			E('div', { 'class': 'tm-actions' }, [
				E('button', { 'class': 'btn cbi-button cbi-button-action tm-switch-sim', 'disabled': write ? null : '', 'click': ui.createHandlerFn(this, 'handleSwitchSim') }, [ _('Switch now') ])
			]),
			E('label', {}, [ s.enable, ' ', _('Switch automatically when the connection fails') ]),
			field(_('Main SIM'), s.main),
			field(_('Failover interval (s)'), s.interval),
			E('label', {}, [ s.timing, ' ', _('Switch back at a fixed time') ]),
			field(_('Hour'), s.hour), field(_('Minute'), s.min),
			field(_('Profile of SIM 1'), s.sim1_profile), field(_('Profile of SIM 2'), s.sim2_profile),
			E('div', { 'class': 'tm-actions' }, [
				E('button', { 'class': 'btn cbi-button cbi-button-save tm-slot-save', 'disabled': write ? null : '', 'click': ui.createHandlerFn(this, 'handleSlotSave') }, [ _('Save SIM settings') ])
			])
		]);
	},

	showBus: function(bus) {
		this.bus = bus;
		var dual = this.isDual(bus);
		dom.content(this.busNode, E('div', { 'class': 'spinning' }, [ _('Loading…') ]));
		return this.loadBus(bus, dual).then(L.bind(function(r) {
			var parts = [];
			if (r[0].error)
				parts.push(common.notice(r[0].error, 'danger'));
			this.config = r[0].data || {};
			var profiles = (r[1].data && Array.isArray(r[1].data.profiles)) ? r[1].data.profiles : [];
			parts.push(E('h3', {}, [ _('Interface') ]), this.renderForm(this.infoOf(bus), this.config));
			parts.push(E('h3', {}, [ _('APN profiles') ]), this.renderProfiles(r[1]));
			if (dual)
				parts.push(E('h3', {}, [ _('Dual SIM') ]), this.renderSlot(r[2], profiles));
			dom.content(this.busNode, E('div', { 'data-bus': bus }, parts));
		}, this));
	},

	render: function(data) {
		common.addStyle();
		this.info = data[0];
		this.status = data[1];
		var head = [ E('h2', {}, [ _('Connection') ]), E('p', { 'class': 'cbi-map-descr' }, [ _('The interface settings of a modem, APN profiles and the SIM slots.') ]) ];
		if (this.info.error)
			return E('div', {}, head.concat([ common.notice(this.info.error, 'danger') ]));
		var modems = this.info.data.modems || [];
		if (!modems.length)
			return E('div', {}, head.concat([ common.noModem() ]));
		this.busNode = E('div', { 'class': 'tm-bus' });
		var chooser = select('modem', modems.map(function(m) { return [ m.bus, common.modemTitle(m) ]; }), modems[0].bus);
		chooser.addEventListener('change', L.bind(function() { this.showBus(chooser.value); }, this));
		this.chooser = chooser;
		return this.showBus(modems[0].bus).then(L.bind(function() {
			return E('div', {}, head.concat([ E('div', { 'class': 'tm-form' }, [ field(_('Modem'), chooser) ]), this.busNode ]));
		}, this));
	},

	handleSave: null,
	handleSaveApply: null,
	handleReset: null
});
