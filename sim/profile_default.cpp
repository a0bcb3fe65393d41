// The compiled-in default board profile: a fully capable board.
#include "sim/profile.h"

namespace sim {

namespace {
constexpr const char* kDefaultProfile = R"json(
{
  "board": {
    "name": "Orva virtual desktop board"
  },
  "cpu": {
    "family": 6,
    "model": 183,
    "stepping": 1,
    "unlocked": true,
    "integratedGraphics": true,
    "programmableRatioLimits": true,
    "maxNonTurboRatio": 30,
    "maxEfficiencyRatio": 8,
    "flexRatio": 0,
    "turboBoost": true,
    "turboDisabled": false,
    "turboRatioLimits": "0x3737373737373A3A",
    "efficientTurboRatioLimits": "0x2B2B2B2B2B2B2B2B",
    "ringRatioLimit": "0x0832",
    "graphicsRatio": "0xFF",
    "graphicsDefaultRatio": 33,
    "ocMailbox": {
      "fivrConfig": "0x0000000C",
      "avxOffsetWord": "0x00000000",
      "cores": { "maxRatio": 85, "ratioOverclocking": true, "voltageOverrides": true, "voltageOffsets": true,
                 "maxOcRatio": 58, "voltageTargetMode": 0, "voltageTarget": 0, "voltageOffset": 0 },
      "graphics": { "maxRatio": 60, "ratioOverclocking": true, "voltageOverrides": true, "voltageOffsets": true,
                    "maxOcRatio": 0, "voltageTargetMode": 0, "voltageTarget": 0, "voltageOffset": 0 },
      "ring": { "maxRatio": 80, "ratioOverclocking": true, "voltageOverrides": true, "voltageOffsets": true,
                "maxOcRatio": 50, "voltageTargetMode": 0, "voltageTarget": 0, "voltageOffset": 0 },
      "systemAgent": { "maxRatio": 0, "ratioOverclocking": false, "voltageOverrides": true, "voltageOffsets": true,
                       "maxOcRatio": 0, "voltageTargetMode": 0, "voltageTarget": 0, "voltageOffset": 0 },
      "l2": { "maxRatio": 0, "ratioOverclocking": false, "voltageOverrides": true, "voltageOffsets": true,
              "maxOcRatio": 0, "voltageTargetMode": 0, "voltageTarget": 0, "voltageOffset": 0 }
    }
  },
  "pci": {
    "hostBridgeDeviceId": "0xA700",
    "graphicsDeviceId": "0xA780",
    "smbusDeviceId": "0x7A23"
  },
  "acpi": {
    "rsdpOffset": "0x105B0",
    "facpSignature": "FACP",
    "smiCommandPort": "0xB2",
    "pm1aEventBlock": "0x1800",
    "globalLockEnabled": true
  },
  "firmware": {
    "getSystemFirmwareTable": true,
    "mailbox": true,
    "secureFlashBuffers": true,
    "variableServiceBuffers": true
  },
  "flash": {
    "signedUpdate": true,
    "flashSmi": true,
    "secureFlashSmi": true,
    "variableSmi": true,
    "sectorEraseUs": 45000,
    "pageProgramUs": 700
  },
  "power": {
    "powerUnit": 3,
    "energyUnit": 14,
    "timeUnit": 10,
    "thermalSpecWatts": 125,
    "minimumWatts": 32,
    "maximumWatts": 253,
    "pl1Watts": 125,
    "pl2Watts": 253,
    "pl1TimeWindow": "0x6F",
    "pl2TimeWindow": "0x21",
    "limitsLocked": false,
    "energyCounter": "0x0",
    "loadWatts": 65
  },
  "smbus": {
    "ioBase": "0xEFA0",
    "busyStatusReads": 2,
    "vr": {
      "present": true,
      "blockReadLength": 32,
      "coreRequestMv": 1200,
      "graphicsRequestMv": 1100,
      "registers": {
        "0x01": 0, "0x02": 0, "0x03": 0, "0x04": 0, "0x05": 0, "0x06": 0,
        "0x07": 0, "0x08": 0, "0x09": 0, "0x0A": 0, "0x0B": "0x33", "0x0C": "0x33",
        "0x0D": "0x88", "0x0E": "0x88", "0x14": "0xBF", "0x1D": "0x40", "0x1E": 0,
        "0x2B": 0, "0x2C": 0, "0x2E": "0x88", "0x32": "0xAB", "0x39": "0x40", "0x3A": 0
      }
    },
    "railController": {
      "present": true,
      "blockReadLength": 16,
      "registers": { "0x01": 0, "0x02": 0, "0x03": 0 }
    }
  },
  "pchGpio": {
    "pads": {
      "0x08000013": { "dw0": "0x44000100", "level": 0 },
      "0x08000014": { "dw0": "0x44000100", "level": 0 },
      "0x08000015": { "dw0": "0x44000100", "level": 0 },
      "0x08110015": { "dw0": "0x44000100", "level": 0 },
      "0x08050015": { "dw0": "0x44000100", "level": 1 },
      "0x08070011": { "dw0": "0x44000100", "level": 1 },
      "0x080B0009": { "dw0": "0x44000100", "level": 1 },
      "0x080B000D": { "dw0": "0x44000100", "level": 1 }
    }
  },
  "superio": {
    "chipId": "0xD42B",
    "gpioInputs": { "0": "0xFF", "1": "0xFF", "2": "0xFF", "3": "0xFF", "4": "0xFF",
                    "5": "0xFF", "6": "0xFF", "7": "0xFF", "8": "0xFF", "9": "0xFF" },
    "thermal": { "ambientC": 30, "lagMs": 20000, "rippleTenthsC": 5, "ripplePeriodMs": 10000,
                 "cpuMilliCPerWatt": 450, "cpuPackageMilliCPerWatt": 480, "motherboardMilliCPerWatt": 100 },
    "fanCurve": { "lowC": 40, "highC": 85, "minDutyPercent": 30, "spinLagMs": 3000 },
    "fans": {
      "cpuFan": { "maxRpm": 2400, "followCurve": true, "dutyPercent": 100, "pwmInput": true },
      "chassisFan1": { "maxRpm": 1500, "followCurve": true, "dutyPercent": 100, "pwmInput": true },
      "chassisFan2": { "maxRpm": 1500, "followCurve": true, "dutyPercent": 100, "pwmInput": true },
      "chassisFan3": { "maxRpm": 1500, "followCurve": true, "dutyPercent": 100, "pwmInput": true },
      "pump": { "maxRpm": 3000, "followCurve": false, "dutyPercent": 100, "pwmInput": true }
    },
    "rails": { "vcoreIdleMv": 850, "vcoreMaxMv": 1350, "vcoreFullWatts": 200,
               "12v": 12096, "5v": 5040, "3v3": 3328, "dram": 1200 },
    "pinned": {
      "cpu": { "pin": false, "raw": 0 }, "cpuPackage": { "pin": false, "raw": 0 },
      "motherboard": { "pin": false, "raw": 0 }, "cpuFan": { "pin": false, "raw": 0 },
      "chassisFan1": { "pin": false, "raw": 0 }, "chassisFan2": { "pin": false, "raw": 0 },
      "chassisFan3": { "pin": false, "raw": 0 }, "pump": { "pin": false, "raw": 0 },
      "vcore": { "pin": false, "raw": 0 }, "12v": { "pin": false, "raw": 0 }, "5v": { "pin": false, "raw": 0 },
      "3v3": { "pin": false, "raw": 0 }, "dram": { "pin": false, "raw": 0 }
    }
  },
  "memory": {
    "allocationPoolBytes": "0x1000000"
  },
  "variables": {
    "Setup": {
      "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "size": "0x1000",
      "bytes": { "0x2": 0, "0x53": 1, "0x54": 0, "0xD17": 0 }
    },
    "CpuSetup": {
      "guid": "B08F97FF-E6E8-4193-A997-5E9E9B0ADB32", "size": "0x800",
      "bytes": { "0xA": 1, "0x15": 1, "0x4C": 8 }
    },
    "PchSetup": {
      "guid": "4570B7F1-ADE8-4943-8DC3-406472842384", "size": "0x800",
      "bytes": { "0x53": 0, "0x54": 0, "0x55": 0, "0x56": 0, "0x57": 0, "0x58": 0, "0x11C": 4, "0x518": 4 }
    },
    "SaSetup": {
      "guid": "72C5E28C-7783-43A1-8767-FAD73FCCAFA4", "size": "0x800",
      "bytes": { "0xAD": 4, "0xAE": 4, "0x37B": 4 }
    },
    "SetupLedData": {
      "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "size": "0x10",
      "bytes": { "0x3": 0, "0x4": 0 }
    },
    "OsIndications": {
      "guid": "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "size": 8
    },
    "OrvaAiroSetupData": {
      "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "size": "0x100",
      "bytes": { "0": 0, "7": 1, "28": 0, "35": 1, "56": 0, "63": 1, "84": 0, "91": 1, "112": 0, "119": 1 }
    },
    "OrvaHwmDeviceStatus": {
      "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "size": "0x20",
      "bytes": { "14": 1, "22": 1 }
    },
    "OrvaFanSetupFeatures": {
      "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "size": "0x10",
      "bytes": { "0": 0, "1": 0, "3": 0, "4": 0, "5": 0 }
    },
    "OrvaFanSetupFunction": {
      "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "size": "0x40"
    },
    "CpuTempMaxLimit": {
      "guid": "4034591C-48EA-4CDC-864F-E7CB61CFD0F2", "size": 1,
      "bytes": { "0": 100 }
    },
    "VARSTORE_OCMR_SETTINGS_NAME": {
      "guid": "A3A3B874-7636-4182-BA1E-F52C584494E3", "size": "0x600",
      "bytes": { "0": 0, "0x31": 0, "0x32": 0, "0x36": 0, "0x4A3": 4, "0x4AC": 1, "0x4B0": 4 }
    },
    "VARSTORE_OCMR_SETTINGS_AP_DATA_NAME": {
      "guid": "A3A3B874-7636-4182-BA1E-F52C584494E3", "size": "0x40",
      "bytes": { "0": 8, "1": 4, "2": [58, 58, 55, 55, 55, 55, 55, 55], "11": 8,
                 "0xC": [125, 0], "0xE": [253, 0], "0x10": 1, "0x11": 8, "0x12": 16, "0x13": 0 }
    }
  }
}
)json";
}  // namespace

// Serves applyProfile as the schema and loadProfileFile as both schema and base. The text is only
// parsed here, not range-checked, yet loadProfileFile runs checkMerged over the whole merged
// result, so a default out of range would fail even profile files that leave it alone, with their
// own path in the message. New values must therefore fit the same limits: rsdpOffset 0x105B0 lies
// below the top value 0x1FFF9, and the eight bytes at "2" in VARSTORE_OCMR_SETTINGS_AP_DATA_NAME
// cover offsets 2 to 9 of its 0x40.
const nlohmann::json& defaultProfile() {
    // The first call parses the text and later calls reuse the result. C++ runs the initialisation
    // of a local static once even when threads race for it, and initialisers of other static
    // objects may call this whatever the link order, since the text is a compile-time constant.
    // Parsing is left to throw here, unlike in loadProfileFile: a slip in the text above, such as
    // a trailing comma, surfaces as a JSON parse exception on the first call, not when building,
    // and the next call tries again.
    static const nlohmann::json profile = nlohmann::json::parse(kDefaultProfile);
    // The reference stays valid until static objects are destroyed, and as nothing writes through
    // it, threads may read it together without a lock. Code that wants to merge must take a copy
    // first, as loadProfileFile does. On a const json value, operator[] with an absent key is
    // undefined behaviour instead of an insert, so test with contains() as checkAgainst does, or
    // use at(), which throws.
    return profile;
}

}  // namespace sim
