// Registers of the AC'97 codec (NAMBAR space). The codec operations take a
// register index, the byte offset divided by 2.
#pragma once

#include <wdm.h>

enum AC97REGINDEX {
    AC97REG_RESET = 0x00 / 2,
    AC97REG_MASTER_VOLUME = 0x02 / 2,
    AC97REG_HPHONE_VOLUME = 0x04 / 2,
    AC97REG_MMONO_VOLUME = 0x06 / 2,
    AC97REG_BEEP_VOLUME = 0x0A / 2,
    AC97REG_PHONE_VOLUME = 0x0C / 2,
    AC97REG_MIC_VOLUME = 0x0E / 2,
    AC97REG_LINE_IN_VOLUME = 0x10 / 2,
    AC97REG_CD_VOLUME = 0x12 / 2,
    AC97REG_VIDEO_VOLUME = 0x14 / 2,
    AC97REG_AUX_VOLUME = 0x16 / 2,
    AC97REG_PCM_OUT_VOLUME = 0x18 / 2,
    AC97REG_RECORD_SELECT = 0x1A / 2,
    AC97REG_RECORD_GAIN = 0x1C / 2,
    AC97REG_GENERAL_PURPOSE = 0x20 / 2,
    AC97REG_3D_CONTROL = 0x22 / 2,
    AC97REG_POWERDOWN = 0x26 / 2,
    AC97REG_EXT_AUDIO_ID = 0x28 / 2,
    AC97REG_EXT_AUDIO_CTRL = 0x2A / 2,
    AC97REG_PCM_FRONT_RATE = 0x2C / 2,
    AC97REG_PCM_LR_ADC_RATE = 0x32 / 2,
    AC97REG_MIC_ADC_RATE = 0x34 / 2,
    AC97REG_EXT_MODEM_ID = 0x3C / 2,
    AC97REG_VENDOR_FIRST = 0x5A / 2,         // first register of the vendor range
    AC97REG_PENDRIX_SRC = 0x60 / 2,          // DSRC/ASRC bits of CodecUlkova
    AC97REG_PENDRIX_DAC_PHASE = 0x64 / 2,    // DAC phase increment of CodecUlkova
    AC97REG_PENDRIX_ADC_PHASE = 0x66 / 2,    // ADC phase increment of CodecUlkova
    AC97REG_PENDRIX_SPDIF = 0x68 / 2,        // S/PDIF control of CodecUlkova
    AC97REG_VENDOR_LAST = 0x7A / 2,          // last register of the vendor range
    AC97REG_VENDOR_ID1 = 0x7C / 2,
    AC97REG_VENDOR_ID2 = 0x7E / 2,
    AC97REG_COUNT = 0x80 / 2                 // number of registers, and of shadow entries
};

// Master Volume after a register reset: muted.
constexpr USHORT AC97_MASTER_VOLUME_RESET = 0x8000;

// Extended Audio Status/Control: variable rate audio.
constexpr USHORT AC97_EXT_AUDIO_CTRL_VRA = 0x0001;
// Extended Audio ID and Status/Control: variable rate mic ADC.
constexpr USHORT AC97_EXT_AUDIO_VRM = 0x0008;

// The vendor SRC control bits of CodecUlkova.
constexpr USHORT PENDRIX_SRC_DSRC_ASRC = 0x0300;

// Identification of the maker's codecs.
constexpr USHORT PENDRIX_VENDOR_ID1 = 0x5156;
constexpr USHORT PENDRIX_VENDOR_ID2_MASK = 0xFF00;
constexpr USHORT PENDRIX_VENDOR_ID2 = 0x5A00;

// S/PDIF control values: on, off, and what the start value always carries.
constexpr USHORT PENDRIX_SPDIF_ON = 0x8920;
constexpr USHORT PENDRIX_SPDIF_OFF = 0xC920;
constexpr USHORT PENDRIX_SPDIF_FIXED = 0x0920;
