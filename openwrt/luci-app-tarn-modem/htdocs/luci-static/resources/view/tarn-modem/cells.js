'use strict';
'require view';
'require dom';
'require ui';
'require tarn-modem.common as common';

function withLevel(cell, key, unit) {
	if (typeof(cell[key]) != 'number')
		return '-';
	return E('span', { 'class': 'tm-nowrap' }, [ '%d %s'.format(cell[key], unit), cell[key + '_level'] != null ? common.levelBars(cell[key + '_level']) : '' ]);
}

function bandwidth(cell) {
	if (cell.ul_bandwidth == null && cell.dl_bandwidth == null)
		return '-';
	if (cell.ul_bandwidth == null || cell.ul_bandwidth == cell.dl_bandwidth)
		return String(cell.dl_bandwidth != null ? cell.dl_bandwidth : cell.ul_bandwidth);
	return _('UL %s / DL %s').format(cell.ul_bandwidth, cell.dl_bandwidth != null ? cell.dl_bandwidth : '-');
}

function cellsTable(cells) {
	if (!cells.length)
		return E('p', {}, [ _('The modem reports no cells.') ]);
	return common.table([
		_('Cell'), _('Mode'), _('Cell ID'), _('Band'), _('Bandwidth'), _('Channel'), 'RSRP', 'RSRQ', 'SINR', 'RSSI'
	], cells.map(function(c) {
		return [
			c.type == 'servingcell' ? _('Serving') : _('Neighbour'),
			c.mode != null ? String(c.mode) : '-',
			c.id != null ? String(c.id) : '-',
			c.band != null ? String(c.band) : '-',
			bandwidth(c),
			c.tx_channel != null ? String(c.tx_channel) : '-',
			withLevel(c, 'rsrp', 'dBm'), withLevel(c, 'rsrq', 'dB'), withLevel(c, 'sinr', 'dB'), withLevel(c, 'rssi', 'dBm')
		];
	}), 'tm-cells');
}

/* Carrier aggregation and dual connectivity as the status document tells them. */
function aggregation(st, cells) {
	var signal = st && st.simcard && st.simcard.signal;
	var serving = cells.filter(function(c) { return c.type == 'servingcell'; }).length;
	if (signal && signal.mode == 41)
		return _('Carrier aggregation: active (LTE-A)');
	if (signal && signal.mode == 51 || serving > 1)
		return _('Dual connectivity: LTE anchor with 5G NR (NSA)');
	return _('Carrier aggregation: not active');
}

/* The stored lock of the SIM in use: "slot" on single-SIM boards, "slot1"/"slot2" else. */
function lockSlot(towerDoc, st) {
	if (towerDoc && (towerDoc.slot1 || towerDoc.slot2)) {
		var n = st && st.current_sim == '2' ? 2 : 1;
		return { slot: n, lock: towerDoc['slot' + n] || {} };
	}
	return { slot: 0, lock: (towerDoc && towerDoc.slot) || {} };
}

return view.extend({
	load: function() {
		return Promise.all([
			common.settle(common.calls.getInfo()),
			common.settle(common.calls.getStatus()),
			common.settle(common.calls.getCellTower())
		]).then(function(r) {
			var modems = (r[0].data && r[0].data.modems) || [];
			return Promise.all(modems.map(function(m) {
				return common.settle(common.calls.getCellsInfo({ bus: m.bus }));
			})).then(function(cells) {
				return { info: r[0], status: r[1], tower: r[2], cells: cells };
			});
		});
	},

	statusOf: function(bus) {
		return ((this.status.data && this.status.data.modems) || []).filter(function(m) { return m.bus == bus; })[0];
	},

	renderCells: function(result, bus) {
		if (result.error)
			return common.notice(result.error, 'danger');
		if (result.data.err_code != null)
			return common.notice(common.errCodeText(result.data.err_code), 'warning');
		var cells = Array.isArray(result.data.cells) ? result.data.cells : [];
		return E('div', {}, [ E('p', { 'class': 'tm-ca' }, [ aggregation(this.statusOf(bus), cells) ]), cellsTable(cells) ]);
	},

	handleRefresh: function(bus, ev) {
		var area = this.cellAreas[bus];
		return common.settle(common.calls.getCellsInfo({ bus: bus })).then(L.bind(function(r) {
			dom.content(area, this.renderCells(r, bus));
		}, this));
	},

	handleScan: function(bus, ev) {
		var area = this.scanAreas[bus];
		var prog = common.progress(_('Scanning for cells. The modem may need up to 3 minutes; the web server ends a call after 60 s.'), common.limits.scan);
		dom.content(area, prog.node);
		var call = common.withTimeout(common.limits.scan, function() {
			return common.calls.scanCellTower({ bus: bus });
		});
		return call.then(L.bind(function(res) {
			prog.stop();
			if (res && Array.isArray(res.towers))
				dom.content(area, this.renderTowers(bus, res.towers));
			else if (res && res.err_code != null)
				dom.content(area, common.notice(common.errCodeText(res.err_code), 'danger'));
			else
				dom.content(area, common.notice(_('The scan failed: the modem gave no result.'), 'danger'));
		}, this), function(err) {
			prog.stop();
			dom.content(area, common.notice(common.errorText(err), 'danger'));
		});
	},

	renderTowers: function(bus, towers) {
		if (!towers.length)
			return E('p', {}, [ _('The scan found no cells.') ]);
		var write = common.canWrite();
		return common.table([
			_('Technology'), _('MCC-MNC'), _('Channel'), 'PCI', _('Band'), 'RSRP', 'RSRQ', _('Strength'), _('Cell ID'), 'TAC', ''
		], towers.map(function(t) {
			var lockable = t.network_type == 'LTE' || t.network_type == 'NR5G';
			return [
				t.network_type != null ? String(t.network_type) : '-',
				t.mcc != null ? t.mcc + '-' + t.mnc : '-',
				t.freq != null ? String(t.freq) : '-',
				t.pci != null ? String(t.pci) : '-',
				t.band != null ? String(t.band) : '-',
				t.rsrp != null ? E('span', { 'class': 'tm-nowrap' }, [ t.rsrp + ' dBm' ]) : '-',
				t.rsrq != null ? E('span', { 'class': 'tm-nowrap' }, [ t.rsrq + ' dB' ]) : '-',
				common.levelBars(t.strength),
				t.cellid != null ? String(t.cellid) : '-',
				t.tac != null ? String(t.tac) : '-',
				lockable ? E('button', {
					'class': 'btn cbi-button cbi-button-action',
					'disabled': write ? null : '',
					'click': ui.createHandlerFn(this, 'handleLock', bus, t)
				}, [ _('Lock') ]) : ''
			];
		}, this), 'tm-towers');
	},

	/* Runs one lock or unlock call in the open dialog, then reports and re-reads the lock. */
	runLock: function(bus, args, doneText) {
		var prog = common.progress(_('Waiting for the modem; the interface restarts afterwards.'), common.limits.lock);
		var modal = document.querySelector('.modal');
		if (modal)
			modal.appendChild(prog.node);
		return common.withTimeout(common.limits.lock, function() {
			return common.calls.setCellTower(args);
		}).then(function(res) {
			prog.stop();
			ui.hideModal();
			if (res && res.err_code != null)
				common.notifyError(res.err_msg ? String(res.err_msg) : common.errCodeText(res.err_code));
			else
				ui.addNotification(null, E('p', {}, [ doneText ]), 'info');
		}, function(err) {
			prog.stop();
			ui.hideModal();
			common.notifyError(common.errorText(err));
		}).then(L.bind(this.reloadLock, this, bus));
	},

	handleLock: function(bus, tower, ev) {
		var slot = lockSlot(this.towerDoc, this.statusOf(bus)).slot;
		var args = Object.assign({}, tower, { bus: bus, lock: true, slot: slot || undefined });
		delete args.strength;
		return common.confirm(_('Lock to this cell?'),
			_('The modem will use only cell %s (PCI %s, channel %s). The connection drops while the modem re-attaches and the interface restarts; if the cell becomes unreachable the modem stays offline until you unlock it.').format(
				tower.cellid != null ? tower.cellid : '-', tower.pci, tower.freq),
			_('Lock'), L.bind(this.runLock, this, bus, args, _('The modem is locked to the cell.')));
	},

	handleUnlock: function(bus, slot, ev) {
		return common.confirm(_('Remove the cell lock?'),
			_('The modem may choose any cell again. The connection drops while the interface restarts.'),
			_('Unlock'), L.bind(this.runLock, this, bus, { bus: bus, lock: false, slot: slot || undefined }, _('The cell lock is removed.')));
	},

	reloadLock: function(bus) {
		return common.settle(common.calls.getCellTower()).then(L.bind(function(r) {
			this.towerDoc = r.data || {};
			this.towerError = r.error;
			Object.keys(this.lockAreas).forEach(function(b) {
				dom.content(this.lockAreas[b], this.renderLock(b));
			}, this);
		}, this));
	},

	renderLock: function(bus) {
		if (this.towerError)
			return common.notice(this.towerError, 'danger');
		var s = lockSlot(this.towerDoc, this.statusOf(bus)), lock = s.lock;
		if (!lock.network_type && lock.pci == null)
			return E('p', { 'class': 'tm-lock-state' }, [ _('Not locked to a cell.') ]);
		return E('div', {}, [
			common.kvTable([
				[ _('Locked to'), String(lock.network_type || '-'), 'lock-type' ],
				[ 'PCI', lock.pci, 'lock-pci' ],
				[ _('Channel'), lock.freq, 'lock-freq' ],
				lock.band != null ? [ _('Band'), lock.band, 'lock-band' ] : null,
				[ _('Cell ID'), lock.cellid, 'lock-cellid' ],
				[ 'TAC', lock.tac, 'lock-tac' ]
			]),
			E('button', {
				'class': 'btn cbi-button cbi-button-negative',
				'disabled': common.canWrite() ? null : '',
				'click': ui.createHandlerFn(this, 'handleUnlock', bus, s.slot)
			}, [ _('Unlock') ])
		]);
	},

	render: function(data) {
		common.addStyle();
		this.status = data.status;
		this.towerDoc = data.tower.data || {};
		this.towerError = data.tower.error;
		this.cellAreas = {};
		this.scanAreas = {};
		this.lockAreas = {};
		var head = [ E('h2', {}, [ _('Cells') ]), E('p', { 'class': 'cbi-map-descr' }, [ _('Serving and neighbour cells, a scan of the cells in reach, and locking the modem to one of them.') ]) ];
		if (data.info.error)
			return E('div', {}, head.concat([ common.notice(data.info.error, 'danger') ]));
		var modems = data.info.data.modems || [];
		if (!modems.length)
			return E('div', {}, head.concat([ common.noModem() ]));

		return E('div', {}, head.concat([ E('div', { 'class': 'tm-cards' }, modems.map(function(info, i) {
			var bus = info.bus;
			this.cellAreas[bus] = E('div', { 'class': 'tm-cell-area' }, [ this.renderCells(data.cells[i], bus) ]);
			var parts = [
				E('h3', {}, [ common.modemTitle(info) ]),
				this.cellAreas[bus],
				E('div', { 'class': 'tm-actions' }, [
					E('button', { 'class': 'btn cbi-button', 'click': ui.createHandlerFn(this, 'handleRefresh', bus) }, [ _('Refresh') ])
				])
			];
			if (info.lock_tower_support) {
				this.scanAreas[bus] = E('div', { 'class': 'tm-scan-area' });
				this.lockAreas[bus] = E('div', { 'class': 'tm-lock-area' }, [ this.renderLock(bus) ]);
				parts.push(E('h4', {}, [ _('Cell lock') ]), this.lockAreas[bus],
					E('h4', {}, [ _('Scan') ]),
					E('div', { 'class': 'tm-actions' }, [
						E('button', {
							'class': 'btn cbi-button cbi-button-action tm-scan',
							'disabled': common.canWrite() ? null : '',
							'click': ui.createHandlerFn(this, 'handleScan', bus)
						}, [ _('Scan for cells') ])
					]),
					this.scanAreas[bus]);
			}
			return E('div', { 'class': 'tm-card tm-wide', 'data-bus': bus }, parts);
		}, this)) ]));
	},

	handleSave: null,
	handleSaveApply: null,
	handleReset: null
});
