#pragma once
// The enumerations of the Thermo vendor library, mirrored with the vendor's
// integer values member for member. Record wrappers turn the integers that
// arrive from the vendor into members (`from_int`, which refuses a value no
// member has) and pass members back as their integers (`to_int`).
//
// `PeakOptions` is a set of one-bit flags: the vendor reports a peak that is,
// say, saturated and a reference peak as 17, so `from_int<PeakOptions>`
// accepts any combination of its bits and refuses only unknown bits.
//
// `MsOrderType` and `Device` are the run parser's own (vyx/parsers/
// thermo_bridge.h); they are used here under the same names. There the
// member of `Device` that stands for no device is `Device::None`; the
// vendor's name for it, "none", is its text form. `GenericDataTypes::NULL_`
// stands for the vendor's "NULL" (a macro name in C++); its text form is
// "GenericDataTypes.NULL".
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/errors.h"
#include "vyx/parsers/thermo_bridge.h"

namespace karvost::halvane {

using vyx::thermo::Device;
using vyx::thermo::MsOrderType;

enum class BarcodeStatusType : int {
  NotRead = 0,
  Read = 1,
  Unreadable = 2,
  Error = 3,
  Wait = 4,
};

enum class BracketType : int {
  Unspecified = 0,
  Overlapped = 1,
  none = 2,
  NonOverlapped = 3,
  Open = 4,
};

enum class DataUnits : int {
  none = 0,
  AbsorbanceUnits = 1,
  MilliAbsorbanceUnits = 2,
  MicroAbsorbanceUnits = 3,
  Volts = 4,
  MilliVolts = 5,
  MicroVolts = 6,
};

enum class GenericDataTypes : int {
  NULL_ = 0,
  CHAR = 1,
  TRUEFALSE = 2,
  YESNO = 3,
  ONOFF = 4,
  UCHAR = 5,
  SHORT = 6,
  USHORT = 7,
  LONG = 8,
  ULONG = 9,
  FLOAT = 10,
  DOUBLE = 11,
  CHAR_STRING = 12,
  WCHAR_STRING = 13,
};

enum class SampleType : int {
  Unknown = 0,
  Blank = 1,
  QC = 2,
  StdClear = 3,
  StdUpdate = 4,
  StdBracket = 5,
  StdBracketStart = 6,
  StdBracketEnd = 7,
  Program = 8,
  SolventBlank = 9,
  MatrixBlank = 10,
  MatrixSpike = 11,
  MatrixSpikeDuplicate = 12,
};

enum class SpectrumPacketType : int {
  NoPacketType = -1,
  ProfileSpectrum = 0,
  LowResolutionSpectrum = 1,
  HighResolutionSpectrum = 2,
  ProfileIndex = 3,
  CompressedAccurateSpectrum = 4,
  StandardAccurateSpectrum = 5,
  StandardUncalibratedSpectrum = 6,
  AccurateMassProfileSpectrum = 7,
  PdaUvDiscreteChannel = 8,
  PdaUvDiscreteChannelIndex = 9,
  PdaUvScannedSpectrum = 10,
  PdaUvScannedSpectrumIndex = 11,
  UvChannel = 12,
  MassSpecAnalog = 13,
  ProfileSpectrumType2 = 14,
  LowResolutionSpectrumType2 = 15,
  ProfileSpectrumType3 = 16,
  LowResolutionSpectrumType3 = 17,
  LinearTrapCentroid = 18,
  LinearTrapProfile = 19,
  FtCentroid = 20,
  FtProfile = 21,
  HighResolutionCompressedProfile = 22,
  LowResolutionCompressedProfile = 23,
  LowResolutionSpectrumType4 = 24,
  InvalidPacket = 25,
};

enum class ToleranceMode : int {
  none = 0,
  Amu = 1,
  Mmu = 2,
  Ppm = 3,
};

enum class TraceType : int {
  StartMSChromatogramTraces = -1,
  MassRange = 0,
  TIC = 1,
  BasePeak = 2,
  Fragment = 3,
  EndMSChromatogramTraces = 4,
  StartAnalogChromatogramTraces = 10,
  Analog1 = 11,
  Analog2 = 12,
  Analog3 = 13,
  Analog4 = 14,
  Analog5 = 15,
  Analog6 = 16,
  Analog7 = 17,
  Analog8 = 18,
  EndAnalogChromatogramTraces = 19,
  StartPDAChromatogramTraces = 20,
  WavelengthRange = 21,
  TotalAbsorbance = 22,
  SpectrumMax = 23,
  EndPDAChromatogramTraces = 24,
  StartUVChromatogramTraces = 30,
  ChannelA = 31,
  ChannelB = 32,
  ChannelC = 33,
  ChannelD = 34,
  ChannelE = 35,
  ChannelF = 36,
  ChannelG = 37,
  ChannelH = 38,
  EndUVChromatogramTraces = 39,
  StartPCA2DChromatogramTraces = 40,
  A2DChannel1 = 41,
  A2DChannel2 = 42,
  A2DChannel3 = 43,
  ChromatogramA2DChannel3 = 43,
  A2DChannel4 = 44,
  ChromatogramA2DChannel4 = 44,
  A2DChannel5 = 45,
  A2DChannel6 = 46,
  A2DChannel7 = 47,
  A2DChannel8 = 48,
  EndPCA2DChromatogramTraces = 49,
  EndAllChromatogramTraces = 50,
};

enum class FileType : int {
  NotSupported = 0,
  ExperimentMethod = 1,
  SampleList = 2,
  ProcessingMethod = 4,
  RawFile = 8,
  TuneMethod = 16,
  ResultsFile = 32,
  QuanFile = 64,
  CalibrationFile = 128,
  MethodFile = 256,
  XqnFile = 512,
  LayoutFile = 4096,
  MethodEditorLayout = 4160,
  SampleListEditorLayout = 4224,
  ProcessingMethodEditLayout = 4352,
  QualBrowserLayout = 4608,
  TuneLayout = 5120,
  ResultsLayout = 6144,
};

enum class FilterAccurateMass : int {
  Off = 0,
  On = 1,
  Internal = 2,
  External = 3,
  Any = 4,
};

enum class PeakOptions : int {
  none = 0,
  Saturated = 1,
  Fragmented = 2,
  Merged = 4,
  Exception = 8,
  Reference = 16,
  Modified = 32,
  LockPeak = 64,
};

enum class RawFileClassification : int {
  Indeterminate = 0,
  StandardRaw = 1,
  MasterScanNumberRaw = 2,
};

enum class SourceFragmentationInfoValidType : int {
  Energy = 0,
  Any = 1,
};

enum class ToleranceUnits : int {
  mmu = 0,
  ppm = 1,
  amu = 2,
};

enum class TrayShape : int {
  Rectangular = 0,
  Circular = 1,
  StaggeredOdd = 2,
  StaggeredEven = 3,
  Unknown = 4,
  Invalid = 5,
};

enum class ActivationType : int {
  CollisionInducedDissociation = 0,
  MultiPhotonDissociation = 1,
  ElectronCaptureDissociation = 2,
  PQD = 3,
  ElectronTransferDissociation = 4,
  HigherEnergyCollisionalDissociation = 5,
  Any = 6,
  SAactivation = 7,
  ProtonTransferReaction = 8,
  NegativeElectronTransferDissociation = 9,
  NegativeProtonTransferReaction = 10,
  UltraVioletPhotoDissociation = 11,
  ModeA = 12,
  ModeB = 13,
  ModeC = 14,
  ModeD = 15,
  ModeE = 16,
  ModeF = 17,
  ModeG = 18,
  ModeH = 19,
  ModeI = 20,
  ModeJ = 21,
  ModeK = 22,
  ModeL = 23,
  ModeM = 24,
  ModeN = 25,
  ModeO = 26,
  ModeP = 27,
  ModeQ = 28,
  ModeR = 29,
  ModeS = 30,
  ModeT = 31,
  ModeU = 32,
  ModeV = 33,
  ModeW = 34,
  ModeX = 35,
  ModeY = 36,
  ModeZ = 37,
  LastActivation = 38,
};

enum class CompensationVoltageType : int {
  NoValue = 0,
  SingleValue = 1,
  Ramp = 2,
  SIM = 3,
  Any = 4,
};

enum class DetectorType : int {
  Valid = 0,
  Any = 1,
  NotValid = 2,
};

enum class EnergyType : int {
  Valid = 0,
  Any = 1,
};

enum class EventAccurateMass : int {
  Internal = 0,
  External = 1,
  Off = 2,
};

enum class FieldFreeRegionType : int {
  FieldFreeRegion1 = 0,
  FieldFreeRegion2 = 1,
  Any = 2,
};

enum class IonizationModeType : int {
  ElectronImpact = 0,
  ChemicalIonization = 1,
  FastAtomBombardment = 2,
  ElectroSpray = 3,
  AtmosphericPressureChemicalIonization = 4,
  NanoSpray = 5,
  ThermoSpray = 6,
  FieldDesorption = 7,
  MatrixAssistedLaserDesorptionIonization = 8,
  GlowDischarge = 9,
  Any = 10,
  PaperSprayIonization = 11,
  CardNanoSprayIonization = 12,
  IonizationMode1 = 13,
  IonizationMode2 = 14,
  IonizationMode3 = 15,
  IonizationMode4 = 16,
  IonizationMode5 = 17,
  IonizationMode6 = 18,
  IonizationMode7 = 19,
  IonizationMode8 = 20,
  IonizationMode9 = 21,
  IonModeBeyondKnown = 22,
};

enum class MassAnalyzerType : int {
  MassAnalyzerITMS = 0,
  MassAnalyzerTQMS = 1,
  MassAnalyzerSQMS = 2,
  MassAnalyzerTOFMS = 3,
  MassAnalyzerFTMS = 4,
  MassAnalyzerSector = 5,
  MassAnalyzerAstral = 7,
};

enum class PolarityType : int {
  Negative = 0,
  Positive = 1,
  Any = 2,
};

enum class ScanDataType : int {
  Centroid = 0,
  Profile = 1,
  Any = 2,
};

enum class ScanModeType : int {
  Full = 0,
  Zoom = 1,
  Sim = 2,
  Srm = 3,
  Crm = 4,
  Any = 5,
  Q1Ms = 6,
  Q3Ms = 7,
};

enum class SectorScanType : int {
  SectorBScan = 0,
  SectorEScan = 1,
  Any = 2,
};

enum class SourceFragmentationValueType : int {
  NoValue = 0,
  SingleValue = 1,
  Ramp = 2,
  SIM = 3,
  Any = 4,
};

enum class TriState : int {
  On = 0,
  Off = 1,
  Any = 2,
};

// One member of an enumeration: its integer value and its vendor name.
// Second names of a value (TraceType.ChromatogramA2DChannel3) are listed
// after the first one.
struct EnumMember {
  std::int64_t value;
  std::string_view name;
};

struct EnumInfo {
  std::string_view name;      // "PeakOptions"
  std::string_view group;     // "business", "data" or "filter_enums"
  bool is_flags;              // members are single bits that may be combined
  std::vector<EnumMember> members;  // in declaration order, second names included
};

// Table of one enumeration; specialised for each of the 31 below.
template <class E>
const EnumInfo& enum_info();

template <class E>
struct is_vendor_enum : std::false_type {};
#define KARVOST_VENDOR_ENUM(E)                          \
  template <>                                          \
  struct is_vendor_enum<E> : std::true_type {};        \
  template <>                                          \
  const EnumInfo& enum_info<E>();
KARVOST_VENDOR_ENUM(BarcodeStatusType)
KARVOST_VENDOR_ENUM(BracketType)
KARVOST_VENDOR_ENUM(DataUnits)
KARVOST_VENDOR_ENUM(GenericDataTypes)
KARVOST_VENDOR_ENUM(SampleType)
KARVOST_VENDOR_ENUM(SpectrumPacketType)
KARVOST_VENDOR_ENUM(ToleranceMode)
KARVOST_VENDOR_ENUM(TraceType)
KARVOST_VENDOR_ENUM(Device)
KARVOST_VENDOR_ENUM(FileType)
KARVOST_VENDOR_ENUM(FilterAccurateMass)
KARVOST_VENDOR_ENUM(PeakOptions)
KARVOST_VENDOR_ENUM(RawFileClassification)
KARVOST_VENDOR_ENUM(SourceFragmentationInfoValidType)
KARVOST_VENDOR_ENUM(ToleranceUnits)
KARVOST_VENDOR_ENUM(TrayShape)
KARVOST_VENDOR_ENUM(ActivationType)
KARVOST_VENDOR_ENUM(CompensationVoltageType)
KARVOST_VENDOR_ENUM(DetectorType)
KARVOST_VENDOR_ENUM(EnergyType)
KARVOST_VENDOR_ENUM(EventAccurateMass)
KARVOST_VENDOR_ENUM(FieldFreeRegionType)
KARVOST_VENDOR_ENUM(IonizationModeType)
KARVOST_VENDOR_ENUM(MassAnalyzerType)
KARVOST_VENDOR_ENUM(MsOrderType)
KARVOST_VENDOR_ENUM(PolarityType)
KARVOST_VENDOR_ENUM(ScanDataType)
KARVOST_VENDOR_ENUM(ScanModeType)
KARVOST_VENDOR_ENUM(SectorScanType)
KARVOST_VENDOR_ENUM(SourceFragmentationValueType)
KARVOST_VENDOR_ENUM(TriState)
#undef KARVOST_VENDOR_ENUM

template <class E>
inline constexpr bool is_vendor_enum_v = is_vendor_enum<E>::value;

// All 31 tables, business first, then data, then filter_enums.
const std::vector<const EnumInfo*>& all_vendor_enums();
// The table of the enumeration of this name; null when there is none.
const EnumInfo* find_vendor_enum(std::string_view name);

// The checks behind `from_int`: true when `value` is a member's value (for a
// flag set, a combination of its bits).
bool enum_accepts(const EnumInfo& info, std::int64_t value);
// ValueError "{value} is not a valid {Enum}" unless `enum_accepts`.
void check_enum_value(const EnumInfo& info, std::int64_t value);
// "{Enum}.{Member}"; for a flag combination "{Enum}.{A}|{B}" (bits in
// ascending order); for a value with two names the first one.
std::string enum_text(const EnumInfo& info, std::int64_t value);

// The member whose value `value` is; a value error when none is.
template <class E>
  requires is_vendor_enum_v<E>
E from_int(std::int64_t value) {
  check_enum_value(enum_info<E>(), value);
  return static_cast<E>(value);
}

// The member's integer value, as the vendor expects it.
template <class E>
  requires is_vendor_enum_v<E>
constexpr int to_int(E member) {
  return static_cast<int>(member);
}

// Text form: the enumeration's name, a dot and the member's name.
template <class E>
  requires is_vendor_enum_v<E>
std::string to_string(E member) {
  return enum_text(enum_info<E>(), static_cast<std::int64_t>(member));
}

// Flag operations of PeakOptions.
constexpr PeakOptions operator|(PeakOptions a, PeakOptions b) {
  return static_cast<PeakOptions>(static_cast<int>(a) | static_cast<int>(b));
}
constexpr PeakOptions operator&(PeakOptions a, PeakOptions b) {
  return static_cast<PeakOptions>(static_cast<int>(a) & static_cast<int>(b));
}
// True when every bit of `flag` is set in `set` (false for `none`).
constexpr bool has_flag(PeakOptions set, PeakOptions flag) {
  return static_cast<int>(flag) != 0 && (static_cast<int>(set) & static_cast<int>(flag)) == static_cast<int>(flag);
}

}  // namespace karvost::halvane
