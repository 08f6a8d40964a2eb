'use strict';
/*
 * The translatable texts of the LuCI app: every _('...') and N_(n, '...', '...') literal of its
 * JavaScript, the menu titles and the ACL descriptions, as LuCI's i18n-scan.pl collects them.
 *   node tests/web/pot.js            prints the template
 *   node tests/web/pot.js --write    rewrites po/templates/tarn-modem.pot
 */
const fs = require('fs');
const path = require('path');

const appDir = path.resolve(__dirname, '../../openwrt/luci-app-tarn-modem');

function jsFiles(dir) {
	let out = [];
	for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
		const p = path.join(dir, e.name);
		if (e.isDirectory())
			out = out.concat(jsFiles(p));
		else if (e.name.endsWith('.js'))
			out.push(p);
	}
	return out.sort();
}

function unquote(lit) {
	return lit.slice(1, -1).replace(/\\(.)/g, (m, c) => ({ n: '\n', t: '\t' })[c] || c);
}

const LITERAL = "'(?:[^'\\\\\\n]|\\\\.)*'";

/* [text, file, plural] triples in order of appearance. */
function scan() {
	const texts = [];
	const add = (t, f, plural) => { if (!texts.some(x => x[0] == t)) texts.push([ t, f, plural ]); };
	for (const file of jsFiles(path.join(appDir, 'htdocs'))) {
		const src = fs.readFileSync(file, 'utf8');
		const rel = path.relative(appDir, file);
		const single = new RegExp('(?:^|[^\\w.])_\\(\\s*(' + LITERAL + ')', 'g');
		const plural = new RegExp('\\bN_\\([^,]+,\\s*(' + LITERAL + ')\\s*,\\s*(' + LITERAL + ')', 'g');
		let m;
		while ((m = single.exec(src)))
			add(unquote(m[1]), rel);
		while ((m = plural.exec(src)))
			add(unquote(m[1]), rel, unquote(m[2]));
	}
	const menu = JSON.parse(fs.readFileSync(path.join(appDir, 'root/usr/share/luci/menu.d/luci-app-tarn-modem.json'), 'utf8'));
	Object.values(menu).forEach(n => add(n.title, 'root/usr/share/luci/menu.d/luci-app-tarn-modem.json'));
	const acl = JSON.parse(fs.readFileSync(path.join(appDir, 'root/usr/share/rpcd/acl.d/luci-app-tarn-modem.json'), 'utf8'));
	Object.values(acl).forEach(g => add(g.description, 'root/usr/share/rpcd/acl.d/luci-app-tarn-modem.json'));
	return texts;
}

function poString(s) {
	return '"' + s.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\n') + '"';
}

function template() {
	let out = 'msgid ""\nmsgstr "Content-Type: text/plain; charset=UTF-8"\n';
	for (const [text, file, plural] of scan()) {
		out += '\n#: ' + file + '\nmsgid ' + poString(text) + '\n';
		out += plural ? 'msgid_plural ' + poString(plural) + '\nmsgstr[0] ""\nmsgstr[1] ""\n' : 'msgstr ""\n';
	}
	return out;
}

/* msgids of a .pot file. */
function msgids(potText) {
	const ids = [];
	const re = /^msgid(?:_plural)? "((?:[^"\\]|\\.)*)"$/gm;
	let m;
	while ((m = re.exec(potText)))
		ids.push(m[1].replace(/\\(.)/g, (x, c) => ({ n: '\n' })[c] || c));
	return ids.filter(x => x != '');
}

const potPath = path.join(appDir, 'po/templates/tarn-modem.pot');

if (require.main === module) {
	if (process.argv.includes('--write'))
		fs.writeFileSync(potPath, template());
	else
		process.stdout.write(template());
}

module.exports = { scan, template, msgids, potPath, jsFiles, appDir };
