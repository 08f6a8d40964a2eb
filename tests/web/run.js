'use strict';
/*
 * Browser tests of the LuCI app: each page rendered by headless Chromium in the harness page
 * (LuCI stand-in), talking through the ubus stand-in (server.js) to the real tarn_modem_rpc on
 * sandbox roots with the simulated EC25 (USB 1-1.2) and RM520N (PCIe 0000:01:00.0, the
 * built-in modem).
 *
 *   node tests/web/run.js --build <build dir> [--shots <dir>] [--only <scenario>]
 *
 * Screenshots (1280x800 and 390x844) go to <build dir>/web-screenshots unless --shots names
 * another directory; they are for looking at, not compared.
 */
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const { TestServer, granted } = require('./server');
const { Browser } = require('./browser');
const pot = require('./pot');

const SRC = path.resolve(__dirname, '../..');
const APP = path.join(SRC, 'openwrt/luci-app-tarn-modem');
const argv = process.argv.slice(2);
const opt = name => { const i = argv.indexOf(name); return i >= 0 ? argv[i + 1] : null; };
const BUILD = path.resolve(opt('--build') || path.join(SRC, 'build'));
const SHOTS = path.resolve(opt('--shots') || path.join(BUILD, 'web-screenshots'));
const ONLY = opt('--only');
const ACL = JSON.parse(fs.readFileSync(path.join(APP, 'root/usr/share/rpcd/acl.d/luci-app-tarn-modem.json'), 'utf8'));
const EC25 = '1-1.2', RM520N = '0000:01:00.0';
const ADMIN = [ [ '*', 'read' ], [ '*', 'write' ] ], READER = [ [ '*', 'read' ] ];
const SIZES = [ [ 1280, 800 ], [ 390, 844 ] ];

const sleep = ms => new Promise(r => setTimeout(r, ms));

/*
 * A cross build's programs run under the emulator ctest passes in (e.g. "qemu-s390x -cpu z900"):
 * the host has no binfmt_misc to start them by path. [file, args] of one built program's run.
 */
const EMULATOR = (process.env.TARN_TEST_EMULATOR || '').split(/\s+/).filter(Boolean);
function builtCommand(program, args) {
	const command = EMULATOR.concat([ path.join(BUILD, program) ], args || []);
	return [ command[0], command.slice(1) ];
}

/*
 * As root the whole run (server, plugin calls, browser) moves into fresh network and mount
 * namespaces with the EC25's network device wwan0 (a veth end) holding an address and a
 * default route, so the Overview shows a connected interface from real kernel data. Without
 * root it runs as it is and the interface shows as down.
 */
const IN_NETNS = argv.includes('--in-netns');
function reexecInNetns() {
	if (IN_NETNS || process.getuid() != 0 || process.env.TARN_WEB_NO_NETNS)
		return false;
	const probe = require('child_process').spawnSync('unshare', [ '--net', '--mount', 'true' ], { stdio: 'ignore' });
	if (probe.status !== 0)
		return false;
	const setup = 'set -e; mount -t sysfs sysfs /sys; ip link set lo up; ' +
		'ip link add wwan0 type veth peer name wwan0-peer; ip addr add 10.64.0.2/24 dev wwan0; ' +
		'ip link set wwan0-peer up; ip link set wwan0 up; ip route add default via 10.64.0.1 dev wwan0 onlink; ' +
		'exec "$0" "$@"';
	const child = require('child_process').spawnSync('unshare', [ '--net', '--mount', 'sh', '-c', setup,
		process.execPath, __filename ].concat(argv, [ '--in-netns' ]), { stdio: 'inherit' });
	process.exit(child.status === null ? 1 : child.status);
}

function assert(cond, message) {
	if (!cond)
		throw new Error(message);
}

function assertEq(actual, expected, what) {
	const a = JSON.stringify(actual), e = JSON.stringify(expected);
	if (a !== e)
		throw new Error(what + ': expected ' + e + ', got ' + a);
}

/* --- sandbox roots ------------------------------------------------------------------------- */
const cleanups = [];

function makeRoot(args) {
	const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-web-root-'));
	execFileSync(path.join(SRC, 'tools/make-sandbox'), [ root ].concat(args), { stdio: 'ignore' });
	if (!process.env.TARN_KEEP_SANDBOX)
		cleanups.push(() => fs.rmSync(root, { recursive: true, force: true }));
	return root;
}

function write(root, routerPath, text) {
	const p = path.join(root, routerPath);
	fs.mkdirSync(path.dirname(p), { recursive: true });
	fs.writeFileSync(p, text);
}

function read(root, routerPath) {
	try {
		return fs.readFileSync(path.join(root, routerPath), 'utf8');
	}
	catch (e) {
		return '';
	}
}

/* tarn-modem-sim with the given [profile, link] pairs; resolves once it printed "ready". */
function startSim(root, modems) {
	const args = [ '--root', root, '--log', path.join(root, 'tmp/sim-commands.log') ];
	for (const [profile, link] of modems)
		args.push('--modem', profile, '--link', link);
	const [ file, words ] = builtCommand('tools/tarn-modem-sim', args);
	const sim = spawn(file, words, { stdio: [ 'ignore', 'pipe', 'inherit' ] });
	cleanups.unshift(() => { if (sim.exitCode === null) sim.kill('SIGTERM'); });
	return new Promise((resolve, reject) => {
		let out = '';
		const timer = setTimeout(() => reject(new Error('simulator did not start: ' + out)), 20000);
		sim.stdout.on('data', d => {
			out += d;
			if (/^ready$/m.test(out)) {
				clearTimeout(timer);
				resolve(sim);
			}
		});
		sim.on('exit', code => reject(new Error('simulator exited with ' + code + ': ' + out)));
	});
}

const SCAN_REPLY = '\r\n+QSCAN: "LTE",262,01,6300,261,-94,-9,-55,-12,2A44C0D,A4E3\r\n' +
	'\r\n+QSCAN: "NR5G",262,01,627264,501,-86,-11,-40,1,1A2B3C4D5,3F1,12,78\r\n\r\nOK\r\n';

/* The main board: EC25 on USB and the built-in RM520N on PCIe, two SIM slots, messages in the
 * spool, the EC25's interface configured. */
async function mainBoard() {
	const root = makeRoot([ '--modem', 'ec25', '--modem', 'rm520n-pcie', '--build-in-modem', RM520N, '--sim', 'dual' ]);
	fs.appendFileSync(path.join(root, 'etc/config/tarnmodem'), "\toption usbnode '" + EC25 + ',' + RM520N + "'\n");
	execFileSync(path.join(SRC, 'scripts/demo-setup-network.sh'), [ root ], { stdio: 'ignore' });
	/* scan and lock go through the board's AT service (the fake ubus), not the tty */
	write(root, '/etc/fake-ubus/AT.get_result.json', JSON.stringify({ data: SCAN_REPLY }));
	write(root, '/etc/spool/sms/incoming/' + EC25 + '/GMS1.a1b2c3',
		'From: 4915199999999\nFrom_TOA: 91 international, ISDN/telephone\nSent: 26-12-20 18:04:11\n' +
		'Alphabet: ISO\nLength: 50\n\n<img src=x onerror="window.__xss=1">Hello <b>bold</b> & co');
	write(root, '/etc/spool/sms/storage/' + EC25 + '/GMS1.d4e5f6',
		'From: 4915188888888\nFrom_TOA: 91 international, ISDN/telephone\nSent: 26-12-19 09:30:00\n' +
		'Alphabet: ISO\nLength: 12\n\nOlder, read.');
	await startSim(root, [ [ 'ec25', '/dev/ttyUSB2' ], [ 'rm520n', '/dev/mhi_DUN' ] ]);
	return root;
}

/* An EC25 whose SIM asks for its PIN. */
async function pinBoard() {
	const root = makeRoot([ '--modem', 'ec25' ]);
	const profile = JSON.parse(fs.readFileSync(path.join(SRC, 'tools/sim/profiles/ec25.json'), 'utf8'));
	profile.commands['AT+CPIN?'] = '\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n';
	const file = path.join(root, 'tmp/ec25-pin.json');
	fs.writeFileSync(file, JSON.stringify(profile));
	await startSim(root, [ [ file, '/dev/ttyUSB2' ] ]);
	return root;
}

async function serve(root, extra) {
	const server = new TestServer(Object.assign({
		root: root,
		rpcCommand: builtCommand('tarn_modem_rpc'),
		acl: ACL,
		/* the fixed waits of lock and connect shrink to nothing; send_sms waits by the clock */
		env: { TARN_MODEM_TIME_SCALE: '0', TARN_MODEM_PLUGIN: path.join(BUILD, 'tarn_modem.so') },
		methodEnv: { send_sms: { TARN_MODEM_TIME_SCALE: '1' } },
		staticDirs: {
			'/luci-static/resources/': path.join(APP, 'htdocs/luci-static/resources'),
			'/luci-stub/': path.join(__dirname, 'luci-stub')
		},
		files: { '/harness.html': path.join(__dirname, 'harness.html') }
	}, extra || {}));
	await server.listen();
	cleanups.unshift(() => server.close());
	return server;
}

/* One direct call of the plugin, for the values the page must show. */
function programCall(server, method, args) {
	return server.exec(method, args || {}).then(r => { assertEq(r[0], 0, method + ' status'); return r[1]; });
}

/* --- page helpers -------------------------------------------------------------------------- */
let browser;

async function openPage(server, view, sid, opts) {
	opts = opts || {};
	const size = opts.size || SIZES[0];
	const page = await browser.newPage(size[0], size[1]);
	const q = 'view=' + view + '&sid=' + sid + (opts.readonly ? '&readonly=1' : '');
	await page.goto(server.url('/harness.html?' + q));
	await page.waitFor('document.getElementById("view").getAttribute("data-rendered") || (window.__tmErrors.length && "error")', 30000, view + ' rendered');
	return page;
}

/* No uncaught exception, no LuCI error report, no spinner left in the view. */
async function assertSound(page, what) {
	const errors = await page.eval('window.__tmErrors');
	assert(errors.length == 0 && page.exceptions.length == 0, what + ': errors in the page: ' + JSON.stringify(errors.concat(page.exceptions)));
	assert(await page.eval('document.getElementById("view").getAttribute("data-rendered") == "1"'), what + ': view not rendered');
	const spinning = await page.eval('document.querySelectorAll("#view .spinning").length');
	assertEq(spinning, 0, what + ': spinners left');
}

async function shot(page, name) {
	fs.mkdirSync(SHOTS, { recursive: true });
	const dims = await page.eval('innerWidth + "x" + innerHeight');
	await page.screenshot(path.join(SHOTS, name + '-' + dims + '.png'));
	await page.screenshot(path.join(SHOTS, name + '-' + dims + '-full.png'), true);
}

/* Screenshots of a view at both sizes (the phone one in a fresh page). */
async function shots(server, view, sid, name, page) {
	await shot(page, name);
	const phone = await openPage(server, view, sid, { size: SIZES[1] });
	await phone.waitFor('!document.querySelector("#view .spinning")', 30000, 'phone page settled');
	await shot(phone, name);
	await assertSound(phone, name + ' on a phone');
	await phone.close();
}

const text = sel => '(function(){ var e = document.querySelector(' + JSON.stringify(sel) + '); return e ? e.textContent : null; })()';
const attr = (sel, a) => '(function(){ var e = document.querySelector(' + JSON.stringify(sel) + '); return e ? e.getAttribute(' + JSON.stringify(a) + ') : null; })()';
const card = bus => '.tm-card[data-bus="' + bus + '"]';

/* --- scenarios ----------------------------------------------------------------------------- */
function staticChecks() {
	/* The methods the views call, and the ACL naming exactly those. */
	const used = new Set();
	for (const file of pot.jsFiles(path.join(APP, 'htdocs'))) {
		const src = fs.readFileSync(file, 'utf8');
		for (const m of src.matchAll(/\bdeclare\(\s*'([a-z_]+)'/g))
			used.add(m[1]);
		for (const m of src.matchAll(/method:\s*'([a-z_]+)'/g))
			used.add(m[1]);
		assert(!/innerHTML|insertAdjacentHTML|outerHTML/.test(src), path.basename(file) + ' writes markup');
	}
	const read = ACL['luci-app-tarn-modem-read'].read.ubus['tarn.modem'];
	const writeOnly = ACL['luci-app-tarn-modem-write'].write.ubus['tarn.modem'];
	assertEq([ ...read, ...writeOnly ].sort(), [ ...used ].sort(), 'ACL methods vs. methods the pages call');
	const index = fs.readFileSync(path.join(SRC, 'rpc/method_index.cpp'), 'utf8');
	for (const m of used)
		assert(index.includes('{"' + m + '"'), m + ' is not in the method index');

	/* The package's own ACL, once it exists, splits read and write the same way. */
	const pkgAcl = findFiles(path.join(SRC, 'openwrt/tarn-modem'), /acl[^/]*\.json$|acl\.d\/[^/]+\.json$/);
	assert(pkgAcl.length > 0 || !fs.existsSync(path.join(SRC, 'openwrt/tarn-modem')), 'the package ACL file is not found');
	for (const file of pkgAcl) {
		const acl = JSON.parse(fs.readFileSync(file, 'utf8'));
		for (const m of read)
			assert(granted(acl, READER, 'tarn.modem', m), m + ': read in the app, not read in ' + file);
		for (const m of writeOnly) {
			assert(granted(acl, ADMIN, 'tarn.modem', m), m + ': not granted by ' + file);
			assert(!granted(acl, READER, 'tarn.modem', m), m + ': write in the app, read in ' + file);
		}
	}

	/* Menu entries point at existing views; every visible text is in the template. */
	const menu = JSON.parse(fs.readFileSync(path.join(APP, 'root/usr/share/luci/menu.d/luci-app-tarn-modem.json'), 'utf8'));
	for (const [node, entry] of Object.entries(menu)) {
		if (entry.action.type == 'view')
			assert(fs.existsSync(path.join(APP, 'htdocs/luci-static/resources/view', entry.action.path + '.js')), node + ': no view file');
		for (const group of ((entry.depends || {}).acl || []))
			assert(ACL[group], node + ': unknown ACL group ' + group);
	}
	const ids = new Set(pot.msgids(fs.readFileSync(pot.potPath, 'utf8')));
	const missing = pot.scan().flatMap(t => t[2] ? [ t[0], t[2] ] : [ t[0] ]).filter(t => !ids.has(t));
	assertEq(missing, [], 'texts missing from po/templates/tarn-modem.pot (run node tests/web/pot.js --write)');
	const makefile = fs.readFileSync(path.join(APP, 'Makefile'), 'utf8');
	assert(/LUCI_DEPENDS:=.*\+tarn-modem\b/.test(makefile) && /include \.\.\/\.\.\/luci\.mk/.test(makefile), 'Makefile');
}

function findFiles(dir, re) {
	if (!fs.existsSync(dir))
		return [];
	let out = [];
	for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
		const p = path.join(dir, e.name);
		if (e.isDirectory())
			out = out.concat(findFiles(p, re));
		else if (re.test(p))
			out.push(p);
	}
	return out;
}

async function overview(ctx) {
	const { server, admin } = ctx;
	const page = await openPage(server, 'overview', admin);
	await assertSound(page, 'overview');
	const info = await programCall(server, 'get_info');
	const status = await programCall(server, 'get_status');
	for (const bus of [ EC25, RM520N ]) {
		const i = info.modems.find(m => m.bus == bus), st = status.modems.find(m => m.bus == bus);
		const c = card(bus);
		assertEq(await page.eval(text(c + ' td[data-key=model]')), i.name, bus + ' model');
		assertEq(await page.eval(text(c + ' td[data-key=imei]')), i.imei, bus + ' IMEI');
		assertEq(await page.eval(text(c + ' td[data-key=firmware]')), i.version || '-', bus + ' firmware');
		assertEq(await page.eval(text(c + ' td[data-key=sim-state]')), 'Ready', bus + ' SIM state');
		assertEq(await page.eval(text(c + ' td[data-key=carrier]')), st.simcard.carrier, bus + ' carrier');
		assertEq(await page.eval(text(c + ' td[data-key=iccid]')), st.simcard.iccid, bus + ' ICCID');
		assertEq(await page.eval(text(c + ' td[data-key=mccmnc]')), st.simcard.mcc + '/' + st.simcard.mnc, bus + ' MCC/MNC');
		assertEq(await page.eval(text(c + ' td[data-key=number]')), st.simcard.phone_number, bus + ' number');
		/* levels: the overall strength from get_status, each value's from get_cells_info */
		const signal = st.simcard.signal;
		assertEq(+await page.eval(attr(c + ' td[data-key=strength] .tm-bars', 'data-level')), signal.strength, bus + ' strength bars');
		const cells = (await programCall(server, 'get_cells_info', { bus: bus })).cells;
		const serving = cells.find(x => x.type == 'servingcell');
		for (const key of [ 'rsrp', 'rsrq', 'sinr', 'rssi' ]) {
			if (signal[key] === undefined)
				continue;
			assert((await page.eval(text(c + ' td[data-key=' + key + ']'))).startsWith(signal[key] + ' '), bus + ' ' + key + ' value');
			assertEq(+await page.eval(attr(c + ' td[data-key=' + key + '] .tm-bars', 'data-level')), serving[key + '_level'], bus + ' ' + key + ' bars');
			const lit = await page.eval('document.querySelectorAll(' + JSON.stringify(c + ' td[data-key=' + key + '] .tm-on') + ').length');
			assertEq(lit, serving[key + '_level'], bus + ' ' + key + ' lit bars');
		}
	}
	assertEq(await page.eval(text(card(EC25) + ' td[data-key=network-type]')), 'LTE', 'EC25 network type');
	assertEq(await page.eval(text(card(RM520N) + ' td[data-key=network-type]')), 'NR5G-SA', 'RM520N network type');
	assertEq(await page.eval(text(card(EC25) + ' td[data-key=tx]')), '1.00 MiB', 'EC25 sent');
	assertEq(await page.eval(text(card(EC25) + ' td[data-key=rx]')), '20.0 MiB', 'EC25 received');
	if (IN_NETNS) {
		assertEq(await page.eval(text(card(EC25) + ' td[data-key=if-state]')), 'Connected', 'EC25 interface');
		assertEq(await page.eval(text(card(EC25) + ' td[data-key=ipv4]')), '10.64.0.2 / 255.255.255.0', 'EC25 address');
		assertEq(await page.eval(text(card(EC25) + ' td[data-key=gateway]')), '10.64.0.1', 'EC25 gateway');
		assertEq(await page.eval(text(card(EC25) + ' td[data-key=dns]')), '10.74.210.210, 10.74.210.211', 'EC25 DNS');
	}
	else {
		assertEq(await page.eval(text(card(EC25) + ' td[data-key=if-state]')), 'Not connected', 'EC25 interface');
	}
	assertEq(await page.eval(text(card(RM520N) + ' td[data-key=if-state]')), 'Not configured or disabled', 'RM520N interface');
	assertEq(await page.eval(text(card(RM520N) + ' td[data-key=slot]')), '1', 'RM520N SIM slot');
	assertEq(await page.eval(text('.tm-newsms a')), '1 new message', 'new SMS count');
	assert((await page.eval(attr('.tm-newsms a', 'href'))).endsWith('/admin/network/tarn-modem/sms'), 'new SMS link');

	/* the history chart gains one point per poll */
	const samples = () => page.eval(attr(card(EC25) + ' svg.tm-chart', 'data-samples')).then(Number);
	const first = await samples();
	assert(first >= 1, 'history starts with the first reading');
	await page.waitFor(attr(card(EC25) + ' svg.tm-chart', 'data-samples') + ' == ' + (first + 1), 30000, 'second history point');
	await page.waitFor(attr(card(EC25) + ' svg.tm-chart', 'data-samples') + ' == ' + (first + 2), 30000, 'third history point');
	for (const key of [ 'rsrp', 'rsrq', 'sinr' ])
		assertEq(+await page.eval(attr(card(EC25) + ' polyline[data-metric=' + key + ']', 'data-points')), first + 2, key + ' line points');
	const batch = await page.eval('window.__tmRpcLog[window.__tmRpcLog.length - 1].methods');
	assertEq(batch, [ 'get_cells_info', 'get_cells_info' ], 'the cell queries of one poll share one request');

	/* reset the EC25's counters */
	await page.click(card(EC25) + ' .cbi-button-reset');
	await page.waitFor('!document.querySelector("#view .spinning")', 30000, 'reset done');
	assert(read(ctx.root, '/tmp/sim-commands.log').includes('AT+QGDCNT=0'), 'reset sent AT+QGDCNT=0');
	await assertSound(page, 'overview after reset');
	await shots(server, 'overview', admin, 'overview', page);
	await page.close();
}

async function cellsPage(ctx) {
	const { server, admin, root } = ctx;
	const page = await openPage(server, 'cells', admin);
	await assertSound(page, 'cells');
	const cells = (await programCall(server, 'get_cells_info', { bus: EC25 })).cells;
	const rows = await page.eval('Array.from(document.querySelectorAll(' + JSON.stringify(card(EC25) + ' table.tm-cells tr.tr:not(.table-titles)') + ')).map(function(r){ return Array.from(r.cells).map(function(c){ return c.textContent; }); })');
	assertEq(rows.length, cells.length, 'EC25 cell rows');
	assertEq(rows[0].slice(0, 6), [ 'Serving', 'LTE FDD', '2A44C0D', '20', '20M', 'A4E3' ], 'EC25 serving cell');
	assertEq(rows[1].slice(0, 3), [ 'Neighbour', 'LTE', '261' ], 'EC25 first neighbour');
	assertEq(+await page.eval(attr(card(EC25) + ' table.tm-cells tr:nth-child(2) td[data-title=RSRP] .tm-bars', 'data-level')), cells[0].rsrp_level, 'serving RSRP bars');
	assertEq(await page.eval(text(card(EC25) + ' .tm-ca')), 'Carrier aggregation: not active', 'EC25 CA');
	assertEq(await page.eval('!!document.querySelector(' + JSON.stringify(card(EC25) + ' .tm-scan') + ')'), false, 'no scan on the EC25 (no lock support)');
	assertEq(await page.eval(text(card(RM520N) + ' .tm-lock-state')), 'Not locked to a cell.', 'RM520N lock state');

	/* A scan slower than LuCI's default 20 s call limit still ends with its result. */
	write(root, '/etc/fake-ubus/AT.get_result.delay', '24');
	const started = Date.now();
	await page.click(card(RM520N) + ' .tm-scan');
	await page.waitFor('document.querySelector(' + JSON.stringify(card(RM520N) + ' .tm-progress.spinning') + ')', 5000, 'scan progress');
	await shot(page, 'cells-scanning');
	await page.waitFor('document.querySelector(' + JSON.stringify(card(RM520N) + ' table.tm-towers') + ')', 90000, 'scan result');
	assert(Date.now() - started > 22000, 'the scan took its time');
	const towers = await page.eval('Array.from(document.querySelectorAll(' + JSON.stringify(card(RM520N) + ' table.tm-towers tr.tr:not(.table-titles)') + ')).map(function(r){ return Array.from(r.cells).slice(0, 5).map(function(c){ return c.textContent; }); })');
	assertEq(towers, [ [ 'LTE', '262-1', '6300', '261', '-' ], [ 'NR5G', '262-1', '627264', '501', '78' ] ], 'scanned cells');
	const log = await page.eval('window.__tmRpcLog.filter(function(r){ return r.methods[0] == "scan_cell_tower"; })');
	assertEq(log.map(r => [ r.methods, r.timeout ]), [ [ [ 'scan_cell_tower' ], 70000 ] ], 'scan sent alone with its own time limit');
	await assertSound(page, 'cells after the scan');
	fs.unlinkSync(path.join(root, 'etc/fake-ubus/AT.get_result.delay'));

	/* Lock to the NR cell, after the confirmation, then unlock. */
	await page.click(card(RM520N) + ' table.tm-towers tr:nth-child(3) .cbi-button-action');
	await page.waitFor('document.querySelector(".modal .tm-confirm")', 5000, 'lock confirmation');
	assert((await page.eval(text('.modal'))).includes('connection drops'), 'the dialog says the connection may drop');
	await shot(page, 'cells-lock-dialog');
	await page.click('.modal .tm-confirm');
	await page.waitFor('!document.querySelector(".modal") && document.querySelector(' + JSON.stringify(card(RM520N) + ' td[data-key=lock-pci]') + ')', 60000, 'lock shown');
	assertEq(await page.eval(text(card(RM520N) + ' td[data-key=lock-pci]')), '501', 'locked PCI');
	assertEq(await page.eval(text(card(RM520N) + ' td[data-key=lock-type]')), 'NR5G', 'locked technology');
	assert(read(root, '/etc/config/tarnmodem').includes("config tower 'tower_sim1'"), 'lock stored for SIM 1');
	await page.click(card(RM520N) + ' .tm-lock-area .cbi-button-negative');
	await page.waitFor('document.querySelector(".modal .tm-confirm")', 5000, 'unlock confirmation');
	await page.click('.modal .tm-confirm');
	await page.waitFor(text(card(RM520N) + ' .tm-lock-state') + ' == "Not locked to a cell."', 60000, 'unlocked');
	await assertSound(page, 'cells after unlock');
	await shots(server, 'cells', admin, 'cells', page);
	await page.close();
}

/* Plays the SMS gateway: takes the next message of the outgoing queue into sent or failed. */
function gateway(root, bus, target) {
	const dir = path.join(root, 'etc/spool/sms/outgoing', bus);
	return new Promise((resolve, reject) => {
		const until = Date.now() + 30000;
		const tick = () => {
			const files = fs.existsSync(dir) ? fs.readdirSync(dir).filter(f => f.startsWith('GMS_')) : [];
			if (files.length) {
				const to = path.join(root, 'etc/spool/sms', target, bus);
				fs.mkdirSync(to, { recursive: true });
				const body = fs.readFileSync(path.join(dir, files[0]), 'utf8');
				fs.renameSync(path.join(dir, files[0]), path.join(to, files[0]));
				return resolve(body);
			}
			if (Date.now() > until)
				return reject(new Error('no message reached the outgoing queue'));
			setTimeout(tick, 100);
		};
		tick();
	});
}

async function smsPage(ctx) {
	const { server, admin, root } = ctx;
	const page = await openPage(server, 'sms', admin);
	await assertSound(page, 'sms');
	const rows = () => page.eval('Array.from(document.querySelectorAll("table.tm-sms tr.tr:not(.table-titles)")).map(function(r){ return Array.from(r.cells).slice(0, 5).map(function(c){ return c.textContent; }); })');
	assertEq(await rows(), [
		[ 'Unread', EC25, '4915199999999', '26-12-20 18:04:11', '<img src=x onerror="window.__xss=1">Hello <b>bold</b> & co' ],
		[ 'Read', EC25, '4915188888888', '26-12-19 09:30:00', 'Older, read.' ]
	], 'messages, newest first, bodies as text');
	assertEq(await page.eval('window.__xss === undefined && !document.querySelector("table.tm-sms img, table.tm-sms b")'), true, 'no markup from a message');

	await page.click('table.tm-sms tr:nth-child(2) .tm-mark');
	await page.waitFor('document.querySelector("table.tm-sms tr:nth-child(2) td").textContent == "Read"', 30000, 'marked read');
	assert(fs.readdirSync(path.join(root, 'etc/spool/sms/storage', EC25)).includes('GMS1.a1b2c3'), 'message moved to storage');

	/* validation before any call */
	const sent = () => server.calls.filter(c => c.method == 'send_sms').length;
	await page.eval('document.querySelector("input[name=number]").value = "12ab"; document.querySelector("textarea[name=body]").value = "x"');
	await page.click('.tm-send');
	await page.waitFor(text('.tm-outcome') + '.includes("3 to 20 digits")', 5000, 'number refused');
	assertEq(sent(), 0, 'nothing sent with a bad number');

	/* sent, then failed, as the gateway reports */
	for (const [target, outcome, words] of [ [ 'sent', 'sent', 'Sent.' ], [ 'failed', '-3', 'Failed' ] ]) {
		await page.eval('document.querySelector("select[name=bus]").value = "' + EC25 + '"; document.querySelector("input[name=number]").value = "+4915112345678"; document.querySelector("textarea[name=body]").value = "Grüße via ' + target + '"');
		await page.waitFor('!document.querySelector(".tm-send").disabled', 30000, 'send button ready');
		const taken = gateway(root, EC25, target);
		await page.click('.tm-send');
		const file = await taken.catch(async e => {
			throw new Error(e.message + '; the page says: ' + await page.eval(text('.tm-outcome')));
		});
		assertEq(file, 'To: +4915112345678\nAlphabet: UTF-8\n\nGrüße via ' + target, 'spool file');
		await page.waitFor(attr('.tm-outcome [data-outcome]', 'data-outcome') + ' == "' + outcome + '"', 40000, target + ' outcome');
		assert((await page.eval(text('.tm-outcome'))).includes(words), target + ' outcome text');
	}
	/* no word from the gateway within the wait (its 25 s shrunk to nothing here) */
	server.o.methodEnv.send_sms.TARN_MODEM_TIME_SCALE = '0';
	await page.eval('document.querySelector("textarea[name=body]").value = "unanswered"');
	await page.waitFor('!document.querySelector(".tm-send").disabled', 30000, 'send button ready');
	await page.click('.tm-send');
	await page.waitFor(attr('.tm-outcome [data-outcome]', 'data-outcome') + ' == "-4"', 40000, 'queued outcome');
	assert((await page.eval(text('.tm-outcome'))).includes('Still queued'), 'queued outcome text');
	server.o.methodEnv.send_sms.TARN_MODEM_TIME_SCALE = '1';
	await assertSound(page, 'sms after sending');
	await shots(server, 'sms', admin, 'sms', page);
	await page.close();
}

async function connectionPage(ctx) {
	const { server, admin, root } = ctx;
	const page = await openPage(server, 'connection', admin);
	await assertSound(page, 'connection');
	const value = name => page.eval(attr('[data-bus="' + EC25 + '"] [name=' + name + ']', 'name') + ' && document.querySelector(' + JSON.stringify('[data-bus="' + EC25 + '"] [name=' + name + ']') + ').value');
	assertEq(await value('apn'), 'internet.telekom', 'APN from get_config');
	assertEq(await value('protocol'), 'qmi', 'protocol from get_config');
	assertEq(await page.eval('document.querySelectorAll(\'input[data-tech="LTE"]\').length'), 31, 'LTE bands offered');
	assertEq(await page.eval('!!document.querySelector(".tm-slot")'), false, 'no dual-SIM part for the EC25 (no slot query)');

	const setField = (name, v) => page.eval('document.querySelector("[name=' + name + ']").value = ' + JSON.stringify(v));
	const connects = () => server.calls.filter(c => c.method == 'set_connect').length;
	for (const [name, bad] of [ [ 'ttl', '300' ], [ 'apn', 'inter"net' ], [ 'apn', 'a\u0007b' ], [ 'id', 'my-profile' ], [ 'mtu', '20' ] ]) {
		const good = await page.eval('document.querySelector("[name=' + name + ']").value');
		await setField(name, bad);
		await page.click('.tm-apply');
		await page.waitFor('document.querySelector("[name=' + name + ']").classList.contains("tm-invalid")', 5000, name + ' refused');
		await page.waitFor('!document.querySelector(".tm-apply").disabled', 5000, 'apply button back');
		assertEq(connects(), 0, 'no call with ' + name + ' ' + JSON.stringify(bad));
		await setField(name, good);
	}
	await setField('apn', 'internet.v6.telekom');
	await setField('ttl', '64');
	await setField('description', 'Telekom LTE');
	await page.click('.tm-apply');
	await page.waitFor('document.querySelector("table.tm-profiles") && ' + text('table.tm-profiles') + '.includes("Telekom LTE")', 40000, 'profile listed');
	assert(/option apn 'internet\.v6\.telekom'/.test(read(root, '/etc/config/network')), 'interface rewritten with the new APN');
	assert(/option description 'Telekom LTE'/.test(read(root, '/etc/config/apnprofile')), 'profile stored');
	await page.click('table.tm-profiles .tm-remove-profile');
	await page.waitFor('document.querySelector(".tm-no-profiles")', 30000, 'profile removed');

	await page.click('.tm-disconnect');
	await page.waitFor('document.querySelector(".modal .tm-confirm")', 5000, 'disconnect confirmation');
	await page.click('.modal .tm-confirm');
	await page.waitFor('!document.querySelector(".modal")', 30000, 'disconnected');
	assert(/config interface 'modem_1_1_2'[^]*?option disabled '1'/.test(read(root, '/etc/config/network')), 'interface disabled');

	/* the RM520N on the two-SIM board */
	await page.eval('var s = document.querySelector("select[name=modem]"); s.value = "' + RM520N + '"; s.dispatchEvent(new Event("change"))');
	await page.waitFor('document.querySelector(\'[data-bus="' + RM520N + '"] .tm-slot\')', 30000, 'dual-SIM part');
	assertEq(await page.eval(text('td[data-key=current-sim]')), 'SIM 1', 'SIM in use');
	await page.eval('document.querySelector("select[name=current_sim]").value = "2"');
	await page.click('.tm-switch-sim');
	await page.waitFor('!document.querySelector("#view .spinning") && document.querySelector(".tm-slot")', 30000, 'switch sent');
	const slotCall = server.calls.filter(c => c.method == 'set_slot_config').pop();
	assertEq([ slotCall.args.bus, slotCall.args.enable_switch, slotCall.args.current_sim ], [ RM520N, false, '2' ], 'switch request');
	await assertSound(page, 'connection after the SIM switch');
	await shots(server, 'connection', admin, 'connection', page);
	await page.close();
}

async function terminalPage(ctx) {
	const { server, admin } = ctx;
	const page = await openPage(server, 'terminal', admin);
	await assertSound(page, 'terminal');
	assertEq(await page.eval('Array.from(document.querySelectorAll("select[name=port] option")).map(function(o){ return o.value; })'),
		[ '/dev/ttyUSB2', '/dev/ttyUSB3', '/dev/ttyUSB0', '/dev/ttyUSB1' ], 'EC25 ports, AT port first');
	await page.eval('document.querySelector("input[name=command]").value = "ATI"');
	await page.click('.tm-send');
	await page.waitFor(text('.tm-terminal .tm-reply') + ' && ' + text('.tm-terminal .tm-reply') + '.includes("Revision: EC25EFAR06A06M4G")', 30000, 'ATI reply');
	assertEq(await page.eval(text('.tm-terminal .tm-reply')), '\nQuectel\nEC25\nRevision: EC25EFAR06A06M4G\n\nOK\n', 'reply as the modem sent it');
	await assertSound(page, 'terminal');
	await shots(server, 'terminal', admin, 'terminal', page);
	await page.close();
}

/* Days since 1970-01-01 of a local date (the program counts days in the router's time). */
const localDay = (y, m, d) => Math.round(Date.UTC(y, m, d) / 86400000);

/* The EC25's SIM with figures for the two periods before this one and today. */
function seedUsage(root) {
	const now = new Date(), y = now.getFullYear(), m = now.getMonth();
	const today = localDay(y, m, now.getDate());
	const db = { version: 1, flushed_at: 0, links: [], sims: [ {
		iccid: '89490200001234567890', warned_period: -1, limited_period: -1,
		days: [ [ today, 1048576, 5242880 ] ],
		periods: [ [ localDay(y, m - 2, 1), 2097152, 104857600 ], [ localDay(y, m - 1, 1), 1048576, 52428800 ], [ localDay(y, m, 1), 1048576, 5242880 ] ]
	} ] };
	write(root, '/var/run/tarn_modem/data-usage.json', JSON.stringify(db));
}

async function dataUsagePage(ctx) {
	const { server, admin, root } = ctx;
	seedUsage(root);
	const page = await openPage(server, 'data-usage', admin);
	await assertSound(page, 'data usage');
	const c = '.tm-card[data-iccid="89490200001234567890"]';
	assertEq(await page.eval(attr(c + ' svg.tm-usage-chart', 'data-periods')), '3', 'one bar per period');
	assertEq(await page.eval('document.querySelectorAll(' + JSON.stringify(c + ' svg.tm-usage-chart g.tm-bar') + ').length'), 3, 'bars drawn');
	assertEq(await page.eval(attr(c + ' svg.tm-usage-chart g.tm-bar:last-child', 'data-bytes')), String(1048576 + 5242880), 'this period\'s bar');
	assertEq(await page.eval(text(c + ' td[data-key=plan]')), 'No limit', 'no plan yet');

	await page.eval('(function(){ var f = document.querySelector(' + JSON.stringify(c + ' .tm-plan') + ');' +
		'f.querySelector("[name=billing_day]").value = "15"; f.querySelector("[name=limit]").value = "1024";' +
		'f.querySelector("[name=action]").value = "disconnect"; })()');
	await page.click(c + ' .tm-plan-save');
	await page.waitFor(text(c + ' .tm-plan-state') + ' == "Saved."', 30000, 'plan saved');
	const config = read(root, '/etc/config/tarnmodem');
	assert(config.includes("config plan '89490200001234567890'") && config.includes("option limit '1024'") &&
		config.includes("option billing_day '15'") && config.includes("option action 'disconnect'"), 'plan in UCI: ' + config);

	await page.click(c + ' .tm-usage-reset');
	await page.waitFor('!document.querySelector("#view .spinning")', 30000, 'reset done');
	const usage = await programCall(server, 'get_data_usage', { iccid: '89490200001234567890' });
	assertEq([ usage.sims[0].period.up, usage.sims[0].period.down ], [ 0, 0 ], 'period reset');
	await assertSound(page, 'data usage after reset');
	await shots(server, 'data-usage', admin, 'data-usage', page);
	await page.close();
}

/* The overview's USSD box: a balance, a two-step menu and the end of a session. */
async function ussdBox(ctx) {
	const { server, admin, root } = ctx;
	const page = await openPage(server, 'overview', admin);
	await assertSound(page, 'overview with USSD');
	const reply = text('.tm-ussd-reply');
	const send = async (code, expected, status) => {
		await page.eval('(function(){ var s = document.querySelector("select[name=ussd-bus]"); s.value = ' + JSON.stringify(EC25) + ';' +
			'document.querySelector("input[name=ussd-code]").value = ' + JSON.stringify(code) + '; })()');
		await page.click('.tm-ussd-send');
		await page.waitFor(reply + ' && ' + reply + '.startsWith(' + JSON.stringify(expected) + ')', 30000, 'USSD ' + code);
		assertEq(await page.eval(attr('.tm-ussd-reply', 'data-status')), status, code + ' status');
	};
	await send('*100#', 'Ihr Guthaben: 5,00 EUR. Gueltig bis 31.12.', '0');
	await send('*101#', '1 Guthaben\n2 Tarif\n3 Optionen', '1');
	await send('1', 'Guthaben: 5,00 EUR', '0');
	await send('*101#', '1 Guthaben', '1');
	await page.click('.tm-ussd-cancel');
	await page.waitFor(reply + ' == "Session ended."', 30000, 'USSD session ended');
	assert(read(root, '/tmp/sim-commands.log').includes('AT+CUSD=2'), 'cancel sent AT+CUSD=2');
	/* a code with other characters is refused in the page, nothing sent */
	await page.eval('document.querySelector("input[name=ussd-code]").value = "*100#;ATZ"');
	await page.click('.tm-ussd-send');
	assertEq(await page.eval(reply), 'A code holds only digits, *, # and +.', 'refused code');
	await assertSound(page, 'overview after USSD');
	await page.close();
}

/* A read-only login: the page works, changes are disabled, and a call outside its ACL
 * (made here as a page without read-only mode would) shows "Access denied". */
async function deniedCalls(ctx) {
	const { server } = ctx;
	const reader = server.addSession(READER);
	const page = await openPage(server, 'cells', reader, { readonly: true });
	await assertSound(page, 'read-only cells');
	assertEq(await page.eval('document.querySelector(' + JSON.stringify(card(RM520N) + ' .tm-scan') + ').disabled'), true, 'scan disabled when read-only');
	await page.close();

	const term = await openPage(server, 'terminal', reader);
	await term.click('.tm-send');
	await term.waitFor(text('.tm-terminal .tm-error-text') + ' == "Access denied: this login may not use this function."', 30000, 'access denied shown');
	await term.waitFor('!document.querySelector(".tm-send.spinning") && !document.querySelector(".tm-send").disabled', 5000, 'button back');
	await assertSound(term, 'denied AT command');
	await shot(term, 'terminal-denied');
	await term.close();

	/* a login without the app's groups: every call is refused, the pages say so */
	const outsider = server.addSession([]);
	for (const view of [ 'overview', 'cells', 'sms', 'connection', 'terminal', 'data-usage' ]) {
		const p = await openPage(server, view, outsider);
		await assertSound(p, view + ' without access');
		assert((await p.eval(text('#view'))).includes('Access denied'), view + ' says access denied');
		if (view == 'overview')
			await shot(p, 'overview-denied');
		await p.close();
	}
}

/* rpcd's exec timeout below the scan's duration: the page reports it and stops waiting. */
async function scanPastRpcd(ctx) {
	const server = await serve(ctx.root, { rpcdTimeout: 3 });
	const sid = server.addSession(ADMIN);
	write(ctx.root, '/etc/fake-ubus/AT.get_result.delay', '8');
	try {
		const page = await openPage(server, 'cells', sid);
		await page.click(card(RM520N) + ' .tm-scan');
		await page.waitFor(text(card(RM520N) + ' .tm-scan-area') + ' == "No answer from the modem manager within the time limit of the RPC daemon."', 30000, 'rpcd timeout shown');
		await assertSound(page, 'scan past rpcd\'s limit');
		await page.close();
	}
	finally {
		fs.unlinkSync(path.join(ctx.root, 'etc/fake-ubus/AT.get_result.delay'));
	}
}

async function pinRequired() {
	const root = await pinBoard();
	const server = await serve(root);
	const sid = server.addSession(ADMIN);
	const status = await programCall(server, 'get_status');
	assertEq(status.modems[0].simcard, { status: 2 }, 'the program reports the PIN request');
	const page = await openPage(server, 'overview', sid);
	await assertSound(page, 'overview with a PIN request');
	assertEq(await page.eval(text(card(EC25) + ' td[data-key=sim-state]')), 'PIN required', 'SIM state');
	assert((await page.eval(text(card(EC25)))).includes('asks for its PIN'), 'PIN notice');
	assertEq(await page.eval('document.querySelectorAll(' + JSON.stringify(card(EC25) + ' .tm-bars, ' + card(EC25) + ' svg') + ').length'), 0, 'no signal bars, no chart');
	await shots(server, 'overview', sid, 'overview-pin', page);
	await page.close();
}

async function noModem() {
	const root = makeRoot([]);
	const server = await serve(root);
	const sid = server.addSession(ADMIN);
	for (const view of [ 'overview', 'cells', 'sms', 'connection', 'terminal' ]) {
		const page = await openPage(server, view, sid);
		await assertSound(page, view + ' without a modem');
		assert(/No modem/.test(await page.eval(text('#view'))), view + ' says there is no modem');
		if (view == 'overview')
			await shots(server, view, sid, 'overview-nomodem', page);
		await page.close();
	}
}

/* --- main ---------------------------------------------------------------------------------- */
async function main() {
	reexecInNetns();
	console.log(IN_NETNS ? 'in a private network namespace with wwan0' : 'without a network namespace: the interface shows as down');
	for (const f of [ 'tarn_modem_rpc', 'tarn_modem.so', 'tools/tarn-modem-sim' ])
		assert(fs.existsSync(path.join(BUILD, f)), 'not built: ' + path.join(BUILD, f));
	const results = [];
	const run = async (name, fn) => {
		if (ONLY && ONLY != name)
			return;
		const t0 = Date.now();
		try {
			await fn();
			results.push([ name, 'ok', Date.now() - t0 ]);
		}
		catch (e) {
			results.push([ name, 'FAILED: ' + (e.stack || e), Date.now() - t0 ]);
		}
	};

	await run('static', async () => staticChecks());
	browser = await Browser.launch();
	try {
		let ctx = null;
		const main = async () => {
			if (!ctx) {
				const root = await mainBoard();
				const server = await serve(root);
				ctx = { root: root, server: server, admin: server.addSession(ADMIN) };
			}
			return ctx;
		};
		await run('overview', async () => overview(await main()));
		await run('cells', async () => cellsPage(await main()));
		await run('sms', async () => smsPage(await main()));
		await run('connection', async () => connectionPage(await main()));
		await run('terminal', async () => terminalPage(await main()));
		await run('data-usage', async () => dataUsagePage(await main()));
		await run('ussd', async () => ussdBox(await main()));
		await run('denied', async () => deniedCalls(await main()));
		await run('scan-rpcd-timeout', async () => scanPastRpcd(await main()));
		await run('pin', pinRequired);
		await run('nomodem', noModem);
	}
	finally {
		await browser.close();
		for (const c of cleanups)
			try { await c(); } catch (e) { /* best effort */ }
	}
	let failed = 0;
	for (const [name, outcome, ms] of results) {
		console.log((outcome == 'ok' ? 'ok    ' : 'FAIL  ') + name + ' (' + (ms / 1000).toFixed(1) + ' s)' + (outcome == 'ok' ? '' : '\n' + outcome));
		if (outcome != 'ok')
			failed++;
	}
	console.log('screenshots: ' + SHOTS);
	process.exit(failed ? 1 : 0);
}

main().catch(e => {
	console.error(e.stack || e);
	process.exit(1);
});
