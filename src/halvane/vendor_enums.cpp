#include "halvane/vendor_enums.h"

#include <fmt/format.h>

#include <algorithm>

namespace karvost::halvane {

template <>
const EnumInfo& enum_info<BarcodeStatusType>() {
  static const EnumInfo info{"BarcodeStatusType", "business", false, {
    {0, "NotRead"},
    {1, "Read"},
    {2, "Unreadable"},
    {3, "Error"},
    {4, "Wait"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<BracketType>() {
  static const EnumInfo info{"BracketType", "business", false, {
    {0, "Unspecified"},
    {1, "Overlapped"},
    {2, "none"},
    {3, "NonOverlapped"},
    {4, "Open"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<DataUnits>() {
  static const EnumInfo info{"DataUnits", "business", false, {
    {0, "none"},
    {1, "AbsorbanceUnits"},
    {2, "MilliAbsorbanceUnits"},
    {3, "MicroAbsorbanceUnits"},
    {4, "Volts"},
    {5, "MilliVolts"},
    {6, "MicroVolts"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<GenericDataTypes>() {
  static const EnumInfo info{"GenericDataTypes", "business", false, {
    {0, "NULL"},
    {1, "CHAR"},
    {2, "TRUEFALSE"},
    {3, "YESNO"},
    {4, "ONOFF"},
    {5, "UCHAR"},
    {6, "SHORT"},
    {7, "USHORT"},
    {8, "LONG"},
    {9, "ULONG"},
    {10, "FLOAT"},
    {11, "DOUBLE"},
    {12, "CHAR_STRING"},
    {13, "WCHAR_STRING"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<SampleType>() {
  static const EnumInfo info{"SampleType", "business", false, {
    {0, "Unknown"},
    {1, "Blank"},
    {2, "QC"},
    {3, "StdClear"},
    {4, "StdUpdate"},
    {5, "StdBracket"},
    {6, "StdBracketStart"},
    {7, "StdBracketEnd"},
    {8, "Program"},
    {9, "SolventBlank"},
    {10, "MatrixBlank"},
    {11, "MatrixSpike"},
    {12, "MatrixSpikeDuplicate"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<SpectrumPacketType>() {
  static const EnumInfo info{"SpectrumPacketType", "business", false, {
    {-1, "NoPacketType"},
    {0, "ProfileSpectrum"},
    {1, "LowResolutionSpectrum"},
    {2, "HighResolutionSpectrum"},
    {3, "ProfileIndex"},
    {4, "CompressedAccurateSpectrum"},
    {5, "StandardAccurateSpectrum"},
    {6, "StandardUncalibratedSpectrum"},
    {7, "AccurateMassProfileSpectrum"},
    {8, "PdaUvDiscreteChannel"},
    {9, "PdaUvDiscreteChannelIndex"},
    {10, "PdaUvScannedSpectrum"},
    {11, "PdaUvScannedSpectrumIndex"},
    {12, "UvChannel"},
    {13, "MassSpecAnalog"},
    {14, "ProfileSpectrumType2"},
    {15, "LowResolutionSpectrumType2"},
    {16, "ProfileSpectrumType3"},
    {17, "LowResolutionSpectrumType3"},
    {18, "LinearTrapCentroid"},
    {19, "LinearTrapProfile"},
    {20, "FtCentroid"},
    {21, "FtProfile"},
    {22, "HighResolutionCompressedProfile"},
    {23, "LowResolutionCompressedProfile"},
    {24, "LowResolutionSpectrumType4"},
    {25, "InvalidPacket"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<ToleranceMode>() {
  static const EnumInfo info{"ToleranceMode", "business", false, {
    {0, "none"},
    {1, "Amu"},
    {2, "Mmu"},
    {3, "Ppm"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<TraceType>() {
  static const EnumInfo info{"TraceType", "business", false, {
    {-1, "StartMSChromatogramTraces"},
    {0, "MassRange"},
    {1, "TIC"},
    {2, "BasePeak"},
    {3, "Fragment"},
    {4, "EndMSChromatogramTraces"},
    {10, "StartAnalogChromatogramTraces"},
    {11, "Analog1"},
    {12, "Analog2"},
    {13, "Analog3"},
    {14, "Analog4"},
    {15, "Analog5"},
    {16, "Analog6"},
    {17, "Analog7"},
    {18, "Analog8"},
    {19, "EndAnalogChromatogramTraces"},
    {20, "StartPDAChromatogramTraces"},
    {21, "WavelengthRange"},
    {22, "TotalAbsorbance"},
    {23, "SpectrumMax"},
    {24, "EndPDAChromatogramTraces"},
    {30, "StartUVChromatogramTraces"},
    {31, "ChannelA"},
    {32, "ChannelB"},
    {33, "ChannelC"},
    {34, "ChannelD"},
    {35, "ChannelE"},
    {36, "ChannelF"},
    {37, "ChannelG"},
    {38, "ChannelH"},
    {39, "EndUVChromatogramTraces"},
    {40, "StartPCA2DChromatogramTraces"},
    {41, "A2DChannel1"},
    {42, "A2DChannel2"},
    {43, "A2DChannel3"},
    {43, "ChromatogramA2DChannel3"},
    {44, "A2DChannel4"},
    {44, "ChromatogramA2DChannel4"},
    {45, "A2DChannel5"},
    {46, "A2DChannel6"},
    {47, "A2DChannel7"},
    {48, "A2DChannel8"},
    {49, "EndPCA2DChromatogramTraces"},
    {50, "EndAllChromatogramTraces"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<Device>() {
  static const EnumInfo info{"Device", "data", false, {
    {-1, "none"},
    {0, "MS"},
    {1, "MSAnalog"},
    {2, "Analog"},
    {3, "UV"},
    {4, "Pda"},
    {5, "Other"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<FileType>() {
  static const EnumInfo info{"FileType", "data", false, {
    {0, "NotSupported"},
    {1, "ExperimentMethod"},
    {2, "SampleList"},
    {4, "ProcessingMethod"},
    {8, "RawFile"},
    {16, "TuneMethod"},
    {32, "ResultsFile"},
    {64, "QuanFile"},
    {128, "CalibrationFile"},
    {256, "MethodFile"},
    {512, "XqnFile"},
    {4096, "LayoutFile"},
    {4160, "MethodEditorLayout"},
    {4224, "SampleListEditorLayout"},
    {4352, "ProcessingMethodEditLayout"},
    {4608, "QualBrowserLayout"},
    {5120, "TuneLayout"},
    {6144, "ResultsLayout"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<FilterAccurateMass>() {
  static const EnumInfo info{"FilterAccurateMass", "data", false, {
    {0, "Off"},
    {1, "On"},
    {2, "Internal"},
    {3, "External"},
    {4, "Any"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<PeakOptions>() {
  static const EnumInfo info{"PeakOptions", "data", true, {
    {0, "none"},
    {1, "Saturated"},
    {2, "Fragmented"},
    {4, "Merged"},
    {8, "Exception"},
    {16, "Reference"},
    {32, "Modified"},
    {64, "LockPeak"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<RawFileClassification>() {
  static const EnumInfo info{"RawFileClassification", "data", false, {
    {0, "Indeterminate"},
    {1, "StandardRaw"},
    {2, "MasterScanNumberRaw"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<SourceFragmentationInfoValidType>() {
  static const EnumInfo info{"SourceFragmentationInfoValidType", "data", false, {
    {0, "Energy"},
    {1, "Any"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<ToleranceUnits>() {
  static const EnumInfo info{"ToleranceUnits", "data", false, {
    {0, "mmu"},
    {1, "ppm"},
    {2, "amu"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<TrayShape>() {
  static const EnumInfo info{"TrayShape", "data", false, {
    {0, "Rectangular"},
    {1, "Circular"},
    {2, "StaggeredOdd"},
    {3, "StaggeredEven"},
    {4, "Unknown"},
    {5, "Invalid"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<ActivationType>() {
  static const EnumInfo info{"ActivationType", "filter_enums", false, {
    {0, "CollisionInducedDissociation"},
    {1, "MultiPhotonDissociation"},
    {2, "ElectronCaptureDissociation"},
    {3, "PQD"},
    {4, "ElectronTransferDissociation"},
    {5, "HigherEnergyCollisionalDissociation"},
    {6, "Any"},
    {7, "SAactivation"},
    {8, "ProtonTransferReaction"},
    {9, "NegativeElectronTransferDissociation"},
    {10, "NegativeProtonTransferReaction"},
    {11, "UltraVioletPhotoDissociation"},
    {12, "ModeA"},
    {13, "ModeB"},
    {14, "ModeC"},
    {15, "ModeD"},
    {16, "ModeE"},
    {17, "ModeF"},
    {18, "ModeG"},
    {19, "ModeH"},
    {20, "ModeI"},
    {21, "ModeJ"},
    {22, "ModeK"},
    {23, "ModeL"},
    {24, "ModeM"},
    {25, "ModeN"},
    {26, "ModeO"},
    {27, "ModeP"},
    {28, "ModeQ"},
    {29, "ModeR"},
    {30, "ModeS"},
    {31, "ModeT"},
    {32, "ModeU"},
    {33, "ModeV"},
    {34, "ModeW"},
    {35, "ModeX"},
    {36, "ModeY"},
    {37, "ModeZ"},
    {38, "LastActivation"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<CompensationVoltageType>() {
  static const EnumInfo info{"CompensationVoltageType", "filter_enums", false, {
    {0, "NoValue"},
    {1, "SingleValue"},
    {2, "Ramp"},
    {3, "SIM"},
    {4, "Any"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<DetectorType>() {
  static const EnumInfo info{"DetectorType", "filter_enums", false, {
    {0, "Valid"},
    {1, "Any"},
    {2, "NotValid"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<EnergyType>() {
  static const EnumInfo info{"EnergyType", "filter_enums", false, {
    {0, "Valid"},
    {1, "Any"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<EventAccurateMass>() {
  static const EnumInfo info{"EventAccurateMass", "filter_enums", false, {
    {0, "Internal"},
    {1, "External"},
    {2, "Off"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<FieldFreeRegionType>() {
  static const EnumInfo info{"FieldFreeRegionType", "filter_enums", false, {
    {0, "FieldFreeRegion1"},
    {1, "FieldFreeRegion2"},
    {2, "Any"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<IonizationModeType>() {
  static const EnumInfo info{"IonizationModeType", "filter_enums", false, {
    {0, "ElectronImpact"},
    {1, "ChemicalIonization"},
    {2, "FastAtomBombardment"},
    {3, "ElectroSpray"},
    {4, "AtmosphericPressureChemicalIonization"},
    {5, "NanoSpray"},
    {6, "ThermoSpray"},
    {7, "FieldDesorption"},
    {8, "MatrixAssistedLaserDesorptionIonization"},
    {9, "GlowDischarge"},
    {10, "Any"},
    {11, "PaperSprayIonization"},
    {12, "CardNanoSprayIonization"},
    {13, "IonizationMode1"},
    {14, "IonizationMode2"},
    {15, "IonizationMode3"},
    {16, "IonizationMode4"},
    {17, "IonizationMode5"},
    {18, "IonizationMode6"},
    {19, "IonizationMode7"},
    {20, "IonizationMode8"},
    {21, "IonizationMode9"},
    {22, "IonModeBeyondKnown"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<MassAnalyzerType>() {
  static const EnumInfo info{"MassAnalyzerType", "filter_enums", false, {
    {0, "MassAnalyzerITMS"},
    {1, "MassAnalyzerTQMS"},
    {2, "MassAnalyzerSQMS"},
    {3, "MassAnalyzerTOFMS"},
    {4, "MassAnalyzerFTMS"},
    {5, "MassAnalyzerSector"},
    {7, "MassAnalyzerAstral"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<MsOrderType>() {
  static const EnumInfo info{"MsOrderType", "filter_enums", false, {
    {-3, "Ng"},
    {-2, "Nl"},
    {-1, "Par"},
    {0, "Any"},
    {1, "Ms"},
    {2, "Ms2"},
    {3, "Ms3"},
    {4, "Ms4"},
    {5, "Ms5"},
    {6, "Ms6"},
    {7, "Ms7"},
    {8, "Ms8"},
    {9, "Ms9"},
    {10, "Ms10"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<PolarityType>() {
  static const EnumInfo info{"PolarityType", "filter_enums", false, {
    {0, "Negative"},
    {1, "Positive"},
    {2, "Any"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<ScanDataType>() {
  static const EnumInfo info{"ScanDataType", "filter_enums", false, {
    {0, "Centroid"},
    {1, "Profile"},
    {2, "Any"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<ScanModeType>() {
  static const EnumInfo info{"ScanModeType", "filter_enums", false, {
    {0, "Full"},
    {1, "Zoom"},
    {2, "Sim"},
    {3, "Srm"},
    {4, "Crm"},
    {5, "Any"},
    {6, "Q1Ms"},
    {7, "Q3Ms"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<SectorScanType>() {
  static const EnumInfo info{"SectorScanType", "filter_enums", false, {
    {0, "SectorBScan"},
    {1, "SectorEScan"},
    {2, "Any"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<SourceFragmentationValueType>() {
  static const EnumInfo info{"SourceFragmentationValueType", "filter_enums", false, {
    {0, "NoValue"},
    {1, "SingleValue"},
    {2, "Ramp"},
    {3, "SIM"},
    {4, "Any"},
  }};
  return info;
}

template <>
const EnumInfo& enum_info<TriState>() {
  static const EnumInfo info{"TriState", "filter_enums", false, {
    {0, "On"},
    {1, "Off"},
    {2, "Any"},
  }};
  return info;
}

const std::vector<const EnumInfo*>& all_vendor_enums() {
  static const std::vector<const EnumInfo*> all = {
      &enum_info<BarcodeStatusType>(),
      &enum_info<BracketType>(),
      &enum_info<DataUnits>(),
      &enum_info<GenericDataTypes>(),
      &enum_info<SampleType>(),
      &enum_info<SpectrumPacketType>(),
      &enum_info<ToleranceMode>(),
      &enum_info<TraceType>(),
      &enum_info<Device>(),
      &enum_info<FileType>(),
      &enum_info<FilterAccurateMass>(),
      &enum_info<PeakOptions>(),
      &enum_info<RawFileClassification>(),
      &enum_info<SourceFragmentationInfoValidType>(),
      &enum_info<ToleranceUnits>(),
      &enum_info<TrayShape>(),
      &enum_info<ActivationType>(),
      &enum_info<CompensationVoltageType>(),
      &enum_info<DetectorType>(),
      &enum_info<EnergyType>(),
      &enum_info<EventAccurateMass>(),
      &enum_info<FieldFreeRegionType>(),
      &enum_info<IonizationModeType>(),
      &enum_info<MassAnalyzerType>(),
      &enum_info<MsOrderType>(),
      &enum_info<PolarityType>(),
      &enum_info<ScanDataType>(),
      &enum_info<ScanModeType>(),
      &enum_info<SectorScanType>(),
      &enum_info<SourceFragmentationValueType>(),
      &enum_info<TriState>(),
  };
  return all;
}

const EnumInfo* find_vendor_enum(std::string_view name) {
  for (const EnumInfo* info : all_vendor_enums()) {
    if (info->name == name) return info;
  }
  return nullptr;
}

namespace {

std::int64_t all_bits(const EnumInfo& info) {
  std::int64_t bits = 0;
  for (const EnumMember& m : info.members) bits |= m.value;
  return bits;
}

const EnumMember* member_of(const EnumInfo& info, std::int64_t value) {
  for (const EnumMember& m : info.members) {
    if (m.value == value) return &m;
  }
  return nullptr;
}

}  // namespace

bool enum_accepts(const EnumInfo& info, std::int64_t value) {
  if (member_of(info, value)) return true;
  // A flag set takes any combination of its bits; a bit no member has is
  // refused like any other unknown value.
  return info.is_flags && value > 0 && (value & ~all_bits(info)) == 0;
}

void check_enum_value(const EnumInfo& info, std::int64_t value) {
  if (!enum_accepts(info, value)) throw ValueError(fmt::format("{} is not a valid {}", value, info.name));
}

std::string enum_text(const EnumInfo& info, std::int64_t value) {
  if (const EnumMember* m = member_of(info, value)) return fmt::format("{}.{}", info.name, m->name);
  if (info.is_flags && enum_accepts(info, value)) {
    std::string names;
    for (const EnumMember& m : info.members) {
      if (m.value != 0 && (value & m.value) == m.value) {
        if (!names.empty()) names += '|';
        names += m.name;
      }
    }
    return fmt::format("{}.{}", info.name, names);
  }
  return fmt::format("{}({})", info.name, value);
}

}  // namespace karvost::halvane
