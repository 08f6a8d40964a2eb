#pragma once
// What the core library exports to the programs and the plugin that link it; everything else
// in it stays hidden (platform/tarn_modem_core.map lists the same names), which keeps its dynamic symbol table (and flash) small.
#define TARN_CORE_API __attribute__((visibility("default")))
