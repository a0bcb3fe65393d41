// Every item object of the plug-in, by ID, in the order the initializers
// build them (R: registering initializer, S: silent). Each has one slot in
// ItemSlots; a chain table may only build items listed here.
#pragma once
#include <stddef.h>

#include "interfaces/item_records.h"

inline constexpr ItemId kCatalogue[] = {
    // group 0x00
    0x000600A0,  // R C_CONST_ITEM -
    0x00060001,  // R C_FIXED_ITEM "Item flag"
    0x00060008,  // R C_FIXED_ITEM "Item capability"
    0x00060009,  // R C_FIXED_ITEM "Item control"
    0x00070005,  // R C_FIXED_ITEM "New CPU Installed"
    0x0006000C,  // R C_CONST_ITEM -
    // group 0x03
    0x030600A0,  // R C_CONST_ITEM -
    0x0300FF13,  // S C_NVRAM_ITEM (OCMR AP data field) -
    0x0300FF14,  // S C_NVRAM_ITEM (OCMR AP data field) -
    0x0300FF15,  // S C_NVRAM_ITEM (OCMR AP data field) -
    0x0300FF16,  // S C_NVRAM_ITEM (OCMR AP data field) -
    0x0300FF17,  // S C_NVRAM_ITEM (OCMR AP data field) -
    0x0300FF19,  // S C_NVRAM_ITEM (OCMR AP data field) -
    0x0300FF1A,  // S C_NVRAM_ITEM (OCMR AP data field) -
    0x0300FF1B,  // S C_NVRAM_ITEM (OCMR AP data field) -
    0x0300FF20,  // S C_NVRAM_ITEM (OCMR AP data field) -
    0x0300FF21,  // S C_NVRAM_ITEM (OCMR AP data field) -
    0x0300FF22,  // S C_NVRAM_ITEM (OCMR AP data field) -
    0x0300FF23,  // S C_NVRAM_ITEM (OCMR AP data field) -
    0x03FF0001,  // S C_NVRAM_ITEM (OCMR settings field) -
    0x03FF0002,  // S C_NVRAM_ITEM (OCMR settings field) -
    0x03FF0003,  // S C_NVRAM_ITEM (OCMR settings field) -
    0x03FF0004,  // S C_NVRAM_ITEM (OCMR settings field) -
    0x03FF0005,  // S C_NVRAM_ITEM (OCMR settings field) -
    0x03FF0006,  // S C_NVRAM_ITEM (OCMR settings field) -
    0x03FF0007,  // S C_NVRAM_ITEM (OCMR settings field) -
    0x03FF0008,  // S C_NVRAM_ITEM (OCMR settings field) -
    0x03FF0009,  // S C_NVRAM_ITEM (OCMR settings field) -
    0x03FF0011,  // S C_NVRAM_ITEM (OCMR settings field) -
    0x03FF0012,  // S C_NVRAM_ITEM (OCMR settings field) -
    0x03FF0013,  // S C_NVRAM_ITEM (OCMR settings field) -
    0x03FF0014,  // S C_NVRAM_ITEM (OCMR settings field) -
    0x03FF0015,  // S C_NVRAM_ITEM (OCMR settings field) -
    0x03FF0016,  // S C_NVRAM_ITEM (OCMR settings field) -
    0x03FF0017,  // S C_NVRAM_ITEM (OCMR settings field) -
    0x03FF0018,  // S C_NVRAM_ITEM (OCMR settings field) -
    0x03FF0019,  // S C_NVRAM_ITEM (OCMR settings field) -
    0x03FF0050,  // S C_NVRAM_ITEM (OCMR settings field) -
    0x03FF0090,  // S C_NVRAM_ITEM (OCMR settings field) -
    0x03FF0020,  // S C_NVRAM_ITEM (OCMR settings field) -
    0x03010011,  // R C_OCMR_ITEM_BCLK "BCLK Frequency"
    0x03010060,  // R GT_RATIO_ITEM "CPU Graphics Frequency"
    0x030600F0,  // R C_CORE_SELECT_ITEM "Physical performance core select"
    0x030600F5,  // R C_CORE_SELECT_ITEM "Physical efficient core select"
    0x030600F9,  // R C_TURBO_RATIO_ITEM "Default Performance Core Ratio"
    0x03060013,  // R C_TURBO_RATIO_ITEM "Performance Core Ratio"
    0x03060015,  // R C_TURBO_RATIO_ITEM "Efficient Core Ratio"
    0x030600FD,  // R C_RING_RATIO_ITEM "CPU Cache Ratio"
    0x03060F0A,  // R C_AVX_OFFSET_ITEM "AVX Offset"
    0x030D0012,  // R C_GROUP3_CPU_INTERNAL_VOLTAGE "Global Core SVID Voltage"
    0x030D0022,  // R C_GROUP3_CPU_INTERNAL_VOLTAGE "CPU System Agent Voltage"
    0x030D0026,  // R C_GROUP3_CPU_INTERNAL_VOLTAGE "CPU L2 Voltage"
    0x030D0028,  // R C_GROUP3_CPU_INTERNAL_VOLTAGE "Cache SVID Voltage"
    0x03020027,  // R C_VRM_VOLTAGE "Actual VRM Core Voltage"
    0x0302001B,  // R C_MISC_VOLTAGE "DRAM Voltage"
    0x03020034,  // R C_MISC_VOLTAGE "CPU Input Voltage"
    0x03020035,  // R C_GPIO_VOLTAGE "CPU 1.8V Small Rail"
    0x03020036,  // R C_MISC_VOLTAGE "PLL Termination Voltage"
    0x03020037,  // R C_GPIO_VOLTAGE "PCH Core Voltage"
    0x03020038,  // R C_GPIO_VOLTAGE "PCH 1.05V Primary Voltage"
    0x03020039,  // R C_GPIO_VOLTAGE "PCH 1.8V Primary Voltage"
    0x03020061,  // R C_VRM_VOLTAGE "CPU Graphics Voltage"
    // group 0x04
    0x040600A0,  // R C_CONST_ITEM -
    0x04070010,  // R C_NVRAM_ITEM "CPU Fan"
    0x04070070,  // R C_NVRAM_ITEM "SYS Fan"
    0x04070060,  // R C_NVRAM_ITEM "AUX1 Fan"
    0x04070050,  // R C_NVRAM_ITEM "AUX2 Fan"
    0x04070040,  // R C_NVRAM_ITEM "AUX3 Fan"
    0x04060018,  // R C_FAN_AUTO_DETECT_ITEM "CPU fan PWM-DC"
    0x04070078,  // R C_FAN_AUTO_DETECT_ITEM "SYS fan PWM-DC"
    0x04070068,  // R C_FAN_AUTO_DETECT_ITEM "AUX1 fan PWM-DC"
    0x04070058,  // R C_FAN_AUTO_DETECT_ITEM "AUX2 fan PWM-DC"
    0x04070048,  // R C_FAN_AUTO_DETECT_ITEM "AUX3 fan PWM-DC"
    0x040D007D,  // R C_FAN_EQ_MODE_ITEM "SYS Fan Low Speed Control Switch"
    0x040D006D,  // R C_FAN_EQ_MODE_ITEM "AUX1 Fan Low Speed Control Switch"
    0x040D005D,  // R C_FAN_EQ_MODE_ITEM "AUX2 Fan Low Speed Control Switch"
    0x04060022,  // R C_SIO_FAN_SOURCE_ITEM "SIO Fan Source"
    0x040D002B,  // R C_MULTI_SOURCE_SWITCH_ITEM "AIRO Multi Source Switch"
    0x04070080,  // S C_FAN_SOURCE_LIST_ITEM -
    0x04070081,  // S C_FAN_SOURCE_LIST_ITEM -
    0x04070082,  // S C_FAN_SOURCE_LIST_ITEM -
    0x04070083,  // S C_FAN_SOURCE_LIST_ITEM -
    0x04070084,  // S C_FAN_SOURCE_LIST_ITEM -
    0x04070085,  // S C_FAN_SOURCE_LIST_ITEM -
    0x04070086,  // S C_FAN_SOURCE_LIST_ITEM -
    0x04070087,  // S C_FAN_SOURCE_LIST_ITEM -
    0x04070088,  // S C_FAN_SOURCE_LIST_ITEM -
    0x04070089,  // S C_FAN_SOURCE_LIST_ITEM -
    0x0407008A,  // S C_FAN_SOURCE_LIST_ITEM -
    0x0407008B,  // S C_FAN_SOURCE_LIST_ITEM -
    0x0407008C,  // S C_FAN_SOURCE_LIST_ITEM -
    0x0407008D,  // S C_FAN_SOURCE_LIST_ITEM -
    0x0407008E,  // S C_FAN_SOURCE_LIST_ITEM -
    0x0407008F,  // S C_FAN_SOURCE_LIST_ITEM -
    0x0406002C,  // R C_GPU_TEMPERATURE_ITEM "GPU Temperature"
    // group 0x06
    0x060600A0,  // R C_CONST_ITEM -
    0x06030012,  // R C_TEMPERATURE_ITEM "CPU"
    0x06030015,  // R C_TEMPERATURE_ITEM "CPU Package"
    0x06030020,  // R C_TEMPERATURE_ITEM "Motherboard"
    0x06040013,  // R C_FAN_SPEED_ITEM "CPU Fan"
    0x06040051,  // R C_FAN_SPEED_ITEM "Chassis Fan 1"
    0x06040059,  // R C_FAN_SPEED_ITEM "Chassis Fan 2"
    0x0604005D,  // R C_FAN_SPEED_ITEM "Chassis Fan 3"
    0x0604005E,  // R C_FAN_SPEED_ITEM "AIO Pump"
    0x06020011,  // R C_VOLTAGE_ITEM "CPU Core Voltage"
    0x06020080,  // R C_VOLTAGE_ITEM "+12V"
    0x06020081,  // R C_VOLTAGE_ITEM "+5V"
    0x06020082,  // R C_VOLTAGE_ITEM "+3.3V"
    0x06020083,  // R C_VOLTAGE_ITEM "DRAM Voltage"
    // group 0x09
    0x090600A0,  // R C_CONST_ITEM -
    0x09060001,  // R C_CUSTOM_RATIO_ITEM "Customized ratio setting"
    0x09080000,  // R C_AUTO_OC_ITEM "Zeno Overclocking"
    // group 0x0B
    0x0B0600A0,  // R C_CONST_ITEM -
    0x0B24FF00,  // S C_NVRAM_ITEM -
    0x0B24FF16,  // S C_NVRAM_ITEM -
    0x0B060001,  // R C_MEMORY_BYTE_ITEM "System Performance"
    0x0B060024,  // R C_TURBO_PROFILE "Set Turbo Profile"
    0x0B070060,  // R C_NVRAM_ITEM "Intel(R) SpeedStep(tm)"
    0x0B070061,  // R C_NVRAM_ITEM "CPU C states"
    0x0B070062,  // R C_NVRAM_ITEM "Package C State Limit"
    0x0B070063,  // R C_NVRAM_ITEM "PCI Express Native Power Management"
    0x0B070064,  // R C_NVRAM_ITEM "Native ASPM"
    0x0B070065,  // R C_NVRAM_ITEM "DMI Link ASPM Control"
    0x0B070066,  // R C_NVRAM_ITEM "ASPM"
    0x0B070067,  // R C_NVRAM_ITEM "DMI ASPM"
    0x0B070068,  // R C_NVRAM_ITEM "DMI Gen3 ASPM"
    0x0B070069,  // R C_NVRAM_ITEM "PEG - ASPM"
    0x0B070070,  // R C_NVRAM_ITEM "Hot Plug 1"
    0x0B070071,  // R C_NVRAM_ITEM "Hot Plug 2"
    0x0B070072,  // R C_NVRAM_ITEM "Hot Plug 3"
    0x0B070073,  // R C_NVRAM_ITEM "Hot Plug 4"
    0x0B070074,  // R C_NVRAM_ITEM "Hot Plug 5"
    0x0B070075,  // R C_NVRAM_ITEM "Hot Plug 6"
    0x0B060055,  // R C_POWER_SAVE_C_STATE "Set Power Save C-state"
    0x0B24FF84,  // S C_NVRAM_ITEM -
    0x0B24FF85,  // S C_NVRAM_ITEM -
    0x0B24FF86,  // S C_NVRAM_ITEM -
    0x0B24FF87,  // S C_NVRAM_ITEM -
    0x0B24FF88,  // S C_NVRAM_ITEM -
    0x0B24FF89,  // S C_NVRAM_ITEM -
    0x0B24FF8A,  // S C_NVRAM_ITEM -
    0x0B24FF8B,  // S C_NVRAM_ITEM -
    0x0B060080,  // R C_PPT_ITEM "PPT Ctrl"
    0x0B060081,  // R C_PPT_ITEM "PPT Limit[W]"
    0x0B060082,  // R C_PPT_ITEM "PPT Value[W]"
    0x0B060083,  // R C_PPT_ITEM "PPT PS Flag"
    // group 0x0E
    0x0E0600A0,  // R C_CONST_ITEM -
    0x0E080020,  // R C_POWER_DELIVERY_ITEM "CPU Load-line Calibration"
    0x0E080026,  // R C_POWER_DELIVERY_ITEM "CPU Power Phase Control"
    0x0E08002A,  // R C_POWER_DELIVERY_ITEM "CPU Graphics Load-line Calibration"
    // group 0x10
    0x100600A0,  // R C_CONST_ITEM -
    0x10070002,  // R C_ENTER_SETUP_ITEM "Enter Bios Setting"
    0x10080003,  // R C_NVRAM_ITEM (Setup field) "Fast Boot"
    0x10080004,  // R C_NVRAM_ITEM (Setup field) "Boot mode afer G3"
    // group 0x11
    0x110600A0,  // R C_CONST_ITEM -
    0x11060007,  // R C_WATCHDOG_ITEM "Watch Dog Timer"
    // group 0x13
    0x13060040,  // R C_LED_SWITCH_ITEM "RGB LED S0 Switch"
    0x13060044,  // R C_LED_SWITCH_ITEM "RGB LED S5 Switch"
};
inline constexpr size_t kCatalogueSize = sizeof(kCatalogue) / sizeof(kCatalogue[0]);
static_assert(kCatalogueSize == 158, "the catalogue has 158 item objects");
