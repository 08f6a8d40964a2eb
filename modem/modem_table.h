#pragma once
// The constant list of supported models, from modem_head to the catch-all modem_UNKNOW.
#include "modem/modem_desc.h"

extern const modem_desc modem_QD91F, modem_EC20, modem_EC25, modem_EP06, modem_EM060K,
    modem_RM520N, modem_EM160R, modem_PCIE_RM520N, modem_PCIE_EM160R, modem_E3276, modem_EM05G,
    modem_UNKNOW;
extern const modem_desc* const modem_head;
