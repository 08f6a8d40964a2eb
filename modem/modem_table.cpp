// The supported models. Which operations a model has is data here, never a branch elsewhere.
#include "modem/modem_table.h"

#include "at/pcie.h"
#include "at/serial.h"
#include "modem/common/documents.h"
#include "modem/common/identity.h"
#include "modem/common/registration.h"
#include "quectel/cells.h"
#include "quectel/settings.h"
#include "quectel/signal.h"
#include "quectel/traffic.h"
#include "sms/gateway.h"
#include "sms/spool.h"

namespace {

// Rows below fill this by position, so the order matters: vendor_id before product_id, then the
// port count, then the AT, data and QMI port indexes. Two swapped numbers would still compile.
struct Identity {
  const char* name;
  const char* vendor;
  uint32_t vendor_id;
  uint32_t product_id;
  int32_t port_count, at_port, data_port, qmi_port;
  int32_t reboot_wait;
  const char* bus_type;
  uint32_t protocols;
  uint32_t features;
};

// Lowest layer of the builders. Each higher one calls the layer beneath it and then assigns its
// own slots, so the last assignment to a slot wins. The braces in d{} value-initialise the record,
// which leaves a plain function pointer null when no layer sets it. Strings are kept as pointers
// and must outlive the record, as literals do.
constexpr modem_desc with_identity(const Identity& id, const modem_desc* next) {
  modem_desc d{};
  d.name = id.name;
  d.vendor = id.vendor;
  d.product_id = id.product_id;
  d.vendor_id = id.vendor_id;
  d.port_count = id.port_count;
  d.at_port = id.at_port;
  d.data_port = id.data_port;
  d.qmi_port = id.qmi_port;
  d.reboot_wait = id.reboot_wait;
  d.bus_type = id.bus_type;
  d.protocols = id.protocols;
  d.features = id.features;
  d.next = next;
  return d;
}

// Slots every record fills, several of them called without a null test.
constexpr modem_desc basic(const Identity& id, const modem_desc* next) {
  modem_desc d = with_identity(id, next);
  d.send_command = send_command;
  d.send_command_await = send_command_await;
  d.get_imei = common_get_modem_imei;
  d.get_carrier = common_get_carrier;
  d.get_sim_status = common_get_sim_status;
  d.get_imsi = common_get_sim_imsi;
  d.get_mcc_mnc = common_get_sim_mcc_mnc;
  return d;
}

// Known non-Quectel modules: plain 3GPP queries and CSQ signal.
constexpr modem_desc generic(const Identity& id, const modem_desc* next) {
  modem_desc d = basic(id, next);
  d.get_signal = common_get_signal;
  d.get_register_status = common_get_register_status;
  d.get_iccid = common_get_sim_iccid;
  d.get_phone_number = common_get_sim_phone_number;
  d.get_debug_info = common_get_debug_info;
  return d;
}

constexpr modem_desc quectel(const Identity& id, const modem_desc* next) {
  modem_desc d = generic(id, next);
  d.init = quectel_init;
  d.get_name = common_get_modem_name;
  // Replaces the common_get_signal that generic put in this slot, so generic has to run first.
  d.get_signal = quectel_signal;
  d.get_cells_info = quectel_get_cells_info;
  d.set_apn = quectel_set_apn;
  d.set_auth = quectel_set_auth;
  d.reboot = quectel_reboot_modem;
  d.get_sms_list = common_get_sms_list;
  d.set_sms = common_set_sms;
  d.remove_sms = common_remove_sms;
  d.send_sms = common_send_sms;
  d.sms_env_check = common_sms_env_check;
  d.set_default_band = quectel_set_default_band;
  d.traffic_count = quectel_traffic_count;
  d.reset_traffic = quectel_reset_traffic;
  d.set_traffic_auto_save = quectel_set_traffic_auto_save;
  d.get_traffic_config = quectel_get_traffic_config;
  d.get_vendor_debug_info = quectel_get_debug_info;
  return d;
}

// EP06: firmware version, and its own SMS environment check.
constexpr modem_desc quectel_ep06(const Identity& id, const modem_desc* next) {
  modem_desc d = quectel(id, next);
  d.get_version = common_get_modem_version;
  // Overrides the check that quectel assigned. The slot functions stay unset here, since this
  // builds on quectel and not on quectel_slotted.
  d.sms_env_check = ep06_sms_env_check;
  return d;
}

// The newer modules: firmware version and SIM slot switching.
constexpr modem_desc quectel_slotted(const Identity& id, const modem_desc* next) {
  modem_desc d = quectel(id, next);
  d.get_version = common_get_modem_version;
  d.get_slot = common_get_slot;
  d.set_slot = quectel_set_slot;
  return d;
}

// PCIe modules speak AT through the platform's AT service or the mhi tty.
constexpr modem_desc quectel_pcie(const Identity& id, const modem_desc* next) {
  modem_desc d = quectel_slotted(id, next);
  // Only the two transport slots differ; the query and SMS slots come unchanged from
  // quectel_slotted.
  d.send_command = pcie_send_command;
  d.send_command_await = pcie_send_command_await;
  return d;
}

// Anything else with an AT port: identity and SIM only.
constexpr modem_desc catch_all(const Identity& id) {
  // The nullptr ends the list, so a record built here can only be the last one. Signal,
  // registration, ICCID, SMS and reboot slots get no function from these layers.
  modem_desc d = basic(id, nullptr);
  d.get_name = common_get_modem_name;
  return d;
}

// Masks of protocol flags, which get_modem_protos tests one by one. The two differ only in
// PROTO_NCM.
constexpr uint32_t kQuectelUsbProtocols = PROTO_3G | PROTO_QCM | PROTO_QMI;        // 0x43
constexpr uint32_t kAllSerialProtocols = PROTO_3G | PROTO_NCM | PROTO_QCM | PROTO_QMI;  // 0x63

}  // namespace

// clang-format off
constexpr modem_desc modem_QD91F = generic(
    {"QD91F", "Qualcomm", 0x19d2, 0xfffe, 4, 0, 1, 0, 0, nullptr, kAllSerialProtocols, 0x00},
    &modem_EC20);
// Each record takes the address of the next one before that one is defined. This works because the
// header declares them extern, which also gives these constexpr objects external linkage. A new
// model needs a declaration there and its neighbour's next pointer changed here.
constexpr modem_desc modem_EC20 = quectel(
    {"EC20", "quectel", 0x05c6, 0x9215, 5, 2, 3, 4, 32, nullptr, kQuectelUsbProtocols, 0x04},
    &modem_EC25);
constexpr modem_desc modem_EC25 = quectel(
    {"EC25", "quectel", 0x2c7c, 0x0125, 5, 2, 3, 4, 32, nullptr, kQuectelUsbProtocols, 0x04},
    &modem_EP06);
constexpr modem_desc modem_EP06 = quectel_ep06(
    {"EP06", "quectel", 0x2c7c, 0x0306, 5, 2, 3, 4, 32, nullptr, kQuectelUsbProtocols, 0x0c},
    &modem_EM060K);
constexpr modem_desc modem_EM060K = quectel_slotted(
    {"EM060K & EM120K", "quectel", 0x2c7c, 0x030b, 5, 2, 3, 4, 32, nullptr, kQuectelUsbProtocols,
     0x14},
    &modem_RM520N);
constexpr modem_desc modem_RM520N = quectel_slotted(
    {"RM520N", "quectel", 0x2c7c, 0x0801, 5, 2, 3, 4, 32, nullptr, kQuectelUsbProtocols, 0x1c},
    &modem_EM160R);
constexpr modem_desc modem_EM160R = quectel_slotted(
    {"EM160R", "quectel", 0x2c7c, 0x0620, 5, 2, 3, 4, 32, nullptr, kQuectelUsbProtocols, 0x14},
    &modem_PCIE_RM520N);
// Shares its name with modem_RM520N, so a name alone does not identify a record. The ids do:
// 0x17cb, 0x0308 here against 0x2c7c, 0x0801 there. With PROTO_QCM as the whole mask,
// get_modem_protos lists just qcm.
constexpr modem_desc modem_PCIE_RM520N = quectel_pcie(
    {"RM520N", "quectel", 0x17cb, 0x0308, 5, 2, 0, 3, 32, "PCIE", PROTO_QCM, 0x7c},
    &modem_PCIE_EM160R);
constexpr modem_desc modem_PCIE_EM160R = quectel_pcie(
    {"EM160R", "quectel", 0x17cb, 0x0304, 5, 2, 0, 3, 32, "PCIE", PROTO_QCM, 0x5c},
    &modem_E3276);
// This model needs generic's slots plus get_name, a mix no builder gives. A lambda called on the
// spot adds the slot and keeps the record a constant expression. With two ports, index 0 is data
// and 1 is AT.
constexpr modem_desc modem_E3276 = [] {
  modem_desc d = generic(
      {"E3276", "huawei", 0x12d1, 0x1506, 2, 1, 0, -1, 32, nullptr, kAllSerialProtocols, 0x00},
      &modem_EM05G);
  d.get_name = common_get_modem_name;
  return d;
}();
constexpr modem_desc modem_EM05G = quectel_slotted(
    {"EM05G", "quectel", 0x2c7c, 0x030e, 5, 2, 3, 4, 32, nullptr, kQuectelUsbProtocols, 0x14},
    &modem_UNKNOW);
constexpr modem_desc modem_UNKNOW = catch_all(
    {"UNKNOW", "UNKNOW", 0xffff, 0xffff, 5, 0, 0, 0, 0, nullptr, kAllSerialProtocols, 0x00});
// clang-format on

const modem_desc* const modem_head = &modem_QD91F;
