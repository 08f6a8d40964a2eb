-- prometheus-node-exporter-lua collector: the modems' metrics as `tarn_modem metrics` prints
-- them (HELP and TYPE lines included), passed through line by line. Installed as
-- /usr/lib/lua/prometheus-collectors/tarn_modem.lua; the exporter loads it at its start.
--
-- The exporter's metric() writes a TYPE line per call, which would repeat the program's own,
-- so the lines go out raw: through the global output() on 23.05, through out on 24.10.

local command = "/usr/bin/tarn_modem metrics 2>/dev/null"

local function emit(line)
  if out then
    out:write(line, "\n")
  else
    output(line)
  end
end

local function scrape()
  local pipe = io.popen(command)
  if not pipe then return end
  for line in pipe:lines() do emit(line) end
  pipe:close()
end

return { scrape = scrape }
