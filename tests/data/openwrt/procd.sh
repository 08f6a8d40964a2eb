# Test stand-in for OpenWrt's /lib/functions/procd.sh: each call appends one line to
# <root>/tmp/procd-calls.log, the function name and then each argument in brackets
# ("procd_set_param [command] [/usr/sbin/x] [-f]"), and does nothing else.
tarn_procd_log() {
	local line=$1 a
	shift
	for a in "$@"; do line="$line [$a]"; done
	printf '%s\n' "$line" >> "${TARN_MODEM_ROOT%/}/tmp/procd-calls.log"
}
procd_open_service() { tarn_procd_log procd_open_service "$@"; }
procd_close_service() { tarn_procd_log procd_close_service "$@"; }
procd_open_instance() { tarn_procd_log procd_open_instance "$@"; }
procd_close_instance() { tarn_procd_log procd_close_instance "$@"; }
procd_set_param() { tarn_procd_log procd_set_param "$@"; }
procd_append_param() { tarn_procd_log procd_append_param "$@"; }
procd_add_reload_trigger() { tarn_procd_log procd_add_reload_trigger "$@"; }
procd_kill() { tarn_procd_log procd_kill "$@"; }
procd_running() { tarn_procd_log procd_running "$@"; return 1; }
